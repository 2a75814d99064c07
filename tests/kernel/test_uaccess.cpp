// User-memory access from kernel code: range checks against the address
// limit and exception-table fix-ups on faults, never an oops.
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/uaccess.h>
#include <zuvex/vmalloc.h>
#include <zuvex/preempt.h>
#include <zuvex/err.h>
#include <zuvex/slab.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/uio.h>

namespace {

// The end of a one-page vmalloc area: the page below is mapped, the
// guard page at the returned address is not.
char* mapping_end()
{
	static char* area;
	if (!area)
		area = static_cast<char*>(vmalloc(4096));
	return area ? area + 4096 : nullptr;
}

void edge_is_usable(ktest_ctx* t)
{
	char* end = mapping_end();
	KT_ASSERT(t, end);
	u8 b;
	KT_EXPECT_EQ(t, probe_kernel_read(&b, end - 1, 1), 0);
	KT_EXPECT_EQ(t, probe_kernel_read(&b, end, 1), -EFAULT);
	memset(end - 4096, 'u', 4096);
}

void get_put_user_respect_the_limit(ktest_ctx* t)
{
	static u32 word = 0x11223344;
	addr_limit_guard g(USER_DS);
	struct { unsigned long addr; int err; } cases[] = {
		{ USER_DS - 4, 0 }, { USER_DS - 3, -EFAULT }, { USER_DS, -EFAULT }, { 0xFFFFFFFE, -EFAULT },
	};
	for (auto& c : cases) {
		u32 v = 0xdead;
		int r = __get_user_4(reinterpret_cast<void*>(c.addr), &v);
		if (c.err) {
			KT_EXPECT_EQ(t, r, c.err);
			KT_EXPECT_EQ(t, v, 0);
		}
		if (c.err)
			KT_EXPECT_EQ(t, __put_user_4(1, reinterpret_cast<void*>(c.addr)), c.err);
	}
	{
		// The limit right behind a mapped word: limit - 4 reads, limit - 3 fails.
		unsigned long limit = reinterpret_cast<unsigned long>(&word) + 4;
		addr_limit_guard l(limit);
		u32 v = 0;
		KT_EXPECT_EQ(t, __get_user_4(&word, &v), 0);
		KT_EXPECT_EQ(t, v, 0x11223344);
		KT_EXPECT_EQ(t, __get_user_4(reinterpret_cast<char*>(&word) + 1, &v), -EFAULT);
		KT_EXPECT_EQ(t, v, 0);
		KT_EXPECT_EQ(t, __put_user_4(0x11223344, &word), 0);
		KT_EXPECT_EQ(t, __put_user_4(1, reinterpret_cast<char*>(&word) + 1), -EFAULT);
		KT_EXPECT_EQ(t, __put_user_8(1, &word), -EFAULT);
		KT_EXPECT_EQ(t, word, 0x11223344);
	}
	// A kernel address is not user memory under the user limit.
	u32 v = 1;
	KT_EXPECT_EQ(t, __get_user_4(&word, &v), -EFAULT);
	KT_EXPECT_EQ(t, v, 0);
	{
		addr_limit_guard k(KERNEL_DS);
		KT_EXPECT_EQ(t, __get_user_4(&word, &v), 0);
		KT_EXPECT_EQ(t, v, 0x11223344);
		KT_EXPECT_EQ(t, __put_user_4(0x55, &word), 0);
		KT_EXPECT_EQ(t, word, 0x55);
		// Wrap-around fails even with the limit lifted.
		KT_EXPECT_EQ(t, __get_user_4(reinterpret_cast<void*>(0xFFFFFFFE), &v), -EFAULT);
		u8 b = 7;
		// Unmapped: the fault is fixed up.
		KT_EXPECT_EQ(t, __get_user_1(reinterpret_cast<void*>(0xC0000000), &b), -EFAULT);
		KT_EXPECT_EQ(t, b, 0);
		KT_EXPECT_EQ(t, __put_user_8(0x1122334455667788ull, reinterpret_cast<void*>(0xC0000000)), -EFAULT);
	}
}

void block_copies_report_bytes_not_copied(ktest_ctx* t)
{
	char* end = mapping_end();
	char dst[100];
	memset(dst, 'x', sizeof(dst));
	// 40 bytes readable, the rest on an unmapped page.
	unsigned long left = copy_from_user(dst, end - 40, 100);
	KT_EXPECT_EQ(t, left, 60);
	bool zeroed = true;
	for (int i = 40; i < 100; i++)
		zeroed &= dst[i] == 0;
	KT_EXPECT(t, zeroed);
	KT_EXPECT(t, !memcmp(dst, end - 40, 40));
	// The no-zero form leaves the rest alone.
	memset(dst, 'x', sizeof(dst));
	KT_EXPECT_EQ(t, __copy_from_user_ll_nozero(dst, end - 40, 100), 60);
	KT_EXPECT_EQ(t, dst[99], 'x');
	// Writes: fully unmapped destination.
	KT_EXPECT_EQ(t, copy_to_user(end, dst, 10), 10);
	KT_EXPECT_EQ(t, clear_user(end, 10), 10);
	{
		// Past the user limit: nothing is touched, the whole count returned.
		addr_limit_guard g(USER_DS);
		static char kbuf[16] = "kernel secret";
		memset(dst, 'x', sizeof(dst));
		KT_EXPECT_EQ(t, copy_from_user(dst, kbuf, 16), 16);
		KT_EXPECT_EQ(t, dst[0], 0);
		KT_EXPECT_EQ(t, dst[15], 0);
		KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(USER_DS - 4), dst, 8), 8);
		KT_EXPECT_EQ(t, copy_to_user(kbuf, dst, 16), 16);
		KT_EXPECT_STREQ(t, kbuf, "kernel secret");
	}
	char src[64], out[64];
	for (int i = 0; i < 64; i++)
		src[i] = static_cast<char>(i);
	KT_EXPECT_EQ(t, copy_from_user(out, src, 63), 0);
	KT_EXPECT(t, !memcmp(out, src, 63));
	KT_EXPECT_EQ(t, __clear_user(out, 7), 0);
	KT_EXPECT_EQ(t, out[6], 0);
	KT_EXPECT_EQ(t, out[7], 7);
}

