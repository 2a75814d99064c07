// LRU lists of file and anonymous pages, batched through page vectors so
// that the zone's LRU lock (interrupts off here) is taken once per batch.
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/preempt.h>
#include <asm/irqflags.h>

int page_cluster;

pagevec lru_add_pvecs[NR_LRU_LISTS];

namespace {

pagevec lru_rotate_pvec;

// Takes a page off its list; the caller holds the LRU lock.
void lru_del_locked(zone* z, page* p)
{
	unsigned l = page_lru_index(p);
	page_clear(p, PAGE_ON_LRU);
	page_clear(p, PAGE_UNEVICTABLE);
	page_clear(p, PAGE_ACTIVE);
	list_del_init(&p->list_link);
	zone_page_state_add(-1, z, lru_zone_stat(l));
	memcg_lru_del(p, l);
}

void rotate_flush(pagevec* v)
{
	unsigned moved = 0;
	{
		irq_save_guard g;
		for (unsigned i = 0; i < v->nr; i++) {
			page* p = v->pages[i];
			if (page_test(p, PAGE_ON_LRU) && !page_test(p, PAGE_ACTIVE) && !page_test(p, PAGE_UNEVICTABLE)) {
				zone* z = page_zone(p);
				list_del(&p->list_link);
				list_add_tail(&p->list_link, &z->lru[page_lru_index(p)].list);
				memcg_lru_rotate(p, page_lru_index(p));
				moved++;
			}
		}
	}
	count_vm_events(PGROTATED, moved);
	pages_release_batch(v->pages, v->nr, v->cold);
	v->nr = 0;
}

} // namespace

unsigned page_lru_index(const page* p)
{
	if (page_test(p, PAGE_UNEVICTABLE))
		return LRU_UNEVICTABLE;
	return (page_test(p, PAGE_SWAP_BACKED) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE) +
		(page_test(p, PAGE_ACTIVE) ? 1 : 0);
}

namespace {

// An add vector's flush for one list, whose marks, counters and list head
// are then constants: each page's zone part (lru_add_link_page, which also
// drops the vector's reference where that is not the page's last) and its
// group's mirror in one pass, in one section.  A last reference and a
// compound page's take the full release after the section.
template <unsigned L>
void lru_add_vector(pagevec* v)
{
	const unsigned nr = v->nr;
	page* rest[PAGEVEC_SIZE];
	unsigned nr_rest;
	{
		irq_save_guard g;
		nr_rest = memcg_lru_add_vector<L>(v->pages, nr, rest);
		// The node-wide count once for the vector, in the same section.
		vm_stat[lru_zone_stat(L)] += nr;
	}
	if (nr_rest) [[unlikely]]
		pages_release_batch(rest, nr_rest, v->cold);
	v->nr = 0;
}

} // namespace

namespace {

template <unsigned L>
void lru_add_run_to(page* const* pages, unsigned n)
{
	irq_save_guard g;
	(void)memcg_lru_add_vector<L, false>(pages, n, nullptr);
	vm_stat[lru_zone_stat(L)] += n;
}

} // namespace

void lru_add_run_preempt_off(page* const* pages, unsigned n, unsigned list)
{
	// Below a vector's length the vector is as cheap and keeps its order.
	if (n >= PAGEVEC_SIZE / 2) {
		if (list == LRU_INACTIVE_FILE) {
			lru_add_run_to<LRU_INACTIVE_FILE>(pages, n);
			return;
		}
		if (list == LRU_ACTIVE_ANON) {
			lru_add_run_to<LRU_ACTIVE_ANON>(pages, n);
			return;
		}
	}
	for (unsigned i = 0; i < n; i++)
		lru_queue_new_page_preempt_off(pages[i], list);
}

void ____pagevec_lru_add(pagevec* v, unsigned list)
{
	switch (list) {
	case LRU_INACTIVE_ANON: lru_add_vector<LRU_INACTIVE_ANON>(v); break;
	case LRU_ACTIVE_ANON: lru_add_vector<LRU_ACTIVE_ANON>(v); break;
	case LRU_INACTIVE_FILE: lru_add_vector<LRU_INACTIVE_FILE>(v); break;
	case LRU_ACTIVE_FILE: lru_add_vector<LRU_ACTIVE_FILE>(v); break;
	default: lru_add_vector<LRU_UNEVICTABLE>(v); break;
	}
}

void lru_requeue_page(page* p, unsigned list)
{
	if (page_test(p, PAGE_ACTIVE))
		page_clear(p, PAGE_ACTIVE);
	else
		page_clear(p, PAGE_UNEVICTABLE);
	lru_add_page_to_list(p, list);
}

void lru_add_to_unevictable(page* p)
{
	irq_save_guard g;
	zone* z = page_zone(p);
	page_set(p, PAGE_UNEVICTABLE);
	page_set(p, PAGE_ON_LRU);
	list_add(&p->list_link, &z->lru[LRU_UNEVICTABLE].list);
	zone_page_state_add(1, z, NR_UNEVICTABLE);
	memcg_lru_add(p, LRU_UNEVICTABLE);
}

