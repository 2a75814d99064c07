// Prefetch hints: a no-operation place in the compiled code, the SSE
// prefetch (or 3DNow!'s prefetch for writing) copied over it at boot on
// processors that have one.  A prefetch never faults, so any address may
// be given.
#pragma once
#include <asm/alternative.h>
#include <asm/processor.h>

inline void prefetch(const void* x)
{
	asm volatile(ALTERNATIVE(GENERIC_NOP4, "prefetchnta (%[addr])") : : ALT_FEATURE(X86_FEATURE_XMM), [addr] "r"(x));
}

inline void prefetchw(const void* x)
{
	asm volatile(ALTERNATIVE(GENERIC_NOP4, "prefetchw (%[addr])") : : ALT_FEATURE(X86_FEATURE_3DNOW), [addr] "r"(x));
}
