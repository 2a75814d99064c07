// The receive side of a connection on built segments (tcp_test_conn.h):
// header prediction and the fast path, PAWS, sequence acceptance, in-window
// RST and SYN, bad checksums, the SACK option's lengths, out-of-order data
// and the SACK and D-SACK blocks the next ACK carries, FIN in each state,
// the urgent pointer, the receive-MSS estimate, the delayed-ACK timeout,
// receive auto-tuning, a buffer full of 1-byte segments, and a reader
// whose actor lets segments in, and the pre-queue of a blocked reader
// that does not run (overflow, the delayed-ACK timer's run), and a reader
// given its data by the backlog run of its own release.  The suite leaves
// the slab counts as it found them.
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/timer.h>
#include <zuvex/ktest.h>
#include <zuvex/net/tcp.h>
#include "slab_baseline.h"
#include "tcp_test_conn.h"

using namespace tcp_test;

namespace {

basic_slab_baseline<conn_caches> baseline;

void test_slab_baseline(ktest_ctx*)
{
	baseline.take();
}
void test_slab_counts_back(ktest_ctx* t) { baseline.check(t); }

constexpr u32 at(u32 off) { return IRS + 1 + off; }

void test_header_prediction_and_the_fast_path(ktest_ctx* t)
{
	conn c;
	KT_ASSERT(t, c.ok());
	unsigned long hits = ext_count(LINUX_MIB_TCPHPHITS);
	// PSH is outside the prediction.
	KT_EXPECT_EQ(t, c.data(0, 100, TCPHDR_PSH), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPHPHITS), hits + 1);
	KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(100));
	// A new window goes the slow way and is taken; the prediction follows it.
	KT_EXPECT_EQ(t, c.feed({ .seq = at(100), .len = 100, .window = 30000 }), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPHPHITS), hits + 1);
	KT_EXPECT_EQ(t, c.tp()->snd_wnd, 30000u);
	KT_EXPECT_EQ(t, c.feed({ .seq = at(200), .len = 100, .window = 30000 }), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPHPHITS), hits + 2);
	// Options other than the aligned time stamp: the slow path.
	segment s = { .seq = at(300), .len = 100, .window = 30000 };
	s.opts.nop().nop().nop().nop();
	KT_EXPECT_EQ(t, c.feed(s), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPHPHITS), hits + 2);
	// A segment after a hole is not predicted either.
	KT_EXPECT_EQ(t, c.feed({ .seq = at(500), .len = 100, .window = 30000 }), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPHPHITS), hits + 2);
	KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(400));
	KT_EXPECT_EQ(t, c.check_receive_queue(), 400u);
	KT_EXPECT_EQ(t, skb_queue_len(&c.tp()->ofo_queue), 1u);
}

void test_paws_drops_old_stamps_but_not_resets(ktest_ctx* t)
{
	conn c({ .timestamps = true });
	KT_ASSERT(t, c.ok());
	unsigned long hits = ext_count(LINUX_MIB_TCPHPHITS);
	KT_EXPECT_EQ(t, c.data_ts(0, 100, 1001), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPHPHITS), hits + 1);
	KT_EXPECT_EQ(t, c.tp()->rx_opts.ts_recent, 1001u);
	c.forget_sent();
	unsigned long paws = ext_count(LINUX_MIB_PAWSESTAB);
	KT_EXPECT_EQ(t, c.data_ts(100, 100, 900), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_PAWSESTAB), paws + 1);
	KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(100));
	KT_EXPECT_EQ(t, c.sent(), 1u);  // the duplicate ACK
	// A disordered ACK (no data, no window change, a stamp less than an RTO old) passes.
	c.tp()->snd_wl1 = at(100);
	segment ack = { .seq = at(100) };
	ack.opts.ts(995, 0);
	KT_EXPECT_EQ(t, c.feed(ack), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_PAWSESTAB), paws + 1);
	// A reset with a stale stamp but an acceptable sequence number is taken.
	segment rst = { .seq = at(100), .flags = TCPHDR_RST };
	rst.opts.ts(900, 0);
	KT_EXPECT_EQ(t, c.feed(rst), 0);
	KT_EXPECT_EQ(t, c.sk()->sk_state, TCP_CLOSE);
	KT_EXPECT_EQ(t, c.sk()->sk_err, ECONNRESET);
}

void test_sequence_acceptance_table(ktest_ctx* t)
{
	constexpr u32 wnd = 8192;
	static const struct {
		segment s;
		u32 advance;       // of rcv_nxt
		u8 state;
		int ret;
		int acks;          // sent at once; -1 any
		unsigned long inerrs, abort_on_syn, ofo;
	} cases[] = {
		{ { .seq = at(0), .len = 100 }, 100, TCP_ESTABLISHED, 0, -1, 0, 0, 0 },
		{ { .seq = at(wnd + 1), .len = 10 }, 0, TCP_ESTABLISHED, 0, 1, 0, 0, 0 },         // past the window
		{ { .seq = IRS - 100, .len = 50 }, 0, TCP_ESTABLISHED, 0, 1, 0, 0, 0 },           // before it
		{ { .seq = at(100), .len = 10 }, 0, TCP_ESTABLISHED, 0, 1, 0, 0, 1 },             // out of order
		{ { .seq = at(wnd + 1), .flags = TCPHDR_RST }, 0, TCP_ESTABLISHED, 0, 0, 0, 0, 0 }, // RST outside: ignored
		{ { .seq = at(100), .flags = TCPHDR_RST }, 0, TCP_CLOSE, 0, 0, 0, 0, 0 },         // RST inside
		{ { .seq = at(10), .flags = TCPHDR_SYN }, 0, TCP_CLOSE, 1, 0, 1, 1, 0 },          // SYN inside
		{ { .seq = IRS, .flags = TCPHDR_SYN | TCPHDR_ACK }, 0, TCP_ESTABLISHED, 0, -1, 0, 0, 0 }, // old SYN
		{ { .seq = at(0), .len = 100, .bad_checksum = true }, 0, TCP_ESTABLISHED, 0, 0, 1, 0, 0 },
		{ { .seq = at(0), .len = 100, .window = 100, .bad_checksum = true }, 0, TCP_ESTABLISHED, 0, 0, 1, 0, 0 },
	};
	unsigned row = 0;
	for (const auto& c : cases) {
		conn k({ .rcv_wnd = wnd });
		KT_ASSERT(t, k.ok());
		unsigned long inerrs = tcp_count(TCP_MIB_INERRS), syn = ext_count(LINUX_MIB_TCPABORTONSYN);
		int r = k.feed(c.s);
		if (r != c.ret || k.tp()->rcv_nxt != at(c.advance) || k.sk()->sk_state != c.state ||
		    (c.acks >= 0 && k.sent() != static_cast<unsigned>(c.acks)) ||
		    tcp_count(TCP_MIB_INERRS) - inerrs != c.inerrs || ext_count(LINUX_MIB_TCPABORTONSYN) - syn != c.abort_on_syn ||
		    skb_queue_len(&k.tp()->ofo_queue) != c.ofo)
			ktest_fail(t, __FILE__, __LINE__, "row %u: ret %d, advance %u, state %u, sent %u, inerrs +%lu, ofo %u", row, r,
				k.tp()->rcv_nxt - at(0), k.sk()->sk_state, k.sent(), tcp_count(TCP_MIB_INERRS) - inerrs,
				skb_queue_len(&k.tp()->ofo_queue));
		if (c.state == TCP_CLOSE && c.s.flags & TCPHDR_RST)
			KT_EXPECT_EQ(t, k.sk()->sk_err, ECONNRESET);
		row++;
	}
}

