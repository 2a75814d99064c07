// Kernel access to user pages: pinning (faulting in where needed), range
// population, copies to and from another task's memory; the drivers'
// helpers that put frames and pages into areas; and the page-table walk.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/vdso.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/hugetlb.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mm_fault.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/uaccess.h>
#include <zuvex/udrv.h>
#include "mm_internal.h"

namespace {

// A failed fault's answer to the caller that pins: out of memory and a
// bus error read from the result as the processor's handler reads them;
// an error bit that is neither is a kernel bug, whatever was pinned.
[[nodiscard]] int fault_error_to_errno(unsigned r)
{
	fault_outcome o = fault_result_outcome(r);
	BUG_ON(o != fault_outcome::out_of_memory && o != fault_outcome::bus_error);
	return o == fault_outcome::out_of_memory ? -ENOMEM : -EFAULT;
}

void count_task_fault(task_struct* t, unsigned r)
{
	if (!t)
		return;
	if (r & FAULT_MAJOR)
		t->maj_flt++;
	else
		t->min_flt++;
}

// The page behind the vDSO's gate area: no area of the address space maps
// it, so it is found through the page tables (the kernel's for the fixed
// slot above user space).
page* gate_page_lookup(mm_struct* mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	pte_t e;
	if (addr >= TASK_SIZE) {
		pte_t* p = kernel_pte_lookup(addr);
		if (!p)
			return nullptr;
		e = *p;
	} else {
		pgd_t d = *mm_pgd_entry(mm, addr);
		if (!(d & _PAGE_PRESENT) || (d & _PAGE_PSE))
			return nullptr;
		e = pgd_table(d)[pte_index(addr)];
	}
	if (!(e & _PAGE_PRESENT) || !pfn_valid(e >> PAGE_SHIFT))
		return nullptr;
	return pfn_to_page(e >> PAGE_SHIFT);
}
// The 4 KiB pieces of a huge-page area from *start, its 4 MiB pages
// faulted in as needed; each piece's reference goes to the huge page's
// head.  Returns the running count, or an error when nothing was pinned.
int hugetlb_pin_pages(task_struct* t, mm_struct* mm, vm_area_struct* v, unsigned flags, page** pages,
	vm_area_struct** vmas, unsigned long* start, int* nr, int i)
{
	bool write = flags & PIN_WRITE;
	bool faulted = false;
	while (*nr && *start < v->vm_limit) {
		if (!(flags & PIN_IGNORE_KILL) && fatal_signal_pending(current))
			return i ? i : -ERESTARTSYS;
		pgd_t* slot = huge_page_entry_lookup(mm, *start);
		pgd_t e = *slot;
		if (!write && !(e & _PAGE_PRESENT) && hugetlb_private_hole(v, *start)) {
			// A read of a hole in a private area: the zero page for
			// every small page of this huge page, nothing allocated
			// (where the file has a page, the fault maps that one).
			page* z = zero_page();
			do {
				if (pages) {
					get_page(z);
					pages[i] = z;
				}
				if (vmas)
					vmas[i] = v;
				i++;
				*start += PAGE_SIZE;
				(*nr)--;
			} while (*nr && *start < v->vm_limit && (*start & ~HPAGE_MASK));
			faulted = false;
			continue;
		}
		if (!(e & _PAGE_PRESENT) || !pmd_is_huge(e) || (write && !(e & _PAGE_RW))) {
			// One fault per huge page: an entry still unusable after
			// it (a forced write to a read-only area) ends the pin.
			if (faulted)
				return i ? i : -EFAULT;
			unsigned r = hugetlb_handle_fault(mm, v, *start, write);
			if (r & FAULT_ERROR) {
				int err = fault_error_to_errno(r);
				return i ? i : err;
			}
			count_task_fault(t, r);
			faulted = true;
			continue;
		}
		page* p = huge_page_follow_pmd(mm, *start, slot, write);
		if (pages) {
			get_page(p);
			pages[i] = p;
		}
		if (vmas)
			vmas[i] = v;
		i++;
		*start += PAGE_SIZE;
		(*nr)--;
		if (!(*start & ~HPAGE_MASK))
			faulted = false;
	}
	return i;
}

} // namespace

