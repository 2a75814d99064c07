// When and how hard reclaim runs: direct reclaim in an allocating task,
// the node's reclaimer thread "kswapd0" woken below a zone's low mark and
// working until every zone is above its high mark, and the cache
// shrinkers asked for slab objects in proportion to the pages scanned.
#include <asm/pgtable.h>
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/math64.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mmzone.h>
#include <zuvex/printk.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/vmscan.h>
#include <zuvex/wait.h>
#include <zuvex/writeback.h>

int vm_swappiness = 60;

namespace {

constexpr long SHRINK_BATCH = 128;

list_head shrinker_list = { &shrinker_list, &shrinker_list };
rwsem shrinker_rwsem;
waitqueue_head kswapd_wait;
bool boot_done;

int __init shrinker_boot_init()
{
	init_rwsem(&shrinker_rwsem);
	init_waitqueue_head(&kswapd_wait);
	return 0;
}
core_initcall(shrinker_boot_init);

// The pages reclaim can give back: the file lists.  Without swap the
// anonymous lists hold nothing it could free, and counting them would
// keep a zone whose cache is gone from ever reading as unreclaimable.
unsigned long zone_reclaimable_pages(const zone* z)
{
	return zone_page_state(z, NR_ACTIVE_FILE) + zone_page_state(z, NR_INACTIVE_FILE);
}

void take_slab_reclaimed(reclaim_control* sc)
{
	if (reclaim_state* rs = current->reclaim_state) {
		sc->nr_reclaimed += rs->reclaimed_slab;
		rs->reclaimed_slab = 0;
	}
}

bool zone_ok_high(zone* z, int order, int class_idx, unsigned long factor = 1)
{
	return zone_watermark_check(z, static_cast<unsigned>(order), z->watermark_high * factor, class_idx, 0);
}

} // namespace

void register_shrinker(shrinker* s)
{
	s->nr = 0;
	down_write(&shrinker_rwsem);
	list_add_tail(&s->list, &shrinker_list);
	up_write(&shrinker_rwsem);
}

void unregister_shrinker(shrinker* s)
{
	down_write(&shrinker_rwsem);
	list_del(&s->list);
	up_write(&shrinker_rwsem);
}

unsigned long shrink_slab(unsigned long scanned, gfp_t gfp, unsigned long lru_pages)
{
	if (!scanned)
		scanned = SWAP_CLUSTER_MAX;
	if (!down_read_trylock(&shrinker_rwsem))
		return 1;
	unsigned long freed = 0;
	list_for_each(l, &shrinker_list) {
		shrinker* s = list_entry(l, &shrinker::list);
		long objects = s->shrink(0, gfp);
		if (objects < 0)
			objects = 0;
		u64 delta = (4ull * scanned) / static_cast<unsigned>(s->seeks);
		delta *= static_cast<u64>(objects);
		delta = div_u64(delta, lru_pages + 1);
		long total = static_cast<long>(s->nr) + static_cast<long>(delta);
		if (total < 0) {
			printk(KERN_ERR "%s: nr=%ld\n", "shrink_slab", total);
			total = objects;
		}
		if (total > 2 * objects)
			total = 2 * objects;
		while (total >= SHRINK_BATCH) {
			int before = s->shrink(0, gfp);
			int after = s->shrink(static_cast<int>(SHRINK_BATCH), gfp);
			if (after == -1)
				break;
			if (after < before)
				freed += static_cast<unsigned long>(before - after);
			count_vm_events(SLABS_SCANNED, SHRINK_BATCH);
			total -= SHRINK_BATCH;
			cond_resched();
		}
		s->nr = static_cast<s32>(total);
	}
	up_read(&shrinker_rwsem);
	return freed;
}

