// TCP retransmission and the three connection timers: retransmit and
// zero-window probe, delayed ACK, keepalive (which also prunes a listener's
// SYN queue and ends orphaned FIN-WAIT-2 connections).
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/route.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/tcp.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>

namespace {

inline void ext_inc(unsigned idx) { snmp_inc(&ipv4_mib.ext, idx); }

// Lets the route replace or drop the sock's cached entry after failures.
void tcp_route_negative_advice(sock* sk)
{
	dst* d = sk->sk_dst_cache;
	if (d && d->ops->negative_advice) {
		dst* nd = d->ops->negative_advice(d);
		if (nd != d)
			sk->sk_dst_cache = nd;
	}
}

int tcp_orphan_retries(sock* sk, int alive)
{
	int retries = sysctl_tcp_orphan_retries;
	if (sk->sk_err_soft && !alive)
		retries = 0;
	if (retries == 0 && alive)
		retries = 8;
	return retries;
}

void tcp_mtu_probing(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	if (!sysctl_tcp_mtu_probing)
		return;
	if (!icsk->mtu_probe_enabled) {
		icsk->mtu_probe_enabled = 1;
		tcp_sync_mss(sk, icsk->pmtu_cookie);
	} else {
		tcp_conn_sock* tp = tcp_sk(sk);
		int mss = tcp_mss_for_mtu(sk, static_cast<int>(icsk->search_low)) >> 1;
		if (mss > sysctl_tcp_base_mss)
			mss = sysctl_tcp_base_mss;
		if (mss < 68 - tp->hdr_len)
			mss = 68 - tp->hdr_len;
		icsk->search_low = static_cast<u32>(tcp_mtu_for_mss(sk, mss));
		tcp_sync_mss(sk, icsk->pmtu_cookie);
	}
}

// Whether the connection must be given up after this timeout.
int tcp_write_timeout(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	int retry_until;
	if ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
		if (icsk->retransmits)
			tcp_route_negative_advice(sk);
		retry_until = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_syn_retries;
	} else {
		if (icsk->retransmits >= sysctl_tcp_retries1) {
			tcp_mtu_probing(sk);
			tcp_route_negative_advice(sk);
		}
		retry_until = sysctl_tcp_retries2;
		if (sock_flag(sk, SOCK_DEAD)) {
			int alive = icsk->rto < TCP_RTO_MAX;
			retry_until = tcp_orphan_retries(sk, alive);
			if (tcp_orphan_resource_check(sk, alive || icsk->retransmits < retry_until))
				return 1;
		}
	}
	if (icsk->retransmits >= retry_until) {
		tcp_report_timeout_error(sk);
		return 1;
	}
	return 0;
}

void tcp_retransmit_timer(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	if (!tp->sent_segs)
		return;
	WARN_ON(skb_queue_empty(&sk->sk_write_queue));
	if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) &&
	    !((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)))) {
		if (sock_flag(sk, SOCK_DBG) && printk_ratelimit())
			printk(KERN_DEBUG "TCP: Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
				&inet_sk(sk)->daddr, ntohs(inet_sk(sk)->dport), inet_sk(sk)->num, tp->snd_una,
				tp->snd_nxt);
		if (static_cast<s32>(jiffies - tp->last_recv_time) > static_cast<s32>(TCP_RTO_MAX)) {
			tcp_report_timeout_error(sk);
			return;
		}
		tcp_loss_enter(sk, 0);
		(void)tcp_retransmit_one(sk, tcp_write_queue_head(sk));
		sk_dst_reset(sk);
		goto out_reset_timer;
	}
	if (tcp_write_timeout(sk))
		return;
	if (icsk->retransmits == 0) {
		unsigned mib;
		if (icsk->ca_state == TCP_CA_Recovery)
			mib = tcp_is_sack(tp) ? LINUX_MIB_TCPSACKRECOVERYFAIL : LINUX_MIB_TCPRENORECOVERYFAIL;
		else if (icsk->ca_state == TCP_CA_Disorder)
			mib = tcp_is_sack(tp) ? LINUX_MIB_TCPSACKFAILURES : LINUX_MIB_TCPRENOFAILURES;
		else if (icsk->ca_state == TCP_CA_Loss)
			mib = LINUX_MIB_TCPLOSSFAILURES;
		else
			mib = LINUX_MIB_TCPTIMEOUTS;
		ext_inc(mib);
	}
	if (tcp_frto_usable(sk))
		tcp_frto_enter(sk);
	else
		tcp_loss_enter(sk, 0);
	{
		int err = tcp_retransmit_one(sk, tcp_write_queue_head(sk));
		if (err > 0) {
			if (!icsk->retransmits)
				icsk->retransmits = 1;
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
				icsk->rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->rto : TCP_RESOURCE_PROBE_INTERVAL, TCP_RTO_MAX);
			return;
		}
	}
	icsk->backoff++;
	icsk->retransmits++;
