// The memory controller (see zuvex/memcontrol.h): groups with a memory
// counter, per-page records, the LRU mirror, group reclaim, emptying and
// the control files.
//
// One processor: a record's lock is interrupts off, the same as the
// zones' LRU lock, so a record never changes under a reader that has
// interrupts off.  Every charged record holds a reference on its group's
// state, so a group with charges cannot be removed; removal first moves
// the charges to the parent.
#include <asm/irqflags.h>
#include <zuvex/backing-dev.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/cgroup.h>
#include <zuvex/debug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/int_sqrt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/mutex.h>
#include <zuvex/oom.h>
#include <zuvex/pagevec.h>
#include <zuvex/panic.h>
#include <zuvex/printk.h>
#include <zuvex/rcupdate.h>
#include <zuvex/res_counter.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/vmscan.h>
#include <zuvex/writeback.h>

namespace {

// The list a charged record is on, kept in its flags (bits 8-10; 7 = none).
constexpr unsigned PCG_LIST_SHIFT = 8;
constexpr u32 PCG_LIST_MASK = 7u << PCG_LIST_SHIFT;
constexpr unsigned PCG_NO_LIST = 7;

enum memcg_stat_item : int { MEMCG_STAT_CACHE, MEMCG_STAT_RSS, MEMCG_STAT_PGPGIN, MEMCG_STAT_PGPGOUT, MEMCG_NR_STATS };

struct memcg_zone_info {
	list_head lists[NR_LRU_LISTS];
	unsigned long count[NR_LRU_LISTS];
	memcg_reclaim_stat reclaim;
};

} // namespace

struct memory_cgroup {
	cgroup_state css;
	res_counter res;
	res_counter memsw;
	memcg_zone_info* info;          // MAX_NR_ZONES entries
	int prev_priority;
	memory_cgroup* last_scanned_child;
	bool use_hierarchy;
	unsigned long last_oom_jiffies;
	atomic_t refcnt;
	unsigned swappiness;
	s64 stat[MEMCG_NR_STATS];
};

