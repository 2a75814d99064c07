// Signal frames: delivery on the return to user mode (restart fix-ups of
// interrupted calls, the old and real-time frames on the user or the
// alternate stack), sigreturn and rt_sigreturn, and the architecture's
// old-style sigaction, sigsuspend and sigaltstack calls.
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/vdso.h>
#include <zuvex/mm.h>
#include <zuvex/proc.h>
#include <zuvex/ptrace.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/personality.h>
#include <zuvex/printk.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

// Delivers signals by rewriting the saved user registers so that the return to user mode lands in
// the handler, once the interrupted state is stored in a frame on a user stack.
// signal_deliver_on_return takes a signal and settles an interrupted system call; handle_signal
// then builds the old or real-time frame through frame_address and save_context and blocks the
// handler's mask. The two sigreturn calls find that frame from ESP alone, put the mask back and
// reload the registers through restore_context. Their ESP arithmetic depends on the return-code
// bytes here and on the frame layout, so these must change together.
constexpr u8 OLD_RETCODE[8] = { 0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80 };   // pop; mov $119; int $0x80
constexpr u8 RT_RETCODE[8] = { 0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00 };    // mov $173; int $0x80

u32 read_gs()
{
	u32 v;
	asm volatile("movl %%gs, %0" : "=r"(v));
	return v & 0xffff;
}

// Loads GS from a user context; a selector the processor refuses becomes 0.
void load_gs_checked(u32 sel)
{
	// A refused selector faults at label 1; the exception table sends that fault to label 3, which
	// loads 0 and rejoins at label 2.
	asm volatile("1: movl %k0, %%gs\n"
		     "2:\n"
		     ".pushsection .fixup, \"ax\"\n"
		     "3: pushl $0\n"
		     "   popl %%gs\n"
		     "   jmp 2b\n"
		     ".popsection\n"
		     ".pushsection __ex_table, \"a\"\n"
		     "   .align 4\n"
		     "   .long 1b, 3b\n"
		     ".popsection\n"
		     : : "r"(sel & 0xffff));
}

unsigned long vdso_base() { return current_vdso_base(); }

// Gathers the context in a kernel copy and writes it out once, so one result covers the whole
// block. GS comes from the live register, the other selectors from the entry frame.
int save_context(user_ptr<signal_context> sc, u32 fpstate, const entry_regs* regs, unsigned long mask)
{
	const trap_record* tr = current_trap_record();
	signal_context k;
	k.gs = read_gs();
	k.fs = regs->fs & 0xffff;
	k.es = regs->es & 0xffff;
	k.ds = regs->ds & 0xffff;
	k.edi = regs->edi;
	k.esi = regs->esi;
	k.ebp = regs->ebp;
	k.esp = regs->esp;
	k.ebx = regs->ebx;
	k.edx = regs->edx;
	k.ecx = regs->ecx;
	k.eax = regs->eax;
	k.trapno = static_cast<u32>(tr->trap_no);
	k.err = static_cast<u32>(tr->error_code);
	k.eip = regs->eip;
	k.cs = regs->cs & 0xffff;
	k.eflags = regs->eflags;
	k.esp_at_signal = regs->esp;
	k.ss = regs->ss & 0xffff;
	k.fpstate = fpstate;
	k.oldmask = mask;
	k.cr2 = tr->cr2;
	return copy_out(sc, k);
}

// 0 and the restored EAX, or 1 on any fault.
int restore_context(entry_regs* regs, user_ptr<const signal_context> sc, unsigned long* eax)
{
	// Drops any pending restart state, so that a later restart call cannot resume a call from
	// before this context.
	signal_restart_block_reset();
	signal_context k;
	if (copy_in(&k, sc))
		return 1;
	load_gs_checked(k.gs);
	regs->fs = k.fs & 0xffff;
	regs->es = k.es & 0xffff;
	regs->ds = k.ds & 0xffff;
	regs->edi = k.edi;
	regs->esi = k.esi;
	regs->ebp = k.ebp;
	regs->esp = k.esp;
	regs->ebx = k.ebx;
	regs->edx = k.edx;
	regs->ecx = k.ecx;
	regs->eip = k.eip;
	// Privilege level 3 is forced into CS and SS, so a forged frame cannot return to kernel mode:
	// 0x60 becomes 0x63.
	regs->cs = (k.cs & 0xffff) | 3;
	regs->ss = (k.ss & 0xffff) | 3;
	// User code may change just the FIX_EFLAGS bits; the others keep their present values.
	regs->eflags = (regs->eflags & ~FIX_EFLAGS) | (k.eflags & FIX_EFLAGS);
	// signal_deliver_on_return treats a negative orax as "not in a system call", so a restored EAX
	// that happens to equal a restart code is left alone.
	regs->orax = -1;   // no restart checks after this
	if (fpu_restore_from_signal_frame(user_ptr<const u8>::from_addr(k.fpstate)))
		return 1;
	*eax = k.eax;
	return 0;
}

