// LRU lists of file and anonymous pages, page vectors that batch work on
// them, and the dropping of page references (mm/lru.cpp).
#pragma once
#include <asm/irqflags.h>
#include <zuvex/list.h>
#include <zuvex/mm_types.h>
#include <zuvex/mmzone.h>
#include <zuvex/preempt.h>

struct mapping;

enum lru_list : unsigned {
	LRU_INACTIVE_ANON, LRU_ACTIVE_ANON, LRU_INACTIVE_FILE, LRU_ACTIVE_FILE, LRU_UNEVICTABLE,
};
constexpr bool lru_is_active(unsigned l) { return l == LRU_ACTIVE_ANON || l == LRU_ACTIVE_FILE; }
constexpr bool lru_is_file(unsigned l) { return l == LRU_INACTIVE_FILE || l == LRU_ACTIVE_FILE; }

constexpr unsigned PAGEVEC_SIZE = 14;
struct pagevec {
	unsigned nr;
	unsigned cold;
	page* pages[PAGEVEC_SIZE];
};

inline void pagevec_init(pagevec* v, unsigned cold) { v->nr = 0; v->cold = cold; }
inline unsigned pagevec_count(const pagevec* v) { return v->nr; }
inline unsigned pagevec_space(const pagevec* v) { return PAGEVEC_SIZE - v->nr; }
// Returns the room left; 0 means full.
inline unsigned pagevec_add(pagevec* v, page* p) { v->pages[v->nr++] = p; return pagevec_space(v); }

// The list a page belongs to by its flags.
unsigned page_lru_index(const page* p);
// A list's count among the zone statistics.
constexpr zone_stat_item lru_zone_stat(unsigned l) { return static_cast<zone_stat_item>(NR_INACTIVE_ANON + l); }

// The zone's part of an add vector's flush to list L, for one page of zone
// zi, with the LRU lock held (interrupts off): the page's list marks, the
// zone's recent counts, its list and its count.  The vector's reference is
// dropped here too, unless it may be the page's last (the page was let go
// while queued) or the page is compound: with interrupts off the test and
// the drop are one step, as in put_page.  False leaves that reference to
// the full release after the section.  The flush runs it page by page in
// the same pass as the memory controller's mirror (memcg_lru_add_vector).
// VECTOR_REF false: the page comes with no vector reference (its caller
// holds references of its own, lru_add_run), and none is dropped.
template <unsigned L, bool VECTOR_REF = true>
[[gnu::always_inline]] inline bool lru_add_link_page(page* p, unsigned zi)
{
	constexpr bool active = lru_is_active(L), unevictable = L == LRU_UNEVICTABLE;
	constexpr unsigned kind = lru_is_file(L) ? 1 : 0;
	constexpr u32 marks = (1u << PAGE_ON_LRU) | (active ? 1u << PAGE_ACTIVE : 0) |
		(unevictable ? 1u << PAGE_UNEVICTABLE : 0);
	zone* z = &contig_page_data.node_zones[zi];
	page_set_mask(p, marks);
	if constexpr (!unevictable) {
		z->recent_scanned[kind]++;
		if constexpr (active)
			z->recent_rotated[kind]++;
	}
	list_add(&p->list_link, &z->lru[L].list);
	z->vm_stat[lru_zone_stat(L)]++;
	if constexpr (!VECTOR_REF)
		return true;
	if (!(p->flags & PAGE_COMPOUND_MARKS) && p->count > 1) [[likely]] {
		// Not the last reference (tested just above): one instruction in
		// place, with no copy of the count kept for a store.
		(void)page_put_testzero(p);
		return true;
	}
	return false;
}

