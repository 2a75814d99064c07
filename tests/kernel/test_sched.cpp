// Scheduler, kernel threads and start-up threads.
#include <zuvex/ktest.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/smp_lock.h>
#include <initializer_list>
#include "ktest_threads.h"

namespace {

void first_threads(ktest_ctx* t)
{
	// The suites run in the init thread.
	KT_EXPECT_EQ(t, current->pid_nr, 1);
	task_ref k = find_get_task_by_vpid(2);
	KT_ASSERT(t, k.get() != nullptr);
	KT_EXPECT_STREQ(t, k->comm, "kthreadd");
	KT_EXPECT_EQ(t, task_nice(k.get()), -5);
	KT_EXPECT(t, kthreadd_task == k.get());
	KT_EXPECT_EQ(t, init_task.pid_nr, 0);
	KT_EXPECT(t, init_task.class_ops == &idle_sched_class);
	KT_EXPECT(t, init_pid_ns.orphan_reaper == current);
	KT_EXPECT_EQ(t, current->kernel_lock_depth, -1);
}

volatile bool return_value_fn_ran;

int return_value_fn(void* arg)
{
	return_value_fn_ran = true;
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return reinterpret_cast<int>(arg);
}

int never_runs_fn(void* arg)
{
	*static_cast<int*>(arg) = 1;
	return 0;
}

void kthread_stop_results(ktest_ctx* t)
{
	return_value_fn_ran = false;
	task_struct* k = kthread_run(return_value_fn, reinterpret_cast<void*>(42), "ktest_stop");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, task_nice(k), -5);
	// A stop that comes before the woken thread first ran is a stop
	// before its start (-EINTR): one yield does not promise that it ran.
	KT_EXPECT(t, ktest_wait_until([] { return return_value_fn_ran; }));
	KT_EXPECT_EQ(t, kthread_stop(k), 42);

	// Stopped before it was ever woken: the function never runs.
	int ran = 0;
	k = kthread_create(never_runs_fn, &ran, "ktest_never");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, kthread_stop(k), -EINTR);
	KT_EXPECT_EQ(t, ran, 0);
}

void kthread_name_truncated(ktest_ctx* t)
{
	int ran = 0;
	task_struct* k = kthread_create(never_runs_fn, &ran, "name-%s", "longer-than-fifteen");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_STREQ(t, k->comm, "name-longer-tha");
	(void)kthread_stop(k);
}

// Many threads created and ended: task records, stacks and pids are
// given back (a leak would exhaust the stack pool).
void thread_churn_fn(void* arg) { (*static_cast<int*>(arg))++; }

void threads_are_reclaimed(ktest_ctx* t)
{
	int count = 0;
	for (int i = 0; i < 150; i++) {
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, thread_churn_fn, &count, "ktest_churn"));
		ktest_thread_join(&th);
		// Let it finish exiting before the next round.
		ktest_yield_n(2);
	}
	KT_EXPECT_EQ(t, count, 150);
}

// --- real-time preemption -------------------------------------------------

volatile int fifo_ran;

void fifo_fn(void*)
{
	fifo_ran = 1;
}

void fifo_preempts_fair_at_once(ktest_ctx* t)
{
	ktest_thread th;
	fifo_ran = 0;
	KT_ASSERT(t, ktest_thread_create(&th, fifo_fn, nullptr, "ktest_fifo"));
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_FIFO, 50), 0);
	KT_EXPECT_EQ(t, th.task->priority, 49);
	KT_EXPECT(t, th.task->class_ops == &rt_sched_class);
	// The wake-up's own unlock is the preemption point.
	ktest_thread_start(&th);
	KT_EXPECT_EQ(t, fifo_ran, 1);
	ktest_thread_join(&th);

	// With preemption disabled the switch waits for the count to drop.
	fifo_ran = 0;
	KT_ASSERT(t, ktest_thread_create(&th, fifo_fn, nullptr, "ktest_fifo2"));
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_FIFO, 10), 0);
	preempt_disable();
	ktest_thread_start(&th);
	bool pending = need_resched();
	int ran_inside = fifo_ran;
	preempt_enable();
	KT_EXPECT(t, pending);
	KT_EXPECT_EQ(t, ran_inside, 0);
	KT_EXPECT_EQ(t, fifo_ran, 1);
	ktest_thread_join(&th);
}

