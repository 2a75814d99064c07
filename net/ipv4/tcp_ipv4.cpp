// TCP over IPv4: the protocol record, sock set-up and destruction, the
// active connect, receive demultiplexing (established, listening and
// time-wait socks, backlog), connection requests and children, stateless
// resets and ACKs through the control sock, ICMP errors, the timestamp
// memory of time-wait reuse and the start-up.
#include <zuvex/net/filter.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/inetpeer.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/route.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/pagevec.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>

// Carries TCP segments between the IPv4 layer and the common TCP code. tcp_v4_receive finds the
// sock for a segment, takes its spinlock and passes the segment to the prequeue, to tcp_v4_do_rcv
// or, while a user owns the sock, to the backlog. A listener answers a SYN through
// tcp_v4_conn_request, which leaves a request behind; tcp_v4_syn_recv_sock later turns it into a
// hashed child. Bare resets and ACKs leave through tcp_ctl_sock, so tcp_v4_setup has to run before
// segments arrive. The operation tables near the end tie these functions to the common code.
sock* tcp_ctl_sock;

namespace {

inline void ext_inc(unsigned idx) { snmp_inc(&ipv4_mib.ext, idx); }
inline void tcp_inc(unsigned idx) { snmp_inc(&ipv4_mib.tcp, idx); }

// Source of the per-sock cookie. It is raised before use, so the first sock gets 1 and 0 stays
// free.
u64 tcp_cookie_counter;

void tcp_v4_request_free_options(request_sock* req)
{
	// An accepted request arrives here with a null pointer, because tcp_v4_syn_recv_sock has moved
	// the options to the child. Clearing the field keeps a second call from freeing the same
	// block.
	kfree(req->opt);
	req->opt = nullptr;
}

// The IP options of a SYN turned round for the answers to it (the SYN-ACK
// and, once accepted, the connection): none when the SYN had none or they
// cannot be kept.  Soft-interrupt context: no sleeping allocation.
ip_opt_record* tcp_v4_reply_options(skbuff* skb)
{
	if (!IPCB(skb)->opt.opt_length)
		return nullptr;
	auto* buf = static_cast<ip_opt_buffer*>(kzalloc(sizeof(ip_opt_buffer), GFP_ATOMIC));
	if (!buf)
		return nullptr;
	// Options that cannot be turned round, or that leave nothing to send, count as no options at
	// all, so the SYN is still answered.
	if (ipopt_reply(&buf->opt, skb) || !buf->opt.opt_length) {
		kfree(buf);
		return nullptr;
	}
	// The request's destructor passes this very pointer to kfree, so opt has to stay the first
	// member of ip_opt_buffer.
	return &buf->opt;
}

// Builds and sends the SYN-ACK for req. A route handed in stays the caller's; with a null d the
// function looks one up and drops it again before returning. A non-zero result means nothing was
// sent, and tcp_v4_conn_request then frees the request.
int tcp_v4_synack_xmit(sock* sk, request_sock* req, dst* d)
{
	int err = -1;
	bool own = false;
	if (!d) {
		d = inet_csk_route_req(sk, req);
		if (!d)
			return -1;
		own = true;
	}
	skbuff* skb = tcp_make_synack(sk, d, req);
	if (skb) {
		tcphdr* th = tcp_hdr(skb);
		// The checksum field is part of the bytes summed below, so it has to be zero first.
		th->check = 0;
		if (d->device && (d->device->features & NETIF_F_ALL_CSUM)) {
			// Summed as the connection's segments are: by the device, or
			// by the transmit path when it cannot (loopback trusts it).
			th->check = static_cast<u16>(
				~csum_tcpudp_magic(req->loc_addr, req->rmt_addr, static_cast<u16>(skb->len), IPPROTO_TCP, 0));
			skb->csum_start = static_cast<u16>(skb->transport_header - skb->head);
			skb->csum_offset = __builtin_offsetof(tcphdr, check);
			skb->ip_summed = CHECKSUM_PARTIAL;
		} else {
			th->check = csum_tcpudp_magic(req->loc_addr, req->rmt_addr, static_cast<u16>(skb->len), IPPROTO_TCP,
				csum_partial(th, static_cast<int>(skb->len), 0));
			skb->ip_summed = CHECKSUM_NONE;
		}
		err = ip_build_and_send_pkt(skb, sk, req->loc_addr, req->rmt_addr, req->opt);
		// A result of 2 is treated as sent, so the caller keeps the request instead of freeing it.
		if (err == 2)
			err = 0;
	}
	if (own)
		dst_release(d);
	return err;
}

// A resend has no route at hand, so the null makes tcp_v4_synack_xmit look up a fresh one each
// time.
int tcp_v4_synack_resend(sock* sk, request_sock* req) { return tcp_v4_synack_xmit(sk, req, nullptr); }

// A bare ACK from a sockless state (time-wait or a pending request).
void tcp_v4_reply_ack(skbuff* skb, u32 seq, u32 ack, u32 win, u32 ts, int oif, int reply_flags)
{
	const tcphdr* th = tcp_hdr(skb);
	// The option words follow the header directly, so header and options go out as one block of
	// len bytes, whether or not the options are used.
	struct {
		tcphdr th;
		u32 opt[3];
	} rep = {};
	// Answers only segments addressed to this host; broadcast, multicast and forwarded ones are
	// ignored.
	if (skb_rtable(skb)->route_type != RTN_LOCAL)
		return;
	unsigned len = sizeof(tcphdr);
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = sizeof(tcphdr) / 4;
	rep.th.seq = htonl(seq);
	rep.th.ack_seq = htonl(ack);
	rep.th.flags = TCPHDR_ACK;
	rep.th.window = htons(static_cast<u16>(win));
	// A zero ts means the peer's time stamp is unknown, and the option is left out. With it the
	// header is 20 + 12 = 32 bytes, so doff becomes 8 instead of 5.
	if (ts) {
		// Two padding bytes, then the time stamp option's kind 8 and length 10. The padding aligns
		// the two stamps that follow on 32-bit words.
		rep.opt[0] = htonl(0x0101080a);
		rep.opt[1] = htonl(static_cast<u32>(jiffies));
		rep.opt[2] = htonl(ts);
		len += TCPOLEN_TSTAMP_ALIGNED;
		rep.th.doff = static_cast<u8>(len / 4);
	}
	ip_reply_params arg = {};
	arg.iov.base = &rep;
	arg.iov.len = len;
	// Only the pseudo-header is summed here, with the addresses swapped because the reply goes the
	// other way. The offset below counts 16-bit words: check lies at byte 16 of the TCP header, so
	// it is 8.
	arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, static_cast<u16>(len), IPPROTO_TCP, 0);
	arg.csumoffset = __builtin_offsetof(tcphdr, check) / 2;
	arg.bound_dev_if = oif;
	arg.flags = static_cast<u8>(reply_flags);
	ip_reply_send(tcp_ctl_sock, skb, &arg, len);
	tcp_inc(TCP_MIB_OUTSEGS);
}

