// Slab counts before and after a workload: the general caches must not
// have grown once deferred frees settled (other subsystems may free their
// own objects meanwhile, so fewer is fine).  Connections the workload
// closed first linger in TIME_WAIT for a minute: the check waits that
// long for them before it fails.
#pragma once
#include <zuvex/delay.h>
#include <zuvex/kernel.h>
#include <asm/irqflags.h>
#include <zuvex/ktest.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

inline kmem_cache* slab_cache_named(const char* name)
{
	for (kmem_cache* c : list_items(&cache_chain, &kmem_cache::next))
		if (strcmp(c->name, name) == 0)
			return c;
	return nullptr;
}

// Objects in use: the active count less those parked in the per-processor
// and shared arrays.
inline unsigned long slab_cache_active(kmem_cache* c)
{
	if (!c)
		return 0;
	char buf[256];
	unsigned long f = local_irq_save();
	slabinfo_show_cache(c, buf, sizeof(buf));
	unsigned long cached = c->array->avail + (c->nodelists->shared ? c->nodelists->shared->avail : 0);
	local_irq_restore(f);
	char name[40];
	unsigned long active = 0;
	(void)sscanf(buf, "%39s %lu", name, &active);
	return active - cached;
}

// What a baseline watches: the caches, how many of them (from the first)
// must come back exactly, how deferred frees are settled before counting,
// and how long a check waits for them.
template <typename Watch>
struct basic_slab_baseline {
	static constexpr unsigned n = sizeof(Watch::caches) / sizeof(Watch::caches[0]);
	unsigned long count[n];

	void take()
	{
		Watch::settle();
		for (unsigned i = 0; i < n; i++)
			count[i] = slab_cache_active(slab_cache_named(Watch::caches[i]));
	}
	bool good(unsigned i, unsigned long slack) const
	{
		unsigned long now = slab_cache_active(slab_cache_named(Watch::caches[i]));
		return i < Watch::exact ? now == count[i] : now <= count[i] + slack;
	}
	// slack: general objects allowed beyond the start (never exact ones).
	void check(ktest_ctx* t, unsigned long slack = 0) const
	{
		for (unsigned i = 0; i < n; i++) {
			for (int tries = 0; tries < Watch::tries && !good(i, slack); tries++) {
				Watch::settle();
				if (!good(i, slack))
					msleep(Watch::retry_ms);
			}
			if (!good(i, slack))
				ktest_fail(t, __FILE__, __LINE__, "cache %s: %lu objects, %lu at the start", Watch::caches[i],
					slab_cache_active(slab_cache_named(Watch::caches[i])), count[i]);
		}
	}
};

// The general caches and socket buffers.  Every cache gives its empty
// slabs back before a count: the off-slab records of empty slabs of large
// objects (sockets, buffers of 512 bytes and more), held in size-32 and
// size-64, would otherwise count as objects nobody holds.
struct general_caches {
	static constexpr const char* caches[] = { "size-32", "size-64", "size-128", "size-256", "size-512", "size-1024",
		"size-2048", "size-4096", "skbuff_head_cache" };
	static constexpr unsigned exact = 0;
	static constexpr int tries = 70;
	static constexpr unsigned retry_ms = 1000;
	static void settle()
	{
		synchronize_rcu();
		msleep(30);
		synchronize_rcu();
		kmem_cache_shrink_all();
	}
};
using slab_baseline = basic_slab_baseline<general_caches>;
