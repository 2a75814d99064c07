// Bounce page pools and the copying of block I/O through them.  The
// high-memory pool exists from boot on machines with high memory; the ISA
// pool is made when the first driver of a device limited to the DMA zone
// asks for it.
#include <asm/irqflags.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bounce.h>
#include <zuvex/highmem.h>
#include <zuvex/string.h>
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

// Copies what the device read into the bounce pages back to the caller's
// pages.  Completions run with interrupts possibly on, so the atomic slot
// is taken with them off.
void copy_to_caller_pages(bio* to, bio* from)
{
	for (unsigned i = 0; i < from->vec_count; i++) {
		biovec* bounce_vec = &from->vec_array[i];
		biovec* caller_vec = &to->vec_array[i];
		if (bounce_vec->vec_page == caller_vec->vec_page)
			continue;
		const char* src = static_cast<const char*>(page_address(bounce_vec->vec_page)) + caller_vec->vec_offset;
		unsigned long flags = local_irq_save();
		char* dst = static_cast<char*>(kmap_atomic(caller_vec->vec_page, KM_BOUNCE_READ));
		memcpy(dst + caller_vec->vec_offset, src, bounce_vec->vec_len);
		kunmap_atomic(dst, KM_BOUNCE_READ);
		local_irq_restore(flags);
	}
}

// Completions drop the count from interrupt context: both copies of the
// counter change with interrupts off.
void count_bounce(page* p, long delta)
{
	unsigned long flags = local_irq_save();
	zone_page_state_add(delta, page_zone(p), NR_BOUNCE);
	local_irq_restore(flags);
}

void bounce_end_io(bio* b, mempool* pool, int error)
{
	auto* orig = static_cast<bio*>(b->done_private);
	if (bio_flagged(b, BIO_EOPNOTSUPP))
		bio_set_flag(orig, BIO_EOPNOTSUPP);
	for (unsigned i = 0; i < b->vec_count; i++) {
		page* p = b->vec_array[i].vec_page;
		if (p == orig->vec_array[i].vec_page)
			continue;
		count_bounce(p, -1);
		mempool_free(p, pool);
	}
	bio_endio(orig, error);
	bio_put(b);
}

void bounce_end_io_write(bio* b, int error) { bounce_end_io(b, page_pool, error); }
void bounce_end_io_write_isa(bio* b, int error) { bounce_end_io(b, isa_page_pool, error); }

void bounce_end_io_read_pool(bio* b, mempool* pool, int error)
{
	if (bio_flagged(b, BIO_UPTODATE))
		copy_to_caller_pages(static_cast<bio*>(b->done_private), b);
	bounce_end_io(b, pool, error);
}

void bounce_end_io_read(bio* b, int error) { bounce_end_io_read_pool(b, page_pool, error); }
void bounce_end_io_read_isa(bio* b, int error) { bounce_end_io_read_pool(b, isa_page_pool, error); }

void __blk_queue_bounce(blk_queue* q, bio** slot, mempool* pool)
{
	bio* orig = *slot;
	bio* b = nullptr;
	bool write = bio_data_dir_write(orig);
	for (unsigned i = orig->vec_index; i < orig->vec_count; i++) {
		biovec* from = &orig->vec_array[i];
		if (page_to_pfn(from->vec_page) <= q->bounce_limit_pfn)
			continue;
		if (!b) {
			b = bio_alloc(GFP_STD_NOIO, orig->vec_count);
			memset(b->vec_array, 0, orig->vec_count * sizeof(biovec));
		}
		biovec* to = &b->vec_array[i];
		to->vec_page = static_cast<page*>(mempool_alloc(pool, q->bounce_alloc_flags));
		to->vec_len = from->vec_len;
		to->vec_offset = from->vec_offset;
		count_bounce(to->vec_page, 1);
		if (write) {
			char* src = static_cast<char*>(kmap(from->vec_page)) + from->vec_offset;
			memcpy(static_cast<char*>(page_address(to->vec_page)) + to->vec_offset, src, to->vec_len);
			kunmap(from->vec_page);
		}
	}
	if (!b)
		return;
	for (unsigned i = 0; i < orig->vec_count; i++)
		if (!b->vec_array[i].vec_page)
			b->vec_array[i] = orig->vec_array[i];
	b->target_bdev = orig->target_bdev;
	b->start_sector = orig->start_sector;
	b->rw_flags = orig->rw_flags;
	b->vec_count = orig->vec_count;
	b->vec_index = orig->vec_index;
	b->residual_size = orig->residual_size;
	bio_set_flag(b, BIO_BOUNCED);
	if (pool == page_pool)
		b->on_done = write ? bounce_end_io_write : bounce_end_io_read;
	else
		b->on_done = write ? bounce_end_io_write_isa : bounce_end_io_read_isa;
	b->done_private = orig;
	*slot = b;
}

} // namespace

void blk_queue_bounce(blk_queue* q, bio** slot)
{
	if (!bio_has_data(*slot))
		return;
	mempool* pool;
	if (q->bounce_alloc_flags & GFP_ZONE_DMA) {
		BUG_ON(!isa_page_pool);
		pool = isa_page_pool;
	} else {
		if (q->bounce_limit_pfn >= blk_max_pfn)
			return;
		pool = page_pool;
	}
	__blk_queue_bounce(q, slot, pool);
}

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
