// Completely fair queueing: every process has its own synchronous queue
// per request queue, asynchronous writes share one queue per priority
// class and level, and one queue at a time is served for a time slice that
// follows its priority.  Busy queues wait in a service tree ordered by
// class and key; after a synchronous queue empties the disk may stay idle
// briefly for the same process's next nearby request.
#include <zuvex/atomic.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/iocontext.h>
#include <zuvex/ioprio.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/radix-tree.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>
#include <initializer_list>

namespace {

// A request's context and queue are found or made by cfq_set_req, then cfq_add_request sorts it by
// sector and arrival and puts the queue in the service tree. cfq_dispatch serves the leftmost
// queue until its slice ends; cfq_completed starts the slice clock, expires the slice or arms the
// idle timer. The tree and slice state change under the queue's guard_lock, while context lookup
// uses RCU and the io_context's lock. Contexts, requests and the shared asynchronous slots hold
// references on queues. cfq_slab_setup must succeed before an instance is created.
constexpr int ASYNC = 0, SYNC = 1;

// Global defaults (milliseconds where a time).
constexpr unsigned DEF_QUANTUM = 4;
// Pairs like this are indexed by ASYNC and SYNC: 250 ms for asynchronous requests, 125 ms for
// synchronous ones.
constexpr unsigned DEF_FIFO_EXPIRE_MS[2] = { 250, 125 };
constexpr unsigned DEF_BACK_PENALTY = 2;
constexpr unsigned DEF_BACK_MAX_KB = 16 * 1024;
constexpr unsigned DEF_SLICE_MS[2] = { 40, 100 };
constexpr unsigned DEF_SLICE_ASYNC_RQ = 2;
constexpr unsigned DEF_SLICE_IDLE_MS = 8;

constexpr unsigned long IDLE_DELAY = 200;     // ticks an idle-class queue sits behind the tree's last
constexpr long SLICE_SCALE = 5;
// The weight runs 0, 32, 60, 84 over the first updates, so a statistic counts from its third
// sample on.
constexpr unsigned long SAMPLE_VALID = 80;    // sample weight above which a statistic counts
constexpr u32 SEEKY_SECTORS = 8192;
constexpr unsigned long SEEKY_IDLE_MS = 2;
constexpr int HW_QUEUE_SAMPLES = 50, HW_QUEUE_MIN = 5;

// Queue flags (bit numbers).
enum : unsigned {
	// CFQQ_ON_RR means the queue is counted in busy_queues; only add_queue_rr and del_queue_rr
	// change it.
	CFQQ_ON_RR, CFQQ_WAIT_REQUEST, CFQQ_MUST_ALLOC_SLICE, CFQQ_MUST_DISPATCH, CFQQ_FIFO_EXPIRE,
	// While CFQQ_SLICE_NEW is set, slice_end holds no real time yet; the first completion of the
	// active queue fills it in.
	CFQQ_IDLE_WINDOW, CFQQ_PRIO_CHANGED, CFQQ_SLICE_NEW, CFQQ_SYNC,
};

struct cfq_sched;

struct cfq_queue {
	// Starts at 0 after allocation. Each context that points here holds one reference, as do each
	// request and the shared asynchronous slot.
	atomic_t refs;
	unsigned flags;
	cfq_sched* owner;
	rbtree_node tree_node;
	unsigned long key;
	rb_root sort_tree;
	// The request to serve next; null once sort_tree has been emptied.
	request* next_rq;
	// Indexed by synchronous or not, unlike allocated below, which is indexed by data direction.
	int queued[2];
	int allocated[2];
	list_head fifo;
	unsigned long slice_end;
	long slice_resid;
	int meta_pending;
	// Requests handed to the dispatch list and not yet completed.
	int dispatched;
	// The org_ pair keeps the values last set by init_prio_data, and cfq_may_queue restores them.
	u16 level, org_level, cls, org_cls;
};

struct cfq_io_context {
	// The owning instance, or null once detached. dead_key then keeps the old address, which is
	// still needed to find the entry in the io_context's radix tree.
	cfq_sched* key;
	cfq_sched* dead_key;
	cfq_queue* queues[2];
	io_context* ioc;
	unsigned long last_end_request;
	u32 last_request_pos;
	unsigned long ttime_total, ttime_samples, ttime_mean;
	unsigned long seek_samples;
	u64 seek_total;
	u32 seek_mean;
	list_head queue_link;   // in the owner's list
	list_head ioc_link;     // in the io_context's list
	rcu_head rcu;
};

struct cfq_sched {
	blk_queue* queue;
	rb_root service_root;
	// Cached first node of the tree, so the next queue is picked without a walk; tree_erase and
	// service_tree_add keep it current.
	rbtree_node* leftmost;
	unsigned busy_queues, busy_rt_queues;
	// rq_in_driver counts activated requests, sync_flight those dispatched from synchronous queues
	// until they complete, and rq_queued those still waiting in sort trees.
	int rq_in_driver, sync_flight, rq_queued;
	int hw_tag, hw_tag_samples, rq_in_driver_peak;
	wheel_timer idle_slice_timer;
	work unplug_work;
	cfq_queue* active_queue;
	// Holds a reference on its io_context from the first dispatch of a slice until slice_expired.
	cfq_io_context* active_cic;
	// Indexed by level within each class. A filled slot keeps its queue alive until
	// cfq_exit_queue.
	cfq_queue* async_queues[2][IOPRIO_BE_NR];   // real-time, best-effort
	cfq_queue* async_idle_queue;
	u32 last_position;
	// fifo_expire, slice and slice_idle are in ticks, back_max is in kilobytes.
	unsigned quantum, fifo_expire[2], back_penalty, back_max, slice[2], slice_async_rq, slice_idle;
	list_head cic_list;
};

kmem_cache* cfq_queue_cache;
kmem_cache* cfq_ioc_cache;
atomic_t live_contexts;
unsigned slice_async_default, slice_idle_default;

bool qflag(const cfq_queue* q, unsigned b) { return (q->flags >> b) & 1; }
void qset(cfq_queue* q, unsigned b) { q->flags |= 1u << b; }
void qclear(cfq_queue* q, unsigned b) { q->flags &= ~(1u << b); }

cfq_sched* cfq_data(blk_queue* q) { return static_cast<cfq_sched*>(q->elevator->sched_data); }
cfq_io_context* rq_cic(request* rq) { return static_cast<cfq_io_context*>(rq->sched_private); }
cfq_queue* rq_queue(request* rq) { return static_cast<cfq_queue*>(rq->sched_private2); }

bool class_idle(const cfq_queue* q) { return q->cls == IOPRIO_CLASS_IDLE; }
bool class_rt(const cfq_queue* q) { return q->cls == IOPRIO_CLASS_RT; }
bool bio_is_sync(const bio* b) { return !bio_data_dir_write(b) || ((b->rw_flags >> BIO_RW_SYNC) & 1); }
int queue_kind(const cfq_queue* q) { return qflag(q, CFQQ_SYNC) ? SYNC : ASYNC; }

bool slice_used(const cfq_queue* q)
{
	// A slice that has not started never counts as used; its slice_end of 0 could otherwise look
	// long past.
	return !qflag(q, CFQQ_SLICE_NEW) && !time_before(jiffies, q->slice_end);
}

long prio_slice(const cfq_sched* cd, int sync, unsigned level)
{
	long base = static_cast<long>(cd->slice[sync]);
	WARN(level >= IOPRIO_BE_NR, "block/cfq-iosched: level %u out of range", level);
	// Each level away from 4 is worth a fifth of the base. With a base of 100 ticks, level 0 gets
	// 180, level 4 gets 100 and level 7 gets 40.
	return base + (base / SLICE_SCALE) * (4 - static_cast<long>(level));
}

int async_rq_limit(const cfq_sched* cd, const cfq_queue* q)
{
	WARN(q->level >= IOPRIO_BE_NR, "block/cfq-iosched: level %u out of range", q->level);
	// With the default of 2 and eight levels, level 0 may send 32 requests, level 4 may send 16
	// and level 7 may send 4.
	return 2 * static_cast<int>(cd->slice_async_rq) * (static_cast<int>(IOPRIO_BE_NR) - q->level);
}

void schedule_dispatch(cfq_sched* cd)
{
	if (cd->busy_queues)
		kblockd_schedule_work(cd->queue, &cd->unplug_work);
}

// ---- The service tree ----

void tree_erase(cfq_sched* cd, cfq_queue* q)
{
	// The successor has to be read while the node is still linked.
	if (cd->leftmost == &q->tree_node)
		cd->leftmost = rb_next(&q->tree_node);
	rb_erase(&q->tree_node, &cd->service_root);
	RB_CLEAR_NODE(&q->tree_node);
}

void service_tree_add(cfq_sched* cd, cfq_queue* q, bool front)
{
	unsigned long key;
	if (class_idle(q)) {
		rbtree_node* last = rb_last(&cd->service_root);
		// An idle-class queue goes behind the current last node. If the tree is empty or the queue
		// is itself the last, the present time is the base instead.
		if (last && last != &q->tree_node)
			key = IDLE_DELAY + rb_entry(last, &cfq_queue::tree_node)->key;
		else
			key = jiffies + IDLE_DELAY;
	} else if (!front) {
		// Lower priority and more busy queues push the key further out. With a synchronous base of
		// 100 ticks and three busy queues, level 0 adds 0, level 4 adds 2 * (180 - 100) = 160 and
		// level 7 adds 280. A lone queue adds nothing.
		long spread = static_cast<long>(cd->busy_queues ? cd->busy_queues - 1 : 0) *
			(prio_slice(cd, SYNC, 0) - prio_slice(cd, queue_kind(q), q->level));
		key = jiffies + static_cast<unsigned long>(spread) + static_cast<unsigned long>(q->slice_resid);
		q->slice_resid = 0;
	} else {
		// Key 0 puts the queue at the front of its own class only, because class is compared
		// before key.
		key = 0;
	}
	if (!RB_EMPTY_NODE(&q->tree_node)) {
		// Position depends on class as well as key. init_prio_data takes the queue out of the tree
		// before it re-adds it under another class, so an equal key here means nothing has to
		// move.
		if (key == q->key)
			return;
		tree_erase(cd, q);
	}
	rbtree_node** link = &cd->service_root.rb_node;
	rbtree_node* parent = nullptr;
	bool left = true;
	while (*link) {
		parent = *link;
		cfq_queue* o = rb_entry(parent, &cfq_queue::tree_node);
		bool go_left;
		// Real-time queues sort first and idle ones last, with the key deciding within a class.
		// Equal keys go right, so the queue that came earlier stays ahead.
		if (class_rt(q) != class_rt(o))
			go_left = class_rt(q);
		else if (class_idle(q) != class_idle(o))
			go_left = !class_idle(q);
		else
			go_left = key < o->key;
		if (go_left) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			left = false;
		}
	}
	// The walk never turned right, so the new node is the smallest.
	if (left)
		cd->leftmost = &q->tree_node;
	q->key = key;
	rb_link_node(&q->tree_node, parent, link);
	rb_insert_color(&q->tree_node, &cd->service_root);
}

