// The zoned buddy page allocator: per-order free lists by migrate type,
// the per-cpu lists of order-0 pages and of a few higher-order blocks in
// front of them, the zonelist walk against the watermarks and the bad-page
// checks.
#include <asm/irqflags.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/debug.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/sched.h>
#include <zuvex/backing-dev.h>
#include <zuvex/oom.h>
#include <zuvex/vmscan.h>

pglist_data contig_page_data;
page* mem_map;
unsigned long max_mapnr;
unsigned long num_physpages;
unsigned long totalram_pages;
unsigned long totalhigh_pages;
void* high_memory;
int page_group_by_mobility_disabled;
unsigned long vm_stat[NR_VM_ZONE_STAT_ITEMS];
unsigned long vm_event_states[NR_VM_EVENT_ITEMS];


namespace {

// In line in the allocation paths: every allocation asks it.  The kind
// bits are tested before the grouping flag, so the common request takes
// no branch but the one past the warning.
[[gnu::always_inline]] inline int migrate_type_of(gfp_t mask)
{
	int type = gfp_kind_bits(mask);
	const bool grouping = !page_group_by_mobility_disabled;
	if (type == MIGRATE_RESERVE && grouping) [[unlikely]]   // the bits of both kinds together
		warn_slowpath("include/zuvex/gfp", 0, nullptr);
	return grouping ? type : static_cast<int>(MIGRATE_UNMOVABLE);
}

const int fallbacks[MIGRATE_TYPES][MIGRATE_TYPES - 1] = {
	{ MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE },
	{ MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE },
	{ MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE },
	{ MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE },
};

void set_page_order(page* p, unsigned order)
{
	p->private_word = order;
	page_set(p, PAGE_BUDDY_FREE);
}
void rmv_page_order(page* p)
{
	page_clear(p, PAGE_BUDDY_FREE);
	p->private_word = 0;
}

bool page_is_buddy(page* p, page* buddy, unsigned order)
{
	if (!pfn_valid(page_to_pfn(buddy)))
		return false;
	if (page_zonenum(p) != page_zonenum(buddy))
		return false;
	if (page_test(buddy, PAGE_BUDDY_FREE) && buddy->private_word == order) {
		BUG_ON(buddy->count != 0);
		return true;
	}
	return false;
}

[[gnu::always_inline]] inline bool free_pages_check(page* p)
{
	if (p->mapcount != -1 || p->mapping_ptr || page_count(p) != 0 || (p->flags & PAGE_FLAGS_CHECK_AT_FREE)) {
		page_report_bad_state(p);
		return true;
	}
	p->flags &= ~PAGE_FLAGS_MASK;
	return false;
}

// A page leaving the free lists has no map count (-1), no mapping, no
// reference and none of the checked flags: the four tests as one, since
// the map count plus one, the mapping, the count and the checked flag bits
// or'ed together are 0 only when each of them is.
// Whether a page taken from the free lists is in use all the same.
[[gnu::always_inline]] inline bool prep_new_page_busy(const page* p)
{
	u32 busy = (static_cast<u32>(p->mapcount) + 1u) | reinterpret_cast<unsigned long>(p->mapping_ptr) |
		static_cast<u32>(p->count) | (p->flags & PAGE_FLAGS_CHECK_AT_PREP);
	return busy != 0;
}

[[gnu::always_inline]] inline bool prep_new_page_check(page* p)
{
	if (prep_new_page_busy(p)) [[unlikely]] {
		page_report_bad_state(p);
		return true;
	}
	return false;
}

// Inline: the test is all a page that was never locked in memory needs.
[[gnu::always_inline]] inline void free_page_mlock(page* p)
{
	if (page_test(p, PAGE_MLOCKED)) [[unlikely]] {
		page_clear(p, PAGE_MLOCKED);
		unsigned long f = local_irq_save();
		dec_zone_page_state(p, NR_MLOCK);
		count_vm_event(UNEVICTABLE_MLOCKFREED);
		local_irq_restore(f);
	}
}

} // namespace

bool destroy_compound_page(page* p, unsigned order)
{
	bool bad = false;
	if (!page_test(p, PAGE_COMPOUND_HEAD) || compound_order(p) != order)
		bad = true;
	for (unsigned i = 1; i < (1u << order); i++) {
		page* t = p + i;
		if (!page_test(t, PAGE_COMPOUND_TAIL) || reinterpret_cast<page*>(t->private_word) != p) {
			bad = true;
			break;
		}
	}
	if (bad) {
		page_report_bad_state(p);
		return true;
	}
	page_clear(p, PAGE_COMPOUND_HEAD);
	for (unsigned i = 1; i < (1u << order); i++) {
		page_clear(p + i, PAGE_COMPOUND_TAIL);
		p[i].private_word = 0;
	}
	p[1].list_link.next = p[1].list_link.prev = nullptr;
	return false;
}

