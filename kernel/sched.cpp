// The scheduler core: the run queue, schedule and the switch, wake-ups,
// preemption points, the tick hook, priorities and the wake walk of wait
// queues with completions built on it.
#include "sched_internal.h"
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <zuvex/bug.h>
#include <zuvex/completion.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/proc.h>
#include <zuvex/rcupdate.h>
#include <zuvex/rtmutex.h>
#include <zuvex/sched_clock.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/smp_lock.h>
#include <zuvex/start.h>

#define __sched __section(".sched.text")

run_queue the_run_queue;
int sched_compat_yield;

namespace {

// The task's own priority from its policy, and the effective one: its own
// or a priority-inheritance boost above it.
void recompute_effective_priority(task_struct* p)
{
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR)
		p->normal_priority = MAX_RT_PRIO - 1 - static_cast<int>(p->realtime_priority);
	else
		p->normal_priority = p->static_priority;
	p->priority = rt_mutex_effective_prio(p);
}

} // namespace

void rq_update_clock_slow(run_queue* rq)
{
	if (!sched_clock_running) [[unlikely]]
		return;
	u64 now = sched_clock_filter(&sched_clock_state, sched_clock_raw());
	// The queue clock never runs backwards.
	if (static_cast<s64>(now - rq->clock_ns) > 0)
		rq->clock_ns = now;
}

u64 sched_clock_ns()
{
	irq_save_guard g;
	rq_update_clock(&the_run_queue);
	return the_run_queue.clock_ns;
}

void resched_task(task_struct* p)
{
	set_tsk_need_resched(p);
}

static const load_weight nice_weights[40] = {
	{ 88761, 48388 }, { 71755, 59856 }, { 56483, 76040 }, { 46273, 92818 },
	{ 36291, 118348 }, { 29154, 147320 }, { 23254, 184698 }, { 18705, 229616 },
	{ 14949, 287308 }, { 11916, 360437 }, { 9548, 449829 }, { 7620, 563644 },
	{ 6100, 704093 }, { 4904, 875809 }, { 3906, 1099582 }, { 3121, 1376151 },
	{ 2501, 1717300 }, { 1991, 2157191 }, { 1586, 2708050 }, { 1277, 3363326 },
	{ 1024, 4194304 }, { 820, 5237765 }, { 655, 6557202 }, { 526, 8165337 },
	{ 423, 10153587 }, { 335, 12820798 }, { 272, 15790321 }, { 215, 19976592 },
	{ 172, 24970740 }, { 137, 31350126 }, { 110, 39045157 }, { 87, 49367440 },
	{ 70, 61356676 }, { 56, 76695844 }, { 45, 95443717 }, { 36, 119304647 },
	{ 29, 148102320 }, { 23, 186737708 }, { 18, 238609294 }, { 15, 286331153 },
};

void set_load_weight(task_struct* p)
{
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR)
		p->fair.load = { 177522, 24194 };
	else if (p->policy == SCHED_IDLE)
		p->fair.load = { 3, 0x55555555 };
	else
		p->fair.load = nice_weights[p->static_priority - MAX_RT_PRIO];
}

// --- the switch ---------------------------------------------------------

task_struct* sched_running_task = &init_task;
int sched_preempt_count;
bool sched_need_resched;

asmlinkage void sched_running_task_report(const thread_info_block* ti)
{
	static bool reported;
	if (reported)
		return;
	reported = true;
	printk(KERN_ERR "BUG: running task %p, the stack's thread record %p names %p\n", sched_running_task, ti,
		ti->task);
	dump_stack();
}

asmlinkage void sched_preempt_count_report()
{
	static bool reported;
	if (reported)
		return;
	reported = true;
	printk(KERN_ERR "BUG: system call returns with preemption count %08x: %s/%d\n", sched_preempt_count,
		current->comm, current->pid_nr);
	dump_stack();
}

void sched_need_resched_report()
{
	static bool reported;
	if (reported)
		return;
	reported = true;
	printk(KERN_ERR "BUG: need-resched mirror %d, the running task's flag %d: %s/%d\n", sched_need_resched,
		test_tsk_need_resched(current), current->comm, current->pid_nr);
	dump_stack();
}

