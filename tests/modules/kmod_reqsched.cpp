// An I/O scheduler "reqsched" (arrival order) registered on load
// ("reqsched-iosched" finds it); a queue that uses it holds the module.
#include <zuvex/elevator.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/slab.h>

MODULE_LICENSE("GPL");

namespace {

// One per queue: reqsched_init_queue allocates it, the other hooks reach it through the elevator's
// sched_data, and reqsched_exit_queue frees it.
struct reqsched_data {
	list_head queue;
};

reqsched_data* data_of(blk_queue* q) { return static_cast<reqsched_data*>(q->elevator->sched_data); }

// The absorbed request must leave the list here, or dispatch would later hand it out as well.
void reqsched_merged_requests(blk_queue*, request*, request* next) { list_del_init(&next->queue_link); }

// Moves at most one request per call and returns how many it moved; the second argument is
// ignored, so a forced call also moves just one.
int reqsched_dispatch(blk_queue* q, int)
{
	reqsched_data* d = data_of(q);
	if (list_empty(&d->queue))
		return 0;
	// Additions go to the tail, so the entry after the head is the oldest: after adding A, B, C
	// this takes A.
	request* rq = rq_entry_fifo(d->queue.next);
	list_del_init(&rq->queue_link);
	elv_dispatch_sort(q, rq);
	return 1;
}

void reqsched_add_request(blk_queue* q, request* rq) { list_add_tail(&rq->queue_link, &data_of(q)->queue); }

int reqsched_queue_empty(blk_queue* q) { return list_empty(&data_of(q)->queue); }

void* reqsched_init_queue(blk_queue*)
{
	auto* d = kmalloc_obj<reqsched_data>(GFP_KERNEL);
	// An empty list head points to itself, which list_empty relies on; a failed allocation is
	// passed on as null.
	if (d)
		INIT_LIST_HEAD(&d->queue);
	return d;
}

void reqsched_exit_queue(elevator* e) { kfree(e->sched_data); }

iosched_type reqsched_type = {
	.list = {},
	.ops = {
		.merge = nullptr, .merged = nullptr, .merge_req = reqsched_merged_requests, .allow_merge = nullptr,
		.dispatch = reqsched_dispatch, .add_req = reqsched_add_request, .activate = nullptr,
		.deactivate = nullptr, .queue_empty = reqsched_queue_empty, .completed = nullptr, .former = nullptr,
		.latter = nullptr, .set_req = nullptr, .put_req = nullptr, .may_queue = nullptr,
		.init = reqsched_init_queue, .exit = reqsched_exit_queue, .trim = nullptr,
	},
	.attrs = nullptr,
	.name = "reqsched",
	.owner = THIS_MODULE,
};

int reqsched_init()
{
	elv_register(&reqsched_type);
	return 0;
}

void reqsched_exit() { elv_unregister(&reqsched_type); }

} // namespace

module_init(reqsched_init);
module_exit(reqsched_exit);
