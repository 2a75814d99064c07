// The sender's recovery on built ACKs fed to hand-made connections
// (tcp_test_conn.h): rate halving during fast recovery, the partial undo
// of a recovery whose retransmission proved needless, the undo of a
// timeout, F-RTO telling a spurious timeout from a real one (with each of
// its three responses), and the per-destination metrics a connection
// loads from its route and saves back, and a retransmission of small
// segments collapsed into one (tcp_retrans_collapse).  The suite leaves the slab counts
// as it found them.
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/highmem.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/ipv4_sysctl.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/tcp.h>
#include "slab_baseline.h"
#include "tcp_test_conn.h"

using namespace tcp_test;

namespace {

basic_slab_baseline<conn_caches> baseline;

void test_slab_baseline(ktest_ctx*) { baseline.take(); }
void test_slab_counts_back(ktest_ctx* t) { baseline.check(t); }

constexpr u32 SEG = 1460;

void prepare_sender(conn& c, u8 sack_ok, u32 cwnd)
{
	c.tp()->rx_opts.sack_mode = sack_ok & 0xf;
	c.tp()->cwnd = cwnd;
	c.tp()->reorder_metric = 3;
}

// What the retransmission timer does when it fires on this connection.
void retransmission_timeout(conn& c)
{
	sock* sk = c.sk();
	bh_guard bh;
	spin_guard g(&sk->sk_lock.slock);
	if (tcp_frto_usable(sk))
		tcp_frto_enter(sk);
	else
		tcp_loss_enter(sk, 0);
	(void)tcp_retransmit_one(sk, tcp_write_queue_head(sk));
}

// An ACK of our byte off with a time stamp echo and SACK blocks (offsets from ISS + 1).
int ack_ts(conn& c, u32 off, u32 tsval, u32 tsecr, std::initializer_list<tcp_sack_block> blocks = {})
{
	segment s = { .seq = c.tp()->rcv_nxt, .ack = ISS + 1 + off };
	s.opts.ts(tsval, tsecr);
	if (blocks.size()) {
		tcp_sack_block abs[TCP_NUM_SACKS];
		unsigned n = 0;
		for (const auto& b : blocks)
			if (n < 3)
				abs[n++] = { ISS + 1 + b.start_seq, ISS + 1 + b.seq_end };
		s.opts.nop().nop();
		s.opts.b[s.opts.len++] = TCPOPT_SACK;
		s.opts.b[s.opts.len++] = static_cast<u8>(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * n);
		for (unsigned i = 0; i < n; i++)
			s.opts.word(abs[i].start_seq).word(abs[i].seq_end);
	}
	return c.feed(s);
}

// Fast recovery lowers the window by one segment for every two ACKs, so a
// sender kept at its window sends one new segment for every two ACKs,
// until the window reaches the algorithm's floor (half the threshold).
void test_rate_halving_gives_one_segment_per_two_acks(ktest_ctx* t)
{
	conn c;
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 0, 20);
	KT_ASSERT(t, c.send(20, 1000));
	tcp_conn_sock* tp = c.tp();
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(t, c.ack(0), 0);
	KT_ASSERT_EQ(t, c.icsk()->ca_state, TCP_CA_Recovery);
	KT_EXPECT_EQ(t, tp->ssthresh, 10u);
	auto top_up = [&]() -> unsigned {
		u32 in_flight = tcp_packets_in_flight(tp);
		unsigned n = tp->cwnd > in_flight ? tp->cwnd - in_flight : 0;
		if (n && !c.send(n, 1000))
			return ~0u;
		return n;
	};
	top_up();
	u32 cwnd0 = tp->cwnd;
	KT_EXPECT(t, cwnd0 > 12);
	unsigned sent = 0;
	for (unsigned j = 1; j <= 2 * (cwnd0 - 5) + 6; j++) {
		KT_EXPECT_EQ(t, c.ack(0), 0);
		u32 halved = cwnd0 - (j + 1) / 2;
		u32 want = halved > 5 ? halved : 5;
		if (tp->cwnd != want)
			ktest_fail(t, __FILE__, __LINE__, "after %u more duplicate ACKs the window is %u, not %u", j, tp->cwnd,
				want);
		unsigned n = top_up();
		KT_ASSERT(t, n != ~0u);
		sent += n;
		if (j == 2 * (cwnd0 - 5))
			KT_EXPECT_EQ(t, sent, cwnd0 - 5);
	}
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Recovery);
}

// A partial ACK in fast recovery whose time stamp echo is older than the
// retransmission: the original arrived, the reduction is undone in part.
void test_partial_undo_when_the_echo_predates_the_retransmission(ktest_ctx* t)
{
	static const struct {
		const char* name;
		bool echo_before;
	} cases[] = { { "echo of the original", true }, { "echo of the retransmission", false } };
	for (const auto& k : cases) {
		conn c({ .timestamps = true, .sack = true });
		KT_ASSERT(t, c.ok());
		prepare_sender(c, 1, 10);
		KT_ASSERT(t, c.send(10, 1000));
		tcp_conn_sock* tp = c.tp();
		u32 sent_time = static_cast<u32>(jiffies) - 5;
		KT_EXPECT_EQ(t, ack_ts(c, 0, 1001, sent_time, { { 2000, 5000 } }), 0);
		KT_ASSERT_EQ(t, c.icsk()->ca_state, TCP_CA_Recovery);
		KT_ASSERT(t, tp->first_retrans_time != 0);
		KT_EXPECT(t, tp->undo_retrans_segs >= 1);
		KT_EXPECT_EQ(t, tp->ssthresh, 5u);
		u32 cwnd_before = tp->cwnd;
		unsigned long partial = ext_count(LINUX_MIB_TCPPARTIALUNDO), ts_reorder = ext_count(LINUX_MIB_TCPTSREORDER);
		u32 ecr = k.echo_before ? tp->first_retrans_time - 1 : tp->first_retrans_time;
		KT_EXPECT_EQ(t, ack_ts(c, 1000, 1002, ecr, { { 2000, 5000 } }), 0);
		// Still in recovery, with the threshold of the episode either way.
		KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Recovery);
		KT_EXPECT_EQ(t, tp->ssthresh, 5u);
		if (k.echo_before) {
			KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPPARTIALUNDO), partial + 1);
			// The forward count (4) plus the acknowledged segment: reordering 5.
			KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPTSREORDER), ts_reorder + 1);
			KT_EXPECT_EQ(t, tp->reorder_metric, 5u);
			// The undone window is then held to the flight by rate
			// halving: this ACK takes nothing off it.
			KT_EXPECT_EQ(t, tp->cwnd, cwnd_before);
		} else {
			KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPPARTIALUNDO), partial);
			KT_EXPECT_EQ(t, tp->reorder_metric, 3u);
			// Rate halving goes on: one segment off for the second ACK.
			KT_EXPECT_EQ(t, tp->cwnd, cwnd_before - 1);
		}
	}
}