namespace {

// Runs in the task switched to, with the task switched away from.  In
// line in the switch; a new task's first run calls it too.
[[gnu::always_inline]] inline void sched_finish_switch(run_queue* rq, task_struct* prev)
{
	mm_struct* mm = rq->released_mm;
	rq->released_mm = nullptr;
	long prev_state = prev->state;
	// Release the run-queue lock with interrupts on.
	preempt_enable_no_resched();
	local_irq_enable();
	if (mm)
		mmdrop(mm);
	if (prev_state == TASK_DEAD)
		put_task_struct(prev);
}

// Saves flags and frame pointer on prev's stack, records where prev
// resumes, takes next's stack and, in the next instruction, makes next the
// running task, then enters switch_to_finish, which returns to next's
// resume point with the previous task in %eax.  Interrupts are off from
// the run-queue lock, so nothing runs between the two stores.
inline task_struct* switch_to(task_struct* prev, task_struct* next)
{
	task_struct* last;
	unsigned long ebx, ecx, edx, esi, edi;
	asm volatile("pushfl\n\t"
		     "pushl %%ebp\n\t"
		     "movl %%esp, %[prev_sp]\n\t"
		     "movl %[next_sp], %%esp\n\t"
		     "movl %%edx, %[running]\n\t"
		     "movl $1f, %[prev_ip]\n\t"
		     "pushl %[next_ip]\n\t"
		     "jmp switch_to_finish\n"
		     "1:\t"
		     "popl %%ebp\n\t"
		     "popfl\n"
		     : [prev_sp] "=m"(prev->thread.saved_sp), [prev_ip] "=m"(prev->thread.resume_ip),
		       [running] "=m"(sched_running_task),
		       "=a"(last), "=b"(ebx), "=c"(ecx), "=d"(edx), "=S"(esi), "=D"(edi)
		     : [next_sp] "m"(next->thread.saved_sp), [next_ip] "m"(next->thread.resume_ip),
		       "a"(prev), "d"(next)
		     : "memory");
	return last;
}

[[gnu::always_inline]] inline void context_switch(run_queue* rq, task_struct* prev, task_struct* next)
{
	// A kernel thread borrows the address space it interrupted.
	mm_struct* oldmm = prev->running_mm;
	if (!next->mm) {
		next->running_mm = oldmm;
		if (oldmm)
			atomic_inc(&oldmm->count);
	} else if (next->mm != oldmm) {
		switch_mm(oldmm, next->mm, next);
	}
	if (!prev->mm) {
		prev->running_mm = nullptr;
		rq->released_mm = oldmm;
	}
	// The preemption counts change hands here, interrupts off, with
	// nothing between them and the stack switch that reads them; a new
	// task's record holds the run-queue lock's unit its first run drops.
	prev->stack->preempt_count = sched_preempt_count;
	sched_preempt_count = next->stack->preempt_count;
	// The need-resched mirror likewise; prev's flag is in its record.
	sched_need_resched = test_tsk_need_resched(next);
	prev = switch_to(prev, next);
	sched_finish_switch(rq, prev);
}

// Puts prev back and chooses the next task.  When every runnable task is
// an entity of the root fair queue the fair class is asked directly, and
// a fair prev is put back by the same call.
// The walk of the classes from the real-time one; the idle class always
// has a task.
task_struct* choose_from_classes(run_queue* rq)
{
	for (const scheduling_class* c = &rt_sched_class; c; c = c->lower_class)
		if (task_struct* p = c->choose_next(rq))
			return p;
	BUG();
}

[[gnu::always_inline]] inline task_struct* put_back_and_pick_next(run_queue* rq, task_struct* prev)
{
	if (rq->running_count == rq->fair.running_count) {
		task_struct* p;
		if (prev->class_ops == &fair_sched_class) {
			p = fair_put_back_and_choose(rq, prev);
		} else {
			prev->class_ops->put_back_prev(rq, prev);
			p = fair_sched_class.choose_next(rq);
		}
		if (p)
			return p;
	} else {
		prev->class_ops->put_back_prev(rq, prev);
	}
	return choose_from_classes(rq);
}

// A yield's class step, put back and pick.  The class steps read no clock
// and prev stays queued, so the step may follow schedule's clock update;
// a fair prev with every runnable task on the root fair queue has all
// three in one call.
[[gnu::always_inline]] inline task_struct* yield_put_back_and_pick_next(run_queue* rq, task_struct* prev)
{
	if (prev->class_ops == &fair_sched_class && rq->running_count == rq->fair.running_count) {
		if (task_struct* p = fair_yield_and_choose(rq, prev))
			return p;
		return choose_from_classes(rq);
	}
	if (prev->class_ops->yield_cpu)
		prev->class_ops->yield_cpu(rq);
	return put_back_and_pick_next(rq, prev);
}

// prev leaves the queue as it goes to sleep.
[[gnu::always_inline]] inline void sched_sleeper_off_queue(run_queue* rq, task_struct* prev)
{
	sched_task_deactivate(rq, prev, 1);
	rq->running_count--;
}

// schedule's choices: the put back and pick, and for a prev that sleeps
// its removal first; a fair prev has the removal, the put back and the
// pick in one call.
struct schedule_pick {
	static constexpr bool fused_sleep = true;
	[[gnu::always_inline]] static task_struct* pick(run_queue* rq, task_struct* prev)
	{
		return put_back_and_pick_next(rq, prev);
	}
	[[gnu::always_inline]] static task_struct* sleep_pick(run_queue* rq, task_struct* prev)
	{
		if (prev->class_ops == &fair_sched_class) [[likely]] {
			if (task_struct* p = fair_sleep_and_choose(rq, prev))
				return p;
			return choose_from_classes(rq);
		}
		sched_sleeper_off_queue(rq, prev);
		return put_back_and_pick_next(rq, prev);
	}
};

// The yield's: its class step with the put back and pick, after the
// removal of a prev that sleeps.
struct yield_pick {
	static constexpr bool fused_sleep = false;
	[[gnu::always_inline]] static task_struct* pick(run_queue* rq, task_struct* prev)
	{
		return yield_put_back_and_pick_next(rq, prev);
	}
};

void schedule_bug(task_struct* prev)
{
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid_nr,
		preempt_count());
	dump_stack();
}

