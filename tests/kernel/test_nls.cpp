// Character tables and UTF-8 of 16-bit units; FAT's on-disk time words.
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/nls.h>
#include <zuvex/string.h>
#include "../../fs/fat/fat.h"

namespace {

// Checks character tables from lookup through conversion to registration, then UTF-8 decoding and
// encoding, then the packing of Unix seconds into FAT words. Tables come from load_nls and are
// used through their char2uni and uni2char pointers or the case helpers. The UTF-8 and FAT cases
// loop over arrays that hold each input beside its expected result.
void test_builtin_tables_load_without_modules(ktest_ctx* t)
{
	nls_table* cp = load_nls("cp437");
	nls_table* latin = load_nls("iso8859-1");
	KT_ASSERT(t, cp && latin);
	KT_EXPECT(t, !strcmp(cp->charset, "cp437"));
	// Comparing pointers shows that the default is the same table object, not another one with
	// equal contents.
	KT_EXPECT(t, load_nls_default() == latin);
	// No such table is built in, and no module provides one.
	KT_EXPECT(t, load_nls("cp850") == nullptr);
	unload_nls(cp);
	unload_nls(latin);
}

void test_cp437_mappings(ktest_ctx* t)
{
	nls_table* cp = load_nls("cp437");
	KT_ASSERT(t, cp);
	wchar16 u = 0;
	unsigned char b = 0xB0;
	KT_EXPECT_EQ(t, cp->char2uni(&b, 1, &u), 1);
	KT_EXPECT_EQ(t, u, static_cast<wchar16>(0x2591));
	unsigned char out = 0;
	KT_EXPECT_EQ(t, cp->uni2char(0x2591, &out, 1), 1);
	KT_EXPECT_EQ(t, out, static_cast<unsigned char>(0xB0));
	// U+00C0 has no byte in cp437, which gives -EINVAL; the next check has a mappable unit but no
	// output room, which gives a different error.
	KT_EXPECT_EQ(t, cp->uni2char(0x00C0, &out, 1), -EINVAL);
	KT_EXPECT_EQ(t, cp->uni2char(0x0041, &out, 0), -ENAMETOOLONG);
	unsigned char zero = 0;
	// A zero byte is refused as input, which is why the round trip below starts at 1.
	KT_EXPECT_EQ(t, cp->char2uni(&zero, 1, &u), -EINVAL);
	// Case pairs, and bytes without another case.
	KT_EXPECT_EQ(t, nls_toupper(cp, 0x83), static_cast<unsigned char>(0x83));
	// In cp437 0x87 and 0x80 are the small and capital c with cedilla.
	KT_EXPECT_EQ(t, nls_toupper(cp, 0x87), static_cast<unsigned char>(0x80));
	KT_EXPECT_EQ(t, nls_tolower(cp, 0x90), static_cast<unsigned char>(0x82));
	KT_EXPECT_EQ(t, nls_tolower(cp, 0xE2), static_cast<unsigned char>(0xE2));
	// Every byte from 1 up maps to a unit that maps back to it.
	for (int c = 1; c < 256; c++) {
		unsigned char in = static_cast<unsigned char>(c), back = 0;
		KT_ASSERT(t, cp->char2uni(&in, 1, &u) == 1);
		KT_EXPECT_EQ(t, cp->uni2char(u, &back, 1), 1);
		KT_EXPECT_EQ(t, back, in);
	}
	nls_table* latin = load_nls("iso8859-1");
	KT_ASSERT(t, latin);
	KT_EXPECT_EQ(t, nls_toupper(latin, 0xE9), static_cast<unsigned char>(0xC9));
	// The capitals of 0xFF and 0xB5 lie outside Latin-1, so both bytes must come back unchanged.
	KT_EXPECT_EQ(t, nls_toupper(latin, 0xFF), static_cast<unsigned char>(0xFF));
	KT_EXPECT_EQ(t, nls_toupper(latin, 0xB5), static_cast<unsigned char>(0xB5));
	KT_EXPECT_EQ(t, latin->char2uni(&zero, 1, &u), -EINVAL);
}

void test_registering_twice_is_busy(ktest_ctx* t)
{
	nls_table* cp = load_nls("cp437");
	KT_ASSERT(t, cp);
	KT_EXPECT_EQ(t, register_nls(cp), -EBUSY);
	static const unsigned char none[256] = {};
	// The lookup below returns this very object, so it must outlive its registration; static
	// storage ensures that.
	static nls_table extra = { "zuvex-test", nullptr, nullptr, nullptr, none, none, nullptr, nullptr };
	KT_EXPECT_EQ(t, register_nls(&extra), 0);
	KT_EXPECT_EQ(t, register_nls(&extra), -EBUSY);
	KT_EXPECT(t, load_nls("zuvex-test") == &extra);
	KT_EXPECT_EQ(t, unregister_nls(&extra), 0);
	KT_EXPECT_EQ(t, unregister_nls(&extra), -EINVAL);
	KT_EXPECT(t, load_nls("zuvex-test") == nullptr);
}

// Decoding of 16-bit units: the forms refused are those that would let
// two names decode to the same units.
void test_utf8_refuses_overlong_long_and_surrogate_forms(ktest_ctx* t)
{
	// The length is separate because unused bytes are zero-filled; the unit is compared only when
	// the result is positive.
	struct {
		u8 bytes[7];
		int len, result;
		wchar16 unit;
	} cases[] = {
		{ { 0x41 }, 1, 1, 0x41 },
		{ { 0xC3, 0xA9 }, 2, 2, 0xE9 },
		{ { 0xE2, 0x82, 0xAC }, 3, 3, 0x20AC },
		{ { 0xEF, 0xBF, 0xBF }, 3, 3, 0xFFFF },
		{ { 0xC0, 0x80 }, 2, -1, 0 },              // overlong NUL
		{ { 0xE0, 0x80, 0xAF }, 3, -1, 0 },        // overlong '/'
		{ { 0xED, 0xA0, 0x80 }, 3, -1, 0 },        // a surrogate
		{ { 0xF0, 0x9F, 0x98, 0x80 }, 4, -1, 0 },  // beyond the BMP
		{ { 0xF8, 0x88, 0x80, 0x80, 0x80 }, 5, -1, 0 },
		{ { 0xFC, 0x84, 0x80, 0x80, 0x80, 0x80 }, 6, -1, 0 },
		{ { 0xC3, 0x28 }, 2, -1, 0 },              // bad continuation
		{ { 0xE2, 0x82 }, 2, -1, 0 },              // cut short
	};
	for (auto& c : cases) {
		wchar16 u = 0;
		// C3 A9 gives (3 << 6) | 0x29 = 0xE9. ED A0 80 would give 0xD800, and F0 9F 98 80 would
		// give 0x1F600, which does not fit in 16 bits.
		KT_EXPECT_EQ(t, utf8_mbtowc(&u, c.bytes, c.len), c.result);
		if (c.result > 0)
			KT_EXPECT_EQ(t, u, c.unit);
	}
	u8 out[4] = {};
	KT_EXPECT_EQ(t, utf8_wctomb(out, 0x20AC, 3), 3);
	KT_EXPECT(t, out[0] == 0xE2 && out[1] == 0x82 && out[2] == 0xAC);
	KT_EXPECT_EQ(t, utf8_wctomb(out, 0x20AC, 2), -1);
	wchar16 units[8];
	// The call passes 5, leaving out the final zero. The result counts units written, not bytes
	// read: one for 'a' and one for C3 A9.
	const u8 mixed[] = { 'a', 0xC0, 0x80, 0xC3, 0xA9, 0 };
	// The overlong pair is skipped a byte at a time.
	KT_EXPECT_EQ(t, utf8_mbstowcs(units, mixed, 5), 2);
	KT_EXPECT(t, units[0] == 'a' && units[1] == 0xE9);
}

void test_fat_time_words(ktest_ctx* t)
{
	// With tz_utc set, the expected words can be written in UTC.
	fat_sb_info s = {};
	s.options.tz_utc = 1;
	// Time packs hour << 11, minute << 5 and seconds / 2; date packs (year - 1980) << 9, month <<
	// 5 and day. Thus 0x0021 is year 0, month 1, day 1.
	struct {
		long secs;
		u16 time, date;
	} cases[] = {
		{ 315532800, 0, 0x0021 },                              // 1980-01-01 00:00:00
		{ 100, 0, 0x0021 },                                    // before 1980
		{ 951782400 + 3600 * 13 + 60 * 5 + 7, (13 << 11) | (5 << 5) | 3, (20 << 9) | (2 << 5) | 29 },   // 2000-02-29
		{ 1700000000, (22 << 11) | (13 << 5) | 10, (43 << 9) | (11 << 5) | 14 },                          // 2023-11-14 22:13:20
		{ 1709251199, (23 << 11) | (59 << 5) | 29, (44 << 9) | (2 << 5) | 29 },                           // 2024-02-29 23:59:59
	};
	for (auto& c : cases) {
		timespec ts = { c.secs, 0 };
		u16 tw, dw;
		u8 cs;
		fat_time_unix2fat(&s, &ts, &tw, &dw, &cs);
		KT_EXPECT_EQ(t, tw, c.time);
		KT_EXPECT_EQ(t, dw, c.date);
		// Times before 1980 are raised to the first FAT date, so they cannot convert back to their
		// own value.
		if (c.secs >= 315532800) {
			timespec back;
			// The time word holds only even seconds, so cs must carry the odd one: 13:05:07 stores
			// 3, which is 6 seconds, and the last second comes from cs.
			fat_time_fat2unix(&s, &back, tw, dw, cs);
			KT_EXPECT_EQ(t, back.tv_sec, c.secs);
		}
	}
}

} // namespace

KTEST_SUITE(nls,
	KTEST_CASE(test_builtin_tables_load_without_modules),
	KTEST_CASE(test_cp437_mappings),
	KTEST_CASE(test_registering_twice_is_busy),
	KTEST_CASE(test_utf8_refuses_overlong_long_and_surrogate_forms),
	KTEST_CASE(test_fat_time_words));
