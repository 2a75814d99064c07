// The run queue and what the scheduler core shares with its classes.
#pragma once
#include <asm/timer.h>
#include <zuvex/cgroup.h>
#include <zuvex/sched_clock.h>
#include <zuvex/sched.h>
#include <zuvex/spinlock.h>

struct cpu_group;

struct fair_queue {
	load_weight load;
	unsigned long running_count;
	u64 min_virtual;
	rb_root timeline;
	rbtree_node* leftmost;
	list_head tasks;
	fair_entity* current_entity;
	fair_entity* next_buddy;
	fair_entity* last_buddy;
	run_queue* rq;
	cpu_group* group;
	list_head leaf_link;         // in the run queue's list of group queues
};

// A group of tasks scheduled as one weighted entity of its parent's queue
// (the "cpu" controller's state; one processor, so one entity and queue).
struct cpu_group {
	cgroup_state css;
	fair_entity* entity[1];      // none for the root group
	fair_queue* queue[1];
	unsigned long shares;
	cpu_group* parent;
	list_head children, siblings;
	list_head list;              // on the global list of groups
	rcu_head rcu;
};

constexpr unsigned long CPU_GROUP_MIN_SHARES = 2, CPU_GROUP_MAX_SHARES = 1ul << 18;
extern cpu_group root_cpu_group;
// The task's group in the "cpu" controller (stable under the run-queue lock).
cpu_group* task_cpu_group(task_struct* p);
[[nodiscard]] cpu_group* cpu_group_create(cpu_group* parent);
void cpu_group_destroy(cpu_group* g);
[[nodiscard]] int cpu_group_set_shares(cpu_group* g, unsigned long shares);
unsigned long cpu_group_get_shares(const cpu_group* g);
void sched_task_change_group(task_struct* p);
// A group of the "cpuacct" controller: run time in ns per processor.
struct cpuacct_group {
	cgroup_state css;
	u64* usage;
	cpuacct_group* parent;
};
extern cgroup_subsys cpuacct_subsys;

// The fair class's 64-bit clocks and virtual times, worked on in place:
// with six free registers and frame pointers the compiler keeps such
// values in stack slots and moves them there and back at every step,
// where each step below is two to four instructions on the fields
// themselves.  All comparisons are of signed 64-bit differences, as the
// class defines them, so they hold across the wrap of 2^64.
struct sched_u64_words {
	u32 lo, hi;
};
static_assert(sizeof(sched_u64_words) == sizeof(u64) && alignof(u64) >= alignof(sched_u64_words));
[[gnu::always_inline]] inline sched_u64_words& sched_words(u64& v) { return reinterpret_cast<sched_u64_words&>(v); }
[[gnu::always_inline]] inline const sched_u64_words& sched_words(const u64& v)
{
	return reinterpret_cast<const sched_u64_words&>(v);
}
// v += d for a 32-bit d (a run-time delta, or its virtual time, which the
// scaling caps at 0x7FFFFFFF).
[[gnu::always_inline]] inline void sched_add_u32(u64& v, u32 d)
{
	sched_u64_words& w = sched_words(v);
	asm("addl %[d], %[lo]\n\t"
	    "adcl $0, %[hi]"
	    : [lo] "+m"(w.lo), [hi] "+m"(w.hi)
	    : [d] "ri"(d)
	    : "cc");
}
// v += d in place.
[[gnu::always_inline]] inline void sched_add_u64(u64& v, u64 d)
{
	sched_u64_words& w = sched_words(v);
	asm("addl %[dlo], %[lo]\n\t"
	    "adcl %[dhi], %[hi]"
	    : [lo] "+m"(w.lo), [hi] "+m"(w.hi)
	    : [dlo] "r"(static_cast<u32>(d)), [dhi] "r"(static_cast<u32>(d >> 32))
	    : "cc");
}
// Whether a is before b: (s64)(a - b) < 0.  The low words' borrow feeds
// the high words' subtraction, whose sign is the difference's.
[[gnu::always_inline]] inline bool sched_before(const u64& a, const u64& b)
{
	const sched_u64_words &x = sched_words(a), &y = sched_words(b);
	u32 t;
	bool neg;
	asm("movl %[alo], %[t]\n\t"
	    "cmpl %[blo], %[t]\n\t"
	    "movl %[ahi], %[t]\n\t"
	    "sbbl %[bhi], %[t]"
	    : [t] "=&r"(t), "=@ccs"(neg)
	    : [alo] "m"(x.lo), [ahi] "m"(x.hi), [blo] "m"(y.lo), [bhi] "m"(y.hi));
	return neg;
}
// Whether a's key is below b's, both taken against base:
// (s64)(a - base) < (s64)(b - base), the tree's order.  Keys of one sign
// differ by less than 2^63, so their order is the sign of a - b; of two
// signs, the negative key is the lower.
[[gnu::always_inline]] inline bool sched_key_below(const u64& a, const u64& b, const u64& base)
{
	if (sched_before(a, base)) [[unlikely]]
		return !sched_before(b, base) || sched_before(a, b);
	if (sched_before(b, base)) [[unlikely]]
		return false;
	return sched_before(a, b);
}

