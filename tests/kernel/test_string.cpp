// String and memory routines and the character-class table.
#include <asm/page.h>
#include <zuvex/ctype.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "ktest_util.h"

namespace {

using ktest_util::GUARD;
using ktest_util::fill;

// Bytes that no routine under test produced: a simple pattern, distinct
// from the guard.
unsigned char pattern(size_t i) { return static_cast<unsigned char>(i * 7 + 1); }

// Checks each of the 256 table entries against a list of inclusive ranges that share one mask. A
// wrong entry is reported with its index, and the loop goes on, so one run shows all the bad
// entries.
void ctype_table_rows(ktest_ctx* t)
{
	struct row { int lo, hi; unsigned char mask; };
	static const row rows[] = {
		{0, 8, 0x08}, {9, 13, 0x28}, {14, 31, 0x08}, {32, 32, 0xa0}, {33, 47, 0x10},
		{48, 57, 0x04}, {58, 64, 0x10}, {65, 70, 0x41}, {71, 90, 0x01}, {91, 96, 0x10},
		{97, 102, 0x42}, {103, 122, 0x02}, {123, 126, 0x10}, {127, 127, 0x08},
		{128, 159, 0x00}, {160, 160, 0xa0}, {161, 191, 0x10}, {192, 214, 0x01},
		{215, 215, 0x10}, {216, 222, 0x01}, {223, 246, 0x02}, {247, 247, 0x10},
		{248, 255, 0x02},
	};
	// Counts the entries visited over all rows. The ranges ascend without overlap, so a total of
	// 256 proves that no character was left out, for example by an edit that shortens a row.
	int covered = 0;
	for (const row& r : rows) {
		for (int c = r.lo; c <= r.hi; c++, covered++)
			if (_ctype[c] != r.mask)
				ktest_fail(t, __FILE__, __LINE__, "_ctype[%d] = %#x, want %#x", c, _ctype[c], r.mask);
	}
	KT_EXPECT_EQ(t, covered, 256);
}

// Each row gives a character with its lower and upper form; characters without a partner must come
// back unchanged from both calls. 0xd7 and 0xf7 are 32 apart like a letter pair, yet are signs and
// must not fold, and the same holds for the pair 0xdf and 0xff.
void ctype_case_folding(ktest_ctx* t)
{
	struct row { int c, lower, upper; };
	static const row rows[] = {
		{'A', 'a', 'A'}, {'z', 'z', 'Z'}, {'0', '0', '0'}, {'@', '@', '@'}, {'[', '[', '['},
		{0xc0, 0xe0, 0xc0}, {0xe0, 0xe0, 0xc0}, {0xde, 0xfe, 0xde}, {0xd7, 0xd7, 0xd7},
		{0xf7, 0xf7, 0xf7}, {0xdf, 0xdf, 0xdf}, {0xff, 0xff, 0xff}, {0xa0, 0xa0, 0xa0},
	};
	for (const row& r : rows) {
		if (tolower(r.c) != r.lower || toupper(r.c) != r.upper)
			ktest_fail(t, __FILE__, __LINE__, "%#x: tolower %#x toupper %#x, want %#x %#x",
				r.c, tolower(r.c), toupper(r.c), r.lower, r.upper);
	}
	// Signed chars index the table by their unsigned value.
	KT_EXPECT_EQ(t, tolower(static_cast<char>(0xc0)), 0xe0);
	// The hard space 0xa0 is both white space and printable, while 0x85 from the upper control
	// range is not printable.
	KT_EXPECT(t, isspace('\t') && isspace(' ') && isspace(0xa0) && !isspace('x'));
	KT_EXPECT(t, isprint(' ') && isprint(0xa0) && !isprint('\n') && !isprint(0x85));
	KT_EXPECT(t, isxdigit('F') && isxdigit('f') && !isxdigit('g') && isalnum('7'));
}

// Runs every combination of four source offsets, four destination offsets and lengths 0 to 40, so
// that unaligned heads and tails of a word-wise copy are all met. The whole destination is
// compared after each copy, which catches stray writes on either side as well as wrong data.
void memcpy_lengths_and_alignments(ktest_ctx* t)
{
	unsigned char src[64], dst[80];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = pattern(i);
	for (size_t so = 0; so < 4; so++) {
		for (size_t doff = 0; doff < 4; doff++) {
			for (size_t n = 0; n <= 40; n++) {
				fill(dst, sizeof(dst), GUARD);
				// The copy starts at least 8 bytes into dst and ends at byte 51 at the latest (8 +
				// 3 + 40), so guard bytes remain on both sides of it.
				void* r = memcpy(dst + 8 + doff, src + so, n);
				bool ok = r == dst + 8 + doff;
				for (size_t i = 0; i < sizeof(dst); i++) {
					// With doff 1 and n 3, bytes 9 to 11 are inside and byte 9 must equal src[so];
					// all others must still hold the guard.
					bool inside = i >= 8 + doff && i < 8 + doff + n;
					unsigned char want = inside ? src[so + i - 8 - doff] : GUARD;
					ok = ok && dst[i] == want;
				}
				if (!ok)
					ktest_fail(t, __FILE__, __LINE__, "memcpy src+%u dst+%u n=%u", so, doff, n);
			}
		}
	}
}

// Reference result of a move: copy through a separate buffer.
void memmove_case(ktest_ctx* t, size_t from, size_t to, size_t n)
{
	unsigned char buf[96], want[96], tmp[96];
	// Over 96 bytes the pattern never repeats a value, so a byte moved to the wrong place cannot
	// pass for the right one.
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = want[i] = pattern(i);
	// The source is saved in full before want is written; copying directly within want would
	// corrupt overlapping cases in the reference too.
	for (size_t i = 0; i < n; i++)
		tmp[i] = want[from + i];
	for (size_t i = 0; i < n; i++)
		want[to + i] = tmp[i];
	void* r = memmove(buf + to, buf + from, n);
	bool ok = r == buf + to;
	// Compares the whole buffer, so bytes outside the destination must keep their pattern.
	for (size_t i = 0; i < sizeof(buf); i++)
		ok = ok && buf[i] == want[i];
	if (!ok)
		ktest_fail(t, __FILE__, __LINE__, "memmove from %u to %u n=%u", from, to, n);
}

void memmove_overlap_both_directions(ktest_ctx* t)
{
	// The largest length is 47, so the moves between 0 and 48 below stay disjoint, and the
	// furthest write ends at byte 95 of 96.
	static const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 31, 32, 33, 47};
	static const size_t shifts[] = {1, 2, 3, 4, 5, 8, 17};
	for (size_t n : lengths) {
		// Regions overlap only when the shift is smaller than the length: 13 bytes moved by 5
		// overlap, moved by 17 they do not.
		for (size_t d : shifts) {
			memmove_case(t, 20, 20 + d, n);	// dst above src: backwards
			memmove_case(t, 20 + d, 20, n);	// dst below src: forwards
		}
		// Source and destination are the same, so nothing may change.
		memmove_case(t, 20, 20, n);
		memmove_case(t, 0, 48, n);	// disjoint
		memmove_case(t, 48, 0, n);
	}
}

