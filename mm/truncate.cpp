// Taking pages out of a mapping: truncation from a byte offset on, and
// invalidation of clean unused pages or of everything in a range.
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/string.h>
#include <asm/irqflags.h>

void page_call_invalidatepage(page* p, unsigned long offset)
{
	mapping* m = p->mapping_ptr;
	if (m && m->a_ops && m->a_ops->invalidatepage)
		m->a_ops->invalidatepage(p, offset);
	// Without a buffer layer there is no default private data to drop.
}

void cancel_dirty_page(page* p, unsigned)
{
	if (!page_test(p, PAGE_DIRTY))
		return;
	page_clear(p, PAGE_DIRTY);
	mapping* m = p->mapping_ptr;
	if (m && bdi_cap_account_dirty(m->backing_dev)) {
		irq_save_guard g;
		dec_zone_page_state(p, NR_FILE_DIRTY);
		m->backing_dev->reclaimable--;
	}
}

void page_truncate_from_mapping(mapping* m, page* p)
{
	if (p->mapping_ptr != m)
		return;
	if (page_test(p, PAGE_HAS_PRIVATE))
		page_call_invalidatepage(p, 0);
	cancel_dirty_page(p, PAGE_CACHE_SIZE);
	page_clear(p, PAGE_MLOCKED);
	page_cache_delete_page(p);
	page_clear(p, PAGE_MAPPED_TO_DISK);
	put_page(p);
}

// A page leaves the cache only once no page table maps it any more: the
// callers of a truncation may not have unmapped the range (and a fault may
// have mapped the page again since), so a page still mapped is unmapped
// from every address space here.  Private copies are not this page and
// stay.
static void unmap_page_everywhere(mapping* m, page* p)
{
	if (page_mapped(p))
		unmap_mapping_range(m, static_cast<s64>(p->index) << PAGE_CACHE_SHIFT, PAGE_CACHE_SIZE, 0);
}

static void zero_page_tail(page* p, unsigned from)
{
	char* kaddr = static_cast<char*>(kmap_atomic(p, KM_USER0));
	memset(kaddr + from, 0, PAGE_CACHE_SIZE - from);
	kunmap_atomic(kaddr, KM_USER0);
}

