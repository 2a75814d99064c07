// Model-specific registers: plain accesses for registers the caller knows
// exist, and fault-protected ones for registers named from outside (a
// missing register raises #GP, which the exception table turns into an
// error instead of an oops).
#pragma once
#include <zuvex/extable.h>
#include <zuvex/types.h>

inline u64 msr_read(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return static_cast<u64>(hi) << 32 | lo;
}

inline void msr_write(u32 msr, u64 v)
{
	asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(v)), "d"(static_cast<u32>(v >> 32)) : "memory");
}

// False when the read faults (no such register); *v is then 0.
[[nodiscard]] inline bool msr_read_safe(u32 msr, u64* v)
{
	u32 lo = 0, hi = 0;
	int err = 0;
	asm volatile("1:	rdmsr\n"
		     "2:\n"
		     ".section .fixup, \"ax\"\n"
		     "3:	movl $1, %2\n"
		     "	xorl %0, %0\n"
		     "	xorl %1, %1\n"
		     "	jmp 2b\n"
		     ".previous\n"
		     ZUVEX_ASM_EXTABLE(1b, 3b)
		     : "=a"(lo), "=d"(hi), "+r"(err) : "c"(msr));
	*v = static_cast<u64>(hi) << 32 | lo;
	return !err;
}

// False when the write faults (no such register, or a value it refuses).
[[nodiscard]] inline bool msr_write_safe(u32 msr, u64 v)
{
	int err = 0;
	asm volatile("1:	wrmsr\n"
		     "2:\n"
		     ".section .fixup, \"ax\"\n"
		     "3:	movl $1, %0\n"
		     "	jmp 2b\n"
		     ".previous\n"
		     ZUVEX_ASM_EXTABLE(1b, 3b)
		     : "+r"(err) : "c"(msr), "a"(static_cast<u32>(v)), "d"(static_cast<u32>(v >> 32)) : "memory");
	return !err;
}
