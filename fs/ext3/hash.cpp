// Directory name hashes: legacy, half-MD4 and TEA, each over signed or
// unsigned characters, as the hash-tree index orders its entries.
#include <zuvex/ext3_fs.h>
#include <zuvex/halfmd4.h>

namespace {

constexpr u32 DEFAULT_STATE[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// A character as the variant sees it: sign-extended or not.
template <bool Unsigned>
constexpr u32 char_value(char c)
{
	if constexpr (Unsigned)
		return static_cast<u8>(c);
	else
		return static_cast<u32>(static_cast<s32>(static_cast<s8>(c)));
}

template <bool Unsigned>
u32 legacy_hash(const char* name, int len)
{
	u32 hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
	for (int i = 0; i < len; i++) {
		u32 hash = hash1 + (hash0 ^ (char_value<Unsigned>(name[i]) * 7152373u));
		if (hash & 0x80000000u)
			hash -= 0x7FFFFFFF;
		hash1 = hash0;
		hash0 = hash;
	}
	return hash0 << 1;
}

// Packs up to 4 * num bytes of the piece into num words; len counts from
// the piece to the end of the name, and its pad fills what the name lacks.
template <bool Unsigned>
void str2hashbuf(const char* msg, int len, u32* buf, int num)
{
	u32 pad = static_cast<u32>(len) | (static_cast<u32>(len) << 8);
	pad |= pad << 16;
	u32 val = pad;
	if (len > num * 4)
		len = num * 4;
	for (int i = 0; i < len; i++) {
		if (i % 4 == 0)
			val = pad;
		val = char_value<Unsigned>(msg[i]) + (val << 8);
		if (i % 4 == 3) {
			*buf++ = val;
			val = pad;
			num--;
		}
	}
	if (--num >= 0)
		*buf++ = val;
	while (--num >= 0)
		*buf++ = pad;
}

void tea_transform(u32 buf[4], const u32 in[4])
{
	u32 sum = 0, b0 = buf[0], b1 = buf[1];
	const u32 a = in[0], b = in[1], c = in[2], d = in[3];
	for (int n = 16; n > 0; n--) {
		sum += 0x9E3779B9;
		b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
		b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
	}
	buf[0] += b0;
	buf[1] += b1;
}

template <bool Unsigned>
void half_md4_hash(const char* name, int len, u32 state[4])
{
	u32 in[8];
	const char* p = name;
	do {
		str2hashbuf<Unsigned>(p, len, in, 8);
		half_md4_transform(state, in);
		len -= 32;
		p += 32;
	} while (len > 0);
}

template <bool Unsigned>
void tea_hash(const char* name, int len, u32 state[4])
{
	u32 in[4];
	const char* p = name;
	do {
		str2hashbuf<Unsigned>(p, len, in, 4);
		tea_transform(state, in);
		len -= 16;
		p += 16;
	} while (len > 0);
}

} // namespace

int ext3_name_hash(const char* name, int len, dx_hash_info* hinfo)
{
	u32 state[4];
	for (int i = 0; i < 4; i++)
		state[i] = DEFAULT_STATE[i];
	// A seed of four zero words means "no seed".
	if (const u32* seed = hinfo->seed; seed && (seed[0] | seed[1] | seed[2] | seed[3])) {
		for (int i = 0; i < 4; i++)
			state[i] = seed[i];
	}
	u32 hash = 0, minor_hash = 0;
	switch (hinfo->hash_version) {
	case DX_HASH_LEGACY:
		hash = legacy_hash<false>(name, len);
		break;
	case DX_HASH_LEGACY_UNSIGNED:
		hash = legacy_hash<true>(name, len);
		break;
	case DX_HASH_HALF_MD4:
	case DX_HASH_HALF_MD4_UNSIGNED:
		if (hinfo->hash_version == DX_HASH_HALF_MD4)
			half_md4_hash<false>(name, len, state);
		else
			half_md4_hash<true>(name, len, state);
		hash = state[1];
		minor_hash = state[2];
		break;
	case DX_HASH_TEA:
	case DX_HASH_TEA_UNSIGNED:
		if (hinfo->hash_version == DX_HASH_TEA)
			tea_hash<false>(name, len, state);
		else
			tea_hash<true>(name, len, state);
		hash = state[0];
		minor_hash = state[1];
		break;
	default:
		hinfo->hash = 0;
		return -1;
	}
	hash &= ~1u;
	// The end-of-directory position (EXT3_HTREE_EOF << 1) is never a hash.
	if (hash == (EXT3_HTREE_EOF << 1))
		hash = (EXT3_HTREE_EOF - 1) << 1;
	hinfo->hash = hash;
	hinfo->minor_hash = minor_hash;
	return 0;
}
