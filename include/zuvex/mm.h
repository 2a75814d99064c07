// User address spaces: the address-space record, its mapped areas and their
// operations, the page-fault core, page-table copy and unmap, reverse
// mapping, user-page pinning and the mapping system calls.
#pragma once
#include <asm/page.h>
#include <asm/pgtable.h>
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm_types.h>
#include <zuvex/mmzone.h>
#include <zuvex/prio_tree.h>
#include <zuvex/rbtree.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct file;
struct mapping;
struct task_struct;
struct entry_regs;
struct vm_area_struct;
struct mm_struct;

// --- layout -------------------------------------------------------------

constexpr unsigned long TASK_SIZE = PAGE_OFFSET;           // user space ends here
constexpr unsigned long TASK_UNMAPPED_BASE = 0x49AAB000ul; // bottom-up search base
constexpr unsigned long MMAP_GAP_MIN = 0x100000ul;
constexpr unsigned long MMAP_GAP_MAX = 0xB82AAAA9ul;
// A randomised program's stack top lies (random & this mask) pages below
// the top of user space.
constexpr unsigned long STACK_RANDOM_PAGES_MASK = 0x7ff;
// The mapping base of a randomised layout moves up to this many pages
// either way.
constexpr long MMAP_RANDOM_PAGES = 256;

// --- area flags ---------------------------------------------------------

constexpr unsigned long VM_PERM_READ = 0x00000001;
constexpr unsigned long VM_PERM_WRITE = 0x00000002;
constexpr unsigned long VM_PERM_EXEC = 0x00000004;
constexpr unsigned long VM_PERM_SHARED = 0x00000008;
constexpr unsigned long VM_ALLOW_READ = 0x00000010;
constexpr unsigned long VM_ALLOW_WRITE = 0x00000020;
constexpr unsigned long VM_ALLOW_EXEC = 0x00000040;
constexpr unsigned long VM_ALLOW_SHARE = 0x00000080;
constexpr unsigned long VM_STACK_DOWN = 0x00000100;
constexpr unsigned long VM_STACK_UP = 0x00000200;
constexpr unsigned long VM_RAW_FRAMES = 0x00000400;
constexpr unsigned long VM_WRITE_DENIED = 0x00000800;
constexpr unsigned long VM_EXEC_IMAGE = 0x00001000;
constexpr unsigned long VM_MLOCKED = 0x00002000;
constexpr unsigned long VM_DEVICE_IO = 0x00004000;
constexpr unsigned long VM_ADVISE_SEQUENTIAL = 0x00008000;
constexpr unsigned long VM_ADVISE_RANDOM = 0x00010000;
constexpr unsigned long VM_SKIP_ON_FORK = 0x00020000;
constexpr unsigned long VM_FIXED_SIZE = 0x00040000;
constexpr unsigned long VM_KEEP_RESIDENT = 0x00080000;
constexpr unsigned long VM_COMMIT_CHARGED = 0x00100000;
constexpr unsigned long VM_NO_COMMIT_CHARGE = 0x00200000;
constexpr unsigned long VM_HUGE_PAGES = 0x00400000;
constexpr unsigned long VM_NONLINEAR_FILE = 0x00800000;
constexpr unsigned long VM_INSERTED_PAGES = 0x02000000;
constexpr unsigned long VM_DUMP_ALWAYS = 0x04000000;
constexpr unsigned long VM_NONLINEAR_OK = 0x08000000;
constexpr unsigned long VM_MIXED_FRAMES = 0x10000000;
constexpr unsigned long VM_UDRV = 0x40000000;
// Areas with any of these never merge.
constexpr unsigned long VM_NO_MERGE = VM_DEVICE_IO | VM_FIXED_SIZE | VM_KEEP_RESIDENT | VM_RAW_FRAMES;
static_assert(VM_NO_MERGE == 0x000C4400);

// --- page-table entries (software meanings) ------------------------------

