// Page reclaim: a ramfs file made to look disk-backed (a readpage that
// writes each page's index into it, the default backing device, evictable)
// fills the page cache; the page-list pass is checked page state by page
// state, the shrinker arithmetic against a counting cache, and memory
// pressure against the allocator, the reclaimer thread and the counters.
#include <zuvex/backing-dev.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/printk.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/shmem_fs.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/vmalloc.h>
#include <zuvex/vmscan.h>
#include <zuvex/writeback.h>
#include "disk_file.h"
#include "private_root.h"

namespace {

int nr_read;

int index_readpage(file*, page* p)
{
	nr_read++;
	ktest_fill_with_index(p);
	return 0;
}

const mapping_ops index_ops = { .readpage = index_readpage };

struct cached_file : ktest_disk_file {
	cached_file(ktest_ctx* ctx, unsigned long pages) : ktest_disk_file(ctx, "/rc", pages, 32, &index_ops) {}
	// Reads pages [first, first + n); false when one holds the wrong index.
	bool read(unsigned long first, unsigned long n)
	{
		static u32 buf[16 * 1024];
		for (unsigned long i = first; i < first + n; i += 16) {
			unsigned long c = min_t<unsigned long>(16, first + n - i);
			size_t bytes = c * PAGE_CACHE_SIZE;
			if (sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(reinterpret_cast<char*>(buf)), bytes,
				    static_cast<loff_t>(i) << PAGE_CACHE_SHIFT) != static_cast<ssize_t>(bytes))
				return false;
			for (unsigned long j = 0; j < c; j++)
				if (buf[j * PAGE_CACHE_SIZE / 4] != i + j)
					return false;
		}
		return true;
	}
};

unsigned long events(vm_event_item first, unsigned n = 1)
{
	unsigned long sum = 0;
	for (unsigned i = 0; i < n; i++)
		sum += vm_event_states[first + i];
	return sum;
}

reclaim_control kernel_control(int order = 0)
{
	reclaim_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.swappiness = vm_swappiness;
	sc.order = order;
	sc.isolate_pages = vmscan_isolate_global;
	return sc;
}

void test_reclaim_takes_clean_file_pages(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	constexpr unsigned long N = 1024;
	cached_file cf(t, N);
	KT_ASSERT(t, cf.ok());
	KT_ASSERT(t, cf.read(0, N));
	KT_EXPECT_EQ(t, cf.m->nrpages, N);
	unsigned long steal = events(PGSTEAL_DMA, 4), direct = events(PGSCAN_DIRECT_DMA, 4);
	unsigned long stall = events(ALLOCSTALL);
	unsigned long freed = 0;
	for (int i = 0; i < 64 && cf.m->nrpages > N / 2; i++)
		freed += vmscan_try_free_pages(&contig_page_data.node_zonelist, 0, mapping_gfp_mask(cf.m));
	KT_EXPECT(t, freed >= SWAP_CLUSTER_MAX);
	KT_EXPECT(t, cf.m->nrpages <= N / 2);
	KT_EXPECT(t, events(PGSTEAL_DMA, 4) - steal >= N / 2);
	KT_EXPECT(t, events(PGSCAN_DIRECT_DMA, 4) > direct);
	KT_EXPECT(t, events(ALLOCSTALL) > stall);
	// What was freed is read again, and right.
	int before = nr_read;
	KT_EXPECT(t, cf.read(0, N));
	KT_EXPECT(t, nr_read - before >= static_cast<int>(N / 2));
}

