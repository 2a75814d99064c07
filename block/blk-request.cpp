// Requests of request-based queues: a bio merges into a queued request or
// becomes a new one for the scheduler; drivers complete bytes of requests,
// which complete the bios, and end them.  Also executing prepared requests
// and the disk statistics kept on the way.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bounce.h>
#include <zuvex/bug.h>
#include <zuvex/completion.h>
#include <zuvex/elevator.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/ioprio.h>
#include <zuvex/jiffies.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/writeback.h>

namespace {

// Turns bios into requests, hands these to the scheduler and completes them piece by piece.
// blk_bio_to_request first tries to merge a bio into a queued request and otherwise allocates a
// new one. Completions run through end_that_request_data, which finishes bios from the front of
// the chain; when none remain, blk_end_rq_last, called with the queue lock held, closes the
// statistics and either calls done_callback or drops the request. The pending counts raised in
// blk_account_request_start come down there. Prepared requests enter through blk_execute_rq_nowait
// and finish on the same path.
bool rq_keeps_stats(const request* rq)
{
	return rq->disk && blk_fs_request(rq) && rq->disk->queue && blk_queue_io_stat(rq->disk->queue);
}

// The partition a request's start falls in, and the whole disk when it is
// a partition; fn runs for each.
template <typename Fn>
void for_part_and_disk(request* rq, Fn fn)
{
	// fn runs inside the RCU read section that keeps the looked-up partition valid, so it must not
	// sleep or keep the pointer.
	rcu_read_lock();
	disk_partition* part = disk_map_sector_rcu(rq->disk, rq->pos_sector);
	fn(part, true);
	if (part != &rq->disk->whole)
		fn(&rq->disk->whole, false);
	rcu_read_unlock();
}

u16 bio_prio(const bio* b) { return static_cast<u16>(b->rw_flags >> 16); }
// A read counts as synchronous even without the flag; a write does only when it carries
// BIO_RW_SYNC.
bool bio_sync(const bio* b) { return !bio_data_dir_write(b) || (b->rw_flags & (1u << BIO_RW_SYNC)); }

char* bio_first_data(bio* b)
{
	if (!bio_has_data(b))
		return nullptr;
	biovec* v = &b->vec_array[b->vec_index];
	return static_cast<char*>(page_address(v->vec_page)) + v->vec_offset;
}

unsigned bio_first_sectors(bio* b)
{
	// A bio without data has no vector to measure, so its whole remaining size counts as the
	// current chunk.
	if (!bio_has_data(b))
		return b->residual_size >> 9;
	return b->vec_array[b->vec_index].vec_len >> 9;
}

// The request takes the bio as its only one.
void blk_rq_bio_prep(blk_queue* q, request* rq, bio* b)
{
	// The two lowest bits sit at the same place in both flag words and are copied straight across.
	rq->req_flags |= b->rw_flags & 3;
	if (bio_has_data(b)) {
		if (!bio_flagged(b, BIO_SEG_VALID))
			blk_recount_segments(q, b);
		rq->phys_segments = static_cast<u16>(b->phys_segments);
		rq->xfer_buffer = bio_first_data(b);
	}
	// The current count covers the first vector, the total the whole bio: two vectors of 4096
	// bytes give 8 and 16.
	rq->cur_sector_count = rq->hw_cur_sector_count = bio_first_sectors(b);
	rq->sector_count = rq->hw_sector_count = b->residual_size >> 9;
	rq->byte_count = b->residual_size;
	rq->first_bio = rq->last_bio = b;
	if (b->target_bdev)
		rq->disk = b->target_bdev->bd_gendisk;
}

void init_request_from_bio(blk_queue* q, request* rq, bio* b)
{
	u32 rw = b->rw_flags;
	rq->completion_cpu = b->completion_cpu;
	rq->kind = REQ_TYPE_FS;
	// Failed read-ahead is not worth retrying, so all three fail-fast flags are set at once.
	if (rw & (1u << BIO_RW_AHEAD))
		rq->req_flags |= (1u << REQ_FAILFAST_DEV) | (1u << REQ_FAILFAST_TRANSPORT) | (1u << REQ_FAILFAST_DRIVER);
	// Bits 7 to 9 of the bio's flags match the three consecutive REQ_FAILFAST flags, one for one.
	for (unsigned i = 0; i < 3; i++)
		if (rw & (1u << (7 + i)))
			rq_flag_set(rq, REQ_FAILFAST_DEV + i);
	// A discard with a barrier becomes a soft barrier and stays open to merging; other barriers
	// are hard and set REQ_NOMERGE. The discard handler runs before blk_rq_bio_prep has filled in
	// the bio and the sizes.
	if (rw & (1u << BIO_RW_DISCARD)) {
		rq_flag_set(rq, REQ_DISCARD);
		if (rw & (1u << BIO_RW_BARRIER))
			rq_flag_set(rq, REQ_SOFTBARRIER);
		if (q->discard_prep_handler)
			q->discard_prep_handler(q, rq);
	} else if (rw & (1u << BIO_RW_BARRIER)) {
		rq->req_flags |= (1u << REQ_HARDBARRIER) | (1u << REQ_NOMERGE);
	}
	if (bio_sync(b) && bio_data_dir_write(b))
		rq_flag_set(rq, REQ_RW_SYNC);
	if (rw & (1u << BIO_RW_SYNC))
		rq_flag_set(rq, REQ_RW_SYNC);
	if (rw & (1u << BIO_RW_UNPLUG))
		rq_flag_set(rq, REQ_NOIDLE);
	if (rw & (1u << BIO_RW_META))
		rq_flag_set(rq, REQ_RW_META);
	rq->error_count = 0;
	rq->pos_sector = rq->hw_pos_sector = b->start_sector;
	rq->io_priority = bio_prio(b);
	rq->created_at = jiffies;
	blk_rq_bio_prep(q, rq, b);
}

void account_merge(request* rq)
{
	if (!rq_keeps_stats(rq))
		return;
	int d = rq_data_dir(rq);
	for_part_and_disk(rq, [&](disk_partition* p, bool) { p->merged_count[d]++; });
}

// Completes b bytes of one bio.
void req_bio_endio(request* rq, bio* b, unsigned nbytes, int error)
{
	blk_queue* q = rq->queue;
	// The queue's barrier request only borrows its bios, so they are left untouched here; the
	// first error is kept in ordered_error and later ones do not replace it.
	if (rq == q->bar_rq) {
		if (error && !q->ordered_error)
			q->ordered_error = error;
		return;
	}
	// An error sticks to the bio. If its first half fails and its second half succeeds, the
	// cleared BIO_UPTODATE turns the later success into -EIO, so the final bio_endio still reports
	// failure.
	if (error)
		bio_clear_flag(b, BIO_UPTODATE);
	else if (!bio_flagged(b, BIO_UPTODATE))
		error = -EIO;
	if (nbytes > b->residual_size) {
		printk("<3>%s: want %u bytes done, %u left\n", "req_bio_endio", nbytes, b->residual_size);
		nbytes = b->residual_size;
	}
	if (blk_rq_quiet(rq))
		bio_set_flag(b, BIO_QUIET);
	// The bio ends only when its last byte is done; until then its size and start sector describe
	// the part still open.
	b->residual_size -= nbytes;
	b->start_sector += nbytes >> 9;
	if (!b->residual_size)
		bio_endio(b, error);
}

// Completes nr_bytes of the request; true while bytes remain.
bool end_that_request_data(request* rq, int error, unsigned nr_bytes)
{
	// A packet command keeps its error_count, which blk_execute_rq reads after completion.
	if (!blk_pc_request(rq))
		rq->error_count = 0;
	if (error && blk_fs_request(rq) && !blk_rq_quiet(rq))
		printk("<3>end_request: I/O error, dev %s, sector %llu\n", rq->disk ? rq->disk->name : "?",
			static_cast<unsigned long long>(rq->pos_sector));
	if (rq_keeps_stats(rq)) {
		int d = rq_data_dir(rq);
		for_part_and_disk(rq, [&](disk_partition* p, bool) { p->sector_total[d] += nr_bytes >> 9; });
	}
	// Example: with bios of 4096 and 8192 bytes and 10240 bytes done, the first bio ends and 6144
	// bytes go to the second. If that has 4096-byte vectors, one is finished and 2048 bytes come
	// off the next; the request then advances by 20 sectors.
	unsigned total = 0;
	// Whole bios first.
	while (rq->first_bio && nr_bytes >= rq->first_bio->residual_size) {
		bio* b = rq->first_bio;
		unsigned nbytes = b->residual_size;
		// The bio is unlinked before it is completed, because its owner may free it in bio_endio.
		rq->first_bio = b->queue_next;
		// The built-in barrier request borrows the origin's bio chain.
		if (rq != rq->queue->bar_rq)
			b->queue_next = nullptr;
		req_bio_endio(rq, b, nbytes, error);
		total += nbytes;
		nr_bytes -= nbytes;
		if (!nr_bytes)
			break;
	}
	if (!rq->first_bio)
		return false;
	if (nr_bytes) {
		// Then the vectors of the bio the completion ends in.
		bio* b = rq->first_bio;
		unsigned bio_nbytes = 0, partial = 0;
		int next_idx = 0;
		while (nr_bytes) {
			int idx = b->vec_index + next_idx;
			if (idx >= b->vec_count) {
				blk_dump_rq_flags(rq, "__end_that");
				printk("<3>%s: bio idx %d >= vcnt %d\n", "__end_that_request_first", idx, b->vec_count);
				break;
			}
			unsigned len = b->vec_array[idx].vec_len;
			if (len > nr_bytes) {
				partial = nr_bytes;
				bio_nbytes += nr_bytes;
				nr_bytes = 0;
				break;
			}
			next_idx++;
			bio_nbytes += len;
			nr_bytes -= len;
		}
		if (bio_nbytes) {
			req_bio_endio(rq, b, bio_nbytes, error);
			b->vec_index = static_cast<u16>(b->vec_index + next_idx);
			if (partial) {
				biovec* v = &b->vec_array[b->vec_index];
				// The vector shrinks to its unfinished tail, so the next completion and the
				// segment count start at the first open byte.
				v->vec_offset += partial;
				v->vec_len -= partial;
			}
			total += bio_nbytes;
		}
	}
	// Both calls read vec_index and the first vector, so they must follow the updates above.
	blk_request_advance(rq, total >> 9);
	blk_recalc_rq_segments(rq);
	return true;
}

bool blk_end_rq_data(request* rq, int error, unsigned nr_bytes, unsigned bidi_bytes)
{
	if (rq->first_bio) {
		// The partner's bytes are completed only after the request's own chain is finished; true
		// means that one of the two still has bytes left.
		if (end_that_request_data(rq, error, nr_bytes))
			return true;
		if (rq->partner && rq->partner->first_bio && end_that_request_data(rq->partner, error, bidi_bytes))
			return true;
	}
	return false;
}

int blk_end_rq_common(request* rq, int error, unsigned nr_bytes, unsigned bidi_bytes, int (*cb)(request*))
{
	if (blk_end_rq_data(rq, error, nr_bytes, bidi_bytes))
		return 1;
	// A nonzero answer from the callback keeps the request alive although its bios are done;
	// ending it is then up to the caller.
	if (cb && cb(rq))
		return 1;
	random_mix_disk_event(rq->disk);
	blk_queue* q = rq->queue;
	// The lock is taken only for the final step, so callers of this path must not hold it already;
	// __blk_end_request serves those that do.
	spin_irqsave_guard g(q->guard_lock);
	blk_end_rq_last(rq, error);
	return 0;
}

} // namespace

