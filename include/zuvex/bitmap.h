// Whole-bitmap operations, aligned power-of-two regions, remapping and the
// two text forms (hexadecimal words and range lists).  Bits at or above
// the bit count in the last word are ignored by tests and cleared by
// operations that write a whole bitmap.
#pragma once
#include <zuvex/bitops.h>
#include <zuvex/string.h>
#include <zuvex/user_ptr.h>

constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned long bits)
{
	return bits % BITS_PER_LONG ? (1ul << (bits % BITS_PER_LONG)) - 1 : ~0ul;
}

// A bitmap of N bits as a value type.
template <unsigned long N>
struct bitmap_t {
	unsigned long bits[BITS_TO_LONGS(N)];
};

[[nodiscard]] int __bitmap_empty(const unsigned long* bitmap, int bits);
[[nodiscard]] int __bitmap_full(const unsigned long* bitmap, int bits);
[[nodiscard]] int __bitmap_equal(const unsigned long* a, const unsigned long* b, int bits);
void __bitmap_complement(unsigned long* dst, const unsigned long* src, int bits);
void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, int shift, int bits);
void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, int shift, int bits);
void __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, int bits);
void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, int bits);
void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, int bits);
void __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, int bits);
[[nodiscard]] int __bitmap_intersects(const unsigned long* a, const unsigned long* b, int bits);
[[nodiscard]] int __bitmap_subset(const unsigned long* a, const unsigned long* b, int bits);
[[nodiscard]] int __bitmap_weight(const unsigned long* bitmap, int bits);
// Copies bits / 32 whole words (the little-endian layout is the native one).
void bitmap_copy_le(void* dst, const unsigned long* src, int bits);

inline void bitmap_zero(unsigned long* dst, int bits) { memset(dst, 0, BITS_TO_LONGS(bits) * sizeof(long)); }
inline void bitmap_fill(unsigned long* dst, int bits)
{
	unsigned long n = BITS_TO_LONGS(bits);
	memset(dst, 0xff, n * sizeof(long));
	dst[n - 1] = BITMAP_LAST_WORD_MASK(bits);
}
inline void bitmap_copy(unsigned long* dst, const unsigned long* src, int bits)
{
	memcpy(dst, src, BITS_TO_LONGS(bits) * sizeof(long));
}
inline int bitmap_empty(const unsigned long* b, int bits) { return __bitmap_empty(b, bits); }
inline int bitmap_full(const unsigned long* b, int bits) { return __bitmap_full(b, bits); }
inline int bitmap_equal(const unsigned long* a, const unsigned long* b, int bits) { return __bitmap_equal(a, b, bits); }
inline int bitmap_weight(const unsigned long* b, int bits) { return __bitmap_weight(b, bits); }

// Regions of 2^order bits at multiples of 2^order.
[[nodiscard]] int bitmap_find_free_region(unsigned long* bitmap, int bits, int order);
[[nodiscard]] int bitmap_allocate_region(unsigned long* bitmap, int pos, int order);
void bitmap_release_region(unsigned long* bitmap, int pos, int order);

// Remapping; dst must differ from the source (the call does nothing otherwise).
void bitmap_fold(unsigned long* dst, const unsigned long* src, int size, int bits);
void bitmap_onto(unsigned long* dst, const unsigned long* src, const unsigned long* relmap, int bits);
[[nodiscard]] int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* nw, int bits);
void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
	const unsigned long* nw, int bits);

// Text forms.  The parsers clear the bitmap first and return 0 or -errno.
int bitmap_scnprintf(char* buf, unsigned buflen, const unsigned long* bitmap, int bits);
[[nodiscard]] int __bitmap_parse(const char* buf, unsigned buflen, unsigned long* bitmap, int bits);
inline int bitmap_parse(const char* buf, unsigned buflen, unsigned long* bitmap, int bits)
{
	return __bitmap_parse(buf, buflen, bitmap, bits);
}
int bitmap_scnlistprintf(char* buf, unsigned buflen, const unsigned long* bitmap, int bits);
// The same over user memory: the whole range is checked against the
// address limit, and a fault on any character gives -EFAULT.
[[nodiscard]] int bitmap_parse_user(user_ptr<const char> ubuf, unsigned ulen, unsigned long* maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist(const char* text, unsigned long* bitmap, int bits);
