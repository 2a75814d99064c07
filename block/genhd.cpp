// Generic disks: the block major registry, the "block" class with its
// disk kind, device-number lookup of disks and partitions, partition
// tables and iteration, statistics and the /proc/partitions and
// /proc/diskstats views.
#include <zuvex/bdev.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/devt_map.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/idr.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/cdev.h>
#include <zuvex/printk.h>
#include <zuvex/device.h>
#include <zuvex/proc_fs.h>
#include <zuvex/random.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysfs.h>


class_ block_class = { .name = "block" };

namespace {

struct blk_major_name {
	blk_major_name* next;
	unsigned major;
	char name[16];
};

// The major registry, the number map and the list of disks.
mutex block_class_lock;
blk_major_name* major_names[BLKDEV_MAJOR_HASH_SIZE];
devt_map* bdev_map;
list_head disk_list = { &disk_list, &disk_list };

// Extended numbers (major 259) handed to partitions beyond a disk's range.
mutex ext_devt_mutex;
struct idr ext_devt_idr;

unsigned major_to_index(unsigned major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

kobject* base_probe(u32 devt, int*, void*)
{
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		(void)request_module("block-major-%d", MAJOR(devt));
	return nullptr;
}

// ---- sysfs attributes of disks and partitions ----

ssize_t part_partition_show(device* d, device_attr_file*, char* buf)
{
	return sprintf(buf, "%d\n", dev_to_part(d)->part_number);
}

ssize_t part_start_show(device* d, device_attr_file*, char* buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(d)->first_sector));
}

ssize_t part_size_show(device* d, device_attr_file*, char* buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(d)->size_sectors));
}

ssize_t part_stat_show(device* d, device_attr_file*, char* buf)
{
	disk_partition* p = dev_to_part(d);
	part_stat_round_pair(p->owner_disk, p);
	return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", p->completed[0],
		p->merged_count[0], static_cast<unsigned long long>(p->sector_total[0]),
		jiffies_to_msecs(p->busy_time[0]), p->completed[1], p->merged_count[1],
		static_cast<unsigned long long>(p->sector_total[1]), jiffies_to_msecs(p->busy_time[1]),
		static_cast<unsigned>(p->pending), jiffies_to_msecs(p->active_time), jiffies_to_msecs(p->queue_time));
}

ssize_t disk_range_show(device* d, device_attr_file*, char* buf)
{
	return sprintf(buf, "%d\n", dev_to_disk(d)->minor_count);
}

ssize_t disk_ext_range_show(device* d, device_attr_file*, char* buf)
{
	gendisk* g = dev_to_disk(d);
	return sprintf(buf, "%d\n", (g->disk_flags & GENHD_FL_EXT_DEVT) ? static_cast<int>(DISK_MAX_PARTS) : g->minor_count);
}

