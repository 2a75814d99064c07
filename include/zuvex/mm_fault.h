// The fault core's front, offered by mm to the processor's page-fault
// handler: the page-table walk to an entry in a table that exists and the
// anonymous fault on an empty entry, in line where every user fault
// passes (the handler in arch/x86/mm/fault.cpp, and mm_handle_fault in
// mm/memory.cpp, the same steps for the callers that pin user pages).
// Every other case continues out of line in mm/memory.cpp with the same
// steps in the same order.
#pragma once
#include <zuvex/bug.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/spinlock.h>

inline pgd_t* mm_pgd_entry(mm_struct* mm, unsigned long addr) { return &mm->page_dir[pgd_index(addr)]; }
inline pte_t* pgd_table(pgd_t d) { return __va<pte_t>(d & PAGE_MASK); }

// The reverse map's record of a new anonymous page, in line in the faults
// that install one (every anonymous fault passes here).  The page is one
// of order 0 that the caller allocated, its own head page.  Under the
// page-table lock of the area's address space, which every caller takes
// to install the entry: its preemption section covers the page's queueing
// for the LRU.
inline void rmap_add_new_anon_page(page* p, vm_area_struct* v, unsigned long addr, mm_struct* mm)
	__must_hold(&mm->page_table_lock)
{
	// Read once: the page's stores below could alias it for the compiler.
	::anon_vma* av = v->anon_vma;
	BUG_ON(!av);
	page_set(p, PAGE_SWAP_BACKED);
	p->mapcount = 0;
	p->mapping_ptr = reinterpret_cast<mapping*>(reinterpret_cast<unsigned long>(av) + 1);
	p->index = ((addr - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff;
	inc_zone_page_state(p, NR_ANON_PAGES);
	// Each list a constant.
	if (v->vm_flags & VM_MLOCKED)
		lru_queue_new_page_preempt_off(p, LRU_UNEVICTABLE);
	else
		lru_queue_new_page_preempt_off(p, LRU_ACTIVE_ANON);
}

// What a fault's result asks of whoever took the fault.  Out of memory
// comes first when both error bits are set; an error bit that is neither
// is a kernel bug, never mistaken for a bus error.
enum class fault_outcome : u8 { done, out_of_memory, bus_error, kernel_bug };

[[nodiscard]] constexpr fault_outcome fault_result_outcome(unsigned r)
{
	if (!(r & FAULT_ERROR))
		return fault_outcome::done;
	if (r & FAULT_OUT_OF_MEMORY)
		return fault_outcome::out_of_memory;
	if (r & FAULT_BUS_ERROR)
		return fault_outcome::bus_error;
	return fault_outcome::kernel_bug;
}

inline constexpr gfp_t GFP_USER_PAGE = GFP_HIGHUSER | GFP_KIND_MOVABLE;

inline pte_t make_pte(page* p, u32 prot)
{
	if (prot & _PAGE_PRESENT)
		prot = pte_flags_supported(prot);
	return static_cast<pte_t>(page_frame_phys(p)) | prot;
}

// A huge area, or a directory entry without a page table (4 MiB or none).
[[gnu::regparm(3)]] unsigned mm_fault_without_table(mm_struct* mm, vm_area_struct* v, unsigned long addr, int write,
	pgd_t* pgd);
// Any entry but an empty one of an area without a fault operation: e is
// the entry as first read.
[[gnu::regparm(3)]] unsigned mm_fault_at_entry(mm_struct* mm, vm_area_struct* v, unsigned long addr, int write,
	pte_t* ptep, pte_t e);

// The anonymous fault on the empty entry ptep of v at addr.  The area's
// own address space is read where it is used rather than kept across the
// allocation and the charge, which leaves the registers to the area, the
// address, the entry and the page.
[[gnu::always_inline]] inline unsigned do_anonymous_fault(vm_area_struct* v, unsigned long addr, pte_t* ptep)
{
	if (anon_vma_ensure(v))
		return FAULT_OUT_OF_MEMORY;
	page* p = alloc_page(GFP_USER_PAGE | GFP_ZERO_FILL);
	if (!p)
		return FAULT_OUT_OF_MEMORY;
	if (memcg_charge_fresh_page(p, v->vm_owner, GFP_KERNEL)) {
		put_page(p);
		return FAULT_OUT_OF_MEMORY;
	}
	page_set(p, PAGE_UPTODATE);
	pte_t e = make_pte(p, v->vm_prot_bits) | _PAGE_DIRTY;
	if (v->vm_flags & VM_PERM_WRITE)
		e |= _PAGE_RW;
	spin_guard ptl(&v->vm_owner->page_table_lock);
	if (*ptep) [[unlikely]] {
		// Another fault filled the entry meanwhile.
		ptl.unlock();
		memcg_uncharge_page(p);
		put_page(p);
		return 0;
	}
	v->vm_owner->rss_anon++;
	rmap_add_new_anon_page(p, v, addr, v->vm_owner);
	*ptep = e;
	return 0;
}

// mm_handle_fault's steps: the task set running, the fault event counted,
// a huge area handed on, the directory entry, the table entry.  Write is
// the write flag or anything that converts to it: the processor's handler
// hands its error code over, read only where the flag is wanted (the
// anonymous fault has no use for it).
template <typename Write>
[[gnu::always_inline]] inline unsigned mm_fault_core(mm_struct* mm, vm_area_struct* v, unsigned long addr, Write write)
{
	__set_current_state(TASK_RUNNING);
	count_vm_event(PGFAULT);
	pgd_t* pgd = mm_pgd_entry(mm, addr);
	// A huge area, a 4 MiB entry and a missing table leave the line here.
	if ((v->vm_flags & VM_HUGE_PAGES) || (*pgd & (_PAGE_PRESENT | _PAGE_PSE)) != _PAGE_PRESENT) [[unlikely]]
		return mm_fault_without_table(mm, v, addr, write, pgd);
	pte_t* ptep = pgd_table(*pgd) + pte_index(addr);
	pte_t e = *ptep;
	if (!e && !(v->vm_ops && v->vm_ops->fault)) [[likely]]
		return do_anonymous_fault(v, addr, ptep);
	return mm_fault_at_entry(mm, v, addr, write, ptep, e);
}
