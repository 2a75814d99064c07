// The lock guards: each lets its lock go exactly once, whichever way its
// scope is left, and an early unlock() is not repeated by the destructor.
#include <asm/irqflags.h>
#include <zuvex/ktest.h>
#include <zuvex/mutex.h>
#include <zuvex/preempt.h>
#include <zuvex/rwsem.h>
#include <zuvex/spinlock.h>

namespace {

struct guarded_locks {
	spinlock_t spin;
	rwlock_t rw;
	mutex m;
	rwsem sem;
	counting_semaphore cs;
};

// One function per guard kind, left by one of three exits: a return in the
// middle, a return from inside a loop, or the end of the scope.
template <typename Guard, typename Lock>
int leave_by(Lock* l, int exit)
{
	Guard g(l);
	if (exit == 0)
		return 1;
	for (int i = 0; i < 3; i++)
		if (exit == 1 && i == 1)
			return 2;
	return 3;
}

void guards_release_on_every_exit(ktest_ctx* t)
{
	guarded_locks l;
	mutex_init(&l.m);
	init_rwsem(&l.sem);
	sema_init(&l.cs, 1);
	int base = preempt_count();
	bool irqs_were_off = irqs_disabled();
	for (int exit = 0; exit < 3; exit++) {
		KT_EXPECT_EQ(t, (leave_by<spin_guard>(&l.spin, exit)), exit + 1);
		KT_EXPECT_EQ(t, preempt_count(), base);
		KT_EXPECT_EQ(t, (leave_by<spin_irq_guard>(&l.spin, exit)), exit + 1);
		KT_EXPECT_EQ(t, preempt_count(), base);
		KT_EXPECT_EQ(t, irqs_disabled(), false);
		KT_EXPECT_EQ(t, (leave_by<read_lock_guard>(&l.rw, exit)), exit + 1);
		KT_EXPECT_EQ(t, (leave_by<write_lock_guard>(&l.rw, exit)), exit + 1);
		KT_EXPECT_EQ(t, (leave_by<write_lock_irq_guard>(&l.rw, exit)), exit + 1);
		KT_EXPECT_EQ(t, preempt_count(), base);
		KT_EXPECT_EQ(t, (leave_by<mutex_guard>(&l.m, exit)), exit + 1);
		KT_EXPECT(t, !mutex_is_locked(&l.m));
		KT_EXPECT_EQ(t, (leave_by<rwsem_read_guard>(&l.sem, exit)), exit + 1);
		KT_EXPECT_EQ(t, (leave_by<rwsem_write_guard>(&l.sem, exit)), exit + 1);
		KT_EXPECT(t, !rwsem_is_locked(&l.sem));
		KT_EXPECT_EQ(t, (leave_by<semaphore_guard>(&l.cs, exit)), exit + 1);
		KT_EXPECT_EQ(t, l.cs.count, 1u);
	}
	{
		// The saved-interrupt form restores the state it found, off too.
		irq_save_guard off;
		KT_EXPECT_EQ(t, (leave_by<spin_irqsave_guard>(&l.spin, 0)), 1);
		KT_EXPECT(t, irqs_disabled());
	}
	KT_EXPECT_EQ(t, irqs_disabled(), irqs_were_off);
	KT_EXPECT_EQ(t, (leave_by<spin_irqsave_guard>(&l.spin, 2)), 3);
	KT_EXPECT_EQ(t, irqs_disabled(), irqs_were_off);
	KT_EXPECT_EQ(t, preempt_count(), base);
}

// The hand-overs here are beyond what the lock analysis follows.
void early_unlock_is_not_repeated(ktest_ctx* t) __no_lock_analysis
{
	guarded_locks l;
	mutex_init(&l.m);
	init_rwsem(&l.sem);
	sema_init(&l.cs, 1);
	int base = preempt_count();
	{
		spin_guard g(&l.spin);
		KT_EXPECT_EQ(t, preempt_count(), base + 1);
		KT_EXPECT(t, g.held());
		g.unlock();
		KT_EXPECT(t, !g.held());
		KT_EXPECT_EQ(t, preempt_count(), base);
	}
	KT_EXPECT_EQ(t, preempt_count(), base);
	{
		preempt_guard g;
		KT_EXPECT_EQ(t, preempt_count(), base + 1);
		g.unlock();
		KT_EXPECT_EQ(t, preempt_count(), base);
	}
	KT_EXPECT_EQ(t, preempt_count(), base);
	{
		mutex_guard g(&l.m);
		KT_EXPECT(t, mutex_is_locked(&l.m));
		g.unlock();
		KT_EXPECT(t, !mutex_is_locked(&l.m));
		// Taken again by someone else after the hand-over: the guard's
		// destructor must not release it.
		mutex_lock(&l.m);
	}
	KT_EXPECT(t, mutex_is_locked(&l.m));
	mutex_unlock(&l.m);
	{
		rwsem_write_guard g(&l.sem);
		g.unlock();
		down_read(&l.sem);
	}
	KT_EXPECT(t, rwsem_is_locked(&l.sem));
	up_read(&l.sem);
	KT_EXPECT(t, !rwsem_is_locked(&l.sem));
	{
		semaphore_guard g(&l.cs);
		KT_EXPECT_EQ(t, l.cs.count, 0u);
		g.unlock();
		KT_EXPECT_EQ(t, l.cs.count, 1u);
	}
	KT_EXPECT_EQ(t, l.cs.count, 1u);
}

void waiting_guards_take_a_free_lock(ktest_ctx* t)
{
	mutex m;
	mutex_init(&m);
	static constexpr lock_wait hows[] = { lock_wait::uninterruptible, lock_wait::interruptible, lock_wait::killable };
	for (lock_wait how : hows) {
		{
			mutex_guard g(&m, how);
			KT_EXPECT_EQ(t, g.error(), 0);
			KT_EXPECT(t, g.held());
			KT_EXPECT(t, mutex_is_locked(&m));
		}
		KT_EXPECT(t, !mutex_is_locked(&m));
	}
	counting_semaphore s;
	sema_init(&s, 2);
	{
		semaphore_guard a(&s, lock_wait::interruptible);
		semaphore_guard b(&s, lock_wait::killable);
		KT_EXPECT_EQ(t, a.error(), 0);
		KT_EXPECT_EQ(t, b.error(), 0);
		KT_EXPECT_EQ(t, s.count, 0u);
	}
	KT_EXPECT_EQ(t, s.count, 2u);
}

} // namespace

KTEST_SUITE(lock_guards,
	KTEST_CASE(guards_release_on_every_exit),
	KTEST_CASE(early_unlock_is_not_repeated),
	KTEST_CASE(waiting_guards_take_a_free_lock));
