// XDR buffers: the word encoders and decoders at their limits, the byte
// ranges of a three-part buffer, moving reply data into pages (and the
// capacity after a page cut with a short tail), and the copies out of UDP
// socket buffers with good, bad and unchecked checksums.
#include <zuvex/sunrpc/xdr.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/udp.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

u8* page_bytes(page* p) { return static_cast<u8*>(page_address(p)); }

// A buffer of a 64-byte head, two pages and a 32-byte tail, bytes numbered
// in stream order (value = position & 0xff).
struct three_part {
	alignas(4) u8 head[64];
	alignas(4) u8 tail[64];
	page* pg[2] = {};
	xdr_buf buf = {};

	bool make(u32 head_len, u32 page_base, u32 page_len, u32 tail_len)
	{
		for (auto& p : pg) {
			p = alloc_page(GFP_KERNEL);
			if (!p)
				return false;
			memset(page_bytes(p), 0xee, XDR_PAGE_SIZE);
		}
		memset(head, 0xee, sizeof(head));
		memset(tail, 0xee, sizeof(tail));
		buf.head = { head, head_len };
		buf.pages = pg;
		buf.page_base = page_base;
		buf.page_len = page_len;
		buf.tail = { tail, tail_len };
		buf.buflen = buf.len = head_len + page_len + tail_len;
		for (u32 i = 0; i < buf.len; i++) {
			u8 v = static_cast<u8>(i);
			if (xdr_buf_write_bytes(&buf, i, &v, 1))
				return false;
		}
		return true;
	}
	u8 at(u32 pos) const
	{
		u8 v = 0xaa;
		if (read_bytes_from_xdr_buf(&buf, pos, &v, 1))
			return 0xab;
		return v;
	}
	~three_part()
	{
		for (auto* p : pg)
			if (p)
				__free_page(p);
	}
};

void test_opaque_fixed_pads_with_zeroes(ktest_ctx* t)
{
	alignas(4) u8 out[16];
	memset(out, 0x55, sizeof(out));
	auto* p = reinterpret_cast<xdr_word*>(out);
	KT_EXPECT_EQ(t, xdr_encode_opaque_fixed(p, "abcde", 0), p);
	KT_EXPECT_EQ(t, out[0], 0x55);
	KT_EXPECT_EQ(t, xdr_encode_opaque_fixed(p, "abcde", 5), p + 2);
	KT_EXPECT_EQ(t, memcmp(out, "abcde\0\0\0", 8), 0);
	KT_EXPECT_EQ(t, out[8], 0x55);
	// Encoded opaque and string carry their length word first.
	memset(out, 0x55, sizeof(out));
	KT_EXPECT_EQ(t, xdr_encode_string(p, "xyz"), p + 2);
	KT_EXPECT_EQ(t, xdr_word_value(p), 3u);
	KT_EXPECT_EQ(t, memcmp(out + 4, "xyz\0", 4), 0);
}

void test_netobj_limit_1024(ktest_ctx* t)
{
	static const struct {
		u32 len;
		bool accepted;
	} cases[] = { { 0, true }, { 1, true }, { 1023, true }, { 1024, true }, { 1025, false }, { 0xffffffff, false } };
	auto* buf = static_cast<xdr_word*>(kzalloc(1100, GFP_KERNEL));
	KT_ASSERT(t, buf);
	for (const auto& c : cases) {
		buf[0] = htonl(c.len);
		xdr_netobj obj = {};
		xdr_word* end = xdr_decode_netobj(buf, &obj);
		KT_EXPECT_EQ(t, end != nullptr, c.accepted);
		if (end) {
			KT_EXPECT_EQ(t, obj.len, c.len);
			KT_EXPECT_EQ(t, obj.data, reinterpret_cast<u8*>(buf + 1));
			KT_EXPECT_EQ(t, end, buf + 1 + xdr_quadlen(c.len));
		}
	}
	// The encoder zeroes the padding of the last word.
	memset(buf, 0x77, 16);
	u8 data[] = { 1, 2, 3, 4, 5 };
	xdr_netobj obj = { 5, data };
	KT_EXPECT_EQ(t, xdr_encode_netobj(buf, &obj), buf + 3);
	KT_EXPECT_EQ(t, memcmp(buf + 1, "\1\2\3\4\5\0\0\0", 8), 0);
	// Strings are limited by the caller's maximum.
	buf[0] = htonl(9);
	char* s = nullptr;
	u32 n = 0;
	KT_EXPECT(t, xdr_decode_string_inplace(buf, &s, &n, 8) == nullptr);
	KT_EXPECT_EQ(t, xdr_decode_string_inplace(buf, &s, &n, 9), buf + 4);
	KT_EXPECT_EQ(t, n, 9u);
	kfree(buf);
}

