// Creating and removing mappings: the free-range searches, mmap's core,
// munmap and the program break.
#include <zuvex/proc_fs.h>
#include <zuvex/capability.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/mm.h>
#include <zuvex/personality.h>
#include <zuvex/random.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/shmem_fs.h>
#include <zuvex/syscalls.h>
#include "mm_internal.h"

// Turns requests for address ranges into areas linked in an address space, and takes them out
// again. A mapping request is checked and translated into area flags by do_mmap_pgoff, gets its
// address from the finder that mm_choose_mmap_layout installed, and is built by mm_map_region;
// do_brk is the shorter path for the heap. Both clear the target range through do_munmap first.
// The finders keep search_hint and hint_hole_size in the address space, and do_munmap adjusts them
// when it frees a range. The system calls here hold mmap_sem for writing around this work.
int sysctl_legacy_va_layout = 0;
int randomize_va_space = 1;

namespace {

inline file* file_of_mm_area(vm_area_struct* v) { return v->vm_file; }

bool range_is_free(mm_struct* mm, unsigned long addr, unsigned long len)
{
	if (addr + len > TASK_SIZE || addr + len < addr)
		return false;
	// find_vma returns the first area that ends above addr, so it alone decides: the range is free
	// if that area begins at or after the range's end.
	vm_area_struct* v = find_vma(mm, addr);
	return !v || addr + len <= v->vm_begin;
}

// Zero for a null file, so anonymous mappings count as executable here.
int noexec_mount(file* f)
{
	return f && f->f_path.mnt && (f->f_path.mnt->mnt_flags & MOUNT_NOEXEC);
}

} // namespace

// --- free-range search --------------------------------------------------

unsigned long mm_find_free_area_bottomup(file*, unsigned long addr, unsigned long len, unsigned long,
	unsigned long flags)
{
	// A next-fit search: search_hint is where the last one ended, and hint_hole_size is the
	// largest hole passed over below it.
	mm_struct* mm = current->mm;
	if (len > TASK_SIZE)
		return -ENOMEM;
	// Returned without looking at what is mapped there; mm_map_region removes the old areas.
	if (flags & MAP_FIXED)
		return addr;
	if (addr) {
		addr = (addr + PAGE_SIZE - 1) & PAGE_MASK;
		if (range_is_free(mm, addr, len))
			return addr;
	}
	unsigned long start;
	// A length above the largest skipped hole cannot fit below the hint, so the search starts at
	// the hint. Otherwise it starts at the bottom and measures the holes afresh. A new address
	// space has ~0 here and so begins at the bottom.
	if (len > mm->hint_hole_size) {
		start = mm->search_hint;
	} else {
		start = TASK_UNMAPPED_BASE;
		mm->hint_hole_size = 0;
	}
	addr = start;
	for (;;) {
		if (addr + len > TASK_SIZE || addr + len < addr) {
			// A search begun at the hint gets one more pass from the bottom; one begun there has
			// seen the whole range and fails.
			if (start != TASK_UNMAPPED_BASE) {
				addr = start = TASK_UNMAPPED_BASE;
				mm->hint_hole_size = 0;
				continue;
			}
			return -ENOMEM;
		}
		vm_area_struct* v = find_vma(mm, addr);
		if (!v || addr + len <= v->vm_begin) {
			mm->search_hint = addr + len;
			return addr;
		}
		// Remembers the largest hole that was too small: from 0x40003000 to an area at 0x40005000
		// it is 0x2000, which replaces a smaller value.
		if (addr + mm->hint_hole_size < v->vm_begin)
			mm->hint_hole_size = v->vm_begin - addr;
		addr = v->vm_limit;
	}
}

