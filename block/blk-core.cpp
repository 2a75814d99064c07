// The queue record's life and the road of every bio: the flattened
// generic_make_request that remaps partitions to their disk and hands each
// bio to its queue's handler, and the statistics of bio-based drivers.
// Request-based queues: the request pool with its congestion and batching
// rules, plugging, and running and stopping the queue.
#include <zuvex/bdev.h>
#include <zuvex/elevator.h>
#include <zuvex/iocontext.h>
#include <zuvex/mempool.h>
#include <zuvex/workqueue.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/scsi_ioctl.h>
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

// Carries a bio from submit_bio to the handler of the queue it is aimed at, and keeps the pool of
// requests that request-based queues draw on. Submission loops in place of recursing: bios sent
// from inside a handler line up on the task and are taken in turn. Allocation, plugging and
// running work on the queue's counters and flags under guard_lock; get_request lets go of that
// lock when it succeeds, so callers must follow who holds it. A queue lives by its reference
// count, and the last put stops its timers and work before the memory goes.
unsigned long blk_pgpgin_sectors, blk_pgpgout_sectors;

namespace {

kmem_cache* blkdev_queue_cache;
kmem_cache* request_cache;
workqueue* kblockd_workqueue;

void blk_unplug_work(work* w)
{
	blk_queue* q = container_of(w, &blk_queue::plug_work);
	if (q->unplug_handler)
		q->unplug_handler(q);
}

void blk_unplug_timeout(unsigned long data)
{
	auto* q = reinterpret_cast<blk_queue*>(data);
	// A timer callback may not sleep, so kblockd runs the unplug handler in a task instead.
	kblockd_schedule_work(q, &q->plug_work);
}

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
	// An empty bio, such as a bare flush, touches no sector and passes.
	if (!nr_sectors)
		return false;
	u64 size = bio_device_sectors(b);
	if (!size)
		return false;
	// Subtracting avoids overflow in start plus length. On 1000 sectors a bio of 8 may start at
	// 992 but not at 993; the first test keeps size - nr_sectors from wrapping when the bio is
	// longer than the device.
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
	// Tested against a partition's own size before the shift, since the whole disk's limit would
	// let the bio run into the next partition. The test sets BIO_EOF and leaves ending the bio to
	// this function.
	if (bio_beyond_end(b, nr_sectors)) {
		bio_endio(b, -EIO);
		return;
	}
	// The end test runs once for each device the bio is aimed at: here for
	// the one it was submitted to, again only after a partition's shift or
	// a driver's redirection names another.
	bool end_checked = true;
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
		// With a partition starting at sector 2048, sector 100 becomes 2148. The target becomes
		// the whole disk, so a further pass does not shift it again; an empty bio keeps its
		// target.
		if (nr_sectors && bd->bd_whole && bd->bd_whole != bd && bd->bd_partition) {
			b->start_sector += bd->bd_partition->first_sector;
			b->target_bdev = bd->bd_whole;
			end_checked = false;
		}
		if (!end_checked && bio_beyond_end(b, nr_sectors)) {
			bio_endio(b, -EIO);
			return;
		}
		end_checked = false;
		bool discard = b->rw_flags & (1u << BIO_RW_DISCARD);
		bool barrier = b->rw_flags & (1u << BIO_RW_BARRIER);
		// An empty barrier passes even when the queue has no ordering mode; blk_ordered_filter is
		// the one to refuse it for such a mode.
		if ((discard && !q->discard_prep_handler) || (barrier && bio_has_data(b) && !q->next_ordered_mode)) {
			bio_endio(b, -EOPNOTSUPP);
			return;
		}
		// Nonzero asks for another pass with the target the bio has now; zero means the handler
		// has taken the bio, which must not be touched again.
		ret = q->bio_handler(q, b);
	} while (ret);
}

} // namespace

blk_queue* blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }

