// Half-MD4: three MD4-style rounds over 8 words, not a cryptographic hash.
#include <zuvex/halfmd4.h>

namespace {

// Bitwise choice without a branch: y where x is set, z where it is clear.
constexpr u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// Bitwise majority; the two terms never have the same bit set, so the addition cannot carry and
// acts as an or.
constexpr u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
constexpr u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

// The mixing function is a template argument, fixed at compile time for each round. The count s
// must stay within 1 to 31, since a shift by 32 is undefined.
template <u32 (*f)(u32, u32, u32)>
inline void round(u32& w, u32 x, u32 y, u32 z, u32 in, unsigned s)
{
	w += f(x, y, z) + in;
	w = (w << s) | (w >> (32 - s));
}

constexpr u32 K1 = 0, K2 = 0x5A827999, K3 = 0x6ED9EBA1;

} // namespace

u32 half_md4_transform(u32 buf[4], const u32 in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	// The four words trade places from step to step, so each call updates the one changed longest
	// ago; every round takes each input word once, in its own order.
	round<F>(a, b, c, d, in[0] + K1, 3);
	round<F>(d, a, b, c, in[1] + K1, 7);
	round<F>(c, d, a, b, in[2] + K1, 11);
	round<F>(b, c, d, a, in[3] + K1, 19);
	round<F>(a, b, c, d, in[4] + K1, 3);
	round<F>(d, a, b, c, in[5] + K1, 7);
	round<F>(c, d, a, b, in[6] + K1, 11);
	round<F>(b, c, d, a, in[7] + K1, 19);

	round<G>(a, b, c, d, in[1] + K2, 3);
	round<G>(d, a, b, c, in[3] + K2, 5);
	round<G>(c, d, a, b, in[5] + K2, 9);
	round<G>(b, c, d, a, in[7] + K2, 13);
	round<G>(a, b, c, d, in[0] + K2, 3);
	round<G>(d, a, b, c, in[2] + K2, 5);
	round<G>(c, d, a, b, in[4] + K2, 9);
	round<G>(b, c, d, a, in[6] + K2, 13);

	round<H>(a, b, c, d, in[3] + K3, 3);
	round<H>(d, a, b, c, in[7] + K3, 9);
	round<H>(c, d, a, b, in[2] + K3, 11);
	round<H>(b, c, d, a, in[6] + K3, 15);
	round<H>(a, b, c, d, in[1] + K3, 3);
	round<H>(d, a, b, c, in[5] + K3, 9);
	round<H>(c, d, a, b, in[0] + K3, 11);
	round<H>(b, c, d, a, in[4] + K3, 15);

	// Adding to the old state instead of replacing it carries the chain on, so successive blocks
	// can be hashed into one buf.
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
	return buf[1];
}