unsigned long mm_find_free_area_topdown(file* f, unsigned long addr0, unsigned long len, unsigned long pgoff,
	unsigned long flags)
{
	mm_struct* mm = current->mm;
	if (len > TASK_SIZE)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr0;
	if (addr0) {
		unsigned long a = (addr0 + PAGE_SIZE - 1) & PAGE_MASK;
		if (range_is_free(mm, a, len))
			return a;
	}
	// A hole at least this large was passed over above the hint, so the search returns to the top.
	if (len <= mm->hint_hole_size) {
		mm->hint_hole_size = 0;
		mm->search_hint = mm->map_base;
	}
	unsigned long addr = mm->search_hint;
	// The quick try directly under the hint: with hint 0xb7000000 and length 0x3000 the candidate
	// is 0xb6ffd000. The comparison keeps the subtraction from wrapping.
	if (addr > len) {
		vm_area_struct* v = find_vma(mm, addr - len);
		if (!v || addr <= v->vm_begin) {
			mm->search_hint = addr - len;
			return addr - len;
		}
	}
	if (mm->map_base >= len) {
		addr = mm->map_base - len;
		for (;;) {
			vm_area_struct* v = find_vma(mm, addr);
			if (!v || addr + len <= v->vm_begin) {
				mm->search_hint = addr;
				return addr;
			}
			if (addr + mm->hint_hole_size < v->vm_begin)
				mm->hint_hole_size = v->vm_begin - addr;
			// There is no room left below this area, and the subtraction that follows would reach
			// zero or wrap.
			if (len >= v->vm_begin)
				break;
			// The next candidate ends exactly where the blocking area begins.
			addr = v->vm_begin - len;
		}
	}
	// Nothing below the base: search upward from the legacy base.
	mm->hint_hole_size = ~0ul;
	// With hint_hole_size at ~0 the bottom-up search starts from TASK_UNMAPPED_BASE. It leaves its
	// own end in search_hint, so both values are reset for the next top-down search.
	mm->search_hint = TASK_UNMAPPED_BASE;
	unsigned long r = mm_find_free_area_bottomup(f, addr0, len, pgoff, flags);
	mm->search_hint = mm->map_base;
	mm->hint_hole_size = ~0ul;
	return r;
}

// Space became free below the hint. Setting the hole size to ~0 makes the next search start at the
// bottom, where it can find that space.
void mm_unmap_area_bottomup_hint(mm_struct* mm, unsigned long addr)
{
	if (addr >= TASK_UNMAPPED_BASE && addr < mm->search_hint) {
		mm->search_hint = addr;
		mm->hint_hole_size = ~0ul;
	}
}

// Raises the hint to the top of the freed gap, so the next search can use it, but not beyond
// map_base.
void mm_unmap_area_topdown_hint(mm_struct* mm, unsigned long addr)
{
	if (addr > mm->search_hint)
		mm->search_hint = addr;
	if (mm->search_hint > mm->map_base)
		mm->search_hint = mm->map_base;
}

void mm_choose_mmap_layout(mm_struct* mm)
{
	unsigned long stack = rlimit_current(RLIMIT_STACK);
	// The bottom-up layout is used on request and for an unlimited stack, whose limit gives no
	// usable gap size.
	if ((current_personality() & ADDR_COMPAT_LAYOUT) || stack == RLIM_INFINITY || sysctl_legacy_va_layout) {
		mm->map_base = TASK_UNMAPPED_BASE;
		mm->area_finder = mm_find_free_area_bottomup;
		mm->unmap_hint_update = mm_unmap_area_bottomup_hint;
		return;
	}
	// The gap holds the stack at its limit.  A randomised stack starts
	// anywhere in the top 8 MiB and the base itself moves up to a MiB
	// either way: without room for both, the base (and the mappings
	// under it) landed at or under the stack, which then could not grow.
	unsigned long gap = stack;
	if (current->flags & PF_RANDOMIZE) {
		unsigned long pad = (STACK_RANDOM_PAGES_MASK + 1 + MMAP_RANDOM_PAGES) * PAGE_SIZE;
		// A very large stack limit could wrap when the padding is added; the unpadded value is
		// kept then and the upper bound below applies.
		gap = gap + pad > gap ? gap + pad : gap;
	}
	if (gap < MMAP_GAP_MIN)
		gap = MMAP_GAP_MIN;
	if (gap > MMAP_GAP_MAX)
		gap = MMAP_GAP_MAX;
	long rnd = 0;
	if (current->flags & PF_RANDOMIZE)
		rnd = static_cast<long>(static_cast<s32>(get_hashed_random_int())) % MMAP_RANDOM_PAGES;
	// The stack limit need not be a multiple of the page size, so the result is rounded. The
	// top-down finder subtracts page-aligned lengths from map_base and relies on it being aligned.
	mm->map_base = (TASK_SIZE - gap - static_cast<unsigned long>(rnd * static_cast<long>(PAGE_SIZE)) + PAGE_SIZE - 1) &
		PAGE_MASK;
	mm->area_finder = mm_find_free_area_topdown;
	mm->unmap_hint_update = mm_unmap_area_topdown_hint;
}