void setscheduler_rejects_bad_values(ktest_ctx* t)
{
	struct { unsigned policy; int prio; int expect; } cases[] = {
		{ 4, 0, -EINVAL },                     // no such policy
		{ SCHED_FIFO, 0, -EINVAL },            // real-time needs 1..99
		{ SCHED_RR, 100, -EINVAL },
		{ SCHED_NORMAL, 5, -EINVAL },          // others need 0
		{ SCHED_BATCH, 0, 0 },
		{ SCHED_NORMAL, 0, 0 },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, sched_setscheduler_nocheck(current, c.policy, c.prio), c.expect);
	KT_EXPECT_EQ(t, current->policy, SCHED_NORMAL);
}

// A running task that changed its own policy or nice value was put back
// before it was dequeued; the real-time class then charged it from a start
// of 0, its whole time since boot, and throttled every real-time task for
// as many periods (stress-ng's schedpolicy stressor silenced the system).
// Whatever the steps, a task cannot have run longer than the time elapsed.
void policy_change_of_a_running_realtime_task_charged_its_uptime(ktest_ctx* t)
{
	struct { unsigned policy; int prio; long nice; } steps[] = {
		{ SCHED_FIFO, 10, 0 }, { SCHED_FIFO, 20, 0 }, { SCHED_RR, 20, 0 }, { SCHED_RR, 5, 3 },
		{ SCHED_NORMAL, 0, 3 }, { SCHED_FIFO, 30, 0 }, { SCHED_BATCH, 0, 5 }, { SCHED_NORMAL, 0, 0 },
	};
	long nice0 = task_nice(current);
	u64 clock0 = sched_clock_ns(), ran0 = task_sum_exec(current);
	for (auto& s : steps) {
		KT_ASSERT_EQ(t, sched_setscheduler_nocheck(current, s.policy, s.prio), 0);
		set_user_nice(current, s.nice);
		// The run time's window lies inside the clock's: its start is
		// read after clock0 and its end before the clock's.
		u64 ran = task_sum_exec(current) - ran0;
		u64 elapsed = sched_clock_ns() - clock0;
		KT_EXPECT(t, ran <= elapsed);
	}
	set_user_nice(current, nice0);
	KT_EXPECT_EQ(t, current->policy, SCHED_NORMAL);
}

// --- round-robin rotation, driven by simulated ticks ------------------------

constexpr int RR_TICKS = 250;
int rr_log[16];
int rr_log_len;
int rr_last = -1;

void rr_fn(void* arg)
{
	int id = reinterpret_cast<int>(arg);
	for (int i = 0; i < RR_TICKS; i++) {
		if (rr_last != id) {
			if (rr_log_len < 16)
				rr_log[rr_log_len++] = i;
			rr_last = id;
		}
		local_irq_disable();
		sched_tick();
		local_irq_enable();
		preempt_check_resched();
	}
}

void round_robin_slices_rotate(ktest_ctx* t)
{
	ktest_thread a, b;
	rr_log_len = 0;
	rr_last = -1;
	KT_ASSERT(t, ktest_thread_create(&a, rr_fn, reinterpret_cast<void*>(0), "ktest_rr0"));
	KT_ASSERT(t, ktest_thread_create(&b, rr_fn, reinterpret_cast<void*>(1), "ktest_rr1"));
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(a.task, SCHED_RR, 20), 0);
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(b.task, SCHED_RR, 20), 0);
	preempt_disable();
	ktest_thread_start(&a);
	ktest_thread_start(&b);
	preempt_enable();
	ktest_thread_join(&a);
	ktest_thread_join(&b);
	// Each thread enters at ticks 0, 100, 200 of its own count: the
	// other takes over every 100 ticks (a real tick may count too).
	KT_ASSERT_EQ(t, rr_log_len, 6);
	int expect[] = { 0, 0, 100, 100, 200, 200 };
	for (int i = 0; i < 6; i++)
		KT_EXPECT(t, rr_log[i] <= expect[i] && rr_log[i] >= expect[i] - 5);
}