// The SACK option is noted only with SACK agreed and a length of 2 + 8n.
void test_sack_option_lengths(ktest_ctx* t)
{
	static const struct {
		u8 len;
		bool sack_ok;
		bool taken;
	} cases[] = { { 10, true, true }, { 18, true, true }, { 34, true, true }, { 12, true, false }, { 9, true, false },
		{ 10, false, false } };
	for (const auto& c : cases) {
		segment s = { .seq = at(0) };
		s.opts.nop().nop();
		s.opts.b[s.opts.len++] = TCPOPT_SACK;
		s.opts.b[s.opts.len++] = c.len;
		s.opts.len += c.len - 2;
		while (s.opts.len % 4)
			s.opts.nop();
		skbuff* skb = build(s);
		KT_ASSERT(t, skb != nullptr);
		tcp_options_received rx = {};
		rx.sack_mode = c.sack_ok;
		tcp_parse_options(skb, &rx, 1);
		KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->sack_tags, c.taken ? 22u : 0u);
		kfree_skb(skb);
	}
}

bool blocks_are(const tcp_sack_block* b, int n, std::initializer_list<tcp_sack_block> want)
{
	if (n != static_cast<int>(want.size()))
		return false;
	const tcp_sack_block* w = want.begin();
	for (int i = 0; i < n; i++)
		if (b[i].start_seq != w[i].start_seq || b[i].seq_end != w[i].seq_end)
			return false;
	return true;
}

// Segment k of 100 bytes.
constexpr tcp_sack_block seg(u32 k, u32 last = 0) { return { at(100 * k), at(100 * ((last ? last : k) + 1)) }; }

void test_out_of_order_data_and_sack_blocks(ktest_ctx* t)
{
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	tcp_conn_sock* tp = c.tp();
	tcp_sack_block sent[TCP_NUM_SACKS];
	for (u32 k : { 3, 5, 7 })
		KT_EXPECT_EQ(t, c.data(100 * k, 100), 0);
	KT_EXPECT(t, blocks_are(tp->sack_blocks, tp->rx_opts.sack_block_count, { seg(7), seg(5), seg(3) }));
	KT_EXPECT(t, blocks_are(sent, c.sent_sack_blocks(sent, TCP_NUM_SACKS), { seg(7), seg(5), seg(3) }));
	// 6 joins 5 and 7 into the first block.
	KT_EXPECT_EQ(t, c.data(600, 100), 0);
	KT_EXPECT(t, blocks_are(tp->sack_blocks, tp->rx_opts.sack_block_count, { seg(5, 7), seg(3) }));
	KT_EXPECT(t, blocks_are(sent, c.sent_sack_blocks(sent, TCP_NUM_SACKS), { seg(5, 7), seg(3) }));
	// A fifth range forgets the oldest.
	for (u32 k : { 10, 12, 14 })
		KT_EXPECT_EQ(t, c.data(100 * k, 100), 0);
	KT_EXPECT(t, blocks_are(tp->sack_blocks, tp->rx_opts.sack_block_count, { seg(14), seg(12), seg(10), seg(5, 7) }));
	KT_EXPECT_EQ(t, tp->rx_opts.sack_blocks_to_send, 4u);
	// Filling the holes moves the queued data over and drops covered blocks.
	for (u32 k : { 0, 1, 2, 4 })
		KT_EXPECT_EQ(t, c.data(100 * k, 100), 0);
	KT_EXPECT_EQ(t, tp->rcv_nxt, at(800));
	KT_EXPECT(t, blocks_are(tp->sack_blocks, tp->rx_opts.sack_block_count, { seg(14), seg(12), seg(10) }));
	for (u32 k : { 8, 9, 11 })
		KT_EXPECT_EQ(t, c.data(100 * k, 100), 0);
	KT_EXPECT(t, blocks_are(tp->sack_blocks, tp->rx_opts.sack_block_count, { seg(14) }));
	// The last hole: no blocks, the interactive mark cleared, an ACK at once.
	c.icsk()->interactive = 1;
	c.forget_sent();
	KT_EXPECT_EQ(t, c.data(1300, 100), 0);
	KT_EXPECT_EQ(t, tp->rcv_nxt, at(1500));
	KT_EXPECT_EQ(t, tp->rx_opts.sack_block_count, 0u);
	KT_EXPECT_EQ(t, c.icsk()->interactive, 0u);
	KT_EXPECT_EQ(t, c.sent(), 1u);
	KT_EXPECT_EQ(t, c.sent_sack_blocks(sent, TCP_NUM_SACKS), -1);
	KT_EXPECT_EQ(t, c.check_receive_queue(), 1500u);
	KT_EXPECT(t, skb_queue_empty(&tp->ofo_queue));
}

void test_duplicates_give_dsack_blocks(ktest_ctx* t)
{
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	tcp_sack_block sent[TCP_NUM_SACKS];
	KT_EXPECT_EQ(t, c.data(0, 1000), 0);
	// Partly old: D-SACK over the old part, the whole segment queued.
	unsigned long old_sent = ext_count(LINUX_MIB_TCPDSACKOLDSENT);
	KT_EXPECT_EQ(t, c.data(500, 1000), 0);
	KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(1500));
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPDSACKOLDSENT), old_sent + 1);
	KT_EXPECT(t, blocks_are(sent, c.sent_sack_blocks(sent, TCP_NUM_SACKS), { { at(500), at(1000) } }));
	KT_EXPECT_EQ(t, c.check_receive_queue(), 1500u);
	// An exact duplicate: DelayedACKLost, its D-SACK, an ACK at once.
	c.icsk()->interactive = 1;
	c.forget_sent();
	unsigned long lost = ext_count(LINUX_MIB_DELAYEDACKLOST);
	KT_EXPECT_EQ(t, c.data(0, 1000), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_DELAYEDACKLOST), lost + 1);
	KT_EXPECT_EQ(t, c.sent(), 1u);
	KT_EXPECT(t, blocks_are(sent, c.sent_sack_blocks(sent, TCP_NUM_SACKS), { { at(0), at(1000) } }));
	// Sent once: the next ACK carries no D-SACK.
	KT_EXPECT_EQ(t, c.tp()->rx_opts.dsack_pending, 0u);
	// An out-of-order duplicate reports its own range, then the queued range.
	KT_EXPECT_EQ(t, c.data(2000, 100), 0);
	unsigned long ofo_sent = ext_count(LINUX_MIB_TCPDSACKOFOSENT);
	KT_EXPECT_EQ(t, c.data(2000, 100), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPDSACKOFOSENT), ofo_sent + 1);
	KT_EXPECT(t, blocks_are(sent, c.sent_sack_blocks(sent, TCP_NUM_SACKS), { { at(2000), at(2100) }, { at(2000), at(2100) } }));
}