blk_queue* blk_alloc_queue_node(gfp_t gfp, int node)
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
	q->mem_node = node;
	INIT_LIST_HEAD(unshared_addr(q->dispatch_list));
	INIT_LIST_HEAD(unshared_addr(q->busy_tags));
	for (auto& w : q->alloc_wait)
		init_waitqueue_head(&w);
	setup_timer(&q->plug_timer, blk_unplug_timeout, reinterpret_cast<unsigned long>(q));
	setup_timer(&q->timeout_timer, blk_rq_timed_out_timer, reinterpret_cast<unsigned long>(q));
	INIT_LIST_HEAD(unshared_addr(q->timing_list));
	INIT_WORK(&q->plug_work, blk_unplug_work);
	q->qflags = QUEUE_FLAG_DEFAULT;
	__mutex_init(&q->sysfs_lock, "&q->sysfs_lock");
	{
		preempt_guard g;
		// The creator's reference, which blk_cleanup_queue drops.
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
		// Teardown waits for timers and work, which may sleep, so it runs after the preempt guard
		// has ended.
		if (--q->refs)
			return;
	}
	blk_sync_queue(q);
	if (q->request_pool)
		mempool_destroy(q->request_pool);
	// Frees bar_rq and post_flush_rq too: the three are one array. On a bio-based queue the
	// pointer is null and kfree ignores it.
	kfree(q->pre_flush_rq);
	blk_queue_release_tag_set(q);
	bdi_destroy(&q->backing_info);
	if (blkdev_queue_cache)
		kmem_cache_free(blkdev_queue_cache, q);
	else
		kfree(q);
}

void blk_sync_queue(blk_queue* q)
{
	// Timers go first, since the plug timer queues plug_work and could queue it again after a
	// cancel.
	del_timer_sync(&q->plug_timer);
	del_timer_sync(&q->timeout_timer);
	if (kblockd_workqueue)
		(void)cancel_work_sync(&q->plug_work);
}

void blk_cleanup_queue(blk_queue* q)
{
	blk_sync_queue(q);
	{
		mutex_guard g(&q->sysfs_lock);
		// From here __generic_make_request fails new bios with -EIO, while the record stays until
		// the last reference goes.
		blk_queue_flag_set(q, QUEUE_FLAG_DEAD);
		if (q->elevator)
			elevator_exit(q->elevator);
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
			// When the list runs empty the tail must point back at its head; otherwise the next
			// submission would be linked to a bio already taken off.
			if (!t->bio_list)
				t->bio_tail = &t->bio_list;
			b->queue_next = nullptr;
		}
	} while (b);
	// A null tail marks that no submission is running in this task, so the next call starts its
	// own loop.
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
	// When part is the whole disk itself, a second increment would count the bio twice.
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
	// Statistics may be switched on while a bio is under way, so an end without a counted start
	// must not push this below 0.
	if (part->pending > 0)
		part->pending--;
	if (part != &disk->whole && disk->whole.pending > 0)
		disk->whole.pending--;
	rcu_read_unlock();
}

void blk_core_cache_init()
{
	kblockd_workqueue = create_workqueue("kblockd");
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	request_cache = kmem_cache_create("blkdev_requests", sizeof(request), 0, SLAB_PANIC_IF_FAILED, nullptr);
	blkdev_queue_cache = kmem_cache_create("blkdev_queue", sizeof(blk_queue), 0, SLAB_PANIC_IF_FAILED, nullptr);
	blk_ioc_cache_init();
}

// ---- Request-based queues ----

int kblockd_schedule_work(blk_queue*, work* w)
{
	return queue_work(kblockd_workqueue, w);
}

void kblockd_flush_work(work* w)
{
	(void)cancel_work_sync(w);
}

blk_queue* blk_init_queue(request_fn fn, spinlock_t* lock) { return blk_init_queue_node(fn, lock, -1); }

