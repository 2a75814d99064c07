// The connection part of connection socks: listening with the table of
// pending requests and its pruning, the accept queue, children cloned from
// requests, request routes, the transmit timers and the destruction of
// orphans.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/in.h>
#include <zuvex/net/route.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jhash.h>
#include <zuvex/jiffies.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/wait.h>

// Takes a listener's connection request from the table of pending requests to a child sock handed
// to accept. Requests wait in hashed slots, where the listener's keepalive timer paces their
// retries and expiry; once a child exists, its request moves to a first-in, first-out queue that
// accept empties. Both places chain requests through dl_next, so a request must leave the table
// before it joins the queue. The pending and young counts steer that timer and the pruning, so
// table changes must keep them in step. The remaining functions route replies, drive the timers
// that sending and acknowledging share, and tear socks down.
request_sock* reqsk_alloc(const request_sock_ops* ops)
{
	auto* req = static_cast<request_sock*>(kmem_cache_zalloc(ops->slab, GFP_ATOMIC));
	if (req)
		req->rsk_ops = ops;
	return req;
}

// Runs the protocol's destructor first, while the request's fields can still be read. The request
// must already be out of every chain, since nothing here unlinks it.
void reqsk_free(request_sock* req)
{
	if (req->rsk_ops->destructor)
		req->rsk_ops->destructor(req);
	kmem_cache_free(req->rsk_ops->slab, req);
}

namespace {

reqsk_syn_table* reqsk_syn_table_alloc(unsigned nr_table_entries)
{
	// At least 8, at most the SYN backlog, rounded up to a power of two.
	unsigned n = nr_table_entries;
	// A negative backlog arrives here as a huge unsigned number and is cut to the limit. The floor
	// of 8 is applied afterwards, so it wins over a smaller limit.
	if (n > static_cast<unsigned>(sysctl_max_syn_backlog))
		n = sysctl_max_syn_backlog;
	if (n < 8)
		n = 8;
	unsigned log = 0;
	// Comparing with n + 1 makes the result strictly greater than n: 100 gives 128 slots, but 128
	// gives 256 and the minimum of 8 gives 16.
	while ((1u << log) < n + 1)
		log++;
	n = 1u << log;
	auto* t = static_cast<reqsk_syn_table*>(kzalloc(sizeof(reqsk_syn_table) + n * sizeof(request_sock*), GFP_KERNEL));
	if (!t)
		return nullptr;
	t->size_log = static_cast<u8>(log);
	t->slot_count = n;
	t->hash_seed = random32();
	return t;
}

u32 inet_synq_hash(u32 raddr, u16 rport, u32 rnd, u32 synq_hsize)
{
	// The mask picks a slot only because the table size is a power of two. The per-table seed
	// keeps slot positions from being predictable from address and port.
	return jhash_2words(raddr, rport, rnd) & (synq_hsize - 1);
}

} // namespace

int inet_csk_listen_start(sock* sk, int nr_table_entries)
{
	inet_connection_sock* icsk = inet_csk(sk);
	reqsk_syn_table* t = reqsk_syn_table_alloc(static_cast<unsigned>(nr_table_entries));
	if (!t)
		return -ENOMEM;
	icsk->accept_queue = {};
	icsk->accept_queue.syn_table = t;
	sk->sk_max_ack_backlog = 0;
	sk->sk_ack_backlog = 0;
	icsk->ack_pending = 0;
	icsk->quick_acks = 0;
	icsk->interactive = 0;
	icsk->ack_blocked = 0;
	// The state changes before the port is claimed, so get_port sees a listening sock. If it
	// refuses, the state and the table are rolled back below, and any refusal is reported as
	// -EADDRINUSE.
	sk->sk_state = TCP_LISTEN;
	inet_sock* inet = inet_sk(sk);
	if (!sk->sk_prot->get_port(sk, inet->num)) {
		inet->sport = htons(inet->num);
		sk_dst_reset(sk);
		sk->sk_prot->hash(sk);
		return 0;
	}
	sk->sk_state = TCP_CLOSE;
	icsk->accept_queue.syn_table = nullptr;
	kfree(t);
	return -EADDRINUSE;
}