// The option bytes of every ACK follow the state of the moment it leaves:
// time stamps echo the latest stamp, SACK blocks appear, change, give way
// to a D-SACK for one segment only and vanish when the holes fill.  The
// whole option area is compared, padding and order included.
void test_sent_options_follow_stamp_and_sack_changes(ktest_ctx* t)
{
	struct step {
		u32 off, len;
		std::initializer_list<tcp_sack_block> blocks;  // with SACK agreed
	};
	const step steps[] = {
		{ 200, 100, { { at(200), at(300) } } },                       // a hole: one block
		{ 400, 100, { { at(400), at(500) }, { at(200), at(300) } } }, // a second, newest first
		{ 0, 200, { { at(400), at(500) } } },                         // the first hole filled
		{ 0, 100, { { at(0), at(100) }, { at(400), at(500) } } },     // a duplicate: D-SACK first
		{ 600, 100, { { at(600), at(700) }, { at(400), at(500) } } }, // the D-SACK went once
		{ 300, 100, { { at(600), at(700) } } },                       // the older block went in order
		{ 500, 100, {} },                                             // every hole filled
	};
	for (bool ts : { false, true })
		for (bool sack : { false, true }) {
			conn c({ .timestamps = ts, .sack = sack });
			KT_ASSERT(t, c.ok());
			u32 stamp = 1000;  // the peer's clock; echoed as the rules for ts_recent say
			unsigned row = 0;
			for (const step& st : steps) {
				c.forget_sent();
				c.icsk()->interactive = 1;  // an ACK at once for in-order data too
				KT_EXPECT_EQ(t, ts ? c.data_ts(st.off, st.len, ++stamp) : c.data(st.off, st.len), 0);
				skbuff* skb = c.sent_last();
				if (!skb) {
					ktest_fail(t, __FILE__, __LINE__, "ts %d sack %d row %u: no ACK", ts, sack, row);
					break;
				}
				u8 want[MAX_TCP_OPTION_SPACE];
				unsigned n = 0;
				auto word = [&](u32 v) {
					for (int sh = 24; sh >= 0; sh -= 8)
						want[n++] = static_cast<u8>(v >> sh);
				};
				if (ts) {
					word(0x0101080a);
					word(TCP_SKB_CB(skb)->sent_time);
					word(c.tp()->rx_opts.ts_recent);
				}
				if (sack && st.blocks.size()) {
					word(0x01010500 | static_cast<u32>(2 + 8 * st.blocks.size()));
					for (const tcp_sack_block& b : st.blocks) {
						word(b.start_seq);
						word(b.seq_end);
					}
				}
				const tcphdr* th = tcp_hdr(skb);
				const u8* got = reinterpret_cast<const u8*>(th + 1);
				if (th->doff * 4u != sizeof(tcphdr) + n || memcmp(got, want, n) != 0)
					ktest_fail(t, __FILE__, __LINE__, "ts %d sack %d row %u: %u option bytes, %u wanted", ts, sack,
						row, th->doff * 4u - static_cast<unsigned>(sizeof(tcphdr)), n);
				row++;
			}
		}
}

void test_fin_in_each_state(ktest_ctx* t)
{
	static const struct {
		u8 state;
		u32 fin_off;     // where the FIN comes, from IRS + 1
		u32 ack;
		u8 after;
		bool time_wait;
		unsigned acks;   // sent at once
	} cases[] = {
		{ TCP_ESTABLISHED, 0, ISS + 1, TCP_CLOSE_WAIT, false, 0 }, // the ACK is delayed
		{ TCP_CLOSE_WAIT, 0, ISS + 1, TCP_CLOSE_WAIT, false, 1 },  // retransmitted
		{ TCP_FIN_WAIT1, 0, ISS + 1, TCP_CLOSING, false, 1 },      // simultaneous close
		{ TCP_FIN_WAIT1, 0, ISS + 2, TCP_CLOSE, true, 1 },         // acknowledges ours too
		{ TCP_FIN_WAIT2, 0, ISS + 2, TCP_CLOSE, true, 1 },
		{ TCP_CLOSING, 0, ISS + 1, TCP_CLOSING, false, 1 },        // retransmitted
		{ TCP_LAST_ACK, 0, ISS + 1, TCP_LAST_ACK, false, 1 },      // retransmitted
		{ TCP_LAST_ACK, 0, ISS + 2, TCP_CLOSE, false, 0 },         // acknowledges ours
	};
	unsigned row = 0;
	for (const auto& c : cases) {
		conn k({ .state = c.state });
		KT_ASSERT(t, k.ok());
		tcp_conn_sock* tp = k.tp();
		bool our_fin = c.state == TCP_FIN_WAIT1 || c.state == TCP_FIN_WAIT2 || c.state == TCP_CLOSING ||
			       c.state == TCP_LAST_ACK;
		if (our_fin)
			tp->snd_nxt = tp->write_end_seq = ISS + 2;
		if (c.state == TCP_FIN_WAIT2)
			tp->snd_una = ISS + 2;
		bool theirs_seen = c.state == TCP_CLOSE_WAIT || c.state == TCP_CLOSING || c.state == TCP_LAST_ACK;
		if (theirs_seen) {
			tp->rcv_nxt = tp->win_update_seq = tp->read_seq = at(1);
			k.sk()->sk_shutdown |= RCV_SHUTDOWN;
		}
		int r = k.feed({ .seq = at(c.fin_off), .ack = c.ack, .flags = TCPHDR_ACK | TCPHDR_FIN });
		bool tw = c.time_wait && k.time_wait_present();
		if (r || k.sk()->sk_state != c.after || tw != c.time_wait || tp->rcv_nxt != at(1) ||
		    !(k.sk()->sk_shutdown & RCV_SHUTDOWN) || k.sent() != c.acks)
			ktest_fail(t, __FILE__, __LINE__, "row %u: ret %d, state %u, time-wait %d, rcv_nxt +%u, sent %u", row, r,
				k.sk()->sk_state, tw, tp->rcv_nxt - at(0), k.sent());
		row++;
	}
}

void test_fin_drops_out_of_order_data_after_it(ktest_ctx* t)
{
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	KT_EXPECT_EQ(t, c.data(200, 50), 0);
	KT_EXPECT_EQ(t, c.tp()->rx_opts.sack_block_count, 1u);
	KT_EXPECT_EQ(t, c.data(0, 100, TCPHDR_FIN), 0);
	KT_EXPECT_EQ(t, c.sk()->sk_state, TCP_CLOSE_WAIT);
	KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(101));
	KT_EXPECT(t, skb_queue_empty(&c.tp()->ofo_queue));
	KT_EXPECT_EQ(t, c.tp()->rx_opts.sack_block_count, 0u);
	KT_EXPECT_EQ(t, c.check_receive_queue(), 100u);
}

void test_urgent_pointer(ktest_ctx* t)
{
	{
		// The pointer names the byte after the urgent one (tcp_stdurg 0).
		conn c;
		KT_ASSERT(t, c.ok());
		KT_EXPECT_EQ(t, c.feed({ .seq = at(0), .flags = TCPHDR_ACK | TCPHDR_URG, .len = 20, .urg_ptr = 10 }), 0);
		KT_EXPECT_EQ(t, c.tp()->urg_byte_seq, at(9));
		KT_EXPECT_EQ(t, c.tp()->urg_state, TCP_URG_VALID | byte_at(at(9)));
		KT_EXPECT_EQ(t, c.tp()->predict_word, 0u);
		KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(20));
	}
	{
		// The urgent byte in a later segment.
		conn c;
		KT_ASSERT(t, c.ok());
		KT_EXPECT_EQ(t, c.feed({ .seq = at(0), .flags = TCPHDR_ACK | TCPHDR_URG, .len = 10, .urg_ptr = 31 }), 0);
		KT_EXPECT_EQ(t, c.tp()->urg_state, TCP_URG_NOTYET);
		KT_EXPECT_EQ(t, c.tp()->urg_byte_seq, at(30));
		KT_EXPECT_EQ(t, c.data(10, 30), 0);
		KT_EXPECT_EQ(t, c.tp()->urg_state, TCP_URG_VALID | byte_at(at(30)));
		KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(40));
	}
}

// A zero urgent pointer names the byte before the segment (the urgent data
// ended earlier), but it was taken as pointing at the segment's first
// byte, which a reader without SO_OOBINLINE then lost from the stream.
void test_zero_urgent_pointer_took_the_first_byte_out_of_band(ktest_ctx* t)
{
	conn c;
	KT_ASSERT(t, c.ok());
	KT_EXPECT_EQ(t, c.feed({ .seq = at(0), .flags = TCPHDR_ACK | TCPHDR_URG, .len = 10, .urg_ptr = 0 }), 0);
	KT_EXPECT_EQ(t, c.tp()->urg_state, 0u);
	KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(10));
	KT_EXPECT_EQ(t, c.check_receive_queue(), 10u);
}

