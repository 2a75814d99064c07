// /proc/cpuinfo: what the identification found about the one processor.
#include <asm/processor.h>
#include <asm/timer.h>
#include <zuvex/init.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>

namespace {

// Produces the processor report as a seq_file with a single record. Init creates the proc entry,
// open ties it to `cpuinfo_ops`, and the iterator hands `boot_cpu_data` to `cpuinfo_show`, which
// formats the whole text in one call. The flags and power-management lines come from walking
// constant tables against the processor's bit fields, so naming a new bit is a table change. This
// code only reads the processor data.
struct cap_name {
	u16 bit;        // word * 32 + bit
	const char* name;
};

// W(4, 19) gives 4 * 32 + 19 = 147, the number `cpu_has` takes for sse4_1.
constexpr int W(int word, int bit) { return word * 32 + bit; }

// Capability names in capability order; bits without a name are not shown.
constexpr cap_name cap_names[] = {
	{ W(0, 0), "fpu" }, { W(0, 1), "vme" }, { W(0, 2), "de" }, { W(0, 3), "pse" }, { W(0, 4), "tsc" },
	{ W(0, 5), "msr" }, { W(0, 6), "pae" }, { W(0, 7), "mce" }, { W(0, 8), "cx8" }, { W(0, 9), "apic" },
	{ W(0, 11), "sep" }, { W(0, 12), "mtrr" }, { W(0, 13), "pge" }, { W(0, 14), "mca" }, { W(0, 15), "cmov" },
	{ W(0, 16), "pat" }, { W(0, 17), "pse36" }, { W(0, 18), "pn" }, { W(0, 19), "clflush" }, { W(0, 21), "dts" },
	{ W(0, 22), "acpi" }, { W(0, 23), "mmx" }, { W(0, 24), "fxsr" }, { W(0, 25), "sse" }, { W(0, 26), "sse2" },
	{ W(0, 27), "ss" }, { W(0, 28), "ht" }, { W(0, 29), "tm" }, { W(0, 30), "ia64" }, { W(0, 31), "pbe" },
	{ W(1, 11), "syscall" }, { W(1, 19), "mp" }, { W(1, 20), "nx" }, { W(1, 22), "mmxext" },
	{ W(1, 25), "fxsr_opt" }, { W(1, 26), "pdpe1gb" }, { W(1, 27), "rdtscp" }, { W(1, 29), "lm" },
	{ W(1, 30), "3dnowext" }, { W(1, 31), "3dnow" },
	{ W(2, 0), "recovery" }, { W(2, 1), "longrun" }, { W(2, 3), "lrti" },
	{ W(3, 0), "cxmmx" }, { W(3, 1), "k6_mtrr" }, { W(3, 2), "cyrix_arr" }, { W(3, 3), "centaur_mcr" },
	{ W(3, 8), "constant_tsc" }, { W(3, 9), "up" }, { W(3, 11), "arch_perfmon" }, { W(3, 12), "pebs" },
	{ W(3, 13), "bts" }, { W(3, 16), "rep_good" }, { W(3, 20), "nopl" }, { W(3, 21), "amdc1e" },
	{ W(3, 22), "xtopology" }, { W(3, 23), "tsc_reliable" }, { W(3, 24), "nonstop_tsc" },
	{ W(4, 0), "pni" }, { W(4, 1), "pclmulqdq" }, { W(4, 2), "dtes64" }, { W(4, 3), "monitor" },
	{ W(4, 4), "ds_cpl" }, { W(4, 5), "vmx" }, { W(4, 6), "smx" }, { W(4, 7), "est" }, { W(4, 8), "tm2" },
	{ W(4, 9), "ssse3" }, { W(4, 10), "cid" }, { W(4, 12), "fma" }, { W(4, 13), "cx16" }, { W(4, 14), "xtpr" },
	{ W(4, 15), "pdcm" }, { W(4, 18), "dca" }, { W(4, 19), "sse4_1" }, { W(4, 20), "sse4_2" },
	{ W(4, 21), "x2apic" }, { W(4, 25), "aes" }, { W(4, 26), "xsave" }, { W(4, 28), "avx" },
	{ W(4, 31), "hypervisor" },
	{ W(5, 2), "rng" }, { W(5, 3), "rng_en" }, { W(5, 6), "ace" }, { W(5, 7), "ace_en" }, { W(5, 8), "ace2" },
	{ W(5, 9), "ace2_en" }, { W(5, 10), "phe" }, { W(5, 11), "phe_en" }, { W(5, 12), "pmm" },
	{ W(5, 13), "pmm_en" },
	{ W(6, 0), "lahf_lm" }, { W(6, 1), "cmp_legacy" }, { W(6, 2), "svm" }, { W(6, 3), "extapic" },
	{ W(6, 4), "cr8_legacy" }, { W(6, 5), "abm" }, { W(6, 6), "sse4a" }, { W(6, 7), "misalignsse" },
	{ W(6, 8), "3dnowprefetch" }, { W(6, 9), "osvw" }, { W(6, 10), "ibs" }, { W(6, 11), "sse5" },
	{ W(6, 12), "skinit" }, { W(6, 13), "wdt" },
	{ W(7, 0), "ida" },
	{ W(8, 0), "tpr_shadow" }, { W(8, 1), "vnmi" }, { W(8, 2), "flexpriority" }, { W(8, 3), "ept" },
	{ W(8, 4), "vpid" },
};

// Compares each entry with the one before it. Equal neighbours fail too, so a bit listed twice
// stops the build just as a misplaced one does.
constexpr bool cap_names_ascending()
{
	for (unsigned i = 1; i < sizeof(cap_names) / sizeof(cap_names[0]); i++)
		if (cap_names[i - 1].bit >= cap_names[i].bit)
			return false;
	return true;
}
static_assert(cap_names_ascending(), "the flags line lists capabilities in bit order");
// 288 is 9 * 32: the table covers words 0 to 8, and a change in the number of capability words
// stops the build here until the table is looked at again.
static_assert(W(NCAPINTS, 0) == 288);

// Power-management bits 0-8; bit 8 has a name that prints as nothing.
constexpr const char* power_names[] = { "ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate", "" };

const char* yes_no(bool v) { return v ? "yes" : "no"; }

int cpuinfo_show(seq_stream* m, void* v)
{
	auto* c = static_cast<const x86_cpu_info*>(v);
	// An empty vendor or model string shows as "unknown", so the field never appears blank.
	seq_printf(m, "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\nmodel name\t: %s\n", 0u,
		c->vendor_id[0] ? c->vendor_id : "unknown", c->family, c->model,
		c->model_id[0] ? c->model_id : "unknown");
	// Stepping 0 is ambiguous: with a negative `cpuid_level` it counts as not known, otherwise it
	// is a real 0. A nonzero stepping is printed whatever the level.
	if (!c->stepping && c->cpuid_level < 0)
		seq_puts(m, "stepping\t: unknown\n");
	else
		seq_printf(m, "stepping\t: %d\n", c->stepping);
	// The fraction is padded to three digits: 1000005 kHz prints as 1000.005, where a plain %u
	// would give 1000.5.
	if (cpu_has(c, X86_FEATURE_TSC))
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", static_cast<unsigned>(cpu_khz / 1000),
			static_cast<unsigned>(cpu_khz % 1000));
	// A negative size leaves the line out; 0 is still printed.
	if (c->cache_size >= 0)
		seq_printf(m, "cache size\t: %d KB\n", c->cache_size);
	// `hlt_works_ok` is inverted because its line reports a bug, while `wp_works_ok` is printed as
	// it stands. `fpu_present` answers both fpu lines.
	seq_printf(m,
		"fdiv_bug\t: %s\nhlt_bug\t\t: %s\nf00f_bug\t: %s\ncoma_bug\t: %s\nfpu\t\t: %s\nfpu_exception\t: %s\n"
		"cpuid level\t: %d\nwp\t\t: %s\n",
		yes_no(c->fdiv_bug), yes_no(!c->hlt_works_ok), yes_no(c->f00f_bug), yes_no(c->coma_bug),
		yes_no(c->fpu_present), yes_no(c->fpu_present), c->cpuid_level, yes_no(c->wp_works_ok));
	seq_puts(m, "flags\t\t:");
	// Each name brings its own leading space, and the newline that ends the list is at the start
	// of the bogomips format.
	for (const cap_name& n : cap_names)
		if (cpu_has(c, n.bit))
			seq_printf(m, " %s", n.name);
	// Integer arithmetic, cut off rather than rounded: 2394012 loops give 2394012 / 500 = 4788 and
	// 478802 % 100 = 2, printed as 4788.02.
	seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / 500, (c->loops_per_jiffy / 5) % 100);
	seq_printf(m, "clflush size\t: %u\n", c->clflush_size);
	seq_puts(m, "power management:");
	for (int i = 0; i < 32; i++) {
		if (!(c->x86_power & (1u << i)))
			continue;
		// Bit 8 is inside the table but empty, so it adds neither text nor space. Bits from 9 up
		// have no entry and print as their number, for example " [9]".
		if (i < static_cast<int>(sizeof(power_names) / sizeof(power_names[0])))
			seq_printf(m, "%s%s", power_names[i][0] ? " " : "", power_names[i]);
		else
			seq_printf(m, " [%d]", i);
	}
	seq_puts(m, "\n\n");
	return 0;
}