namespace {

page_cgroup* pc_table;
unsigned long pc_first_pfn, pc_count;
// The address the record of frame 0 would have: a frame's record is this
// plus the frame number's records, one add from the frame number.
uintptr pc_of_frame_0;
bool memcg_on;
mutex memcg_limit_mutex;
memory_cgroup* root_memcg;

inline memory_cgroup* memcg_of_css(cgroup_state* css) { return container_of(css, &memory_cgroup::css); }
inline memory_cgroup* memcg_of_cgroup(cgroup* cgrp)
{
	return memcg_of_css(cgrp->subsys[mem_cgroup_subsys_id]);
}
inline memory_cgroup* memcg_of_counter(res_counter* c) { return container_of(c, &memory_cgroup::res); }
inline bool memcg_is_root(const memory_cgroup* g) { return g == root_memcg; }

bool css_tryget(cgroup_state* css)
{
	for (;;) {
		int v = atomic_read(&css->refcnt);
		if (!v)
			return false;
		if (atomic_cmpxchg(&css->refcnt, v, v + 1) == v)
			return true;
	}
}
inline void css_get(cgroup_state* css) { atomic_inc(&css->refcnt); }

void memcg_get(memory_cgroup* g) { atomic_inc(&g->refcnt); }
void memcg_put(memory_cgroup* g);

void memcg_free(memory_cgroup* g)
{
	memory_cgroup* parent = nullptr;
	if (g->res.parent)
		parent = memcg_of_counter(g->res.parent);
	kfree(g->info);
	kfree(g);
	if (parent)
		memcg_put(parent);
}

void memcg_put(memory_cgroup* g)
{
	if (atomic_dec_and_test(&g->refcnt))
		memcg_free(g);
}

inline unsigned pc_list(const page_cgroup* pc) { return (pc->flags & PCG_LIST_MASK) >> PCG_LIST_SHIFT; }
inline void pc_set_list(page_cgroup* pc, unsigned l)
{
	pc->flags = (pc->flags & ~PCG_LIST_MASK) | (l << PCG_LIST_SHIFT);
}

// A page's record once memcg_on is known to be set: the table then exists
// (see memcg_enabled) and covers the node, and every page that is charged
// or joins an LRU list belongs to one of the node's zones, so the frame's
// range is not tested again (the debug build does, as page_cgroup_lookup
// always does for callers that may hold any page).
inline page_cgroup* record_of_enabled(page* p)
{
	unsigned long pfn = page_to_pfn(p);
	if constexpr (zuvex_debug)
		BUG_ON(pfn - pc_first_pfn >= pc_count);
	return reinterpret_cast<page_cgroup*>(pc_of_frame_0 + pfn * sizeof(page_cgroup));
}

inline memcg_zone_info* pc_zone_info(page_cgroup* pc) { return &pc->owner->info[page_zonenum(pc->pg)]; }

// Interrupts off.  Inline: every LRU add and move of a charged page
// starts with it.
[[gnu::always_inline]] inline void record_list_del(page_cgroup* pc)
{
	unsigned l = pc_list(pc);
	if (l == PCG_NO_LIST)
		return;
	memcg_zone_info* mz = pc_zone_info(pc);
	mz->count[l]--;
	list_del_init(&pc->lru);
	pc_set_list(pc, PCG_NO_LIST);
}

// Inline: the LRU mirror of every page added to a zone list runs it.
[[gnu::always_inline]] inline void record_list_add(page_cgroup* pc, unsigned l, bool tail = false)
{
	record_list_del(pc);
	memcg_zone_info* mz = pc_zone_info(pc);
	if (tail)
		list_add_tail(&pc->lru, &mz->lists[l]);
	else
		list_add(&pc->lru, &mz->lists[l]);
	mz->count[l]++;
	pc_set_list(pc, l);
}

void counters_discharge(memory_cgroup* g)
{
	res_counter_discharge_pair(&g->res, &g->memsw, PAGE_SIZE);
}

// Whether the refusing level of a charge of g's is on its memory+swap
// chain (else it is on the memory chain).
bool memsw_refused(memory_cgroup* g, res_counter* failed)
{
	for (res_counter* l = &g->memsw; l; l = l->parent)
		if (l == failed)
			return true;
	return false;
}

// The group of an address space's owner, with a reference on its state.
// Inline, as the two below: every charged fault runs through all three.
[[gnu::always_inline]] inline memory_cgroup* memcg_of_mm_get(mm_struct* mm)
{
	if (!mm)
		mm = &init_mm;
	for (int tries = 0; tries < 1000; tries++) {
		rcu_read_lock();
		task_struct* owner = *static_cast<task_struct* volatile*>(&mm->owner);
		cgroup_state* css = owner ? task_subsys_state(owner, mem_cgroup_subsys_id) : nullptr;
		bool got = css && css_tryget(css);
		rcu_read_unlock();
		if (!css)
			return nullptr;
		if (got)
			return memcg_of_css(css);
		// The owner's group is going away: it has moved or is moving.
		cond_resched();
	}
	return nullptr;
}

unsigned long hierarchical_reclaim(memory_cgroup* g, gfp_t gfp, bool noswap);

// A charge of g's was refused at failed: reclaims in the group over its
// limit and tries again, and after the retries kills in it when oom is
// set.  A one-pass charge (read-ahead's speculative pages) gives up after
// the first reclaim that frees nothing: no retries, and never the kill.
// Kept out of line: the common charge fits at once.
[[gnu::noinline]] int memcg_charge_over_limit(memory_cgroup* g, gfp_t gfp, memory_cgroup** memp, bool oom,
	res_counter* failed)
{
	int retries = (gfp & GFP_ONE_PASS) ? 0 : MEMCG_RECLAIM_RETRIES;
	if (gfp & GFP_ONE_PASS)
		oom = false;
	for (;;) {
		memory_cgroup* over = memsw_refused(g, failed) ? container_of(failed, &memory_cgroup::memsw)
							       : memcg_of_counter(failed);
		if (!(gfp & GFP_MAY_WAIT))
			break;
		if (hierarchical_reclaim(over, gfp, false) || res_counter_under_limit(&over->res)) {
			// Room again (or reclaim made progress): charge again.
		} else if (!retries--) {
			if (oom) {
				mutex_guard guard(&mem_cgroup_subsys.hierarchy_mutex);
				oom_memcg_kill(over, gfp);
				over->last_oom_jiffies = jiffies;
			}
			break;
		}
		if (!res_counter_try_charge_pair(&g->res, &g->memsw, PAGE_SIZE, &failed))
			return 0;
	}
	cgroup_state_put(&g->css);
	*memp = nullptr;
	return -ENOMEM;
}

// Charges one page to *memp (or the owner's group of mm when null).  On
// success *memp holds a state reference (or is null: nothing to charge).
[[gnu::always_inline]] inline int memcg_try_charge(mm_struct* mm, gfp_t gfp, memory_cgroup** memp, bool oom)
{
	if (test_thread_flag(TIF_MEMDIE)) {
		*memp = nullptr;
		return 0;
	}
	memory_cgroup* g = *memp;
	if (g)
		css_get(&g->css);
	else
		g = *memp = memcg_of_mm_get(mm);
	if (!g)
		return 0;
	// No swap: the memory+swap counter keeps step, its limit stays
	// unlimited.
	res_counter* failed;
	if (!res_counter_try_charge_pair(&g->res, &g->memsw, PAGE_SIZE, &failed)) [[likely]]
		return 0;
	return memcg_charge_over_limit(g, gfp, memp, oom, failed);
}

// Interrupts off: the page is added to the counter's usage in place and
// the new usage read back, which is two instructions fewer than adding
// in registers and storing.
[[gnu::always_inline]] inline u64 counter_usage_add_page(res_counter* c)
{
	auto* w = reinterpret_cast<u32*>(&c->usage);
	u32 lo, hi;
	asm("addl %[page], %[mlo]\n\tadcl $0, %[mhi]\n\tmovl %[mlo], %[lo]\n\tmovl %[mhi], %[hi]"
	    : [mlo] "+m"(w[0]), [mhi] "+m"(w[1]), [lo] "=r"(lo), [hi] "=r"(hi)
	    : [page] "i"(PAGE_SIZE)
	    : "cc");
	return static_cast<u64>(hi) << 32 | lo;
}

inline void counter_raise_peak(res_counter* c, u64 usage)
{
	if (usage > c->max_usage)
		c->max_usage = usage;
}

// Interrupts off: both counters of level r take the page when both have
// room; false leaves them as they were.
[[gnu::always_inline]] inline bool counters_level_take(res_counter* r)
{
	res_counter* m = &memcg_of_counter(r)->memsw;
	if (counter_usage_add_page(m) > m->limit) [[unlikely]] {
		m->usage -= PAGE_SIZE;
		return false;
	}
	if (counter_usage_add_page(r) > r->limit) [[unlikely]] {
		r->usage -= PAGE_SIZE;
		m->usage -= PAGE_SIZE;
		return false;
	}
	return true;
}

// The levels above g of a hierarchical group, for the quick charge once
// g's own level has taken the page (interrupts off): every level up to
// the top takes it too, and then every level's memory peak is raised, g's
// included; at a level without room, g's and the levels' between give
// the page back.  Out of line: a group without a hierarchy above it
// never comes here.
[[gnu::noinline]] bool counters_charge_upper_levels(memory_cgroup* g)
{
	for (res_counter* r = g->res.parent; r; r = r->parent) {
		if (!counters_level_take(r)) {
			for (res_counter* l = &g->res; l != r; l = l->parent) {
				l->usage -= PAGE_SIZE;
				memcg_of_counter(l)->memsw.usage -= PAGE_SIZE;
			}
			return false;
		}
	}
	for (res_counter* r = &g->res; r; r = r->parent)
		counter_raise_peak(r, r->usage);
	return true;
}

// The quick charge's counters, with interrupts off: when every level of
// both chains has room, both take the page at every level and their peaks
// follow; else nothing changes (the full charge then finds the same
// counters and refuses or charges them as always).  A
// group's memory+swap counter has its parent's for parent exactly as its
// memory counter has the parent's memory counter (see the group's
// creation), so one walk up the groups takes both chains.  A peak is
// raised only for a charge that stands: a level that refuses gives back
// what the levels below it took, and none of them has seen a peak yet.
// Only the memory counter's peak is raised: the memory+swap counter, kept
// in step for its limit, has no file, and its peak is shown nowhere.
[[gnu::always_inline]] inline bool counters_charge_if_room(memory_cgroup* g)
{
	if (!counters_level_take(&g->res))
		return false;
	if (g->res.parent) [[unlikely]]
		return counters_charge_upper_levels(g);
	counter_raise_peak(&g->res, g->res.usage);
	return true;
}

// A run of pages at once, with interrupts off: every level of both chains
// takes amount bytes when each has room for all of them, else nothing
// changes (the run is then charged a page at a time, which finds the same
// counters and counts the failure where a page is refused).  The peaks
// follow a charge that stands, as in counters_charge_if_room.
bool counters_charge_run_if_room(memory_cgroup* g, u64 amount)
{
	for (res_counter* r = &g->res; r; r = r->parent) {
		res_counter* m = &memcg_of_counter(r)->memsw;
		if (m->usage + amount > m->limit || r->usage + amount > r->limit) {
			for (res_counter* l = &g->res; l != r; l = l->parent) {
				l->usage -= amount;
				memcg_of_counter(l)->memsw.usage -= amount;
			}
			return false;
		}
		m->usage += amount;
		r->usage += amount;
	}
	for (res_counter* r = &g->res; r; r = r->parent)
		counter_raise_peak(r, r->usage);
	return true;
}

// A free record becomes the page's charge to g (interrupts off): its owner,
// its kind, the group's counts, and the group's list when the page is on a
// zone list already (a page moving between groups).
[[gnu::always_inline]] inline void memcg_record_commit(memory_cgroup* g, page_cgroup* pc, memcg_charge_type type)
{
	pc->owner = g;
	u32 f = PCG_USED | (PCG_NO_LIST << PCG_LIST_SHIFT);
	if (type == MEMCG_CHARGE_CACHE || type == MEMCG_CHARGE_SHMEM)
		f |= PCG_CACHE;
	pc->flags = f;
	g->stat[(f & PCG_CACHE) ? MEMCG_STAT_CACHE : MEMCG_STAT_RSS]++;
	g->stat[MEMCG_STAT_PGPGIN]++;
	if (page_test(pc->pg, PAGE_ON_LRU))
		record_list_add(pc, page_lru_index(pc->pg));
}

// The common charge of a new page in one section with interrupts off (on
// one processor that is also the read side of the owner's group, and the
// record's lock): the owner's group is alive, its counters all have room
// and the record is free.  Then the group's state gains the record's
// reference, the counters the page, and the record is committed, exactly
// as memcg_try_charge and memcg_commit_charge would do.  False changes
// nothing, and the caller takes the full path (reclaim, the kill, a task
// being killed, a record in use, no group, a group going away).
// The address space is not null (the callers put init_mm for none).
// Irq_guard: irq_off_guard for a caller known to run with interrupts on,
// else irq_save_guard.
template <typename Irq_guard = irq_save_guard>
[[gnu::always_inline]] inline bool memcg_charge_quick(mm_struct* mm, page_cgroup* pc, memcg_charge_type type)
{
	if (test_thread_flag(TIF_MEMDIE))
		return false;
	Irq_guard irq;
	if (pc->flags & PCG_USED)
		return false;
	task_struct* owner = *static_cast<task_struct* volatile*>(&mm->owner);
	if (!owner)
		return false;
	cgroup_state* css = task_subsys_state(owner, mem_cgroup_subsys_id);
	if (!css || !atomic_read(&css->refcnt))
		return false;
	memory_cgroup* g = memcg_of_css(css);
	if (!counters_charge_if_room(g))
		return false;
	css_get(css);
	memcg_record_commit(g, pc, type);
	return true;
}

// Gives back a charge that was not committed.
void memcg_cancel_charge(memory_cgroup* g)
{
	if (!g)
		return;
	counters_discharge(g);
	cgroup_state_put(&g->css);
}

[[gnu::always_inline]] inline void memcg_commit_charge(memory_cgroup* g, page_cgroup* pc, memcg_charge_type type)
{
	if (!g)
		return;
	{
		irq_save_guard lock;
		if (!(pc->flags & PCG_USED)) {
			memcg_record_commit(g, pc, type);
			return;
		}
	}
	// A page is charged once.
	memcg_cancel_charge(g);
}

void memcg_uncharge_common(page* p, memcg_charge_type type)
{
	page_cgroup* pc = page_cgroup_lookup(p);
	if (!pc || !(pc->flags & PCG_USED))
		return;
	memory_cgroup* g;
	{
		irq_save_guard lock;
		if (!(pc->flags & PCG_USED))
			return;
		if (type == MEMCG_CHARGE_MAPPED && page_mapped(p))
			return;
		g = pc->owner;
		counters_discharge(g);
		g->stat[(pc->flags & PCG_CACHE) ? MEMCG_STAT_CACHE : MEMCG_STAT_RSS]--;
		g->stat[MEMCG_STAT_PGPGOUT]++;
		// Off the group's lists now: an uncharged record must not keep a
		// link into a group that may be removed before the page is freed.
		record_list_del(pc);
		pc->flags = PCG_NO_LIST << PCG_LIST_SHIFT;
		pc->owner = nullptr;
	}
	cgroup_state_put(&g->css);
}

} // namespace

