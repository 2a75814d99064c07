// CRC-32 by table, one byte per step.  The big-endian table is kept
// byte-swapped so that one shift-right loop serves both orders.
#include <zuvex/crc32.h>

namespace {

struct crc_tables {
	u32 le[256];
	u32 be[256];
};

// Evaluated at compile time, so the tables are constant data and the assertion below can check
// them.
constexpr crc_tables make_tables()
{
	crc_tables t{};
	for (u32 i = 0; i < 256; i++) {
		u32 c = i;
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
		t.le[i] = c;
		c = i << 24;
		for (int k = 0; k < 8; k++)
			c = (c << 1) ^ (c & 0x80000000u ? 0x04C11DB7u : 0);
		// Swapped, the byte that a left-shifting loop would use first sits lowest: 0x04C11DB7 for
		// entry 1 is stored as 0xB71DC104.
		t.be[i] = __builtin_bswap32(c);
	}
	return t;
}

constexpr crc_tables tables = make_tables();
static_assert(tables.le[1] == 0x77073096 && tables.be[1] == 0xB71DC104);

u32 crc32_body(u32 crc, const u8* p, size_t len, const u32* tab)
{
	auto step = [&](u8 x) { crc = tab[(crc ^ x) & 255] ^ (crc >> 8); };
	while (len && (reinterpret_cast<uintptr>(p) & 3)) {
		step(*p++);
		len--;
	}
	for (; len >= 4; len -= 4, p += 4) {
		// Folding in a whole word relies on a little-endian load; the four zero steps then consume
		// its bytes in memory order.
		crc ^= *reinterpret_cast<const u32*>(p);
		step(0);
		step(0);
		step(0);
		step(0);
	}
	while (len--)
		step(*p++);
	return crc;
}

} // namespace

u32 crc32_le(u32 crc, const void* buf, size_t len)
{
	return crc32_body(crc, static_cast<const u8*>(buf), len, tables.le);
}

// The running value is swapped on entry and back on exit, so a result can seed the call for the
// next piece of a split buffer.
u32 crc32_be(u32 crc, const void* buf, size_t len)
{
	return __builtin_bswap32(crc32_body(__builtin_bswap32(crc), static_cast<const u8*>(buf), len, tables.be));
}
