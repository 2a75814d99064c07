// The page cache: insertion, lookups and tags on a bare mapping, file
// data through ramfs across page boundaries, truncation with its zeroed
// tail, invalidation, LRU queueing and promotion, and the writeback waits.
#include <zuvex/backing-dev.h>
#include <zuvex/debugfs.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/timer.h>
#include "ktest_threads.h"
#include "private_root.h"

namespace {

// A mapping with no filesystem behind it, emptied on leaving.
struct bare_mapping {
	mapping m;
	bare_mapping() { mapping_init(&m, nullptr); }
	~bare_mapping()
	{
		truncate_inode_pages(&m, 0);
		lru_pagevecs_drain();
	}
	// Inserts a new page at index and gives up the caller's reference.
	page* add(ktest_ctx* t, unsigned long index)
	{
		page* p = alloc_page(GFP_KERNEL);
		if (!p)
			return nullptr;
		int err = add_to_page_cache_and_lru(p, &m, index, GFP_KERNEL);
		KT_EXPECT_EQ(t, err, 0);
		unlock_page(p);
		put_page(p);
		return err ? nullptr : p;
	}
};

void test_insert_lookup_tags(ktest_ctx* t)
{
	unsigned long file_pages = global_page_state(NR_FILE_PAGES);
	{
		bare_mapping b;
		const unsigned long at[] = { 0, 1, 2, 5, 40 };
		for (unsigned long i : at)
			KT_ASSERT(t, b.add(t, i));
		KT_EXPECT_EQ(t, b.m.nrpages, 5ul);
		KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_pages + 5);

		// An occupied index refuses the page and leaves it untouched.
		page* dup = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, dup);
		page_set(dup, PAGE_LOCKED);
		KT_EXPECT_EQ(t, add_to_page_cache_locked(dup, &b.m, 1, GFP_KERNEL), -EEXIST);
		KT_EXPECT(t, dup->mapping_ptr == nullptr);
		KT_EXPECT_EQ(t, page_count(dup), 1);
		page_clear(dup, PAGE_LOCKED);
		put_page(dup);

		KT_EXPECT(t, find_get_page(&b.m, 3) == nullptr);
		KT_EXPECT(t, find_get_page(&b.m, 41) == nullptr);
		page* p = find_get_page(&b.m, 5);
		KT_ASSERT(t, p);
		KT_EXPECT_EQ(t, p->index, 5ul);
		KT_EXPECT(t, p->mapping_ptr == &b.m);
		put_page(p);

		struct { unsigned long start; unsigned nr; unsigned gang, contig; unsigned long first; } cases[] = {
			{ 0, 16, 5, 3, 0 }, { 3, 16, 2, 0, 5 }, { 41, 16, 0, 0, 0 }, { 0, 2, 2, 2, 0 }, { 40, 1, 1, 1, 40 },
		};
		for (auto& c : cases) {
			page* pages[16];
			unsigned n = page_cache_gang_lookup(&b.m, c.start, c.nr, pages);
			KT_EXPECT_EQ(t, n, c.gang);
			for (unsigned i = 0; i < n; i++) {
				if (i)
					KT_EXPECT(t, pages[i]->index > pages[i - 1]->index);
				put_page(pages[i]);
			}
			if (n)
				KT_EXPECT_EQ(t, pages[0]->index, c.first);
			n = find_get_pages_contig(&b.m, c.start, c.nr, pages);
			KT_EXPECT_EQ(t, n, c.contig);
			for (unsigned i = 0; i < n; i++) {
				KT_EXPECT_EQ(t, pages[i]->index, c.start + i);
				put_page(pages[i]);
			}
		}

		// Tagged lookups move the index past the last page found only.
		(void)radix_tree_tag_set(&b.m.page_tree, 2, PAGECACHE_TAG_DIRTY);
		(void)radix_tree_tag_set(&b.m.page_tree, 40, PAGECACHE_TAG_DIRTY);
		page* pages[4];
		unsigned long idx = 0;
		unsigned n = find_get_pages_tag(&b.m, &idx, PAGECACHE_TAG_DIRTY, 4, pages);
		KT_EXPECT_EQ(t, n, 2u);
		KT_EXPECT_EQ(t, idx, 41ul);
		for (unsigned i = 0; i < n; i++)
			put_page(pages[i]);
		KT_EXPECT_EQ(t, pages[0]->index, 2ul);
		n = find_get_pages_tag(&b.m, &idx, PAGECACHE_TAG_DIRTY, 4, pages);
		KT_EXPECT_EQ(t, n, 0u);
		KT_EXPECT_EQ(t, idx, 41ul);
		idx = 0;
		KT_EXPECT_EQ(t, find_get_pages_tag(&b.m, &idx, PAGECACHE_TAG_WRITEBACK, 4, pages), 0u);
		KT_EXPECT_EQ(t, idx, 0ul);

		// Removal clears the link and the count; the tag goes with the slot.
		p = find_lock_page(&b.m, 2);
		KT_ASSERT(t, p);
		page_cache_delete_page(p);
		KT_EXPECT(t, p->mapping_ptr == nullptr);
		unlock_page(p);
		put_page(p);    // the cache's reference
		put_page(p);    // ours
		KT_EXPECT_EQ(t, b.m.nrpages, 4ul);
		KT_EXPECT(t, find_get_page(&b.m, 2) == nullptr);
		idx = 0;
		n = find_get_pages_tag(&b.m, &idx, PAGECACHE_TAG_DIRTY, 4, pages);
		KT_EXPECT_EQ(t, n, 1u);
		if (n)
			put_page(pages[0]);

		// A locked page is not waited for by the non-blocking grab.
		p = find_lock_page(&b.m, 0);
		KT_ASSERT(t, p);
		KT_EXPECT(t, grab_cache_page_nowait(&b.m, 0) == nullptr);
		unlock_page(p);
		put_page(p);
		p = grab_cache_page_nowait(&b.m, 7);
		KT_ASSERT(t, p);
		KT_EXPECT(t, page_test(p, PAGE_LOCKED) && p->index == 7);
		unlock_page(p);
		put_page(p);
		p = find_or_create_page(&b.m, 0, GFP_KERNEL);
		KT_ASSERT(t, p);
		KT_EXPECT_EQ(t, b.m.nrpages, 5ul);
		unlock_page(p);
		put_page(p);
	}
	KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_pages);
}