// The backward copy sets the direction flag; every later string
// instruction in the kernel assumes it is clear again.
void memmove_backwards_leaves_direction_flag_clear(ktest_ctx* t)
{
	char buf[16] = "abcdefgh";
	// The destination starts 2 bytes into the 6-byte source. A forward copy would overwrite c and
	// d before reading them and give "abababab" instead of "ababcdef".
	memmove(buf + 2, buf, 6);
	unsigned long flags;
	// Reads EFLAGS right after the move, before another routine could clear the flag. Bit 10, mask
	// 0x400, is the direction flag.
	asm volatile("pushfl; popl %0" : "=r"(flags));
	KT_EXPECT_EQ(t, flags & 0x400, 0);
	KT_EXPECT(t, !memcmp(buf, "ababcdef", 8));
}

// Every start alignment and every remainder of the double-word stores.
void memset_low_byte_and_bounds(ktest_ctx* t)
{
	static const size_t lengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 18, 19, 20, 31, 64, 67};
	unsigned char buf[80];
	for (size_t at = 0; at < 4; at++)
		for (size_t n : lengths) {
			fill(buf, sizeof(buf), GUARD);
			// The fill value is wider than a byte on purpose: only its low byte 0x34 may be
			// stored, including in stores wider than a byte.
			void* r = memset(buf + 4 + at, 0x1234, n);
			bool ok = r == buf + 4 + at;
			// The furthest fill ends at byte 74 (4 + 3 + 67) of 80, so guard bytes follow even the
			// longest one.
			for (size_t i = 0; i < sizeof(buf); i++)
				ok = ok && buf[i] == ((i >= 4 + at && i < 4 + at + n) ? 0x34 : GUARD);
			if (!ok)
				ktest_fail(t, __FILE__, __LINE__, "memset at %u n=%u", at, n);
		}
}