constexpr u32 PTE_FILE_OFFSET = 0x040;   // not present: a nonlinear file entry
constexpr u32 PTE_NO_ACCESS = 0x100;     // mapped but inaccessible
constexpr u32 PTE_RAW_FRAME = 0x200;     // frame without a page descriptor to count
constexpr u32 PTE_PRESENT_MASK = _PAGE_PRESENT | PTE_NO_ACCESS;
constexpr u32 PROT_NONE_BITS = 0x120;
constexpr u32 PROT_READ_BITS = 0x025;
constexpr u32 PROT_SHARED_WRITE_BITS = 0x027;

inline bool pte_present(pte_t e) { return e & PTE_PRESENT_MASK; }
inline bool pte_none(pte_t e) { return e == 0; }
inline bool pte_is_file(pte_t e) { return !(e & _PAGE_PRESENT) && !(e & PTE_NO_ACCESS) && (e & PTE_FILE_OFFSET); }
inline unsigned long pte_to_pgoff(pte_t e)
{
	return ((e >> 1) & 0x1f) | (((e >> 7) & 1) << 5) | ((e >> 9) << 6);
}
inline pte_t pgoff_to_pte(unsigned long off)
{
	return ((off & 0x1f) << 1) | (((off >> 5) & 1) << 7) | ((off >> 6) << 9) | PTE_FILE_OFFSET;
}
// A directory entry that points at a sound page table.
inline bool pgd_good(pgd_t d) { return (d & ~(PAGE_MASK | _PAGE_USER)) == 0x063; }

// --- areas ----------------------------------------------------------------

// The argument record of the fault and page_mkwrite slots.
constexpr u32 FAULT_ON_WRITE = 1, FAULT_NONLINEAR = 2, FAULT_WRITE_NOTIFY = 4;
struct vm_fault_info {
	u32 flags;
	u32 fault_pgoff;
	unsigned long fault_address;
	::page* page;
};

// Fault results.
constexpr unsigned FAULT_OUT_OF_MEMORY = 0x0001;
constexpr unsigned FAULT_BUS_ERROR = 0x0002;
constexpr unsigned FAULT_MAJOR = 0x0004;
constexpr unsigned FAULT_WROTE = 0x0008;
constexpr unsigned FAULT_NO_PAGE = 0x0100;
constexpr unsigned FAULT_PAGE_LOCKED = 0x0200;
constexpr unsigned FAULT_ERROR = FAULT_OUT_OF_MEMORY | FAULT_BUS_ERROR;

struct vm_operations {
	void (*open)(vm_area_struct* area);
	void (*close)(vm_area_struct* area);
	unsigned (*fault)(vm_area_struct* area, vm_fault_info* vmf);
	unsigned (*page_mkwrite)(vm_area_struct* area, vm_fault_info* vmf);
	int (*access)(vm_area_struct* area, unsigned long addr, void* buf, int len, int write);
};

// The anonymous-page anchor: every area whose anon_vma points here is on
// its list.
struct anon_vma {
	list_head head;
};

struct vm_area_struct {
	mm_struct* vm_owner;
	unsigned long vm_begin, vm_limit;
	vm_area_struct* vm_succ;
	u32 vm_prot_bits;
	unsigned long vm_flags;
	rbtree_node vm_tree_node;
	// The file's area index: a priority-tree node, a duplicate on a
	// node's list (list + parent + head), or a nonlinear-list link.
	union {
		struct {
			list_head list;
			void* parent;   // non-null exactly for tree nodes
			vm_area_struct* head;
		} vm_set;
		prio_tree_entry prio_tree_node;
	} vm_file_link;
	list_head vm_anon_link;
	::anon_vma* anon_vma;
	const vm_operations* vm_ops;
	unsigned long vm_file_pgoff;
	file* vm_file;
	void* vm_driver_data;
	unsigned vm_trunc_seq;
};

inline unsigned long vma_pages(const vm_area_struct* v) { return (v->vm_limit - v->vm_begin) >> PAGE_SHIFT; }

// --- address spaces -------------------------------------------------------

// The architecture part: the local descriptor table and the vDSO base.
struct mm_context {
	void* ldt;
	int ldt_entries;
	unsigned long vdso_base;
};

constexpr unsigned MM_SAVED_AUXV_WORDS = 42;
constexpr unsigned long MMF_DUMP_FILTER_DEFAULT = 0x8C;
// The filter a new address space starts with (the coredump_filter of init).
extern unsigned long default_dump_filter;

