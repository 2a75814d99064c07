// Completion of requests in the block soft interrupt: an interrupt handler
// hands a finished request over with blk_complete_request and the queue's
// done handler ends it later, outside the hard interrupt, in the order the
// requests came.
#include <asm/irqflags.h>
#include <zuvex/bitops.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/list.h>

namespace {

// Requests waiting for the soft interrupt (one processor); guarded by
// turning interrupts off, since interrupt handlers add to it.
list_head blk_done_list = { &blk_done_list, &blk_done_list };

void blk_done_softirq(softirq_action*)
{
	list_head local;
	INIT_LIST_HEAD(&local);
	{
		irq_save_guard g;
		list_splice_init(&blk_done_list, &local);
	}
	while (!list_empty(&local)) {
		request* rq = container_of(local.next, &request::completion_link);
		list_del_init(&rq->completion_link);
		rq->queue->softirq_done_handler(rq);
	}
}

int __init blk_softirq_init()
{
	softirq_register_handler(BLOCK_SOFTIRQ, blk_done_softirq);
	return 0;
}

} // namespace

subsys_initcall(blk_softirq_init);

bool blk_mark_rq_complete(request* rq) { return test_and_set_bit(REQ_ATOM_COMPLETE, &rq->claim_flags); }

void blk_clear_rq_complete(request* rq) { clear_bit(REQ_ATOM_COMPLETE, &rq->claim_flags); }

void __blk_complete_request(request* rq)
{
	BUG_ON(!rq->queue->softirq_done_handler);
	irq_save_guard g;
	bool was_empty = list_empty(&blk_done_list);
	list_add_tail(&rq->completion_link, &blk_done_list);
	if (was_empty)
		softirq_raise_irqs_off(BLOCK_SOFTIRQ);
}

void blk_complete_request(request* rq)
{
	if (blk_mark_rq_complete(rq))
		return;
	__blk_complete_request(rq);
}
