// Zones, the memory node and the zone counters (mm/page_alloc.cpp,
// mm/zone_setup.cpp, mm/vmstat.cpp).
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/user_ptr.h>
#include <zuvex/list.h>
#include <asm/page.h>

// The zone indexes and the block types are in gfp.h, beside the flags
// that choose them.
constexpr unsigned PAGEBLOCK_ORDER = 10;
constexpr unsigned long PAGEBLOCK_PAGES = 1ul << PAGEBLOCK_ORDER;

enum zone_stat_item : unsigned {
	NR_FREE_PAGES, NR_INACTIVE_ANON, NR_ACTIVE_ANON, NR_INACTIVE_FILE, NR_ACTIVE_FILE,
	NR_UNEVICTABLE, NR_MLOCK, NR_ANON_PAGES, NR_FILE_MAPPED, NR_FILE_PAGES, NR_FILE_DIRTY,
	NR_WRITEBACK, NR_SLAB_RECLAIMABLE, NR_SLAB_UNRECLAIMABLE, NR_PAGETABLE, NR_UNSTABLE_NFS,
	NR_BOUNCE, NR_VMSCAN_WRITE, NR_WRITEBACK_TEMP,
	NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 19);

enum vm_event_item : unsigned {
	PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
	PGALLOC_DMA, PGALLOC_NORMAL, PGALLOC_HIGH, PGALLOC_MOVABLE,
	PGFREE, PGACTIVATE, PGDEACTIVATE, PGFAULT, PGMAJFAULT,
	PGREFILL_DMA, PGREFILL_NORMAL, PGREFILL_HIGH, PGREFILL_MOVABLE,
	PGSTEAL_DMA, PGSTEAL_NORMAL, PGSTEAL_HIGH, PGSTEAL_MOVABLE,
	PGSCAN_KSWAPD_DMA, PGSCAN_KSWAPD_NORMAL, PGSCAN_KSWAPD_HIGH, PGSCAN_KSWAPD_MOVABLE,
	PGSCAN_DIRECT_DMA, PGSCAN_DIRECT_NORMAL, PGSCAN_DIRECT_HIGH, PGSCAN_DIRECT_MOVABLE,
	PGINODESTEAL, SLABS_SCANNED, KSWAPD_STEAL, KSWAPD_INODESTEAL, PAGEOUTRUN, ALLOCSTALL,
	PGROTATED, HTLB_BUDDY_PGALLOC, HTLB_BUDDY_PGALLOC_FAIL, UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED, UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED, UNEVICTABLE_PGCLEARED, UNEVICTABLE_PGSTRANDED,
	UNEVICTABLE_MLOCKFREED,
	NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 46);

// Free blocks of one higher order kept in front of the buddy lists, as the
// order-0 pages are: a stream socket's send pages are such blocks, taken
// and given back every few packets, and each round through the buddy lists
// would split and merge them again.  Enough for what a stream socket
// has in flight between two ACKs (its send queue and the peer's receive
// queue hold a block each 32 KiB), not counted as free.
constexpr unsigned PCP_BLOCK_ORDER = 3;
constexpr int PCP_BLOCK_HIGH = 16;

struct per_cpu_pages {
	int count;
	int high;
	int batch;
	list_head list;
	int block_count;           // blocks of PCP_BLOCK_ORDER on block_list
	list_head block_list;      // their head pages, each marked with its type
};