namespace {

// Caller holds the zone lock with interrupts off.
void buddy_merge_insert(page* p, zone* z, unsigned order, int type)
{
	if (page_test(p, PAGE_COMPOUND_HEAD) || (order && page_test(p + 1, PAGE_COMPOUND_TAIL))) {
		if (destroy_compound_page(p, order))
			return;
	}
	zone_page_state_add(1l << order, z, NR_FREE_PAGES);
	unsigned long idx = page_to_pfn(p) & ((1ul << MAX_ORDER) - 1);
	while (order < MAX_ORDER - 1) {
		unsigned long bidx = idx ^ (1ul << order);
		page* buddy = p + (static_cast<long>(bidx) - static_cast<long>(idx));
		if (!page_is_buddy(p, buddy, order))
			break;
		list_del(&buddy->list_link);
		z->free_areas[order].nr_free--;
		rmv_page_order(buddy);
		unsigned long combined = bidx & idx;
		p = p + (static_cast<long>(combined) - static_cast<long>(idx));
		idx = combined;
		order++;
	}
	set_page_order(p, order);
	list_add(&p->list_link, &z->free_areas[order].free_list[type]);
	z->free_areas[order].nr_free++;
}

void expand(zone* z, page* p, unsigned low, unsigned high, free_area* area, int type)
{
	unsigned long size = 1ul << high;
	while (high > low) {
		area--;
		high--;
		size >>= 1;
		list_add(&p[size].list_link, &area->free_list[type]);
		area->nr_free++;
		set_page_order(&p[size], high);
	}
}

page* buddy_take_smallest(zone* z, unsigned order, int type)
{
	for (unsigned c = order; c < MAX_ORDER; c++) {
		free_area* area = &z->free_areas[c];
		if (list_empty(&area->free_list[type]))
			continue;
		page* p = list_entry(area->free_list[type].next, &page::list_link);
		list_del(&p->list_link);
		rmv_page_order(p);
		area->nr_free--;
		zone_page_state_add(-(1l << order), z, NR_FREE_PAGES);
		expand(z, p, order, c, area, type);
		return p;
	}
	return nullptr;
}

page* buddy_take_fallback(zone* z, unsigned order, int start_type)
{
	for (int c = MAX_ORDER - 1; c >= static_cast<int>(order); c--) {
		for (int i = 0; i < static_cast<int>(MIGRATE_TYPES) - 1; i++) {
			int f = fallbacks[start_type][i];
			if (f == MIGRATE_RESERVE)
				continue;
			free_area* area = &z->free_areas[c];
			if (list_empty(&area->free_list[f]))
				continue;
			page* p = list_entry(area->free_list[f].next, &page::list_link);
			area->nr_free--;
			int split_type = f;
			if (c >= static_cast<int>(PAGEBLOCK_ORDER / 2) || start_type == MIGRATE_RECLAIMABLE) {
				int moved = buddy_move_block_pages(z, p, start_type);
				if (moved >= static_cast<int>(PAGEBLOCK_PAGES / 2))
					page_migrate_type_set(p, start_type);
				split_type = start_type;
			}
			list_del(&p->list_link);
			rmv_page_order(p);
			zone_page_state_add(-(1l << order), z, NR_FREE_PAGES);
			if (c == static_cast<int>(PAGEBLOCK_ORDER))
				page_migrate_type_set(p, start_type);
			expand(z, p, order, c, area, split_type);
			return p;
		}
	}
	return nullptr;
}

page* buddy_take(zone* z, unsigned order, int type)
{
	page* p = buddy_take_smallest(z, order, type);
	if (!p)
		p = buddy_take_fallback(z, order, type);
	if (!p)
		p = buddy_take_smallest(z, order, MIGRATE_RESERVE);
	return p;
}

// The run below walks the type's lists from order to order by address: the
// same type's list of the next order is one free_area further on, and the
// area's free count is at a fixed distance from the list.
inline list_head* next_order_list(list_head* head)
{
	return reinterpret_cast<list_head*>(reinterpret_cast<char*>(head) + sizeof(free_area));
}
inline unsigned long& free_count_of_list(list_head* head, int type)
{
	free_area* a = reinterpret_cast<free_area*>(reinterpret_cast<char*>(head) - type * sizeof(list_head));
	return a->nr_free;
}

// The rest of a block of which the pages before q are taken, back on the
// type's lists (those of areas[0] on) as naturally aligned pieces, each of
// another order: the pieces' sizes are the set bits of m, the number of
// pages left, smallest first from q on.
[[gnu::always_inline]] inline void buddy_put_back_rest(page* q, unsigned long m, free_area* areas, int type)
{
	do {
		unsigned o = static_cast<unsigned>(__builtin_ctzl(m));
		free_area* a = areas + o;
		list_add(&q->list_link, &a->free_list[type]);
		a->nr_free++;
		set_page_order(q, o);
		q += 1ul << o;
		m &= m - 1;
	} while (m);
}

// The first block of the type on head's list or, when that is empty, on the
// next larger order's that has one, off its list and no longer marked free;
// null when no order has one.  head and size (the block's pages) follow
// the order reached.
[[gnu::always_inline]] inline page* buddy_take_smallest(list_head*& head, unsigned long& size, int type)
{
	list_head* first = head->next;
	// The orders with no block of the type, in a loop of their own that
	// keeps its few values in registers: a refill passes several.
	while (first == head) {
		size <<= 1;
		if (size == 1ul << MAX_ORDER)
			return nullptr;
		head = next_order_list(head);
		first = head->next;
	}
	__list_del(head, first->next);
	page* p = container_of(first, &page::list_link);
	page_clear(p, PAGE_BUDDY_FREE);
	free_count_of_list(head, type)--;
	return p;
}

// Up to want single pages from the smallest blocks of the type, appended
// after *after in address order; fewer only when the type has no free block
// left.  Taking them one at a time with buddy_take_smallest gives the same
// pages in the same order: below a block's order the type's lists are
// empty, so each take splits the rest of the same block, and what is left
// over is the rest of the block cut into naturally aligned blocks, each the
// only one of its order on its list, which is what is put back here.  A
// block only leaves pieces when it is the last one needed; a block taken
// whole leaves the lower orders as empty as they were, so the search for
// the next goes on from its order rather than from order 0.  The pages of
// all the blocks are linked as one run and the free count drops once.
// TYPE: the type when it is known where the run is built (the lists'
// offsets are then constants), else -1 and type says it.
template <int TYPE>
[[gnu::always_inline]] inline int buddy_take_run(zone* z, int want, int type, list_head** after)
{
	const int t = TYPE >= 0 ? TYPE : type;
	list_head* tail = *after;
	list_head* const rest = tail->next;
	unsigned long left = static_cast<unsigned long>(want);
	unsigned long size = 1;   // of the blocks on head's list
	list_head* head = &z->free_areas[0].free_list[t];
	for (;;) {
		// The block leaves its list; its head's link is set again below.
		page* p = buddy_take_smallest(head, size, t);
		if (!p)
			break;
		list_head* first = &p->list_link;
		unsigned long n = left < size ? left : size;
		// The block's first n pages after the tail, each linked to the
		// one before it.
		first->prev = tail;
		tail->next = first;
		p->private_word = t;
		for (page* q = p + 1; q != p + n; q++) {
			list_head* l = &q->list_link;
			l->prev = l - sizeof(page) / sizeof(list_head);
			l[-static_cast<long>(sizeof(page) / sizeof(list_head))].next = l;
			q->private_word = t;
		}
		tail = &p[n - 1].list_link;
		if (left <= size) {
			if (left < size)
				buddy_put_back_rest(p + n, size - n, z->free_areas, t);
			left = 0;
			break;
		}
		left -= size;
	}
	tail->next = rest;
	rest->prev = tail;
	*after = tail;
	long got = want - static_cast<long>(left);
	zone_page_state_add(-got, z, NR_FREE_PAGES);
	return static_cast<int>(got);
}

// What a short run leaves of the refill, from the i-th page on, after
// after: a general take (which falls back to another type's blocks, and
// may move a whole block to this type), then another run, until the count
// is reached or nothing is left.
[[gnu::noinline]] int buddy_fill_pcp_rest(zone* z, unsigned order, int count, list_head* after, int type, int i)
{
	while (i < count) {
		page* p = buddy_take(z, order, type);
		if (!p)
			break;
		list_add(&p->list_link, after);
		after = &p->list_link;
		p->private_word = type;
		i++;
		if (order == 0 && i < count)
			i += buddy_take_run<-1>(z, count - i, type, &after);
	}
	return i;
}

template <int TYPE>
int buddy_fill_pcp_of(zone* z, unsigned order, int count, list_head* list, int type)
{
	int i = 0;
	list_head* after = list;
	if (order == 0 && count > 0) {
		i = buddy_take_run<TYPE>(z, count, type, &after);
		if (i == count) [[likely]]
			return i;
	}
	return buddy_fill_pcp_rest(z, order, count, after, type, i);
}

// Each type the per-cpu lists are refilled with has a refill of its own.
int buddy_fill_pcp(zone* z, unsigned order, int count, list_head* list, int type)
{
	static_assert(MIGRATE_UNMOVABLE == 0 && MIGRATE_RECLAIMABLE == 1 && MIGRATE_MOVABLE == 2);
	switch (type) {
	case MIGRATE_UNMOVABLE:
		return buddy_fill_pcp_of<MIGRATE_UNMOVABLE>(z, order, count, list, type);
	case MIGRATE_RECLAIMABLE:
		return buddy_fill_pcp_of<MIGRATE_RECLAIMABLE>(z, order, count, list, type);
	case MIGRATE_MOVABLE:
		return buddy_fill_pcp_of<MIGRATE_MOVABLE>(z, order, count, list, type);
	default:
		return buddy_fill_pcp_of<-1>(z, order, count, list, type);
	}
}

void buddy_free_pcp_batch(zone* z, int count, list_head* list, unsigned order)
{
	z->zone_flags &= ~(1ul << ZONE_ALL_UNRECLAIMABLE);
	z->scanned = 0;
	while (count-- > 0 && !list_empty(list)) {
		page* p = list_entry(list->prev, &page::list_link);
		list_del(&p->list_link);
		buddy_merge_insert(p, z, order, page_migrate_type(p));
	}
}

void pcp_free_page(page* p, bool cold)
{
	zone* z = page_zone(p);
	if (reinterpret_cast<unsigned long>(p->mapping_ptr) & 1)
		p->mapping_ptr = nullptr;
	free_page_mlock(p);
	if (free_pages_check(p))
		return;
	unsigned long f = local_irq_save();
	count_vm_event(PGFREE);
	per_cpu_pages* pcp = &z->pageset;
	if (cold)
		list_add_tail(&p->list_link, &pcp->list);
	else
		list_add(&p->list_link, &pcp->list);
	p->private_word = page_migrate_type(p);
	pcp->count++;
	if (pcp->count >= pcp->high) {
		buddy_free_pcp_batch(z, pcp->batch, &pcp->list, 0);
		pcp->count -= pcp->batch;
	}
	local_irq_restore(f);
}

// A block kept on the list with its compound marks carries this bit beside
// its type: a compound request takes it as it is, any other takes it apart.
constexpr unsigned long PCP_BLOCK_COMPOUND = 0x100;
static_assert(MIGRATE_TYPES < PCP_BLOCK_COMPOUND);

// Whether a compound block of the cached order is whole and free of use:
// the head with its order and release, each tail marked and naming the
// head, no map count, mapping or checked flag on any page, no reference
// on the head (a tail has none of its own) and none of the marks given as
// `other` (what the caller may not find besides the compound marks).
bool compound_block_unused(const page* p, u32 other)
{
	// Each test gives 0 when it passes, so one or of them all is tested:
	// the flags masked with the mark expected, then the mark taken off,
	// are 0 only when the mark is there and none of the others.
	constexpr u32 HEAD = 1u << PAGE_COMPOUND_HEAD, TAIL = 1u << PAGE_COMPOUND_TAIL;
	unsigned long busy = (static_cast<u32>(p->mapcount) + 1u) | reinterpret_cast<unsigned long>(p->mapping_ptr) |
		static_cast<u32>(p->count) | ((p->flags & (other | HEAD)) ^ HEAD) |
		(reinterpret_cast<unsigned long>(p[1].list_link.prev) ^ PCP_BLOCK_ORDER) |
		(reinterpret_cast<unsigned long>(p[1].list_link.next) ^ reinterpret_cast<unsigned long>(compound_page_release));
	const unsigned long head = reinterpret_cast<unsigned long>(p);
	for (const page* t = p + 1; t != p + (1u << PCP_BLOCK_ORDER); t++)
		busy |= (static_cast<u32>(t->mapcount) + 1u) | reinterpret_cast<unsigned long>(t->mapping_ptr) |
			static_cast<u32>(t->count) | ((t->flags & (other | TAIL)) ^ TAIL) | (t->private_word ^ head);
	return busy == 0;
}

// The free of a whole compound block of the cached order: when every
// check of the general path passes at once (compound_block_unused, no page
// locked in memory) and the list has room for a block whose page block is
// not isolated, the block goes on it with its marks, the flags the free
// clears cleared and the rest kept.  Anything else takes the general path,
// which reports what it finds.
bool pcp_keep_compound_block(page* p)
{
	if (!compound_block_unused(p, PAGE_FLAGS_CHECK_AT_FREE))
		return false;
	constexpr u32 CLEARED = PAGE_FLAGS_MASK & ~PAGE_COMPOUND_MARKS;
	unsigned long f = local_irq_save();
	zone* z = page_zone(p);
	per_cpu_pages* pcp = &z->pageset;
	int type = MIGRATE_ISOLATE;
	if (pcp->block_count < PCP_BLOCK_HIGH)
		type = page_migrate_type(p);
	if (type == MIGRATE_ISOLATE) {
		local_irq_restore(f);
		return false;
	}
	for (unsigned i = 0; i < (1u << PCP_BLOCK_ORDER); i++)
		p[i].flags &= ~CLEARED;
	count_vm_events(PGFREE, 1ul << PCP_BLOCK_ORDER);
	z->zone_flags &= ~(1ul << ZONE_ALL_UNRECLAIMABLE);
	z->scanned = 0;
	p->private_word = static_cast<unsigned long>(type) | PCP_BLOCK_COMPOUND;
	list_add(&p->list_link, &pcp->block_list);
	pcp->block_count++;
	local_irq_restore(f);
	return true;
}

// A freed block of the cached order stays on the zone's block list while
// the list has room, unless its page block is isolated (it must reach the
// isolated free list).  A compound block is taken apart first, as the
// merge would; a bad compound block is dropped as the merge drops it.
// Interrupts are off.
bool pcp_keep_block(zone* z, page* p)
{
	per_cpu_pages* pcp = &z->pageset;
	if (pcp->block_count >= PCP_BLOCK_HIGH)
		return false;
	int type = page_migrate_type(p);
	if (type == MIGRATE_ISOLATE)
		return false;
	if (page_test(p, PAGE_COMPOUND_HEAD) || page_test(p + 1, PAGE_COMPOUND_TAIL)) {
		if (destroy_compound_page(p, PCP_BLOCK_ORDER))
			return true;
	}
	p->private_word = static_cast<unsigned long>(type);
	list_add(&p->list_link, &pcp->block_list);
	pcp->block_count++;
	return true;
}

// FROM_BOOT: the block's records still carry the start-up's reserved mark
// and their counts are unset (page_free_boot_pages): each record has the
// mark cleared and its count made 0, which is what the last reference's
// drop leaves, in the same pass as its checks rather than one pass before.
template <bool FROM_BOOT>
void buddy_free_block_checked(page* p, unsigned order)
{
	if constexpr (!FROM_BOOT) {
		if (order == PCP_BLOCK_ORDER && page_test(p, PAGE_COMPOUND_HEAD) && pcp_keep_compound_block(p))
			return;
	}
	bool bad = false;
	for (unsigned i = 0; i < (1u << order); i++) {
		// The common page (no mark that needs more than the checks below;
		// every block the start-up frees is made of them): one flag test
		// in front of the checks free_pages_check makes.
		constexpr u32 SLOW_MARKS = PAGE_FLAGS_CHECK_AT_FREE | (1u << PAGE_MLOCKED) | PAGE_COMPOUND_MARKS;
		u32 f = p[i].flags;
		if constexpr (FROM_BOOT)
			f &= ~(1u << PAGE_RESERVED);
		if (!(f & SLOW_MARKS)) [[likely]] {
			// No map count (-1), no mapping, no reference: the three
			// tests as one (the count is the 0 just stored for a
			// start-up block).
			u32 busy = (static_cast<u32>(p[i].mapcount) + 1u) | reinterpret_cast<unsigned long>(p[i].mapping_ptr);
			if constexpr (FROM_BOOT)
				p[i].count = 0;
			else
				busy |= static_cast<u32>(p[i].count);
			if (busy != 0) [[unlikely]] {
				if constexpr (FROM_BOOT)
					p[i].flags = f;
				page_report_bad_state(p + i);
				bad = true;
			} else {
				p[i].flags = f & ~PAGE_FLAGS_MASK;
			}
			continue;
		}
		if constexpr (FROM_BOOT) {
			p[i].flags = f;
			p[i].count = 0;
		}
		free_page_mlock(p + i);
		// Tail pages of a compound block keep their marks for the
		// compound check in the merge.
		if (i && page_test(p + i, PAGE_COMPOUND_TAIL)) {
			if (p[i].mapcount != -1 || p[i].mapping_ptr || (p[i].flags & PAGE_FLAGS_CHECK_AT_FREE)) {
				page_report_bad_state(p + i);
				bad = true;
			}
			continue;
		}
		if (i == 0 && page_test(p, PAGE_COMPOUND_HEAD)) {
			if (p->mapcount != -1 || p->mapping_ptr || p->count || (p->flags & PAGE_FLAGS_CHECK_AT_FREE)) {
				page_report_bad_state(p);
				bad = true;
			}
			continue;
		}
		bad |= free_pages_check(p + i);
	}
	if (bad)
		return;
	unsigned long f = local_irq_save();
	count_vm_events(PGFREE, 1ul << order);
	zone* z = page_zone(p);
	z->zone_flags &= ~(1ul << ZONE_ALL_UNRECLAIMABLE);
	z->scanned = 0;
	if (FROM_BOOT || order != PCP_BLOCK_ORDER || !pcp_keep_block(z, p))
		buddy_merge_insert(p, z, order, page_migrate_type(p));
	local_irq_restore(f);
}

void buddy_free_block(page* p, unsigned order) { buddy_free_block_checked<false>(p, order); }


void prep_zero_page(page* p, unsigned order)
{
	for (unsigned i = 0; i < (1u << order); i++)
		clear_highpage(p + i);
}

bool prep_new_page(page* p, unsigned order, gfp_t mask)
{
	for (unsigned i = 0; i < (1u << order); i++)
		if (prep_new_page_check(p + i))
			return true;
	p->private_word = 0;
	p->count = 1;
	if (mask & GFP_ZERO_FILL)
		prep_zero_page(p, order);
	if (order && (mask & GFP_MAKE_COMPOUND))
		compound_page_prepare(p, order);
	return false;
}

page* buffered_rmqueue(zone* preferred, zone* z, unsigned order, gfp_t mask)
{
	bool cold = mask & GFP_CACHE_COLD;
	int type = migrate_type_of(mask);
	page* p;
	for (;;) {
		unsigned long f = local_irq_save();
		if (order == 0) {
			per_cpu_pages* pcp = &z->pageset;
			if (!pcp->count) {
				pcp->count = buddy_fill_pcp(z, 0, pcp->batch, &pcp->list, type);
				if (!pcp->count) {
					local_irq_restore(f);
					return nullptr;
				}
			}
			p = nullptr;
			if (cold) {
				for (list_head* l = pcp->list.prev; l != &pcp->list; l = l->prev) {
					page* c = list_entry(l, &page::list_link);
					if (static_cast<int>(c->private_word) == type) {
						p = c;
						break;
					}
				}
			} else {
				list_for_each(l, &pcp->list) {
					page* c = list_entry(l, &page::list_link);
					if (static_cast<int>(c->private_word) == type) {
						p = c;
						break;
					}
				}
			}
			if (!p) {
				pcp->count += buddy_fill_pcp(z, 0, pcp->batch, &pcp->list, type);
				// Any type will do now, except a page freed into an
				// isolated block: that one must stay out of service.
				list_for_each(l, &pcp->list) {
					page* c = list_entry(l, &page::list_link);
					if (c->private_word != MIGRATE_ISOLATE) {
						p = c;
						break;
					}
				}
				if (!p) {
					local_irq_restore(f);
					return nullptr;
				}
			}
			list_del(&p->list_link);
			pcp->count--;
		} else {
			p = buddy_take(z, order, type);
			if (!p) {
				local_irq_restore(f);
				return nullptr;
			}
		}
		count_vm_events(static_cast<vm_event_item>(PGALLOC_DMA + zone_idx(z)), 1ul << order);
		local_irq_restore(f);
		if (!prep_new_page(p, order, mask))
			return p;
	}
	(void)preferred;
}

// Inlined into the zone walk of every allocation.
[[gnu::always_inline]] inline bool watermark_ok(zone* z, unsigned order, unsigned long mark, int class_idx, unsigned flags)
{
	long min = static_cast<long>(mark);
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES)) - (1l << order) + 1;
	if (flags & WMARK_HIGH_PRIO)
		min -= min / 2;
	if (flags & WMARK_HARDER)
		min -= min / 4;
	if (free_pages <= min + static_cast<long>(z->protection[class_idx]))
		return false;
	for (unsigned o = 0; o < order; o++) {
		free_pages -= static_cast<long>(z->free_areas[o].nr_free) << o;
		min >>= 1;
		if (free_pages <= min)
			return false;
	}
	return true;
}