void strings_from_user(ktest_ctx* t)
{
	static const char abc[] = "abc";
	char dst[10];
	memset(dst, 'x', sizeof(dst));
	KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, 10), 3);
	KT_EXPECT_STREQ(t, dst, "abc");
	memset(dst, 'x', sizeof(dst));
	KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, 2), 2);
	KT_EXPECT(t, dst[0] == 'a' && dst[1] == 'b' && dst[2] == 'x');
	KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, 0), 0);
	KT_EXPECT_EQ(t, strnlen_user(abc, 10), 4);
	KT_EXPECT_EQ(t, strnlen_user(abc, 2), 3);
	KT_EXPECT_EQ(t, strnlen_user(abc, 0), 1);
	char* end = mapping_end();
	KT_EXPECT_EQ(t, strncpy_from_user(dst, end, 5), -EFAULT);
	KT_EXPECT_EQ(t, strnlen_user(end, 5), 0);
	addr_limit_guard g(USER_DS);
	KT_EXPECT_EQ(t, strncpy_from_user(dst, abc, 10), -EFAULT);
	KT_EXPECT_EQ(t, strnlen_user(abc, 10), 0);
	KT_EXPECT_EQ(t, strnlen_user(reinterpret_cast<const char*>(USER_DS), 0), 0);
}

