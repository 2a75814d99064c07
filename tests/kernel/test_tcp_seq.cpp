// Sequence-space comparisons across the 2^32 wrap and the layouts the wire
// and user space fix (segment control block, header, TCP_INFO record).
#include <zuvex/net/tcp.h>
#include <zuvex/ktest.h>
#include <zuvex/net/skbuff.h>

namespace {

void test_sequence_comparisons_wrap(ktest_ctx* t)
{
	static const struct {
		u32 a, b;
		bool a_before_b;
	} cases[] = {
		{ 1, 2, true },
		{ 2, 1, false },
		{ 0xfffffff0u, 0x10, true },      // across the wrap
		{ 0x10, 0xfffffff0u, false },
		{ 5, 5, false },
		{ 0, 0x7fffffffu, true },
		{ 0, 0x80000001u, false },        // more than half the space ahead is behind
	};
	for (const auto& c : cases) {
		KT_EXPECT_EQ(t, before(c.a, c.b), c.a_before_b);
		KT_EXPECT_EQ(t, after(c.b, c.a), c.a_before_b);
	}
	KT_EXPECT(t, between(0xfffffffeu, 0xfffffff0u, 0x10));
	KT_EXPECT(t, between(0x10, 0xfffffff0u, 0x10));
	KT_EXPECT(t, !between(0x11, 0xfffffff0u, 0x10));
}

// The header as the wire has it: ports, numbers and window in network
// order, the data offset in the high nibble of byte 12, the flags in 13.
void test_header_layout_on_the_wire(ktest_ctx* t)
{
	static_assert(__builtin_offsetof(tcphdr, seq) == 4 && __builtin_offsetof(tcphdr, ack_seq) == 8 &&
		      __builtin_offsetof(tcphdr, flags) == 13 && __builtin_offsetof(tcphdr, window) == 14 &&
		      __builtin_offsetof(tcphdr, check) == 16 && __builtin_offsetof(tcphdr, urg_ptr) == 18);
	tcphdr th = {};
	th.source = htons(0x1234);
	th.seq = htonl(0x01020304);
	th.doff = 8;
	th.flags = TCPHDR_SYN | TCPHDR_ACK;
	th.window = htons(0xabcd);
	const u8* b = reinterpret_cast<const u8*>(&th);
	KT_EXPECT_EQ(t, b[0], 0x12);
	KT_EXPECT_EQ(t, b[1], 0x34);
	KT_EXPECT_EQ(t, b[4], 0x01);
	KT_EXPECT_EQ(t, b[7], 0x04);
	KT_EXPECT_EQ(t, b[12], 0x80);
	KT_EXPECT_EQ(t, b[13], 0x12);
	KT_EXPECT_EQ(t, b[14], 0xab);
	KT_EXPECT_EQ(t, b[15], 0xcd);
}

// The TCP_INFO record user space reads (104 bytes) and the per-segment
// block in the buffer's control area behind the IP block.
void test_info_record_and_segment_block_layout(ktest_ctx* t)
{
	static_assert(sizeof(tcp_conn_info) == 104);
	static_assert(__builtin_offsetof(tcp_conn_info, rto) == 8 && __builtin_offsetof(tcp_conn_info, unacked) == 24 &&
		      __builtin_offsetof(tcp_conn_info, last_data_sent) == 44 &&
		      __builtin_offsetof(tcp_conn_info, pmtu) == 60 && __builtin_offsetof(tcp_conn_info, rcv_rtt) == 92 &&
		      __builtin_offsetof(tcp_conn_info, total_retrans) == 100);
	static_assert(__builtin_offsetof(tcp_segment_cb, seq) >= sizeof(ip_skb_cb));
	static_assert(sizeof(tcp_segment_cb) <= sizeof(skbuff::cb));
	// The window scales share byte 6: send in the low nibble.
	tcp_conn_info info = {};
	info.snd_wscale = 7;
	info.rcv_wscale = 2;
	KT_EXPECT_EQ(t, reinterpret_cast<const u8*>(&info)[6], 0x27);
}

} // namespace

KTEST_SUITE(tcp_seq, KTEST_CASE(test_sequence_comparisons_wrap), KTEST_CASE(test_header_layout_on_the_wire),
	KTEST_CASE(test_info_record_and_segment_block_layout));
