// The receive side on built segments: the option parser (including the
// walk that read a length byte past the header) and the RTT estimator.
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tcp.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// A segment whose header carries opts, followed by payload bytes.
skbuff* built_segment(const u8* opts, unsigned optlen, u8 flags, const u8* payload, unsigned plen)
{
	skbuff* skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	auto* th = reinterpret_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr) + optlen + plen));
	memset(th, 0, sizeof(*th));
	th->doff = static_cast<u8>((sizeof(tcphdr) + optlen) / 4);
	th->flags = flags;
	memcpy(th + 1, opts, optlen);
	memcpy(reinterpret_cast<u8*>(th + 1) + optlen, payload, plen);
	skb->transport_header = reinterpret_cast<unsigned char*>(th);
	return skb;
}

void test_option_walk_read_a_length_past_the_header(ktest_ctx* t)
{
	// Three NOPs and a timestamp kind as the last option byte; the payload
	// that follows looks like the rest of a timestamp option.
	const u8 opts[] = { 1, 1, 1, 8 };
	const u8 payload[] = { 10, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0 };
	skbuff* skb = built_segment(opts, sizeof(opts), TCPHDR_ACK, payload, sizeof(payload));
	KT_EXPECT(t, skb != nullptr);
	if (!skb)
		return;
	tcp_options_received rx = {};
	rx.ts_ok = 1;
	tcp_parse_options(skb, &rx, 1);
	KT_EXPECT_EQ(t, rx.saw_ts, 0u);
	kfree_skb(skb);
}

void test_option_table(ktest_ctx* t)
{
	static const struct {
		u8 opts[12];
		unsigned len;
		u8 flags;
		int estab;
		u16 mss_clamp, snd_wscale, wscale_ok, saw_ts, sack_ok;
	} cases[] = {
		{ { 2, 4, 0x05, 0xb4 }, 4, TCPHDR_SYN, 0, 1460, 0, 0, 0, 0 },
		{ { 2, 4, 0x05, 0xb4 }, 4, TCPHDR_ACK, 0, 536, 0, 0, 0, 0 },            // MSS only on a SYN
		{ { 1, 3, 3, 15 }, 4, TCPHDR_SYN, 0, 536, 14, 1, 0, 0 },                // shift 15 taken as 14
		{ { 1, 1, 4, 2 }, 4, TCPHDR_SYN, 0, 536, 0, 0, 0, 1 },
		{ { 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2 }, 12, TCPHDR_ACK, 1, 536, 0, 0, 0, 0 }, // not agreed
		{ { 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2 }, 12, TCPHDR_SYN, 0, 536, 0, 0, 1, 0 },
		{ { 2, 0, 2, 4, 0x05, 0xb4, 0, 0 }, 8, TCPHDR_SYN, 0, 536, 0, 0, 0, 0 }, // length 0 ends the walk
		{ { 2, 1, 2, 4, 0x05, 0xb4, 0, 0 }, 8, TCPHDR_SYN, 0, 536, 0, 0, 0, 0 }, // length 1 ends the walk
		{ { 2, 9, 0x05, 0xb4 }, 4, TCPHDR_SYN, 0, 536, 0, 0, 0, 0 },            // longer than the header
	};
	for (const auto& c : cases) {
		skbuff* skb = built_segment(c.opts, c.len, c.flags, nullptr, 0);
		KT_EXPECT(t, skb != nullptr);
		if (!skb)
			return;
		tcp_options_received rx = {};
		rx.mss_limit = 536;
		tcp_parse_options(skb, &rx, c.estab);
		KT_EXPECT_EQ(t, rx.mss_limit, c.mss_clamp);
		KT_EXPECT_EQ(t, rx.snd_wind_scale, c.snd_wscale);
		KT_EXPECT_EQ(t, rx.wscale_agreed, c.wscale_ok);
		KT_EXPECT_EQ(t, rx.saw_ts, c.saw_ts);
		KT_EXPECT_EQ(t, rx.sack_mode, c.sack_ok);
		kfree_skb(skb);
	}
}

void test_rtt_1000_with_a_200_minimum_gives_rto_3000(ktest_ctx* t)
{
	auto* sk = static_cast<sock*>(kzalloc(sizeof(tcp_conn_sock), GFP_KERNEL));
	KT_EXPECT(t, sk != nullptr);
	if (!sk)
		return;
	tcp_rtt_sample(sk, 1000);
	KT_EXPECT_EQ(t, tcp_sk(sk)->srtt, 8000u);
	KT_EXPECT_EQ(t, inet_csk(sk)->rto, 3000u);
	// Steady samples: the deviation decays, the timeout falls toward srtt + the floor.
	for (int i = 0; i < 40; i++) {
		tcp_sk(sk)->snd_una += 1;
		tcp_rtt_sample(sk, 1000);
	}
	KT_EXPECT(t, inet_csk(sk)->rto < 3000u && inet_csk(sk)->rto >= 1200u);
	kfree(sk);
}

} // namespace

KTEST_SUITE(tcp_input, KTEST_CASE(test_option_walk_read_a_length_past_the_header), KTEST_CASE(test_option_table),
	KTEST_CASE(test_rtt_1000_with_a_200_minimum_gives_rto_3000));
