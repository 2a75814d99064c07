// Scatter lists: chained tables at the one-page boundary, the walk across
// a chain, the iterator's page pieces of an entry that spans pages, and
// the copy helpers' bounds.
#include <asm/irqflags.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/scatterlist.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

void test_tables_chain_past_one_page(ktest_ctx* t)
{
	struct { unsigned n, arrays; } cases[] = { { 1, 1 }, { 204, 1 }, { 205, 2 }, { 407, 2 }, { 408, 3 }, { 610, 3 } };
	for (auto& c : cases) {
		sg_table tbl;
		KT_ASSERT_EQ(t, sg_alloc_table(&tbl, c.n, GFP_KERNEL), 0);
		KT_EXPECT_EQ(t, tbl.nents, c.n);
		KT_EXPECT_EQ(t, tbl.orig_nents, c.n);
		// Walking every usable entry crosses the chains and ends at the mark.
		unsigned seen = 1, chains = 0;
		scatterlist* sg = tbl.sgl;
		for (scatterlist* next; (next = sg_next(sg)); sg = next) {
			if (next != sg + 1)
				chains++;
			seen++;
		}
		KT_EXPECT_EQ(t, seen, c.n);
		KT_EXPECT_EQ(t, chains + 1, c.arrays);
		KT_EXPECT(t, sg_is_last(sg));
		KT_EXPECT(t, sg_last(tbl.sgl, c.n) == sg);
		if (c.n > SG_MAX_SINGLE_ALLOC) {
			// The entry before the chain leads into the next array.
			scatterlist* link = &tbl.sgl[SG_MAX_SINGLE_ALLOC - 1];
			KT_EXPECT(t, sg_is_chain(link) && !sg_is_last(link));
			KT_EXPECT(t, sg_next(&tbl.sgl[SG_MAX_SINGLE_ALLOC - 2]) == sg_chain_ptr(link));
		}
		sg_free_table(&tbl);
		KT_EXPECT(t, !tbl.sgl && !tbl.nents && !tbl.orig_nents);
	}
	sg_table none;
	KT_EXPECT_EQ(t, sg_alloc_table(&none, 0, GFP_KERNEL), -EINVAL);
}

void test_iterator_splits_an_entry_at_page_ends(ktest_ctx* t)
{
	page* pages = alloc_pages(GFP_KERNEL, 1);
	KT_ASSERT(t, pages);
	scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], pages, 6000, 1000);
	sg_set_page(&sg[1], pages, 100, 0);
	sg_mapping_iter it;
	sg_miter_start(&it, sg, 2, 0);
	size_t lens[4] = {};
	page* pgs[4] = {};
	int n = 0;
	while (n < 4 && sg_miter_next(&it)) {
		lens[n] = it.length;
		pgs[n++] = it.pg;
	}
	sg_miter_stop(&it);
	KT_ASSERT_EQ(t, n, 3);
	KT_EXPECT_EQ(t, lens[0], 3096u);
	KT_EXPECT_EQ(t, lens[1], 2904u);
	KT_EXPECT_EQ(t, lens[2], 100u);
	KT_EXPECT(t, pgs[0] == pages && pgs[1] == pages + 1 && pgs[2] == pages);
	// A user taking less than a piece gets the rest as the next piece.
	sg_miter_start(&it, sg, 1, 0);
	KT_ASSERT(t, sg_miter_next(&it));
	it.consumed = 96;
	KT_ASSERT(t, sg_miter_next(&it));
	KT_EXPECT_EQ(t, it.length, 3000u);
	sg_miter_stop(&it);
	__free_pages(pages, 1);
}

void test_copies_stop_at_the_shorter_side(ktest_ctx* t)
{
	auto* a = static_cast<unsigned char*>(kmalloc(3000, GFP_KERNEL));
	auto* b = static_cast<unsigned char*>(kmalloc(5000, GFP_KERNEL));
	KT_ASSERT(t, a && b);
	for (int i = 0; i < 3000; i++)
		a[i] = static_cast<unsigned char>(i * 13);
	scatterlist one;
	sg_init_one(&one, a, 3000);
	KT_EXPECT(t, sg_page(&one) == virt_to_page(a));
	KT_EXPECT_EQ(t, one.offset, static_cast<unsigned>(reinterpret_cast<uintptr>(a) & 4095));
	KT_EXPECT(t, sg_is_last(&one));
	memset(b, 0, 5000);
	KT_EXPECT_EQ(t, sg_copy_to_buffer(&one, 1, b, 1000), 1000u);
	KT_EXPECT(t, !memcmp(a, b, 1000) && b[1000] == 0);
	KT_EXPECT_EQ(t, sg_copy_to_buffer(&one, 1, b, 5000), 3000u);
	KT_EXPECT(t, !memcmp(a, b, 3000));
	memset(b, 0xA5, 5000);
	KT_EXPECT_EQ(t, sg_copy_from_buffer(&one, 1, b, 5000), 3000u);
	KT_EXPECT(t, a[0] == 0xA5 && a[2999] == 0xA5);
	KT_EXPECT(t, irqs_enabled());
	kfree(a);
	kfree(b);
}

} // namespace

KTEST_SUITE(scatterlist, KTEST_CASE(test_tables_chain_past_one_page), KTEST_CASE(test_iterator_splits_an_entry_at_page_ends),
	KTEST_CASE(test_copies_stop_at_the_shorter_side));
