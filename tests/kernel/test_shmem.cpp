// tmpfs files inside the kernel: the sizes an unlinked file may be set up
// with and the commit charge it carries, holes that kernel readers fill,
// and the answer reclaim gets from a page that has nowhere to go.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/hugetlb.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/shmem_fs.h>
#include <zuvex/stat_user.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/vmscan.h>
#include <zuvex/cred.h>
#include <zuvex/writeback.h>
#include <zuvex/fcntl.h>
#include <zuvex/mount.h>
#include <zuvex/syscalls.h>
#include "ktest_threads.h"
#include "private_ns.h"

namespace {

void setup_sizes_and_commit_charge(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("neg", -1, 0)), -EINVAL);
	KT_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("big", static_cast<loff_t>(SHMEM_MAX_BYTES) + 4096, SHMEM_NO_RESERVE)),
		-EINVAL);
	file* f = shmem_file_setup("max", static_cast<loff_t>(SHMEM_MAX_BYTES), SHMEM_NO_RESERVE);
	KT_ASSERT(t, !IS_ERR(f));
	fput(f);
	// The whole size is charged at once and given back with the file; a
	// no-reserve file is charged page by page.
	long before = vm_committed_pages;
	f = shmem_file_setup("charged", 100 * 4096, 0);
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, vm_committed_pages, before + 100);
	fput(f);
	KT_EXPECT_EQ(t, vm_committed_pages, before);
	f = shmem_file_setup("paged", 100 * 4096, SHMEM_NO_RESERVE);
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, vm_committed_pages, before);
	page* p = nullptr;
	KT_EXPECT_EQ(t, shmem_find_or_alloc_page(f->f_mapping->host, 3, &p, SGP_WRITE, nullptr), 0);
	KT_ASSERT(t, p);
	unlock_page(p);
	put_page(p);
	KT_EXPECT_EQ(t, vm_committed_pages, before + 1);
	fput(f);
	KT_EXPECT_EQ(t, vm_committed_pages, before);
}

// A user read of a hole leaves it a hole; a kernel reader's read fills it.
void kernel_read_of_a_hole_allocates(ktest_ctx* t)
{
	file* f = shmem_file_setup("holes", 8 * 4096, SHMEM_NO_RESERVE);
	KT_ASSERT(t, !IS_ERR(f));
	mapping* m = f->f_mapping;
	static char buf[4096];
	loff_t pos = 4096;
	{
		addr_limit_guard g(KERNEL_DS);
		KT_EXPECT_EQ(t, vfs_read(f, ktest_kbuf(buf), sizeof(buf), &pos), 4096);
	}
	KT_EXPECT_EQ(t, m->nrpages, 1ul);
	page* p = find_get_page(m, 1);
	KT_ASSERT(t, p);
	KT_EXPECT(t, page_test(p, PAGE_DIRTY));
	KT_EXPECT(t, page_test(p, PAGE_UPTODATE));
	put_page(p);
	fput(f);
}

