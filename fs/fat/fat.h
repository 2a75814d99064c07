// The FAT core shared by the vfat and msdos front ends: per-volume and
// per-inode records, the allocation table, cluster chains, directories,
// inodes and the error path.
#pragma once
#include <zuvex/name_set.h>
#include <zuvex/buffer_head.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/exportfs.h>
#include <zuvex/fs.h>
#include <zuvex/list.h>
#include <zuvex/msdos_fs.h>
#include <zuvex/mutex.h>
#include <zuvex/nls.h>
#include <zuvex/spinlock.h>
#include "../internal.h"

struct fat_mount_opts {
	unsigned fs_uid, fs_gid;
	u16 fs_fmask, fs_dmask;
	u16 codepage;
	char* iocharset;
	u16 shortname;
	char name_check;            // 'n' normal, 'r' relaxed, 's' strict
	u16 allow_utime;
	unsigned quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, isvfat : 1, utf8 : 1, unicode_xlate : 1,
		numtail : 1, flush : 1, nocase : 1, usefree : 1, tz_utc : 1, rodir : 1;
};

// Short-name modes: how short names are shown and when a name is stored
// without long slots.
constexpr u16 VFAT_SFN_DISPLAY_LOWER = 0x0001, VFAT_SFN_DISPLAY_WIN95 = 0x0002, VFAT_SFN_DISPLAY_WINNT = 0x0004,
	VFAT_SFN_CREATE_WIN95 = 0x0100, VFAT_SFN_CREATE_WINNT = 0x0200;

constexpr unsigned FAT_HASH_BITS = 8, FAT_HASH_SIZE = 1u << FAT_HASH_BITS;

struct fat_entry;
struct write_run_ops;
struct fat_table_ops {
	void (*locate)(superblock* sb, int entry, u32* blocknr, int* offset);
	void (*set_ptr)(fat_entry* fatent, int offset);
	int (*bread)(superblock* sb, fat_entry* fatent, u32 blocknr, int offset);
	int (*get)(fat_entry* fatent);
	void (*put)(fat_entry* fatent, int new_value);
	int (*next)(fat_entry* fatent);
};

// First-table blocks whose copies may lag behind at once.
constexpr unsigned FAT_MIRROR_PENDING = 32;

struct fat_sb_info {
	u16 sec_per_clus;
	u16 cluster_bits;
	u32 cluster_size;
	u8 fats, fat_bits;
	u16 fat_start;
	u32 fat_length;
	u32 dir_start;
	u16 dir_entries;
	u32 data_start;
	u32 max_cluster;
	u32 root_cluster;
	u32 fsinfo_sector;
	mutex fat_lock;
	u32 prev_free __guarded_by(fat_lock);
	u32 free_clusters __guarded_by(fat_lock);
	bool free_clus_valid __guarded_by(fat_lock);
	// Blocks of the first table changed since they were last copied into
	// the other copies: the copies are brought level once per sync, fsync
	// or unmount (or when the list fills), not once per changed entry.
	mutex mirror_lock;
	u32 mirror_pending[FAT_MIRROR_PENDING] __guarded_by(mirror_lock);
	unsigned nr_mirror_pending __guarded_by(mirror_lock);
	fat_mount_opts options;
	nls_table* nls_disk;
	nls_table* nls_io;
	// The tables turn every ASCII character into itself (disk code page
	// to units, units to the I/O set): the name comparisons then skip
	// the table calls for them (fat_note_ascii_tables).
	bool disk_ascii_same, io_ascii_same;
	const inode_operations* dir_ops;
	const dentry_ops* name_ops;
	int dir_per_block;
	int dir_per_block_bits;
	int fatent_shift;
	const fat_table_ops* fatent_ops;
	spinlock_t inode_hash_lock;
	list_head inode_hashtable[FAT_HASH_SIZE] __guarded_by(inode_hash_lock);
};

constexpr unsigned FAT_MAX_CACHE = 8;

struct fat_cache_rec {
	list_head cache_list;
	int nr_contig;
	int fcluster;
	int dcluster;
};

