// Formatted output and input, number conversion and hex dumps.
#include <zuvex/ctype.h>
#include <zuvex/ioport.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "ktest_util.h"
#include <zuvex/math64.h>
#include <zuvex/slab.h>

// The tables below feed the formatter formats and argument types that the
// compiler's printf checker does not know (%Ld, %Z, %pI4 ...) or rejects on
// purpose (%q, a lone '%').
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

using ktest_util::GUARD;
using ktest_util::fill;

// Runs the formatter, the number parsers, sscanf and the hex dumper over tables of calls and
// compares what each one returns and stores with the expected text. A table row wraps its call in
// a lambda held as a plain function pointer, so rows with quite different argument types share one
// array, and check_fmt_rows and check_scan_rows replay them. A wrong row is reported and the loop
// goes on to the next, so one run can show several faults. Buffers filled with GUARD beforehand
// show a write outside the allowed bytes. The tests share only constant data and can run in any
// order.
struct fmt_case {
	const char* expect;
	const char* call;	// the arguments as written, for failure messages
	// A passing row is called len + 3 times, once with NULL and once for each size from 0 to len +
	// 1, so its arguments must give the same text every time and have no side effects.
	int (*run)(char* buf, size_t size);
};

// One row: the expected text and the snprintf arguments after (buf, size).
#define FMT(expect, ...) \
	fmt_case{ expect, #__VA_ARGS__, [](char* b_, size_t n_) { return snprintf(b_, n_, __VA_ARGS__); } }

// Every row runs with every buffer size from 0 to one past its length and
// with a NULL buffer of size 0: the return value is always the full length,
// the stored text its prefix with a NUL, and nothing past that is touched.
void check_fmt_rows(ktest_ctx* t, const fmt_case* rows, size_t count)
{
	// Sets the longest row that can be checked: the text, its NUL and at least one guard byte must
	// fit, so 158 characters is the limit.
	char buf[160];
	for (size_t r = 0; r < count; r++) {
		const fmt_case& c = rows[r];
		size_t len = strlen(c.expect);
		// The loop below goes up to a size of len + 1, which stores len characters and the NUL.
		// The extra byte leaves something behind the NUL that can still be tested for GUARD.
		if (len + 2 > sizeof(buf)) {
			ktest_fail(t, __FILE__, __LINE__, "row %s too long", c.call);
			continue;
		}
		// Asks for the length first, without a buffer. When that is already wrong, the sizes tried
		// below would fail one after another for the same reason, so the row is left after one
		// report.
		int ret = c.run(nullptr, 0);
		if (ret != static_cast<int>(len)) {
			ktest_fail(t, __FILE__, __LINE__, "snprintf(NULL, 0, %s) = %d, want %u", c.call, ret, len);
			continue;
		}
		for (size_t size = 0; size <= len + 1; size++) {
			// Refilled for every size, since the text of the previous, shorter run would otherwise
			// be mistaken for a stray write.
			fill(buf, sizeof(buf), GUARD);
			ret = c.run(buf, size);
			// One byte of the size goes to the NUL. For "hello" and size 4, stored is 3: "hel" in
			// bytes 0 to 2, the NUL in byte 3, and GUARD expected from byte 4 on. A size of 0
			// leaves no room even for the NUL.
			size_t stored = size ? min_t(len, size - 1) : 0;
			bool ok = ret == static_cast<int>(len);
			if (size)
				ok = ok && !memcmp(buf, c.expect, stored) && buf[stored] == '\0';
			// With size 0 the scan starts at byte 0, so a lone NUL written there counts as an
			// error. The cast is needed because plain char is signed on this platform and would
			// compare as negative for a guard value above 0x7f.
			for (size_t i = size ? stored + 1 : 0; i < sizeof(buf); i++)
				ok = ok && static_cast<unsigned char>(buf[i]) == GUARD;
			if (!ok) {
				// The precision in the message limits the output to the stored characters; this
				// NUL also ends the buffer in case the formatter left none.
				buf[sizeof(buf) - 1] = '\0';
				ktest_fail(t, __FILE__, __LINE__, "snprintf(buf, %u, %s) = %d \"%.*s\", want %u \"%s\"",
					size, c.call, ret, static_cast<int>(stored), buf, len, c.expect);
				// One report per row is enough; the larger sizes would mostly repeat it.
				break;
			}
		}
	}
}

// Precision cuts the text before the width pads it: "%5.3s" of "abcdef" takes "abc" and adds two
// spaces. A null string is replaced by "<NULL>" first, so width and precision apply to the
// replacement too and "%.2s" gives "<N". The pointer 4095 gets the same replacement although it is
// not null, as it still lies in the first page.
void characters_and_strings(ktest_ctx* t)
{
	static const fmt_case rows[] = {
		FMT("", ""),
		FMT("plain text", "plain text"),
		FMT("%", "%%"),
		FMT("100%", "%d%%", 100),
		FMT("x", "%c", 'x'),
		FMT("  x", "%3c", 'x'),
		FMT("x   |", "%-4c|", 'x'),
		FMT("A", "%c", 0x141),			// the low byte only
		FMT("ab", "%c%c", 'a', 'b'),
		FMT("hello", "%s", "hello"),
		FMT("  abc", "%5.3s", "abcdef"),
		FMT("ab    |", "%-6s|", "ab"),
		FMT("abcdef", "%3s", "abcdef"),	// the width is a minimum
		FMT("", "%.0s", "abc"),
		FMT("", "%.s", "ab"),		// '.' without digits is precision 0
		FMT("abc", "%.5s", "abc"),
		FMT("    ab", "%*.*s", 6, 2, "abcdef"),
		FMT("ab    |", "%*s|", -6, "ab"),	// a negative '*' width left-justifies
		FMT("<NULL>", "%s", static_cast<const char*>(nullptr)),
		FMT("<NULL>", "%s", reinterpret_cast<const char*>(4095)),
		FMT("  <NULL>", "%8s", static_cast<const char*>(nullptr)),
		FMT("<N", "%.2s", static_cast<const char*>(nullptr)),
		FMT("a1bxc", "a%db%sc", 1, "x"),
	};
	check_fmt_rows(t, rows, array_size(rows));
}

// Several rows differ from standard C on purpose of the table: "%.0d" of 0 prints "0" and not an
// empty text, "%#x" of 0 keeps its prefix, "%#o" of 0 gives "00", and the 0 flag still pads when a
// precision is given, so "%08.5d" of 42 is "00000042". Code that relies on the standard rules for
// these cases will see other text here.
void integer_conversions(ktest_ctx* t)
{
	// Sign and prefix count in the width and stand before the zeros: "%05d" of -42 is "-0042", and
	// "%#08x" of 255 is two prefix characters plus six digits. A precision counts digits only, so
	// "%.5d" of -42 is six characters long. INT32_MIN is included because its magnitude does not
	// fit in an int.
	static const fmt_case rows[] = {
		FMT("0", "%d", 0),
		FMT("42", "%d", 42),
		FMT("-42", "%d", -42),
		FMT("-7", "%i", -7),
		FMT("-2147483648", "%d", INT32_MIN),
		FMT("2147483647", "%d", INT32_MAX),
		FMT("4294967295", "%u", 4294967295u),
		FMT("4294967295", "%u", -1),
		FMT("10", "%o", 8),
		FMT("010", "%#o", 8),
		FMT("37777777777", "%o", -1),
		FMT("ff", "%x", 255),
		FMT("FF", "%X", 255),
		FMT("0xff", "%#x", 255),
		FMT("0XFF", "%#X", 255),
		FMT("0x0000ff", "%#08x", 255),
		FMT("0000beef", "%08x", 0xbeef),
		FMT("deadbeef", "%x", 0xdeadbeefu),
		FMT("beef    |", "%-8x|", 0xbeef),
		FMT("beef    |", "%-08x|", 0xbeef),	// '-' cancels zero padding
		FMT("+5", "%+d", 5),
		FMT("-5", "%+d", -5),
		FMT("+0", "%+d", 0),
		FMT(" 5", "% d", 5),
		FMT("-5", "% d", -5),
		FMT("+5", "%+ d", 5),
		FMT("+5", "% +d", 5),
		FMT("5", "%+u", 5),			// signs belong to signed conversions
		FMT("   42", "%5d", 42),
		FMT("42   |", "%-5d|", 42),
		FMT("-0042", "%05d", -42),
		FMT("  -42", "%5d", -42),
		FMT("+0042", "%+05d", 42),
		FMT("100", "%2d", 100),
		FMT("00042", "%.5d", 42),
		FMT("-00042", "%.5d", -42),
		FMT("   00042", "%8.5d", 42),
		FMT("00042   |", "%-8.5d|", 42),
		FMT("00000042", "%08.5d", 42),
		FMT("0", "%.0d", 0),
		FMT("7", "%.d", 7),
		FMT("   42", "%*d", 5, 42),
		FMT("42   |", "%*d|", -5, 42),
		FMT("0007", "%.*d", 4, 7),
		FMT("7", "%.*d", -3, 7),		// a negative '*' precision is 0
		FMT("0x00ff", "%#.4x", 255),
		FMT("  0x00ff", "%#8.4x", 255),
		FMT("0x00ff  |", "%-#8.4x|", 255),
		FMT("0x0", "%#x", 0),
		FMT("00", "%#o", 0),
		FMT("  0xff", "%#6x", 255),
		FMT("0x00ff", "%#06x", 255),
		FMT("1 2 3", "%d %d %d", 1, 2, 3),
	};
	check_fmt_rows(t, rows, array_size(rows));
}

// The qualifier decides how much of the argument is read and how much of it is kept. "%hd" of
// 0x18000 keeps the low 16 bits, 0x8000, which is -32768 signed and 32768 with "%hu". The long and
// size_t rows expect 32-bit types: -1 printed with "%lu" is 4294967295.
void length_qualifiers(ktest_ctx* t)
{
	// In the "%#018llx" row the width covers the prefix as well: 2 characters for "0x", 7 zeros
	// and the 9 digits of 0x1ffffffff make 18.
	static const fmt_case rows[] = {
		FMT("-1", "%lld", -1ll),
		FMT("-1", "%Ld", -1ll),
		FMT("18446744073709551615", "%llu", ~0ull),
		FMT("18446744073709551615", "%Lu", ~0ull),
		FMT("-9223372036854775808", "%lld", static_cast<long long>(1ull << 63)),
		FMT("9223372036854775807", "%lld", static_cast<long long>(~0ull >> 1)),
		FMT("123456789abcdef0", "%llx", 0x123456789abcdef0ull),
		FMT("123456789ABCDEF0", "%LX", 0x123456789abcdef0ull),
		FMT("1777777777777777777777", "%llo", ~0ull),
		FMT("1234567890123", "%lld", 1234567890123ll),
		FMT("0x00000001ffffffff", "%#018llx", 0x1ffffffffull),
		FMT("-1|2", "%lld|%d", -1ll, 2),	// the 64-bit argument takes two slots
		FMT("-32768", "%hd", 0x18000),
		FMT("32768", "%hu", 0x18000),
		FMT("2345", "%hx", 0x12345),
		FMT("-1", "%hd", 0xffff),
		FMT("-1", "%ld", -1l),
		FMT("4294967295", "%lu", -1l),
		FMT("ffffffff", "%lx", -1l),
		FMT("4294967295", "%zd", static_cast<size_t>(-1)),	// a size is never negative
		FMT("4294967295", "%zu", static_cast<size_t>(-1)),
		FMT("4294967295", "%Zd", static_cast<size_t>(-1)),
		FMT("123", "%zu", static_cast<size_t>(123)),
		FMT("-1", "%td", static_cast<ptrdiff_t>(-1)),
		FMT("-8", "%td", static_cast<ptrdiff_t>(-8)),
		FMT("ffffffff", "%tx", static_cast<ptrdiff_t>(-1)),
		FMT("4294967295", "%tu", static_cast<ptrdiff_t>(-1)),
	};
	check_fmt_rows(t, rows, array_size(rows));
}

// An unknown conversion comes out as '%' and its letter, without the flags and width that stood
// between them, and takes no argument: "%w%d" with 7 prints "%w7". A format that ends inside a
// conversion leaves a single '%'. In "%hhd" the first h is the qualifier and the second the
// unknown letter, so "%h" is printed and the d follows as ordinary text.
void unknown_conversions(ktest_ctx* t)
{
	static const fmt_case rows[] = {
		FMT("%q", "%q"),
		FMT("a%qb", "a%qb"),
		FMT("%q", "%5q"),
		FMT("abc%", "abc%"),
		FMT("%", "%"),
		FMT("%", "%-5"),
		FMT("%", "%l"),
		FMT("%hd", "%hhd", 1),	// "hh" is not an output qualifier
		FMT("%w7", "%w%d", 7),
	};
	check_fmt_rows(t, rows, array_size(rows));
}

// The objects for the pointer rows live at namespace scope because the lambda made by FMT captures
// nothing; an automatic variable of the test could not be used in a row.
const u8 ip4_a[4] = {192, 168, 0, 1};
const u8 ip4_b[4] = {10, 0, 0, 255};
const u8 ip4_z[4] = {0, 0, 0, 0};
const u8 mac[6] = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
// Most of these bytes have the top bit set, and 0x09 needs a leading zero, so sign extension or a
// dropped digit would show in the text.
const u8 mac_ff[6] = {0xff, 0xfe, 0xa0, 0x09, 0x90, 0xab};
// The run of zero groups is there to show that "%pI6" writes every group in full with four digits
// and does not shorten it to "::".
const u8 ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xdc, 0x00, 0x01};
// The end of a resource is its last address, not one past it. The flags choose the least number of
// digits: memory prints 0xa0000 as 0x0a0000 with six digits, I/O prints 0x1 as 0x01 with two, and
// a resource with neither flag prints 0x0 unpadded.
const resource res_mem = {"mem", 0xa0000, 0xbffff, RESOURCE_MEM, nullptr, nullptr, nullptr};
// The extra RESOURCE_BUSY bit must not change the text; the type bits have to be tested by mask
// and not by comparing the whole flags word.
const resource res_mem1 = {"mem", 0x1000, 0x1fff, RESOURCE_MEM | RESOURCE_BUSY, nullptr, nullptr, nullptr};
const resource res_memhi = {"mem", 0xfebf0000, 0xfebfffff, RESOURCE_MEM, nullptr, nullptr, nullptr};
const resource res_io = {"io", 0x3f8, 0x3ff, RESOURCE_IO, nullptr, nullptr, nullptr};
const resource res_io1 = {"io", 0x1, 0x2, RESOURCE_IO, nullptr, nullptr, nullptr};
const resource res_none = {"none", 0x0, 0xf, 0, nullptr, nullptr, nullptr};
// With both type bits set the I/O form is expected: the text is the same two-digit one as for
// res_io1, not the six digits of memory.
const resource res_both = {"both", 0x1, 0x2, RESOURCE_IO | RESOURCE_MEM, nullptr, nullptr, nullptr};
// An address with few digits, so that zero padding to eight can be seen. No object lives there:
// use it only in rows that print the pointer's value, not with an extension that reads through it.
void* const ptr_beef = reinterpret_cast<void*>(0xbeef);

