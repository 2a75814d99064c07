// The architecture half of tasks: kernel threads, the child's first
// frame, the register switch's finishing step and the idle loop.
#include <asm/msr.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/idle.h>
#include <asm/timer.h>
#include <asm/ptrace.h>
#include <zuvex/clockchips.h>
#include <zuvex/compiler.h>
#include <zuvex/cpumask.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/seccomp.h>

#include <zuvex/completion.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/fs.h>
#include <zuvex/proc.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

extern "C" char kernel_thread_trampoline[], new_task_return_path[];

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

asmlinkage __noreturn void kernel_thread_exit(long code)
{
	do_exit(code);
}

entry_regs* task_user_regs(task_struct* p)
{
	auto* top = reinterpret_cast<char*>(p->stack) + THREAD_SIZE - 8;
	return reinterpret_cast<entry_regs*>(top) - 1;
}

entry_regs* current_user_regs() { return task_user_regs(current); }

// Brings the parent's live FPU state to memory, where the child's copy
// is taken from (the parent's next FPU use traps back); without live state
// the use counter starts again.
void fpu_save_before_fork(task_struct* parent)
{
	fpu_switch_out(&parent->thread.fpu);
}

int task_struct_arch_copy(task_struct* dst, const task_struct* src)
{
	*dst = *src;
	dst->thread.fpu = {};
	const fpu_context* from = &src->thread.fpu;
	if (!from->has_state)
		return 0;
	int err = fpu_state_init(&dst->thread.fpu);
	if (err)
		return err;
	WARN_ON(reinterpret_cast<unsigned long>(dst->thread.fpu.state) & 15);
	memcpy(dst->thread.fpu.state, from->state, fpu_state_size);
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
	if (current->thread.io_bitmap_ptr)
		io_bitmap_copy_for_fork(p, &err);
	if (!err && (clone_flags & CLONE_SETTLS))
		tls_copy_for_fork(p, regs, &err);
	return err;
}

// The first code of every new task after its first switch: a clone asked
// to store the child's id in the child's memory.
asmlinkage void fork_child_first_run()
{
	task_struct* t = current;
	if (t->child_tid_set_address)
		(void)put_user(t->pid_nr, user_ptr(t->child_tid_set_address));
}

void thread_exit_release_io(task_struct* p)
{
	io_bitmap_release(p);
}

// A task is released after its exit gave up its address space: one still
// owned here would outlive its last user with its pages mapped.
void thread_release_check(const task_struct* dead)
{
	BUG_ON(dead->mm);
}

void start_thread(entry_regs* regs, unsigned long ip, unsigned long sp)
{
	asm volatile("movl %0, %%gs" : : "r"(0));
	current->thread.gs = 0;
	regs->fs = 0;
	regs->ds = regs->es = USER_DS_SEL;
	regs->ss = USER_DS_SEL;
	regs->cs = USER_CS;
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
	tls_load_for_task(t);
	fpu_switch_out(&t->thread.fpu);
	thread_xstate_free(t);
}

constexpr unsigned TSC_MODE_ENABLE = 1, TSC_MODE_SIGSEGV = 2;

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
asmlinkage long sys_clone(unsigned long flags, unsigned long newsp, user_ptr<int> parent_tid, unsigned long,
	user_ptr<int> child_tid)
{
	entry_regs* regs = current_user_regs();
	if (!newsp)
		newsp = regs->esp;
	return fork_new_process(flags, newsp, regs, 0, parent_tid, child_tid.unchecked());
}

asmlinkage long sys_execve(user_ptr<const char> path, user_ptr<const char* const> argv, user_ptr<const char* const> envp)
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

namespace {
// debugreg[] holds DR0-DR3, DR6 and DR7 in that order.
void load_debug_registers(const unsigned long* dr)
{
	asm volatile("movl %0, %%db0" : : "r"(dr[0]));
	asm volatile("movl %0, %%db1" : : "r"(dr[1]));
	asm volatile("movl %0, %%db2" : : "r"(dr[2]));
	asm volatile("movl %0, %%db3" : : "r"(dr[3]));
	asm volatile("movl %0, %%db6" : : "r"(dr[4]));
	asm volatile("movl %0, %%db7" : : "r"(dr[5]));
}
} // namespace

