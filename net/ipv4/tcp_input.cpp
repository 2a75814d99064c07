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

// Turns each arriving segment into changes of its connection. tcp_rcv_established handles the
// established state and tcp_rcv_state_process the others; ACK, urgent data and payload are taken
// in that order. tcp_ack_process moves the send window, tags SACKed segments, frees the
// acknowledged head of the write queue and then lets F-RTO and the congestion step choose the
// window and what to resend. tcp_data_queue puts payload on the receive queue or the sorted
// out-of-order queue. The counts sent_segs, sacked_segs, lost_segs, retrans_segs and fack_segs
// mirror the sack_tags of the buffers before sk_send_head, so a tag and its count have to change
// together.
u32 tcp_highest_sack_seq(const tcp_conn_sock* tp)
{
	// With nothing SACKed the result is snd_una, so a test like before(seq, highest) is false for
	// a segment at or above snd_una and no reordering is read into it.
	if (!tp->sacked_segs)
		return tp->snd_una;
	// highest_sacked is the buffer after the last SACKed one, as sack_tag_segment stores the
	// successor. Without a successor the SACKed data is taken to reach snd_nxt.
	if (!tp->highest_sacked)
		return tp->snd_nxt;
	return TCP_SKB_CB(tp->highest_sacked)->seq;
}

namespace {

// Result flags of one ACK.
constexpr int FLAG_DATA = 0x01, FLAG_WIN_UPDATE = 0x02, FLAG_DATA_ACKED = 0x04, FLAG_RETRANS_DATA_ACKED = 0x08,
	FLAG_SYN_ACKED = 0x10, FLAG_DATA_SACKED = 0x20, FLAG_ECE = 0x40, FLAG_DATA_LOST = 0x80, FLAG_SLOWPATH = 0x100,
	FLAG_ONLY_ORIG_SACKED = 0x200, FLAG_SND_UNA_ADVANCED = 0x400, FLAG_DSACKING_ACK = 0x800,
	FLAG_NONHEAD_RETRANS_ACKED = 0x1000, FLAG_SACK_RENEGING = 0x2000;
constexpr int FLAG_ACKED = FLAG_DATA_ACKED | FLAG_SYN_ACKED;
// An ACK with one of these flags is not counted as a duplicate: it brought data, changed the
// window or acknowledged something new.
constexpr int FLAG_NOT_DUP = FLAG_DATA | FLAG_WIN_UPDATE | FLAG_ACKED;
// These send an ACK through tcp_congestion_state_step even while ca_state is Open.
constexpr int FLAG_CA_ALERT = FLAG_DATA_SACKED | FLAG_ECE;
constexpr int FLAG_FORWARD_PROGRESS = FLAG_ACKED | FLAG_DATA_SACKED;
// Progress in the wide sense, including a D-SACK. tcp_cwnd_ratehalve lets the window shrink on
// such ACKs, and F-RTO uses the mask to tell ACKs that say something from those that do not.
constexpr int FLAG_ANY_PROGRESS_MASK = FLAG_FORWARD_PROGRESS | FLAG_SND_UNA_ADVANCED | FLAG_DSACKING_ACK;

inline void ext_inc(unsigned idx) { snmp_inc(&ipv4_mib.ext, idx); }
inline void tcp_inc(unsigned idx) { snmp_inc(&ipv4_mib.tcp, idx); }

// Reads byte by byte, so an option may start at an odd address. The first byte is widened to u32
// before its shift, because a value of 128 or more shifted by 24 does not fit an int.
u32 get_be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

int tcp_win_space(int s) { return tcp_win_from_space(s, sysctl_tcp_adv_win_scale); }

void tcp_ack_snd_check(sock* sk, int ofo_possible);

// Grants enough immediate ACKs for one per two segments over the whole receive window: rcv_wnd
// 14600 with receive_mss 1460 gives 5. Credit already higher is kept, the least grant is 2 and the
// cap applies before the cast to u8. receive_mss must not be zero here.
void tcp_incr_quickack(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	u32 quickacks = tcp_sk(sk)->rcv_wnd / (2 * icsk->receive_mss);
	if (quickacks == 0)
		quickacks = 2;
	if (quickacks > icsk->quick_acks)
		icsk->quick_acks = static_cast<u8>(quickacks < TCP_MAX_QUICKACKS ? quickacks : TCP_MAX_QUICKACKS);
}

// Three changes that work as one: tcp_in_quickack_mode wants credit and a clear interactive flag,
// so refilling the credit alone would not bring immediate ACKs, and ack_delay goes back to its
// least value for the delayed ACKs that follow.
void tcp_quickack_enter(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_incr_quickack(sk);
	icsk->interactive = 0;
	icsk->ack_delay = TCP_ATO_MIN;
}

bool tcp_in_quickack_mode(const sock* sk)
{
	const inet_connection_sock* icsk = inet_csk(sk);
	return icsk->quick_acks && !icsk->interactive;
}

// Notes that an ACK is owed. tcp_ack_snd_check returns at once when this bit is clear, so a path
// that needs an answer has to set it first.
void tcp_schedule_ack(sock* sk) { inet_csk(sk)->ack_pending |= ICSK_ACK_SCHED; }
bool tcp_ack_scheduled(const sock* sk) { return inet_csk(sk)->ack_pending & ICSK_ACK_SCHED; }

// The time is kept in seconds and not in jiffies because the PAWS tests compare it with an age of
// 24 days.
void tcp_store_ts_recent(tcp_conn_sock* tp)
{
	tp->rx_opts.ts_recent = tp->rx_opts.tsval_rcvd;
	tp->rx_opts.ts_recent_time = static_cast<u32>(get_seconds());
}

// A stamp is stored only from a segment that starts at or before win_update_seq. A later segment
// must not replace it while an earlier one waits for its ACK, or the echoed stamp would hide the
// delay from the sender's RTT measurement.
void tcp_replace_ts_recent(tcp_conn_sock* tp, u32 seq)
{
	if (tp->rx_opts.saw_ts && !after(seq, tp->win_update_seq)) {
		// The signed difference survives the wrap of the stamp clock: a stored 0xFFFFFFF0 and a
		// received 0x10 differ by -32, so the received one counts as newer. After 24 days the
		// comparison means nothing any more and the new stamp is taken whatever its value.
		if (static_cast<s32>(tp->rx_opts.ts_recent - tp->rx_opts.tsval_rcvd) <= 0 ||
		    get_seconds() >= tp->rx_opts.ts_recent_time + TCP_PAWS_24DAYS)
			tcp_store_ts_recent(tp);
	}
}

// Receiver-side RTT and buffer tuning ------------------------------------------------

void tcp_rcv_rtt_update(tcp_conn_sock* tp, u32 sample, int win_dep)
{
	s32 m = static_cast<s32>(sample);
	// rtt holds eight times the smoothed time in jiffies, and zero means no sample yet. A time
	// stamp sample moves it by an eighth of the error: rtt 80 (10 jiffies) and a sample of 18 give
	// 80 + 8 = 88, which is 11.
	if (tp->rcv_rtt.rtt != 0) {
		if (!win_dep) {
			m -= static_cast<s32>(tp->rcv_rtt.rtt >> 3);
			tp->rcv_rtt.rtt += static_cast<u32>(m);
		} else if (m < static_cast<s32>(tp->rcv_rtt.rtt)) {
			tp->rcv_rtt.rtt = static_cast<u32>(m) << 3;
		}
	} else {
		tp->rcv_rtt.rtt = static_cast<u32>(m) << 3;
	}
}

// Times how long a full receive window takes to arrive. The end of the current window is noted,
// and when rcv_nxt reaches it the elapsed jiffies become a sample. This works without time stamps,
// though a slow sender makes the sample longer than the real round trip.
void tcp_rcv_rtt_measure(tcp_conn_sock* tp)
{
	if (tp->rcv_rtt.time == 0)
		goto new_measure;
	if (before(tp->rcv_nxt, tp->rcv_rtt.seq))
		return;
	{
		u32 m = static_cast<u32>(jiffies) - tp->rcv_rtt.time;
		// A sample of 0 jiffies is raised to 1, because a stored rtt of 0 would read as "no
		// estimate" and switch off tcp_rcvbuf_autotune.
		tcp_rcv_rtt_update(tp, m ? m : 1, 1);
	}
new_measure:
	tp->rcv_rtt.seq = tp->rcv_nxt + tp->rcv_wnd;
	tp->rcv_rtt.time = static_cast<u32>(jiffies);
}

// Takes a sample from the echoed stamp, and only from segments of at least receive_mss: a short
// one may have waited at the sender for more data. The subtraction requires that the stamps this
// host sends come from jiffies.
void tcp_rcv_rtt_measure_ts(sock* sk, const skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->rx_opts.tsecr_rcvd &&
	    TCP_SKB_CB(skb)->seq_end - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->receive_mss) {
		u32 m = static_cast<u32>(jiffies) - tp->rx_opts.tsecr_rcvd;
		tcp_rcv_rtt_update(tp, m ? m : 1, 0);
	}
}

// Raises rcv_window_target as data arrives, up to rcv_window_max. Growth depends on how well the
// buffers are filled: a small payload in a large buffer uses up sk_rcvbuf faster than the
// advertised window suggests. Nothing grows under memory pressure.
void tcp_grow_window(sock* sk, const skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->rcv_window_target < tp->rcv_window_max &&
	    static_cast<int>(tp->rcv_window_target) < tcp_space(sk) && !tcp_memory_pressure) {
		int incr;
		// The share of the footprint that may count as window is no larger than the payload, so
		// such segments fill the advertised window before they fill the memory. The target may
		// grow by two full segments.
		if (tcp_win_space(static_cast<int>(skb->footprint)) <= static_cast<int>(skb->len)) {
			incr = 2 * tp->adv_mss;
		} else {
			int truesize = tcp_win_space(static_cast<int>(skb->footprint)) >> 1;
			int window = tcp_win_space(sysctl_tcp_rmem[2]) >> 1;
			incr = 0;
			// A badly filled buffer may still let the window grow while it is small. With a share
			// of 3000 and a payload of 400, truesize goes 1500, 750, 375, and window is halved
			// along with it, so growth is allowed only up to an eighth of the largest window
			// space.
			while (static_cast<int>(tp->rcv_window_target) <= window) {
				if (truesize <= static_cast<int>(skb->len)) {
					incr = 2 * inet_csk(sk)->receive_mss;
					break;
				}
				truesize >>= 1;
				window >>= 1;
			}
		}
		if (incr) {
			tp->rcv_window_target += static_cast<u32>(incr);
			if (tp->rcv_window_target > tp->rcv_window_max)
				tp->rcv_window_target = tp->rcv_window_max;
			// Leaves at least one quick ACK, so that the larger window soon reaches the sender.
			inet_csk(sk)->quick_acks |= 1;
		}
	}
}

// Estimates the segment size the peer uses, which drives ACK timing. A larger payload raises the
// estimate at once, while a smaller size must come twice in a row to lower it. skb->data must
// already stand after the TCP header, as the length below is measured back from it.
void tcp_measure_rcv_mss(sock* sk, const skbuff* skb)
{
	inet_connection_sock* icsk = inet_csk(sk);
	u32 len = skb->len;
	if (len >= icsk->receive_mss) {
		icsk->receive_mss = static_cast<u16>(len);
		return;
	}
	// Small segments: a run of equal sizes is the peer's real segment size.
	len += static_cast<u32>(skb->data - skb->transport_header);
	// len now includes the header. Sizes under the default MSS are considered only without FIN,
	// SYN, PSH or URG, since a flagged segment may be short merely because it ends a write.
	if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
	    (len >= TCP_MIN_MSS + sizeof(tcphdr) &&
		    !(tcp_hdr(skb)->flags & (TCPHDR_FIN | TCPHDR_SYN | TCPHDR_PSH | TCPHDR_URG)))) {
		len -= tcp_sk(sk)->hdr_len;
		u16 previous = icsk->last_segment_size;
		icsk->last_segment_size = static_cast<u16>(len);
		// With an estimate of 1460, one segment of 536 bytes is just remembered; a second one of
		// 536 sets receive_mss to 536.
		if (len == previous) {
			icsk->receive_mss = static_cast<u16>(len);
			return;
		}
	}
	// The first small segment sets PUSHED and another one adds PUSHED2, so the two marks tell a
	// single small segment from repeated ones.
	if (icsk->ack_pending & ICSK_ACK_PUSHED)
		icsk->ack_pending |= ICSK_ACK_PUSHED2;
	icsk->ack_pending |= ICSK_ACK_PUSHED;
}

// Runs once for each accepted segment with payload, after its header was pulled. It marks an ACK
// as owed, updates the size and RTT estimates and adapts ack_delay to the gap between segments.
void tcp_data_received_event(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_schedule_ack(sk);
	tcp_measure_rcv_mss(sk, skb);
	tcp_rcv_rtt_measure(tp);
	u32 now = static_cast<u32>(jiffies);
	// A zero ack_delay marks the first data of the connection. The sender is then probably in slow
	// start and needs ACKs quickly to open its window, hence the quick ACK credit.
	if (!icsk->ack_delay) {
		tcp_incr_quickack(sk);
		icsk->ack_delay = TCP_ATO_MIN;
	} else {
		s32 m = static_cast<s32>(now - icsk->last_receive_time);
		if (m <= static_cast<s32>(TCP_ATO_MIN / 2)) {
			icsk->ack_delay = (icsk->ack_delay >> 1) + TCP_ATO_MIN / 2;
		} else if (m < static_cast<s32>(icsk->ack_delay)) {
			// Half the old delay plus the gap: 40 jiffies and a gap of 30 give 50, limited by rto.
			// A gap between ack_delay and rto leaves the delay as it is.
			icsk->ack_delay = (icsk->ack_delay >> 1) + static_cast<u32>(m);
			if (icsk->ack_delay > icsk->rto)
				icsk->ack_delay = icsk->rto;
		} else if (m > static_cast<s32>(icsk->rto)) {
			// After a silence longer than rto the sender has probably gone back to a small window,
			// so it gets quick ACKs again. The pause is also used to hand unused memory back.
			tcp_incr_quickack(sk);
			if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
				__sk_mem_reclaim(sk);
		}
	}
	icsk->last_receive_time = now;
	if (tp->ecn_state & 1) {
		u8 ecn = TCP_SKB_CB(skb)->tcp_segment_flags & 3;
		if (ecn == 3)
			tp->ecn_state |= 4;
		else if (ecn == 0)
			tcp_quickack_enter(sk);
	}
	if (skb->len >= 128)
		tcp_grow_window(sk, skb);
}

// Makes room for at least four full-sized segments, within sysctl_tcp_rmem[2]. rcvmem is the
// memory one such segment occupies, found by walking upward in steps of 128 until the window share
// of that memory reaches adv_mss.
void tcp_fixup_rcvbuf(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	int rcvmem = tp->adv_mss + MAX_TCP_HEADER + 16 + static_cast<int>(sizeof(skbuff));
	// The smallest rcvmem on this 128-byte grid whose window holds an MSS.
	// A space s holds it when s - s/2^k (rounded down) reaches the MSS,
	// so a point more than 3 bytes below the memory an MSS needs (need,
	// rounded down) cannot hold it: the walk starts at the last grid point
	// there (on a 16 KiB loopback MSS it took some forty steps per
	// connection from the first point, two or three from 256 below).
	int scale = sysctl_tcp_adv_win_scale;
	// The range check keeps both shifts below inside the width of a long, and a zero scale goes to
	// the second branch, where it cannot produce a division by zero.
	if (scale > -16 && scale < 16) {
		// Example with scale 2 and an MSS of 1460: need is 1460 * 4 / 3 = 1946, and 1946 less a
		// quarter (486) is 1460.
		long need = scale > 0 ? static_cast<long>(tp->adv_mss) * (1L << scale) / ((1L << scale) - 1)
				      : static_cast<long>(tp->adv_mss) << -scale;
		// The jump is a whole multiple of 128, so the walk stays on its grid and ends at the same
		// point as it would from the start.
		if (need - 3 > rcvmem)
			rcvmem += static_cast<int>((need - 3 - rcvmem) / 128) * 128;
	}
	while (tcp_win_space(rcvmem) < tp->adv_mss)
		rcvmem += 128;
	if (sk->sk_rcvbuf < 4 * rcvmem)
		sk->sk_rcvbuf = 4 * rcvmem < sysctl_tcp_rmem[2] ? 4 * rcvmem : sysctl_tcp_rmem[2];
}

// Sending side: RTT and congestion -------------------------------------------------------

void tcp_set_rto(sock* sk)
{
	// srtt is kept eightfold and rttvar is added whole: srtt 800 and rttvar 50 give an rto of 150
	// jiffies. Only the upper limit is applied here; the lower one comes from rttvar, which
	// tcp_rtt_sample holds at tcp_rto_min or above.
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 rto = (tp->srtt >> 3) + tp->rttvar;
	inet_csk(sk)->rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
}

// A route's minimum counts only when the metric is locked; an unlocked value is ignored in favour
// of TCP_RTO_MIN.
u32 tcp_rto_min(const sock* sk)
{
	dst* d = sk->sk_dst_cache;
	if (d && dst_metric_locked(d, RTAX_RTO_MIN))
		return dst_metric(d, RTAX_RTO_MIN);
	return TCP_RTO_MIN;
}

// Metric numbers start at 1 and the array at 0, so a metric of 0 must not be passed.
void tcp_metric_set(dst* d, unsigned metric, u32 value) { d->metrics[metric - 1] = value; }

// Growth is refused in Recovery and CWR, where tcp_cwnd_ratehalve is steering the window down.
// Loss is not in the mask, because the window has to grow again after a timeout. An ECE echo
// blocks growth once cwnd has reached ssthresh.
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

// Limits cwnd to what is in flight plus the reordering allowance, so that one ACK covering many
// segments does not release a burst. With 4 in flight, a metric of 3 and cwnd 20 the result is 7;
// a smaller cwnd is left alone.
void tcp_moderate_cwnd(tcp_conn_sock* tp)
{
	u32 lim = tcp_packets_in_flight(tp) + tp->reorder_metric;
	if (tp->cwnd > lim)
		tp->cwnd = lim;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
}

// Takes one segment off cwnd for every second ACK, so a window shrinks over about a round trip
// while sending goes on. Pure window updates do not count. The floor is the algorithm's
// min_window, or ssthresh when it has none.
void tcp_cwnd_ratehalve(sock* sk, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 decr = tp->cwnd_count + 1;
	if ((flag & (FLAG_ANY_PROGRESS_MASK)) || (tcp_is_reno(tp) && !(flag & FLAG_NOT_DUP))) {
		// cwnd_count carries the odd ACK over: from 0 the first ACK stores 1 and takes nothing,
		// the second makes decr 2, stores 0 and takes one segment. That is why entering CWR or
		// Recovery sets cwnd_count to 0.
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

// Restores the window after a reduction that proved needless. undo_ssthresh of 0 means that
// nothing may be restored, and cwnd is then lifted to ssthresh at most. With undo 0, the partial
// undo, the old ssthresh stays lowered.
void tcp_cwnd_undo(sock* sk, int undo)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->undo_ssthresh) {
		const tcp_cc_ops* ops = inet_csk(sk)->ca_ops;
		if (ops->undo_window)
			tp->cwnd = ops->undo_window(sk);
		else if (tp->cwnd < tp->ssthresh << 1)
			tp->cwnd = tp->ssthresh << 1;
		if (undo && tp->undo_ssthresh > tp->ssthresh) {
			tp->ssthresh = tp->undo_ssthresh;
			tp->ecn_state &= static_cast<u8>(~4);
		}
	} else if (tp->cwnd < tp->ssthresh) {
		tp->cwnd = tp->ssthresh;
	}
	// The restored cwnd may lie far above the flight, so it is moderated in the same step;
	// otherwise the next transmission could be one large burst.
	tcp_moderate_cwnd(tp);
}