// ---------------------------------------------------------------- page records

void page_cgroup_setup()
{
	if (mem_cgroup_subsys.disabled)
		return;
	pglist_data* pgdat = node_data_first();
	unsigned long n = pgdat->node_spanned_pages;
	unsigned long size = n * sizeof(page_cgroup);
	// Each record is written whole below: the block is not cleared first.
	void* table = bootmem_alloc_unzeroed_nopanic(size, PAGE_SIZE, 0x1000000);
	if (!table) {
		printk(KERN_CRIT "allocation of page_cgroup was failed.\n");
		printk(KERN_CRIT "please try cgroup_disable=memory boot option\n");
		panic("Out of memory");
	}
	pc_table = static_cast<page_cgroup*>(table);
	pc_first_pfn = pgdat->node_start_pfn;
	pc_count = n;
	pc_of_frame_0 = reinterpret_cast<uintptr>(table) - pc_first_pfn * sizeof(page_cgroup);
	// By pointer on both sides: the page map's base is read once, not
	// again after every record's stores.
	page* pg = pfn_to_page(pc_first_pfn);
	for (page_cgroup *pc = pc_table, *end = pc_table + n; pc != end; pc++, pg++) {
		pc->flags = PCG_NO_LIST << PCG_LIST_SHIFT;
		pc->owner = nullptr;
		pc->pg = pg;
		INIT_LIST_HEAD(&pc->lru);
	}
	pgdat->node_page_cgroup = pc_table;
	mutex_init(&memcg_limit_mutex);
	memcg_on = true;
	printk(KERN_INFO "allocated %ld bytes of page_cgroup\n", static_cast<long>(size));
	printk(KERN_INFO "please try cgroup_disable=memory option if you don't want\n");
}

page_cgroup* page_cgroup_lookup(page* p)
{
	unsigned long i = page_to_pfn(p) - pc_first_pfn;
	return pc_table && i < pc_count ? &pc_table[i] : nullptr;
}

// The records exist only when the controller was not disabled on the
// command line, which is parsed before they are set up and never again:
// memcg_on alone tells both.
bool memcg_enabled() { return memcg_on; }

// ---------------------------------------------------------------- charges

