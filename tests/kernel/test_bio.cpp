// Bio allocation from bio sets and their vector pools, segment adding,
// splitting and completion.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/mempool.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/mm_types.h>
#include <zuvex/workqueue.h>
#include <initializer_list>
#include "free_snapshot.h"
#include "log_capture.h"
#include <zuvex/err.h>

namespace {

struct done_record {
	int calls;
	int error;
};
done_record done;
void record_done(bio*, int error)
{
	done.calls++;
	done.error = error;
}

void test_alloc_vector_capacity_by_count(ktest_ctx* t)
{
	struct { int n; unsigned max_vecs; bool inline_vecs; unsigned pool; } cases[] = {
		{ 0, 0, false, 0 }, { 1, 4, true, 0 }, { 4, 4, true, 0 }, { 5, 16, false, 2 },
		{ 16, 16, false, 2 }, { 17, 64, false, 3 }, { 65, 128, false, 4 }, { 129, 256, false, 5 },
		{ 256, 256, false, 5 },
	};
	for (auto& c : cases) {
		bio* b = bio_alloc(GFP_KERNEL, c.n);
		KT_ASSERT(t, b);
		KT_EXPECT_EQ(t, b->max_vecs, c.max_vecs);
		KT_EXPECT_EQ(t, b->vec_array == b->inline_vecs, c.inline_vecs);
		if (!c.n)
			KT_EXPECT(t, b->vec_array == nullptr);
		KT_EXPECT_EQ(t, bio_pool_index(b), c.pool);
		KT_EXPECT(t, bio_flagged(b, BIO_UPTODATE));
		KT_EXPECT_EQ(t, b->completion_cpu, -1);
		KT_EXPECT_EQ(t, atomic_read(&b->pin_count), 1);
		KT_EXPECT_EQ(t, b->vec_count, 0);
		bio_put(b);
	}
	KT_EXPECT(t, bio_alloc(GFP_KERNEL, 257) == nullptr);
	// Nothing leaked from the reserves.
	KT_EXPECT_EQ(t, filesystem_bio_set->bio_reserve->curr_nr, 2);
	KT_EXPECT_EQ(t, filesystem_bio_set->vec_reserve->curr_nr, 2);

	bio* k = bio_kmalloc(GFP_KERNEL, 5);
	KT_ASSERT(t, k);
	KT_EXPECT_EQ(t, k->max_vecs, 5);
	bio_put(k);
}

void test_endio_delivers_errors(ktest_ctx* t)
{
	struct { bool uptodate; int error; int delivered; } cases[] = {
		{ true, 0, 0 }, { true, -EIO, -EIO }, { false, 0, -EIO }, { true, -ENOSPC, -ENOSPC },
	};
	for (auto& c : cases) {
		bio* b = bio_alloc(GFP_KERNEL, 0);
		KT_ASSERT(t, b);
		if (!c.uptodate)
			bio_clear_flag(b, BIO_UPTODATE);
		b->on_done = record_done;
		done = {};
		bio_endio(b, c.error);
		KT_EXPECT_EQ(t, done.calls, 1);
		KT_EXPECT_EQ(t, done.error, c.delivered);
		KT_EXPECT_EQ(t, bio_flagged(b, BIO_UPTODATE), c.delivered == 0);
		bio_put(b);
	}
}

int destructed;
void count_destructor(bio*) { destructed++; }

void test_last_reference_frees(ktest_ctx* t)
{
	bio b;
	bio_init(&b);
	b.destructor = count_destructor;
	b.queue_next = &b;
	destructed = 0;
	bio_get(&b);
	bio_put(&b);
	KT_EXPECT_EQ(t, destructed, 0);
	bio_put(&b);
	KT_EXPECT_EQ(t, destructed, 1);
	KT_EXPECT(t, b.queue_next == nullptr);
}

unsigned merge_limit;
int limited_merge(blk_queue*, bvec_merge_data*, biovec* bv)
{
	return bv->vec_len <= merge_limit ? static_cast<int>(bv->vec_len) : 0;
}

// A run of whole pages added at once ends where adding them one by one
// would: the same vectors, size, segment count and merge mark, for each
// limit that can stop it (vectors, sectors, segments, a merge callback,
// a clone), on pages of which some follow each other in memory.
void test_add_pages_matches_page_by_page(ktest_ctx* t)
{
	page* block = alloc_pages(GFP_KERNEL, 2);
	page* other = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, block && other);
	// block+0..+2 follow each other; other does not follow block+2.
	page* const run[] = { block, block + 1, other, block + 2, block + 3 };
	struct limits_case {
		int vecs;
		unsigned max_sectors, max_segments, already;   // pages added before the run
		bool merge_cb;
		unsigned added;
	};
	const limits_case cases[] = {
		// (Vector counts are rounded up to the pools' sizes: 4, 16, ...)
		{ 16, 255, 128, 0, false, 5 }, { 4, 255, 128, 0, false, 4 }, { 16, 24, 128, 0, false, 3 },
		{ 16, 255, 2, 0, false, 2 }, { 16, 255, 128, 1, false, 5 }, { 16, 255, 128, 0, true, 5 },
		{ 16, 32, 128, 2, false, 3 }, { 4, 255, 128, 2, false, 3 },
	};
	for (const limits_case& c : cases) {
		blk_queue q{};
		blk_queue_default_limits(&q);
		q.max_phys_segments = static_cast<decltype(q.max_phys_segments)>(c.max_segments);
		q.max_hw_segments = static_cast<decltype(q.max_hw_segments)>(c.max_segments);
		if (c.merge_cb) {
			q.merge_bvec = limited_merge;
			merge_limit = PAGE_SIZE;
		}
		bio* at_once = bio_alloc(GFP_KERNEL, c.vecs);
		bio* one_by_one = bio_alloc(GFP_KERNEL, c.vecs);
		KT_ASSERT(t, at_once && one_by_one);
		for (bio* b : { at_once, one_by_one })
			for (unsigned i = 0; i < c.already; i++)
				KT_EXPECT_EQ(t, __bio_add_page(&q, b, other, 512, 512 * i, c.max_sectors), 512);
		unsigned n = __bio_add_pages(&q, at_once, run, 5, c.max_sectors);
		KT_EXPECT_EQ(t, n, c.added);
		unsigned m = 0;
		while (m < 5 && __bio_add_page(&q, one_by_one, run[m], PAGE_SIZE, 0, c.max_sectors) == static_cast<int>(PAGE_SIZE))
			m++;
		KT_EXPECT_EQ(t, n, m);
		KT_EXPECT_EQ(t, at_once->vec_count, one_by_one->vec_count);
		KT_EXPECT_EQ(t, at_once->residual_size, one_by_one->residual_size);
		KT_EXPECT_EQ(t, at_once->phys_segments, one_by_one->phys_segments);
		// The segment count is marked stale whenever one of the pages
		// follows the one before it in memory; one by one, a recount at the
		// segment limit may have marked it valid again since.
		KT_EXPECT(t, !bio_flagged(at_once, BIO_SEG_VALID) || bio_flagged(one_by_one, BIO_SEG_VALID));
		KT_EXPECT_EQ(t, bio_flagged(at_once, BIO_SEG_VALID), c.max_segments > 2 ? bio_flagged(one_by_one, BIO_SEG_VALID) : false);
		for (unsigned i = 0; i < at_once->vec_count; i++) {
			KT_EXPECT(t, at_once->vec_array[i].vec_page == one_by_one->vec_array[i].vec_page);
			KT_EXPECT_EQ(t, at_once->vec_array[i].vec_len, one_by_one->vec_array[i].vec_len);
			KT_EXPECT_EQ(t, at_once->vec_array[i].vec_offset, one_by_one->vec_array[i].vec_offset);
		}
		bio_put(at_once);
		bio_put(one_by_one);
	}
	// A clone's vectors belong to another bio.
	bio* b = bio_alloc(GFP_KERNEL, 4);
	KT_ASSERT(t, b);
	bio* c = bio_clone(b, GFP_KERNEL);
	KT_ASSERT(t, c);
	blk_queue q{};
	blk_queue_default_limits(&q);
	KT_EXPECT_EQ(t, __bio_add_pages(&q, c, run, 2, 255), 0u);
	bio_put(c);
	bio_put(b);
	__free_pages(block, 2);
	__free_page(other);
}