// A plain "%p" is zero-filled to eight digits, but an explicit width without the 0 flag pads with
// spaces, so "%10p" gives six spaces and "beef". Letters that do not form a known extension, such
// as "%pI5", fall back to the address. The null test comes before the extension, so "%pM" and
// "%pI4" print "(null)" and do not read through the pointer.
void pointer_extensions(ktest_ctx* t)
{
	static const fmt_case rows[] = {
		FMT("0000beef", "%p", ptr_beef),
		FMT("dd100000", "%p", reinterpret_cast<void*>(0xdd100000)),
		FMT("      beef", "%10p", ptr_beef),
		FMT("beef      |", "%-10p|", ptr_beef),
		FMT("0000000beef", "%011p", ptr_beef),
		FMT("0x00beef", "%#p", ptr_beef),	// the prefix counts in the width of 8
		FMT("(null)", "%p", nullptr),
		FMT("  (null)", "%8p", nullptr),
		FMT("(nu", "%.3p", nullptr),
		FMT("(null)", "%pM", nullptr),
		FMT("(null)", "%pI4", nullptr),
		FMT("0000beef-", "%pabc1-", ptr_beef),	// letters and digits after 'p' are skipped
		FMT("0000beef:x", "%p:x", ptr_beef),
		FMT("0000beef", "%pI", ptr_beef),
		FMT("0000beef", "%pI5", ptr_beef),
		FMT("0000beef", "%pix", ptr_beef),
		FMT("0000beef", "%pZ", ptr_beef),
		FMT("192.168.0.1", "%pI4", ip4_a),
		FMT("10.0.0.255", "%pi4", ip4_b),
		FMT("0.0.0.0", "%pI4", ip4_z),
		FMT("[     10.0.0.255]", "[%15pI4]", ip4_b),
		FMT("[10.0.0.255     ]", "[%-15pI4]", ip4_b),
		FMT("192.1", "%.5pI4", ip4_a),
		FMT("00:1b:21:0a:0b:0c", "%pM", mac),
		FMT("001b210a0b0c", "%pm", mac),
		FMT("ff:fe:a0:09:90:ab", "%pM", mac_ff),
		FMT("   00:1b:21:0a:0b:0c", "%20pM", mac),
		FMT("001b210a0b0c  |", "%-14pm|", mac),
		FMT("00:1b:21", "%.8pM", mac),
		FMT("2001:0db8:0000:0000:0000:0000:fedc:0001", "%pI6", ip6),
		FMT("20010db80000000000000000fedc0001", "%pi6", ip6),
		FMT("[0x0a0000-0x0bffff]", "%pR", &res_mem),
		FMT("[0x001000-0x001fff]", "%pR", &res_mem1),
		FMT("[0xfebf0000-0xfebfffff]", "%pR", &res_memhi),
		FMT("[0x3f8-0x3ff]", "%pR", &res_io),
		FMT("[0x01-0x02]", "%pR", &res_io1),
		FMT("[0x0-0xf]", "%pR", &res_none),
		FMT("[0x01-0x02]", "%pR", &res_both),
		FMT("  [0x3f8-0x3ff]", "%15pR", &res_io),
		FMT("[0x3f8", "%.6pR", &res_io),
		FMT("0x1234", "%pS", reinterpret_cast<void*>(0x1234)),	// no symbol down there
		FMT("0x1234", "%pF", reinterpret_cast<void*>(0x1234)),
		FMT("  0x1234", "%8pS", reinterpret_cast<void*>(0x1234)),
		FMT("ip 10.0.0.255 mac 001b210a0b0c.", "ip %pI4 mac %pm.", ip4_b, mac),
	};
	check_fmt_rows(t, rows, array_size(rows));
}

