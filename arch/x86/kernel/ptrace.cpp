// Process tracing, the x86 half: the user area and register sets with
// their checks, debug registers, single-stepping, and the system-call
// entry and exit stops.
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/errno.h>
#include <zuvex/mm.h>
#include <zuvex/proc.h>
#include <zuvex/ptrace.h>
#include <zuvex/sched.h>
#include <zuvex/seccomp.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

constexpr unsigned long USER_LIMIT_LESS3 = TASK_SIZE - 3;

bool traced(const task_struct* t) { return t->trace_flags & PT_PTRACED; }

// Word index in the general set -> frame slot (gs lives in the thread state).
enum reg_index : unsigned { R_EBX, R_ECX, R_EDX, R_ESI, R_EDI, R_EBP, R_EAX, R_DS, R_ES, R_FS, R_GS, R_ORAX,
	R_EIP, R_CS, R_EFLAGS, R_ESP, R_SS };

unsigned long* frame_slot(entry_regs* r, unsigned idx)
{
	switch (idx) {
	case R_EBX: return &r->ebx;
	case R_ECX: return &r->ecx;
	case R_EDX: return &r->edx;
	case R_ESI: return &r->esi;
	case R_EDI: return &r->edi;
	case R_EBP: return &r->ebp;
	case R_EAX: return &r->eax;
	case R_DS: return &r->ds;
	case R_ES: return &r->es;
	case R_FS: return &r->fs;
	case R_ORAX: return reinterpret_cast<unsigned long*>(&r->orax);
	case R_EIP: return &r->eip;
	case R_CS: return &r->cs;
	case R_EFLAGS: return &r->eflags;
	case R_ESP: return &r->esp;
	case R_SS: return &r->ss;
	default: return nullptr;
	}
}

unsigned long reg_get(task_struct* t, unsigned idx)
{
	entry_regs* r = task_user_regs(t);
	switch (idx) {
	case R_GS:
		return t->thread.gs & 0xffff;
	case R_DS:
	case R_ES:
	case R_FS:
	case R_CS:
	case R_SS:
		return *frame_slot(r, idx) & 0xffff;
	case R_EFLAGS: {
		unsigned long v = r->eflags;
		if (test_ti_thread_flag(t->stack, TIF_FORCED_TF))
			v &= ~X86_EFLAGS_TF;
		return v;
	}
	default:
		return *frame_slot(r, idx);
	}
}

int reg_set(task_struct* t, unsigned idx, unsigned long v)
{
	entry_regs* r = task_user_regs(t);
	switch (idx) {
	case R_DS:
	case R_ES:
	case R_FS:
	case R_GS:
	case R_CS:
	case R_SS:
		// Only user selectors (or none, where that is allowed).
		if (v && (v & 3) != 3)
			return -EIO;
		if ((idx == R_CS || idx == R_SS) && !v)
			return -EIO;
		v &= 0xffff;
		if (idx == R_GS)
			t->thread.gs = v;
		else
			*frame_slot(r, idx) = v;
		return 0;
	case R_EFLAGS:
		// A value with TF is the tracer's own; without it, a flag we set
		// for stepping stays on.
		if (v & X86_EFLAGS_TF)
			clear_ti_thread_flag(t->stack, TIF_FORCED_TF);
		else if (test_ti_thread_flag(t->stack, TIF_FORCED_TF))
			v |= X86_EFLAGS_TF;
		r->eflags = (r->eflags & ~FIX_EFLAGS) | (v & FIX_EFLAGS);
		return 0;
	default:
		*frame_slot(r, idx) = v;
		return 0;
	}
}

// debugreg[] holds DR0-DR3, DR6 and DR7.
unsigned long debugreg_get(task_struct* t, unsigned n)
{
	if (n <= 3)
		return t->thread.debugreg[n];
	if (n == 6)
		return t->thread.debugreg[4];
	if (n == 7)
		return t->thread.debugreg[5];
	return 0;
}

int debugreg_set(task_struct* t, unsigned n, unsigned long v)
{
	if (n <= 3) {
		if (v >= USER_LIMIT_LESS3)
			return -EIO;
		t->thread.debugreg[n] = v;
		return 0;
	}
	if (n == 4 || n == 5)
		return -EIO;
	if (n == 6) {
		t->thread.debugreg[4] = v;
		return 0;
	}
	// DR7: reserved bits 10-15 cleared; length/type fields that name an
	// I/O breakpoint, an instruction breakpoint with a length, or an
	// undefined length are refused.
	v &= ~0xfc00ul;
	for (unsigned i = 0; i < 4; i++)
		if ((0x5F54u >> ((v >> (16 + 4 * i)) & 0xf)) & 1)
			return -EIO;
	t->thread.debugreg[5] = v;
	if (v)
		set_ti_thread_flag(t->stack, TIF_DEBUG);
	else
		clear_ti_thread_flag(t->stack, TIF_DEBUG);
	return 0;
}

