// Page reclaim: the scan of a zone's LRU lists (mm/vmscan.cpp), direct
// reclaim, the per-node reclaimer thread "kswapd0" and the cache
// shrinkers (mm/kswapd.cpp).
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/user_ptr.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct zone;
struct zonelist;
struct mapping;
struct vm_area_struct;
struct sysctl_table;
struct file;
struct memory_cgroup;

// Priorities run from DEF_PRIORITY (scan 1/4096 of each list) down to 0
// (scan everything).
constexpr int DEF_PRIORITY = 12;
constexpr unsigned long SWAP_CLUSTER_MAX = 32;
// Above this order an allocation gives up rather than killing a task.
constexpr int PAGE_ALLOC_COSTLY_ORDER = 3;

// Isolation modes.
constexpr int ISOLATE_INACTIVE = 0, ISOLATE_ACTIVE = 1, ISOLATE_BOTH = 2;

using reclaim_isolate_fn = unsigned long (*)(unsigned long count, list_head* dst, unsigned long* scanned, int order,
	int mode, zone* z, void* group, int active, int file);

struct reclaim_control {
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
	gfp_t gfp_mask;
	int may_writepage;
	int may_unmap;
	int swap_cluster_max;
	int swappiness;
	int all_unreclaimable;
	int order;
	void* mem_cgroup;
	reclaim_isolate_fn isolate_pages;
};

// A reclaiming task's count of slab pages freed while it reclaims.
struct reclaim_state {
	unsigned long reclaimed_slab;
};

// Scanning (mm/vmscan.cpp).
void vmscan_shrink_zone(int priority, zone* z, reclaim_control* sc);
void vmscan_age_active_list(unsigned long count, zone* z, reclaim_control* sc, int priority, int file);
unsigned long vmscan_reclaim_page_list(list_head* pages, reclaim_control* sc, int sync);
unsigned long vmscan_isolate_global(unsigned long count, list_head* dst, unsigned long* scanned, int order, int mode,
	zone* z, void* group, int active, int file);
[[nodiscard]] int mapping_detach_page_if_unused(mapping* m, page* p);
[[nodiscard]] int mapping_remove_unused_page(mapping* m, page* p);
[[nodiscard]] int lru_isolate_page(page* p);
[[nodiscard]] int lru_try_isolate_page(page* p, int mode, int file);
void lru_putback_page(page* p);
int page_is_evictable(page* p, vm_area_struct* v);
void unevictable_rescan_mapping(mapping* m);
unsigned long vmscan_global_lru_total();
// kernel.scan_unevictable_pages: reads 0; a nonzero write rescans.
extern unsigned long scan_unevictable_pages;
int scan_unevictable_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos);

// Direct reclaim, the reclaimer thread and shrinkers (mm/kswapd.cpp).
extern int vm_swappiness;
unsigned long vmscan_try_free_pages(zonelist* zl, int order, gfp_t gfp);
// Reclaim of one memory group's own pages over the node's zones.
unsigned long vmscan_try_free_memcg_pages(memory_cgroup* g, gfp_t gfp, int noswap, unsigned swappiness);
void kswapd_wake_for_zone(zone* z, int order);
int kswapd_start_thread(int nid);

// A cache that gives objects back under memory pressure.  shrink(0, gfp)
// counts the objects it could free; shrink(n, gfp) frees up to n and
// counts what is left, or -1 when it cannot shrink now.
struct shrinker {
	int (*shrink)(int nr_to_scan, gfp_t gfp);
	int seeks;
	list_head list;
	s32 nr;
};
constexpr int DEFAULT_SEEKS = 2;
void register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);
unsigned long shrink_slab(unsigned long scanned, gfp_t gfp, unsigned long lru_pages);