// The state only some tasks carry: I/O bitmaps, the no-timestamp mode and
// debug registers.  In line in the switch, each step behind its own test.
[[gnu::always_inline]] inline void switch_task_extra_state(task_struct* prev, task_struct* next)
{
	// Either task's bitmap, in one test of the two pointers together (as
	// the %gs test in the switch): tested one after the other, the second
	// test went out of line with a jump back at every switch.
	if (reinterpret_cast<unsigned long>(prev->thread.io_bitmap_ptr) |
	    reinterpret_cast<unsigned long>(next->thread.io_bitmap_ptr))
		io_bitmap_switch(prev, next);
	// The two flags below, of either task, in one test: a switch between
	// tasks that carry neither passes them in one branch.
	unsigned long prev_flags = prev->stack->flags, next_flags = next->stack->flags;
	if (!((prev_flags | next_flags) & (1ul << TIF_NOTSC | 1ul << TIF_DEBUG))) [[likely]]
		return;
	// Tasks that may not read the time-stamp counter in user mode.
	if ((prev_flags ^ next_flags) & (1ul << TIF_NOTSC))
		tsc_user_access_switch(next);
	// A task that set debug registers gets them back; leaving such a
	// task disarms its breakpoints so that they cannot fire in the next.
	if (next_flags & (1ul << TIF_DEBUG))
		load_debug_registers(next->thread.debugreg);
	else if (prev_flags & (1ul << TIF_DEBUG))
		asm volatile("movl %0, %%db7" : : "r"(0ul));
}

extern "C" __attribute__((regparm(3))) task_struct* switch_to_finish(task_struct* prev, task_struct* next)
{
	// Save a live FPU state (by the outgoing task's live bit: this runs on
	// the incoming task's stack) and arm the trap for the next FPU use, or
	// load the next task's state now when it uses the FPU every slice.
	fpu_switch_tasks(&prev->thread.fpu, task_thread_info(prev), &next->thread.fpu);
	tss_sp0_set(next->thread.kernel_stack_top);
	unsigned long gs;
	asm volatile("movl %%gs, %0" : "=r"(gs));
	prev->thread.gs = gs;
	tls_descriptors_load(next->thread.tls_array);
	switch_task_extra_state(prev, next);
	if (prev->thread.gs || next->thread.gs)
		load_gs_safe(next->thread.gs);
	sched_running_task_verify();
	return prev;
}

// The time-stamp counter mode of the calling task (process control): 1
// user reads allowed, 2 user reads raise SIGSEGV.  The switch code keeps
// CR4.TSD in step with the running task's flag.
int task_tsc_mode_get(user_ptr<unsigned> mode_out)
{
	unsigned mode = test_thread_flag(TIF_NOTSC) ? TSC_MODE_SIGSEGV : TSC_MODE_ENABLE;
	return put_user(mode, mode_out) ? -EFAULT : 0;
}

int task_tsc_mode_set(unsigned long mode)
{
	if (mode != TSC_MODE_ENABLE && mode != TSC_MODE_SIGSEGV)
		return -EINVAL;
	preempt_disable();
	if (mode == TSC_MODE_SIGSEGV)
		set_thread_flag(TIF_NOTSC);
	else
		clear_thread_flag(TIF_NOTSC);
	tsc_user_access_switch(current);
	preempt_enable();
	return 0;
}

// Where a sleeping task waits: the first return address on its kernel
// stack outside the scheduler, following the frame-pointer chain from the
// frame the switch saved.  The walk stays inside the task's stack.
unsigned long task_wait_channel(task_struct* p)
{
	if (p == current || p->state == TASK_RUNNING || !p->stack)
		return 0;
	unsigned long base = reinterpret_cast<unsigned long>(p->stack), top = base + THREAD_SIZE;
	unsigned long sp = p->thread.saved_sp;
	if (sp < base || sp + sizeof(long) > top)
		return 0;
	unsigned long fp = *reinterpret_cast<unsigned long*>(sp);
	for (int depth = 0; depth < 17; depth++) {
		if (fp < base || fp + 2 * sizeof(long) > top || (fp & 3))
			return 0;
		unsigned long ip = reinterpret_cast<unsigned long*>(fp)[1];
		if (!addr_in_sched_text(ip))
			return ip;
		fp = reinterpret_cast<unsigned long*>(fp)[0];
	}
	return 0;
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
	if (!halt_forbid_count && boot_cpu_data.hlt_works_ok) {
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

void poll_idle()
{
	local_irq_enable();
	while (!need_resched())
		asm volatile("rep; nop" ::: "memory");
}

constexpr int FEATURE_MWAIT = 4 * 32 + 3;
constexpr int FEATURE_CLFLUSH_MONITOR = 4 * 32 + 17;
constexpr u32 CPUID5_ECX_EXTENSIONS = 0x1;
constexpr u32 CPUID5_EDX_C1_SUBSTATES = 0xf0;
constexpr int VENDOR_AMD_ID = 2;   // the vendor table's number for AMD
constexpr u32 MSR_K8_INT_PENDING_MSG = 0xc0010055;
constexpr u32 K8_INTP_C1E_ACTIVE_MASK = 0x18000000;

bool force_mwait;
bool c1e_detected;

void mwait_idle()
{
	const void* flags = &current_thread_info()->flags;
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	if (cpu_has(&boot_cpu_data, FEATURE_CLFLUSH_MONITOR))
		asm volatile("clflush (%0)" : : "r"(flags) : "memory");
	asm volatile("monitor" : : "a"(flags), "c"(0), "d"(0));
	if (!need_resched())
		asm volatile("sti; mwait" : : "a"(0), "c"(0));
	else
		local_irq_enable();
}

bool c1e_broadcast_forced;

u32 k8_int_pending_read()
{
	return static_cast<u32>(msr_read(MSR_K8_INT_PENDING_MSG));
}

void c1e_idle() { c1e_idle_with(k8_int_pending_read); }

} // namespace

// In C1E a processor's local timer and TSC stop, so once it is seen the
// TSC is demoted and the clock events are told to broadcast around each
// halt.  Here the tick comes from the PIT, which C1E does not stop, and
// the tick layer has no broadcast device: the notifications only reach
// whoever listens on the clock-event chain.
void c1e_idle_with(u32 (*read_int_pending)())
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	if (!c1e_detected && (read_int_pending() & K8_INTP_C1E_ACTIVE_MASK)) {
		c1e_detected = true;
		if (!cpu_has(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC))
			mark_tsc_unstable("TSC halt in AMD C1E");
		printk(KERN_INFO "System has AMD C1E enabled\n");
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_AMDC1E);
	}
	if (!c1e_detected) {
		default_idle();
		return;
	}
	int cpu = 0;
	if (!c1e_broadcast_forced) {
		c1e_broadcast_forced = true;
		clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
		printk(KERN_INFO "Switch to broadcast mode on CPU%d\n", cpu);
	}
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
	default_idle();
	// Leave broadcast before anything the wake-up runs can program timers.
	local_irq_disable();
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
	local_irq_enable();
}

