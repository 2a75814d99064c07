// The preemption count and the interrupt-context tests built on it.
#pragma once
#include <asm/thread_info.h>
#include <zuvex/compiler.h>
#include <zuvex/debug.h>
#include <zuvex/thread_safety.h>

constexpr int PREEMPT_OFFSET = 1;
constexpr int PREEMPT_MASK = 0x000000ff;
constexpr int SOFTIRQ_OFFSET = 0x100;
constexpr int SOFTIRQ_MASK = 0x0000ff00;
constexpr int HARDIRQ_OFFSET = 0x10000;
constexpr int HARDIRQ_MASK = 0x0fff0000;
constexpr int PREEMPT_ACTIVE = 0x10000000;

// The running task's preemption count, one word that every lock, the
// entry code's return and the interrupt-context tests read.  The switch
// saves it into the outgoing task's thread record and loads the incoming
// task's from its own (kernel/sched.cpp); a task's record holds it only
// while the task is switched out.
extern int sched_preempt_count;
inline int preempt_count() { return sched_preempt_count; }
inline void add_preempt_count(int v) { sched_preempt_count += v; barrier(); }
inline void sub_preempt_count(int v) { barrier(); sched_preempt_count -= v; }
// Puts it back outright: the repair after a callback left it unbalanced.
inline void preempt_count_restore(int v) { sched_preempt_count = v; }

inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK); }
inline bool in_atomic() { return (preempt_count() & ~PREEMPT_ACTIVE) != 0; }

// The scheduler's preemption entry (kernel/sched.cpp).
void preempt_schedule();

inline void preempt_disable() { add_preempt_count(1); }
inline void preempt_enable_no_resched() { sub_preempt_count(1); }
// The running task's need-resched flag (TIF_NEED_RESCHED in its thread
// record), kept in step with the flag so that preempt_enable tests one
// word and not the record at the bottom of the stack.  Every write of a
// task's flag goes through set_tsk_need_resched, clear_tsk_need_resched
// or clear_running_need_resched (zuvex/sched.h), interrupts off, which
// write this too when the task is the running one; the switch loads the
// incoming task's (kernel/sched.cpp).
// A new task's record starts with the flag clear.  The entry code and
// need_resched() read the flag itself.
extern bool sched_need_resched;
inline void preempt_check_resched()
{
	if (sched_need_resched)
		preempt_schedule();
}
inline void preempt_enable()
{
	preempt_enable_no_resched();
	preempt_check_resched();
}

// "Preemption off" (preempt_off, zuvex/thread_safety.h) is held inside a
// preempt_guard.  The raw calls above nest and are not analysed; new code
// uses the guard.

// Preemption off for the guard's scope (or until unlock(), for the few
// places that must let it go early).
class __scoped_capability preempt_guard {
public:
	preempt_guard() __acquires(preempt_off) : count_(preempt_count() + 1) { preempt_disable(); }
	~preempt_guard() __releases_generic()
	{
		if (held_)
			release();
	}
	void unlock() __releases_generic()
	{
		debug_lock_check(held_, "preempt_guard released twice");
		release();
	}
	// Preemption off again after an unlock() (a section that must sleep
	// in its middle).
	void lock() __acquires() __no_lock_analysis
	{
		debug_lock_check(!held_, "preempt_guard taken twice");
		count_ = preempt_count() + 1;
		preempt_disable();
		held_ = true;
	}
	preempt_guard(const preempt_guard&) = delete;
	preempt_guard& operator=(const preempt_guard&) = delete;

private:
	void release() __no_lock_analysis
	{
		debug_lock_check(preempt_count() == count_, "preemption count changed inside a preempt_guard");
		held_ = false;
		preempt_enable();
	}
	int count_;
	bool held_ = true;
};
