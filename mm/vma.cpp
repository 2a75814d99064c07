// Mapped areas: the address-ordered list and tree of an address space,
// lookups, linking into the file's area index, merging, splitting, stack
// growth, special page-array areas, teardown and the commit check.
#include <zuvex/hugetlb.h>
#include <zuvex/proc_fs.h>
#include <zuvex/capability.h>
#include <zuvex/err.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/slab.h>
#include "mm_internal.h"

// Keeps an address space's mapped areas in two structures at once, an address-ordered list headed
// by vma_list and a red-black tree, and keeps file-backed areas in their file's index as well.
// Insertion looks up a slot with vma_find_link and then links through mm_link_vma; merging and
// splitting both end in vma_resize_and_relink, which changes bounds and neighbours together. Page
// offsets move with start addresses throughout, so a page keeps its offset when its area is cut,
// grown or joined. Memory commitments go through one global counter. Nothing here takes a lock on
// the address space itself, so lookups and the links built from them must not be interleaved with
// other changes to it.
int sysctl_max_map_count = 65536;
// Read by vm_commit_check: 1 grants any request, 0 compares it with reclaimable and free pages,
// and other values enforce a fixed ceiling.
int sysctl_overcommit_memory = 0;
// Percentage of RAM, less the huge page pool, that may be committed; it matters only under the
// fixed ceiling.
int sysctl_overcommit_ratio = 50;
// Running total of committed pages. vm_commit_check adds to it before testing and gives the pages
// back on refusal.
long vm_committed_pages;

namespace {
kmem_cache* vm_area_cache;

// Indexed by the read, write, exec and shared flag bits, so those four flags must together stay
// below 16.
const u32 protection_map[16] = {
	0x120, 0x025, 0x025, 0x025, 0x025, 0x025, 0x025, 0x025,
	0x120, 0x025, 0x027, 0x027, 0x025, 0x025, 0x027, 0x027,
};


inline vm_area_struct* tree_vma(rbtree_node* n) { return rb_entry(n, &vm_area_struct::vm_tree_node); }
} // namespace

void mmap_boot_init()
{
	mm_struct_boot_init();
	// Areas cannot be allocated before this cache exists. A failure panics, so the result is not
	// tested.
	vm_area_cache = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_PANIC_IF_FAILED, nullptr);
	anon_vma_boot_init();
	vm_committed_pages = 0;
}

vm_area_struct* vm_area_alloc()
{
	// The memory comes back zeroed, so a new area starts with no file, operations, anon_vma or
	// successor.
	return kmem_cache_zalloc_obj<vm_area_struct>(vm_area_cache, GFP_KERNEL);
}

// Fills in the range and protection but links nothing; the area is invisible to lookups until it
// is inserted.
vm_area_struct* vm_area_alloc(mm_struct* mm, unsigned long begin, unsigned long limit, unsigned long flags,
	unsigned long pgoff)
{
	vm_area_struct* v = vm_area_alloc();
	if (!v)
		return nullptr;
	v->vm_owner = mm;
	v->vm_begin = begin;
	v->vm_limit = limit;
	v->vm_flags = flags;
	v->vm_prot_bits = vm_get_page_prot(flags);
	v->vm_file_pgoff = pgoff;
	return v;
}

// Gives back the memory alone. A file reference or a close callback has to be dealt with first, as
// vma_release does.
void vm_area_free(vm_area_struct* v)
{
	kmem_cache_free(vm_area_cache, v);
}

u32 vm_get_page_prot(unsigned long flags)
{
	return protection_map[flags & (VM_PERM_READ | VM_PERM_WRITE | VM_PERM_EXEC | VM_PERM_SHARED)];
}

// --- lookup -----------------------------------------------------------