namespace {

// The full charge of a page the quick charge did not take: reclaim, the
// kill, a task being killed, a record in use, no group, a group going
// away.  Out of line, so that the quick charge keeps nothing for it but
// the allocation mask.
[[gnu::noinline, gnu::regparm(3)]] int memcg_charge_full(page_cgroup* pc, mm_struct* mm, gfp_t gfp,
	memcg_charge_type type)
{
	memory_cgroup* g = nullptr;
	if (int err = memcg_try_charge(mm, gfp, &g, true))
		return err;
	memcg_commit_charge(g, pc, type);
	return 0;
}

// The mapped charge of a page that takes one (of order 0, mapped nowhere,
// in no file's mapping) to the group of mm's owner (mm not null).
template <typename Irq_guard>
[[gnu::always_inline]] inline int memcg_charge_mapped(page* p, mm_struct* mm, gfp_t gfp)
{
	page_cgroup* pc = record_of_enabled(p);
	if (memcg_charge_quick<Irq_guard>(mm, pc, MEMCG_CHARGE_MAPPED)) [[likely]]
		return 0;
	return memcg_charge_full(pc, mm, gfp, MEMCG_CHARGE_MAPPED);
}

} // namespace

int memcg_charge_new_page(page* p, mm_struct* mm, gfp_t gfp)
{
	if (!memcg_enabled())
		return 0;
	if ((p->flags & PAGE_COMPOUND_MARKS) || page_mapped(p) || (p->mapping_ptr && !page_is_anon(p)))
		return 0;
	return memcg_charge_mapped<irq_save_guard>(p, mm ? mm : &init_mm, gfp);
}

int memcg_charge_fresh_page(page* p, mm_struct* mm, gfp_t gfp)
{
	if (!memcg_enabled())
		return 0;
	if constexpr (zuvex_debug)
		BUG_ON((p->flags & PAGE_COMPOUND_MARKS) || page_mapped(p) || p->mapping_ptr || !mm);
	// Its callers fault in user pages and may sleep: interrupts are on.
	return memcg_charge_mapped<irq_off_guard>(p, mm, gfp);
}

int memcg_cache_charge(page* p, mm_struct* mm, gfp_t gfp)
{
	if (!memcg_enabled())
		return 0;
	if (p->flags & PAGE_COMPOUND_MARKS)
		return 0;
	page_cgroup* pc = record_of_enabled(p);
	memcg_charge_type type = page_test(p, PAGE_SWAP_BACKED) ? MEMCG_CHARGE_SHMEM : MEMCG_CHARGE_CACHE;
	// The quick charge tests the record first and takes nothing from a
	// record in use.
	if (memcg_charge_quick(mm ? mm : &init_mm, pc, type)) [[likely]]
		return 0;
	// Charged already (tmpfs charges before it inserts): nothing to take,
	// and no reclaim for a charge that would be given back at once.
	if (pc->flags & PCG_USED)
		return 0;
	return memcg_charge_full(pc, mm, gfp, type);
}

unsigned memcg_cache_charge_run(page* const* pages, unsigned nr, mm_struct* mm, gfp_t gfp)
{
	if (!memcg_enabled() || !nr)
		return nr;
	if (!mm)
		mm = &init_mm;
	if (!test_thread_flag(TIF_MEMDIE)) {
		// The whole run in one section when the group has room for all of
		// it and every record is free: one walk up the counters, one
		// reference count step on the group's state.
		irq_save_guard irq;
		bool fresh = true;
		for (unsigned i = 0; i < nr && fresh; i++)
			fresh = !(pages[i]->flags & PAGE_COMPOUND_MARKS) && !(record_of_enabled(pages[i])->flags & PCG_USED);
		task_struct* owner = *static_cast<task_struct* volatile*>(&mm->owner);
		cgroup_state* css = fresh && owner ? task_subsys_state(owner, mem_cgroup_subsys_id) : nullptr;
		if (css && atomic_read(&css->refcnt)) {
			memory_cgroup* g = memcg_of_css(css);
			if (counters_charge_run_if_room(g, static_cast<u64>(nr) * PAGE_SIZE)) {
				atomic_add(static_cast<int>(nr), &css->refcnt);
				// memcg_record_commit for each page, its counts once for
				// the run: a file page and a shared memory page are both
				// counted as cache.
				constexpr u32 f = PCG_USED | PCG_CACHE | (PCG_NO_LIST << PCG_LIST_SHIFT);
				for (unsigned i = 0; i < nr; i++) {
					page* p = pages[i];
					page_cgroup* pc = record_of_enabled(p);
					pc->owner = g;
					pc->flags = f;
					if (page_test(p, PAGE_ON_LRU)) [[unlikely]]
						record_list_add(pc, page_lru_index(p));
				}
				g->stat[MEMCG_STAT_CACHE] += nr;
				g->stat[MEMCG_STAT_PGPGIN] += nr;
				return nr;
			}
		}
	}
	// Not all at once: a page at a time, with reclaim, up to the first
	// page refused.
	for (unsigned i = 0; i < nr; i++)
		if (memcg_cache_charge(pages[i], mm, gfp))
			return i;
	return nr;
}

void memcg_uncharge_page(page* p)
{
	if (!memcg_enabled() || page_mapped(p) || (p->mapping_ptr && !page_is_anon(p)))
		return;
	memcg_uncharge_common(p, MEMCG_CHARGE_MAPPED);
}

void memcg_uncharge_cache_page(page* p)
{
	if (!memcg_enabled())
		return;
	memcg_uncharge_common(p, MEMCG_CHARGE_CACHE);
}

// ---------------------------------------------------------------- the LRU mirror

namespace {

inline page_cgroup* charged_record(page* p)
{
	if (!memcg_on)
		return nullptr;
	page_cgroup* pc = record_of_enabled(p);
	return pc->flags & PCG_USED ? pc : nullptr;
}

} // namespace

void memcg_lru_add(page* p, unsigned list)
{
	if (page_cgroup* pc = charged_record(p))
		record_list_add(pc, list);
}

