// FPU state: the save format chosen at boot, fresh state, lazy restore on
// the device-not-available trap, and the x87/SIMD error traps.
#include <asm/alternative.h>
#include <asm/i387.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>

unsigned fpu_state_size = 112;
unsigned fpu_frame_size = 624;
u32 mxcsr_mask_supported = 0xffffffff;
kmem_cache* task_xstate_cachep;
bool fpu_xsave_in_use;
u64 xsave_features_mask;
xsave_sw_reserved xsave_sw_block;

// Areas of the size the boot chose (FSAVE, FXSAVE or XSAVE image), on the
// 64-byte boundary XSAVE requires.
void __init task_xstate_cache_init()
{
	task_xstate_cachep = kmem_cache_create("task_xstate", fpu_state_size, 64, SLAB_PANIC_IF_FAILED, nullptr);
}


namespace {

fpu_context boot_fpu_context;

bool has_fxsr() { return cpu_has(&boot_cpu_data, X86_FEATURE_FXSR); }
bool has_sse() { return cpu_has(&boot_cpu_data, X86_FEATURE_XMM); }

// A value for the leak work-around's load to read.
const int fpu_leak_load_source = 0;

template <typename T> void put(task_xstate* x, unsigned off, T v) { memcpy(x->image + off, &v, sizeof(v)); }

// A component in its initial state may be left unwritten by XSAVE, its
// bitmap bit clear: the image then gets that state's values and the bit,
// so that every reader of the FXSAVE part (frames, tracer, core dumps,
// the error traps) sees the registers as they are.
void xsave_image_complete(task_xstate* x)
{
	u64 bv;
	memcpy(&bv, x->image + XSAVE_HEADER_OFFSET, sizeof(bv));
	if ((bv & XSTATE_FP_SSE) == XSTATE_FP_SSE)
		return;
	if (!(bv & XSTATE_FP)) {
		memset(x->image, 0, 24);             // control .. data pointer
		memset(x->image + 32, 0, 128);       // the eight registers
		put<u16>(x, 0, 0x37f);
	}
	if (!(bv & XSTATE_SSE))
		memset(x->image + 160, 0, 256);      // the XMM registers
	bv |= XSTATE_FP_SSE;
	memcpy(x->image + XSAVE_HEADER_OFFSET, &bv, sizeof(bv));
}

// The save and load are patched at boot: FNSAVE/FRSTOR compiled,
// FXSAVE/FXRSTOR on processors with FXSR.  The address is in EAX so that
// both forms have fixed lengths.
void state_save(task_xstate* x)
{
	if (fpu_xsave_in_use) {
		// Every component XCR0 enables (x87 and SSE).
		asm volatile("xsave (%[x]); fnclex" : "=m"(*x) : [x] "r"(x), "a"(~0u), "d"(~0u) : "memory");
		xsave_image_complete(x);
	} else {
		asm volatile(ALTERNATIVE("fnsave (%[x]); fwait\n\t" GENERIC_NOP4, "fxsave (%[x]); fnclex")
		: "=m"(*x)
		: ALT_FEATURE(X86_FEATURE_FXSR), [x] "a"(x)
		: "memory");
	}
	// FXSAVE here kept the pointers of an older exception: an emptied
	// stack and a harmless load replace them.
	asm volatile(ALTERNATIVE(GENERIC_NOP8, "emms; fildl %[src]")
		:
		: ALT_FEATURE(X86_FEATURE_FXSAVE_LEAK), [src] "m"(fpu_leak_load_source));
}

void state_load(task_xstate* x)
{
	if (fpu_xsave_in_use) {
		asm volatile("xrstor (%[x])" : : "m"(*x), [x] "r"(x), "a"(~0u), "d"(~0u) : "memory");
		return;
	}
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
		if (!task_xstate_cachep)
			return -ENOMEM;
		ctx->state = static_cast<task_xstate*>(kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL));
		if (!ctx->state)
			return -ENOMEM;
	}
	task_xstate* x = ctx->state;
	memset(x, 0, fpu_state_size);
	if (has_fxsr()) {
		put<u16>(x, 0, 0x37f);
		if (has_sse())
			put<u32>(x, 24, 0x1f80);
		if (fpu_xsave_in_use)
			put<u64>(x, XSAVE_HEADER_OFFSET, xsave_features_mask);
	} else {
		put<u32>(x, 0, 0xffff037f);
		put<u32>(x, 4, 0xffff0000);
		put<u32>(x, 8, 0xffffffff);
		put<u32>(x, 24, 0xffff0000);
	}
	ctx->has_state = true;
	return 0;
}

void thread_xstate_free(task_struct* t) { fpu_context_free(&t->thread.fpu); }

void fpu_context_free(fpu_context* ctx)
{
	if (ctx->state)
		kmem_cache_free(task_xstate_cachep, ctx->state);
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

// The XSAVE format, limited to the x87 and SSE components: the area the
// processor reports for them (the FXSAVE image and the 64-byte header),
// and the signal frame's extended block that describes it to user space.
void xsave_features_init()
{
	u32 a, b, c, d;
	asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "0"(0xdu), "2"(0u));
	u64 supported = a | static_cast<u64>(d) << 32;
	if ((supported & XSTATE_FP_SSE) != XSTATE_FP_SSE) {
		// The processor's own format then: FXSAVE still serves x87 and SSE.
		printk(KERN_ERR "FP/SSE not shown under xsave features 0x%llx\n", supported);
		return;
	}
	xsave_features_mask = XSTATE_FP_SSE;
	set_in_cr4(X86_CR4_OSXSAVE);
	asm volatile("xsetbv" : : "c"(0u), "a"(static_cast<u32>(xsave_features_mask)),
		"d"(static_cast<u32>(xsave_features_mask >> 32)));
	asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "0"(0xdu), "2"(0u));
	// The area must hold the FXSAVE image and the header, and fit the
	// cache's objects and the frame layout's 32-bit sizes.
	if (b < XSAVE_MIN_SIZE || b > 0x10000) {
		printk(KERN_ERR "xsave: context size 0x%x unusable\n", b);
		asm volatile("xsetbv" : : "c"(0u), "a"(static_cast<u32>(XSTATE_FP_SSE)), "d"(0u));
		clear_in_cr4(X86_CR4_OSXSAVE);
		xsave_features_mask = 0;
		return;
	}
	fpu_state_size = b;
	fpu_frame_size = fpu_state_size + FP_XSTATE_MAGIC2_SIZE + FRAME_IMAGE_OFFSET;
	xsave_sw_block = {};
	xsave_sw_block.magic1 = FP_XSTATE_MAGIC1;
	xsave_sw_block.extended_size = fpu_frame_size;
	xsave_sw_block.xstate_bv = xsave_features_mask;
	xsave_sw_block.xstate_size = fpu_state_size;
	fpu_xsave_in_use = true;
	printk(KERN_INFO "xsave/xrstor: enabled xstate_bv 0x%llx, cntxt size 0x%x\n", xsave_features_mask,
		fpu_state_size);
}

void fpu_boot_init()
{
	const x86_cpu_info* c = &boot_cpu_data;
	if (!c->fpu_present)
		return;
	// CR4's FXSR and SIMD-exception bits were set with the trap gates.
	if (has_fxsr()) {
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
	fpu_frame_size = 624;
	if (has_fxsr() && cpu_has(c, X86_FEATURE_XSAVE))
		xsave_features_init();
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