// One isolated page per state, through one page-list pass.
void test_page_list_pass_states(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	enum state { clean, dirty_without_writepage, extra_reference, locked, swap_backed, unevictable, NSTATES };
	cached_file cf(t, NSTATES);
	KT_ASSERT(t, cf.ok());
	KT_ASSERT(t, cf.read(0, NSTATES));
	lru_pagevecs_drain();
	page* pages[NSTATES];
	list_head list;
	INIT_LIST_HEAD(&list);
	for (int s = 0; s < NSTATES; s++) {
		page* p = find_get_page(cf.m, static_cast<unsigned long>(s));
		KT_ASSERT(t, p);
		KT_ASSERT_EQ(t, lru_isolate_page(p), 0);
		pages[s] = p;
		switch (s) {
		case dirty_without_writepage:
			// Not referenced since it was read: a referenced dirty page is kept.
			page_clear(p, PAGE_REFERENCED);
			lock_page(p);
			(void)__set_page_dirty_nobuffers(p);
			unlock_page(p);
			break;
		case locked:
			lock_page(p);
			break;
		case swap_backed:
			page_set(p, PAGE_SWAP_BACKED);
			break;
		case unevictable:
			page_set(p, PAGE_MLOCKED);
			inc_zone_page_state(p, NR_MLOCK);
			break;
		default:
			break;
		}
		if (s != extra_reference)
			put_page(p);     // the lookup's reference; isolation keeps one
		list_add_tail(&p->list_link, &list);
	}
	reclaim_control sc = kernel_control();
	unsigned long freed = vmscan_reclaim_page_list(&list, &sc, 0);
	KT_EXPECT_EQ(t, freed, 1ul);
	page* gone = find_get_page(cf.m, clean);
	KT_EXPECT(t, !gone);
	if (gone)
		put_page(gone);
	// Kept pages come back on the list; the culled one went to the unevictable list.
	int kept = 0;
	list_for_each(l, &list)
		kept++;
	KT_EXPECT_EQ(t, kept, 4);
	KT_EXPECT(t, page_test(pages[dirty_without_writepage], PAGE_ACTIVE));
	KT_EXPECT(t, page_test(pages[swap_backed], PAGE_ACTIVE));
	KT_EXPECT(t, !page_test(pages[extra_reference], PAGE_ACTIVE));
	KT_EXPECT(t, !page_test(pages[locked], PAGE_ACTIVE));
	KT_EXPECT(t, page_test(pages[unevictable], PAGE_UNEVICTABLE));
	KT_EXPECT(t, page_test(pages[unevictable], PAGE_ON_LRU));
	unlock_page(pages[locked]);
	// Back to plain clean file pages before they return to their lists.
	page_clear(pages[swap_backed], PAGE_SWAP_BACKED);
	page_clear(pages[swap_backed], PAGE_ACTIVE);
	lock_page(pages[dirty_without_writepage]);
	cancel_dirty_page(pages[dirty_without_writepage], PAGE_CACHE_SIZE);
	unlock_page(pages[dirty_without_writepage]);
	while (!list_empty(&list)) {
		page* p = list_entry(list.next, &page::list_link);
		list_del(&p->list_link);
		lru_putback_page(p);
	}
	put_page(pages[extra_reference]);
	// Leave the file's pages in a state truncation accepts.
	lock_page(pages[unevictable]);
	page_clear(pages[unevictable], PAGE_MLOCKED);
	dec_zone_page_state(pages[unevictable], NR_MLOCK);
	unlock_page(pages[unevictable]);
}

// A cache of `objects` objects that frees what it is asked to.
int cache_objects, cache_scans;
int counting_shrink(int n, gfp_t)
{
	if (n) {
		cache_scans++;
		cache_objects -= min_t(n, cache_objects);
	}
	return cache_objects;
}

void test_shrink_slab_shares(ktest_ctx* t)
{
	struct {
		int objects;
		unsigned long scanned, lru_pages;
		int scans;      // batches of 128 asked for
		s32 carried;    // share left for next time
	} cases[] = {
		// 4 * 1000 / 2 * 1000 / 1000 = 2000, capped at 2 * 1000: 15 batches.
		{ 1000, 1000, 999, 15, 2000 - 15 * 128 },
		// A share under one batch is never scanned but carried.
		{ 100, 32, 63, 0, 100 },
		// 0 pages scanned count as 32: 4 * 32 / 2 * 640 / 64 = 640.
		{ 640, 0, 63, 5, 0 },
	};
	for (auto& c : cases) {
		cache_objects = c.objects;
		cache_scans = 0;
		shrinker s = { counting_shrink, DEFAULT_SEEKS, {}, 0 };
		register_shrinker(&s);
		// Other caches are shrunk too: only this one's figures are checked.
		(void)shrink_slab(c.scanned, GFP_KERNEL, c.lru_pages);
		unregister_shrinker(&s);
		printk("ktest: reclaim: shrinker of %d objects after %lu pages scanned\n", c.objects, c.scanned);
		KT_EXPECT_EQ(t, cache_scans, c.scans);
		KT_EXPECT_EQ(t, s.nr, c.carried);
	}
}

