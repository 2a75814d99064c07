// Generic disks and their partitions (block/genhd.cpp), the block major
// registry, the partition scan (fs/partitions/) and the ioctl records.
#pragma once
#include <zuvex/device.h>
#include <zuvex/kobject.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/rcupdate.h>
#include <zuvex/types.h>

struct bdev;
struct blk_queue;
struct gendisk;
struct module;
struct seq_stream;
struct hd_geometry;
struct timing_state;

constexpr unsigned BLOCK_EXT_MAJOR = 259;
constexpr unsigned BLKDEV_MAJOR_HASH_SIZE = 255;
constexpr unsigned DISK_MAX_PARTS = 256;
constexpr unsigned DISK_NAME_LEN = 32;
constexpr unsigned BLOCK_EXT_MINORS = 1u << 20;   // numbers under the extended major

// Disk flags.
constexpr unsigned GENHD_FL_REMOVABLE = 1, GENHD_FL_UP = 16, GENHD_FL_SUPPRESS_PARTITION_INFO = 32,
	GENHD_FL_EXT_DEVT = 64;

// Open-mode bits of block devices.
constexpr unsigned BLK_MODE_READ = 1, BLK_MODE_WRITE = 2, BLK_MODE_LSEEK = 4, BLK_MODE_NDELAY = 0x40,
	BLK_MODE_EXCL = 0x80, BLK_MODE_WRITE_IOCTL = 0x100;

struct blkdev_ops {
	int (*open)(bdev* bd, unsigned mode);
	int (*release)(gendisk* disk, unsigned mode);
	int (*locked_ioctl)(bdev* bd, unsigned mode, unsigned cmd, unsigned long arg);
	int (*ioctl)(bdev* bd, unsigned mode, unsigned cmd, unsigned long arg);
	void* compat_ioctl;
	void* direct_access;
	int (*media_changed)(gendisk* disk);
	int (*revalidate_disk)(gendisk* disk);
	int (*getgeo)(bdev* bd, hd_geometry* geo);
	module* owner;
};
static_assert(sizeof(blkdev_ops) == 10 * sizeof(void*));

// One partition of a disk (number 0: the whole disk) with its I/O
// statistics; index 0 of each pair is reads, 1 writes.
struct disk_partition {
	u32 first_sector;
	u32 size_sectors;
	device part_device;
	int read_only;
	int part_number;
	unsigned long stats_stamp;
	int pending;
	u64 sector_total[2];
	unsigned long completed[2];
	unsigned long merged_count[2];
	unsigned long busy_time[2];
	unsigned long active_time;
	unsigned long queue_time;
	kobject* holders_dir;
	gendisk* owner_disk;
	rcu_head rcu;
};

// Replaced as a whole; readers under rcu_read_lock.
struct disk_part_table {
	rcu_head rcu;
	int len;
	disk_partition* last_lookup;
	disk_partition* part[];
};

struct gendisk {
	int major_no;
	int minor_base;
	int minor_count;   // 0: every number comes from the extended major
	char name[DISK_NAME_LEN];
	disk_part_table* part_table;
	disk_partition whole;
	const blkdev_ops* dev_ops;
	blk_queue* queue;
	// The queue this disk keeps a reference to, from add_disk to its
	// release: an opener's disk reference outlives the driver's queue.
	blk_queue* held_queue;
	void* driver_private;
	unsigned disk_flags;
	device* parent_dev;
	timing_state* entropy;   // completion timing for the entropy pool; none if its allocation failed
	kobject* slaves_dir;
	bool uevent_held;    // adds of the disk and its partitions not yet announced
	bool bdi_registered;
	list_head disk_link; // on the list of added disks, in registration order
	int mem_node;        // the memory node asked for at allocation: -1, any
};

inline device* disk_to_dev(gendisk* d) { return &d->whole.part_device; }
inline device* part_to_dev(disk_partition* p) { return &p->part_device; }
disk_partition* dev_to_part(device* d);
gendisk* dev_to_disk(device* d);
inline u32 disk_devt(gendisk* d) { return d->whole.part_device.devt; }
inline u32 part_devt(disk_partition* p) { return p->part_device.devt; }
inline u64 get_capacity(const gendisk* d) { return d->whole.size_sectors; }
inline void set_capacity(gendisk* d, u64 sectors) { d->whole.size_sectors = static_cast<u32>(sectors); }
inline bool disk_max_parts_allowed(const gendisk* d) { return (d->disk_flags & GENHD_FL_EXT_DEVT) || d->minor_count > 1; }
inline int disk_max_parts(const gendisk* d)
{
	return (d->disk_flags & GENHD_FL_EXT_DEVT) ? static_cast<int>(DISK_MAX_PARTS) : d->minor_count;
}

extern class_ block_class;