// "%pt" names an object without showing where it lives: eight hex digits of
// its trace id, the same for the same object, not the address's digits,
// and widths apply as to the other extensions.
void trace_id_instead_of_the_address(ktest_ctx* t)
{
	// Two objects are needed, one to show that the id stays the same and one to show that it
	// differs between objects.
	static int a, b;
	char want[16], got[16], addr[16];
	// The expected id comes from ptr_trace_id itself, so the test holds whatever mapping that
	// function uses and checks only that "%pt" prints it as eight zero-filled digits.
	snprintf(want, sizeof(want), "%08x", ptr_trace_id(&a));
	snprintf(addr, sizeof(addr), "%p", static_cast<void*>(&a));
	KT_EXPECT_EQ(t, snprintf(got, sizeof(got), "%pt", &a), 8);
	KT_EXPECT_STREQ(t, got, want);
	KT_EXPECT(t, strcmp(got, addr) != 0);
	snprintf(got, sizeof(got), "%pt", &a);
	KT_EXPECT_STREQ(t, got, want);
	snprintf(got, sizeof(got), "%pt", &b);
	KT_EXPECT(t, strcmp(got, want) != 0);
	// Width 10 inside two brackets makes 12 characters: '[', two spaces, the eight digits from got
	// + 3 on, and ']'.
	snprintf(got, sizeof(got), "[%10pt]", &a);
	KT_EXPECT_EQ(t, strlen(got), 12u);
	KT_EXPECT(t, !strncmp(got, "[  ", 3) && !strncmp(got + 3, want, 8));
	// A null pointer is shown as such and not turned into an id, so it stays recognizable in a
	// trace.
	snprintf(got, sizeof(got), "%pt", static_cast<void*>(nullptr));
	KT_EXPECT_STREQ(t, got, "(null)");
}

// A code address prints as a symbol once the symbol table is there, and as
// the bare address before.
void symbol_of_code_address(ktest_ctx* t)
{
	char buf[KSYM_SYMBOL_LEN + 16];
	// strlcpy is taken at its first byte, so the offset in the symbol form must be 0x0.
	void* addr = reinterpret_cast<void*>(&strlcpy);
	int len = snprintf(buf, sizeof(buf), "%pS", addr);
	KT_EXPECT_EQ(t, len, static_cast<int>(strlen(buf)));
	char hex[16];
	// This is the text expected when the address cannot be resolved. If buf equals it, the symbol
	// check below is skipped and the test passes either way.
	snprintf(hex, sizeof(hex), "%#lx", reinterpret_cast<unsigned long>(addr));
	if (strcmp(buf, hex) != 0)
		KT_EXPECT(t, !strncmp(buf, "strlcpy+0x0/0x", 14));
}

