// ext3 internals shared by its files: the per-mount and per-inode records,
// the mount-option bits, the error path, inodes, block mapping and
// directories.
#pragma once
#include <zuvex/buffer_head.h>
#include <zuvex/err.h>
#include <zuvex/ext3_fs.h>
#include <zuvex/fs.h>
#include <zuvex/jbd.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/preempt.h>
#include <zuvex/rbtree.h>
#include <zuvex/spinlock.h>
#include "../internal.h"

struct jbd_journal;
struct journal_handle;

// Mount option word.
constexpr u32 EXT3_MOUNT_CHECK = 0x00000001, EXT3_MOUNT_OLDALLOC = 0x00000002, EXT3_MOUNT_GRPID = 0x00000004,
	EXT3_MOUNT_DEBUG = 0x00000008, EXT3_MOUNT_ERRORS_CONT = 0x00000010, EXT3_MOUNT_ERRORS_RO = 0x00000020,
	EXT3_MOUNT_ERRORS_PANIC = 0x00000040, EXT3_MOUNT_MINIX_DF = 0x00000080, EXT3_MOUNT_NOLOAD = 0x00000100,
	EXT3_MOUNT_ABORT = 0x00000200, EXT3_MOUNT_DATA_FLAGS = 0x00000C00, EXT3_MOUNT_JOURNAL_DATA = 0x00000400,
	EXT3_MOUNT_ORDERED_DATA = 0x00000800, EXT3_MOUNT_WRITEBACK_DATA = 0x00000C00,
	EXT3_MOUNT_UPDATE_JOURNAL = 0x00001000, EXT3_MOUNT_NO_UID32 = 0x00002000, EXT3_MOUNT_POSIX_ACL = 0x00008000,
	EXT3_MOUNT_RESERVATION = 0x00010000, EXT3_MOUNT_BARRIER = 0x00020000, EXT3_MOUNT_NOBH = 0x00040000,
	EXT3_MOUNT_DATA_ERR_ABORT = 0x00400000;
constexpr u32 EXT3_MOUNT_ERRORS_MASK = EXT3_MOUNT_ERRORS_CONT | EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ERRORS_PANIC;

// Mount state beyond the superblock's two bits: orphan recovery running.
constexpr u16 EXT3_ORPHAN_FS = 0x0004;

constexpr unsigned EXT3_LINK_MAX = 32000;

// Reservation windows: a regular file claims a run of blocks ahead of its
// writes so that files written together do not interleave.
constexpr u32 EXT3_DEFAULT_RESERVE_BLOCKS = 8, EXT3_MAX_RESERVE_BLOCKS = 1027;
constexpr u32 EXT3_RESERVE_WINDOW_NOT_ALLOCATED = 0;
struct ext3_reserve_window {
	u32 rsv_start, rsv_end;     // inclusive; end 0: empty
};
struct ext3_rsv_node {
	rbtree_node rsv_node;
	u32 rsv_goal_size;
	u32 rsv_alloc_hit;
	ext3_reserve_window rsv_window;
};
struct ext3_alloc_state {
	ext3_rsv_node rsv_window_node;
	u32 last_alloc_logical_block;
	u32 last_alloc_physical_block;
};

