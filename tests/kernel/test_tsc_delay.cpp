// TSC calibration and scale, the PIT clock source read, busy-wait delays
// measured on the TSC, the scheduler-clock filter and the CMOS clock.
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/bcd.h>
#include <zuvex/delay.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/sched_clock.h>
#include <zuvex/timekeeping.h>
#include "ktest_util.h"

namespace {

unsigned long fake_hypervisor_khz() { return 2345678; }

void tsc_calibrated_and_hypervisor_first(ktest_ctx* t)
{
	KT_ASSERT(t, tsc_khz != 0);
	KT_EXPECT_EQ(t, cpu_khz, tsc_khz);
	KT_EXPECT_EQ(t, tsc_disabled, 0);
	KT_EXPECT(t, delay_uses_tsc());
	// A second of cycles is a second of nanoseconds, to 0.1 %.
	s64 ns = static_cast<s64>(tsc_cycles_to_ns(static_cast<u64>(tsc_khz) * 1000));
	KT_EXPECT(t, ns > 999000000 && ns < 1001000000);
	// A hypervisor's report wins over the PIT measurement.
	auto saved = tsc_hypervisor_query;
	tsc_hypervisor_query = fake_hypervisor_khz;
	KT_EXPECT_EQ(t, tsc_calibrate_khz(), 2345678);
	tsc_hypervisor_query = saved;
	unsigned long v;
	KT_EXPECT_EQ(t, delay_timer_read(&v), 0);
}

// The conversion from the 96-bit product against the product split at
// bit 10 ((cycles >> 10) x scale plus the low bits' share), which is the
// same value modulo 2^64, for cycles across both halves and the wrap and
// for the scales of slow, fast and extreme clocks.
void cycles_to_ns_matches_the_split_product(ktest_ctx* t)
{
	static const u64 cycles[] = { 0, 1, 1023, 1024, 1025, 0xffffffffull, 0x100000000ull, 0x1000003ffull,
		0x123456789abcdefull, 0x7fffffffffffffffull, 0xfffffffffffffc00ull, ~0ull };
	static const u32 scales[] = { 0, 1, 512, 1024, 1706, 341, 1u << 20, 0x7fffffffu, ~0u };
	for (u64 c : cycles)
		for (u32 s : scales) {
			u64 split = (c >> CYC2NS_SCALE_FACTOR) * s +
				    ((static_cast<u64>(static_cast<u32>(c) & 1023u) * s) >> CYC2NS_SCALE_FACTOR);
			u64 got = tsc_cycles_scale_to_ns(c, s);
			if (got != split)
				printk(KERN_ERR "ktest: %llx cycles at scale %u: %llx, split %llx\n", c, s, got, split);
			KT_EXPECT_EQ(t, got, split);
		}
}

// Reads within one tick never go backwards; a count above LATCH makes the
// read reprogram channel 0 and report LATCH - 1.
void pit_clocksource_read_edges(ktest_ctx* t)
{
	unsigned long flags = local_irq_save();
	u64 a = pit_clocksource_read();
	u64 b = pit_clocksource_read();
	KT_EXPECT(t, b >= a);
	outb_p(0x34, PIT_MODE);
	outb_p(0xff, PIT_CH0);
	outb_p(0xff, PIT_CH0);
	udelay(50);
	unsigned long j = jiffies;
	u64 c = pit_clocksource_read();
	// Count LATCH - 1, unless the earlier read in this tick saw less.
	KT_EXPECT(t, c >= b && c <= static_cast<u32>(j * LATCH) + LATCH - 1);
	outb_p(0x00, PIT_MODE);
	unsigned raw = inb_p(PIT_CH0);
	raw |= inb_p(PIT_CH0) << 8;
	KT_EXPECT(t, raw <= LATCH);
	u64 d = pit_clocksource_read();
	KT_EXPECT(t, d >= c);
	local_irq_restore(flags);
}

// Every delay lasts at least the time asked for, measured on the TSC.
void delays_wait_at_least_the_asked_time(ktest_ctx* t)
{
	KT_ASSERT(t, tsc_khz != 0 && delay_uses_tsc());
	static const struct { char kind; unsigned long amount; } cases[] = {
		{ 'n', 500 }, { 'u', 0 }, { 'u', 1 }, { 'u', 10 }, { 'u', 100 }, { 'u', 1000 }, { 'u', 5000 },
		{ 'm', 1 }, { 'm', 3 },
	};
	for (auto& c : cases) {
		u64 want_ns = c.kind == 'n' ? c.amount : c.kind == 'u' ? c.amount * 1000ull : c.amount * 1000000ull;
		u64 t0 = native_read_tsc();
		if (c.kind == 'n')
			ndelay(c.amount);
		else if (c.kind == 'u')
			udelay(c.amount);
		else
			mdelay(c.amount);
		u64 cycles = native_read_tsc() - t0;
		u64 got_ns = tsc_cycles_to_ns(cycles);
		// The scale itself rounds: compare in cycles.
		u64 want_cycles = want_ns * tsc_khz / 1000000;
		printk(KERN_INFO "delay: %c%lu asked %llu ns, waited %llu ns\n", c.kind, c.amount, want_ns, got_ns);
		KT_EXPECT(t, cycles >= want_cycles);
	}
}

void loops_per_jiffy_from_the_timer(ktest_ctx* t)
{
	if (preset_loops_per_jiffy) {
		KT_EXPECT_EQ(t, loops_per_jiffy, preset_loops_per_jiffy);
		return;
	}
	KT_EXPECT_EQ(t, lpj_fine, tsc_khz);
	KT_EXPECT_EQ(t, loops_per_jiffy, lpj_fine);
}

// The filter: never backwards, at most one tick length past the last
// tick's monotonic time, and re-anchored by the tick.
void sched_clock_filter(ktest_ctx* t)
{
	sched_clock_data d = { 1000, 5000000, 5000000 };
	static const struct { u64 raw; u64 expect; } steps[] = {
		{ 1000 + 400000, 5400000 },           // follows the raw clock
		{ 1000 + 300000, 5400000 },           // raw went back: stays
		{ 1000 + 5000000000ull, 5999848 },    // jumped seconds ahead: one tick at most
		{ 1000 + 6000000000ull, 5999848 },
	};
	for (auto& s : steps)
		KT_EXPECT_EQ(t, sched_clock_update(&d, s.raw), s.expect);
	// Near the 64-bit wrap the bounds still work by signed difference.
	sched_clock_data w = { 0, ~0ull - 100, ~0ull - 100 };
	KT_EXPECT_EQ(t, sched_clock_update(&w, 200), 99ull);
	KT_EXPECT(t, sched_clock_running);
	u64 a = cpu_clock(0), b = cpu_clock(0);
	KT_EXPECT(t, b >= a);
}

// The filter's in-line common case gives what the whole rule gives, where
// it takes the reading: within a tick of the last one and not before the
// last reading (equal to it included), across the wrap of 2^64 too.
void filter_common_case_matches_the_rule(ktest_ctx* t)
{
	static const struct {
		sched_clock_data d;
		u64 raw;
		bool common;
	} cases[] = {
		{ { 1000, 5000000, 5000000 }, 1000 + 400000, true },
		{ { 1000, 5000000, 5400000 }, 1000 + 400000, true },    // equal to the last reading
		{ { 1000, 5000000, 5400000 }, 1000 + 399999, false },   // just before it
		{ { 1000, 5000000, 5000000 }, 1000 + 999848, true },    // a whole tick
		{ { 1000, 5000000, 5000000 }, 1000 + 999849, false },   // past the tick
		{ { 1000, 5000000, 5000000 }, 999, false },             // before the last tick
		{ { 1000, 5000000, 5000000 }, 1000 + (1ull << 32) + 5, false },
		{ { 0, ~0ull - 100, ~0ull - 100 }, 200, true },          // the sum wraps
		{ { 0, ~0ull - 100, 50 }, 151, true },                   // equal across the wrap
		{ { 0, ~0ull - 100, 50 }, 150, false },
		{ { 0xFFFFFF00ull, 7, 7 }, 0x100000010ull, true },       // the low word carries
	};
	for (const auto& c : cases) {
		sched_clock_data a = c.d, b = c.d;
		u64 got = 0;
		bool took = sched_clock_filter_common(&a, c.raw, &got);
		u64 rule = sched_clock_clamp(&b, c.raw);
		KT_EXPECT_EQ(t, took, c.common);
		if (took) {
			KT_EXPECT_EQ(t, got, rule);
			KT_EXPECT_EQ(t, a.clock, b.clock);
		}
		KT_EXPECT_EQ(t, sched_clock_filter(&a, c.raw), rule);
	}
}

// The scheduler clock's TSC read (the scaling and the filter's common case
// in one sequence) against the two steps it replaces: the same verdict,
// the same clocks when it takes the reading, both clocks untouched when it
// does not.  Each row places the tick's raw reading and the last reading
// around the scaled cycles; the scales and cycles carry across the words.
void tsc_filter_common_matches_scale_then_filter(ktest_ctx* t)
{
	static const u64 cycles[] = { 0x100000000ull + 77, 0x123456789abcdefull, 0xfffffffffffffc00ull, 5000 };
	static const u32 scales[] = { 1024, 341, 1706, 0x7fffffffu };
	static const struct {
		s64 since;        // the scaled reading less the tick's raw reading
		s64 last_vs_sum;  // the last reading less the tick's mono time plus since
		u64 mono;
	} rows[] = {
		{ 400000, -5, 5000000 },
		{ 400000, 0, 5000000 },                       // equal to the last reading
		{ 400000, 1, 5000000 },                       // just after the sum: refused
		{ 999848, -1, 5000000 },                      // a whole tick
		{ 999849, -1, 5000000 },                      // past the tick
		{ -1, -1000, 5000000 },                       // before the tick's raw reading
		{ (1ll << 32) + 5, -1, 5000000 },             // a difference with a high word
		{ 300, -100, ~0ull - 100 },                   // the sum wraps
		{ 151, 0, ~0ull - 100 },                      // equal across the wrap
		{ 150, 1, ~0ull - 100 },
		{ 0x10, -1, 0xFFFFFFF8ull },                  // the sum's low word carries
	};
	int taken = 0, refused = 0;
	for (u64 c : cycles)
		for (u32 s : scales)
			for (const auto& r : rows) {
				u64 raw = tsc_cycles_scale_to_ns(c, s);
				sched_clock_data d = { raw - static_cast<u64>(r.since), r.mono,
					r.mono + static_cast<u64>(r.since) + static_cast<u64>(r.last_vs_sum) };
				sched_clock_data a = d, b = d;
				u64 out_a = 0x5a5a5a5a12345678ull, out_b = out_a;
				bool want = sched_clock_filter_common(&b, raw, &out_b);
				bool got = tsc_sched_clock_filter_common(&a, c, s, &out_a);
				KT_EXPECT_EQ(t, got, want);
				KT_EXPECT_EQ(t, out_a, out_b);
				KT_EXPECT_EQ(t, a.clock, b.clock);
				KT_EXPECT_EQ(t, a.raw_at_tick, d.raw_at_tick);
				KT_EXPECT_EQ(t, a.mono_at_tick, d.mono_at_tick);
				(got ? taken : refused)++;
			}
	KT_EXPECT(t, taken > 0 && refused > 0);
	// The read takes that sequence only while the raw clock is the TSC's.
	KT_EXPECT(t, sched_clock_tsc_direct);
	unsigned long flags = local_irq_save();
	auto saved = sched_clock_raw;
	sched_clock_set_raw(sched_clock_jiffies);
	bool direct_on_jiffies = sched_clock_tsc_direct;
	sched_clock_set_raw(saved);
	local_irq_restore(flags);
	KT_EXPECT(t, !direct_on_jiffies);
	KT_EXPECT(t, sched_clock_tsc_direct);
}

void cmos_calendar_and_clock(ktest_ctx* t)
{
	static const struct { unsigned y, mo, d, h, mi, s; unsigned long expect; } dates[] = {
		{ 1970, 1, 1, 0, 0, 0, 0 },
		{ 2000, 1, 1, 0, 0, 0, 946684800 },
		{ 2024, 2, 29, 12, 34, 56, 1709210096 },
		{ 2038, 1, 19, 3, 14, 7, 2147483647 },
		{ 2026, 12, 31, 23, 59, 59, 1798761599 },
		{ 2099, 12, 31, 23, 59, 59, 4102444799ul },
	};
	for (auto& c : dates)
		KT_EXPECT_EQ(t, mktime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expect);
	// The boot wall clock came from the CMOS clock (how far the two
	// have drifted since depends on the emulation's clocks; the boot
	// scenario compares the boot value with the host).
	KT_EXPECT(t, cmos_clock_read_seconds() > 1577836800);   // after 2020
	KT_EXPECT(t, wall_time.tv_sec > 1577836800);
}

// Minutes that differ by 30 or more are not written; the clock keeps them.
void set_rtc_mmss_refuses_far_minutes(ktest_ctx* t)
{
	unsigned long flags = local_irq_save();
	unsigned char saved_min = rtc_cmos_read(0x02);
	rtc_cmos_write(bin2bcd(5), 0x02);
	unsigned long now = cmos_clock_read_seconds();
	unsigned long target = now - (now % 3600) + 50 * 60 + 7;   // minutes 50 against 5
	KT_EXPECT_EQ(t, set_rtc_mmss(target), -1);
	KT_EXPECT_EQ(t, bcd2bin(rtc_cmos_read(0x02)), 5u);
	// Minutes 10 against 5: written.  (A difference of 15 to 44 minutes
	// is taken as a half-hour time zone and shifted by 30 first.)
	target = now - (now % 3600) + 10 * 60 + 7;
	KT_EXPECT_EQ(t, set_rtc_mmss(target), 0);
	KT_EXPECT_EQ(t, bcd2bin(rtc_cmos_read(0x02)), 10u);
	rtc_cmos_write(saved_min, 0x02);
	local_irq_restore(flags);
}

} // namespace

