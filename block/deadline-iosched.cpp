// The deadline scheduler: sector-ordered batches per direction, a FIFO
// deadline for every request (reads 500 ms, writes 5 s), and writes served
// after at most two read batches while both wait.
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/elevator.h>
#include <zuvex/jiffies.h>
#include <zuvex/slab.h>

namespace {

// Each waiting request sits in two places for its direction, where index 0 is reads and 1 is
// writes: sort_tree by start sector and fifo by arrival. Both memberships are added and removed
// together, so either can answer whether work is waiting.
struct dl_sched_data {
	rb_root sort_tree[2];
	list_head fifo[2];
	// Where the current sector sweep resumes. At most one slot is non-null, since
	// dl_move_to_dispatch clears both before setting one.
	request* next_pick[2];
	unsigned batch_run;
	unsigned starved_count;
	// Held in jiffies, not milliseconds.
	int fifo_window[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
};

constexpr int READ_EXPIRE_MS = 500, WRITE_EXPIRE_MS = 5000;

dl_sched_data* dl_data(blk_queue* q) { return static_cast<dl_sched_data*>(q->elevator->sched_data); }

void dl_move_to_dispatch(dl_sched_data* dd, blk_queue* q, request* rq) __must_hold(q->guard_lock);

// Each pass of the loop takes the conflicting request out of the tree, which frees its sector key
// so that the next insertion attempt can succeed.
void dl_add_rq_rb(dl_sched_data* dd, blk_queue* q, request* rq) __must_hold(q->guard_lock)
{
	rb_root* root = &dd->sort_tree[rq_data_dir(rq)];
	// A request for a sector already queued sends that one on at once.
	while (request* alias = elv_rb_add(root, rq))
		dl_move_to_dispatch(dd, q, alias);
}

void dl_del_rq_rb(dl_sched_data* dd, request* rq)
{
	int dir = rq_data_dir(rq);
	// The sweep must not keep pointing at a request that is leaving, so it steps to the next
	// higher sector, or to null at the end of the tree.
	if (dd->next_pick[dir] == rq) {
		rbtree_node* n = rb_next(&rq->sort_node);
		dd->next_pick[dir] = n ? rb_entry_rq(n) : nullptr;
	}
	elv_rb_del(&dd->sort_tree[dir], rq);
}

void dl_remove_request(dl_sched_data* dd, request* rq)
{
	// Leaves the link pointing to itself, so a later list_empty on it reads as not queued;
	// dl_merged_requests tests for that.
	list_del_init(&rq->queue_link);
	dl_del_rq_rb(dd, rq);
}

void dl_move_to_dispatch(dl_sched_data* dd, blk_queue* q, request* rq) __must_hold(q->guard_lock)
{
	int dir = rq_data_dir(rq);
	dd->next_pick[0] = dd->next_pick[1] = nullptr;
	// The successor has to be read while rq is still in the tree, so this comes before
	// dl_remove_request.
	rbtree_node* n = rb_next(&rq->sort_node);
	dd->next_pick[dir] = n ? rb_entry_rq(n) : nullptr;
	dl_remove_request(dd, rq);
	elv_dispatch_add_tail(q, rq);
}

void dl_add_request(blk_queue* q, request* rq) __must_hold(q->guard_lock)
{
	dl_sched_data* dd = dl_data(q);
	int dir = rq_data_dir(rq);
	dl_add_rq_rb(dd, q, rq);
	// The deadline is fixed here, so a later change of fifo_window affects only requests added
	// afterwards.
	rq->fifo_time = jiffies + static_cast<unsigned long>(dd->fifo_window[dir]);
	list_add_tail(&rq->queue_link, &dd->fifo[dir]);
}

int dl_merge(blk_queue* q, request** out, bio* b)
{
	dl_sched_data* dd = dl_data(q);
	if (!dd->front_merges)
		return ELEVATOR_NO_MERGE;
	// First sector after the bio, in 512-byte units: a start of 1000 with 4096 bytes gives 1008,
	// so a queued request starting at 1008 can take the bio at its front.
	u32 end = b->start_sector + (b->residual_size >> 9);
	request* rq = elv_rb_find(&dd->sort_tree[bio_data_dir_write(b) ? 1 : 0], end);
	if (rq && elv_rq_merge_ok(rq, b)) {
		*out = rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

void dl_merged_request(blk_queue* q, request* rq, int kind) __must_hold(q->guard_lock)
{
	dl_sched_data* dd = dl_data(q);
	// A front merge lowers the start sector, which is the tree key, so the request is reinserted.
	// Other merges leave the key as it was.
	if (kind == ELEVATOR_FRONT_MERGE) {
		elv_rb_del(&dd->sort_tree[rq_data_dir(rq)], rq);
		dl_add_rq_rb(dd, q, rq);
	}
}

void dl_merged_requests(blk_queue* q, request* rq, request* next)
{
	dl_sched_data* dd = dl_data(q);
	// The surviving request inherits the earlier deadline of the two. It is linked right after
	// next, and so takes over that place in the FIFO once next is removed.
	if (!list_empty(&rq->queue_link) && !list_empty(&next->queue_link) &&
	    time_before(next->fifo_time, rq->fifo_time)) {
		list_move(&rq->queue_link, &next->queue_link);
		rq->fifo_time = next->fifo_time;
	}
	dl_remove_request(dd, next);
}

// Looks only at the head of the FIFO, which must not be empty.
bool dl_fifo_expired(dl_sched_data* dd, int dir)
{
	request* rq = rq_entry_fifo(dd->fifo[dir].next);
	return time_after(jiffies, rq->fifo_time);
}

int dl_dispatch(blk_queue* q, int) __must_hold(q->guard_lock)
{
	dl_sched_data* dd = dl_data(q);
	bool reads = !list_empty(&dd->fifo[0]);
	bool writes = !list_empty(&dd->fifo[1]);
	int dir;
	request* rq = dd->next_pick[1] ? dd->next_pick[1] : dd->next_pick[0];
	// A running batch continues in sector order without looking at deadlines, so an expired
	// request may wait until the batch ends.
	if (rq && dd->batch_run < static_cast<unsigned>(dd->fifo_batch))
		goto dispatch;
	if (reads) {
		// With writes_starved at 2 and both directions waiting, the count goes 0, 1, 2: two read
		// batches start, then the third choice goes to writes and resets it. Reads with no write
		// waiting do not count.
		if (writes && dd->starved_count++ >= static_cast<unsigned>(dd->writes_starved))
			goto dispatch_writes;
		dir = 0;
		goto find_request;
	}
	if (writes) {
dispatch_writes:
		dd->starved_count = 0;
		dir = 1;
		goto find_request;
	}
	return 0;
find_request:
	// Start from the oldest request if it is overdue or if there is no sweep position, as after a
	// change of direction; otherwise carry on from the last sector.
	if (dl_fifo_expired(dd, dir) || !dd->next_pick[dir])
		rq = rq_entry_fifo(dd->fifo[dir].next);
	else
		rq = dd->next_pick[dir];
	dd->batch_run = 0;
dispatch:
	// Counts the request being sent, so a fifo_batch of 16 allows 16 requests before the direction
	// is chosen again.
	dd->batch_run++;
	dl_move_to_dispatch(dd, q, rq);
	return 1;
}

int dl_queue_empty(blk_queue* q)
{
	dl_sched_data* dd = dl_data(q);
	return list_empty(&dd->fifo[0]) && list_empty(&dd->fifo[1]);
}

void* dl_init_queue(blk_queue*)
{
	// Zeroed memory gives the null next_pick slots and zero counters that the first dispatch
	// relies on.
	auto* dd = kzalloc_obj<dl_sched_data>(GFP_KERNEL);
	if (!dd)
		return nullptr;
	for (auto& f : dd->fifo)
		INIT_LIST_HEAD(&f);
	dd->sort_tree[0] = dd->sort_tree[1] = rb_root{ nullptr };
	dd->fifo_window[0] = static_cast<int>(msecs_to_jiffies(READ_EXPIRE_MS));
	dd->fifo_window[1] = static_cast<int>(msecs_to_jiffies(WRITE_EXPIRE_MS));
	dd->writes_starved = 2;
	dd->front_merges = 1;
	dd->fifo_batch = 16;
	return dd;
}

void dl_exit_queue(elevator* e)
{
	auto* dd = static_cast<dl_sched_data*>(e->sched_data);
	// Both FIFOs must be drained before exit, because freeing dd would leave queued requests
	// linked to freed list heads.
	BUG_ON(!list_empty(&dd->fifo[0]));
	BUG_ON(!list_empty(&dd->fifo[1]));
	kfree(dd);
}

dl_sched_data* e_data(elevator* e) { return static_cast<dl_sched_data*>(e->sched_data); }

int parse_int(const char* page)
{
	// The minus sign is skipped before parsing and applied afterwards, so "-5" gives -5.
	long v = static_cast<long>(elv_var_parse(page[0] == '-' ? page + 1 : page));
	return static_cast<int>(page[0] == '-' ? -v : v);
}

// Negative values store 0; times are given and shown in milliseconds.
template <int dl_sched_data::*Field, bool Ms, int Max>
struct dl_var {
	static ssize_t show(elevator* e, char* page)
	{
		int v = e_data(e)->*Field;
		return elv_var_show(static_cast<unsigned>(Ms ? jiffies_to_msecs(static_cast<unsigned long>(v)) : v), page);
	}
	static ssize_t store(elevator* e, const char* page, size_t count)
	{
		int v = parse_int(page);
		// A negative Max turns clamping off. With Max at 1, as for front_merges, 7 is stored as 1
		// and -3 as 0.
		if (Max >= 0) {
			if (v < 0)
				v = 0;
			if (v > Max)
				v = Max;
		}
		e_data(e)->*Field = Ms ? static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(v))) : v;
		return static_cast<ssize_t>(count);
	}
};

// A pointer to member cannot name a single array element, so the two fifo_window entries need
// their own accessors, chosen by index.
struct dl_window {
	template <int Dir>
	static ssize_t show(elevator* e, char* page)
	{
		return elv_var_show(jiffies_to_msecs(static_cast<unsigned long>(e_data(e)->fifo_window[Dir])), page);
	}
	template <int Dir>
	static ssize_t store(elevator* e, const char* page, size_t count)
	{
		int v = parse_int(page);
		if (v < 0)
			v = 0;
		e_data(e)->fifo_window[Dir] = static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(v)));
		return static_cast<ssize_t>(count);
	}
};

