// TCP reception: the option parser, header prediction and the fast path,
// the acceptance tests (PAWS, sequence window, RST, SYN), ACK processing
// with the RTT estimator and the SACK scoreboard, the congestion states and
// loss recovery, the receive and out-of-order queues with the SACK blocks
// to send, urgent data, the delayed-ACK engine, FIN, and the state machine
// outside ESTABLISHED.
#include <asm/page.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/route.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/bug.h>
#include <zuvex/interrupt.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>

u32 tcp_highest_sack_seq(const tcp_conn_sock* tp)
{
	if (!tp->sacked_segments)
		return tp->send_unacked;
	if (!tp->highest_sack)
		return tp->send_next;
	return TCP_SKB_CB(tp->highest_sack)->seq;
}

namespace {

// Result flags of one ACK.
constexpr int FLAG_DATA = 0x01, FLAG_WIN_UPDATE = 0x02, FLAG_DATA_ACKED = 0x04, FLAG_RETRANS_DATA_ACKED = 0x08,
	FLAG_SYN_ACKED = 0x10, FLAG_DATA_SACKED = 0x20, FLAG_ECE = 0x40, FLAG_DATA_LOST = 0x80, FLAG_SLOWPATH = 0x100,
	FLAG_ONLY_ORIG_SACKED = 0x200, FLAG_SND_UNA_ADVANCED = 0x400, FLAG_DSACKING_ACK = 0x800,
	FLAG_NONHEAD_RETRANS_ACKED = 0x1000, FLAG_SACK_RENEGING = 0x2000;
constexpr int FLAG_ACKED = FLAG_DATA_ACKED | FLAG_SYN_ACKED;
constexpr int FLAG_NOT_DUP = FLAG_DATA | FLAG_WIN_UPDATE | FLAG_ACKED;
constexpr int FLAG_CA_ALERT = FLAG_DATA_SACKED | FLAG_ECE;
constexpr int FLAG_FORWARD_PROGRESS = FLAG_ACKED | FLAG_DATA_SACKED;
constexpr int FLAG_ANY_PROGRESS_MASK = FLAG_FORWARD_PROGRESS | FLAG_SND_UNA_ADVANCED | FLAG_DSACKING_ACK;

inline void ext_inc(unsigned idx) { snmp_inc(&ipv4_mib.ext, idx); }
inline void tcp_inc(unsigned idx) { snmp_inc(&ipv4_mib.tcp, idx); }

u32 get_be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

int tcp_win_space(int s) { return tcp_win_from_space(s, sysctl_tcp_adv_win_scale); }

void tcp_ack_snd_check(sock* sk, int ofo_possible);

void tcp_incr_quickack(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	u32 quickacks = tcp_sk(sk)->recv_window / (2 * icsk->recv_mss);
	if (quickacks == 0)
		quickacks = 2;
	if (quickacks > icsk->quick_acks)
		icsk->quick_acks = static_cast<u8>(quickacks < TCP_MAX_QUICKACKS ? quickacks : TCP_MAX_QUICKACKS);
}

void tcp_quickack_enter(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_incr_quickack(sk);
	icsk->pingpong = 0;
	icsk->ato = TCP_ATO_MIN;
}

bool tcp_in_quickack_mode(const sock* sk)
{
	const inet_connection_sock* icsk = inet_csk(sk);
	return icsk->quick_acks && !icsk->pingpong;
}

void tcp_schedule_ack(sock* sk) { inet_csk(sk)->ack_pending |= ICSK_ACK_SCHED; }
bool tcp_ack_scheduled(const sock* sk) { return inet_csk(sk)->ack_pending & ICSK_ACK_SCHED; }

void tcp_store_ts_recent(tcp_conn_sock* tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = static_cast<u32>(get_seconds());
}

void tcp_replace_ts_recent(tcp_conn_sock* tp, u32 seq)
{
	if (tp->rx_opt.saw_tstamp && !after(seq, tp->window_announce_seq)) {
		if (static_cast<s32>(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= 0 ||
		    get_seconds() >= tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS)
			tcp_store_ts_recent(tp);
	}
}

// Receiver-side RTT and buffer tuning ------------------------------------------------

void tcp_rcv_rtt_update(tcp_conn_sock* tp, u32 sample, int win_dep)
{
	s32 m = static_cast<s32>(sample);
	if (tp->rcv_rtt_est.rtt != 0) {
		if (!win_dep) {
			m -= static_cast<s32>(tp->rcv_rtt_est.rtt >> 3);
			tp->rcv_rtt_est.rtt += static_cast<u32>(m);
		} else if (m < static_cast<s32>(tp->rcv_rtt_est.rtt)) {
			tp->rcv_rtt_est.rtt = static_cast<u32>(m) << 3;
		}
	} else {
		tp->rcv_rtt_est.rtt = static_cast<u32>(m) << 3;
	}
}

void tcp_rcv_rtt_measure(tcp_conn_sock* tp)
{
	if (tp->rcv_rtt_est.time == 0)
		goto new_measure;
	if (before(tp->recv_next, tp->rcv_rtt_est.seq))
		return;
	{
		u32 m = static_cast<u32>(jiffies) - tp->rcv_rtt_est.time;
		tcp_rcv_rtt_update(tp, m ? m : 1, 1);
	}
new_measure:
	tp->rcv_rtt_est.seq = tp->recv_next + tp->recv_window;
	tp->rcv_rtt_est.time = static_cast<u32>(jiffies);
}

void tcp_rcv_rtt_measure_ts(sock* sk, const skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->rx_opt.rcv_tsecr &&
	    TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->recv_mss) {
		u32 m = static_cast<u32>(jiffies) - tp->rx_opt.rcv_tsecr;
		tcp_rcv_rtt_update(tp, m ? m : 1, 0);
	}
}

void tcp_grow_window(sock* sk, const skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->recv_window_ceiling < tp->window_clamp &&
	    static_cast<int>(tp->recv_window_ceiling) < tcp_space(sk) && !tcp_memory_pressure) {
		int incr;
		if (tcp_win_space(static_cast<int>(skb->footprint)) <= static_cast<int>(skb->len)) {
			incr = 2 * tp->advertised_mss;
		} else {
			int truesize = tcp_win_space(static_cast<int>(skb->footprint)) >> 1;
			int window = tcp_win_space(sysctl_tcp_rmem[2]) >> 1;
			incr = 0;
			while (static_cast<int>(tp->recv_window_ceiling) <= window) {
				if (truesize <= static_cast<int>(skb->len)) {
					incr = 2 * inet_csk(sk)->recv_mss;
					break;
				}
				truesize >>= 1;
				window >>= 1;
			}
		}
		if (incr) {
			tp->recv_window_ceiling += static_cast<u32>(incr);
			if (tp->recv_window_ceiling > tp->window_clamp)
				tp->recv_window_ceiling = tp->window_clamp;
			inet_csk(sk)->quick_acks |= 1;
		}
	}
}

void tcp_measure_rcv_mss(sock* sk, const skbuff* skb)
{
	inet_connection_sock* icsk = inet_csk(sk);
	u32 len = skb->len;
	if (len >= icsk->recv_mss) {
		icsk->recv_mss = static_cast<u16>(len);
		return;
	}
	// Small segments: a run of equal sizes is the peer's real segment size.
	len += static_cast<u32>(skb->data - skb->transport_header);
	if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
	    (len >= TCP_MIN_MSS + sizeof(tcphdr) &&
		    !(tcp_hdr(skb)->flags & (TCPHDR_FIN | TCPHDR_SYN | TCPHDR_PSH | TCPHDR_URG)))) {
		len -= tcp_sk(sk)->header_length;
		u16 previous = icsk->last_seg_size;
		icsk->last_seg_size = static_cast<u16>(len);
		if (len == previous) {
			icsk->recv_mss = static_cast<u16>(len);
			return;
		}
	}
	if (icsk->ack_pending & ICSK_ACK_PUSHED)
		icsk->ack_pending |= ICSK_ACK_PUSHED2;
	icsk->ack_pending |= ICSK_ACK_PUSHED;
}

void tcp_event_data_recv(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_schedule_ack(sk);
	tcp_measure_rcv_mss(sk, skb);
	tcp_rcv_rtt_measure(tp);
	u32 now = static_cast<u32>(jiffies);
	if (!icsk->ato) {
		tcp_incr_quickack(sk);
		icsk->ato = TCP_ATO_MIN;
	} else {
		s32 m = static_cast<s32>(now - icsk->last_recv_stamp);
		if (m <= static_cast<s32>(TCP_ATO_MIN / 2)) {
			icsk->ato = (icsk->ato >> 1) + TCP_ATO_MIN / 2;
		} else if (m < static_cast<s32>(icsk->ato)) {
			icsk->ato = (icsk->ato >> 1) + static_cast<u32>(m);
			if (icsk->ato > icsk->rto)
				icsk->ato = icsk->rto;
		} else if (m > static_cast<s32>(icsk->rto)) {
			tcp_incr_quickack(sk);
			if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
				__sk_mem_reclaim(sk);
		}
	}
	icsk->last_recv_stamp = now;
	if (tp->ecn_flags & 1) {
		u8 ecn = TCP_SKB_CB(skb)->flags & 3;
		if (ecn == 3)
			tp->ecn_flags |= 4;
		else if (ecn == 0)
			tcp_quickack_enter(sk);
	}
	if (skb->len >= 128)
		tcp_grow_window(sk, skb);
}

void tcp_fixup_rcvbuf(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	int rcvmem = tp->advertised_mss + MAX_TCP_HEADER + 16 + static_cast<int>(sizeof(skbuff));
	// The smallest rcvmem on this 128-byte grid whose window holds an MSS.
	// Grid points more than 256 bytes below the memory an MSS needs
	// cannot hold it, so the walk starts there (on a 16 KiB loopback MSS
	// it took some forty steps per connection).
	int scale = sysctl_tcp_adv_win_scale;
	if (scale > -16 && scale < 16) {
		long need = scale > 0 ? static_cast<long>(tp->advertised_mss) * (1L << scale) / ((1L << scale) - 1)
				      : static_cast<long>(tp->advertised_mss) << -scale;
		if (need - 256 > rcvmem)
			rcvmem += static_cast<int>((need - 256 - rcvmem) / 128) * 128;
	}
	while (tcp_win_space(rcvmem) < tp->advertised_mss)
		rcvmem += 128;
	if (sk->sk_rcvbuf < 4 * rcvmem)
		sk->sk_rcvbuf = 4 * rcvmem < sysctl_tcp_rmem[2] ? 4 * rcvmem : sysctl_tcp_rmem[2];
}

// Sending side: RTT and congestion -------------------------------------------------------

void tcp_set_rto(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 rto = (tp->srtt >> 3) + tp->rttvar;
	inet_csk(sk)->rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
}

u32 tcp_rto_min(const sock* sk)
{
	dst* d = sk->sk_dst_cache;
	if (d && dst_metric_locked(d, RTAX_RTO_MIN))
		return dst_metric(d, RTAX_RTO_MIN);
	return TCP_RTO_MIN;
}

void tcp_metric_set(dst* d, unsigned metric, u32 value) { d->metrics[metric - 1] = value; }

bool tcp_may_raise_cwnd(const sock* sk, int flag)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	return (!(flag & FLAG_ECE) || tp->cwnd < tp->ssthresh) &&
	       !((1u << inet_csk(sk)->ca_state) & ((1u << TCP_CA_Recovery) | (1u << TCP_CA_CWR)));
}

void tcp_cong_avoid(sock* sk, u32 ack, u32 in_flight)
{
	inet_csk(sk)->ca_ops->grow_window(sk, ack, in_flight);
	tcp_sk(sk)->cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_moderate_cwnd(tcp_conn_sock* tp)
{
	u32 lim = tcp_packets_in_flight(tp) + tp->reordering;
	if (tp->cwnd > lim)
		tp->cwnd = lim;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_cwnd_down(sock* sk, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 decr = tp->cwnd_count + 1;
	if ((flag & (FLAG_ANY_PROGRESS_MASK)) || (tcp_is_reno(tp) && !(flag & FLAG_NOT_DUP))) {
		tp->cwnd_count = decr & 1;
		decr >>= 1;
		u32 min_cwnd = inet_csk(sk)->ca_ops->min_window ? inet_csk(sk)->ca_ops->min_window(sk) : tp->ssthresh;
		if (decr && tp->cwnd > min_cwnd)
			tp->cwnd -= decr;
		u32 lim = tcp_packets_in_flight(tp) + 1;
		if (tp->cwnd > lim)
			tp->cwnd = lim;
		tp->cwnd_stamp = static_cast<u32>(jiffies);
	}
}

void tcp_undo_cwr(sock* sk, int undo)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->prior_ssthresh) {
		const tcp_cc_ops* ops = inet_csk(sk)->ca_ops;
		if (ops->undo_window)
			tp->cwnd = ops->undo_window(sk);
		else if (tp->cwnd < tp->ssthresh << 1)
			tp->cwnd = tp->ssthresh << 1;
		if (undo && tp->prior_ssthresh > tp->ssthresh) {
			tp->ssthresh = tp->prior_ssthresh;
			tp->ecn_flags &= static_cast<u8>(~4);
		}
	} else if (tp->cwnd < tp->ssthresh) {
		tp->cwnd = tp->ssthresh;
	}
	tcp_moderate_cwnd(tp);
}

bool tcp_packet_delayed(const tcp_conn_sock* tp)
{
	return !tp->retrans_stamp ||
	       (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

bool tcp_may_undo(const tcp_conn_sock* tp) { return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp)); }

void tcp_complete_cwr(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->cwnd > tp->ssthresh)
		tp->cwnd = tp->ssthresh;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_try_keep_open(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u8 state = TCP_CA_Open;
	if (tcp_left_out(tp) || tp->retrans_segments_out || tp->undo_marker)
		state = TCP_CA_Disorder;
	if (inet_csk(sk)->ca_state != state) {
		tcp_ca_set_state(sk, state);
		tp->high_seq = tp->send_next;
	}
}

void tcp_try_to_open(sock* sk, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!tp->frto_phase && !tp->retrans_segments_out)
		tp->retrans_stamp = 0;
	if (flag & FLAG_ECE)
		tcp_enter_cwr(sk, 1);
	if (inet_csk(sk)->ca_state != TCP_CA_CWR) {
		tcp_try_keep_open(sk);
		tcp_moderate_cwnd(tp);
	} else {
		tcp_cwnd_down(sk, flag);
	}
}

// Undo when the episode proves unnecessary; 1 keeps the state (Reno).
int tcp_try_undo_recovery(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tcp_may_undo(tp)) {
		tcp_undo_cwr(sk, 1);
		ext_inc(inet_csk(sk)->ca_state == TCP_CA_Loss ? LINUX_MIB_TCPLOSSUNDO : LINUX_MIB_TCPFULLUNDO);
		tp->undo_marker = 0;
	}
	if (tp->send_unacked == tp->high_seq && tcp_is_reno(tp)) {
		tcp_moderate_cwnd(tp);
		return 1;
	}
	tcp_ca_set_state(sk, TCP_CA_Open);
	return 0;
}

