// Dirty and writeback transitions of page-cache pages with their tree
// tags and counters, and the generic walker that writes a mapping's
// dirty pages through its writepage operation.
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/buffer_head.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/interrupt.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/writeback.h>
#include <asm/irqflags.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/preempt.h>
#include <zuvex/proportions.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysctl.h>
#include <zuvex/timer.h>

void account_page_dirtied(page* p, mapping* m)
{
	if (m->backing_dev && bdi_cap_account_dirty(m->backing_dev)) {
		inc_zone_page_state(p, NR_FILE_DIRTY);
		m->backing_dev->reclaimable++;
		task_dirty_count_inc(current);
	}
}

int page_dirty_no_writeback(page* p)
{
	if (!page_test(p, PAGE_DIRTY))
		page_set(p, PAGE_DIRTY);
	return 0;
}

int set_page_dirty_lock(page* p)
{
	lock_page(p);
	int ret = set_page_dirty(p);
	unlock_page(p);
	return ret;
}

void set_page_dirty_and_balance(page* p, int page_mkwrite)
{
	if (set_page_dirty(p) || page_mkwrite) {
		mapping* m = p->mapping_ptr;
		if (m && !(reinterpret_cast<unsigned long>(m) & 1))
			balance_dirty_pages_ratelimited_nr(m, 1);
	}
}

// Without it a page a shared mapping dirtied on such a filesystem (ext3's
// ordered and writeback modes) had its flag but no dirty tag and no dirty
// buffers: writeback never found it and the stores were lost.
int set_page_dirty_default(page* p) { return __set_page_dirty_buffers(p); }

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
		mark_inode_dirty_pages(m->host);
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
	page_clear(p, PAGE_RECLAIM);
	mapping* m = p->mapping_ptr;
	if (m && !(reinterpret_cast<unsigned long>(m) & 1) && m->backing_dev && bdi_cap_account_dirty(m->backing_dev)) {
		// Shared mappings lose write access first: an entry left writable
		// would take the next store without a fault, the page would stay
		// clean, and nothing would ever write that store.  Stores made
		// since the page was dirtied keep it dirty.
		if (page_mkclean(p))
			(void)set_page_dirty(p);
		if (!test_and_clear_bit(PAGE_DIRTY, reinterpret_cast<unsigned long*>(&p->flags)))
			return 0;
		irq_save_guard g;
		dec_zone_page_state(p, NR_FILE_DIRTY);
		m->backing_dev->reclaimable--;
		return 1;
	}
	return test_and_clear_bit(PAGE_DIRTY, reinterpret_cast<unsigned long*>(&p->flags));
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
		if (m && !(reinterpret_cast<unsigned long>(m) & 1) && m->backing_dev &&
			bdi_cap_account_writeback(m->backing_dev))
			m->backing_dev->writeback++;
		inc_zone_page_state(p, NR_WRITEBACK);
	}
	return was;
}

int page_clear_writeback_flag(page* p)
{
	irq_save_guard tree_lock;
	int was = test_and_clear_bit(PAGE_WRITEBACK, reinterpret_cast<unsigned long*>(&p->flags));
	if (was) {
		mapping* m = p->mapping_ptr;
		if (m) {
			(void)radix_tree_tag_clear(&m->page_tree, p->index, PAGECACHE_TAG_WRITEBACK);
			if (!(reinterpret_cast<unsigned long>(m) & 1) && m->backing_dev &&
				bdi_cap_account_writeback(m->backing_dev)) {
				m->backing_dev->writeback--;
				bdi_writeout_inc(m->backing_dev);
			}
		}
		dec_zone_page_state(p, NR_WRITEBACK);
	}
	return was;
}

int write_cache_pages(mapping* m, writeback_request* wbc, writepage_t writepage, void* data)
{
	return write_cache_pages_flushing(m, wbc, writepage, nullptr, data);
}

