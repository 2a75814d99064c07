// Virtually contiguous kernel areas (mm/vmalloc.cpp).
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/list.h>
#include <zuvex/rbtree.h>
#include <zuvex/rcupdate.h>
#include <zuvex/spinlock.h>

constexpr unsigned long KVA_IOREMAP = 0x1, KVA_VMALLOC = 0x2, KVA_VMAP = 0x4, KVA_USERMAP = 0x8,
	KVA_VPAGES = 0x10;

struct vm_area {
	vm_area* next;
	void* addr;
	unsigned long size;     // including the guard page
	unsigned long flags;
	page** pages;
	unsigned nr_pages;
	unsigned long phys_addr;
	void* caller;
};

constexpr unsigned long KVA_LAZY_FREE = 0x1, KVA_LAZY_FREEING = 0x2, KVA_HAS_AREA = 0x4;

struct vmap_range {
	unsigned long start, end;
	unsigned long flags;
	rbtree_node rb_node;    // keyed by start
	list_head list;         // address order
	list_head purge_list;
	vm_area* area;
	rcu_head rcu;           // freed after a grace period (lockless list walks)
};

extern vm_area* vmlist;
// Walks of vmlist hold read_lock(&vmlist_lock): areas are freed at once.
extern rwlock_t vmlist_lock;
constexpr unsigned long LAZY_MAX_PAGES = 8192;

[[nodiscard]] void* vmalloc(unsigned long size);
[[nodiscard]] void* vmalloc_user(unsigned long size);
[[nodiscard]] void* vmalloc_node(unsigned long size, int node);
[[nodiscard]] void* vmalloc_executable(unsigned long size);
[[nodiscard]] void* vmalloc_32(unsigned long size);
[[nodiscard]] void* vmalloc_32_user(unsigned long size);
[[nodiscard]] void* __vmalloc(unsigned long size, gfp_t mask, u32 prot);
[[nodiscard]] void* vmalloc_node_prot(unsigned long size, gfp_t mask, u32 prot, int node, void* caller);
void vfree(const void* addr);
void vunmap(const void* addr);
[[nodiscard]] void* vmap(page** pages, unsigned count, unsigned long flags, u32 prot);
void vm_unmap_aliases();
[[nodiscard]] void* vm_map_ram(page** pages, unsigned count, int node, u32 prot);
void vm_unmap_ram(const void* mem, unsigned count);
void vm_unmap_aliases_chunks(unsigned long* start, unsigned long* end, bool* flush);
page* vmalloc_to_page(const void* addr);
unsigned long vmalloc_to_pfn(const void* addr);
vm_area* vmalloc_reserve_area(unsigned long size, unsigned long flags, void* caller);
vm_area* vmalloc_reserve_area_std(unsigned long size, unsigned long flags);
vm_area* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end);
vm_area* vm_area_reserve_caller(unsigned long size, unsigned long flags, unsigned long start,
	unsigned long end, void* caller);
int map_vm_area(vm_area* area, u32 prot, page*** cursor);
void free_vm_area(vm_area* area);
void kernel_range_unmap(unsigned long addr, unsigned long size);
long vmalloc_area_read(char* buf, char* addr, unsigned long count);
long vmalloc_area_write(char* buf, char* addr, unsigned long count);
void vmalloc_setup_areas();
unsigned long vmap_lazy_pages();
bool vmalloc_range_mapped(unsigned long addr);
// The range record starting at addr, or null.  The record stays readable
// under rcu_read_lock() even after it is purged.
vmap_range* vmap_range_find(unsigned long addr);
// Range and chunk records purged but still waiting for their grace period.
unsigned long vmap_records_awaiting_grace();
