// mremap: shrink, grow in place, or move an area with its page-table
// entries.
#include <asm/pgtable.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include "mm_internal.h"

namespace {
// Resizes a user mapping or moves it to another address, with mmap_sem held for writing
// throughout. The request is validated, a fixed target is cleared and a surplus tail is cut off;
// growth is then tried in place before a move is considered. A move creates a second area,
// transfers the page-table entries and unmaps the old range; if the transfer stops early, the
// entries go back and the new area is unmapped instead. Commit charge for the growth is taken
// beforehand and returned if the result is an error.
constexpr unsigned long MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2;
constexpr unsigned long MOVE_BATCH = 64 * PAGE_SIZE;

// v is an area of mm.
unsigned long move_vma(mm_struct* mm, vm_area_struct* v, unsigned long old_addr, unsigned long old_len,
	unsigned long new_len, unsigned long new_addr) __must_hold(&mm->mmap_sem)
{
	debug_lock_check(v->vm_owner == mm, "move_vma: an area of another space");
	// Leaves headroom in the area count: the copy can add one area, and unmapping the middle of
	// the old one splits it into two.
	if (mm->vma_count >= sysctl_max_map_count - 3)
		return -ENOMEM;
	// The new area must show the same file pages. With 4 KiB pages, an area at 0x10000 starting at
	// file page 5 and moved from 0x12000 gets offset 7.
	unsigned long new_pgoff = v->vm_file_pgoff + ((old_addr - v->vm_begin) >> PAGE_SHIFT);
	vm_area_struct* nv = vma_copy_for_move(mm, &v, new_addr, new_len, new_pgoff);
	if (!nv)
		return -ENOMEM;
	unsigned long moved = mm_move_page_table_entries(v, old_addr, nv, new_addr, old_len);
	unsigned long err = 0;
	if (moved < old_len) {
		// Put back what moved; the new area is what goes.
		(void)mm_move_page_table_entries(nv, new_addr, v, old_addr, moved);
		// Swaps the roles so that the shared path below unmaps the new area; new_addr now carries
		// the error to the return.
		v = nv;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = -ENOMEM;
		err = 1;
	}
	unsigned long excess = 0;
	unsigned long vm_flags = v->vm_flags;
	bool split = false;
	if (vm_flags & VM_COMMIT_CHARGED) {
		// Hides the charge from the unmap, since the moved pages keep theirs in the other area.
		// The excess is what stays behind: moving 3 pages out of 10 leaves 7.
		v->vm_flags &= ~VM_COMMIT_CHARGED;
		excess = vma_pages(v) - (old_len >> PAGE_SHIFT);
		if (old_addr > v->vm_begin && old_addr + old_len < v->vm_limit)
			split = true;
	}
	// Both ranges count in total_vm until the unmap, and that passing sum must not be recorded as
	// a peak.
	unsigned long peak = mm->vm_peak;
	mm->total_vm += new_len >> PAGE_SHIFT;
	mm_account_vm_stats(mm, vm_flags, v->vm_file, static_cast<long>(new_len >> PAGE_SHIFT));
	unsigned long vstart = v->vm_begin;
	if (do_munmap(mm, old_addr, old_len)) {
		vm_unacct_memory(static_cast<long>(excess));
		excess = 0;
	}
	mm->vm_peak = peak;
	if (excess) {
		vm_area_struct* piece = find_vma(mm, vstart);
		if (piece && piece->vm_begin == vstart)
			piece->vm_flags |= VM_COMMIT_CHARGED;
		// Taking out the middle leaves two pieces, and the upper one needs its charged flag back
		// too. It begins exactly where the removed range ended.
		if (split) {
			vm_area_struct* upper = find_vma(mm, old_addr + old_len);
			if (upper && upper->vm_begin == old_addr + old_len)
				upper->vm_flags |= VM_COMMIT_CHARGED;
		}
	}
	if (!err && (vm_flags & VM_MLOCKED)) {
		mm->mlocked_vm += new_len >> PAGE_SHIFT;
		// Only the grown tail received no entries from the old range. A failure to lock its pages
		// does not undo the move.
		if (new_len > old_len)
			(void)vma_mlock_pages(nv, new_addr + old_len, new_addr + new_len);
	}
	return new_addr;
}

} // namespace

