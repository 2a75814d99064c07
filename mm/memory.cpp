// The page-fault core: page tables on demand, anonymous zero-filled pages,
// file pages through the area's fault operation, copy-on-write; and the
// helpers that read and report user page-table entries.
#include <zuvex/hugetlb.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm.h>
#include <zuvex/mm_fault.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/ratelimit.h>
#include <zuvex/sched.h>
#include <zuvex/uaccess.h>
#include <zuvex/writeback.h>
#include "mm_internal.h"


namespace {

// Resolves a user page fault by walking from the directory to the page-table entry and choosing a
// handler from the entry's state: an empty or file-offset entry is filled in, while a write to a
// present read-only entry goes to do_wp_fault. Entries are shared state changed under the mm's
// page_table_lock. Work that can sleep runs with that lock dropped, so handlers remember the entry
// value they started from and install only if it still matches; otherwise they undo their work and
// let the access fault again. A mapped page's reference belongs to its entry.
rate_limit_record bad_map_limit = { 60 * 1000, 60, 0, 0, 0 };

bool mm_is_active(mm_struct* mm) { return current->running_mm == mm; }

} // namespace

// Never creates a table: null means that the directory entry is absent or is a 4 MiB mapping,
// which has no entries to point at. The lock is not taken here.
pte_t* mm_pte_lookup(mm_struct* mm, unsigned long addr)
{
	pgd_t d = *mm_pgd_entry(mm, addr);
	if (!(d & _PAGE_PRESENT) || (d & _PAGE_PSE))
		return nullptr;
	return pgd_table(d) + pte_index(addr);
}

void mm_flush_tlb(mm_struct* mm)
{
	if (mm_is_active(mm)) {
		unsigned long cr3;
		// Reloading cr3 with its own value drops the non-global translations. An mm that is not
		// loaded is skipped.
		asm volatile("movl %%cr3, %0; movl %0, %%cr3" : "=r"(cr3) : : "memory");
	}
}

void mm_flush_tlb_page(mm_struct* mm, unsigned long addr)
{
	if (mm_is_active(mm))
		__flush_tlb_one(addr);
}

// Returns whether entry differs from what is stored, even when nothing was written: with dirty
// zero a differing entry is left alone and 1 still comes back. mm_fault_at_entry relies on this to
// tell a spurious write fault from a real change.
int pte_update_access_flags(vm_area_struct* v, unsigned long addr, pte_t* ptep, pte_t entry, int dirty)
{
	int changed = *ptep != entry;
	if (changed && dirty) {
		*ptep = entry;
		mm_flush_tlb_page(v->vm_owner, addr);
	}
	return changed;
}

