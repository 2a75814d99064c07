// Runtime code patching: the kernel's own table as the boot pass left it,
// a crafted place patched in data (the no-operation fill after a shorter
// replacement, a record the processor has no capability for), the fill
// for every length, and a write into live text.  The last suite, run only
// when named, stops the boot on a replacement longer than its place.
#include <asm/alternative.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/start.h>
#include <zuvex/string.h>

namespace {

// Kernel text, the start-up text included (still there while the suites run).
bool in_text(unsigned long addr, unsigned len)
{
	auto inside = [&](const char* start, const char* end) {
		auto s = reinterpret_cast<unsigned long>(start), e = reinterpret_cast<unsigned long>(end);
		return addr >= s && addr <= e && len <= e - addr;
	};
	return inside(_text, _etext) || inside(_sinittext, _einittext);
}

// The bytes a patched place must hold: the replacement, then the fill.
void expected_place(const alt_patch_record* a, u8* out)
{
	memcpy(out, reinterpret_cast<const void*>(a->replacement), a->replacementlen);
	add_nops(out + a->replacementlen, a->instrlen - a->replacementlen);
}

struct feature_count {
	int feature;
	const char* name;
	unsigned records = 0;
};

void kernel_table_applied_as_the_processor_allows(ktest_ctx* t)
{
	feature_count used[] = {
		{ X86_FEATURE_FXSR, "fxsr" }, { X86_FEATURE_XMM, "sse" }, { X86_FEATURE_XMM2, "sse2" },
		{ X86_FEATURE_3DNOW, "3dnow" }, { X86_FEATURE_FXSAVE_LEAK, "fxsave_leak" },
	};
	unsigned have = 0, lack = 0, bad = 0, mismatched = 0;
	for (alt_patch_record* a = __alt_instructions; a < __alt_instructions_end; a++) {
		if (a->replacementlen > a->instrlen || !in_text(a->instr, a->instrlen) ||
		    !in_text(a->replacement, a->replacementlen)) {
			bad++;
			continue;
		}
		bool known = false;
		for (auto& u : used)
			if (u.feature == a->cpuid) {
				u.records++;
				known = true;
			}
		KT_EXPECT(t, known);
		if (!cpu_has(&boot_cpu_data, a->cpuid)) {
			lack++;
			continue;
		}
		have++;
		u8 want[ALT_MAX_INSTRLEN];
		expected_place(a, want);
		if (memcmp(reinterpret_cast<const void*>(a->instr), want, a->instrlen))
			mismatched++;
	}
	KT_EXPECT_EQ(t, bad, 0u);
	KT_EXPECT_EQ(t, mismatched, 0u);
	KT_EXPECT_EQ(t, alternatives_applied, have);
	KT_EXPECT_EQ(t, alternatives_kept, lack);
	for (auto& u : used) {
		printk(KERN_INFO "ktest: alternatives: %s: %u records, %s\n", u.name, u.records,
			cpu_has(&boot_cpu_data, u.feature) ? "applied" : "kept");
		KT_EXPECT(t, u.records > 0);
	}
}

// Patches one crafted record in data with the boot pass's routine; the
// counters the boot pass printed stay as they were.
void apply_one(alt_patch_record* a)
{
	unsigned applied = alternatives_applied, kept = alternatives_kept;
	apply_alternatives(a, a + 1);
	alternatives_applied = applied;
	alternatives_kept = kept;
}

u8 place[7];
const u8 mfence_bytes[] = { 0x0f, 0xae, 0xf0 };

alt_patch_record record_for(int feature)
{
	return { static_cast<u32>(reinterpret_cast<unsigned long>(place)),
		static_cast<u32>(reinterpret_cast<unsigned long>(mfence_bytes)), static_cast<u8>(feature), sizeof(place),
		sizeof(mfence_bytes), 0 };
}

void seven_byte_place_gets_three_bytes_and_the_four_byte_fill(ktest_ctx* t)
{
	memset(place, 0xcc, sizeof(place));
	alt_patch_record a = record_for(X86_FEATURE_FPU);
	KT_ASSERT(t, cpu_has(&boot_cpu_data, X86_FEATURE_FPU));
	apply_one(&a);
	KT_EXPECT(t, !memcmp(place, mfence_bytes, 3));
	KT_EXPECT(t, !memcmp(place + 3, nop_table_choose()[4], 4));

	// Identification clears the long-no-operation capability: a record of
	// it leaves the place alone.
	memset(place, 0xcc, sizeof(place));
	a = record_for(X86_FEATURE_NOPL);
	KT_ASSERT(t, !cpu_has(&boot_cpu_data, X86_FEATURE_NOPL));
	apply_one(&a);
	u8 untouched[sizeof(place)];
	memset(untouched, 0xcc, sizeof(untouched));
	KT_EXPECT(t, !memcmp(place, untouched, sizeof(place)));
}

void fill_takes_eight_bytes_at_a_time(ktest_ctx* t)
{
	const u8* const* nops = nop_table_choose();
	// Without the long no-operation capability the table is K8's, K7's or
	// the generic one, never P6's.
	KT_EXPECT(t, nops[3][0] != 0x0f);
	for (unsigned len = 0; len <= 20; len++) {
		u8 buf[24];
		memset(buf, 0xcc, sizeof(buf));
		add_nops(buf, len);
		unsigned off = 0;
		bool ok = true;
		while (off < len) {
			unsigned n = len - off < ASM_NOP_MAX ? len - off : ASM_NOP_MAX;
			ok &= !memcmp(buf + off, nops[n], n);
			off += n;
		}
		ok &= buf[len] == 0xcc;
		KT_EXPECT(t, ok);
	}
}

// A function of live text whose first six bytes the test rewrites.
__attribute__((noinline, noclone)) int poke_target()
{
	asm volatile("");
	return 1;
}

void text_poke_rewrites_live_text(ktest_ctx* t)
{
	int (*volatile call)() = poke_target;
	auto* at = reinterpret_cast<u8*>(reinterpret_cast<unsigned long>(call));
	KT_ASSERT(t, in_text(reinterpret_cast<unsigned long>(at), 6));
	u8 saved[6];
	memcpy(saved, at, sizeof(saved));
	const u8 returns_two[6] = { 0xb8, 0x02, 0x00, 0x00, 0x00, 0xc3 };   // movl $2, %eax; ret
	KT_EXPECT(t, text_poke_write(at, returns_two, sizeof(returns_two)) == at);
	KT_EXPECT_EQ(t, call(), 2);
	KT_EXPECT(t, text_poke_write(at, saved, sizeof(saved)) == at);
	KT_EXPECT_EQ(t, call(), 1);
}

bool named(const char* s)
{
	const char* k = strstr(cmdline_saved, "ktest=");
	return k && strstr(k, s);
}

// The boot pass's check on a record whose replacement is longer than its
// place: the fatal trap, before anything is written.
void longer_replacement_stops_the_boot(ktest_ctx*)
{
	memset(place, 0xcc, sizeof(place));
	alt_patch_record a = record_for(X86_FEATURE_FPU);
	a.instrlen = 2;
	printk(KERN_INFO "ktest: patching a 3-byte replacement into a 2-byte place\n");
	apply_one(&a);
	printk(KERN_ERR "ktest: the longer replacement was patched\n");
}
bool longer_enabled() { return named("alternatives_longer"); }

} // namespace

KTEST_SUITE(alternatives, KTEST_CASE(kernel_table_applied_as_the_processor_allows),
	KTEST_CASE(seven_byte_place_gets_three_bytes_and_the_four_byte_fill), KTEST_CASE(fill_takes_eight_bytes_at_a_time),
	KTEST_CASE(text_poke_rewrites_live_text));
KTEST_SUITE_ENABLED(alternatives_longer, longer_enabled, KTEST_CASE(longer_replacement_stops_the_boot));
