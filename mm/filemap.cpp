// The page cache core: the index of a file's cached pages, lookups with
// and without the page lock, insertion and removal, the page lock and the
// waits on page bits, and the writeback waits.
#include <zuvex/writeback.h>
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/buffer_head.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/prio_tree.h>
#include <zuvex/pagevec.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/wait.h>
#include <zuvex/bitops.h>
#include <asm/irqflags.h>

namespace {

bool slot_unstable(void* item) { return radix_tree_slot_unstable(item); }

void page_sync(page* p)
{
	mapping* m = p->mapping_ptr;
	if (m && !(reinterpret_cast<uintptr>(m) & 1) && m->a_ops && m->a_ops->sync_page)
		m->a_ops->sync_page(p);
}

// Page waiters sleep on the shared hashed bit queues, keyed by the
// page's flags word and the bit.
waitqueue_head* page_waitqueue(page* p, unsigned bit)
{
	return bit_waitqueue(&p->flags, static_cast<int>(bit));
}

unsigned long* page_word(page* p) { return reinterpret_cast<unsigned long*>(&p->flags); }

page* word_page(void* word)
{
	return reinterpret_cast<page*>(static_cast<char*>(word) - offsetof(page, flags));
}

int sync_page_action(void* word)
{
	page_sync(word_page(word));
	io_schedule();
	return 0;
}

int sync_page_killable_action(void* word)
{
	sync_page_action(word);
	return fatal_signal_pending(current) ? -EINTR : 0;
}

int nosync_page_action(void*)
{
	io_schedule();
	return 0;
}

void init_page_wait(wait_bit_queue* w, page* p, unsigned bit)
{
	w->key = { page_word(p), static_cast<int>(bit) };
	w->wait.flags = 0;
	w->wait.private_data = current;
	w->wait.func = wake_bit_function;
	INIT_LIST_HEAD(&w->wait.task_list);
}

// A task counted in page_lock_waiters for as long as it waits for p's
// lock.  The first waiter names its page; a waiter for another page makes
// the name null (any page) until the count is back at 0, so a named page
// is the page of every counted waiter.
struct page_lock_waiter {
	explicit page_lock_waiter(page* p)
	{
		irq_save_guard irq;
		if (!atomic_read(&page_lock_waiters))
			page_lock_waited = p;
		else if (page_lock_waited != p)
			page_lock_waited = nullptr;
		atomic_inc(&page_lock_waiters);
	}
	~page_lock_waiter()
	{
		irq_save_guard irq;
		atomic_dec(&page_lock_waiters);
		if (!atomic_read(&page_lock_waiters))
			page_lock_waited = nullptr;
	}
	page_lock_waiter(const page_lock_waiter&) = delete;
	page_lock_waiter& operator=(const page_lock_waiter&) = delete;
};

int page_lock_wait(page* p, int (*action)(void*), long state)
{
	page_lock_waiter counted(p);
	wait_bit_queue w;
	init_page_wait(&w, p, PAGE_LOCKED);
	return __wait_on_bit_lock(page_waitqueue(p, PAGE_LOCKED), &w, action, static_cast<unsigned>(state));
}

} // namespace

void mapping_init(mapping* m, inode* host)
{
	m->host = host;
	INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
	m->i_mmap_writable = 0;
	INIT_LIST_HEAD(&m->i_mmap_nonlinear);
	m->truncate_count = 0;
	m->nrpages = 0;
	m->writeback_index = 0;
	m->a_ops = nullptr;
	m->flags = GFP_HIGHUSER;
	m->backing_dev = &default_backing_dev_info;
	INIT_LIST_HEAD(&m->private_list);
	m->assoc_mapping = nullptr;
	prio_tree_index_init(&m->i_mmap, PRIO_TREE_VMA);
}

unsigned page_waitqueue_index(const page* p)
{
	const zone* z = page_zone(p);
	if (!z->wait_table_bits)
		return 0;
	u32 h = static_cast<u32>(reinterpret_cast<uintptr>(p)) * 0x9E370001u;
	return h >> (32 - z->wait_table_bits);
}

