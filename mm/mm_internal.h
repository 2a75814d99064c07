// Helpers shared by the address-space sources (not an interface).
#pragma once
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/mount.h>
#include <zuvex/mm.h>
#include <zuvex/mm_fault.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/uio.h>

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

// A vector read segment by segment through read(desc), the plain files'
// and tmpfs's alike: the bytes read, or the first error when none were;
// a segment left short ends the read.
template <typename Read>
[[nodiscard]] ssize_t read_user_segments(const iovec* iov, unsigned long nr_segs, Read read)
{
	ssize_t done = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		if (!iov[seg].iov_len)
			continue;
		read_actor_desc desc = { 0, iov[seg].iov_len, { iov[seg].iov_base.cast<char>() }, 0 };
		read(&desc);
		done += static_cast<ssize_t>(desc.written);
		if (desc.error)
			return done ? done : desc.error;
		if (desc.count)
			break;
	}
	return done;
}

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

inline vm_area_struct* vma_from_nonlinear_link(list_head* l)
{
	return reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(l) - __builtin_offsetof(vm_area_struct, vm_file_link));
}
