// Page reclaim scanning: isolation of LRU pages into private lists, aging
// of active pages, the page-by-page decision to keep, activate, write or
// free, and the per-zone combination of these by scan priority.  There is
// no swap: pages backed by swap (anonymous and tmpfs pages) are neither
// scanned nor aged; lumpy reclaim may still take one beside a file page,
// and keeps it.
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/sysctl.h>
#include <zuvex/vmscan.h>
#include <zuvex/writeback.h>
#include <asm/irqflags.h>

// Reclaims file pages zone by zone. vmscan_shrink_zone turns list sizes and priority into scan
// counts, then spends them in batches on vmscan_age_active_list, which refills the inactive list,
// and shrink_inactive_list, which isolates pages and passes them to vmscan_reclaim_page_list to be
// freed or kept. An isolated page has PAGE_ON_LRU clear and carries one extra reference, which
// whoever puts it back must drop. List links and counters change under irq_save_guard, which
// serves as the LRU lock, so page locking that can sleep and waits for I/O happen outside it.
// Pages that cannot be reclaimed sit on the unevictable list until putback or a rescan finds them
// evictable again.
unsigned long scan_unevictable_pages;

namespace {

// Needs the zone counters to follow the list indexes in the same order, starting at
// NR_INACTIVE_ANON.
constexpr zone_stat_item lru_stat(unsigned l) { return static_cast<zone_stat_item>(NR_INACTIVE_ANON + l); }
// Active file is 1 + 2 * 1 = 3 and inactive file is 2. page_lru_index must number the lists the
// same way.
constexpr unsigned lru_of(int active, int file) { return static_cast<unsigned>(active + 2 * file); }
// File pages are the ones not backed by swap.
inline int page_is_file_cache(const page* p) { return !page_test(p, PAGE_SWAP_BACKED); }
// Null for an anonymous page, so callers have to test the result before using it.
inline mapping* page_file_mapping(page* p) { return page_is_anon(p) ? nullptr : p->mapping_ptr; }

// Works only if each event family has one entry per zone, in zone order, beginning with the DMA
// one.
inline vm_event_item zone_event(vm_event_item dma_item, const zone* z)
{
	return static_cast<vm_event_item>(dma_item + zone_idx(z));
}

// In use by a mapping: mapped itself, or its file has mapped areas.
bool page_in_mapped_use(page* p)
{
	if (page_mapped(p))
		return true;
	mapping* m = page_file_mapping(p);
	// A file page that is not mapped itself still counts when some area maps its file.
	return m && (!prio_tree_empty(&m->i_mmap) || !list_empty(&m->i_mmap_nonlinear));
}

// Puts a page the caller has isolated on the list its flags name; the
// caller holds the LRU lock and the page's isolation reference.
void lru_add_isolated_locked(zone* z, page* p)
{
	// The list is chosen from the page's flags, so PAGE_ACTIVE and PAGE_UNEVICTABLE must be
	// settled before the call. The page goes to the head, while isolation takes from the tail.
	unsigned l = page_lru_index(p);
	page_set(p, PAGE_ON_LRU);
	list_add(&p->list_link, &z->lru[l].list);
	zone_page_state_add(1, z, lru_stat(l));
	memcg_lru_add(p, l);
}

// Releases isolation references in vectors of 14 with the LRU lock free.
struct release_vector {
	pagevec v;
	release_vector() { pagevec_init(&v, 1); }
	void add(page* p)
	{
		// pagevec_add returns the room left, so 0 means the vector has just filled and must be
		// emptied before the next add.
		if (!pagevec_add(&v, p))
			flush();
	}
	void flush()
	{
		pages_release_batch(v.pages, v.nr, v.cold);
		v.nr = 0;
	}
	// Drops the references of a last, partly filled vector; without it those pages would never be
	// freed.
	~release_vector() { flush(); }
};

// What the caller does next: keep and activate put the still locked page back, clean goes on to
// free it, and success means writepage was called and has unlocked the page, so the lock must be
// taken again.
enum class pageout_result { keep, activate, success, clean };

// A congested device turns away ordinary reclaimers; tasks with PF_SWAPWRITE may queue regardless,
// and a missing device counts as not congested.
int may_write_to_queue(backing_dev_info* bdi)
{
	if (current->flags & PF_SWAPWRITE)
		return 1;
	if (!bdi || !bdi_write_congested(bdi))
		return 1;
	return 0;
}

// Called with the page locked and dirty. Any reference beyond the expected ones means someone is
// using the page, so it is kept: 2 without buffers, 3 with them.
pageout_result pageout(page* p, mapping* m, int sync)
{
	// The cache's reference, ours, and the buffers' when there are some.
	if (page_count(p) != 2 + (page_test(p, PAGE_HAS_PRIVATE) ? 1 : 0))
		return pageout_result::keep;
	if (!m) {
		// Without a mapping there is nowhere to write to. Once its buffers are gone the page can
		// be treated as clean.
		if (page_test(p, PAGE_HAS_PRIVATE) && try_to_release_page(p, GFP_KERNEL)) {
			page_clear(p, PAGE_DIRTY);
			printk("%s: orphaned page\n", "pageout");
			return pageout_result::clean;
		}
		return pageout_result::keep;
	}
	if (!m->a_ops || !m->a_ops->writepage)
		return pageout_result::activate;
	if (!may_write_to_queue(m->backing_dev))
		return pageout_result::keep;
	// False means the page was no longer dirty, so there is nothing to write and it can be freed
	// at once.
	if (!clear_page_dirty_for_io(p))
		return pageout_result::clean;
	writeback_request wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = static_cast<s32>(SWAP_CLUSTER_MAX);
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_POS;
	wbc.flags = WB_NONBLOCKING | WB_FOR_RECLAIM;
	// Set before writepage, because the write may complete before the call returns. It is cleared
	// below if no writeback is in progress by then.
	page_set(p, PAGE_RECLAIM);
	int res = m->a_ops->writepage(p, &wbc);
	if (res < 0) {
		// writepage has dropped the page lock, so the page may have left the mapping meanwhile.
		// The error is recorded only if, under the lock, it still belongs to m.
		lock_page(p);
		if (p->mapping_ptr == m)
			mapping_set_error(m, res);
		unlock_page(p);
	}
	// Here writepage declined and left the page locked, which is why the caller can go on to its
	// unlocking path.
	if (res == WRITEPAGE_KEEP_ACTIVE) {
		page_clear(p, PAGE_RECLAIM);
		return pageout_result::activate;
	}
	if (sync && page_test(p, PAGE_WRITEBACK))
		wait_on_page_writeback(p);
	if (!page_test(p, PAGE_WRITEBACK))
		page_clear(p, PAGE_RECLAIM);
	inc_zone_page_state(p, NR_VMSCAN_WRITE);
	return pageout_result::success;
}

// Frees a batch of pages whose count the cache detach froze at 0.
void free_frozen_pages(pagevec* v)
{
	for (unsigned i = 0; i < v->nr; i++)
		pcp_free_cold_page(v->pages[i]);
	v->nr = 0;
}

} // namespace

