// The noop scheduler: one list in arrival order, each request placed into
// the dispatch list by the framework's sector sort.
#include <zuvex/bug.h>
#include <zuvex/elevator.h>
#include <zuvex/slab.h>

namespace {

// Keeps waiting requests in one list per queue and hands them on oldest first. Init allocates the
// list, adding appends at the tail, dispatch takes from the head, and exit frees the list, which
// must be empty by then. Dispatch needs the queue's guard_lock held.
struct noop_list_data {
	list_head queue;
};

noop_list_data* noop_data(blk_queue* q) { return static_cast<noop_list_data*>(q->elevator->sched_data); }

// The request absorbed by a merge leaves the list, so it is not dispatched again on its own.
void noop_merged_requests(blk_queue*, request*, request* next) { list_del_init(&next->queue_link); }

int noop_dispatch(blk_queue* q, int) __must_hold(q->guard_lock)
{
	noop_list_data* nd = noop_data(q);
	if (list_empty(&nd->queue))
		return 0;
	request* rq = rq_entry_fifo(nd->queue.next);
	// Unlinked first, since the sort puts the request on another list. The return value counts
	// requests moved, 1 or 0.
	list_del_init(&rq->queue_link);
	elv_dispatch_sort(q, rq);
	return 1;
}

void noop_add_request(blk_queue* q, request* rq) { list_add_tail(&rq->queue_link, &noop_data(q)->queue); }

int noop_queue_empty(blk_queue* q) { return list_empty(&noop_data(q)->queue); }

request* noop_former_request(blk_queue* q, request* rq)
{
	// The list is circular, so the oldest request's predecessor is the list head, which lies in no
	// request and must not be converted to one.
	if (rq->queue_link.prev == &noop_data(q)->queue)
		return nullptr;
	return rq_entry_fifo(rq->queue_link.prev);
}

request* noop_latter_request(blk_queue* q, request* rq)
{
	if (rq->queue_link.next == &noop_data(q)->queue)
		return nullptr;
	return rq_entry_fifo(rq->queue_link.next);
}

void* noop_init_queue(blk_queue*)
{
	auto* nd = kmalloc_obj<noop_list_data>(GFP_KERNEL);
	if (!nd)
		return nullptr;
	INIT_LIST_HEAD(&nd->queue);
	return nd;
}

void noop_exit_queue(elevator* e)
{
	auto* nd = static_cast<noop_list_data*>(e->sched_data);
	// Freeing the list with requests still linked would leave them pointing into freed memory.
	BUG_ON(!list_empty(&nd->queue));
	kfree(nd);
}

} // namespace

iosched_type iosched_noop = {
	.list = {},
	.ops = {
		.merge = nullptr, .merged = nullptr, .merge_req = noop_merged_requests, .allow_merge = nullptr,
		.dispatch = noop_dispatch, .add_req = noop_add_request, .activate = nullptr, .deactivate = nullptr,
		.queue_empty = noop_queue_empty, .completed = nullptr, .former = noop_former_request,
		.latter = noop_latter_request, .set_req = nullptr, .put_req = nullptr, .may_queue = nullptr,
		.init = noop_init_queue, .exit = noop_exit_queue, .trim = nullptr,
	},
	.attrs = nullptr,
	.name = "noop",
	.owner = nullptr,
};