void tcp_try_undo_dsack(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->undo_marker && !tp->undo_retrans) {
		tcp_undo_cwr(sk, 1);
		tp->undo_marker = 0;
		ext_inc(LINUX_MIB_TCPDSACKUNDO);
	}
}

bool tcp_try_undo_loss(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!tcp_may_undo(tp))
		return false;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb))
		TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_LOST);
	tp->lost_hint = tp->retransmit_hint = tp->scoreboard_hint = nullptr;
	tp->lost_segments = 0;
	tcp_undo_cwr(sk, 1);
	ext_inc(LINUX_MIB_TCPLOSSUNDO);
	inet_csk(sk)->retransmits = 0;
	tp->undo_marker = 0;
	if (tcp_is_sack(tp))
		tcp_ca_set_state(sk, TCP_CA_Open);
	return true;
}

void tcp_update_reordering(sock* sk, u32 metric, int ts)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (metric > tp->reordering) {
		tp->reordering = static_cast<u8>(metric < 127 ? metric : 127);
		if (ts)
			ext_inc(LINUX_MIB_TCPTSREORDER);
		else if (tcp_is_reno(tp))
			ext_inc(LINUX_MIB_TCPRENOREORDER);
		else if (tcp_is_fack(tp))
			ext_inc(LINUX_MIB_TCPFACKREORDER);
		else
			ext_inc(LINUX_MIB_TCPSACKREORDER);
		if (tcp_is_fack(tp))
			tp->lost_hint = nullptr;
		tp->rx_opt.sack_ok &= static_cast<u16>(~2u);
	}
}

void tcp_check_reno_reordering(sock* sk, u32 addend)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 holes = tp->lost_segments > 1 ? tp->lost_segments : 1;
	if (holes > tp->segments_out)
		holes = tp->segments_out;
	if (tp->sacked_segments + holes > tp->segments_out) {
		tp->sacked_segments = tp->segments_out - holes;
		tcp_update_reordering(sk, tp->segments_out + addend, 0);
	}
}

void tcp_add_reno_sack(sock* sk)
{
	tcp_sk(sk)->sacked_segments++;
	tcp_check_reno_reordering(sk, 0);
}

u32 tcp_fackets_out(const tcp_conn_sock* tp)
{
	return tcp_is_reno(tp) ? tp->sacked_segments + 1 : tp->forward_acked_segments;
}
u32 tcp_dupack_heuristics(const tcp_conn_sock* tp)
{
	return tcp_is_fack(tp) ? tp->forward_acked_segments : tp->sacked_segments + 1;
}

bool tcp_head_timedout(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	return tp->segments_out &&
	       static_cast<s32>(static_cast<u32>(jiffies) - TCP_SKB_CB(tcp_write_queue_head(sk))->sent_at) >
		       static_cast<s32>(inet_csk(sk)->rto);
}

bool tcp_time_to_recover(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->frto_phase)
		return false;
	if (tp->lost_segments)
		return true;
	if (tcp_dupack_heuristics(tp) > tp->reordering)
		return true;
	if (tcp_is_fack(tp) && tcp_head_timedout(sk))
		return true;
	u32 packets_out = tp->segments_out;
	u32 half = packets_out / 2 > static_cast<u32>(sysctl_tcp_reordering) ? packets_out / 2
										  : static_cast<u32>(sysctl_tcp_reordering);
	if (packets_out <= tp->reordering && tp->sacked_segments >= half && !tcp_head_sendable(sk))
		return true;
	return false;
}

void tcp_mark_lost(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		if (!tp->lost_segments || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
			tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
		tp->lost_segments += tcp_skb_pcount(skb);
		if (tp->retransmit_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_hint)->seq))
			tp->retransmit_hint = skb;
	}
}

// Marks up to packets segments lost from the head.
void tcp_mark_head_lost(sock* sk, u32 packets)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	WARN_ON(packets > tp->segments_out);
	u32 cnt = 0;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head;
		skb = tcp_write_queue_next(sk, skb)) {
		if (after(TCP_SKB_CB(skb)->end_seq, tp->high_seq))
			break;
		u32 oldcnt = cnt;
		if (tcp_is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
			cnt += tcp_skb_pcount(skb);
		if (cnt > packets) {
			if (tcp_is_sack(tp) || oldcnt >= packets)
				break;
		}
		tcp_mark_lost(sk, skb);
		if (cnt >= packets && !tcp_is_sack(tp))
			break;
	}
}

void tcp_update_scoreboard(sock* sk, int fast_rexmit)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tcp_is_reno(tp)) {
		tcp_mark_head_lost(sk, 1);
	} else if (tcp_is_fack(tp)) {
		int lost = static_cast<int>(tp->forward_acked_segments) - tp->reordering;
		tcp_mark_head_lost(sk, static_cast<u32>(lost > 0 ? lost : 1));
	} else {
		int sacked_upto = static_cast<int>(tp->sacked_segments) - tp->reordering;
		if (sacked_upto < fast_rexmit)
			sacked_upto = fast_rexmit;
		if (sacked_upto > 0)
			tcp_mark_head_lost(sk, static_cast<u32>(sacked_upto));
	}
	if (tcp_is_fack(tp) && tcp_head_timedout(sk)) {
		for (skbuff* skb = tp->scoreboard_hint ? tp->scoreboard_hint : tcp_write_queue_head(sk);
			skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
			if (static_cast<s32>(static_cast<u32>(jiffies) - TCP_SKB_CB(skb)->sent_at) <=
			    static_cast<s32>(inet_csk(sk)->rto)) {
				tp->scoreboard_hint = skb;
				break;
			}
			tcp_mark_lost(sk, skb);
		}
	}
}

// The congestion state machine, after an ACK that is not plainly good.
void tcp_fastretrans_alert(sock* sk, u32 pkts_acked, int flag)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	bool is_dupack = !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP));
	bool do_lost = is_dupack || ((flag & FLAG_DATA_SACKED) && tcp_fackets_out(tp) > tp->reordering);
	int fast_rexmit = 0;
	if (WARN_ON(!tp->segments_out && tp->sacked_segments))
		tp->sacked_segments = 0;
	if (WARN_ON(!tp->sacked_segments && tp->forward_acked_segments))
		tp->forward_acked_segments = 0;
	if (flag & FLAG_ECE)
		tp->prior_ssthresh = 0;
	if (flag & FLAG_SACK_RENEGING) {
		ext_inc(LINUX_MIB_TCPSACKRENEGING);
		tcp_enter_loss(sk, 1);
		icsk->retransmits++;
		(void)tcp_retransmit_one(sk, tcp_write_queue_head(sk));
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
		return;
	}
	if (tcp_is_fack(tp) && (flag & FLAG_DATA_LOST) && before(tp->send_unacked, tp->high_seq) &&
	    icsk->ca_state != TCP_CA_Open && tp->forward_acked_segments > tp->reordering) {
		tcp_mark_head_lost(sk, tp->forward_acked_segments - tp->reordering);
		ext_inc(LINUX_MIB_TCPLOSS);
	}
	if (icsk->ca_state == TCP_CA_Open) {
		WARN_ON(tp->retrans_segments_out != 0);
		tp->retrans_stamp = 0;
	} else if (!before(tp->send_unacked, tp->high_seq)) {
		switch (icsk->ca_state) {
		case TCP_CA_Loss:
			icsk->retransmits = 0;
			if (tcp_try_undo_recovery(sk))
				return;
			break;
		case TCP_CA_CWR:
			if (tp->send_unacked != tp->high_seq) {
				tcp_complete_cwr(sk);
				tcp_ca_set_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Disorder:
			tcp_try_undo_dsack(sk);
			if (!tp->undo_marker || tcp_is_reno(tp) || tp->send_unacked != tp->high_seq) {
				tp->undo_marker = 0;
				tcp_ca_set_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (tcp_is_reno(tp))
				tp->sacked_segments = 0;
			if (tcp_try_undo_recovery(sk))
				return;
			tcp_complete_cwr(sk);
			break;
		}
	}
	switch (icsk->ca_state) {
	case TCP_CA_Recovery:
		if (!(flag & FLAG_SND_UNA_ADVANCED)) {
			if (tcp_is_reno(tp) && is_dupack)
				tcp_add_reno_sack(sk);
		} else {
			// A partial ACK: undo when the retransmissions proved spurious.
			bool failed = tcp_is_reno(tp) || tcp_fackets_out(tp) > tp->reordering;
			if (tcp_may_undo(tp)) {
				if (!tp->retrans_segments_out)
					tp->retrans_stamp = 0;
				tcp_update_reordering(sk, tcp_fackets_out(tp) + pkts_acked, 1);
				tcp_undo_cwr(sk, 0);
				ext_inc(LINUX_MIB_TCPPARTIALUNDO);
				failed = false;
			}
			do_lost = failed;
		}
		break;
	case TCP_CA_Loss:
		if (flag & FLAG_DATA_ACKED)
			icsk->retransmits = 0;
		if (tcp_is_reno(tp) && (flag & FLAG_SND_UNA_ADVANCED))
			tp->sacked_segments = 0;
		if (!tcp_try_undo_loss(sk)) {
			tcp_moderate_cwnd(tp);
			tcp_retransmit_lost(sk);
			return;
		}
		if (icsk->ca_state != TCP_CA_Open)
			return;
		[[fallthrough]];
	default:
		if (tcp_is_reno(tp)) {
			if (flag & FLAG_SND_UNA_ADVANCED)
				tp->sacked_segments = 0;
			if (is_dupack)
				tcp_add_reno_sack(sk);
		}
		if (icsk->ca_state == TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);
		if (!tcp_time_to_recover(sk)) {
			tcp_try_to_open(sk, flag);
			return;
		}
		// The MTU probe at the head was lost while what followed it got
		// through: the path does not carry that size.  Give the window
		// back and send the probe's data again in segments of the MSS.
		if (icsk->ca_state < TCP_CA_CWR && icsk->probe_size && tp->send_unacked == tp->mtu_probe_start) {
			icsk->search_high = icsk->probe_size - 1;
			icsk->probe_size = 0;
			tp->cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}
		ext_inc(tcp_is_reno(tp) ? LINUX_MIB_TCPRENORECOVERY : LINUX_MIB_TCPSACKRECOVERY);
		tp->high_seq = tp->send_next;
		tp->prior_ssthresh = 0;
		tp->undo_marker = tp->send_unacked;
		tp->undo_retrans = static_cast<int>(tp->retrans_segments_out);
		if (icsk->ca_state < TCP_CA_CWR) {
			if (!(flag & FLAG_ECE))
				tp->prior_ssthresh = tcp_current_ssthresh(sk);
			tp->ssthresh = icsk->ca_ops->loss_threshold(sk);
			if (tp->ecn_flags & 1)
				tp->ecn_flags |= 2;
		}
		tp->bytes_acked = 0;
		tp->cwnd_count = 0;
		tcp_ca_set_state(sk, TCP_CA_Recovery);
		fast_rexmit = 1;
	}
	if (do_lost || (tcp_is_fack(tp) && tcp_head_timedout(sk)))
		tcp_update_scoreboard(sk, fast_rexmit);
	tcp_cwnd_down(sk, flag);
	tcp_retransmit_lost(sk);
}

// SACK scoreboard --------------------------------------------------------------------------

// A retransmission is lost again when the peer SACKs data sent after it:
// it loses its retransmitted tag and is marked lost to go once more.
void tcp_lost_retrans_check(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 received_upto = tcp_highest_sack_seq(tp);
	u32 new_low = tp->send_next;
	u32 cnt = tp->retrans_segments_out;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head && cnt;
	     skb = tcp_write_queue_next(sk, skb)) {
		tcp_segment_cb* cb = TCP_SKB_CB(skb);
		if (!after(cb->end_seq, tp->send_unacked) || !(cb->sacked & TCPCB_SACKED_RETRANS))
			continue;
		cnt -= tcp_skb_pcount(skb) < cnt ? tcp_skb_pcount(skb) : cnt;
		if (before(cb->ack_seq, received_upto)) {
			cb->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
			tp->retrans_segments_out -= tcp_skb_pcount(skb);
			tcp_mark_lost(sk, skb);
			if (!tp->retransmit_hint || before(cb->seq, TCP_SKB_CB(tp->retransmit_hint)->seq))
				tp->retransmit_hint = skb;
			ext_inc(LINUX_MIB_TCPLOSTRETRANSMIT);
		} else if (before(cb->ack_seq, new_low)) {
			new_low = cb->ack_seq;
		}
	}
	if (tp->retrans_segments_out)
		tp->lost_retrans_low = new_low;
}


bool tcp_is_sackblock_valid(const tcp_conn_sock* tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
	if (after(end_seq, tp->send_next) || !before(start_seq, end_seq))
		return false;
	if (!before(start_seq, tp->send_next))
		return false;
	if (after(start_seq, tp->send_unacked))
		return true;
	if (!is_dsack || !tp->undo_marker)
		return false;
	if (!after(end_seq, tp->send_unacked))
		return false;
	if (!before(start_seq, tp->undo_marker))
		return true;
	if (!after(end_seq, tp->undo_marker))
		return false;
	return !before(start_seq, end_seq - tp->max_send_window);
}

// Whether a queued segment lies wholly inside the block [s, e); a buffer of
// several segments that the block covers only in part is first split at a
// segment boundary, so that its covered part can be tagged alone.  Negative
// when a split is not possible (the walk of the block ends there).
int tcp_sack_match_segment(sock* sk, skbuff* skb, u32 s, u32 e)
{
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	bool in = !after(s, cb->seq) && !before(e, cb->end_seq);
	if (tcp_skb_pcount(skb) > 1 && !in && after(cb->end_seq, s)) {
		u32 mss = skb_shinfo(skb)->gso_size;
		bool head_in = !after(s, cb->seq);
		u32 len;
		if (!head_in) {
			len = s - cb->seq;
			if (len < mss)
				len = mss;
		} else {
			len = e - cb->seq;
			if (len < mss)
				return -EINVAL;
		}
		if (len > mss) {
			u32 whole = len / mss * mss;
			if (!head_in && whole < len) {
				whole += mss;
				if (whole >= skb->len)
					return 0;
			}
			len = whole;
		}
		int err = tcp_split_segment(sk, skb, len, mss);
		if (err < 0)
			return err;
		in = !after(s, cb->seq) && !before(e, cb->end_seq);
	}
	return in;
}

// The size of one segment of a queued buffer.
u32 tcp_skb_seglen(const skbuff* skb) { return tcp_skb_pcount(skb) == 1 ? skb->len : skb_shinfo(skb)->gso_size; }