long user_area_peek(task_struct* t, unsigned long off, user_ptr<unsigned long> out)
{
	if ((off & 3) || off >= PTRACE_USER_AREA_SIZE)
		return -EIO;
	unsigned long v = 0;
	if (off < PTRACE_GENERAL_WORDS * 4)
		v = reg_get(t, static_cast<unsigned>(off / 4));
	else if (off >= PTRACE_USER_DEBUGREG_OFFSET)
		v = debugreg_get(t, static_cast<unsigned>((off - PTRACE_USER_DEBUGREG_OFFSET) / 4));
	return put_user(v, out) ? -EFAULT : 0;
}

long user_area_poke(task_struct* t, unsigned long off, unsigned long v)
{
	if ((off & 3) || off >= PTRACE_USER_AREA_SIZE)
		return -EIO;
	if (off < PTRACE_GENERAL_WORDS * 4)
		return reg_set(t, static_cast<unsigned>(off / 4), v);
	if (off >= PTRACE_USER_DEBUGREG_OFFSET)
		return debugreg_set(t, static_cast<unsigned>((off - PTRACE_USER_DEBUGREG_OFFSET) / 4), v);
	return -EIO;
}

bool user_buffer_ok(unsigned long addr, unsigned long size)
{
	return access_ok(reinterpret_cast<void*>(addr), size);
}

// Whether the instruction at the task's eip sets TF itself (popf, iret).
bool at_flag_setting_insn(task_struct* t)
{
	entry_regs* r = task_user_regs(t);
	unsigned long addr = r->eip;
	if (r->cs & 4)
		return false;   // code in an LDT segment: treat as not flag-setting
	u8 buf[15];
	int n = access_process_vm(t, addr, buf, sizeof(buf), 0);
	for (int i = 0; i < n; i++) {
		switch (buf[i]) {
		case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0x66: case 0x67:
		case 0xf0: case 0xf2: case 0xf3:
			continue;
		case 0x9d:
		case 0xcf:
			return true;
		default:
			return false;
		}
	}
	return false;
}

void syscall_trace_report()
{
	task_struct* cur = current;
	int code = (cur->trace_flags & PT_TRACESYSGOOD) ? (SIGTRAP | 0x80) : SIGTRAP;
	spin_lock_irq(&cur->sighand->siglock);
	ptrace_stop_for_tracer(code, 1, nullptr);
	spin_unlock_irq(&cur->sighand->siglock);
	// A signal the tracer left for the task is sent to it now.
	if (cur->exit_code) {
		(void)send_sig(cur->exit_code, cur, 1);
		cur->exit_code = 0;
	}
}

} // namespace

int regset_general_get(task_struct* t, unsigned long* out)
{
	for (unsigned i = 0; i < PTRACE_GENERAL_WORDS; i++)
		out[i] = reg_get(t, i);
	return 0;
}

int regset_general_set(task_struct* t, const unsigned long* in)
{
	// All or nothing: every selector is checked before any is stored.
	constexpr unsigned selectors[] = { R_DS, R_ES, R_FS, R_GS, R_CS, R_SS };
	for (unsigned i : selectors) {
		unsigned long v = in[i];
		if ((v && (v & 3) != 3) || ((i == R_CS || i == R_SS) && !v))
			return -EIO;
	}
	for (unsigned i = 0; i < PTRACE_GENERAL_WORDS; i++) {
		int r = reg_set(t, i, in[i]);
		if (r)
			return r;
	}
	return 0;
}

void user_step_enable(task_struct* t, int block)
{
	entry_regs* r = task_user_regs(t);
	if (test_ti_thread_flag(t->stack, TIF_SINGLESTEP))
		r->eflags |= X86_EFLAGS_TF;
	set_ti_thread_flag(t->stack, TIF_SINGLESTEP);
	bool ours;
	if (at_flag_setting_insn(t)) {
		clear_ti_thread_flag(t->stack, TIF_FORCED_TF);
		ours = false;
	} else if (r->eflags & X86_EFLAGS_TF) {
		ours = test_ti_thread_flag(t->stack, TIF_FORCED_TF);
	} else {
		set_ti_thread_flag(t->stack, TIF_FORCED_TF);
		ours = true;
	}
	r->eflags |= X86_EFLAGS_TF;
	if (ours && block) {
		set_ti_thread_flag(t->stack, TIF_DEBUGCTLMSR);
		t->thread.debugctlmsr |= 2;
	} else {
		t->thread.debugctlmsr &= ~2ul;
		if (!t->thread.debugctlmsr)
			clear_ti_thread_flag(t->stack, TIF_DEBUGCTLMSR);
	}
}

void user_step_disable(task_struct* t)
{
	t->thread.debugctlmsr &= ~2ul;
	if (!t->thread.debugctlmsr)
		clear_ti_thread_flag(t->stack, TIF_DEBUGCTLMSR);
	clear_ti_thread_flag(t->stack, TIF_SINGLESTEP);
	if (test_ti_thread_flag(t->stack, TIF_FORCED_TF)) {
		clear_ti_thread_flag(t->stack, TIF_FORCED_TF);
		task_user_regs(t)->eflags &= ~X86_EFLAGS_TF;
	}
}

