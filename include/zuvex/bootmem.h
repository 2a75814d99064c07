// Boot-time memory allocator interface (mm/bootmem.cpp).
#pragma once
#include <zuvex/compiler.h>

// Until the boot-time allocator is linked in these resolve to null, and
// callers that can do without boot memory check for that.
__weak void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
__weak void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