// Passing a null area only asks. With a VM_MLOCKED area the call also marks the page PAGE_MLOCKED
// and counts it, once per page, unless the area has one of the special flags.
int page_is_evictable(page* p, vm_area_struct* v)
{
	mapping* m = page_file_mapping(p);
	if (m && mapping_unevictable(m))
		return 0;
	if (page_test(p, PAGE_MLOCKED))
		return 0;
	constexpr unsigned long special = VM_DEVICE_IO | VM_FIXED_SIZE | VM_KEEP_RESIDENT | VM_RAW_FRAMES;
	if (v && (v->vm_flags & VM_MLOCKED) && !(v->vm_flags & special)) {
		if (!page_test(p, PAGE_MLOCKED)) {
			page_set(p, PAGE_MLOCKED);
			inc_zone_page_state(p, NR_MLOCK);
			count_vm_event(UNEVICTABLE_PGMLOCKED);
		}
		return 0;
	}
	return 1;
}

// The caller holds the LRU lock. On 0 the page has a new reference and PAGE_ON_LRU clear, but is
// still linked on its list and still counted; moving it and adjusting counters is left to the
// caller.
int lru_try_isolate_page(page* p, int mode, int file)
{
	if (!page_test(p, PAGE_ON_LRU))
		return -EINVAL;
	// ISOLATE_BOTH skips both tests, so lumpy reclaim can take active and swap-backed neighbours.
	if (mode != ISOLATE_BOTH) {
		if (page_test(p, PAGE_ACTIVE) != (mode == ISOLATE_ACTIVE))
			return -EINVAL;
		if (page_is_file_cache(p) != file)
			return -EINVAL;
	}
	if (page_test(p, PAGE_UNEVICTABLE))
		return -EINVAL;
	// A count of 0 means the page is being freed; taking a reference now would bring it back to
	// life.
	if (p->count == 0)
		return -EBUSY;
	get_page(p);
	page_clear(p, PAGE_ON_LRU);
	return 0;
}