unsigned long get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
	unsigned long flags)
{
	area_finder_t finder = current->mm->area_finder;
	// A file's own finder takes precedence over that of the address space, and its answer passes
	// through the same checks below.
	if (f && f->f_op && f->f_op->get_unmapped_area)
		finder = reinterpret_cast<area_finder_t>(f->f_op->get_unmapped_area);
	if (!finder)
		finder = mm_find_free_area_bottomup;
	unsigned long r = finder(f, addr, len, pgoff, flags);
	if (mm_result_is_error(r))
		return r;
	// Written as a subtraction so that it cannot overflow; this needs len to be at most TASK_SIZE,
	// which do_mmap_pgoff has checked.
	if (r > TASK_SIZE - len)
		return -ENOMEM;
	// A MAP_FIXED address comes through the finders unrounded, so a misaligned one is refused
	// here.
	if (r & ~PAGE_MASK)
		return -EINVAL;
	return r;
}

// --- mmap ------------------------------------------------------------------

unsigned long do_mmap_pgoff(file* f, unsigned long addr, unsigned long len, unsigned long prot,
	unsigned long flags, unsigned long pgoff)
{
	mm_struct* mm = current->mm;
	mm_map_lock_of_current(mm);
	// The security hook gets both the protection asked for and the one in effect after the
	// personality may have added PROT_EXEC.
	unsigned long reqprot = prot;
	if ((prot & PROT_READ) && (current_personality() & READ_IMPLIES_EXEC) && !noexec_mount(f))
		prot |= PROT_EXEC;
	if (!len)
		return -EINVAL;
	// Without MAP_FIXED the address is a mere hint and may be rounded down and lifted to the
	// lowest permitted page.
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = (mmap_min_addr + PAGE_SIZE - 1) & PAGE_MASK;
	}
	// A length near the top of the range wraps to zero when rounded; the test below refuses it
	// with -ENOMEM.
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	if (!len || len > TASK_SIZE)
		return -ENOMEM;
	// Page offset 0xffffffff with a length of one page would wrap to 0.
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return -EOVERFLOW;
	if (mm->vma_count > sysctl_max_map_count)
		return -ENOMEM;
	addr = get_unmapped_area(f, addr, len, pgoff, flags);
	// Tells errors from addresses: a valid result is page-aligned, while a small negative error
	// number has low bits set.
	if (addr & ~PAGE_MASK)
		return addr;
	// The masked prot and map bits are carried over unchanged, so the area flags must use the same
	// bit values for them. The VM_ALLOW bits start out set, and the file cases below take some
	// away.
	unsigned long vm_flags = (prot & 7) | (flags & 0x3900) | mm->default_vm_flags | VM_ALLOW_READ |
		VM_ALLOW_WRITE | VM_ALLOW_EXEC;
	if (flags & MAP_LOCKED) {
		if (!can_do_mlock())
			return -EPERM;
		vm_flags |= VM_MLOCKED;
	}
	// Tests the combined flags, so it also covers mappings that are locked through
	// default_vm_flags without MAP_LOCKED.
	if (vm_flags & VM_MLOCKED) {
		unsigned long lim = rlimit_current(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (mm->mlocked_vm + (len >> PAGE_SHIFT) > lim && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}
	inode* ino = f ? f->f_path.dentry->d_inode : nullptr;
	if (f) {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if ((prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE))
				return -EACCES;
			if (IS_APPEND(ino) && (f->f_mode & FMODE_WRITE))
				return -EACCES;
			// A shared mapping would bypass others' mandatory locks.
			if (inode_mandatory_locking(ino) && locks_foreign_posix_held(ino))
				return -EAGAIN;
			vm_flags |= VM_PERM_SHARED | VM_ALLOW_SHARE;
			// A file not open for writing keeps VM_ALLOW_SHARE but loses VM_PERM_SHARED, so code
			// that tests the latter, such as sys_msync, treats the area as private.
			if (!(f->f_mode & FMODE_WRITE))
				vm_flags &= ~(VM_ALLOW_WRITE | VM_PERM_SHARED);
			// Shared mappings need the read, noexec and mmap-operation checks as well.
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(f->f_mode & FMODE_READ))
				return -EACCES;
			if (noexec_mount(f)) {
				if (vm_flags & VM_PERM_EXEC)
					return -EPERM;
				vm_flags &= ~VM_ALLOW_EXEC;
			}
			// mm_map_region calls this operation without testing for it.
			if (!f->f_op || !f->f_op->mmap)
				return -ENODEV;
			break;
		default:
			return -EINVAL;
		}
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			pgoff = 0;
			vm_flags |= VM_PERM_SHARED | VM_ALLOW_SHARE;
			break;
		case MAP_PRIVATE:
			// Deriving the offset from the address gives adjacent anonymous areas continuous
			// offsets, which lets them merge: 0x40003000 gets page 0x40003. do_brk does the same.
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return -EINVAL;
		}
	}
	int err = security_file_may_mmap(f, reqprot, prot, flags, addr, 0);
	if (err)
		return err;
	return mm_map_region(f, addr, len, flags, vm_flags, pgoff);
}

