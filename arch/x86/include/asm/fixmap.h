// Fixed virtual mappings at the top of the address space, slot n at
// __FIXADDR_TOP - n pages, backed by fixmap_page_table (directory slot 1023).
#pragma once
#include <asm/pgtable.h>
#include <zuvex/types.h>

extern unsigned long __FIXADDR_TOP;
#define FIXADDR_TOP (__FIXADDR_TOP)

constexpr unsigned KM_TYPE_NR = 13;

enum fixed_address : unsigned {
	FIX_HOLE,
	FIX_VDSO,                                    // 1: the vDSO at its fixed compatibility address
	FIX_WP_TEST,
	FIX_SPARE3,
	FIX_EARLYCON_MEM_BASE,
	FIX_KMAP_BEGIN,                              // 5: atomic kmap slots
	FIX_KMAP_END = FIX_KMAP_BEGIN + KM_TYPE_NR - 1,
	__end_of_permanent_fixed_addresses,
	FIX_BTMAP_END = 256,                         // early temporary mappings
	FIX_BTMAP_BEGIN = 511,
	__end_of_fixed_addresses,
};
constexpr unsigned FIX_BTMAPS_SLOTS = 4;
constexpr unsigned NR_FIX_BTMAPS = 64;
constexpr unsigned long FIXADDR_SIZE = static_cast<unsigned long>(__end_of_permanent_fixed_addresses) << PAGE_SHIFT;
static_assert(FIXADDR_SIZE == 0x12000);

inline unsigned long fix_to_virt(unsigned idx) { return FIXADDR_TOP - (static_cast<unsigned long>(idx) << PAGE_SHIFT); }
inline unsigned virt_to_fix(unsigned long va) { return static_cast<unsigned>((FIXADDR_TOP - (va & PAGE_MASK)) >> PAGE_SHIFT); }
inline unsigned long fixaddr_start() { return FIXADDR_TOP - FIXADDR_SIZE; }

extern "C" u32 fixmap_page_table[1024];

void fixmap_set_entry(unsigned idx, phys_addr_t phys, u32 prot);
void fixmap_set_pte(unsigned idx, pte_t entry);
void fixmap_clear(unsigned idx);
// Maps one physical page uncached (PCD|PWT) at fixed slot idx.
void set_fixmap_nocache(unsigned idx, phys_addr_t phys);
inline void set_fixmap(unsigned idx, phys_addr_t phys) { fixmap_set_entry(idx, phys, PAGE_KERNEL); }
extern unsigned fixmaps_set;

// Early temporary mappings before the allocators exist (4 slots of 64 pages).
[[nodiscard]] void* early_ioremap(unsigned long phys, unsigned long size);
[[nodiscard]] void* early_memremap(unsigned long phys, unsigned long size);
void early_iounmap(void* addr, unsigned long size);
void early_ioremap_init();
extern bool after_paging_init;
extern bool early_ioremap_debug;
