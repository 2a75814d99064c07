// Bit searches, bitmap operations, regions, remapping and the text forms.
#include <asm/page.h>
#include <asm/thread_info.h>
#include <zuvex/bitmap.h>
#include <zuvex/bitrev.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/vmalloc.h>

namespace {


// Sets the bits of a list ending in -1.
void set_bits(unsigned long* map, unsigned words, const int* bits)
{
	memset(map, 0, words * sizeof(long));
	for (; *bits >= 0; bits++)
		__set_bit(*bits, map);
}

void test_find_bit(ktest_ctx* t)
{
	unsigned long m[3] = {};
	__set_bit(40, m);
	KT_EXPECT_EQ(t, find_next_bit(m, 64, 0), 40);
	KT_EXPECT_EQ(t, find_next_bit(m, 40, 0), 40);
	KT_EXPECT_EQ(t, find_next_bit(m, 41, 0), 40);
	KT_EXPECT_EQ(t, find_next_bit(m, 64, 41), 64);
	KT_EXPECT_EQ(t, find_next_bit(m, 64, 64), 64);
	KT_EXPECT_EQ(t, find_next_bit(m, 64, 1000), 64);
	KT_EXPECT_EQ(t, find_first_bit(m, 96), 40);
	KT_EXPECT_EQ(t, find_first_zero_bit(m, 96), 0);
	m[0] = ~0ul;
	m[1] = ~0ul;
	KT_EXPECT_EQ(t, find_first_zero_bit(m, 96), 64);
	KT_EXPECT_EQ(t, find_first_zero_bit(m, 50), 50);
	KT_EXPECT_EQ(t, find_next_zero_bit(m, 96, 70), 70);
	// Garbage above the bit count is not found.
	unsigned long g[1] = { 0xffff0000 };
	KT_EXPECT_EQ(t, find_first_bit(g, 16), 16);
	KT_EXPECT_EQ(t, find_first_bit(g, 17), 16);
}

void test_hweight_bitrev(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, hweight32(0), 0);
	KT_EXPECT_EQ(t, hweight32(0xffffffff), 32);
	KT_EXPECT_EQ(t, hweight32(0x80000001), 2);
	KT_EXPECT_EQ(t, hweight16(0xf0f0f), 8);
	KT_EXPECT_EQ(t, hweight8(0x1ff), 8);
	KT_EXPECT_EQ(t, hweight64(0xffffffff00000001ull), 33);
	for (u32 x = 1; x; x <<= 1)
		KT_EXPECT_EQ(t, hweight32(x - 1), __builtin_popcount(x - 1));
	KT_EXPECT_EQ(t, bitrev8(0x01), 0x80);
	KT_EXPECT_EQ(t, bitrev8(0x35), 0xac);
	KT_EXPECT_EQ(t, bitrev16(0x0001), 0x8000);
	KT_EXPECT_EQ(t, bitrev16(0x1234), 0x2c48);
	KT_EXPECT_EQ(t, bitrev32(0x00000001), 0x80000000u);
	KT_EXPECT_EQ(t, bitrev32(0x12345678), 0x1e6a2c48u);
	for (unsigned b = 0; b < 256; b++)
		KT_EXPECT_EQ(t, bitrev8(bitrev8(b)), b);
}

void test_bit_ops(ktest_ctx* t)
{
	unsigned long m[2] = {};
	set_bit(33, m);
	KT_EXPECT_EQ(t, m[1], 2);
	KT_EXPECT(t, test_and_set_bit(33, m));
	KT_EXPECT(t, !test_and_set_bit(0, m));
	change_bit(63, m);
	KT_EXPECT_EQ(t, m[1], 0x80000002u);
	KT_EXPECT(t, test_and_clear_bit(63, m));
	KT_EXPECT(t, !test_and_clear_bit(63, m));
	clear_bit(0, m);
	KT_EXPECT_EQ(t, m[0], 0);
	KT_EXPECT(t, test_bit(33, m) && !test_bit(32, m));
	KT_EXPECT_EQ(t, ffs(0), 0);
	KT_EXPECT_EQ(t, ffs(0x18), 4);
	KT_EXPECT_EQ(t, fls(0x18), 5);
	KT_EXPECT_EQ(t, fls(-1), 32);
	KT_EXPECT_EQ(t, __ffs(0x80000000ul), 31);
	KT_EXPECT_EQ(t, ffz(0x7ful), 7);
}

