// 64-bit division helpers built on the 64-by-32 do_div.
#include <zuvex/math64.h>

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder)
{
	// Divide the magnitudes; negating through unsigned types keeps the most
	// negative values defined.
	u64 n = dividend < 0 ? -static_cast<u64>(dividend) : static_cast<u64>(dividend);
	u32 d = divisor < 0 ? -static_cast<u32>(divisor) : static_cast<u32>(divisor);
	u32 rem = do_div(n, d);

	*remainder = dividend < 0 ? -static_cast<s32>(rem) : static_cast<s32>(rem);
	return static_cast<s64>((dividend < 0) != (divisor < 0) ? -n : n);
}

u64 div64_u64(u64 dividend, u64 divisor)
{
	u32 high = static_cast<u32>(divisor >> 32);
	if (high == 0)
		return div_u64(dividend, static_cast<u32>(divisor));

	// Shift both right by the bit length of the divisor's high word so the
	// divisor fits 32 bits.  Truncating the divisor makes that estimate up to
	// two too large and truncating the dividend up to one too small; start
	// two below it, which can only be at or under the exact quotient (so the
	// product below cannot overflow), and step up to the exact one.
	int shift = 32 - __builtin_clz(high);
	u64 q = div_u64(dividend >> shift, static_cast<u32>(divisor >> shift));
	q = q > 2 ? q - 2 : 0;
	u64 rest = dividend - q * divisor;
	while (rest >= divisor) {
		rest -= divisor;
		q++;
	}
	return q;
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder)
{
	u32 ret = 0;
	while (dividend >= divisor) {
		// Keep the compiler from turning the loop back into a division.
		asm("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}
