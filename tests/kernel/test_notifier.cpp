// Notifier chains: priority order, stop results, call limits, removal,
// and writers of a blocking chain waiting for its walkers.
#include <zuvex/completion.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/notifier.h>
#include "ktest_threads.h"

namespace {

// Runs atomic, raw and blocking notifier chains with blocks that log their ids when called. A test
// builds blocks with make, registers the notifier inside each, clears ncalls, walks the chain and
// compares the log in calls with the expected order. The last case adds two threads that share one
// record through the walk pointer, so that a registration meets a walk in progress.
struct probe_block {
	// Must stay the first member: the callbacks cast the notifier pointer straight back to the
	// whole block.
	notifier nb;
	int id;
	int result;
	void* chain;   // for self-removal
};
int calls[16];
int ncalls;

int record_call(notifier* nb, unsigned long, void*)
{
	auto* p = reinterpret_cast<probe_block*>(nb);
	// Calls past the sixteenth are neither logged nor counted, so ncalls cannot show more than 16.
	if (ncalls < 16)
		calls[ncalls++] = p->id;
	return p->result;
}

// Unlinks its own block in the middle of a walk, then logs the call as usual. The block's chain
// must point to a raw head, since the cast checks nothing.
int remove_self(notifier* nb, unsigned long e, void* d)
{
	auto* p = reinterpret_cast<probe_block*>(nb);
	(void)raw_notifier_chain_unregister(static_cast<raw_notifier_head*>(p->chain), nb);
	return record_call(nb, e, d);
}

// Returns a copy, so register a block only once it is in its final place; the chain is given the
// address of its nb.
probe_block make(int id, int prio, int result = NOTIFIER_RESULT_OK)
{
	probe_block b = {};
	b.nb.call = record_call;
	b.nb.priority = prio;
	b.id = id;
	b.result = result;
	return b;
}

void equal_priorities_keep_registration_order(ktest_ctx* t)
{
	atomic_notifier_head h = {};
	// Higher priority goes first and ties keep their order: 2 and 4 at priority 10, then 1 and 3
	// at 0.
	probe_block b[4] = { make(1, 0), make(2, 10), make(3, 0), make(4, 10) };
	for (auto& x : b)
		KT_EXPECT_EQ(t, atomic_notifier_chain_register(&h, &x.nb), 0);
	ncalls = 0;
	KT_EXPECT_EQ(t, atomic_notifier_call_chain(&h, 5, nullptr), NOTIFIER_RESULT_OK);
	KT_ASSERT_EQ(t, ncalls, 4);
	KT_EXPECT_EQ(t, calls[0], 2);
	KT_EXPECT_EQ(t, calls[1], 4);
	KT_EXPECT_EQ(t, calls[2], 1);
	KT_EXPECT_EQ(t, calls[3], 3);
}

void stop_result_and_call_limit(ktest_ctx* t)
{
	raw_notifier_head h = {};
	probe_block b[5] = { make(1, 5), make(2, 4, NOTIFIER_RESULT_STOP), make(3, 3), make(4, 2), make(5, 1) };
	for (auto& x : b)
		(void)raw_notifier_chain_register(&h, &x.nb);
	int made = 0;
	ncalls = 0;
	// A limit of -1 lets the walk run until a block stops it. The stopping block counts as called,
	// so made is 2.
	KT_EXPECT_EQ(t, __raw_notifier_call_chain(&h, 0, nullptr, -1, &made), NOTIFIER_RESULT_STOP);
	KT_EXPECT_EQ(t, made, 2);
	KT_EXPECT_EQ(t, ncalls, 2);
	// Now no block stops the walk, so only the limit of 2 can end it before block 3.
	b[1].result = NOTIFIER_RESULT_OK;
	made = 0;
	ncalls = 0;
	KT_EXPECT_EQ(t, __raw_notifier_call_chain(&h, 0, nullptr, 2, &made), NOTIFIER_RESULT_OK);
	KT_EXPECT_EQ(t, made, 2);
	KT_EXPECT_EQ(t, calls[0], 1);
	KT_EXPECT_EQ(t, calls[1], 2);
}

void removal_rules(ktest_ctx* t)
{
	raw_notifier_head h = {};
	probe_block a = make(1, 3), b = make(2, 2), c = make(3, 1), stranger = make(9, 0);
	b.nb.call = remove_self;
	b.chain = &h;
	(void)raw_notifier_chain_register(&h, &a.nb);
	(void)raw_notifier_chain_register(&h, &b.nb);
	(void)raw_notifier_chain_register(&h, &c.nb);
	KT_EXPECT_EQ(t, raw_notifier_chain_unregister(&h, &stranger.nb), -ENOENT);
	ncalls = 0;
	(void)raw_notifier_call_chain(&h, 0, nullptr);
	KT_EXPECT_EQ(t, ncalls, 3);   // the self-removal did not cut the walk
	ncalls = 0;
	(void)raw_notifier_call_chain(&h, 0, nullptr);
	// Only a and c are left, which shows that b really was unlinked during the first walk.
	KT_EXPECT_EQ(t, ncalls, 2);
	atomic_notifier_head ah = {};
	KT_EXPECT_EQ(t, atomic_notifier_chain_unregister(&ah, &stranger.nb), -ENOENT);
}

void blocking_chain_cond_register_and_empty_call(ktest_ctx* t)
{
	blocking_notifier_head h = {};
	// An empty chain gives DONE, the result when no block was called.
	KT_EXPECT_EQ(t, blocking_notifier_call_chain(&h, 1, nullptr), NOTIFIER_RESULT_DONE);
	probe_block a = make(1, 0), b = make(2, 0);
	KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&h, &a.nb), 0);
	KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&h, &b.nb), 0);
	// Registering a again returns 0 but adds no second link: the walk makes two calls, and a can
	// be removed only once.
	KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&h, &a.nb), 0);
	ncalls = 0;
	(void)blocking_notifier_call_chain(&h, 1, nullptr);
	KT_EXPECT_EQ(t, ncalls, 2);
	KT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&h, &a.nb), 0);
	KT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&h, &a.nb), -ENOENT);
}

