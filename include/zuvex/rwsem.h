// Reader-writer semaphores: many readers or one writer, served strictly in
// arrival order once contended.  The whole state is one signed count.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>

constexpr int RWSEM_UNLOCKED_VALUE = 0;
constexpr int RWSEM_ACTIVE_BIAS = 1;
constexpr int RWSEM_ACTIVE_MASK = 0xffff;
constexpr int RWSEM_WAITING_BIAS = -0x10000;
constexpr int RWSEM_ACTIVE_READ_BIAS = RWSEM_ACTIVE_BIAS;
constexpr int RWSEM_ACTIVE_WRITE_BIAS = RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS;

struct __capability("rwsem") rwsem {
	atomic_t count;
	spinlock_t wait_lock;
	list_head wait_list;
};

void __init_rwsem(rwsem* sem, const char* name = nullptr, void* key = nullptr);
inline void init_rwsem(rwsem* sem) { __init_rwsem(sem); }
void down_read(rwsem* sem) __acquires_shared(sem);
void down_write(rwsem* sem) __acquires(sem);
rwsem* rwsem_down_read_failed(rwsem* sem);
rwsem* rwsem_down_write_failed(rwsem* sem);
rwsem* rwsem_wake(rwsem* sem);
rwsem* rwsem_downgrade_wake(rwsem* sem);

// 1 when taken: a reader's unit added while no writer holds or waits.  In
// line, as is the release: every user page fault takes and lets go of its
// space's semaphore this way.
[[nodiscard, gnu::always_inline]] inline int down_read_trylock(rwsem* sem) __try_acquires_shared(1, sem) __no_lock_analysis
{
	int c = atomic_read(&sem->count);
	// The uncontended take runs straight through; a count changed under
	// the exchange is retried with the value it handed back.
	if (c + RWSEM_ACTIVE_READ_BIAS > 0 && atomic_try_cmpxchg(&sem->count, &c, c + RWSEM_ACTIVE_READ_BIAS)) [[likely]]
		return 1;
	while (c + RWSEM_ACTIVE_READ_BIAS > 0)
		if (atomic_try_cmpxchg(&sem->count, &c, c + RWSEM_ACTIVE_READ_BIAS))
			return 1;
	return 0;
}
[[nodiscard]] int down_write_trylock(rwsem* sem) __try_acquires(1, sem);
// The last active unit's release with waiters queued hands the lock on.
[[gnu::always_inline]] inline void up_read(rwsem* sem) __releases_shared(sem) __no_lock_analysis
{
	int old = atomic_fetch_add(-RWSEM_ACTIVE_READ_BIAS, &sem->count);
	if (old - RWSEM_ACTIVE_READ_BIAS < 0 && (old & RWSEM_ACTIVE_MASK) == 1) [[unlikely]]
		rwsem_wake(sem);
}
void up_write(rwsem* sem) __releases(sem);
void downgrade_write(rwsem* sem) __releases(sem) __acquires_shared(sem);
inline bool rwsem_is_locked(rwsem* sem) { return atomic_read(&sem->count) != RWSEM_UNLOCKED_VALUE; }

// The semaphore held for reading (shared) or writing for the guard's
// scope; unlock() lets it go early.
class __scoped_capability rwsem_read_guard {
public:
	explicit rwsem_read_guard(rwsem* s) __acquires_shared(s) : sem_(s) { down_read(s); }
	rwsem_read_guard(rwsem* s, adopt_lock_t) __must_hold_shared(s) : sem_(s) {}
	~rwsem_read_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	void lock() __acquires_shared() __no_lock_analysis
	{
		debug_lock_check(!held_, "rwsem_read_guard taken twice");
		down_read(sem_);
		held_ = true;
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		debug_lock_check(held_, "rwsem_read_guard released twice");
		if (!held_)
			return;
		debug_lock_check(rwsem_is_locked(sem_), "rwsem_read_guard's semaphore was not held");
		held_ = false;
		up_read(sem_);
	}
	rwsem_read_guard(const rwsem_read_guard&) = delete;
	rwsem_read_guard& operator=(const rwsem_read_guard&) = delete;

private:
	rwsem* sem_;
	bool held_ = true;
};

class __scoped_capability rwsem_write_guard {
public:
	explicit rwsem_write_guard(rwsem* s) __acquires(s) : sem_(s) { down_write(s); }
	rwsem_write_guard(rwsem* s, adopt_lock_t) __must_hold(s) : sem_(s) {}
	~rwsem_write_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	void lock() __acquires() __no_lock_analysis
	{
		debug_lock_check(!held_, "rwsem_write_guard taken twice");
		down_write(sem_);
		held_ = true;
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		debug_lock_check(held_, "rwsem_write_guard released twice");
		if (!held_)
			return;
		debug_lock_check(atomic_read(&sem_->count) < 0, "rwsem_write_guard's semaphore was not held for writing");
		held_ = false;
		up_write(sem_);
	}
	rwsem_write_guard(const rwsem_write_guard&) = delete;
	rwsem_write_guard& operator=(const rwsem_write_guard&) = delete;

private:
	rwsem* sem_;
	bool held_ = true;
};

// Where a run-time choice took the semaphore for writing (rwsem_guard
// below), the code that needs the write side says so: the analysis
// counts it held for writing from here on; the debug build checks it.
inline void rwsem_assert_held_for_writing(rwsem* sem) __asserts_held(sem)
{
	debug_lock_check(atomic_read(&sem->count) < 0, "rwsem not held for writing");
}

// For code that reads or writes under one semaphore by a run-time choice:
// held for writing when write is set, for reading otherwise.  The lock
// analysis counts it as held for reading (the weaker of the two).
class __scoped_capability rwsem_guard {
public:
	rwsem_guard(rwsem* s, bool write) __acquires_shared(s) __no_lock_analysis : sem_(s), write_(write)
	{
		if (write)
			down_write(s);
		else
			down_read(s);
	}
	~rwsem_guard() __releases_generic() __no_lock_analysis
	{
		if (write_)
			up_write(sem_);
		else
			up_read(sem_);
	}
	rwsem_guard(const rwsem_guard&) = delete;
	rwsem_guard& operator=(const rwsem_guard&) = delete;

private:
	rwsem* sem_;
	bool write_;
};