page* zonelist_take_free_page(gfp_t mask, unsigned order, zonelist* zl, int high_idx, unsigned flags)
{
	zone* preferred = nullptr;
	zone_ref* z = zonelist_next_eligible_zone(zl->zonerefs, high_idx, &preferred);
	if (!preferred)
		return nullptr;
	int class_idx = zone_idx(preferred);
	zone* zn;
	for (; (z = zonelist_next_eligible_zone(z, high_idx, &zn)) && zn; z++) {
		if (!(flags & WMARK_IGNORE)) {
			unsigned long mark = (flags & WMARK_USE_MIN) ? zn->watermark_min
				: (flags & WMARK_USE_LOW) ? zn->watermark_low : zn->watermark_high;
			if (!watermark_ok(zn, order, mark, class_idx, flags))
				continue;
		}
		if (page* p = buffered_rmqueue(preferred, zn, order, mask))
			return p;
	}
	return nullptr;
}

// The first page of the type on the per-cpu list from l on, towards the
// cold end when cold; null when none.  One loop for each direction: the
// direction is not tested per page.
[[gnu::always_inline]] inline list_head* pcp_find_type(per_cpu_pages* pcp, list_head* l, bool cold, int type)
{
	auto of_type = [type](list_head* e) { return static_cast<int>(list_entry(e, &page::list_link)->private_word) == type; };
	if (cold) {
		for (; l != &pcp->list; l = l->prev)
			if (of_type(l))
				return l;
	} else {
		for (; l != &pcp->list; l = l->next)
			if (of_type(l))
				return l;
	}
	return nullptr;
}