// Charges the run time not yet charged to the task's "cpuacct" groups
// (run-queue lock held).  Inline: it runs at every switch.
[[gnu::always_inline]] inline void cpuacct_settle(task_struct* p)
{
	fair_entity& f = p->fair;
	u64 ns = f.sum_exec - f.charged_exec;
	if (!ns)
		return;
	sched_add_u64(f.charged_exec, ns);   // up to sum_exec
	cgroup_member_set* set = p->cgroups;
	if (unlikely(!set || !cpuacct_subsys.active))
		return;
	auto* ca = container_of(set->subsys[cpuacct_subsys_id], &cpuacct_group::css);
	do
		sched_add_u64(ca->usage[0], ns);
	while ((ca = ca->parent));
}
void fair_update_current(run_queue* rq);
// The fair class's put back of prev fused with its pick (either may be
// any fair task; null when the fair queue is empty).
// Both take their arguments in registers (schedule's and yield's calls).
[[gnu::regparm(2)]] task_struct* fair_put_back_and_choose(run_queue* rq, task_struct* prev);
// A yield's class step and the fused put back and pick, for a fair prev
// (the fair class's yield_cpu, then fair_put_back_and_choose).
[[gnu::regparm(2)]] task_struct* fair_yield_and_choose(run_queue* rq, task_struct* prev);
// The fair class's wake-up of a fair task while a fair task runs: its
// add_task and preempt_check in one call (run-queue lock held).  The
// class's preemption test does not weigh a synchronous wake-up, so the
// call takes no such flag.
[[gnu::regparm(2)]] void fair_wake_and_test(run_queue* rq, task_struct* p);
// The fair class's steps for a fair prev that sleeps: its remove_task
// with the task's off-queue marks, then the put back and pick (null when
// the classes must be walked for the next task).
[[gnu::regparm(2)]] task_struct* fair_sleep_and_choose(run_queue* rq, task_struct* prev);
void rt_update_current(run_queue* rq);

constexpr int RT_PRIO_BITS = MAX_RT_PRIO + 1;   // bit 100 ends searches

struct rt_queue {
	unsigned long active[(RT_PRIO_BITS + 31) / 32];
	list_head queue[MAX_RT_PRIO];
	unsigned long running_count;
	u64 rt_consumed;
	int throttled;
	s64 rt_runtime;   // ns per period, -1 unlimited
};

// The real-time bandwidth record: the period refill runs from the tick
// until high-resolution timers exist.
struct rt_bandwidth {
	s64 period;
	s64 runtime;
	bool active;
	u64 period_end;
};

struct run_queue {
	unsigned long running_count;
	load_weight load;
	unsigned long load_history[5];
	unsigned long load_update_count;
	u64 switch_count;
	fair_queue fair;
	rt_queue rt;
	unsigned long uninterruptible_count;
	task_struct* current_task;
	task_struct* idle_task;
	mm_struct* released_mm;
	u64 clock_ns;
	int iowait_count;
	rt_bandwidth rt_bw;
	list_head leaf_queues;       // the queues of the task groups
};

extern run_queue the_run_queue;

