// The big kernel lock: one preemption unit while held, dropped by the
// scheduler while its holder sleeps.
#include <zuvex/kernel.h>
#include <zuvex/smp_lock.h>

void lock_kernel()
{
	task_struct* t = current;
	int depth = t->kernel_lock_depth + 1;
	if (depth == 0)
		preempt_disable();
	t->kernel_lock_depth = depth;
}

void unlock_kernel()
{
	task_struct* t = current;
	if (t->kernel_lock_depth < 0)
		panic("unlock_kernel: the big kernel lock is not held by %s/%d", t->comm, t->pid_nr);
	if (--t->kernel_lock_depth < 0)
		preempt_enable();
}

void kernel_lock_release_for_schedule()
{
	preempt_enable_no_resched();
}

int kernel_lock_retake_after_schedule()
{
	preempt_disable();
	return 0;
}
