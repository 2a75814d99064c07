// Protection changes: mprotect splits and merges areas and rewrites the
// present entries of the range.
#include <asm/pgtable.h>
#include <zuvex/hugetlb.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/personality.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/syscalls.h>
#include <zuvex/udrv.h>
#include "mm_internal.h"

namespace {
// Changes the access rights of a range of user addresses, one area at a time, with the address
// space's mmap_sem held for writing. The system call checks its arguments, finds the first area
// and walks on through adjacent ones. For each piece the commit charge is taken first, then the
// area is merged or split to fit, then its flags and page-table entries are rewritten. The prev
// pointer links the rounds: it ends each one at the area just handled, and the walk goes on from
// its successor.
constexpr u32 PTE_PROT_BITS = 0x00000D87;   // taken from the new protection
}

void vma_change_pte_protection(vm_area_struct* v, unsigned long start, unsigned long end, u32 prot,
	int dirty_accountable)
{
	BUG_ON(start >= end);
	mm_struct* mm = v->vm_owner;
	u32 newbits = prot & PTE_PROT_BITS;
	if (prot & _PAGE_PRESENT)
		newbits = pte_flags_supported(newbits);
	for (unsigned long a = start; a < end;) {
		// Ends the step at the next directory slot, so one table serves the whole inner loop. With
		// a 4 MiB PGDIR_SIZE, 0x00401000 gives 0x00800000; in the topmost slot the sum wraps to 0,
		// which the test below turns into end.
		unsigned long next = (a + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		if (next > end || !next)
			next = end;
		pgd_t* pgd = mm_pgd_entry(mm, a);
		if (!*pgd) {
			a = next;
			continue;
		}
		if (!pgd_good(*pgd)) {
			pgd_report_bad(pgd, __LINE__);
			a = next;
			continue;
		}
		spin_lock(&mm->page_table_lock);
		for (; a < next; a += PAGE_SIZE) {
			pte_t* ptep = pgd_table(*pgd) + pte_index(a);
			pte_t e = *ptep;
			if (!pte_present(e))
				continue;
			*ptep = 0;
			pte_t n = (e & ~PTE_PROT_BITS) | newbits;
			// A page already dirty has been accounted, so its next store needs no fault to report
			// it and write access can be given at once.
			if (dirty_accountable && (n & _PAGE_DIRTY))
				n |= _PAGE_RW;
			*ptep = n;
		}
		spin_unlock(&mm->page_table_lock);
	}
	// Cached translations still carry the old rights until this flush, so it must follow the last
	// rewritten entry.
	mm_flush_tlb(mm);
}

int vma_apply_protection(vm_area_struct* v, vm_area_struct** pprev, unsigned long start, unsigned long end,
	unsigned long newflags)
{
	mm_struct* mm = v->vm_owner;
	mm_map_lock_of_current(mm);
	unsigned long oldflags = v->vm_flags;
	long pages = static_cast<long>((end - start) >> PAGE_SHIFT);
	// Even with nothing to change, pprev must be set: the caller finds the next area through it.
	if (newflags == oldflags) {
		*pprev = v;
		return 0;
	}
	unsigned long charged = 0;
	// Only a private area that was neither writable nor charged pays here. The charged flag
	// outlives a later loss of write access, so making the area writable again does not charge it
	// twice.
	if ((newflags & VM_PERM_WRITE) &&
		!(oldflags & (VM_COMMIT_CHARGED | VM_PERM_WRITE | VM_HUGE_PAGES | VM_PERM_SHARED | VM_NO_COMMIT_CHARGE))) {
		if (security_vm_may_commit(mm, pages))
			return -ENOMEM;
		charged = static_cast<unsigned long>(pages);
		newflags |= VM_COMMIT_CHARGED;
	}
	// May replace v, so flags are stored only afterwards. On failure the area keeps its old flags
	// and the charge is returned.
	if (int err = vma_merge_or_split(mm, *pprev, &v, start, end, newflags)) {
		vm_unacct_memory(static_cast<long>(charged));
		return err;
	}
	*pprev = v;
	v->vm_flags = newflags;
	u32 keep = v->vm_prot_bits & ~0xfffu;
	v->vm_prot_bits = vm_get_page_prot(newflags) | keep;
	int dirty_accountable = 0;
	if (vma_needs_write_notify(v)) {
		v->vm_prot_bits = vm_get_page_prot(newflags & ~VM_PERM_SHARED) | keep;
		dirty_accountable = 1;
	}
	if (v->vm_flags & VM_HUGE_PAGES) {
		hugetlb_set_range_protection(v, start, end, v->vm_prot_bits);
	} else if (v->vm_flags & VM_UDRV) {
		udrv_change_protection(v, start, end, v->vm_prot_bits);
	} else {
		vma_change_pte_protection(v, start, end, v->vm_prot_bits, dirty_accountable);
	}
	mm_account_vm_stats(mm, oldflags, v->vm_file, -pages);
	mm_account_vm_stats(mm, newflags, v->vm_file, pages);
	return 0;
}

asmlinkage long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	// A length close to the maximum wraps to 0 here; end then equals start and the call fails with
	// -ENOMEM.
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;
	if ((prot & PROT_READ) && (current_personality() & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	unsigned long reqprot = prot;
	unsigned long newbits = prot & (VM_PERM_READ | VM_PERM_WRITE | VM_PERM_EXEC);
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	long err;
	vm_area_struct* prev;
	vm_area_struct* v = find_vma_and_prev(mm, start, &prev);
	err = -ENOMEM;
	if (!v)
		goto out;
	if (grows & PROT_GROWSDOWN) {
		if (v->vm_begin >= end)
			goto out;
		start = v->vm_begin;
		err = -EINVAL;
		if (!(v->vm_flags & VM_STACK_DOWN))
			goto out;
	} else {
		if (v->vm_begin > start)
			goto out;
		if (grows & PROT_GROWSUP) {
			end = v->vm_limit;
			err = -EINVAL;
			if (!(v->vm_flags & VM_STACK_UP))
				goto out;
		}
	}
	// When the range starts inside v, the part of v below start becomes the predecessor of the
	// piece to change.
	if (start > v->vm_begin)
		prev = v;
	for (unsigned long nstart = start;;) {
		unsigned long newflags = newbits | (v->vm_flags & ~(VM_PERM_READ | VM_PERM_WRITE | VM_PERM_EXEC));
		// A permission bit needs its allow bit (4 bits higher).
		if ((newflags & ~(newflags >> 4)) & (VM_PERM_READ | VM_PERM_WRITE | VM_PERM_EXEC)) {
			err = -EACCES;
			goto out;
		}
		err = security_file_may_mprotect(v, reqprot, prot);
		if (err)
			goto out;
		unsigned long tmp = v->vm_limit < end ? v->vm_limit : end;
		mm_map_lock_as_current(mm);
		err = vma_apply_protection(v, &prev, nstart, tmp, newflags);
		if (err)
			goto out;
		nstart = tmp;
		// A merge may have carried the area past tmp; what it absorbed already has the wanted
		// flags and is skipped.
		if (nstart < prev->vm_limit)
			nstart = prev->vm_limit;
		if (nstart >= end)
			goto out;
		v = prev->vm_succ;
		// A hole ends the walk with -ENOMEM, but the areas before it keep their new protection.
		if (!v || v->vm_begin != nstart) {
			err = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&mm->mmap_sem);
	return err;
}
