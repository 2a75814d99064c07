// Mutexes: one atomic instruction when uncontended, a wait list in arrival
// order otherwise.
#include <zuvex/errno.h>
#include <zuvex/mutex.h>
#include <zuvex/sched.h>

// Implements the contended half of a sleeping lock around one counter: 1 is free, 0 is held, and a
// negative value is held with possible waiters. Lockers decrement it and enter the slow path when
// the result is below zero, where they queue under wait_lock and sleep. The release path sets the
// counter to 1 and wakes the first waiter, which must still win the lock by exchange, since a
// newcomer may take it first.
#define __sched __section(".sched.text")

namespace {

struct mutex_waiter {
	list_head list;
	task_struct* task;
};

__sched int mutex_lock_slowpath(mutex* lock, long state)
{
	task_struct* task = current;
	spin_lock(&lock->wait_lock);
	mutex_waiter waiter;
	waiter.task = task;
	list_add_tail(&waiter.list, &lock->wait_list);
	// Catch a release that happened before the waiter was queued.
	if (atomic_xchg(&lock->count, -1) != 1) {
		for (;;) {
			// Storing -1 claims a free lock and otherwise tells the holder that someone waits.
			// Trying this before the signal check means a wakeup is not wasted on a task that
			// gives up.
			if (atomic_xchg(&lock->count, -1) == 1)
				break;
			if (state != TASK_UNINTERRUPTIBLE &&
			    ((state == TASK_INTERRUPTIBLE && signal_pending(task)) ||
			     (state == TASK_KILLABLE && fatal_signal_pending(task)))) {
				list_del(&waiter.list);
				// Leave the count as the remaining waiters need it.
				if (list_empty(&lock->wait_list))
					atomic_set(&lock->count, 0);
				spin_unlock(&lock->wait_lock);
				return -EINTR;
			}
			// Set while wait_lock is held, which the releaser needs for its wakeup, so that wakeup
			// cannot be lost.
			__set_current_state(state);
			spin_unlock(&lock->wait_lock);
			schedule();
			spin_lock(&lock->wait_lock);
		}
	}
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.list);
	// With nobody left in the queue, 0 lets the next release skip the slow path.
	if (list_empty(&lock->wait_list))
		atomic_set(&lock->count, 0);
	spin_unlock(&lock->wait_lock);
	return 0;
}

} // namespace

void __mutex_init(mutex* lock, const char*, void*) { mutex_init(lock); }

__sched void mutex_lock_contended(mutex* lock) __no_lock_analysis
{
	(void)mutex_lock_slowpath(lock, TASK_UNINTERRUPTIBLE);
}

__sched int mutex_lock_interruptible(mutex* lock) __no_lock_analysis
{
	might_sleep();
	if (atomic_dec_return(&lock->count) < 0)
		return mutex_lock_slowpath(lock, TASK_INTERRUPTIBLE);
	return 0;
}

__sched int mutex_lock_killable(mutex* lock) __no_lock_analysis
{
	might_sleep();
	if (atomic_dec_return(&lock->count) < 0)
		return mutex_lock_slowpath(lock, TASK_KILLABLE);
	return 0;
}

int mutex_trylock(mutex* lock) __no_lock_analysis
{
	// Changes the count just from 1 to 0, so a failed try leaves the waiter mark alone.
	return atomic_cmpxchg(&lock->count, 1, 0) == 1;
}

__sched void mutex_unlock_contended(mutex* lock) __no_lock_analysis
{
	spin_lock(&lock->wait_lock);
	atomic_set(&lock->count, 1);
	if (!list_empty(&lock->wait_list)) {
		auto* w = container_of(lock->wait_list.next, &mutex_waiter::list);
		wake_up_process(w->task);
	}
	spin_unlock(&lock->wait_lock);
}