// On a full tmpfs a kernel reader cannot have pages made for the holes it
// reads through: the holes still read as zeroes and the read is whole,
// not cut short at the first hole with the data behind it unread.
void kernel_read_across_holes_of_a_full_tmpfs_is_not_short(ktest_ctx* t)
{
	constexpr unsigned FILE_PAGES = 24;
	static const unsigned data_pages[] = { 0, 5, 17, 23 };
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, ktest_kbuf("nr_blocks=8")),
		0);
	static char page_buf[PAGE_CACHE_SIZE];
	long fd = sys_open(ktest_kbuf("/t/sparse"), O_CREAT | O_RDWR, 0600);
	KT_ASSERT(t, fd >= 0);
	const unsigned sf = static_cast<unsigned>(fd);
	KT_ASSERT_EQ(t, sys_ftruncate(sf, FILE_PAGES * PAGE_CACHE_SIZE), 0);
	for (unsigned pg : data_pages) {
		memset(page_buf, 'a' + static_cast<int>(pg), sizeof(page_buf));
		KT_ASSERT_EQ(t, sys_pwrite64(sf, ktest_kbuf(page_buf), sizeof(page_buf), pg * PAGE_CACHE_SIZE),
			static_cast<ssize_t>(sizeof(page_buf)));
	}
	// Another file takes every block left.
	fd = sys_open(ktest_kbuf("/t/filler"), O_CREAT | O_RDWR, 0600);
	KT_ASSERT(t, fd >= 0);
	const unsigned ff = static_cast<unsigned>(fd);
	ssize_t w = 0;
	for (unsigned k = 0; k < 16 && (w = sys_write(ff, ktest_kbuf(page_buf), sizeof(page_buf))) > 0; k++)
		;
	KT_ASSERT_EQ(t, w, -ENOSPC);
	static char got[FILE_PAGES * PAGE_CACHE_SIZE];
	memset(got, 0x55, sizeof(got));
	file* f = fget(sf);
	KT_ASSERT(t, f);
	loff_t pos = 0;
	ssize_t r;
	{
		addr_limit_guard g(KERNEL_DS);
		r = vfs_read(f, ktest_kbuf(got), sizeof(got), &pos);
	}
	fput(f);
	KT_EXPECT_EQ(t, r, static_cast<ssize_t>(sizeof(got)));
	KT_EXPECT_EQ(t, pos, static_cast<loff_t>(sizeof(got)));
	unsigned bad = 0;
	for (unsigned pg = 0; pg < FILE_PAGES; pg++) {
		char want = 0;
		for (unsigned d : data_pages)
			if (d == pg)
				want = static_cast<char>('a' + pg);
		for (unsigned i = 0; i < PAGE_CACHE_SIZE; i++)
			bad += got[pg * PAGE_CACHE_SIZE + i] != want;
	}
	KT_EXPECT_EQ(t, bad, 0u);
	KT_EXPECT_EQ(t, sys_close(ff), 0);
	KT_EXPECT_EQ(t, sys_close(sf), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/t/filler")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/t/sparse")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
}

// No swap: under reclaim the page stays locked, dirty and active.
void writepage_keeps_pages_under_reclaim(ktest_ctx* t)
{
	file* f = shmem_file_setup("reclaim", 4096, SHMEM_NO_RESERVE);
	KT_ASSERT(t, !IS_ERR(f));
	mapping* m = f->f_mapping;
	page* p = nullptr;
	KT_ASSERT_EQ(t, shmem_find_or_alloc_page(m->host, 0, &p, SGP_DIRTY, nullptr), 0);
	writeback_request reclaim = {};
	reclaim.flags = WB_FOR_RECLAIM;
	page_clear(p, PAGE_DIRTY);
	KT_EXPECT_EQ(t, m->a_ops->writepage(p, &reclaim), WRITEPAGE_KEEP_ACTIVE);
	KT_EXPECT(t, page_test(p, PAGE_LOCKED));
	KT_EXPECT(t, page_test(p, PAGE_DIRTY));
	writeback_request plain = {};
	KT_EXPECT_EQ(t, m->a_ops->writepage(p, &plain), 0);
	KT_EXPECT(t, !page_test(p, PAGE_LOCKED));
	KT_EXPECT(t, page_test(p, PAGE_DIRTY));
	put_page(p);
	KT_EXPECT_EQ(t, m->nrpages, 1ul);
	fput(f);
}

// A System V huge-page segment's file: unlinked from the start, of the size
// asked for, its pages reserved until the file goes.
void hugetlb_shm_file_is_unlinked_and_reserved(ktest_ctx* t)
{
	hstate* h = hugetlb_default_state();
	if (!h || h->pool_free < 2) {
		KT_EXPECT(t, IS_ERR(hugetlbfs_create_shm_file("SYSV00000001", 2 * HPAGE_SIZE, 0)));
		return;
	}
	unsigned long resv = h->pool_reserved;
	file* f = hugetlbfs_create_shm_file("SYSV00000001", 2 * HPAGE_SIZE, 0);
	KT_ASSERT(t, !IS_ERR(f));
	inode* ino = f->f_path.dentry->d_inode;
	KT_EXPECT_EQ(t, ino->i_nlink, 0u);
	KT_EXPECT_EQ(t, ino->i_size, static_cast<loff_t>(2 * HPAGE_SIZE));
	KT_EXPECT_EQ(t, h->pool_reserved, resv + 2);
	fput(f);
	KT_EXPECT_EQ(t, h->pool_reserved, resv);
}

