// The network address utilities: dotted-quad text with and without range
// checks, IPv6 text with "::" and an embedded dotted quad, and the
// incremental checksum update checked against checksums computed anew.
#include <zuvex/net/core.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

void test_in_aton(ktest_ctx* t)
{
	static const struct {
		const char* text;
		u8 bytes[4];
	} cases[] = {
		{ "10.1.2.3", { 10, 1, 2, 3 } },
		{ "10.1", { 10, 1, 0, 0 } },
		{ "10.1.2.3\n", { 10, 1, 2, 3 } },
		{ "1.2.4.256", { 1, 2, 5, 0 } },   // no range check: 256 is or-ed into the byte before
		{ "", { 0, 0, 0, 0 } },
	};
	for (const auto& c : cases) {
		u32 a = in_aton(c.text);
		KT_EXPECT_EQ(t, memcmp(&a, c.bytes, 4), 0);
	}
}

void test_in4_pton(ktest_ctx* t)
{
	static const struct {
		const char* text;
		int delim;
		int ok;
		u8 bytes[4];
		int end;      // where parsing stopped
	} cases[] = {
		{ "192.168.1.1", -1, 1, { 192, 168, 1, 1 }, 11 },
		{ "192.168.1.256", -1, 0, {}, 12 },
		{ "1.2.3.4/24", '/', 1, { 1, 2, 3, 4 }, 7 },
		{ "1.2.3.4/24", ',', 0, {}, 7 },
		{ "1.2.3.4:80", ',', 1, { 1, 2, 3, 4 }, 7 },
		{ "1.2.3", -1, 0, {}, 5 },
		{ "1.2.3.4.5", '.', 1, { 1, 2, 3, 4 }, 7 },
		{ "1.2.3.4.5", -1, 0, {}, 7 },
		{ "1..3.4", -1, 0, {}, 2 },
		{ "1.2.3.a", -1, 0, {}, 6 },
		{ "1.2.3.4x", -1, 1, { 1, 2, 3, 4 }, 7 },
	};
	for (const auto& c : cases) {
		u8 out[4] = { 0xee, 0xee, 0xee, 0xee };
		const char* end = nullptr;
		int ok = in4_pton(c.text, -1, out, c.delim, &end);
		KT_EXPECT_EQ(t, ok, c.ok);
		KT_EXPECT_EQ(t, static_cast<int>(end - c.text), c.end);
		if (c.ok)
			KT_EXPECT_EQ(t, memcmp(out, c.bytes, 4), 0);
		else
			KT_EXPECT_EQ(t, out[0], 0xee);   // nothing written on failure
	}
	// The length bounds the text as a terminator does.
	u8 out[4];
	KT_EXPECT_EQ(t, in4_pton("10.0.0.12345", 8, out, -1, nullptr), 1);
	KT_EXPECT_EQ(t, out[3], 1);
}

void test_in6_pton(ktest_ctx* t)
{
	static const struct {
		const char* text;
		int ok;
		u8 bytes[16];
	} cases[] = {
		{ "::1", 1, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } },
		{ "::", 1, {} },
		{ "fe80::1:2", 1, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2 } },
		{ "::ffff:10.0.0.1", 1, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1 } },
		{ "1:2:3:4:5:6:7:8", 1, { 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8 } },
		{ "1:2:3:4:5:6:7::", 1, { 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0 } },
		{ "2001:DB8::A", 1, { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a } },
		{ "1::2::3", 0, {} },
		{ "12345::1", 0, {} },
		{ "1:2:3:4:5:6:7", 0, {} },
		{ "1:2:3:4:5:6:7:8:9", 0, {} },
		{ "1::2:3:4:5:6:7:8", 0, {} },   // "::" must stand for a group at least
		{ ":1::2", 0, {} },
		{ "1:2:", 0, {} },
		{ "::ffff:10.0.0.256", 0, {} },
		{ "g::1", 0, {} },
	};
	for (const auto& c : cases) {
		u8 out[16] = { 0xee };
		int ok = in6_pton(c.text, -1, out, -1, nullptr);
		KT_EXPECT_EQ(t, ok, c.ok);
		if (c.ok && ok)
			KT_EXPECT_EQ(t, memcmp(out, c.bytes, 16), 0);
	}
	const char* end = nullptr;
	u8 out[16];
	KT_EXPECT_EQ(t, in6_pton("fe80::1/64", -1, out, '/', &end), 1);
	KT_EXPECT_EQ(t, *end, '/');
}

