// Ordered sequences: a barrier request waits until what came before it is
// done (by draining the driver or by the drive's tag ordering), optionally
// between two cache flushes; the cache-flush and discard requests of
// filesystems ride on the same machinery.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/completion.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/printk.h>

namespace {

// Turns one barrier request into up to three prebuilt ones, a cache flush, the data and a second
// flush, and completes the original once the steps are done. The filter decides whether a request
// may go to the driver now, and starts a sequence when it meets a barrier while none is running.
// Progress is a set of step bits in ordered_seq: steps with nothing to do are marked at the start,
// the others as their work finishes. The issue functions at the end submit the barrier bios.
constexpr int WRITE_BARRIER = (1 << BIO_RW) | (1 << BIO_RW_BARRIER);
constexpr int DISCARD_BARRIER = (1 << BIO_RW_DISCARD) | (1 << BIO_RW_BARRIER);
static_assert(WRITE_BARRIER == 5 && DISCARD_BARRIER == 68);

bool ordered_mode_valid(unsigned mode)
{
	switch (mode) {
	case QUEUE_ORDERED_NONE:
	case QUEUE_ORDERED_DRAIN:
	case QUEUE_ORDERED_DRAIN_FLUSH:
	case QUEUE_ORDERED_DRAIN_FUA:
	case QUEUE_ORDERED_TAG:
	case QUEUE_ORDERED_TAG_FLUSH:
	case QUEUE_ORDERED_TAG_FUA:
		return true;
	default:
		return false;
	}
}

void builtin_end_io(request* rq, int error, unsigned step) __no_lock_analysis
{
	blk_queue* q = rq->queue;
	elv_request_completed(q, rq);
	(void)blk_ordered_steps_done(q, step, error);
}

void pre_flush_end_io(request* rq, int error) { builtin_end_io(rq, error, QUEUE_ORDSEQ_PREFLUSH); }
void bar_end_io(request* rq, int error) { builtin_end_io(rq, error, QUEUE_ORDSEQ_BAR); }
void post_flush_end_io(request* rq, int error) { builtin_end_io(rq, error, QUEUE_ORDSEQ_POSTFLUSH); }

void queue_flush(blk_queue* q, unsigned which) __must_hold(q->guard_lock)
{
	request* rq = which == QUEUE_ORDSEQ_PREFLUSH ? q->pre_flush_rq : q->post_flush_rq;
	// These requests are reused by each sequence, so they are wiped before flags and callback are
	// set.
	blk_rq_init(q, rq);
	rq->req_flags = 1u << REQ_HARDBARRIER;
	rq->disk = q->barrier_origin->disk;
	rq->done_callback = which == QUEUE_ORDSEQ_PREFLUSH ? pre_flush_end_io : post_flush_end_io;
	q->flush_prep_handler(q, rq);
	elv_insert(q, rq, ELEVATOR_INSERT_FRONT);
}

request* start_ordered(blk_queue* q, request* b, bool* again) __must_hold(q->guard_lock)
{
	q->ordered_error = 0;
	q->ordered_mode = q->next_ordered_mode;
	q->ordered_seq |= QUEUE_ORDSEQ_STARTED;
	if (!b->sector_count) {
		// An empty barrier has no data to order: flushing is all it asks.
		q->ordered_mode &= ~(QUEUE_ORDERED_DO_BAR | QUEUE_ORDERED_DO_POSTFLUSH);
		// With no request left to carry a tag, tag ordering would order nothing, so the barrier
		// waits for the driver to drain instead.
		if ((q->ordered_mode & QUEUE_ORDERED_BY_TAG) && !(q->ordered_mode & QUEUE_ORDERED_DO_PREFLUSH)) {
			q->ordered_mode &= ~QUEUE_ORDERED_BY_TAG;
			q->ordered_mode |= QUEUE_ORDERED_BY_DRAIN;
		}
	}
	elv_request_dequeue(q, b);
	// queue_flush takes the disk from barrier_origin, so this must come before the first flush is
	// queued.
	q->barrier_origin = b;
	unsigned skip = 0;
	// Pushed at the head in reverse order: post-flush, barrier, pre-flush.
	if (q->ordered_mode & QUEUE_ORDERED_DO_POSTFLUSH)
		queue_flush(q, QUEUE_ORDSEQ_POSTFLUSH);
	else
		skip |= QUEUE_ORDSEQ_POSTFLUSH;
	if (q->ordered_mode & QUEUE_ORDERED_DO_BAR) {
		request* rq = q->bar_rq;
		blk_rq_init(q, rq);
		if (b->first_bio && bio_data_dir_write(b->first_bio))
			rq_flag_set(rq, REQ_RW);
		if (q->ordered_mode & QUEUE_ORDERED_DO_FUA)
			rq_flag_set(rq, REQ_FUA);
		blk_rq_init_from_bio(q, rq, b->first_bio);
		rq->done_callback = bar_end_io;
		elv_insert(q, rq, ELEVATOR_INSERT_FRONT);
	} else {
		skip |= QUEUE_ORDSEQ_BAR;
	}
	if (q->ordered_mode & QUEUE_ORDERED_DO_PREFLUSH)
		queue_flush(q, QUEUE_ORDSEQ_PREFLUSH);
	else
		skip |= QUEUE_ORDSEQ_PREFLUSH;
	request* rq = nullptr;
	// There is nothing to drain when tags do the ordering or the driver holds no request: the new
	// head of the dispatch list can go out at once. Otherwise null is returned and the DRAIN step
	// stays open.
	if (!(q->ordered_mode & QUEUE_ORDERED_BY_DRAIN) || !q->driver_count) {
		skip |= QUEUE_ORDSEQ_DRAIN;
		if (!list_empty(&q->dispatch_list))
			rq = rq_entry_fifo(q->dispatch_list.next);
	}
	// An empty barrier with no flush and no request in the driver has its steps all skipped, so it
	// ends right here.
	if (blk_ordered_steps_done(q, skip, 0)) {
		*again = true;
		return nullptr;
	}
	return rq;
}

} // namespace

