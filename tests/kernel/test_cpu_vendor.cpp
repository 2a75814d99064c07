// The vendor set-up steps that consult model-specific registers, on
// crafted processor records and a register source of crafted answers: a
// small MSR file (a register may be absent) and CPUID leaf 0; and whole
// identifications of crafted processors of every vendor row QEMU cannot
// be (below).
#include "log_capture.h"
#include <asm/dma.h>
#include <asm/processor.h>
#include <zuvex/delay.h>
#include <zuvex/mm.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>

namespace {

// Runs processor set-up code against fake hardware by pointing the global `cpu_registers` at a
// table of fake functions, then compares the scratch record and the fake registers with a table
// row. The single-step tests use `fake_source`, backed by `msrs` and `fake_leaf0_level`. The whole
// identifications use `fake_processor_source`, backed by `fp`, which also models ports, EFLAGS,
// PCI and CR0. The fake state is shared and keeps what the code under test wrote, so each row
// reloads it before the run and the checks read it afterwards. The native source has to be back in
// `cpu_registers` when a test ends.
struct fake_msr {
	u32 msr;
	u64 value;
	bool present;
	unsigned writes;
};

constexpr unsigned NMSR = 4;
// A zeroed slot counts as an absent register, because `present` is then false. The step tests fill
// slot 0 alone.
fake_msr msrs[NMSR];
// What leaf 0 reports as the highest CPUID level. It is kept different from the level stored in
// the record, so that a re-read shows up in `cpuid_level`.
u32 fake_leaf0_level;

// Returns the live slot, so a write through the pointer is what later reads and the test itself
// see. Checking `present` first keeps empty slots, whose number is 0, from matching a request for
// register 0.
fake_msr* find(u32 msr)
{
	for (fake_msr& m : msrs)
		if (m.present && m.msr == msr)
			return &m;
	return nullptr;
}

void fake_cpuid(u32 leaf, u32* a, u32* b, u32* c, u32* d)
{
	*a = leaf == 0 ? fake_leaf0_level : 0;
	*b = *c = *d = 0;
}
bool fake_read(u32 msr, u64* v)
{
	// An absent register reads as 0 and returns false, so the code under test can tell it from a
	// register that holds 0.
	fake_msr* m = find(msr);
	*v = m ? m->value : 0;
	return m != nullptr;
}
bool fake_write(u32 msr, u64 v)
{
	fake_msr* m = find(msr);
	if (!m)
		return false;
	m->value = v;
	// Counts each write to an existing register, even one that stores the same value. That is how
	// the tests notice a needless write which the value alone would hide.
	m->writes++;
	return true;
}
// The three functions cover CPUID and MSR access. There is no fake behind the port, EFLAGS or PCI
// hooks here, so a step that needs those belongs with `fake_processor_source`.
const cpu_register_source fake_source = { fake_cpuid, fake_read, fake_write };

// Puts the native source back on any way out of the scope. It restores that fixed source and not
// the previous pointer, so guards must not be nested.
struct source_guard {
	source_guard() { cpu_registers = &fake_source; }
	~source_guard() { cpu_registers = &native_cpu_registers; }
};

struct msr_case {
	const char* what;
	u8 vendor, family, model, stepping;
	bool sse;                 // the record has SSE before the step
	u32 msr;
	bool present;
	// For a row whose register is absent both values are still compared, so they have to be equal.
	u64 before, after;        // the register's value before and after
	// 10 means the level was read again from leaf 0 after the limit was lifted; 2 means the record
	// kept its starting level.
	int level_after;          // cpuid_level afterwards
	bool sse_after;
};

constexpr u32 MISC = 0x1a0, HWCR = 0xc0010015, CLK = 0xc001001b;
constexpr u64 LIMIT = 1ull << 22, PREFETCH_OFF = 1ull << 9, SSE_OFF = 1ull << 15;

// Intel rows go through both Intel steps, so `after` must allow for each of them. In the first row
// 0x400001 loses bit 22 and becomes 1, the level goes from 2 to 10, and the erratum step adds
// nothing because the family is 6. In the C0 row bit 22 is clear, so the level stays 2 and just
// bit 9 is added.
constexpr msr_case cases[] = {
	// The CPUID limit: cleared on later family-6 models and above.
	{ "cpuid limit, family 6 model 13", VENDOR_INTEL, 6, 13, 0, false, MISC, true, LIMIT | 1, 1, 10, false },
	{ "cpuid limit, family 15", VENDOR_INTEL, 15, 2, 0, false, MISC, true, LIMIT, 0, 10, false },
	{ "cpuid limit, family 6 model 12 keeps it", VENDOR_INTEL, 6, 12, 0, false, MISC, true, LIMIT, LIMIT, 2, false },
	{ "cpuid limit not set", VENDOR_INTEL, 6, 15, 0, false, MISC, true, 1, 1, 2, false },
	{ "cpuid limit, no register", VENDOR_INTEL, 6, 15, 0, false, MISC, false, 0, 0, 2, false },
	// P4 erratum 037: the prefetcher goes off on the C0 stepping only.
	{ "erratum 037, C0 Xeon", VENDOR_INTEL, 15, 1, 1, false, MISC, true, 0, PREFETCH_OFF, 2, false },
	{ "erratum 037, already off", VENDOR_INTEL, 15, 1, 1, false, MISC, true, PREFETCH_OFF, PREFETCH_OFF, 2, false },
	{ "erratum 037, stepping 2", VENDOR_INTEL, 15, 1, 2, false, MISC, true, 0, 0, 2, false },
	// K7: SSE switched back on for models 6-10.
	{ "K7 SSE, model 6", VENDOR_AMD, 6, 6, 0, false, HWCR, true, SSE_OFF | 3, 3, 2, true },
	{ "K7 SSE, model 10", VENDOR_AMD, 6, 10, 0, false, HWCR, true, SSE_OFF, 0, 2, true },
	{ "K7 SSE already on", VENDOR_AMD, 6, 6, 0, true, HWCR, true, SSE_OFF, SSE_OFF, 2, true },
	{ "K7 SSE, model 5", VENDOR_AMD, 6, 5, 0, false, HWCR, true, SSE_OFF, SSE_OFF, 2, false },
	{ "K7 SSE, no register", VENDOR_AMD, 6, 7, 0, false, HWCR, false, 0, 0, 2, false },
	// K7 clock control: bits 20-31 become 0x200 from model 8 stepping 1.
	{ "CLK_CTL, model 8 stepping 1", VENDOR_AMD, 6, 8, 1, true, CLK, true, 0x1234567800012345ull,
	  0x1234567820012345ull, 2, true },
	{ "CLK_CTL, model 10", VENDOR_AMD, 6, 10, 0, true, CLK, true, 0xfff00000, 0x20000000, 2, true },
	{ "CLK_CTL already right", VENDOR_AMD, 6, 10, 0, true, CLK, true, 0x200abcde, 0x200abcde, 2, true },
	{ "CLK_CTL, model 8 stepping 0", VENDOR_AMD, 6, 8, 0, true, CLK, true, 0xfff00000, 0xfff00000, 2, true },
};

void msr_steps_follow_the_table(ktest_ctx* t)
{
	// Declared outside the loop, so the fake stays installed for the whole table and the native
	// source returns when the function ends.
	source_guard g;
	for (const msr_case& c : cases) {
		// Drops the register and the write count left by the previous row.
		memset(msrs, 0, sizeof(msrs));
		msrs[0] = { c.msr, c.before, c.present, 0 };
		// Must differ from the 2 given to `rec.cpuid_level` below, or a re-read of the level could
		// not be seen.
		fake_leaf0_level = 10;
		x86_cpu_info rec = {};
		rec.vendor = c.vendor;
		rec.family = c.family;
		rec.model = c.model;
		rec.stepping = c.stepping;
		rec.cpuid_level = 2;
		// The AMD step is expected to leave the register alone when the record already has SSE, so
		// the capability has to be in place before the step runs.
		if (c.sse)
			set_cpu_cap(&rec, X86_FEATURE_XMM);
		if (c.vendor == VENDOR_INTEL) {
			intel_cpuid_limit_clear(&rec);
			intel_p4_erratum_037(&rec);
		} else {
			amd_k7_setup(&rec);
			KT_EXPECT(t, cpu_has(&rec, X86_FEATURE_K7));
		}
		// Read straight from the slot and not through `find`, so rows with an absent register can
		// be compared as well.
		u64 now = msrs[0].value;
		if (now != c.after)
			ktest_fail(t, __FILE__, __LINE__, "%s: register %llx, want %llx", c.what, now, c.after);
		// Looks at the write count just where the value should stay the same. Where a change is
		// expected, the final value decides and the number of writes is not checked.
		if (c.before == c.after && msrs[0].writes)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u writes of an unchanged register", c.what, msrs[0].writes);
		if (rec.cpuid_level != c.level_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: cpuid level %d, want %d", c.what, rec.cpuid_level, c.level_after);
		if (cpu_has(&rec, X86_FEATURE_XMM) != c.sse_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: sse %d, want %d", c.what, cpu_has(&rec, X86_FEATURE_XMM), c.sse_after);
	}
}

// K6 write allocation over the installed memory: the old layout (MiB/4 in
// bits 1-7, enable bit 0, at most 508 MiB) up to model 8 stepping 7, the
// new one (MiB/4 from bit 22, enable bit 16, at most 4092 MiB) after; a
// firmware's own setting stays.
void k6_write_allocation_cases(ktest_ctx* t)
{
	struct k6_case {
		const char* what;
		u8 model, stepping;
		// Handed to the set-up as an argument, so the caps can be tested whatever memory the
		// machine has.
		unsigned long mbytes;
		u64 before, after;
	};
	// Old layout: 128 MiB / 4 = 32, shifted left by 1 is 0x40, and the enable bit makes 0x41, with
	// the upper half of the register kept. 1024 MiB would give 256, which does not fit seven bits,
	// so 127 is used. New layout: 256 / 4 = 64 at bit 22 plus 0x10000 gives 0x10010000. The model
	// 13 row starts at 0xffff, where bit 16 is still clear, so the low bits are replaced and not
	// taken for a firmware setting.
	static constexpr k6_case k6[] = {
		{ "old style, 128 MiB", 7, 0, 128, 0xabcd00000000ull, 0xabcd00000000ull | (32 << 1) | 1 },
		{ "old style capped", 8, 7, 1024, 0, (127 << 1) | 1 },
		{ "old style already set", 6, 2, 128, 0x41, 0x41 },
		{ "stepping B: timed, then old style", 6, 1, 64, 0, (16 << 1) | 1 },
		{ "new style, 256 MiB", 8, 8, 256, 0, (64u << 22) | 0x10000 },
		{ "new style, model 13", 13, 0, 64, 0xffff, (16u << 22) | 0x10000 },
		{ "new style capped", 9, 0, 8192, 0, (1023u << 22) | 0x10000 },
		{ "new style already set", 9, 0, 64, 0x10000, 0x10000 },
		{ "model 10 has none", 10, 0, 64, 0, 0 },
		{ "model 5 has none", 5, 0, 64, 0, 0 },
	};
	source_guard g;
	for (const k6_case& c : k6) {
		memset(msrs, 0, sizeof(msrs));
		// The register is present in all rows, including the models expected to ignore it, so a
		// stray write there is recorded and not refused.
		msrs[0] = { 0xc0000082, c.before, true, 0 };
		x86_cpu_info rec = {};
		rec.vendor = VENDOR_AMD;
		rec.family = 5;
		rec.model = c.model;
		rec.stepping = c.stepping;
		amd_k6_setup(&rec, c.mbytes);
		if (msrs[0].value != c.after)
			ktest_fail(t, __FILE__, __LINE__, "%s: WHCR %llx, want %llx", c.what, msrs[0].value, c.after);
		// Covers the rows already set by firmware and the models without the feature: neither may
		// write the register, not even with its own value.
		if (c.before == c.after && msrs[0].writes)
			ktest_fail(t, __FILE__, __LINE__, "%s: WHCR written", c.what);
	}
}

// ---- the vendor table: whole identifications of crafted processors ----
//
// A crafted processor answers CPUID (its vendor string, signature, leaf-1
// capabilities, a few further leaves), a small MSR file and the Cyrix
// configuration registers behind ports 0x22/0x23; `cpu_identify_core`
// then runs on a scratch record exactly as at boot.

struct leaf_answer {
	// A `leaf` of 0 marks an unused slot. Leaves 0 and 1 are answered from the row's own fields
	// before this list is searched, so an entry for them would have no effect.
	u32 leaf, a, b, c, d;
};
struct msr_value {
	u32 msr;
	u64 value;
};

// Rows name just what differs from the defaults, which describe a processor with no extra leaves,
// registers or side effects. Designated initialisers must follow the order of declaration, so a
// new field has to be placed where the rows can name it in sequence.
struct vendor_case {
	const char* what;
	// The processor.  No vendor string: CPUID is off until CCR4 bit 7
	// switches it on, and then answers as a Cyrix one.
	const char* vendor_string = nullptr;
	u32 level = 1, sig = 0, edx1 = 0;
	// 0 leaves leaf 0x80000000 unanswered, so it reads as zeros unless `leaves` lists it.
	u32 xlevel = 0;
	leaf_answer leaves[4] = {};
	const char* tmta_info = nullptr;     // the 64-byte information string
	u32 via_units = 0;                   // leaf 0xC0000001 EDX, less the enabled bits
	// The size must match `fake_processor::msrs`, since `fp_load` copies slot by slot. A number of
	// 0 marks an unused slot.
	msr_value msrs[3] = {};
	bool ac = true;                      // EFLAGS.AC toggles: a 486 or later
	bool cyrix = false;                  // the configuration registers and the 5/2 division
	u8 dir0 = 0, dir1 = 0;               // 0xfd, 0xfe: no device-id registers
	u8 ccr5 = 0;
	// The defaults are all ones, which is what a PCI configuration read returns when no device
	// answers.
	u16 pci_vendor = 0xffff, pci_device = 0xffff;
	u32 cbar = 0;                        // the 32-bit port 0xfffc
	// What identification makes of it.
	const char* record;
	u8 vendor, family, model, stepping;
	const char* name;
	// Masks and not whole words: the set bits must be present, the clear bits must be absent, and
	// the rest goes unchecked. Use `word0`, `word2` or `word5` to pin a complete word.
	u32 w0_set = 0, w0_clear = 0, w1_set = 0, w3_set = 0, w3_clear = 0;
	int cache_size = -1;
	msr_value msrs_after[3] = {};
	const char* lines[4] = {};
	const char* no_line = nullptr;       // must not appear
	// Has to name a register the row also lists in `msrs`, because the check fails when the
	// register cannot be found.
	u32 msr_unwritten = 0;               // an MSR that must see no write
	// Added to the starting CCR4 value of 0x02, so 0x80 here means the register must end at 0x82.
	u8 ccr4_set = 0;
	// 0 means CCR5 must still hold `ccr5`. A row that expects a non-zero `ccr5` to end at 0
	// therefore cannot be written this way.
	u8 ccr5_after = 0;
	bool coma = false, recalibrated = false, cr0_nw = false;
	const char* tsc_unstable = nullptr;
	int isa_dma_forced = 0;
	u32 word0 = 0, word2 = 0, word5 = 0;  // exact values where non-zero
	// Compared in all rows, so a row that gives a `cbar` must also say what becomes of it.
	u32 cbar_after = 0;
};

// Keeps the position within a 32-bit word and drops the word's index: capability 3 * 32 + 5 gives
// 0x20. The caller has to put the mask into the field for the right word.
constexpr u32 bit(int cap) { return 1u << (cap % 32); }
constexpr u32 TSC = bit(X86_FEATURE_TSC), CX8 = bit(X86_FEATURE_CX8), FPU = bit(X86_FEATURE_FPU);
constexpr u32 W0_BIT31 = 1u << 31;
constexpr u8 CCR2 = 0xc2, CCR3 = 0xc3, CCR4 = 0xe8, CCR5 = 0xe9, PCR0 = 0x20, DIR0 = 0xfe, DIR1 = 0xff;
// The upper four bits are 0, so registers from CCR4 up to 0xef start out closed to writes. The
// set-up has to open them and then put this exact value back.
constexpr u8 CCR3_START = 0x05;   // low bits that must come back unchanged

const char info_text[] = "Transmeta(tm) Crusoe(tm) test part: 64-byte information string..";
// `fp_cpuid` hands the text out as four leaves of 16 bytes, so it needs 64 characters plus the
// terminator. A shorter text would be read past its end.
static_assert(sizeof(info_text) == 65);

// Keep a Transmeta processor in the last row, because the randomisation test picks it by position.
// Expected register values show what is kept as well as what changes: for the WinChip C6,
// 0x1234500000800 becomes 0x1234500010382, so bit 11 is cleared, the bits of 0x10382 are set and
// the upper half survives.
constexpr vendor_case vendor_cases[] = {
	// Cyrix processors found through their configuration registers.
	{ .what = "6x86 without CPUID: CPUID switched on", .level = 1, .sig = 0x520, .edx1 = FPU | CX8,
	  .cyrix = true, .dir0 = 0x31, .dir1 = 0x14,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 5, .model = 2, .stepping = 4,
	  .name = "6x86 2x Core/Bus Clock", .w3_set = bit(X86_FEATURE_CYRIX_ARR),
	  .lines = { "Enabling CPUID on Cyrix processor.\n" }, .ccr4_set = 0x80, .coma = true },
	{ .what = "6x86L with the SLOP bit", .vendor_string = "CyrixInstead", .sig = 0x520, .cyrix = true,
	  .dir0 = 0x35, .dir1 = 0x22, .ccr5 = 0x03,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 5, .model = 4, .stepping = 2,
	  .name = "6x86L 3x Core/Bus Clock", .w3_set = bit(X86_FEATURE_CYRIX_ARR),
	  .lines = { "Recalibrating delay loop with SLOP bit reset\n" }, .ccr5_after = 0x01, .coma = true,
	  .recalibrated = true },
	{ .what = "Cx486DLC without device-id registers", .cyrix = true, .dir0 = 0xfd,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 4, .model = 1, .stepping = 0,
	  .name = "Cx486DLC" },
	{ .what = "Cx486S A step", .cyrix = true, .dir0 = 0xfe,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 4, .model = 1, .stepping = 0,
	  .name = "Cx486S" },
	{ .what = "Cx486DX2 (device-id registers, no CPUID)", .cyrix = true, .dir0 = 0x1b, .dir1 = 0x21,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 4, .model = 3, .stepping = 1,
	  .name = "Cx486DX2" },
	{ .what = "5x86", .vendor_string = "CyrixInstead", .sig = 0x420, .cyrix = true, .dir0 = 0x29, .dir1 = 0x11,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 4, .model = 2, .stepping = 1,
	  .name = "5x86 2x Core/Bus Clock" },
	{ .what = "6x86MX", .vendor_string = "CyrixInstead", .sig = 0x600, .edx1 = W0_BIT31, .cyrix = true,
	  .dir0 = 0x51, .dir1 = 0x03,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 6, .model = 1, .stepping = 3,
	  .name = "6x86MX 2x Core/Bus Clock", .w0_clear = W0_BIT31, .w3_set = bit(X86_FEATURE_CYRIX_ARR),
	  .coma = true },
	{ .what = "M II", .vendor_string = "CyrixInstead", .sig = 0x600, .xlevel = 0x80000001,
	  .leaves = { { 0x80000001, 0, 0, 0, 1u << 24 } }, .cyrix = true, .dir0 = 0x5a, .dir1 = 0x08,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 6, .model = 2, .stepping = 8,
	  .name = "M II 2.5x Core/Bus Clock", .w3_set = bit(X86_FEATURE_CYRIX_ARR) | bit(X86_FEATURE_CXMMX),
	  .coma = true },
	{ .what = "MediaGX on a 5520", .vendor_string = "CyrixInstead", .sig = 0x440, .cyrix = true,
	  .dir0 = 0x41, .dir1 = 0x20, .pci_vendor = 0x1078, .pci_device = 0x0002,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 4, .model = 1, .stepping = 0,
	  .name = "MediaGX 3x Core/Bus Clock", .cache_size = 16,
	  .lines = { "Working around Cyrix MediaGX virtual DMA bugs.\n" },
	  .tsc_unstable = "cyrix 5510/5520 detected", .isa_dma_forced = 2 },
	{ .what = "GXm (CPUID level 2) on a 5530", .vendor_string = "CyrixInstead", .level = 2, .sig = 0x540,
	  .cyrix = true, .dir0 = 0x44, .dir1 = 0x31, .pci_vendor = 0x1078, .pci_device = 0x0100,
	  .record = "Cyrix", .vendor = VENDOR_CYRIX, .family = 5, .model = 4, .stepping = 1,
	  .name = "05/04", .cache_size = 16,
	  .lines = { "Enable Memory-Write-back mode on Cyrix/NSC processor.\n",
		     "Enable Memory access reorder on Cyrix/NSC processor.\n" },
	  .ccr4_set = 0x38, .cr0_nw = true, .isa_dma_forced = 2 },
	// A 486 or 386 of another maker without CPUID: its board's ports 0x22
	// and 0x23 are left alone.
	{ .what = "486 of another maker", .record = "Unknown", .vendor = VENDOR_UNKNOWN, .family = 4, .name = "486" },
	{ .what = "386", .ac = false, .record = "Unknown", .vendor = VENDOR_UNKNOWN, .family = 3, .name = "386" },
	// NSC: the Geode GX2 is set up through CPUID alone.
	{ .what = "Geode GX2", .vendor_string = "Geode by NSC", .sig = 0x552, .edx1 = W0_BIT31,
	  .xlevel = 0x80000006, .leaves = { { 0x80000005, 0, 0, 16u << 24 | 32, 16u << 24 | 32 },
					     { 0x80000006, 0, 0, 128u << 16 | 32, 0 } },
	  .record = "NSC", .vendor = VENDOR_NSC, .family = 5, .model = 5, .stepping = 2, .name = "05/05",
	  .w0_set = W0_BIT31, .cache_size = 128, .lines = { "CPU: L2 Cache: 128K (32 bytes/line)\n" } },
	{ .what = "NSC MediaGX", .vendor_string = "Geode by NSC", .sig = 0x540, .cyrix = true, .dir0 = 0x44,
	  .dir1 = 0x31,
	  .record = "NSC", .vendor = VENDOR_NSC, .family = 5, .model = 1, .stepping = 1,
	  .name = "MediaGX 4x Core/Bus Clock", .cache_size = 16, .isa_dma_forced = 2 },
	// Centaur: the WinChip's feature control.
	{ .what = "WinChip C6", .vendor_string = "CentaurHauls", .sig = 0x541, .edx1 = FPU | TSC | W0_BIT31,
	  .xlevel = 0x80000005, .leaves = { { 0x80000005, 0, 0, 32u << 24, 32u << 24 } },
	  .msrs = { { 0x107, 0x1234500000800ull } },
	  .record = "Centaur", .vendor = VENDOR_CENTAUR, .family = 5, .model = 4, .stepping = 1,
	  .name = "WinChip C6", .w0_set = CX8, .w0_clear = TSC | W0_BIT31, .w1_set = 0,
	  .w3_set = bit(X86_FEATURE_CENTAUR_MCR), .cache_size = 64,
	  .msrs_after = { { 0x107, 0x1234500010382ull } },
	  .lines = { "Disabling bugged TSC.\n", "Centaur FCR was 0x800 now 0x10382\n" } },
	{ .what = "WinChip 2A, FCR already right", .vendor_string = "CentaurHauls", .sig = 0x587, .edx1 = TSC,
	  .msrs = { { 0x107, 0x191382 } },
	  .record = "Centaur", .vendor = VENDOR_CENTAUR, .family = 5, .model = 8, .stepping = 7,
	  .name = "WinChip 2A", .w0_set = CX8 | TSC, .w1_set = bit(X86_FEATURE_3DNOW),
	  .w3_set = bit(X86_FEATURE_CENTAUR_MCR), .msrs_after = { { 0x107, 0x191382 } },
	  .lines = { "Centaur FCR is 0x191382\n" }, .msr_unwritten = 0x107 },
	{ .what = "WinChip 2B", .vendor_string = "CentaurHauls", .sig = 0x58a, .msrs = { { 0x107, 0xffffffff } },
	  .record = "Centaur", .vendor = VENDOR_CENTAUR, .family = 5, .model = 8, .stepping = 10,
	  .name = "WinChip 2B", .msrs_after = { { 0x107, 0xfffff7ff } },
	  .lines = { "Centaur FCR was 0xFFFFFFFF now 0xFFFFF7FF\n" } },
	{ .what = "WinChip 3 without the register", .vendor_string = "CentaurHauls", .sig = 0x590,
	  .record = "Centaur", .vendor = VENDOR_CENTAUR, .family = 5, .model = 9, .stepping = 0,
	  .name = "WinChip 3", .w0_set = CX8, .w1_set = bit(X86_FEATURE_3DNOW),
	  .w3_set = bit(X86_FEATURE_CENTAUR_MCR) },
	{ .what = "WinChip model 5 keeps its FCR", .vendor_string = "CentaurHauls", .sig = 0x550,
	  .msrs = { { 0x107, 0x800 } },
	  .record = "Centaur", .vendor = VENDOR_CENTAUR, .family = 5, .model = 5, .stepping = 0,
	  .name = "WinChip ??", .msrs_after = { { 0x107, 0x800 } }, .lines = { "Centaur FCR is 0x800\n" },
	  .msr_unwritten = 0x107 },
	// VIA C3/C7: the random-number generator and the crypto engine.
	{ .what = "C3 Nehemiah, RNG and ACE off", .vendor_string = "CentaurHauls", .sig = 0x698,
	  .leaves = { { 0xc0000000, 0xc0000001, 0, 0, 0 } }, .via_units = 0x44,
	  .msrs = { { 0x1107, 0x100 }, { 0x110b, 0x1 } },
	  .record = "Centaur", .vendor = VENDOR_CENTAUR, .family = 6, .model = 9, .stepping = 8,
	  .name = "06/09", .w0_set = CX8, .w1_set = 0,
	  .msrs_after = { { 0x1107, 0x10000182 }, { 0x110b, 0x41 } },
	  .lines = { "CPU: Enabled h/w RNG\n", "CPU: Enabled ACE h/w crypto\n" }, .word5 = 0xcc },
	{ .what = "C3 Samuel 2, RNG already on", .vendor_string = "CentaurHauls", .sig = 0x673,
	  .leaves = { { 0xc0000000, 0xc0000001, 0, 0, 0 } }, .via_units = 0x04,
	  .msrs = { { 0x1107, 0 }, { 0x110b, 0x40 } },
	  .record = "Centaur", .vendor = VENDOR_CENTAUR, .family = 6, .model = 7, .stepping = 3,
	  .name = "06/07", .w0_set = CX8, .w1_set = bit(X86_FEATURE_3DNOW),
	  .msrs_after = { { 0x1107, 0x82 }, { 0x110b, 0x40 } }, .no_line = "Enabled h/w RNG",
	  .msr_unwritten = 0x110b, .word5 = 0x0c },
	{ .what = "C7 with the RNG register missing", .vendor_string = "CentaurHauls", .sig = 0x6a9,
	  .leaves = { { 0xc0000000, 0xc0000002, 0, 0, 0 } }, .via_units = 0x44,
	  .msrs = { { 0x1107, 1u << 28 } },
	  .record = "Centaur", .vendor = VENDOR_CENTAUR, .family = 6, .model = 10, .stepping = 9,
	  .name = "06/0a", .msrs_after = { { 0x1107, 1u << 28 } }, .no_line = "Enabled", .msr_unwritten = 0x1107,
	  .word5 = 0xc4 },
	// AMD: the Elan's frequency-register alias is removed, once enabled.
	{ .what = "Elan with the alias on", .vendor_string = "AuthenticAMD", .sig = 0x494, .cbar = 0x800df000,
	  .record = "AMD", .vendor = VENDOR_AMD, .family = 4, .model = 9, .stepping = 4, .name = "486 DX/4-WB",
	  .cbar_after = 0xcb },
	{ .what = "Elan with the alias off", .vendor_string = "AuthenticAMD", .sig = 0x4a0, .cbar = 0x000df000,
	  .record = "AMD", .vendor = VENDOR_AMD, .family = 4, .model = 10, .stepping = 0, .name = "04/0a",
	  .cbar_after = 0x000df000 },
	{ .what = "Am5x86 has no such register", .vendor_string = "AuthenticAMD", .sig = 0x4f4, .cbar = 0x800df000,
	  .record = "AMD", .vendor = VENDOR_AMD, .family = 4, .model = 15, .stepping = 4, .name = "Am5x86-WB",
	  .cbar_after = 0x800df000 },
	// Transmeta: its own leaves, and leaf 1 read with the capability mask open.
	{ .what = "Crusoe", .vendor_string = "GenuineTMx86", .sig = 0x543, .edx1 = FPU | TSC | CX8,
	  .leaves = { { 0x80860000, 0x80860006, 0, 0, 0 }, { 0x80860001, 0, 0x01020304, 600, 0x3f },
		      { 0x80860002, 0, 0x04030201, 7, 0 } },
	  .tmta_info = info_text, .msrs = { { 0x80860004, 0xabcd00000000ull | FPU } },
	  .record = "Transmeta", .vendor = VENDOR_TRANSMETA, .family = 5, .model = 4, .stepping = 3,
	  .name = "05/04", .w3_set = bit(X86_FEATURE_CONSTANT_TSC),
	  .msrs_after = { { 0x80860004, 0xabcd00000000ull | FPU } },
	  .lines = { "CPU: Processor revision 1.2.3.4, 600 MHz\n", "CPU: Code Morphing Software revision 4.3.2-1-7\n",
		     "CPU: Transmeta(tm) Crusoe(tm) test part: 64-byte information string..\n" },
	  .word0 = FPU | TSC | CX8, .word2 = 0x3f },
	{ .what = "Crusoe of the newer revision leaf", .vendor_string = "TransmetaCPU", .sig = 0x542,
	  .leaves = { { 0x80860000, 0x80860002, 0, 0, 0 }, { 0x80860001, 0, 0x02000000, 933, 0 },
		      { 0x80860002, 0xabcd, 0x01000000, 2, 0 } },
	  .record = "Transmeta", .vendor = VENDOR_TRANSMETA, .family = 5, .model = 4, .stepping = 2,
	  .name = "05/04", .w3_set = bit(X86_FEATURE_CONSTANT_TSC),
	  .lines = { "CPU: Processor revision 0000ABCD, 933 MHz\n", "CPU: Code Morphing Software revision 1.0.0-0-2\n" } },
};

// The crafted processor of the running case.
struct fake_processor {
	const vendor_case* c;
	fake_msr msrs[3];
	// Sized for any 8-bit index, so `cx_index` cannot reach outside it whatever the code under
	// test writes to port 0x22.
	u8 cx[256];
	u8 cx_index;
	u32 cbar;
	unsigned cbar_writes;
	// Counts of events that the final register values cannot show. `port_ops` includes reads, and
	// the two middle counters must be 0 after a correct run.
	unsigned port_ops, unmapped_writes, cpuid_without_cpuid, recalibrations;
	u32 cr0_bits;
	const char* tsc_unstable;
} fp;

// Worked out anew at each call, so a write that sets CCR4 bit 7 changes the CPUID and EFLAGS
// answers in the middle of an identification.
bool fp_cpuid_on()
{
	return fp.c->vendor_string || (fp.cx[CCR4] & 0x80);
}

fake_msr* fp_msr(u32 msr)
{
	for (fake_msr& m : fp.msrs)
		if (m.present && m.msr == msr)
			return &m;
	return nullptr;
}

// Copies the bytes as they lie in memory, so on x86 the first character lands in the lowest byte,
// as CPUID delivers text: "Cyri" becomes 0x69727943.
u32 pack4(const char* s) { u32 v; memcpy(&v, s, 4); return v; }

void fp_cpuid(u32 leaf, u32* a, u32* b, u32* c, u32* d)
{
	*a = *b = *c = *d = 0;
	if (!fp_cpuid_on()) {
		// A real processor without CPUID raises an invalid-opcode fault here. The fake returns
		// zeros and counts the call, so the test can report it.
		fp.cpuid_without_cpuid++;
		return;
	}
	const vendor_case& k = *fp.c;
	const char* vs = k.vendor_string ? k.vendor_string : "CyrixInstead";
	// The vendor string is spread over EBX, EDX and ECX in that order: "Cyri", "xIns", "tead".
	if (leaf == 0) {
		*a = k.level;
		*b = pack4(vs);
		*d = pack4(vs + 4);
		*c = pack4(vs + 8);
		return;
	}
	if (leaf == 1) {
		*a = k.sig;
		*d = k.edx1;
		// The capability mask applies if the row has this register. The Crusoe row starts with
		// just the FPU bit in its lower half, so a plain read of leaf 1 would lose TSC and CX8.
		// `word0` expects all three, so the mask must be opened before the read, and `msrs_after`
		// expects the old value back.
		if (fake_msr* m = fp_msr(0x80860004))
			*d &= static_cast<u32>(m->value);
		return;
	}
	if (leaf == 0x80000000 && k.xlevel) {
		*a = k.xlevel;
		return;
	}
	// Computed from the current registers, so a read after the set-up sees the units it enabled.
	// For the Nehemiah row 0x44 gains 0x80 and 0x08 and becomes 0xcc, the value in `word5`. The C7
	// row has no 0x110b register, so it stops at 0xc4.
	if (leaf == 0xc0000001 && k.via_units) {
		// The enabled bits follow the enable bits of the two registers.
		fake_msr* fcr = fp_msr(0x1107);
		fake_msr* rng = fp_msr(0x110b);
		*d = k.via_units | (fcr && (fcr->value & (1u << 28)) ? 0x80 : 0) |
			(rng && (rng->value & 0x40) ? 0x08 : 0);
		return;
	}
	// Each leaf carries the next 16 characters; 0x80860004, for example, starts at offset 16.
	if (k.tmta_info && leaf >= 0x80860003 && leaf <= 0x80860006) {
		const char* p = k.tmta_info + 16 * (leaf - 0x80860003);
		*a = pack4(p);
		*b = pack4(p + 4);
		*c = pack4(p + 8);
		*d = pack4(p + 12);
		return;
	}
	// A leaf found nowhere keeps the zeros stored at the top of the function.
	for (const leaf_answer& l : k.leaves) {
		if (l.leaf && l.leaf == leaf) {
			*a = l.a;
			*b = l.b;
			*c = l.c;
			*d = l.d;
			return;
		}
	}
}
bool fp_msr_read(u32 msr, u64* v)
{
	fake_msr* m = fp_msr(msr);
	*v = m ? m->value : 0;
	return m != nullptr;
}
// Replaces all 64 bits, so a caller that means to change some bits must first read the register
// and keep the rest.
bool fp_msr_write(u32 msr, u64 v)
{
	fake_msr* m = fp_msr(msr);
	if (!m)
		return false;
	m->value = v;
	m->writes++;
	return true;
}
bool fp_has_dir() { return fp.c->dir0 != 0xfd && fp.c->dir0 != 0xfe; }
u8 fp_port_in(u16 port)
{
	// Counted before the check for a Cyrix part, since on other processors the access itself is
	// the failure the test looks for.
	fp.port_ops++;
	// All ones stand for a port nothing answers. The index port 0x22 cannot be read back either.
	if (!fp.c->cyrix || port != 0x23)
		return 0xff;
	return fp.cx[fp.cx_index];
}
void fp_port_out(u16 port, u8 v)
{
	fp.port_ops++;
	if (!fp.c->cyrix)
		return;
	if (port == 0x22) {
		fp.cx_index = v;
		return;
	}
	if (port != 0x23)
		return;
	u8 r = fp.cx_index;
	// Registers 0xe8 to 0xef take writes just while the upper half of CCR3 is 1. With CCR3 at 0x15
	// a write to CCR4 lands; with 0x05 it is dropped and counted. Reads are not restricted.
	if (r >= CCR4 && r <= 0xef && (fp.cx[CCR3] >> 4) != 1) {
		fp.unmapped_writes++;
		return;
	}
	// Bits set in `stuck` keep their old value whatever is written. The code under test can tell
	// parts apart by trying to flip such bits and reading them back.
	u8 stuck = 0;
	if (r == DIR0 || r == DIR1)
		stuck = 0xff;
	// Without device-id registers bit 7 of CCR3 cannot be flipped, while parts that have them let
	// it change.
	if (r == CCR3 && !fp_has_dir())
		stuck = 0x80;
	// This bit separates the two parts without device-id registers: it is stuck for 0xfd, the
	// Cx486DLC row, and can be changed for 0xfe, the Cx486S row.
	if (r == CCR2 && fp.c->dir0 == 0xfd)
		stuck = 0x04;
	// Example: writing 0xff over 0x05 with 0x80 stuck gives 0x7f.
	fp.cx[r] = static_cast<u8>((v & ~stuck) | (fp.cx[r] & stuck));
}
u32 fp_port_in32(u16 port)
{
	return port == 0xfffc ? fp.cbar : 0xffffffff;
}
void fp_port_out32(u16 port, u32 v)
{
	if (port == 0xfffc) {
		fp.cbar = v;
		fp.cbar_writes++;
	}
}
// Returns those of the requested bits that can be flipped: bit 21 while CPUID is on, bit 18 from
// the 486 on. The 386 row gets 0 for both.
u32 fp_eflags_toggle(u32 bits)
{
	u32 t = 0;
	if (bits & (1u << 21) && fp_cpuid_on())
		t |= 1u << 21;
	if (bits & (1u << 18) && fp.c->ac)
		t |= 1u << 18;
	return t;
}
// Tied to the same flag as the configuration registers, so a processor that fails the division
// test has nothing behind ports 0x22 and 0x23.
bool fp_div_keeps_flags() { return fp.c->cyrix; }
u16 fp_pci_read16(int bus, int slot, int func, int off)
{
	// One device exists, at bus 0, slot 0x12, function 0. Any other address reads as empty, so a
	// scan has to reach this slot to find the bridge.
	if (bus != 0 || slot != 0x12 || func != 0)
		return 0xffff;
	return off == 0 ? fp.c->pci_vendor : off == 2 ? fp.c->pci_device : 0xffff;
}
// This and the next two functions record the request and leave the running machine's CR0, TSC
// state and delay loop untouched.
void fp_cr0_set(u32 bits) { fp.cr0_bits |= bits; }
void fp_tsc_unstable(const char* why) { fp.tsc_unstable = why; }
void fp_recalibrate() { fp.recalibrations++; }

// The initialisers go by position, so their order must follow the members of
// `cpu_register_source`.
const cpu_register_source fake_processor_source = { fp_cpuid, fp_msr_read, fp_msr_write, fp_port_in, fp_port_out,
	fp_port_in32, fp_port_out32, fp_eflags_toggle, fp_div_keeps_flags, fp_pci_read16, fp_cr0_set, fp_tsc_unstable, fp_recalibrate };

void fp_load(const vendor_case& k)
{
	memset(&fp, 0, sizeof(fp));
	// Set right after the clearing, since `fp_has_dir` below reads the row through this pointer.
	fp.c = &k;
	for (unsigned i = 0; i < 3; i++)
		if (k.msrs[i].msr)
			fp.msrs[i] = { k.msrs[i].msr, k.msrs[i].value, true, 0 };
	fp.cbar = k.cbar;
	// Fixed starting values that the checks at the end of the vendor test repeat as literals.
	// Change one here and the expected CCR2, CCR4 and PCR0 values there must follow.
	fp.cx[CCR3] = CCR3_START;
	fp.cx[CCR2] = 0x01;
	fp.cx[CCR4] = 0x02;
	fp.cx[CCR5] = k.ccr5;
	fp.cx[PCR0] = 0x80;
	if (fp_has_dir()) {
		fp.cx[DIR0] = k.dir0;
		fp.cx[DIR1] = k.dir1;
	} else {
		fp.cx[DIR0] = fp.cx[DIR1] = 0xff;
	}
}

// Uses the `t` of the calling function and carries on after a failure, so one run reports all
// mismatches of a row. The message arguments are evaluated just when the check fails, and must
// therefore cope with the null pointer that may have failed it.
#define CASE_EXPECT(cond, ...) \
	do { if (!(cond)) ktest_fail(t, __FILE__, __LINE__, __VA_ARGS__); } while (0)

void vendor_table_identifies_crafted_processors(ktest_ctx* t)
{
	// Kernel-wide values that identifying a crafted processor can change. They are saved here and
	// put back after the table, so the running system does not keep them.
	int dma = isa_dma_bridge_buggy, aslr = randomize_va_space;
	unsigned long lpj = loops_per_jiffy;
	for (const vendor_case& k : vendor_cases) {
		fp_load(k);
		x86_cpu_info rec = {};
		rec.fpu_present = 1;
		// Cleared for each row, or the 2 forced by a MediaGX row would carry over into the next
		// one.
		isa_dma_bridge_buggy = 0;
		const char* record;
		const char* log;
		{
			log_capture cap;
			// The fake is installed for this one call. The checks below read `fp` directly, so
			// they work with the native source already back.
			cpu_registers = &fake_processor_source;
			record = cpu_identify_core(&rec);
			cpu_registers = &native_cpu_registers;
			log = cap.text();
		}
		const char* w = k.what;
		CASE_EXPECT(!strcmp(record, k.record), "%s: record %s, want %s", w, record, k.record);
		CASE_EXPECT(rec.vendor == k.vendor, "%s: vendor %u, want %u", w, rec.vendor, k.vendor);
		CASE_EXPECT(rec.family == k.family && rec.model == k.model && rec.stepping == k.stepping,
			"%s: %u/%u/%u, want %u/%u/%u", w, rec.family, rec.model, rec.stepping, k.family, k.model,
			k.stepping);
		CASE_EXPECT(!strcmp(rec.model_id, k.name), "%s: name '%s', want '%s'", w, rec.model_id, k.name);
		u32* cap = rec.x86_capability;
		CASE_EXPECT((cap[0] & k.w0_set) == k.w0_set && !(cap[0] & k.w0_clear), "%s: word 0 %08x", w, cap[0]);
		CASE_EXPECT((cap[1] & k.w1_set) == k.w1_set, "%s: word 1 %08x", w, cap[1]);
		CASE_EXPECT((cap[3] & k.w3_set) == k.w3_set && !(cap[3] & k.w3_clear), "%s: word 3 %08x", w, cap[3]);
		CASE_EXPECT(!k.word0 || cap[0] == k.word0, "%s: word 0 %08x, want %08x", w, cap[0], k.word0);
		CASE_EXPECT(!k.word2 || cap[2] == k.word2, "%s: word 2 %08x, want %08x", w, cap[2], k.word2);
		CASE_EXPECT(!k.word5 || cap[5] == k.word5, "%s: word 5 %08x, want %08x", w, cap[5], k.word5);
		CASE_EXPECT(rec.cache_size == k.cache_size, "%s: cache %d, want %d", w, rec.cache_size, k.cache_size);
		CASE_EXPECT(rec.coma_bug == k.coma, "%s: coma bug %u", w, rec.coma_bug);
		for (const msr_value& m : k.msrs_after) {
			if (!m.msr)
				continue;
			fake_msr* f = fp_msr(m.msr);
			CASE_EXPECT(f && f->value == m.value, "%s: MSR %x is %llx, want %llx", w, m.msr, f ? f->value : 0,
				m.value);
		}
		// Needed besides the value comparison, because a register rewritten with its old contents
		// would pass that.
		if (k.msr_unwritten) {
			fake_msr* f = fp_msr(k.msr_unwritten);
			CASE_EXPECT(f && !f->writes, "%s: MSR %x written", w, k.msr_unwritten);
		}
		for (const char* line : k.lines)
			CASE_EXPECT(!line || strstr(log, line), "%s: no line '%s' in:\n%s", w, line, log);
		CASE_EXPECT(!k.no_line || !strstr(log, k.no_line), "%s: a line '%s' in:\n%s", w, k.no_line, log);
		CASE_EXPECT(!fp.cpuid_without_cpuid, "%s: %u CPUID without CPUID", w, fp.cpuid_without_cpuid);
		CASE_EXPECT(fp.recalibrations == (k.recalibrated ? 1u : 0u), "%s: %u recalibrations", w,
			fp.recalibrations);
		// The double negation reduces the masked bit to 0 or 1, so it can be compared with a bool.
		CASE_EXPECT(!!(fp.cr0_bits & X86_CR0_NW) == k.cr0_nw, "%s: CR0 bits %x", w, fp.cr0_bits);
		// Both null or both the same text. The null tests come first so that `strcmp` gets two
		// real strings.
		CASE_EXPECT((!fp.tsc_unstable && !k.tsc_unstable) ||
			(fp.tsc_unstable && k.tsc_unstable && !strcmp(fp.tsc_unstable, k.tsc_unstable)),
			"%s: TSC unstable '%s'", w, fp.tsc_unstable ? fp.tsc_unstable : "");
		// One write if the value should change, none if it should not. The Elan with the alias on
		// goes from 0x800df000 to 0xcb in a single write.
		CASE_EXPECT(fp.cbar == k.cbar_after && fp.cbar_writes == (k.cbar != k.cbar_after ? 1u : 0u),
			"%s: port 0xfffc %08x after %u writes", w, fp.cbar, fp.cbar_writes);
		CASE_EXPECT(isa_dma_bridge_buggy == k.isa_dma_forced, "%s: ISA DMA flag %d", w, isa_dma_bridge_buggy);
		// The remaining checks concern Cyrix registers, so other rows end here, after proving that
		// not even a read reached the ports.
		if (!k.cyrix) {
			CASE_EXPECT(!fp.port_ops, "%s: %u accesses to the Cyrix ports", w, fp.port_ops);
			continue;
		}
		// The configuration registers as the set-up leaves them.
		CASE_EXPECT(fp.cx[CCR3] == CCR3_START, "%s: CCR3 left at %02x", w, fp.cx[CCR3]);
		// The row that turns on write-back mode ends with bits 2 and 4 added, 0x01 becoming 0x15;
		// in the others CCR2 must be back at its start.
		CASE_EXPECT(fp.cx[CCR2] == (k.cr0_nw ? 0x15 : 0x01), "%s: CCR2 left at %02x", w, fp.cx[CCR2]);
		CASE_EXPECT(fp.cx[CCR4] == (0x02 | k.ccr4_set), "%s: CCR4 %02x", w, fp.cx[CCR4]);
		CASE_EXPECT(fp.cx[CCR5] == (k.ccr5_after ? k.ccr5_after : k.ccr5), "%s: CCR5 %02x", w, fp.cx[CCR5]);
		CASE_EXPECT(fp.cx[PCR0] == (k.cr0_nw ? 0x00 : 0x80), "%s: PCR0 %02x", w, fp.cx[PCR0]);
		// A dropped write may leave the final values looking right, so it is reported by its
		// count.
		CASE_EXPECT(!fp.unmapped_writes, "%s: %u writes of unmapped registers", w, fp.unmapped_writes);
	}
	isa_dma_bridge_buggy = dma;
	randomize_va_space = aslr;
	loops_per_jiffy = lpj;
	// The real processor answers again.
	KT_EXPECT(t, cpu_registers == &native_cpu_registers);
}

// Transmeta turns the address-space randomisation off.
void transmeta_turns_randomisation_off(ktest_ctx* t)
{
	int aslr = randomize_va_space;
	// Starts from a non-zero value, so the drop to 0 is visible even if the system was booted with
	// randomisation off.
	randomize_va_space = 2;
	// The last row of the table, which has to be a Transmeta processor for this test to mean
	// anything.
	fp_load(vendor_cases[sizeof(vendor_cases) / sizeof(vendor_cases[0]) - 1]);
	x86_cpu_info rec = {};
	{
		log_capture cap;
		cpu_registers = &fake_processor_source;
		(void)cpu_identify_core(&rec);
		cpu_registers = &native_cpu_registers;
	}
	KT_EXPECT_EQ(t, randomize_va_space, 0);
	// Put back after the check, or the rest of the system would run on without randomisation.
	randomize_va_space = aslr;
}

} // namespace

KTEST_SUITE(cpu_vendor,
	KTEST_CASE(msr_steps_follow_the_table),
	KTEST_CASE(k6_write_allocation_cases),
	KTEST_CASE(vendor_table_identifies_crafted_processors),
	KTEST_CASE(transmeta_turns_randomisation_off));