void resort_queue(cfq_sched* cd, cfq_queue* q)
{
	if (qflag(q, CFQQ_ON_RR))
		service_tree_add(cd, q, false);
}

void add_queue_rr(cfq_sched* cd, cfq_queue* q)
{
	BUG_ON(qflag(q, CFQQ_ON_RR));
	qset(q, CFQQ_ON_RR);
	cd->busy_queues++;
	// The count follows the class at the time of joining, so a class change while queued has to
	// correct it, as init_prio_data does.
	if (class_rt(q))
		cd->busy_rt_queues++;
	service_tree_add(cd, q, false);
}

void del_queue_rr(cfq_sched* cd, cfq_queue* q)
{
	BUG_ON(!qflag(q, CFQQ_ON_RR));
	qclear(q, CFQQ_ON_RR);
	if (!RB_EMPTY_NODE(&q->tree_node))
		tree_erase(cd, q);
	BUG_ON(!cd->busy_queues);
	cd->busy_queues--;
	if (class_rt(q))
		cd->busy_rt_queues--;
}

// ---- Requests within a queue ----

// Of two candidates, the one to serve first from the last position.
request* choose_req(cfq_sched* cd, request* r1, request* r2)
{
	if (!r1 || r1 == r2)
		return r2;
	if (!r2)
		return r1;
	if (rq_is_sync(r1) != rq_is_sync(r2))
		return rq_is_sync(r1) ? r1 : r2;
	if (rq_is_meta(r1) != rq_is_meta(r2))
		return rq_is_meta(r1) ? r1 : r2;
	// Class of request decides first, then distance from the last position. Going back costs
	// back_penalty times as much: from sector 1000 with penalty 2, a request at 960 costs 80 and
	// beats one at 1100, which costs 100.
	u32 last = cd->last_position;
	// Kilobytes to sectors. A request further behind than this counts as wrapped.
	u32 back = cd->back_max * 2;
	u32 s1 = r1->pos_sector, s2 = r2->pos_sector;
	u64 d1 = 0, d2 = 0;
	bool wrap1 = false, wrap2 = false;
	if (s1 >= last)
		d1 = s1 - last;
	else if (s1 + back >= last)
		d1 = static_cast<u64>(last - s1) * cd->back_penalty;
	else
		wrap1 = true;
	if (s2 >= last)
		d2 = s2 - last;
	else if (s2 + back >= last)
		d2 = static_cast<u64>(last - s2) * cd->back_penalty;
	else
		wrap2 = true;
	if (!wrap1 && !wrap2) {
		if (d1 < d2)
			return r1;
		if (d2 < d1)
			return r2;
		// At equal cost the higher sector wins, which is the one ahead of the position.
		return s1 >= s2 ? r1 : r2;
	}
	// A request within reach beats a wrapped one. If both are wrapped, the lower sector wins, as
	// the start of a new sweep.
	if (wrap1 != wrap2)
		return wrap1 ? r2 : r1;
	return s1 <= s2 ? r1 : r2;
}

request* find_next_rq(cfq_sched* cd, cfq_queue* q, request* last)
{
	rbtree_node* next = rb_next(&last->sort_node);
	rbtree_node* prev = rb_prev(&last->sort_node);
	request* n = nullptr;
	if (next) {
		n = rb_entry_rq(next);
	} else {
		rbtree_node* first = rb_first(&q->sort_tree);
		// With no later request the search wraps to the lowest sector. If that is the request
		// itself, only the one before it is left, and a queue with a single request yields null.
		if (first != &last->sort_node)
			n = rb_entry_rq(first);
	}
	return choose_req(cd, n, prev ? rb_entry_rq(prev) : nullptr);
}

void del_rq_rb(request* rq)
{
	cfq_queue* q = rq_queue(rq);
	cfq_sched* cd = q->owner;
	int sync = rq_is_sync(rq);
	BUG_ON(!q->queued[sync]);
	q->queued[sync]--;
	elv_rb_del(&q->sort_tree, rq);
	// A queue leaves the tree with its last request, so whatever next_active picks has something
	// to dispatch.
	if (qflag(q, CFQQ_ON_RR) && RB_EMPTY_ROOT(&q->sort_tree))
		del_queue_rr(cd, q);
}

void remove_request(request* rq)
{
	cfq_queue* q = rq_queue(rq);
	cfq_sched* cd = q->owner;
	// The successor is found through the tree neighbours, so this must come before del_rq_rb
	// unlinks the request.
	if (q->next_rq == rq)
		q->next_rq = find_next_rq(cd, q, rq);
	list_del_init(&rq->queue_link);
	del_rq_rb(rq);
	cd->rq_queued--;
	if (rq_is_meta(rq)) {
		WARN(!q->meta_pending, "block/cfq-iosched: metadata count underflow");
		q->meta_pending--;
	}
}

