// The processor record and CPU capability bits.
#pragma once
#include <zuvex/types.h>

constexpr int NCAPINTS = 9;

// Capability bits, word*32 + bit; word 0 is CPUID leaf 1 EDX.
constexpr int X86_FEATURE_FPU = 0 * 32 + 0;
constexpr int X86_FEATURE_PSE = 0 * 32 + 3;
constexpr int X86_FEATURE_TSC = 0 * 32 + 4;
constexpr int X86_FEATURE_MSR = 0 * 32 + 5;
constexpr int X86_FEATURE_PAE = 0 * 32 + 6;
constexpr int X86_FEATURE_CX8 = 0 * 32 + 8;
constexpr int X86_FEATURE_SEP = 0 * 32 + 11;
constexpr int X86_FEATURE_PGE = 0 * 32 + 13;
constexpr int X86_FEATURE_CMOV = 0 * 32 + 15;
constexpr int X86_FEATURE_FXSR = 0 * 32 + 24;
constexpr int X86_FEATURE_XMM = 0 * 32 + 25;

struct x86_cpu_info {
	u8 family;
	u8 vendor;
	u8 model;
	u8 stepping;
	int cpuid_level;       // -1 when the processor has no CPUID
	u32 x86_capability[NCAPINTS];
	char vendor_id[16];
	char model_id[64];
	int fpu_present;
};

extern x86_cpu_info boot_cpu_data;
extern u32 cleared_cpu_caps[NCAPINTS];

inline bool cpu_has(const x86_cpu_info* c, int bit)
{
	return c->x86_capability[bit / 32] & (1u << (bit % 32));
}
inline void clear_cpu_cap(x86_cpu_info* c, int bit)
{
	c->x86_capability[bit / 32] &= ~(1u << (bit % 32));
}
inline void setup_clear_cpu_cap(int bit)
{
	clear_cpu_cap(&boot_cpu_data, bit);
	cleared_cpu_caps[bit / 32] |= 1u << (bit % 32);
}

[[noreturn]] inline void cpu_halt_forever()
{
	for (;;)
		asm volatile("cli; hlt");
}
