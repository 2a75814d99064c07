// ext3 volumes: the on-disk records (superblock, group descriptors, inode
// records, directory entries, the hash-tree index), their feature bits,
// and the pure functions of the format every ext3 user shares: geometry,
// block-map limits, device-number encoding and the directory name hashes.
// All multi-byte fields are little-endian, as the processor is.
#pragma once
#include <zuvex/types.h>

constexpr u16 EXT3_SUPER_MAGIC = 0xEF53;
constexpr unsigned EXT3_MIN_BLOCK_LOG_SIZE = 10;
constexpr unsigned EXT3_MIN_BLOCK_SIZE = 1024, EXT3_MAX_BLOCK_SIZE = 4096;
constexpr unsigned EXT3_SUPERBLOCK_OFFSET = 1024;   // byte position of the primary superblock
constexpr unsigned EXT3_SUPERBLOCK_SIZE = 1024;

// Revisions: the first has fixed inode size and first inode.
constexpr u32 EXT3_GOOD_OLD_REV = 0, EXT3_DYNAMIC_REV = 1, EXT3_MAX_SUPP_REV = EXT3_DYNAMIC_REV;
constexpr unsigned EXT3_GOOD_OLD_INODE_SIZE = 128;
constexpr u32 EXT3_GOOD_OLD_FIRST_INO = 11;

// Reserved inode numbers.
constexpr u32 EXT3_ROOT_INO = 2, EXT3_RESIZE_INO = 7, EXT3_JOURNAL_INO = 8;

// Superblock state bits.
constexpr u16 EXT3_VALID_FS = 0x0001, EXT3_ERROR_FS = 0x0002;
// Error behaviour.
constexpr u16 EXT3_ERRORS_CONTINUE = 1, EXT3_ERRORS_RO = 2, EXT3_ERRORS_PANIC = 3,
	EXT3_ERRORS_DEFAULT = EXT3_ERRORS_CONTINUE;
constexpr s16 EXT3_DFL_MAX_MNT_COUNT = 20;

// Feature words: only the bits this code acts on.
constexpr u32 EXT3_FEATURE_COMPAT_HAS_JOURNAL = 0x0004, EXT3_FEATURE_COMPAT_RESIZE_INODE = 0x0010,
	EXT3_FEATURE_COMPAT_DIR_INDEX = 0x0020;
constexpr u32 EXT3_FEATURE_INCOMPAT_FILETYPE = 0x0002, EXT3_FEATURE_INCOMPAT_RECOVER = 0x0004,
	EXT3_FEATURE_INCOMPAT_JOURNAL_DEV = 0x0008, EXT3_FEATURE_INCOMPAT_META_BG = 0x0010;
constexpr u32 EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x0001, EXT3_FEATURE_RO_COMPAT_LARGE_FILE = 0x0002,
	EXT3_FEATURE_RO_COMPAT_BTREE_DIR = 0x0004;
constexpr u32 EXT3_FEATURE_INCOMPAT_SUPP =
	EXT3_FEATURE_INCOMPAT_FILETYPE | EXT3_FEATURE_INCOMPAT_RECOVER | EXT3_FEATURE_INCOMPAT_META_BG;
constexpr u32 EXT3_FEATURE_RO_COMPAT_SUPP = EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER |
	EXT3_FEATURE_RO_COMPAT_LARGE_FILE | EXT3_FEATURE_RO_COMPAT_BTREE_DIR;
static_assert(EXT3_FEATURE_INCOMPAT_SUPP == 0x0016 && EXT3_FEATURE_RO_COMPAT_SUPP == 0x0007);

// Default mount options stored in the superblock.
constexpr u32 EXT3_DEFM_DEBUG = 0x0001, EXT3_DEFM_BSDGROUPS = 0x0002, EXT3_DEFM_UID16 = 0x0010,
	EXT3_DEFM_JMODE = 0x0060, EXT3_DEFM_JMODE_DATA = 0x0020, EXT3_DEFM_JMODE_ORDERED = 0x0040,
	EXT3_DEFM_JMODE_WBACK = 0x0060;

// Miscellaneous superblock flags: how the directory hash treats characters.
constexpr u32 EXT2_FLAGS_SIGNED_HASH = 0x0001, EXT2_FLAGS_UNSIGNED_HASH = 0x0002;