// The frame address for a frame of size bytes, with the FPU state saved
// above it; -1 when there is no room.
unsigned long frame_address(const k_sigaction* ka, const entry_regs* regs, unsigned long size, u32* fpstate)
{
	task_struct* t = current;
	unsigned long sp = regs->esp;
	*fpstate = 0;
	// Already on the alternate stack, and the frame would fall outside it: fail here rather than
	// write past its end.
	if (on_sig_stack(sp) && !on_sig_stack(sp - size))
		return ~0ul;
	if (ka->flags & SA_ONSTACK) {
		// Starts at the top of the alternate stack, unless the task already runs on it; a nested
		// signal then continues below the current ESP.
		if (t->sas_ss_size && !on_sig_stack(sp))
			sp = t->sas_ss_sp + t->sas_ss_size;
	} else if ((regs->ss & 0xffff) != USER_DS_SEL && !(ka->flags & SA_RESTORER) && ka->restorer) {
		// The old convention for switching stacks.
		sp = reinterpret_cast<unsigned long>(ka->restorer);
	}
	if (fpu_current()->has_state) {
		// The FPU area is placed first, so it lies above the frame; its address goes into the
		// context for restore_context to find. It stays 0 when the task has no FPU state.
		sp -= fpu_frame_size;
		*fpstate = static_cast<u32>(sp);
		if (fpu_save_to_signal_frame(user_ptr<u8>::from_addr(sp)) < 0)
			return ~0ul;
	}
	// Makes the address plus 4 a multiple of 16, the alignment a called function expects above its
	// return address. With sp - size = 0x1000, 0x1004 rounds down to 0x1000 and the result is
	// 0xffc.
	return ((sp - size + 4) & ~15ul) - 4;
}

int old_frame_setup(int sig, const k_sigaction* ka, const sigset_t* set, entry_regs* regs)
{
	u32 fpstate;
	unsigned long addr = frame_address(ka, regs, sizeof(old_signal_frame), &fpstate);
	auto frame = user_ptr<old_signal_frame>::from_addr(addr);
	if (addr == ~0ul || !access_ok(frame, sizeof(old_signal_frame)))
		return -EFAULT;
	auto retcode = frame.field(&old_signal_frame::retcode);
	unsigned long vdso = vdso_base();
	// The handler's return address is the restorer if SA_RESTORER is set, else the vDSO's code,
	// else the bytes copied into the frame itself. The bytes are written in all three cases.
	u32 ret = vdso ? static_cast<u32>(vdso + VDSO_SIGRETURN_OFFSET) : static_cast<u32>(retcode.addr());
	if (ka->flags & SA_RESTORER)
		ret = static_cast<u32>(reinterpret_cast<unsigned long>(ka->restorer));
	if (put_user(ret, frame.field(&old_signal_frame::pretcode)) || put_user(sig, frame.field(&old_signal_frame::sig)) ||
	    save_context(frame.field(&old_signal_frame::sc), fpstate, regs, set->sig[0]) ||
	    put_user(static_cast<u32>(set->sig[1]), frame.field(&old_signal_frame::extramask)) ||
	    copy_to_user(retcode, OLD_RETCODE, sizeof(OLD_RETCODE)))
		return -EFAULT;
	// Registers change only after every user write has succeeded, so a failed set-up leaves the
	// interrupted state intact. EAX carries the signal number for handlers that take arguments in
	// registers; the frame holds it for the others.
	regs->esp = addr;
	regs->eip = reinterpret_cast<unsigned long>(ka->handler);
	regs->eax = static_cast<unsigned long>(sig);
	regs->edx = 0;
	regs->ecx = 0;
	return 0;
}