void tcp_v4_timewait_reply(tw_sock* tw, skbuff* skb)
{
	// The window field on the wire is scaled, so the stored byte count is shifted down first:
	// 65536 with a scale of 7 is sent as 512.
	tcp_v4_reply_ack(skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale, tw->tw_ts_recent,
		tw->tw_bound_dev_if, tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0);
	// Consumes the caller's reference to tw, so tw must not be touched after this call.
	inet_twsk_put(tw);
}

void tcp_v4_request_ack(skbuff* skb, request_sock* req)
{
	// Each SYN takes up one sequence number, hence the + 1 on both sides. The sequence sent is the
	// one after our SYN-ACK, and the acknowledgement covers the peer's SYN.
	tcp_v4_reply_ack(skb, req->snt_isn + 1, req->rcv_isn + 1, req->rcv_wnd, req->ts_recent, 0,
		req->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0);
}

// Whether the full checksum of a received segment is bad.
bool tcp_v4_checksum_bad(skbuff* skb)
{
	// A good result is remembered in ip_summed, so later callers return here without reading the
	// data again. Before the first call skb->csum must hold the pseudo-header sum that
	// tcp_v4_checksum_init puts there.
	if (skb->ip_summed == CHECKSUM_UNNECESSARY)
		return false;
	if (csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), skb->csum)))
		return true;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	return false;
}

void tcp_v4_checksum_init(skbuff* skb)
{
	const iphdr* iph = ip_hdr(skb);
	// The device has summed the whole segment. Adding the pseudo-header must fold to zero; if it
	// does not, the code falls through and the sum is taken again in software.
	if (skb->ip_summed == CHECKSUM_COMPLETE &&
	    !csum_tcpudp_magic(iph->saddr, iph->daddr, static_cast<u16>(skb->len), IPPROTO_TCP, skb->csum)) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		return;
	}
	if (skb->ip_summed == CHECKSUM_UNNECESSARY)
		return;
	// Seeds the sum with the pseudo-header only. The data is added by tcp_v4_checksum_bad, which
	// lets the cost wait until the verdict is needed.
	skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, static_cast<u16>(skb->len), IPPROTO_TCP, 0);
	skb->ip_summed = CHECKSUM_NONE;
}

// Decides who handles a segment that reached a listener: the result is the listener itself,
// another sock that should process the segment, or null when the segment is to be dropped.
sock* tcp_v4_hnd_req(sock* sk, skbuff* skb)
{
	tcphdr* th = tcp_hdr(skb);
	const iphdr* iph = ip_hdr(skb);
	request_sock** prev;
	request_sock* req = inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr);
	if (req)
		return tcp_check_req(sk, skb, req, prev);
	// The look-up in tcp_v4_receive is older than this one, and a segment may have waited in the
	// backlog since. A connection set up in the meantime is found here.
	sock* nsk = __inet_lookup_established(&tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest),
		skb->in_ifindex);
	if (nsk) {
		if (nsk->sk_state != TCP_TIME_WAIT)
			return nsk;
		// The look-up returned a reference, which is dropped here because a time-wait record
		// cannot process the segment on this path.
		inet_twsk_put(tw_of_sk(nsk));
		return nullptr;
	}
	return sk;
}

} // namespace

// Puts a new sock into its closed starting state. Nothing here can fail, so the result is always
// 0.
int tcp_v4_sock_init(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	skb_queue_head_init(&tp->ofo_queue);
	skb_queue_head_init(&tp->reader_copy.prequeue);
	tcp_init_xmit_timers(sk);
	icsk->rto = TCP_TIMEOUT_INIT;
	tp->rtt_dev = TCP_TIMEOUT_INIT;
	tp->cwnd = 2;
	// Slow start has no known limit yet, so the window may grow until the first loss sets a real
	// threshold.
	tp->ssthresh = TCP_INFINITE_SSTHRESH;
	tp->cwnd_clamp = ~0u;
	tp->send_mss = TCP_MSS_DEFAULT;
	tp->reorder_metric = static_cast<u8>(sysctl_tcp_reordering);
	icsk->ca_ops = &tcp_init_congestion_ops;
	sk->sk_state = TCP_CLOSE;
	sk->sk_write_space = [](sock* s) {
		socket* so = s->sk_socket;
		if (!so)
			return;
		// Writers are woken only when the free space is at least half of what is queued, which
		// avoids a wake-up for every freed buffer. With sk_sndbuf at 30000, a queue of 20000
		// leaves 10000 free and wakes them; 20001 does not.
		if (s->sk_sndbuf - s->sk_wmem_queued >= s->sk_wmem_queued / 2) {
			clear_bit(SOCK_NOSPACE, &so->flags);
			if (s->sk_sleep && waitqueue_active(s->sk_sleep))
				wake_up_interruptible(s->sk_sleep);
			if (!(s->sk_shutdown & SEND_SHUTDOWN))
				sock_wake_async(so, SOCK_WAKE_SPACE, POLL_OUT);
		}
	};
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	// From here on the common code reaches the IPv4 functions through this table; tcp_v4_connect
	// and the receive path count on it being set.
	icsk->af_ops = &ipv4_specific;
	icsk->sync_mss = tcp_sync_mss;
	sk->sk_sndbuf = sysctl_tcp_wmem[1];
	sk->sk_rcvbuf = sysctl_tcp_rmem[1];
	tp->rx_opts.mss_limit = TCP_MSS_DEFAULT;
	{
		bh_guard bh;
		tcp_sockets_allocated++;
		tp->cookie = ++tcp_cookie_counter;
	}
	return 0;
}