int blk_queue_ordered(blk_queue* q, unsigned ordered, prepare_flush_fn fn)
{
	// queue_flush calls the handler without a null test, so a mode with a flush must bring one.
	if ((ordered & (QUEUE_ORDERED_DO_PREFLUSH | QUEUE_ORDERED_DO_POSTFLUSH)) && !fn) {
		printk("<3>%s: prepare_flush_fn required\n", "blk_queue_ordered");
		return -EINVAL;
	}
	if (!ordered_mode_valid(ordered)) {
		printk("<3>blk_queue_ordered: bad value %d\n", ordered);
		return -EINVAL;
	}
	q->ordered_mode = q->next_ordered_mode = ordered;
	q->flush_prep_handler = fn;
	return 0;
}

unsigned blk_ordered_cur_seq(const blk_queue* q)
{
	if (!q->ordered_seq)
		return 0;
	// The lowest clear bit is the current step. With DRAIN and PREFLUSH set it is BAR; with the
	// steps through POSTFLUSH set it is DONE.
	for (unsigned s = QUEUE_ORDSEQ_DRAIN; s <= QUEUE_ORDSEQ_DONE; s <<= 1)
		if (!(q->ordered_seq & s))
			return s;
	return QUEUE_ORDSEQ_DONE;
}

unsigned blk_ordered_request_step(const blk_queue* q, const request* rq)
{
	if (rq == q->pre_flush_rq)
		return QUEUE_ORDSEQ_PREFLUSH;
	if (rq == q->bar_rq)
		return QUEUE_ORDSEQ_BAR;
	if (rq == q->post_flush_rq)
		return QUEUE_ORDSEQ_POSTFLUSH;
	if (!blk_fs_request(rq))
		return QUEUE_ORDSEQ_DRAIN;
	// A request with the original's colour counts as part of the drain; the other colour gets DONE
	// and is held until the sequence is over.
	if (q->barrier_origin &&
	    rq_flag(rq, REQ_ORDERED_COLOR) == rq_flag(q->barrier_origin, REQ_ORDERED_COLOR))
		return QUEUE_ORDSEQ_DRAIN;
	return QUEUE_ORDSEQ_DONE;
}

bool blk_ordered_steps_done(blk_queue* q, unsigned seq, int error)
{
	// The first error wins; a failed step still counts as done, so the sequence runs on to its
	// end.
	if (error && !q->ordered_error)
		q->ordered_error = error;
	BUG_ON(q->ordered_seq & seq);
	q->ordered_seq |= seq;
	if (blk_ordered_cur_seq(q) != QUEUE_ORDSEQ_DONE)
		return false;
	request* origin = q->barrier_origin;
	q->ordered_seq = 0;
	q->barrier_origin = nullptr;
	BUG_ON(__blk_end_request(origin, q->ordered_error, blk_rq_bytes(origin)));
	return true;
}