int write_cache_pages_flushing(mapping* m, writeback_request* wbc, writepage_t writepage, writeback_flush_t flush,
	void* data)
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
			// The page's holder may be waiting for I/O the writer still
			// holds (a writer of a file waiting for a commit that waits for
			// buffers in an unsent bio): that goes first.
			if (!trylock_page(p)) {
				if (flush)
					flush(data);
				lock_page(p);
			}
			if (p->mapping_ptr != m) {
				unlock_page(p);
				continue;
			}
			if (page_test(p, PAGE_WRITEBACK)) {
				if (wbc->sync_mode != WB_SYNC_NONE) {
					if (flush)
						flush(data);
					wait_on_page_writeback(p);
				}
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
// The writepage function of the generic walker: the mapping's own, its
// failures kept in the mapping's error bits for the next wait to report.
int mapping_writepage_actor(page* p, writeback_request* wbc, void* data)
{
	auto* m = static_cast<mapping*>(data);
	int ret = m->a_ops->writepage(p, wbc);
	// A request to keep the page active is no failure for a later wait to report.
	if (ret < 0)
		mapping_set_error(m, ret);
	return ret;
}
} // namespace

int generic_writepages(mapping* m, writeback_request* wbc)
{
	if (!m->a_ops || !m->a_ops->writepage)
		return 0;
	return write_cache_pages(m, wbc, mapping_writepage_actor, m);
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

// ---- limits, throttling and background work ----

int dirty_background_ratio = 5, vm_dirty_ratio = 10;
unsigned long dirty_background_bytes, vm_dirty_bytes, dirty_bytes_min = 1;
int dirty_writeback_interval = 5000, dirty_expire_interval = 30000;
int highmem_is_dirtyable;
int laptop_mode;

unsigned long dirty_ratelimit_pages = 32;
unsigned long dirty_ratelimit_count __guarded_by(preempt_off);

namespace {

wheel_timer wb_timer;
// Armed by every finished disk request while laptop mode is on: the disk
// has been idle for laptop_mode ticks when it fires.
wheel_timer laptop_timer;
constexpr unsigned long PF_LESS_THROTTLE_FLAG = 0x100000;
constexpr long WB_CHUNK = 1024;

unsigned long pages_of_bytes(unsigned long bytes) { return (bytes + PAGE_SIZE - 1) / PAGE_SIZE; }

// The writeback completions of all devices, each device's counted in its
// own record: a device's share of them is its share of the dirty limit.
prop_descriptor vm_completions;
// The page dirtying of all tasks, each task's counted in its own record.
prop_descriptor vm_dirties;

// Completions decay over a period about the size of the dirty limit.
int dirty_period_shift()
{
	unsigned long total = vm_dirty_bytes ? vm_dirty_bytes / PAGE_SIZE
					     : static_cast<unsigned long>(vm_dirty_ratio) * dirtyable_memory_pages() / 100;
	return total > 1 ? 2 + static_cast<int>(__fls(total - 1)) : 1;
}

void dirty_period_shift_update()
{
	int shift = dirty_period_shift();
	prop_set_period_shift(&vm_completions, shift);
	prop_set_period_shift(&vm_dirties, shift);
}

long global_dirty_pages() { return static_cast<long>(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS)); }

// A device's two counters, read together: completions change them from
// interrupts, and each is two words.
void bdi_counts(const backing_dev_info* bdi, long* reclaimable, long* writeback)
{
	irq_save_guard g;
	*reclaimable = static_cast<long>(bdi->reclaimable);
	*writeback = static_cast<long>(bdi->writeback);
}

// Step 7 of the device limit: a task that did most of the recent dirtying
// gets up to an eighth less, never below half.
long task_dirty_limit(task_struct* tsk, long thresh)
{
	long num = 0, den = 1;
	prop_single_fraction(&vm_dirties, &tsk->dirties, &num, &den);
	if (den <= 0 || num <= 0)
		return thresh;
	if (num > den)
		num = den;
	u64 inv = static_cast<u64>(thresh >> 3) * static_cast<u64>(num) / static_cast<u64>(den);
	long limited = thresh - static_cast<long>(inv);
	return limited < thresh / 2 ? thresh / 2 : limited;
}

void background_writeout(unsigned long min_pages)
{
	long min = static_cast<long>(min_pages);
	for (;;) {
		long background, dirty;
		dirty_limits_compute(&background, &dirty);
		if (global_dirty_pages() < background && min <= 0)
			break;
		writeback_request wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.flags = WB_NONBLOCKING | WB_RANGE_CYCLIC;
		wbc.nr_to_write = WB_CHUNK;
		wbc.range_end = LLONG_MAX_POS;
		writeback_dirty_inodes(&wbc);
		min -= WB_CHUNK - wbc.nr_to_write;
		if (wbc.nr_to_write > 0 || wbc.pages_skipped > 0) {
			if (wbc.flags & (WB_ENCOUNTERED_CONGESTION | WB_MORE_IO))
				(void)congestion_wait(1, 100);
			else
				break;
		}
	}
}

void wb_kupdate(unsigned long)
{
	unsigned long now = jiffies;
	unsigned long oldest = now - static_cast<unsigned long>(dirty_expire_interval);
	unsigned long next = now + static_cast<unsigned long>(dirty_writeback_interval);
	long budget = global_dirty_pages() + (inodes_in_use() - inodes_unused());
	while (budget > 0) {
		writeback_request wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.older_than_this = &oldest;
		wbc.flags = WB_NONBLOCKING | WB_FOR_KUPDATE | WB_RANGE_CYCLIC;
		wbc.nr_to_write = WB_CHUNK;
		wbc.range_end = LLONG_MAX_POS;
		writeback_dirty_inodes(&wbc);
		if (wbc.nr_to_write > 0) {
			if (wbc.flags & (WB_ENCOUNTERED_CONGESTION | WB_MORE_IO))
				(void)congestion_wait(1, 100);
			else
				break;
		}
		budget -= WB_CHUNK - wbc.nr_to_write;
	}
	if (static_cast<long>(next - (now + 1000)) < 0)
		next = now + 1000;
	if (dirty_writeback_interval)
		(void)mod_timer(&wb_timer, next);
}

void wb_timer_fn(unsigned long)
{
	if (pdflush_run_work(wb_kupdate, 0) < 0)
		(void)mod_timer(&wb_timer, jiffies + 1000);
}

void laptop_sync_job(unsigned long) { (void)sys_sync(); }

// A busy pool drops the sync: the next finished request arms the timer again.
void laptop_timer_fn(unsigned long) { (void)pdflush_run_work(laptop_sync_job, 0); }

int __init writeback_setup_at_boot()
{
	setup_timer(&wb_timer, wb_timer_fn, 0);
	setup_timer(&laptop_timer, laptop_timer_fn, 0);
	if (dirty_writeback_interval)
		(void)mod_timer(&wb_timer, jiffies + static_cast<unsigned long>(dirty_writeback_interval));
	unsigned long r = totalram_pages / 32;
	if (r < 16)
		r = 16;
	if (r * PAGE_SIZE > 4096 * 1024)
		r = 1024;
	dirty_ratelimit_pages = r;
	int shift = dirty_period_shift();
	int err = prop_descriptor_setup(&vm_completions, shift);
	return err ? err : prop_descriptor_setup(&vm_dirties, shift);
}

} // namespace