// The walk's state across the segments of one ACK.
struct sack_walk {
	u32 fack_count;
	u32 reord;
	int flag;
};

// Counts pcount segments of a buffer whose tags were `tags` as newly SACKed.
void tcp_sack_count_moved(sock* sk, u8 tags, u32 seq, u32 end_seq, u32 pcount, sack_walk* w)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tags & TCPCB_SACKED_ACKED)
		return;
	if (tags & TCPCB_SACKED_RETRANS) {
		if (tags & TCPCB_LOST) {
			tp->lost_segments -= pcount;
			tp->retrans_segments_out -= pcount;
		}
	} else {
		if (!(tags & TCPCB_RETRANS) && before(seq, tcp_highest_sack_seq(tp)))
			w->reord = w->fack_count < w->reord ? w->fack_count : w->reord;
		if (!after(end_seq, tp->frto_highmark))
			w->flag |= FLAG_ONLY_ORIG_SACKED;
		if (tags & TCPCB_LOST)
			tp->lost_segments -= pcount;
	}
	w->flag |= FLAG_DATA_SACKED;
	tp->sacked_segments += pcount;
	if (w->fack_count + pcount > tp->forward_acked_segments)
		tp->forward_acked_segments = w->fack_count + pcount;
}

// Moves len bytes (pcount segments) from the head of skb onto the end of
// prev, which is SACKed; skb's tags give the counts of the moved part.
// True when skb was emptied and freed.
bool tcp_sack_shifted(sock* sk, skbuff* prev, skbuff* skb, u32 len, u32 pcount, u32 mss, sack_walk* w)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tcp_segment_cb* pcb = TCP_SKB_CB(prev);
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	u8 tags = cb->sacked;
	u32 seq = cb->seq;
	tcp_sack_count_moved(sk, tags, seq, seq + len, pcount, w);
	pcb->end_seq += len;
	cb->seq += len;
	skb_data_info* ps = skb_shinfo(prev);
	skb_data_info* ss = skb_shinfo(skb);
	if (!ps->gso_size) {
		ps->gso_size = static_cast<u16>(mss);
		ps->gso_type = static_cast<u16>(sk->sk_gso_type);
	}
	ps->gso_segs = static_cast<u16>(tcp_skb_pcount(prev) + pcount);
	ss->gso_segs = static_cast<u16>(tcp_skb_pcount(skb) - pcount);
	if (ss->gso_segs <= 1) {
		ss->gso_segs = 1;
		ss->gso_size = 0;
		ss->gso_type = 0;
	}
	pcb->sacked |= tags & TCPCB_EVER_RETRANS;
	w->fack_count += pcount;
	if (!before(seq, tcp_highest_sack_seq(tp)) && !(tags & TCPCB_SACKED_ACKED))
		tp->highest_sack = skb->len ? skb : tcp_write_queue_next(sk, skb);
	if (skb->len) {
		ext_inc(LINUX_MIB_TCPSACKSHIFTED);
		return false;
	}
	// Emptied: its place in the hints goes to the buffer that took its data.
	skbuff* after_skb = tcp_write_queue_next(sk, skb);
	if (tp->retransmit_hint == skb)
		tp->retransmit_hint = prev;
	if (tp->lost_hint == skb)
		tp->lost_hint = prev;
	if (tp->scoreboard_hint == skb)
		tp->scoreboard_hint = prev;
	if (tp->highest_sack == skb)
		tp->highest_sack = after_skb;
	pcb->flags |= cb->flags;
	__skb_unlink(skb, &sk->sk_write_queue);
	sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
	__kfree_skb(skb);
	ext_inc(LINUX_MIB_TCPSACKMERGED);
	return true;
}

// Whether a buffer may give data to its predecessor: paged only, and of one size.
bool tcp_sack_can_shift(const sock* sk, const skbuff* prev, const skbuff* skb)
{
	return skb != sk->sk_send_head && !skb_headlen(skb) && !skb_cloned(skb) && !skb_cloned(prev) &&
	       (TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED &&
	       tcp_skb_seglen(prev) == tcp_skb_seglen(skb);
}

// On a sock whose buffers are segmented by the device, the SACKed head of a
// paged buffer joins its SACKed predecessor instead of being split off.
// Returns the buffer the walk goes on with: skb itself when nothing moved
// (it is matched as usual).
skbuff* tcp_sack_shift(sock* sk, skbuff* skb, u32 s, u32 e, bool dup, sack_walk* w)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	if (!tcp_sock_offloads(sk) || !after(cb->end_seq, s))
		return skb;
	if (dup && (cb->sacked & TCPCB_SACKED_RETRANS) && !(cb->sacked & TCPCB_LOST))
		return skb;
	if (!after(cb->end_seq, tp->send_unacked) || skb == tcp_write_queue_head(sk) || (cb->sacked & TCPCB_SACKED_ACKED))
		return skb;
	skbuff* prev = skb->prev;
	bool fallback = true;
	if (tcp_sack_can_shift(sk, prev, skb)) {
		u32 mss = tcp_skb_seglen(skb);
		u32 len = 0, pcount = 0;
		bool in = !after(s, cb->seq) && !before(e, cb->end_seq);
		if (in) {
			len = skb->len;
			pcount = tcp_skb_pcount(skb);
		} else if (!after(s, cb->seq) && tcp_skb_pcount(skb) > 1 && after(e, cb->seq)) {
			len = (e - cb->seq) / mss * mss;
			pcount = len / mss;
		}
		if (pcount && skb_move_paged_data(prev, skb, static_cast<int>(len)) == static_cast<int>(len)) {
			fallback = false;
			if (!tcp_sack_shifted(sk, prev, skb, len, pcount, mss, w))
				return skb;
			// The next buffer, SACKed already, may follow it.
			skbuff* next = tcp_write_queue_next(sk, prev);
			if (next && tcp_sack_can_shift(sk, prev, next) && (TCP_SKB_CB(next)->sacked & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED) {
				u32 nlen = next->len;
				// Already counted as SACKed: only its pieces move.
				if (skb_move_paged_data(prev, next, static_cast<int>(nlen)) == static_cast<int>(nlen))
					(void)tcp_sack_shifted(sk, prev, next, nlen, tcp_skb_pcount(next), mss, w);
			}
			return tcp_write_queue_next(sk, prev);
		}
	}
	if (fallback)
		ext_inc(LINUX_MIB_TCPSACKSHIFTFALLBACK);
	return skb;
}

int tcp_sacktag_write_queue(sock* sk, const skbuff* ack_skb, u32 prior_snd_una)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	const u8* ptr = ack_skb->transport_header + TCP_SKB_CB(ack_skb)->sacked;
	unsigned num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) >> 3;
	if (num_sacks > TCP_NUM_SACKS)
		num_sacks = TCP_NUM_SACKS;
	tcp_sack_block blocks[TCP_NUM_SACKS];
	for (unsigned i = 0; i < num_sacks; i++) {
		blocks[i].start_seq = get_be32(ptr + 2 + i * 8);
		blocks[i].end_seq = get_be32(ptr + 6 + i * 8);
	}
	int flag = 0;
	u32 reord = tp->segments_out;
	if (!tp->sacked_segments) {
		if (WARN_ON(tp->forward_acked_segments))
			tp->forward_acked_segments = 0;
		tp->highest_sack = tcp_write_queue_head(sk);
	}
	// D-SACK: the first block below the acknowledgement, or inside the second.
	bool found_dup_sack = false;
	u32 ack = TCP_SKB_CB(ack_skb)->ack_seq;
	if (before(blocks[0].start_seq, ack)) {
		found_dup_sack = true;
		ext_inc(LINUX_MIB_TCPDSACKRECV);
	} else if (num_sacks > 1 && !after(blocks[0].end_seq, blocks[1].end_seq) &&
		   !before(blocks[0].start_seq, blocks[1].start_seq)) {
		found_dup_sack = true;
		ext_inc(LINUX_MIB_TCPDSACKOFORECV);
	}
	if (found_dup_sack) {
		tp->rx_opt.sack_ok |= 4;
		flag |= FLAG_DSACKING_ACK;
		if (!after(blocks[0].end_seq, prior_snd_una) && after(blocks[0].end_seq, tp->undo_marker))
			tp->undo_retrans--;
	}
	if (before(ack, prior_snd_una - tp->max_send_window))
		return 0;
	if (!tp->segments_out)
		goto out;
	for (unsigned i = 0; i < num_sacks; i++) {
		bool dup = found_dup_sack && i == 0;
		u32 s = blocks[i].start_seq, e = blocks[i].end_seq;
		if (!tcp_is_sackblock_valid(tp, dup, s, e)) {
			if (dup)
				ext_inc(tp->undo_marker ? LINUX_MIB_TCPDSACKIGNOREDOLD : LINUX_MIB_TCPDSACKIGNOREDNOUNDO);
			else if (!(ack != tp->send_unacked && !after(e, tp->send_unacked)))
				ext_inc(LINUX_MIB_TCPSACKDISCARD);
			continue;
		}
		if (!after(e, prior_snd_una))
			continue;
		if (after(e, tp->high_seq))
			flag |= FLAG_DATA_LOST;
		sack_walk w = { 0, reord, flag };
		u32& breord = w.reord;
		int& bflag = w.flag;
		u32& fack_count = w.fack_count;
		for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head;
			skb = tcp_write_queue_next(sk, skb)) {
			tcp_segment_cb* cb = TCP_SKB_CB(skb);
			if (!before(cb->seq, e))
				break;
			if (skbuff* on = tcp_sack_shift(sk, skb, s, e, dup, &w); on != skb) {
				// Moved onto the previous buffer: go on with what follows.
				if (!on || on == sk->sk_send_head)
					break;
				skb = on->prev;
				continue;
			}
			int in = tcp_sack_match_segment(sk, skb, s, e);
			if (in < 0)
				break;
			u32 pcount = tcp_skb_pcount(skb);
			if (in && after(cb->end_seq, tp->send_unacked)) {
				u8 sacked = cb->sacked;
				if (dup && (sacked & TCPCB_RETRANS)) {
					if (after(cb->end_seq, tp->undo_marker))
						tp->undo_retrans--;
					if (sacked & TCPCB_SACKED_ACKED)
						breord = fack_count < breord ? fack_count : breord;
				}
				if (!(sacked & TCPCB_SACKED_ACKED)) {
					if (sacked & TCPCB_SACKED_RETRANS) {
						if (sacked & TCPCB_LOST) {
							cb->sacked &= static_cast<u8>(~(TCPCB_LOST | TCPCB_SACKED_RETRANS));
							tp->lost_segments -= pcount;
							tp->retrans_segments_out -= pcount;
						}
					} else {
						if (!(sacked & TCPCB_RETRANS) && before(cb->seq, tcp_highest_sack_seq(tp)))
							breord = fack_count < breord ? fack_count : breord;
						if (!after(cb->end_seq, tp->frto_highmark))
							bflag |= FLAG_ONLY_ORIG_SACKED;
						if (sacked & TCPCB_LOST) {
							cb->sacked &= static_cast<u8>(~TCPCB_LOST);
							tp->lost_segments -= pcount;
						}
					}
					cb->sacked |= TCPCB_SACKED_ACKED;
					bflag |= FLAG_DATA_SACKED;
					tp->sacked_segments += pcount;
					if (fack_count + pcount > tp->forward_acked_segments)
						tp->forward_acked_segments = fack_count + pcount;
					if (!before(cb->seq, tcp_highest_sack_seq(tp)))
						tp->highest_sack = tcp_write_queue_next(sk, skb);
				}
				if (dup && (cb->sacked & TCPCB_SACKED_RETRANS)) {
					cb->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
					tp->retrans_segments_out -= pcount;
				}
			}
			fack_count += pcount;
		}
		reord = w.reord;
		flag = w.flag;
		if (after(e, tp->frto_highmark))
			flag &= ~FLAG_ONLY_ORIG_SACKED;
	}
	for (unsigned i = 0; i < TCP_NUM_SACKS; i++)
		tp->recv_sack_cache[i] = i < num_sacks ? blocks[i] : tcp_sack_block{};
	if (tcp_is_fack(tp) && tp->retrans_segments_out && inet_csk(sk)->ca_state == TCP_CA_Recovery &&
	    after(tcp_highest_sack_seq(tp), tp->lost_retrans_low))
		tcp_lost_retrans_check(sk);
out:
	if (tp->forward_acked_segments > reord && tcp_is_sack(tp) &&
	    (inet_csk(sk)->ca_state != TCP_CA_Loss || tp->undo_marker))
		tcp_update_reordering(sk, tp->forward_acked_segments - reord, 0);
	return flag;
}

// Frees the acknowledged head of the write queue; returns the flags.
// The path carried the probe: the search's lower bound rises to its size
// and the MSS follows; the window keeps its size in bytes.
void tcp_mtu_probe_success(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	tp->prior_ssthresh = tcp_current_ssthresh(sk);
	tp->cwnd = tp->cwnd * static_cast<u32>(tcp_mtu_for_mss(sk, static_cast<int>(tp->current_mss))) / icsk->probe_size;
	tp->cwnd_count = 0;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tp->ssthresh = tcp_current_ssthresh(sk);
	icsk->search_low = icsk->probe_size;
	icsk->probe_size = 0;
	tcp_sync_mss(sk, icsk->pmtu_cookie);
}

