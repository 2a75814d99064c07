// Memory pools with waiting callers: a caller that may sleep waits for an
// element to come back instead of failing.
#include <zuvex/ktest.h>
#include <zuvex/mempool.h>
#include <zuvex/slab.h>
#include "ktest_threads.h"

namespace {

bool wait_pool_fails;
void* wait_pool_alloc(gfp_t mask, void*) { return wait_pool_fails ? nullptr : kmalloc(32, mask); }
void wait_pool_free(void* e, void*) { kfree(e); }

struct waiter {
	mempool* pool;
	void* got;
};
void waiter_body(void* p)
{
	auto* w = static_cast<waiter*>(p);
	w->got = mempool_alloc(w->pool, GFP_KERNEL);
}

void test_mempool_alloc_failed_instead_of_waiting(ktest_ctx* t)
{
	wait_pool_fails = false;
	mempool* pool = mempool_create(1, wait_pool_alloc, wait_pool_free, nullptr);
	KT_ASSERT(t, pool);
	wait_pool_fails = true;
	void* held = mempool_alloc(pool, GFP_KERNEL);
	KT_ASSERT(t, held);
	KT_EXPECT_EQ(t, pool->curr_nr, 0);
	// A caller that cannot wait still gets null at once.
	KT_EXPECT(t, mempool_alloc(pool, GFP_ATOMIC) == nullptr);

	waiter w{pool, nullptr};
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, waiter_body, &w, "pool-waiter"));
	// The waiter must be asleep on the pool, not back with null.
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	KT_EXPECT(t, w.got == nullptr);
	mempool_free(held, pool);
	ktest_thread_join(&th);
	// The allocator still fails, so only the returned element can be it.
	KT_EXPECT(t, w.got == held);
	KT_EXPECT_EQ(t, pool->curr_nr, 0);
	mempool_free(w.got, pool);
	KT_EXPECT_EQ(t, pool->curr_nr, 1);
	wait_pool_fails = false;
	mempool_destroy(pool);
}

} // namespace

KTEST_SUITE(mm_mempool_wait, KTEST_CASE(test_mempool_alloc_failed_instead_of_waiting));
