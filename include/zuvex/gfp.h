// Allocation flags and the page allocator's interface (mm/page_alloc.cpp).
#pragma once
#include <zuvex/mm_types.h>

using gfp_t = unsigned;

constexpr gfp_t GFP_ZONE_DMA = 0x1;
constexpr gfp_t GFP_ZONE_HIGHMEM = 0x2;
constexpr gfp_t GFP_MAY_WAIT = 0x10;
constexpr gfp_t GFP_HIGH_PRIORITY = 0x20;
constexpr gfp_t GFP_MAY_IO = 0x40;
constexpr gfp_t GFP_MAY_FS = 0x80;
constexpr gfp_t GFP_CACHE_COLD = 0x100;
constexpr gfp_t GFP_QUIET = 0x200;
constexpr gfp_t GFP_RETRY_HARD = 0x400;
constexpr gfp_t GFP_MUST_SUCCEED = 0x800;
constexpr gfp_t GFP_ONE_PASS = 0x1000;
constexpr gfp_t GFP_MAKE_COMPOUND = 0x4000;
constexpr gfp_t GFP_ZERO_FILL = 0x8000;
constexpr gfp_t GFP_NO_EMERGENCY = 0x10000;
constexpr gfp_t GFP_PLACEMENT_STRICT = 0x20000;
constexpr gfp_t GFP_NODE_ONLY = 0x40000;
constexpr gfp_t GFP_KIND_RECLAIMABLE = 0x80000;
constexpr gfp_t GFP_KIND_MOVABLE = 0x100000;

constexpr gfp_t GFP_STD = 0xd0;
constexpr gfp_t GFP_STD_NOFS = 0x50;
constexpr gfp_t GFP_STD_NOIO = 0x10;
constexpr gfp_t GFP_ATOMIC_REQ = 0x20;
constexpr gfp_t GFP_KERNEL = GFP_STD;
constexpr gfp_t GFP_ATOMIC = GFP_ATOMIC_REQ;
constexpr gfp_t GFP_HIGHUSER = GFP_STD | GFP_ZONE_HIGHMEM;
// Allocation bits that matter to reclaim (when inserting a page, when a
// memory group reclaims for a charge).
constexpr gfp_t GFP_RECLAIM_MASK = 0x11EF0;

constexpr unsigned MAX_ORDER = 11;

struct zonelist;

int gfp_to_zone_index(gfp_t mask);
int gfp_to_migrate_type(gfp_t mask);

[[nodiscard]] page* __alloc_pages_internal(gfp_t mask, unsigned order, zonelist* zl, void* nodemask);
[[nodiscard]] page* alloc_pages(gfp_t mask, unsigned order);
inline page* alloc_page(gfp_t mask) { return alloc_pages(mask, 0); }
[[nodiscard]] unsigned long __get_free_pages(gfp_t mask, unsigned order);
inline unsigned long __get_free_page(gfp_t mask) { return __get_free_pages(mask, 0); }
[[nodiscard]] unsigned long get_zeroed_page(gfp_t mask);
// Typed forms: the block's (or the page's) address as a T*, for the page
// tables, buffers and stacks that fill it; null when nothing was free.
template <typename T>
[[nodiscard]] inline T* get_free_pages_as(gfp_t mask, unsigned order)
{
	return reinterpret_cast<T*>(__get_free_pages(mask, order));
}
template <typename T>
[[nodiscard]] inline T* get_free_page_as(gfp_t mask)
{
	return get_free_pages_as<T>(mask, 0);
}
template <typename T>
[[nodiscard]] inline T* get_zeroed_page_as(gfp_t mask)
{
	return reinterpret_cast<T*>(get_zeroed_page(mask));
}
[[nodiscard]] void* alloc_pages_exact(size_t size, gfp_t mask);
void free_pages_exact(void* addr, size_t size);
void __free_pages(page* p, unsigned order);
inline void __free_page(page* p) { __free_pages(p, 0); }
void free_pages(unsigned long addr, unsigned order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
void pcp_free_hot_page(page* p);
void pcp_free_cold_page(page* p);
void compound_page_release(page* p);
void pcp_drain();
void pcp_drain_all();
void page_split(page* p, unsigned order);
void compound_page_prepare(page* head, unsigned order);
// Takes the compound marks off; true (and a bad-page report) when they
// were not intact.
[[nodiscard]] bool destroy_compound_page(page* p, unsigned order);
void page_report_bad_state(page* p);
