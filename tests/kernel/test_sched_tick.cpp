// Scheduling driven by the timer tick: CPU shares by weight, real-time
// throttling, and preemption on interrupt return.  Runs only where the
// tick interrupt advances jiffies.
#include <asm/irqflags.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include "ktest_threads.h"

namespace {

void sleep_ticks(long ticks)
{
	while (ticks > 0)
		ticks = schedule_timeout_uninterruptible(ticks);
}

volatile bool spin_stop;

void spin_fn(void*)
{
	while (!spin_stop)
		asm volatile("" ::: "memory");
}

// Three busy threads at nice 0, 5 and -5 share the processor by their
// weights (1024, 335, 3121) within 10% of each expected share.
void cpu_shares_follow_nice(ktest_ctx* t)
{
	const int nices[3] = { 0, 5, -5 };
	const u64 weights[3] = { 1024, 335, 3121 };
	ktest_thread th[3];
	spin_stop = false;
	for (int i = 0; i < 3; i++) {
		KT_ASSERT(t, ktest_thread_create(&th[i], spin_fn, nullptr, "ktest_share"));
		set_user_nice(th[i].task, nices[i]);
	}
	for (auto& x : th)
		ktest_thread_start(&x);
	sleep_ticks(200);     // settle
	u64 start[3], total = 0, used[3];
	for (int i = 0; i < 3; i++)
		start[i] = task_sum_exec(th[i].task);
	sleep_ticks(3000);
	for (int i = 0; i < 3; i++) {
		used[i] = task_sum_exec(th[i].task) - start[i];
		total += used[i];
	}
	spin_stop = true;
	for (auto& x : th)
		ktest_thread_join(&x);
	KT_ASSERT(t, total > 0);
	for (int i = 0; i < 3; i++) {
		// Shares in parts per 10000.
		u64 got = used[i] * 10000 / total;
		u64 want = weights[i] * 10000 / 4480;
		printk(KERN_INFO "ktest: nice %d: share %llu.%02llu%% (weight share %llu.%02llu%%)\n", nices[i],
			got / 100, got % 100, want / 100, want % 100);
		KT_EXPECT(t, got * 10 >= want * 9 && got * 10 <= want * 11);
	}
}

// A spinning first-in-first-out task gets at most 950 ms of each second;
// the rest goes to fair tasks.
void rt_throttling_leaves_fair_time(ktest_ctx* t)
{
	ktest_thread fair, fifo;
	spin_stop = false;
	KT_ASSERT(t, ktest_thread_create(&fair, spin_fn, nullptr, "ktest_fair"));
	KT_ASSERT(t, ktest_thread_create(&fifo, spin_fn, nullptr, "ktest_rtspin"));
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(fifo.task, SCHED_FIFO, 50), 0);
	ktest_thread_start(&fair);
	// Let the period start from here.
	sleep_ticks(10);
	u64 f0 = task_sum_exec(fair.task), r0 = task_sum_exec(fifo.task);
	ktest_thread_start(&fifo);
	// This thread sleeps; its wake-ups fall into the throttled stretches.
	sleep_ticks(3000);
	u64 f = task_sum_exec(fair.task) - f0, r = task_sum_exec(fifo.task) - r0;
	// The real-time task stops itself before being stopped.
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(fifo.task, SCHED_NORMAL, 0), 0);
	spin_stop = true;
	ktest_thread_join(&fifo);
	ktest_thread_join(&fair);
	u64 rt_share = r * 10000 / (r + f);
	printk(KERN_INFO "ktest: real-time share %llu.%02llu%%\n", rt_share / 100, rt_share % 100);
	// 95% of each period, give or take the tick.
	KT_EXPECT(t, rt_share >= 9300 && rt_share <= 9700);
	KT_EXPECT(t, f > 0);
}

// A real-time thread woken from the timer soft interrupt preempts a
// spinning fair thread on the interrupt's return, unless the spinner has
// preemption disabled: then the switch waits for the count to drop.
volatile unsigned long rt_wakeups;
volatile bool rt_stop;

void periodic_rt_fn(void*)
{
	while (!rt_stop) {
		schedule_timeout_uninterruptible(2);
		rt_wakeups = rt_wakeups + 1;
	}
}

