// Pointer heap: a max-heap used to keep the lowest N of a stream.
#include <zuvex/errno.h>
#include <zuvex/prio_heap.h>

int ptr_heap_init(ptr_heap* heap, size_t size, gfp_t gfp, int (*gt)(void*, void*))
{
	heap->ptrs = kmalloc_array<void*>(size / sizeof(void*), gfp);
	if (!heap->ptrs)
		return -ENOMEM;
	heap->size = 0;
	heap->max = static_cast<int>(size / sizeof(void*));
	heap->gt = gt;
	return 0;
}

void ptr_heap_free(ptr_heap* heap)
{
	kfree(heap->ptrs);
}

void* ptr_heap_insert(ptr_heap* heap, void* p)
{
	void** ptrs = heap->ptrs;
	if (heap->size < heap->max) {
		int pos = heap->size++;
		while (pos > 0 && heap->gt(p, ptrs[(pos - 1) / 2])) {
			ptrs[pos] = ptrs[(pos - 1) / 2];
			pos = (pos - 1) / 2;
		}
		ptrs[pos] = p;
		return nullptr;
	}
	// A heap of capacity 0 has no top to compare with: it drops everything.
	if (!heap->max || heap->gt(p, ptrs[0]))
		return p;
	void* res = ptrs[0];
	ptrs[0] = p;
	for (int pos = 0;;) {
		int left = 2 * pos + 1, right = left + 1, largest = pos;
		if (left < heap->size && heap->gt(ptrs[left], p))
			largest = left;
		if (right < heap->size && heap->gt(ptrs[right], ptrs[largest]))
			largest = right;
		if (largest == pos)
			break;
		ptrs[pos] = ptrs[largest];
		ptrs[largest] = p;
		pos = largest;
	}
	return res;
}
