// The real-time class (first-in-first-out and round-robin by priority,
// under a global bandwidth limit) and the idle class.
#include "sched_internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/sysctl.h>

// Picks real-time tasks from one list per priority, found through a bitmap of the lists in use,
// and limits how long they may run per period. Run time flows through update_curr_rt, which
// charges the current task, adds to the queue's consumed time and throttles the queue once that
// passes the budget; rt_period_tick pays the consumed time back and lifts the throttle. A running
// task stays linked on its list, so a yield or an expired slice rotates it to the tail. These
// functions read the run queue's stored clock and never advance it themselves. The idle class at
// the end offers only the idle task.
int sysctl_sched_rt_period = 1000000;
// Both tunables are in microseconds, while the queue's copies are in nanoseconds; a negative
// runtime means no limit.
int sysctl_sched_rt_runtime = 950000;

namespace {

inline bool rt_policy(unsigned p) { return p == SCHED_FIFO || p == SCHED_RR; }
inline bool rt_limited(const run_queue* rq) { return sysctl_sched_rt_runtime >= 0 && rq->rt.rt_runtime != -1; }

void update_curr_rt(run_queue* rq)
{
	task_struct* c = rq->current_task;
	// The current task may belong to another class, for instance when a queued real-time task that
	// is not running is removed.
	if (!rt_policy(c->policy))
		return;
	s64 d = static_cast<s64>(rq->clock_ns - c->fair.run_start);
	if (d < 0)
		d = 0;
	c->fair.sum_exec += d;
	c->fair.run_start = rq->clock_ns;
	// Must follow the sum_exec update, because it charges the difference between sum_exec and
	// charged_exec.
	cpuacct_settle(c);
	if (!rt_limited(rq))
		return;
	rq->rt.rt_consumed += d;
	// A task still running under a throttle is asked to leave again at each update.
	if (rq->rt.throttled) {
		// With a runtime equal to the period this branch's counterpart below never throttles, so
		// such a pair grants the whole period.
		resched_task(c);
	} else if (rq->rt.rt_runtime < rq->rt_bw.period &&
		   rq->rt.rt_consumed > static_cast<u64>(rq->rt.rt_runtime)) {
		rq->rt.throttled = 1;
		resched_task(c);
	}
}

void start_period(run_queue* rq)
{
	if (!rt_limited(rq) || rq->rt_bw.active)
		return;
	rq->rt_bw.active = true;
	rq->rt_bw.period_end = rq->clock_ns + rq->rt_bw.period;
}

void rt_add_task(run_queue* rq, task_struct* p, int wakeup)
{
	if (wakeup)
		p->rt.watchdog_ticks = 0;
	// list_empty on the task's own link tells whether it is queued; this works because removal
	// uses list_del_init, which points the link back at itself.
	if (!list_empty(&p->rt.run_link))
		list_del_init(&p->rt.run_link);
	WARN_ON(p->priority >= MAX_RT_PRIO);
	list_add_tail(&p->rt.run_link, &rq->rt.queue[p->priority]);
	set_bit(p->priority, rq->rt.active);
	rq->rt.running_count++;
	start_period(rq);
	rq->load.weight += p->fair.load.weight;
	// The weight has changed, so an inverse computed from the old one must not be kept.
	rq->load.inverse_weight = 0;
}

void rt_remove_task(run_queue* rq, task_struct* p, int)
{
	// Charges whichever task is current, which need not be p, before the queue changes.
	update_curr_rt(rq);
	list_del_init(&p->rt.run_link);
	WARN_ON(p->priority >= MAX_RT_PRIO);
	// The bit may go only with the last task of this priority; a bit left set over an empty list
	// would make rt_choose_next turn the list head into a task.
	if (list_empty(&rq->rt.queue[p->priority]))
		clear_bit(p->priority, rq->rt.active);
	WARN_ON(!rq->rt.running_count);
	rq->rt.running_count--;
	rq->load.weight -= p->fair.load.weight;
	rq->load.inverse_weight = 0;
}

void rt_yield(run_queue* rq)
{
	task_struct* p = rq->current_task;
	list_move_tail(&p->rt.run_link, &rq->rt.queue[p->priority]);
}

void rt_preempt_check(run_queue* rq, task_struct* p, int)
{
	// A lower number is the stronger priority: 10 preempts 20, but an equal priority waits its
	// turn.
	if (p->priority < rq->current_task->priority)
		resched_task(rq->current_task);
}

int first_active(const unsigned long* bits)
{
	// Priority 37 is bit 5 of word 1, so the result is 1 * 32 + 5. The zero test is needed because
	// __builtin_ctzl is undefined for 0.
	for (int w = 0; w < (RT_PRIO_BITS + 31) / 32; w++)
		if (bits[w])
			return w * 32 + __builtin_ctzl(bits[w]);
	return RT_PRIO_BITS;
}

task_struct* rt_choose_next(run_queue* rq)
{
	// While throttled, nothing is offered even though tasks remain queued.
	if (!rq->rt.running_count || rq->rt.throttled)
		return nullptr;
	int idx = first_active(rq->rt.active);
	// Only the end marker is set if the count and the bitmap disagree, and no list exists for that
	// index.
	BUG_ON(idx >= MAX_RT_PRIO);
	rt_entity* re = container_of(rq->rt.queue[idx].next, &rt_entity::run_link);
	task_struct* p = container_of(re, &task_struct::rt);
	p->fair.run_start = rq->clock_ns;
	return p;
}

void rt_put_back_prev(run_queue* rq, task_struct* p)
{
	update_curr_rt(rq);
	p->fair.run_start = 0;
}

void rt_mark_current(run_queue* rq)
{
	rq->current_task->fair.run_start = rq->clock_ns;
}

void rt_on_tick(run_queue* rq, task_struct* p, int)
{
	update_curr_rt(rq);
	// Ticks run since it last slept, for the real-time run-time limit.
	p->rt.watchdog_ticks++;
	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.slice_ticks)
		return;
	// Refilled before the rotation test, so a task alone at its priority also starts a new slice.
	p->rt.slice_ticks = RR_TIMESLICE;
	// Rotate only when another task shares the priority.
	if (p->rt.run_link.prev != p->rt.run_link.next) {
		list_move_tail(&p->rt.run_link, &rq->rt.queue[p->priority]);
		resched_task(p);
	}
}

