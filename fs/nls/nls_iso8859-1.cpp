// ISO 8859-1 (Latin-1): bytes are the first 256 Unicode code points.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/nls.h>

namespace {

// Converts by plain widening and narrowing between bytes and 16-bit units, builds its case maps at
// compile time, and registers the table that load_nls_default prefers over the built-in fallback.
struct latin1_case_tables {
	unsigned char lower[256], upper[256];
	constexpr latin1_case_tables() : lower{}, upper{}
	{
		for (int c = 0; c < 256; c++) {
			// 0xD7 and 0xF7 lie 32 apart like a case pair but are the multiplication and division
			// signs, so they stay unmapped.
			bool up = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
			if (up) {
				lower[c] = static_cast<unsigned char>(c + 32);
				upper[c + 32] = static_cast<unsigned char>(c);
			}
		}
	}
};
constexpr latin1_case_tables latin1_case;

int latin1_uni2char(wchar16 uni, unsigned char* out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	if (uni > 0xFF)
		return -EINVAL;
	*out = static_cast<unsigned char>(uni);
	return 1;
}

int latin1_char2uni(const unsigned char* raw, int boundlen, wchar16* uni)
{
	if (boundlen <= 0)
		return -EINVAL;
	*uni = *raw;
	// Byte 0 is an error here, although latin1_uni2char accepts unit 0.
	return *uni ? 1 : -EINVAL;
}

nls_table table_latin1 = {
	.charset = "iso8859-1",
	.alias = nullptr,
	.uni2char = latin1_uni2char,
	.char2uni = latin1_char2uni,
	.charset2lower = latin1_case.lower,
	.charset2upper = latin1_case.upper,
	.owner = nullptr,
	.next = nullptr,
};

int __init init_nls_iso8859_1() { return register_nls(&table_latin1); }
fs_initcall(init_nls_iso8859_1);

} // namespace
