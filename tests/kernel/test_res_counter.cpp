// Resource counters: limits, the peak and failure count, refusal by a
// parent with the child rolled back, two hierarchies charged as one,
// over-discharge, size parsing.
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/res_counter.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

// Checks the resource counter calls on counters that live on the stack, each set up by the
// constructor and linked to an optional parent. The cases set limits or usage directly, charge and
// discharge, then read the results back through the getter or the fields. A charge reports the
// refusing level through its last argument, so the cases check that pointer along with the return
// code. No counter is shared between cases, and a parent is declared before its child, so it
// outlives the child.
struct counter : res_counter {
	explicit counter(res_counter* parent = nullptr) : res_counter{}
	{
		res_counter_setup(this, parent);
	}
};

void fresh_counter_takes_up_to_the_largest_signed_value(ktest_ctx* t)
{
	counter c;
	// Starts non-null, so the nullptr check after the first charge shows that success clears the
	// pointer.
	res_counter* failed = &c;
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_LIMIT), 0x7fffffffffffffffull);
	// Placed 4096 below the limit: the next charge lands exactly on it and is accepted, and one
	// more byte is refused.
	c.usage = 0x7fffffffffffffffull - 4096;
	KT_EXPECT_EQ(t, res_counter_try_charge(&c, 4096, &failed), 0);
	KT_EXPECT_EQ(t, failed, nullptr);
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_USAGE), 0x7fffffffffffffffull);
	KT_EXPECT_EQ(t, res_counter_try_charge(&c, 1, &failed), -ENOMEM);
	KT_EXPECT_EQ(t, failed, static_cast<res_counter*>(&c));
}

void limit_peak_and_failure_count(ktest_ctx* t)
{
	counter c;
	c.limit = 100;
	res_counter* failed;
	KT_ASSERT_EQ(t, res_counter_try_charge(&c, 90, &failed), 0);
	// 90 + 11 = 101 is over 100, and usage stays at 90. The later charge of 10 reaches 100 exactly
	// and passes.
	KT_EXPECT_EQ(t, res_counter_try_charge(&c, 11, &failed), -ENOMEM);
	KT_EXPECT_EQ(t, failed, static_cast<res_counter*>(&c));
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_USAGE), 90u);
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_FAILCNT), 1u);
	KT_EXPECT_EQ(t, res_counter_try_charge(&c, 10, &failed), 0);
	KT_EXPECT_EQ(t, failed, nullptr);
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_USAGE), 100u);
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_MAX_USAGE), 100u);
	res_counter_discharge(&c, 60);
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_USAGE), 40u);
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_MAX_USAGE), 100u);
	// The peak drops to the present usage, 40, not to zero.
	res_counter_reset_max(&c);
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_MAX_USAGE), 40u);
	// A limit may equal the present usage but not go below it. At usage 40 and limit 40 the
	// counter no longer counts as under its limit.
	KT_EXPECT_EQ(t, res_counter_set_limit(&c, 39), -EBUSY);
	KT_EXPECT_EQ(t, res_counter_set_limit(&c, 40), 0);
	KT_EXPECT(t, !res_counter_under_limit(&c));
	res_counter_reset_failcnt(&c);
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_FAILCNT), 0u);
}

// Three levels: the middle one refuses; the bottom is rolled back, the top
// never charged, and only the middle counts the failure.
void parent_refusal_rolls_the_child_back(ktest_ctx* t)
{
	counter top;
	counter mid(&top);
	counter leaf(&mid);
	mid.limit = 8192;
	// Far above the 12288 bytes the second charge would bring, so the refusal must come from the
	// middle level.
	leaf.limit = 1u << 20;
	res_counter* failed;
	KT_ASSERT_EQ(t, res_counter_try_charge(&leaf, 8192, &failed), 0);
	KT_EXPECT_EQ(t, top.usage, 8192u);
	KT_EXPECT_EQ(t, res_counter_try_charge(&leaf, 4096, &failed), -ENOMEM);
	KT_EXPECT_EQ(t, failed, static_cast<res_counter*>(&mid));
	KT_EXPECT_EQ(t, leaf.usage, 8192u);
	KT_EXPECT_EQ(t, mid.usage, 8192u);
	KT_EXPECT_EQ(t, top.usage, 8192u);
	KT_EXPECT_EQ(t, unguarded_read(leaf.failcnt), 0u);
	KT_EXPECT_EQ(t, unguarded_read(mid.failcnt), 1u);
	KT_EXPECT_EQ(t, unguarded_read(top.failcnt), 0u);
	// A refused charge leaves no peak behind at the levels below the
	// refusal (the leaf's once kept it).
	KT_EXPECT_EQ(t, leaf.max_usage, 8192u);
	KT_EXPECT_EQ(t, mid.max_usage, 8192u);
	res_counter_discharge(&leaf, 8192);
	KT_EXPECT_EQ(t, leaf.usage + mid.usage + top.usage, 0u);
	KT_EXPECT_EQ(t, top.max_usage, 8192u);
}