int mm_pte_table_install(mm_struct* mm, pgd_t* pgd, unsigned long addr)
{
	page* p = pte_page_alloc_user(mm, addr);
	if (!p)
		return -ENOMEM;
	spin_lock(&mm->page_table_lock);
	// The table was allocated before taking the lock, so another task may have filled the slot
	// meanwhile. The loser keeps p non-null, frees it below and still returns 0, since a table is
	// there either way.
	if (!*pgd) {
		mm->pte_table_count++;
		*pgd = static_cast<pgd_t>(page_frame_phys(p)) | PDE_TABLE;
		p = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	if (p)
		pte_page_free_user(p);
	return 0;
}

// --- reports -------------------------------------------------------------

void pgd_report_bad(pgd_t* pgd, int line)
{
	printk("%s:%d: bad pgd %08lx.\n", "mm/memory", line, static_cast<unsigned long>(*pgd));
	*pgd = 0;
}

void pte_report_bad_map(vm_area_struct* v, unsigned long addr, pte_t e, page* p)
{
	if (!__ratelimit(&bad_map_limit))
		return;
	printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08lx\n", current->comm, static_cast<unsigned long>(e));
	if (p)
		printk(KERN_ALERT "page:%p flags:%08lx count:%d mapcount:%d\n", static_cast<void*>(p),
			static_cast<unsigned long>(p->flags), p->count, p->mapcount);
	// The index is the file page that a linear mapping would have here: an address three pages
	// into an area whose vm_file_pgoff is 5 prints index 8.
	printk(KERN_ALERT "addr:%08lx vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", addr, v->vm_flags,
		static_cast<void*>(v->anon_vma), p ? static_cast<void*>(p->mapping_ptr) : nullptr,
		(addr - v->vm_begin) / PAGE_SIZE + v->vm_file_pgoff);
	print_fault_vma_location(" vma ", v->vm_begin);
}

void print_fault_vma_location(const char* prefix, unsigned long ip)
{
	if (in_atomic() || !current->mm)
		return;
	mm_struct* mm = current->mm;
	// Only a trylock, so a report never sleeps on mmap_sem; the location is left out instead.
	if (!down_read_trylock(&mm->mmap_sem))
		return;
	vm_area_struct* v = find_vma(mm, ip);
	// find_vma returns the first area ending above ip, which may begin after it, hence the check
	// on vm_begin.
	if (v && v->vm_file && v->vm_begin <= ip) {
		const char* name = "?";
		dentry* d = v->vm_file->f_path.dentry;
		if (d && d->d_name.name)
			name = d->d_name.name;
		printk("%s%s[%lx+%lx]", prefix, name, v->vm_begin, v->vm_limit - v->vm_begin);
	}
	up_read(&mm->mmap_sem);
}

// The signal code's name for the same report.
void print_vma_addr(const char* prefix, unsigned long ip)
{
	print_fault_vma_location(prefix, ip);
}

page* pte_to_normal_page_slow(vm_area_struct* v, unsigned long addr, pte_t e)
{
	// A raw-frame entry has no page to count or reference, so null is the normal answer in an area
	// flagged for such frames; elsewhere it is reported as well.
	if (e & PTE_RAW_FRAME) {
		if (!(v->vm_flags & (VM_RAW_FRAMES | VM_MIXED_FRAMES)))
			pte_report_bad_map(v, addr, e, nullptr);
		return nullptr;
	}
	unsigned long pfn = e >> PAGE_SHIFT;
	// Frame numbers from max_mapnr up have no page structure, so pfn_to_page must not be reached
	// with them.
	if (pfn >= max_mapnr) {
		pte_report_bad_map(v, addr, e, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

// --- the shared zero page --------------------------------------------------

namespace {
page* zero_page_ptr;
}

page* zero_page()
{
	if (!zero_page_ptr) {
		zero_page_ptr = alloc_page(GFP_KERNEL | GFP_ZERO_FILL | GFP_MUST_SUCCEED);
		page_set(zero_page_ptr, PAGE_RESERVED);
	}
	return zero_page_ptr;
}

namespace {

// --- write-protect (copy-on-write) faults -------------------------------------

// Entered with the page-table lock held; lets it go on every path.
unsigned do_wp_fault(mm_struct* mm, vm_area_struct* v, unsigned long addr, pte_t* ptep, pte_t orig)
	__releases(mm->page_table_lock)
{
	spin_guard ptl(&mm->page_table_lock, adopt_lock);
	page* old = pte_to_normal_page(v, addr, orig);
	page* dirty_page = nullptr;
	bool reuse = false;
	bool mkwrite_called = false;
	// No page structure stands behind this entry. A shared writable area just gains write
	// permission; a private one falls through to the copy, with no old page to reference or
	// release.
	if (!old) {
		reuse = (v->vm_flags & (VM_PERM_WRITE | VM_PERM_SHARED)) == (VM_PERM_WRITE | VM_PERM_SHARED);
	} else if (page_is_anon(old)) {
		// lock_page can sleep and must not run under the spinlock. The extra reference keeps old
		// alive while the lock is dropped, and the entry is compared again afterwards because it
		// may have changed.
		if (!trylock_page(old)) {
			get_page(old);
			ptl.unlock();
			lock_page(old);
			ptl.lock();
			if (*ptep != orig) {
				unlock_page(old);
				put_page(old);
				return 0;
			}
			put_page(old);
		}
		// This entry itself maps old, so a mapcount of 0 means that no other entry does and the
		// page can be written in place.
		reuse = old->mapcount == 0;
		unlock_page(old);
		if (!reuse)
			get_page(old);   // held across the copy
	} else if ((v->vm_flags & (VM_PERM_WRITE | VM_PERM_SHARED)) == (VM_PERM_WRITE | VM_PERM_SHARED)) {
		if (v->vm_ops && v->vm_ops->page_mkwrite) {
			get_page(old);
			// page_mkwrite may sleep, so it runs without the page-table lock and under a reference
			// of ours.
			ptl.unlock();
			vm_fault_info vmf = { FAULT_ON_WRITE | FAULT_WRITE_NOTIFY, static_cast<u32>(old->index),
				addr & PAGE_MASK, old };
			unsigned r = v->vm_ops->page_mkwrite(v, &vmf);
			if (r & (FAULT_ERROR | FAULT_NO_PAGE)) {
				put_page(old);
				return r;
			}
			if (!(r & FAULT_PAGE_LOCKED)) {
				lock_page(old);
				// A page that lost its mapping while unlocked no longer belongs to the file.
				// Returning 0 lets the access fault again and find the current page.
				if (!old->mapping_ptr) {
					unlock_page(old);
					put_page(old);
					return 0;
				}
			}
			ptl.lock();
			if (*ptep != orig) {
				ptl.unlock();
				unlock_page(old);
				put_page(old);
				return 0;
			}
			unlock_page(old);
			mkwrite_called = true;
		} else {
			get_page(old);
		}
		dirty_page = old;
		reuse = true;
	} else {
		get_page(old);
	}
	if (reuse) {
		// Dirty and accessed are set here in any case, but write permission follows the area's own
		// flag.
		pte_t e = orig | _PAGE_ACCESSED | _PAGE_DIRTY;
		if (v->vm_flags & VM_PERM_WRITE)
			e |= _PAGE_RW;
		(void)pte_update_access_flags(v, addr, ptep, e, 1);
		ptl.unlock();
		if (dirty_page) {
			set_page_dirty_and_balance(dirty_page, mkwrite_called);
			put_page(dirty_page);
			if (v->vm_file)
				file_update_time(v->vm_file);
		}
		return FAULT_WROTE;
	}
	// Copy: old (when present) carries a reference of ours.
	ptl.unlock();
	// Everything up to the relock may sleep or fail without touching the entry, so the oom path
	// has just our reference on old to drop.
	if (anon_vma_ensure(v))
		goto oom;
	{
		page* n = alloc_page(GFP_USER_PAGE);
		if (!n)
			goto oom;
		if (memcg_charge_fresh_page(n, mm, GFP_KERNEL)) {
			put_page(n);
			goto oom;
		}
		if (old) {
			if ((v->vm_flags & VM_MLOCKED) && page_test(old, PAGE_MLOCKED)) {
				lock_page(old);
				page_clear(old, PAGE_MLOCKED);
				page_clear_mlock_state(old);
				unlock_page(old);
			}
			copy_highpage(n, old);
		} else {
			void* d = kmap_atomic(n, KM_USER0);
			// Without a page structure the source is read through the user address itself. If that
			// read fails, the whole new page is cleared so that no stale contents reach the user.
			if (copy_from_user(d, user_ptr<const void>::from_addr(addr & PAGE_MASK), PAGE_SIZE))
				clear_page(d);
			kunmap_atomic(d, KM_USER0);
		}
		page_set(n, PAGE_UPTODATE);
		ptl.lock();
		// The allocation and copy ran unlocked, so the new page goes in only over the entry that
		// was copied from.
		if (*ptep == orig) {
			// The resident counts follow the kind of page: replacing a file page turns rss_file 10
			// and rss_anon 4 into 9 and 5, an anonymous old page changes neither, and a raw frame
			// was not counted before.
			if (old && !page_is_anon(old)) {
				mm->rss_file--;
				mm->rss_anon++;
			} else if (!old) {
				mm->rss_anon++;
			}
			pte_t e = make_pte(n, v->vm_prot_bits) | _PAGE_DIRTY;
			if (v->vm_flags & VM_PERM_WRITE)
				e |= _PAGE_RW;
			*ptep = 0;
			// The entry is emptied and its translation flushed before the new one is stored, so
			// the CPU cannot go on using the old page through a cached translation.
			mm_flush_tlb_page(mm, addr);
			rmap_add_new_anon_page(n, v, addr, mm);
			*ptep = e;
			if (old)
				rmap_remove_page(old);
			ptl.unlock();
			// The new page's allocation reference became the entry's;
			// the old page loses the entry's reference and ours.
			if (old) {
				put_page(old);
				put_page(old);
			}
			return FAULT_WROTE;
		}
		ptl.unlock();
		memcg_uncharge_page(n);
		put_page(n);
		if (old)
			put_page(old);
		return 0;
	}
oom:
	if (old)
		put_page(old);
	return FAULT_OUT_OF_MEMORY;
}

} // namespace

// --- file faults ---------------------------------------------------------------

unsigned vma_fault_in_file_page(mm_struct* mm, vm_area_struct* v, unsigned long addr, pte_t* ptep,
	unsigned long pgoff, unsigned flags, pte_t orig)
{
	// Takes the entry value the caller saw as orig and returns the fault operation's result or an
	// error. From the lock below until the end p stays locked, except around page_mkwrite.
	vm_fault_info vmf = { flags, static_cast<u32>(pgoff), addr & PAGE_MASK, nullptr };
	unsigned ret = v->vm_ops->fault(v, &vmf);
	if (ret & (FAULT_ERROR | FAULT_NO_PAGE))
		return ret;
	page* p = vmf.page;
	if (!(ret & FAULT_PAGE_LOCKED))
		lock_page(p);
	page* install = p;
	bool anon = false;
	page* dirty_page = nullptr;
	bool mkwrite_called = false;
	if (flags & FAULT_ON_WRITE) {
		// A write to a private area maps a copy straight away, which spares a second fault for
		// copy-on-write. The file page p then serves just as the source.
		if (!(v->vm_flags & VM_PERM_SHARED)) {
			anon = true;
			page* n = nullptr;
			if (!anon_vma_ensure(v))
				n = alloc_page(GFP_USER_PAGE);
			if (n && memcg_charge_fresh_page(n, mm, GFP_KERNEL)) {
				put_page(n);
				n = nullptr;
			}
			if (!n) {
				ret = FAULT_OUT_OF_MEMORY;
				unlock_page(p);
				put_page(p);
				return ret;
			}
			if ((v->vm_flags & VM_MLOCKED) && page_test(p, PAGE_MLOCKED)) {
				page_clear(p, PAGE_MLOCKED);
				page_clear_mlock_state(p);
			}
			copy_highpage(n, p);
			page_set(n, PAGE_UPTODATE);
			install = n;
		} else if (v->vm_ops->page_mkwrite) {
			unlock_page(p);
			vm_fault_info w = { FAULT_ON_WRITE | FAULT_WRITE_NOTIFY, static_cast<u32>(pgoff), addr & PAGE_MASK, p };
			unsigned r = v->vm_ops->page_mkwrite(v, &w);
			if (r & (FAULT_ERROR | FAULT_NO_PAGE)) {
				put_page(p);
				return r;
			}
			if (!(r & FAULT_PAGE_LOCKED)) {
				lock_page(p);
				if (!p->mapping_ptr) {
					unlock_page(p);
					put_page(p);
					return 0;
				}
			}
			mkwrite_called = true;
		}
	}
	spin_lock(&mm->page_table_lock);
	bool installed = false;
	// If another task filled the entry first, nothing is counted or mapped, and the cleanup below
	// releases whatever this call had prepared.
	if (*ptep == orig) {
		pte_t e = make_pte(install, v->vm_prot_bits);
		if (flags & FAULT_ON_WRITE) {
			e |= _PAGE_DIRTY;
			if (v->vm_flags & VM_PERM_WRITE)
				e |= _PAGE_RW;
		}
		if (anon) {
			mm->rss_anon++;
			rmap_add_new_anon_page(install, v, addr, mm);
		} else {
			mm->rss_file++;
			rmap_add_file_page(install);
			if (flags & FAULT_ON_WRITE) {
				dirty_page = install;
				// The fault operation's reference becomes the entry's, so a second one is needed
				// to keep the page through the dirtying after the lock is dropped.
				get_page(dirty_page);
			}
		}
		*ptep = e;
		installed = true;
	}
	spin_unlock(&mm->page_table_lock);
	if (anon && !installed) {
		memcg_uncharge_page(install);
		put_page(install);
	}
	if (dirty_page) {
		// Read while the page is still locked, because truncation may clear mapping_ptr once it is
		// unlocked.
		mapping* m = dirty_page->mapping_ptr;
		bool newly = set_page_dirty(dirty_page);
		unlock_page(p);
		put_page(dirty_page);
		if ((mkwrite_called || newly) && m)
			balance_dirty_pages_ratelimited_nr(m, 1);
		if (v->vm_file)
			file_update_time(v->vm_file);
	} else {
		unlock_page(p);
		// When p itself was installed, its reference now belongs to the entry and must stay. A
		// copied or uninstalled p gives it back.
		if (anon || !installed)
			put_page(p);
	}
	return ret;
}

// --- the fault entry point -------------------------------------------------------

unsigned mm_handle_fault(mm_struct* mm, vm_area_struct* v, unsigned long addr, int write)
{
	return mm_fault_core(mm, v, addr, write);
}

// A huge area, or a directory entry without a page table: the rest of the
// walk for the fault core's front.
unsigned mm_fault_without_table(mm_struct* mm, vm_area_struct* v, unsigned long addr, int write, pgd_t* pgd)
{
	if (v->vm_flags & VM_HUGE_PAGES)
		return hugetlb_handle_fault(mm, v, addr, write);
	// A device buffer's 4 MiB entries are never faulted in; one present and
	// allowing the access was a stale translation.
	if (*pgd & _PAGE_PSE)
		return (v->vm_flags & VM_UDRV) && (!write || (*pgd & _PAGE_RW)) ? 0 : FAULT_BUS_ERROR;
	if (!(*pgd & _PAGE_PRESENT) && mm_pte_table_install(mm, pgd, addr))
		return FAULT_OUT_OF_MEMORY;
	pte_t* ptep = pgd_table(*pgd) + pte_index(addr);
	return mm_fault_at_entry(mm, v, addr, write, ptep, *ptep);
}

unsigned mm_fault_at_entry(mm_struct* mm, vm_area_struct* v, unsigned long addr, int write, pte_t* ptep, pte_t e)
{
	if (!pte_present(e)) {
		if (!e) {
			// An area whose page three lies at addr and whose vm_file_pgoff is 2 asks for file
			// page 5. The final 0 is the expected entry value: install only if it is still empty.
			if (v->vm_ops && v->vm_ops->fault)
				return vma_fault_in_file_page(mm, v, addr, ptep,
					((addr - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff, write ? FAULT_ON_WRITE : 0, 0);
			return do_anonymous_fault(v, addr, ptep);
		}
		// A nonlinear entry stores its own file offset, so the page is found from the entry and
		// not from the address.
		if (e & PTE_FILE_OFFSET) {
			if (!(v->vm_flags & VM_NONLINEAR_FILE) || !v->vm_ops || !v->vm_ops->fault) {
				pte_report_bad_map(v, addr, e, nullptr);
				return FAULT_OUT_OF_MEMORY;
			}
			return vma_fault_in_file_page(mm, v, addr, ptep, pte_to_pgoff(e),
				FAULT_NONLINEAR | (write ? FAULT_ON_WRITE : 0), e);
		}
		// No handler exists for other non-present values. If the entry has changed since e was
		// read, 0 retries the access.
		return *ptep == e ? FAULT_OUT_OF_MEMORY : 0;
	}
	spin_lock(&mm->page_table_lock);
	if (*ptep == e && write && !(e & _PAGE_RW))
		return do_wp_fault(mm, v, addr, ptep, e);   // lets the lock go
	spin_guard ptl(&mm->page_table_lock, adopt_lock);
	if (*ptep != e)
		return 0;
	if (write)
		e |= _PAGE_DIRTY;
	e |= _PAGE_ACCESSED;
	// A write fault on an entry that already allows it and needs no change comes from a stale
	// translation; flushing it stops the fault from repeating.
	if (!pte_update_access_flags(v, addr, ptep, e, write) && write)
		mm_flush_tlb_page(mm, addr);
	return 0;
}

// --- user-page lookup --------------------------------------------------------------

page* mm_lookup_user_page(vm_area_struct* v, unsigned long addr, unsigned flags)
{
	mm_struct* mm = v->vm_owner;
	pgd_t d = *mm_pgd_entry(mm, addr);
	if (!(d & _PAGE_PRESENT) || !pgd_good(d)) {
		if (flags & USER_PAGE_ZERO_OK) {
			page* z = zero_page();
			if (flags & USER_PAGE_GET)
				get_page(z);
			return z;
		}
		return nullptr;
	}
	spin_lock(&mm->page_table_lock);
	pte_t* ptep = pgd_table(d) + pte_index(addr);
	pte_t e = *ptep;
	page* p = nullptr;
	if (!pte_present(e))
		goto out;
	if ((flags & USER_PAGE_WRITE) && !(e & _PAGE_RW))
		goto out;
	p = pte_to_normal_page(v, addr, e);
	if (!p) {
		p = ERR_PTR<page>(-EFAULT);
		goto out;
	}
	if (flags & USER_PAGE_GET)
		get_page(p);
	if (flags & USER_PAGE_TOUCH) {
		// A write made through another mapping does not set this entry's dirty bit, so the page is
		// marked directly.
		if ((flags & USER_PAGE_WRITE) && !(e & _PAGE_DIRTY) && !page_test(p, PAGE_DIRTY))
			(void)set_page_dirty(p);
		mark_page_accessed(p);
	}
out:
	spin_unlock(&mm->page_table_lock);
	return p;
}

// On success the caller's reference to p becomes the entry's; on an error p is still the caller's.
// Steps that may sleep come before the lock, and an occupied entry gives -EEXIST with the charge
// undone.
int mm_install_anon_page(vm_area_struct* v, unsigned long addr, page* p)
{
	mm_struct* mm = v->vm_owner;
	if (anon_vma_ensure(v))
		return -ENOMEM;
	pgd_t* pgd = mm_pgd_entry(mm, addr);
	if (!(*pgd & _PAGE_PRESENT) && mm_pte_table_install(mm, pgd, addr))
		return -ENOMEM;
	if (*pgd & _PAGE_PSE)
		return -EEXIST;
	if (memcg_charge_new_page(p, mm, GFP_KERNEL))
		return -ENOMEM;
	page_set(p, PAGE_UPTODATE);
	pte_t e = make_pte(p, v->vm_prot_bits) | _PAGE_DIRTY;
	if (v->vm_flags & VM_PERM_WRITE)
		e |= _PAGE_RW;
	pte_t* ptep = pgd_table(*pgd) + pte_index(addr);
	spin_guard ptl(&mm->page_table_lock);
	if (*ptep) {
		ptl.unlock();
		memcg_uncharge_page(p);
		return -EEXIST;
	}
	mm->rss_anon++;
	rmap_add_new_anon_page(p, v, addr, mm);
	*ptep = e;
	return 0;
}
