// PM QoS: the target is the default folded with every requirement, the
// listeners hear each change once and no non-change, and removal restores.
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/notifier.h>
#include <zuvex/pm_qos_params.h>

namespace {

// Moves three PM QoS classes through adds, updates and removals and compares the target along the
// way. count_change leaves what it heard in calls and last_event, which the latency test fills by
// changing requirements and then reads back. Requirements are kept by name outside the tests, so
// each case removes what it added and the next one finds the defaults again.
int calls;
unsigned long last_event;

int count_change(notifier*, unsigned long event, void*)
{
	calls++;
	last_event = event;
	return 0;
}

void test_defaults_with_no_requirement(ktest_ctx* t)
{
	// A class that takes the minimum starts from a high default and one that takes the maximum
	// from 0, so a first requirement of 100 or 10 becomes the target at once.
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 2000000000);
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 0);
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_RESERVED), -EINVAL);
	KT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_NUM_CLASSES, "kt", 1), -EINVAL);
}

void test_latency_takes_the_smallest_and_notifies_each_change(ktest_ctx* t)
{
	notifier nb = { count_change, nullptr, 0 };
	calls = 0;
	KT_ASSERT_EQ(t, pm_qos_add_notifier(PM_QOS_NETWORK_LATENCY, &nb), 0);
	KT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_NETWORK_LATENCY, "kt_a", 100), 0);
	KT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_NETWORK_LATENCY, "kt_b", 50), 0);
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 50);
	// The target went 2000000000, 100, 50: two changes.
	KT_EXPECT_EQ(t, calls, 2);
	KT_EXPECT_EQ(t, last_event, 50ul);
	// The same target again: nobody is told.
	KT_EXPECT_EQ(t, pm_qos_update_requirement(PM_QOS_NETWORK_LATENCY, "kt_a", 60), 0);
	KT_EXPECT_EQ(t, calls, 2);
	// Back to 100, so that removing kt_b below must give 100 and not 60.
	KT_EXPECT_EQ(t, pm_qos_update_requirement(PM_QOS_NETWORK_LATENCY, "kt_a", 100), 0);
	// An unknown name changes nothing and is no error.
	KT_EXPECT_EQ(t, pm_qos_update_requirement(PM_QOS_NETWORK_LATENCY, "kt_none", 1), 0);
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 50);
	pm_qos_remove_requirement(PM_QOS_NETWORK_LATENCY, "kt_b");
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 100);
	KT_EXPECT_EQ(t, calls, 3);
	// -1 stands for the default.
	KT_EXPECT_EQ(t, pm_qos_update_requirement(PM_QOS_NETWORK_LATENCY, "kt_a", PM_QOS_DEFAULT_VALUE), 0);
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 2000000000);
	pm_qos_remove_requirement(PM_QOS_NETWORK_LATENCY, "kt_a");
	pm_qos_remove_requirement(PM_QOS_NETWORK_LATENCY, "kt_a");
	// The fourth call came from the return to the default; neither removal of kt_a moves the
	// target, and the second finds no such name.
	KT_EXPECT_EQ(t, calls, 4);
	// nb lives in this stack frame and must leave the chain before the function returns.
	KT_EXPECT_EQ(t, pm_qos_remove_notifier(PM_QOS_NETWORK_LATENCY, &nb), 0);
}

void test_throughput_takes_the_largest(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "kt_a", 10), 0);
	KT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "kt_b", 300), 0);
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 300);
	pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "kt_b");
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 10);
	pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "kt_a");
	KT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 0);
}

} // namespace

KTEST_SUITE(pm_qos,
	KTEST_CASE(test_defaults_with_no_requirement),
	KTEST_CASE(test_latency_takes_the_smallest_and_notifies_each_change),
	KTEST_CASE(test_throughput_takes_the_largest));