// schedule's steps under the run-queue lock (interrupts off, schedule's
// own preemption unit and the lock's): the clock, prev off the queue when
// it sleeps, the put back and pick (Pick), and the switch, which releases
// the lock; the schedule unit stays.  In line in schedule and in yield,
// which comes here with the lock it already holds.
template <typename Pick>
[[gnu::always_inline]] inline void schedule_locked(run_queue* rq, task_struct* prev)
{
	unsigned long* switch_count = &prev->involuntary_switches;
	rq_update_clock(rq);
	clear_running_need_resched(prev);

	bool sleeps = false;
	if (prev->state && !(preempt_count() & PREEMPT_ACTIVE)) {
		if (signal_pending_state(prev->state, prev)) {
			prev->state = TASK_RUNNING;
		} else {
			if ((prev->state & TASK_UNINTERRUPTIBLE) && !(prev->flags & PF_FROZEN))
				rq->uninterruptible_count++;
			switch_count = &prev->voluntary_switches;
			if constexpr (Pick::fused_sleep)
				sleeps = true;
			else
				sched_sleeper_off_queue(rq, prev);
		}
	}
	task_struct* next;
	if constexpr (Pick::fused_sleep)
		next = sleeps ? Pick::sleep_pick(rq, prev) : Pick::pick(rq, prev);
	else
		next = Pick::pick(rq, prev);

	if (next != prev) {
		rq->switch_count++;
		rq->current_task = next;
		++*switch_count;
		context_switch(rq, prev, next);
	} else {
		preempt_enable_no_resched();
		local_irq_enable();
	}
}

} // namespace

asmlinkage __sched void schedule()
{
	run_queue* rq = &the_run_queue;
again:
	preempt_disable();
	rcu_note_context_switch();
	task_struct* prev = rq->current_task;
	if (prev->kernel_lock_depth >= 0)
		kernel_lock_release_for_schedule();
	if ((preempt_count() & ~PREEMPT_ACTIVE) != 1 && !prev->exit_state)
		schedule_bug(prev);

	local_irq_disable();
	preempt_disable();   // the run-queue lock
	schedule_locked<schedule_pick>(rq, prev);
	if (current->kernel_lock_depth >= 0)
		(void)kernel_lock_retake_after_schedule();
	preempt_enable_no_resched();
	if (need_resched())
		goto again;
}

// The first code a new task runs after its first switch.
asmlinkage void sched_child_first_run(task_struct* prev)
{
	sched_finish_switch(&the_run_queue, prev);
}

__sched void preempt_schedule()
{
	if (likely(preempt_count() || irqs_disabled()))
		return;
	do {
		add_preempt_count(PREEMPT_ACTIVE);
		schedule();
		sub_preempt_count(PREEMPT_ACTIVE);
		barrier();
	} while (need_resched());
}

// The interrupt return path's name for it.
extern "C" void preempt_schedule_irq()
{
	preempt_schedule_on_irq_return();
}

asmlinkage __sched void preempt_schedule_on_irq_return()
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		add_preempt_count(PREEMPT_ACTIVE);
		local_irq_enable();
		schedule();
		local_irq_disable();
		sub_preempt_count(PREEMPT_ACTIVE);
		barrier();
	} while (need_resched());
}

namespace {
bool cond_resched_allowed()
{
	return need_resched() && !(preempt_count() & PREEMPT_ACTIVE) && system_state == 1;
}
void cond_resched_loop()
{
	do {
		add_preempt_count(PREEMPT_ACTIVE);
		schedule();
		sub_preempt_count(PREEMPT_ACTIVE);
	} while (need_resched());
}
} // namespace

__sched int _cond_resched()
{
	if (!cond_resched_allowed())
		return 0;
	cond_resched_loop();
	return 1;
}

int cond_resched_lock(spinlock_t* lock) __no_lock_analysis
{
	if (!cond_resched_allowed())
		return 0;
	// Drop the lock's preemption unit, reschedule, retake it.
	preempt_enable_no_resched();
	if (need_resched())
		cond_resched_loop();
	else
		asm volatile("rep; nop");
	spin_lock(lock);
	return 1;
}