// Needs a calibrated TSC on a clock it shares with the PIT: only boots
// with instruction counting have that (without it the calibration under
// emulation may fail, or succeed with a figure the host's load skewed).
static bool tsc_in_use() { return ktest_exact_clocks_enabled() && tsc_khz && !tsc_disabled && delay_uses_tsc(); }
KTEST_SUITE_ENABLED(tsc_delay, tsc_in_use,
	KTEST_CASE(tsc_calibrated_and_hypervisor_first),
	KTEST_CASE(cycles_to_ns_matches_the_split_product),
	KTEST_CASE(pit_clocksource_read_edges),
	KTEST_CASE(delays_wait_at_least_the_asked_time),
	KTEST_CASE(loops_per_jiffy_from_the_timer),
	KTEST_CASE(sched_clock_filter),
	KTEST_CASE(filter_common_case_matches_the_rule),
	KTEST_CASE(tsc_filter_common_matches_scale_then_filter),
	KTEST_CASE(cmos_calendar_and_clock),
	KTEST_CASE(set_rtc_mmss_refuses_far_minutes));

// The boot wall clock, for the harness to compare with the host's UTC time.
namespace {
void print_boot_wall_clock(ktest_ctx*)
{
	printk(KERN_INFO "wallclock: boot %ld cmos %lu\n", static_cast<long>(wall_time.tv_sec),
		cmos_clock_read_seconds());
}
}
KTEST_SUITE(wallclock, KTEST_CASE(print_boot_wall_clock));