// The page routines write the whole page and nothing next to it.
void page_clear_and_copy(ktest_ctx* t)
{
	// Page 1 is the target and page 2 the source; pages 0 and 3 hold guard bytes to catch writes
	// below the target and above the source. Static storage keeps the four pages off the stack.
	static unsigned char pages[4 * PAGE_SIZE] __attribute__((aligned(4096)));
	fill(pages, sizeof(pages), GUARD);
	for (size_t i = 0; i < PAGE_SIZE; i++)
		pages[2 * PAGE_SIZE + i] = pattern(i);
	clear_page(pages + PAGE_SIZE);
	bool ok = true;
	for (size_t i = 0; i < PAGE_SIZE; i++)
		ok = ok && pages[PAGE_SIZE + i] == 0 && pages[i] == GUARD && pages[3 * PAGE_SIZE + i] == GUARD;
	KT_EXPECT(t, ok);
	copy_page(pages + PAGE_SIZE, pages + 2 * PAGE_SIZE);
	ok = true;
	// The target is compared with the pattern itself, not with page 2, so damage done to the
	// source by the earlier clear would show here as well.
	for (size_t i = 0; i < PAGE_SIZE; i++)
		ok = ok && pages[PAGE_SIZE + i] == pattern(i) && pages[i] == GUARD && pages[3 * PAGE_SIZE + i] == GUARD;
	KT_EXPECT(t, ok);
}

// Each block refills the buffer with guard bytes first, so the byte just past the expected write
// tells whether the routine stopped in time.
void copy_routines(ktest_ctx* t)
{
	char buf[16];

	fill(buf, sizeof(buf), GUARD);
	KT_EXPECT(t, strcpy(buf, "hello") == buf);
	KT_EXPECT(t, !memcmp(buf, "hello\0", 6) && static_cast<unsigned char>(buf[6]) == GUARD);

	// Short source: the rest of n is filled with NULs.
	fill(buf, sizeof(buf), GUARD);
	KT_EXPECT(t, strncpy(buf, "ab", 5) == buf);
	KT_EXPECT(t, !memcmp(buf, "ab\0\0\0", 5) && static_cast<unsigned char>(buf[5]) == GUARD);

	// Long source: exactly n bytes and no NUL.
	fill(buf, sizeof(buf), GUARD);
	strncpy(buf, "abcdef", 3);
	KT_EXPECT(t, !memcmp(buf, "abc", 3) && static_cast<unsigned char>(buf[3]) == GUARD);

	fill(buf, sizeof(buf), GUARD);
	// The source has exactly n characters, so its NUL does not fit and byte 3 keeps the guard.
	// Callers of strncpy must not count on a terminator in this case.
	strncpy(buf, "abc", 3);
	KT_EXPECT(t, !memcmp(buf, "abc", 3) && static_cast<unsigned char>(buf[3]) == GUARD);

	fill(buf, sizeof(buf), GUARD);
	// A count of zero writes nothing, not even a NUL.
	strncpy(buf, "abc", 0);
	KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[0]), GUARD);
}