using area_finder_t = unsigned long (*)(file* f, unsigned long addr, unsigned long len,
	unsigned long pgoff, unsigned long flags);

struct mm_struct {
	vm_area_struct* vma_list;
	rb_root vma_tree;
	vm_area_struct* last_found_vma;
	area_finder_t area_finder;
	void (*unmap_hint_update)(mm_struct* mm, unsigned long addr);
	unsigned long map_base;
	unsigned long user_limit;
	unsigned long hint_hole_size;
	unsigned long search_hint;
	pgd_t* page_dir;
	atomic_t users;    // tasks using it
	atomic_t count;    // references to the record; the users hold one
	int vma_count __guarded_by(mmap_sem);
	rwsem mmap_sem;
	spinlock_t page_table_lock;
	list_head mmlist;
	long rss_file, rss_anon;
	unsigned long rss_peak, vm_peak;
	unsigned long total_vm, mlocked_vm, file_mapped_vm, exec_image_vm, stack_area_vm, reserved_area_vm;
	unsigned long default_vm_flags;
	long pte_table_count __guarded_by(page_table_lock);   // page tables the directory holds
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long heap_start, heap_end;
	unsigned long start_stack, arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[MM_SAVED_AUXV_WORDS];
	unsigned long flags;   // bits 0-1 core-dump mode, 2-8 core-dump filter
	void* core_state;
	task_struct* owner;
	file* exe_file;
	unsigned long num_exe_file_vmas;
	list_head ioctx_list __guarded_by(ioctx_lock);
	spinlock_t ioctx_lock;
	unsigned long swap_token_time, swap_token_prio;
	unsigned long cpu_vm_mask;
	mm_context context;
};

// --- address-space life (creation, references, switching) -----------------

// A zeroed address space for the current task with a fresh page directory.
[[nodiscard]] mm_struct* mm_struct_alloc();
// Drops a user; the last one removes all mappings and drops one reference.
void mmput(mm_struct* mm);
// Before a task leaves the address space: robust-futex clean-up, the vfork
// parent's wake-up and the child-tid word (cleared and woken).
void mm_release_for_task(task_struct* t, mm_struct* mm);
// Frees the page directory, the LDT and the record.
void __mmdrop(mm_struct* mm);
inline void mmdrop(mm_struct* mm)
{
	if (atomic_dec_and_test(&mm->count))
		__mmdrop(mm);
}
// The task's address space with a user reference, or null.
[[nodiscard]] mm_struct* get_task_mm(task_struct* t);
// Fork: a copy of the current address space for task t (areas copied,
// private pages shared copy-on-write), or null.
[[nodiscard]] mm_struct* dup_mm(task_struct* t);
// Copies the areas and page tables of oldmm into mm: 0 or -ENOMEM.
[[nodiscard]] int dup_mmap(mm_struct* mm, mm_struct* oldmm);
// Fork's address space for p: shared with CLONE_VM, else a copy (0 or
// -ENOMEM); exit's release of the task's address space.
[[nodiscard]] int copy_mm(unsigned long clone_flags, task_struct* p);
void exit_mm(task_struct* t);
// Exit: when the current task owns mm, hands ownership to another user
// (its children, its siblings, then any task), or null when none is left.
void mm_owner_reassign(mm_struct* mm);
bool mm_has_other_users(mm_struct* mm);
// Makes next the running address space of the current task (exec).
void activate_mm(mm_struct* prev, mm_struct* next);
// The task's LDT follows its address space; the LDT code overrides this.
void mm_context_switch_ldt(mm_struct* prev, mm_struct* next);
// Loads a page directory into CR3.
inline void load_page_dir(pgd_t* pgd)
{
	asm volatile("movl %0, %%cr3" : : "r"(__pa(pgd)) : "memory");
}
// Loads next's page directory when it is not the one prev runs on.  In
// line: every switch between processes does it.
inline void switch_mm(mm_struct* prev, mm_struct* next, task_struct*)
{
	if (prev == next)
		return;
	if (prev)
		prev->cpu_vm_mask &= ~1ul;
	next->cpu_vm_mask |= 1;
	load_page_dir(next->page_dir);
	if (!prev || prev->context.ldt != next->context.ldt)
		mm_context_switch_ldt(prev, next);
}
// Fork's copy of the parent's LDT (0 or -ENOMEM) and its release.
[[nodiscard]] int mm_context_copy(mm_struct* mm, mm_struct* oldmm);
void mm_context_free_ldt(mm_struct* mm);
void mm_struct_boot_init();
// The boot tasks' address space: the kernel master directory, no areas.
extern mm_struct init_mm;

