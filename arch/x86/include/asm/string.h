// The forward copy of memcpy, in line for callers whose copies are a few
// bytes of varying length (a call costs as much as the move there).
#pragma once
#include <zuvex/types.h>

// Double words first, then the remaining 0-3 bytes; the areas must not
// overlap.  The direction flag is clear (entry code clears it).
[[gnu::always_inline]] inline void memcpy_inline(void* dst, const void* src, size_t n)
{
	int d0, d1, d2;
	asm volatile("rep movsl\n\t"
		     "movl %4, %%ecx\n\t"
		     "andl $3, %%ecx\n\t"
		     "jz 1f\n\t"
		     "rep movsb\n"
		     "1:"
		     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
		     : "0"(n / 4), "g"(n), "1"(dst), "2"(src)
		     : "memory");
}