void single_rr_task_keeps_running(ktest_ctx* t)
{
	ktest_thread a;
	rr_log_len = 0;
	rr_last = -1;
	KT_ASSERT(t, ktest_thread_create(&a, rr_fn, reinterpret_cast<void*>(0), "ktest_rr"));
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(a.task, SCHED_RR, 20), 0);
	// The count is read after the thread has exited: its record must
	// still be there (the test read a freed record).
	ktest_thread_hold(&a);
	u64 before = a.task->involuntary_switches;
	ktest_thread_start(&a);
	ktest_thread_join(&a);
	KT_EXPECT_EQ(t, rr_log_len, 1);
	KT_EXPECT_EQ(t, a.task->involuntary_switches - before, 0);
}

// --- fair class -----------------------------------------------------------

void spin_ns(u64 ns)
{
	u64 end = sched_clock_ns() + ns;
	while (sched_clock_ns() < end)
		;
}

void sleeper_fn(void* arg)
{
	auto* c = static_cast<completion*>(arg);
	wait_for_completion(c);
}

void busy_fn(void*) {}

// Wakes the sleeper with interrupts off, so that only the wake-up can set
// need-resched (not a tick), and reports whether it did.
bool wake_sets_need_resched(completion* go)
{
	local_irq_disable();
	clear_tsk_need_resched(current);
	complete(go);
	bool nr = need_resched();
	local_irq_enable();
	return nr;
}

// A woken normal task far behind in virtual time (more than the 5 ms
// wake-up granularity) preempts the running one; a woken batch task never
// does.  A queued task that cannot run keeps the queue minimum low while
// this one runs 20 ms ahead, so the sleeper is placed far behind.
void wakeup_preemption_granularity(ktest_ctx* t)
{
	for (unsigned policy : { SCHED_NORMAL, SCHED_BATCH }) {
		completion go;
		init_completion(&go);
		ktest_thread sleeper, other;
		KT_ASSERT(t, ktest_thread_create(&sleeper, sleeper_fn, &go, "ktest_sleeper"));
		KT_ASSERT_EQ(t, sched_setscheduler_nocheck(sleeper.task, policy, 0), 0);
		ktest_thread_start(&sleeper);
		KT_ASSERT(t, ktest_wait_until([&] { return ktest_task_sleeps(sleeper.task); }));
		KT_ASSERT(t, ktest_thread_create(&other, busy_fn, nullptr, "ktest_other"));
		preempt_disable();
		ktest_thread_start(&other);
		spin_ns(20000000);
		bool preempts = wake_sets_need_resched(&go);
		preempt_enable();
		KT_EXPECT_EQ(t, preempts, policy == SCHED_NORMAL);
		ktest_thread_join(&sleeper);
		ktest_thread_join(&other);
	}
}

void nice_weights(ktest_ctx* t)
{
	struct { int nice; unsigned long weight; } cases[] = {
		{ -20, 88761 }, { -5, 3121 }, { 0, 1024 }, { 5, 335 }, { 19, 15 },
	};
	int ran = 0;
	task_struct* k = kthread_create(never_runs_fn, &ran, "ktest_nice");
	KT_ASSERT(t, !IS_ERR(k));
	for (auto& c : cases) {
		set_user_nice(k, c.nice);
		KT_EXPECT_EQ(t, task_nice(k), c.nice);
		KT_EXPECT_EQ(t, k->fair.load.weight, c.weight);
		KT_EXPECT_EQ(t, k->priority, 120 + c.nice);
	}
	(void)kthread_stop(k);
}