void lru_activate_page(page* p)
{
	irq_save_guard g;
	if (!page_test(p, PAGE_ON_LRU) || page_test(p, PAGE_ACTIVE) || page_test(p, PAGE_UNEVICTABLE))
		return;
	zone* z = page_zone(p);
	unsigned from = page_lru_index(p);
	list_del(&p->list_link);
	page_set(p, PAGE_ACTIVE);
	unsigned to = page_lru_index(p);
	list_add(&p->list_link, &z->lru[to].list);
	memcg_reclaim_stat* group = memcg_lru_move(p, from, to);
	zone_page_state_add(-1, z, lru_zone_stat(from));
	zone_page_state_add(1, z, lru_zone_stat(to));
	count_vm_event(PGACTIVATE);
	unsigned kind = lru_is_file(to) ? 1 : 0;
	z->recent_scanned[kind]++;
	z->recent_rotated[kind]++;
	if (group) {
		group->recent_scanned[kind]++;
		group->recent_rotated[kind]++;
	}
}

// Two accesses promote an inactive page.
void mark_page_accessed_slow(page* p)
{
	if (!page_test(p, PAGE_ACTIVE) && !page_test(p, PAGE_UNEVICTABLE) &&
	    page_test(p, PAGE_REFERENCED) && page_test(p, PAGE_ON_LRU)) {
		lru_activate_page(p);
		page_clear(p, PAGE_REFERENCED);
	} else if (!page_test(p, PAGE_REFERENCED)) {
		page_set(p, PAGE_REFERENCED);
	}
}

void lru_rotate_to_tail(page* p)
{
	if (page_test(p, PAGE_LOCKED) || page_test(p, PAGE_DIRTY) || page_test(p, PAGE_ACTIVE) ||
	    page_test(p, PAGE_UNEVICTABLE) || !page_test(p, PAGE_ON_LRU))
		return;
	get_page(p);
	irq_save_guard g;
	if (!pagevec_add(&lru_rotate_pvec, p))
		rotate_flush(&lru_rotate_pvec);
}

void lru_pagevecs_drain()
{
	preempt_disable();
	for (unsigned l = 0; l < NR_LRU_LISTS; l++)
		if (pagevec_count(&lru_add_pvecs[l]))
			____pagevec_lru_add(&lru_add_pvecs[l], l);
	{
		irq_save_guard g;
		if (pagevec_count(&lru_rotate_pvec))
			rotate_flush(&lru_rotate_pvec);
	}
	preempt_enable();
}

// One processor: draining here is draining everywhere.
int lru_pagevecs_drain_everywhere()
{
	lru_pagevecs_drain();
	return 0;
}

// The last reference takes the page off its list before it is freed.
static void put_page_last(page* p)
{
	if (page_test(p, PAGE_ON_LRU)) {
		irq_save_guard g;
		lru_del_locked(page_zone(p), p);
	}
}

[[gnu::no_caller_saved_registers]] void put_page_slow(page* p)
{
	if (page_test(p, PAGE_COMPOUND_HEAD) || page_test(p, PAGE_COMPOUND_TAIL)) {
		page* head = compound_head(p);
		if (page_put_testzero(head)) {
			auto dtor = reinterpret_cast<void (*)(page*)>(head[1].list_link.next);
			if (dtor)
				dtor(head);
			else
				compound_page_release(head);
		}
		return;
	}
	// The last-reference test and the drop are one step (see put_page).
	irq_save_guard g;
	if (p->count > 1) {
		p->count--;
		return;
	}
	if (p->count == 1)
		put_page_last(p);
	__free_page(p);
}

void put_pages_list(list_head* pages)
{
	while (!list_empty(pages)) {
		page* p = list_entry(pages->prev, &page::list_link);
		list_del_init(&p->list_link);
		put_page(p);
	}
}

void pages_release_batch(page** pages, unsigned nr, unsigned cold)
{
	for (unsigned i = 0; i < nr; i++) {
		page* p = pages[i];
		if (page_test(p, PAGE_COMPOUND_HEAD) || page_test(p, PAGE_COMPOUND_TAIL)) {
			put_page(p);
			continue;
		}
		irq_save_guard g;   // test and drop as one step, as in put_page
		if (p->count != 1) {
			p->count--;
			continue;
		}
		put_page_last(p);
		p->count = 0;
		if (cold)
			pcp_free_cold_page(p);
		else
			pcp_free_hot_page(p);
	}
}

void __pagevec_release(pagevec* v)
{
	lru_pagevecs_drain();
	pages_release_batch(v->pages, v->nr, v->cold);
	v->nr = 0;
}

unsigned pagevec_lookup(pagevec* v, mapping* m, unsigned long start, unsigned nr)
{
	v->nr = page_cache_gang_lookup(m, start, nr, v->pages);
	return v->nr;
}

unsigned pagevec_lookup_tag(pagevec* v, mapping* m, unsigned long* index, unsigned tag, unsigned nr)
{
	v->nr = find_get_pages_tag(m, index, tag, nr, v->pages);
	return v->nr;
}

void pagevec_strip_buffers(pagevec* v)
{
	for (unsigned i = 0; i < v->nr; i++) {
		page* p = v->pages[i];
		if (page_test(p, PAGE_HAS_PRIVATE) && trylock_page(p)) {
			if (page_test(p, PAGE_HAS_PRIVATE))
				try_to_release_page(p, 0);
			unlock_page(p);
		}
	}
}

void page_cluster_setup()
{
	page_cluster = totalram_pages / 256 < 16 ? 2 : 3;
}

static int __init page_cluster_init()
{
	page_cluster_setup();
	return 0;
}
subsys_initcall(page_cluster_init);
