// Requests completed late, or never: a test driver whose request function
// takes requests into its "hardware" and completes them only when the test
// says so (through the block soft interrupt, as an interrupt handler
// would), with a timed-out handler whose answer the test chooses.
#include <zuvex/blkdev.h>
#include <zuvex/completion.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include <zuvex/timer.h>
#include "ktest_util.h"
#include "log_capture.h"

namespace {

struct late_disk {
	blk_queue* q;
	request* held[8];
	unsigned nheld;
	unsigned depth;
	// The timed-out handler's answers, one per call (the last repeats).
	int answers[4];
	unsigned nanswers;
	unsigned timeouts;
	request* timed_out[8];
	// Done-handler calls from the soft interrupt, in order.
	request* done_order[8];
	unsigned ndone;
	bool in_softirq[8];
};

late_disk* the_disk;

void late_request_fn(blk_queue* q) __must_hold(q->guard_lock)
{
	auto* d = static_cast<late_disk*>(q->queuedata);
	while (d->nheld < d->depth) {
		request* rq = elv_next_request(q);
		if (!rq)
			break;
		blkdev_dequeue_request(rq);
		d->held[d->nheld++] = rq;
	}
}

void drop_held(late_disk* d, request* rq)
{
	for (unsigned i = 0; i < d->nheld; i++)
		if (d->held[i] == rq) {
			memmove(d->held + i, d->held + i + 1, (d->nheld - i - 1) * sizeof(request*));
			d->nheld--;
			return;
		}
}

int late_timed_out(request* rq)
{
	late_disk* d = the_disk;
	if (d->timeouts < 8)
		d->timed_out[d->timeouts] = rq;
	unsigned i = d->timeouts < d->nanswers ? d->timeouts : d->nanswers - 1;
	d->timeouts++;
	return d->answers[i];
}

// Ends a request the time-out handed over (or the driver completed) with
// -ETIMEDOUT when it timed out, else 0.
void late_softirq_done(request* rq)
{
	late_disk* d = the_disk;
	if (d->ndone < 8) {
		d->in_softirq[d->ndone] = in_softirq();
		d->done_order[d->ndone] = rq;
	}
	d->ndone++;
	bool timed_out = false;
	for (unsigned i = 0; i < d->timeouts && i < 8; i++)
		timed_out |= d->timed_out[i] == rq;
	spin_irqsave_guard g(rq->queue->guard_lock);
	drop_held(d, rq);
	(void)__blk_end_request(rq, timed_out ? -ETIMEDOUT : 0, blk_rq_bytes(rq));
}

bool late_disk_create(late_disk* d, bool with_timeouts)
{
	memset(d, 0, sizeof(*d));
	d->depth = 8;
	d->answers[0] = BLK_EH_HANDLED;
	d->nanswers = 1;
	d->q = blk_init_queue(late_request_fn, nullptr);
	if (!d->q)
		return false;
	d->q->queuedata = d;
	blk_queue_softirq_done(d->q, late_softirq_done);
	if (with_timeouts) {
		blk_queue_rq_timed_out(d->q, late_timed_out);
		blk_queue_rq_timeout(d->q, HZ / 10);
	}
	the_disk = d;
	return true;
}

void late_disk_destroy(late_disk* d)
{
	blk_cleanup_queue(d->q);
	the_disk = nullptr;
}

struct issued {
	completion done;
	int error;
	int calls;
};

void issued_done(request* rq, int error)
{
	auto* is = static_cast<issued*>(rq->done_data);
	is->error = error;
	is->calls++;
	rq->done_data = nullptr;
	blk_queue_lock_held(rq->queue);   // a done callback runs under the queue lock
	__blk_put_request(rq->queue, rq);
	complete(&is->done);
}

// A driver-special request sent to the disk; its end is reported in *is.
request* issue(late_disk* d, issued* is)
{
	init_completion(&is->done);
	is->error = 1;
	is->calls = 0;
	request* rq = blk_get_request(d->q, 0, GFP_KERNEL);
	rq->kind = REQ_TYPE_SPECIAL;
	rq->done_data = is;
	blk_execute_rq_nowait(d->q, nullptr, rq, 0, issued_done);
	return rq;
}

// Long enough for a time limit of a tenth of a second rounded up to the
// next whole second, many times over.
constexpr long WAIT = 10 * HZ;

void test_a_request_that_never_completes_times_out(ktest_ctx* t)
{
	late_disk d;
	KT_ASSERT(t, late_disk_create(&d, true));
	// Long enough that the checks below run before it expires.
	blk_queue_rq_timeout(d.q, HZ);
	issued is;
	request* rq = issue(&d, &is);
	{
		spin_irq_guard g(d.q->guard_lock);
		KT_EXPECT_EQ(t, d.nheld, 1u);
		// Timed from the moment the driver took it, on the queue's limit.
		KT_EXPECT_EQ(t, rq->time_limit, static_cast<unsigned long>(HZ));
		KT_EXPECT(t, !list_empty(&rq->timeout_link));
		KT_EXPECT(t, timer_pending(&d.q->timeout_timer));
		KT_EXPECT_EQ(t, d.q->timeout_timer.expires, round_jiffies_up(rq->expiry));
	}
	// The driver never completes it: the time-out does, once.
	KT_ASSERT(t, wait_for_completion_timeout(&is.done, WAIT) > 0);
	KT_EXPECT_EQ(t, d.timeouts, 1u);
	KT_EXPECT(t, d.timed_out[0] == rq);
	KT_EXPECT_EQ(t, d.ndone, 1u);
	KT_EXPECT(t, d.in_softirq[0]);
	KT_EXPECT_EQ(t, is.error, -ETIMEDOUT);
	KT_EXPECT_EQ(t, is.calls, 1);
	KT_EXPECT_EQ(t, d.nheld, 0u);
	KT_EXPECT(t, list_empty(unguarded_read(&d.q->timing_list)));
	late_disk_destroy(&d);
}

void test_reset_answer_times_the_request_again(ktest_ctx* t)
{
	late_disk d;
	KT_ASSERT(t, late_disk_create(&d, true));
	d.answers[0] = BLK_EH_RESET_TIMER;
	d.answers[1] = BLK_EH_HANDLED;
	d.nanswers = 2;
	issued is;
	request* rq = issue(&d, &is);
	KT_ASSERT(t, wait_for_completion_timeout(&is.done, WAIT) > 0);
	KT_EXPECT_EQ(t, d.timeouts, 2u);
	KT_EXPECT(t, d.timed_out[1] == rq);
	KT_EXPECT_EQ(t, is.error, -ETIMEDOUT);
	KT_EXPECT_EQ(t, is.calls, 1);
	KT_EXPECT_EQ(t, d.ndone, 1u);
	late_disk_destroy(&d);
}

void test_abort_hands_a_held_request_to_its_handler_at_once(ktest_ctx* t)
{
	late_disk d;
	KT_ASSERT(t, late_disk_create(&d, true));
	blk_queue_rq_timeout(d.q, 60 * HZ);
	d.answers[0] = BLK_EH_NOT_HANDLED;
	issued is;
	request* rq = issue(&d, &is);
	{
		spin_irq_guard g(d.q->guard_lock);
		blk_abort_request(rq);
		// Claimed and no longer timed; the driver said it ends it itself.
		KT_EXPECT_EQ(t, d.timeouts, 1u);
		KT_EXPECT(t, rq->claim_flags & 1);
		KT_EXPECT(t, list_empty(&rq->timeout_link));
		// A second abort of a claimed request does nothing.
		blk_abort_request(rq);
		KT_EXPECT_EQ(t, d.timeouts, 1u);
		// Nor does a late completion by the driver.
		blk_complete_request(rq);
	}
	KT_EXPECT_EQ(t, d.ndone, 0u);
	KT_EXPECT_EQ(t, is.calls, 0);
	{
		spin_irq_guard g(d.q->guard_lock);
		drop_held(&d, rq);
		(void)__blk_end_request(rq, -EIO, blk_rq_bytes(rq));
	}
	KT_EXPECT_EQ(t, is.calls, 1);
	KT_EXPECT_EQ(t, is.error, -EIO);
	late_disk_destroy(&d);
}

void test_abort_queue_ends_waiting_requests_and_aborts_held_ones(ktest_ctx* t)
{
	late_disk d;
	KT_ASSERT(t, late_disk_create(&d, true));
	blk_queue_rq_timeout(d.q, 60 * HZ);
	d.depth = 2;
	issued is[3];
	request* rq[3];
	for (int i = 0; i < 3; i++)
		rq[i] = issue(&d, &is[i]);
	KT_EXPECT_EQ(t, d.nheld, 2u);
	blk_abort_queue(d.q);
	// The one the driver never took ends at once with -EIO ...
	KT_EXPECT_EQ(t, is[2].calls, 1);
	KT_EXPECT_EQ(t, is[2].error, -EIO);
	// ... the two it holds go through the handler and the soft interrupt.
	KT_EXPECT_EQ(t, d.timeouts, 2u);
	for (int i = 0; i < 2; i++) {
		KT_ASSERT(t, wait_for_completion_timeout(&is[i].done, WAIT) > 0);
		KT_EXPECT_EQ(t, is[i].error, -ETIMEDOUT);
		KT_EXPECT_EQ(t, is[i].calls, 1);
	}
	KT_EXPECT(t, d.done_order[0] == rq[0] && d.done_order[1] == rq[1]);
	KT_EXPECT_EQ(t, d.ndone, 2u);
	KT_EXPECT(t, list_empty(unguarded_read(&d.q->timing_list)));
	late_disk_destroy(&d);
}

// The driver completes through the soft interrupt first: the time-out that
// comes later finds the request claimed and leaves it; and the other way
// round, a time-out that claimed first makes the driver's late completion
// a no-op.  Either way the completion runs once.
void test_completion_racing_its_time_out_runs_once(ktest_ctx* t)
{
	late_disk d;
	KT_ASSERT(t, late_disk_create(&d, true));
	issued a;
	request* ra = issue(&d, &a);
	{
		// The soft interrupt waits until both have had their go.
		bh_guard bh;
		blk_complete_request(ra);
		spin_irq_guard g(d.q->guard_lock);
		blk_abort_request(ra);
	}
	KT_ASSERT(t, wait_for_completion_timeout(&a.done, WAIT) > 0);
	KT_EXPECT_EQ(t, d.timeouts, 0u);
	KT_EXPECT_EQ(t, a.calls, 1);
	KT_EXPECT_EQ(t, a.error, 0);

	d.answers[0] = BLK_EH_HANDLED;
	issued b;
	request* rb = issue(&d, &b);
	{
		bh_guard bh;
		{
			spin_irq_guard g(d.q->guard_lock);
			blk_abort_request(rb);
		}
		blk_complete_request(rb);
	}
	KT_ASSERT(t, wait_for_completion_timeout(&b.done, WAIT) > 0);
	KT_EXPECT_EQ(t, d.timeouts, 1u);
	KT_EXPECT_EQ(t, b.calls, 1);
	KT_EXPECT_EQ(t, b.error, -ETIMEDOUT);
	KT_EXPECT_EQ(t, d.ndone, 2u);
	late_disk_destroy(&d);
}

// Requests completed while the soft interrupt is held off run in the order
// they came, in one pass, and the soft interrupt is raised once.
void test_soft_interrupt_completes_in_order(ktest_ctx* t)
{
	late_disk d;
	KT_ASSERT(t, late_disk_create(&d, false));
	issued is[3];
	request* rq[3];
	for (int i = 0; i < 3; i++)
		rq[i] = issue(&d, &is[i]);
	// No timed-out handler: nothing is timed.
	KT_EXPECT(t, list_empty(unguarded_read(&d.q->timing_list)));
	KT_EXPECT_EQ(t, d.nheld, 3u);
	{
		bh_guard bh;
		blk_complete_request(rq[1]);
		KT_EXPECT(t, local_softirq_pending() & (1u << BLOCK_SOFTIRQ));
		blk_complete_request(rq[0]);
		blk_complete_request(rq[2]);
		// Claimed: a second completion is dropped.
		blk_complete_request(rq[0]);
		KT_EXPECT_EQ(t, d.ndone, 0u);
	}
	KT_EXPECT_EQ(t, d.ndone, 3u);
	KT_EXPECT(t, d.done_order[0] == rq[1] && d.done_order[1] == rq[0] && d.done_order[2] == rq[2]);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(t, is[i].calls, 1);
		KT_EXPECT_EQ(t, is[i].error, 0);
	}
	late_disk_destroy(&d);
}

