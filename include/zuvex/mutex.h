// Sleeping locks with one owner; waiters sleep in arrival order.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>

struct mutex {
	atomic_t count;    // 1 free, 0 held, negative held with waiters
	spinlock_t wait_lock;
	list_head wait_list;
};

void __mutex_init(mutex* lock, const char* name = nullptr, void* key = nullptr);
inline void mutex_init(mutex* lock) { __mutex_init(lock); }
void mutex_lock(mutex* lock);
[[nodiscard]] int mutex_lock_interruptible(mutex* lock);
[[nodiscard]] int mutex_lock_killable(mutex* lock);
[[nodiscard]] int mutex_trylock(mutex* lock);
void mutex_unlock(mutex* lock);
inline bool mutex_is_locked(mutex* lock) { return atomic_read(&lock->count) != 1; }

// Counting semaphores: a released unit goes straight to the first waiter.
struct counting_semaphore {
	spinlock_t lock;
	unsigned int count;
	list_head wait_list;
};
inline void sema_init(counting_semaphore* s, unsigned count)
{
	s->count = count;
	INIT_LIST_HEAD(&s->wait_list);
}
void down(counting_semaphore* s);
[[nodiscard]] int down_interruptible(counting_semaphore* s);
[[nodiscard]] int down_killable(counting_semaphore* s);
[[nodiscard]] int down_timeout(counting_semaphore* s, long jiffies);
[[nodiscard]] int down_trylock(counting_semaphore* s);
void up(counting_semaphore* s);