out_reset_timer:
	icsk->rto = icsk->rto << 1 < TCP_RTO_MAX ? icsk->rto << 1 : TCP_RTO_MAX;
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
	if (icsk->retransmits > sysctl_tcp_retries1)
		sk_dst_reset(sk);
}

void tcp_probe_timer(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tp->sent_segs || !sk->sk_send_head) {
		icsk->probes_out = 0;
		return;
	}
	int max_probes = sysctl_tcp_retries2;
	if (sock_flag(sk, SOCK_DEAD)) {
		int alive = (icsk->rto << icsk->backoff) < TCP_RTO_MAX;
		max_probes = tcp_orphan_retries(sk, alive);
		if (tcp_orphan_resource_check(sk, alive || icsk->probes_out <= max_probes))
			return;
	}
	if (icsk->probes_out > max_probes)
		tcp_report_timeout_error(sk);
	else
		tcp_zero_window_probe(sk);
}

void tcp_write_timer_fire(unsigned long data)
{
	sock* sk = reinterpret_cast<sock*>(data);
	inet_connection_sock* icsk = inet_csk(sk);
	{
		spin_guard g(&sk->sk_lock.slock);
		if (sk->sk_lock.owned) {
			sk_reset_timer(sk, &icsk->retransmit_timer, jiffies + HZ / 20);
		} else if (sk->sk_state != TCP_CLOSE && icsk->pending_timer) {
			if (time_after(icsk->timeout, jiffies)) {
				sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
			} else {
				u8 event = icsk->pending_timer;
				icsk->pending_timer = 0;
				if (event == ICSK_TIME_RETRANS)
					tcp_retransmit_timer(sk);
				else if (event == ICSK_TIME_PROBE0)
					tcp_probe_timer(sk);
			}
		}
	}
	sock_put(sk);
}

void tcp_delack_timer_fire(unsigned long data)
{
	sock* sk = reinterpret_cast<sock*>(data);
	inet_connection_sock* icsk = inet_csk(sk);
	{
		spin_guard g(&sk->sk_lock.slock);
		if (sk->sk_lock.owned) {
			icsk->ack_blocked = 1;
			ext_inc(LINUX_MIB_DELAYEDACKLOCKED);
			sk_reset_timer(sk, &icsk->delack_timer, jiffies + TCP_DELACK_MIN);
		} else if (sk->sk_state != TCP_CLOSE && (icsk->ack_pending & ICSK_ACK_TIMER)) {
			if (time_after(icsk->ack_timeout, jiffies)) {
				sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_timeout);
			} else {
				icsk->ack_pending &= static_cast<u8>(~ICSK_ACK_TIMER);
				// The reader did not run in time to take what waits for it.
				tcp_conn_sock* tp = tcp_sk(sk);
				if (!skb_queue_empty(&tp->reader_copy.prequeue)) {
					ext_inc(LINUX_MIB_TCPSCHEDULERFAILED);
					while (skbuff* skb = __skb_dequeue(&tp->reader_copy.prequeue))
						sk->sk_backlog_rcv(sk, skb);
					tp->reader_copy.prequeue_memory = 0;
				}
				if (icsk->ack_pending & ICSK_ACK_SCHED) {
					if (!icsk->interactive) {
						icsk->ack_delay = icsk->ack_delay << 1 < icsk->rto ? icsk->ack_delay << 1 : icsk->rto;
					} else {
						icsk->interactive = 0;
						icsk->ack_delay = TCP_ATO_MIN;
					}
					tcp_send_bare_ack(sk);
					ext_inc(LINUX_MIB_DELAYEDACKS);
				}
			}
		}
	}
	sock_put(sk);
}