void test_add_pc_page_limits(ktest_ctx* t)
{
	blk_queue q{};
	blk_queue_default_limits(&q);
	page* p = alloc_page(GFP_KERNEL);
	page* p2 = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p && p2);

	// A chunk right after the last one on the same page extends it.
	bio* b = bio_alloc(GFP_KERNEL, 4);
	KT_ASSERT(t, b);
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p, 1024, 0), 1024);
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p, 1024, 1024), 1024);
	KT_EXPECT_EQ(t, b->vec_count, 1);
	KT_EXPECT_EQ(t, b->vec_array[0].vec_len, 2048);
	KT_EXPECT_EQ(t, b->residual_size, 2048);
	// A gap starts a new vector.
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p, 512, 3072), 512);
	KT_EXPECT_EQ(t, b->vec_count, 2);
	KT_EXPECT_EQ(t, b->phys_segments, 2);

	// A clone's vectors belong to another bio.
	bio* c = bio_clone(b, GFP_KERNEL);
	KT_ASSERT(t, c);
	KT_EXPECT(t, bio_flagged(c, BIO_CLONED));
	KT_EXPECT_EQ(t, c->vec_count, 2);
	KT_EXPECT_EQ(t, c->residual_size, 2560);
	KT_EXPECT(t, c->vec_array[1].vec_page == p && c->vec_array[1].vec_offset == 3072);
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, c, p2, 512, 0), 0);
	bio_put(c);

	// The hardware sector limit counts whole sectors.
	q.max_hw_sectors = 6;
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p2, 512, 0), 512);     // 3072 bytes = 6 sectors
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p2, 512, 1024), 0);
	q.max_hw_sectors = 255;
	// Capacity.
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p2, 512, 2048), 512);
	KT_EXPECT_EQ(t, b->vec_count, 4);
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p, 8, 4000), 0);
	bio_put(b);

	// The merge callback may refuse; the bio is left as it was.
	b = bio_alloc(GFP_KERNEL, 4);
	KT_ASSERT(t, b);
	q.merge_bvec = limited_merge;
	merge_limit = 1024;
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p, 1024, 0), 1024);
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p, 512, 1024), 0);   // extension refused
	KT_EXPECT_EQ(t, b->vec_array[0].vec_len, 1024);
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p2, 2048, 0), 0);    // new vector refused
	KT_EXPECT_EQ(t, b->vec_count, 1);
	KT_EXPECT(t, b->vec_array[1].vec_page == nullptr);
	KT_EXPECT_EQ(t, b->residual_size, 1024);
	q.merge_bvec = nullptr;

	// At the segment limit a recount is tried once.
	q.max_phys_segments = 1;
	KT_EXPECT_EQ(t, bio_add_pc_page(&q, b, p2, 512, 0), 0);
	KT_EXPECT_EQ(t, b->vec_count, 1);
	bio_put(b);
	__free_page(p);
	__free_page(p2);
}

