// Priority-inheritance mutexes between real threads: a waiting real-time
// task boosts the owner and the owner of the lock that owner waits for;
// a cycle is reported to a caller that asked for detection; the depth
// limit ends a walk; a more important task steals from a pending owner;
// a boost outlives the owner's own nice and policy changes.
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/rtmutex.h>
#include <zuvex/sched.h>
#include "ktest_threads.h"

namespace {

constexpr int RT_WAITER_PRIO = 10;   // SCHED_FIFO 89

struct chain_test {
	rt_mutex l1, l2;
	volatile int c_holds, b_holds, b_blocked;
	volatile int c_boosted, c_after, c_normal, b_boosted;
	volatile int a_result;
	int detect;
};

// C holds l2 until it is boosted (or long enough), then releases it.
void chain_c(void* arg)
{
	auto* ct = static_cast<chain_test*>(arg);
	rt_mutex_lock(&ct->l2);
	ct->c_normal = current->normal_priority;
	ct->c_holds = 1;
	ktest_wait_until([&] { return current->priority == RT_WAITER_PRIO; });
	ct->c_boosted = current->priority;
	rt_mutex_unlock(&ct->l2);
	ct->c_after = current->priority;
}

// B holds l1 and waits for l2.
void chain_b(void* arg)
{
	auto* ct = static_cast<chain_test*>(arg);
	rt_mutex_lock(&ct->l1);
	ct->b_holds = 1;
	ct->b_blocked = 1;
	rt_mutex_lock(&ct->l2);
	ct->b_boosted = current->priority;
	rt_mutex_unlock(&ct->l2);
	rt_mutex_unlock(&ct->l1);
}

// A, real-time, waits for l1.
void chain_a(void* arg)
{
	auto* ct = static_cast<chain_test*>(arg);
	if (sched_setscheduler_nocheck(current, SCHED_FIFO, MAX_RT_PRIO - 1 - RT_WAITER_PRIO))
		return;
	int r = rt_mutex_lock_interruptible(&ct->l1, ct->detect);
	ct->a_result = r;
	if (!r)
		rt_mutex_unlock(&ct->l1);
}

void run_chain(ktest_ctx* t, chain_test* ct)
{
	__rt_mutex_init(&ct->l1);
	__rt_mutex_init(&ct->l2);
	ktest_thread a, b, c;
	KT_ASSERT(t, ktest_thread_run(&c, chain_c, ct, "rt_c"));
	KT_ASSERT(t, ktest_wait_until([&] { return ct->c_holds == 1; }));
	KT_ASSERT(t, ktest_thread_run(&b, chain_b, ct, "rt_b"));
	KT_ASSERT(t, ktest_wait_until([&] { return ct->b_blocked && rt_mutex_has_waiters(&ct->l2); }));
	KT_ASSERT(t, ktest_thread_run(&a, chain_a, ct, "rt_a"));
	ktest_thread_join(&a);
	ktest_thread_join(&b);
	ktest_thread_join(&c);
}

void chain_boosts_every_owner(ktest_ctx* t)
{
	chain_test ct = {};
	run_chain(t, &ct);
	KT_EXPECT_EQ(t, ct.a_result, 0);
	KT_EXPECT_EQ(t, ct.c_boosted, RT_WAITER_PRIO);
	KT_EXPECT_EQ(t, ct.b_boosted, RT_WAITER_PRIO);
	KT_EXPECT_EQ(t, ct.c_after, ct.c_normal);
	KT_EXPECT(t, ct.c_normal > RT_WAITER_PRIO);
	KT_EXPECT(t, !rt_mutex_owner(&ct.l1) && !rt_mutex_owner(&ct.l2));
}

void depth_limit_ends_the_walk(ktest_ctx* t)
{
	int old = max_lock_depth;
	max_lock_depth = 1;
	chain_test ct = {};
	ct.detect = 1;
	run_chain(t, &ct);
	max_lock_depth = old;
	KT_EXPECT_EQ(t, ct.a_result, -EDEADLK);
	// The walk stopped before C.
	KT_EXPECT_EQ(t, ct.c_boosted, ct.c_normal);
}

struct cycle_test {
	rt_mutex l1, l2;
	volatile int a_holds, b_holds, b_blocked;
	volatile int a_result;
};

void cycle_a(void* arg)
{
	auto* ct = static_cast<cycle_test*>(arg);
	rt_mutex_lock(&ct->l1);
	ct->a_holds = 1;
	ktest_wait_until([&] { return ct->b_blocked && rt_mutex_has_waiters(&ct->l1); });
	ct->a_result = rt_mutex_lock_interruptible(&ct->l2, 1);
	if (!ct->a_result)
		rt_mutex_unlock(&ct->l2);
	rt_mutex_unlock(&ct->l1);
}

void cycle_b(void* arg)
{
	auto* ct = static_cast<cycle_test*>(arg);
	rt_mutex_lock(&ct->l2);
	ct->b_holds = 1;
	ct->b_blocked = 1;
	rt_mutex_lock(&ct->l1);
	rt_mutex_unlock(&ct->l1);
	rt_mutex_unlock(&ct->l2);
}

void cycle_is_a_deadlock(ktest_ctx* t)
{
	cycle_test ct = {};
	__rt_mutex_init(&ct.l1);
	__rt_mutex_init(&ct.l2);
	ktest_thread a, b;
	KT_ASSERT(t, ktest_thread_run(&a, cycle_a, &ct, "rt_cyc_a"));
	KT_ASSERT(t, ktest_wait_until([&] { return ct.a_holds == 1; }));
	KT_ASSERT(t, ktest_thread_run(&b, cycle_b, &ct, "rt_cyc_b"));
	ktest_thread_join(&a);
	ktest_thread_join(&b);
	KT_EXPECT_EQ(t, ct.a_result, -EDEADLK);
	KT_EXPECT(t, !rt_mutex_owner(&ct.l1) && !rt_mutex_owner(&ct.l2));
}

void trylock_and_owned_init(ktest_ctx* t)
{
	rt_mutex m;
	__rt_mutex_init(&m);
	KT_EXPECT_EQ(t, rt_mutex_trylock(&m), 1);
	KT_EXPECT(t, rt_mutex_owner(&m) == current);
	rt_mutex_unlock(&m);
	KT_EXPECT_EQ(t, m.owner, 0ul);
	rt_mutex_init_owned_by(&m, &init_task);
	KT_EXPECT_EQ(t, rt_mutex_trylock(&m), 0);
	KT_EXPECT(t, rt_mutex_top_waiter_task(&m) == nullptr);
	rt_mutex_release_proxy(&m);
	KT_EXPECT_EQ(t, m.owner, 0ul);
}

struct steal_test {
	rt_mutex l;
	volatile int o_holds, w_got;
	volatile unsigned long pending_word;
	volatile int stole;
	task_struct* w_task;
};

void steal_waiter(void* arg)
{
	auto* st = static_cast<steal_test*>(arg);
	st->w_task = current;
	rt_mutex_lock(&st->l);
	st->w_got = 1;
	rt_mutex_unlock(&st->l);
}

// A real-time owner releases to a normal waiter (which cannot run before
// it) and takes the lock back before the pending owner runs.
void steal_owner(void* arg)
{
	auto* st = static_cast<steal_test*>(arg);
	if (sched_setscheduler_nocheck(current, SCHED_FIFO, 50))
		return;
	rt_mutex_lock(&st->l);
	st->o_holds = 1;
	// The waiter blocks while this task sleeps.
	while (!rt_mutex_has_waiters(&st->l))
		msleep(1);
	rt_mutex_unlock(&st->l);
	st->pending_word = st->l.owner;
	st->stole = rt_mutex_trylock(&st->l) && rt_mutex_owner(&st->l) == current;
	rt_mutex_unlock(&st->l);
}

void more_important_task_steals_from_pending_owner(ktest_ctx* t)
{
	steal_test st = {};
	__rt_mutex_init(&st.l);
	ktest_thread o, w;
	KT_ASSERT(t, ktest_thread_run(&o, steal_owner, &st, "rt_steal_o"));
	KT_ASSERT(t, ktest_wait_until([&] { return st.o_holds == 1; }));
	KT_ASSERT(t, ktest_thread_run(&w, steal_waiter, &st, "rt_steal_w"));
	ktest_thread_join(&o);
	ktest_thread_join(&w);
	KT_EXPECT_EQ(t, st.pending_word, reinterpret_cast<unsigned long>(st.w_task) | RT_MUTEX_OWNER_PENDING);
	KT_EXPECT_EQ(t, st.stole, 1);
	// The robbed waiter blocked again and got the lock in the end.
	KT_EXPECT_EQ(t, st.w_got, 1);
	KT_EXPECT_EQ(t, st.l.owner, 0ul);
}

// A boosted owner that changes its own nice value or policy keeps the boost
// while the waiter waits (the policy change used to drop it to its own
// priority, and a fair owner then ran below the real-time waiter).
struct own_change_test {
	rt_mutex l;
	volatile int holds, after_nice, after_policy, after_unlock, normal;
};

void owner_changes_itself(void* arg)
{
	auto* ot = static_cast<own_change_test*>(arg);
	rt_mutex_lock(&ot->l);
	ot->holds = 1;
	ktest_wait_until([&] { return current->priority == RT_WAITER_PRIO; });
	set_user_nice(current, 10);
	ot->after_nice = current->priority;
	(void)sched_setscheduler_nocheck(current, SCHED_BATCH, 0);
	ot->after_policy = current->priority;
	ot->normal = current->normal_priority;
	rt_mutex_unlock(&ot->l);
	ot->after_unlock = current->priority;
}

void rt_waiter_on_own_change(void* arg)
{
	auto* ot = static_cast<own_change_test*>(arg);
	if (sched_setscheduler_nocheck(current, SCHED_FIFO, MAX_RT_PRIO - 1 - RT_WAITER_PRIO))
		return;
	rt_mutex_lock(&ot->l);
	rt_mutex_unlock(&ot->l);
}

void boost_survives_the_owners_own_priority_changes(ktest_ctx* t)
{
	own_change_test ot = {};
	__rt_mutex_init(&ot.l);
	ktest_thread o, w;
	KT_ASSERT(t, ktest_thread_run(&o, owner_changes_itself, &ot, "rt_own"));
	KT_ASSERT(t, ktest_wait_until([&] { return ot.holds == 1; }));
	KT_ASSERT(t, ktest_thread_run(&w, rt_waiter_on_own_change, &ot, "rt_wait"));
	ktest_thread_join(&w);
	ktest_thread_join(&o);
	KT_EXPECT_EQ(t, ot.after_nice, RT_WAITER_PRIO);
	KT_EXPECT_EQ(t, ot.after_policy, RT_WAITER_PRIO);
	KT_EXPECT_EQ(t, ot.normal, NICE_TO_PRIO(10));
	KT_EXPECT_EQ(t, ot.after_unlock, NICE_TO_PRIO(10));
}

} // namespace

KTEST_SUITE(rtmutex, KTEST_CASE(trylock_and_owned_init), KTEST_CASE(chain_boosts_every_owner),
	KTEST_CASE(cycle_is_a_deadlock), KTEST_CASE(depth_limit_ends_the_walk),
	KTEST_CASE(more_important_task_steals_from_pending_owner),
	KTEST_CASE(boost_survives_the_owners_own_priority_changes));