// A run's first pages that share the first one's zone and, with the
// controller on, whose records are new charges of the first one's group
// (on none of its lists yet): each is linked in front of the one before
// it on both lists, as one chain, the order page-by-page adds at the head
// give, and the lists' heads and counts change once for them.  How many
// were linked; the caller adds the rest the general way.
template <unsigned L>
unsigned lru_link_run_head(page* const* pages, unsigned nr)
{
	constexpr bool counted = L != LRU_UNEVICTABLE, active = lru_is_active(L);
	constexpr unsigned kind = lru_is_file(L);
	constexpr u32 marks = (1u << PAGE_ON_LRU) | (active ? 1u << PAGE_ACTIVE : 0) |
		(L == LRU_UNEVICTABLE ? 1u << PAGE_UNEVICTABLE : 0);
	constexpr u32 list_bits_new = PCG_USED | (PCG_NO_LIST << PCG_LIST_SHIFT);
	constexpr u32 list_bits_change = (PCG_NO_LIST ^ L) << PCG_LIST_SHIFT;
	const unsigned zi = page_zonenum(pages[0]);
	zone* const z = &contig_page_data.node_zones[zi];
	list_head* const zone_head = &z->lru[L].list;
	list_head* zone_next = zone_head->next;   // what the next page goes in front of
	unsigned i = 0;
	if (!memcg_on) {
		for (; i < nr; i++) {
			page* p = pages[i];
			if (page_zonenum(p) != zi)
				break;
			page_set_mask(p, marks);
			list_head* l = &p->list_link;
			l->next = zone_next;
			zone_next->prev = l;
			zone_next = l;
		}
	} else {
		// The test first, in a pass of its own: with the linking in the
		// same loop its values would not fit the registers.
		const page_cgroup* first = record_of_enabled(pages[0]);
		memory_cgroup* const g = first->owner;
		for (; i < nr; i++) {
			page* p = pages[i];
			const page_cgroup* pc = record_of_enabled(p);
			if (page_zonenum(p) != zi || (pc->flags & (PCG_USED | PCG_LIST_MASK)) != list_bits_new ||
			    pc->owner != g)
				break;
		}
		if (!i)
			return 0;
		memcg_zone_info* const mz = &g->info[zi];
		list_head* const group_head = &mz->lists[L];
		list_head* group_next = group_head->next;
		for (page* const* pp = pages; pp != pages + i; pp++) {
			page* p = *pp;
			page_cgroup* pc = record_of_enabled(p);
			page_set_mask(p, marks);
			pc->flags ^= list_bits_change;
			list_head* l = &p->list_link;
			l->next = zone_next;
			zone_next->prev = l;
			zone_next = l;
			list_head* gl = &pc->lru;
			gl->next = group_next;
			group_next->prev = gl;
			group_next = gl;
		}
		group_head->next = group_next;
		group_next->prev = group_head;
		mz->count[L] += i;
		if constexpr (counted) {
			mz->reclaim.recent_scanned[kind] += i;
			if constexpr (active)
				mz->reclaim.recent_rotated[kind] += i;
		}
	}
	if (!i)
		return 0;
	zone_head->next = zone_next;
	zone_next->prev = zone_head;
	if constexpr (counted) {
		z->recent_scanned[kind] += i;
		if constexpr (active)
			z->recent_rotated[kind] += i;
	}
	z->vm_stat[lru_zone_stat(L)] += i;
	return i;
}

// Built for each list: its head's offset, its kind and whether it counts
// are constants.  Each page's zone part and its record's mirror are one
// step of the same loop, so the page and its zone are found once.  The
// record's zone information is found once for its list and its counts; a
// new record is on no list yet.
template <unsigned L, bool VECTOR_REF>
unsigned memcg_lru_add_vector(page* const* pages, unsigned nr, page** rest)
{
	unsigned nr_rest = 0;
	// A run (no vector references to drop): its pages of one zone and
	// group as one chain, usually all of them.
	if constexpr (!VECTOR_REF) {
		const unsigned linked = nr ? lru_link_run_head<L>(pages, nr) : 0;
		pages += linked;
		nr -= linked;
	}
	if (!memcg_on) {
		for (unsigned i = 0; i < nr; i++) {
			page* p = pages[i];
			if (!lru_add_link_page<L, VECTOR_REF>(p, page_zonenum(p))) [[unlikely]]
				rest[nr_rest++] = p;
		}
		return nr_rest;
	}
	// The unevictable list counts nothing, as in the zone.
	constexpr bool counted = L != LRU_UNEVICTABLE, active = lru_is_active(L);
	constexpr unsigned kind = lru_is_file(L);
	// A charged record on none of its group's lists (a new page: the
	// common case) moves to L by one change of its list bits.
	constexpr u32 list_bits_new = PCG_USED | (PCG_NO_LIST << PCG_LIST_SHIFT);
	constexpr u32 list_bits_change = (PCG_NO_LIST ^ L) << PCG_LIST_SHIFT;
	for (page* const* pp = pages; nr; nr--, pp++) {
		page* p = *pp;
		const unsigned zi = page_zonenum(p);
		if (!lru_add_link_page<L, VECTOR_REF>(p, zi)) [[unlikely]]
			rest[nr_rest++] = p;
		// The table's globals are read where they are used: copies of them
		// would not fit the registers and would be read back from the stack
		// all the same.
		page_cgroup* pc = record_of_enabled(p);
		u32 f = pc->flags;
		if ((f & (PCG_USED | PCG_LIST_MASK)) == list_bits_new) [[likely]] {
			pc->flags = f ^ list_bits_change;
		} else {
			if (!(f & PCG_USED))
				continue;
			record_list_del(pc);
			pc_set_list(pc, L);
		}
		memcg_zone_info* mz = &pc->owner->info[zi];
		list_add(&pc->lru, &mz->lists[L]);
		mz->count[L]++;
		if constexpr (counted) {
			mz->reclaim.recent_scanned[kind]++;
			if constexpr (active)
				mz->reclaim.recent_rotated[kind]++;
		}
	}
	return nr_rest;
}
template unsigned memcg_lru_add_vector<LRU_INACTIVE_ANON>(page* const*, unsigned, page**);
template unsigned memcg_lru_add_vector<LRU_ACTIVE_ANON>(page* const*, unsigned, page**);
template unsigned memcg_lru_add_vector<LRU_INACTIVE_FILE>(page* const*, unsigned, page**);
template unsigned memcg_lru_add_vector<LRU_ACTIVE_FILE>(page* const*, unsigned, page**);
template unsigned memcg_lru_add_vector<LRU_UNEVICTABLE>(page* const*, unsigned, page**);
template unsigned memcg_lru_add_vector<LRU_ACTIVE_ANON, false>(page* const*, unsigned, page**);
template unsigned memcg_lru_add_vector<LRU_INACTIVE_FILE, false>(page* const*, unsigned, page**);

void memcg_lru_del(page* p, unsigned)
{
	if (page_cgroup* pc = charged_record(p))
		record_list_del(pc);
}

void memcg_lru_del_page(page* p) { memcg_lru_del(p, page_lru_index(p)); }

memcg_reclaim_stat* memcg_lru_move(page* p, unsigned, unsigned to)
{
	page_cgroup* pc = charged_record(p);
	if (!pc)
		return nullptr;
	record_list_add(pc, to);
	return &pc_zone_info(pc)->reclaim;
}

// As the zone lists do: to the tail, the end reclaim takes first.
void memcg_lru_rotate(page* p, unsigned list)
{
	if (page_cgroup* pc = charged_record(p))
		record_list_add(pc, list, true);
}

memcg_reclaim_stat* memcg_page_reclaim_stat(page* p)
{
	page_cgroup* pc = charged_record(p);
	return pc ? &pc_zone_info(pc)->reclaim : nullptr;
}

memcg_reclaim_stat* memcg_zone_reclaim_stat(memory_cgroup* g, zone* z) { return &g->info[zone_idx(z)].reclaim; }

// ---------------------------------------------------------------- group reclaim