unsigned long mm_map_region(file* f, unsigned long addr, unsigned long len, unsigned long flags,
	unsigned long vm_flags, unsigned long pgoff)
{
	mm_struct* mm = current->mm;
	mm_map_lock_of_current(mm);
	unsigned long pages = len >> PAGE_SHIFT;
	// Clears the range until no area overlaps it. The old mappings are gone from here on, even if
	// a later step fails.
	for (;;) {
		vm_area_struct* prev;
		rbtree_node** link;
		rbtree_node* parent;
		vm_area_struct* v = vma_find_link(mm, addr, &prev, &link, &parent);
		if (!v || v->vm_begin >= addr + len)
			break;
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}
	// Checked after the unmapping, so that pages just removed no longer count in total_vm.
	if (!vma_may_expand(mm, pages))
		return -ENOMEM;
	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != 2)
		vm_flags |= VM_NO_COMMIT_CHARGE;
	unsigned long charged = 0;
	// Only a private writable mapping without VM_NO_COMMIT_CHARGE is charged: the comparison
	// requires the write bit set and the other two clear.
	if ((vm_flags & (VM_NO_COMMIT_CHARGE | VM_PERM_SHARED | VM_PERM_WRITE)) == VM_PERM_WRITE) {
		if (security_vm_may_commit(mm, pages))
			return -ENOMEM;
		charged = pages;
		vm_flags |= VM_COMMIT_CHARGED;
	}
	vm_area_struct* prev;
	rbtree_node** link;
	rbtree_node* parent;
	(void)vma_find_link(mm, addr, &prev, &link, &parent);
	// A range continuing the previous area (same file and offsets, same
	// flags) extends it.
	vm_area_struct* v = vma_try_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, pgoff);
	if (!v) {
		v = vm_area_alloc(mm, addr, addr + len, vm_flags, pgoff);
		if (!v) {
			vm_unacct_memory(static_cast<long>(charged));
			return -ENOMEM;
		}
		bool denied = false;
		if (f) {
			int err = 0;
			if (vm_flags & (VM_STACK_DOWN | VM_STACK_UP))
				err = -EINVAL;
			if (!err && (vm_flags & VM_WRITE_DENIED)) {
				// Writers are kept out while the file's mmap operation runs; this denial is lifted
				// after the area is linked, or on failure.
				err = inode_deny_writers(f);
				denied = !err;
			}
			if (!err) {
				// This reference belongs to the area, apart from the one the caller holds.
				file_get(f);
				v->vm_file = f;
				err = f->f_op->mmap(f, v);
				// Undoes the steps above, including page-table entries the operation may have set
				// up before it failed; they must be gone before the area is freed.
				if (err) {
					if (denied)
						inode_allow_writers(f);
					v->vm_file = nullptr;
					fput(f);
					mm_unmap_region(mm, v, prev, v->vm_begin, v->vm_limit);
				}
			}
			if (err) {
				vm_area_free(v);
				vm_unacct_memory(static_cast<long>(charged));
				return static_cast<unsigned long>(err);
			}
			if (vm_flags & VM_EXEC_IMAGE)
				mm_exe_file_vma_added(mm);
		} else if (vm_flags & VM_PERM_SHARED) {
			// Shared anonymous memory needs a common backing object, which shmem supplies.
			int err = shmem_setup_zero_mapping(v);
			if (err) {
				vm_area_free(v);
				vm_unacct_memory(static_cast<long>(charged));
				return static_cast<unsigned long>(err);
			}
		}
		// The file's mmap operation may have changed the area, so its values are read back and
		// replace the ones requested.
		addr = v->vm_begin;
		pgoff = v->vm_file_pgoff;
		vm_flags = v->vm_flags;
		// Page protection as for a private mapping makes the first write to a page fault, so that
		// the write is noticed.
		if (vma_needs_write_notify(v))
			v->vm_prot_bits = vm_get_page_prot(vm_flags & ~VM_PERM_SHARED);
		(void)vma_find_link(mm, addr, &prev, &link, &parent);
		// The position was searched again just above, because the area's address may have changed.
		// Lookups find the area from this point, when it is fully set up.
		mm_link_vma(mm, v, prev, link, parent);
		if (denied)
			inode_allow_writers(f);
	}
	mm->total_vm += pages;
	mm_account_vm_stats(mm, vm_flags, f, static_cast<long>(pages));
	if (vm_flags & VM_MLOCKED) {
		unsigned long left = vma_mlock_pages(v, addr, addr + len);
		// Pages that could not be locked are not counted: 16 pages with 2 left over add 14.
		mm->mlocked_vm += pages - left;
	} else if ((flags & MAP_POPULATE) && !(flags & MAP_NONBLOCK)) {
		(void)mm_fault_in_range(addr, addr + len);
	}
	return addr;
}