void test_subsegment_at_the_end(ktest_ctx* t)
{
	three_part b;
	KT_ASSERT(t, b.make(20, 100, 5000, 12));
	xdr_buf sub;
	u32 total = 20 + 5000 + 12;
	KT_EXPECT_EQ(t, xdr_buf_subsegment(&b.buf, &sub, total, 0), 0);
	KT_EXPECT_EQ(t, xdr_buf_subsegment(&b.buf, &sub, total + 1, 0), -1);
	KT_EXPECT_EQ(t, xdr_buf_subsegment(&b.buf, &sub, total - 1, 2), -1);
	// A range across all three parts.
	KT_ASSERT_EQ(t, xdr_buf_subsegment(&b.buf, &sub, 10, total - 12), 0);
	KT_EXPECT_EQ(t, sub.head.len, 10u);
	KT_EXPECT_EQ(t, sub.page_len, 5000u);
	KT_EXPECT_EQ(t, sub.page_base, 100u);
	KT_EXPECT_EQ(t, sub.tail.len, 10u);
	// Stream bytes read back across the page boundary and into the tail.
	u8 got[8];
	KT_ASSERT_EQ(t, read_bytes_from_xdr_buf(&b.buf, 20 + 3996 - 4, got, 8), 0);
	for (u32 i = 0; i < 8; i++)
		KT_EXPECT_EQ(t, got[i], static_cast<u8>(20 + 3992 + i));
	KT_EXPECT_EQ(t, read_bytes_from_xdr_buf(&b.buf, total - 4, got, 8), -1);
	u32 w = 0;
	KT_EXPECT_EQ(t, xdr_decode_word(&b.buf, total - 4, &w), 0);
	KT_EXPECT_EQ(t, xdr_decode_word(&b.buf, total - 3, &w), -1);
}

void test_read_netobj_split_between_parts(ktest_ctx* t)
{
	// The object starts in the head and ends in the pages.
	static const u32 tail_lens[] = { 0, 16 };
	for (u32 tail_len : tail_lens) {
		three_part b;
		KT_ASSERT(t, b.make(40, 0, 64, tail_len));
		KT_ASSERT_EQ(t, xdr_encode_word(&b.buf, 32, 12), 0);   // 4 bytes of head, 8 of pages
		b.buf.buflen += 32;                                    // spare room behind the data
		xdr_netobj obj = {};
		KT_ASSERT_EQ(t, xdr_buf_read_netobj(&b.buf, &obj, 32), 0);
		KT_EXPECT_EQ(t, obj.len, 12u);
		u8* expect = tail_len ? b.tail + tail_len : b.head + 40;
		KT_EXPECT_EQ(t, obj.data, expect);
		for (u32 i = 0; i < 12; i++)
			KT_EXPECT_EQ(t, obj.data[i], static_cast<u8>(36 + i));
		// Too little spare room.
		b.buf.buflen = b.buf.len + 11;
		KT_EXPECT_EQ(t, xdr_buf_read_netobj(&b.buf, &obj, 32), -ENOMEM);
		// A length running past the end.
		KT_ASSERT_EQ(t, xdr_encode_word(&b.buf, 32, 1000), 0);
		KT_EXPECT_EQ(t, xdr_buf_read_netobj(&b.buf, &obj, 32), -EFAULT);
	}
	// Wholly inside the head: pointed at in place.
	three_part b;
	KT_ASSERT(t, b.make(40, 0, 64, 0));
	KT_ASSERT_EQ(t, xdr_encode_word(&b.buf, 8, 8), 0);
	xdr_netobj obj = {};
	KT_ASSERT_EQ(t, xdr_buf_read_netobj(&b.buf, &obj, 8), 0);
	KT_EXPECT_EQ(t, obj.data, b.head + 12);
}