// After a timeout (F-RTO off) the first ACK decides: an echo older than the
// retransmission undoes the loss (SACK returns to Open at once, Reno stays
// in Loss until the recovery point), a later echo keeps retransmitting.
void test_loss_undo_needs_an_echo_older_than_the_retransmission(ktest_ctx* t)
{
	static const struct {
		const char* name;
		u8 sack;
		bool echo_before;
		u8 state_after;
	} cases[] = {
		{ "SACK, echo of the original", 1, true, TCP_CA_Open },
		{ "Reno, echo of the original", 0, true, TCP_CA_Loss },
		{ "SACK, echo of the retransmission", 1, false, TCP_CA_Loss },
		{ "Reno, echo of the retransmission", 0, false, TCP_CA_Loss },
	};
	int frto = sysctl_tcp_frto;
	sysctl_tcp_frto = 0;
	for (const auto& k : cases) {
		conn c({ .timestamps = true, .sack = k.sack != 0 });
		KT_ASSERT(t, c.ok());
		prepare_sender(c, k.sack, 10);
		KT_ASSERT(t, c.send(10, 1000));
		tcp_conn_sock* tp = c.tp();
		retransmission_timeout(c);
		KT_ASSERT_EQ(t, c.icsk()->ca_state, TCP_CA_Loss);
		KT_EXPECT_EQ(t, tp->lost_segs, 10u);
		c.forget_sent();
		unsigned long undos = ext_count(LINUX_MIB_TCPLOSSUNDO);
		u32 ecr = k.echo_before ? tp->first_retrans_time - 1 : tp->first_retrans_time;
		KT_EXPECT_EQ(t, ack_ts(c, 1000, 1001, ecr), 0);
		if (c.icsk()->ca_state != k.state_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: state %u, not %u", k.name, c.icsk()->ca_state, k.state_after);
		u32 offs[10];
		unsigned again = c.sent_data(offs, 10);
		if (k.echo_before) {
			KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPLOSSUNDO), undos + 1);
			KT_EXPECT_EQ(t, tp->lost_segs, 0u);
			KT_EXPECT_EQ(t, tp->ssthresh, TCP_INFINITE_SSTHRESH);
			KT_EXPECT_EQ(t, again, 0u);
		} else {
			KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPLOSSUNDO), undos);
			KT_EXPECT_EQ(t, tp->ssthresh, 5u);
			KT_EXPECT_EQ(t, tp->lost_segs, 9u);
			// Slow start from one: the next lost segments go out.
			KT_EXPECT(t, again >= 1 && offs[0] == 1000);
		}
	}
	sysctl_tcp_frto = frto;
}

// F-RTO: after a timeout the head goes again, nothing is marked lost, and
// the next two ACKs of data never retransmitted show the timeout spurious.
void test_frto_declares_a_spurious_timeout(ktest_ctx* t)
{
	static const struct {
		const char* name;
		int response;
		u8 sack;
		u8 state_after;
		u32 ssthresh_after;
	} cases[] = {
		{ "SACK, rate halving response", 0, 1, TCP_CA_CWR, 5 },
		// Nothing left outstanding: back to Open.
		{ "SACK, conservative response", 1, 1, TCP_CA_Open, 5 },
		{ "SACK, undo response", 2, 1, TCP_CA_Open, TCP_INFINITE_SSTHRESH },
		{ "Reno, undo response", 2, 0, TCP_CA_Open, TCP_INFINITE_SSTHRESH },
	};
	int response = sysctl_tcp_frto_response;
	for (const auto& k : cases) {
		sysctl_tcp_frto_response = k.response;
		conn c({ .sack = k.sack != 0 });
		KT_ASSERT(t, c.ok());
		prepare_sender(c, k.sack, 10);
		KT_ASSERT(t, c.send(10, SEG));
		KT_ASSERT(t, c.queue_unsent(4, SEG));
		tcp_conn_sock* tp = c.tp();
		unsigned long spurious = ext_count(LINUX_MIB_TCPSPURIOUSRTOS);
		KT_ASSERT(t, tcp_frto_usable(c.sk()));
		retransmission_timeout(c);
		KT_EXPECT_EQ(t, tp->frto_step, 1u);
		KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Disorder);
		KT_EXPECT_EQ(t, tp->lost_segs, 0u);
		KT_EXPECT_EQ(t, tp->ssthresh, 5u);
		KT_EXPECT_EQ(t, tp->frto_high_seq, ISS + 1 + 10 * SEG);
		u32 offs[16];
		KT_EXPECT_EQ(t, c.sent_data(offs, 16), 1u);
		c.forget_sent();
		// The delayed original of the head and the next one arrive: two new segments go out.
		// Step 2, and 3 once the new segments went out.
		KT_EXPECT_EQ(t, c.ack(2 * SEG), 0);
		KT_EXPECT_EQ(t, tp->frto_step, 3u);
		KT_EXPECT_EQ(t, c.sent_data(offs, 16), 2u);
		KT_EXPECT(t, offs[0] == 10 * SEG && offs[1] == 11 * SEG);
		KT_EXPECT_EQ(t, tp->lost_segs, 0u);
		c.forget_sent();
		// A second ACK of data never retransmitted: spurious.
		KT_EXPECT_EQ(t, c.ack(3 * SEG), 0);
		KT_EXPECT_EQ(t, tp->frto_step, 0u);
		KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPSPURIOUSRTOS), spurious + 1);
		if (c.icsk()->ca_state != k.state_after || tp->ssthresh != k.ssthresh_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: state %u and threshold %u, not %u and %u", k.name,
				c.icsk()->ca_state, tp->ssthresh, k.state_after, k.ssthresh_after);
		KT_EXPECT_EQ(t, tp->lost_segs, 0u);
		KT_EXPECT_EQ(t, tp->undo_seq, 0u);
	}
	sysctl_tcp_frto_response = response;
}