void count_stores(ktest_ctx* t)
{
	// Both start at -1, a value "%n" cannot store, so a store that did not happen is not taken for
	// a count of 0.
	int n = -1, m = -1;
	char buf[16];
	KT_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "abc%n", &n), 3);
	KT_EXPECT_EQ(t, n, 3);
	KT_EXPECT_STREQ(t, buf, "abc");
	// A "%n" at the very start stores 0, and the second one counts the padding of "%5d" as well,
	// which makes 5.
	snprintf(buf, sizeof(buf), "%n%5d%n", &m, 1, &n);
	KT_EXPECT_EQ(t, m, 0);
	KT_EXPECT_EQ(t, n, 5);
	// The count includes characters that did not fit.
	KT_EXPECT_EQ(t, snprintf(buf, 2, "abcd%nxy", &n), 6);
	// Two bytes hold just 'a' and the NUL, yet "%n" stores 4 and the return value is 6, the length
	// of "abcdxy".
	KT_EXPECT_EQ(t, n, 4);
	KT_EXPECT_STREQ(t, buf, "a");
}

// Sets the two return values side by side: snprintf gives the length the full text needs,
// scnprintf the number of characters really stored without the NUL. For "hello" and size 4 these
// are 5 and 3, so only the second can be added to a write position without running past the
// buffer.
void bounds_and_return_values(ktest_ctx* t)
{
	char buf[16];
	fill(buf, sizeof(buf), GUARD);
	KT_EXPECT_EQ(t, snprintf(buf, 4, "%s", "hello"), 5);
	KT_EXPECT_STREQ(t, buf, "hel");
	// Size 4 covers bytes 0 to 3, the last of them the NUL; byte 4 is the first that must stay
	// untouched.
	KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[4]), GUARD);
	KT_EXPECT_EQ(t, scnprintf(buf, 4, "%s", "hello"), 3);
	KT_EXPECT_EQ(t, scnprintf(buf, 5, "%s", "hello"), 4);
	KT_EXPECT_EQ(t, scnprintf(buf, 6, "%s", "hello"), 5);
	// From size 6 on the whole text fits and the result stays at 5, however large the buffer is.
	KT_EXPECT_EQ(t, scnprintf(buf, 7, "%s", "hello"), 5);
	// Size 1 has room for the NUL alone: nothing is counted, but the buffer becomes an empty
	// string, unlike with size 0 further down.
	KT_EXPECT_EQ(t, scnprintf(buf, 1, "%s", "hello"), 0);
	KT_EXPECT_EQ(t, buf[0], '\0');

	// Size 0: nothing is stored; scnprintf reports nothing stored.
	fill(buf, sizeof(buf), GUARD);
	KT_EXPECT_EQ(t, snprintf(buf, 0, "%s", "hello"), 5);
	KT_EXPECT_EQ(t, scnprintf(buf, 0, "%s", "hello"), 0);
	KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[0]), GUARD);
	KT_EXPECT_EQ(t, snprintf(nullptr, 0, "%d-%s", 1234, "abc"), 8);

	// sprintf has no bound of its own, so the caller must know the longest result; "42:ok" needs 6
	// of the 16 bytes.
	KT_EXPECT_EQ(t, sprintf(buf, "%d:%s", 42, "ok"), 5);
	KT_EXPECT_STREQ(t, buf, "42:ok");
}

// The functions that take a va_list can only be reached through a variadic caller. The list is
// used for one call and then ended here, because its state after that call is no longer defined.
int call_vscnprintf(char* buf, size_t size, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int call_vsprintf(char* buf, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsprintf(buf, fmt, ap);
	va_end(ap);
	return n;
}

void va_list_variants(ktest_ctx* t)
{
	char buf[16];
	// The full text "abcdef-99" has 9 characters. Size 8 keeps 7 of them, so the cut falls inside
	// the output, right after the dash.
	KT_EXPECT_EQ(t, call_vscnprintf(buf, 8, "%s-%d", "abcdef", 99), 7);
	KT_EXPECT_STREQ(t, buf, "abcdef-");
	KT_EXPECT_EQ(t, call_vscnprintf(buf, 16, "%s-%d", "ab", 99), 5);
	KT_EXPECT_EQ(t, call_vsprintf(buf, "%x%c", 0xabc, 'z'), 4);
	KT_EXPECT_STREQ(t, buf, "abcz");
}

// A size with its sign bit set is a caller's arithmetic gone negative:
// refused every time, nothing stored.
void size_with_sign_bit_is_refused(ktest_ctx* t)
{
	ktest_expected_reports expected;    // the first refusal of a boot warns
	char buf[8];
	// The second round runs after any one-time warning has been given, and shows that the refusal
	// itself does not depend on it.
	for (int round = 0; round < 2; round++) {
		fill(buf, sizeof(buf), GUARD);
		// 0x80000000 is the smallest size with the sign bit set and ~size_t(0) the largest, so
		// both ends of the refused range are covered. The return value is 0 here, not the length
		// the text would have had.
		KT_EXPECT_EQ(t, snprintf(buf, 0x80000000u, "x%d", 1), 0);
		KT_EXPECT_EQ(t, snprintf(buf, ~size_t(0), "x"), 0);
		KT_EXPECT_EQ(t, scnprintf(buf, 0x80000000u, "x"), 0);
		KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[0]), GUARD);
	}
}

// sprintf's size of 0x7FFFFFFF runs past the top of the address space for a
// kernel buffer; the end is clamped to the last address and the text still
// lands in full.
void sprintf_with_wrapping_end(ktest_ctx* t)
{
	char buf[32];
	fill(buf, sizeof(buf), GUARD);
	// The text is 4 + 1 + 1 + 1 + 8 = 15 characters long, which puts the NUL in byte 15 and makes
	// byte 16 the first that must still hold GUARD.
	KT_EXPECT_EQ(t, sprintf(buf, "%s %u %p", "wrap", 7u, ptr_beef), 15);
	KT_EXPECT_STREQ(t, buf, "wrap 7 0000beef");
	KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[16]), GUARD);
}

// Reference decimal text by single-digit division.
void reference_decimal(u64 v, char* out)
{
	// The largest u64 has 20 digits, so 24 bytes are enough.
	char tmp[24];
	int n = 0;
	// The test stands at the end so that 0 still yields one digit.
	do {
		// do_div divides v in place and returns the remainder, so the digits arrive lowest first:
		// 405 fills tmp with 5, 0, 4, and the loop below copies them out backwards.
		tmp[n++] = static_cast<char>('0' + do_div(v, 10));
	} while (v);
	while (n)
		*out++ = tmp[--n];
	*out = '\0';
}

// Goes through every value of up to five digits, since longer numbers are built from groups of
// five. It stops after five mismatches so that a broken formatter does not flood the log.
void decimal_all_five_digit_values(ktest_ctx* t)
{
	char got[16], want[16];
	int bad = 0;
	for (u32 v = 0; v < 100000 && bad < 5; v++) {
		snprintf(got, sizeof(got), "%u", v);
		reference_decimal(v, want);
		if (strcmp(got, want)) {
			ktest_fail(t, __FILE__, __LINE__, "%s != %s", got, want);
			bad++;
		}
	}
}