// Hands the request to the table, at the head of its slot's chain. A request counts as young while
// retrans is 0. The first pending request starts the keepalive timer; later ones rely on it
// already running.
void inet_csk_reqsk_queue_hash_add(sock* sk, request_sock* req, unsigned long timeout)
{
	reqsk_syn_table* t = inet_csk(sk)->accept_queue.syn_table;
	u32 h = inet_synq_hash(req->rmt_addr, req->rmt_port, t->hash_seed, t->slot_count);
	req->expires = jiffies + timeout;
	req->retrans = 0;
	req->sk = nullptr;
	req->dl_next = t->slots[h];
	t->slots[h] = req;
	t->young_count++;
	if (t->pending_count++ == 0)
		inet_csk_reset_keepalive_timer(sk, timeout);
}

// On a match, prevp receives the address of the link that points to the request, which lets the
// unlink and drop functions remove it without a second walk. On a miss prevp is left unwritten.
request_sock* inet_csk_search_req(const sock* sk, request_sock*** prevp, u16 rport, u32 raddr, u32 laddr)
{
	reqsk_syn_table* t = inet_csk(sk)->accept_queue.syn_table;
	request_sock** prev = &t->slots[inet_synq_hash(raddr, rport, t->hash_seed, t->slot_count)];
	for (request_sock* req; (req = *prev); prev = &req->dl_next) {
		if (req->rmt_port == rport && req->rmt_addr == raddr && req->loc_addr == laddr) {
			WARN_ON(req->sk);
			*prevp = prev;
			return req;
		}
	}
	return nullptr;
}

// Removes the request without freeing it, for a caller that still needs it. The young count falls
// only if no retry was made, since pruning already lowered it at the first one. Removing the last
// request stops the timer.
void inet_csk_reqsk_queue_unlink(sock* sk, request_sock* req, request_sock** prev)
{
	reqsk_syn_table* t = inet_csk(sk)->accept_queue.syn_table;
	*prev = req->dl_next;
	if (req->retrans == 0)
		t->young_count--;
	if (--t->pending_count == 0)
		inet_csk_delete_keepalive_timer(sk);
}

void inet_csk_reqsk_queue_drop(sock* sk, request_sock* req, request_sock** prev)
{
	inet_csk_reqsk_queue_unlink(sk, req, prev);
	reqsk_free(req);
}

// Appends to the tail, so children are accepted in the order they were queued. Overwriting dl_next
// here would cut a slot's chain if the request were still in the table.
void inet_csk_reqsk_queue_add(sock* sk, request_sock* req, sock* child)
{
	reqsk_queue* q = &inet_csk(sk)->accept_queue;
	req->sk = child;
	sk->sk_ack_backlog++;
	req->dl_next = nullptr;
	if (!q->accept_head)
		q->accept_head = req;
	else
		q->accept_tail->dl_next = req;
	q->accept_tail = req;
}