// One record: the boot processor at position 0.
void* cpuinfo_start(seq_stream*, loff_t* pos) { return *pos ? nullptr : &boot_cpu_data; }
// The position must move even though no record follows: a later `cpuinfo_start` then sees 1 and
// returns null, which ends the read. Left at 0, it would offer the same record again.
void* cpuinfo_next(seq_stream*, void*, loff_t* pos)
{
	++*pos;
	return nullptr;
}
// Nothing to undo, since `cpuinfo_start` takes no lock or reference.
void cpuinfo_stop(seq_stream*, void*) {}

const seq_ops cpuinfo_ops = { .start = cpuinfo_start, .stop = cpuinfo_stop, .next = cpuinfo_next,
	.show = cpuinfo_show };

int cpuinfo_open(inode*, file* f) { return seq_open(f, &cpuinfo_ops); }

const file_ops cpuinfo_fops = { .llseek = seq_lseek, .read = seq_read, .open = cpuinfo_open, .release = seq_release };

// The result of `proc_create` is dropped on purpose, so initialisation reports success even when
// the entry could not be made.
int proc_cpuinfo_init()
{
	(void)proc_create("cpuinfo", 0, nullptr, &cpuinfo_fops);
	return 0;
}
device_initcall(proc_cpuinfo_init);

} // namespace
