// Transmeta processors: their own CPUID leaves (capabilities, processor
// and Code Morphing Software revisions, an information string) and the
// capability mask their firmware may apply to leaf 1.
#include "vendor_hooks.h"
#include <asm/cacheinfo.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/string.h>

namespace {

constexpr u32 TRANSMETA_LEAF_BASE = 0x80860000;
// Leaf 1's EDX is ANDed with this register's low word.
constexpr u32 MSR_TMTA_CAP_MASK = 0x80860004;
// Processors of this revision report it in the newer leaf instead.
constexpr u32 TMTA_REV_IN_LEAF2 = 0x02000000;

u32 transmeta_max_leaf()
{
	u32 a, b, c, d;
	cpu_registers->cpuid(TRANSMETA_LEAF_BASE, &a, &b, &c, &d);
	return (a & 0xffff0000) == TRANSMETA_LEAF_BASE ? a : 0;
}

} // namespace

void transmeta_early(x86_cpu_info* c)
{
	u32 max = transmeta_max_leaf();
	if (max > TRANSMETA_LEAF_BASE) {
		u32 a, b, cc, d;
		cpu_registers->cpuid(TRANSMETA_LEAF_BASE + 1, &a, &b, &cc, &d);
		c->x86_capability[2] = d;
	}
}

void transmeta_init(x86_cpu_info* c)
{
	transmeta_early(c);
	cpu_cache_sizes_print(c);
	u32 max = transmeta_max_leaf();
	u32 a, rev = 0, freq = 0, d;
	if (max >= TRANSMETA_LEAF_BASE + 1) {
		cpu_registers->cpuid(TRANSMETA_LEAF_BASE + 1, &a, &rev, &freq, &d);
		if (rev != TMTA_REV_IN_LEAF2)
			printk(KERN_INFO "CPU: Processor revision %u.%u.%u.%u, %u MHz\n", (rev >> 24) & 0xff,
				(rev >> 16) & 0xff, (rev >> 8) & 0xff, rev & 0xff, freq);
	}
	if (max >= TRANSMETA_LEAF_BASE + 2) {
		u32 new_rev, cms1, cms2;
		cpu_registers->cpuid(TRANSMETA_LEAF_BASE + 2, &new_rev, &cms1, &cms2, &d);
		if (rev == TMTA_REV_IN_LEAF2)
			printk(KERN_INFO "CPU: Processor revision %08X, %u MHz\n", new_rev, freq);
		printk(KERN_INFO "CPU: Code Morphing Software revision %u.%u.%u-%u-%u\n", (cms1 >> 24) & 0xff,
			(cms1 >> 16) & 0xff, (cms1 >> 8) & 0xff, cms1 & 0xff, cms2);
	}
	if (max >= TRANSMETA_LEAF_BASE + 6) {
		u32 info[16];
		for (unsigned i = 0; i < 4; i++)
			cpu_registers->cpuid(TRANSMETA_LEAF_BASE + 3 + i, &info[4 * i], &info[4 * i + 1],
				&info[4 * i + 2], &info[4 * i + 3]);
		char text[65];
		memcpy(text, info, 64);
		text[64] = 0;
		printk(KERN_INFO "CPU: %s\n", text);
	}
	// The capabilities the firmware masked out of leaf 1, with the mask
	// open for the one read.
	u64 mask;
	if (cpu_registers->msr_read(MSR_TMTA_CAP_MASK, &mask) &&
	    cpu_registers->msr_write(MSR_TMTA_CAP_MASK, mask | 0xffffffffull)) {
		u32 b, cc, edx;
		cpu_registers->cpuid(1, &a, &b, &cc, &edx);
		c->x86_capability[0] = edx;
		(void)cpu_registers->msr_write(MSR_TMTA_CAP_MASK, mask);
	}
	set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	// A randomised layout makes the code morphing translate the same code
	// again and again.
	randomize_va_space = 0;
}