// One timer step over part of the table: expired requests are retried or dropped. The timeout must
// be no shorter than the interval, because their quotient is used as a divisor.
void inet_csk_reqsk_queue_prune(sock* parent, unsigned long interval, unsigned long timeout, unsigned long max_rto)
{
	inet_connection_sock* icsk = inet_csk(parent);
	reqsk_queue* q = &icsk->accept_queue;
	reqsk_syn_table* t = q->syn_table;
	if (!t || !t->pending_count)
		return;
	int max_retries = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_synack_retries;
	int thresh = max_retries;
	// True once pending requests reach half the slots, such as 128 of 256. Old requests then get
	// fewer retries, to leave room for young ones. With 200 pending, 60 young and a limit of 5,
	// the doubled count 120 lowers the limit to 4, then 240 exceeds 200 and stops the loop.
	if (t->pending_count >> (t->size_log - 1)) {
		int young = t->young_count << 1;
		while (thresh > 2) {
			if (t->pending_count < young)
				break;
			thresh--;
			young <<= 1;
		}
	}
	// Set after thresh was derived, so the deferral limit applies only to requests already marked
	// acked.
	if (q->defer_accept)
		max_retries = q->defer_accept;
	// Sized so that the whole table is visited about twice per timeout. With 256 slots, a timeout
	// of 3000 and an interval of 200, each run covers 2 * (256 / 15) = 34 slots.
	long budget = 2 * static_cast<long>(t->slot_count / (timeout / interval));
	u32 i = t->prune_hand;
	unsigned long now = jiffies;
	do {
		request_sock** reqp = &t->slots[i];
		for (request_sock* req; (req = *reqp);) {
			// The signed difference keeps the comparison right when jiffies wraps.
			if (static_cast<long>(now - req->expires) >= 0) {
				// The reply is resent only if a retry is still allowed; a failed resend drops the
				// request just as an exhausted limit does.
				if ((req->retrans < thresh || (req->acked && req->retrans < max_retries)) &&
				    !req->rsk_ops->rtx_syn_ack(parent, req)) {
					if (req->retrans++ == 0)
						t->young_count--;
					// Uses the count just raised, so the first retry waits twice the timeout, the
					// second four times, up to max_rto.
					unsigned long to = timeout << req->retrans;
					req->expires = now + (to < max_rto ? to : max_rto);
					reqp = &req->dl_next;
					continue;
				}
				// The drop stores the next request in *reqp, so reqp must not advance here.
				inet_csk_reqsk_queue_drop(parent, req, reqp);
				continue;
			}
			reqp = &req->dl_next;
		}
		i = (i + 1) & (t->slot_count - 1);
	} while (--budget > 0);
	t->prune_hand = i;
	// Dropping the last request has already stopped the timer, so it is re-armed only while some
	// remain.
	if (t->pending_count)
		inet_csk_reset_keepalive_timer(parent, interval);
}

void inet_csk_listen_stop(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	inet_csk_delete_keepalive_timer(sk);
	request_sock* acc = icsk->accept_queue.accept_head;
	// Both queues are detached from the sock before anything is freed, so it no longer points to
	// requests being released.
	icsk->accept_queue.accept_head = icsk->accept_queue.accept_tail = nullptr;
	reqsk_syn_table* t = icsk->accept_queue.syn_table;
	icsk->accept_queue.syn_table = nullptr;
	if (t) {
		for (u32 i = 0; i < t->slot_count; i++) {
			while (request_sock* req = t->slots[i]) {
				t->slots[i] = req->dl_next;
				reqsk_free(req);
			}
		}
		kfree(t);
	}
	while (request_sock* req = acc) {
		sock* child = req->sk;
		acc = req->dl_next;
		{
			bh_guard bh;
			spin_guard g(&child->sk_lock.slock);
			// inet_csk_destroy_sock drops a reference, and the spin guard still has to unlock the
			// child afterwards. This extra reference keeps the child alive until the block has
			// ended.
			sock_hold(child);
			sk->sk_prot->disconnect(child, O_NONBLOCK);
			sock_orphan(child);
			// Balances the decrement in inet_csk_destroy_sock.
			atomic_inc(sk->sk_prot->orphan_count);
			inet_csk_destroy_sock(child);
		}
		sock_put(child);
		sk->sk_ack_backlog--;
		reqsk_free(req);
	}
	WARN_ON(sk->sk_ack_backlog);
}