void blk_rq_init_from_bio(blk_queue* q, request* rq, bio* b) { init_request_from_bio(q, rq, b); }

void blk_account_request_start(request* rq, bool new_io)
{
	if (!rq_keeps_stats(rq))
		return;
	// A merged bio adds to the merge count only, since its request is already pending.
	if (!new_io) {
		account_merge(rq);
		return;
	}
	rcu_read_lock();
	disk_partition* part = disk_map_sector_rcu(rq->disk, rq->pos_sector);
	part_stat_round_pair(rq->disk, part);
	part->pending++;
	if (part != &rq->disk->whole)
		rq->disk->whole.pending++;
	rcu_read_unlock();
}

void blk_end_rq_last(request* rq, int error)
{
	blk_queue* q = rq->queue;
	blk_queue_lock_held(q);
	if (laptop_mode && blk_fs_request(rq))
		laptop_mode_io_done();
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	// A request still on a queue list must leave it before it is released, or the list would point
	// at freed memory.
	if (list_linked(&rq->queue_link) && !list_empty(&rq->queue_link))
		elv_request_dequeue(q, rq);
	blk_timeout_stop(rq);
	if (rq_keeps_stats(rq) && rq != q->bar_rq) {
		int d = rq_data_dir(rq);
		unsigned long duration = jiffies - rq->created_at;
		rcu_read_lock();
		disk_partition* part = disk_map_sector_rcu(rq->disk, rq->pos_sector);
		disk_partition* both[2] = { part, part != &rq->disk->whole ? &rq->disk->whole : nullptr };
		for (disk_partition* p : both) {
			if (!p)
				continue;
			p->completed[d]++;
			p->busy_time[d] += duration;
		}
		// The statistics are rounded while this request still counts as pending, just as they are
		// rounded before it is added at the start.
		part_stat_round_pair(rq->disk, part);
		for (disk_partition* p : both)
			if (p && p->pending > 0)
				p->pending--;
		rcu_read_unlock();
	}
	// With a callback set, releasing the request and its partner becomes the callback's job;
	// nothing here touches them afterwards.
	if (rq->done_callback) {
		rq->done_callback(rq, error);
		return;
	}
	if (request* partner = rq->partner) {
		blk_queue_lock_held(partner->queue);   // the same queue
		__blk_put_request(partner->queue, partner);
	}
	__blk_put_request(q, rq);
}

