// Bounce page pools.  The high-memory pool exists from boot on machines
// with high memory; the ISA pool is made when the first driver of a
// device limited to the DMA zone asks for it.
#include <zuvex/bounce.h>
#include <zuvex/bug.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/mutex.h>

mempool* page_pool;
mempool* isa_page_pool;

namespace {

// Whole pages from the DMA zone.
void* mempool_alloc_pages_isa(gfp_t gfp, void* data)
{
	return mempool_alloc_pages(gfp | GFP_ZONE_DMA, data);
}

mutex isa_pool_lock = { { 1 }, {}, { &isa_pool_lock.wait_list, &isa_pool_lock.wait_list } };

} // namespace

int bounce_isa_pool_init()
{
	// Drivers may probe concurrently: one pool only.
	mutex_lock(&isa_pool_lock);
	if (!isa_page_pool) {
		isa_page_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, nullptr);
		BUG_ON(!isa_page_pool);
		printk("isa bounce pool size: %d pages\n", ISA_POOL_SIZE);
	}
	mutex_unlock(&isa_pool_lock);
	return 0;
}

int __init bounce_highmem_pool_init()
{
	if (!totalhigh_pages)
		return 0;
	page_pool = mempool_create(POOL_SIZE, mempool_alloc_pages, mempool_free_pages, nullptr);
	BUG_ON(!page_pool);
	printk("highmem bounce pool size: %d pages\n", POOL_SIZE);
	return 0;
}
device_initcall(bounce_highmem_pool_init);
