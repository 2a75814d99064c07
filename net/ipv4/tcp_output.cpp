// TCP transmission: the header and options of each segment, the offered
// window, the initial window and scale, the MSS bookkeeping, the send loop
// with its congestion, window and Nagle tests, splitting and trimming of
// queued segments, and the small senders (SYN, SYN-ACK, ACKs, probes,
// resets, FIN).
//
// On a route whose device segments TCP itself, a queued buffer holds up to
// the device's offload maximum (its bytes in pages when the device gathers
// them): the send loop decides how much of it may leave, splits it there,
// and may hold it back briefly for the window to open for a whole buffer.
// Elsewhere buffers are one MSS of linear bytes.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/route.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/tcp.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/hrtimer.h>
#include <zuvex/net/core.h>
#include <zuvex/string.h>

namespace {

// The option set of one segment.
struct tcp_out_options {
	u8 options;         // 1 SACK-permitted, 2 timestamps
	// Zero means no window scale option is written.
	u8 ws;
	u8 sack_blocks;
	// Zero means no MSS option, as in data segments.
	u16 mss;
	u32 tsval, tsecr;
};
constexpr u8 OPTION_SACK_ADVERTISE = 1, OPTION_TS = 2, OPTION_WSCALE = 4;

// One word in network order: a swap and one store, wherever the header
// starts (an option word need not be aligned in the buffer).
void put_be32(u8* p, u32 v)
{
	// The copy through memcpy keeps the store legal at an unaligned address.
	const u32 w = htonl(v);
	__builtin_memcpy(p, &w, sizeof(w));
}

// The four option bytes a, b, c, d as one word.
constexpr u32 option_word(u8 a, u8 b, u8 c, u8 d)
{
	return static_cast<u32>(a) << 24 | static_cast<u32>(b) << 16 | static_cast<u32>(c) << 8 | d;
}

// Writes the options in their fixed order, whole words.  In line: the
// data segments' set (time stamps and SACK blocks, never an MSS, a window
// scale or SACK-permitted) then writes with the tests of the other
// options folded away.
[[gnu::always_inline]] inline void tcp_options_write(u8* p, tcp_conn_sock* tp, const tcp_out_options& opts)
{
	// Each block advances p by a multiple of four, so the total must equal the size that
	// tcp_syn_options, tcp_data_option_space or tcp_make_synack computed; doff is set from that
	// size.
	if (opts.mss) {
		p[0] = TCPOPT_MSS;
		p[1] = TCPOLEN_MSS;
		p[2] = static_cast<u8>(opts.mss >> 8);
		p[3] = static_cast<u8>(opts.mss);
		p += 4;
	}
	if (opts.options & OPTION_TS) {
		// SACK-permitted takes the place of the two NOPs that pad the time stamps, so it costs no
		// space here. That is why the size functions add to the length for it only when time
		// stamps are off.
		if (opts.options & OPTION_SACK_ADVERTISE)
			put_be32(p, option_word(TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP));
		else
			put_be32(p, option_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP));
		put_be32(p + 4, opts.tsval);
		put_be32(p + 8, opts.tsecr);
		p += 12;
	}
	if ((opts.options & OPTION_SACK_ADVERTISE) && !(opts.options & OPTION_TS)) {
		p[0] = TCPOPT_NOP;
		p[1] = TCPOPT_NOP;
		p[2] = TCPOPT_SACK_PERM;
		p[3] = TCPOLEN_SACK_PERM;
		p += 4;
	}
	if (opts.options & OPTION_WSCALE) {
		p[0] = TCPOPT_NOP;
		p[1] = TCPOPT_WINDOW;
		p[2] = TCPOLEN_WINDOW;
		p[3] = opts.ws;
		p += 4;
	}
	if (opts.sack_blocks) {
		// A pending duplicate report is written from dsack_block, otherwise the blocks come from
		// sack_blocks.
		const tcp_sack_block* sp = tp->rx_opts.dsack_pending ? tp->dsack_block : tp->sack_blocks;
		put_be32(p, option_word(TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK,
				    static_cast<u8>(TCPOLEN_SACK_BASE + opts.sack_blocks * TCPOLEN_SACK_PERBLOCK)));
		p += 4;
		for (unsigned i = 0; i < opts.sack_blocks; i++) {
			put_be32(p, sp[i].start_seq);
			put_be32(p + 4, sp[i].seq_end);
			p += 8;
		}
		// A duplicate is reported once: the flag falls with this segment, and the number of blocks
		// to send returns to the ordinary count.
		if (tp->rx_opts.dsack_pending) {
			tp->rx_opts.dsack_pending = 0;
			tp->rx_opts.sack_blocks_to_send = tp->rx_opts.sack_block_count;
		}
	}
}

// Fills the options of a SYN and returns their length. The sysctls decide here, since nothing has
// been negotiated yet; data segments follow ts_ok and the pending SACK blocks instead.
unsigned tcp_syn_options(sock* sk, skbuff* skb, tcp_out_options* opts)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	unsigned size = 0;
	dst* d = sk->sk_dst_cache;
	// The route can only lower the advertised MSS, and a metric of zero is ignored.
	if (d && dst_metric(d, RTAX_ADVMSS) && dst_metric(d, RTAX_ADVMSS) < tp->adv_mss)
		tp->adv_mss = static_cast<u16>(dst_metric(d, RTAX_ADVMSS));
	opts->mss = tp->adv_mss;
	size += TCPOLEN_MSS_ALIGNED;
	if (sysctl_tcp_timestamps) {
		opts->options |= OPTION_TS;
		opts->tsval = TCP_SKB_CB(skb)->sent_time;
		opts->tsecr = tp->rx_opts.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	if (sysctl_tcp_window_scaling) {
		opts->ws = tp->rx_opts.rcv_wind_scale;
		// A scale of zero is left out altogether.
		if (opts->ws) {
			opts->options |= OPTION_WSCALE;
			size += TCPOLEN_WSCALE_ALIGNED;
		}
	}
	if (sysctl_tcp_sack) {
		opts->options |= OPTION_SACK_ADVERTISE;
		if (!(opts->options & OPTION_TS))
			size += TCPOLEN_SACKPERM_ALIGNED;
	}
	return size;
}