int blk_end_request(request* rq, int error, unsigned nr_bytes)
{
	return blk_end_rq_common(rq, error, nr_bytes, 0, nullptr);
}

int blk_end_bidi_request(request* rq, int error, unsigned nr_bytes, unsigned bidi_bytes)
{
	return blk_end_rq_common(rq, error, nr_bytes, bidi_bytes, nullptr);
}

int blk_end_request_callback(request* rq, int error, unsigned nr_bytes, int (*cb)(request*))
{
	return blk_end_rq_common(rq, error, nr_bytes, 0, cb);
}

int __blk_end_request(request* rq, int error, unsigned nr_bytes)
{
	// Expects the queue lock to be held, and does not complete a partner's bytes.
	if (rq->first_bio && end_that_request_data(rq, error, nr_bytes))
		return 1;
	random_mix_disk_event(rq->disk);
	blk_end_rq_last(rq, error);
	return 0;
}

void end_request(request* rq, int uptodate)
{
	// A positive uptodate means success, 0 becomes -EIO and a negative value is passed on as the
	// error. Only the current chunk is completed, so a longer request stays open.
	int error = uptodate > 0 ? 0 : uptodate == 0 ? -EIO : uptodate;
	(void)__blk_end_request(rq, error, rq->hw_cur_sector_count << 9);
}

