// Page allocator, zones, watermarks, slab caches, kmalloc, vmalloc, kmap
// and memory pools, on the memory of the booted guest.
#include <asm/fixmap.h>
#include <asm/irqflags.h>
#include <asm/mm_init.h>
#include <asm/pgtable.h>
#include <zuvex/bootmem.h>
#include <zuvex/highmem.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/ioport.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/wait.h>
#include "free_snapshot.h"
#include "ktest_threads.h"
#include "log_capture.h"
#include <zuvex/mempool.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include <zuvex/vmalloc.h>
#include <zuvex/vmscan.h>

namespace {

using ktest_mm::free_snapshot;
using ktest_mm::quiet_window;
using ktest_mm::snapshot;

u32 rng_state = 12345;
u32 rnd() { rng_state = rng_state * 1103515245 + 12345; return rng_state >> 8; }

void test_buddy_storm_coalesces(ktest_ctx* t)
{
	free_snapshot before, after;
	snapshot(&before);
	constexpr unsigned N = 400;
	static page* pages[N];
	static unsigned orders[N];
	for (unsigned i = 0; i < N; i++) {
		orders[i] = rnd() % 6;
		pages[i] = alloc_pages(GFP_KERNEL, orders[i]);
		KT_ASSERT(t, pages[i]);
		// Free some early, in random order, to interleave.
		if (i > 10 && rnd() % 3 == 0) {
			unsigned j = rnd() % i;
			if (pages[j]) {
				__free_pages(pages[j], orders[j]);
				pages[j] = nullptr;
			}
		}
	}
	for (unsigned i = 0; i < N; i++)
		if (pages[i])
			__free_pages(pages[i], orders[i]);
	snapshot(&after);
	KT_EXPECT_EQ(t, after.free_pages, before.free_pages);
	for (unsigned z = 0; z < MAX_NR_ZONES; z++)
		for (unsigned o = 0; o < MAX_ORDER; o++)
			KT_EXPECT_EQ(t, after.nr_free[z][o], before.nr_free[z][o]);
}

void test_buddy_split_leaves_halves(ktest_ctx* t)
{
	pcp_drain_all();
	zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
	unsigned long o3 = z->free_areas[3].nr_free;
	page* p = alloc_pages(GFP_KERNEL, 3);
	KT_ASSERT(t, p);
	KT_EXPECT(t, page_zonenum(p) == ZONE_NORMAL);
	KT_EXPECT_EQ(t, p->count, 1);
	// The pair of order 3 merges back when freed (by way of the per-cpu
	// block list, which the drain empties).
	__free_pages(p, 3);
	pcp_drain_all();
	KT_EXPECT_EQ(t, z->free_areas[3].nr_free, o3);
}

// A freed block of the cached order waits on the zone's block list (not
// counted free) and the next request of the order gets it back with the
// preparation the request asks for: zeroed when asked, a compound block
// only when asked.  The drain gives it back to the buddy lists.
void pcp_block_list_hands_back_the_freed_block_prepared_anew(ktest_ctx* t)
{
	quiet_window quiet;
	pcp_drain_all();
	unsigned long free_before = global_page_state(NR_FREE_PAGES);
	page* p = alloc_pages(GFP_ATOMIC | GFP_MAKE_COMPOUND, PCP_BLOCK_ORDER);
	KT_ASSERT(t, p);
	zone* z = page_zone(p);
	KT_ASSERT_EQ(t, z->pageset.block_count, 0);
	for (unsigned i = 0; i < 1u << PCP_BLOCK_ORDER; i++)
		memset(page_address(p + i), 0x5a, PAGE_SIZE);
	__free_pages(p, PCP_BLOCK_ORDER);
	KT_EXPECT_EQ(t, z->pageset.block_count, 1);
	KT_EXPECT_EQ(t, global_page_state(NR_FREE_PAGES), free_before - (1ul << PCP_BLOCK_ORDER));
	page* q = alloc_pages(GFP_ATOMIC | GFP_ZERO_FILL, PCP_BLOCK_ORDER);
	KT_ASSERT(t, q);
	KT_EXPECT(t, q == p);
	KT_EXPECT_EQ(t, z->pageset.block_count, 0);
	KT_EXPECT_EQ(t, page_count(q), 1);
	KT_EXPECT(t, !page_test(q, PAGE_COMPOUND_HEAD) && !page_test(q + 1, PAGE_COMPOUND_TAIL));
	bool zero = true;
	for (unsigned i = 0; i < 1u << PCP_BLOCK_ORDER; i++)
		for (unsigned b = 0; b < PAGE_SIZE; b++)
			zero &= static_cast<u8*>(page_address(q + i))[b] == 0;
	KT_EXPECT(t, zero);
	__free_pages(q, PCP_BLOCK_ORDER);
	page* c = alloc_pages(GFP_ATOMIC | GFP_MAKE_COMPOUND, PCP_BLOCK_ORDER);
	KT_ASSERT(t, c);
	KT_EXPECT(t, c == p);
	KT_EXPECT(t, page_test(c, PAGE_COMPOUND_HEAD) && page_test(c + 7, PAGE_COMPOUND_TAIL));
	KT_EXPECT_EQ(t, compound_order(c), PCP_BLOCK_ORDER);
	KT_EXPECT(t, compound_head(c + 5) == c);
	__free_pages(c, PCP_BLOCK_ORDER);
	KT_EXPECT_EQ(t, z->pageset.block_count, 1);
	pcp_drain_all();
	KT_EXPECT_EQ(t, z->pageset.block_count, 0);
	KT_EXPECT(t, list_empty(&z->pageset.block_list));
	KT_EXPECT_EQ(t, global_page_state(NR_FREE_PAGES), free_before);
}

// A compound block freed whole waits on the block list with its marks and
// the next compound request takes it as it is (one reference, every tail
// naming its head, no flag left).  A block damaged while it waits is caught
// at that take and kept out of service; one damaged when it is freed goes
// the general way, which reports it and keeps it out as well.
void pcp_block_list_keeps_a_compound_block_whole_and_catches_a_damaged_one(ktest_ctx* t)
{
	constexpr unsigned N = 1u << PCP_BLOCK_ORDER;
	quiet_window quiet;
	pcp_drain_all();
	page* c = alloc_pages(GFP_ATOMIC | GFP_MAKE_COMPOUND, PCP_BLOCK_ORDER);
	KT_ASSERT(t, c);
	zone* z = page_zone(c);
	page_set(c, PAGE_REFERENCED);   // cleared by the free, as for any page
	__free_pages(c, PCP_BLOCK_ORDER);
	KT_EXPECT_EQ(t, z->pageset.block_count, 1);
	KT_EXPECT(t, page_test(c, PAGE_COMPOUND_HEAD) && page_test(c + N - 1, PAGE_COMPOUND_TAIL));
	page* again = alloc_pages(GFP_ATOMIC | GFP_MAKE_COMPOUND, PCP_BLOCK_ORDER);
	KT_ASSERT(t, again == c);
	KT_EXPECT_EQ(t, z->pageset.block_count, 0);
	KT_EXPECT_EQ(t, page_count(c), 1);
	KT_EXPECT_EQ(t, compound_order(c), PCP_BLOCK_ORDER);
	KT_EXPECT_EQ(t, c->private_word, 0ul);
	KT_EXPECT(t, !page_test(c, PAGE_REFERENCED));
	for (unsigned i = 1; i < N; i++)
		KT_EXPECT(t, compound_head(c + i) == c && c[i].count == 0);
	struct {
		const char* what;
		void (*harm)(page*);
		void (*mend)(page*);
	} waiting[] = {
		{ "a tail that lost its head", [](page* b) { b[3].private_word = 0; },
			[](page* b) { b[3].private_word = reinterpret_cast<unsigned long>(b); } },
		{ "the last tail's mark gone", [](page* b) { page_clear(b + N - 1, PAGE_COMPOUND_TAIL); },
			[](page* b) { page_set(b + N - 1, PAGE_COMPOUND_TAIL); } },
		{ "a tail with a mapping", [](page* b) { b[5].mapping_ptr = reinterpret_cast<mapping*>(b); },
			[](page* b) { b[5].mapping_ptr = nullptr; } },
		{ "a tail with a reference", [](page* b) { b[1].count = 1; }, [](page* b) { b[1].count = 0; } },
		{ "a head with a map count", [](page* b) { b->mapcount = 0; }, [](page* b) { b->mapcount = -1; } },
		{ "a head with a flag", [](page* b) { page_set(b, PAGE_DIRTY); }, [](page* b) { page_clear(b, PAGE_DIRTY); } },
		{ "a head with another order", [](page* b) { b[1].list_link.prev = reinterpret_cast<list_head*>(2ul); },
			[](page* b) { b[1].list_link.prev = reinterpret_cast<list_head*>(static_cast<unsigned long>(PCP_BLOCK_ORDER)); } },
	};
	for (auto& w : waiting) {
		__free_pages(c, PCP_BLOCK_ORDER);
		KT_EXPECT_EQ(t, z->pageset.block_count, 1);
		w.harm(c);
		page* q;
		{
			printk(KERN_INFO "ktest: expect a bad page report (%s)\n", w.what);
			ktest_expected_reports expected;
			q = alloc_pages(GFP_ATOMIC | GFP_MAKE_COMPOUND, PCP_BLOCK_ORDER);
		}
		KT_ASSERT(t, q);
		if (q == c)
			ktest_fail(t, __FILE__, __LINE__, "%s: the damaged block handed out", w.what);
		KT_EXPECT_EQ(t, z->pageset.block_count, 0);
		__free_pages(q, PCP_BLOCK_ORDER);
		pcp_drain_all();
		w.mend(c);
		c->count = 1;
	}
	// Damaged at the free: a tail still mapped.
	c[2].mapcount = 0;
	{
		printk(KERN_INFO "ktest: expect a bad page report (a mapped tail freed)\n");
		ktest_expected_reports expected;
		__free_pages(c, PCP_BLOCK_ORDER);
	}
	KT_EXPECT_EQ(t, z->pageset.block_count, 0);
	c[2].mapcount = -1;
	c->count = 1;
	__free_pages(c, PCP_BLOCK_ORDER);
	KT_EXPECT_EQ(t, z->pageset.block_count, 1);
	pcp_drain_all();
	KT_EXPECT_EQ(t, z->pageset.block_count, 0);
}

// The list holds a few blocks: the rest go to the buddy lists, and so does
// a block whose page block is isolated (it must land on the isolated list,
// out of service).
void pcp_block_list_keeps_a_few_and_no_isolated_block(ktest_ctx* t)
{
	constexpr int N = PCP_BLOCK_HIGH + 2;
	page* b[N];
	{
		quiet_window quiet;
		pcp_drain_all();
		for (auto& x : b) {
			x = alloc_pages(GFP_ATOMIC, PCP_BLOCK_ORDER);
			KT_ASSERT(t, x);
		}
		zone* z = page_zone(b[0]);
		unsigned long o3 = 0;
		for (unsigned o = PCP_BLOCK_ORDER; o < MAX_ORDER; o++)
			o3 += z->free_areas[o].nr_free << (o - PCP_BLOCK_ORDER);
		int in_z = 0;
		for (auto& x : b) {
			in_z += page_zone(x) == z;
			__free_pages(x, PCP_BLOCK_ORDER);
		}
		KT_ASSERT(t, in_z > PCP_BLOCK_HIGH);
		KT_EXPECT_EQ(t, z->pageset.block_count, PCP_BLOCK_HIGH);
		pcp_drain_all();
		KT_EXPECT_EQ(t, z->pageset.block_count, 0);
		// In blocks of the order: merging keeps the sum.
		unsigned long o3_after = 0;
		for (unsigned o = PCP_BLOCK_ORDER; o < MAX_ORDER; o++)
			o3_after += z->free_areas[o].nr_free << (o - PCP_BLOCK_ORDER);
		KT_EXPECT(t, o3_after >= o3 + static_cast<unsigned long>(in_z));
	}
	if (page_group_by_mobility_disabled)
		return;
	page* m = alloc_pages(GFP_KERNEL | GFP_KIND_MOVABLE, PCP_BLOCK_ORDER);
	KT_ASSERT(t, m);
	if (page_migrate_type(m) != MIGRATE_MOVABLE) {
		__free_pages(m, PCP_BLOCK_ORDER);
		return;
	}
	zone* z = page_zone(m);
	KT_ASSERT_EQ(t, pageblock_isolate(m), 0);
	int kept = z->pageset.block_count;
	__free_pages(m, PCP_BLOCK_ORDER);
	KT_EXPECT_EQ(t, z->pageset.block_count, kept);
	bool on_isolated = false;
	for (unsigned o = PCP_BLOCK_ORDER; o < MAX_ORDER && !on_isolated; o++)
		list_for_each(l, &z->free_areas[o].free_list[MIGRATE_ISOLATE]) {
			page* f = list_entry(l, &page::list_link);
			if (f <= m && m < f + (1ul << o))
				on_isolated = true;
		}
	KT_EXPECT(t, on_isolated);
	pageblock_unisolate(m);
}

void test_zone_fallback_by_flags(ktest_ctx* t)
{
	struct { gfp_t mask; unsigned max_zone; } cases[] = {
		{ GFP_KERNEL | GFP_ZONE_DMA, ZONE_DMA },
		{ GFP_KERNEL, ZONE_NORMAL },
		{ GFP_HIGHUSER, ZONE_HIGHMEM },
	};
	for (auto& c : cases) {
		page* p = alloc_page(c.mask);
		KT_ASSERT(t, p);
		KT_EXPECT(t, page_zonenum(p) <= c.max_zone);
		// The first populated eligible zone is the one used.
		unsigned want = c.max_zone;
		while (!populated_zone(&contig_page_data.node_zones[want]))
			want--;
		KT_EXPECT_EQ(t, page_zonenum(p), want);
		__free_page(p);
	}
	// Every combination of the zone bits and the kinds, with other bits
	// beside them: DMA wins, movable high memory is the movable zone.
	struct { gfp_t mask; int zone, kind_type; } decode[] = {
		{ GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE },
		{ GFP_ZONE_DMA, ZONE_DMA, MIGRATE_UNMOVABLE },
		{ GFP_HIGHUSER | GFP_ZERO_FILL, ZONE_HIGHMEM, MIGRATE_UNMOVABLE },
		{ GFP_ZONE_DMA | GFP_ZONE_HIGHMEM, ZONE_DMA, MIGRATE_UNMOVABLE },
		{ GFP_KERNEL | GFP_KIND_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE },
		{ GFP_ZONE_DMA | GFP_KIND_MOVABLE, ZONE_DMA, MIGRATE_MOVABLE },
		{ GFP_HIGHUSER | GFP_KIND_MOVABLE | GFP_CACHE_COLD, ZONE_MOVABLE, MIGRATE_MOVABLE },
		{ GFP_ZONE_DMA | GFP_ZONE_HIGHMEM | GFP_KIND_MOVABLE, ZONE_DMA, MIGRATE_MOVABLE },
		{ GFP_KERNEL | GFP_KIND_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE },
		{ GFP_HIGHUSER | GFP_KIND_RECLAIMABLE, ZONE_HIGHMEM, MIGRATE_RECLAIMABLE },
	};
	for (auto& c : decode) {
		KT_EXPECT_EQ(t, gfp_to_zone_index(c.mask), c.zone);
		KT_EXPECT_EQ(t, gfp_kind_migrate_type(c.mask), c.kind_type);
	}
	// The zonelist runs from the highest populated zone down.
	zonelist* zl = &contig_page_data.node_zonelist;
	for (unsigned i = 1; zl->zonerefs[i].zone_ptr; i++)
		KT_EXPECT(t, zl->zonerefs[i].zone_idx < zl->zonerefs[i - 1].zone_idx);
}

void test_watermark_refusal_and_reserve(ktest_ctx* t)
{
	(void)min_free_kbytes_init();
	zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
	unsigned long free = zone_page_state(z, NR_FREE_PAGES);
	KT_EXPECT(t, z->watermark_min > 0);
	KT_EXPECT(t, z->watermark_low > z->watermark_min && z->watermark_high > z->watermark_low);
	KT_EXPECT(t, zone_watermark_check(z, 0, free - 2, ZONE_NORMAL, 0));
	KT_EXPECT(t, !zone_watermark_check(z, 0, free, ZONE_NORMAL, 0));
	// Harder and high-priority callers dig deeper.
	KT_EXPECT(t, zone_watermark_check(z, 0, free + free / 8, ZONE_NORMAL, WMARK_HARDER));
	KT_EXPECT(t, zone_watermark_check(z, 0, free + free / 2, ZONE_NORMAL, WMARK_HARDER | WMARK_HIGH_PRIO));
	// Lowmem reserve: DMA keeps back Normal's size / 256 from Normal callers.
	zone* dma = &contig_page_data.node_zones[ZONE_DMA];
	zone* high = &contig_page_data.node_zones[ZONE_HIGHMEM];
	KT_EXPECT_EQ(t, dma->protection[ZONE_NORMAL], z->present / 256);
	KT_EXPECT_EQ(t, dma->protection[ZONE_HIGHMEM], (z->present + high->present) / 256);
	KT_EXPECT_EQ(t, z->protection[ZONE_HIGHMEM], high->present / 32);
	unsigned long dfree = zone_page_state(dma, NR_FREE_PAGES);
	KT_EXPECT(t, zone_watermark_check(dma, 0, 0, ZONE_DMA, 0) == (dfree > 1));
	KT_EXPECT(t, zone_watermark_check(dma, 0, 0, ZONE_NORMAL, 0) == (dfree > 1 + dma->protection[ZONE_NORMAL]));
}

void test_double_free_reported_lists_intact(ktest_ctx* t)
{
	free_snapshot before, after;
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	__free_page(p);
	{
		quiet_window quiet;
		snapshot(&before);
		ktest_expected_reports expected;
		printk(KERN_INFO "ktest: expect a bad page report (double free)\n");
		__free_page(p);
		snapshot(&after);
	}
	KT_EXPECT_EQ(t, after.free_pages, before.free_pages);
	for (unsigned z = 0; z < MAX_NR_ZONES; z++)
		for (unsigned o = 0; o < MAX_ORDER; o++)
			KT_EXPECT_EQ(t, after.nr_free[z][o], before.nr_free[z][o]);
	// Still one free block: taking and returning it merges as before.
	KT_EXPECT(t, page_test(p, PAGE_BUDDY_FREE) || !page_test(p, PAGE_RESERVED));
}

void test_bad_page_at_free_not_freed(ktest_ctx* t)
{
	free_snapshot before, after;
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	{
		quiet_window quiet;
		snapshot(&before);
		p->mapcount = 0;   // still mapped
		ktest_expected_reports expected;
		printk(KERN_INFO "ktest: expect a bad page report (mapped page freed)\n");
		__free_page(p);
		snapshot(&after);
	}
	// The page is kept out of the allocator.
	KT_EXPECT_EQ(t, after.free_pages, before.free_pages);
	p->mapcount = -1;
	p->count = 1;
	// A fresh count: between the two windows other work may free pages.
	{
		quiet_window quiet;
		snapshot(&before);
		__free_page(p);
		snapshot(&after);
	}
	KT_EXPECT_EQ(t, after.free_pages, before.free_pages + 1);
}

// The bad-page report named every task "swapper": the allocator had a
// private name helper of its own.
struct named_report {
	bool named;
	bool swapper;
};

void bad_page_in_a_named_thread(void* arg)
{
	auto* r = static_cast<named_report*>(arg);
	page* p = alloc_page(GFP_KERNEL);
	if (!p)
		return;
	{
		log_capture log;
		p->mapcount = 0;   // still mapped
		__free_page(p);
		const char* text = log.text();
		r->named = strstr(text, "BUG: Bad page state in process pgreport  pfn:") != nullptr;
		r->swapper = strstr(text, "in process swapper") != nullptr;
	}
	p->mapcount = -1;
	p->count = 1;
	__free_page(p);
}

void bad_page_report_named_every_task_swapper(ktest_ctx* t)
{
	named_report r = { false, true };
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, bad_page_in_a_named_thread, &r, "pgreport"));
	ktest_thread_join(&th);
	KT_EXPECT(t, r.named);
	KT_EXPECT(t, !r.swapper);
}