// In line: the segment builder and the size goal of every send ask.
[[gnu::always_inline]] inline unsigned tcp_data_option_space(sock* sk, skbuff* skb, tcp_out_options* opts)
{
	// A null skb asks for the size only, as tcp_effective_mss does; tsval is then zero and must
	// not be sent.
	tcp_conn_sock* tp = tcp_sk(sk);
	unsigned size = 0;
	if (tp->rx_opts.ts_ok) {
		opts->options |= OPTION_TS;
		opts->tsval = skb ? TCP_SKB_CB(skb)->sent_time : 0;
		opts->tsecr = tp->rx_opts.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	if (tp->rx_opts.sack_blocks_to_send) {
		unsigned remaining = MAX_TCP_OPTION_SPACE - size;
		unsigned n = tp->rx_opts.sack_blocks_to_send;
		// TCP allows 40 option bytes. Time stamps take 12 and the SACK header 4, which leaves (28
		// - 4) / 8 = 3 blocks; without time stamps there is room for 4.
		unsigned room = (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
		if (n > room)
			n = room;
		opts->sack_blocks = static_cast<u8>(n);
		size += TCPOLEN_SACK_BASE_ALIGNED + n * TCPOLEN_SACK_PERBLOCK;
	}
	return size;
}

// The window after an idle period.
void tcp_cwnd_restart(sock* sk)
{
	// Halves the window once for each full RTO of idleness, but not below the restart window. With
	// cwnd 40, a restart window of 4, an RTO of 200 and 500 idle ticks, two halvings leave 10.
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 restart_cwnd = tcp_initial_cwnd(tp, sk->sk_dst_cache);
	u32 cwnd = tp->cwnd;
	tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
	// Taken while tp->cwnd still holds the old window, so slow start can climb back towards the
	// former rate.
	tp->ssthresh = tcp_current_ssthresh(sk);
	// A window already below the initial one must not grow through idleness.
	if (restart_cwnd > cwnd)
		restart_cwnd = cwnd;
	s32 delta = static_cast<s32>(jiffies - tp->last_send_time);
	while ((delta -= static_cast<s32>(inet_csk(sk)->rto)) > 0 && cwnd > restart_cwnd)
		cwnd >>= 1;
	tp->cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tp->cwnd_used = 0;
}

// Returns the value for the header's window field and records the offer, so it may be called only
// for a segment that carries it. tcp_compute_window proposes the size; this function keeps the
// promise already made.
u16 tcp_offered_window(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 cur_win = tcp_receive_window(tp);
	u32 new_win = tcp_compute_window(sk);
	// Window space once offered is not taken back. The current window is rounded up to the scale's
	// unit, because the later shift would otherwise shrink it: with scale 3, 1001 becomes 1008 and
	// is sent as 126.
	if (new_win < cur_win) {
		u32 unit = 1u << tp->rx_opts.rcv_wind_scale;
		new_win = (cur_win + unit - 1) & ~(unit - 1);
	}
	tp->rcv_wnd = new_win;
	tp->win_update_seq = tp->rcv_nxt;
	// Without scaling, peers that read the field as a signed number are kept below 32768.
	if (!tp->rx_opts.rcv_wind_scale && sysctl_tcp_workaround_signed_windows)
		new_win = new_win < 32767u ? new_win : 32767u;
	else {
		u32 lim = 65535u << tp->rx_opts.rcv_wind_scale;
		new_win = new_win < lim ? new_win : lim;
	}
	new_win >>= tp->rx_opts.rcv_wind_scale;
	// A zero window turns off the predicted-header path, so incoming segments get the full checks.
	if (new_win == 0)
		tp->predict_word = 0;
	return static_cast<u16>(new_win);
}

// Moves the send head and snd_nxt past a buffer that was just handed down. Call it only after
// tcp_emit_segment succeeded; on failure the buffer must stay at the send head.
void tcp_note_data_sent(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 prior_packets = tp->sent_segs;
	sk->sk_send_head = tcp_write_queue_next(sk, skb);
	tp->snd_nxt = TCP_SKB_CB(skb)->seq_end;
	// Step 2 lets tcp_nagle_test pass small segments, and moving on to 3 ends that after one send.
	if (tp->frto_step == 2)
		tp->frto_step = 3;
	tp->sent_segs += tcp_skb_pcount(skb);
	// The retransmission timer is started only for the first outstanding segment; later sends
	// leave the running timer alone.
	if (!prior_packets)
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->rto, TCP_RTO_MAX);
}

// True means hold the segment back. Full segments never wait; a short one waits when corked, or
// when Nagle is on and an earlier short segment is still unacknowledged. Full segments in flight
// alone do not delay it.
bool tcp_nagle_check(const tcp_conn_sock* tp, const skbuff* skb, unsigned mss_now, int nonagle)
{
	return skb->len < mss_now &&
	       ((nonagle & TCP_NAGLE_CORK) ||
		       (!nonagle && tp->sent_segs && after(tp->last_small_end, tp->snd_una) &&
			       !after(tp->last_small_end, tp->snd_nxt)));
}

// True means the segment may go, the opposite sense of tcp_nagle_check. Urgent data, a FIN and
// step 2 of frto_step pass whatever the Nagle setting.
bool tcp_nagle_test(const tcp_conn_sock* tp, const skbuff* skb, unsigned cur_mss, int nonagle)
{
	if (nonagle & TCP_NAGLE_PUSH)
		return true;
	if (tcp_urg_mode(tp) || tp->frto_step == 2 || (TCP_SKB_CB(skb)->tcp_segment_flags & TCPHDR_FIN))
		return true;
	return !tcp_nagle_check(tp, skb, cur_mss, nonagle);
}

// Returns how many segments may still enter the network, zero meaning none. A lone FIN segment
// passes even with a full congestion window, so closing does not wait for acknowledgments.
unsigned tcp_cwnd_test(const tcp_conn_sock* tp, const skbuff* skb)
{
	if ((TCP_SKB_CB(skb)->tcp_segment_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
		return 1;
	u32 in_flight = tcp_packets_in_flight(tp);
	if (in_flight < tp->cwnd)
		return tp->cwnd - in_flight;
	return 0;
}

// Only the first MSS of a longer buffer has to fit the peer's window; tcp_split_point later
// decides how much of the rest can go with it.
bool tcp_snd_wnd_test(const tcp_conn_sock* tp, const skbuff* skb, unsigned cur_mss)
{
	u32 seq_end = TCP_SKB_CB(skb)->seq_end;
	if (skb->len > cur_mss)
		seq_end = TCP_SKB_CB(skb)->seq + cur_mss;
	return !after(seq_end, tcp_wnd_end(tp));
}

// Tracks whether the congestion window is really used. If less than the window was in flight for a
// whole RTO, the window is shrunk, as it no longer reflects what the path was seen to carry.
void tcp_cwnd_validate(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->sent_segs >= tp->cwnd) {
		tp->cwnd_used = 0;
		tp->cwnd_stamp = static_cast<u32>(jiffies);
	} else {
		if (tp->sent_segs > tp->cwnd_used)
			tp->cwnd_used = tp->sent_segs;
		if (sysctl_tcp_slow_start_after_idle &&
		    static_cast<s32>(jiffies - tp->cwnd_stamp) >= static_cast<s32>(inet_csk(sk)->rto))
			tcp_cwnd_app_limited_shrink(sk);
	}
}

// A buffer for a header-only segment.
skbuff* tcp_header_skb(sock* sk, gfp_t gfp)
{
	skbuff* skb = alloc_skb(MAX_TCP_HEADER, gfp);
	if (!skb)
		return nullptr;
	// All the room is reserved in front, since the segment consists only of headers pushed down
	// into it.
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_shinfo(skb)->gso_segs = 1;
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	(void)sk;
	return skb;
}

void tcp_init_nondata_skb(skbuff* skb, u32 seq, u8 flags)
{
	skb->csum = 0;
	TCP_SKB_CB(skb)->tcp_segment_flags = flags;
	TCP_SKB_CB(skb)->sack_tags = 0;
	skb_shinfo(skb)->gso_segs = 1;
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	TCP_SKB_CB(skb)->seq = seq;
	// SYN and FIN each take one sequence number, so a bare FIN at 500 ends at 501 while a bare ACK
	// ends where it starts.
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	TCP_SKB_CB(skb)->seq_end = seq;
}

} // namespace

// Appends a buffer whose sequence range is already set and makes write_end_seq follow it. The send
// head moves only if nothing was waiting; otherwise older unsent data keeps its turn.
void tcp_queue_skb(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tp->write_end_seq = TCP_SKB_CB(skb)->seq_end;
	skb_header_release(skb);
	__skb_queue_tail(&sk->sk_write_queue, skb);
	sk->sk_wmem_queued += static_cast<s32>(skb->footprint);
	if (!sk->sk_send_head)
		sk->sk_send_head = skb;
}

unsigned tcp_established_options(sock* sk, skbuff* skb)
{
	tcp_out_options opts = {};
	return tcp_data_option_space(sk, skb, &opts);
}

// Builds the header for one buffer and passes it to the network layer. With clone_it set, the
// caller's buffer stays queued for retransmission and a copy travels; with zero the buffer itself
// is given away, as for ACKs, probes and resets. Queue state and snd_nxt are left to the caller.
int tcp_emit_segment(sock* sk, skbuff* skb, int clone_it, gfp_t gfp)
{
	inet_connection_sock* icsk = inet_csk(sk);
	inet_sock* inet = inet_sk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	BUG_ON(!skb || !tcp_skb_pcount(skb));
	// The stamp is set before cloning, so the queued original carries it too.
	if (icsk->ca_ops->flags & TCP_CONG_RTT_STAMP)
		skb->stamp = ktime_get_real();
	if (clone_it) {
		// A buffer that is already cloned may still be in a device queue from an earlier send. Its
		// header area is then shared, so this send gets a header of its own.
		skb = skb_cloned(skb) ? pskb_copy(skb, gfp) : skb_clone(skb, gfp);
		if (!skb)
			return -ENOBUFS;
	}
	tcp_segment_cb* tcb = TCP_SKB_CB(skb);
	tcp_out_options opts = {};
	const bool syn = tcb->tcp_segment_flags & TCPHDR_SYN;
	unsigned opt_size = syn ? tcp_syn_options(sk, skb, &opts) : tcp_data_option_space(sk, skb, &opts);
	unsigned header_size = opt_size + sizeof(tcphdr);
	// Nothing in flight means a new burst begins, which the congestion module may want to know
	// before the segment leaves.
	if (tcp_packets_in_flight(tp) == 0)
		tcp_ca_event(sk, CA_EVENT_TX_START);
	skb_push(skb, header_size);
	skb_reset_transport_header(skb);
	skb_set_owner_w(skb, sk);
	tcphdr* th = tcp_hdr(skb);
	th->source = inet->sport;
	th->dest = inet->dport;
	th->seq = htonl(tcb->seq);
	th->ack_seq = htonl(tp->rcv_nxt);
	th->res1 = 0;
	th->doff = static_cast<u8>(header_size >> 2);
	th->flags = tcb->tcp_segment_flags;
	// The window in a SYN is never scaled, because the scale is only being negotiated, so it is
	// capped at 65535. Other segments go through tcp_offered_window, which also records the offer.
	if (tcb->tcp_segment_flags & TCPHDR_SYN)
		th->window = htons(static_cast<u16>(tp->rcv_wnd < 65535 ? tp->rcv_wnd : 65535));
	else
		th->window = htons(tcp_offered_window(sk));
	th->check = 0;
	th->urg_ptr = 0;
	// The urgent pointer is a 16-bit offset from this segment's start, so it is set only when
	// snd_up lies 1 to 65535 bytes ahead.
	if (tcp_urg_mode(tp) && between(tp->snd_up, tcb->seq + 1, tcb->seq + 0xFFFF)) {
		th->urg_ptr = htons(static_cast<u16>(tp->snd_up - tcb->seq));
		th->flags |= TCPHDR_URG;
	}
	if (syn) {
		tcp_options_write(reinterpret_cast<u8*>(th + 1), tp, opts);
	} else {
		// The copy leaves mss, ws and the SACK-permitted bit at constant zero, which lets the
		// inlined writer drop those tests.
		tcp_out_options data = {};
		data.options = opts.options & OPTION_TS;
		data.tsval = opts.tsval;
		data.tsecr = opts.tsecr;
		data.sack_blocks = opts.sack_blocks;
		tcp_options_write(reinterpret_cast<u8*>(th + 1), tp, data);
	}
	if (!(tcb->tcp_segment_flags & TCPHDR_SYN) && (tp->ecn_state & 1)) {
		// Only new data is marked as ECN-capable. Retransmissions and bare ACKs clear both ECN
		// bits in tos.
		if (skb->len != header_size && !before(tcb->seq, tp->snd_nxt)) {
			inet->tos |= 2;
			// Bit 2 asks for one CWR and is cleared when it goes out with new data. Bit 4 is not
			// cleared here, so ECE repeats on each segment until other code drops the bit.
			if (tp->ecn_state & 2) {
				tp->ecn_state &= static_cast<u8>(~2);
				th->flags |= TCPHDR_CWR;
			}
		} else {
			inet->tos &= static_cast<u8>(~3);
		}
		if (tp->ecn_state & 4)
			th->flags |= TCPHDR_ECE;
	}
	// The checksum comes last of the header work, as it covers the flags, window and options
	// written above.
	icsk->af_ops->send_check(sk, static_cast<int>(skb->len), skb);
	if (tcb->tcp_segment_flags & TCPHDR_ACK) {
		unsigned pcount = tcp_skb_pcount(skb);
		// Each acknowledgment sent uses up quick-ack credit, one per segment of the buffer.
		// Testing pcount against the credit first keeps the subtraction from wrapping below zero.
		if (icsk->quick_acks && pcount >= icsk->quick_acks) {
			icsk->quick_acks = 0;
			icsk->ack_delay = TCP_ATO_MIN;
		} else if (icsk->quick_acks) {
			icsk->quick_acks = static_cast<u8>(icsk->quick_acks - pcount);
		}
		// This segment carries the acknowledgment, so whatever delayed ACK was due is settled.
		icsk->ack_pending = 0;
		icsk->ack_blocked = 0;
	}
	if (skb->len != header_size) {
		// Must run before last_send_time is overwritten, because the idle time is measured from
		// it.
		if (sysctl_tcp_slow_start_after_idle && !tp->sent_segs &&
		    static_cast<s32>(jiffies - tp->last_send_time) > static_cast<s32>(icsk->rto))
			tcp_cwnd_restart(sk);
		tp->last_send_time = static_cast<u32>(jiffies);
		// Data sent soon after data was received marks the connection as interactive;
		// tcp_schedule_delayed_ack then allows TCP_DELACK_MAX in the hope of riding on a reply.
		if (static_cast<s32>(jiffies - icsk->last_receive_time) < static_cast<s32>(icsk->ack_delay))
			icsk->interactive = 1;
	}
	// Repeated data is not counted as an outgoing segment. Callers therefore advance snd_nxt only
	// after this call.
	if (after(tcb->seq_end, tp->snd_nxt) || tcb->seq == tcb->seq_end)
		snmp_inc(&ipv4_mib.tcp, TCP_MIB_OUTSEGS);
	int err = icsk->af_ops->queue_xmit(skb, 0);
	if (err <= 0)
		return err;
	// A positive result reports congestion on the local device, so the window is reduced as for a
	// network signal. Code 2 still counts as success for the caller; other positive codes are
	// returned.
	tcp_cwr_enter(sk, 1);
	return err == 2 ? 0 : err;
}

// MSS and path MTU ------------------------------------------------------------------

int tcp_mss_for_mtu(sock* sk, int pmtu)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	int mss = pmtu - icsk->af_ops->net_header_len - static_cast<int>(sizeof(tcphdr));
	if (mss > tp->rx_opts.mss_limit)
		mss = tp->rx_opts.mss_limit;
	mss -= icsk->ext_header_len;
	// The floor keeps a tiny path MTU from giving a useless or negative size; the option bytes
	// still come off afterwards.
	if (mss < 48)
		mss = 48;
	mss -= tp->hdr_len - static_cast<int>(sizeof(tcphdr));
	return mss;
}