int cond_resched_softirq()
{
	BUG_ON(!in_softirq());
	if (!cond_resched_allowed())
		return 0;
	sub_preempt_count(SOFTIRQ_OFFSET);
	cond_resched_loop();
	add_preempt_count(SOFTIRQ_OFFSET);
	return 1;
}

// --- wake-ups -----------------------------------------------------------

namespace {

// IrqsOff: the caller runs with interrupts off and inside a preemption
// unit whose release tests for a reschedule (a wake walk under its
// queue's lock): on one processor that is all the run-queue lock is, so
// the wake-up runs under it as it stands.
template <bool IrqsOff = false>
[[gnu::always_inline]] inline int sched_try_wake(task_struct* p, long state_mask, int sync)
{
	run_queue* rq = task_rq(p);
	int success = 0;
	unsigned long flags = 0;
	if constexpr (!IrqsOff)
		flags = rq_lock_irqsave(rq);
	rq_update_clock(rq);
	if (p->state & state_mask) {
		const scheduling_class* curr_class = rq->current_task->class_ops;
		if (p->on_rq) {
			curr_class->preempt_check(rq, p, sync);
		} else if (p->class_ops == &fair_sched_class && curr_class == &fair_sched_class) [[likely]] {
			// The activation with the fair class's add_task and
			// preempt_check in one call.
			sched_note_activation(rq, p);
			fair_wake_and_test(rq, p);
			p->on_rq = 1;
			rq->running_count++;
			success = 1;
		} else {
			sched_task_activate(rq, p, 1);
			curr_class->preempt_check(rq, p, sync);
			success = 1;
		}
		p->state = TASK_RUNNING;
	}
	if constexpr (!IrqsOff)
		rq_unlock_irqrestore(rq, flags);
	return success;
}

} // namespace

int wake_up_process(task_struct* p)
{
	return sched_try_wake(p, TASK_ALL, 0);
}

int wake_up_task_in_state(task_struct* p, long state)
{
	return sched_try_wake(p, state, 0);
}

int default_wake_function(wait_queue* entry, unsigned mode, int sync, void*)
{
	return sched_try_wake(static_cast<task_struct*>(entry->private_data), mode, sync);
}

namespace {

template <bool IrqsOff = false>
[[gnu::always_inline]] inline int autoremove_wake(wait_queue* w, unsigned mode, int sync)
{
	int ret = sched_try_wake<IrqsOff>(static_cast<task_struct*>(w->private_data), mode, sync);
	if (ret)
		list_del_init(&w->task_list);
	return ret;
}

} // namespace

// Beside the default function so that the wake-up is in line in it too:
// it is the callback of every entry set up by init_wait.
int autoremove_wake_function(wait_queue* w, unsigned mode, int sync, void*)
{
	return autoremove_wake(w, mode, sync);
}

// --- new tasks ----------------------------------------------------------

void sched_fork_setup(task_struct* p, unsigned long)
{
	preempt_disable();
	p->fair.run_start = 0;
	p->fair.sum_exec = 0;
	p->fair.charged_exec = 0;
	p->fair.prev_sum_exec = 0;
	p->fair.on_queue = 0;
	// The child starts in the group of the member set it took at fork.
	cpu_group* g = task_cpu_group(p);
	p->fair.parent = g->entity[0];
	p->fair.queue = g->queue[0];
	p->fair.own_queue = nullptr;
	INIT_LIST_HEAD(&p->fair.task_link);
	INIT_LIST_HEAD(&p->rt.run_link);
	p->rt.slice_ticks = RR_TIMESLICE;
	p->on_rq = 0;
	p->state = TASK_RUNNING;
	// A priority boost is not inherited.
	p->priority = current->normal_priority;
	if (!rt_prio(p->priority))
		p->class_ops = &fair_sched_class;
	p->stack->preempt_count = 1;
	preempt_enable();
}

void sched_wake_new_task(task_struct* p, unsigned long)
{
	run_queue* rq = task_rq(p);
	unsigned long flags = rq_lock_irqsave(rq);
	BUG_ON(p->state != TASK_RUNNING);
	rq_update_clock(rq);
	recompute_effective_priority(p);
	if (p->class_ops->on_fork_new && current->on_rq) {
		p->class_ops->on_fork_new(rq, p);
		p->on_rq = 1;
		rq->running_count++;
	} else {
		sched_task_activate(rq, p, 0);
	}
	rq->current_task->class_ops->preempt_check(rq, p, 0);
	rq_unlock_irqrestore(rq, flags);
}

// --- the tick -----------------------------------------------------------