vm_area_struct* find_vma_in_tree(mm_struct* mm, unsigned long addr)
{
	// Finds the lowest area ending above addr, which need not contain it. With areas 0x1000-0x3000
	// and 0x5000-0x6000, address 0x4000 yields the second, so callers must compare vm_begin
	// themselves.
	vm_area_struct* found = nullptr;
	rbtree_node* n = mm->vma_tree.rb_node;
	while (n) {
		vm_area_struct* t = tree_vma(n);
		if (t->vm_limit > addr) {
			found = t;
			if (t->vm_begin <= addr)
				break;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	// Remembered for later lookups, which is why vma_resize_and_relink has to clear it when that
	// area is freed.
	if (found)
		mm->last_found_vma = found;
	return found;
}

// Returns the first area ending above addr and stores its predecessor. When addr lies above all
// areas, the result is null and the predecessor is the last area.
vm_area_struct* find_vma_and_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev)
{
	vm_area_struct* prev = nullptr;
	*pprev = nullptr;
	if (!mm)
		return nullptr;
	rbtree_node* n = mm->vma_tree.rb_node;
	while (n) {
		vm_area_struct* t = tree_vma(n);
		if (addr < t->vm_limit) {
			n = n->rb_left;
		} else {
			prev = t;
			// This area ends at or below addr and its successor ends above it, so the boundary is
			// found without descending further.
			if (!t->vm_succ || addr < t->vm_succ->vm_limit)
				break;
			n = n->rb_right;
		}
	}
	*pprev = prev;
	// Without a predecessor the answer is the list head, which is null for an empty address space.
	return prev ? prev->vm_succ : mm->vma_list;
}

// The insertion point for an area starting at addr: link slot and parent in
// the tree, the previous area, and the first area ending above addr.
vm_area_struct* vma_find_link(mm_struct* mm, unsigned long addr, vm_area_struct** pprev, rbtree_node*** plink,
	rbtree_node** pparent)
{
	rbtree_node** link = &mm->vma_tree.rb_node;
	rbtree_node* parent = nullptr;
	vm_area_struct* found = nullptr;
	vm_area_struct* prev = nullptr;
	while (*link) {
		parent = *link;
		vm_area_struct* t = tree_vma(parent);
		if (t->vm_limit > addr) {
			found = t;
			// An area covering addr ends the descent early, leaving link on an occupied slot. The
			// slot may be used only after the caller has ruled out an overlap.
			if (t->vm_begin <= addr)
				break;
			link = &parent->rb_left;
		} else {
			prev = t;
			link = &parent->rb_right;
		}
	}
	*pprev = prev;
	*plink = link;
	*pparent = parent;
	return found;
}

// --- linking ------------------------------------------------------------

namespace {

void vma_list_link(mm_struct* mm, vm_area_struct* v, vm_area_struct* prev, rbtree_node* parent)
{
	if (prev) {
		v->vm_succ = prev->vm_succ;
		prev->vm_succ = v;
	} else {
		mm->vma_list = v;
		// With no predecessor the new node goes in at the far left of the tree, so its parent, if
		// there is one, is the next area by address.
		v->vm_succ = parent ? tree_vma(parent) : nullptr;
	}
}

void vma_tree_link(mm_struct* mm, vm_area_struct* v, rbtree_node** link, rbtree_node* parent)
{
	rb_link_node(&v->vm_tree_node, parent, link);
	rb_insert_color(&v->vm_tree_node, &mm->vma_tree);
}

} // namespace

// The file side of an area: writer denial, shared-writer count, index.
void vma_file_link(vm_area_struct* v)
{
	file* f = v->vm_file;
	if (!f)
		return;
	mapping* m = f->f_mapping;
	inode* ino = f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr;
	// The counters and the index change under one guard, so other holders of it see them agree.
	index_guard g;
	if ((v->vm_flags & VM_WRITE_DENIED) && ino)
		ino->i_writecount--;
	if (v->vm_flags & VM_PERM_SHARED)
		m->i_mmap_writable++;
	if (v->vm_flags & VM_NONLINEAR_FILE)
		list_add_tail(&v->vm_file_link.vm_set.list, &m->i_mmap_nonlinear);
	else
		vma_prio_index_insert(v, mapping_area_index(m));
}

// Exact reverse of vma_file_link. The write-denied, shared and nonlinear flags must be the same as
// at link time, or the counts drift and the area is taken off the wrong structure.
void vma_file_unlink(vm_area_struct* v)
{
	file* f = v->vm_file;
	if (!f)
		return;
	mapping* m = f->f_mapping;
	inode* ino = f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr;
	index_guard g;
	if ((v->vm_flags & VM_WRITE_DENIED) && ino)
		ino->i_writecount++;
	if (v->vm_flags & VM_PERM_SHARED)
		m->i_mmap_writable--;
	if (v->vm_flags & VM_NONLINEAR_FILE)
		list_del_init(&v->vm_file_link.vm_set.list);
	else
		vma_prio_index_remove(v, mapping_area_index(m));
}

// The link, parent and prev values must come from a vma_find_link call with no tree change since.
// This raises vma_count but not total_vm, which is left to the caller.
void mm_link_vma(mm_struct* mm, vm_area_struct* v, vm_area_struct* prev, rbtree_node** link, rbtree_node* parent)
{
	if (v->vm_file)
		v->vm_trunc_seq = v->vm_file->f_mapping->truncate_count;
	vma_list_link(mm, v, prev, parent);
	vma_tree_link(mm, v, link, parent);
	if (v->anon_vma)
		anon_vma_attach_vma(v);
	vma_file_link(v);
	mm->vma_count++;
}

// On failure nothing has been linked and the caller still owns v, as mm_add_special_pages_vma
// shows by freeing it.
int mm_insert_vma(mm_struct* mm, vm_area_struct* v)
{
	vm_area_struct* prev;
	rbtree_node** link;
	rbtree_node* parent;
	if (!v->vm_file) {
		BUG_ON(v->anon_vma);
		// Anonymous areas take their offset from their address, so neighbours have consecutive
		// offsets and pass the offset test in vma_try_merge.
		v->vm_file_pgoff = v->vm_begin >> PAGE_SHIFT;
	}
	vm_area_struct* found = vma_find_link(mm, v->vm_begin, &prev, &link, &parent);
	// The found area ends above the new start, so it overlaps exactly when it also begins below
	// the new end. Merely touching is allowed.
	if (found && found->vm_begin < v->vm_limit)
		return -ENOMEM;
	// The commitment is charged after the overlap test, so a refused range leaves no charge
	// behind.
	if ((v->vm_flags & VM_COMMIT_CHARGED) && security_vm_may_commit(mm, vma_pages(v)))
		return -ENOMEM;
	mm_link_vma(mm, v, prev, link, parent);
	return 0;
}

// --- statistics and limits ------------------------------------------------

void mm_account_vm_stats(mm_struct* mm, unsigned long flags, file* f, long pages)
{
	if (f) {
		mm->file_mapped_vm += pages;
		// Counts as program image only if executable and not writable.
		if ((flags & (VM_PERM_EXEC | VM_PERM_WRITE)) == VM_PERM_EXEC)
			mm->exec_image_vm += pages;
	} else if (flags & VM_STACK_DOWN) {
		mm->stack_area_vm += pages;
	}
	if (flags & (VM_KEEP_RESIDENT | VM_DEVICE_IO))
		mm->reserved_area_vm += pages;
}

int vma_may_expand(mm_struct* mm, unsigned long pages)
{
	// The limit is in bytes and is rounded down to whole pages. With 4 KiB pages, a limit of 10000
	// bytes allows 2 pages.
	unsigned long lim = rlimit_current(RLIMIT_AS) >> PAGE_SHIFT;
	return mm->total_vm + pages <= lim;
}

// Tells whether the first write to a page has to fault so that it can be noticed. Private or
// read-only areas never qualify, and a page_mkwrite callback settles it before the later
// exclusions are looked at.
int vma_needs_write_notify(vm_area_struct* v)
{
	if ((v->vm_flags & (VM_PERM_WRITE | VM_PERM_SHARED)) != (VM_PERM_WRITE | VM_PERM_SHARED))
		return 0;
	if (v->vm_ops && v->vm_ops->page_mkwrite)
		return 1;
	// Protection bits that differ from the standard ones for these flags were set specially, and
	// are left alone.
	if (v->vm_prot_bits != vm_get_page_prot(v->vm_flags))
		return 0;
	if (v->vm_flags & (VM_RAW_FRAMES | VM_INSERTED_PAGES | VM_UDRV))
		return 0;
	if (!v->vm_file)
		return 0;
	return mapping_accounts_dirty(v->vm_file->f_mapping);
}

// Returns 0 with the pages charged, or -ENOMEM with the charge undone. Callers that fail later
// must give the pages back themselves.
int vm_commit_check(mm_struct* mm, long pages, bool admin)
{
	long total = __atomic_add_fetch(&vm_committed_pages, pages, __ATOMIC_RELAXED);
	if (sysctl_overcommit_memory == 1)
		return 0;
	if (sysctl_overcommit_memory == 0) {
		// Page cache and reclaimable slab are counted first, since they can be turned into free
		// memory; the free page count is consulted only if they do not suffice.
		long free = static_cast<long>(global_page_state(NR_FILE_PAGES) + global_page_state(NR_SLAB_RECLAIMABLE));
		// Ordinary callers leave one part in 32 for the administrator.
		if (!admin)
			free -= free / 32;
		if (free > pages)
			return 0;
		long n = static_cast<long>(global_page_state(NR_FREE_PAGES));
		if (n > static_cast<long>(reserve_pages_total)) {
			n -= static_cast<long>(reserve_pages_total);
			if (!admin)
				n -= n / 32;
			free += n;
			if (free > pages)
				return 0;
		}
	} else {
		// With 1000000 usable pages and a ratio of 50, the ceiling is 500000. A non-admin caller
		// loses 15625 of that, and a process with total_vm of 3200 another 100, leaving 484275;
		// the new total must stay below it.
		long allowed = static_cast<long>(totalram_pages - hugetlb_pool_total_small_pages()) * sysctl_overcommit_ratio / 100;
		if (!admin)
			allowed -= allowed / 32;
		if (mm)
			allowed -= static_cast<long>(mm->total_vm / 32);
		if (total < allowed)
			return 0;
	}
	vm_unacct_memory(pages);
	return -ENOMEM;
}

// --- merging --------------------------------------------------------------

namespace {

// Null matches anything, so the test is not transitive: a null anon_vma fits both A and B although
// A and B differ. vma_try_merge therefore also compares prev with next directly before joining all
// three.
bool anon_compatible(::anon_vma* a, ::anon_vma* b) { return !a || !b || a == b; }

bool vma_compatible(vm_area_struct* v, unsigned long flags, file* f)
{
	// Differing flags prevent a merge, except for VM_NONLINEAR_OK.
	if ((v->vm_flags ^ flags) & ~VM_NONLINEAR_OK)
		return false;
	if (v->vm_file != f)
		return false;
	// An absorbed area is freed without its close callback being run, so areas that have one are
	// kept apart.
	if (v->vm_ops && v->vm_ops->close)
		return false;
	return true;
}

} // namespace

vm_area_struct* vma_try_merge(mm_struct* mm, vm_area_struct* prev, unsigned long start, unsigned long end,
	unsigned long flags, ::anon_vma* av, file* f, unsigned long pgoff)
{
	// From here on, a null result means that nothing was changed and the caller must handle the
	// range itself.
	if (flags & VM_NO_MERGE)
		return nullptr;
	unsigned long pglen = (end - start) >> PAGE_SHIFT;
	vm_area_struct* next = prev ? prev->vm_succ : mm->vma_list;
	vm_area_struct* area = next;
	// An area ending exactly at end is the one being changed in place, so the neighbour to merge
	// with lies one further on. The variable area keeps the first candidate.
	if (next && next->vm_limit == end)
		next = next->vm_succ;
	// Extends prev upwards, and over next too if that also fits. With 4 KiB pages, prev
	// 0x1000-0x3000 at offset 1, a range 0x3000-0x5000 at offset 3 and next 0x5000-0x6000 at
	// offset 5 become one area 0x1000-0x6000 at offset 1.
	if (prev && prev->vm_limit == start && vma_compatible(prev, flags, f) && anon_compatible(prev->anon_vma, av) &&
		prev->vm_file_pgoff + vma_pages(prev) == pgoff) {
		if (next && end == next->vm_begin && vma_compatible(next, flags, f) &&
			anon_compatible(av, next->anon_vma) && next->vm_file_pgoff == pgoff + pglen &&
			anon_compatible(prev->anon_vma, next->anon_vma))
			vma_resize_and_relink(mm, prev, prev->vm_begin, next->vm_limit, prev->vm_file_pgoff, nullptr);
		else
			vma_resize_and_relink(mm, prev, prev->vm_begin, end, prev->vm_file_pgoff, nullptr);
		return prev;
	}
	if (next && end == next->vm_begin && vma_compatible(next, flags, f) && anon_compatible(av, next->anon_vma) &&
		next->vm_file_pgoff == pgoff + pglen) {
		// Here the range is the tail of prev itself. Shrinking prev to start makes
		// vma_resize_and_relink move the lower bound of its successor down by the same amount.
		if (prev && start < prev->vm_limit) {
			vma_resize_and_relink(mm, prev, prev->vm_begin, start, prev->vm_file_pgoff, nullptr);
			return area;
		}
		// The offset goes back by the length of the range: with next at offset 5 and a two-page
		// range below it, the joined area starts at offset 3.
		vma_resize_and_relink(mm, area, start, next->vm_limit, next->vm_file_pgoff - pglen, nullptr);
		return area;
	}
	return nullptr;
}

// Changes the bounds of v (absorbing or trimming its successor) or inserts
// a new area beside it.
void vma_resize_and_relink(mm_struct* mm, vm_area_struct* v, unsigned long start, unsigned long end,
	unsigned long pgoff, vm_area_struct* insert)
{
	debug_lock_check(v->vm_owner == mm, "vma_resize_and_relink: an area of another space");
	for (;;) {
		vm_area_struct* next = v->vm_succ;
		vm_area_struct* importer = nullptr;
		vm_area_struct* remove_next = nullptr;
		int remove_twice = 0;
		long adjust_next = 0;
		// Without an area to insert, the new end decides what happens to the successor: it is
		// swallowed whole, loses its front, or takes over the tail that v gives up. That last case
		// requires the successor to start exactly where v ended.
		if (next && !insert) {
			if (end >= next->vm_limit) {
				remove_next = next;
				// The end reaches past the successor, so a second one must go as well; each pass
				// of the loop removes one.
				if (end > next->vm_limit)
					remove_twice = 1;
				importer = v;
			} else if (end > next->vm_begin) {
				adjust_next = static_cast<long>(end - next->vm_begin) >> PAGE_SHIFT;
				importer = v;
			} else if (end < v->vm_limit) {
				// If v shrinks from 0x3000 to 0x2000 with 4 KiB pages, this is -1, and the
				// successor's start and offset both drop by one page.
				adjust_next = -(static_cast<long>(v->vm_limit - end) >> PAGE_SHIFT);
				importer = next;
			}
		}
		file* f = v->vm_file;
		mapping* m = f ? f->f_mapping : nullptr;
		if (m) {
			// A differing sequence forces a rescan of the importer.
			vm_area_struct* other = importer == v ? next : v;
			if (importer && importer->vm_trunc_seq != other->vm_trunc_seq)
				importer->vm_trunc_seq = 0;
			if (insert)
				insert->vm_trunc_seq = v->vm_trunc_seq;
		}
		// An importer without an anon_vma takes the one it absorbs.
		::anon_vma* av = v->anon_vma ? v->anon_vma : (next ? next->anon_vma : nullptr);
		if (importer && av && !importer->anon_vma) {
			importer->anon_vma = av;
			anon_vma_attach_vma(importer);
		}
		bool in_index = m && !(v->vm_flags & VM_NONLINEAR_FILE);
		// Out of the index, bounds changed, back in (and the neighbour
		// linked or unlinked) as one step for other users of the file.
		preempt_disable();
		// Nonlinear areas sit on a separate list that does not depend on their bounds, so they
		// need no reinsertion. A successor that is removed outright leaves the index through
		// vma_file_unlink below.
		if (in_index) {
			vma_prio_index_remove(v, mapping_area_index(m));
			if (adjust_next)
				vma_prio_index_remove(next, mapping_area_index(m));
		}
		v->vm_begin = start;
		v->vm_limit = end;
		v->vm_file_pgoff = pgoff;
		if (adjust_next) {
			next->vm_begin += adjust_next << PAGE_SHIFT;
			next->vm_file_pgoff += adjust_next;
		}
		if (in_index) {
			if (adjust_next)
				vma_prio_index_insert(next, mapping_area_index(m));
			vma_prio_index_insert(v, mapping_area_index(m));
		}
		if (remove_next) {
			v->vm_succ = remove_next->vm_succ;
			rb_erase(&remove_next->vm_tree_node, &mm->vma_tree);
			// The cached lookup result would otherwise point at freed memory.
			if (mm->last_found_vma == remove_next)
				mm->last_found_vma = nullptr;
			vma_file_unlink(remove_next);
			if (remove_next->anon_vma)
				anon_vma_merge_neighbour(v, remove_next);
		} else if (insert) {
			vm_area_struct* prev;
			rbtree_node** link;
			rbtree_node* parent;
			// The search runs after v has been trimmed; before that, v would still cover the new
			// area and the overlap check would fire.
			vm_area_struct* found = vma_find_link(mm, insert->vm_begin, &prev, &link, &parent);
			BUG_ON(found && found->vm_begin < insert->vm_limit);
			if (insert->vm_file)
				insert->vm_trunc_seq = insert->vm_file->f_mapping->truncate_count;
			vma_list_link(mm, insert, prev, parent);
			vma_tree_link(mm, insert, link, parent);
			if (insert->anon_vma)
				anon_vma_attach_vma(insert);
			vma_file_link(insert);
			mm->vma_count++;
		}
		preempt_enable();
		// The removed area is already out of list, tree and index here, so its file reference and
		// memory can go with preemption enabled again.
		if (!remove_next)
			return;
		if (remove_next->vm_file) {
			if (remove_next->vm_flags & VM_EXEC_IMAGE)
				mm_exe_file_vma_removed(mm);
			fput(remove_next->vm_file);
		}
		mm->vma_count--;
		vm_area_free(remove_next);
		if (!remove_twice)
			return;
		// v now covers the area removed so far, and the next pass repeats with the same end and
		// v's current start and offset to absorb the following one.
		start = v->vm_begin;
		pgoff = v->vm_file_pgoff;
	}
}

// --- splitting ------------------------------------------------------------

int vma_split_at(mm_struct* mm, vm_area_struct* v, unsigned long addr, int new_below)
{
	// Huge page areas can be cut only on a PGDIR boundary.
	if ((v->vm_flags & VM_HUGE_PAGES) && (addr & ~PGDIR_MASK))
		return -EINVAL;
	// A user-space driver buffer belongs to its one area: a piece unmapped,
	// moved or reprotected on its own would give back (or keep) the whole.
	if (v->vm_flags & VM_UDRV)
		return -EINVAL;
	// A split adds one area, so a space already at the limit is refused. All the failures come
	// before any change, which leaves nothing to undo.
	if (mm->vma_count >= sysctl_max_map_count)
		return -ENOMEM;
	vm_area_struct* n = vm_area_alloc();
	if (!n)
		return -ENOMEM;
	*n = *v;
	// The copy carried over v's list and anon_vma links; they must be cleared before the new area
	// gets links of its own.
	n->vm_succ = nullptr;
	n->vm_anon_link = {};
	// Either half may become the new area. Cutting 0x1000-0x5000 at offset 10 at 0x3000, with 4
	// KiB pages, gives a lower half at offset 10 and an upper half at offset 12 whichever is
	// chosen.
	if (new_below) {
		n->vm_limit = addr;
	} else {
		n->vm_begin = addr;
		n->vm_file_pgoff += (addr - v->vm_begin) >> PAGE_SHIFT;
	}
	if (n->vm_file) {
		// Both halves will drop a file reference when released, so the copy needs its own.
		file_get(n->vm_file);
		if (n->vm_flags & VM_EXEC_IMAGE)
			mm_exe_file_vma_added(mm);
	}
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);
	if (new_below)
		vma_resize_and_relink(mm, v, addr, v->vm_limit, v->vm_file_pgoff + ((addr - n->vm_begin) >> PAGE_SHIFT), n);
	else
		vma_resize_and_relink(mm, v, v->vm_begin, addr, v->vm_file_pgoff, n);
	return 0;
}

