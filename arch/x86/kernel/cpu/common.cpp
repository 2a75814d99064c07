// Processor identification: vendor, family, model, capabilities and the
// model name; the vendor set-up hooks; the boot processor's bug checks.
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/i387.h>
#include <asm/irqflags.h>
#include <asm/cacheinfo.h>
#include <asm/page.h>
#include <asm/alternative.h>
#include <asm/processor.h>
#include <asm/io.h>
#include <asm/pci_x86.h>
#include "vendor_hooks.h"
#include <asm/timer.h>
#include <asm/vdso.h>
#include <zuvex/delay.h>
#include <zuvex/extable.h>
#include <zuvex/init.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>

namespace {

// The native wrappers below fill native_cpu_registers, the table through which the identification
// code reaches CPUID, MSRs, ports and flags. Their signatures must match the table's members, and
// the initialiser lists them by position.
void native_cpuid(u32 leaf, u32* a, u32* b, u32* c, u32* d)
{
	::cpuid(leaf, a, b, c, d);
}
bool native_msr_read(u32 msr, u64* v) { return msr_read_safe(msr, v); }
bool native_msr_write(u32 msr, u64 v) { return msr_write_safe(msr, v); }
u8 native_port_in(u16 port) { return inb(port); }
void native_port_out(u16 port, u8 v) { outb(v, port); }
u32 native_port_in32(u16 port) { return inl(port); }
void native_port_out32(u16 port, u32 v) { outl(v, port); }
u32 native_eflags_toggle(u32 bits)
{
	// Saves the flags, flips the requested bits, loads and reads them back, then restores the
	// saved flags. The result holds just the bits that really changed, so 0 means the processor
	// keeps them fixed.
	unsigned long f1, f2;
	asm volatile("pushfl; pushfl; popl %0; movl %0, %1; xorl %2, %0; pushl %0; popfl;"
		     "pushfl; popl %0; popfl" : "=&r"(f1), "=&r"(f2) : "ir"(bits));
	return static_cast<u32>((f1 ^ f2) & bits);
}
// With the flags cleared first, a Cyrix leaves them as they were (AH 0x02
// after LAHF); others change them.
bool native_div_keeps_flags()
{
	unsigned long v;
	asm volatile("sahf; divb %b2; lahf" : "=a"(v) : "0"(5ul), "q"(2) : "cc");
	return static_cast<u8>(v >> 8) == 0x02;
}
void native_cr0_set(u32 bits) { write_cr0(read_cr0() | bits); }

} // namespace

const cpu_register_source native_cpu_registers = { native_cpuid, native_msr_read, native_msr_write,
	native_port_in, native_port_out, native_port_in32, native_port_out32, native_eflags_toggle, native_div_keeps_flags, early_pci_conf_read16,
	native_cr0_set, mark_tsc_unstable, delay_loop_calibrate };
// Probes go through this pointer, so pointing it at another table redirects them without changes
// to the vendor code.
const cpu_register_source* cpu_registers = &native_cpu_registers;

constexpr u32 MSR_IA32_MISC_ENABLE = 0x1a0;
constexpr u64 MISC_ENABLE_PREFETCH_DISABLE = 1ull << 9, MISC_ENABLE_LIMIT_CPUID = 1ull << 22;
constexpr u32 MSR_K7_HWCR = 0xc0010015, MSR_K7_CLK_CTL = 0xc001001b;
constexpr u64 K7_HWCR_SSE_DISABLE = 1ull << 15;
constexpr u32 K7_CLK_CTL_FIELD = 0xfff00000, K7_CLK_CTL_WANTED = 0x20000000;

// A firmware may cap CPUID at leaf 2 for old operating systems; the
// processor's real highest leaf is read again once the cap is off.
void intel_cpuid_limit_clear(x86_cpu_info* c)
{
	// The register is touched only on family 6 above model 0xc and on later families; others
	// return with their level unchanged.
	if (!(c->family > 6 || (c->family == 6 && c->model > 0xc)))
		return;
	u64 misc;
	if (!cpu_registers->msr_read(MSR_IA32_MISC_ENABLE, &misc) || !(misc & MISC_ENABLE_LIMIT_CPUID))
		return;
	if (!cpu_registers->msr_write(MSR_IA32_MISC_ENABLE, misc & ~MISC_ENABLE_LIMIT_CPUID))
		return;
	// The level read by vendor_detect was the capped one, so leaf 0 is asked again; otherwise
	// later tests such as cpuid_level >= 4 would miss existing leaves.
	u32 a, b, cc, d;
	cpu_registers->cpuid(0, &a, &b, &cc, &d);
	c->cpuid_level = static_cast<int>(a);
}