int tcp_mtu_for_mss(sock* sk, int mss)
{
	// The inverse of tcp_mss_for_mtu where no clamp applied: 1448 + 32 + 20 gives 1500 again.
	return mss + tcp_sk(sk)->hdr_len + inet_csk(sk)->ext_header_len + inet_csk(sk)->af_ops->net_header_len;
}

void tcp_mtup_init(sock* sk)
{
	// Sets the bounds of the path MTU search, from the base MSS up to what the peer accepts.
	// hdr_len and mss_limit must already be set, as tcp_connect does.
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	icsk->mtu_probe_enabled = sysctl_tcp_mtu_probing > 1;
	icsk->search_high = tp->rx_opts.mss_limit + sizeof(tcphdr) + icsk->af_ops->net_header_len;
	icsk->search_low = static_cast<u32>(tcp_mtu_for_mss(sk, sysctl_tcp_base_mss));
	icsk->probe_size = 0;
}

// Recomputes send_mss for a path MTU and remembers that MTU in pmtu_cookie, so tcp_effective_mss
// can see when the route's value has changed.
u32 tcp_sync_mss(sock* sk, u32 pmtu)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	if (icsk->search_high > pmtu)
		icsk->search_high = pmtu;
	int mss_now = tcp_mss_for_mtu(sk, static_cast<int>(pmtu));
	// A segment above half the largest window the peer ever offered could leave the sender stuck
	// waiting for room. With a window of 1000, the MSS becomes 500. A zero maximum means no window
	// is known yet and skips the limit.
	if (tp->max_peer_window && static_cast<u32>(mss_now) > tp->max_peer_window / 2) {
		int half = static_cast<int>(tp->max_peer_window / 2);
		int floor = 68 - tp->hdr_len;
		mss_now = half > floor ? half : floor;
	}
	icsk->pmtu_cookie = pmtu;
	// While probing is on, ordinary segments use the lower search bound, the size regarded as
	// proven; only probes exceed it.
	if (icsk->mtu_probe_enabled) {
		int low = tcp_mss_for_mtu(sk, static_cast<int>(icsk->search_low));
		if (mss_now > low)
			mss_now = low;
	}
	tp->send_mss = static_cast<u32>(mss_now);
	return tp->send_mss;
}