// The ACKs after an F-RTO timeout that show a real loss: the connection
// falls back to Loss, marks what was not acknowledged lost and resends it.
void test_frto_falls_back_to_loss(ktest_ctx* t)
{
	static const struct {
		const char* name;
		u8 sack;
		bool second_step;     // first the ACK of new data (step 2)
		bool dup_with_sack;   // then a duplicate, with a SACK of the new data
		u32 allowance;
	} cases[] = {
		// Only the retransmitted head is acknowledged, then a duplicate:
		// without SACK the duplicate at step 2 ends F-RTO with allowance 3.
		{ "Reno: duplicate after the new data", 0, true, false, 3 },
		{ "SACK: the new data SACKed above a hole", 1, true, true, 3 },
		// A duplicate ACK before anything new was acknowledged (step 1, Reno): allowance 0.
		{ "Reno: duplicate at once", 0, false, false, 0 },
	};
	for (const auto& k : cases) {
		conn c({ .sack = k.sack != 0 });
		KT_ASSERT(t, c.ok());
		prepare_sender(c, k.sack, 10);
		KT_ASSERT(t, c.send(10, SEG));
		KT_ASSERT(t, c.queue_unsent(4, SEG));
		tcp_conn_sock* tp = c.tp();
		retransmission_timeout(c);
		KT_ASSERT_EQ(t, tp->frto_step, 1u);
		u32 acked = 0;
		if (k.second_step) {
			KT_EXPECT_EQ(t, c.ack(SEG), 0);
			KT_EXPECT_EQ(t, tp->frto_step, 3u);
			acked = SEG;
		}
		c.forget_sent();
		if (k.dup_with_sack)
			KT_EXPECT_EQ(t, c.ack(acked, { { 10 * SEG, 11 * SEG } }), 0);
		else
			KT_EXPECT_EQ(t, c.ack(acked), 0);
		if (c.icsk()->ca_state != TCP_CA_Loss || tp->frto_step != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: state %u, step %u", k.name, c.icsk()->ca_state, tp->frto_step);
		KT_EXPECT(t, tp->lost_segs > 0);
		KT_EXPECT(t, c.tags(0) & TCPCB_LOST);
		u32 offs[16];
		unsigned again = c.sent_data(offs, 16);
		// The window was the flight plus the allowance: with none, nothing may go yet.
		if (k.allowance)
			KT_EXPECT(t, again >= 1 && offs[0] == acked);
	}
}

// Buffers of several segments ------------------------------------------------------------

// The sock may hand its device buffers of several segments.
void let_offload(conn& c)
{
	c.sk()->sk_gso_type = SKB_GSO_TCPV4;
	c.sk()->sk_route_caps = NETIF_F_TSO;
}

// One buffer of n segments of mss bytes, as sent.
[[nodiscard]] bool send_segments(conn& c, unsigned n, unsigned mss)
{
	sock* sk = c.sk();
	tcp_conn_sock* tp = c.tp();
	bh_guard bh;
	spin_guard g(&sk->sk_lock.slock);
	unsigned size = n * mss;
	skbuff* skb = alloc_skb(MAX_TCP_HEADER + size, GFP_ATOMIC);
	if (!skb)
		return false;
	skb_reserve(skb, MAX_TCP_HEADER);
	memset(skb_put(skb, size), 0x5a, size);
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	cb->seq = tp->write_end_seq;
	cb->seq_end = cb->seq + size;
	cb->tcp_segment_flags = TCPHDR_ACK;
	cb->sack_tags = 0;
	cb->sent_time = static_cast<u32>(jiffies);
	skb_shinfo(skb)->gso_segs = static_cast<u16>(n);
	skb_shinfo(skb)->gso_size = static_cast<u16>(mss);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	tcp_queue_skb(sk, skb);
	sk->sk_send_head = nullptr;
	tp->snd_nxt = cb->seq_end;
	tp->sent_segs += n;
	return true;
}

// The write queue as (start, end, count, tags), offsets from ISS + 1.
struct piece {
	u32 start, end;
	unsigned count;
	u8 tags;
	bool operator==(const piece&) const = default;
};
unsigned write_queue(conn& c, piece* out, unsigned max)
{
	sock* sk = c.sk();
	unsigned n = 0;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && n < max; skb = tcp_write_queue_next(sk, skb))
		out[n++] = { TCP_SKB_CB(skb)->seq - (ISS + 1), TCP_SKB_CB(skb)->seq_end - (ISS + 1), tcp_skb_pcount(skb),
			static_cast<u8>(TCP_SKB_CB(skb)->sack_tags & TCPCB_TAGBITS) };
	return n;
}