void blk_update_request(request* rq, int error, unsigned nr_bytes)
{
	// Completes data but does not end the request, even when no bytes remain; the counters then
	// drop to zero and the caller still has to finish it.
	if (!blk_end_rq_data(rq, error, nr_bytes, 0)) {
		rq->sector_count = rq->hw_sector_count = 0;
		rq->cur_sector_count = rq->hw_cur_sector_count = 0;
	}
}

int blk_bio_to_request(blk_queue* q, bio* b)
{
	// Bouncing may replace b, so it comes before anything is read from the bio.
	blk_queue_bounce(q, &b);
	u32 nr_sectors = b->residual_size >> 9;
	bool barrier = b->rw_flags & (1u << BIO_RW_BARRIER);
	bool unplug = b->rw_flags & (1u << BIO_RW_UNPLUG);
	spin_irq_guard g(q->guard_lock);
	// A barrier bio is never merged here; it always gets its own request.
	if (!barrier && !elv_queue_empty(q)) {
		request* rq = nullptr;
		int kind = elv_find_merge(q, &rq, b);
		if (kind == ELEVATOR_BACK_MERGE && rq_mergeable(rq) && blk_bio_back_merge_ok(q, rq, b)) {
			// The merge check has already booked the bio's segments, so from here the merge must
			// be carried through.
			rq->last_bio->queue_next = b;
			rq->last_bio = b;
			rq->sector_count = rq->hw_sector_count = rq->sector_count + nr_sectors;
			rq->byte_count += b->residual_size;
			rq->io_priority = static_cast<u16>(ioprio_pick_best(rq->io_priority, bio_prio(b)));
			if (rq->completion_cpu == -1)
				rq->completion_cpu = b->completion_cpu;
			blk_account_request_start(rq, false);
			// The grown request may now touch its successor. If the two join, the scheduler has
			// heard of it through elv_requests_joined and elv_request_merged is skipped.
			request* next = elv_request_next_sorted(q, rq);
			if (!next || !blk_requests_join(q, rq, next))
				elv_request_merged(q, rq, ELEVATOR_BACK_MERGE);
			goto out;
		}
		if (kind == ELEVATOR_FRONT_MERGE && rq_mergeable(rq) && blk_bio_front_merge_ok(q, rq, b)) {
			b->queue_next = rq->first_bio;
			rq->first_bio = b;
			rq->xfer_buffer = bio_first_data(b);
			rq->cur_sector_count = rq->hw_cur_sector_count = bio_first_sectors(b);
			// A front merge moves the start of the request, so its position, buffer and current
			// chunk all come from the new bio.
			rq->pos_sector = rq->hw_pos_sector = b->start_sector;
			rq->sector_count = rq->hw_sector_count = rq->sector_count + nr_sectors;
			rq->byte_count += b->residual_size;
			rq->io_priority = static_cast<u16>(ioprio_pick_best(rq->io_priority, bio_prio(b)));
			if (rq->completion_cpu == -1)
				rq->completion_cpu = b->completion_cpu;
			blk_account_request_start(rq, false);
			request* prev = elv_request_prev_sorted(q, rq);
			// Here the earlier request survives a join and rq is released, so rq must not be used
			// after success.
			if (!prev || !blk_requests_join(q, prev, rq))
				elv_request_merged(q, rq, ELEVATOR_FRONT_MERGE);
			goto out;
		}
	}
	{
		int rw_flags = static_cast<int>(b->rw_flags & 1);
		if (bio_sync(b))
			rw_flags |= 1 << REQ_RW_SYNC;
		request* rq = blk_request_wait_alloc(q, rw_flags);
		init_request_from_bio(q, rq, b);
		if (blk_queue_flag(q, QUEUE_FLAG_SAME_COMP) || bio_flagged(b, BIO_CPU_AFFINE))
			rq->completion_cpu = 0;
		// An empty queue on a rotating disk is plugged first, giving neighbouring bios time to
		// merge; other disks are run at once below.
		if (!blk_queue_flag(q, QUEUE_FLAG_NONROT) && elv_queue_empty(q))
			blk_plug_device(q);
		blk_account_request_start(rq, true);
		__elv_add_request(q, rq, ELEVATOR_INSERT_SORT, 0);
	}
out:
	if (unplug || blk_queue_flag(q, QUEUE_FLAG_NONROT))
		blk_unplug_run_locked(q);
	return 0;
}