// The unlocked set and clear of a bit known only at run time change that
// one bit of the array, whatever word it is in, and no neighbour: each
// bit of a table of positions is set on a clear array and cleared on a
// full one, with words on both sides as guards.
void unlocked_bit_forms_change_only_their_bit(ktest_ctx* t)
{
	static const unsigned bits[] = { 0, 1, 7, 30, 31, 32, 33, 63, 64, 95, 96, 127, 128, 200, 255 };
	constexpr unsigned WORDS = 10;
	for (unsigned b : bits) {
		// Through a volatile read, so that the run-time forms are the
		// ones tested.
		volatile unsigned vb = b;
		unsigned nr = vb;
		unsigned long m[WORDS] = {};
		__set_bit(nr, m + 1);
		unsigned long f[WORDS];
		memset(f, 0xff, sizeof(f));
		__clear_bit(nr, f + 1);
		unsigned wrong = 0;
		for (unsigned w = 0; w < WORDS; w++) {
			unsigned long want = (w == 1 + b / 32) ? 1ul << (b % 32) : 0;
			wrong += m[w] != want;
			wrong += f[w] != ~want;
		}
		if (wrong)
			printk("bit %u: %u words wrong\n", b, wrong);
		KT_EXPECT_EQ(t, wrong, 0);
		KT_EXPECT(t, test_bit(nr, m + 1) && !test_bit(nr, f + 1));
	}
}

void test_whole_bitmap_ops(ktest_ctx* t)
{
	// 40-bit maps with junk in the unused top of the last word.
	constexpr int B = 40;
	unsigned long a[2] = { 0x0000000f, 0xffffff01 }, b[2] = { 0x00000003, 0xffffff01 }, d[2];
	KT_EXPECT(t, !__bitmap_empty(a, B));
	unsigned long e[2] = { 0, 0xffffff00 };
	KT_EXPECT(t, __bitmap_empty(e, B));
	unsigned long f[2] = { ~0ul, 0x000000ff };
	KT_EXPECT(t, __bitmap_full(f, B));
	f[1] = 0xff00007f;
	KT_EXPECT(t, !__bitmap_full(f, B));
	unsigned long a2[2] = { 0x0000000f, 0x00000001 };
	KT_EXPECT(t, __bitmap_equal(a, a2, B));
	KT_EXPECT(t, __bitmap_subset(b, a, B) && !__bitmap_subset(a, b, B));
	KT_EXPECT(t, __bitmap_intersects(a, b, B));
	KT_EXPECT(t, !__bitmap_intersects(a, e, B));
	KT_EXPECT_EQ(t, __bitmap_weight(a, B), 5);
	__bitmap_complement(d, a, B);
	KT_EXPECT_EQ(t, d[0], 0xfffffff0u);
	KT_EXPECT_EQ(t, d[1], 0x000000feu);
	__bitmap_andnot(d, a, b, B);
	KT_EXPECT_EQ(t, d[0], 0xc);
	__bitmap_xor(d, a, b, B);
	KT_EXPECT_EQ(t, d[0], 0xc);
	__bitmap_or(d, a, b, B);
	KT_EXPECT_EQ(t, d[0], 0xf);
	__bitmap_and(d, a, b, B);
	KT_EXPECT_EQ(t, d[0], 0x3);
}

