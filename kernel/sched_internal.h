// The run queue and what the scheduler core shares with its classes.
#pragma once
#include <zuvex/sched.h>
#include <zuvex/spinlock.h>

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
};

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

void rq_update_clock(run_queue* rq);
void resched_task(task_struct* p);
void sched_task_activate(run_queue* rq, task_struct* p, int wakeup);
void sched_task_deactivate(run_queue* rq, task_struct* p, int sleep);
inline bool task_running(run_queue* rq, const task_struct* p) { return rq->current_task == p; }

// Class helpers shared with the core.
unsigned long fair_slice_for(fair_queue* q, fair_entity* e);
void fair_queue_init(fair_queue* q, run_queue* rq);
void rt_queue_init(rt_queue* q, rt_bandwidth* bw);
void rt_period_tick(run_queue* rq);
void set_load_weight(task_struct* p);

constexpr unsigned long WEIGHT_NICE_0 = 1024;