// --- mapped areas ----------------------------------------------------------

extern int sysctl_max_map_count;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern int sysctl_legacy_va_layout;
extern int randomize_va_space;
extern unsigned long mmap_min_addr;
extern long vm_committed_pages;

void mmap_boot_init();
// The tree walk behind find_vma, for an address the cached area misses.
[[gnu::regparm(2)]] vm_area_struct* find_vma_in_tree(mm_struct* mm, unsigned long addr);
// The area the last look-up found answers in line when it holds the
// address: every fault on an area already touched passes here.
inline vm_area_struct* find_vma(mm_struct* mm, unsigned long addr)
{
	if (!mm) [[unlikely]]
		return nullptr;
	vm_area_struct* v = mm->last_found_vma;
	if (v && v->vm_limit > addr && v->vm_begin <= addr) [[likely]]
		return v;
	return find_vma_in_tree(mm, addr);
}
vm_area_struct* find_vma_and_prev(mm_struct* mm, unsigned long addr, vm_area_struct** prev);
u32 vm_get_page_prot(unsigned long flags);
void mm_account_vm_stats(mm_struct* mm, unsigned long flags, file* f, long pages);
int vma_may_expand(mm_struct* mm, unsigned long pages);
int vma_needs_write_notify(vm_area_struct* v);
[[nodiscard]] int mm_insert_vma(mm_struct* mm, vm_area_struct* v) __must_hold(&mm->mmap_sem);
[[nodiscard]] int mm_add_special_pages_vma(mm_struct* mm, unsigned long addr, unsigned long len,
	unsigned long flags, page** pages) __must_hold(&mm->mmap_sem);
// The vDSO's name for the special-mapping installer.
[[nodiscard]] inline int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
	unsigned long flags, page** pages) __must_hold(&mm->mmap_sem)
{
	return mm_add_special_pages_vma(mm, addr, len, flags, pages);
}
[[nodiscard]] int vma_split_at(mm_struct* mm, vm_area_struct* v, unsigned long addr, int new_below)
	__must_hold(&mm->mmap_sem);
// [start, end) of *vp made one area ahead of a change to flags: merged
// into a neighbour (prev: the area before the range) where the new flags
// allow it, else split off *vp at whichever ends lie inside it.  *vp
// becomes the area covering the range; 0, or a split's error.
[[nodiscard]] int vma_merge_or_split(mm_struct* mm, vm_area_struct* prev, vm_area_struct** vp, unsigned long start,
	unsigned long end, unsigned long flags) __must_hold(&mm->mmap_sem);
// v is an area of mm.
void vma_resize_and_relink(mm_struct* mm, vm_area_struct* v, unsigned long start, unsigned long end,
	unsigned long pgoff, vm_area_struct* insert) __must_hold(&mm->mmap_sem);
vm_area_struct* vma_try_merge(mm_struct* mm, vm_area_struct* prev, unsigned long start, unsigned long end,
	unsigned long flags, ::anon_vma* av, file* f, unsigned long pgoff) __must_hold(&mm->mmap_sem);
// *vp is an area of mm.
vm_area_struct* vma_copy_for_move(mm_struct* mm, vm_area_struct** vp, unsigned long addr, unsigned long len,
	unsigned long pgoff) __must_hold(&mm->mmap_sem);
[[nodiscard]] int vma_grow_stack(vm_area_struct* v, unsigned long addr);
vm_area_struct* find_vma_grow_stack(mm_struct* mm, unsigned long addr);
void mm_unmap_region(mm_struct* mm, vm_area_struct* first, vm_area_struct* prev, unsigned long start,
	unsigned long end);