void test_bad_page_at_alloc_skipped(ktest_ctx* t)
{
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	__free_page(p);                 // now at the head of the per-cpu list
	p->mapcount = 0;                // corrupted while free
	printk(KERN_INFO "ktest: expect a bad page report (corrupt free page)\n");
	page* q;
	{
		ktest_expected_reports expected;
		q = alloc_page(GFP_KERNEL);
	}
	KT_ASSERT(t, q);
	KT_EXPECT(t, q != p);
	// The bad page was taken off the list and kept out; give it back.
	p->mapcount = -1;
	p->count = 1;
	__free_page(p);
	__free_page(q);
	page* r = alloc_page(GFP_KERNEL);
	KT_EXPECT(t, r == p || r == q);
	__free_page(r);
}

// A page the allocation's checks kept out of service, made whole again
// (flags: its zone bits) and freed.
void give_back_bad_page(page* p, u32 flags)
{
	p->mapcount = -1;
	p->mapping_ptr = nullptr;
	p->flags = flags;
	p->private_word = 0;
	p->count = 1;
	__free_page(p);
}

// Every part of a free page's state that the allocation checks is caught
// on its own, by each form of the per-cpu pick: the map count, the mapping,
// the reference count and the checked flags (the lowest, the free-block
// mark and the highest) are tested together there.
void bad_page_at_alloc_each_state_caught(ktest_ctx* t)
{
	enum class bad { mapcount, mapping, count, flag_low, flag_buddy, flag_high };
	enum class pick { constant, zeroed, run_time, run_time_zeroed };
	static const bad states[] = { bad::mapcount, bad::mapping, bad::count, bad::flag_low, bad::flag_buddy, bad::flag_high };
	static const pick picks[] = { pick::constant, pick::zeroed, pick::run_time, pick::run_time_zeroed };
	for (bad b : states) {
		for (pick k : picks) {
			page* p = alloc_page(GFP_KERNEL);
			KT_ASSERT(t, p);
			const u32 flags = p->flags & ~PAGE_FLAGS_MASK;   // the zone bits
			char line[80];
			snprintf(line, sizeof(line), "Bad page state in process %s  pfn:%05lx", current_comm(), page_to_pfn(p));
			page* q;
			bool reported;
			{
				quiet_window quiet;
				__free_page(p);   // now at the hot end of the per-cpu list
				switch (b) {
				case bad::mapcount: p->mapcount = 0; break;
				case bad::mapping: p->mapping_ptr = reinterpret_cast<mapping*>(0x1000); break;
				case bad::count: p->count = 1; break;
				case bad::flag_low: page_set(p, PAGE_LOCKED); break;
				case bad::flag_buddy: page_set(p, PAGE_BUDDY_FREE); break;
				case bad::flag_high: page_set(p, PAGE_MLOCKED); break;
				}
				report_state_guard guard;
				log_capture log;
				volatile gfp_t run_time_mask = k == pick::run_time_zeroed ? GFP_ATOMIC | GFP_ZERO_FILL : GFP_ATOMIC;
				q = k == pick::constant ? alloc_page(GFP_ATOMIC)
					: k == pick::zeroed ? alloc_page(GFP_ATOMIC | GFP_ZERO_FILL)
					: alloc_pages(run_time_mask, 0);
				reported = strstr(log.text(), line) != nullptr;
			}
			KT_EXPECT(t, reported);
			KT_ASSERT(t, q);
			KT_EXPECT(t, q != p);
			KT_EXPECT_EQ(t, q->count, 1);
			if (k == pick::zeroed || k == pick::run_time_zeroed) {
				const u32* w = static_cast<const u32*>(page_address(q));
				bool zero = true;
				for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
					zero &= w[i] == 0;
				KT_EXPECT(t, zero);
			}
			// The bad page was kept out of service; give it back whole.
			give_back_bad_page(p, flags);
			__free_page(q);
		}
	}
}