int mm_pin_user_pages(task_struct* t, mm_struct* mm, unsigned long start, int nr, unsigned flags, page** pages,
	vm_area_struct** vmas)
{
	if (nr <= 0)
		return 0;
	unsigned long need = (flags & PIN_WRITE) ? (VM_PERM_WRITE | VM_ALLOW_WRITE) : (VM_PERM_READ | VM_ALLOW_READ);
	need &= (flags & PIN_FORCE) ? (VM_ALLOW_READ | VM_ALLOW_WRITE) : (VM_PERM_READ | VM_PERM_WRITE);
	int i = 0;
	do {
		vm_area_struct* v = find_vma_grow_stack(mm, start);
		if (!v && mm_addr_in_gate(mm, start)) {
			if ((flags & (PIN_WRITE | PIN_IGNORE_PERMS)) == PIN_WRITE)
				return i ? i : -EFAULT;
			page* p = gate_page_lookup(mm, start);
			if (!p)
				return i ? i : -EFAULT;
			if (pages) {
				get_page(p);
				pages[i] = p;
			}
			if (vmas)
				vmas[i] = mm_gate_vma(mm);
			i++;
			start += PAGE_SIZE;
			nr--;
			continue;
		}
		if (!v || (v->vm_flags & (VM_DEVICE_IO | VM_RAW_FRAMES)) ||
			(!(flags & PIN_IGNORE_PERMS) && !(v->vm_flags & need)))
			return i ? i : -EFAULT;
		if (v->vm_flags & (VM_HUGE_PAGES | VM_UDRV)) {
			// The user-space driver's buffers pin through their device.
			if (v->vm_flags & VM_UDRV)
				i = udrv_get_user_pages(mm, v, pages, vmas, &start, &nr, i);
			else
				i = hugetlb_pin_pages(t, mm, v, flags, pages, vmas, &start, &nr, i);
			if (i < 0)
				return i;
			continue;
		}
		unsigned lookup = USER_PAGE_TOUCH;
		if (pages)
			lookup |= USER_PAGE_GET;
		if (!(flags & PIN_WRITE) && !(v->vm_flags & (VM_MLOCKED | VM_PERM_SHARED)) &&
			!(v->vm_ops && v->vm_ops->fault))
			lookup |= USER_PAGE_ZERO_OK;
		do {
			if (!(flags & PIN_IGNORE_KILL) && fatal_signal_pending(current))
				return i ? i : -ERESTARTSYS;
			unsigned lf = lookup | ((flags & PIN_WRITE) ? USER_PAGE_WRITE : 0);
			cond_resched();
			page* p;
			while (!(p = mm_lookup_user_page(v, start, lf))) {
				unsigned r = mm_handle_fault(mm, v, start, (lf & USER_PAGE_WRITE) ? 1 : 0);
				if (r & FAULT_ERROR) {
					int err = fault_error_to_errno(r);
					return i ? i : err;
				}
				count_task_fault(t, r);
				// A forced write broke copy-on-write on a read-only
				// area: accept the private copy as it is.
				if ((r & FAULT_WROTE) && !(v->vm_flags & VM_PERM_WRITE))
					lf &= ~USER_PAGE_WRITE;
				cond_resched();
			}
			if (IS_ERR(p))
				return i ? i : static_cast<int>(PTR_ERR(p));
			if (pages)
				pages[i] = p;
			if (vmas)
				vmas[i] = v;
			i++;
			start += PAGE_SIZE;
			nr--;
		} while (nr && start < v->vm_limit);
	} while (nr);
	return i;
}

int get_user_pages(task_struct* t, mm_struct* mm, unsigned long start, int nr, int write, int force,
	page** pages, vm_area_struct** vmas)
{
	return mm_pin_user_pages(t, mm, start, nr, (write ? PIN_WRITE : 0) | (force ? PIN_FORCE : 0), pages, vmas);
}

