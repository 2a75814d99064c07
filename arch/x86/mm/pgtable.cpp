// Kernel page-table helpers over the master directory.
#include <asm/fixmap.h>
#include <asm/mm_init.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/debug.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/list.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/uaccess.h>

// Only the global bit is ever set in or left out of the mask (at the
// direct map's set-up), so its frame bits stay set: pte_flags_supported
// passes a frame through.
static_assert((~_PAGE_GLOBAL & PAGE_MASK) == PAGE_MASK);
u32 __supported_pte_mask = ~(_PAGE_GLOBAL);

// The page-table area of the direct-map set-up hands out pages until the
// boot allocator exists (init_32.cpp).

namespace {
bool cr4_has_pge()
{
	unsigned long cr4;
	asm volatile("movl %%cr4, %0" : "=r"(cr4));
	return cr4 & (1u << 7);
}

pte_t* alloc_pte_page()
{
	void* p;
	if (after_bootmem && !bootmem_active()) {
		p = get_zeroed_page_as<void>(GFP_KERNEL | GFP_RETRY_HARD);
	} else if (after_bootmem) {
		p = bootmem_alloc_low(PAGE_SIZE, PAGE_SIZE, 0);
	} else {
		if (table_end >= table_top)
			panic("alloc_low_page: ran out of memory");
		p = __va(table_end << PAGE_SHIFT);
		table_end++;
		clear_page(p);
	}
	return static_cast<pte_t*>(p);
}
} // namespace

void __flush_tlb_all()
{
	unsigned long f;
	asm volatile("pushfl; popl %0; cli" : "=r"(f) : : "memory");
	if (cr4_has_pge()) {
		unsigned long cr4;
		asm volatile("movl %%cr4, %0" : "=r"(cr4));
		asm volatile("movl %0, %%cr4" : : "r"(cr4 & ~(1ul << 7)) : "memory");
		asm volatile("movl %0, %%cr4" : : "r"(cr4) : "memory");
	} else {
		unsigned long cr3;
		asm volatile("movl %%cr3, %0; movl %0, %%cr3" : "=r"(cr3) : : "memory");
	}
	asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
}

pte_t* kernel_pte_lookup(unsigned long va)
{
	pgd_t d = kernel_page_dir[pgd_index(va)];
	if (!(d & _PAGE_PRESENT) || (d & _PAGE_PSE))
		return nullptr;
	return __va<pte_t>(d & PAGE_MASK) + pte_index(va);
}

pte_t* kernel_pte_table_alloc(unsigned long va)
{
	pgd_t* d = &kernel_page_dir[pgd_index(va)];
	if (!(*d & _PAGE_PRESENT)) {
		pte_t* t = alloc_pte_page();
		if (!t)
			return nullptr;
		*d = __pa(t) | PDE_TABLE;
	}
	BUG_ON(*d & _PAGE_PSE);
	return __va<pte_t>(*d & PAGE_MASK) + pte_index(va);
}

void set_kernel_pte_at(unsigned long va, pte_t entry)
{
	pte_t* p = kernel_pte_lookup(va);
	BUG_ON(!p);
	*p = entry;
	__flush_tlb_one(va);
}

void set_kernel_pmd_at(unsigned long va, unsigned long pfn, u32 prot)
{
	if (va & ~PGDIR_MASK) {
		printk(KERN_WARNING "set_pmd_pfn: vaddr misaligned\n");
		return;
	}
	if (pfn & (PTRS_PER_PTE - 1)) {
		printk(KERN_WARNING "set_pmd_pfn: pfn misaligned\n");
		return;
	}
	u32 e = (pfn << PAGE_SHIFT) | prot;
	if (prot & _PAGE_PRESENT)
		e = pte_flags_supported(e);
	kernel_page_dir[pgd_index(va)] = e;
	__flush_tlb_one(va);
}

int is_io_mapping_possible(unsigned long, unsigned long)
{
	return 1;
}

void* iomap_atomic_prot_pfn(unsigned long pfn, unsigned type, u32 prot)
{
	// No memory-type table: write-combining becomes uncached-minus.
	if (prot == 0x16B)
		prot = 0x173;
	preempt_disable();   // the slot and the fault-disable count are not per task
	pagefault_disabled_count++;
	unsigned long va = fix_to_virt(FIX_KMAP_BEGIN + type);
	set_kernel_pte_at(va, (pfn << PAGE_SHIFT) | pte_flags_supported(prot));
	return reinterpret_cast<void*>(va);
}

void iounmap_atomic(void* addr, unsigned type)
{
	unsigned long va = reinterpret_cast<unsigned long>(addr) & PAGE_MASK;
	if (va == fix_to_virt(FIX_KMAP_BEGIN + type))
		set_kernel_pte_at(va, 0);
	pagefault_disabled_count--;
	preempt_enable();
}

// Every page directory is on this list (through its page's list link), so
// that new kernel entries of the vmalloc area can be propagated.
list_head pgd_list = { &pgd_list, &pgd_list };

// --- empty tables kept for the next user -------------------------------------
//
// A user page table is freed only after the unmap of every area it served,
// and each unmap clears every entry it passes; a directory is freed after
// all of its tables were unhooked and its large-page entries cleared.  Such
// a page is all zero (a directory in its user part), so a few are kept and
// handed to the next table or directory without being cleared again: a fork
// and its child's exit take and give back the same two or three.  The debug
// build checks every page it hands out and clears one found dirty.
// Reclaim gives them all back to the allocator (`pte_empty_tables_release`),
// so under pressure they are not held from it.