// A run of pages taken in one pass of the per-cpu list: a bad page on the
// list is reported and left out, the run still gives every page asked
// for (the list refilled on the way, more than one batch of it), each
// page once, with one reference, cleared when asked though the pages
// were dirty when freed.
void page_run_leaves_out_a_bad_page_and_zeroes_the_rest(ktest_ctx* t)
{
	constexpr unsigned N = 200;   // past what the list holds (its high mark)
	static page* dirty[N];
	static page* run[N];
	for (page*& d : dirty) {
		d = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, d);
		memset(page_address(d), 0x5a, PAGE_SIZE);
	}
	for (page* d : dirty)
		__free_page(d);
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	const u32 flags = p->flags & ~PAGE_FLAGS_MASK;
	char line[80];
	snprintf(line, sizeof(line), "Bad page state in process %s  pfn:%05lx", current_comm(), page_to_pfn(p));
	unsigned got;
	bool reported;
	{
		quiet_window quiet;
		__free_page(p);   // at the hot end of the per-cpu list
		p->mapcount = 0;  // corrupted while free
		report_state_guard guard;
		log_capture log;
		got = alloc_page_run(GFP_KERNEL | GFP_ZERO_FILL, run, N);
		reported = strstr(log.text(), line) != nullptr;
	}
	KT_EXPECT(t, reported);
	KT_EXPECT_EQ(t, got, N);
	unsigned twice = 0, bad_count = 0, not_zero = 0, the_bad_one = 0;
	for (unsigned i = 0; i < got; i++) {
		the_bad_one += run[i] == p;
		bad_count += run[i]->count != 1;
		for (unsigned j = 0; j < i; j++)
			twice += run[j] == run[i];
		const u32* w = static_cast<const u32*>(page_address(run[i]));
		for (unsigned k = 0; k < PAGE_SIZE / 4; k++)
			not_zero += w[k] != 0;
	}
	KT_EXPECT_EQ(t, the_bad_one, 0u);
	KT_EXPECT_EQ(t, bad_count, 0u);
	KT_EXPECT_EQ(t, twice, 0u);
	KT_EXPECT_EQ(t, not_zero, 0u);
	for (unsigned i = 0; i < got; i++)
		__free_page(run[i]);
	// The bad page was kept out of service; give it back whole.
	give_back_bad_page(p, flags);
}

// A run that finds none of its type on the per-cpu list (drained first)
// takes its pages straight from the buddy lists, smallest blocks first: a
// bad page among the free single pages (the first the take reaches, its
// buddy in use so it stays a block of its own) is reported and kept out,
// the pages the take had after it go onto the per-cpu list instead of
// being lost, and the run still gives every page asked for, each once,
// with one reference.  Every page is accounted for: what the allocator
// holds afterwards is what it held, less the run and the bad page.
void page_run_straight_from_the_blocks_keeps_the_pages_after_a_bad_one(ktest_ctx* t)
{
	constexpr unsigned N = 48, POOL = 64;
	static page* pool[POOL];
	static page* run[N];
	for (page*& q : pool) {
		q = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, q);
	}
	// A page of the pool whose buddy is in the pool too.
	page* bad = nullptr;
	for (unsigned i = 0; i < POOL && !bad; i++)
		for (unsigned j = 0; j < POOL; j++)
			if (page_to_pfn(pool[j]) == (page_to_pfn(pool[i]) ^ 1)) {
				bad = pool[i];
				pool[i] = nullptr;
				break;
			}
	KT_ASSERT(t, bad);
	const u32 flags = bad->flags & ~PAGE_FLAGS_MASK;
	char line[80];
	snprintf(line, sizeof(line), "Bad page state in process %s  pfn:%05lx", current_comm(), page_to_pfn(bad));
	unsigned got, in_pcp = 0;
	unsigned long before, after;
	bool reported;
	{
		quiet_window quiet;
		__free_page(bad);
		pcp_drain();      // bad is now a single free block of the buddy lists
		bad->mapcount = 0; // corrupted while free
		before = global_page_state(NR_FREE_PAGES);
		report_state_guard guard;
		log_capture log;
		got = alloc_page_run(GFP_KERNEL, run, N);
		reported = strstr(log.text(), line) != nullptr;
		for_each_zone(z)
			in_pcp += static_cast<unsigned>(z->pageset.count);
		after = global_page_state(NR_FREE_PAGES);
	}
	KT_EXPECT(t, reported);
	KT_EXPECT_EQ(t, got, N);
	KT_EXPECT_EQ(t, after + in_pcp + N + 1, before);
	unsigned twice = 0, bad_count = 0, the_bad_one = 0, still_free = 0;
	for (unsigned i = 0; i < got; i++) {
		the_bad_one += run[i] == bad;
		bad_count += run[i]->count != 1;
		still_free += page_test(run[i], PAGE_BUDDY_FREE);
		for (unsigned j = 0; j < i; j++)
			twice += run[j] == run[i];
	}
	KT_EXPECT_EQ(t, the_bad_one, 0u);
	KT_EXPECT_EQ(t, bad_count, 0u);
	KT_EXPECT_EQ(t, still_free, 0u);
	KT_EXPECT_EQ(t, twice, 0u);
	for (unsigned i = 0; i < got; i++)
		__free_page(run[i]);
	for (page* q : pool)
		if (q)
			__free_page(q);
	give_back_bad_page(bad, flags);
}

void test_compound_pages(ktest_ctx* t)
{
	page* p = alloc_pages(GFP_KERNEL | GFP_MAKE_COMPOUND, 2);
	KT_ASSERT(t, p);
	KT_EXPECT(t, page_test(p, PAGE_COMPOUND_HEAD));
	KT_EXPECT(t, page_test(p + 3, PAGE_COMPOUND_TAIL));
	KT_EXPECT(t, compound_head(p + 2) == p);
	KT_EXPECT_EQ(t, page_count(p + 1), 1);
	KT_EXPECT_EQ(t, compound_order(p), 2);
	__free_pages(p, 2);
	KT_EXPECT(t, !page_test(p + 3, PAGE_COMPOUND_TAIL));
}

void test_zero_fill(ktest_ctx* t)
{
	unsigned long a = __get_free_page(GFP_KERNEL);
	KT_ASSERT(t, a);
	memset(reinterpret_cast<void*>(a), 0x5a, PAGE_SIZE);
	free_page(a);
	unsigned long b = get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(t, b);
	bool zero = true;
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		zero &= reinterpret_cast<u8*>(b)[i] == 0;
	KT_EXPECT(t, zero);
	free_page(b);
}