// True when the ACK can only answer an original transmission. With the first retransmission at
// time 1040, an echoed stamp of 1000 belongs to a segment sent before it, so the original arrived.
// No recorded retransmission also counts as delayed.
bool tcp_packet_delayed(const tcp_conn_sock* tp)
{
	return !tp->first_retrans_time ||
	       (tp->rx_opts.saw_ts && tp->rx_opts.tsecr_rcvd && before(tp->rx_opts.tsecr_rcvd, tp->first_retrans_time));
}

// undo_seq of zero means that no episode may be undone. Otherwise either each retransmission was
// reported as a duplicate, which brings undo_retrans_segs to 0, or the time stamps show that the
// originals were merely late.
bool tcp_may_undo(const tcp_conn_sock* tp) { return tp->undo_seq && (!tp->undo_retrans_segs || tcp_packet_delayed(tp)); }

void tcp_complete_cwr(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->cwnd > tp->ssthresh)
		tp->cwnd = tp->ssthresh;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

// Picks Disorder while something is SACKed, lost, retransmitted or still undoable, else Open.
// recovery_seq is set just on a change of state, so the end of an episode does not move away with
// each further ACK.
void tcp_open_or_disorder(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u8 state = TCP_CA_Open;
	if (tcp_left_out(tp) || tp->retrans_segs || tp->undo_seq)
		state = TCP_CA_Disorder;
	if (inet_csk(sk)->ca_state != state) {
		tcp_ca_set_state(sk, state);
		tp->recovery_seq = tp->snd_nxt;
	}
}

void tcp_try_to_open(sock* sk, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	// The time of the first retransmission is kept while F-RTO runs or retransmissions are out,
	// since tcp_packet_delayed still needs it to judge later ACKs.
	if (!tp->frto_step && !tp->retrans_segs)
		tp->first_retrans_time = 0;
	if (flag & FLAG_ECE)
		tcp_cwr_enter(sk, 1);
	// tcp_cwr_enter may have changed the state just above, so it is read again; the ACK that
	// carried the ECE then already takes part in the rate halving.
	if (inet_csk(sk)->ca_state != TCP_CA_CWR) {
		tcp_open_or_disorder(sk);
		tcp_moderate_cwnd(tp);
	} else {
		tcp_cwnd_ratehalve(sk, flag);
	}
}

// Undo when the episode proves unnecessary; 1 keeps the state (Reno).
int tcp_recovery_undo_try(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tcp_may_undo(tp)) {
		tcp_cwnd_undo(sk, 1);
		ext_inc(inet_csk(sk)->ca_state == TCP_CA_Loss ? LINUX_MIB_TCPLOSSUNDO : LINUX_MIB_TCPFULLUNDO);
		tp->undo_seq = 0;
	}
	// Without SACK, duplicate ACKs for old retransmissions may still arrive while snd_una stands
	// exactly at recovery_seq. Leaving the state now could take them for a new loss, so it is kept
	// until an ACK goes beyond that point; 1 tells the caller to stop.
	if (tp->snd_una == tp->recovery_seq && tcp_is_reno(tp)) {
		tcp_moderate_cwnd(tp);
		return 1;
	}
	tcp_ca_set_state(sk, TCP_CA_Open);
	return 0;
}

// D-SACKs have reported each retransmission of the episode as a duplicate, so nothing had been
// lost and the whole reduction is taken back.
void tcp_try_undo_dsack(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->undo_seq && !tp->undo_retrans_segs) {
		tcp_cwnd_undo(sk, 1);
		tp->undo_seq = 0;
		ext_inc(LINUX_MIB_TCPDSACKUNDO);
	}
}

// Undoes a timeout found needless. The LOST tags, lost_segs and the hints are cleared together,
// because a count without tags, or a hint into a list that no longer has lost segments, would
// mislead the retransmission code.
bool tcp_try_undo_loss(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!tcp_may_undo(tp))
		return false;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb))
		TCP_SKB_CB(skb)->sack_tags &= static_cast<u8>(~TCPCB_LOST);
	tp->lost_hint = tp->retrans_hint = tp->timeout_hint = nullptr;
	tp->lost_segs = 0;
	tcp_cwnd_undo(sk, 1);
	ext_inc(LINUX_MIB_TCPLOSSUNDO);
	inet_csk(sk)->retransmits = 0;
	tp->undo_seq = 0;
	// Reno stays in Loss here until snd_una passes recovery_seq. tcp_congestion_state_step tests
	// the state after this call for just that reason.
	if (tcp_is_sack(tp))
		tcp_ca_set_state(sk, TCP_CA_Open);
	return true;
}

// Raises the reordering estimate, which is also the number of duplicate ACKs tolerated before
// recovery; smaller values are ignored. The cap of 127 fits the u8 field.
void tcp_reorder_update(sock* sk, u32 metric, int ts)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (metric > tp->reorder_metric) {
		tp->reorder_metric = static_cast<u8>(metric < 127 ? metric : 127);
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
		// Turns off the mode that tcp_rcv_synsent_state_process enables for sysctl_tcp_fack: it
		// takes holes below the highest SACK for losses, which reordering disproves. This comes
		// last, because the counter choice and the hint reset above still test the old mode.
		tp->rx_opts.sack_mode &= static_cast<u16>(~2u);
	}
}

// Without SACK, sacked_segs is just a count of duplicate ACKs, and at least one segment must be
// missing to cause them. With 10 sent and 10 counted, the count is cut to 9 and the surplus is
// read as reordering of 10 plus addend.
void tcp_check_reno_reordering(sock* sk, u32 addend)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 holes = tp->lost_segs > 1 ? tp->lost_segs : 1;
	if (holes > tp->sent_segs)
		holes = tp->sent_segs;
	if (tp->sacked_segs + holes > tp->sent_segs) {
		tp->sacked_segs = tp->sent_segs - holes;
		tcp_reorder_update(sk, tp->sent_segs + addend, 0);
	}
}

void reno_dupack_count(sock* sk)
{
	tcp_sk(sk)->sacked_segs++;
	tcp_check_reno_reordering(sk, 0);
}

u32 tcp_fackets_out(const tcp_conn_sock* tp)
{
	return tcp_is_reno(tp) ? tp->sacked_segs + 1 : tp->fack_segs;
}
// The number compared with reorder_metric. The extra one stands for the hole itself: three SACKed
// segments give 4, which exceeds a metric of 3, the familiar three duplicate ACKs. The FACK count
// already includes holes.
u32 tcp_dupack_heuristics(const tcp_conn_sock* tp)
{
	return tcp_is_fack(tp) ? tp->fack_segs : tp->sacked_segs + 1;
}

// The sent_segs test comes first because the head's control block is read without a null check;
// with segments outstanding the queue has a head.
bool tcp_head_timedout(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	return tp->sent_segs &&
	       static_cast<s32>(static_cast<u32>(jiffies) - TCP_SKB_CB(tcp_write_queue_head(sk))->sent_time) >
		       static_cast<s32>(inet_csk(sk)->rto);
}

// Decides whether losses are plausible enough to enter Recovery. While F-RTO is undecided the
// answer is no, because its next ACKs settle the question.
bool tcp_time_to_recover(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->frto_step)
		return false;
	if (tp->lost_segs)
		return true;
	if (tcp_dupack_heuristics(tp) > tp->reorder_metric)
		return true;
	if (tcp_is_fack(tp) && tcp_head_timedout(sk))
		return true;
	u32 packets_out = tp->sent_segs;
	u32 half = packets_out / 2 > static_cast<u32>(sysctl_tcp_reordering) ? packets_out / 2
										  : static_cast<u32>(sysctl_tcp_reordering);
	// A small flight cannot produce enough duplicate ACKs. With sysctl_tcp_reordering 3, a metric
	// of 6, 5 sent and 3 SACKed, half is 3 and recovery starts, provided no new segment can be
	// sent that would bring further ACKs.
	if (packets_out <= tp->reorder_metric && tp->sacked_segs >= half && !tcp_head_sendable(sk))
		return true;
	return false;
}

// Tags one segment lost and counts it once: a segment already LOST or SACKed is skipped, so
// callers may walk the same range repeatedly. A segment below retrans_hint pulls the hint back, or
// it would lie outside the stretch still to be resent.
void tcp_mark_lost(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!(TCP_SKB_CB(skb)->sack_tags & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		// retrans_high_seq is the end of the highest lost segment. When no loss is counted its old
		// value is stale and is replaced whatever it was.
		if (!tp->lost_segs || after(TCP_SKB_CB(skb)->seq_end, tp->retrans_high_seq))
			tp->retrans_high_seq = TCP_SKB_CB(skb)->seq_end;
		TCP_SKB_CB(skb)->sack_tags |= TCPCB_LOST;
		tp->lost_segs += tcp_skb_pcount(skb);
		if (tp->retrans_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retrans_hint)->seq))
			tp->retrans_hint = skb;
	}
}

// Marks up to packets segments lost from the head.
void tcp_mark_head_lost(sock* sk, u32 packets)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	WARN_ON(packets > tp->sent_segs);
	u32 cnt = 0;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head;
		skb = tcp_write_queue_next(sk, skb)) {
		// Data sent after the episode began is not judged by the episode's evidence.
		if (after(TCP_SKB_CB(skb)->seq_end, tp->recovery_seq))
			break;
		u32 oldcnt = cnt;
		// FACK and Reno count each segment, plain SACK only the SACKed ones. For hole, S, hole, S,
		// hole, S, S, S with a metric of 3, packets is 5 - 3 = 2: the count passes 2 at the third
		// S, so all three holes are marked, each with at least three SACKed segments above it.
		if (tcp_is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_ACKED))
			cnt += tcp_skb_pcount(skb);
		if (cnt > packets) {
			// A buffer of several segments can carry the count past the limit. With SACK it is
			// left unmarked; Reno still marks it when the limit was not reached before it.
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
		// fack_segs 8 with a metric of 3 marks the first 5 segments of the queue; tcp_mark_lost
		// skips those that are SACKed. At least one is asked for, so recovery has something to
		// resend.
		int lost = static_cast<int>(tp->fack_segs) - tp->reorder_metric;
		tcp_mark_head_lost(sk, static_cast<u32>(lost > 0 ? lost : 1));
	} else {
		// With plain SACK the figure may be zero or negative, and then nothing is marked. On entry
		// into Recovery fast_rexmit is 1 and forces at least one.
		int sacked_upto = static_cast<int>(tp->sacked_segs) - tp->reorder_metric;
		if (sacked_upto < fast_rexmit)
			sacked_upto = fast_rexmit;
		if (sacked_upto > 0)
			tcp_mark_head_lost(sk, static_cast<u32>(sacked_upto));
	}
	// With FACK, segments older than rto are lost too, even without SACKs above them. timeout_hint
	// remembers the first one still young enough, so the next call does not walk the marked part
	// again.
	if (tcp_is_fack(tp) && tcp_head_timedout(sk)) {
		for (skbuff* skb = tp->timeout_hint ? tp->timeout_hint : tcp_write_queue_head(sk);
			skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
			if (static_cast<s32>(static_cast<u32>(jiffies) - TCP_SKB_CB(skb)->sent_time) <=
			    static_cast<s32>(inet_csk(sk)->rto)) {
				tp->timeout_hint = skb;
				break;
			}
			tcp_mark_lost(sk, skb);
		}
	}
}

// The congestion state machine, after an ACK that is not plainly good.
void tcp_congestion_state_step(sock* sk, u32 pkts_acked, int flag)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	// A duplicate ACK moves neither snd_una nor the window and carries no data. The flags have to
	// be complete before this call, as the decisions below rest on them.
	bool is_dupack = !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP));
	bool do_lost = is_dupack || ((flag & FLAG_DATA_SACKED) && tcp_fackets_out(tp) > tp->reorder_metric);
	int fast_rexmit = 0;
	if (WARN_ON(!tp->sent_segs && tp->sacked_segs))
		tp->sacked_segs = 0;
	if (WARN_ON(!tp->sacked_segs && tp->fack_segs))
		tp->fack_segs = 0;
	// The network itself reports congestion, so the reduction is justified and must not be undone
	// later.
	if (flag & FLAG_ECE)
		tp->undo_ssthresh = 0;
	// The head was SACKed earlier but the cumulative ACK stops short of it, so the peer has
	// dropped data it once reported. The SACK state is thrown away, everything counts as lost, and
	// the head goes out at once with the timer restarted.
	if (flag & FLAG_SACK_RENEGING) {
		ext_inc(LINUX_MIB_TCPSACKRENEGING);
		tcp_loss_enter(sk, 1);
		icsk->retransmits++;
		(void)tcp_retransmit_one(sk, tcp_write_queue_head(sk));
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
		return;
	}
	if (tcp_is_fack(tp) && (flag & FLAG_DATA_LOST) && before(tp->snd_una, tp->recovery_seq) &&
	    icsk->ca_state != TCP_CA_Open && tp->fack_segs > tp->reorder_metric) {
		tcp_mark_head_lost(sk, tp->fack_segs - tp->reorder_metric);
		ext_inc(LINUX_MIB_TCPLOSS);
	}
	if (icsk->ca_state == TCP_CA_Open) {
		WARN_ON(tp->retrans_segs != 0);
		tp->first_retrans_time = 0;
	} else if (!before(tp->snd_una, tp->recovery_seq)) {
		// The episode ends when snd_una reaches recovery_seq, the value of snd_nxt at its start:
		// all that was in flight then has been acknowledged.
		switch (icsk->ca_state) {
		case TCP_CA_Loss:
			icsk->retransmits = 0;
			if (tcp_recovery_undo_try(sk))
				return;
			break;
		case TCP_CA_CWR:
			// CWR wants an ACK beyond recovery_seq and not just up to it, so the state is kept at
			// the exact boundary.
			if (tp->snd_una != tp->recovery_seq) {
				tcp_complete_cwr(sk);
				tcp_ca_set_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Disorder:
			tcp_try_undo_dsack(sk);
			if (!tp->undo_seq || tcp_is_reno(tp) || tp->snd_una != tp->recovery_seq) {
				tp->undo_seq = 0;
				tcp_ca_set_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			// Reno's count of duplicate ACKs belongs to the finished episode and says nothing
			// about the segments now in flight.
			if (tcp_is_reno(tp))
				tp->sacked_segs = 0;
			if (tcp_recovery_undo_try(sk))
				return;
			tcp_complete_cwr(sk);
			break;
		}
	}
	// The state is read afresh, since the first switch may have moved it to Open. Such an ACK then
	// takes the default branch and can start a new episode at once.
	switch (icsk->ca_state) {
	case TCP_CA_Recovery:
		if (!(flag & FLAG_SND_UNA_ADVANCED)) {
			if (tcp_is_reno(tp) && is_dupack)
				reno_dupack_count(sk);
		} else {
			// A partial ACK: undo when the retransmissions proved spurious.
			bool failed = tcp_is_reno(tp) || tcp_fackets_out(tp) > tp->reorder_metric;
			// The partial ACK answered an original, not the retransmission. The window comes back
			// but ssthresh stays lowered, the reordering estimate learns from the event, and
			// failed turns false so that no further segments are marked lost.
			if (tcp_may_undo(tp)) {
				if (!tp->retrans_segs)
					tp->first_retrans_time = 0;
				tcp_reorder_update(sk, tcp_fackets_out(tp) + pkts_acked, 1);
				tcp_cwnd_undo(sk, 0);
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
			tp->sacked_segs = 0;
		// As long as the timeout stands, lost segments are resent within the moderated window and
		// the steps for the other states are skipped.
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
				tp->sacked_segs = 0;
			if (is_dupack)
				reno_dupack_count(sk);
		}
		if (icsk->ca_state == TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);
		// Too little evidence for a loss: the state settles on Open, Disorder or CWR and nothing
		// is resent.
		if (!tcp_time_to_recover(sk)) {
			tcp_try_to_open(sk, flag);
			return;
		}
		// The MTU probe at the head was lost while what followed it got
		// through: the path does not carry that size.  Give the window
		// back and send the probe's data again in segments of the MSS.
		if (icsk->ca_state < TCP_CA_CWR && icsk->probe_size && tp->snd_una == tp->mtu_probe_seqs[0]) {
			// The upper bound of the search drops just below the size that failed: a probe of 1500
			// leaves 1499. probe_size is cleared after that use, which also allows another probe
			// later.
			icsk->search_high = icsk->probe_size - 1;
			icsk->probe_size = 0;
			tp->cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}
		ext_inc(tcp_is_reno(tp) ? LINUX_MIB_TCPRENORECOVERY : LINUX_MIB_TCPSACKRECOVERY);
		// Fixes the episode's end at snd_nxt and its undo range at snd_una. undo_retrans_segs
		// starts from the retransmissions already out, so that their D-SACKs are expected as well.
		tp->recovery_seq = tp->snd_nxt;
		tp->undo_ssthresh = 0;
		tp->undo_seq = tp->snd_una;
		tp->undo_retrans_segs = static_cast<int>(tp->retrans_segs);
		// The threshold is lowered only when coming from Open or Disorder; CWR has done so
		// already, and a second cut for the same window would be too much.
		if (icsk->ca_state < TCP_CA_CWR) {
			// The old threshold must be saved before loss_threshold replaces it. With ECE it stays
			// 0, which rules out a restore.
			if (!(flag & FLAG_ECE))
				tp->undo_ssthresh = tcp_current_ssthresh(sk);
			tp->ssthresh = icsk->ca_ops->loss_threshold(sk);
			if (tp->ecn_state & 1)
				tp->ecn_state |= 2;
		}
		tp->abc_bytes = 0;
		tp->cwnd_count = 0;
		tcp_ca_set_state(sk, TCP_CA_Recovery);
		fast_rexmit = 1;
	}
	if (do_lost || (tcp_is_fack(tp) && tcp_head_timedout(sk)))
		tcp_update_scoreboard(sk, fast_rexmit);
	// The window is adjusted before anything is resent, so the retransmissions already obey the
	// new limit.
	tcp_cwnd_ratehalve(sk, flag);
	tcp_retransmit_lost(sk);
}

// SACK scoreboard --------------------------------------------------------------------------

// A retransmission is lost again when the peer SACKs data sent after it:
// it loses its retransmitted tag and is marked lost to go once more.
void tcp_lost_retrans_check(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 received_upto = tcp_highest_sack_seq(tp);
	u32 new_low = tp->snd_nxt;
	// cnt ends the walk as soon as all retransmitted segments have been seen. The amount
	// subtracted is limited to cnt, which keeps the unsigned counter from wrapping.
	u32 cnt = tp->retrans_segs;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head && cnt;
	     skb = tcp_write_queue_next(sk, skb)) {
		tcp_segment_cb* cb = TCP_SKB_CB(skb);
		if (!after(cb->seq_end, tp->snd_una) || !(cb->sack_tags & TCPCB_SACKED_RETRANS))
			continue;
		cnt -= tcp_skb_pcount(skb) < cnt ? tcp_skb_pcount(skb) : cnt;
		// ack_no of a retransmitted segment is the point sending had reached when it went out.
		// SACKed data beyond that point left later and still arrived, so this retransmission is
		// taken for lost.
		if (before(cb->ack_no, received_upto)) {
			cb->sack_tags &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
			tp->retrans_segs -= tcp_skb_pcount(skb);
			tcp_mark_lost(sk, skb);
			if (!tp->retrans_hint || before(cb->seq, TCP_SKB_CB(tp->retrans_hint)->seq))
				tp->retrans_hint = skb;
			ext_inc(LINUX_MIB_TCPLOSTRETRANSMIT);
		} else if (before(cb->ack_no, new_low)) {
			// Keeps the lowest such point among the retransmissions still believed in flight.
			// sack_scoreboard_update runs this walk again only after SACKs go past it.
			new_low = cb->ack_no;
		}
	}
	if (tp->retrans_segs)
		tp->lost_retrans_low_seq = new_low;
}


// Filters blocks before they touch the queue. Sequence comparisons work on a circle, so a nonsense
// block could otherwise seem to cover valid data and tag it as received.
bool tcp_is_sackblock_valid(const tcp_conn_sock* tp, bool is_dsack, u32 start_seq, u32 seq_end)
{
	if (after(seq_end, tp->snd_nxt) || !before(start_seq, seq_end))
		return false;
	// The first test leaves a start on the far side of the circle possible; this one rules out a
	// start at or beyond snd_nxt.
	if (!before(start_seq, tp->snd_nxt))
		return false;
	// The ordinary case. A start equal to snd_una does not qualify, since the peer would have
	// acknowledged that data cumulatively.
	if (after(start_seq, tp->snd_una))
		return true;
	if (!is_dsack || !tp->undo_seq)
		return false;
	if (!after(seq_end, tp->snd_una))
		return false;
	if (!before(start_seq, tp->undo_seq))
		return true;
	if (!after(seq_end, tp->undo_seq))
		return false;
	return !before(start_seq, seq_end - tp->max_peer_window);
}

// Whether a queued segment lies wholly inside the block [s, e); a buffer of
// several segments that the block covers only in part is first split at a
// segment boundary, so that its covered part can be tagged alone.  Negative
// when a split is not possible (the walk of the block ends there).
int sack_block_match_segment(sock* sk, skbuff* skb, u32 s, u32 e)
{
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	bool in = !after(s, cb->seq) && !before(e, cb->seq_end);
	// Splitting is needed when the buffer holds several segments and the block overlaps it without
	// covering it whole. cb keeps describing the front part after a split.
	if (tcp_skb_pcount(skb) > 1 && !in && after(cb->seq_end, s)) {
		u32 mss = skb_shinfo(skb)->gso_size;
		bool head_in = !after(s, cb->seq);
		u32 len;
		// The block starts inside the buffer, so the uncovered front is cut off, rounded up to a
		// segment. With an mss of 1000, a buffer of 4000 from sequence 0 and s at 1500, the cut is
		// at 2000: the front is not matched, and the walk meets the rest as the next buffer.
		if (!head_in) {
			len = s - cb->seq;
			if (len < mss)
				len = mss;
		} else {
			// The block covers the front only, and the cut is rounded down because a segment
			// covered in part is not wholly received: e at 2500 gives a front of 2000. Less than
			// one segment cannot be tagged.
			len = e - cb->seq;
			if (len < mss)
				return -EINVAL;
		}
		if (len > mss) {
			u32 whole = len / mss * mss;
			if (!head_in && whole < len) {
				whole += mss;
				// Rounded up, the uncovered part takes in the whole buffer, so there is nothing to
				// split off.
				if (whole >= skb->len)
					return 0;
			}
			len = whole;
		}
		int err = tcp_split_segment(sk, skb, len, mss);
		if (err < 0)
			return err;
		in = !after(s, cb->seq) && !before(e, cb->seq_end);
	}
	return in;
}

// The size of one segment of a queued buffer.
u32 tcp_skb_seglen(const skbuff* skb) { return tcp_skb_pcount(skb) == 1 ? skb->len : skb_shinfo(skb)->gso_size; }

// The walk's state across the segments of one ACK.
struct sack_walk {
	// Segments passed since the head of the queue, SACKed or not. It starts at zero for each
	// block, because each walk starts at the head.
	u32 fack_count;
	// The lowest position at which a segment sent once was SACKed after a higher one. It begins at
	// sent_segs, which stands for "no reordering seen".
	u32 reord;
	int flag;
};

// Counts pcount segments of a buffer whose tags were `tags` as newly SACKed.
void tcp_sack_count_moved(sock* sk, u8 tags, u32 seq, u32 seq_end, u32 pcount, sack_walk* w)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tags & TCPCB_SACKED_ACKED)
		return;
	if (tags & TCPCB_SACKED_RETRANS) {
		if (tags & TCPCB_LOST) {
			tp->lost_segs -= pcount;
			tp->retrans_segs -= pcount;
		}
	} else {
		// This data was sent once and is reported only now, below data SACKed earlier: it was
		// overtaken on the way, and its position is a measure of the reordering.
		if (!(tags & TCPCB_RETRANS) && before(seq, tcp_highest_sack_seq(tp)))
			w->reord = w->fack_count < w->reord ? w->fack_count : w->reord;
		if (!after(seq_end, tp->frto_high_seq))
			w->flag |= FLAG_ONLY_ORIG_SACKED;
		if (tags & TCPCB_LOST)
			tp->lost_segs -= pcount;
	}
	w->flag |= FLAG_DATA_SACKED;
	tp->sacked_segs += pcount;
	if (w->fack_count + pcount > tp->fack_segs)
		tp->fack_segs = w->fack_count + pcount;
}

