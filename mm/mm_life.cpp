// The life of an address space: creation with its page directory, user and
// record references, the copy made at fork, teardown at the last user, and
// the switch of the page-directory register between address spaces.
#include <zuvex/aio.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <zuvex/hugetlb.h>
#include <zuvex/proc_fs.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include "mm_internal.h"

// The core-dump filter of spaces without a parent space (flag-word bits).
unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;

namespace {

kmem_cache* mm_struct_cache;
list_head mm_list = { &mm_list, &mm_list };

// Fields shared by a fresh and a copied record.
mm_struct* mm_struct_init(mm_struct* mm, task_struct* owner)
{
	atomic_set(&mm->users, 1);
	atomic_set(&mm->count, 1);
	init_rwsem(&mm->mmap_sem);
	spin_lock_init(&mm->page_table_lock);
	INIT_LIST_HEAD(&mm->mmlist);
	INIT_LIST_HEAD(unshared_addr(mm->ioctx_list));
	spin_lock_init(&mm->ioctx_lock);
	// The core-dump mode (bits 0-1) and filter (bits 2-8) come from the
	// caller's address space (the parent's at fork, the old one at exec,
	// which then sets the mode anew): a forked child is as dumpable as its
	// parent.  The new owner has no address space yet.
	mm->flags = current->mm ? current->mm->flags & 0x1fful : default_dump_filter;
	mm->core_state = nullptr;
	unguarded_init(mm->pte_table_count, 0);
	mm->rss_file = mm->rss_anon = 0;
	mm->search_hint = TASK_UNMAPPED_BASE;
	mm->hint_hole_size = ~0ul;
	mm->user_limit = TASK_SIZE;
	mm->owner = owner;
	mm->default_vm_flags = 0;
	mm->swap_token_time = mm->swap_token_prio = 0;
	if (!mm_pgd_alloc(mm)) {
		kmem_cache_free(mm_struct_cache, mm);
		return nullptr;
	}
	return mm;
}

} // namespace

// The boot tasks run on the kernel's master directory.
mm_struct init_mm;

void mm_struct_boot_init()
{
	mm_struct_cache = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED,
		nullptr);
	atomic_set(&init_mm.users, 2);
	atomic_set(&init_mm.count, 1);
	init_rwsem(&init_mm.mmap_sem);
	INIT_LIST_HEAD(&init_mm.mmlist);
	init_mm.page_dir = kernel_page_dir;
}

mm_struct* mm_struct_alloc()
{
	auto* mm = kmem_cache_zalloc_obj<mm_struct>(mm_struct_cache, GFP_KERNEL);
	if (!mm)
		return nullptr;
	return mm_struct_init(mm, current);
}

void __mmdrop(mm_struct* mm)
{
	BUG_ON(mm == &init_mm);
	// Never free the directory the processor still walks.
	unsigned long cr3;
	asm volatile("movl %%cr3, %0" : "=r"(cr3));
	if (cr3 == __pa(mm->page_dir))
		load_page_dir(kernel_page_dir);
	mm_pgd_free(mm, mm->page_dir);
	if (mm->context.ldt)
		mm_context_free_ldt(mm);
	kmem_cache_free(mm_struct_cache, mm);
}

void mmput(mm_struct* mm)
{
	if (!atomic_dec_and_test(&mm->users))
		return;
	// Asynchronous I/O contexts go first: their requests and rings use
	// the space.
	exit_aio(mm);
	{
		// No user is left to contend for it, but the areas and their count
		// change under the write side as everywhere else.
		rwsem_write_guard map(&mm->mmap_sem);
		mm_teardown_all_vmas(mm);
	}
	if (!list_empty(&mm->mmlist))
		list_del_init(&mm->mmlist);
	mm_exe_file_replace(mm, nullptr);
	mmdrop(mm);
}

mm_struct* get_task_mm(task_struct* t)
{
	if (t->flags & PF_KTHREAD)
		return nullptr;
	// exit_mm and exec clear or replace the task's space with interrupts
	// off: the read and the new user reference fall in one such section,
	// so a space seen here still has its last user's reference and cannot
	// be torn down before this one is taken.
	irq_save_guard g;
	mm_struct* mm = t->mm;
	if (&get_task_mm_window)
		get_task_mm_window(t);
	if (mm)
		atomic_inc(&mm->users);
	return mm;
}

// --- fork -----------------------------------------------------------------