struct fat_inode_info {
	inode vfs_inode;
	spinlock_t cache_lru_lock;
	list_head cache_lru __guarded_by(cache_lru_lock);
	int nr_caches __guarded_by(cache_lru_lock);
	unsigned cache_valid_id __guarded_by(cache_lru_lock);
	// The cluster last linked at the chain's end (fat_cache_append), good
	// while cache_valid_id is still last_id.
	int last_fclus __guarded_by(cache_lru_lock);
	int last_dclus __guarded_by(cache_lru_lock);
	unsigned last_id __guarded_by(cache_lru_lock);
	// The stretch of clusters one after another on the disk that the
	// chain's end was last appended to (file cluster ext_fclus on, disk
	// cluster ext_dclus on, ext_nr of them), good while cache_valid_id is
	// still ext_id: a sequentially written file's pages map from it
	// without a walk or a list search.
	int ext_fclus __guarded_by(cache_lru_lock);
	int ext_dclus __guarded_by(cache_lru_lock);
	int ext_nr __guarded_by(cache_lru_lock);
	unsigned ext_id __guarded_by(cache_lru_lock);
	// While a run write readies its pages: the first file block the run
	// allocated (the blocks from it on are new), else ~0u.
	u32 i_run_new_block;
	loff_t mmu_private;         // bytes that clusters have been allocated for
	int i_start;                // first cluster, 0 for none
	int i_logstart;             // the value written to the directory entry
	int i_attrs;                // attributes the mode cannot express
	loff_t i_pos;               // guarded by the volume's inode_hash_lock
	list_head i_fat_hash;
	u32 i_dir_version;          // raised by every insertion and removal
	// A directory's entries below this offset are all in use, so an
	// insertion looks for room from here: set by insertions, lowered by
	// every removal (under the directory's lock, as both are).
	loff_t i_free_hint;
	// A directory's names as hashes (lib/name_set.cpp), made by its
	// first search and kept by every insertion; null before that, when
	// memory was short, or when the directory is too large for it
	// (i_index_off).  Guarded by the volume's lock_super, as searches and
	// insertions are.
	name_set* i_index;
	bool i_index_off;
	u32 i_read_errors;          // blocks of the directory that failed to read
};

inline fat_sb_info* MSDOS_SB(superblock* sb) { return static_cast<fat_sb_info*>(sb->s_fs_info); }
inline fat_inode_info* MSDOS_I(inode* ino) { return reinterpret_cast<fat_inode_info*>(ino); }

inline bool is_fat12(const fat_sb_info* s) { return s->fat_bits == 12; }
inline bool is_fat16(const fat_sb_info* s) { return s->fat_bits == 16; }
inline bool is_fat32(const fat_sb_info* s) { return s->fat_bits == 32; }

inline u32 fat_clus_to_blknr(const fat_sb_info* s, int clus)
{
	return static_cast<u32>(clus - FAT_START_ENT) * s->sec_per_clus + s->data_start;
}

inline int fat_get_start(const fat_sb_info* s, const msdos_dir_entry* de)
{
	int cluster = de->start;
	if (is_fat32(s))
		cluster |= de->starthi << 16;
	return cluster;
}

inline void fat_set_start(msdos_dir_entry* de, int cluster)
{
	de->start = static_cast<u16>(cluster);
	de->starthi = static_cast<u16>(cluster >> 16);
}

// Directory updates are written at once on a synchronous or dirsync
// mount, and for an inode marked synchronous or dirsync itself.
inline bool fat_has_sync_dirs(const inode* ino)
{
	return (ino->i_sb->s_flags & (MF_SYNCHRONOUS | MF_DIRSYNC)) || (ino->i_flags & (INODE_SYNC | INODE_DIRSYNC));
}

inline buffer_head* sb_bread(superblock* sb, u32 block) { return __bread(sb->s_bdev, block, sb->s_blocksize); }
inline buffer_head* sb_getblk(superblock* sb, u32 block) { return __getblk(sb->s_bdev, block, sb->s_blocksize); }
inline buffer_head* sb_find_get_block(superblock* sb, u32 block)
{
	return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}
inline void sb_breadahead(superblock* sb, u32 block) { __breadahead(sb->s_bdev, block, sb->s_blocksize); }