void rt_on_enter_class(run_queue* rq, task_struct* p, int running)
{
	if (!running && p->priority < rq->current_task->priority)
		resched_task(rq->current_task);
}

void rt_on_prio_change(run_queue* rq, task_struct* p, int oldprio, int running)
{
	if (running) {
		// A larger number means the running task became weaker, so a queued one may now outrank
		// it.
		if (oldprio < p->priority)
			resched_task(p);
	} else if (p->priority < rq->current_task->priority) {
		resched_task(rq->current_task);
	}
}

// --- idle class ---

void idle_remove_task(run_queue*, task_struct*, int)
{
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
}

void idle_preempt_check(run_queue* rq, task_struct*, int)
{
	resched_task(rq->idle_task);
}

task_struct* idle_choose_next(run_queue* rq)
{
	return rq->idle_task;
}

void idle_put_back_prev(run_queue*, task_struct*) {}
void idle_mark_current(run_queue*) {}
void idle_on_tick(run_queue*, task_struct*, int) {}

void idle_on_enter_class(run_queue* rq, task_struct* p, int running)
{
	if (running)
		resched_task(rq->current_task);
	else
		rq->current_task->class_ops->preempt_check(rq, p, 0);
}

void idle_on_prio_change(run_queue* rq, task_struct* p, int oldprio, int running)
{
	if (running) {
		if (p->priority > oldprio)
			resched_task(rq->current_task);
	} else {
		rq->current_task->class_ops->preempt_check(rq, p, 0);
	}
}

} // namespace

// Refills the real-time budget at each period boundary.  Driven from the
// tick (with the run-queue lock held) until high-resolution timers exist.
void rt_period_tick(run_queue* rq)
{
	rt_bandwidth* bw = &rq->rt_bw;
	if (!bw->active || static_cast<s64>(rq->clock_ns - bw->period_end) < 0)
		return;
	u64 overrun = 0;
	// Catches up on missed boundaries: with a 1 s period, an end at 1 s and the clock at 3.2 s,
	// the end moves to 4 s and overrun is 3.
	while (static_cast<s64>(rq->clock_ns - bw->period_end) >= 0) {
		bw->period_end += bw->period;
		overrun++;
	}
	if (!rt_limited(rq)) {
		bw->active = false;
		return;
	}
	rt_queue* q = &rq->rt;
	if (q->rt_consumed) {
		u64 refill = overrun * static_cast<u64>(q->rt_runtime);
		// Consumption beyond the budget carries over as debt. With a 950 ms runtime, 960 ms
		// consumed leaves 10 ms after one period and the throttle lifts; 2000 ms leaves 1050 ms
		// and it stays.
		q->rt_consumed -= q->rt_consumed < refill ? q->rt_consumed : refill;
		if (q->throttled && q->rt_consumed < static_cast<u64>(q->rt_runtime)) {
			q->throttled = 0;
			if (q->running_count)
				resched_task(rq->current_task);
		}
	}
	// The period keeps running while debt or queued tasks remain; once it stops, the next
	// rt_add_task starts it again.
	bw->active = q->rt_consumed || q->running_count;
}

