// Read-ahead windows: a ramfs file whose pages are not cached is read
// through a recording readpage, and the window state, the pages read and
// the mark are checked against the growth rules.
#include <zuvex/backing-dev.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/readahead.h>
#include <zuvex/syscalls.h>
#include "disk_file.h"
#include "private_root.h"

namespace {

constexpr int MAX_RECORDED = 4096;
unsigned long pages_read[MAX_RECORDED];
int nr_read;

// Every page holds its index in each word.
int recording_readpage(file*, page* p)
{
	if (nr_read < MAX_RECORDED)
		pages_read[nr_read] = p->index;
	nr_read++;
	ktest_fill_with_index(p);
	return 0;
}

const mapping_ops recording_ops = { .readpage = recording_readpage };
const mapping_ops no_read_ops = {};

// A file of the given size in pages, none cached, opened for reading with
// the given window maximum; its pages are read from and written back to
// "disk" (the recording readpage and the default backing device), as a
// ramfs file's never are.
struct uncached_file : ktest_disk_file {
	uncached_file(ktest_ctx* ctx, unsigned long pages, unsigned max, const mapping_ops* ops = &recording_ops)
		: ktest_disk_file(ctx, "/ra", pages, max, ops)
	{
		nr_read = 0;
	}
	// Reads n pages at page index; true when each page holds its index.
	bool read_pages(unsigned long index, unsigned long n)
	{
		static u32 buf[32 * 1024];
		size_t bytes = n * PAGE_CACHE_SIZE;
		if (bytes > sizeof(buf))
			return false;
		if (sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(reinterpret_cast<char*>(buf)), bytes,
			    static_cast<loff_t>(index) << PAGE_CACHE_SHIFT) != static_cast<ssize_t>(bytes))
			return false;
		for (unsigned long i = 0; i < n; i++)
			if (buf[i * PAGE_CACHE_SIZE / 4] != index + i || buf[(i + 1) * PAGE_CACHE_SIZE / 4 - 1] != index + i)
				return false;
		return true;
	}
	bool marked(unsigned long index)
	{
		page* p = find_get_page(f->f_mapping, index);
		bool m = p && page_readahead_marked(p);
		if (p)
			put_page(p);
		return m;
	}
};

void test_first_reads_open_windows(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	struct {
		unsigned long request;
		unsigned max;
		unsigned size, async_size;
	} cases[] = {
		{ 1, 32, 4, 3 },        // mark on page 1
		{ 16, 32, 32, 16 },
		{ 1, 512, 4, 3 },
		{ 8, 512, 32, 24 },
		{ 4, 32, 8, 4 },
	};
	for (auto& c : cases) {
		uncached_file u(t, 4096, c.max);
		KT_ASSERT(t, u.ok());
		KT_EXPECT(t, u.read_pages(0, c.request));
		KT_EXPECT_EQ(t, u.f->f_ra.start, 0ul);
		KT_EXPECT_EQ(t, u.f->f_ra.size, c.size);
		KT_EXPECT_EQ(t, u.f->f_ra.async_size, c.async_size);
		KT_EXPECT_EQ(t, nr_read, static_cast<int>(c.size));
		KT_EXPECT(t, u.marked(c.size - c.async_size));
	}
}

// Sequential one-page reads: the window grows by four while small, then
// doubles, up to the maximum, and stays there.
void test_sequential_growth(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	struct {
		unsigned max;
		unsigned long pages;
		unsigned sizes[8];
	} cases[] = {
		{ 32, 200, { 4, 8, 16, 32, 32, 32 } },
		{ 512, 1600, { 4, 16, 64, 128, 256, 512, 512 } },
	};
	for (auto& c : cases) {
		uncached_file u(t, c.pages, c.max);
		KT_ASSERT(t, u.ok());
		int seen = 0;
		unsigned last_start = ~0u;
		bool data_ok = true;
		for (unsigned long i = 0; i < c.pages && seen < 8 && c.sizes[seen]; i++) {
			data_ok &= u.read_pages(i, 1);
			if (u.f->f_ra.start != last_start) {
				last_start = static_cast<unsigned>(u.f->f_ra.start);
				KT_EXPECT_EQ(t, u.f->f_ra.size, c.sizes[seen]);
				seen++;
			}
		}
		KT_EXPECT(t, data_ok);
		KT_EXPECT(t, seen >= 6);
		// Every page was read once, ahead of its reader.
		for (int i = 0; i < nr_read && i < MAX_RECORDED; i++)
			if (pages_read[i] != static_cast<unsigned long>(i)) {
				ktest_fail(t, __FILE__, __LINE__, "read %d was page %lu", i, pages_read[i]);
				break;
			}
	}
}

