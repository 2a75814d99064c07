// Division by a fixed divisor through a multiply (lib/reciprocal_div.cpp).
// The slab allocator turns an object's offset into its index this way.
#pragma once
#include <zuvex/types.h>

// (2^32 + k - 1) / k truncated to 32 bits, for k >= 2; then
// reciprocal_divide(a, reciprocal_factor(k)) == a / k for the offsets and
// sizes its users divide (a * k well below 2^32).
u32 reciprocal_factor(u32 k);

inline u32 reciprocal_divide(u32 a, u32 r)
{
	return static_cast<u32>((static_cast<u64>(a) * r) >> 32);
}