void tcp_v4_destroy_sock(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	// The timers go first, so that no handler is started for queues that are emptied below.
	inet_csk_clear_xmit_timers(sk);
	tcp_ca_release(sk);
	while (skbuff* skb = __skb_dequeue(&sk->sk_write_queue)) {
		// Each segment's footprint is taken off the send accounting before the segment itself is
		// freed, since the size is read from it.
		sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
		__kfree_skb(skb);
	}
	// This pointed into the write queue, whose segments are gone now.
	sk->sk_send_head = nullptr;
	if (sk->sk_sndmsg_page) {
		put_page(sk->sk_sndmsg_page);
		sk->sk_sndmsg_page = nullptr;
	}
	__skb_queue_purge(&tp->ofo_queue);
	__skb_queue_purge(&tp->reader_copy.prequeue);
	if (inet_csk(sk)->bind_hash)
		inet_put_port(sk);
	bh_guard bh;
	tcp_sockets_allocated--;
}

namespace {

// Keeps a peer's latest time stamp: a newer value replaces the stored one,
// and so does any value once the stored one is a minute old, unless it was
// recorded later than that value.
void tcp_peer_store_stamp(inet_peer* peer, u32 ts, u32 stamp)
{
	// The signed difference lets the comparison survive wrap-around: stored 0xfffffff0 against a
	// new 0x10 gives -32, so the new value counts as later.
	if (static_cast<s32>(peer->last_tcp_ts - ts) <= 0 ||
	    (peer->last_tcp_ts_time + TCP_PAWS_MSL < get_seconds() && peer->last_tcp_ts_time <= stamp)) {
		peer->last_tcp_ts_time = stamp;
		peer->last_tcp_ts = ts;
	}
}

} // namespace

// Saves the peer's last time stamp beyond the life of the sock. Returns 1 when it was stored and 0
// when there is no peer record to put it in.
int tcp_v4_remember_stamp(sock* sk)
{
	inet_sock* inet = inet_sk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	rtable* rt = rt_of(sk->sk_dst_cache);
	inet_peer* peer;
	bool release = true;
	// A missing route, or one leading to another address such as a source route's first hop, says
	// nothing about this peer, so the record is looked up by address. That look-up takes a
	// reference which must be released; the route's own peer reference must not be.
	if (!rt || rt->path_dst != inet->daddr) {
		peer = inet_peer_find(inet->daddr, 1);
	} else {
		if (!rt->peer_ref)
			rt_bind_peer(rt, 1);
		peer = rt->peer_ref;
		release = false;
	}
	if (!peer)
		return 0;
	tcp_peer_store_stamp(peer, tp->rx_opts.ts_recent, tp->rx_opts.ts_recent_time);
	if (release)
		inet_peer_release(peer);
	return 1;
}

// Does for a time-wait record what tcp_v4_remember_stamp does for a sock. There is no cached route
// to borrow the peer from, so it is always looked up and released.
int tcp_v4_tw_save_stamp(tw_sock* tw)
{
	inet_peer* peer = inet_peer_find(tw->tw_daddr, 1);
	if (!peer)
		return 0;
	tcp_peer_store_stamp(peer, tw->tw_ts_recent, tw->tw_ts_recent_stamp);
	inet_peer_release(peer);
	return 1;
}