void ____pagevec_lru_add(pagevec* v, unsigned list);
// This processor's add vectors, one per list (mm/lru.cpp).
extern pagevec lru_add_pvecs[];
// The queue step for a caller whose own section keeps preemption off
// already, given a head page (a page of order 0 that the caller allocated
// is its own head, so a new page needs no look-up): a reference on it goes
// into the list's add vector, which is flushed when full.
inline void lru_queue_new_page_preempt_off(page* p, unsigned list)
{
	asm volatile("incl %0" : "+m"(p->count));
	pagevec* v = &lru_add_pvecs[list];
	if (!pagevec_add(v, p)) [[unlikely]]
		____pagevec_lru_add(v, list);
}
// The same for any page: the vector holds its head page.
inline void lru_queue_page_preempt_off(page* p, unsigned list)
{
	lru_queue_new_page_preempt_off(compound_head(p), list);
}
// A run of n new pages (order 0, each held by the caller) onto a list at
// once, in the caller's section with preemption off: a long run goes
// straight to the list under one hold of the LRU lock, without passing
// through the add vector (no vector reference taken and dropped a page, no
// flush a vector's length); a short one is queued page by page.
void lru_add_run_preempt_off(page* const* pages, unsigned n, unsigned list);
// Queues a page for a list.  In line: every new anonymous and page-cache
// page passes here.
inline void lru_add_page_to_list(page* p, unsigned list)
{
	preempt_guard preempt;
	lru_queue_page_preempt_off(p, list);
}
void lru_requeue_page(page* p, unsigned list);
void lru_add_to_unevictable(page* p);
void lru_activate_page(page* p);
void mark_page_accessed_slow(page* p);
// A page already marked referenced on the active (or unevictable) list has
// nothing to change; every cached read of a page passes here.  A page not
// yet referenced only gains the mark, wherever it is (a new page written
// or read for the first time): only a referenced page is ever activated.
inline void mark_page_accessed(page* p)
{
	constexpr unsigned long settled_lists = (1u << PAGE_ACTIVE) | (1u << PAGE_UNEVICTABLE);
	unsigned long fl = p->flags;
	if (fl & (1u << PAGE_REFERENCED)) [[likely]] {
		if (!(fl & settled_lists))
			mark_page_accessed_slow(p);
		return;
	}
	page_set(p, PAGE_REFERENCED);
}
void lru_rotate_to_tail(page* p);
void lru_pagevecs_drain();
int lru_pagevecs_drain_everywhere();

// Drops a reference.  A reference that is not the last only lowers the
// count, inline; the test and the drop are one step (a put preempted
// between them let another see the count above one, and the page was
// freed while still on its LRU list): one compare-and-exchange, which no
// interrupt splits on the one processor, retried if the count moved
// between its read and the exchange.
// The slow path keeps every register it uses, so that the callers' loops
// keep their values in registers across a call they seldom make.
[[gnu::no_caller_saved_registers]] void put_page_slow(page* p);
inline void put_page(page* p)
{
	if (!(p->flags & PAGE_COMPOUND_MARKS)) {
		// The first exchange is out of the retry loop, so the common
		// drop is a straight line.
		auto drop = [p](int& c) {
			bool done;
			asm volatile("cmpxchgl %3, %1" : "+a"(c), "+m"(p->count), "=@ccz"(done) : "r"(c - 1) : "memory");
			return done;
		};
		int c = *static_cast<volatile int*>(&p->count);
		if (c > 1) [[likely]] {
			if (drop(c)) [[likely]]
				return;
			while (c > 1)
				if (drop(c))
					return;
		}
	}
	put_page_slow(p);
}
void put_pages_list(list_head* pages);
void pages_release_batch(page** pages, unsigned nr, unsigned cold);
void __pagevec_release(pagevec* v);
inline void pagevec_release(pagevec* v)
{
	if (pagevec_count(v))
		__pagevec_release(v);
}
unsigned pagevec_lookup(pagevec* v, mapping* m, unsigned long start, unsigned nr);
unsigned pagevec_lookup_tag(pagevec* v, mapping* m, unsigned long* index, unsigned tag, unsigned nr);
void pagevec_strip_buffers(pagevec* v);

extern int page_cluster;
void page_cluster_setup();
