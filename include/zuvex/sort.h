// In-place heap sort (not stable) with caller-supplied compare and swap.
#pragma once
#include <zuvex/types.h>

using sort_cmp_fn = int (*)(const void* a, const void* b);
using sort_swap_fn = void (*)(void* a, void* b, int size);

// A NULL swap exchanges 4-byte elements as words and others byte by byte.
void sort(void* base, size_t num, size_t size, sort_cmp_fn cmp, sort_swap_fn swap);

// Typed form: compare receives the element type itself.
template <typename T>
inline void sort(T* base, size_t num, int (*cmp)(const T*, const T*))
{
	sort(base, num, sizeof(T), reinterpret_cast<sort_cmp_fn>(cmp), nullptr);
}