void concatenation(ktest_ctx* t)
{
	char buf[16];

	fill(buf, sizeof(buf), GUARD);
	strcpy(buf, "ab");
	KT_EXPECT(t, strcat(buf, "cde") == buf);
	KT_EXPECT_STREQ(t, buf, "abcde");
	// The result takes bytes 0 to 4 and its NUL byte 5, so byte 6 is the first that must be
	// untouched.
	KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[6]), GUARD);

	struct row { const char* dst; const char* src; size_t n; const char* want; };
	static const row rows[] = {
		{"ab", "cdef", 2, "abcd"},
		{"ab", "cd", 10, "abcd"},
		{"ab", "cd", 0, "ab"},
		{"", "xyz", 3, "xyz"},
		{"", "xyz", 1, "x"},
		{"abc", "", 4, "abc"},
	};
	for (const row& r : rows) {
		fill(buf, sizeof(buf), GUARD);
		strcpy(buf, r.dst);
		// The count limits the characters taken from src, not the size of the buffer, and the NUL
		// comes on top. Appending "cdef" to "ab" with n 2 gives "abcd" and may touch 5 bytes, so
		// the guard check starts at byte 5.
		char* ret = strncat(buf, r.src, r.n);
		size_t dlen = strlen(r.dst);
		// At most n characters and the NUL may be written.
		size_t bound = dlen + r.n + 1;
		bool ok = ret == buf && !strcmp(buf, r.want);
		for (size_t i = bound; i < sizeof(buf); i++)
			ok = ok && static_cast<unsigned char>(buf[i]) == GUARD;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "strncat(\"%s\", \"%s\", %u) = \"%s\"", r.dst, r.src, r.n, buf);
	}
}

void comparisons(ktest_ctx* t)
{
	// cmp is the strcmp result and ncmp the strncmp result for the first n bytes. They differ
	// where the strings part beyond n: "abcx" and "abcy" with n 3 give -1 and 0.
	struct row { const char* a; const char* b; size_t n; int cmp; int ncmp; };
	// strcmp gives exactly -1, 0 or 1; bytes compare unsigned.
	static const row rows[] = {
		{"a", "b", 1, -1, -1},
		{"b", "a", 1, 1, 1},
		{"abc", "abc", 3, 0, 0},
		{"", "", 5, 0, 0},
		{"ab", "abc", 3, -1, -1},
		{"abc", "ab", 3, 1, 1},
		{"\x80", "\x01", 1, 1, 1},
		{"abcx", "abcy", 3, -1, 0},
		{"abc", "abd", 3, -1, -1},
		{"abc", "xyz", 0, -1, 0},
		{"az", "ba", 1, -1, -1},
	};
	for (const row& r : rows) {
		int c = strcmp(r.a, r.b), nc = strncmp(r.a, r.b, r.n);
		if (c != r.cmp || nc != r.ncmp)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" vs \"%s\" (n=%u): strcmp %d strncmp %d",
				r.a, r.b, r.n, c, nc);
	}
	// strncmp stops after a NUL both strings share.
	KT_EXPECT_EQ(t, strncmp("ab\0x", "ab\0y", 4), 0);
	KT_EXPECT_EQ(t, strcmp("a\0x", "a\0y"), 0);

	// memcmp returns the difference, not the sign, and is not stopped by NUL.
	static const unsigned char x[] = {0x10, 0x00, 0x05}, y[] = {0x01, 0x00, 0x06};
	// The first bytes already differ: 0x10 - 0x01 is 15. Skipping them, as done below, compares
	// equal zeros first and then 5 - 6, which gives -1.
	KT_EXPECT_EQ(t, memcmp(x, y, 3), 15);
	KT_EXPECT_EQ(t, memcmp(y, x, 3), -15);
	KT_EXPECT_EQ(t, memcmp(x + 1, y + 1, 2), -1);
	// Bytes count as unsigned: 1 - 255 is -254, where signed bytes would give 2.
	KT_EXPECT_EQ(t, memcmp("\x01", "\xff", 1), -254);
	KT_EXPECT_EQ(t, memcmp("ab\0c", "ab\0d", 4), 'c' - 'd');
	KT_EXPECT_EQ(t, memcmp("abc", "abd", 2), 0);
	KT_EXPECT_EQ(t, memcmp("abc", "xyz", 0), 0);
}