blk_queue* blk_init_queue_node(request_fn fn, spinlock_t* lock, int node)
{
	blk_queue* q = blk_alloc_queue_node(GFP_KERNEL, node);
	if (!q)
		return nullptr;
	q->allocated[0] = q->allocated[1] = 0;
	q->starving[0] = q->starving[1] = 0;
	unguarded_init(q->elv_private_count, 0);
	// Four requests are kept in reserve so that an allocation that may wait gets through when
	// memory is short.
	q->request_pool = mempool_create_node(4, mempool_alloc_slab, mempool_free_slab, request_cache, node);
	// blk_queue_put copes with a half-built queue: it skips a null pool, and kfree accepts a null
	// array.
	if (!q->request_pool) {
		blk_queue_put(q);
		return nullptr;
	}
	// Allocated up front, so a barrier needs no memory for these at the time it runs.
	q->pre_flush_rq = static_cast<request*>(kzalloc(3 * sizeof(request), GFP_KERNEL));
	if (!q->pre_flush_rq) {
		blk_queue_put(q);
		return nullptr;
	}
	q->bar_rq = q->pre_flush_rq + 1;
	q->post_flush_rq = q->pre_flush_rq + 2;
	q->request_handler = fn;
	q->prep_handler = nullptr;
	q->unplug_handler = generic_unplug_device;
	q->qflags = QUEUE_FLAG_DEFAULT;
	if (lock)
		q->guard_lock = lock;
	blk_queue_segment_boundary(q, 0xFFFFFFFFul);
	blk_queue_make_request(q, blk_bio_to_request);
	blk_queue_max_segment_size(q, 65536);
	blk_queue_max_hw_segments(q, 128);
	blk_queue_max_phys_segments(q, 128);
	q->sg_reserve = 2147483647;
	blk_set_cmd_filter_defaults(&q->command_filter);
	if (elevator_init(q, nullptr)) {
		blk_queue_put(q);
		return nullptr;
	}
	blk_queue_congestion_threshold_unshared(q);
	return q;
}

void blk_queue_prep_rq(blk_queue* q, prep_rq_fn fn) { q->prep_handler = fn; }
void blk_queue_softirq_done(blk_queue* q, softirq_done_fn fn) { q->softirq_done_handler = fn; }
void blk_queue_lld_busy(blk_queue* q, int (*fn)(blk_queue*)) { q->busy_handler = fn; }

int blk_queue_dma_drain(blk_queue* q, int (*needed)(request*), void* buffer, unsigned size)
{
	// Each limit gives up one segment to the drain buffer, 128 becoming 127; a limit of 1 would
	// leave none for data. Each successful call takes another segment.
	if (q->max_hw_segments < 2 || q->max_phys_segments < 2)
		return -EINVAL;
	q->max_hw_segments--;
	q->max_phys_segments--;
	q->drain_needed_handler = needed;
	q->drain_buffer = buffer;
	q->drain_size = size;
	return 0;
}

int blk_lld_busy(blk_queue* q) { return q->busy_handler ? q->busy_handler(q) : 0; }

void blk_rq_init(blk_queue* q, request* rq)
{
	memset(rq, 0, sizeof(*rq));
	INIT_LIST_HEAD(&rq->queue_link);
	INIT_LIST_HEAD(&rq->timeout_link);
	INIT_LIST_HEAD(&rq->merge_hash_link);
	rq->completion_cpu = -1;
	rq->queue = q;
	rq->pos_sector = rq->hw_pos_sector = ~0u;
	RB_CLEAR_NODE(&rq->sort_node);
	rq->cdb = rq->cdb_inline;
	rq->tag_number = -1;
	rq->refs = 1;
}