// The pick's miss, out of line: from l on, towards the cold end or the
// hot, the first page of the type on the zone's per-cpu list.  A list
// with none of the type is then refilled and gives its first page of any
// type but an isolated block's from the hot end, as the general path's
// first zone does (buffered_rmqueue), so that the pick does not go the
// general way only to repeat both walks.  Null changes nothing: a refill
// that brought pages puts them, marked with the type, at the hot end, so
// only an empty refill beside isolated pages fails, and the general path
// then finds the same list.
[[gnu::noinline]] list_head* pcp_pick_miss(zone* z, list_head* l, bool cold, int type)
{
	per_cpu_pages* pcp = &z->pageset;
	if (list_head* f = pcp_find_type(pcp, l, cold, type))
		return f;
	pcp->count += buddy_fill_pcp(z, 0, pcp->batch, &pcp->list, type);
	list_for_each(c, &pcp->list)
		if (list_entry(c, &page::list_link)->private_word != MIGRATE_ISOLATE)
			return c;
	return nullptr;
}

// A run's pages straight from the type's smallest blocks, as a refill of
// the per-cpu list would take them (buddy_take_run), into out (up to
// want), each checked and prepared as it is taken, rather than onto the
// list and off it again one by one: for a run that wants two pages or more
// and finds none of the type on the list.  The zone must stay above its
// low mark after the take, as a refill's pages are tested after it.  How
// many; a page that fails its checks ends them (*bad: the pages taken
// with it from its block go onto the list, as a refill's would).  None
// (the type has no free block, the zone nears its mark): the caller
// refills the list.
[[gnu::noinline]] unsigned pcp_take_direct(zone* z, int idx, int type, page** out, unsigned want, page** bad)
{
	if (want < 2 || type < 0 || type > static_cast<int>(MIGRATE_MOVABLE) ||
	    static_cast<long>(zone_page_state(z, NR_FREE_PAGES)) - static_cast<long>(want) <=
		    static_cast<long>(z->watermark_low) + static_cast<long>(z->protection[idx]))
		return 0;
	page** const start = out;
	unsigned long left = want;
	unsigned long size = 1;   // of the blocks on head's list
	list_head* head = &z->free_areas[0].free_list[type];
	for (;;) {
		page* p = buddy_take_smallest(head, size, type);
		if (!p)
			break;
		const unsigned long n = left < size ? left : size;
		if (n < size)
			buddy_put_back_rest(p + n, size - n, z->free_areas, type);
		for (page* q = p; q != p + n; q++) {
			if (prep_new_page_busy(q)) [[unlikely]] {
				*bad = q;
				per_cpu_pages* pcp = &z->pageset;
				for (page* r = q + 1; r != p + n; r++) {
					r->private_word = static_cast<unsigned long>(type);
					list_add(&r->list_link, &pcp->list);
				}
				pcp->count += static_cast<int>(p + n - (q + 1));
				left -= n;
				goto done;
			}
			q->private_word = 0;
			q->count = 1;
			*out++ = q;
		}
		left -= n;
		if (!left)
			break;
	}
done:
	zone_page_state_add(-static_cast<long>(want - left), z, NR_FREE_PAGES);
	return static_cast<unsigned>(out - start);
}