namespace {

unsigned long reclaim_zonelist(zonelist* zl, reclaim_control* sc)
{
	int high_idx = gfp_to_zone_index(sc->gfp_mask);
	unsigned long lru_pages = 0, total_scanned = 0, ret = 0;
	int priority;
	if (!sc->mem_cgroup) {
		count_vm_event(ALLOCSTALL);
		zone* z;
		for (zone_ref* r = zonelist_next_eligible_zone(zl->zonerefs, high_idx, &z); z;
		     r = zonelist_next_eligible_zone(r + 1, high_idx, &z))
			lru_pages += zone_reclaimable_pages(z);
	}
	for (priority = DEF_PRIORITY; priority >= 0; priority--) {
		sc->nr_scanned = 0;
		sc->all_unreclaimable = 1;
		zone* z;
		for (zone_ref* r = zonelist_next_eligible_zone(zl->zonerefs, high_idx, &z); z;
		     r = zonelist_next_eligible_zone(r + 1, high_idx, &z)) {
			if (!populated_zone(z))
				continue;
			if (!sc->mem_cgroup) {
				if (priority < z->prev_priority)
					z->prev_priority = priority;
				if ((z->zone_flags & (1ul << ZONE_ALL_UNRECLAIMABLE)) && priority != DEF_PRIORITY)
					continue;
			} else {
				memcg_note_priority(static_cast<memory_cgroup*>(sc->mem_cgroup), priority);
			}
			sc->all_unreclaimable = 0;
			vmscan_shrink_zone(priority, z, sc);
		}
		if (!sc->mem_cgroup) {
			(void)shrink_slab(sc->nr_scanned, sc->gfp_mask, lru_pages);
			take_slab_reclaimed(sc);
		}
		total_scanned += sc->nr_scanned;
		if (sc->nr_reclaimed >= static_cast<unsigned long>(sc->swap_cluster_max)) {
			ret = sc->nr_reclaimed;
			goto out;
		}
		if (total_scanned > SWAP_CLUSTER_MAX + SWAP_CLUSTER_MAX / 2) {
			(void)pdflush_start_background_writeback(laptop_mode ? 0 : static_cast<long>(total_scanned));
			sc->may_writepage = 1;
		}
		// The pause lets write-back finish so its pages can go; with none
		// in flight nothing would end it early, and a task that must
		// have memory to exit (or to be killed) would sleep out the whole
		// time at every level, the processor idle.
		if (sc->nr_scanned && priority < DEF_PRIORITY - 2 && writeback_in_flight())
			(void)congestion_wait(1, 100);
	}
	if (!sc->all_unreclaimable && !sc->mem_cgroup)
		ret = sc->nr_reclaimed;
out:
	if (priority < 0)
		priority = 0;
	if (!sc->mem_cgroup) {
		zone* z;
		for (zone_ref* r = zonelist_next_eligible_zone(zl->zonerefs, high_idx, &z); z;
		     r = zonelist_next_eligible_zone(r + 1, high_idx, &z))
			z->prev_priority = priority;
	} else {
		memcg_record_priority(static_cast<memory_cgroup*>(sc->mem_cgroup), priority);
	}
	return ret;
}

} // namespace

unsigned long vmscan_try_free_pages(zonelist* zl, int order, gfp_t gfp)
{
	reclaim_control sc = {};
	sc.gfp_mask = gfp;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.swappiness = vm_swappiness;
	sc.order = order;
	sc.isolate_pages = vmscan_isolate_global;
	// The empty page tables kept for reuse go first: they cost nothing
	// to give back.
	unsigned long kept = pte_empty_tables_release();
	return kept + reclaim_zonelist(zl, &sc);
}

unsigned long vmscan_try_free_memcg_pages(memory_cgroup* g, gfp_t gfp, int noswap, unsigned swappiness)
{
	// Pages just read wait in the add vectors, off the group's lists, and
	// the scan sizes come from those lists: a small group whose every page
	// is still in a vector would find nothing to scan and run out of
	// memory with clean cache pages to give back.
	lru_pagevecs_drain();
	reclaim_control sc = {};
	// The caller's reclaim rights, over every zone a user page may be in.
	sc.gfp_mask = (gfp & GFP_RECLAIM_MASK) | GFP_ZONE_HIGHMEM | GFP_PLACEMENT_STRICT | GFP_KIND_MOVABLE;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = !noswap;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.swappiness = static_cast<int>(swappiness);
	sc.order = 0;
	sc.mem_cgroup = g;
	sc.isolate_pages = memcg_isolate_pages;
	return reclaim_zonelist(&node_data_first()->node_zonelist, &sc);
}

// ---------------------------------------------------------------- the reclaimer thread

