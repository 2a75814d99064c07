// The big kernel lock: recursive, per task, given up while its holder
// sleeps.  On one processor holding it only disables preemption.
#pragma once
#include <zuvex/sched.h>

void lock_kernel();
void unlock_kernel();
void kernel_lock_release_for_schedule();
int kernel_lock_retake_after_schedule();
inline bool kernel_locked() { return current->kernel_lock_depth >= 0; }

// The big kernel lock for the guard's scope; unlock() lets it go early.
class kernel_lock_guard {
public:
	kernel_lock_guard() { lock_kernel(); }
	~kernel_lock_guard()
	{
		if (held_)
			unlock();
	}
	void unlock()
	{
		debug_lock_check(held_, "kernel_lock_guard released twice");
		if (!held_)
			return;
		held_ = false;
		unlock_kernel();
	}
	kernel_lock_guard(const kernel_lock_guard&) = delete;
	kernel_lock_guard& operator=(const kernel_lock_guard&) = delete;

private:
	bool held_ = true;
};