// The expected values are differences of the lower-cased bytes, not just signs. When one string
// ends first, its NUL takes part: "abc" against "ab" gives 'c' - 0.
void case_insensitive_comparisons(ktest_ctx* t)
{
	struct row { const char* a; const char* b; size_t n; int nicmp; int casecmp; int ncasecmp; };
	static const row rows[] = {
		{"ABC", "abd", 2, 0, 'c' - 'd', 0},
		{"ABC", "abd", 3, 'c' - 'd', 'c' - 'd', 'c' - 'd'},
		{"Hello", "hELLO", 5, 0, 0, 0},
		{"a", "B", 1, 'a' - 'b', 'a' - 'b', 'a' - 'b'},
		{"abc", "ab", 3, 'c', 'c', 'c'},
		{"ab", "abc", 3, -'c', -'c', -'c'},
		{"ABx", "abY", 3, 'x' - 'y', 'x' - 'y', 'x' - 'y'},
		{"\xc0", "\xe0", 1, 0, 0, 0},		// Latin-1 capital A grave folds
		{"\xdf", "\xff", 1, 0xdf - 0xff, 0xdf - 0xff, 0xdf - 0xff},
		{"[", "{", 1, '[' - '{', '[' - '{', '[' - '{'},	// 32 apart but not letters
		{"x", "y", 0, 0, 'x' - 'y', 0},
	};
	for (const row& r : rows) {
		int a = strnicmp(r.a, r.b, r.n), b = strcasecmp(r.a, r.b), c = strncasecmp(r.a, r.b, r.n);
		// For n 0 only strnicmp is held to a value; the strncasecmp result is compared in the rows
		// with a nonzero n.
		bool ok = a == r.nicmp && b == r.casecmp && (r.n == 0 || c == r.ncasecmp);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" vs \"%s\" n=%u: strnicmp %d strcasecmp %d strncasecmp %d",
				r.a, r.b, r.n, a, b, c);
	}
}

// The pointers are compared exactly, since "hello" holds two l: strchr must stop at index 2 and
// strrchr at index 3. A search for 0 finds the terminator at index 5 in both.
void searching(ktest_ctx* t)
{
	static const char s[] = "hello";
	KT_EXPECT(t, strchr(s, 'l') == s + 2);
	KT_EXPECT(t, strchr(s, 'h') == s);
	KT_EXPECT(t, strchr(s, 'z') == nullptr);
	KT_EXPECT(t, strchr(s, 0) == s + 5);
	KT_EXPECT(t, strchr(s, 0x100 + 'e') == s + 1);	// only the low byte counts
	KT_EXPECT(t, strrchr(s, 'l') == s + 3);
	KT_EXPECT(t, strrchr(s, 'h') == s);
	KT_EXPECT(t, strrchr(s, 'z') == nullptr);
	KT_EXPECT(t, strrchr(s, 0) == s + 5);
	KT_EXPECT(t, strrchr("", 0) != nullptr);
	KT_EXPECT(t, strrchr("", 'a') == nullptr);
	KT_EXPECT(t, strnchr(s, 3, 'l') == s + 2);
	// The first l is at index 2, just outside a limit of 2.
	KT_EXPECT(t, strnchr(s, 2, 'l') == nullptr);
	KT_EXPECT(t, strnchr(s, 10, 'o') == s + 4);
	KT_EXPECT(t, strnchr(s, 10, 0) == nullptr);	// the NUL never matches
	KT_EXPECT(t, strnchr(s, 0, 'h') == nullptr);

	static const char mem[] = {'a', 0, 'b', 'c', 'b'};
	KT_EXPECT(t, memchr(mem, 'b', 5) == mem + 2);	// not stopped by NUL
	// The c is at index 3, so a count of 3 ends right before it.
	KT_EXPECT(t, memchr(mem, 'c', 3) == nullptr);
	KT_EXPECT(t, memchr(mem, 'a', 0) == nullptr);
	KT_EXPECT(t, memchr(mem, 0x100 + 'c', 5) == mem + 3);
	char m2[5] = {'a', 0, 'b', 'c', 'b'};
	KT_EXPECT(t, memscan(m2, 'b', 5) == m2 + 2);
	KT_EXPECT(t, memscan(m2, 'z', 5) == m2 + 5);	// absent: s + n, never NULL
	KT_EXPECT(t, memscan(m2, 'a', 0) == m2);
	KT_EXPECT(t, memscan(m2, 'b', 4) == m2 + 2);
	// The b at index 2 lies outside the two bytes scanned, so this is the not-found result s + n.
	// It equals the pointer of the real match above, so a caller has to compare with the end of
	// its own range to tell them apart.
	KT_EXPECT(t, memscan(m2, 'b', 2) == m2 + 2);
}

