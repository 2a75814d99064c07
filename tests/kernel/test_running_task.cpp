// The running task against the thread record of the stack in use: the
// switch sets the one with the other, so every context that runs on a task's
// stack (a thread's first code, its return from a sleep or from preemption
// by the tick, a timer, a tasklet, a work item) finds them naming the same
// task, and a thread finds itself.  The preemption count changes hands at
// the same switch: a thread finds its own, preemption on, after each.  So
// does the copy of the running task's need-resched flag that
// preempt_enable tests: every context finds it equal to the flag.
#include <zuvex/completion.h>
#include <zuvex/hrtimer.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/ktime.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>
#include "ktest_threads.h"

namespace {

struct running_sample {
	bool taken = false;
	bool agrees = false;
	task_struct* seen = nullptr;
	bool interrupt = false;
	int preempt = -1;
	bool resched_agrees = false;
};

void running_sample_take(running_sample* s)
{
	thread_info_block* ti = current_thread_info();
	task_struct* t = current;
	s->seen = t;
	s->agrees = ti->task == t && t->stack == ti;
	s->interrupt = in_interrupt();
	s->preempt = preempt_count();
	{
		// The flag and its copy together: a tick between the two reads
		// could reschedule and clear both.
		irq_save_guard g;
		s->resched_agrees = sched_need_resched == test_tsk_need_resched(t);
	}
	__atomic_store_n(&s->taken, true, __ATOMIC_RELEASE);
}

bool running_sample_done(const running_sample* s) { return __atomic_load_n(&s->taken, __ATOMIC_ACQUIRE); }

// The thread's contexts, in the order it goes through them.
enum thread_step { STEP_FIRST_RUN, STEP_AFTER_SLEEP, STEP_AFTER_PREEMPTION, STEP_COUNT };

struct thread_samples {
	running_sample step[STEP_COUNT];
	completion go_on;
	unsigned long preempted_from;
};

void sampling_thread(void* arg)
{
	auto* d = static_cast<thread_samples*>(arg);
	running_sample_take(&d->step[STEP_FIRST_RUN]);
	wait_for_completion(&d->go_on);
	running_sample_take(&d->step[STEP_AFTER_SLEEP]);
	// Busy until the tick has taken the processor away at least once.
	task_struct* self = current;
	unsigned long start = jiffies;
	while (__atomic_load_n(&self->involuntary_switches, __ATOMIC_RELAXED) == d->preempted_from &&
	       time_before(jiffies, start + 10 * HZ))
		barrier();
	running_sample_take(&d->step[STEP_AFTER_PREEMPTION]);
}

void running_task_is_the_threads_own_through_its_switches(ktest_ctx* t)
{
	const char* const names[STEP_COUNT] = { "first run", "after sleep", "after preemption" };
	running_sample own;
	running_sample_take(&own);
	KT_EXPECT(t, own.agrees);
	KT_EXPECT_EQ(t, own.preempt, 0);
	KT_EXPECT(t, own.resched_agrees);

	thread_samples d;
	init_completion(&d.go_on);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, sampling_thread, &d, "ktest_running"));
	d.preempted_from = th.task->involuntary_switches;
	// Asked to reschedule while switched out: the switch to it brings the
	// request along with it.
	{
		irq_save_guard g;
		set_tsk_need_resched(th.task);
	}
	ktest_thread_start(&th);
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	complete(&d.go_on);
	ktest_thread_join(&th);
	KT_EXPECT(t, th.task->involuntary_switches != d.preempted_from);
	for (int i = 0; i < STEP_COUNT; i++) {
		const running_sample& s = d.step[i];
		if (!s.taken || !s.agrees || s.seen != th.task || s.preempt != 0 || !s.resched_agrees)
			ktest_fail(t, __FILE__, __LINE__, "%s: preemption count %08x, need-resched copy agrees %d",
				names[i], s.preempt, s.resched_agrees);
	}
	// Back in this thread after all of its switches.
	running_sample_take(&own);
	KT_EXPECT(t, own.agrees);
	KT_EXPECT_EQ(t, own.preempt, 0);
	KT_EXPECT(t, own.resched_agrees);
}