// Moves len bytes (pcount segments) from the head of skb onto the end of
// prev, which is SACKed; skb's tags give the counts of the moved part.
// True when skb was emptied and freed.
bool sack_shifted_account(sock* sk, skbuff* prev, skbuff* skb, u32 len, u32 pcount, u32 mss, sack_walk* w)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tcp_segment_cb* pcb = TCP_SKB_CB(prev);
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	u8 tags = cb->sack_tags;
	u32 seq = cb->seq;
	// The counts are taken before the sequences change, because the reordering test compares the
	// old start of the data with the highest SACKed sequence.
	tcp_sack_count_moved(sk, tags, seq, seq + len, pcount, w);
	pcb->seq_end += len;
	cb->seq += len;
	skb_data_info* ps = skb_shinfo(prev);
	skb_data_info* ss = skb_shinfo(skb);
	// A predecessor of a single segment has no segment size yet. Once joined it holds several and
	// needs one, or the device could not cut it again.
	if (!ps->gso_size) {
		ps->gso_size = static_cast<u16>(mss);
		ps->gso_type = static_cast<u16>(sk->sk_gso_type);
	}
	ps->gso_segs = static_cast<u16>(tcp_skb_pcount(prev) + pcount);
	ss->gso_segs = static_cast<u16>(tcp_skb_pcount(skb) - pcount);
	// What remains is a single segment, or nothing just before the buffer is freed; the
	// segmentation fields go back to those of a plain buffer.
	if (ss->gso_segs <= 1) {
		ss->gso_segs = 1;
		ss->gso_size = 0;
		ss->gso_type = 0;
	}
	pcb->sack_tags |= tags & TCPCB_EVER_RETRANS;
	// The walk skips its own counting for moved data, so the position is advanced here.
	w->fack_count += pcount;
	if (!before(seq, tcp_highest_sack_seq(tp)) && !(tags & TCPCB_SACKED_ACKED))
		tp->highest_sacked = skb->len ? skb : tcp_write_queue_next(sk, skb);
	if (skb->len) {
		ext_inc(LINUX_MIB_TCPSACKSHIFTED);
		return false;
	}
	// Emptied: its place in the hints goes to the buffer that took its data.
	skbuff* after_skb = tcp_write_queue_next(sk, skb);
	// The hints move to the buffer that now holds the data; left alone they would point into freed
	// memory. The successor was read above, while the buffer was still linked.
	if (tp->retrans_hint == skb)
		tp->retrans_hint = prev;
	if (tp->lost_hint == skb)
		tp->lost_hint = prev;
	if (tp->timeout_hint == skb)
		tp->timeout_hint = prev;
	if (tp->highest_sacked == skb)
		tp->highest_sacked = after_skb;
	// Flags such as FIN or PSH of the emptied buffer have to travel on with its data.
	pcb->tcp_segment_flags |= cb->tcp_segment_flags;
	__skb_unlink(skb, &sk->sk_write_queue);
	sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
	__kfree_skb(skb);
	ext_inc(LINUX_MIB_TCPSACKMERGED);
	return true;
}

// Whether a buffer may give data to its predecessor: paged only, and of one size.
bool tcp_sack_can_shift(const sock* sk, const skbuff* prev, const skbuff* skb)
{
	// Clones are refused because both buffers are about to change and a clone shares their data
	// area. Equal segment sizes are needed, as the joined buffer has a single gso_size for all its
	// segments.
	return skb != sk->sk_send_head && !skb_headlen(skb) && !skb_cloned(skb) && !skb_cloned(prev) &&
	       (TCP_SKB_CB(prev)->sack_tags & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED &&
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
	if (!tcp_sock_offloads(sk) || !after(cb->seq_end, s))
		return skb;
	if (dup && (cb->sack_tags & TCPCB_SACKED_RETRANS) && !(cb->sack_tags & TCPCB_LOST))
		return skb;
	if (!after(cb->seq_end, tp->snd_una) || skb == tcp_write_queue_head(sk) || (cb->sack_tags & TCPCB_SACKED_ACKED))
		return skb;
	skbuff* prev = skb->prev;
	bool fallback = true;
	if (tcp_sack_can_shift(sk, prev, skb)) {
		u32 mss = tcp_skb_seglen(skb);
		u32 len = 0, pcount = 0;
		bool in = !after(s, cb->seq) && !before(e, cb->seq_end);
		if (in) {
			len = skb->len;
			pcount = tcp_skb_pcount(skb);
		} else if (!after(s, cb->seq) && tcp_skb_pcount(skb) > 1 && after(e, cb->seq)) {
			// Only whole segments move: with an mss of 1000 and 2500 bytes covered, len is 2000
			// and pcount 2. Less than one segment gives a pcount of 0 and nothing is moved.
			len = (e - cb->seq) / mss * mss;
			pcount = len / mss;
		}
		if (pcount && skb_move_paged_data(prev, skb, static_cast<int>(len)) == static_cast<int>(len)) {
			fallback = false;
			// Part of the buffer remains, so it is returned and matched in the usual way against
			// the rest of the block.
			if (!sack_shifted_account(sk, prev, skb, len, pcount, mss, w))
				return skb;
			// The next buffer, SACKed already, may follow it.
			skbuff* next = tcp_write_queue_next(sk, prev);
			// The hole between two SACKed buffers has just closed, so the second can join as well.
			// Its segments were counted as SACKed before; tcp_sack_count_moved returns early for
			// them, and only the walk position advances.
			if (next && tcp_sack_can_shift(sk, prev, next) && (TCP_SKB_CB(next)->sack_tags & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED) {
				u32 nlen = next->len;
				// Already counted as SACKed: only its pieces move.
				if (skb_move_paged_data(prev, next, static_cast<int>(nlen)) == static_cast<int>(nlen))
					(void)sack_shifted_account(sk, prev, next, nlen, tcp_skb_pcount(next), mss, w);
			}
			// May be null at the end of the queue, a result the walk checks for.
			return tcp_write_queue_next(sk, prev);
		}
	}
	if (fallback)
		ext_inc(LINUX_MIB_TCPSACKSHIFTFALLBACK);
	return skb;
}

// Tags a segment that a SACK block (dup: the D-SACK block) covers and
// keeps the counts, the reordering estimate and the highest SACKed
// segment in step; pcount is the segment's count.
void sack_tag_segment(sock* sk, skbuff* skb, bool dup, u32 pcount, sack_walk* w)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	u8 sacked = cb->sack_tags;
	// The peer got this segment twice, so one retransmission was needless. When undo_retrans_segs
	// falls to 0 this way, tcp_try_undo_dsack can take back the reduction.
	if (dup && (sacked & TCPCB_RETRANS)) {
		if (after(cb->seq_end, tp->undo_seq))
			tp->undo_retrans_segs--;
		if (sacked & TCPCB_SACKED_ACKED)
			w->reord = w->fack_count < w->reord ? w->fack_count : w->reord;
	}
	if (!(sacked & TCPCB_SACKED_ACKED)) {
		if (sacked & TCPCB_SACKED_RETRANS) {
			// The retransmission of a segment marked lost has arrived: both tags and both counts
			// go together.
			if (sacked & TCPCB_LOST) {
				cb->sack_tags &= static_cast<u8>(~(TCPCB_LOST | TCPCB_SACKED_RETRANS));
				tp->lost_segs -= pcount;
				tp->retrans_segs -= pcount;
			}
		} else {
			// Example: a segment at position 3 is SACKed only after fack_segs has reached 8. reord
			// becomes 3, and sack_scoreboard_update reports a reordering of 8 - 3 = 5.
			if (!(sacked & TCPCB_RETRANS) && before(cb->seq, tcp_highest_sack_seq(tp)))
				w->reord = w->fack_count < w->reord ? w->fack_count : w->reord;
			// Data sent before the timeout and never resent was received. F-RTO takes this as a
			// sign that the timeout was spurious.
			if (!after(cb->seq_end, tp->frto_high_seq))
				w->flag |= FLAG_ONLY_ORIG_SACKED;
			if (sacked & TCPCB_LOST) {
				cb->sack_tags &= static_cast<u8>(~TCPCB_LOST);
				tp->lost_segs -= pcount;
			}
		}
		cb->sack_tags |= TCPCB_SACKED_ACKED;
		w->flag |= FLAG_DATA_SACKED;
		tp->sacked_segs += pcount;
		if (w->fack_count + pcount > tp->fack_segs)
			tp->fack_segs = w->fack_count + pcount;
		// Stores the successor, the convention that tcp_highest_sack_seq relies on.
		if (!before(cb->seq, tcp_highest_sack_seq(tp)))
			tp->highest_sacked = tcp_write_queue_next(sk, skb);
	}
	// Tests the tags as they are now and not the copy taken at the start. A retransmission already
	// taken off retrans_segs above has lost its tag, so it is not subtracted twice.
	if (dup && (cb->sack_tags & TCPCB_SACKED_RETRANS)) {
		cb->sack_tags &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
		tp->retrans_segs -= pcount;
	}
}

// Walks the write queue from its head over the segments that start below
// e, tagging those inside [s, e), shifting SACKed data onto the previous
// segment where offload allows, and counting the forward-acknowledged
// segments on the way.
void sack_queue_walk(sock* sk, u32 s, u32 e, bool dup, sack_walk* w)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head;
		skb = tcp_write_queue_next(sk, skb)) {
		tcp_segment_cb* cb = TCP_SKB_CB(skb);
		// The queue is in sequence order, so nothing further on can belong to the block.
		if (!before(cb->seq, e))
			break;
		if (skbuff* on = tcp_sack_shift(sk, skb, s, e, dup, w); on != skb) {
			// Moved onto the previous buffer: go on with what follows.
			if (!on || on == sk->sk_send_head)
				break;
			// Steps one back, so that the loop's own advance lands on the buffer where the walk
			// has to go on.
			skb = on->prev;
			continue;
		}
		int in = sack_block_match_segment(sk, skb, s, e);
		if (in < 0)
			break;
		// Read after the match, because a split changes the number of segments in this buffer.
		u32 pcount = tcp_skb_pcount(skb);
		if (in && after(cb->seq_end, tp->snd_una))
			sack_tag_segment(sk, skb, dup, pcount, w);
		w->fack_count += pcount;
	}
}

// Applies the SACK option of one ACK to the write queue and returns flags for the congestion step.
// sack_tags of the arriving buffer must be nonzero: it is the offset of the option from the TCP
// header, put there by tcp_parse_options. The ACK may be an old one, in which case the blocks can
// still bring news.
int sack_scoreboard_update(sock* sk, const skbuff* ack_skb, u32 prior_una)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	const u8* ptr = ack_skb->transport_header + TCP_SKB_CB(ack_skb)->sack_tags;
	// The option has a kind byte, a length byte and 8 bytes per block: a length of 18 gives (18 -
	// 2) >> 3 = 2 blocks. The limit protects the local array.
	unsigned num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) >> 3;
	if (num_sacks > TCP_NUM_SACKS)
		num_sacks = TCP_NUM_SACKS;
	tcp_sack_block blocks[TCP_NUM_SACKS];
	for (unsigned i = 0; i < num_sacks; i++) {
		blocks[i].start_seq = get_be32(ptr + 2 + i * 8);
		blocks[i].seq_end = get_be32(ptr + 6 + i * 8);
	}
	int flag = 0;
	u32 reord = tp->sent_segs;
	// The first SACK after a clean stretch: the highest-SACKed marker starts again at the head, as
	// its old position may be stale.
	if (!tp->sacked_segs) {
		if (WARN_ON(tp->fack_segs))
			tp->fack_segs = 0;
		tp->highest_sacked = tcp_write_queue_head(sk);
	}
	// D-SACK: the first block below the acknowledgement, or inside the second.
	bool found_dup_sack = false;
	u32 ack = TCP_SKB_CB(ack_skb)->ack_no;
	if (before(blocks[0].start_seq, ack)) {
		found_dup_sack = true;
		ext_inc(LINUX_MIB_TCPDSACKRECV);
	} else if (num_sacks > 1 && !after(blocks[0].seq_end, blocks[1].seq_end) &&
		   !before(blocks[0].start_seq, blocks[1].start_seq)) {
		found_dup_sack = true;
		ext_inc(LINUX_MIB_TCPDSACKOFORECV);
	}
	if (found_dup_sack) {
		tp->rx_opts.sack_mode |= 4;
		flag |= FLAG_DSACKING_ACK;
		// The duplicated data is already acknowledged and gone from the queue, so the walk cannot
		// find it; its retransmission is taken off the undo count here.
		if (!after(blocks[0].seq_end, prior_una) && after(blocks[0].seq_end, tp->undo_seq))
			tp->undo_retrans_segs--;
	}
	// An ACK further back than the largest window the peer ever offered is too old to say anything
	// about the present queue.
	if (before(ack, prior_una - tp->max_peer_window))
		return 0;
	if (!tp->sent_segs)
		goto out;
	for (unsigned i = 0; i < num_sacks; i++) {
		bool dup = found_dup_sack && i == 0;
		u32 s = blocks[i].start_seq, e = blocks[i].seq_end;
		if (!tcp_is_sackblock_valid(tp, dup, s, e)) {
			// An ignored D-SACK is counted apart from an ordinary bad block. A block at or below
			// snd_una on an ACK that differs from it is just late and is not counted as discarded.
			if (dup)
				ext_inc(tp->undo_seq ? LINUX_MIB_TCPDSACKIGNOREDOLD : LINUX_MIB_TCPDSACKIGNOREDNOUNDO);
			else if (!(ack != tp->snd_una && !after(e, tp->snd_una)))
				ext_inc(LINUX_MIB_TCPSACKDISCARD);
			continue;
		}
		if (!after(e, prior_una))
			continue;
		// Data sent after the episode began is SACKed while older holes remain, which the
		// congestion step takes as evidence of further loss.
		if (after(e, tp->recovery_seq))
			flag |= FLAG_DATA_LOST;
		// The reordering position and the flags carry over from block to block; the segment
		// position starts again at 0.
		sack_walk w = { 0, reord, flag };
		sack_queue_walk(sk, s, e, dup, &w);
		reord = w.reord;
		flag = w.flag;
		if (after(e, tp->frto_high_seq))
			flag &= ~FLAG_ONLY_ORIG_SACKED;
	}
	for (unsigned i = 0; i < TCP_NUM_SACKS; i++)
		tp->rcv_sack_cache[i] = i < num_sacks ? blocks[i] : tcp_sack_block{};
	if (tcp_is_fack(tp) && tp->retrans_segs && inet_csk(sk)->ca_state == TCP_CA_Recovery &&
	    after(tcp_highest_sack_seq(tp), tp->lost_retrans_low_seq))
		tcp_lost_retrans_check(sk);