void fill_pattern(char* buf, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
}

char wbuf[5 * 4096], rbuf[6 * 4096];

// Writes at a position, then reads the whole file back: zeros before the
// position (a hole), the pattern after, nothing past the size.
// The read loop's run look-up: neighbours within one leaf of the tree
// only, stopping at the first index not cached, each with a reference.
void test_page_run_stays_in_its_leaf(ktest_ctx* t)
{
	struct { unsigned long start; unsigned nr; unsigned got; } one_page[] = { { 0, 16, 1 }, { 1, 16, 0 } };
	{
		// A single page at index 0 is the tree's root slot: a run of one.
		bare_mapping b;
		KT_ASSERT(t, b.add(t, 0));
		for (auto& c : one_page) {
			page* pages[16];
			unsigned n = find_get_page_run(&b.m, c.start, c.nr, pages);
			KT_EXPECT_EQ(t, n, c.got);
			for (unsigned i = 0; i < n; i++)
				put_page(pages[i]);
		}
	}
	bare_mapping b;
	// 0..99 cached except 70; leaves hold 64 indexes.
	for (unsigned long i = 0; i < 100; i++)
		if (i != 70)
			KT_ASSERT(t, b.add(t, i));
	lru_pagevecs_drain();
	struct { unsigned long start; unsigned nr; unsigned got; } cases[] = {
		{ 0, 16, 16 }, { 60, 16, 4 }, { 63, 16, 1 }, { 64, 16, 6 }, { 70, 16, 0 }, { 71, 16, 16 },
		{ 95, 16, 5 }, { 100, 16, 0 }, { 5000, 16, 0 }, { 10, 3, 3 }, { 10, 1, 1 },
	};
	for (auto& c : cases) {
		page* pages[16];
		unsigned n = find_get_page_run(&b.m, c.start, c.nr, pages);
		KT_EXPECT_EQ(t, n, c.got);
		for (unsigned i = 0; i < n; i++) {
			KT_EXPECT_EQ(t, pages[i]->index, c.start + i);
			KT_EXPECT(t, pages[i]->mapping_ptr == &b.m);
			// The run's reference, the cache's, and nothing else.
			KT_EXPECT_EQ(t, page_count(pages[i]), 2);
			put_page(pages[i]);
		}
		// The held look-up finds the same run and takes no reference; a
		// visitor that refuses a page ends the run there.
		page* held[16];
		{
			preempt_guard no_preempt;
			n = find_page_run_held(&b.m, c.start, c.nr, held);
		}
		KT_EXPECT_EQ(t, n, c.got);
		for (unsigned i = 0; i < n; i++) {
			KT_EXPECT_EQ(t, held[i]->index, c.start + i);
			KT_EXPECT_EQ(t, page_count(held[i]), 1);
		}
		if (c.got > 2) {
			unsigned seen = 0;
			preempt_guard no_preempt;
			n = page_run_held(&b.m, c.start, c.nr, [&](page* p) { return p->index != c.start + 2 && ++seen; });
			KT_EXPECT_EQ(t, n, 2u);
			KT_EXPECT_EQ(t, seen, 2u);
		}
	}
}

// A run of new pages goes in from its first page up to the first index
// already cached, across leaves; the pages after it are left as they came
// (unlocked, in no mapping, only the caller's reference) and the counts
// follow the pages inserted.  On an empty tree the first page is the
// root's own slot and the run goes on past it.
void test_insert_run_stops_at_a_cached_page(ktest_ctx* t)
{
	const unsigned long file_pages = global_page_state(NR_FILE_PAGES);
	struct run_case {
		unsigned long index;
		unsigned nr;
		int got;
	};
	const run_case empty_tree[] = { { 0, 3, 3 } };
	// 66 cached first; leaves hold 64 indexes.
	const run_case around_66[] = {
		{ 60, 10, 6 }, { 66, 4, -EEXIST }, { 67, 4, 4 }, { 61, 3, -EEXIST }, { 127, 2, 2 },
	};
	struct scenario {
		const run_case* cases;
		unsigned nr_cases;
		bool with_66;
	};
	const scenario scenarios[] = { { empty_tree, 1, false }, { around_66, 5, true } };
	for (const scenario& sc : scenarios) {
		bare_mapping b;
		unsigned long cached = 0;
		if (sc.with_66) {
			KT_ASSERT(t, b.add(t, 66));
			cached = 1;
		}
		for (unsigned ci = 0; ci < sc.nr_cases; ci++) {
			const run_case& c = sc.cases[ci];
			page* pages[10];
			for (unsigned i = 0; i < c.nr; i++) {
				pages[i] = alloc_page(GFP_KERNEL);
				KT_ASSERT(t, pages[i]);
			}
			int n = add_to_page_cache_run(pages, c.nr, &b.m, c.index, GFP_KERNEL);
			KT_EXPECT_EQ(t, n, c.got);
			for (unsigned i = 0; i < c.nr; i++) {
				page* p = pages[i];
				page* found = find_get_page(&b.m, c.index + i);
				if (static_cast<int>(i) < n) {
					KT_EXPECT(t, found == p);
					KT_EXPECT(t, page_test(p, PAGE_LOCKED) && p->mapping_ptr == &b.m);
					KT_EXPECT_EQ(t, p->index, c.index + i);
					unlock_page(p);
				} else {
					KT_EXPECT(t, found != p);
					KT_EXPECT(t, !page_test(p, PAGE_LOCKED) && !p->mapping_ptr);
					KT_EXPECT_EQ(t, page_count(p), 1);
				}
				if (found)
					put_page(found);
				put_page(p);
			}
			if (n > 0)
				cached += static_cast<unsigned long>(n);
			KT_EXPECT_EQ(t, b.m.nrpages, cached);
			KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_pages + cached);
		}
	}
	KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_pages);
}

