// The queue record's life and the road of every bio: the flattened
// generic_make_request that remaps partitions to their disk and hands each
// bio to its queue's handler, and the statistics of bio-based drivers.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>

unsigned long blk_pgpgin_sectors, blk_pgpgout_sectors;

namespace {

kmem_cache* blkdev_queue_cache;

void blk_backing_dev_unplug(backing_dev_info* bdi, page*)
{
	blk_unplug(static_cast<blk_queue*>(bdi->unplug_io_data));
}

// Sectors of the device the bio is aimed at, 0 when unknown.
u64 bio_device_sectors(bio* b)
{
	bdev* bd = b->target_bdev;
	if (!bd || !bd->bd_cache_inode)
		return 0;
	return static_cast<u64>(bd->bd_cache_inode->i_size) >> 9;
}

// The end-of-device test: true (and the bio failed) when it reaches past.
bool bio_beyond_end(bio* b, u32 nr_sectors)
{
	if (!nr_sectors)
		return false;
	u64 size = bio_device_sectors(b);
	if (!size)
		return false;
	if (size < nr_sectors || size - nr_sectors < b->start_sector) {
		char name[DISK_NAME_LEN];
		printk("<6>attempt to access beyond end of device\n");
		printk("<6>%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(b->target_bdev, name),
			static_cast<long>(b->rw_flags), static_cast<unsigned long long>(b->start_sector) + nr_sectors,
			static_cast<unsigned long long>(size));
		bio_set_flag(b, BIO_EOF);
		return true;
	}
	return false;
}

void __generic_make_request(bio* b)
{
	u32 nr_sectors = b->residual_size >> 9;
	if (bio_beyond_end(b, nr_sectors)) {
		bio_endio(b, -EIO);
		return;
	}
	int ret;
	do {
		char name[DISK_NAME_LEN];
		blk_queue* q = bdev_get_queue(b->target_bdev);
		if (!q) {
			printk("<3>generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
				b->target_bdev ? bdevname(b->target_bdev, name) : "?",
				static_cast<unsigned long long>(b->start_sector));
			bio_endio(b, -EIO);
			return;
		}
		if (nr_sectors > q->max_hw_sectors) {
			printk("<3>bio too big device %s (%u > %u)\n", bdevname(b->target_bdev, name), nr_sectors,
				static_cast<unsigned>(q->max_hw_sectors));
			bio_endio(b, -EIO);
			return;
		}
		if (blk_queue_dead(q)) {
			bio_endio(b, -EIO);
			return;
		}
		// A partition's bio goes to its disk, shifted by the partition start.
		bdev* bd = b->target_bdev;
		if (nr_sectors && bd->bd_whole && bd->bd_whole != bd && bd->bd_partition) {
			b->start_sector += bd->bd_partition->first_sector;
			b->target_bdev = bd->bd_whole;
		}
		if (bio_beyond_end(b, nr_sectors)) {
			bio_endio(b, -EIO);
			return;
		}
		bool discard = b->rw_flags & (1u << BIO_RW_DISCARD);
		bool barrier = b->rw_flags & (1u << BIO_RW_BARRIER);
		if ((discard && !q->discard_prep_handler) || (barrier && bio_has_data(b) && !q->next_ordered_mode)) {
			bio_endio(b, -EOPNOTSUPP);
			return;
		}
		ret = q->bio_handler(q, b);
	} while (ret);
}

} // namespace

blk_queue* blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }

blk_queue* blk_alloc_queue_node(gfp_t gfp, int)
{
	auto* q = blkdev_queue_cache ? kmem_cache_zalloc_obj<blk_queue>(blkdev_queue_cache, gfp)
				     : kzalloc_obj<blk_queue>(gfp);
	if (!q)
		return nullptr;
	q->backing_info.unplug_io_fn = blk_backing_dev_unplug;
	q->backing_info.unplug_io_data = q;
	if (bdi_init(&q->backing_info)) {
		kfree(q);
		return nullptr;
	}
	spin_lock_init(&q->builtin_lock);
	q->guard_lock = &q->builtin_lock;
	q->qflags = QUEUE_FLAG_DEFAULT;
	__mutex_init(&q->sysfs_lock, "&q->sysfs_lock");
	{
		preempt_guard g;
		q->refs = 1;
	}
	return q;
}

