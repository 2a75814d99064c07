// Fixed mappings: single-page slots at the top of the address space.
#include <asm/fixmap.h>
#include <asm/page.h>

namespace {
constexpr u32 PTE_PRESENT = 0x001, PTE_RW = 0x002, PTE_PWT = 0x008, PTE_PCD = 0x010;
}

void set_fixmap_nocache(unsigned idx, phys_addr_t phys)
{
	unsigned long va = fix_to_virt(idx);
	fixmap_page_table[(va >> PAGE_SHIFT) & 1023] =
		static_cast<u32>(phys & PAGE_MASK) | PTE_PRESENT | PTE_RW | PTE_PWT | PTE_PCD;
	asm volatile("invlpg (%0)" : : "r"(va) : "memory");
}
