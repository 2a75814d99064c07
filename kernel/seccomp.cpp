// Secure computing, strict mode: once enabled, every system call but
// read, write, exit and sigreturn ends the task with SIGKILL.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/sched.h>
#include <zuvex/seccomp.h>

namespace {

constexpr unsigned long strict_calls[] = { 3, 4, 1, 119, 0 };

} // namespace

int seccomp_mode_get() { return current->seccomp_mode; }

int seccomp_enable_strict(unsigned long mode)
{
	if (current->seccomp_mode)
		return -EPERM;
	if (mode != SECCOMP_MODE_STRICT)
		return -EINVAL;
	current->seccomp_mode = SECCOMP_MODE_STRICT;
	set_thread_flag(TIF_SECCOMP);
	// The switch code keeps the time-stamp counter from user mode while
	// this flag is set; for this task it starts now.
	set_thread_flag(TIF_NOTSC);
	tsc_user_access_switch(current);
	return 0;
}

// CR4.TSD follows the flag of the task that runs.
void tsc_user_access_switch(task_struct* next)
{
	u32 cr4 = read_cr4();
	u32 want = test_ti_thread_flag(next->stack, TIF_NOTSC) ? (cr4 | X86_CR4_TSD) : (cr4 & ~X86_CR4_TSD);
	if (want != cr4)
		write_cr4(want);
}

void seccomp_check_call(unsigned long nr)
{
	int mode = current->seccomp_mode;
	BUG_ON(mode != SECCOMP_MODE_STRICT);
	for (const unsigned long* p = strict_calls; *p; p++)
		if (*p == nr)
			return;
	do_exit(SIGKILL);
}
