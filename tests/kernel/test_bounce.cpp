// Bounce page pools: the high-memory pool exists exactly when the machine
// has high memory; the ISA pool is made once, from DMA-zone pages.
#include <zuvex/bounce.h>
#include <zuvex/gfp.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

void test_highmem_pool_only_with_high_memory(ktest_ctx* t)
{
	// With no high memory the pool must be null, and returning here keeps the checks below from
	// dereferencing it.
	if (!totalhigh_pages) {
		KT_EXPECT(t, page_pool == nullptr);
		return;
	}
	KT_ASSERT(t, page_pool);
	KT_EXPECT_EQ(t, page_pool->min_nr, POOL_SIZE);
	KT_EXPECT_EQ(t, page_pool->curr_nr, POOL_SIZE);
}

void test_isa_pool_made_once_from_the_dma_zone(ktest_ctx* t)
{
	// Sampled before the first init call, because the size message is expected only if that call
	// creates the pool; a pool that already existed must produce no message.
	bool existed = isa_page_pool != nullptr;
	{
		log_capture log;
		KT_EXPECT_EQ(t, bounce_isa_pool_init(), 0);
		mempool* first = isa_page_pool;
		KT_EXPECT_EQ(t, bounce_isa_pool_init(), 0);
		KT_EXPECT(t, isa_page_pool == first);
		const char* msg = strstr(log.text(), "isa bounce pool size: 16 pages\n");
		KT_EXPECT_EQ(t, msg != nullptr, !existed);
		// Starting one character past the first match skips it, so a hit here would mean the
		// second init call announced a pool again.
		if (msg)
			KT_EXPECT(t, strstr(msg + 1, "isa bounce pool size") == nullptr);
	}
	KT_ASSERT(t, isa_page_pool);
	KT_EXPECT_EQ(t, isa_page_pool->curr_nr, ISA_POOL_SIZE);
	for (int i = 0; i < isa_page_pool->curr_nr; i++)
		KT_EXPECT_EQ(t, page_zonenum(static_cast<page*>(isa_page_pool->elements[i])), ZONE_DMA);
	auto* p = static_cast<page*>(mempool_alloc(isa_page_pool, GFP_KERNEL));
	KT_ASSERT(t, p);
	KT_EXPECT_EQ(t, page_zonenum(p), ZONE_DMA);
	// The pool is global and outlives this test, so the page taken above has to go back.
	mempool_free(p, isa_page_pool);
}

} // namespace

KTEST_SUITE(mm_bounce, KTEST_CASE(test_highmem_pool_only_with_high_memory),
	KTEST_CASE(test_isa_pool_made_once_from_the_dma_zone));
