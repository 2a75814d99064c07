// tmpfs: files whose only copy is the page cache, with per-mount limits on
// pages and inodes; the unlinked files behind shared anonymous mappings and
// System V segments (mm/shmem.cpp).
#pragma once
#include <zuvex/fs.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct vm_area_struct;

constexpr unsigned long TMPFS_MAGIC = 0x01021994;

// Index vector: 16 direct entries, then index pages of 1024 entries
// reached through the top page (its first half directly, its second half
// through middle pages).
constexpr unsigned SHMEM_NR_DIRECT = 16;
constexpr unsigned long SHMEM_ENTRIES_PER_PAGE = 1024;
constexpr unsigned long SHMEM_MAX_INDEX = SHMEM_NR_DIRECT + (SHMEM_ENTRIES_PER_PAGE / 2) * SHMEM_ENTRIES_PER_PAGE +
	(SHMEM_ENTRIES_PER_PAGE / 2) * SHMEM_ENTRIES_PER_PAGE * SHMEM_ENTRIES_PER_PAGE;
static_assert(SHMEM_MAX_INDEX == 537395216);
constexpr u64 SHMEM_MAX_BYTES = static_cast<u64>(SHMEM_MAX_INDEX) << 12;
static_assert(SHMEM_MAX_BYTES == 2201170804736ull);

// Per-file flags.
constexpr u32 SHMEM_PAGEIN = 0x1, SHMEM_TRUNCATE = 0x2, SHMEM_LOCKED = 0x2000, SHMEM_NO_RESERVE = 0x200000;

// Short symbolic-link targets (with their terminating zero) live in the
// file fields of the record.
constexpr unsigned SHMEM_SYMLINK_INLINE_LEN = 92;

struct shmem_inode_info {
	spinlock_t lock;
	union {
		struct {
			u32 flags;
			u32 alloced;            // data pages allocated to the file
			u32 swapped;            // entries on swap: always 0
			u32 next_index;         // highest index ever allocated + 1
			page* top;              // the top index page
			u32 direct[SHMEM_NR_DIRECT];
			list_head swaplist;
		};
		char inline_link[SHMEM_SYMLINK_INLINE_LEN];
	};
	// Data pages a running write has taken ahead in one go (a block of
	// the mount's limit and, for a no-reserve file, a page of commit
	// each); only that write, holding the inode's mutex, uses them.
	u32 write_reserve;
	inode vfs_inode;
};
static_assert(sizeof(shmem_inode_info::inline_link) >= SHMEM_SYMLINK_INLINE_LEN);

inline shmem_inode_info* SHMEM_I(inode* ino)
{
	return reinterpret_cast<shmem_inode_info*>(reinterpret_cast<char*>(ino) - __builtin_offsetof(shmem_inode_info, vfs_inode));
}

// Per-mount limits; maxima of 0 mean unlimited.
struct shmem_sb_info {
	unsigned long max_blocks;
	unsigned long free_blocks;
	unsigned long max_inodes;
	unsigned long free_inodes;
	spinlock_t stat_lock;
	unsigned uid, gid;
	u16 mode;
	void* policy;
};

// Modes of shmem_find_or_alloc_page.  SGP_WRITE_WHOLE is SGP_WRITE for a
// write that covers the whole page: a new page is left locked, unzeroed
// and not up to date for the writer to fill (shmem's write_end zeroes what
// a short copy left and marks it up to date before unlocking it).
enum shmem_page_mode : int { SGP_READ = 0, SGP_CACHE = 1, SGP_DIRTY = 2, SGP_WRITE = 3, SGP_WRITE_WHOLE = 4 };

[[nodiscard]] int shmem_find_or_alloc_page(inode* ino, unsigned long index, page** pagep, shmem_page_mode mode,
	unsigned* fault_type);
// An unlinked file of the internal mount, open for reading and writing.
file* shmem_file_setup(const char* name, loff_t size, u32 flags);
[[nodiscard]] int shmem_setup_zero_mapping(vm_area_struct* v);
void shmem_truncate_to_size(inode* ino);
void shmem_drop_range(inode* ino, loff_t start, loff_t end);
bool shmem_file(const file* f);
struct user_account;
// A shared-memory segment's memory lock: its file's pages stay off the
// reclaimable lists while locked.  The segment charges the locked memory;
// unlocking needs the user it was charged to (none: nothing changes).
[[nodiscard]] int shmem_set_locked(file* f, int lock, user_account* user);
// File handles of tmpfs files (mm/shmem_export.cpp).
extern const struct export_ops shmem_export_ops;