// On success *vp is an area covering exactly the range, or a merged one containing it. A merge may
// have freed the old area, so callers must carry on with *vp. The split path does not apply the
// new flags.
int vma_merge_or_split(mm_struct* mm, vm_area_struct* prev, vm_area_struct** vp, unsigned long start,
	unsigned long end, unsigned long flags)
{
	vm_area_struct* v = *vp;
	unsigned long pgoff = v->vm_file_pgoff + ((start - v->vm_begin) >> PAGE_SHIFT);
	if (vm_area_struct* merged = vma_try_merge(mm, prev, start, end, flags, v->anon_vma, v->vm_file, pgoff)) {
		*vp = merged;
		return 0;
	}
	// The area keeps the range: the pieces outside it become areas of
	// their own.
	if (start != v->vm_begin)
		if (int err = vma_split_at(mm, v, start, 1))
			return err;
	// If this second cut fails, the first one stays. The same addresses remain mapped, merely by
	// more areas.
	if (end != v->vm_limit)
		if (int err = vma_split_at(mm, v, end, 0))
			return err;
	return 0;
}

// --- copy for mremap -------------------------------------------------------

vm_area_struct* vma_copy_for_move(mm_struct* mm, vm_area_struct** vp, unsigned long addr, unsigned long len,
	unsigned long pgoff)
{
	vm_area_struct* v = *vp;
	debug_lock_check(v->vm_owner == mm, "vma_copy_for_move: an area of another space");
	// An anonymous area without an anon_vma can take an offset matching its new address, which
	// lets it merge there. Otherwise the offset passed in is kept, since reverse mapping depends
	// on it.
	if (!v->vm_file && !v->anon_vma) {
		pgoff = addr >> PAGE_SHIFT;
	}
	vm_area_struct* prev;
	rbtree_node** link;
	rbtree_node* parent;
	(void)vma_find_link(mm, addr, &prev, &link, &parent);
	vm_area_struct* n = vma_try_merge(mm, prev, addr, addr + len, v->vm_flags, v->anon_vma, v->vm_file, pgoff);
	if (n) {
		if (v->vm_begin >= n->vm_begin && v->vm_limit <= n->vm_limit)
			*vp = n;
		return n;
	}
	n = vm_area_alloc();
	if (!n)
		return nullptr;
	*n = *v;
	// As in vma_split_at, the copied links still belong to the source area and must not be reused.
	n->vm_succ = nullptr;
	n->vm_anon_link = {};
	n->vm_begin = addr;
	n->vm_limit = addr + len;
	n->vm_file_pgoff = pgoff;
	if (n->vm_file) {
		file_get(n->vm_file);
		if (n->vm_flags & VM_EXEC_IMAGE)
			mm_exe_file_vma_added(mm);
	}
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);
	(void)vma_find_link(mm, addr, &prev, &link, &parent);
	mm_link_vma(mm, n, prev, link, parent);
	return n;
}