void lengths(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, strlen(""), 0);
	KT_EXPECT_EQ(t, strlen("abc"), 3);
	static char big[300];
	fill(big, 299, 'x');
	big[299] = 0;
	KT_EXPECT_EQ(t, strlen(big), 299);
	KT_EXPECT_EQ(t, strnlen("abcdef", 3), 3);
	KT_EXPECT_EQ(t, strnlen("ab", 5), 2);
	KT_EXPECT_EQ(t, strnlen("ab", 2), 2);
	KT_EXPECT_EQ(t, strnlen("abc", 4), 3);   // the NUL is the last byte allowed
	KT_EXPECT_EQ(t, strnlen("abc", 1), 1);
	KT_EXPECT_EQ(t, strnlen("ab", 0), 0);
	KT_EXPECT_EQ(t, strnlen("", 4), 0);
	// With the largest possible limit, an end computed as s + n would wrap around; the scan must
	// still stop at the NUL.
	KT_EXPECT_EQ(t, strnlen(big, ~size_t(0)), 299);
}

// Several rows make a partial match fail late. In "mississippi" the attempt at index 1 matches
// "issi" and then fails, and the real match starts at 4, inside the part already looked at, so a
// search that skipped past it would miss it. An empty needle matches at 0, even in an empty
// string.
void substring_search(ktest_ctx* t)
{
	struct row { const char* h; const char* n; int at; };	// -1: absent
	static const row rows[] = {
		{"hello", "ll", 2}, {"hello", "", 0}, {"hello", "lo", 3}, {"hello", "low", -1},
		{"aaab", "aab", 1}, {"", "a", -1}, {"", "", 0}, {"abc", "abc", 0}, {"ab", "abc", -1},
		{"abcabd", "abd", 3}, {"xyz", "z", 2}, {"mississippi", "issip", 4},
	};
	for (const row& r : rows) {
		char* p = strstr(r.h, r.n);
		// A negative position stands for a null result; otherwise the pointer must lie exactly
		// that far into the haystack.
		bool ok = r.at < 0 ? p == nullptr : p == r.h + r.at;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "strstr(\"%s\", \"%s\") at %d, want %d", r.h, r.n,
				p ? static_cast<int>(p - r.h) : -1, r.at);
	}
}

