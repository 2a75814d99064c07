// ext3 internals shared by its files: the per-mount and per-inode records,
// the mount-option bits, the error path, inodes, block mapping and
// directories.
#pragma once
#include <zuvex/buffer_head.h>
#include <zuvex/err.h>
#include <zuvex/ext3_fs.h>
#include <zuvex/fs.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/rbtree.h>
#include "../internal.h"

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
	u64 s_freeblocks_counter, s_freeinodes_counter, s_dirs_counter;
	list_head s_orphan;
	unsigned long s_commit_interval;
	struct jbd_journal* s_journal;
};

struct ext3_inode_mem {
	u32 i_data[EXT3_N_BLOCKS];
	u32 i_flags;
	u32 i_file_acl;
	u32 i_dir_acl;
	u32 i_dtime;
	u32 i_block_group;
	u32 i_state;
	void* i_block_alloc_info;
	u32 i_dir_start_lookup;
	list_head i_orphan;
	loff_t i_disksize;
	u16 i_extra_isize;
	u64 i_dir_version;          // raised by every record change
	mutex truncate_mutex;
	inode vfs_inode;
};

inline ext3_mount_info* EXT3_SB(superblock* sb) { return static_cast<ext3_mount_info*>(sb->s_fs_info); }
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

// --- error path ---
void ext3_fs_error(superblock* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext3_fs_warning(superblock* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext3_std_error_report(superblock* sb, const char* function, int err);
const char* ext3_error_text(superblock* sb, int err, char buf[16]);

// --- the journal (journal.cpp) ---
void ext3_super_write(superblock* sb, ext3_super_block* es, int sync);
struct jbd_journal* ext3_journal_inode_open(superblock* sb, u32 journal_inum);
void ext3_journal_params_set(superblock* sb, struct jbd_journal* journal);
void ext3_clear_journal_err(superblock* sb, ext3_super_block* es);
[[nodiscard]] int ext3_journal_load(superblock* sb, ext3_super_block* es);
void ext3_recovery_mark_complete(superblock* sb, ext3_super_block* es);

// --- format helpers bound to a mount ---
ext3_group_desc* ext3_get_group_desc(superblock* sb, u32 block_group, buffer_head** bh);
u64 ext3_sum_free_blocks(superblock* sb);
u64 ext3_sum_free_inodes(superblock* sb);
u64 ext3_sum_dirs(superblock* sb);
[[nodiscard]] int ext3_dirent_check(const char* function, inode* dir, const ext3_dir_entry_2* de,
	const buffer_head* bh, unsigned long offset);
inline ext3_dir_entry_2* ext3_next_entry(ext3_dir_entry_2* de)
{
	return reinterpret_cast<ext3_dir_entry_2*>(reinterpret_cast<char*>(de) + ext3_rec_len_from_disk(de->rec_len));
}

// --- inodes ---
[[nodiscard]] inode* ext3_inode_load(superblock* sb, unsigned long ino);
bool ext3_valid_inum(superblock* sb, unsigned long ino);
int ext3_inode_cache_init();
void ext3_inode_cache_destroy();
inode* ext3_inode_alloc(superblock* sb);
void ext3_inode_destroy(inode* ino);
void ext3_inode_clear(inode* ino);

// --- block mapping ---
// Mapped blocks (at least 1), 0 for a hole, or a negative errno; reads only.
int ext3_map_blocks_handle(void* handle, inode* ino, u32 iblock, unsigned long maxblocks, buffer_head* bh,
	int create, int extend_disksize);
int ext3_get_block(inode* ino, u32 iblock, buffer_head* bh, int create);
[[nodiscard]] buffer_head* ext3_block_read(void* handle, inode* ino, u32 block, int create, int* err);
int ext3_file_fiemap(inode* ino, struct fiemap_request* req, u64 start, u64 len);

// --- directories ---
struct dx_frame {
	buffer_head* bh;
	dx_entry* entries;
	dx_entry* at;
};
constexpr int ERR_BAD_DX_DIR = -75000;
bool is_dx(inode* dir);
dx_frame* dx_probe(const hashed_name* name, inode* dir, dx_hash_info* hinfo, dx_frame* frames, int* err);
void ext3_dx_release(dx_frame* frames);
int ext3_dx_next_leaf(inode* dir, u32 hash, dx_frame* frame, dx_frame* frames, u32* start_hash);
[[nodiscard]] buffer_head* ext3_find_entry(inode* dir, const hashed_name* name, ext3_dir_entry_2** res);
void ext3_dir_state_free(file* f);

// --- ioctls ---
int ext3_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg);

// --- operation tables ---
extern const inode_operations ext3_dir_inode_operations;
extern const inode_operations ext3_special_inode_operations;
extern const file_ops ext3_dir_operations;