ssize_t disk_removable_show(device* d, device_attr_file*, char* buf)
{
	return sprintf(buf, "%d\n", (dev_to_disk(d)->disk_flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}

ssize_t disk_ro_show(device* d, device_attr_file*, char* buf)
{
	return sprintf(buf, "%d\n", dev_to_disk(d)->whole.read_only ? 1 : 0);
}

ssize_t disk_capability_show(device* d, device_attr_file*, char* buf)
{
	return sprintf(buf, "%x\n", dev_to_disk(d)->disk_flags);
}

device_attr_file part_attr_partition = { { "partition", nullptr, 0444 }, part_partition_show, nullptr };
device_attr_file part_attr_start = { { "start", nullptr, 0444 }, part_start_show, nullptr };
device_attr_file part_attr_size = { { "size", nullptr, 0444 }, part_size_show, nullptr };
device_attr_file part_attr_stat = { { "stat", nullptr, 0444 }, part_stat_show, nullptr };
device_attr_file disk_attr_range = { { "range", nullptr, 0444 }, disk_range_show, nullptr };
device_attr_file disk_attr_ext_range = { { "ext_range", nullptr, 0444 }, disk_ext_range_show, nullptr };
device_attr_file disk_attr_removable = { { "removable", nullptr, 0444 }, disk_removable_show, nullptr };
device_attr_file disk_attr_ro = { { "ro", nullptr, 0444 }, disk_ro_show, nullptr };
device_attr_file disk_attr_capability = { { "capability", nullptr, 0444 }, disk_capability_show, nullptr };

sysfs_attr* part_attrs[] = { &part_attr_partition.attr, &part_attr_start.attr, &part_attr_size.attr,
	&part_attr_stat.attr, nullptr };
const sysfs_group part_attr_group = { nullptr, nullptr, part_attrs };
const sysfs_group* part_attr_groups[] = { &part_attr_group, nullptr };

sysfs_attr* disk_attrs[] = { &disk_attr_range.attr, &disk_attr_ext_range.attr, &disk_attr_removable.attr,
	&disk_attr_ro.attr, &part_attr_size.attr, &part_attr_stat.attr, &disk_attr_capability.attr, nullptr };
const sysfs_group disk_attr_group = { nullptr, nullptr, disk_attrs };
const sysfs_group* disk_attr_groups[] = { &disk_attr_group, nullptr };

void disk_table_free_rcu(rcu_head* h) { kfree(container_of(h, &disk_part_table::rcu)); }

void disk_release(device* d)
{
	gendisk* g = dev_to_disk(d);
	blk_queue_put(g->held_queue);
	kfree(g->entropy);
	kfree(g->part_table);
	kfree(g);
}

void part_release(device* d) { kfree(dev_to_part(d)); }

int disk_uevent(device*, uevent_env*) { return 0; }

kobject* exact_match(u32, int*, void* data) { return &disk_to_dev(static_cast<gendisk*>(data))->kobj; }

int exact_lock(u32, void* data) { return get_disk(static_cast<gendisk*>(data)) ? 0 : -1; }

} // namespace

const device_kind disk_kind = { "disk", disk_attr_groups, disk_uevent, disk_release };
const device_kind partition_kind = { "partition", part_attr_groups, nullptr, part_release };

disk_partition* dev_to_part(device* d) { return container_of(d, &disk_partition::part_device); }
gendisk* dev_to_disk(device* d) { return dev_to_part(d)->owner_disk; }

// ---- majors ----

int register_blkdev(unsigned major, const char* name)
{
	mutex_guard g(&block_class_lock);
	bool searched = major == 0;
	if (searched) {
		for (unsigned index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--) {
			if (!major_names[index]) {
				major = index;
				break;
			}
		}
		if (!major) {
			printk("register_blkdev: failed to get major for %s\n", name);
			return -EBUSY;
		}
	}
	auto* p = kmalloc_obj<blk_major_name>(GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->major = major;
	strlcpy(p->name, name, sizeof(p->name));
	p->next = nullptr;
	blk_major_name** n = &major_names[major_to_index(major)];
	for (; *n; n = &(*n)->next)
		if ((*n)->major == major)
			break;
	if (*n) {
		printk("register_blkdev: cannot get major %d for %s\n", major, name);
		kfree(p);
		return -EBUSY;
	}
	*n = p;
	return searched ? static_cast<int>(major) : 0;
}

void unregister_blkdev(unsigned major, const char* name)
{
	mutex_guard g(&block_class_lock);
	blk_major_name** n = &major_names[major_to_index(major)];
	for (; *n; n = &(*n)->next)
		if ((*n)->major == major)
			break;
	if (!*n || strcmp((*n)->name, name)) {
		WARN(1, "block/genhd: unregister_blkdev of major %u (%s) that is not registered", major, name);
		return;
	}
	blk_major_name* p = *n;
	*n = p->next;
	kfree(p);
}

void blkdev_major_show(seq_stream* m, unsigned slot)
{
	if (slot >= BLKDEV_MAJOR_HASH_SIZE)
		return;
	mutex_guard g(&block_class_lock);
	for (blk_major_name* n = major_names[slot]; n; n = n->next)
		seq_printf(m, "%3d %s\n", n->major, n->name);
}

int blk_register_region(u32 dev, unsigned long range, module* owner, blk_probe_fn probe, int (*lock)(u32, void*),
	void* data)
{
	return devt_map_add(bdev_map, dev, range, owner, probe, lock, data);
}

void blk_unregister_region(u32 dev, unsigned long range) { devt_map_remove(bdev_map, dev, range); }

// ---- numbers of partitions ----

int disk_partition_devt(disk_partition* part, u32* devt)
{
	gendisk* disk = part->owner_disk;
	if (part->part_number < disk->minor_count) {
		*devt = MKDEV(static_cast<unsigned>(disk->major_no), static_cast<unsigned>(disk->minor_base + part->part_number));
		return 0;
	}
	int idx;
	for (;;) {
		if (!idr_pre_get(&ext_devt_idr, GFP_KERNEL))
			return -ENOMEM;
		mutex_guard g(&ext_devt_mutex);
		int err = idr_get_new(&ext_devt_idr, part, &idx);
		if (err == -EAGAIN)
			continue;
		if (err)
			return err;
		break;
	}
	if (static_cast<unsigned>(idx) >= BLOCK_EXT_MINORS) {
		mutex_guard g(&ext_devt_mutex);
		idr_remove(&ext_devt_idr, idx);
		return -EBUSY;
	}
	*devt = MKDEV(BLOCK_EXT_MAJOR, static_cast<unsigned>(idx));
	return 0;
}

void disk_release_devt(u32 devt)
{
	if (devt && MAJOR(devt) == BLOCK_EXT_MAJOR) {
		mutex_guard g(&ext_devt_mutex);
		idr_remove(&ext_devt_idr, static_cast<int>(MINOR(devt)));
	}
}

// ---- disks ----

gendisk* alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

gendisk* alloc_disk_node(int minors, int node)
{
	auto* disk = kzalloc_obj<gendisk>(GFP_KERNEL);
	if (!disk)
		return nullptr;
	auto* t = static_cast<disk_part_table*>(kzalloc(sizeof(disk_part_table) + sizeof(disk_partition*), GFP_KERNEL));
	if (!t) {
		kfree(disk);
		return nullptr;
	}
	t->len = 1;
	t->part[0] = &disk->whole;
	disk->part_table = t;
	disk->minor_count = minors;
	disk->mem_node = node;
	random_disk_state_alloc(disk);
	disk->whole.owner_disk = disk;
	INIT_LIST_HEAD(&disk->disk_link);
	device* d = disk_to_dev(disk);
	d->cls = &block_class;
	d->kind = &disk_kind;
	device_initialize(d);
	return disk;
}

gendisk* get_disk(gendisk* disk)
{
	if (!disk || !disk->dev_ops)
		return nullptr;
	if (!get_device(disk_to_dev(disk)))
		return nullptr;
	return disk;
}

void put_disk(gendisk* disk)
{
	if (disk)
		put_device(disk_to_dev(disk));
}

void add_disk(gendisk* disk)
{
	WARN_ON(disk->minor_count && !(disk->major_no || disk->minor_base));
	WARN_ON(!disk->minor_count && !(disk->disk_flags & GENHD_FL_EXT_DEVT));
	disk->disk_flags |= GENHD_FL_UP;
	u32 devt;
	if (int err = disk_partition_devt(&disk->whole, &devt)) {
		WARN(1, "block/genhd: no device number for %s (%d)", disk->name, err);
		return;
	}
	disk_to_dev(disk)->devt = devt;
	// Whoever still holds the disk after the driver has cleaned its queue
	// up (an open block device) reaches the queue through it.
	if (disk->queue && !disk->held_queue) {
		blk_queue_get(disk->queue);
		disk->held_queue = disk->queue;
	}
	disk->major_no = static_cast<int>(MAJOR(devt));
	disk->minor_base = static_cast<int>(MINOR(devt));
	// A disk its number does not lead to is not published at all: no
	// opener could reach it.  Like a disk without a number it stays up for
	// the driver's del_gendisk, which gives the number back.
	if (int err = blk_register_region(devt, static_cast<unsigned long>(disk->minor_count), nullptr, exact_match,
		    exact_lock, disk)) {
		WARN(1, "block/genhd: no device-number region for %s (%d)", disk->name, err);
		return;
	}
	{
		mutex_guard g(&block_class_lock);
		list_add_tail(&disk->disk_link, &disk_list);
	}
	if (int err = disk_register_with_scan(disk))
		WARN(1, "block/genhd: registering %s failed (%d)", disk->name, err);
	// A bio-based queue has no "queue" directory: nothing to register.
	if (disk->queue) {
		if (bdi_register(&disk->queue->backing_info, disk_to_dev(disk), "%u:%u", MAJOR(devt), MINOR(devt)) == 0) {
			disk->bdi_registered = true;
			(void)sysfs_create_link(&disk_to_dev(disk)->kobj, &disk_to_dev(disk)->kobj, "bdi");
		}
		if (int err = queue_sysfs_register(disk))
			printk("<3>%s: queue directory not registered (%d)\n", disk->name, err);
	}
}

void gendisk_unlink_queue(gendisk* disk)
{
	if (disk->queue)
		queue_sysfs_unregister(disk);
	if (disk->bdi_registered) {
		sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
		bdi_unregister(&disk->queue->backing_info);
		disk->bdi_registered = false;
	}
	blk_unregister_region(disk_devt(disk), static_cast<unsigned long>(disk->minor_count));
	mutex_guard g(&block_class_lock);
	list_del_init(&disk->disk_link);
}

gendisk* gendisk_find_by_devt(u32 devt, int* partno)
{
	if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
		kobject* k = devt_map_lookup(bdev_map, devt, partno);
		return k ? dev_to_disk(kobj_to_dev(k)) : nullptr;
	}
	mutex_guard g(&ext_devt_mutex);
	auto* part = static_cast<disk_partition*>(idr_find(&ext_devt_idr, static_cast<int>(MINOR(devt))));
	if (!part || !get_disk(part->owner_disk))
		return nullptr;
	*partno = part->part_number;
	return part->owner_disk;
}

disk_partition* disk_get_part(gendisk* disk, int partno)
{
	if (partno < 0)
		return nullptr;
	rcu_read_lock();
	disk_part_table* t = rcu_dereference(disk->part_table);
	disk_partition* p = partno < t->len ? rcu_dereference(t->part[partno]) : nullptr;
	if (p)
		get_device(part_to_dev(p));
	rcu_read_unlock();
	return p;
}

void disk_put_part(disk_partition* part)
{
	if (part)
		put_device(part_to_dev(part));
}

disk_partition* disk_map_sector_rcu(gendisk* disk, u32 sector)
{
	disk_part_table* t = rcu_dereference(disk->part_table);
	disk_partition* last = rcu_dereference(t->last_lookup);
	if (last && sector - last->first_sector < last->size_sectors)
		return last;
	for (int i = 1; i < t->len; i++) {
		disk_partition* p = rcu_dereference(t->part[i]);
		if (p && sector - p->first_sector < p->size_sectors) {
			rcu_assign_pointer(t->last_lookup, p);
			return p;
		}
	}
	return &disk->whole;
}

int disk_part_table_grow(gendisk* disk, int partno)
{
	disk_part_table* old = disk->part_table;
	int target = partno + 1;
	if (target < 0)
		return -EINVAL;
	if (disk->disk_flags & GENHD_FL_EXT_DEVT) {
		if (target > static_cast<int>(DISK_MAX_PARTS))
			return -EINVAL;
	} else if (disk->minor_count && target > disk->minor_count) {
		return -EINVAL;
	}
	if (target <= old->len)
		return 0;
	auto* t = static_cast<disk_part_table*>(kzalloc(sizeof(disk_part_table) + target * sizeof(disk_partition*), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	t->len = target;
	for (int i = 0; i < old->len; i++)
		t->part[i] = old->part[i];
	rcu_assign_pointer(disk->part_table, t);
	call_rcu(&old->rcu, disk_table_free_rcu);
	return 0;
}

void disk_part_iter_init(disk_part_iter* it, gendisk* disk, unsigned flags)
{
	it->disk = disk;
	it->part = nullptr;
	if (flags & DISK_PITER_REVERSE)
		it->idx = disk->part_table->len - 1;
	else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
		it->idx = 0;
	else
		it->idx = 1;
	it->flags = flags;
}

disk_partition* disk_part_iter_next(disk_part_iter* it)
{
	disk_put_part(it->part);
	it->part = nullptr;
	rcu_read_lock();
	disk_part_table* t = rcu_dereference(it->disk->part_table);
	int end, inc;
	if (it->flags & DISK_PITER_REVERSE) {
		inc = -1;
		end = (it->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
	} else {
		inc = 1;
		end = t->len;
	}
	for (; it->idx != end; it->idx += inc) {
		if (it->idx >= t->len)
			continue;
		disk_partition* p = rcu_dereference(t->part[it->idx]);
		if (!p)
			continue;
		if (!p->size_sectors && !(it->flags & DISK_PITER_INCL_EMPTY) &&
		    !((it->flags & DISK_PITER_INCL_EMPTY_PART0) && it->idx == 0))
			continue;
		get_device(part_to_dev(p));
		it->part = p;
		it->idx += inc;
		break;
	}
	rcu_read_unlock();
	return it->part;
}

void disk_part_iter_exit(disk_part_iter* it)
{
	disk_put_part(it->part);
	it->part = nullptr;
}

bdev* bdget_disk(gendisk* disk, int partno)
{
	disk_partition* p = disk_get_part(disk, partno);
	if (!p)
		return nullptr;
	bdev* bd = bdget(part_devt(p));
	disk_put_part(p);
	return bd;
}

int invalidate_partition(gendisk* disk, int partno)
{
	bdev* bd = bdget_disk(disk, partno);
	if (!bd)
		return 0;
	(void)fsync_bdev(bd);
	int res = __invalidate_device(bd);
	bdput(bd);
	return res;
}

void set_device_ro(bdev* bd, int flag)
{
	if (bd->bd_partition)
		bd->bd_partition->read_only = flag;
}

void set_disk_ro(gendisk* disk, int flag)
{
	disk_part_iter it;
	disk_part_iter_init(&it, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_INCL_PART0);
	while (disk_partition* p = disk_part_iter_next(&it))
		p->read_only = flag;
	disk_part_iter_exit(&it);
}

int bdev_read_only(bdev* bd) { return bd && bd->bd_partition ? bd->bd_partition->read_only : 0; }

u32 blk_lookup_devt(const char* name, int partno)
{
	mutex_guard g(&block_class_lock);
	list_for_each(l, &disk_list) {
		gendisk* disk = container_of(l, &gendisk::disk_link);
		if (strcmp(dev_name(disk_to_dev(disk)), name))
			continue;
		if (partno < disk->minor_count)
			return MKDEV(static_cast<unsigned>(disk->major_no), static_cast<unsigned>(disk->minor_base + partno));
		disk_partition* p = disk_get_part(disk, partno);
		u32 devt = p ? part_devt(p) : 0;
		disk_put_part(p);
		return devt;
	}
	return 0;
}

// ---- statistics ----

void part_round_stats(disk_partition* part)
{
	unsigned long now = jiffies;
	if (now == part->stats_stamp)
		return;
	if (part->pending) {
		part->queue_time += static_cast<unsigned long>(part->pending) * (now - part->stats_stamp);
		part->active_time += now - part->stats_stamp;
	}
	part->stats_stamp = now;
}

void part_stat_round_pair(gendisk* disk, disk_partition* part)
{
	if (part != &disk->whole)
		part_round_stats(&disk->whole);
	part_round_stats(part);
}

// ---- views ----

namespace {

void* disks_start(seq_stream*, loff_t* pos) __no_lock_analysis
{
	mutex_lock(&block_class_lock);
	return seq_list_start(&disk_list, *pos);
}

void* disks_next(seq_stream*, void* v, loff_t* pos) { return seq_list_next(v, &disk_list, pos); }

void disks_stop(seq_stream*, void*) __no_lock_analysis { mutex_unlock(&block_class_lock); }

int partitions_show(seq_stream* m, void* v)
{
	gendisk* disk = container_of(static_cast<list_head*>(v), &gendisk::disk_link);
	if (v == disk_list.next)
		seq_puts(m, "major minor  #blocks  name\n\n");
	if (!get_capacity(disk) || (!disk_max_parts_allowed(disk) && (disk->disk_flags & GENHD_FL_REMOVABLE)) ||
	    (disk->disk_flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
		return 0;
	disk_part_iter it;
	disk_part_iter_init(&it, disk, DISK_PITER_INCL_PART0);
	while (disk_partition* p = disk_part_iter_next(&it)) {
		char name[DISK_NAME_LEN];
		disk_partition_name(disk, p->part_number, name);
		seq_printf(m, "%4d  %7d %10llu %s\n", MAJOR(part_devt(p)), MINOR(part_devt(p)),
			static_cast<unsigned long long>(p->size_sectors) >> 1, name);
	}
	disk_part_iter_exit(&it);
	return 0;
}

int diskstats_show(seq_stream* m, void* v)
{
	gendisk* disk = container_of(static_cast<list_head*>(v), &gendisk::disk_link);
	disk_part_iter it;
	disk_part_iter_init(&it, disk, DISK_PITER_INCL_EMPTY_PART0);
	while (disk_partition* p = disk_part_iter_next(&it)) {
		char name[DISK_NAME_LEN];
		disk_partition_name(disk, p->part_number, name);
		part_stat_round_pair(disk, p);
		seq_printf(m, "%4d %7d %s %lu %lu %llu %u %lu %lu %llu %u %u %u %u\n", MAJOR(part_devt(p)),
			MINOR(part_devt(p)), name, p->completed[0], p->merged_count[0],
			static_cast<unsigned long long>(p->sector_total[0]), jiffies_to_msecs(p->busy_time[0]),
			p->completed[1], p->merged_count[1], static_cast<unsigned long long>(p->sector_total[1]),
			jiffies_to_msecs(p->busy_time[1]), static_cast<unsigned>(p->pending),
			jiffies_to_msecs(p->active_time), jiffies_to_msecs(p->queue_time));
	}
	disk_part_iter_exit(&it);
	return 0;
}

const seq_ops partitions_seq_ops = { disks_start, disks_stop, disks_next, partitions_show };
const seq_ops diskstats_seq_ops = { disks_start, disks_stop, disks_next, diskstats_show };
int partitions_open(inode*, file* f) { return seq_open(f, &partitions_seq_ops); }
int diskstats_open(inode*, file* f) { return seq_open(f, &diskstats_seq_ops); }
const file_ops partitions_fops = { .llseek = seq_lseek, .read = seq_read, .open = partitions_open,
	.release = seq_release };
const file_ops diskstats_fops = { .llseek = seq_lseek, .read = seq_read, .open = diskstats_open,
	.release = seq_release };

int __init genhd_device_init()
{
	__mutex_init(&block_class_lock, "block_class_lock");
	__mutex_init(&ext_devt_mutex, "ext_devt_mutex");
	idr_init(&ext_devt_idr);
	block_class.devnum_dir = sysfs_dev_block_kobj;
	block_class_ptr = &block_class;
	partition_kind_ptr = &partition_kind;
	if (int err = class_register(&block_class))
		return err;
	bdev_map = devt_map_create(base_probe, &block_class_lock);
	blk_core_cache_init();
	(void)register_blkdev(BLOCK_EXT_MAJOR, "blkext");
	return 0;
}

int __init proc_genhd_init()
{
	(void)proc_create("diskstats", 0, nullptr, &diskstats_fops);
	(void)proc_create("partitions", 0, nullptr, &partitions_fops);
	return 0;
}

} // namespace

subsys_initcall(genhd_device_init);
device_initcall(proc_genhd_init);

void disk_print_all_partitions()
{
	mutex_guard g(&block_class_lock);
	list_for_each(l, &disk_list) {
		gendisk* disk = container_of(l, &gendisk::disk_link);
		if (!get_capacity(disk) || (disk->disk_flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
			continue;
		disk_part_iter it;
		disk_part_iter_init(&it, disk, DISK_PITER_INCL_PART0);
		while (disk_partition* p = disk_part_iter_next(&it)) {
			char name[DISK_NAME_LEN], num[16];
			disk_partition_name(disk, p->part_number, name);
			u32 devt = part_devt(p);
			if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
				char t[8];
				scnprintf(t, sizeof(t), "%02x%02x", MAJOR(devt), MINOR(devt));
				scnprintf(num, sizeof(num), "%-9s", t);
			} else {
				scnprintf(num, sizeof(num), "%03x:%05x", MAJOR(devt), MINOR(devt));
			}
			printk("%s%s %10llu %s", p->part_number ? "  " : "", num,
				static_cast<unsigned long long>(p->size_sectors) >> 1, name);
			if (!p->part_number) {
				device* parent = disk->parent_dev;
				if (parent && parent->drv)
					printk(" driver: %s\n", dev_driver_string(parent));
				else
					printk(" (driver?)\n");
			} else {
				printk("\n");
			}
		}
		disk_part_iter_exit(&it);
	}
}
