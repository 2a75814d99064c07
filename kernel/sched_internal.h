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

// Charges the run time not yet charged to the task's "cpuacct" groups
// (run-queue lock held), given sum, the task's sum_exec.  Inline: it runs
// at every switch.
[[gnu::always_inline]] inline void cpuacct_settle_sum(task_struct* p, u64 sum)
{
	u64 ns = sum - p->fair.charged_exec;
	if (!ns)
		return;
	p->fair.charged_exec = sum;
	cgroup_member_set* set = p->cgroups;
	if (unlikely(!set || !cpuacct_subsys.active))
		return;
	auto* ca = container_of(set->subsys[cpuacct_subsys_id], &cpuacct_group::css);
	do
		ca->usage[0] += ns;
	while ((ca = ca->parent));
}
// The same reading sum_exec.
inline void cpuacct_settle(task_struct* p)
{
	cpuacct_settle_sum(p, p->fair.sum_exec);
}
void fair_update_current(run_queue* rq);
// The fair class's put back of prev fused with its pick (either may be
// any fair task; null when the fair queue is empty).
task_struct* fair_put_back_and_choose(run_queue* rq, task_struct* prev);
// A yield's class step and the fused put back and pick, for a fair prev
// (the fair class's yield_cpu, then fair_put_back_and_choose).
task_struct* fair_yield_and_choose(run_queue* rq, task_struct* prev);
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

// Every caller holds the run-queue lock, so interrupts are already off:
// the clock is read without cpu_clock's own save and restore, and the TSC
// clock (all but tests) with the filter's common case in line.
inline void rq_update_clock(run_queue* rq)
{
	if (!sched_clock_running) [[unlikely]]
		return;
	u64 raw = sched_clock_raw == tsc_sched_clock_ns ? tsc_sched_clock_read() : sched_clock_raw();
	// The filter's common case moves its clock forward, and the queue
	// clock only ever takes the filter's readings, so it is not ahead of
	// the filter's clock: the reading is the queue's new clock.
	if (sched_clock_filter_common(&sched_clock_state, raw, &rq->clock_ns)) [[likely]]
		return;
	u64 now = sched_clock_clamp(&sched_clock_state, raw);
	// The queue clock never runs backwards.
	if (static_cast<s64>(now - rq->clock_ns) > 0)
		rq->clock_ns = now;
}
void resched_task(task_struct* p);
// A task onto the queue and off it (run-queue lock held).  In line: every
// wake-up and every sleep passes them.
inline void sched_task_activate(run_queue* rq, task_struct* p, int wakeup)
{
	if ((p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN))
		rq->uninterruptible_count--;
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
	u64 now = rq->clock_ns;
	u32 d = static_cast<u32>(now - e->run_start);
	if (d) {
		e->sum_exec += d;
		u64 vd = e->load.weight == WEIGHT_NICE_0 ? d : sched_scale_by_weight(d, WEIGHT_NICE_0, &e->load);
		u64 v = e->virtual_runtime + vd;
		e->virtual_runtime = v;
		if (static_cast<s64>(v - q->min_virtual) > 0)
			q->min_virtual = v;
	}
	cpuacct_settle(prev);
	if (q->next_buddy == e)
		q->next_buddy = nullptr;
	if (q->last_buddy == e)
		q->last_buddy = nullptr;
	e->run_start = now;
	e->prev_sum_exec = e->sum_exec;
}