void test_shifts(ktest_ctx* t)
{
	// Shifts against a bit-by-bit model, for several counts.
	constexpr int B = 70;
	static const int shifts[] = { 0, 1, 5, 31, 32, 33, 64, 69, 70, 100, 200 };
	unsigned long src[3] = { 0x80000001, 0x12345678, 0x3f }, l[3], r[3];
	for (int s : shifts) {
		__bitmap_shift_left(l, src, s, B);
		__bitmap_shift_right(r, src, s, B);
		for (int i = 0; i < B; i++) {
			bool wl = i - s >= 0 && test_bit(i - s, src);
			bool wr = i + s < B && test_bit(i + s, src);
			if (test_bit(i, l) != wl || test_bit(i, r) != wr) {
				ktest_fail(t, __FILE__, __LINE__, "shift %d bit %d: left %d/%d right %d/%d", s, i,
					test_bit(i, l), wl, test_bit(i, r), wr);
				break;
			}
		}
		KT_EXPECT_EQ(t, l[2] & ~BITMAP_LAST_WORD_MASK(B), 0);
	}
}

void test_regions(ktest_ctx* t)
{
	unsigned long m[4] = {};
	__set_bit(1, m);
	KT_EXPECT_EQ(t, bitmap_find_free_region(m, 16, 2), 4);
	KT_EXPECT_EQ(t, m[0], 0xf2);
	KT_EXPECT_EQ(t, bitmap_find_free_region(m, 16, 3), 8);
	KT_EXPECT_EQ(t, bitmap_find_free_region(m, 16, 3), -ENOMEM);
	KT_EXPECT_EQ(t, bitmap_find_free_region(m, 16, 0), 0);
	// Regions spanning words.
	KT_EXPECT_EQ(t, bitmap_find_free_region(m, 128, 6), 64);
	KT_EXPECT_EQ(t, m[2], ~0ul);
	KT_EXPECT_EQ(t, m[3], ~0ul);
	KT_EXPECT_EQ(t, bitmap_allocate_region(m, 64, 0), -EBUSY);
	bitmap_release_region(m, 64, 6);
	KT_EXPECT_EQ(t, m[2] | m[3], 0);
	KT_EXPECT_EQ(t, bitmap_allocate_region(m, 96, 5), 0);
	KT_EXPECT_EQ(t, m[3], ~0ul);
	KT_EXPECT_EQ(t, bitmap_allocate_region(m, 16, 4), 0);
	KT_EXPECT_EQ(t, m[0], 0xfffffff3u);
	KT_EXPECT_EQ(t, bitmap_allocate_region(m, 0, 2), -EBUSY);
	KT_EXPECT_EQ(t, m[0], 0xfffffff3u);
}

void test_remap(ktest_ctx* t)
{
	constexpr int B = 32;
	unsigned long src = 0, dst = 0, old = 0, nw = 0, rel = 0;
	// old = {4,5,6}, new = {10,11}: rank 0->10, 1->11, 2->10 (mod weight).
	old = 0x70;
	nw = 0xc00;
	KT_EXPECT_EQ(t, bitmap_bitremap(4, &old, &nw, B), 10);
	KT_EXPECT_EQ(t, bitmap_bitremap(6, &old, &nw, B), 10);
	KT_EXPECT_EQ(t, bitmap_bitremap(5, &old, &nw, B), 11);
	KT_EXPECT_EQ(t, bitmap_bitremap(7, &old, &nw, B), 7);
	unsigned long none = 0;
	KT_EXPECT_EQ(t, bitmap_bitremap(5, &old, &none, B), 5);
	src = 0x1 | 0x20 | 0x40;   // 0 (not in old: kept), 5, 6
	bitmap_remap(&dst, &src, &old, &nw, B);
	KT_EXPECT_EQ(t, dst, 0x1u | 0x400u | 0x800u);
	// onto: the n-th set bit of relmap for each set n of src.
	rel = 0x50a;   // set bits 1, 3, 8, 10
	src = 0x5;     // ranks 0 and 2
	bitmap_onto(&dst, &src, &rel, B);
	KT_EXPECT_EQ(t, dst, 0x102u);
	src = 0x81;    // 0 and 7, fold by 4 -> 0 and 3
	bitmap_fold(&dst, &src, 4, B);
	KT_EXPECT_EQ(t, dst, 0x9u);
	// Same source and destination: nothing happens.
	dst = 0x1234;
	bitmap_fold(&dst, &dst, 4, B);
	KT_EXPECT_EQ(t, dst, 0x1234u);
}