page* find_get_page(mapping* m, unsigned long index)
{
	preempt_disable();
	page* p;
	for (;;) {
		auto** slot = static_cast<void**>(radix_tree_lookup_element<true>(&m->page_tree, index));
		p = nullptr;
		if (!slot)
			break;
		p = static_cast<page*>(*slot);
		if (!p)
			break;
		if (slot_unstable(p))
			continue;
		get_page(p);
		if (p != *slot) {
			put_page(p);
			continue;
		}
		break;
	}
	preempt_enable();
	return p;
}

unsigned find_get_page_run(mapping* m, unsigned long index, unsigned nr, page** pages)
{
	unsigned n = 0;
	preempt_disable();
	unsigned run;
	void** slot = radix_tree_lookup_leaf(&m->page_tree, index, &run);
	if (slot) {
		if (nr > run)
			nr = run;
		while (n < nr) {
			auto* p = static_cast<page*>(slot[n]);
			if (!p || slot_unstable(p))
				break;
			get_page(p);
			if (p != slot[n]) {
				put_page(p);
				break;
			}
			pages[n++] = p;
		}
	}
	preempt_enable();
	return n;
}

unsigned find_page_run_held(mapping* m, unsigned long index, unsigned nr, page** pages)
{
	unsigned n = 0;
	return page_run_held(m, index, nr, [&](page* p) {
		pages[n++] = p;
		return true;
	});
}

namespace {

// In line in the write path's look-up, which every buffered write of a
// cached page takes.
[[gnu::always_inline]] inline page* find_lock_page_inline(mapping* m, unsigned long index)
{
	for (;;) {
		page* p = find_get_page(m, index);
		if (!p)
			return nullptr;
		lock_page(p);
		if (p->mapping_ptr == m)
			return p;
		// Truncated while we waited for the lock.
		unlock_page(p);
		put_page(p);
	}
}

} // namespace

page* find_lock_page(mapping* m, unsigned long index) { return find_lock_page_inline(m, index); }

page* find_or_create_page(mapping* m, unsigned long index, gfp_t gfp)
{
	for (;;) {
		page* p = find_lock_page(m, index);
		if (p)
			return p;
		p = alloc_page(gfp);
		if (!p)
			return nullptr;
		int err = add_to_page_cache_and_lru(p, m, index, gfp & GFP_RECLAIM_MASK);
		if (!err)
			return p;
		put_page(p);
		if (err != -EEXIST)
			return nullptr;
	}
}

page* grab_cache_page_nowait(mapping* m, unsigned long index)
{
	page* p = find_get_page(m, index);
	if (p) {
		if (trylock_page(p))
			return p;
		put_page(p);
		return nullptr;
	}
	p = alloc_page(mapping_gfp_mask(m) & ~GFP_MAY_FS);
	if (p && add_to_page_cache_and_lru(p, m, index, GFP_STD_NOFS)) {
		put_page(p);
		p = nullptr;
	}
	return p;
}

page_write_run::page_write_run(mapping* m, unsigned long first, unsigned long last)
	: m_(m), first_(first), last_(last), outer_(current->write_run)
{
	current->write_run = this;
}

page_write_run::~page_write_run()
{
	release();
	current->write_run = outer_;
}

void page_write_run::release()
{
	for (unsigned i = 0; i < nr_; i++)
		if (pages_[i])
			put_page(pages_[i]);
	nr_ = 0;
}

// Not a page of the run in hand: only a step past it, inside the write,
// looks further; a page asked again (a retry) goes the ordinary way.
page* page_write_run::take_next(mapping* m, unsigned long index, bool* missed)
{
	if (m != m_ || index - first_ < nr_ || index < first_ || index > last_)
		return nullptr;
	release();
	unsigned long left = last_ - index + 1;
	first_ = index;
	nr_ = find_get_page_run(m, index, left < PAGE_WRITE_RUN_MAX ? static_cast<unsigned>(left) : PAGE_WRITE_RUN_MAX,
		pages_);
	if (!nr_) {
		*missed = true;
		return nullptr;
	}
	page* p = pages_[0];
	pages_[0] = nullptr;
	return p;
}