// Two hierarchies (a counter with a parent each, as memory and
// memory+swap): both take the charge or neither does; the refusing level
// is named and alone counts the failure.
void pair_charges_both_hierarchies_or_neither(ktest_ctx* t)
{
	// Each value is the index in levels plus one, with 0 for no refusal: SECOND_LEAF is 3, so
	// levels[2], the second leaf, must be named.
	enum which : int { NONE, FIRST_LEAF, FIRST_TOP, SECOND_LEAF, SECOND_TOP };
	// 4095 is one byte short of the 4096 charged, so at most one level per row can refuse.
	static const struct {
		u64 limits[4];   // first leaf, first top, second leaf, second top
		which refused;
	} rows[] = {
		{ { 8192, 8192, 8192, 8192 }, NONE },
		{ { 4095, 8192, 8192, 8192 }, FIRST_LEAF },
		{ { 8192, 4095, 8192, 8192 }, FIRST_TOP },
		{ { 8192, 8192, 4095, 8192 }, SECOND_LEAF },
		{ { 8192, 8192, 8192, 4095 }, SECOND_TOP },
	};
	for (const auto& r : rows) {
		// New counters for each row, so peaks and failure counts start from zero.
		counter ftop, stop;
		counter fleaf(&ftop), sleaf(&stop);
		counter* levels[] = { &fleaf, &ftop, &sleaf, &stop };
		for (int i = 0; i < 4; i++)
			levels[i]->limit = r.limits[i];
		res_counter* failed = &fleaf;
		int err = res_counter_try_charge_pair(&fleaf, &sleaf, 4096, &failed);
		KT_EXPECT_EQ(t, err, r.refused == NONE ? 0 : -ENOMEM);
		KT_EXPECT_EQ(t, failed, r.refused == NONE ? nullptr : static_cast<res_counter*>(levels[r.refused - 1]));
		for (int i = 0; i < 4; i++) {
			KT_EXPECT_EQ(t, levels[i]->usage, r.refused == NONE ? 4096u : 0u);
			// Levels charged before the refusal must get their old peak back too, not just their
			// usage.
			KT_EXPECT_EQ(t, levels[i]->max_usage, r.refused == NONE ? 4096u : 0u);
			KT_EXPECT_EQ(t, unguarded_read(levels[i]->failcnt), r.refused == i + 1 ? 1u : 0u);
		}
		if (r.refused == NONE) {
			res_counter_discharge_pair(&fleaf, &sleaf, 4096);
			for (int i = 0; i < 4; i++)
				KT_EXPECT_EQ(t, levels[i]->usage, 0u);
		}
	}
}

void over_discharge_empties_with_one_warning(ktest_ctx* t)
{
	counter c;
	res_counter* failed;
	KT_ASSERT_EQ(t, res_counter_try_charge(&c, 100, &failed), 0);
	log_capture log;
	{
		// Scoped to the discharge alone.
		ktest_expected_reports expected;
		// Takes 150 from a usage of 100: the result must stop at 0, not wrap round as an unsigned
		// value.
		res_counter_discharge(&c, 150);
	}
	KT_EXPECT_EQ(t, res_counter_get_field(&c, RES_USAGE), 0u);
	const char* text = log.text();
	const char* first = strstr(text, "WARNING: at");
	KT_EXPECT(t, first);
	// Searching from one character past the first match finds only a second warning; the test of
	// first keeps a null pointer out of strstr.
	KT_EXPECT(t, first && !strstr(first + 1, "WARNING: at"));
}

void sizes_are_parsed_and_rounded_to_pages(ktest_ctx* t)
{
	// Sizes round up to 4096-byte pages, so 4097 gives 8192 while 0 stays 0. A suffix without
	// digits, an empty string and trailing characters, even a space, are refused.
	static const struct {
		const char* text;
		int err;
		u64 value;
	} rows[] = {
		{ "1K", 0, 4096 },
		{ "4096", 0, 4096 },
		{ "1", 0, 4096 },
		{ "4097", 0, 8192 },
		{ "10M", 0, 10485760 },
		{ "1G", 0, 1073741824 },
		{ "0", 0, 0 },
		{ "1x", -EINVAL, 0 },
		{ "", -EINVAL, 0 },
		{ "M", -EINVAL, 0 },
		{ "12 ", -EINVAL, 0 },
	};
	for (const auto& r : rows) {
		// Matches no expected value, so a success that left it unwritten would fail the
		// comparison.
		u64 v = 12345;
		int err = res_counter_parse_size(r.text, &v);
		KT_EXPECT_EQ(t, err, r.err);
		if (!r.err && !err)
			KT_EXPECT_EQ(t, v, r.value);
		if (err != r.err)
			printk("ktest: res_counter size \"%s\"\n", r.text);
	}
}

} // namespace

KTEST_SUITE(res_counter,
	KTEST_CASE(fresh_counter_takes_up_to_the_largest_signed_value),
	KTEST_CASE(limit_peak_and_failure_count),
	KTEST_CASE(parent_refusal_rolls_the_child_back),
	KTEST_CASE(pair_charges_both_hierarchies_or_neither),
	KTEST_CASE(over_discharge_empties_with_one_warning),
	KTEST_CASE(sizes_are_parsed_and_rounded_to_pages));
