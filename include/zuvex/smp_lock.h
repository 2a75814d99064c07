// The big kernel lock: recursive, per task, given up while its holder
// sleeps.  On one processor holding it only disables preemption.
#pragma once
#include <zuvex/sched.h>

void lock_kernel();
void unlock_kernel();
void kernel_lock_release_for_schedule();
int kernel_lock_retake_after_schedule();
inline bool kernel_locked() { return current->kernel_lock_depth >= 0; }