int tcp_clean_rtx_queue(sock* sk, u32 prior_snd_una, u32 prior_fackets, u32* pkts_acked_out)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	int flag = 0;
	u32 pkts_acked = 0;
	u32 reord = tp->segments_out;
	s32 seq_rtt = -1;
	s32 ca_seq_rtt = -1;
	u32 now = static_cast<u32>(jiffies);
	skbuff* skb;
	while ((skb = tcp_write_queue_head(sk)) && skb != sk->sk_send_head) {
		tcp_segment_cb* scb = TCP_SKB_CB(skb);
		u8 sacked = scb->sacked;
		u32 acked_pcount;
		bool fully_acked = true;
		if (after(scb->end_seq, tp->send_unacked)) {
			// Acknowledged in part: a buffer of several segments gives
			// up its acknowledged head and stays queued.
			if (tcp_skb_pcount(skb) == 1 || !after(tp->send_unacked, scb->seq))
				break;
			u32 before_trim = tcp_skb_pcount(skb);
			if (tcp_trim_acked_head(sk, skb, tp->send_unacked - scb->seq))
				break;
			acked_pcount = before_trim - tcp_skb_pcount(skb);
			if (!acked_pcount)
				break;
			fully_acked = false;
		} else {
			acked_pcount = tcp_skb_pcount(skb);
		}
		if (fully_acked && icsk->probe_size && !after(tp->mtu_probe_end, scb->end_seq))
			tcp_mtu_probe_success(sk);
		if (sacked & TCPCB_RETRANS) {
			if (sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_segments_out -= acked_pcount;
			flag |= FLAG_RETRANS_DATA_ACKED;
			ca_seq_rtt = -1;
			seq_rtt = -1;
			if ((flag & FLAG_DATA_ACKED) || acked_pcount > 1)
				flag |= FLAG_NONHEAD_RETRANS_ACKED;
		} else {
			ca_seq_rtt = static_cast<s32>(now - scb->sent_at);
			if (seq_rtt < 0)
				seq_rtt = ca_seq_rtt;
			if (!(sacked & TCPCB_SACKED_ACKED))
				reord = pkts_acked < reord ? pkts_acked : reord;
		}
		if (sacked & TCPCB_SACKED_ACKED)
			tp->sacked_segments -= acked_pcount;
		if (sacked & TCPCB_LOST)
			tp->lost_segments -= acked_pcount;
		tp->segments_out -= acked_pcount;
		pkts_acked += acked_pcount;
		if (scb->flags & TCPHDR_SYN) {
			flag |= FLAG_SYN_ACKED;
			tp->retrans_stamp = 0;
		} else {
			flag |= FLAG_DATA_ACKED;
		}
		if (!fully_acked)
			break;
		__skb_unlink(skb, &sk->sk_write_queue);
		sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
		__kfree_skb(skb);
		sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
		tp->scoreboard_hint = nullptr;
		if (skb == tp->retransmit_hint)
			tp->retransmit_hint = nullptr;
		if (skb == tp->lost_hint)
			tp->lost_hint = nullptr;
		if (skb == tp->highest_sack)
			tp->highest_sack = nullptr;
	}
	// Urgent mode ends once the urgent data is acknowledged: left behind,
	// the urgent sequence would keep Nagle off for good and, after the
	// sequence space wraps, put a stale urgent pointer on later segments.
	if (between(tp->urgent_seq, prior_snd_una, tp->send_unacked))
		tp->urgent_seq = tp->send_unacked;
	if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
		flag |= FLAG_SACK_RENEGING;
	if (flag & FLAG_ACKED) {
		// Karn's rule: without a timestamp echo, retransmitted data gives no sample.
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
			tcp_rtt_sample(sk, now - tp->rx_opt.rcv_tsecr);
		else if (seq_rtt >= 0)
			tcp_rtt_sample(sk, static_cast<u32>(seq_rtt));
		if (!tp->segments_out)
			inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		else
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
		if (tcp_is_reno(tp)) {
			if (pkts_acked > 1)
				tp->sacked_segments = tp->sacked_segments > pkts_acked - 1 ? tp->sacked_segments - (pkts_acked - 1) : 0;
			tcp_check_reno_reordering(sk, pkts_acked);
		} else {
			if (reord < prior_fackets)
				tcp_update_reordering(sk, prior_fackets - reord, 0);
		}
		tp->forward_acked_segments -= pkts_acked < tp->forward_acked_segments ? pkts_acked : tp->forward_acked_segments;
		if (icsk->ca_ops->on_acked) {
			s32 rtt_us = -1;
			if (!(flag & FLAG_RETRANS_DATA_ACKED) && ca_seq_rtt > 0)
				rtt_us = ca_seq_rtt * 1000;
			icsk->ca_ops->on_acked(sk, pkts_acked, rtt_us);
		}
	}
	if (!tp->segments_out && tcp_is_sack(tp)) {
		if (tp->lost_segments) {
			printk(KERN_DEBUG "Leak l=%u %d\n", tp->lost_segments, icsk->ca_state);
			tp->lost_segments = 0;
		}
		if (tp->sacked_segments) {
			printk(KERN_DEBUG "Leak s=%u %d\n", tp->sacked_segments, icsk->ca_state);
			tp->sacked_segments = 0;
		}
		if (tp->retrans_segments_out) {
			printk(KERN_DEBUG "Leak r=%u %d\n", tp->retrans_segments_out, icsk->ca_state);
			tp->retrans_segments_out = 0;
		}
	}
	*pkts_acked_out = pkts_acked;
	return flag;
}

void tcp_fast_path_on(tcp_conn_sock* tp, u32 snd_wnd)
{
	tp->fast_path_flags = htonl((static_cast<u32>(tp->header_length) << 26) | 0x00100000 | snd_wnd);
}

void tcp_fast_path_check(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->out_of_order_queue) && tp->recv_window &&
	    atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf && !tp->urg_state)
		tcp_fast_path_on(tp, tp->send_window >> tp->rx_opt.snd_wscale);
}

int tcp_ack_update_window(sock* sk, const skbuff* skb, u32 ack, u32 ack_seq)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	int flag = 0;
	u32 nwin = ntohs(tcp_hdr(skb)->window);
	if (!(tcp_hdr(skb)->flags & TCPHDR_SYN))
		nwin <<= tp->rx_opt.snd_wscale;
	if (after(ack, tp->send_unacked) || after(ack_seq, tp->window_update_seq) ||
	    (ack_seq == tp->window_update_seq && nwin > tp->send_window)) {
		flag |= FLAG_WIN_UPDATE;
		tp->window_update_seq = ack_seq;
		if (tp->send_window != nwin) {
			tp->send_window = nwin;
			tp->fast_path_flags = 0;
			tcp_fast_path_check(sk);
			if (nwin > tp->max_send_window) {
				tp->max_send_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
			}
		}
	}
	tp->send_unacked = ack;
	return flag;
}

void tcp_ack_probe(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	if (!after(TCP_SKB_CB(sk->sk_send_head)->end_seq, tcp_wnd_end(tp))) {
		icsk->backoff = 0;
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
	} else {
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, icsk->rto << icsk->backoff, TCP_RTO_MAX);
	}
}

// F-RTO: after a timeout, the first ACKs tell a spurious timeout (they
// acknowledge data that was never retransmitted) from a real loss.

bool tcp_frto_sack_variant(const tcp_conn_sock* tp) { return sysctl_tcp_frto == 2 && tcp_is_sack(tp); }

// The timeout was real after all: fall back to Loss with a window of the
// flight plus the allowance.
void tcp_frto_loss(sock* sk, u32 allowance, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tp->lost_segments = 0;
	tp->retrans_segments_out = 0;
	if (tcp_is_reno(tp))
		tp->sacked_segments = 0;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		tcp_segment_cb* cb = TCP_SKB_CB(skb);
		cb->sacked &= static_cast<u8>(~TCPCB_LOST);
		if (tp->frto_phase == 1 && !(flag & FLAG_DATA_ACKED)) {
			// The retransmission of the timeout is still the one in flight.
			if (cb->sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_segments_out += tcp_skb_pcount(skb);
			flag |= FLAG_DATA_ACKED;
		} else {
			if (cb->sacked & TCPCB_RETRANS)
				tp->undo_marker = 0;
			cb->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
		}
		if (!(cb->sacked & TCPCB_SACKED_ACKED)) {
			cb->sacked |= TCPCB_LOST;
			tp->lost_segments += tcp_skb_pcount(skb);
			tp->retransmit_high = cb->end_seq;
		}
	}
	tp->cwnd = tcp_packets_in_flight(tp) + allowance;
	tp->cwnd_count = 0;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tp->frto_phase = 0;
	tp->bytes_acked = 0;
	if (tp->reordering > sysctl_tcp_reordering)
		tp->reordering = static_cast<u8>(sysctl_tcp_reordering);
	tcp_ca_set_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->send_next;
	if (tp->ecn_flags & 1)
		tp->ecn_flags |= 2;
	tp->lost_hint = tp->retransmit_hint = tp->scoreboard_hint = nullptr;
}

// The reaction to a timeout found spurious.
void tcp_frto_response(sock* sk, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	switch (sysctl_tcp_frto_response) {
	case 2:
		// Undo, unless the peer reports congestion.
		if (flag & FLAG_ECE)
			tcp_enter_cwr(sk, 0);
		else
			tcp_undo_cwr(sk, 1);
		break;
	case 1:
		if (tp->cwnd > tp->ssthresh)
			tp->cwnd = tp->ssthresh;
		tp->cwnd_count = 0;
		tp->bytes_acked = 0;
		if (tp->ecn_flags & 1)
			tp->ecn_flags |= 2;
		tcp_moderate_cwnd(tp);
		break;
	default:
		tcp_enter_cwr(sk, 0);
		break;
	}
}

// One ACK after an F-RTO timeout; 1 when F-RTO took over the window.
int tcp_frto_step(sock* sk, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (flag & FLAG_DATA_ACKED)
		inet_csk(sk)->retransmits = 0;
	if ((flag & FLAG_NONHEAD_RETRANS_ACKED) || (tp->frto_phase >= 2 && (flag & FLAG_RETRANS_DATA_ACKED)))
		tp->undo_marker = 0;
	if (!before(tp->send_unacked, tp->frto_highmark)) {
		tcp_frto_loss(sk, tp->frto_phase == 1 ? 2 : 3, flag);
		return 1;
	}
	if (!tcp_frto_sack_variant(tp)) {
		if (!(flag & FLAG_ANY_PROGRESS_MASK) && (flag & FLAG_NOT_DUP))
			return 1;
		if (!(flag & FLAG_DATA_ACKED)) {
			tcp_frto_loss(sk, tp->frto_phase == 1 ? 0 : 3, flag);
			return 1;
		}
	} else {
		if (!(flag & FLAG_DATA_ACKED) && tp->frto_phase == 1) {
			u32 in_flight = tcp_packets_in_flight(tp);
			if (tp->cwnd > in_flight)
				tp->cwnd = in_flight;
			return 1;
		}
		if (tp->frto_phase >= 2 &&
		    (!(flag & FLAG_FORWARD_PROGRESS) || ((flag & FLAG_DATA_SACKED) && !(flag & FLAG_ONLY_ORIG_SACKED)))) {
			if (!(flag & FLAG_FORWARD_PROGRESS) && (flag & FLAG_NOT_DUP))
				return 1;
			tcp_frto_loss(sk, 3, flag);
			return 1;
		}
	}
	if (tp->frto_phase == 1) {
		// Data never retransmitted was acknowledged: send two new segments.
		tp->cwnd = tcp_packets_in_flight(tp) + 2;
		tp->frto_phase = 2;
		if (!tcp_head_sendable(sk))
			tcp_frto_loss(sk, 2, flag);
		return 1;
	}
	// A second such ACK: the timeout was spurious.
	tcp_frto_response(sk, flag);
	tp->frto_phase = 0;
	tp->undo_marker = 0;
	ext_inc(LINUX_MIB_TCPSPURIOUSRTOS);
	return 0;
}

// Processes the ACK of a segment; 1 when acceptable.
int tcp_ack_process(sock* sk, skbuff* skb, int flag)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 prior_snd_una = tp->send_unacked;
	u32 ack_seq = TCP_SKB_CB(skb)->seq;
	u32 ack = TCP_SKB_CB(skb)->ack_seq;
	u32 pkts_acked = 0;
	if (after(ack, tp->send_next)) {
		if (sock_flag(sk, SOCK_DBG))
			printk(KERN_DEBUG "Ack %u out of %u:%u\n", ack, tp->send_unacked, tp->send_next);
		return 0;
	}
	if (before(ack, prior_snd_una)) {
		if (TCP_SKB_CB(skb)->sacked) {
			tcp_sacktag_write_queue(sk, skb, prior_snd_una);
			if (icsk->ca_state == TCP_CA_Open)
				tcp_try_keep_open(sk);
		}
		return 0;
	}
	if (after(ack, prior_snd_una))
		flag |= FLAG_SND_UNA_ADVANCED;
	if (sysctl_tcp_abc) {
		if (icsk->ca_state < TCP_CA_CWR)
			tp->bytes_acked += ack - prior_snd_una;
		else if (icsk->ca_state == TCP_CA_Loss)
			tp->bytes_acked += ack - prior_snd_una < tp->current_mss ? ack - prior_snd_una : tp->current_mss;
	}
	u32 prior_fackets = tp->forward_acked_segments;
	u32 prior_in_flight = tcp_packets_in_flight(tp);
	if (!(flag & FLAG_SLOWPATH) && after(ack, prior_snd_una)) {
		tp->window_update_seq = ack_seq;
		tp->send_unacked = ack;
		flag |= FLAG_WIN_UPDATE;
		tcp_ca_event(sk, CA_EVENT_FAST_ACK);
		ext_inc(LINUX_MIB_TCPHPACKS);
	} else {
		if (ack_seq != TCP_SKB_CB(skb)->end_seq)
			flag |= FLAG_DATA;
		else
			ext_inc(LINUX_MIB_TCPPUREACKS);
		flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
		if (TCP_SKB_CB(skb)->sacked)
			flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una);
		if ((tcp_hdr(skb)->flags & TCPHDR_ECE) && !(tcp_hdr(skb)->flags & TCPHDR_SYN) && (tp->ecn_flags & 1))
			flag |= FLAG_ECE;
		tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
	}
	sk->sk_err_soft = 0;
	icsk->probes_out = 0;
	tp->last_ack_time = static_cast<u32>(jiffies);
	if (!prior_in_flight && !tp->segments_out) {
		if (sk->sk_send_head)
			tcp_ack_probe(sk);
		return 1;
	}
	flag |= tcp_clean_rtx_queue(sk, prior_snd_una, prior_fackets, &pkts_acked);
	int frto_cwnd = tp->frto_phase ? tcp_frto_step(sk, flag) : 0;
	if (tp->frto_highmark && before(tp->frto_highmark, tp->send_unacked))
		tp->frto_highmark = 0;
	if (!(flag & FLAG_NOT_DUP) || (flag & FLAG_CA_ALERT) || icsk->ca_state != TCP_CA_Open) {
		if ((flag & FLAG_DATA_ACKED) && !frto_cwnd && tcp_may_raise_cwnd(sk, flag))
			tcp_cong_avoid(sk, ack, prior_in_flight);
		tcp_fastretrans_alert(sk, pkts_acked, flag);
	} else if ((flag & FLAG_DATA_ACKED) && !frto_cwnd) {
		tcp_cong_avoid(sk, ack, prior_in_flight);
	}
	if ((flag & FLAG_FORWARD_PROGRESS) || !(flag & FLAG_NOT_DUP)) {
		if (sk->sk_dst_cache)
			dst_confirm(sk->sk_dst_cache);
	}
	return 1;
}

// Receive queues ---------------------------------------------------------------------------

void tcp_dsack_set(sock* sk, u32 seq, u32 end_seq)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
		ext_inc(before(seq, tp->recv_next) ? LINUX_MIB_TCPDSACKOLDSENT : LINUX_MIB_TCPDSACKOFOSENT);
		tp->rx_opt.dsack = 1;
		tp->duplicate_sack[0].start_seq = seq;
		tp->duplicate_sack[0].end_seq = end_seq;
		tp->rx_opt.eff_sacks = static_cast<u8>(tp->rx_opt.num_sacks + 1);
	}
}