inline run_queue* task_rq(const task_struct*) { return &the_run_queue; }

// The run-queue lock: interrupts off and one preemption unit.
[[nodiscard]] inline unsigned long rq_lock_irqsave(run_queue*)
{
	unsigned long f = local_irq_save();
	preempt_disable();
	return f;
}
inline void rq_unlock_irqrestore(run_queue*, unsigned long f)
{
	preempt_enable_no_resched();
	local_irq_restore(f);
	preempt_check_resched();
}

// The clock read outside the TSC filter's common case (run-queue lock
// held): the raw clock, the whole filter, and the queue clock never
// moved back.
void rq_update_clock_slow(run_queue* rq);
// Every caller holds the run-queue lock, so interrupts are already off:
// the clock is read without cpu_clock's own save and restore, and the TSC
// clock (all but tests) with the filter's common case in line.  The
// queue clock only ever takes the filter's readings, so it is not ahead
// of the filter's clock: the common case's reading is the queue's new
// clock.
inline void rq_update_clock(run_queue* rq)
{
	if (sched_clock_tsc_direct) [[likely]]
		if (tsc_sched_clock_filter_common(&sched_clock_state, native_read_tsc(),
			static_cast<u32>(cyc2ns_scale), &rq->clock_ns)) [[likely]]
			return;
	rq_update_clock_slow(rq);
}
void resched_task(task_struct* p);
// A task onto the queue and off it (run-queue lock held).  In line: every
// wake-up and every sleep passes them.
// A task that slept uninterruptibly leaves the count as it is activated.
inline void sched_note_activation(run_queue* rq, const task_struct* p)
{
	if ((p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN))
		rq->uninterruptible_count--;
}
inline void sched_task_activate(run_queue* rq, task_struct* p, int wakeup)
{
	sched_note_activation(rq, p);
	p->class_ops->add_task(rq, p, wakeup);
	p->on_rq = 1;
	rq->running_count++;
}
inline void sched_task_deactivate(run_queue* rq, task_struct* p, int sleep)
{
	p->class_ops->remove_task(rq, p, sleep);
	p->on_rq = 0;
}
inline bool task_running(run_queue* rq, const task_struct* p) { return rq->current_task == p; }

// Class helpers shared with the core.
unsigned long fair_slice_for(fair_queue* q, fair_entity* e);
void fair_queue_init(fair_queue* q, run_queue* rq);
void rt_queue_init(rt_queue* q, rt_bandwidth* bw);
void rt_period_tick(run_queue* rq);
void set_load_weight(task_struct* p);

constexpr unsigned long WEIGHT_NICE_0 = 1024;

// The fair class's put back and pick (fair_put_back_and_choose) when
// prev, the root queue's current entity and queued, is its only entity,
// and prev runs on: the tree is empty and the buddies can only name prev
// (a queue clears them for an entity it dequeues), so the step is the
// run-time update with the minimum brought up to prev, the cpuacct
// charge, the buddies cleared and the new stretch.  In line in the yield
// (run-queue lock held).
[[gnu::always_inline]] inline void fair_lone_stays(run_queue* rq, task_struct* prev)
{
	fair_entity* e = &prev->fair;
	fair_queue* q = e->queue;
	const u64& now = rq->clock_ns;
	if (u32 d = sched_words(now).lo - sched_words(e->run_start).lo) {
		sched_add_u32(e->sum_exec, d);
		// The scaling caps a virtual time at 0x7FFFFFFF: 32 bits.
		u32 vd = e->load.weight == WEIGHT_NICE_0 ? d
		                                         : static_cast<u32>(sched_scale_by_weight(d, WEIGHT_NICE_0, &e->load));
		sched_add_u32(e->virtual_runtime, vd);
		// The minimum rises to prev's (equal leaves it as it is).
		if (!sched_before(e->virtual_runtime, q->min_virtual))
			q->min_virtual = e->virtual_runtime;
	}
	cpuacct_settle(prev);
	if (q->next_buddy == e)
		q->next_buddy = nullptr;
	if (q->last_buddy == e)
		q->last_buddy = nullptr;
	e->run_start = now;
	e->prev_sum_exec = e->sum_exec;
}
