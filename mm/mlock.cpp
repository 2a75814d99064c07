// Memory locking: the right to lock, the page-level mlocked state and the
// locking of an area's pages.
#include <zuvex/capability.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include "mm_internal.h"

// Decides who may lock memory and keeps PAGE_MLOCKED in step with the zone's NR_MLOCK count.
// Locking an area faults its pages in and marks them; unlocking clears the area's flag first, then
// visits the mapped pages. The page bit is changed under the page lock.
int can_do_mlock()
{
	if (capable(CAP_IPC_LOCK))
		return 1;
	return rlimit_current(RLIMIT_MEMLOCK) != 0;
}

void page_mlock(page* p)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	if (page_test(p, PAGE_MLOCKED))
		return;
	page_set(p, PAGE_MLOCKED);
	inc_zone_page_state(p, NR_MLOCK);
	count_vm_event(UNEVICTABLE_PGMLOCKED);
}

// Adjusts the counters alone; callers clear PAGE_MLOCKED themselves beforehand, under the page
// lock.
void page_clear_mlock_state(page* p)
{
	dec_zone_page_state(p, NR_MLOCK);
	count_vm_event(UNEVICTABLE_PGCLEARED);
}

unsigned long vma_mlock_pages(vm_area_struct* v, unsigned long start, unsigned long end)
{
	BUG_ON(!(v->vm_flags & VM_MLOCKED));
	unsigned long pages = (end - start) >> PAGE_SHIFT;
	if (v->vm_flags & (VM_DEVICE_IO | VM_RAW_FRAMES)) {
		v->vm_flags &= ~VM_MLOCKED;
		return pages;
	}
	if (v->vm_flags & (VM_FIXED_SIZE | VM_KEEP_RESIDENT | VM_HUGE_PAGES)) {
		(void)mm_fault_in_range(start, end);
		v->vm_flags &= ~VM_MLOCKED;
		return pages;
	}
	mm_struct* mm = v->vm_owner;
	// Private writable areas are faulted for write, so the private copy is locked rather than a
	// page the next write would replace. Shared ones are not, which avoids dirtying them.
	bool write = (v->vm_flags & (VM_PERM_WRITE | VM_PERM_SHARED)) == VM_PERM_WRITE;
	for (unsigned long a = start; a < end; a += PAGE_SIZE) {
		page* p;
		int r = mm_pin_user_pages(current, mm, a, 1, (write ? PIN_WRITE : 0) | PIN_FORCE, &p, nullptr);
		// Returns the pages left undone: stopping at the third of four gives 2.
		if (r <= 0)
			return (end - a) >> PAGE_SHIFT;
		if (p != zero_page()) {
			lock_page(p);
			page_mlock(p);
			unlock_page(p);
		}
		put_page(p);
	}
	return 0;
}

void vma_munlock_pages_all(vm_area_struct* v, unsigned long start, unsigned long end)
{
	v->vm_flags &= ~VM_MLOCKED;
	mm_struct* mm = v->vm_owner;
	for (unsigned long a = start; a < end; a += PAGE_SIZE) {
		pte_t* ptep = mm_pte_lookup(mm, a);
		if (!ptep || !pte_present(*ptep))
			continue;
		page* p = pte_to_normal_page(v, a, *ptep);
		if (!p || !page_test(p, PAGE_MLOCKED))
			continue;
		lock_page(p);
		// The flag is tested again because the earlier test ran without the page lock.
		if (rmap_try_to_munlock(p) != 3 && page_test(p, PAGE_MLOCKED)) {
			page_clear(p, PAGE_MLOCKED);
			dec_zone_page_state(p, NR_MLOCK);
			count_vm_event(UNEVICTABLE_PGMUNLOCKED);
		}
		unlock_page(p);
	}
}
