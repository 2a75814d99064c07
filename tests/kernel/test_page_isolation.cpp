// Page-block isolation: isolated free blocks leave allocation, come back
// on undo, and the range test tells free from busy pages.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "free_snapshot.h"
#include <zuvex/mmzone.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/workqueue.h>

namespace {

using ktest_mm::free_snapshot;
using ktest_mm::snapshot;

void expect_snapshot_equal(ktest_ctx* t, const free_snapshot& before)
{
	free_snapshot after;
	snapshot(&after);
	KT_EXPECT_EQ(t, after.free_pages, before.free_pages);
	for (unsigned z = 0; z < MAX_NR_ZONES; z++)
		for (unsigned o = 0; o < MAX_ORDER; o++)
			KT_EXPECT_EQ(t, after.nr_free[z][o], before.nr_free[z][o]);
}

// Pages on a zone's Isolate lists.
unsigned long isolated_free_pages(zone* z)
{
	unsigned long n = 0;
	for (unsigned o = 0; o < MAX_ORDER; o++)
		list_for_each(l, &z->free_areas[o].free_list[MIGRATE_ISOLATE])
			n += 1ul << o;
	return n;
}

bool block_whole_free_movable(unsigned long pfn)
{
	page* p = pfn_to_page(pfn);
	return page_test(p, PAGE_BUDDY_FREE) && p->private_word == PAGEBLOCK_ORDER &&
		page_migrate_type(p) == MIGRATE_MOVABLE;
}

// The lowmem zones, each with the mask whose allocations can reach it
// (and nothing above it) and dig below the watermarks.
struct zone_target {
	unsigned idx;
	gfp_t mask;
};
// Every page down to the last reserve: the allocation of a task in reclaim
// (see exhaust), which fails rather than reclaiming or killing.
constexpr gfp_t EXHAUST = GFP_KERNEL | GFP_KIND_MOVABLE | GFP_QUIET;
// Normal first: its per-cpu list holds pages (the small DMA zone's does not).
const zone_target targets[] = { { ZONE_NORMAL, EXHAUST }, { ZONE_DMA, EXHAUST | GFP_ZONE_DMA } };

// A run of blocks, each one whole free Movable buddy block.
struct block_range {
	zone* z;
	gfp_t mask;
	unsigned long first, end;
};

bool find_free_range(unsigned nblocks, block_range* r)
{
	for (const zone_target& tg : targets) {
		zone* z = &contig_page_data.node_zones[tg.idx];
		if (!populated_zone(z))
			continue;
		unsigned long lo = align_up<unsigned long>(z->start_pfn, PAGEBLOCK_PAGES);
		unsigned long hi = min_t(z->start_pfn + z->spanned, max_mapnr) & ~(PAGEBLOCK_PAGES - 1);
		unsigned run = 0;
		for (unsigned long pfn = lo; pfn < hi; pfn += PAGEBLOCK_PAGES) {
			run = block_whole_free_movable(pfn) ? run + 1 : 0;
			if (run == nblocks) {
				*r = { z, tg.mask, pfn + PAGEBLOCK_PAGES - nblocks * PAGEBLOCK_PAGES, pfn + PAGEBLOCK_PAGES };
				return true;
			}
		}
	}
	return false;
}

bool find_free_range_any(block_range* r)
{
	return find_free_range(2, r) || find_free_range(1, r);
}

// Allocates order-0 pages until the allocator refuses, holding them on
// held; returns how many fell inside [first, end).
unsigned long exhaust(gfp_t mask, list_head* held, unsigned long first, unsigned long end, unsigned long* total)
{
	unsigned long inside = 0;
	*total = 0;
	unsigned long saved = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	while (page* p = alloc_page(mask)) {
		list_add(&p->list_link, held);
		unsigned long pfn = page_to_pfn(p);
		if (pfn >= first && pfn < end)
			inside++;
		++*total;
	}
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	return inside;
}

void release(list_head* held)
{
	while (!list_empty(held)) {
		page* p = list_entry(held->next, &page::list_link);
		list_del(&p->list_link);
		__free_page(p);
	}
}

bool on_pcp_list(page* p)
{
	list_for_each(l, &page_zone(p)->pageset.list)
		if (l == &p->list_link)
			return true;
	return false;
}

bool all_blocks(unsigned long first, unsigned long end, int type)
{
	for (unsigned long pfn = first; pfn < end; pfn += PAGEBLOCK_PAGES)
		if (page_migrate_type(pfn_to_page(pfn)) != type)
			return false;
	return true;
}

// The counts are the whole system's: frees that earlier tests left to
// the shared work queue or to RCU callbacks (a line's pages, a thread's
// stack) land in a test's window and read as pages it gave back twice.
void settle_deferred_frees()
{
	flush_scheduled_work();
	rcu_barrier();
	flush_scheduled_work();
}

void test_isolated_range_leaves_allocation_and_undo_returns_it(ktest_ctx* t)
{
	settle_deferred_frees();
	block_range r;
	KT_ASSERT(t, find_free_range_any(&r));
	r.mask &= ~GFP_MAY_WAIT;
	unsigned long len = r.end - r.first;
	// As in the fallback test below: the whole window counts only its
	// own pages, so the reclaimer and deferred frees are held off.
	ktest_mm::quiet_window quiet;
	free_snapshot before;
	snapshot(&before);
	unsigned long iso_before = isolated_free_pages(r.z);

	KT_ASSERT_EQ(t, range_isolate(r.first, r.end), 0);
	KT_EXPECT(t, all_blocks(r.first, r.end, MIGRATE_ISOLATE));
	KT_EXPECT_EQ(t, isolated_free_pages(r.z), iso_before + len);
	KT_EXPECT_EQ(t, range_test_isolated(r.first, r.end), 0);
	// Isolated pages are still free pages, only out of reach.
	KT_EXPECT_EQ(t, global_page_state(NR_FREE_PAGES), before.free_pages);

	list_head held;
	INIT_LIST_HEAD(&held);
	unsigned long total;
	KT_EXPECT_EQ(t, exhaust(r.mask, &held, r.first, r.end, &total), 0);
	KT_EXPECT(t, total > 0);
	KT_EXPECT_EQ(t, isolated_free_pages(r.z), iso_before + len);
	release(&held);
	KT_EXPECT_EQ(t, range_test_isolated(r.first, r.end), 0);

	range_unisolate(r.first, r.end);
	KT_EXPECT(t, all_blocks(r.first, r.end, MIGRATE_MOVABLE));
	KT_EXPECT_EQ(t, isolated_free_pages(r.z), iso_before);
	KT_EXPECT_EQ(t, range_test_isolated(r.first, r.end), -EBUSY);
	expect_snapshot_equal(t, before);

	// Back in service: exhausting memory now takes every page of the range.
	KT_EXPECT_EQ(t, exhaust(r.mask, &held, r.first, r.end, &total), len);
	release(&held);
	expect_snapshot_equal(t, before);
}

// Takes one page of a free block, through the allocator, and gives back
// all the other pages it had to take to reach it.
page* alloc_page_inside(const block_range& r)
{
	list_head held;
	INIT_LIST_HEAD(&held);
	unsigned long total;
	(void)exhaust(r.mask, &held, r.first, r.end, &total);
	page* inside = nullptr;
	list_for_each(l, &held) {
		page* p = list_entry(l, &page::list_link);
		unsigned long pfn = page_to_pfn(p);
		if (pfn >= r.first && pfn < r.end) {
			inside = p;
			break;
		}
	}
	if (inside)
		list_del(&inside->list_link);
	release(&held);
	return inside;
}

void test_range_test_reports_busy_and_parked_pages(ktest_ctx* t)
{
	settle_deferred_frees();
	block_range r;
	KT_ASSERT(t, find_free_range(1, &r));
	r.mask &= ~GFP_MAY_WAIT;
	ktest_mm::quiet_window quiet;
	free_snapshot before;
	snapshot(&before);
	page* p = alloc_page_inside(r);
	KT_ASSERT(t, p);
	KT_ASSERT(t, all_blocks(r.first, r.end, MIGRATE_MOVABLE));

	// Isolation does not wait for the block to empty; the test sees the
	// page in use.
	KT_ASSERT_EQ(t, range_isolate(r.first, r.end), 0);
	KT_EXPECT_EQ(t, range_test_isolated(r.first, r.end), -EBUSY);
	KT_EXPECT_EQ(t, isolated_free_pages(r.z), PAGEBLOCK_PAGES - 1);

	// Freed, it parks on the per-cpu list marked Isolate: that is free.
	__free_page(p);
	KT_EXPECT(t, on_pcp_list(p));
	KT_EXPECT_EQ(t, range_test_isolated(r.first, r.end), 0);
	pcp_drain_all();
	KT_EXPECT_EQ(t, range_test_isolated(r.first, r.end), 0);
	KT_EXPECT_EQ(t, isolated_free_pages(r.z), PAGEBLOCK_PAGES);
	KT_EXPECT(t, block_whole_free_movable(r.first) == false);
	KT_EXPECT(t, page_test(pfn_to_page(r.first), PAGE_BUDDY_FREE) && pfn_to_page(r.first)->private_word == PAGEBLOCK_ORDER);

	range_unisolate(r.first, r.end);
	KT_EXPECT(t, block_whole_free_movable(r.first));
	expect_snapshot_equal(t, before);
}

// A page freed into an isolated block waits on the per-cpu list; when the
// buddy lists ran dry the per-cpu fallback used to hand it out anyway.
void test_pcp_fallback_hands_out_isolated_page(ktest_ctx* t)
{
	block_range r;
	KT_ASSERT(t, find_free_range(1, &r));
	// Exhausting memory wakes the reclaimer, and other tasks free or take
	// pages whenever they run: the whole test runs with them held off, so
	// its counts see only its own pages (nothing in it may sleep).
	const gfp_t mask = r.mask & ~GFP_MAY_WAIT;
	ktest_mm::quiet_window quiet;
	free_snapshot before;
	snapshot(&before);
	page* p = alloc_page_inside({ r.z, mask, r.first, r.end });
	KT_ASSERT(t, p);
	KT_ASSERT_EQ(t, range_isolate(r.first, r.end), 0);
	__free_page(p);
	KT_EXPECT(t, on_pcp_list(p));
	KT_EXPECT_EQ(t, p->private_word, MIGRATE_ISOLATE);

	list_head held;
	INIT_LIST_HEAD(&held);
	unsigned long total;
	KT_EXPECT_EQ(t, exhaust(mask, &held, r.first, r.end, &total), 0);
	release(&held);
	KT_EXPECT_EQ(t, range_test_isolated(r.first, r.end), 0);
	range_unisolate(r.first, r.end);
	expect_snapshot_equal(t, before);
}

// A block that is not Movable cannot be isolated; a range with one such
// block undoes the blocks it already isolated.
void test_isolate_refuses_non_movable_block(ktest_ctx* t)
{
	zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
	unsigned long lo = align_up<unsigned long>(z->start_pfn, PAGEBLOCK_PAGES);
	unsigned long hi = min_t(z->start_pfn + z->spanned, max_mapnr) & ~(PAGEBLOCK_PAGES - 1);
	unsigned long fixed = 0, pair = 0;
	for (unsigned long pfn = lo; pfn < hi; pfn += PAGEBLOCK_PAGES) {
		int type = page_migrate_type(pfn_to_page(pfn));
		if (type == MIGRATE_MOVABLE || type == MIGRATE_ISOLATE)
			continue;
		if (!fixed)
			fixed = pfn;
		if (!pair && pfn > lo && page_migrate_type(pfn_to_page(pfn - PAGEBLOCK_PAGES)) == MIGRATE_MOVABLE)
			pair = pfn - PAGEBLOCK_PAGES;
	}
	KT_ASSERT(t, fixed);
	// Its counts are the whole system's too: without the settle and the
	// quiet window an order-1 block (a thread's stack, a two-page slab)
	// that another task or an RCU callback gave back in the window read as
	// two pages this case freed.
	settle_deferred_frees();
	ktest_mm::quiet_window quiet;
	free_snapshot before;
	snapshot(&before);
	unsigned long iso_before = isolated_free_pages(z);

	page* f = pfn_to_page(fixed);
	int type = page_migrate_type(f);
	KT_EXPECT_EQ(t, pageblock_isolate(f), -EBUSY);
	KT_EXPECT_EQ(t, page_migrate_type(f), type);
	KT_EXPECT_EQ(t, isolated_free_pages(z), iso_before);
	// Undo of a block that is not isolated leaves it alone.
	pageblock_unisolate(f);
	KT_EXPECT_EQ(t, page_migrate_type(f), type);
	expect_snapshot_equal(t, before);

	if (pair) {
		KT_EXPECT_EQ(t, range_isolate(pair, pair + 2 * PAGEBLOCK_PAGES), -EBUSY);
		KT_EXPECT_EQ(t, page_migrate_type(pfn_to_page(pair)), MIGRATE_MOVABLE);
		KT_EXPECT_EQ(t, isolated_free_pages(z), iso_before);
		expect_snapshot_equal(t, before);
	}
}

bool mobility_grouping_on() { return !page_group_by_mobility_disabled; }

} // namespace

KTEST_SUITE_ENABLED(mm_pageblock_isolate, mobility_grouping_on,
	KTEST_CASE(test_isolated_range_leaves_allocation_and_undo_returns_it),
	KTEST_CASE(test_range_test_reports_busy_and_parked_pages),
	KTEST_CASE(test_pcp_fallback_hands_out_isolated_page),
	KTEST_CASE(test_isolate_refuses_non_movable_block));
