// The soft-interrupt thread "ksoftirqd/0": runs soft interrupts that keep
// arriving when the interrupt exit has used up its restart budget.
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/notifier.h>
#include <zuvex/rcupdate.h>

namespace {

// Drains pending soft interrupts in a kernel thread and lets other tasks run between passes. At
// boot softirq_thread_spawn creates the thread through the prepare step of softirq_cpu_notify and
// starts it through the online step; after that it sleeps until there is work.
int softirq_thread_main(void*)
{
	// The sleeping state comes before the pending test, so a wake-up between the test and
	// schedule() makes the task runnable again and isn't lost.
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		preempt_disable();
		if (!local_softirq_pending()) {
			preempt_enable_no_resched();
			schedule();
			preempt_disable();
		}
		__set_current_state(TASK_RUNNING);
		while (local_softirq_pending()) {
			softirq_run_pending();
			preempt_enable_no_resched();
			_cond_resched();
			preempt_disable();
			rcu_note_context_switch();
		}
		preempt_enable();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

constexpr int CPU_UP_PREPARE = 3, CPU_ONLINE = 2;
task_struct* softirq_task;

int softirq_cpu_notify(unsigned long action, int cpu)
{
	switch (action) {
	case CPU_UP_PREPARE: {
		task_struct* p = kthread_create(softirq_thread_main, nullptr, "ksoftirqd/%d", cpu);
		if (IS_ERR(p)) {
			printk("ksoftirqd for %i failed\n", cpu);
			return NOTIFIER_RESULT_BAD;
		}
		kthread_bind(p, cpu);
		softirq_task = p;
		softirq_thread_set(p);
		break;
	}
	case CPU_ONLINE:
		wake_up_process(softirq_task);
		break;
	}
	return NOTIFIER_RESULT_OK;
}

int __init softirq_thread_spawn()
{
	BUG_ON(softirq_cpu_notify(CPU_UP_PREPARE, 0) == NOTIFIER_RESULT_BAD);
	// Must follow the prepare step, which stores the task woken here.
	softirq_cpu_notify(CPU_ONLINE, 0);
	return 0;
}
early_initcall(softirq_thread_spawn);

} // namespace
