// SHA-1 compression, as in FIPS 180-1.
#include <zuvex/sha1.h>

namespace {

constexpr u32 rol32(u32 x, unsigned s) { return (x << s) | (x >> (32 - s)); }

inline u32 f_choose(u32 b, u32 c, u32 d) { return d ^ (b & (c ^ d)); }
inline u32 f_parity(u32 b, u32 c, u32 d) { return b ^ c ^ d; }
inline u32 f_majority(u32 b, u32 c, u32 d) { return (b & c) | (d & (b | c)); }

// The message schedule, kept in a ring of 16 words.
inline u32 schedule(u32* W, int i)
{
	if (i < 16)
		return W[i];
	u32 w = rol32(W[(i + 13) & 15] ^ W[(i + 8) & 15] ^ W[(i + 2) & 15] ^ W[i & 15], 1);
	W[i & 15] = w;
	return w;
}

// One round: the five words change roles from round to round instead of
// being moved, so the caller passes them rotated.
template <u32 (*F)(u32, u32, u32), u32 K>
inline void sha_round(u32 a, u32& b, u32 c, u32 d, u32& e, u32* W, int i)
{
	e += rol32(a, 5) + F(b, c, d) + K + schedule(W, i);
	b = rol32(b, 30);
}

// Twenty rounds of one function, five at a time (after five rounds the
// roles are back where they started).
template <u32 (*F)(u32, u32, u32), u32 K>
inline void sha_rounds(u32& a, u32& b, u32& c, u32& d, u32& e, u32* W, int first)
{
#pragma GCC unroll 4
	for (int i = first; i < first + 20; i += 5) {
		sha_round<F, K>(a, b, c, d, e, W, i);
		sha_round<F, K>(e, a, b, c, d, W, i + 1);
		sha_round<F, K>(d, e, a, b, c, W, i + 2);
		sha_round<F, K>(c, d, e, a, b, W, i + 3);
		sha_round<F, K>(b, c, d, e, a, W, i + 4);
	}
}

} // namespace

void sha1_state_init(u32* s)
{
	s[0] = 0x67452301;
	s[1] = 0xEFCDAB89;
	s[2] = 0x98BADCFE;
	s[3] = 0x10325476;
	s[4] = 0xC3D2E1F0;
}

// W is the caller's workspace (SHA_WORKSPACE_WORDS words, wiped by the
// caller); its first 16 words hold the schedule.
void sha_transform(u32* state, const u8* in, u32* W)
{
	for (int i = 0; i < 16; i++) {
		u32 v;
		__builtin_memcpy(&v, in + 4 * i, 4);
		W[i] = __builtin_bswap32(v);
	}
	u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
	sha_rounds<f_choose, 0x5A827999>(a, b, c, d, e, W, 0);
	sha_rounds<f_parity, 0x6ED9EBA1>(a, b, c, d, e, W, 20);
	sha_rounds<f_majority, 0x8F1BBCDC>(a, b, c, d, e, W, 40);
	sha_rounds<f_parity, 0xCA62C1D6>(a, b, c, d, e, W, 60);
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
}