// Every operation of a scheduler runs under its queue's lock.
void dispatch_insert(blk_queue* bq, request* rq)
{
	blk_queue_lock_held(bq);
	cfq_queue* q = rq_queue(rq);
	remove_request(rq);
	q->dispatched++;
	elv_dispatch_sort(bq, rq);
	// Counted by the queue's flag and not the request's; cfq_completed uses the same test, which
	// keeps the count balanced.
	if (qflag(q, CFQQ_SYNC))
		q->owner->sync_flight++;
}

void add_rq_rb(request* rq)
{
	cfq_queue* q = rq_queue(rq);
	cfq_sched* cd = q->owner;
	q->queued[rq_is_sync(rq)]++;
	// A request for a sector already queued sends that one on at once.
	while (request* alias = elv_rb_add(&q->sort_tree, rq))
		dispatch_insert(cd->queue, alias);
	// Tested after the loop, because sending on the alias may have emptied the queue and taken it
	// out of the tree.
	if (!qflag(q, CFQQ_ON_RR))
		add_queue_rr(cd, q);
	q->next_rq = choose_req(cd, q->next_rq, rq);
}

// ---- Slices ----

void put_queue(cfq_queue* q);

void slice_expired(cfq_sched* cd, bool timed_out)
{
	cfq_queue* q = cd->active_queue;
	if (!q)
		return;
	if (qflag(q, CFQQ_WAIT_REQUEST))
		del_timer(&cd->idle_slice_timer);
	qclear(q, CFQQ_MUST_DISPATCH);
	qclear(q, CFQQ_WAIT_REQUEST);
	// What is left of the slice is saved, negative after an overrun. An unstarted slice has no
	// usable slice_end and saves nothing.
	if (timed_out && !qflag(q, CFQQ_SLICE_NEW))
		q->slice_resid = static_cast<long>(q->slice_end - jiffies);
	// The active queue stays in the tree while it is served, so it needs a new key here to let the
	// others come first.
	resort_queue(cd, q);
	cd->active_queue = nullptr;
	if (cfq_io_context* cic = cd->active_cic) {
		cd->active_cic = nullptr;
		put_io_context(cic->ioc);
	}
}

void set_active_queue(cfq_sched* cd, cfq_queue* q)
{
	if (q) {
		// The clock does not start here: the slice stays new until cfq_completed sees the first
		// request finish.
		q->slice_end = 0;
		qclear(q, CFQQ_MUST_ALLOC_SLICE);
		qclear(q, CFQQ_FIFO_EXPIRE);
		qset(q, CFQQ_SLICE_NEW);
	}
	cd->active_queue = q;
}

cfq_queue* next_active(cfq_sched* cd)
{
	cfq_queue* q = cd->leftmost ? rb_entry(cd->leftmost, &cfq_queue::tree_node) : nullptr;
	set_active_queue(cd, q);
	return q;
}

bool cic_seek_valid(const cfq_io_context* cic) { return cic->seek_samples > SAMPLE_VALID; }
bool cic_seeky(const cfq_io_context* cic) { return cic->seek_mean > SEEKY_SECTORS; }

void arm_slice_timer(cfq_sched* cd)
{
	cfq_queue* q = cd->active_queue;
	// On a non-rotational device that also queues commands, waiting for a nearby request is
	// skipped.
	if (blk_queue_flag(cd->queue, QUEUE_FLAG_NONROT) && cd->hw_tag)
		return;
	WARN(!RB_EMPTY_ROOT(&q->sort_tree), "block/cfq-iosched: idling with requests queued");
	WARN(qflag(q, CFQQ_SLICE_NEW), "block/cfq-iosched: idling on a new slice");
	// Idling also needs a nonzero slice_idle, a queue that has earned its idle window and a driver
	// with no requests left.
	if (!cd->slice_idle || !qflag(q, CFQQ_IDLE_WINDOW) || cd->rq_in_driver)
		return;
	cfq_io_context* cic = cd->active_cic;
	// With no task left on the io_context, no further request can be expected from it.
	if (!cic || !atomic_read(&cic->ioc->task_count))
		return;
	qset(q, CFQQ_MUST_DISPATCH);
	qset(q, CFQQ_WAIT_REQUEST);
	unsigned long wait = cd->slice_idle;
	// A process known to seek gets at most 2 ms, not the full 8 ms default, as its next request is
	// less likely to be near.
	if (cic_seek_valid(cic) && cic_seeky(cic))
		wait = min_t<unsigned long>(wait, msecs_to_jiffies(SEEKY_IDLE_MS));
	mod_timer(&cd->idle_slice_timer, jiffies + wait);
}

// The oldest request once per slice, when its FIFO time has passed.
request* check_fifo(cfq_queue* q)
{
	if (qflag(q, CFQQ_FIFO_EXPIRE))
		return nullptr;
	qset(q, CFQQ_FIFO_EXPIRE);
	if (list_empty(&q->fifo))
		return nullptr;
	request* rq = rq_entry_fifo(q->fifo.next);
	// fifo_time is the arrival time and the limit is added only here, so a changed fifo_expire
	// also applies to requests already waiting.
	if (!time_before(jiffies, rq->fifo_time + q->owner->fifo_expire[queue_kind(q)]))
		return rq;
	return nullptr;
}

cfq_queue* select_queue(cfq_sched* cd)
{
	cfq_queue* q = cd->active_queue;
	if (!q)
		return next_active(cd);
	if (slice_used(q))
		goto expire;
	// A waiting real-time queue ends the slice of any other class at once; it sorts first, so
	// next_active then finds it.
	if (!class_rt(q) && cd->busy_rt_queues) {
		slice_expired(cd, true);
		return next_active(cd);
	}
	if (!RB_EMPTY_ROOT(&q->sort_tree))
		return q;
	// An empty queue keeps its turn while the idle timer runs, or while it has requests out and an
	// idle window. Returning null ends the dispatch round without giving the turn away.
	if (timer_pending(&cd->idle_slice_timer) || (q->dispatched && qflag(q, CFQQ_IDLE_WINDOW)))
		return nullptr;
expire:
	slice_expired(cd, false);
	return next_active(cd);
}

int dispatch_from(cfq_sched* cd, cfq_queue* q, int max)
{
	int n = 0;
	do {
		request* rq = check_fifo(q);
		if (!rq)
			rq = q->next_rq;
		BUG_ON(!rq);
		dispatch_insert(cd->queue, rq);
		n++;
		// The first dispatch of a slice records whose context is being served, and the reference
		// keeps that io_context alive until slice_expired puts it.
		if (!cd->active_cic) {
			cd->active_cic = rq_cic(rq);
			ioc_get(cd->active_cic->ioc);
		}
		if (RB_EMPTY_ROOT(&q->sort_tree))
			break;
	} while (!(!class_rt(q) && cd->busy_rt_queues) && n < max);
	// When others wait, an idle-class queue gives way after each round and an asynchronous one
	// after reaching its limit; n counts only this round.
	if (cd->busy_queues > 1 && ((!qflag(q, CFQQ_SYNC) && n >= async_rq_limit(cd, q)) || class_idle(q))) {
		q->slice_end = jiffies + 1;
		slice_expired(cd, false);
	}
	return n;
}

int forced_dispatch_queue(cfq_queue* q)
{
	int n = 0;
	// Each dispatch moves next_rq on and the last one leaves it null, which ends the loop.
	while (q->next_rq) {
		dispatch_insert(q->owner->queue, q->next_rq);
		n++;
	}
	BUG_ON(!list_empty(&q->fifo));
	return n;
}