// The insertion that takes the caller's references (read-ahead's): the
// pages inserted hold only the cache's reference and sit on the inactive
// file list once the add vectors are drained, whether the run went
// straight to the list (long) or through the vector (short); those after
// a cached page are left as they came.  Truncation then frees the
// inserted pages (their one reference was the cache's) and every count
// returns.
void test_insert_run_taking_hands_the_references_to_the_cache(ktest_ctx* t)
{
	lru_pagevecs_drain();
	const unsigned long file_pages = global_page_state(NR_FILE_PAGES);
	const unsigned long inactive = global_page_state(NR_INACTIVE_FILE);
	struct run_case {
		unsigned long index;
		unsigned nr;
		int got;
	};
	// 66 cached first, 200 on its own: a short run, a long run stopped by
	// 66, a long run over a leaf boundary.
	const run_case cases[] = { { 10, 3, 3 }, { 50, 20, 16 }, { 120, 16, 16 }, { 66, 4, -EEXIST } };
	{
		bare_mapping b;
		KT_ASSERT(t, b.add(t, 66));
		lru_pagevecs_drain();
		unsigned long cached = 1;
		for (const run_case& c : cases) {
			page* pages[20];
			for (unsigned i = 0; i < c.nr; i++) {
				pages[i] = alloc_page(GFP_KERNEL);
				KT_ASSERT(t, pages[i]);
			}
			const unsigned long before = global_page_state(NR_INACTIVE_FILE);
			int n = add_to_page_cache_run_taking(pages, c.nr, &b.m, c.index, GFP_KERNEL);
			KT_EXPECT_EQ(t, n, c.got);
			lru_pagevecs_drain();
			const unsigned in = n > 0 ? static_cast<unsigned>(n) : 0;
			KT_EXPECT_EQ(t, global_page_state(NR_INACTIVE_FILE), before + in);
			for (unsigned i = 0; i < c.nr; i++) {
				page* p = pages[i];
				if (i < in) {
					KT_EXPECT(t, page_test(p, PAGE_LOCKED) && p->mapping_ptr == &b.m);
					KT_EXPECT(t, page_test(p, PAGE_ON_LRU) && !page_test(p, PAGE_ACTIVE));
					KT_EXPECT_EQ(t, page_count(p), 1);
					unlock_page(p);
				} else {
					KT_EXPECT(t, !page_test(p, PAGE_LOCKED) && !p->mapping_ptr && !page_test(p, PAGE_ON_LRU));
					KT_EXPECT_EQ(t, page_count(p), 1);
					put_page(p);
				}
			}
			cached += in;
			KT_EXPECT_EQ(t, b.m.nrpages, cached);
			KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_pages + cached);
		}
	}
	lru_pagevecs_drain();
	KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_pages);
	KT_EXPECT_EQ(t, global_page_state(NR_INACTIVE_FILE), inactive);
}

// Read-ahead's runs against a truncation of the same mapping: the
// truncation runs between a run's leaves (each leaf is its own section)
// and waits for the locked pages of the run; when both are done and the
// mapping is truncated once more nothing of the runs is left counted.
struct insert_race {
	mapping* m;
	int rounds;
};

void insert_runs_body(void* arg)
{
	auto* r = static_cast<insert_race*>(arg);
	for (int round = 0; round < r->rounds; round++) {
		page* pages[40];
		unsigned k = 0;
		for (; k < 40; k++)
			if (!(pages[k] = alloc_page(GFP_KERNEL)))
				break;
		// 40..47 on: over the leaf boundary at 64.
		unsigned long at = 40 + static_cast<unsigned long>(round % 8);
		int n = add_to_page_cache_run(pages, k, r->m, at, GFP_KERNEL);
		for (int i = 0; i < n; i++) {
			unlock_page(pages[i]);
			if (!(i % 8))
				yield();
		}
		for (unsigned i = 0; i < k; i++)
			put_page(pages[i]);
		yield();
	}
}

void test_truncate_racing_insert_runs_leaves_nothing(ktest_ctx* t)
{
	const unsigned long file_pages = global_page_state(NR_FILE_PAGES);
	{
		bare_mapping b;
		insert_race r = { &b.m, 200 };
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_create(&th, insert_runs_body, &r, "insert_runs"));
		ktest_thread_start(&th);
		while (!completion_done(&th.done)) {
			truncate_inode_pages(&b.m, 0);
			yield();
		}
		ktest_thread_join(&th);
		truncate_inode_pages(&b.m, 0);
		KT_EXPECT_EQ(t, b.m.nrpages, 0ul);
		KT_EXPECT(t, b.m.page_tree.rnode == nullptr);
	}
	KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_pages);
}

void test_read_write_across_pages(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	struct { loff_t pos; size_t len; } cases[] = {
		{ 0, 1 }, { 4095, 2 }, { 4090, 10000 }, { 8192, 4096 }, { 100, 3 * 4096 + 7 }, { 12287, 4097 },
	};
	for (auto& c : cases) {
		int fd = static_cast<int>(sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT | O_TRUNC, 0644));
		KT_ASSERT(t, fd >= 0);
		fill_pattern(wbuf, c.len, static_cast<unsigned>(c.pos));
		KT_EXPECT_EQ(t, sys_lseek(fd, c.pos, SEEK_SET), c.pos);
		KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(wbuf), c.len), static_cast<ssize_t>(c.len));
		loff_t size = c.pos + static_cast<loff_t>(c.len);
		file* f = fget(fd);
		KT_ASSERT(t, f);
		unsigned long pages = f->f_mapping->nrpages;
		KT_EXPECT_EQ(t, pages, static_cast<unsigned long>((size + 4095) / 4096 - c.pos / 4096));
		fput(f);
		KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
		memset(rbuf, 0x55, sizeof(rbuf));
		KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(rbuf), sizeof(rbuf)), static_cast<ssize_t>(size));
		bool zeros = true;
		for (loff_t i = 0; i < c.pos; i++)
			zeros &= rbuf[i] == 0;
		KT_EXPECT(t, zeros);
		KT_EXPECT(t, !memcmp(rbuf + c.pos, wbuf, c.len));
		// At the end: nothing, the position stays, and no page is cached
		// there (the whole read brought the hole's pages in).
		KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(rbuf), 10), 0);
		KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), size);
		f = fget(fd);
		KT_ASSERT(t, f);
		KT_EXPECT_EQ(t, f->f_mapping->nrpages, static_cast<unsigned long>((size + 4095) / 4096));
		fput(f);
		// Across the end: only the bytes up to the size.
		loff_t tail = c.len < 3 ? static_cast<loff_t>(c.len) : 3;
		KT_EXPECT_EQ(t, sys_lseek(fd, size - tail, SEEK_SET), size - tail);
		KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(rbuf), 100), tail);
		KT_EXPECT(t, !memcmp(rbuf, wbuf + c.len - tail, static_cast<size_t>(tail)));
		KT_EXPECT_EQ(t, sys_close(fd), 0);
	}
	// The data outlives every descriptor.
	int fd = static_cast<int>(sys_open(ktest_kbuf("/f"), O_RDONLY, 0));
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_lseek(fd, 12287, SEEK_SET), 12287);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(rbuf), 4097), 4097);
	fill_pattern(wbuf, 4097, 12287);
	KT_EXPECT(t, !memcmp(rbuf, wbuf, 4097));
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

