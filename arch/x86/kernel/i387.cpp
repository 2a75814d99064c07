// FPU state: the save format chosen at boot, fresh state, lazy restore on
// the device-not-available trap, and the x87/SIMD error traps.
#include <asm/alternative.h>
#include <asm/i387.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>

unsigned fpu_state_size = 112;
unsigned fpu_frame_size = 624;
u32 mxcsr_mask_supported = 0xffffffff;


namespace {

fpu_context boot_fpu_context;

bool has_fxsr() { return cpu_has(&boot_cpu_data, X86_FEATURE_FXSR); }
bool has_sse() { return cpu_has(&boot_cpu_data, X86_FEATURE_XMM); }

// A value for the leak work-around's load to read.
const int fpu_leak_load_source = 0;

// The save and load are patched at boot: FNSAVE/FRSTOR compiled,
// FXSAVE/FXRSTOR on processors with FXSR.  The address is in EAX so that
// both forms have fixed lengths.
void state_save(task_xstate* x)
{
	asm volatile(ALTERNATIVE("fnsave (%[x]); fwait\n\t" GENERIC_NOP4, "fxsave (%[x]); fnclex")
		: "=m"(*x)
		: ALT_FEATURE(X86_FEATURE_FXSR), [x] "a"(x)
		: "memory");
	// FXSAVE here kept the pointers of an older exception: an emptied
	// stack and a harmless load replace them.
	asm volatile(ALTERNATIVE(GENERIC_NOP8, "emms; fildl %[src]")
		:
		: ALT_FEATURE(X86_FEATURE_FXSAVE_LEAK), [src] "m"(fpu_leak_load_source));
}

void state_load(task_xstate* x)
{
	asm volatile(ALTERNATIVE("frstor (%[x])\n\t" GENERIC_NOP1, "fxrstor (%[x])")
		:
		: "m"(*x), ALT_FEATURE(X86_FEATURE_FXSR), [x] "a"(x));
}

void live_set(bool on)
{
	if (on)
		current_thread_info()->status |= TS_USEDFPU;
	else
		current_thread_info()->status &= ~TS_USEDFPU;
}

template <typename T> void put(task_xstate* x, unsigned off, T v) { memcpy(x->image + off, &v, sizeof(v)); }

void fpu_error_signal(entry_regs* regs, int trapnr, int code)
{
	trap_record* t = current_trap_record();
	t->trap_no = trapnr;
	t->error_code = 0;
	if (!code)
		return;
	if (user_mode_vm(regs)) {
		trap_signal_send(SIGFPE, code, regs->eip, true);
		return;
	}
	if (exception_fixup_apply(regs))
		return;
	oops_die(trapnr == 16 ? "coprocessor error" : "simd error", regs, 0);
}

} // namespace

fpu_context* fpu_current_context = &boot_fpu_context;

fpu_context* fpu_current()
{
	return fpu_current_context;
}

void fpu_current_set(fpu_context* ctx)
{
	fpu_current_context = ctx ? ctx : &boot_fpu_context;
}

bool fpu_state_live()
{
	return current_thread_info()->status & TS_USEDFPU;
}

namespace {

// The live bit belongs to the thread whose registers the FPU holds: at a
// task switch that is the outgoing task, while the code already runs on
// the incoming one's stack.  Interrupts are off.
[[gnu::always_inline]] inline void switch_out_irqs_off(fpu_context* ctx, thread_info_block* owner)
{
	if ((owner->status & TS_USEDFPU) && ctx->state) {
		state_save(ctx->state);
		owner->status &= ~TS_USEDFPU;
	} else {
		ctx->fpu_counter = 0;
	}
	stts();
}

// A context that used the FPU in each of its last few time slices will
// use it again: loading its state now saves the trap.  The counter is a
// byte, so after 250 or so eager loads it wraps and the context goes back
// to the lazy trap, which catches a task that stopped using the FPU.
// Interrupts are off.
[[gnu::always_inline]] inline void switch_in_irqs_off(fpu_context* ctx)
{
	fpu_current_set(ctx);
	if (!ctx || !ctx->has_state || ctx->fpu_counter <= FPU_EAGER_AFTER)
		return;
	clts();
	state_load(ctx->state);
	live_set(true);
	ctx->fpu_counter++;
}

} // namespace

