// Time-outs of requests the driver holds.  A queue with a timed-out
// handler times every request from the moment the driver takes it; one
// timer per queue, rounded to whole seconds, fires at the earliest expiry.
// A request is handled once: the time-out claims it as blk_complete_request
// does, so a completion racing with its time-out runs one of the two.
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/elevator.h>
#include <zuvex/jiffies.h>
#include <zuvex/list.h>
#include <zuvex/printk.h>
#include <zuvex/timer.h>

namespace {

void blk_rq_timed_out(request* rq)
{
	blk_queue* q = rq->queue;
	int ret = q->timed_out_handler(rq);
	switch (ret) {
	case BLK_EH_HANDLED:
		__blk_complete_request(rq);
		break;
	case BLK_EH_RESET_TIMER:
		blk_clear_rq_complete(rq);
		blk_timeout_start(rq);
		break;
	case BLK_EH_NOT_HANDLED:
		break;
	default:
		printk("<3>block: bad eh return: %d\n", ret);
		break;
	}
}

// Moves the queue's timer to a whole second at or after expiry, unless it
// already fires earlier.
void blk_timeout_arm(blk_queue* q, unsigned long expiry)
{
	unsigned long when = round_jiffies_up(expiry);
	if (!timer_pending(&q->timeout_timer) || time_before(when, q->timeout_timer.expires))
		mod_timer(&q->timeout_timer, when);
}

} // namespace

void blk_queue_rq_timed_out(blk_queue* q, rq_timed_out_fn fn) { q->timed_out_handler = fn; }

void blk_timeout_start(request* rq)
{
	blk_queue* q = rq->queue;
	blk_queue_lock_held(q);
	if (!q->timed_out_handler)
		return;
	BUG_ON(!list_empty(&rq->timeout_link));
	BUG_ON(rq->claim_flags & (1ul << REQ_ATOM_COMPLETE));
	if (!rq->time_limit)
		rq->time_limit = q->request_timeout;
	rq->expiry = jiffies + rq->time_limit;
	list_add_tail(&rq->timeout_link, &q->timing_list);
	blk_timeout_arm(q, rq->expiry);
}

void blk_timeout_stop(request* rq) { list_del_init(&rq->timeout_link); }

void blk_rq_timed_out_timer(unsigned long data)
{
	auto* q = reinterpret_cast<blk_queue*>(data);
	spin_irqsave_guard g(q->guard_lock);
	// Handled requests leave the list; reset ones come back at its tail
	// with a later expiry, so they are looked at here after the others.
	list_head expired;
	INIT_LIST_HEAD(&expired);
	list_for_each_safe(l, n, &q->timing_list) {
		request* rq = container_of(l, &request::timeout_link);
		if (time_after_eq(jiffies, rq->expiry))
			list_move_tail(l, &expired);
	}
	while (!list_empty(&expired)) {
		request* rq = container_of(expired.next, &request::timeout_link);
		list_del_init(&rq->timeout_link);
		if (!blk_mark_rq_complete(rq))
			blk_rq_timed_out(rq);
	}
	bool any = false;
	unsigned long next = 0;
	for (request* rq : list_items(&q->timing_list, &request::timeout_link))
		if (!any || time_before(rq->expiry, next)) {
			next = rq->expiry;
			any = true;
		}
	if (any)
		mod_timer(&q->timeout_timer, round_jiffies_up(next));
}

void blk_abort_request(request* rq)
{
	if (blk_mark_rq_complete(rq))
		return;
	blk_timeout_stop(rq);
	blk_rq_timed_out(rq);
}

void blk_abort_queue(blk_queue* q)
{
	spin_irqsave_guard g(q->guard_lock);
	elv_abort_queue(q);
	// Each request the driver holds, once: a driver that restarts the
	// timer puts its request back on the queue's list.
	list_head held;
	INIT_LIST_HEAD(&held);
	list_splice_init(&q->timing_list, &held);
	while (!list_empty(&held)) {
		request* rq = container_of(held.next, &request::timeout_link);
		if (rq->claim_flags & (1ul << REQ_ATOM_COMPLETE)) {
			// Completing already: it stays timed until it ends.
			list_move_tail(&rq->timeout_link, &q->timing_list);
			continue;
		}
		blk_abort_request(rq);
	}
}