// Pins the pages of the slots found, dropping empty slots; false when a
// slot changed shape and the whole lookup must start again.
static bool pin_slots(void*** slots, unsigned found, page** pages, unsigned* kept)
{
	unsigned n = 0;
	for (unsigned i = 0; i < found; i++) {
		for (;;) {
			page* p = static_cast<page*>(*slots[i]);
			if (!p)
				break;
			if (slot_unstable(p)) {
				for (unsigned j = 0; j < n; j++)
					put_page(pages[j]);
				return false;
			}
			get_page(p);
			if (p != *slots[i]) {
				put_page(p);
				continue;
			}
			pages[n++] = p;
			break;
		}
	}
	*kept = n;
	return true;
}

// Pins up to nr pages from index start on, served in batches of a page
// vector so the slot array stays small; lookup fills a batch of slots.
template <typename Lookup>
static unsigned gang_pin(unsigned long start, unsigned nr, page** pages, Lookup lookup)
{
	void** slots[PAGEVEC_SIZE];
	unsigned total = 0;
	preempt_disable();
	while (total < nr) {
		unsigned want = nr - total < PAGEVEC_SIZE ? nr - total : PAGEVEC_SIZE;
		unsigned found = lookup(slots, start, want);
		unsigned kept;
		if (!pin_slots(slots, found, pages + total, &kept))
			continue;
		total += kept;
		if (found < want || !kept)
			break;
		start = pages[total - 1]->index + 1;
		if (!start)
			break;
	}
	preempt_enable();
	return total;
}

unsigned page_cache_gang_lookup(mapping* m, unsigned long start, unsigned nr, page** pages)
{
	return gang_pin(start, nr, pages, [m](void*** slots, unsigned long first, unsigned want) {
		return radix_tree_gang_lookup_slot(&m->page_tree, slots, first, want);
	});
}

unsigned find_get_pages_contig(mapping* m, unsigned long start, unsigned nr, page** pages)
{
	unsigned n = page_cache_gang_lookup(m, start, nr, pages);
	unsigned kept = 0;
	for (unsigned i = 0; i < n; i++) {
		page* p = pages[i];
		if (kept == i && p->mapping_ptr && p->index == start + i) {
			kept++;
			continue;
		}
		put_page(p);
	}
	return kept;
}

unsigned find_get_pages_tag(mapping* m, unsigned long* index, unsigned tag, unsigned nr, page** pages)
{
	unsigned total = gang_pin(*index, nr, pages, [m, tag](void*** slots, unsigned long first, unsigned want) {
		return radix_tree_gang_lookup_tag_slot(&m->page_tree, slots, first, want, tag);
	});
	if (total)
		*index = pages[total - 1]->index + 1;
	return total;
}

namespace {

// In line in both insertions: each new page-cache page runs it.  The page
// is locked.  After a successful insertion, inserted(p) runs before
// preemption comes back on, in the section the tree's node reserve keeps.
template <typename Inserted>
[[gnu::always_inline]] inline int page_cache_insert_locked(page* p, mapping* m, unsigned long index, gfp_t gfp,
	Inserted inserted)
{
	if (int err = memcg_cache_charge(p, current->mm, gfp & GFP_RECLAIM_MASK))
		return err;
	if (radix_tree_preload(gfp & ~GFP_ZONE_HIGHMEM)) {
		memcg_uncharge_cache_page(p);
		return -ENOMEM;
	}
	get_page(p);
	p->mapping_ptr = m;
	p->index = index;
	int err;
	{
		irq_save_guard tree_lock;
		err = radix_tree_insert(&m->page_tree, index, p);
		if (!err) {
			m->nrpages++;
			inc_zone_page_state(p, NR_FILE_PAGES);
		}
	}
	if (err) [[unlikely]] {
		p->mapping_ptr = nullptr;
		memcg_uncharge_cache_page(p);
		put_page(p);
		radix_tree_preload_end();
		return err;
	}
	inserted(p);
	radix_tree_preload_end();
	return 0;
}

// The insertion that locks the new page itself and queues it for its LRU
// list, in line in the write path's new page.  The LRU queue step runs in
// the insertion's own section with preemption off (one section instead of
// two back to back), for a list known at compile time in each branch.
[[gnu::always_inline]] inline int page_cache_insert_and_lru(page* p, mapping* m, unsigned long index, gfp_t gfp)
{
	int err;
	if (bdi_cap_swap_backed(m->backing_dev)) {
		page_set_mask(p, 1u << PAGE_SWAP_BACKED | 1u << PAGE_LOCKED);
		err = page_cache_insert_locked(p, m, index, gfp,
			[](page* q) { lru_queue_page_preempt_off(q, LRU_ACTIVE_ANON); });
	} else {
		page_set(p, PAGE_LOCKED);
		err = page_cache_insert_locked(p, m, index, gfp,
			[](page* q) { lru_queue_page_preempt_off(q, LRU_INACTIVE_FILE); });
	}
	if (err)
		page_clear(p, PAGE_LOCKED);
	return err;
}

} // namespace

