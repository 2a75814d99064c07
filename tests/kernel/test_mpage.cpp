// Multi-page writeback on a RAM disk's own cache (1024-byte blocks, four
// to a page) with a block map of the test's: runs of pages on consecutive
// blocks in one bio, each reason for the buffer path (a jump inside a
// page, a clean unmapped buffer between mapped ones, a mapping error, a
// page past the end), the single-page writer's -EAGAIN, the boundary
// flush, the straddling last page and write errors.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/mpage.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/string.h>
#include <zuvex/writeback.h>
#include "ktest_ramdisk.h"

namespace {

constexpr u32 SECTORS = 1954;                 // 1,000,448 bytes: 977 blocks
constexpr unsigned long LAST_PAGE = 244;      // holds block 976, the last
constexpr unsigned BLOCKS = 977;

// The test's block map: file block -> device block, with a boundary bit
// and an error for chosen blocks.
constexpr u32 MAP_ERROR = ~0u;
u32 block_map[LAST_PAGE * 4 + 4];
u32 boundary_at = ~0u;
int map_calls;
bdev* map_device;

int test_get_block(inode* ino, u32 block, buffer_head* bh, int)
{
	map_calls++;
	if (block >= sizeof(block_map) / sizeof(block_map[0]) || block_map[block] == MAP_ERROR)
		return -EIO;
	map_bh(bh, map_device, block_map[block]);
	bh->b_size = 1u << ino->i_blkbits;   // one block per call: the map may jump after any
	if (block == boundary_at)
		bh_set(bh, BH_Boundary);
	return 0;
}

// The mapping's writepage, counted: the buffer path of a confused page.
int writepage_calls;
int writepage_fails_with;   // nonzero: the writepage fails with this error
const mapping_ops* real_ops;
int counting_writepage(page* p, writeback_request* wbc)
{
	writepage_calls++;
	if (writepage_fails_with) {
		unlock_page(p);
		return writepage_fails_with;
	}
	return real_ops->writepage(p, wbc);
}
mapping_ops counting_ops;

unsigned char pattern(unsigned long index, unsigned i) { return static_cast<unsigned char>(index * 7 + i / 512 + 1); }

struct mpage_fixture {
	ramdisk rd;
	bdev* bd = nullptr;
	mapping* m = nullptr;