core_initcall(writeback_setup_at_boot);

unsigned long dirtyable_memory_pages()
{
	auto reclaimable = [](auto state) {
		return state(NR_FREE_PAGES) + state(NR_INACTIVE_ANON) + state(NR_ACTIVE_ANON) + state(NR_INACTIVE_FILE) +
			state(NR_ACTIVE_FILE);
	};
	unsigned long x = reclaimable([](zone_stat_item i) { return global_page_state(i); });
	if (!highmem_is_dirtyable) {
		// Only low memory can hold the buffers and records that writeback
		// itself needs: high memory counts only when asked to.
		unsigned long high = 0;
		for_each_zone(z)
			if (is_highmem(z))
				high += reclaimable([z](zone_stat_item i) { return zone_page_state(z, i); });
		x -= high < x ? high : x;
	}
	return x + 1;
}

long bdi_dirty_threshold(backing_dev_info* bdi, long dirty)
{
	long num = 0, den = 1;
	if (bdi_cap_writeback_dirty(bdi))
		prop_percpu_fraction(&vm_completions, &bdi->completions, &num, &den);
	if (den <= 0)
		den = 1;
	u64 base = static_cast<u64>(dirty) * (100 - bdi_min_ratio_sum()) / 100;
	long thresh = static_cast<long>(base * static_cast<u64>(num) / static_cast<u64>(den)) +
		dirty * static_cast<long>(bdi->min_ratio) / 100;
	long most = dirty * static_cast<long>(bdi->max_ratio) / 100;
	if (thresh > most)
		thresh = most;
	long avail = dirty - static_cast<long>(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK) +
		global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK_TEMP));
	if (avail < 0)
		avail = 0;
	long reclaimable, writeback;
	bdi_counts(bdi, &reclaimable, &writeback);
	avail += reclaimable + writeback;
	return thresh < avail ? thresh : avail;
}