int get_user_pages_fast(unsigned long start, int nr, int write, page** pages)
{
	mm_struct* mm = current->mm;
	start &= PAGE_MASK;
	unsigned long end = start + static_cast<unsigned long>(nr) * PAGE_SIZE;
	int done = 0;
	if (mm && end > start && end <= current_thread_info()->addr_limit) {
		u32 want = _PAGE_PRESENT | _PAGE_USER | (write ? _PAGE_RW : 0);
		unsigned long f;
		asm volatile("pushfl; popl %0; cli" : "=r"(f) : : "memory");
		for (unsigned long a = start; a < end; a += PAGE_SIZE) {
			pgd_t d = *mm_pgd_entry(mm, a);
			if (!(d & _PAGE_PRESENT) || (d & _PAGE_PSE))
				break;
			pte_t e = pgd_table(d)[pte_index(a)];
			if ((e & (want | PTE_RAW_FRAME)) != want)
				break;
			page* p = pfn_to_page(e >> PAGE_SHIFT);
			get_page(p);
			pages[done++] = p;
		}
		asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
	}
	if (done == nr || !mm)
		return done ? done : (mm ? 0 : -EFAULT);
	down_read(&mm->mmap_sem);
	int r = get_user_pages(current, mm, start + static_cast<unsigned long>(done) * PAGE_SIZE, nr - done, write, 0,
		pages + done, nullptr);
	up_read(&mm->mmap_sem);
	if (done)
		return r > 0 ? done + r : done;
	return r;
}

int mm_fault_in_range(unsigned long start, unsigned long end)
{
	mm_struct* mm = current->mm;
	vm_area_struct* v = find_vma(mm, start);
	if (!v || v->vm_begin > start)
		return -ENOMEM;
	BUG_ON(end > v->vm_limit);
	int nr = static_cast<int>((end - start + PAGE_SIZE - 1) >> PAGE_SHIFT);
	int r = mm_pin_user_pages(current, mm, start, nr, (v->vm_flags & VM_PERM_WRITE) ? PIN_WRITE : 0, nullptr,
		nullptr);
	if (r < 0)
		return r;
	return r == nr ? 0 : -EFAULT;
}

int process_vm_copy_bytes(task_struct* t, unsigned long addr, void* buf, int len, int write)
{
	mm_struct* mm = get_task_mm(t);
	if (!mm)
		return 0;
	auto* b = static_cast<char*>(buf);
	int done = 0;
	down_read(&mm->mmap_sem);
	while (len) {
		page* p;
		int offset = static_cast<int>(addr & ~PAGE_MASK);
		int bytes = static_cast<int>(PAGE_SIZE) - offset;
		if (bytes > len)
			bytes = len;
		int r = mm_pin_user_pages(t, mm, addr, 1, PIN_FORCE | (write ? PIN_WRITE : 0), &p, nullptr);
		if (r <= 0) {
			vm_area_struct* v = find_vma(mm, addr);
			if (!v || v->vm_begin > addr || !v->vm_ops || !v->vm_ops->access)
				break;
			r = v->vm_ops->access(v, addr, b, bytes, write);
			if (r <= 0)
				break;
			bytes = r;
		} else {
			char* k = static_cast<char*>(kmap(p));
			if (write) {
				memcpy(k + offset, b, bytes);
				(void)set_page_dirty_lock(p);
			} else {
				memcpy(b, k + offset, bytes);
			}
			kunmap(p);
			put_page(p);
		}
		len -= bytes;
		b += bytes;
		addr += bytes;
		done += bytes;
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	return done;
}

// --- driver helpers ----------------------------------------------------------

namespace {

// The entry with the page-table lock held, or null (no table) with nothing
// held.
pte_t* page_table_entry_locked(mm_struct* mm, unsigned long addr) __try_acquires(true, mm->page_table_lock)
{
	pgd_t* pgd = mm_pgd_entry(mm, addr);
	if (!*pgd && mm_pte_table_install(mm, pgd, addr))
		return nullptr;
	spin_lock(&mm->page_table_lock);
	return pgd_table(*pgd) + pte_index(addr);
}

// The entry for a frame with an area's protection: the bits of it that the
// processor supports.
inline pte_t frame_pte(unsigned long pfn, u32 prot)
{
	return static_cast<pte_t>(pfn << PAGE_SHIFT) | pte_flags_supported(prot);
}

// Fills the empty entry for addr with what fill() returns, fill run under
// the page-table lock: -ENOMEM without a table, -EBUSY when the entry is
// already in use (fill not run).
template <typename Fill>
[[nodiscard]] int fill_empty_entry(mm_struct* mm, unsigned long addr, Fill fill)
{
	pte_t* ptep = page_table_entry_locked(mm, addr);
	if (!ptep)
		return -ENOMEM;
	spin_guard g(&mm->page_table_lock, adopt_lock);
	if (*ptep)
		return -EBUSY;
	*ptep = fill();
	return 0;
}

int insert_raw_frame(vm_area_struct* v, unsigned long addr, unsigned long pfn, u32 prot)
{
	return fill_empty_entry(v->vm_owner, addr, [=] { return frame_pte(pfn, prot) | PTE_RAW_FRAME; });
}

} // namespace

int remap_pfn_range(vm_area_struct* v, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot)
{
	unsigned long end = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);
	if (addr == v->vm_begin && end == v->vm_limit) {
		v->vm_file_pgoff = pfn;
		v->vm_flags |= VM_RAW_FRAMES | VM_INSERTED_PAGES;
	} else if ((v->vm_flags & (VM_ALLOW_WRITE | VM_PERM_SHARED)) == VM_ALLOW_WRITE) {
		return -EINVAL;
	}
	v->vm_flags |= VM_DEVICE_IO | VM_KEEP_RESIDENT | VM_RAW_FRAMES;
	mm_struct* mm = v->vm_owner;
	for (unsigned long a = addr; a < end; a += PAGE_SIZE, pfn++) {
		pte_t* ptep = page_table_entry_locked(mm, a);
		if (!ptep)
			return -ENOMEM;
		spin_guard g(&mm->page_table_lock, adopt_lock);
		BUG_ON(*ptep);
		*ptep = frame_pte(pfn, prot) | PTE_RAW_FRAME;
	}
	return 0;
}