void test_split_completes_parent_after_both_halves(ktest_ctx* t)
{
	struct { int err1, err2; int expected; } cases[] = { { 0, 0, 0 }, { -EIO, -ENOSPC, -EIO }, { 0, -ENOSPC, -ENOSPC } };
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	for (auto& c : cases) {
		bio* b = bio_alloc(GFP_KERNEL, 1);
		KT_ASSERT(t, b);
		b->vec_array[0] = { p, 4096, 0 };
		b->vec_count = 1;
		b->residual_size = 4096;
		b->start_sector = 100;
		b->on_done = record_done;
		done = {};
		bio_pair* bp = bio_split(b, 2);
		KT_ASSERT(t, bp);
		KT_EXPECT_EQ(t, bp->bio1.residual_size, 1024);
		KT_EXPECT_EQ(t, bp->bio1.start_sector, 100);
		KT_EXPECT_EQ(t, bp->bio1.vec_array[0].vec_len, 1024);
		KT_EXPECT_EQ(t, bp->bio1.vec_array[0].vec_offset, 0);
		KT_EXPECT_EQ(t, bp->bio2.residual_size, 3072);
		KT_EXPECT_EQ(t, bp->bio2.start_sector, 102);
		KT_EXPECT_EQ(t, bp->bio2.vec_array[0].vec_offset, 1024);
		KT_EXPECT_EQ(t, bp->bio2.vec_array[0].vec_len, 3072);
		KT_EXPECT_EQ(t, b->vec_array[0].vec_len, 4096);
		bio_endio(&bp->bio1, c.err1);
		bio_endio(&bp->bio2, c.err2);
		KT_EXPECT_EQ(t, done.calls, 0);
		bio_pair_release(bp);
		KT_EXPECT_EQ(t, done.calls, 1);
		KT_EXPECT_EQ(t, done.error, c.expected);
		bio_put(b);
	}
	KT_EXPECT_EQ(t, bio_pair_reserve->curr_nr, 2);
	__free_page(p);
}