// pcp_pick_miss for a run that wants more pages: with none of the type on
// the list from l on, the pages straight from the buddy lists when they can
// be had (*direct, *bad: pcp_take_direct; null returned), else the refill's
// way.
list_head* pcp_pick_miss_run(zone* z, int idx, list_head* l, bool cold, int type, page** out, unsigned want,
	unsigned* direct, page** bad)
{
	per_cpu_pages* pcp = &z->pageset;
	if (list_head* f = pcp_find_type(pcp, l, cold, type))
		return f;
	*direct = pcp_take_direct(z, idx, type, out, want, bad);
	if (*direct || *bad)
		return nullptr;
	return pcp_pick_miss(z, &pcp->list, cold, type);
}

// The common order-0 allocation, in line: the first eligible zone passes
// its low mark and its per-cpu list (refilled first when empty, and when
// it has no page of the wanted type) gives the page the general path's
// first zone would (buffered_rmqueue): the first of the type from the hot
// end (the cold end for a cold request), else the first of any type but
// an isolated block's.  That is the page the first zone walk of the
// general path hands out, with the same counts; every other case (a zone
// below its mark, nothing to be had from the list, a page that fails its
// checks) goes the general way, which finds the same state, since nothing
// was changed here.  FIXED: the request's cold and zero-fill bits are
// MODE, known where the pick is built, rather than read from the mask.
// The first eligible zone of the per-cpu pick, and its index in *idx.
[[gnu::always_inline]] inline zone* pcp_first_zone(zonelist* zl, int high_idx, int* idx)
{
	zone_ref* r = zl->zonerefs;
	while (r->zone_ptr && r->zone_idx > high_idx)
		r++;
	*idx = r->zone_idx;
	return r->zone_ptr;
}

// The watermark test at the low mark for order 0: the preferred zone is
// the pick's own, so its own reserve applies.
[[gnu::always_inline]] inline bool pcp_zone_above_low(zone* z, int idx)
{
	return static_cast<long>(zone_page_state(z, NR_FREE_PAGES)) >
		static_cast<long>(z->watermark_low) + static_cast<long>(z->protection[idx]);
}

template <bool FIXED, gfp_t MODE>
[[gnu::always_inline]] inline page* pcp_take_first(gfp_t mask, zonelist* zl, int high_idx, int type)
{
	static_assert((MODE & ~GFP_PICK_MODE) == 0 && (FIXED || MODE == 0));
	const gfp_t mode = FIXED ? MODE : mask;
	const bool cold = mode & GFP_CACHE_COLD;
	int idx;
	zone* z = pcp_first_zone(zl, high_idx, &idx);
	if (!z || !pcp_zone_above_low(z, idx))
		return nullptr;
	per_cpu_pages* pcp = &z->pageset;
	page* p;
	{
		irq_save_guard irq;
		// An empty list is refilled here as the general path's first zone
		// would refill it (buffered_rmqueue): a batch from the buddy lists,
		// smallest blocks first, each page marked with the type.  None to
		// be had changes nothing, and the general path finds the same.
		if (!pcp->count) {
			pcp->count = buddy_fill_pcp(z, 0, pcp->batch, &pcp->list, type);
			if (!pcp->count)
				return nullptr;
		}
		// The first page taken for the type, from the hot end or the cold:
		// nearly always the end page itself; the walk past it, and the
		// refill of a list with none of the type, are out of line.
		list_head* l = cold ? pcp->list.prev : pcp->list.next;
		if (l == &pcp->list || static_cast<int>(list_entry(l, &page::list_link)->private_word) != type) [[unlikely]] {
			l = pcp_pick_miss(z, l, cold, type);
			if (!l)
				return nullptr;
		}
		p = list_entry(l, &page::list_link);
		list_del(&p->list_link);
		pcp->count--;
		count_vm_event(static_cast<vm_event_item>(PGALLOC_DMA + idx));
	}
	// prep_new_page for one page.
	if (prep_new_page_check(p)) [[unlikely]]
		return nullptr;
	p->private_word = 0;
	p->count = 1;
	if (mode & GFP_ZERO_FILL)
		clear_highpage(p);
	return p;
}

// The pick of a request whose cold and zero-fill bits are known only at
// run time: the common request has neither, and its pick tests none.
[[gnu::always_inline]] inline page* pcp_take_first_any(gfp_t mask, zonelist* zl, int high_idx, int type)
{
	if (!(mask & GFP_PICK_MODE)) [[likely]]
		return pcp_take_first<true, 0>(mask, zl, high_idx, type);
	return pcp_take_first<false, 0>(mask, zl, high_idx, type);
}