// Returns the payload per segment for the options due now, and stores in size_goal how large a
// queued buffer may grow. With large_allowed zero, or no offload, the goal is a single MSS.
unsigned tcp_effective_mss(sock* sk, int large_allowed)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	u32 mss_now = tp->send_mss;
	dst* d = __sk_dst_check(sk, 0);
	if (d && dst_mtu(d) != icsk->pmtu_cookie)
		mss_now = tcp_sync_mss(sk, dst_mtu(d));
	tcp_out_options opts = {};
	unsigned hdr = tcp_data_option_space(sk, nullptr, &opts) + sizeof(tcphdr);
	// send_mss assumes only the fixed options in hdr_len. One pending SACK block adds 12 bytes, so
	// 1448 becomes 1436 until the block has been sent.
	if (hdr != tp->hdr_len)
		mss_now -= hdr - tp->hdr_len;
	u32 goal = mss_now;
	if (large_allowed && tcp_sock_offloads(sk) && !tcp_urg_mode(tp)) {
		// The largest buffer the device takes, within half the peer's
		// largest window, in whole segments.
		s32 big = static_cast<s32>(sk->sk_gso_max_size) - 1 - icsk->af_ops->net_header_len -
			static_cast<s32>(icsk->ext_header_len) - tp->hdr_len;
		if (tp->max_peer_window && big > static_cast<s32>(tp->max_peer_window / 2)) {
			s32 half = static_cast<s32>(tp->max_peer_window / 2);
			s32 floor = 68 - tp->hdr_len;
			big = half > floor ? half : floor;
		}
		// Rounding down to whole segments avoids a short one at the end of each large buffer:
		// 65000 with an MSS of 1448 gives 44 segments, or 63712 bytes.
		if (big > static_cast<s32>(mss_now))
			goal = static_cast<u32>(big) - static_cast<u32>(big) % mss_now;
	}
	tp->size_goal = static_cast<u16>(goal);
	return mss_now;
}

// Whether the route's device segments the sock's buffers itself.
bool tcp_sock_offloads(const sock* sk)
{
	u32 offload = static_cast<u32>(sk->sk_gso_type) << NETIF_F_GSO_SHIFT;
	return sk->sk_gso_type && (sk->sk_route_caps & offload) == offload;
}

// Sets the number of segments a buffer counts for. The in-flight counters are built on it, so a
// buffer already sent may be recounted only with those counters adjusted, as tcp_split_segment
// does.
void tcp_set_segment_count(sock* sk, skbuff* skb, unsigned mss_now)
{
	skb_data_info* sh = skb_shinfo(skb);
	// Without offload the count is 1 whatever the length; the send loop then cuts the buffer to
	// one MSS before sending.
	if (skb->len <= mss_now || !mss_now || !tcp_sock_offloads(sk)) {
		sh->gso_segs = 1;
		sh->gso_size = 0;
		sh->gso_type = 0;
		return;
	}
	sh->gso_segs = static_cast<u16>((skb->len + mss_now - 1) / mss_now);
	sh->gso_size = static_cast<u16>(mss_now);
	sh->gso_type = static_cast<u16>(sk->sk_gso_type);
}

// Windows ------------------------------------------------------------------------------

void tcp_select_initial_window(int space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok, u8* rcv_wscale)
{
	if (*window_clamp == 0)
		*window_clamp = 65535u << 14;
	if (space < 0)
		space = 0;
	if (static_cast<u32>(space) > *window_clamp)
		space = static_cast<int>(*window_clamp);
	if (static_cast<u32>(space) > mss)
		space = static_cast<int>((static_cast<u32>(space) / mss) * mss);
	*rcv_wnd = static_cast<u32>(space);
	if (sysctl_tcp_workaround_signed_windows && *rcv_wnd > 32767)
		*rcv_wnd = 32767;
	*rcv_wscale = 0;
	if (wscale_ok) {
		// The scale is fixed for the connection's life, so it is chosen for the largest buffer the
		// limits allow, not for today's space. A limit of 1048576 is halved five times to 32768,
		// which gives scale 5.
		int s = sysctl_tcp_rmem[2] > sysctl_rmem_max ? sysctl_tcp_rmem[2] : sysctl_rmem_max;
		if (static_cast<u32>(s) > *window_clamp)
			s = static_cast<int>(*window_clamp);
		while (s > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
			s >>= 1;
			(*rcv_wscale)++;
		}
	}
	// The first offer is held to a few segments, so the peer starts gently. With an MSS of 1460
	// and 87380 bytes of space, rounding gives 86140 and this step 4 * 1460 = 5840.
	if (mss > (1u << *rcv_wscale)) {
		u32 init_cwnd = mss > 1460 * 3 ? 2 : mss > 1460 ? 3 : 4;
		if (*rcv_wnd > init_cwnd * mss)
			*rcv_wnd = init_cwnd * mss;
	}
	u32 lim = 65535u << *rcv_wscale;
	if (*window_clamp > lim)
		*window_clamp = lim;
}

// Proposes a window from the free buffer space while avoiding tiny increases. The result may be
// below what was already offered; tcp_offered_window corrects that.
u32 tcp_compute_window(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	int mss = icsk->receive_mss;
	int free_space = tcp_space(sk);
	int full_space = tcp_full_space(sk);
	if (static_cast<u32>(full_space) > tp->rcv_window_max)
		full_space = static_cast<int>(tp->rcv_window_max);
	if (mss > full_space)
		mss = full_space;
	// With over half the buffer in use, quick ACKs end, and under memory pressure the window
	// target drops to four segments.
	if (free_space < full_space / 2) {
		icsk->quick_acks = 0;
		if (tcp_memory_pressure && tp->rcv_window_target > 4u * tp->adv_mss)
			tp->rcv_window_target = 4u * tp->adv_mss;
		// Less than one segment of room is announced as zero, so the peer does not send in small
		// pieces.
		if (free_space < mss)
			return 0;
	}
	if (static_cast<u32>(free_space) > tp->rcv_window_target)
		free_space = static_cast<int>(tp->rcv_window_target);
	u32 window = tp->rcv_wnd;
	if (tp->rx_opts.rcv_wind_scale) {
		u32 unit = 1u << tp->rx_opts.rcv_wind_scale;
		// Rounded up to the scale's unit, so the shift in the header loses nothing: with scale 7,
		// 1000 free bytes become 1024.
		window = (static_cast<u32>(free_space) + unit - 1) & ~(unit - 1);
	} else if (mss > 0) {
		// Unscaled, the old window is kept until it is a whole segment too small or larger than
		// the free space, then reset to whole segments. This stops the offer from creeping up by a
		// few bytes at a time.
		if (window <= static_cast<u32>(free_space - mss) || window > static_cast<u32>(free_space))
			window = static_cast<u32>((free_space / mss) * mss);
		else if (mss == full_space && static_cast<u32>(free_space) > window + full_space / 2)
			window = static_cast<u32>(free_space);
	}
	return window;
}

// Splitting and trimming --------------------------------------------------------------