int vm_insert_page(vm_area_struct* v, unsigned long addr, page* p)
{
	if (addr < v->vm_begin || addr >= v->vm_limit)
		return -EFAULT;
	if (!page_count(p))
		return -EINVAL;
	v->vm_flags |= VM_INSERTED_PAGES;
	if (page_is_anon(p))
		return -EINVAL;
	mm_struct* mm = v->vm_owner;
	return fill_empty_entry(mm, addr, [=] {
		get_page(p);
		mm->rss_file++;
		rmap_add_file_page(p);
		return frame_pte(page_to_pfn(p), v->vm_prot_bits);
	});
}

void vm_remove_inserted_pages(vm_area_struct* v, unsigned long start, unsigned long end)
{
	mm_struct* mm = v->vm_owner;
	for (unsigned long a = start; a < end;) {
		unsigned long next = (a + PGDIR_SIZE) & PGDIR_MASK;
		if (next > end || !next)
			next = end;
		pgd_t* pgd = mm_pgd_entry(mm, a);
		if (!(*pgd & _PAGE_PRESENT) || (*pgd & _PAGE_PSE)) {
			a = next;
			continue;
		}
		spin_guard g(&mm->page_table_lock);
		for (; a < next; a += PAGE_SIZE) {
			pte_t* ptep = pgd_table(*pgd) + pte_index(a);
			pte_t e = *ptep;
			if (!pte_present(e))
				continue;
			*ptep = 0;
			if (!pfn_valid(e >> PAGE_SHIFT) || (e & PTE_RAW_FRAME))
				continue;
			page* p = pfn_to_page(e >> PAGE_SHIFT);
			mm->rss_file--;
			rmap_remove_page(p);
			put_page(p);
		}
	}
	mm_flush_tlb(mm);
}

int vm_insert_pfn(vm_area_struct* v, unsigned long addr, unsigned long pfn)
{
	bool raw = v->vm_flags & VM_RAW_FRAMES, mixed = v->vm_flags & VM_MIXED_FRAMES;
	BUG_ON(raw == mixed);
	BUG_ON(raw && (v->vm_flags & (VM_ALLOW_WRITE | VM_PERM_SHARED)) == VM_ALLOW_WRITE);
	BUG_ON(mixed && pfn_valid(pfn));
	if (addr < v->vm_begin || addr >= v->vm_limit)
		return -EFAULT;
	return insert_raw_frame(v, addr, pfn, v->vm_prot_bits);
}

int vm_insert_mixed(vm_area_struct* v, unsigned long addr, unsigned long pfn)
{
	BUG_ON(!(v->vm_flags & VM_MIXED_FRAMES));
	if (addr < v->vm_begin || addr >= v->vm_limit)
		return -EFAULT;
	return insert_raw_frame(v, addr, pfn, v->vm_prot_bits);
}

