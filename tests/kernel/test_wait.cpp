// Wait queues, bit waits, completions and pids.
#include <zuvex/completion.h>
#include <zuvex/ktest.h>
#include <zuvex/pid.h>
#include "ktest_threads.h"

namespace {

// Checks sleeping and waking by driving a real wait queue, bit wait, completion and pid table from
// the test's own thread. Where a case needs another sleeper, it starts a helper thread, waits
// until that thread is asleep, wakes it and then compares counters the helper updates. Helpers
// work on stack or file-level state, so each is joined before its case returns normally.
void prepare_twice_adds_once(ktest_ctx* t)
{
	waitqueue_head q;
	init_waitqueue_head(&q);
	wait_queue w;
	init_wait(&w);
	prepare_to_wait(&q, &w, TASK_INTERRUPTIBLE);
	prepare_to_wait(&q, &w, TASK_INTERRUPTIBLE);
	KT_EXPECT(t, list_is_singular(&q.task_list));
	KT_EXPECT_EQ(t, current->state, TASK_INTERRUPTIBLE);
	finish_wait(&q, &w);
	KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KT_EXPECT(t, list_empty(&q.task_list));
}

struct sleeper {
	waitqueue_head* q;
	bool exclusive;
	volatile int woken;
	volatile bool stop;
};

void sleeper_fn(void* arg)
{
	auto* s = static_cast<sleeper*>(arg);
	wait_queue w;
	init_wait(&w);
	// The entry is queued and the state set before stop is tested, so a wake-up landing between
	// the test and schedule() is not lost. Each pass arms both again after a wake-up.
	for (;;) {
		if (s->exclusive)
			prepare_to_wait_exclusive(s->q, &w, TASK_UNINTERRUPTIBLE);
		else
			prepare_to_wait(s->q, &w, TASK_UNINTERRUPTIBLE);
		if (s->stop)
			break;
		schedule();
		s->woken = s->woken + 1;
	}
	finish_wait(s->q, &w);
}

// A wake-up reaches every non-exclusive waiter and the budget of
// exclusive ones; the sync form with a budget of 2 is the same walk.
void exclusive_budget(ktest_ctx* t)
{
	waitqueue_head q;
	init_waitqueue_head(&q);
	sleeper s[5];
	ktest_thread th[5];
	for (int i = 0; i < 5; i++) {
		// Sleepers 0 and 1 are non-exclusive, 2 to 4 exclusive.
		s[i] = { &q, i >= 2, 0, false };
		KT_ASSERT(t, ktest_thread_run(&th[i], sleeper_fn, &s[i], "ktest_wq_sleep"));
	}
	auto all_asleep = [&] {
		for (auto& x : th)
			if (!ktest_task_sleeps(x.task))
				return false;
		return true;
	};
	KT_EXPECT(t, ktest_wait_until(all_asleep));
	__wake_up(&q, TASK_NORMAL, 2, nullptr);
	// Once all sleep again, the woken ones have already counted their wake-up.
	KT_EXPECT(t, ktest_wait_until(all_asleep));
	int woken[5];
	for (int i = 0; i < 5; i++)
		woken[i] = s[i].woken;
	KT_EXPECT_EQ(t, woken[0] + woken[1], 2);
	// Two of the three exclusive sleepers ran; the sum leaves open which two.
	KT_EXPECT_EQ(t, woken[2] + woken[3] + woken[4], 2);
	__wake_up_sync(&q, TASK_NORMAL, 2);
	KT_EXPECT(t, ktest_wait_until(all_asleep));
	// Counts are cumulative: 2 from the first wake-up plus 2 from the sync one.
	KT_EXPECT_EQ(t, s[0].woken + s[1].woken, 4);
	KT_EXPECT_EQ(t, s[2].woken + s[3].woken + s[4].woken, 4);
	// stop must be set before the wake-up, or the sleepers would queue again and the joins would
	// hang.
	for (auto& x : s)
		x.stop = true;
	wake_up_all(&q);
	for (auto& x : th)
		ktest_thread_join(&x);
}

unsigned long bit_word;
volatile int bit_waiter_done;

int bit_action(void*)
{
	schedule();
	return 0;
}

void bit_waiter_fn(void*)
{
	(void)out_of_line_wait_on_bit(&bit_word, 3, bit_action, TASK_UNINTERRUPTIBLE);
	bit_waiter_done = 1;
}

void wake_up_bit_needs_clear_bit(ktest_ctx* t)
{
	bit_word = 1ul << 3;
	bit_waiter_done = 0;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, bit_waiter_fn, nullptr, "ktest_bitwait"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	// The bit is still set: nobody is woken.
	wake_up_bit(&bit_word, 3);
	// Gives a wrongly woken waiter time to run and set bit_waiter_done.
	ktest_yield_n(5);
	KT_EXPECT_EQ(t, bit_waiter_done, 0);
	KT_EXPECT(t, th.task->state == TASK_UNINTERRUPTIBLE);
	clear_bit(3, &bit_word);
	wake_up_bit(&bit_word, 3);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, bit_waiter_done, 1);
}