int tcp_split_segment(sock* sk, skbuff* skb, u32 len, unsigned mss_now)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (WARN_ON(len > skb->len))
		return -EINVAL;
	// The hints point into the retransmission queue and its counts, which the split changes, so
	// they must be found anew.
	tp->retrans_hint = nullptr;
	tp->lost_hint = nullptr;
	// A clone from an earlier send shares the data area; the cut needs a private one.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	const bool paged = skb_is_nonlinear(skb);
	// The tail takes the linear bytes beyond len; pages move by reference.
	u32 nsize = paged ? (skb_headlen(skb) > len ? skb_headlen(skb) - len : 0) : skb->len - len;
	skbuff* buff = alloc_skb_fclone(nsize + MAX_TCP_HEADER, GFP_ATOMIC);
	if (!buff)
		return -ENOMEM;
	skb_reserve(buff, MAX_TCP_HEADER);
	sk->sk_wmem_queued += static_cast<s32>(buff->footprint);
	u32 nseq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->seq = nseq;
	TCP_SKB_CB(buff)->seq_end = TCP_SKB_CB(skb)->seq_end;
	TCP_SKB_CB(skb)->seq_end = nseq;
	u8 flags = TCP_SKB_CB(skb)->tcp_segment_flags;
	// FIN and PSH belong to the last byte, so only the tail keeps them.
	TCP_SKB_CB(skb)->tcp_segment_flags = flags & ~(TCPHDR_FIN | TCPHDR_PSH);
	TCP_SKB_CB(buff)->tcp_segment_flags = flags;
	TCP_SKB_CB(buff)->sack_tags = TCP_SKB_CB(skb)->sack_tags;
	// Both pieces left at the same moment, so the tail needs the original send time for round-trip
	// and timeout checks.
	TCP_SKB_CB(buff)->sent_time = TCP_SKB_CB(skb)->sent_time;
	TCP_SKB_CB(buff)->ack_no = TCP_SKB_CB(skb)->ack_no;
	if (paged) {
		u32 moved = skb->data_len;
		skb_split(skb, buff, len);
		moved -= skb->data_len;
		// The moved page bytes are the tail's memory now.
		skb->footprint -= moved;
		buff->footprint += moved;
		buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
	} else {
		memcpy(skb_put(buff, nsize), skb->data + len, nsize);
		skb_trim(skb, len);
		buff->ip_summed = skb->ip_summed = CHECKSUM_NONE;
	}
	buff->stamp = skb->stamp;
	u32 old_count = tcp_skb_pcount(skb);
	tcp_set_segment_count(sk, skb, mss_now);
	tcp_set_segment_count(sk, buff, mss_now);
	// The counts of sent segments follow the pieces (a single segment
	// becomes two; a buffer of several may keep its total).
	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->seq_end)) {
		// The difference is negative when the split adds segments: one segment cut into two gives
		// 1 - 2 = -1, and subtracting it raises the counters by one. Five segments cut into 2 and
		// 3 give 0.
		s32 diff = static_cast<s32>(old_count) - static_cast<s32>(tcp_skb_pcount(skb) + tcp_skb_pcount(buff));
		u8 sacked = TCP_SKB_CB(skb)->sack_tags;
		tp->sent_segs -= diff;
		if (sacked & TCPCB_SACKED_ACKED)
			tp->sacked_segs -= diff;
		if (sacked & TCPCB_SACKED_RETRANS)
			tp->retrans_segs -= diff;
		if (sacked & TCPCB_LOST)
			tp->lost_segs -= diff;
		// Without SACK, sacked_segs is only an estimate from duplicate ACKs, so it is reduced with
		// a stop at zero.
		if (tcp_is_reno(tp) && diff > 0) {
			tp->sacked_segs = tp->sacked_segs > static_cast<u32>(diff) ? tp->sacked_segs - diff : 0;
			WARN_ON(tp->lost_segs + tp->sacked_segs > tp->sent_segs);
		}
		if (tcp_is_sack(tp) && tp->sacked_segs &&
		    before(TCP_SKB_CB(skb)->seq, tp->highest_sacked ? TCP_SKB_CB(tp->highest_sacked)->seq : tp->snd_nxt)) {
			s32 fack = static_cast<s32>(tp->fack_segs) - diff;
			tp->fack_segs = fack > 0 ? static_cast<u32>(fack) : 0;
		}
	}
	__skb_insert(buff, skb, skb->next, &sk->sk_write_queue);
	return 0;
}

// Removes len bytes from the front of a queued buffer, for data acknowledged or moved into a
// probe. On failure nothing has changed. Memory accounting falls by the same len.
int tcp_trim_acked_head(sock* sk, skbuff* skb, u32 len)
{
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	if (len <= skb_headlen(skb)) {
		skb_pull(skb, len);
	} else {
		// The whole linear part goes, then whole pages, then the head of
		// the first page kept.
		u32 eat = len - skb_headlen(skb);
		skb->data = skb->tail;
		skb_data_info* sh = skb_shinfo(skb);
		unsigned k = 0;
		for (unsigned i = 0; i < sh->frag_count; i++) {
			skb_frag* f = &sh->frags[i];
			if (f->size <= eat) {
				eat -= f->size;
				// A page wholly consumed gives up its reference here, and the kept entries close
				// ranks towards index 0.
				put_page(f->frag_page);
				continue;
			}
			sh->frags[k] = *f;
			if (eat) {
				// Only the first page kept can be cut: of a 4096-byte page with 1000 bytes still
				// to drop, 3096 remain from offset 1000.
				sh->frags[k].page_offset += eat;
				sh->frags[k].size -= eat;
				eat = 0;
			}
			k++;
		}
		sh->frag_count = static_cast<u16>(k);
		skb->len -= len;
		// The linear part is empty now, so all remaining bytes are in pages.
		skb->data_len = skb->len;
	}
	TCP_SKB_CB(skb)->seq += len;
	skb->ip_summed = skb_is_nonlinear(skb) ? CHECKSUM_PARTIAL : CHECKSUM_NONE;
	skb->footprint -= len;
	sk->sk_wmem_queued -= static_cast<s32>(len);
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	// What is left of a buffer of several segments counts again.
	skb_data_info* sh = skb_shinfo(skb);
	// gso_size stays as it was, so with size 1000 a buffer cut from 4500 to 2500 bytes goes from 5
	// segments to 3.
	if (sh->gso_segs > 1 && sh->gso_size)
		sh->gso_segs = static_cast<u16>(skb->len > sh->gso_size ? (skb->len + sh->gso_size - 1) / sh->gso_size : 1);
	return 0;
}

// The send loop ------------------------------------------------------------------------

bool tcp_head_sendable(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	skbuff* skb = sk->sk_send_head;
	if (!skb)
		return false;
	unsigned cur_mss = tcp_effective_mss(sk, 1);
	int nonagle = skb == tcp_write_queue_tail(sk) ? tp->nagle_off : TCP_NAGLE_PUSH;
	return tcp_nagle_test(tp, skb, cur_mss, nonagle) && tcp_cwnd_test(tp, skb) && tcp_snd_wnd_test(tp, skb, cur_mss);
}