KTEST_SUITE(mm_buddy, KTEST_CASE(test_buddy_storm_coalesces), KTEST_CASE(test_buddy_split_leaves_halves),
	KTEST_CASE(test_zone_fallback_by_flags), KTEST_CASE(test_watermark_refusal_and_reserve),
	KTEST_CASE(test_double_free_reported_lists_intact), KTEST_CASE(test_bad_page_at_free_not_freed), KTEST_CASE(test_bad_page_at_alloc_skipped),
	KTEST_CASE(bad_page_at_alloc_each_state_caught),
	KTEST_CASE(bad_page_report_named_every_task_swapper),
	KTEST_CASE(page_run_leaves_out_a_bad_page_and_zeroes_the_rest),
	KTEST_CASE(page_run_straight_from_the_blocks_keeps_the_pages_after_a_bad_one),
	KTEST_CASE(test_compound_pages), KTEST_CASE(test_zero_fill),
	KTEST_CASE(pcp_block_list_hands_back_the_freed_block_prepared_anew),
	KTEST_CASE(pcp_block_list_keeps_a_few_and_no_isolated_block),
	KTEST_CASE(pcp_block_list_keeps_a_compound_block_whole_and_catches_a_damaged_one));

// Slab caches.
int ctor_calls;
void ctor_mark(void* obj)
{
	ctor_calls++;
	*static_cast<u32*>(obj) = 0xc0ffee;
}

void test_slab_create_alloc_free_destroy(ktest_ctx* t)
{
	ctor_calls = 0;
	kmem_cache* c = kmem_cache_create("ktest-obj", 20, 0, SLAB_HW_ALIGN, ctor_mark);
	KT_ASSERT(t, c);
	KT_EXPECT_EQ(t, kmem_cache_size(c), 32);
	KT_EXPECT_EQ(t, c->num, 113);
	KT_EXPECT_STREQ(t, kmem_cache_name(c), "ktest-obj");
	void* objs[300];
	for (auto& o : objs) {
		o = kmem_cache_alloc(c, GFP_KERNEL);
		KT_ASSERT(t, o);
		KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(o) & 31, 0);
		KT_EXPECT_EQ(t, *static_cast<u32*>(o), 0xc0ffee);
		KT_EXPECT(t, slab_pointer_is_valid(c, o));
	}
	KT_EXPECT(t, ctor_calls >= 300);
	// A second cache of the same name is refused.
	KT_EXPECT(t, kmem_cache_create("ktest-obj", 64, 0, 0, nullptr) == nullptr);
	// Destroying with live objects leaves the cache on the chain.
	{
		ktest_expected_reports expected;
		kmem_cache_destroy(c);
	}
	bool on_chain = false;
	list_for_each(l, &cache_chain)
		on_chain |= list_entry(l, &kmem_cache::next) == c;
	KT_EXPECT(t, on_chain);
	for (auto& o : objs)
		kmem_cache_free(c, o);
	KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
	kmem_cache_destroy(c);
	on_chain = false;
	list_for_each(l, &cache_chain)
		on_chain |= list_entry(l, &kmem_cache::next) == c;
	KT_EXPECT(t, !on_chain);
}

void test_slab_array_flush_and_reap(ktest_ctx* t)
{
	kmem_cache* c = kmem_cache_create("ktest-flush", 100, 64, 0, nullptr);
	KT_ASSERT(t, c);
	KT_EXPECT_EQ(t, kmem_cache_size(c) % 64, 0);
	KT_EXPECT_EQ(t, c->limit, 120);
	KT_EXPECT_EQ(t, c->batchcount, 60);
	static void* objs[400];
	for (auto& o : objs)
		o = kmem_cache_alloc(c, GFP_KERNEL);
	(void)kmem_cache_shrink(c);
	KT_EXPECT_EQ(t, c->array->avail, 0);
	for (unsigned i = 0; i < c->limit; i++)
		kmem_cache_free(c, objs[i]);
	KT_EXPECT_EQ(t, c->array->avail, c->limit);
	// A free into the full array moves batchcount objects back first.
	kmem_cache_free(c, objs[c->limit]);
	KT_EXPECT_EQ(t, c->array->avail, c->limit - c->batchcount + 1);
	for (unsigned i = c->limit + 1; i < 400; i++)
		kmem_cache_free(c, objs[i]);
	// The reaper drains the array and frees idle slabs once due.
	unsigned long free_slabs_before = 0;
	list_for_each(l, &c->nodelists->slabs_free)
		free_slabs_before++;
	c->array->touched = 0;
	c->nodelists->free_touched = 0;
	c->nodelists->next_reap = jiffies - 1;
	slab_reap_run();
	unsigned long free_slabs_after = 0;
	list_for_each(l, &c->nodelists->slabs_free)
		free_slabs_after++;
	KT_EXPECT(t, free_slabs_after < free_slabs_before || free_slabs_before == 0);
	KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
	kmem_cache_destroy(c);
}

void test_slab_off_slab_record(ktest_ctx* t)
{
	kmem_cache* c = kmem_cache_create("ktest-600", 600, 0, 0, nullptr);
	KT_ASSERT(t, c);
	// 4096 / 600 leaves 496 bytes: more than a 6-object record, so the
	// record stays on the slab.
	KT_EXPECT(t, !(c->flags & SLAB_MGMT_OFF_SLAB));
	void* o = kmem_cache_alloc(c, GFP_KERNEL);
	KT_ASSERT(t, o);
	kmem_cache_free(c, o);
	kmem_cache_destroy(c);
	kmem_cache* d = kmem_cache_create("ktest-1024", 1024, 0, 0, nullptr);
	KT_ASSERT(t, d);
	KT_EXPECT(t, d->flags & SLAB_MGMT_OFF_SLAB);
	void* p = kmem_cache_alloc(d, GFP_KERNEL);
	KT_ASSERT(t, p);
	kmem_cache_free(d, p);
	kmem_cache_destroy(d);
}

// Every way an allocation or a free goes (an object from the array, a
// refill from a partial slab, a grow; a free into room or into a full
// array) leaves interrupts as the caller had them, a zeroed allocation is
// zeroed on each, and a grow runs its page allocation (here: the
// constructor) with interrupts on only for a caller that may wait and had
// them on.
int irq_ctor_calls;
bool irq_ctor_saw_on;
void ctor_note_irqs(void* obj)
{
	irq_ctor_calls++;
	irq_ctor_saw_on = irqs_enabled();
	memset(obj, 0x5a, 100);
}

void slab_paths_keep_the_callers_interrupt_state(ktest_ctx* t)
{
	enum source { GROW, REFILL, ARRAY };
	struct alloc_case {
		source from;
		bool irqs_on;
		gfp_t flags;
	};
	static const alloc_case cases[] = {
		{ GROW, true, GFP_KERNEL }, { GROW, false, GFP_KERNEL }, { GROW, true, GFP_ATOMIC },
		{ GROW, true, GFP_KERNEL | GFP_ZERO_FILL }, { GROW, false, GFP_ATOMIC | GFP_ZERO_FILL },
		{ REFILL, true, GFP_KERNEL }, { REFILL, false, GFP_ATOMIC }, { REFILL, true, GFP_KERNEL | GFP_ZERO_FILL },
		{ ARRAY, true, GFP_KERNEL }, { ARRAY, false, GFP_ATOMIC }, { ARRAY, true, GFP_KERNEL | GFP_ZERO_FILL },
		{ ARRAY, false, GFP_KERNEL | GFP_ZERO_FILL },
	};
	for (const alloc_case& k : cases) {
		unsigned i = static_cast<unsigned>(&k - cases);
		kmem_cache* c = kmem_cache_create("ktest-irqs", 100, 0, 0, ctor_note_irqs);
		KT_ASSERT(t, c);
		void* held = nullptr;
		void* expect = nullptr;
		if (k.from != GROW) {
			held = kmem_cache_alloc(c, GFP_KERNEL);
			KT_ASSERT(t, held);
			if (k.from == ARRAY) {
				expect = kmem_cache_alloc(c, GFP_KERNEL);
				KT_ASSERT(t, expect);
				memset(expect, 0xa5, 100);
				kmem_cache_free(c, expect);
			} else {
				(void)kmem_cache_shrink(c);
				KT_EXPECT_EQ(t, c->array->avail, 0);
			}
		}
		irq_ctor_calls = 0;
		irq_ctor_saw_on = !k.irqs_on;
		unsigned long f = local_irq_save();
		if (k.irqs_on)
			local_irq_enable();
		u8* o = static_cast<u8*>(kmem_cache_alloc(c, k.flags));
		bool on_after_alloc = irqs_enabled();
		local_irq_restore(f);
		KT_ASSERT(t, o);
		KT_EXPECT_EQ(t, on_after_alloc, k.irqs_on);
		KT_EXPECT_EQ(t, irq_ctor_calls > 0, k.from == GROW);
		if (k.from == GROW)
			KT_EXPECT_EQ(t, irq_ctor_saw_on, k.irqs_on && (k.flags & GFP_MAY_WAIT));
		if (k.from == ARRAY)
			KT_EXPECT(t, o == expect);
		u8 want = (k.flags & GFP_ZERO_FILL) ? 0 : k.from == ARRAY ? 0xa5 : 0x5a;
		unsigned wrong = 0;
		for (unsigned b = 0; b < 100; b++)
			wrong += o[b] != want;
		if (wrong)
			printk("slab irq case %u: %u bytes are not 0x%02x\n", i, wrong, want);
		KT_EXPECT_EQ(t, wrong, 0);
		// Frees into room, and (limit + 1 of them) at least one into a full
		// array.
		static void* fill[200];
		unsigned n = c->limit;
		KT_ASSERT(t, n <= array_size(fill));
		for (unsigned j = 0; j < n; j++) {
			fill[j] = kmem_cache_alloc(c, GFP_KERNEL);
			KT_ASSERT(t, fill[j]);
		}
		f = local_irq_save();
		if (k.irqs_on)
			local_irq_enable();
		kmem_cache_free(c, o);
		bool on_after_free = irqs_enabled();
		unsigned avail_room = c->array->avail;
		for (unsigned j = 0; j < n; j++)
			kmem_cache_free(c, fill[j]);
		bool on_after_flush = irqs_enabled();
		local_irq_restore(f);
		KT_EXPECT_EQ(t, on_after_free, k.irqs_on);
		KT_EXPECT_EQ(t, on_after_flush, k.irqs_on);
		KT_EXPECT(t, avail_room <= c->limit);
		KT_EXPECT(t, c->array->avail <= c->limit);
		if (held)
			kmem_cache_free(c, held);
		KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
		kmem_cache_destroy(c);
	}
}