void test_truncate_zeroes_partial_page(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	struct { unsigned long to; unsigned long pages; } cases[] = {
		{ 5000, 2 }, { 8192, 2 }, { 1, 1 }, { 0, 0 }, { 12288, 3 },
	};
	memset(wbuf, 0xAA, 3 * 4096);
	for (auto& c : cases) {
		int fd = static_cast<int>(sys_open(ktest_kbuf("/t"), O_RDWR | O_CREAT | O_TRUNC, 0644));
		KT_ASSERT(t, fd >= 0);
		KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(wbuf), 3 * 4096), 3 * 4096);
		KT_EXPECT_EQ(t, sys_ftruncate(fd, c.to), 0);
		file* f = fget(fd);
		KT_ASSERT(t, f);
		mapping* m = f->f_mapping;
		KT_EXPECT_EQ(t, m->nrpages, c.pages);
		// The page across the new end keeps its head and loses its tail.
		if (c.to % 4096) {
			page* p = find_get_page(m, c.to / 4096);
			KT_ASSERT(t, p);
			const char* k = static_cast<const char*>(kmap(p));
			unsigned off = c.to % 4096;
			bool head = true, tail = true;
			for (unsigned i = 0; i < 4096; i++) {
				if (i < off)
					head &= k[i] == static_cast<char>(0xAA);
				else
					tail &= k[i] == 0;
			}
			kunmap(p);
			put_page(p);
			KT_EXPECT(t, head);
			KT_EXPECT(t, tail);
		}
		fput(f);
		// Growing again reads zeros beyond the old end.
		KT_EXPECT_EQ(t, sys_ftruncate(fd, 3 * 4096), 0);
		KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
		KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(rbuf), 3 * 4096), 3 * 4096);
		bool ok = true;
		for (unsigned long i = 0; i < 3 * 4096; i++)
			ok &= rbuf[i] == (i < c.to ? static_cast<char>(0xAA) : 0);
		KT_EXPECT(t, ok);
		KT_EXPECT_EQ(t, sys_close(fd), 0);
	}
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/t")), 0);
}

void test_truncate_range_rules(ktest_ctx* t)
{
	bare_mapping b;
	truncate_inode_pages(&b.m, 0);      // empty: returns at once
	for (unsigned long i = 0; i < 20; i++)
		KT_ASSERT(t, b.add(t, i));
	// Only pages 4..9 go.
	truncate_inode_pages_range(&b.m, 4 * 4096, 10 * 4096 - 1);
	KT_EXPECT_EQ(t, b.m.nrpages, 14ul);
	for (unsigned long i = 0; i < 20; i++) {
		page* p = find_get_page(&b.m, i);
		KT_EXPECT_EQ(t, p != nullptr, i < 4 || i >= 10);
		if (p)
			put_page(p);
	}
}

void test_invalidate_leaves_dirty_pages(ktest_ctx* t)
{
	bare_mapping b;
	for (unsigned long i = 0; i < 6; i++)
		KT_ASSERT(t, b.add(t, i));
	page* dirty = find_get_page(&b.m, 2);
	KT_ASSERT(t, dirty);
	(void)set_page_dirty(dirty);
	page* held = find_get_page(&b.m, 4);    // in use by someone
	KT_ASSERT(t, held);
	KT_EXPECT_EQ(t, invalidate_mapping_pages(&b.m, 0, ~0ul), 4ul);
	KT_EXPECT_EQ(t, b.m.nrpages, 2ul);
	KT_EXPECT(t, dirty->mapping_ptr == &b.m);
	KT_EXPECT(t, held->mapping_ptr == &b.m);
	put_page(held);
	// The thorough form takes the dirty page too (no launder slot).
	page_clear(dirty, PAGE_DIRTY);
	KT_EXPECT_EQ(t, invalidate_inode_pages2(&b.m), 0);
	KT_EXPECT_EQ(t, b.m.nrpages, 0ul);
	put_page(dirty);
}

void test_lru_queue_and_promotion(ktest_ctx* t)
{
	lru_pagevecs_drain();
	bare_mapping b;
	unsigned long inactive = global_page_state(NR_INACTIVE_FILE);
	unsigned long active = global_page_state(NR_ACTIVE_FILE);
	page* pages[PAGEVEC_SIZE];
	for (unsigned i = 0; i < PAGEVEC_SIZE - 1; i++) {
		pages[i] = b.add(t, i);
		KT_ASSERT(t, pages[i]);
	}
	// Thirteen queued pages are not on a list yet; the fourteenth flushes.
	KT_EXPECT(t, !page_test(pages[0], PAGE_ON_LRU));
	KT_EXPECT_EQ(t, global_page_state(NR_INACTIVE_FILE), inactive);
	pages[PAGEVEC_SIZE - 1] = b.add(t, PAGEVEC_SIZE - 1);
	KT_ASSERT(t, pages[PAGEVEC_SIZE - 1]);
	bool all = true;
	for (page* p : pages)
		all &= page_test(p, PAGE_ON_LRU) && !page_test(p, PAGE_ACTIVE);
	KT_EXPECT(t, all);
	KT_EXPECT_EQ(t, global_page_state(NR_INACTIVE_FILE), inactive + PAGEVEC_SIZE);

	// Two accesses promote an inactive page.
	page* p = pages[3];
	mark_page_accessed(p);
	KT_EXPECT(t, page_test(p, PAGE_REFERENCED) && !page_test(p, PAGE_ACTIVE));
	mark_page_accessed(p);
	KT_EXPECT(t, page_test(p, PAGE_ACTIVE) && !page_test(p, PAGE_REFERENCED));
	KT_EXPECT_EQ(t, global_page_state(NR_ACTIVE_FILE), active + 1);
	KT_EXPECT_EQ(t, page_lru_index(p), static_cast<unsigned>(LRU_ACTIVE_FILE));

	// Only clean, unlocked, inactive pages are queued for rotation.
	page* d = pages[5];
	page_set(d, PAGE_DIRTY);
	int before = page_count(d);
	lru_rotate_to_tail(d);
	KT_EXPECT_EQ(t, page_count(d), before);
	page_clear(d, PAGE_DIRTY);
	lru_rotate_to_tail(d);
	KT_EXPECT_EQ(t, page_count(d), before + 1);
	lru_pagevecs_drain();
	KT_EXPECT_EQ(t, page_count(d), before);
	zone* z = page_zone(d);
	KT_EXPECT(t, z->lru[LRU_INACTIVE_FILE].list.prev == &d->list_link);

	// Truncation takes every page off its list again.
	truncate_inode_pages(&b.m, 0);
	KT_EXPECT_EQ(t, global_page_state(NR_INACTIVE_FILE), inactive);
	KT_EXPECT_EQ(t, global_page_state(NR_ACTIVE_FILE), active);
}

