// Powers of two.
#pragma once
#include <zuvex/bitops.h>

constexpr bool is_power_of_2(unsigned long n) { return n && !(n & (n - 1)); }
// The smallest power of two at or above n (n must be 1 to 2^31).
constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1 : 1ul << fls(static_cast<int>(n - 1));
}