void sched_tick()
{
	sched_clock_tick_update();
	run_queue* rq = &the_run_queue;
	unsigned long flags = rq_lock_irqsave(rq);
	rq_update_clock(rq);
	rq->load_update_count++;
	for (int i = 0; i < 5; i++) {
		unsigned long scale = 1ul << i;
		unsigned long old = rq->load_history[i], n = rq->load.weight;
		if (n > old)
			n += scale - 1;
		rq->load_history[i] = (old * (scale - 1) + n) >> i;
	}
	rt_period_tick(rq);
	rq->current_task->class_ops->on_tick(rq, rq->current_task, 0);
	// The tick itself is never a preemption point of the run-queue lock.
	preempt_enable_no_resched();
	local_irq_restore(flags);
}

// --- task groups ----------------------------------------------------------

void sched_task_change_group(task_struct* p)
{
	run_queue* rq = task_rq(p);
	unsigned long flags = rq_lock_irqsave(rq);
	rq_update_clock(rq);
	int queued = p->on_rq, running = task_running(rq, p);
	if (queued)
		sched_task_deactivate(rq, p, 0);
	if (running)
		p->class_ops->put_back_prev(rq, p);
	cpu_group* g = task_cpu_group(p);
	p->fair.queue = g->queue[0];
	p->fair.parent = g->entity[0];
	if (p->class_ops->on_group_move)
		p->class_ops->on_group_move(rq, p);
	if (running)
		p->class_ops->mark_current(rq);
	if (queued) {
		p->class_ops->add_task(rq, p, 0);
		p->on_rq = 1;
	}
	rq_unlock_irqrestore(rq, flags);
}

// --- priorities and policies --------------------------------------------

void sched_set_boosted_priority(task_struct* p, int prio)
{
	BUG_ON(prio < 0 || prio > MAX_PRIO);
	run_queue* rq = task_rq(p);
	unsigned long flags = rq_lock_irqsave(rq);
	rq_update_clock(rq);
	int oldprio = p->priority;
	int queued = p->on_rq, running = task_running(rq, p);
	const scheduling_class* prev_class = p->class_ops;
	if (queued)
		sched_task_deactivate(rq, p, 0);
	if (running)
		p->class_ops->put_back_prev(rq, p);
	p->class_ops = rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
	p->priority = prio;
	if (running)
		p->class_ops->mark_current(rq);
	if (queued) {
		p->class_ops->add_task(rq, p, 0);
		p->on_rq = 1;
		if (prev_class == p->class_ops) {
			p->class_ops->on_prio_change(rq, p, oldprio, running);
		} else {
			if (prev_class->on_leave_class)
				prev_class->on_leave_class(rq, p, running);
			p->class_ops->on_enter_class(rq, p, running);
		}
	}
	rq_unlock_irqrestore(rq, flags);
}

void set_user_nice(task_struct* p, long nice)
{
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	if (task_nice(p) == nice)
		return;
	run_queue* rq = task_rq(p);
	unsigned long flags = rq_lock_irqsave(rq);
	rq_update_clock(rq);
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
		// The nice value of a real-time task only matters once it
		// returns to a normal policy.
		p->static_priority = NICE_TO_PRIO(static_cast<int>(nice));
		rq_unlock_irqrestore(rq, flags);
		return;
	}
	int queued = p->on_rq, running = task_running(rq, p);
	if (queued) {
		// Off the queue first, while the class still sees it running:
		// the real-time class charges the current task from the start
		// of its run, which putting it back clears.
		sched_task_deactivate(rq, p, 0);
		if (running)
			p->class_ops->put_back_prev(rq, p);
	}
	p->static_priority = NICE_TO_PRIO(static_cast<int>(nice));
	set_load_weight(p);
	int oldprio = p->priority;
	recompute_effective_priority(p);
	int delta = p->priority - oldprio;
	if (queued) {
		p->class_ops->add_task(rq, p, 0);
		p->on_rq = 1;
		if (running)
			p->class_ops->mark_current(rq);
		if (delta < 0 || (delta > 0 && running))
			resched_task(rq->current_task);
	}
	rq_unlock_irqrestore(rq, flags);
}

