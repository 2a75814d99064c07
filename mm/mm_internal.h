// Helpers shared by the address-space sources (not an interface).
#pragma once
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/mount.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>

// The file-area index and the anon_vma lists are shared by every process
// mapping the same file or inheriting the same anonymous pages.  On this
// uniprocessor kernel keeping preemption off is what serialises their
// updates and walks: a task preempted halfway through a tree rotation, or
// between taking an area out of the index and putting it back, would leave
// the index torn for the next task touching the same file.
using index_guard = preempt_guard;

// The current task's soft limit.
inline unsigned long rlimit_current(unsigned resource) { return task_rlimit(current, resource); }

// An append-only inode (the mapping calls refuse shared writable maps of one).
inline bool IS_APPEND(const inode* i) { return i && (i->i_flags & INODE_APPEND); }

inline unsigned long current_personality() { return current->personality; }
u32 get_hashed_random_int();

inline bool mapping_accounts_dirty(mapping* m)
{
	return m && m->backing_dev && bdi_cap_account_dirty(m->backing_dev);
}

inline void mm_update_rss_peak(mm_struct* mm)
{
	unsigned long rss = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
	if (rss > mm->rss_peak)
		mm->rss_peak = rss;
}
inline void mm_update_vm_peak(mm_struct* mm)
{
	if (mm->total_vm > mm->vm_peak)
		mm->vm_peak = mm->total_vm;
}

vm_area_struct* vma_find_link(mm_struct* mm, unsigned long addr, vm_area_struct** pprev, rbtree_node*** plink,
	rbtree_node** pparent);
void vma_file_link(vm_area_struct* v);
void vma_file_unlink(vm_area_struct* v);

inline pgd_t* mm_pgd_entry(mm_struct* mm, unsigned long addr) { return &mm->page_dir[pgd_index(addr)]; }
inline pte_t* pgd_table(pgd_t d) { return __va<pte_t>(d & PAGE_MASK); }

inline vm_area_struct* vma_from_nonlinear_link(list_head* l)
{
	return reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(l) - __builtin_offsetof(vm_area_struct, vm_file_link));
}

// The reverse map's record of a new anonymous page, in line in the faults
// of mm/memory.cpp that install one (every anonymous fault passes here).
// Under the page-table lock of the area's address space, which every
// caller takes to install the entry: its preemption section covers the
// page's queueing for the LRU.
inline void rmap_add_new_anon_page(page* p, vm_area_struct* v, unsigned long addr, mm_struct* mm)
	__must_hold(&mm->page_table_lock)
{
	BUG_ON(!v->anon_vma);
	page_set(p, PAGE_SWAP_BACKED);
	p->mapcount = 0;
	p->mapping_ptr = reinterpret_cast<mapping*>(reinterpret_cast<unsigned long>(v->anon_vma) + 1);
	p->index = ((addr - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff;
	inc_zone_page_state(p, NR_ANON_PAGES);
	// Each list a constant.
	if (v->vm_flags & VM_MLOCKED)
		lru_queue_page_preempt_off(p, LRU_UNEVICTABLE);
	else
		lru_queue_page_preempt_off(p, LRU_ACTIVE_ANON);
}