struct ext3_mount_info {
	u32 s_frag_size, s_frags_per_block, s_inodes_per_block, s_frags_per_group, s_blocks_per_group,
		s_inodes_per_group, s_itb_per_group, s_gdb_count, s_desc_per_block, s_groups_count;
	ext3_geometry s_geometry;
	unsigned long s_overhead_last, s_blocks_last;   // statfs cache
	buffer_head* s_sbh;
	ext3_super_block* s_es;     // the image inside s_sbh
	buffer_head** s_group_desc;
	u32 s_mount_opt;
	u32 s_sb_block;             // the sb= value, in 1 KiB units
	uid_t s_resuid;
	gid_t s_resgid;
	u16 s_mount_state;
	unsigned s_addr_per_block_bits, s_desc_per_block_bits;
	unsigned s_inode_size;
	u32 s_first_ino;
	u32 s_next_generation;
	u32 s_hash_seed[4];
	int s_def_hash_version;
	int s_hash_unsigned;        // 3 when names hash with unsigned characters
	// Changed by allocations and frees that preempt each other (one u64
	// change is several instructions here): with preemption off.
	u64 s_freeblocks_counter __guarded_by(preempt_off);
	u64 s_freeinodes_counter __guarded_by(preempt_off);
	u64 s_dirs_counter __guarded_by(preempt_off);
	spinlock_t s_rsv_window_lock;
	rb_root s_rsv_window_root;
	ext3_rsv_node s_rsv_window_head;
	list_head s_orphan;
	unsigned long s_commit_interval;
	struct jbd_journal* s_journal;
	bdev* s_journal_bdev;       // an external journal's device, open and claimed; none for an inode journal
};

// Where a failed lookup in an indexed directory saw room for its name: the
// record with space enough, in the leaf the name hashes to.  The create
// that follows (same dentry, directory unchanged since: i_dir_version)
// inserts there without scanning the leaf a second time; the lookup's
// miss has already shown the name absent.  Set and used under the
// directory's i_mutex.
struct ext3_dir_slot_hint {
	u64 version;                // i_dir_version when seen; 0: none
	const dentry* d;            // the dentry the lookup was for
	u32 hash, minor_hash;       // its name's index hash: the insertion's probe does not hash again
	u32 block;                  // the leaf's block in the directory
	u16 offset;                 // the record with room, in the leaf
	u16 name_len;
};

// The blocks a buffered write's run of pages mapped ahead with one call
// per extent (file block, count, first disk block, newly allocated), for
// the run's page preparation to take (ext3_run_get_block).  Lives on the
// writer's stack for one run; the writer holds the inode's mutex.
struct ext3_run_extent {
	u32 first;
	u32 count;
	u32 disk;
	bool fresh;
};
struct ext3_write_run_map {
	static constexpr unsigned MAX = 64;
	ext3_run_extent ext[MAX];
	unsigned nr;
};
// What a directory's lookups remember between calls, so that a create's
// lookup of a name the directory does not hold reads no leaf at all:
//  - names: a hash of every name in the directory (a superset: records
//    removed leave theirs), made by the first lookup from one walk over
//    every block and kept by every insertion (add_dirent_to_buf, where
//    every name enters a block).  It says "surely not" or "perhaps";
//    "perhaps" searches the records as before.
//  - rooms: per hash-tree leaf or block of a linear directory (by its
//    block in the directory, direct mapped), one record with room to
//    spare and how much: the slot a missing name's insertion takes, as a
//    scan of the block would have found.  An
//    insertion keeps its leaf's entry; a removal (which merges records)
//    and a split (which moves them) drop entries, so an entry always
//    names the start of a live record.
// Made and used under the directory's i_mutex, freed with the inode.  A
// directory too large for the walk or the set is searched as before.
struct ext3_leaf_room {
	u32 block;                  // the block in the directory
	u16 offset;
	u16 room;                   // 0: none
};
constexpr u32 EXT3_LEAF_NONE = ~0u;
constexpr unsigned EXT3_LEAF_ROOMS = 16;
struct ext3_dir_names {
	struct name_set* names;
	ext3_leaf_room rooms[EXT3_LEAF_ROOMS];
};
// The walk that makes a set reads every block of the directory: a linear
// directory up to 128 blocks (as much as one lookup of a missing name
// reads there; the set's bound is 32,768 names, 128 blocks of 4 KiB of
// short names), an indexed one up to 8 (whose lookups read a leaf or two).
// A set starts with room for 16 names, as most directories are small.
constexpr u32 EXT3_DIR_NAMES_MAX_BLOCKS = 128, EXT3_DIR_NAMES_MAX_DX_BLOCKS = 8, EXT3_DIR_NAMES_FIRST_SLOTS = 32;

