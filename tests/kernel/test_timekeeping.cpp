// Timekeeping: per-tick accumulation against a counter the test drives,
// rounding, the NTP error, setting the clock and switching sources.
#include <asm/irqflags.h>
#include <zuvex/clockchips.h>
#include <zuvex/clocksource.h>
#include <zuvex/hrtimer.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/sysdev.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timer.h>

namespace {

u64 counter;
u64 counter_read() { return counter; }

u64 counter2_read() { return counter * 2; }

// Under verification, so that they never become the reference of the
// system's watchdog.
constexpr clocksource make_tk(const char* name, int rating, u64 (*read)(), u32 mult)
{
	clocksource cs = {};
	cs.name = name;
	cs.rating = rating;
	cs.read = read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.mult = mult;
	cs.shift = 8;
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY;
	return cs;
}

// 1 ns per cycle; the override makes it the source timekeeping uses.
constinit clocksource kt_clock = make_tk("kt-tk", 1, counter_read, 1u << 8);
// 2 cycles per ns, rated above everything.
constinit clocksource kt_clock2 = make_tk("kt-tk2", 0x7000, counter2_read, 1u << 7);

void tick(unsigned long n = 1)
{
	unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
	timekeeping_tick(n);
	write_sequnlock_irqrestore(&time_seq_lock, flags);
}

// Installs kt_clock through the override; timekeeping takes it over at
// the next tick.
bool install(ktest_ctx* t)
{
	if (!list_linked(&kt_clock.list) && clocksource_register(&kt_clock))
		return false;
	(void)clocksource_current_store("kt-tk", 5);
	clocksource_boot_finish();
	tick();
	return timekeeping_clock == &kt_clock;
}

void advance_cycles(u64 ns) { counter += ns; }

void accumulation_per_tick(ktest_ctx* t)
{
	unsigned long flags = local_irq_save();
	KT_ASSERT(t, install(t));
	KT_EXPECT_EQ(t, kt_clock.cycles_per_tick, 1000000u);
	// Each tick: wall nanoseconds rounded up by one, the rest kept in the
	// NTP error; the exact multiplier does not move.
	kt_clock.ntp_error = 0;
	for (int i = 0; i < 50; i++) {
		timespec before = wall_time;
		advance_cycles(1000000);
		tick();
		s64 d = (static_cast<s64>(wall_time.tv_sec) - before.tv_sec) * NSEC_PER_SEC +
			wall_time.tv_nsec - before.tv_nsec;
		KT_EXPECT(t, d >= 999999 && d <= 1000001);
		KT_EXPECT_EQ(t, kt_clock.mult, 1u << 8);
		// The rounding shows as at most 1 ns per tick of error (scaled by
		// 2^32), far below what would steer the multiplier.
		KT_EXPECT(t, kt_clock.ntp_error <= 0 && kt_clock.ntp_error > -(static_cast<s64>(i + 2) << 32));
	}
	// Two ticks' worth pending at one tick: accumulated twice.
	timespec before = wall_time;
	advance_cycles(2000000);
	tick();
	s64 d = (static_cast<s64>(wall_time.tv_sec) - before.tv_sec) * NSEC_PER_SEC +
		wall_time.tv_nsec - before.tv_nsec;
	KT_EXPECT(t, d >= 1999999 && d <= 2000001);
	// A partial tick shows in the precise read, not in the coarse one.
	advance_cycles(300000);
	timespec now;
	getnstimeofday(&now);
	s64 ahead = (static_cast<s64>(now.tv_sec) - wall_time.tv_sec) * NSEC_PER_SEC + now.tv_nsec - wall_time.tv_nsec;
	KT_EXPECT(t, ahead >= 299999 && ahead <= 300001);
	local_irq_restore(flags);
}

// Crossing second boundaries: the seconds count once per boundary, even
// with many ticks pending at one.
void second_boundaries(ktest_ctx* t)
{
	unsigned long flags = local_irq_save();
	KT_ASSERT(t, install(t));
	advance_cycles(1000000);
	tick();
	s32 sec = wall_time.tv_sec;
	u64 to_next = static_cast<u64>(NSEC_PER_SEC - wall_time.tv_nsec) + 5000000;
	advance_cycles(to_next + 2 * NSEC_PER_SEC);   // three boundaries in one go
	tick();
	KT_EXPECT_EQ(t, wall_time.tv_sec, sec + 3);
	KT_EXPECT(t, wall_time.tv_nsec >= 0 && wall_time.tv_nsec < NSEC_PER_SEC);
	local_irq_restore(flags);
}

// Setting the clock back by 10 s moves wall time, not monotonic time.
void settimeofday_keeps_monotonic(ktest_ctx* t)
{
	unsigned long flags = local_irq_save();
	KT_ASSERT(t, install(t));
	timespec bad = { 0, 1000000000 };
	KT_EXPECT_EQ(t, do_settimeofday(&bad), -EINVAL);
	timespec wall;
	getnstimeofday(&wall);
	ktime_t mono0 = ktime_get();
	timespec back = { wall.tv_sec - 10, wall.tv_nsec };
	KT_ASSERT_EQ(t, do_settimeofday(&back), 0);
	ktime_t mono1 = ktime_get();
	KT_EXPECT(t, mono1 >= mono0 && mono1 - mono0 < 1000000);
	timespec wall2;
	getnstimeofday(&wall2);
	KT_EXPECT_EQ(t, wall2.tv_sec, wall.tv_sec - 10);
	KT_EXPECT_EQ(t, get_seconds(), static_cast<unsigned long>(wall.tv_sec - 10));
	// And forward again.
	KT_ASSERT_EQ(t, do_settimeofday(&wall), 0);
	KT_EXPECT(t, ktime_get() - mono1 < 1000000);
	timespec boot;
	timekeeping_boot_time(&boot);
	KT_EXPECT(t, boot.tv_sec <= wall.tv_sec);
	local_irq_restore(flags);
}

// Leaving kt_clock for the best source keeps raw time continuous.
void switch_keeps_raw_time(ktest_ctx* t)
{
	unsigned long flags = local_irq_save();
	KT_ASSERT(t, install(t));
	advance_cycles(1000000);
	tick();
	timespec raw0;
	getrawmonotonic(&raw0);
	// The best-rated source takes over when the override goes.
	KT_ASSERT_EQ(t, clocksource_register(&kt_clock2), 0);
	clocksource_remove(&kt_clock);
	(void)clocksource_current_store("\n", 1);
	advance_cycles(1000000);
	tick();
	KT_EXPECT(t, timekeeping_clock == &kt_clock2);
	timespec raw1;
	getrawmonotonic(&raw1);
	s64 d = (static_cast<s64>(raw1.tv_sec) - raw0.tv_sec) * NSEC_PER_SEC + raw1.tv_nsec - raw0.tv_nsec;
	KT_EXPECT(t, d >= 0 && d < 50000000);
	// Hand timekeeping back to the best real source.
	clocksource_remove(&kt_clock2);
	tick();
	local_irq_restore(flags);
}

} // namespace

