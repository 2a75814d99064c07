// The vmalloc area: page-aligned ranges of kernel virtual space between
// the end of low memory and the kmap window, each followed by a guard
// page, mapped page by page and unmapped lazily in batches.
#include <asm/irqflags.h>
#include <asm/mm_init.h>
#include <asm/pgtable.h>
#include <zuvex/preempt.h>
#include <zuvex/bitmap.h>
#include <zuvex/bitops.h>
#include <zuvex/bootmem.h>
#include <zuvex/radix-tree.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/vmalloc.h>

// Address space is handed out in two layers: a vmap_range reserves the addresses, and a vm_area
// describes a vmalloc, vmap or ioremap user of them. Reservation places the range first, then
// links the area into vmlist. Mapping writes page table entries, and freeing only flags the range
// until vmap_purge_lazy() clears the entries, flushes the TLB and drops the record. vm_map_ram()
// skips the vm_area and carves small requests out of shared chunks. vmap_lock and vmlist_lock are
// taken one after the other, never nested, and the purge takes vmap_lock itself, so callers must
// have released it.
vm_area* vmlist;
rwlock_t vmlist_lock;

namespace {

// The range tree, the address-ordered list, the lazy counter and the
// chunk queue change under vmap_lock; the area list under vmlist_lock.
// Range and chunk records are freed after a grace period, so walks of the
// list under rcu_read_lock() need neither.
spinlock_t vmap_lock;
// Counts both vmap_range and vmap_chunk records handed to call_rcu() whose callbacks have not run
// yet.
unsigned long records_awaiting_grace;

void record_free_rcu(rcu_head* h)
{
	vmap_range* r = container_of(h, &vmap_range::rcu);
	// Ranges set up at boot came from boot memory and stay.
	if (page_test(virt_to_page(r), PAGE_SLAB))
		kfree(r);
	// Drops for boot records too, because range_free_after_grace() counted them without asking
	// where they came from.
	records_awaiting_grace--;
}

// Unlinks e but keeps its forward link, for a reader standing on it.
void list_unlink_rcu(list_head* e)
{
	__list_del(e->prev, e->next);
	// Only prev is poisoned. Readers under RCU walk forward through next, which must stay valid
	// until the grace period ends.
	e->prev = LIST_POISON2;
}

void range_free_after_grace(vmap_range* r)
{
	records_awaiting_grace++;
	call_rcu(&r->rcu, record_free_rcu);
}

// Sorted by start address. vmap_place() finds gaps in a single forward pass and depends on that
// order.
list_head vmap_ranges = { &vmap_ranges, &vmap_ranges };
rb_root vmap_range_root;
// Pages in ranges flagged KVA_LAZY_FREE and not yet purged, guard pages included.
unsigned long lazy_pages;
bool vmap_initialized;
bool purge_running;

// Clears entries without flushing the TLB, so each caller has to arrange the flush. Addresses with
// no page table are skipped, and a nonzero entry that is not present draws a warning but is
// cleared as well.
void pte_range_clear(unsigned long start, unsigned long end)
{
	for (unsigned long va = start; va < end; va += PAGE_SIZE) {
		pte_t* p = kernel_pte_lookup(va);
		if (!p)
			continue;
		if (*p && !(*p & _PAGE_PRESENT))
			warn_slowpath("mm/vmalloc", __LINE__, nullptr);
		*p = 0;
	}
}

// Returns the number of pages mapped, or -ENOMEM for a missing page table, an occupied entry or a
// null page. Entries written before the failure stay in place; the callers then release the range,
// and its purge clears them.
int vmap_pte_range_fill(unsigned long start, unsigned long end, u32 prot, page** pages)
{
	int n = 0;
	for (unsigned long va = start; va < end; va += PAGE_SIZE, n++) {
		pte_t* p = kernel_pte_table_alloc(va);
		if (!p)
			return -ENOMEM;
		page* pg = pages[n];
		if (*p) {
			warn_slowpath("mm/vmalloc", __LINE__, nullptr);
			return -ENOMEM;
		}
		if (!pg) {
			warn_slowpath("mm/vmalloc", __LINE__, nullptr);
			return -ENOMEM;
		}
		u32 pr = prot;
		// Flags are filtered for what the processor supports only when the entry is present; other
		// values go in as given.
		if (pr & _PAGE_PRESENT)
			pr = pte_flags_supported(pr);
		*p = (page_to_pfn(pg) << PAGE_SHIFT) | pr;
	}
	return n;
}

// Runs with preemption off (vmap_lock) from start to end: on one
// processor that also keeps other purges out, so a running purge is only
// ever seen by an opportunistic caller nested in it.
void vmap_purge_lazy(unsigned long* start, unsigned long* end, bool sync, bool force_flush)
{
	if (purge_running && !sync && !force_flush)
		return;
	spin_lock(&vmap_lock);
	purge_running = true;
	unsigned long nr = 0;
	list_head purge;
	list_init(&purge);
	list_for_each_safe(l, nx, &vmap_ranges) {
		vmap_range* r = list_entry(l, &vmap_range::list);
		// Ranges still in use stay untouched; only those passed to vmap_range_free_lazy() carry
		// this flag.
		if (!(r->flags & KVA_LAZY_FREE))
			continue;
		*start = min_t(*start, r->start);
		*end = max_t(*end, r->end);
		nr += (r->end - r->start) >> PAGE_SHIFT;
		pte_range_clear(r->start, r->end);
		// Moving to KVA_LAZY_FREEING keeps vm_area_unlink_and_unmap() from accepting the range
		// again while it is being torn down.
		r->flags = (r->flags & ~KVA_LAZY_FREE) | KVA_LAZY_FREEING;
		// A separate link is needed here, as the range is still on vmap_ranges and readers may be
		// walking it.
		list_add_tail(&r->purge_list, &purge);
	}
	// Each lazy range added its pages to lazy_pages when it was flagged, so the sum found here
	// can't be larger.
	BUG_ON(nr > lazy_pages);
	lazy_pages -= nr;
	// force_flush covers entries that were cleared outside this function, as vm_unmap_aliases()
	// does for chunks, even when no lazy range was found. The flush comes before the ranges leave
	// the list and tree, so no address is offered again while a stale translation could remain.
	if (nr || force_flush)
		__flush_tlb_all();
	list_for_each_safe(l, nx, &purge) {
		vmap_range* r = list_entry(l, &vmap_range::purge_list);
		list_unlink_rcu(&r->list);
		rb_erase(&r->rb_node, &vmap_range_root);
		range_free_after_grace(r);
	}
	purge_running = false;
	spin_unlock(&vmap_lock);
}

// Keyed by start address. Ranges don't overlap, so starts are distinct. Once the allocator is in
// use the caller must hold vmap_lock.
void range_tree_insert(vmap_range* va)
{
	rbtree_node** p = &vmap_range_root.rb_node;
	rbtree_node* parent = nullptr;
	while (*p) {
		parent = *p;
		vmap_range* r = rb_entry(parent, &vmap_range::rb_node);
		p = va->start < r->start ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&va->rb_node, parent, p);
	rb_insert_color(&va->rb_node, &vmap_range_root);
}

// Purges whatever is lazily free now, even if a purge is marked as running. The bounds start out
// inverted so that the first range found sets both.
void purge_sync()
{
	unsigned long s = ~0ul, e = 0;
	vmap_purge_lazy(&s, &e, true, false);
}

namespace {

// Places va in the first gap of size bytes at align between vstart and
// vend; false when none is left.
bool vmap_place(vmap_range* va, unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
	spin_guard guard(&vmap_lock);
	unsigned long addr = align_up(vstart, align);
	// Catches wraparound at the top of the address space: 0xfffff000 plus 0x2000 gives 0x1000,
	// which would otherwise look like a low, free address.
	if (addr + size < addr)
		return false;
	// Stays at the list head if no later range stops the search, and list_add_tail() then appends
	// at the end. Otherwise the new range goes just before the one that bounds the gap, which
	// keeps the list sorted.
	list_head* pos = &vmap_ranges;
	list_for_each(l, &vmap_ranges) {
		vmap_range* r = list_entry(l, &vmap_range::list);
		if (r->end < addr)
			continue;
		if (r->start >= addr + size) {
			pos = l;
			break;
		}
		// Collides (a range ending right at addr too: one unused
		// page stays between neighbours).
		addr = align_up(r->end + PAGE_SIZE, align);
		if (addr + size < addr)
			return false;
	}
	if (addr + size > vend)
		return false;
	BUG_ON(addr & (align - 1));
	va->start = addr;
	va->end = addr + size;
	va->flags = 0;
	va->area = nullptr;
	list_add_tail(&va->list, pos);
	range_tree_insert(va);
	return true;
}

} // namespace

// Returns an error pointer on failure, never null, so callers must test with IS_ERR(). The size
// must be a multiple of the page size. On success the range is already in the list and the tree,
// with no area attached.
vmap_range* vmap_area_find_space(unsigned long size, unsigned long align, unsigned long vstart,
	unsigned long vend, gfp_t mask)
{
	BUG_ON(size & ~PAGE_MASK);
	vmap_range* va = kmalloc_obj<vmap_range>(mask & 0x71ef0);
	if (!va)
		return (ERR_PTR<vmap_range>(-ENOMEM));
	// A second try after the lazily freed ranges are given back.
	for (bool purged = false;; purged = true) {
		if (vmap_place(va, size, align, vstart, vend))
			return va;
		if (purged)
			break;
		purge_sync();
	}
	static unsigned long last;
	if (printk_timed_ratelimit(&last, 5000))
		printk(KERN_WARNING "vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n", size);
	kfree(va);
	return (ERR_PTR<vmap_range>(-EBUSY));
}

// Matches only the exact start of a range; an address further inside yields null. The caller holds
// vmap_lock.
vmap_range* find_range(unsigned long addr)
{
	rbtree_node* n = vmap_range_root.rb_node;
	while (n) {
		vmap_range* r = rb_entry(n, &vmap_range::rb_node);
		if (addr < r->start)
			n = n->rb_left;
		else if (addr > r->start)
			n = n->rb_right;
		else
			return r;
	}
	return nullptr;
}

// Flags the range and leaves its entries and addresses in place, so many frees can share one TLB
// flush. The caller must not touch r afterwards, since a purge may already have queued the record
// for freeing.
void vmap_range_free_lazy(vmap_range* r)
{
	spin_lock(&vmap_lock);
	r->flags |= KVA_LAZY_FREE;
	lazy_pages += (r->end - r->start) >> PAGE_SHIFT;
	// Decided under the lock but acted on after the unlock, because vmap_purge_lazy() takes
	// vmap_lock itself.
	bool over = lazy_pages > LAZY_MAX_PAGES;
	spin_unlock(&vmap_lock);
	if (over) {
		unsigned long s = ~0ul, e = 0;
		vmap_purge_lazy(&s, &e, false, false);
	}
}

// Reserves addresses and publishes a vm_area for them, but maps nothing. Returns null on any
// failure, with everything allocated here released.
vm_area* vmalloc_reserve_area_node(unsigned long size, unsigned long flags, unsigned long start,
	unsigned long end, int node, gfp_t mask, void* caller)
{
	BUG_ON(in_interrupt());
	unsigned long align = PAGE_SIZE;
	if (flags & KVA_IOREMAP) {
		// Picks the power of two above the requested size, held between 4 KiB and 512 KiB. A
		// request of 0x10000 bytes gives bit 17 and so 128 KiB alignment.
		int bit = 32 - __builtin_clzl(size | 1);
		bit = min_t(max_t(bit, 12), 19);
		align = 1ul << bit;
	}
	size = align_up(size, PAGE_SIZE);
	// Zero arrives here either from a zero request or from a size so large that rounding up
	// wrapped.
	if (!size)
		return nullptr;
	vm_area* area = kmalloc_obj<vm_area>(mask & 0x71ef0);
	if (!area)
		return nullptr;
	// Adds the guard page: 5000 bytes round up to 0x2000 and reserve 0x3000. area->size keeps the
	// guard until vm_area_unlink_and_unmap() takes it off.
	size += PAGE_SIZE;
	vmap_range* va = vmap_area_find_space(size, align, start, end, mask);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	*area = {};
	area->flags = flags;
	area->addr = reinterpret_cast<void*>(va->start);
	area->size = size;
	area->caller = caller;
	spin_lock(&vmap_lock);
	va->area = area;
	va->flags |= KVA_HAS_AREA;
	spin_unlock(&vmap_lock);
	write_lock(&vmlist_lock);
	// Insertion by address keeps vmlist sorted, which vmalloc_area_copy() needs to tell holes from
	// areas.
	vm_area** p = &vmlist;
	while (*p && reinterpret_cast<unsigned long>((*p)->addr) < va->start)
		p = &(*p)->next;
	area->next = *p;
	*p = area;
	write_unlock(&vmlist_lock);
	(void)node;
	return area;
}

// Detaches the area that starts at addr and hands it to the caller, who must kfree() it. Returns
// null if no range starts there, if the range has no area, or if it was already freed and awaits
// its purge.
vm_area* vm_area_unlink_and_unmap(const void* addr)
{
	spin_lock(&vmap_lock);
	vmap_range* r = find_range(reinterpret_cast<unsigned long>(addr));
	bool ok = r && (r->flags & KVA_HAS_AREA) && !(r->flags & (KVA_LAZY_FREE | KVA_LAZY_FREEING));
	vm_area* area = ok ? r->area : nullptr;
	spin_unlock(&vmap_lock);
	if (!area)
		return nullptr;
	write_lock(&vmlist_lock);
	for (vm_area** p = &vmlist; *p; p = &(*p)->next) {
		if (*p == area) {
			*p = area->next;
			break;
		}
	}
	write_unlock(&vmlist_lock);
	vmap_range_free_lazy(r);
	// Done only once the area is off vmlist, because vmalloc_area_copy() subtracts the guard page
	// itself.
	area->size -= PAGE_SIZE;
	return area;
}

// Shared end of vfree() and vunmap(). Null is ignored; a misaligned or unknown address warns and
// frees nothing. With free_pages_too unset, the pages remain the caller's.
void vm_area_release(const void* addr, bool free_pages_too)
{
	if (!addr)
		return;
	if (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK) {
		warn_slowpath("mm/vmalloc", __LINE__, KERN_ERR "Trying to vfree() bad address (%p)\n", addr);
		return;
	}
	vm_area* area = vm_area_unlink_and_unmap(addr);
	if (!area) {
		warn_slowpath("mm/vmalloc", __LINE__, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (free_pages_too) {
		for (unsigned i = 0; i < area->nr_pages; i++) {
			BUG_ON(!area->pages[i]);
			__free_page(area->pages[i]);
		}
		// KVA_VPAGES records which allocator supplied the pointer array. The nested vfree() ends
		// quickly, since each array is about a thousandth the size of the area it describes.
		if (area->flags & KVA_VPAGES)
			vfree(area->pages);
		else
			kfree(area->pages);
	}
	kfree(area);
}

// Gives a reserved area its pages and maps them. It owns the area from here on: on failure the
// area is already freed and the caller must not touch it.
void* vmalloc_populate_area(vm_area* area, gfp_t mask, u32 prot, int node, void* caller)
{
	unsigned nr = static_cast<unsigned>((area->size >> PAGE_SHIFT) - 1);
	unsigned long array_size = nr * sizeof(page*);
	page** pages;
	// With 4-byte pointers, 1024 pages need exactly 4096 bytes and use kmalloc(); an 8 MiB area
	// has 2048 pages, needs 8192 bytes and takes a vmalloc area of its own.
	if (array_size > PAGE_SIZE) {
		pages = static_cast<page**>(vmalloc_node_prot(array_size, mask | GFP_ZERO_FILL, PAGE_KERNEL, node, caller));
		area->flags |= KVA_VPAGES;
	} else {
		pages = static_cast<page**>(kmalloc(array_size, (mask & 0x71ef0) | GFP_ZERO_FILL));
	}
	area->pages = pages;
	area->caller = caller;
	if (!pages) {
		(void)vm_area_unlink_and_unmap(area->addr);
		kfree(area);
		return nullptr;
	}
	for (unsigned i = 0; i < nr; i++) {
		page* p = alloc_page(mask);
		if (!p) {
			// Limits vfree() to the pages obtained so far; the slots from i onwards are still
			// empty and would trip its BUG_ON().
			area->nr_pages = i;
			vfree(area->addr);
			return nullptr;
		}
		pages[i] = p;
	}
	// Must be set before mapping, so that a failed map_vm_area() lets vfree() give back every
	// page.
	area->nr_pages = nr;
	page** cursor = pages;
	if (map_vm_area(area, prot, &cursor)) {
		vfree(area->addr);
		return nullptr;
	}
	return area->addr;
}

} // namespace

vm_area* vm_area_reserve_caller(unsigned long size, unsigned long flags, unsigned long start,
	unsigned long end, void* caller)
{
	return vmalloc_reserve_area_node(size, flags, start, end, -1, GFP_KERNEL, caller);
}
vm_area* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end)
{
	// The return address has to be taken in the outermost function; one level further down it
	// would name this file instead of the real user.
	return vm_area_reserve_caller(size, flags, start, end, __builtin_return_address(0));
}
vm_area* vmalloc_reserve_area(unsigned long size, unsigned long flags, void* caller)
{
	return vm_area_reserve_caller(size, flags, vmalloc_start(), vmalloc_end(), caller);
}
vm_area* vmalloc_reserve_area_std(unsigned long size, unsigned long flags)
{
	return vmalloc_reserve_area(size, flags, __builtin_return_address(0));
}

// Maps everything but the guard page. On success the cursor moves past the pages used; on failure
// it stays where it was.
int map_vm_area(vm_area* area, u32 prot, page*** cursor)
{
	unsigned long start = reinterpret_cast<unsigned long>(area->addr);
	unsigned long end = start + area->size - PAGE_SIZE;
	int n = vmap_pte_range_fill(start, end, prot, *cursor);
	if (n < 0)
		return n;
	*cursor += n;
	return 0;
}

// For areas obtained from the reserve functions. The area must still be the one registered at its
// address.
void free_vm_area(vm_area* area)
{
	vm_area* ret = vm_area_unlink_and_unmap(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

// Unmaps and flushes at once, leaving the range and area records alone.
void kernel_range_unmap(unsigned long addr, unsigned long size)
{
	pte_range_clear(addr, addr + size);
	__flush_tlb_all();
}

void* vmalloc_node_prot(unsigned long size, gfp_t mask, u32 prot, int node, void* caller)
{
	size = align_up(size, PAGE_SIZE);
	// Refuses more pages than the machine has before any address space is spent.
	if (!size || (size >> PAGE_SHIFT) > num_physpages)
		return nullptr;
	vm_area* area = vmalloc_reserve_area_node(size, KVA_VMALLOC, vmalloc_start(), vmalloc_end(), node, mask,
		caller);
	if (!area)
		return nullptr;
	return vmalloc_populate_area(area, mask, prot, node, caller);
}

void* __vmalloc(unsigned long size, gfp_t mask, u32 prot)
{
	return vmalloc_node_prot(size, mask, prot, -1, __builtin_return_address(0));
}
void* vmalloc(unsigned long size)
{
	return vmalloc_node_prot(size, GFP_KERNEL | GFP_ZONE_HIGHMEM, PAGE_KERNEL, -1, __builtin_return_address(0));
}
void* vmalloc_node(unsigned long size, int node)
{
	return vmalloc_node_prot(size, GFP_KERNEL | GFP_ZONE_HIGHMEM, PAGE_KERNEL, node, __builtin_return_address(0));
}
void* vmalloc_executable(unsigned long size)
{
	return vmalloc_node_prot(size, GFP_KERNEL | GFP_ZONE_HIGHMEM, PAGE_KERNEL, -1, __builtin_return_address(0));
}
void* vmalloc_32(unsigned long size)
{
	return vmalloc_node_prot(size, GFP_KERNEL, PAGE_KERNEL, -1, __builtin_return_address(0));
}

// Flags the area behind a fresh allocation with KVA_USERMAP; a failed allocation passes through as
// null.
static void mark_usermap(void* ret)
{
	if (!ret)
		return;
	vmap_range* r = vmap_range_find(reinterpret_cast<unsigned long>(ret));
	if (r && r->area)
		r->area->flags |= KVA_USERMAP;
}
void* vmalloc_user(unsigned long size)
{
	void* r = vmalloc_node_prot(size, GFP_KERNEL | GFP_ZONE_HIGHMEM | GFP_ZERO_FILL, PAGE_KERNEL, -1,
		__builtin_return_address(0));
	mark_usermap(r);
	return r;
}
void* vmalloc_32_user(unsigned long size)
{
	void* r = vmalloc_node_prot(size, GFP_KERNEL | GFP_ZERO_FILL, PAGE_KERNEL, -1, __builtin_return_address(0));
	mark_usermap(r);
	return r;
}

void vfree(const void* addr)
{
	BUG_ON(in_interrupt());
	vm_area_release(addr, true);
}

void vunmap(const void* addr)
{
	BUG_ON(in_interrupt());
	vm_area_release(addr, false);
}

// Maps pages the caller already holds. The area's own page array stays unset, so vunmap() leaves
// those pages alone. A count of zero returns null, as the reservation refuses an empty size.
void* vmap(page** pages, unsigned count, unsigned long flags, u32 prot)
{
	if (count > num_physpages)
		return nullptr;
	vm_area* area = vmalloc_reserve_area(static_cast<unsigned long>(count) << PAGE_SHIFT, flags,
		__builtin_return_address(0));
	if (!area)
		return nullptr;
	page** cursor = pages;
	if (map_vm_area(area, prot, &cursor)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

void vm_unmap_aliases()
{
	if (!vmap_initialized)
		return;
	unsigned long s = ~0ul, e = 0;
	bool flush = false;
	// Chunk entries are cleared first without a flush; the forced flush in the purge below then
	// covers them and the lazy ranges together.
	vm_unmap_aliases_chunks(&s, &e, &flush);
	vmap_purge_lazy(&s, &e, true, true);
}

page* vmalloc_to_page(const void* addr)
{
	pte_t* p = kernel_pte_lookup(reinterpret_cast<unsigned long>(addr));
	if (!p || !(*p & _PAGE_PRESENT))
		return nullptr;
	return pfn_to_page(*p >> PAGE_SHIFT);
}

// Returns 0 for an unmapped address, which a caller can't tell from page frame 0.
unsigned long vmalloc_to_pfn(const void* addr)
{
	page* p = vmalloc_to_page(addr);
	return p ? page_to_pfn(p) : 0;
}

bool vmalloc_range_mapped(unsigned long addr)
{
	pte_t* p = kernel_pte_lookup(addr);
	return p && (*p & _PAGE_PRESENT);
}

unsigned long vmap_lazy_pages() { return lazy_pages; }

// The lock covers only the lookup. The caller must own the range, or a purge could free the record
// after the return.
vmap_range* vmap_range_find(unsigned long addr)
{
	spin_lock(&vmap_lock);
	vmap_range* r = find_range(addr);
	spin_unlock(&vmap_lock);
	return r;
}

unsigned long vmap_records_awaiting_grace() { return records_awaiting_grace; }

// Copies between buf and the vmalloc areas at addr: holes between areas
// read as zeros (and take no writes), guard pages end an area.
template <bool Write>
static long vmalloc_area_copy(char* buf, char* addr, unsigned long count)
{
	char* start = buf;
	// Trims a request that would run past the top of the address space: from 0xfffff000, a count
	// of 0x2000 becomes 0x1000.
	if (reinterpret_cast<unsigned long>(addr) + count < count)
		count = -reinterpret_cast<unsigned long>(addr);
	// Held across the copying, so no area can be unlinked and released while it is being accessed.
	read_lock(&vmlist_lock);
	for (vm_area* a = vmlist; a && count; a = a->next) {
		char* vaddr = static_cast<char*>(a->addr);
		if (addr >= vaddr + a->size - PAGE_SIZE)
			continue;
		// Walks the hole before this area. Starting 16 bytes below an area with a count of 32, a
		// read stores 16 zeros, copies 16 bytes and returns 32.
		while (addr < vaddr && count) {
			if (!Write)
				*buf = 0;
			buf++;
			addr++;
			count--;
		}
		unsigned long n = min_t(static_cast<unsigned long>(vaddr + a->size - PAGE_SIZE - addr), count);
		if (Write)
			memcpy(addr, buf, n);
		else
			memcpy(buf, addr, n);
		buf += n;
		addr += n;
		count -= n;
	}
	read_unlock(&vmlist_lock);
	// Counts hole bytes too. The walk ends with the last area, so the result can be smaller than
	// count.
	return buf - start;
}

long vmalloc_area_read(char* buf, char* addr, unsigned long count)
{
	return vmalloc_area_copy<false>(buf, addr, count);
}

long vmalloc_area_write(char* buf, char* addr, unsigned long count)
{
	return vmalloc_area_copy<true>(buf, addr, count);
}

// Gives areas already on vmlist their range records, so that vmap_place() keeps clear of them.
// vmlist is in address order, so appending keeps vmap_ranges sorted.
void vmalloc_setup_areas()
{
	for (vm_area* a = vmlist; a; a = a->next) {
		vmap_range* r = static_cast<vmap_range*>(bootmem_alloc(sizeof(vmap_range), 128, 16ul << 20));
		r->start = reinterpret_cast<unsigned long>(a->addr);
		r->end = r->start + a->size;
		r->flags = KVA_HAS_AREA;
		r->area = a;
		list_add_tail(&r->list, &vmap_ranges);
		range_tree_insert(r);
	}
	vmap_initialized = true;
}

// Small short-lived mappings come from 4 MiB chunks of 1024 pages; a chunk
// is freed once every page of it was mapped and unmapped (dirty).
namespace {

constexpr unsigned VMAP_BBMAP_BITS = 1024;
constexpr unsigned VMAP_MAX_ALLOC = 32;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;

// A page goes from free to allocated to dirty and never back; its address is reusable only after
// the whole chunk is released. free counts pages not yet handed out and dirty those returned, so
// dirty can reach 1024 only when free is 0.
struct vmap_chunk {
	vmap_range* va;
	unsigned long free, dirty;
	unsigned long alloc_map[VMAP_BBMAP_BITS / 32];
	unsigned long dirty_map[VMAP_BBMAP_BITS / 32];
	list_head free_list;
	list_head dirty_list;
	rcu_head rcu;
};

void chunk_free_rcu(rcu_head* h)
{
	kfree(container_of(h, &vmap_chunk::rcu));
	records_awaiting_grace--;
}

list_head chunk_free_list = { &chunk_free_list, &chunk_free_list };
list_head chunk_dirty_list = { &chunk_dirty_list, &chunk_dirty_list };
radix_tree chunk_tree;

// Maps every address in a chunk to the same key. With vmalloc_start() at 0xf8100000 the base
// rounds down to 0xf8000000, so 0xf8400000 and 0xf8407000 both give 1.
unsigned long chunk_index(unsigned long addr)
{
	return (addr - (vmalloc_start() & ~(VMAP_BLOCK_SIZE - 1))) / VMAP_BLOCK_SIZE;
}

vmap_chunk* new_chunk()
{
	static bool tree_ready;
	if (!tree_ready) {
		// GFP_ATOMIC because insertion happens under vmap_lock, where allocating a tree node must
		// not sleep.
		INIT_RADIX_TREE(&chunk_tree, GFP_ATOMIC);
		tree_ready = true;
	}
	vmap_chunk* c = kzalloc_obj<vmap_chunk>(GFP_KERNEL);
	if (!c)
		return nullptr;
	// Aligned to its own size, so that a chunk covers exactly one index. Done before taking
	// vmap_lock, which the search acquires itself.
	vmap_range* va = vmap_area_find_space(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, vmalloc_start(), vmalloc_end(),
		GFP_KERNEL);
	if (IS_ERR(va)) {
		kfree(c);
		return nullptr;
	}
	c->va = va;
	c->free = VMAP_BBMAP_BITS;
	list_init(&c->dirty_list);
	spin_lock(&vmap_lock);
	BUG_ON(radix_tree_insert(&chunk_tree, chunk_index(va->start), c));
	list_add(&c->free_list, &chunk_free_list);
	spin_unlock(&vmap_lock);
	return c;
}

// Smallest order whose block holds count pages: 5 pages give order 3, a block of 8, and 32 give
// order 5.
unsigned order_for(unsigned count)
{
	unsigned order = 0;
	while ((1u << order) < count)
		order++;
	return order;
}

} // namespace

// Requests above 32 pages get a range of their own; smaller ones take a power-of-two block from a
// chunk. The mapping must be undone with vm_unmap_ram() and the same count.
void* vm_map_ram(page** pages, unsigned count, int node, u32 prot)
{
	unsigned long addr;
	if (count > VMAP_MAX_ALLOC) {
		vmap_range* va = vmap_area_find_space(static_cast<unsigned long>(count) << PAGE_SHIFT, PAGE_SIZE,
			vmalloc_start(), vmalloc_end(), GFP_KERNEL);
		if (IS_ERR(va))
			return nullptr;
		addr = va->start;
	} else {
		unsigned order = order_for(count);
		BUG_ON((static_cast<unsigned long>(count) << PAGE_SHIFT) >= 0x21000);
		addr = 0;
		// If the first pass finds no room, new_chunk() puts an empty chunk at the head of the list
		// for the second pass.
		for (int tries = 0; tries < 2 && !addr; tries++) {
			spin_lock(&vmap_lock);
			list_for_each(l, &chunk_free_list) {
				vmap_chunk* c = list_entry(l, &vmap_chunk::free_list);
				// Also marks the block as taken. A chunk with enough free pages can still fail
				// here, as the block must be contiguous and aligned to its size.
				int pos = bitmap_find_free_region(c->alloc_map, VMAP_BBMAP_BITS, order);
				if (pos < 0)
					continue;
				addr = c->va->start + (static_cast<unsigned long>(pos) << PAGE_SHIFT);
				c->free -= 1ul << order;
				if (!c->free)
					list_del_init(&c->free_list);
				break;
			}
			spin_unlock(&vmap_lock);
			if (!addr && !new_chunk())
				return nullptr;
		}
		if (!addr)
			return nullptr;
	}
	if (vmap_pte_range_fill(addr, addr + (static_cast<unsigned long>(count) << PAGE_SHIFT), prot, pages) < 0) {
		vm_unmap_ram(reinterpret_cast<void*>(addr), count);
		return nullptr;
	}
	(void)node;
	return reinterpret_cast<void*>(addr);
}

// count must match the one given to vm_map_ram(), since it selects the path and the block size.
// Page table entries are not cleared here.
void vm_unmap_ram(const void* mem, unsigned count)
{
	unsigned long addr = reinterpret_cast<unsigned long>(mem);
	BUG_ON(!addr || addr < vmalloc_start() || addr > vmalloc_end() || (addr & ~PAGE_MASK));
	if (count > VMAP_MAX_ALLOC) {
		vmap_range* va = vmap_range_find(addr);
		BUG_ON(!va);
		vmap_range_free_lazy(va);
		return;
	}
	spin_lock(&vmap_lock);
	vmap_chunk* c = static_cast<vmap_chunk*>(radix_tree_lookup(&chunk_tree, chunk_index(addr)));
	BUG_ON(!c);
	unsigned order = order_for(count);
	unsigned pos = static_cast<unsigned>((addr - c->va->start) >> PAGE_SHIFT);
	for (unsigned i = 0; i < (1u << order); i++)
		__set_bit(pos + i, c->dirty_map);
	if (!c->dirty)
		list_add(&c->dirty_list, &chunk_dirty_list);
	c->dirty += 1ul << order;
	bool done = c->dirty == VMAP_BBMAP_BITS;
	if (done) {
		// A fully used chunk already left chunk_free_list in vm_map_ram(), so only the dirty list
		// and the tree still refer to it.
		BUG_ON(c->free);
		list_del(&c->dirty_list);
		BUG_ON(radix_tree_delete(&chunk_tree, chunk_index(c->va->start)) != c);
		records_awaiting_grace++;
	}
	spin_unlock(&vmap_lock);
	if (done) {
		// Runs after the unlock, as it takes vmap_lock, and before call_rcu(), since c->va must be
		// read while the chunk surely exists.
		vmap_range_free_lazy(c->va);
		call_rcu(&c->rcu, chunk_free_rcu);
	}
}

// Clears entries of returned pages and leaves the flush to the caller. The dirty bits stay set,
// because the pages can't be reused before the chunk goes.
void vm_unmap_aliases_chunks(unsigned long* start, unsigned long* end, bool* flush)
{
	spin_lock(&vmap_lock);
	list_for_each(l, &chunk_free_list) {
		vmap_chunk* c = list_entry(l, &vmap_chunk::free_list);
		for (unsigned i = 0; i < VMAP_BBMAP_BITS; i++) {
			if (!test_bit(i, c->dirty_map))
				continue;
			unsigned long a = c->va->start + (static_cast<unsigned long>(i) << PAGE_SHIFT);
			pte_range_clear(a, a + PAGE_SIZE);
			*start = min_t(*start, a);
			*end = max_t(*end, a + PAGE_SIZE);
			*flush = true;
		}
	}
	spin_unlock(&vmap_lock);
}