void ptrace_arch_disable(task_struct* t)
{
	user_step_disable(t);
	clear_ti_thread_flag(t->stack, TIF_SYSCALL_TRACE);
	clear_ti_thread_flag(t->stack, TIF_SYSCALL_EMU);
}

long arch_ptrace_request(task_struct* t, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKUSR:
		return user_area_peek(t, addr, user_ptr<unsigned long>::from_addr(data));
	case PTRACE_POKEUSR:
		return user_area_poke(t, addr, data);
	case PTRACE_GETREGS: {
		if (!user_buffer_ok(data, PTRACE_GENERAL_WORDS * 4))
			return -EIO;
		unsigned long w[PTRACE_GENERAL_WORDS];
		(void)regset_general_get(t, w);
		return copy_out(user_ptr<unsigned long>::from_addr(data), w, PTRACE_GENERAL_WORDS);
	}
	case PTRACE_SETREGS: {
		if (!user_buffer_ok(data, PTRACE_GENERAL_WORDS * 4))
			return -EIO;
		unsigned long w[PTRACE_GENERAL_WORDS];
		if (copy_in(w, user_ptr<const unsigned long>::from_addr(data), PTRACE_GENERAL_WORDS))
			return -EFAULT;
		return regset_general_set(t, w);
	}
	case PTRACE_GETFPREGS:
	case PTRACE_GETFPXREGS: {
		bool fx = request == PTRACE_GETFPXREGS;
		unsigned long size = fx ? 512 : 108;
		if (!user_buffer_ok(data, size))
			return -EIO;
		u8 buf[512];
		int r = fx ? fpu_regset_fxsr_get(t, buf) : fpu_regset_legacy_get(t, buf);
		if (r)
			return r;
		return copy_out(user_ptr<u8>::from_addr(data), buf, size);
	}
	case PTRACE_SETFPREGS:
	case PTRACE_SETFPXREGS: {
		bool fx = request == PTRACE_SETFPXREGS;
		unsigned long size = fx ? 512 : 108;
		if (!user_buffer_ok(data, size))
			return -EIO;
		u8 buf[512];
		if (copy_in(buf, user_ptr<const u8>::from_addr(data), size))
			return -EFAULT;
		return fx ? fpu_regset_fxsr_set(t, buf) : fpu_regset_legacy_set(t, buf);
	}
	case PTRACE_GET_THREAD_AREA:
		if (static_cast<long>(addr) < 0)
			return -EIO;
		return tls_descriptor_read(t, static_cast<int>(addr), user_ptr(reinterpret_cast<descriptor_info*>(data)));
	case PTRACE_SET_THREAD_AREA:
		if (static_cast<long>(addr) < 0)
			return -EIO;
		return tls_descriptor_write(t, static_cast<int>(addr), user_ptr<const descriptor_info>::from_addr(data));
	case PTRACE_SINGLEBLOCK:
		if (boot_cpu_data.family < 6)
			return -EIO;
		return -ENOSYS;
	default:
		return -ENOSYS;
	}
}

void trap_send_sigtrap(task_struct* t, entry_regs* regs, long error_code, int si_code)
{
	t->thread.trap_no = 1;
	t->thread.error_code = static_cast<unsigned long>(error_code);
	siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGTRAP;
	info.si_code = si_code;
	info.fields.fault.addr = reinterpret_cast<void*>(user_mode_vm(regs) ? regs->eip : 0);
	(void)signal_force_send_info(SIGTRAP, &info, t);
}

long syscall_entry_trace(entry_regs* regs)
{
	task_struct* cur = current;
	if (test_thread_flag(TIF_SINGLESTEP))
		regs->eflags |= X86_EFLAGS_TF;
	if (test_thread_flag(TIF_SECCOMP))
		seccomp_check_call(regs->orax);
	bool emu = test_thread_flag(TIF_SYSCALL_EMU);
	if ((emu || test_thread_flag(TIF_SYSCALL_TRACE)) && traced(cur))
		syscall_trace_report();
	return emu ? -1 : regs->orax;
}

void syscall_exit_trace(entry_regs* regs)
{
	task_struct* cur = current;
	if (test_thread_flag(TIF_SYSCALL_TRACE) && traced(cur))
		syscall_trace_report();
	if (!test_thread_flag(TIF_SYSCALL_EMU) && test_thread_flag(TIF_SINGLESTEP) && traced(cur))
		trap_send_sigtrap(cur, regs, 0, TRAP_BRKPT);
}

// The entry code's names for the two hooks.
long syscall_trace_enter_hook(entry_regs* regs) { return syscall_entry_trace(regs); }
void syscall_trace_exit_hook(entry_regs* regs) { syscall_exit_trace(regs); }
