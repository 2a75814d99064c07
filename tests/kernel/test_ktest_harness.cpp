// The test harness itself: a test thread never outlives the test that
// started it, and equality checks compare each operand with its own
// signedness.  The checked tests run with a quiet context of their own,
// so their failures are counted, not reported.
#include <zuvex/ktest.h>
#include "ktest_threads.h"

namespace {

int late_thread_stage;

void late_writer(void* arg)
{
	late_thread_stage = 1;
	ktest_yield_n(20);
	*static_cast<int*>(arg) = 1;
	late_thread_stage = 2;
}

// A test that fails an assertion after its thread started, and one that
// fails before it started the thread it made.
void fails_after_its_thread_started(ktest_ctx* t)
{
	int written = 0;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, late_writer, &written, "ktest-late"));
	KT_ASSERT(t, false);
}
void fails_before_its_thread_started(ktest_ctx* t)
{
	int written = 0;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, late_writer, &written, "ktest-unstarted"));
	KT_ASSERT(t, false);
	ktest_thread_start(&th);
}

// A failed KT_ASSERT returned without joining the test's thread, which
// then wrote into the returned test's stack frame.
void test_a_failed_assert_left_its_thread_running(ktest_ctx* t)
{
	const struct {
		void (*run)(ktest_ctx*);
		int stage;   // how far the thread got by the time the test had returned
	} cases[] = { { fails_after_its_thread_started, 2 }, { fails_before_its_thread_started, 0 } };
	for (const auto& c : cases) {
		late_thread_stage = 0;
		ktest_ctx inner = { t->suite, "inner", 0, true };
		c.run(&inner);
		KT_EXPECT_EQ(t, inner.failures, 1);
		KT_EXPECT_EQ(t, late_thread_stage, c.stage);
		ktest_yield_n(40);
		KT_EXPECT_EQ(t, late_thread_stage, c.stage);
	}
}

enum class small_enum : u8 { one = 1 };

// KT_EXPECT_EQ cast both operands to long long, so -1 equalled ~0ull.
void test_an_equality_check_took_minus_one_for_the_largest_unsigned(ktest_ctx* t)
{
	ktest_ctx inner = { t->suite, "inner", 0, true };
	KT_EXPECT_EQ(&inner, -1, ~0ull);
	KT_EXPECT_EQ(&inner, static_cast<s64>(-22), static_cast<u64>(-22));
	KT_EXPECT_EQ(&inner, -1, ~0u);
	KT_EXPECT_EQ(&inner, static_cast<char>(-1), 255u);
	KT_EXPECT_EQ(t, inner.failures, 4);
	ktest_ctx same = { t->suite, "inner", 0, true };
	KT_EXPECT_EQ(&same, 5u, 5ll);
	KT_EXPECT_EQ(&same, -5, -5ll);
	KT_EXPECT_EQ(&same, static_cast<u64>(1) << 40, 1ll << 40);
	KT_EXPECT_EQ(&same, small_enum::one, 1);
	KT_EXPECT_EQ(&same, static_cast<void*>(nullptr), nullptr);
	KT_EXPECT_EQ(&same, true, 1);
	KT_EXPECT_EQ(t, same.failures, 0);
}

} // namespace

KTEST_SUITE(ktest_harness,
	KTEST_CASE(test_a_failed_assert_left_its_thread_running),
	KTEST_CASE(test_an_equality_check_took_minus_one_for_the_largest_unsigned));