// Sends one oversized segment to learn whether the path takes it. Returns 1 when it went out, 0
// when the caller should wait for room, and -1 when no probe is possible now and normal sending
// goes on.
int tcp_send_mtu_probe(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	// One probe runs at a time, and only on an undisturbed connection with a window large enough
	// that losing the probe is cheap.
	if (!icsk->mtu_probe_enabled || icsk->probe_size || icsk->ca_state != TCP_CA_Open || tp->cwnd < 11 ||
	    tp->rx_opts.sack_blocks_to_send)
		return -1;
	unsigned mss_now = tcp_effective_mss(sk, 0);
	u32 probe_size = 2 * tp->send_mss;
	// Enough data must follow the probe for its loss to show through duplicate ACKs. With an MSS
	// of 1000 and a reorder_metric of 3, that is 2000 + 4 * 1000 = 6000 bytes.
	u32 size_needed = probe_size + (tp->reorder_metric + 1u) * tp->send_mss;
	if (static_cast<int>(probe_size) > tcp_mss_for_mtu(sk, static_cast<int>(icsk->search_high)))
		return -1;
	if (tp->write_end_seq - tp->snd_nxt < size_needed || tp->snd_wnd < size_needed)
		return -1;
	if (after(tp->snd_nxt + size_needed, tcp_wnd_end(tp)))
		return 0;
	// With segments in flight, their acknowledgments will open the window, so waiting helps; with
	// none, it would never end.
	if (tcp_packets_in_flight(tp) + 2 > tp->cwnd)
		return tcp_packets_in_flight(tp) ? 0 : -1;
	skbuff* nskb = alloc_skb_fclone(probe_size + MAX_TCP_HEADER, GFP_ATOMIC);
	if (!nskb)
		return -1;
	skb_reserve(nskb, MAX_TCP_HEADER);
	skbuff* skb = sk->sk_send_head;
	tcp_segment_cb* ncb = TCP_SKB_CB(nskb);
	ncb->seq = TCP_SKB_CB(skb)->seq;
	ncb->seq_end = TCP_SKB_CB(skb)->seq + probe_size;
	ncb->tcp_segment_flags = TCPHDR_ACK;
	ncb->sack_tags = 0;
	nskb->csum = 0;
	nskb->ip_summed = skb->ip_summed;
	sk->sk_wmem_queued += static_cast<s32>(nskb->footprint);
	__skb_insert(nskb, skb->prev, skb, &sk->sk_write_queue);
	sk->sk_send_head = nskb;
	// The probe takes its bytes from the unsent segments after it.
	u32 len = 0;
	while (skb && len < probe_size) {
		skbuff* next = tcp_write_queue_next(sk, skb);
		u32 copy = skb->len < probe_size - len ? skb->len : probe_size - len;
		void* to = skb_put(nskb, copy);
		if (nskb->ip_summed == CHECKSUM_PARTIAL)
			(void)skb_copy_bits(skb, 0, to, static_cast<int>(copy));
		else
			nskb->csum = skb_copy_and_csum_bits(skb, 0, to, static_cast<int>(copy), nskb->csum);
		if (skb->len <= copy) {
			ncb->tcp_segment_flags |= TCP_SKB_CB(skb)->tcp_segment_flags;
			__skb_unlink(skb, &sk->sk_write_queue);
			sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
			// The buffer is about to be freed, so a pointer to it must move to the probe that took
			// its bytes.
			if (tp->highest_sacked == skb)
				tp->highest_sacked = nskb;
			__kfree_skb(skb);
		} else {
			// The source keeps its tail, and with it the FIN and PSH.
			ncb->tcp_segment_flags |= TCP_SKB_CB(skb)->tcp_segment_flags & ~(TCPHDR_FIN | TCPHDR_PSH);
			// If the source cannot be trimmed, the bytes just copied come off the probe again,
			// otherwise they would be queued twice.
			if (tcp_trim_acked_head(sk, skb, copy)) {
				skb_trim(nskb, len);
				if (nskb->ip_summed != CHECKSUM_PARTIAL)
					nskb->csum = csum_partial(nskb->data, static_cast<int>(len), 0);
				break;
			}
			if (skb->ip_summed != CHECKSUM_PARTIAL && !skb_is_nonlinear(skb))
				skb->csum = csum_partial(skb->data, static_cast<int>(skb->len), 0);
			tcp_set_segment_count(sk, skb, mss_now);
		}
		len += copy;
		skb = next;
	}
	if (len < probe_size) {
		// A source could not give up its head: the probe carries what it
		// got, and the loop sends the rest as usual.
		ncb->seq_end = ncb->seq + len;
		if (!len) {
			// An empty probe is taken out again, and the send head returns to the buffer after it.
			sk->sk_send_head = tcp_write_queue_next(sk, nskb);
			__skb_unlink(nskb, &sk->sk_write_queue);
			sk->sk_wmem_queued -= static_cast<s32>(nskb->footprint);
			__kfree_skb(nskb);
			return -1;
		}
	}
	// Passing its own length as the MSS makes the probe count as a single segment, so the device
	// will not cut it.
	tcp_set_segment_count(sk, nskb, nskb->len);
	ncb->sent_time = static_cast<u32>(jiffies);
	if (tcp_emit_segment(sk, nskb, 1, GFP_ATOMIC))
		return -1;
	// It counts as two segments of the window.
	tp->cwnd--;
	tcp_note_data_sent(sk, nskb);
	// A nonzero probe_size marks the probe as outstanding and blocks another; the two sequence
	// numbers below identify its range.
	icsk->probe_size = static_cast<u32>(tcp_mtu_for_mss(sk, static_cast<int>(nskb->len)));
	tp->mtu_probe_seqs[0] = ncb->seq;
	tp->mtu_probe_seqs[1] = ncb->seq_end;
	return 1;
}

namespace {

// A buffer counted for the MSS now: its count is recomputed when it has
// none (it grew since), was counted in segments of another size, or is
// counted as one segment but is longer than one.
unsigned tcp_segments_now(sock* sk, skbuff* skb, unsigned mss_now)
{
	// The first test covers buffers whose count was reset to zero, the others a changed MSS.
	// Counts may be redone freely here because the buffer has not been sent yet.
	unsigned count = tcp_skb_pcount(skb);
	if (!count || (count > 1 && skb_shinfo(skb)->gso_size != mss_now) || (count == 1 && skb->len > mss_now)) {
		tcp_set_segment_count(sk, skb, mss_now);
		count = tcp_skb_pcount(skb);
	}
	return count;
}

// How much of a buffer of several segments may leave now: what the
// congestion quota allows, or what the window takes of it in whole
// segments.
u32 tcp_split_point(const sock* sk, const skbuff* skb, unsigned mss_now, unsigned cwnd_quota)
{
	// With an MSS of 1000, a quota of 5 and 3500 bytes of window, 3000 bytes of a long buffer go.
	// A last buffer of 2500 is cut at 2000, so its short end faces the Nagle test by itself.
	const tcp_conn_sock* tp = tcp_sk(sk);
	u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
	u32 cwnd_len = mss_now * cwnd_quota;
	if (cwnd_len <= window && skb != tcp_write_queue_tail(sk))
		return cwnd_len;
	u32 needed = skb->len < window ? skb->len : window;
	if (cwnd_len <= needed)
		return cwnd_len;
	return needed - needed % mss_now;
}

} // namespace

// True means wait, so that a larger buffer can go at once. Sending sooner costs more, smaller
// device buffers; a FIN or any congestion state but open ends the wait.
bool tcp_defer_large_segment(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	const inet_connection_sock* icsk = inet_csk(sk);
	const u32 now = static_cast<u32>(jiffies);
	if (TCP_SKB_CB(skb)->tcp_segment_flags & TCPHDR_FIN)
		goto send_now;
	if (icsk->ca_state != TCP_CA_Open)
		goto send_now;
	// Held back for at most two ticks (the stamp is tick * 2 + 1, so that
	// a deferral at tick 0 still shows).
	if (tp->tso_defer_time && ((now << 1) >> 1) - (tp->tso_defer_time >> 1) > 1)
		goto send_now;
	{
		u32 in_flight = tcp_packets_in_flight(tp);
		u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
		// The comparison guards the subtraction: more in flight than cwnd gives 0, not a huge
		// number.
		u32 cong_win = (tp->cwnd > in_flight ? tp->cwnd - in_flight : 0) * tp->send_mss;
		u32 limit = send_win < cong_win ? send_win : cong_win;
		// A whole buffer for the device can go.
		if (limit >= sk->sk_gso_max_size)
			goto send_now;
		// The share of the window that is worth sending: with cwnd 12, an MSS of 1000, a peer
		// window of 9000 and a divisor of 3, 3000 sendable bytes are enough.
		if (sysctl_tcp_tso_win_divisor > 0) {
			u32 chunk = tp->cwnd * tp->send_mss;
			if (tp->snd_wnd < chunk)
				chunk = tp->snd_wnd;
			if (limit >= chunk / static_cast<u32>(sysctl_tcp_tso_win_divisor))
				goto send_now;
		} else if (limit > tp->reorder_metric * tp->send_mss) {
			goto send_now;
		}
	}
	tp->tso_defer_time = (now << 1) | 1;
	return true;
send_now:
	tp->tso_defer_time = 0;
	return false;
}

// Sends from the send head until a test fails or the queue is empty; push_one stops after one
// buffer and skips probing and deferral. A true result means nothing is in flight yet data waits,
// so no ACK will restart sending and the caller must arm the probe timer.
int tcp_transmit_queue(sock* sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	unsigned sent_pkts = 0;
	skbuff* skb;
	// Probing off (the route's or the system's choice): no call per push.
	if (!push_one && inet_csk(sk)->mtu_probe_enabled) {
		int r = tcp_send_mtu_probe(sk);
		if (r == 0)
			return 0;
		if (r > 0)
			sent_pkts = 1;
	}
	while ((skb = sk->sk_send_head)) {
		unsigned segs = tcp_segments_now(sk, skb, mss_now);
		unsigned cwnd_quota = tcp_cwnd_test(tp, skb);
		if (!cwnd_quota)
			break;
		if (!tcp_snd_wnd_test(tp, skb, mss_now))
			break;
		// Nagle concerns only a single segment; a buffer of several is instead weighed for
		// deferral.
		if (segs == 1) {
			if (!tcp_nagle_test(tp, skb, mss_now, skb == tcp_write_queue_tail(sk) ? nonagle : TCP_NAGLE_PUSH))
				break;
		} else if (!push_one && tcp_defer_large_segment(sk, skb)) {
			break;
		}
		u32 limit = mss_now;
		if (segs > 1 && !tcp_urg_mode(tp))
			limit = tcp_split_point(sk, skb, mss_now, cwnd_quota);
		// After a split skb is still the send head and holds the part to send; the rest comes up
		// in the next round. A failed split leaves the buffer for a later attempt.
		if (skb->len > limit && tcp_split_segment(sk, skb, limit, mss_now))
			break;
		TCP_SKB_CB(skb)->sent_time = static_cast<u32>(jiffies);
		// On failure the buffer remains the send head, as tcp_note_data_sent has not run.
		if (tcp_emit_segment(sk, skb, 1, gfp))
			break;
		tcp_note_data_sent(sk, skb);
		// Remembers the end of the latest short segment, which tcp_nagle_check compares with
		// snd_una.
		if (skb->len < mss_now)
			tp->last_small_end = TCP_SKB_CB(skb)->seq_end;
		sent_pkts++;
		if (push_one)
			break;
	}
	if (sent_pkts) {
		tcp_cwnd_validate(sk);
		return 0;
	}
	return !tp->sent_segs && sk->sk_send_head;
}

