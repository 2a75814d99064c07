// The work the return paths do before going back: rescheduling, signal
// delivery and system-call tracing.  Called with interrupts disabled (the
// exit-work entry enables them first); returns with them disabled and no
// work left that this code can do.
#include <asm/entry.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <zuvex/errno.h>
#include <zuvex/sched.h>

// Kernel preemption on interrupt return: 1 when the scheduler ran (the
// entry then tests need-resched again).
asmlinkage int entry_preempt_on_irq_return()
{
	preempt_schedule_irq();
	return 1;
}

asmlinkage void entry_return_work(entry_regs* regs, unsigned long work)
{
	// The IRET flag only routes the return through this path (which ends
	// in IRET, restoring every register of the frame): its work is done.
	clear_thread_flag(TIF_IRET);
	work &= ~(1ul << TIF_IRET);
	if (!work)
		return;
	for (;;) {
		if (work & (1ul << TIF_NEED_RESCHED)) {
			schedule();
		} else {
			local_irq_enable();
			signal_deliver_on_return(regs, 0);
		}
		local_irq_disable();
		clear_thread_flag(TIF_IRET);
		work = current_thread_info()->flags & TIF_WORK_MASK;
		if (!work)
			return;
	}
}

// The tracing entry: the tracer may change the call number.
asmlinkage long entry_syscall_trace_enter(entry_regs* regs)
{
	return syscall_trace_enter_hook(regs);
}

asmlinkage void entry_syscall_exit_work(entry_regs* regs)
{
	unsigned long flags = current_thread_info()->flags;
	if (flags & TIF_WORK_SYSCALL_EXIT)
		syscall_trace_exit_hook(regs);
	local_irq_disable();
	unsigned long work = current_thread_info()->flags & TIF_WORK_MASK;
	if (work)
		entry_return_work(regs, work);
}