struct ext3_inode_mem {
	u32 i_data[EXT3_N_BLOCKS];
	u32 i_flags;
	u32 i_file_acl;
	u32 i_dir_acl;
	u32 i_dtime;
	u32 i_block_group;
	u32 i_state;
	ext3_alloc_state* i_block_alloc_info;
	u32 i_dir_start_lookup;
	list_head i_orphan;
	loff_t i_disksize;
	u16 i_extra_isize;
	u64 i_dir_version;          // raised by every record change
	ext3_dir_slot_hint i_slot_hint;
	ext3_write_run_map* i_write_run;    // the running write's run, or null
	ext3_dir_names* i_dir_names; // null until the first lookup, or when off
	bool i_dir_names_off;       // too large, memory short or a bad record: not made again
	mutex truncate_mutex;
	jbd_inode i_jinode;         // ordered data of the file in the journal's transactions
	inode vfs_inode;
};

// ext3_inode_mem::i_state bits.
constexpr u32 EXT3_STATE_JDATA = 0x1, EXT3_STATE_NEW = 0x2, EXT3_STATE_XATTR = 0x4;

inline ext3_mount_info* EXT3_SB(superblock* sb) { return static_cast<ext3_mount_info*>(sb->s_fs_info); }

// Whole values of the mount's free counts (both halves from one moment).
inline u64 ext3_free_blocks_count(const ext3_mount_info* sbi)
{
	preempt_guard g;
	return sbi->s_freeblocks_counter;
}
inline u64 ext3_free_inodes_count(const ext3_mount_info* sbi)
{
	preempt_guard g;
	return sbi->s_freeinodes_counter;
}
inline u64 ext3_dirs_count(const ext3_mount_info* sbi)
{
	preempt_guard g;
	return sbi->s_dirs_counter;
}
inline ext3_inode_mem* EXT3_I(inode* ino)
{
	return reinterpret_cast<ext3_inode_mem*>(reinterpret_cast<char*>(ino) - __builtin_offsetof(ext3_inode_mem, vfs_inode));
}
inline bool ext3_has_compat(superblock* sb, u32 f) { return EXT3_SB(sb)->s_es->s_feature_compat & f; }
inline bool ext3_has_incompat(superblock* sb, u32 f) { return EXT3_SB(sb)->s_es->s_feature_incompat & f; }
inline bool ext3_test_opt(superblock* sb, u32 opt) { return EXT3_SB(sb)->s_mount_opt & opt; }

// The on-disk file type of a mode, and the readdir type of a file type.
u8 ext3_file_type_of(unsigned mode);
unsigned ext3_dirent_type(superblock* sb, u8 file_type);

