// The architecture half of tasks: kernel threads, the child's first
// frame, the register switch's finishing step and the idle loop.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/ptrace.h>
#include <zuvex/compiler.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>

#include <zuvex/completion.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/proc.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

extern "C" char kernel_thread_trampoline[], new_task_return_path[];
__weak void tls_copy_for_fork(task_struct* p, const entry_regs* regs, int* err);
__weak void io_bitmap_copy_for_fork(task_struct* p, int* err);
__weak void io_bitmap_release(task_struct* p);
__weak void tls_load_for_task(task_struct* next);
__weak void io_bitmap_switch(task_struct* prev, task_struct* next);

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
	entry_regs regs = {};
	regs.ebx = reinterpret_cast<unsigned long>(fn);
	regs.edx = reinterpret_cast<unsigned long>(arg);
	regs.ds = regs.es = USER_DS_SEL;
	regs.fs = 0;
	regs.orax = -1;
	regs.eip = reinterpret_cast<unsigned long>(kernel_thread_trampoline);
	regs.cs = KERNEL_CS;
	regs.eflags = 0x286;
	return static_cast<int>(fork_new_process(flags | CLONE_VM | CLONE_UNTRACED, 0, &regs, 0, nullptr, nullptr));
}

asmlinkage [[noreturn]] void kernel_thread_exit(long code)
{
	do_exit(code);
}

entry_regs* task_user_regs(task_struct* p)
{
	auto* top = reinterpret_cast<char*>(p->stack) + THREAD_SIZE - 8;
	return reinterpret_cast<entry_regs*>(top) - 1;
}

entry_regs* current_user_regs() { return task_user_regs(current); }

int fpu_copy_for_fork(task_struct* child, task_struct* parent)
{
	fpu_context* from = &parent->thread.fpu;
	child->thread.fpu = {};
	if (!from->has_state)
		return 0;
	// Bring a live state to memory first (the next FPU use traps back).
	if (parent == current)
		fpu_switch_out(from);
	int err = fpu_state_init(&child->thread.fpu);
	if (err)
		return err;
	memcpy(child->thread.fpu.state, from->state, sizeof(task_xstate));
	return 0;
}

int fork_setup_child_thread(unsigned long clone_flags, unsigned long sp, unsigned long, task_struct* p,
	entry_regs* regs)
{
	entry_regs* child = task_user_regs(p);
	*child = *regs;
	child->eax = 0;
	child->esp = sp;
	p->thread.saved_sp = reinterpret_cast<unsigned long>(child);
	p->thread.kernel_stack_top = reinterpret_cast<unsigned long>(child + 1);
	p->thread.resume_ip = reinterpret_cast<unsigned long>(new_task_return_path);
	unsigned long gs;
	asm volatile("movl %%gs, %0" : "=r"(gs));
	p->thread.gs = gs;
	p->thread.io_bitmap_ptr = nullptr;
	p->thread.debugctlmsr = 0;
	clear_ti_thread_flag(p->stack, TIF_DEBUGCTLMSR);
	int err = 0;
	if (&io_bitmap_copy_for_fork && current->thread.io_bitmap_ptr)
		io_bitmap_copy_for_fork(p, &err);
	if (!err && (clone_flags & CLONE_SETTLS) && &tls_copy_for_fork)
		tls_copy_for_fork(p, regs, &err);
	return err;
}

// The first code of every new task after its first switch: a clone asked
// to store the child's id in the child's memory.
asmlinkage void fork_child_first_run()
{
	task_struct* t = current;
	if (t->child_tid_set_address)
		(void)put_user(t->pid_nr, t->child_tid_set_address);
}

void exit_thread_arch(task_struct* p)
{
	if (&io_bitmap_release)
		io_bitmap_release(p);
}

void start_thread(entry_regs* regs, unsigned long ip, unsigned long sp)
{
	asm volatile("movl %0, %%gs" : : "r"(0));
	current->thread.gs = 0;
	regs->fs = 0;
	regs->ds = regs->es = USER_DS_SEL;
	regs->ss = USER_DS_SEL;
	regs->cs = 0x73;   // the user code selector
	regs->eip = ip;
	regs->esp = sp;
	regs->eflags = 0x202;
	set_fs(USER_DS);
}

void thread_reset_for_exec()
{
	task_struct* t = current;
	memset(t->thread.debugreg, 0, sizeof(t->thread.debugreg));
	// The old program's TLS selector goes before its descriptors do.
	asm volatile("movl %0, %%gs" : : "r"(0));
	t->thread.gs = 0;
	memset(t->thread.tls_array, 0, sizeof(t->thread.tls_array));
	if (&tls_load_for_task)
		tls_load_for_task(t);
	fpu_switch_out(&t->thread.fpu);
	fpu_state_free(&t->thread.fpu);
}

namespace {
entry_regs exec_frame_copy;
}