void tcp_push_pending(sock* sk, unsigned cur_mss, int nonagle)
{
	if (sk->sk_state == TCP_CLOSE || !sk->sk_send_head)
		return;
	if (tcp_transmit_queue(sk, cur_mss, nonagle, 0, GFP_ATOMIC))
		tcp_send_window_probe_timer(sk);
}

void tcp_push_single(sock* sk, unsigned mss_now)
{
	skbuff* skb = sk->sk_send_head;
	// The caller must have a full segment at the send head, which is why Nagle can be bypassed.
	BUG_ON(!skb || skb->len < mss_now);
	tcp_transmit_queue(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

void tcp_send_window_probe_timer(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	// Armed only when nothing is in flight and no other timer is pending, so a retransmission
	// timer is not replaced. The backoff restarts at zero, making the first wait one plain RTO.
	if (!tcp_sk(sk)->sent_segs && !icsk->pending_timer) {
		icsk->backoff = 0;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, icsk->rto << icsk->backoff, TCP_RTO_MAX);
	}
}

// Active open and the small senders ---------------------------------------------------

int tcp_connect(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	dst* d = sk->sk_dst_cache;
	tp->hdr_len = static_cast<u16>(sizeof(tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0));
	if (tp->rx_opts.mss_user)
		tp->rx_opts.mss_limit = tp->rx_opts.mss_user;
	// No window from the peer is known yet; zero switches off the half-window limit in
	// tcp_sync_mss.
	tp->max_peer_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, dst_mtu(d));
	if (!tp->rcv_window_max)
		tp->rcv_window_max = dst_metric(d, RTAX_WINDOW);
	tp->adv_mss = static_cast<u16>(dst_metric(d, RTAX_ADVMSS));
	if (tp->rx_opts.mss_user && tp->rx_opts.mss_user < tp->adv_mss)
		tp->adv_mss = tp->rx_opts.mss_user;
	tcp_initialize_rcv_mss(sk);
	u8 wscale = 0;
	tcp_select_initial_window(tcp_full_space(sk),
		tp->adv_mss - (tp->rx_opts.ts_recent_time ? tp->hdr_len - sizeof(tcphdr) : 0),
		&tp->rcv_wnd, &tp->rcv_window_max, sysctl_tcp_window_scaling, &wscale);
	tp->rx_opts.rcv_wind_scale = wscale;
	tp->rcv_window_target = tp->rcv_wnd;
	sk->sk_err = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	tp->snd_una = tp->write_end_seq;
	tp->last_small_end = tp->write_end_seq;
	tp->snd_up = tp->write_end_seq;
	tp->rcv_nxt = 0;
	tp->win_update_seq = 0;
	tp->read_seq = 0;
	icsk->rto = TCP_TIMEOUT_INIT;
	icsk->retransmits = 0;
	tcp_retrans_counters_clear(tp);
	skbuff* buff = alloc_skb_fclone(MAX_TCP_HEADER + 15, sk->sk_allocation);
	if (!buff)
		return -ENOBUFS;
	skb_reserve(buff, MAX_TCP_HEADER);
	tp->snd_nxt = tp->write_end_seq;
	// The SYN takes one sequence number: starting from 1000 it covers 1000 to 1001, and the first
	// data byte will be 1001.
	tcp_init_nondata_skb(buff, tp->write_end_seq++, TCPHDR_SYN);
	tp->ecn_state = 0;
	if (sysctl_tcp_ecn) {
		TCP_SKB_CB(buff)->tcp_segment_flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_state = 1;
	}
	TCP_SKB_CB(buff)->sent_time = tp->first_retrans_time = static_cast<u32>(jiffies);
	tcp_queue_skb(sk, buff);
	// tcp_queue_skb made the SYN the send head, but it is sent directly below. Clearing the head
	// keeps the send loop from sending it again.
	sk->sk_send_head = nullptr;
	tp->sent_segs += tcp_skb_pcount(buff);
	(void)tcp_emit_segment(sk, buff, 1, sk->sk_allocation);
	// Advanced only now so that tcp_emit_segment counts the SYN as new. Its result is ignored
	// because the timer armed below repeats a SYN that did not leave.
	tp->snd_nxt = tp->write_end_seq;
	tp->last_push_seq = tp->write_end_seq;
	snmp_inc(&ipv4_mib.tcp, TCP_MIB_ACTIVEOPENS);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
	return 0;
}