namespace {

constexpr unsigned long BLK_BATCH_TIME = 20;   // jiffies (20 ms)

bool ioc_batching(blk_queue* q, io_context* ioc) __must_hold(q->guard_lock)
{
	if (!ioc)
		return false;
	// A full allotment counts however late the task runs, so a woken task is not too late for its
	// first request. With a batch_count of 32, a task with 31 left counts for 20 jiffies after
	// waited_at, and one with 0 left does not.
	return ioc->batch_left == static_cast<int>(q->batch_count) ||
		(ioc->batch_left > 0 && time_before(jiffies, ioc->waited_at + BLK_BATCH_TIME));
}

void ioc_set_batching(blk_queue* q, io_context* ioc) __must_hold(q->guard_lock)
{
	if (!ioc || ioc_batching(q, ioc))
		return;
	ioc->batch_left = static_cast<int>(q->batch_count);
	ioc->waited_at = jiffies;
}

unsigned full_flag(int rw) { return rw ? QUEUE_FLAG_WRITEFULL : QUEUE_FLAG_READFULL; }

// The release rule for one direction.
void freed_request_dir(blk_queue* q, int rw) __must_hold(q->guard_lock)
{
	if (q->allocated[rw] < static_cast<int>(q->congestion_off))
		clear_bdi_congested(&q->backing_info, rw);
	// With nr_requests at 128, a release that leaves 127 out wakes one waiter, because waiters
	// sleep exclusively, and lifts the full mark.
	if (q->allocated[rw] + 1 <= static_cast<int>(q->nr_requests)) {
		if (waitqueue_active(&q->alloc_wait[rw]))
			wake_up(&q->alloc_wait[rw]);
		blk_queue_flag_clear(q, full_flag(rw));
	}
}

void freed_request(blk_queue* q, int rw, bool priv) __must_hold(q->guard_lock)
{
	q->allocated[rw]--;
	if (priv)
		q->elv_private_count--;
	freed_request_dir(q, rw);
	// A starving direction has no request of its own whose release would wake its waiters, so the
	// other direction's release does it.
	if (q->starving[rw ^ 1])
		freed_request_dir(q, rw ^ 1);
}

// One allocation try.  A successful try returns with the lock dropped, a
// failed one with it held.
request* get_request(blk_queue* q, int rw_flags, gfp_t gfp) __no_lock_analysis
{
	int rw = rw_flags & 1;
	io_context* ioc = nullptr;
	int may = elv_request_may_queue(q, rw_flags);
	request* rq = nullptr;
	bool priv = false;
	if (may == ELV_MQUEUE_NO)
		goto starved;
	// Counts the request about to be taken. With nr_requests at 128, the task that finds 127 out
	// sets the full mark and becomes a batcher; others are then refused unless they batch or the
	// elevator answers MUST.
	if (q->allocated[rw] + 1 >= static_cast<int>(q->congestion_on)) {
		if (q->allocated[rw] + 1 >= static_cast<int>(q->nr_requests)) {
			ioc = io_context_current(GFP_ATOMIC, -1);
			if (!blk_queue_flag(q, full_flag(rw))) {
				ioc_set_batching(q, ioc);
				blk_queue_flag_set(q, full_flag(rw));
			} else if (may != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
				// The pool is full and this task may not pass the mark.
				return nullptr;
			}
		}
		set_bdi_congested(&q->backing_info, rw);
	}
	// The hard cap binds batchers and MUST as well: 192 when nr_requests is 128.
	if (q->allocated[rw] >= static_cast<int>(3 * q->nr_requests / 2))
		return nullptr;
	// Counted before the lock is dropped, so others see the slot as taken while mempool_alloc
	// sleeps; a failure gives it back through freed_request.
	q->allocated[rw]++;
	q->starving[rw] = 0;
	priv = !blk_queue_flag(q, QUEUE_FLAG_ELVSWITCH);
	if (priv)
		q->elv_private_count++;
	spin_unlock_irq(q->guard_lock);
	rq = static_cast<request*>(mempool_alloc(q->request_pool, gfp));
	if (rq) {
		blk_rq_init(q, rq);
		rq->req_flags = static_cast<u32>(rw_flags) | (1u << REQ_ALLOCED);
		if (priv) {
			if (elv_request_set_private(q, rq, gfp)) {
				mempool_free(rq, q->request_pool);
				rq = nullptr;
			} else {
				rq_flag_set(rq, REQ_ELVPRIV);
			}
		}
	}
	if (!rq) {
		spin_lock_irq(q->guard_lock);
		freed_request(q, rw, priv);
		goto starved;
	}
	if (ioc && ioc_batching(q, ioc))
		ioc->batch_left--;
	return rq;
starved:
	// With none out in this direction, no release on its side will wake a waiter, so the mark asks
	// freed_request to do it from the other.
	if (!q->allocated[rw])
		q->starving[rw] = 1;
	return nullptr;
}

} // namespace