unsigned long memcg_isolate_pages(unsigned long count, list_head* dst, unsigned long* scanned, int, int mode, zone* z,
	void* group, int active, int file)
{
	auto* g = static_cast<memory_cgroup*>(group);
	memcg_zone_info* mz = &g->info[zone_idx(z)];
	list_head* src = &mz->lists[active + 2 * file];
	unsigned long scan = 0, taken = 0;
	for (list_head* pos = src->prev; scan < count && pos != src;) {
		page_cgroup* pc = container_of(pos, &page_cgroup::lru);
		pos = pos->prev;
		if (!(pc->flags & PCG_USED))
			continue;
		page* p = pc->pg;
		if (!page_test(p, PAGE_ON_LRU))
			continue;
		scan++;
		if (lru_try_isolate_page(p, mode, file) == 0) {
			list_move(&p->list_link, dst);
			record_list_del(pc);
			taken++;
		}
	}
	*scanned = scan;
	return taken;
}

unsigned long memcg_zone_list_count(memory_cgroup* g, zone* z, unsigned list)
{
	return g->info[zone_idx(z)].count[list];
}

// The group's anonymous balance: low when the inactive list is short of
// the active one by more than the square-root ratio of the lists' size.
// Reclaim here has no swap and leaves the anonymous lists alone; the
// balance is kept for callers that age them.
int memcg_inactive_anon_is_low(memory_cgroup* g)
{
	unsigned long inactive = 0, active = 0;
	for (unsigned zi = 0; zi < MAX_NR_ZONES; zi++) {
		inactive += g->info[zi].count[LRU_INACTIVE_ANON];
		active += g->info[zi].count[LRU_ACTIVE_ANON];
	}
	unsigned long gb = (inactive + active) / 262144;
	unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;
	return inactive * ratio < active;
}

void memcg_note_priority(memory_cgroup* g, int priority)
{
	if (priority < g->prev_priority)
		g->prev_priority = priority;
}
void memcg_record_priority(memory_cgroup* g, int priority) { g->prev_priority = priority; }
int memcg_get_priority(memory_cgroup* g) { return g->prev_priority; }