int add_to_page_cache_locked(page* p, mapping* m, unsigned long index, gfp_t gfp)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	return page_cache_insert_locked(p, m, index, gfp, [](page*) {});
}

int add_to_page_cache_and_lru(page* p, mapping* m, unsigned long index, gfp_t gfp)
{
	return page_cache_insert_and_lru(p, m, index, gfp);
}

namespace {

// TAKE_REFS: the caller's references of the pages inserted become the
// cache's (the caller drops them no more); else the cache takes its own.
template <bool TAKE_REFS>
int page_cache_insert_run(page* const* pages, unsigned nr, mapping* m, unsigned long index, gfp_t gfp)
{
	// The run ends at the last index a tree holds.
	if (nr && index + (nr - 1) < index)
		nr = static_cast<unsigned>(-index);
	if (!nr)
		return 0;
	const bool swap_backed = bdi_cap_swap_backed(m->backing_dev);
	const unsigned list = swap_backed ? LRU_ACTIVE_ANON : LRU_INACTIVE_FILE;
	// A page's charge asks whether it is swap-backed, so that mark comes
	// first; the lock needs to be on only for the pages that go in (those
	// left out have it cleared below), so a file page's is set with its
	// mapping.
	if (swap_backed)
		for (unsigned i = 0; i < nr; i++)
			page_set_mask(pages[i], 1u << PAGE_SWAP_BACKED | 1u << PAGE_LOCKED);
	// Only charged pages go in: the charge of the whole run is one step
	// when the group has room for it.
	const unsigned charged = memcg_cache_charge_run(pages, nr, current->mm, gfp & GFP_RECLAIM_MASK);
	// Whether the charged pages are of one zone (the usual run): the zone
	// then counts each leaf's insertion with one step.
	const unsigned zone0 = charged ? page_zonenum(pages[0]) : 0;
	unsigned zones_differ = 0;
	for (unsigned i = 0; i < charged; i++) {
		page* p = pages[i];
		if constexpr (!TAKE_REFS)
			get_page(p);
		page_set_mask(p, 1u << PAGE_LOCKED);
		zones_differ |= page_zonenum(p) ^ zone0;
		p->mapping_ptr = m;
		p->index = index + i;
	}
	int err = charged ? 0 : -ENOMEM;
	unsigned done = 0;
	// One tree section a leaf: the reserve covers the nodes of the first
	// insertion of each, and the rest of the leaf needs none.
	while (done < charged) {
		if (radix_tree_preload(gfp & ~GFP_ZONE_HIGHMEM)) {
			err = -ENOMEM;
			break;
		}
		int n;
		{
			irq_save_guard tree_lock;
			n = radix_tree_insert_run(&m->page_tree, index + done, reinterpret_cast<void* const*>(pages + done),
				charged - done);
			if (n > 0) {
				m->nrpages += static_cast<unsigned long>(n);
				// The zone counts once for each stretch of one zone.
				if (!zones_differ)
					zone_page_state_add(n, &contig_page_data.node_zones[zone0], NR_FILE_PAGES);
				else for (int k = 0; k < n;) {
					zone* z = page_zone(pages[done + k]);
					int j = k + 1;
					while (j < n && page_zone(pages[done + j]) == z)
						j++;
					zone_page_state_add(j - k, z, NR_FILE_PAGES);
					k = j;
				}
			}
		}
		if (n < 0) [[unlikely]] {
			radix_tree_preload_end();
			err = n;
			break;
		}
		lru_add_run_preempt_off(pages + done, static_cast<unsigned>(n), list);
		radix_tree_preload_end();
		done += static_cast<unsigned>(n);
	}
	// The pages that did not go in are as they came.
	for (unsigned i = done; i < nr; i++) {
		page* p = pages[i];
		if (i < charged) {
			p->mapping_ptr = nullptr;
			memcg_uncharge_cache_page(p);
			if constexpr (!TAKE_REFS)
				put_page(p);
		}
		page_clear(p, PAGE_LOCKED);
	}
	return done ? static_cast<int>(done) : err;
}

} // namespace