sock* inet_csk_accept(sock* sk, int flags, int* err)
{
	inet_connection_sock* icsk = inet_csk(sk);
	sock* newsk = nullptr;
	int error;
	sock_guard guard(sk);
	error = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out;
	if (reqsk_queue_empty(&icsk->accept_queue)) {
		long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
		error = -EAGAIN;
		if (!timeo)
			goto out;
		for (;;) {
			wait_queue w;
			init_wait(&w);
			prepare_to_wait_exclusive(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
			guard.unlock();
			// The queue is tested again after joining the wait queue and releasing the lock. A
			// child added before the task joined is seen here, and one added later wakes it.
			if (reqsk_queue_empty(&icsk->accept_queue))
				timeo = schedule_timeout(timeo);
			guard.lock();
			finish_wait(sk->sk_sleep, &w);
			error = 0;
			// Checked before state, signal and timeout, so a child that arrived is returned even
			// if one of those also ended the wait.
			if (!reqsk_queue_empty(&icsk->accept_queue))
				break;
			error = -EINVAL;
			if (sk->sk_state != TCP_LISTEN)
				break;
			if (signal_pending(current)) {
				error = sock_intr_errno(timeo);
				break;
			}
			error = -EAGAIN;
			if (!timeo)
				break;
		}
		if (error)
			goto out;
	}
	{
		reqsk_queue* q = &icsk->accept_queue;
		request_sock* req = q->accept_head;
		q->accept_head = req->dl_next;
		if (!q->accept_head)
			q->accept_tail = nullptr;
		newsk = req->sk;
		sk->sk_ack_backlog--;
		reqsk_free(req);
		WARN_ON(newsk->sk_state == TCP_SYN_RECV);
	}
out:
	*err = error;
	return newsk;
}

sock* inet_csk_clone(sock* sk, const request_sock* req, gfp_t priority)
{
	sock* newsk = sk_clone(sk, priority);
	if (!newsk)
		return nullptr;
	inet_connection_sock* newicsk = inet_csk(newsk);
	newsk->sk_state = TCP_SYN_RECV;
	// The child holds no port bucket yet although num is set below. It needs one before
	// inet_csk_destroy_sock, which warns about a numbered sock without a bucket.
	newicsk->bind_hash = nullptr;
	inet_sk(newsk)->dport = req->rmt_port;
	inet_sk(newsk)->num = ntohs(req->loc_port);
	inet_sk(newsk)->sport = req->loc_port;
	newicsk->retransmits = 0;
	newicsk->backoff = 0;
	newicsk->probes_out = 0;
	// The child must not share the listener's table or queued requests.
	newicsk->accept_queue = {};
	return newsk;
}

dst* inet_csk_route_req(sock* sk, const request_sock* req)
{
	inet_sock* inet = inet_sk(sk);
	flowi fl = {};
	fl.out_ifindex = sk->sk_bound_dev_if;
	fl.mark = sk->sk_mark;
	// With a source route the packet goes first to the route's first hop, not to the peer itself.
	fl.daddr = req->opt && req->opt->srr_at ? req->opt->first_hop : req->rmt_addr;
	fl.saddr = req->loc_addr;
	fl.key_tos = static_cast<u8>((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
	fl.key_proto = sk->sk_protocol;
	fl.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
	fl.uli.ports.sport = inet->sport;
	fl.uli.ports.dport = req->rmt_port;
	rtable* rt;
	if (ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0)) {
		ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
		return nullptr;
	}
	// A strict route allows no gateway on the way to the first hop, so a differing next hop makes
	// the route unusable and its reference is given back.
	if (req->opt && req->opt->is_strictroute && rt->path_dst != rt->next_hop) {
		ip_rt_put(rt);
		ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
		return nullptr;
	}
	return &rt->u_dst;
}

// Expects a closed, dead and unhashed sock already counted in orphan_count. It gives up one
// reference at the end, so a caller that touches sk afterwards must hold its own.
void inet_csk_destroy_sock(sock* sk)
{
	WARN_ON(sk->sk_state != TCP_CLOSE);
	WARN_ON(!sock_flag(sk, SOCK_DEAD));
	WARN_ON(sk_hashed(sk));
	WARN_ON(inet_sk(sk)->num && !inet_csk(sk)->bind_hash);
	sk->sk_prot->destroy(sk);
	// The queues and their memory.
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	// Taken one by one so that each buffer's footprint leaves sk_wmem_queued before the accounted
	// memory is reclaimed.
	while (skbuff* skb = __skb_dequeue(&sk->sk_write_queue)) {
		sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
		__kfree_skb(skb);
	}
	if (sk_has_account(sk))
		__sk_mem_reclaim(sk);
	atomic_dec(sk->sk_prot->orphan_count);
	sock_put(sk);
}

void inet_csk_init_xmit_timers(sock* sk, void (*retransmit)(unsigned long), void (*delack)(unsigned long),
	void (*keepalive)(unsigned long))
{
	inet_connection_sock* icsk = inet_csk(sk);
	setup_timer(&icsk->retransmit_timer, retransmit, reinterpret_cast<unsigned long>(sk));
	setup_timer(&icsk->delack_timer, delack, reinterpret_cast<unsigned long>(sk));
	// A listener uses this same timer to pace the pruning of its pending requests.
	setup_timer(&sk->sk_timer, keepalive, reinterpret_cast<unsigned long>(sk));
	icsk->pending_timer = 0;
	icsk->ack_pending = 0;
}

void inet_csk_clear_xmit_timers(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	icsk->pending_timer = 0;
	icsk->ack_pending = 0;
	icsk->ack_blocked = 0;
	sk_stop_timer(sk, &icsk->retransmit_timer);
	sk_stop_timer(sk, &icsk->delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_reset_keepalive_timer(sock* sk, unsigned long len) { sk_reset_timer(sk, &sk->sk_timer, jiffies + len); }

void inet_csk_delete_keepalive_timer(sock* sk) { sk_stop_timer(sk, &sk->sk_timer); }

namespace {

// Arms one of the sock's timers for a deadline.  A timer pending already
// that fires no later than the deadline is left where it is: its handler
// re-arms for the deadline when it fires early, so a connection whose
// every segment is sent and acknowledged does not take its timers out of
// the wheel and put them back each time.
void inet_csk_timer_at(sock* sk, wheel_timer* t, unsigned long deadline)
{
	// With the timer due at 1000, a deadline of 1200 leaves it alone, while 900 moves it forward.
	if (!timer_pending(t) || time_after(t->expires, deadline))
		sk_reset_timer(sk, t, deadline);
}

} // namespace

void inet_csk_reset_xmit_timer(sock* sk, u8 what, unsigned long when, unsigned long max_when)
{
	inet_connection_sock* icsk = inet_csk(sk);
	if (when > max_when)
		when = max_when;
	// Retransmission and probing share one timer and one pending slot, so arming either replaces
	// the other. The true deadline is kept in timeout because the timer itself may fire sooner.
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->pending_timer = what;
		icsk->timeout = jiffies + when;
		inet_csk_timer_at(sk, &icsk->retransmit_timer, icsk->timeout);
	} else if (what == ICSK_TIME_DACK) {
		icsk->ack_pending |= ICSK_ACK_TIMER;
		icsk->ack_timeout = jiffies + when;
		inet_csk_timer_at(sk, &icsk->delack_timer, icsk->ack_timeout);
	}
}

// Takes an absolute tick, not a delay, and leaves ack_pending and ack_timeout as they are.
void inet_csk_delack_timer_at(sock* sk, unsigned long deadline)
{
	inet_csk_timer_at(sk, &inet_csk(sk)->delack_timer, deadline);
}

// A cleared retransmission or probe event leaves its timer in the wheel,
// which finds no pending event when it fires (inet_csk_clear_xmit_timers
// stops it when the sock is done).
void inet_csk_clear_xmit_timer(sock* sk, u8 what)
{
	inet_connection_sock* icsk = inet_csk(sk);
	if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
		icsk->pending_timer = 0;
	} else if (what == ICSK_TIME_DACK) {
		// Clears all acknowledgement flags, not just the ICSK_ACK_TIMER bit that arming sets.
		icsk->ack_pending = 0;
		icsk->ack_blocked = 0;
		sk_stop_timer(sk, &icsk->delack_timer);
	}
}

// Writes the peer's address and port, both already in network byte order. The buffer must have
// room for a sockaddr_in.
void inet_csk_addr2sockaddr(sock* sk, void* uaddr)
{
	auto* sin = static_cast<sockaddr_in*>(uaddr);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = inet_sk(sk)->daddr;
	sin->sin_port = inet_sk(sk)->dport;
}