void test_receive_mss_estimate(ktest_ctx* t)
{
	{
		conn c({ .receive_mss = 536 });
		KT_ASSERT(t, c.ok());
		KT_EXPECT_EQ(t, c.data(0, 1448), 0);
		KT_EXPECT_EQ(t, c.icsk()->receive_mss, 1448u);
	}
	{
		// Two equal medium segments are the peer's size; the first only marks the ACK pushed.
		conn c({ .receive_mss = 1448 });
		KT_ASSERT(t, c.ok());
		c.icsk()->interactive = 1;
		c.icsk()->ack_delay = TCP_DELACK_MAX;
		KT_EXPECT_EQ(t, c.data(0, 600), 0);
		KT_EXPECT_EQ(t, c.icsk()->receive_mss, 1448u);
		KT_EXPECT(t, c.icsk()->ack_pending & ICSK_ACK_PUSHED);
		KT_EXPECT_EQ(t, c.data(600, 600), 0);
		KT_EXPECT_EQ(t, c.icsk()->receive_mss, 600u);
	}
	{
		// Small pushed segments never change it.
		conn c({ .receive_mss = 1448 });
		KT_ASSERT(t, c.ok());
		c.icsk()->interactive = 1;
		c.icsk()->ack_delay = TCP_DELACK_MAX;
		KT_EXPECT_EQ(t, c.data(0, 300, TCPHDR_PSH), 0);
		KT_EXPECT_EQ(t, c.icsk()->ack_pending & (ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2), ICSK_ACK_PUSHED);
		KT_EXPECT_EQ(t, c.data(300, 300, TCPHDR_PSH), 0);
		KT_EXPECT_EQ(t, c.icsk()->ack_pending & (ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2), ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2);
		for (u32 i = 2; i < 4; i++)
			KT_EXPECT_EQ(t, c.data(300 * i, 300, TCPHDR_PSH), 0);
		KT_EXPECT_EQ(t, c.icsk()->receive_mss, 1448u);
	}
	{
		// The first estimate of a new connection.
		conn c;
		KT_ASSERT(t, c.ok());
		static const struct {
			u16 adv_mss;
			u32 mss, rcv_wnd;
			u16 want;
		} cases[] = { { 1460, 1460, 65535, 536 }, { 1460, 300, 65535, 300 }, { 1460, 1460, 400, 200 }, { 60, 1460, 65535, 88 } };
		for (const auto& k : cases) {
			c.tp()->adv_mss = k.adv_mss;
			c.tp()->send_mss = k.mss;
			c.tp()->rcv_wnd = k.rcv_wnd;
			tcp_initialize_rcv_mss(c.sk());
			KT_EXPECT_EQ(t, c.icsk()->receive_mss, k.want);
		}
	}
}

// The delayed-ACK timeout follows the gaps between segments; the gap is
// read back from the stamp the input path leaves, so the check does not
// depend on how fast the guest runs.
void test_delayed_ack_timeout_follows_the_gaps(ktest_ctx* t)
{
	static const struct {
		u32 ato;
		u32 gap;
	} cases[] = { { 0, 0 }, { 100, 5 }, { 300, 150 }, { 100, 5000 } };
	for (const auto& k : cases) {
		conn c;
		KT_ASSERT(t, c.ok());
		inet_connection_sock* icsk = c.icsk();
		icsk->interactive = 1;
		icsk->quick_acks = 0;
		icsk->ack_delay = k.ato;
		icsk->rto = 3000;
		u32 before_stamp = static_cast<u32>(jiffies) - k.gap;
		icsk->last_receive_time = before_stamp;
		KT_EXPECT_EQ(t, c.data(0, 100), 0);
		u32 m = icsk->last_receive_time - before_stamp;
		u32 want = k.ato;
		bool quick = false;
		if (k.ato == 0) {
			want = TCP_ATO_MIN;
			quick = true;
		} else if (m <= TCP_ATO_MIN / 2) {
			want = k.ato / 2 + TCP_ATO_MIN / 2;
		} else if (m < k.ato) {
			want = k.ato / 2 + m < icsk->rto ? k.ato / 2 + m : icsk->rto;
		} else if (m > icsk->rto) {
			quick = true;
		}
		KT_EXPECT_EQ(t, icsk->ack_delay, want);
		// Quick ACKs raised: rcv_wnd / (2 receive MSS), at most 16.
		KT_EXPECT_EQ(t, icsk->quick_acks, quick ? TCP_MAX_QUICKACKS : 0u);
	}
}

// The receive buffer a connection starts with holds four units of the
// smallest memory (on a 128-byte grid from one MSS's buffer) whose
// window holds an MSS, for every window scale and MSS: the walk that
// starts near the answer finds what the walk from the first point finds.
void test_receive_buffer_start_matches_the_full_walk(ktest_ctx* t)
{
	static const int scales[] = { -3, -1, 1, 2, 3, 7, 14 };
	static const u16 mss[] = { 88, 536, 1460, 4000, 16344, 65483 };
	int saved = sysctl_tcp_adv_win_scale;
	for (int k : scales) {
		for (u16 m : mss) {
			int rcvmem = m + MAX_TCP_HEADER + 16 + static_cast<int>(sizeof(skbuff));
			while (tcp_win_from_space(rcvmem, k) < m)
				rcvmem += 128;
			int want = 4 * rcvmem < sysctl_tcp_rmem[2] ? 4 * rcvmem : sysctl_tcp_rmem[2];
			conn c;
			KT_ASSERT(t, c.ok());
			c.tp()->adv_mss = m;
			c.sk()->sk_rcvbuf = SOCK_MIN_RCVBUF;
			sysctl_tcp_adv_win_scale = k;
			{
				bh_guard bh;
				spin_guard g(&c.sk()->sk_lock.slock);
				tcp_buffer_space_setup(c.sk());
			}
			sysctl_tcp_adv_win_scale = saved;
			KT_EXPECT_EQ(t, c.sk()->sk_rcvbuf, want);
		}
	}
}

void test_receive_buffer_auto_tuning(ktest_ctx* t)
{
	int rcvmem = 1460 + MAX_TCP_HEADER + 16 + static_cast<int>(sizeof(skbuff));
	while (tcp_win_from_space(rcvmem, sysctl_tcp_adv_win_scale) < 1460)
		rcvmem += 128;
	static const struct {
		u32 rtt8;
		u32 elapsed;
		bool locked;
		bool grows;
	} cases[] = { { 80, 1000, false, true }, { 0, 1000, false, false }, { 8000, 100, false, false }, { 80, 1000, true, false } };
	for (const auto& k : cases) {
		conn c({ .rcvbuf = k.locked ? 87380 : 0 });
		KT_ASSERT(t, c.ok());
		tcp_conn_sock* tp = c.tp();
		int before = c.sk()->sk_rcvbuf;
		u32 start = static_cast<u32>(jiffies) - k.elapsed;
		tp->rcv_rtt.rtt = k.rtt8;
		tp->rcv_space.space = 10000;
		tp->rcv_space.seq = tp->read_seq - 40000;
		tp->rcv_space.time = start;
		tcp_rcvbuf_autotune(c.sk());
		bool measured = k.rtt8 && k.elapsed >= k.rtt8 / 8;
		int want = before;
		if (k.grows) {
			int segs = 80000 / 1460;
			want = segs * rcvmem < sysctl_tcp_rmem[2] ? segs * rcvmem : sysctl_tcp_rmem[2];
			KT_EXPECT_EQ(t, tp->rcv_window_max, 80000u);
		}
		KT_EXPECT_EQ(t, c.sk()->sk_rcvbuf, want);
		KT_EXPECT_EQ(t, tp->rcv_space.space, measured ? 80000 : 10000);
		KT_EXPECT_EQ(t, tp->rcv_space.time != start, measured);
	}
}