int add_to_page_cache_run(page* const* pages, unsigned nr, mapping* m, unsigned long index, gfp_t gfp)
{
	return page_cache_insert_run<false>(pages, nr, m, index, gfp);
}

int add_to_page_cache_run_taking(page* const* pages, unsigned nr, mapping* m, unsigned long index, gfp_t gfp)
{
	return page_cache_insert_run<true>(pages, nr, m, index, gfp);
}

int page_cache_alloc_run(mapping* m, unsigned long first, unsigned nr, gfp_t gfp, gfp_t insert_gfp, page** pages)
{
	const unsigned k = alloc_page_run(gfp, pages, nr);
	const int r = k ? add_to_page_cache_run(pages, k, m, first, insert_gfp) : 0;
	for (unsigned j = r > 0 ? static_cast<unsigned>(r) : 0; j < k; j++)
		put_page(pages[j]);
	return r;
}

int grab_cache_pages_write_run(mapping* m, unsigned long first, unsigned nr, unsigned flags, page** pages)
{
	if (nr >= 2 && static_cast<loff_t>(first) << PAGE_CACHE_SHIFT >= m->host->i_size) {
		const gfp_t gfp = mapping_gfp_mask(m) & ~((flags & WRITE_BEGIN_NOFS) ? GFP_MAY_FS : 0);
		const int in = page_cache_alloc_run(m, first, nr, gfp, GFP_KERNEL & gfp, pages);
		if (in > 0)
			return in;
		// A page cached there already (or no memory for the batch): one
		// page the usual way.
		nr = 1;
	}
	for (unsigned k = 0; k < nr; k++) {
		pages[k] = grab_cache_page_write_begin(m, first + k, flags);
		if (!pages[k])
			return k ? static_cast<int>(k) : -ENOMEM;
	}
	return static_cast<int>(nr);
}

namespace {

// Whether page index of m starts at or past the end of its file.  Only a
// guess of where the page is likelier to be: a size changing meanwhile
// changes which step comes first, never the page handed out.
inline bool page_past_eof(const mapping* m, unsigned long index)
{
	return m->host && static_cast<loff_t>(index) << PAGE_SHIFT >= m->host->i_size;
}

// The creating half of grab_cache_page_write_begin: a new page inserted
// locked, or the page some other task inserted at index first (-EEXIST),
// looked up and locked; one gone again before its lock is taken starts
// the round over.
[[gnu::always_inline]] inline page* write_begin_new_page(mapping* m, unsigned long index, gfp_t gfp_notmask)
{
	for (;;) {
		page* p = alloc_page(mapping_gfp_mask(m) & ~gfp_notmask);
		if (!p)
			return nullptr;
		int err = page_cache_insert_and_lru(p, m, index, GFP_KERNEL & ~gfp_notmask);
		if (!err)
			return p;
		put_page(p);
		if (err != -EEXIST)
			return nullptr;
		p = find_lock_page_inline(m, index);
		if (p)
			return p;
	}
}

} // namespace

[[gnu::regparm(3)]] page* grab_cache_page_write_begin(mapping* m, unsigned long index, unsigned flags)
{
	const gfp_t gfp_notmask = (flags & WRITE_BEGIN_NOFS) ? GFP_MAY_FS : 0;
	// A page of the write's run was in the tree at index when the run was
	// looked up; under its lock it still is when it kept its mapping (a
	// removal clears the mapping under the lock, and a page still
	// referenced is not put in the cache anew).  A run that found no page
	// there answers the first look-up, as a look-up that missed would.
	// Past the end of the file a page is seldom cached (one a failed write
	// left, or one a truncation has yet to remove), so a write that extends
	// the file makes its page first and inserts it: the insertion's own
	// walk finds a page already there (-EEXIST), and only then is it looked
	// up.  A page the run has in hand is taken before that test.
	page_write_run* run = current->write_run;
	page* p = run ? run->take_held(m, index) : nullptr;
	if (!p) {
		if (page_past_eof(m, index))
			goto create;
		bool missed = false;
		if (run)
			p = run->take_next(m, index, &missed);
		if (!p) {
			if (missed)
				goto create;
			goto look_up;
		}
	}
	lock_page(p);
	if (p->mapping_ptr == m && p->index == index)
		return p;
	unlock_page(p);
	put_page(p);
look_up:
	p = find_lock_page_inline(m, index);
	if (p)
		return p;
create:
	return write_begin_new_page(m, index, gfp_notmask);
}

