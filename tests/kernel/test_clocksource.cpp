// Clock sources: rated order, selection and override, the sysfs text
// forms, and the watchdog demoting a drifting source.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/timer.h>
#include <zuvex/clocksource.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/timekeeping.h>
#include "ktest_util.h"

namespace {

u64 fake_counter[4];
u64 fake_read0() { return fake_counter[0]; }
u64 fake_read1() { return fake_counter[1]; }

clocksource make_cs(const char* name, int rating, u64 (*read)(), u32 flags)
{
	clocksource cs = {};
	cs.name = name;
	cs.rating = rating;
	cs.read = read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.mult = 1u << 10;   // 1 ns per cycle
	cs.shift = 10;
	cs.flags = flags;
	return cs;
}

// Position of a source in the "available_clocksource" text, -1 if absent.
int listed_at(const char* name)
{
	static char buf[4096];
	(void)clocksource_available_show(buf);
	int pos = 0;
	for (char* p = buf; *p && *p != '\n';) {
		char* sp = strchr(p, ' ');
		if (!sp)
			break;
		if (static_cast<size_t>(sp - p) == strlen(name) && !strncmp(p, name, sp - p))
			return pos;
		pos++;
		p = sp + 1;
	}
	return -1;
}

void builtin_sources_and_ratings(ktest_ctx* t)
{
	KT_EXPECT_STREQ(t, clocksource_jiffies.name, "jiffies");
	KT_EXPECT_EQ(t, clocksource_jiffies.rating, 1);
	// As registered: the suites run after the initcalls, when the tick
	// may already have steered mult before the registration copied it.
	KT_EXPECT(t, clocksource_jiffies.mult_initial >= 255960832u - 255960832u / 1000 &&
		clocksource_jiffies.mult_initial <= 255960832u + 255960832u / 1000);
	KT_EXPECT_STREQ(t, pit_clocksource.name, "pit");
	KT_EXPECT_EQ(t, pit_clocksource.rating, 110);
	KT_EXPECT_STREQ(t, clocksource_tsc.name, "tsc");
	if (tsc_khz && !tsc_unstable) {
		int rating;
		u32 flags;
		bool watched;
		{
			irq_save_guard g;   // one view: the watchdog runs from the tick
			rating = clocksource_tsc.rating;
			flags = clocksource_tsc.flags;
			watched = list_linked(&clocksource_tsc.wd_list);
		}
		// A host that stalls the guest holds back the tick the watchdog's
		// reference counts with, and the watchdog rightly demotes the TSC
		// it sees running ahead. Only on exact clocks must it keep its
		// rating; demoted, it must be demoted whole.
		if (rating == 0 && !ktest_exact_clocks_enabled()) {
			printk(KERN_INFO "clocksource: the watchdog demoted the tsc under host load\n");
			KT_EXPECT(t, flags & CLOCK_SOURCE_MUST_VERIFY);
			KT_EXPECT(t, !(flags & (CLOCK_SOURCE_WATCHDOG | CLOCK_SOURCE_VALID_FOR_HRES)));
			KT_EXPECT(t, !watched);
		} else {
			KT_EXPECT_EQ(t, rating, 300);
		}
		KT_EXPECT(t, listed_at("tsc") >= 0);
		u32 expect = static_cast<u32>(((1000000ull << 22) + tsc_khz / 2) / tsc_khz);
		// mult itself is steered by timekeeping once the TSC is in use.
		KT_EXPECT_EQ(t, clocksource_tsc.mult_initial, expect);
		KT_EXPECT_EQ(t, !!(clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY), !tsc_clocksource_reliable);
	}
}

// Equal ratings keep registration order; a double registration is -EBUSY;
// removing the best source brings back the next one.
void rated_order_and_choice(ktest_ctx* t)
{
	// Under verification, so that they never become the system watchdog's
	// reference.
	static clocksource a = make_cs("kt-a", 5000, fake_read0, CLOCK_SOURCE_MUST_VERIFY);
	static clocksource b = make_cs("kt-b", 5000, fake_read0, CLOCK_SOURCE_MUST_VERIFY);
	KT_ASSERT_EQ(t, clocksource_register(&a), 0);
	KT_ASSERT_EQ(t, clocksource_register(&b), 0);
	KT_EXPECT_EQ(t, clocksource_register(&a), -EBUSY);
	KT_EXPECT_EQ(t, listed_at("kt-a"), 0);
	KT_EXPECT_EQ(t, listed_at("kt-b"), 1);
	KT_EXPECT_EQ(t, a.mult_initial, a.mult);
	clocksource_remove(&a);
	clocksource_remove(&b);
	KT_EXPECT_EQ(t, listed_at("kt-a"), -1);
}

// Writing current_clocksource: a listed name selects it, "\n" clears the
// override, 32 bytes or more is rejected.
void override_through_current_clocksource(ktest_ctx* t)
{
	static clocksource hi = make_cs("kt-hi", 6000, fake_read0, CLOCK_SOURCE_MUST_VERIFY);
	static clocksource lo = make_cs("kt-lo", 2, fake_read0, CLOCK_SOURCE_MUST_VERIFY);
	KT_ASSERT_EQ(t, clocksource_register(&hi), 0);
	KT_ASSERT_EQ(t, clocksource_register(&lo), 0);
	KT_EXPECT_EQ(t, clocksource_current_store("kt-lo\n", 6), 6);
	clocksource* best = clocksource_best();
	// Before the boot finished a pending choice is not taken over.
	KT_EXPECT(t, best == timekeeping_clock || best == &lo);
	KT_EXPECT_EQ(t, clocksource_current_store("0123456789012345678901234567890123", 34), -EINVAL);
	KT_EXPECT_EQ(t, clocksource_current_store("\n", 1), 1);
	clocksource_remove(&hi);
	clocksource_remove(&lo);
	char buf[64];
	KT_EXPECT(t, clocksource_current_show(buf) > 1);
}

// A source under verification is compared against the reference every
// half second; a skew of 1/16 s or more demotes it to rating 0 and takes
// away its high-resolution validity; within the bound it stays.
void watchdog_demotes_a_skewed_source(ktest_ctx* t)
{
	unsigned long flags = local_irq_save();
	static clocksource ref = make_cs("kt-ref", 0x7000, fake_read0, CLOCK_SOURCE_IS_CONTINUOUS);
	static clocksource sus = make_cs("kt-sus", 0x6000, fake_read1, CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);
	static clocksource_watchdog_state wd;
	INIT_LIST_HEAD(&wd.list);
	clocksource_watchdog_enrol(&wd, &ref);
	KT_EXPECT(t, wd.ref == &ref);
	KT_EXPECT(t, ref.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	clocksource_watchdog_enrol(&wd, &sus);
	KT_EXPECT(t, !(sus.flags & CLOCK_SOURCE_VALID_FOR_HRES));
	KT_EXPECT(t, timer_pending(&wd.timer));
	KT_EXPECT_EQ(t, wd.timer.expires, jiffies + 500);

	static const struct { u64 ref_ns, sus_ns; bool unstable; } steps[] = {
		{ 500000000, 500000000, false },    // first check: reference reading only
		{ 500000000, 562499999, false },    // just inside 1/16 s
		{ 500000000, 437500001, false },
		{ 500000000, 562500000, true },     // at the bound: unstable
	};
	bool first = true;
	for (auto& s : steps) {
		fake_counter[0] += s.ref_ns;
		fake_counter[1] += s.sus_ns;
		clocksource_watchdog_pass(&wd);
		if (first) {
			KT_EXPECT(t, sus.flags & CLOCK_SOURCE_WATCHDOG);
			KT_EXPECT(t, sus.flags & CLOCK_SOURCE_VALID_FOR_HRES);
			first = false;
		}
		KT_EXPECT_EQ(t, sus.rating == 0, s.unstable);
	}
	KT_EXPECT(t, !(sus.flags & (CLOCK_SOURCE_WATCHDOG | CLOCK_SOURCE_VALID_FOR_HRES)));
	KT_EXPECT(t, wd.list.next == &wd.list);

	// After a resume the first pass only takes fresh readings, however
	// far the source moved.
	static clocksource sus2 = make_cs("kt-sus2", 0x6000, fake_read1, CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);
	clocksource_watchdog_enrol(&wd, &sus2);
	clocksource_watchdog_pass(&wd);
	KT_EXPECT(t, sus2.flags & CLOCK_SOURCE_WATCHDOG);
	fake_counter[0] += 500000000;
	fake_counter[1] += 5 * NSEC_PER_SEC;
	wd.resumed = true;
	clocksource_watchdog_pass(&wd);
	KT_EXPECT_EQ(t, sus2.rating, 0x6000);
	KT_EXPECT_EQ(t, sus2.watchdog_last_cycles, fake_counter[1]);
	(void)del_timer(&wd.timer);
	local_irq_restore(flags);
}

} // namespace

KTEST_SUITE(clocksource,
	KTEST_CASE(builtin_sources_and_ratings),
	KTEST_CASE(rated_order_and_choice),
	KTEST_CASE(override_through_current_clocksource),
	KTEST_CASE(watchdog_demotes_a_skewed_source));

// The options notsc, tsc=reliable and clocksource=, checked by their boot
// scenarios.
namespace {

void options_in_effect(ktest_ctx* t)
{
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_TSC)) {
		KT_EXPECT_EQ(t, tsc_disabled, -1);
		KT_EXPECT_EQ(t, listed_at("tsc"), -1);
		KT_EXPECT_EQ(t, clocksource_tsc.mult, 0u);
		// Whole milliseconds of jiffies.
		u64 ns = tsc_sched_clock_ns();
		KT_EXPECT_EQ(t, ns % 1000000, 0u);
		printk(KERN_INFO "time_options: tsc off, sched clock %llu ns\n", ns);
		return;
	}
	KT_EXPECT_EQ(t, tsc_clocksource_reliable, 1);
	KT_EXPECT(t, !(clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY));
	// The PIT clock source registers at the arch initcall level; then the
	// override wins over the better-rated TSC once the boot has finished,
	// and timekeeping takes it over at the next tick.
	KT_EXPECT_EQ(t, pit_clocksource_register(), 0);
	KT_EXPECT(t, listed_at("pit") >= 0);
	// The jiffies source registers at the core initcall level.
	if (listed_at("jiffies") < 0)
		KT_EXPECT_EQ(t, clocksource_register(&clocksource_jiffies), 0);
	static char avail[4096];
	(void)clocksource_available_show(avail);
	KT_EXPECT_STREQ(t, avail, "tsc pit jiffies \n");
	KT_EXPECT_EQ(t, pit_clocksource.rating, 110);
	KT_EXPECT_EQ(t, clocksource_jiffies.rating, 1);
	clocksource_boot_finish();
	unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
	timekeeping_tick(1);
	write_sequnlock_irqrestore(&time_seq_lock, flags);
	KT_EXPECT(t, timekeeping_clock == &pit_clocksource);
	char buf[64];
	(void)clocksource_current_show(buf);
	KT_EXPECT_STREQ(t, buf, "pit\n");
	if (timekeeping_clock == &pit_clocksource)
		printk(KERN_INFO "time_options: tsc reliable, override pit\n");
}

bool options_given()
{
	return !cpu_has(&boot_cpu_data, X86_FEATURE_TSC) || tsc_clocksource_reliable;
}

} // namespace

KTEST_SUITE_ENABLED(time_options, options_given, KTEST_CASE(options_in_effect));
