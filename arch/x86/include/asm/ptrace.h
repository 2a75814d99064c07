// The register frame every kernel entry saves on the task's stack.
#pragma once
#include <zuvex/types.h>

struct entry_regs {
	unsigned long ebx, ecx, edx, esi, edi, ebp, eax;
	unsigned long ds, es, fs;
	unsigned long orax;
	unsigned long eip, cs, eflags;
	unsigned long esp, ss;
};
static_assert(sizeof(entry_regs) == 64);
static_assert(__builtin_offsetof(entry_regs, orax) == 0x28);
static_assert(__builtin_offsetof(entry_regs, eip) == 0x2c);

constexpr unsigned long KERNEL_CS = 0x60;
constexpr unsigned long KERNEL_DS = 0x68;
constexpr unsigned long USER_CS = 0x73;
constexpr unsigned long USER_DS = 0x7b;