out:
	// reord still equal to sent_segs is not below fack_segs, so without a late segment nothing is
	// updated. After a timeout the estimate changes only while the episode can be undone.
	if (tp->fack_segs > reord && tcp_is_sack(tp) &&
	    (inet_csk(sk)->ca_state != TCP_CA_Loss || tp->undo_seq))
		tcp_reorder_update(sk, tp->fack_segs - reord, 0);
	return flag;
}

// Frees the acknowledged head of the write queue; returns the flags.
// The path carried the probe: the search's lower bound rises to its size
// and the MSS follows; the window keeps its size in bytes.
void tcp_mtu_probe_success(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	tp->undo_ssthresh = tcp_current_ssthresh(sk);
	// Keeps the window constant in bytes while the packets get larger: 10 segments at an MTU of
	// 1500 become 5 when the probe was 3000. probe_size is needed for this and for search_low, so
	// it is cleared after both.
	tp->cwnd = tp->cwnd * static_cast<u32>(tcp_mtu_for_mss(sk, static_cast<int>(tp->send_mss))) / icsk->probe_size;
	tp->cwnd_count = 0;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tp->ssthresh = tcp_current_ssthresh(sk);
	icsk->search_low = icsk->probe_size;
	icsk->probe_size = 0;
	tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// A buffer leaving the retransmission queue is no hint any more.
[[gnu::always_inline]] inline void tcp_rtx_hints_forget(tcp_conn_sock* tp, const skbuff* skb)
{
	// timeout_hint is dropped whichever buffer leaves; the next timeout walk then starts at the
	// head again. The other hints go only when they point at this very buffer, which is about to
	// be freed.
	tp->timeout_hint = nullptr;
	if (skb == tp->retrans_hint)
		tp->retrans_hint = nullptr;
	if (skb == tp->lost_hint)
		tp->lost_hint = nullptr;
	if (skb == tp->highest_sacked)
		tp->highest_sacked = nullptr;
}

// Removes what snd_una now covers and settles the counts by each buffer's tags. It then updates
// RTT, timer, reordering and the algorithm's on_acked hook. snd_una must already hold the new
// value. prior_una and prior_fackets are the values from before the ACK, which the urgent and
// reordering checks need.
int tcp_clean_rtx_queue(sock* sk, u32 prior_una, u32 prior_fackets, u32* pkts_acked_out)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	int flag = 0;
	u32 pkts_acked = 0;
	u32 reord = tp->sent_segs;
	// seq_rtt comes from the first segment acknowledged that was not resent and feeds the rto;
	// ca_seq_rtt comes from the last such one and goes to the congestion algorithm. -1 means no
	// sample.
	s32 seq_rtt = -1;
	s32 ca_seq_rtt = -1;
	u32 now = static_cast<u32>(jiffies);
	skbuff* skb = tcp_write_queue_head(sk);
	// A flow in step: the head buffer is the one segment in flight, sent
	// once, never SACKed, no MTU probe and no SYN, and the ACK covers it.
	// The walk below would take it whole with the accounting that follows;
	// that is done straight here and the common tail runs as after the walk.
	if (skb && skb != sk->sk_send_head && tp->sent_segs == 1 && tcp_skb_pcount(skb) == 1 &&
	    !TCP_SKB_CB(skb)->sack_tags && !icsk->probe_size && !(TCP_SKB_CB(skb)->tcp_segment_flags & TCPHDR_SYN) &&
	    !after(TCP_SKB_CB(skb)->seq_end, tp->snd_una)) {
		ca_seq_rtt = seq_rtt = static_cast<s32>(now - TCP_SKB_CB(skb)->sent_time);
		// The one segment sits at position 0 and was not SACKed, the same value the walk would
		// give.
		reord = 0;
		tp->sent_segs = 0;
		pkts_acked = 1;
		flag = FLAG_DATA_ACKED;
		__skb_unlink(skb, &sk->sk_write_queue);
		sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
		tcp_rtx_hints_forget(tp, skb);
		__kfree_skb(skb);
		sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
		skb = tcp_write_queue_head(sk);
		goto walked;
	}
	for (; skb && skb != sk->sk_send_head; skb = tcp_write_queue_head(sk)) {
		tcp_segment_cb* scb = TCP_SKB_CB(skb);
		u8 sacked = scb->sack_tags;
		u32 acked_pcount;
		bool fully_acked = true;
		if (after(scb->seq_end, tp->snd_una)) {
			// Acknowledged in part: a buffer of several segments gives
			// up its acknowledged head and stays queued.
			if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
				break;
			u32 before_trim = tcp_skb_pcount(skb);
			// A trim that fails leaves the buffer whole, so the loop ends and a later ACK covers
			// it.
			if (tcp_trim_acked_head(sk, skb, tp->snd_una - scb->seq))
				break;
			acked_pcount = before_trim - tcp_skb_pcount(skb);
			if (!acked_pcount)
				break;
			fully_acked = false;
		} else {
			acked_pcount = tcp_skb_pcount(skb);
		}
		if (fully_acked && icsk->probe_size && !after(tp->mtu_probe_seqs[1], scb->seq_end))
			tcp_mtu_probe_success(sk);
		// An ACK of resent data may answer either copy, so both samples are discarded.
		if (sacked & TCPCB_RETRANS) {
			if (sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_segs -= acked_pcount;
			flag |= FLAG_RETRANS_DATA_ACKED;
			ca_seq_rtt = -1;
			seq_rtt = -1;
			// More than the resent head was covered, either earlier in this walk or within the
			// same buffer. F-RTO uses the flag to rule out an undo.
			if ((flag & FLAG_DATA_ACKED) || acked_pcount > 1)
				flag |= FLAG_NONHEAD_RETRANS_ACKED;
		} else {
			ca_seq_rtt = static_cast<s32>(now - scb->sent_time);
			if (seq_rtt < 0)
				seq_rtt = ca_seq_rtt;
			// This segment reached the peer without having been SACKed first; if segments above it
			// were SACKed, its position shows how far it was overtaken.
			if (!(sacked & TCPCB_SACKED_ACKED))
				reord = pkts_acked < reord ? pkts_acked : reord;
		}
		if (sacked & TCPCB_SACKED_ACKED)
			tp->sacked_segs -= acked_pcount;
		if (sacked & TCPCB_LOST)
			tp->lost_segs -= acked_pcount;
		tp->sent_segs -= acked_pcount;
		pkts_acked += acked_pcount;
		if (scb->tcp_segment_flags & TCPHDR_SYN) {
			// The ACK of a SYN is flagged apart from data so that it does not grow the congestion
			// window. Retransmissions of the handshake leave no trace for later undo checks.
			flag |= FLAG_SYN_ACKED;
			tp->first_retrans_time = 0;
		} else {
			flag |= FLAG_DATA_ACKED;
		}
		if (!fully_acked)
			break;
		__skb_unlink(skb, &sk->sk_write_queue);
		sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
		tcp_rtx_hints_forget(tp, skb);
		__kfree_skb(skb);
		sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	}
walked:
	// Urgent mode ends once the urgent data is acknowledged: left behind,
	// the urgent sequence would keep Nagle off for good and, after the
	// sequence space wraps, put a stale urgent pointer on later segments.
	if (between(tp->snd_up, prior_una, tp->snd_una))
		tp->snd_up = tp->snd_una;
	// The new head was reported as received, yet the cumulative ACK ends before it. That
	// contradicts the report, so the congestion step treats the peer as having dropped its
	// out-of-order data.
	if (skb && (TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_ACKED))
		flag |= FLAG_SACK_RENEGING;
	if (flag & FLAG_ACKED) {
		// Karn's rule: without a timestamp echo, retransmitted data gives no sample.
		if (tp->rx_opts.saw_ts && tp->rx_opts.tsecr_rcvd)
			tcp_rtt_sample(sk, now - tp->rx_opts.tsecr_rcvd);
		else if (seq_rtt >= 0)
			tcp_rtt_sample(sk, static_cast<u32>(seq_rtt));
		// The timer runs only while something is outstanding, and each ACK of new data starts it
		// anew from the current rto.
		if (!tp->sent_segs)
			inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		else
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
		// One acknowledged segment filled the hole and the others had each caused a duplicate ACK:
		// after 3 duplicates an ACK for 4 segments brings sacked_segs from 3 to 0.
		if (tcp_is_reno(tp)) {
			if (pkts_acked > 1)
				tp->sacked_segs = tp->sacked_segs > pkts_acked - 1 ? tp->sacked_segs - (pkts_acked - 1) : 0;
			tcp_check_reno_reordering(sk, pkts_acked);
		} else {
			if (reord < prior_fackets)
				tcp_reorder_update(sk, prior_fackets - reord, 0);
		}
		tp->fack_segs -= pkts_acked < tp->fack_segs ? pkts_acked : tp->fack_segs;
		if (icsk->ca_ops->on_acked) {
			s32 rtt_us = -1;
			// The algorithm gets microseconds, taken as 1000 per jiffy, or -1 when resent data was
			// covered or the time is below one jiffy.
			if (!(flag & FLAG_RETRANS_DATA_ACKED) && ca_seq_rtt > 0)
				rtt_us = ca_seq_rtt * 1000;
			icsk->ca_ops->on_acked(sk, pkts_acked, rtt_us);
		}
	}
	// With nothing outstanding, no segment can be SACKed, lost or resent. A leftover count is
	// logged and cleared, as it would distort the in-flight figure from then on.
	if (!tp->sent_segs && tcp_is_sack(tp)) {
		if (tp->lost_segs) {
			printk(KERN_DEBUG "Leak l=%u %d\n", tp->lost_segs, icsk->ca_state);
			tp->lost_segs = 0;
		}
		if (tp->sacked_segs) {
			printk(KERN_DEBUG "Leak s=%u %d\n", tp->sacked_segs, icsk->ca_state);
			tp->sacked_segs = 0;
		}
		if (tp->retrans_segs) {
			printk(KERN_DEBUG "Leak r=%u %d\n", tp->retrans_segs, icsk->ca_state);
			tp->retrans_segs = 0;
		}
	}
	*pkts_acked_out = pkts_acked;
	return flag;
}

// Builds the fourth header word expected of the next plain segment: header length, the ACK flag
// and the window. A 32-byte header gives 32 << 26 = 0x80000000, and with a raw window of 0x1000
// the word is 0x80101000. snd_wnd is the unscaled value as it stands in the header.
void tcp_fast_path_on(tcp_conn_sock* tp, u32 snd_wnd)
{
	tp->predict_word = htonl((static_cast<u32>(tp->hdr_len) << 26) | 0x00100000 | snd_wnd);
}

// Enables header prediction only when no special work is waiting: no out-of-order data, an open
// window, free receive memory and no urgent byte. Code that breaks one of these sets predict_word
// to 0, which matches no valid header, and this check restores it.
void tcp_fast_path_check(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->ofo_queue) && tp->rcv_wnd &&
	    atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf && !tp->urg_state)
		tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opts.snd_wind_scale);
}

int tcp_ack_update_window(sock* sk, const skbuff* skb, u32 ack, u32 ack_seq)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	int flag = 0;
	u32 nwin = ntohs(tcp_hdr(skb)->window);
	// The window of a SYN is not scaled.
	if (!(tcp_hdr(skb)->flags & TCPHDR_SYN))
		nwin <<= tp->rx_opts.snd_wind_scale;
	// Takes the window from a segment only if it is newer than the one that set it last: new ACK,
	// later sequence, or the same sequence with a larger window. A delayed old segment thus cannot
	// close the window again.
	if (after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
	    (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd)) {
		flag |= FLAG_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			// The predicted word contains the old window and would no longer match, so it is
			// dropped and rebuilt when the conditions allow.
			tp->predict_word = 0;
			tcp_fast_path_check(sk);
			if (nwin > tp->max_peer_window) {
				tp->max_peer_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
			}
		}
	}
	// Set last, because the test above needs the old snd_una to recognise a new ACK.
	tp->snd_una = ack;
	return flag;
}

// Called with nothing in flight and data waiting, so sk_send_head must not be null. If the first
// waiting segment now fits the window, probing stops; otherwise the next probe is timed with the
// backoff reached so far.
void tcp_ack_probe(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	if (!after(TCP_SKB_CB(sk->sk_send_head)->seq_end, tcp_wnd_end(tp))) {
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
	tp->lost_segs = 0;
	tp->retrans_segs = 0;
	if (tcp_is_reno(tp))
		tp->sacked_segs = 0;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		tcp_segment_cb* cb = TCP_SKB_CB(skb);
		cb->sack_tags &= static_cast<u8>(~TCPCB_LOST);
		// The head is the segment resent by the timeout and stays in flight. Setting
		// FLAG_DATA_ACKED makes this exception hold for the first buffer alone.
		if (tp->frto_step == 1 && !(flag & FLAG_DATA_ACKED)) {
			// The retransmission of the timeout is still the one in flight.
			if (cb->sack_tags & TCPCB_SACKED_RETRANS)
				tp->retrans_segs += tcp_skb_pcount(skb);
			flag |= FLAG_DATA_ACKED;
		} else {
			// An earlier retransmission among the rest makes later ACKs ambiguous, so undo is
			// given up.
			if (cb->sack_tags & TCPCB_RETRANS)
				tp->undo_seq = 0;
			cb->sack_tags &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
		}
		if (!(cb->sack_tags & TCPCB_SACKED_ACKED)) {
			cb->sack_tags |= TCPCB_LOST;
			tp->lost_segs += tcp_skb_pcount(skb);
			tp->retrans_high_seq = cb->seq_end;
		}
	}
	// Follows the rebuilt counts: with everything but the resent head lost, in-flight is 1 and an
	// allowance of 2 gives a window of 3.
	tp->cwnd = tcp_packets_in_flight(tp) + allowance;
	tp->cwnd_count = 0;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tp->frto_step = 0;
	tp->abc_bytes = 0;
	if (tp->reorder_metric > sysctl_tcp_reordering)
		tp->reorder_metric = static_cast<u8>(sysctl_tcp_reordering);
	tcp_ca_set_state(sk, TCP_CA_Loss);
	tp->recovery_seq = tp->snd_nxt;
	if (tp->ecn_state & 1)
		tp->ecn_state |= 2;
	tp->lost_hint = tp->retrans_hint = tp->timeout_hint = nullptr;
}

// The reaction to a timeout found spurious.
void tcp_frto_response(sock* sk, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	switch (sysctl_tcp_frto_response) {
	case 2:
		// Undo, unless the peer reports congestion.
		if (flag & FLAG_ECE)
			tcp_cwr_enter(sk, 0);
		else
			tcp_cwnd_undo(sk, 1);
		break;
	case 1:
		if (tp->cwnd > tp->ssthresh)
			tp->cwnd = tp->ssthresh;
		tp->cwnd_count = 0;
		tp->abc_bytes = 0;
		if (tp->ecn_state & 1)
			tp->ecn_state |= 2;
		tcp_moderate_cwnd(tp);
		break;
	default:
		// Plain rate halving. The argument 0 keeps ssthresh, which tcp_frto_enter has already
		// lowered.
		tcp_cwr_enter(sk, 0);
		break;
	}
}

// One ACK after an F-RTO timeout; 1 when F-RTO took over the window.
int tcp_frto_step(sock* sk, int flag)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (flag & FLAG_DATA_ACKED)
		inet_csk(sk)->retransmits = 0;
	if ((flag & FLAG_NONHEAD_RETRANS_ACKED) || (tp->frto_step >= 2 && (flag & FLAG_RETRANS_DATA_ACKED)))
		tp->undo_seq = 0;
	// Everything that was in flight at the timeout is acknowledged, so no ACK is left that could
	// tell an original from a resent segment. The timeout is treated as real.
	if (!before(tp->snd_una, tp->frto_high_seq)) {
		tcp_frto_loss(sk, tp->frto_step == 1 ? 2 : 3, flag);
		return 1;
	}
	if (!tcp_frto_sack_variant(tp)) {
		// Neither progress nor a duplicate, just data or a window change: it proves nothing, and
		// F-RTO waits for the next ACK.
		if (!(flag & FLAG_ANY_PROGRESS_MASK) && (flag & FLAG_NOT_DUP))
			return 1;
		if (!(flag & FLAG_DATA_ACKED)) {
			tcp_frto_loss(sk, tp->frto_step == 1 ? 0 : 3, flag);
			return 1;
		}
	} else {
		// With SACK, duplicates in the first step do not yet mean a loss. The window is held to
		// the flight so that nothing new goes out meanwhile.
		if (!(flag & FLAG_DATA_ACKED) && tp->frto_step == 1) {
			u32 in_flight = tcp_packets_in_flight(tp);
			if (tp->cwnd > in_flight)
				tp->cwnd = in_flight;
			return 1;
		}
		// In the second step, an ACK without progress, or SACKs that reach beyond the originals,
		// speak for a real loss.
		if (tp->frto_step >= 2 &&
		    (!(flag & FLAG_FORWARD_PROGRESS) || ((flag & FLAG_DATA_SACKED) && !(flag & FLAG_ONLY_ORIG_SACKED)))) {
			if (!(flag & FLAG_FORWARD_PROGRESS) && (flag & FLAG_NOT_DUP))
				return 1;
			tcp_frto_loss(sk, 3, flag);
			return 1;
		}
	}
	if (tp->frto_step == 1) {
		// Data never retransmitted was acknowledged: send two new segments.
		tp->cwnd = tcp_packets_in_flight(tp) + 2;
		// The two new segments decide the matter: the ACK they or the originals bring is judged in
		// step 2. If none can be sent the test cannot go on, and Loss is entered instead.
		tp->frto_step = 2;
		if (!tcp_head_sendable(sk))
			tcp_frto_loss(sk, 2, flag);
		return 1;
	}
	// A second such ACK: the timeout was spurious.
	tcp_frto_response(sk, flag);
	tp->frto_step = 0;
	tp->undo_seq = 0;
	ext_inc(LINUX_MIB_TCPSPURIOUSRTOS);
	return 0;
}