vm_area_struct* vma_release(vm_area_struct* v);
void mm_teardown_all_vmas(mm_struct* mm) __must_hold(&mm->mmap_sem);
[[nodiscard]] int vm_commit_check(mm_struct* mm, long pages, bool admin);
inline void vm_unacct_memory(long pages) { __atomic_sub_fetch(&vm_committed_pages, pages, __ATOMIC_RELAXED); }
void mm_link_vma(mm_struct* mm, vm_area_struct* v, vm_area_struct* prev, rbtree_node** link, rbtree_node* parent)
	__must_hold(&mm->mmap_sem);
vm_area_struct* vm_area_alloc();
// A zeroed area of mm over [begin, limit) with flags, their page protection
// and file offset pgoff, not yet linked; null when memory is short.
vm_area_struct* vm_area_alloc(mm_struct* mm, unsigned long begin, unsigned long limit, unsigned long flags,
	unsigned long pgoff);
void vm_area_free(vm_area_struct* v);

// --- mapping calls and the free-range search --------------------------------

// Request flags.
constexpr unsigned long MAP_SHARED = 0x01, MAP_PRIVATE = 0x02, MAP_TYPE = 0x0f, MAP_FIXED = 0x10,
	MAP_ANONYMOUS = 0x20, MAP_GROWSDOWN = 0x0100, MAP_DENYWRITE = 0x0800, MAP_EXECUTABLE = 0x1000,
	MAP_LOCKED = 0x2000, MAP_NORESERVE = 0x4000, MAP_POPULATE = 0x8000, MAP_NONBLOCK = 0x10000;
constexpr unsigned long PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4, PROT_SEM = 8, PROT_NONE = 0,
	PROT_GROWSDOWN = 0x01000000, PROT_GROWSUP = 0x02000000;
// madvise advice.
constexpr int MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4,
	MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11;

unsigned long get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
	unsigned long flags);
unsigned long mm_find_free_area_bottomup(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
	unsigned long flags);
unsigned long mm_find_free_area_topdown(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
	unsigned long flags);
void mm_unmap_area_bottomup_hint(mm_struct* mm, unsigned long addr);
void mm_unmap_area_topdown_hint(mm_struct* mm, unsigned long addr);
void mm_choose_mmap_layout(mm_struct* mm);
// Address results in the top 4095 values are negative error numbers.
inline bool mm_result_is_error(unsigned long r) { return r > static_cast<unsigned long>(-4096); }
// The mapping calls change the current task's areas (do_munmap: mm's)
// and are called with the space's mmap_sem held for writing.
unsigned long do_mmap_pgoff(file* f, unsigned long addr, unsigned long len, unsigned long prot,
	unsigned long flags, unsigned long pgoff) __must_hold(&current->mm->mmap_sem);
unsigned long mm_map_region(file* f, unsigned long addr, unsigned long len, unsigned long flags,
	unsigned long vm_flags, unsigned long pgoff) __must_hold(&current->mm->mmap_sem);
[[nodiscard]] int do_munmap(mm_struct* mm, unsigned long start, size_t len) __must_hold(&mm->mmap_sem);
unsigned long do_brk(unsigned long addr, unsigned long len) __must_hold(&current->mm->mmap_sem);
// The analysis names a lock by the expression that reaches it, so it
// cannot see that a local copy of current->mm names the space the calls
// above lock: these say it where a caller or one of those calls holds the
// lock under the other name (the debug build checks that the two are one).
inline void mm_map_lock_as_current(mm_struct* mm) __must_hold(&mm->mmap_sem)
	__asserts_held(&current->mm->mmap_sem)
{
	debug_lock_check(mm == current->mm, "mmap_sem held for another space than the current one");
}
inline void mm_map_lock_of_current(mm_struct* mm) __must_hold(&current->mm->mmap_sem)
	__asserts_held(&mm->mmap_sem)
{
	debug_lock_check(mm == current->mm, "mmap_sem held for another space than the current one");
}

// --- file mappings ---------------------------------------------------------

unsigned filemap_fault(vm_area_struct* v, vm_fault_info* vmf);
extern const vm_operations generic_file_vm_ops;
[[nodiscard]] int generic_file_mmap(file* f, vm_area_struct* v);
[[nodiscard]] int generic_file_readonly_mmap(file* f, vm_area_struct* v);