void tcp_keepalive_timer_fire(unsigned long data)
{
	sock* sk = reinterpret_cast<sock*>(data);
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	{
		spin_guard g(&sk->sk_lock.slock);
		if (sk->sk_lock.owned) {
			inet_csk_reset_keepalive_timer(sk, HZ / 20);
			goto out;
		}
		if (sk->sk_state == TCP_LISTEN) {
			inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
			goto out;
		}
		if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
			if (tp->fin_wait2_time >= 0) {
				int t = tp->fin_wait2_time ? tp->fin_wait2_time : sysctl_tcp_fin_timeout;
				int rto3 = static_cast<int>((icsk->rto << 2) - (icsk->rto >> 1));
				if (t < rto3)
					t = rto3;
				int tmo = t - static_cast<int>(TCP_TIMEWAIT_LEN);
				if (tmo > 0) {
					tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
					goto out;
				}
			}
			tcp_send_abort_reset(sk, GFP_ATOMIC);
			tcp_done(sk);
			goto out;
		}
		if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
			goto out;
		{
			u32 elapsed = keepalive_time_when(tp);
			if (tp->sent_segs || sk->sk_send_head)
				goto resched;
			elapsed = static_cast<u32>(jiffies) - tp->last_recv_time;
			if (elapsed >= keepalive_time_when(tp)) {
				int probes = tp->ka_probes ? tp->ka_probes : sysctl_tcp_keepalive_probes;
				if (icsk->probes_out >= probes) {
					tcp_send_abort_reset(sk, GFP_ATOMIC);
					tcp_report_timeout_error(sk);
					goto out;
				}
				if (tcp_send_window_probe(sk) <= 0) {
					icsk->probes_out++;
					elapsed = keepalive_intvl_when(tp);
				} else {
					elapsed = TCP_RESOURCE_PROBE_INTERVAL;
				}
			} else {
				elapsed = keepalive_time_when(tp) - elapsed;
			}
resched:
			inet_csk_reset_keepalive_timer(sk, elapsed);
		}
	}
out:
	sock_put(sk);
}

// A segment the collapse may take into another, or merge into: a single
// linear segment, not shared with a transmission still in progress, sent
// and not SACKed.
bool tcp_collapsible(const sock* sk, const skbuff* skb)
{
	return tcp_skb_pcount(skb) == 1 && !skb_shinfo(skb)->frag_count && !skb_shinfo(skb)->frag_chain && !skb_cloned(skb) && skb != sk->sk_send_head &&
	       !(TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_ACKED);
}

// Merges the segments after skb into it while they fit its tail room, one
// MSS and the peer's window, so that a retransmission of small segments
// goes out as one.
void tcp_retrans_collapse(sock* sk, skbuff* skb, unsigned mss)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!tcp_collapsible(sk, skb))
		return;
	int space = static_cast<int>(mss) - static_cast<int>(skb->len);
	for (skbuff* next = tcp_write_queue_next(sk, skb); next; next = tcp_write_queue_next(sk, skb)) {
		if (!tcp_collapsible(sk, next) || (TCP_SKB_CB(next)->tcp_segment_flags & TCPHDR_SYN))
			return;
		space -= static_cast<int>(next->len);
		if (space < 0 || static_cast<int>(next->len) > skb_tailroom(skb) || after(TCP_SKB_CB(next)->seq_end, tcp_wnd_end(tp)))
			return;
		tcp_segment_cb* cb = TCP_SKB_CB(skb);
		tcp_segment_cb* ncb = TCP_SKB_CB(next);
		int skb_len = static_cast<int>(skb->len);
		unsigned nlen = next->len;
		memcpy(skb_put(skb, nlen), next->data, nlen);
		if (next->ip_summed == CHECKSUM_PARTIAL)
			skb->ip_summed = CHECKSUM_PARTIAL;
		if (skb->ip_summed != CHECKSUM_PARTIAL)
			skb->csum = csum_block_add(skb->csum, next->csum, skb_len);
		cb->seq_end = ncb->seq_end;
		cb->tcp_segment_flags |= ncb->tcp_segment_flags;
		cb->sack_tags |= ncb->sack_tags & TCPCB_EVER_RETRANS;
		if (ncb->sack_tags & TCPCB_SACKED_RETRANS)
			tp->retrans_segs -= tcp_skb_pcount(next);
		if (ncb->sack_tags & TCPCB_LOST)
			tp->lost_segs -= tcp_skb_pcount(next);
		if (tcp_is_reno(tp) && tp->sacked_segs)
			tp->sacked_segs--;
		if (tcp_is_sack(tp) && tp->sacked_segs && tp->fack_segs)
			tp->fack_segs--;
		tp->sent_segs--;
		// The hints must not point at the freed segment.
		if (tp->retrans_hint == next)
			tp->retrans_hint = skb;
		if (tp->lost_hint == next)
			tp->lost_hint = skb;
		if (tp->timeout_hint == next)
			tp->timeout_hint = skb;
		if (tp->highest_sacked == next)
			tp->highest_sacked = skb;
		tp->retrans_hint = tp->lost_hint = nullptr;
		__skb_unlink(next, &sk->sk_write_queue);
		sk->sk_wmem_queued -= static_cast<s32>(next->footprint);
		__kfree_skb(next);
		sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	}
}

} // namespace

