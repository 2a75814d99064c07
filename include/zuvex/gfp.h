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

enum zone_index : unsigned { ZONE_DMA, ZONE_NORMAL, ZONE_HIGHMEM, ZONE_MOVABLE, MAX_NR_ZONES };

enum migrate_type : unsigned {
	MIGRATE_UNMOVABLE, MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE, MIGRATE_ISOLATE,
	MIGRATE_TYPES,
};

struct zonelist;

// The zone index of the highest zone an allocation may use, by the mask's
// DMA and high-memory bits and its movable kind (looked up in one step
// where the mask is known only at run time).
inline constexpr unsigned char gfp_zone_of_bits[8] = {
	ZONE_NORMAL, ZONE_DMA, ZONE_HIGHMEM, ZONE_DMA,     // not movable
	ZONE_NORMAL, ZONE_DMA, ZONE_MOVABLE, ZONE_DMA,     // movable
};
static_assert(GFP_ZONE_DMA == 1 && GFP_ZONE_HIGHMEM == 2 && GFP_KIND_MOVABLE == 1u << 20);
constexpr int gfp_to_zone_index(gfp_t mask)
{
	return gfp_zone_of_bits[(mask & (GFP_ZONE_DMA | GFP_ZONE_HIGHMEM)) | ((mask >> 18) & 4)];
}
// The block type an allocation's kind asks for while blocks are grouped by
// mobility (both kinds at once is the caller's mistake: warned about).
int gfp_to_migrate_type(gfp_t mask);
// The two kind bits shifted down are the block type itself: none is
// unmovable, then reclaimable, movable, and both together the reserve.
static_assert(GFP_KIND_RECLAIMABLE == 1u << 19 && GFP_KIND_MOVABLE == 1u << 20);
static_assert(MIGRATE_UNMOVABLE == 0 && MIGRATE_RECLAIMABLE == 1 && MIGRATE_MOVABLE == 2 && MIGRATE_RESERVE == 3);
constexpr int gfp_kind_bits(gfp_t mask) { return static_cast<int>((mask >> 19) & 3); }
// The type of a mask that does not ask for both kinds.
constexpr int gfp_kind_migrate_type(gfp_t mask)
{
	return (mask & GFP_KIND_MOVABLE) ? static_cast<int>(MIGRATE_MOVABLE) : gfp_kind_bits(mask);
}
[[nodiscard]] page* __alloc_pages_internal(gfp_t mask, unsigned order, zonelist* zl, void* nodemask);
[[nodiscard, gnu::regparm(2)]] page* alloc_pages(gfp_t mask, unsigned order);
// The bits of a request that decide how the per-cpu pick goes besides its
// zone and type: which end of the list, and whether the page is cleared.
constexpr gfp_t GFP_PICK_MODE = GFP_CACHE_COLD | GFP_ZERO_FILL;
// One page with the highest zone and the kind's block type already worked
// out from the mask (alloc_page does that in line for a constant mask);
// MODE is the mask's GFP_PICK_MODE bits, so that the pick tests neither.
template <gfp_t MODE>
[[nodiscard, gnu::regparm(3)]] page* alloc_page_for(gfp_t mask, int high_idx, int kind_type);
[[nodiscard, gnu::always_inline]] inline page* alloc_page(gfp_t mask)
{
	constexpr gfp_t both_kinds = GFP_KIND_MOVABLE | GFP_KIND_RECLAIMABLE;
	if (__builtin_constant_p(mask) && (mask & both_kinds) != both_kinds) {
		const int idx = gfp_to_zone_index(mask), type = gfp_kind_migrate_type(mask);
		switch (mask & GFP_PICK_MODE) {
		case 0:
			return alloc_page_for<0>(mask, idx, type);
		case GFP_CACHE_COLD:
			return alloc_page_for<GFP_CACHE_COLD>(mask, idx, type);
		case GFP_ZERO_FILL:
			return alloc_page_for<GFP_ZERO_FILL>(mask, idx, type);
		default:
			return alloc_page_for<GFP_PICK_MODE>(mask, idx, type);
		}
	}
	return alloc_pages(mask, 0);
}
// Up to nr order-0 pages for one mask into pages[], the pages as many
// alloc_page calls would give them, but the per-cpu list's taken in one
// pass: how many (fewer only when no more could be had).
[[nodiscard]] unsigned alloc_page_run(gfp_t mask, page** pages, unsigned nr);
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