// --- faults -----------------------------------------------------------------

[[gnu::regparm(3)]] unsigned mm_handle_fault(mm_struct* mm, vm_area_struct* v, unsigned long addr, int write);
[[nodiscard]] int mm_pte_table_install(mm_struct* mm, pgd_t* pgd, unsigned long addr);
// The page an entry maps; null for a frame without a descriptor (and,
// reported, for an entry beyond the memory map).  The common case is
// inline: every pte of a fork's copy and of an unmap comes through here.
page* pte_to_normal_page_slow(vm_area_struct* v, unsigned long addr, pte_t e);
inline page* pte_to_normal_page(vm_area_struct* v, unsigned long addr, pte_t e)
{
	unsigned long pfn = e >> PAGE_SHIFT;
	if (!(e & PTE_RAW_FRAME) && pfn < max_mapnr) [[likely]]
		return pfn_to_page(pfn);
	return pte_to_normal_page_slow(v, addr, e);
}
constexpr unsigned USER_PAGE_WRITE = 1, USER_PAGE_TOUCH = 2, USER_PAGE_GET = 4, USER_PAGE_ZERO_OK = 8;
page* mm_lookup_user_page(vm_area_struct* v, unsigned long addr, unsigned flags);
// A page the caller filled becomes the private anonymous page at addr of
// the area v, as an anonymous fault would have mapped a new one (charged,
// on the reverse map and the LRU, writable as the area allows): exec's
// argument pages become the new stack's own.  The caller's reference
// passes to the mapping.  -EEXIST when addr is mapped already, -ENOMEM.
[[nodiscard]] int mm_install_anon_page(vm_area_struct* v, unsigned long addr, page* p);
void pte_report_bad_map(vm_area_struct* v, unsigned long addr, pte_t e, page* p);
void pgd_report_bad(pgd_t* pgd, int line);
void print_fault_vma_location(const char* prefix, unsigned long ip);
int pte_update_access_flags(vm_area_struct* v, unsigned long addr, pte_t* ptep, pte_t entry, int dirty);
// The page behind the shared zero page (read-only pinning of untouched memory).
page* zero_page();
// The page-table entry of addr in mm, or null when no table covers it.
pte_t* mm_pte_lookup(mm_struct* mm, unsigned long addr);
// Page-fault entry (vector 14).
void trap_page_fault_handler(entry_regs* regs, unsigned long error, unsigned long address);
void vmalloc_sync_kernel_pgds();
int fault_insn_is_prefetch(entry_regs* regs, unsigned long error, unsigned long address);
extern int exception_trace;
extern list_head pgd_list;

// --- page-table copy, unmap and freeing ---------------------------------------

// The page tables an unmap unhooks from the directory wait in the gather
// until its flush: a processor may keep a directory entry's walk cached
// until then, and another thread of the space could still reach through
// it into a table that is somebody else's by then.  A full set is flushed
// and let go at once.
constexpr unsigned TLB_GATHER_TABLES = 16;
struct tlb_gather {
	mm_struct* mm;
	bool need_flush;
	bool fullmm;
	unsigned nr_tables = 0;
	page* tables[TLB_GATHER_TABLES] = {};
};
struct unmap_details {
	vm_area_struct* nonlinear_vma;
	mapping* check_mapping;
	unsigned long first_index, last_index;
	// Set while the caller walks the file-area index (preemption off):
	// at a reschedule point the unmap returns the address reached instead
	// of sleeping, and the caller breaks the lock and resumes there.
	bool index_held;
	unsigned truncate_count;
};
void tlb_gather_finish(tlb_gather* tlb);
unsigned long mm_unmap_vmas(tlb_gather* tlb, vm_area_struct* v, unsigned long start, unsigned long end,
	unsigned long* nr_accounted, unmap_details* details);