void test_hex_print(ktest_ctx* t)
{
	static const struct { int bits; int set[4]; const char* text; } cases[] = {
		{ 64, { 0, 33, -1 }, "00000002,00000001" },
		{ 1, { 0, -1 }, "1" },
		{ 36, { 35, 0, -1 }, "8,00000001" },
		{ 32, { 31, -1 }, "80000000" },
		{ 8, { -1 }, "00" },
		{ 96, { 95, -1 }, "80000000,00000000,00000000" },
	};
	for (const auto& c : cases) {
		unsigned long m[3];
		set_bits(m, 3, c.set);
		char buf[64];
		int n = bitmap_scnprintf(buf, sizeof(buf), m, c.bits);
		KT_EXPECT_STREQ(t, buf, c.text);
		KT_EXPECT_EQ(t, n, strlen(c.text));
	}
	unsigned long m[2] = { 1, 2 };
	char small[6];
	KT_EXPECT_EQ(t, bitmap_scnprintf(small, sizeof(small), m, 64), 5);
	KT_EXPECT_STREQ(t, small, "00000");
}

void test_hex_parse(ktest_ctx* t)
{
	static const struct { const char* text; int bits; int ret; u32 w0, w1; } cases[] = {
		{ "1,00000000", 64, 0, 0, 1 },
		{ "0,0,1", 64, 0, 1, 0 },
		{ "  ff ", 64, 0, 0xff, 0 },
		{ "deadBEEF,1", 64, 0, 1, 0xdeadbeef },
		{ "1 0", 64, -EINVAL, 0, 0 },
		{ "123456789", 64, -EOVERFLOW, 0, 0 },
		{ "", 64, -EINVAL, 0, 0 },
		{ "1,", 64, 0, 1, 0 },	// nothing after the comma: done
		{ ",1", 64, -EINVAL, 0, 0 },
		{ "xyz", 64, -EINVAL, 0, 0 },
		{ "1ff", 8, -EOVERFLOW, 0, 0 },
		{ "ff", 8, 0, 0xff, 0 },
		{ "1,0,0", 64, -EOVERFLOW, 0, 0 },
	};
	for (const auto& c : cases) {
		unsigned long m[2] = { 0x5a5a5a5a, 0xa5a5a5a5 };
		int r = bitmap_parse(c.text, strlen(c.text), m, c.bits);
		if (r != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "'%s': %d, want %d", c.text, r, c.ret);
		else if (!r && (m[0] != c.w0 || (c.bits > 32 && m[1] != c.w1)))
			ktest_fail(t, __FILE__, __LINE__, "'%s': %08lx,%08lx", c.text, m[1], m[0]);
	}
	// The length bounds the text, a NUL inside ends it.
	unsigned long m[2];
	KT_EXPECT_EQ(t, bitmap_parse("12,34", 2, m, 64), 0);
	KT_EXPECT_EQ(t, m[0], 0x12);
	// Print and parse round trip.
	unsigned long a[3] = { 0x89abcdef, 0x01234567, 0x1f }, b[3];
	char buf[64];
	bitmap_scnprintf(buf, sizeof(buf), a, 70);
	KT_EXPECT_EQ(t, bitmap_parse(buf, strlen(buf), b, 70), 0);
	KT_EXPECT(t, bitmap_equal(a, b, 70));
}