void tcp_dsack_extend(sock* sk, u32 seq, u32 end_seq)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!tp->rx_opt.dsack) {
		tcp_dsack_set(sk, seq, end_seq);
		return;
	}
	tcp_sack_block* sp = &tp->duplicate_sack[0];
	if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
		if (before(seq, sp->start_seq))
			sp->start_seq = seq;
		if (after(end_seq, sp->end_seq))
			sp->end_seq = end_seq;
	}
}

void tcp_send_dupack(sock* sk, const skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->recv_next)) {
		ext_inc(LINUX_MIB_DELAYEDACKLOST);
		tcp_quickack_enter(sk);
		if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
			u32 end_seq = TCP_SKB_CB(skb)->end_seq;
			if (after(end_seq, tp->recv_next))
				end_seq = tp->recv_next;
			tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
		}
	}
	tcp_send_bare_ack(sk);
}

bool tcp_sack_extend(tcp_sack_block* sp, u32 seq, u32 end_seq)
{
	if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
		if (before(seq, sp->start_seq))
			sp->start_seq = seq;
		if (after(end_seq, sp->end_seq))
			sp->end_seq = end_seq;
		return true;
	}
	return false;
}

// Block 0 absorbs every later block it now overlaps or touches.
void tcp_sack_maybe_coalesce(tcp_conn_sock* tp)
{
	tcp_sack_block* sp = &tp->selective_acks[0];
	for (int this_sack = 1; this_sack < tp->rx_opt.num_sacks;) {
		tcp_sack_block* swalk = &tp->selective_acks[this_sack];
		if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
			tp->rx_opt.num_sacks--;
			tp->rx_opt.eff_sacks = static_cast<u8>(tp->rx_opt.num_sacks + tp->rx_opt.dsack);
			for (int i = this_sack; i < tp->rx_opt.num_sacks; i++)
				tp->selective_acks[i] = tp->selective_acks[i + 1];
			continue;
		}
		this_sack++;
	}
}

void tcp_sack_new_ofo_skb(sock* sk, u32 seq, u32 end_seq)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tcp_sack_block* sp = &tp->selective_acks[0];
	int cur_sacks = tp->rx_opt.num_sacks;
	if (!cur_sacks)
		goto new_sack;
	for (int this_sack = 0; this_sack < cur_sacks; this_sack++) {
		if (tcp_sack_extend(&sp[this_sack], seq, end_seq)) {
			for (; this_sack > 0; this_sack--) {
				tcp_sack_block t = sp[this_sack];
				sp[this_sack] = sp[this_sack - 1];
				sp[this_sack - 1] = t;
			}
			if (cur_sacks > 1)
				tcp_sack_maybe_coalesce(tp);
			return;
		}
	}
	if (cur_sacks >= static_cast<int>(TCP_NUM_SACKS)) {
		cur_sacks--;
		tp->rx_opt.num_sacks--;
	}
	for (int i = cur_sacks; i > 0; i--)
		sp[i] = sp[i - 1];
new_sack:
	sp->start_seq = seq;
	sp->end_seq = end_seq;
	tp->rx_opt.num_sacks++;
	tp->rx_opt.eff_sacks = static_cast<u8>(tp->rx_opt.num_sacks + tp->rx_opt.dsack);
}

void tcp_sack_remove(tcp_conn_sock* tp)
{
	if (skb_queue_empty(&tp->out_of_order_queue)) {
		tp->rx_opt.num_sacks = 0;
		tp->rx_opt.eff_sacks = tp->rx_opt.dsack;
		return;
	}
	int num_sacks = tp->rx_opt.num_sacks;
	for (int this_sack = 0; this_sack < num_sacks;) {
		tcp_sack_block* sp = &tp->selective_acks[this_sack];
		if (!before(tp->recv_next, sp->start_seq)) {
			WARN_ON(before(tp->recv_next, sp->end_seq));
			for (int i = this_sack + 1; i < num_sacks; i++)
				tp->selective_acks[i - 1] = tp->selective_acks[i];
			num_sacks--;
			continue;
		}
		this_sack++;
	}
	if (num_sacks != tp->rx_opt.num_sacks) {
		tp->rx_opt.num_sacks = static_cast<u8>(num_sacks);
		tp->rx_opt.eff_sacks = static_cast<u8>(num_sacks + tp->rx_opt.dsack);
	}
}

void tcp_ofo_queue(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 dsack_high = tp->recv_next;
	while (skbuff* skb = skb_peek(&tp->out_of_order_queue)) {
		if (after(TCP_SKB_CB(skb)->seq, tp->recv_next))
			break;
		if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
			u32 dsack = dsack_high;
			if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
				dsack_high = TCP_SKB_CB(skb)->end_seq;
			tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
		}
		__skb_unlink(skb, &tp->out_of_order_queue);
		if (!after(TCP_SKB_CB(skb)->end_seq, tp->recv_next)) {
			__kfree_skb(skb);
			continue;
		}
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->recv_next = TCP_SKB_CB(skb)->end_seq;
		if (tcp_hdr(skb)->flags & TCPHDR_FIN)
			tcp_fin_received(sk);
	}
}

bool tcp_rmem_admit(sock* sk, skbuff* skb);

void tcp_data_queue(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	const tcphdr* th = tcp_hdr(skb);
	if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
		__kfree_skb(skb);
		return;
	}
	skb_pull(skb, th->doff * 4u);
	if (th->flags & TCPHDR_CWR)
		tp->ecn_flags &= static_cast<u8>(~4);
	if (tp->rx_opt.dsack) {
		tp->rx_opt.dsack = 0;
		tp->rx_opt.eff_sacks = tp->rx_opt.num_sacks;
	}
	if (TCP_SKB_CB(skb)->seq == tp->recv_next) {
		if (tcp_receive_window(tp) == 0)
			goto out_of_window;
queue_and_out:
		if (!tcp_rmem_admit(sk, skb)) {
			__kfree_skb(skb);
			return;
		}
		skb_set_owner_r(skb, sk);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->recv_next = TCP_SKB_CB(skb)->end_seq;
		if (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq - ((th->flags & TCPHDR_FIN) ? 1 : 0))
			tcp_event_data_recv(sk, skb);
		if (th->flags & TCPHDR_FIN)
			tcp_fin_received(sk);
		if (!skb_queue_empty(&tp->out_of_order_queue)) {
			tcp_ofo_queue(sk);
			if (skb_queue_empty(&tp->out_of_order_queue))
				inet_csk(sk)->pingpong = 0;
		}
		if (tp->rx_opt.num_sacks)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);
		if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_data_ready(sk, 0);
		return;
	}
	if (!after(TCP_SKB_CB(skb)->end_seq, tp->recv_next)) {
		ext_inc(LINUX_MIB_DELAYEDACKLOST);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
out_of_window:
		tcp_quickack_enter(sk);
		tcp_schedule_ack(sk);
		__kfree_skb(skb);
		return;
	}
	if (!before(TCP_SKB_CB(skb)->seq, tp->recv_next + tcp_receive_window(tp)))
		goto out_of_window;
	tcp_quickack_enter(sk);
	if (before(TCP_SKB_CB(skb)->seq, tp->recv_next)) {
		if (sock_flag(sk, SOCK_DBG))
			printk(KERN_DEBUG "partial packet: rcv_next %X seq %X - %X\n", tp->recv_next, TCP_SKB_CB(skb)->seq,
				TCP_SKB_CB(skb)->end_seq);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, tp->recv_next);
		if (!tcp_receive_window(tp))
			goto out_of_window;
		goto queue_and_out;
	}
	// Out of order.
	if (tp->ecn_flags & 1) {
		u8 ecn = TCP_SKB_CB(skb)->flags & 3;
		if (ecn == 3)
			tp->ecn_flags |= 4;
		else if (ecn == 0)
			tcp_quickack_enter(sk);
	}
	if (!tcp_rmem_admit(sk, skb)) {
		__kfree_skb(skb);
		return;
	}
	tp->fast_path_flags = 0;
	tcp_schedule_ack(sk);
	if (sock_flag(sk, SOCK_DBG))
		printk(KERN_DEBUG "out of order segment: rcv_next %X seq %X - %X\n", tp->recv_next, TCP_SKB_CB(skb)->seq,
			TCP_SKB_CB(skb)->end_seq);
	skb_set_owner_r(skb, sk);
	{
		u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
		skbuff* tail = skb_peek_tail(&tp->out_of_order_queue);
		skbuff* head = reinterpret_cast<skbuff*>(&tp->out_of_order_queue);
		skbuff* prev = tail;
		if (!tail) {
			if (tcp_is_sack(tp)) {
				tp->rx_opt.num_sacks = 1;
				tp->rx_opt.dsack = 0;
				tp->rx_opt.eff_sacks = 1;
				tp->selective_acks[0].start_seq = seq;
				tp->selective_acks[0].end_seq = end_seq;
			}
			__skb_queue_head(&tp->out_of_order_queue, skb);
			return;
		}
		if (seq == TCP_SKB_CB(tail)->end_seq) {
			__skb_queue_tail(&tp->out_of_order_queue, skb);
			if (!tp->rx_opt.num_sacks || tp->selective_acks[0].end_seq != seq)
				goto add_sack;
			tp->selective_acks[0].end_seq = end_seq;
			return;
		}
		while (prev != head && after(TCP_SKB_CB(prev)->seq, seq))
			prev = prev->prev;
		if (prev != head && before(seq, TCP_SKB_CB(prev)->end_seq)) {
			if (!after(end_seq, TCP_SKB_CB(prev)->end_seq)) {
				__kfree_skb(skb);
				tcp_dsack_set(sk, seq, end_seq);
				goto add_sack;
			}
			if (after(seq, TCP_SKB_CB(prev)->seq)) {
				tcp_dsack_set(sk, seq, TCP_SKB_CB(prev)->end_seq);
			} else {
				prev = prev->prev;
			}
		}
		__skb_insert(skb, prev, prev->next, &tp->out_of_order_queue);
		while (skb->next != head && after(end_seq, TCP_SKB_CB(skb->next)->seq)) {
			skbuff* next = skb->next;
			if (before(end_seq, TCP_SKB_CB(next)->end_seq)) {
				tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, end_seq);
				break;
			}
			__skb_unlink(next, &tp->out_of_order_queue);
			tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, TCP_SKB_CB(next)->end_seq);
			__kfree_skb(next);
		}
add_sack:
		if (tcp_is_sack(tp))
			tcp_sack_new_ofo_skb(sk, seq, end_seq);
	}
}

// Collapsing: a queue of small or bloated buffers is copied into buffers of
// about a page each, so that memory, not the segment count, bounds what the
// receive buffer holds.  A new buffer's data fits one page with its shared
// information.
constexpr int tcp_collapse_room = static_cast<int>(PAGE_SIZE - skb_data_align(sizeof(skb_data_info)));

bool tcp_skb_syn_or_fin(const skbuff* skb) { return tcp_hdr(skb)->flags & (TCPHDR_SYN | TCPHDR_FIN); }

skbuff* tcp_collapse_unlink(sock* sk, skbuff* skb, skb_list* list)
{
	(void)sk;
	skbuff* next = skb->next;
	__skb_unlink(skb, list);
	__kfree_skb(skb);
	ext_inc(LINUX_MIB_TCPRCVCOLLAPSED);
	return next;
}

// Copies the run [head, tail) of list over [start, end) into compact buffers.
void tcp_collapse(sock* sk, skb_list* list, skbuff* head, skbuff* tail, u32 start, u32 end)
{
	skbuff* skb = head;
	// Keep what is already compact; free what holds nothing new.
	while (skb != tail) {
		if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
			skb = tcp_collapse_unlink(sk, skb, list);
			continue;
		}
		if (!tcp_skb_syn_or_fin(skb) &&
		    (tcp_win_space(static_cast<int>(skb->footprint)) > static_cast<int>(skb->len) ||
			    before(TCP_SKB_CB(skb)->seq, start) ||
			    (skb->next != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb->next)->seq)))
			break;
		start = TCP_SKB_CB(skb)->end_seq;
		skb = skb->next;
	}
	if (skb == tail || tcp_skb_syn_or_fin(skb))
		return;
	while (before(start, end)) {
		int header = skb_headroom(skb);
		int copy = tcp_collapse_room - header;
		if (copy < 0)
			return;
		if (static_cast<int>(end - start) < copy)
			copy = static_cast<int>(end - start);
		skbuff* nskb = alloc_skb(static_cast<unsigned>(copy + header), GFP_ATOMIC);
		if (!nskb)
			return;
		skb_reserve(nskb, header);
		memcpy(nskb->head, skb->head, static_cast<size_t>(header));
		nskb->transport_header = nskb->head + (skb->transport_header - skb->head);
		if (skb->network_header)
			nskb->network_header = nskb->head + (skb->network_header - skb->head);
		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		__skb_insert(nskb, skb->prev, skb, list);
		skb_set_owner_r(nskb, sk);
		while (copy > 0) {
			int offset = static_cast<int>(start - TCP_SKB_CB(skb)->seq);
			int size = static_cast<int>(TCP_SKB_CB(skb)->end_seq - start);
			BUG_ON(offset < 0);
			if (size > 0) {
				if (size > copy)
					size = copy;
				if (skb_copy_bits(skb, offset, skb_put(nskb, static_cast<unsigned>(size)), size))
					BUG();
				TCP_SKB_CB(nskb)->end_seq += static_cast<u32>(size);
				copy -= size;
				start += static_cast<u32>(size);
			}
			if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
				skb = tcp_collapse_unlink(sk, skb, list);
				if (skb == tail || tcp_skb_syn_or_fin(skb))
					return;
			}
		}
	}
}

// Collapses each run of overlapping or touching out-of-order segments.
void tcp_collapse_ofo_queue(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	skb_list* q = &tp->out_of_order_queue;
	skbuff* const end_mark = reinterpret_cast<skbuff*>(q);
	skbuff* head = skb_peek(q);
	if (!head)
		return;
	u32 start = TCP_SKB_CB(head)->seq, end = TCP_SKB_CB(head)->end_seq;
	for (skbuff* skb = head->next;; skb = skb->next) {
		if (skb == end_mark || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
			// The run may free skb's predecessors only; skb itself stays.
			tcp_collapse(sk, q, head, skb, start, end);
			if (skb == end_mark)
				break;
			head = skb;
			start = TCP_SKB_CB(skb)->seq;
			end = TCP_SKB_CB(skb)->end_seq;
		} else {
			if (before(TCP_SKB_CB(skb)->seq, start))
				start = TCP_SKB_CB(skb)->seq;
			if (after(TCP_SKB_CB(skb)->end_seq, end))
				end = TCP_SKB_CB(skb)->end_seq;
		}
	}
}

