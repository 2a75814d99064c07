// Bitmaps: whole-map operations, regions, remapping and the text forms.
#include <zuvex/bitmap.h>
#include <zuvex/uaccess.h>
#include <zuvex/ctype.h>
#include <zuvex/kernel.h>

namespace {

// Works on bit arrays stored in unsigned longs. The predicates and the weight go through word_at,
// which hides bits beyond the map's length, whereas the and, or, xor and andnot loops store whole
// words and may leave bits set there. Remapping takes a bit's rank among the set bits of one map
// and finds the position of that rank in another. The text forms are comma-separated 32-bit hex
// chunks, most significant first, and decimal ranges; both parsers clear the map before reading,
// so a failed parse can leave a partial result.
constexpr int CHUNKSZ = 32;

int words(int bits) { return static_cast<int>(BITS_TO_LONGS(bits)); }

// All bits, with the unused top of the last word masked off.
unsigned long word_at(const unsigned long* b, int k, int bits)
{
	return k == words(bits) - 1 ? b[k] & BITMAP_LAST_WORD_MASK(bits) : b[k];
}

// Rank of a set bit among the set bits, or -1 when pos is not set.
int bitmap_pos_to_ord(const unsigned long* buf, int pos, int bits)
{
	if (pos < 0 || pos >= bits || !test_bit(pos, buf))
		return -1;
	int ord = 0;
	// With bits 4, 5 and 7 set, pos 7 passes over 4 and 5 and has rank 2.
	for (int i = static_cast<int>(find_first_bit(buf, bits)); i < pos;
	     i = static_cast<int>(find_next_bit(buf, bits, i + 1)))
		ord++;
	return ord;
}

// Position of the ord-th set bit, 0 when there is none.
int bitmap_ord_to_pos(const unsigned long* buf, int ord, int bits)
{
	if (ord < 0 || ord >= bits)
		return 0;
	int i = static_cast<int>(find_first_bit(buf, bits));
	for (; i < bits && ord > 0; i = static_cast<int>(find_next_bit(buf, bits, i + 1)))
		ord--;
	return i < bits && ord == 0 ? i : 0;
}

// A region is 1 << order bits from pos: order 3 at pos 8 covers bits 8 to 15. The caller must keep
// it inside the map.
bool region_is_free(const unsigned long* b, int pos, int order)
{
	unsigned long end = static_cast<unsigned long>(pos) + (1ul << order);
	return find_next_bit(b, end, pos) >= end;
}

void region_set(unsigned long* b, int pos, int order, bool on)
{
	for (unsigned long i = pos, end = pos + (1ul << order); i < end; i++) {
		if (on)
			__set_bit(i, b);
		else
			__clear_bit(i, b);
	}
}

} // namespace

int __bitmap_empty(const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++)
		if (word_at(b, k, bits))
			return 0;
	return 1;
}

int __bitmap_full(const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++) {
		unsigned long want = k == words(bits) - 1 ? BITMAP_LAST_WORD_MASK(bits) : ~0ul;
		if (word_at(b, k, bits) != want)
			return 0;
	}
	return 1;
}

int __bitmap_equal(const unsigned long* a, const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++)
		if (word_at(a, k, bits) != word_at(b, k, bits))
			return 0;
	return 1;
}

void __bitmap_complement(unsigned long* dst, const unsigned long* src, int bits)
{
	for (int k = 0; k < words(bits); k++)
		dst[k] = ~src[k];
	// Complementing turns the unused top bits on, so they are cleared again.
	if (bits % BITS_PER_LONG)
		dst[words(bits) - 1] &= BITMAP_LAST_WORD_MASK(bits);
}

void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, int shift, int bits)
{
	// With 32-bit longs, a shift of 40 is one whole word and 8 bits.
	int lim = words(bits), off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	// A shift past the map leaves nothing to move; clamping keeps the zero fill within dst.
	if (off > lim)
		off = lim;
	// Ascending order lets dst be src: a word is read before it is overwritten.
	for (int k = 0; off + k < lim; k++) {
		unsigned long lower = word_at(src, off + k, bits);
		unsigned long upper = rem && off + k + 1 < lim ? word_at(src, off + k + 1, bits) : 0;
		// The rem tests avoid shifting by the full word width, which is undefined.
		dst[k] = (lower >> rem) | (rem ? upper << (BITS_PER_LONG - rem) : 0);
	}
	for (int k = lim - off; k < lim; k++)
		dst[k] = 0;
}