// ---- Executing prepared requests ----

void blk_execute_rq_nowait(blk_queue* q, gendisk* disk, request* rq, int at_head, rq_end_io_fn done)
{
	int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
	rq->disk = disk;
	rq->done_callback = done;
	rq_flag_set(rq, REQ_NOMERGE);
	// The guard below turns interrupts back on when it is released, so a caller that had them off
	// would lose that state.
	WARN(irqs_disabled(), "block/blk-exec: executing with interrupts off");
	spin_irq_guard g(q->guard_lock);
	__elv_add_request(q, rq, where, 1);
	blk_unplug_run_locked(q);
	if (rq->kind == REQ_TYPE_PM_RESUME)
		q->request_handler(q);
}

namespace {

void blk_end_sync_rq(request* rq, int) __no_lock_analysis
{
	// The completion lives on the waiter's stack and may vanish once it is signalled, so complete
	// comes last.
	auto* waiting = static_cast<completion*>(rq->done_data);
	rq->done_data = nullptr;
	__blk_put_request(rq->queue, rq);
	complete(waiting);
}

} // namespace

int blk_execute_rq(blk_queue* q, gendisk* disk, request* rq, int at_head)
{
	completion wait;
	init_completion(&wait);
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	// blk_end_sync_rq drops one reference; this extra one keeps the request valid for reading
	// error_count after the wait. The caller's own reference remains.
	rq->refs++;
	if (!rq->sense_buf) {
		memset(sense, 0, sizeof(sense));
		rq->sense_buf = sense;
		rq->sense_bytes = 0;
	}
	rq->done_data = &wait;
	blk_execute_rq_nowait(q, disk, rq, at_head, blk_end_sync_rq);
	wait_for_completion(&wait);
	int err = rq->error_count ? -EIO : 0;
	// The local sense buffer dies with this call, so the request must not keep pointing to it.
	if (rq->sense_buf == sense)
		rq->sense_buf = nullptr;
	return err;
}

