// Spin locks on one processor: taking one only disables preemption (and
// interrupts in the _irq forms); the record holds no data.
//
// New code takes a lock through its guard (spin_guard, spin_irq_guard,
// spin_irqsave_guard, read/write_lock_guard): one release in the
// destructor, whichever way the scope is left, and unlock() for the few
// places that hand the lock over before the scope ends.
#pragma once
#include <asm/irqflags.h>
#include <zuvex/debug.h>
#include <zuvex/interrupt.h>
#include <zuvex/preempt.h>
#include <zuvex/thread_safety.h>

struct __capability("spinlock") spinlock_t {};

// A guard built with adopt_lock takes over a lock its caller already holds
// (a function entered with the lock held that lets it go on every path).
struct adopt_lock_t {
	explicit adopt_lock_t() = default;
};
inline constexpr adopt_lock_t adopt_lock{};
struct __capability("rwlock") rwlock_t {};

inline void spin_lock_init(spinlock_t*) {}
inline void spin_lock(spinlock_t* l) __acquires(l) __no_lock_analysis { preempt_disable(); }
inline void spin_unlock(spinlock_t* l) __releases(l) __no_lock_analysis { preempt_enable(); }
inline void spin_lock_irq(spinlock_t* l) __acquires(l) __no_lock_analysis
{
	local_irq_disable();
	preempt_disable();
}
inline void spin_unlock_irq(spinlock_t* l) __releases(l) __no_lock_analysis
{
	preempt_enable_no_resched();
	local_irq_enable();
	preempt_check_resched();
}
[[nodiscard]] inline unsigned long spin_lock_irqsave(spinlock_t* l) __acquires(l) __no_lock_analysis
{
	unsigned long f = local_irq_save();
	preempt_disable();
	return f;
}
inline void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) __releases(l) __no_lock_analysis
{
	preempt_enable_no_resched();
	local_irq_restore(flags);
	preempt_check_resched();
}
inline void read_lock(rwlock_t* l) __acquires_shared(l) __no_lock_analysis { preempt_disable(); }
inline void read_unlock(rwlock_t* l) __releases_shared(l) __no_lock_analysis { preempt_enable(); }
inline void write_lock(rwlock_t* l) __acquires(l) __no_lock_analysis { preempt_disable(); }
inline void write_unlock(rwlock_t* l) __releases(l) __no_lock_analysis { preempt_enable(); }
inline void write_lock_irq(rwlock_t* l) __acquires(l) __no_lock_analysis
{
	local_irq_disable();
	preempt_disable();
}
inline void write_unlock_irq(rwlock_t* l) __releases(l) __no_lock_analysis
{
	preempt_enable_no_resched();
	local_irq_enable();
	preempt_check_resched();
}

// The common part of the spin-lock guards: the lock, whether it is still
// held, and (for the debug build's check) the preemption count it was
// taken at, which must be the count again when it is let go.
template <typename Lock>
class spin_guard_base {
public:
	spin_guard_base(const spin_guard_base&) = delete;
	spin_guard_base& operator=(const spin_guard_base&) = delete;
	[[nodiscard]] bool held() const { return held_; }
	// A hand-over point: a callee has let the lock go on its own (for
	// example an allocation that drops the lock once it succeeds).
	void released_by_callee() __no_lock_analysis
	{
		debug_lock_check(held_, "spin lock guard released twice");
		debug_lock_check(preempt_count() + 1 == count_, "lock released by a callee still held");
		held_ = false;
	}

protected:
	explicit spin_guard_base(Lock* l) : lock_(l) {}
	void taken()
	{
		count_ = preempt_count();
		held_ = true;
	}
	bool releasing(const char* what)
	{
		debug_lock_check(held_, "spin lock guard released twice");
		debug_lock_check(preempt_count() == count_, what);
		bool was = held_;
		held_ = false;
		return was;
	}
	Lock* lock_;
	int count_ = 0;
	bool held_ = true;
};

class __scoped_capability spin_guard : public spin_guard_base<spinlock_t> {
public:
	explicit spin_guard(spinlock_t* l) __acquires(l) : spin_guard_base(l)
	{
		spin_lock(l);
		taken();
	}
	spin_guard(spinlock_t* l, adopt_lock_t) __must_hold(l) : spin_guard_base(l) { taken(); }
	~spin_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	// Takes the lock again after an unlock().
	void lock() __acquires() __no_lock_analysis
	{
		debug_lock_check(!held_, "spin_guard taken twice");
		spin_lock(lock_);
		taken();
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		if (releasing("preemption count changed under a spin_guard"))
			spin_unlock(lock_);
	}
};

// A lock that soft interrupts also take (socket callbacks, the transmit
// and receive paths): held with them off.
class __scoped_capability bh_spin_guard {
public:
	explicit bh_spin_guard(spinlock_t* l) __acquires(l) : g_(l) {}
	~bh_spin_guard() __releases_generic() {}
	bh_spin_guard(const bh_spin_guard&) = delete;
	bh_spin_guard& operator=(const bh_spin_guard&) = delete;

private:
	bh_guard bh_;
	spin_guard g_;
};

