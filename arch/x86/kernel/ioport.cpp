// I/O permissions of user programs: the I/O privilege level in the
// flags (iopl).  The per-task port bitmap (ioperm) needs a task state
// segment with room for it and is not offered yet.
#include <asm/ptrace.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>

asmlinkage long sys_iopl(unsigned long level)
{
	entry_regs* regs = current_user_regs();
	unsigned long old = (regs->eflags >> 12) & 3;
	if (level > 3)
		return -EINVAL;
	if (level > old && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	regs->eflags = (regs->eflags & ~0x3000ul) | (level << 12);
	set_thread_flag(TIF_IRET);
	current->thread.iopl = level << 12;
	// The live flags too: the SYSENTER return keeps them, and the task
	// switch saves and restores them per task.
	unsigned long f;
	asm volatile("pushfl; popl %0" : "=r"(f));
	f = (f & ~0x3000ul) | (level << 12);
	asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
	return 0;
}
