// Population counts by parallel addition: bit pairs, then nibbles, then bytes.
#include <zuvex/bitops.h>

// Each width adds neighbouring fields in place until one count remains; the 64-bit form sums its
// two halves.
unsigned hweight32(unsigned w)
{
	unsigned r = w - ((w >> 1) & 0x55555555);
	r = (r & 0x33333333) + ((r >> 2) & 0x33333333);
	// Two nibble counts sum to at most 8, which still fits a nibble, so one mask after the
	// addition is enough.
	r = (r + (r >> 4)) & 0x0f0f0f0f;
	r = r + (r >> 8);
	return (r + (r >> 16)) & 0x000000ff;
}

unsigned hweight16(unsigned w)
{
	// Bits of w above the low 16 do not affect the count.
	unsigned r = (w & 0xffff) - ((w >> 1) & 0x5555);
	r = (r & 0x3333) + ((r >> 2) & 0x3333);
	r = (r + (r >> 4)) & 0x0f0f;
	return (r + (r >> 8)) & 0x00ff;
}

unsigned hweight8(unsigned w)
{
	unsigned r = (w & 0xff) - ((w >> 1) & 0x55);
	r = (r & 0x33) + ((r >> 2) & 0x33);
	return (r + (r >> 4)) & 0x0f;
}

unsigned long hweight64(u64 w)
{
	return hweight32(static_cast<u32>(w >> 32)) + hweight32(static_cast<u32>(w));
}