// Takes pages from the tail, the oldest end. Group counters are updated here but zone counters are
// not: the caller subtracts what was taken.
unsigned long vmscan_isolate_global(unsigned long count, list_head* dst, unsigned long* scanned, int order, int mode,
	zone* z, void*, int active, int file)
{
	list_head* src = &z->lru[lru_of(active, file)].list;
	unsigned long taken = 0, scan = 0;
	for (; scan < count && !list_empty(src); scan++) {
		page* p = list_entry(src->prev, &page::list_link);
		int r = lru_try_isolate_page(p, mode, file);
		if (r == -EBUSY) {
			// Moved to the head so the next round meets another page. The round still counts as
			// scanned, so a list full of such pages cannot hold the loop.
			list_move(&p->list_link, src);
			continue;
		}
		// Any other error means the page's flags disagree with the list it was found on.
		BUG_ON(r != 0);
		list_move(&p->list_link, dst);
		memcg_lru_del_page(p);
		taken++;
		if (!order)
			continue;
		// Lumpy reclaim: the rest of the naturally aligned block, so that
		// freeing them may give a free block of the order asked for.
		unsigned long pfn = page_to_pfn(p);
		// For order 3 and frame 1029 the block runs from 1024 up to, but not including, 1032.
		unsigned long start = pfn & ~((1ul << order) - 1), end = start + (1ul << order);
		for (unsigned long c = start; c < end; c++) {
			if (c == pfn)
				continue;
			if (!pfn_valid(c))
				break;
			page* q = pfn_to_page(c);
			// A block can straddle a zone boundary, and the caller corrects the counters of z
			// alone.
			if (page_zone(q) != z)
				continue;
			if (lru_try_isolate_page(q, mode, file) == 0) {
				list_move(&q->list_link, dst);
				memcg_lru_del_page(q);
				taken++;
				// Neighbours count as scanned too, so *scanned can end above count.
				scan++;
			}
		}
	}
	*scanned = scan;
	return taken;
}

// Unlike vmscan_isolate_global, this also unlinks the page and lowers the zone counter. The
// reference it takes is dropped by lru_putback_page.
int lru_isolate_page(page* p)
{
	irq_save_guard g;
	if (!page_test(p, PAGE_ON_LRU) || !p->count)
		return -EBUSY;
	zone* z = page_zone(p);
	unsigned l = page_lru_index(p);
	get_page(p);
	page_clear(p, PAGE_ON_LRU);
	list_del_init(&p->list_link);
	zone_page_state_add(-1, z, lru_stat(l));
	memcg_lru_del(p, l);
	return 0;
}