task_struct* find_task_named(const char* name)
{
	read_lock_guard guard(&tasklist_lock);
	task_struct* p = &init_task;
	do {
		if (!strcmp(p->comm, name))
			return p;
		p = task_list_next(p);
	} while (p != &init_task);
	return nullptr;
}

// Allocations beyond the free memory succeed by reclaiming the cache; the
// reclaimer thread runs and every zone keeps its minimum.
void test_pressure_reclaims_cache(ktest_ctx* t)
{
	KT_ASSERT(t, find_task_named("kswapd0"));
	private_root root(t);
	KT_ASSERT(t, root.ok());
	// Kernel pages come from low memory: fill it with cache first (the
	// file's pages take high memory while there is some).
	unsigned long low_free = 0;
	for_each_zone(z)
		if (!is_highmem(z))
			low_free += zone_page_state(z, NR_FREE_PAGES);
	unsigned long n = global_page_state(NR_FREE_PAGES) - low_free / 4;
	cached_file cf(t, n);
	KT_ASSERT(t, cf.ok());
	KT_ASSERT(t, cf.read(0, n));
	unsigned long kswapd_scans = events(PGSCAN_KSWAPD_DMA, 4), kswapd_steal = events(KSWAPD_STEAL);
	unsigned long runs = events(PAGEOUTRUN);
	// Take three quarters of low memory: only reclaim can give them.
	unsigned long want = low_free * 3 / 4;
	page** held = static_cast<page**>(vmalloc(want * sizeof(page*)));
	KT_ASSERT(t, held);
	unsigned long got = 0, below_min = 0;
	for (; got < want; got++) {
		held[got] = alloc_page(GFP_KERNEL | GFP_QUIET);
		if (!held[got])
			break;
		for_each_zone(z)
			if (populated_zone(z) && zone_page_state(z, NR_FREE_PAGES) + 32 < z->watermark_min)
				below_min++;
		if (got % 64 == 0)
			cond_resched();
	}
	KT_EXPECT_EQ(t, got, want);
	KT_EXPECT_EQ(t, below_min, 0ul);
	for (unsigned long i = 0; i < got; i++)
		__free_page(held[i]);
	vfree(held);
	printk("ktest: reclaim: kswapd scanned %lu stole %lu in %lu runs\n", events(PGSCAN_KSWAPD_DMA, 4) - kswapd_scans,
		events(KSWAPD_STEAL) - kswapd_steal, events(PAGEOUTRUN) - runs);
	KT_EXPECT(t, events(PAGEOUTRUN) > runs);
	KT_EXPECT(t, cf.m->nrpages < n);
}

// Direct reclaim with nothing it can free and no write-back anywhere (the
// cache's pages all held, the rest swap-backed): it must go down every
// priority without sleeping and leave the swap-backed pages where they
// are.  It used to wait for congestion at each level, a wait that only
// write-back ends, so without any it slept out all its time, and at the
// last level it scanned and aged anonymous and tmpfs pages it can never
// free, walking every mapping of each: a task that needed one page to exit
// after its kill sat a second idle per try, or burnt it when a few
// thousand forks shared the pages.
void reclaim_with_nothing_to_free_sleeps_or_scans_swap_backed_pages(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	constexpr unsigned long N = 1024, SHM = 64;
	cached_file cf(t, N);
	KT_ASSERT(t, cf.ok());
	KT_ASSERT(t, cf.read(0, N));
	static page* held[N];
	for (unsigned long i = 0; i < N; i++) {
		held[i] = find_get_page(cf.m, i);
		KT_ASSERT(t, held[i]);
	}
	file* shm = shmem_file_setup("reclaim-swap-backed", static_cast<loff_t>(SHM * PAGE_SIZE), SHMEM_NO_RESERVE);
	KT_ASSERT(t, !IS_ERR(shm));
	for (unsigned long i = 0; i < SHM; i++) {
		page* p = nullptr;
		KT_ASSERT_EQ(t, shmem_find_or_alloc_page(shm->f_mapping->host, i, &p, SGP_DIRTY, nullptr), 0);
		unlock_page(p);
		put_page(p);
	}
	lru_pagevecs_drain();
	KT_ASSERT(t, !writeback_in_flight());
	unsigned long inactive = global_page_state(NR_INACTIVE_ANON), active = global_page_state(NR_ACTIVE_ANON);
	KT_ASSERT(t, inactive + active >= SHM);
	unsigned long switches = current->voluntary_switches, scanned = events(PGSCAN_DIRECT_DMA, 4);
	// Each pass that frees a few slab pages stops early; one that found
	// nothing ends at priority 0.
	bool to_the_end = false;
	for (int pass = 0; pass < 8 && !to_the_end; pass++) {
		(void)vmscan_try_free_pages(&contig_page_data.node_zonelist, 0, mapping_gfp_mask(cf.m));
		to_the_end = true;
		for_each_zone(z)
			if (populated_zone(z) && z->prev_priority != 0)
				to_the_end = false;
	}
	KT_EXPECT(t, to_the_end);
	KT_EXPECT(t, events(PGSCAN_DIRECT_DMA, 4) - scanned >= N);
	KT_EXPECT_EQ(t, current->voluntary_switches, switches);
	KT_EXPECT_EQ(t, global_page_state(NR_INACTIVE_ANON), inactive);
	KT_EXPECT_EQ(t, global_page_state(NR_ACTIVE_ANON), active);
	KT_EXPECT_EQ(t, cf.m->nrpages, N);
	for (unsigned long i = 0; i < N; i++)
		put_page(held[i]);
	fput(shm);
}

} // namespace

