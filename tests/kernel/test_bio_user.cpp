// User buffers mapped straight into bios: alignment, pinning, the unmap's
// dirtying and release, and the release of every pin when mapping fails.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/uio.h>
#include <zuvex/mempool.h>
#include <zuvex/highmem.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/mmzone.h>
#include "mm_user.h"

namespace {

using namespace ktest_mm_user;
constexpr unsigned long ANON_PRIVATE = MAP_ANONYMOUS | MAP_PRIVATE;

void test_map_user_pins_pages_and_unmap_dirties_reads(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long a = map(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	blk_queue q{};
	blk_queue_default_limits(&q);

	bio* bad = bio_map_user(&q, nullptr, a + 8, 4096, true, GFP_KERNEL);
	KT_EXPECT(t, IS_ERR(bad) && PTR_ERR(bad) == -EINVAL);
	bad = bio_map_user(&q, nullptr, a, 0, true, GFP_KERNEL);
	KT_EXPECT(t, IS_ERR(bad) && PTR_ERR(bad) == -EINVAL);

	bio* b = bio_map_user(&q, nullptr, a + 512, 2 * PAGE_SIZE, true, GFP_KERNEL);
	KT_ASSERT(t, !IS_ERR(b));
	KT_EXPECT_EQ(t, b->vec_count, 3);
	KT_EXPECT_EQ(t, b->residual_size, 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, b->vec_array[0].vec_offset, 512);
	KT_EXPECT(t, bio_flagged(b, BIO_USER_MAPPED));
	KT_EXPECT(t, !bio_data_dir_write(b));
	KT_EXPECT_EQ(t, atomic_read(&b->pin_count), 2);
	page* pages[3];
	int counts[3];
	for (unsigned i = 0; i < 3; i++) {
		pages[i] = page_of(us.mm(), a + i * PAGE_SIZE);
		KT_ASSERT(t, pages[i] == b->vec_array[i].vec_page);
		counts[i] = pages[i]->count;
		page_clear(pages[i], PAGE_DIRTY);
	}
	bio_unmap_user(b);
	for (unsigned i = 0; i < 3; i++) {
		KT_EXPECT(t, page_test(pages[i], PAGE_DIRTY));
		KT_EXPECT_EQ(t, pages[i]->count, counts[i] - 1);
	}
	KT_EXPECT_EQ(t, filesystem_bio_set->bio_reserve->curr_nr, 2);
}

// Pages a queue refused in an earlier segment were already released; a
// fault in a later segment must not release them a second time.
void test_map_user_fault_releases_refused_pages_once(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long a = map(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	KT_ASSERT_EQ(t, clear_user(reinterpret_cast<void*>(a), 2 * PAGE_SIZE), 0ul);
	page* p0 = page_of(us.mm(), a);
	page* p1 = page_of(us.mm(), a + PAGE_SIZE);
	KT_ASSERT(t, p0 && p1);
	int c0 = p0->count, c1 = p1->count;
	blk_queue q{};
	blk_queue_default_limits(&q);
	q.max_hw_sectors = 8;   // the first page only
	iovec iov[2] = {
		{ ktest_kbuf(reinterpret_cast<void*>(a)), 2 * PAGE_SIZE },
		{ ktest_kbuf(reinterpret_cast<void*>(0x1000)), PAGE_SIZE },   // nothing mapped there
	};
	bio* b = bio_map_user_vector(&q, nullptr, iov, 2, true, GFP_KERNEL);
	KT_EXPECT(t, IS_ERR(b) && PTR_ERR(b) == -EFAULT);
	KT_EXPECT_EQ(t, p0->count, c0);
	KT_EXPECT_EQ(t, p1->count, c1);
	KT_EXPECT_EQ(t, filesystem_bio_set->bio_reserve->curr_nr, 2);
}

void test_copy_user_round_trip(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long a = map(0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	blk_queue q{};
	blk_queue_default_limits(&q);
	static char pattern[6000];
	for (unsigned i = 0; i < sizeof(pattern); i++)
		pattern[i] = static_cast<char>(i * 13 + 1);
	unsigned long u = a + 100;
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u), pattern, sizeof(pattern)), 0ul);

	// A write copies the user data in at once.
	bio* w = bio_copy_user(&q, nullptr, u, sizeof(pattern), false, GFP_KERNEL);
	KT_ASSERT(t, !IS_ERR(w));
	KT_EXPECT(t, bio_data_dir_write(w));
	KT_EXPECT_EQ(t, w->residual_size, sizeof(pattern));
	KT_EXPECT_EQ(t, w->vec_array[0].vec_offset, 0);
	KT_EXPECT(t, memcmp(page_address(w->vec_array[0].vec_page), pattern, PAGE_SIZE) == 0);
	KT_EXPECT(t, memcmp(page_address(w->vec_array[1].vec_page), pattern + PAGE_SIZE, sizeof(pattern) - PAGE_SIZE) == 0);
	KT_EXPECT_EQ(t, bio_uncopy_user(w), 0);

	// A read copies back at the uncopy, across two user segments.
	iovec iov[2] = { { ktest_kbuf(reinterpret_cast<void*>(u)), 1000 }, { ktest_kbuf(reinterpret_cast<void*>(u + 2000)), 4000 } };
	bio* r = bio_copy_user_vector(&q, nullptr, iov, 2, true, GFP_KERNEL);
	KT_ASSERT(t, !IS_ERR(r));
	KT_EXPECT(t, !bio_data_dir_write(r));
	KT_EXPECT_EQ(t, r->residual_size, 5000);
	for (unsigned i = 0; i < r->vec_count; i++)
		memset(page_address(r->vec_array[i].vec_page), 0x6B, r->vec_array[i].vec_len);
	KT_EXPECT_EQ(t, bio_uncopy_user(r), 0);
	static char back[6000];
	KT_ASSERT_EQ(t, copy_from_user(back, reinterpret_cast<void*>(u), sizeof(back)), 0ul);
	KT_EXPECT_EQ(t, back[0], 0x6B);
	KT_EXPECT_EQ(t, back[999], 0x6B);
	KT_EXPECT_EQ(t, back[1000], pattern[1000]);   // the gap is not part of the I/O
	KT_EXPECT_EQ(t, back[1999], pattern[1999]);
	KT_EXPECT_EQ(t, back[2000], 0x6B);
	KT_EXPECT_EQ(t, back[5999], 0x6B);

	// A write from memory that is not there faults and keeps nothing.
	bio* f = bio_copy_user(&q, nullptr, 0x1000, 512, false, GFP_KERNEL);
	KT_EXPECT(t, IS_ERR(f) && PTR_ERR(f) == -EFAULT);
	KT_EXPECT_EQ(t, filesystem_bio_set->bio_reserve->curr_nr, 2);
}

void test_copy_user_with_supplied_pages(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long a = map(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	blk_queue q{};
	blk_queue_default_limits(&q);
	page* group = alloc_pages(GFP_KERNEL, 1);
	KT_ASSERT(t, group);
	page* pages[1] = { group };
	rq_map_data md = { pages, 1, 1, 512, 0 };
	bio* b = bio_copy_user(&q, &md, a, 4096, true, GFP_KERNEL);
	KT_ASSERT(t, !IS_ERR(b));
	KT_EXPECT_EQ(t, b->vec_count, 2);
	KT_EXPECT(t, b->vec_array[0].vec_page == group && b->vec_array[0].vec_offset == 512);
	KT_EXPECT_EQ(t, b->vec_array[0].vec_len, 4096 - 512);
	KT_EXPECT(t, b->vec_array[1].vec_page == group + 1 && b->vec_array[1].vec_len == 512);
	KT_EXPECT_EQ(t, bio_uncopy_user(b), 0);
	KT_EXPECT_EQ(t, group->count, 1);   // the caller's pages stay the caller's
	// Running past the supplied pages.
	md.offset = PAGE_SIZE + 512;
	bio* e = bio_copy_user(&q, &md, a, 4096, true, GFP_KERNEL);
	KT_EXPECT(t, IS_ERR(e) && PTR_ERR(e) == -ENOMEM);
	__free_pages(group, 1);
}

// A read the device never transferred (or ended short) still copies the
// whole buffer back at the uncopy: what reaches the user must be zeroes,
// never what the bounce pages held before.
void test_short_read_copy_user_leaked_stale_pages(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long a = map(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	blk_queue q{};
	blk_queue_default_limits(&q);
	// Dirty a few free pages so a recycled one would show its old bytes.
	page* junk[8];
	for (auto& j : junk) {
		j = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, j);
		memset(page_address(j), 0x5A, PAGE_SIZE);
	}
	for (auto* j : junk)
		__free_page(j);
	static char ones[5000];
	memset(ones, 0x11, sizeof(ones));
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(a), ones, sizeof(ones)), 0ul);
	bio* r = bio_copy_user(&q, nullptr, a, sizeof(ones), true, GFP_KERNEL);
	KT_ASSERT(t, !IS_ERR(r));
	KT_EXPECT_EQ(t, bio_uncopy_user(r), 0);
	static char back[5000];
	KT_ASSERT_EQ(t, copy_from_user(back, reinterpret_cast<void*>(a), sizeof(back)), 0ul);
	unsigned nonzero = 0;
	for (char c : back)
		nonzero += c != 0;
	KT_EXPECT_EQ(t, nonzero, 0u);
}

} // namespace

KTEST_SUITE(bio_user, KTEST_CASE(test_copy_user_round_trip), KTEST_CASE(test_copy_user_with_supplied_pages), KTEST_CASE(test_map_user_pins_pages_and_unmap_dirties_reads),
	KTEST_CASE(test_map_user_fault_releases_refused_pages_once),
	KTEST_CASE(test_short_read_copy_user_leaked_stale_pages));
