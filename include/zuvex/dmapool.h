// DMA pools: small fixed-size blocks of coherent memory for one device,
// carved from whole pages, never crossing a chosen boundary (mm/dmapool.cpp).
#pragma once
#include <zuvex/dma-mapping.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/thread_safety.h>
#include <zuvex/wait.h>

struct dma_pool {
	spinlock_t lock;
	list_head page_list __guarded_by(lock);
	size_t size;         // block size
	device* dev;         // may be none
	size_t allocation;   // bytes per chunk
	size_t boundary;
	char name[32];
	waitqueue_head waitq;
	list_head pools __guarded_by(dma_pools_lock);   // in the device's list
};

struct dma_page {
	list_head page_list;
	void* vaddr;
	dma_addr_t dma;
	unsigned in_use;
	unsigned offset;     // first free block; >= allocation: none
};

[[nodiscard]] dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool* pool);
[[nodiscard]] void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle);
void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma);

// Destroyed when the driver detaches.
[[nodiscard]] dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align,
	size_t allocation);
void dmam_pool_destroy(dma_pool* pool);
