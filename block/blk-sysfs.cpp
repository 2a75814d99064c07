// The "queue" directory of a disk with a request-based queue: pool size,
// read-ahead, transfer limits, the scheduler and the queue flags, and the
// scheduler's own "iosched" directory beneath it.
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/printk.h>

namespace {

// Reads and writes of a queue attribute arrive through two kobject handlers, which recover the
// attribute entry and the queue from their embedded members, take sysfs_lock, refuse a dead queue
// with -ENOENT and then call the entry's own handler. Those handlers share the number formatting
// and parsing, and the flag attributes also share one show and store pair. Several stores take the
// queue's guard_lock inside sysfs_lock. Registration publishes the queue directory before the
// scheduler's, and removal runs in the opposite order.
struct queue_attr {
	sysfs_attr attr;
	ssize_t (*show)(blk_queue* q, char* page);
	ssize_t (*store)(blk_queue* q, const char* page, size_t count);
};

ssize_t queue_var_show(unsigned long v, char* page) { return scnprintf(page, SYSFS_PAGE, "%lu\n", v); }

// Parsing stops at the first character that is not a digit, so "128\n" gives 128 and text with no
// leading digit gives 0.
unsigned long queue_var_parse(const char* page) { return simple_strtoul(page, nullptr, 10); }

ssize_t nr_requests_show(blk_queue* q, char* page) { return queue_var_show(unguarded_read(q->nr_requests), page); }

ssize_t nr_requests_store(blk_queue* q, const char* page, size_t count)
{
	if (!q->request_handler)
		return -EINVAL;
	unsigned long n = queue_var_parse(page);
	// A small value is raised, not refused: writing 0 stores 4 and still reports the whole write
	// as consumed.
	if (n < 4)
		n = 4;
	// The new size and the call that reacts to it share one hold of the lock, so no other holder
	// sees one without the other.
	spin_irq_guard g(q->guard_lock);
	q->nr_requests = static_cast<unsigned>(n);
	blk_queue_nr_requests_changed(q);
	return static_cast<ssize_t>(count);
}

// Converts pages to kilobytes: with 4 KB pages the shift is 2, so 32 pages show as 128.
ssize_t ra_show(blk_queue* q, char* page) { return queue_var_show(q->backing_info.ra_pages << (PAGE_SHIFT - 10), page); }

ssize_t ra_store(blk_queue* q, const char* page, size_t count)
{
	// The reverse shift rounds down to whole pages. With 4 KB pages, 130 stores 32 pages and reads
	// back as 128, and a value below 4 stores 0.
	q->backing_info.ra_pages = queue_var_parse(page) >> (PAGE_SHIFT - 10);
	return static_cast<ssize_t>(count);
}

// Limits are kept in 512-byte sectors and halved for display, so an odd count loses its half: 255
// sectors show as 127.
ssize_t max_hw_sectors_show(blk_queue* q, char* page) { return queue_var_show(q->max_hw_sectors >> 1, page); }
ssize_t max_sectors_show(blk_queue* q, char* page) { return queue_var_show(q->max_sectors >> 1, page); }

ssize_t max_sectors_store(blk_queue* q, const char* page, size_t count)
{
	unsigned long kb = queue_var_parse(page);
	// The limit must hold at least one page and stay within the hardware limit. With 255 hardware
	// sectors and 4 KB pages, 4 to 127 is accepted, and 127 stores 254 sectors.
	if (kb > static_cast<unsigned long>(q->max_hw_sectors >> 1) || kb < PAGE_SIZE >> 10)
		return -EINVAL;
	spin_irq_guard g(q->guard_lock);
	q->max_sectors = static_cast<u16>(kb << 1);
	return static_cast<ssize_t>(count);
}

ssize_t hw_sector_size_show(blk_queue* q, char* page) { return queue_var_show(q->hw_sector_size, page); }

// With inverted set the file shows the opposite of the bit: rotational reads 1 while
// QUEUE_FLAG_NONROT is clear.
ssize_t flag_show(blk_queue* q, char* page, unsigned bit, bool inverted)
{
	return queue_var_show(blk_queue_flag(q, bit) != inverted, page);
}

ssize_t flag_store(blk_queue* q, const char* page, size_t count, unsigned bit, bool inverted)
{
	// Any nonzero number counts as 1. Writing 0 to rotational gives false != true, so
	// QUEUE_FLAG_NONROT is set.
	bool set = (queue_var_parse(page) != 0) != inverted;
	spin_irq_guard g(q->guard_lock);
	if (set)
		blk_queue_flag_set(q, bit);
	else
		blk_queue_flag_clear(q, bit);
	return static_cast<ssize_t>(count);
}

ssize_t rotational_show(blk_queue* q, char* page) { return flag_show(q, page, QUEUE_FLAG_NONROT, true); }
ssize_t rotational_store(blk_queue* q, const char* page, size_t n) { return flag_store(q, page, n, QUEUE_FLAG_NONROT, true); }
ssize_t nomerges_show(blk_queue* q, char* page) { return flag_show(q, page, QUEUE_FLAG_NOMERGES, false); }
ssize_t nomerges_store(blk_queue* q, const char* page, size_t n) { return flag_store(q, page, n, QUEUE_FLAG_NOMERGES, false); }
ssize_t rq_affinity_show(blk_queue* q, char* page) { return flag_show(q, page, QUEUE_FLAG_SAME_COMP, false); }
ssize_t rq_affinity_store(blk_queue*, const char*, size_t) { return -EINVAL; }
ssize_t iostats_show(blk_queue* q, char* page) { return flag_show(q, page, QUEUE_FLAG_IO_STAT, false); }
ssize_t iostats_store(blk_queue* q, const char* page, size_t n) { return flag_store(q, page, n, QUEUE_FLAG_IO_STAT, false); }

queue_attr queue_requests_entry = { { "nr_requests", nullptr, 0644 }, nr_requests_show, nr_requests_store };
queue_attr queue_ra_entry = { { "read_ahead_kb", nullptr, 0644 }, ra_show, ra_store };
queue_attr queue_max_hw_sectors_entry = { { "max_hw_sectors_kb", nullptr, 0444 }, max_hw_sectors_show, nullptr };
queue_attr queue_max_sectors_entry = { { "max_sectors_kb", nullptr, 0644 }, max_sectors_show, max_sectors_store };
queue_attr queue_iosched_entry = { { "scheduler", nullptr, 0644 }, elv_scheduler_show, elv_scheduler_store };
queue_attr queue_hw_sector_size_entry = { { "hw_sector_size", nullptr, 0444 }, hw_sector_size_show, nullptr };
queue_attr queue_rotational_entry = { { "rotational", nullptr, 0644 }, rotational_show, rotational_store };
queue_attr queue_nomerges_entry = { { "nomerges", nullptr, 0644 }, nomerges_show, nomerges_store };
queue_attr queue_rq_affinity_entry = { { "rq_affinity", nullptr, 0644 }, rq_affinity_show, rq_affinity_store };
queue_attr queue_iostats_entry = { { "iostats", nullptr, 0644 }, iostats_show, iostats_store };

// The null pointer ends the array, so a new attribute has to go in before it.
sysfs_attr* default_attrs[] = {
	&queue_requests_entry.attr, &queue_ra_entry.attr, &queue_max_hw_sectors_entry.attr,
	&queue_max_sectors_entry.attr, &queue_iosched_entry.attr, &queue_hw_sector_size_entry.attr,
	&queue_rotational_entry.attr, &queue_nomerges_entry.attr, &queue_rq_affinity_entry.attr,
	&queue_iostats_entry.attr, nullptr,
};

blk_queue* kobj_to_queue(kobject* k) { return container_of(k, &blk_queue::kobj); }

ssize_t queue_attr_show(kobject* k, sysfs_attr* a, char* page)
{
	auto* entry = container_of(a, &queue_attr::attr);
	blk_queue* q = kobj_to_queue(k);
	if (!entry->show)
		return -EIO;
	// The dead test comes after the lock is taken, so a queue that died while the caller waited
	// for the lock is still noticed.
	mutex_guard g(&q->sysfs_lock);
	if (blk_queue_dead(q))
		return -ENOENT;
	return entry->show(q, page);
}

ssize_t queue_attr_store(kobject* k, sysfs_attr* a, const char* page, size_t count)
{
	auto* entry = container_of(a, &queue_attr::attr);
	blk_queue* q = kobj_to_queue(k);
	if (!entry->store)
		return -EIO;
	mutex_guard g(&q->sysfs_lock);
	if (blk_queue_dead(q))
		return -ENOENT;
	return entry->store(q, page, count);
}

const sysfs_show_store_ops queue_sysfs_ops = { queue_attr_show, queue_attr_store };

// The directory holds a reference on the queue until it goes.
void queue_kobj_release(kobject* k) { blk_queue_put(kobj_to_queue(k)); }

ktype queue_ktype = { queue_kobj_release, &queue_sysfs_ops, default_attrs };

} // namespace

