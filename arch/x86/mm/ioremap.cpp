// Kernel mappings of device memory with a cache type: areas of the
// vmalloc range marked as I/O remappings.  The legacy ISA window is
// reached through the linear map and never remapped; RAM the kernel uses
// is refused.  Also the RAM test of a frame and the kernel-address test.
#include <asm/e820.h>
#include <asm/io.h>
#include <asm/mm_init.h>
#include <asm/pageattr.h>
#include <asm/pgtable.h>
#include <zuvex/bug.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/preempt.h>
#include <zuvex/vmalloc.h>

namespace {

constexpr unsigned long ISA_START = 0xA0000, ISA_END = 0x100000;
// Present, writable, accessed, dirty, global and the I/O-mapping mark.
constexpr u32 IO_PROT_BASE = 0x563;

// Both ends must lie in the window. A range that crosses one of its borders takes the normal path
// in ioremap_core.
bool in_isa_window(unsigned long phys, unsigned long last) { return phys >= ISA_START && last < ISA_END; }

// The write-through bit alone selects write-combining, the cache-disable bit alone uncached-minus,
// and both together, also for an unknown type, uncached.
u32 prot_for(unsigned long type)
{
	switch (type) {
	case MEMTYPE_WB:
		return IO_PROT_BASE;
	case MEMTYPE_WC:
		return IO_PROT_BASE | 0x08;
	case MEMTYPE_UC_MINUS:
		return IO_PROT_BASE | 0x10;
	default:
		return IO_PROT_BASE | 0x18;
	}
}

// Checks the range, reserves its cache type, reserves address space, fills the page tables and
// finally brings the linear map into line. Each failure after the type reservation has to release
// it again, and once the area exists, that too. The result keeps the offset of phys within its
// page.
void* ioremap_core(unsigned long phys, unsigned long size, unsigned long type, void* caller)
{
	unsigned long last = phys + size - 1;
	// A range that runs past 4 GiB wraps, which makes last smaller than phys. One that ends
	// exactly at 4 GiB is accepted, with last at 0xFFFFFFFF.
	if (!size || last < phys)
		return nullptr;
	if (in_isa_window(phys, last))
		return __va<void>(phys);
	if (iomem_mapping_conflict_check(static_cast<u32>(phys), static_cast<u32>(size))) {
		static bool told;
		if (!told) {
			told = true;
			printk(KERN_INFO "Info: mapping multiple BARs. Your kernel is fine.\n");
		}
	}
	// Every page of the range, the last byte's included: a range within
	// one page of RAM in use must be refused too.
	for (unsigned long pfn = phys >> PAGE_SHIFT; pfn <= (last >> PAGE_SHIFT); pfn++) {
		if (!pfn_is_ram(pfn))
			continue;
		if (pfn_valid(pfn) && !page_test(pfn_to_page(pfn), PAGE_RESERVED))
			return nullptr;
		// Reached for RAM that is reserved or has no page structure: the mapping goes ahead with a
		// single warning.
		WARN_ON_ONCE(true);
	}
	unsigned long offset = phys & ~PAGE_MASK;
	unsigned long first = phys & PAGE_MASK;
	// For phys 0xFEC00010 and size 0x1000, last is 0xFEC0100F and len becomes 0x2000. If last is
	// 0xFFFFFFFF, the sum wraps to 0 and the subtraction still yields the right length.
	unsigned long len = align_up(last + 1, PAGE_SIZE) - first;
	unsigned long granted;
	if (memtype_reserve_range(first, static_cast<u64>(first) + len, static_cast<long>(type), &granted))
		return nullptr;
	// An existing reservation can force another type. It is refused when it caches more than the
	// caller asked for, since device accesses could then be held back or merged; other differences
	// are accepted and granted is used from here on.
	if (granted != type &&
	    ((type == MEMTYPE_UC_MINUS && (granted == MEMTYPE_WB || granted == MEMTYPE_WC)) ||
	     (type == MEMTYPE_WC && granted == MEMTYPE_WB))) {
		(void)memtype_free_range(first, static_cast<u64>(first) + len);
		return nullptr;
	}
	u32 prot = prot_for(granted);
	vm_area* area = vmalloc_reserve_area(len, KVA_IOREMAP, caller);
	if (!area) {
		(void)memtype_free_range(first, static_cast<u64>(first) + len);
		return nullptr;
	}
	// iounmap needs the physical start to release the type reservation.
	area->phys_addr = first;
	unsigned long va = reinterpret_cast<unsigned long>(area->addr);
	for (unsigned long done = 0; done < len; done += PAGE_SIZE) {
		pte_t* pte = kernel_pte_table_alloc(va + done);
		if (!pte) {
			(void)memtype_free_range(first, static_cast<u64>(first) + len);
			vunmap(area->addr);
			return nullptr;
		}
		*pte = static_cast<pte_t>(first + done) | pte_flags_supported(prot);
	}
	// The linear map of the same frames takes the same type.
	if (first >> PAGE_SHIFT < max_low_pfn_mapped &&
	    ioremap_set_cache_attr(PAGE_OFFSET + first, len, granted)) {
		(void)memtype_free_range(first, static_cast<u64>(first) + len);
		vunmap(area->addr);
		return nullptr;
	}
	return reinterpret_cast<char*>(va) + offset;
}

} // namespace