void test_encode_pages_pads_in_the_tail(ktest_ctx* t)
{
	alignas(4) u8 head[32];
	memset(head, 0x66, sizeof(head));
	page* pg = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, pg);
	xdr_segment seg = { head, 12 };
	xdr_buf buf = {};
	xdr_buf_from_iov(&seg, &buf);
	KT_EXPECT_EQ(t, buf.len, 12u);
	page* pages[1] = { pg };
	xdr_encode_pages(&buf, pages, 0, 5);
	KT_EXPECT_EQ(t, buf.len, 20u);
	KT_EXPECT_EQ(t, buf.buflen, 20u);
	KT_EXPECT_EQ(t, buf.tail.len, 3u);
	KT_EXPECT_EQ(t, static_cast<u8*>(buf.tail.base), head + 12 + 1);
	KT_EXPECT_EQ(t, memcmp(buf.tail.base, "\0\0\0", 3), 0);
	__free_page(pg);
}

// A reply whose head still holds 16 unread bytes (stream 32..47), read as
// 13 bytes of bulk data (padded to 16): the cursor lands on stream byte 48.
void test_read_pages_moves_unread_head_bytes(ktest_ctx* t)
{
	three_part b;
	KT_ASSERT(t, b.make(48, 0, 64, 16));
	xdr_cursor cur;
	xdr_init_decode(&cur, &b.buf, reinterpret_cast<xdr_word*>(b.head + 32));
	xdr_read_pages(&cur, 13);
	KT_EXPECT_EQ(t, b.buf.head.len, 32u);
	KT_EXPECT_EQ(t, b.buf.page_len, 13u);
	// The 16 unread head bytes now start the page data.
	for (u32 i = 0; i < 16; i++)
		KT_EXPECT_EQ(t, page_bytes(b.pg[0])[i], static_cast<u8>(32 + i));
	// The cursor sits behind the padding of the 13 bytes, in the tail.
	KT_EXPECT_EQ(t, cur.iov, &b.buf.tail);
	KT_EXPECT_EQ(t, reinterpret_cast<u8*>(cur.p), static_cast<u8*>(b.buf.tail.base) + 3);
	KT_EXPECT_EQ(t, static_cast<u8*>(b.buf.tail.base)[3], static_cast<u8>(32 + 16));
}

// Cutting the page part when the tail is shorter than the cut: only the
// tail's length of the cut-off data is kept and the capacity drops by the
// cut once (counting it twice left buflen below the parts' sizes).
void test_read_pages_cut_reduced_buflen_twice(ktest_ctx* t)
{
	three_part b;
	KT_ASSERT(t, b.make(8, 0, 100, 4));
	u32 before = b.buf.buflen;
	xdr_cursor cur;
	xdr_init_decode(&cur, &b.buf, reinterpret_cast<xdr_word*>(b.head + 8));
	xdr_read_pages(&cur, 40);
	KT_EXPECT_EQ(t, b.buf.page_len, 40u);
	KT_EXPECT_EQ(t, b.buf.buflen, before - 60);
	KT_EXPECT_EQ(t, b.buf.buflen, b.buf.head.len + b.buf.page_len + b.buf.tail.len);
	KT_EXPECT(t, b.buf.len <= b.buf.buflen);
	// The tail holds the first 4 cut-off page bytes (stream 48..51).
	for (u32 i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, b.tail[i], static_cast<u8>(48 + i));
	// A cut shorter than the tail keeps the tail's own first bytes behind it.
	three_part c;
	KT_ASSERT(t, c.make(8, 0, 20, 12));
	xdr_init_decode(&cur, &c.buf, reinterpret_cast<xdr_word*>(c.head + 8));
	xdr_read_pages(&cur, 16);
	KT_EXPECT_EQ(t, c.buf.buflen, 8u + 16 + 12);
	static const u8 want[12] = { 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35 };
	KT_EXPECT_EQ(t, memcmp(c.tail, want, 12), 0);
}

