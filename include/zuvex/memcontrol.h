// The memory controller: the control-group subsystem "memory" (mm/memcontrol.cpp).
// Every user page (anonymous and page-cache pages) is charged to the group
// of the address space's owner when it comes in and given back when it
// goes; a group over its limit reclaims its own pages, then kills a task
// of its own.  Each page frame has a page_cgroup record naming its group
// and linking it on the group's per-zone LRU lists, which mirror the
// zones' lists.  With the controller disabled (cgroup_disable=memory)
// every entry point returns at once.
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct page;
struct mm_struct;
struct task_struct;
struct zone;
struct memory_cgroup;
struct cgroup_subsys;

struct page_cgroup {
	u32 flags;
	memory_cgroup* owner;
	page* pg;
	list_head lru;               // on the owner's per-zone list while charged
};
constexpr u32 PCG_LOCK = 1u << 0, PCG_CACHE = 1u << 1, PCG_USED = 1u << 2;
static_assert(sizeof(page_cgroup) == 20);

// How a page was charged.
enum memcg_charge_type : int {
	MEMCG_CHARGE_CACHE = 0,      // file pages
	MEMCG_CHARGE_MAPPED = 1,     // anonymous pages
	MEMCG_CHARGE_SHMEM = 2,      // tmpfs pages (swap-backed cache)
	MEMCG_CHARGE_FORCE = 3,      // moving to the parent
	MEMCG_CHARGE_SWAPOUT = 4,    // no swap here: unused
};
constexpr int MEMCG_RECLAIM_RETRIES = 5;

extern cgroup_subsys mem_cgroup_subsys;

// Boot: one record per page frame of the node.
void page_cgroup_setup();
page_cgroup* page_cgroup_lookup(page* p);

// Charges (0 or -ENOMEM after the group's reclaim and kill).
[[nodiscard, gnu::regparm(3)]] int memcg_charge_new_page(page* p, mm_struct* mm, gfp_t gfp);
// The same charge for a page the caller has just allocated (of order 0,
// mapped nowhere, in no mapping yet) for the address space mm (not null),
// by a caller that runs with interrupts on (it may sleep): the tests such
// a page passes by construction are left out, and the interrupt flag is
// not saved.
[[nodiscard, gnu::regparm(3)]] int memcg_charge_fresh_page(page* p, mm_struct* mm, gfp_t gfp);
// Over the group's limit a charge reclaims in the group and retries, and
// then runs the group's out-of-memory handling; with GFP_ONE_PASS in gfp
// (read-ahead's guesses) it gives up after the first reclaim that frees
// nothing, without it.
[[nodiscard, gnu::regparm(3)]] int memcg_cache_charge(page* p, mm_struct* mm, gfp_t gfp);
// The cache charge of a run of nr pages of one mapping: when the group has
// room for all of them they are charged in one step, else one at a time
// as memcg_cache_charge does; returns how many were charged, from the
// first on (the pages after them are not charged).
[[nodiscard]] unsigned memcg_cache_charge_run(page* const* pages, unsigned nr, mm_struct* mm, gfp_t gfp);
// An anonymous page that is no longer mapped; a page leaving the page cache.
void memcg_uncharge_page(page* p);
void memcg_uncharge_cache_page(page* p);

// A group's recently scanned and rotated pages in one zone, by kind (0
// anonymous, 1 file): counted wherever the zone's own counts are, for the
// pages charged to the group.
struct memcg_reclaim_stat {
	unsigned long recent_scanned[2];
	unsigned long recent_rotated[2];
};
// The counts of the group p is charged to, in p's zone; null for a page
// that is not charged.  LRU lock held.
memcg_reclaim_stat* memcg_page_reclaim_stat(page* p);
memcg_reclaim_stat* memcg_zone_reclaim_stat(memory_cgroup* g, zone* z);

// The LRU mirror, called with the zones' LRU lock held (interrupts off).
void memcg_lru_add(page* p, unsigned list);
// The flush of an add vector to list L (mm/lru.cpp) in one pass: each of
// the nr pages, in order, gets its zone's part (lru_add_link_page) and, if
// charged, memcg_lru_add to L, counted recently scanned (and rotated, for
// an active list) in its group as in its zone.  The pages whose vector
// reference the zone's part left for the full release are put in rest;
// returns how many.  Built for each of the five lists.  VECTOR_REF false
// (a run added straight, lru_add_run_preempt_off): the pages carry no
// vector reference, none is dropped and rest stays empty.
template <unsigned L, bool VECTOR_REF = true>
unsigned memcg_lru_add_vector(page* const* pages, unsigned nr, page** rest);
void memcg_lru_del(page* p, unsigned list);
void memcg_lru_del_page(page* p);
// Returns the page's group counts (as memcg_page_reclaim_stat, above): an
// activation counts the page in them.
memcg_reclaim_stat* memcg_lru_move(page* p, unsigned from, unsigned to);
void memcg_lru_rotate(page* p, unsigned list);

// Group reclaim (mm/vmscan.cpp, mm/kswapd.cpp).
unsigned long memcg_isolate_pages(unsigned long count, list_head* dst, unsigned long* scanned, int order, int mode,
	zone* z, void* group, int active, int file);
unsigned long memcg_zone_list_count(memory_cgroup* g, zone* z, unsigned list);
// 1 when the group's inactive anonymous list is short of its active one.
int memcg_inactive_anon_is_low(memory_cgroup* g);
void memcg_note_priority(memory_cgroup* g, int priority);
void memcg_record_priority(memory_cgroup* g, int priority);
int memcg_get_priority(memory_cgroup* g);

// The out-of-memory killer's questions.
int memcg_task_in_group(task_struct* task, memory_cgroup* g);
// Whether the address space's owner is in exactly group g (reclaim of g
// ages a page only by the references of g's own address spaces).
bool memcg_mm_in_group(mm_struct* mm, memory_cgroup* g);
int memcg_oom_recent(task_struct* task);

// Whether the controller runs (not disabled at boot).
bool memcg_enabled();