// Works as old_frame_setup does, but also stores the siginfo, the alternate-stack settings and the
// full signal mask. The handler gets pointers to the first and to the user context, both on the
// stack and in EDX and ECX.
int rt_frame_setup(int sig, const k_sigaction* ka, const siginfo* info, const sigset_t* set, entry_regs* regs)
{
	u32 fpstate;
	unsigned long addr = frame_address(ka, regs, sizeof(rt_signal_frame), &fpstate);
	auto frame = user_ptr<rt_signal_frame>::from_addr(addr);
	if (addr == ~0ul || !access_ok(frame, sizeof(rt_signal_frame)))
		return -EFAULT;
	auto retcode = frame.field(&rt_signal_frame::retcode);
	auto finfo = frame.field(&rt_signal_frame::info);
	auto uc = frame.field(&rt_signal_frame::uc);
	task_struct* t = current;
	u32 ret;
	if (ka->flags & SA_RESTORER)
		ret = static_cast<u32>(reinterpret_cast<unsigned long>(ka->restorer));
	else if (unsigned long vdso = vdso_base())
		ret = static_cast<u32>(vdso + VDSO_RT_SIGRETURN_OFFSET);
	else
		ret = static_cast<u32>(retcode.addr());
	// The user context header: flags, link and the alternate stack.
	// Flag 1: the FPU area, when there is one, is in the extended format.
	u32 head[5] = { fpu_xsave_in_use ? 1u : 0u, 0, static_cast<u32>(t->sas_ss_sp), static_cast<u32>(sas_ss_flags(regs->esp)),
		static_cast<u32>(t->sas_ss_size) };
	if (put_user(ret, frame.field(&rt_signal_frame::pretcode)) || put_user(sig, frame.field(&rt_signal_frame::sig)) ||
	    put_user(static_cast<u32>(finfo.addr()), frame.field(&rt_signal_frame::pinfo)) ||
	    put_user(static_cast<u32>(uc.addr()), frame.field(&rt_signal_frame::puc)) ||
	    copy_siginfo_to_user(finfo, info) || copy_to_user(uc, head, sizeof(head)) ||
	    save_context(uc.field(&user_context::uc_mcontext), fpstate, regs, set->sig[0]) ||
	    copy_out(uc.field(&user_context::uc_sigmask), set) ||
	    copy_to_user(retcode, RT_RETCODE, sizeof(RT_RETCODE)))
		return -EFAULT;
	regs->esp = addr;
	regs->eip = reinterpret_cast<unsigned long>(ka->handler);
	regs->eax = static_cast<unsigned long>(sig);
	regs->edx = finfo.addr();
	regs->ecx = uc.addr();
	return 0;
}

// The signal number the handler sees: the execution domain's own for the
// classic signals when it maps them.
int user_signal_number(int sig)
{
	auto* dom = static_cast<const exec_domain*>(current_thread_info()->exec_domain);
	if (dom && dom->signal_invmap && sig < 32)
		return static_cast<int>(dom->signal_invmap[sig]);
	return sig;
}

// Returns 0 once the handler is set up. On failure it forces a SIGSEGV and returns before the
// blocked mask is touched.
int handle_signal(int sig, const siginfo* info, const k_sigaction* ka, const sigset_t* oldset, entry_regs* regs)
{
	// The translated number is just for the handler; the blocking below uses the kernel's own
	// number.
	int usig = user_signal_number(sig);
	int r = (ka->flags & SA_SIGINFO) ? rt_frame_setup(usig, ka, info, oldset, regs) : old_frame_setup(usig, ka, oldset, regs);
	if (r) {
		signal_force_segv(sig, current);
		return r;
	}
	// The handler starts with the flat user segments and with TF and DF clear, whatever the
	// interrupted code used; the old values are in the frame.
	regs->ds = regs->es = regs->ss = USER_DS_SEL;
	regs->cs = USER_CS;
	regs->eflags &= ~(X86_EFLAGS_TF | X86_EFLAGS_DF);
	sighand* sh = current->sighand;
	spin_lock_irq(&sh->siglock);
	// Added to the current mask, not put in its place. The signal itself is blocked too unless
	// SA_NODEFER is set, and the pending flag is recomputed while the lock still holds the mask
	// steady.
	sigorsets(&current->blocked, &current->blocked, &ka->mask);
	if (!(ka->flags & SA_NODEFER))
		sigaddset(&current->blocked, sig);
	recalc_sigpending();
	spin_unlock_irq(&sh->siglock);
	// A stepping tracee stops at the handler's first instruction.
	if (test_thread_flag(TIF_SINGLESTEP))
		ptrace_report_step();
	return 0;
}