// --- stacks ----------------------------------------------------------------

int vma_grow_stack(vm_area_struct* v, unsigned long addr)
{
	if (!(v->vm_flags & VM_STACK_DOWN))
		return -EFAULT;
	if (anon_vma_ensure(v))
		return -ENOMEM;
	// With 4 KiB pages, an area 0x7fffe000-0x80000000 hit at 0x7fffb123 is to start at 0x7fffb000:
	// it grows by 3 pages and its full size becomes 0x5000 bytes.
	addr &= PAGE_MASK;
	int err = security_file_may_mmap(nullptr, 0, 0, 0, addr, 1);
	if (err)
		return err;
	// The address is already inside the area, so there is nothing to grow and nothing is charged.
	if (addr >= v->vm_begin)
		return 0;
	mm_struct* mm = v->vm_owner;
	unsigned long size = v->vm_limit - addr;
	unsigned long grow = (v->vm_begin - addr) >> PAGE_SHIFT;
	if (!vma_may_expand(mm, grow))
		return -ENOMEM;
	// This limit applies to the whole stack in bytes, whereas the address space and locked memory
	// limits are checked in pages.
	if (size > rlimit_current(RLIMIT_STACK))
		return -ENOMEM;
	if (v->vm_flags & VM_MLOCKED) {
		unsigned long lim = rlimit_current(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (mm->mlocked_vm + grow > lim && !capable(CAP_IPC_LOCK))
			return -ENOMEM;
	}
	// The last test that can fail, so no earlier refusal has to give a commitment back.
	if (security_vm_may_commit(mm, grow))
		return -ENOMEM;
	mm->total_vm += grow;
	if (v->vm_flags & VM_MLOCKED)
		mm->mlocked_vm += grow;
	mm_account_vm_stats(mm, v->vm_flags, v->vm_file, grow);
	// The area stays in place in the tree: nothing lies between it and
	// its predecessor's end below the new start (checked by the caller's
	// lookup), and the key is the area's end.
	index_guard g;
	if (v->vm_file && !(v->vm_flags & VM_NONLINEAR_FILE))
		vma_prio_index_remove(v, mapping_area_index(v->vm_file->f_mapping));
	v->vm_begin = addr;
	// The offset drops along with the start, so pages already present keep theirs.
	v->vm_file_pgoff -= grow;
	if (v->vm_file && !(v->vm_flags & VM_NONLINEAR_FILE))
		vma_prio_index_insert(v, mapping_area_index(v->vm_file->f_mapping));
	return 0;
}

// Returns the area containing addr, growing a stack area down to it if needed. Null means no area
// lies above addr, the next one is not a stack, or growth was refused.
vm_area_struct* find_vma_grow_stack(mm_struct* mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	vm_area_struct* v = find_vma(mm, addr);
	if (!v)
		return nullptr;
	if (v->vm_begin <= addr)
		return v;
	if (!(v->vm_flags & VM_STACK_DOWN))
		return nullptr;
	// Growth moves vm_begin, so the old start is saved to lock just the newly added pages.
	unsigned long old_start = v->vm_begin;
	if (vma_grow_stack(v, addr))
		return nullptr;
	if (v->vm_flags & VM_MLOCKED)
		(void)vma_mlock_pages(v, addr, old_start);
	return v;
}

// --- special page-array areas ------------------------------------------------

namespace {

unsigned special_mapping_fault(vm_area_struct* v, vm_fault_info* vmf)
{
	// mm_insert_vma set the area's offset from its address, so the difference is an index into the
	// page array. With the area at offset 7, a fault at offset 8 takes the second page.
	unsigned long pgoff = vmf->fault_pgoff - v->vm_file_pgoff;
	for (page** pages = static_cast<page**>(v->vm_driver_data); pages && *pages; pages++, pgoff--) {
		if (!pgoff) {
			// The page handed to the fault handler carries a reference of its own.
			get_page(*pages);
			vmf->page = *pages;
			return 0;
		}
	}
	// The array ended at its null entry before the index was reached.
	return FAULT_BUS_ERROR;
}

// Empty but needed: vma_compatible refuses areas that have a close callback, so special areas are
// never merged with a neighbour.
void special_mapping_close(vm_area_struct*) {}

const vm_operations special_mapping_ops = {
	.open = nullptr,
	.close = special_mapping_close,
	.fault = special_mapping_fault,
	.page_mkwrite = nullptr,
	.access = nullptr,
};

} // namespace

int mm_add_special_pages_vma(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long flags,
	page** pages)
{
	vm_area_struct* v = vm_area_alloc(mm, addr, addr + len, flags | mm->default_vm_flags | VM_FIXED_SIZE, 0);
	if (!v)
		return -ENOMEM;
	v->vm_ops = &special_mapping_ops;
	// Only the pointer is stored. The array must end with a null entry and outlive the area,
	// because faults walk it later.
	v->vm_driver_data = pages;
	if (mm_insert_vma(mm, v)) {
		vm_area_free(v);
		return -ENOMEM;
	}
	// Added after the insertion has succeeded, so the error path has no count to correct.
	mm->total_vm += len >> PAGE_SHIFT;
	return 0;
}

// --- release and teardown -------------------------------------------------------

vm_area_struct* vma_release(vm_area_struct* v)
{
	// Read before v is freed, so that the caller can walk a chain of areas. The tree, the list
	// head and vma_count are left untouched.
	vm_area_struct* next = v->vm_succ;
	// Runs while the area still holds its file reference, so the callback can use the file.
	if (v->vm_ops && v->vm_ops->close)
		v->vm_ops->close(v);
	if (v->vm_file) {
		if (v->vm_flags & VM_EXEC_IMAGE)
			mm_exe_file_vma_removed(v->vm_owner);
		fput(v->vm_file);
	}
	vm_area_free(v);
	return next;
}

void mm_unmap_region(mm_struct* mm, vm_area_struct* first, vm_area_struct* prev, unsigned long start,
	unsigned long end)
{
	// The areas to unmap must already be off the list: the successor of prev has to be the first
	// surviving area above the hole. The neighbours' bounds keep page tables they still use from
	// being freed.
	vm_area_struct* next = prev ? prev->vm_succ : mm->vma_list;
	lru_pagevecs_drain();
	mm_update_rss_peak(mm);
	tlb_gather tlb = { mm, false, false };
	unsigned long nr_accounted = 0;
	(void)mm_unmap_vmas(&tlb, first, start, end, &nr_accounted, nullptr);
	vm_unacct_memory(static_cast<long>(nr_accounted));
	mm_free_vma_page_tables(&tlb, first, prev ? prev->vm_limit : 0, next ? next->vm_begin : 0);
	tlb_gather_finish(&tlb);
}

void mm_teardown_all_vmas(mm_struct* mm)
{
	// Locked pages are unlocked first, while the areas are still mapped and their pages can be
	// found.
	if (mm->mlocked_vm) {
		for (vm_area_struct* v = mm->vma_list; v; v = v->vm_succ)
			if (v->vm_flags & VM_MLOCKED)
				vma_munlock_pages_all(v, v->vm_begin, v->vm_limit);
	}
	vm_area_struct* v = mm->vma_list;
	if (!v)
		return;
	lru_pagevecs_drain();
	tlb_gather tlb = { mm, false, true };
	unsigned long nr_accounted = 0;
	(void)mm_unmap_vmas(&tlb, v, 0, ~0ul, &nr_accounted, nullptr);
	vm_unacct_memory(static_cast<long>(nr_accounted));
	mm_free_vma_page_tables(&tlb, v, 0, 0);
	tlb_gather_finish(&tlb);
	// The list head and the tree still refer to freed areas during this walk; the resets below
	// must follow before any further lookup.
	while (v)
		v = vma_release(v);
	mm->vma_list = nullptr;
	mm->vma_tree.rb_node = nullptr;
	mm->last_found_vma = nullptr;
	mm->vma_count = 0;
	BUG_ON(unguarded_read(mm->pte_table_count));   // no area is left to fault a table in
}