void page_cache_delete_locked(page* p)
{
	mapping* m = p->mapping_ptr;
	radix_tree_delete(&m->page_tree, p->index);
	p->mapping_ptr = nullptr;
	m->nrpages--;
	dec_zone_page_state(p, NR_FILE_PAGES);
	memcg_uncharge_cache_page(p);
	BUG_ON(p->mapcount >= 0);
	if (page_test(p, PAGE_DIRTY) && bdi_cap_account_dirty(m->backing_dev)) {
		dec_zone_page_state(p, NR_FILE_DIRTY);
		m->backing_dev->reclaimable--;
	}
}

void page_cache_delete_page(page* p)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	irq_save_guard tree_lock;
	page_cache_delete_locked(p);
}

int try_to_release_page(page* p, gfp_t gfp)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	if (page_test(p, PAGE_WRITEBACK))
		return 0;
	mapping* m = p->mapping_ptr;
	if (m && m->a_ops && m->a_ops->releasepage)
		return m->a_ops->releasepage(p, gfp);
	// Private data is the page's buffers: idle ones go, busy ones (held,
	// dirty, under I/O, or attached to a journal) keep the page.
	return try_to_free_buffers(p);
}

page* read_cache_page_async(mapping* m, unsigned long index, filler_t filler, void* data)
{
	for (;;) {
		page* p = find_get_page(m, index);
		if (!p) {
			p = alloc_page(mapping_gfp_mask(m) | GFP_CACHE_COLD);
			if (!p)
				return ERR_PTR<page>(-ENOMEM);
			int err = add_to_page_cache_and_lru(p, m, index, GFP_KERNEL);
			if (err) {
				put_page(p);
				if (err == -EEXIST)
					continue;
				return ERR_PTR<page>(err);
			}
			err = filler(data, p);
			if (err < 0) {
				put_page(p);
				return ERR_PTR<page>(err);
			}
		}
		if (!page_test(p, PAGE_UPTODATE)) {
			lock_page(p);
			if (!p->mapping_ptr) {
				unlock_page(p);
				put_page(p);
				continue;
			}
			if (page_test(p, PAGE_UPTODATE)) {
				unlock_page(p);
			} else {
				// Read again: the mark of the failed read goes first.
				page_clear(p, PAGE_ERROR);
				int err = filler(data, p);
				if (err < 0) {
					put_page(p);
					return ERR_PTR<page>(err);
				}
			}
		}
		mark_page_accessed(p);
		return p;
	}
}

page* read_cache_page(mapping* m, unsigned long index, filler_t filler, void* data)
{
	page* p = read_cache_page_async(m, index, filler, data);
	if (IS_ERR(p))
		return p;
	wait_on_page_locked(p);
	if (!page_test(p, PAGE_UPTODATE)) {
		put_page(p);
		return ERR_PTR<page>(-EIO);
	}
	return p;
}

void __lock_page(page* p)
{
	(void)page_lock_wait(p, sync_page_action, TASK_UNINTERRUPTIBLE);
}

int page_lock_wait_killable(page* p)
{
	if (trylock_page(p))
		return 0;
	return page_lock_wait(p, sync_page_killable_action, TASK_KILLABLE);
}

void page_lock_wait_nosync(page* p)
{
	if (!trylock_page(p))
		(void)page_lock_wait(p, nosync_page_action, TASK_UNINTERRUPTIBLE);
}

atomic_t page_lock_waiters;
page* page_lock_waited;

// An unlock while some task waits for a page lock (perhaps another
// page's): the waiters of this page's bit on its hashed queue.
void page_lock_wake(page* p)
{
	__wake_up_bit(page_waitqueue(p, PAGE_LOCKED), page_word(p), PAGE_LOCKED);
}

