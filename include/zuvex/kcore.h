// Regions of kernel memory that /proc/kcore exports as load segments.
#pragma once
#include <zuvex/types.h>

struct kcore_region {
	kcore_region* next;
	unsigned long addr;
	size_t size;
};

// Links a caller-owned record at the head of the list.
void kcore_add_region(kcore_region* r, unsigned long addr, size_t size);