// One access of a page in each place it can be and with or without the
// referenced mark: only a referenced page on the inactive list moves (to
// the active list, losing the mark); every unreferenced page gains the
// mark, wherever it is, and nothing else changes.
void test_mark_page_accessed_by_list_and_mark(ktest_ctx* t)
{
	enum where { QUEUED, INACTIVE, ACTIVE };
	static const struct {
		where at;
		bool referenced;
		bool referenced_after, active_after;
	} cases[] = {
		{ QUEUED, false, true, false },
		{ QUEUED, true, true, false },
		{ INACTIVE, false, true, false },
		{ INACTIVE, true, false, true },
		{ ACTIVE, false, true, true },
		{ ACTIVE, true, true, true },
	};
	for (const auto& c : cases) {
		lru_pagevecs_drain();
		bare_mapping b;
		page* p = b.add(t, 0);
		KT_ASSERT(t, p);
		if (c.at != QUEUED)
			lru_pagevecs_drain();
		if (c.at == ACTIVE) {
			page_set(p, PAGE_REFERENCED);
			mark_page_accessed(p);
			KT_ASSERT(t, page_test(p, PAGE_ACTIVE));
		}
		if (c.referenced)
			page_set(p, PAGE_REFERENCED);
		else
			page_clear(p, PAGE_REFERENCED);
		bool on_lru = page_test(p, PAGE_ON_LRU);
		mark_page_accessed(p);
		KT_EXPECT_EQ(t, page_test(p, PAGE_REFERENCED), c.referenced_after);
		KT_EXPECT_EQ(t, page_test(p, PAGE_ACTIVE), c.active_after);
		KT_EXPECT_EQ(t, page_test(p, PAGE_ON_LRU), on_lru);
		if (on_lru)
			KT_EXPECT_EQ(t, page_lru_index(p),
				static_cast<unsigned>(c.active_after ? LRU_ACTIVE_FILE : LRU_INACTIVE_FILE));
	}
}

void test_writeback_wait_errors(ktest_ctx* t)
{
	bare_mapping b;
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(&b.m, 5, 4), 0);
	mapping_set_error(&b.m, -EIO);
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(&b.m, 0, 10), -EIO);
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(&b.m, 0, 10), 0);
	mapping_set_error(&b.m, -ENOSPC);
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(&b.m, 0, 10), -ENOSPC);
	// A page whose writeback ended with an error reports -EIO.
	page* p = b.add(t, 3);
	KT_ASSERT(t, p);
	page_set(p, PAGE_ERROR);
	page_set(p, PAGE_WRITEBACK);
	(void)radix_tree_tag_set(&b.m.page_tree, 3, PAGECACHE_TAG_WRITEBACK);
	inc_zone_page_state(p, NR_WRITEBACK);
	end_page_writeback(p);
	KT_EXPECT(t, !page_test(p, PAGE_WRITEBACK));
	KT_EXPECT_EQ(t, radix_tree_tagged(&b.m.page_tree, PAGECACHE_TAG_WRITEBACK), 0);
	page_clear(p, PAGE_ERROR);
}

// The write path's run of cached pages (a buffered write of several
// pages): each index is handed out once, with the run's reference; a page
// removed from the cache after the run's look-up is not handed out, a new
// page takes its index; a retry, an index behind the run or past the write
// and another mapping go the ordinary way; a run that found no page lets
// write_begin make one; the pages not handed out go back with the run.
void test_write_run_hands_out_only_pages_still_cached(ktest_ctx* t)
{
	bare_mapping b, other;
	page* cached[20] = {};
	for (unsigned long i = 0; i < 20; i++)
		if (i != 5)
			KT_ASSERT(t, cached[i] = b.add(t, i));
	page* other0 = other.add(t, 0);
	KT_ASSERT(t, other0);
	lru_pagevecs_drain();
	auto grab = [&](mapping* m, unsigned long index) {
		page* p = grab_cache_page_write_begin(m, index, 0);
		KT_EXPECT(t, p && page_test(p, PAGE_LOCKED) && p->mapping_ptr == m && p->index == index);
		if (p) {
			unlock_page(p);
			put_page(p);
		}
		return p;
	};
	KT_EXPECT(t, current->write_run == nullptr);
	{
		page_write_run run(&b.m, 0, 19);
		KT_EXPECT(t, current->write_run == &run);
		KT_EXPECT(t, grab(&b.m, 0) == cached[0]);
		// The run holds 1..4 (5 is missing): the cache's reference and its own.
		for (unsigned long i = 1; i < 5; i++)
			KT_EXPECT_EQ(t, page_count(cached[i]), 2);
		KT_EXPECT(t, grab(&b.m, 0) == cached[0]);
		KT_EXPECT(t, grab(&other.m, 0) == other0);
		{
			// A write of another file inside this one has its own run.
			page_write_run inner(&other.m, 0, 3);
			KT_EXPECT(t, current->write_run == &inner);
			KT_EXPECT(t, grab(&other.m, 0) == other0);
		}
		KT_EXPECT(t, current->write_run == &run);
		KT_EXPECT(t, grab(&b.m, 1) == cached[1]);
		// Page 2 leaves the cache while the run holds it.
		lock_page(cached[2]);
		page_cache_delete_page(cached[2]);
		unlock_page(cached[2]);
		put_page(cached[2]);
		KT_EXPECT_EQ(t, b.m.nrpages, 18ul);
		// What write_begin gets is a page in the cache at 2 (the frame
		// freed may come back as it).
		page* fresh = grab(&b.m, 2);
		KT_EXPECT_EQ(t, b.m.nrpages, 19ul);
		KT_EXPECT(t, find_get_page(&b.m, 2) == fresh);
		put_page(fresh);
		// The step past the run (5, not cached) releases 3 and 4, never
		// handed out, and its look-up's miss lets write_begin make 5.
		KT_EXPECT_EQ(t, page_count(cached[4]), 2);
		KT_EXPECT(t, grab(&b.m, 5));
		KT_EXPECT_EQ(t, page_count(cached[3]), 1);
		KT_EXPECT_EQ(t, page_count(cached[4]), 1);
		KT_EXPECT_EQ(t, b.m.nrpages, 20ul);
		// The next step takes 6..19 in one run.
		KT_EXPECT(t, grab(&b.m, 6) == cached[6]);
		KT_EXPECT_EQ(t, page_count(cached[19]), 2);
		// Behind the run, or past the write: the ordinary look-up.
		KT_EXPECT(t, grab(&b.m, 3) == cached[3]);
		page* past = grab(&b.m, 30);
		KT_EXPECT(t, past && past->index == 30);
		KT_EXPECT(t, grab(&b.m, 7) == cached[7]);
	}
	KT_EXPECT(t, current->write_run == nullptr);
	for (unsigned long i = 8; i < 20; i++)
		KT_EXPECT_EQ(t, page_count(cached[i]), 1);
}

