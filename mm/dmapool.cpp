// DMA pools.  Each chunk is one allocation unit of coherent memory; its
// free blocks form a chain through their first four bytes (the offset of
// the next free block, the unit's size ending it).  Chunks stay allocated
// until the pool is destroyed.  A device lists its pools in "pools".
#include <asm/irqflags.h>
#include <zuvex/bitops.h>
#include <zuvex/device.h>
#include <zuvex/dmapool.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

mutex dma_pools_lock = { { 1 }, {}, { &dma_pools_lock.wait_list, &dma_pools_lock.wait_list } };

namespace {

ssize_t show_pools(device* dev, device_attr_file*, char* buf)
{
	size_t size = PAGE_SIZE;
	int n = scnprintf(buf, size, "poolinfo - 0.1\n");
	mutex_lock(&dma_pools_lock);
	list_for_each(l, &dev->dma_pool_list) {
		dma_pool* pool = list_entry(l, &dma_pool::pools);
		unsigned pages = 0, blocks = 0;
		unsigned long flags = spin_lock_irqsave(&pool->lock);
		list_for_each(pl, &pool->page_list) {
			pages++;
			blocks += list_entry(pl, &dma_page::page_list)->in_use;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
		n += scnprintf(buf + n, size - n, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
			pages * (pool->allocation / pool->size), pool->size, pages);
	}
	mutex_unlock(&dma_pools_lock);
	return n;
}

device_attr_file dev_attr_pools = { { "pools", nullptr, 0444 }, show_pools, nullptr };

// Offsets of a fresh chunk: blocks one after another, except that a block
// reaching the next boundary starts at the boundary instead.
void pool_initialise_page(dma_pool* pool, dma_page* page)
{
	unsigned offset = 0;
	unsigned next_boundary = static_cast<unsigned>(pool->boundary);
	do {
		unsigned next = offset + static_cast<unsigned>(pool->size);
		if (next + pool->size >= next_boundary) {
			next = next_boundary;
			next_boundary += static_cast<unsigned>(pool->boundary);
		}
		*reinterpret_cast<u32*>(static_cast<char*>(page->vaddr) + offset) = next;
		offset = next;
	} while (offset < pool->allocation);
}

dma_page* pool_alloc_page(dma_pool* pool, gfp_t mem_flags) __must_hold(pool->lock)
{
	auto* page = kmalloc_obj<dma_page>(mem_flags);
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	pool_initialise_page(pool, page);
	list_add(&page->page_list, &pool->page_list);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

// Only at tear-down: the pool is no longer reachable.
void pool_free_page(dma_pool* pool, dma_page* page)
{
	dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
	list_del(&page->page_list);
	kfree(page);
}

dma_page* pool_find_page(dma_pool* pool, dma_addr_t dma) __must_hold(pool->lock)
{
	list_for_each(l, &pool->page_list) {
		dma_page* page = list_entry(l, &dma_page::page_list);
		if (dma >= page->dma && dma - page->dma < pool->allocation)
			return page;
	}
	return nullptr;
}

} // namespace

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary)
{
	if (!align)
		align = 1;
	else if (align & (align - 1))
		return nullptr;
	if (!size)
		return nullptr;
	if (size < 4)
		size = 4;
	size = align_up(size, align);
	size_t allocation = max_t(size, static_cast<size_t>(PAGE_SIZE));
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return nullptr;
	auto* pool = kmalloc_obj<dma_pool>(GFP_KERNEL);
	if (!pool)
		return nullptr;
	strlcpy(pool->name, name, sizeof(pool->name));
	INIT_LIST_HEAD(unshared_addr(pool->page_list));
	spin_lock_init(&pool->lock);
	pool->size = size;
	pool->dev = dev;
	pool->allocation = allocation;
	pool->boundary = boundary;
	init_waitqueue_head(&pool->waitq);
	INIT_LIST_HEAD(unshared_addr(pool->pools));
	if (dev) {
		mutex_guard guard(&dma_pools_lock);
		int ret = 0;
		if (list_empty(&dev->dma_pool_list))
			ret = device_create_file(dev, &dev_attr_pools);
		if (ret) {
			kfree(pool);
			return nullptr;
		}
		list_add(&pool->pools, &dev->dma_pool_list);
	}
	return pool;
}

void dma_pool_destroy(dma_pool* pool)
{
	mutex_lock(&dma_pools_lock);
	list_del(&pool->pools);
	if (pool->dev && list_empty(&pool->dev->dma_pool_list))
		device_remove_file(pool->dev, &dev_attr_pools);
	mutex_unlock(&dma_pools_lock);
	// The last user has gone: no lock for the chunks.
	list_head* pages = unshared_addr(pool->page_list);
	while (!list_empty(pages)) {
		dma_page* page = list_entry(pages->next, &dma_page::page_list);
		if (page->in_use) {
			if (pool->dev)
				printk(KERN_ERR "%s %s: dma_pool_destroy %s, %p busy\n", dev_driver_string(pool->dev),
					dev_name(pool->dev), pool->name, page->vaddr);
			else
				printk(KERN_ERR "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
			// Still in use by the device: leave the memory where it is.
			list_del(&page->page_list);
			kfree(page);
		} else {
			pool_free_page(pool, page);
		}
	}
	kfree(pool);
}

void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle)
{
	for (;;) {
		spin_irqsave_guard guard(&pool->lock);
		dma_page* page = nullptr;
		list_for_each(l, &pool->page_list) {
			dma_page* p = list_entry(l, &dma_page::page_list);
			if (p->offset < pool->allocation) {
				page = p;
				break;
			}
		}
		if (!page)
			page = pool_alloc_page(pool, GFP_ATOMIC_REQ);
		if (page) {
			unsigned offset = page->offset;
			page->in_use++;
			page->offset = *reinterpret_cast<u32*>(static_cast<char*>(page->vaddr) + offset);
			*handle = page->dma + offset;
			return static_cast<char*>(page->vaddr) + offset;
		}
		if (!(mem_flags & GFP_MAY_WAIT))
			return nullptr;
		// Wait for a block to come back (or memory to free up), then retry.
		wait_queue w;
		init_waitqueue_entry(&w, current);
		__set_current_state(TASK_INTERRUPTIBLE);
		__add_wait_queue(&pool->waitq, &w);
		guard.unlock();
		(void)schedule_timeout(100);
		guard.lock();
		__remove_wait_queue(&pool->waitq, &w);
	}
}

void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma)
{
	spin_irqsave_guard guard(&pool->lock);
	dma_page* page = pool_find_page(pool, dma);
	unsigned offset = page ? dma - page->dma : 0;
	// The kernel address must name the same block as the bus address, or
	// the chain would be written into some other block.
	if (!page || static_cast<char*>(vaddr) != static_cast<char*>(page->vaddr) + offset) {
		guard.unlock();
		if (pool->dev)
			printk(KERN_ERR "%s %s: dma_pool_free %s, %p/%lx (bad dma)\n", dev_driver_string(pool->dev),
				dev_name(pool->dev), pool->name, vaddr, static_cast<unsigned long>(dma));
		else
			printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
				static_cast<unsigned long>(dma));
		return;
	}
	page->in_use--;
	*static_cast<u32*>(vaddr) = page->offset;
	page->offset = offset;
	if (waitqueue_active(&pool->waitq))
		__wake_up(&pool->waitq, TASK_NORMAL, 1, nullptr);
}

namespace {

void dmam_pool_release(device*, void* res)
{
	dma_pool_destroy(*static_cast<dma_pool**>(res));
}

int dmam_pool_match(device*, void* res, void* match_data)
{
	return *static_cast<dma_pool**>(res) == match_data;
}

} // namespace

dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t allocation)
{
	auto** ptr = static_cast<dma_pool**>(devres_alloc(dmam_pool_release, sizeof(dma_pool*), GFP_KERNEL));
	if (!ptr)
		return nullptr;
	dma_pool* pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

void dmam_pool_destroy(dma_pool* pool)
{
	device* dev = pool->dev;
	dma_pool_destroy(pool);
	if (devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool))
		warn_slowpath("mm/dmapool", __LINE__, nullptr);
}