KTEST_SUITE(timekeeping,
	KTEST_CASE(accumulation_per_tick),
	KTEST_CASE(second_boundaries),
	KTEST_CASE(settimeofday_keeps_monotonic),
	KTEST_CASE(switch_keeps_raw_time));

// Suspend and resume: 60 s in suspend (by the persistent clock) move wall
// time and the suspended seconds, not monotonic time; a persistent clock
// that reads 0 changes nothing; the tick device restarts.
namespace {

unsigned long fake_persistent;
unsigned long fake_persistent_read() { return fake_persistent; }

void resume_after_suspend(ktest_ctx* t)
{
	irq_save_guard g;
	auto saved = persistent_clock_read;
	persistent_clock_read = fake_persistent_read;
	static const struct { unsigned long before, after; long jump; } cases[] = {
		{ 1000000, 1000060, 60 },
		{ 1000000, 0, 0 },          // no persistent clock
		{ 1000000, 999990, 0 },     // not after the suspend reading
	};
	for (auto& c : cases) {
		timespec w0;
		getnstimeofday(&w0);
		ktime_t m0 = ktime_get();
		unsigned long s0 = suspended_seconds;
		fake_persistent = c.before;
		KT_EXPECT_EQ(t, timekeeping_suspend(), 0);
		KT_EXPECT_EQ(t, timekeeping_suspended, 1);
		fake_persistent = c.after;
		KT_EXPECT_EQ(t, timekeeping_resume(), 0);
		KT_EXPECT_EQ(t, timekeeping_suspended, 0);
		timespec w1;
		getnstimeofday(&w1);
		KT_EXPECT(t, w1.tv_sec - w0.tv_sec >= c.jump && w1.tv_sec - w0.tv_sec <= c.jump + 1);
		KT_EXPECT_EQ(t, suspended_seconds - s0, static_cast<unsigned long>(c.jump));
		ktime_t m1 = ktime_get();
		KT_EXPECT(t, m1 >= m0 && m1 - m0 < NSEC_PER_SEC);
		timespec zero = { 0, 0 };
		timespec_monotonic_to_boot(&zero);
		KT_EXPECT_EQ(t, zero.tv_sec, static_cast<s32>(suspended_seconds));
	}
	persistent_clock_read = saved;
	// The tick device was shut down and is running again.
	clock_event_device* dev = tick_device.device;
	KT_EXPECT(t, !dev || dev->mode == CLOCK_EVT_MODE_PERIODIC || dev->mode == CLOCK_EVT_MODE_ONESHOT);
}

// The system device: /sys/devices/system/timekeeping/timekeeping0, and the
// system-wide suspend and resume reach timekeeping through it.
void system_device_suspends_timekeeping(ktest_ctx* t)
{
	KT_EXPECT_STREQ(t, kobject_name(&timekeeping_sysclass.kset_.kobj), "timekeeping");
	KT_EXPECT_STREQ(t, kobject_name(&timekeeping_sysdev.kobj), "timekeeping0");
	KT_EXPECT(t, timekeeping_sysdev.kobj.set == &timekeeping_sysclass.kset_);
	irq_save_guard g;
	auto saved = persistent_clock_read;
	persistent_clock_read = fake_persistent_read;
	unsigned long s0 = suspended_seconds;
	fake_persistent = 2000000;
	KT_EXPECT_EQ(t, sysdev_suspend(3), 0);
	KT_EXPECT_EQ(t, timekeeping_suspended, 1);
	fake_persistent = 2000030;
	KT_EXPECT_EQ(t, sysdev_resume(), 0);
	KT_EXPECT_EQ(t, timekeeping_suspended, 0);
	KT_EXPECT_EQ(t, suspended_seconds - s0, 30ul);
	persistent_clock_read = saved;
}

} // namespace

KTEST_SUITE(timekeeping_suspend, KTEST_CASE(resume_after_suspend), KTEST_CASE(system_device_suspends_timekeeping));