// --- munmap -----------------------------------------------------------------

int do_munmap(mm_struct* mm, unsigned long start, size_t len)
{
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	if (!len)
		return -EINVAL;
	unsigned long end = start + len;
	vm_area_struct* prev;
	vm_area_struct* v = find_vma_and_prev(mm, start, &prev);
	// Unmapping a range that holds nothing is a success.
	if (!v || v->vm_begin >= end)
		return 0;
	// Splits leave only whole areas in the range. Removing 0x3000 to 0x5000 from an area 0x1000 to
	// 0x9000 first cuts at 0x3000, then at 0x5000, and the middle piece is detached.
	if (v->vm_begin < start) {
		int err = vma_split_at(mm, v, start, 0);
		if (err)
			return err;
		prev = v;
	}
	vm_area_struct* last = find_vma(mm, end);
	if (last && last->vm_begin < end) {
		int err = vma_split_at(mm, last, end, 1);
		if (err)
			return err;
	}
	// Read from the list again, since a split may have put a new area at the start of the range.
	v = prev ? prev->vm_succ : mm->vma_list;
	if (mm->mlocked_vm) {
		for (vm_area_struct* t = v; t && t->vm_begin < end; t = t->vm_succ)
			if (t->vm_flags & VM_MLOCKED) {
				mm->mlocked_vm -= vma_pages(t);
				vma_munlock_pages_all(t, t->vm_begin, t->vm_limit);
			}
	}
	// Detach [v, tail) from the list and the tree.
	vm_area_struct* tail = v;
	vm_area_struct* last_detached = nullptr;
	while (tail && tail->vm_begin < end) {
		rb_erase(&tail->vm_tree_node, &mm->vma_tree);
		mm->vma_count--;
		last_detached = tail;
		tail = tail->vm_succ;
	}
	// The detached areas now form a list of their own, which the release loop walks. last_detached
	// is set, as at least one area was found in the range above.
	last_detached->vm_succ = nullptr;
	if (prev)
		prev->vm_succ = tail;
	else
		mm->vma_list = tail;
	// The top-down search wants the upper edge of the freed gap, the bottom-up search its lower
	// edge.
	unsigned long hint = mm->unmap_hint_update == mm_unmap_area_topdown_hint ? (tail ? tail->vm_begin : mm->map_base)
										 : (prev ? prev->vm_limit : mm->map_base);
	if (mm->unmap_hint_update)
		mm->unmap_hint_update(mm, hint);
	// The cached area may be one of those detached, and a later lookup would return it after its
	// release.
	mm->last_found_vma = nullptr;
	mm_unmap_region(mm, v, prev, start, end);
	// The peak is recorded before total_vm shrinks below.
	mm_update_vm_peak(mm);
	while (v) {
		// The figures are taken first, because vma_release gives up the area and returns its
		// successor.
		long pages = static_cast<long>(vma_pages(v));
		mm->total_vm -= pages;
		mm_account_vm_stats(mm, v->vm_flags, v->vm_file, -pages);
		v = vma_release(v);
	}
	return 0;
}

