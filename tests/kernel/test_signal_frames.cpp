// Signal frames: delivery on a return to user mode with a made-up user
// register frame (restart fix-ups, frame contents and alignment, the
// alternate stack, the FPU area), the sigreturn calls, and a real round
// trip from ring 3: a handler runs and rt_sigreturn restores the
// interrupted registers.
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/thread_info.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "ring3_util.h"
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

// With the made-up register frame these addresses are never executed; the tests just compare them
// with what delivery writes to the registers and the stack.
constexpr unsigned long HANDLER = 0x0804a000, RESTORER = 0x0804b000, USER_IP = 0x08049010;
// The system call number in the made-up frame. A restarted call must have it back in EAX, so it
// appears as the expected value in the restart tables.
constexpr long ORAX = 3;

alignas(16) u8 stack_area[8192];
alignas(16) u8 alt_area[4096];

// Each register gets its own pattern, so a swapped or forgotten one is seen after a round trip.
// The selectors end in privilege level 3, as for an interrupted user program. An orax of -1 stands
// for an entry that was no system call.
entry_regs user_frame(unsigned long sp, long eax, long orax)
{
	entry_regs r = {};
	r.ebx = 0x11111111;
	r.ecx = 0x22222222;
	r.edx = 0x33333333;
	r.esi = 0x44444444;
	r.edi = 0x55555555;
	r.ebp = 0x66666666;
	r.eax = static_cast<unsigned long>(eax);
	r.ds = r.es = 0x7b;
	r.fs = 0;
	r.orax = orax;
	r.eip = USER_IP;
	r.cs = 0x73;
	r.eflags = 0x202 | 0x500;   // IF, and TF and DF that the handler must not inherit
	r.esp = sp;
	r.ss = 0x7b;
	return r;
}

// Installs SIGUSR1's action, saves the mask, restores both at scope end.
class sigusr1_action {
public:
	// Saves the mask as well as the action, because delivery adds to the mask and a test may leave
	// before a sigreturn has put it back.
	explicit sigusr1_action(unsigned long flags)
	{
		saved_mask_ = current->blocked;
		k_sigaction ka = { reinterpret_cast<sighandler_t>(HANDLER), flags | SA_RESTORER,
			reinterpret_cast<void (*)()>(RESTORER), {} };
		// An extra signal in the action's mask lets a test see that delivery blocks this mask in
		// addition to the signal itself.
		sigaddset(&ka.mask, SIGUSR2);
		(void)do_sigaction(SIGUSR1, &ka, &old_);
	}
	~sigusr1_action()
	{
		(void)do_sigaction(SIGUSR1, &old_, nullptr);
		(void)sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
	}
private:
	k_sigaction old_;
	sigset_t saved_mask_;
};

template <typename T> T at(unsigned long addr) { return *reinterpret_cast<T*>(addr); }

// Blocks everything except sig for the dequeue, so other pending signals are left alone. The loop
// goes on until nothing is returned, which also clears several queued entries of one signal.
void drop_pending(int sig)
{
	sigset_t m;
	sigfillset(&m);
	sigdelset(&m, sig);
	siginfo info;
	spin_lock_irq(&current->sighand->siglock);
	while (dequeue_signal(current, &m, &info) == sig) {
	}
	spin_unlock_irq(&current->sighand->siglock);
}