// Entered and left with the lock held; never fails.
request* blk_request_wait_alloc(blk_queue* q, int rw_flags) __no_lock_analysis
{
	int rw = rw_flags & 1;
	request* rq = get_request(q, rw_flags, GFP_STD_NOIO);
	while (!rq) {
		wait_queue w;
		init_waitqueue_entry(&w, current);
		// The task is on the wait list before the lock goes, so a release between unlock and sleep
		// still wakes it.
		prepare_to_wait_exclusive(&q->alloc_wait[rw], &w, TASK_UNINTERRUPTIBLE);
		// Requests held back by the plug must run, or they would not finish and free a slot.
		blk_unplug_run_locked(q);
		spin_unlock_irq(q->guard_lock);
		io_schedule();
		// A task that has waited may then take a batch past the full mark.
		io_context* ioc = io_context_current(GFP_STD_NOIO, -1);
		ioc_set_batching(q, ioc);
		spin_lock_irq(q->guard_lock);
		finish_wait(&q->alloc_wait[rw], &w);
		rq = get_request(q, rw_flags, GFP_STD_NOIO);
	}
	// The successful try dropped the lock; callers expect it held.
	spin_lock_irq(q->guard_lock);
	return rq;
}

request* blk_get_request(blk_queue* q, int rw, gfp_t gfp) __no_lock_analysis
{
	BUG_ON(rw != 0 && rw != 1);
	spin_irq_guard g(q->guard_lock);
	if (gfp & GFP_MAY_WAIT)
		return blk_request_wait_alloc(q, rw);
	request* rq = get_request(q, rw, gfp);
	if (rq)
		g.released_by_callee();   // a successful try drops the lock itself
	return rq;
}

void __blk_put_request(blk_queue* q, request* rq)
{
	if (!q)
		return;
	if (--rq->refs)
		return;
	elv_request_completed(q, rq);
	// The flush requests set up by queue_flush lack this flag, as they do not come from the pool.
	if (rq_flag(rq, REQ_ALLOCED)) {
		int rw = rq_data_dir(rq);
		bool priv = rq_flag(rq, REQ_ELVPRIV);
		BUG_ON(list_linked(&rq->queue_link) && !list_empty(&rq->queue_link));
		BUG_ON(list_linked(&rq->merge_hash_link) && !list_empty(&rq->merge_hash_link));
		if (priv)
			elv_request_put_private(q, rq);
		mempool_free(rq, q->request_pool);
		freed_request(q, rw, priv);
	}
}

void blk_put_request(request* rq)
{
	blk_queue* q = rq->queue;
	if (!q)
		return;
	spin_irqsave_guard g(q->guard_lock);
	__blk_put_request(q, rq);
}

void blk_requeue_request(blk_queue* q, request* rq)
{
	blk_timeout_stop(rq);
	blk_clear_rq_complete(rq);
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	elv_request_requeue(q, rq);
}