int tcp_retransmit_one(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	if (!skb)
		return -EAGAIN;
	icsk->probe_size = 0;
	s32 limit = sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2);
	if (limit > sk->sk_sndbuf)
		limit = sk->sk_sndbuf;
	if (atomic_read(&sk->sk_wmem_alloc) > limit)
		return -EAGAIN;
	if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
		if (WARN_ON(!after(TCP_SKB_CB(skb)->seq_end, tp->snd_una)))
			return -EINVAL;
		if (tcp_trim_acked_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
			return -ENOMEM;
	}
	if (icsk->af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;
	unsigned cur_mss = tcp_effective_mss(sk, 0);
	if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
		return -EAGAIN;
	if (skb->len > cur_mss && tcp_split_segment(sk, skb, cur_mss, cur_mss))
		return -ENOMEM;
	if (sysctl_tcp_retrans_collapse && !(TCP_SKB_CB(skb)->tcp_segment_flags & TCPHDR_SYN))
		tcp_retrans_collapse(sk, skb, cur_mss);
	// A FIN whose data is all acknowledged goes alone.
	if ((TCP_SKB_CB(skb)->tcp_segment_flags & TCPHDR_FIN) && skb->len && TCP_SKB_CB(skb)->seq_end == tp->snd_una + 1 &&
	    !pskb_trim(skb, 0)) {
		TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->seq_end - 1;
		skb->ip_summed = CHECKSUM_NONE;
	}
	TCP_SKB_CB(skb)->sent_time = static_cast<u32>(jiffies);
	int err = tcp_emit_segment(sk, skb, 1, GFP_ATOMIC);
	if (err == 0) {
		snmp_inc(&ipv4_mib.tcp, TCP_MIB_RETRANSSEGS);
		tp->retrans_total++;
		if ((TCP_SKB_CB(skb)->sack_tags & TCPCB_SACKED_RETRANS) && printk_ratelimit())
			printk(KERN_DEBUG "retrans_out leaked.\n");
		if (!tp->retrans_segs)
			tp->lost_retrans_low_seq = tp->snd_nxt;
		TCP_SKB_CB(skb)->sack_tags |= TCPCB_RETRANS;
		tp->retrans_segs += tcp_skb_pcount(skb);
		if (!tp->first_retrans_time)
			tp->first_retrans_time = TCP_SKB_CB(skb)->sent_time;
		tp->undo_retrans_segs++;
		TCP_SKB_CB(skb)->ack_no = tp->snd_nxt;
	}
	return err;
}