void slice_for_queue_sizes(ktest_ctx* t)
{
	// The slice of a task entity that is not queued yet: period over
	// the number of tasks, weighted.
	// The computed inverse is slightly below 2^32 / weight, so results
	// come out up to 0.1% short.
	struct { unsigned long delta, queue_weight; u64 expect; } cases[] = {
		{ 1000000, 1024, 1000000 },       // one task: the whole period
		{ 1000000, 2048, 500000 },        // two nice-0 tasks: 0.5 ms each
		{ 1200000, 6 * 1024, 200000 },    // six: 1.2 ms period, 0.2 ms each
		{ 1000000, 1024 + 335, 753495 },  // nice 0 beside nice 5
	};
	for (auto& c : cases) {
		load_weight lw = { c.queue_weight, 0 };
		u64 got = sched_scale_by_weight(c.delta, 1024, &lw);
		KT_EXPECT(t, got <= c.expect && got >= c.expect - c.expect / 1000);
	}
}

// A task that set interruptible and has a signal pending stays runnable.
void signal_pending_sleeper_stays_runnable(ktest_ctx* t)
{
	u64 before = current->voluntary_switches;
	set_current_state(TASK_INTERRUPTIBLE);
	set_thread_flag(TIF_SIGPENDING);
	schedule();
	clear_thread_flag(TIF_SIGPENDING);
	KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KT_EXPECT_EQ(t, current->voluntary_switches, before);
}

void show_tasks_lists_threads(ktest_ctx* t)
{
	sched_show_tasks(0);
	KT_EXPECT(t, sched_running_count() >= 1);
}

// --- the big kernel lock ------------------------------------------------------

void bkl_holder_fn(void* arg)
{
	auto* c = static_cast<completion*>(arg);
	lock_kernel();
	lock_kernel();
	int depth_before = current->kernel_lock_depth;
	wait_for_completion(c);    // sleeps holding the lock
	// Back with preemption disabled and the same depth.
	if (depth_before == 1 && current->kernel_lock_depth == 1 && preempt_count() == 1)
		complete(c);
	unlock_kernel();
	unlock_kernel();
}

void big_kernel_lock(ktest_ctx* t)
{
	int base = preempt_count();
	lock_kernel();
	lock_kernel();
	unlock_kernel();
	KT_EXPECT_EQ(t, preempt_count(), base + 1);
	KT_EXPECT_EQ(t, current->kernel_lock_depth, 0);
	unlock_kernel();
	KT_EXPECT_EQ(t, preempt_count(), base);
	KT_EXPECT_EQ(t, current->kernel_lock_depth, -1);

	completion c;
	init_completion(&c);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, bkl_holder_fn, &c, "ktest_bkl"));
	KT_ASSERT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	// The holder sleeps: this task runs, preemptible.
	KT_EXPECT(t, th.task->kernel_lock_depth == 1);
	KT_EXPECT_EQ(t, preempt_count(), base);
	complete(&c);
	ktest_thread_join(&th);
	KT_EXPECT(t, try_wait_for_completion(&c));
}

// The boot task turns into the idle task without a fork, and its stack
// began at the very top: the register frame every task has there (the
// one task_user_regs finds) was start_kernel's live frames.  The stack
// now starts below it and the frame is zeroed at start-up.
void idle_task_register_frame_lay_on_the_live_start_up_stack(ktest_ctx* t)
{
	auto* regs = reinterpret_cast<const u8*>(task_user_regs(&init_task));
	unsigned nonzero = 0;
	for (unsigned i = 0; i < sizeof(entry_regs); i++)
		nonzero += regs[i] != 0;
	KT_EXPECT_EQ(t, nonzero, 0u);
	unsigned long sp;
	if (current == &init_task)
		asm volatile("movl %%esp, %0" : "=r"(sp));
	else
		sp = init_task.thread.saved_sp;
	KT_EXPECT(t, sp < reinterpret_cast<unsigned long>(regs));
	KT_EXPECT(t, sp > reinterpret_cast<unsigned long>(init_task.stack));
}

} // namespace

