// The mapping system calls that are thin layers over the cores: mmap in its
// two forms, msync, the locking calls, madvise and mincore.
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/readahead.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "mm_internal.h"

// --- mmap ---------------------------------------------------------------

asmlinkage long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	unsigned long fd, unsigned long pgoff)
{
	// Both bits are dropped silently rather than refused, so a caller that passes them gets the
	// same mapping as one that does not.
	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
	// The reference is held until return, past up_write, so the file stays alive for the whole of
	// do_mmap_pgoff; a new area takes its own in mm_map_region. An anonymous mapping leaves f
	// empty and ignores fd.
	file_ref f;
	if (!(flags & MAP_ANONYMOUS)) {
		f = fget_ref(static_cast<unsigned>(fd));
		if (!f)
			return -EBADF;
	}
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	mm_map_lock_as_current(mm);
	unsigned long r = do_mmap_pgoff(f.get(), addr, len, prot, flags, pgoff);
	up_write(&mm->mmap_sem);
	return static_cast<long>(r);
}

// The old call's argument block: the six arguments in user memory.
struct old_mmap_args {
	unsigned long addr, len, prot, flags, fd, offset;
};
// User programs fill this block themselves as six 4-byte words, 24 bytes in all. A member of
// another size would shift the arguments behind it.
static_assert(sizeof(old_mmap_args) == 24);