// Memory admission: prune, then purge the out-of-order queue, then refuse.
int tcp_prune_queue(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (sock_flag(sk, SOCK_DBG))
		printk(KERN_DEBUG "prune_queue: c=%x\n", tp->read_seq);
	ext_inc(LINUX_MIB_PRUNECALLED);
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		inet_csk(sk)->quick_acks = 0;
		if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_memory_pressure &&
		    atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0]) {
			int want = atomic_read(&sk->sk_rmem_alloc);
			sk->sk_rcvbuf = want < sysctl_tcp_rmem[2] ? want : sysctl_tcp_rmem[2];
		}
		if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
			u32 two = 2u * tp->advertised_mss;
			tp->recv_window_ceiling = tp->window_clamp < two ? tp->window_clamp : two;
		}
	} else if (tcp_memory_pressure) {
		u32 four = 4u * tp->advertised_mss;
		if (tp->recv_window_ceiling > four)
			tp->recv_window_ceiling = four;
	}
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	tcp_collapse_ofo_queue(sk);
	if (skbuff* head = skb_peek(&sk->sk_receive_queue))
		tcp_collapse(sk, &sk->sk_receive_queue, head, reinterpret_cast<skbuff*>(&sk->sk_receive_queue),
			tp->read_seq, tp->recv_next);
	if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	if (!skb_queue_empty(&tp->out_of_order_queue)) {
		ext_inc(LINUX_MIB_OFOPRUNED);
		tcp_ofo_purge(sk);
	}
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	ext_inc(LINUX_MIB_RCVPRUNED);
	tp->fast_path_flags = 0;
	return -1;
}

bool tcp_rmem_admit(sock* sk, skbuff* skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->footprint) <= sk->sk_rcvbuf)
		return true;
	if (tcp_prune_queue(sk) < 0)
		return false;
	return atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->footprint) <= sk->sk_rcvbuf + static_cast<int>(skb->footprint);
}

void tcp_check_urg(sock* sk, const tcphdr* th)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	// The pointer names the byte after the urgent one unless tcp_stdurg is
	// set; a zero pointer thus names a byte before this segment.
	u32 ptr = ntohs(th->urg_ptr);
	if (!sysctl_tcp_stdurg)
		ptr--;
	ptr += ntohl(th->seq);
	if (after(tp->read_seq, ptr))
		return;
	if (before(ptr, tp->recv_next))
		return;
	if (tp->urg_state && !after(ptr, tp->urg_seq))
		return;
	sk_send_sigurg(sk);
	if (tp->urg_seq == tp->read_seq && tp->urg_state && !sock_flag(sk, SOCK_URGINLINE) &&
	    tp->read_seq != tp->recv_next) {
		skbuff* skb = skb_peek(&sk->sk_receive_queue);
		tp->read_seq++;
		if (skb && !before(tp->read_seq, TCP_SKB_CB(skb)->end_seq)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			__kfree_skb(skb);
		}
	}
	tp->urg_state = TCP_URG_NOTYET;
	tp->urg_seq = ptr;
	tp->fast_path_flags = 0;
}

void tcp_urg(sock* sk, skbuff* skb, const tcphdr* th)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (th->flags & TCPHDR_URG)
		tcp_check_urg(sk, th);
	if (tp->urg_state == TCP_URG_NOTYET) {
		u32 ptr = tp->urg_seq - ntohl(th->seq) + th->doff * 4u - ((th->flags & TCPHDR_SYN) ? 1 : 0);
		if (ptr < skb->len) {
			u8 tmp;
			if (skb_copy_bits(skb, static_cast<int>(ptr), &tmp, 1))
				BUG();
			tp->urg_state = static_cast<u16>(TCP_URG_VALID | tmp);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_data_ready(sk, 0);
		}
	}
}

void tcp_new_space(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_memory_pressure &&
	    atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0] && tp->segments_out < tp->cwnd) {
		u32 mss = tp->rx_opt.mss_clamp > tp->current_mss ? tp->rx_opt.mss_clamp : tp->current_mss;
		u32 demanded = tp->cwnd > static_cast<u32>(tp->reordering + 1) ? tp->cwnd : tp->reordering + 1u;
		int sndmem = static_cast<int>(2 * (mss + MAX_TCP_HEADER + 16 + sizeof(skbuff)) * demanded);
		if (sk->sk_sndbuf < sndmem)
			sk->sk_sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
		tp->cwnd_stamp = static_cast<u32>(jiffies);
	}
	sk->sk_write_space(sk);
}

void tcp_check_space(sock* sk)
{
	if (sock_flag(sk, SOCK_QUEUE_SHRUNK)) {
		sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
		if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
			tcp_new_space(sk);
	}
}

void tcp_data_snd_check(sock* sk)
{
	// Nothing unsent: the MSS (and its route check) is not needed.
	if (sk->sk_send_head)
		tcp_push_pending(sk, tcp_effective_mss(sk, 1), tcp_sk(sk)->nagle_mode);
	tcp_check_space(sk);
}

void __tcp_ack_snd_check(sock* sk, int ofo_possible)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if ((tp->recv_next - tp->window_announce_seq > inet_csk(sk)->recv_mss &&
		    tcp_compute_window(sk) >= tp->recv_window) ||
	    tcp_in_quickack_mode(sk) || (ofo_possible && skb_peek(&tp->out_of_order_queue)))
		tcp_send_bare_ack(sk);
	else
		tcp_schedule_delayed_ack(sk);
}

void tcp_ack_snd_check(sock* sk, int ofo_possible)
{
	if (!tcp_ack_scheduled(sk))
		return;
	__tcp_ack_snd_check(sk, ofo_possible);
}

void tcp_reset(sock* sk)
{
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
		sk->sk_err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->sk_err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->sk_err = ECONNRESET;
	}
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
	tcp_done(sk);
}

bool tcp_disordered_ack(const sock* sk, const skbuff* skb)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	const tcphdr* th = tcp_hdr(skb);
	u32 seq = TCP_SKB_CB(skb)->seq;
	u32 ack = TCP_SKB_CB(skb)->ack_seq;
	return (th->flags & TCPHDR_ACK) && seq == TCP_SKB_CB(skb)->end_seq && seq == tp->recv_next &&
	       ack == tp->send_unacked && !(after(seq, tp->window_update_seq) ||
		       (seq == tp->window_update_seq && (static_cast<u32>(ntohs(th->window)) << tp->rx_opt.snd_wscale) > tp->send_window)) &&
	       static_cast<s32>(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <=
		       static_cast<s32>(inet_csk(sk)->rto * 1024 / 1000);
}

bool tcp_paws_discard(const sock* sk, const skbuff* skb)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	return static_cast<s32>(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) > static_cast<s32>(TCP_PAWS_WINDOW) &&
	       get_seconds() < tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS && !tcp_disordered_ack(sk, skb);
}

bool tcp_sequence(const tcp_conn_sock* tp, u32 seq, u32 end_seq)
{
	return !before(end_seq, tp->window_announce_seq) && !after(seq, tp->recv_next + tcp_receive_window(tp));
}

bool tcp_fast_parse_options(const skbuff* skb, const tcphdr* th, tcp_conn_sock* tp)
{
	if (th->doff == sizeof(tcphdr) / 4) {
		tp->rx_opt.saw_tstamp = 0;
		return false;
	}
	if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4) {
		const u8* p = reinterpret_cast<const u8*>(th + 1);
		if (get_be32(p) == 0x0101080a) {
			tp->rx_opt.saw_tstamp = 1;
			tp->rx_opt.rcv_tsval = get_be32(p + 4);
			tp->rx_opt.rcv_tsecr = get_be32(p + 8);
			return true;
		}
	}
	tcp_parse_options(skb, &tp->rx_opt, 1);
	return true;
}

// 1 go on, 0 consumed, -1 reset by an in-window SYN (buffer left to the caller).
int tcp_segment_validate(sock* sk, skbuff* skb, const tcphdr* th, int syn_inerr)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
		if (!(th->flags & TCPHDR_RST)) {
			ext_inc(LINUX_MIB_PAWSESTAB);
			tcp_send_dupack(sk, skb);
			__kfree_skb(skb);
			return 0;
		}
	}
	if (!tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq)) {
		if (!(th->flags & TCPHDR_RST))
			tcp_send_dupack(sk, skb);
		__kfree_skb(skb);
		return 0;
	}
	if (th->flags & TCPHDR_RST) {
		tcp_reset(sk);
		__kfree_skb(skb);
		return 0;
	}
	tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);
	if ((th->flags & TCPHDR_SYN) && !before(TCP_SKB_CB(skb)->seq, tp->recv_next)) {
		if (syn_inerr)
			tcp_inc(TCP_MIB_INERRS);
		ext_inc(LINUX_MIB_TCPABORTONSYN);
		tcp_reset(sk);
		return -1;
	}
	return 1;
}

bool tcp_checksum_complete(skbuff* skb)
{
	return skb->ip_summed != CHECKSUM_UNNECESSARY && csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), skb->csum));
}

} // namespace

// Services ------------------------------------------------------------------------------------

u32 tcp_current_ssthresh(const sock* sk)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	if ((1u << inet_csk(sk)->ca_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_Recovery)))
		return tp->ssthresh;
	u32 v = (tp->cwnd >> 1) + (tp->cwnd >> 2);
	return tp->ssthresh > v ? tp->ssthresh : v;
}

void tcp_rtt_sample(sock* sk, u32 mrtt)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	s32 m = static_cast<s32>(mrtt);
	if (m <= 0)
		m = 1;
	u32 min_rto = tcp_rto_min(sk);
	if (tp->srtt != 0) {
		m -= static_cast<s32>(tp->srtt >> 3);
		tp->srtt += static_cast<u32>(m);
		if (m < 0) {
			m = -m;
			m -= static_cast<s32>(tp->rtt_deviation >> 2);
			if (m > 0)
				m >>= 3;
		} else {
			m -= static_cast<s32>(tp->rtt_deviation >> 2);
		}
		tp->rtt_deviation += static_cast<u32>(m);
		if (tp->rtt_deviation > tp->mdev_max) {
			tp->mdev_max = tp->rtt_deviation;
			if (tp->mdev_max > tp->rttvar)
				tp->rttvar = tp->mdev_max;
		}
		if (after(tp->send_unacked, tp->rtt_seq)) {
			if (tp->mdev_max < tp->rttvar)
				tp->rttvar -= (tp->rttvar - tp->mdev_max) >> 2;
			tp->rtt_seq = tp->send_next;
			tp->mdev_max = min_rto;
		}
	} else {
		tp->srtt = static_cast<u32>(m) << 3;
		tp->rtt_deviation = static_cast<u32>(m) << 1;
		tp->mdev_max = tp->rttvar = tp->rtt_deviation > min_rto ? tp->rtt_deviation : min_rto;
		tp->rtt_seq = tp->send_next;
	}
	tcp_set_rto(sk);
	inet_csk(sk)->backoff = 0;
}

void tcp_clear_retrans(tcp_conn_sock* tp)
{
	tp->retrans_segments_out = 0;
	tp->lost_segments = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = 0;
	tp->sacked_segments = 0;
	tp->forward_acked_segments = 0;
}

void tcp_enter_cwr(sock* sk, int set_ssthresh)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tp->prior_ssthresh = 0;
	tp->bytes_acked = 0;
	if (inet_csk(sk)->ca_state < TCP_CA_CWR) {
		tp->undo_marker = 0;
		if (set_ssthresh)
			tp->ssthresh = inet_csk(sk)->ca_ops->loss_threshold(sk);
		u32 lim = tcp_packets_in_flight(tp) + 1;
		if (tp->cwnd > lim)
			tp->cwnd = lim;
		tp->cwnd_count = 0;
		tp->high_seq = tp->send_next;
		tp->cwnd_stamp = static_cast<u32>(jiffies);
		if (tp->ecn_flags & 1)
			tp->ecn_flags |= 2;
		tcp_ca_set_state(sk, TCP_CA_CWR);
	}
}

void tcp_enter_loss(sock* sk, int how)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	if (icsk->ca_state <= TCP_CA_Disorder || tp->send_unacked == tp->high_seq ||
	    (icsk->ca_state == TCP_CA_Loss && !icsk->retransmits)) {
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tp->ssthresh = icsk->ca_ops->loss_threshold(sk);
		tcp_ca_event(sk, CA_EVENT_LOSS);
	}
	tp->cwnd = 1;
	tp->cwnd_count = 0;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tp->bytes_acked = 0;
	tp->retrans_segments_out = 0;
	tp->lost_segments = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = 0;
	if (tcp_is_reno(tp))
		tp->sacked_segments = 0;
	if (!how)
		tp->undo_marker = tp->send_unacked;
	else
		tp->sacked_segments = tp->forward_acked_segments = 0;
	tp->lost_hint = tp->retransmit_hint = tp->scoreboard_hint = nullptr;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
			tp->undo_marker = 0;
		TCP_SKB_CB(skb)->sacked &= TCPCB_SACKED_ACKED | TCPCB_EVER_RETRANS;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) || how) {
			TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_SACKED_ACKED);
			TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
			tp->lost_segments += tcp_skb_pcount(skb);
			tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
		}
	}
	if (tp->reordering > sysctl_tcp_reordering)
		tp->reordering = static_cast<u8>(sysctl_tcp_reordering);
	tcp_ca_set_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->send_next;
	if (tp->ecn_flags & 1)
		tp->ecn_flags |= 2;
	tp->frto_phase = 0;
}

int tcp_use_frto(sock* sk)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	if (!sysctl_tcp_frto || inet_csk(sk)->probe_size)
		return 0;
	if (tcp_frto_sack_variant(tp))
		return 1;
	if (tp->retrans_segments_out > 1)
		return 0;
	// Retransmissions other than the head's would make the ACKs ambiguous.
	skbuff* skb = tcp_write_queue_head(sk);
	if (!skb)
		return 0;
	for (skb = tcp_write_queue_next(sk, skb); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
			return 0;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
			break;
	}
	return 1;
}

