// The vendor set-up steps that consult model-specific registers, on
// crafted processor records and a register source of crafted answers: a
// small MSR file (a register may be absent) and CPUID leaf 0.
#include <asm/processor.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>

namespace {

struct fake_msr {
	u32 msr;
	u64 value;
	bool present;
	unsigned writes;
};

constexpr unsigned NMSR = 4;
fake_msr msrs[NMSR];
u32 fake_leaf0_level;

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
	m->writes++;
	return true;
}
const cpu_register_source fake_source = { fake_cpuid, fake_read, fake_write };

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
	u64 before, after;        // the register's value before and after
	int level_after;          // cpuid_level afterwards
	bool sse_after;
};

constexpr u32 MISC = 0x1a0, HWCR = 0xc0010015, CLK = 0xc001001b;
constexpr u64 LIMIT = 1ull << 22, PREFETCH_OFF = 1ull << 9, SSE_OFF = 1ull << 15;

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
	source_guard g;
	for (const msr_case& c : cases) {
		memset(msrs, 0, sizeof(msrs));
		msrs[0] = { c.msr, c.before, c.present, 0 };
		fake_leaf0_level = 10;
		x86_cpu_info rec = {};
		rec.vendor = c.vendor;
		rec.family = c.family;
		rec.model = c.model;
		rec.stepping = c.stepping;
		rec.cpuid_level = 2;
		if (c.sse)
			set_cpu_cap(&rec, X86_FEATURE_XMM);
		if (c.vendor == VENDOR_INTEL) {
			intel_cpuid_limit_clear(&rec);
			intel_p4_erratum_037(&rec);
		} else {
			amd_k7_setup(&rec);
			KT_EXPECT(t, cpu_has(&rec, X86_FEATURE_K7));
		}
		u64 now = msrs[0].value;
		if (now != c.after)
			ktest_fail(t, __FILE__, __LINE__, "%s: register %llx, want %llx", c.what, now, c.after);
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
		unsigned long mbytes;
		u64 before, after;
	};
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
		msrs[0] = { 0xc0000082, c.before, true, 0 };
		x86_cpu_info rec = {};
		rec.vendor = VENDOR_AMD;
		rec.family = 5;
		rec.model = c.model;
		rec.stepping = c.stepping;
		amd_k6_setup(&rec, c.mbytes);
		if (msrs[0].value != c.after)
			ktest_fail(t, __FILE__, __LINE__, "%s: WHCR %llx, want %llx", c.what, msrs[0].value, c.after);
		if (c.before == c.after && msrs[0].writes)
			ktest_fail(t, __FILE__, __LINE__, "%s: WHCR written", c.what);
	}
}

} // namespace

KTEST_SUITE(cpu_vendor,
	KTEST_CASE(msr_steps_follow_the_table),
	KTEST_CASE(k6_write_allocation_cases));