// C0-stepping P4 Xeons corrupt data with the hardware prefetcher on.
void intel_p4_erratum_037(x86_cpu_info* c)
{
	if (c->family != 15 || c->model != 1 || c->stepping != 1)
		return;
	u64 misc;
	if (!cpu_registers->msr_read(MSR_IA32_MISC_ENABLE, &misc) || (misc & MISC_ENABLE_PREFETCH_DISABLE))
		return;
	printk(KERN_INFO "CPU: C0 stepping P4 Xeon detected.\n");
	printk(KERN_INFO "CPU: Disabling hardware prefetching (Errata 037)\n");
	(void)cpu_registers->msr_write(MSR_IA32_MISC_ENABLE, misc | MISC_ENABLE_PREFETCH_DISABLE);
}

// Athlons whose firmware left SSE switched off get it back; later models
// get the clock-control value that keeps them stable in idle.
void amd_k7_setup(x86_cpu_info* c)
{
	if (c->family != 6)
		return;
	u64 v;
	if (c->model >= 6 && c->model <= 10 && !cpu_has(c, X86_FEATURE_XMM)) {
		printk(KERN_INFO "Enabling disabled K7/SSE Support.\n");
		// The capability is set only when both the read and the write succeed, so a refused
		// register access leaves SSE reported as absent.
		if (cpu_registers->msr_read(MSR_K7_HWCR, &v) &&
		    cpu_registers->msr_write(MSR_K7_HWCR, v & ~K7_HWCR_SSE_DISABLE))
			set_cpu_cap(c, X86_FEATURE_XMM);
	}
	if ((c->model == 8 && c->stepping >= 1) || c->model > 8) {
		if (cpu_registers->msr_read(MSR_K7_CLK_CTL, &v) &&
		    (static_cast<u32>(v) & K7_CLK_CTL_FIELD) != K7_CLK_CTL_WANTED) {
			// Only the top 12 bits change: 0x6003d22f becomes 0x2003d22f. The upper half of the
			// 64-bit register is kept as read.
			u32 lo = static_cast<u32>(v), now = (lo & ~K7_CLK_CTL_FIELD) | K7_CLK_CTL_WANTED;
			printk("CPU: CLK_CTL MSR was %x. Reprogramming to %x\n", lo, now);
			(void)cpu_registers->msr_write(MSR_K7_CLK_CTL, (v & ~0xffffffffull) | now);
		}
	}
	// Set for each family 6 part, whatever the steps above did; nop_table_choose uses this bit to
	// select its K7 table.
	set_cpu_cap(c, X86_FEATURE_K7);
}

constexpr u32 MSR_K6_WHCR = 0xc0000082;

// The loop body the K6 stepping-B check times.
[[gnu::noinline]] void k6_timing_body() { asm volatile("" ::: "memory"); }

// The K6's write allocation covers the installed memory (in MiB) once the
// firmware left it off; the stepping-B parts are checked for the erratum
// that shows as a slow loop.
void amd_k6_setup(x86_cpu_info* c, unsigned long mbytes)
{
	if (c->family != 5 || c->model < 6)
		return;
	if (c->model == 6 && c->stepping == 1) {
		printk(KERN_INFO "AMD K6 stepping B detected - ");
		u64 start = native_read_tsc();
		for (int i = 0; i < 1000000; i++)
			k6_timing_body();
		u64 cycles = native_read_tsc() - start;
		if (cycles < 20000001)
			printk("probably OK (after B9730xxxx).\n");
		else
			printk("system stability may be impaired when more than 32 MB are used.\n");
		printk(KERN_INFO "The K6 stepping B erratum is described in the processor's revision guide.\n");
	}
	u64 v;
	if (c->model < 8 || (c->model == 8 && c->stepping < 8)) {
		// A nonzero low half means that the firmware has already configured write allocation, and
		// its choice is kept.
		if (!cpu_registers->msr_read(MSR_K6_WHCR, &v) || (v & 0xffff))
			return;
		if (mbytes > 508)
			mbytes = 508;
		// The size is stored in 4 MiB units from bit 1 up, with bit 0 set: 64 MiB gives 16 units
		// and the value 0x21. The cap of 508 MiB gives 127 units and 0xff, so the field stays
		// within the low byte.
		u32 lo = static_cast<u32>((mbytes >> 2) << 1) | 1;
		irq_save_guard g;
		// The caches are written back and emptied on both sides of the change, with interrupts off
		// throughout, so that no line cached under the old setting outlives it.
		asm volatile("wbinvd" ::: "memory");
		(void)cpu_registers->msr_write(MSR_K6_WHCR, (v & ~0xffffffffull) | lo);
		asm volatile("wbinvd" ::: "memory");
		printk(KERN_INFO "Enabling old style K6 write allocation for %d Mb\n", static_cast<int>(mbytes));
		return;
	}
	if ((c->model == 8 && c->stepping >= 8) || c->model == 9 || c->model == 13) {
		if (!cpu_registers->msr_read(MSR_K6_WHCR, &v) || (v & 0xffff0000))
			return;
		if (mbytes > 4092)
			mbytes = 4092;
		// The newer layout keeps the 4 MiB units in the top ten bits: 64 MiB gives 0x4010000. The
		// cap of 4092 MiB is 1023 units, the largest value ten bits can hold.
		u32 lo = static_cast<u32>((mbytes >> 2) << 22) | 0x10000;
		irq_save_guard g;
		asm volatile("wbinvd" ::: "memory");
		(void)cpu_registers->msr_write(MSR_K6_WHCR, (v & ~0xffffffffull) | lo);
		asm volatile("wbinvd" ::: "memory");
		printk(KERN_INFO "Enabling new style K6 write allocation for %d Mb\n", static_cast<int>(mbytes));
	}
}

