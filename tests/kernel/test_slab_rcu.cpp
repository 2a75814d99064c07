// Caches with SLAB_RCU_RELEASE keep an emptied slab's pages until a grace
// period has passed; other caches give them back at once.
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/rcupdate.h>
#include <zuvex/slab.h>

namespace {

void test_rcu_slab_pages_freed_under_reader(ktest_ctx* t)
{
	struct flag_case {
		unsigned long flags;
		bool kept_under_reader;
	};
	static constexpr flag_case cases[] = { { 0, false }, { SLAB_RCU_RELEASE, true } };
	for (const flag_case& fc : cases) {
		kmem_cache* c = kmem_cache_create("ktest-rcu-slab", 200, 0, fc.flags, nullptr);
		KT_ASSERT(t, c);
		void* obj = kmem_cache_alloc(c, GFP_KERNEL);
		KT_ASSERT(t, obj);
		page* pg = virt_to_page(obj);
		kmem_cache_free(c, obj);
		// The shrink takes the chain mutex, so it cannot run inside a reader
		// (it would sleep there if the mutex were contended); the pages of
		// an RCU cache stay until a grace period has passed, which the
		// completed-batch count shows.
		long batches = rcu_batches_completed();
		(void)kmem_cache_shrink(c);
		bool kept = page_test(pg, PAGE_SLAB);
		bool grace_passed = rcu_batches_completed() != batches;
		if (fc.kept_under_reader)
			KT_EXPECT(t, kept || grace_passed);
		else
			KT_EXPECT(t, !kept);
		rcu_barrier();
		KT_EXPECT(t, !page_test(pg, PAGE_SLAB));
		// Destroying waits for the pending releases that use the cache.
		kmem_cache_destroy(c);
	}
}

void test_rcu_cache_destroyed_before_release(ktest_ctx* t)
{
	kmem_cache* c = kmem_cache_create("ktest-rcu-destroy", 200, 0, SLAB_RCU_RELEASE, nullptr);
	KT_ASSERT(t, c);
	void* obj = kmem_cache_alloc(c, GFP_KERNEL);
	KT_ASSERT(t, obj);
	page* pg = virt_to_page(obj);
	kmem_cache_free(c, obj);
	// Destroy right away: the release queued by its shrink must have run
	// before the descriptor went.
	kmem_cache_destroy(c);
	KT_EXPECT(t, !page_test(pg, PAGE_SLAB));
}

} // namespace

KTEST_SUITE(slab_rcu, KTEST_CASE(test_rcu_slab_pages_freed_under_reader),
	KTEST_CASE(test_rcu_cache_destroyed_before_release));