// Starts an active connection. Errors found up to the multicast check leave the sock's state and
// addresses alone; from the SYN_SENT change on, every error goes through the failure label, which
// returns the sock to TCP_CLOSE.
int tcp_v4_connect(sock* sk, void* uaddr, int addr_len)
{
	inet_sock* inet = inet_sk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	auto* usin = static_cast<sockaddr_in*>(uaddr);
	if (addr_len < static_cast<int>(sizeof(sockaddr_in)))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	u32 nexthop = usin->sin_addr.s_addr, daddr = nexthop;
	// With a source route the packet is routed to the first hop, while the connection's peer stays
	// the final destination. That is why nexthop and daddr are kept apart.
	if (inet->opt && inet->opt->srr_at) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet->opt->first_hop;
	}
	flowi fl;
	rtable* rt;
	int err = ip4_connect_route(sk, &fl, &rt, sk->sk_bound_dev_if, nexthop, inet->saddr, IPPROTO_TCP, usin->sin_port);
	if (err)
		return err;
	if (rt->route_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}
	// Without a source route the route's destination is used, as the look-up may have settled an
	// address the caller left open.
	if (!inet->opt || !inet->opt->srr_at)
		daddr = rt->path_dst;
	if (!inet->saddr)
		inet->saddr = rt->path_src;
	inet->rcv_saddr = inet->saddr;
	// Stamps and sequence number left from an earlier connection of this sock belong to another
	// peer. Zeroing write_end_seq also makes a new initial sequence number get chosen below.
	if (tp->rx_opts.ts_recent_time && inet->daddr != daddr) {
		tp->rx_opts.ts_recent = 0;
		tp->rx_opts.ts_recent_time = 0;
		tp->write_end_seq = 0;
	}
	// With recycling, a fresh connection to a peer heard from within the
	// last minute starts from the time stamp the peer store kept, so that
	// PAWS protects it from the earlier incarnation's duplicates.
	if (sysctl_tcp_tw_recycle && !tp->rx_opts.ts_recent_time && rt->path_dst == daddr) {
		if (!rt->peer_ref)
			rt_bind_peer(rt, 1);
		inet_peer* peer = rt->peer_ref;
		if (peer && peer->last_tcp_ts_time + TCP_PAWS_MSL >= get_seconds()) {
			tp->rx_opts.ts_recent_time = static_cast<u32>(peer->last_tcp_ts_time);
			tp->rx_opts.ts_recent = peer->last_tcp_ts;
		}
	}
	inet->dport = usin->sin_port;
	inet->daddr = daddr;
	// IP options take room in each packet, so their length is recorded for the segment size
	// computation.
	inet_csk(sk)->ext_header_len = inet->opt ? static_cast<u16>(inet->opt->opt_length) : 0;
	tp->rx_opts.mss_limit = TCP_MSS_DEFAULT;
	// The state is set before hashing, so that whoever finds the sock in the table already sees
	// SYN_SENT.
	tcp_set_state(sk, TCP_SYN_SENT);
	// Picks the local port when none is bound and enters the sock in the table. It can take over a
	// time-wait pair through tcp_twsk_unique, which then fills in write_end_seq and the time
	// stamps.
	err = inet_hash_connect(&tcp_death_row, sk);
	if (err)
		goto failure;
	// Route again with the final ports and source where a transform
	// policy could select by them.  Routes do not: a unicast route is
	// chosen by the destination alone, and the source it gave is the one
	// a second look-up would be asked with.
	if (!xfrm_policy_count(sock_net(sk), XFRM_POLICY_OUT) && !sk->sk_policy[XFRM_POLICY_OUT]) {
		// The route keeps the one reference the lookup gave.
	} else {
		ip_rt_put(rt);
		flowi fl2 = fl;
		fl2.saddr = inet->saddr;
		fl2.daddr = nexthop;
		fl2.uli.ports.sport = inet->sport;
		fl2.uli.ports.dport = inet->dport;
		err = ip_route_output_flow(sock_net(sk), &rt, &fl2, sk, 1);
		if (err) {
			// The old route was released before this look-up, so the pointer is cleared to keep
			// the failure path from releasing it twice.
			rt = nullptr;
			goto failure;
		}
	}
	sk->sk_gso_type = SKB_GSO_TCPV4;
	// The sock takes over the route reference here. Clearing rt keeps a later failure from
	// dropping it again; sk_dst_reset does that instead.
	sk_setup_caps(sk, &rt->u_dst);
	rt = nullptr;
	// A non-zero value was chosen by tcp_twsk_unique to lie beyond the old connection's numbers
	// and has to be kept.
	if (!tp->write_end_seq)
		tp->write_end_seq = secure_tcpv4_isn(inet->saddr, inet->daddr, inet->sport, usin->sin_port);
	inet->id = static_cast<u16>(tp->write_end_seq ^ jiffies);
	err = tcp_connect(sk);
	if (err)
		goto failure;
	return 0;
failure:
	tcp_set_state(sk, TCP_CLOSE);
	ip_rt_put(rt);
	sk_dst_reset(sk);
	sk->sk_route_caps = 0;
	inet->dport = 0;
	return err;
}

// Fills in the checksum of an outgoing segment of len bytes, header included, using the sock's own
// addresses.
void tcp_v4_send_check(sock* sk, int len, skbuff* skb)
{
	inet_sock* inet = inet_sk(sk);
	tcphdr* th = tcp_hdr(skb);
	th->check = 0;
	if (sk->sk_route_caps & NETIF_F_ALL_CSUM) {
		// The route's device sums the segment (the transmit path does it
		// when the segment ends up elsewhere): the field holds the sum of
		// the pseudo-header it starts from, and no byte is read here.
		th->check = static_cast<u16>(~csum_tcpudp_magic(inet->saddr, inet->daddr, static_cast<u16>(len), IPPROTO_TCP, 0));
		skb->csum_start = static_cast<u16>(skb->transport_header - skb->head);
		skb->csum_offset = __builtin_offsetof(tcphdr, check);
		skb->ip_summed = CHECKSUM_PARTIAL;
		return;
	}
	th->check = csum_tcpudp_magic(inet->saddr, inet->daddr, static_cast<u16>(len), IPPROTO_TCP,
		csum_partial(th, len, 0));
	skb->ip_summed = CHECKSUM_NONE;
}

// Answers a segment with a reset. sk may be null when no sock matched; it only decides whether the
// source address check is waived.
void tcp_v4_reply_reset(sock* sk, skbuff* skb)
{
	const tcphdr* th = tcp_hdr(skb);
	// A reset is never answered with a reset, or two hosts could keep sending them to each other.
	if (th->flags & TCPHDR_RST)
		return;
	if (skb_rtable(skb)->route_type != RTN_LOCAL)
		return;
	tcphdr rep = {};
	rep.dest = th->source;
	rep.source = th->dest;
	rep.doff = sizeof(tcphdr) / 4;
	rep.flags = TCPHDR_RST;
	// A segment with an ACK tells which sequence number its sender expects, so the reset uses that
	// one. Without it the reset must acknowledge all the segment occupied: a SYN with sequence
	// 1000, 40 bytes long and with doff 10, gives 1000 + 1 + 40 - 40 = 1001.
	if (th->flags & TCPHDR_ACK) {
		rep.seq = th->ack_seq;
	} else {
		rep.flags |= TCPHDR_ACK;
		rep.ack_seq = htonl(ntohl(th->seq) + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) +
				    skb->len - th->doff * 4u);
	}
	ip_reply_params arg = {};
	arg.iov.base = &rep;
	arg.iov.len = sizeof(rep);
	arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, sizeof(rep), IPPROTO_TCP, 0);
	arg.csumoffset = __builtin_offsetof(tcphdr, check) / 2;
	arg.flags = sk && inet_sk(sk)->transparent ? IP_REPLY_ARG_NOSRCCHECK : 0;
	ip_reply_send(tcp_ctl_sock, skb, &arg, sizeof(rep));
	tcp_inc(TCP_MIB_OUTSEGS);
	tcp_inc(TCP_MIB_OUTRSTS);
}