constexpr int INT_MAX_BOUND = 0x7fffffff;

ssize_t writes_starved_show(elevator* e, char* page) { return elv_var_show(static_cast<unsigned>(e_data(e)->writes_starved), page); }
ssize_t writes_starved_store(elevator* e, const char* page, size_t count)
{
	// Stored as given.
	e_data(e)->writes_starved = parse_int(page);
	return static_cast<ssize_t>(count);
}

using front_merges_var = dl_var<&dl_sched_data::front_merges, false, 1>;
using fifo_batch_var = dl_var<&dl_sched_data::fifo_batch, false, INT_MAX_BOUND>;

// The table is passed on without a length; the entry with a null name marks its end.
elv_fs_entry deadline_attrs[] = {
	{ { "read_expire", nullptr, 0644 }, dl_window::show<0>, dl_window::store<0> },
	{ { "write_expire", nullptr, 0644 }, dl_window::show<1>, dl_window::store<1> },
	{ { "writes_starved", nullptr, 0644 }, writes_starved_show, writes_starved_store },
	{ { "front_merges", nullptr, 0644 }, front_merges_var::show, front_merges_var::store },
	{ { "fifo_batch", nullptr, 0644 }, fifo_batch_var::show, fifo_batch_var::store },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
};

} // namespace

// The former and latter hooks use the stock rb-tree helpers, which depend on waiting requests
// being kept in sort_tree.
iosched_type iosched_deadline = {
	.list = {},
	.ops = {
		.merge = dl_merge, .merged = dl_merged_request, .merge_req = dl_merged_requests, .allow_merge = nullptr,
		.dispatch = dl_dispatch, .add_req = dl_add_request, .activate = nullptr, .deactivate = nullptr,
		.queue_empty = dl_queue_empty, .completed = nullptr, .former = elv_rb_former_request,
		.latter = elv_rb_latter_request, .set_req = nullptr, .put_req = nullptr, .may_queue = nullptr,
		.init = dl_init_queue, .exit = dl_exit_queue, .trim = nullptr,
	},
	.attrs = deadline_attrs,
	.name = "deadline",
	.owner = nullptr,
};