void truncate_inode_pages_range(mapping* m, loff_t lstart, loff_t lend)
{
	if (!m->nrpages)
		return;
	BUG_ON((lend & (PAGE_CACHE_SIZE - 1)) != PAGE_CACHE_SIZE - 1);
	unsigned long start = static_cast<unsigned long>((lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	unsigned long end = static_cast<unsigned long>(lend >> PAGE_CACHE_SHIFT);
	unsigned partial = static_cast<unsigned>(lstart & (PAGE_CACHE_SIZE - 1));

	// First pass: whatever can be locked at once.
	pagevec v;
	pagevec_init(&v, 0);
	unsigned long next = start;
	while (next <= end && pagevec_lookup(&v, m, next, PAGEVEC_SIZE)) {
		for (unsigned i = 0; i < v.nr; i++) {
			page* p = v.pages[i];
			unsigned long idx = p->index;
			if (idx > end) {
				next = idx;
				break;
			}
			if (idx > next)
				next = idx;
			next++;
			if (!trylock_page(p))
				continue;
			if (page_test(p, PAGE_WRITEBACK)) {
				unlock_page(p);
				continue;
			}
			unmap_page_everywhere(m, p);
			page_truncate_from_mapping(m, p);
			unlock_page(p);
		}
		pagevec_release(&v);
		if (!next)
			break;
	}

	if (partial && start > 0) {
		page* p = find_lock_page(m, start - 1);
		if (p) {
			wait_on_page_writeback(p);
			zero_page_tail(p, partial);
			if (page_test(p, PAGE_HAS_PRIVATE))
				page_call_invalidatepage(p, partial);
			unlock_page(p);
			put_page(p);
		}
	}

	// Second pass: sleep on locks and repeat until the range is empty.
	next = start;
	for (;;) {
		if (!pagevec_lookup(&v, m, next, PAGEVEC_SIZE)) {
			if (next == start)
				break;
			next = start;
			continue;
		}
		if (v.pages[0]->index > end) {
			pagevec_release(&v);
			break;
		}
		for (unsigned i = 0; i < v.nr; i++) {
			page* p = v.pages[i];
			if (p->index > end)
				break;
			lock_page(p);
			wait_on_page_writeback(p);
			unmap_page_everywhere(m, p);
			if (p->index > next)
				next = p->index;
			next++;
			page_truncate_from_mapping(m, p);
			unlock_page(p);
		}
		pagevec_release(&v);
	}
}

void truncate_inode_pages(mapping* m, loff_t start)
{
	truncate_inode_pages_range(m, start, -1);
}

// Removes a clean page nothing else holds (the cache's and the caller's
// references only).
static bool remove_unused_page(mapping* m, page* p)
{
	irq_save_guard tree_lock;
	if (page_count(p) != 2 || page_test(p, PAGE_DIRTY))
		return false;
	page_cache_delete_locked(p);
	p->count--;     // the cache's reference; the caller still holds one
	(void)m;
	return true;
}

unsigned long mapping_invalidate_unlocked_pages(mapping* m, unsigned long start, unsigned long end, bool)
{
	pagevec v;
	pagevec_init(&v, 0);
	unsigned long next = start, count = 0;
	// Pages still queued for their list hold an extra reference.
	lru_pagevecs_drain();
	while (next <= end && pagevec_lookup(&v, m, next, PAGEVEC_SIZE)) {
		for (unsigned i = 0; i < v.nr; i++) {
			page* p = v.pages[i];
			unsigned long idx = p->index;
			bool locked = trylock_page(p);
			if (idx > next)
				next = idx;
			next++;
			if (!locked)
				continue;
			if (!page_test(p, PAGE_DIRTY) && !page_test(p, PAGE_WRITEBACK) && p->mapcount < 0 &&
			    p->mapping_ptr == m && (!page_test(p, PAGE_HAS_PRIVATE) || try_to_release_page(p, 0))) {
				page_clear(p, PAGE_MLOCKED);
				if (remove_unused_page(m, p))
					count++;
			}
			unlock_page(p);
			if (next > end)
				break;
		}
		pagevec_release(&v);
		if (!next)
			break;
	}
	return count;
}

unsigned long invalidate_mapping_pages(mapping* m, unsigned long start, unsigned long end)
{
	return mapping_invalidate_unlocked_pages(m, start, end, false);
}

int invalidate_inode_pages2_range(mapping* m, unsigned long start, unsigned long end)
{
	pagevec v;
	pagevec_init(&v, 0);
	int ret = 0;
	unsigned long next = start;
	bool wrapped = false, unmapped_rest = false;
	while (next <= end && !wrapped) {
		unsigned long left = end - next;
		unsigned nr = static_cast<unsigned>((left < PAGEVEC_SIZE - 1 ? left : PAGEVEC_SIZE - 1) + 1);
		if (!pagevec_lookup(&v, m, next, nr))
			break;
		for (unsigned i = 0; i < v.nr && !wrapped; i++) {
			page* p = v.pages[i];
			lock_page(p);
			if (p->mapping_ptr != m) {
				unlock_page(p);
				continue;
			}
			unsigned long idx = p->index;
			next = idx + 1;
			if (!next)
				wrapped = true;
			if (idx > end) {
				unlock_page(p);
				break;
			}
			wait_on_page_writeback(p);
			if (page_mapped(p)) {
				// The first mapped page unmaps the rest of the range at
				// once; pages mapped again since go one by one.
				u64 pages = unmapped_rest ? 1 : static_cast<u64>(end - idx) + 1;
				unmap_mapping_range(m, static_cast<s64>(idx) << PAGE_CACHE_SHIFT,
					static_cast<s64>(pages << PAGE_CACHE_SHIFT), 0);
				unmapped_rest = true;
			}
			BUG_ON(page_mapped(p));
			int launder = 0;
			if (page_test(p, PAGE_DIRTY) && m->a_ops && m->a_ops->launder_page) {
				launder = m->a_ops->launder_page(p);
				if (launder < 0)
					ret = launder;
			}
			if (!launder) {
				if (p->mapping_ptr != m || !try_to_release_page(p, GFP_KERNEL)) {
					ret = -EBUSY;
				} else {
					bool removed = false;
					{
						irq_save_guard tree_lock;
						if (page_test(p, PAGE_DIRTY)) {
							ret = -EBUSY;
						} else {
							page_clear(p, PAGE_MLOCKED);
							BUG_ON(page_test(p, PAGE_HAS_PRIVATE));
							page_cache_delete_locked(p);
							removed = true;
						}
					}
					if (removed)
						put_page(p);
				}
			}
			unlock_page(p);
		}
		pagevec_release(&v);
	}
	return ret;
}

int invalidate_inode_pages2(mapping* m)
{
	return invalidate_inode_pages2_range(m, 0, ~0ul);
}