// Processes the ACK of a segment; 1 when acceptable.
int tcp_ack_process(sock* sk, skbuff* skb, int flag)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 prior_una = tp->snd_una;
	u32 ack_seq = TCP_SKB_CB(skb)->seq;
	u32 ack = TCP_SKB_CB(skb)->ack_no;
	u32 pkts_acked = 0;
	// Data that was not sent yet is acknowledged. Nothing is changed, and tcp_rcv_state_process
	// refuses the handshake on a result of 0.
	if (after(ack, tp->snd_nxt)) {
		if (sock_flag(sk, SOCK_DBG))
			printk(KERN_DEBUG "Ack %u out of %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		return 0;
	}
	// A late ACK moves nothing, but its SACK blocks may still report segments not known to have
	// arrived.
	if (before(ack, prior_una)) {
		if (TCP_SKB_CB(skb)->sack_tags) {
			sack_scoreboard_update(sk, skb, prior_una);
			if (icsk->ca_state == TCP_CA_Open)
				tcp_open_or_disorder(sk);
		}
		return 0;
	}
	if (after(ack, prior_una))
		flag |= FLAG_SND_UNA_ADVANCED;
	if (sysctl_tcp_abc) {
		if (icsk->ca_state < TCP_CA_CWR)
			tp->abc_bytes += ack - prior_una;
		else if (icsk->ca_state == TCP_CA_Loss)
			tp->abc_bytes += ack - prior_una < tp->send_mss ? ack - prior_una : tp->send_mss;
	}
	// Both values have to be read before snd_una and the scoreboard change: they describe the
	// flight this ACK found.
	u32 prior_fackets = tp->fack_segs;
	u32 prior_in_flight = tcp_packets_in_flight(tp);
	// On the predicted path the header had the known window, so only snd_wl1 and snd_una move.
	// FLAG_WIN_UPDATE keeps the ACK from being taken for a duplicate.
	if (!(flag & FLAG_SLOWPATH) && after(ack, prior_una)) {
		tp->snd_wl1 = ack_seq;
		tp->snd_una = ack;
		flag |= FLAG_WIN_UPDATE;
		tcp_ca_event(sk, CA_EVENT_FAST_ACK);
		ext_inc(LINUX_MIB_TCPHPACKS);
	} else {
		if (ack_seq != TCP_SKB_CB(skb)->seq_end)
			flag |= FLAG_DATA;
		else
			ext_inc(LINUX_MIB_TCPPUREACKS);
		flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
		if (TCP_SKB_CB(skb)->sack_tags)
			flag |= sack_scoreboard_update(sk, skb, prior_una);
		if ((tcp_hdr(skb)->flags & TCPHDR_ECE) && !(tcp_hdr(skb)->flags & TCPHDR_SYN) && (tp->ecn_state & 1))
			flag |= FLAG_ECE;
		tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
	}
	sk->sk_err_soft = 0;
	icsk->probes_out = 0;
	tp->last_ack_time = static_cast<u32>(jiffies);
	// Nothing was in flight, so this answers a window probe or merely repeats an ACK. The probe
	// timer is the one thing to look after.
	if (!prior_in_flight && !tp->sent_segs) {
		if (sk->sk_send_head)
			tcp_ack_probe(sk);
		return 1;
	}
	flag |= tcp_clean_rtx_queue(sk, prior_una, prior_fackets, &pkts_acked);
	int frto_cwnd = tp->frto_step ? tcp_frto_step(sk, flag) : 0;
	// The mark is cleared once passed; an old value would come to look like a future sequence
	// after the sequence space wraps.
	if (tp->frto_high_seq && before(tp->frto_high_seq, tp->snd_una))
		tp->frto_high_seq = 0;
	// A doubtful ACK, or one outside Open, goes through the state machine after any growth; plain
	// good ones just grow the window. F-RTO returning 1 blocks growth, because it has set the
	// window itself.
	if (!(flag & FLAG_NOT_DUP) || (flag & FLAG_CA_ALERT) || icsk->ca_state != TCP_CA_Open) {
		if ((flag & FLAG_DATA_ACKED) && !frto_cwnd && tcp_may_raise_cwnd(sk, flag))
			tcp_cong_avoid(sk, ack, prior_in_flight);
		tcp_congestion_state_step(sk, pkts_acked, flag);
	} else if ((flag & FLAG_DATA_ACKED) && !frto_cwnd) {
		tcp_cong_avoid(sk, ack, prior_in_flight);
	}
	// Progress, or even a duplicate ACK, shows that segments reach the peer, so the route's
	// neighbour is confirmed without a separate probe.
	if ((flag & FLAG_FORWARD_PROGRESS) || !(flag & FLAG_NOT_DUP)) {
		if (sk->sk_dst_cache)
			dst_confirm(sk->sk_dst_cache);
	}
	return 1;
}

// Receive queues ---------------------------------------------------------------------------

void tcp_dsack_set(sock* sk, u32 seq, u32 seq_end)
{
	// Only one D-SACK block is held. It is sent in front of the ordinary blocks, so their number
	// to send grows by one; the block lives until the next segment enters tcp_data_queue.
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
		ext_inc(before(seq, tp->rcv_nxt) ? LINUX_MIB_TCPDSACKOLDSENT : LINUX_MIB_TCPDSACKOFOSENT);
		tp->rx_opts.dsack_pending = 1;
		tp->dsack_block[0].start_seq = seq;
		tp->dsack_block[0].seq_end = seq_end;
		tp->rx_opts.sack_blocks_to_send = static_cast<u8>(tp->rx_opts.sack_block_count + 1);
	}
}

void tcp_dsack_extend(sock* sk, u32 seq, u32 seq_end)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!tp->rx_opts.dsack_pending) {
		tcp_dsack_set(sk, seq, seq_end);
		return;
	}
	tcp_sack_block* sp = &tp->dsack_block[0];
	// A further duplicate range joins the pending block if it overlaps or touches it. A separate
	// range is dropped, as there is just one slot.
	if (!after(seq, sp->seq_end) && !after(sp->start_seq, seq_end)) {
		if (before(seq, sp->start_seq))
			sp->start_seq = seq;
		if (after(seq_end, sp->seq_end))
			sp->seq_end = seq_end;
	}
}

void tcp_dupack_send(sock* sk, const skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	// The peer repeats data this side already has, so an earlier ACK was probably lost. Quick ACKs
	// are switched on, and the ACK below goes out in any case.
	if (TCP_SKB_CB(skb)->seq_end != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		ext_inc(LINUX_MIB_DELAYEDACKLOST);
		tcp_quickack_enter(sk);
		if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
			u32 seq_end = TCP_SKB_CB(skb)->seq_end;
			// Only the part below rcv_nxt was received twice; the rest must not be reported as a
			// duplicate.
			if (after(seq_end, tp->rcv_nxt))
				seq_end = tp->rcv_nxt;
			tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, seq_end);
		}
	}
	tcp_send_bare_ack(sk);
}

// Merges a range into a block when they overlap or merely touch: [100, 200) and 200 to 300 become
// [100, 300). False leaves the block unchanged.
bool tcp_sack_extend(tcp_sack_block* sp, u32 seq, u32 seq_end)
{
	if (!after(seq, sp->seq_end) && !after(sp->start_seq, seq_end)) {
		if (before(seq, sp->start_seq))
			sp->start_seq = seq;
		if (after(seq_end, sp->seq_end))
			sp->seq_end = seq_end;
		return true;
	}
	return false;
}

// Block 0 absorbs every later block it now overlaps or touches.
void tcp_sack_maybe_coalesce(tcp_conn_sock* tp)
{
	tcp_sack_block* sp = &tp->sack_blocks[0];
	for (int this_sack = 1; this_sack < tp->rx_opts.sack_block_count;) {
		tcp_sack_block* swalk = &tp->sack_blocks[this_sack];
		if (tcp_sack_extend(sp, swalk->start_seq, swalk->seq_end)) {
			tp->rx_opts.sack_block_count--;
			tp->rx_opts.sack_blocks_to_send = static_cast<u8>(tp->rx_opts.sack_block_count + tp->rx_opts.dsack_pending);
			for (int i = this_sack; i < tp->rx_opts.sack_block_count; i++)
				tp->sack_blocks[i] = tp->sack_blocks[i + 1];
			// The following block has moved into this slot, so the index stays.
			continue;
		}
		this_sack++;
	}
}

// Keeps the block list with the most recent one first, so that the peer learns of the newest
// arrival even if fewer blocks fit into the header.
void tcp_sack_new_ofo_skb(sock* sk, u32 seq, u32 seq_end)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tcp_sack_block* sp = &tp->sack_blocks[0];
	int cur_sacks = tp->rx_opts.sack_block_count;
	if (!cur_sacks)
		goto new_sack;
	for (int this_sack = 0; this_sack < cur_sacks; this_sack++) {
		if (tcp_sack_extend(&sp[this_sack], seq, seq_end)) {
			// Moves the grown block to the front by swaps, which keep the order of the others.
			// Having grown, it may now touch one of them, hence the merge that follows.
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
	// The list is full, so the last entry, the one longest without change, makes room.
	if (cur_sacks >= static_cast<int>(TCP_NUM_SACKS)) {
		cur_sacks--;
		tp->rx_opts.sack_block_count--;
	}
	for (int i = cur_sacks; i > 0; i--)
		sp[i] = sp[i - 1];
new_sack:
	sp->start_seq = seq;
	sp->seq_end = seq_end;
	tp->rx_opts.sack_block_count++;
	tp->rx_opts.sack_blocks_to_send = static_cast<u8>(tp->rx_opts.sack_block_count + tp->rx_opts.dsack_pending);
}

void tcp_sack_remove(tcp_conn_sock* tp)
{
	// Without out-of-order data no block is true any more; only a pending D-SACK remains to be
	// sent.
	if (skb_queue_empty(&tp->ofo_queue)) {
		tp->rx_opts.sack_block_count = 0;
		tp->rx_opts.sack_blocks_to_send = tp->rx_opts.dsack_pending;
		return;
	}
	int num_sacks = tp->rx_opts.sack_block_count;
	for (int this_sack = 0; this_sack < num_sacks;) {
		tcp_sack_block* sp = &tp->sack_blocks[this_sack];
		// rcv_nxt has passed the start of the block. As queued data is taken up as far as it is
		// contiguous, it must have passed the end too, which the warning checks.
		if (!before(tp->rcv_nxt, sp->start_seq)) {
			WARN_ON(before(tp->rcv_nxt, sp->seq_end));
			for (int i = this_sack + 1; i < num_sacks; i++)
				tp->sack_blocks[i - 1] = tp->sack_blocks[i];
			num_sacks--;
			continue;
		}
		this_sack++;
	}
	if (num_sacks != tp->rx_opts.sack_block_count) {
		tp->rx_opts.sack_block_count = static_cast<u8>(num_sacks);
		tp->rx_opts.sack_blocks_to_send = static_cast<u8>(num_sacks + tp->rx_opts.dsack_pending);
	}
}

void tcp_ofo_queue(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	// The limit up to which data had arrived before this run. Queued segments that start below it
	// hold repeated bytes, which are reported by D-SACK.
	u32 dsack_high = tp->rcv_nxt;
	while (skbuff* skb = skb_peek(&tp->ofo_queue)) {
		// The queue is sorted, so a gap in front of its first segment ends the run.
		if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
			u32 dsack = dsack_high;
			if (before(TCP_SKB_CB(skb)->seq_end, dsack_high))
				dsack_high = TCP_SKB_CB(skb)->seq_end;
			tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
		}
		__skb_unlink(skb, &tp->ofo_queue);
		if (!after(TCP_SKB_CB(skb)->seq_end, tp->rcv_nxt)) {
			__kfree_skb(skb);
			continue;
		}
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq_end;
		// Comes after rcv_nxt has moved past the FIN. tcp_fin_received also empties this queue, so
		// the loop ends with it.
		if (tcp_hdr(skb)->flags & TCPHDR_FIN)
			tcp_fin_received(sk);
	}
}

bool tcp_rmem_admit(sock* sk, skbuff* skb);

// Takes over the buffer: on return it is queued or freed. Data at rcv_nxt goes to the reader,
// older data is dropped with a D-SACK, and data beyond a gap enters the sorted out-of-order queue.
// The caller sends the ACK afterwards.
void tcp_data_queue(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	const tcphdr* th = tcp_hdr(skb);
	if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->seq_end) {
		__kfree_skb(skb);
		return;
	}
	skb_pull(skb, th->doff * 4u);
	if (th->flags & TCPHDR_CWR)
		tp->ecn_state &= static_cast<u8>(~4);
	// The pending D-SACK described an earlier segment and must not be sent as a report about this
	// one.
	if (tp->rx_opts.dsack_pending) {
		tp->rx_opts.dsack_pending = 0;
		tp->rx_opts.sack_blocks_to_send = tp->rx_opts.sack_block_count;
	}
	if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
		if (tcp_receive_window(tp) == 0)
			goto out_of_window;
queue_and_out:
		if (!tcp_rmem_admit(sk, skb)) {
			__kfree_skb(skb);
			return;
		}
		skb_set_owner_r(skb, sk);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq_end;
		// The FIN takes up one sequence number; subtracting it keeps a bare FIN from being treated
		// as payload by the size and delay estimates.
		if (TCP_SKB_CB(skb)->seq_end - TCP_SKB_CB(skb)->seq - ((th->flags & TCPHDR_FIN) ? 1 : 0))
			tcp_data_received_event(sk, skb);
		if (th->flags & TCPHDR_FIN)
			tcp_fin_received(sk);
		// The new data may have closed the gap in front of queued segments. Once the queue is
		// empty, leaving interactive mode lets the sender learn quickly that the hole is filled.
		if (!skb_queue_empty(&tp->ofo_queue)) {
			tcp_ofo_queue(sk);
			if (skb_queue_empty(&tp->ofo_queue))
				inet_csk(sk)->interactive = 0;
		}
		if (tp->rx_opts.sack_block_count)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);
		if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_data_ready(sk, 0);
		return;
	}
	if (!after(TCP_SKB_CB(skb)->seq_end, tp->rcv_nxt)) {
		ext_inc(LINUX_MIB_DELAYEDACKLOST);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->seq_end);
out_of_window:
		// A segment outside the window carries nothing usable, but the peer must learn the current
		// rcv_nxt and window; hence the ACK before the drop.
		tcp_quickack_enter(sk);
		tcp_schedule_ack(sk);
		__kfree_skb(skb);
		return;
	}
	if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt + tcp_receive_window(tp)))
		goto out_of_window;
	tcp_quickack_enter(sk);
	if (before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		if (sock_flag(sk, SOCK_DBG))
			printk(KERN_DEBUG "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
				TCP_SKB_CB(skb)->seq_end);
		// The front of the segment was received before. It is reported as a duplicate and the
		// buffer is queued whole, with rcv_nxt moving to its end.
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, tp->rcv_nxt);
		if (!tcp_receive_window(tp))
			goto out_of_window;
		goto queue_and_out;
	}
	// Out of order.
	if (tp->ecn_state & 1) {
		u8 ecn = TCP_SKB_CB(skb)->tcp_segment_flags & 3;
		if (ecn == 3)
			tp->ecn_state |= 4;
		else if (ecn == 0)
			tcp_quickack_enter(sk);
	}
	if (!tcp_rmem_admit(sk, skb)) {
		__kfree_skb(skb);
		return;
	}
	// Prediction stays off while a gap exists; tcp_fast_path_check turns it on again after the
	// queue has emptied.
	tp->predict_word = 0;
	tcp_schedule_ack(sk);
	if (sock_flag(sk, SOCK_DBG))
		printk(KERN_DEBUG "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
			TCP_SKB_CB(skb)->seq_end);
	skb_set_owner_r(skb, sk);
	{
		// Copied out of the buffer, because add_sack can be reached after the buffer was freed.
		u32 seq = TCP_SKB_CB(skb)->seq, seq_end = TCP_SKB_CB(skb)->seq_end;
		skbuff* tail = skb_peek_tail(&tp->ofo_queue);
		skbuff* head = reinterpret_cast<skbuff*>(&tp->ofo_queue);
		skbuff* prev = tail;
		if (!tail) {
			if (tcp_is_sack(tp)) {
				tp->rx_opts.sack_block_count = 1;
				tp->rx_opts.dsack_pending = 0;
				tp->rx_opts.sack_blocks_to_send = 1;
				tp->sack_blocks[0].start_seq = seq;
				tp->sack_blocks[0].seq_end = seq_end;
			}
			__skb_queue_head(&tp->ofo_queue, skb);
			return;
		}
		// The usual case after one loss: segments arrive in order behind the hole. The tail grows
		// and, if block 0 ended here, it is extended without a search.
		if (seq == TCP_SKB_CB(tail)->seq_end) {
			__skb_queue_tail(&tp->ofo_queue, skb);
			if (!tp->rx_opts.sack_block_count || tp->sack_blocks[0].seq_end != seq)
				goto add_sack;
			tp->sack_blocks[0].seq_end = seq_end;
			return;
		}
		// Searches from the tail, since a late segment mostly belongs near the end. prev ends as
		// the last buffer that does not start after this one, or as the list head.
		while (prev != head && after(TCP_SKB_CB(prev)->seq, seq))
			prev = prev->prev;
		if (prev != head && before(seq, TCP_SKB_CB(prev)->seq_end)) {
			if (!after(seq_end, TCP_SKB_CB(prev)->seq_end)) {
				__kfree_skb(skb);
				tcp_dsack_set(sk, seq, seq_end);
				goto add_sack;
			}
			if (after(seq, TCP_SKB_CB(prev)->seq)) {
				tcp_dsack_set(sk, seq, TCP_SKB_CB(prev)->seq_end);
			} else {
				// Same start but longer than prev: it is inserted in front of prev, and the loop
				// below then removes prev as covered.
				prev = prev->prev;
			}
		}
		__skb_insert(skb, prev, prev->next, &tp->ofo_queue);
		// Drops the followers that the new segment covers whole, reporting each as duplicate. A
		// follower covered in part stays, and the overlap is sorted out when the queue is drained.
		while (skb->next != head && after(seq_end, TCP_SKB_CB(skb->next)->seq)) {
			skbuff* next = skb->next;
			if (before(seq_end, TCP_SKB_CB(next)->seq_end)) {
				tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, seq_end);
				break;
			}
			__skb_unlink(next, &tp->ofo_queue);
			tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, TCP_SKB_CB(next)->seq_end);
			__kfree_skb(next);
		}