void fpu_switch_out(fpu_context* ctx)
{
	irq_save_guard g;
	switch_out_irqs_off(ctx, current_thread_info());
}

void fpu_switch_in(fpu_context* ctx)
{
	irq_save_guard g;
	switch_in_irqs_off(ctx);
}

// The switch's out-of-line steps (see fpu_switch_tasks): save prev's live
// state and clear its live bit; load next's state now.
void fpu_switch_save_live(fpu_context* prev, thread_info_block* owner)
{
	state_save(prev->state);
	owner->status &= ~TS_USEDFPU;
}

void fpu_switch_load_eager(fpu_context* next)
{
	clts();
	state_load(next->state);
	live_set(true);
	next->fpu_counter++;
}

int fpu_state_init(fpu_context* ctx)
{
	if (ctx->has_state) {
		if (ctx == fpu_current_context && fpu_state_live()) {
			state_save(ctx->state);
			live_set(false);
			stts();
		}
		return 0;
	}
	if (!ctx->state) {
		// The interim allocator aligns to 8: keep the pointer as given and
		// place the area inside a larger block on a 64-byte boundary.
		void* raw = kmalloc(sizeof(task_xstate) + 64 + sizeof(void*), GFP_KERNEL);
		if (!raw)
			return -ENOMEM;
		unsigned long a = (reinterpret_cast<unsigned long>(raw) + sizeof(void*) + 63) & ~63ul;
		reinterpret_cast<void**>(a)[-1] = raw;
		ctx->state = reinterpret_cast<task_xstate*>(a);
	}
	task_xstate* x = ctx->state;
	memset(x, 0, sizeof(*x));
	if (has_fxsr()) {
		put<u16>(x, 0, 0x37f);
		if (has_sse())
			put<u32>(x, 24, 0x1f80);
	} else {
		put<u32>(x, 0, 0xffff037f);
		put<u32>(x, 4, 0xffff0000);
		put<u32>(x, 8, 0xffffffff);
		put<u32>(x, 24, 0xffff0000);
	}
	ctx->has_state = true;
	return 0;
}

void fpu_state_free(fpu_context* ctx)
{
	if (ctx->state)
		kfree(reinterpret_cast<void**>(ctx->state)[-1]);
	ctx->state = nullptr;
	ctx->has_state = false;
}

void math_state_restore()
{
	fpu_context* ctx = fpu_current_context;
	if (!ctx->has_state) {
		local_irq_enable();
		if (fpu_state_init(ctx)) {
			do_exit(SIGKILL);
			panic("out of memory for the FPU state");
		}
		local_irq_disable();
	}
	clts();
	state_load(ctx->state);
	live_set(true);
	ctx->fpu_counter++;
}

exception_linkage void do_device_not_available(entry_regs* regs, long)
{
	if (read_cr0() & X86_CR0_EM) {
		if (regs->eflags & X86_EFLAGS_IF)
			local_irq_enable();
		printk(KERN_EMERG "math-emulation not enabled and no coprocessor found.\n");
		printk(KERN_EMERG "killing %s.\n", current_comm());
		if (user_mode_vm(regs)) {
			trap_signal_send(SIGFPE, 0, 0, false);
			schedule();
			return;
		}
		oops_die("math emulation", regs, 0);
	}
	math_state_restore();
	if (regs->eflags & X86_EFLAGS_IF)
		local_irq_enable();
}