// A timeout with F-RTO: the head goes again but nothing is marked lost
// until the next ACKs show whether the timeout was real.
void tcp_enter_frto(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	if ((!tp->frto_phase && icsk->ca_state <= TCP_CA_Disorder) || tp->send_unacked == tp->high_seq ||
	    ((icsk->ca_state == TCP_CA_Loss || tp->frto_phase) && !icsk->retransmits)) {
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		if (tp->frto_phase) {
			// A timeout during F-RTO: the threshold of a window of two.
			u32 cwnd = tp->cwnd;
			tp->cwnd = 2;
			tp->ssthresh = icsk->ca_ops->loss_threshold(sk);
			tp->cwnd = cwnd;
		} else {
			tp->ssthresh = icsk->ca_ops->loss_threshold(sk);
		}
		tcp_ca_event(sk, CA_EVENT_FRTO);
	}
	tp->undo_marker = tp->send_unacked;
	tp->undo_retrans = 0;
	if (skbuff* skb = tcp_write_queue_head(sk)) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
			tp->undo_marker = 0;
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
			TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
			tp->retrans_segments_out -= tcp_skb_pcount(skb);
		}
	}
	u32 in_flight = tcp_packets_in_flight(tp);
	if (tp->cwnd > in_flight + 1)
		tp->cwnd = in_flight + 1;
	if (tcp_frto_sack_variant(tp) &&
	    (tp->frto_phase || icsk->ca_state == TCP_CA_Recovery || icsk->ca_state == TCP_CA_Loss) &&
	    after(tp->high_seq, tp->send_unacked))
		tp->frto_highmark = tp->high_seq;
	else
		tp->frto_highmark = tp->send_next;
	tcp_ca_set_state(sk, TCP_CA_Disorder);
	tp->high_seq = tp->send_next;
	tp->frto_phase = 1;
}

void tcp_simple_retransmit(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	unsigned mss = tcp_effective_mss(sk, 0);
	u32 prior_lost = tp->lost_segments;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		if (skb->len > mss && !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)) {
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
				TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
				tp->retrans_segments_out -= tcp_skb_pcount(skb);
			}
			tcp_mark_lost(sk, skb);
		}
	}
	tp->lost_hint = tp->scoreboard_hint = nullptr;
	if (prior_lost == tp->lost_segments)
		return;
	if (tcp_is_reno(tp))
		tcp_check_reno_reordering(sk, 0);
	if (icsk->ca_state != TCP_CA_Loss) {
		tp->high_seq = tp->send_next;
		tp->ssthresh = tcp_current_ssthresh(sk);
		tp->prior_ssthresh = 0;
		tp->undo_marker = 0;
		tcp_ca_set_state(sk, TCP_CA_Loss);
	}
	tcp_retransmit_lost(sk);
}

u32 tcp_init_cwnd(const tcp_conn_sock* tp, dst* d)
{
	u32 cwnd = d ? dst_metric(d, RTAX_INITCWND) : 0;
	if (!cwnd)
		cwnd = tp->current_mss > 1460 ? 2 : tp->current_mss > 1095 ? 3 : 4;
	return cwnd < tp->cwnd_clamp ? cwnd : tp->cwnd_clamp;
}

void tcp_cwnd_application_limited(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (inet_csk(sk)->ca_state == TCP_CA_Open && sk->sk_socket && !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
		u32 init_win = tcp_init_cwnd(tp, sk->sk_dst_cache);
		u32 win_used = tp->cwnd_used > init_win ? tp->cwnd_used : init_win;
		if (win_used < tp->cwnd) {
			tp->ssthresh = tcp_current_ssthresh(sk);
			tp->cwnd = (tp->cwnd + win_used) >> 1;
		}
		tp->cwnd_used = 0;
	}
	tp->cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_init_metrics(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	dst* d = sk->sk_dst_cache;
	if (d) {
		dst_confirm(d);
		if (dst_metric_locked(d, RTAX_CWND))
			tp->cwnd_clamp = dst_metric(d, RTAX_CWND);
		if (dst_metric(d, RTAX_SSTHRESH)) {
			tp->ssthresh = dst_metric(d, RTAX_SSTHRESH);
			if (tp->ssthresh > tp->cwnd_clamp)
				tp->ssthresh = tp->cwnd_clamp;
		}
		if (dst_metric(d, RTAX_REORDERING) && tp->reordering != dst_metric(d, RTAX_REORDERING)) {
			tp->rx_opt.sack_ok &= static_cast<u16>(~2u);
			tp->reordering = static_cast<u8>(dst_metric(d, RTAX_REORDERING));
		}
		u32 rtt = dst_metric(d, RTAX_RTT);
		if (rtt && !(tp->srtt == 0 && rtt < (TCP_TIMEOUT_INIT << 3))) {
			if (rtt > tp->srtt) {
				tp->srtt = rtt;
				tp->rtt_seq = tp->send_next;
			}
			if (dst_metric(d, RTAX_RTTVAR) > tp->rtt_deviation) {
				tp->rtt_deviation = dst_metric(d, RTAX_RTTVAR);
				tp->mdev_max = tp->rttvar = tp->rtt_deviation > tcp_rto_min(sk) ? tp->rtt_deviation : tcp_rto_min(sk);
			}
			tcp_set_rto(sk);
			if (inet_csk(sk)->rto < TCP_TIMEOUT_INIT && !tp->rx_opt.saw_tstamp)
				goto reset;
		} else {
			goto reset;
		}
		goto done;
	}
reset:
	if (!tp->rx_opt.saw_tstamp && tp->srtt) {
		tp->srtt = 0;
		tp->rtt_deviation = tp->mdev_max = tp->rttvar = TCP_TIMEOUT_INIT;
		inet_csk(sk)->rto = TCP_TIMEOUT_INIT;
	}
done:
	tp->cwnd = tcp_init_cwnd(tp, d);
	tp->cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_update_metrics(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	dst* d = sk->sk_dst_cache;
	if (sysctl_tcp_nometrics_save || !d || !(d->dst_flags & DST_HOST))
		return;
	dst_confirm(d);
	if (inet_csk(sk)->backoff || !tp->srtt) {
		if (!dst_metric_locked(d, RTAX_RTT))
			tcp_metric_set(d, RTAX_RTT, 0);
		return;
	}
	s32 m = static_cast<s32>(dst_metric(d, RTAX_RTT)) - static_cast<s32>(tp->srtt);
	if (!dst_metric_locked(d, RTAX_RTT))
		tcp_metric_set(d, RTAX_RTT, m <= 0 ? tp->srtt : dst_metric(d, RTAX_RTT) - static_cast<u32>(m >> 3));
	if (!dst_metric_locked(d, RTAX_RTTVAR)) {
		u32 v = static_cast<u32>(m < 0 ? -m : m) >> 1;
		if (v < tp->rtt_deviation)
			v = tp->rtt_deviation;
		u32 cur = dst_metric(d, RTAX_RTTVAR);
		tcp_metric_set(d, RTAX_RTTVAR, v >= cur ? v : cur - ((cur - v) >> 2));
	}
	if (tp->ssthresh >= 0xFFFF) {
		if (dst_metric(d, RTAX_SSTHRESH) && !dst_metric_locked(d, RTAX_SSTHRESH) &&
		    (tp->cwnd >> 1) > dst_metric(d, RTAX_SSTHRESH))
			tcp_metric_set(d, RTAX_SSTHRESH, tp->cwnd >> 1);
		if (!dst_metric_locked(d, RTAX_CWND) && tp->cwnd > dst_metric(d, RTAX_CWND))
			tcp_metric_set(d, RTAX_CWND, tp->cwnd);
	} else if (tp->cwnd > tp->ssthresh && inet_csk(sk)->ca_state == TCP_CA_Open) {
		if (!dst_metric_locked(d, RTAX_SSTHRESH))
			tcp_metric_set(d, RTAX_SSTHRESH, (tp->cwnd >> 1) > tp->ssthresh ? tp->cwnd >> 1 : tp->ssthresh);
		if (!dst_metric_locked(d, RTAX_CWND))
			tcp_metric_set(d, RTAX_CWND, (dst_metric(d, RTAX_CWND) + tp->cwnd) >> 1);
	} else {
		if (!dst_metric_locked(d, RTAX_CWND))
			tcp_metric_set(d, RTAX_CWND, (dst_metric(d, RTAX_CWND) + tp->ssthresh) >> 1);
		if (dst_metric(d, RTAX_SSTHRESH) && !dst_metric_locked(d, RTAX_SSTHRESH) &&
		    tp->ssthresh > dst_metric(d, RTAX_SSTHRESH))
			tcp_metric_set(d, RTAX_SSTHRESH, tp->ssthresh);
	}
	if (!dst_metric_locked(d, RTAX_REORDERING) && dst_metric(d, RTAX_REORDERING) < tp->reordering &&
	    tp->reordering != sysctl_tcp_reordering)
		tcp_metric_set(d, RTAX_REORDERING, tp->reordering);
}

void tcp_initialize_rcv_mss(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 hint = tp->advertised_mss < tp->current_mss ? tp->advertised_mss : tp->current_mss;
	if (hint > tp->recv_window / 2)
		hint = tp->recv_window / 2;
	if (hint > TCP_MSS_DEFAULT)
		hint = TCP_MSS_DEFAULT;
	if (hint < TCP_MIN_MSS)
		hint = TCP_MIN_MSS;
	inet_csk(sk)->recv_mss = static_cast<u16>(hint);
}

void tcp_init_buffer_space(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK))
		tcp_fixup_rcvbuf(sk);
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
		int sndmem = 3 * (tp->rx_opt.mss_clamp + MAX_TCP_HEADER + 16 + static_cast<int>(sizeof(skbuff)));
		if (sk->sk_sndbuf < sndmem)
			sk->sk_sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
	}
	tp->rcvq_space.space = static_cast<int>(tp->recv_window);
	int maxwin = tcp_full_space(sk);
	if (tp->window_clamp >= static_cast<u32>(maxwin)) {
		tp->window_clamp = static_cast<u32>(maxwin);
		if (sysctl_tcp_app_win && maxwin > 4 * tp->advertised_mss) {
			int w = maxwin - (maxwin >> sysctl_tcp_app_win);
			tp->window_clamp = static_cast<u32>(w > 4 * tp->advertised_mss ? w : 4 * tp->advertised_mss);
		}
	}
	if (sysctl_tcp_app_win && tp->window_clamp > 2u * tp->advertised_mss &&
	    tp->window_clamp + tp->advertised_mss > static_cast<u32>(maxwin)) {
		int w = maxwin - tp->advertised_mss;
		tp->window_clamp = static_cast<u32>(w > 2 * tp->advertised_mss ? w : 2 * tp->advertised_mss);
	}
	if (tp->recv_window_ceiling > tp->window_clamp)
		tp->recv_window_ceiling = tp->window_clamp;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_rcv_space_adjust(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 now = static_cast<u32>(jiffies);
	if (tp->rcvq_space.time == 0)
		goto new_measure;
	if (static_cast<s32>(now - tp->rcvq_space.time) < static_cast<s32>(tp->rcv_rtt_est.rtt >> 3) ||
	    tp->rcv_rtt_est.rtt == 0)
		return;
	{
		int space = 2 * static_cast<int>(tp->read_seq - tp->rcvq_space.seq);
		if (space < tp->rcvq_space.space)
			space = tp->rcvq_space.space;
		if (tp->rcvq_space.space != space) {
			tp->rcvq_space.space = space;
			if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
				int rcvmem = tp->advertised_mss + MAX_TCP_HEADER + 16 + static_cast<int>(sizeof(skbuff));
				while (tcp_win_space(rcvmem) < tp->advertised_mss)
					rcvmem += 128;
				int segs = space / tp->advertised_mss;
				if (segs < 1)
					segs = 1;
				int newbuf = segs * rcvmem;
				if (newbuf > sysctl_tcp_rmem[2])
					newbuf = sysctl_tcp_rmem[2];
				if (newbuf > sk->sk_rcvbuf) {
					sk->sk_rcvbuf = newbuf;
					tp->window_clamp = static_cast<u32>(space);
				}
			}
		}
	}
new_measure:
	tp->rcvq_space.seq = tp->read_seq;
	tp->rcvq_space.time = now;
}

void tcp_ofo_purge(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	__skb_queue_purge(&tp->out_of_order_queue);
	if (tcp_is_sack(tp)) {
		tp->rx_opt.dsack = 0;
		tp->rx_opt.eff_sacks = 0;
		tp->rx_opt.num_sacks = 0;
	}
	if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}

void tcp_fin_received(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tcp_schedule_ack(sk);
	sk->sk_shutdown |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);
	switch (sk->sk_state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		inet_csk(sk)->pingpong = 1;
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		break;
	case TCP_FIN_WAIT1:
		tcp_send_bare_ack(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_bare_ack(sk);
		tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		printk(KERN_ERR "%s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
		break;
	}
	__skb_queue_purge(&tp->out_of_order_queue);
	if (tcp_is_sack(tp)) {
		tp->rx_opt.dsack = 0;
		tp->rx_opt.eff_sacks = 0;
		tp->rx_opt.num_sacks = 0;
	}
	if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		if (sk->sk_socket) {
			if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
				sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD, POLL_HUP);
			else
				sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD, POLL_IN);
		}
	}
}