void test_head_shrink_keeps_the_stream(ktest_ctx* t)
{
	// Shifts across the page boundary (page data from offset 4090).
	three_part b;
	KT_ASSERT(t, b.make(40, 4090, 20, 16));
	xdr_buf_head_shrink(&b.buf, 24);
	KT_EXPECT_EQ(t, b.buf.head.len, 16u);
	KT_EXPECT_EQ(t, b.buf.page_len, 20u);
	KT_EXPECT_EQ(t, b.buf.tail.len, 16u);
	KT_EXPECT_EQ(t, b.buf.len, 40u + 20 + 16 - 24);
	for (u32 i = 0; i < b.buf.len; i++)
		KT_EXPECT_EQ(t, b.at(i), static_cast<u8>(i));
	// More than the page part: the rest of the cut goes into the tail.
	three_part c;
	KT_ASSERT(t, c.make(40, 0, 4, 16));
	xdr_buf_head_shrink(&c.buf, 12);
	for (u32 i = 0; i < c.buf.len; i++)
		KT_EXPECT_EQ(t, c.at(i), static_cast<u8>(i));
	KT_EXPECT_EQ(t, c.buf.len, 48u);
}

void test_cursor_encode_limits(ktest_ctx* t)
{
	alignas(4) u8 head[32];
	xdr_buf buf = {};
	buf.head = { head, 0 };
	buf.buflen = 32;
	xdr_cursor cur;
	xdr_init_encode(&cur, &buf, nullptr);
	KT_EXPECT(t, xdr_reserve_space(&cur, 30) != nullptr);   // rounds to 32
	KT_EXPECT_EQ(t, buf.len, 32u);
	KT_EXPECT(t, xdr_reserve_space(&cur, 1) == nullptr);
	KT_EXPECT(t, xdr_inline_decode(&cur, 0xfffffff0u) == nullptr);
}