// A flushed add vector drops its references in the same section as the
// list work.  A page whose last reference was the vector's (let go while
// queued) must still get the full release: off its list again, its count
// at zero and the list's count as before; a page someone still holds
// keeps that reference and stays on the list with the list's marks.
void add_vector_flush_releases_a_page_let_go_while_queued(ktest_ctx* t)
{
	constexpr u32 list_marks = (1u << PAGE_ON_LRU) | (1u << PAGE_ACTIVE) | (1u << PAGE_UNEVICTABLE);
	static const struct {
		unsigned list;
		bool swap_backed;
		u32 marks;
	} cases[] = {
		{ LRU_INACTIVE_ANON, true, 1u << PAGE_ON_LRU },
		{ LRU_ACTIVE_ANON, true, (1u << PAGE_ON_LRU) | (1u << PAGE_ACTIVE) },
		{ LRU_INACTIVE_FILE, false, 1u << PAGE_ON_LRU },
		{ LRU_ACTIVE_FILE, false, (1u << PAGE_ON_LRU) | (1u << PAGE_ACTIVE) },
		{ LRU_UNEVICTABLE, false, (1u << PAGE_ON_LRU) | (1u << PAGE_UNEVICTABLE) },
	};
	for (const auto& c : cases) {
		lru_pagevecs_drain();
		page* kept = alloc_page(GFP_KERNEL);
		page* gone = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, kept && gone);
		KT_ASSERT(t, page_zone(kept) == page_zone(gone));
		zone* z = page_zone(kept);
		auto item = static_cast<zone_stat_item>(NR_INACTIVE_ANON + c.list);
		unsigned long before = zone_page_state(z, item);
		page* both[] = { kept, gone };
		for (page* p : both) {
			if (c.swap_backed)
				page_set(p, PAGE_SWAP_BACKED);
			lru_add_page_to_list(p, c.list);
		}
		// The vector holds both; only kept has another holder.
		KT_EXPECT_EQ(t, kept->count, 2);
		put_page(gone);
		KT_EXPECT_EQ(t, gone->count, 1);
		KT_EXPECT(t, !page_test(gone, PAGE_ON_LRU));
		lru_pagevecs_drain();
		KT_EXPECT_EQ(t, kept->count, 1);
		KT_EXPECT_EQ(t, kept->flags & list_marks, c.marks);
		KT_EXPECT_EQ(t, page_lru_index(kept), c.list);
		KT_EXPECT_EQ(t, gone->count, 0);
		KT_EXPECT_EQ(t, gone->flags & list_marks, 0u);
		KT_EXPECT_EQ(t, zone_page_state(z, item), before + 1);
		put_page(kept);
		KT_EXPECT_EQ(t, zone_page_state(z, item), before);
	}
}

KTEST_SUITE(reclaim,
	KTEST_CASE(add_vector_flush_releases_a_page_let_go_while_queued),
	KTEST_CASE(test_reclaim_takes_clean_file_pages),
	KTEST_CASE(test_page_list_pass_states),
	KTEST_CASE(test_shrink_slab_shares),
	KTEST_CASE(test_pressure_reclaims_cache),
	KTEST_CASE(reclaim_with_nothing_to_free_sleeps_or_scans_swap_backed_pages));