// The block list's pick for a request of the cached order, before the
// general path: the first eligible zone passes the order's low mark (its
// own reserve applies, it is the preferred zone) and has a block of the
// type; the block then gets the checks and preparation of any new block.
// Nothing found changes nothing, and the general path takes a block from
// the buddy lists.
[[gnu::noinline]] page* pcp_take_block(gfp_t mask, zonelist* zl, int high_idx, int type)
{
	int idx;
	zone* z = pcp_first_zone(zl, high_idx, &idx);
	if (!z || !z->pageset.block_count)
		return nullptr;
	if (!watermark_ok(z, PCP_BLOCK_ORDER, z->watermark_low, idx, 0))
		return nullptr;
	per_cpu_pages* pcp = &z->pageset;
	page* p = nullptr;
	{
		irq_save_guard irq;
		list_for_each(l, &pcp->block_list) {
			page* c = list_entry(l, &page::list_link);
			if (static_cast<int>(c->private_word & ~PCP_BLOCK_COMPOUND) == type) {
				p = c;
				break;
			}
		}
		if (!p)
			return nullptr;
		list_del(&p->list_link);
		pcp->block_count--;
		count_vm_events(static_cast<vm_event_item>(PGALLOC_DMA + idx), 1ul << PCP_BLOCK_ORDER);
	}
	if (p->private_word & PCP_BLOCK_COMPOUND) {
		p->private_word = 0;
		// Kept whole: a compound request takes it with the checks of a new
		// block (the compound marks aside), any other takes it apart first.
		if (mask & GFP_MAKE_COMPOUND) {
			if (!compound_block_unused(p, PAGE_FLAGS_CHECK_AT_PREP)) [[unlikely]] {
				page_report_bad_state(p);
				return nullptr;
			}
			p->count = 1;
			if (mask & GFP_ZERO_FILL)
				prep_zero_page(p, PCP_BLOCK_ORDER);
			return p;
		}
		if (destroy_compound_page(p, PCP_BLOCK_ORDER)) [[unlikely]]
			return nullptr;
	}
	if (prep_new_page(p, PCP_BLOCK_ORDER, mask)) [[unlikely]]
		return nullptr;
	return p;
}

// The per-cpu part of alloc_page_run: the pages nr picks of
// pcp_take_first would give, one after another, under one interrupt-off
// section.  Each pick passes the same low-mark test and takes the same
// page: the first of the type from the hot end (the cold end for a cold
// request).  The walk for the next one goes on from where the last was
// found, since every page it passed there is of another type and stays
// (a refill, which adds pages at the hot end, starts it at the end
// again).  How many, fewer when a pick would go the general way (a zone
// below its mark, nothing to be had from the list); a page that fails
// its checks is left out, as the single pick leaves it, and ends the run
// (reported once interrupts are on again; the rest go the general way).
// Each page is checked and prepared as it is taken, in the same pass.
unsigned pcp_take_run(gfp_t mask, zonelist* zl, int high_idx, int type, page** pages, unsigned nr)
{
	const bool cold = mask & GFP_CACHE_COLD;
	int idx;
	zone* z = pcp_first_zone(zl, high_idx, &idx);
	if (!z)
		return 0;
	per_cpu_pages* pcp = &z->pageset;
	unsigned got = 0;
	page* bad = nullptr;
	{
		irq_save_guard irq;
		list_head* from = nullptr;   // null: the list's end
		// The zone's free count moves only with a refill (the per-cpu
		// pages are not in it), so the mark is tested again only after one.
		bool test_mark = true;
		while (got < nr) {
			if (test_mark) {
				if (!pcp_zone_above_low(z, idx))
					break;
				test_mark = false;
			}
			if (!pcp->count) {
				if (const unsigned direct = pcp_take_direct(z, idx, type, pages + got, nr - got, &bad); direct || bad) {
					// Straight from the buddy lists: the free count moved.
					got += direct;
					if (bad)
						break;
					from = nullptr;
					test_mark = true;
					continue;
				}
				pcp->count = buddy_fill_pcp(z, 0, pcp->batch, &pcp->list, type);
				if (!pcp->count)
					break;
				from = nullptr;
				test_mark = true;
			}
			list_head* l = from ? from : cold ? pcp->list.prev : pcp->list.next;
			bool refilled = false;
			if (l == &pcp->list || static_cast<int>(list_entry(l, &page::list_link)->private_word) != type) {
				const int before = pcp->count;
				unsigned direct = 0;
				l = pcp_pick_miss_run(z, idx, l, cold, type, pages + got, nr - got, &direct, &bad);
				if (direct || bad) {
					// Straight from the buddy lists: the free count moved.
					got += direct;
					if (bad)
						break;
					from = nullptr;
					test_mark = true;
					continue;
				}
				if (!l)
					break;
				refilled = pcp->count != before;
				test_mark |= refilled;
			}
			from = refilled ? nullptr : cold ? l->prev : l->next;
			list_del(l);
			pcp->count--;
			page* p = list_entry(l, &page::list_link);
			if (prep_new_page_busy(p)) [[unlikely]] {
				bad = p;
				break;
			}
			p->private_word = 0;
			p->count = 1;
			pages[got++] = p;
		}
		if (const unsigned taken = got + (bad ? 1 : 0))
			count_vm_events(static_cast<vm_event_item>(PGALLOC_DMA + idx), taken);
	}
	if (bad) [[unlikely]]
		page_report_bad_state(bad);
	if (mask & GFP_ZERO_FILL)
		for (unsigned i = 0; i < got; i++)
			clear_highpage(pages[i]);
	return got;
}

struct bad_page_window {
	unsigned long resume;
	unsigned long nr_shown;
	unsigned long nr_unshown;
} bad_pages;

} // namespace

int gfp_to_migrate_type(gfp_t mask) { return migrate_type_of(mask); }

namespace {

// Inline with constant bit numbers: every page free reads the block's type.
[[gnu::always_inline]] inline unsigned long block_bits_get(page* p, int first, int last)
{
	zone* z = page_zone(p);
	unsigned long bit = ((page_to_pfn(p) - z->start_pfn) >> PAGEBLOCK_ORDER) * 3;
	// The bits in one word (all but one block in 32): one shift and mask.
	unsigned long lo = bit + first, n = static_cast<unsigned long>(last - first + 1);
	if (lo % 32 + n <= 32)
		return (z->pageblock_bits[lo / 32] >> (lo % 32)) & ((n < 32 ? 1ul << n : 0ul) - 1);
	unsigned long v = 0;
	for (int i = first; i <= last; i++) {
		unsigned long b = bit + i;
		if (z->pageblock_bits[b / 32] & (1ul << (b % 32)))
			v |= 1ul << (i - first);
	}
	return v;
}

} // namespace

unsigned long pageblock_bits_get(page* p, int first, int last) { return block_bits_get(p, first, last); }

void pageblock_bits_set(page* p, unsigned long value, int first, int last)
{
	zone* z = page_zone(p);
	unsigned long bit = ((page_to_pfn(p) - z->start_pfn) >> PAGEBLOCK_ORDER) * 3;
	for (int i = first; i <= last; i++) {
		unsigned long b = bit + i;
		if (value & (1ul << (i - first)))
			z->pageblock_bits[b / 32] |= 1ul << (b % 32);
		else
			z->pageblock_bits[b / 32] &= ~(1ul << (b % 32));
	}
}

int page_migrate_type(page* p)
{
	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	return static_cast<int>(block_bits_get(p, 0, 2));
}

void page_migrate_type_set(page* p, int type)
{
	pageblock_bits_set(p, type, 0, 2);
}

