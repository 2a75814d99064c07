// Block-mapped page operations on a RAM disk's own cache: a device of
// 1,000,448 bytes (1024-byte blocks, a last page a quarter full), a write
// into a page that is not uptodate reading only the block it must, the
// straddling last page zeroed past the end at every writepage, and a
// read-ahead batch of sixteen pages going out as one bio.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/readahead.h>
#include <zuvex/string.h>
#include <zuvex/writeback.h>
#include "ktest_ramdisk.h"

namespace {

constexpr u32 SECTORS = 1954;                     // 1,000,448 bytes
constexpr unsigned long LAST_PAGE = 244;          // bytes 999,424 .. 1,003,519
constexpr unsigned TAIL = 1000448 - LAST_PAGE * 4096;   // 1024 bytes of it on the device

struct disk_fixture {
	ramdisk rd;
	bdev* bd = nullptr;
	mapping* m = nullptr;

	bool open(u32 sectors = SECTORS)
	{
		if (!ram_create(&rd, 5, sectors, 1))
			return false;
		for (u32 i = 0; i < sectors * 512; i++)
			rd.data[i] = static_cast<unsigned char>(0x5A ^ (i >> 9));
		bd = open_whole(&rd);
		if (!bd)
			return false;
		m = bd->bd_cache_inode->i_mapping;
		return true;
	}
	~disk_fixture()
	{
		if (bd) {
			invalidate_bh_lrus();
			truncate_inode_pages(m, 0);
			(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
		}
		if (rd.data)
			ram_destroy(&rd);
	}
};

page* read_page(mapping* m, unsigned long index)
{
	return read_cache_page(m, index, reinterpret_cast<filler_t>(m->a_ops->readpage), nullptr);
}

bool all_bytes(const unsigned char* p, unsigned n, unsigned char v)
{
	for (unsigned i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

void test_last_partial_page_reads_zeroes_and_refuses_writes_past_the_end(ktest_ctx* t)
{
	disk_fixture d;
	KT_ASSERT(t, d.open());
	KT_EXPECT_EQ(t, d.bd->bd_blocksize, 1024u);
	page* p = read_page(d.m, LAST_PAGE);
	KT_ASSERT(t, !IS_ERR(p));
	auto* data = static_cast<unsigned char*>(kmap(p));
	KT_EXPECT(t, !memcmp(data, d.rd.data + LAST_PAGE * 4096, TAIL));
	KT_EXPECT(t, all_bytes(data + TAIL, 4096 - TAIL, 0));
	kunmap(p);
	put_page(p);
	// A write into the part beyond the device cannot map its block.
	page* wp = nullptr;
	void* fsdata = nullptr;
	loff_t pos = static_cast<loff_t>(LAST_PAGE) * 4096 + TAIL + 100;
	KT_EXPECT_EQ(t, d.m->a_ops->write_begin(nullptr, d.m, pos, 10, 0, &wp, &fsdata), -EIO);
	KT_EXPECT(t, wp == nullptr);
	// Inside the device's part of that page the write goes through.
	pos = static_cast<loff_t>(LAST_PAGE) * 4096 + 10;
	KT_ASSERT_EQ(t, d.m->a_ops->write_begin(nullptr, d.m, pos, 10, 0, &wp, &fsdata), 0);
	KT_EXPECT_EQ(t, d.m->a_ops->write_end(nullptr, d.m, pos, 10, 10, wp, fsdata), 10);
}

void test_partial_write_reads_only_the_block_it_covers(ktest_ctx* t)
{
	disk_fixture d;
	KT_ASSERT(t, d.open());
	constexpr unsigned long index = 10;
	int before = d.rd.bios;
	page* wp = nullptr;
	void* fsdata = nullptr;
	loff_t pos = index * 4096 + 1030;
	KT_ASSERT_EQ(t, d.m->a_ops->write_begin(nullptr, d.m, pos, 100, 0, &wp, &fsdata), 0);
	// 100 bytes at 1030 lie in block 1 of the page: only it is read, the
	// other three are not touched (the page is not uptodate).
	KT_EXPECT_EQ(t, d.rd.bios - before, 1);
	KT_EXPECT_EQ(t, d.rd.last_sector, static_cast<u32>(index * 8 + 2));
	KT_EXPECT_EQ(t, d.rd.last_bytes, 1024u);
	KT_EXPECT(t, !page_test(wp, PAGE_UPTODATE));
	buffer_head* head = page_buffers(wp);
	buffer_head* b = head;
	int uptodate = 0;
	do {
		uptodate += buffer_uptodate(b) ? 1 : 0;
		b = b->b_ring_next;
	} while (b != head);
	KT_EXPECT_EQ(t, uptodate, 1);
	auto* data = static_cast<unsigned char*>(kmap(wp));
	memset(data + 1030, 0xEE, 100);
	kunmap(wp);
	KT_EXPECT_EQ(t, d.m->a_ops->write_end(nullptr, d.m, pos, 100, 100, wp, fsdata), 100);
	KT_EXPECT_EQ(t, sync_blockdev(d.bd), 0);
	KT_EXPECT(t, all_bytes(d.rd.data + index * 4096 + 1030, 100, 0xEE));
	KT_EXPECT_EQ(t, d.rd.data[index * 4096 + 1029], static_cast<unsigned char>(0x5A ^ (index * 8 + 2)));
}

void test_writepage_zeroes_the_straddling_page_every_time(ktest_ctx* t)
{
	disk_fixture d;
	KT_ASSERT(t, d.open());
	for (int round = 0; round < 2; round++) {
		page* p = read_page(d.m, LAST_PAGE);
		KT_ASSERT(t, !IS_ERR(p));
		lock_page(p);
		// Bytes past the end written as a mapping of the page could.
		auto* data = static_cast<unsigned char*>(kmap(p));
		memset(data, 0x11 * (round + 1), 4096);
		kunmap(p);
		(void)set_page_dirty(p);
		KT_EXPECT_EQ(t, write_one_page(p, 1), 0);
		data = static_cast<unsigned char*>(kmap(p));
		KT_EXPECT(t, all_bytes(data, TAIL, static_cast<unsigned char>(0x11 * (round + 1))));
		KT_EXPECT(t, all_bytes(data + TAIL, 4096 - TAIL, 0));
		kunmap(p);
		put_page(p);
		KT_EXPECT(t, all_bytes(d.rd.data + LAST_PAGE * 4096, TAIL, static_cast<unsigned char>(0x11 * (round + 1))));
	}
}

void test_readahead_of_sixteen_pages_is_one_bio(ktest_ctx* t)
{
	disk_fixture d;
	KT_ASSERT(t, d.open(4096));
	int before = d.rd.bios;
	KT_EXPECT_EQ(t, readahead_force_range(d.m, nullptr, 32, 16), 16);
	KT_EXPECT_EQ(t, d.rd.bios - before, 1);
	KT_EXPECT_EQ(t, d.rd.last_vecs, 16u);
	KT_EXPECT_EQ(t, d.rd.last_sector, 32u * 8);
	KT_EXPECT_EQ(t, d.rd.last_bytes, 16u * 4096);
	page* p = find_get_page(d.m, 47);
	KT_ASSERT(t, p);
	lock_page(p);    // the read's completion unlocks it
	unlock_page(p);
	KT_EXPECT(t, page_test(p, PAGE_UPTODATE));
	auto* data = static_cast<unsigned char*>(kmap(p));
	KT_EXPECT(t, !memcmp(data, d.rd.data + 47 * 4096, 4096));
	kunmap(p);
	put_page(p);
}

} // namespace

KTEST_SUITE(block_pages, KTEST_CASE(test_last_partial_page_reads_zeroes_and_refuses_writes_past_the_end),
	KTEST_CASE(test_partial_write_reads_only_the_block_it_covers),
	KTEST_CASE(test_writepage_zeroes_the_straddling_page_every_time),
	KTEST_CASE(test_readahead_of_sixteen_pages_is_one_bio));
