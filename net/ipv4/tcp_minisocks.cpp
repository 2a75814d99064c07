// The light connection states beside the full record: segments against a
// pending request and the child created from it, and the time-wait sock
// that replaces a closed connection.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/tcp.h>
#include <zuvex/bug.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>

namespace {

inline void ext_inc(unsigned idx) { snmp_inc(&ipv4_mib.ext, idx); }

// Three ways to pass: starting at the left edge, overlapping the window, or being empty on the
// right edge. With a window of 1000 to 1500, a segment from 900 to 1001 passes and one from 900 to
// 1000 does not.
bool tcp_in_window(u32 seq, u32 seq_end, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(seq_end, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == seq_end;
}

} // namespace

// True when the segment's stamp is older than the remembered one by more than TCP_PAWS_WINDOW. The
// signed difference survives wrap-around: ts_recent 100 against tsval 105 gives -5 and passes.
bool tcp_paws_reject(const tcp_options_received* rx_opts, int rst)
{
	if (static_cast<s32>(rx_opts->ts_recent - rx_opts->tsval_rcvd) <= static_cast<s32>(TCP_PAWS_WINDOW))
		return false;
	// A millisecond clock moves 2^31 ticks in about 24.8 days; after a longer silence the sign of
	// the difference proves nothing.
	if (get_seconds() >= rx_opts->ts_recent_time + TCP_PAWS_24DAYS)
		return false;
	if (rst && get_seconds() >= rx_opts->ts_recent_time + TCP_PAWS_MSL)
		return false;
	return true;
}

// TCP_TW_SUCCESS and TCP_TW_RST return after inet_twsk_put, so tw must not be used afterwards.
// TCP_TW_ACK and TCP_TW_SYN return with the reference still held.
tcp_tw_status tcp_timewait_state_process(tw_sock* tw, skbuff* skb, const tcphdr* th)
{
	tcp_options_received tmp_opt = {};
	bool paws_reject = false;
	// Without a remembered stamp the options are not parsed: saw_ts stays zero and the stamp
	// updates below are skipped.
	if (th->doff > sizeof(tcphdr) / 4 && tw->tw_ts_recent_stamp) {
		tcp_parse_options(skb, &tmp_opt, 0);
		if (tmp_opt.saw_ts) {
			tmp_opt.ts_recent = tw->tw_ts_recent;
			tmp_opt.ts_recent_time = tw->tw_ts_recent_stamp;
			// The time-wait check has no window: any older value is refused.
			paws_reject = static_cast<s32>(tmp_opt.ts_recent - tmp_opt.tsval_rcvd) > 0 &&
				      get_seconds() < tmp_opt.ts_recent_time + TCP_PAWS_24DAYS &&
				      !((th->flags & TCPHDR_RST) && get_seconds() >= tmp_opt.ts_recent_time + TCP_PAWS_MSL);
		}
	}
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	if (tw->tw_substate == TCP_FIN_WAIT2) {
		if (paws_reject || !tcp_in_window(cb->seq, cb->seq_end, tw->tw_rcv_nxt, tw->tw_rcv_nxt + tw->tw_rcv_wnd))
			return TCP_TW_ACK;
		if (th->flags & TCPHDR_RST)
			goto kill;
		if ((th->flags & TCPHDR_SYN) && !before(cb->seq, tw->tw_rcv_nxt))
			goto kill_with_rst;
		// Old or empty segments bring nothing new, and the timer is left as it was.
		if (!after(cb->seq_end, tw->tw_rcv_nxt) || cb->seq_end == cb->seq) {
			inet_twsk_put(tw);
			return TCP_TW_SUCCESS;
		}
		// Only a bare FIN exactly at rcv_nxt is accepted, as no reader is left for data. With
		// rcv_nxt 500 a bare FIN ends at 501; ten bytes and a FIN end at 511 and draw a reset.
		if (!(th->flags & TCPHDR_FIN) || cb->seq_end != tw->tw_rcv_nxt + 1) {
kill_with_rst:
			inet_twsk_deschedule(tw, &tcp_death_row);
			inet_twsk_put(tw);
			return TCP_TW_RST;
		}
		// The substate changes in place, and rcv_nxt moves past the FIN before the caller is told
		// to acknowledge.
		tw->tw_substate = TCP_TIME_WAIT;
		tw->tw_rcv_nxt = cb->seq_end;
		if (tmp_opt.saw_ts) {
			tw->tw_ts_recent_stamp = static_cast<u32>(get_seconds());
			tw->tw_ts_recent = tmp_opt.tsval_rcvd;
		}
		// With the peer's time stamp kept in the peer store, PAWS guards
		// the port pair and the time-wait sock may go early.
		if (tw->tw_family == AF_INET && sysctl_tcp_tw_recycle && tw->tw_ts_recent_stamp && tcp_v4_tw_save_stamp(tw))
			inet_twsk_schedule(tw, &tcp_death_row, static_cast<u32>(tw->tw_timeout), TCP_TIMEWAIT_LEN);
		else
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}
	if (!paws_reject && cb->seq == tw->tw_rcv_nxt && (cb->seq == cb->seq_end || (th->flags & TCPHDR_RST))) {
		if (th->flags & TCPHDR_RST) {
			// With sysctl_tcp_rfc1337 set, a reset does not end the wait early; it falls through
			// and restarts the timer like an empty segment.
			if (!sysctl_tcp_rfc1337) {
kill:
				inet_twsk_deschedule(tw, &tcp_death_row);
				inet_twsk_put(tw);
				return TCP_TW_SUCCESS;
			}
		}
		inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		if (tmp_opt.saw_ts) {
			tw->tw_ts_recent = tmp_opt.tsval_rcvd;
			tw->tw_ts_recent_stamp = static_cast<u32>(get_seconds());
		}
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}
	// A plain SYN may reopen the port pair if its sequence number or its time stamp is newer than
	// the old connection's, so old duplicates cannot be taken for it.
	if ((th->flags & (TCPHDR_SYN | TCPHDR_RST | TCPHDR_ACK)) == TCPHDR_SYN && !paws_reject &&
	    (after(cb->seq, tw->tw_rcv_nxt) ||
		    (tmp_opt.saw_ts && static_cast<s32>(tw->tw_ts_recent - tmp_opt.tsval_rcvd) < 0))) {
		// The new connection starts 65537 past the old snd_nxt, beyond a full unscaled window. The
		// number travels in sent_time and is never zero: a sum that wraps to 0 becomes 1.
		u32 isn = tw->tw_snd_nxt + 65535 + 2;
		if (isn == 0)
			isn++;
		cb->sent_time = isn;
		return TCP_TW_SYN;
	}
	if (paws_reject)
		ext_inc(LINUX_MIB_PAWSESTAB);
	if (!(th->flags & TCPHDR_RST)) {
		if (paws_reject || (th->flags & TCPHDR_ACK))
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;
}

// Replaces sk with a small time-wait sock in the given substate, then closes sk in either case. If
// the bucket limit is reached or the allocation fails, no time-wait state remains.
void tcp_enter_time_wait(sock* sk, int state, int timeo)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	tw_sock* tw = nullptr;
	bool recycle_ok = false;
	if (sysctl_tcp_tw_recycle && tp->rx_opts.ts_recent_time)
		recycle_ok = icsk->af_ops->remember_stamp && icsk->af_ops->remember_stamp(sk);
	if (unguarded_read(tcp_death_row.tw_count) < tcp_death_row.sysctl_max_tw_buckets)
		tw = inet_twsk_alloc(sk, state);
	if (tw) {
		// This is 3.5 times the RTO: for 200 ticks, 800 - 100 = 700.
		int rto = static_cast<int>((icsk->rto << 2) - (icsk->rto >> 1));
		tw->tw_rcv_wscale = tp->rx_opts.rcv_wind_scale;
		tw->tw_rcv_nxt = tp->rcv_nxt;
		tw->tw_snd_nxt = tp->snd_nxt;
		tw->tw_rcv_wnd = tcp_receive_window(tp);
		tw->tw_ts_recent = tp->rx_opts.ts_recent;
		tw->tw_ts_recent_stamp = tp->rx_opts.ts_recent_time;
		tw->tw_cookie = tp->cookie;
		// The fields above are filled before the sock enters the hash tables, where lookups can
		// find it.
		__inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
		if (timeo < rto)
			timeo = rto;
		// A peer whose time stamp the store keeps needs only a few
		// retransmission times of protection; others the full length.
		if (recycle_ok) {
			tw->tw_timeout = rto;
		} else {
			tw->tw_timeout = static_cast<s32>(TCP_TIMEWAIT_LEN);
			if (state == TCP_TIME_WAIT)
				timeo = static_cast<int>(TCP_TIMEWAIT_LEN);
		}
		inet_twsk_schedule(tw, &tcp_death_row, static_cast<u32>(timeo), TCP_TIMEWAIT_LEN);
		inet_twsk_put(tw);
	} else if (printk_ratelimit()) {
		printk(KERN_INFO "TCP: time wait bucket table overflow\n");
	}
	tcp_route_metrics_save(sk);
	tcp_done(sk);
}

// Clones the listener and resets what must not be inherited, then takes the negotiated values from
// req. Returns null, with nothing counted, if the clone fails.
sock* tcp_create_openreq_child(sock* sk, request_sock* req, skbuff* skb)
{
	sock* newsk = inet_csk_clone(sk, req, GFP_ATOMIC);
	if (!newsk)
		return nullptr;
	tcp_conn_sock* newtp = tcp_sk(newsk);
	tcp_conn_sock* oldtp = tcp_sk(sk);
	inet_connection_sock* newicsk = inet_csk(newsk);
	newtp->predict_word = 0;
	// The SYN and the SYN-ACK each used one sequence number, so both directions start at the
	// initial number plus one.
	newtp->rcv_nxt = newtp->read_seq = newtp->win_update_seq = req->rcv_isn + 1;
	newtp->snd_nxt = newtp->snd_una = newtp->last_small_end = newtp->snd_up = req->snt_isn + 1;
	skb_queue_head_init(&newtp->reader_copy.prequeue);
	newtp->reader_copy.prequeue_task = nullptr;
	newtp->reader_copy.prequeue_memory = 0;
	newtp->reader_copy.len = 0;
	newtp->snd_wl1 = req->rcv_isn;
	newtp->srtt = 0;
	newtp->rtt_dev = TCP_TIMEOUT_INIT;
	newicsk->rto = TCP_TIMEOUT_INIT;
	newtp->sent_segs = 0;
	newtp->retrans_segs = 0;
	newtp->sacked_segs = 0;
	newtp->fack_segs = 0;
	newtp->lost_segs = 0;
	newtp->ssthresh = TCP_INFINITE_SSTHRESH;
	newtp->cwnd = 2;
	newtp->cwnd_count = 0;
	newtp->abc_bytes = 0;
	newtp->frto_step = 0;
	newtp->frto_high_seq = 0;
	// These would otherwise be the listener's pointers, copied by the clone.
	newtp->lost_hint = newtp->retrans_hint = newtp->timeout_hint = newtp->highest_sacked = nullptr;
	newtp->undo_seq = 0;
	newtp->undo_retrans_segs = 0;
	newtp->undo_ssthresh = 0;
	newtp->retrans_total = 0;
	newtp->first_retrans_time = 0;
	newicsk->ca_ops = &tcp_init_congestion_ops;
	tcp_ca_set_state(newsk, TCP_CA_Open);
	tcp_init_xmit_timers(newsk);
	skb_queue_head_init(&newtp->ofo_queue);
	newtp->write_end_seq = newtp->last_push_seq = req->snt_isn + 1;
	newtp->rx_opts.saw_ts = 0;
	newtp->rx_opts.dsack_pending = 0;
	newtp->rx_opts.sack_blocks_to_send = 0;
	newtp->rx_opts.sack_block_count = 0;
	newtp->urg_state = 0;
	newtp->urg_byte_seq = 0;
	newtp->cookie = 0;
	if (sock_flag(newsk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));
	newtp->rx_opts.ts_ok = req->tstamp_ok;
	newtp->rx_opts.sack_mode = req->sack_ok;
	if (newtp->rx_opts.sack_mode && sysctl_tcp_fack)
		newtp->rx_opts.sack_mode |= 2;
	newtp->rcv_window_max = req->window_clamp;
	newtp->rcv_window_target = req->rcv_wnd;
	newtp->rcv_wnd = req->rcv_wnd;
	newtp->rx_opts.wscale_agreed = req->wscale_ok;
	if (newtp->rx_opts.wscale_agreed) {
		newtp->rx_opts.snd_wind_scale = req->snd_wscale;
		newtp->rx_opts.rcv_wind_scale = req->rcv_wscale;
	} else {
		newtp->rx_opts.snd_wind_scale = newtp->rx_opts.rcv_wind_scale = 0;
		// The header's window field has 16 bits, so without scaling no more can be offered.
		if (newtp->rcv_window_max > 65535)
			newtp->rcv_window_max = 65535;
	}
	// The shift needs snd_wind_scale, so it must follow the scaling block above.
	newtp->snd_wnd = newtp->max_peer_window = static_cast<u32>(ntohs(tcp_hdr(skb)->window))
		<< newtp->rx_opts.snd_wind_scale;
	if (newtp->rx_opts.ts_ok) {
		newtp->rx_opts.ts_recent = req->ts_recent;
		newtp->rx_opts.ts_recent_time = static_cast<u32>(get_seconds());
		newtp->hdr_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	} else {
		newtp->rx_opts.ts_recent_time = 0;
		newtp->hdr_len = sizeof(tcphdr);
	}
	if (skb->len >= TCP_MSS_DEFAULT + newtp->hdr_len)
		newicsk->last_segment_size = static_cast<u16>(skb->len - newtp->hdr_len);
	newtp->rx_opts.mss_limit = req->mss;
	newtp->ecn_state = req->ecn_ok ? 1 : 0;
	(void)oldtp;
	snmp_inc(&ipv4_mib.tcp, TCP_MIB_PASSIVEOPENS);
	return newsk;
}

// Returns the child when the handshake completes, sk itself when the acknowledgment does not fit
// the request, and null when the segment is dealt with here.
sock* tcp_check_req(sock* sk, skbuff* skb, request_sock* req, request_sock** prev)
{
	const tcphdr* th = tcp_hdr(skb);
	u8 flg = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
	bool paws_reject = false;
	tcp_options_received tmp_opt = {};
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	if (th->doff > sizeof(tcphdr) / 4) {
		tcp_parse_options(skb, &tmp_opt, 0);
		if (tmp_opt.saw_ts) {
			tmp_opt.ts_recent = req->ts_recent;
			// The request's stamp is estimated from its retransmissions.
			tmp_opt.ts_recent_time = static_cast<u32>(get_seconds()) - ((TCP_TIMEOUT_INIT / HZ) << req->retrans);
			// Each retransmission doubles the estimated age: with retrans 2 the stamp is dated
			// four initial timeouts back.
			paws_reject = tcp_paws_reject(&tmp_opt, th->flags & TCPHDR_RST);
		}
	}
	// The peer repeated its SYN, so the SYN-ACK is sent again and the request stays as it is.
	if (cb->seq == req->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
		req->rsk_ops->rtx_syn_ack(sk, req);
		return nullptr;
	}
	if ((flg & TCPHDR_ACK) && cb->ack_no != req->snt_isn + 1)
		return sk;
	if (paws_reject || !tcp_in_window(cb->seq, cb->seq_end, req->rcv_isn + 1, req->rcv_isn + 1 + req->rcv_wnd)) {
		if (!(flg & TCPHDR_RST))
			req->rsk_ops->send_ack(skb, req);
		if (paws_reject)
			ext_inc(LINUX_MIB_PAWSESTAB);
		return nullptr;
	}
	// Only a segment starting at or before the first expected byte may update the stamp, so one
	// that arrived ahead of a gap cannot.
	if (tmp_opt.saw_ts && !after(cb->seq, req->rcv_isn + 1))
		req->ts_recent = tmp_opt.tsval_rcvd;
	// A SYN at the initial number lies left of the window and is a repeat, so it must not count as
	// an error below.
	if (cb->seq == req->rcv_isn)
		flg &= static_cast<u8>(~TCPHDR_SYN);
	if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
		snmp_inc(&ipv4_mib.tcp, TCP_MIB_ATTEMPTFAILS);
		goto embryonic_reset;
	}
	if (!(flg & TCPHDR_ACK))
		return nullptr;
	// With deferred accept, a bare acknowledgment only marks the request; the child waits for
	// data.
	if (inet_csk(sk)->accept_queue.defer_accept && cb->seq_end == req->rcv_isn + 1) {
		req->acked = 1;
		return nullptr;
	}
	{
		sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr);
		if (!child) {
			// Without abort-on-overflow the request survives, and a later segment can try again to
			// create the child.
			if (!sysctl_tcp_abort_on_overflow) {
				req->acked = 1;
				return nullptr;
			}
			goto embryonic_reset;
		}
		inet_csk_reqsk_queue_unlink(sk, req, prev);
		inet_csk_reqsk_queue_add(sk, req, child);
		return child;
	}
embryonic_reset:
	ext_inc(LINUX_MIB_EMBRYONICRSTS);
	// A reset is never answered with a reset, but the request is dropped either way.
	if (!(flg & TCPHDR_RST))
		req->rsk_ops->send_reset(sk, skb);
	inet_csk_reqsk_queue_drop(sk, req, prev);
	return nullptr;
}

// Gives the segment to the new child, or to its backlog while a user holds it. The parent is woken
// only when the child leaves TCP_SYN_RECV here.
int tcp_child_process(sock* parent, sock* child, skbuff* skb)
{
	int ret = 0;
	int state = child->sk_state;
	if (!child->sk_lock.owned) {
		ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
		if (state == TCP_SYN_RECV && child->sk_state != state)
			parent->sk_data_ready(parent, 0);
	} else {
		sk_add_backlog(child, skb);
	}
	return ret;
}