namespace {
} // namespace

void (*pm_idle)();
int boot_option_idle_override;
int idle_halt;
int idle_nomwait;

idle_routine idle_routine_for(const x86_cpu_info* c, u32 leaf5_ecx, u32 leaf5_edx)
{
	if (cpu_has(c, FEATURE_MWAIT) && !idle_nomwait) {
		bool usable = force_mwait ||
			(c->cpuid_level > 4 &&
			 (!(leaf5_ecx & CPUID5_ECX_EXTENSIONS) || (leaf5_edx & CPUID5_EDX_C1_SUBSTATES)));
		if (usable)
			return idle_routine::mwait;
	}
	if (c->vendor == VENDOR_AMD_ID && c->family > 0xe && !(c->family == 0xf && c->model <= 0x3f))
		return idle_routine::c1e_aware;
	return idle_routine::default_halt;
}

void idle_routine_select(const x86_cpu_info* c)
{
	if (pm_idle)
		return;
	u32 a = 0, b = 0, ecx = 0, edx = 0;
	if (c->cpuid_level > 4)
		cpuid(5, &a, &b, &ecx, &edx);
	switch (idle_routine_for(c, ecx, edx)) {
	case idle_routine::mwait:
		printk(KERN_INFO "using mwait in idle threads.\n");
		pm_idle = mwait_idle;
		break;
	case idle_routine::c1e_aware:
		printk(KERN_INFO "using C1E aware idle routine\n");
		pm_idle = c1e_idle;
		break;
	default:
		pm_idle = default_idle;
		break;
	}
}

idle_routine idle_routine_current()
{
	if (pm_idle == poll_idle)
		return idle_routine::poll;
	if (pm_idle == mwait_idle)
		return idle_routine::mwait;
	if (pm_idle == c1e_idle)
		return idle_routine::c1e_aware;
	return idle_routine::default_halt;
}

int idle_setup(char* s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "poll")) {
		printk("using polling idle threads.\n");
		pm_idle = poll_idle;
		boot_option_idle_override = 1;
	} else if (!strcmp(s, "mwait")) {
		force_mwait = true;
		boot_option_idle_override = 1;
	} else if (!strcmp(s, "halt")) {
		pm_idle = default_idle;
		idle_halt = 1;
	} else if (!strcmp(s, "nomwait")) {
		idle_nomwait = 1;
	} else {
		return -1;
	}
	return 0;
}
early_param("idle", idle_setup);

void idle_state_reset_for_test()
{
	pm_idle = nullptr;
	force_mwait = false;
	boot_option_idle_override = idle_halt = idle_nomwait = 0;
	c1e_detected = c1e_broadcast_forced = false;
}

// What a processor that is told to stop does: it leaves the online set
// and never runs again.
[[noreturn]] void cpu_stop_halt()
{
	local_irq_disable();
	set_cpu_online(0, false);
	for (;;) {
		if (boot_cpu_data.hlt_works_ok)
			asm volatile("hlt");
		else
			asm volatile("rep; nop");
	}
}

void disable_hlt() { halt_forbid_count++; }
void enable_hlt() { halt_forbid_count--; }
void cpu_idle_wait() {}

[[noreturn]] void idle_task_loop()
{
	idle_routine_select(&boot_cpu_data);
	current_thread_info()->status |= TS_POLLING;
	for (;;) {
		while (!need_resched()) {
			barrier();
			local_irq_disable();
			// Read once: a late choice may replace the routine meanwhile.
			void (*idle)() = pm_idle;
			(idle ? idle : default_idle)();
		}
		preempt_enable_no_resched();
		schedule();
		preempt_disable();
	}
}
