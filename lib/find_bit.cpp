// Bit searches over word arrays; bits at or above the count are never looked at.
#include <zuvex/bitops.h>

// Scans a word at a time and returns the bit count when nothing is found; the zero searches run
// the same loop on inverted words.
unsigned long find_next_bit(const unsigned long* addr, unsigned long bits, unsigned long from)
{
	if (from >= bits)
		return bits;
	const unsigned long* p = addr + BIT_WORD(from);
	// Drops the bits below the start: with 32-bit words and from = 35, bits 0 to 2 of word 1 are
	// cleared.
	unsigned long w = *p & (~0ul << (from % BITS_PER_LONG));
	unsigned long base = from - from % BITS_PER_LONG;
	for (;;) {
		if (w) {
			unsigned long r = base + __ffs(w);
			// The last word is tested whole, so a hit past the end is clamped: with bits = 40, bit
			// 45 gives 40.
			return r < bits ? r : bits;
		}
		base += BITS_PER_LONG;
		if (base >= bits)
			return bits;
		w = *++p;
	}
}

unsigned long find_next_zero_bit(const unsigned long* addr, unsigned long bits, unsigned long from)
{
	if (from >= bits)
		return bits;
	const unsigned long* p = addr + BIT_WORD(from);
	unsigned long w = ~*p & (~0ul << (from % BITS_PER_LONG));
	unsigned long base = from - from % BITS_PER_LONG;
	for (;;) {
		if (w) {
			unsigned long r = base + __ffs(w);
			return r < bits ? r : bits;
		}
		base += BITS_PER_LONG;
		if (base >= bits)
			return bits;
		w = ~*++p;
	}
}

unsigned long find_first_bit(const unsigned long* addr, unsigned long bits)
{
	return find_next_bit(addr, bits, 0);
}

unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long bits)
{
	return find_next_zero_bit(addr, bits, 0);
}