// A locked segment's pages are kept from reclaim: found on the lists
// they go to the unevictable one, and an unlock with the user sends them
// back.  An unlock without the user changes nothing.
void shm_lock_keeps_pages_unevictable(ktest_ctx* t)
{
	file* f = shmem_file_setup("locked", 4 * 4096, SHMEM_NO_RESERVE);
	KT_ASSERT(t, !IS_ERR(f));
	mapping* m = f->f_mapping;
	page* p = nullptr;
	KT_ASSERT_EQ(t, shmem_find_or_alloc_page(m->host, 0, &p, SGP_DIRTY, nullptr), 0);
	unlock_page(p);
	lru_pagevecs_drain();
	user_account* user = current_cred()->account;
	unsigned long before = global_page_state(NR_UNEVICTABLE);
	KT_EXPECT_EQ(t, shmem_set_locked(f, 1, user), 0);
	KT_EXPECT_EQ(t, shmem_set_locked(f, 1, user), 0);      // twice: still once
	KT_EXPECT(t, mapping_unevictable(m));
	KT_EXPECT_EQ(t, page_is_evictable(p, nullptr), 0);
	KT_ASSERT_EQ(t, lru_isolate_page(p), 0);
	lru_putback_page(p);
	KT_EXPECT(t, page_test(p, PAGE_UNEVICTABLE));
	KT_EXPECT_EQ(t, global_page_state(NR_UNEVICTABLE), before + 1);
	KT_EXPECT_EQ(t, shmem_set_locked(f, 0, nullptr), 0);
	KT_EXPECT(t, mapping_unevictable(m));
	KT_EXPECT_EQ(t, shmem_set_locked(f, 0, user), 0);
	KT_EXPECT(t, !mapping_unevictable(m));
	KT_EXPECT(t, !page_test(p, PAGE_UNEVICTABLE));
	KT_EXPECT_EQ(t, global_page_state(NR_UNEVICTABLE), before);
	KT_EXPECT_EQ(t, page_is_evictable(p, nullptr), 1);
	put_page(p);
	fput(f);
}

// A write that covers a whole new page gets it unzeroed; a copy that stops
// short (a source page gone under the write) must leave zeroes after the
// bytes it copied, never what the page held before, and the page up to
// date once unlocked.
void short_copy_into_a_whole_page_write_leaves_zeroes(ktest_ctx* t)
{
	static const unsigned copied_cases[] = { 0, 100, 4095 };
	for (unsigned copied : copied_cases) {
		file* f = shmem_file_setup("whole", 0, SHMEM_NO_RESERVE);
		KT_ASSERT(t, !IS_ERR(f));
		mapping* m = f->f_mapping;
		page* p = nullptr;
		void* fsdata = nullptr;
		KT_ASSERT_EQ(t, pagecache_write_begin(f, m, 0, PAGE_CACHE_SIZE, 0, &p, &fsdata), 0);
		KT_ASSERT(t, p);
		char* kaddr = static_cast<char*>(kmap(p));
		memset(kaddr, 0xaa, PAGE_CACHE_SIZE);      // what a recycled page may hold
		memset(kaddr, 'x', copied);
		kunmap(p);
		KT_EXPECT_EQ(t, pagecache_write_end(f, m, 0, PAGE_CACHE_SIZE, copied, p, fsdata), static_cast<int>(copied));
		KT_EXPECT_EQ(t, m->host->i_size, static_cast<loff_t>(copied));
		p = find_get_page(m, 0);
		KT_ASSERT(t, p);
		KT_EXPECT(t, page_test(p, PAGE_UPTODATE));
		KT_EXPECT(t, !page_test(p, PAGE_LOCKED));
		kaddr = static_cast<char*>(kmap(p));
		unsigned bad = 0;
		for (unsigned i = 0; i < PAGE_CACHE_SIZE; i++)
			bad += kaddr[i] != (i < copied ? 'x' : 0);
		kunmap(p);
		KT_EXPECT_EQ(t, bad, 0u);
		put_page(p);
		fput(f);
	}
}

// A rewrite of cached pages goes a run at a time.  The run must stop at a
// page the file no longer has (a hole: it is made, and charged to the
// mount, on the way) and at a page another task holds locked (the write
// waits for it there, with the pages before it written and the ones after
// it untouched), and every byte ends up rewritten.
constexpr unsigned REWRITE_PAGES = 8, REWRITE_MIDDLE = 3;
char rewrite_buf[REWRITE_PAGES * PAGE_CACHE_SIZE];

struct rewrite_job {
	unsigned fd;
	ssize_t result;
};

void rewrite_whole_file(void* arg)
{
	auto* job = static_cast<rewrite_job*>(arg);
	job->result = sys_pwrite64(job->fd, ktest_kbuf(rewrite_buf), sizeof(rewrite_buf), 0);
}