// Delivers SIGUSR1 on the made-up frame, checks what the handler would see, then plays the
// handler's return and checks that the registers come back. Every restart code is tried with both
// the old and the siginfo frame layout.
void handler_frame_carries_the_restart_decision(ktest_ctx* t)
{
	struct {
		long eax, orax;
		unsigned long flags;
		long frame_eax;      // what the handler's frame (and sigreturn) gives back
		// Two bytes is the length of the int $0x80 instruction; moving EIP back by that much makes
		// the program issue the call again.
		long ip_back;        // how far EIP was moved back
	} cases[] = {
		{ -ERESTARTSYS, ORAX, 0, -EINTR, 0 },
		{ -ERESTARTSYS, ORAX, SA_RESTART, ORAX, 2 },
		{ -ERESTARTNOINTR, ORAX, 0, ORAX, 2 },
		{ -ERESTARTNOHAND, ORAX, SA_RESTART, -EINTR, 0 },
		{ -ERESTART_RESTARTBLOCK, ORAX, SA_RESTART, -EINTR, 0 },
		{ 7, ORAX, 0, 7, 0 },
		{ -EAGAIN, ORAX, SA_RESTART, -EAGAIN, 0 },
		// Not a system call (an interrupt): no fix-up at all.
		{ -ERESTARTSYS, -1, 0, -ERESTARTSYS, 0 },
	};
	addr_limit_guard g(KERNEL_DS);
	const unsigned long frame_kinds[] = { 0ul, SA_SIGINFO };
	for (unsigned long siginfo_flag : frame_kinds) {
		for (auto& c : cases) {
			sigusr1_action act(c.flags | siginfo_flag);
			// The area is aligned to 16, so this start is 12 past a 16-byte boundary (8156 = 509 *
			// 16 + 12). The alignment check below then cannot pass by luck.
			unsigned long sp = reinterpret_cast<unsigned long>(stack_area) + sizeof(stack_area) - 36;
			entry_regs r = user_frame(sp, c.eax, c.orax);
			KT_ASSERT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
			signal_deliver_on_return(&r, 0);
			KT_EXPECT_EQ(t, r.eip, HANDLER);
			KT_EXPECT_EQ(t, r.eax, static_cast<unsigned long>(SIGUSR1));
			// At a function's entry the return address has just been pushed, so the ABI wants the
			// address above it, not ESP itself, to be a multiple of 16.
			KT_EXPECT_EQ(t, (r.esp + 4) % 16, 0ul);
			KT_EXPECT_EQ(t, r.eflags & 0x500, 0ul);
			KT_EXPECT_EQ(t, at<u32>(r.esp), static_cast<u32>(RESTORER));
			KT_EXPECT_EQ(t, at<int>(r.esp + 4), SIGUSR1);
			// SIGUSR1 is blocked because it is being handled, and SIGUSR2 because the action's
			// mask names it.
			KT_EXPECT(t, sigismember(&current->blocked, SIGUSR1) && sigismember(&current->blocked, SIGUSR2));
			const signal_context* sc;
			if (siginfo_flag) {
				auto* f = reinterpret_cast<rt_signal_frame*>(r.esp);
				// The siginfo record starts at 0x10 and takes 128 bytes, which puts the context at
				// 0x90. Both pointers are also passed in EDX and ECX.
				KT_EXPECT_EQ(t, f->pinfo, static_cast<u32>(r.esp + 0x10));
				KT_EXPECT_EQ(t, f->puc, static_cast<u32>(r.esp + 0x90));
				KT_EXPECT_EQ(t, r.edx, r.esp + 0x10);
				KT_EXPECT_EQ(t, r.ecx, r.esp + 0x90);
				KT_EXPECT_EQ(t, f->info.si_signo, SIGUSR1);
				KT_EXPECT_EQ(t, f->info.si_code, SI_KERNEL);
				KT_EXPECT_EQ(t, f->uc.uc_stack.ss_flags, SS_DISABLE);
				// The frame has to hold the mask from before the delivery, since sigreturn
				// installs it again.
				KT_EXPECT(t, !sigismember(&f->uc.uc_sigmask, SIGUSR1));
				KT_EXPECT_EQ(t, memcmp(f->retcode, "\xb8\xad\x00\x00\x00\xcd\x80", 7), 0);
				sc = &f->uc.uc_mcontext;
			} else {
				auto* f = reinterpret_cast<old_signal_frame*>(r.esp);
				KT_EXPECT_EQ(t, r.edx, 0ul);
				KT_EXPECT_EQ(t, r.ecx, 0ul);
				KT_EXPECT_EQ(t, memcmp(f->retcode, "\x58\xb8\x77\x00\x00\x00\xcd\x80", 8), 0);
				sc = &f->sc;
			}
			KT_EXPECT_EQ(t, static_cast<long>(sc->eax), c.frame_eax);
			KT_EXPECT_EQ(t, sc->eip, USER_IP - c.ip_back);
			KT_EXPECT_EQ(t, sc->esp, sp);
			KT_EXPECT_EQ(t, sc->ebx, 0x11111111u);
			KT_EXPECT_EQ(t, sc->cs, 0x73u);
			KT_EXPECT_EQ(t, sc->fpstate, 0u);
			// The handler returns through the restorer into sigreturn.
			r.ebx = r.esi = r.edi = 0xdead;
			long ret;
			if (siginfo_flag) {
				r.esp += 4;   // the handler's return popped the return address
				ret = rt_sigreturn_with_frame(&r);
			} else {
				r.esp += 8;   // and the old return code popped the signal number
				ret = sigreturn_with_frame(&r);
			}
			// The saved EAX is handed back as the call's result, because the return path stores
			// that result in EAX. Any other value would destroy the interrupted program's
			// register.
			KT_EXPECT_EQ(t, ret, c.frame_eax);
			KT_EXPECT_EQ(t, r.eip, USER_IP - c.ip_back);
			KT_EXPECT_EQ(t, r.esp, sp);
			KT_EXPECT_EQ(t, r.ebx, 0x11111111ul);
			KT_EXPECT_EQ(t, r.esi, 0x44444444ul);
			KT_EXPECT_EQ(t, r.edi, 0x55555555ul);
			// With -1 the return no longer looks like a system call, so a restored EAX that
			// happens to equal a restart code is not fixed up a second time.
			KT_EXPECT_EQ(t, r.orax, -1);
			KT_EXPECT(t, !sigismember(&current->blocked, SIGUSR1));
			KT_EXPECT(t, !signal_pending(current));
		}
	}
}