add_sack:
		if (tcp_is_sack(tp))
			tcp_sack_new_ofo_skb(sk, seq, seq_end);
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
		// All of this buffer lies before start, so its bytes are already read or held by the
		// buffer before it.
		if (!before(start, TCP_SKB_CB(skb)->seq_end)) {
			skb = tcp_collapse_unlink(sk, skb, list);
			continue;
		}
		// Stops at the first buffer worth copying: one that uses more memory than its payload
		// justifies, starts before start, or does not join its successor exactly.
		if (!tcp_skb_syn_or_fin(skb) &&
		    (tcp_win_space(static_cast<int>(skb->footprint)) > static_cast<int>(skb->len) ||
			    before(TCP_SKB_CB(skb)->seq, start) ||
			    (skb->next != tail && TCP_SKB_CB(skb)->seq_end != TCP_SKB_CB(skb->next)->seq)))
			break;
		start = TCP_SKB_CB(skb)->seq_end;
		skb = skb->next;
	}
	// A SYN or FIN takes a sequence number without a byte, which the copy by offsets below cannot
	// represent, so such buffers are left as they are.
	if (skb == tail || tcp_skb_syn_or_fin(skb))
		return;
	while (before(start, end)) {
		int header = skb_headroom(skb);
		// The headroom is copied along because it holds the packet headers, which tcp_hdr must
		// still find in the new buffer.
		int copy = tcp_collapse_room - header;
		if (copy < 0)
			return;
		if (static_cast<int>(end - start) < copy)
			copy = static_cast<int>(end - start);
		skbuff* nskb = alloc_skb(static_cast<unsigned>(copy + header), GFP_ATOMIC);
		// Giving up here is harmless to the queue: the buffers copied so far are complete and the
		// others are untouched.
		if (!nskb)
			return;
		skb_reserve(nskb, header);
		memcpy(nskb->head, skb->head, static_cast<size_t>(header));
		nskb->transport_header = nskb->head + (skb->transport_header - skb->head);
		if (skb->network_header)
			nskb->network_header = nskb->head + (skb->network_header - skb->head);
		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		// The copied control block describes the old buffer, so the range starts empty and grows
		// with each piece copied.
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->seq_end = start;
		__skb_insert(nskb, skb->prev, skb, list);
		skb_set_owner_r(nskb, sk);
		while (copy > 0) {
			int offset = static_cast<int>(start - TCP_SKB_CB(skb)->seq);
			int size = static_cast<int>(TCP_SKB_CB(skb)->seq_end - start);
			// A negative offset would mean a gap in the run. Callers pass only contiguous ranges,
			// so this is an invariant and not an input check.
			BUG_ON(offset < 0);
			if (size > 0) {
				if (size > copy)
					size = copy;
				if (skb_copy_bits(skb, offset, skb_put(nskb, static_cast<unsigned>(size)), size))
					BUG();
				TCP_SKB_CB(nskb)->seq_end += static_cast<u32>(size);
				copy -= size;
				start += static_cast<u32>(size);
			}
			if (!before(start, TCP_SKB_CB(skb)->seq_end)) {
				// The source buffer is used up and freed. If the run ends here, the new buffer
				// stays in the queue with what it has received.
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
	skb_list* q = &tp->ofo_queue;
	skbuff* const end_mark = reinterpret_cast<skbuff*>(q);
	skbuff* head = skb_peek(q);
	if (!head)
		return;
	u32 start = TCP_SKB_CB(head)->seq, end = TCP_SKB_CB(head)->seq_end;
	for (skbuff* skb = head->next;; skb = skb->next) {
		// A gap ends the run: for [100, 200), [200, 300), [400, 500) the first run is 100 to 300,
		// and it is collapsed when the segment at 400 is met. That segment then begins the next
		// run.
		if (skb == end_mark || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->seq_end, start)) {
			// The run may free skb's predecessors only; skb itself stays.
			tcp_collapse(sk, q, head, skb, start, end);
			if (skb == end_mark)
				break;
			head = skb;
			start = TCP_SKB_CB(skb)->seq;
			end = TCP_SKB_CB(skb)->seq_end;
		} else {
			if (before(TCP_SKB_CB(skb)->seq, start))
				start = TCP_SKB_CB(skb)->seq;
			if (after(TCP_SKB_CB(skb)->seq_end, end))
				end = TCP_SKB_CB(skb)->seq_end;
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
	// Over the limit. The buffer may grow if the user did not fix its size and memory is
	// plentiful; otherwise the window target falls to two segments to slow the sender.
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		inet_csk(sk)->quick_acks = 0;
		if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_memory_pressure &&
		    atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0]) {
			int want = atomic_read(&sk->sk_rmem_alloc);
			sk->sk_rcvbuf = want < sysctl_tcp_rmem[2] ? want : sysctl_tcp_rmem[2];
		}
		if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
			u32 two = 2u * tp->adv_mss;
			tp->rcv_window_target = tp->rcv_window_max < two ? tp->rcv_window_max : two;
		}
	} else if (tcp_memory_pressure) {
		u32 four = 4u * tp->adv_mss;
		if (tp->rcv_window_target > four)
			tp->rcv_window_target = four;
	}
	// Collapsing costs copies and allocations, so it is tried only while the limit is still
	// exceeded.
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	tcp_collapse_ofo_queue(sk);
	// The copy starts at read_seq, so bytes the reader has already taken are left out.
	if (skbuff* head = skb_peek(&sk->sk_receive_queue))
		tcp_collapse(sk, &sk->sk_receive_queue, head, reinterpret_cast<skbuff*>(&sk->sk_receive_queue),
			tp->read_seq, tp->rcv_nxt);
	if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	// Out-of-order data goes first because the peer still holds it unacknowledged and will send it
	// again; data on the receive queue has been acknowledged or soon will be.
	if (!skb_queue_empty(&tp->ofo_queue)) {
		ext_inc(LINUX_MIB_OFOPRUNED);
		tcp_ofo_purge(sk);
	}
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;
	ext_inc(LINUX_MIB_RCVPRUNED);
	// Refusal. Prediction is switched off so that the next segments take the slow path with its
	// memory check until there is room.
	tp->predict_word = 0;
	return -1;
}

bool tcp_rmem_admit(sock* sk, skbuff* skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->footprint) <= sk->sk_rcvbuf)
		return true;
	if (tcp_prune_queue(sk) < 0)
		return false;
	// The footprint stands on both sides, so after pruning a segment is admitted whenever the
	// memory in use is within sk_rcvbuf, and one segment may then exceed the limit by its own
	// size.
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
	// Urgent pointers to bytes already read, already received, or not beyond the current urgent
	// byte are stale and ignored, so one urgent byte raises one signal. With sequence 1000 and a
	// pointer of 5 the byte is 1004 unless tcp_stdurg is set.
	if (after(tp->read_seq, ptr))
		return;
	if (before(ptr, tp->rcv_nxt))
		return;
	if (tp->urg_state && !after(ptr, tp->urg_byte_seq))
		return;
	sk_send_sigurg(sk);
	// The reader stands right at an old urgent byte it did not fetch, and a new one replaces it.
	// The old byte is stepped over so that it does not appear in the normal stream, and a buffer
	// used up by that step is freed.
	if (tp->urg_byte_seq == tp->read_seq && tp->urg_state && !sock_flag(sk, SOCK_URGINLINE) &&
	    tp->read_seq != tp->rcv_nxt) {
		skbuff* skb = skb_peek(&sk->sk_receive_queue);
		tp->read_seq++;
		if (skb && !before(tp->read_seq, TCP_SKB_CB(skb)->seq_end)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			__kfree_skb(skb);
		}
	}
	tp->urg_state = TCP_URG_NOTYET;
	tp->urg_byte_seq = ptr;
	// Urgent data needs the slow path until it has been taken.
	tp->predict_word = 0;
}

void tcp_urgent_check(sock* sk, skbuff* skb, const tcphdr* th)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (th->flags & TCPHDR_URG)
		tcp_check_urg(sk, th);
	if (tp->urg_state == TCP_URG_NOTYET) {
		// Offset within the buffer, whose data still begins at the TCP header, so this has to run
		// before tcp_data_queue pulls it. With a 20-byte header, sequence 1000 and the urgent byte
		// at 1004 it is 24. A byte before this segment wraps to a huge value and fails the test
		// below.
		u32 ptr = tp->urg_byte_seq - ntohl(th->seq) + th->doff * 4u - ((th->flags & TCPHDR_SYN) ? 1 : 0);
		if (ptr < skb->len) {
			u8 tmp;
			if (skb_copy_bits(skb, static_cast<int>(ptr), &tmp, 1))
				BUG();
			// The byte itself is kept in the low bits beside the VALID mark, which lets the reader
			// fetch it apart from the stream.
			tp->urg_state = static_cast<u16>(TCP_URG_VALID | tmp);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_data_ready(sk, 0);
		}
	}
}

void tcp_new_space(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	// Send memory grows only when the size is not fixed by the user, memory is plentiful and the
	// congestion window has room, that is when the buffer is what holds the sender back.
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_memory_pressure &&
	    atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0] && tp->sent_segs < tp->cwnd) {
		u32 mss = tp->rx_opts.mss_limit > tp->send_mss ? tp->rx_opts.mss_limit : tp->send_mss;
		u32 demanded = tp->cwnd > static_cast<u32>(tp->reorder_metric + 1) ? tp->cwnd : tp->reorder_metric + 1u;
		// Room for two windows of full segments with overhead: one in flight and one waiting.
		int sndmem = static_cast<int>(2 * (mss + MAX_TCP_HEADER + 16 + sizeof(skbuff)) * demanded);
		if (sk->sk_sndbuf < sndmem)
			sk->sk_sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
		tp->cwnd_stamp = static_cast<u32>(jiffies);
	}
	sk->sk_write_space(sk);
}

void tcp_send_space_check(sock* sk)
{
	// A writer is woken only if buffers were freed since the last check and it had noted a lack of
	// space. This avoids a wakeup for each ACK.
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
		tcp_push_pending(sk, tcp_effective_mss(sk, 1), tcp_sk(sk)->nagle_off);
	tcp_send_space_check(sk);
}

void tcp_ack_now_or_delay(sock* sk, int ofo_possible)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	// An ACK goes out at once when more than one segment is unacknowledged and the window would
	// not shrink, when quick ACKs are on, or when there is a hole to report. In other cases it
	// waits, hoping to travel with data.
	if ((tp->rcv_nxt - tp->win_update_seq > inet_csk(sk)->receive_mss &&
		    tcp_compute_window(sk) >= tp->rcv_wnd) ||
	    tcp_in_quickack_mode(sk) || (ofo_possible && skb_peek(&tp->ofo_queue)))
		tcp_send_bare_ack(sk);
	else
		tcp_schedule_delayed_ack(sk);
}

void tcp_ack_snd_check(sock* sk, int ofo_possible)
{
	if (!tcp_ack_scheduled(sk))
		return;
	tcp_ack_now_or_delay(sk, ofo_possible);
}

void tcp_peer_reset(sock* sk)
{
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
		// The error depends on what the peer refused: the connection attempt, more data after its
		// own FIN, or a running connection. It is set before the report, since the woken reader
		// looks at it.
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
	u32 ack = TCP_SKB_CB(skb)->ack_no;
	// Describes a pure ACK that was overtaken: no payload, nothing new acknowledged, no window
	// change and a stamp not older than about one rto. PAWS must not answer it, or two ends could
	// go on exchanging ACKs.
	return (th->flags & TCPHDR_ACK) && seq == TCP_SKB_CB(skb)->seq_end && seq == tp->rcv_nxt &&
	       ack == tp->snd_una && !(after(seq, tp->snd_wl1) ||
		       (seq == tp->snd_wl1 && (static_cast<u32>(ntohs(th->window)) << tp->rx_opts.snd_wind_scale) > tp->snd_wnd)) &&
	       static_cast<s32>(tp->rx_opts.ts_recent - tp->rx_opts.tsval_rcvd) <=
		       static_cast<s32>(inet_csk(sk)->rto * 1024 / 1000);
}

bool tcp_paws_discard(const sock* sk, const skbuff* skb)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	// The stamp is older than the last accepted one by more than the tolerance, which marks a
	// duplicate from an earlier turn of the sequence space. After 24 days without update the
	// stored stamp proves nothing.
	return static_cast<s32>(tp->rx_opts.ts_recent - tp->rx_opts.tsval_rcvd) > static_cast<s32>(TCP_PAWS_WINDOW) &&
	       get_seconds() < tp->rx_opts.ts_recent_time + TCP_PAWS_24DAYS && !tcp_disordered_ack(sk, skb);
}

bool tcp_sequence(const tcp_conn_sock* tp, u32 seq, u32 seq_end)
{
	// The lower edge is win_update_seq and not rcv_nxt, so a segment repeating data received since
	// the last window update still passes; its ACK may be useful. Segments just touching either
	// edge pass too.
	return !before(seq_end, tp->win_update_seq) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

// The options of a 32-byte header in the one form the fast path takes:
// NOP, NOP, time stamp.  True when they are (the stamps are stored).
bool tcp_aligned_ts_parse(const tcphdr* th, tcp_conn_sock* tp)
{
	const u8* p = reinterpret_cast<const u8*>(th + 1);
	if (get_be32(p) != 0x0101080a)
		return false;
	tp->rx_opts.saw_ts = 1;
	tp->rx_opts.tsval_rcvd = get_be32(p + 4);
	tp->rx_opts.tsecr_rcvd = get_be32(p + 8);
	return true;
}

bool tcp_fast_parse_options(const skbuff* skb, const tcphdr* th, tcp_conn_sock* tp)
{
	if (th->doff == sizeof(tcphdr) / 4) {
		tp->rx_opts.saw_ts = 0;
		return false;
	}
	// The common layout is read directly. Anything else goes through the full parser, and true is
	// returned even if no stamp was found, so callers test saw_ts as well.
	if (tp->rx_opts.ts_ok && th->doff == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4 && tcp_aligned_ts_parse(th, tp))
		return true;
	tcp_parse_options(skb, &tp->rx_opts, 1);
	return true;
}

// 1 go on, 0 consumed, -1 reset by an in-window SYN (buffer left to the caller).
int tcp_segment_validate(sock* sk, skbuff* skb, const tcphdr* th, int syn_inerr)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opts.saw_ts && tcp_paws_discard(sk, skb)) {
		// A reset is let through to the window test despite an old stamp, because the sender of a
		// reset may have no valid stamp to give.
		if (!(th->flags & TCPHDR_RST)) {
			ext_inc(LINUX_MIB_PAWSESTAB);
			tcp_dupack_send(sk, skb);
			__kfree_skb(skb);
			return 0;
		}
	}
	if (!tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->seq_end)) {
		// Answering a reset with an ACK could provoke another reset, so it is dropped silently.
		if (!(th->flags & TCPHDR_RST))
			tcp_dupack_send(sk, skb);
		__kfree_skb(skb);
		return 0;
	}
	if (th->flags & TCPHDR_RST) {
		tcp_peer_reset(sk);
		__kfree_skb(skb);
		return 0;
	}
	// Comes after the window test: the stamp of a segment that is not acceptable must not
	// influence later PAWS decisions.
	tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);
	// A SYN at or beyond rcv_nxt cannot be a repeat of the opening one, so the peer has started
	// anew. An old duplicate SYN lies below rcv_nxt and passes on.
	if ((th->flags & TCPHDR_SYN) && !before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		if (syn_inerr)
			tcp_inc(TCP_MIB_INERRS);
		ext_inc(LINUX_MIB_TCPABORTONSYN);
		tcp_peer_reset(sk);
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
	// During CWR and Recovery cwnd is on its way down and would give a false picture, so ssthresh
	// is returned as it is.
	if ((1u << inet_csk(sk)->ca_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_Recovery)))
		return tp->ssthresh;
	// Otherwise the threshold is at least three quarters of the window: cwnd 20 gives 10 + 5 = 15.
	u32 v = (tp->cwnd >> 1) + (tp->cwnd >> 2);
	return tp->ssthresh > v ? tp->ssthresh : v;
}

// The smoothed RTT estimator in fixed point: srtt is eight times the mean, rtt_dev four times the
// mean deviation. Samples are in jiffies, and one of zero counts as 1, as srtt 0 means "not
// measured". Example: srtt 800 and a sample of 108 give an error of 8 and srtt 808, a mean of 101.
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
		// The RTT fell. A larger deviation from that side enters with an eighth of its weight, or
		// a sudden improvement would raise rto.
		if (m < 0) {
			m = -m;
			m -= static_cast<s32>(tp->rtt_dev >> 2);
			if (m > 0)
				m >>= 3;
		} else {
			m -= static_cast<s32>(tp->rtt_dev >> 2);
		}
		tp->rtt_dev += static_cast<u32>(m);
		if (tp->rtt_dev > tp->rtt_dev_max) {
			tp->rtt_dev_max = tp->rtt_dev;
			if (tp->rtt_dev_max > tp->rttvar)
				tp->rttvar = tp->rtt_dev_max;
		}
		// About once per round trip rttvar moves a quarter of the way down to the largest
		// deviation seen: 200 and 120 give 180. Increases take effect at once, above.
		if (after(tp->snd_una, tp->rttvar_update_seq)) {
			if (tp->rtt_dev_max < tp->rttvar)
				tp->rttvar -= (tp->rttvar - tp->rtt_dev_max) >> 2;
			tp->rttvar_update_seq = tp->snd_nxt;
			tp->rtt_dev_max = min_rto;
		}
	} else {
		// The first sample: 100 gives srtt 800 and a deviation of 200, so rto is 300 as long as
		// the minimum is not above 200.
		tp->srtt = static_cast<u32>(m) << 3;
		tp->rtt_dev = static_cast<u32>(m) << 1;
		tp->rtt_dev_max = tp->rttvar = tp->rtt_dev > min_rto ? tp->rtt_dev : min_rto;
		tp->rttvar_update_seq = tp->snd_nxt;
	}
	tcp_set_rto(sk);
	// A valid sample shows that the path answers again, so the exponential backoff ends.
	inet_csk(sk)->backoff = 0;
}

void tcp_retrans_counters_clear(tcp_conn_sock* tp)
{
	tp->retrans_segs = 0;
	tp->lost_segs = 0;
	tp->undo_seq = 0;
	tp->undo_retrans_segs = 0;
	tp->sacked_segs = 0;
	tp->fack_segs = 0;
}

