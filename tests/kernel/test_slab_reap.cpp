// The slab reaper as periodic work on the shared queue: it runs on its own
// every period, gives idle array objects back, and only requeues while
// someone holds the cache chain.
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/mutex.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/workqueue.h>
#include "devmodel_util.h"

namespace {

// Sleeps in 50 ms steps until cond() holds; false after about 10 s.
template <typename F>
bool sleep_until(F cond)
{
	for (int i = 0; i < 200; i++) {
		if (cond())
			return true;
		schedule_timeout_uninterruptible(50);
	}
	return cond();
}

void test_reaper_runs_as_periodic_work(ktest_ctx* t)
{
	KT_ASSERT(t, slab_reap_work.w.func != nullptr);
	KT_EXPECT(t, timer_pending(&slab_reap_work.timer) || work_pending(&slab_reap_work.w));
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
	// Nobody asks: only reap passes drain the array (the first pass only
	// clears its touched mark).
	unsigned long p0 = slab_reap_passes;
	KT_EXPECT(t, sleep_until([&] { return c->array->avail < before; }));
	KT_EXPECT(t, slab_reap_passes >= p0 + 1);
	kmem_cache_destroy(c);
}

void test_reaper_requeues_while_the_chain_is_held(ktest_ctx* t)
{
	KT_ASSERT(t, slab_reap_work.w.func != nullptr);
	// Wait for a fresh period to start, then hold the chain across it.
	unsigned long p0 = slab_reap_passes;
	KT_ASSERT(t, sleep_until([&] { return slab_reap_passes != p0; }));
	mutex_lock(&cache_chain_mutex);
	unsigned long held = slab_reap_passes;
	unsigned long expires = slab_reap_work.timer.expires;
	// The work still runs and requeues itself (a new expiry) without
	// waiting for the mutex, and without a pass.
	bool requeued = sleep_until([&] {
		return timer_pending(&slab_reap_work.timer) && slab_reap_work.timer.expires != expires;
	});
	KT_EXPECT(t, requeued);
	KT_EXPECT_EQ(t, slab_reap_passes, held);
	mutex_unlock(&cache_chain_mutex);
	KT_EXPECT(t, sleep_until([&] { return slab_reap_passes != held; }));
}

// The file took the chain lock and the tuning under it took it again.
void test_slabinfo_write_deadlocked_on_the_chain_lock(ktest_ctx* t)
{
	kmem_cache* c = kmem_cache_create("ktest-tune", 64, 0, 0, nullptr);
	KT_ASSERT(t, c);
	{
		sysfs_as_root proc("proc");
		KT_ASSERT(t, proc.ok());
		long fd = sys_open(ktest_kbuf("/slabinfo"), O_WRONLY, 0);
		KT_ASSERT(t, fd >= 0);
		const char text[] = "ktest-tune 32 8 0";
		KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf(text), sizeof(text) - 1),
			static_cast<ssize_t>(sizeof(text) - 1));
		(void)sys_close(static_cast<unsigned>(fd));
	}
	KT_EXPECT_EQ(t, c->limit, 32u);
	KT_EXPECT_EQ(t, c->batchcount, 8u);
	kmem_cache_destroy(c);
}

} // namespace

KTEST_SUITE(mm_slab_reap, KTEST_CASE(test_reaper_runs_as_periodic_work),
	KTEST_CASE(test_reaper_requeues_while_the_chain_is_held),
	KTEST_CASE(test_slabinfo_write_deadlocked_on_the_chain_lock));
