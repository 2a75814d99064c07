// Fixed virtual mappings in the top 4 MiB of the address space, backed by
// fixmap_page_table (directory slot 1023).
#pragma once
#include <zuvex/types.h>

constexpr unsigned long FIXADDR_TOP = 0xfffff000ul;

enum fixed_address : unsigned {
	FIX_HOLE,
	FIX_EARLYCON_MEM_BASE,
	FIX_F00F_IDT,   // read-only view of the IDT for the Pentium F0 0F work-around
	__end_of_permanent_fixed_addresses,
};

constexpr unsigned long fix_to_virt(unsigned idx) { return FIXADDR_TOP - (static_cast<unsigned long>(idx) << 12); }

extern "C" u32 fixmap_page_table[1024];

// Maps one physical page uncached (PCD|PWT) at fixed slot idx.
void set_fixmap_nocache(unsigned idx, phys_addr_t phys);
