// Rounding of timer expiries to whole seconds when the rounded time lies
// beyond the jiffies wrap (in the boot that starts the counter 2 s before
// it).  The "not in the future" check must compare across the wrap.
#include <asm/irqflags.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/timer.h>

namespace {

struct round_case {
	long from_wrap;        // the expiry to round, relative to the wrap
	long want_from_wrap;   // the rounded expiry, relative to the wrap
	bool up;
};

// 2^32 is not a multiple of 1000: the last whole second before the wrap
// is 2^32 - 296, and rounding up from there lands on 704 after it.
constexpr round_case cases[] = {
	{ 5, 0, false },          // rounds down onto the wrap itself
	{ 200, 0, false },
	{ 300, 1000, false },     // rounds up past the wrap
	{ -40, 704, false },      // from before the wrap up past it
	{ -40, 704, true },
	{ 5, 1000, true },
	{ -200, -296, false },    // stays before the wrap
};

void test_round_jiffies_left_expiries_unrounded_across_the_wrap(ktest_ctx* t)
{
	unsigned long j = jiffies;
	// This suite runs before the wrap case consumes the window.
	KT_ASSERT(t, static_cast<long>(j) < 0 && -static_cast<long>(j) > 1100);
	for (const round_case& c : cases) {
		unsigned long in = static_cast<unsigned long>(c.from_wrap);
		unsigned long want = static_cast<unsigned long>(c.want_from_wrap);
		unsigned long got = c.up ? round_jiffies_up(in) : round_jiffies(in);
		KT_EXPECT_EQ(t, got, want);
		// No tick between reading jiffies here and in the call.
		unsigned long flags = local_irq_save();
		unsigned long now = jiffies;
		unsigned long rel = c.up ? round_jiffies_up_relative(in - now) : round_jiffies_relative(in - now);
		local_irq_restore(flags);
		KT_EXPECT_EQ(t, rel + now, want);
	}
}

} // namespace

KTEST_SUITE(round_jiffies_wrap, KTEST_CASE(test_round_jiffies_left_expiries_unrounded_across_the_wrap));