int sched_setscheduler_nocheck(task_struct* p, unsigned policy, int rt_priority)
{
	if (policy != SCHED_NORMAL && policy != SCHED_FIFO && policy != SCHED_RR &&
	    policy != SCHED_BATCH && policy != SCHED_IDLE)
		return -EINVAL;
	bool rt_policy = policy == SCHED_FIFO || policy == SCHED_RR;
	if (rt_priority < 0 || rt_priority > MAX_USER_RT_PRIO - 1 || rt_policy != (rt_priority != 0))
		return -EINVAL;
	run_queue* rq = task_rq(p);
	unsigned long flags = rq_lock_irqsave(rq);
	rq_update_clock(rq);
	int queued = p->on_rq, running = task_running(rq, p);
	if (queued) {
		// As in set_user_nice: dequeued before it is put back, or a
		// running real-time task is charged its whole time since boot.
		sched_task_deactivate(rq, p, 0);
		if (running)
			p->class_ops->put_back_prev(rq, p);
	}
	const scheduling_class* prev_class = p->class_ops;
	int oldprio = p->priority;
	p->policy = policy;
	p->realtime_priority = static_cast<unsigned>(rt_priority);
	// A policy change ends nothing but the task's own priority: a
	// boost below the new value stays.
	recompute_effective_priority(p);
	p->class_ops = rt_prio(p->priority) ? &rt_sched_class : &fair_sched_class;
	set_load_weight(p);
	if (queued) {
		p->class_ops->add_task(rq, p, 0);
		p->on_rq = 1;
		if (running)
			p->class_ops->mark_current(rq);
		if (prev_class != p->class_ops) {
			if (prev_class->on_leave_class)
				prev_class->on_leave_class(rq, p, running);
			p->class_ops->on_enter_class(rq, p, running);
		} else {
			p->class_ops->on_prio_change(rq, p, oldprio, running);
		}
	}
	rq_unlock_irqrestore(rq, flags);
	// A task blocked on a priority-inheritance lock passes its new
	// priority along the chain of owners.
	rt_mutex_requeue_blocked(p);
	return 0;
}

int sched_setscheduler(task_struct* p, unsigned policy, int rt_priority)
{
	BUG_ON(in_interrupt());
	if (policy == static_cast<unsigned>(-1))
		policy = p->policy;
	if (policy != SCHED_NORMAL && policy != SCHED_FIFO && policy != SCHED_RR &&
	    policy != SCHED_BATCH && policy != SCHED_IDLE)
		return -EINVAL;
	bool rt_policy = policy == SCHED_FIFO || policy == SCHED_RR;
	if (rt_priority < 0 || rt_priority > MAX_USER_RT_PRIO - 1 || rt_policy != (rt_priority != 0))
		return -EINVAL;
	if (!capable(CAP_SYS_NICE)) {
		if (rt_policy) {
			// The limit lives in the signal record, which an exiting
			// task loses together with its handlers.
			unsigned long flags = local_irq_save();
			if (!p->sighand || !p->signal) {
				local_irq_restore(flags);
				return -ESRCH;
			}
			unsigned long rtprio_limit = task_rlimit(p, RLIMIT_RTPRIO);
			local_irq_restore(flags);
			if (policy != p->policy && !rtprio_limit)
				return -EPERM;
			if (static_cast<unsigned>(rt_priority) > p->realtime_priority &&
			    static_cast<unsigned long>(rt_priority) > rtprio_limit)
				return -EPERM;
		}
		if (p->policy == SCHED_IDLE && policy != SCHED_IDLE)
			return -EPERM;
		const cred* mine = current_cred();
		const cred* theirs = p->real_cred;
		if (mine->euid != theirs->euid && mine->euid != theirs->uid)
			return -EPERM;
	}
	if (int err = security_task_may_setscheduler(p, static_cast<int>(policy)))
		return err;
	return sched_setscheduler_nocheck(p, policy, rt_priority);
}

namespace {

// yield's class step and switch, out of line so that the lone task's
// path keeps a small frame.
[[gnu::noinline]] __sched void yield_switch(run_queue* rq, task_struct* p)
{
	preempt_disable();   // the run-queue lock, under schedule's unit
	schedule_locked<yield_pick>(rq, p);
	preempt_enable_no_resched();
	if (need_resched())
		schedule();
}

// yield's steps, in line in yield and in the system call.
[[gnu::always_inline]] inline void yield_steps()
{
	__set_current_state(TASK_RUNNING);
	run_queue* rq = &the_run_queue;
	unsigned long flags = rq_lock_irqsave(rq);
	task_struct* p = rq->current_task;
	// A caller that is atomic, holds the big kernel lock or has interrupts
	// off goes through schedule, which reports or handles that.  Any other
	// does schedule's steps under this one lock: the quiescent state, the
	// clock, need-resched, the class's yield step with the put back and
	// pick, and the switch, with the lock's unit as schedule's own.
	if (preempt_count() != 1 || p->kernel_lock_depth >= 0 || !(flags & X86_EFLAGS_IF)) [[unlikely]] {
		if (p->class_ops->yield_cpu)
			p->class_ops->yield_cpu(rq);
		preempt_enable_no_resched();
		local_irq_restore(flags);
		schedule();
		return;
	}
	rcu_note_context_switch();
	// Nothing else runnable: the put back would choose the task again,
	// so the step for a task that stays is all (the run-time update and
	// the slice's restart).
	if (rq->running_count == 1 && rq->fair.running_count == 1 && rq->fair.current_entity == &p->fair &&
	    p->fair.on_queue && p->class_ops == &fair_sched_class) {
		rq_update_clock(rq);
		clear_running_need_resched(p);
		fair_lone_stays(rq, p);
		rq_unlock_irqrestore(rq, flags);
		return;
	}
	yield_switch(rq, p);
}

} // namespace

