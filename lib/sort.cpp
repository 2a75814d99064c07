// Heap sort: O(n log n) with no recursion and no extra memory, so it is
// safe on small kernel stacks and before any allocator exists.
#include <zuvex/sort.h>

namespace {

void u32_swap(void* a, void* b, int)
{
	u32 t = *static_cast<u32*>(a);
	*static_cast<u32*>(a) = *static_cast<u32*>(b);
	*static_cast<u32*>(b) = t;
}

void generic_swap(void* a, void* b, int size)
{
	char* x = static_cast<char*>(a);
	char* y = static_cast<char*>(b);
	for (int i = 0; i < size; i++) {
		char t = x[i];
		x[i] = y[i];
		y[i] = t;
	}
}

} // namespace

void sort(void* base, size_t num, size_t size, sort_cmp_fn cmp, sort_swap_fn swap)
{
	if (num < 2)
		return;
	if (!swap)
		swap = size == 4 ? u32_swap : generic_swap;
	char* b = static_cast<char*>(base);
	// Offsets in bytes; the children of element k are 2k + 1 and 2k + 2.
	auto sift_down = [&](size_t r, size_t n) {
		for (size_t c; r * 2 + size < n; r = c) {
			c = r * 2 + size;
			if (c < n - size && cmp(b + c, b + c + size) < 0)
				c += size;
			if (cmp(b + r, b + c) >= 0)
				break;
			swap(b + r, b + c, static_cast<int>(size));
		}
	};
	size_t n = num * size;
	for (size_t k = num / 2; k-- > 0;)
		sift_down(k * size, n);
	for (size_t i = n - size; i > 0; i -= size) {
		swap(b, b + i, static_cast<int>(size));
		sift_down(0, i);
	}
}
