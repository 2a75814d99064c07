// Bounce pages for devices that cannot reach a request's pages: a pool for
// high memory and one of DMA-zone pages for ISA devices (mm/bounce.cpp).
// The copying of block requests through them comes with the block layer.
#pragma once
#include <zuvex/mempool.h>

constexpr int POOL_SIZE = 64;       // high-memory bounce pages
constexpr int ISA_POOL_SIZE = 16;   // DMA-zone bounce pages

extern mempool* page_pool;       // null on machines without high memory
extern mempool* isa_page_pool;   // null until a driver asks for it

int bounce_isa_pool_init();
int bounce_highmem_pool_init();
