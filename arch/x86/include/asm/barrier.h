// Memory barriers.  The compiled forms serve every processor (a locked
// add to the stack orders all loads and stores); with SSE2 the fences
// replace them at boot.  Stores are not reordered with other stores on
// the processors this kernel runs on, so the write barrier only keeps the
// compiler from moving them.
#pragma once
#include <asm/alternative.h>
#include <asm/processor.h>
#include <zuvex/compiler.h>

inline void mb()
{
	asm volatile(ALTERNATIVE("lock; addl $0, 0(%%esp)", "mfence") : : ALT_FEATURE(X86_FEATURE_XMM2) : "memory");
}

inline void rmb()
{
	asm volatile(ALTERNATIVE("lock; addl $0, 0(%%esp)", "lfence") : : ALT_FEATURE(X86_FEATURE_XMM2) : "memory");
}

inline void wmb() { barrier(); }