// Consumes the caller's isolation reference. The old flags are read first because the loop clears
// them to test and place the page afresh.
void lru_putback_page(page* p)
{
	bool was_active = page_test(p, PAGE_ACTIVE);
	bool was_unevictable = page_test(p, PAGE_UNEVICTABLE);
	page_clear(p, PAGE_ACTIVE);
	for (;;) {
		page_clear(p, PAGE_UNEVICTABLE);
		bool evictable = page_is_evictable(p, nullptr);
		if (evictable) {
			if (was_active)
				page_set(p, PAGE_ACTIVE);
			lru_add_page_to_list(p, page_lru_index(p));
			if (was_unevictable)
				count_vm_event(UNEVICTABLE_PGRESCUED);
			break;
		}
		page_clear(p, PAGE_ACTIVE);
		lru_add_to_unevictable(p);
		if (!was_unevictable)
			count_vm_event(UNEVICTABLE_PGCULLED);
		// Made evictable between the test and the list: take it again.
		if (!page_is_evictable(p, nullptr) || lru_isolate_page(p) != 0)
			break;
		// Isolating again took a second reference. Dropping it leaves the original one, which the
		// put after the loop releases.
		put_page(p);
		was_unevictable = true;
	}
	put_page(p);
}

// Needs the page locked and still in m. On 1 the page is out of the cache with its count at 0, and
// the caller must free it directly rather than through put_page.
int mapping_detach_page_if_unused(mapping* m, page* p)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	BUG_ON(m != p->mapping_ptr);
	irq_save_guard tree_lock;
	// The cache's reference and ours: nobody else can take one while the
	// count reads 0, since lookups skip pages being freed.
	if (p->count != 2)
		return 0;
	// The count is frozen before the dirty test: a former user may have dirtied the page just
	// before dropping its reference, and that data must not be lost.
	p->count = 0;
	if (page_test(p, PAGE_DIRTY)) {
		p->count = 2;
		return 0;
	}
	page_cache_delete_locked(p);
	return 1;
}

int mapping_remove_unused_page(mapping* m, page* p)
{
	if (!mapping_detach_page_if_unused(m, p))
		return 0;
	// The caller gets one ordinary reference back and frees the page by dropping it.
	p->count = 1;
	return 1;
}

