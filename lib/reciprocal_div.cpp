// Reciprocal multipliers for division by a constant.
#include <zuvex/math64.h>
#include <zuvex/reciprocal_div.h>

u32 reciprocal_factor(u32 k)
{
	u64 val = (1ull << 32) + (k - 1);
	do_div(val, k);
	return static_cast<u32>(val);
}
