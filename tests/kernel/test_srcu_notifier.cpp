// SRCU notifier chains: sleeping callbacks, priority order, and an
// unregister that waits for the walkers still inside the chain.
#include <zuvex/completion.h>
#include <zuvex/ktest.h>
#include <zuvex/notifier.h>
#include <zuvex/sched.h>
#include "ktest_threads.h"

namespace {

// Both tests share this chain head and the recorders below it, so each test initialises the head
// again and cleans up its SRCU part at the end. The callbacks append their priorities to one log,
// whose length is reset before each walk under test. The second test parks a walker thread inside
// a callback, starts an unregistering thread, and lets the walker go only after seeing the
// unregister wait.
srcu_notifier_head chain;
int order[4];
int order_len;
completion release;
bool walker_inside;
bool unregister_done;

int record(notifier* nb, unsigned long, void*)
{
	// Room for one entry more than the three blocks the tests expect, so an extra call still shows
	// in order_len.
	if (order_len < 4)
		order[order_len++] = nb->priority;
	return NOTIFIER_RESULT_OK;
}
int sleeper(notifier* nb, unsigned long, void*)
{
	// Set before blocking, so whoever sees it true knows the walk is inside the chain.
	walker_inside = true;
	wait_for_completion(&release);
	// Logged after the wake-up: order_len reaches 1 only if the released callback ran on.
	return record(nb, 0, nullptr);
}

void test_srcu_chain_order_and_stop(ktest_ctx* t)
{
	srcu_init_notifier_head(&chain);
	// Registered as 1, 5, 3, so neither insertion order nor its reverse gives the expected 5, 3,
	// 1.
	notifier a{record, nullptr, 1}, b{record, nullptr, 5}, c{record, nullptr, 3};
	KT_EXPECT_EQ(t, srcu_notifier_chain_register(&chain, &a), 0);
	KT_EXPECT_EQ(t, srcu_notifier_chain_register(&chain, &b), 0);
	KT_EXPECT_EQ(t, srcu_notifier_chain_register(&chain, &c), 0);
	order_len = 0;
	KT_EXPECT_EQ(t, srcu_notifier_call_chain(&chain, 7, nullptr), NOTIFIER_RESULT_OK);
	KT_ASSERT_EQ(t, order_len, 3);
	KT_EXPECT_EQ(t, order[0], 5);
	KT_EXPECT_EQ(t, order[1], 3);
	KT_EXPECT_EQ(t, order[2], 1);
	order_len = 0;
	int calls = 0;
	// A limit of 2 stops the walk before the third block.
	__srcu_notifier_call_chain(&chain, 7, nullptr, 2, &calls);
	KT_EXPECT_EQ(t, calls, 2);
	KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&chain, &b), 0);
	KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&chain, &b), -ENOENT);
	KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&chain, &a), 0);
	KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&chain, &c), 0);
	order_len = 0;
	KT_EXPECT_EQ(t, srcu_notifier_call_chain(&chain, 7, nullptr), NOTIFIER_RESULT_DONE);
	KT_EXPECT_EQ(t, order_len, 0);
	cleanup_srcu_struct(&chain.srcu);
}

notifier sleeping_block{sleeper, nullptr, 9};
void walker(void*) { (void)srcu_notifier_call_chain(&chain, 1, nullptr); }
void unregisterer(void*)
{
	(void)srcu_notifier_chain_unregister(&chain, &sleeping_block);
	unregister_done = true;
}

void test_srcu_unregister_did_not_wait_for_walker(ktest_ctx* t)
{
	srcu_init_notifier_head(&chain);
	init_completion(&release);
	walker_inside = unregister_done = false;
	order_len = 0;
	KT_ASSERT_EQ(t, srcu_notifier_chain_register(&chain, &sleeping_block), 0);
	ktest_thread w, u;
	KT_ASSERT(t, ktest_thread_run(&w, walker, nullptr, "srcu-walker"));
	// An unregister started earlier could remove the block before the walk reached it.
	KT_ASSERT(t, ktest_wait_until([] { return walker_inside; }));
	KT_ASSERT(t, ktest_thread_run(&u, unregisterer, nullptr, "srcu-unreg"));
	// The walker still holds the block: the unregister must not finish.
	KT_EXPECT(t, !ktest_wait_until([] { return unregister_done; }, 50));
	complete(&release);
	ktest_thread_join(&w);
	ktest_thread_join(&u);
	KT_EXPECT(t, unregister_done);
	KT_EXPECT_EQ(t, order_len, 1);
	cleanup_srcu_struct(&chain.srcu);
}

} // namespace

KTEST_SUITE(srcu_notifier, KTEST_CASE(test_srcu_chain_order_and_stop),
	KTEST_CASE(test_srcu_unregister_did_not_wait_for_walker));