// On return the list holds the survivors, still isolated and referenced, for the caller to put
// back. Freed pages and those sent to lru_putback_page are gone from it.
unsigned long vmscan_reclaim_page_list(list_head* pages, reclaim_control* sc, int sync)
{
	list_head keep_list;
	INIT_LIST_HEAD(&keep_list);
	pagevec freed;
	pagevec_init(&freed, 1);
	unsigned long reclaimed = 0;
	while (!list_empty(pages)) {
		cond_resched();
		page* p = list_entry(pages->prev, &page::list_link);
		list_del(&p->list_link);
		// A locked page is in use elsewhere; skipping it costs less than sleeping for it.
		if (!trylock_page(p))
			goto keep;
		sc->nr_scanned++;
		if (!page_is_evictable(p, nullptr))
			goto cull;
		if (!sc->may_unmap && page_mapped(p))
			goto keep_locked;
		// Mapped pages cost more to bring back.
		if (page_mapped(p))
			sc->nr_scanned++;
		{
			bool may_enter_fs = sc->gfp_mask & GFP_MAY_FS;
			if (page_test(p, PAGE_WRITEBACK)) {
				// Only the synchronous pass waits, and only if the allocation may enter the file
				// system; otherwise the caller could hold locks that the write needs.
				if (sync && may_enter_fs)
					wait_on_page_writeback(p);
				else
					goto keep_locked;
			}
			// Swap-backed pages (anonymous, tmpfs) have nowhere to go: no
			// walk of their mappings for references either.
			if (!page_is_file_cache(p)) {
				if (sc->gfp_mask & GFP_MAY_IO)
					goto activate_locked;
				goto keep_locked;
			}
			bool referenced = rmap_count_references(p, 1, sc->mem_cgroup) != 0;
			// Above PAGE_ALLOC_COSTLY_ORDER a reference does not save the page, since one page
			// kept back spoils the whole block.
			if (sc->order <= PAGE_ALLOC_COSTLY_ORDER && referenced && page_in_mapped_use(p))
				goto activate_locked;
			mapping* m = page_file_mapping(p);
			if (page_mapped(p) && m) {
				// Results 1, 2 and 3 mean keep, activate and cull. After any other the page goes
				// on towards being freed.
				switch (rmap_unmap_page_everywhere(p, 0)) {
				case 1:
					goto keep_locked;
				case 2:
					goto activate_locked;
				case 3:
					goto cull;
				default:
					break;
				}
			}
			if (page_test(p, PAGE_DIRTY)) {
				if (sc->order <= PAGE_ALLOC_COSTLY_ORDER && referenced)
					goto keep_locked;
				if (!may_enter_fs || !sc->may_writepage)
					goto keep_locked;
				switch (pageout(p, m, sync)) {
				case pageout_result::keep:
					goto keep_locked;
				case pageout_result::activate:
					goto activate_locked;
				case pageout_result::success:
					// The page is unlocked here, so these exits go to keep, past the unlock. After
					// the trylock the state is tested again, as it may have changed in between.
					if (page_test(p, PAGE_WRITEBACK) || page_test(p, PAGE_DIRTY))
						goto keep;
					if (!trylock_page(p))
						goto keep;
					if (page_test(p, PAGE_WRITEBACK) || page_test(p, PAGE_DIRTY))
						goto keep_locked;
					// The page may have been dropped from its file while unlocked, so the earlier
					// mapping cannot be reused.
					m = page_file_mapping(p);
					break;
				case pageout_result::clean:
					break;
				}
			}
			if (page_test(p, PAGE_HAS_PRIVATE)) {
				if (!try_to_release_page(p, sc->gfp_mask))
					goto activate_locked;
				// A page without a mapping whose buffers are gone has just our reference left, so
				// the put frees it.
				if (!m && page_count(p) == 1) {
					unlock_page(p);
					put_page(p);
					reclaimed++;
					continue;
				}
			}
			// Fails if anyone else holds a reference or the page became dirty again; the page then
			// stays.
			if (!m || !mapping_detach_page_if_unused(m, p))
				goto keep_locked;
		}
		// Nobody else holds the page now: no waiter to wake.
		page_clear(p, PAGE_LOCKED);
		reclaimed++;
		if (!pagevec_add(&freed, p))
			free_frozen_pages(&freed);
		continue;
	cull:
		unlock_page(p);
		lru_putback_page(p);
		continue;
	// The labels fall through: activate_locked marks, keep_locked unlocks, keep stores. Jumping to
	// the wrong one leaves a page locked or unlocks it twice.
	activate_locked:
		if (page_is_evictable(p, nullptr)) {
			page_set(p, PAGE_ACTIVE);
			count_vm_event(PGACTIVATE);
		}
	keep_locked:
		unlock_page(p);
	keep:
		// Taking from the tail and adding at the head keeps the order: A, B, C is read as C, B, A
		// and ends as A, B, C.
		list_add(&p->list_link, &keep_list);
	}
	list_splice_init(&keep_list, pages);
	free_frozen_pages(&freed);
	return reclaimed;
}

// Evictable pages all end on the inactive list, referenced or not; a reference in mapped use only
// raises recent_rotated.
void vmscan_age_active_list(unsigned long count, zone* z, reclaim_control* sc, int, int file)
{
	list_head hold, inactive;
	INIT_LIST_HEAD(&hold);
	INIT_LIST_HEAD(&inactive);
	// Pages still waiting in the add vectors are on no list, and isolation would miss them.
	lru_pagevecs_drain();
	unsigned long scanned, taken;
	{
		irq_save_guard lru_lock;
		taken = sc->isolate_pages(count, &hold, &scanned, sc->order, ISOLATE_ACTIVE, z, sc->mem_cgroup, 1, file);
		if (!sc->mem_cgroup)
			z->scanned += scanned;
		z->recent_scanned[file] += taken;
		list_for_each(l, &hold)
			if (memcg_reclaim_stat* rs = memcg_page_reclaim_stat(list_entry(l, &page::list_link)))
				rs->recent_scanned[file]++;
		// One counter is enough: ISOLATE_ACTIVE with a fixed file value takes pages from this
		// single list.
		zone_page_state_add(-static_cast<long>(taken), z, lru_stat(lru_of(1, file)));
	}
	unsigned long rotated = 0;
	while (!list_empty(&hold)) {
		cond_resched();
		page* p = list_entry(hold.prev, &page::list_link);
		list_del(&p->list_link);
		if (!page_is_evictable(p, nullptr)) {
			lru_putback_page(p);
			continue;
		}
		if (rmap_count_references(p, 0, sc->mem_cgroup) && page_in_mapped_use(p)) {
			rotated++;
			irq_save_guard lru_lock;
			if (memcg_reclaim_stat* rs = memcg_page_reclaim_stat(p))
				rs->recent_rotated[file]++;
		}
		list_add(&p->list_link, &inactive);
	}
	unsigned long moved = 0;
	{
		release_vector rv;
		{
			irq_save_guard lru_lock;
			z->recent_rotated[file] += rotated;
		}
		while (!list_empty(&inactive)) {
			page* p = list_entry(inactive.prev, &page::list_link);
			{
				irq_save_guard lru_lock;
				list_del(&p->list_link);
				// Must come before the add, which reads the flag to choose the list.
				page_clear(p, PAGE_ACTIVE);
				lru_add_isolated_locked(z, p);
			}
			moved++;
			rv.add(p);
		}
	}
	count_vm_events(zone_event(PGREFILL_DMA, z), scanned);
	count_vm_events(PGDEACTIVATE, moved);
}