void test_sector_offset_and_zero_fill(ktest_ctx* t)
{
	page* p = alloc_page(GFP_HIGHUSER);
	KT_ASSERT(t, p);
	memset(kmap(p), 0x5A, PAGE_SIZE);
	kunmap(p);
	bio* b = bio_alloc(GFP_KERNEL, 3);
	KT_ASSERT(t, b);
	b->vec_array[0] = { p, 1024, 0 };
	b->vec_array[1] = { p, 1024, 2048 };
	b->vec_array[2] = { p, 512, 3584 };
	b->vec_count = 3;
	struct { unsigned short index; unsigned offset; unsigned sectors; } cases[] = {
		{ 0, 0, 0 }, { 0, 512, 1 }, { 1, 2048, 2 }, { 1, 3072, 4 }, { 2, 3584, 4 }, { 9, 4096, 5 },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, bio_sector_offset(b, c.index, c.offset), c.sectors);

	b->vec_index = 1;
	zero_fill_bio(b);
	const unsigned char* a = static_cast<const unsigned char*>(kmap(p));
	KT_EXPECT_EQ(t, a[0], 0x5A);
	KT_EXPECT_EQ(t, a[1023], 0x5A);
	KT_EXPECT_EQ(t, a[2047], 0x5A);
	KT_EXPECT_EQ(t, a[2048], 0);
	KT_EXPECT_EQ(t, a[3071], 0);
	KT_EXPECT_EQ(t, a[3072], 0x5A);
	KT_EXPECT_EQ(t, a[3584], 0);
	KT_EXPECT_EQ(t, a[4095], 0);
	kunmap(p);
	bio_put(b);
	__free_page(p);
}

int registry_index_of(kmem_cache* c)
{
	const bio_slab_registry_view* r = bio_slab_registry_get();
	for (unsigned i = 0; i < r->nr; i++)
		if (r->entries[i]->slab == c)
			return static_cast<int>(i);
	return -1;
}

void test_sets_share_caches_by_size(ktest_ctx* t)
{
	const bio_slab_registry_view* r = bio_slab_registry_get();
	KT_EXPECT_STREQ(t, kmem_cache_name(filesystem_bio_set->bio_cache), "bio-0");
	log_capture log;
	bioset* a = bioset_create(2, 64);
	bioset* b = bioset_create(2, 64);
	KT_ASSERT(t, a && b);
	KT_EXPECT(t, a->bio_cache == b->bio_cache);
	int ia = registry_index_of(a->bio_cache);
	KT_ASSERT(t, ia > 0);
	KT_EXPECT_EQ(t, r->entries[ia]->users, 2);
	KT_EXPECT_EQ(t, r->entries[ia]->size, 64 + sizeof(bio));
	char expected[32];
	snprintf(expected, sizeof(expected), "bio: create slab <bio-%d> at %d\n", ia, ia);
	KT_EXPECT(t, strstr(log.text(), expected) != nullptr);

	// The owner's record sits in front of the bio in the same object.
	bio* x = bio_alloc_bioset(GFP_KERNEL, 2, a);
	KT_ASSERT(t, x);
	memset(reinterpret_cast<char*>(x) - 64, 0x77, 64);
	KT_EXPECT(t, slab_pointer_is_valid(a->bio_cache, reinterpret_cast<char*>(x) - 64));
	bio_free(x, a);
	KT_EXPECT_EQ(t, a->bio_reserve->curr_nr, 2);

	bioset_free(a);
	KT_EXPECT(t, r->entries[ia]->slab != nullptr);
	bioset_free(b);
	KT_EXPECT(t, r->entries[ia]->slab == nullptr);
	// The next set of that size takes the entry and its name again.
	bioset* c = bioset_create(1, 64);
	KT_ASSERT(t, c);
	KT_EXPECT_EQ(t, registry_index_of(c->bio_cache), ia);
	snprintf(expected, sizeof(expected), "bio-%d", ia);
	KT_EXPECT_STREQ(t, kmem_cache_name(c->bio_cache), expected);
	bioset_free(c);
}