// The count of a queued buffer: whole segments of the MSS when the device
// segments it, else one.
void test_segment_count_of_a_queued_buffer(ktest_ctx* t)
{
	static const struct {
		unsigned len, mss;
		bool offload;
		unsigned count, size;
	} cases[] = {
		{ 1000, 1460, true, 1, 0 }, { 1460, 1460, true, 1, 0 }, { 3000, 1000, true, 3, 1000 },
		{ 2500, 1000, true, 3, 1000 }, { 3000, 1000, false, 1, 0 },
	};
	conn c;
	KT_ASSERT(t, c.ok());
	for (const auto& k : cases) {
		c.sk()->sk_gso_type = SKB_GSO_TCPV4;
		c.sk()->sk_route_caps = k.offload ? NETIF_F_TSO : 0;
		skbuff* skb = alloc_skb(k.len, GFP_KERNEL);
		KT_ASSERT(t, skb != nullptr);
		skb_put(skb, k.len);
		tcp_set_segment_count(c.sk(), skb, k.mss);
		KT_EXPECT_EQ(t, tcp_skb_pcount(skb), k.count);
		KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_size, k.size);
		kfree_skb(skb);
	}
}

// A SACK block covering part of a buffer of several segments splits it at
// segment boundaries so that the covered part alone is tagged; a block
// inside the buffer's first segment cannot be split off and ends the walk.
void test_sack_block_splits_a_buffer_of_segments(ktest_ctx* t)
{
	constexpr u8 S = TCPCB_SACKED_ACKED;
	static const struct {
		const char* name;
		u32 start, end;
		piece want[6];
		unsigned n;
		u32 sacked;
	} cases[] = {
		{ "the middle two", 2000, 4000,
			{ { 0, 2000, 2, 0 }, { 2000, 4000, 2, S }, { 4000, 6000, 2, 0 }, { 6000, 7000, 1, 0 }, { 7000, 8000, 1, 0 } },
			5, 2 },
		// The partly covered segment 2000-3000 stays untagged.
		{ "from inside a segment", 2500, 4000,
			{ { 0, 3000, 3, 0 }, { 3000, 4000, 1, S }, { 4000, 6000, 2, 0 }, { 6000, 7000, 1, 0 }, { 7000, 8000, 1, 0 } },
			5, 1 },
		{ "all but the head", 500, 6000, { { 0, 1000, 1, 0 }, { 1000, 6000, 5, S }, { 6000, 7000, 1, 0 }, { 7000, 8000, 1, 0 } },
			4, 5 },
		{ "less than a segment", 1000, 1500, { { 0, 1000, 1, 0 }, { 1000, 6000, 5, 0 }, { 6000, 7000, 1, 0 }, { 7000, 8000, 1, 0 } },
			4, 0 },
		{ "the tail and the next two", 3000, 8000,
			{ { 0, 3000, 3, 0 }, { 3000, 6000, 3, S }, { 6000, 7000, 1, S }, { 7000, 8000, 1, S } }, 4, 5 },
	};
	for (const auto& k : cases) {
		conn c({ .sack = true });
		KT_ASSERT(t, c.ok());
		prepare_sender(c, 1, 20);
		// Reordering above what is SACKed here: no recovery to blur the tags.
		c.tp()->reorder_metric = 7;
		let_offload(c);
		KT_ASSERT(t, send_segments(c, 6, 1000));
		KT_ASSERT(t, c.send(2, 1000));
		tcp_conn_sock* tp = c.tp();
		KT_EXPECT_EQ(t, c.ack(0, { { k.start, k.end } }), 0);
		piece got[8];
		unsigned n = write_queue(c, got, 8);
		bool same = n == k.n;
		for (unsigned i = 0; same && i < n; i++)
			same = got[i] == k.want[i];
		if (!same) {
			for (unsigned i = 0; i < n; i++)
				ktest_fail(t, __FILE__, __LINE__, "%s: piece %u is %u-%u x%u tags %x", k.name, i, got[i].start,
					got[i].end, got[i].count, got[i].tags);
			if (!n)
				ktest_fail(t, __FILE__, __LINE__, "%s: nothing queued", k.name);
		}
		KT_EXPECT_EQ(t, tp->sacked_segs, k.sacked);
		KT_EXPECT_EQ(t, tp->sent_segs, 8u);
		// The whole buffer's worth acknowledged: only the two singles stay.
		KT_EXPECT_EQ(t, c.ack(6000), 0);
		KT_EXPECT_EQ(t, tp->sent_segs, 2u);
		KT_EXPECT_EQ(t, write_queue(c, got, 8), 2u);
	}
}

// n segments of 1000 bytes in page fragments only (segment k's bytes are
// all first + k), as sent; with n > 1 a buffer of several segments.
[[nodiscard]] bool send_paged(conn& c, unsigned n, u8 first)
{
	constexpr unsigned MSS = 1000;
	sock* sk = c.sk();
	tcp_conn_sock* tp = c.tp();
	bh_guard bh;
	spin_guard g(&sk->sk_lock.slock);
	skbuff* skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
	if (!skb)
		return false;
	skb_reserve(skb, MAX_TCP_HEADER);
	for (unsigned i = 0; i < n; i++) {
		page* pg = alloc_page(GFP_ATOMIC);
		if (!pg) {
			kfree_skb(skb);
			return false;
		}
		memset(page_address(pg), first + i, MSS);
		skb_add_rx_frag(skb, static_cast<int>(i), pg, 0, MSS);
	}
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	cb->seq = tp->write_end_seq;
	cb->seq_end = cb->seq + n * MSS;
	cb->tcp_segment_flags = TCPHDR_ACK;
	cb->sack_tags = 0;
	cb->sent_time = static_cast<u32>(jiffies);
	skb_shinfo(skb)->gso_segs = static_cast<u16>(n);
	skb_shinfo(skb)->gso_size = static_cast<u16>(n > 1 ? MSS : 0);
	skb_shinfo(skb)->gso_type = n > 1 ? SKB_GSO_TCPV4 : 0;
	tcp_queue_skb(sk, skb);
	sk->sk_send_head = nullptr;
	tp->snd_nxt = cb->seq_end;
	tp->sent_segs += n;
	return true;
}