// Block majors.
[[nodiscard]] int register_blkdev(unsigned major, const char* name);
void unregister_blkdev(unsigned major, const char* name);
void blkdev_major_show(seq_stream* m, unsigned slot);
using blk_probe_fn = kobject* (*)(u32 dev, int* part, void* data);
[[nodiscard]] int blk_register_region(u32 dev, unsigned long range, module* owner, blk_probe_fn probe,
	int (*lock)(u32, void*), void* data);
void blk_unregister_region(u32 dev, unsigned long range);

// Disk life.
[[nodiscard]] gendisk* alloc_disk(int minors);
[[nodiscard]] gendisk* alloc_disk_node(int minors, int node);
void add_disk(gendisk* disk);
void del_gendisk(gendisk* disk);
gendisk* get_disk(gendisk* disk);
void put_disk(gendisk* disk);
// The disk and partition number of a device number, with a disk reference.
gendisk* gendisk_find_by_devt(u32 devt, int* partno);
disk_partition* disk_get_part(gendisk* disk, int partno);
void disk_put_part(disk_partition* part);
disk_partition* disk_map_sector_rcu(gendisk* disk, u32 sector);
u32 blk_lookup_devt(const char* name, int partno);
[[nodiscard]] bdev* bdget_disk(gendisk* disk, int partno);
int invalidate_partition(gendisk* disk, int partno);
void set_device_ro(bdev* bd, int flag);
void set_disk_ro(gendisk* disk, int flag);
int bdev_read_only(bdev* bd);
void disk_print_all_partitions();

// Partition iteration.
constexpr unsigned DISK_PITER_REVERSE = 1, DISK_PITER_INCL_EMPTY = 2, DISK_PITER_INCL_PART0 = 4,
	DISK_PITER_INCL_EMPTY_PART0 = 8;
struct disk_part_iter {
	gendisk* disk;
	disk_partition* part;
	int idx;
	unsigned flags;
};
void disk_part_iter_init(disk_part_iter* it, gendisk* disk, unsigned flags);
disk_partition* disk_part_iter_next(disk_part_iter* it);
void disk_part_iter_exit(disk_part_iter* it);
[[nodiscard]] int disk_part_table_grow(gendisk* disk, int partno);
[[nodiscard]] int disk_partition_devt(disk_partition* part, u32* devt);
void disk_release_devt(u32 devt);

// Statistics.
void part_round_stats(disk_partition* part);
void part_stat_round_pair(gendisk* disk, disk_partition* part);

// Partition scan (fs/partitions/check.cpp).
void disk_partition_name(gendisk* disk, int partno, char* buf);
const char* bdevname(bdev* bd, char* buf);
char* __bdevname(u32 devt, char* buf);
[[nodiscard]] int disk_register_with_scan(gendisk* disk);
[[nodiscard]] int disk_rescan_partitions(gendisk* disk, bdev* bd);
constexpr unsigned ADDPART_FLAG_RAID = 1, ADDPART_FLAG_WHOLEDISK = 2;
disk_partition* disk_partition_add(gendisk* disk, int partno, u32 start, u32 len, unsigned flags);
void disk_partition_delete(gendisk* disk, int partno);
void gendisk_unlink_queue(gendisk* disk);
extern const device_kind partition_kind;
extern const device_kind disk_kind;

// A sector of the device read through its page cache; the caller releases
// the page held in *ref with put_page.
struct page;
unsigned char* read_dev_sector(bdev* bd, u32 sector, page** ref);

// User-visible ioctl records.
struct hd_geometry {
	u8 heads;
	u8 sectors;
	u16 cylinders;
	u32 start;
};
static_assert(sizeof(hd_geometry) == 8);

struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	u32 data;   // user address of the partition record
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);

constexpr unsigned BLKPG_DEVNAMELTH = 64, BLKPG_VOLNAMELTH = 64;
struct __attribute__((packed)) blkpg_partition {
	s64 start;
	s64 length;
	int pno;
	char devname[BLKPG_DEVNAMELTH];
	char volname[BLKPG_VOLNAMELTH];
};
static_assert(sizeof(blkpg_partition) == 148);
constexpr int BLKPG_ADD_PARTITION = 1, BLKPG_DEL_PARTITION = 2;

// Block ioctl numbers.
constexpr unsigned HDIO_GETGEO = 0x0301, BLKROSET = 0x125D, BLKROGET = 0x125E, BLKRRPART = 0x125F,
	BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261, BLKRASET = 0x1262, BLKRAGET = 0x1263, BLKFRASET = 0x1264,
	BLKFRAGET = 0x1265, BLKSECTGET = 0x1267, BLKSSZGET = 0x1268, BLKPG = 0x1269, BLKTRACESTART = 0x1274,
	BLKTRACESTOP = 0x1275, BLKTRACETEARDOWN = 0x1276, BLKTRACESETUP = 0xC0401273, BLKDISCARD = 0x1277,
	BLKBSZSET = 0x40041271, BLKBSZGET = 0x80041270, BLKGETSIZE64 = 0x80041272;