KTEST_SUITE(sched,
	KTEST_CASE(idle_task_register_frame_lay_on_the_live_start_up_stack),
	KTEST_CASE(first_threads),
	KTEST_CASE(kthread_stop_results),
	KTEST_CASE(kthread_name_truncated),
	KTEST_CASE(threads_are_reclaimed),
	KTEST_CASE(fifo_preempts_fair_at_once),
	KTEST_CASE(setscheduler_rejects_bad_values),
	KTEST_CASE(policy_change_of_a_running_realtime_task_charged_its_uptime),
	KTEST_CASE(round_robin_slices_rotate),
	KTEST_CASE(single_rr_task_keeps_running),
	KTEST_CASE(wakeup_preemption_granularity),
	KTEST_CASE(nice_weights),
	KTEST_CASE(slice_for_queue_sizes),
	KTEST_CASE(signal_pending_sleeper_stays_runnable),
	KTEST_CASE(show_tasks_lists_threads),
	KTEST_CASE(big_kernel_lock));

// --- scheduling calls ----------------------------------------------------------

#include <zuvex/cred.h>
#include <zuvex/syscalls.h>

namespace {

void priority_ranges(ktest_ctx* t)
{
	struct { int policy; long max, min; } cases[] = {
		{ 0, 0, 0 }, { 1, 99, 1 }, { 2, 99, 1 }, { 3, 0, 0 }, { 4, -EINVAL, -EINVAL },
		{ 5, 0, 0 }, { 6, -EINVAL, -EINVAL },
	};
	for (auto& c : cases) {
		KT_EXPECT_EQ(t, sys_sched_get_priority_max(c.policy), c.max);
		KT_EXPECT_EQ(t, sys_sched_get_priority_min(c.policy), c.min);
	}
	KT_EXPECT_EQ(t, sys_sched_getscheduler(0), SCHED_NORMAL);
	KT_EXPECT_EQ(t, sys_sched_getscheduler(-1), -EINVAL);
	KT_EXPECT_EQ(t, sys_sched_getscheduler(31000), -ESRCH);
	KT_EXPECT_EQ(t, sys_sched_yield(), 0);
}

void nice_call_clamps_and_checks(ktest_ctx* t)
{
	int ran = 0;
	(void)ran;
	KT_EXPECT_EQ(t, sys_nice(100), 0);
	KT_EXPECT_EQ(t, task_nice(current), 19);
	KT_EXPECT_EQ(t, sys_nice(-100), 0);     // root may lower it
	KT_EXPECT_EQ(t, task_nice(current), -20);
	KT_EXPECT_EQ(t, sys_nice(20), 0);
	KT_EXPECT_EQ(t, task_nice(current), 0);

	// Without CAP_SYS_NICE: no lowering, no real-time policy.
	cred* n = prepare_creds();
	KT_ASSERT(t, n != nullptr);
	n->effective = cap_empty_set();
	const cred* saved = override_creds(n);
	KT_EXPECT_EQ(t, sys_nice(-1), -EPERM);
	KT_EXPECT_EQ(t, sys_nice(1), 0);
	KT_EXPECT_EQ(t, sched_setscheduler(current, SCHED_FIFO, 10), -EPERM);
	KT_EXPECT_EQ(t, sched_setscheduler(current, SCHED_BATCH, 0), 0);
	KT_EXPECT_EQ(t, sched_setscheduler(current, static_cast<unsigned>(-1), 0), 0);
	KT_EXPECT_EQ(t, current->policy, SCHED_BATCH);
	revert_creds(saved);
	put_cred(n);
	KT_EXPECT_EQ(t, sched_setscheduler(current, SCHED_NORMAL, 0), 0);
	set_user_nice(current, 0);
	KT_EXPECT_EQ(t, sched_rr_interval_ticks(current) >= 0, 1);
}

} // namespace

KTEST_SUITE(sched_calls,
	KTEST_CASE(priority_ranges),
	KTEST_CASE(nice_call_clamps_and_checks));

namespace {

// The task list as sched_show_tasks prints it (checked by a boot scenario).
void list_tasks(ktest_ctx* t)
{
	sched_show_tasks(0);
	rcu_read_lock();
	task_struct* init = find_task_by_vpid(1);
	rcu_read_unlock();
	KT_EXPECT(t, init == current);
}

} // namespace

KTEST_SUITE(sched_tasks,
	KTEST_CASE(list_tasks));