// The string copy a double word at a time: for every length and source
// alignment, a name whose terminator is the last byte before an unmapped
// page (no load may reach that page), a name that runs into it (-EFAULT,
// wherever the fault falls) and counts that end inside the name.  The
// destination is never written past the terminator or the count.
void string_copies_by_length_and_alignment(ktest_ctx* t)
{
	char* end = mapping_end();
	KT_ASSERT(t, end);
	char dst[32];
	for (int len = 0; len <= 13; len++) {
		char* s = end - 1 - len;
		memset(end - 32, 'u', 32);
		for (int i = 0; i < len; i++)
			s[i] = static_cast<char>('a' + i);
		s[len] = 0;
		for (int shift = 0; shift < 4; shift++) {
			// Shifting the destination too shows that neither side's alignment matters.
			char* d = dst + shift;
			memset(dst, 'x', sizeof(dst));
			KT_EXPECT_EQ(t, strncpy_from_user(d, s, 4096), len);
			KT_EXPECT(t, !memcmp(d, s, len + 1));
			KT_EXPECT_EQ(t, d[len + 1], 'x');
			for (int count = 1; count <= len; count++) {
				memset(dst, 'x', sizeof(dst));
				KT_EXPECT_EQ(t, strncpy_from_user(d, s, count), count);
				KT_EXPECT(t, !memcmp(d, s, count));
				KT_EXPECT_EQ(t, d[count], 'x');
			}
		}
		// No terminator before the unmapped page: the fault is reported
		// whether it falls in a double word or in the bytes after them.
		s[len] = 'z';
		memset(dst, 'x', sizeof(dst));
		KT_EXPECT_EQ(t, strncpy_from_user(dst, s, 4096), -EFAULT);
		KT_EXPECT_EQ(t, strncpy_from_user(dst, s, len + 1), len + 1);
	}
	// Word-sized pieces that hold a zero byte in each position.
	static char words[] = "abc\0efgh\0jk";
	for (int at = 0; at < 8; at++) {
		memset(dst, 'x', sizeof(dst));
		char* s = words + at;
		long want = static_cast<long>(strlen(s));
		KT_EXPECT_EQ(t, strncpy_from_user(dst, s, 20), want);
		KT_EXPECT_STREQ(t, dst, s);
		KT_EXPECT_EQ(t, dst[want + 1], 'x');
	}
}

void checksum_independent_of_alignment(ktest_ctx* t)
{
	static u8 buf[80];
	for (int i = 0; i < 80; i++)
		buf[i] = static_cast<u8>(i * 37 + 11);
	static u8 odd_copy[81];
	memcpy(odd_copy + 1, buf, 79);
	KT_EXPECT_EQ(t, csum_fold(csum_partial(buf, 79, 0)), csum_fold(csum_partial(odd_copy + 1, 79, 0)));
	// RFC 1071 example words 0x0001 0xf203 0xf4f5 0xf6f7 (little-endian bytes).
	static const u8 rfc[] = { 0x01, 0x00, 0x03, 0xf2, 0xf5, 0xf4, 0xf7, 0xf6 };
	KT_EXPECT_EQ(t, csum_fold(csum_partial(rfc, 8, 0)), static_cast<u16>(~0xddf2u));
	u8 dst[16];
	int serr = 0, derr = 0;
	u32 s = csum_partial_copy_generic(rfc, dst, 8, 0, &serr, &derr);
	KT_EXPECT_EQ(t, csum_fold(s), static_cast<u16>(~0xddf2u));
	KT_EXPECT(t, !memcmp(dst, rfc, 8));
	memset(dst, 'x', sizeof(dst));
	s = csum_partial_copy_generic(mapping_end() - 4, dst, 8, 0, &serr, &derr);
	KT_EXPECT_EQ(t, serr, -EFAULT);
	KT_EXPECT_EQ(t, s, 0);
	KT_EXPECT_EQ(t, dst[0], 0);
	KT_EXPECT_EQ(t, dst[7], 0);
}

// The word-wise sum against the plain sum of 16-bit words, for every
// length up to 100 at each start alignment, with and without a carried-in
// sum (all-ones bytes push the carries hardest).
void checksum_matches_the_16_bit_word_sum(ktest_ctx* t)
{
	static u8 buf[104];
	auto reference = [](const u8* p, int len, u32 sum) {
		u64 acc = sum;
		for (; len >= 2; p += 2, len -= 2)
			acc += p[0] | (p[1] << 8);
		if (len)
			acc += *p;
		while (acc >> 16)
			acc = (acc & 0xffff) + (acc >> 16);
		return static_cast<u16>(acc);
	};
	auto fold = [](u32 v) { return static_cast<u16>(~csum_fold(v)); };
	static const u32 carried[] = { 0, 0xffffffff, 0x1234fedc };
	int bad = 0;
	for (int fill = 0; fill < 2; fill++) {
		for (int i = 0; i < static_cast<int>(sizeof(buf)); i++)
			buf[i] = fill ? 0xff : static_cast<u8>(i * 73 + 5);
		for (int off = 0; off < 4; off++)
			for (int len = 0; len <= 100; len++)
				for (u32 c : carried)
					if (fold(csum_partial(buf + off, len, c)) != fold(reference(buf + off, len, c)))
						bad++;
	}
	KT_EXPECT_EQ(t, bad, 0);
}