__sched void yield()
{
	yield_steps();
}

asmlinkage __sched long sys_sched_yield()
{
	yield_steps();
	return 0;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

__sched void io_schedule()
{
	the_run_queue.iowait_count++;
	schedule();
	the_run_queue.iowait_count--;
}

__sched long io_schedule_with_timeout(long timeout)
{
	the_run_queue.iowait_count++;
	long ret = schedule_timeout(timeout);
	the_run_queue.iowait_count--;
	return ret;
}

// --- queries ------------------------------------------------------------

unsigned long sched_running_count() { return the_run_queue.running_count; }
u64 sched_switch_count() { return the_run_queue.switch_count; }
int sched_iowait_count() { return the_run_queue.iowait_count; }
unsigned long sched_active_count()
{
	long u = static_cast<long>(the_run_queue.uninterruptible_count);
	return the_run_queue.running_count + (u < 0 ? 0 : u);
}
bool sched_cpu_is_idle(int) { return the_run_queue.current_task == the_run_queue.idle_task; }
bool sched_task_is_current(const task_struct* p) { return the_run_queue.current_task == p; }
bool addr_in_sched_text(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__sched_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__sched_text_end);
}

u64 task_sum_exec(task_struct* p)
{
	run_queue* rq = &the_run_queue;
	unsigned long flags = rq_lock_irqsave(rq);
	u64 ns = p->fair.sum_exec;
	if (task_running(rq, p)) {
		rq_update_clock(rq);
		s64 d = static_cast<s64>(rq->clock_ns - p->fair.run_start);
		if (d > 0 && p->fair.run_start)
			ns += d;
	}
	preempt_enable_no_resched();
	local_irq_restore(flags);
	return ns;
}

void sched_show_tasks(unsigned long state_mask)
{
	static const char letters[] = "RSDTtZX";
	printk(KERN_INFO "  task                PC stack   pid father\n");
	// The list is walked with preemption off: a task reaped while the walk
	// was preempted at it left the walk on an unlinked entry, looping.
	read_lock(&tasklist_lock);
	task_struct* p = &init_task;
	do {
		long st = p->state;
		if (!state_mask || (st & static_cast<long>(state_mask))) {
			char c = 'R';
			if (st) {
				int bit = __builtin_ctzl(static_cast<unsigned long>(st));
				c = bit + 1 < 7 ? letters[bit + 1] : '?';
			}
			printk(KERN_INFO "%-13.13s %c", p->comm, c);
			if (task_running(&the_run_queue, p))
				printk(" running  ");
			else
				printk(" %08lx ", p->thread.resume_ip);
			printk("%5lu %5d %6d\n", 0ul, p->pid_nr, p->real_parent ? p->real_parent->pid_nr : 0);
		}
		p = task_list_next(p);
	} while (p != &init_task);
	read_unlock(&tasklist_lock);
}

// --- boot ---------------------------------------------------------------

void sched_boot_init()
{
	run_queue* rq = &the_run_queue;
	rq->running_count = 0;
	rq->load = {};
	for (auto& h : rq->load_history)
		h = 0;
	fair_queue_init(&rq->fair, rq);
	rq->fair.group = &root_cpu_group;
	INIT_LIST_HEAD(&rq->leaf_queues);
	rq->rt_bw.period = 1000000000ll;
	rq->rt_bw.runtime = 950000000ll;
	rt_queue_init(&rq->rt, &rq->rt_bw);

	task_struct* p = &init_task;
	fpu_current_set(&p->thread.fpu);
	p->thread.kernel_stack_top = reinterpret_cast<unsigned long>(p->stack) + THREAD_SIZE - 8;
	set_load_weight(p);
	rq->current_task = p;
	rq->idle_task = p;
	p->priority = MAX_PRIO;
	p->class_ops = &idle_sched_class;
	p->allowed_cpus = cpumask_of_cpu(0);
	p->fair.queue = &rq->fair;
	if (p->kernel_lock_depth < 0)
		preempt_count_restore(0);   // p is the running task
	// Until it becomes the idle task the boot task is a fair task.
	p->class_ops = &fair_sched_class;
	p->priority = p->normal_priority;
}

void sched_set_boot_idle_class()
{
	current->class_ops = &idle_sched_class;
}

// --- wait-queue wake walk and completions ---------------------------------

