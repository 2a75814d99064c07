// The partition scan: disk and partition names, registering a disk with
// its first scan, rescanning (BLKRRPART, media change), adding and
// deleting partition records, and deleting a disk.
#include <zuvex/pagevec.h>
#include <zuvex/bdev.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/cdev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/root_dev.h>
#include "check.h"

namespace {

using partition_parser = int (*)(parsed_partitions*, bdev*);
constexpr partition_parser check_part[] = { msdos_partition };

void part_free_rcu(rcu_head* h)
{
	disk_partition* p = container_of(h, &disk_partition::rcu);
	p->first_sector = 0;
	p->size_sectors = 0;
	p->pending = 0;
	memset(p->sector_total, 0, sizeof(p->sector_total));
	memset(p->completed, 0, sizeof(p->completed));
	put_device(part_to_dev(p));
}

bool ends_in_digit(const char* s)
{
	size_t n = strlen(s);
	return n && s[n - 1] >= '0' && s[n - 1] <= '9';
}

} // namespace

void disk_partition_name(gendisk* disk, int partno, char* buf)
{
	if (!partno)
		scnprintf(buf, DISK_NAME_LEN, "%s", disk->name);
	else if (ends_in_digit(disk->name))
		scnprintf(buf, DISK_NAME_LEN, "%sp%d", disk->name, partno);
	else
		scnprintf(buf, DISK_NAME_LEN, "%s%d", disk->name, partno);
}

const char* bdevname(bdev* bd, char* buf)
{
	if (!bd->bd_gendisk)
		return __bdevname(bd->bd_devnum, buf);
	disk_partition_name(bd->bd_gendisk, bd->bd_partition ? bd->bd_partition->part_number : 0, buf);
	return buf;
}

char* __bdevname(u32 devt, char* buf)
{
	scnprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(devt), MINOR(devt));
	return buf;
}

unsigned char* read_dev_sector(bdev* bd, u32 sector, page** ref)
{
	mapping* m = bdev_mapping(bd);
	page* p = read_cache_page(m, sector >> (PAGE_CACHE_SHIFT - 9), reinterpret_cast<filler_t>(m->a_ops->readpage),
		nullptr);
	if (!IS_ERR(p)) {
		if (page_test(p, PAGE_ERROR)) {
			put_page(p);
		} else {
			*ref = p;
			return static_cast<unsigned char*>(page_address(p)) + ((sector & 7) << 9);
		}
	}
	*ref = nullptr;
	return nullptr;
}

disk_partition* disk_partition_add(gendisk* disk, int partno, u32 start, u32 len, unsigned flags)
{
	if (int err = disk_part_table_grow(disk, partno))
		return ERR_PTR<disk_partition>(err);
	if (disk->part_table->part[partno])
		return ERR_PTR<disk_partition>(-EBUSY);
	auto* p = kzalloc_obj<disk_partition>(GFP_KERNEL);
	if (!p)
		return ERR_PTR<disk_partition>(-EBUSY);
	p->first_sector = start;
	p->size_sectors = len;
	p->part_number = partno;
	p->read_only = disk->whole.read_only;
	p->owner_disk = disk;
	device* pd = part_to_dev(p);
	char name[DISK_NAME_LEN];
	disk_partition_name(disk, partno, name);
	pd->cls = &block_class;
	pd->kind = &partition_kind;
	pd->parent = disk_to_dev(disk);
	device_initialize(pd);
	(void)dev_set_name(pd, "%s", name);
	u32 devt;
	if (int err = disk_partition_devt(p, &devt)) {
		put_device(pd);
		return ERR_PTR<disk_partition>(err);
	}
	pd->devt = devt;
	pd->no_uevents = 1;
	if (int err = device_add(pd)) {
		disk_release_devt(devt);
		put_device(pd);
		return ERR_PTR<disk_partition>(err);
	}
	p->holders_dir = kobject_create_and_add("holders", &pd->kobj);
	if (!p->holders_dir) {
		device_del(pd);
		disk_release_devt(devt);
		put_device(pd);
		return ERR_PTR<disk_partition>(-ENOMEM);
	}
	pd->no_uevents = 0;
	rcu_assign_pointer(disk->part_table->part[partno], p);
	if (!disk->uevent_held)
		(void)kobject_uevent(&pd->kobj, KOBJ_ADD);
	return p;
}

void disk_partition_delete(gendisk* disk, int partno)
{
	disk_part_table* t = disk->part_table;
	if (partno < 0 || partno >= t->len)
		return;
	disk_partition* p = t->part[partno];
	if (!p)
		return;
	disk_release_devt(part_devt(p));
	rcu_assign_pointer(t->part[partno], static_cast<disk_partition*>(nullptr));
	rcu_assign_pointer(t->last_lookup, static_cast<disk_partition*>(nullptr));
	kobject_put(p->holders_dir);
	device_del(part_to_dev(p));
	call_rcu(&p->rcu, part_free_rcu);
}