// Returns the request to issue now, or null to hold it back; null with again set means the queue
// has changed and should be looked at afresh.
request* blk_ordered_filter(blk_queue* q, request* rq, bool* again)
{
	bool is_barrier = blk_fs_request(rq) && blk_barrier_rq(rq);
	if (!q->ordered_seq) {
		if (!is_barrier)
			return rq;
		if (q->next_ordered_mode == QUEUE_ORDERED_NONE) {
			// Nothing on this queue can order it.
			elv_request_dequeue(q, rq);
			(void)__blk_end_request(rq, -EOPNOTSUPP, blk_rq_bytes(rq));
			*again = true;
			return nullptr;
		}
		return start_ordered(q, rq, again);
	}
	if (!blk_fs_request(rq) && rq != q->pre_flush_rq && rq != q->post_flush_rq)
		return rq;
	if (q->ordered_mode & QUEUE_ORDERED_BY_TAG) {
		if (is_barrier && rq != q->bar_rq)
			return nullptr;
		return rq;
	}
	unsigned step = blk_ordered_request_step(q, rq);
	unsigned cur = blk_ordered_cur_seq(q);
	// While the pre-flush runs, the current step is PREFLUSH, so bar_rq with the later step BAR is
	// held.
	if (step > cur)
		return nullptr;
	WARN(step < cur, "block/blk-barrier: request of an earlier step");
	return rq;
}

namespace {

struct flush_wait {
	completion done;
};

void bio_end_empty_barrier(bio* b, int error)
{
	if (error == -EOPNOTSUPP)
		bio_set_flag(b, BIO_EOPNOTSUPP);
	if (error)
		bio_clear_flag(b, BIO_UPTODATE);
	// Must come last: the waiter may then drop the bio and leave the stack frame that holds
	// flush_wait.
	complete(&static_cast<flush_wait*>(b->done_private)->done);
}

void bio_end_discard(bio* b, int error)
{
	if (error == -EOPNOTSUPP)
		bio_set_flag(b, BIO_EOPNOTSUPP);
	if (error)
		bio_clear_flag(b, BIO_UPTODATE);
	bio_put(b);
}

} // namespace

int blkdev_issue_flush(bdev* bd, u32* error_sector)
{
	if (!bd->bd_gendisk)
		return -ENXIO;
	blk_queue* q = bdev_get_queue(bd);
	if (!q)
		return -ENXIO;
	bio* b = bio_alloc(GFP_KERNEL, 0);
	if (!b)
		return -ENOMEM;
	flush_wait w;
	init_completion(&w.done);
	b->on_done = bio_end_empty_barrier;
	b->done_private = &w;
	b->target_bdev = bd;
	submit_bio(WRITE_BARRIER, b);
	wait_for_completion(&w.done);
	if (error_sector)
		*error_sector = b->start_sector;
	int ret = 0;
	// Tested first, since the callback clears BIO_UPTODATE for this error as well and -EIO would
	// hide it.
	if (bio_flagged(b, BIO_EOPNOTSUPP))
		ret = -EOPNOTSUPP;
	else if (!bio_flagged(b, BIO_UPTODATE))
		ret = -EIO;
	bio_put(b);
	return ret;
}

int blkdev_issue_discard(bdev* bd, u32 sector, u32 nr_sects, gfp_t gfp)
{
	if (!bd->bd_gendisk)
		return -ENXIO;
	blk_queue* q = bdev_get_queue(bd);
	if (!q)
		return -ENXIO;
	if (!q->discard_prep_handler)
		return -EOPNOTSUPP;
	int ret = 0;
	while (nr_sects && !ret) {
		bio* b = bio_alloc(gfp, 0);
		if (!b)
			return -ENOMEM;
		b->on_done = bio_end_discard;
		b->target_bdev = bd;
		b->start_sector = sector;
		// With a limit of 1024 sectors, 2500 sectors go out as 1024, 1024 and 452.
		u32 n = nr_sects > q->max_hw_sectors ? q->max_hw_sectors : nr_sects;
		b->residual_size = n << 9;
		sector += n;
		nr_sects -= n;
		// bio_end_discard drops one reference, perhaps before submit_bio returns; this one keeps
		// the flags readable below. Nothing waits here, so an error that comes later is not
		// returned.
		bio_get(b);
		submit_bio(DISCARD_BARRIER, b);
		if (bio_flagged(b, BIO_EOPNOTSUPP))
			ret = -EOPNOTSUPP;
		else if (!bio_flagged(b, BIO_UPTODATE))
			ret = -EIO;
		bio_put(b);
	}
	return ret;
}