struct free_area {
	list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

constexpr unsigned NR_LRU_LISTS = 5;

struct pglist_data;

struct zone {
	unsigned long watermark_min, watermark_low, watermark_high;
	unsigned long protection[MAX_NR_ZONES];
	per_cpu_pages pageset;
	free_area free_areas[MAX_ORDER];
	unsigned long* pageblock_bits;
	struct { list_head list; unsigned long nr_scan; } lru[NR_LRU_LISTS];
	unsigned long recent_rotated[2], recent_scanned[2];
	unsigned long scanned;
	unsigned long zone_flags;
	unsigned long vm_stat[NR_VM_ZONE_STAT_ITEMS];
	int prev_priority;
	unsigned inactive_ratio;
	void* wait_table;
	unsigned long wait_table_hash_nr_entries;
	unsigned long wait_table_bits;
	pglist_data* zone_pgdat;
	unsigned long start_pfn;
	unsigned long spanned;
	unsigned long present;
	const char* name;
};
constexpr unsigned ZONE_ALL_UNRECLAIMABLE = 0;
constexpr unsigned ZONE_OOM_LOCKED = 2;

struct zone_ref {
	zone* zone_ptr;
	int zone_idx;
};

struct zonelist {
	void* zlcache_ptr;
	zone_ref zonerefs[MAX_NR_ZONES + 1];
};

struct bootmem_record;

struct pglist_data {
	zone node_zones[MAX_NR_ZONES];
	zonelist node_zonelist;
	int nr_zones;
	page* node_mem_map;
	void* node_page_cgroup;
	bootmem_record* bdata;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	void* kswapd_wait;
	void* kswapd;
	int kswapd_max_order;
};

extern pglist_data contig_page_data;
extern page* mem_map;
extern unsigned long max_mapnr;
extern unsigned long num_physpages;
extern unsigned long totalram_pages;
extern unsigned long totalhigh_pages;
extern unsigned long max_low_pfn, min_low_pfn, max_pfn, highstart_pfn, highend_pfn;
extern void* high_memory;
extern int page_group_by_mobility_disabled;
extern unsigned long vm_stat[NR_VM_ZONE_STAT_ITEMS];
extern unsigned long vm_event_states[NR_VM_EVENT_ITEMS];
extern int movable_zone;

inline pglist_data* node_data_first() { return &contig_page_data; }
inline pglist_data* node_data_next(pglist_data*) { return nullptr; }
inline zone* zone_next(zone* z)
{
	return z + 1 < contig_page_data.node_zones + MAX_NR_ZONES ? z + 1 : nullptr;
}
#define for_each_zone(z) for (zone* z = contig_page_data.node_zones; z; z = zone_next(z))
inline unsigned zone_idx(const zone* z) { return static_cast<unsigned>(z - contig_page_data.node_zones); }
// Low zones answer with one comparison (every kmap and kunmap asks).
inline bool is_highmem_idx(unsigned idx)
{
	static_assert(ZONE_MOVABLE == ZONE_HIGHMEM + 1 && MAX_NR_ZONES == ZONE_MOVABLE + 1);
	return idx >= ZONE_HIGHMEM && (idx == ZONE_HIGHMEM || movable_zone == ZONE_HIGHMEM);
}
inline bool is_highmem(const zone* z) { return is_highmem_idx(zone_idx(z)); }
inline bool populated_zone(const zone* z) { return z->present != 0; }

inline unsigned long page_to_pfn(const page* p) { return static_cast<unsigned long>(p - mem_map); }
inline page* pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
inline zone* page_zone(const page* p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
// The two high zones are the numbers with the top bit set, which a low
// page (every page a kmap of the kernel's own memory asks about) answers
// with one sign test of its flags, before the zone number is taken out.
inline bool page_is_highmem(const page* p)
{
	static_assert(ZONES_SHIFT_POS == 30 && ZONE_HIGHMEM == 2 && ZONE_MOVABLE == 3);
	if (static_cast<s32>(p->flags) >= 0) [[likely]]
		return false;
	return page_zonenum(p) == ZONE_HIGHMEM || movable_zone == ZONE_HIGHMEM;
}
inline page* virt_to_page(const void* v) { return pfn_to_page(__pa(v) >> PAGE_SHIFT); }
// The physical address of a page's frame: its record's byte offset in
// mem_map scaled straight to the frame's, one shift, where the frame
// number's exact division and shift back were two.
inline unsigned long page_frame_phys(const page* p)
{
	static_assert((sizeof(page) & (sizeof(page) - 1)) == 0 && sizeof(page) <= PAGE_SIZE);
	constexpr unsigned scale = PAGE_SHIFT - __builtin_ctz(sizeof(page));
	return (reinterpret_cast<unsigned long>(p) - reinterpret_cast<unsigned long>(mem_map)) << scale;
}
inline void* lowmem_page_address(const page* p) { return __va(page_frame_phys(p)); }
inline bool virt_addr_valid(const void* v)
{
	unsigned long a = reinterpret_cast<unsigned long>(v);
	return a >= PAGE_OFFSET && a < reinterpret_cast<unsigned long>(high_memory);
}

// Zone counters: the zone's copy and the global copy change together.
inline void zone_page_state_add(long delta, zone* z, zone_stat_item item)
{
	z->vm_stat[item] += delta;
	vm_stat[item] += delta;
}
inline void inc_zone_page_state(page* p, zone_stat_item item) { zone_page_state_add(1, page_zone(p), item); }
inline void dec_zone_page_state(page* p, zone_stat_item item) { zone_page_state_add(-1, page_zone(p), item); }
inline unsigned long global_page_state(zone_stat_item item) { return vm_stat[item]; }
inline unsigned long zone_page_state(const zone* z, zone_stat_item item) { return z->vm_stat[item]; }
inline void count_vm_events(vm_event_item item, unsigned long delta) { vm_event_states[item] += delta; }
inline void count_vm_event(vm_event_item item) { vm_event_states[item]++; }
void all_vm_events(unsigned long* ret);
constexpr unsigned NR_VMSTAT_ITEMS = static_cast<unsigned>(NR_VM_ZONE_STAT_ITEMS) + static_cast<unsigned>(NR_VM_EVENT_ITEMS);
extern const char* const vmstat_text[NR_VMSTAT_ITEMS];

// Zonelist and migrate-type blocks (mm/page_alloc.cpp).
zone_ref* zonelist_next_eligible_zone(zone_ref* cursor, int highest_index, zone** zp);
void zonelist_build_node(pglist_data* pgdat);
void zonelists_build_all();
unsigned long pageblock_bits_get(page* p, int first_bit, int last_bit);
void pageblock_bits_set(page* p, unsigned long value, int first_bit, int last_bit);
int page_migrate_type(page* p);
void page_migrate_type_set(page* p, int type);
int buddy_move_block_pages(zone* z, page* p, int type);

// Watermarks and reserves.
extern int min_free_kbytes;
extern int lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern unsigned long reserve_pages_total;
void watermarks_compute();
void lowmem_reserve_compute();
// vm.percpu_pagelist_fraction: 0 until set; each populated zone's per-cpu
// list then holds present / fraction pages.
extern int percpu_pagelist_fraction;
struct sysctl_table;
struct file;
int lowmem_reserve_ratio_sysctl(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int pcp_fraction_sysctl(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
void total_reserve_compute();
int min_free_kbytes_init();
unsigned long nr_free_buffer_pages();
unsigned long free_pagecache_pages();
constexpr unsigned WMARK_IGNORE = 0x1, WMARK_USE_MIN = 0x2, WMARK_USE_LOW = 0x4, WMARK_USE_HIGH = 0x8,
	WMARK_HARDER = 0x10, WMARK_HIGH_PRIO = 0x20, WMARK_PLACEMENT = 0x40;
bool zone_watermark_check(zone* z, unsigned order, unsigned long mark, int class_idx, unsigned flags);

// Page-block isolation (mm/page_isolation.cpp): an isolated block's free
// pages sit on the Isolate lists, out of reach of every allocation.
// Range frames are multiples of PAGEBLOCK_PAGES.
[[nodiscard]] int pageblock_isolate(page* p);
void pageblock_unisolate(page* p);
[[nodiscard]] int range_isolate(unsigned long first_pfn, unsigned long end_pfn);
void range_unisolate(unsigned long first_pfn, unsigned long end_pfn);
[[nodiscard]] int range_test_isolated(unsigned long first_pfn, unsigned long end_pfn);

struct sysinfo_mem {
	unsigned long totalram, sharedram, freeram, bufferram, totalhigh, freehigh;
	unsigned mem_unit;
};
void si_meminfo(sysinfo_mem* info);

// The free-area report of the memory summary (mm/vmstat.cpp).
void mem_print_free_areas();
void mem_print_summary();