// Datagram with an 8-byte UDP header and a payload of n bytes.
skbuff* udp_datagram(u32 n, bool good_sum)
{
	skbuff* skb = alloc_skb(n + 8, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8* d = skb_put(skb, n + 8);
	auto* uh = reinterpret_cast<udphdr*>(d);
	uh->source = htons(111);
	uh->dest = htons(800);
	uh->len = htons(static_cast<u16>(n + 8));
	uh->check = 0;
	for (u32 i = 0; i < n; i++)
		d[8 + i] = static_cast<u8>(i * 7 + 1);
	u32 saddr = htonl(0x0a000301), daddr = htonl(0x0a000302);
	u32 pseudo = csum_tcpudp_nofold(saddr, daddr, static_cast<u16>(n + 8), 17, 0);
	uh->check = csum_fold(csum_partial(d, static_cast<int>(n + 8), pseudo));
	if (!good_sum)
		uh->check ^= 0x0101;
	skb->csum = pseudo;
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

void test_udp_copy_checks_the_sum(ktest_ctx* t)
{
	static const struct {
		bool good;
		unsigned summed;
		int result;
	} cases[] = {
		{ true, CHECKSUM_NONE, 0 },
		{ false, CHECKSUM_NONE, -1 },
		{ false, CHECKSUM_UNNECESSARY, 0 },   // already verified: copied without checking
	};
	for (const auto& c : cases) {
		skbuff* skb = udp_datagram(37, c.good);
		KT_ASSERT(t, skb);
		skb->ip_summed = c.summed & 3;
		alignas(4) u8 head[64];
		memset(head, 0, sizeof(head));
		xdr_segment seg = { head, 64 };
		xdr_buf buf = {};
		xdr_buf_from_iov(&seg, &buf);
		KT_EXPECT_EQ(t, csum_partial_copy_to_xdr(&buf, skb), c.result);
		if (c.result == 0)
			for (u32 i = 0; i < 37; i++)
				KT_EXPECT_EQ(t, head[i], static_cast<u8>(i * 7 + 1));
		kfree_skb(skb);
	}
	// A buffer smaller than the datagram fails the copy.
	skbuff* skb = udp_datagram(100, true);
	KT_ASSERT(t, skb);
	alignas(4) u8 head[64];
	xdr_segment seg = { head, 64 };
	xdr_buf buf = {};
	xdr_buf_from_iov(&seg, &buf);
	KT_EXPECT_EQ(t, csum_partial_copy_to_xdr(&buf, skb), -1);
	kfree_skb(skb);
}

void test_skb_copy_allocates_missing_pages(ktest_ctx* t)
{
	skbuff* skb = udp_datagram(5000, true);
	KT_ASSERT(t, skb);
	alignas(4) u8 head[16];
	page* pages[2] = { nullptr, nullptr };
	xdr_buf buf = {};
	buf.head = { head, 16 };
	buf.pages = pages;
	buf.page_len = 5000 - 16;
	buf.buflen = 5000;
	KT_EXPECT_EQ(t, csum_partial_copy_to_xdr(&buf, skb), 0);
	KT_ASSERT(t, pages[0] && pages[1]);
	KT_EXPECT_EQ(t, page_bytes(pages[0])[0], static_cast<u8>(16 * 7 + 1));
	KT_EXPECT_EQ(t, page_bytes(pages[1])[0], static_cast<u8>((16 + 4096) * 7 + 1));
	__free_page(pages[0]);
	__free_page(pages[1]);
	kfree_skb(skb);
}

struct array_count {
	xdr_array_desc desc;
	u32 seen;
	u32 sum;
};

int sum_element(xdr_array_desc* desc, void* elem)
{
	auto* a = reinterpret_cast<array_count*>(desc);
	u8* e = static_cast<u8*>(elem);
	a->seen++;
	for (u32 i = 0; i < desc->elem_size; i++)
		a->sum += e[i];
	return 0;
}

void test_array2_straddling_elements(ktest_ctx* t)
{
	three_part b;
	KT_ASSERT(t, b.make(30, 4090, 20, 12));
	KT_ASSERT_EQ(t, xdr_encode_word(&b.buf, 0, 8), 0);
	array_count a = { { 8, 0, 8, sum_element }, 0, 0 };
	KT_EXPECT_EQ(t, xdr_decode_array2(&b.buf, 0, &a.desc), -EINVAL);   // 4 + 64 > 62
	KT_ASSERT_EQ(t, xdr_encode_word(&b.buf, 0, 8), 0);
	a.desc.elem_size = 6;
	KT_ASSERT_EQ(t, xdr_decode_array2(&b.buf, 0, &a.desc), 0);
	KT_EXPECT_EQ(t, a.seen, 8u);
	u32 want = 0;
	for (u32 i = 4; i < 52; i++)
		want += static_cast<u8>(i);
	KT_EXPECT_EQ(t, a.sum, want);
	a.desc.array_maxlen = 7;
	KT_EXPECT_EQ(t, xdr_decode_array2(&b.buf, 0, &a.desc), -EINVAL);
}

KTEST_SUITE(sunrpc_xdr,
	KTEST_CASE(test_opaque_fixed_pads_with_zeroes),
	KTEST_CASE(test_netobj_limit_1024),
	KTEST_CASE(test_subsegment_at_the_end),
	KTEST_CASE(test_read_netobj_split_between_parts),
	KTEST_CASE(test_encode_pages_pads_in_the_tail),
	KTEST_CASE(test_read_pages_moves_unread_head_bytes),
	KTEST_CASE(test_read_pages_cut_reduced_buflen_twice),
	KTEST_CASE(test_head_shrink_keeps_the_stream),
	KTEST_CASE(test_cursor_encode_limits),
	KTEST_CASE(test_udp_copy_checks_the_sum),
	KTEST_CASE(test_skb_copy_allocates_missing_pages),
	KTEST_CASE(test_array2_straddling_elements));

} // namespace
