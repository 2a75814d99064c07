// Read-ahead: per-file windows grown on sequential access, the synchronous
// (cache miss) and asynchronous (marked page reached) entries, forced
// read-ahead of ranges and the readahead call.
#include <zuvex/backing-dev.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/readahead.h>
#include <zuvex/syscalls.h>

namespace {


unsigned long round_up_pow2(unsigned long n)
{
	unsigned long p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

unsigned long initial_size(unsigned long request, unsigned long max)
{
	unsigned long n = round_up_pow2(request);
	if (n <= max / 32)
		return 4 * n;
	if (n <= max / 4)
		return 2 * n;
	return max;
}

unsigned long next_size(unsigned long cur, unsigned long max)
{
	unsigned long n = cur < max / 16 ? 4 * cur : 2 * cur;
	return n < max ? n : max;
}

// The first index in [from, end) that m caches a page at, else end (the
// look-up stops at end, not at the next cached page wherever it is).
// Preemption stays off during the walk: on one processor nothing frees
// the tree's nodes meanwhile.  A slot in the middle of a change is taken
// for a cached page (the window then reads one page less ahead, which
// only a race could cause).
unsigned long next_cached_index(mapping* m, unsigned long from, unsigned long end)
{
	preempt_guard preempt;
	return radix_tree_next_present(&m->page_tree, from, end);
}

unsigned long ra_submit(file_ra_state* ra, mapping* m, file* f)
{
	return readahead_submit_pages(m, f, ra->start, ra->size, ra->async_size);
}

unsigned long readahead_on_demand(mapping* m, file_ra_state* ra, file* f, bool hit_marker,
	unsigned long index, unsigned long request)
{
	unsigned long max = ra->ra_pages;
	// The expected continuation: the mark or the end of the window.
	if (index && (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size)) {
		ra->start += ra->size;
		ra->size = static_cast<unsigned>(next_size(ra->size, max));
		ra->async_size = ra->size;
		return ra_submit(ra, m, f);
	}
	u32 prev_index = static_cast<u32>(static_cast<u64>(ra->prev_pos) >> PAGE_CACHE_SHIFT);
	bool sequential = static_cast<u32>(index - prev_index) <= 1 || request > max;
	if (!hit_marker && !sequential)
		return readahead_submit_pages(m, f, index, request, 0);
	if (hit_marker) {
		// Interleaved streams: go on from the first page not cached.
		unsigned long start = radix_tree_next_hole(&m->page_tree, index + 1, max + 1);
		if (start - index > max)
			return 0;
		ra->start = start;
		ra->size = static_cast<unsigned>(next_size(start - index + request, max));
		ra->async_size = ra->size;
		return ra_submit(ra, m, f);
	}
	ra->start = index;
	ra->size = static_cast<unsigned>(initial_size(request, max));
	ra->async_size = ra->size > request ? ra->size - request : ra->size;
	return ra_submit(ra, m, f);
}

} // namespace

unsigned long readahead_submit_pages(mapping* m, file* f, unsigned long index, unsigned long count,
	unsigned long async_size)
{
	// Pages that are never written back live in memory only (ramfs, shared
	// memory, sysfs): what is not cached is a hole, and reading it ahead
	// only pins zero pages no reclaim can take back (one readahead of a
	// sparse ramfs file took half of memory, a few took all of it).
	if (m->backing_dev && !bdi_cap_writeback_dirty(m->backing_dev))
		return 0;
	inode* ino = m->host;
	loff_t size = ino->i_size;
	if (size <= 0)
		return 0;
	unsigned long last = static_cast<unsigned long>((size - 1) >> PAGE_CACHE_SHIFT);
	// A window that starts past the last page reads nothing (the end
	// below would wrap and read a whole window past the end of the file).
	if (index > last || !count)
		return 0;
	list_head pages;
	INIT_LIST_HEAD(&pages);
	unsigned long allocated = 0;
	// The window's pages not cached, each stretch between cached pages
	// found with one look-up (a cold window is one stretch), not a walk
	// of the tree for every page.
	// The stretch's pages come from the allocator a batch at a time.
	const unsigned long end = last - index < count ? last + 1 : index + count;
	for (unsigned long at = index; at < end;) {
		const unsigned long cached = next_cached_index(m, at, end);
		while (at < cached) {
			constexpr unsigned BATCH = 32;
			page* batch[BATCH];
			const unsigned want = cached - at < BATCH ? static_cast<unsigned>(cached - at) : BATCH;
			const unsigned got =
				alloc_page_run(mapping_gfp_mask(m) | GFP_CACHE_COLD | READAHEAD_GFP_EXTRA, batch, want);
			// The mark goes on the page count - async_size into the window,
			// if it is in this batch: found once, not tested per page.
			const unsigned long mark = (count - async_size) - (at - index);
			if (mark < got)
				page_set(batch[mark], PAGE_READAHEAD);
			// Appended as a chain from the list's last entry, closed once.
			list_head* tail = pages.prev;
			for (unsigned k = 0; k < got; k++, at++) {
				page* p = batch[k];
				p->index = at;
				p->list_link.prev = tail;
				tail->next = &p->list_link;
				tail = &p->list_link;
			}
			tail->next = &pages;
			pages.prev = tail;
			allocated += got;
			if (got < want)
				goto allocated_all;
		}
		at++;   // cached: skipped
	}
allocated_all:
	if (!allocated)
		return 0;
	if (m->a_ops->readpages) {
		(void)m->a_ops->readpages(f, m, &pages, static_cast<unsigned>(allocated));
		put_pages_list(&pages);
		return allocated;
	}
	page_list_insert_runs(m, &pages, static_cast<unsigned>(allocated), GFP_KERNEL,
		[m, f](page* const* run, unsigned n, unsigned) {
			for (unsigned i = 0; i < n; i++)
				(void)m->a_ops->readpage(f, run[i]);
		});
	return allocated;
}

long readahead_submit_window(mapping* m, file* f, unsigned long index, unsigned long count)
{
	if (m->backing_dev && bdi_read_congested(m->backing_dev))
		return -1;
	return static_cast<long>(readahead_submit_pages(m, f, index, count, 0));
}

void page_cache_sync_readahead(mapping* m, file_ra_state* ra, file* f, unsigned long index, unsigned long request)
{
	if (!ra->ra_pages)
		return;
	(void)readahead_on_demand(m, ra, f, false, index, request);
}

void page_cache_async_readahead(mapping* m, file_ra_state* ra, file* f, page* p, unsigned long index,
	unsigned long request)
{
	if (!ra->ra_pages || page_test(p, PAGE_WRITEBACK))
		return;
	page_clear(p, PAGE_READAHEAD);
	if (m->backing_dev && bdi_read_congested(m->backing_dev))
		return;
	(void)readahead_on_demand(m, ra, f, true, index, request);
}

long readahead_force_range(mapping* m, file* f, unsigned long index, unsigned long count)
{
	if (!m->a_ops || (!m->a_ops->readpage && !m->a_ops->readpages))
		return -EINVAL;
	constexpr unsigned long CHUNK = 512;     // 2 MiB at a time
	long total = 0;
	while (count) {
		unsigned long n = count < CHUNK ? count : CHUNK;
		total += static_cast<long>(readahead_submit_pages(m, f, index, n, 0));
		index += n;
		count -= n;
	}
	return total;
}

unsigned long readahead_cap_pages(unsigned long count)
{
	unsigned long cap = (global_page_state(NR_INACTIVE_FILE) + global_page_state(NR_FREE_PAGES)) / 2;
	return count < cap ? count : cap;
}

int read_cache_pages(mapping* m, list_head* pages, int (*filler)(void*, page*), void* data)
{
	while (!list_empty(pages)) {
		page* p = container_of(pages->prev, &page::list_link);
		list_del_init(&p->list_link);
		if (int err = add_to_page_cache_and_lru(p, m, p->index, GFP_KERNEL | READAHEAD_GFP_EXTRA)) {
			put_page(p);
			// Another task's page: go on.  No memory for a guess: the
			// window ends here, what went in is read.
			if (err == -EEXIST)
				continue;
			put_pages_list(pages);
			return 0;
		}
		put_page(p);
		int err = filler(data, p);
		if (err) {
			put_pages_list(pages);
			return err;
		}
	}
	return 0;
}

asmlinkage long sys_readahead(int fd, loff_t offset, size_t count)
{
	file_ref f = fget_ref(static_cast<unsigned>(fd));
	if (!f)
		return -EBADF;
	if (!(f->f_mode & FMODE_READ))
		return -EBADF;
	mapping* m = f->f_mapping;
	if (!m || !m->a_ops || !m->a_ops->readpage)
		return -EINVAL;
	// An empty or negative range reads nothing.
	if (offset >= 0 && count) {
		unsigned long first = static_cast<unsigned long>(offset >> PAGE_CACHE_SHIFT);
		unsigned long last = static_cast<unsigned long>((offset + static_cast<loff_t>(count) - 1) >> PAGE_CACHE_SHIFT);
		(void)readahead_force_range(m, f.get(), first, readahead_cap_pages(last - first + 1));
	}
	return 0;
}