// A receive buffer filled by 1-byte segments was pruned by dropping data
// (and the whole out-of-order queue) instead of copying the segments into
// compact buffers first.
void test_one_byte_segments_were_dropped_instead_of_collapsed(ktest_ctx* t)
{
	constexpr u32 n = 400;
	{
		conn c({ .rcvbuf = 16384 });
		KT_ASSERT(t, c.ok());
		unsigned long collapsed = ext_count(LINUX_MIB_TCPRCVCOLLAPSED), pruned = ext_count(LINUX_MIB_RCVPRUNED);
		for (u32 i = 0; i < n; i++)
			(void)c.data(i, 1);
		KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(n));
		KT_EXPECT_EQ(t, c.check_receive_queue(), n);
		KT_EXPECT(t, ext_count(LINUX_MIB_TCPRCVCOLLAPSED) - collapsed >= n / 2);
		KT_EXPECT_EQ(t, ext_count(LINUX_MIB_RCVPRUNED), pruned);
		KT_EXPECT(t, skb_queue_len(&c.sk()->sk_receive_queue) < n / 4);
		KT_EXPECT(t, atomic_read(&c.sk()->sk_rmem_alloc) <= c.sk()->sk_rcvbuf);
	}
	{
		// Out of order behind a hole, in one run, then the hole.
		conn c({ .sack = true, .rcvbuf = 16384 });
		KT_ASSERT(t, c.ok());
		unsigned long ofo_pruned = ext_count(LINUX_MIB_OFOPRUNED);
		for (u32 i = 1; i <= n; i++)
			(void)c.data(i, 1);
		KT_EXPECT_EQ(t, ext_count(LINUX_MIB_OFOPRUNED), ofo_pruned);
		KT_EXPECT(t, skb_queue_len(&c.tp()->ofo_queue) < n / 4);
		KT_EXPECT_EQ(t, c.data(0, 1), 0);
		KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(n + 1));
		KT_EXPECT_EQ(t, c.check_receive_queue(), n + 1);
	}
}

// A reader whose actor drops the sock lock (the splice into a pipe) lets
// segments in meanwhile.  Pruning then merged the receive queue from the
// read position, which the reader only moved at its end: behind the
// buffers it had already eaten, so the merge started before its first
// buffer (a BUG), and the buffer the reader was in could be merged and
// freed under it.  The actor here takes in 400 one-byte segments during
// its second call, as a dropped lock would; every byte must come out
// once and in order.
struct lock_dropping_reader {
	read_actor_desc desc;   // first: the actor gets its address back
	conn* c;
	u32 next;               // offset of the next byte expected
	u32 fed;                // offset of the next segment to take in
	unsigned calls;
	bool wrong;
};

int lock_dropping_actor(read_actor_desc* desc, skbuff* skb, unsigned offset, size_t len)
{
	auto* r = reinterpret_cast<lock_dropping_reader*>(desc);
	size_t n = len < desc->count ? len : desc->count;
	for (size_t i = 0; i < n; i++) {
		u8 b;
		if (skb_copy_bits(skb, static_cast<int>(offset + i), &b, 1) || b != byte_at(at(r->next + static_cast<u32>(i))))
			r->wrong = true;
	}
	r->next += static_cast<u32>(n);
	desc->count -= n;
	if (++r->calls == 2)
		for (unsigned i = 0; i < 400; i++)
			(void)r->c->data(r->fed++, 1);
	return static_cast<int>(n);
}

void test_read_sock_went_on_in_a_buffer_pruning_freed(ktest_ctx* t)
{
	conn c({ .rcvbuf = 16384 });
	KT_ASSERT(t, c.ok());
	KT_ASSERT_EQ(t, c.data(0, 100), 0);
	KT_ASSERT_EQ(t, c.data(100, 100), 0);
	unsigned long collapsed = ext_count(LINUX_MIB_TCPRCVCOLLAPSED);
	lock_dropping_reader r = {};
	r.c = &c;
	r.fed = 200;
	int total = 0;
	for (int round = 0; round < 50; round++) {
		r.desc.count = 1000;
		int n = tcp_read_sock(c.sk(), &r.desc, lock_dropping_actor);
		if (n <= 0)
			break;
		total += n;
	}
	KT_EXPECT(t, ext_count(LINUX_MIB_TCPRCVCOLLAPSED) > collapsed);
	KT_EXPECT_EQ(t, total, 600);
	KT_EXPECT_EQ(t, r.next, 600u);
	KT_EXPECT(t, !r.wrong);
	KT_EXPECT_EQ(t, c.tp()->read_seq, at(600));
	KT_EXPECT(t, skb_queue_empty(&c.sk()->sk_receive_queue));
}

// The sender-facing half: ACKs with SACK blocks against segments queued
// as sent, the congestion states they lead to, the retransmissions they
// start and the undo of a needless reduction.
void prepare_sender(conn& c, u8 sack_ok)
{
	c.tp()->rx_opts.sack_mode = sack_ok & 0xf;
	c.tp()->cwnd = 10;
	c.tp()->reorder_metric = 3;
}

void test_sack_blocks_tag_segments_and_start_recovery(ktest_ctx* t)
{
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 1);
	KT_ASSERT(t, c.send(10, 1000));
	tcp_conn_sock* tp = c.tp();
	unsigned long recoveries = ext_count(LINUX_MIB_TCPSACKRECOVERY);
	KT_EXPECT_EQ(t, c.ack(0, { { 2000, 4000 } }), 0);
	KT_EXPECT_EQ(t, tp->sacked_segs, 2u);
	KT_EXPECT_EQ(t, tp->fack_segs, 4u);
	for (unsigned k = 0; k < 10; k++)
		KT_EXPECT_EQ(t, c.tags(k), k == 2 || k == 3 ? TCPCB_SACKED_ACKED : 0);
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Disorder);
	u32 offs[10];
	KT_EXPECT_EQ(t, c.sent_data(offs, 10), 0u);
	// A third SACKed segment is the third duplicate: Recovery, the head lost and sent again.
	KT_EXPECT_EQ(t, c.ack(0, { { 2000, 5000 } }), 0);
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Recovery);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPSACKRECOVERY), recoveries + 1);
	KT_EXPECT_EQ(t, tp->ssthresh, 5u);
	KT_EXPECT_EQ(t, tp->recovery_seq, ISS + 1 + 10000);
	KT_EXPECT_EQ(t, tp->undo_seq, ISS + 1);
	KT_EXPECT(t, c.sent_data(offs, 10) >= 1 && offs[0] == 0);
	KT_EXPECT(t, c.tags(0) & TCPCB_LOST);
	KT_EXPECT(t, c.tags(0) & TCPCB_SACKED_RETRANS);
	KT_EXPECT(t, !(c.tags(5) & TCPCB_LOST));
	// SACK blocks outside what was sent are discarded and counted.
	unsigned long discard = ext_count(LINUX_MIB_TCPSACKDISCARD);
	KT_EXPECT_EQ(t, c.ack(0, { { 9000, 12000 } }), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPSACKDISCARD), discard + 1);
	KT_EXPECT_EQ(t, tp->sacked_segs, 3u);
}

void test_forward_acknowledgement_recovers_on_one_block(ktest_ctx* t)
{
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 3);
	KT_ASSERT(t, c.send(10, 1000));
	KT_EXPECT_EQ(t, c.ack(0, { { 4000, 5000 } }), 0);
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Recovery);
	KT_EXPECT_EQ(t, c.tp()->fack_segs, 5u);
	// Everything more than the reordering degree below the forward edge is lost.
	KT_EXPECT_EQ(t, c.tp()->lost_segs, 2u);
	KT_EXPECT(t, (c.tags(0) & TCPCB_LOST) && (c.tags(1) & TCPCB_LOST) && !(c.tags(2) & TCPCB_LOST));
}