namespace {

// One rebalancing run over the node; returns the pages reclaimed.
unsigned long balance_pgdat(pglist_data* pgdat, int order)
{
	reclaim_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.may_unmap = 1;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.swappiness = vm_swappiness;
	sc.order = order;
	sc.isolate_pages = vmscan_isolate_global;
	int temp_priority[MAX_NR_ZONES];
	reclaim_state* rs = current->reclaim_state;
loop_again:
	unsigned long total_scanned = 0;
	sc.nr_reclaimed = pte_empty_tables_release();
	sc.may_writepage = !laptop_mode;
	count_vm_event(PAGEOUTRUN);
	for (int& t : temp_priority)
		t = DEF_PRIORITY;
	bool balanced = false;
	for (int priority = DEF_PRIORITY; priority >= 0; priority--) {
		bool all_zones_ok = true;
		int end_zone = -1;
		for (int i = pgdat->nr_zones - 1; i >= 0; i--) {
			zone* z = &pgdat->node_zones[i];
			if (!populated_zone(z))
				continue;
			if ((z->zone_flags & (1ul << ZONE_ALL_UNRECLAIMABLE)) && priority != DEF_PRIORITY)
				continue;
			if (!zone_ok_high(z, order, 0)) {
				end_zone = i;
				break;
			}
		}
		if (end_zone < 0) {
			balanced = true;
			break;
		}
		unsigned long lru_pages = 0;
		for (int i = 0; i <= end_zone; i++)
			lru_pages += zone_reclaimable_pages(&pgdat->node_zones[i]);
		for (int i = 0; i <= end_zone; i++) {
			zone* z = &pgdat->node_zones[i];
			if (!populated_zone(z))
				continue;
			if ((z->zone_flags & (1ul << ZONE_ALL_UNRECLAIMABLE)) && priority != DEF_PRIORITY)
				continue;
			if (!zone_ok_high(z, order, end_zone))
				all_zones_ok = false;
			temp_priority[i] = priority;
			sc.nr_scanned = 0;
			if (priority < z->prev_priority)
				z->prev_priority = priority;
			if (!zone_ok_high(z, order, end_zone, 8))
				vmscan_shrink_zone(priority, z, &sc);
			rs->reclaimed_slab = 0;
			unsigned long slab = shrink_slab(sc.nr_scanned, GFP_KERNEL, lru_pages);
			sc.nr_reclaimed += rs->reclaimed_slab;
			total_scanned += sc.nr_scanned;
			if (z->zone_flags & (1ul << ZONE_ALL_UNRECLAIMABLE))
				continue;
			if (!slab && z->scanned >= zone_reclaimable_pages(z) * 6)
				z->zone_flags |= 1ul << ZONE_ALL_UNRECLAIMABLE;
			if (total_scanned > SWAP_CLUSTER_MAX * 2 && total_scanned > sc.nr_reclaimed + sc.nr_reclaimed / 2)
				sc.may_writepage = 1;
		}
		if (all_zones_ok) {
			balanced = true;
			break;
		}
		if (total_scanned && priority < DEF_PRIORITY - 2)
			(void)congestion_wait(1, 100);
		if (sc.nr_reclaimed >= SWAP_CLUSTER_MAX)
			break;
	}
	for (int i = 0; i < pgdat->nr_zones; i++)
		pgdat->node_zones[i].prev_priority = temp_priority[i];
	if (!balanced) {
		cond_resched();
		// Not enough for the order asked: settle for single pages.
		if (sc.nr_reclaimed < SWAP_CLUSTER_MAX)
			order = sc.order = 0;
		goto loop_again;
	}
	return sc.nr_reclaimed;
}

int kswapd_main(void* data)
{
	pglist_data* pgdat = static_cast<pglist_data*>(data);
	reclaim_state rs = {};
	current->reclaim_state = &rs;
	current->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
	int order = 0;
	for (;;) {
		wait_queue w;
		init_wait(&w);
		prepare_to_wait(&kswapd_wait, &w, TASK_INTERRUPTIBLE);
		int new_order = pgdat->kswapd_max_order;
		pgdat->kswapd_max_order = 0;
		if (order < new_order) {
			// Asked for more while it ran: go on at once.
			order = new_order;
		} else {
			schedule();
			order = pgdat->kswapd_max_order;
		}
		finish_wait(&kswapd_wait, &w);
		(void)balance_pgdat(pgdat, order);
	}
	return 0;
}

} // namespace

void kswapd_wake_for_zone(zone* z, int order)
{
	pglist_data* pgdat = z->zone_pgdat;
	if (!populated_zone(z) || !pgdat->kswapd)
		return;
	if (zone_watermark_check(z, static_cast<unsigned>(order), z->watermark_low, 0, 0))
		return;
	if (pgdat->kswapd_max_order < order)
		pgdat->kswapd_max_order = order;
	if (!waitqueue_active(&kswapd_wait))
		return;
	wake_up_interruptible(&kswapd_wait);
}

int kswapd_start_thread(int nid)
{
	pglist_data* pgdat = &contig_page_data;
	if (pgdat->kswapd)
		return 0;
	task_struct* t = kthread_run(kswapd_main, pgdat, "kswapd%d", nid);
	if (IS_ERR(t)) {
		BUG_ON(!boot_done);
		printk(KERN_ERR "Failed to start kswapd on node %d\n", nid);
		return -1;
	}
	pgdat->kswapd = t;
	pgdat->kswapd_wait = &kswapd_wait;
	return 0;
}

static int __init kswapd_init()
{
	(void)kswapd_start_thread(0);
	boot_done = true;
	return 0;
}
device_initcall(kswapd_init);
