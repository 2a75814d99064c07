// Page attributes of kernel mappings (arch/x86/mm/pageattr.cpp) and the
// memory-type interface every cache-typed mapping of physical memory goes
// through (arch/x86/mm/pat.cpp).
#pragma once
#include <asm/pgtable.h>
#include <zuvex/types.h>

struct page;
struct file;
struct vm_area_struct;

// The entry that maps address, with its level: 1 a page-table entry, 2 a
// directory entry (a 4 MiB page or an absent table), 3 none (null).
pte_t* lookup_address(unsigned long address, unsigned* level);

// The common routine behind every setter: set and clear bits on numpages
// pages from *addr (or on the addr[] pages, one each, with array).
[[nodiscard]] int page_attr_change_range(unsigned long* addr, unsigned long numpages, u32 set, u32 clear,
	bool force_split, bool array);

[[nodiscard]] int set_memory_ro(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_rw(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_x(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_nx(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_uc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wb(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_force_small(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_unmapped(unsigned long addr, int numpages);
// The attribute steps alone, for the I/O remapping that reserves the
// memory type itself.
[[nodiscard]] int set_memory_uc_attr(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wc_attr(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wb_attr(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_array_uc(unsigned long* addr, int count);
[[nodiscard]] int set_memory_array_wb(unsigned long* addr, int count);
[[nodiscard]] int set_pages_readonly(page* p, int numpages);
[[nodiscard]] int set_pages_writable(page* p, int numpages);
[[nodiscard]] int set_pages_x(page* p, int numpages);
[[nodiscard]] int set_pages_nx(page* p, int numpages);
[[nodiscard]] int set_pages_uc(page* p, int numpages);
[[nodiscard]] int set_pages_wb(page* p, int numpages);

// The counters of direct-map pages by level (1: 4 KiB, 2: 4 MiB).
void direct_map_count_add(unsigned level, long pages);

// Memory types: the write-through and cache-disable bits of an entry.
constexpr long MEMTYPE_ANY = -1;
constexpr unsigned long MEMTYPE_WB = 0, MEMTYPE_WC = 0x08, MEMTYPE_UC_MINUS = 0x10, MEMTYPE_UC = 0x18;
constexpr u32 MEMTYPE_MASK = 0x18;
// No page-attribute table on this system: nothing is ever recorded.
constexpr bool pat_enabled = false;
const char* memtype_name(unsigned long type);
// Grants the requested type (write-back for MEMTYPE_ANY) into *granted
// when given; start < end, or the kernel stops.
[[nodiscard]] int memtype_reserve_range(u64 start, u64 end, long type, unsigned long* granted);
int memtype_free_range(u64 start, u64 end);
int pfn_vma_track_new(vm_area_struct* v, u32* prot, unsigned long pfn, unsigned long size);
int pfn_vma_track_copy(vm_area_struct* v);
void pfn_vma_untrack(vm_area_struct* v);
u32 pgprot_writecombine(u32 prot);
// /dev/mem: whether a physical range may be mapped and with which cache
// type (in *prot), and the reservation around the mapping's life.
[[nodiscard]] int devmem_access_allowed(file* f, unsigned long pfn, unsigned long size, u32* prot);
u32 devmem_access_prot(file* f, unsigned long pfn, unsigned long size, u32 prot);
void devmem_map_memtype_check(unsigned long pfn, unsigned long size, u32 prot);
void devmem_unmap_memtype(unsigned long pfn, unsigned long size);
// The cache attribute of a kernel range's direct-map pages.
[[nodiscard]] int ioremap_set_cache_attr(unsigned long vaddr, unsigned long size, unsigned long type);