// Short-name checksum of long-name slots.
inline bool is_free_name_byte(u8 c) { return c == DELETED_FLAG || c == FREE_ENTRY; }

inline u8 fat_checksum(const u8* name)
{
	u8 s = name[0];
	for (unsigned i = 1; i < MSDOS_NAME; i++)
		s = static_cast<u8>((s << 7) + (s >> 1) + name[i]);
	return s;
}

// A directory search or insertion result.
struct fat_slot_info {
	loff_t i_pos;               // entry position of the short entry
	loff_t slot_off;            // byte offset of the first slot
	int nr_slots;               // slots including the short entry
	msdos_dir_entry* de;
	buffer_head* bh;
};

// fs/fat/cache.cpp
void fat_cache_inval_inode(inode* ino);
// nr clusters one after another on the disk just linked as the chain's
// fclus-th on: the cached run they continue grows by them, else they start
// a run of their own.
void fat_cache_append(inode* ino, int fclus, int dclus, int nr = 1);
// The disk cluster of the file's fclus-th and in *left how many from it
// follow one another, when it lies in the stretch the chain's end was last
// appended to; false otherwise (the caller walks the chain).
[[nodiscard]] bool fat_cache_extent(inode* ino, int fclus, int* dclus, int* left);
// The disk cluster of the chain's fclus-th when it is the one last
// appended and nothing emptied the cache since; false otherwise.
[[nodiscard]] bool fat_cache_last(inode* ino, int fclus, int* dclus);
// The file's cluster-th (FAT_ENT_EOF for the last) through the cache and
// the chain; *contig, when asked for, counts the clusters after it that a
// cached run says follow it on the disk.
[[nodiscard]] int fat_get_cluster(inode* ino, int cluster, int* fclus, int* dclus, int* contig = nullptr);
[[nodiscard]] int fat_bmap_cluster(inode* ino, int cluster);
// The device block of a file block and in *mapped_blocks how many blocks
// from it (at most max_blocks, unless a cluster's rest is more) lie one
// after another on the disk.
[[nodiscard]] int fat_bmap(inode* ino, u32 sector, u32* phys, unsigned long* mapped_blocks, int create,
	unsigned long max_blocks = 1);
[[nodiscard]] int fat_cache_init();
void fat_cache_destroy();

// fs/fat/fatent.cpp
struct fat_entry {
	int entry;
	union {
		u8* ent12_p[2];
		u16* ent16_p;
		u32* ent32_p;
	} u;
	int nr_bhs;
	buffer_head* bhs[2];
	inode* fat_inode;
};
inline void fatent_init(fat_entry* e)
{
	e->nr_bhs = 0;
	e->entry = 0;
	e->u.ent32_p = nullptr;
	e->bhs[0] = e->bhs[1] = nullptr;
	e->fat_inode = nullptr;
}
inline void fatent_set_entry(fat_entry* e, int entry)
{
	e->entry = entry;
	e->u.ent32_p = nullptr;
}
inline void fatent_brelse(fat_entry* e)
{
	e->u.ent32_p = nullptr;
	for (int i = 0; i < e->nr_bhs; i++)
		brelse(e->bhs[i]);
	e->nr_bhs = 0;
	e->bhs[0] = e->bhs[1] = nullptr;
	e->fat_inode = nullptr;
}
void fat_ent_access_init(superblock* sb);
[[nodiscard]] int fat_ent_read(inode* ino, fat_entry* e, int entry);
[[nodiscard]] int fat_ent_write(inode* ino, fat_entry* e, int new_value, int wait);
// nr_cluster free clusters chained and ended; with after, the one cluster
// is linked behind that cluster in the same pass, whose entry must be the
// end marker (-EAGAIN, nothing done, when it is not).
[[nodiscard]] int fat_alloc_clusters(inode* ino, int* cluster, int nr_cluster, int after = 0);
// Up to want free clusters chained in one pass of the table, in the order
// the search meets them (one after another where the free space is one
// stretch), with after linked behind that cluster as above: how many
// (fewer when the table's free space ran out, the next call then giving
// -ENOSPC, or when the pass's buffers filled), or a negative errno with
// nothing changed.
constexpr int FAT_ALLOC_RUN_MAX = 64;
[[nodiscard]] int fat_alloc_cluster_run(inode* ino, int* cluster, int want, int after = 0);
[[nodiscard]] int fat_free_clusters(inode* ino, int cluster);
[[nodiscard]] int fat_count_free_clusters(superblock* sb);
[[nodiscard]] int fat_sync_bhs(buffer_head** bhs, int nr_bhs);
// Copies the first table's changed blocks into the other copies (before
// the device's buffers are written out by a sync, fsync or unmount).
[[nodiscard]] int fat_mirror_flush(superblock* sb);

