// Two-level x86 page tables: entry bits and the kernel's master directory.
#pragma once
#include <asm/page.h>
#include <zuvex/types.h>

using pte_t = u32;
using pgd_t = u32;

constexpr u32 _PAGE_PRESENT = 0x001, _PAGE_RW = 0x002, _PAGE_USER = 0x004, _PAGE_PWT = 0x008,
	_PAGE_PCD = 0x010, _PAGE_ACCESSED = 0x020, _PAGE_DIRTY = 0x040, _PAGE_PSE = 0x080,
	_PAGE_GLOBAL = 0x100;
constexpr u32 PAGE_KERNEL = 0x163;
constexpr u32 PAGE_KERNEL_RO = 0x161;
constexpr u32 PAGE_KERNEL_NOCACHE = 0x173;
constexpr u32 PAGE_KERNEL_LARGE = 0x1e3;
constexpr u32 PDE_TABLE = 0x067;
// Geometry: a directory entry maps 4 MiB through a table of 1024 entries.
constexpr unsigned PGDIR_SHIFT = 22;
constexpr unsigned long PGDIR_SIZE = 1ul << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned PTRS_PER_PGD = 1024;
constexpr unsigned PTRS_PER_PTE = 1024;
constexpr unsigned KERNEL_PGD_BOUNDARY = PAGE_OFFSET >> PGDIR_SHIFT;   // 884
constexpr unsigned USER_PTRS_PER_PGD = KERNEL_PGD_BOUNDARY;

extern "C" pgd_t kernel_page_dir[1024];
extern u32 __supported_pte_mask;
// The bits of an entry this processor supports: the global bit only where
// it has global pages.  The mask clears flag bits alone (its frame bits
// are set, and only the global bit ever changes), so a frame passes.
inline u32 pte_flags_supported(u32 e) { return e & __supported_pte_mask; }

constexpr unsigned pgd_index(unsigned long va) { return va >> PGDIR_SHIFT; }
// The end of the directory entry's span that holds addr, or end when that
// comes first (the walks over [addr, end) step by it; end may be 0 for
// the top of the address space).
constexpr unsigned long pgd_next(unsigned long addr, unsigned long end)
{
	unsigned long b = (addr + PGDIR_SIZE) & PGDIR_MASK;
	return b - 1 < end - 1 ? b : end;
}
constexpr unsigned pte_index(unsigned long va) { return (va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

// How many of the n entries from p are empty before the first that is not
// (n when all are): one string scan, so a sparse table's runs of empty
// entries cost a step each.
inline long pte_empty_run(const pte_t* p, long n)
{
	if (n <= 0)
		return 0;
	const pte_t* d = p;
	long left = n;
	bool all;
	asm("repe scasl" : "+D"(d), "+c"(left), "=@ccz"(all) : "a"(0u), "m"(*(const pte_t(*)[PTRS_PER_PTE])p));
	return all ? n : (d - p) - 1;
}

inline void __flush_tlb_one(unsigned long va) { asm volatile("invlpg (%0)" : : "r"(va) : "memory"); }
void __flush_tlb_all();

// The kernel page table entry for va, or null when its directory slot
// holds no page table (absent or a large page).
pte_t* kernel_pte_lookup(unsigned long va);
// The kernel page table entry for va, creating the page table (from the
// page-table area, the boot allocator or the page allocator, whichever
// exists); null only when memory ran out.
pte_t* kernel_pte_table_alloc(unsigned long va);
// Writes a kernel entry and flushes that address.
void set_kernel_pte_at(unsigned long va, pte_t entry);
void set_kernel_pmd_at(unsigned long va, unsigned long pfn, u32 prot);

int is_io_mapping_possible(unsigned long base, unsigned long size);
// Maps a frame at the atomic slot `type` with page faults disabled.
void* iomap_atomic_prot_pfn(unsigned long pfn, unsigned type, u32 prot);
void iounmap_atomic(void* addr, unsigned type);

struct page;
struct mm_struct;
struct tlb_gather;
// Page directories and page-table pages.  A directory starts with the
// master directory's kernel entries and is on pgd_list until it is freed.
pgd_t* mm_pgd_alloc(mm_struct* mm);     // also stored as mm->page_dir
void mm_pgd_free(mm_struct* mm, pgd_t* pgd);
pte_t* pte_page_alloc_kernel(mm_struct* mm, unsigned long addr);
// User page tables come from low memory, so that walks reach them through
// the direct map; counted in "nr_page_table_pages".  A freed table must be
// empty (every unmap clears the entries it passes): a few freed tables,
// and the directories of torn-down spaces, are kept and handed out again
// without being cleared.
page* pte_page_alloc_user(mm_struct* mm, unsigned long addr);
void pte_page_free_user(page* p);
// A table unhooked from a directory during an unmap: the gather keeps it
// until its flush, and only then lets it go (pte_gather_release_tables,
// from tlb_gather_finish), so nothing reuses it before.
void pte_page_free_tlb(tlb_gather* tlb, page* p);
// The gather's tables, after a flush that covers them.
void pte_gather_release_tables(tlb_gather* tlb);
// How many freed empty tables and directories wait for reuse.
unsigned pte_empty_tables_kept();
// Reclaim's hand-back of every kept table and directory to the allocator;
// returns how many pages it freed.
unsigned long pte_empty_tables_release();
int pte_test_clear_accessed(pte_t* pte);