// When no handler runs, every restart code leads to a restart, even those that turn into -EINTR in
// front of a handler. A plain -EINTR is passed on untouched.
void without_a_handler_the_call_is_restarted(ktest_ctx* t)
{
	struct {
		long eax;
		unsigned long eax_after;
		long ip_back;
	} cases[] = {
		{ -ERESTART_RESTARTBLOCK, 0, 2 },   // becomes the restart call
		{ -ERESTARTNOHAND, ORAX, 2 },
		{ -ERESTARTSYS, ORAX, 2 },
		{ -ERESTARTNOINTR, ORAX, 2 },
		{ -EINTR, static_cast<unsigned long>(-EINTR), 0 },
	};
	addr_limit_guard g(KERNEL_DS);
	for (auto& c : cases) {
		unsigned long sp = reinterpret_cast<unsigned long>(stack_area) + sizeof(stack_area);
		entry_regs r = user_frame(sp, c.eax, ORAX);
		// SIGCHLD's default action is to ignore it: nothing to deliver.
		sigset_t saved = current->blocked, m;
		// An ignored signal is dropped at the send unless it is blocked. It is therefore blocked,
		// sent and unblocked, which leaves the task with a pending signal that yields nothing to
		// deliver.
		siginitset(&m, sigmask(SIGCHLD));
		(void)sigprocmask(SIG_BLOCK, &m, nullptr);
		KT_ASSERT_EQ(t, send_sig(SIGCHLD, current, 1), 0);
		(void)sigprocmask(SIG_SETMASK, &saved, nullptr);
		KT_EXPECT(t, signal_pending(current));
		signal_deliver_on_return(&r, 0);
		KT_EXPECT_EQ(t, r.eax, c.eax_after);
		KT_EXPECT_EQ(t, r.eip, USER_IP - c.ip_back);
		// An unchanged stack pointer shows that no frame was built.
		KT_EXPECT_EQ(t, r.esp, sp);
		KT_EXPECT(t, !signal_pending(current));
	}
}