// A copy that runs into an unmapped page stops at its first byte there,
// whatever the alignment: k bytes readable (or writable) of n asked give
// n - k left, the k bytes moved, the rest of the destination zeroed (the
// copy in) or untouched (the no-zero copy in, the copy out, the clear).
// Lengths 0 to 64 at every head alignment against a byte model.
void copy_into_a_fault_lost_the_readable_bytes_of_its_double_word(ktest_ctx* t)
{
	char* end = mapping_end();
	KT_ASSERT(t, end);
	char src[80], dst[80];
	for (unsigned i = 0; i < sizeof(src); i++)
		src[i] = static_cast<char>(i * 3 + 1);
	unsigned bad = 0;
	for (unsigned long n = 0; n <= 64; n++) {
		for (unsigned long k = 0; k <= n; k++) {
			for (unsigned head = 0; head < 4; head++) {
				const unsigned long want_left = n - k;
				// In, with zeroing: the source's last k bytes before the guard.
				char* from = end - k;
				for (unsigned long i = 0; i < k; i++)
					from[i] = static_cast<char>(i * 5 + head);
				memset(dst, 'x', sizeof(dst));
				unsigned long left = copy_from_user(dst + head, from, n);
				bool ok = left == want_left;
				for (unsigned long i = 0; i < n; i++)
					ok &= dst[head + i] == (i < k ? static_cast<char>(i * 5 + head) : 0);
				ok &= dst[head + n] == 'x' && (!head || dst[head - 1] == 'x');
				// In, without zeroing.
				memset(dst, 'x', sizeof(dst));
				left = __copy_from_user_ll_nozero(dst + head, from, n);
				ok &= left == want_left;
				for (unsigned long i = 0; i < n; i++)
					ok &= dst[head + i] == (i < k ? static_cast<char>(i * 5 + head) : 'x');
				// Out: the destination's last k bytes before the guard,
				// from a source at every alignment.
				char* to = end - k;
				memset(end - 80, 'y', 80);
				left = copy_to_user(to, src + head, n);
				ok &= left == want_left;
				for (unsigned long i = 0; i < k; i++)
					ok &= to[i] == src[head + i];
				ok &= end[-static_cast<long>(k) - 1] == 'y';
				// Clear.
				memset(end - 80, 'y', 80);
				left = clear_user(to, n);
				ok &= left == want_left;
				for (unsigned long i = 0; i < k; i++)
					ok &= to[i] == 0;
				ok &= end[-static_cast<long>(k) - 1] == 'y';
				if (!ok) {
					bad++;
					printk(KERN_INFO "fault copy n %lu readable %lu head %u: wrong\n", n, k, head);
				}
			}
		}
	}
	KT_EXPECT_EQ(t, bad, 0);
	// And with nothing in the way, the whole of every length at every
	// pair of alignments.
	unsigned whole_bad = 0;
	for (unsigned long n = 0; n <= 64; n++)
		for (unsigned a = 0; a < 4; a++)
			for (unsigned b = 0; b < 4; b++) {
				memset(dst, 'x', sizeof(dst));
				whole_bad += copy_from_user(dst + a, src + b, n) != 0 || memcmp(dst + a, src + b, n) ||
					dst[a + n] != 'x' || (a && dst[a - 1] != 'x');
			}
	KT_EXPECT_EQ(t, whole_bad, 0);
}

// The page-cache write's copy through an I/O vector, its advance and its
// fault-in, against a byte-at-a-time model: lengths 0 to 64 at every
// alignment of the page offset and of the source, sources that run into
// the unmapped page after the area (the copy stops at the fault and
// reports what it copied, the rest of the page untouched), and vectors
// with empty and one-byte segments.
struct iov_case {
	unsigned long src_from_end[3];   // where each segment starts, below end
	size_t len[3];
	unsigned nsegs;
	size_t skip;                     // bytes already written (the iterator's start)
	unsigned long offset;            // in the page
	size_t bytes;
};