void tcp_retransmit_lost(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!tp->lost_segs)
		tp->retrans_high_seq = tp->snd_una;
	skbuff* skb;
	u32 last_lost;
	if (tp->retrans_hint) {
		skb = tp->retrans_hint;
		last_lost = TCP_SKB_CB(skb)->seq_end;
		if (after(last_lost, tp->retrans_high_seq))
			last_lost = tp->retrans_high_seq;
	} else {
		skb = tcp_write_queue_head(sk);
		last_lost = tp->snd_una;
	}
	// The first segment neither lost nor retransmitted: where forward
	// retransmission starts once the lost ones are done.
	skbuff* hole = nullptr;
	bool forward = false;
	for (; skb && skb != sk->sk_send_head; skb = tcp_write_queue_next(sk, skb)) {
		u8 sacked = TCP_SKB_CB(skb)->sack_tags;
		if (!hole)
			tp->retrans_hint = skb;
		if (tcp_packets_in_flight(tp) >= tp->cwnd)
			return;
		unsigned mib;
		if (!forward && !before(TCP_SKB_CB(skb)->seq, tp->retrans_high_seq)) {
			tp->retrans_high_seq = last_lost;
			// In recovery with SACK and nothing new to send, segments
			// not yet SACKed below the highest SACKed one go again.
			if (icsk->ca_state != TCP_CA_Recovery || !tcp_is_sack(tp) || tcp_head_sendable(sk))
				return;
			if (hole) {
				skb = hole;
				hole = nullptr;
				sacked = TCP_SKB_CB(skb)->sack_tags;
			}
			forward = true;
		}
		if (forward) {
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				return;
			mib = LINUX_MIB_TCPFORWARDRETRANS;
		} else if (!(sacked & TCPCB_LOST)) {
			if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
				hole = skb;
			continue;
		} else {
			last_lost = TCP_SKB_CB(skb)->seq_end;
			mib = icsk->ca_state != TCP_CA_Loss ? LINUX_MIB_TCPFASTRETRANS : LINUX_MIB_TCPSLOWSTARTRETRANS;
		}
		if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
			continue;
		if (tcp_retransmit_one(sk, skb))
			return;
		snmp_inc(&ipv4_mib.ext, mib);
		if (skb == tcp_write_queue_head(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
	}
}

void tcp_zero_window_probe(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	int err = tcp_send_window_probe(sk);
	if (tp->sent_segs || !sk->sk_send_head) {
		icsk->probes_out = 0;
		icsk->backoff = 0;
		return;
	}
	if (err <= 0) {
		if (icsk->backoff < sysctl_tcp_retries2)
			icsk->backoff++;
		icsk->probes_out++;
		u32 when = icsk->rto << icsk->backoff;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
	} else {
		if (!icsk->probes_out)
			icsk->probes_out = 1;
		u32 when = icsk->rto << icsk->backoff;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0,
			when < TCP_RESOURCE_PROBE_INTERVAL ? when : TCP_RESOURCE_PROBE_INTERVAL, TCP_RTO_MAX);
	}
}

void tcp_keepalive_switch(sock* sk, int val)
{
	if ((1u << sk->sk_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN)))
		return;
	if (val && !sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
	else if (!val)
		inet_csk_delete_keepalive_timer(sk);
}

void tcp_init_xmit_timers(sock* sk)
{
	inet_csk_init_xmit_timers(sk, tcp_write_timer_fire, tcp_delack_timer_fire, tcp_keepalive_timer_fire);
}

void tcp_report_timeout_error(sock* sk)
{
	sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
	sk->sk_error_report(sk);
	tcp_done(sk);
	snmp_inc(&ipv4_mib.ext, LINUX_MIB_TCPABORTONTIMEOUT);
}

int tcp_orphan_resource_check(sock* sk, int do_reset)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	int orphans = atomic_read(&tcp_orphan_count);
	if (static_cast<s32>(jiffies - tp->last_send_time) > 2 * static_cast<s32>(TCP_RTO_MAX) || !do_reset)
		orphans <<= 1;
	if (sk->sk_err_soft)
		orphans <<= 1;
	if (orphans > sysctl_tcp_max_orphans ||
	    (sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2])) {
		if (printk_ratelimit())
			printk(KERN_INFO "Out of socket memory\n");
		if (do_reset || static_cast<s32>(jiffies - tp->last_send_time) <= static_cast<s32>(TCP_TIMEWAIT_LEN) ||
		    (!tp->snd_wnd && !tp->sent_segs))
			tcp_send_abort_reset(sk, GFP_ATOMIC);
		tcp_done(sk);
		snmp_inc(&ipv4_mib.ext, LINUX_MIB_TCPABORTONMEMORY);
		return 1;
	}
	return 0;
}