void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, int shift, int bits)
{
	int lim = words(bits), off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	if (off > lim)
		off = lim;
	// Descending order, so that bitmap_parse_chars can shift b onto itself.
	for (int k = lim - off - 1; k >= 0; k--) {
		unsigned long upper = word_at(src, k, bits);
		unsigned long lower = rem && k > 0 ? src[k - 1] : 0;
		dst[k + off] = (upper << rem) | (rem ? lower >> (BITS_PER_LONG - rem) : 0);
	}
	for (int k = 0; k < off; k++)
		dst[k] = 0;
	if (bits % BITS_PER_LONG)
		dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}

void __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++)
		dst[k] = a[k] & b[k];
}

void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++)
		dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++)
		dst[k] = a[k] ^ b[k];
}

void __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++)
		dst[k] = a[k] & ~b[k];
}

int __bitmap_intersects(const unsigned long* a, const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++)
		if (word_at(a, k, bits) & word_at(b, k, bits))
			return 1;
	return 0;
}

int __bitmap_subset(const unsigned long* a, const unsigned long* b, int bits)
{
	for (int k = 0; k < words(bits); k++)
		if (word_at(a, k, bits) & ~word_at(b, k, bits))
			return 0;
	return 1;
}

int __bitmap_weight(const unsigned long* b, int bits)
{
	int w = 0;
	for (int k = 0; k < words(bits); k++)
		w += hweight32(word_at(b, k, bits));
	return w;
}

void bitmap_copy_le(void* dst, const unsigned long* src, int bits)
{
	memcpy(dst, src, (bits / BITS_PER_LONG) * sizeof(long));
}

// Tries only positions aligned to the region size, takes the first free one and sets its bits.
// Order 2 in a 10-bit map tries 0 and 4; a region at 8 would end at 12.
int bitmap_find_free_region(unsigned long* b, int bits, int order)
{
	for (long pos = 0, end; (end = pos + (1l << order)) <= bits; pos = end) {
		if (!region_is_free(b, pos, order))
			continue;
		region_set(b, pos, order, true);
		return static_cast<int>(pos);
	}
	return -ENOMEM;
}

// Tests and sets in separate steps, so callers must serialise access to the map; pos is not
// checked against a map size.
int bitmap_allocate_region(unsigned long* b, int pos, int order)
{
	if (!region_is_free(b, pos, order))
		return -EBUSY;
	region_set(b, pos, order, true);
	return 0;
}

void bitmap_release_region(unsigned long* b, int pos, int order)
{
	region_set(b, pos, order, false);
}

// Bit n lands on n % size, so with size 4 bits 1 and 5 both become bit 1. size must not be 0, and
// passing the same map twice leaves it unchanged.
void bitmap_fold(unsigned long* dst, const unsigned long* src, int size, int bits)
{
	if (dst == src)
		return;
	bitmap_zero(dst, bits);
	for (int n = static_cast<int>(find_first_bit(src, bits)); n < bits;
	     n = static_cast<int>(find_next_bit(src, bits, n + 1)))
		__set_bit(n % size, dst);
}

// Bit m of src selects the m-th set bit of relmap, counted from 0: with relmap 4, 5, 7 and src 0,
// 2 the result is 4, 7. Bits of src at or beyond relmap's weight are dropped.
void bitmap_onto(unsigned long* dst, const unsigned long* src, const unsigned long* relmap, int bits)
{
	if (dst == src)
		return;
	bitmap_zero(dst, bits);
	int m = 0;   // rank of n among relmap's set bits
	for (int n = static_cast<int>(find_first_bit(relmap, bits)); n < bits;
	     n = static_cast<int>(find_next_bit(relmap, bits, n + 1)), m++)
		if (test_bit(m, src))
			__set_bit(n, dst);
}

// With old 4, 5, 6 and nw 1, 3, bit 6 has rank 2, wraps to 2 % 2 = 0 and maps to 1. A bit outside
// old, or an empty nw, gives the bit itself.
int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* nw, int bits)
{
	int w = bitmap_weight(nw, bits);
	int n = bitmap_pos_to_ord(old, oldbit, bits);
	if (n < 0 || w == 0)
		return oldbit;
	return bitmap_ord_to_pos(nw, n % w, bits);
}

// Applies the bitmap_bitremap rule to each set bit of src; several may land on one position.
void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
	const unsigned long* nw, int bits)
{
	if (dst == src)
		return;
	bitmap_zero(dst, bits);
	int w = bitmap_weight(nw, bits);
	for (int b = static_cast<int>(find_first_bit(src, bits)); b < bits;
	     b = static_cast<int>(find_next_bit(src, bits, b + 1))) {
		int n = bitmap_pos_to_ord(old, b, bits);
		__set_bit(n < 0 || w == 0 ? b : bitmap_ord_to_pos(nw, n % w, bits), dst);
	}
}