namespace {

// Model names of one vendor and family, indexed by model number. A null entry is a gap, for which
// identify falls back to printing the numbers.
struct model_names {
	int vendor;
	int family;
	const char* names[16];
};

// One supported vendor: its CPUID strings, name tables and hooks. early runs in the first boot
// pass, while identify and init run in the full pass, in that order. A null hook is skipped, and
// an unused second string is null.
struct cpu_vendor_record {
	const char* name;
	const char* ident[2];
	int vendor;
	const model_names* models;
	unsigned nmodels;
	void (*early)(x86_cpu_info*);
	void (*init)(x86_cpu_info*);
	void (*identify)(x86_cpu_info*);
};

const model_names intel_models[] = {
	{ VENDOR_INTEL, 4, { "486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2",
		nullptr, "486 DX/2-WB", "486 DX/4", "486 DX/4-WB" } },
	{ VENDOR_INTEL, 5, { "Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200",
		"OverDrive PODP5V83", "Pentium MMX", nullptr, nullptr, "Mobile Pentium 75 - 200",
		"Mobile Pentium MMX" } },
	{ VENDOR_INTEL, 6, { "Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)",
		"Pentium II (Deschutes)", "Pentium II (Deschutes)", "Mobile Pentium II",
		"Pentium III (Katmai)", "Pentium III (Coppermine)", nullptr, "Pentium III (Cascades)",
		"Pentium III (Tualatin)" } },
	{ VENDOR_INTEL, 15, { "Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)",
		nullptr, "Pentium 4 (Foster)", "Pentium 4 (Foster)" } },
};
const model_names amd_models[] = {
	{ VENDOR_AMD, 4, { nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr, nullptr,
		"486 DX/2-WB", "486 DX/4", "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr,
		"Am5x86-WT", "Am5x86-WB" } },
};
const model_names umc_models[] = {
	{ VENDOR_UMC, 4, { nullptr, "U5D", "U5S" } },
};

// The table is moved once, by the first family 5 processor to get here, although f00f_bug is set
// on each of them.
bool f00f_workaround_done;


// The IDT is read through a read-only mapping, so that the locked
// cmpxchg8b of the erratum faults instead of hanging the processor.
// The fixed-mapping slot the work-around uses.
constexpr unsigned FIX_F00F_IDT = FIX_SPARE3;

void f00f_idt_remap()
{
	unsigned long idt = reinterpret_cast<unsigned long>(kernel_idt);
	// The slot takes a physical address, hence the subtraction of PAGE_OFFSET. The same memory
	// stays reachable at kernel_idt, so gates can still be changed there while the processor reads
	// the table through the read-only address.
	fixmap_set_entry(FIX_F00F_IDT, idt - PAGE_OFFSET, PAGE_KERNEL_RO);
	unsigned long va = fix_to_virt(FIX_F00F_IDT);
	// Drops a stale translation of the slot before the processor is told to use it.
	asm volatile("invlpg (%0)" : : "r"(va) : "memory");
	// The limit is the last valid byte offset: 256 gates of 8 bytes give 2047. Packing keeps the
	// base directly behind the 16-bit limit, as LIDT expects.
	struct __packed { u16 limit; u32 base; } d = { 256 * 8 - 1, static_cast<u32>(va) };
	asm volatile("lidt %0" : : "m"(d));
}

void intel_early(x86_cpu_info* c)
{
	intel_cpuid_limit_clear(c);
	if (c->family == 15 && c->model > 2)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	if (c->family == 6 && c->model > 0xd)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	// Only a value of exactly 64 is doubled, so a repeated call leaves 128 alone.
	if (c->family == 15 && c->cache_alignment == 64)
		c->cache_alignment = 128;
	// x86_power is filled from leaf 0x80000007 in identify, not in the early pass, so this test
	// takes effect when intel_init calls the function again.
	if (c->x86_power & (1u << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
}

void intel_init(x86_cpu_info* c)
{
	// identify has zeroed the capability words since the early pass, so the early settings must be
	// made again.
	intel_early(c);
	if (c->family == 5) {
		c->f00f_bug = 1;
		if (!f00f_workaround_done) {
			f00f_workaround_done = true;
			f00f_idt_remap();
			printk(KERN_NOTICE "Intel Pentium with F0 0F bug - workaround enabled.\n");
		}
	}
	// The three numbers are packed into one for comparison: family 6, model 1, stepping 9 gives
	// 0x619, which is below 0x633, so SYSENTER is not used there.
	if ((c->family << 8 | c->model << 4 | c->stepping) < 0x633)
		clear_cpu_cap(c, X86_FEATURE_SEP);
	intel_p4_erratum_037(c);
	if (c->family == 15)
		set_cpu_cap(c, 3 * 32 + 7);
	if (c->family == 6)
		set_cpu_cap(c, 3 * 32 + 6);
	if (cpu_has(c, X86_FEATURE_XMM2))
		set_cpu_cap(c, 3 * 32 + 18);
	if (c->cpuid_level >= 4) {
		u32 a, b, cc, d;
		cpu_registers->cpuid(4, &a, &b, &cc, &d);
		// A zero cache type in the low five bits means that the leaf describes nothing, so one
		// core is assumed. Otherwise the top six bits hold the number of cores less one: a field
		// of 3 gives 4.
		c->max_cores = (a & 0x1f) ? (a >> 26) + 1 : 1;
	} else {
		c->max_cores = 1;
	}
	(void)intel_cache_info_init(c);
}

// Boards with the Elan SC4xx alias its clock-frequency registers into low
// memory through the configuration base address register, where a driver
// probing that memory changes the processor's speed: the alias goes.
constexpr u16 ELAN_CBAR = 0xfffc;
constexpr u32 ELAN_CBAR_ENABLED = 0x80000000, ELAN_CBAR_KEY = 0xcb;

void amd_elan_alias_remove(x86_cpu_info* c)
{
	// The port is read only on these two models, because on other machines it could belong to
	// different hardware.
	if (c->family != 4 || (c->model != 9 && c->model != 10))
		return;
	if (cpu_registers->port_in32(ELAN_CBAR) & ELAN_CBAR_ENABLED)
		cpu_registers->port_out32(ELAN_CBAR, ELAN_CBAR_KEY);
}

void amd_early(x86_cpu_info* c)
{
	if (c->x86_power & (1u << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	// The K6-2 (CXT core) and K6-III carry the two write-combining ranges.
	if (c->family == 5 && (c->model == 13 || c->model == 9 || (c->model == 8 && c->stepping >= 8)))
		set_cpu_cap(c, X86_FEATURE_K6_MTRR);
}

void amd_init(x86_cpu_info* c)
{
	// Run again for the same reason as in intel_init: the capability words were cleared after the
	// early pass.
	amd_early(c);
	clear_cpu_cap(c, 0 * 32 + 31);
	amd_elan_alias_remove(c);
	if (c->family == 5 && c->model == 0) {
		clear_cpu_cap(c, X86_FEATURE_APIC);
		set_cpu_cap(c, X86_FEATURE_PGE);
	}
	// Converts pages to MiB: with 4 KiB pages the shift is 8, so 16384 pages become 64.
	amd_k6_setup(c, num_physpages >> (20 - PAGE_SHIFT));
	amd_k7_setup(c);
	if (c->family < 6)
		clear_cpu_cap(c, X86_FEATURE_MCE);
	if (c->family >= 6)
		set_cpu_cap(c, X86_FEATURE_FXSAVE_LEAK);
	if (!c->model_id[0] && c->family == 15)
		strcpy(c->model_id, "Hammer");
	if (cpu_has(c, X86_FEATURE_XMM2))
		set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	cpu_cache_sizes_print(c);
	amd_cache_leaves_count(c);
}

// The model count in each row must equal the number of entries in its table, because
// table_model_name relies on it as the loop bound. Row order is also the order in which the
// identify hooks are tried on a processor without CPUID.
const cpu_vendor_record vendor_records[] = {
	{ "Intel", { "GenuineIntel", nullptr }, VENDOR_INTEL, intel_models, 4, intel_early, intel_init, nullptr },
	{ "AMD", { "AuthenticAMD", nullptr }, VENDOR_AMD, amd_models, 1, amd_early, amd_init, nullptr },
	{ "NSC", { "Geode by NSC", nullptr }, VENDOR_NSC, nullptr, 0, nullptr, nsc_init, nullptr },
	{ "Cyrix", { "CyrixInstead", nullptr }, VENDOR_CYRIX, nullptr, 0, cyrix_early, cyrix_init, cyrix_identify },
	{ "Centaur", { "CentaurHauls", nullptr }, VENDOR_CENTAUR, nullptr, 0, centaur_early, centaur_init, nullptr },
	{ "Transmeta", { "GenuineTMx86", "TransmetaCPU" }, VENDOR_TRANSMETA, nullptr, 0, transmeta_early, transmeta_init,
	  nullptr },
	{ "UMC", { "UMC UMC UMC", nullptr }, VENDOR_UMC, umc_models, 1, nullptr, nullptr, nullptr },
};

void default_init(x86_cpu_info* c)
{
	// A negative level means that CPUID never answered, so the family found by the flag test is
	// all there is to name.
	if (!c->model_id[0] && c->cpuid_level < 0)
		strcpy(c->model_id, c->family == 3 ? "386" : "486");
}
const cpu_vendor_record default_record = { "Unknown", { nullptr, nullptr }, VENDOR_UNKNOWN,
	nullptr, 0, nullptr, default_init, nullptr };

// Written by cpu_early_identify and cpu_identify and read when the identity is printed.
// cpu_identify_core leaves it alone.
const cpu_vendor_record* this_vendor;
bool unknown_vendor_reported;
// Features switched off on the command line. identify applies this mask after the vendor hooks, so
// a bit set there again is still removed.
u32 cpu_caps_cleared[NCAPINTS];
int show_msr_count;

constexpr u32 EFLAGS_AC = 1u << 18, EFLAGS_ID = 1u << 21;

// Software can change EFLAGS.ID only where the CPUID instruction exists.
bool have_cpuid() { return cpu_registers->eflags_toggle(EFLAGS_ID); }

u32 src_cpuid_eax(u32 leaf)
{
	u32 a, b, c, d;
	cpu_registers->cpuid(leaf, &a, &b, &c, &d);
	return a;
}

// The record whose identification string the vendor id is.
const cpu_vendor_record* vendor_record_of(x86_cpu_info* c)
{
	for (const auto& r : vendor_records) {
		for (const char* id : r.ident) {
			// The whole string must match, and the match also sets c->vendor, which
			// table_model_name compares later.
			if (id && !strcmp(c->vendor_id, id)) {
				c->vendor = static_cast<u8>(r.vendor);
				return &r;
			}
		}
	}
	if (!unknown_vendor_reported) {
		unknown_vendor_reported = true;
		printk(KERN_ERR "CPU: vendor_id '%s' unknown, using generic init.\n", c->vendor_id);
		printk(KERN_ERR "CPU: Your system may be unstable.\n");
	}
	c->vendor = VENDOR_UNKNOWN;
	return &default_record;
}

// Reads the vendor string and the family, model and stepping, then returns the matching record. It
// overwrites cpuid_level and the vendor id, so it can be called again once a hook has switched
// CPUID on.
const cpu_vendor_record* vendor_detect(x86_cpu_info* c)
{
	u32 a, b, cc, d;
	cpu_registers_cpuid(0, &a, &b, &cc, &d);
	c->cpuid_level = static_cast<int>(a);
	// The string is spread over EBX, EDX and ECX in that order, so the last two are swapped
	// relative to the argument order.
	memcpy(c->vendor_id, &b, 4);
	memcpy(c->vendor_id + 4, &d, 4);
	memcpy(c->vendor_id + 8, &cc, 4);
	c->vendor_id[12] = 0;
	// Stands when leaf 1 is absent.
	c->family = 4;
	if (c->cpuid_level >= 1) {
		u32 t = 0, misc = 0, ecx = 0, edx = 0;
		cpu_registers_cpuid(1, &t, &misc, &ecx, &edx);
		c->family = (t >> 8) & 0xf;
		c->model = (t >> 4) & 0xf;
		c->stepping = t & 0xf;
		// The extended family is added only when the base field is 0xf, and the extended model
		// only from family 6 on. EAX 0x106a5 gives family 6, model 0xa + 0x10 = 0x1a and stepping
		// 5.
		if (c->family == 0xf)
			c->family += (t >> 20) & 0xff;
		if (c->family >= 6)
			c->model += ((t >> 16) & 0xf) << 4;
		if (ecx & (1u << 19)) {
			c->clflush_size = ((misc >> 8) & 0xff) * 8;
			c->cache_alignment = c->clflush_size;
		}
	}
	return vendor_record_of(c);
}

// A processor without CPUID: a 386 cannot toggle EFLAGS.AC.  The records
// with an identify hook then look for their own processors (the Cyrix
// one also switches CPUID on where it can).
const cpu_vendor_record* vendor_probe_without_cpuid(x86_cpu_info* c)
{
	c->family = cpu_registers->eflags_toggle(EFLAGS_AC) ? 4 : 3;
	for (const auto& r : vendor_records) {
		if (!r.identify)
			continue;
		// Emptied before each hook, so that a nonempty string afterwards shows that this hook
		// recognised the processor.
		c->vendor_id[0] = 0;
		r.identify(c);
		if (c->vendor_id[0])
			return have_cpuid() ? vendor_detect(c) : vendor_record_of(c);
	}
	return &default_record;
}

const char* table_model_name(const cpu_vendor_record* v, const x86_cpu_info* c)
{
	// The name arrays have 16 entries, so larger model numbers, which the extended field can
	// produce, must not be used as an index.
	if (!v || c->model >= 16)
		return nullptr;
	for (unsigned i = 0; i < v->nmodels; i++) {
		const model_names& m = v->models[i];
		if (m.vendor == c->vendor && m.family == c->family)
			return m.names[c->model];
	}
	return nullptr;
}

void hypervisor_detect(x86_cpu_info* c)
{
	c->hypervisor_vendor = 0;
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR))
		return;
	u32 a, sig[3];
	// Here the signature runs in EBX, ECX, EDX order, unlike the vendor string of leaf 0. It has
	// no terminator, hence memcmp over 12 bytes.
	cpu_registers_cpuid(0x40000000, &a, &sig[0], &sig[1], &sig[2]);
	if (!memcmp(sig, "VMwareVMware", 12)) {
		c->hypervisor_vendor = 1;
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_TSC_RELIABLE);
	}
}

int __init clearcpuid_setup(char* arg)
{
	int bit;
	// Bit numbers count through all capability words: 37 is word 1, bit 5. Numbers outside the
	// array are refused before they are used as an index.
	if (get_option(&arg, &bit) && bit >= 0 && bit < NCAPINTS * 32) {
		setup_clear_cpu_cap(bit);
		cpu_caps_cleared[bit / 32] |= 1u << (bit % 32);
		return 1;
	}
	return 0;
}
__setup("clearcpuid=", clearcpuid_setup);

int __init nofxsr_setup(char*)
{
	// XMM goes together with FXSR, since the SSE registers are saved with the FXSAVE instruction.
	// The mask repeats both bits for the later identify call.
	setup_clear_cpu_cap(X86_FEATURE_FXSR);
	setup_clear_cpu_cap(X86_FEATURE_XMM);
	cpu_caps_cleared[0] |= (1u << 24) | (1u << 25);
	return 1;
}
__setup("nofxsr", nofxsr_setup);

int __init nosep_setup(char*)
{
	setup_clear_cpu_cap(X86_FEATURE_SEP);
	cpu_caps_cleared[0] |= 1u << 11;
	return 1;
}
__setup("nosep", nosep_setup);

int __init noclflush_setup(char*)
{
	setup_clear_cpu_cap(X86_FEATURE_CLFLSH);
	cpu_caps_cleared[0] |= 1u << 19;
	return 1;
}
__setup("noclflush", noclflush_setup);

bool serial_number_disable = true;
int __init serialnumber_setup(char*)
{
	serial_number_disable = false;
	return 1;
}
__setup("serialnumber", serialnumber_setup);

} // namespace

// Early Pentium Pro steppings may corrupt data written to the 256 KiB at
// 0x70000000 (erratum 50): the boot keeps that range out of use.
bool ppro_with_ram_bug()
{
	const x86_cpu_info* c = &boot_cpu_data;
	if (c->vendor != VENDOR_INTEL || c->family != 6 || c->model != 1 || c->stepping >= 8)
		return false;
	printk(KERN_INFO "Pentium Pro with Errata#50 detected. Taking evasive action.\n");
	return true;
}

unsigned cachesize_override;
namespace {
int __init cachesize_setup(char* arg)
{
	cachesize_override = static_cast<unsigned>(simple_strtoul(arg, nullptr, 0));
	return 1;
}
__setup("cachesize=", cachesize_setup);

int __init no_hlt_setup(char*)
{
	// identify carries this value over, but cpu_early_identify sets it to 1, so the option has to
	// be parsed after that early pass.
	boot_cpu_data.hlt_works_ok = 0;
	return 1;
}
__setup("no-hlt", no_hlt_setup);

bool no387_given;
int __init no387_setup(char*)
{
	no387_given = true;
	boot_cpu_data.fpu_present = 0;
	return 1;
}
__setup("no387", no387_setup);

int __init show_msr_setup(char* arg)
{
	int n;
	if (get_option(&arg, &n) && n > 0)
		show_msr_count = n;
	return 1;
}
__setup("show_msr=", show_msr_setup);

void msr_ranges_print()
{
	static const u32 ranges[][2] = {
		{ 0, 0x418 }, { 0xC0000000, 0xC000040B }, { 0xC0010000, 0xC0010142 }, { 0xC0011000, 0xC001103B },
	};
	for (const auto& r : ranges) {
		// The upper bound is exclusive, and registers whose read faults are passed over.
		for (u32 msr = r[0]; msr < r[1]; msr++) {
			u64 v;
			if (msr_read_safe(msr, &v))
				printk(KERN_INFO " MSR%08x: %016llx\n", msr, v);
		}
	}
}

} // namespace

// A reduced first pass: it sets defaults, finds the vendor, reads the leaf 1 feature words and
// runs the early hook. identify later resets most of these fields and fills them in full.
void __init cpu_early_identify()
{
	x86_cpu_info* c = &boot_cpu_data;
	printk("KERNEL supported cpus:\n");
	for (const auto& r : vendor_records)
		for (const char* id : r.ident)
			if (id)
				printk("  %s %s\n", r.name, id);
	c->clflush_size = 32;
	c->cache_alignment = 32;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;
	c->hlt_works_ok = 1;
	// -1 stands for no CPUID; the tests for a level of at least 0 elsewhere depend on it.
	c->cpuid_level = -1;
	if (!have_cpuid())
		this_vendor = vendor_probe_without_cpuid(c);
	// Asked a second time because the probe may just have enabled CPUID. If it did not,
	// this_vendor keeps the probe's answer.
	if (!have_cpuid())
		return;
	this_vendor = vendor_detect(c);
	if (c->cpuid_level >= 1) {
		u32 a, b, cc, d;
		cpu_registers_cpuid(1, &a, &b, &cc, &d);
		c->x86_capability[0] = d;
		c->x86_capability[4] = cc;
	}
	if (this_vendor->early)
		this_vendor->early(c);
}

namespace {
// Fills the whole record from scratch. Fields are reset, the vendor is found, the standard and
// extended leaves are read, and the vendor hooks correct the result. User overrides and the
// cleared-feature masks come last, so that the hooks cannot undo them. It returns the vendor
// record and leaves this_vendor to the caller.
const cpu_vendor_record* identify(x86_cpu_info* c)
{
	const cpu_vendor_record* vendor = &default_record;
	int fpu = c->fpu_present;
	u8 hlt = c->hlt_works_ok;
	c->loops_per_jiffy = loops_per_jiffy;
	c->cache_size = -1;
	c->vendor = VENDOR_UNKNOWN;
	c->model = c->stepping = 0;
	c->vendor_id[0] = 0;
	c->model_id[0] = 0;
	c->max_cores = 1;
	c->extended_cpuid_level = 0;
	c->cpuid_level = -1;
	c->cache_alignment = 32;
	c->clflush_size = 32;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->fpu_present = fpu;
	c->hlt_works_ok = hlt;

	if (!have_cpuid())
		vendor = vendor_probe_without_cpuid(c);
	// (A Cyrix processor may have had CPUID switched on by the probe.)
	if (have_cpuid()) {
		vendor = vendor_detect(c);
		u32 a, b, cc, d;
		if (c->cpuid_level >= 1) {
			cpu_registers_cpuid(1, &a, &b, &cc, &d);
			c->x86_capability[0] = d;
			c->x86_capability[4] = cc;
			c->apicid = c->initial_apicid = (b >> 24) & 0xff;
		}
		u32 xlvl = src_cpuid_eax(0x80000000);
		// A processor without extended leaves may answer with unrelated data, so the upper half
		// must read 0x8000. With 0x80000008, both the power leaf and the three name leaves below
		// are read.
		if ((xlvl & 0xffff0000) == 0x80000000 && xlvl > 0x80000000) {
			c->extended_cpuid_level = xlvl;
			cpu_registers_cpuid(0x80000001, &a, &b, &cc, &d);
			c->x86_capability[1] = d;
			c->x86_capability[6] = cc;
			if (xlvl > 0x80000006) {
				cpu_registers_cpuid(0x80000007, &a, &b, &cc, &d);
				c->x86_power = d;
			}
			if (xlvl > 0x80000003) {
				u32* v = reinterpret_cast<u32*>(c->model_id);
				cpu_registers_cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
				cpu_registers_cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
				cpu_registers_cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
				// Three leaves of 16 bytes fill exactly 48 bytes, so the terminator goes at index
				// 48 and model_id must hold at least 49.
				c->model_id[48] = 0;
				char* p = c->model_id;
				while (*p == ' ')
					p++;
				// Some processors pad the name with leading blanks. The ranges overlap, so memmove
				// is needed, and the extra byte moves the terminator too.
				if (p != c->model_id)
					memmove(c->model_id, p, strlen(p) + 1);
			}
		}
		// The scattered bit: "ida" from leaf 6 EAX bit 1.
		if (c->cpuid_level >= 6 && (src_cpuid_eax(6) & 0x2))
			set_cpu_cap(c, X86_FEATURE_IDA);
		clear_cpu_cap(c, X86_FEATURE_NOPL);
	}
	if (vendor->identify)
		vendor->identify(c);
	if (vendor->init)
		vendor->init(c);
	// The processor serial number stays off unless asked for.
	u64 psn;
	if (cpu_has(c, X86_FEATURE_PN) && serial_number_disable && cpu_registers->msr_read(0x119, &psn) &&
	    cpu_registers->msr_write(0x119, psn | 1u << 21)) {
		printk(KERN_NOTICE "CPU serial number disabled.\n");
		clear_cpu_cap(c, X86_FEATURE_PN);
		// Switching the serial number off can lower the highest leaf, so the level is read again.
		c->cpuid_level = static_cast<int>(src_cpuid_eax(0));
	}
	if (cachesize_override)
		c->cache_size = static_cast<int>(cachesize_override);
	// Reached with an empty name when neither the extended leaves nor a hook supplied one. Without
	// a table entry, family 6 model 0x1a becomes "06/1a".
	if (!c->model_id[0]) {
		const char* n = table_model_name(vendor, c);
		if (n)
			strcpy(c->model_id, n);
		else
			snprintf(c->model_id, sizeof(c->model_id), "%02x/%02x", c->family, c->model);
	}
	if (c->cpuid_level >= 0)
		hypervisor_detect(c);
	// Must follow each step that sets capabilities, or a feature disabled by the user would come
	// back.
	for (int i = 0; i < NCAPINTS; i++)
		c->x86_capability[i] &= ~(cpu_caps_cleared[i] | cleared_cpu_caps[i]);
	if (no387_given)
		c->fpu_present = 0;
	return vendor;
}
} // namespace

const char* cpu_identify_core(x86_cpu_info* c)
{
	return identify(c)->name;
}

void cpu_identify(x86_cpu_info* c)
{
	this_vendor = identify(c);
	// Comes after identification because the machine-check set-up is handed the completed record.
	mce_init_for_cpu(c);
}

void cpu_print_identity(const x86_cpu_info* c)
{
	const char* vendor = nullptr;
	if (c->vendor < VENDOR_UNKNOWN && this_vendor)
		vendor = this_vendor->name;
	else if (c->cpuid_level >= 0)
		vendor = c->vendor_id;
	// The vendor is left out when the model name already begins with it, so that it is not printed
	// twice.
	if (vendor && strncmp(c->model_id, vendor, strlen(vendor)))
		printk("%s ", vendor);
	if (c->model_id[0])
		printk("%s", c->model_id);
	else
		printk("%d86", c->family);
	if (c->stepping || c->cpuid_level >= 0)
		printk(" stepping %02x\n", c->stepping);
	else
		printk("\n");
	if (show_msr_count > 0)
		msr_ranges_print();
}


void __init boot_cpu_identify()
{
	cpu_identify(&boot_cpu_data);
	// (No platform hook applies on this system.)
	vdso_image_install();
}

// Identifies the boot processor, stops on hardware the kernel cannot run on, and patches the
// kernel text last, when the feature bits are final.
void __init boot_cpu_bug_check()
{
	x86_cpu_info* c = &boot_cpu_data;
	boot_cpu_identify();
	printk("CPU: ");
	cpu_print_identity(c);
	if (c->family == 3)
		panic("Kernel requires i486+ for 'invlpg' and other features");
	// Built for the 586 instruction set: the time-stamp counter and the
	// 8-byte compare-exchange are used without checks.
	// (notsc only stops the kernel from using a TSC that is there.)
	bool tsc = cpu_has(c, X86_FEATURE_TSC) || (cleared_cpu_caps[0] & (1u << X86_FEATURE_TSC));
	// A TSC hidden by an option still counts as present, because its bit is then found among the
	// cleared capabilities.
	if (c->family < 5 || !tsc || !cpu_has(c, X86_FEATURE_CX8))
		panic("Kernel requires a 586-class processor with TSC and CMPXCHG8B");
	if (!c->fpu_present) {
		printk(KERN_EMERG "No coprocessor found and no math emulation present.\n");
		printk(KERN_EMERG "Giving up.\n");
		cpu_halt_forever();
	}
	if (fpu_fdiv_bug_check()) {
		c->fdiv_bug = 1;
		printk("Hmm, FPU with FDIV bug.\n");
	}
	printk(KERN_INFO "Checking 'hlt' instruction... ");
	if (!c->hlt_works_ok) {
		printk("disabled\n");
	} else if (!irq_desc[0].action || irqs_disabled()) {
		// Nothing would wake the processor: the timer is not running yet.
		printk("skipped, no timer interrupt yet\n");
	} else {
		// Each halt returns only when an interrupt arrives, which is why the branch above requires
		// a timer handler and enabled interrupts.
		for (int i = 0; i < 4; i++)
			asm volatile("hlt");
		printk("OK.\n");
	}
	alternatives_apply_at_boot();
}