// The registry table doubles when full; the caches keep pointing at their
// entries' names, so the entries must not move with the table.
void test_registry_growth_keeps_cache_names(ktest_ctx* t)
{
	const bio_slab_registry_view* r = bio_slab_registry_get();
	bioset* sets[4];
	for (unsigned i = 0; i < 4; i++) {
		sets[i] = bioset_create(1, 128 + 32 * i);
		KT_ASSERT(t, sets[i]);
	}
	KT_EXPECT(t, r->max >= r->nr && r->nr >= 5);
	// Scribble over whatever small blocks were freed by the growth.
	void* scratch[20];
	for (unsigned i = 0; i < 20; i++) {
		size_t n = 16u << (i / 4);
		scratch[i] = kmalloc(n, GFP_KERNEL);
		if (scratch[i])
			memset(scratch[i], 'X', n);
	}
	for (unsigned i = 0; i < r->nr; i++) {
		if (!r->entries[i]->slab)
			continue;
		char expected[8];
		snprintf(expected, sizeof(expected), "bio-%u", i);
		KT_EXPECT_STREQ(t, kmem_cache_name(r->entries[i]->slab), expected);
	}
	for (auto* s : scratch)
		kfree(s);
	for (auto* s : sets)
		bioset_free(s);
}

void test_map_kern_takes_buffer_pages_in_place(ktest_ctx* t)
{
	blk_queue q{};
	blk_queue_default_limits(&q);
	char* buf = static_cast<char*>(kmalloc(3 * PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(t, buf);
	char* data = buf + 100;
	unsigned len = 2 * PAGE_SIZE;
	bio* b = bio_map_kern(&q, data, len, GFP_KERNEL);
	KT_ASSERT(t, !IS_ERR(b));
	KT_EXPECT_EQ(t, b->residual_size, len);
	KT_EXPECT_EQ(t, b->vec_count, 3);
	KT_EXPECT(t, b->vec_array[0].vec_page == virt_to_page(data));
	KT_EXPECT_EQ(t, b->vec_array[0].vec_offset, reinterpret_cast<unsigned long>(data) & ~PAGE_MASK);
	KT_EXPECT_EQ(t, b->vec_array[0].vec_len + b->vec_array[1].vec_len + b->vec_array[2].vec_len, len);
	bio_endio(b, 0);   // the completion releases it
	// A queue that cannot take the whole buffer refuses the mapping.
	q.max_hw_sectors = 8;
	bio* r = bio_map_kern(&q, data, len, GFP_KERNEL);
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EINVAL);
	kfree(buf);
}

void test_copy_kern_bounces_through_own_pages(ktest_ctx* t)
{
	blk_queue q{};
	blk_queue_default_limits(&q);
	constexpr unsigned len = 6000;
	char* buf = static_cast<char*>(kmalloc(len, GFP_KERNEL));
	KT_ASSERT(t, buf);
	for (unsigned i = 0; i < len; i++)
		buf[i] = static_cast<char>(i * 7);

	// Write: the data is copied out at once; the buffer is not touched after.
	bio* w = bio_copy_kern(&q, buf, len, GFP_KERNEL, false);
	KT_ASSERT(t, !IS_ERR(w));
	KT_EXPECT(t, bio_data_dir_write(w));
	KT_EXPECT_EQ(t, w->residual_size, len);
	KT_EXPECT_EQ(t, w->vec_array[0].vec_offset, 0);
	KT_EXPECT(t, memcmp(page_address(w->vec_array[0].vec_page), buf, PAGE_SIZE) == 0);
	KT_EXPECT(t, memcmp(page_address(w->vec_array[1].vec_page), buf + PAGE_SIZE, len - PAGE_SIZE) == 0);
	buf[0] = 0x11;
	bio_endio(w, 0);
	KT_EXPECT_EQ(t, buf[0], 0x11);

	// Read: a successful completion copies into the buffer, a failed one not.
	for (int err = 0; err >= -EIO; err -= EIO) {
		memset(buf, 0, len);
		bio* r = bio_copy_kern(&q, buf, len, GFP_KERNEL, true);
		KT_ASSERT(t, !IS_ERR(r));
		KT_EXPECT(t, !bio_data_dir_write(r));
		for (unsigned i = 0; i < r->vec_count; i++)
			memset(page_address(r->vec_array[i].vec_page), 0x3C, r->vec_array[i].vec_len);
		bio_endio(r, err);
		KT_EXPECT_EQ(t, buf[0], err ? 0 : 0x3C);
		KT_EXPECT_EQ(t, buf[len - 1], err ? 0 : 0x3C);
	}
	kfree(buf);
}

// A page the queue refuses ends the bio short; it must not be leaked.
void test_copy_kern_frees_refused_page(ktest_ctx* t)
{
	blk_queue q{};
	blk_queue_default_limits(&q);
	q.max_hw_sectors = 8;   // one page
	constexpr unsigned len = 3 * PAGE_SIZE;
	char* buf = static_cast<char*>(kmalloc(len, GFP_KERNEL));
	KT_ASSERT(t, buf);
	bio* warm = bio_copy_kern(&q, buf, len, GFP_KERNEL, true);
	KT_ASSERT(t, !IS_ERR(warm));
	bio_endio(warm, -EIO);
	ktest_mm::free_snapshot before, after;
	ktest_mm::snapshot(&before);
	bio* b = bio_copy_kern(&q, buf, len, GFP_KERNEL, true);
	KT_ASSERT(t, !IS_ERR(b));
	KT_EXPECT_EQ(t, b->residual_size, PAGE_SIZE);
	bio_endio(b, -EIO);
	ktest_mm::snapshot(&after);
	KT_EXPECT_EQ(t, after.free_pages, before.free_pages);
	kfree(buf);
}

void test_settle_dirty_redirties_cleaned_pages_later(ktest_ctx* t)
{
	page* a = alloc_page(GFP_KERNEL);
	page* b = alloc_page(GFP_KERNEL);
	page* c = alloc_pages(GFP_KERNEL | GFP_MAKE_COMPOUND, 1);
	KT_ASSERT(t, a && b && c);
	// Each page carries the reference a pinning would have taken.
	for (page* p : { a, b, c })
		get_page(p);
	int counts[3] = { a->count, b->count, c->count };
	bio* bi = bio_alloc(GFP_KERNEL, 3);
	KT_ASSERT(t, bi);
	bi->vec_array[0] = { a, 4096, 0 };
	bi->vec_array[1] = { b, 4096, 0 };
	bi->vec_array[2] = { c, 4096, 0 };
	bi->vec_count = 3;
	bio_pages_mark_dirty(bi);
	KT_EXPECT(t, page_test(a, PAGE_DIRTY) && page_test(b, PAGE_DIRTY));
	KT_EXPECT(t, !page_test(c, PAGE_DIRTY));
	page_clear(b, PAGE_DIRTY);   // cleaned while the read was in flight
	destructed = 0;
	bio_pages_settle_dirty(bi);
	KT_EXPECT_EQ(t, a->count, counts[0] - 1);
	KT_EXPECT_EQ(t, c->count, counts[2] - 1);
	flush_scheduled_work();
	KT_EXPECT(t, page_test(b, PAGE_DIRTY));
	KT_EXPECT_EQ(t, b->count, counts[1] - 1);
	KT_EXPECT_EQ(t, filesystem_bio_set->bio_reserve->curr_nr, 2);
	for (page* p : { a, b })
		page_clear(p, PAGE_DIRTY);
	__free_page(a);
	__free_page(b);
	__free_pages(c, 1);
}

} // namespace

KTEST_SUITE(bio, KTEST_CASE(test_settle_dirty_redirties_cleaned_pages_later), KTEST_CASE(test_map_kern_takes_buffer_pages_in_place),
	KTEST_CASE(test_copy_kern_bounces_through_own_pages), KTEST_CASE(test_copy_kern_frees_refused_page), KTEST_CASE(test_alloc_vector_capacity_by_count), KTEST_CASE(test_endio_delivers_errors),
	KTEST_CASE(test_last_reference_frees), KTEST_CASE(test_add_pc_page_limits), KTEST_CASE(test_add_pages_matches_page_by_page),
	KTEST_CASE(test_split_completes_parent_after_both_halves), KTEST_CASE(test_sector_offset_and_zero_fill),
	KTEST_CASE(test_sets_share_caches_by_size), KTEST_CASE(test_registry_growth_keeps_cache_names));