int dup_mmap(mm_struct* mm, mm_struct* oldmm)
{
	rwsem_write_guard old_map(&oldmm->mmap_sem);
	rwsem_write_guard new_map(&mm->mmap_sem);
	mm->mlocked_vm = 0;
	mm->vma_list = nullptr;
	mm->vma_tree.rb_node = nullptr;
	mm->last_found_vma = nullptr;
	mm->search_hint = oldmm->map_base;
	mm->hint_hole_size = ~0ul;
	mm->vma_count = 0;
	// The copies below count the executable mappings again.
	mm->num_exe_file_vmas = 0;
	mm->cpu_vm_mask = 0;
	mm->rss_file = mm->rss_anon = 0;
	int err = 0;
	vm_area_struct* prev = nullptr;
	rbtree_node** link = &mm->vma_tree.rb_node;
	rbtree_node* parent = nullptr;
	for (vm_area_struct* v = oldmm->vma_list; v; v = v->vm_succ) {
		if (v->vm_flags & VM_SKIP_ON_FORK) {
			long pages = static_cast<long>(vma_pages(v));
			mm->total_vm -= pages;
			mm_account_vm_stats(mm, v->vm_flags, v->vm_file, -pages);
			continue;
		}
		if ((v->vm_flags & VM_COMMIT_CHARGED) && security_vm_may_commit(mm, static_cast<long>(vma_pages(v)))) {
			err = -ENOMEM;
			break;
		}
		vm_area_struct* n = vm_area_alloc();
		if (!n) {
			if (v->vm_flags & VM_COMMIT_CHARGED)
				vm_unacct_memory(static_cast<long>(vma_pages(v)));
			err = -ENOMEM;
			break;
		}
		*n = *v;
		n->vm_flags &= ~VM_MLOCKED;
		n->vm_owner = mm;
		n->vm_succ = nullptr;
		n->vm_anon_link = {};
		if (n->vm_file) {
			file_get(n->vm_file);
			if (n->vm_flags & VM_EXEC_IMAGE)
				mm_exe_file_vma_added(mm);
		}
		// Linking in address order: each copy goes after the previous
		// one, as the right child of the tree's last node.
		if (n->vm_file)
			n->vm_trunc_seq = v->vm_trunc_seq;
		if (prev)
			prev->vm_succ = n;
		else
			mm->vma_list = n;
		rb_link_node(&n->vm_tree_node, parent, link);
		rb_insert_color(&n->vm_tree_node, &mm->vma_tree);
		if (n->anon_vma)
			anon_vma_attach_vma(n);
		vma_file_link(n);
		mm->vma_count++;
		prev = n;
		parent = &n->vm_tree_node;
		link = &n->vm_tree_node.rb_right;
		// Later insertions go to the rightmost spot of the rebalanced tree.
		while (*link) {
			parent = *link;
			link = &parent->rb_right;
		}
		err = mm_copy_vma_page_tables(mm, oldmm, v);
		// The child does not own the parent's private huge-page reservation.
		if (n->vm_flags & VM_HUGE_PAGES)
			hugetlb_vma_clear_reserve(n);
		if (n->vm_ops && n->vm_ops->open)
			n->vm_ops->open(n);
		if (err)
			break;
	}
	// The parent's private pages just became read-only.
	mm_flush_tlb(oldmm);
	return err;
}

mm_struct* dup_mm(task_struct* t)
{
	mm_struct* oldmm = current->mm;
	if (!oldmm)
		return nullptr;
	auto* mm = kmem_cache_alloc_obj<mm_struct>(mm_struct_cache, GFP_KERNEL);
	if (!mm)
		return nullptr;
	*mm = *oldmm;
	mm->context = {};
	if (!mm_struct_init(mm, t))
		return nullptr;
	if (mm_context_copy(mm, oldmm)) {
		mm_pgd_free(mm, mm->page_dir);
		kmem_cache_free(mm_struct_cache, mm);
		return nullptr;
	}
	mm_exe_file_copy(oldmm, mm);
	if (dup_mmap(mm, oldmm)) {
		mmput(mm);
		return nullptr;
	}
	mm->rss_peak = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
	mm->vm_peak = mm->total_vm;
	return mm;
}

// --- switching ----------------------------------------------------------------

void activate_mm(mm_struct* prev, mm_struct* next)
{
	task_struct* t = current;
	preempt_disable();
	t->running_mm = next;
	switch_mm(prev, next, t);
	preempt_enable();
}

// --- fork and exit ---------------------------------------------------------

bool mm_has_other_users(mm_struct* mm)
{
	return atomic_read(&mm->users) > 1;
}