	bool open()
	{
		if (!ram_create(&rd, 6, SECTORS, 1))
			return false;
		memset(rd.data, 0, SECTORS * 512);
		bd = open_whole(&rd);
		if (!bd)
			return false;
		m = bd->bd_cache_inode->i_mapping;
		map_device = bd;
		real_ops = m->a_ops;
		counting_ops = *m->a_ops;
		counting_ops.writepage = counting_writepage;
		m->a_ops = &counting_ops;
		for (u32 i = 0; i < sizeof(block_map) / sizeof(block_map[0]); i++)
			block_map[i] = i;
		boundary_at = ~0u;
		writepage_calls = map_calls = writepage_fails_with = 0;
		return true;
	}
	~mpage_fixture()
	{
		if (bd) {
			m->a_ops = real_ops;
			invalidate_bh_lrus();
			truncate_inode_pages(m, 0);
			(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
		}
		if (rd.data)
			ram_destroy(&rd);
	}
	// A dirty, uptodate page without buffers holding the index's pattern.
	page* dirty_page(unsigned long index)
	{
		page* p = find_or_create_page(m, index, GFP_KERNEL);
		if (!p)
			return nullptr;
		auto* a = static_cast<unsigned char*>(kmap(p));
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			a[i] = pattern(index, i);
		kunmap(p);
		page_set(p, PAGE_UPTODATE);
		(void)__set_page_dirty_nobuffers(p);
		return p;   // locked, referenced
	}
	bool dirty_pages(unsigned long first, unsigned long n)
	{
		for (unsigned long i = first; i < first + n; i++) {
			page* p = dirty_page(i);
			if (!p)
				return false;
			unlock_page(p);
			put_page(p);
		}
		return true;
	}
	int write_all(loff_t end = LLONG_MAX_POS)
	{
		writeback_request wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		wbc.nr_to_write = 1 << 20;
		wbc.range_end = end;
		int ret = mpage_writepages(m, &wbc, test_get_block);
		int w = filemap_fdatawait(m);
		return ret ? ret : w;
	}
	bool on_disk(unsigned long index, u32 block) const
	{
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			if (rd.data[block * 1024 + i] != pattern(index, i))
				return false;
		return true;
	}
};

bool page_clean(mapping* m, unsigned long index)
{
	page* p = find_get_page(m, index);
	if (!p)
		return false;
	bool clean = !page_test(p, PAGE_DIRTY) && !page_test(p, PAGE_WRITEBACK) && !page_test(p, PAGE_LOCKED);
	put_page(p);
	return clean;
}

void test_sixteen_contiguous_pages_go_out_as_one_bio(ktest_ctx* t)
{
	mpage_fixture d;
	KT_ASSERT(t, d.open());
	KT_EXPECT_EQ(t, d.bd->bd_blocksize, 1024u);
	for (u32 b = 0; b < 64; b++)
		block_map[b] = 400 + b;
	KT_ASSERT(t, d.dirty_pages(0, 16));
	int before = d.rd.bios;
	KT_EXPECT_EQ(t, d.write_all(), 0);
	KT_EXPECT_EQ(t, d.rd.bios - before, 1);
	KT_EXPECT_EQ(t, d.rd.last_vecs, 16u);
	KT_EXPECT_EQ(t, d.rd.last_sector, 800u);
	KT_EXPECT_EQ(t, d.rd.last_bytes, 16u * 4096);
	KT_EXPECT_EQ(t, writepage_calls, 0);
	for (unsigned long i = 0; i < 16; i++) {
		KT_EXPECT(t, d.on_disk(i, 400 + static_cast<u32>(i) * 4));
		KT_EXPECT(t, page_clean(d.m, i));
	}
	// The fast path builds no buffer heads.
	page* p = find_get_page(d.m, 5);
	KT_ASSERT(t, p);
	KT_EXPECT(t, !page_has_buffers(p));
	put_page(p);
}

// Each way a page leaves the fast path for the mapping's writepage.
void test_pages_the_bio_cannot_take_go_to_writepage(ktest_ctx* t)
{
	struct {
		const char* what;
		unsigned long index;   // the page the change falls in
		u32 first, count;      // file blocks moved ...
		u32 to;                // ... to these device blocks (or an error)
		int bios;              // pages 0-3 plus the confused page's buffer writes
		int writepages;
	} cases[] = {
		// Page 2's third block jumps elsewhere: pages 0-1 in one bio, the
		// buffer path writes page 2's four blocks, page 3 a bio of its own.
		{ "jump inside a page", 2, 10, 1, 700, 1 + 4 + 1, 1 },
		{ "mapping error", 1, 5, 1, MAP_ERROR, 1 + 4 + 1, 1 },
		// A jump between pages is no reason for the buffer path.
		{ "jump between pages", 2, 8, 8, 600, 2, 0 },
	};
	for (auto& c : cases) {
		mpage_fixture d;
		KT_ASSERT(t, d.open());
		for (u32 b = 0; b < 16; b++)
			block_map[b] = 100 + b;
		for (u32 k = 0; k < c.count; k++)
			block_map[c.first + k] = c.to == MAP_ERROR ? MAP_ERROR : c.to + k;
		KT_ASSERT(t, d.dirty_pages(0, 4));
		int before = d.rd.bios;
		KT_EXPECT_EQ(t, d.write_all(), 0);
		if (d.rd.bios - before != c.bios || writepage_calls != c.writepages)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d bios, %d writepage calls", c.what, d.rd.bios - before,
				writepage_calls);
		for (unsigned long i = 0; i < 4; i++)
			KT_EXPECT(t, page_clean(d.m, i));
		// Pages the bio took are where the map puts them; a confused page
		// went through the device's own map (its index's blocks).
		KT_EXPECT(t, d.on_disk(0, 100));
		if (c.writepages)
			KT_EXPECT(t, d.on_disk(c.index, static_cast<u32>(c.index) * 4));
	}
}

// A page with buffers: dirty, mapped, one clean unmapped in the middle.
page* page_with_a_gap(mpage_fixture* d, unsigned long index)
{
	page* p = d->dirty_page(index);
	if (!p)
		return nullptr;
	create_empty_buffers(p, 1024, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
	buffer_head* bh = page_buffers(p);
	for (u32 i = 0; i < 4; i++, bh = bh->b_ring_next) {
		if (i == 1) {
			bh_clear(bh, BH_Dirty);
			continue;
		}
		map_bh(bh, d->bd, static_cast<u32>(index) * 4 + i);
	}
	return p;
}

void test_clean_unmapped_buffer_between_mapped_ones_goes_to_writepage(ktest_ctx* t)
{
	mpage_fixture d;
	KT_ASSERT(t, d.open());
	page* p = page_with_a_gap(&d, 3);
	KT_ASSERT(t, p);
	unlock_page(p);
	put_page(p);
	int before = d.rd.bios;
	KT_EXPECT_EQ(t, d.write_all(), 0);
	KT_EXPECT_EQ(t, writepage_calls, 1);
	KT_EXPECT_EQ(t, map_calls, 0);
	// The buffer path writes the three dirty buffers, one bio each.
	KT_EXPECT_EQ(t, d.rd.bios - before, 3);
	KT_EXPECT(t, page_clean(d.m, 3));
}

void test_mpage_writepage_leaves_a_buffer_path_page_locked_and_dirty(ktest_ctx* t)
{
	mpage_fixture d;
	KT_ASSERT(t, d.open());
	page* p = page_with_a_gap(&d, 3);
	KT_ASSERT(t, p);
	int before = d.rd.bios;
	writeback_request wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	KT_EXPECT_EQ(t, mpage_writepage(p, test_get_block, &wbc), -EAGAIN);
	KT_EXPECT(t, page_test(p, PAGE_LOCKED));
	KT_EXPECT(t, page_test(p, PAGE_DIRTY));
	KT_EXPECT(t, !page_test(p, PAGE_WRITEBACK));
	int dirty = 0;
	buffer_head* bh = page_buffers(p);
	for (int i = 0; i < 4; i++, bh = bh->b_ring_next)
		dirty += buffer_dirty(bh) ? 1 : 0;
	KT_EXPECT_EQ(t, dirty, 3);
	KT_EXPECT_EQ(t, d.rd.bios - before, 0);
	KT_EXPECT_EQ(t, writepage_calls, 0);
	// A page the bio can take is written by it.
	page* q = d.dirty_page(6);
	KT_ASSERT(t, q);
	KT_EXPECT(t, clear_page_dirty_for_io(q));
	KT_EXPECT_EQ(t, mpage_writepage(q, test_get_block, &wbc), 0);
	KT_EXPECT(t, !page_test(q, PAGE_LOCKED));
	wait_on_page_writeback(q);
	KT_EXPECT_EQ(t, d.rd.bios - before, 1);
	KT_EXPECT(t, d.on_disk(6, 24));
	put_page(q);
	unlock_page(p);
	put_page(p);
}

void test_boundary_submits_at_once_and_writes_the_block_after_it(ktest_ctx* t)
{
	for (int with_boundary = 0; with_boundary < 2; with_boundary++) {
		mpage_fixture d;
		KT_ASSERT(t, d.open());
		for (u32 b = 0; b < 4; b++)
			block_map[b] = 500 + b;
		if (with_boundary)
			boundary_at = 3;
		// The cached metadata block after the page's last block, dirty.
		buffer_head* meta = __getblk(d.bd, 504, 1024);
		KT_ASSERT(t, meta);
		memset(meta->b_addr, 0xA5, 1024);
		bh_set(meta, BH_Uptodate);
		mark_buffer_dirty(meta);
		KT_ASSERT(t, d.dirty_pages(0, 1));
		int before = d.rd.bios;
		// Page 0 only: the metadata block's own page is dirty too.
		KT_EXPECT_EQ(t, d.write_all(PAGE_SIZE - 1), 0);
		KT_EXPECT(t, d.on_disk(0, 500));
		if (with_boundary) {
			// The page's bio first, then the flushed block.
			wait_on_buffer(meta);
			KT_EXPECT_EQ(t, d.rd.bios - before, 2);
			KT_EXPECT_EQ(t, d.rd.last_sector, 1008u);
			KT_EXPECT_EQ(t, d.rd.last_bytes, 1024u);
			KT_EXPECT(t, !buffer_dirty(meta));
			KT_EXPECT_EQ(t, d.rd.data[504 * 1024 + 17], 0xA5);
		} else {
			KT_EXPECT_EQ(t, d.rd.bios - before, 1);
			KT_EXPECT(t, buffer_dirty(meta));
			bh_clear(meta, BH_Dirty);
		}
		brelse(meta);
	}
}

void test_straddling_last_page_writes_its_block_and_zeroes_the_rest(ktest_ctx* t)
{
	mpage_fixture d;
	KT_ASSERT(t, d.open());
	page* p = d.dirty_page(LAST_PAGE);
	KT_ASSERT(t, p);
	unlock_page(p);
	int before = d.rd.bios;
	KT_EXPECT_EQ(t, d.write_all(), 0);
	KT_EXPECT_EQ(t, d.rd.bios - before, 1);
	KT_EXPECT_EQ(t, d.rd.last_bytes, 1024u);
	KT_EXPECT_EQ(t, d.rd.last_sector, (BLOCKS - 1) * 2);
	KT_EXPECT_EQ(t, writepage_calls, 0);
	// Block 976 alone is asked for: nothing is mapped past the end.
	KT_EXPECT_EQ(t, map_calls, 1);
	auto* a = static_cast<unsigned char*>(kmap(p));
	bool zero = true;
	for (unsigned i = 1024; i < PAGE_SIZE; i++)
		zero = zero && !a[i];
	KT_EXPECT(t, zero);
	KT_EXPECT_EQ(t, a[1023], pattern(LAST_PAGE, 1023));
	kunmap(p);
	KT_EXPECT_EQ(t, d.rd.data[(BLOCKS - 1) * 1024 + 1023], pattern(LAST_PAGE, 1023));
	put_page(p);
}

void test_page_past_the_end_is_not_mapped(ktest_ctx* t)
{
	mpage_fixture d;
	KT_ASSERT(t, d.open());
	// A page wholly past the end (left there by a shrinking size): the
	// buffer path drops it; asking for its blocks would allocate them.
	page* p = d.dirty_page(LAST_PAGE + 1);
	KT_ASSERT(t, p);
	unlock_page(p);
	put_page(p);
	int before = d.rd.bios;
	KT_EXPECT_EQ(t, d.write_all(), 0);
	KT_EXPECT_EQ(t, map_calls, 0);
	KT_EXPECT_EQ(t, writepage_calls, 1);
	KT_EXPECT_EQ(t, d.rd.bios - before, 0);
}

void test_write_error_marks_the_page_and_the_mapping(ktest_ctx* t)
{
	mpage_fixture d;
	KT_ASSERT(t, d.open());
	for (u32 b = 0; b < 8; b++)
		block_map[b] = 200 + b;
	d.rd.fail_writes_from = 404;
	KT_ASSERT(t, d.dirty_pages(0, 2));
	// The mapping's error flag is what the wait (and so fsync) reports.
	KT_EXPECT_EQ(t, d.write_all(), -EIO);
	KT_EXPECT(t, !(d.m->flags & (1u << AS_EIO)));
	for (unsigned long i = 0; i < 2; i++) {
		page* p = find_get_page(d.m, i);
		KT_ASSERT(t, p);
		KT_EXPECT(t, page_test(p, PAGE_ERROR));
		KT_EXPECT(t, !page_test(p, PAGE_WRITEBACK));
		put_page(p);
	}
	d.rd.fail_writes_from = 0;
}

// A confused page's writepage failed for want of space: the mapping was
// marked with an I/O error, so the fsync after it reported -EIO instead of
// -ENOSPC.  Out of space is its own mark; every other error is an I/O error.
void test_writepage_enospc_was_reported_as_eio(ktest_ctx* t)
{
	static constexpr struct {
		int fails_with, waited;
	} cases[] = {{-ENOSPC, -ENOSPC}, {-EIO, -EIO}, {-EROFS, -EIO}};
	for (const auto& c : cases) {
		mpage_fixture d;
		KT_ASSERT(t, d.open());
		// A page wholly past the end always goes to the writepage.
		page* p = d.dirty_page(LAST_PAGE + 1);
		KT_ASSERT(t, p);
		unlock_page(p);
		put_page(p);
		writepage_fails_with = c.fails_with;
		writeback_request wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		wbc.nr_to_write = 1 << 20;
		wbc.range_end = LLONG_MAX_POS;
		(void)mpage_writepages(d.m, &wbc, test_get_block);
		writepage_fails_with = 0;
		KT_EXPECT_EQ(t, writepage_calls, 1);
		const int first = filemap_fdatawait(d.m), second = filemap_fdatawait(d.m);
		if (first != c.waited || second != 0)
			ktest_fail(t, __FILE__, __LINE__, "writepage %d: waits gave %d then %d", c.fails_with, first, second);
		truncate_inode_pages(d.m, 0);
	}
}

// A page with four mapped, dirty buffers on blocks index * 4 on.
page* page_with_mapped_buffers(mpage_fixture* d, unsigned long index)
{
	page* p = d->dirty_page(index);
	if (!p)
		return nullptr;
	create_empty_buffers(p, 1024, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
	buffer_head* bh = page_buffers(p);
	for (u32 i = 0; i < 4; i++, bh = bh->b_ring_next)
		map_bh(bh, d->bd, static_cast<u32>(index) * 4 + i);
	return p;
}

int buffers_with(page* p, bh_state_bit bit)
{
	int n = 0;
	buffer_head* bh = page_buffers(p);
	for (int i = 0; i < 4; i++, bh = bh->b_ring_next)
		n += bh_test(bh, bit) ? 1 : 0;
	return n;
}

// The writer for filesystems that map only in writepage: pages whose
// buffers are all mapped go in one bio with no mapping call, a page
// without buffers and a page with a buffer locked by someone else (a
// journal commit writing it) go to writepage, and the bio's end leaves
// the buffers it carried clean, unlocked and up to date (or failed).
void test_mapped_buffer_pages_share_a_bio_and_a_locked_buffer_goes_to_writepage(ktest_ctx* t)
{
	mpage_fixture d;
	KT_ASSERT(t, d.open());
	for (unsigned long i = 0; i < 4; i++) {
		page* p = page_with_mapped_buffers(&d, i);
		KT_ASSERT(t, p);
		unlock_page(p);
		put_page(p);
	}
	page* held = find_get_page(d.m, 2);
	KT_ASSERT(t, held);
	buffer_head* locked = page_buffers(held)->b_ring_next;
	lock_buffer(locked);
	KT_ASSERT(t, d.dirty_pages(4, 1));   // no buffers
	int before = d.rd.bios;
	writeback_request wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.flags = WB_NONBLOCKING;
	wbc.nr_to_write = 1 << 20;
	wbc.range_end = LLONG_MAX_POS;
	KT_EXPECT_EQ(t, mpage_writepages_mapped(d.m, &wbc), 0);
	KT_EXPECT_EQ(t, filemap_fdatawait(d.m), 0);
	KT_EXPECT_EQ(t, map_calls, 0);
	KT_EXPECT_EQ(t, writepage_calls, 2);
	// Pages 0-1 in one bio, 3 in another; 2 between them went the buffer
	// way (its three unlocked buffers a bio each, the locked one left for
	// later) and so did 4 (a bio per buffer the device's writepage mapped).
	KT_EXPECT(t, d.on_disk(0, 0) && d.on_disk(1, 4) && d.on_disk(3, 12) && d.on_disk(4, 16));
	KT_EXPECT_EQ(t, d.rd.bios - before, 1 + 3 + 1 + 4);
	constexpr unsigned long in_bios[] = { 0, 1, 3 };
	for (unsigned long i : in_bios) {
		page* p = find_get_page(d.m, i);
		KT_ASSERT(t, p);
		KT_EXPECT_EQ(t, buffers_with(p, BH_Lock), 0);
		KT_EXPECT_EQ(t, buffers_with(p, BH_Dirty), 0);
		KT_EXPECT_EQ(t, buffers_with(p, BH_Async_Write), 0);
		KT_EXPECT_EQ(t, buffers_with(p, BH_Uptodate), 4);
		put_page(p);
	}
	// The locked buffer is still the holder's and still dirty.
	KT_EXPECT(t, buffer_locked(locked) && buffer_dirty(locked));
	unlock_buffer(locked);
	put_page(held);
	// A failed bio: the buffers it carried are unlocked, not up to date,
	// and carry the write error.
	d.rd.fail_writes_from = 20 * 2;
	page* p = page_with_mapped_buffers(&d, 5);
	KT_ASSERT(t, p);
	unlock_page(p);
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.flags = 0;
	KT_EXPECT_EQ(t, mpage_writepages_mapped(d.m, &wbc), 0);
	KT_EXPECT_EQ(t, filemap_fdatawait(d.m), -EIO);
	KT_EXPECT(t, page_test(p, PAGE_ERROR));
	KT_EXPECT_EQ(t, buffers_with(p, BH_Lock), 0);
	KT_EXPECT_EQ(t, buffers_with(p, BH_Uptodate), 0);
	KT_EXPECT_EQ(t, buffers_with(p, BH_Write_EIO), 4);
	put_page(p);
	d.rd.fail_writes_from = 0;
}

} // namespace

KTEST_SUITE(mpage, KTEST_CASE(test_sixteen_contiguous_pages_go_out_as_one_bio),
	KTEST_CASE(test_pages_the_bio_cannot_take_go_to_writepage),
	KTEST_CASE(test_clean_unmapped_buffer_between_mapped_ones_goes_to_writepage),
	KTEST_CASE(test_mpage_writepage_leaves_a_buffer_path_page_locked_and_dirty),
	KTEST_CASE(test_boundary_submits_at_once_and_writes_the_block_after_it),
	KTEST_CASE(test_straddling_last_page_writes_its_block_and_zeroes_the_rest),
	KTEST_CASE(test_page_past_the_end_is_not_mapped), KTEST_CASE(test_write_error_marks_the_page_and_the_mapping),
	KTEST_CASE(test_writepage_enospc_was_reported_as_eio),
	KTEST_CASE(test_mapped_buffer_pages_share_a_bio_and_a_locked_buffer_goes_to_writepage));
