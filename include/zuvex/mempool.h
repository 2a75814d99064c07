// Memory pools: a reserve of pre-allocated elements (mm/mempool.cpp).
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/wait.h>

using mempool_alloc_t = void* (*)(gfp_t mask, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

struct mempool {
	int min_nr;
	int curr_nr;
	void** elements;
	void* pool_data;
	mempool_alloc_t alloc;
	mempool_free_t free;
	waitqueue_head wait;   // allocators sleeping for a returned element
};

[[nodiscard]] mempool* mempool_create(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void* data);
[[nodiscard]] mempool* mempool_create_node(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void* data,
	int node);
void mempool_destroy(mempool* pool);
[[nodiscard]] int mempool_resize(mempool* pool, int new_min_nr, gfp_t mask);
[[nodiscard]] void* mempool_alloc(mempool* pool, gfp_t mask);
void mempool_free(void* element, mempool* pool);

void* mempool_alloc_slab(gfp_t mask, void* data);
void mempool_free_slab(void* element, void* data);
void* mempool_kmalloc(gfp_t mask, void* data);
void* mempool_kzalloc(gfp_t mask, void* data);
void mempool_kfree(void* element, void* data);
void* mempool_alloc_pages(gfp_t mask, void* data);
void mempool_free_pages(void* element, void* data);