void dirty_limits_compute(long* pbackground, long* pdirty, long* pbdi_dirty, backing_dev_info* bdi)
{
	unsigned long avail = dirtyable_memory_pages();
	long dirty = vm_dirty_bytes ? static_cast<long>(pages_of_bytes(vm_dirty_bytes))
				    : static_cast<long>((static_cast<unsigned long>(vm_dirty_ratio < 5 ? 5 : vm_dirty_ratio) * avail) / 100);
	long background = dirty_background_bytes ? static_cast<long>(pages_of_bytes(dirty_background_bytes))
						 : static_cast<long>((static_cast<unsigned long>(dirty_background_ratio) * avail) / 100);
	if (background >= dirty)
		background = dirty / 2;
	if ((current->flags & PF_LESS_THROTTLE_FLAG) || rt_task(current)) {
		background += background / 4;
		dirty += dirty / 4;
	}
	*pbackground = background;
	*pdirty = dirty;
	if (pbdi_dirty && bdi)
		*pbdi_dirty = task_dirty_limit(current, bdi_dirty_threshold(bdi, dirty));
}

void bdi_writeout_inc(backing_dev_info* bdi)
{
	irq_save_guard g;
	prop_percpu_increment_capped(&vm_completions, &bdi->completions, static_cast<long>(bdi->max_prop_frac));
}

void task_dirty_count_inc(task_struct* tsk)
{
	irq_save_guard g;
	prop_single_increment(&vm_dirties, &tsk->dirties);
}

void balance_dirty_pages(mapping* m)
{
	backing_dev_info* bdi = m->backing_dev;
	if (!bdi)
		return;
	const long chunk = static_cast<long>(dirty_ratelimit_pages + dirty_ratelimit_pages / 2);
	long written = 0;
	long background = 0, dirty = 0, bdi_thresh = 0;
	long bdi_reclaimable = 0, bdi_writeback = 0;
	for (;;) {
		writeback_request wbc = {};
		wbc.bdi = bdi;
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = static_cast<s32>(chunk);
		wbc.flags = WB_RANGE_CYCLIC;
		wbc.range_end = LLONG_MAX_POS;

		dirty_limits_compute(&background, &dirty, &bdi_thresh, bdi);
		bdi_counts(bdi, &bdi_reclaimable, &bdi_writeback);
		if (bdi_reclaimable + bdi_writeback <= bdi_thresh)
			break;
		// Below the middle of the two global limits background writeout
		// keeps up: device limits still growing from nothing (a device
		// that has written little) must not hold writers to tiny batches.
		if (global_dirty_pages() + static_cast<long>(global_page_state(NR_WRITEBACK)) < (background + dirty) / 2)
			break;
		bdi->dirty_exceeded = 1;
		// The writer pays for its device: it writes back the device's own
		// pages, so that a slow device holds back its writers only.
		if (bdi_reclaimable) {
			writeback_dirty_inodes(&wbc);
			written += chunk - wbc.nr_to_write;
			dirty_limits_compute(&background, &dirty, &bdi_thresh, bdi);
		}
		bdi_counts(bdi, &bdi_reclaimable, &bdi_writeback);
		if (bdi_reclaimable + bdi_writeback <= bdi_thresh || written >= chunk)
			break;
		// The device's pages are under writeback already: wait for some
		// of them to finish.
		(void)congestion_wait(BLK_RW_SYNC, 100);
	}
	if (bdi_reclaimable + bdi_writeback < bdi_thresh && bdi->dirty_exceeded)
		bdi->dirty_exceeded = 0;
	if (bdi_writeback_busy(bdi))
		return;
	// In laptop mode the disk spins only for writers that had to write:
	// then everything goes out at once.
	if (laptop_mode ? written > 0 : global_dirty_pages() > background)
		(void)pdflush_run_work(background_writeout, 0);
}

