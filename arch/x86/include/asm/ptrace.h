// The register frame every kernel entry saves on the kernel stack.
#pragma once
#include <zuvex/compiler.h>

struct entry_regs {
	unsigned long ebx, ecx, edx, esi, edi, ebp, eax;
	unsigned long ds, es, fs;
	long orax;            // call number, ~vector for interrupts, -1 for exceptions
	unsigned long eip, cs, eflags;
	unsigned long esp, ss;  // only when entered from user mode
};
static_assert(sizeof(entry_regs) == 64);
static_assert(__builtin_offsetof(entry_regs, eax) == 0x18);
static_assert(__builtin_offsetof(entry_regs, orax) == 0x28);
static_assert(__builtin_offsetof(entry_regs, eip) == 0x2c);

constexpr unsigned long X86_EFLAGS_TF = 0x100;
constexpr unsigned long X86_EFLAGS_DF = 0x400;
// The flags user space may set through a signal return or a tracer:
// CF PF AF ZF SF TF DF OF RF AC.
constexpr unsigned long FIX_EFLAGS = 0x50dd5;
constexpr unsigned long X86_EFLAGS_VM = 0x20000;
// Alignment check and CPUID: a flag that sticks tells a 486, then a
// processor with the instruction.
constexpr unsigned long X86_EFLAGS_AC = 0x40000, X86_EFLAGS_ID = 0x200000;

inline bool user_mode(const entry_regs* r) { return (r->cs & 3) == 3; }
inline bool user_mode_vm(const entry_regs* r) { return user_mode(r) || (r->eflags & X86_EFLAGS_VM); }

// The stack pointer of the interrupted code: a kernel-mode frame has no
// esp/ss words, the interrupted stack continues where they would be.
inline unsigned long kernel_stack_pointer(const entry_regs* r)
{
	return reinterpret_cast<unsigned long>(&r->esp);
}

// Returns the frame's instruction pointer (profiling hook).
unsigned long profile_pc(entry_regs* regs);