// Handles a SYN for a listener: it records the request, answers it and hashes it. Drops return 0
// just as success does, so the caller cannot tell them apart.
int tcp_v4_conn_request(sock* sk, skbuff* skb)
{
	u32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
	// tcp_v4_receive clears this field, so a non-zero value was put there later in the receive
	// path. It is used as the initial sequence number, and the queue-full, time stamp and backlog
	// checks are skipped.
	u32 isn = TCP_SKB_CB(skb)->sent_time;
	if (skb_rtable(skb)->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		goto drop;
	if (inet_csk_reqsk_queue_is_full(sk) && !isn)
		goto drop;
	// A full accept queue still admits a SYN while at most one young request is waiting, since a
	// place may be free by the time the handshake ends.
	if (sk_acceptq_is_full(sk) && inet_csk(sk)->accept_queue.syn_table->young_count > 1)
		goto drop;
	{
		request_sock* req = reqsk_alloc(&tcp_request_sock_ops);
		if (!req)
			goto drop;
		tcp_options_received tmp_opt = {};
		tmp_opt.mss_limit = TCP_MSS_DEFAULT;
		tmp_opt.mss_user = tcp_sk(sk)->rx_opts.mss_user;
		tcp_parse_options(skb, &tmp_opt, 0);
		// Zero stands for "no time stamp" in ts_recent, so a peer that sends a zero stamp is
		// treated as not using the option.
		if (tmp_opt.saw_ts && !tmp_opt.tsval_rcvd)
			tmp_opt.saw_ts = 0;
		tmp_opt.ts_ok = tmp_opt.saw_ts;
		req->rcv_wnd = 0;
		req->cookie_ts = 0;
		req->rcv_isn = TCP_SKB_CB(skb)->seq;
		req->mss = tmp_opt.mss_limit;
		req->ts_recent = tmp_opt.saw_ts ? tmp_opt.tsval_rcvd : 0;
		req->tstamp_ok = tmp_opt.ts_ok;
		req->sack_ok = tmp_opt.sack_mode ? 1 : 0;
		req->snd_wscale = tmp_opt.snd_wind_scale;
		req->wscale_ok = tmp_opt.wscale_agreed;
		req->acked = 0;
		req->ecn_ok = 0;
		req->rmt_port = tcp_hdr(skb)->source;
		req->loc_port = tcp_hdr(skb)->dest;
		req->loc_addr = daddr;
		req->rmt_addr = saddr;
		req->no_srccheck = inet_sk(sk)->transparent;
		req->opt = tcp_v4_reply_options(skb);
		if (sysctl_tcp_ecn && (tcp_hdr(skb)->flags & TCPHDR_ECE) && (tcp_hdr(skb)->flags & TCPHDR_CWR))
			req->ecn_ok = 1;
		// Set only if the time stamp check looks up a route; it is then reused for the SYN-ACK and
		// released afterwards. Null makes tcp_v4_synack_xmit find its own.
		dst* d = nullptr;
		if (!isn) {
			inet_peer* peer = nullptr;
			// With recycling, a peer that sent a newer time stamp from this
			// address within the last minute is still in an older incarnation:
			// its SYN is a duplicate from the earlier connection.
			if (tmp_opt.saw_ts && sysctl_tcp_tw_recycle && (d = inet_csk_route_req(sk, req)) &&
			    rt_of(d)->path_dst == saddr) {
				if (!rt_of(d)->peer_ref)
					rt_bind_peer(rt_of(d), 1);
				peer = rt_of(d)->peer_ref;
				if (peer && peer->last_tcp_ts_time + TCP_PAWS_MSL > get_seconds() &&
				    static_cast<s32>(peer->last_tcp_ts - req->ts_recent) > static_cast<s32>(TCP_PAWS_WINDOW)) {
					ext_inc(LINUX_MIB_PAWSPASSIVE);
					dst_release(d);
					reqsk_free(req);
					goto drop;
				}
			}
			// The last quarter of the backlog is kept for peers already known by a stored stamp or
			// a measured round trip. With a limit of 1024, unknown peers are refused from 769
			// pending requests on, as 1024 - 769 = 255 is below 256.
			if (sysctl_max_syn_backlog - inet_csk(sk)->accept_queue.syn_table->pending_count <
				    (sysctl_max_syn_backlog >> 2) &&
			    (!peer || !peer->last_tcp_ts_time) && (!d || !dst_metric(d, RTAX_RTT))) {
				if (printk_ratelimit())
					printk(KERN_DEBUG "TCP: drop open request from %pI4/%u\n", &saddr,
						ntohs(tcp_hdr(skb)->source));
				if (d)
					dst_release(d);
				reqsk_free(req);
				goto drop;
			}
			isn = secure_tcpv4_isn(daddr, saddr, tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
		}
		req->snt_isn = isn;
		int sent = tcp_v4_synack_xmit(sk, req, d);
		if (d)
			dst_release(d);
		if (sent) {
			reqsk_free(req);
			goto drop;
		}
		// Hashed only once the SYN-ACK has gone out, so the failure path above can free a request
		// that nobody else can find.
		inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
	}
	return 0;
drop:
	return 0;
}

// Makes the child sock once the handshake is complete. Null means no child was made, and a route
// looked up here has then been released; a route passed in is still the caller's.
sock* tcp_v4_syn_recv_sock(sock* sk, skbuff* skb, request_sock* req, dst* d)
{
	if (sk_acceptq_is_full(sk)) {
		ext_inc(LINUX_MIB_LISTENOVERFLOWS);
		ext_inc(LINUX_MIB_LISTENDROPS);
		return nullptr;
	}
	bool own = false;
	if (!d) {
		d = inet_csk_route_req(sk, req);
		if (!d) {
			ext_inc(LINUX_MIB_LISTENDROPS);
			return nullptr;
		}
		own = true;
	}
	sock* newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk) {
		if (own)
			dst_release(d);
		ext_inc(LINUX_MIB_LISTENDROPS);
		return nullptr;
	}
	newsk->sk_gso_type = SKB_GSO_TCPV4;
	// The child needs its own reference: one found here is handed over, and one passed in is
	// cloned because the caller releases its own.
	sk_setup_caps(newsk, own ? d : dst_clone(d));
	inet_sock* newinet = inet_sk(newsk);
	tcp_conn_sock* newtp = tcp_sk(newsk);
	newinet->daddr = req->rmt_addr;
	newinet->rcv_saddr = req->loc_addr;
	newinet->saddr = req->loc_addr;
	// Ownership of the options moves to the child. Without clearing the request's pointer its
	// destructor would free memory the child still uses.
	newinet->opt = req->opt;
	req->opt = nullptr;
	newinet->mc_index = skb->in_ifindex;
	newinet->mc_ttl = ip_hdr(skb)->ttl;
	inet_csk(newsk)->ext_header_len = newinet->opt ? static_cast<u16>(newinet->opt->opt_length) : 0;
	newinet->id = static_cast<u16>(newtp->write_end_seq ^ jiffies);
	tcp_mtup_init(newsk);
	tcp_sync_mss(newsk, dst_mtu(newsk->sk_dst_cache));
	newtp->adv_mss = static_cast<u16>(dst_metric(newsk->sk_dst_cache, RTAX_ADVMSS));
	// The listener's user limit can only lower the advertised segment size: a limit of 1000 turns
	// 1460 into 1000, while 2000 changes nothing.
	if (tcp_sk(sk)->rx_opts.mss_user && tcp_sk(sk)->rx_opts.mss_user < newtp->adv_mss)
		newtp->adv_mss = tcp_sk(sk)->rx_opts.mss_user;
	tcp_initialize_rcv_mss(newsk);
	// Comes after the addresses and segment sizes are set, because the look-up matches on the
	// addresses and other processors can find the child from here on.
	__inet_hash_nolisten(newsk);
	__inet_inherit_port(sk, newsk);
	return newsk;
}

// Leaves a segment for a waiting reader to process in its own context. True means the segment has
// been taken over; false means the caller still has to process it. The caller holds the sock's
// spinlock.
bool tcp_prequeue_segment(sock* sk, skbuff* skb)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (sysctl_tcp_low_latency || !tp->reader_copy.prequeue_task)
		return false;
	__skb_queue_tail(&tp->reader_copy.prequeue, skb);
	tp->reader_copy.prequeue_memory += static_cast<int>(skb->footprint);
	if (tp->reader_copy.prequeue_memory > sk->sk_rcvbuf) {
		// The reader is not keeping up: process here what it left.
		while (skbuff* q = __skb_dequeue(&tp->reader_copy.prequeue)) {
			sk->sk_backlog_rcv(sk, q);
			ext_inc(LINUX_MIB_TCPPREQUEUEDROPPED);
		}
		tp->reader_copy.prequeue_memory = 0;
	} else if (skb_queue_len(&tp->reader_copy.prequeue) == 1) {
		wake_up_interruptible(sk->sk_sleep);
		if (!(inet_csk(sk)->ack_pending & ICSK_ACK_SCHED))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, (3 * TCP_RTO_MIN) / 4, TCP_RTO_MAX);
	}
	return true;
}