namespace {

// The next group of g's subtree after pos in depth-first order (first
// child, next sibling, the parents' next siblings), back to g at the end.
// Under the subsystem's hierarchy mutex.
memory_cgroup* subtree_next(memory_cgroup* g, memory_cgroup* pos) __must_hold(mem_cgroup_subsys.hierarchy_mutex)
{
	cgroup* top = g->css.group;
	cgroup* c = pos->css.group;
	if (!list_empty(cgroup_children_for(&mem_cgroup_subsys, c)))
		return memcg_of_cgroup(list_entry(cgroup_children_for(&mem_cgroup_subsys, c)->next, &cgroup::sibling));
	while (c != top) {
		if (cgroup_sibling_for(&mem_cgroup_subsys, c)->next != cgroup_children_for(&mem_cgroup_subsys, c->parent))
			return memcg_of_cgroup(list_entry(cgroup_sibling_for(&mem_cgroup_subsys, c)->next, &cgroup::sibling));
		c = c->parent;
	}
	return g;
}

// The group to reclaim from next in g's subtree (round robin), with a
// reference of the caller's.
memory_cgroup* next_victim(memory_cgroup* g)
{
	mutex_guard guard(&mem_cgroup_subsys.hierarchy_mutex);
	memory_cgroup* start = g->last_scanned_child ? g->last_scanned_child : g;
	memory_cgroup* v = start;
	do {
		v = subtree_next(g, v);
	} while (v != start && v != g && cgroup_is_removed(v->css.group));
	if (cgroup_is_removed(v->css.group))
		v = g;
	memcg_get(v);
	memory_cgroup* old = g->last_scanned_child;
	if (v != g) {
		memcg_get(v);
		g->last_scanned_child = v;
	} else {
		g->last_scanned_child = nullptr;
	}
	if (old)
		memcg_put(old);
	return v;
}

unsigned long hierarchical_reclaim(memory_cgroup* g, gfp_t gfp, bool noswap)
{
	unsigned long total = vmscan_try_free_memcg_pages(g, gfp, noswap, g->swappiness);
	if (res_counter_under_limit(&g->res))
		return 0;
	if (!g->use_hierarchy)
		return total;
	// One round over the subtree at most.
	int groups = 0;
	{
		mutex_guard guard(&mem_cgroup_subsys.hierarchy_mutex);
		memory_cgroup* v = g;
		do {
			groups++;
			v = subtree_next(g, v);
		} while (v != g);
	}
	while (groups-- > 0) {
		memory_cgroup* v = next_victim(g);
		if (v != g)
			total += vmscan_try_free_memcg_pages(v, gfp, noswap, v->swappiness);
		memcg_put(v);
		if (res_counter_under_limit(&g->res))
			return 0;
	}
	return total;
}

// ---------------------------------------------------------------- emptying

int cgroup_has_children(cgroup* cgrp) __must_hold(cgroup_tree_mutex) { return !list_empty(&cgrp->children); }
// The emptying's check between its rounds, without the tree mutex: the
// removal that runs it checks again under the mutex.
int cgroup_has_children_now(cgroup* cgrp) { return !list_empty(unguarded_read(&cgrp->children)); }

// Moves one charged page of `from` to its parent.
int move_to_parent(page_cgroup* pc, memory_cgroup* from)
{
	cgroup* pcg = from->css.group->parent;
	if (!pcg)
		return -EINVAL;
	memory_cgroup* parent = memcg_of_cgroup(pcg);
	memory_cgroup* to = parent;
	if (int err = memcg_try_charge(nullptr, GFP_KERNEL, &to, false))
		return err;
	page* p = pc->pg;
	int ret = -EBUSY;
	bool referenced = false;
	{
		irq_save_guard g;
		if (p->count) {
			get_page(p);
			referenced = true;
		}
	}
	if (referenced && lru_isolate_page(p) == 0) {
		ret = -EINVAL;
		memory_cgroup* old = nullptr;
		{
			irq_save_guard lock;
			if ((pc->flags & PCG_USED) && pc->owner == from) {
				counters_discharge(from);
				bool cache = pc->flags & PCG_CACHE;
				from->stat[cache ? MEMCG_STAT_CACHE : MEMCG_STAT_RSS]--;
				to->stat[cache ? MEMCG_STAT_CACHE : MEMCG_STAT_RSS]++;
				record_list_del(pc);
				pc->owner = to;
				old = from;
				ret = 0;
			}
		}
		if (old)
			cgroup_state_put(&old->css);
		lru_putback_page(p);
	}
	if (referenced)
		put_page(p);
	if (ret)
		memcg_cancel_charge(to);
	return ret;
}

// Moves the records of one list of one zone; -EBUSY when some stayed.
int move_list_to_parent(memory_cgroup* g, unsigned zi, unsigned l)
{
	memcg_zone_info* mz = &g->info[zi];
	unsigned long loops = mz->count[l] + 256;
	page_cgroup* busy = nullptr;
	int ret = 0;
	while (loops--) {
		page_cgroup* pc;
		{
			irq_save_guard lock;
			if (list_empty(&mz->lists[l]))
				break;
			pc = container_of(mz->lists[l].prev, &page_cgroup::lru);
			if (busy == pc) {
				list_move(&pc->lru, &mz->lists[l]);
				busy = nullptr;
				continue;
			}
		}
		ret = move_to_parent(pc, g);
		if (ret == -ENOMEM)
			break;
		if (ret == -EBUSY || ret == -EINVAL) {
			busy = pc;
			cond_resched();
		}
	}
	irq_save_guard lock;
	if (!ret && !list_empty(&mz->lists[l]))
		ret = -EBUSY;
	return ret;
}

int memcg_force_empty(memory_cgroup* g, bool free_all)
{
	cgroup* cgrp = g->css.group;
	bool shrink = false;
	css_get(&g->css);
	int ret = 0;
	if (free_all)
		goto try_to_free;
move_account:
	while (res_counter_get_field(&g->res, RES_USAGE) > 0) {
		ret = -EBUSY;
		if (cgroup_count_tasks(cgrp) || cgroup_has_children_now(cgrp))
			goto out;
		ret = -EINTR;
		if (signal_pending(current))
			goto out;
		(void)lru_pagevecs_drain_everywhere();
		ret = 0;
		for (unsigned zi = 0; zi < MAX_NR_ZONES && !ret; zi++)
			for (unsigned l = 0; l < NR_LRU_LISTS && !ret; l++)
				ret = move_list_to_parent(g, zi, l);
		if (ret == -ENOMEM)
			goto try_to_free;
		cond_resched();
	}
	ret = 0;
out:
	cgroup_state_put(&g->css);
	return ret;

try_to_free:
	ret = -EBUSY;
	if (cgroup_count_tasks(cgrp) || cgroup_has_children_now(cgrp) || shrink)
		goto out;
	shrink = true;
	(void)lru_pagevecs_drain_everywhere();
	for (int tries = MEMCG_RECLAIM_RETRIES; tries && res_counter_get_field(&g->res, RES_USAGE);) {
		if (signal_pending(current)) {
			ret = -EINTR;
			goto out;
		}
		if (!vmscan_try_free_memcg_pages(g, GFP_KERNEL, false, g->swappiness)) {
			tries--;
			(void)congestion_wait(1, 100);
		}
	}
	lru_pagevecs_drain();
	// Locked or unreclaimable pages are left: move them.
	goto move_account;
}

// ---------------------------------------------------------------- control files

u64 counter_read(cgroup* cgrp, cgroup_control_file* cft)
{
	return res_counter_get_field(&memcg_of_cgroup(cgrp)->res, cft->private_value);
}

int limit_write(cgroup* cgrp, cgroup_control_file*, const char* text)
{
	u64 limit;
	if (int err = res_counter_parse_size(text, &limit))
		return err;
	memory_cgroup* g = memcg_of_cgroup(cgrp);
	int ret = 0;
	for (int retries = MEMCG_RECLAIM_RETRIES; retries;) {
		if (signal_pending(current))
			return -EINTR;
		{
			mutex_guard guard(&memcg_limit_mutex);
			if (limit > res_counter_get_field(&g->memsw, RES_LIMIT))
				return -EINVAL;
			ret = res_counter_set_limit(&g->res, limit);
		}
		if (!ret)
			break;
		if (!hierarchical_reclaim(g, GFP_KERNEL, false))
			retries--;
	}
	return ret;
}

int max_usage_reset(cgroup* cgrp, unsigned)
{
	res_counter_reset_max(&memcg_of_cgroup(cgrp)->res);
	res_counter_reset_max(&memcg_of_cgroup(cgrp)->memsw);
	return 0;
}

int failcnt_reset(cgroup* cgrp, unsigned)
{
	res_counter_reset_failcnt(&memcg_of_cgroup(cgrp)->res);
	res_counter_reset_failcnt(&memcg_of_cgroup(cgrp)->memsw);
	return 0;
}

u64 hierarchical_limit(memory_cgroup* g)
{
	u64 limit = res_counter_get_field(&g->res, RES_LIMIT);
	if (!g->use_hierarchy)
		return limit;
	for (cgroup* c = g->css.group->parent; c; c = c->parent) {
		memory_cgroup* a = memcg_of_cgroup(c);
		if (!a->use_hierarchy)
			break;
		u64 l = res_counter_get_field(&a->res, RES_LIMIT);
		if (l < limit)
			limit = l;
	}
	return limit;
}

int stat_show(cgroup* cgrp, cgroup_control_file*, cgroup_map_writer* cb)
{
	memory_cgroup* g = memcg_of_cgroup(cgrp);
	s64 stat[MEMCG_NR_STATS];
	unsigned long lists[NR_LRU_LISTS] = {};
	{
		irq_save_guard lock;
		for (int i = 0; i < MEMCG_NR_STATS; i++)
			stat[i] = g->stat[i];
		for (unsigned zi = 0; zi < MAX_NR_ZONES; zi++)
			for (unsigned l = 0; l < NR_LRU_LISTS; l++)
				lists[l] += g->info[zi].count[l];
	}
	auto pages = [](s64 n) { return static_cast<u64>(n < 0 ? 0 : n) * PAGE_SIZE; };
	auto counts = [](s64 n) { return static_cast<u64>(n < 0 ? 0 : n); };
	(void)cb->fill(cb, "cache", pages(stat[MEMCG_STAT_CACHE]));
	(void)cb->fill(cb, "rss", pages(stat[MEMCG_STAT_RSS]));
	(void)cb->fill(cb, "pgpgin", counts(stat[MEMCG_STAT_PGPGIN]));
	(void)cb->fill(cb, "pgpgout", counts(stat[MEMCG_STAT_PGPGOUT]));
	(void)cb->fill(cb, "active_anon", static_cast<u64>(lists[LRU_ACTIVE_ANON]) * PAGE_SIZE);
	(void)cb->fill(cb, "inactive_anon", static_cast<u64>(lists[LRU_INACTIVE_ANON]) * PAGE_SIZE);
	(void)cb->fill(cb, "active_file", static_cast<u64>(lists[LRU_ACTIVE_FILE]) * PAGE_SIZE);
	(void)cb->fill(cb, "inactive_file", static_cast<u64>(lists[LRU_INACTIVE_FILE]) * PAGE_SIZE);
	(void)cb->fill(cb, "unevictable", static_cast<u64>(lists[LRU_UNEVICTABLE]) * PAGE_SIZE);
	(void)cb->fill(cb, "hierarchical_memory_limit", hierarchical_limit(g));
	return 0;
}

int force_empty_write(cgroup* cgrp, unsigned)
{
	return memcg_force_empty(memcg_of_cgroup(cgrp), true);
}

u64 hierarchy_read(cgroup* cgrp, cgroup_control_file*) { return memcg_of_cgroup(cgrp)->use_hierarchy; }

int hierarchy_write(cgroup* cgrp, cgroup_control_file*, u64 value)
{
	memory_cgroup* g = memcg_of_cgroup(cgrp);
	cgroup_tree_lock();
	int ret;
	if (cgrp->parent && memcg_of_cgroup(cgrp->parent)->use_hierarchy)
		ret = -EINVAL;
	else if (value > 1)
		ret = -EINVAL;
	else if (cgroup_has_children(cgrp))
		ret = -EBUSY;
	else {
		g->use_hierarchy = value;
		ret = 0;
	}
	cgroup_tree_unlock();
	return ret;
}

u64 swappiness_read(cgroup* cgrp, cgroup_control_file*)
{
	if (!cgrp->parent)
		return static_cast<u64>(vm_swappiness);
	return memcg_of_cgroup(cgrp)->swappiness;
}

int swappiness_write(cgroup* cgrp, cgroup_control_file*, u64 value)
{
	if (value > 100 || !cgrp->parent)
		return -EINVAL;
	memory_cgroup* g = memcg_of_cgroup(cgrp);
	cgroup_tree_lock();
	int ret = 0;
	if (memcg_of_cgroup(cgrp->parent)->use_hierarchy || (g->use_hierarchy && cgroup_has_children(cgrp)))
		ret = -EINVAL;
	else
		g->swappiness = static_cast<unsigned>(value);
	cgroup_tree_unlock();
	return ret;
}

cgroup_control_file memcg_files[] = {
	{ .name = "usage_in_bytes", .private_value = RES_USAGE, .read_u64 = counter_read },
	{ .name = "max_usage_in_bytes", .private_value = RES_MAX_USAGE, .read_u64 = counter_read,
	  .trigger = max_usage_reset },
	{ .name = "limit_in_bytes", .private_value = RES_LIMIT, .read_u64 = counter_read, .write_string = limit_write },
	{ .name = "failcnt", .private_value = RES_FAILCNT, .read_u64 = counter_read, .trigger = failcnt_reset },
	{ .name = "stat", .read_map = stat_show },
	{ .name = "force_empty", .trigger = force_empty_write },
	{ .name = "use_hierarchy", .read_u64 = hierarchy_read, .write_u64 = hierarchy_write },
	{ .name = "swappiness", .read_u64 = swappiness_read, .write_u64 = swappiness_write },
};

// ---------------------------------------------------------------- group life

cgroup_state* memcg_create(cgroup_subsys*, cgroup* cgrp)
{
	auto* g = kzalloc_obj<memory_cgroup>(GFP_KERNEL);
	if (!g)
		return ERR_PTR<cgroup_state>(-ENOMEM);
	g->info = kzalloc_array<memcg_zone_info>(MAX_NR_ZONES, GFP_KERNEL);
	if (!g->info) {
		kfree(g);
		return ERR_PTR<cgroup_state>(-ENOMEM);
	}
	for (unsigned zi = 0; zi < MAX_NR_ZONES; zi++)
		for (unsigned l = 0; l < NR_LRU_LISTS; l++)
			INIT_LIST_HEAD(&g->info[zi].lists[l]);
	memory_cgroup* parent = cgrp->parent ? memcg_of_cgroup(cgrp->parent) : nullptr;
	if (parent && parent->use_hierarchy) {
		g->use_hierarchy = true;
		res_counter_setup(&g->res, &parent->res);
		res_counter_setup(&g->memsw, &parent->memsw);
		memcg_get(parent);
	} else {
		res_counter_setup(&g->res, nullptr);
		res_counter_setup(&g->memsw, nullptr);
	}
	g->swappiness = parent ? parent->swappiness : static_cast<unsigned>(vm_swappiness);
	g->prev_priority = DEF_PRIORITY;
	atomic_set(&g->refcnt, 1);
	if (!parent)
		root_memcg = g;
	return &g->css;
}

void memcg_pre_destroy(cgroup_subsys*, cgroup* cgrp)
{
	(void)memcg_force_empty(memcg_of_cgroup(cgrp), false);
}

void memcg_destroy(cgroup_subsys*, cgroup* cgrp)
{
	memory_cgroup* g = memcg_of_cgroup(cgrp);
	if (memory_cgroup* last = g->last_scanned_child) {
		g->last_scanned_child = nullptr;
		memcg_put(last);
	}
	memcg_put(g);
}

// Moving a task leaves its charges where they are.
void memcg_attach(cgroup_subsys*, cgroup*, cgroup*, task_struct*) {}

int memcg_populate(cgroup_subsys* ss, cgroup* cgrp)
{
	return cgroup_add_control_files(cgrp, ss, memcg_files, static_cast<int>(array_size(memcg_files)));
}

} // namespace