void complete_all_releases_every_wait(ktest_ctx* t)
{
	completion c;
	init_completion(&c);
	KT_EXPECT(t, !completion_done(&c));
	KT_EXPECT(t, !try_wait_for_completion(&c));
	complete(&c);
	KT_EXPECT(t, try_wait_for_completion(&c));
	complete_all(&c);
	for (int i = 0; i < 100; i++)
		wait_for_completion(&c);
	KT_EXPECT(t, completion_done(&c));
	// The completion is already done, so none of the 5 ticks are used up.
	KT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 5), 5);
	// Interruptible waits end with -ERESTARTSYS on a pending signal.
	init_completion(&c);
	// The flag is set by hand and must be cleared again, or it would disturb later interruptible
	// sleeps of this thread.
	set_thread_flag(TIF_SIGPENDING);
	KT_EXPECT_EQ(t, wait_for_completion_interruptible(&c), -ERESTARTSYS);
	clear_thread_flag(TIF_SIGPENDING);
}

// --- pids ---

void pid_numbers_and_links(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, pid_vnr(nullptr), 0);
	pid* me = find_get_pid(current->pid_nr);
	KT_ASSERT(t, me != nullptr);
	KT_EXPECT(t, me == task_pid(current));
	KT_EXPECT(t, pid_task(me, PIDTYPE_PID) == current);
	// Holds only when the suite runs in process 1 of the initial namespace.
	KT_EXPECT(t, is_container_init(current));
	KT_EXPECT_EQ(t, task_pid_nr_ns(current, &init_pid_ns), 1);
	put_pid(me);
	rcu_read_lock();
	KT_EXPECT(t, find_vpid(30000) == nullptr);
	pid* next = pid_find_next_at_or_above(3, &init_pid_ns);
	// No reference is taken on next, so its number is read inside the RCU section; afterwards the
	// pointer is only compared with null.
	int next_nr = next ? pid_vnr(next) : 0;
	rcu_read_unlock();
	KT_ASSERT(t, next != nullptr);
	KT_EXPECT(t, next_nr >= 3);
}

void pid_wraps_to_300(ktest_ctx* t)
{
	int saved = init_pid_ns.last_number;
	// The next candidate is pid_max, out of range, so the search restarts at RESERVED_PIDS. The
	// margin of 50 allows for numbers already in use.
	init_pid_ns.last_number = pid_max - 1;
	pid* p = pid_alloc(&init_pid_ns);
	KT_ASSERT(t, p != nullptr);
	int nr = p->numbers[0].nr;
	KT_EXPECT(t, nr >= RESERVED_PIDS && nr < RESERVED_PIDS + 50);
	rcu_read_lock();
	pid* found = find_vpid(nr);
	rcu_read_unlock();
	KT_EXPECT(t, found == p);
	pid_free(p);
	rcu_barrier();
	rcu_read_lock();
	found = find_vpid(nr);
	rcu_read_unlock();
	KT_EXPECT(t, found == nullptr);
	init_pid_ns.last_number = saved;
}

} // namespace

KTEST_SUITE(wait,
	KTEST_CASE(prepare_twice_adds_once),
	KTEST_CASE(exclusive_budget),
	KTEST_CASE(wake_up_bit_needs_clear_bit),
	KTEST_CASE(complete_all_releases_every_wait),
	KTEST_CASE(pid_numbers_and_links),
	KTEST_CASE(pid_wraps_to_300));