void test_bad_handler_answer_is_reported(ktest_ctx* t)
{
	late_disk d;
	KT_ASSERT(t, late_disk_create(&d, true));
	d.answers[0] = 7;
	issued is;
	request* rq = issue(&d, &is);
	{
		log_capture log;
		spin_irq_guard g(d.q->guard_lock);
		blk_abort_request(rq);
		KT_EXPECT(t, strstr(log.text(), "block: bad eh return: 7\n") != nullptr);
	}
	// The request stays the driver's; it ends it.
	{
		spin_irq_guard g(d.q->guard_lock);
		drop_held(&d, rq);
		(void)__blk_end_request(rq, -EIO, blk_rq_bytes(rq));
	}
	KT_EXPECT_EQ(t, is.calls, 1);
	late_disk_destroy(&d);
}

} // namespace

KTEST_SUITE(blk_timeout,
	KTEST_CASE(test_a_request_that_never_completes_times_out),
	KTEST_CASE(test_reset_answer_times_the_request_again),
	KTEST_CASE(test_abort_hands_a_held_request_to_its_handler_at_once),
	KTEST_CASE(test_abort_queue_ends_waiting_requests_and_aborts_held_ones),
	KTEST_CASE(test_completion_racing_its_time_out_runs_once),
	KTEST_CASE(test_soft_interrupt_completes_in_order),
	KTEST_CASE(test_bad_handler_answer_is_reported));
