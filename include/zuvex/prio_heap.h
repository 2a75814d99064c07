// Pointer heap: keeps the `capacity` smallest pointers seen (by the
// caller's greater-than), the greatest of them on top.
#pragma once
#include <zuvex/slab.h>

struct ptr_heap {
	void** ptrs;
	int size;
	int max;
	int (*gt)(void* a, void* b);
};

// Capacity is size / 4 pointers; 0 or -ENOMEM.
[[nodiscard]] int ptr_heap_init(ptr_heap* heap, size_t size, gfp_t gfp, int (*gt)(void*, void*));
void ptr_heap_free(ptr_heap* heap);
// NULL while there is room; when full, the pointer dropped (the new one if
// it is greater than the top, else the old top).
[[nodiscard]] void* ptr_heap_insert(ptr_heap* heap, void* p);