unsigned long vma_unmap_range(vm_area_struct* v, unsigned long addr, unsigned long size, unmap_details* details);
int zap_vma_ptes(vm_area_struct* v, unsigned long addr, unsigned long size);
void unmap_mapping_range(mapping* m, s64 holebegin, s64 holelen, int even_cows);
struct inode;
// A file's size change with every mapping past the new end removed:
// 0 or -EFBIG.
[[nodiscard]] int vmtruncate(inode* ino, loff_t size);
// A hole over [offset, end] (end inclusive) of a file that can punch one:
// the range is unmapped from every address space and its pages freed.
[[nodiscard]] int vmtruncate_range(inode* ino, loff_t offset, loff_t end);
[[nodiscard]] int mm_copy_vma_page_tables(mm_struct* dst, mm_struct* src, vm_area_struct* v);
void mm_free_page_table_range(tlb_gather* tlb, unsigned long start, unsigned long end, unsigned long floor,
	unsigned long ceiling);
void mm_free_vma_page_tables(tlb_gather* tlb, vm_area_struct* v, unsigned long floor, unsigned long ceiling);
// Full flush of mm's translations when it is the running one.
void mm_flush_tlb(mm_struct* mm);
void mm_flush_tlb_page(mm_struct* mm, unsigned long addr);

// --- reverse mapping -----------------------------------------------------------

void anon_vma_boot_init();
// Gives an area without one an anon_vma (a neighbour's or a new one).
[[nodiscard]] int anon_vma_attach_new(vm_area_struct* v);
// Under the index lock, the area takes av and joins its list unless it
// has an anon_vma already (another fault's, installed meanwhile); true
// when av was taken.
[[nodiscard]] bool anon_vma_install(vm_area_struct* v, anon_vma* av);
// 0 or -ENOMEM.  In line: every anonymous fault asks, and the area has one
// after its first.
[[nodiscard]] inline int anon_vma_ensure(vm_area_struct* v)
{
	return v->anon_vma ? 0 : anon_vma_attach_new(v);
}
void anon_vma_attach_vma(vm_area_struct* v);
void anon_vma_detach_vma(vm_area_struct* v);
void anon_vma_link_locked(vm_area_struct* v);
void anon_vma_merge_neighbour(vm_area_struct* v, vm_area_struct* next);
void rmap_add_anon_page(page* p, vm_area_struct* v, unsigned long addr);
void rmap_add_file_page(page* p);
unsigned long page_address_in_area(page* p, vm_area_struct* v);
int rmap_count_references(page* p, int locked, void* cgroup);
int rmap_unmap_page_everywhere(page* p, int migration);
int rmap_try_to_munlock(page* p);
int page_mkclean(page* p);
inline bool page_is_anon(const page* p) { return reinterpret_cast<unsigned long>(p->mapping_ptr) & 1; }
// After the drop of a page's last mapping: it leaves the mapped
// statistics, and an anonymous page its memory group's charge.
inline void rmap_last_mapping_removed(page* p)
{
	if (page_is_anon(p)) {
		dec_zone_page_state(p, NR_ANON_PAGES);
		memcg_uncharge_page(p);
	} else {
		dec_zone_page_state(p, NR_FILE_MAPPED);
	}
}
// One mapping fewer.
inline void rmap_remove_page(page* p)
{
	if (page_mapcount_dec(p))
		rmap_last_mapping_removed(p);
}
inline ::anon_vma* page_anon_vma(const page* p)
{
	return page_is_anon(p) ? reinterpret_cast<::anon_vma*>(reinterpret_cast<unsigned long>(p->mapping_ptr) - 1) : nullptr;
}
inline bool page_mapped(const page* p) { return p->mapcount >= 0; }
void vma_prio_index_insert(vm_area_struct* v, prio_tree_index* root);
void vma_prio_index_remove(vm_area_struct* v, prio_tree_index* root);
void vma_prio_list_add(vm_area_struct* v, vm_area_struct* old);
vm_area_struct* vma_prio_iter_next(vm_area_struct* v, prio_tree_iter* it);
// The mapping's index of linear file areas (kept beside the page cache).
prio_tree_index* mapping_area_index(mapping* m);

// --- user-page pinning and driver helpers ---------------------------------------

constexpr unsigned PIN_WRITE = 1, PIN_FORCE = 2, PIN_IGNORE_PERMS = 4, PIN_IGNORE_KILL = 8;
int get_user_pages(task_struct* t, mm_struct* mm, unsigned long start, int nr, int write, int force,
	page** pages, vm_area_struct** vmas);
