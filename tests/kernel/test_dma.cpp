// DMA mapping: mask checks and the iommu= option, coherent allocation under
// a device's mask, single and scatter mappings, declared coherent memory;
// DMA pools with their alignment and boundary rules; the ISA channels.
#include <asm/dma.h>
#include <zuvex/sysdev.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/dmapool.h>
#include <zuvex/err.h>
#include <zuvex/highmem.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timer.h>
#include "devmodel_util.h"
#include "log_capture.h"

namespace {

// A device record with both masks, not registered anywhere.
struct test_dev {
	device d{};
	u64 mask;
	test_dev(u64 dma_mask, u64 coherent)
	{
		mask = dma_mask;
		d.dma_mask = &mask;
		d.coherent_mask = coherent;
		INIT_LIST_HEAD(&d.dma_pool_list);
		strlcpy(d.name, "ktest-dma", sizeof(d.name));
	}
};

// The option state, put back after each case that changes it.
struct option_state {
	int dac = iommu_forbid_dac, sac = iommu_force_sac, force = force_iommu, merge = iommu_merge,
	    panic = panic_on_overflow, off = no_iommu;
	~option_state()
	{
		iommu_forbid_dac = dac;
		iommu_force_sac = sac;
		force_iommu = force;
		iommu_merge = merge;
		panic_on_overflow = panic;
		no_iommu = off;
	}
	static void clear()
	{
		iommu_forbid_dac = iommu_force_sac = force_iommu = iommu_merge = panic_on_overflow = no_iommu = 0;
	}
};

u64 phys_of(const void* v) { return __pa(v); }

void test_dma_supported_by_mask_and_options(ktest_ctx* t)
{
	option_state saved;
	struct {
		int forbid_dac, force_sac;
		u64 mask;
		int want;
	} cases[] = {
		{ 0, 0, 0xFFFFFF, 1 },
		{ 0, 0, 0xFFFFFE, 0 },
		{ 0, 0, 0xFFFFFFFF, 1 },
		{ 0, 0, DMA_BIT_MASK(64), 1 },
		{ 1, 0, DMA_BIT_MASK(64), 0 },      // dual-address cycles forbidden
		{ 1, 0, 0xFFFFFFFF, 1 },
		{ -1, 0, DMA_BIT_MASK(64), 1 },
		{ 0, 1, DMA_BIT_MASK(40), 0 },      // forced single-address cycles
		{ 0, 1, DMA_BIT_MASK(39), 1 },
	};
	test_dev td(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
	for (auto& c : cases) {
		option_state::clear();
		iommu_forbid_dac = c.forbid_dac;
		iommu_force_sac = c.force_sac;
		KT_EXPECT_EQ(t, dma_supported(&td.d, c.mask), c.want);
	}
	option_state::clear();
	KT_EXPECT_EQ(t, dma_set_mask(&td.d, 0xFFFFFE), -EIO);
	KT_EXPECT_EQ(t, td.mask, DMA_BIT_MASK(32));
	KT_EXPECT_EQ(t, dma_set_mask(&td.d, 0xFFFFFF), 0);
	KT_EXPECT_EQ(t, td.mask, 0xFFFFFFull);
	td.d.dma_mask = nullptr;
	KT_EXPECT_EQ(t, dma_set_mask(&td.d, 0xFFFFFFFF), -EIO);
}

void test_iommu_option_keywords(ktest_ctx* t)
{
	option_state saved;
	struct {
		const char* text;
		int ret, forbid_dac, force_sac, force, merge, off;
	} cases[] = {
		{ "forcesac", 0, 0, 1, 1, 1, 0 },         // also acts as "force"
		{ "usedac,forcesac", 1, -1, 0, 0, 1, 0 }, // stops at usedac
		{ "nodac", 0, -1, 0, 0, 1, 0 },
		{ "allowdac", 0, 0, 0, 0, 1, 0 },
		{ "offset", 0, 0, 0, 0, 1, 1 },           // acts as "off"
		{ "noforce", 0, 0, 0, 0, 0, 0 },
		{ "merge,nomerge", 0, 0, 0, 1, 0, 0 },
		{ "", 0, 0, 0, 0, 1, 0 },
	};
	for (auto& c : cases) {
		option_state::clear();
		char buf[32];
		strlcpy(buf, c.text, sizeof(buf));
		KT_EXPECT_EQ(t, iommu_option_parse(buf), c.ret);
		KT_EXPECT_EQ(t, iommu_forbid_dac, c.forbid_dac);
		KT_EXPECT_EQ(t, iommu_force_sac, c.force_sac);
		KT_EXPECT_EQ(t, force_iommu, c.force);
		KT_EXPECT_EQ(t, iommu_merge, c.merge);
		KT_EXPECT_EQ(t, no_iommu, c.off);
	}
	option_state::clear();
	KT_EXPECT_EQ(t, iommu_option_parse(nullptr), -EINVAL);
	KT_EXPECT_EQ(t, iommu_merge, 1);
}

void test_via_bridge_forbids_dac_unless_told_otherwise(ktest_ctx* t)
{
	option_state saved;
	test_dev td(DMA_BIT_MASK(64), DMA_BIT_MASK(32));
	option_state::clear();
	via_bridge_no_dac_check(0x030000);   // not a bridge
	KT_EXPECT_EQ(t, iommu_forbid_dac, 0);
	via_bridge_no_dac_check(0x060400);
	KT_EXPECT_EQ(t, iommu_forbid_dac, 1);
	KT_EXPECT_EQ(t, dma_supported(&td.d, DMA_BIT_MASK(64)), 0);
	option_state::clear();
	char nodac[] = "nodac";
	(void)iommu_option_parse(nodac);
	via_bridge_no_dac_check(0x060400);
	KT_EXPECT_EQ(t, iommu_forbid_dac, -1);
	KT_EXPECT_EQ(t, dma_supported(&td.d, DMA_BIT_MASK(64)), 1);
}

bool all_zero(const void* p, size_t n)
{
	const auto* b = static_cast<const unsigned char*>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

void test_coherent_alloc_stays_under_the_mask(ktest_ctx* t)
{
	KT_ASSERT(t, dma_ops == &nommu_dma_ops);
	struct {
		u64 coherent;
		size_t size;
		bool dma_zone;
	} cases[] = {
		{ 0xFFFFFF, 1, true },
		{ 0xFFFFFF, 8193, true },
		{ DMA_BIT_MASK(30), 4096, false },
		{ DMA_BIT_MASK(32), 3 * 4096, false },
	};
	for (auto& c : cases) {
		test_dev td(DMA_BIT_MASK(32), c.coherent);
		dma_addr_t bus = 0;
		void* v = dma_alloc_coherent(&td.d, c.size, &bus, GFP_KERNEL | GFP_ZONE_HIGHMEM);
		KT_ASSERT(t, v);
		KT_EXPECT_EQ(t, static_cast<u64>(bus), phys_of(v));
		KT_EXPECT(t, bus + c.size - 1 <= c.coherent);
		if (c.dma_zone)
			KT_EXPECT_EQ(t, page_zonenum(virt_to_page(v)), ZONE_DMA);
		KT_EXPECT(t, all_zero(v, c.size));
		memset(v, 0x5a, c.size);
		dma_free_coherent(&td.d, c.size, v, bus);
	}
	// No device: an ISA-capable stand-in, so the DMA zone.
	dma_addr_t bus;
	void* v = dma_alloc_coherent(nullptr, 100, &bus, GFP_KERNEL);
	KT_ASSERT(t, v);
	KT_EXPECT_EQ(t, page_zonenum(virt_to_page(v)), ZONE_DMA);
	dma_free_coherent(nullptr, 100, v, bus);
	// Above order 10, a device without a mask, a zero mask: nothing.
	test_dev td(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
	KT_EXPECT(t, dma_alloc_coherent(&td.d, (4u << 20) + 1, &bus, GFP_KERNEL) == nullptr);
	td.mask = 0;
	KT_EXPECT(t, dma_alloc_coherent(&td.d, 64, &bus, GFP_KERNEL) == nullptr);
	td.d.dma_mask = nullptr;
	KT_EXPECT(t, dma_alloc_coherent(&td.d, 64, &bus, GFP_KERNEL) == nullptr);
}

// A mask names the last byte a device reaches: a block or buffer whose
// last byte is that byte is reachable (the check compared its end).
void test_last_byte_under_the_mask_was_refused(ktest_ctx* t)
{
	// The one comparison the coherent allocator and the mappings share.
	struct {
		u64 mask, addr;
		size_t size;
		bool reached;
	} cases[] = {
		{ 0xFFF, 0, PAGE_SIZE, true },
		{ 0xFFE, 0, PAGE_SIZE, false },
		{ ISA_DMA_MASK, ISA_DMA_MASK + 1 - PAGE_SIZE, PAGE_SIZE, true },
		{ ISA_DMA_MASK, ISA_DMA_MASK + 2 - PAGE_SIZE, PAGE_SIZE, false },
		{ ISA_DMA_MASK, ISA_DMA_MASK, 1, true },
		{ DMA_BIT_MASK(32), 0xFFFFF000ull, PAGE_SIZE, true },
		{ DMA_BIT_MASK(32), 0xFFFFF000ull, PAGE_SIZE + 1, false },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, dma_mask_reaches(c.mask, c.addr, c.size), c.reached);
	// A coherent buffer and streaming mappings of it at exactly its end.
	test_dev td(DMA_BIT_MASK(32), ISA_DMA_MASK);
	dma_addr_t bus = 0;
	void* v = dma_generic_coherent_alloc(&td.d, PAGE_SIZE, &bus, GFP_KERNEL | GFP_ZONE_DMA);
	KT_ASSERT(t, v);
	u64 phys = phys_of(v);
	KT_EXPECT_EQ(t, static_cast<u64>(bus), phys);
	// Streaming mappings: up to the mask, not one byte past it.
	td.mask = phys + PAGE_SIZE - 1;
	KT_EXPECT_EQ(t, static_cast<u64>(dma_map_single(&td.d, v, PAGE_SIZE, DMA_TO_DEVICE)), phys);
	td.mask = phys + PAGE_SIZE - 2;
	dma_addr_t bad = dma_map_single(&td.d, v, PAGE_SIZE, DMA_TO_DEVICE);
	KT_EXPECT(t, dma_mapping_error(&td.d, bad));
	dma_free_coherent(&td.d, PAGE_SIZE, v, bus);
}

void test_single_and_scatter_mappings(ktest_ctx* t)
{
	static char buf[64];
	test_dev td(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
	dma_addr_t a = dma_map_single(&td.d, buf + 5, 10, DMA_FROM_DEVICE);
	KT_EXPECT_EQ(t, static_cast<u64>(a), phys_of(buf + 5));
	KT_EXPECT(t, !dma_mapping_error(&td.d, a));
	dma_unmap_single(&td.d, a, 10, DMA_FROM_DEVICE);
	// A 24-bit device cannot reach memory above 16 MiB.
	page* hi = alloc_pages(GFP_KERNEL, 0);
	KT_ASSERT(t, hi);
	u64 hphys = static_cast<u64>(page_to_pfn(hi)) << PAGE_SHIFT;
	test_dev isa(ISA_DMA_MASK, ISA_DMA_MASK);
	if (hphys > ISA_DMA_MASK)
		KT_EXPECT(t, dma_mapping_error(&isa.d, dma_map_page(&isa.d, hi, 0, 512, DMA_TO_DEVICE)));

	scatterlist sg[3];
	sg_init_table(sg, 3);
	page* pages[3];
	for (int i = 0; i < 3; i++) {
		pages[i] = alloc_pages(GFP_KERNEL, 0);
		KT_ASSERT(t, pages[i]);
		sg_set_page(&sg[i], pages[i], 100 * (i + 1), 16 * i);
	}
	KT_EXPECT_EQ(t, dma_map_sg(&td.d, sg, 3, DMA_TO_DEVICE), 3);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(t, static_cast<u64>(sg_dma_address(&sg[i])),
			(static_cast<u64>(page_to_pfn(pages[i])) << PAGE_SHIFT) + 16 * i);
		KT_EXPECT_EQ(t, sg_dma_len(&sg[i]), 100u * (i + 1));
	}
	dma_unmap_sg(&td.d, sg, 3, DMA_TO_DEVICE);
	// One unreachable entry fails the whole list.
	if (hphys > ISA_DMA_MASK) {
		sg_set_page(&sg[1], hi, 64, 0);
		KT_EXPECT_EQ(t, dma_map_sg(&isa.d, sg, 3, DMA_TO_DEVICE), 0);
	}
	for (page* p : pages)
		__free_pages(p, 0);
	__free_pages(hi, 0);
}

// Declared memory lives at a bus address outside RAM; only its bookkeeping
// and mapping are exercised (nothing is read back from it).
constexpr unsigned long DECL_BUS = 0xE0000000;
constexpr dma_addr_t DECL_DEV = 0x40000;
constexpr size_t DECL_SIZE = 16 * PAGE_SIZE;

void test_declared_memory_serves_first(ktest_ctx* t)
{
	test_dev td(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
	KT_EXPECT_EQ(t, dma_declare_coherent_memory(&td.d, DECL_BUS, DECL_DEV, DECL_SIZE, 0), 0);
	KT_ASSERT_EQ(t, dma_declare_coherent_memory(&td.d, DECL_BUS, DECL_DEV, DECL_SIZE, DMA_MEMORY_MAP), 1);
	KT_EXPECT_EQ(t, dma_declare_coherent_memory(&td.d, DECL_BUS, DECL_DEV, DECL_SIZE, DMA_MEMORY_MAP), 0);
	auto* mem = static_cast<dma_coherent_mem*>(td.d.coherent_area);
	KT_EXPECT_EQ(t, mem->size, 16);
	char* base = static_cast<char*>(mem->virt_base);

	void* occ = dma_mark_declared_memory_occupied(&td.d, DECL_DEV + 3 * PAGE_SIZE + 10, 100);
	KT_EXPECT(t, occ == base + 3 * PAGE_SIZE);
	KT_EXPECT_EQ(t, PTR_ERR(dma_mark_declared_memory_occupied(&td.d, DECL_DEV + 3 * PAGE_SIZE, 1)), -EBUSY);

	dma_addr_t bus;
	void* a = dma_alloc_coherent(&td.d, 2 * PAGE_SIZE, &bus, GFP_KERNEL);
	KT_EXPECT(t, a == base);
	KT_EXPECT_EQ(t, bus, DECL_DEV);
	dma_addr_t bus2;
	void* b = dma_alloc_coherent(&td.d, PAGE_SIZE, &bus2, GFP_KERNEL);
	KT_EXPECT(t, b == base + 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, bus2, DECL_DEV + 2 * PAGE_SIZE);
	// Larger than the window: ordinary pages (the pool is not exclusive).
	dma_addr_t bus3;
	void* c = dma_alloc_coherent(&td.d, 32 * PAGE_SIZE, &bus3, GFP_KERNEL);
	KT_ASSERT(t, c);
	KT_EXPECT_EQ(t, static_cast<u64>(bus3), phys_of(c));
	dma_free_coherent(&td.d, 32 * PAGE_SIZE, c, bus3);
	dma_free_coherent(&td.d, 2 * PAGE_SIZE, a, bus);
	void* again = dma_alloc_coherent(&td.d, PAGE_SIZE, &bus, GFP_KERNEL);
	KT_EXPECT(t, again == base);
	dma_free_coherent(&td.d, PAGE_SIZE, again, bus);
	dma_free_coherent(&td.d, PAGE_SIZE, b, bus2);
	dma_release_declared_memory(&td.d);
	KT_EXPECT(t, td.d.coherent_area == nullptr);

	// An exclusive window that is full gives nothing rather than pages.
	KT_ASSERT_EQ(t, dma_declare_coherent_memory(&td.d, DECL_BUS, DECL_DEV, 2 * PAGE_SIZE,
		DMA_MEMORY_IO | DMA_MEMORY_EXCLUSIVE), 2);
	void* x = dma_alloc_coherent(&td.d, 2 * PAGE_SIZE, &bus, GFP_KERNEL);
	KT_EXPECT(t, x != nullptr);
	KT_EXPECT(t, dma_alloc_coherent(&td.d, 1, &bus2, GFP_KERNEL) == nullptr);
	dma_free_coherent(&td.d, 2 * PAGE_SIZE, x, bus);
	dma_release_declared_memory(&td.d);
}

// A range outside the window was marked in bits past the end of its bitmap.
void test_marking_beyond_a_declared_pool_wrote_past_its_bitmap(ktest_ctx* t)
{
	test_dev td(DMA_BIT_MASK(32), DMA_BIT_MASK(32));
	KT_ASSERT_EQ(t, dma_declare_coherent_memory(&td.d, DECL_BUS, DECL_DEV, DECL_SIZE, DMA_MEMORY_MAP), 1);
	auto* mem = static_cast<dma_coherent_mem*>(td.d.coherent_area);
	const struct {
		dma_addr_t addr;
		size_t size;
	} cases[] = {
		{ DECL_DEV + 16 * PAGE_SIZE, 1 },                  // just past the end
		{ DECL_DEV + 40 * PAGE_SIZE, PAGE_SIZE },
		{ DECL_DEV + 15 * PAGE_SIZE, 2 * PAGE_SIZE },      // runs over the end
		{ DECL_DEV - PAGE_SIZE, 1 },                       // below the start
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, PTR_ERR(dma_mark_declared_memory_occupied(&td.d, c.addr, c.size)), -EINVAL);
	KT_EXPECT_EQ(t, mem->bitmap[0], 0ul);
	// The whole window still fits.
	KT_EXPECT(t, !IS_ERR(dma_mark_declared_memory_occupied(&td.d, DECL_DEV, DECL_SIZE)));
	dma_release_declared_memory(&td.d);
}

} // namespace

KTEST_SUITE(dma_mapping, KTEST_CASE(test_dma_supported_by_mask_and_options), KTEST_CASE(test_iommu_option_keywords),
	KTEST_CASE(test_via_bridge_forbids_dac_unless_told_otherwise), KTEST_CASE(test_coherent_alloc_stays_under_the_mask),
	KTEST_CASE(test_last_byte_under_the_mask_was_refused), KTEST_CASE(test_single_and_scatter_mappings),
	KTEST_CASE(test_declared_memory_serves_first),
	KTEST_CASE(test_marking_beyond_a_declared_pool_wrote_past_its_bitmap));

namespace {

void test_pool_create_rules(ktest_ctx* t)
{
	const struct {
		size_t size, align, boundary;
		bool ok;
		size_t block, allocation, want_boundary;
	} cases[] = {
		{ 24, 16, 64, true, 32, 4096, 64 },
		{ 2, 0, 0, true, 4, 4096, 4096 },
		{ 8192, 0, 0, true, 8192, 8192, 8192 },
		{ 8192, 0, 4096, false, 0, 0, 0 },      // boundary smaller than a block
		{ 0, 0, 0, false, 0, 0, 0 },
		{ 16, 3, 0, false, 0, 0, 0 },           // alignment not a power of two
		{ 64, 0, 96, false, 0, 0, 0 },          // boundary not a power of two
	};
	for (auto& c : cases) {
		dma_pool* p = dma_pool_create("ktest-rules", nullptr, c.size, c.align, c.boundary);
		KT_EXPECT_EQ(t, p != nullptr, c.ok);
		if (!p)
			continue;
		KT_EXPECT_EQ(t, p->size, c.block);
		KT_EXPECT_EQ(t, p->allocation, c.allocation);
		KT_EXPECT_EQ(t, p->boundary, c.want_boundary);
		dma_pool_destroy(p);
	}
	// The name is cut to 31 characters.
	dma_pool* p = dma_pool_create("ktest-a-very-long-pool-name-0123456789", nullptr, 8, 0, 0);
	KT_ASSERT(t, p);
	KT_EXPECT_EQ(t, strlen(p->name), 31u);
	dma_pool_destroy(p);
}

void test_pool_blocks_keep_alignment_and_boundary(ktest_ctx* t)
{
	dma_pool* p = dma_pool_create("ktest-bound", nullptr, 24, 16, 64);
	KT_ASSERT(t, p);
	// A block whose end would reach the boundary starts at it instead:
	// 0, 64, 128, ... in a fresh chunk.
	static void* blocks[70];
	static dma_addr_t bus[70];
	for (int i = 0; i < 70; i++) {
		blocks[i] = dma_pool_alloc(p, GFP_KERNEL, &bus[i]);
		KT_ASSERT(t, blocks[i]);
		KT_EXPECT_EQ(t, static_cast<u64>(bus[i]), phys_of(blocks[i]));
		KT_EXPECT_EQ(t, bus[i] % 16, 0u);
		KT_EXPECT(t, bus[i] / 64 == (bus[i] + 32 - 1) / 64);
	}
	KT_EXPECT_EQ(t, bus[1] - bus[0], 64u);
	KT_EXPECT_EQ(t, bus[2] - bus[1], 64u);
	// 64 blocks per chunk: the 65th comes from a second chunk.
	int pages = 0;
	list_for_each(l, unshared_addr(p->page_list))
		pages++;
	KT_EXPECT_EQ(t, pages, 2);
	// A freed block is the next one its chunk hands out; empty chunks stay.
	dma_pool_free(p, blocks[67], bus[67]);
	KT_EXPECT(t, dma_pool_alloc(p, GFP_KERNEL, &bus[67]) == blocks[67]);
	for (int i = 0; i < 70; i++)
		dma_pool_free(p, blocks[i], bus[i]);
	pages = 0;
	list_for_each(l, unshared_addr(p->page_list)) {
		pages++;
		KT_EXPECT_EQ(t, list_entry(l, &dma_page::page_list)->in_use, 0u);
	}
	KT_EXPECT_EQ(t, pages, 2);
	dma_pool_destroy(p);
}

void test_pool_free_to_the_wrong_pool_is_reported(ktest_ctx* t)
{
	dma_pool* a = dma_pool_create("ktest-pa", nullptr, 32, 0, 0);
	dma_pool* b = dma_pool_create("ktest-pb", nullptr, 32, 0, 0);
	KT_ASSERT(t, a && b);
	dma_addr_t ba, bb;
	void* va = dma_pool_alloc(a, GFP_KERNEL, &ba);
	void* vb = dma_pool_alloc(b, GFP_KERNEL, &bb);
	KT_ASSERT(t, va && vb);
	{
		log_capture log;
		dma_pool_free(b, va, ba);
		KT_EXPECT(t, strstr(log.text(), "dma_pool_free ktest-pb, ") != nullptr);
		KT_EXPECT(t, strstr(log.text(), " (bad dma)\n") != nullptr);
	}
	KT_EXPECT_EQ(t, list_entry(unshared_addr(a->page_list)->next, &dma_page::page_list)->in_use, 1u);
	KT_EXPECT_EQ(t, list_entry(unshared_addr(b->page_list)->next, &dma_page::page_list)->in_use, 1u);
	dma_pool_free(a, va, ba);
	dma_pool_free(b, vb, bb);
	dma_pool_destroy(a);
	dma_pool_destroy(b);
}

// A kernel address naming another block than the bus address wrote the
// free chain into that other block, which was still in use.
void test_free_with_mismatched_addresses_corrupted_a_live_block(ktest_ctx* t)
{
	dma_pool* p = dma_pool_create("ktest-mismatch", nullptr, 32, 0, 0);
	KT_ASSERT(t, p);
	dma_addr_t b0, b1;
	auto* v0 = static_cast<u32*>(dma_pool_alloc(p, GFP_KERNEL, &b0));
	auto* v1 = static_cast<u32*>(dma_pool_alloc(p, GFP_KERNEL, &b1));
	KT_ASSERT(t, v0 && v1);
	*v1 = 0x12345678;
	{
		log_capture log;
		dma_pool_free(p, v1, b0);
		KT_EXPECT(t, strstr(log.text(), "(bad dma)") != nullptr);
	}
	KT_EXPECT_EQ(t, *v1, 0x12345678u);
	KT_EXPECT_EQ(t, list_entry(unshared_addr(p->page_list)->next, &dma_page::page_list)->in_use, 2u);
	// The chain is intact: the next block is a fresh one.
	dma_addr_t b2;
	void* v2 = dma_pool_alloc(p, GFP_KERNEL, &b2);
	KT_EXPECT(t, v2 != v0 && v2 != v1);
	dma_pool_free(p, v2, b2);
	dma_pool_free(p, v1, b1);
	dma_pool_free(p, v0, b0);
	dma_pool_destroy(p);
}

void test_pool_destroyed_with_blocks_in_use(ktest_ctx* t)
{
	dma_pool* p = dma_pool_create("ktest-busy", nullptr, 64, 0, 0);
	KT_ASSERT(t, p);
	dma_addr_t b;
	void* v = dma_pool_alloc(p, GFP_KERNEL, &b);
	KT_ASSERT(t, v);
	log_capture log;
	dma_pool_destroy(p);
	KT_EXPECT(t, strstr(log.text(), "dma_pool_destroy ktest-busy, ") != nullptr);
	KT_EXPECT(t, strstr(log.text(), " busy\n") != nullptr);
	// The device may still write there: the chunk is not given back.
	KT_EXPECT(t, page_count(virt_to_page(v)) > 0);
}

// A device whose coherent mask no page can meet gets no chunk until the
// mask changes (here from a timer): an atomic request fails at once, a
// waiting one retries.
test_dev* mask_dev;
wheel_timer mask_timer;
void widen_mask(unsigned long) { mask_dev->d.coherent_mask = DMA_BIT_MASK(32); }

void test_waiting_alloc_retries_until_a_chunk_can_be_made(ktest_ctx* t)
{
	static test_dev td(DMA_BIT_MASK(32), 0xFFF);
	mask_dev = &td;
	dma_pool* p = dma_pool_create("ktest-wait", nullptr, 16, 0, 0);
	KT_ASSERT(t, p);
	p->dev = &td.d;   // no "pools" file for an unregistered device
	dma_addr_t b;
	KT_EXPECT(t, dma_pool_alloc(p, GFP_ATOMIC, &b) == nullptr);
	setup_timer(&mask_timer, widen_mask, 0);
	(void)mod_timer(&mask_timer, jiffies + 30);
	unsigned long j0 = jiffies;
	void* v = dma_pool_alloc(p, GFP_KERNEL, &b);
	KT_EXPECT(t, v != nullptr);
	KT_EXPECT(t, time_after_eq(jiffies, j0 + 30));
	dma_pool_free(p, v, b);
	p->dev = nullptr;
	dma_pool_destroy(p);
	(void)del_timer_sync(&mask_timer);
}

void pools_dev_release(device*) {}

void test_device_pools_attribute(ktest_ctx* t)
{
	static device d;
	memset(&d, 0, sizeof(d));
	static u64 mask = DMA_BIT_MASK(32);
	d.dma_mask = &mask;
	d.coherent_mask = DMA_BIT_MASK(32);
	d.release = pools_dev_release;
	dev_set_name(&d, "%s", "ktest-dmapools");
	KT_ASSERT_EQ(t, device_register(&d), 0);
	dma_pool* a = dma_pool_create("ktest-small", &d, 32, 0, 0);
	dma_pool* b = dma_pool_create("ktest-large", &d, 1024, 0, 0);
	KT_ASSERT(t, a && b);
	dma_addr_t bus[3];
	void* v[3] = { dma_pool_alloc(a, GFP_KERNEL, &bus[0]), dma_pool_alloc(a, GFP_KERNEL, &bus[1]),
		dma_pool_alloc(b, GFP_KERNEL, &bus[2]) };
	KT_ASSERT(t, v[0] && v[1] && v[2]);
	{
		sysfs_as_root sys;
		KT_ASSERT(t, sys.ok());
		static char buf[512];
		KT_ASSERT(t, read_file("/devices/ktest-dmapools/pools", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(t, buf, "poolinfo - 0.1\n"
			"ktest-large         1    4 1024  1\n"
			"ktest-small         2  128   32  1\n");
		dma_pool_free(a, v[0], bus[0]);
		dma_pool_free(a, v[1], bus[1]);
		dma_pool_destroy(a);
		KT_EXPECT(t, read_file("/devices/ktest-dmapools/pools", buf, sizeof(buf)) > 0);
		dma_pool_free(b, v[2], bus[2]);
		dma_pool_destroy(b);
		KT_EXPECT_EQ(t, read_file("/devices/ktest-dmapools/pools", buf, sizeof(buf)), -ENOENT);
	}
	device_unregister(&d);
}

// Managed pools go with the driver's resources; destroying one by hand
// drops its record, and a pool without a record is warned about.
void test_managed_pools(ktest_ctx* t)
{
	static device d;
	memset(&d, 0, sizeof(d));
	static u64 mask = DMA_BIT_MASK(32);
	d.dma_mask = &mask;
	d.coherent_mask = DMA_BIT_MASK(32);
	d.release = pools_dev_release;
	dev_set_name(&d, "%s", "ktest-dmam");
	KT_ASSERT_EQ(t, device_register(&d), 0);
	dma_pool* a = dmam_pool_create("ktest-ma", &d, 64, 0, 0);
	dma_pool* b = dmam_pool_create("ktest-mb", &d, 64, 0, 0);
	KT_ASSERT(t, a && b);
	dma_addr_t bus;
	KT_EXPECT(t, dma_pool_alloc(a, GFP_KERNEL, &bus) != nullptr);   // left for the unwind to report
	{
		log_capture log;
		dmam_pool_destroy(b);
		KT_EXPECT(t, strstr(log.text(), "WARNING") == nullptr);
	}
	{
		log_capture log;
		KT_EXPECT_EQ(t, devres_unwind_device(&d), 1);
		KT_EXPECT(t, strstr(log.text(), "dma_pool_destroy ktest-ma, ") != nullptr);
	}
	KT_EXPECT(t, list_empty(unguarded_read(&d.dma_pool_list)));
	dma_pool* plain = dma_pool_create("ktest-plain", &d, 64, 0, 0);
	KT_ASSERT(t, plain);
	{
		log_capture log;
		dmam_pool_destroy(plain);
		KT_EXPECT(t, strstr(log.text(), "WARNING: at mm/dmapool") != nullptr);
	}
	device_unregister(&d);
}

} // namespace

KTEST_SUITE(dma_pool, KTEST_CASE(test_pool_create_rules), KTEST_CASE(test_pool_blocks_keep_alignment_and_boundary),
	KTEST_CASE(test_pool_free_to_the_wrong_pool_is_reported),
	KTEST_CASE(test_free_with_mismatched_addresses_corrupted_a_live_block),
	KTEST_CASE(test_pool_destroyed_with_blocks_in_use),
	KTEST_CASE(test_waiting_alloc_retries_until_a_chunk_can_be_made), KTEST_CASE(test_device_pools_attribute),
	KTEST_CASE(test_managed_pools));

namespace {

void test_isa_channels(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, request_dma(4, "ktest"), -EBUSY);   // the cascade
	KT_EXPECT_EQ(t, request_dma(8, "ktest"), -EINVAL);
	KT_ASSERT_EQ(t, request_dma(3, "ktest-isa"), 0);
	KT_EXPECT_EQ(t, request_dma(3, "other"), -EBUSY);
	{
		sysfs_as_root proc("proc");
		KT_ASSERT(t, proc.ok());
		static char buf[256];
		KT_ASSERT(t, read_file("/dma", buf, sizeof(buf)) > 0);
		KT_EXPECT(t, strstr(buf, " 3: ktest-isa\n") != nullptr);
		KT_EXPECT(t, strstr(buf, " 4: cascade\n") != nullptr);
	}
	free_dma(3);
	{
		log_capture log;
		free_dma(3);
		free_dma(9);
		KT_EXPECT(t, strstr(log.text(), "Trying to free free DMA3\n") != nullptr);
		KT_EXPECT(t, strstr(log.text(), "Trying to free DMA9\n") != nullptr);
	}
	KT_EXPECT_EQ(t, request_dma(3, "ktest-isa"), 0);
	free_dma(3);
}

// A count programmed through the helpers reads back as the residue; the
// controllers' resume clears every channel's registers.
void test_i8237_count_and_resume(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, request_dma(3, "ktest-8237"), 0);
	unsigned long flags = claim_dma_lock();
	disable_dma(3);
	clear_dma_ff(3);
	set_dma_mode(3, DMA_MODE_READ);
	set_dma_addr(3, 0x12345);
	set_dma_count(3, 512);
	clear_dma_ff(3);
	u32 residue = get_dma_residue(3);
	release_dma_lock(flags);
	KT_EXPECT_EQ(t, residue, 512u);
	KT_EXPECT_EQ(t, i8237_sysdev_class.resume(nullptr), 0);
	flags = claim_dma_lock();
	clear_dma_ff(3);
	residue = get_dma_residue(3);
	release_dma_lock(flags);
	KT_EXPECT_EQ(t, residue, 1u);   // count register 0: one transfer left
	free_dma(3);
}

} // namespace

KTEST_SUITE(isa_dma, KTEST_CASE(test_isa_channels), KTEST_CASE(test_i8237_count_and_resume));