void blk_insert_request(blk_queue* q, request* rq, int at_head, void* data)
{
	int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
	rq->kind = REQ_TYPE_SPECIAL;
	rq_flag_set(rq, REQ_SOFTBARRIER);
	rq->driver_data = data;
	spin_irqsave_guard g(q->guard_lock);
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	blk_account_request_start(rq, true);
	__elv_add_request(q, rq, where, 0);
	blk_start_queueing(q);
}

int blk_rq_check_limits(blk_queue* q, request* rq)
{
	if (rq->sector_count > q->max_sectors || rq->byte_count > static_cast<unsigned>(q->max_hw_sectors) << 9) {
		printk("<3>%s: over max size limit.\n", "blk_rq_check_limits");
		return -EIO;
	}
	// Counted afresh, because a request built for another queue may be split into segments
	// differently here.
	blk_recalc_rq_segments(rq);
	if (rq->phys_segments > q->max_phys_segments || rq->phys_segments > q->max_hw_segments) {
		printk("<3>%s: over max segments limit.\n", "blk_rq_check_limits");
		return -EIO;
	}
	return 0;
}

int blk_insert_cloned_request(blk_queue* q, request* rq)
{
	if (blk_rq_check_limits(q, rq))
		return -EIO;
	spin_irqsave_guard g(q->guard_lock);
	blk_account_request_start(rq, true);
	elv_insert(q, rq, ELEVATOR_INSERT_BACK);
	return 0;
}

unsigned blk_rq_bytes(const request* rq)
{
	// Filesystem requests are measured in sectors, 8 giving 4096 bytes; others carry their length
	// in bytes.
	if (blk_fs_request(rq))
		return rq->hw_sector_count << 9;
	return rq->byte_count;
}

unsigned blk_rq_cur_bytes(const request* rq)
{
	if (blk_fs_request(rq))
		return rq->cur_sector_count << 9;
	if (rq->first_bio)
		return rq->first_bio->residual_size;
	return rq->byte_count;
}

void blk_dump_rq_flags(request* rq, const char* msg)
{
	printk("<6>%s: dev %s: type=%x, flags=%x\n", msg, rq->disk ? rq->disk->name : "?", rq->kind, rq->req_flags);
	printk("<6>  sector %llu, nr/cnr %lu/%u\n", static_cast<unsigned long long>(rq->pos_sector),
		static_cast<unsigned long>(rq->sector_count), rq->cur_sector_count);
	printk("<6>  bio %p, biotail %p, buffer %p, data %p, len %u\n", static_cast<void*>(rq->first_bio),
		static_cast<void*>(rq->last_bio), static_cast<void*>(rq->xfer_buffer), rq->payload, rq->byte_count);
	if (blk_pc_request(rq)) {
		printk("<6>  cdb: ");
		for (unsigned i = 0; i < BLK_MAX_CDB; i++)
			printk("<6>%02x ", rq->cdb[i]);
		printk("<6>\n");
	}
}

// ---- Plugging and running ----

void blk_plug_device(blk_queue* q)
{
	WARN(!irqs_disabled(), "block/blk-core: plugging with interrupts on");
	if (blk_queue_flag(q, QUEUE_FLAG_STOPPED))
		return;
	// The timer is set by the first plug alone; later calls do not push it back, so a steady
	// stream of requests cannot delay the unplug.
	if (!blk_queue_flag(q, QUEUE_FLAG_PLUGGED)) {
		blk_queue_flag_set(q, QUEUE_FLAG_PLUGGED);
		mod_timer(&q->plug_timer, jiffies + q->plug_delay);
	}
}

void blk_plug_device_unlocked(blk_queue* q)
{
	spin_irqsave_guard g(q->guard_lock);
	blk_plug_device(q);
}

int blk_remove_plug(blk_queue* q)
{
	WARN(!irqs_disabled(), "block/blk-core: unplugging with interrupts on");
	if (!blk_queue_flag(q, QUEUE_FLAG_PLUGGED))
		return 0;
	blk_queue_flag_clear(q, QUEUE_FLAG_PLUGGED);
	// del_timer does not wait for a callback already running; if that still queues the work,
	// generic_unplug_device finds no plug and returns.
	del_timer(&q->plug_timer);
	return 1;
}