unsigned long pages_allocated()
{
	unsigned long sum = 0;
	for (unsigned z = 0; z < MAX_NR_ZONES; z++)
		sum += vm_event_states[PGALLOC_DMA + z];
	return sum;
}

// A write_begin of a page wholly past the end of the file makes and inserts
// its page before any look-up; a page already cached there (left by a
// failed write, or not yet removed by a truncation) makes the insertion
// fail with -EEXIST, and that page, locked, is what write_begin hands out:
// the page it made is given back.  Inside the file the look-up comes first
// and nothing is allocated for a cached page.
void test_write_begin_past_the_end_falls_back_to_the_cached_page(ktest_ctx* t)
{
	bare_mapping b;
	inode* host = kzalloc_obj<inode>(GFP_KERNEL);
	KT_ASSERT(t, host);
	b.m.host = host;
	host->i_size = 3 * PAGE_SIZE + 100;   // the end of the file inside page 3
	page* cached2 = b.add(t, 2);
	page* cached6 = b.add(t, 6);
	page* cached9 = b.add(t, 9);
	KT_ASSERT(t, cached2 && cached6 && cached9);
	lru_pagevecs_drain();
	struct step {
		unsigned long index;
		page* cached;            // the page write_begin must hand out, or null for a new one
		bool in_run;             // inside a write's run
		bool allocates;          // a page is allocated on the way
	};
	const step steps[] = {
		{ 2, cached2, false, false },  // inside the file, cached: the look-up
		{ 3, nullptr, false, true },   // the page holding the end: looked up, then made
		{ 6, cached6, false, true },   // past the end, cached: made, refused, looked up
		{ 7, nullptr, false, true },   // past the end, not cached: made and inserted
		{ 2, cached2, true, false },
		{ 9, cached9, true, true },
		{ 10, nullptr, true, true },
	};
	const unsigned long file_pages = global_page_state(NR_FILE_PAGES);
	unsigned long made = 0;
	for (const step& s : steps) {
		unsigned long nr = b.m.nrpages, allocated = pages_allocated();
		int count = s.cached ? page_count(s.cached) : 0;
		page* p;
		if (s.in_run) {
			page_write_run run(&b.m, 0, 15);
			p = grab_cache_page_write_begin(&b.m, s.index, 0);
		} else {
			p = grab_cache_page_write_begin(&b.m, s.index, 0);
		}
		KT_ASSERT(t, p);
		KT_EXPECT(t, page_test(p, PAGE_LOCKED) && p->mapping_ptr == &b.m && p->index == s.index);
		KT_EXPECT_EQ(t, (pages_allocated() != allocated), s.allocates);
		if (s.cached) {
			KT_EXPECT(t, p == s.cached);
			KT_EXPECT_EQ(t, page_count(p), count + 1);
			KT_EXPECT_EQ(t, b.m.nrpages, nr);
		} else {
			KT_EXPECT_EQ(t, b.m.nrpages, nr + 1);
			made++;
		}
		KT_EXPECT(t, find_get_page(&b.m, s.index) == p);
		put_page(p);
		unlock_page(p);
		put_page(p);
	}
	// The pages refused went back: only the new ones are file pages.
	lru_pagevecs_drain();
	KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_pages + made);
	b.m.host = nullptr;
	kfree(host);
}

struct lock_waiter {
	mapping* m;
	volatile int got;
};

void lock_waiter_fn(void* arg)
{
	auto* w = static_cast<lock_waiter*>(arg);
	page* p = find_lock_page(w->m, 0);
	w->got = p && page_test(p, PAGE_LOCKED) ? 1 : -1;
	if (p) {
		unlock_page(p);
		put_page(p);
	}
}

// A locked page puts a second locker to sleep until unlock_page wakes it.
void test_page_lock_sleeps_until_unlock(ktest_ctx* t)
{
	bare_mapping b;
	KT_ASSERT(t, b.add(t, 0));
	page* p = find_lock_page(&b.m, 0);
	KT_ASSERT(t, p);
	lock_waiter w = { &b.m, 0 };
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, lock_waiter_fn, &w, "ktest_pagelock"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	KT_EXPECT_EQ(t, w.got, 0);
	// The sleeper is counted, so unlocks look at the hashed queue.
	KT_EXPECT_EQ(t, atomic_read(&page_lock_waiters), 1);
	unlock_page(p);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, w.got, 1);
	KT_EXPECT(t, !page_test(p, PAGE_LOCKED));
	KT_EXPECT_EQ(t, atomic_read(&page_lock_waiters), 0);
	put_page(p);
}

struct unlock_waiter {
	page* p;
	volatile int done;
};

