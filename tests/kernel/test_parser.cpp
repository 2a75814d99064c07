// Number, option and argument parsing, and the arithmetic helpers.
#include <zuvex/argv_split.h>
#include <zuvex/bcd.h>
#include <zuvex/int_sqrt.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/math64.h>
#include <zuvex/parser.h>
#include <zuvex/reciprocal_div.h>
#include <zuvex/slab.h>
#include <zuvex/string_helpers.h>

namespace {

constexpr u64 U64_MAX = ~0ull;
// Written as a subtraction because 2^63 does not fit in an s64, so the minimum has no direct
// literal.
constexpr s64 S64_MIN = -0x7fffffffffffffffll - 1;

// A writable copy of a literal, since the parsers cut and advance in place.
struct text_buf {
	// Longer sources would be cut by strlcpy, so a case text may have at most 127 characters.
	char s[128];
	explicit text_buf(const char* src) { strlcpy(s, src, sizeof(s)); }
};

// The prefix selects the base and one suffix letter, in either case, multiplies by a power of
// 1024. "0x10k" is 16 shifted left by 10, or 16384, and "010K" is octal 8 times 1024.
void test_memparse(ktest_ctx* t)
{
	static const struct {
		const char* text;
		u64 value;
		// The suffix counts as used when it is known: "64M" ends at 3, but "12x" ends at 2 because
		// x is not a suffix.
		unsigned end;   // offset of the end pointer
	} cases[] = {
		{ "64M", 67108864, 3 },
		{ "0x10k", 16384, 5 },
		{ "12x", 12, 2 },
		{ "7", 7, 1 },
		{ "010K", 8192, 4 },
		{ "1G", 1ull << 30, 2 },
		{ "3g", 3ull << 30, 2 },
		// The shift is done on all 64 bits.
		{ "16G", 16ull << 30, 3 },
		{ "0x100000000M", 1ull << 52, 12 },
		{ "512m,rest", 512ull << 20, 4 },
		{ "", 0, 0 },
	};
	for (const auto& c : cases) {
		char* end = nullptr;
		u64 v = memparse(c.text, &end);
		KT_EXPECT_EQ(t, v, c.value);
		// memparse reads the literal itself, not a copy, so the end pointer can be measured from
		// c.text.
		KT_EXPECT_EQ(t, end - c.text, c.end);
	}
	// The end pointer is optional.
	KT_EXPECT_EQ(t, memparse("2k", nullptr), 2048);
}

// The return value tells what followed the number: 0 for no number, 1 for a number alone, 2 for
// one followed by a comma, 3 for one followed by a dash.
void test_get_option(ktest_ctx* t)
{
	static const struct {
		const char* text;
		int ret;
		int value;
		// A comma is consumed but a dash is left in place, so "12,3" continues at "3" and "7-9" at
		// "-9".
		const char* rest;
	} cases[] = {
		{ "12,3", 2, 12, "3" },
		{ "7-9", 3, 7, "-9" },
		{ "5", 1, 5, "" },
		{ "-4,x", 2, -4, "x" },
		{ "0x1f rest", 1, 31, " rest" },
		{ "017", 1, 15, "" },
		{ "x", 0, -1, "x" },
		{ "-", 0, -1, "-" },
		{ ",1", 0, -1, ",1" },
		{ "", 0, -1, "" },
	};
	for (const auto& c : cases) {
		text_buf buf(c.text);
		char* p = buf.s;
		// Cases without a number expect this -1 back, which shows that the variable is not written
		// then.
		int v = -1;
		KT_EXPECT_EQ(t, get_option(&p, &v), c.ret);
		KT_EXPECT_EQ(t, v, c.value);
		KT_EXPECT_STREQ(t, p, c.rest);
	}
	char* null_text = nullptr;
	int v = -1;
	KT_EXPECT_EQ(t, get_option(&null_text, &v), 0);
	KT_EXPECT_EQ(t, v, -1);
}

// Lists and ranges are expanded into an array whose first entry holds the count.
void test_get_options(ktest_ctx* t)
{
	constexpr int SENTINEL = 0x5a5a5a5a;
	static const struct {
		const char* text;
		// Includes the count entry, so n entries hold n - 1 values: "1-3,7" with 3 gives a count
		// of 2 and the values 1 and 2. A huge range such as 0-2000000000 must stop at that limit
		// too.
		int n;
		// A falling range like "5-2" adds nothing, and "4,x,5" ends at the x with one value.
		int expect[8];   // count, then the values
	} cases[] = {
		{ "1-3,7", 10, { 4, 1, 2, 3, 7 } },
		{ "1-3,7", 3, { 2, 1, 2 } },
		{ "5-5", 10, { 1, 5 } },
		{ "5-2", 10, { 0 } },
		{ "1,2,3", 3, { 2, 1, 2 } },
		{ "1,2,3", 4, { 3, 1, 2, 3 } },
		{ "4,x,5", 5, { 1, 4 } },
		{ "-3--1", 10, { 3, -3, -2, -1 } },
		{ "0-2000000000", 4, { 3, 0, 1, 2 } },
		{ "2-x", 5, { 1, 2 } },
		{ "", 5, { 0 } },
		{ "9", 1, { 0 } },
	};
	for (const auto& c : cases) {
		int ints[12];
		for (int& v : ints)
			v = SENTINEL;
		get_options(c.text, c.n, ints);
		KT_EXPECT_EQ(t, ints[0], c.expect[0]);
		// The count comes from the table, so a wrong result in ints[0] can't drive this loop out
		// of bounds.
		for (int i = 1; i <= c.expect[0] && i < 8; i++)
			KT_EXPECT_EQ(t, ints[i], c.expect[i]);
		// Nothing is written beyond the n entries given.
		for (int i = c.n; i < 12; i++)
			KT_EXPECT_EQ(t, ints[i], SENTINEL);
	}
	// The result points after the last value used.
	int ints[4];
	const char* text = "8,9 tail";
	// With room for one value, the second call consumes "1," and returns the rest, so a caller can
	// continue from there.
	KT_EXPECT_STREQ(t, get_options(text, 4, ints), " tail");
	KT_EXPECT_STREQ(t, get_options("1,2,3", 2, ints), "2,3");
}

// Words are separated by runs of white space, including tabs, newlines and vertical tabs. A text
// without words still gives a valid array whose first entry is null.
void test_argv_split(ktest_ctx* t)
{
	static const struct {
		const char* text;
		int count;
		const char* words[4];
	} cases[] = {
		{ "  ab  c ", 2, { "ab", "c" } },
		{ "", 0, {} },
		{ "   ", 0, {} },
		{ "one", 1, { "one" } },
		{ "a\tbb\ncc\v d", 4, { "a", "bb", "cc", "d" } },
	};
	for (const auto& c : cases) {
		int count = -1;
		char** argv = argv_split(GFP_KERNEL, c.text, &count);
		KT_ASSERT(t, argv != nullptr);
		KT_EXPECT_EQ(t, count, c.count);
		for (int i = 0; i < c.count; i++)
			KT_EXPECT_STREQ(t, argv[i], c.words[i]);
		KT_EXPECT(t, argv[c.count] == nullptr);
		// The result is allocated for the caller, who releases it with argv_free and not by
		// freeing single words.
		argv_free(argv);
	}
	// The count is optional; the words are copies.
	char text[] = "x y";
	char** argv = argv_split(GFP_KERNEL, text, nullptr);
	KT_ASSERT(t, argv != nullptr);
	// If the words pointed into the source, this write would change argv[0] as well.
	text[0] = 'z';
	KT_EXPECT_STREQ(t, argv[0], "x");
	argv_free(argv);
	argv_free(nullptr);
}

// OPT_ERR is carried by the table's last row, whose null pattern ends the search, so it is what
// match_token returns when nothing fits.
enum {
	OPT_ERR, OPT_UID, OPT_GID, OPT_MODE, OPT_NAME, OPT_SIZE, OPT_FMT, OPT_WIDTH,
	OPT_PCT, OPT_FLAG, OPT_THREE, OPT_FOUR, OPT_BAD,
};

// Rows are tried against the whole word. "%2s" takes at most two characters, and "%%" stands for a
// literal percent sign. The "four=" row, with four conversions, and the "bad=" row, with an
// unknown conversion letter, are expected not to match.
match_table option_tokens = {
	{ OPT_UID, "uid=%u" },
	{ OPT_GID, "gid=%u" },
	{ OPT_MODE, "mode=%o" },
	{ OPT_NAME, "name=%s" },
	{ OPT_SIZE, "size=%d" },
	{ OPT_FMT, "fmt=%x" },
	{ OPT_WIDTH, "w=%2s" },
	{ OPT_PCT, "pct=%%%u" },
	{ OPT_FLAG, "flag" },
	{ OPT_THREE, "a=%u,b=%2s,c=%d" },
	{ OPT_FOUR, "four=%u,%u,%u,%u" },
	{ OPT_BAD, "bad=%q" },
	{ OPT_ERR, nullptr },
};

// Text left over after the pattern makes a row fail: "uid=12x", "w=abcd" and "flags" all end at
// OPT_ERR. "%u" takes 0x10 but no minus sign, and "%s" needs at least one character.
void test_match_token(ktest_ctx* t)
{
	static const struct {
		const char* text;
		int token;
		const char* args[3];
	} cases[] = {
		{ "uid=100", OPT_UID, { "100" } },
		{ "gid=0x10", OPT_GID, { "0x10" } },
		{ "uid=", OPT_ERR, {} },
		{ "uid=12x", OPT_ERR, {} },
		{ "uid=-1", OPT_ERR, {} },
		{ "mode=0755", OPT_MODE, { "0755" } },
		{ "mode=9", OPT_ERR, {} },
		{ "name=", OPT_ERR, {} },
		{ "name=foo bar", OPT_NAME, { "foo bar" } },
		{ "size=-12", OPT_SIZE, { "-12" } },
		{ "size=-", OPT_ERR, {} },
		{ "fmt=fF", OPT_FMT, { "fF" } },
		{ "fmt=zz", OPT_ERR, {} },
		{ "w=ab", OPT_WIDTH, { "ab" } },
		{ "w=a", OPT_WIDTH, { "a" } },
		{ "w=abcd", OPT_ERR, {} },
		{ "pct=%50", OPT_PCT, { "50" } },
		{ "pct=50", OPT_ERR, {} },
		{ "flag", OPT_FLAG, {} },
		{ "flags", OPT_ERR, {} },
		{ "fla", OPT_ERR, {} },
		{ "a=1,b=xy,c=-3", OPT_THREE, { "1", "xy", "-3" } },
		{ "a=1,b=xyz,c=-3", OPT_ERR, {} },
		{ "four=1,2,3,4", OPT_ERR, {} },
		{ "bad=1", OPT_ERR, {} },
		{ "", OPT_ERR, {} },
	};
	for (const auto& c : cases) {
		text_buf buf(c.text);
		substring args[MAX_OPT_ARGS] = {};
		KT_EXPECT_EQ(t, match_token(buf.s, option_tokens, args), c.token);
		// The pieces are pointer pairs into the text without terminators, so each is copied out
		// before it is compared.
		for (int i = 0; i < MAX_OPT_ARGS && c.args[i]; i++) {
			char piece[64];
			match_strlcpy(piece, &args[i], sizeof(piece));
			KT_EXPECT_STREQ(t, piece, c.args[i]);
		}
	}
}

// "%s" is greedy: a later conversion in the same pattern sees nothing, so
// the pattern fails and the table's end token answers.
void test_match_token_greedy_string(ktest_ctx* t)
{
	// "%s" takes all of "x=1", nothing remains for "=%u", and the row with the null pattern
	// returns 9.
	static match_table tokens = { { 1, "%s=%u" }, { 9, nullptr } };
	text_buf buf("x=1");
	substring args[MAX_OPT_ARGS];
	KT_EXPECT_EQ(t, match_token(buf.s, tokens, args), 9);
}

using match_fn = int (*)(const substring*, int*);

// Conversion ends at the substring's end even if more digits follow: the first three characters of
// "123456" give 123. Trailing letters are tolerated, so "12abc" gives 12, but a text without any
// digit is an error.
void test_match_numbers(ktest_ctx* t)
{
	static const struct {
		match_fn fn;
		const char* text;
		unsigned len;   // the substring covers this much of text
		int ret;
		int value;
	} cases[] = {
		{ match_int, "123456", 3, 0, 123 },
		{ match_int, "-42", 3, 0, -42 },
		{ match_int, "0x1f", 4, 0, 31 },
		{ match_int, "017", 3, 0, 15 },
		{ match_int, "12abc", 5, 0, 12 },
		{ match_int, "abc", 3, -EINVAL, 0 },
		{ match_int, "-", 1, -EINVAL, 0 },
		{ match_int, "5", 0, -EINVAL, 0 },
		{ match_octal, "755", 3, 0, 493 },
		{ match_octal, "8", 1, -EINVAL, 0 },
		{ match_octal, "-10", 3, 0, -8 },
		{ match_hex, "ff", 2, 0, 255 },
		{ match_hex, "0x10", 4, 0, 16 },
		{ match_hex, "g", 1, -EINVAL, 0 },
	};
	for (const auto& c : cases) {
		text_buf buf(c.text);
		substring s{ buf.s, buf.s + c.len };
		// Failing rows expect 0, not 777, so the functions must store 0 when they refuse a text.
		int v = 777;
		KT_EXPECT_EQ(t, c.fn(&s, &v), c.ret);
		KT_EXPECT_EQ(t, v, c.value);
	}
}

// The return value is the substring's full length, 5, whatever the buffer size, so a result not
// smaller than the size means that the copy was cut.
void test_match_strlcpy_strdup(ktest_ctx* t)
{
	char text[] = "hello, world";
	substring s{ text, text + 5 };
	static const struct {
		size_t size;
		const char* expect;
	} cases[] = {
		{ 1, "" }, { 3, "he" }, { 5, "hell" }, { 6, "hello" }, { 16, "hello" },
	};
	for (const auto& c : cases) {
		char dest[16];
		memset(dest, 'Z', sizeof(dest));
		// With size 3 the bytes written are 'h', 'e' and the terminator, and dest[3] must still be
		// 'Z'. With size 16 writing stops after index 5.
		KT_EXPECT_EQ(t, match_strlcpy(dest, &s, c.size), 5);
		KT_EXPECT_STREQ(t, dest, c.expect);
		// Only the copied part and its terminator are written.
		KT_EXPECT_EQ(t, dest[min_t<size_t>(c.size, 6)], 'Z');
	}
	// Size 0 leaves no room even for a terminator, so nothing may be written.
	char untouched[4] = "abc";
	KT_EXPECT_EQ(t, match_strlcpy(untouched, &s, 0), 5);
	KT_EXPECT_STREQ(t, untouched, "abc");

	char* dup = match_strdup(&s);
	KT_ASSERT(t, dup != nullptr);
	KT_EXPECT_STREQ(t, dup, "hello");
	// The duplicate belongs to the caller and is released with kfree.
	kfree(dup);
}

// Scaled values show three digits and are cut, not rounded: 1999 gives "1.99 kB" and 123456 gives
// "123 kB". Plain byte counts are shown whole, as in "1023 B".
void test_string_get_size(ktest_ctx* t)
{
	static const struct {
		u64 size;
		string_size_units units;
		const char* expect;
	} cases[] = {
		{ 1536, STRING_UNITS_2, "1.50 KiB" },
		{ 1000, STRING_UNITS_10, "1.00 kB" },
		{ 999, STRING_UNITS_10, "999 B" },
		{ 123456, STRING_UNITS_10, "123 kB" },
		{ 0, STRING_UNITS_10, "0 B" },
		{ 1023, STRING_UNITS_2, "1023 B" },
		{ 1024, STRING_UNITS_2, "1.00 KiB" },
		{ 12345, STRING_UNITS_10, "12.3 kB" },
		{ 1572864, STRING_UNITS_2, "1.50 MiB" },
		{ 1999, STRING_UNITS_10, "1.99 kB" },
		{ U64_MAX, STRING_UNITS_10, "18.4 EB" },
		{ U64_MAX, STRING_UNITS_2, "15.9 EiB" },
	};
	for (const auto& c : cases) {
		char buf[32];
		KT_EXPECT_EQ(t, string_get_size(c.size, c.units, buf, sizeof(buf)), 0);
		KT_EXPECT_STREQ(t, buf, c.expect);
	}
	// The buffer bound holds.
	char small[6] = "xxxxx";
	// Four bytes hold "1.5" and the terminator, so the unit is lost; small[4] must stay as it was.
	KT_EXPECT_EQ(t, string_get_size(1536, STRING_UNITS_2, small, 4), 0);
	KT_EXPECT_STREQ(t, small, "1.5");
	KT_EXPECT_EQ(t, small[4], 'x');
	char buf[8] = "keep";
	// A unit system outside the known ones is refused, and the buffer is emptied rather than left
	// with its old text.
	KT_EXPECT_EQ(t, string_get_size(1, static_cast<string_size_units>(7), buf, sizeof(buf)), -EINVAL);
	KT_EXPECT_STREQ(t, buf, "");
}

void test_do_div(ktest_ctx* t)
{
	static const struct {
		u64 n;
		u32 base;
		u64 q;
		u32 r;
	} cases[] = {
		{ 10, 3, 3, 1 },
		{ U64_MAX, 10, 1844674407370955161ull, 5 },
		{ U64_MAX, 0xffffffffu, 0x100000001ull, 0 },
		{ 0x100000000ull, 2, 0x80000000ull, 0 },
		{ 5, 7, 0, 5 },
	};
	for (const auto& c : cases) {
		// do_div replaces its first argument with the quotient and returns the remainder, so it
		// needs a variable that may be changed.
		u64 n = c.n;
		KT_EXPECT_EQ(t, do_div(n, c.base), c.r);
		KT_EXPECT_EQ(t, n, c.q);
	}
}

// The quotient is rounded toward zero and the remainder takes the dividend's sign: -7 / 2 gives -3
// and -1, while 7 / -2 gives -3 and 1. The divisor -2^31 is included because its magnitude does
// not fit in an s32.
void test_div_s64_rem(ktest_ctx* t)
{
	static const struct {
		s64 dividend;
		s32 divisor;
		s64 q;
		s32 r;
	} cases[] = {
		{ -7, 2, -3, -1 },
		{ 7, -2, -3, 1 },
		{ -7, -2, 3, -1 },
		{ 7, 2, 3, 1 },
		{ S64_MIN, 1, S64_MIN, 0 },
		{ -10000000000ll, 3, -3333333333ll, -1 },
		{ 10000000000ll, -0x7fffffff - 1, -4, 1410065408 },
		{ 0x7fffffffffffffffll, -0x7fffffff - 1, -4294967295ll, 2147483647 },
		{ S64_MIN, -0x7fffffff - 1, 4294967296ll, 0 },
	};
	for (const auto& c : cases) {
		s32 r = 12345;
		KT_EXPECT_EQ(t, div_s64_rem(c.dividend, c.divisor, &r), c.q);
		KT_EXPECT_EQ(t, r, c.r);
	}
}

// Estimating the quotient from the divisor's top 32 bits comes out one too
// large for this pair; the result must be the exact quotient.
void test_div64_u64_estimate_off_by_one(ktest_ctx* t)
{
	// The divisor is slightly above 2^32, so it does not fit in 32 bits and has to be handled as a
	// 64-bit one.
	KT_EXPECT_EQ(t, div64_u64(18446744073709444423ull, 4295031447ull), 4294903145ull);
}

void test_div64_u64(ktest_ctx* t)
{
	static const struct {
		u64 n, d, q;
	} cases[] = {
		{ 100, 7, 14 },
		{ U64_MAX, 1, U64_MAX },
		{ U64_MAX, U64_MAX, 1 },
		{ U64_MAX - 1, U64_MAX, 0 },
		{ U64_MAX, 0x100000001ull, 0xffffffffull },
		{ 1ull << 63, 0x100000001ull, 0x7fffffffull },
		{ U64_MAX, 0x1ffffffffull, 0x80000000ull },
		{ 0xffffffffull, 0x100000000ull, 0 },
	};
	for (const auto& c : cases)
		KT_EXPECT_EQ(t, div64_u64(c.n, c.d), c.q);

	// Against the compiler's exact 64-bit division over a spread of
	// divisor widths.
	u64 x = 0x9e3779b97f4a7c15ull;
	int wrong = 0;
	for (int i = 0; i < 2000; i++) {
		// Each step relies on unsigned wraparound modulo 2^64. The start value is fixed, so each
		// run tests the same pairs.
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		u64 n = x;
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		// Shifting by 0 to 39 bits varies the divisor's width, so divisors both above and below
		// 2^32 occur.
		u64 d = x >> (i % 40);
		if (!d)
			d = 1;
		// wrong is increased only on a mismatch and counts all of them, while just the first five
		// are printed.
		if (div64_u64(n, d) != n / d && wrong++ < 5)
			KT_EXPECT_EQ(t, div64_u64(n, d), n / d);
	}
	KT_EXPECT_EQ(t, wrong, 0);
}

// The quotient is 32 bits wide and the remainder 64, the reverse of do_div. 5000000123 divided by
// 1000000000 gives 5 and leaves 123.
void test_iter_div_u64_rem(ktest_ctx* t)
{
	static const struct {
		u64 n;
		u32 d;
		u32 q;
		u64 r;
	} cases[] = {
		{ 10, 3, 3, 1 },
		{ 2, 5, 0, 2 },
		{ 5000000123ull, 1000000000, 5, 123 },
		{ 0, 9, 0, 0 },
	};
	for (const auto& c : cases) {
		u64 r = 99;
		KT_EXPECT_EQ(t, iter_div_u64_rem(c.n, c.d, &r), c.q);
		KT_EXPECT_EQ(t, r, c.r);
	}
}

// The root is rounded down: 15 gives 3, and 0xfffe0000, one below 65535 squared, gives 65534.
void test_int_sqrt(ktest_ctx* t)
{
	static const struct {
		unsigned long x, root;
	} cases[] = {
		{ 0, 0 }, { 1, 1 }, { 3, 1 }, { 4, 2 }, { 15, 3 }, { 16, 4 },
		{ 1ul << 30, 1ul << 15 }, { 0xfffe0001ul, 65535 }, { 0xfffe0000ul, 65534 },
		{ 0xfffffffful, 65535 },
	};
	for (const auto& c : cases)
		KT_EXPECT_EQ(t, int_sqrt(c.x), c.root);

	int wrong = 0;
	for (unsigned long x = 1; x < 0xfff00000ul; x += x / 7 + 1) {
		// A u64 is needed for the check: with a root of 65535, (r + 1) squared is 2^32 and would
		// wrap to 0 in 32 bits.
		u64 r = int_sqrt(x);
		if (!(r * r <= x && (r + 1) * (r + 1) > x))
			wrong++;
	}
	KT_EXPECT_EQ(t, wrong, 0);
}

// The factor is 2^32 / k rounded up, for example 0x55555556 for 3. Multiplying 9 by it gives 3 *
// 2^32 + 6, whose upper 32 bits are the quotient 3.
void test_reciprocal(ktest_ctx* t)
{
	static const struct {
		u32 k, factor;
	} cases[] = {
		{ 2, 0x80000000u }, { 3, 0x55555556u }, { 7, 0x24924925u }, { 1000, 0x418938u },
		{ 4096, 0x100000u },
	};
	for (const auto& c : cases)
		KT_EXPECT_EQ(t, reciprocal_factor(c.k), c.factor);

	// Object sizes and offsets of the kind a slab divides.
	// Offsets that are whole multiples of the size divide exactly up to a
	// 4 MiB slab; any offset does while a * k stays below 2^32.
	static const u32 sizes[] = { 8, 24, 96, 192, 1000, 4096, 131072 };
	constexpr u32 slab_bytes = 4u << 20;
	int wrong = 0;
	for (u32 k : sizes) {
		u32 r = reciprocal_factor(k);
		for (u32 i = 0; i * k < slab_bytes; i++)
			if (reciprocal_divide(i * k, r) != i)
				wrong++;
		// Dividing the limit by k keeps a * k below 2^32. For 4096 this allows offsets below
		// 1048575, while for 1000 the slab size is the smaller bound.
		u32 any_limit = min_t<u32>(slab_bytes, 0xffffffffu / k);
		for (u32 a = 0; a < any_limit; a += k / 3 + 7)
			if (reciprocal_divide(a, r) != a / k)
				wrong++;
	}
	KT_EXPECT_EQ(t, wrong, 0);
}

// Each half of the byte holds one decimal digit, so 0x59 stands for 59 and two digits reach up to
// 99.
void test_bcd(ktest_ctx* t)
{
	static const struct {
		unsigned char bcd;
		unsigned bin;
	} cases[] = { { 0x00, 0 }, { 0x09, 9 }, { 0x10, 10 }, { 0x59, 59 }, { 0x99, 99 } };
	for (const auto& c : cases) {
		KT_EXPECT_EQ(t, bcd2bin(c.bcd), c.bin);
		KT_EXPECT_EQ(t, bin2bcd(c.bin), c.bcd);
	}
	int wrong = 0;
	for (unsigned v = 0; v < 100; v++)
		if (bcd2bin(static_cast<unsigned char>(bin2bcd(v))) != v)
			wrong++;
	KT_EXPECT_EQ(t, wrong, 0);
}

// The option-table driver: which row a word reaches, the walk's result
// for taken, bad and refused words, and a row taking the next word.
struct opt_ctx {
	// The defaults mean "not touched". extra also uses -2, for a row that asked for another word
	// when none was left.
	int uid = -1, quiet = 0, extra = -1, unknown = 0, words = 0;
	void seen(const option_word&) { words++; }   // the driver's per-word hook
};

int opt_uid(opt_ctx& c, option_word& w, const int&)
{
	int v;
	// match_int returns 0 on success, so v is read only after it has been set.
	if (match_int(&w.args[0], &v) || v > 1000)   // this table's range: 0-1000
		return OPTION_BAD;
	c.uid = v;
	return 0;
}
// Stores the value of the matching row, so the result shows which row and table was chosen.
int opt_quiet(opt_ctx& c, option_word&, const int& v) { c.quiet = v; return 0; }
// A negative result ends the walk and becomes the result of options_parse.
int opt_stop(opt_ctx&, option_word&, const int&) { return -ENOMEM; }
int opt_next(opt_ctx& c, option_word& w, const int&)
{
	// w.rest is the driver's own position in the text. Moving it past the next word means that the
	// driver does not see that word and does not count it.
	char* n = strsep(w.rest, ",");
	c.extra = n ? static_cast<int>(simple_strtoul(n, nullptr, 0)) : -2;
	return 0;
}
// Called for words that match no row. A row that returns OPTION_BAD itself, as opt_uid does for
// 2000, adds to the result without reaching this function.
int opt_unknown(opt_ctx& c, option_word&) { c.unknown++; return OPTION_BAD; }

constexpr option_row<opt_ctx, int> first_rows[] = {
	{ "uid=%u", opt_uid, 0 }, { "quiet", opt_quiet, 1 }, { "stop", opt_stop, 0 }, { "take", opt_next, 0 },
};
// A later table is searched only when no row of the first matches.
constexpr option_row<opt_ctx, int> second_rows[] = { { "quiet", opt_quiet, 2 }, { "loud", opt_quiet, 3 } };

void test_options_parse(ktest_ctx* t)
{
	static const struct {
		const char* text;
		// result is the number of bad words, or the negative error that stopped the walk. words
		// counts those passed to the hook, including the failing one: "quiet,stop,loud" stops at
		// 2.
		int result, uid, quiet, extra, unknown, words;
	} cases[] = {
		{ "uid=7,quiet", 0, 7, 1, -1, 0, 2 },
		{ ",,uid=7,,", 0, 7, 0, -1, 0, 1 },         // empty words are skipped
		{ "loud", 0, -1, 3, -1, 0, 1 },             // found in the second table
		{ "quiet,loud,quiet", 0, -1, 1, -1, 0, 3 }, // the first table's row wins
		{ "uid=2000,what,uid=3", 2, 3, 0, -1, 1, 3 },       // bad words counted, the walk goes on
		{ "uid=x", 1, -1, 0, -1, 1, 1 },           // no digits: no row matches
		{ "quiet,stop,loud", -ENOMEM, -1, 1, -1, 0, 2 },
		{ "take,12,quiet", 0, -1, 1, 12, 0, 2 },    // the row took the next word
		{ "take", 0, -1, 0, -2, 0, 1 },
		{ "", 0, -1, 0, -1, 0, 0 },
	};
	for (const auto& c : cases) {
		text_buf b(c.text);
		// A new context for each row, so no setting carries over from the previous one.
		opt_ctx ctx;
		int r = options_parse(b.s, ctx, opt_unknown, first_rows, second_rows);
		KT_EXPECT_EQ(t, r, c.result);
		KT_EXPECT_EQ(t, ctx.uid, c.uid);
		KT_EXPECT_EQ(t, ctx.quiet, c.quiet);
		KT_EXPECT_EQ(t, ctx.extra, c.extra);
		KT_EXPECT_EQ(t, ctx.unknown, c.unknown);
		KT_EXPECT_EQ(t, ctx.words, c.words);
	}
	opt_ctx ctx;
	// A null text counts as having no options, and a single table is accepted as well as two.
	KT_EXPECT_EQ(t, options_parse(nullptr, ctx, opt_unknown, first_rows), 0);
}

} // namespace

KTEST_SUITE(parser,
	KTEST_CASE(test_memparse),
	KTEST_CASE(test_get_option),
	KTEST_CASE(test_get_options),
	KTEST_CASE(test_argv_split),
	KTEST_CASE(test_match_token),
	KTEST_CASE(test_match_token_greedy_string),
	KTEST_CASE(test_match_numbers),
	KTEST_CASE(test_match_strlcpy_strdup),
	KTEST_CASE(test_options_parse),
	KTEST_CASE(test_string_get_size),
	KTEST_CASE(test_do_div),
	KTEST_CASE(test_div_s64_rem),
	KTEST_CASE(test_div64_u64_estimate_off_by_one),
	KTEST_CASE(test_div64_u64),
	KTEST_CASE(test_iter_div_u64_rem),
	KTEST_CASE(test_int_sqrt),
	KTEST_CASE(test_reciprocal),
	KTEST_CASE(test_bcd));