KTEST_SUITE(mm_slab, KTEST_CASE(test_slab_create_alloc_free_destroy), KTEST_CASE(test_slab_array_flush_and_reap),
	KTEST_CASE(test_slab_off_slab_record), KTEST_CASE(slab_paths_keep_the_callers_interrupt_state));

// Whether the 16 MiB DMA zone has a free block for an object of this size.
// The kernel image and the boot tables sit in that zone, and a debug image
// leaves it no free 4 MiB block: the largest DMA class may then fail.
bool dma_zone_has_room(unsigned long size)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	const zone* z = &contig_page_data.node_zones[ZONE_DMA];
	for (unsigned o = order; o < MAX_ORDER; o++)
		if (z->free_areas[o].nr_free)
			return true;
	return false;
}

void test_kmalloc_every_class(ktest_ctx* t)
{
	for (unsigned i = 0; malloc_sizes[i].cs_size != 0xFFFFFFFF; i++) {
		unsigned long size = malloc_sizes[i].cs_size;
		static const gfp_t dmas[] = { 0u, GFP_ZONE_DMA };
		for (gfp_t dma : dmas) {
			bool room = !dma || size <= PAGE_SIZE || dma_zone_has_room(size);
			u8* p = static_cast<u8*>(kmalloc(size, GFP_KERNEL | dma | (room ? 0 : GFP_QUIET)));
			if (!p && !room) {
				printk(KERN_INFO "ktest: no free DMA block for size-%lu(DMA): refused\n", size);
				continue;
			}
			KT_ASSERT(t, p);
			KT_EXPECT_EQ(t, ksize(p), size);
			KT_EXPECT(t, page_test(compound_head(virt_to_page(p)), PAGE_SLAB));
			if (dma)
				KT_EXPECT_EQ(t, page_zonenum(virt_to_page(p)), ZONE_DMA);
			p[0] = 1;
			p[size - 1] = 2;
			kfree(p);
		}
	}
	void* p33 = kmalloc(33, GFP_KERNEL);
	KT_EXPECT_EQ(t, ksize(p33), 64);
	kfree(p33);
	KT_EXPECT(t, kmalloc(4194305, GFP_KERNEL | GFP_QUIET) == nullptr);
	KT_EXPECT(t, kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	kfree(ZERO_SIZE_PTR);
	KT_EXPECT_STREQ(t, kmalloc_cache_for(100, GFP_ZONE_DMA)->name, "size-128(DMA)");
	u8* z = static_cast<u8*>(kzalloc(200, GFP_KERNEL));
	bool zero = true;
	for (unsigned i = 0; i < 200; i++)
		zero &= !z[i];
	KT_EXPECT(t, zero);
	// krealloc within the object keeps the pointer.
	void* r = krealloc(z, 250, GFP_KERNEL);
	KT_EXPECT(t, r == z);
	r = krealloc(r, 300, GFP_KERNEL);
	KT_EXPECT_EQ(t, ksize(r), 512);
	kfree(r);
	char* s = kstrndup("abcdef", 3, GFP_KERNEL);
	KT_EXPECT_STREQ(t, s, "abc");
	kfree(s);
}

KTEST_SUITE(mm_kmalloc, KTEST_CASE(test_kmalloc_every_class));

void test_vmalloc_guard_and_spacing(ktest_ctx* t)
{
	char* a = static_cast<char*>(vmalloc(1));
	char* b = static_cast<char*>(vmalloc(3 * PAGE_SIZE));
	KT_ASSERT(t, a && b);
	unsigned long va = reinterpret_cast<unsigned long>(a), vb = reinterpret_cast<unsigned long>(b);
	KT_EXPECT(t, va >= vmalloc_start() && vb + 3 * PAGE_SIZE <= vmalloc_end());
	vm_area* area = nullptr;
	for (vm_area* v = vmlist; v; v = v->next)
		if (v->addr == a)
			area = v;
	KT_ASSERT(t, area);
	KT_EXPECT_EQ(t, area->size, 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, area->nr_pages, 1);
	// The guard page after each area is never mapped, and at least one
	// more unused page separates neighbours.
	KT_EXPECT(t, vmalloc_range_mapped(va));
	KT_EXPECT(t, !vmalloc_range_mapped(va + PAGE_SIZE));
	KT_EXPECT(t, vb >= va + 3 * PAGE_SIZE || va >= vb + 5 * PAGE_SIZE);
	for (unsigned i = 0; i < 3 * PAGE_SIZE; i++)
		b[i] = static_cast<char>(i);
	KT_EXPECT_EQ(t, b[3 * PAGE_SIZE - 1], static_cast<char>(3 * PAGE_SIZE - 1));
	KT_EXPECT(t, vmalloc_to_page(b) != nullptr);
	// vfree of an address inside an area only warns.
	{
		ktest_expected_reports expected;
		vfree(b + PAGE_SIZE);
	}
	KT_EXPECT(t, vmalloc_range_mapped(vb + PAGE_SIZE));
	unsigned long lazy = vmap_lazy_pages();
	vfree(b);
	KT_EXPECT_EQ(t, vmap_lazy_pages(), lazy + 4);
	vm_unmap_aliases();
	KT_EXPECT_EQ(t, vmap_lazy_pages(), 0);
	KT_EXPECT(t, !vmalloc_range_mapped(vb));
	vfree(a);
	vm_unmap_aliases();
}

void test_vmalloc_large_and_vmap(ktest_ctx* t)
{
	// 4 MiB: the pages array itself is vmalloc'ed.
	u32* big = static_cast<u32*>(vmalloc(4u << 20));
	KT_ASSERT(t, big);
	for (unsigned i = 0; i < (1u << 20); i += 1024)
		big[i] = i;
	KT_EXPECT_EQ(t, big[1024 * 1000], 1024u * 1000);
	vfree(big);
	page* pages[3];
	for (auto& p : pages)
		p = alloc_page(GFP_HIGHUSER);
	char* v = static_cast<char*>(vmap(pages, 3, KVA_VMAP, PAGE_KERNEL));
	KT_ASSERT(t, v);
	v[PAGE_SIZE * 2 + 7] = 'x';
	char* k = static_cast<char*>(kmap(pages[2]));
	KT_EXPECT_EQ(t, k[7], 'x');
	kunmap(pages[2]);
	vunmap(v);
	vm_unmap_aliases();
	for (auto& p : pages)
		__free_page(p);
}

KTEST_SUITE(mm_vmalloc, KTEST_CASE(test_vmalloc_guard_and_spacing), KTEST_CASE(test_vmalloc_large_and_vmap));

bool have_highmem() { return contig_page_data.node_zones[ZONE_HIGHMEM].present > 0; }

void test_kmap_high_pages(ktest_ctx* t)
{
	page* p = alloc_page(GFP_HIGHUSER);
	KT_ASSERT(t, p);
	KT_ASSERT(t, page_is_highmem(p));
	KT_EXPECT(t, page_address(p) == nullptr);
	char* a = static_cast<char*>(kmap(p));
	char* b = static_cast<char*>(kmap(p));
	KT_EXPECT(t, a == b);
	unsigned long va = reinterpret_cast<unsigned long>(a);
	KT_EXPECT(t, va >= pkmap_base() && va < pkmap_base() + (4ul << 20));
	unsigned slot = (va - pkmap_base()) >> PAGE_SHIFT;
	KT_EXPECT_EQ(t, pkmap_slot_count(slot), 3);
	strcpy(a, "high");
	kunmap(p);
	kunmap(p);
	// Still mapped until the cursor wraps or a flush.
	KT_EXPECT_EQ(t, pkmap_slot_count(slot), 1);
	KT_EXPECT(t, page_address(p) == a);
	char* c = static_cast<char*>(kmap_atomic(p, KM_USER1));
	KT_EXPECT(t, reinterpret_cast<unsigned long>(c) == fix_to_virt(FIX_KMAP_BEGIN + static_cast<unsigned>(KM_USER1)));
	KT_EXPECT_STREQ(t, c, "high");
	KT_EXPECT(t, atomic_kmap_to_page(c) == p);
	kunmap_atomic(c, KM_USER1);
	kmap_drop_unused_entries();
	KT_EXPECT_EQ(t, pkmap_slot_count(slot), 0);
	KT_EXPECT(t, page_address(p) == nullptr);
	// A low page maps to its linear address.
	page* low = alloc_page(GFP_KERNEL);
	KT_EXPECT(t, kmap_atomic(low, KM_USER0) == lowmem_page_address(low));
	kunmap_atomic(lowmem_page_address(low), KM_USER0);
	__free_page(low);
	__free_page(p);
}

KTEST_SUITE_ENABLED(mm_highmem, have_highmem, KTEST_CASE(test_kmap_high_pages));

// Mempool: an allocator that fails on demand.
bool pool_alloc_fails;
int pool_live;
void* pool_alloc(gfp_t mask, void*)
{
	if (pool_alloc_fails)
		return nullptr;
	pool_live++;
	return kmalloc(64, mask);
}
void pool_free(void* e, void*)
{
	pool_live--;
	kfree(e);
}

void test_mempool_reserve_when_allocator_fails(ktest_ctx* t)
{
	pool_alloc_fails = false;
	pool_live = 0;
	mempool* pool = mempool_create(4, pool_alloc, pool_free, nullptr);
	KT_ASSERT(t, pool);
	KT_EXPECT_EQ(t, pool->curr_nr, 4);
	pool_alloc_fails = true;
	void* got[5];
	for (int i = 0; i < 4; i++) {
		got[i] = mempool_alloc(pool, GFP_ATOMIC);
		KT_EXPECT(t, got[i] != nullptr);
	}
	KT_EXPECT_EQ(t, pool->curr_nr, 0);
	got[4] = mempool_alloc(pool, GFP_ATOMIC);
	KT_EXPECT(t, got[4] == nullptr);
	for (int i = 0; i < 4; i++)
		mempool_free(got[i], pool);
	KT_EXPECT_EQ(t, pool->curr_nr, 4);
	pool_alloc_fails = false;
	KT_EXPECT_EQ(t, mempool_resize(pool, 2, GFP_KERNEL), 0);
	KT_EXPECT_EQ(t, pool->curr_nr, 2);
	KT_EXPECT_EQ(t, pool_live, 2);
	KT_EXPECT_EQ(t, mempool_resize(pool, 6, GFP_KERNEL), 0);
	KT_EXPECT_EQ(t, pool->curr_nr, 6);
	mempool_destroy(pool);
	KT_EXPECT_EQ(t, pool_live, 0);
}

KTEST_SUITE(mm_mempool, KTEST_CASE(test_mempool_reserve_when_allocator_fails));

void test_resource_tree(ktest_ctx* t)
{
	resource root = { "root", 0x1000, 0x1fff, RESOURCE_MEM, nullptr, nullptr, nullptr };
	resource a = { "a", 0x1100, 0x11ff, RESOURCE_MEM, nullptr, nullptr, nullptr };
	resource b = { "b", 0x1180, 0x12ff, RESOURCE_MEM, nullptr, nullptr, nullptr };
	resource big = { "big", 0x1000, 0x13ff, RESOURCE_MEM, nullptr, nullptr, nullptr };
	KT_EXPECT_EQ(t, request_resource(&root, &a), 0);
	KT_EXPECT_EQ(t, request_resource(&root, &b), -16);
	KT_EXPECT_EQ(t, resource_insert(&root, &big), 0);
	KT_EXPECT(t, a.parent == &big && root.child == &big);
	resource* r = __request_region(&root, 0x1120, 0x10, "drv", 0);
	KT_ASSERT(t, r);
	KT_EXPECT(t, r->parent == &a);
	KT_EXPECT(t, __request_region(&root, 0x1128, 4, "drv2", 0) == nullptr);
	__release_region(&root, 0x1120, 0x10);
	KT_EXPECT(t, a.child == nullptr);
	resource n = { "alloc", 0, 0, RESOURCE_MEM, nullptr, nullptr, nullptr };
	KT_EXPECT_EQ(t, allocate_resource(&root, &n, 0x100, 0, 0xffffffff, 0x100, nullptr, nullptr), 0);
	KT_EXPECT_EQ(t, n.start, 0x1400);
	// The boot registered the kernel image and the firmware map.
	bool ram = false;
	for (resource* c = iomem_resource.child; c; c = c->sibling)
		ram |= !strcmp(c->name, "System RAM");
	KT_EXPECT(t, ram);
	KT_EXPECT(t, ioport_resource.child && !strcmp(ioport_resource.child->name, "dma1"));
	// QEMU's BIOS area: the video ROM at 0xc0000 and the system ROM.
	bool vrom = false, srom = false, kcode = false;
	for (resource* c = iomem_resource.child; c; c = c->child ? c->child : c->sibling ? c->sibling
	     : c->parent ? c->parent->sibling : nullptr) {
		vrom |= !strcmp(c->name, "Video ROM") && c->start == 0xc0000;
		srom |= !strcmp(c->name, "System ROM") && c->start == 0xf0000 && c->end == 0xfffff;
		kcode |= !strcmp(c->name, "Kernel code") && c->start == 0x100000 && !strcmp(c->parent->name, "System RAM");
	}
	KT_EXPECT(t, vrom);
	KT_EXPECT(t, srom);
	KT_EXPECT(t, kcode);
	// The video ROM's extent is its header's only when its bytes sum to 0
	// modulo 256 (else the resource keeps its 32 KiB default): summed
	// here byte by byte against the probe's wider sums.
	const u8* rom = __va<const u8>(0xc0000);
	u32 length = rom[2] * 512u;
	u8 sum = 0;
	for (u32 i = 0; i < length; i++)
		sum += rom[i];
	u32 want_end = length && !sum ? 0xc0000 + length - 1 : 0xc7fff;
	bool vrom_end = false;
	for (resource* c = iomem_resource.child; c; c = c->sibling)
		vrom_end |= !strcmp(c->name, "Video ROM") && c->end == want_end;
	KT_EXPECT(t, vrom_end);
	KT_EXPECT(t, length && !sum);   // QEMU's video BIOS carries a valid sum
}

KTEST_SUITE(resource_tree, KTEST_CASE(test_resource_tree));

} // namespace

