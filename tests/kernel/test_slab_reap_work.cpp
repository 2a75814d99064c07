// The slab reaper runs on its own as a work item: idle objects in a
// cache's per-cpu array go back to the slabs without anyone asking.
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/workqueue.h>

namespace {

void test_slab_reaper_never_ran(ktest_ctx* t)
{
	KT_EXPECT(t, slab_reap_work.w.func != nullptr);
	kmem_cache* c = kmem_cache_create("ktest-reap", 128, 0, 0, nullptr);
	KT_ASSERT(t, c);
	static void* objs[60];
	for (auto& o : objs)
		o = kmem_cache_alloc(c, GFP_KERNEL);
	for (auto& o : objs)
		if (o)
			kmem_cache_free(c, o);
	unsigned before = c->array->avail;
	KT_EXPECT(t, before > 0);
	// Only the passage of reap periods drains it; wait for several.
	for (int i = 0; i < 400 && c->array->avail == before; i++)
		schedule_timeout_uninterruptible(50);
	KT_EXPECT(t, c->array->avail < before);
	kmem_cache_destroy(c);
}

} // namespace

KTEST_SUITE(slab_reap_work, KTEST_CASE(test_slab_reaper_never_ran));