// EAX of an interrupted system call, as the handler's frame must see it.
void restart_before_handler(entry_regs* regs, const k_sigaction* ka)
{
	long ret = static_cast<long>(regs->eax);
	switch (ret) {
	case -ERESTART_RESTARTBLOCK:
	case -ERESTARTNOHAND:
		regs->eax = static_cast<unsigned long>(-EINTR);
		break;
	case -ERESTARTSYS:
		if (!(ka->flags & SA_RESTART)) {
			regs->eax = static_cast<unsigned long>(-EINTR);
			break;
		}
		[[fallthrough]];
	case -ERESTARTNOINTR:
		// Puts the call number back and steps over the two-byte system call instruction again: a
		// saved EIP of 0x1002 becomes 0x1000, so the call is repeated once the handler returns.
		regs->eax = static_cast<unsigned long>(regs->orax);
		regs->eip -= 2;
		break;
	default:
		break;
	}
}

// Logs the bad frame, subject to the rate limit, and forces a SIGSEGV whether or not anything was
// logged.
void bad_frame(entry_regs* regs, const void* frame, const char* which)
{
	task_struct* t = current;
	if (print_unhandled_signals && printk_ratelimit()) {
		printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx", t->tgid > 1 ? "<6>" : "<0>",
			t->comm, t->pid_nr, which, frame, regs->eip, regs->esp, static_cast<unsigned long>(regs->orax));
		print_vma_addr(" in ", regs->eip);
		printk("\n");
	}
	force_sig(SIGSEGV, t);
}

void set_blocked(sigset_t set)
{
	sigdelsetmask(&set, UNBLOCKABLE);
	sighand* sh = current->sighand;
	spin_lock_irq(&sh->siglock);
	current->blocked = set;
	recalc_sigpending();
	spin_unlock_irq(&sh->siglock);
}

} // namespace

void signal_deliver_on_return(entry_regs* regs, int)
{
	thread_info_block* ti = current_thread_info();
	unsigned long tflags = ti->flags;
	if ((tflags & (1ul << TIF_SIGPENDING)) && user_mode(regs)) {
		// A call that swapped the mask temporarily left the earlier one in saved_sigmask; that is
		// the mask to return to after the handler.
		const sigset_t* oldset = (ti->status & TS_RESTORE_SIGMASK) ? &current->saved_sigmask : &current->blocked;
		siginfo info;
		k_sigaction ka;
		int sig = signal_get_next_to_deliver(&info, &ka, regs, nullptr);
		if (sig > 0) {
			// Only a system call entry (orax not negative) with an error value in EAX, -4095 to
			// -1, can need a restart.
			if (regs->orax >= 0 && static_cast<long>(regs->eax) >= -4095 && static_cast<long>(regs->eax) < 0)
				restart_before_handler(regs, &ka);
			// A trap flag set on the tracer's behalf is removed before it can be saved in the
			// frame and come back with sigreturn.
			if ((regs->eflags & X86_EFLAGS_TF) && test_ti_thread_flag(ti, TIF_FORCED_TF)) {
				clear_ti_thread_flag(ti, TIF_FORCED_TF);
				regs->eflags &= ~X86_EFLAGS_TF;
			}
			// The saved mask goes into the frame before the handler's mask
			// replaces it.
			sigset_t old = *oldset;
			// Once the frame holds the old mask, sigreturn restores it, so the flag is dropped.
			// After a failure it stays set.
			if (!handle_signal(sig, &info, &ka, &old, regs))
				ti->status &= ~TS_RESTORE_SIGMASK;
		} else {
			// No handler runs, so all restart codes lead to a repeat, even those that would become
			// -EINTR before a handler.
			if (regs->orax >= 0) {
				switch (static_cast<long>(regs->eax)) {
				case -ERESTART_RESTARTBLOCK:
					regs->eax = 0;   // the restart call
					regs->eip -= 2;
					break;
				case -ERESTARTNOHAND:
				case -ERESTARTSYS:
				case -ERESTARTNOINTR:
					regs->eax = static_cast<unsigned long>(regs->orax);
					regs->eip -= 2;
					break;
				default:
					break;
				}
			}
			// With no frame to carry the saved mask, it is put back directly.
			if (ti->status & TS_RESTORE_SIGMASK) {
				ti->status &= ~TS_RESTORE_SIGMASK;
				(void)sigprocmask(SIG_SETMASK, &current->saved_sigmask, nullptr);
			}
		}
	}
	if (tflags & (1ul << TIF_NOTIFY_RESUME))
		clear_ti_thread_flag(ti, TIF_NOTIFY_RESUME);
	clear_ti_thread_flag(ti, TIF_IRET);
}