// Starts a reduction without loss, at most one per window: in CWR, Recovery or Loss the window is
// left alone and just the undo and byte counts are cleared. set_ssthresh is 0 when the caller has
// already lowered the threshold.
void tcp_cwr_enter(sock* sk, int set_ssthresh)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tp->undo_ssthresh = 0;
	tp->abc_bytes = 0;
	if (inet_csk(sk)->ca_state < TCP_CA_CWR) {
		tp->undo_seq = 0;
		if (set_ssthresh)
			tp->ssthresh = inet_csk(sk)->ca_ops->loss_threshold(sk);
		u32 lim = tcp_packets_in_flight(tp) + 1;
		if (tp->cwnd > lim)
			tp->cwnd = lim;
		tp->cwnd_count = 0;
		tp->recovery_seq = tp->snd_nxt;
		tp->cwnd_stamp = static_cast<u32>(jiffies);
		if (tp->ecn_state & 1)
			tp->ecn_state |= 2;
		tcp_ca_set_state(sk, TCP_CA_CWR);
	}
}

// The reaction to a retransmission timeout: everything not SACKed is lost, and the window restarts
// at one segment. how nonzero means that the SACK reports are not believed either, so all of the
// queue is marked and undo is ruled out.
void tcp_loss_enter(sock* sk, int how)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	// The threshold is lowered for the first timeout of an episode only. Repeated timeouts of the
	// same data would otherwise drive it to its minimum.
	if (icsk->ca_state <= TCP_CA_Disorder || tp->snd_una == tp->recovery_seq ||
	    (icsk->ca_state == TCP_CA_Loss && !icsk->retransmits)) {
		tp->undo_ssthresh = tcp_current_ssthresh(sk);
		tp->ssthresh = icsk->ca_ops->loss_threshold(sk);
		tcp_ca_event(sk, CA_EVENT_LOSS);
	}
	tp->cwnd = 1;
	tp->cwnd_count = 0;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
	tp->abc_bytes = 0;
	tp->retrans_segs = 0;
	tp->lost_segs = 0;
	tp->undo_seq = 0;
	tp->undo_retrans_segs = 0;
	if (tcp_is_reno(tp))
		tp->sacked_segs = 0;
	if (!how)
		tp->undo_seq = tp->snd_una;
	else
		tp->sacked_segs = tp->fack_segs = 0;
	tp->lost_hint = tp->retrans_hint = tp->timeout_hint = nullptr;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		// A segment resent before makes the coming ACKs ambiguous, so this episode cannot be
		// undone.
		if (TCP_SKB_CB(skb)->sack_tags & TCPCB_RETRANS)
			tp->undo_seq = 0;
		// Old LOST and retransmitted tags go, matching the counts zeroed above; the fact that a
		// segment was ever resent is kept for the RTT rule.
		TCP_SKB_CB(skb)->sack_tags &= TCPCB_SACKED_ACKED | TCPCB_EVER_RETRANS;
		if (!(TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_ACKED) || how) {
			TCP_SKB_CB(skb)->sack_tags &= static_cast<u8>(~TCPCB_SACKED_ACKED);
			TCP_SKB_CB(skb)->sack_tags |= TCPCB_LOST;
			tp->lost_segs += tcp_skb_pcount(skb);
			tp->retrans_high_seq = TCP_SKB_CB(skb)->seq_end;
		}
	}
	if (tp->reorder_metric > sysctl_tcp_reordering)
		tp->reorder_metric = static_cast<u8>(sysctl_tcp_reordering);
	tcp_ca_set_state(sk, TCP_CA_Loss);
	tp->recovery_seq = tp->snd_nxt;
	if (tp->ecn_state & 1)
		tp->ecn_state |= 2;
	tp->frto_step = 0;
}

int tcp_frto_usable(sock* sk)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	// An MTU probe in flight may be what was lost because of its size, which F-RTO would misread.
	if (!sysctl_tcp_frto || inet_csk(sk)->probe_size)
		return 0;
	if (tcp_frto_sack_variant(tp))
		return 1;
	if (tp->retrans_segs > 1)
		return 0;
	// Retransmissions other than the head's would make the ACKs ambiguous.
	skbuff* skb = tcp_write_queue_head(sk);
	if (!skb)
		return 0;
	for (skb = tcp_write_queue_next(sk, skb); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		if (TCP_SKB_CB(skb)->sack_tags & TCPCB_RETRANS)
			return 0;
		// The first segment that was neither resent nor SACKed ends the check: what follows was
		// sent later and is taken as not resent.
		if (!(TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_ACKED))
			break;
	}
	return 1;
}

// A timeout with F-RTO: the head goes again but nothing is marked lost
// until the next ACKs show whether the timeout was real.
void tcp_frto_enter(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	// As in tcp_loss_enter, the threshold is lowered once per episode, and the old value is saved
	// first so that tcp_frto_response can bring it back.
	if ((!tp->frto_step && icsk->ca_state <= TCP_CA_Disorder) || tp->snd_una == tp->recovery_seq ||
	    ((icsk->ca_state == TCP_CA_Loss || tp->frto_step) && !icsk->retransmits)) {
		tp->undo_ssthresh = tcp_current_ssthresh(sk);
		if (tp->frto_step) {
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
	tp->undo_seq = tp->snd_una;
	tp->undo_retrans_segs = 0;
	if (skbuff* skb = tcp_write_queue_head(sk)) {
		// A head already resent before this timeout spoils the undo test. Its tag and count are
		// removed, since it is about to be sent once more.
		if (TCP_SKB_CB(skb)->sack_tags & TCPCB_RETRANS)
			tp->undo_seq = 0;
		if (TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_RETRANS) {
			TCP_SKB_CB(skb)->sack_tags &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
			tp->retrans_segs -= tcp_skb_pcount(skb);
		}
	}
	// Leaves room for exactly one segment more than is in flight, the resent head.
	u32 in_flight = tcp_packets_in_flight(tp);
	if (tp->cwnd > in_flight + 1)
		tp->cwnd = in_flight + 1;
	// When a recovery was still running, its end point remains the limit: the originals of that
	// episode are the ones whose ACKs are informative.
	if (tcp_frto_sack_variant(tp) &&
	    (tp->frto_step || icsk->ca_state == TCP_CA_Recovery || icsk->ca_state == TCP_CA_Loss) &&
	    after(tp->recovery_seq, tp->snd_una))
		tp->frto_high_seq = tp->recovery_seq;
	else
		tp->frto_high_seq = tp->snd_nxt;
	tcp_ca_set_state(sk, TCP_CA_Disorder);
	tp->recovery_seq = tp->snd_nxt;
	tp->frto_step = 1;
}

// Resends the segments that no longer fit the MSS after it has shrunk. The cause is their size and
// not congestion, so cwnd is left as it is.
void tcp_simple_retransmit(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	unsigned mss = tcp_effective_mss(sk, 0);
	u32 prior_lost = tp->lost_segs;
	for (skbuff* skb = tcp_write_queue_head(sk); skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		if (skb->len > mss && !(TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_ACKED)) {
			if (TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_RETRANS) {
				TCP_SKB_CB(skb)->sack_tags &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
				tp->retrans_segs -= tcp_skb_pcount(skb);
			}
			tcp_mark_lost(sk, skb);
		}
	}
	tp->lost_hint = tp->timeout_hint = nullptr;
	// Nothing was newly marked, so the state need not change and nothing is resent.
	if (prior_lost == tp->lost_segs)
		return;
	if (tcp_is_reno(tp))
		tcp_check_reno_reordering(sk, 0);
	// Loss is used here merely to drive the retransmission. Undo data is cleared, as there is no
	// reduction to take back.
	if (icsk->ca_state != TCP_CA_Loss) {
		tp->recovery_seq = tp->snd_nxt;
		tp->ssthresh = tcp_current_ssthresh(sk);
		tp->undo_ssthresh = 0;
		tp->undo_seq = 0;
		tcp_ca_set_state(sk, TCP_CA_Loss);
	}
	tcp_retransmit_lost(sk);
}

u32 tcp_initial_cwnd(const tcp_conn_sock* tp, dst* d)
{
	u32 cwnd = d ? dst_metric(d, RTAX_INITCWND) : 0;
	// The start window shrinks as the MSS grows: an MSS of 536 gives 4 segments, 1460 gives 3 and
	// 9000 gives 2. A route metric overrides this, and the clamp applies to either.
	if (!cwnd)
		cwnd = tp->send_mss > 1460 ? 2 : tp->send_mss > 1095 ? 3 : 4;
	return cwnd < tp->cwnd_clamp ? cwnd : tp->cwnd_clamp;
}

// A window the application did not fill has not been tested by the network. cwnd moves halfway to
// what was used: 20 with 10 used becomes 15, while ssthresh keeps at least three quarters of the
// old window, so growth back is quick.
void tcp_cwnd_app_limited_shrink(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (inet_csk(sk)->ca_state == TCP_CA_Open && sk->sk_socket && !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
		u32 init_win = tcp_initial_cwnd(tp, sk->sk_dst_cache);
		u32 win_used = tp->cwnd_used > init_win ? tp->cwnd_used : init_win;
		if (win_used < tp->cwnd) {
			tp->ssthresh = tcp_current_ssthresh(sk);
			tp->cwnd = (tp->cwnd + win_used) >> 1;
		}
		tp->cwnd_used = 0;
	}
	tp->cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_route_metrics_load(sock* sk)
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
		if (dst_metric(d, RTAX_REORDERING) && tp->reorder_metric != dst_metric(d, RTAX_REORDERING)) {
			// A route with a known reordering level makes FACK's reading of holes as losses
			// unreliable, so that mode is turned off.
			tp->rx_opts.sack_mode &= static_cast<u16>(~2u);
			tp->reorder_metric = static_cast<u8>(dst_metric(d, RTAX_REORDERING));
		}
		u32 rtt = dst_metric(d, RTAX_RTT);
		// The cached RTT is in the same eightfold scale as srtt. Without a measurement of its own
		// the connection does not trust a cached value below the initial timeout.
		if (rtt && !(tp->srtt == 0 && rtt < (TCP_TIMEOUT_INIT << 3))) {
			if (rtt > tp->srtt) {
				tp->srtt = rtt;
				tp->rttvar_update_seq = tp->snd_nxt;
			}
			if (dst_metric(d, RTAX_RTTVAR) > tp->rtt_dev) {
				tp->rtt_dev = dst_metric(d, RTAX_RTTVAR);
				tp->rtt_dev_max = tp->rttvar = tp->rtt_dev > tcp_rto_min(sk) ? tp->rtt_dev : tcp_rto_min(sk);
			}
			tcp_set_rto(sk);
			if (inet_csk(sk)->rto < TCP_TIMEOUT_INIT && !tp->rx_opts.saw_ts)
				goto reset;
		} else {
			goto reset;
		}
		goto done;
	}
reset:
	// Without time stamps a value that is too short could not be corrected, since resent segments
	// give no samples. The conservative initial timeout is therefore restored.
	if (!tp->rx_opts.saw_ts && tp->srtt) {
		tp->srtt = 0;
		tp->rtt_dev = tp->rtt_dev_max = tp->rttvar = TCP_TIMEOUT_INIT;
		inet_csk(sk)->rto = TCP_TIMEOUT_INIT;
	}
done:
	tp->cwnd = tcp_initial_cwnd(tp, d);
	tp->cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_route_metrics_save(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	dst* d = sk->sk_dst_cache;
	// Only routes to a single host take values; those of a network route would mix the paths of
	// different peers.
	if (sysctl_tcp_nometrics_save || !d || !(d->dst_flags & DST_HOST))
		return;
	dst_confirm(d);
	// During backoff, or without a sample, the RTT is not known. Zero is stored, which the loading
	// side reads as absent.
	if (inet_csk(sk)->backoff || !tp->srtt) {
		if (!dst_metric_locked(d, RTAX_RTT))
			tcp_metric_set(d, RTAX_RTT, 0);
		return;
	}
	s32 m = static_cast<s32>(dst_metric(d, RTAX_RTT)) - static_cast<s32>(tp->srtt);
	// A longer RTT replaces the cached one at once, a shorter one moves it by an eighth: cached
	// 800 and measured 720 give 790. An estimate that is too long is cheaper than needless
	// retransmissions.
	if (!dst_metric_locked(d, RTAX_RTT))
		tcp_metric_set(d, RTAX_RTT, m <= 0 ? tp->srtt : dst_metric(d, RTAX_RTT) - static_cast<u32>(m >> 3));
	if (!dst_metric_locked(d, RTAX_RTTVAR)) {
		u32 v = static_cast<u32>(m < 0 ? -m : m) >> 1;
		if (v < tp->rtt_dev)
			v = tp->rtt_dev;
		u32 cur = dst_metric(d, RTAX_RTTVAR);
		tcp_metric_set(d, RTAX_RTTVAR, v >= cur ? v : cur - ((cur - v) >> 2));
	}
	// The threshold was not lowered, so slow start never ended and cwnd is the only measure;
	// cached values are just raised.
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
		// The connection ended in trouble or below its threshold, so cwnd is not representative
		// and ssthresh is averaged in instead.
		if (!dst_metric_locked(d, RTAX_CWND))
			tcp_metric_set(d, RTAX_CWND, (dst_metric(d, RTAX_CWND) + tp->ssthresh) >> 1);
		if (dst_metric(d, RTAX_SSTHRESH) && !dst_metric_locked(d, RTAX_SSTHRESH) &&
		    tp->ssthresh > dst_metric(d, RTAX_SSTHRESH))
			tcp_metric_set(d, RTAX_SSTHRESH, tp->ssthresh);
	}
	if (!dst_metric_locked(d, RTAX_REORDERING) && dst_metric(d, RTAX_REORDERING) < tp->reorder_metric &&
	    tp->reorder_metric != sysctl_tcp_reordering)
		tcp_metric_set(d, RTAX_REORDERING, tp->reorder_metric);
}

// Starts with a cautious guess from both MSS values, half the window and the default. Too small is
// the better error: tcp_measure_rcv_mss raises the value with the first larger segment, while
// lowering takes two equal ones.
void tcp_initialize_rcv_mss(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 hint = tp->adv_mss < tp->send_mss ? tp->adv_mss : tp->send_mss;
	if (hint > tp->rcv_wnd / 2)
		hint = tp->rcv_wnd / 2;
	if (hint > TCP_MSS_DEFAULT)
		hint = TCP_MSS_DEFAULT;
	if (hint < TCP_MIN_MSS)
		hint = TCP_MIN_MSS;
	inet_csk(sk)->receive_mss = static_cast<u16>(hint);
}

// Sets both buffers and the window limits once the MSS and route are known, so it must run after
// tcp_initialize_rcv_mss and the route metrics. Sizes fixed by the user are left alone.
void tcp_buffer_space_setup(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK))
		tcp_fixup_rcvbuf(sk);
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
		int sndmem = 3 * (tp->rx_opts.mss_limit + MAX_TCP_HEADER + 16 + static_cast<int>(sizeof(skbuff)));
		if (sk->sk_sndbuf < sndmem)
			sk->sk_sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
	}
	tp->rcv_space.space = static_cast<int>(tp->rcv_wnd);
	int maxwin = tcp_full_space(sk);
	if (tp->rcv_window_max >= static_cast<u32>(maxwin)) {
		tp->rcv_window_max = static_cast<u32>(maxwin);
		if (sysctl_tcp_app_win && maxwin > 4 * tp->adv_mss) {
			// Part of the space is held back for the application: 64000 with sysctl_tcp_app_win 4
			// leaves 64000 - 4000 = 60000, but not less than four segments.
			int w = maxwin - (maxwin >> sysctl_tcp_app_win);
			tp->rcv_window_max = static_cast<u32>(w > 4 * tp->adv_mss ? w : 4 * tp->adv_mss);
		}
	}
	if (sysctl_tcp_app_win && tp->rcv_window_max > 2u * tp->adv_mss &&
	    tp->rcv_window_max + tp->adv_mss > static_cast<u32>(maxwin)) {
		// Keeps about one segment between the largest window and the whole buffer space, with two
		// segments as the least.
		int w = maxwin - tp->adv_mss;
		tp->rcv_window_max = static_cast<u32>(w > 2 * tp->adv_mss ? w : 2 * tp->adv_mss);
	}
	if (tp->rcv_window_target > tp->rcv_window_max)
		tp->rcv_window_target = tp->rcv_window_max;
	tp->cwnd_stamp = static_cast<u32>(jiffies);
}

// Sizes the receive buffer by how much the reader takes per round trip. It must run after read_seq
// has moved, and does nothing until an RTT estimate exists and that time has passed.
void tcp_rcvbuf_autotune(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 now = static_cast<u32>(jiffies);
	if (tp->rcv_space.time == 0)
		goto new_measure;
	if (static_cast<s32>(now - tp->rcv_space.time) < static_cast<s32>(tp->rcv_rtt.rtt >> 3) ||
	    tp->rcv_rtt.rtt == 0)
		return;
	{
		// Twice the amount read, because a sender in slow start doubles its rate each round trip
		// and the window has to be ahead of it.
		int space = 2 * static_cast<int>(tp->read_seq - tp->rcv_space.seq);
		if (space < tp->rcv_space.space)
			space = tp->rcv_space.space;
		if (tp->rcv_space.space != space) {
			tp->rcv_space.space = space;
			if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
				int rcvmem = tp->adv_mss + MAX_TCP_HEADER + 16 + static_cast<int>(sizeof(skbuff));
				while (tcp_win_space(rcvmem) < tp->adv_mss)
					rcvmem += 128;
				int segs = space / tp->adv_mss;
				if (segs < 1)
					segs = 1;
				// Converts payload to memory: a space of 29200 with an MSS of 1460 is 20 segments,
				// each charged with header and buffer overhead. The buffer is only enlarged, up to
				// sysctl_tcp_rmem[2].
				int newbuf = segs * rcvmem;
				if (newbuf > sysctl_tcp_rmem[2])
					newbuf = sysctl_tcp_rmem[2];
				if (newbuf > sk->sk_rcvbuf) {
					sk->sk_rcvbuf = newbuf;
					tp->rcv_window_max = static_cast<u32>(space);
				}
			}
		}
	}
new_measure:
	tp->rcv_space.seq = tp->read_seq;
	tp->rcv_space.time = now;
}

void tcp_ofo_purge(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	__skb_queue_purge(&tp->ofo_queue);
	// The SACK blocks described the purged data and go with it, or the peer would be told that
	// data is held which is not.
	if (tcp_is_sack(tp)) {
		tp->rx_opts.dsack_pending = 0;
		tp->rx_opts.sack_blocks_to_send = 0;
		tp->rx_opts.sack_block_count = 0;
	}
	if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}