// The pages of f from 0 that hold nothing but c.
unsigned pages_holding(mapping* m, char c)
{
	unsigned n = 0;
	for (; n < REWRITE_PAGES; n++) {
		page* p = find_get_page(m, n);
		if (!p)
			break;
		const char* a = static_cast<const char*>(kmap(p));
		unsigned bad = 0;
		for (unsigned i = 0; i < PAGE_CACHE_SIZE; i++)
			bad += a[i] != c;
		kunmap(p);
		put_page(p);
		if (bad)
			break;
	}
	return n;
}

void rewrite_run_stops_at_a_hole_or_a_locked_page(ktest_ctx* t)
{
	struct rewrite_case {
		const char* name;
		const char* options;
		bool hole;               // the middle page is not in the file
		bool locked;             // another task holds the middle page
		ssize_t written;
		unsigned long free_after;
	};
	// nr_blocks=8 holds the whole file: with a hole, 1 block is left for it.
	static const rewrite_case cases[] = {
		{ "cached", "nr_blocks=8", false, false, sizeof(rewrite_buf), 0 },
		{ "hole", "nr_blocks=8", true, false, sizeof(rewrite_buf), 0 },
		{ "hole-full", "nr_blocks=7", true, false, REWRITE_MIDDLE * PAGE_CACHE_SIZE, 0 },
		{ "locked", "nr_blocks=8", false, true, sizeof(rewrite_buf), 0 },
	};
	for (const rewrite_case& c : cases) {
		const int failures_before = t->failures;
		private_ns ns(t);
		KT_ASSERT(t, ns.ok());
		KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
		KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, ktest_kbuf(c.options)),
			0);
		long fd = sys_open(ktest_kbuf("/t/f"), O_CREAT | O_RDWR, 0600);
		KT_ASSERT(t, fd >= 0);
		const unsigned uf = static_cast<unsigned>(fd);
		memset(rewrite_buf, 'a', sizeof(rewrite_buf));
		KT_ASSERT_EQ(t, sys_ftruncate(uf, sizeof(rewrite_buf)), 0);
		for (unsigned pg = 0; pg < REWRITE_PAGES; pg++)
			if (!c.hole || pg != REWRITE_MIDDLE)
				KT_ASSERT_EQ(t, sys_pwrite64(uf, ktest_kbuf(rewrite_buf), PAGE_CACHE_SIZE, pg * PAGE_CACHE_SIZE),
					static_cast<ssize_t>(PAGE_CACHE_SIZE));
		file* f = fget(uf);
		KT_ASSERT(t, f);
		mapping* m = f->f_mapping;
		fput(f);
		KT_EXPECT_EQ(t, m->nrpages, c.hole ? REWRITE_PAGES - 1ul : REWRITE_PAGES * 1ul);
		memset(rewrite_buf, 'b', sizeof(rewrite_buf));
		rewrite_job job = { uf, 0 };
		if (c.locked) {
			page* held = find_lock_page(m, REWRITE_MIDDLE);
			KT_ASSERT(t, held);
			ktest_thread th;
			KT_ASSERT(t, ktest_thread_run(&th, rewrite_whole_file, &job, "rewrite"));
			KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
			// Waiting on the middle page: what comes before it is written,
			// the held page and what follows are not.
			KT_EXPECT_EQ(t, pages_holding(m, 'b'), REWRITE_MIDDLE);
			char first_after = 0;
			{
				const char* a = static_cast<const char*>(kmap(held));
				first_after = a[0];
				kunmap(held);
			}
			KT_EXPECT_EQ(t, first_after, 'a');
			unlock_page(held);
			put_page(held);
			ktest_thread_join(&th);
		} else {
			rewrite_whole_file(&job);
		}
		KT_EXPECT_EQ(t, job.result, c.written);
		const unsigned want_b = static_cast<unsigned>(c.written / PAGE_CACHE_SIZE);
		KT_EXPECT_EQ(t, pages_holding(m, 'b'), want_b);
		if (want_b < REWRITE_PAGES) {      // the hole stayed a hole
			page* p = find_get_page(m, want_b);
			KT_EXPECT(t, !p);
			if (p)
				put_page(p);
		}
		statfs32 st = {};
		KT_EXPECT_EQ(t, sys_statfs(ktest_kbuf("/t"), ktest_kbuf(&st)), 0);
		KT_EXPECT_EQ(t, static_cast<unsigned long>(st.f_bfree), c.free_after);
		KT_EXPECT_EQ(t, sys_close(uf), 0);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/t/f")), 0);
		KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
		if (t->failures != failures_before)
			printk("shmem rewrite: case %s failed\n", c.name);
	}
}

