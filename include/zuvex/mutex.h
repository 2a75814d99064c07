// Sleeping locks with one owner; waiters sleep in arrival order.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/debug.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>

struct __capability("mutex") mutex {
	atomic_t count;    // 1 free, 0 held, negative held with waiters
	spinlock_t wait_lock;
	list_head wait_list;
};

// In line: every open file's position lock is set up with it.
inline void mutex_init(mutex* lock)
{
	atomic_set(&lock->count, 1);
	INIT_LIST_HEAD(&lock->wait_list);
}
void __mutex_init(mutex* lock, const char* name = nullptr, void* key = nullptr);
// The waits and wake-ups of a contended mutex (kernel/mutex.cpp): the take
// after the count went negative, the release that found waiters.
void mutex_lock_contended(mutex* lock);
void mutex_unlock_contended(mutex* lock);
// In line: one atomic instruction when uncontended, as every pipe read and
// write takes and releases its inode's mutex once or twice.
inline void mutex_lock(mutex* lock) __acquires(lock) __no_lock_analysis
{
	might_sleep();
	if (atomic_dec_return(&lock->count) < 0) [[unlikely]]
		mutex_lock_contended(lock);
}
// 0 when taken, -EINTR when a signal (a fatal one) came first.
[[nodiscard]] int mutex_lock_interruptible(mutex* lock) __try_acquires(0, lock);
[[nodiscard]] int mutex_lock_killable(mutex* lock) __try_acquires(0, lock);
// 1 when taken.
[[nodiscard]] int mutex_trylock(mutex* lock) __try_acquires(1, lock);
inline void mutex_unlock(mutex* lock) __releases(lock) __no_lock_analysis
{
	if (atomic_inc_return(&lock->count) <= 0) [[unlikely]]
		mutex_unlock_contended(lock);
}
inline bool mutex_is_locked(mutex* lock) { return atomic_read(&lock->count) != 1; }

// How a guard waits for its sleeping lock: uninterruptibly, or until a
// signal (a fatal signal) arrives, when the guard holds nothing and
// error() is -EINTR.
enum class lock_wait { uninterruptible, interruptible, killable };

// A guard built with try_to_lock takes the mutex only if that needs no
// wait; held() tells whether it did.
struct try_to_lock_t {
	explicit try_to_lock_t() = default;
};
inline constexpr try_to_lock_t try_to_lock{};

// A held mutex for the guard's scope; unlock() lets it go early.
class __scoped_capability mutex_guard {
public:
	explicit mutex_guard(mutex* m) __acquires(m) : lock_(m)
	{
		mutex_lock(m);
	}
	mutex_guard(mutex* m, lock_wait how) __acquires(m) __no_lock_analysis : lock_(m)
	{
		if (how == lock_wait::interruptible)
			error_ = mutex_lock_interruptible(m);
		else if (how == lock_wait::killable)
			error_ = mutex_lock_killable(m);
		else
			mutex_lock(m);
		held_ = error_ == 0;
	}
	mutex_guard(mutex* m, adopt_lock_t) __must_hold(m) : lock_(m) {}
	mutex_guard(mutex* m, try_to_lock_t) __acquires(m) __no_lock_analysis : lock_(m), held_(mutex_trylock(m) == 1) {}
	~mutex_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	// Takes the mutex again after an unlock().
	void lock() __acquires() __no_lock_analysis
	{
		debug_lock_check(!held_, "mutex_guard taken twice");
		mutex_lock(lock_);
		held_ = true;
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		debug_lock_check(held_, "mutex_guard released twice");
		if (!held_)
			return;
		debug_lock_check(mutex_is_locked(lock_), "mutex_guard's mutex was not held");
		held_ = false;
		mutex_unlock(lock_);
	}
	// 0, or the wait's -EINTR (nothing is held then).
	[[nodiscard]] int error() const { return error_; }
	[[nodiscard]] bool held() const { return held_; }
	mutex_guard(const mutex_guard&) = delete;
	mutex_guard& operator=(const mutex_guard&) = delete;

private:
	mutex* lock_;
	int error_ = 0;
	bool held_ = true;
};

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

// One unit of a counting semaphore for the guard's scope.
class semaphore_guard {
public:
	explicit semaphore_guard(counting_semaphore* s) : sem_(s) { down(s); }
	semaphore_guard(counting_semaphore* s, lock_wait how) : sem_(s)
	{
		if (how == lock_wait::interruptible)
			error_ = down_interruptible(s);
		else if (how == lock_wait::killable)
			error_ = down_killable(s);
		else
			down(s);
		held_ = error_ == 0;
	}
	~semaphore_guard()
	{
		if (held_)
			unlock();
	}
	void unlock()
	{
		debug_lock_check(held_, "semaphore_guard released twice");
		if (!held_)
			return;
		held_ = false;
		up(sem_);
	}
	[[nodiscard]] int error() const { return error_; }
	semaphore_guard(const semaphore_guard&) = delete;
	semaphore_guard& operator=(const semaphore_guard&) = delete;

private:
	counting_semaphore* sem_;
	int error_ = 0;
	bool held_ = true;
};
