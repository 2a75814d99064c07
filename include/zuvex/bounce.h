// Bounce pages for devices that cannot reach a request's pages: a pool for
// high memory and one of DMA-zone pages for ISA devices (mm/bounce.cpp).
#pragma once
#include <zuvex/mempool.h>

constexpr int POOL_SIZE = 64;       // high-memory bounce pages
constexpr int ISA_POOL_SIZE = 16;   // DMA-zone bounce pages

extern mempool* page_pool;       // null on machines without high memory
extern mempool* isa_page_pool;   // null until a driver asks for it

int bounce_isa_pool_init();
int bounce_highmem_pool_init();

// Replaces *slot by a bio whose segments above the queue's bounce limit
// use pool pages; its completion copies read data back and ends the
// caller's bio.
struct blk_queue;
struct bio;
void blk_queue_bounce(blk_queue* q, bio** slot);