cgroup_subsys mem_cgroup_subsys = {
	.create = memcg_create,
	.pre_destroy = memcg_pre_destroy,
	.destroy = memcg_destroy,
	.attach = memcg_attach,
	.populate = memcg_populate,
	.subsys_id = mem_cgroup_subsys_id,
	.name = "memory",
};

// ---------------------------------------------------------------- the out-of-memory killer's questions

bool memcg_mm_in_group(mm_struct* mm, memory_cgroup* g)
{
	rcu_read_lock();
	task_struct* owner = *static_cast<task_struct* volatile*>(&mm->owner);
	cgroup_state* css = owner ? task_subsys_state(owner, mem_cgroup_subsys_id) : nullptr;
	bool in = css && memcg_of_css(css) == g;
	rcu_read_unlock();
	return in;
}

int memcg_task_in_group(task_struct* task, memory_cgroup* g)
{
	mm_struct* mm = task->mm;
	if (!mm)
		return 0;
	task_struct* owner = mm->owner ? mm->owner : task;
	cgroup_state* css = task_subsys_state(owner, mem_cgroup_subsys_id);
	if (!css)
		return 0;
	memory_cgroup* tg = memcg_of_css(css);
	if (tg == g)
		return 1;
	// With hierarchy a task of a descendant counts as the group's.
	if (!g->use_hierarchy)
		return 0;
	for (cgroup* c = tg->css.group; c; c = c->parent)
		if (c == g->css.group)
			return 1;
	return 0;
}

int memcg_oom_recent(task_struct* task)
{
	if (!memcg_enabled() || !task->mm)
		return 0;
	memory_cgroup* g = memcg_of_mm_get(task->mm);
	if (!g)
		return 0;
	int recent = g->last_oom_jiffies && time_before(jiffies, g->last_oom_jiffies + 100);
	cgroup_state_put(&g->css);
	return recent;
}
