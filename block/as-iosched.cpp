// The anticipatory scheduler, every request-based queue's default: reads
// (and synchronous writes) and asynchronous writes are served in batches of
// one class, each in a one-way sweep with short backward seeks, with FIFO
// deadlines; after a synchronous request completes the disk may stay idle
// a few milliseconds for the same task's next nearby request, as its
// think-time and seek statistics suggest.
#include <zuvex/atomic.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/elevator.h>
#include <zuvex/iocontext.h>
#include <zuvex/jiffies.h>
#include <zuvex/math64.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>
#include <zuvex/kernel.h>
#include <initializer_list>

namespace {

// Requests enter through as_add_request, which files them by class in a sector-ordered tree and a
// deadline list and updates the submitting task's statistics. as_dispatch picks the class and the
// request, or returns 0 to keep the disk idle, and as_send_to_dispatch moves the choice to the
// driver's queue. as_completed_request starts the waiting period and the batch clocks, so dispatch
// and completion steer each other through the shared antic_data. A wait ends by a suitable
// request, by the timer or by a dispatch; the first two rerun the queue through restart_work. This
// state relies on the queue lock.
constexpr int ASYNC = 0, SYNC = 1;
// Anticipation states.
constexpr int ANTIC_OFF = 0, ANTIC_WAIT_REQ = 1, ANTIC_WAIT_NEXT = 2, ANTIC_FINISHED = 3;
// Request states (sched_private2).
constexpr unsigned long AS_RQ_NEW = 0, AS_RQ_QUEUED = 1, AS_RQ_DISPATCHED = 2, AS_RQ_REMOVED = 4,
	AS_RQ_MERGED = 5, AS_RQ_POSTSCHED = 6;
// Task record bits.
constexpr unsigned AS_TASK_RUNNING = 0, AS_TASK_IOSTARTED = 1, AS_TASK_IORUNNING = 2;
constexpr unsigned long MAX_THINKTIME = 19;   // jiffies
constexpr u32 MAXBACK = 1024 * 1024;          // sectors a backward seek may cover
constexpr u32 BASE_WINDOW = 8192;             // sectors around the head counted as close

// One record per io_context, reached through ioc->antic_stats. The totals and weights are decaying
// sums scaled by 256, where each sample keeps 7/8 of the old value, so a weight climbs 0, 32, 60,
// 84 and levels off at 249. A weight of zero means no sample yet, and the queue-wide newcomer
// figures are used instead.
struct antic_task_stats {
	antic_task_stats_hooks hooks;
	unsigned long task_bits;
	int queued;
	// Counts requests between dispatch and activation only; antic_data's field of the same name
	// counts until completion.
	int dispatched;
	unsigned long last_end;
	unsigned long think_total;
	unsigned long think_weight;
	unsigned long think_mean;
	unsigned long seek_weight;
	u32 last_pos;
	u64 seek_sum;
	u32 seek_avg;
};
// ioc_stats casts the hooks pointer straight to the whole record, and as_stats_dtor frees the
// record through that same pointer, so hooks must stay the first member.
static_assert(__builtin_offsetof(antic_task_stats, hooks) == 0);

atomic_t live_task_records;

// Per-queue state. Two-element arrays are indexed by ASYNC and SYNC, and times are in jiffies.
struct antic_data {
	blk_queue* queue;
	rb_root sort_tree[2];
	list_head fifo[2];
	// The request each sweep would take next, kept up to date on add, removal and dispatch so that
	// as_dispatch need not search the tree. It must never point to a request that has left the
	// tree.
	request* next_pick[2];
	u32 head_sector[2];
	// The two chances run from 0 towards 256: an event moves x to (7x + 256) / 8, its opposite to
	// 7x / 8. Starting from 0, two events in a row give 32 and then 60.
	unsigned long exit_chance;
	unsigned long exit_alone_chance;
	unsigned long newcomer_think_total;
	unsigned long newcomer_think_mean;
	u64 newcomer_seek_total;
	u32 newcomer_seek_mean;
	unsigned long batch_expires;
	unsigned long last_fifo_check[2];
	// Set when the batch changes class while requests of the old class may still be with the
	// driver; nothing more is dispatched until those have completed.
	int class_switch_pending;
	// Set when a read batch has begun but its time limit has not: the limit starts with the first
	// completed read, and until then the batch cannot expire.
	int batch_clock_pending;
	int batch_class;
	long write_batch_size;
	int write_count_left;
	int write_batch_starved;
	int antic_state;
	unsigned long wait_started;
	wheel_timer wait_timer;
	work restart_work;
	// The task whose next request is worth waiting for, taken from the last synchronous dispatch.
	// The queue holds a reference, dropped on an asynchronous dispatch or in as_exit_queue.
	io_context* antic_ioc;
	// Tells whether a request of antic_ioc has completed since the last dispatch; wait_started is
	// meaningful only while this is set.
	int waited_done;
	int dispatched;
	unsigned long fifo_window[2];
	unsigned long batch_window[2];
	unsigned long antic_expire;
};

antic_data* as_data(blk_queue* q) { return static_cast<antic_data*>(q->elevator->sched_data); }
io_context* rq_ioc(request* rq) { return static_cast<io_context*>(rq->sched_private); }
antic_task_stats* ioc_stats(io_context* ioc)
{
	return ioc ? reinterpret_cast<antic_task_stats*>(ioc->antic_stats) : nullptr;
}
unsigned long rq_state(request* rq) { return reinterpret_cast<unsigned long>(rq->sched_private2); }
void rq_set_state(request* rq, unsigned long s) { rq->sched_private2 = reinterpret_cast<void*>(s); }
int rq_class(const request* rq) { return rq_is_sync(rq) ? SYNC : ASYNC; }

void as_stats_dtor(io_context* ioc)
{
	kfree(ioc->antic_stats);
	ioc->antic_stats = nullptr;
	atomic_dec(&live_task_records);
}

// The record outlives the task, since requests in flight may still hold the context. Clearing the
// bit lets as_should_stop_waiting see that the task itself will send nothing more.
void as_stats_exit(io_context* ioc)
{
	antic_task_stats* s = ioc_stats(ioc);
	WARN(!test_bit(AS_TASK_RUNNING, &s->task_bits), "block/as-iosched: task record already exited");
	clear_bit(AS_TASK_RUNNING, &s->task_bits);
}

// The caller's context with a reference and its task record, created when
// missing; none when either cannot be had.
io_context* as_task_context_get()
{
	io_context* ioc = get_io_context(GFP_ATOMIC, -1);
	if (!ioc)
		return nullptr;
	if (!ioc->antic_stats) {
		auto* s = static_cast<antic_task_stats*>(kzalloc(sizeof(antic_task_stats), GFP_ATOMIC));
		if (!s) {
			put_io_context(ioc);
			return nullptr;
		}
		s->hooks.dtor = as_stats_dtor;
		s->hooks.exit = as_stats_exit;
		set_bit(AS_TASK_RUNNING, &s->task_bits);
		atomic_inc(&live_task_records);
		ioc->antic_stats = &s->hooks;
	}
	return ioc;
}

// The better next request of one class seen from the head.
request* as_pick_closer(antic_data* ad, request* r1, request* r2)
{
	if (!r1 || r1 == r2)
		return r2;
	if (!r2)
		return r1;
	u32 last = ad->head_sector[rq_class(r1)];
	u32 s1 = r1->pos_sector, s2 = r2->pos_sector;
	bool wrap1 = false, wrap2 = false;
	u64 d1 = 0, d2 = 0;
	if (s1 >= last)
		d1 = s1 - last;
	else if (last - s1 <= MAXBACK)
		d1 = 2ull * (last - s1);
	else
		wrap1 = true;
	if (s2 >= last)
		d2 = s2 - last;
	else if (last - s2 <= MAXBACK)
		d2 = 2ull * (last - s2);
	else
		wrap2 = true;
	if (!wrap1 && wrap2)
		return r1;
	if (wrap1 && !wrap2)
		return r2;
	if (wrap1 && wrap2)
		return s1 <= s2 ? r1 : r2;
	if (d1 < d2)
		return r1;
	if (d2 < d1)
		return r2;
	return s1 >= s2 ? r1 : r2;
}

// Compares the tree neighbours of rq, wrapping to the lowest sector when rq is the last. The
// result is null if rq is alone in its tree. rq must still be linked, as its own node is the
// starting point.
request* as_next_in_sweep(antic_data* ad, request* rq)
{
	rb_root* root = &ad->sort_tree[rq_class(rq)];
	rbtree_node* n = rb_next(&rq->sort_node);
	request* next = nullptr;
	if (n) {
		next = rb_entry_rq(n);
	} else if (rbtree_node* first = rb_first(root); first && first != &rq->sort_node) {
		next = rb_entry_rq(first);
	}
	rbtree_node* p = rb_prev(&rq->sort_node);
	return as_pick_closer(ad, next, p ? rb_entry_rq(p) : nullptr);
}

// Must run before the caller counts rq in s->queued, because think time is measured only when the
// task has nothing else outstanding.
void as_record_history(antic_data* ad, antic_task_stats* s, request* rq)
{
	if (!rq_is_sync(rq) || !s)
		return;
	// Think time is the gap since the task's last completion, capped so that one long pause, say
	// 40 jiffies counted as 19, cannot dominate the mean. It stays 0 while other requests are
	// outstanding or none has completed yet. The task's very first request gives no sample, having
	// no earlier position or completion to compare with.
	unsigned long t = 0;
	bool update = true;
	if (test_bit(AS_TASK_IORUNNING, &s->task_bits)) {
		if (!s->queued && !s->dispatched) {
			t = jiffies - s->last_end;
			if (t > MAX_THINKTIME)
				t = MAX_THINKTIME;
		}
	} else if (!test_bit(AS_TASK_IOSTARTED, &s->task_bits)) {
		update = false;
	}
	if (update) {
		// A first sample also feeds the queue-wide newcomer averages, and it proves that this task
		// came back, so exit_chance falls.
		if (!s->think_weight) {
			ad->newcomer_think_total = (7 * ad->newcomer_think_total + 256 * t) / 8;
			ad->newcomer_think_mean = ad->newcomer_think_total / 256;
			ad->exit_chance = 7 * ad->exit_chance / 8;
		}
		s->think_weight = (7 * s->think_weight + 256) / 8;
		s->think_total = (7 * s->think_total + 256 * t) / 8;
		s->think_mean = (s->think_total + 128) / s->think_weight;

		u32 sector = rq->pos_sector;
		u64 d = sector >= s->last_pos ? sector - s->last_pos : s->last_pos - sector;
		if (!s->seek_weight) {
			ad->newcomer_seek_total = (7 * ad->newcomer_seek_total + 256 * d) / 8;
			ad->newcomer_seek_mean = static_cast<u32>(ad->newcomer_seek_total / 256);
		}
		// Limits the pull of a single long seek. The first three samples, taken at weights 0, 32
		// and 60, get the wide allowance; later ones may exceed four times the current average by
		// 131072 sectors at most.
		u64 cap = 4ull * s->seek_avg + (s->seek_weight <= 60 ? 2097152 : 131072);
		if (d > cap)
			d = cap;
		s->seek_weight = (7 * s->seek_weight + 256) / 8;
		s->seek_sum = (7 * s->seek_sum + 256 * d) / 8;
		s->seek_avg = static_cast<u32>(div64_u64(s->seek_sum + s->seek_weight / 2, s->seek_weight));
	}
	s->last_pos = rq_end_sector(rq);
	set_bit(AS_TASK_IOSTARTED, &s->task_bits);
}

// The longer the disk has already idled, the farther away a request may be and still count as
// close. At a delay of 2 jiffies the window is 8192 << 2 = 32768 sectors, reaching 16384 behind
// the head and 32768 ahead. Outside the window, a distance below the task's usual seek still
// qualifies.
bool as_request_close(antic_data* ad, antic_task_stats* s, request* rq)
{
	u32 last = ad->head_sector[ad->batch_class];
	unsigned long delay = 0;
	if (ad->antic_state != ANTIC_OFF && ad->waited_done)
		delay = jiffies - ad->wait_started;
	u64 window;
	if (!delay)
		window = BASE_WINDOW;
	else if (delay <= 20 && delay <= ad->antic_expire)
		window = static_cast<u64>(BASE_WINDOW) << delay;
	else
		return true;
	s64 sector = rq->pos_sector;
	s64 l = last;
	if (sector >= l - static_cast<s64>(window / 2) && sector <= l + static_cast<s64>(window))
		return true;
	u64 dist = sector >= l ? static_cast<u64>(sector - l) : static_cast<u64>(l - sector);
	u32 avg = s->seek_weight ? s->seek_avg : ad->newcomer_seek_mean;
	return dist < avg;
}

// Whether rq (or none) ends the wait for antic_ioc's next request.
bool as_should_stop_waiting(antic_data* ad, request* rq)
{
	io_context* ioc = ad->antic_ioc;
	if (rq && rq_ioc(rq) == ioc && ioc)
		return true;
	if (ad->waited_done) {
		long since = static_cast<long>(jiffies - ad->wait_started);
		if (since < 0)
			since = -since;
		if (static_cast<unsigned long>(since) >= ad->antic_expire)
			return true;
	}
	antic_task_stats* s = ioc_stats(ioc);
	if (!s)
		return false;
	// The awaited task already has a request in the scheduler or on its way to the driver, so
	// there is nothing left to wait for.
	if (s->queued || s->dispatched)
		return true;
	bool gone = !test_bit(AS_TASK_RUNNING, &s->task_bits);
	if (rq && rq_is_sync(rq) && as_request_close(ad, s, rq)) {
		if (gone) {
			if (!s->think_weight)
				ad->exit_chance = (7 * ad->exit_chance + 256) / 8;
			ad->exit_alone_chance = 7 * ad->exit_alone_chance / 8;
		}
		// A nearby request from another task is entered in the awaited task's history, so
		// processes that read the same area in turn are judged as one stream.
		as_record_history(ad, s, rq);
		return true;
	}
	// For a task that has exited, only a cooperating process could still bring a nearby request;
	// the wait ends once the odds of none appearing pass one half (128 of 256).
	if (gone) {
		if (!s->think_weight)
			ad->exit_chance = (7 * ad->exit_chance + 256) / 8;
		if (ad->exit_alone_chance > 128)
			return true;
	}
	// Without samples of its own the task is judged by the queue's averages. The product limit is
	// 128 * 256: chances of 200 and 200 give 40000 and end the wait, 160 and 200 give 32000 and do
	// not.
	if (!s->think_weight)
		return ad->newcomer_think_mean > ad->antic_expire || ad->exit_chance * ad->exit_alone_chance > 32768;
	return s->think_mean > ad->antic_expire;
}

// The timer runs only in ANTIC_WAIT_NEXT. ANTIC_FINISHED keeps as_dispatch from starting another
// wait until a dispatch resets the state. The queue is rerun from a work item because callers
// already hold the queue lock, which as_restart_work takes itself.
void as_end_waiting(antic_data* ad)
{
	if (ad->antic_state == ANTIC_WAIT_REQ || ad->antic_state == ANTIC_WAIT_NEXT) {
		if (ad->antic_state == ANTIC_WAIT_NEXT)
			del_timer(&ad->wait_timer);
		ad->antic_state = ANTIC_FINISHED;
		kblockd_schedule_work(ad->queue, &ad->restart_work);
	}
}

void as_restart_work(work* w)
{
	antic_data* ad = container_of(w, &antic_data::restart_work);
	blk_queue* q = ad->queue;
	spin_irqsave_guard g(q->guard_lock);
	blk_start_queueing(q);
}

void as_antic_timeout(unsigned long data)
{
	auto* ad = reinterpret_cast<antic_data*>(data);
	blk_queue* q = ad->queue;
	spin_irqsave_guard g(q->guard_lock);
	// The wait may have ended between the timer firing and the lock being taken; the state then
	// shows it and the statistics must not be touched.
	if (ad->antic_state != ANTIC_WAIT_REQ && ad->antic_state != ANTIC_WAIT_NEXT)
		return;
	ad->antic_state = ANTIC_FINISHED;
	kblockd_schedule_work(q, &ad->restart_work);
	// Nothing useful came in time, which raises the chance that new tasks exit early and, if this
	// task is gone, that no other process carries on for it.
	if (antic_task_stats* s = ioc_stats(ad->antic_ioc)) {
		if (!s->think_weight)
			ad->exit_chance = (7 * ad->exit_chance + 256) / 8;
		if (!test_bit(AS_TASK_RUNNING, &s->task_bits))
			ad->exit_alone_chance = (7 * ad->exit_alone_chance + 256) / 8;
	}
}

void as_remove_queued(antic_data* ad, request* rq)
{
	int cls = rq_class(rq);
	// The successor has to be found while rq is still in the tree.
	if (ad->next_pick[cls] == rq)
		ad->next_pick[cls] = as_next_in_sweep(ad, rq);
	if (ad->next_pick[cls] == rq)
		ad->next_pick[cls] = nullptr;
	list_del_init(&rq->queue_link);
	elv_rb_del(&ad->sort_tree[cls], rq);
	if (antic_task_stats* s = ioc_stats(rq_ioc(rq)))
		s->queued--;
}

// Every operation of a scheduler runs under its queue's lock.
void as_send_to_dispatch(antic_data* ad, request* rq)
{
	blk_queue_lock_held(ad->queue);
	int cls = rq_class(rq);
	// This has to come before the state is reset, since it reads the state to decide whether a
	// timer must be stopped.
	as_end_waiting(ad);
	ad->antic_state = ANTIC_OFF;
	ad->head_sector[cls] = rq_end_sector(rq);
	if (cls == SYNC) {
		io_context* ioc = rq_ioc(rq);
		if (ioc)
			copy_io_context(&ad->antic_ioc, &ioc);
	} else {
		put_io_context(ad->antic_ioc);
		ad->antic_ioc = nullptr;
		if (ad->write_count_left)
			ad->write_count_left--;
	}
	ad->waited_done = 0;
	request* next = as_next_in_sweep(ad, rq);
	// The successor is chosen from the new head position and saved across as_remove_queued, which
	// may recompute next_pick on its own.
	ad->next_pick[cls] = next == rq ? nullptr : next;
	request* keep = ad->next_pick[cls];
	as_remove_queued(ad, rq);
	ad->next_pick[cls] = keep;
	elv_dispatch_sort(ad->queue, rq);
	rq_set_state(rq, AS_RQ_DISPATCHED);
	if (antic_task_stats* s = ioc_stats(rq_ioc(rq)))
		s->dispatched++;
	ad->dispatched++;
}

void as_add_rq_rb(antic_data* ad, request* rq)
{
	// A request for a sector already queued sends the older one on.
	while (request* alias = elv_rb_add(&ad->sort_tree[rq_class(rq)], rq)) {
		as_send_to_dispatch(ad, alias);
		as_end_waiting(ad);
	}
}

void as_add_request(blk_queue* q, request* rq)
{
	antic_data* ad = as_data(q);
	int cls = rq_class(rq);
	rq_set_state(rq, AS_RQ_NEW);
	io_context* ioc = as_task_context_get();
	rq->sched_private = ioc;
	if (antic_task_stats* s = ioc_stats(ioc)) {
		as_record_history(ad, s, rq);
		s->queued++;
	}
	as_add_rq_rb(ad, rq);
	rq->fifo_time = jiffies + ad->fifo_window[cls];
	list_add_tail(&rq->queue_link, &ad->fifo[cls]);
	// Only the newcomer can beat the current pick, so a single comparison is enough.
	ad->next_pick[cls] = as_pick_closer(ad, ad->next_pick[cls], rq);
	if ((ad->antic_state == ANTIC_WAIT_REQ || ad->antic_state == ANTIC_WAIT_NEXT) &&
	    as_should_stop_waiting(ad, rq))
		as_end_waiting(ad);
	rq_set_state(rq, AS_RQ_QUEUED);
}

// Looks at the deadline at most once per fifo_window: after a check at 1000 with a window of 125,
// calls before 1125 return false. This keeps a backlog of late requests from breaking up the sweep
// at every dispatch. The call has a side effect, as a real check restarts the interval.
bool as_fifo_expired(antic_data* ad, int cls)
{
	if (list_empty(&ad->fifo[cls]))
		return false;
	unsigned long now = jiffies;
	long since = static_cast<long>(now - ad->last_fifo_check[cls]);
	if (since < 0)
		since = -since;
	if (static_cast<unsigned long>(since) < ad->fifo_window[cls])
		return false;
	ad->last_fifo_check[cls] = now;
	request* rq = rq_entry_fifo(ad->fifo[cls].next);
	return time_after(now, rq->fifo_time);
}

// Adapts the write quota so that a batch lasts about its window b. With b = 125, an expiry passed
// 300 jiffies ago gives t = 425, above 375, and the quota is halved; passed 5 ago gives t = 130
// and one less. An expiry still 100 ahead gives t = 25 and doubles the quota, but only if it was
// used up.
void as_update_write_batch(antic_data* ad)
{
	long b = static_cast<long>(ad->batch_window[ASYNC]);
	long t = static_cast<long>(jiffies - ad->batch_expires) + b;
	if (t < 0)
		t = 0;
	if (t > b && !ad->write_batch_starved) {
		if (t > 3 * b)
			ad->write_batch_size /= 2;
		else
			ad->write_batch_size--;
	} else if (t < b && ad->write_count_left == 0) {
		if (b > 3 * t)
			ad->write_batch_size *= 2;
		else
			ad->write_batch_size++;
	}
	// Without this floor, halving 1 would give 0, which doubling could never raise again.
	if (ad->write_batch_size < 1)
		ad->write_batch_size = 1;
}

int as_dispatch(blk_queue* q, int force)
{
	antic_data* ad = as_data(q);
	bool reads = !list_empty(&ad->fifo[SYNC]);
	bool writes = !list_empty(&ad->fifo[ASYNC]);
	request* rq;
	// A forced call drains both classes, ignoring waits, batches and deadlines, and returns how
	// many requests were moved. The loop ends because each dispatch replaces next_pick, with null
	// after the last request.
	if (force) {
		int n = 0;
		ad->batch_class = SYNC;
		ad->class_switch_pending = ad->batch_clock_pending = 0;
		for (int cls : { SYNC, ASYNC }) {
			while (ad->next_pick[cls]) {
				as_send_to_dispatch(ad, ad->next_pick[cls]);
				n++;
			}
			ad->last_fifo_check[cls] = jiffies;
		}
		return n;
	}
	// The write batch ran dry or used its quota with no reader competing, so its length says
	// nothing about the quota being too large; the flag blocks the shrinking in
	// as_update_write_batch.
	if (ad->batch_class == ASYNC && !reads && (!ad->write_count_left || !writes))
		ad->write_batch_starved = 1;
	if ((!reads && !writes) || ad->antic_state == ANTIC_WAIT_REQ || ad->antic_state == ANTIC_WAIT_NEXT ||
	    ad->class_switch_pending)
		return 0;
	{
		bool expired = false;
		// A batch can end by time or quota only while both classes have requests; otherwise there
		// is nobody to yield to.
		if (reads && writes && !ad->class_switch_pending && !ad->batch_clock_pending) {
			expired = time_after(jiffies, ad->batch_expires);
			if (ad->batch_class == ASYNC && !ad->write_count_left)
				expired = true;
		}
		if (!expired) {
			rq = ad->next_pick[ad->batch_class];
			// An antic_expire of 0 turns waiting off. An overdue read goes out before any wait is
			// considered, and the jump skips fifo_check because the oldest request is already
			// chosen.
			if (ad->batch_class == SYNC && ad->antic_expire) {
				if (as_fifo_expired(ad, SYNC)) {
					rq = rq_entry_fifo(ad->fifo[SYNC].next);
					goto switch_check;
				}
				if (ad->antic_ioc && ad->antic_state != ANTIC_FINISHED && !as_should_stop_waiting(ad, rq)) {
					// Wait for the last reader's next request.
					if (ad->antic_state == ANTIC_OFF) {
						// If the awaited task's request has completed, the limit counts from that
						// completion, not from now. Otherwise no timer is set yet, and
						// as_completed_request starts it.
						if (!ad->antic_ioc || ad->waited_done) {
							mod_timer(&ad->wait_timer, ad->wait_started + ad->antic_expire);
							ad->antic_state = ANTIC_WAIT_NEXT;
						} else {
							ad->antic_state = ANTIC_WAIT_REQ;
						}
					}
					return 0;
				}
			}
			if (rq) {
				// With no writes queued the read batch's limit moves forward at each dispatch, so
				// a write arriving later meets a full read window.
				if (reads && !writes)
					ad->batch_expires = jiffies + ad->batch_window[SYNC];
				goto fifo_check;
			}
		}
	}
	// A new batch.
	if (reads) {
		// With both classes waiting, a finished read batch is followed by writes and a finished
		// write batch by reads.
		if (writes && ad->batch_class == SYNC)
			goto dispatch_writes;
		if (ad->batch_class == ASYNC)
			ad->class_switch_pending = 1;
		ad->batch_class = SYNC;
		rq = rq_entry_fifo(ad->fifo[SYNC].next);
		ad->last_fifo_check[SYNC] = jiffies;
		goto fifo_check;
	}
dispatch_writes:
	if (ad->batch_class == SYNC) {
		ad->class_switch_pending = 1;
		ad->batch_clock_pending = 0;
	}
	ad->batch_class = ASYNC;
	ad->write_count_left = static_cast<int>(ad->write_batch_size);
	ad->write_batch_starved = 0;
	rq = rq_entry_fifo(ad->fifo[ASYNC].next);
	ad->last_fifo_check[ASYNC] = jiffies;
fifo_check:
	if (as_fifo_expired(ad, ad->batch_class))
		rq = rq_entry_fifo(ad->fifo[ad->batch_class].next);
switch_check:
	// The new batch waits until the old class has drained, so its time is not charged with the
	// other's requests. On return 0 rq stays queued, and the last completion reruns the queue.
	if (ad->class_switch_pending) {
		if (ad->dispatched > 0)
			return 0;
		ad->class_switch_pending = 0;
		if (ad->batch_class == SYNC)
			ad->batch_clock_pending = 1;
		else
			ad->batch_expires = jiffies + ad->batch_window[ASYNC];
	}
	as_send_to_dispatch(ad, rq);
	return 1;
}

void as_completed_request(blk_queue* q, request* rq)
{
	antic_data* ad = as_data(q);
	if (rq_state(rq) != AS_RQ_REMOVED) {
		WARN(1, "block/as-iosched: rq->state %d\n", static_cast<int>(rq_state(rq)));
		return;
	}
	// This is the last outstanding request of the old class: the switch is complete and the queue
	// may run again.
	if (ad->class_switch_pending && ad->dispatched == 1) {
		ad->batch_expires = jiffies + ad->batch_window[ad->batch_class];
		kblockd_schedule_work(q, &ad->restart_work);
		ad->class_switch_pending = 0;
		if (ad->batch_class == SYNC)
			ad->batch_clock_pending = 1;
	}
	ad->dispatched--;
	// The first completion of a new read batch settles the quota for the next write batch and then
	// starts the read clock. The quota must be computed first, because it reads batch_expires
	// before that is overwritten.
	if (ad->batch_clock_pending && rq_class(rq) == ad->batch_class) {
		as_update_write_batch(ad);
		ad->batch_expires = jiffies + ad->batch_window[SYNC];
		ad->batch_clock_pending = 0;
	}
	io_context* ioc = rq_ioc(rq);
	if (ioc && ioc == ad->antic_ioc) {
		ad->wait_started = jiffies;
		ad->waited_done = 1;
		if (ad->antic_state == ANTIC_WAIT_REQ) {
			mod_timer(&ad->wait_timer, jiffies + ad->antic_expire);
			ad->antic_state = ANTIC_WAIT_NEXT;
		}
	}
	if (ioc) {
		if (rq_is_sync(rq)) {
			if (antic_task_stats* s = ioc_stats(ioc)) {
				set_bit(AS_TASK_IORUNNING, &s->task_bits);
				s->last_end = jiffies;
			}
		}
		// Releases the reference taken in as_add_request; the pointer is cleared first so that the
		// request no longer leads to the context.
		rq->sched_private = nullptr;
		put_io_context(ioc);
	}
	rq_set_state(rq, AS_RQ_POSTSCHED);
}

// Looks for a queued request that begins where the bio ends. A bio at sector 1000 with 4096 bytes
// ends at 1008, so a request starting at 1008 can be extended to the front. Only the tree of the
// bio's own class is searched.
int as_merge(blk_queue* q, request** out, bio* b)
{
	antic_data* ad = as_data(q);
	bool sync = !bio_data_dir_write(b) || (b->rw_flags & (1u << BIO_RW_SYNC));
	u32 end = b->start_sector + (b->residual_size >> 9);
	request* rq = elv_rb_find(&ad->sort_tree[sync ? SYNC : ASYNC], end);
	if (rq && elv_rq_merge_ok(rq, b)) {
		*out = rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

void as_merged_request(blk_queue* q, request* rq, int kind)
{
	antic_data* ad = as_data(q);
	// A front merge lowers the start sector, which is the tree key, so the request must be taken
	// out and inserted again. Another request already at the new sector is then dispatched.
	if (kind == ELEVATOR_FRONT_MERGE) {
		elv_rb_del(&ad->sort_tree[rq_class(rq)], rq);
		as_add_rq_rb(ad, rq);
	}
}

void as_merged_requests(blk_queue* q, request* rq, request* next)
{
	antic_data* ad = as_data(q);
	// The surviving request takes over the earlier deadline together with its place in the list,
	// which keeps the list in deadline order.
	if (!list_empty(&rq->queue_link) && !list_empty(&next->queue_link) &&
	    time_before(next->fifo_time, rq->fifo_time)) {
		list_move(&rq->queue_link, &next->queue_link);
		rq->fifo_time = next->fifo_time;
	}
	// Has to precede the release of the context, through which it lowers the task's queued count.
	as_remove_queued(ad, next);
	if (io_context* ioc = rq_ioc(next)) {
		next->sched_private = nullptr;
		put_io_context(ioc);
	}
	rq_set_state(next, AS_RQ_MERGED);
}

void as_activate_request(blk_queue*, request* rq)
{
	WARN(rq_state(rq) != AS_RQ_DISPATCHED, "block/as-iosched: activating a request in state %d",
		static_cast<int>(rq_state(rq)));
	rq_set_state(rq, AS_RQ_REMOVED);
	if (antic_task_stats* s = ioc_stats(rq_ioc(rq)))
		s->dispatched--;
}

// Undoes as_activate_request when the driver hands a request back, so that a later activation
// finds the expected state and count.
void as_deactivate_request(blk_queue*, request* rq)
{
	WARN(rq_state(rq) != AS_RQ_REMOVED, "block/as-iosched: deactivating a request in state %d",
		static_cast<int>(rq_state(rq)));
	rq_set_state(rq, AS_RQ_DISPATCHED);
	if (antic_task_stats* s = ioc_stats(rq_ioc(rq)))
		s->dispatched++;
}

int as_queue_empty(blk_queue* q)
{
	antic_data* ad = as_data(q);
	return list_empty(&ad->fifo[ASYNC]) && list_empty(&ad->fifo[SYNC]);
}

// The task being waited for must be allowed to allocate a request; if it were held back here, the
// disk would idle for a request that cannot come.
int as_may_queue(blk_queue* q, int)
{
	antic_data* ad = as_data(q);
	io_context* ioc = current->io_context;
	if ((ad->antic_state == ANTIC_WAIT_REQ || ad->antic_state == ANTIC_WAIT_NEXT) && ioc && ioc == ad->antic_ioc)
		return ELV_MQUEUE_MUST;
	return ELV_MQUEUE_MAY;
}

// The zeroed allocation supplies the remaining start values: ANTIC_OFF, an asynchronous batch
// class and no switch pending.
void* as_init_queue(blk_queue* q)
{
	auto* ad = kzalloc_obj<antic_data>(GFP_KERNEL);
	if (!ad)
		return nullptr;
	ad->queue = q;
	setup_timer(&ad->wait_timer, as_antic_timeout, reinterpret_cast<unsigned long>(ad));
	INIT_WORK(&ad->restart_work, as_restart_work);
	for (int c : { ASYNC, SYNC }) {
		INIT_LIST_HEAD(&ad->fifo[c]);
		ad->sort_tree[c] = rb_root{ nullptr };
	}
	ad->fifo_window[SYNC] = msecs_to_jiffies(125);
	ad->fifo_window[ASYNC] = msecs_to_jiffies(250);
	ad->antic_expire = msecs_to_jiffies(6);
	ad->batch_window[SYNC] = msecs_to_jiffies(500);
	ad->batch_window[ASYNC] = msecs_to_jiffies(125);
	ad->batch_expires = jiffies + 500;
	ad->write_batch_size = 12;
	return ad;
}

void as_exit_queue(elevator* e)
{
	auto* ad = static_cast<antic_data*>(e->sched_data);
	// The timer goes first because its handler can schedule restart_work; flushing in the other
	// order could leave work running on freed memory.
	del_timer_sync(&ad->wait_timer);
	kblockd_flush_work(&ad->restart_work);
	BUG_ON(!list_empty(&ad->fifo[SYNC]));
	BUG_ON(!list_empty(&ad->fifo[ASYNC]));
	put_io_context(ad->antic_ioc);
	kfree(ad);
}

void as_trim(io_context* ioc)
{
	if (ioc->antic_stats)
		as_stats_dtor(ioc);
}

antic_data* e_data(elevator* e) { return static_cast<antic_data*>(e->sched_data); }

ssize_t est_time_show(elevator* e, char* page)
{
	antic_data* ad = e_data(e);
	// Chances are stored out of 256, so 128 is shown as 50.
	int n = scnprintf(page, SYSFS_PAGE, "%lu %% exit probability\n", ad->exit_chance * 100 / 256);
	n += scnprintf(page + n, SYSFS_PAGE - static_cast<size_t>(n),
		"%lu %% probability of exiting without a cooperating process submitting IO\n",
		ad->exit_alone_chance * 100 / 256);
	n += scnprintf(page + n, SYSFS_PAGE - static_cast<size_t>(n), "%lu ms new thinktime\n",
		ad->newcomer_think_mean);
	n += scnprintf(page + n, SYSFS_PAGE - static_cast<size_t>(n), "%llu sectors new seek distance\n",
		static_cast<unsigned long long>(ad->newcomer_seek_mean));
	return n;
}

// Milliseconds in and out, jiffies inside; values cap at 2147483647.
template <unsigned long antic_data::*Field>
struct as_ms_var {
	static ssize_t show(elevator* e, char* page)
	{
		return elv_var_show(jiffies_to_msecs(e_data(e)->*Field), page);
	}
	static ssize_t store(elevator* e, const char* page, size_t count)
	{
		unsigned long v = elv_var_parse(page);
		// The cap precedes the cast to a 32-bit unsigned, which would otherwise turn 4294967297
		// into 1.
		if (v > 2147483647ul)
			v = 2147483647ul;
		e_data(e)->*Field = msecs_to_jiffies(static_cast<unsigned>(v));
		return static_cast<ssize_t>(count);
	}
};

// The same conversion for one element of a two-entry array, where Index selects the class.
template <int Index, unsigned long (antic_data::*Array)[2]>
struct as_ms_slot {
	static ssize_t show(elevator* e, char* page)
	{
		return elv_var_show(jiffies_to_msecs((e_data(e)->*Array)[Index]), page);
	}
	static ssize_t store(elevator* e, const char* page, size_t count)
	{
		unsigned long v = elv_var_parse(page);
		if (v > 2147483647ul)
			v = 2147483647ul;
		(e_data(e)->*Array)[Index] = msecs_to_jiffies(static_cast<unsigned>(v));
		return static_cast<ssize_t>(count);
	}
};

using read_expire_var = as_ms_slot<SYNC, &antic_data::fifo_window>;
using write_expire_var = as_ms_slot<ASYNC, &antic_data::fifo_window>;
using read_batch_var = as_ms_slot<SYNC, &antic_data::batch_window>;
using write_batch_var = as_ms_slot<ASYNC, &antic_data::batch_window>;
using antic_expire_var = as_ms_var<&antic_data::antic_expire>;

// est_time is read-only and has no store function; the entry with a null name ends the table.
elv_fs_entry as_attrs[] = {
	{ { "est_time", nullptr, 0444 }, est_time_show, nullptr },
	{ { "read_expire", nullptr, 0644 }, read_expire_var::show, read_expire_var::store },
	{ { "write_expire", nullptr, 0644 }, write_expire_var::show, write_expire_var::store },
	{ { "antic_expire", nullptr, 0644 }, antic_expire_var::show, antic_expire_var::store },
	{ { "read_batch_expire", nullptr, 0644 }, read_batch_var::show, read_batch_var::store },
	{ { "write_batch_expire", nullptr, 0644 }, write_batch_var::show, write_batch_var::store },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
};

} // namespace

int as_test_antic_state(blk_queue* q) { return as_data(q)->antic_state; }
// Overwrites the live batch fields of the queue and runs one quota adjustment, so the queue keeps
// the altered values afterwards.
long as_test_write_batch(blk_queue* q, unsigned long now_minus_expires, int count_left, int starved,
	long size)
{
	antic_data* ad = as_data(q);
	ad->batch_expires = jiffies - now_minus_expires;
	ad->write_count_left = count_left;
	ad->write_batch_starved = starved;
	ad->write_batch_size = size;
	as_update_write_batch(ad);
	return ad->write_batch_size;
}
int as_test_live_task_records() { return atomic_read(&live_task_records); }

iosched_type iosched_as = {
	.list = {},
	.ops = {
		.merge = as_merge, .merged = as_merged_request, .merge_req = as_merged_requests, .allow_merge = nullptr,
		.dispatch = as_dispatch, .add_req = as_add_request, .activate = as_activate_request,
		.deactivate = as_deactivate_request, .queue_empty = as_queue_empty, .completed = as_completed_request,
		.former = elv_rb_former_request, .latter = elv_rb_latter_request, .set_req = nullptr, .put_req = nullptr,
		.may_queue = as_may_queue, .init = as_init_queue, .exit = as_exit_queue, .trim = as_trim,
	},
	.attrs = as_attrs,
	.name = "anticipatory",
	.owner = nullptr,
};