// The handler returned into the old frame's return code: its return
// popped the return address and the code popped the signal number.
// These calls need the register frame itself, the one the entry saved.
asmlinkage long sys_sigreturn() { return sigreturn_with_frame(current_user_regs()); }
asmlinkage long sys_rt_sigreturn() { return rt_sigreturn_with_frame(current_user_regs()); }
asmlinkage long sys_sigaltstack() { return sigaltstack_with_frame(current_user_regs()); }

asmlinkage long sigreturn_with_frame(entry_regs* regs)
{
	// At handler entry ESP is the frame address; the return adds 4 and the pop of the signal
	// number 4 more. A frame at 0xffc gives ESP 0x1004 here, and minus 8 finds it again.
	auto frame = user_ptr<old_signal_frame>::from_addr(regs->esp - 8);
	auto sc = frame.field(&old_signal_frame::sc);
	unsigned long eax;
	u32 mask0, mask1;
	if (!access_ok(frame, sizeof(old_signal_frame)) || get_user(mask0, sc.field(&signal_context::oldmask)) ||
	    get_user(mask1, frame.field(&old_signal_frame::extramask)))
		goto bad;
	set_blocked({ { mask0, mask1 } });
	if (restore_context(regs, sc, &eax))
		goto bad;
	// The result becomes the user's EAX, so returning the saved value completes the restore.
	return static_cast<long>(eax);
bad:
	bad_frame(regs, frame.unchecked(), "sigreturn");
	return 0;
}

asmlinkage long rt_sigreturn_with_frame(entry_regs* regs)
{
	// Only the return address has been popped, as RT_RETCODE has no pop: hence 4, not 8.
	auto frame = user_ptr<rt_signal_frame>::from_addr(regs->esp - 4);
	auto uc = frame.field(&rt_signal_frame::uc);
	unsigned long eax;
	sigset_t set;
	if (!access_ok(frame, sizeof(rt_signal_frame)) || copy_in(&set, uc.field(&user_context::uc_sigmask)))
		goto bad;
	set_blocked(set);
	if (restore_context(regs, uc.field(&user_context::uc_mcontext), &eax))
		goto bad;
	// ESP is already the restored one, as restore_context has run. Only an unreadable stack record
	// counts as a bad frame; other refusals are ignored.
	if (sigaltstack_update(uc.field(&user_context::uc_stack), nullptr, regs->esp) == -EFAULT)
		goto bad;
	return static_cast<long>(eax);
bad:
	bad_frame(regs, frame.unchecked(), "rt_sigreturn");
	return 0;
}

asmlinkage long sys_sigaction(int sig, user_ptr<const old_sigaction> act, user_ptr<old_sigaction> oact)
{
	k_sigaction n, o;
	if (act) {
		old_sigaction a;
		if (copy_from_user(&a, act, sizeof(a)))
			return -EFAULT;
		// The old call carries one 32-bit mask word, so the upper signals start out unblocked; the
		// reply below likewise returns just the low word.
		n = { a.handler, a.flags, a.restorer, { { a.mask, 0 } } };
	}
	int r = do_sigaction(sig, act ? &n : nullptr, oact ? &o : nullptr);
	if (!r && oact) {
		old_sigaction a = { o.handler, o.mask.sig[0], o.flags, o.restorer };
		if (copy_to_user(oact, &a, sizeof(a)))
			return -EFAULT;
	}
	return r;
}

asmlinkage long sys_sigsuspend(int, int, unsigned long mask)
{
	sigset_t n;
	// The first two arguments are ignored, and signals that may not be blocked are taken out of
	// the mask.
	siginitset(&n, mask & ~UNBLOCKABLE);
	return signal_suspend_with(&n);
}

asmlinkage long sigaltstack_with_frame(entry_regs* regs)
{
	return sigaltstack_update(user_ptr<const stack_t>::from_addr(regs->ebx), user_ptr<stack_t>::from_addr(regs->ecx),
		regs->esp);
}