// Whether the k-th queued buffer holds the segments first, first + 1, ...
bool holds_segments(conn& c, unsigned k, u8 first)
{
	skbuff* skb = tcp_write_queue_head(c.sk());
	for (; skb && k; k--)
		skb = tcp_write_queue_next(c.sk(), skb);
	if (!skb)
		return false;
	for (u32 off = 0; off < skb->len; off++) {
		u8 b;
		if (skb_copy_bits(skb, static_cast<int>(off), &b, 1) || b != static_cast<u8>(first + off / 1000))
			return false;
	}
	return true;
}

// On a sock whose device segments its buffers, SACKed paged data joins
// the SACKed buffer before it instead of being split off: whole buffers
// are merged into it, the SACKed head of one is shifted onto it, and a
// buffer SACKed earlier that then follows is merged as well.
void test_sack_shifts_paged_data_onto_the_sacked_buffer_before(ktest_ctx* t)
{
	constexpr u8 S = TCPCB_SACKED_ACKED;
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 1, 30);
	// Reordering of 8: never time to recover below 8 SACKed of 9 sent.
	c.tp()->reorder_metric = 8;
	let_offload(c);
	tcp_conn_sock* tp = c.tp();
	// 0-1000 linear; 1000-3000, 3000-5000 and 5000-6000 paged; 6000-9000 paged.
	KT_ASSERT(t, c.send(1, 1000));
	KT_ASSERT(t, send_paged(c, 2, 1) && send_paged(c, 2, 3) && send_paged(c, 1, 5) && send_paged(c, 3, 6));
	unsigned long merged = ext_count(LINUX_MIB_TCPSACKMERGED), shifted = ext_count(LINUX_MIB_TCPSACKSHIFTED),
		      fallback = ext_count(LINUX_MIB_TCPSACKSHIFTFALLBACK);
	static const struct {
		const char* name;
		u32 end;   // the block is 1000-end
		piece want[5];
		unsigned n;
		u32 sacked;
		unsigned merged, shifted;
	} steps[] = {
		// The buffer before is not SACKed: tagged where it is.
		{ "first buffer", 3000, { { 0, 1000, 1, 0 }, { 1000, 3000, 2, S }, { 3000, 5000, 2, 0 }, { 5000, 6000, 1, 0 },
			{ 6000, 9000, 3, 0 } }, 5, 2, 0, 0 },
		{ "a whole buffer merged", 5000, { { 0, 1000, 1, 0 }, { 1000, 5000, 4, S }, { 5000, 6000, 1, 0 }, { 6000, 9000, 3, 0 } },
			4, 4, 1, 0 },
		{ "a single segment merged", 6000, { { 0, 1000, 1, 0 }, { 1000, 6000, 5, S }, { 6000, 9000, 3, 0 } }, 3, 5, 2, 0 },
		// Two of three segments move; the one left counts one, without a segment size.
		{ "a head shifted", 8000, { { 0, 1000, 1, 0 }, { 1000, 8000, 7, S }, { 8000, 9000, 1, 0 } }, 3, 7, 2, 1 },
	};
	for (const auto& st : steps) {
		KT_EXPECT_EQ(t, c.ack(0, { { 1000, st.end } }), 0);
		piece got[8];
		unsigned n = write_queue(c, got, 8);
		bool same = n == st.n;
		for (unsigned i = 0; same && i < n; i++)
			same = got[i] == st.want[i];
		if (!same)
			for (unsigned i = 0; i < n; i++)
				ktest_fail(t, __FILE__, __LINE__, "%s: piece %u is %u-%u x%u tags %x", st.name, i, got[i].start,
					got[i].end, got[i].count, got[i].tags);
		KT_EXPECT_EQ(t, tp->sacked_segs, st.sacked);
		KT_EXPECT_EQ(t, tp->sent_segs, 9u);
		KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPSACKMERGED) - merged, static_cast<unsigned long>(st.merged));
		KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPSACKSHIFTED) - shifted, static_cast<unsigned long>(st.shifted));
	}
	KT_EXPECT(t, ext_count(LINUX_MIB_TCPSACKSHIFTFALLBACK) > fallback);
	// The data moved with the sequence numbers.
	KT_EXPECT(t, holds_segments(c, 1, 1) && holds_segments(c, 2, 8));
	KT_EXPECT_EQ(t, skb_shinfo(tcp_write_queue_tail(c.sk()))->gso_size, 0);
	KT_EXPECT_EQ(t, c.ack(9000), 0);
	KT_EXPECT_EQ(t, tp->sent_segs, 0u);
	KT_EXPECT_EQ(t, tp->sacked_segs, 0u);
	KT_EXPECT(t, tcp_write_queue_head(c.sk()) == nullptr);
}

