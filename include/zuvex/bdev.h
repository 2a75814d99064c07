// Block-device records and block-device files (fs/block_dev.cpp): one
// bdev per disk or partition number, living with an inode of the "bdev"
// pseudo-filesystem whose page cache is the device's block cache.
#pragma once
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct inode;
struct superblock;
struct gendisk;
struct disk_partition;
struct file;
struct mapping;

// The list of all block devices and each device's list of aliases (the
// device-special inodes bound to it).
extern spinlock_t bdev_list_lock;

struct bdev {
	u32 bd_devnum;
	inode* bd_cache_inode;
	superblock* bd_mounted_sb;
	int bd_open_count __guarded_by(bd_mutex);
	mutex bd_mutex;
	counting_semaphore bd_mount_lock;
	list_head bd_alias_inodes __guarded_by(bdev_list_lock);
	void* bd_claimer;
	int bd_claims;
	list_head bd_holder_links __guarded_by(bd_mutex);
	bdev* bd_whole;
	unsigned bd_blocksize;
	disk_partition* bd_partition;
	unsigned bd_part_opens;
	int bd_rescan_needed;
	gendisk* bd_gendisk;
	list_head bd_all_link __guarded_by(bdev_list_lock);
	void* bd_saved_bdi;
	unsigned long bd_owner_data;
	int bd_freeze_depth;
	mutex bd_fsfreeze_mutex;
};

constexpr unsigned long BDEVFS_MAGIC = 0x62646576;   // "bdev"

// Records: bdget takes a reference (null without memory), bdput drops it.
[[nodiscard]] bdev* bdget(u32 devnum);
void bdput(bdev* bd);
bdev* I_BDEV(inode* ino);
bdev* bdev_acquire(inode* ino);
void bdev_inode_forget(inode* ino);
bdev* lookup_bdev(const char* path);
unsigned long blockdev_pages_count();
mapping* bdev_mapping(bdev* bd);
u64 bdev_size_bytes(const bdev* bd);

// Open and close (mode: BLK_MODE_* of zuvex/genhd.h).  On error blkdev_get
// has dropped the caller's record reference.
[[nodiscard]] int blkdev_get(bdev* bd, unsigned mode);
int blkdev_put(bdev* bd, unsigned mode);
[[nodiscard]] bdev* open_by_devnum(u32 devnum, unsigned mode);
[[nodiscard]] bdev* open_bdev_exclusive(const char* path, unsigned mode, void* holder);
void close_bdev_exclusive(bdev* bd, unsigned mode);
int ioctl_by_bdev(bdev* bd, unsigned cmd, unsigned long arg);

// Claims.
[[nodiscard]] int bd_claim(bdev* bd, void* holder);
void bd_release(bdev* bd);
// A claim on behalf of a stacking disk, which also links the device into
// the disk's "slaves" directory and the disk into the device's "holders"
// (one link pair per disk, counted); the device must be open.
struct gendisk;
[[nodiscard]] int bd_claim_by_disk(bdev* bd, void* holder, gendisk* disk);
void bd_release_from_disk(bdev* bd, gendisk* disk);

// Sizes.
[[nodiscard]] int set_blocksize(bdev* bd, int size);
int sb_set_blocksize(superblock* sb, int size);
int sb_min_blocksize(superblock* sb, int size);
void bd_set_size(bdev* bd, u64 size);
void check_disk_size_change(gendisk* disk, bdev* bd);
int revalidate_disk(gendisk* disk);
int check_disk_change(bdev* bd);
int __invalidate_device(bdev* bd);
void bdev_flush_disk(bdev* bd);
int bdev_hardsect_size(bdev* bd);

// Freezing the filesystem on a device: freeze_bdev returns the mounted
// superblock (held, or null without one) or an error pointer; freezes
// nest, and the last thaw_bdev (given what freeze_bdev returned) calls the
// filesystem's thaw.  A frozen device keeps its mount lock until then.
[[nodiscard]] superblock* freeze_bdev(bdev* bd);
[[nodiscard]] int thaw_bdev(bdev* bd, superblock* sb);

// The device cache: write and wait, flush and invalidate.
int sync_blockdev(bdev* bd);
int fsync_bdev(bdev* bd);
void invalidate_bdev(bdev* bd);

extern const struct file_ops blkdev_file_ops;
extern superblock* bdev_superblock;
void bdev_cache_boot_init();