void decimal_64bit_values(ktest_ctx* t)
{
	char got[32], want[32];
	int bad = 0;
	// Every mismatch is counted but just the first five are printed; the final check on bad still
	// fails the test for the rest. The count goes up only when the strings differ, because &&
	// skips the increment otherwise.
	auto check = [&](u64 v) {
		snprintf(got, sizeof(got), "%llu", v);
		reference_decimal(v, want);
		if (strcmp(got, want) && bad++ < 5)
			ktest_fail(t, __FILE__, __LINE__, "%s != %s", got, want);
	};
	// Powers of ten and their neighbours: groups of five with inner zeros.
	u64 p = 1;
	// p runs from 1 to 10^19, the largest power of ten in a u64. For that last one p * 3 + 7
	// wraps, which does no harm: it is unsigned arithmetic, and both sides print the same wrapped
	// value.
	for (int i = 0; i < 20; i++, p *= 10) {
		check(p - 1);
		check(p);
		check(p + 1);
		check(p * 3 + 7);
	}
	check(~0ull);
	// Splits into the groups 1, 23000 and 00456. The last one must keep its leading zeros, or the
	// number would come out as 123000456.
	check(12300000456ull);
	check(100000ull * 100000ull);
	// A spread of values across the whole range.
	u64 x = 0x9e3779b97f4a7c15ull;
	for (int i = 0; i < 5000; i++) {
		// A fixed linear recurrence that wraps modulo 2^64, so each run tests the same values and
		// a failure can be repeated.
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		check(x);
		// Values across the whole range are nearly all 19 or 20 digits long; shifting by 0 to 63
		// bits brings in the shorter lengths too.
		check(x >> (i % 64));
	}
	KT_EXPECT_EQ(t, bad, 0);
}

void kasprintf_exact_text(ktest_ctx* t)
{
	// kasprintf allocates room for the formatted text, and the caller owns the result and has to
	// kfree it.
	char* p = kasprintf(GFP_KERNEL, "%s-%d-%pI4", "name", 42, ip4_a);
	KT_ASSERT(t, p != nullptr);
	KT_EXPECT_STREQ(t, p, "name-42-192.168.0.1");
	kfree(p);
	// An empty text is still an allocated string holding one NUL, so a null result can be taken as
	// a failed allocation.
	p = kasprintf(GFP_KERNEL, "%s", "");
	KT_ASSERT(t, p != nullptr);
	KT_EXPECT_EQ(t, p[0], '\0');
	kfree(p);
}

// ---- Number conversion ----

void simple_conversions(ktest_ctx* t)
{
	// end is the offset in text at which parsing stopped; 0 means that nothing was taken.
	struct row { const char* text; unsigned base; unsigned long long value; int end; };
	// Base 0 picks the base from the prefix, and the x counts as one only when a hex digit
	// follows: "0xz" is then an octal 0 that ends at 1. With base 16 the same text skips both
	// prefix characters and ends at 2 without a digit. Even base 36 takes no 'z' as a digit.
	static const row urows[] = {
		{"0x1fz", 0, 31, 4},
		{"0x", 0, 0, 1},		// octal zero, the x is not used
		{"0xz", 0, 0, 1},
		{"0xz", 16, 0, 2},		// the prefix is skipped anyway
		{"0X1F", 0, 31, 4},
		{"0x1F", 16, 31, 4},
		{"1F", 16, 31, 2},
		{"017", 0, 15, 3},
		{"019", 0, 1, 2},
		{"0", 0, 0, 1},
		{"19", 0, 19, 2},
		{"ffg", 16, 255, 2},
		{"FF", 16, 255, 2},
		{"777", 8, 511, 3},
		{"8", 8, 0, 0},
		{"1012", 2, 5, 3},
		{"", 10, 0, 0},
		{" 12", 10, 0, 0},		// no white space skipping
		{"+12", 10, 0, 0},
		{"12abc", 10, 12, 2},
		{"0x1f", 10, 0, 1},
		{"4294967295", 10, 4294967295u, 10},
		{"zz", 36, 0, 0},
	};
	// Each row goes through the 32-bit and the 64-bit parser, which must agree on the value and on
	// the stopping point.
	for (const row& r : urows) {
		char* end = nullptr;
		unsigned long v = simple_strtoul(r.text, &end, r.base);
		char* end64 = nullptr;
		unsigned long long v64 = simple_strtoull(r.text, &end64, r.base);
		bool ok = v == static_cast<unsigned long>(r.value) && end == r.text + r.end &&
			v64 == r.value && end64 == end;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "simple_strtoul(\"%s\", %u) = %lu end %d", r.text,
				r.base, v, static_cast<int>(end - r.text));
	}
	// No overflow detection: the value wraps.
	KT_EXPECT_EQ(t, simple_strtoul("4294967296", nullptr, 10), 0);
	// 4294967297 is 2^32 + 1, so 1 is left in a 32-bit unsigned long.
	KT_EXPECT_EQ(t, simple_strtoul("4294967297", nullptr, 10), 1);
	KT_EXPECT(t, simple_strtoull("18446744073709551615", nullptr, 10) == ~0ull);
	KT_EXPECT(t, simple_strtoull("0x123456789abcdef0", nullptr, 0) == 0x123456789abcdef0ull);
	KT_EXPECT(t, simple_strtoull("1777777777777777777777", nullptr, 8) == ~0ull);

	struct srow { const char* text; unsigned base; long long value; int end; };
	// The minus sign is consumed even when no number follows: "-" and "--1" give 0 with end at 1.
	// A caller therefore cannot conclude from a moved end pointer that digits were read. Base
	// detection starts after the sign, so "-010" with base 0 is -8.
	static const srow srows[] = {
		{"-12", 10, -12, 3},
		{"12", 10, 12, 2},
		{"-0x10", 0, -16, 5},
		{"-010", 0, -8, 4},
		{"+12", 10, 0, 0},
		{"--1", 10, 0, 1},
		{"-", 10, 0, 1},
		{"-2147483648", 10, INT32_MIN, 11},
	};
	for (const srow& r : srows) {
		char* end = nullptr;
		long v = simple_strtol(r.text, &end, r.base);
		char* end64 = nullptr;
		long long v64 = simple_str_to_s64(r.text, &end64, r.base);
		bool ok = v == static_cast<long>(r.value) && end == r.text + r.end && v64 == r.value &&
			end64 == end;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "simple_strtol(\"%s\", %u) = %ld end %d", r.text,
				r.base, v, static_cast<int>(end - r.text));
	}
	// The magnitude 2^63 is one more than the largest positive s64, so this value exists only with
	// its minus sign.
	KT_EXPECT(t, simple_str_to_s64("-9223372036854775808", nullptr, 10) == static_cast<long long>(1ull << 63));
	KT_EXPECT(t, simple_str_to_s64("-1", nullptr, 10) == -1);
	KT_EXPECT_EQ(t, simple_strtoul("123", nullptr, 10), 123);
}