// spn and cspn are the lengths of the leading run inside and outside the set, and brk is the index
// of the first character in the set, or -1 for none. When brk is found it equals cspn: "hello"
// with "lo" gives 2 for both.
void spans(ktest_ctx* t)
{
	struct row { const char* s; const char* set; size_t spn; size_t cspn; int brk; };
	static const row rows[] = {
		{"abcde", "abc", 3, 0, 0},
		{"abcde", "", 0, 5, -1},
		{"", "abc", 0, 0, -1},
		{"abcde", "dc", 0, 2, 2},
		{"abc", "xyz", 0, 3, -1},
		{"aabbc", "ba", 4, 0, 0},
		{"hello", "lo", 0, 2, 2},
	};
	for (const row& r : rows) {
		size_t a = strspn(r.s, r.set), b = strcspn(r.s, r.set);
		char* p = strpbrk(r.s, r.set);
		bool ok = a == r.spn && b == r.cspn && (r.brk < 0 ? !p : p == r.s + r.brk);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\"/\"%s\": strspn %u strcspn %u strpbrk %d",
				r.s, r.set, a, b, p ? static_cast<int>(p - r.s) : -1);
	}
}

void strsep_tokens(ktest_ctx* t)
{
	char buf[] = "a,b,,c d";
	char* s = buf;
	static const char* const want[] = {"a", "b", "", "c", "d"};
	for (const char* w : want) {
		// Each call ends the token by overwriting its delimiter in buf and moves s past it, so the
		// text must be writable. Either character of ", " separates, and the two adjacent commas
		// yield an empty token instead of being merged.
		char* tok = strsep(&s, ", ");
		KT_ASSERT(t, tok != nullptr);
		KT_EXPECT_STREQ(t, tok, w);
	}
	// The last token has no delimiter after it, so s becomes null, and a further call on a null s
	// returns null. That is how a token loop ends.
	KT_EXPECT(t, s == nullptr);
	KT_EXPECT(t, strsep(&s, ",") == nullptr);

	char one[] = "word";
	s = one;
	KT_EXPECT(t, strsep(&s, ",") == one);
	KT_EXPECT(t, s == nullptr);

	char empty[] = "";
	s = empty;
	// An empty string still yields one empty token before s turns null.
	KT_EXPECT(t, strsep(&s, ",") == empty);
	KT_EXPECT(t, s == nullptr);
}

// One trailing newline on either side is ignored, as when a value is written with echo. A second
// newline, or text after the newline, makes the strings differ, and case counts.
void sysfs_streq_newline(ktest_ctx* t)
{
	struct row { const char* a; const char* b; bool eq; };
	static const row rows[] = {
		{"on", "on", true}, {"on\n", "on", true}, {"on", "on\n", true}, {"on\n", "on\n", true},
		{"on\n\n", "on", false}, {"on", "on\n\n", false}, {"on", "off", false}, {"o", "on", false},
		{"on", "o", false}, {"", "\n", true}, {"\n", "", true}, {"on\nx", "on", false},
		{"", "", true}, {"On", "on", false},
	};
	for (const row& r : rows)
		if (sysfs_streq(r.a, r.b) != r.eq)
			ktest_fail(t, __FILE__, __LINE__, "sysfs_streq(%u chars, %u chars) wrong for \"%s\"",
				strlen(r.a), strlen(r.b), r.b);
}

void strstrip_edges(ktest_ctx* t)
{
	// Leading blanks are skipped by returning a + 2, and the trailing ones are cut by one NUL at
	// index 5, right after the y. The newline at index 6 stays in the buffer.
	char a[] = "  x y \n";
	char* p = strstrip(a);
	KT_EXPECT(t, p == a + 2);
	KT_EXPECT_STREQ(t, p, "x y");
	KT_EXPECT_EQ(t, a[5], '\0');
	KT_EXPECT_EQ(t, a[6], '\n');

	char empty[] = "";
	KT_EXPECT(t, strstrip(empty) == empty);

	char blanks[] = " \t\n ";
	p = strstrip(blanks);
	// For a string of blanks alone the test fixes only that the result is empty and points into
	// the buffer, not where.
	KT_EXPECT(t, *p == '\0' && p >= blanks && p < blanks + sizeof(blanks));

	char plain[] = "abc";
	KT_EXPECT(t, strstrip(plain) == plain);
	KT_EXPECT_STREQ(t, plain, "abc");

	// The z also ends the first hex escape; a hex digit in its place would become part of it.
	char hard[] = "\xa0z\xa0";	// the hard space counts as white space
	p = strstrip(hard);
	KT_EXPECT_STREQ(t, p, "z");
}