namespace {

void test_slabinfo_lines_and_tuning(ktest_ctx* t)
{
	char buf[512];
	slabinfo_header(buf, sizeof(buf));
	KT_EXPECT(t, !strncmp(buf, "slabinfo - version: 2.1\n# name            <active_objs>", 54));
	kmem_cache* c = kmem_cache_create("ktest-info", 48, 0, 0, nullptr);
	KT_ASSERT(t, c);
	void* o = kmem_cache_alloc(c, GFP_KERNEL);
	slabinfo_show_cache(c, buf, sizeof(buf));
	char name[32];
	unsigned long active, num, objsize, perslab, pages;
	KT_ASSERT_EQ(t, sscanf(buf, "%31s %lu %lu %lu %lu %lu", name, &active, &num, &objsize, &perslab, &pages), 6);
	KT_EXPECT_STREQ(t, name, "ktest-info");
	KT_EXPECT_EQ(t, objsize, 48);
	KT_EXPECT_EQ(t, num, perslab);   // one slab
	KT_EXPECT(t, strstr(buf, " : tunables  120   60    0 : slabdata ") != nullptr);
	// Ignored values change nothing; unknown names and bad input are refused.
	KT_EXPECT_EQ(t, slabinfo_write("ktest-info 0 1 0", 16), 16);
	KT_EXPECT_EQ(t, c->limit, 120);
	KT_EXPECT_EQ(t, slabinfo_write("no-such-cache 10 5 0", 20), -22);
	KT_EXPECT_EQ(t, slabinfo_write("ktest-info", 10), -22);
	KT_EXPECT_EQ(t, slabinfo_write("ktest-info 32 8 2", 17), 17);
	KT_EXPECT_EQ(t, c->limit, 32);
	KT_EXPECT_EQ(t, c->batchcount, 8);
	KT_EXPECT(t, c->nodelists->shared && c->nodelists->shared->limit == 16);
	// Objects still come and go through the shared array.
	void* more[100];
	for (auto& m : more)
		m = kmem_cache_alloc(c, GFP_KERNEL);
	for (auto& m : more)
		kmem_cache_free(c, m);
	kmem_cache_free(c, o);
	slabinfo_show_cache(c, buf, sizeof(buf));
	KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
	kmem_cache_destroy(c);
}

// A limit of 2^30 wrapped the array size to a few bytes that then took up
// to 2^30 entries; a shared array too big to make left the new per-CPU
// limit in place.  Both are refused and leave the cache as it was.
void slabinfo_limit_that_wraps_the_array_size(ktest_ctx* t)
{
	kmem_cache* c = kmem_cache_create("ktest-wrap", 48, 0, 0, nullptr);
	KT_ASSERT(t, c);
	KT_ASSERT_EQ(t, slabinfo_write("ktest-wrap 32 8 2", 17), 17);
	static constexpr const char* refused[] = {
		"ktest-wrap 1073741824 1 0",   // 4-byte entries: 2^32 bytes
		"ktest-wrap 1073741823 1 0",   // just below: fits no allocation
		"ktest-wrap 64 8 134217728",   // shared array of 2^30 entries
		"ktest-wrap 64 8 536870912",   // shared count wraps to zero
	};
	for (const char* w : refused) {
		KT_EXPECT_EQ(t, slabinfo_write(w, strlen(w)), -12);
		KT_EXPECT_EQ(t, c->limit, 32);
		KT_EXPECT_EQ(t, c->batchcount, 8);
		KT_EXPECT(t, c->array->limit == 32 && c->nodelists->shared->limit == 16);
	}
	void* o = kmem_cache_alloc(c, GFP_KERNEL);
	KT_EXPECT(t, o);
	kmem_cache_free(c, o);
	KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
	kmem_cache_destroy(c);
}

void test_pcp_hot_and_cold_ends(ktest_ctx* t)
{
	page* a = alloc_page(GFP_KERNEL);
	page* b = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, a && b);
	// The pcp free calls take pages whose last reference is gone.
	a->count = b->count = 0;
	pcp_free_hot_page(b);   // b at the head ...
	pcp_free_cold_page(a);  // ... a at the tail
	page* hot = alloc_page(GFP_KERNEL);
	page* cold = alloc_page(GFP_KERNEL | GFP_CACHE_COLD);
	KT_EXPECT(t, hot == b);
	KT_EXPECT(t, cold == a);
	__free_page(hot);
	__free_page(cold);
}

// An order-0 allocation takes the first page of its own type from the hot
// end of the per-cpu list, or from the cold end for a cold request, not
// the page at that end whatever its type (pages of another type in front
// of it were handed out by a first-page-only fast path).
void pcp_end_page_of_another_type_was_handed_out(ktest_ctx* t)
{
	constexpr int U = MIGRATE_UNMOVABLE, M = MIGRATE_MOVABLE;
	struct row {
		bool cold;
		int types[3];   // of the pages in the order they are freed
		gfp_t mask;
		int want;       // which of them the allocation must return; -1: none
	};
	// No waiting: the list is set up and used with interrupts off, so
	// nothing else takes from it or gives to it in between.
	constexpr gfp_t UNMOVABLE = GFP_ATOMIC, MOVABLE = GFP_ATOMIC | GFP_KIND_MOVABLE;
	const row rows[] = {
		{ false, { U, M, U }, MOVABLE, 1 },                   // head: 2 (U), then 1 (M)
		{ false, { M, U, U }, MOVABLE, 0 },                   // past two of the other type
		{ false, { U, M, U }, UNMOVABLE, 2 },                 // the head itself
		{ true, { U, M, U }, MOVABLE | GFP_CACHE_COLD, 1 },   // tail: 2 (U), then 1 (M)
		{ true, { M, U, M }, UNMOVABLE | GFP_CACHE_COLD, 1 },
		{ true, { U, U, M }, MOVABLE | GFP_CACHE_COLD, 2 },   // the tail itself
		// None of the type: the list is refilled and the first page of the
		// refill comes from the hot end; the three stay on the list.
		{ false, { U, U, U }, MOVABLE, -1 },
		{ true, { M, M, M }, UNMOVABLE | GFP_CACHE_COLD, -1 },
	};
	if (page_group_by_mobility_disabled)
		return;
	for (const row& r : rows) {
		page* pg[3];
		for (page*& p : pg) {
			p = alloc_page(GFP_KERNEL);
			KT_ASSERT(t, p && page_zonenum(p) == ZONE_NORMAL);
		}
		page* got;
		{
			irq_save_guard irq;
			// An empty list (no spill can take the three), then the pages
			// with the row's types as their list type.
			pcp_drain_all();
			for (unsigned i = 0; i < 3; i++) {
				pg[i]->count = 0;
				if (r.cold)
					pcp_free_cold_page(pg[i]);
				else
					pcp_free_hot_page(pg[i]);
				pg[i]->private_word = static_cast<unsigned long>(r.types[i]);
			}
			got = alloc_page(r.mask);
			unsigned listed = 0;
			list_for_each(l, &page_zone(pg[0])->pageset.list)
				for (page* p : pg)
					listed += &p->list_link == l;
			KT_EXPECT_EQ(t, listed, 2u + (r.want < 0));
			pcp_drain_all();
		}
		if (r.want >= 0) {
			KT_EXPECT(t, got == pg[r.want]);
		} else {
			KT_EXPECT(t, got && got != pg[0] && got != pg[1] && got != pg[2]);
			KT_EXPECT(t, got && page_count(got) == 1 && got->mapcount == -1);
		}
		if (got)
			__free_page(got);
	}
}