void irq_return_preempts_with_count_zero(ktest_ctx* t)
{
	ktest_thread th;
	rt_wakeups = 0;
	rt_stop = false;
	KT_ASSERT(t, ktest_thread_create(&th, periodic_rt_fn, nullptr, "ktest_rtwake"));
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_FIFO, 60), 0);
	ktest_thread_start(&th);

	// Spin with preemption enabled: the woken thread runs meanwhile.
	unsigned long before = rt_wakeups, end = jiffies + 50;
	while (time_before(jiffies, end))
		asm volatile("" ::: "memory");
	unsigned long during_enabled = rt_wakeups - before;

	// Spin with preemption disabled: it cannot run until the end.
	preempt_disable();
	before = rt_wakeups;
	end = jiffies + 50;
	while (time_before(jiffies, end))
		asm volatile("" ::: "memory");
	unsigned long during_disabled = rt_wakeups - before;
	bool pending = need_resched();
	preempt_enable();
	unsigned long after = rt_wakeups - before;

	rt_stop = true;
	ktest_thread_join(&th);
	KT_EXPECT(t, during_enabled >= 10);
	KT_EXPECT_EQ(t, during_disabled, 0);
	KT_EXPECT(t, pending);
	KT_EXPECT(t, after >= 1);
}

void soft_interrupt_thread_exists(ktest_ctx* t)
{
	bool found = false;
	for (int nr = 1; nr < 64 && !found; nr++) {
		task_ref p = find_get_task_by_vpid(nr);
		if (p && !strcmp(p->comm, "ksoftirqd/0"))
			found = true;
	}
	KT_EXPECT(t, found);
}

// While every thread sleeps the boot task idles (halting), and the
// sleeper is woken by the tick.
void idle_runs_while_all_sleep(ktest_ctx* t)
{
	u64 idle_ticks = cpu_times.idle;
	unsigned long switches = init_task.involuntary_switches;
	unsigned long j = jiffies;
	sleep_ticks(20);
	KT_EXPECT(t, time_after_eq(jiffies, j + 20));
	// The ticks that found the idle task running count as idle time.
	KT_EXPECT(t, cpu_times.idle - idle_ticks >= 10);
	KT_EXPECT(t, init_task.involuntary_switches > switches);
	KT_EXPECT(t, init_task.class_ops == &idle_sched_class);
}

} // namespace

namespace {

void msleep_sleeps_at_least_the_asked_time(ktest_ctx* t)
{
	// The sleep is at least ms jiffies whatever part of the current jiffy
	// is left; msleep(0) still sleeps one.
	static const unsigned cases[] = { 0, 1, 7, 20 };
	for (unsigned ms : cases) {
		unsigned long start = jiffies;
		msleep(ms);
		KT_EXPECT(t, time_after_eq(jiffies, start + (ms ? ms : 1)));
	}
	unsigned long start = jiffies;
	KT_EXPECT_EQ(t, msleep_interruptible(5), 0);
	KT_EXPECT(t, time_after_eq(jiffies, start + 5));
}

} // namespace

KTEST_SUITE_ENABLED(sched_tick, tick_runs,
	KTEST_CASE(msleep_sleeps_at_least_the_asked_time),
	KTEST_CASE(soft_interrupt_thread_exists),
	KTEST_CASE(idle_runs_while_all_sleep),
	KTEST_CASE(irq_return_preempts_with_count_zero),
	KTEST_CASE(cpu_shares_follow_nice),
	KTEST_CASE(rt_throttling_leaves_fair_time));

// --- delayed work ---

#include <zuvex/workqueue.h>

namespace {

struct timed_work {
	delayed_work d;
	unsigned long queued_at, ran_at;
	int runs;
};

void timed_fn(work* w)
{
	auto* tw = container_of(container_of(w, &delayed_work::w), &timed_work::d);
	tw->ran_at = jiffies;
	tw->runs++;
}

void delayed_work_runs_after_delay(ktest_ctx* t)
{
	timed_work a, b, c;
	timed_work* all[] = { &a, &b, &c };
	for (timed_work* x : all) {
		INIT_DELAYED_WORK(&x->d, timed_fn);
		x->runs = 0;
		x->queued_at = jiffies;
	}
	KT_EXPECT_EQ(t, schedule_delayed_work(&a.d, 30), 1);
	KT_EXPECT_EQ(t, schedule_delayed_work(&a.d, 30), 0);     // already pending
	KT_EXPECT_EQ(t, schedule_delayed_work(&b.d, 0), 1);      // no timer
	KT_EXPECT(t, !timer_pending(&b.d.timer));
	KT_EXPECT_EQ(t, schedule_delayed_work(&c.d, 50), 1);
	KT_EXPECT_EQ(t, cancel_delayed_work_sync(&c.d), 1);      // the timer held it
	sleep_ticks(80);
	flush_scheduled_work();
	KT_EXPECT_EQ(t, a.runs, 1);
	KT_EXPECT(t, time_after_eq(a.ran_at, a.queued_at + 30));
	KT_EXPECT_EQ(t, b.runs, 1);
	KT_EXPECT_EQ(t, c.runs, 0);
	KT_EXPECT_EQ(t, cancel_delayed_work_sync(&a.d), 0);
}

} // namespace

KTEST_SUITE_ENABLED(workqueue_delayed, tick_runs,
	KTEST_CASE(delayed_work_runs_after_delay));