u16 full_sum(const u8* p, int len) { return csum_fold(csum_partial(p, len, 0)); }

// Changing 4 covered bytes and updating the field must give the checksum
// computed from scratch, for the field at several offsets and values.
void test_csum_replace4(ktest_ctx* t)
{
	skbuff* skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(t, skb);
	skb->ip_summed = CHECKSUM_NONE;
	u8 data[40];
	u32 seed = 0x12345678;
	for (int round = 0; round < 64; round++) {
		for (auto& b : data) {
			seed = seed * 1103515245 + 12345;
			b = static_cast<u8>(seed >> 16);
		}
		data[0] = data[1] = 0;   // the checksum field
		u16 sum = full_sum(data, sizeof(data));
		memcpy(data, &sum, 2);
		int off = 4 + 4 * (round % 9);
		u32 from, to;
		memcpy(&from, data + off, 4);
		to = seed ^ 0xa5a5a5a5;
		memcpy(data + off, &to, 4);
		u16 field;
		memcpy(&field, data, 2);
		inet_proto_csum_replace4(&field, skb, from, to, false);
		data[0] = data[1] = 0;
		KT_EXPECT_EQ(t, field, full_sum(data, sizeof(data)));
	}
	// A partial checksum with the pseudo-header flag: the field holds the
	// uncomplemented pseudo-header sum and moves the other way.
	skb->ip_summed = CHECKSUM_PARTIAL;
	const u32 saddr = 0x0100000a, daddr = 0x0200000a, newsrc = 0x0900000a;
	u32 pseudo[2] = { saddr, daddr };
	u16 field = static_cast<u16>(~csum_fold(csum_partial(pseudo, 8, 0)));
	inet_proto_csum_replace4(&field, skb, saddr, newsrc, true);
	pseudo[0] = newsrc;
	KT_EXPECT_EQ(t, field, static_cast<u16>(~csum_fold(csum_partial(pseudo, 8, 0))));
	// Without the flag a partial checksum is left alone.
	u16 before = field;
	inet_proto_csum_replace4(&field, skb, newsrc, saddr, false);
	KT_EXPECT_EQ(t, field, before);
	kfree_skb(skb);
}

// The pseudo-header sum (one chain of add-with-carry) must fold to the sum
// of the pseudo-header as laid out in memory (source, destination, zero,
// protocol, length in network order) followed by the carried-in sum, for
// values whose additions carry out of every position.
void test_pseudo_header_sum(ktest_ctx* t)
{
	struct sum_case {
		u32 saddr, daddr;
		u16 len;
		u8 proto;
		u32 sum;
	};
	static const sum_case cases[] = {
		{ 0, 0, 0, 0, 0 },
		{ 0xffffffff, 0xffffffff, 0xffff, 255, 0xffffffff },
		{ 0xffffffff, 1, 0, 6, 0 },
		{ 0x80000000, 0x80000000, 0x8000, 17, 0x80000000 },
		{ 0x0100007f, 0x0100007f, 21, 6, 0 },
		{ 0xfffffffe, 0x00000001, 0xfffe, 136, 0xfffffffe },
		{ 0x0a00020f, 0xc0a80001, 1480, 17, 0x12345678 },
	};
	auto check = [&](const sum_case& c) {
		u8 pseudo[16];
		memcpy(pseudo, &c.saddr, 4);
		memcpy(pseudo + 4, &c.daddr, 4);
		pseudo[8] = 0;
		pseudo[9] = c.proto;
		pseudo[10] = static_cast<u8>(c.len >> 8);
		pseudo[11] = static_cast<u8>(c.len);
		memcpy(pseudo + 12, &c.sum, 4);
		KT_EXPECT_EQ(t, csum_fold(csum_tcpudp_nofold(c.saddr, c.daddr, c.len, c.proto, c.sum)),
			full_sum(pseudo, sizeof(pseudo)));
	};
	for (const auto& c : cases)
		check(c);
	u32 seed = 0x9e3779b9;
	auto next = [&] { return seed = seed * 1103515245 + 12345; };
	for (int i = 0; i < 256; i++) {
		sum_case c = { next(), next(), static_cast<u16>(next() >> 8), static_cast<u8>(next() >> 24), next() };
		check(c);
	}
}

} // namespace

KTEST_SUITE(net_utils, KTEST_CASE(test_in_aton), KTEST_CASE(test_in4_pton), KTEST_CASE(test_in6_pton),
	KTEST_CASE(test_csum_replace4), KTEST_CASE(test_pseudo_header_sum));