// Builds the SYN-ACK from the request alone, as no child exists yet. The caller gets the buffer
// unsent and unqueued, or null if memory is short.
skbuff* tcp_make_synack(sock* sk, dst* d, request_sock* req)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	skbuff* skb = sock_wmalloc(sk, MAX_TCP_HEADER + 15, 1, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	skb->dst = dst_clone(d);
	u32 mss = dst_metric(d, RTAX_ADVMSS);
	if (tp->rx_opts.mss_user && tp->rx_opts.mss_user < mss)
		mss = tp->rx_opts.mss_user;
	// The window is chosen for the first SYN-ACK only; a repeat must offer the same values, which
	// stay in req.
	if (req->rcv_wnd == 0) {
		req->window_clamp = tp->rcv_window_max ? tp->rcv_window_max : dst_metric(d, RTAX_WINDOW);
		u8 rcv_wscale = 0;
		tcp_select_initial_window(tcp_full_space(sk), mss - (req->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
			&req->rcv_wnd, &req->window_clamp, req->wscale_ok, &rcv_wscale);
		req->rcv_wscale = rcv_wscale & 0xf;
	}
	tcp_out_options opts = {};
	unsigned size = TCPOLEN_MSS_ALIGNED;
	opts.mss = static_cast<u16>(mss);
	if (req->wscale_ok) {
		opts.ws = req->rcv_wscale;
		if (opts.ws) {
			opts.options |= OPTION_WSCALE;
			size += TCPOLEN_WSCALE_ALIGNED;
		}
	}
	if (req->tstamp_ok) {
		opts.options |= OPTION_TS;
		opts.tsval = static_cast<u32>(jiffies);
		opts.tsecr = req->ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	if (req->sack_ok) {
		opts.options |= OPTION_SACK_ADVERTISE;
		if (!req->tstamp_ok)
			size += TCPOLEN_SACKPERM_ALIGNED;
	}
	unsigned header_size = size + sizeof(tcphdr);
	skb_push(skb, header_size);
	skb_reset_transport_header(skb);
	tcphdr* th = tcp_hdr(skb);
	memzero_fixed<sizeof(*th)>(th);
	th->flags = TCPHDR_SYN | TCPHDR_ACK;
	if (req->ecn_ok)
		th->flags |= TCPHDR_ECE;
	th->source = req->loc_port;
	th->dest = req->rmt_port;
	tcp_init_nondata_skb(skb, req->snt_isn, TCPHDR_SYN | TCPHDR_ACK);
	th->seq = htonl(TCP_SKB_CB(skb)->seq);
	th->ack_seq = htonl(req->rcv_isn + 1);
	th->window = htons(static_cast<u16>(req->rcv_wnd < 65535 ? req->rcv_wnd : 65535));
	th->doff = static_cast<u8>(header_size >> 2);
	// No SACK blocks are set, so the writer leaves the listener's duplicate-report state alone.
	tcp_options_write(reinterpret_cast<u8*>(th + 1), tp, opts);
	snmp_inc(&ipv4_mib.tcp, TCP_MIB_OUTSEGS);
	return skb;
}

// Answers a SYN that crossed our own by turning the queued SYN into a SYN-ACK. A repeated call
// finds the ACK flag set and just sends again.
int tcp_send_synack(sock* sk)
{
	skbuff* skb = tcp_write_queue_head(sk);
	if (!skb || !(TCP_SKB_CB(skb)->tcp_segment_flags & TCPHDR_SYN)) {
		printk(KERN_DEBUG "tcp_send_synack: wrong queue state\n");
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->tcp_segment_flags & TCPHDR_ACK)) {
		if (skb_cloned(skb)) {
			skbuff* nskb = skb_copy(skb, GFP_ATOMIC);
			if (!nskb)
				return -ENOMEM;
			__skb_unlink(skb, &sk->sk_write_queue);
			__skb_queue_head(&sk->sk_write_queue, nskb);
			// The old buffer's footprint must be read before it is freed and replaced by the
			// copy's, or the queue's memory count would drift.
			sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
			__kfree_skb(skb);
			sk->sk_wmem_queued += static_cast<s32>(nskb->footprint);
			skb = nskb;
		}
		TCP_SKB_CB(skb)->tcp_segment_flags |= TCPHDR_ACK;
		TCP_SKB_CB(skb)->tcp_segment_flags &= static_cast<u8>(~TCPHDR_CWR);
		if (!(tcp_sk(sk)->ecn_state & 1))
			TCP_SKB_CB(skb)->tcp_segment_flags &= static_cast<u8>(~TCPHDR_ECE);
	}
	TCP_SKB_CB(skb)->sent_time = static_cast<u32>(jiffies);
	return tcp_emit_segment(sk, skb, 1, GFP_ATOMIC);
}

// Sends an ACK without data, outside the write queue. If no buffer is available, the ACK stays
// scheduled and the delayed-ACK timer tries again.
void tcp_send_bare_ack(sock* sk)
{
	if (sk->sk_state == TCP_CLOSE)
		return;
	tcp_conn_sock* tp = tcp_sk(sk);
	skbuff* buff = tcp_header_skb(sk, GFP_ATOMIC);
	if (!buff) {
		inet_connection_sock* icsk = inet_csk(sk);
		icsk->ack_pending |= ICSK_ACK_SCHED;
		icsk->ack_delay = TCP_ATO_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		return;
	}
	// If the peer shrank its window below snd_nxt, the window's end is used, since a number beyond
	// it could be refused.
	u32 seq = !before(tcp_wnd_end(tp), tp->snd_nxt) ? tp->snd_nxt : tcp_wnd_end(tp);
	tcp_init_nondata_skb(buff, seq, TCPHDR_ACK);
	TCP_SKB_CB(buff)->sent_time = static_cast<u32>(jiffies);
	(void)tcp_emit_segment(sk, buff, 0, GFP_ATOMIC);
}

// Sets the delayed-ACK timer, or sends the ACK at once when the timer already set is nearly due or
// had been blocked.
void tcp_schedule_delayed_ack(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 ato = icsk->ack_delay;
	if (ato > TCP_DELACK_MIN) {
		u32 max_ato = icsk->interactive || (icsk->ack_pending & ICSK_ACK_PUSHED) ? TCP_DELACK_MAX : 500;
		if (tp->srtt) {
			// srtt is kept times eight: 640 means 80 ticks. Waiting longer than a round trip would
			// stall the sender, so that bounds the delay.
			u32 rtt = tp->srtt >> 3 > TCP_DELACK_MIN ? tp->srtt >> 3 : TCP_DELACK_MIN;
			if (rtt < max_ato)
				max_ato = rtt;
		}
		if (ato > max_ato)
			ato = max_ato;
	}
	unsigned long timeout = jiffies + ato;
	if (icsk->ack_pending & ICSK_ACK_TIMER) {
		if (icsk->ack_blocked || static_cast<long>(icsk->ack_timeout - (jiffies + (ato >> 2))) <= 0) {
			tcp_send_bare_ack(sk);
			return;
		}
		// An earlier deadline stands; new data may not push it back.
		if (!time_before(timeout, icsk->ack_timeout))
			timeout = icsk->ack_timeout;
	}
	icsk->ack_pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->ack_timeout = timeout;
	inet_csk_delack_timer_at(sk, timeout);
}

namespace {

int tcp_send_probe_segment(sock* sk, int urgent)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	skbuff* skb = tcp_header_skb(sk, GFP_ATOMIC);
	if (!skb)
		return -1;
	// For an ordinary probe !urgent is 1, giving snd_una - 1, a number already acknowledged. The
	// peer must answer such a segment with an ACK that carries its current window. An urgent probe
	// uses snd_una itself.
	tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
	TCP_SKB_CB(skb)->sent_time = static_cast<u32>(jiffies);
	return tcp_emit_segment(sk, skb, 0, GFP_ATOMIC);
}

} // namespace

// Probes with real data if the window has any room, else with an empty segment. Returns 0 when it
// was sent, otherwise an error or a positive transmit code.
int tcp_send_window_probe(sock* sk)
{
	if (sk->sk_state == TCP_CLOSE)
		return -1;
	tcp_conn_sock* tp = tcp_sk(sk);
	skbuff* skb = sk->sk_send_head;
	if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
		unsigned mss = tcp_effective_mss(sk, 0);
		u32 seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
		if (before(tp->last_push_seq, TCP_SKB_CB(skb)->seq_end))
			tp->last_push_seq = TCP_SKB_CB(skb)->seq_end;
		if (seg_size < TCP_SKB_CB(skb)->seq_end - TCP_SKB_CB(skb)->seq || skb->len > mss) {
			u32 at = seg_size < mss ? seg_size : mss;
			TCP_SKB_CB(skb)->tcp_segment_flags |= TCPHDR_PSH;
			// Cuts the data to the window or one MSS, whichever is smaller. When at equals the
			// length there is nothing to cut, and no empty tail is made.
			if (at < skb->len && tcp_split_segment(sk, skb, at, mss))
				return -1;
		}
		if (!tcp_skb_pcount(skb))
			tcp_set_segment_count(sk, skb, mss);
		TCP_SKB_CB(skb)->tcp_segment_flags |= TCPHDR_PSH;
		TCP_SKB_CB(skb)->sent_time = static_cast<u32>(jiffies);
		int err = tcp_emit_segment(sk, skb, 1, GFP_ATOMIC);
		if (!err)
			tcp_note_data_sent(sk, skb);
		return err;
	}
	// Pending urgent data is announced first in a probe of its own, because the pointer needs a
	// sequence number below snd_up.
	if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
		tcp_send_probe_segment(sk, 1);
	return tcp_send_probe_segment(sk, 0);
}

void tcp_send_abort_reset(sock* sk, gfp_t priority)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	skbuff* skb = tcp_header_skb(sk, priority);
	if (!skb) {
		snmp_inc(&ipv4_mib.ext, LINUX_MIB_TCPABORTFAILED);
	} else {
		// As in tcp_send_bare_ack, the number must lie in the peer's window, or the reset could be
		// ignored.
		u32 seq = !before(tcp_wnd_end(tp), tp->snd_nxt) ? tp->snd_nxt : tcp_wnd_end(tp);
		tcp_init_nondata_skb(skb, seq, TCPHDR_ACK | TCPHDR_RST);
		TCP_SKB_CB(skb)->sent_time = static_cast<u32>(jiffies);
		if (tcp_emit_segment(sk, skb, 0, priority))
			snmp_inc(&ipv4_mib.ext, LINUX_MIB_TCPABORTFAILED);
	}
	snmp_inc(&ipv4_mib.tcp, TCP_MIB_OUTRSTS);
}

void tcp_queue_fin(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	skbuff* skb = tcp_write_queue_tail(sk);
	unsigned mss_now = tcp_effective_mss(sk, 1);
	// Unsent data is waiting, so the FIN rides on the last buffer and costs no segment of its own.
	// Its sequence number has to be added to the buffer and to write_end_seq alike.
	if (sk->sk_send_head && skb) {
		TCP_SKB_CB(skb)->tcp_segment_flags |= TCPHDR_FIN;
		TCP_SKB_CB(skb)->seq_end++;
		tp->write_end_seq++;
	} else {
		for (;;) {
			// A FIN cannot be given up, so the allocation repeats until it succeeds. GFP_KERNEL
			// and yield may sleep, so the caller must be in a context that allows it.
			skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
			if (skb)
				break;
			yield();
		}
		skb_reserve(skb, MAX_TCP_HEADER);
		tcp_init_nondata_skb(skb, tp->write_end_seq, TCPHDR_ACK | TCPHDR_FIN);
		tcp_queue_skb(sk, skb);
	}
	tcp_push_pending(sk, mss_now, TCP_NAGLE_OFF);
}