// The strict forms accept the whole text or nothing, apart from one newline at the end, as a
// written "12\n" would carry. Failure is told by the return value, and the output is then 0, so
// callers must test the result and not the number.
void strict_conversions(ktest_ctx* t)
{
	struct row { const char* text; unsigned base; int err; unsigned long long value; };
	static const row rows[] = {
		{"12", 10, 0, 12},
		{"12\n", 10, 0, 12},
		{"12\n\n", 10, -EINVAL, 0},
		{"12 ", 10, -EINVAL, 0},
		{" 12", 10, -EINVAL, 0},
		{"", 10, -EINVAL, 0},
		{"\n", 10, -EINVAL, 0},
		{"abc", 10, -EINVAL, 0},
		{"12abc", 10, -EINVAL, 0},
		{"1 2", 10, -EINVAL, 0},
		{"+5", 10, -EINVAL, 0},
		{"-5", 10, -EINVAL, 0},		// the unsigned forms take no sign
		{"0x1f", 16, 0, 31},
		{"0x1f", 0, 0, 31},
		{"1f\n", 16, 0, 31},
		{"0x", 16, -EINVAL, 0},		// a prefix without digits is no number
		{"0x", 0, -EINVAL, 0},
		{"0", 0, 0, 0},
		{"017", 0, 0, 15},
		{"018", 0, -EINVAL, 0},
		{"4294967295", 10, 0, 4294967295u},
	};
	for (const row& r : rows) {
		// A start value that no row expects: it shows whether the parser wrote its output, also on
		// the error rows, where 0 must be stored.
		unsigned long v = 0xdead;
		int err = strict_strtoul(r.text, r.base, &v);
		unsigned long long v64 = 0xdead;
		int err64 = strict_strtoull(r.text, r.base, &v64);
		bool ok = err == r.err && v == static_cast<unsigned long>(r.value) && err64 == r.err &&
			v64 == r.value;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "strict_strtoul(\"%s\", %u) = %d, %lu", r.text, r.base, err, v);
	}

	// The signed forms take one leading minus directly before the digits; a plus, a second minus
	// or a space after the sign is refused.
	struct srow { const char* text; unsigned base; int err; long long value; };
	static const srow srows[] = {
		{"-5", 10, 0, -5},
		{"-5\n", 10, 0, -5},
		{"5", 10, 0, 5},
		{"-", 10, -EINVAL, 0},
		{"-\n", 10, -EINVAL, 0},
		{"--5", 10, -EINVAL, 0},
		{"+5", 10, -EINVAL, 0},
		{"-0x10", 0, 0, -16},
		{"-2147483648", 10, 0, INT32_MIN},
		{"- 5", 10, -EINVAL, 0},
	};
	for (const srow& r : srows) {
		long v = 0xdead;
		int err = strict_strtol(r.text, r.base, &v);
		long long v64 = 0xdead;
		int err64 = strict_strtoll(r.text, r.base, &v64);
		bool ok = err == r.err && v == static_cast<long>(r.value) && err64 == r.err && v64 == r.value;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "strict_strtol(\"%s\", %u) = %d, %ld", r.text, r.base, err, v);
	}
	unsigned long long u = 0;
	// The largest value together with the permitted newline: neither may disturb the other.
	KT_EXPECT_EQ(t, strict_strtoull("18446744073709551615\n", 10, &u), 0);
	KT_EXPECT(t, u == ~0ull);
	long long s = 0;
	KT_EXPECT_EQ(t, strict_strtoll("-9223372036854775808", 10, &s), 0);
	KT_EXPECT(t, s == static_cast<long long>(1ull << 63));
}

// ---- Formatted input ----

struct scan_case {
	const char* expect;	// count and stored values as text
	const char* what;
	// Runs the scan and writes its outcome into out as text, so that one strcmp checks the count
	// and all stored values together.
	void (*run)(char* out, size_t size);
};
// The row's statements contain commas, as in "int a = 7, b = 7;", which the preprocessor takes for
// argument separators; the variadic form joins them again. Each body must itself print its results
// to o_ within n_ bytes, because check_scan_rows compares whatever is there.
#define SCAN(expect, ...) scan_case{ expect, #__VA_ARGS__, [](char* o_, size_t n_) { __VA_ARGS__ } }

void check_scan_rows(ktest_ctx* t, const scan_case* rows, size_t count)
{
	char out[128];
	for (size_t i = 0; i < count; i++) {
		rows[i].run(out, sizeof(out));
		if (strcmp(out, rows[i].expect))
			ktest_fail(t, __FILE__, __LINE__, "%s: got \"%s\", want \"%s\"", rows[i].what, out,
				rows[i].expect);
	}
}

