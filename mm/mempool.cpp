// Memory pools: try the allocator without reclaim, then the reserve, and
// only then wait for an element to come back.
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mempool.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/wait.h>

namespace {

// Keeps a reserve of min_nr preallocated elements behind an allocator callback, so that an
// allocation can proceed when the allocator fails. The elements array is a stack with curr_nr as
// its height, and interrupts are disabled around changes to it once the pool is in use.
// mempool_alloc turns to the reserve after the callback fails; mempool_free refills it before
// handing anything to the free callback, and wakes a waiter.
void add_element(mempool* pool, void* e)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = e;
}
void* remove_element(mempool* pool)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}
void free_pool(mempool* pool)
{
	while (pool->curr_nr)
		pool->free(remove_element(pool), pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

} // namespace

// The zeroed pool starts at curr_nr 0 and is filled to min_nr before it is returned. If an
// allocation fails halfway, free_pool releases just the elements added so far. The node argument
// is ignored.
mempool* mempool_create_node(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void* data, int)
{
	mempool* pool = kzalloc_obj<mempool>(GFP_STD);
	if (!pool)
		return nullptr;
	pool->elements = kmalloc_array<void*>(min_nr, GFP_STD);
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	init_waitqueue_head(&pool->wait);
	pool->min_nr = min_nr;
	pool->pool_data = data;
	pool->alloc = alloc;
	pool->free = free;
	while (pool->curr_nr < pool->min_nr) {
		void* e = pool->alloc(GFP_STD, pool->pool_data);
		if (!e) {
			free_pool(pool);
			return nullptr;
		}
		add_element(pool, e);
	}
	return pool;
}

mempool* mempool_create(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void* data)
{
	return mempool_create_node(min_nr, alloc, free, data, -1);
}

void mempool_destroy(mempool* pool)
{
	// The reserve must be full again: an element still out would later be freed into a pool that
	// is gone.
	BUG_ON(pool->curr_nr != pool->min_nr);
	free_pool(pool);
}

int mempool_resize(mempool* pool, int new_min_nr, gfp_t mask)
{
	BUG_ON(new_min_nr <= 0);
	unsigned long f = local_irq_save();
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void* e = remove_element(pool);
			// The free callback runs with the caller's interrupt state restored, so curr_nr may
			// move meanwhile and the loop tests it afresh.
			local_irq_restore(f);
			pool->free(e, pool->pool_data);
			f = local_irq_save();
		}
		pool->min_nr = new_min_nr;
		local_irq_restore(f);
		return 0;
	}
	local_irq_restore(f);
	void** n = kmalloc_array<void*>(new_min_nr, mask);
	if (!n)
		return -ENOMEM;
	f = local_irq_save();
	// Interrupts were on during the allocation, so another resize may already have raised min_nr
	// this far; the new array is then dropped.
	if (new_min_nr <= pool->min_nr) {
		local_irq_restore(f);
		kfree(n);
		return 0;
	}
	memcpy(n, pool->elements, pool->curr_nr * sizeof(void*));
	kfree(pool->elements);
	pool->elements = n;
	pool->min_nr = new_min_nr;
	while (pool->curr_nr < pool->min_nr) {
		local_irq_restore(f);
		void* e = pool->alloc(mask, pool->pool_data);
		// Failing to fill the larger reserve is not an error. The new min_nr stands, and later
		// calls to mempool_free top it up.
		if (!e)
			return 0;
		f = local_irq_save();
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, e);
		} else {
			local_irq_restore(f);
			pool->free(e, pool->pool_data);
			return 0;
		}
	}
	local_irq_restore(f);
	return 0;
}

void* mempool_alloc(mempool* pool, gfp_t mask)
{
	mask |= GFP_NO_EMERGENCY | GFP_ONE_PASS | GFP_QUIET;
	// The first attempt may neither sleep nor start I/O, so the reserve is used before reclaim.
	// After one wait, try_mask becomes the caller's full mask.
	gfp_t try_mask = mask & ~(GFP_MAY_WAIT | GFP_MAY_IO);
	for (;;) {
		if (void* e = pool->alloc(try_mask, pool->pool_data))
			return e;
		unsigned long f = local_irq_save();
		if (pool->curr_nr) {
			void* e = remove_element(pool);
			local_irq_restore(f);
			return e;
		}
		local_irq_restore(f);
		if (!(mask & GFP_MAY_WAIT))
			return nullptr;
		// Queue first, then look again: an element freed between the check
		// above and the sleep must not be missed. The timeout bounds the
		// wait in case memory frees up elsewhere instead.
		wait_queue w;
		init_wait(&w);
		prepare_to_wait(&pool->wait, &w, TASK_UNINTERRUPTIBLE);
		if (!pool->curr_nr)
			io_schedule_with_timeout(5 * HZ);
		finish_wait(&pool->wait, &w);
		try_mask = mask;
	}
}

void mempool_free(void* element, mempool* pool)
{
	if (!element)
		return;
	// A cheap look without disabling interrupts, which skips that cost when the reserve is full;
	// the test that counts is repeated inside.
	if (pool->curr_nr < pool->min_nr) {
		unsigned long f = local_irq_save();
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
			local_irq_restore(f);
			wake_up(&pool->wait);
			return;
		}
		local_irq_restore(f);
	}
	pool->free(element, pool->pool_data);
}

void* mempool_alloc_slab(gfp_t mask, void* data) { return kmem_cache_alloc(static_cast<kmem_cache*>(data), mask); }
void mempool_free_slab(void* e, void* data) { kmem_cache_free(static_cast<kmem_cache*>(data), e); }
// The data pointer carries the size itself, not an address: a value of 256 asks for 256 bytes.
void* mempool_kmalloc(gfp_t mask, void* data) { return __kmalloc(reinterpret_cast<size_t>(data), mask); }
void* mempool_kzalloc(gfp_t mask, void* data) { return __kmalloc(reinterpret_cast<size_t>(data), mask | GFP_ZERO_FILL); }
void mempool_kfree(void* e, void*) { kfree(e); }
void* mempool_alloc_pages(gfp_t mask, void* data)
{
	// The order travels in the pointer value, so 2 means four contiguous pages.
	unsigned order = static_cast<unsigned>(reinterpret_cast<unsigned long>(data));
	if (order >= MAX_ORDER)
		return nullptr;
	return alloc_pages(mask, order);
}
void mempool_free_pages(void* e, void* data)
{
	__free_pages(static_cast<page*>(e), static_cast<unsigned>(reinterpret_cast<unsigned long>(data)));
}