void test_three_duplicate_acks_start_reno_recovery(ktest_ctx* t)
{
	conn c;
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 0);
	KT_ASSERT(t, c.send(10, 1000));
	unsigned long recoveries = ext_count(LINUX_MIB_TCPRENORECOVERY);
	u32 offs[10];
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(t, c.ack(0), 0);
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Disorder);
	KT_EXPECT_EQ(t, c.sent_data(offs, 10), 0u);
	KT_EXPECT_EQ(t, c.ack(0), 0);
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Recovery);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPRENORECOVERY), recoveries + 1);
	KT_EXPECT_EQ(t, c.sent_data(offs, 10), 1u);
	KT_EXPECT_EQ(t, offs[0], 0u);
	KT_EXPECT_EQ(t, c.tp()->ssthresh, 5u);
	// Reno holds Recovery while the acknowledgement only reaches the
	// recovery point, and leaves it once something above it is acknowledged.
	KT_EXPECT_EQ(t, c.ack(10000), 0);
	KT_EXPECT_EQ(t, c.tp()->sent_segs, 0u);
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Recovery);
	KT_ASSERT(t, c.send(1, 1000));
	KT_EXPECT_EQ(t, c.ack(11000), 0);
	KT_EXPECT(t, c.icsk()->ca_state <= TCP_CA_Disorder);
	KT_EXPECT(t, c.tp()->cwnd <= 5u);
}

// The ACK of the one segment in flight takes it off the queue without the
// queue walk; every other shape of ACK walks.  Either way the counts, the
// RTT sample (taken: the backoff cleared; Karn's rule on a retransmission:
// kept) and the retransmission event (armed at the send; cleared with
// nothing left in flight) come out as the walk gives them.
void test_ack_of_the_one_segment_in_flight_and_its_fallbacks(ktest_ctx* t)
{
	struct {
		const char* what;
		unsigned sent;
		u32 ack;
		u8 tags;
		unsigned left, in_flight;
		bool sampled, timer;
	} cases[] = {
		{ "one in flight, acknowledged whole", 1, 1000, 0, 0, 0, true, false },
		{ "two in flight, the first acknowledged", 2, 1000, 0, 1, 1, true, true },
		{ "two in flight, both acknowledged", 2, 2000, 0, 0, 0, true, false },
		{ "one in flight, acknowledged in part", 1, 400, 0, 1, 1, false, true },
		{ "one in flight, a retransmission", 1, 1000, TCPCB_RETRANS | TCPCB_SACKED_RETRANS, 0, 0, false, false },
		{ "one in flight, SACKed before", 1, 1000, TCPCB_SACKED_ACKED, 0, 0, true, false },
		{ "one in flight, lost", 1, 1000, TCPCB_LOST, 0, 0, true, false },
	};
	for (const auto& k : cases) {
		conn c;
		KT_ASSERT(t, c.ok());
		prepare_sender(c, 0);
		KT_ASSERT(t, c.send(k.sent, 1000));
		tcp_conn_sock* tp = c.tp();
		sock* sk = c.sk();
		{
			bh_guard bh;
			spin_guard g(&sk->sk_lock.slock);
			TCP_SKB_CB(tcp_write_queue_head(sk))->sack_tags = k.tags;
			tp->retrans_segs = (k.tags & TCPCB_SACKED_RETRANS) ? 1 : 0;
			tp->sacked_segs = (k.tags & TCPCB_SACKED_ACKED) ? 1 : 0;
			tp->lost_segs = (k.tags & TCPCB_LOST) ? 1 : 0;
			c.icsk()->backoff = 3;
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, c.icsk()->rto, TCP_RTO_MAX);
		}
		int r = c.ack(k.ack);
		skbuff* head = tcp_write_queue_head(sk);
		unsigned left = skb_queue_len(&sk->sk_write_queue);
		bool head_ok = !head || (!after(TCP_SKB_CB(head)->seq, tp->snd_una) && after(TCP_SKB_CB(head)->seq_end, tp->snd_una));
		int queued = head ? static_cast<int>(left * head->footprint) : 0;
		bool sampled = c.icsk()->backoff == 0, timer = c.icsk()->pending_timer == ICSK_TIME_RETRANS;
		if (r || tp->snd_una != ISS + 1 + k.ack || left != k.left || tp->sent_segs != k.in_flight || tp->retrans_segs ||
		    tp->sacked_segs || tp->lost_segs || sampled != k.sampled || timer != k.timer || !head_ok ||
		    sk->sk_wmem_queued != queued)
			ktest_fail(t, __FILE__, __LINE__,
				"%s: ret %d, una +%u, left %u, in flight %u, retrans %u sacked %u lost %u, sampled %d, timer %d, head %d, "
				"queued %d of %d",
				k.what, r, tp->snd_una - ISS - 1, left, tp->sent_segs, tp->retrans_segs, tp->sacked_segs, tp->lost_segs,
				sampled, timer, head_ok, sk->sk_wmem_queued, queued);
	}
}

// The urgent sequence stayed at the connection's first byte while the
// acknowledgements moved on, so the sock counted as being in urgent mode
// after its first acknowledged data: Nagle never held a small segment.
void test_urgent_mode_outlived_the_acknowledged_data(ktest_ctx* t)
{
	conn c;
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 0);
	KT_EXPECT(t, !tcp_urg_mode(c.tp()));
	KT_ASSERT(t, c.send(2, 1000));
	KT_EXPECT_EQ(t, c.ack(1000), 0);
	KT_EXPECT(t, !tcp_urg_mode(c.tp()));
	KT_EXPECT_EQ(t, c.ack(2000), 0);
	KT_EXPECT(t, !tcp_urg_mode(c.tp()));
	// Urgent data outlives acknowledgements below it and ends with its own.
	c.tp()->snd_up = c.tp()->snd_una + 1500;
	KT_ASSERT(t, c.send(2, 1000));
	KT_EXPECT_EQ(t, c.ack(3000), 0);
	KT_EXPECT(t, tcp_urg_mode(c.tp()));
	KT_EXPECT_EQ(t, c.ack(4000), 0);
	KT_EXPECT(t, !tcp_urg_mode(c.tp()));
}

// A cleared retransmission event leaves its timer in the wheel; a later
// deadline leaves the timer where it is, an earlier one brings it
// forward (the delayed-ACK timer's too).  A timer that fires before its deadline, or for a cleared
// event, retransmits nothing (this reader holds the sock, so each firing
// only comes back 50 ticks later); once the sock is done the timer is
// stopped and its reference let go.
void test_retransmit_timer_outlives_its_cleared_event(ktest_ctx* t)
{
	conn c;
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 0);
	KT_ASSERT(t, c.send(2, 1000));
	sock* sk = c.sk();
	inet_connection_sock* icsk = c.icsk();
	auto arm_for = [&](u8 what, unsigned long when) {
		bh_guard bh;
		spin_guard g(&sk->sk_lock.slock);
		inet_csk_reset_xmit_timer(sk, what, when, TCP_RTO_MAX);
	};
	// The delayed-ACK timer is armed the same way.
	arm_for(ICSK_TIME_DACK, HZ);
	unsigned long dack = icsk->delack_timer.expires;
	arm_for(ICSK_TIME_DACK, 3 * HZ);
	KT_EXPECT_EQ(t, icsk->delack_timer.expires, dack);
	KT_EXPECT(t, time_after(icsk->ack_timeout, dack));
	arm_for(ICSK_TIME_DACK, HZ / 2);
	KT_EXPECT_EQ(t, icsk->delack_timer.expires, icsk->ack_timeout);
	KT_EXPECT(t, time_before(icsk->ack_timeout, dack));
	auto arm = [&](unsigned long when) { arm_for(ICSK_TIME_RETRANS, when); };
	arm(HZ);
	unsigned long first = icsk->retransmit_timer.expires;
	KT_EXPECT(t, timer_pending(&icsk->retransmit_timer));
	arm(3 * HZ);
	KT_EXPECT_EQ(t, icsk->retransmit_timer.expires, first);
	KT_EXPECT(t, time_after(icsk->timeout, first));
	arm(HZ / 2);
	KT_EXPECT_EQ(t, icsk->timeout, icsk->retransmit_timer.expires);
	KT_EXPECT(t, time_before(icsk->timeout, first));
	// The deadline moved on while the timer stayed: it fires early.
	c.forget_sent();
	{
		bh_guard bh;
		spin_guard g(&sk->sk_lock.slock);
		icsk->timeout = jiffies + 10 * HZ;
		sk_reset_timer(sk, &icsk->retransmit_timer, jiffies + 1);
	}
	msleep(30);
	KT_EXPECT_EQ(t, c.sent(), 0u);
	KT_EXPECT_EQ(t, icsk->pending_timer, ICSK_TIME_RETRANS);
	KT_EXPECT(t, timer_pending(&icsk->retransmit_timer));
	KT_EXPECT_EQ(t, c.ack(2000), 0);
	KT_EXPECT_EQ(t, icsk->pending_timer, 0);
	KT_EXPECT(t, timer_pending(&icsk->retransmit_timer));
	c.forget_sent();
	msleep(120);
	KT_EXPECT_EQ(t, c.sent(), 0u);
	KT_EXPECT_EQ(t, icsk->pending_timer, 0);
	int refs = atomic_read(&sk->sk_refcnt);
	int held = timer_pending(&icsk->retransmit_timer) + timer_pending(&icsk->delack_timer) +
		timer_pending(&sk->sk_timer);
	{
		bh_guard bh;
		spin_guard g(&sk->sk_lock.slock);
		inet_csk_clear_xmit_timers(sk);
	}
	KT_EXPECT(t, !timer_pending(&icsk->retransmit_timer));
	KT_EXPECT(t, !timer_pending(&icsk->delack_timer));
	KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs - held);
}