void test_hash_table_sizing(ktest_ctx* t)
{
	unsigned shift = 0, mask = 0;
	void* table = boot_alloc_hash_table("ktest", 8, 1000, 14, 0, &shift, &mask, 0);
	KT_ASSERT(t, table);
	KT_EXPECT_EQ(t, shift, 10);
	KT_EXPECT_EQ(t, mask, 1023);
	free_pages_exact(table, 8 * 1024);
}

void test_early_mapping_slots(ktest_ctx* t)
{
	ktest_expected_reports expected;    // every early mapping after boot warns
	void* maps[4];
	for (auto& m : maps) {
		m = early_memremap(0x9000, 16);
		KT_EXPECT(t, m != nullptr);
	}
	printk(KERN_INFO "ktest: expect a 'not found slot' line\n");
	KT_EXPECT(t, early_memremap(0x9000, 16) == nullptr);
	for (auto& m : maps)
		early_iounmap(m, 16);
	KT_EXPECT(t, early_memremap(0, 65 * PAGE_SIZE) == nullptr);
	// One mapping reads what the linear map shows.
	u8* e = static_cast<u8*>(early_memremap(0x100000 + 123, 8));
	KT_ASSERT(t, e);
	KT_EXPECT_EQ(t, e[0], *__va<u8>(0x100000 + 123));
	early_iounmap(e, 8);
}

// Every zone's page wait table is a table of usable, empty wait-queue heads
// (they were once zeroed words, which no waiter could be queued on).
void zone_wait_table_entries_are_empty_heads(ktest_ctx* t)
{
	unsigned checked = 0;
	for (unsigned z = 0; z < MAX_NR_ZONES; z++) {
		zone* zn = &contig_page_data.node_zones[z];
		if (!zn->wait_table)
			continue;
		auto* heads = static_cast<waitqueue_head*>(zn->wait_table);
		KT_EXPECT_EQ(t, 1ul << zn->wait_table_bits, zn->wait_table_hash_nr_entries);
		for (unsigned long i = 0; i < zn->wait_table_hash_nr_entries; i++)
			if (!list_empty(&heads[i].task_list))
				KT_ASSERT(t, !"a wait table entry is not an empty head");
		checked++;
	}
	KT_EXPECT(t, checked > 0);
}

// A per-cpu refill hands out the pages that single takes from the smallest
// block of the type would, in that order, and leaves the free lists as
// they would: the rest of the last block cut into naturally aligned
// pieces, each at the head of its order's list.  A model of the type's
// list heads is taken one page at a time and compared with the refill,
// round after round, so that later rounds start from the pieces the
// earlier ones left (runs from several blocks, blocks taken whole).
void pcp_refill_hands_out_what_single_takes_would(ktest_ctx* t)
{
	constexpr int TYPE = MIGRATE_MOVABLE;
	constexpr gfp_t MASK = GFP_ATOMIC | GFP_KIND_MOVABLE;
	constexpr unsigned DEPTH = 16;   // of each order's list, from its head
	constexpr unsigned ROUNDS = 8, MAX_BATCH = 32;
	if (page_group_by_mobility_disabled)
		return;
	zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
	struct order_list {
		page* blocks[DEPTH + MAX_BATCH];
		unsigned n;   // blocks[0] is the head
	};
	static order_list model[MAX_ORDER];
	static page* taken[ROUNDS][MAX_BATCH];
	unsigned batch = static_cast<unsigned>(z->pageset.batch);
	KT_ASSERT(t, batch > 0 && batch <= MAX_BATCH);
	unsigned rounds = 0;
	for (; rounds < ROUNDS; rounds++) {
		irq_save_guard irq;
		pcp_drain_all();
		bool deeper[MAX_ORDER];   // the list has more than the model's copy
		for (unsigned o = 0; o < MAX_ORDER; o++) {
			model[o].n = 0;
			deeper[o] = false;
			list_for_each(l, &z->free_areas[o].free_list[TYPE]) {
				if (model[o].n == DEPTH) {
					deeper[o] = true;
					break;
				}
				model[o].blocks[model[o].n++] = list_entry(l, &page::list_link);
			}
		}
		unsigned long nr_free[MAX_ORDER];
		for (unsigned o = 0; o < MAX_ORDER; o++)
			nr_free[o] = z->free_areas[o].nr_free;
		long free_before = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
		// The single takes (buddy_take_smallest): the head block of the
		// lowest order, its upper halves pushed on the lower orders' heads.
		page* want[MAX_BATCH];
		unsigned nwant = 0;
		while (nwant < batch) {
			unsigned o = 0;
			while (o < MAX_ORDER && !model[o].n) {
				// Emptied in the model, not in the zone.
				KT_ASSERT(t, !deeper[o]);
				o++;
			}
			if (o == MAX_ORDER)
				break;
			order_list& from = model[o];
			page* p = from.blocks[0];
			for (unsigned i = 1; i < from.n; i++)
				from.blocks[i - 1] = from.blocks[i];
			from.n--;
			nr_free[o]--;
			while (o > 0) {
				o--;
				order_list& to = model[o];
				for (unsigned i = to.n; i > 0; i--)
					to.blocks[i] = to.blocks[i - 1];
				to.blocks[0] = p + (1ul << o);
				to.n++;
				nr_free[o]++;
			}
			want[nwant++] = p;
		}
		if (nwant < batch)
			break;   // the type has too little free memory left for a round
		page* got = alloc_page(MASK);
		KT_ASSERT(t, got);
		taken[rounds][0] = got;
		KT_EXPECT(t, got == want[0]);
		unsigned i = 1;
		list_for_each(l, &z->pageset.list) {
			page* p = list_entry(l, &page::list_link);
			KT_EXPECT(t, i < nwant && p == want[i]);
			KT_EXPECT_EQ(t, p->private_word, static_cast<unsigned long>(TYPE));
			if (i < nwant)
				taken[rounds][i] = p;
			i++;
		}
		KT_EXPECT_EQ(t, i, nwant);
		KT_EXPECT_EQ(t, static_cast<long>(zone_page_state(z, NR_FREE_PAGES)), free_before - static_cast<long>(batch));
		for (unsigned o = 0; o < MAX_ORDER; o++) {
			KT_EXPECT_EQ(t, z->free_areas[o].nr_free, nr_free[o]);
			unsigned k = 0;
			list_for_each(l, &z->free_areas[o].free_list[TYPE]) {
				if (k == model[o].n || k == DEPTH)
					break;
				page* p = list_entry(l, &page::list_link);
				KT_EXPECT(t, p == model[o].blocks[k]);
				KT_EXPECT(t, page_test(p, PAGE_BUDDY_FREE) && p->private_word == o);
				k++;
			}
		}
		// The rest of the batch leaves the list as allocations would.
		for (unsigned j = 1; j < batch; j++) {
			page* p = alloc_page(MASK);
			KT_EXPECT(t, p == taken[rounds][j]);
			taken[rounds][j] = p;
		}
		KT_EXPECT_EQ(t, z->pageset.count, 0);
	}
	KT_EXPECT(t, rounds >= 2);
	for (unsigned r = 0; r < rounds; r++)
		for (unsigned j = 0; j < batch; j++)
			if (taken[r][j])
				__free_page(taken[r][j]);
}