namespace {

// Enough for the tables and the directory of a small process; more go back
// to the allocator.
constexpr unsigned EMPTY_TABLES_KEPT = 4;
constexpr unsigned EMPTY_DIRS_KEPT = 2;

template <unsigned N>
struct empty_page_stack {
	page* pages[N];
	unsigned nr;
};
empty_page_stack<EMPTY_TABLES_KEPT> empty_tables;
empty_page_stack<EMPTY_DIRS_KEPT> empty_dirs;

template <unsigned N>
page* empty_page_take(empty_page_stack<N>& s)
{
	preempt_guard g;
	return s.nr ? s.pages[--s.nr] : nullptr;
}

template <unsigned N>
[[nodiscard]] bool empty_page_keep(empty_page_stack<N>& s, page* p)
{
	preempt_guard g;
	if (s.nr == N)
		return false;
	s.pages[s.nr++] = p;
	return true;
}

// The debug build's check of a kept page's first n entries; a dirty one is
// reported and cleared, so that no stale entry reaches its next owner.
void empty_entries_check(u32* e, unsigned n, const char* what)
{
	if constexpr (zuvex_debug) {
		for (unsigned i = 0; i < n; i++) {
			if (!e[i])
				continue;
			printk(KERN_ERR "BUG: page table reused with entries: %s %p slot %u holds %08lx\n", what,
				static_cast<void*>(e), i, static_cast<unsigned long>(e[i]));
			dump_stack();
			memset(e, 0, n * sizeof(u32));
			return;
		}
	}
}

} // namespace

unsigned pte_empty_tables_kept()
{
	preempt_guard g;
	return empty_tables.nr + empty_dirs.nr;
}

unsigned long pte_empty_tables_release()
{
	unsigned long n = 0;
	while (page* p = empty_page_take(empty_tables)) {
		__free_page(p);
		n++;
	}
	while (page* p = empty_page_take(empty_dirs)) {
		__free_page(p);
		n++;
	}
	return n;
}

pgd_t* mm_pgd_alloc(mm_struct* mm)
{
	pgd_t* pgd;
	if (page* kept = empty_page_take(empty_dirs)) {
		pgd = static_cast<pgd_t*>(lowmem_page_address(kept));
		empty_entries_check(pgd, KERNEL_PGD_BOUNDARY, "directory");
	} else {
		unsigned long a = __get_free_page(GFP_KERNEL);
		if (!a)
			return nullptr;
		pgd = reinterpret_cast<pgd_t*>(a);
		// The user part starts empty; the kernel part is copied below,
		// so only the user part is cleared.
		memset(pgd, 0, KERNEL_PGD_BOUNDARY * sizeof(pgd_t));
	}
	unsigned long f;
	asm volatile("pushfl; popl %0; cli" : "=r"(f) : : "memory");
	memcpy(pgd + KERNEL_PGD_BOUNDARY, kernel_page_dir + KERNEL_PGD_BOUNDARY,
		(1024 - KERNEL_PGD_BOUNDARY) * sizeof(pgd_t));
	list_add(&virt_to_page(pgd)->list_link, &pgd_list);
	asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
	if (mm)
		mm->page_dir = pgd;
	return pgd;
}

void mm_pgd_free(mm_struct* mm, pgd_t* pgd)
{
	unsigned long f;
	asm volatile("pushfl; popl %0; cli" : "=r"(f) : : "memory");
	list_del(&virt_to_page(pgd)->list_link);
	asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
	page* p = virt_to_page(pgd);
	p->list_link.next = p->list_link.prev = nullptr;
	// A directory whose space was torn down (or never had an area) has
	// no table left; its large-page entries went with their areas.
	if (mm && !unguarded_read(mm->pte_table_count) && !mm->vma_list && empty_page_keep(empty_dirs, p))
		return;
	free_page(reinterpret_cast<unsigned long>(pgd));
}

pte_t* pte_page_alloc_kernel(mm_struct*, unsigned long)
{
	return get_zeroed_page_as<pte_t>(GFP_KERNEL | GFP_RETRY_HARD);
}

page* pte_page_alloc_user(mm_struct*, unsigned long)
{
	page* p = empty_page_take(empty_tables);
	if (p)
		empty_entries_check(static_cast<u32*>(lowmem_page_address(p)), PTRS_PER_PTE, "table");
	else
		p = alloc_page(GFP_KERNEL | GFP_RETRY_HARD | GFP_ZERO_FILL);
	if (p)
		inc_zone_page_state(p, NR_PAGETABLE);
	return p;
}

namespace {

void table_page_release(page* p)
{
	if (!empty_page_keep(empty_tables, p))
		__free_page(p);
}

} // namespace

void pte_page_free_user(page* p)
{
	dec_zone_page_state(p, NR_PAGETABLE);
	table_page_release(p);
}

void pte_page_free_tlb(tlb_gather* tlb, page* p)
{
	dec_zone_page_state(p, NR_PAGETABLE);
	if (tlb->nr_tables == TLB_GATHER_TABLES) {
		mm_flush_tlb(tlb->mm);
		tlb->need_flush = false;
		pte_gather_release_tables(tlb);
	}
	tlb->tables[tlb->nr_tables++] = p;
	tlb->need_flush = true;
}

void pte_gather_release_tables(tlb_gather* tlb)
{
	for (unsigned i = 0; i < tlb->nr_tables; i++)
		table_page_release(tlb->tables[i]);
	tlb->nr_tables = 0;
}

int pte_test_clear_accessed(pte_t* pte)
{
	bool was = *pte & _PAGE_ACCESSED;
	*pte &= ~_PAGE_ACCESSED;
	return was;
}
