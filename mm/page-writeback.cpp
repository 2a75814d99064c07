// Dirty and writeback transitions of page-cache pages with their tree
// tags and counters, and the generic walker that writes a mapping's
// dirty pages through its writepage operation.
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/interrupt.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/writeback.h>
#include <asm/irqflags.h>

void account_page_dirtied(page* p, mapping* m)
{
	if (m->backing_dev && bdi_cap_account_dirty(m->backing_dev)) {
		inc_zone_page_state(p, NR_FILE_DIRTY);
		m->backing_dev->reclaimable++;
	}
}

int __set_page_dirty_nobuffers(page* p)
{
	if (test_and_set_bit(PAGE_DIRTY, reinterpret_cast<unsigned long*>(&p->flags)))
		return 0;
	mapping* m = p->mapping_ptr;
	if (!m || (reinterpret_cast<unsigned long>(m) & 1))
		return 1;
	{
		irq_save_guard g;
		if (p->mapping_ptr == m) {
			account_page_dirtied(p, m);
			(void)radix_tree_tag_set(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY);
		}
	}
	if (m->host)
		mark_inode_dirty(m->host);
	return 1;
}

void redirty_page_for_writepage(writeback_request* wbc, page* p)
{
	wbc->pages_skipped++;
	(void)__set_page_dirty_nobuffers(p);
}

int clear_page_dirty_for_io(page* p)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	mapping* m = p->mapping_ptr;
	if (!test_and_clear_bit(PAGE_DIRTY, reinterpret_cast<unsigned long*>(&p->flags)))
		return 0;
	if (m && !(reinterpret_cast<unsigned long>(m) & 1) && m->backing_dev && bdi_cap_account_dirty(m->backing_dev)) {
		irq_save_guard g;
		dec_zone_page_state(p, NR_FILE_DIRTY);
		m->backing_dev->reclaimable--;
	}
	return 1;
}

int test_set_page_writeback(page* p)
{
	irq_save_guard g;
	int was = test_and_set_bit(PAGE_WRITEBACK, reinterpret_cast<unsigned long*>(&p->flags));
	if (!was) {
		mapping* m = p->mapping_ptr;
		if (m) {
			(void)radix_tree_tag_set(&m->page_tree, p->index, PAGECACHE_TAG_WRITEBACK);
			if (!page_test(p, PAGE_DIRTY))
				(void)radix_tree_tag_clear(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY);
		}
		inc_zone_page_state(p, NR_WRITEBACK);
	}
	return was;
}

int write_cache_pages(mapping* m, writeback_request* wbc, writepage_t writepage, void* data)
{
	if (m->backing_dev && !bdi_cap_writeback_dirty(m->backing_dev))
		return 0;
	int ret = 0;
	bool done = false, cycled, range_whole = false;
	unsigned long index, end;
	if (wbc->flags & WB_RANGE_CYCLIC) {
		index = m->writeback_index;
		cycled = index == 0;
		end = ~0ul;
	} else {
		index = static_cast<unsigned long>(wbc->range_start >> PAGE_CACHE_SHIFT);
		end = static_cast<unsigned long>(wbc->range_end >> PAGE_CACHE_SHIFT);
		range_whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX_POS;
		cycled = true;
	}
	unsigned long done_index = index;
	pagevec v;
	pagevec_init(&v, 0);
retry:
	while (!done && index <= end) {
		unsigned long left = end - index;
		unsigned nr = static_cast<unsigned>((left < PAGEVEC_SIZE - 1 ? left : PAGEVEC_SIZE - 1) + 1);
		if (!pagevec_lookup_tag(&v, m, &index, PAGECACHE_TAG_DIRTY, nr))
			break;
		for (unsigned i = 0; i < v.nr; i++) {
			page* p = v.pages[i];
			if (p->index > end) {
				done = true;
				break;
			}
			done_index = p->index + 1;
			lock_page(p);
			if (p->mapping_ptr != m) {
				unlock_page(p);
				continue;
			}
			if (page_test(p, PAGE_WRITEBACK)) {
				if (wbc->sync_mode != WB_SYNC_NONE)
					wait_on_page_writeback(p);
				else {
					unlock_page(p);
					continue;
				}
			}
			if (!clear_page_dirty_for_io(p)) {
				// Cleaned meanwhile: its tag no longer says anything.
				{
					irq_save_guard g;
					(void)radix_tree_tag_clear(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY);
				}
				unlock_page(p);
				continue;
			}
			int err = writepage(p, wbc, data);
			if (err == WRITEPAGE_KEEP_ACTIVE) {
				unlock_page(p);
				err = 0;
			}
			if (err && !ret)
				ret = err;
			if (err && wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				break;
			}
			if (!(wbc->flags & WB_NO_NRWRITE_UPDATE) && --wbc->nr_to_write <= 0 &&
			    wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				break;
			}
		}
		pagevec_release(&v);
		cond_resched();
		if (!index)
			break;   // wrapped past the last index
	}
	if (!cycled && !done) {
		cycled = true;
		index = 0;
		end = m->writeback_index ? m->writeback_index - 1 : 0;
		goto retry;
	}
	if (!(wbc->flags & WB_NO_NRWRITE_UPDATE) && ((wbc->flags & WB_RANGE_CYCLIC) || (range_whole && wbc->nr_to_write > 0)))
		m->writeback_index = done_index;
	return ret;
}

namespace {
int mapping_writepage_call(page* p, writeback_request* wbc, void* data)
{
	auto* m = static_cast<mapping*>(data);
	int ret = m->a_ops->writepage(p, wbc);
	mapping_set_error(m, ret);
	return ret;
}
} // namespace

int generic_writepages(mapping* m, writeback_request* wbc)
{
	if (!m->a_ops || !m->a_ops->writepage)
		return 0;
	return write_cache_pages(m, wbc, mapping_writepage_call, m);
}

int mapping_do_writepages(mapping* m, writeback_request* wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (m->a_ops && m->a_ops->writepages)
		return m->a_ops->writepages(m, wbc);
	return generic_writepages(m, wbc);
}

int write_one_page(page* p, int wait)
{
	mapping* m = p->mapping_ptr;
	writeback_request wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	BUG_ON(!page_test(p, PAGE_LOCKED));
	if (wait)
		wait_on_page_writeback(p);
	int ret = 0;
	if (clear_page_dirty_for_io(p)) {
		get_page(p);
		ret = m->a_ops->writepage(p, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(p);
			if (page_test(p, PAGE_ERROR))
				ret = -EIO;
		}
		put_page(p);
	} else {
		unlock_page(p);
	}
	return ret;
}