namespace {

// Shrinks one inactive list by up to max_scan pages; returns pages freed.
unsigned long shrink_inactive_list(unsigned long max_scan, zone* z, reclaim_control* sc, int priority, int file)
{
	list_head pages;
	INIT_LIST_HEAD(&pages);
	unsigned long scanned_total = 0, reclaimed = 0;
	lru_pagevecs_drain();
	while (scanned_total < max_scan) {
		int mode = ISOLATE_INACTIVE;
		// Order 0 takes inactive pages alone. Orders up to the costly limit take neighbours from
		// both lists only once priority has dropped below DEF_PRIORITY - 2; larger ones do so at
		// once.
		if (sc->order > PAGE_ALLOC_COSTLY_ORDER || (sc->order > 0 && priority < DEF_PRIORITY - 2))
			mode = ISOLATE_BOTH;
		unsigned long scan, taken;
		{
			irq_save_guard lru_lock;
			taken = sc->isolate_pages(static_cast<unsigned long>(sc->swap_cluster_max), &pages, &scan, sc->order,
				mode, z, sc->mem_cgroup, 0, file);
			// Lumpy reclaim may take pages of other lists: count each.
			unsigned long per_list[NR_LRU_LISTS] = {};
			list_for_each(l, &pages) {
				page* p = list_entry(l, &page::list_link);
				// Counted before PAGE_ACTIVE is cleared below, since the index depends on it and
				// the wrong counter would be lowered.
				per_list[page_lru_index(p)]++;
				if (memcg_reclaim_stat* rs = memcg_page_reclaim_stat(p))
					rs->recent_scanned[page_is_file_cache(p)]++;
				if (page_test(p, PAGE_ACTIVE)) {
					page_clear(p, PAGE_ACTIVE);
					count_vm_event(PGDEACTIVATE);
				}
			}
			for (unsigned l = 0; l < LRU_UNEVICTABLE; l++)
				zone_page_state_add(-static_cast<long>(per_list[l]), z, lru_stat(l));
			if (!sc->mem_cgroup)
				z->scanned += scan;
			z->recent_scanned[0] += per_list[LRU_INACTIVE_ANON] + per_list[LRU_ACTIVE_ANON];
			z->recent_scanned[1] += per_list[LRU_INACTIVE_FILE] + per_list[LRU_ACTIVE_FILE];
		}
		scanned_total += scan;
		unsigned long freed = vmscan_reclaim_page_list(&pages, sc, 0);
		// Second try for direct reclaimers wanting a large block: pause, deactivate the survivors,
		// then let the list pass wait for writeback.
		if (freed < taken && !(current->flags & PF_KSWAPD) && sc->order > PAGE_ALLOC_COSTLY_ORDER) {
			(void)congestion_wait(1, 100);
			list_for_each(l, &pages)
				page_clear(list_entry(l, &page::list_link), PAGE_ACTIVE);
			freed += vmscan_reclaim_page_list(&pages, sc, 1);
		}
		reclaimed += freed;
		if (current->flags & PF_KSWAPD) {
			count_vm_events(zone_event(PGSCAN_KSWAPD_DMA, z), scan);
			count_vm_events(KSWAPD_STEAL, freed);
		} else if (!sc->mem_cgroup) {
			count_vm_events(zone_event(PGSCAN_DIRECT_DMA, z), scan);
		}
		count_vm_events(zone_event(PGSTEAL_DMA, z), freed);
		// Also ends the loop on an empty list, where scan is 0 and scanned_total would never reach
		// max_scan.
		if (!taken)
			break;
		// The survivors go back on their lists.
		release_vector rv;
		while (!list_empty(&pages)) {
			page* p = list_entry(pages.prev, &page::list_link);
			list_del(&p->list_link);
			if (!page_is_evictable(p, nullptr)) {
				lru_putback_page(p);
				continue;
			}
			{
				irq_save_guard lru_lock;
				lru_add_isolated_locked(z, p);
				// Pages that the list pass activated have just gone back to the active list, which
				// counts as a rotation.
				if (page_test(p, PAGE_ACTIVE)) {
					z->recent_rotated[page_is_file_cache(p)]++;
					if (memcg_reclaim_stat* rs = memcg_page_reclaim_stat(p))
						rs->recent_rotated[page_is_file_cache(p)]++;
				}
			}
			rv.add(p);
		}
	}
	return reclaimed;
}

} // namespace

