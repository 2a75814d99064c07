// Fixed mappings and the early temporary mappings built on them.
#include <asm/fixmap.h>
#include <asm/page.h>
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/start.h>

// Installs page-table entries for virtual addresses chosen by index, and lends out runs of those
// indices as short-lived boot mappings of physical memory. Each early mapping takes one slot, a
// fixed window of NR_FIX_BTMAPS pages, and holds it until early_iounmap() gets the same pointer
// and size back. The slot table links the two sides, and a late initcall reports the slots still
// held. Nothing here locks that table.
unsigned long __FIXADDR_TOP = 0xfffff000ul;
unsigned fixmaps_set;
bool after_paging_init;
bool early_ioremap_debug;

void fixmap_set_pte(unsigned idx, pte_t entry)
{
	BUG_ON(idx >= __end_of_fixed_addresses);
	set_kernel_pte_at(fix_to_virt(idx), entry);
	// Counts installations, not live entries: fixmap_clear() does not lower it and
	// set_fixmap_nocache() bypasses it.
	fixmaps_set++;
}

void fixmap_set_entry(unsigned idx, phys_addr_t phys, u32 prot)
{
	pte_t e = (static_cast<u32>(phys) & PAGE_MASK) | prot;
	// Only a present entry is filtered through pte_flags_supported(); a non-present one is stored
	// as given.
	if (prot & _PAGE_PRESENT)
		e = pte_flags_supported(e);
	fixmap_set_pte(idx, e);
}

void fixmap_clear(unsigned idx)
{
	set_kernel_pte_at(fix_to_virt(idx), 0);
}

// Usable before the kernel page tables are final: the entry code already
// put fixmap_page_table under the top directory slot.
void set_fixmap_nocache(unsigned idx, phys_addr_t phys)
{
	unsigned long va = fix_to_virt(idx);
	fixmap_page_table[pte_index(va)] = (static_cast<u32>(phys) & PAGE_MASK) | _PAGE_PRESENT | _PAGE_RW |
		_PAGE_PWT | _PAGE_PCD;
	// The table is written directly here, so a stale translation has to be dropped by hand.
	__flush_tlb_one(va);
}

namespace {

struct early_map_slot {
	// Address handed to the caller, page offset included; 0 marks the slot free.
	unsigned long virt;
	unsigned long size;
};
early_map_slot early_slots[FIX_BTMAPS_SLOTS];

void* early_ioremap_core(unsigned long phys, unsigned long size, u32 prot)
{
	// A late call is only warned about; the mapping still goes ahead.
	if (system_state != 0)
		warn_slowpath(__FILE__, __LINE__, nullptr);
	int slot = -1;
	for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!early_slots[i].virt) {
			slot = static_cast<int>(i);
			break;
		}
	}
	if (slot < 0) {
		printk(KERN_INFO "early_iomap(%08lx, %08lx) not found slot\n", phys, size);
		warn_slowpath(__FILE__, __LINE__, nullptr);
		return nullptr;
	}
	if (early_ioremap_debug)
		printk(KERN_INFO "early_ioremap(%08lx, %08lx) [%d] => ", phys, size, slot);
	unsigned long last = phys + size - 1;
	// Refuses an empty range and one that wraps past the top of the address space.
	if (!size || last < phys) {
		warn_slowpath(__FILE__, __LINE__, nullptr);
		return nullptr;
	}
	unsigned long offset = phys & ~PAGE_MASK;
	phys &= PAGE_MASK;
	// Counts pages touched, not size: phys 0x12ff0 with size 0x20 ends at 0x1300f, so 0x14 - 0x12
	// = 2 pages.
	unsigned long pages = PFN_UP(last + 1) - PFN_DOWN(phys);
	if (pages > NR_FIX_BTMAPS) {
		warn_slowpath(__FILE__, __LINE__, nullptr);
		return nullptr;
	}
	// Indices run downwards as addresses rise, hence the idx-- below for a contiguous window.
	unsigned idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	unsigned long virt = fix_to_virt(idx);
	for (unsigned long i = 0; i < pages; i++, idx--, phys += PAGE_SIZE)
		fixmap_set_entry(idx, phys, prot);
	// The slot is claimed only now, so the refusals above leave it free.
	early_slots[slot] = { virt + offset, size };
	if (early_ioremap_debug)
		printk("%08lx + %08lx\n", offset, virt);
	return reinterpret_cast<void*>(virt + offset);
}

} // namespace

void early_ioremap_init()
{
	// Forgets the slots without clearing their page-table entries, so it must not run while a
	// mapping is live.
	for (auto& s : early_slots)
		s = { 0, 0 };
}

void* early_ioremap(unsigned long phys, unsigned long size)
{
	return early_ioremap_core(phys, size, PAGE_KERNEL_NOCACHE);
}

void* early_memremap(unsigned long phys, unsigned long size)
{
	return early_ioremap_core(phys, size, PAGE_KERNEL);
}

void early_iounmap(void* addr, unsigned long size)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	int slot = -1;
	for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (early_slots[i].virt == a) {
			slot = static_cast<int>(i);
			break;
		}
	}
	if (slot < 0) {
		printk(KERN_INFO "early_iounmap(%p, %08lx) not found slot\n", addr, size);
		warn_slowpath(__FILE__, __LINE__, nullptr);
		return;
	}
	// A mismatch leaves the mapping in place and the slot taken.
	if (early_slots[slot].size != size) {
		printk(KERN_INFO "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n", addr, size, slot,
			early_slots[slot].size);
		warn_slowpath(__FILE__, __LINE__, nullptr);
		return;
	}
	// The virtual address keeps the physical page offset, so this gives the page count that was
	// mapped.
	unsigned long pages = PFN_UP(a + size) - PFN_DOWN(a);
	unsigned idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	for (unsigned long i = 0; i < pages; i++, idx--)
		fixmap_clear(idx);
	early_slots[slot] = { 0, 0 };
}

static int __init early_ioremap_debug_setup(char*)
{
	early_ioremap_debug = true;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

static int __init early_ioremap_leak_check()
{
	int count = 0;
	for (auto& s : early_slots)
		count += s.virt != 0;
	if (!count)
		return 0;
	warn_slowpath(__FILE__, __LINE__, nullptr);
	printk(KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n", count);
	printk(KERN_WARNING "please boot with early_ioremap_debug and report the dmesg.\n");
	return 1;
}
late_initcall(early_ioremap_leak_check);
