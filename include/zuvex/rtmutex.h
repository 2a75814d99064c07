// Priority-inheritance mutexes: while a task waits for one, its owner runs
// at least at the waiter's priority, along the whole chain of owners that
// are themselves blocked on such locks.
#pragma once
#include <zuvex/plist.h>
#include <zuvex/types.h>

struct task_struct;
struct hrtimer_sleeper;

// owner: the owning task with bit 0 = pending owner (woken, not yet
// running as owner) and bit 1 = has waiters; 0 is free.
struct rt_mutex {
	plist_anchor wait_list;
	unsigned long owner;
};

// A blocked task, on its own stack.  task is cleared when the task is made
// the pending owner.
struct rt_waiter {
	plist_member list_entry;
	plist_member pi_list_entry;
	task_struct* task;
	rt_mutex* lock;
};

constexpr unsigned long RT_MUTEX_OWNER_PENDING = 1, RT_MUTEX_HAS_WAITERS = 2;

// The limit of a chain walk (sysctl "max_lock_depth").
extern int max_lock_depth;

inline task_struct* rt_mutex_owner(const rt_mutex* l) { return reinterpret_cast<task_struct*>(l->owner & ~3ul); }
[[nodiscard]] inline bool rt_mutex_has_waiters(const rt_mutex* l) { return !plist_head_empty(&l->wait_list); }

void __rt_mutex_init(rt_mutex* lock);
void rt_mutex_init_owned_by(rt_mutex* lock, task_struct* owner);
void rt_mutex_release_proxy(rt_mutex* lock);
void rt_mutex_destroy(rt_mutex* lock);
[[nodiscard]] task_struct* rt_mutex_top_waiter_task(rt_mutex* lock);

void rt_mutex_lock(rt_mutex* lock);
// 0, -EINTR or -EDEADLK (with detect).
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex* lock, int detect);
// 0, -EINTR, -ETIMEDOUT or -EDEADLK; the sleeper's timer is absolute.
[[nodiscard]] int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout, int detect);
// 1 when taken.
[[nodiscard]] int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);

// The priority the task runs at: its normal one or its top waiter's.
[[nodiscard]] int rt_mutex_effective_prio(task_struct* p);
void rt_mutex_prio_update(task_struct* p);
// After a priority change of p: re-walk the chain it is blocked on.
void rt_mutex_requeue_blocked(task_struct* p);