// size counts the NUL: "abcdef" fits into 7, while 6 leaves "abcde".
void strlcpy_truncation(ktest_ctx* t)
{
	struct row { const char* src; size_t size; const char* want; };
	static const row rows[] = {
		{"abcdef", 4, "abc"}, {"abcdef", 7, "abcdef"}, {"abcdef", 6, "abcde"},
		{"abcdef", 1, ""}, {"", 4, ""}, {"ab", 16, "ab"},
	};
	char buf[16];
	for (const row& r : rows) {
		fill(buf, sizeof(buf), GUARD);
		size_t ret = strlcpy(buf, r.src, r.size);
		// The return value is the full source length even when the copy was cut, so a result of
		// size or more tells the caller about truncation.
		bool ok = ret == strlen(r.src) && !strcmp(buf, r.want);
		for (size_t i = r.size; i < sizeof(buf); i++)
			ok = ok && static_cast<unsigned char>(buf[i]) == GUARD;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "strlcpy(\"%s\", %u) = %u \"%s\"", r.src, r.size, ret, buf);
	}
	fill(buf, sizeof(buf), GUARD);
	// A size of zero leaves no room even for the NUL: nothing is written, but the length still
	// comes back.
	KT_EXPECT_EQ(t, strlcpy(buf, "abcdef", 0), 6);
	KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[0]), GUARD);
}

// Unlike the count of strncat, size is that of the whole destination. With "ab" and size 5 there
// is room for two characters and the NUL, so "cdef" is cut to "cd", while the return value is the
// untruncated length 2 + 4 = 6.
void strlcat_truncation(ktest_ctx* t)
{
	struct row { const char* dst; const char* src; size_t size; const char* want; size_t ret; };
	static const row rows[] = {
		{"ab", "cdef", 5, "abcd", 6},
		{"ab", "cdef", 10, "abcdef", 6},
		{"ab", "cdef", 7, "abcdef", 6},
		{"ab", "cd", 3, "ab", 4},
		{"", "xyz", 2, "x", 3},
		{"abc", "", 4, "abc", 3},
	};
	char buf[16];
	for (const row& r : rows) {
		fill(buf, sizeof(buf), GUARD);
		strcpy(buf, r.dst);
		size_t ret = strlcat(buf, r.src, r.size);
		bool ok = ret == r.ret && !strcmp(buf, r.want);
		for (size_t i = r.size; i < sizeof(buf); i++)
			ok = ok && static_cast<unsigned char>(buf[i]) == GUARD;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "strlcat(\"%s\", \"%s\", %u) = %u \"%s\"",
				r.dst, r.src, r.size, ret, buf);
	}
}

} // namespace

// Only functions listed here are run as cases, so a new test must be added to the list too.
KTEST_SUITE(string,
	KTEST_CASE(ctype_table_rows),
	KTEST_CASE(ctype_case_folding),
	KTEST_CASE(memcpy_lengths_and_alignments),
	KTEST_CASE(memmove_overlap_both_directions),
	KTEST_CASE(memmove_backwards_leaves_direction_flag_clear),
	KTEST_CASE(memset_low_byte_and_bounds),
	KTEST_CASE(page_clear_and_copy),
	KTEST_CASE(copy_routines),
	KTEST_CASE(concatenation),
	KTEST_CASE(comparisons),
	KTEST_CASE(case_insensitive_comparisons),
	KTEST_CASE(searching),
	KTEST_CASE(lengths),
	KTEST_CASE(substring_search),
	KTEST_CASE(spans),
	KTEST_CASE(strsep_tokens),
	KTEST_CASE(sysfs_streq_newline),
	KTEST_CASE(strstrip_edges),
	KTEST_CASE(strlcpy_truncation),
	KTEST_CASE(strlcat_truncation));