void test_sack_merges_a_sacked_buffer_after_a_shift(ktest_ctx* t)
{
	constexpr u8 S = TCPCB_SACKED_ACKED;
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 1, 30);
	c.tp()->reorder_metric = 4;
	let_offload(c);
	KT_ASSERT(t, c.send(1, 1000));
	KT_ASSERT(t, send_paged(c, 1, 1) && send_paged(c, 1, 2) && send_paged(c, 1, 3) && send_paged(c, 1, 4));
	unsigned long merged = ext_count(LINUX_MIB_TCPSACKMERGED);
	KT_EXPECT_EQ(t, c.ack(0, { { 1000, 2000 } }), 0);
	KT_EXPECT_EQ(t, c.ack(0, { { 3000, 4000 }, { 1000, 2000 } }), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPSACKMERGED), merged);
	// 2000-3000 fills the hole: it joins 1000-2000, and 3000-4000 follows.
	KT_EXPECT_EQ(t, c.ack(0, { { 1000, 4000 } }), 0);
	piece got[8];
	unsigned n = write_queue(c, got, 8);
	if (n != 3)
		for (unsigned i = 0; i < n; i++)
			ktest_fail(t, __FILE__, __LINE__, "piece %u is %u-%u x%u tags %x", i, got[i].start, got[i].end,
				got[i].count, got[i].tags);
	KT_ASSERT_EQ(t, n, 3u);
	KT_EXPECT(t, (got[1] == piece{ 1000, 4000, 3, S }));
	KT_EXPECT(t, (got[2] == piece{ 4000, 5000, 1, 0 }));
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPSACKMERGED) - merged, 2ul);
	KT_EXPECT_EQ(t, c.tp()->sacked_segs, 3u);
	KT_EXPECT(t, holds_segments(c, 1, 1));
	KT_EXPECT_EQ(t, c.ack(5000), 0);
	KT_EXPECT_EQ(t, c.tp()->sent_segs, 0u);
}

// Cleaning the retransmission queue stopped at a buffer of several
// segments acknowledged in part: its acknowledged head stayed queued and
// counted in flight until the whole buffer was acknowledged.
void test_partly_acknowledged_buffer_of_segments_kept_its_head(ktest_ctx* t)
{
	conn c;
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 0, 20);
	let_offload(c);
	KT_ASSERT(t, send_segments(c, 3, 1000));
	tcp_conn_sock* tp = c.tp();
	s32 queued = c.sk()->sk_wmem_queued;
	static const struct {
		u32 ack;
		piece head;   // what is left queued
		u32 in_flight;
	} steps[] = {
		{ 1500, { 1500, 3000, 2, 0 }, 2 },
		{ 1700, { 1700, 3000, 2, 0 }, 2 },   // no whole segment more: only bytes go
		{ 2000, { 2000, 3000, 1, 0 }, 1 },
	};
	for (const auto& st : steps) {
		KT_EXPECT_EQ(t, c.ack(st.ack), 0);
		piece got[2];
		KT_ASSERT_EQ(t, write_queue(c, got, 2), 1u);
		if (!(got[0] == st.head))
			ktest_fail(t, __FILE__, __LINE__, "ACK %u: %u-%u x%u left", st.ack, got[0].start, got[0].end,
				got[0].count);
		KT_EXPECT_EQ(t, tp->sent_segs, st.in_flight);
		KT_EXPECT_EQ(t, queued - c.sk()->sk_wmem_queued, static_cast<s32>(st.ack));
		// What is left is sent again without the acknowledged bytes.
		KT_EXPECT_EQ(t, tcp_skb_pcount(tcp_write_queue_head(c.sk())), st.head.count);
	}
	KT_EXPECT_EQ(t, c.ack(3000), 0);
	KT_EXPECT_EQ(t, tp->sent_segs, 0u);
	KT_EXPECT(t, tcp_write_queue_head(c.sk()) == nullptr);
}

// Route metrics --------------------------------------------------------------------------

struct metric_value {
	unsigned metric;   // RTAX_*
	u32 value;
};

// A host route of the test's own with the given metrics.
struct route {
	dst d = {};
	explicit route(std::initializer_list<metric_value> m, bool host = true)
	{
		d.dst_flags = host ? DST_HOST : 0;
		atomic_set(&d.refcount, 1);
		for (const auto& mv : m)
			d.metrics[mv.metric - 1] = mv.value;
	}
	u32 metric(unsigned k) const { return d.metrics[k - 1]; }
};

// Runs fn with the route as the sock's for the call only.
template <typename Fn>
void with_route(conn& c, route& r, Fn fn)
{
	sock* sk = c.sk();
	bh_guard bh;
	spin_guard g(&sk->sk_lock.slock);
	dst* saved = sk->sk_dst_cache;
	sk->sk_dst_cache = &r.d;
	fn(sk);
	sk->sk_dst_cache = saved;
}