void handler_stack_is_aligned_for_every_start(ktest_ctx* t)
{
	addr_limit_guard g(KERNEL_DS);
	sigusr1_action act(SA_SIGINFO);
	unsigned long top = reinterpret_cast<unsigned long>(stack_area) + sizeof(stack_area);
	// Starts from 0 to 28 bytes below the top in steps of 4, so each word position within 16 bytes
	// is tried twice.
	for (unsigned long off = 0; off < 32; off += 4) {
		unsigned long sp = top - off;
		entry_regs r = user_frame(sp, 0, -1);
		KT_ASSERT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
		signal_deliver_on_return(&r, 0);
		KT_EXPECT_EQ(t, (r.esp + 4) % 16, 0ul);
		KT_EXPECT(t, r.esp + sizeof(rt_signal_frame) <= sp);
		// Together with the check above, this limits the gap between the frame's end and the old
		// stack pointer to 0 to 15 bytes: enough to align, with no space wasted.
		KT_EXPECT(t, r.esp + sizeof(rt_signal_frame) + 16 > sp);
		// The sigreturn also restores the mask. Without it SIGUSR1 would stay blocked and the next
		// round's signal would not be delivered.
		r.esp += 4;
		(void)rt_sigreturn_with_frame(&r);
	}
}

void alternate_stack_takes_the_frame_and_overflow_kills(ktest_ctx* t)
{
	addr_limit_guard g(KERNEL_DS);
	sigusr1_action act(SA_SIGINFO | SA_ONSTACK);
	unsigned long alt = reinterpret_cast<unsigned long>(alt_area);
	current->sas_ss_sp = alt;
	current->sas_ss_size = sizeof(alt_area);
	unsigned long sp = reinterpret_cast<unsigned long>(stack_area) + sizeof(stack_area);
	entry_regs r = user_frame(sp, 0, -1);
	KT_ASSERT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
	signal_deliver_on_return(&r, 0);
	KT_EXPECT(t, r.esp >= alt && r.esp + sizeof(rt_signal_frame) <= alt + sizeof(alt_area));
	auto* f = reinterpret_cast<rt_signal_frame*>(r.esp);
	// The flags describe the moment of the interruption, when the program was still on its normal
	// stack, and so are 0 although the frame itself is on the alternate one.
	KT_EXPECT_EQ(t, f->uc.uc_stack.ss_flags, 0);
	KT_EXPECT_EQ(t, f->uc.uc_stack.ss_size, sizeof(alt_area));
	r.esp += 4;
	(void)rt_sigreturn_with_frame(&r);
	KT_EXPECT_EQ(t, current->sas_ss_sp, alt);   // the frame's stack record was applied again

	// Already on the alternate stack with no room left: SIGSEGV, no handler.
	entry_regs low = user_frame(alt + 100, 0, -1);
	KT_ASSERT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
	signal_deliver_on_return(&low, 0);
	// Registers must be untouched when the frame cannot be built; the task gets SIGSEGV instead of
	// a half-prepared handler.
	KT_EXPECT_EQ(t, low.eip, USER_IP);
	KT_EXPECT_EQ(t, low.esp, alt + 100);
	KT_EXPECT(t, sigismember(&current->pending.signal, SIGSEGV));
	// The test thread must not keep the SIGSEGV, as it would act on it later. recalc_sigpending at
	// the end brings the pending flag in line with the emptied set.
	drop_pending(SIGSEGV);
	current->sas_ss_sp = 0;
	current->sas_ss_size = 0;
	recalc_sigpending();
}