void test_list_forms(ktest_ctx* t)
{
	static const struct { const char* text; int bits; int ret; const char* printed; } cases[] = {
		{ "0-3,8", 64, 0, "0-3,8" },
		{ "8,0-3", 64, 0, "0-3,8" },
		{ "5", 64, 0, "5" },
		{ "1,2,3\n", 64, 0, "1-3" },
		{ "0-63", 64, 0, "0-63" },
		{ "31-32,62", 64, 0, "31-32,62" },
		{ "3-1", 64, -EINVAL, nullptr },
		{ "64", 64, -ERANGE, nullptr },
		{ "0-64", 64, -ERANGE, nullptr },
		{ "", 64, -EINVAL, nullptr },
		{ "1-", 64, -EINVAL, nullptr },
		{ "-1", 64, -EINVAL, nullptr },
		{ "1,,2", 64, -EINVAL, nullptr },
		{ "a", 64, -EINVAL, nullptr },
	};
	for (const auto& c : cases) {
		unsigned long m[2];
		int r = bitmap_parselist(c.text, m, c.bits);
		if (r != c.ret) {
			ktest_fail(t, __FILE__, __LINE__, "'%s': %d, want %d", c.text, r, c.ret);
			continue;
		}
		if (!c.printed)
			continue;
		char buf[64];
		int n = bitmap_scnlistprintf(buf, sizeof(buf), m, c.bits);
		KT_EXPECT_STREQ(t, buf, c.printed);
		KT_EXPECT_EQ(t, n, strlen(c.printed));
	}
	unsigned long empty[2] = {};
	char buf[8] = "junk";
	KT_EXPECT_EQ(t, bitmap_scnlistprintf(buf, sizeof(buf), empty, 64), 0);
	KT_EXPECT_STREQ(t, buf, "");
	KT_EXPECT_EQ(t, bitmap_scnlistprintf(buf, 0, empty, 64), 0);
}

void test_parse_user(ktest_ctx* t)
{
	// The text ends right below an unmapped guard page.
	char* area = static_cast<char*>(vmalloc(PAGE_SIZE));
	KT_ASSERT(t, area);
	char* end = area + PAGE_SIZE;
	memcpy(end - 9, "ff,0000a5", 9);
	unsigned long map[2];
	{
		// The kernel's own limit: the text reads like any other.
		addr_limit_guard k(KERNEL_DS);
		KT_EXPECT_EQ(t, bitmap_parse_user(ktest_kbuf<const char>(end - 9), 9, map, 64), 0);
		KT_EXPECT_EQ(t, map[0], 0xa5ul);   // 32-bit chunks, the last one lowest
		KT_EXPECT_EQ(t, map[1], 0xfful);
		// One character more runs into the guard page.
		KT_EXPECT_EQ(t, bitmap_parse_user(ktest_kbuf<const char>(end - 9), 10, map, 64), -EFAULT);
	}
	{
		// Under the user limit a kernel address is refused before any read.
		addr_limit_guard u(USER_DS);
		KT_EXPECT_EQ(t, bitmap_parse_user(ktest_kbuf<const char>(end - 9), 9, map, 64), -EFAULT);
	}
	vfree(area);
}

} // namespace

KTEST_SUITE(bitmap,
	KTEST_CASE(test_find_bit),
	KTEST_CASE(test_hweight_bitrev),
	KTEST_CASE(test_bit_ops),
	KTEST_CASE(unlocked_bit_forms_change_only_their_bit),
	KTEST_CASE(test_whole_bitmap_ops),
	KTEST_CASE(test_shifts),
	KTEST_CASE(test_regions),
	KTEST_CASE(test_remap),
	KTEST_CASE(test_hex_print),
	KTEST_CASE(test_hex_parse),
	KTEST_CASE(test_list_forms),
	KTEST_CASE(test_parse_user));