// fs/fat/misc.cpp
void fat_fs_panic(superblock* sb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void fat_clusters_flush(superblock* sb);
[[nodiscard]] int fat_chain_add(inode* ino, int new_dclus, int nr_cluster);
// The chain's last cluster as the block count names it, from the cluster
// cache (unverified: the caller checks its entry is the end marker).
[[nodiscard]] bool fat_chain_end_hint(inode* ino, int* fclus, int* dclus);
// The inode's side of new_dclus (nr_cluster clusters) linked as the
// chain's new_fclus-th: the first cluster, the block count, the cache.
// contiguous says the clusters follow one another on the disk (the
// cluster cache then keeps them as one run).
[[nodiscard]] int fat_chain_note(inode* ino, int new_fclus, int new_dclus, int nr_cluster, bool contiguous = false);
void fat_time_fat2unix(fat_sb_info* s, timespec* ts, u16 time, u16 date, u8 time_cs);
void fat_time_unix2fat(fat_sb_info* s, const timespec* ts, u16* time, u16* date, u8* time_cs);

// fs/fat/dir.cpp
extern const file_ops fat_dir_operations;
[[nodiscard]] int fat_search_long(inode* dir, const unsigned char* name, int name_len, fat_slot_info* sinfo);
// Whether a directory may hold the short entry name (11 bytes): 0 surely
// not, 1 perhaps, -1 when the directory has no index to tell.
[[nodiscard]] int fat_dir_may_hold_alias(inode* dir, const u8* name);
// Drops a directory's index (its inode leaves memory).
void fat_dir_index_drop(inode* dir);
[[nodiscard]] int fat_dir_empty(inode* dir);
int fat_subdirs(inode* dir);
[[nodiscard]] int fat_scan(inode* dir, const unsigned char* name, fat_slot_info* sinfo);
// Notes in s whether its tables keep ASCII as it is; at mount, once the
// tables are loaded.
void fat_note_ascii_tables(fat_sb_info* s);
// Hands each short entry of dir (free, deleted and volume entries
// skipped) to fn in order until fn answers true: 0 when it did, -ENOENT
// after the last.
[[nodiscard]] int fat_walk_short_entries(inode* dir, bool (*fn)(void* ctx, const msdos_dir_entry* de), void* ctx);
[[nodiscard]] int fat_get_dotdot_entry(inode* dir, buffer_head** bh, msdos_dir_entry** de, loff_t* i_pos);
// The subdirectory entry of dir whose first cluster is logstart: 0 or -ENOENT.
[[nodiscard]] int fat_scan_logstart(inode* dir, int logstart, fat_slot_info* sinfo);
[[nodiscard]] int fat_alloc_new_dir(inode* dir, timespec* ts);
[[nodiscard]] int fat_add_entries(inode* dir, void* slots, int nr_slots, fat_slot_info* sinfo);
[[nodiscard]] int fat_remove_entries(inode* dir, fat_slot_info* sinfo);

// fs/fat/rename.cpp: a rename once the name layer has found the old entry
// (old_sinfo) and, when no target is replaced, made the new one (sinfo,
// new_i_pos).
struct fat_rename {
	inode* old_dir;
	inode* new_dir;
	inode* old_inode;
	inode* new_inode;           // the target replaced, or null
	fat_slot_info old_sinfo;
	fat_slot_info sinfo;
	buffer_head* dotdot_bh;
	msdos_dir_entry* dotdot_de;
	loff_t new_i_pos;
	timespec ts;
	int hidden;                 // the hidden bit the new 8.3 name gives; -1 keeps it
	int old_attrs;
	bool is_dir;
	bool update_dotdot;
};
// The kind of the move and the moved directory's ".." entry.
[[nodiscard]] int fat_rename_start(fat_rename* r);
// The replaced target: checked empty when a directory, its entry taken over.
[[nodiscard]] int fat_rename_take_target(fat_rename* r);
// The move itself; on an error every step is undone (who names the caller
// in the corruption report when that fails too).
[[nodiscard]] int fat_rename_move(fat_rename* r, const char* who);
void fat_rename_release(fat_rename* r);

// fs/fat/inode.cpp
void fat_attach(inode* ino, loff_t i_pos);
void fat_detach(inode* ino);
inode* fat_iget(superblock* sb, loff_t i_pos);
// A directory's size from its cluster chain.
[[nodiscard]] int fat_calc_dir_size(inode* ino);
inode* fat_build_inode(superblock* sb, msdos_dir_entry* de, loff_t i_pos);
// The dentry a looked-up inode already has under the same parent (a long
// name and its alias are one entry), null when it has none there, -EIO for
// a directory that already sits under another parent.
[[nodiscard]] dentry* fat_lookup_alias(inode* ino, dentry* d);
[[nodiscard]] int fat_sync_inode(inode* ino);
[[nodiscard]] int fat_write_inode(inode* ino, int wait);
[[nodiscard]] int fat_fill_super(superblock* sb, void* data, int silent, const inode_operations* fs_dir_inode_ops,
	int isvfat);
[[nodiscard]] int fat_flush_inodes(superblock* sb, inode* i1, inode* i2);
unsigned long fat_new_ino(superblock* sb);
void fat_inode_dir_dirty(inode* dir);
void fat_delete_inode(inode* ino);
void fat_clear_inode(inode* ino);
inode* fat_inode_alloc_op(superblock* sb);
void fat_inode_destroy_op(inode* ino);
[[nodiscard]] int fat_read_root(inode* ino);
[[nodiscard]] int fat_inode_cache_init();
void fat_inode_cache_destroy();

// The buffered write a run of pages at a time.
extern const write_run_ops fat_write_runs;

// fs/fat/export.cpp
extern const export_ops fat_export_ops;
// fs/fat/file.cpp
extern const file_ops fat_file_operations;
extern const inode_operations fat_file_inode_operations;
int fat_generic_ioctl(inode* ino, file* filp, unsigned cmd, unsigned long arg);
void fat_truncate(inode* ino);
int fat_setattr(dentry* d, inode_attr_change* attr);
int fat_getattr(vfsmount* mnt, dentry* d, kstat* stat);

// Mode and attribute rules.
inline bool fat_mode_can_hold_ro(inode* ino)
{
	fat_sb_info* s = MSDOS_SB(ino->i_sb);
	unsigned mask;
	if (S_ISDIR(ino->i_mode)) {
		if (!s->options.rodir)
			return false;
		mask = s->options.fs_dmask;
	} else {
		mask = s->options.fs_fmask;
	}
	return (~mask & 0222) != 0;
}

inline unsigned fat_make_mode(fat_sb_info* s, u8 attrs, unsigned mode)
{
	if ((attrs & ATTR_RO) && !((attrs & ATTR_DIR) && !s->options.rodir))
		mode &= ~0222u;
	if (attrs & ATTR_DIR)
		return (mode & ~s->options.fs_dmask) | S_IFDIR;
	return (mode & ~s->options.fs_fmask) | S_IFREG;
}

inline u8 fat_make_attrs(inode* ino)
{
	u8 attrs = static_cast<u8>(MSDOS_I(ino)->i_attrs);
	if (S_ISDIR(ino->i_mode))
		attrs |= ATTR_DIR;
	if (fat_mode_can_hold_ro(ino) && !(ino->i_mode & 0222))
		attrs |= ATTR_RO;
	return attrs;
}

inline void fat_save_attrs(inode* ino, u8 attrs)
{
	if (fat_mode_can_hold_ro(ino))
		MSDOS_I(ino)->i_attrs = attrs & ATTR_UNUSED;
	else
		MSDOS_I(ino)->i_attrs = attrs & (ATTR_UNUSED | ATTR_RO);
}