void test_route_metrics_load(ktest_ctx* t)
{
	static const struct {
		const char* name;
		u32 rtt, rttvar;          // metrics (eightfold and fourfold units of the estimator)
		u32 srtt, rtt_dev;        // the connection's own before the load
		bool saw_ts;
		u32 srtt_after, rttvar_after, rto_after;
	} cases[] = {
		{ "no RTT metric: the initial timeout", 0, 0, 0, 0, false, 0, 0, TCP_TIMEOUT_INIT },
		// Non-zero but below 8 x 3000 with no sample: nothing taken.
		{ "RTT metric below 24000 ignored", 2000, 800, 0, 0, false, 0, 0, TCP_TIMEOUT_INIT },
		{ "RTT 5 s and deviation 8 s taken", 40000, 8000, 0, 0, false, 40000, 8000, 5000 + 8000 },
		{ "a deviation below the minimum RTO is raised to it", 24000, 100, 0, 0, false, 24000, 200, 3000 + 200 },
		// A metric above the connection's own estimate replaces it; an RTO
		// below the initial one without time stamps resets the estimator.
		{ "RTO below 3000 without time stamps: reset", 16000, 400, 8000, 400, false, 0, TCP_TIMEOUT_INIT,
			TCP_TIMEOUT_INIT },
		{ "RTO below 3000 with time stamps: kept", 16000, 400, 8000, 400, true, 16000, 400, 2000 + 400 },
	};
	for (const auto& k : cases) {
		conn c;
		KT_ASSERT(t, c.ok());
		tcp_conn_sock* tp = c.tp();
		tp->srtt = k.srtt;
		tp->rtt_dev = k.rtt_dev;
		tp->rtt_dev_max = tp->rttvar = k.rtt_dev;
		tp->rx_opts.saw_ts = k.saw_ts;
		c.icsk()->rto = TCP_TIMEOUT_INIT;
		route r({ { RTAX_RTT, k.rtt }, { RTAX_RTTVAR, k.rttvar } });
		with_route(c, r, [](sock* sk) { tcp_route_metrics_load(sk); });
		if (tp->srtt != k.srtt_after || tp->rttvar != k.rttvar_after || c.icsk()->rto != k.rto_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: srtt %u rttvar %u rto %u, not %u %u %u", k.name, tp->srtt,
				tp->rttvar, c.icsk()->rto, k.srtt_after, k.rttvar_after, k.rto_after);
		// MSS 1460: an initial window of 3.
		KT_EXPECT_EQ(t, tp->cwnd, 3u);
	}
	// The window, threshold and reordering metrics.
	{
		conn c;
		KT_ASSERT(t, c.ok());
		tcp_conn_sock* tp = c.tp();
		tp->cwnd_clamp = ~0u;
		tp->reorder_metric = 3;
		tp->rx_opts.sack_mode = 3;
		route r({ { RTAX_LOCK, 1u << RTAX_CWND }, { RTAX_CWND, 8 }, { RTAX_SSTHRESH, 20 }, { RTAX_REORDERING, 6 },
			{ RTAX_INITCWND, 10 } });
		with_route(c, r, [](sock* sk) { tcp_route_metrics_load(sk); });
		KT_EXPECT_EQ(t, tp->cwnd_clamp, 8u);        // a locked window metric clamps
		KT_EXPECT_EQ(t, tp->ssthresh, 8u);          // the threshold metric, at most the clamp
		KT_EXPECT_EQ(t, tp->reorder_metric, 6u);
		KT_EXPECT_EQ(t, tp->rx_opts.sack_mode & 2, 0); // a learnt reordering switches FACK off
		KT_EXPECT_EQ(t, tp->cwnd, 8u);              // the initial-window metric, at most the clamp
	}
	{
		// An unlocked window metric is only a memory, not a clamp.
		conn c;
		KT_ASSERT(t, c.ok());
		c.tp()->cwnd_clamp = ~0u;
		route r({ { RTAX_CWND, 8 }, { RTAX_INITCWND, 10 } });
		with_route(c, r, [](sock* sk) { tcp_route_metrics_load(sk); });
		KT_EXPECT_EQ(t, c.tp()->cwnd_clamp, ~0u);
		KT_EXPECT_EQ(t, c.tp()->cwnd, 10u);
	}
}

void test_route_metrics_save(ktest_ctx* t)
{
	static const struct {
		const char* name;
		u32 m_rtt, m_var, m_sst, m_cwnd, m_reord, lock;   // metrics before
		u32 srtt, rtt_dev, ssthresh, cwnd, reorder_metric;    // the connection at its close
		u8 ca_state;
		bool backoff, host;
		u32 rtt, var, sst, cwnd_after, reord;           // metrics after
	} cases[] = {
		{ "a first save takes the estimate", 0, 0, 0, 0, 0, 0, 800, 100, TCP_INFINITE_SSTHRESH, 20, 3, TCP_CA_Open,
			false, true, 800, 400, 0, 20, 0 },
		// The RTT moves an eighth of the way down, the variance a quarter.
		{ "a lower estimate moves the metric an eighth", 1600, 800, 0, 0, 0, 0, 800, 100, TCP_INFINITE_SSTHRESH, 10,
			3, TCP_CA_Open, false, true, 1500, 700, 0, 10, 0 },
		{ "a pending back-off clears the RTT", 1600, 800, 0, 0, 0, 0, 800, 100, 50, 10, 3, TCP_CA_Open, true, true, 0,
			800, 0, 0, 0 },
		{ "a locked RTT stays", 1600, 800, 0, 0, 0, 1u << RTAX_RTT, 800, 100, TCP_INFINITE_SSTHRESH, 10, 3,
			TCP_CA_Open, false, true, 1600, 700, 0, 10, 0 },
		// Equal estimates: the variance falls a quarter of the way to the deviation (400 -> 325).
		{ "slow start: threshold raised to half the window", 800, 400, 6, 30, 0, 0, 800, 100, TCP_INFINITE_SSTHRESH,
			40, 3, TCP_CA_Open, false, true, 800, 325, 20, 40, 0 },
		{ "open above the threshold", 800, 400, 6, 30, 0, 0, 800, 100, 16, 40, 3, TCP_CA_Open, false, true, 800, 325,
			20, 35, 0 },
		{ "in recovery: the threshold", 800, 400, 6, 30, 0, 0, 800, 100, 16, 40, 3, TCP_CA_Recovery, false, true, 800,
			325, 16, 23, 0 },
		{ "learnt reordering raised", 800, 400, 0, 0, 4, 0, 800, 100, TCP_INFINITE_SSTHRESH, 10, 7, TCP_CA_Open, false,
			true, 800, 325, 0, 10, 7 },
		{ "not a host route: nothing saved", 1600, 800, 6, 30, 0, 0, 800, 100, 16, 40, 7, TCP_CA_Open, false, false,
			1600, 800, 6, 30, 0 },
	};
	for (const auto& k : cases) {
		conn c;
		KT_ASSERT(t, c.ok());
		tcp_conn_sock* tp = c.tp();
		tp->srtt = k.srtt;
		tp->rtt_dev = k.rtt_dev;
		tp->ssthresh = k.ssthresh;
		tp->cwnd = k.cwnd;
		tp->reorder_metric = k.reorder_metric;
		c.icsk()->ca_state = k.ca_state;
		c.icsk()->backoff = k.backoff;
		route r({ { RTAX_RTT, k.m_rtt }, { RTAX_RTTVAR, k.m_var }, { RTAX_SSTHRESH, k.m_sst }, { RTAX_CWND, k.m_cwnd },
				{ RTAX_REORDERING, k.m_reord }, { RTAX_LOCK, k.lock } },
			k.host);
		with_route(c, r, [](sock* sk) { tcp_route_metrics_save(sk); });
		c.icsk()->backoff = 0;
		c.icsk()->ca_state = TCP_CA_Open;
		if (r.metric(RTAX_RTT) != k.rtt || r.metric(RTAX_RTTVAR) != k.var || r.metric(RTAX_SSTHRESH) != k.sst ||
		    r.metric(RTAX_CWND) != k.cwnd_after || r.metric(RTAX_REORDERING) != k.reord)
			ktest_fail(t, __FILE__, __LINE__, "%s: rtt %u var %u ssthresh %u cwnd %u reordering %u", k.name,
				r.metric(RTAX_RTT), r.metric(RTAX_RTTVAR), r.metric(RTAX_SSTHRESH), r.metric(RTAX_CWND),
				r.metric(RTAX_REORDERING));
	}
	// tcp_no_metrics_save: nothing at all.
	int saved = sysctl_tcp_nometrics_save;
	sysctl_tcp_nometrics_save = 1;
	{
		conn c;
		KT_ASSERT(t, c.ok());
		c.tp()->srtt = 800;
		route r({}, true);
		with_route(c, r, [](sock* sk) { tcp_route_metrics_save(sk); });
		KT_EXPECT_EQ(t, r.metric(RTAX_RTT), 0u);
	}
	sysctl_tcp_nometrics_save = saved;
}