// Processes one segment and consumes it. A non-zero result from the state code asks for a reset
// and leaves the segment to be freed here.
int tcp_v4_do_rcv(sock* sk, skbuff* skb)
{
	tcphdr* th = tcp_hdr(skb);
	// The established path skips the checks below; a checksum still pending is left to
	// tcp_rcv_established.
	if (sk->sk_state == TCP_ESTABLISHED) {
		if (tcp_rcv_established(sk, skb, th, skb->len)) {
			tcp_v4_reply_reset(sk, skb);
			kfree_skb(skb);
		}
		return 0;
	}
	if (skb->len < th->doff * 4u || tcp_v4_checksum_bad(skb)) {
		tcp_inc(TCP_MIB_INERRS);
		kfree_skb(skb);
		return 0;
	}
	if (sk->sk_state == TCP_LISTEN) {
		sock* nsk = tcp_v4_hnd_req(sk, skb);
		if (!nsk) {
			kfree_skb(skb);
			return 0;
		}
		if (nsk != sk) {
			int rst;
			{
				spin_guard g(&nsk->sk_lock.slock);
				rst = tcp_child_process(sk, nsk, skb);
			}
			sock_put(nsk);
			if (rst) {
				tcp_v4_reply_reset(nsk, skb);
				kfree_skb(skb);
			}
			return 0;
		}
	}
	if (tcp_rcv_state_process(sk, skb, th, skb->len)) {
		tcp_v4_reply_reset(sk, skb);
		kfree_skb(skb);
	}
	return 0;
}