int forced_dispatch(cfq_sched* cd)
{
	int n = 0;
	// Emptying a queue removes it from the tree and advances leftmost, so this ends with the tree
	// empty.
	while (cd->leftmost)
		n += forced_dispatch_queue(rb_entry(cd->leftmost, &cfq_queue::tree_node));
	slice_expired(cd, false);
	BUG_ON(cd->busy_queues);
	return n;
}

int cfq_dispatch(blk_queue* bq, int force)
{
	cfq_sched* cd = cfq_data(bq);
	if (!cd->busy_queues)
		return 0;
	if (force)
		return forced_dispatch(cd);
	int total = 0;
	while (cfq_queue* q = select_queue(cd)) {
		int max = class_idle(q) ? 1 : static_cast<int>(cd->quantum);
		// A queue with its quantum outstanding sends no more while others are busy: with the
		// default of 4, the round stops at the fourth. A queue on its own is not held back.
		if (q->dispatched >= max && cd->busy_queues > 1)
			break;
		// Nothing asynchronous goes out while requests from synchronous queues are in flight.
		if (cd->sync_flight && !qflag(q, CFQQ_SYNC))
			break;
		qclear(q, CFQQ_MUST_DISPATCH);
		qclear(q, CFQQ_WAIT_REQUEST);
		del_timer(&cd->idle_slice_timer);
		total += dispatch_from(cd, q, max);
	}
	return total;
}

// ---- Statistics of a context ----

void update_thinktime(cfq_sched* cd, cfq_io_context* cic)
{
	unsigned long elapsed = jiffies - cic->last_end_request;
	// A long pause is capped at twice the idle time, 16 ticks for a slice_idle of 8, so one break
	// does not swamp the mean.
	unsigned long t = min_t<unsigned long>(elapsed, 2ul * cd->slice_idle);
	// Each update keeps 7/8 of the old value, with samples scaled by 256. The weight is at least
	// 32 after the first update, so the division below cannot meet a zero.
	cic->ttime_samples = (7 * cic->ttime_samples + 256) / 8;
	cic->ttime_total = (7 * cic->ttime_total + 256 * t) / 8;
	cic->ttime_mean = (cic->ttime_total + 128) / cic->ttime_samples;
}

void update_seektime(cfq_io_context* cic, request* rq)
{
	u32 pos = rq->pos_sector, last = cic->last_request_pos;
	u64 sdist = pos >= last ? pos - last : last - pos;
	// Early samples may be far apart; later ones are capped closer.
	if (cic->seek_samples <= 60)
		sdist = min_t<u64>(sdist, static_cast<u64>(cic->seek_mean) * 4 + 2 * 1024 * 1024);
	else
		sdist = min_t<u64>(sdist, static_cast<u64>(cic->seek_mean) * 4 + 2 * 1024 * 64);
	// The cap above is chosen from the weight before this update: it reads 0, 32 and 60 for the
	// first three samples, which get the wide cap, and 84 for the fourth, which gets the narrow
	// one.
	cic->seek_samples = (7 * cic->seek_samples + 256) / 8;
	cic->seek_total = (7 * cic->seek_total + 256 * sdist) / 8;
	cic->seek_mean = static_cast<u32>((cic->seek_total + cic->seek_samples / 2) / cic->seek_samples);
}

void update_idle_window(cfq_sched* cd, cfq_queue* q, cfq_io_context* cic)
{
	if (!qflag(q, CFQQ_SYNC) || class_idle(q))
		return;
	bool on = qflag(q, CFQQ_IDLE_WINDOW);
	// These conditions rule idling out whatever the think time says. Otherwise the mean decides
	// once it has enough samples, and until then the window stays as it was.
	if (!atomic_read(&cic->ioc->task_count) || !cd->slice_idle || (cd->hw_tag && cic_seeky(cic)))
		on = false;
	else if (cic->ttime_samples > SAMPLE_VALID)
		on = cic->ttime_mean <= cd->slice_idle;
	if (on)
		qset(q, CFQQ_IDLE_WINDOW);
	else
		qclear(q, CFQQ_IDLE_WINDOW);
}

bool should_preempt(cfq_sched* cd, cfq_queue* nq, request* rq)
{
	cfq_queue* a = cd->active_queue;
	if (!a)
		return false;
	if (slice_used(a))
		return true;
	// An idle-class queue preempts nothing except a slice that has already run out, which was
	// tested above.
	if (class_idle(nq))
		return false;
	if (class_idle(a))
		return true;
	if (rq_is_sync(rq) && !qflag(a, CFQQ_SYNC))
		return true;
	if (rq_is_meta(rq) && !a->meta_pending)
		return true;
	if (class_rt(nq) && !class_rt(a))
		return true;
	// Beyond this point only a disk kept idle can be taken over, by a request lying near enough.
	if (!cd->active_cic || !qflag(a, CFQQ_WAIT_REQUEST))
		return false;
	cfq_io_context* cic = cd->active_cic;
	if (cic_seek_valid(cic)) {
		u32 pos = rq->pos_sector, last = cd->last_position;
		u32 dist = pos >= last ? pos - last : last - pos;
		// Near means within the waiting process's own mean seek distance, so going there costs no
		// more than its usual next request would.
		if (dist <= cic->seek_mean)
			return true;
	}
	return false;
}

void preempt_queue(cfq_sched* cd, cfq_queue* q)
{
	// Expiring first leaves no active queue, so the next select_queue takes the leftmost one, and
	// the key of 0 given below puts this queue first in its class.
	slice_expired(cd, true);
	if (qflag(q, CFQQ_ON_RR))
		service_tree_add(cd, q, true);
	q->slice_end = 0;
	qset(q, CFQQ_SLICE_NEW);
	qset(q, CFQQ_MUST_DISPATCH);
}

void init_prio_data(cfq_queue* q, io_context* ioc);

void cfq_add_request(blk_queue* bq, request* rq)
{
	cfq_sched* cd = cfq_data(bq);
	cfq_queue* q = rq_queue(rq);
	cfq_io_context* cic = rq_cic(rq);
	// A pending priority change is applied first, so the queue joins the tree under its current
	// class.
	init_prio_data(q, cic->ioc);
	add_rq_rb(rq);
	rq->fifo_time = jiffies;
	list_add_tail(&rq->queue_link, &q->fifo);
	cd->rq_queued++;
	if (rq_is_meta(rq))
		q->meta_pending++;
	update_thinktime(cd, cic);
	update_seektime(cic, rq);
	update_idle_window(cd, q, cic);
	// Updated only after update_seektime, which measures from the end of the previous request.
	cic->last_request_pos = rq->pos_sector + rq->sector_count;
	if (q == cd->active_queue) {
		// This is the request the disk was kept idle for, so the timer is stopped and dispatch
		// starts at once.
		if (qflag(q, CFQQ_WAIT_REQUEST)) {
			qset(q, CFQQ_MUST_DISPATCH);
			del_timer(&cd->idle_slice_timer);
			blk_start_queueing(bq);
		}
	} else if (should_preempt(cd, q, rq)) {
		preempt_queue(cd, q);
		blk_start_queueing(bq);
	}
}

// ---- Framework hooks ----

cfq_io_context* cic_lookup(cfq_sched* cd, io_context* ioc);