unsigned long mm_move_page_table_entries(vm_area_struct* v, unsigned long old_addr, vm_area_struct* nv,
	unsigned long new_addr, unsigned long len)
{
	mm_struct* mm = v->vm_owner;
	unsigned long old_end = old_addr + len;
	unsigned long done = 0;
	for (; old_addr < old_end;) {
		cond_resched();
		unsigned long next = (old_addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		unsigned long extent = (next ? next : old_end) - old_addr;
		if (extent > old_end - old_addr)
			extent = old_end - old_addr;
		pgd_t* opgd = mm_pgd_entry(mm, old_addr);
		// An empty source slot counts as moved without a target table being allocated for it.
		if (!*opgd || !pgd_good(*opgd)) {
			if (*opgd)
				pgd_report_bad(opgd, __LINE__);
			old_addr += extent;
			new_addr += extent;
			done += extent;
			continue;
		}
		pgd_t* npgd = mm_pgd_entry(mm, new_addr);
		// Running out of memory for a table ends the loop early; the caller sees a result shorter
		// than len and rolls back.
		if (!*npgd && mm_pte_table_install(mm, npgd, new_addr))
			break;
		// Source and target may sit at different offsets in their slots, so the step must stop at
		// the target's boundary as well. With 4 MiB slots, a target of 0x00BFF000 allows just one
		// 4 KiB page.
		unsigned long nnext = (new_addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		if (nnext && extent > nnext - new_addr)
			extent = nnext - new_addr;
		// Bounds the time the spinlock is held and lets cond_resched run between batches.
		if (extent > MOVE_BATCH)
			extent = MOVE_BATCH;
		if (v->vm_file && nv->vm_trunc_seq && nv->vm_trunc_seq != v->vm_trunc_seq)
			nv->vm_trunc_seq = 0;
		spin_lock(&mm->page_table_lock);
		for (unsigned long o = old_addr, n = new_addr; o < old_addr + extent; o += PAGE_SIZE, n += PAGE_SIZE) {
			pte_t* op = pgd_table(*opgd) + pte_index(o);
			if (!*op)
				continue;
			pte_t e = *op;
			*op = 0;
			// Flushed before the entry appears at its new place, so the page is not reachable
			// through a stale translation of the old address as well.
			mm_flush_tlb_page(mm, o);
			pgd_table(*npgd)[pte_index(n)] = e;
		}
		spin_unlock(&mm->page_table_lock);
		old_addr += extent;
		new_addr += extent;
		done += extent;
	}
	return done;
}

unsigned long mm_remap_range(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
	unsigned long new_addr)
{
	mm_struct* mm = current->mm;
	mm_map_lock_of_current(mm);
	if (flags & ~(MREMAP_MAYMOVE | MREMAP_FIXED))
		return -EINVAL;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	old_len = (old_len + PAGE_SIZE - 1) & PAGE_MASK;
	new_len = (new_len + PAGE_SIZE - 1) & PAGE_MASK;
	if (!new_len)
		return -EINVAL;
	if (flags & MREMAP_FIXED) {
		if ((new_addr & ~PAGE_MASK) || !(flags & MREMAP_MAYMOVE))
			return -EINVAL;
		// Comparing against TASK_SIZE - new_len avoids the overflow that new_addr + new_len could
		// produce.
		if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
			return -EINVAL;
		if (new_addr <= addr && new_addr + new_len > addr)
			return -EINVAL;
		// Old and new ranges may not overlap: 0x4000 bytes at 0x10000 end at 0x14000, so a target
		// of 0x12000 is refused.
		if (addr <= new_addr && addr + old_len > new_addr)
			return -EINVAL;
		int err = security_file_may_mmap(nullptr, 0, 0, 0, new_addr, 1);
		if (err)
			return err;
		// The target is emptied before the source area is looked up; a later failure does not
		// bring its old mapping back.
		err = do_munmap(mm, new_addr, new_len);
		if (err)
			return err;
	}
	if (old_len >= new_len) {
		if (old_len != new_len) {
			int err = do_munmap(mm, addr + new_len, old_len - new_len);
			if (err)
				return err;
		}
		if (!(flags & MREMAP_FIXED) || new_addr == addr)
			return addr;
		old_len = new_len;
	}
	// Looked up only now, because the unmaps above may have split or removed areas.
	vm_area_struct* v = find_vma(mm, addr);
	if (!v || v->vm_begin > addr)
		return -EFAULT;
	// Huge entries cannot be moved, and a device buffer is fixed to its area.
	if (v->vm_flags & (VM_HUGE_PAGES | VM_UDRV))
		return -EINVAL;
	if (old_len > v->vm_limit - addr)
		return -EFAULT;
	if (new_len > old_len && (v->vm_flags & (VM_FIXED_SIZE | VM_RAW_FRAMES)))
		return -EFAULT;
	// Never negative: a shrinking request has had old_len lowered to new_len by now.
	long grow = static_cast<long>((new_len - old_len) >> PAGE_SHIFT);
	if (v->vm_flags & VM_MLOCKED) {
		unsigned long locked = (mm->mlocked_vm << PAGE_SHIFT) + (new_len - old_len);
		if (locked > rlimit_current(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}
	if (!vma_may_expand(mm, static_cast<unsigned long>(grow)))
		return -ENOMEM;
	long charged = 0;
	if (v->vm_flags & VM_COMMIT_CHARGED) {
		if (security_vm_may_commit(mm, grow))
			return (v->vm_flags & VM_MLOCKED) ? -EAGAIN : -EFAULT;
		charged = grow;
	}
	unsigned long ret;
	if (old_len == v->vm_limit - addr && (!(flags & MREMAP_FIXED) || new_addr == addr) &&
		(old_len != new_len || !(flags & MREMAP_MAYMOVE))) {
		// Room reaches up to the next area. With addr 0x10000 and a neighbour at 0x18000, new_len
		// may be at most 0x8000.
		unsigned long max = v->vm_succ ? v->vm_succ->vm_begin : TASK_SIZE;
		if (max - addr >= new_len) {
			vma_resize_and_relink(mm, v, v->vm_begin, addr + new_len, v->vm_file_pgoff, nullptr);
			mm->total_vm += static_cast<unsigned long>(grow);
			mm_account_vm_stats(mm, v->vm_flags, v->vm_file, grow);
			if (v->vm_flags & VM_MLOCKED) {
				mm->mlocked_vm += static_cast<unsigned long>(grow);
				(void)vma_mlock_pages(v, addr + old_len, addr + new_len);
			}
			return addr;
		}
	}
	ret = -ENOMEM;
	if (flags & MREMAP_MAYMOVE) {
		if (!(flags & MREMAP_FIXED)) {
			unsigned long mflags = (v->vm_flags & VM_ALLOW_SHARE) ? MAP_SHARED : 0;
			new_addr = get_unmapped_area(v->vm_file, 0, new_len, v->vm_file_pgoff, mflags);
			if (mm_result_is_error(new_addr)) {
				ret = new_addr;
				goto out;
			}
			int err = security_file_may_mmap(nullptr, 0, 0, 0, new_addr, 1);
			if (err) {
				ret = static_cast<unsigned long>(err);
				goto out;
			}
		}
		ret = move_vma(mm, v, addr, old_len, new_len, new_addr);
	}
out:
	// Errors travel as addresses in ret, so this one test covers a failed search, a refusal and a
	// failed move.
	if (mm_result_is_error(ret))
		vm_unacct_memory(charged);
	return ret;
}

asmlinkage long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
	unsigned long new_addr)
{
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	mm_map_lock_as_current(mm);
	unsigned long r = mm_remap_range(addr, old_len, new_len, flags, new_addr);
	up_write(&mm->mmap_sem);
	return static_cast<long>(r);
}
