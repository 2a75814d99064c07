// The user-visible signal frames: the saved register context, the old and
// the real-time frame, and the FPU area placed above them.
#pragma once
#include <zuvex/signal.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct signal_context {
	u32 gs, fs, es, ds;
	u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
	u32 trapno, err;
	u32 eip, cs, eflags, esp_at_signal, ss;
	u32 fpstate;      // user address of the saved FPU state, or 0
	u32 oldmask;      // first word of the mask to restore
	u32 cr2;
};
static_assert(sizeof(signal_context) == 88);
static_assert(__builtin_offsetof(signal_context, eip) == 0x38);
static_assert(__builtin_offsetof(signal_context, fpstate) == 0x4c);

constexpr unsigned FPU_FRAME_AREA = 624;

struct old_signal_frame {
	u32 pretcode;
	int sig;
	signal_context sc;
	u8 fpstate_area[FPU_FRAME_AREA];   // left unwritten: the FPU state lies above the frame
	u32 extramask;
	u8 retcode[8];
};
static_assert(sizeof(old_signal_frame) == 0x2dc);
static_assert(__builtin_offsetof(old_signal_frame, extramask) == 0x2d0);

struct user_context {
	u32 uc_flags;
	u32 uc_link;
	stack_t uc_stack;
	signal_context uc_mcontext;
	sigset_t uc_sigmask;
};
static_assert(sizeof(user_context) == 0x74);

struct rt_signal_frame {
	u32 pretcode;
	int sig;
	u32 pinfo;
	u32 puc;
	siginfo info;
	user_context uc;
	u8 retcode[8];
};
static_assert(sizeof(rt_signal_frame) == 0x10c);
static_assert(__builtin_offsetof(rt_signal_frame, uc) == 0x90);
static_assert(__builtin_offsetof(rt_signal_frame, uc) + __builtin_offsetof(user_context, uc_mcontext) == 0xa4);
static_assert(__builtin_offsetof(rt_signal_frame, retcode) == 0x104);

// Offsets of the sigreturn entries in the vDSO image.
constexpr unsigned long VDSO_SIGRETURN_OFFSET = 0x400, VDSO_RT_SIGRETURN_OFFSET = 0x410;

// The FPU state of the current task to and from a signal frame (the area
// of fpu_frame_size bytes at buf).  Save: 1 saved, 0 nothing to save, -1
// write fault, -EACCES when the area is not writable as a whole.  Restore
// (null: drop the task's state): 0 or an error.
int fpu_save_to_signal_frame(user_ptr<u8> buf);
int fpu_restore_from_signal_frame(user_ptr<const u8> buf);

// The frame code's entry from the return path.
void signal_deliver_on_return(entry_regs* regs, int in_syscall);

// The return calls on the frame the handler returned into; the system-call
// stubs pass the saved registers (arch/x86/kernel/signal.cpp).
asmlinkage long sigreturn_with_frame(entry_regs* regs);
asmlinkage long rt_sigreturn_with_frame(entry_regs* regs);
asmlinkage long sigaltstack_with_frame(entry_regs* regs);