// A timeout whose retransmission proves needless: the peer's echo of a
// time stamp older than the retransmission undoes the reduction at once.
void test_timeout_loss_undone_by_the_time_stamp_echo(ktest_ctx* t)
{
	conn c({ .timestamps = true, .sack = true });
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 1);
	KT_ASSERT(t, c.send(10, 1000));
	tcp_conn_sock* tp = c.tp();
	{
		bh_guard bh;
		spin_guard g(&c.sk()->sk_lock.slock);
		tcp_loss_enter(c.sk(), 0);
		KT_EXPECT_EQ(t, tp->cwnd, 1u);
		KT_EXPECT_EQ(t, tp->lost_segs, 10u);
		KT_EXPECT_EQ(t, tp->ssthresh, 5u);
		KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Loss);
		tcp_retransmit_lost(c.sk());
	}
	u32 offs[10];
	KT_EXPECT_EQ(t, c.sent_data(offs, 10), 1u);
	KT_EXPECT_EQ(t, offs[0], 0u);
	KT_ASSERT(t, tp->first_retrans_time > 1);
	unsigned long undos = ext_count(LINUX_MIB_TCPLOSSUNDO);
	segment s = { .seq = tp->rcv_nxt, .ack = ISS + 1 + 1000 };
	s.opts.ts(1002, tp->first_retrans_time - 1);
	KT_EXPECT_EQ(t, c.feed(s), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPLOSSUNDO), undos + 1);
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Open);
	KT_EXPECT_EQ(t, tp->lost_segs, 0u);
	KT_EXPECT_EQ(t, tp->ssthresh, TCP_INFINITE_SSTHRESH);
}

// Without time stamps the D-SACK of the retransmitted segment undoes it.
void test_timeout_undone_by_a_dsack(ktest_ctx* t)
{
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 1);
	KT_ASSERT(t, c.send(10, 1000));
	tcp_conn_sock* tp = c.tp();
	{
		bh_guard bh;
		spin_guard g(&c.sk()->sk_lock.slock);
		tcp_loss_enter(c.sk(), 0);
		tcp_retransmit_lost(c.sk());
	}
	// New data after the timeout stays in flight.
	KT_ASSERT(t, c.send(1, 1000));
	unsigned long undos = ext_count(LINUX_MIB_TCPDSACKUNDO), dsacks = ext_count(LINUX_MIB_TCPDSACKRECV);
	// Every original arrived: the flight of the timeout is acknowledged, still reduced.
	KT_EXPECT_EQ(t, c.ack(10000), 0);
	KT_EXPECT_EQ(t, tp->ssthresh, 5u);
	KT_EXPECT(t, c.icsk()->ca_state != TCP_CA_Loss);
	KT_EXPECT_EQ(t, c.ack(10000, { { 0, 1000 } }), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPDSACKRECV), dsacks + 1);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPDSACKUNDO), undos + 1);
	KT_EXPECT_EQ(t, tp->ssthresh, TCP_INFINITE_SSTHRESH);
	KT_EXPECT_EQ(t, c.icsk()->ca_state, TCP_CA_Open);
}

// FACK recovery with the head two lost: once they went again and the
// window allows more, the segments below the highest SACKed one go too
// (forward retransmission).  When the peer then SACKs data sent after
// those retransmissions, they are lost again and marked for another go.
void test_forward_retransmission_and_a_retransmission_lost_again(ktest_ctx* t)
{
	conn c({ .sack = true });
	KT_ASSERT(t, c.ok());
	prepare_sender(c, 3);
	KT_ASSERT(t, c.send(10, 1000));
	tcp_conn_sock* tp = c.tp();
	sock* sk = c.sk();
	KT_EXPECT_EQ(t, c.ack(0, { { 4000, 5000 } }), 0);
	KT_ASSERT(t, c.icsk()->ca_state == TCP_CA_Recovery);
	unsigned long fwd = ext_count(LINUX_MIB_TCPFORWARDRETRANS), again = ext_count(LINUX_MIB_TCPLOSTRETRANSMIT);
	{
		bh_guard bh;
		spin_guard g(&sk->sk_lock.slock);
		tp->cwnd = 20;
		tcp_retransmit_lost(sk);
	}
	for (unsigned k = 0; k < 4; k++)
		KT_EXPECT(t, c.tags(k) & TCPCB_SACKED_RETRANS);
	KT_EXPECT(t, !(c.tags(2) & TCPCB_LOST) && !(c.tags(3) & TCPCB_LOST));
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPFORWARDRETRANS), fwd + 2);
	// Nothing above the highest SACKed segment goes by forward retransmission.
	KT_EXPECT(t, !(c.tags(5) & TCPCB_SACKED_RETRANS));
	KT_EXPECT_EQ(t, tp->retrans_segs, 4u);
	// New data after the retransmissions, SACKed: all four were lost again.
	KT_ASSERT(t, c.send(2, 1000));
	{
		bh_guard bh;
		spin_guard g(&sk->sk_lock.slock);
		tp->cwnd = 0;  // keep them from going again at once
	}
	KT_EXPECT_EQ(t, c.ack(0, { { 4000, 5000 }, { 11000, 12000 } }), 0);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPLOSTRETRANSMIT), again + 4);
	for (unsigned k = 0; k < 4; k++)
		KT_EXPECT_EQ(t, c.tags(k) & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST);
	KT_EXPECT_EQ(t, tp->retrans_segs, 0u);
}

// Stands for a reader asleep in its receive call: any task but the test's.
char sleeping_reader;

// A segment for the pre-queue, addressed as the receive entry leaves it.
skbuff* prequeue_one(conn& c, u32 off, unsigned len)
{
	skbuff* skb = build({ .seq = at(off), .len = len });
	if (skb)
		tcp_hdr(skb)->dest = inet_sk(c.sk())->sport;
	return skb;
}

// The receive entry's view of the sock while the reader sleeps: not owned.
struct reader_asleep {
	sock* sk;
	explicit reader_asleep(sock* s) : sk(s)
	{
		sk->sk_lock.owned = 0;
		tcp_sk(sk)->reader_copy.prequeue_task = reinterpret_cast<task_struct*>(&sleeping_reader);
	}
	~reader_asleep()
	{
		tcp_sk(sk)->reader_copy.prequeue_task = nullptr;
		sk->sk_lock.owned = 1;
	}
};

