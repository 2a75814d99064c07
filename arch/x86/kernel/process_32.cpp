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

extern "C" char kernel_thread_trampoline[], new_task_return_path[];
long do_fork(unsigned long clone_flags, unsigned long stack_start, entry_regs* regs,
	unsigned long stack_size, int* parent_tid, int* child_tid);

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
	return static_cast<int>(do_fork(flags | CLONE_VM | CLONE_UNTRACED, 0, &regs, 0, nullptr, nullptr));
}

asmlinkage [[noreturn]] void kernel_thread_exit(long code)
{
	do_exit(code);
}

int fork_setup_child_thread(unsigned long, unsigned long sp, unsigned long, task_struct* p,
	entry_regs* regs)
{
	auto* top = reinterpret_cast<char*>(p->stack) + THREAD_SIZE - 8;
	auto* child = reinterpret_cast<entry_regs*>(top) - 1;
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
	// Kernel threads start without FPU state; their first FPU use traps.
	p->thread.fpu = {};
	p->thread.debugctlmsr = 0;
	clear_ti_thread_flag(p->stack, TIF_DEBUGCTLMSR);
	return 0;
}

// Entered by jump from the switch sequence on next's stack; returns to
// next's resume point.  FPU, TSS and TLS hand-over join here with the
// trap and FPU code.
void tss_sp0_set(unsigned long sp0);

extern "C" __attribute__((regparm(3))) task_struct* switch_to_finish(task_struct* prev, task_struct* next)
{
	// Save a live FPU state and arm the trap for the next FPU use.
	fpu_switch_out(&prev->thread.fpu);
	fpu_current_set(&next->thread.fpu);
	tss_sp0_set(next->thread.kernel_stack_top);
	unsigned long gs;
	asm volatile("movl %%gs, %0" : "=r"(gs));
	prev->thread.gs = gs;
	if (prev->thread.gs || next->thread.gs)
		asm volatile("movl %0, %%gs" : : "r"(next->thread.gs));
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