// Four lost 100-byte segments, each with room for more: with
// tcp_retrans_collapse the retransmission of the first carries all four
// (the lost count follows), with it off only the first goes.  A segment
// that would pass the MSS stays apart.
void test_retransmission_collapsed_small_segments(ktest_ctx* t)
{
	struct {
		int collapse;
		unsigned size;           // of each of the four
		unsigned sent_len;       // payload of the retransmission
		unsigned queued_after;   // segments on the write queue
	} const cases[] = {
		{ 1, 100, 400, 1 },
		{ 0, 100, 100, 4 },
		{ 1, 600, 1200, 3 },     // a third 600 would pass 1460
	};
	int saved = sysctl_tcp_retrans_collapse;
	for (const auto& k : cases) {
		conn c;
		KT_ASSERT(t, c.ok());
		prepare_sender(c, 0, 10);
		KT_ASSERT(t, c.send_with_room(4, k.size, 1460));
		sock* sk = c.sk();
		tcp_conn_sock* tp = c.tp();
		sysctl_tcp_retrans_collapse = k.collapse;
		{
			bh_guard bh;
			spin_guard g(&sk->sk_lock.slock);
			for (skbuff* skb = tcp_write_queue_head(sk); skb; skb = tcp_write_queue_next(sk, skb))
				TCP_SKB_CB(skb)->sack_tags |= TCPCB_LOST;
			tp->lost_segs = 4;
			KT_EXPECT_EQ(t, tcp_retransmit_one(sk, tcp_write_queue_head(sk)), 0);
		}
		KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), k.queued_after);
		KT_EXPECT_EQ(t, tp->sent_segs, k.queued_after);
		KT_EXPECT_EQ(t, tp->lost_segs, k.queued_after);
		KT_EXPECT_EQ(t, tp->retrans_segs, 1u);
		skbuff* head = tcp_write_queue_head(sk);
		KT_EXPECT_EQ(t, TCP_SKB_CB(head)->seq_end - TCP_SKB_CB(head)->seq, k.sent_len);
		KT_ASSERT(t, c.sent() == 1);
		KT_EXPECT_EQ(t, c.sent_last()->len - tcp_hdr(c.sent_last())->doff * 4u, k.sent_len);
		// The merged bytes are the queued ones, in order.
		u8 b = 0;
		KT_EXPECT(t, !skb_copy_bits(head, static_cast<int>(k.sent_len) - 1, &b, 1) && b == 0x5a);
		sysctl_tcp_retrans_collapse = saved;
	}
}

} // namespace

KTEST_SUITE(tcp_recovery, KTEST_CASE(test_slab_baseline), KTEST_CASE(test_rate_halving_gives_one_segment_per_two_acks),
	KTEST_CASE(test_partial_undo_when_the_echo_predates_the_retransmission),
	KTEST_CASE(test_loss_undo_needs_an_echo_older_than_the_retransmission),
	KTEST_CASE(test_frto_declares_a_spurious_timeout), KTEST_CASE(test_frto_falls_back_to_loss),
	KTEST_CASE(test_segment_count_of_a_queued_buffer), KTEST_CASE(test_sack_block_splits_a_buffer_of_segments),
	KTEST_CASE(test_sack_shifts_paged_data_onto_the_sacked_buffer_before),
	KTEST_CASE(test_sack_merges_a_sacked_buffer_after_a_shift),
	KTEST_CASE(test_partly_acknowledged_buffer_of_segments_kept_its_head), KTEST_CASE(test_route_metrics_load),
	KTEST_CASE(test_route_metrics_save), KTEST_CASE(test_retransmission_collapsed_small_segments),
	KTEST_CASE(test_slab_counts_back));