void tcp_parse_options(const skbuff* skb, tcp_options_received* opt_rx, int estab)
{
	const tcphdr* th = tcp_hdr(skb);
	int length = th->doff * 4 - static_cast<int>(sizeof(tcphdr));
	const u8* ptr = reinterpret_cast<const u8*>(th + 1);
	opt_rx->saw_tstamp = 0;
	while (length > 0) {
		int opcode = *ptr++;
		switch (opcode) {
		case TCPOPT_EOL:
			return;
		case TCPOPT_NOP:
			length--;
			continue;
		default:
			// A kind with no room left for its length byte ends the walk
			// (the length would be read past the header).
			if (length < 2)
				return;
			int opsize = *ptr++;
			if (opsize < 2 || opsize > length)
				return;
			switch (opcode) {
			case TCPOPT_MSS:
				if (opsize == static_cast<int>(TCPOLEN_MSS) && (th->flags & TCPHDR_SYN) && !estab) {
					u16 in_mss = static_cast<u16>(ptr[0] << 8 | ptr[1]);
					if (in_mss) {
						if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
							in_mss = opt_rx->user_mss;
						opt_rx->mss_clamp = in_mss;
					}
				}
				break;
			case TCPOPT_WINDOW:
				if (opsize == static_cast<int>(TCPOLEN_WINDOW) && (th->flags & TCPHDR_SYN) && !estab &&
				    sysctl_tcp_window_scaling) {
					unsigned snd_wscale = *ptr;
					opt_rx->wscale_ok = 1;
					if (snd_wscale > TCP_MAX_WSCALE) {
						if (printk_ratelimit())
							printk(KERN_INFO "tcp_parse_options: Illegal window scaling value %d >14 received.\n",
								snd_wscale);
						snd_wscale = TCP_MAX_WSCALE;
					}
					opt_rx->snd_wscale = snd_wscale & 0xf;
				}
				break;
			case TCPOPT_TIMESTAMP:
				if (opsize == static_cast<int>(TCPOLEN_TIMESTAMP) &&
				    ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
					opt_rx->saw_tstamp = 1;
					opt_rx->rcv_tsval = get_be32(ptr);
					opt_rx->rcv_tsecr = get_be32(ptr + 4);
				}
				break;
			case TCPOPT_SACK_PERM:
				if (opsize == static_cast<int>(TCPOLEN_SACK_PERM) && (th->flags & TCPHDR_SYN) && !estab &&
				    sysctl_tcp_sack) {
					opt_rx->sack_ok = 1;
					opt_rx->dsack = 0;
					opt_rx->eff_sacks = 0;
					opt_rx->num_sacks = 0;
				}
				break;
			case TCPOPT_SACK:
				if (opsize >= static_cast<int>(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK) &&
				    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
					TCP_SKB_CB(skb)->sacked = static_cast<u8>((ptr - 2) - reinterpret_cast<const u8*>(th));
				break;
			}
			ptr += opsize - 2;
			length -= opsize;
		}
	}
}

int tcp_rcv_established(sock* sk, skbuff* skb, tcphdr* th, unsigned len)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tp->rx_opt.saw_tstamp = 0;
	tp->last_recv_time = static_cast<u32>(jiffies);
	if ((reinterpret_cast<u32*>(th)[3] & htonl(0xF0F7FFFFu)) == tp->fast_path_flags &&
	    TCP_SKB_CB(skb)->seq == tp->recv_next && !after(TCP_SKB_CB(skb)->ack_seq, tp->send_next)) {
		unsigned tcp_header_len = tp->header_length;
		if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
			const u8* p = reinterpret_cast<const u8*>(th + 1);
			if (get_be32(p) != 0x0101080a)
				goto slow_path;
			tp->rx_opt.saw_tstamp = 1;
			tp->rx_opt.rcv_tsval = get_be32(p + 4);
			tp->rx_opt.rcv_tsecr = get_be32(p + 8);
			if (static_cast<s32>(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
				goto slow_path;
		}
		if (len <= tcp_header_len) {
			if (len == tcp_header_len) {
				if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->recv_next == tp->window_announce_seq)
					tcp_store_ts_recent(tp);
				tcp_ack_process(sk, skb, 0);
				__kfree_skb(skb);
				tcp_data_snd_check(sk);
				return 0;
			}
			tcp_inc(TCP_MIB_INERRS);
			goto discard;
		}
		bool eaten = false;
		unsigned payload = len - tcp_header_len;
		// A reader asleep in its receive call for at least this much, whose
		// context this is (the pre-queue or backlog run at its wake-up),
		// takes the payload straight into its buffer.
		if (tp->ucopy.task == current && tp->read_seq == tp->recv_next && payload <= static_cast<unsigned>(tp->ucopy.len) &&
		    sk->sk_lock.owned) {
			if (tcp_checksum_complete(skb)) {
				tcp_inc(TCP_MIB_INERRS);
				goto discard;
			}
			// The pre-queue run holds soft interrupts off; the backlog run
			// of release_sock does not.  Either way the copy, which may
			// fault the reader's pages in, runs with them on.
			bool bh_off = in_softirq();
			if (bh_off)
				local_bh_enable();
			int err = skb_copy_datagram_iovec(skb, static_cast<int>(tcp_header_len), tp->ucopy.iov,
				static_cast<int>(payload));
			if (bh_off)
				local_bh_disable();
			if (!err) {
				tp->ucopy.len -= static_cast<int>(payload);
				tp->read_seq += payload;
				eaten = true;
				tcp_rcv_space_adjust(sk);
				if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->recv_next == tp->window_announce_seq)
					tcp_store_ts_recent(tp);
				tcp_rcv_rtt_measure_ts(sk, skb);
				skb_pull(skb, tcp_header_len);
				tp->recv_next = TCP_SKB_CB(skb)->end_seq;
				ext_inc(LINUX_MIB_TCPHPHITSTOUSER);
			}
		}
		if (!eaten) {
			if (tcp_checksum_complete(skb)) {
				tcp_inc(TCP_MIB_INERRS);
				goto discard;
			}
			if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
			    tp->recv_next == tp->window_announce_seq)
				tcp_store_ts_recent(tp);
			tcp_rcv_rtt_measure_ts(sk, skb);
			if (atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->footprint) > sk->sk_rcvbuf)
				goto step5;
			ext_inc(LINUX_MIB_TCPHPHITS);
			skb_pull(skb, tcp_header_len);
			__skb_queue_tail(&sk->sk_receive_queue, skb);
			skb_set_owner_r(skb, sk);
			tp->recv_next = TCP_SKB_CB(skb)->end_seq;
		}
		tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->ack_seq != tp->send_unacked) {
			tcp_ack_process(sk, skb, FLAG_DATA);
			tcp_data_snd_check(sk);
			if (!tcp_ack_scheduled(sk))
				goto no_ack;
		}
		__tcp_ack_snd_check(sk, 0);
no_ack:
		if (eaten)
			__kfree_skb(skb);
		else
			sk->sk_data_ready(sk, 0);
		return 0;
	}
slow_path:
	if (len < th->doff * 4u || tcp_checksum_complete(skb)) {
		tcp_inc(TCP_MIB_INERRS);
		goto discard;
	}
	{
		int res = tcp_segment_validate(sk, skb, th, 1);
		if (res <= 0)
			return -res;
	}
step5:
	if (th->flags & TCPHDR_ACK)
		tcp_ack_process(sk, skb, FLAG_SLOWPATH);
	tcp_rcv_rtt_measure_ts(sk, skb);
	tcp_urg(sk, skb, th);
	tcp_data_queue(sk, skb);
	tcp_data_snd_check(sk);
	tcp_ack_snd_check(sk, 1);
	return 0;
discard:
	__kfree_skb(skb);
	return 0;
}

namespace {

void tcp_clear_options(tcp_options_received* rx_opt)
{
	rx_opt->tstamp_ok = 0;
	rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = 0;
	rx_opt->snd_wscale = 0;
}

int tcp_rcv_synsent_state_process(sock* sk, skbuff* skb, const tcphdr* th, unsigned len)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	int saved_clamp = tp->rx_opt.mss_clamp;
	tcp_parse_options(skb, &tp->rx_opt, 0);
	if (th->flags & TCPHDR_ACK) {
		if (TCP_SKB_CB(skb)->ack_seq != tp->send_next)
			goto reset_and_undo;
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		    !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, static_cast<u32>(jiffies))) {
			ext_inc(LINUX_MIB_PAWSACTIVE);
			goto reset_and_undo;
		}
		if (th->flags & TCPHDR_RST) {
			tcp_reset(sk);
			goto discard;
		}
		if (!(th->flags & TCPHDR_SYN))
			goto discard_and_undo;
		if ((tp->ecn_flags & 1) && (!(th->flags & TCPHDR_ECE) || (th->flags & TCPHDR_CWR)))
			tp->ecn_flags &= static_cast<u8>(~1);
		tp->window_update_seq = TCP_SKB_CB(skb)->seq;
		tcp_ack_process(sk, skb, FLAG_SLOWPATH);
		tp->recv_next = TCP_SKB_CB(skb)->seq + 1;
		tp->window_announce_seq = TCP_SKB_CB(skb)->seq + 1;
		tp->send_window = ntohs(th->window);
		tp->window_update_seq = TCP_SKB_CB(skb)->seq;
		if (!tp->rx_opt.wscale_ok) {
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			if (tp->window_clamp > 65535)
				tp->window_clamp = 65535;
		}
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tp->header_length = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
			tp->advertised_mss -= TCPOLEN_TSTAMP_ALIGNED;
			tcp_store_ts_recent(tp);
		} else {
			tp->header_length = sizeof(tcphdr);
		}
		if (tcp_is_sack(tp) && sysctl_tcp_fack)
			tp->rx_opt.sack_ok |= 2;
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tp->read_seq = tp->recv_next;
		tcp_set_state(sk, TCP_ESTABLISHED);
		icsk->af_ops->rebuild_header(sk);
		tcp_init_metrics(sk);
		tcp_ca_attach_default(sk);
		tp->last_send_time = static_cast<u32>(jiffies);
		tcp_init_buffer_space(sk);
		if (sock_flag(sk, SOCK_KEEPOPEN))
			inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
		if (!tp->rx_opt.snd_wscale)
			tcp_fast_path_on(tp, tp->send_window);
		else
			tp->fast_path_flags = 0;
		if (!sock_flag(sk, SOCK_DEAD)) {
			sk->sk_state_change(sk);
			if (sk->sk_socket)
				sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_OUT);
		}
		if (sk->sk_write_pending || icsk->accept_queue.defer_accept || icsk->pingpong) {
			tcp_schedule_ack(sk);
			icsk->last_recv_stamp = static_cast<u32>(jiffies);
			icsk->ato = TCP_ATO_MIN;
			tcp_incr_quickack(sk);
			tcp_quickack_enter(sk);
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
discard:
			__kfree_skb(skb);
			return 0;
		}
		tcp_send_bare_ack(sk);
		tcp_urg(sk, skb, th);
		__kfree_skb(skb);
		tcp_data_snd_check(sk);
		return 0;
	}
	if (th->flags & TCPHDR_RST)
		goto discard_and_undo;
	if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp &&
	    static_cast<s32>(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) > 0 &&
	    get_seconds() < tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS)
		goto discard_and_undo;
	if (th->flags & TCPHDR_SYN) {
		tcp_set_state(sk, TCP_SYN_RECV);
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tcp_store_ts_recent(tp);
			tp->header_length = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		} else {
			tp->header_length = sizeof(tcphdr);
		}
		tp->recv_next = TCP_SKB_CB(skb)->seq + 1;
		tp->window_announce_seq = TCP_SKB_CB(skb)->seq + 1;
		tp->send_window = ntohs(th->window);
		tp->max_send_window = tp->send_window;
		tp->window_update_seq = TCP_SKB_CB(skb)->seq;
		if ((tp->ecn_flags & 1) && !((th->flags & TCPHDR_ECE) && (th->flags & TCPHDR_CWR)))
			tp->ecn_flags &= static_cast<u8>(~1);
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		(void)tcp_send_synack(sk);
		goto discard;
	}
discard_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = static_cast<u16>(saved_clamp);
	goto discard;
reset_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = static_cast<u16>(saved_clamp);
	(void)len;
	return 1;
}

} // namespace

int tcp_rcv_state_process(sock* sk, skbuff* skb, tcphdr* th, unsigned len)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	int queued = 0;
	tp->rx_opt.saw_tstamp = 0;
	switch (sk->sk_state) {
	case TCP_CLOSE:
		goto discard;
	case TCP_LISTEN:
		if (th->flags & TCPHDR_ACK)
			return 1;
		if (th->flags & TCPHDR_RST)
			goto discard;
		if (th->flags & TCPHDR_SYN) {
			if (icsk->af_ops->conn_request(sk, skb) < 0)
				return 1;
			__kfree_skb(skb);
			return 0;
		}
		goto discard;
	case TCP_SYN_SENT:
		queued = tcp_rcv_synsent_state_process(sk, skb, th, len);
		if (queued >= 0)
			return queued;
		return 0;
	}
	{
		int res = tcp_segment_validate(sk, skb, th, 0);
		if (res <= 0)
			return -res;
	}
	if (th->flags & TCPHDR_ACK) {
		int acceptable = tcp_ack_process(sk, skb, FLAG_SLOWPATH) > 0;
		switch (sk->sk_state) {
		case TCP_SYN_RECV:
			if (!acceptable)
				return 1;
			tp->read_seq = tp->recv_next;
			tcp_set_state(sk, TCP_ESTABLISHED);
			sk->sk_state_change(sk);
			if (sk->sk_socket)
				sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_OUT);
			tp->send_unacked = TCP_SKB_CB(skb)->ack_seq;
			tp->send_window = static_cast<u32>(ntohs(th->window)) << tp->rx_opt.snd_wscale;
			tp->window_update_seq = TCP_SKB_CB(skb)->seq;
			if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && !tp->srtt)
				tcp_rtt_sample(sk, static_cast<u32>(jiffies) - tp->rx_opt.rcv_tsecr);
			if (tp->rx_opt.tstamp_ok)
				tp->advertised_mss -= TCPOLEN_TSTAMP_ALIGNED;
			icsk->af_ops->rebuild_header(sk);
			tcp_init_metrics(sk);
			tcp_ca_attach_default(sk);
			tp->last_send_time = static_cast<u32>(jiffies);
			tcp_mtup_init(sk);
			tcp_initialize_rcv_mss(sk);
			tcp_init_buffer_space(sk);
			tcp_fast_path_on(tp, tp->send_window >> tp->rx_opt.snd_wscale);
			break;
		case TCP_FIN_WAIT1:
			if (tp->send_unacked == tp->queued_seq_end) {
				tcp_set_state(sk, TCP_FIN_WAIT2);
				sk->sk_shutdown |= SEND_SHUTDOWN;
				if (sk->sk_dst_cache)
					dst_confirm(sk->sk_dst_cache);
				if (!sock_flag(sk, SOCK_DEAD)) {
					sk->sk_state_change(sk);
				} else {
					if (tp->fin_wait2_timeout < 0 ||
					    (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
						    after(TCP_SKB_CB(skb)->end_seq - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->recv_next))) {
						tcp_done(sk);
						ext_inc(LINUX_MIB_TCPABORTONDATA);
						return 1;
					}
					int t = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : sysctl_tcp_fin_timeout;
					int rto3 = static_cast<int>((icsk->rto << 2) - (icsk->rto >> 1));
					if (t < rto3)
						t = rto3;
					if (t > static_cast<int>(TCP_TIMEWAIT_LEN)) {
						inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(t - TCP_TIMEWAIT_LEN));
					} else if ((th->flags & TCPHDR_FIN) || sk->sk_lock.owned) {
						inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(t));
					} else {
						tcp_enter_time_wait(sk, TCP_FIN_WAIT2, t);
						goto discard;
					}
				}
			}
			break;
		case TCP_CLOSING:
			if (tp->send_unacked == tp->queued_seq_end) {
				tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
				goto discard;
			}
			break;
		case TCP_LAST_ACK:
			if (tp->send_unacked == tp->queued_seq_end) {
				tcp_update_metrics(sk);
				tcp_done(sk);
				goto discard;
			}
			break;
		}
	} else {
		goto discard;
	}
	tcp_urg(sk, skb, th);
	switch (sk->sk_state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		if (!before(TCP_SKB_CB(skb)->seq, tp->recv_next))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		if ((sk->sk_shutdown & RCV_SHUTDOWN) && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
		    after(TCP_SKB_CB(skb)->end_seq - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->recv_next)) {
			ext_inc(LINUX_MIB_TCPABORTONDATA);
			tcp_reset(sk);
			return 1;
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_queue(sk, skb);
		queued = 1;
		break;
	}
	if (sk->sk_state != TCP_CLOSE) {
		tcp_data_snd_check(sk);
		tcp_ack_snd_check(sk, 1);
	}
	if (!queued) {
discard:
		__kfree_skb(skb);
	}
	return 0;
}