asmlinkage long sys_munmap(unsigned long addr, size_t len)
{
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	int r = do_munmap(mm, addr, len);
	up_write(&mm->mmap_sem);
	return r;
}

// --- the break ----------------------------------------------------------------

unsigned long do_brk(unsigned long addr, unsigned long len)
{
	mm_struct* mm = current->mm;
	mm_map_lock_of_current(mm);
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	if (!len)
		return addr;
	if (addr + len > TASK_SIZE || addr + len < addr)
		return -EINVAL;
	int err = security_file_may_mmap(nullptr, 0, 0, 0, addr, 1);
	if (err)
		return static_cast<unsigned long>(err);
	unsigned long flags = 0x100073 | mm->default_vm_flags;
	if (current_personality() & READ_IMPLIES_EXEC)
		flags |= VM_PERM_EXEC;
	unsigned long pages = len >> PAGE_SHIFT;
	if (flags & VM_MLOCKED) {
		unsigned long lim = rlimit_current(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (mm->mlocked_vm + pages > lim && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}
	for (;;) {
		vm_area_struct* v = find_vma(mm, addr);
		if (!v || v->vm_begin >= addr + len)
			break;
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}
	if (!vma_may_expand(mm, pages))
		return -ENOMEM;
	if (mm->vma_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_may_commit(mm, static_cast<long>(pages)))
		return -ENOMEM;
	vm_area_struct* prev;
	rbtree_node** link;
	rbtree_node* parent;
	(void)vma_find_link(mm, addr, &prev, &link, &parent);
	// Heap growth normally extends the area before it, since flags and offsets continue; a new
	// area is made when that is not possible.
	vm_area_struct* v = vma_try_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
	if (!v) {
		v = vm_area_alloc(mm, addr, addr + len, flags, addr >> PAGE_SHIFT);
		if (!v) {
			vm_unacct_memory(static_cast<long>(pages));
			return -ENOMEM;
		}
		mm_link_vma(mm, v, prev, link, parent);
	}
	mm->total_vm += pages;
	if (flags & VM_MLOCKED) {
		if (!vma_mlock_pages(v, addr, addr + len))
			mm->mlocked_vm += pages;
	}
	return addr;
}

// Returns the break in force and not an error code: a caller learns of failure by getting the old
// value back. brk(0) falls below end_code and so just reports it.
asmlinkage long sys_brk(unsigned long brk)
{
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long result = mm->heap_end;
	if (brk < mm->end_code)
		goto out;
	{
		unsigned long lim = rlimit_current(RLIMIT_DATA);
		// The limit covers the initialised data and the heap together: with 1 MiB allowed and 256
		// KiB of data, the heap may grow to 768 KiB.
		if (lim != RLIM_INFINITY && (brk - mm->heap_start) + (mm->end_data - mm->start_data) > lim)
			goto out;
		unsigned long newbrk = (brk + PAGE_SIZE - 1) & PAGE_MASK;
		unsigned long oldbrk = (mm->heap_end + PAGE_SIZE - 1) & PAGE_MASK;
		// Both ends round to the same page, as with 0x0804a100 and 0x0804a800, so no mapping
		// changes and just the exact value is stored.
		if (oldbrk == newbrk) {
			mm->heap_end = brk;
			goto set;
		}
		// Shrinking unmaps whole pages: from 0x0804d010 to 0x0804a800 it removes 0x0804b000 up to
		// 0x0804e000. If that fails, the old break stays and is returned.
		if (brk <= mm->heap_end) {
			if (!do_munmap(mm, newbrk, oldbrk - newbrk)) {
				mm->heap_end = brk;
			}
			goto set;
		}
		// One page of gap must stay below the next mapping.
		vm_area_struct* next = find_vma(mm, oldbrk);
		if (next && newbrk + PAGE_SIZE > next->vm_begin)
			goto out;
		mm_map_lock_as_current(mm);
		// do_brk returns its start address on success, so a different value is an error and the
		// break stays where it was.
		if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
			goto out;
		mm->heap_end = brk;
	}
set:
	result = mm->heap_end;
out:
	up_write(&mm->mmap_sem);
	return static_cast<long>(result);
}