int blk_rq_append_bio(blk_queue* q, request* rq, bio* b)
{
	if (!rq->first_bio) {
		blk_rq_bio_prep(q, rq, b);
		return 0;
	}
	// On failure the bio is not linked and stays the caller's to undo, but the request may have
	// been marked REQ_NOMERGE.
	if (!blk_bio_back_merge_ok(q, rq, b))
		return -EINVAL;
	rq->last_bio->queue_next = b;
	rq->last_bio = b;
	rq->byte_count += b->residual_size;
	rq->sector_count = rq->hw_sector_count = rq->sector_count + (b->residual_size >> 9);
	return 0;
}

int blk_rq_map_kern(blk_queue* q, request* rq, void* kbuf, unsigned len, gfp_t gfp)
{
	if (len > static_cast<unsigned>(q->max_hw_sectors) << 9 || !len || !kbuf)
		return -EINVAL;
	unsigned long addr = reinterpret_cast<unsigned long>(kbuf);
	unsigned long stack = reinterpret_cast<unsigned long>(current->stack);
	// A buffer on the current stack is copied even when it is aligned, so the device does not
	// transfer to or from stack memory.
	bool on_stack = addr >= stack && addr < stack + 8192;
	bool reading = rq_data_dir(rq) == 0;
	bool copy = (addr & q->dma_alignment) || (len & q->dma_alignment) || on_stack;
	bio* b = copy ? bio_copy_kern(q, kbuf, len, gfp, reading) : bio_map_kern(q, kbuf, len, gfp);
	if (IS_ERR(b))
		return static_cast<int>(PTR_ERR(b));
	// The direction must be set before blk_rq_bio_prep, which copies it into the request.
	if (!reading)
		b->rw_flags |= 1u << BIO_RW;
	if (copy)
		rq_flag_set(rq, REQ_COPY_USER);
	blk_rq_bio_prep(q, rq, b);
	blk_queue_bounce(q, &rq->first_bio);
	// The bounce may have replaced the only bio, so the tail must be taken from the head again.
	rq->last_bio = rq->first_bio;
	rq->xfer_buffer = nullptr;
	rq->payload = nullptr;
	return 0;
}