struct ext3_super_block {
	u32 s_inodes_count;
	u32 s_blocks_count;
	u32 s_r_blocks_count;
	u32 s_free_blocks_count;
	u32 s_free_inodes_count;
	u32 s_first_data_block;
	u32 s_log_block_size;
	u32 s_log_frag_size;
	u32 s_blocks_per_group;
	u32 s_frags_per_group;
	u32 s_inodes_per_group;
	u32 s_mtime;
	u32 s_wtime;
	u16 s_mnt_count;
	s16 s_max_mnt_count;
	u16 s_magic;
	u16 s_state;
	u16 s_errors;
	u16 s_minor_rev_level;
	u32 s_lastcheck;
	u32 s_checkinterval;
	u32 s_creator_os;
	u32 s_rev_level;
	u16 s_def_resuid;
	u16 s_def_resgid;
	u32 s_first_ino;
	u16 s_inode_size;
	u16 s_block_group_nr;
	u32 s_feature_compat;
	u32 s_feature_incompat;
	u32 s_feature_ro_compat;
	u8 s_uuid[16];
	char s_volume_name[16];
	char s_last_mounted[64];
	u32 s_algorithm_usage_bitmap;
	u8 s_prealloc_blocks;
	u8 s_prealloc_dir_blocks;
	u16 s_reserved_gdt_blocks;
	u8 s_journal_uuid[16];
	u32 s_journal_inum;
	u32 s_journal_dev;
	u32 s_last_orphan;
	u32 s_hash_seed[4];
	u8 s_def_hash_version;
	u8 s_reserved_char_pad;
	u16 s_reserved_word_pad;
	u32 s_default_mount_opts;
	u32 s_first_meta_bg;
	u8 s_kept_264[88];          // creation time, journal backup, 64-bit halves, extra sizes
	u32 s_flags;
	u8 s_kept_356[668];
};
static_assert(sizeof(ext3_super_block) == EXT3_SUPERBLOCK_SIZE);
static_assert(__builtin_offsetof(ext3_super_block, s_mtime) == 44);
static_assert(__builtin_offsetof(ext3_super_block, s_magic) == 56);
static_assert(__builtin_offsetof(ext3_super_block, s_lastcheck) == 64);
static_assert(__builtin_offsetof(ext3_super_block, s_rev_level) == 76);
static_assert(__builtin_offsetof(ext3_super_block, s_first_ino) == 84);
static_assert(__builtin_offsetof(ext3_super_block, s_feature_compat) == 92);
static_assert(__builtin_offsetof(ext3_super_block, s_uuid) == 104);
static_assert(__builtin_offsetof(ext3_super_block, s_volume_name) == 120);
static_assert(__builtin_offsetof(ext3_super_block, s_last_mounted) == 136);
static_assert(__builtin_offsetof(ext3_super_block, s_algorithm_usage_bitmap) == 200);
static_assert(__builtin_offsetof(ext3_super_block, s_reserved_gdt_blocks) == 206);
static_assert(__builtin_offsetof(ext3_super_block, s_journal_uuid) == 208);
static_assert(__builtin_offsetof(ext3_super_block, s_journal_inum) == 224);
static_assert(__builtin_offsetof(ext3_super_block, s_last_orphan) == 232);
static_assert(__builtin_offsetof(ext3_super_block, s_hash_seed) == 236);
static_assert(__builtin_offsetof(ext3_super_block, s_def_hash_version) == 252);
static_assert(__builtin_offsetof(ext3_super_block, s_default_mount_opts) == 256);
static_assert(__builtin_offsetof(ext3_super_block, s_first_meta_bg) == 260);
static_assert(__builtin_offsetof(ext3_super_block, s_flags) == 352);

struct ext3_group_desc {
	u32 bg_block_bitmap;
	u32 bg_inode_bitmap;
	u32 bg_inode_table;
	u16 bg_free_blocks_count;
	u16 bg_free_inodes_count;
	u16 bg_used_dirs_count;
	u16 bg_pad;
	u32 bg_reserved[3];
};
static_assert(sizeof(ext3_group_desc) == 32);
static_assert(__builtin_offsetof(ext3_group_desc, bg_free_blocks_count) == 12);
static_assert(__builtin_offsetof(ext3_group_desc, bg_used_dirs_count) == 16);
constexpr unsigned EXT3_DESC_SIZE = sizeof(ext3_group_desc);