// Variables start at 7 or another value the scan would not produce, so an argument that was not
// stored can be seen: "12" with "%d %d" gives "1 12 7". In "08" with "%i%d" the leading 0 selects
// octal, 8 is no octal digit, so "%i" stores 0 and "%d" goes on with the 8.
void sscanf_numbers(ktest_ctx* t)
{
	// The two-element arrays check that a narrow store leaves its neighbour alone: 300 through
	// "%hhu" becomes 44, and the next byte stays 170. In the width rows the sign uses up a column:
	// "-123" with "%2d%d" gives -1 and 23, while "%1d" on "-5" has no room for a digit and fails.
	static const scan_case rows[] = {
		SCAN("2 1 2", int a = -7, b = -7; int r = sscanf("a=1 b=2", "a=%d b=%d", &a, &b);
			snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("1 -42", int a = -7; int r = sscanf("  -42", "%d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("3 31 15 12", int a = -7, b = -7, c = -7; int r = sscanf("0x1f 017 12", "%i %i %i", &a, &b, &c);
			snprintf(o_, n_, "%d %d %d %d", r, a, b, c);),
		SCAN("2 -16 8", int a = -7, b = -7; int r = sscanf("-0x10 010", "%i %i", &a, &b);
			snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("2 0 8", int a = -7, b = -7; int r = sscanf("08", "%i%d", &a, &b);
			snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("3 255 255 255", unsigned a = 7, b = 7, c = 7; int r = sscanf("ff FF 0xff", "%x %X %x", &a, &b, &c);
			snprintf(o_, n_, "%d %u %u %u", r, a, b, c);),
		SCAN("1 511", unsigned a = 7; int r = sscanf("7778", "%o", &a); snprintf(o_, n_, "%d %u", r, a);),
		SCAN("0 7", unsigned a = 7; int r = sscanf("8", "%o", &a); snprintf(o_, n_, "%d %u", r, a);),
		SCAN("0 7", unsigned a = 7; int r = sscanf("-1", "%u", &a); snprintf(o_, n_, "%d %u", r, a);),
		SCAN("1 4294967295", unsigned a = 7; int r = sscanf("4294967295", "%u", &a); snprintf(o_, n_, "%d %u", r, a);),
		SCAN("0 7", int a = 7; int r = sscanf("-", "%d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("0 7", int a = 7; int r = sscanf("abc", "%d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("0 7", int a = 7; int r = sscanf("", "%d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("0 7", int a = 7; int r = sscanf("g", "%x", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("2 1 2", int a = 7, b = 7; int r = sscanf("1\t\n 2", "%d %d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("2 1 2", int a = 7, b = 7; int r = sscanf("1 2", "%d%d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("1 12 7", int a = 7, b = 7; int r = sscanf("12", "%d %d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("1 12 7", int a = 7, b = 7; int r = sscanf("12 x", "%d %d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("0 7", int a = 7; int r = sscanf("x=1", "y=%d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("2 1 2", int a = 7, b = 7; int r = sscanf("1,2", "%d,%d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("1 1 7", int a = 7, b = 7; int r = sscanf("1;2", "%d,%d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		// Qualifiers pick the stored width.
		SCAN("1 44 170", unsigned char a[2] = {170, 170}; int r = sscanf("300", "%hhu", &a[0]);
			snprintf(o_, n_, "%d %u %u", r, a[0], a[1]);),
		SCAN("1 -1", signed char a = 5; int r = sscanf("-1", "%hhd", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("1 4464 43690", unsigned short a[2] = {43690, 43690}; int r = sscanf("70000", "%hu", &a[0]);
			snprintf(o_, n_, "%d %u %u", r, a[0], a[1]);),
		SCAN("1 -2", short a = 5; int r = sscanf("-2", "%hd", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("1 12345678901", long long a = 5; int r = sscanf("12345678901", "%lld", &a);
			snprintf(o_, n_, "%d %lld", r, a);),
		SCAN("1 -12345678901", long long a = 5; int r = sscanf("-12345678901", "%Ld", &a);
			snprintf(o_, n_, "%d %lld", r, a);),
		SCAN("1 18446744073709551615", unsigned long long a = 5; int r = sscanf("18446744073709551615", "%llu", &a);
			snprintf(o_, n_, "%d %llu", r, a);),
		SCAN("1 123456789abcdef0", unsigned long long a = 5; int r = sscanf("123456789abcdef0", "%Lx", &a);
			snprintf(o_, n_, "%d %llx", r, a);),
		SCAN("1 4294967295", size_t a = 5; int r = sscanf("4294967295", "%zu", &a); snprintf(o_, n_, "%d %zu", r, a);),
		SCAN("1 4294967295", size_t a = 5; int r = sscanf("4294967295", "%Zu", &a); snprintf(o_, n_, "%d %zu", r, a);),
		SCAN("1 -3", long a = 5; int r = sscanf("-3", "%ld", &a); snprintf(o_, n_, "%d %ld", r, a);),
		SCAN("1 3000000000", unsigned long a = 5; int r = sscanf("3000000000", "%lu", &a); snprintf(o_, n_, "%d %lu", r, a);),
		// A field width limits a number too.
		SCAN("2 12 34", int a = 7, b = 7; int r = sscanf("1234", "%2d%2d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("3 255 0 171", unsigned a = 7, b = 7, c = 7; int r = sscanf("ff00ab", "%2x%2x%2x", &a, &b, &c);
			snprintf(o_, n_, "%d %u %u %u", r, a, b, c);),
		SCAN("2 -1 23", int a = 7, b = 7; int r = sscanf("-123", "%2d%d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("0 7", int a = 7; int r = sscanf("-5", "%1d", &a); snprintf(o_, n_, "%d %d", r, a);),
	};
	check_scan_rows(t, rows, array_size(rows));
}

// "%c" neither skips white space nor adds a NUL: "%3c" on "xyzw" leaves the fourth '?' of the
// array in place. When the input ends early, "%4c" on "ab" stores two characters and still counts
// as one field. Suppressed fields do not count, but one that fails ends the scan like any other,
// as does the unknown "%q".
void sscanf_text_and_skips(ktest_ctx* t)
{
	static const scan_case rows[] = {
		SCAN("2 hello world", char a[8] = "", b[8] = ""; int r = sscanf("hello world", "%s %s", a, b);
			snprintf(o_, n_, "%d %s %s", r, a, b);),
		SCAN("2 hello world", char a[8] = "", b[8] = ""; int r = sscanf("  hello \t world  ", "%s%s", a, b);
			snprintf(o_, n_, "%d %s %s", r, a, b);),
		SCAN("2 abc def", char a[8] = "", b[8] = ""; int r = sscanf("abcdef", "%3s%s", a, b);
			snprintf(o_, n_, "%d %s %s", r, a, b);),
		SCAN("2 x y", char a = '?', b = '?'; int r = sscanf("xyz", "%c%c", &a, &b); snprintf(o_, n_, "%d %c %c", r, a, b);),
		SCAN("1 xyz?", char a[5] = "????"; int r = sscanf("xyzw", "%3c", a); snprintf(o_, n_, "%d %s", r, a);),
		SCAN("1 ab??", char a[5] = "????"; int r = sscanf("ab", "%4c", a); snprintf(o_, n_, "%d %s", r, a);),
		SCAN("2 a  ", char a = '?', b = '?'; int r = sscanf("a b", "%c%c", &a, &b); snprintf(o_, n_, "%d %c %c", r, a, b);),
		SCAN("1 50", int a = 7; int r = sscanf("50%", "%d%%", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("1 50 7", int a = 7, b = 7; int r = sscanf("50x1", "%d%%%d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("2 50 1", int a = 7, b = 7; int r = sscanf("50%1", "%d%%%d", &a, &b); snprintf(o_, n_, "%d %d %d", r, a, b);),
		SCAN("1 2", int a = 7; int r = sscanf("1 2 3", "%*d %d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("1 7", int a = 0; int r = sscanf("abc def 7", "%*s %*s %d", &a); snprintf(o_, n_, "%d %d", r, a);),
		// A suppressed field ends where its conversion ends, not at white space.
		SCAN("1 2", int a = 7; int r = sscanf("1,2", "%*d,%d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("1 b", char a = '?'; int r = sscanf("ab", "%*c%c", &a); snprintf(o_, n_, "%d %c", r, a);),
		SCAN("1 34", int a = 7; int r = sscanf("1234", "%*2d%d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("1 def", char a[8] = ""; int r = sscanf("abc def", "%*s%s", a); snprintf(o_, n_, "%d %s", r, a);),
		SCAN("1 16", unsigned a = 7; int r = sscanf("-ff:10", "-%*x:%x", &a); snprintf(o_, n_, "%d %u", r, a);),
		SCAN("1 5", int a = 7; int r = sscanf("-3 5", "%*i %d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("0 7", int a = 7; int r = sscanf("x 5", "%*d %d", &a); snprintf(o_, n_, "%d %d", r, a);),
		SCAN("0 2", int n = -1; int r = sscanf("12", "%*d%n", &n); snprintf(o_, n_, "%d %d", r, n);),
		SCAN("1 1", int a = 7, b = 7; int r = sscanf("1 2 3", "%d %q %d", &a, &b); snprintf(o_, n_, "%d %d", r, a);),
	};
	check_scan_rows(t, rows, array_size(rows));
}

// "%n" stores how many input characters have been consumed and does not add to the return value.
// It is stored even at the end of the input, and it includes skipped white space: "12 " with "%d
// %n" gives 3. With "a%nx" on "abc" it is stored before the mismatch at x ends the scan.
void sscanf_count_positions(ktest_ctx* t)
{
	static const scan_case rows[] = {
		SCAN("1 12 2", int a = 7, n = -1; int r = sscanf("12", "%d%n", &a, &n); snprintf(o_, n_, "%d %d %d", r, a, n);),
		SCAN("1 12 2", int a = 7, n = -1; int r = sscanf("12 34", "%d%n", &a, &n); snprintf(o_, n_, "%d %d %d", r, a, n);),
		SCAN("1 12 3", int a = 7, n = -1; int r = sscanf("12 ", "%d %n", &a, &n); snprintf(o_, n_, "%d %d %d", r, a, n);),
		SCAN("0 2", int n = -1; int r = sscanf("ab", "ab%n", &n); snprintf(o_, n_, "%d %d", r, n);),
		SCAN("0 1", int n = -1; int r = sscanf("abc", "a%nx", &n); snprintf(o_, n_, "%d %d", r, n);),
		SCAN("1 hi 2", char s[4] = ""; int n = -1; int r = sscanf("hi", "%s%n", s, &n); snprintf(o_, n_, "%d %s %d", r, s, n);),
	};
	check_scan_rows(t, rows, array_size(rows));
}

// A conversion that fails leaves its own argument unconsumed; the trailing
// "%n" must not be stored through that argument.
void sscanf_failed_conversion_does_not_store_trailing_n(ktest_ctx* t)
{
	int a = 7, n = -1;
	KT_EXPECT_EQ(t, sscanf("x", "%d%n", &a, &n), 0);
	KT_EXPECT_EQ(t, a, 7);
	KT_EXPECT_EQ(t, n, -1);

	int b = 7;
	a = 7;
	n = -1;
	// The first "%d" succeeds and the second finds only a space and the end of the input, so the
	// scan stops in the middle of the argument list and b and n must both keep their values.
	KT_EXPECT_EQ(t, sscanf("1 ", "%d%d%n", &a, &b, &n), 1);
	KT_EXPECT_EQ(t, a, 1);
	KT_EXPECT_EQ(t, b, 7);
	KT_EXPECT_EQ(t, n, -1);
}

// ---- Hex dumps ----

const u8 dump_data[32] = {
	'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
	0x00, 0x09, 0x20, 0x7e, 0x7f, 0x80, 0xa0, 0xff, 'A', 'Z', '~', '!', 0x10, 0x01, 0xfe, 0x41,
};

// Groups of 2, 4 and 8 bytes print as little-endian numbers, so the bytes 30 31 appear as 3130. If
// the group size does not divide the length, or is not one of the supported sizes, single bytes
// are printed. A row size other than 16 or 32 counts as 16, and at most one row is written.
void hex_dump_lines(ktest_ctx* t)
{
	struct row {
		size_t off, len;
		int rowsize, groupsize;
		size_t linebuflen;
		bool ascii;
		const char* want;
	};
	// In the text column, bytes outside the printable ASCII range become dots, while the space and
	// '~' stay as they are. In the short buffers the NUL is part of the length: 12 bytes hold
	// "33323130 37", eleven characters, with the second group cut after two digits.
	static const row rows[] = {
		{0, 16, 16, 1, 200, false, "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 "},
		{0, 16, 16, 1, 200, true,
			"30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef"},
		{0, 4, 16, 1, 200, true, "30 31 32 33                                      0123"},
		{0, 16, 16, 2, 200, true, "3130 3332 3534 3736 3938 6261 6463 6665  0123456789abcdef"},
		{0, 16, 16, 4, 200, false, "33323130 37363534 62613938 66656463 "},
		{0, 8, 16, 4, 200, true, "33323130 37363534  01234567"},
		{0, 16, 16, 8, 200, true, "3736353433323130 6665646362613938  0123456789abcdef"},
		{0, 6, 16, 4, 200, false, "30 31 32 33 34 35 "},	// 4 does not divide 6
		{0, 5, 16, 2, 200, false, "30 31 32 33 34 "},
		{0, 6, 16, 3, 200, false, "30 31 32 33 34 35 "},	// no such group size
		{16, 16, 16, 1, 200, true,
			"00 09 20 7e 7f 80 a0 ff 41 5a 7e 21 10 01 fe 41  .. ~....AZ~!...A"},
		{0, 32, 16, 1, 200, false, "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 "},	// one row
		{0, 20, 20, 1, 200, false, "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 "},	// row size 16
		{0, 32, 32, 8, 200, false,
			"3736353433323130 6665646362613938 ffa0807f7e200900 41fe0110217e5a41 "},
		{0, 0, 16, 1, 200, true, ""},
		// Short lines: the limits of the line buffer hold.
		{0, 16, 16, 1, 10, true, "30 31    "},
		{0, 16, 16, 4, 12, false, "33323130 37"},
		{0, 16, 16, 1, 1, true, ""},
	};
	// Longer than the largest linebuflen of 200, so that at least ten guard bytes follow the line
	// in every row.
	char line[210];
	for (const row& r : rows) {
		fill(line, sizeof(line), GUARD);
		hex_dump_to_buffer(dump_data + r.off, r.len, r.rowsize, r.groupsize, line, r.linebuflen, r.ascii);
		bool ok = !strcmp(line, r.want);
		// Starts at linebuflen and not behind the NUL: the function may use the whole length it
		// was given, and only bytes beyond that must be unchanged.
		for (size_t i = r.linebuflen; i < sizeof(line); i++)
			ok = ok && static_cast<unsigned char>(line[i]) == GUARD;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "hex_dump_to_buffer(+%u, %u, %d, %d, %u, %d) = \"%s\", want \"%s\"",
				r.off, r.len, r.rowsize, r.groupsize, r.linebuflen, r.ascii, line, r.want);
	}
}

void print_hex_dump_walks_rows(ktest_ctx* t)
{
	// The lines go to the log at debug level; this checks that every
	// prefix type runs through.
	print_hex_dump_bytes("ktest: ", DUMP_PREFIX_NONE, dump_data, sizeof(dump_data));
	// 20 bytes in rows of 16 make two lines, the second with just 4 bytes.
	print_hex_dump(KERN_DEBUG, "ktest: ", DUMP_PREFIX_ADDRESS, 16, 4, dump_data, 20, true);
	print_hex_dump(KERN_DEBUG, "ktest: ", DUMP_PREFIX_OFFSET, 32, 2, dump_data, 32, false);
	// No text is compared here. Getting to this point without a fault is the whole result of the
	// test.
	KT_EXPECT(t, true);
}

} // namespace

// The tests sit in the unnamed namespace, so this list is what connects them to the runner; a new
// test has to be added here to be run.
KTEST_SUITE(vsprintf,
	KTEST_CASE(characters_and_strings),
	KTEST_CASE(integer_conversions),
	KTEST_CASE(length_qualifiers),
	KTEST_CASE(unknown_conversions),
	KTEST_CASE(pointer_extensions),
	KTEST_CASE(trace_id_instead_of_the_address),
	KTEST_CASE(symbol_of_code_address),
	KTEST_CASE(count_stores),
	KTEST_CASE(bounds_and_return_values),
	KTEST_CASE(va_list_variants),
	KTEST_CASE(size_with_sign_bit_is_refused),
	KTEST_CASE(sprintf_with_wrapping_end),
	KTEST_CASE(decimal_all_five_digit_values),
	KTEST_CASE(decimal_64bit_values),
	KTEST_CASE(kasprintf_exact_text),
	KTEST_CASE(simple_conversions),
	KTEST_CASE(strict_conversions),
	KTEST_CASE(sscanf_numbers),
	KTEST_CASE(sscanf_text_and_skips),
	KTEST_CASE(sscanf_count_positions),
	KTEST_CASE(sscanf_failed_conversion_does_not_store_trailing_n),
	KTEST_CASE(hex_dump_lines),
	KTEST_CASE(print_hex_dump_walks_rows));