// A write over holes makes their pages as one run, which must end at the
// first page the file has cached (found with one walk of the tree before
// anything is allocated): the cached page is rewritten in place, not
// replaced or counted twice, and the holes after it are made too.
void write_run_over_holes_keeps_the_cached_pages_between_them(ktest_ctx* t)
{
	struct cached_case {
		const char* name;
		unsigned cached;         // bit k: page k is cached before the write
	};
	static const cached_case cases[] = {
		{ "second", 1u << 1 },
		{ "middle", 1u << REWRITE_MIDDLE },
		{ "last", 1u << (REWRITE_PAGES - 1) },
		{ "two", 1u << 2 | 1u << 5 },
		{ "pair", 1u << 4 | 1u << 5 },
	};
	for (const cached_case& c : cases) {
		const int failures_before = t->failures;
		private_ns ns(t);
		KT_ASSERT(t, ns.ok());
		KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
		KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0,
			ktest_kbuf("nr_blocks=10")), 0);
		long fd = sys_open(ktest_kbuf("/t/f"), O_CREAT | O_RDWR, 0600);
		KT_ASSERT(t, fd >= 0);
		const unsigned uf = static_cast<unsigned>(fd);
		KT_ASSERT_EQ(t, sys_ftruncate(uf, sizeof(rewrite_buf)), 0);
		memset(rewrite_buf, 'a', sizeof(rewrite_buf));
		for (unsigned pg = 0; pg < REWRITE_PAGES; pg++)
			if (c.cached & 1u << pg)
				KT_ASSERT_EQ(t, sys_pwrite64(uf, ktest_kbuf(rewrite_buf), PAGE_CACHE_SIZE, pg * PAGE_CACHE_SIZE),
					static_cast<ssize_t>(PAGE_CACHE_SIZE));
		file* f = fget(uf);
		KT_ASSERT(t, f);
		mapping* m = f->f_mapping;
		fput(f);
		page* before[REWRITE_PAGES] = {};
		for (unsigned pg = 0; pg < REWRITE_PAGES; pg++)
			if (c.cached & 1u << pg)
				before[pg] = find_get_page(m, pg);
		memset(rewrite_buf, 'b', sizeof(rewrite_buf));
		rewrite_job job = { uf, 0 };
		rewrite_whole_file(&job);
		KT_EXPECT_EQ(t, job.result, static_cast<ssize_t>(sizeof(rewrite_buf)));
		KT_EXPECT_EQ(t, pages_holding(m, 'b'), REWRITE_PAGES);
		KT_EXPECT_EQ(t, m->nrpages, REWRITE_PAGES * 1ul);
		for (unsigned pg = 0; pg < REWRITE_PAGES; pg++) {
			if (!before[pg])
				continue;
			page* now = find_get_page(m, pg);
			KT_EXPECT(t, now == before[pg]);
			if (now)
				put_page(now);
			put_page(before[pg]);
		}
		statfs32 st = {};
		KT_EXPECT_EQ(t, sys_statfs(ktest_kbuf("/t"), ktest_kbuf(&st)), 0);
		KT_EXPECT_EQ(t, static_cast<unsigned long>(st.f_bfree), 10ul - REWRITE_PAGES);
		KT_EXPECT_EQ(t, sys_close(uf), 0);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/t/f")), 0);
		KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
		if (t->failures != failures_before)
			printk("shmem write over holes: case %s failed\n", c.name);
	}
}

} // namespace

KTEST_SUITE(shmem,
	KTEST_CASE(setup_sizes_and_commit_charge),
	KTEST_CASE(kernel_read_of_a_hole_allocates),
	KTEST_CASE(kernel_read_across_holes_of_a_full_tmpfs_is_not_short),
	KTEST_CASE(writepage_keeps_pages_under_reclaim),
	KTEST_CASE(hugetlb_shm_file_is_unlinked_and_reserved),
	KTEST_CASE(shm_lock_keeps_pages_unevictable),
	KTEST_CASE(short_copy_into_a_whole_page_write_leaves_zeroes),
	KTEST_CASE(rewrite_run_stops_at_a_hole_or_a_locked_page),
	KTEST_CASE(write_run_over_holes_keeps_the_cached_pages_between_them));