int cfq_merge(blk_queue* bq, request** out, bio* b)
{
	cfq_sched* cd = cfq_data(bq);
	cfq_io_context* cic = cic_lookup(cd, current->io_context);
	if (!cic)
		return ELEVATOR_NO_MERGE;
	cfq_queue* q = cic->queues[bio_is_sync(b) ? SYNC : ASYNC];
	if (!q)
		return ELEVATOR_NO_MERGE;
	// Only a request that starts where the bio ends is looked for, which makes this a front merge,
	// and only in the task's own queue.
	u32 end = b->start_sector + (b->residual_size >> 9);
	request* rq = elv_rb_find(&q->sort_tree, end);
	if (rq && elv_rq_merge_ok(rq, b)) {
		*out = rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

void cfq_merged(blk_queue*, request* rq, int kind)
{
	if (kind == ELEVATOR_FRONT_MERGE) {
		// A front merge lowers the start sector, so the request has to be sorted in again.
		del_rq_rb(rq);
		add_rq_rb(rq);
	}
}

void cfq_merge_req(blk_queue*, request* rq, request* next)
{
	// The merged request takes over the earlier arrival: it moves beside next in the FIFO and
	// inherits its time before next is removed.
	if (!list_empty(&rq->queue_link) && !list_empty(&next->queue_link) &&
	    time_before(next->fifo_time, rq->fifo_time)) {
		list_move(&rq->queue_link, &next->queue_link);
		rq->fifo_time = next->fifo_time;
	}
	remove_request(next);
}

int cfq_allow_merge(blk_queue* bq, request* rq, bio* b)
{
	// A synchronous bio must not end up waiting inside an asynchronous request.
	if (bio_is_sync(b) && !rq_is_sync(rq))
		return 0;
	cfq_io_context* cic = cic_lookup(cfq_data(bq), current->io_context);
	return cic && cic->queues[bio_is_sync(b) ? SYNC : ASYNC] == rq_queue(rq);
}

void cfq_activate(blk_queue* bq, request* rq)
{
	cfq_sched* cd = cfq_data(bq);
	cd->rq_in_driver++;
	// The end of the request is where the head is taken to be when choose_req compares distances.
	cd->last_position = rq->pos_sector + rq->sector_count;
}

void cfq_deactivate(blk_queue* bq, request*)
{
	cfq_sched* cd = cfq_data(bq);
	WARN(!cd->rq_in_driver, "block/cfq-iosched: deactivation with none in the driver");
	cd->rq_in_driver--;
}

int cfq_queue_empty(blk_queue* bq) { return !cfq_data(bq)->busy_queues; }

void update_hw_tag(cfq_sched* cd)
{
	if (cd->rq_in_driver > cd->rq_in_driver_peak)
		cd->rq_in_driver_peak = cd->rq_in_driver;
	// With so few requests around, a low peak says nothing about the device, so no sample is
	// taken.
	if (cd->rq_queued <= HW_QUEUE_MIN && cd->rq_in_driver <= HW_QUEUE_MIN)
		return;
	// Fifty samples are passed over and the next one decides from the peak: at 5 or more in the
	// driver the device is taken to queue commands. Then a new round begins.
	if (cd->hw_tag_samples++ < HW_QUEUE_SAMPLES)
		return;
	cd->hw_tag = cd->rq_in_driver_peak >= HW_QUEUE_MIN;
	cd->hw_tag_samples = 0;
	cd->rq_in_driver_peak = 0;
}

void cfq_completed(blk_queue* bq, request* rq)
{
	cfq_queue* q = rq_queue(rq);
	cfq_sched* cd = q->owner;
	bool sync = rq_is_sync(rq);
	unsigned long now = jiffies;
	// Sampled before the counts drop, so the completing request is still included in the peak.
	update_hw_tag(cd);
	WARN(!cd->rq_in_driver, "block/cfq-iosched: completion with none in the driver");
	WARN(!q->dispatched, "block/cfq-iosched: completion of an undispatched queue");
	// This has to come before arm_slice_timer, which refuses to idle while any request is in the
	// driver.
	cd->rq_in_driver--;
	q->dispatched--;
	if (qflag(q, CFQQ_SYNC))
		cd->sync_flight--;
	if (sync)
		rq_cic(rq)->last_end_request = now;
	if (cd->active_queue == q) {
		if (qflag(q, CFQQ_SLICE_NEW)) {
			// The slice runs from the first completion, so the time needed to reach the queue's
			// first request is not charged to it.
			q->slice_end = now + static_cast<unsigned long>(prio_slice(cd, queue_kind(q), q->level));
			qclear(q, CFQQ_SLICE_NEW);
		}
		if (slice_used(q) || class_idle(q))
			slice_expired(cd, true);
		else if (sync && RB_EMPTY_ROOT(&q->sort_tree))
			arm_slice_timer(cd);
	}
	(void)bq;
	// With the driver empty, no later completion would restart dispatch, so it is scheduled here
	// if any queue is busy.
	if (!cd->rq_in_driver)
		schedule_dispatch(cd);
}

void idle_slice_timer(unsigned long data)
{
	auto* cd = reinterpret_cast<cfq_sched*>(data);
	spin_irqsave_guard g(cd->queue->guard_lock);
	if (cfq_queue* q = cd->active_queue) {
		if (slice_used(q)) {
			slice_expired(cd, false);
		} else if (!cd->busy_queues) {
			// Nobody else is waiting, so the active queue may keep its turn.
			return;
		} else if (!RB_EMPTY_ROOT(&q->sort_tree)) {
			qset(q, CFQQ_MUST_DISPATCH);
		} else {
			// The awaited request did not come in time and the turn goes to the next queue.
			slice_expired(cd, false);
		}
	}
	schedule_dispatch(cd);
}

void kick_work(work* w)
{
	cfq_sched* cd = container_of(w, &cfq_sched::unplug_work);
	spin_irqsave_guard g(cd->queue->guard_lock);
	blk_start_queueing(cd->queue);
}

// ---- Queues ----

void put_queue(cfq_queue* q)
{
	BUG_ON(atomic_read(&q->refs) <= 0);
	if (!atomic_dec_and_test(&q->refs))
		return;
	cfq_sched* cd = q->owner;
	BUG_ON(!RB_EMPTY_ROOT(&q->sort_tree));
	BUG_ON(q->allocated[0] + q->allocated[1]);
	BUG_ON(qflag(q, CFQQ_ON_RR));
	// The active pointer holds no reference of its own, so it has to be cleared before the queue
	// is freed.
	if (cd->active_queue == q) {
		slice_expired(cd, false);
		schedule_dispatch(cd);
	}
	kmem_cache_free(cfq_queue_cache, q);
}

void init_prio_data(cfq_queue* q, io_context* ioc)
{
	// Cheap to call on every request: work is done only after new_queue or changed_ioprio has set
	// the flag.
	if (!qflag(q, CFQQ_PRIO_CHANGED))
		return;
	bool was_rt = class_rt(q), was_idle = class_idle(q);
	task_struct* t = current;
	unsigned cls = ioprio_class(ioc->io_prio);
	if (cls > IOPRIO_CLASS_IDLE) {
		printk("<3>cfq: bad prio %x\n", cls);
		cls = IOPRIO_CLASS_NONE;
	}
	switch (cls) {
	case IOPRIO_CLASS_RT:
	case IOPRIO_CLASS_BE:
		q->level = static_cast<u16>(ioprio_data(ioc->io_prio));
		q->cls = static_cast<u16>(cls);
		break;
	case IOPRIO_CLASS_IDLE:
		q->cls = IOPRIO_CLASS_IDLE;
		q->level = 7;
		qclear(q, CFQQ_IDLE_WINDOW);
		break;
	default:
		// Without an explicit priority the level follows the nice value: -20 gives 0, 0 gives 4
		// and 19 gives 39 / 5 = 7.
		q->level = static_cast<u16>((task_nice(t) + 20) / 5);
		if (t->policy == SCHED_IDLE)
			q->cls = IOPRIO_CLASS_IDLE;
		else if (t->policy == SCHED_FIFO || t->policy == SCHED_RR)
			q->cls = IOPRIO_CLASS_RT;
		else
			q->cls = IOPRIO_CLASS_BE;
		break;
	}
	q->org_level = q->level;
	q->org_cls = q->cls;
	qclear(q, CFQQ_PRIO_CHANGED);
	// A queue already waiting in the service tree keeps the tree's order
	// and the real-time count true to its new class: the count is taken
	// and given back by the class a queue has when it joins and leaves.
	if (qflag(q, CFQQ_ON_RR) && (class_rt(q) != was_rt || class_idle(q) != was_idle)) {
		cfq_sched* cd = q->owner;
		if (was_rt)
			cd->busy_rt_queues--;
		if (class_rt(q))
			cd->busy_rt_queues++;
		if (!RB_EMPTY_NODE(&q->tree_node))
			tree_erase(cd, q);
		service_tree_add(cd, q, false);
	}
}

cfq_queue** async_slot(cfq_sched* cd, unsigned cls, unsigned level)
{
	switch (cls) {
	case IOPRIO_CLASS_RT:
		return &cd->async_queues[0][level];
	case IOPRIO_CLASS_BE:
		return &cd->async_queues[1][level];
	default:
		return &cd->async_idle_queue;
	}
}

cfq_queue* new_queue(cfq_sched* cd, bool sync, io_context* ioc, gfp_t gfp)
{
	auto* q = kmem_cache_zalloc_obj<cfq_queue>(cfq_queue_cache, gfp);
	if (!q)
		return nullptr;
	RB_CLEAR_NODE(&q->tree_node);
	q->sort_tree = rb_root{ nullptr };
	INIT_LIST_HEAD(&q->fifo);
	q->owner = cd;
	// Set so that the call below fills in class and level at once; the queue is in no tree yet, so
	// the reordering part is skipped.
	qset(q, CFQQ_PRIO_CHANGED);
	init_prio_data(q, ioc);
	if (sync) {
		if (!class_idle(q))
			qset(q, CFQQ_IDLE_WINDOW);
		qset(q, CFQQ_SYNC);
	}
	return q;
}

// Called with the queue lock held; a sleeping allocation drops it.  The
// queue already there is the context's own synchronous queue, or for
// asynchronous requests the shared queue in the class and level's slot --
// never the context's current asynchronous queue: a priority change asks
// for the queue of the new class and level, and being handed the old one
// back would keep the context where it was and pin the old queue in the
// new slot for every later writer of that class and level.
cfq_queue* find_alloc_queue(cfq_sched* cd, bool sync, io_context* ioc, gfp_t gfp, cfq_queue** slot) __no_lock_analysis
{
	auto existing = [&]() -> cfq_queue* {
		if (!sync)
			return *slot;
		cfq_io_context* cic = cic_lookup(cd, ioc);
		return cic ? cic->queues[SYNC] : nullptr;
	};
	for (;;) {
		if (cfq_queue* q = existing())
			return q;
		if (!(gfp & GFP_MAY_WAIT))
			return new_queue(cd, sync, ioc, gfp);
		// The lock cannot be held across a sleeping allocation, so another task may install a
		// queue meanwhile. That is why existing is asked again after relocking.
		spin_unlock_irq(cd->queue->guard_lock);
		cfq_queue* fresh = new_queue(cd, sync, ioc, gfp);
		spin_lock_irq(cd->queue->guard_lock);
		if (existing()) {
			// The spare has no references yet, so it goes straight back to the cache; put_queue
			// requires a positive count. The next pass returns the other task's queue.
			if (fresh)
				kmem_cache_free(cfq_queue_cache, fresh);
			continue;
		}
		WARN(!fresh, "block/cfq-iosched: sleeping queue allocation failed");
		return fresh;
	}
}

cfq_queue* get_queue(cfq_sched* cd, bool sync, io_context* ioc, gfp_t gfp)
{
	unsigned cls = ioprio_class(ioc->io_prio);
	// A context without a class uses the normal best-effort level, and a level out of range is
	// clamped to the last slot.
	unsigned level = cls != IOPRIO_CLASS_NONE ? ioprio_data(ioc->io_prio) : IOPRIO_NORM;
	if (cls == IOPRIO_CLASS_NONE)
		cls = IOPRIO_CLASS_BE;
	if (level >= IOPRIO_BE_NR)
		level = IOPRIO_BE_NR - 1;
	cfq_queue** slot = nullptr;
	cfq_queue* q = nullptr;
	if (!sync) {
		slot = async_slot(cd, cls, level);
		q = *slot;
	}
	if (!q) {
		q = find_alloc_queue(cd, sync, ioc, gfp, slot);
		if (!q)
			return nullptr;
	}
	// Filling an empty slot takes a reference for the slot itself; the one below is the caller's.
	// A queue found in the slot already has the first.
	if (slot && !*slot) {
		atomic_inc(&q->refs);
		*slot = q;
	}
	atomic_inc(&q->refs);
	return q;
}

// ---- Contexts ----

void cic_free_rcu(rcu_head* h)
{
	cfq_io_context* cic = container_of(h, &cfq_io_context::rcu);
	kmem_cache_free(cfq_ioc_cache, cic);
	atomic_dec(&live_contexts);
}

// Lookups read contexts under RCU without a lock, so the memory must outlive readers still
// running. live_contexts drops only in the callback.
void cic_free_later(cfq_io_context* cic) { call_rcu(&cic->rcu, cic_free_rcu); }

void exit_cic_queue(cfq_sched* cd, cfq_queue* q)
{
	if (q == cd->active_queue) {
		slice_expired(cd, false);
		schedule_dispatch(cd);
	}
	put_queue(q);
}

void detach_cic(cfq_sched* cd, cfq_io_context* cic)
{
	list_del_init(&cic->queue_link);
	// Clearing key marks the context dead for cic_lookup, while dead_key keeps the address under
	// which the radix tree still holds it.
	cic->dead_key = cic->key;
	cic->key = nullptr;
	if (cic->ioc->cfq_hint == cic)
		cic->ioc->cfq_hint = nullptr;
	for (int k : { ASYNC, SYNC }) {
		if (cic->queues[k]) {
			exit_cic_queue(cd, cic->queues[k]);
			cic->queues[k] = nullptr;
		}
	}
}

// Task exit: every context still linked is detached under its owner's lock.
void cfq_exit_io_context(io_context* ioc)
{
	rcu_read_lock();
	for (cfq_io_context* cic : list_items(&ioc->cfq_list, &cfq_io_context::ioc_link)) {
		cfq_sched* cd = cic->key;
		if (!cd)
			continue;
		spin_irqsave_guard g(cd->queue->guard_lock);
		if (cic->key)
			detach_cic(cd, cic);
	}
	rcu_read_unlock();
}

// Frees every (detached) context of an io_context.
void cfq_free_io_context(io_context* ioc)
{
	for (;;) {
		cfq_io_context* cic;
		{
			spin_irqsave_guard g(&ioc->lock);
			if (list_empty(&ioc->cfq_list))
				break;
			cic = list_entry(ioc->cfq_list.next, &cfq_io_context::ioc_link);
			// Contexts must be detached before they are freed; without dead_key the radix tree
			// entry could not be found.
			BUG_ON(!cic->dead_key);
			(void)radix_tree_delete(&ioc->cfq_tree, reinterpret_cast<unsigned long>(cic->dead_key));
			list_del_init(&cic->ioc_link);
			if (ioc->cfq_hint == cic)
				ioc->cfq_hint = nullptr;
		}
		cic_free_later(cic);
	}
}

void cfq_trim(io_context* ioc) { cfq_free_io_context(ioc); }

antic_task_stats_hooks cic_hooks = { cfq_free_io_context, cfq_exit_io_context };

cfq_io_context* cic_lookup(cfq_sched* cd, io_context* ioc)
{
	if (!ioc)
		return nullptr;
	rcu_read_guard rcu;
	auto* hint = static_cast<cfq_io_context*>(ioc->cfq_hint);
	// The hint saves the tree lookup for a task that keeps using the same disk.
	if (hint && hint->key == cd)
		return hint;
	for (;;) {
		auto* cic = static_cast<cfq_io_context*>(radix_tree_lookup(&ioc->cfq_tree, reinterpret_cast<unsigned long>(cd)));
		if (!cic)
			return nullptr;
		if (!cic->key) {
			// A context of an earlier instance at the same address.
			WARN(!list_empty(&cic->queue_link), "block/cfq-iosched: dead context still listed");
			{
				spin_irqsave_guard g(&ioc->lock);
				BUG_ON(ioc->cfq_hint == cic);
				(void)radix_tree_delete(&ioc->cfq_tree, reinterpret_cast<unsigned long>(cd));
				list_del_init(&cic->ioc_link);
			}
			cic_free_later(cic);
			// The stale entry is gone from the tree, so the next pass finds nothing and returns
			// null, letting get_cic link a new context.
			continue;
		}
		{
			spin_irqsave_guard g(&ioc->lock);
			ioc->cfq_hint = cic;
		}
		return cic;
	}
}

void changed_ioprio(io_context* ioc, cfq_io_context* cic)
{
	cfq_sched* cd = cic->key;
	if (!cd)
		return;
	spin_irqsave_guard g(cd->queue->guard_lock);
	if (cfq_queue* old = cic->queues[ASYNC]) {
		// Asynchronous queues are shared, so the context moves to the one for its new class and
		// level. If none can be allocated, it keeps the old one.
		if (cfq_queue* nq = get_queue(cd, false, ioc, GFP_ATOMIC)) {
			cic->queues[ASYNC] = nq;
			put_queue(old);
		}
	}
	// The synchronous queue is the context's own: it is only marked, and init_prio_data applies
	// the change at the next request.
	if (cfq_queue* s = cic->queues[SYNC])
		qset(s, CFQQ_PRIO_CHANGED);
}

// The current task's context for this instance, created and linked when
// missing; holds a reference on the io_context.
cfq_io_context* get_cic(cfq_sched* cd, gfp_t gfp)
{
	io_context* ioc = get_io_context(gfp, -1);
	if (!ioc)
		return nullptr;
	cfq_io_context* cic = cic_lookup(cd, ioc);
	if (!cic) {
		cic = kmem_cache_zalloc_obj<cfq_io_context>(cfq_ioc_cache, gfp);
		if (!cic) {
			put_io_context(ioc);
			return nullptr;
		}
		cic->last_end_request = jiffies;
		INIT_LIST_HEAD(&cic->queue_link);
		INIT_LIST_HEAD(&cic->ioc_link);
		// Counted before linking is tried, because the failure path frees through cic_free_later,
		// which counts down.
		atomic_inc(&live_contexts);
		// Memory for the tree is set aside beforehand, since the insertion runs under a spinlock
		// and cannot sleep.
		int err = radix_tree_preload(gfp);
		if (!err) {
			cic->ioc = ioc;
			cic->key = cd;
			{
				spin_irqsave_guard g(&ioc->lock);
				err = radix_tree_insert(&ioc->cfq_tree, reinterpret_cast<unsigned long>(cd), cic);
				if (!err) {
					list_add(&cic->ioc_link, &ioc->cfq_list);
					ioc->cfq_hooks = &cic_hooks;
				}
			}
			radix_tree_preload_end();
			if (!err) {
				spin_irqsave_guard g(cd->queue->guard_lock);
				list_add(&cic->queue_link, &cd->cic_list);
			}
		}
		if (err) {
			printk("<3>cfq: cic link failed!\n");
			cic_free_later(cic);
			put_io_context(ioc);
			return nullptr;
		}
	}
	// A change concerns every disk the io_context has used, so all its contexts are updated and
	// not just this one.
	if (ioc->prio_changed) {
		for (cfq_io_context* c : list_items(&ioc->cfq_list, &cfq_io_context::ioc_link))
			changed_ioprio(ioc, c);
		ioc->prio_changed = 0;
	}
	return cic;
}

int cfq_set_req(blk_queue* bq, request* rq, gfp_t gfp)
{
	cfq_sched* cd = cfq_data(bq);
	bool sync = rq_is_sync(rq);
	cfq_io_context* cic = get_cic(cd, gfp);
	spin_irqsave_guard g(bq->guard_lock);
	if (cic) {
		cfq_queue* q = cic->queues[sync];
		if (!q) {
			q = get_queue(cd, sync, cic->ioc, gfp);
			if (q)
				cic->queues[sync] = q;
		}
		if (q) {
			// The request now holds a reference on the queue, and also the io_context reference
			// taken in get_cic. cfq_put_req gives both back.
			q->allocated[rq_data_dir(rq)]++;
			atomic_inc(&q->refs);
			rq->sched_private = cic;
			rq->sched_private2 = q;
			return 0;
		}
		put_io_context(cic->ioc);
	}
	// On failure a dispatch is scheduled, so that queued requests move on and can free resources
	// before the caller tries again.
	schedule_dispatch(cd);
	return 1;
}

void cfq_put_req(request* rq)
{
	cfq_queue* q = rq_queue(rq);
	// A request that never passed cfq_set_req successfully has nothing to give back.
	if (!q)
		return;
	int rw = rq_data_dir(rq);
	BUG_ON(!q->allocated[rw]);
	q->allocated[rw]--;
	put_io_context(rq_cic(rq)->ioc);
	rq->sched_private = nullptr;
	rq->sched_private2 = nullptr;
	// Last, because dropping the final reference frees the queue.
	put_queue(q);
}

int cfq_may_queue(blk_queue* bq, int rw_flags)
{
	cfq_io_context* cic = cic_lookup(cfq_data(bq), current->io_context);
	if (!cic)
		return ELV_MQUEUE_MAY;
	cfq_queue* q = cic->queues[(rw_flags >> REQ_RW_SYNC) & 1 ? SYNC : ASYNC];
	if (!q)
		return ELV_MQUEUE_MAY;
	init_prio_data(q, cic->ioc);
	// No task carries a filesystem-exclusive mark here: the class and
	// level are always the saved ones.
	q->cls = q->org_cls;
	q->level = q->org_level;
	// The disk is being kept idle for this very queue, so its next request must get through even
	// if the pool is full. The flag grants this once per slice.
	if (qflag(q, CFQQ_WAIT_REQUEST) && !qflag(q, CFQQ_MUST_ALLOC_SLICE)) {
		qset(q, CFQQ_MUST_ALLOC_SLICE);
		return ELV_MQUEUE_MUST;
	}
	return ELV_MQUEUE_MAY;
}

// ---- The instance ----

void* cfq_init_queue(blk_queue* bq)
{
	auto* cd = kzalloc_obj<cfq_sched>(GFP_KERNEL);
	if (!cd)
		return nullptr;
	cd->queue = bq;
	cd->service_root = rb_root{ nullptr };
	INIT_LIST_HEAD(&cd->cic_list);
	setup_timer(&cd->idle_slice_timer, idle_slice_timer, reinterpret_cast<unsigned long>(cd));
	INIT_WORK(&cd->unplug_work, kick_work);
	// Command queuing is assumed until update_hw_tag has gathered enough samples to decide.
	cd->hw_tag = 1;
	cd->quantum = DEF_QUANTUM;
	cd->fifo_expire[ASYNC] = msecs_to_jiffies(DEF_FIFO_EXPIRE_MS[ASYNC]);
	cd->fifo_expire[SYNC] = msecs_to_jiffies(DEF_FIFO_EXPIRE_MS[SYNC]);
	cd->back_penalty = DEF_BACK_PENALTY;
	cd->back_max = DEF_BACK_MAX_KB;
	// The defaults from cfq_slab_setup are already in ticks and at least 1, so they are not
	// converted again.
	cd->slice[ASYNC] = slice_async_default;
	cd->slice[SYNC] = msecs_to_jiffies(DEF_SLICE_MS[SYNC]);
	cd->slice_async_rq = DEF_SLICE_ASYNC_RQ;
	cd->slice_idle = slice_idle_default;
	return cd;
}

void cfq_exit_queue(elevator* e)
{
	auto* cd = static_cast<cfq_sched*>(e->sched_data);
	blk_queue* bq = cd->queue;
	del_timer_sync(&cd->idle_slice_timer);
	kblockd_flush_work(&cd->unplug_work);
	{
		spin_irq_guard g(bq->guard_lock);
		// Drops the active queue and its io_context reference before the contexts and shared slots
		// give up theirs.
		slice_expired(cd, false);
		while (!list_empty(&cd->cic_list)) {
			cfq_io_context* cic = list_entry(cd->cic_list.next, &cfq_io_context::queue_link);
			detach_cic(cd, cic);
		}
		for (auto& row : cd->async_queues)
			for (cfq_queue*& q : row)
				if (q) {
					put_queue(q);
					q = nullptr;
				}
		if (cd->async_idle_queue) {
			put_queue(cd->async_idle_queue);
			cd->async_idle_queue = nullptr;
		}
	}
	// The teardown above may have scheduled dispatch again through exit_cic_queue or put_queue, so
	// timer and work are stopped a second time before the memory goes.
	del_timer_sync(&cd->idle_slice_timer);
	kblockd_flush_work(&cd->unplug_work);
	kfree(cd);
}

// ---- Tunables ----

cfq_sched* e_data(elevator* e) { return static_cast<cfq_sched*>(e->sched_data); }

// Milliseconds shown and given for times; a write below the bound stores
// the bound; no upper bound.
template <unsigned cfq_sched::*Field, bool Ms, unsigned Min>
struct cfq_var {
	static ssize_t show(elevator* e, char* page)
	{
		unsigned v = e_data(e)->*Field;
		return elv_var_show(Ms ? jiffies_to_msecs(v) : v, page);
	}
	static ssize_t store(elevator* e, const char* page, size_t count)
	{
		unsigned long v = elv_var_parse(page);
		// A bound of 0, as for slice_idle, lets everything through; a slice_idle of 0 turns idling
		// off.
		if (v < Min)
			v = Min;
		e_data(e)->*Field = Ms ? static_cast<unsigned>(msecs_to_jiffies(static_cast<unsigned>(v))) : static_cast<unsigned>(v);
		return static_cast<ssize_t>(count);
	}
};

// The counterpart for one element of an ASYNC and SYNC pair; these are all times, and a written 0
// becomes 1 ms.
template <unsigned (cfq_sched::*Array)[2], int Index>
struct cfq_slot {
	static ssize_t show(elevator* e, char* page) { return elv_var_show(jiffies_to_msecs((e_data(e)->*Array)[Index]), page); }
	static ssize_t store(elevator* e, const char* page, size_t count)
	{
		unsigned long v = elv_var_parse(page);
		if (v < 1)
			v = 1;
		(e_data(e)->*Array)[Index] = static_cast<unsigned>(msecs_to_jiffies(static_cast<unsigned>(v)));
		return static_cast<ssize_t>(count);
	}
};

using quantum_var = cfq_var<&cfq_sched::quantum, false, 1>;
using fifo_sync_var = cfq_slot<&cfq_sched::fifo_expire, SYNC>;
using fifo_async_var = cfq_slot<&cfq_sched::fifo_expire, ASYNC>;
using back_max_var = cfq_var<&cfq_sched::back_max, false, 0>;
using back_penalty_var = cfq_var<&cfq_sched::back_penalty, false, 1>;
using slice_sync_var = cfq_slot<&cfq_sched::slice, SYNC>;
using slice_async_var = cfq_slot<&cfq_sched::slice, ASYNC>;
using slice_async_rq_var = cfq_var<&cfq_sched::slice_async_rq, false, 1>;
using slice_idle_var = cfq_var<&cfq_sched::slice_idle, true, 0>;

// The entry with a null name ends the table.
elv_fs_entry cfq_attrs[] = {
	{ { "quantum", nullptr, 0644 }, quantum_var::show, quantum_var::store },
	{ { "fifo_expire_sync", nullptr, 0644 }, fifo_sync_var::show, fifo_sync_var::store },
	{ { "fifo_expire_async", nullptr, 0644 }, fifo_async_var::show, fifo_async_var::store },
	{ { "back_seek_max", nullptr, 0644 }, back_max_var::show, back_max_var::store },
	{ { "back_seek_penalty", nullptr, 0644 }, back_penalty_var::show, back_penalty_var::store },
	{ { "slice_sync", nullptr, 0644 }, slice_sync_var::show, slice_sync_var::store },
	{ { "slice_async", nullptr, 0644 }, slice_async_var::show, slice_async_var::store },
	{ { "slice_async_rq", nullptr, 0644 }, slice_async_rq_var::show, slice_async_rq_var::store },
	{ { "slice_idle", nullptr, 0644 }, slice_idle_var::show, slice_idle_var::store },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
};

} // namespace

iosched_type iosched_cfq = {
	.list = {},
	.ops = {
		.merge = cfq_merge, .merged = cfq_merged, .merge_req = cfq_merge_req, .allow_merge = cfq_allow_merge,
		.dispatch = cfq_dispatch, .add_req = cfq_add_request, .activate = cfq_activate,
		.deactivate = cfq_deactivate, .queue_empty = cfq_queue_empty, .completed = cfq_completed,
		.former = elv_rb_former_request, .latter = elv_rb_latter_request, .set_req = cfq_set_req,
		.put_req = cfq_put_req, .may_queue = cfq_may_queue, .init = cfq_init_queue, .exit = cfq_exit_queue,
		.trim = cfq_trim,
	},
	.attrs = cfq_attrs,
	.name = "cfq",
	.owner = nullptr,
};

int cfq_slab_setup()
{
	slice_async_default = static_cast<unsigned>(msecs_to_jiffies(DEF_SLICE_MS[ASYNC]));
	slice_idle_default = static_cast<unsigned>(msecs_to_jiffies(DEF_SLICE_IDLE_MS));
	// A time that converts to no ticks at all is raised to one.
	if (!slice_async_default)
		slice_async_default = 1;
	if (!slice_idle_default)
		slice_idle_default = 1;
	cfq_queue_cache = kmem_cache_create("cfq_queue", sizeof(cfq_queue), alignof(cfq_queue), 0, nullptr);
	cfq_ioc_cache = kmem_cache_create("cfq_io_context", sizeof(cfq_io_context), alignof(cfq_io_context), 0, nullptr);
	if (!cfq_queue_cache || !cfq_ioc_cache) {
		// One cache may exist without the other; it is destroyed and both pointers are cleared, so
		// nothing half set up remains.
		if (cfq_queue_cache)
			kmem_cache_destroy(cfq_queue_cache);
		if (cfq_ioc_cache)
			kmem_cache_destroy(cfq_ioc_cache);
		cfq_queue_cache = cfq_ioc_cache = nullptr;
		return -ENOMEM;
	}
	return 0;
}

int cfq_test_live_contexts() { return atomic_read(&live_contexts); }

long cfq_test_active_slice_left(blk_queue* bq)
{
	cfq_queue* q = cfq_data(bq)->active_queue;
	// Until the first completion slice_end is 0 and the difference would mean nothing, so -1 is
	// returned, as with no active queue.
	if (!q || qflag(q, CFQQ_SLICE_NEW))
		return -1;
	return static_cast<long>(q->slice_end - jiffies);
}

namespace {
cfq_queue* test_queue_of(blk_queue* bq, io_context* ioc, bool sync)
{
	spin_irq_guard g(bq->guard_lock);
	cfq_io_context* cic = cic_lookup(cfq_data(bq), ioc);
	return cic ? cic->queues[sync ? SYNC : ASYNC] : nullptr;
}
} // namespace

const void* cfq_test_queue(blk_queue* bq, io_context* ioc, bool sync) { return test_queue_of(bq, ioc, sync); }

int cfq_test_queue_prio(blk_queue* bq, io_context* ioc, bool sync)
{
	cfq_queue* q = test_queue_of(bq, ioc, sync);
	// Class and level are packed into one priority value; -1 means the io_context has no such
	// queue here.
	return q ? static_cast<int>(ioprio_value(q->cls, q->level)) : -1;
}