// A refill that runs out of the type's own blocks part way: the singles
// the type still has come first, then the head block of the first other
// type with a free block (largest order first, in the type's fallback
// order), which moves to the type, and the rest of the batch is the run
// of that block's own pieces, its pages one after another.  The first
// round finds whatever singles the type has; the second finds the ones
// the first round's block gives back (their buddies still held).
void pcp_refill_past_the_types_last_block_falls_back(ktest_ctx* t)
{
	constexpr int TYPE = MIGRATE_RECLAIMABLE;
	constexpr int OTHERS[] = { MIGRATE_UNMOVABLE, MIGRATE_MOVABLE };   // its fallback order
	constexpr gfp_t MASK = GFP_ATOMIC | GFP_KIND_RECLAIMABLE;
	constexpr unsigned MAX_BATCH = 32;
	if (page_group_by_mobility_disabled)
		return;
	zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
	unsigned batch = static_cast<unsigned>(z->pageset.batch);
	KT_ASSERT(t, batch > 2 && batch <= MAX_BATCH);
	list_head held;   // blocks taken to empty the type's lists; index: order
	list_init(&held);
	auto hold = [&](page* p, unsigned order) {
		p->index = order;
		list_add(&p->list_link, &held);
	};
	unsigned singles_seen[2] = {};
	{
		irq_save_guard irq;
		page* last_block = nullptr;
		unsigned from_block = 0;   // pages of last_block the round took
		for (unsigned round = 0; round < 2; round++) {
			if (last_block) {
				// Singles of the type whose buddies are held: only pages
				// the first round took (the rest of the block is free).
				for (unsigned i = 1; i < from_block && i + 1 < batch; i += 2) {
					list_del(&last_block[i].list_link);
					last_block[i].index = 0;
					__free_page(last_block + i);
				}
			}
			pcp_drain_all();
			// Every block of the type above order 0, the largest first,
			// so each take is of the order asked for.
			bool from_zone = true;
			for (unsigned o = MAX_ORDER - 1; o > 0 && from_zone; o--) {
				while (!list_empty(&z->free_areas[o].free_list[TYPE])) {
					page* p = alloc_pages(MASK, o);
					from_zone = p && page_zone(p) == z;
					if (p)
						hold(p, o);
					if (!from_zone)
						break;
				}
			}
			KT_ASSERT(t, from_zone);
			// The type's singles, a batch at a time, until fewer than a
			// batch are left.
			unsigned singles = 0;
			list_for_each(l, &z->free_areas[0].free_list[TYPE])
				singles++;
			while (singles >= batch) {
				for (unsigned i = 0; i < batch; i++)
					hold(alloc_page(MASK), 0);
				singles -= batch;
				KT_EXPECT_EQ(t, z->pageset.count, 0);
			}
			KT_ASSERT_EQ(t, z->pageset.count, 0);
			singles_seen[round] = singles;
			page* want[MAX_BATCH];
			unsigned n = 0;
			list_for_each(l, &z->free_areas[0].free_list[TYPE])
				want[n++] = list_entry(l, &page::list_link);
			KT_EXPECT_EQ(t, n, singles);
			// The block the fallback takes.
			page* block = nullptr;
			for (int o = MAX_ORDER - 1; o >= 0 && !block; o--)
				for (int f : OTHERS)
					if (!block && !list_empty(&z->free_areas[o].free_list[f]))
						block = list_entry(z->free_areas[o].free_list[f].next, &page::list_link);
			KT_ASSERT(t, block);
			KT_ASSERT(t, (1ul << block->private_word) >= batch);
			from_block = batch - n;
			for (unsigned i = 0; n < batch; i++)
				want[n++] = block + i;
			long free_before = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
			for (unsigned i = 0; i < batch; i++) {
				page* p = alloc_page(MASK);
				KT_EXPECT(t, p == want[i]);
				if (i == 0)
					KT_EXPECT_EQ(t, static_cast<long>(zone_page_state(z, NR_FREE_PAGES)), free_before - static_cast<long>(batch));
				if (p)
					hold(p, 0);
			}
			KT_EXPECT_EQ(t, z->pageset.count, 0);
			KT_EXPECT_EQ(t, page_migrate_type(block), TYPE);
			last_block = block;
		}
	}
	// The second round started with singles less than a batch.
	KT_EXPECT(t, singles_seen[1] > 0 && singles_seen[1] < batch);
	while (!list_empty(&held)) {
		page* p = list_entry(held.next, &page::list_link);
		list_del(&p->list_link);
		unsigned order = static_cast<unsigned>(p->index);
		p->index = 0;
		__free_pages(p, order);
	}
}

KTEST_SUITE(mm_misc, KTEST_CASE(test_slabinfo_lines_and_tuning), KTEST_CASE(slabinfo_limit_that_wraps_the_array_size),
	KTEST_CASE(test_pcp_hot_and_cold_ends), KTEST_CASE(pcp_end_page_of_another_type_was_handed_out),
	KTEST_CASE(pcp_refill_hands_out_what_single_takes_would), KTEST_CASE(pcp_refill_past_the_types_last_block_falls_back),
	KTEST_CASE(test_hash_table_sizing), KTEST_CASE(test_early_mapping_slots),
	KTEST_CASE(zone_wait_table_entries_are_empty_heads));

} // namespace

namespace {

bool have_movable() { return contig_page_data.node_zones[ZONE_MOVABLE].present > 0; }

void test_movable_zone_only_for_movable(ktest_ctx* t)
{
	page* m = alloc_page(GFP_HIGHUSER | GFP_KIND_MOVABLE);
	page* h = alloc_page(GFP_HIGHUSER);
	KT_ASSERT(t, m && h);
	KT_EXPECT_EQ(t, page_zonenum(m), ZONE_MOVABLE);
	KT_EXPECT(t, page_zonenum(h) < ZONE_MOVABLE);
	// Movable pages taken from high memory are mapped through kmap.
	KT_EXPECT(t, page_is_highmem(m));
	char* v = static_cast<char*>(kmap(m));
	v[0] = 7;
	kunmap(m);
	zone* z = &contig_page_data.node_zones[ZONE_MOVABLE];
	KT_EXPECT_EQ(t, z->start_pfn % 1024, 0);
	__free_page(m);
	__free_page(h);
}

KTEST_SUITE_ENABLED(mm_movable, have_movable, KTEST_CASE(test_movable_zone_only_for_movable));

} // namespace

namespace {

void test_vm_map_ram_chunks(ktest_ctx* t)
{
	page* pages[40];
	for (auto& p : pages)
		p = alloc_page(GFP_KERNEL);
	// Three pages take an aligned four-page slot of a 4 MiB chunk.
	char* a = static_cast<char*>(vm_map_ram(pages, 3, -1, PAGE_KERNEL));
	char* b = static_cast<char*>(vm_map_ram(pages, 3, -1, PAGE_KERNEL));
	KT_ASSERT(t, a && b);
	KT_EXPECT_EQ(t, (reinterpret_cast<unsigned long>(a) >> PAGE_SHIFT) % 4, 0);
	KT_EXPECT_EQ(t, b - a, 4 * static_cast<long>(PAGE_SIZE));
	static_cast<char*>(page_address(pages[1]))[5] = 'm';
	KT_EXPECT_EQ(t, a[PAGE_SIZE + 5], 'm');
	KT_EXPECT_EQ(t, b[PAGE_SIZE + 5], 'm');
	vm_unmap_ram(a, 3);
	vm_unmap_ram(b, 3);
	// Unmapped lazily: gone after the aliases are flushed.
	vm_unmap_aliases();
	KT_EXPECT(t, !vmalloc_range_mapped(reinterpret_cast<unsigned long>(a)));
	// More than 32 pages get a range of their own.
	char* big = static_cast<char*>(vm_map_ram(pages, 40, -1, PAGE_KERNEL));
	KT_ASSERT(t, big);
	KT_EXPECT_EQ(t, big[PAGE_SIZE + 5], 'm');
	vm_unmap_ram(big, 40);
	vm_unmap_aliases();
	for (auto& p : pages)
		__free_page(p);
}

KTEST_SUITE(mm_vmap_ram, KTEST_CASE(test_vm_map_ram_chunks));

} // namespace

namespace {

void test_new_page_directory_has_kernel_entries(ktest_ctx* t)
{
	pgd_t* pgd = mm_pgd_alloc(nullptr);
	KT_ASSERT(t, pgd);
	bool user_empty = true, kernel_same = true;
	for (unsigned i = 0; i < KERNEL_PGD_BOUNDARY; i++)
		user_empty &= pgd[i] == 0;
	for (unsigned i = KERNEL_PGD_BOUNDARY; i < 1024; i++)
		kernel_same &= pgd[i] == kernel_page_dir[i];
	KT_EXPECT(t, user_empty);
	KT_EXPECT(t, kernel_same);
	unsigned long before = global_page_state(NR_PAGETABLE);
	page* pt = pte_page_alloc_user(nullptr, 0);
	KT_ASSERT(t, pt);
	KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), before + 1);
	pte_page_free_user(pt);
	KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), before);
	// A table freed during an unmap leaves the gather owing a flush.
	pt = pte_page_alloc_user(nullptr, 0);
	KT_ASSERT(t, pt);
	tlb_gather tlb = { nullptr, false, false };
	pte_page_free_tlb(&tlb, pt);
	KT_EXPECT(t, tlb.need_flush);
	KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), before);
	tlb_gather_finish(&tlb);
	mm_pgd_free(nullptr, pgd);
	// Misaligned large-page requests change nothing.
	pgd_t old = kernel_page_dir[1000];
	set_kernel_pmd_at(0xFA001000, 0, PAGE_KERNEL_LARGE);
	set_kernel_pmd_at(0xFA000000, 5, PAGE_KERNEL_LARGE);
	KT_EXPECT_EQ(t, kernel_page_dir[1000], old);
}

// Freed tables are kept for reuse without being cleared again: what comes
// back must be empty and counted as a table again, and reclaim must get
// every kept page back to the allocator instead of leaving it held.
void test_kept_empty_tables_reused_clear_and_released_by_reclaim(ktest_ctx* t)
{
	constexpr unsigned N = 8;
	unsigned long before = global_page_state(NR_PAGETABLE);
	page* tables[N];
	for (auto& p : tables) {
		p = pte_page_alloc_user(nullptr, 0);
		KT_ASSERT(t, p);
	}
	KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), before + N);
	for (auto* p : tables)
		pte_page_free_user(p);
	KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), before);
	unsigned kept = pte_empty_tables_kept();
	KT_EXPECT(t, kept > 0);
	KT_EXPECT(t, kept < N);
	page* again = pte_page_alloc_user(nullptr, 0);
	KT_ASSERT(t, again);
	KT_EXPECT_EQ(t, pte_empty_tables_kept(), kept - 1);
	KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), before + 1);
	const pte_t* e = static_cast<const pte_t*>(lowmem_page_address(again));
	bool empty = true;
	for (unsigned i = 0; i < PTRS_PER_PTE; i++)
		empty &= e[i] == 0;
	KT_EXPECT(t, empty);
	pte_page_free_user(again);
	KT_EXPECT_EQ(t, pte_empty_tables_kept(), kept);
	unsigned long freed = vmscan_try_free_pages(&contig_page_data.node_zonelist, 0, GFP_KERNEL);
	KT_EXPECT(t, freed >= kept);
	KT_EXPECT_EQ(t, pte_empty_tables_kept(), 0u);
	KT_EXPECT_EQ(t, global_page_state(NR_PAGETABLE), before);
}

KTEST_SUITE(mm_pgtable, KTEST_CASE(test_new_page_directory_has_kernel_entries),
	KTEST_CASE(test_kept_empty_tables_reused_clear_and_released_by_reclaim));

} // namespace
