// CRC-32, SHA-1, half-MD4 and the generator against reference values.
#include <zuvex/crc32.h>
#include <zuvex/halfmd4.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/random.h>
#include <zuvex/sha1.h>

namespace {

// The string holds nine digits plus a terminating NUL; the calls pass length 9 so that the NUL
// stays out of the CRC.
const char check[] = "123456789";

void test_crc32_check_values(ktest_ctx* t)
{
	// The catalogued check values: CRC-32 (IEEE), CRC-32/BZIP2 and
	// CRC-32/MPEG-2 (the big-endian form without the final inversion).
	KT_EXPECT_EQ(t, ~crc32_le(~0u, check, 9), 0xCBF43926u);
	KT_EXPECT_EQ(t, ~crc32_be(~0u, check, 9), 0xFC891918u);
	// The same CRC as the line above without the inversion: 0xFC891918 ^ 0xFFFFFFFF = 0x0376E6E7.
	KT_EXPECT_EQ(t, crc32_be(~0u, check, 9), 0x0376E6E7u);
	// CRC-32/JAMCRC: reflected, no final inversion.
	KT_EXPECT_EQ(t, crc32_le(~0u, check, 9), 0x340BC6D9u);
	// Empty buffers change nothing.
	KT_EXPECT_EQ(t, crc32_le(0x12345678, check, 0), 0x12345678u);
	KT_EXPECT_EQ(t, crc32_be(0x12345678, check, 0), 0x12345678u);
	KT_EXPECT_EQ(t, crc32_le(0, "", 0), 0u);
}

void test_crc32_alignment_and_splits(ktest_ctx* t)
{
	// A longer buffer, at every alignment and cut into two pieces at
	// every point, gives the same CRC.
	static u8 data[300], shifted[304];
	// 7 is odd, so the truncated pattern takes each byte value once in every 256 bytes; index 256
	// gives 3 again.
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = static_cast<u8>(i * 7 + 3);
	u32 le = crc32_le(~0u, data, sizeof(data)), be = crc32_be(~0u, data, sizeof(data));
	// Four consecutive offsets cover every address modulo 4 wherever the array starts. The last
	// copy ends at 3 + 300 = 303, inside the 304 bytes.
	for (unsigned off = 0; off < 4; off++) {
		memcpy(shifted + off, data, sizeof(data));
		KT_EXPECT_EQ(t, crc32_le(~0u, shifted + off, sizeof(data)), le);
		KT_EXPECT_EQ(t, crc32_be(~0u, shifted + off, sizeof(data)), be);
	}
	// Chaining works because neither function inverts its result: the CRC of the first piece is
	// the seed for the second. Cut 0 makes the first piece empty.
	for (unsigned cut = 0; cut <= 13; cut++) {
		KT_EXPECT_EQ(t, crc32_le(crc32_le(~0u, data, cut), data + cut, sizeof(data) - cut), le);
		KT_EXPECT_EQ(t, crc32_be(crc32_be(~0u, data, cut), data + cut, sizeof(data) - cut), be);
	}
	// A bit-at-a-time reference for both orders.
	u32 rl = ~0u, rb = ~0u;
	// The reflected order feeds a byte into the low end and shifts right, the other feeds it into
	// the top byte and shifts left. The two constants are one polynomial with its bits mirrored.
	for (u8 byte : data) {
		rl ^= byte;
		rb ^= u32(byte) << 24;
		for (int k = 0; k < 8; k++) {
			rl = (rl >> 1) ^ (rl & 1 ? 0xEDB88320u : 0);
			rb = (rb << 1) ^ (rb & 0x80000000u ? 0x04C11DB7u : 0);
		}
	}
	KT_EXPECT_EQ(t, le, rl);
	KT_EXPECT_EQ(t, be, rb);
}

// A whole SHA-1 over the compression function: padding and length here.
void sha1_digest(const u8* msg, size_t len, size_t repeat, u32 out[5])
{
	u32 w[SHA_WORKSPACE_WORDS];
	u8 block[64];
	// Bytes waiting in block. The loop flushes at 64, so afterwards fill is at most 63 and the
	// 0x80 marker has room.
	unsigned fill = 0;
	sha1_state_init(out);
	for (size_t r = 0; r < repeat; r++)
		for (size_t i = 0; i < len; i++) {
			block[fill++] = msg[i];
			if (fill == 64) {
				sha_transform(out, block, w);
				fill = 0;
			}
		}
	// The length covers all repeats and is widened before multiplying: a million one-byte messages
	// give 8000000 bits.
	u64 bits = static_cast<u64>(len) * repeat * 8;
	block[fill++] = 0x80;
	// The last 8 bytes belong to the length. The 56-byte vector reaches fill 57 here, so its
	// padding spills into a second block; "abc" reaches 4 and needs one block.
	if (fill > 56) {
		memset(block + fill, 0, 64 - fill);
		sha_transform(out, block, w);
		fill = 0;
	}
	memset(block + fill, 0, 56 - fill);
	// Big-endian length: for "abc" the 24 bits end up as 0x18 in byte 63.
	for (int i = 0; i < 8; i++)
		block[56 + i] = static_cast<u8>(bits >> (56 - 8 * i));
	sha_transform(out, block, w);
}

void test_sha1_vectors(ktest_ctx* t)
{
	static const struct { const char* msg; size_t repeat; u32 digest[5]; } cases[] = {
		{ "abc", 1, { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d } },
		{ "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
		  { 0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1 } },
		{ "a", 1000000, { 0x34aa973c, 0xd4c4daa4, 0xf61eeb2b, 0xdbad2731, 0x6534016f } },
		{ "", 1, { 0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709 } },
	};
	// The million-letter case fills exactly 15625 blocks, so its padding gets a block of its own.
	// The empty message never enters the inner loop and hashes padding alone.
	for (const auto& c : cases) {
		u32 d[5];
		sha1_digest(reinterpret_cast<const u8*>(c.msg), strlen(c.msg), c.repeat, d);
		for (int i = 0; i < 5; i++)
			if (d[i] != c.digest[i]) {
				ktest_fail(t, __FILE__, __LINE__, "'%.8s' x%u: word %d %08x != %08x", c.msg,
					static_cast<unsigned>(c.repeat), i, d[i], c.digest[i]);
				break;
			}
	}
}

void test_half_md4(ktest_ctx* t)
{
	// Values from an independent model of the three rounds.
	u32 buf[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
	const u32 in[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	KT_EXPECT_EQ(t, half_md4_transform(buf, in), 0x43f5d9bbu);
	KT_EXPECT_EQ(t, buf[0], 0xbaa510b8u);
	KT_EXPECT_EQ(t, buf[2], 0x0bd6fe85u);
	KT_EXPECT_EQ(t, buf[3], 0xfa6fa14eu);
	// With state and input zero, the result comes from the transform's own constants.
	u32 z[4] = {};
	const u32 zin[8] = {};
	KT_EXPECT_EQ(t, half_md4_transform(z, zin), 0xc544d760u);
	KT_EXPECT_EQ(t, z[0], 0x910d1f0bu);
}

void test_generator_sequence(ktest_ctx* t)
{
	static const u32 want[] = { 0x691313f3, 0x39627e63, 0x50755c92, 0xbd13808f, 0xabc1bafb, 0x84262a6a };
	rnd_state a, b;
	prandom32_seed(&a, 12345, 67890, 13579);
	prandom32_seed(&b, 12345, 67890, 13579);
	// b advances in step with a, so equal seeds must leave equal states after six draws.
	for (u32 w : want) {
		KT_EXPECT_EQ(t, prandom32(&a), w);
		(void)prandom32(&b);
	}
	KT_EXPECT(t, a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3);
	// Seeds below the minimum are raised by it.
	prandom32_seed(&a, 0, 6, 14);
	// 0 + 1 = 1, 6 + 7 = 13 and 14 + 15 = 29. Seeds equal to the minimum, as in the next call,
	// stay as they are.
	KT_EXPECT(t, a.s1 == 1 && a.s2 == 13 && a.s3 == 29);
	prandom32_seed(&a, 1, 7, 15);
	KT_EXPECT(t, a.s1 == 1 && a.s2 == 7 && a.s3 == 15);
	// The processor's generator, and srandom32's zero rule.
	rnd_state saved = random32_state;
	// This state is shared with other users of random32, hence the copy taken before and put back
	// at the end.
	random32_state = { 12345, 67890, 13579 };
	KT_EXPECT_EQ(t, random32(), want[0]);
	// Mixing s1 with itself gives zero, which must become 1. The later call then has 1 ^ 0x80 =
	// 0x81.
	srandom32(random32_state.s1);
	KT_EXPECT_EQ(t, random32_state.s1, 1u);
	u32 s1 = random32_state.s1;
	srandom32(0x80);
	KT_EXPECT_EQ(t, random32_state.s1, s1 ^ 0x80);
	random32_state = saved;
}

} // namespace

KTEST_SUITE(hash,
	KTEST_CASE(test_crc32_check_values),
	KTEST_CASE(test_crc32_alignment_and_splits),
	KTEST_CASE(test_sha1_vectors),
	KTEST_CASE(test_half_md4),
	KTEST_CASE(test_generator_sequence));