void rt_queue_init(rt_queue* q, rt_bandwidth* bw)
{
	for (auto& w : q->active)
		w = 0;
	for (auto& l : q->queue)
		INIT_LIST_HEAD(&l);
	// The end marker past the last priority stays set, so a search always finds a bit.
	set_bit(MAX_RT_PRIO, q->active);
	q->running_count = 0;
	q->rt_consumed = 0;
	q->throttled = 0;
	// The runtime is copied from bw, which must therefore hold it before this call.
	q->rt_runtime = bw->runtime;
	bw->active = false;
}

namespace {

// Serialises writers of the two tunables, so the pair checked is the pair applied.
mutex rt_tunables_mutex = { { 1 }, {}, { &rt_tunables_mutex.wait_list, &rt_tunables_mutex.wait_list } };

// A period must be positive, and a limited runtime cannot exceed it.
constexpr bool rt_tunables_valid(int period_us, int runtime_us)
{
	return period_us > 0 && runtime_us <= period_us;
}

void rt_bandwidth_apply(int period_us, int runtime_us)
{
	run_queue* rq = &the_run_queue;
	unsigned long flags = rq_lock_irqsave(rq);
	// Widened before multiplying, since 3000000 microseconds in nanoseconds would overflow a
	// 32-bit int.
	rq->rt_bw.runtime = runtime_us < 0 ? -1 : static_cast<s64>(runtime_us) * 1000;
	rq->rt_bw.period = static_cast<s64>(period_us) * 1000;
	rq->rt.rt_runtime = rq->rt_bw.runtime;
	// A shorter period takes effect now, not after the old one ran out.
	u64 end = rq->clock_ns + static_cast<u64>(rq->rt_bw.period);
	// Only ever pulls the end closer; a longer period first applies after the current end.
	if (rq->rt_bw.active && static_cast<s64>(rq->rt_bw.period_end - end) > 0)
		rq->rt_bw.period_end = end;
	rq_unlock_irqrestore(rq, flags);
}

} // namespace

int sched_rt_tunables_set(int period_us, int runtime_us)
{
	mutex_guard guard(&rt_tunables_mutex);
	if (!rt_tunables_valid(period_us, runtime_us))
		return -EINVAL;
	sysctl_sched_rt_period = period_us;
	sysctl_sched_rt_runtime = runtime_us;
	rt_bandwidth_apply(period_us, runtime_us);
	return 0;
}

// Both tunables: the written value is taken in, then refused (both old
// values back) when the pair makes no sense, else handed to the bandwidth
// record and the real-time queue.
int sched_rt_sysctl_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	mutex_guard guard(&rt_tunables_mutex);
	int old_period = sysctl_sched_rt_period;
	int old_runtime = sysctl_sched_rt_runtime;
	int err = proc_dointvec(t, write, f, buf, lenp, ppos);
	if (err || !write)
		return err;
	if (!rt_tunables_valid(sysctl_sched_rt_period, sysctl_sched_rt_runtime)) {
		sysctl_sched_rt_period = old_period;
		sysctl_sched_rt_runtime = old_runtime;
		return -EINVAL;
	}
	rt_bandwidth_apply(sysctl_sched_rt_period, sysctl_sched_rt_runtime);
	return 0;
}

void rt_update_current(run_queue* rq)
{
	update_curr_rt(rq);
}

const scheduling_class rt_sched_class = {
	.lower_class = &fair_sched_class,
	.add_task = rt_add_task,
	.remove_task = rt_remove_task,
	.yield_cpu = rt_yield,
	.preempt_check = rt_preempt_check,
	.choose_next = rt_choose_next,
	.put_back_prev = rt_put_back_prev,
	.mark_current = rt_mark_current,
	.on_tick = rt_on_tick,
	.on_fork_new = nullptr,
	.on_leave_class = nullptr,
	.on_enter_class = rt_on_enter_class,
	.on_prio_change = rt_on_prio_change,
	.on_group_move = nullptr,
};

// The null lower_class ends the chain of classes, and there is no add_task because the idle task
// is reached through rq->idle_task, not a queue.
const scheduling_class idle_sched_class = {
	.lower_class = nullptr,
	.add_task = nullptr,
	.remove_task = idle_remove_task,
	.yield_cpu = nullptr,
	.preempt_check = idle_preempt_check,
	.choose_next = idle_choose_next,
	.put_back_prev = idle_put_back_prev,
	.mark_current = idle_mark_current,
	.on_tick = idle_on_tick,
	.on_fork_new = nullptr,
	.on_leave_class = nullptr,
	.on_enter_class = idle_on_enter_class,
	.on_prio_change = idle_on_prio_change,
	.on_group_move = nullptr,
};