int mm_pin_user_pages(task_struct* t, mm_struct* mm, unsigned long start, int nr, unsigned flags,
	page** pages, vm_area_struct** vmas);
int get_user_pages_fast(unsigned long start, int nr, int write, page** pages);
int mm_fault_in_range(unsigned long start, unsigned long end);
int process_vm_copy_bytes(task_struct* t, unsigned long addr, void* buf, int len, int write);
// The ptrace and /proc name for the same copy.
inline int access_process_vm(task_struct* t, unsigned long addr, void* buf, int len, int write)
{
	return process_vm_copy_bytes(t, addr, buf, len, write);
}
[[nodiscard]] int remap_pfn_range(vm_area_struct* v, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot);
// The entry behind addr of a raw-frame or device area: its low 12 bits as
// *prot and its frame address as *phys; -EINVAL when there is none (or it
// is read-only and write is asked).
[[nodiscard]] int vma_lookup_pte_phys(vm_area_struct* v, unsigned long addr, int write, unsigned long* prot,
	unsigned long* phys);
// The access slot of raw-frame areas (/dev/mem's mappings): copies len
// bytes (at most to the end of addr's page) between buf and the frame,
// mapped with the entry's cache type; len or -EINVAL.
int vma_access_phys(vm_area_struct* v, unsigned long addr, void* buf, int len, int write);
[[nodiscard]] int vm_insert_page(vm_area_struct* v, unsigned long addr, page* p);
// The inverse of vm_insert_page over [start, end): clears the present
// small-page entries and gives back each page's mapping and reference.
void vm_remove_inserted_pages(vm_area_struct* v, unsigned long start, unsigned long end);
[[nodiscard]] int vm_insert_pfn(vm_area_struct* v, unsigned long addr, unsigned long pfn);
[[nodiscard]] int vm_insert_mixed(vm_area_struct* v, unsigned long addr, unsigned long pfn);
using pte_fn_t = int (*)(pte_t* pte, page* table, unsigned long addr, void* data);
[[nodiscard]] int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data);

// --- page-table walking ------------------------------------------------------------

struct page_walk_ops {
	int (*visit_pgd)(pgd_t* pgd, unsigned long addr, unsigned long end, page_walk_ops* walk);
	int (*visit_pud)(pgd_t* pud, unsigned long addr, unsigned long end, page_walk_ops* walk);
	int (*visit_pmd)(pgd_t* pmd, unsigned long addr, unsigned long end, page_walk_ops* walk);
	int (*visit_pte)(pte_t* pte, unsigned long addr, unsigned long end, page_walk_ops* walk);
	int (*visit_hole)(unsigned long addr, unsigned long end, page_walk_ops* walk);
	mm_struct* walk_mm;
	void* walk_private;
};
int mm_walk_page_tables(unsigned long start, unsigned long end, page_walk_ops* walk);

// --- memory locking ------------------------------------------------------------------

int can_do_mlock();
unsigned long vma_mlock_pages(vm_area_struct* v, unsigned long start, unsigned long end);
void vma_munlock_pages_all(vm_area_struct* v, unsigned long start, unsigned long end);
void page_mlock(page* p);
void page_clear_mlock_state(page* p);

// --- protection changes and remapping --------------------------------------------------

void vma_change_pte_protection(vm_area_struct* v, unsigned long start, unsigned long end, u32 prot,
	int dirty_accountable);
// v is an area of the current space, whose mmap_sem the caller holds for
// writing (as for mm_remap_range).
[[nodiscard]] int vma_apply_protection(vm_area_struct* v, vm_area_struct** pprev, unsigned long start,
	unsigned long end, unsigned long newflags) __must_hold(&current->mm->mmap_sem);
unsigned long mm_remap_range(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
	unsigned long new_addr) __must_hold(&current->mm->mmap_sem);
unsigned long mm_move_page_table_entries(vm_area_struct* v, unsigned long old_addr, vm_area_struct* nv,
	unsigned long new_addr, unsigned long len);

// Prints the prefix and the mapped file and range holding a user address
// (the segfault reports).
void print_vma_addr(const char* prefix, unsigned long ip);
