// Helpers for suites that map a user page of their own into the running
// page directory to run ring-3 code.
#pragma once
#include <zuvex/types.h>

// The running page directory, through the linear map.
inline u32* ring3_page_dir()
{
	unsigned long cr3;
	asm volatile("movl %%cr3, %0" : "=r"(cr3));
	return reinterpret_cast<u32*>(cr3 + 0xDD000000ul);
}

// Drops every non-global TLB entry (after editing the directory by hand).
inline void ring3_tlb_flush()
{
	unsigned long cr3;
	asm volatile("movl %%cr3, %0; movl %0, %%cr3" : "=r"(cr3) : : "memory");
}