// Takes over the segment from the IP layer, and every path frees it or hands it on. A malformed
// segment also counts as an input error.
int tcp_v4_receive(skbuff* skb)
{
	if (skb->pkt_type != PACKET_HOST)
		goto discard_it;
	tcp_inc(TCP_MIB_INSEGS);
	if (!pskb_may_pull(skb, sizeof(tcphdr)))
		goto discard_it;
	{
		tcphdr* th = tcp_hdr(skb);
		if (th->doff < sizeof(tcphdr) / 4)
			goto bad_packet;
		if (!pskb_may_pull(skb, th->doff * 4u))
			goto discard_it;
		tcp_v4_checksum_init(skb);
		// Small segments are checked at once; larger ones when their data is used.
		if (skb->len <= 76 && tcp_v4_checksum_bad(skb))
			goto bad_packet;
		// Pulling the options in may have moved the header to new memory, so the earlier pointer
		// cannot be used any more.
		th = tcp_hdr(skb);
		const iphdr* iph = ip_hdr(skb);
		tcp_segment_cb* cb = TCP_SKB_CB(skb);
		cb->seq = ntohl(th->seq);
		// SYN and FIN each take one sequence number besides the data: sequence 1000 with FIN, 120
		// bytes long and a 20-byte header ends at 1000 + 1 + 120 - 20 = 1101.
		cb->seq_end = cb->seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
			      th->doff * 4u;
		cb->ack_no = ntohl(th->ack_seq);
		cb->sent_time = 0;
		// On receive this field carries the IP type-of-service byte, not the TCP flags.
		cb->tcp_segment_flags = iph->tos;
		cb->sack_tags = 0;
		sock* sk = __inet_lookup_established(&tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest),
			skb->in_ifindex);
		// Established and time-wait socks are tried first, so a listener only sees segments that
		// belong to no existing connection.
		if (!sk)
			sk = __inet_lookup_listener(&tcp_hashinfo, iph->daddr, ntohs(th->dest), skb->in_ifindex);
process:
		if (!sk)
			goto no_tcp_socket;
		// A time-wait record is not a full sock, so it has to be sorted out before any sock field
		// beyond the shared ones is used.
		if (sk->sk_state == TCP_TIME_WAIT) {
			tw_sock* tw = tw_of_sk(sk);
			if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
				inet_twsk_put(tw);
				goto discard_it;
			}
			if (skb->len < th->doff * 4u || tcp_v4_checksum_bad(skb)) {
				inet_twsk_put(tw);
				goto bad_packet;
			}
			switch (tcp_timewait_state_process(tw, skb, th)) {
			case TCP_TW_SYN: {
				sock* sk2 = __inet_lookup_listener(&tcp_hashinfo, iph->daddr, ntohs(th->dest), skb->in_ifindex);
				if (sk2) {
					// The new SYN may reopen the pair. The old record is taken off its timer and
					// released, and the listener's reference replaces it for another pass from the
					// label.
					inet_twsk_deschedule(tw, &tcp_death_row);
					inet_twsk_put(tw);
					sk = sk2;
					goto process;
				}
				tcp_v4_timewait_reply(tw, skb);
				goto discard_it;
			}
			case TCP_TW_ACK:
				tcp_v4_timewait_reply(tw, skb);
				goto discard_it;
			case TCP_TW_RST:
				goto no_tcp_socket;
			case TCP_TW_SUCCESS:
				goto discard_it;
			}
			goto discard_it;
		}
		// Segments of a flow that policy protects must have come through its
		// SAs; the IP layer leaves that check to TCP, which knows the sock.
		if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb) || sk_filter(sk, skb)) {
			sock_put(sk);
			goto discard_it;
		}
		// The segment may wait in a queue after this call, and no reference to the device is taken
		// here. Later steps use in_ifindex instead.
		skb->dev = nullptr;
		{
			spin_guard g(&sk->sk_lock.slock);
			// The spinlock alone does not give access while a user owns the sock, so the segment
			// then waits in the backlog.
			if (!sk->sk_lock.owned) {
				if (!tcp_prequeue_segment(sk, skb))
					tcp_v4_do_rcv(sk, skb);
			} else {
				sk_add_backlog(sk, skb);
			}
		}
		sock_put(sk);
		return 0;
	}
no_tcp_socket:
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
		goto discard_it;
	{
		tcphdr* th = tcp_hdr(skb);
		// Only a whole segment with a good checksum earns a reset; in a damaged one the ports and
		// numbers could be wrong.
		if (skb->len < th->doff * 4u || tcp_v4_checksum_bad(skb))
			goto bad_packet;
		tcp_v4_reply_reset(nullptr, skb);
	}
discard_it:
	kfree_skb(skb);
	return 0;
bad_packet:
	tcp_inc(TCP_MIB_INERRS);
	goto discard_it;
}

namespace {

// The path to the peer carries at most mtu bytes: the route learns it,
// a sock that forbids fragmentation is told (soft error EMSGSIZE), and the
// MSS drops and the queue goes again in smaller segments at once.
void tcp_v4_pmtu_update(sock* sk, u32 mtu)
{
	dst* d = __sk_dst_check(sk, 0);
	if (!d)
		return;
	if (d->ops->update_pmtu)
		d->ops->update_pmtu(d, mtu);
	inet_sock* inet = inet_sk(sk);
	u32 route_mtu = dst_mtu(d);
	if (route_mtu < mtu && (inet->pmtudisc == IP_PMTUDISC_DO ||
				  (inet->pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(d, RTAX_MTU))))
		sk->sk_err_soft = EMSGSIZE;
	// Nothing happens unless the path fell below the value the segment size was last computed
	// from, so a repeated message does not trigger another retransmission.
	if (inet->pmtudisc != IP_PMTUDISC_DONT && inet_csk(sk)->pmtu_cookie > route_mtu) {
		tcp_sync_mss(sk, route_mtu);
		tcp_simple_retransmit(sk);
	}
}

} // namespace