void blk_queue_get(blk_queue* q)
{
	preempt_guard g;
	q->refs++;
}

void blk_queue_put(blk_queue* q)
{
	if (!q)
		return;
	{
		preempt_guard g;
		if (--q->refs)
			return;
	}
	blk_sync_queue(q);
	bdi_destroy(&q->backing_info);
	if (blkdev_queue_cache)
		kmem_cache_free(blkdev_queue_cache, q);
	else
		kfree(q);
}

// Bio-based queues have no plug timer or time-out timer to stop.
void blk_sync_queue(blk_queue*) {}

void blk_cleanup_queue(blk_queue* q)
{
	blk_sync_queue(q);
	{
		mutex_guard g(&q->sysfs_lock);
		blk_queue_flag_set(q, QUEUE_FLAG_DEAD);
	}
	blk_queue_put(q);
}

void blk_unplug(blk_queue* q)
{
	if (q && q->unplug_handler)
		q->unplug_handler(q);
}

backing_dev_info* blk_get_backing_dev_info(bdev* bd)
{
	blk_queue* q = bdev_get_queue(bd);
	return q ? &q->backing_info : nullptr;
}

blk_queue* bdev_get_queue(bdev* bd)
{
	if (!bd || !bd->bd_gendisk)
		return nullptr;
	return bd->bd_gendisk->queue;
}

void generic_make_request(bio* b)
{
	task_struct* t = current;
	if (t->bio_tail) {
		// A submission runs further up this task's stack: queue behind it,
		// so stacked drivers never recurse.
		b->queue_next = nullptr;
		*t->bio_tail = b;
		t->bio_tail = &b->queue_next;
		return;
	}
	BUG_ON(b->queue_next);
	t->bio_list = nullptr;
	t->bio_tail = &t->bio_list;
	do {
		__generic_make_request(b);
		b = t->bio_list;
		if (b) {
			t->bio_list = b->queue_next;
			if (!t->bio_list)
				t->bio_tail = &t->bio_list;
			b->queue_next = nullptr;
		}
	} while (b);
	t->bio_tail = nullptr;
}

void submit_bio(int rw, bio* b)
{
	b->rw_flags |= static_cast<u32>(rw);
	if (bio_has_data(b)) {
		unsigned sectors = b->residual_size >> 9;
		preempt_guard g;
		if (rw & (1 << BIO_RW))
			blk_pgpgout_sectors += sectors;
		else
			blk_pgpgin_sectors += sectors;
	}
	generic_make_request(b);
}

void blk_account_bio_start(gendisk* disk, bio* b)
{
	if (!disk || !disk->queue || !blk_queue_io_stat(disk->queue) || !bio_has_data(b))
		return;
	rcu_read_lock();
	disk_partition* part = disk_map_sector_rcu(disk, b->start_sector);
	part_stat_round_pair(disk, part);
	part->pending++;
	if (part != &disk->whole)
		disk->whole.pending++;
	rcu_read_unlock();
}

void blk_account_bio_done(gendisk* disk, u32 sector, bool write, unsigned sectors, unsigned long started)
{
	if (!disk || !disk->queue || !blk_queue_io_stat(disk->queue) || !sectors)
		return;
	int d = write ? 1 : 0;
	unsigned long now = jiffies;
	rcu_read_lock();
	disk_partition* part = disk_map_sector_rcu(disk, sector);
	disk_partition* both[2] = { part, part != &disk->whole ? &disk->whole : nullptr };
	for (disk_partition* p : both) {
		if (!p)
			continue;
		p->sector_total[d] += sectors;
		p->completed[d]++;
		p->busy_time[d] += now - started;
	}
	part_stat_round_pair(disk, part);
	if (part->pending > 0)
		part->pending--;
	if (part != &disk->whole && disk->whole.pending > 0)
		disk->whole.pending--;
	rcu_read_unlock();
}

void blk_core_cache_init()
{
	blkdev_queue_cache = kmem_cache_create("blkdev_queue", sizeof(blk_queue), 0, SLAB_PANIC_IF_FAILED, nullptr);
}
