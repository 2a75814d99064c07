// The boot-time allocator on a private record over pages borrowed from the
// page allocator (the boot's own record is gone once boot memory was
// released).
#include <zuvex/bootmem.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>

namespace {

struct private_bootmem {
	bootmem_record rec;
	pglist_data* pgdat;
	page* block;
	unsigned long start;
	unsigned long bitmap_page;
};

constexpr unsigned ORDER = 4;   // 16 frames managed

bool setup(private_bootmem* b)
{
	b->block = alloc_pages(GFP_KERNEL, ORDER);
	b->bitmap_page = __get_free_page(GFP_KERNEL);
	if (!b->block || !b->bitmap_page)
		return false;
	b->start = page_to_pfn(b->block);
	static pglist_data fake;
	fake.bdata = &b->rec;
	b->pgdat = &fake;
	(void)init_bootmem_core(&b->rec, __pa(reinterpret_cast<void*>(b->bitmap_page)) >> PAGE_SHIFT, b->start,
		b->start + (1u << ORDER));
	return true;
}

void teardown(private_bootmem* b)
{
	list_del(&b->rec.list);
	__free_pages(b->block, ORDER);
	free_page(b->bitmap_page);
}

bool frame_reserved(private_bootmem* b, unsigned long pfn)
{
	unsigned long i = pfn - b->start;
	return static_cast<u8*>(b->rec.bitmap)[i / 8] & (1u << (i % 8));
}

void test_small_allocations_share_a_page(ktest_ctx* t)
{
	private_bootmem b;
	KT_ASSERT(t, setup(&b));
	KT_EXPECT(t, frame_reserved(&b, b.start));   // everything starts reserved
	bootmem_free_node(b.pgdat, PFN_PHYS(b.start), PFN_PHYS(1u << ORDER));
	KT_EXPECT(t, !frame_reserved(&b, b.start));
	char* a = static_cast<char*>(bootmem_alloc_node_nopanic(b.pgdat, 100, 16, 0));
	char* c = static_cast<char*>(bootmem_alloc_node_nopanic(b.pgdat, 100, 16, 0));
	KT_ASSERT(t, a && c);
	KT_EXPECT_EQ(t, __pa(a), PFN_PHYS(b.start));
	KT_EXPECT_EQ(t, c - a, 112);
	KT_EXPECT(t, frame_reserved(&b, b.start) && !frame_reserved(&b, b.start + 1));
	// A page-aligned allocation takes the next whole frame; a goal above
	// the record falls back to the lowest fitting place.
	char* d = static_cast<char*>(bootmem_alloc_node_nopanic(b.pgdat, PAGE_SIZE, PAGE_SIZE, 0xF0000000));
	KT_ASSERT(t, d);
	KT_EXPECT_EQ(t, __pa(d), PFN_PHYS(b.start + 1));
	teardown(&b);
}

void test_reserve_and_free_ranges(ktest_ctx* t)
{
	private_bootmem b;
	KT_ASSERT(t, setup(&b));
	bootmem_free_node(b.pgdat, PFN_PHYS(b.start), PFN_PHYS(1u << ORDER));
	// One byte reserves its whole page.
	KT_EXPECT_EQ(t, bootmem_reserve_node(b.pgdat, PFN_PHYS(b.start + 3) + 5, 1, 0), 0);
	KT_EXPECT(t, frame_reserved(&b, b.start + 3));
	// A non-exclusive overlap succeeds; an exclusive one fails and
	// leaves the bitmap as it was.
	KT_EXPECT_EQ(t, bootmem_reserve_node(b.pgdat, PFN_PHYS(b.start + 2), PFN_PHYS(2), 0), 0);
	KT_EXPECT_EQ(t, bootmem_reserve_node(b.pgdat, PFN_PHYS(b.start + 4), PFN_PHYS(2), 0), 0);
	KT_EXPECT_EQ(t, bootmem_reserve_node(b.pgdat, PFN_PHYS(b.start + 6), PFN_PHYS(3), BOOTMEM_EXCLUSIVE), 0);
	bootmem_free_node(b.pgdat, PFN_PHYS(b.start + 8), PFN_PHYS(1));
	KT_EXPECT_EQ(t, bootmem_reserve_node(b.pgdat, PFN_PHYS(b.start + 7), PFN_PHYS(3), BOOTMEM_EXCLUSIVE), -EBUSY);
	KT_EXPECT(t, !frame_reserved(&b, b.start + 8) && !frame_reserved(&b, b.start + 9));
	// Freeing less than a page frees nothing.
	bootmem_free_node(b.pgdat, PFN_PHYS(b.start + 3) + 1, PAGE_SIZE - 2);
	KT_EXPECT(t, frame_reserved(&b, b.start + 3));
	KT_EXPECT_EQ(t, bootmem_bitmap_pages(32768), 1);
	KT_EXPECT_EQ(t, bootmem_bitmap_pages(32769), 2);
	teardown(&b);
}

KTEST_SUITE(bootmem, KTEST_CASE(test_small_allocations_share_a_page), KTEST_CASE(test_reserve_and_free_ranges));

void test_active_ranges_merge(ktest_ctx* t)
{
	// Work on a copy: the table still describes this machine.
	static active_range saved[MAX_ACTIVE_REGIONS];
	unsigned n = nr_nodemap_entries;
	memcpy(saved, early_node_map, sizeof(saved));
	active_ranges_clear();
	active_ranges_add(0, 0x180, 0x300);
	active_ranges_add(0, 0x100, 0x200);
	KT_EXPECT_EQ(t, nr_nodemap_entries, 1);
	KT_EXPECT_EQ(t, early_node_map[0].start_pfn, 0x100);
	KT_EXPECT_EQ(t, early_node_map[0].end_pfn, 0x300);
	active_ranges_clear();
	active_ranges_add(0, 0x100, 0x200);
	active_ranges_add(0, 0x80, 0x400);
	KT_EXPECT_EQ(t, early_node_map[0].start_pfn, 0x100);
	KT_EXPECT_EQ(t, early_node_map[0].end_pfn, 0x400);
	active_ranges_add(0, 0x1000, 0x2000);
	KT_EXPECT_EQ(t, nr_nodemap_entries, 2);
	KT_EXPECT_EQ(t, range_absent_pages(0, 0, 0x3000), 0x3000 - 0x300 - 0x1000);
	remove_active_range(0, 0x1000, 0x2000);
	KT_EXPECT_EQ(t, nr_nodemap_entries, 1);
	memcpy(early_node_map, saved, sizeof(saved));
	nr_nodemap_entries = n;
}

void test_zone_pageset_sizes(ktest_ctx* t)
{
	// Every populated zone's per-cpu list follows the batch rule.
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		unsigned long b = min_t(z->present / 1024, 128ul) / 4;
		if (!b)
			b = 1;
		unsigned long x = b + b / 2, batch = (1ul << (31 - __builtin_clzl(x))) - 1;
		KT_EXPECT_EQ(t, z->pageset.high, 6 * batch);
		KT_EXPECT_EQ(t, z->pageset.batch, max_t(batch, 1ul));
	}
	KT_EXPECT_EQ(t, contig_page_data.node_zones[ZONE_DMA].start_pfn, 0);
	KT_EXPECT_EQ(t, contig_page_data.node_zones[ZONE_NORMAL].start_pfn, 0x1000);
}

KTEST_SUITE(zone_setup, KTEST_CASE(test_active_ranges_merge), KTEST_CASE(test_zone_pageset_sizes));

} // namespace