int bitmap_scnprintf(char* buf, unsigned buflen, const unsigned long* b, int bits)
{
	// The first chunk printed is the top, possibly short one: 36 bits give a 4-bit chunk of one
	// digit, then a full one of eight, as in f,ffffffff.
	int chunksz = bits % CHUNKSZ ? bits % CHUNKSZ : CHUNKSZ;
	int len = 0;
	const char* sep = "";
	for (int i = align_up(bits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		unsigned long mask = chunksz == CHUNKSZ ? ~0ul : (1ul << chunksz) - 1;
		unsigned long val = b[i / BITS_PER_LONG] & mask;
		len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
		chunksz = CHUNKSZ;
		sep = ",";
	}
	return len;
}

namespace {

// The hex-chunk parser over a character source: next(&c) gives the next
// character or -EFAULT, so kernel text and user memory share one parser.
template <typename Next>
int bitmap_parse_chars(Next next, unsigned buflen, unsigned long* b, int bits)
{
	bitmap_zero(b, bits);
	int c = 0, nchunks = 0, nbits = 0, totaldigits = 0;
	do {
		u32 chunk = 0;
		int ndigits = 0;
		while (buflen) {
			int old_c = c;
			if (next(&c))
				return -EFAULT;
			buflen--;
			if (isspace(c))
				continue;
			// White space between digits is malformed.
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;
			// A nonzero top digit means the chunk already has eight significant digits, and a
			// ninth would push one out.
			if (chunk & ~((1u << (CHUNKSZ - 4)) - 1))
				return -EOVERFLOW;
			chunk = (chunk << 4) | static_cast<u32>(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
			ndigits++;
			totaldigits++;
		}
		if (!ndigits)
			return -EINVAL;
		// Leading zero chunks are skipped, so they do not count against bits.
		if (nchunks == 0 && chunk == 0)
			continue;
		__bitmap_shift_left(b, b, CHUNKSZ, bits);
		b[0] |= chunk;
		nchunks++;
		// The top chunk counts only up to its highest set bit: 1,00000000 needs 1 + 32 = 33 bits.
		nbits += nchunks == 1 ? fls(static_cast<int>(chunk)) : CHUNKSZ;
		if (nbits > bits)
			return -EOVERFLOW;
	} while (buflen && c == ',');
	return 0;
}

} // namespace

int __bitmap_parse(const char* buf, unsigned buflen, unsigned long* b, int bits)
{
	return bitmap_parse_chars([&](int* c) {
		*c = static_cast<unsigned char>(*buf++);
		return 0;
	}, buflen, b, bits);
}

int bitmap_parse_user(user_ptr<const char> ubuf, unsigned ulen, unsigned long* maskp, int nmaskbits)
{
	if (!access_ok(ubuf, ulen))
		return -EFAULT;
	return bitmap_parse_chars([&](int* c) {
		char uc;
		if (get_user(uc, ubuf++))
			return -EFAULT;
		*c = static_cast<unsigned char>(uc);
		return 0;
	}, ulen, maskp, nmaskbits);
}

int bitmap_scnlistprintf(char* buf, unsigned buflen, const unsigned long* b, int bits)
{
	if (!buflen)
		return 0;
	buf[0] = 0;
	int len = 0;
	int cur = static_cast<int>(find_first_bit(b, bits)), rbot = cur;
	while (cur < bits) {
		int rtop = cur;
		cur = static_cast<int>(find_next_bit(b, bits, cur + 1));
		// cur is now the next set bit after rtop, so a gap or the end of the map closes the run
		// from rbot to rtop: bits 1, 2, 3, 7 print as 1-3,7.
		if (cur >= bits || cur > rtop + 1) {
			if (len)
				len += scnprintf(buf + len, buflen - len, ",");
			if (rbot == rtop)
				len += scnprintf(buf + len, buflen - len, "%d", rbot);
			else
				len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
			rbot = cur;
		}
	}
	return len;
}

int bitmap_parselist(const char* bp, unsigned long* b, int bits)
{
	bitmap_zero(b, bits);
	do {
		// Also rejects an empty string and any other character where a number must start, such as
		// a blank after a comma.
		if (!isdigit(*bp))
			return -EINVAL;
		char* end;
		unsigned long lo = simple_strtoul(bp, &end, 10), hi = lo;
		bp = end;
		if (*bp == '-') {
			bp++;
			if (!isdigit(*bp))
				return -EINVAL;
			hi = simple_strtoul(bp, &end, 10);
			bp = end;
		}
		if (lo > hi)
			return -EINVAL;
		// Checked before the loop, so __set_bit stays inside the map.
		if (hi >= static_cast<unsigned long>(bits))
			return -ERANGE;
		for (unsigned long i = lo; i <= hi; i++)
			__set_bit(i, b);
		if (*bp == ',')
			bp++;
	} while (*bp != '\0' && *bp != '\n');
	return 0;
}