// User code can write anything into a frame before calling sigreturn. The test builds one by hand
// with kernel-level selectors, every flag bit set and a full mask, and checks what is let through.
void restored_context_forces_user_privilege(ktest_ctx* t)
{
	addr_limit_guard g(KERNEL_DS);
	sigset_t saved = current->blocked;
	auto* f = reinterpret_cast<rt_signal_frame*>(stack_area);
	memset(f, 0, sizeof(*f));
	f->uc.uc_mcontext.cs = 0x60;
	f->uc.uc_mcontext.ss = 0x68;
	f->uc.uc_mcontext.ds = 0x7b;
	f->uc.uc_mcontext.eflags = 0xffffffff;
	f->uc.uc_mcontext.eip = 0x1000;
	f->uc.uc_mcontext.eax = 42;
	sigfillset(&f->uc.uc_sigmask);
	f->uc.uc_stack.ss_flags = SS_DISABLE;
	// Four bytes above the frame's start, where ESP would be once the handler's return has popped
	// the return address.
	entry_regs r = user_frame(reinterpret_cast<unsigned long>(f) + 4, 0, ORAX);
	r.eflags = 0x202;
	KT_EXPECT_EQ(t, rt_sigreturn_with_frame(&r), 42);
	// The low two bits are forced to 3, so 0x60 becomes 0x63 and 0x68 becomes 0x6b, whatever the
	// frame says.
	KT_EXPECT_EQ(t, r.cs, 0x63ul);
	KT_EXPECT_EQ(t, r.ss, 0x6bul);
	// Just the bits in 0x50dd5 are taken from the frame; the others keep their value from the
	// current register, here 0x202.
	KT_EXPECT_EQ(t, r.eflags, 0x202ul | 0x50dd5ul);
	KT_EXPECT_EQ(t, r.eip, 0x1000ul);
	KT_EXPECT_EQ(t, r.orax, -1);
	KT_EXPECT(t, !sigismember(&current->blocked, SIGKILL) && !sigismember(&current->blocked, SIGSTOP));
	KT_EXPECT(t, sigismember(&current->blocked, SIGRTMAX));
	(void)sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void unreadable_frame_is_reported_and_kills(ktest_ctx* t)
{
	entry_regs r = user_frame(0xDD100000, 0, ORAX);
	long ret;
	{
		// The capture ends with this scope, so the text is checked inside it. USER_DS is set here
		// because the address must be refused as a bad user pointer.
		log_capture log;
		addr_limit_guard g(USER_DS);
		ret = rt_sigreturn_with_frame(&r);
		KT_EXPECT(t, strstr(log.text(), "bad frame in rt_sigreturn frame:") != nullptr);
	}
	KT_EXPECT_EQ(t, ret, 0);
	KT_EXPECT(t, sigismember(&current->pending.signal, SIGSEGV));
	drop_pending(SIGSEGV);
	recalc_sigpending();
}

void fpu_state_travels_through_the_frame(ktest_ctx* t)
{
	fpu_context* ctx = fpu_current();
	// The case needs to own the FPU state it sets up and frees, so it does nothing if the thread
	// already has one.
	if (ctx->has_state)
		return;
	KT_ASSERT_EQ(t, fpu_state_init(ctx), 0);
	bool fxsr = cpu_has(&boot_cpu_data, X86_FEATURE_FXSR);
	u8* image = ctx->state->image;
	// The control word comes first in both image formats, but takes 2 bytes in the FXSAVE image
	// and 4 in the older one, whose upper half is filled with ones.
	if (fxsr) {
		u16 cw = 0x27f;
		memcpy(image, &cw, 2);
	} else {
		u32 cw = 0xffff027f;
		memcpy(image, &cw, 4);
	}
	addr_limit_guard g(KERNEL_DS);
	{
		sigusr1_action act(SA_SIGINFO);
		unsigned long sp = reinterpret_cast<unsigned long>(stack_area) + sizeof(stack_area);
		entry_regs r = user_frame(sp, 0, -1);
		KT_ASSERT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
		signal_deliver_on_return(&r, 0);
		auto* f = reinterpret_cast<rt_signal_frame*>(r.esp);
		u32 fp = f->uc.uc_mcontext.fpstate;
		// The FPU area is placed first, right below the old stack pointer, and the signal frame
		// goes underneath it; the next check makes sure that they do not overlap.
		KT_EXPECT_EQ(t, fp, static_cast<u32>(sp - fpu_frame_size));
		KT_EXPECT(t, r.esp + sizeof(rt_signal_frame) <= fp);
		KT_EXPECT(t, !ctx->has_state);   // the handler starts afresh
		KT_EXPECT_EQ(t, at<u32>(fp) & 0xffff, 0x27fu);
		if (fxsr) {
			// The FXSAVE image follows the older 112-byte part, so its control word is at 112 and
			// its MXCSR at 112 + 24. The zero at 110 marks the image as present.
			KT_EXPECT_EQ(t, at<u16>(fp + 110), 0u);
			KT_EXPECT_EQ(t, at<u16>(fp + 112), 0x27fu);
			// A damaged MXCSR comes back masked.
			*reinterpret_cast<u32*>(fp + 112 + 24) = 0xffffffff;
		}
		KT_EXPECT_EQ(t, f->uc.uc_flags, fpu_xsave_in_use ? 1u : 0u);
		if (fpu_xsave_in_use) {
			// The extended block in the image's reserved bytes, and magic2
			// closing an area larger than the plain one.
			KT_EXPECT(t, fpu_frame_size > 624);
			KT_EXPECT_EQ(t, at<u32>(fp + 112 + 464), FP_XSTATE_MAGIC1);
			KT_EXPECT_EQ(t, at<u32>(fp + 112 + 468), fpu_frame_size);
			KT_EXPECT_EQ(t, at<u32>(fp + 112 + 472), 3u);
			KT_EXPECT_EQ(t, at<u32>(fp + 112 + 480), fpu_state_size);
			KT_EXPECT_EQ(t, at<u32>(fp + fpu_frame_size - 4), FP_XSTATE_MAGIC2);
			// The extended header follows the 512-byte image. Its two low bits say that x87 and
			// SSE state are included.
			KT_EXPECT_EQ(t, at<u32>(fp + 112 + 512) & 3, 3u);
		}
		r.esp += 4;
		(void)rt_sigreturn_with_frame(&r);
		KT_EXPECT(t, ctx->has_state);
		KT_EXPECT_EQ(t, at<u16>(reinterpret_cast<unsigned long>(image)), 0x27fu);
		// Loading an MXCSR with unsupported bits would fault in the kernel, so all ones must come
		// back reduced to the supported mask.
		if (fxsr)
			KT_EXPECT_EQ(t, at<u32>(reinterpret_cast<unsigned long>(image) + 24), mxcsr_mask_supported);
	}
	// The state is switched out before it is freed, so the FPU is no longer tied to memory that is
	// about to go away.
	fpu_switch_out(ctx);
	fpu_context_free(ctx);
}

// --- ring 3 -----------------------------------------------------------------

extern "C" char sig_stub_start[], sig_stub_handler[], sig_stub_restorer[], sig_stub_end[];

// The program (copied to the first user page; esi = its base).  Control
// words: 0xcf0 use the alternate stack record at 0xd00, 0xcf8 the pid;
// the action record is at 0xe00; results go to 0xf00 and up.
asm(".text\n"
    ".globl sig_stub_start, sig_stub_handler, sig_stub_restorer, sig_stub_end\n"
    "sig_stub_start:\n"
    "	movl %esi, %ebp\n"
    "	cmpl $0, 0xcf0(%ebp)\n"
    "	je 1f\n"
    "	movl $186, %eax\n"
    "	leal 0xd00(%ebp), %ebx\n"
    "	xorl %ecx, %ecx\n"
    "	int $0x80\n"
    "	movl %eax, 0xcf4(%ebp)\n"
    "1:	movl $174, %eax\n"
    "	movl $10, %ebx\n"
    "	leal 0xe00(%ebp), %ecx\n"
    "	xorl %edx, %edx\n"
    "	movl $8, %esi\n"
    "	int $0x80\n"
    "	movl %eax, 0xf00(%ebp)\n"
    "	movl 0xcf8(%ebp), %ebx\n"
    "	movl $10, %ecx\n"
    "	movl $0x33333333, %edx\n"
    "	movl $0x44444444, %esi\n"
    "	movl $0x55555555, %edi\n"
    "	movl $238, %eax\n"
    "	int $0x80\n"
    "	movl %eax, 0xf04(%ebp)\n"
    "	movl %ebx, 0xf08(%ebp)\n"
    "	movl %ecx, 0xf0c(%ebp)\n"
    "	movl %edx, 0xf10(%ebp)\n"
    "	movl %esi, 0xf14(%ebp)\n"
    "	movl %edi, 0xf18(%ebp)\n"
    "	movl %esp, 0xf1c(%ebp)\n"
    "	int3\n"
    "sig_stub_handler:\n"
    "	movl 4(%esp), %eax\n"
    "	movl %eax, 0xf20(%ebp)\n"
    "	movl %esp, 0xf24(%ebp)\n"
    "	movl 8(%esp), %eax\n"
    "	movl 8(%eax), %ecx\n"
    "	movl %ecx, 0xf28(%ebp)\n"
    "	movl 12(%eax), %ecx\n"
    "	movl %ecx, 0xf2c(%ebp)\n"
    "	movl 12(%esp), %eax\n"
    "	movl 0x34(%eax), %ecx\n"
    "	movl %ecx, 0xf30(%ebp)\n"
    "	movl 0x0c(%eax), %ecx\n"
    "	movl %ecx, 0xf34(%ebp)\n"
    "	movl $0xdead, %ebx\n"
    "	movl $0xdead, %esi\n"
    "	movl $0xdead, %edi\n"
    "	movl $0xdead, %edx\n"
    "	ret\n"
    "sig_stub_restorer:\n"
    "	movl $173, %eax\n"
    "	int $0x80\n"
    "sig_stub_end:\n");

constexpr unsigned long UBASE = 0x00400000;
constexpr unsigned UPAGES = 4;   // code and data, stack, two pages of alternate stack
// The second page is the normal stack. The top is 0x401ff0, 16 bytes below the alternate stack
// that starts at 0x402000, so the two ranges can be told apart by address.
constexpr unsigned long USTACK_TOP = UBASE + 2 * 4096 - 16;

// Aligned to a page because the array itself is mapped into user space; the program's results can
// then be read here directly after the run.
alignas(4096) u8 ring3_pages[UPAGES * 4096];

// Offsets count from the start of the first page, the same base the program holds in EBP, so 0xf00
// here and in the assembly are the same word.
template <typename T> void put_at(unsigned off, T v) { memcpy(ring3_pages + off, &v, sizeof(v)); }
template <typename T> T get_at(unsigned off)
{
	T v;
	memcpy(&v, ring3_pages + off, sizeof(v));
	return v;
}

// Runs the program once; false when ring 3 could not be entered.
bool run_signal_program(unsigned long flags, bool altstack)
{
	// Clears the results of the run before, so that old values cannot satisfy the checks of this
	// one.
	memset(ring3_pages, 0, sizeof(ring3_pages));
	// The code addresses its data relative to the base in ESI and can therefore be copied
	// anywhere. It has to end before 0xcf0, where the control words begin.
	memcpy(ring3_pages, sig_stub_start, sig_stub_end - sig_stub_start);
	// The labels are kernel addresses, so the handler's place in user space is its distance from
	// the start of the program plus UBASE.
	unsigned long handler = UBASE + (sig_stub_handler - sig_stub_start);
	unsigned long restorer = UBASE + (sig_stub_restorer - sig_stub_start);
	put_at<u32>(0xcf0, altstack);
	put_at<u32>(0xcf8, static_cast<u32>(current->pid_nr));
	stack_t ss = { reinterpret_cast<void*>(UBASE + 2 * 4096), 0, 2 * 4096 };
	put_at(0xd00, ss);
	k_sigaction ka = { reinterpret_cast<sighandler_t>(handler), flags, reinterpret_cast<void (*)()>(restorer), {} };
	put_at(0xe00, ka);

	ring3_mapping m;
	bool ran = false;
	if (ring3_map_pages(&m, UBASE, ring3_pages, UPAGES)) {
		// Signals for this task go to the thread record ring 3 enters on.
		ring3_run_options o;
		o.task_uses_ring3_stack = true;
		ran = ring3_run(UBASE, USTACK_TOP, UBASE, 0, o);
		ring3_unmap_pages(&m);
	}
	// The installed handler points into pages that are no longer mapped, so the action and the
	// alternate stack are reset whether or not the program ran.
	k_sigaction dfl = { SIG_DFL, 0, nullptr, {} };
	(void)do_sigaction(SIGUSR1, &dfl, nullptr);
	current->sas_ss_sp = 0;
	current->sas_ss_size = 0;
	return ran;
}

// The program sends itself SIGUSR1 with tkill, so the handler runs as that call returns. The
// handler then overwrites registers before it leaves, and the words stored afterwards show whether
// rt_sigreturn brought them back.
void ring3_handler_runs_and_rt_sigreturn_restores_registers(ktest_ctx* t)
{
	struct {
		unsigned long flags;
		bool altstack;
	} cases[] = {
		{ SA_SIGINFO | SA_RESTORER, false },
		// Without a restorer the handler returns into the frame's own code.
		{ SA_SIGINFO, false },
		{ SA_SIGINFO | SA_ONSTACK, true },
	};
	for (auto& c : cases) {
		KT_ASSERT(t, run_signal_program(c.flags, c.altstack));
		KT_EXPECT_EQ(t, get_at<s32>(0xf00), 0);            // rt_sigaction
		KT_EXPECT_EQ(t, get_at<s32>(0xf04), 0);            // tkill's result survives the handler
		// EBX held the pid for tkill and was set to 0xdead in the handler, so seeing the pid again
		// proves the restore.
		KT_EXPECT_EQ(t, get_at<u32>(0xf08), static_cast<u32>(current->pid_nr));
		KT_EXPECT_EQ(t, get_at<u32>(0xf0c), 10u);
		KT_EXPECT_EQ(t, get_at<u32>(0xf10), 0x33333333u);
		KT_EXPECT_EQ(t, get_at<u32>(0xf14), 0x44444444u);
		KT_EXPECT_EQ(t, get_at<u32>(0xf18), 0x55555555u);
		KT_EXPECT_EQ(t, get_at<u32>(0xf1c), static_cast<u32>(USTACK_TOP));
		KT_EXPECT_EQ(t, get_at<u32>(0xf20), 10u);           // the handler's argument
		u32 hsp = get_at<u32>(0xf24);
		KT_EXPECT_EQ(t, (hsp + 4) % 16, 0u);
		KT_EXPECT_EQ(t, get_at<s32>(0xf28), SI_TKILL);
		KT_EXPECT_EQ(t, get_at<u32>(0xf2c), static_cast<u32>(current->tgid));
		KT_EXPECT_EQ(t, get_at<u32>(0xf30), static_cast<u32>(current->pid_nr));   // the saved EBX
		if (c.altstack) {
			KT_EXPECT_EQ(t, get_at<s32>(0xcf4), 0);
			// Pages two and three are the alternate stack, so the handler's stack pointer must lie
			// in them; in the other cases it must stay within page one.
			KT_EXPECT(t, hsp >= UBASE + 2 * 4096 && hsp < UBASE + 4 * 4096);
			KT_EXPECT_EQ(t, get_at<s32>(0xf34), 0);
		} else {
			KT_EXPECT(t, hsp < UBASE + 2 * 4096 && hsp >= UBASE + 4096);
			KT_EXPECT_EQ(t, get_at<s32>(0xf34), SS_DISABLE);
		}
	}
	KT_EXPECT(t, !signal_pending(current));
}

} // namespace

KTEST_SUITE(signal_frames,
	KTEST_CASE(handler_frame_carries_the_restart_decision),
	KTEST_CASE(without_a_handler_the_call_is_restarted),
	KTEST_CASE(handler_stack_is_aligned_for_every_start),
	KTEST_CASE(alternate_stack_takes_the_frame_and_overflow_kills),
	KTEST_CASE(restored_context_forces_user_privilege),
	KTEST_CASE(unreadable_frame_is_reported_and_kills),
	KTEST_CASE(fpu_state_travels_through_the_frame),
	KTEST_CASE(ring3_handler_runs_and_rt_sigreturn_restores_registers));