void wait_on_page_bit(page* p, unsigned bit)
{
	if (!page_test(p, static_cast<page_flag_bit>(bit)))
		return;
	if (bit == PAGE_LOCKED) {
		page_lock_waiter counted(p);
		wait_bit_queue w;
		init_page_wait(&w, p, bit);
		(void)__wait_on_bit(page_waitqueue(p, bit), &w, sync_page_action, TASK_UNINTERRUPTIBLE);
		return;
	}
	wait_bit_queue w;
	init_page_wait(&w, p, bit);
	(void)__wait_on_bit(page_waitqueue(p, bit), &w, sync_page_action, TASK_UNINTERRUPTIBLE);
}

void end_page_writeback(page* p)
{
	if (page_test(p, PAGE_RECLAIM)) {
		page_clear(p, PAGE_RECLAIM);
		lru_rotate_to_tail(p);
	}
	int was = page_clear_writeback_flag(p);
	BUG_ON(!was);
	__wake_up_bit(page_waitqueue(p, PAGE_WRITEBACK), page_word(p), PAGE_WRITEBACK);
}



int mapping_writeback_range(mapping* m, loff_t start, loff_t end, int sync_mode)
{
	if (!bdi_cap_writeback_dirty(m->backing_dev))
		return 0;
	writeback_request wbc = {};
	wbc.sync_mode = sync_mode;
	wbc.nr_to_write = 0x7FFFFFFF;
	wbc.range_start = start;
	wbc.range_end = end;
	return mapping_do_writepages(m, &wbc);
}

int filemap_fdatawrite(mapping* m) { return mapping_writeback_range(m, 0, LLONG_MAX_POS, 1); }
int filemap_flush(mapping* m) { return mapping_writeback_range(m, 0, LLONG_MAX_POS, 0); }
int filemap_fdatawrite_range(mapping* m, loff_t start, loff_t end) { return mapping_writeback_range(m, start, end, 1); }

int mapping_wait_writeback_range(mapping* m, unsigned long first, unsigned long last)
{
	if (last < first)
		return 0;
	int ret = 0;
	unsigned long index = first;
	pagevec v;
	pagevec_init(&v, 0);
	while (index <= last) {
		unsigned long left = last - index;
		unsigned nr = static_cast<unsigned>((left < PAGEVEC_SIZE - 1 ? left : PAGEVEC_SIZE - 1) + 1);
		if (!pagevec_lookup_tag(&v, m, &index, PAGECACHE_TAG_WRITEBACK, nr))
			break;
		for (unsigned i = 0; i < v.nr; i++) {
			page* p = v.pages[i];
			if (p->index > last)
				continue;
			wait_on_page_writeback(p);
			if (page_test(p, PAGE_ERROR))
				ret = -EIO;
		}
		pagevec_release(&v);
		if (!index)
			break;
	}
	if (m->flags & (1u << AS_EIO)) {
		m->flags &= ~(1u << AS_EIO);
		m->flags &= ~(1u << AS_ENOSPC);
		ret = -EIO;
	} else if (m->flags & (1u << AS_ENOSPC)) {
		m->flags &= ~(1u << AS_ENOSPC);
		ret = -ENOSPC;
	}
	return ret;
}

int filemap_fdatawait(mapping* m)
{
	loff_t size = m->host ? m->host->i_size : 0;
	if (!size)
		return 0;
	return mapping_wait_writeback_range(m, 0, static_cast<unsigned long>((size - 1) >> PAGE_CACHE_SHIFT));
}

int filemap_write_and_wait(mapping* m)
{
	return mapping_write_and_wait_range(m, 0, LLONG_MAX_POS);
}

int mapping_write_and_wait_range(mapping* m, loff_t start, loff_t end)
{
	if (!m->nrpages)
		return 0;
	int err = mapping_writeback_range(m, start, end, 1);
	if (err != -EIO) {
		int err2 = mapping_wait_writeback_range(m, static_cast<unsigned long>(start >> PAGE_CACHE_SHIFT),
			static_cast<unsigned long>(end >> PAGE_CACHE_SHIFT));
		if (!err)
			err = err2;
	}
	return err;
}