// Handles an ICMP error quoting a segment this host sent. The buffer stays the caller's and is not
// freed here.
void tcp_v4_icmp_error(skbuff* icmp_skb, u32 info)
{
	const iphdr* iph = reinterpret_cast<const iphdr*>(icmp_skb->data);
	const tcphdr* th = reinterpret_cast<const tcphdr*>(icmp_skb->data + iph->ihl * 4);
	int type = icmp_hdr(icmp_skb)->type;
	int code = icmp_hdr(icmp_skb)->code;
	// Eight bytes past the IP header cover the ports and the sequence number, which is all that is
	// read from the quoted TCP header.
	if (icmp_skb->len < iph->ihl * 4u + 8) {
		icmp_stats_inc(ICMP_MIB_INERRORS);
		return;
	}
	// The quoted packet was outgoing, so its destination is the remote end and its source the
	// local one.
	sock* sk = __inet_lookup_established(&tcp_hashinfo, iph->daddr, th->dest, iph->saddr, ntohs(th->source),
		icmp_skb->in_ifindex);
	if (!sk)
		sk = __inet_lookup_listener(&tcp_hashinfo, iph->saddr, ntohs(th->source), icmp_skb->in_ifindex);
	if (!sk) {
		icmp_stats_inc(ICMP_MIB_INERRORS);
		return;
	}
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(tw_of_sk(sk));
		return;
	}
	{
		spin_guard g(&sk->sk_lock.slock);
		bool owned = sk->sk_lock.owned;
		tcp_conn_sock* tp = tcp_sk(sk);
		u32 seq = ntohl(th->seq);
		int err = 0;
		if (owned)
			ext_inc(LINUX_MIB_LOCKDROPPEDICMPS);
		if (sk->sk_state == TCP_CLOSE)
			goto out;
		// The quoted sequence number must fall within what is sent and unacknowledged: with
		// snd_una 5000 and snd_nxt 8000, a quote of 4000 is ignored. A listener has no such range,
		// and its requests are compared with snt_isn below.
		if (sk->sk_state != TCP_LISTEN && !between(seq, tp->snd_una, tp->snd_nxt)) {
			ext_inc(LINUX_MIB_OUTOFWINDOWICMPS);
			goto out;
		}
		switch (type) {
		case ICMP_PARAMETERPROB:
			err = EPROTO;
			break;
		case ICMP_TIME_EXCEEDED:
			err = EHOSTUNREACH;
			break;
		case ICMP_DEST_UNREACH:
			if (code > NR_ICMP_UNREACH)
				goto out;
			if (code == ICMP_FRAG_NEEDED) {
				// The quote is inside the window: the path is lowered.  While
				// the user holds the sock its route and MSS may be in use, so
				// only the cached routes change and the next transmission
				// picks the new MTU up; otherwise the MSS drops at once.
				if (owned && sk->sk_state != TCP_LISTEN && icmp_skb->dev)
					static_cast<void>(rt_frag_needed(sock_net(sk), iph, static_cast<unsigned short>(info),
						icmp_skb->dev));
				if (!owned && sk->sk_state != TCP_LISTEN)
					tcp_v4_pmtu_update(sk, info);
				goto out;
			}
			err = icmp_unreach_errors[code].errno_;
			break;
		default:
			goto out;
		}
		switch (sk->sk_state) {
		case TCP_LISTEN: {
			// The request table must not change under a user who owns the listener, so the error
			// is dropped; the request's own timeout still applies.
			if (owned)
				goto out;
			request_sock** prev;
			request_sock* req = inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
			if (!req)
				goto out;
			if (seq != req->snt_isn) {
				ext_inc(LINUX_MIB_OUTOFWINDOWICMPS);
				goto out;
			}
			inet_csk_reqsk_queue_drop(sk, req, prev);
			goto out;
		}
		case TCP_SYN_SENT:
		case TCP_SYN_RECV:
			// An error during the handshake ends the attempt at once. If a user owns the sock, the
			// error is only noted as soft, since the sock cannot be torn down under its owner.
			if (!owned) {
				sk->sk_err = err;
				sk->sk_error_report(sk);
				tcp_done(sk);
			} else {
				sk->sk_err_soft = err;
			}
			goto out;
		}
		// An established connection survives ICMP errors. They are reported at once only if the
		// user asked for them with recverr; otherwise they stay a soft error.
		if (!owned && inet_sk(sk)->recverr) {
			sk->sk_err = err;
			sk->sk_error_report(sk);
		} else {
			sk->sk_err_soft = err;
		}
	}
out:
	// Leaving the block has released the spinlock, which lies inside the sock, so this may safely
	// be the last reference.
	sock_put(sk);
}

// Decides whether a new connection may take over the address pair of a time-wait record. It
// returns 1 with a reference to the record held for the caller, or 0 to refuse. The record must
// carry a time stamp, since PAWS then tells old duplicates apart.
int tcp_twsk_unique(sock* sk, sock* sktw, void* twp)
{
	tw_sock* tw = tw_of_sk(sktw);
	tcp_conn_sock* tp = tcp_sk(sk);
	if (tw->tw_ts_recent_stamp &&
	    (!twp || (sysctl_tcp_tw_reuse && get_seconds() - tw->tw_ts_recent_stamp > 1))) {
		// Starts beyond the old connection's numbers by more than an unscaled window. Zero would
		// tell tcp_v4_connect that none was chosen, so it becomes 1: 0xfffeffff + 65537 wraps to
		// exactly 0.
		tp->write_end_seq = tw->tw_snd_nxt + 65535 + 2;
		if (tp->write_end_seq == 0)
			tp->write_end_seq = 1;
		tp->rx_opts.ts_recent = tw->tw_ts_recent;
		tp->rx_opts.ts_recent_time = tw->tw_ts_recent_stamp;
		atomic_inc(&tw->tw_refcnt);
		return 1;
	}
	return 0;
}

// A TCP time-wait sock holds nothing beyond its record.
void tcp_twsk_destructor(tw_sock*) {}

timewait_sock_ops tcp_timewait_sock_ops = {
	.obj_size = sizeof(tw_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};

request_sock_ops tcp_request_sock_ops = {
	.family = AF_INET,
	.obj_size = sizeof(request_sock),
	.slab = nullptr,
	.slab_name = "request_sock_TCP",
	.rtx_syn_ack = tcp_v4_synack_resend,
	.send_ack = tcp_v4_request_ack,
	.send_reset = [](sock* sk, skbuff* skb) { tcp_v4_reply_reset(sk, skb); },
	.destructor = tcp_v4_request_free_options,
};

const inet_connection_sock_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.remember_stamp = tcp_v4_remember_stamp,
	.net_header_len = sizeof(iphdr),
	.sockaddr_len = sizeof(sockaddr_in),
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.bind_conflict = inet_csk_bind_conflict,
};

namespace {

// The kernel sock that sends the resets and ACKs no connection owns.
[[nodiscard]] int tcp_control_sock_create()
{
	return inet_ctl_sock_create(&tcp_ctl_sock, AF_INET, SOCK_RAW, IPPROTO_TCP, &init_net);
}

} // namespace

// A failure stops the boot, because the reset and ACK paths use tcp_ctl_sock without testing it.
void tcp_v4_setup()
{
	inet_hashinfo_init(&tcp_hashinfo);
	if (tcp_control_sock_create() < 0)
		panic("Failed to create the TCP control socket.\n");
}