int disk_rescan_partitions(gendisk* disk, bdev* bd)
{
	if (bd->bd_part_opens)
		return -EBUSY;
	if (int res = invalidate_partition(disk, 0))
		return res;
	disk_part_iter it;
	disk_part_iter_init(&it, disk, DISK_PITER_INCL_EMPTY);
	while (disk_partition* p = disk_part_iter_next(&it))
		disk_partition_delete(disk, p->part_number);
	disk_part_iter_exit(&it);
	if (disk->dev_ops->revalidate_disk)
		disk->dev_ops->revalidate_disk(disk);
	check_disk_size_change(disk, bd);
	bd->bd_rescan_needed = 0;
	if (!get_capacity(disk))
		return 0;
	auto* state = kzalloc_obj<parsed_partitions>(GFP_KERNEL);
	if (!state)
		return 0;
	disk_partition_name(disk, 0, state->name);
	printk("<6> %s:", state->name);
	if (ends_in_digit(state->name))
		scnprintf(state->name, sizeof(state->name), "p");
	state->limit = disk_max_parts(disk);
	int res = 0, found = 0;
	for (partition_parser parse : check_part) {
		memset(state->parts, 0, sizeof(state->parts));
		res = parse(state, bd);
		if (res > 0) {
			found = 1;
			break;
		}
		if (res < 0)
			found = -1;
	}
	if (found <= 0) {
		if (found == 0)
			printk(" unknown partition table\n");
		else
			printk(" unable to read partition table\n");
		kfree(state);
		return found < 0 ? -EIO : 0;
	}
	(void)kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	int highest = 0;
	for (int p = 1; p < state->limit; p++)
		if (state->parts[p].size)
			highest = p;
	if (highest)
		(void)disk_part_table_grow(disk, highest);
	u64 capacity = get_capacity(disk);
	for (int p = 1; p < state->limit; p++) {
		// 64-bit sums: a crafted start and size cannot wrap past the checks.
		u64 from = state->parts[p].from;
		u64 size = state->parts[p].size;
		if (!size)
			continue;
		if (from >= capacity) {
			printk("<4>%s: p%d ignored, start %llu is behind the end of the disk\n", disk->name, p,
				static_cast<unsigned long long>(from));
			continue;
		}
		if (from + size > capacity) {
			printk("<4>%s: p%d size %llu limited to end of disk\n", disk->name, p,
				static_cast<unsigned long long>(size));
			size = capacity - from;
		}
		disk_partition* part = disk_partition_add(disk, p, static_cast<u32>(from), static_cast<u32>(size),
			state->parts[p].flags);
		if (IS_ERR(part))
			printk("<3> %s: p%d could not be added: %ld\n", disk->name, p, -PTR_ERR(part));
	}
	kfree(state);
	return 0;
}

int disk_register_with_scan(gendisk* disk)
{
	device* d = disk_to_dev(disk);
	d->parent = disk->parent_dev;
	(void)dev_set_name(d, "%s", disk->name);
	d->no_uevents = 1;
	disk->uevent_held = true;
	if (int err = device_add(d)) {
		disk->uevent_held = false;
		return err;
	}
	disk->whole.holders_dir = kobject_create_and_add("holders", &d->kobj);
	disk->slaves_dir = kobject_create_and_add("slaves", &d->kobj);
	if (disk_max_parts_allowed(disk) && get_capacity(disk)) {
		if (bdev* bd = bdget_disk(disk, 0)) {
			bd->bd_rescan_needed = 1;
			if (blkdev_get(bd, BLK_MODE_READ) == 0)
				(void)blkdev_put(bd, BLK_MODE_READ);
		}
	}
	d->no_uevents = 0;
	disk->uevent_held = false;
	(void)kobject_uevent(&d->kobj, KOBJ_ADD);
	disk_part_iter it;
	disk_part_iter_init(&it, disk, 0);
	while (disk_partition* p = disk_part_iter_next(&it))
		(void)kobject_uevent(&part_to_dev(p)->kobj, KOBJ_ADD);
	disk_part_iter_exit(&it);
	return 0;
}

void del_gendisk(gendisk* disk)
{
	disk_part_iter it;
	disk_part_iter_init(&it, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
	while (disk_partition* p = disk_part_iter_next(&it)) {
		(void)invalidate_partition(disk, p->part_number);
		disk_partition_delete(disk, p->part_number);
	}
	disk_part_iter_exit(&it);
	(void)invalidate_partition(disk, 0);
	disk_release_devt(disk_devt(disk));
	set_capacity(disk, 0);
	disk->disk_flags &= ~GENHD_FL_UP;
	gendisk_unlink_queue(disk);
	disk->whole.pending = 0;
	disk->whole.stats_stamp = 0;
	kobject_put(disk->whole.holders_dir);
	kobject_put(disk->slaves_dir);
	disk->whole.holders_dir = nullptr;
	disk->slaves_dir = nullptr;
	disk->parent_dev = nullptr;
	// add_disk gives up before the disk's device is added when it finds no
	// number or no room in the number map: there is no device to delete.
	if (disk_to_dev(disk)->kobj.state_in_sysfs)
		device_del(disk_to_dev(disk));
}