// A random read leaves the window alone and reads just what was asked; no
// window passes the end of the file; a maximum of 0 reads page by page.
void test_random_end_and_disabled(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	{
		uncached_file u(t, 4096, 32);
		KT_ASSERT(t, u.ok());
		KT_EXPECT(t, u.read_pages(0, 1));
		file_ra_state before = u.f->f_ra;
		int reads = nr_read;
		KT_EXPECT(t, u.read_pages(1000, 1));
		KT_EXPECT_EQ(t, nr_read, reads + 1);
		KT_EXPECT_EQ(t, pages_read[reads], 1000ul);
		KT_EXPECT_EQ(t, u.f->f_ra.start, before.start);
		KT_EXPECT_EQ(t, u.f->f_ra.size, before.size);
	}
	{
		uncached_file u(t, 3, 32);
		KT_ASSERT(t, u.ok());
		KT_EXPECT(t, u.read_pages(0, 1));
		KT_EXPECT_EQ(t, nr_read, 3);
	}
	{
		uncached_file u(t, 64, 0);
		KT_ASSERT(t, u.ok());
		KT_EXPECT(t, u.read_pages(0, 2));
		KT_EXPECT_EQ(t, nr_read, 2);
		KT_EXPECT_EQ(t, u.f->f_ra.size, 0u);
	}
}

void test_readahead_call(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	{
		uncached_file u(t, 64, 32);
		KT_ASSERT(t, u.ok());
		KT_EXPECT_EQ(t, sys_readahead(u.fd, 5 * PAGE_CACHE_SIZE + 1, 3 * PAGE_CACHE_SIZE), 0);
		// Pages 5 to 8 (the range touches four pages).
		KT_EXPECT_EQ(t, nr_read, 4);
		KT_EXPECT_EQ(t, pages_read[0], 5ul);
		KT_EXPECT_EQ(t, pages_read[3], 8ul);
		KT_EXPECT_EQ(t, sys_readahead(u.fd, 5 * PAGE_CACHE_SIZE, PAGE_CACHE_SIZE), 0);
		KT_EXPECT_EQ(t, nr_read, 4);     // already cached
		int wfd = static_cast<int>(sys_open(ktest_kbuf("/ra"), O_WRONLY, 0));
		KT_ASSERT(t, wfd >= 0);
		KT_EXPECT_EQ(t, sys_readahead(wfd, 0, PAGE_CACHE_SIZE), -EBADF);
		KT_EXPECT_EQ(t, sys_close(wfd), 0);
		KT_EXPECT_EQ(t, sys_readahead(-1, 0, PAGE_CACHE_SIZE), -EBADF);
	}
	{
		uncached_file u(t, 64, 32, &no_read_ops);
		KT_ASSERT(t, u.ok());
		KT_EXPECT_EQ(t, sys_readahead(u.fd, 0, PAGE_CACHE_SIZE), -EINVAL);
	}
}

// A window that starts past the file's last page (the asynchronous window
// a read of the last page opens) read a whole window of pages past the
// end into the cache: its end was computed from a difference that wraps.
void test_window_past_the_end_read_pages_beyond_it(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	uncached_file u(t, 64, 32);
	KT_ASSERT(t, u.ok());
	constexpr unsigned long starts[] = { 64, 65, 1000 };
	for (unsigned long start : starts) {
		KT_EXPECT_EQ(t, readahead_submit_pages(u.f->f_mapping, u.f, start, 32, 0), 0ul);
		KT_EXPECT_EQ(t, u.f->f_mapping->nrpages, 0ul);
	}
	KT_EXPECT_EQ(t, nr_read, 0);
	// A window running over the end stops at the last page.
	KT_EXPECT_EQ(t, readahead_submit_pages(u.f->f_mapping, u.f, 60, 32, 0), 4ul);
	KT_EXPECT_EQ(t, u.f->f_mapping->nrpages, 4ul);
	KT_EXPECT(t, u.read_pages(0, 32));
	KT_EXPECT(t, u.read_pages(32, 32));
	KT_EXPECT_EQ(t, u.f->f_mapping->nrpages, 64ul);
}

} // namespace

KTEST_SUITE(readahead,
	KTEST_CASE(test_first_reads_open_windows),
	KTEST_CASE(test_sequential_growth),
	KTEST_CASE(test_random_end_and_disabled),
	KTEST_CASE(test_readahead_call),
	KTEST_CASE(test_window_past_the_end_read_pages_beyond_it));
