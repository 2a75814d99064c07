// SHA-1 compression, as in FIPS 180-1.
#include <zuvex/sha1.h>

namespace {

constexpr u32 rol32(u32 x, unsigned s) { return (x << s) | (x >> (32 - s)); }

} // namespace

void sha1_state_init(u32* s)
{
	s[0] = 0x67452301;
	s[1] = 0xEFCDAB89;
	s[2] = 0x98BADCFE;
	s[3] = 0x10325476;
	s[4] = 0xC3D2E1F0;
}

void sha_transform(u32* state, const u8* in, u32* W)
{
	for (int i = 0; i < 16; i++)
		W[i] = (u32(in[4 * i]) << 24) | (u32(in[4 * i + 1]) << 16) | (u32(in[4 * i + 2]) << 8) | in[4 * i + 3];
	for (int i = 16; i < 80; i++)
		W[i] = rol32(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);
	u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
	for (int i = 0; i < 80; i++) {
		u32 f, k;
		if (i < 20) {
			f = d ^ (b & (c ^ d));
			k = 0x5A827999;
		} else if (i < 40) {
			f = b ^ c ^ d;
			k = 0x6ED9EBA1;
		} else if (i < 60) {
			f = (b & c) | (d & (b | c));
			k = 0x8F1BBCDC;
		} else {
			f = b ^ c ^ d;
			k = 0xCA62C1D6;
		}
		u32 t = rol32(a, 5) + f + e + k + W[i];
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = t;
	}
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
}