// The copy of the need-resched flag follows the running task's flag and no
// other task's, and preempt_enable acts on it: after the running task's
// flag is set with preemption off, the preempt_enable enters the
// scheduler, which clears both.
void need_resched_copy_follows_the_running_tasks_flag(ktest_ctx* t)
{
	ktest_thread other;   // created asleep, never started
	KT_ASSERT(t, ktest_thread_create(&other, [](void*) {}, nullptr, "ktest_resched"));
	const struct {
		const char* name;
		bool running;
		bool set;
	} cases[] = {
		{ "another task's set", false, true },
		{ "another task's cleared", false, false },
		{ "the running task's set", true, true },
		{ "the running task's cleared", true, false },
	};
	for (const auto& c : cases) {
		task_struct* p = c.running ? current : other.task;
		bool copy, flag;
		{
			irq_save_guard g;
			if (c.set)
				set_tsk_need_resched(p);
			else
				clear_tsk_need_resched(p);
			copy = sched_need_resched;
			flag = test_tsk_need_resched(p);
		}
		if (flag != c.set || copy != (c.running && c.set))
			ktest_fail(t, __FILE__, __LINE__, "%s: flag %d, copy %d", c.name, flag, copy);
	}

	preempt_disable();
	{
		irq_save_guard g;
		set_tsk_need_resched(current);
	}
	preempt_enable();
	irq_save_guard g;
	KT_EXPECT(t, !test_tsk_need_resched(current));
	KT_EXPECT(t, !sched_need_resched);
}

// The interrupt-time contexts find the task they interrupted, whichever it
// is: the test sleeps while it waits, so it may be any, the idle task too.
running_sample timer_sample, tasklet_sample, hrtimer_sample, work_sample;

void timer_sampler(unsigned long) { running_sample_take(&timer_sample); }
void tasklet_sampler(unsigned long) { running_sample_take(&tasklet_sample); }
hrtimer_restart hrtimer_sampler(hrtimer*)
{
	running_sample_take(&hrtimer_sample);
	return HRTIMER_NORESTART;
}
void work_sampler(work*) { running_sample_take(&work_sample); }

void running_task_is_the_stacks_owner_in_callbacks(ktest_ctx* t)
{
	struct {
		const char* name;
		running_sample* sample;
		bool in_interrupt;
	} cases[] = {
		{ "timer", &timer_sample, true },
		{ "tasklet", &tasklet_sample, true },
		{ "hrtimer", &hrtimer_sample, true },
		{ "work", &work_sample, false },
	};
	for (auto& c : cases)
		*c.sample = {};

	wheel_timer wt;
	setup_timer(&wt, timer_sampler, 0);
	(void)mod_timer(&wt, jiffies + 2);
	tasklet tl;
	tasklet_init(&tl, tasklet_sampler, 0);
	tasklet_schedule(&tl);
	hrtimer hr;
	hrtimer_init(&hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hr.function = hrtimer_sampler;
	KT_EXPECT_EQ(t, hrtimer_start(&hr, 3 * NSEC_PER_MSEC, HRTIMER_MODE_REL), 0);
	work w;
	INIT_WORK(&w, work_sampler);
	(void)schedule_work(&w);

	for (auto& c : cases) {
		// Sleeps a tick at a time: the timers need the clock to move.
		for (unsigned ticks = 0; ticks < 2 * HZ && !running_sample_done(c.sample); ticks++)
			schedule_timeout_uninterruptible(1);
		if (!running_sample_done(c.sample)) {
			ktest_fail(t, __FILE__, __LINE__, "%s", c.name);
			continue;
		}
		if (!c.sample->agrees || c.sample->interrupt != c.in_interrupt ||
		    (!c.in_interrupt && c.sample->preempt != 0) || !c.sample->resched_agrees)
			ktest_fail(t, __FILE__, __LINE__, "%s: agrees %d, in interrupt %d, need-resched copy agrees %d (%s)",
				c.name, c.sample->agrees, c.sample->interrupt, c.sample->resched_agrees,
				c.sample->seen->comm);
	}
	(void)del_timer_sync(&wt);
	tasklet_kill(&tl);
	(void)hrtimer_cancel(&hr);
	(void)flush_work(&w);
}

} // namespace

KTEST_SUITE(running_task,
	KTEST_CASE(running_task_is_the_threads_own_through_its_switches),
	KTEST_CASE(running_task_is_the_stacks_owner_in_callbacks),
	KTEST_CASE(need_resched_copy_follows_the_running_tasks_flag));
