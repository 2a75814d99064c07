// 64-bit division on a 32-bit processor (lib/div64.cpp).  The compiler's
// own 64-bit division helpers are general 64-by-64 loops; most kernel users
// divide by a 32-bit value, which two hardware divisions handle.
#pragma once
#include <zuvex/types.h>

// Divides n in place by base and returns the remainder.  The high word is
// divided first; its remainder is then below base, so dividing it together
// with the low word cannot overflow the 32-bit quotient of divl.
inline u32 do_div(u64& n, u32 base)
{
	u32 hi = static_cast<u32>(n >> 32);
	u32 lo = static_cast<u32>(n);
	u32 q_hi = 0;
	u32 rem;
	if (hi >= base) {
		q_hi = hi / base;
		hi %= base;
	}
	asm("divl %2" : "=a"(lo), "=d"(rem) : "rm"(base), "0"(lo), "1"(hi));
	n = (static_cast<u64>(q_hi) << 32) | lo;
	return rem;
}

inline u64 div_u64_rem(u64 dividend, u32 divisor, u32* remainder)
{
	*remainder = do_div(dividend, divisor);
	return dividend;
}

inline u64 div_u64(u64 dividend, u32 divisor)
{
	do_div(dividend, divisor);
	return dividend;
}

// Signed 64-by-32 division truncating toward zero; the remainder takes the
// dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder);

inline s64 div_s64(s64 dividend, s32 divisor)
{
	s32 rem;
	return div_s64_rem(dividend, divisor, &rem);
}

// Exact unsigned 64-by-64 quotient.
u64 div64_u64(u64 dividend, u64 divisor);

// Quotient by repeated subtraction, for callers that know the quotient is
// small (a few seconds' worth of nanoseconds, say): cheaper than a division.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder);