namespace {

void blk_invoke_request_fn(blk_queue* q)
{
	if (blk_queue_flag(q, QUEUE_FLAG_STOPPED))
		return;
	// A request function that runs its own queue is not re-entered: the
	// run is deferred to kblockd.
	if (blk_queue_flag(q, QUEUE_FLAG_REENTER)) {
		// Without this mark generic_unplug_device would return early in kblockd and the deferred
		// run would be lost. No timer is set, as the work is queued right here.
		blk_queue_flag_set(q, QUEUE_FLAG_PLUGGED);
		kblockd_schedule_work(q, &q->plug_work);
		return;
	}
	blk_queue_flag_set(q, QUEUE_FLAG_REENTER);
	q->request_handler(q);
	blk_queue_flag_clear(q, QUEUE_FLAG_REENTER);
}

} // namespace

void blk_unplug_run_locked(blk_queue* q)
{
	if (blk_queue_flag(q, QUEUE_FLAG_STOPPED))
		return;
	if (!blk_remove_plug(q) && !blk_queue_flag(q, QUEUE_FLAG_NONROT))
		return;
	blk_invoke_request_fn(q);
}

void generic_unplug_device(blk_queue* q)
{
	// A quick look without the lock; blk_unplug_run_locked tests the flag again under it.
	if (!blk_queue_flag(q, QUEUE_FLAG_PLUGGED))
		return;
	spin_irq_guard g(q->guard_lock);
	blk_unplug_run_locked(q);
}

void blk_start_queueing(blk_queue* q)
{
	if (!blk_queue_flag(q, QUEUE_FLAG_PLUGGED)) {
		blk_invoke_request_fn(q);
		return;
	}
	blk_unplug_run_locked(q);
}

void blk_stop_queue(blk_queue* q)
{
	(void)blk_remove_plug(q);
	// While this is set blk_plug_device does nothing and request_handler is not called, until
	// blk_start_queue clears it.
	blk_queue_flag_set(q, QUEUE_FLAG_STOPPED);
}

void blk_start_queue(blk_queue* q)
{
	WARN(!irqs_disabled(), "block/blk-core: starting a queue with interrupts on");
	// Cleared first, since blk_invoke_request_fn returns at once on a stopped queue.
	blk_queue_flag_clear(q, QUEUE_FLAG_STOPPED);
	blk_invoke_request_fn(q);
}

void __blk_run_queue(blk_queue* q)
{
	(void)blk_remove_plug(q);
	if (!elv_queue_empty(q))
		blk_invoke_request_fn(q);
}

void blk_run_queue(blk_queue* q)
{
	spin_irqsave_guard g(q->guard_lock);
	__blk_run_queue(q);
}

void blk_queue_nr_requests_changed(blk_queue* q)
{
	blk_queue_congestion_threshold(q);
	for (int rw = 0; rw < 2; rw++) {
		// Between the two thresholds the state is left alone, so it does not flip with each
		// request.
		if (q->allocated[rw] >= static_cast<int>(q->congestion_on))
			set_bdi_congested(&q->backing_info, rw);
		else if (q->allocated[rw] < static_cast<int>(q->congestion_off))
			clear_bdi_congested(&q->backing_info, rw);
		// Requests beyond a lowered limit are not recalled: with 100 out and a new limit of 64,
		// the direction stays marked full until releases bring it down to 63.
		if (q->allocated[rw] >= static_cast<int>(q->nr_requests)) {
			blk_queue_flag_set(q, full_flag(rw));
		} else if (q->allocated[rw] + 1 <= static_cast<int>(q->nr_requests)) {
			blk_queue_flag_clear(q, full_flag(rw));
			wake_up(&q->alloc_wait[rw]);
		}
	}
}