int buddy_move_block_pages(zone* z, page* p, int type)
{
	unsigned long start = page_to_pfn(p) & ~(PAGEBLOCK_PAGES - 1);
	if (start < z->start_pfn)
		start = page_to_pfn(p);
	unsigned long end = start + PAGEBLOCK_PAGES - 1;
	if (end >= z->start_pfn + z->spanned)
		return 0;
	BUG_ON(page_zone(pfn_to_page(start)) != page_zone(pfn_to_page(end)));
	int moved = 0;
	for (unsigned long pfn = start; pfn <= end;) {
		page* q = pfn_to_page(pfn);
		if (!page_test(q, PAGE_BUDDY_FREE)) {
			pfn++;
			continue;
		}
		unsigned order = q->private_word;
		list_move(&q->list_link, &z->free_areas[order].free_list[type]);
		pfn += 1ul << order;
		moved += 1 << order;
	}
	return moved;
}

zone_ref* zonelist_next_eligible_zone(zone_ref* z, int highest, zone** zp)
{
	while (z->zone_ptr && z->zone_idx > highest)
		z++;
	*zp = z->zone_ptr;
	return z;
}

void zonelist_build_node(pglist_data* pgdat)
{
	int j = 0;
	for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
		zone* z = &pgdat->node_zones[i];
		if (populated_zone(z))
			pgdat->node_zonelist.zonerefs[j++] = { z, i };
	}
	pgdat->node_zonelist.zonerefs[j] = { nullptr, 0 };
	pgdat->node_zonelist.zlcache_ptr = nullptr;
}

void zonelists_build_all()
{
	zonelist_build_node(&contig_page_data);
	unsigned long total = free_pagecache_pages();
	page_group_by_mobility_disabled = total < PAGEBLOCK_PAGES * MIGRATE_TYPES;
	printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1, "Zone",
		page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(total));
}

void compound_page_prepare(page* head, unsigned order)
{
	head[1].list_link.next = reinterpret_cast<list_head*>(compound_page_release);
	head[1].list_link.prev = reinterpret_cast<list_head*>(static_cast<unsigned long>(order));
	page_set(head, PAGE_COMPOUND_HEAD);
	for (unsigned i = 1; i < (1u << order); i++) {
		page* p = head + i;
		page_set(p, PAGE_COMPOUND_TAIL);
		p->private_word = reinterpret_cast<unsigned long>(head);
	}
}

void page_split(page* p, unsigned order)
{
	for (unsigned i = 1; i < (1u << order); i++)
		p[i].count = 1;
}

bool zone_watermark_check(zone* z, unsigned order, unsigned long mark, int class_idx, unsigned flags)
{
	return watermark_ok(z, order, mark, class_idx, flags);
}

namespace {

// Everything but the in-line per-cpu pick: the zone walks, the wake-up of
// the reclaimer, direct reclaim, the retries and the kill.
[[gnu::noinline]] page* alloc_pages_general(gfp_t mask, unsigned order, zonelist* zl, int high_idx)
{
	bool wait = mask & GFP_MAY_WAIT;
	unsigned long did_some_progress = 0, total_reclaimed = 0;
	unsigned flags;
	page* p;
	task_struct* t = current_thread_info()->task;
	// Before the boot task exists nobody can wait for reclaim.
	if (!t)
		wait = false;
restart:
	if (!zl->zonerefs[0].zone_ptr)
		return nullptr;
	p = zonelist_take_free_page(mask | GFP_PLACEMENT_STRICT, order, zl, high_idx,
		WMARK_USE_LOW | WMARK_PLACEMENT);
	if (p)
		return p;
	{
		zone* z;
		for (zone_ref* r = zonelist_next_eligible_zone(zl->zonerefs, high_idx, &z); z;
		     r = zonelist_next_eligible_zone(r + 1, high_idx, &z))
			kswapd_wake_for_zone(z, static_cast<int>(order));
	}
	flags = WMARK_USE_MIN;
	if (!wait || (rt_task(t) && !in_interrupt()))
		flags |= WMARK_HARDER;
	if (mask & GFP_HIGH_PRIORITY)
		flags |= WMARK_HIGH_PRIO;
	if (wait)
		flags |= WMARK_PLACEMENT;
	p = zonelist_take_free_page(mask, order, zl, high_idx, flags);
	if (p)
		return p;
rebalance:
	// A reclaimer's own allocations, and a victim on its way out, may use
	// the reserves: both give memory back when they get it.
	if (t && ((t->flags & PF_MEMALLOC) || test_thread_flag(TIF_MEMDIE)) && !in_interrupt()) {
		if (!(mask & GFP_NO_EMERGENCY)) {
			for (;;) {
				p = zonelist_take_free_page(mask, order, zl, high_idx, WMARK_IGNORE);
				if (p || !(mask & GFP_MUST_SUCCEED))
					break;
				(void)congestion_wait(1, 20);
			}
			if (p)
				return p;
		}
		goto nopage;
	}
	if (!wait)
		goto nopage;
	cond_resched();
	{
		reclaim_state rs = {};
		t->flags |= PF_MEMALLOC;
		t->reclaim_state = &rs;
		did_some_progress = vmscan_try_free_pages(zl, static_cast<int>(order), mask);
		t->reclaim_state = nullptr;
		t->flags &= ~PF_MEMALLOC;
	}
	cond_resched();
	if (order > 0)
		pcp_drain_all();
	if (did_some_progress) {
		p = zonelist_take_free_page(mask, order, zl, high_idx, flags);
		if (p)
			return p;
	} else if ((mask & GFP_MAY_FS) && !(mask & GFP_ONE_PASS)) {
		if (!oom_zonelist_try_lock(zl, mask)) {
			schedule_timeout_uninterruptible(1);
			goto restart;
		}
		// Another task may have freed memory meanwhile: look once more,
		// at the high mark so that a single page does not stop the kill.
		p = zonelist_take_free_page(mask | GFP_PLACEMENT_STRICT, order, zl, high_idx,
			WMARK_USE_HIGH | WMARK_PLACEMENT);
		if (p) {
			oom_zonelist_unlock(zl, mask);
			return p;
		}
		if (order > PAGE_ALLOC_COSTLY_ORDER) {
			oom_zonelist_unlock(zl, mask);
			goto nopage;
		}
		oom_invoke(zl, mask, static_cast<int>(order));
		oom_zonelist_unlock(zl, mask);
		goto restart;
	}
	if (mask & GFP_ONE_PASS)
		goto nopage;
	total_reclaimed += did_some_progress;
	if (order <= PAGE_ALLOC_COSTLY_ORDER || ((mask & GFP_RETRY_HARD) && total_reclaimed < (1ul << order)) ||
	    (mask & GFP_MUST_SUCCEED)) {
		(void)congestion_wait(1, 20);
		goto rebalance;
	}
nopage:
	if (!(mask & GFP_QUIET)) {
		static unsigned long last;
		if (printk_timed_ratelimit(&last, 5000)) {
			printk(KERN_WARNING "%s: page allocation failure. order:%d, mode:0x%x\n", current_comm(),
				order, mask);
			dump_stack();
			mem_print_summary();
		}
	}
	return nullptr;
}

// The entry of both allocation calls, in line in each: the common order-0
// request takes its page without a further call.
[[gnu::always_inline]] inline page* alloc_pages_from(gfp_t mask, unsigned order, zonelist* zl)
{
	int high_idx = gfp_to_zone_index(mask);
	if (mask & GFP_MAY_WAIT)
		might_sleep();
	if (alloc_fault_is_armed() && page_alloc_fault(mask, order)) [[unlikely]]
		return nullptr;
	// Order 0 is tested first: it is in range, so the range test is only
	// the higher orders'.
	if (order == 0) [[likely]] {
		if (page* p = pcp_take_first_any(mask, zl, high_idx, migrate_type_of(mask)))
			return p;
	} else if (order == PCP_BLOCK_ORDER) {
		if (page* p = pcp_take_block(mask, zl, high_idx, migrate_type_of(mask)))
			return p;
	} else if (order >= MAX_ORDER) {
		return nullptr;
	}
	return alloc_pages_general(mask, order, zl, high_idx);
}

} // namespace