// Block map slots.
constexpr unsigned EXT3_NDIR_BLOCKS = 12, EXT3_IND_BLOCK = 12, EXT3_DIND_BLOCK = 13, EXT3_TIND_BLOCK = 14,
	EXT3_N_BLOCKS = 15;

struct ext3_inode {
	u16 i_mode;
	u16 i_uid;
	u32 i_size;
	u32 i_atime;
	u32 i_ctime;
	u32 i_mtime;
	u32 i_dtime;                // the next orphan while on the orphan chain
	u16 i_gid;
	u16 i_links_count;
	u32 i_blocks;               // 512-byte units
	u32 i_flags;
	u32 i_reserved1;
	u32 i_block[EXT3_N_BLOCKS];
	u32 i_generation;
	u32 i_file_acl;
	u32 i_size_high;            // regular files; the directory ACL word otherwise
	u32 i_faddr;
	u8 i_frag, i_fsize;
	u16 i_pad1;
	u16 i_uid_high;
	u16 i_gid_high;
	u32 i_reserved2;
	// Present only when the inode size exceeds 128.
	u16 i_extra_isize;
	u16 i_pad2;
};
static_assert(sizeof(ext3_inode) == 132);
static_assert(__builtin_offsetof(ext3_inode, i_dtime) == 20);
static_assert(__builtin_offsetof(ext3_inode, i_links_count) == 26);
static_assert(__builtin_offsetof(ext3_inode, i_flags) == 32);
static_assert(__builtin_offsetof(ext3_inode, i_block) == 40);
static_assert(__builtin_offsetof(ext3_inode, i_generation) == 100);
static_assert(__builtin_offsetof(ext3_inode, i_size_high) == 108);
static_assert(__builtin_offsetof(ext3_inode, i_uid_high) == 120);
static_assert(__builtin_offsetof(ext3_inode, i_extra_isize) == 128);
constexpr u32 EXT3_XATTR_MAGIC = 0xEA020000;   // in-inode extended attributes follow the extra fields

// Inode flags.
constexpr u32 EXT3_SYNC_FL = 0x00000008, EXT3_IMMUTABLE_FL = 0x00000010, EXT3_APPEND_FL = 0x00000020,
	EXT3_NODUMP_FL = 0x00000040, EXT3_NOATIME_FL = 0x00000080, EXT3_INDEX_FL = 0x00001000,
	EXT3_JOURNAL_DATA_FL = 0x00004000, EXT3_DIRSYNC_FL = 0x00010000, EXT3_TOPDIR_FL = 0x00020000;
constexpr u32 EXT3_FL_USER_VISIBLE = 0x0003DFFF, EXT3_FL_USER_MODIFIABLE = 0x000380FF;

// Directory entries.
constexpr unsigned EXT3_NAME_LEN = 255;
struct ext3_dir_entry_2 {
	u32 inode;                  // 0: unused record
	u16 rec_len;
	u8 name_len;
	u8 file_type;
	char name[EXT3_NAME_LEN];
};
static_assert(__builtin_offsetof(ext3_dir_entry_2, name) == 8);

enum : u8 {
	EXT3_FT_UNKNOWN = 0, EXT3_FT_REG_FILE = 1, EXT3_FT_DIR = 2, EXT3_FT_CHRDEV = 3, EXT3_FT_BLKDEV = 4,
	EXT3_FT_FIFO = 5, EXT3_FT_SOCK = 6, EXT3_FT_SYMLINK = 7, EXT3_FT_MAX = 8,
};

constexpr unsigned EXT3_DIR_PAD = 4;
constexpr unsigned EXT3_MAX_REC_LEN = 65535;   // stands for 65536
// The smallest record holding a name of name_len bytes.
constexpr unsigned ext3_dir_rec_len(unsigned name_len) { return (name_len + 8 + EXT3_DIR_PAD - 1) & ~(EXT3_DIR_PAD - 1); }
static_assert(ext3_dir_rec_len(1) == 12 && ext3_dir_rec_len(4) == 12 && ext3_dir_rec_len(5) == 16);
constexpr unsigned ext3_rec_len_from_disk(u16 dlen) { return dlen == EXT3_MAX_REC_LEN ? 65536u : dlen; }
constexpr u16 ext3_rec_len_to_disk(unsigned len) { return len == 65536u ? EXT3_MAX_REC_LEN : static_cast<u16>(len); }