void vmscan_shrink_zone(int priority, zone* z, reclaim_control* sc)
{
	// No swap: only the file lists are scanned, at every priority.  An
	// anonymous or tmpfs page can never be freed here, and aging one walks
	// every mapping of it: after a few thousand forks from one parent
	// each such page has thousands, and direct reclaim burnt the processor
	// on pages it would keep while the tasks waiting on it (killed ones
	// among them) could not exit.
	auto* group = static_cast<memory_cgroup*>(sc->mem_cgroup);
	unsigned long nr[LRU_UNEVICTABLE] = {};
	for (unsigned l = LRU_INACTIVE_FILE; l < LRU_UNEVICTABLE; l++) {
		unsigned long scan = group ? memcg_zone_list_count(group, z, l) : zone_page_state(z, lru_stat(l));
		// Lower priority means more work: of 100000 pages, priority 12 gives 24 and priority 0
		// gives them all.
		scan >>= priority;
		if (!sc->mem_cgroup) {
			z->lru[l].nr_scan += scan;
			nr[l] = z->lru[l].nr_scan;
			// Small shares add up over calls until they fill a batch. With a batch of 32 and 20
			// pages a call, the first call scans none and the second scans 40.
			if (nr[l] >= static_cast<unsigned long>(sc->swap_cluster_max))
				z->lru[l].nr_scan = 0;
			else
				nr[l] = 0;
		} else {
			nr[l] = scan;
		}
	}
	unsigned long reclaimed = sc->nr_reclaimed;
	while (nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (unsigned l = LRU_INACTIVE_FILE; l < LRU_UNEVICTABLE; l++) {
			if (!nr[l])
				continue;
			unsigned long n = min_t<unsigned long>(nr[l], static_cast<unsigned long>(sc->swap_cluster_max));
			nr[l] -= n;
			if (l == LRU_ACTIVE_FILE)
				vmscan_age_active_list(n, z, sc, priority, 1);
			else
				reclaimed += shrink_inactive_list(n, z, sc, priority, 1);
		}
		// reclaimed starts from sc->nr_reclaimed, so pages freed before this call count as well.
		// PF_KSWAPD tasks and the first, gentlest priority finish their full share.
		if (reclaimed > static_cast<unsigned long>(sc->swap_cluster_max) && priority < DEF_PRIORITY &&
		    !(current->flags & PF_KSWAPD))
			break;
	}
	sc->nr_reclaimed = reclaimed;
	writeback_throttle_allocation(sc->gfp_mask);
}