int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data)
{
	unsigned long end = addr + size;
	BUG_ON(addr >= end);
	for (unsigned long a = addr; a != end;) {
		unsigned long next = pgd_next(a, end);
		pgd_t* pgd = mm_pgd_entry(mm, a);
		// The kernel's own range gets kernel page tables: a user table
		// would be counted against (and freed with) an address space.
		if (mm == &init_mm) {
			if (!kernel_pte_table_alloc(a))
				return -ENOMEM;
		} else if (!*pgd && mm_pte_table_install(mm, pgd, a)) {
			return -ENOMEM;
		}
		BUG_ON(*pgd & _PAGE_PSE);
		page* table = pfn_to_page(*pgd >> PAGE_SHIFT);
		for (; a != next; a += PAGE_SIZE) {
			int r = fn(pgd_table(*pgd) + pte_index(a), table, a, data);
			if (r)
				return r;
		}
	}
	return 0;
}

// --- walking ----------------------------------------------------------------

int mm_walk_page_tables(unsigned long start, unsigned long end, page_walk_ops* w)
{
	if (start >= end)
		return 0;
	if (!w->walk_mm)
		return -EINVAL;
	for (unsigned long a = start; a != end;) {
		unsigned long next = pgd_next(a, end);
		pgd_t* pgd = mm_pgd_entry(w->walk_mm, a);
		int r = 0;
		if (*pgd & _PAGE_PSE) {
			if (w->visit_pte)
				r = w->visit_pte(pgd, a, next, w);
		} else {
			if (w->visit_pgd)
				r = w->visit_pgd(pgd, a, next, w);
			if (!r && w->visit_pud && (w->visit_pmd || w->visit_pte || w->visit_hole))
				r = w->visit_pud(pgd, a, next, w);
			if (!r && (w->visit_pmd || w->visit_pte)) {
				if (!*pgd || !pgd_good(*pgd)) {
					if (*pgd)
						pgd_report_bad(pgd, __LINE__);
					if (w->visit_hole)
						r = w->visit_hole(a, next, w);
				} else {
					if (w->visit_pmd)
						r = w->visit_pmd(pgd, a, next, w);
					if (!r && w->visit_pte) {
						for (unsigned long x = a; x != next && !r; x += PAGE_SIZE)
							r = w->visit_pte(pgd_table(*pgd) + pte_index(x), x, x + PAGE_SIZE, w);
						cond_resched();
					}
				}
			}
		}
		if (r)
			return r;
		a = next;
	}
	return 0;
}

int vma_lookup_pte_phys(vm_area_struct* v, unsigned long addr, int write, unsigned long* prot, unsigned long* phys)
{
	if (!(v->vm_flags & (VM_DEVICE_IO | VM_RAW_FRAMES)))
		return -EINVAL;
	pgd_t d = *mm_pgd_entry(v->vm_owner, addr);
	if (!pgd_good(d) || pmd_is_huge(d))
		return -EINVAL;
	pte_t e = pgd_table(d)[pte_index(addr)];
	if (!(e & _PAGE_PRESENT) || (write && !(e & _PAGE_RW)))
		return -EINVAL;
	*prot = e & ~PAGE_MASK;
	*phys = e & PAGE_MASK;
	return 0;
}

namespace {

// Device memory wants whole aligned words where it can get them.
void copy_io(volatile char* dst, const volatile char* src, int len)
{
	while (len >= 4 && !(reinterpret_cast<unsigned long>(dst) & 3) && !(reinterpret_cast<unsigned long>(src) & 3)) {
		*reinterpret_cast<volatile u32*>(dst) = *reinterpret_cast<const volatile u32*>(src);
		dst += 4;
		src += 4;
		len -= 4;
	}
	while (len-- > 0)
		*dst++ = *src++;
}

} // namespace

int vma_access_phys(vm_area_struct* v, unsigned long addr, void* buf, int len, int write)
{
	unsigned long prot, phys;
	if (len <= 0 || vma_lookup_pte_phys(v, addr, write, &prot, &phys))
		return -EINVAL;
	unsigned long offset = addr & ~PAGE_MASK;
	if (static_cast<unsigned long>(len) > PAGE_SIZE - offset)
		len = static_cast<int>(PAGE_SIZE - offset);
	void* map = ioremap_prot(phys, PAGE_SIZE, prot);
	if (!map)
		return -EINVAL;
	auto* io = static_cast<volatile char*>(map) + offset;
	if (write)
		copy_io(io, static_cast<const char*>(buf), len);
	else
		copy_io(static_cast<char*>(buf), io, len);
	iounmap(map);
	return len;
}
