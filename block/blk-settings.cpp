// Queue limits read by bios and bounce copying.
#include <zuvex/blkdev.h>
#include <zuvex/bounce.h>
#include <zuvex/init.h>
#include <zuvex/mmzone.h>

unsigned long blk_max_low_pfn, blk_max_pfn;

void blk_settings_init_limits()
{
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_pfn = max_pfn - 1;
}

namespace {
int __init blk_settings_init()
{
	blk_settings_init_limits();
	return 0;
}
} // namespace
core_initcall(blk_settings_init);

void blk_queue_bounce_limit(blk_queue* q, u64 dma_address)
{
	u64 frame64 = dma_address >> PAGE_SHIFT;
	// A wide device mask reaches every frame this machine can have.
	unsigned long frame = frame64 > ~0ul ? ~0ul : static_cast<unsigned long>(frame64);
	q->bounce_alloc_flags = GFP_STD_NOIO;
	// Below low memory only the DMA zone is safe, so ISA pages are needed.
	if (frame < blk_max_low_pfn) {
		int ret = bounce_isa_pool_init();
		(void)ret;
		q->bounce_alloc_flags |= GFP_ZONE_DMA;
	}
	q->bounce_limit_pfn = frame;
}

void blk_queue_default_limits(blk_queue* q)
{
	q->max_phys_segments = 128;
	q->max_hw_segments = 128;
	q->max_hw_sectors = 255;
	q->max_sectors = 255;
	q->hw_sector_size = 512;
	q->dma_alignment = 511;
	q->merge_bvec = nullptr;
	blk_queue_bounce_limit(q, static_cast<u64>(blk_max_low_pfn) << PAGE_SHIFT);
}