asmlinkage long sys_old_mmap(user_ptr<const old_mmap_args> arg)
{
	old_mmap_args a;
	if (copy_in(&a, arg))
		return -EFAULT;
	// The old call gives the offset in bytes, sys_mmap2 takes it in pages: 0x3000 is passed on as
	// page 3, while 0x3001 falls inside a page and is refused.
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return sys_mmap2(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

// --- msync ----------------------------------------------------------------

asmlinkage long sys_msync(unsigned long start, size_t len, int flags)
{
	constexpr int MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;
	mm_struct* mm = current->mm;
	// Two results are kept apart: error ends the walk at once, while unmapped remembers a hole so
	// that the areas behind it are still handled.
	long error = 0;
	int unmapped = 0;
	rwsem_read_guard map(&mm->mmap_sem);
	vm_area_struct* v = find_vma(mm, start);
	// With areas [0x1000, 0x3000) and [0x5000, 0x6000) and the range 0x1000 to 0x6000, the second
	// round finds start 0x3000 below 0x5000, notes the hole, handles the second area and returns
	// -ENOMEM at the end. File data is written for MS_SYNC alone; without it the walk looks for
	// holes and, under MS_INVALIDATE, locked areas.
	for (;;) {
		if (!v) {
			error = -ENOMEM;
			break;
		}
		// A hole before the area: the range holds an unmapped page.  When
		// the area starts at or past the end, the whole range is one (a
		// caller probing whether an address is mapped asks exactly that).
		if (start < v->vm_begin) {
			unmapped = -ENOMEM;
			start = v->vm_begin;
			if (start >= end)
				break;
		}
		if ((flags & MS_INVALIDATE) && (v->vm_flags & VM_MLOCKED)) {
			error = -EBUSY;
			break;
		}
		file* f = v->vm_file;
		// Moved on before the semaphore is released below, because v must not be read after that.
		start = v->vm_limit;
		if ((flags & MS_SYNC) && f && (v->vm_flags & VM_PERM_SHARED)) {
			// Once the semaphore is let go, another thread may unmap the area and drop its file
			// reference; this one keeps the file alive during the sync.
			file_get(f);
			file_ref held = file_ref::adopt(f);
			map.unlock();
			error = vfs_fsync(f, f->f_path.dentry, 0);
			held.reset();
			if (error || start >= end)
				return error ? error : unmapped;
			map.lock();
			// The area list may have changed during the sync, so the walk resumes from the address
			// and not from the old area pointer.
			v = find_vma(mm, start);
			continue;
		}
		if (start >= end)
			break;
		v = v->vm_succ;
	}
	map.unlock();
	return error ? error : unmapped;
}

// --- locking ----------------------------------------------------------------

namespace {

// v is an area of mm.
int vma_mlock_fixup(mm_struct* mm, vm_area_struct* v, vm_area_struct** pprev, unsigned long start, unsigned long end,
	unsigned long newflags) __must_hold(&mm->mmap_sem)
{
	debug_lock_check(v->vm_owner == mm, "vma_mlock_fixup: an area of another space");
	// Nothing to change, or an area whose pages are not locked this way: it counts as success. The
	// area is not split, so it may reach past end, and mlock_apply_range steps over its full
	// length.
	if (newflags == v->vm_flags || (v->vm_flags & (VM_DEVICE_IO | VM_RAW_FRAMES))) {
		*pprev = v;
		return 0;
	}
	// Fixed-size, resident and huge-page areas are only faulted in.
	if (v->vm_flags & (VM_FIXED_SIZE | VM_KEEP_RESIDENT | VM_HUGE_PAGES)) {
		*pprev = v;
		// These areas do not get VM_MLOCKED, and a failed fault-in is not reported.
		if (newflags & VM_MLOCKED)
			(void)mm_fault_in_range(start, end);
		return 0;
	}
	// On success v may be another area than before: a neighbour that absorbed the range, or the
	// piece cut out at start and end. What follows must use the updated pointer.
	if (int err = vma_merge_or_split(mm, *pprev, &v, start, end, newflags))
		return err;
	*pprev = v;
	// Counted from the range and not from v, since a merged v also holds neighbouring pages that
	// were counted when they were locked.
	long pages = static_cast<long>((end - start) >> PAGE_SHIFT);
	if (newflags & VM_MLOCKED) {
		v->vm_flags = newflags;
		// vma_mlock_pages returns how many pages it could not lock: for 8 pages with 3 left over,
		// mlocked_vm grows by 5.
		pages -= static_cast<long>(vma_mlock_pages(v, start, end));
		mm->mlocked_vm += static_cast<unsigned long>(pages);
	} else {
		vma_munlock_pages_all(v, start, end);
		v->vm_flags = newflags;
		mm->mlocked_vm -= static_cast<unsigned long>(pages);
	}
	return 0;
}

int mlock_apply_range(mm_struct* mm, unsigned long start, size_t len, int on) __must_hold(&mm->mmap_sem)
{
	// Widens the range to whole pages at both ends: start 0x1800 with length 0x1000 gives length
	// 0x2000 and start 0x1000, so both touched pages are covered. The length must be computed
	// first, while start still has its offset. A range already rounded by sys_mlock passes
	// unchanged.
	len = (len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) & PAGE_MASK;
	start &= PAGE_MASK;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	vm_area_struct* prev;
	vm_area_struct* v = find_vma_and_prev(mm, start, &prev);
	if (!v || v->vm_begin > start)
		return -ENOMEM;
	// When the range begins inside v, a split leaves the head of v in front of the new piece, so v
	// itself is the predecessor to hand on.
	if (start > v->vm_begin)
		prev = v;
	for (unsigned long nstart = start;;) {
		unsigned long newflags = on ? (v->vm_flags | VM_MLOCKED) : (v->vm_flags & ~VM_MLOCKED);
		unsigned long tmp = v->vm_limit < end ? v->vm_limit : end;
		int err = vma_mlock_fixup(mm, v, &prev, nstart, tmp, newflags);
		if (err)
			return err;
		nstart = tmp;
		// The area just handled may end beyond tmp, after a merge or because it was left unsplit.
		// Going on from its real end keeps the next area's start comparable with nstart.
		if (nstart < prev->vm_limit)
			nstart = prev->vm_limit;
		if (nstart >= end)
			return 0;
		v = prev->vm_succ;
		// A hole ends the walk with -ENOMEM, and the areas before it keep their new state.
		if (!v || v->vm_begin != nstart)
			return -ENOMEM;
	}
}

int mlockall_apply(mm_struct* mm, int flags) __must_hold(&mm->mmap_sem)
{
	constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2;
	// The default is rebuilt on each call, so MCL_CURRENT alone also cancels an earlier
	// MCL_FUTURE. do_mmap_pgoff and do_brk add default_vm_flags to the areas they create.
	mm->default_vm_flags &= ~VM_MLOCKED;
	if (flags & MCL_FUTURE)
		mm->default_vm_flags |= VM_MLOCKED;
	if (!(flags & MCL_CURRENT))
		return 0;
	vm_area_struct* prev = nullptr;
	for (vm_area_struct* v = mm->vma_list; v; v = prev->vm_succ) {
		unsigned long newflags = (flags & MCL_CURRENT) ? (v->vm_flags | VM_MLOCKED) : (v->vm_flags & ~VM_MLOCKED);
		(void)vma_mlock_fixup(mm, v, &prev, v->vm_begin, v->vm_limit, newflags);
	}
	return 0;
}

} // namespace

asmlinkage long sys_mlock(unsigned long start, size_t len)
{
	if (!can_do_mlock())
		return -EPERM;
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	len = (len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) & PAGE_MASK;
	start &= PAGE_MASK;
	// Pages of the range that are locked already are counted a second time. With a limit of 16
	// pages and 10 locked, a request for 8 makes 18 and needs CAP_IPC_LOCK, even if it overlaps
	// the 10.
	unsigned long locked = (len >> PAGE_SHIFT) + mm->mlocked_vm;
	unsigned long lim = rlimit_current(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	long err = -ENOMEM;
	if (locked <= lim || capable(CAP_IPC_LOCK))
		err = mlock_apply_range(mm, start, len, 1);
	up_write(&mm->mmap_sem);
	return err;
}

// Unlocking needs neither the privilege nor the limit check of sys_mlock, and the rounding is left
// to mlock_apply_range.
asmlinkage long sys_munlock(unsigned long start, size_t len)
{
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	long err = mlock_apply_range(mm, start, len, 0);
	up_write(&mm->mmap_sem);
	return err;
}

asmlinkage long sys_mlockall(int flags)
{
	if (!flags || (flags & ~3))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long lim = rlimit_current(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	long err = -ENOMEM;
	// Locking what exists is measured by the whole size of the space. A request for future
	// mappings alone passes here, because do_mmap_pgoff and do_brk check the limit as each mapping
	// is made.
	if (!(flags & 1) || mm->total_vm <= lim || capable(CAP_IPC_LOCK))
		err = mlockall_apply(mm, flags);
	up_write(&mm->mmap_sem);
	return err;
}

asmlinkage long sys_munlockall()
{
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	// Mappings made from now on are no longer locked by default; the loop below deals with the
	// existing ones.
	mm->default_vm_flags &= ~VM_MLOCKED;
	vm_area_struct* prev = nullptr;
	for (vm_area_struct* v = mm->vma_list; v; v = prev->vm_succ)
		(void)vma_mlock_fixup(mm, v, &prev, v->vm_begin, v->vm_limit, v->vm_flags & ~VM_MLOCKED);
	up_write(&mm->mmap_sem);
	return 0;
}

// --- advice ------------------------------------------------------------------

namespace {

// The flag changes of an advice over [start, end) of one area.
// v is an area of mm.
long madvise_behavior(mm_struct* mm, vm_area_struct* v, vm_area_struct** pprev, unsigned long start,
	unsigned long end, int behavior) __must_hold(&mm->mmap_sem)
{
	debug_lock_check(v->vm_owner == mm, "madvise_behavior: an area of another space");
	unsigned long newflags = v->vm_flags;
	switch (behavior) {
	case MADV_NORMAL:
		newflags &= ~(VM_ADVISE_RANDOM | VM_ADVISE_SEQUENTIAL);
		break;
	case MADV_SEQUENTIAL:
		// The two read-pattern bits exclude each other, so setting one clears the other.
		newflags = (newflags & ~VM_ADVISE_RANDOM) | VM_ADVISE_SEQUENTIAL;
		break;
	case MADV_RANDOM:
		newflags = (newflags & ~VM_ADVISE_SEQUENTIAL) | VM_ADVISE_RANDOM;
		break;
	case MADV_DONTFORK:
		// dup_mmap passes over such an area and takes its pages off the child's total_vm.
		newflags |= VM_SKIP_ON_FORK;
		break;
	case MADV_DOFORK:
		// A child sharing a device buffer would give it back a second time.
		if (v->vm_flags & (VM_DEVICE_IO | VM_UDRV))
			return -EINVAL;
		newflags &= ~VM_SKIP_ON_FORK;
		break;
	}
	if (newflags == v->vm_flags) {
		*pprev = v;
		return 0;
	}
	// Cuts or merges so that the new flags apply to [start, end) alone. A shortage of memory
	// becomes -EAGAIN, because sys_madvise uses -ENOMEM to report an unmapped part of the range.
	if (int err = vma_merge_or_split(mm, *pprev, &v, start, end, newflags))
		return err == -ENOMEM ? -EAGAIN : err;
	*pprev = v;
	v->vm_flags = newflags;
	return 0;
}

// The file's pages behind [start, end) freed.  The address space's
// semaphore is let go meanwhile: the file's mutex is taken before it
// elsewhere (a write faulting on its buffer), and the area may be gone
// when it is taken again.
long madvise_remove(vm_area_struct* v, unsigned long start, unsigned long end) __no_lock_analysis
{
	loff_t base = static_cast<loff_t>(v->vm_file_pgoff) << PAGE_SHIFT;
	loff_t offset = static_cast<loff_t>(start - v->vm_begin) + base;
	// The end offset is that of the last byte, inclusive. For an area mapping the file from page 2
	// and a range from 0x1000 to 0x3000 within it, offset is 0x3000 and endoff 0x4fff.
	loff_t endoff = static_cast<loff_t>(end - v->vm_begin) + base - 1;
	file* f = v->vm_file;
	// The area and its reference may disappear while the semaphore is released, so the file needs
	// a reference of its own.
	file_get(f);
	mm_struct* mm = current->mm;
	up_write(&mm->mmap_sem);
	long err = vmtruncate_range(f->f_mapping->host, offset, endoff);
	fput(f);
	// Taken again for sys_madvise, whose guard still expects to hold the write side and releases
	// it at the end.
	down_write(&mm->mmap_sem);
	return err;
}

long madvise_one(vm_area_struct* v, vm_area_struct** pprev, unsigned long start, unsigned long end, int behavior)
{
	switch (behavior) {
	case MADV_WILLNEED: {
		*pprev = v;
		if (!v->vm_file)
			return -EBADF;
		if (v->vm_flags & VM_HUGE_PAGES)
			return 0;
		// The file page behind start: its distance from the area's beginning in pages, plus the
		// file page the area begins with.
		unsigned long first = ((start - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff;
		unsigned long count = readahead_cap_pages((end - start) >> PAGE_SHIFT);
		(void)readahead_submit_window(v->vm_file->f_mapping, v->vm_file, first, count);
		return 0;
	}
	// Empties the page tables and leaves the area in place, which is why the read side of the
	// semaphore is enough. A later touch faults the page in again; private anonymous memory then
	// reads as zeros.
	case MADV_DONTNEED:
		*pprev = v;
		// A device buffer's entries are its only mapping: dropping them
		// would give the buffer back under a live area.
		if (v->vm_flags & (VM_MLOCKED | VM_HUGE_PAGES | VM_RAW_FRAMES | VM_UDRV))
			return -EINVAL;
		(void)vma_unmap_range(v, start, end - start, nullptr);
		return 0;
	case MADV_REMOVE:
		*pprev = nullptr;
		// In a nonlinear area the file offset does not follow from the address, so the arithmetic
		// of madvise_remove would free other pages than those mapped.
		if (v->vm_flags & (VM_MLOCKED | VM_NONLINEAR_FILE | VM_HUGE_PAGES))
			return -EINVAL;
		if (!v->vm_file)
			return -EINVAL;
		// Both bits are required: freeing file pages is a change to the file itself, so a private
		// or read-only area does not qualify.
		if ((v->vm_flags & (VM_PERM_SHARED | VM_PERM_WRITE)) != (VM_PERM_SHARED | VM_PERM_WRITE))
			return -EACCES;
		return madvise_remove(v, start, end);
	default: {
		// The flag changes alone come here, and sys_madvise holds the
		// semaphore for writing for them.
		mm_struct* mm = v->vm_owner;
		rwsem_assert_held_for_writing(&mm->mmap_sem);
		return madvise_behavior(mm, v, pprev, start, end, behavior);
	}
	}
}

} // namespace

asmlinkage long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
	switch (behavior) {
	case MADV_NORMAL:
	case MADV_RANDOM:
	case MADV_SEQUENTIAL:
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_REMOVE:
	case MADV_DONTFORK:
	case MADV_DOFORK:
		break;
	default:
		return -EINVAL;
	}
	if (start & ~PAGE_MASK)
		return -EINVAL;
	size_t len = (len_in + PAGE_SIZE - 1) & PAGE_MASK;
	// A length close to the top of the range wraps to zero when rounded: 0xfffff001 becomes 0. It
	// is refused here, where a true zero length succeeds below.
	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	mm_struct* mm = current->mm;
	// Read-ahead and dropping pages leave the area list as it is. The flag changes may split or
	// merge areas, and MADV_REMOVE releases and retakes the write side.
	bool write = behavior != MADV_WILLNEED && behavior != MADV_DONTNEED;
	rwsem_guard g(&mm->mmap_sem, write);
	long error = -ENOMEM, unmapped = 0;
	vm_area_struct* prev;
	vm_area_struct* v = find_vma_and_prev(mm, start, &prev);
	if (v && start > v->vm_begin)
		prev = v;
	for (;;) {
		error = -ENOMEM;
		if (!v)
			break;
		// A hole does not stop the advice: the areas behind it are still processed and -ENOMEM is
		// returned at the end.
		if (start < v->vm_begin) {
			unmapped = -ENOMEM;
			start = v->vm_begin;
			if (start >= end) {
				error = unmapped;
				break;
			}
		}
		unsigned long tmp = v->vm_limit < end ? v->vm_limit : end;
		error = madvise_one(v, &prev, start, tmp, behavior);
		if (error)
			break;
		start = tmp;
		// A merge may have produced an area that reaches beyond tmp; its remainder has the wanted
		// flags already. prev is null after MADV_REMOVE.
		if (prev && start < prev->vm_limit)
			start = prev->vm_limit;
		error = unmapped;
		if (start >= end)
			break;
		// After MADV_REMOVE the semaphore was released in between, so the next area is looked up
		// by address instead of followed from a pointer.
		v = prev ? prev->vm_succ : find_vma(mm, start);
	}
	return error;
}

// --- residency ---------------------------------------------------------------

asmlinkage long sys_mincore(unsigned long start, size_t len, user_ptr<unsigned char> vec)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (start + len < start || start + len > get_fs())
		return -ENOMEM;
	// One result byte per page begun: a length of 0x1001 yields two.
	unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (!pages)
		return 0;
	if (!access_ok(vec, pages))
		return -EFAULT;
	mm_struct* mm = current->mm;
	unsigned long addr = start;
	while (pages) {
		// Results are gathered in chunks on the stack: 150 pages in one area go out as 64, 64 and
		// 22.
		unsigned char buf[64];
		unsigned long n = pages < sizeof(buf) ? pages : sizeof(buf);
		rwsem_read_guard map(&mm->mmap_sem);
		vm_area_struct* v = find_vma(mm, addr);
		// A hole ends the call with -ENOMEM; the bytes of earlier chunks have already been written
		// to vec.
		if (!v || addr < v->vm_begin)
			return -ENOMEM;
		unsigned long in_area = (v->vm_limit - addr) >> PAGE_SHIFT;
		if (n > in_area)
			n = in_area;
		for (unsigned long i = 0; i < n; i++) {
			unsigned long a = addr + (i << PAGE_SHIFT);
			pte_t* ptep = mm_pte_lookup(mm, a);
			unsigned char r = 0;
			if (ptep && pte_present(*ptep)) {
				r = 1;
			} else if (v->vm_file && (!ptep || !*ptep || pte_is_file(*ptep))) {
				// An entry of a nonlinear mapping carries its own file page number; otherwise the
				// number follows from the address.
				unsigned long idx = (ptep && pte_is_file(*ptep)) ? pte_to_pgoff(*ptep)
										  : ((a - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff;
				page* p = find_get_page(v->vm_file->f_mapping, idx);
				if (p) {
					// A cached page whose data has not been read in yet counts as not resident.
					r = page_test(p, PAGE_UPTODATE) ? 1 : 0;
					put_page(p);
				}
			}
			buf[i] = r;
		}
		// Released before the copy, since writing to vec may fault and the fault handler takes
		// this semaphore itself.
		map.unlock();
		if (copy_to_user(vec, buf, n))
			return -EFAULT;
		vec += n;
		addr += n << PAGE_SHIFT;
		pages -= n;
	}
	return 0;
}

// --- nonlinear file mappings ------------------------------------------------------

asmlinkage long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
	unsigned long pgoff, unsigned long flags)
{
	if (prot)
		return -EINVAL;
	unsigned long end = start + size;
	start &= PAGE_MASK;
	// Rounded down, unlike in the other calls: a trailing part of a page is not remapped, and less
	// than one page is refused.
	size &= PAGE_MASK;
	if (size < PAGE_SIZE || start + size < start)
		return -EINVAL;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff || pgoff + (size >> PAGE_SHIFT) >= (1ul << 29))
		return -EINVAL;
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	long err = -EINVAL;
	vm_area_struct* v = find_vma(mm, start);
	if (!v || !(v->vm_flags & VM_PERM_SHARED) || !(v->vm_flags & VM_NONLINEAR_OK) || !v->vm_file)
		goto out;
	if (v->vm_driver_data && !(v->vm_flags & VM_NONLINEAR_FILE))
		goto out;
	if (end <= start || start < v->vm_begin || end > v->vm_limit)
		goto out;
	if (!(v->vm_flags & VM_NONLINEAR_FILE)) {
		// The request matches the linear layout, so nothing changes. In an area mapping the file
		// from page 0, asking for page 2 at two pages past its beginning ends here.
		if (pgoff == ((start - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff) {
			err = 0;
			goto out;
		}
		mapping* m = v->vm_file->f_mapping;
		if (mapping_accounts_dirty(m)) {
			// Dirty accounting needs linear areas: map the range anew.
			file* f = v->vm_file;
			// mm_map_region unmaps the old range first, which can drop the area's reference to
			// this file.
			file_get(f);
			mm_map_lock_as_current(mm);
			unsigned long r = mm_map_region(f, start, size, flags & MAP_NONBLOCK, v->vm_flags, pgoff);
			fput(f);
			err = mm_result_is_error(r) ? static_cast<long>(r) : 0;
			goto out;
		}
		{
			// Out of the tree and onto the shared nonlinear list as one
			// step for the other users of the file's index.
			index_guard g;
			vma_prio_index_remove(v, mapping_area_index(m));
			v->vm_flags |= VM_NONLINEAR_FILE;
			list_add_tail(&v->vm_file_link.vm_set.list, &m->i_mmap_nonlinear);
		}
	}
	// The old pages leave the range and must be unlocked before they are unmapped. The flag is set
	// again afterwards, so the end of the function locks the new pages.
	if (v->vm_flags & VM_MLOCKED) {
		vma_munlock_pages_all(v, start, start + size);
		v->vm_flags |= VM_MLOCKED;
	}
	for (unsigned long a = start; a < start + size; a += PAGE_SIZE, pgoff++) {
		pgd_t* pgd = mm_pgd_entry(mm, a);
		// If no page table can be had, the pages handled so far stay remapped and the call returns
		// -ENOMEM.
		if (!*pgd && mm_pte_table_install(mm, pgd, a)) {
			err = -ENOMEM;
			goto out;
		}
		spin_lock(&mm->page_table_lock);
		pte_t* ptep = pgd_table(*pgd) + pte_index(a);
		pte_t e = *ptep;
		*ptep = 0;
		if (pte_present(e)) {
			// The stale translation goes before the page reference does; otherwise a processor
			// could still reach the page after it was freed.
			mm_flush_tlb_page(mm, a);
			if (page* p = pte_to_normal_page(v, a, e)) {
				// The dirty bit lived in the entry just cleared, so it is carried over to the page
				// or the change would not be written back.
				if (e & _PAGE_DIRTY)
					(void)set_page_dirty(p);
				rmap_remove_page(p);
				put_page(p);
				mm_update_rss_peak(mm);
				mm->rss_file--;
			}
		}
		*ptep = pgoff_to_pte(pgoff);
		spin_unlock(&mm->page_table_lock);
	}
	err = 0;
	// Each entry now holds just a file page number. Unless MAP_NONBLOCK was given, the pages are
	// brought in at once; a failure here is ignored.
	if (!(flags & MAP_NONBLOCK)) {
		if (v->vm_flags & VM_MLOCKED)
			(void)vma_mlock_pages(v, start, start + size);
		else
			(void)mm_fault_in_range(start, start + size);
	}
out:
	up_write(&mm->mmap_sem);
	return err;
}
