// The boot-time allocator (mm/bootmem.cpp): one bit per low-memory page
// frame until the page allocator takes over.
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>

// Declares boot-time memory management in two parts that meet at page frame numbers. The first
// sets up a bitmap per record, frees and reserves ranges in it, allocates blocks from it and
// finally releases the memory to the page allocator. The second keeps a table of frame ranges
// tagged with a node id, from which node limits, holes and zones are worked out. Set-up has to
// come first and release last, since allocation is possible only between them.
struct pglist_data;

// The bitmap holds one bit per frame, so eight frames share a byte and a record of 1000 frames
// needs 125 bytes. It is an untyped pointer and must be cast before it is indexed.
struct bootmem_record {
	unsigned long min_pfn;
	unsigned long low_pfn;
	void* bitmap;
	unsigned long last_end_off;
	unsigned long hint_idx;
	list_head list;
};

constexpr int BOOTMEM_EXCLUSIVE = 1;
// The highest 32-bit address. Where unsigned long has 32 bits, adding one to it wraps to zero.
constexpr unsigned long BOOTMEM_LOW_LIMIT = 0xFFFFFFFFul;

extern unsigned long min_low_pfn, max_low_pfn;
extern bool bootmem_debug;

unsigned long bootmem_bitmap_pages(unsigned long pages);
unsigned long bootmem_init(unsigned long start_pfn, unsigned long pages);
// The three frame numbers share one type, so the compiler cannot catch arguments passed in the
// wrong order.
unsigned long bootmem_init_node(pglist_data* pgdat, unsigned long freepfn, unsigned long startpfn,
	unsigned long endpfn);
unsigned long init_bootmem_core(bootmem_record* b, unsigned long mapstart, unsigned long start,
	unsigned long end);
// The caller gives the size as well as the address, so whoever frees a block must have kept its
// size. Ranges are in bytes while the bitmap has one bit per frame, so a partly covered frame
// cannot be recorded exactly.
void bootmem_free_range(unsigned long addr, unsigned long size);
void bootmem_free_node(pglist_data* pgdat, unsigned long addr, unsigned long size);
int bootmem_reserve_range(unsigned long addr, unsigned long size, int flags);
int bootmem_reserve_node(pglist_data* pgdat, unsigned long addr, unsigned long size, int flags);
// Takes both bounds of the range, not a start and a length as the calls above do.
int bootmem_mark_range(unsigned long start, unsigned long end, int reserve, int flags);

[[nodiscard]] void* bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal);
[[nodiscard]] void* bootmem_alloc_low(unsigned long size, unsigned long align, unsigned long goal);
[[nodiscard]] void* bootmem_alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal);
[[nodiscard]] void* bootmem_alloc_node(pglist_data* pgdat, unsigned long size, unsigned long align,
	unsigned long goal);
[[nodiscard]] void* bootmem_alloc_node_low(pglist_data* pgdat, unsigned long size, unsigned long align,
	unsigned long goal);
[[nodiscard]] void* bootmem_alloc_node_nopanic(pglist_data* pgdat, unsigned long size,
	unsigned long align, unsigned long goal);
// For a caller that writes every byte of the block itself (the page
// records): the memory is not cleared first.
[[nodiscard]] void* bootmem_alloc_node_unzeroed(pglist_data* pgdat, unsigned long size, unsigned long align,
	unsigned long goal);
[[nodiscard]] void* bootmem_alloc_unzeroed_nopanic(unsigned long size, unsigned long align, unsigned long goal);
// The names the start-up code and the log buffer use.
[[nodiscard]] void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
[[nodiscard]] void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);

unsigned long free_all_bootmem_core(bootmem_record* b);
// Boot allocations must be finished before this, because bootmem_active stops being true once the
// memory is handed over.
unsigned long bootmem_release_all();
unsigned long bootmem_release_node(pglist_data* pgdat);
// The allocator exists (after the architecture's bitmap set-up) and has
// not yet handed its memory to the page allocator.
bool bootmem_active();

// Active ranges and zone set-up (mm/zone_setup.cpp).
constexpr unsigned MAX_ACTIVE_REGIONS = 256;
struct active_range {
	unsigned long start_pfn, end_pfn;
	int nid;
};
// A fixed array needs no allocator, so ranges can be recorded before one exists. Valid indexes run
// from 0 to 255.
extern active_range early_node_map[MAX_ACTIVE_REGIONS];
extern unsigned nr_nodemap_entries;
void active_ranges_add(int nid, unsigned long start_pfn, unsigned long end_pfn);
void remove_active_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
void active_ranges_clear();
int early_pfn_node_lookup(unsigned long pfn);
// data is the callback's third argument, which lets it carry state without globals.
void active_ranges_for_each(int nid, int (*cb)(unsigned long, unsigned long, void*), void* data);
void bootmem_free_active_ranges(int nid, unsigned long max_low);
unsigned long node_min_pfn_find(int nid);
void node_pfn_range_get(int nid, unsigned long* start, unsigned long* end);
unsigned long range_absent_pages(int nid, unsigned long start, unsigned long end);
unsigned long absent_pages_in_frame_range(unsigned long start, unsigned long end);
// The array comes without a length, so the caller must supply an entry for each zone the function
// reads.
void zones_init_from_pfn_limits(const unsigned long* max_zone_pfn);
// A block of the given order is 2^order pages, so order 3 means 8 pages.
void page_free_boot_pages(struct page* p, unsigned order);
void* boot_alloc_hash_table(const char* name, unsigned long bucketsize, unsigned long numentries,
	int scale, int flags, unsigned* hash_shift, unsigned* hash_mask, unsigned long limit);
constexpr int HASH_EARLY = 1;
extern unsigned long nr_kernel_pages, nr_all_pages;