// Handles the peer's FIN once all data before it has arrived. Callers move rcv_nxt past the FIN
// first, so an ACK sent from here covers it.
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
		inet_csk(sk)->interactive = 1;
		break;
	// The FIN was seen before, so the state stays; the ACK scheduled above answers the repeat.
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		break;
	case TCP_FIN_WAIT1:
		// Both sides closed at the same time: the FIN sent from here is not acknowledged yet, so
		// the state must still wait for that ACK.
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
	// Nothing valid can follow a FIN, so queued segments beyond it are dropped along with their
	// SACK blocks.
	__skb_queue_purge(&tp->ofo_queue);
	if (tcp_is_sack(tp)) {
		tp->rx_opts.dsack_pending = 0;
		tp->rx_opts.sack_blocks_to_send = 0;
		tp->rx_opts.sack_block_count = 0;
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

// Walks the options of a header. estab is 0 for the segments of the handshake, where MSS, window
// scale and SACK-permitted are accepted on a SYN; otherwise just time stamps and SACK blocks
// count. The walk ends at the first malformed length.
void tcp_parse_options(const skbuff* skb, tcp_options_received* opt_rx, int estab)
{
	const tcphdr* th = tcp_hdr(skb);
	int length = th->doff * 4 - static_cast<int>(sizeof(tcphdr));
	const u8* ptr = reinterpret_cast<const u8*>(th + 1);
	opt_rx->saw_ts = 0;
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
			// A length below 2 would not move the walk forward properly, and one above the
			// remaining room would read past the header.
			if (opsize < 2 || opsize > length)
				return;
			switch (opcode) {
			case TCPOPT_MSS:
				if (opsize == static_cast<int>(TCPOLEN_MSS) && (th->flags & TCPHDR_SYN) && !estab) {
					u16 in_mss = static_cast<u16>(ptr[0] << 8 | ptr[1]);
					// An MSS of zero is ignored, as later divisions by the segment size need a
					// real value. A smaller size set by the user wins.
					if (in_mss) {
						if (opt_rx->mss_user && opt_rx->mss_user < in_mss)
							in_mss = opt_rx->mss_user;
						opt_rx->mss_limit = in_mss;
					}
				}
				break;
			case TCPOPT_WINDOW:
				if (opsize == static_cast<int>(TCPOLEN_WINDOW) && (th->flags & TCPHDR_SYN) && !estab &&
				    sysctl_tcp_window_scaling) {
					unsigned snd_wscale = *ptr;
					opt_rx->wscale_agreed = 1;
					if (snd_wscale > TCP_MAX_WSCALE) {
						if (printk_ratelimit())
							printk(KERN_INFO "tcp_parse_options: Illegal window scaling value %d >14 received.\n",
								snd_wscale);
						snd_wscale = TCP_MAX_WSCALE;
					}
					opt_rx->snd_wind_scale = snd_wscale & 0xf;
				}
				break;
			case TCPOPT_TIMESTAMP:
				// On an established connection stamps count only if both sides agreed on them in
				// the handshake; during the handshake the system setting decides.
				if (opsize == static_cast<int>(TCPOLEN_TIMESTAMP) &&
				    ((estab && opt_rx->ts_ok) || (!estab && sysctl_tcp_timestamps))) {
					opt_rx->saw_ts = 1;
					opt_rx->tsval_rcvd = get_be32(ptr);
					opt_rx->tsecr_rcvd = get_be32(ptr + 4);
				}
				break;
			case TCPOPT_SACK_PERM:
				if (opsize == static_cast<int>(TCPOLEN_SACK_PERM) && (th->flags & TCPHDR_SYN) && !estab &&
				    sysctl_tcp_sack) {
					opt_rx->sack_mode = 1;
					opt_rx->dsack_pending = 0;
					opt_rx->sack_blocks_to_send = 0;
					opt_rx->sack_block_count = 0;
				}
				break;
			case TCPOPT_SACK:
				if (opsize >= static_cast<int>(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK) &&
				    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_mode)
					TCP_SKB_CB(skb)->sack_tags = static_cast<u8>((ptr - 2) - reinterpret_cast<const u8*>(th));
				break;
			}
			ptr += opsize - 2;
			length -= opsize;
		}
	}
}

// Entry for segments of an established connection. Segments that look exactly as predicted skip
// most checks; all others are validated in full. The return value 1 means that the segment was
// refused and the buffer still belongs to the caller; with 0 it has been taken over.
int tcp_rcv_established(sock* sk, skbuff* skb, tcphdr* th, unsigned len)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	tp->rx_opts.saw_ts = 0;
	tp->last_recv_time = static_cast<u32>(jiffies);
	// Compares header length, flags and window in one step; the mask leaves out the reserved bits
	// and PSH. Equality also requires the next expected sequence and an ACK within what was sent.
	if ((reinterpret_cast<u32*>(th)[3] & htonl(0xF0F7FFFFu)) == tp->predict_word &&
	    TCP_SKB_CB(skb)->seq == tp->rcv_nxt && !after(TCP_SKB_CB(skb)->ack_no, tp->snd_nxt)) {
		unsigned tcp_header_len = tp->hdr_len;
		if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
			if (!tcp_aligned_ts_parse(th, tp))
				goto slow_path;
			// An older stamp needs the PAWS decision, which only the slow path makes.
			if (static_cast<s32>(tp->rx_opts.tsval_rcvd - tp->rx_opts.ts_recent) < 0)
				goto slow_path;
		}
		if (len <= tcp_header_len) {
			if (len == tcp_header_len) {
				// The stamp is kept only if nothing has arrived since the last window update, the
				// same rule as in tcp_replace_ts_recent.
				if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->rcv_nxt == tp->win_update_seq)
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
		if (tp->reader_copy.prequeue_task == current && tp->read_seq == tp->rcv_nxt && payload <= static_cast<unsigned>(tp->reader_copy.len) &&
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
			int err = skb_copy_datagram_iovec(skb, static_cast<int>(tcp_header_len), tp->reader_copy.iov,
				static_cast<int>(payload));
			if (bh_off)
				local_bh_disable();
			// When the copy fails nothing has been advanced, so eaten stays false and the segment
			// is queued in the normal way.
			if (!err) {
				tp->reader_copy.len -= static_cast<int>(payload);
				tp->read_seq += payload;
				eaten = true;
				tcp_rcvbuf_autotune(sk);
				if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
				    tp->rcv_nxt == tp->win_update_seq)
					tcp_store_ts_recent(tp);
				tcp_rcv_rtt_measure_ts(sk, skb);
				skb_pull(skb, tcp_header_len);
				tp->rcv_nxt = TCP_SKB_CB(skb)->seq_end;
				ext_inc(LINUX_MIB_TCPHPHITSTOUSER);
			}
		}
		if (!eaten) {
			if (tcp_checksum_complete(skb)) {
				tcp_inc(TCP_MIB_INERRS);
				goto discard;
			}
			if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED &&
			    tp->rcv_nxt == tp->win_update_seq)
				tcp_store_ts_recent(tp);
			tcp_rcv_rtt_measure_ts(sk, skb);
			// No room: the jump skips validation, as checksum, stamp and sequence have been
			// checked, and tcp_data_queue then tries to prune.
			if (atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->footprint) > sk->sk_rcvbuf)
				goto step5;
			ext_inc(LINUX_MIB_TCPHPHITS);
			skb_pull(skb, tcp_header_len);
			__skb_queue_tail(&sk->sk_receive_queue, skb);
			skb_set_owner_r(skb, sk);
			tp->rcv_nxt = TCP_SKB_CB(skb)->seq_end;
		}
		tcp_data_received_event(sk, skb);
		if (TCP_SKB_CB(skb)->ack_no != tp->snd_una) {
			tcp_ack_process(sk, skb, FLAG_DATA);
			tcp_data_snd_check(sk);
			// tcp_data_snd_check may have sent data that carried the ACK, and then no separate one
			// is needed.
			if (!tcp_ack_scheduled(sk))
				goto no_ack;
		}
		tcp_ack_now_or_delay(sk, 0);
no_ack:
		// A payload copied to the reader leaves the buffer without use; a queued one belongs to
		// the receive queue and the reader is woken instead.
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
		// Turns the validator's 0 and -1 into 0 and 1 for the caller.
		if (res <= 0)
			return -res;
	}
step5:
	// The ACK comes first: it may free send memory and open the window before the new data is
	// queued. Urgent data must be looked at while the header is still in front, and ACKs go last
	// so that outgoing data can carry them.
	if (th->flags & TCPHDR_ACK)
		tcp_ack_process(sk, skb, FLAG_SLOWPATH);
	tcp_rcv_rtt_measure_ts(sk, skb);
	tcp_urgent_check(sk, skb, th);
	tcp_data_queue(sk, skb);
	tcp_data_snd_check(sk);
	tcp_ack_snd_check(sk, 1);
	return 0;
discard:
	__kfree_skb(skb);
	return 0;
}

namespace {

void tcp_clear_options(tcp_options_received* rx_opts)
{
	rx_opts->ts_ok = 0;
	rx_opts->sack_mode = 0;
	rx_opts->wscale_agreed = 0;
	rx_opts->snd_wind_scale = 0;
}

int tcp_rcv_synsent_state_process(sock* sk, skbuff* skb, const tcphdr* th, unsigned len)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	// The options of a refused answer overwrite mss_limit, so the value is saved and put back on
	// the undo paths.
	int saved_clamp = tp->rx_opts.mss_limit;
	tcp_parse_options(skb, &tp->rx_opts, 0);
	if (th->flags & TCPHDR_ACK) {
		// Only the SYN has been sent, so a valid ACK names exactly snd_nxt. Anything else belongs
		// to an old connection, and the 1 returned tells the caller so, with the buffer left to
		// it.
		if (TCP_SKB_CB(skb)->ack_no != tp->snd_nxt)
			goto reset_and_undo;
		// The echoed stamp must lie between the first SYN and now, or it answers another
		// connection.
		if (tp->rx_opts.saw_ts && tp->rx_opts.tsecr_rcvd &&
		    !between(tp->rx_opts.tsecr_rcvd, tp->first_retrans_time, static_cast<u32>(jiffies))) {
			ext_inc(LINUX_MIB_PAWSACTIVE);
			goto reset_and_undo;
		}
		// A reset is believed only after the ACK has proved that it answers this very SYN.
		if (th->flags & TCPHDR_RST) {
			tcp_peer_reset(sk);
			goto discard;
		}
		if (!(th->flags & TCPHDR_SYN))
			goto discard_and_undo;
		if ((tp->ecn_state & 1) && (!(th->flags & TCPHDR_ECE) || (th->flags & TCPHDR_CWR)))
			tp->ecn_state &= static_cast<u8>(~1);
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		tcp_ack_process(sk, skb, FLAG_SLOWPATH);
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		tp->win_update_seq = TCP_SKB_CB(skb)->seq + 1;
		tp->snd_wnd = ntohs(th->window);
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		// The peer did not agree to scaling, so neither side may scale and the window offered is
		// limited to 16 bits.
		if (!tp->rx_opts.wscale_agreed) {
			tp->rx_opts.snd_wind_scale = tp->rx_opts.rcv_wind_scale = 0;
			if (tp->rcv_window_max > 65535)
				tp->rcv_window_max = 65535;
		}
		if (tp->rx_opts.saw_ts) {
			tp->rx_opts.ts_ok = 1;
			tp->hdr_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
			// The aligned stamp option travels in each segment and takes its room from the
			// payload.
			tp->adv_mss -= TCPOLEN_TSTAMP_ALIGNED;
			tcp_store_ts_recent(tp);
		} else {
			tp->hdr_len = sizeof(tcphdr);
		}
		if (tcp_is_sack(tp) && sysctl_tcp_fack)
			tp->rx_opts.sack_mode |= 2;
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tp->read_seq = tp->rcv_nxt;
		tcp_set_state(sk, TCP_ESTABLISHED);
		// The order matters: the header rebuild settles the route, the metrics are read from that
		// route, and the buffers are sized from the resulting values.
		icsk->af_ops->rebuild_header(sk);
		tcp_route_metrics_load(sk);
		tcp_ca_attach_default(sk);
		tp->last_send_time = static_cast<u32>(jiffies);
		tcp_buffer_space_setup(sk);
		if (sock_flag(sk, SOCK_KEEPOPEN))
			inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
		// snd_wnd was just taken unscaled from the SYN. With a scale in use the prediction cannot
		// be built from it, so it waits for the first ordinary segment.
		if (!tp->rx_opts.snd_wind_scale)
			tcp_fast_path_on(tp, tp->snd_wnd);
		else
			tp->predict_word = 0;
		if (!sock_flag(sk, SOCK_DEAD)) {
			sk->sk_state_change(sk);
			if (sk->sk_socket)
				sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_OUT);
		}
		// Data is about to be written or the user asked for delay, so the ACK of the handshake is
		// held back to travel with it; the timer sends it if no data comes.
		if (sk->sk_write_pending || icsk->accept_queue.defer_accept || icsk->interactive) {
			tcp_schedule_ack(sk);
			icsk->last_receive_time = static_cast<u32>(jiffies);
			icsk->ack_delay = TCP_ATO_MIN;
			tcp_incr_quickack(sk);
			tcp_quickack_enter(sk);
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
discard:
			__kfree_skb(skb);
			return 0;
		}
		tcp_send_bare_ack(sk);
		tcp_urgent_check(sk, skb, th);
		__kfree_skb(skb);
		tcp_data_snd_check(sk);
		return 0;
	}
	if (th->flags & TCPHDR_RST)
		goto discard_and_undo;
	if (tp->rx_opts.ts_recent_time && tp->rx_opts.saw_ts &&
	    static_cast<s32>(tp->rx_opts.ts_recent - tp->rx_opts.tsval_rcvd) > 0 &&
	    get_seconds() < tp->rx_opts.ts_recent_time + TCP_PAWS_24DAYS)
		goto discard_and_undo;
	if (th->flags & TCPHDR_SYN) {
		// A SYN without ACK: both sides opened at once. The connection goes on as if it had been
		// accepted, and the SYN is answered with a SYN-ACK.
		tcp_set_state(sk, TCP_SYN_RECV);
		if (tp->rx_opts.saw_ts) {
			tp->rx_opts.ts_ok = 1;
			tcp_store_ts_recent(tp);
			tp->hdr_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		} else {
			tp->hdr_len = sizeof(tcphdr);
		}
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		tp->win_update_seq = TCP_SKB_CB(skb)->seq + 1;
		tp->snd_wnd = ntohs(th->window);
		tp->max_peer_window = tp->snd_wnd;
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		if ((tp->ecn_state & 1) && !((th->flags & TCPHDR_ECE) && (th->flags & TCPHDR_CWR)))
			tp->ecn_state &= static_cast<u8>(~1);
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		(void)tcp_send_synack(sk);
		goto discard;
	}
discard_and_undo:
	// Undoes what the refused segment's options have set, so the next answer starts clean.
	tcp_clear_options(&tp->rx_opts);
	tp->rx_opts.mss_limit = static_cast<u16>(saved_clamp);
	goto discard;
reset_and_undo:
	tcp_clear_options(&tp->rx_opts);
	tp->rx_opts.mss_limit = static_cast<u16>(saved_clamp);
	(void)len;
	return 1;
}

} // namespace

// Handles every state but the established fast path. A result of 1 hands the buffer back for the
// caller to refuse; with 0 it was consumed.
int tcp_rcv_state_process(sock* sk, skbuff* skb, tcphdr* th, unsigned len)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	int queued = 0;
	tp->rx_opts.saw_ts = 0;
	switch (sk->sk_state) {
	case TCP_CLOSE:
		goto discard;
	case TCP_LISTEN:
		// A listener has sent nothing that could be acknowledged, so an ACK belongs to a dead
		// connection.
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
			// The handshake is complete. The state has to be ESTABLISHED before the wakeup, and
			// the remaining fields are filled from this ACK in the same order as for an active
			// open: route, metrics, algorithm, buffers, prediction.
			tp->read_seq = tp->rcv_nxt;
			tcp_set_state(sk, TCP_ESTABLISHED);
			sk->sk_state_change(sk);
			if (sk->sk_socket)
				sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_OUT);
			tp->snd_una = TCP_SKB_CB(skb)->ack_no;
			tp->snd_wnd = static_cast<u32>(ntohs(th->window)) << tp->rx_opts.snd_wind_scale;
			tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
			if (tp->rx_opts.saw_ts && tp->rx_opts.tsecr_rcvd && !tp->srtt)
				tcp_rtt_sample(sk, static_cast<u32>(jiffies) - tp->rx_opts.tsecr_rcvd);
			if (tp->rx_opts.ts_ok)
				tp->adv_mss -= TCPOLEN_TSTAMP_ALIGNED;
			icsk->af_ops->rebuild_header(sk);
			tcp_route_metrics_load(sk);
			tcp_ca_attach_default(sk);
			tp->last_send_time = static_cast<u32>(jiffies);
			tcp_mtup_init(sk);
			tcp_initialize_rcv_mss(sk);
			tcp_buffer_space_setup(sk);
			tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opts.snd_wind_scale);
			break;
		case TCP_FIN_WAIT1:
			// write_end_seq includes the FIN, so equality means that the peer has acknowledged
			// everything up to it.
			if (tp->snd_una == tp->write_end_seq) {
				tcp_set_state(sk, TCP_FIN_WAIT2);
				sk->sk_shutdown |= SEND_SHUTDOWN;
				if (sk->sk_dst_cache)
					dst_confirm(sk->sk_dst_cache);
				if (!sock_flag(sk, SOCK_DEAD)) {
					sk->sk_state_change(sk);
				} else {
					// No user is left to read. With a negative linger time, or when new data
					// arrives that nobody can take, the connection is aborted.
					if (tp->fin_wait2_time < 0 ||
					    (TCP_SKB_CB(skb)->seq_end != TCP_SKB_CB(skb)->seq &&
						    after(TCP_SKB_CB(skb)->seq_end - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt))) {
						tcp_done(sk);
						ext_inc(LINUX_MIB_TCPABORTONDATA);
						return 1;
					}
					int t = tp->fin_wait2_time ? tp->fin_wait2_time : sysctl_tcp_fin_timeout;
					// The least wait is 3.5 times rto: 200 gives 800 - 100 = 700 jiffies, enough
					// for a lost FIN to be repeated.
					int rto3 = static_cast<int>((icsk->rto << 2) - (icsk->rto >> 1));
					if (t < rto3)
						t = rto3;
					// A wait longer than the TIME_WAIT period keeps the full sock for the excess.
					// If this segment has a FIN or the sock is in use by a task, the keepalive
					// timer takes over as well; otherwise the small time-wait entry replaces the
					// sock now.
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
			if (tp->snd_una == tp->write_end_seq) {
				tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
				goto discard;
			}
			break;
		case TCP_LAST_ACK:
			if (tp->snd_una == tp->write_end_seq) {
				tcp_route_metrics_save(sk);
				tcp_done(sk);
				goto discard;
			}
			break;
		}
	} else {
		goto discard;
	}
	tcp_urgent_check(sk, skb, th);
	switch (sk->sk_state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// The peer has already sent its FIN in these states, so only repeats of old data need
		// further handling.
		if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		// Payload beyond rcv_nxt after the receive side was shut down would be lost unread. The
		// FIN's own sequence number is left out of the test, so a bare FIN is accepted.
		if ((sk->sk_shutdown & RCV_SHUTDOWN) && TCP_SKB_CB(skb)->seq_end != TCP_SKB_CB(skb)->seq &&
		    after(TCP_SKB_CB(skb)->seq_end - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
			ext_inc(LINUX_MIB_TCPABORTONDATA);
			tcp_peer_reset(sk);
			return 1;
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_queue(sk, skb);
		// tcp_data_queue has taken the buffer over, so it must not be freed again below.
		queued = 1;
		break;
	}
	// tcp_data_queue can end the connection; a closed sock must send neither data nor ACKs.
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
