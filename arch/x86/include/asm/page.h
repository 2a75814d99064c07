// The kernel's linear map of low physical memory.
#pragma once
#include <zuvex/types.h>

constexpr unsigned long PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr unsigned long PAGE_OFFSET = 0xDD000000ul;
constexpr unsigned long KERNEL_PHYS_START = 0x100000ul;

inline unsigned long __pa(const volatile void* v) { return reinterpret_cast<unsigned long>(v) - PAGE_OFFSET; }
template <typename T = void>
inline T* __va(unsigned long p) { return reinterpret_cast<T*>(p + PAGE_OFFSET); }

// The one page-clearing and the one page-copying routine: string
// instructions on double words, in line in every caller (the call, its
// argument and the frame cost about ten instructions a page on the
// anonymous fault and the copy-on-write copy).  Both take page-aligned
// kernel addresses; the direction flag is clear in kernel code.
[[gnu::always_inline]] inline void clear_page(void* addr)
{
	int d0, d1;
	asm volatile("rep stosl"
		     : "=&c"(d0), "=&D"(d1)
		     : "a"(0), "0"(PAGE_SIZE / 4), "1"(addr)
		     : "memory");
}
[[gnu::always_inline]] inline void copy_page(void* to, const void* from)
{
	int d0, d1, d2;
	asm volatile("rep movsl"
		     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
		     : "0"(PAGE_SIZE / 4), "1"(to), "2"(from)
		     : "memory");
}

constexpr unsigned long PFN_UP(unsigned long x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr unsigned long PFN_DOWN(unsigned long x) { return x >> PAGE_SHIFT; }
constexpr unsigned long PFN_PHYS(unsigned long pfn) { return pfn << PAGE_SHIFT; }