void unlock_waiter_fn(void* arg)
{
	auto* w = static_cast<unlock_waiter*>(arg);
	wait_on_page_locked(w->p);
	w->done = page_test(w->p, PAGE_LOCKED) ? -1 : 1;
}

// A task waiting for a page to be unlocked (not to lock it) is counted as
// a lock waiter too: an unlock of another page does not end its wait, the
// unlock of its page does.
void test_unlock_wakes_a_waiter_for_the_unlocked_page(ktest_ctx* t)
{
	bare_mapping b;
	KT_ASSERT(t, b.add(t, 0));
	KT_ASSERT(t, b.add(t, 1));
	page* p = find_lock_page(&b.m, 0);
	page* q = find_lock_page(&b.m, 1);
	KT_ASSERT(t, p && q);
	unlock_waiter w = { p, 0 };
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, unlock_waiter_fn, &w, "ktest_unlockwait"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	KT_EXPECT_EQ(t, atomic_read(&page_lock_waiters), 1);
	// Its page is named: the unlock of q has nobody to wake.
	KT_EXPECT(t, page_lock_waited == p);
	unlock_page(q);
	ktest_yield();
	KT_EXPECT_EQ(t, w.done, 0);
	unlock_page(p);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, w.done, 1);
	KT_EXPECT_EQ(t, atomic_read(&page_lock_waiters), 0);
	put_page(p);
	put_page(q);
}

// Waiters for two pages: the name of the first page's waiter gives way
// to "any page", so the unlock of the second page, which the first
// waiter's name would skip, wakes its waiter; the name stays "any" while
// a waiter is left, and the last one out clears the count.
void test_unlock_wakes_the_waiter_of_a_second_waited_page(ktest_ctx* t)
{
	bare_mapping b;
	KT_ASSERT(t, b.add(t, 0));
	KT_ASSERT(t, b.add(t, 1));
	page* p = find_lock_page(&b.m, 0);
	page* q = find_lock_page(&b.m, 1);
	KT_ASSERT(t, p && q);
	unlock_waiter wp = { p, 0 }, wq = { q, 0 };
	ktest_thread tp, tq;
	KT_ASSERT(t, ktest_thread_run(&tp, unlock_waiter_fn, &wp, "ktest_unlockwp"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(tp.task); }));
	KT_EXPECT(t, page_lock_waited == p);
	KT_ASSERT(t, ktest_thread_run(&tq, unlock_waiter_fn, &wq, "ktest_unlockwq"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(tq.task); }));
	KT_EXPECT_EQ(t, atomic_read(&page_lock_waiters), 2);
	KT_EXPECT(t, page_lock_waited == nullptr);
	unlock_page(q);
	ktest_thread_join(&tq);
	KT_EXPECT_EQ(t, wq.done, 1);
	KT_EXPECT_EQ(t, wp.done, 0);
	KT_EXPECT_EQ(t, atomic_read(&page_lock_waiters), 1);
	KT_EXPECT(t, page_lock_waited == nullptr);
	unlock_page(p);
	ktest_thread_join(&tp);
	KT_EXPECT_EQ(t, wp.done, 1);
	KT_EXPECT_EQ(t, atomic_read(&page_lock_waiters), 0);
	put_page(p);
	put_page(q);
}

int congested_cb(void* data, int bits) { return *static_cast<int*>(data) & bits; }

void test_backing_dev_state(ktest_ctx* t)
{
	backing_dev_info b = {};
	KT_EXPECT_EQ(t, bdi_init(&b), 0);
	KT_EXPECT_EQ(t, b.max_ratio, 100u);
	int pins = debugfs_pin_count();
	KT_EXPECT_EQ(t, bdi_register(&b, nullptr, "first"), 0);
	// Its debugfs directory and "stats" file; a second registration adds none.
	KT_EXPECT(t, b.debug_dir && b.debug_stats);
	KT_EXPECT_EQ(t, debugfs_pin_count(), pins + 2);
	KT_EXPECT_EQ(t, bdi_register(&b, nullptr, "second"), 0);
	KT_EXPECT_STREQ(t, b.name, "first");
	KT_EXPECT_EQ(t, debugfs_pin_count(), pins + 2);
	set_bdi_congested(&b, BLK_RW_SYNC);
	KT_EXPECT(t, bdi_write_congested(&b) && !bdi_read_congested(&b));
	set_bdi_congested(&b, BLK_RW_ASYNC);
	clear_bdi_congested(&b, BLK_RW_SYNC);
	KT_EXPECT(t, !bdi_write_congested(&b) && bdi_read_congested(&b));
	// A congestion callback is asked instead of the state bits.
	int state = 1 << BDI_STATE_WRITE_CONGESTED;
	b.congested_fn = congested_cb;
	b.congested_data = &state;
	KT_EXPECT(t, bdi_write_congested(&b) && !bdi_read_congested(&b));
	bdi_destroy(&b);
	KT_EXPECT(t, b.name[0] == 0);
	KT_EXPECT(t, !b.debug_dir && !b.debug_stats);
	KT_EXPECT_EQ(t, debugfs_pin_count(), pins);
}

struct clear_later {
	backing_dev_info* bdi;
	int direction;
};

void clear_congestion_fn(unsigned long data)
{
	auto* c = reinterpret_cast<clear_later*>(data);
	clear_bdi_congested(c->bdi, c->direction);
}

// congestion_wait returned at once, so every write-back loop that waits
// for a congested device to drain spun instead.  It must sleep until some
// device's congestion in its direction is cleared (ticks left) or its time
// runs out (0); clearing the other direction does not end it.
void congestion_wait_returned_before_the_congestion_cleared(ktest_ctx* t)
{
	backing_dev_info b = {};
	KT_ASSERT_EQ(t, bdi_init(&b), 0);
	static const struct {
		int cleared;     // direction the timer clears
		long timeout;
		bool early;      // woken before the timeout
	} rows[] = {
		{ BLK_RW_SYNC, 2000, true },
		{ BLK_RW_ASYNC, 40, false },
	};
	for (const auto& r : rows) {
		set_bdi_congested(&b, BLK_RW_SYNC);
		set_bdi_congested(&b, BLK_RW_ASYNC);
		clear_later c = { &b, r.cleared };
		wheel_timer tm;
		setup_timer(&tm, clear_congestion_fn, reinterpret_cast<unsigned long>(&c));
		unsigned long start = jiffies;
		(void)mod_timer(&tm, start + 10);
		long left = congestion_wait(BLK_RW_SYNC, r.timeout);
		long slept = static_cast<long>(jiffies - start);
		(void)del_timer_sync(&tm);
		KT_EXPECT(t, slept >= 10);
		if (r.early) {
			KT_EXPECT(t, left > 0);
			KT_EXPECT(t, !bdi_write_congested(&b));
		} else {
			KT_EXPECT_EQ(t, left, 0);
			KT_EXPECT(t, slept >= r.timeout);
			KT_EXPECT(t, !bdi_read_congested(&b) && bdi_write_congested(&b));
		}
	}
	clear_bdi_congested(&b, BLK_RW_SYNC);
	clear_bdi_congested(&b, BLK_RW_ASYNC);
	bdi_destroy(&b);
}

