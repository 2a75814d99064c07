// IBM code page 437, the disk code page of FAT volumes by default.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/nls.h>

namespace {

// Unicode of bytes 0x80 to 0xFF; bytes below are ASCII.
constexpr wchar16 high_half[128] = {
	0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
	0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
	0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
	0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
	0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
	0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
	0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
	0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
	0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
	0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
	0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
	0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
	0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
	0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
	0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
	0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Upper-case byte, lower-case byte: the letters of the code page that
// have both forms besides ASCII.
constexpr unsigned char case_pairs[][2] = {
	{ 0x80, 0x87 }, { 0x8E, 0x84 }, { 0x8F, 0x86 }, { 0x90, 0x82 }, { 0x92, 0x91 },
	{ 0x99, 0x94 }, { 0x9A, 0x81 }, { 0xA5, 0xA4 }, { 0xE4, 0xE5 }, { 0xE8, 0xED },
};

// Each array maps a byte to its counterpart in the other case, and a zero entry means it has none:
// lower[0x41] is 0x61, but lower[0x61] stays 0.
struct cp437_case_tables {
	unsigned char lower[256], upper[256];
	constexpr cp437_case_tables() : lower{}, upper{}
	{
		for (int c = 'A'; c <= 'Z'; c++) {
			lower[c] = static_cast<unsigned char>(c + 32);
			upper[c + 32] = static_cast<unsigned char>(c);
		}
		// The accented and Greek pairs have no fixed distance, so they are listed: 0x80 and 0x87
		// give lower[0x80] = 0x87 and upper[0x87] = 0x80.
		for (const auto& p : case_pairs) {
			lower[p[0]] = p[1];
			upper[p[1]] = p[0];
		}
	}
};
constexpr cp437_case_tables cp437_case;

// The inverse map: one 256-entry table per Unicode page the code page
// uses (pages 0x00, 0x01, 0x03, 0x20, 0x22, 0x23, 0x25).
struct cp437_inverse {
	// Must hold the high byte of every high_half entry; a character on an unlisted page would
	// still decode but never encode.
	static constexpr unsigned char pages[] = { 0x00, 0x01, 0x03, 0x20, 0x22, 0x23, 0x25 };
	unsigned char page_bytes[sizeof(pages)][256];
	constexpr cp437_inverse() : page_bytes{}
	{
		// Starts at 1 because a zero entry means "no such character".
		for (int c = 1; c < 0x80; c++)
			page_bytes[0][c] = static_cast<unsigned char>(c);
		// Byte 0x9E (b = 30) decodes to 0x20A7, so its inverse goes to page 0x20, index 3:
		// page_bytes[3][0xA7] = 0x9E.
		for (int b = 0; b < 128; b++) {
			wchar16 u = high_half[b];
			for (unsigned i = 0; i < sizeof(pages); i++)
				if (pages[i] == (u >> 8))
					page_bytes[i][u & 0xFF] = static_cast<unsigned char>(0x80 + b);
		}
	}
	// Returns the byte, or 0 when the page is not listed or its entry is empty.
	int lookup(wchar16 u) const
	{
		for (unsigned i = 0; i < sizeof(pages); i++)
			if (pages[i] == (u >> 8))
				return page_bytes[i][u & 0xFF];
		return 0;
	}
};
constexpr cp437_inverse inverse;

int cp437_uni2char(wchar16 uni, unsigned char* out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	int b = inverse.lookup(uni);
	// U+0000 is refused here too, since its lookup is also 0.
	if (!b)
		return -EINVAL;
	*out = static_cast<unsigned char>(b);
	return 1;
}

int cp437_char2uni(const unsigned char* raw, int boundlen, wchar16* uni)
{
	if (boundlen <= 0)
		return -EINVAL;
	unsigned char c = *raw;
	*uni = c < 0x80 ? c : high_half[c - 0x80];
	// high_half has no zero entry, so only byte 0 fails, after *uni has been set to 0.
	return *uni ? 1 : -EINVAL;
}

// Not const, because register_nls links the table through next, which must be null beforehand or
// registration returns -EBUSY.
nls_table table_cp437 = {
	.charset = "cp437",
	.alias = nullptr,
	.uni2char = cp437_uni2char,
	.char2uni = cp437_char2uni,
	.charset2lower = cp437_case.lower,
	.charset2upper = cp437_case.upper,
	.owner = nullptr,
	.next = nullptr,
};

// From here on load_nls("cp437") finds the table in the list without requesting a module.
int __init init_nls_cp437() { return register_nls(&table_cp437); }
fs_initcall(init_nls_cp437);

} // namespace