// spin_lock_irq: for code that knows interrupts were on.
class __scoped_capability spin_irq_guard : public spin_guard_base<spinlock_t> {
public:
	explicit spin_irq_guard(spinlock_t* l) __acquires(l) : spin_guard_base(l)
	{
		spin_lock_irq(l);
		taken();
	}
	spin_irq_guard(spinlock_t* l, adopt_lock_t) __must_hold(l) : spin_guard_base(l) { taken(); }
	~spin_irq_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	void lock() __acquires() __no_lock_analysis
	{
		debug_lock_check(!held_, "spin_irq_guard taken twice");
		spin_lock_irq(lock_);
		taken();
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		debug_lock_check_with([] { return irqs_disabled(); }, "interrupts on under a spin_irq_guard");
		if (releasing("preemption count changed under a spin_irq_guard"))
			spin_unlock_irq(lock_);
	}
};

// spin_lock_irqsave: the interrupt state is restored at the release.
class __scoped_capability spin_irqsave_guard : public spin_guard_base<spinlock_t> {
public:
	explicit spin_irqsave_guard(spinlock_t* l) __acquires(l) : spin_guard_base(l)
	{
		flags_ = spin_lock_irqsave(l);
		taken();
	}
	~spin_irqsave_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	void lock() __acquires() __no_lock_analysis
	{
		debug_lock_check(!held_, "spin_irqsave_guard taken twice");
		flags_ = spin_lock_irqsave(lock_);
		taken();
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		debug_lock_check_with([] { return irqs_disabled(); }, "interrupts on under a spin_irqsave_guard");
		if (releasing("preemption count changed under a spin_irqsave_guard"))
			spin_unlock_irqrestore(lock_, flags_);
	}

private:
	unsigned long flags_;
};

class __scoped_capability read_lock_guard : public spin_guard_base<rwlock_t> {
public:
	explicit read_lock_guard(rwlock_t* l) __acquires_shared(l) : spin_guard_base(l)
	{
		read_lock(l);
		taken();
	}
	read_lock_guard(rwlock_t* l, adopt_lock_t) __must_hold_shared(l) : spin_guard_base(l) { taken(); }
	~read_lock_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	// Takes the lock again after an unlock().
	void lock() __acquires_shared() __no_lock_analysis
	{
		debug_lock_check(!held_, "read_lock_guard taken twice");
		read_lock(lock_);
		taken();
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		if (releasing("preemption count changed under a read_lock_guard"))
			read_unlock(lock_);
	}
};

// A pointer found under a reader-writer lock and good while the lock is
// held: whoever hands it out takes the lock, and the lock goes with the
// handle (or at reset()).  An empty handle holds nothing.
template <typename T, void (*Unlock)(rwlock_t*)>
class [[nodiscard]] rwlock_held_ptr {
public:
	rwlock_held_ptr() = default;
	rwlock_held_ptr(T* p, rwlock_t* l) : p_(p), lock_(p ? l : nullptr) {}
	rwlock_held_ptr(rwlock_held_ptr&& o) : p_(o.p_), lock_(o.lock_)
	{
		o.p_ = nullptr;
		o.lock_ = nullptr;
	}
	rwlock_held_ptr(const rwlock_held_ptr&) = delete;
	rwlock_held_ptr& operator=(const rwlock_held_ptr&) = delete;
	~rwlock_held_ptr() { reset(); }
	void reset() __no_lock_analysis
	{
		if (lock_)
			Unlock(lock_);
		p_ = nullptr;
		lock_ = nullptr;
	}
	T* get() const { return p_; }
	T* operator->() const { return p_; }
	explicit operator bool() const { return p_ != nullptr; }

private:
	T* p_ = nullptr;
	rwlock_t* lock_ = nullptr;
};

template <typename T>
using read_held_ptr = rwlock_held_ptr<T, read_unlock>;
template <typename T>
using write_held_ptr = rwlock_held_ptr<T, write_unlock>;

class __scoped_capability write_lock_guard : public spin_guard_base<rwlock_t> {
public:
	explicit write_lock_guard(rwlock_t* l) __acquires(l) : spin_guard_base(l)
	{
		write_lock(l);
		taken();
	}
	~write_lock_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		if (releasing("preemption count changed under a write_lock_guard"))
			write_unlock(lock_);
	}
};

class __scoped_capability write_lock_irq_guard : public spin_guard_base<rwlock_t> {
public:
	explicit write_lock_irq_guard(rwlock_t* l) __acquires(l) : spin_guard_base(l)
	{
		write_lock_irq(l);
		taken();
	}
	write_lock_irq_guard(rwlock_t* l, adopt_lock_t) __must_hold(l) : spin_guard_base(l) { taken(); }
	~write_lock_irq_guard() __releases_generic()
	{
		if (held_)
			unlock();
	}
	void lock() __acquires() __no_lock_analysis
	{
		debug_lock_check(!held_, "write_lock_irq_guard taken twice");
		write_lock_irq(lock_);
		taken();
	}
	void unlock() __releases_generic() __no_lock_analysis
	{
		debug_lock_check_with([] { return irqs_disabled(); }, "interrupts on under a write_lock_irq_guard");
		if (releasing("preemption count changed under a write_lock_irq_guard"))
			write_unlock_irq(lock_);
	}
};