// ramfs pages are the only copy: never written back nor reclaimed.
void test_ramfs_mapping_setup(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/m"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	mapping* m = f->f_mapping;
	KT_EXPECT(t, m == &m->host->i_data);
	KT_EXPECT(t, mapping_unevictable(m));
	KT_EXPECT_EQ(t, m->backing_dev->capabilities, 0xFFu);
	KT_EXPECT_EQ(t, m->backing_dev->ra_pages, 0ul);
	KT_EXPECT_EQ(t, mapping_gfp_mask(m), GFP_HIGHUSER);
	KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("x"), 1), 1);
	page* p = find_get_page(m, 0);
	KT_ASSERT(t, p);
	KT_EXPECT(t, page_test(p, PAGE_DIRTY) && page_test(p, PAGE_UPTODATE));
	KT_EXPECT_EQ(t, radix_tree_tagged(&m->page_tree, PAGECACHE_TAG_DIRTY), 0);
	put_page(p);
	// Cheap invalidation leaves the dirty page.
	KT_EXPECT_EQ(t, invalidate_mapping_pages(m, 0, ~0ul), 0ul);
	KT_EXPECT_EQ(t, filemap_write_and_wait(m), 0);
	fput(f);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/m")), 0);
}

} // namespace

// A reader killed while it waits for the lock of a page another task
// holds ends its read with -EINTR and leaves the lock alone.  It went on
// as if it held the lock: it read the page through the filesystem and
// unlocked it under its owner (stress-ng's iomix, killed at its end in a
// sendfile from ext3: "Kernel BUG" in unlock_page).
struct killed_reader {
	ktest_thread th;
	int fd;
	volatile bool ready;
	ssize_t result;
};

void killed_reader_body(void* p)
{
	auto* r = static_cast<killed_reader*>(p);
	// Kernel threads ignore every signal; this one must die of SIGKILL.
	unsigned long fl = spin_lock_irqsave(&current->sighand->siglock);
	current->sighand->action[SIGKILL - 1].handler = SIG_DFL;
	spin_unlock_irqrestore(&current->sighand->siglock, fl);
	r->ready = true;
	r->result = sys_pread64(r->fd, ktest_kbuf(rbuf), 4096, 4096);
}

void test_killed_lock_wait_of_a_read_unlocked_the_owners_page(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = static_cast<int>(sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT | O_TRUNC, 0644));
	KT_ASSERT(t, fd >= 0);
	fill_pattern(wbuf, 2 * 4096, 7);
	KT_ASSERT_EQ(t, sys_write(fd, ktest_kbuf(wbuf), 2 * 4096), 2 * 4096);
	file* f = fget(fd);
	KT_ASSERT(t, f);
	// Page 1 locked and not up to date, as while its read is in flight.
	page* pg = find_lock_page(f->f_mapping, 1);
	KT_ASSERT(t, pg);
	page_clear(pg, PAGE_UPTODATE);
	killed_reader r = {};
	r.fd = fd;
	r.result = 1;
	bool started = ktest_thread_run(&r.th, killed_reader_body, &r, "ktest_reader");
	KT_EXPECT(t, started);
	if (started) {
		KT_EXPECT(t, ktest_wait_until([&] { return r.ready && ktest_task_sleeps(r.th.task); }));
		KT_EXPECT_EQ(t, send_sig(SIGKILL, r.th.task, 1), 0);
		ktest_thread_join(&r.th);
		KT_EXPECT_EQ(t, r.result, static_cast<ssize_t>(-EINTR));
	}
	KT_EXPECT(t, page_test(pg, PAGE_LOCKED));
	KT_EXPECT(t, !page_test(pg, PAGE_UPTODATE));
	page_set(pg, PAGE_UPTODATE);
	if (page_test(pg, PAGE_LOCKED))
		unlock_page(pg);
	put_page(pg);
	fput(f);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

KTEST_SUITE(pagecache,
	KTEST_CASE(test_backing_dev_state),
	KTEST_CASE(congestion_wait_returned_before_the_congestion_cleared),
	KTEST_CASE(test_ramfs_mapping_setup),
	KTEST_CASE(test_page_lock_sleeps_until_unlock),
	KTEST_CASE(test_unlock_wakes_a_waiter_for_the_unlocked_page),
	KTEST_CASE(test_unlock_wakes_the_waiter_of_a_second_waited_page),
	KTEST_CASE(test_insert_lookup_tags),
	KTEST_CASE(test_page_run_stays_in_its_leaf),
	KTEST_CASE(test_insert_run_stops_at_a_cached_page),
	KTEST_CASE(test_insert_run_taking_hands_the_references_to_the_cache),
	KTEST_CASE(test_truncate_racing_insert_runs_leaves_nothing),
	KTEST_CASE(test_write_run_hands_out_only_pages_still_cached),
	KTEST_CASE(test_write_begin_past_the_end_falls_back_to_the_cached_page),
	KTEST_CASE(test_read_write_across_pages),
	KTEST_CASE(test_truncate_zeroes_partial_page),
	KTEST_CASE(test_truncate_range_rules),
	KTEST_CASE(test_invalidate_leaves_dirty_pages),
	KTEST_CASE(test_lru_queue_and_promotion),
	KTEST_CASE(test_mark_page_accessed_by_list_and_mark),
	KTEST_CASE(test_writeback_wait_errors),
	KTEST_CASE(test_killed_lock_wait_of_a_read_unlocked_the_owners_page));