void iov_iter_copies_match_a_byte_model(ktest_ctx* t)
{
	char* end = mapping_end();
	KT_ASSERT(t, end);
	for (unsigned i = 0; i < 4096; i++)
		end[static_cast<long>(i) - 4096] = static_cast<char>(i * 13 + 5);
	page* pg = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, pg);
	char* kaddr = static_cast<char*>(kmap(pg));
	static char model[4096];
	static iov_case cases[1400];
	unsigned n = 0;
	for (size_t len = 0; len <= 64; len++)
		for (unsigned head = 0; head < 4; head++)
			for (unsigned mis = 0; mis < 4; mis++)
				cases[n++] = { { 2048 - mis, 0, 0 }, { len + 8, 0, 0 }, 1, 0, 4096 - 64 - head, len };
	// Into the unmapped page: k bytes readable of 64 asked.
	for (unsigned long k = 0; k <= 64; k++)
		cases[n++] = { { k, 0, 0 }, { 64, 0, 0 }, 1, 0, 5, 64 };
	// Several segments, empty and one-byte ones among them, a fault in the
	// middle one, a start part-way into the vector.
	const iov_case more[] = {
		{ { 300, 100, 40 }, { 3, 0, 61 }, 3, 0, 0, 64 },
		{ { 300, 100, 40 }, { 1, 1, 62 }, 3, 0, 1, 64 },
		{ { 300, 7, 40 }, { 5, 30, 20 }, 3, 0, 2, 55 },
		{ { 300, 100, 40 }, { 5, 30, 20 }, 3, 5, 3, 50 },
		{ { 300, 100, 40 }, { 5, 30, 20 }, 3, 4, 4095, 1 },
		{ { 300, 100, 40 }, { 5, 0, 20 }, 3, 5, 100, 20 },
		{ { 300, 0, 40 }, { 5, 0, 20 }, 3, 0, 100, 25 },
	};
	for (auto& c : more)
		cases[n++] = c;
	KT_ASSERT(t, n <= sizeof(cases) / sizeof(cases[0]));
	unsigned bad_copy = 0, bad_page = 0, bad_iter = 0;
	for (unsigned ci = 0; ci < n; ci++) {
		const iov_case& c = cases[ci];
		iovec v[3];
		size_t total = 0;
		for (unsigned s = 0; s < c.nsegs; s++) {
			v[s].iov_base = ktest_kbuf(end - c.src_from_end[s]);
			v[s].iov_len = c.len[s];
			total += c.len[s];
		}
		memset(kaddr, 0xa5, 4096);
		memset(model, 0xa5, 4096);
		iov_iter it;
		iov_iter_init(&it, v, c.nsegs, total - c.skip, c.skip);
		// The model: the bytes one at a time from the iterator's place
		// until the asked count or the first unmapped byte.
		unsigned seg = 0;
		size_t off = c.skip;
		while (seg < c.nsegs && off >= c.len[seg]) {
			off -= c.len[seg];
			seg++;
		}
		size_t want = 0;
		for (unsigned s = seg, o = static_cast<unsigned>(off); want < c.bytes && s < c.nsegs;) {
			if (o == c.len[s]) {
				s++;
				o = 0;
				continue;
			}
			const char* src = v[s].at(o).unchecked();
			if (src >= end)
				break;
			model[c.offset + want++] = *src;
			o++;
		}
		size_t got = iov_iter_copy_from_user(pg, &it, c.offset, c.bytes);
		bad_copy += got != want;
		bad_page += memcmp(kaddr, model, 4096) != 0;
		// The advance by what was copied: the same place the model
		// reaches, past the segments it emptied while bytes remain.
		iov_iter_advance(&it, got);
		size_t left = total - c.skip - got;
		size_t pos = c.skip + got;
		unsigned mseg = 0;
		while (mseg < c.nsegs - 1 && pos >= c.len[mseg] && (pos > c.len[mseg] || left)) {
			pos -= c.len[mseg];
			mseg++;
		}
		bad_iter += it.count != left || it.iov != &v[mseg] || it.iov_offset != pos;
		if (got != want || it.iov != &v[mseg] || it.iov_offset != pos)
			printk(KERN_INFO "iov case %u: copied %zu (model %zu), segment %d offset %zu (model %u %zu)\n", ci,
				got, want, static_cast<int>(it.iov - v), it.iov_offset, mseg, pos);
	}
	KT_EXPECT_EQ(t, bad_copy, 0);
	KT_EXPECT_EQ(t, bad_page, 0);
	KT_EXPECT_EQ(t, bad_iter, 0);
	// The fault-in touches the first byte and, when the bytes cross a
	// page, the last one of the current segment's part.
	struct { unsigned long from_end; size_t seg_len, bytes; int err; } fin[] = {
		{ 1, 1, 1, 0 }, { 0, 1, 1, -EFAULT }, { 1, 2, 2, -EFAULT }, { 1, 1, 2, 0 },
		{ 4096, 4096, 4096, 0 }, { 4096, 4097, 4097, -EFAULT }, { 0, 0, 1, 0 },
	};
	for (auto& f : fin) {
		iovec v = { ktest_kbuf(end - f.from_end), f.seg_len };
		iov_iter it;
		iov_iter_init(&it, &v, 1, f.seg_len, 0);
		KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, f.bytes), f.err);
	}
	kunmap(pg);
	__free_page(pg);
}