namespace {

// In line in each wake-up entry: a pipe's or socket's every wake-up walks.
// Locked: the walk holds the queue's lock taken with interrupts saved and
// off, whose release tests for a reschedule.
template <bool Locked = false>
[[gnu::always_inline]] inline void wake_walk(waitqueue_head* q, unsigned mode, int nr_exclusive, int sync, void* key)
{
	list_head* pos = q->task_list.next;
	while (pos != &q->task_list) {
		list_head* next = pos->next;
		wait_queue* w = container_of(pos, &wait_queue::task_list);
		unsigned flags = w->flags;
		// The entries of init_wait, the most common kind, are woken in
		// line; the callback does the same.
		wait_queue_func_t func = w->func;
		int woken = func == autoremove_wake_function ? autoremove_wake<Locked>(w, mode, sync) : func(w, mode, sync, key);
		if (woken && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
		pos = next;
	}
}

} // namespace

void __wake_up(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key)
{
	unsigned long flags = spin_lock_irqsave(&q->lock);
	wake_walk<true>(q, mode, nr_exclusive, 0, key);
	spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up_sync(waitqueue_head* q, unsigned mode, int nr_exclusive)
{
	if (!q)
		return;
	unsigned long flags = spin_lock_irqsave(&q->lock);
	wake_walk<true>(q, mode, nr_exclusive, nr_exclusive == 1, nullptr);
	spin_unlock_irqrestore(&q->lock, flags);
}

void waitqueue_wake_one_locked(waitqueue_head* q, unsigned mode)
{
	wake_walk(q, mode, 1, 0, nullptr);
}

void __wake_up_locked_key(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key)
{
	wake_walk(q, mode, nr_exclusive, 0, key);
}

void complete(completion* x)
{
	unsigned long flags = spin_lock_irqsave(&x->wait.lock);
	x->done++;
	wake_walk<true>(&x->wait, TASK_NORMAL, 1, 0, nullptr);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(completion* x)
{
	unsigned long flags = spin_lock_irqsave(&x->wait.lock);
	x->done += 0x7fffffffu;
	wake_walk<true>(&x->wait, TASK_NORMAL, 0, 0, nullptr);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

bool completion_done(completion* x)
{
	return x->done != 0;
}

bool try_wait_for_completion(completion* x)
{
	unsigned long flags = spin_lock_irqsave(&x->wait.lock);
	bool ok = x->done != 0;
	if (ok)
		x->done--;
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return ok;
}

namespace {

__sched long wait_for_common(completion* x, long timeout, long state) __must_not_hold(x->wait.lock)
{
	might_sleep();
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		wait_queue w;
		init_waitqueue_entry(&w, current);
		w.flags |= WQ_FLAG_EXCLUSIVE;
		__add_wait_queue_tail(&x->wait, &w);
		do {
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			__set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			timeout = schedule_timeout(timeout);
			spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__remove_wait_queue(&x->wait, &w);
		if (!x->done) {
			spin_unlock_irq(&x->wait.lock);
			return timeout;
		}
	}
	x->done--;
	spin_unlock_irq(&x->wait.lock);
	return timeout ? timeout : 1;
}

} // namespace

__sched void wait_for_completion(completion* x)
{
	(void)wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

__sched long wait_for_completion_timeout(completion* x, long timeout)
{
	return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE);
}

__sched int wait_for_completion_interruptible(completion* x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

__sched long wait_for_completion_interruptible_timeout(completion* x, long timeout)
{
	return wait_for_common(x, timeout, TASK_INTERRUPTIBLE);
}

__sched int wait_for_completion_killable(completion* x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

namespace {

__sched long sleep_on_common(waitqueue_head* q, long state, long timeout)
{
	wait_queue w;
	init_waitqueue_entry(&w, current);
	__set_current_state(state);
	unsigned long flags = spin_lock_irqsave(&q->lock);
	__add_wait_queue(q, &w);
	spin_unlock_irqrestore(&q->lock, flags);
	timeout = schedule_timeout(timeout);
	flags = spin_lock_irqsave(&q->lock);
	__remove_wait_queue(q, &w);
	spin_unlock_irqrestore(&q->lock, flags);
	return timeout;
}

} // namespace

void sleep_on(waitqueue_head* q) { (void)sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
long sleep_on_timeout(waitqueue_head* q, long t) { return sleep_on_common(q, TASK_UNINTERRUPTIBLE, t); }
void interruptible_sleep_on(waitqueue_head* q) { (void)sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
long interruptible_sleep_on_timeout(waitqueue_head* q, long t) { return sleep_on_common(q, TASK_INTERRUPTIBLE, t); }

// --- services the trap, interrupt and soft-interrupt code ask for ---------

const char* current_comm()
{
	// The boot task has its name once start_kernel set it up.
	task_struct* t = current;
	return t->comm[0] ? t->comm : "swapper";
}
int current_pid() { return current->pid_nr; }
void* current_task() { return current; }
void* current_task_stack() { return current->stack; }
bool current_is_idle_task() { return current == the_run_queue.idle_task; }
void wake_up_process_hook(void* task)
{
	auto* p = static_cast<task_struct*>(task);
	if (p->state != TASK_RUNNING)
		wake_up_process(p);
}
