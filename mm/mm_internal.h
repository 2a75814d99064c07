// Helpers shared by the address-space sources (not an interface).
#pragma once
#include <zuvex/backing-dev.h>
#include <zuvex/fs.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/security.h>

// Resource-limit numbers this code reads.
constexpr unsigned RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_MEMLOCK = 8, RLIMIT_AS = 9;
constexpr unsigned long RLIM_INFINITY = ~0ul;
// The current task's soft limit.  Resource limits arrive with the signal
// and process-group records; until then the stand-in answers defaults.
unsigned long rlimit_current(unsigned resource);

// Mount and inode flag bits tested by the mapping calls.
constexpr unsigned MNT_NOEXEC = 0x4;
constexpr unsigned S_APPEND_FLAG = 0x4;
inline bool IS_APPEND(const inode* i) { return i && (i->i_flags & S_APPEND_FLAG); }

// The personality word (execution domains); 0 until they exist.
unsigned long current_personality_word();
// Shared anonymous memory: the tmpfs object behind the area.
[[nodiscard]] int shmem_setup_zero_mapping(vm_area_struct* v);
u32 get_hashed_random_int();

inline int security_vm_may_commit(mm_struct* mm, long pages)
{
	return security_active_ops->vm_may_commit(mm, pages);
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

inline pgd_t* mm_pgd_entry(mm_struct* mm, unsigned long addr) { return &mm->page_dir[pgd_index(addr)]; }
inline pte_t* pgd_table(pgd_t d) { return __va<pte_t>(d & PAGE_MASK); }
// User page tables come from low memory so that walks reach them directly.
page* user_pte_table_alloc();
void user_pte_table_free(page* p);

inline vm_area_struct* vma_from_nonlinear_link(list_head* l)
{
	return reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(l) - __builtin_offsetof(vm_area_struct, vm_file_link));
}