// An advance over everything that is left ends in the last segment it
// covers: it stopped at the end of the first one while the count it had
// already taken off said nothing was left.
void iov_iter_advance_to_the_end_stopped_at_the_first_segment(ktest_ctx* t)
{
	static char buf[64];
	iovec v[3] = { { ktest_kbuf(buf), 5 }, { ktest_kbuf(buf + 5), 0 }, { ktest_kbuf(buf + 5), 20 } };
	iov_iter it;
	iov_iter_init(&it, v, 3, 25, 0);
	iov_iter_advance(&it, 25);
	KT_EXPECT_EQ(t, it.count, 0);
	KT_EXPECT(t, it.iov == &v[2]);
	KT_EXPECT_EQ(t, it.iov_offset, 20);
	// The same through the start of an iterator whose bytes were all written.
	iov_iter_init(&it, v, 3, 0, 25);
	KT_EXPECT(t, it.iov == &v[2]);
	KT_EXPECT_EQ(t, it.iov_offset, 20);
	// Short of the end, the place is the next byte's, past empty segments.
	iov_iter_init(&it, v, 3, 25, 0);
	iov_iter_advance(&it, 5);
	KT_EXPECT(t, it.iov == &v[2]);
	KT_EXPECT_EQ(t, it.iov_offset, 0);
	KT_EXPECT_EQ(t, it.count, 20);
}

} // namespace

// Kernel probes never service a fault; strndup_user bounds and checks the
// string before it allocates.
void probes_and_user_string_copies(ktest_ctx* t)
{
	char* end = mapping_end();
	KT_ASSERT(t, end);
	KT_EXPECT_EQ(t, probe_kernel_write(end - 2, "ab", 2), 0);
	KT_EXPECT_EQ(t, end[-2], 'a');
	KT_EXPECT_EQ(t, probe_kernel_write(end - 1, "xy", 2), -EFAULT);
	KT_EXPECT_EQ(t, preempt_count() & ~PREEMPT_ACTIVE, 0);
	// The test thread's limit covers kernel memory: kernel strings stand
	// in for user strings.
	char* c = strndup_user(ktest_kbuf("hello"), 6);
	KT_ASSERT(t, !IS_ERR(c));
	KT_EXPECT_STREQ(t, c, "hello");
	kfree(c);
	KT_EXPECT_EQ(t, PTR_ERR(strndup_user(ktest_kbuf("hello"), 5)), -EINVAL);
	end[-1] = 'z';   // no terminator before the guard page
	KT_EXPECT_EQ(t, PTR_ERR(strndup_user(ktest_kbuf<const char>(end - 1), 16)), -EFAULT);
}

KTEST_SUITE(uaccess,
	KTEST_CASE(edge_is_usable),
	KTEST_CASE(get_put_user_respect_the_limit),
	KTEST_CASE(block_copies_report_bytes_not_copied),
	KTEST_CASE(strings_from_user),
	KTEST_CASE(string_copies_by_length_and_alignment),
	KTEST_CASE(checksum_independent_of_alignment),
	KTEST_CASE(checksum_matches_the_16_bit_word_sum),
	KTEST_CASE(probes_and_user_string_copies),
	KTEST_CASE(copy_into_a_fault_lost_the_readable_bytes_of_its_double_word),
	KTEST_CASE(iov_iter_copies_match_a_byte_model),
	KTEST_CASE(iov_iter_advance_to_the_end_stopped_at_the_first_segment));