int queue_sysfs_register(gendisk* disk)
{
	if (WARN(!disk || !disk->queue, "block/blk-sysfs: disk without a queue"))
		return -ENXIO;
	blk_queue* q = disk->queue;
	// A queue without a request_handler gets no directory, and that counts as success.
	if (!q->request_handler)
		return 0;
	// This reference belongs to the kobject and is dropped by queue_kobj_release. The failure
	// paths below therefore give it back with kobject_put, not with a blk_queue_put of their own.
	blk_queue_get(q);
	kobject_init(&q->kobj, &queue_ktype);
	// The reference taken here on the disk's kobject is given back by hand on both failure paths
	// and in queue_sysfs_unregister.
	int err = kobject_add(&q->kobj, kobject_get(&disk_to_dev(disk)->kobj), "%s", "queue");
	if (err) {
		kobject_put(&disk_to_dev(disk)->kobj);
		kobject_put(&q->kobj);
		return err;
	}
	kobject_uevent(&q->kobj, KOBJ_ADD);
	err = elv_sysfs_add(q);
	if (err) {
		kobject_uevent(&q->kobj, KOBJ_REMOVE);
		kobject_del(&q->kobj);
		kobject_put(&disk_to_dev(disk)->kobj);
		kobject_put(&q->kobj);
		return err;
	}
	// Set only once everything is in place, so unregistering after a failed registration returns
	// early and does not drop the references a second time.
	q->kobj_in_sysfs = true;
	return 0;
}

void queue_sysfs_unregister(gendisk* disk)
{
	if (WARN(!disk || !disk->queue, "block/blk-sysfs: disk without a queue"))
		return;
	blk_queue* q = disk->queue;
	if (!q->request_handler || !q->kobj_in_sysfs)
		return;
	q->kobj_in_sysfs = false;
	// The scheduler's directory lies beneath this one and has to go before its parent is deleted.
	if (q->elevator)
		elv_sysfs_remove(q);
	kobject_uevent(&q->kobj, KOBJ_REMOVE);
	kobject_del(&q->kobj);
	kobject_put(&disk_to_dev(disk)->kobj);
	kobject_put(&q->kobj);
}