// --- error path and journal handles (errors.cpp) ---
void ext3_fs_error(superblock* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext3_fs_warning(superblock* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext3_abort(superblock* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext3_std_error_report(superblock* sb, const char* function, int err);
const char* ext3_error_text(superblock* sb, int err, char buf[16]);
void ext3_handle_abort_report(const char* caller, const char* err_fn, journal_handle* handle, int err);
[[nodiscard]] journal_handle* ext3_journal_start_sb(superblock* sb, int nblocks);
inline journal_handle* ext3_journal_start(inode* ino, int nblocks) { return ext3_journal_start_sb(ino->i_sb, nblocks); }
int ext3_journal_stop_handle(const char* where, journal_handle* handle);
inline int ext3_journal_stop(journal_handle* handle) { return ext3_journal_stop_handle(__func__, handle); }
[[nodiscard]] int ext3_journal_force(superblock* sb);
int __ext3_journal_get_undo_access(const char* where, journal_handle* h, buffer_head* bh);
int __ext3_journal_get_write_access(const char* where, journal_handle* h, buffer_head* bh);
int __ext3_journal_forget(const char* where, journal_handle* h, buffer_head* bh);
int __ext3_journal_revoke(const char* where, journal_handle* h, u32 blocknr, buffer_head* bh);
int __ext3_journal_get_create_access(const char* where, journal_handle* h, buffer_head* bh);
int __ext3_journal_dirty_metadata(const char* where, journal_handle* h, buffer_head* bh);
int ext3_journal_dirty_data(journal_handle* h, buffer_head* bh);
void ext3_journal_release_buffer(journal_handle* h, buffer_head* bh);
bool ext3_handle_valid(journal_handle* h);
bool ext3_journal_aborted(superblock* sb);
void ext3_handle_sync(journal_handle* h);
bool ext3_should_journal_data(inode* ino);
bool ext3_should_order_data(inode* ino);
bool ext3_should_writeback_data(inode* ino);
bool ext3_inode_is_sync(inode* ino);
// Credits (journal blocks an operation may dirty).
constexpr int EXT3_SINGLEDATA_TRANS_BLOCKS = 8, EXT3_XATTR_TRANS_BLOCKS = 6,
	EXT3_DATA_TRANS_BLOCKS = EXT3_SINGLEDATA_TRANS_BLOCKS + EXT3_XATTR_TRANS_BLOCKS - 2,
	EXT3_RESERVE_TRANS_BLOCKS = 12, EXT3_INDEX_EXTRA_TRANS_BLOCKS = 8,
	EXT3_MAX_TRANS_DATA = 64, EXT3_DELETE_TRANS_BLOCKS = 88;
constexpr int EXT3_CREATE_CREDITS = 23, EXT3_SYMLINK_CREDITS = 25, EXT3_LINK_CREDITS = 20,
	EXT3_RENAME_CREDITS = 34, EXT3_UNLINK_CREDITS = 88;
static_assert(EXT3_DATA_TRANS_BLOCKS + 3 + EXT3_INDEX_EXTRA_TRANS_BLOCKS == EXT3_CREATE_CREDITS);
int ext3_page_write_credits(inode* ino);

// --- the journal (journal.cpp) ---
void ext3_super_write(superblock* sb, ext3_super_block* es, int sync);
struct jbd_journal* ext3_journal_inode_open(superblock* sb, u32 journal_inum);
void ext3_journal_params_set(superblock* sb, struct jbd_journal* journal);
void ext3_clear_journal_err(superblock* sb, ext3_super_block* es);
// journal_devnum: the journal_dev= option (encoded as on disk), 0 without.
[[nodiscard]] int ext3_journal_load(superblock* sb, ext3_super_block* es, u32 journal_devnum);
struct jbd_journal* ext3_journal_dev_open(superblock* sb, u32 devt);
int ext3_journal_bdev_release(ext3_mount_info* sbi);
// A new journal on an existing regular file of the volume (journal=N).
[[nodiscard]] int ext3_journal_create(superblock* sb, ext3_super_block* es, u32 journal_inum);
void ext3_recovery_mark_complete(superblock* sb, ext3_super_block* es);
void ext3_update_dynamic_rev(superblock* sb);

// --- format helpers bound to a mount ---
ext3_group_desc* ext3_get_group_desc(superblock* sb, u32 block_group, buffer_head** bh);
u64 ext3_sum_free_blocks(superblock* sb);
u64 ext3_sum_free_inodes(superblock* sb);
u64 ext3_sum_dirs(superblock* sb);
// A directory record that fails ext3_dirent_check: the error reported
// with what is wrong; 0.
[[nodiscard]] int ext3_dirent_bad(const char* function, inode* dir, const ext3_dir_entry_2* de,
	const buffer_head* bh, unsigned long offset);
// Whether a directory record is sound (1), else reported (0).  Every
// record a scan of a block passes is checked, so the sound case is inline.
[[nodiscard]] inline int ext3_dirent_check(const char* function, inode* dir, const ext3_dir_entry_2* de,
	const buffer_head* bh, unsigned long offset)
{
	const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	if (rlen >= ext3_dir_rec_len(1) && rlen % 4 == 0 && rlen >= ext3_dir_rec_len(de->name_len) &&
	    static_cast<unsigned long>(reinterpret_cast<const char*>(de) - bh->b_addr) + rlen <= dir->i_sb->s_blocksize &&
	    de->inode <= EXT3_SB(dir->i_sb)->s_es->s_inodes_count)
		return 1;
	return ext3_dirent_bad(function, dir, de, bh, offset);
}
inline ext3_dir_entry_2* ext3_next_entry(ext3_dir_entry_2* de)
{
	return reinterpret_cast<ext3_dir_entry_2*>(reinterpret_cast<char*>(de) + ext3_rec_len_from_disk(de->rec_len));
}
inline u32 ext3_group_first_block_no(superblock* sb, u32 group)
{
	return ext3_group_first_block(EXT3_SB(sb)->s_geometry, group);
}

// --- block allocation (balloc.cpp) ---
[[nodiscard]] buffer_head* read_block_bitmap(superblock* sb, u32 group);
u32 ext3_new_blocks(journal_handle* handle, inode* ino, u32 goal, unsigned long* count, int* errp);
u32 ext3_new_block(journal_handle* handle, inode* ino, u32 goal, int* errp);
void ext3_free_blocks(journal_handle* handle, inode* ino, u32 block, unsigned long count);
void ext3_free_blocks_sb(journal_handle* handle, superblock* sb, u32 block, unsigned long count,
	unsigned long* pdquot_freed_blocks);
void ext3_alloc_state_init(inode* ino);
void ext3_reservation_discard(inode* ino);
void ext3_rsv_window_add(superblock* sb, ext3_rsv_node* rsv);
bool ext3_free_blocks_available(ext3_mount_info* sbi);
bool ext3_alloc_retry_allowed(superblock* sb, int* retries);

// --- inode allocation and the orphan chain (ialloc.cpp) ---
[[nodiscard]] buffer_head* read_inode_bitmap(superblock* sb, u32 group);
[[nodiscard]] inode* ext3_new_inode(journal_handle* handle, inode* dir, int mode);
void ext3_free_inode(journal_handle* handle, inode* ino);
[[nodiscard]] inode* ext3_orphan_get(superblock* sb, unsigned long ino);
int ext3_orphan_add(journal_handle* handle, inode* ino);
int ext3_orphan_del(journal_handle* handle, inode* ino);

// --- inodes (inode.cpp) ---
struct ext3_iloc {
	buffer_head* bh;
	unsigned offset;
	u32 block_group;
};
[[nodiscard]] inode* ext3_inode_load(superblock* sb, unsigned long ino);
bool ext3_valid_inum(superblock* sb, unsigned long ino);
int ext3_inode_cache_init();
void ext3_inode_cache_destroy();
// The type's start-up (a boot initcall) and its undoing.
int ext3_module_init();
void ext3_module_exit();
inode* ext3_inode_alloc(superblock* sb);
void ext3_inode_destroy(inode* ino);
void ext3_inode_clear(inode* ino);
void ext3_inode_flags_to_generic(inode* ino);
void ext3_inode_flags_from_generic(ext3_inode_mem* ei);
[[nodiscard]] int ext3_inode_loc_get(inode* ino, ext3_iloc* iloc);
int ext3_reserve_inode_write(journal_handle* handle, inode* ino, ext3_iloc* iloc);
int ext3_do_update_inode(journal_handle* handle, inode* ino, ext3_iloc* iloc);
int ext3_inode_buffer_dirty(journal_handle* handle, inode* ino);
void ext3_dirty_inode(inode* ino);
int ext3_inode_write(inode* ino, int wait);
void ext3_delete_inode(inode* ino);
int ext3_setattr(dentry* d, inode_attr_change* attr);
void ext3_aops_choose(inode* ino);
int ext3_change_inode_journal_flag(inode* ino, int val);
void ext3_set_file_ops(inode* ino);
void ext3_set_fast_symlink(inode* ino);
void ext3_set_slow_symlink(inode* ino);

// --- block mapping and truncate (inode.cpp, truncate.cpp) ---
// Mapped blocks (at least 1), 0 for a hole, or a negative errno.
int ext3_map_blocks_handle(journal_handle* handle, inode* ino, u32 iblock, unsigned long maxblocks,
	buffer_head* bh, int create, int extend_disksize);
int ext3_get_block(inode* ino, u32 iblock, buffer_head* bh, int create);
// ext3_get_block for the pages of a write's run: a block the run mapped
// ahead (i_write_run) comes from its extent, anything else from
// ext3_get_block.
int ext3_run_get_block(inode* ino, u32 iblock, buffer_head* bh, int create);
[[nodiscard]] buffer_head* ext3_getblk(journal_handle* handle, inode* ino, u32 block, int create, int* err);
[[nodiscard]] buffer_head* ext3_block_read(journal_handle* handle, inode* ino, u32 block, int create, int* err);
int ext3_file_fiemap(inode* ino, struct fiemap_request* req, u64 start, u64 len);
int ext3_forget(journal_handle* handle, int is_metadata, inode* ino, buffer_head* bh, u32 blocknr);
void ext3_truncate(inode* ino);
bool ext3_truncatable(inode* ino);
[[nodiscard]] journal_handle* ext3_truncate_transaction_start(inode* ino);
int ext3_block_to_path(inode* ino, long block, int offsets[4], int* boundary);
struct chain_link {
	u32* p;
	u32 key;
	buffer_head* bh;
};
chain_link* ext3_read_branch(inode* ino, int depth, const int* offsets, chain_link chain[4], int* err);

// --- page cache (file.cpp) ---
extern const mapping_ops ext3_ordered_aops, ext3_writeback_aops, ext3_journalled_aops;
extern const file_ops ext3_file_operations;
extern const inode_operations ext3_file_inode_operations;
int ext3_file_sync(file* f, dentry* d, int datasync);

// --- directories ---
struct dx_frame {
	buffer_head* bh;
	dx_entry* entries;
	dx_entry* at;
};
constexpr int ERR_BAD_DX_DIR = -75000;
bool is_dx(inode* dir);
// hashed: hinfo->hash and minor_hash already hold the name's hash (the
// lookup before an insertion computed it).
dx_frame* dx_probe(const hashed_name* name, inode* dir, dx_hash_info* hinfo, dx_frame* frames, int* err,
	bool hashed = false);
void ext3_dx_release(dx_frame* frames);
int ext3_dx_next_leaf(inode* dir, u32 hash, dx_frame* frame, dx_frame* frames, u32* start_hash);
// File-handle export (fs/ext3/namei.cpp).
extern const struct export_ops ext3_export_ops;
// With slot (an indexed directory's miss): where the name would be inserted.
// With errp: -EIO when the leaf that would hold the name did not read (the
// miss is then no answer), else 0.
[[nodiscard]] buffer_head* ext3_find_entry(inode* dir, const hashed_name* name, ext3_dir_entry_2** res,
	ext3_dir_slot_hint* slot = nullptr, int* errp = nullptr);
void ext3_dir_state_free(file* f);
inline void ext3_dir_version_bump(inode* dir) { EXT3_I(dir)->i_dir_version++; }
void ext3_dir_names_free(inode* dir);

// --- ioctls and growth ---
int ext3_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg);
struct ext3_group_add_record {
	u32 group;
	u32 block_bitmap;
	u32 inode_bitmap;
	u32 inode_table;
	u32 blocks_count;
	u16 reserved_blocks;
	u16 unused;
	u32 free_blocks_count;   // the kernel's own, computed
};
static_assert(__builtin_offsetof(ext3_group_add_record, free_blocks_count) == 24);
int ext3_group_extend(superblock* sb, ext3_super_block* es, u32 n_blocks_count);
int ext3_group_add(superblock* sb, ext3_group_add_record* input);
void update_backups(superblock* sb, u32 blk_off, const char* data, unsigned size);

// --- operation tables ---
extern const inode_operations ext3_dir_inode_operations;
extern const inode_operations ext3_special_inode_operations;
extern const inode_operations ext3_fast_symlink_inode_operations;
extern const inode_operations ext3_symlink_inode_operations;
extern const file_ops ext3_dir_operations;
