// Centaur processors: the IDT WinChip's feature-control register, and the
// VIA C3/C7 units (random-number generator, crypto engine) that the
// firmware may leave switched off.
#include "vendor_hooks.h"
#include <asm/cacheinfo.h>
#include <zuvex/kernel.h>

namespace {

// The WinChip's feature control.
constexpr u32 MSR_IDT_FCR1 = 0x107;
constexpr u32 FCR_ECX8 = 1u << 1, FCR_EMMX = 1u << 9, FCR_DSMC = 1u << 7, FCR_EDCTLB = 1u << 8,
	FCR_DPDC = 1u << 11, FCR_EBRPRED = 1u << 12, FCR_ERETSTK = 1u << 16, FCR_E2MMX = 1u << 19,
	FCR_EAMD3D = 1u << 20;
constexpr u32 FCR_WINCHIP_C6 = FCR_ECX8 | FCR_DSMC | FCR_EDCTLB | FCR_EMMX | FCR_ERETSTK;
constexpr u32 FCR_WINCHIP_2_3 = FCR_ECX8 | FCR_DSMC | FCR_EDCTLB | FCR_EMMX | FCR_EBRPRED | FCR_ERETSTK |
	FCR_E2MMX | FCR_EAMD3D;
static_assert(FCR_WINCHIP_C6 == 0x10382 && FCR_WINCHIP_2_3 == 0x191382);

// The VIA units: leaf 0xC0000001 EDX says present and enabled; the
// random-number generator is switched on in its own register, the crypto
// engine in the feature-control register.
constexpr u32 MSR_VIA_FCR = 0x1107, MSR_VIA_RNG = 0x110b;
constexpr u32 VIA_RNG_PRESENT = 1u << 2, VIA_RNG_ENABLED = 1u << 3, VIA_ACE_PRESENT = 1u << 6,
	VIA_ACE_ENABLED = 1u << 7;
constexpr u64 VIA_RNG_ENABLE = 1u << 6, VIA_ACE_ENABLE = 1u << 28;
// CX8 and PGE, which the Cyrix III cores report only once enabled here.
constexpr u64 VIA_FCR_CX8_PGE = (1u << 1) | (1u << 7);

u32 cpuid_edx_of(u32 leaf)
{
	u32 a, b, c, d;
	cpu_registers->cpuid(leaf, &a, &b, &c, &d);
	return d;
}

// Sets `bits` in an MSR; false when the register is absent.
bool msr_set_bits(u32 msr, u64 bits)
{
	u64 v;
	return cpu_registers->msr_read(msr, &v) && cpu_registers->msr_write(msr, v | bits);
}

void winchip_init(x86_cpu_info* c)
{
	u32 set = 0, clear = 0;
	const char* name = "??";
	switch (c->model) {
	case 4:
		name = "C6";
		set = FCR_WINCHIP_C6;
		clear = FCR_DPDC;
		printk(KERN_NOTICE "Disabling bugged TSC.\n");
		clear_cpu_cap(c, X86_FEATURE_TSC);
		break;
	case 8:
		name = c->stepping >= 10 ? "2B" : c->stepping >= 7 ? "2A" : "2";
		set = FCR_WINCHIP_2_3;
		clear = FCR_DPDC;
		break;
	case 9:
		name = "3";
		set = FCR_WINCHIP_2_3;
		clear = FCR_DPDC;
		break;
	}
	u64 v;
	if (cpu_registers->msr_read(MSR_IDT_FCR1, &v)) {
		u32 lo = static_cast<u32>(v), now = (lo | set) & ~clear;
		if (now == lo) {
			printk(KERN_INFO "Centaur FCR is 0x%X\n", lo);
		} else {
			printk(KERN_INFO "Centaur FCR was 0x%X now 0x%X\n", lo, now);
			(void)cpu_registers->msr_write(MSR_IDT_FCR1, (v & ~0xffffffffull) | now);
		}
	}
	set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
	set_cpu_cap(c, X86_FEATURE_CX8);
	if (c->model > 7)
		set_cpu_cap(c, X86_FEATURE_3DNOW);
	u32 a, b, l1d, l1i;
	cpu_registers->cpuid(0x80000000, &a, &b, &l1d, &l1i);
	if (a >= 0x80000005) {
		cpu_registers->cpuid(0x80000005, &a, &b, &l1d, &l1i);
		c->cache_size = static_cast<int>((l1d >> 24) + (l1i >> 24));
	}
	snprintf(c->model_id, sizeof(c->model_id), "WinChip %s", name);
}

void via_c3_init(x86_cpu_info* c)
{
	u32 a, b, cc, d;
	cpu_registers->cpuid(0xc0000000, &a, &b, &cc, &d);
	if (a >= 0xc0000001) {
		u32 units = cpuid_edx_of(0xc0000001);
		if ((units & (VIA_RNG_PRESENT | VIA_RNG_ENABLED)) == VIA_RNG_PRESENT &&
		    msr_set_bits(MSR_VIA_RNG, VIA_RNG_ENABLE))
			printk(KERN_INFO "CPU: Enabled h/w RNG\n");
		if ((units & (VIA_ACE_PRESENT | VIA_ACE_ENABLED)) == VIA_ACE_PRESENT &&
		    msr_set_bits(MSR_VIA_FCR, VIA_ACE_ENABLE))
			printk(KERN_INFO "CPU: Enabled ACE h/w crypto\n");
		// Read again: the enabled bits now show what took effect.
		c->x86_capability[5] = cpuid_edx_of(0xc0000001);
	}
	if (c->model >= 6 && c->model <= 9) {
		(void)msr_set_bits(MSR_VIA_FCR, VIA_FCR_CX8_PGE);
		set_cpu_cap(c, X86_FEATURE_CX8);
	}
	// The C3s before the Nehemiah core have 3DNow!.
	if (c->model >= 6 && c->model <= 8)
		set_cpu_cap(c, X86_FEATURE_3DNOW);
	cpu_cache_sizes_print(c);
}

} // namespace

void centaur_early(x86_cpu_info* c)
{
	// The WinChip's memory configuration registers stand in for MTRRs.
	if (c->family == 5)
		set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
}

void centaur_init(x86_cpu_info* c)
{
	clear_cpu_cap(c, 0 * 32 + 31);
	if (c->family == 5)
		winchip_init(c);
	else if (c->family == 6)
		via_c3_init(c);
}
