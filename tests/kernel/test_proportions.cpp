// Floating proportions: lazy decay per missed period, shift changes, caps.
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/proportions.h>

namespace {

void test_decay_per_missed_period(ktest_ctx* t)
{
	// Ten own events with shift 4 (period 8): the ninth starts period 8
	// and halves the first eight, so the count is 6 at global 10.
	static const struct { unsigned other_events; long want; } cases[] = {
		{ 0, 6 }, { 5, 6 }, { 6, 3 }, { 14, 1 }, { 22, 0 }, { 8 * 40, 0 },
	};
	for (const auto& c : cases) {
		prop_descriptor pd;
		KT_ASSERT_EQ(t, prop_descriptor_setup(&pd, 4), 0);   // period: 8 events
		prop_local_single mine, other;
		(void)prop_local_single_setup(&mine);
		(void)prop_local_single_setup(&other);
		for (int i = 0; i < 10; i++)
			prop_single_increment(&pd, &mine);
		for (unsigned i = 0; i < c.other_events; i++)
			prop_single_increment(&pd, &other);
		long num, den;
		prop_single_fraction(&pd, &mine, &num, &den);
		if (num != c.want)
			ktest_fail(t, __FILE__, __LINE__, "after %u more events: %ld, want %ld", c.other_events, num, c.want);
		// The denominator is a period plus the events of the current one.
		KT_EXPECT_EQ(t, den, 8 + (10 + c.other_events) % 8);
	}
	// A counter of 10 from period 0 that misses two periods reads 2; one
	// that misses 32 or more reads 0.
	static const struct { unsigned periods; long want; } missed[] = { { 2, 2 }, { 3, 1 }, { 31, 0 }, { 32, 0 }, { 33, 0 } };
	for (const auto& c : missed) {
		prop_descriptor pd;
		(void)prop_descriptor_setup(&pd, 4);
		prop_local_single mine = { 10, 0, 4 }, other;
		(void)prop_local_single_setup(&other);
		for (unsigned i = 0; i < 8 * c.periods; i++)
			prop_single_increment(&pd, &other);
		long num, den;
		prop_single_fraction(&pd, &mine, &num, &den);
		KT_EXPECT_EQ(t, num, c.want);
	}
}

void test_percpu_form_and_cap(ktest_ctx* t)
{
	prop_descriptor pd;
	(void)prop_descriptor_setup(&pd, 5);   // period: 16 events
	prop_local_percpu a, b;
	(void)prop_local_percpu_setup(&a);
	(void)prop_local_percpu_setup(&b);
	for (int i = 0; i < 12; i++)
		prop_percpu_increment(&pd, &a);
	for (int i = 0; i < 4; i++)
		prop_percpu_increment(&pd, &b);
	long num, den;
	prop_percpu_fraction(&pd, &a, &num, &den);
	// 16 events: one full period, none in the current one; a was last
	// normalised in period 0, so it is halved once.
	KT_EXPECT_EQ(t, den, 16);
	KT_EXPECT_EQ(t, num, 6);
	// A cap of 1/4: a (6) is above 16 * 32 / 128 = 4, so it does not count.
	prop_percpu_increment_capped(&pd, &a, PROP_FRAC_BASE / 4);
	prop_percpu_fraction(&pd, &a, &num, &den);
	KT_EXPECT_EQ(t, num, 6);
	KT_EXPECT_EQ(t, pd.pg[pd.index].events, 16);
	// The full fraction always counts.
	prop_percpu_increment_capped(&pd, &a, PROP_FRAC_BASE);
	prop_percpu_fraction(&pd, &a, &num, &den);
	KT_EXPECT_EQ(t, num, 7);
	KT_EXPECT_EQ(t, den, 17);
	prop_local_percpu_teardown(&a);
	prop_local_percpu_teardown(&b);
}

void test_shift_changes(ktest_ctx* t)
{
	prop_descriptor pd;
	(void)prop_descriptor_setup(&pd, 30);
	KT_EXPECT_EQ(t, pd.pg[0].shift, 24);
	(void)prop_descriptor_setup(&pd, 4);
	prop_local_single pl;
	(void)prop_local_single_setup(&pl);
	for (int i = 0; i < 12; i++)
		prop_single_increment(&pd, &pl);
	// Same shift: nothing changes.
	prop_set_period_shift(&pd, 4);
	KT_EXPECT_EQ(t, pd.index, 0);
	// Growing by 2 scales the global count by 4 in the other generation.
	prop_set_period_shift(&pd, 6);
	KT_EXPECT_EQ(t, pd.index, 1);
	KT_EXPECT_EQ(t, pd.pg[1].shift, 6);
	KT_EXPECT_EQ(t, pd.pg[1].events, 48);
	// The local counter's period is rescaled with the shift: no decay.
	long num, den;
	prop_single_fraction(&pd, &pl, &num, &den);
	KT_EXPECT_EQ(t, pl.shift, 6);
	KT_EXPECT_EQ(t, num, 8);   // 12 events, the first 8 halved at the ninth
	KT_EXPECT_EQ(t, den, 32 + 48 % 32);
	prop_set_period_shift(&pd, 30);
	KT_EXPECT_EQ(t, pd.index, 0);
	KT_EXPECT_EQ(t, pd.pg[0].shift, 24);
	KT_EXPECT_EQ(t, pd.pg[0].events, 48ull << 18);
	prop_local_single_teardown(&pl);
}

} // namespace

KTEST_SUITE(proportions,
	KTEST_CASE(test_decay_per_missed_period),
	KTEST_CASE(test_percpu_form_and_cap),
	KTEST_CASE(test_shift_changes));