void* ioremap_nocache(unsigned long phys, unsigned long size)
{
	return ioremap_core(phys, size, MEMTYPE_UC_MINUS, __builtin_return_address(0));
}

void* ioremap_cache(unsigned long phys, unsigned long size)
{
	return ioremap_core(phys, size, MEMTYPE_WB, __builtin_return_address(0));
}

void* ioremap_wc(unsigned long phys, unsigned long size)
{
	// Write-combining needs the page-attribute table, which is off here.
	return ioremap_core(phys, size, pat_enabled ? MEMTYPE_WC : MEMTYPE_UC_MINUS, __builtin_return_address(0));
}

void* ioremap_prot(unsigned long phys, unsigned long size, unsigned long prot)
{
	return ioremap_core(phys, size, prot & MEMTYPE_MASK, __builtin_return_address(0));
}

// Addresses from the linear map, which ioremap_core returns for the ISA window, have no area
// behind them and are ignored. Others may carry an offset into the page and are rounded down
// before the search.
void iounmap(volatile void* addr)
{
	auto a = reinterpret_cast<unsigned long>(addr);
	if (a <= reinterpret_cast<unsigned long>(high_memory))
		return;
	if (a >= PAGE_OFFSET + ISA_START && a < PAGE_OFFSET + ISA_END)
		return;
	a &= PAGE_MASK;
	vm_area* found = nullptr;
	{
		// The lock covers only the search. The area is used after it is dropped, so callers must
		// not unmap the same address twice at the same time.
		preempt_guard no_preempt;
		read_lock(&vmlist_lock);
		for (vm_area* v = vmlist; v; v = v->next)
			if (reinterpret_cast<unsigned long>(v->addr) == a) {
				found = v;
				break;
			}
		read_unlock(&vmlist_lock);
	}
	// Past this check, the release subtracts one page from the area's size, because that size
	// exceeds the mapped length by a page.
	if (!found) {
		printk(KERN_ERR "iounmap: bad address %p\n", const_cast<void*>(addr));
		dump_stack();
		return;
	}
	(void)memtype_free_range(found->phys_addr, static_cast<u64>(found->phys_addr) + found->size - PAGE_SIZE);
	vunmap(found->addr);
}

int ioremap_set_cache_attr(unsigned long vaddr, unsigned long size, unsigned long type)
{
	// A partly covered last page counts in full: 0x1001 bytes are two pages.
	int pages = static_cast<int>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	switch (type) {
	case MEMTYPE_WB:
		return set_memory_wb_attr(vaddr, pages);
	case MEMTYPE_WC:
		return set_memory_wc_attr(vaddr, pages);
	default:
		return set_memory_uc_attr(vaddr, pages);
	}
}

// Frame 0 and the ISA window are denied whatever the memory map says about them.
int pfn_is_ram(unsigned long pfn)
{
	if (pfn == 0 || (pfn >= (ISA_START >> PAGE_SHIFT) && pfn < (ISA_END >> PAGE_SHIFT)))
		return 0;
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		if (e.type != E820_RAM)
			continue;
		// Only frames wholly inside an entry count, so the start rounds up and the end down. An
		// entry at 0x100000 of size 0x7FF800 covers frames 0x100 to 0x8FE; the half-filled frame
		// 0x8FF is left out.
		u64 s = (e.addr + PAGE_SIZE - 1) >> PAGE_SHIFT, end = (e.addr + e.size) >> PAGE_SHIFT;
		if (pfn >= s && pfn < end)
			return 1;
	}
	return 0;
}

bool __virt_addr_valid(unsigned long addr)
{
	if (addr < PAGE_OFFSET)
		return false;
	// With high memory present, subtracting PAGE_OFFSET from a vmalloc address could give the
	// number of an existing but unrelated frame.
	if (addr >= vmalloc_start() && addr < vmalloc_end())
		return false;
	return pfn_valid((addr - PAGE_OFFSET) >> PAGE_SHIFT);
}

void* devmem_map_translated(unsigned long phys)
{
	unsigned long pfn = phys >> PAGE_SHIFT;
	if (pfn_is_ram(pfn) && pfn < max_low_pfn_mapped)
		return __va<void>(phys);
	u64 start = phys & PAGE_MASK;
	unsigned long granted;
	// Asking for any type yields the one already in force for the page, so the mapping below does
	// not conflict with it. This reservation is temporary: ioremap_core takes its own.
	if (memtype_reserve_range(start, start + PAGE_SIZE, MEMTYPE_ANY, &granted))
		return nullptr;
	void* v = ioremap_core(phys & PAGE_MASK, PAGE_SIZE, granted, __builtin_return_address(0));
	(void)memtype_free_range(start, start + PAGE_SIZE);
	return v ? static_cast<char*>(v) + (phys & ~PAGE_MASK) : nullptr;
}

void devmem_unmap_translated(unsigned long phys, void* addr)
{
	// Must be the same test as in devmem_map_translated, so that only addresses which came from
	// ioremap_core reach iounmap.
	if (pfn_is_ram(phys >> PAGE_SHIFT) && (phys >> PAGE_SHIFT) < max_low_pfn_mapped)
		return;
	iounmap(addr);
}
