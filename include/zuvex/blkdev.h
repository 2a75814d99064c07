// Request queues of block devices (block/).  Only the beginning of the
// queue record is here yet: the limits that bios and bounce copying read.
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/types.h>

struct bio;
struct biovec;
struct bvec_merge_data;
struct blk_queue;

// Bytes of the vector the queue would accept at the merge position.
using merge_bvec_fn = int (*)(blk_queue* q, bvec_merge_data* bmd, biovec* bv);

struct blk_queue {
	unsigned long bounce_limit_pfn;   // highest page frame the device reaches
	gfp_t bounce_alloc_flags;         // mode for bounce pages
	u16 max_sectors;
	u16 max_hw_sectors;
	u16 max_phys_segments;
	u16 max_hw_segments;
	u16 hw_sector_size;
	unsigned dma_alignment;
	merge_bvec_fn merge_bvec;
	// Later parts of the queue record follow here.
};

// Pages a caller supplies for copying user data (groups of 2^page_order
// contiguous pages), instead of pages allocated for the copy.
struct page;
struct rq_map_data {
	page** pages;
	int page_order;
	int nr_entries;
	unsigned long offset;
	int null_mapped;   // the data is not copied in or back
};

// Last low-memory frame and last frame of the machine.
extern unsigned long blk_max_low_pfn, blk_max_pfn;
// Set at block-core start-up (also callable again, e.g. by tests).
void blk_settings_init_limits();

void blk_queue_bounce_limit(blk_queue* q, u64 dma_address);
// The queue limits a bio-based queue starts with.
void blk_queue_default_limits(blk_queue* q);