// Hash-tree index: the root block starts with "." and "..", then this.
struct dx_root_info {
	u32 reserved_zero;
	u8 hash_version;
	u8 info_length;             // 8
	u8 indirect_levels;
	u8 unused_flags;
};
static_assert(sizeof(dx_root_info) == 8);
struct dx_entry {
	u32 hash;
	u32 block;                  // logical directory block, low 24 bits
};
static_assert(sizeof(dx_entry) == 8);
// Entry 0 of every array carries limit and count in place of the hash.
struct dx_countlimit {
	u16 limit;
	u16 count;
};
static_assert(sizeof(dx_countlimit) == 4);
constexpr unsigned DX_ROOT_INFO_OFFSET = 24;   // after "." (12) and the ".." header with its name (12)
constexpr unsigned DX_NODE_HEADER = 8;         // an index node's empty entry header
constexpr u32 DX_BLOCK_MASK = 0x00FFFFFF;
constexpr unsigned dx_root_limit(unsigned blocksize) { return (blocksize - 32) / sizeof(dx_entry); }
constexpr unsigned dx_node_limit(unsigned blocksize) { return (blocksize - DX_NODE_HEADER) / sizeof(dx_entry); }
constexpr unsigned EXT3_HTREE_LEVEL = 2;       // root and at most one node level

// Hash versions; the unsigned-character variants are the signed ones + 3.
constexpr int DX_HASH_LEGACY = 0, DX_HASH_HALF_MD4 = 1, DX_HASH_TEA = 2, DX_HASH_LEGACY_UNSIGNED = 3,
	DX_HASH_HALF_MD4_UNSIGNED = 4, DX_HASH_TEA_UNSIGNED = 5;
constexpr u32 EXT3_HTREE_EOF = 0x7FFFFFFF;     // readdir's end marker, as a major hash << 1 never reached

struct dx_hash_info {
	u32 hash;                   // major hash (out)
	u32 minor_hash;             // (out)
	int hash_version;           // (in)
	const u32* seed;            // (in) four words, or null for the fixed start
};

// Fills the major and minor hash of the name; -1 (major hash 0) for an
// unknown version.
[[nodiscard]] int ext3_name_hash(const char* name, int len, dx_hash_info* hinfo);

// Geometry of a volume, taken from its superblock.
struct ext3_geometry {
	u32 blocks_count, first_data_block, blocks_per_group;
	u32 groups_count;
	u32 desc_per_block;         // B / 32
	u32 desc_blocks;            // blocks of the descriptor table
	u32 first_meta_bg;
	bool sparse_super, meta_bg;
	unsigned blocksize_bits;
};

constexpr u32 ext3_groups_count(u32 blocks_count, u32 first_data_block, u32 blocks_per_group)
{
	return (blocks_count - first_data_block - 1) / blocks_per_group + 1;
}

// The geometry described by a superblock whose block size and group size
// the caller has checked.
ext3_geometry ext3_geometry_of(const ext3_super_block* es);

// True when a group carries a superblock copy.
bool ext3_geometry_has_super(const ext3_geometry& g, u32 group);
// Descriptor-table blocks the group carries.
u32 ext3_geometry_gdt_blocks(const ext3_geometry& g, u32 group);
// Where descriptor block i lies; sb_block is the superblock's block in
// B-sized blocks.
u32 ext3_descriptor_location(const ext3_geometry& g, u32 sb_block, u32 i);
// The first and last block of a group.
u32 ext3_group_first_block(const ext3_geometry& g, u32 group);
u32 ext3_group_last_block(const ext3_geometry& g, u32 group);

// Largest file for a block size of 2^bits bytes.
constexpr s64 ext3_max_size(unsigned bits)
{
	const s64 p = s64(1) << (bits - 2);
	s64 res = (EXT3_NDIR_BLOCKS + p + p * p + p * p * p) << bits;
	const s64 space = (s64(0xFFFFFFFFu >> (bits - 9)) - (3 + 2 * p + p * p)) << bits;
	if (space < res)
		res = space;
	const s64 cap = (s64(1) << 43) - 1;
	return res < cap ? res : cap;
}
static_assert(ext3_max_size(10) == 17247252480LL && ext3_max_size(11) == 275415851008LL &&
	ext3_max_size(12) == 2194719883264LL);

// Device numbers in the block map (and the superblock's journal device)
// use cdev.h's encodings: the old 16-bit form in slot 0 while major and
// minor both fit a byte, else the new 32-bit form in slot 1.
