// Queue limits read by bios and bounce copying.
#include <zuvex/blkdev.h>
#include <zuvex/bounce.h>
#include <zuvex/init.h>
#include <zuvex/mmzone.h>
#include <zuvex/bug.h>
#include <zuvex/printk.h>

// Sets the queue limits that merging, mapping and bounce copying read. A core initcall fills the
// two frame numbers, which must happen before a queue takes its default bounce limit from them.
// blk_queue_make_request gives a queue its starting values, the setters then change single limits,
// and blk_queue_stack_limits narrows an upper queue to what the one below it accepts.
unsigned long blk_max_low_pfn, blk_max_pfn;

void blk_settings_init_limits()
{
	// Less one, as these are last valid frame numbers and not counts; the merge code tests for
	// frames greater than the limit.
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
		// The default limit equals blk_max_low_pfn and so does not come here; only a device that
		// reaches less than low memory needs the ISA pool.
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

void blk_queue_congestion_threshold(blk_queue* q)
{
	unsigned n = q->nr_requests;
	// With 128 requests, congestion starts at 128 - 16 + 1 = 113 and ends below 128 - 16 - 8 - 1 =
	// 103; the gap keeps the state from flipping with each request. Small queues are capped: 4
	// requests give 4 and 3.
	unsigned on = n - n / 8 + 1;
	q->congestion_on = on < n ? on : n;
	int off = static_cast<int>(n) - static_cast<int>(n / 8) - static_cast<int>(n / 16) - 1;
	q->congestion_off = off < 1 ? 1 : static_cast<unsigned>(off);
}

void blk_queue_make_request(blk_queue* q, make_request_fn handler)
{
	// The congestion thresholds further down are derived from nr_requests, so it is set first. No
	// lock is taken, so this belongs before the queue is in use.
	unguarded_init(q->nr_requests, 128u);
	q->max_phys_segments = 128;
	q->max_hw_segments = 128;
	q->segment_boundary_mask = 0xFFFFFFFFul;
	q->max_segment_size = 65536;
	q->bio_handler = handler;
	q->backing_info.ra_pages = 32;
	q->backing_info.state = 0;
	q->backing_info.capabilities = BDI_CAP_MAP_COPY;
	blk_queue_max_sectors(q, 255);
	q->hw_sector_size = 512;
	q->dma_alignment = 511;
	blk_queue_congestion_threshold_unshared(q);
	unguarded_init(q->batch_count, 32u);
	q->plug_threshold = 4;
	q->plug_delay = 3;
	blk_queue_bounce_limit(q, static_cast<u64>(blk_max_low_pfn) << PAGE_SHIFT);
}

void blk_queue_max_sectors(blk_queue* q, unsigned n)
{
	// A request must be able to carry one page, which is 8 sectors with 4 KiB pages.
	if ((n << 9) < PAGE_SIZE) {
		n = PAGE_SIZE >> 9;
		printk("<6>%s: set to minimum %d\n", "blk_queue_max_sectors", static_cast<int>(n));
		q->max_hw_sectors = q->max_sectors = static_cast<u16>(n);
		return;
	}
	// The limit fields are 16 bits wide.
	if (n > 0xFFFF)
		n = 0xFFFF;
	q->max_hw_sectors = static_cast<u16>(n);
	// The hardware limit keeps the full value while normal requests stop at 1024: n = 2048 gives
	// 2048 and 1024.
	q->max_sectors = static_cast<u16>(n < 1024 ? n : 1024);
}

void blk_queue_max_phys_segments(blk_queue* q, unsigned short n)
{
	// A limit of zero would make the merge checks refuse any bio that has a segment.
	if (!n) {
		n = 1;
		printk("<6>%s: set to minimum %d\n", "blk_queue_max_phys_segments", 1);
	}
	q->max_phys_segments = n;
}

void blk_queue_max_hw_segments(blk_queue* q, unsigned short n)
{
	if (!n) {
		n = 1;
		printk("<6>%s: set to minimum %d\n", "blk_queue_max_hw_segments", 1);
	}
	q->max_hw_segments = n;
}

void blk_queue_max_segment_size(blk_queue* q, unsigned n)
{
	// A smaller limit could not hold a full page, and a single vector is never split by the
	// segment code.
	if (n < PAGE_SIZE) {
		n = PAGE_SIZE;
		printk("<6>%s: set to minimum %d\n", "blk_queue_max_segment_size", static_cast<int>(n));
	}
	q->max_segment_size = n;
}

void blk_queue_segment_boundary(blk_queue* q, unsigned long mask)
{
	// The window must cover at least a page, so that a vector within one page cannot cross a
	// boundary.
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		printk("<6>%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
	}
	q->segment_boundary_mask = mask;
}

void blk_queue_hardsect_size(blk_queue* q, unsigned short n) { q->hw_sector_size = n; }
void blk_queue_dma_alignment(blk_queue* q, int mask) { q->dma_alignment = static_cast<unsigned>(mask); }

void blk_queue_update_dma_alignment(blk_queue* q, int mask)
{
	BUG_ON(mask > static_cast<int>(PAGE_SIZE));
	// Only ever tightens the mask: asking for 3 on a queue with 511 changes nothing.
	if (static_cast<unsigned>(mask) > q->dma_alignment)
		q->dma_alignment = static_cast<unsigned>(mask);
}

void blk_queue_dma_pad(blk_queue* q, unsigned mask) { q->pad_mask = mask; }

void blk_queue_update_dma_pad(blk_queue* q, unsigned mask)
{
	if (mask > q->pad_mask)
		q->pad_mask = mask;
}

namespace {
template <typename T>
T min_not_zero(T a, T b)
{
	// Zero stands for a limit that is not set, so the other value wins: 0 and 255 give 255.
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}
} // namespace

void blk_queue_stack_limits(blk_queue* top, blk_queue* bottom)
{
	top->max_sectors = min_not_zero(top->max_sectors, bottom->max_sectors);
	top->max_hw_sectors = min_not_zero(top->max_hw_sectors, bottom->max_hw_sectors);
	top->segment_boundary_mask = min_not_zero(top->segment_boundary_mask, bottom->segment_boundary_mask);
	top->max_phys_segments = min_not_zero(top->max_phys_segments, bottom->max_phys_segments);
	top->max_hw_segments = min_not_zero(top->max_hw_segments, bottom->max_hw_segments);
	top->max_segment_size = min_not_zero(top->max_segment_size, bottom->max_segment_size);
	// The sector size goes the other way: 512 above 4096 becomes 4096, as the lower queue cannot
	// take smaller units.
	if (bottom->hw_sector_size > top->hw_sector_size)
		top->hw_sector_size = bottom->hw_sector_size;
	// If the lower queue does not join vectors, the upper one must not either, or it would count
	// too few segments.
	if (!blk_queue_flag(bottom, QUEUE_FLAG_CLUSTER)) {
		spin_irqsave_guard g(top->guard_lock);
		blk_queue_flag_clear(top, QUEUE_FLAG_CLUSTER);
	}
}

void blk_queue_merge_bvec(blk_queue* q, merge_bvec_fn fn) { q->merge_bvec = fn; }
void blk_queue_set_discard(blk_queue* q, void (*fn)(blk_queue*, void*)) { q->discard_prep_handler = fn; }
void blk_queue_rq_timeout(blk_queue* q, unsigned long timeout) { q->request_timeout = timeout; }