// Unevictable pages are left out; swap-backed ones are included even though shrinking does not
// scan them.
unsigned long vmscan_global_lru_total()
{
	return global_page_state(NR_ACTIVE_ANON) + global_page_state(NR_INACTIVE_ANON) +
		global_page_state(NR_ACTIVE_FILE) + global_page_state(NR_INACTIVE_FILE);
}

// ---------------------------------------------------------------- unevictable rescans

namespace {

// LRU lock held, page locked and not active.
void unevictable_recheck_page(page* p, zone* z)
{
	for (;;) {
		// Cleared first because page_lru_index reads it when choosing the target list. The test is
		// repeated after the page is put back, in case it became evictable in between.
		page_clear(p, PAGE_UNEVICTABLE);
		if (page_is_evictable(p, nullptr)) {
			unsigned l = page_lru_index(p);
			list_move(&p->list_link, &z->lru[l].list);
			memcg_lru_move(p, LRU_UNEVICTABLE, l);
			zone_page_state_add(-1, z, NR_UNEVICTABLE);
			zone_page_state_add(1, z, lru_stat(l));
			count_vm_event(UNEVICTABLE_PGRESCUED);
			return;
		}
		page_set(p, PAGE_UNEVICTABLE);
		list_move(&p->list_link, &z->lru[LRU_UNEVICTABLE].list);
		memcg_lru_move(p, LRU_UNEVICTABLE, LRU_UNEVICTABLE);
		if (!page_is_evictable(p, nullptr))
			return;
	}
}

void unevictable_rescan_zone(zone* z)
{
	list_head* l = &z->lru[LRU_UNEVICTABLE].list;
	// This snapshot bounds the walk: pages moved to the head would otherwise be met again without
	// end.
	unsigned long left = zone_page_state(z, NR_UNEVICTABLE);
	while (left) {
		// Interrupts are off for at most 16 pages at a time; 40 pages go as 16, 16 and 8.
		unsigned long batch = min_t<unsigned long>(left, 16);
		left -= batch;
		irq_save_guard lru_lock;
		for (unsigned long i = 0; i < batch && !list_empty(l); i++) {
			page* p = list_entry(l->prev, &page::list_link);
			// Sleeping is not allowed with the LRU lock held, so a page locked elsewhere is moved
			// aside.
			if (!trylock_page(p)) {
				list_move(&p->list_link, l);
				continue;
			}
			if (page_test(p, PAGE_ON_LRU) && page_test(p, PAGE_UNEVICTABLE))
				unevictable_recheck_page(p, z);
			else
				list_move(&p->list_link, l);
			unlock_page(p);
		}
	}
}

} // namespace

void unevictable_rescan_mapping(mapping* m)
{
	if (!m->nrpages)
		return;
	// Rounds up to whole pages: with 4096-byte pages, a size of 5000 gives 2.
	unsigned long end = static_cast<unsigned long>((m->host->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	pagevec v;
	pagevec_init(&v, 0);
	unsigned long next = 0;
	while (next <= end && pagevec_lookup(&v, m, next, PAGEVEC_SIZE)) {
		for (unsigned i = 0; i < v.nr; i++) {
			page* p = v.pages[i];
			// Jumps over holes: if next is 0 and the page found has index 7, next becomes 7 and
			// then 8.
			if (p->index > next)
				next = p->index;
			next++;
			if (!trylock_page(p))
				continue;
			{
				irq_save_guard lru_lock;
				if (page_test(p, PAGE_ON_LRU) && page_test(p, PAGE_UNEVICTABLE))
					unevictable_recheck_page(p, page_zone(p));
			}
			unlock_page(p);
		}
		count_vm_events(UNEVICTABLE_PGSCANNED, v.nr);
		pagevec_release(&v);
	}
}

int scan_unevictable_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int err = proc_doulongvec_minmax(t, write, f, buf, lenp, ppos);
	if (err)
		return err;
	if (write && scan_unevictable_pages) {
		for_each_zone(z)
			if (populated_zone(z))
				unevictable_rescan_zone(z);
	}
	// Reset after reads and writes alike, so a nonzero write starts one rescan instead of storing
	// a setting.
	scan_unevictable_pages = 0;
	return 0;
}