exception_linkage void do_coprocessor_error(entry_regs* regs, long)
{
	if (regs->eflags & X86_EFLAGS_IF)
		local_irq_enable();
	fpu_context* ctx = fpu_current_context;
	if (!ctx->state)
		return;
	if (fpu_state_live()) {
		state_save(ctx->state);
		live_set(false);
		stts();
	}
	u16 cwd, swd;
	if (has_fxsr()) {
		memcpy(&cwd, ctx->state->image, 2);
		memcpy(&swd, ctx->state->image + 2, 2);
	} else {
		memcpy(&cwd, ctx->state->image, 2);
		memcpy(&swd, ctx->state->image + 4, 2);
	}
	unsigned e = swd & ~cwd & 0xffff;
	int code = 0;
	if (e & 0x001)
		code = FPE_FLTINV;
	else if (e & 0x004)
		code = FPE_FLTDIV;
	else if (e & 0x008)
		code = FPE_FLTOVF;
	else if (e & 0x012)
		code = FPE_FLTUND;
	else if (e & 0x020)
		code = FPE_FLTRES;
	fpu_error_signal(regs, 16, code);
}

exception_linkage void do_simd_coprocessor_error(entry_regs* regs, long error)
{
	if (regs->eflags & X86_EFLAGS_IF)
		local_irq_enable();
	if (!has_sse()) {
		trap_record* t = current_trap_record();
		t->trap_no = 19;
		t->error_code = error;
		if (!user_mode_vm(regs))
			oops_die("cache flush denied", regs, error);
		trap_signal_send(SIGSEGV, 0, 0, false);
		return;
	}
	fpu_context* ctx = fpu_current_context;
	u32 m = 0x1f80;
	if (ctx->state) {
		if (fpu_state_live()) {
			state_save(ctx->state);
			live_set(false);
			stts();
		}
		memcpy(&m, ctx->state->image + 24, 4);
	}
	unsigned e = m & ~(m >> 7) & 0x3f;
	int code = 0;
	switch (e) {
	case 0x01: code = FPE_FLTINV; break;
	case 0x02: code = FPE_FLTUND; break;
	case 0x04: code = FPE_FLTDIV; break;
	case 0x08: code = FPE_FLTOVF; break;
	case 0x10: code = FPE_FLTUND; break;
	case 0x20: code = FPE_FLTRES; break;
	}
	if (code)
		fpu_error_signal(regs, 19, code);
}

void fpu_boot_init()
{
	const x86_cpu_info* c = &boot_cpu_data;
	if (!c->fpu_present)
		return;
	if (has_fxsr()) {
		u32 cr4 = read_cr4() | X86_CR4_OSFXSR;
		if (has_sse())
			cr4 |= X86_CR4_OSXMMEXCPT;
		write_cr4(cr4);
		static task_xstate probe;
		memset(&probe, 0, sizeof(probe));
		clts();
		asm volatile("fxsave %0" : "=m"(probe));
		u32 mask;
		memcpy(&mask, probe.image + 0x1c, 4);
		if (!mask)
			mask = 0xffbf;
		mxcsr_mask_supported &= mask;
		fpu_state_size = 512;
	} else {
		fpu_state_size = 112;
	}
	// XSAVE is left unused (its component mask would be x87 | SSE anyway),
	// so the FXSAVE format serves every processor that has it.
	fpu_frame_size = 624;
	asm volatile("fninit");
	stts();
	live_set(false);
}

// 4195835 - (4195835 / 3145727) * 3145727 is 0 unless the divider is flawed.
int fpu_fdiv_bug_check()
{
	static const u64 x = 0x4150017ec0000000ull, y = 0x4147ffff80000000ull;
	s32 r = 0;
	irq_save_guard g;
	bool live = fpu_state_live();
	if (live && fpu_current_context->state)
		state_save(fpu_current_context->state);
	clts();
	asm volatile("fninit\n\t"
		     "fldl %1\n\t"
		     "fdivl %2\n\t"
		     "fmull %2\n\t"
		     "fsubrl %1\n\t"
		     "fistpl %0\n\t"
		     "fwait\n\t"
		     "fninit"
		     : "=m"(r) : "m"(x), "m"(y));
	live_set(false);
	stts();
	return r != 0;
}