// A walk whose callback sleeps holds the chain: a registration made
// meanwhile waits until the walk is over, and the next walk sees it.
struct sleeping_walk {
	blocking_notifier_head head;
	probe_block sleeper, late;
	completion release;
	volatile int in_callback, registered;
};
// The thread functions ignore their argument and the callback gets only its notifier, so all reach
// the shared record here. It must be set before a thread starts.
sleeping_walk* walk;

int sleep_in_callback(notifier* nb, unsigned long e, void* d)
{
	walk->in_callback = 1;
	wait_for_completion(&walk->release);
	return record_call(nb, e, d);
}

void walker(void*) { (void)blocking_notifier_call_chain(&walk->head, 7, nullptr); }
void late_registrar(void*)
{
	(void)blocking_notifier_chain_register(&walk->head, &walk->late.nb);
	walk->registered = 1;
}

void registration_waits_for_running_call_chain(ktest_ctx* t)
{
	static sleeping_walk w;
	// The static record keeps its values between runs, so clear it first; init_completion has to
	// follow, or this would wipe the completion.
	w = {};
	walk = &w;
	init_completion(&w.release);
	w.sleeper = make(1, 0);
	w.sleeper.nb.call = sleep_in_callback;
	w.late = make(2, 10);
	KT_ASSERT_EQ(t, blocking_notifier_chain_register(&w.head, &w.sleeper.nb), 0);
	ncalls = 0;
	ktest_thread a, b;
	KT_ASSERT(t, ktest_thread_create(&a, walker, nullptr, "nb-walker"));
	ktest_thread_hold(&a);
	ktest_thread_start(&a);
	// The walk must be inside the callback before the registrar starts. Otherwise block 2 could
	// get in first, and the walk would call it too.
	KT_EXPECT(t, ktest_wait_until([] { return walk->in_callback != 0; }));
	KT_ASSERT(t, ktest_thread_create(&b, late_registrar, nullptr, "nb-register"));
	ktest_thread_hold(&b);
	ktest_thread_start(&b);
	// Seeing the registrar asleep matters: registered being 0 would also be true of a thread that
	// had not run yet.
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(b.task); }));
	KT_EXPECT_EQ(t, w.registered, 0);
	complete(&w.release);
	KT_EXPECT(t, ktest_thread_join_released(&a));
	KT_EXPECT(t, ktest_thread_join_released(&b));
	KT_EXPECT_EQ(t, w.registered, 1);
	// Only the sleeper was called; block 2 joined after that walk had ended.
	KT_EXPECT_EQ(t, ncalls, 1);
	// The late block has the higher priority: the next walk calls it first.
	complete(&w.release);
	// The walker used up the first completion. This walk runs in the test's own task and calls the
	// sleeper again, so without the second one, posted beforehand, it would wait forever.
	ncalls = 0;
	(void)blocking_notifier_call_chain(&w.head, 8, nullptr);
	KT_EXPECT_EQ(t, ncalls, 2);
	KT_EXPECT_EQ(t, calls[0], 2);
	KT_EXPECT_EQ(t, calls[1], 1);
}

} // namespace

KTEST_SUITE(notifier,
	KTEST_CASE(equal_priorities_keep_registration_order),
	KTEST_CASE(stop_result_and_call_limit),
	KTEST_CASE(removal_rules),
	KTEST_CASE(blocking_chain_cond_register_and_empty_call),
	KTEST_CASE(registration_waits_for_running_call_chain));
