// Huge pages: the pool of 4 MiB pages, reservations per file and per
// private mapping, the huge-page fault with copy-on-write, and the
// page-table side of 4 MiB directory entries (mm/hugetlb.cpp); the
// huge-page filesystem's quota calls (fs/hugetlbfs/inode.cpp).
#pragma once
#include <asm/pgtable.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct mm_struct;
struct vm_area_struct;
struct page;
struct inode;
struct file;
struct mapping;
struct seq_stream;
struct tlb_gather;
struct vm_operations;

constexpr unsigned HUGETLB_ORDER = 10;   // 4 MiB: the directory entry's span
constexpr unsigned HPAGE_SHIFT = PAGE_SHIFT + HUGETLB_ORDER;
constexpr unsigned long HPAGE_SIZE = 1ul << HPAGE_SHIFT;
constexpr unsigned long HPAGE_MASK = ~(HPAGE_SIZE - 1);
static_assert(HPAGE_SIZE == PGDIR_SIZE);
constexpr unsigned long HUGETLBFS_MAGIC = 0x958458F6;

struct hstate {
	int next_nid;
	unsigned order;
	unsigned long mask;
	unsigned long pool_target;
	unsigned long pool_total;
	unsigned long pool_free;
	unsigned long pool_reserved;
	unsigned long pool_surplus;
	unsigned long pool_overcommit;
	list_head free_list;
	unsigned long node_total, node_free, node_surplus;
	char name[32];
};

inline unsigned long huge_page_size(const hstate* h) { return PAGE_SIZE << h->order; }
inline unsigned huge_page_shift(const hstate* h) { return h->order + PAGE_SHIFT; }
inline unsigned long pages_per_huge_page(const hstate* h) { return 1ul << h->order; }

// The default pool, or null when none is registered (no 4 MiB pages).
hstate* hugetlb_default_state();
hstate* hugetlb_state_for_size(unsigned long bytes);
unsigned long hugetlb_pool_total_small_pages();
void hugetlb_print_meminfo(seq_stream* m);

// Faults, unmapping, protection and fork copies of VM_HUGE_PAGES areas.
unsigned hugetlb_handle_fault(mm_struct* mm, vm_area_struct* v, unsigned long addr, int write);
// Whether a read at addr of the private area v, whose slot is empty, may
// be answered with the zero page: the file holds no huge page there and
// addr is inside the file (beyond it the fault's bus error stands).
[[nodiscard]] bool hugetlb_private_hole(vm_area_struct* v, unsigned long addr);
void hugetlb_unmap_range_locked(vm_area_struct* v, unsigned long start, unsigned long end, page* only);
void hugetlb_unmap_range(vm_area_struct* v, unsigned long start, unsigned long end, page* only);
void hugetlb_set_range_protection(vm_area_struct* v, unsigned long start, unsigned long end, u32 prot);
[[nodiscard]] int hugetlb_copy_page_tables(mm_struct* dst, mm_struct* src, vm_area_struct* v);
void hugetlb_vma_clear_reserve(vm_area_struct* v);
pte_t make_huge_pte(vm_area_struct* v, page* p, bool writable);
unsigned long vma_page_size_kernel(vm_area_struct* v);
unsigned long vma_page_size_mmu(vm_area_struct* v);
extern const vm_operations hugetlb_vm_ops;

// Reservations: at mmap of a huge-page file and System V attach; given
// back when a file shrinks.
[[nodiscard]] int hugetlb_take_reservation(inode* ino, long from, long to, vm_area_struct* v, unsigned long vm_flags);
void hugetlb_release_reservation(inode* ino, long index, long freed);

// The page-table hooks: the directory slot of a 4 MiB page.
pgd_t* huge_page_entry_alloc(mm_struct* mm, unsigned long addr, unsigned long size);
pgd_t* huge_page_entry_lookup(mm_struct* mm, unsigned long addr);
int huge_page_follow_address(mm_struct* mm, unsigned long addr, int write);
inline bool pmd_is_huge(pgd_t e) { return e & _PAGE_PSE; }
inline bool pud_is_huge(pgd_t e) { return e & _PAGE_PSE; }
page* huge_page_follow_pmd(mm_struct* mm, unsigned long addr, pgd_t* slot, int write);
page* huge_page_follow_pud(mm_struct* mm, unsigned long addr, pgd_t* slot, int write);
int huge_pmd_share_drop(mm_struct* mm, unsigned long* addr, pgd_t* slot);
// The unmapped-area search of huge-page files.
unsigned long huge_page_area_find(file* f, unsigned long hint, unsigned long len, unsigned long pgoff,
	unsigned long flags);

// The huge-page filesystem's block quota of a file's mount, in huge pages.
[[nodiscard]] int hugetlbfs_quota_charge(mapping* m, long n);
void hugetlbfs_quota_release(mapping* m, long n);
// The group allowed to create huge-page System V segments (vm.hugetlb_shm_group).
extern int hugetlb_shm_group;
// An unlinked huge-page file for a System V segment.
file* hugetlbfs_create_shm_file(const char* name, unsigned long size, unsigned long acct_flags);
// Whether the file is one of the huge-page filesystem's.
bool is_file_hugepages(const file* f);