template <gfp_t MODE>
page* alloc_page_for(gfp_t mask, int high_idx, int kind_type)
{
	zonelist* zl = &contig_page_data.node_zonelist;
	if (mask & GFP_MAY_WAIT)
		might_sleep();
	if (alloc_fault_is_armed() && page_alloc_fault(mask, 0)) [[unlikely]]
		return nullptr;
	if (page* p = pcp_take_first<true, MODE>(mask, zl, high_idx, page_group_by_mobility_disabled ? static_cast<int>(MIGRATE_UNMOVABLE) : kind_type))
		return p;
	return alloc_pages_general(mask, 0, zl, high_idx);
}
// The calling convention is part of the type, and clang takes no attribute
// list in an explicit instantiation: the GNU spelling.
template __attribute__((regparm(3))) page* alloc_page_for<0>(gfp_t, int, int);
template __attribute__((regparm(3))) page* alloc_page_for<GFP_CACHE_COLD>(gfp_t, int, int);
template __attribute__((regparm(3))) page* alloc_page_for<GFP_ZERO_FILL>(gfp_t, int, int);
template __attribute__((regparm(3))) page* alloc_page_for<GFP_PICK_MODE>(gfp_t, int, int);

page* __alloc_pages_internal(gfp_t mask, unsigned order, zonelist* zl, void*)
{
	return alloc_pages_from(mask, order, zl);
}

page* alloc_pages(gfp_t mask, unsigned order)
{
	return alloc_pages_from(mask, order, &contig_page_data.node_zonelist);
}

unsigned alloc_page_run(gfp_t mask, page** pages, unsigned nr)
{
	zonelist* zl = &contig_page_data.node_zonelist;
	if (mask & GFP_MAY_WAIT)
		might_sleep();
	// A failure on demand fails the run's first page (the run is one request).
	if (alloc_fault_is_armed() && page_alloc_fault(mask, 0)) [[unlikely]]
		return 0;
	unsigned got = nr >= 2 ? pcp_take_run(mask, zl, gfp_to_zone_index(mask), migrate_type_of(mask), pages, nr) : 0;
	// The rest one at a time: the general way's walks and reclaim.
	for (; got < nr; got++) {
		page* p = alloc_pages_from(mask, 0, zl);
		if (!p)
			break;
		pages[got] = p;
	}
	return got;
}

unsigned long __get_free_pages(gfp_t mask, unsigned order)
{
	if (order >= MAX_ORDER)
		return 0;
	page* p = alloc_pages(mask, order);
	if (!p)
		return 0;
	return reinterpret_cast<unsigned long>(page_address(p));
}

unsigned long get_zeroed_page(gfp_t mask)
{
	return __get_free_pages(mask | GFP_ZERO_FILL, 0);
}

void* alloc_pages_exact(size_t size, gfp_t mask)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	unsigned long addr = __get_free_pages(mask, order);
	if (!addr)
		return nullptr;
	page_split(virt_to_page(reinterpret_cast<void*>(addr)), order);
	for (unsigned long a = addr + align_up<unsigned long>(size, PAGE_SIZE); a < addr + (PAGE_SIZE << order); a += PAGE_SIZE)
		free_page(a);
	return reinterpret_cast<void*>(addr);
}

void free_pages_exact(void* addr, size_t size)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	for (unsigned long e = a + align_up<unsigned long>(size, PAGE_SIZE); a < e; a += PAGE_SIZE)
		free_page(a);
}

void page_free_boot_pages(page* p, unsigned order)
{
	if (order == 0) {
		page_clear(p, PAGE_RESERVED);
		p->count = 0;
		p->count = 1;
		__free_pages(p, 0);
		return;
	}
	// Clearing the marks and counts of the whole block, setting the first
	// count to 1 and dropping it through __free_pages ends in the block's
	// free with those counts: done here in the free's own pass.
	buddy_free_block_checked<true>(p, order);
}

void __free_pages(page* p, unsigned order)
{
	// A page whose last reference is already gone is freed twice: report
	// it instead of letting the count go negative unnoticed.
	if (p->count <= 0) {
		// The page may sit in the free lists: the report must not take
		// its free-block mark away, or its buddy could never merge.
		bool in_buddy = page_test(p, PAGE_BUDDY_FREE);
		page_report_bad_state(p);
		if (in_buddy)
			page_set(p, PAGE_BUDDY_FREE);
		return;
	}
	if (!page_put_testzero(p))
		return;
	if (order == 0)
		pcp_free_hot_page(p);
	else
		buddy_free_block(p, order);
}

void free_pages(unsigned long addr, unsigned order)
{
	if (addr)
		__free_pages(virt_to_page(reinterpret_cast<void*>(addr)), order);
}

void pcp_free_hot_page(page* p) { pcp_free_page(p, false); }
void pcp_free_cold_page(page* p) { pcp_free_page(p, true); }

void compound_page_release(page* p)
{
	buddy_free_block(p, compound_order(p));
}

void pcp_drain()
{
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		unsigned long f = local_irq_save();
		buddy_free_pcp_batch(z, z->pageset.count, &z->pageset.list, 0);
		z->pageset.count = 0;
		list_head* blocks = &z->pageset.block_list;
		while (!list_empty(blocks)) {
			page* p = list_entry(blocks->next, &page::list_link);
			list_del(&p->list_link);
			buddy_merge_insert(p, z, PCP_BLOCK_ORDER, page_migrate_type(p));
		}
		z->pageset.block_count = 0;
		local_irq_restore(f);
	}
}

void pcp_drain_all()
{
	unsigned long f = local_irq_save();
	pcp_drain();
	local_irq_restore(f);
}

void page_report_bad_state(page* p)
{
	if (bad_pages.nr_shown == 60) {
		if (static_cast<long>(jiffies - bad_pages.resume) < 0) {
			bad_pages.nr_unshown++;
			goto out;
		}
		if (bad_pages.nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", bad_pages.nr_unshown);
			bad_pages.nr_unshown = 0;
		}
		bad_pages.nr_shown = 0;
	}
	if (bad_pages.nr_shown++ == 0)
		bad_pages.resume = jiffies + 60000;
	printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(p));
	printk(KERN_ALERT "page:%p flags:%p count:%d mapcount:%d mapping:%p index:%lx\n", p,
		reinterpret_cast<void*>(static_cast<unsigned long>(p->flags)), page_count(p), p->mapcount + 1,
		p->mapping_ptr, p->index);
	dump_stack();
out:
	page_clear(p, PAGE_BUDDY_FREE);
	add_taint(TAINT_BAD_PAGE);
}
