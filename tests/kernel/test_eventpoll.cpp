// The nested wake-ups of epoll descriptors watching each other: a chain
// passes one wake-up up at most five levels, and a queue the wake-up
// already passed through further down (a cycle) is not woken again.
// User space cannot build the cycle (the add is refused with ELOOP), so
// the queues here stand for the pollers of epoll descriptors, each
// waiter's callback passing the wake-up on as an epoll item's would.
#include <zuvex/eventpoll.h>
#include <zuvex/ktest.h>
#include <zuvex/wait.h>

namespace {

constexpr int CHAIN = 8;

struct wake_chain {
	waitqueue_head queues[CHAIN];
	wait_queue waiters[CHAIN];
	int woken[CHAIN];
	int next[CHAIN];   // the queue waiter i passes the wake-up on to; -1 none
};
wake_chain chain;

int pass_on(wait_queue* w, unsigned, int, void*)
{
	const int i = static_cast<int>(w - chain.waiters);
	chain.woken[i]++;
	if (chain.next[i] >= 0)
		epoll_safe_wake(&chain.queues[chain.next[i]]);
	return 0;
}

// Queue i's waiter passes to next[i].
void set_up(const int (&next)[CHAIN])
{
	chain = {};
	for (int i = 0; i < CHAIN; i++) {
		init_waitqueue_head(&chain.queues[i]);
		init_waitqueue_entry(&chain.waiters[i], nullptr);
		chain.waiters[i].func = pass_on;
		chain.next[i] = next[i];
		add_wait_queue(&chain.queues[i], &chain.waiters[i]);
	}
}

void tear_down()
{
	for (int i = 0; i < CHAIN; i++)
		remove_wait_queue(&chain.queues[i], &chain.waiters[i]);
}

void a_chain_passes_a_wake_up_five_levels(ktest_ctx* t)
{
	set_up({ 1, 2, 3, 4, 5, 6, 7, -1 });
	epoll_safe_wake(&chain.queues[0]);
	tear_down();
	for (int i = 0; i < CHAIN; i++)
		KT_EXPECT_EQ(t, chain.woken[i], i < 5 ? 1 : 0);
	// The nesting record is gone with the wake-up: the next one starts
	// again from the bottom.
	set_up({ 1, 2, 3, 4, 5, 6, 7, -1 });
	epoll_safe_wake(&chain.queues[3]);
	tear_down();
	for (int i = 0; i < CHAIN; i++)
		KT_EXPECT_EQ(t, chain.woken[i], i >= 3 ? 1 : 0);
}

void a_cycle_is_not_woken_twice(ktest_ctx* t)
{
	// 0 -> 1 -> 2 -> 0, and 3 watching itself.
	set_up({ 1, 2, 0, 3, -1, -1, -1, -1 });
	epoll_safe_wake(&chain.queues[0]);
	epoll_safe_wake(&chain.queues[3]);
	tear_down();
	const int want[CHAIN] = { 1, 1, 1, 1, 0, 0, 0, 0 };
	for (int i = 0; i < CHAIN; i++)
		KT_EXPECT_EQ(t, chain.woken[i], want[i]);
}

} // namespace

KTEST_SUITE(epoll_wake,
	KTEST_CASE(a_chain_passes_a_wake_up_five_levels),
	KTEST_CASE(a_cycle_is_not_woken_twice));