void writeback_throttle_allocation(gfp_t gfp)
{
	// Bounded: a device that stopped completing must not hold reclaim for ever.
	for (int tries = 0; tries < 10; tries++) {
		long background, dirty;
		dirty_limits_compute(&background, &dirty);
		dirty += dirty / 10;
		if (static_cast<long>(global_page_state(NR_WRITEBACK) + global_page_state(NR_UNSTABLE_NFS)) <= dirty)
			return;
		(void)congestion_wait(BLK_RW_SYNC, 100);
		// A caller that may not enter filesystems or start I/O may be the
		// one those writes wait for: it waits once only.
		if ((gfp & (GFP_MAY_FS | GFP_MAY_IO)) != (GFP_MAY_FS | GFP_MAY_IO))
			return;
	}
}

bool writeback_in_flight()
{
	return global_dirty_pages() > 0 || global_page_state(NR_WRITEBACK) > 0;
}

int pdflush_start_background_writeback(long nr_pages)
{
	if (!nr_pages)
		nr_pages = global_dirty_pages();
	return pdflush_run_work(background_writeout, static_cast<unsigned long>(nr_pages));
}

void laptop_mode_io_done() { (void)mod_timer(&laptop_timer, jiffies + static_cast<unsigned long>(laptop_mode)); }

void laptop_mode_timer_cancel() { (void)del_timer(&laptop_timer); }

// ---- tunables ----

int dirty_background_ratio_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int ret = proc_dointvec_minmax(t, write, f, buf, lenp, ppos);
	if (!ret && write)
		dirty_background_bytes = 0;
	return ret;
}

int dirty_background_bytes_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int ret = proc_doulongvec_minmax(t, write, f, buf, lenp, ppos);
	if (!ret && write)
		dirty_background_ratio = 0;
	return ret;
}

int dirty_ratio_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int old = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(t, write, f, buf, lenp, ppos);
	if (!ret && write && vm_dirty_ratio != old) {
		vm_dirty_bytes = 0;
		dirty_period_shift_update();
	}
	return ret;
}

int dirty_bytes_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	unsigned long old = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(t, write, f, buf, lenp, ppos);
	if (!ret && write && vm_dirty_bytes != old) {
		vm_dirty_ratio = 0;
		dirty_period_shift_update();
	}
	return ret;
}

// Only a write re-arms the periodic timer: a reader (any user may read the
// file) must not be able to postpone writeback by reading it repeatedly.
int dirty_writeback_centisecs_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int ret = proc_dointvec_userhz_jiffies(t, write, f, buf, lenp, ppos);
	if (!ret && write) {
		if (dirty_writeback_interval)
			(void)mod_timer(&wb_timer, jiffies + static_cast<unsigned long>(dirty_writeback_interval));
		else
			(void)del_timer(&wb_timer);
	}
	return 0;
}