void test_prequeue_of_a_reader_that_never_ran(ktest_ctx* t)
{
	conn c({ .rcvbuf = 16384 });
	KT_ASSERT(t, c.ok());
	tcp_conn_sock* tp = c.tp();
	sock* sk = c.sk();
	// Built here: the receive path's context may not sleep.
	constexpr unsigned MAX = 20;
	skbuff* skbs[MAX + 1];
	for (unsigned i = 0; i <= MAX; i++) {
		skbs[i] = prequeue_one(c, 1000 * i, 1000);
		KT_ASSERT(t, skbs[i]);
	}
	unsigned long failed = ext_count(LINUX_MIB_TCPSCHEDULERFAILED), dropped = ext_count(LINUX_MIB_TCPPREQUEUEDROPPED);
	unsigned n = 0;
	{
		bh_guard bh;
		reader_asleep r(sk);
		{
			spin_guard g(&sk->sk_lock.slock);
			// The first segment waits for the reader and arms the delayed ACK.
			KT_EXPECT(t, tcp_prequeue_segment(sk, skbs[0]));
			skbs[0] = nullptr;
			KT_EXPECT_EQ(t, skb_queue_len(&tp->reader_copy.prequeue), 1u);
			KT_EXPECT(t, c.icsk()->ack_pending & ICSK_ACK_TIMER);
			KT_EXPECT_EQ(t, tp->rcv_nxt, at(0));
			// The timer is due now; its reference passes to the call below.
			del_timer(&c.icsk()->delack_timer);
			c.icsk()->ack_timeout = jiffies;
		}
		// The reader still has not run when the delayed-ACK timer fires:
		// the timer processes the segment itself and acknowledges it.
		wheel_timer* dt = &c.icsk()->delack_timer;
		dt->function(dt->data);
		KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPSCHEDULERFAILED), failed + 1);
		KT_EXPECT_EQ(t, skb_queue_len(&tp->reader_copy.prequeue), 0u);
		KT_EXPECT_EQ(t, tp->reader_copy.prequeue_memory, 0);
		KT_EXPECT_EQ(t, tp->rcv_nxt, at(1000));
		// More than the receive buffer waiting: processed here, in order.
		spin_guard g(&sk->sk_lock.slock);
		while (ext_count(LINUX_MIB_TCPPREQUEUEDROPPED) == dropped && n < MAX) {
			KT_EXPECT(t, tcp_prequeue_segment(sk, skbs[1 + n]));
			skbs[1 + n++] = nullptr;
		}
		KT_EXPECT(t, n > 1 && n < MAX);
		KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPPREQUEUEDROPPED), dropped + n);
		KT_EXPECT_EQ(t, skb_queue_len(&tp->reader_copy.prequeue), 0u);
		KT_EXPECT_EQ(t, tp->reader_copy.prequeue_memory, 0);
		KT_EXPECT_EQ(t, tp->rcv_nxt, at(1000 + 1000 * n));
	}
	for (skbuff* skb : skbs)
		if (skb)
			kfree_skb(skb);
}

// A segment that reached the backlog while the reader's receive call held
// the sock is copied into the reader's buffer by the release before its
// sleep.  The receive queue stays empty and nothing wakes the reader: it
// slept on data it had been given and acknowledged (busybox httpd under
// load answered such a request with 408 a minute later).  The call must
// return the data at once, without sleeping.
void test_reader_slept_on_data_the_backlog_run_copied(ktest_ctx* t)
{
	conn c;
	KT_ASSERT(t, c.ok());
	sock* sk = c.sk();
	constexpr unsigned LEN = 39;
	skbuff* skb = prequeue_one(c, 0, LEN);
	KT_ASSERT(t, skb);
	// The receive call takes the sock after this release; the segment lies
	// in the backlog as the receive entry leaves one for an owned sock
	// (taking the sock runs no backlog).
	release_sock(sk);
	{
		bh_guard bh;
		spin_guard g(&sk->sk_lock.slock);
		skb->next = nullptr;
		sk->sk_backlog.head = sk->sk_backlog.tail = skb;
	}
	// Bounded, so that a reader that sleeps comes back to fail the case.
	sk->sk_rcvtimeo = 2 * HZ;
	unsigned long direct = ext_count(LINUX_MIB_TCPHPHITSTOUSER);
	unsigned long slept = current->voluntary_switches;
	u8 buf[100] = {};
	msghdr m = {};
	iovec v = { ktest_kbuf(buf), sizeof(buf) };
	int n = kernel_recvmsg(sk->sk_socket, &m, &v, 1, sizeof(buf), 0);
	unsigned long sleeps = current->voluntary_switches - slept;
	lock_sock(sk);
	KT_EXPECT_EQ(t, n, static_cast<int>(LEN));
	// The copy straight into the buffer is the path this is about.
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TCPHPHITSTOUSER), direct + 1);
	KT_EXPECT_EQ(t, sleeps, 0ul);
	unsigned wrong = 0;
	for (unsigned i = 0; i < LEN; i++)
		wrong += buf[i] != byte_at(at(i));
	KT_EXPECT_EQ(t, wrong, 0u);
	KT_EXPECT_EQ(t, c.tp()->read_seq, at(LEN));
	KT_EXPECT_EQ(t, c.tp()->rcv_nxt, at(LEN));
	KT_EXPECT(t, !c.tp()->reader_copy.prequeue_task);
	c.forget_sent();
}

} // namespace

KTEST_SUITE(tcp_rcv, KTEST_CASE(test_slab_baseline), KTEST_CASE(test_header_prediction_and_the_fast_path),
	KTEST_CASE(test_paws_drops_old_stamps_but_not_resets), KTEST_CASE(test_sequence_acceptance_table),
	KTEST_CASE(test_sack_option_lengths), KTEST_CASE(test_out_of_order_data_and_sack_blocks),
	KTEST_CASE(test_duplicates_give_dsack_blocks), KTEST_CASE(test_sent_options_follow_stamp_and_sack_changes),
	KTEST_CASE(test_fin_in_each_state),
	KTEST_CASE(test_fin_drops_out_of_order_data_after_it), KTEST_CASE(test_urgent_pointer),
	KTEST_CASE(test_zero_urgent_pointer_took_the_first_byte_out_of_band),
	KTEST_CASE(test_receive_mss_estimate), KTEST_CASE(test_delayed_ack_timeout_follows_the_gaps),
	KTEST_CASE(test_receive_buffer_start_matches_the_full_walk), KTEST_CASE(test_receive_buffer_auto_tuning),
	KTEST_CASE(test_one_byte_segments_were_dropped_instead_of_collapsed),
	KTEST_CASE(test_read_sock_went_on_in_a_buffer_pruning_freed),
	KTEST_CASE(test_sack_blocks_tag_segments_and_start_recovery),
	KTEST_CASE(test_forward_acknowledgement_recovers_on_one_block),
	KTEST_CASE(test_three_duplicate_acks_start_reno_recovery), KTEST_CASE(test_urgent_mode_outlived_the_acknowledged_data),
	KTEST_CASE(test_ack_of_the_one_segment_in_flight_and_its_fallbacks),
	KTEST_CASE(test_timeout_loss_undone_by_the_time_stamp_echo),
	KTEST_CASE(test_timeout_undone_by_a_dsack), KTEST_CASE(test_prequeue_of_a_reader_that_never_ran),
	KTEST_CASE(test_forward_retransmission_and_a_retransmission_lost_again),
	KTEST_CASE(test_reader_slept_on_data_the_backlog_run_copied),
	KTEST_CASE(test_retransmit_timer_outlives_its_cleared_event), KTEST_CASE(test_slab_counts_back));
