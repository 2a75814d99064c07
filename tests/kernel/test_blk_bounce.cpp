// Bounce copying of block I/O: segments above a queue's limit go through
// pool pages; completions copy reads back, return the pages and end the
// caller's bio.  Each case runs for the ISA pool and, on machines with
// high memory, for the high-memory pool.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bounce.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/string.h>

namespace {

// One row per pool. Pages from above_gfp are meant to land above the queue's limit and pages from
// below_gfp at or below it; the write test asserts this before it relies on it.
struct pool_case {
	const char* name;
	u64 limit_address;     // bounce limit given to the queue
	gfp_t above_gfp;       // pages the device cannot reach
	gfp_t below_gfp;       // pages it can
	bool needs_highmem;
	bool isa;
};

// With 4096-byte pages the ISA limit 0xFFFFFF is frame 0xFFF. The 0 in the highmem row never
// reaches a queue, since setup_queue passes on a limit only when isa is set.
const pool_case pool_cases[] = {
	{ "isa", 0xFFFFFF, GFP_KERNEL, GFP_KERNEL | GFP_ZONE_DMA, false, true },
	{ "highmem", 0, GFP_HIGHUSER, GFP_KERNEL, true, false },   // limit: last low frame
};

struct done_record {
	int calls;
	int error;
};
// Shared by all cases and cleared in make(), so calls == 1 after bio_endio means exactly one
// completion since that make().
done_record done;

void record_done(bio*, int error)
{
	done.calls++;
	done.error = error;
}

// False means the machine has no high memory for this row, and callers skip it. The highmem row
// keeps the limit that blk_queue_default_limits sets.
bool setup_queue(const pool_case& c, blk_queue* q)
{
	*q = {};
	blk_queue_default_limits(q);
	if (c.isa)
		blk_queue_bounce_limit(q, c.limit_address);
	return !c.needs_highmem || totalhigh_pages;
}

mempool* case_pool(const pool_case& c) { return c.isa ? isa_page_pool : page_pool; }

void fill(page* p, unsigned char v)
{
	// The page may be high memory without a permanent kernel address, so it is mapped for the
	// write.
	void* a = kmap(p);
	memset(a, v, PAGE_SIZE);
	kunmap(p);
}

// A mismatch only latches ok to false, so the loop runs on and kunmap is always reached. A zero
// len gives true.
bool range_is(page* p, unsigned off, unsigned len, unsigned char v)
{
	const unsigned char* a = static_cast<const unsigned char*>(kmap(p));
	bool ok = true;
	for (unsigned i = off; i < off + len; i++)
		ok = ok && a[i] == v;
	kunmap(p);
	return ok;
}

// Three segments: above, below, above the limit.
struct three_segments {
	page* pages[3];
	// The segments cover bytes 0-4095, 512-1535 and 1024-3071. The last two leave bytes around
	// them that a copy must not touch.
	static constexpr unsigned off[3] = { 0, 512, 1024 };
	static constexpr unsigned len[3] = { 4096, 1024, 2048 };
	bio* b;

