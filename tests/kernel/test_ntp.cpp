// The clock discipline with hand-driven seconds: interrupts stay off from
// the adjtimex call to the last step, so no real second boundary consumes
// any of the slew between them.  Each case puts the discipline back.
#include <asm/irqflags.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timex.h>

namespace {

constexpr u64 NS = 1ull << 32;          // one nanosecond of tick length
constexpr u64 BASE = 1000000 * NS;      // 1 ms ticks: no frequency correction, no boot adjustment

// One wall-clock second, as timekeeping would run it.
u64 second_step()
{
	write_seqcount_begin(&time_seq_lock);
	ntp_second_step();
	u64 len = ntp_tick_length;
	write_seqcount_end(&time_seq_lock);
	return len;
}

int adjtimex_modes(u32 modes, s32 offset = 0, s32 status = 0)
{
	timex_rec t = {};
	t.modes = modes;
	t.offset = offset;
	t.status = status;
	return ntp_adjtimex(&t);
}

void test_adjtime_slews_500us_a_second(ktest_ctx* t)
{
	irq_save_guard g;
	KT_EXPECT_EQ(t, second_step(), BASE);
	timex_rec x = {};
	x.modes = ADJ_OFFSET_SINGLESHOT;
	x.offset = 1000;
	KT_EXPECT(t, ntp_adjtimex(&x) >= 0);
	KT_EXPECT_EQ(t, x.offset, 0);   // nothing was pending
	// 1000 us: two seconds of 500 ns per tick, then the plain length.
	KT_EXPECT_EQ(t, second_step(), BASE + 500 * NS);
	x = {};
	x.modes = ADJ_OFFSET_SS_READ;
	KT_EXPECT(t, ntp_adjtimex(&x) >= 0);
	KT_EXPECT_EQ(t, x.offset, 500);   // what is left, unchanged by the read
	KT_EXPECT_EQ(t, second_step(), BASE + 500 * NS);
	KT_EXPECT_EQ(t, second_step(), BASE);
	// A remainder below the step goes at once; negative slews shorten.
	x = {};
	x.modes = ADJ_OFFSET_SINGLESHOT;
	x.offset = -700;
	KT_EXPECT(t, ntp_adjtimex(&x) >= 0);
	KT_EXPECT_EQ(t, second_step(), BASE - 500 * NS);
	KT_EXPECT_EQ(t, second_step(), BASE - 200 * NS);
	KT_EXPECT_EQ(t, second_step(), BASE);
}

void test_pll_applies_a_64th_each_second(ktest_ctx* t)
{
	irq_save_guard g;
	// PLL on with a 1000 us offset; time constant 2 gives a shift of 6.
	KT_EXPECT(t, adjtimex_modes(ADJ_STATUS | ADJ_OFFSET, 1000, STA_PLL) >= 0);
	s64 left = static_cast<s64>((1000000ull << 32) / 1000);
	for (int i = 0; i < 3; i++) {
		s64 adj = left >> 6;
		KT_EXPECT_EQ(t, second_step(), BASE + static_cast<u64>(adj));
		left -= adj;
	}
	// A negative offset shortens by the same share, rounded towards zero.
	KT_EXPECT(t, adjtimex_modes(ADJ_OFFSET, -1000) >= 0);
	KT_EXPECT_EQ(t, second_step(), BASE - static_cast<u64>(((1000000ull << 32) / 1000) >> 6));
	// Put it back: no offset left, the PLL off, the clock unsynchronised.
	KT_EXPECT(t, adjtimex_modes(ADJ_OFFSET, 0) >= 0);
	KT_EXPECT_EQ(t, adjtimex_modes(ADJ_STATUS, 0, STA_UNSYNC), TIME_ERROR);
	KT_EXPECT_EQ(t, second_step(), BASE);
}

void test_frequency_and_tick_limits(ktest_ctx* t)
{
	irq_save_guard g;
	// 600 ppm is held at 500 ppm: half a microsecond more each millisecond.
	timex_rec x = {};
	x.modes = ADJ_FREQUENCY;
	x.freq = 600 << 16;
	KT_EXPECT(t, ntp_adjtimex(&x) >= 0);
	KT_EXPECT_EQ(t, x.freq, 500 << 16);
	KT_EXPECT_EQ(t, second_step(), BASE + 500 * NS);
	x.freq = -(600 << 16);
	KT_EXPECT(t, ntp_adjtimex(&x) >= 0);
	KT_EXPECT_EQ(t, x.freq, -(500 << 16));
	x.freq = 0;
	KT_EXPECT(t, ntp_adjtimex(&x) >= 0);
	KT_EXPECT_EQ(t, x.freq, 0);
	// The user tick: 9,000..11,000 us; 10,001 makes every tick 100 ns longer.
	x = {};
	x.modes = ADJ_TICK;
	static constexpr s32 bad_ticks[] = { 8999, 11001 };
	for (s32 bad : bad_ticks) {
		x.tick = bad;
		KT_EXPECT_EQ(t, ntp_adjtimex(&x), -EINVAL);
	}
	x.tick = 10001;
	KT_EXPECT(t, ntp_adjtimex(&x) >= 0);
	KT_EXPECT_EQ(t, x.tick, 10001);
	KT_EXPECT_EQ(t, second_step(), BASE + 100 * NS);
	x.tick = 10000;
	KT_EXPECT(t, ntp_adjtimex(&x) >= 0);
	KT_EXPECT_EQ(t, second_step(), BASE);
	// The adjtime form needs its offset bit.
	KT_EXPECT_EQ(t, adjtimex_modes(ADJ_ADJTIME), -EINVAL);
}

void test_query_reports_unsynchronised(ktest_ctx* t)
{
	timex_rec x = {};
	KT_EXPECT_EQ(t, ntp_adjtimex(&x), TIME_ERROR);
	KT_EXPECT(t, x.status & STA_UNSYNC);
	KT_EXPECT_EQ(t, x.constant, 2);
	KT_EXPECT_EQ(t, x.precision, 1);
	KT_EXPECT_EQ(t, x.tolerance, 32768000);
	KT_EXPECT_EQ(t, x.tick, 10000);
	KT_EXPECT(t, x.time.tv_sec > 0 && x.time.tv_usec >= 0 && x.time.tv_usec < 1000000);
}

} // namespace

KTEST_SUITE(ntp,
	KTEST_CASE(test_query_reports_unsynchronised),
	KTEST_CASE(test_adjtime_slews_500us_a_second),
	KTEST_CASE(test_pll_applies_a_64th_each_second),
	KTEST_CASE(test_frequency_and_tick_limits));