// The frame goes to the top of the kernel stack, where every entry from
// user mode keeps it, and the common return path enters user mode.  The
// copy runs on the new stack position, so the frames it overwrites are
// never used again.
void exec_return_to_user(const entry_regs* regs)
{
	local_irq_disable();
	exec_frame_copy = *regs;
	entry_regs* top = current_user_regs();
	asm volatile("movl %0, %%esp\n\t"
		     "movl %1, %%esi\n\t"
		     "movl %0, %%edi\n\t"
		     "movl $16, %%ecx\n\t"
		     "cld\n\t"
		     "rep movsl\n\t"
		     "movl %0, %%esp\n\t"
		     "movl $-8192, %%ebp\n\t"
		     "andl %%esp, %%ebp\n\t"
		     "jmp user_return_check"
		     : : "a"(top), "d"(&exec_frame_copy) : "memory");
	__builtin_unreachable();
}

// --- the process system calls -------------------------------------------

asmlinkage long sys_fork()
{
	entry_regs* regs = current_user_regs();
	return fork_new_process(SIGCHLD, regs->esp, regs, 0, nullptr, nullptr);
}

asmlinkage long sys_vfork()
{
	entry_regs* regs = current_user_regs();
	return fork_new_process(CLONE_VFORK | CLONE_VM | SIGCHLD, regs->esp, regs, 0, nullptr, nullptr);
}

// clone (flags, new stack, parent tid address, TLS descriptor, child tid address).
asmlinkage long sys_clone(unsigned long flags, unsigned long newsp, int* parent_tid, unsigned long,
	int* child_tid)
{
	entry_regs* regs = current_user_regs();
	if (!newsp)
		newsp = regs->esp;
	return fork_new_process(flags, newsp, regs, 0, parent_tid, child_tid);
}

asmlinkage long sys_execve(const char* path, const char* const* argv, const char* const* envp)
{
	char* name = getname(path);
	if (IS_ERR(name))
		return PTR_ERR(name);
	int err = exec_program(name, argv, envp, current_user_regs());
	putname(name);
	// The new program starts with the whole frame: not through SYSEXIT,
	// which restores only the stack and instruction pointers.
	if (!err)
		set_thread_flag(TIF_IRET);
	return err;
}

// Loads %gs; a selector whose descriptor is gone (a cleared TLS slot)
// loads the null selector instead of faulting.
static inline void load_gs_safe(unsigned long sel)
{
	asm volatile("1: movl %0, %%gs\n"
		     "2:\n"
		     ".section .fixup, \"ax\"\n"
		     "3: pushl $0\n"
		     "   popl %%gs\n"
		     "   jmp 2b\n"
		     ".previous\n"
		     ".section __ex_table, \"a\"\n"
		     ".align 4\n"
		     ".long 1b, 3b\n"
		     ".previous"
		     : : "r"(sel) : "memory");
}

// Entered by jump from the switch sequence on next's stack; returns to
// next's resume point.  FPU, TSS and TLS hand-over join here with the
// trap and FPU code.
void tss_sp0_set(unsigned long sp0);

__weak void tsc_user_access_switch(task_struct* next);

extern "C" __attribute__((regparm(3))) task_struct* switch_to_finish(task_struct* prev, task_struct* next)
{
	// Save a live FPU state and arm the trap for the next FPU use.
	fpu_switch_out(&prev->thread.fpu);
	fpu_current_set(&next->thread.fpu);
	tss_sp0_set(next->thread.kernel_stack_top);
	unsigned long gs;
	asm volatile("movl %%gs, %0" : "=r"(gs));
	prev->thread.gs = gs;
	if (&tls_load_for_task)
		tls_load_for_task(next);
	if (&io_bitmap_switch && (prev->thread.io_bitmap_ptr || next->thread.io_bitmap_ptr))
		io_bitmap_switch(prev, next);
	// Tasks that may not read the time-stamp counter in user mode.
	if (((prev->stack->flags ^ next->stack->flags) & (1ul << TIF_NOTSC)) && &tsc_user_access_switch)
		tsc_user_access_switch(next);
	if (prev->thread.gs || next->thread.gs)
		load_gs_safe(next->thread.gs);
	return prev;
}

unsigned long task_saved_resume_ip(const task_struct* p)
{
	return p->thread.resume_ip;
}

// --- idle ---------------------------------------------------------------

namespace {

int halt_forbid_count;

void default_idle()
{
	if (!halt_forbid_count) {
		current_thread_info()->status &= ~TS_POLLING;
		asm volatile("lock; addl $0, 0(%%esp)" ::: "memory");
		if (!need_resched())
			asm volatile("sti; hlt" ::: "memory");
		else
			local_irq_enable();
		current_thread_info()->status |= TS_POLLING;
	} else {
		local_irq_enable();
		asm volatile("rep; nop");
	}
}

} // namespace

void (*pm_idle)();

void disable_hlt() { halt_forbid_count++; }
void enable_hlt() { halt_forbid_count--; }
void cpu_idle_wait() {}

[[noreturn]] void idle_task_loop()
{
	if (!pm_idle)
		pm_idle = default_idle;
	current_thread_info()->status |= TS_POLLING;
	for (;;) {
		while (!need_resched()) {
			barrier();
			local_irq_disable();
			pm_idle();
		}
		preempt_enable_no_resched();
		schedule();
		preempt_disable();
	}
}