	// Fills each whole page with 0x10 + i, not just its segment, so stray copies show up. On
	// false, whatever was allocated stays in the members, and release() skips the null ones.
	bool make(const pool_case& c, bool write)
	{
		pages[0] = alloc_page(c.above_gfp);
		pages[1] = alloc_page(c.below_gfp);
		pages[2] = alloc_page(c.above_gfp);
		b = bio_alloc(GFP_KERNEL, 3);
		if (!pages[0] || !pages[1] || !pages[2] || !b)
			return false;
		for (unsigned i = 0; i < 3; i++) {
			fill(pages[i], static_cast<unsigned char>(0x10 + i));
			b->vec_array[i] = { pages[i], len[i], off[i] };
			b->residual_size += len[i];
		}
		b->vec_count = 3;
		b->start_sector = 77;
		b->rw_flags = write ? 1u << BIO_RW : 0;
		b->on_done = record_done;
		done = {};
		return true;
	}
	void release()
	{
		for (page* p : pages)
			if (p)
				__free_page(p);
		if (b)
			bio_put(b);
	}
};

void test_write_bounces_only_unreachable_segments(ktest_ctx* t)
{
	for (const pool_case& c : pool_cases) {
		blk_queue q;
		if (!setup_queue(c, &q))
			continue;
		KT_ASSERT(t, case_pool(c));
		three_segments s{};
		KT_ASSERT(t, s.make(c, true));
		KT_ASSERT(t, page_to_pfn(s.pages[0]) > q.bounce_limit_pfn && page_to_pfn(s.pages[1]) <= q.bounce_limit_pfn);
		unsigned long bounced_before = global_page_state(NR_BOUNCE);
		// blk_queue_bounce replaces the pointer it is given, so it works on a copy; s.b stays the
		// caller's bio for the comparisons and for release().
		bio* slot = s.b;
		blk_queue_bounce(&q, &slot);
		KT_ASSERT(t, slot != s.b);
		KT_EXPECT(t, bio_flagged(slot, BIO_BOUNCED));
		// The replacement bio carries the original here, which ties its completion to the caller's
		// bio.
		KT_EXPECT(t, slot->done_private == s.b);
		KT_EXPECT_EQ(t, slot->vec_count, 3);
		KT_EXPECT_EQ(t, slot->start_sector, 77);
		KT_EXPECT_EQ(t, slot->residual_size, 4096 + 1024 + 2048);
		KT_EXPECT(t, bio_data_dir_write(slot));
		// Segments 0 and 2 each take one pool page; segment 1 keeps its own page and is not
		// counted.
		KT_EXPECT_EQ(t, global_page_state(NR_BOUNCE), bounced_before + 2);
		KT_EXPECT(t, slot->vec_array[1].vec_page == s.pages[1]);
		// The step of 2 visits just the two segments above the limit.
		for (unsigned i = 0; i < 3; i += 2) {
			biovec* v = &slot->vec_array[i];
			KT_EXPECT(t, v->vec_page != s.pages[i]);
			KT_EXPECT(t, page_to_pfn(v->vec_page) <= q.bounce_limit_pfn);
			if (c.isa)
				KT_EXPECT_EQ(t, page_zonenum(v->vec_page), ZONE_DMA);
			KT_EXPECT_EQ(t, v->vec_offset, s.off[i]);
			KT_EXPECT_EQ(t, v->vec_len, s.len[i]);
			KT_EXPECT(t, range_is(v->vec_page, v->vec_offset, v->vec_len, static_cast<unsigned char>(0x10 + i)));
		}
		// Stands in for the device finishing. Ending the replacement must also end s.b, whose
		// on_done is record_done.
		bio_endio(slot, 0);
		KT_EXPECT_EQ(t, done.calls, 1);
		KT_EXPECT_EQ(t, done.error, 0);
		KT_EXPECT_EQ(t, global_page_state(NR_BOUNCE), bounced_before);
		// The pool is back at its full reserve, so no element taken from it is still out.
		KT_EXPECT_EQ(t, case_pool(c)->curr_nr, case_pool(c)->min_nr);
		s.release();
	}
}

void test_read_completion_copies_back_into_caller_pages(ktest_ctx* t)
{
	for (const pool_case& c : pool_cases) {
		blk_queue q;
		if (!setup_queue(c, &q))
			continue;
		three_segments s{};
		KT_ASSERT(t, s.make(c, false));
		bio* slot = s.b;
		blk_queue_bounce(&q, &slot);
		KT_ASSERT(t, slot != s.b);
		// The "device" fills the pages it was given.
		for (unsigned i = 0; i < 3; i++) {
			biovec* v = &slot->vec_array[i];
			// Segment 1 was not replaced, so this writes straight into the caller's page; 0 and 2
			// reach the caller only through the copy at completion.
			memset(static_cast<char*>(kmap(v->vec_page)) + v->vec_offset, 0xA0 + i, v->vec_len);
			kunmap(v->vec_page);
		}
		bio_endio(slot, 0);
		KT_EXPECT_EQ(t, done.calls, 1);
		KT_EXPECT_EQ(t, done.error, 0);
		KT_EXPECT(t, range_is(s.pages[0], 0, 4096, 0xA0));
		KT_EXPECT(t, range_is(s.pages[1], 512, 1024, 0xA1));
		KT_EXPECT(t, range_is(s.pages[2], 1024, 2048, 0xA2));
		// Bytes outside the segment are the caller's.
		KT_EXPECT(t, range_is(s.pages[2], 0, 1024, 0x12));
		// The segment ends at 1024 + 2048 = 3072, which leaves 1024 bytes of the old fill up to
		// the end of the page.
		KT_EXPECT(t, range_is(s.pages[2], 3072, 1024, 0x12));
		// The atomic slot is free again.
		void* a = kmap_atomic(s.pages[0], KM_BOUNCE_READ);
		kunmap_atomic(a, KM_BOUNCE_READ);
		s.release();
	}
}

// A failed read copies nothing back; errors and the not-supported flag
// reach the caller's bio, and the pages still go back.
void test_errors_and_not_supported_reach_the_caller(ktest_ctx* t)
{
	struct { bool write; bool not_supported; int error; } cases[] = {
		{ false, false, -EIO }, { true, false, -EIO }, { true, true, -EOPNOTSUPP },
	};
	for (const pool_case& c : pool_cases) {
		blk_queue q;
		if (!setup_queue(c, &q))
			continue;
		for (auto& e : cases) {
			three_segments s{};
			KT_ASSERT(t, s.make(c, e.write));
			unsigned long bounced_before = global_page_state(NR_BOUNCE);
			bio* slot = s.b;
			blk_queue_bounce(&q, &slot);
			KT_ASSERT(t, slot != s.b);
			for (unsigned i = 0; i < 3; i += 2) {
				biovec* v = &slot->vec_array[i];
				// The replaced pages lie at or below the limit, in low memory, so page_address
				// works without kmap. The 0xEE pattern would show in the caller's page if a failed
				// request were copied back.
				memset(static_cast<char*>(page_address(v->vec_page)) + v->vec_offset, 0xEE, v->vec_len);
			}
			if (e.not_supported)
				bio_set_flag(slot, BIO_EOPNOTSUPP);
			bio_endio(slot, e.error);
			KT_EXPECT_EQ(t, done.calls, 1);
			KT_EXPECT_EQ(t, done.error, e.error);
			KT_EXPECT(t, !bio_flagged(s.b, BIO_UPTODATE));
			// The flag was set on the replacement only, so finding it on s.b shows that completion
			// passed it on.
			KT_EXPECT_EQ(t, bio_flagged(s.b, BIO_EOPNOTSUPP), e.not_supported);
			KT_EXPECT(t, range_is(s.pages[0], 0, 4096, 0x10));
			KT_EXPECT_EQ(t, global_page_state(NR_BOUNCE), bounced_before);
			KT_EXPECT_EQ(t, case_pool(c)->curr_nr, case_pool(c)->min_nr);
			s.release();
		}
	}
}

void test_reachable_or_empty_bios_pass_unchanged(ktest_ctx* t)
{
	for (const pool_case& c : pool_cases) {
		blk_queue q;
		if (!setup_queue(c, &q))
			continue;
		unsigned long bounced_before = global_page_state(NR_BOUNCE);
		page* p = alloc_page(c.below_gfp);
		bio* b = bio_alloc(GFP_KERNEL, 2);
		KT_ASSERT(t, p && b);
		// Both vectors share one reachable page, bytes 0-2047 and 2048-4095, so no segment needs a
		// pool page.
		b->vec_array[0] = { p, 2048, 0 };
		b->vec_array[1] = { p, 2048, 2048 };
		b->vec_count = 2;
		b->rw_flags = 1u << BIO_RW;
		bio* slot = b;
		blk_queue_bounce(&q, &slot);
		KT_EXPECT(t, slot == b);
		KT_EXPECT(t, !bio_flagged(b, BIO_BOUNCED));
		// No vectors at all, or an array with nothing in it.
		bio* empties[] = { bio_alloc(GFP_KERNEL, 0), bio_alloc(GFP_KERNEL, 1) };
		for (bio* e : empties) {
			KT_ASSERT(t, e);
			bio* es = e;
			blk_queue_bounce(&q, &es);
			KT_EXPECT(t, es == e);
			bio_put(e);
		}
		// Checked while b is still allocated, so an unchanged count shows that no pool page was
		// taken for any of the three bios.
		KT_EXPECT_EQ(t, global_page_state(NR_BOUNCE), bounced_before);
		bio_put(b);
		__free_page(p);
	}
}

void test_bounce_limit_setting(ktest_ctx* t)
{
	// The expected frame is the address shifted right by PAGE_SHIFT. The casts to u64 come before
	// the shift so that addresses beyond 32 bits keep their top bits. For ~0ull the shift leaves
	// 52 one bits, which a 32-bit unsigned long cuts to ~0ul.
	struct { u64 address; bool dma; unsigned long pfn; } cases[] = {
		{ 0xFFFFFF, true, 0xFFF },
		{ static_cast<u64>(blk_max_low_pfn) << PAGE_SHIFT, false, blk_max_low_pfn },
		{ static_cast<u64>(blk_max_pfn) << PAGE_SHIFT, false, blk_max_pfn },
		{ ~0ull, false, ~0ul },
	};
	for (auto& e : cases) {
		blk_queue q{};
		blk_queue_bounce_limit(&q, e.address);
		KT_EXPECT_EQ(t, (q.bounce_alloc_flags & GFP_ZONE_DMA) != 0, e.dma);
		// Apart from the DMA zone bit, the allocation flags must be the same for every limit.
		KT_EXPECT_EQ(t, q.bounce_alloc_flags & ~GFP_ZONE_DMA, GFP_STD_NOIO);
		KT_EXPECT_EQ(t, q.bounce_limit_pfn, e.pfn);
		// Setting a limit that needs DMA pages must leave the ISA pool in place, as case_pool
		// hands it out without creating it.
		if (e.dma)
			KT_EXPECT(t, isa_page_pool);
	}
	// A queue that reaches every frame never bounces, even high pages.
	blk_queue q{};
	blk_queue_bounce_limit(&q, static_cast<u64>(blk_max_pfn) << PAGE_SHIFT);
	page* p = alloc_page(GFP_HIGHUSER);
	bio* b = bio_alloc(GFP_KERNEL, 1);
	KT_ASSERT(t, p && b);
	b->vec_array[0] = { p, 4096, 0 };
	b->vec_count = 1;
	bio* slot = b;
	blk_queue_bounce(&q, &slot);
	KT_EXPECT(t, slot == b);
	bio_put(b);
	__free_page(p);
}

} // namespace

KTEST_SUITE(blk_bounce, KTEST_CASE(test_write_bounces_only_unreachable_segments),
	KTEST_CASE(test_read_completion_copies_back_into_caller_pages),
	KTEST_CASE(test_errors_and_not_supported_reach_the_caller),
	KTEST_CASE(test_reachable_or_empty_bios_pass_unchanged), KTEST_CASE(test_bounce_limit_setting));
