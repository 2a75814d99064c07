// TCP socket calls: state changes, close with lingering and orphans,
// shutdown, disconnect, poll, the ioctls, the TCP options and TCP_INFO,
// sending and receiving (urgent data, peeking, waiting for all), the
// protocol record and the start-up with hash sizing.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ipv4_sysctl.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/sockopt_rows.h>
#include <zuvex/net/tcp.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/highmem.h>
#include <zuvex/gfp.h>
#include <zuvex/pagevec.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/poll.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/splice.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/wait.h>

// Implements the socket calls of TCP on a sock that is mostly worked on under its lock. Sending
// copies user bytes into buffers on the write queue and pushes them out; receiving takes bytes
// from the receive queue, or has them copied straight to the reader by the prequeue and the
// backlog. The waiting helpers release the lock around the sleep, which runs the backlog, so
// conditions are tested again afterwards. State changes go through tcp_set_state, which keeps the
// counters and hash tables in step. tcp_setup comes before all of it, as it allocates the tables
// and derives the memory limits.
atomic_t tcp_memory_allocated;
// Socks closed by their owner but not finished yet. tcp_close adds to it and compares it with
// sysctl_tcp_max_orphans.
atomic_t tcp_orphan_count;
s64 tcp_sockets_allocated;
int tcp_memory_pressure;
// Table size from the boot line; zero leaves the choice to tcp_setup.
unsigned long thash_entries;

namespace {

inline void ext_inc(unsigned idx) { snmp_inc(&ipv4_mib.ext, idx); }
inline void ext_add(unsigned idx, unsigned long n) { snmp_add(&ipv4_mib.ext, idx, n); }

// Close-state table: the new state, and 0x80 when a FIN is due.
constexpr u8 TCP_ACTION_FIN = 0x80, TCP_STATE_MASK = 0x0f;
// Indexed by the current state, so the order follows the numbering of the TCP states.
constexpr u8 new_state[TCP_MAX_STATES] = { 0x07, 0x84, 0x07, 0x84, 0x04, 0x05, 0x07, 0x07, 0x89, 0x09, 0x07, 0x0b };

// Moves to the next state on the way to closing. A nonzero result tells the caller to queue a FIN;
// the state has already changed by then.
int tcp_close_state(sock* sk)
{
	int next = new_state[sk->sk_state];
	int ns = next & TCP_STATE_MASK;
	tcp_set_state(sk, ns);
	return next & TCP_ACTION_FIN;
}

// Tells whether dropping a connection in this state calls for a reset to the peer. Shifting 1 by
// the state tests membership in a set of states at once, an idiom used throughout this code.
bool tcp_need_reset(int state)
{
	return (1u << state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT) | tcpf(TCP_FIN_WAIT1) |
				       tcpf(TCP_FIN_WAIT2) | tcpf(TCP_SYN_RECV));
}

// Waits until the connection is established; 0 or an error.
int sk_stream_wait_connect(sock* sk, long* timeo_p)
{
	for (;;) {
		if (sk->sk_err)
			return sock_error(sk);
		// Outside the two handshake states there is nothing left to wait for.
		if ((1u << sk->sk_state) & ~(tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)))
			return -EPIPE;
		if (!*timeo_p)
			return -EPIPE;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		wait_queue w;
		init_wait(&w);
		// The task is on the wait queue before the lock is released, so a wake-up that comes in
		// between is not lost.
		prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
		sk->sk_write_pending++;
		release_sock(sk);
		// The release runs the backlog, which may have finished the handshake. The state is tested
		// again so as not to sleep past an event that has already happened.
		if ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)))
			*timeo_p = schedule_timeout(*timeo_p);
		lock_sock(sk);
		sk->sk_write_pending--;
		finish_wait(sk->sk_sleep, &w);
		if (!sk->sk_err && ((1u << sk->sk_state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT))))
			return 0;
	}
}

bool sk_stream_memory_free(const sock* sk) { return sk->sk_wmem_queued < sk->sk_sndbuf; }

// Waits until less is queued than the send buffer allows. Returns 0 then, -EPIPE on an error or a
// closed send side, -EAGAIN when no time is left, or the error for a signal.
int sk_stream_wait_memory(sock* sk, long* timeo_p)
{
	for (;;) {
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		if (sk_stream_memory_free(sk))
			return 0;
		// Marks that a writer is waiting for space, so that freed buffers lead to a wake-up.
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		wait_queue w;
		init_wait(&w);
		prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
		sk->sk_write_pending++;
		release_sock(sk);
		// Acknowledgements handled by the release may have freed space already, so the conditions
		// are looked at once more before sleeping.
		if (!sk_stream_memory_free(sk) && !sk->sk_err && !(sk->sk_shutdown & SEND_SHUTDOWN))
			*timeo_p = schedule_timeout(*timeo_p);
		lock_sock(sk);
		sk->sk_write_pending--;
		finish_wait(sk->sk_sleep, &w);
	}
}

// In the three listed states the FIN is still unacknowledged. FIN_WAIT2 therefore counts as done,
// although the peer has not closed yet.
bool closing_done(const sock* sk) { return !((1u << sk->sk_state) & (tcpf(TCP_FIN_WAIT1) | tcpf(TCP_CLOSING) | tcpf(TCP_LAST_ACK))); }

// Waits for the FIN to be acknowledged, for at most the given time. A zero timeout returns at once
// and a signal ends the wait early.
void sk_stream_wait_close(sock* sk, long timeout)
{
	while (timeout && !closing_done(sk) && !signal_pending(current)) {
		wait_queue w;
		init_wait(&w);
		prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (!closing_done(sk))
			timeout = schedule_timeout(timeout);
		lock_sock(sk);
		finish_wait(sk->sk_sleep, &w);
	}
}

// Sets PSH on the buffer and records the position, from which forced_push measures the next
// stretch.
void tcp_mark_push(tcp_conn_sock* tp, skbuff* skb)
{
	TCP_SKB_CB(skb)->tcp_segment_flags |= TCPHDR_PSH;
	tp->last_push_seq = tp->write_end_seq;
}

// True once more than half the largest window the peer has offered was written since the last PSH:
// with 65536 that is beyond 32768 bytes. It keeps a long send from going without a push.
bool forced_push(const tcp_conn_sock* tp) { return after(tp->write_end_seq, tp->last_push_seq + (tp->max_peer_window >> 1)); }

// Sends what is queued at the end of a send call or before a wait. Without unsent data there is
// nothing to do.
void tcp_push(sock* sk, int flags, unsigned mss_now, int nonagle)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!sk->sk_send_head)
		return;
	skbuff* skb = tcp_write_queue_tail(sk);
	// MSG_MORE announces further data, so PSH is held back unless too much has gathered without
	// one.
	if (!(flags & MSG_MORE) || forced_push(tp))
		tcp_mark_push(tp, skb);
	// The urgent pointer goes just behind the last byte written.
	if (flags & MSG_OOB)
		tp->snd_up = tp->write_end_seq;
	tcp_push_pending(sk, mss_now, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nonagle);
}

// Whether sends go into pages: the route's device gathers them and sums
// the segments itself.
bool tcp_sends_pages(const sock* sk)
{
	// Both are required because tcp_copy_to_page marks the buffer CHECKSUM_PARTIAL, which leaves
	// the sum to the device.
	return (sk->sk_route_caps & NETIF_F_SG) && (sk->sk_route_caps & NETIF_F_ALL_CSUM);
}

// Send pages are blocks of eight pages where memory allows (one page
// otherwise): a 64 KiB buffer then takes two allocations, not sixteen.
constexpr unsigned TCP_SEND_PAGE_ORDER = 3;

// Asks the page for its order, since the send page may be the single-page fallback: 4096 << 3 is
// 32768 bytes, 4096 << 0 is 4096.
u32 tcp_send_page_size(page* pg) { return static_cast<u32>(PAGE_SIZE) << compound_order(pg); }

// Whether the sock's send page continues the buffer's last fragment.
bool tcp_page_continues(const sock* sk, const skbuff* skb)
{
	// A full page does not count as continuing, so a true answer also means there is room behind
	// the last fragment.
	const skb_data_info* sh = skb_shinfo(skb);
	if (!sh->frag_count || !sk->sk_sndmsg_page || sk->sk_sndmsg_off >= tcp_send_page_size(sk->sk_sndmsg_page))
		return false;
	const skb_frag* f = &sh->frags[sh->frag_count - 1];
	// The fragment has to end exactly where the free part begins: offset 1000 and size 500 match a
	// free offset of 1500.
	return f->frag_page == sk->sk_sndmsg_page && f->page_offset + f->size == sk->sk_sndmsg_off;
}

// Copies up to copy bytes from user space into the send page behind the
// buffer's data; the bytes copied, or a negative error (nothing added).
int tcp_copy_to_page(sock* sk, skbuff* skb, user_ptr<const unsigned char> from, int copy)
{
	bool merge = tcp_page_continues(sk, skb);
	page* pg = sk->sk_sndmsg_page;
	// A new page is needed only when there is none or the present one is full. The large block is
	// tried once and quietly, because the single page is an acceptable substitute.
	if (!merge && (!pg || sk->sk_sndmsg_off >= tcp_send_page_size(pg))) {
		page* fresh = alloc_pages(sk->sk_allocation | GFP_MAKE_COMPOUND | GFP_QUIET | GFP_ONE_PASS, TCP_SEND_PAGE_ORDER);
		if (!fresh)
			fresh = alloc_page(sk->sk_allocation);
		if (!fresh)
			return -ENOMEM;
		// Drops the sock's own reference. Fragments that use the old page hold theirs, so their
		// data stays.
		if (pg)
			put_page(pg);
		sk->sk_sndmsg_page = pg = fresh;
		sk->sk_sndmsg_off = 0;
	}
	u32 off = sk->sk_sndmsg_off;
	// The copy is cut at the page's end: with offset 32000 in a 32768-byte block, 1460 bytes
	// become 768. The caller loops for the rest.
	if (copy > static_cast<int>(tcp_send_page_size(pg) - off))
		copy = static_cast<int>(tcp_send_page_size(pg) - off);
	char* kaddr = static_cast<char*>(kmap(pg));
	unsigned long left = copy_from_user(kaddr + off, from, static_cast<unsigned long>(copy));
	kunmap(pg);
	// Nothing has been counted yet and the offset has not moved, so the partly written space is
	// simply used again.
	if (left)
		return -EFAULT;
	skb_data_info* sh = skb_shinfo(skb);
	if (merge) {
		sh->frags[sh->frag_count - 1].size += static_cast<u32>(copy);
	} else {
		// A new fragment takes a reference of its own, while growing the last one is covered by
		// the reference it already has.
		get_page(pg);
		skb_fill_page_desc(skb, sh->frag_count, pg, static_cast<int>(off), copy);
	}
	// The bytes lie outside the linear part, so len and data_len grow together. footprint and
	// sk_wmem_queued also have to match, because freeing a buffer subtracts its footprint from the
	// sock.
	sk->sk_sndmsg_off = off + static_cast<u32>(copy);
	skb->len += static_cast<u32>(copy);
	skb->data_len += static_cast<u32>(copy);
	skb->footprint += static_cast<u32>(copy);
	sk->sk_wmem_queued += copy;
	skb->ip_summed = CHECKSUM_PARTIAL;
	return copy;
}

// The linear bytes of a buffer whose rest goes into pages: what fits the
// head's page beside the header room and the shared info.
int tcp_linear_room(unsigned size_goal)
{
	// Rounded down to a multiple of 4, so that the rounding up in tcp_stream_buffer_alloc cannot
	// push the head past its page.
	constexpr int room = static_cast<int>(PAGE_SIZE - MAX_TCP_HEADER - skb_data_align(sizeof(skb_data_info))) & ~3;
	static_assert(room > 0);
	return static_cast<int>(size_goal) < room ? static_cast<int>(size_goal) : room;
}

// Allocates a buffer with room for the headers in front. On failure it returns null after
// signalling memory pressure and, if the user has not fixed the size, shrinking the send buffer.
skbuff* tcp_stream_buffer_alloc(sock* sk, int size, gfp_t gfp)
{
	// Rounds up to a multiple of 4: 1461 becomes 1464.
	size = (size + 3) & ~3;
	skbuff* skb = alloc_skb_fclone(static_cast<unsigned>(size + MAX_TCP_HEADER), gfp);
	if (skb) {
		skb_reserve(skb, MAX_TCP_HEADER);
		return skb;
	}
	tcp_enter_memory_pressure(sk);
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
		// The limit falls to half of what is queued if that is lower: with 60000 queued and a
		// limit of 87380 it becomes 30000, and writers wait until the queue drains.
		// SOCK_MIN_SNDBUF is the floor.
		int half = sk->sk_wmem_queued / 2;
		int v = sk->sk_sndbuf < half ? sk->sk_sndbuf : half;
		sk->sk_sndbuf = v > SOCK_MIN_SNDBUF ? v : SOCK_MIN_SNDBUF;
	}
	return nullptr;
}

// The urgent read: the out-of-band byte, never blocking.
int tcp_recv_urg(sock* sk, msghdr* msg, int len, int flags)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	// With SOCK_URGINLINE the byte is part of the normal stream. There is also nothing to fetch
	// when no urgent data was announced or the byte was read before.
	if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_state || tp->urg_state == TCP_URG_READ)
		return -EINVAL;
	if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
		return -ENOTCONN;
	if (tp->urg_state & TCP_URG_VALID) {
		int err = 0;
		// The low eight bits of urg_state are the byte itself; the flags lie above them.
		char c = static_cast<char>(tp->urg_state);
		if (!(flags & MSG_PEEK))
			tp->urg_state = TCP_URG_READ;
		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (!(flags & MSG_TRUNC))
				err = memcpy_toiovec(msg->msg_iov, reinterpret_cast<unsigned char*>(&c), 1);
			len = 1;
		} else {
			// With no room for the byte the call reports the truncation and returns 0, though
			// without MSG_PEEK the byte counts as read.
			msg->msg_flags |= MSG_TRUNC;
		}
		return err ? -EFAULT : len;
	}
	if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
		return 0;
	// The urgent data is announced but its byte has not arrived.
	return -EAGAIN;
}

} // namespace

// Changes the state together with what depends on it: the count of established connections, the
// hash tables and the bound port. sk_state is stored last, so unhash still sees the old state.
void tcp_set_state(sock* sk, int state)
{
	int oldstate = sk->sk_state;
	switch (state) {
	case TCP_ESTABLISHED:
		if (oldstate != TCP_ESTABLISHED)
			snmp_inc(&ipv4_mib.tcp, TCP_MIB_CURRESTAB);
		break;
	case TCP_CLOSE:
		if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
			snmp_inc(&ipv4_mib.tcp, TCP_MIB_ESTABRESETS);
		sk->sk_prot->unhash(sk);
		// A port the user bound explicitly is kept for the next use of the sock; one chosen
		// automatically is given back.
		if (inet_csk(sk)->bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
		[[fallthrough]];
	default:
		// Adding -1 as an unsigned number wraps round and lowers the count by one. The close case
		// falls through to here so that it is counted too.
		if (oldstate == TCP_ESTABLISHED)
			snmp_add(&ipv4_mib.tcp, TCP_MIB_CURRESTAB, static_cast<unsigned long>(-1l));
	}
	sk->sk_state = static_cast<u8>(state);
}

// Ends a connection at once, without a FIN. The failed attempt is counted first because the state
// is lost afterwards.
void tcp_done(sock* sk)
{
	if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
		snmp_inc(&ipv4_mib.tcp, TCP_MIB_ATTEMPTFAILS);
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	// If a user still holds the socket, he is woken and will close it later. An orphan has nobody
	// to do so and is destroyed here.
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}

// Closes the sending side only; a request for the receiving side alone needs no action from TCP.
// In states not listed, the FIN has been dealt with already or there is no connection.
void tcp_shutdown(sock* sk, int how)
{
	if (!(how & SEND_SHUTDOWN))
		return;
	if ((1u << sk->sk_state) &
	    (tcpf(TCP_ESTABLISHED) | tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV) | tcpf(TCP_CLOSE_WAIT))) {
		if (tcp_close_state(sk))
			tcp_queue_fin(sk);
	}
}

// Closes the socket for its user and decides how the connection ends: by a reset when data is lost
// or lingering is set to zero, otherwise by a FIN. The second half orphans the sock, which may
// live on without a user until the peer has answered.
void tcp_close(sock* sk, long timeout)
{
	u32 data_was_unread = 0;
	sock_guard lock(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	if (sk->sk_state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
		goto adjudge_to_death;
	}
	while (skbuff* skb = __skb_dequeue(&sk->sk_receive_queue)) {
		// A FIN takes up one sequence number but is not data: 100 to 151 with a FIN is 50 bytes.
		u32 len = TCP_SKB_CB(skb)->seq_end - TCP_SKB_CB(skb)->seq - ((tcp_hdr(skb)->flags & TCPHDR_FIN) ? 1 : 0);
		data_was_unread += len;
		__kfree_skb(skb);
	}
	if (data_was_unread) {
		// Unread data: the peer learns of the loss by a reset, not a FIN.
		ext_inc(LINUX_MIB_TCPABORTONCLOSE);
		tcp_set_state(sk, TCP_CLOSE);
		tcp_send_abort_reset(sk, GFP_KERNEL);
	} else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
		// Lingering for zero seconds asks for an abort: disconnect throws the queues away and
		// resets the connection where the state calls for it.
		sk->sk_prot->disconnect(sk, 0);
		ext_inc(LINUX_MIB_TCPABORTONDATA);
	} else if (tcp_close_state(sk)) {
		tcp_queue_fin(sk);
	}
	sk_stream_wait_close(sk, timeout);
adjudge_to_death: {
	// Noted before the lock is released, to recognise below whether the backlog closed the sock in
	// the meantime.
	int state = sk->sk_state;
	// Keeps the sock's memory valid to the end of the function, even if it is destroyed on the
	// way.
	sock_hold(sk);
	sock_orphan(sk);
	// The release runs the backlog, now with the sock already an orphan. The spinlock taken next,
	// with soft interrupts off, keeps arriving segments out while the end is decided.
	lock.unlock();
	bh_guard bh;
	spin_guard g(&sk->sk_lock.slock);
	WARN_ON(sk->sk_lock.owned);
	atomic_inc(sk->sk_prot->orphan_count);
	// The sock was closed by the backlog, where tcp_done destroys an orphan itself; destroying it
	// again would be wrong.
	if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
		goto out;
	if (sk->sk_state == TCP_FIN_WAIT2) {
		tcp_conn_sock* tp = tcp_sk(sk);
		// A negative time, set by TCP_LINGER2, means no waiting for the peer's FIN: the connection
		// is reset.
		if (tp->fin_wait2_time < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_abort_reset(sk, GFP_ATOMIC);
			ext_inc(LINUX_MIB_TCPABORTONLINGER);
		} else {
			int t = tp->fin_wait2_time ? tp->fin_wait2_time : sysctl_tcp_fin_timeout;
			// This is three and a half times the retransmission timeout: 200 gives 800 - 100 =
			// 700. FIN_WAIT2 lasts at least that long.
			int rto = static_cast<int>((inet_csk(sk)->rto << 2) - (inet_csk(sk)->rto >> 1));
			if (t < rto)
				t = rto;
			// The full sock is kept only for the part beyond the TIME_WAIT length: if that is 60
			// seconds, a wait of 90 sets the timer to 30. A shorter wait goes to a small time-wait
			// entry at once.
			if (t > static_cast<int>(TCP_TIMEWAIT_LEN)) {
				inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(t - TCP_TIMEWAIT_LEN));
			} else {
				tcp_enter_time_wait(sk, TCP_FIN_WAIT2, t);
				goto out;
			}
		}
	}
	if (sk->sk_state != TCP_CLOSE) {
		// An orphan is given up when there are too many of them, or when it has more than the
		// minimum queued while TCP as a whole is over its upper memory limit.
		if (atomic_read(&tcp_orphan_count) > sysctl_tcp_max_orphans ||
		    (sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2])) {
			if (printk_ratelimit())
				printk(KERN_INFO "TCP: too many of orphaned sockets\n");
			tcp_set_state(sk, TCP_CLOSE);
			// GFP_ATOMIC because the spinlock is held and the allocation may not sleep.
			tcp_send_abort_reset(sk, GFP_ATOMIC);
			ext_inc(LINUX_MIB_TCPABORTONMEMORY);
		}
	}
	if (sk->sk_state == TCP_CLOSE)
		inet_csk_destroy_sock(sk);
out:;
}
	sock_put(sk);
}

// Returns the sock to an unconnected state in which it can connect again. Queues, timers,
// congestion state and negotiated options go; an address or port the user bound stays.
int tcp_disconnect(sock* sk, int)
{
	inet_sock* inet = inet_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	int old_state = sk->sk_state;
	if (old_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);
	// The choice rests on old_state, as sk_state is already TCP_CLOSE by now.
	if (old_state == TCP_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if (tcp_need_reset(old_state) || (tp->snd_nxt != tp->write_end_seq && (1u << old_state) &
									   (tcpf(TCP_CLOSING) | tcpf(TCP_LAST_ACK)))) {
		tcp_send_abort_reset(sk, in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
		sk->sk_err = ECONNRESET;
	} else if (old_state == TCP_SYN_SENT) {
		sk->sk_err = ECONNRESET;
	}
	inet_csk_clear_xmit_timers(sk);
	__skb_queue_purge(&sk->sk_receive_queue);
	while (skbuff* skb = __skb_dequeue(&sk->sk_write_queue)) {
		// The write queue is emptied by hand so that the sock's count of queued memory falls with
		// each buffer.
		sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
		__kfree_skb(skb);
	}
	// These pointers lead into the write queue just freed and must not outlive it.
	sk->sk_send_head = nullptr;
	tp->lost_hint = tp->retrans_hint = tp->timeout_hint = tp->highest_sacked = nullptr;
	__skb_queue_purge(&tp->ofo_queue);
	inet->dport = 0;
	// An address picked by routing is dropped so the next connection can choose anew.
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->rcv_saddr = 0;
		inet->saddr = 0;
	}
	sk->sk_shutdown = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->srtt = 0;
	// The next connection numbers its bytes from beyond the old window, so late segments of the
	// old one do not fit in. Zero is replaced by 1.
	tp->write_end_seq += tp->max_peer_window + 2;
	if (tp->write_end_seq == 0)
		tp->write_end_seq = 1;
	icsk->backoff = 0;
	icsk->probes_out = 0;
	tp->sent_segs = 0;
	// Congestion control starts over, with two segments and no threshold learned.
	tp->cwnd = 2;
	tp->ssthresh = TCP_INFINITE_SSTHRESH;
	tp->cwnd_count = 0;
	tp->abc_bytes = 0;
	tcp_ca_set_state(sk, TCP_CA_Open);
	tcp_retrans_counters_clear(tp);
	icsk->ack_pending = 0;
	icsk->quick_acks = 0;
	icsk->interactive = 0;
	icsk->ack_blocked = 0;
	icsk->ack_delay = 0;
	tp->rx_opts.saw_ts = tp->rx_opts.ts_ok = tp->rx_opts.dsack_pending = tp->rx_opts.wscale_agreed = 0;
	tp->rx_opts.sack_mode = 0;
	tp->rx_opts.snd_wind_scale = tp->rx_opts.rcv_wind_scale = 0;
	tp->rx_opts.sack_blocks_to_send = tp->rx_opts.sack_block_count = 0;
	tp->rx_opts.ts_recent = tp->rx_opts.ts_recent_time = 0;
	tp->urg_state = 0;
	// The next destination may need another route.
	sk_dst_reset(sk);
	WARN_ON(inet->num && !icsk->bind_hash);
	// Wakes waiting tasks, which then find the error set above.
	sk->sk_error_report(sk);
	return 0;
}

// Reports readiness without taking the sock lock, so the answer is a snapshot. The wait queue is
// joined before the tests, otherwise an event between test and sleep would be missed.
unsigned tcp_poll(file* f, socket* so, poll_hook* wait)
{
	sock* sk = so->sk;
	tcp_conn_sock* tp = tcp_sk(sk);
	poll_wait(f, sk->sk_sleep, wait);
	if (sk->sk_state == TCP_LISTEN)
		return reqsk_queue_empty(&inet_csk(sk)->accept_queue) ? 0 : POLLIN | POLLRDNORM;
	unsigned mask = 0;
	if (sk->sk_err)
		mask = POLLERR;
	if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	// A closed receive side is readable, because a read returns end of file without blocking.
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;
	if ((1u << sk->sk_state) & ~(tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
		int target = sk->sk_rcvlowat > 1 ? sk->sk_rcvlowat : 1;
		if (tp->urg_byte_seq == tp->read_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_state)
			target--;
		if (static_cast<int>(tp->rcv_nxt - tp->read_seq) >= target)
			mask |= POLLIN | POLLRDNORM;
		if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
			// Writable when the free space is at least half of what is queued, so at most two
			// thirds full: with a buffer of 90000, 60000 queued bytes pass and 60002 do not. This
			// spares the writer a wake-up for each small gap.
			if (sk->sk_sndbuf - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2) {
				mask |= POLLOUT | POLLWRNORM;
			} else {
				set_bit(SOCK_ASYNC_NOSPACE, &so->flags);
				set_bit(SOCK_NOSPACE, &so->flags);
				// Space may have been freed between the first test and the setting of the bits,
				// and then no wake-up would follow. Testing again closes that gap.
				if (sk->sk_sndbuf - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2)
					mask |= POLLOUT | POLLWRNORM;
			}
		}
		if (tp->urg_state & TCP_URG_VALID)
			mask |= POLLPRI;
	}
	return mask;
}

int tcp_ioctl(sock* sk, int cmd, unsigned long arg)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	int answ;
	switch (static_cast<unsigned>(cmd)) {
	case SIOCINQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		{
			sock_guard lock(sk);
			if ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
				answ = 0;
			} else if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_state || before(tp->urg_byte_seq, tp->read_seq) ||
				   !before(tp->urg_byte_seq, tp->rcv_nxt)) {
				// The range counts a received FIN as one: with 101 numbers between the positions
				// and a FIN at the tail, 100 bytes are readable.
				answ = static_cast<int>(tp->rcv_nxt - tp->read_seq);
				skbuff* last = skb_peek_tail(&sk->sk_receive_queue);
				if (answ && last && (tcp_hdr(last)->flags & TCPHDR_FIN))
					answ--;
			} else {
				// Only the bytes before the urgent mark are reported, since a read stops there.
				answ = static_cast<int>(tp->urg_byte_seq - tp->read_seq);
			}
		}
		break;
	case SIOCATMARK:
		answ = tp->urg_state && tp->urg_byte_seq == tp->read_seq;
		break;
	case SIOCOUTQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		// During the handshake no data counts as pending. Otherwise the answer runs from the first
		// unacknowledged byte to the last one written, sent or not.
		if ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)))
			answ = 0;
		else
			answ = static_cast<int>(tp->write_end_seq - tp->snd_una);
		break;
	default:
		return -ENOIOCTLCMD;
	}
	return copy_to_user(user_ptr<void>::from_addr(arg), &answ, sizeof(answ)) ? -EFAULT : 0;
}

// Fills in the TCP_INFO answer. Times kept in jiffies are converted to microseconds or, for the
// three ages, to milliseconds.
void tcp_get_info(sock* sk, tcp_conn_info* info)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	const inet_connection_sock* icsk = inet_csk(sk);
	u32 now = static_cast<u32>(jiffies);
	// Clears padding as well, because the struct is copied to user space as a block.
	memset(info, 0, sizeof(*info));
	info->state = sk->sk_state;
	info->ca_state = icsk->ca_state;
	info->retransmits = icsk->retransmits;
	info->probes = icsk->probes_out;
	info->backoff = icsk->backoff;
	if (tp->rx_opts.ts_ok)
		info->options |= TCPI_OPT_TIMESTAMPS;
	if (tcp_is_sack(tp))
		info->options |= TCPI_OPT_SACK;
	if (tp->rx_opts.wscale_agreed) {
		info->options |= TCPI_OPT_WSCALE;
		info->snd_wscale = tp->rx_opts.snd_wind_scale;
		info->rcv_wscale = tp->rx_opts.rcv_wind_scale;
	}
	if (tp->ecn_state & 1)
		info->options |= TCPI_OPT_ECN;
	info->rto = icsk->rto * (1000000 / HZ);
	info->ato = icsk->ack_delay * (1000000 / HZ);
	info->snd_mss = tp->send_mss;
	info->rcv_mss = icsk->receive_mss;
	// A listening sock has no segments in flight, so the two fields carry the length and the limit
	// of its accept backlog instead.
	if (sk->sk_state == TCP_LISTEN) {
		info->unacked = sk->sk_ack_backlog;
		info->sacked = sk->sk_max_ack_backlog;
	} else {
		info->unacked = tp->sent_segs;
		info->sacked = tp->sacked_segs;
	}
	info->lost = tp->lost_segs;
	info->retrans = tp->retrans_segs;
	info->fackets = tp->fack_segs;
	info->last_data_sent = (now - tp->last_send_time) * (1000 / HZ);
	info->last_data_recv = (now - icsk->last_receive_time) * (1000 / HZ);
	info->last_ack_recv = (now - tp->last_ack_time) * (1000 / HZ);
	info->pmtu = icsk->pmtu_cookie;
	info->rcv_ssthresh = tp->rcv_window_target;
	// srtt is stored times 8 and rtt_dev times 4. With HZ at 1000 an srtt of 800 is 100 jiffies,
	// reported as 100000.
	info->rtt = (tp->srtt >> 3) * (1000000 / HZ);
	info->rttvar = (tp->rtt_dev >> 2) * (1000000 / HZ);
	info->snd_ssthresh = tp->ssthresh;
	info->snd_cwnd = tp->cwnd;
	info->advmss = tp->adv_mss;
	info->reordering = tp->reorder_metric;
	info->rcv_rtt = (tp->rcv_rtt.rtt >> 3) * (1000000 / HZ);
	info->rcv_space = static_cast<u32>(tp->rcv_space.space);
	info->total_retrans = tp->retrans_total;
}

// Sets a TCP option; other levels go to the address family. The value is read from user space
// before the lock is taken, so a page fault does not hold up the connection.
int tcp_setsockopt(sock* sk, int level, int optname, user_ptr<char> optval, int optlen)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	if (level != SOL_TCP)
		return icsk->af_ops->setsockopt(sk, level, optname, optval, optlen);
	// The one option whose value is a string, handled before an int is demanded.
	if (optname == TCP_CONGESTION) {
		char name[TCP_CA_NAME_MAX];
		if (optlen < 1)
			return -EINVAL;
		// Longer names are cut to leave room for the closing zero.
		int n = optlen < static_cast<int>(TCP_CA_NAME_MAX - 1) ? optlen : static_cast<int>(TCP_CA_NAME_MAX - 1);
		if (copy_from_user(name, optval, static_cast<unsigned long>(n)))
			return -EFAULT;
		name[n] = 0;
		sock_guard lock(sk);
		return tcp_ca_select(sk, name);
	}
	if (optlen < static_cast<int>(sizeof(int)))
		return -EINVAL;
	int val;
	if (copy_from_user(&val, optval, sizeof(val)))
		return -EFAULT;
	int err = 0;
	sock_guard lock(sk);
	switch (optname) {
	case TCP_MAXSEG:
		if (val < 8 || val > 32767)
			err = -EINVAL;
		else
			tp->rx_opts.mss_user = static_cast<u16>(val);
		break;
	case TCP_NODELAY:
		if (val) {
			// TCP_NAGLE_PUSH is good for one push: tcp_sendmsg clears it when it starts a new
			// buffer, while TCP_NAGLE_OFF stays.
			tp->nagle_off |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
			tcp_push_pending(sk, tcp_effective_mss(sk, 1), tp->nagle_off);
		} else {
			tp->nagle_off &= static_cast<u8>(~TCP_NAGLE_OFF);
		}
		break;
	case TCP_CORK:
		if (val) {
			tp->nagle_off |= TCP_NAGLE_CORK;
		} else {
			// Removing the cork sends what it held back. If TCP_NODELAY is set as well, the push
			// mark lets a small last segment go too.
			tp->nagle_off &= static_cast<u8>(~TCP_NAGLE_CORK);
			if (tp->nagle_off & TCP_NAGLE_OFF)
				tp->nagle_off |= TCP_NAGLE_PUSH;
			tcp_push_pending(sk, tcp_effective_mss(sk, 1), tp->nagle_off);
		}
		break;
	case TCP_KEEPIDLE:
		if (val < 1 || val > 32767) {
			err = -EINVAL;
		} else {
			tp->ka_time = static_cast<u32>(val) * HZ;
			// A keepalive timer that may be running is set again for the new time, less the time
			// since the last ACK: 60 seconds after 45 idle ones leaves 15, and after 70 it is due
			// at once.
			if (sock_flag(sk, SOCK_KEEPOPEN) && !((1u << sk->sk_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN)))) {
				u32 elapsed = static_cast<u32>(jiffies) - tp->last_ack_time;
				elapsed = tp->ka_time > elapsed ? tp->ka_time - elapsed : 0;
				inet_csk_reset_keepalive_timer(sk, elapsed);
			}
		}
		break;
	case TCP_KEEPINTVL:
		if (val < 1 || val > 32767)
			err = -EINVAL;
		else
			tp->ka_interval = static_cast<u32>(val) * HZ;
		break;
	case TCP_KEEPCNT:
		// The count is stored in eight bits, which the limit respects.
		if (val < 1 || val > 127)
			err = -EINVAL;
		else
			tp->ka_probes = static_cast<u8>(val);
		break;
	case TCP_SYNCNT:
		if (val < 1 || val > 127)
			err = -EINVAL;
		else
			icsk->syn_retries = static_cast<u8>(val);
		break;
	case TCP_LINGER2:
		// Negative turns the FIN_WAIT2 wait off. A value above the system's limit is stored as 0,
		// which stands for the system's own setting, and so does a plain 0.
		if (val < 0)
			tp->fin_wait2_time = -1;
		else if (val > sysctl_tcp_fin_timeout / static_cast<int>(HZ))
			tp->fin_wait2_time = 0;
		else
			tp->fin_wait2_time = val * HZ;
		break;
	case TCP_DEFER_ACCEPT:
		icsk->accept_queue.defer_accept = 0;
		if (val > 0) {
			u8 n = 0;
			// Finds the smallest n for which 3 << n reaches the value, and stores n + 1 so that 0
			// can mean off. For 10 the steps are 3, 6, 12, so n is 2 and 3 is stored.
			while (n < 32 && val > (3 << n))
				n++;
			icsk->accept_queue.defer_accept = static_cast<u8>(n + 1);
		}
		break;
	case TCP_WINDOW_CLAMP:
		// The limit can be removed only while the sock is closed; a limit that is set is raised to
		// at least half the smallest receive buffer.
		if (!val) {
			if (sk->sk_state != TCP_CLOSE) {
				err = -EINVAL;
				break;
			}
			tp->rcv_window_max = 0;
		} else {
			tp->rcv_window_max = val < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : static_cast<u32>(val);
		}
		break;
	case TCP_QUICKACK:
		if (!val) {
			icsk->interactive = 1;
		} else {
			icsk->interactive = 0;
			if ((1u << sk->sk_state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT)) &&
			    (icsk->ack_pending & ICSK_ACK_SCHED)) {
				// An ACK that is already scheduled is sent now: marked as pushed and with one byte
				// claimed as read, it passes the test in tcp_rbuf_cleanup if the receive memory is
				// empty.
				icsk->ack_pending |= ICSK_ACK_PUSHED;
				tcp_rbuf_cleanup(sk, 1);
				// An even value such as 2 sends the waiting ACK but then returns to delayed ones;
				// an odd value keeps quick mode.
				if (!(val & 1))
					icsk->interactive = 1;
			}
		}
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	return err;
}

namespace {

// Without a connection there may be no segment size in use yet, and the size the user asked for is
// shown.
int tcp_get_maxseg(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	int val = static_cast<int>(tp->send_mss);
	if (!val && ((1u << sk->sk_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))))
		val = tp->rx_opts.mss_user;
	return val;
}

// Seconds, with 0 replaced by the system's setting; a negative value comes back as it is.
int tcp_get_linger2(sock* sk)
{
	int val = tcp_sk(sk)->fin_wait2_time;
	return val >= 0 ? (val ? val : sysctl_tcp_fin_timeout) / HZ : val;
}

// Reverses the coding of tcp_setsockopt: a stored 3 gives 3 << 2 = 12, so a request for 10 reads
// back as 12.
int tcp_get_defer_accept(sock* sk)
{
	auto defer = inet_csk(sk)->accept_queue.defer_accept;
	return !defer ? 0 : 3 << (defer - 1);
}

// Each row pairs an option with the function that reads it. Settings the sock has not changed show
// the system's value, and times come back in seconds.
constexpr sockopt_int_row<sock> tcp_get_rows[] = {
	{ TCP_MAXSEG, tcp_get_maxseg },
	{ TCP_NODELAY, [](sock* sk) { return static_cast<int>(!!(tcp_sk(sk)->nagle_off & TCP_NAGLE_OFF)); } },
	{ TCP_CORK, [](sock* sk) { return static_cast<int>(!!(tcp_sk(sk)->nagle_off & TCP_NAGLE_CORK)); } },
	{ TCP_KEEPIDLE, [](sock* sk) { return static_cast<int>(keepalive_time_when(tcp_sk(sk)) / HZ); } },
	{ TCP_KEEPINTVL, [](sock* sk) { return static_cast<int>(keepalive_intvl_when(tcp_sk(sk)) / HZ); } },
	{ TCP_KEEPCNT, [](sock* sk) {
		 tcp_conn_sock* tp = tcp_sk(sk);
		 return static_cast<int>(tp->ka_probes ? tp->ka_probes : sysctl_tcp_keepalive_probes);
	 } },
	{ TCP_SYNCNT, [](sock* sk) {
		 inet_connection_sock* icsk = inet_csk(sk);
		 return static_cast<int>(icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_syn_retries);
	 } },
	{ TCP_LINGER2, tcp_get_linger2 },
	{ TCP_DEFER_ACCEPT, tcp_get_defer_accept },
	{ TCP_WINDOW_CLAMP, [](sock* sk) { return static_cast<int>(tcp_sk(sk)->rcv_window_max); } },
	{ TCP_QUICKACK, [](sock* sk) { return static_cast<int>(!inet_csk(sk)->interactive); } },
};

} // namespace

int tcp_getsockopt(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	inet_connection_sock* icsk = inet_csk(sk);
	if (level != SOL_TCP)
		return icsk->af_ops->getsockopt(sk, level, optname, optval, optlen);
	int len;
	if (int err = sockopt_answer_len(optlen, &len))
		return err;
	// This answer and the congestion name are not ints, so they are served before the table of int
	// options.
	if (optname == TCP_INFO) {
		tcp_conn_info info;
		tcp_get_info(sk, &info);
		return sockopt_answer(optval, optlen, len, &info, sizeof(info));
	}
	if (optname == TCP_CONGESTION)
		return sockopt_answer(optval, optlen, len, icsk->ca_ops->name, TCP_CA_NAME_MAX);
	return sockopt_int_answer(tcp_get_rows, sk, optname, optval, optlen, len);
}

// Counts the entry into memory pressure, not each failed allocation: while the flag is set,
// further calls do nothing.
void tcp_enter_memory_pressure(sock*)
{
	if (!tcp_memory_pressure) {
		ext_inc(LINUX_MIB_TCPMEMORYPRESSURES);
		tcp_memory_pressure = 1;
	}
}

// Copies the user's data to the write queue, filling the last unsent buffer before starting
// another. Once bytes have been queued their count is returned even if an error follows; an error
// is returned only when nothing was taken.
int tcp_sendmsg(kiocb*, socket* so, msghdr* msg, size_t size)
{
	sock* sk = so->sk;
	tcp_conn_sock* tp = tcp_sk(sk);
	int flags = static_cast<int>(msg->msg_flags);
	int copied = 0;
	int err;
	sock_guard lock(sk);
	long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	// Data can be sent in these two states only, so a connection still being set up is waited for.
	if ((1u << sk->sk_state) & ~(tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT))) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err)
			goto out_err;
	}
	clear_bit(SOCK_ASYNC_NOSPACE, &so->flags);
	{
		// The segment size and the fill goal are taken as a pair here and again after each wait,
		// since the lock is released there and the path may change.
		unsigned mss_now = tcp_effective_mss(sk, !(flags & MSG_OOB));
		unsigned size_goal = tp->size_goal;
		const bool sg = tcp_sends_pages(sk);
		iovec* iov = msg->msg_iov;
		size_t iovlen = msg->msg_iovlen;
		err = -EPIPE;
		if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
			goto do_error;
		while (iovlen-- > 0) {
			size_t seglen = iov->iov_len;
			user_ptr<const unsigned char> from = iov->iov_base.cast<const unsigned char>();
			iov++;
			while (seglen > 0) {
				int copy = 0;
				skbuff* skb = tcp_write_queue_tail(sk);
				// Without a send head the tail has already been sent and may not grow. copy then
				// stays 0 and a new buffer is started.
				if (sk->sk_send_head && skb)
					copy = static_cast<int>(size_goal) - static_cast<int>(skb->len);
				// A copy of 0 also covers an empty queue, so skb is not touched while null. A
				// buffer below its goal is still left when its linear part is full and pages
				// cannot take more, either for lack of device support or because the fragment
				// table is full and the last one cannot grow.
				if (copy <= 0 || (skb_tailroom(skb) <= 0 &&
						(!sg || (skb_shinfo(skb)->frag_count >= MAX_SKB_FRAGS && !tcp_page_continues(sk, skb))))) {
					if (!sk_stream_memory_free(sk))
						goto wait_for_sndbuf;
					// Pages take the bytes where the device gathers them,
					// behind a linear part that fills the head's page.
					skb = tcp_stream_buffer_alloc(sk, sg ? tcp_linear_room(size_goal) : static_cast<int>(size_goal),
						sk->sk_allocation);
					if (!skb)
						goto wait_for_memory;
					// The new buffer covers no sequence numbers yet; seq_end grows with each copy.
					// It is queued while empty, which is why a failed first copy has to take it
					// out again.
					TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->seq_end = tp->write_end_seq;
					TCP_SKB_CB(skb)->tcp_segment_flags = TCPHDR_ACK;
					TCP_SKB_CB(skb)->sack_tags = 0;
					skb->ip_summed = CHECKSUM_NONE;
					skb_shinfo(skb)->gso_segs = 1;
					skb_shinfo(skb)->gso_size = 0;
					skb_shinfo(skb)->gso_type = 0;
					tcp_queue_skb(sk, skb);
					if (!tp->highest_sacked)
						tp->highest_sacked = skb;
					tp->nagle_off &= static_cast<u8>(~TCP_NAGLE_PUSH);
					copy = static_cast<int>(size_goal);
				}
				if (copy > static_cast<int>(seglen))
					copy = static_cast<int>(seglen);
				if (skb_tailroom(skb) > 0) {
					if (copy > skb_tailroom(skb))
						copy = skb_tailroom(skb);
					unsigned char* to = skb_put(skb, static_cast<unsigned>(copy));
					if (copy_from_user(to, from, static_cast<unsigned long>(copy))) {
						// Takes back the space of the failed copy, so the buffer ends where it did
						// before.
						skb_trim(skb, skb->len - static_cast<unsigned>(copy));
						err = -EFAULT;
					}
				} else {
					int got = tcp_copy_to_page(sk, skb, from, copy);
					// The buffer already holds bytes and stays queued; only the new page has to be
					// waited for.
					if (got == -ENOMEM && skb->len)
						goto wait_for_memory;
					if (got < 0)
						err = got;
					else
						copy = got;
				}
				if (err == -EFAULT || err == -ENOMEM) {
					// An empty buffer must not stay in the queue. Its footprint leaves the sock's
					// count with it.
					if (skb->len == 0) {
						if (sk->sk_send_head == skb)
							sk->sk_send_head = nullptr;
						__skb_unlink(skb, &sk->sk_write_queue);
						sk->sk_wmem_queued -= static_cast<s32>(skb->footprint);
						__kfree_skb(skb);
					}
					if (err == -ENOMEM) {
						err = -EPIPE;
						goto wait_for_memory;
					}
					goto do_fault;
				}
				// The buffer is counted again before it is sent.
				skb_shinfo(skb)->gso_segs = 0;
				// The first bytes of this call may join a buffer that an earlier call marked with
				// PSH. More data follows now, and tcp_push sets the mark again where it belongs.
				if (!copied)
					TCP_SKB_CB(skb)->tcp_segment_flags &= static_cast<u8>(~TCPHDR_PSH);
				// The sock's and the buffer's end move together, so the next buffer starts exactly
				// where this one stops.
				tp->write_end_seq += static_cast<u32>(copy);
				TCP_SKB_CB(skb)->seq_end += static_cast<u32>(copy);
				from += copy;
				copied += copy;
				seglen -= static_cast<size_t>(copy);
				if (seglen == 0 && iovlen == 0)
					goto out;
				if (skb->len < size_goal || (flags & MSG_OOB))
					continue;
				// A full buffer need not wait for the end of the call: after a long stretch
				// everything pending is pushed, and otherwise the first unsent buffer is sent on
				// its own.
				if (forced_push(tp)) {
					tcp_mark_push(tp, skb);
					tcp_push_pending(sk, mss_now, TCP_NAGLE_PUSH);
				} else if (skb == sk->sk_send_head) {
					tcp_push_single(sk, mss_now);
				}
				continue;
wait_for_sndbuf:
				set_bit(SOCK_NOSPACE, &so->flags);
wait_for_memory:
				// MSG_MORE is dropped before sleeping, since space comes from acknowledgements and
				// held-back data would bring none.
				if (copied)
					tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
				err = sk_stream_wait_memory(sk, &timeo);
				if (err)
					goto do_error;
				mss_now = tcp_effective_mss(sk, !(flags & MSG_OOB));
				size_goal = tp->size_goal;
			}
		}
out:
		if (copied)
			tcp_push(sk, flags, mss_now, tp->nagle_off);
		return copied;
do_fault:
do_error:
		// Bytes already queued take precedence: they are pushed and counted, and the error is not
		// returned by this call.
		if (copied)
			goto out;
	}
out_err:
	err = err == -EPIPE ? -EPIPE : err;
	// A broken connection raises SIGPIPE unless the caller opted out.
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}

ssize_t tcp_sendpage(socket* so, page* pg, int offset, size_t size, int flags)
{
	return sock_no_sendpage(so, pg, offset, size, flags);
}

// Called after reading to decide whether an ACK should go out now, because data was consumed or
// because the window has opened enough to tell the peer.
void tcp_rbuf_cleanup(sock* sk, int copied)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	bool time_to_ack = false;
	skbuff* skb = skb_peek(&sk->sk_receive_queue);
	WARN_ON(skb && before(TCP_SKB_CB(skb)->seq_end, tp->read_seq));
	if (icsk->ack_pending & ICSK_ACK_SCHED) {
		// A scheduled ACK is sent now if it was blocked before, if more than one segment's worth
		// is unacknowledged, or if a read has emptied the receive memory after pushed data.
		if (icsk->ack_blocked || tp->rcv_nxt - tp->win_update_seq > icsk->receive_mss ||
		    (copied > 0 && ((icsk->ack_pending & ICSK_ACK_PUSHED2) ||
				      ((icsk->ack_pending & ICSK_ACK_PUSHED) && !icsk->interactive)) &&
			    !atomic_read(&sk->sk_rmem_alloc)))
			time_to_ack = true;
	}
	if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
		u32 rcv_window_now = tcp_receive_window(tp);
		// The cheap test comes first: if the window offered is already above half the maximum, it
		// cannot double. With 10000 offered and a maximum of 60000, a new window of 20000 is
		// announced and 19999 is not.
		if (2 * rcv_window_now <= tp->rcv_window_max) {
			u32 new_window = tcp_compute_window(sk);
			if (new_window && new_window >= 2 * rcv_window_now)
				time_to_ack = true;
		}
	}
	if (time_to_ack)
		tcp_send_bare_ack(sk);
}

namespace {

// Bytes the receive path copied into the installed reader's buffer since
// the wanted length was last set count as read.
void tcp_take_direct_copy(tcp_conn_sock* tp, unsigned mib, size_t* len, int* copied)
{
	// The receive path lowers reader_copy.len as it copies: 1000 wanted and 400 left means 600
	// bytes went straight to the reader.
	int chunk = static_cast<int>(*len) - tp->reader_copy.len;
	if (chunk > 0) {
		ext_add(mib, static_cast<unsigned long>(chunk));
		*len -= static_cast<size_t>(chunk);
		*copied += chunk;
	}
}

// sk_wait_data for the reader: the release before the sleep runs the
// backlog, and a segment that reached it while this call held the sock
// is copied straight into an installed reader's buffer.  The receive
// queue stays empty and nothing wakes the reader for that data, so a
// change of the wanted length ends the wait as queued data would (the
// reader slept on a request it had already been given).
void tcp_wait_data(sock* sk, long* timeo)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	wait_queue w;
	init_wait(&w);
	prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
	set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	const int wanted = tp->reader_copy.len;
	release_sock(sk);
	if (skb_queue_empty(&sk->sk_receive_queue) && tp->reader_copy.len == wanted)
		*timeo = schedule_timeout(*timeo);
	lock_sock(sk);
	clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	finish_wait(sk->sk_sleep, &w);
}

} // namespace

// Runs the segments put aside for the reader through normal receive processing, in the reader's
// own context and with the sock lock held. Soft interrupts are off because that code expects to
// run as it does there.
void tcp_prequeue_run(sock* sk)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	ext_inc(LINUX_MIB_TCPPREQUEUED);
	local_bh_disable();
	while (skbuff* skb = __skb_dequeue(&tp->reader_copy.prequeue))
		sk->sk_backlog_rcv(sk, skb);
	local_bh_enable();
	tp->reader_copy.prequeue_memory = 0;
}

// Each round looks for the byte at the read position in the receive queue. If it is there it is
// copied; if not, the call ends or waits, installed as the reader so that new segments can be
// copied directly. Returns the bytes read, 0 at the end of the stream, or an error if nothing was
// read.
int tcp_recvmsg(kiocb*, sock* sk, msghdr* msg, size_t len, int nonblock, int flags, int* addr_len)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	int copied = 0;
	int err = 0;
	(void)addr_len;
	sock_guard lock(sk);
	if (sk->sk_state == TCP_LISTEN) {
		err = -ENOTCONN;
		goto out;
	}
	{
		long timeo = sock_rcvtimeo(sk, nonblock);
		if (flags & MSG_OOB) {
			err = tcp_recv_urg(sk, msg, static_cast<int>(len), flags);
			goto out;
		}
		task_struct* user_recv = nullptr;
		u32 peek_seq = tp->read_seq;
		// Peeking advances a private position, so the data stays unread for the next call.
		u32* seq = (flags & MSG_PEEK) ? &peek_seq : &tp->read_seq;
		// The least to return before sleeping is no longer worthwhile: the whole length for
		// MSG_WAITALL, otherwise the low-water mark capped by the length, and at least 1.
		int target = (flags & MSG_WAITALL) ? static_cast<int>(len)
						   : (sk->sk_rcvlowat < static_cast<int>(len) ? sk->sk_rcvlowat : static_cast<int>(len));
		if (target < 1)
			target = 1;
		do {
			// A read stops before the urgent byte if it already has data, so the mark falls
			// between two calls.
			if (tp->urg_state && tp->urg_byte_seq == *seq) {
				if (copied)
					break;
				if (signal_pending(current)) {
					copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
					break;
				}
			}
			skbuff* skb = skb_peek(&sk->sk_receive_queue);
			bool found = false;
			u32 offset = 0;
			while (skb) {
				if (before(*seq, TCP_SKB_CB(skb)->seq)) {
					printk(KERN_INFO "recvmsg bug: copied %X seq %X\n", *seq, TCP_SKB_CB(skb)->seq);
					break;
				}
				offset = *seq - TCP_SKB_CB(skb)->seq;
				// A SYN takes the first sequence number of its buffer and is not data.
				if (tcp_hdr(skb)->flags & TCPHDR_SYN)
					offset--;
				if (offset < skb->len) {
					found = true;
					break;
				}
				if (tcp_hdr(skb)->flags & TCPHDR_FIN)
					goto found_fin_ok;
				WARN_ON(!(flags & MSG_PEEK));
				// The list is a ring through the queue head, so reaching the head means the end.
				skb = skb->next == reinterpret_cast<skbuff*>(&sk->sk_receive_queue) ? nullptr : skb->next;
			}
			if (!found) {
				// Enough has been read, but a waiting backlog may hold more; it is worked through
				// before the call ends.
				if (copied >= target && !sk->sk_backlog.tail)
					break;
				// With data in hand each of these conditions ends the call with the count; a
				// pending error stays on the sock for the next one.
				if (copied) {
					if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
					    signal_pending(current))
						break;
				} else {
					if (sock_flag(sk, SOCK_DONE))
						break;
					if (sk->sk_err) {
						copied = sock_error(sk);
						break;
					}
					if (sk->sk_shutdown & RCV_SHUTDOWN)
						break;
					if (sk->sk_state == TCP_CLOSE) {
						if (!sock_flag(sk, SOCK_DONE))
							copied = -ENOTCONN;
						break;
					}
					if (!timeo) {
						copied = -EAGAIN;
						break;
					}
					if (signal_pending(current)) {
						copied = sock_intr_errno(timeo);
						break;
					}
				}
				// With nothing copied yet only a scheduled ACK can be due
				// (the window test needs copied bytes); the check of the
				// queue head runs again when the call ends.
				if (copied > 0 || (inet_csk(sk)->ack_pending & ICSK_ACK_SCHED))
					tcp_rbuf_cleanup(sk, copied);
				// Install this task as the reader so that segments arriving
				// while it sleeps are copied straight into its buffer, by the
				// backlog run at release or through the pre-queue.
				bool run_prequeue_now = false;
				// Holds when no reader is installed and this call is not one yet, or when it is
				// this task. A reader installed by another call is left alone.
				if (!sysctl_tcp_low_latency && tp->reader_copy.prequeue_task == user_recv) {
					// Peeking and discarding are left out, because a direct copy would consume the
					// bytes and put them in the buffer.
					if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
						user_recv = current;
						tp->reader_copy.prequeue_task = user_recv;
						tp->reader_copy.iov = msg->msg_iov;
					}
					// Set afresh each round, as the difference to this value shows how much was
					// copied directly.
					tp->reader_copy.len = static_cast<int>(len);
					run_prequeue_now = !skb_queue_empty(&tp->reader_copy.prequeue);
				}
				if (!run_prequeue_now) {
					if (copied >= target) {
						// Let the backlog run.
						lock.unlock();
						lock.lock();
					} else {
						// A segment that reached the backlog while this
						// call held the sock is copied into the buffer by
						// the release: that is data too, not a reason to
						// sleep (nothing else would wake this reader).
						tcp_wait_data(sk, &timeo);
					}
					if (user_recv)
						tcp_take_direct_copy(tp, LINUX_MIB_TCPDIRECTCOPYFROMBACKLOG, &len, &copied);
				}
				// Once the read position has caught up with all that was received in order, the
				// put-aside segments are the next source of data.
				if (user_recv && (run_prequeue_now ||
						  (tp->rcv_nxt == tp->read_seq && !skb_queue_empty(&tp->reader_copy.prequeue)))) {
					tcp_prequeue_run(sk);
					tcp_take_direct_copy(tp, LINUX_MIB_TCPDIRECTCOPYFROMPREQUEUE, &len, &copied);
				}
				// The lock was released while waiting, and another reader may have consumed data.
				// The peek starts again from the new position.
				if ((flags & MSG_PEEK) && peek_seq != tp->read_seq) {
					if (printk_ratelimit())
						printk(KERN_DEBUG "TCP(%s:%d): Application bug, race in MSG_PEEK.\n", current->comm,
							current->pid_nr);
					peek_seq = tp->read_seq;
				}
				continue;
			}
			{
				u32 used = skb->len - offset;
				if (len < used)
					used = static_cast<u32>(len);
				if (tp->urg_state) {
					// Reading stops short of the urgent byte: 50 bytes ahead of it with 200
					// available copies 50. When the byte is next and not inline, it is stepped
					// over without being copied.
					u32 urg_offset = tp->urg_byte_seq - *seq;
					if (urg_offset < used) {
						if (!urg_offset) {
							if (!sock_flag(sk, SOCK_URGINLINE)) {
								++*seq;
								offset++;
								used--;
								if (!used)
									goto skip_copy;
							}
						} else {
							used = urg_offset;
						}
					}
				}
				// With MSG_TRUNC the bytes are counted and consumed but not copied.
				if (!(flags & MSG_TRUNC)) {
					if (skb_copy_datagram_iovec(skb, static_cast<int>(offset), msg->msg_iov, static_cast<int>(used))) {
						if (!copied)
							copied = -EFAULT;
						break;
					}
				}
				*seq += used;
				copied += static_cast<int>(used);
				len -= used;
				tcp_rcvbuf_autotune(sk);
skip_copy:
				if (tp->urg_state && after(tp->read_seq, tp->urg_byte_seq)) {
					tp->urg_state = 0;
					// The urgent byte has been passed, so the fast receive path may be used again
					// if nothing is out of order and there is window and memory. The expected
					// header word carries the length in 32-bit words in its top four bits: 20 <<
					// 26 equals 5 << 28.
					if (skb_queue_empty(&tp->ofo_queue) && tp->rcv_wnd &&
					    atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf)
						tp->predict_word = htonl((static_cast<u32>(tp->hdr_len) << 26) | 0x00100000 |
									    (tp->snd_wnd >> tp->rx_opts.snd_wind_scale));
				}
				if (used + offset < skb->len)
					continue;
				if (tcp_hdr(skb)->flags & TCPHDR_FIN)
					goto found_fin_ok;
				if (!(flags & MSG_PEEK)) {
					__skb_unlink(skb, &sk->sk_receive_queue);
					__kfree_skb(skb);
				}
				continue;
			}
found_fin_ok:
			// The FIN has its own sequence number; stepping over it keeps it from being found
			// again.
			++*seq;
			if (!(flags & MSG_PEEK)) {
				__skb_unlink(skb, &sk->sk_receive_queue);
				__kfree_skb(skb);
			}
			break;
		} while (len > 0);
		if (user_recv) {
			if (!skb_queue_empty(&tp->reader_copy.prequeue)) {
				// Segments put aside have to be processed before the reader is removed. When the
				// call returns 0 or an error, a length of 0 keeps them out of the user's buffer,
				// as the result could not report them.
				tp->reader_copy.len = copied > 0 ? static_cast<int>(len) : 0;
				tcp_prequeue_run(sk);
				if (copied > 0)
					tcp_take_direct_copy(tp, LINUX_MIB_TCPDIRECTCOPYFROMPREQUEUE, &len, &copied);
			}
			tp->reader_copy.prequeue_task = nullptr;
			tp->reader_copy.len = 0;
		}
		tcp_rbuf_cleanup(sk, copied);
	}
	return copied;
out:
	return err;
}

namespace {

// The first queued buffer holding the byte at seq (or a FIN), with the
// byte's offset in it; buffers wholly before seq are freed.
skbuff* tcp_recv_skb(sock* sk, u32 seq, u32* off)
{
	while (skbuff* skb = skb_peek(&sk->sk_receive_queue)) {
		u32 offset = seq - TCP_SKB_CB(skb)->seq;
		if (tcp_hdr(skb)->flags & TCPHDR_SYN)
			offset--;
		// A buffer with a FIN is returned even when its data is used up, so that the caller sees
		// the end.
		if (offset < skb->len || (tcp_hdr(skb)->flags & TCPHDR_FIN)) {
			*off = offset;
			return skb;
		}
		__skb_unlink(skb, &sk->sk_receive_queue);
		__kfree_skb(skb);
	}
	return nullptr;
}

} // namespace

// Hands queued data to recv_actor in place, without copying to user space. The caller holds the
// sock lock. Returns the bytes used, or the actor's own result if it took nothing.
int tcp_read_sock(sock* sk, read_actor_desc* desc, sk_read_actor_t recv_actor)
{
	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	tcp_conn_sock* tp = tcp_sk(sk);
	u32 seq = tp->read_seq;
	u32 offset = 0;
	int copied = 0;
	while (skbuff* skb = tcp_recv_skb(sk, seq, &offset)) {
		if (offset < skb->len) {
			size_t len = skb->len - offset;
			if (tp->urg_state) {
				// Stop at the urgent byte: it is read out of band.
				u32 urg_offset = tp->urg_byte_seq - seq;
				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			int used = recv_actor(desc, skb, offset, len);
			if (used <= 0) {
				if (!copied)
					copied = used;
				break;
			}
			// An actor that claims more than it was offered ends the loop without its result being
			// counted.
			if (static_cast<size_t>(used) > len)
				break;
			seq += static_cast<u32>(used);
			copied += used;
			// An actor that drops the sock lock (the splice into a pipe)
			// lets the backlog in meanwhile, and pruning may have merged
			// and freed this buffer: look up the one holding the last
			// byte used again.
			skb = tcp_recv_skb(sk, seq - 1, &offset);
			// If the last byte used is not the buffer's last, part of it is unread and it stays
			// queued. In a buffer of 100 the byte at offset 99 completes it.
			if (!skb || offset + 1 != skb->len)
				break;
		}
		if (tcp_hdr(skb)->flags & TCPHDR_FIN) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			__kfree_skb(skb);
			// Counts the FIN as read, and nothing can follow it.
			++seq;
			break;
		}
		__skb_unlink(skb, &sk->sk_receive_queue);
		__kfree_skb(skb);
		if (!desc->count)
			break;
		// Pruning while the actor has the lock dropped compacts the queue
		// from the read position: it must not lie before the buffer in use.
		tp->read_seq = seq;
	}
	// Covers the exits from the middle of the loop, where the position was not stored yet.
	tp->read_seq = seq;
	tcp_rcvbuf_autotune(sk);
	if (copied > 0)
		tcp_rbuf_cleanup(sk, copied);
	return copied;
}

// Splicing received data into a pipe -----------------------------------------------------

namespace {

struct tcp_splice_state {
	read_actor_desc desc;   // first: the actor gets its address back
	pipe_info* pipe;
	unsigned flags;
	size_t moved;           // by this call so far
};

// Once the call has moved something, a full pipe ends it: the caller may
// be the pipe's only reader, and waiting for it would wait for itself.
int tcp_splice_data_recv(read_actor_desc* desc, skbuff* skb, unsigned offset, size_t len)
{
	auto* tss = reinterpret_cast<tcp_splice_state*>(desc);
	size_t n = desc->count < len ? desc->count : len;
	unsigned flags = tss->flags | (tss->moved ? SPLICE_F_NONBLOCK : 0);
	int ret = skb_splice_into_pipe(skb, offset, tss->pipe, static_cast<unsigned>(n), flags);
	// Zero makes tcp_read_sock stop and return its count, where an error would count as a failed
	// round.
	if (ret == -EAGAIN && tss->moved)
		return 0;
	if (ret > 0) {
		desc->count -= static_cast<size_t>(ret);
		tss->moved += static_cast<size_t>(ret);
	}
	return ret;
}

} // namespace

// Moves received data into a pipe, round by round, until the length is reached or data runs out.
// The bytes moved are returned in preference to an error.
ssize_t tcp_splice_read(socket* so, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags)
{
	// A stream has no position to read from.
	if (*ppos)
		return -ESPIPE;
	sock* sk = so->sk;
	tcp_splice_state tss = {};
	tss.pipe = pipe;
	tss.flags = flags;
	ssize_t spliced = 0;
	int ret = 0;
	sock_guard lock(sk);
	long timeo = sock_rcvtimeo(sk, flags & SPLICE_F_NONBLOCK);
	while (len) {
		// The actor counts this down, so it is set again to what is left; moved carries on through
		// the rounds.
		tss.desc.count = len;
		ret = tcp_read_sock(sk, &tss.desc, tcp_splice_data_recv);
		if (ret < 0)
			break;
		if (!ret) {
			// Nothing new came: the call ends with what it has, or with 0 if the stream is
			// finished.
			if (spliced || sock_flag(sk, SOCK_DONE))
				break;
			if (sk->sk_err) {
				ret = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (sk->sk_state == TCP_CLOSE) {
				// Never connected: nothing will ever come.
				ret = -ENOTCONN;
				break;
			}
			if (!timeo) {
				ret = -EAGAIN;
				break;
			}
			(void)sk_wait_data(sk, &timeo);
			if (signal_pending(current)) {
				ret = sock_intr_errno(timeo);
				break;
			}
			continue;
		}
		len -= static_cast<size_t>(ret);
		spliced += ret;
		// A call that may not block makes one round with data and returns.
		if (!timeo)
			break;
		// Let the backlog in before the next round.
		lock.unlock();
		lock.lock();
		if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
		    signal_pending(current))
			break;
	}
	return spliced ? spliced : ret;
}

// The protocol record -----------------------------------------------------------------------

proto tcp_prot = {
	.close = tcp_close,
	.connect = tcp_v4_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v4_sock_init,
	.destroy = tcp_v4_destroy_sock,
	.shutdown = tcp_shutdown,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.sendmsg = nullptr,
	.recvmsg = tcp_recvmsg,
	.sendpage = nullptr,
	.bind = nullptr,
	.backlog_rcv = tcp_v4_do_rcv,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.inuse_idx = 0,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.memory_allocated = nullptr,
	.sockets_allocated = &tcp_sockets_allocated,
	.memory_pressure = &tcp_memory_pressure,
	.sysctl_mem = sysctl_tcp_mem,
	.sysctl_wmem = sysctl_tcp_wmem,
	.sysctl_rmem = sysctl_tcp_rmem,
	.max_header = MAX_TCP_HEADER,
	.slab = nullptr,
	.obj_size = sizeof(tcp_conn_sock),
	.slab_flags = SLAB_RCU_RELEASE,
	.orphan_count = &tcp_orphan_count,
	.rsk_prot = nullptr,
	.twsk_prot = &tcp_timewait_sock_ops,
	.hashinfo = &tcp_hashinfo,
	.owner = nullptr,
	.name = "TCP",
	.node = {},
};

// Start-up ------------------------------------------------------------------------------------

namespace {

// Base 0 accepts decimal, octal and hexadecimal numbers. Returning 1 marks the option as handled.
int __init thash_entries_option(char* str)
{
	if (!str)
		return 0;
	thash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("thash_entries=", thash_entries_option);

} // namespace

// Sets up TCP at boot: the object caches, the two hash tables, then the limits derived from them
// and from the memory size, and the time-wait timers.
void __init tcp_setup()
{
	atomic_set(&tcp_orphan_count, 0);
	tcp_sockets_allocated = 0;
	tcp_hashinfo.bind_bucket_cachep =
		kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	tcp_tw_cachep = kmem_cache_create("tw_sock_TCP", tcp_timewait_sock_ops.obj_size, 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	tcp_request_sock_ops.slab =
		kmem_cache_create("request_sock_TCP", sizeof(request_sock), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	unsigned shift, mask;
	// A smaller scale gives more buckets for the same memory. The limit of 128 * 1024 pages is 512
	// MiB with 4 KiB pages.
	int scale = totalram_pages >= 128 * 1024 ? 13 : 15;
	// A size given on the boot line is used without the cap of 512 * 1024 buckets.
	tcp_hashinfo.ehash = static_cast<inet_ehash_bucket*>(boot_alloc_hash_table("TCP established",
		sizeof(inet_ehash_bucket), thash_entries, scale, 0, &shift, &mask, thash_entries ? 0 : 512 * 1024));
	tcp_hashinfo.ehash_size = 1u << shift;
	tcp_hashinfo.ehash_locks_mask = 255;
	// Empty chains are null pointers: the tables are cleared whole.
	static_assert(sizeof(inet_ehash_bucket) == 2 * sizeof(hlist_link*));
	memset(tcp_hashinfo.ehash, 0, tcp_hashinfo.ehash_size * sizeof(inet_ehash_bucket));
	// Its size follows that of the established table, with at most 64 * 1024 buckets.
	tcp_hashinfo.bhash = static_cast<hlist_link**>(boot_alloc_hash_table("TCP bind", sizeof(hlist_link*),
		tcp_hashinfo.ehash_size, scale, 0, &shift, &mask, 64 * 1024));
	tcp_hashinfo.bhash_size = 1u << shift;
	memset(tcp_hashinfo.bhash, 0, tcp_hashinfo.bhash_size * sizeof(hlist_link*));
	unsigned order = 0;
	// The size of the bind table serves as a measure of the machine. With 65536 buckets of 8 bytes
	// it takes 4096 << 7 bytes, so order is 7 and 4096 << 3 = 32768 orphans are allowed. Order 3
	// keeps the built-in limits.
	while ((4096ul << order) < tcp_hashinfo.bhash_size * sizeof(hlist_link*))
		order++;
	if (order >= 4) {
		tcp_death_row.sysctl_max_tw_buckets = 180000;
		sysctl_tcp_max_orphans = 4096 << (order - 4);
		sysctl_max_syn_backlog = 1024;
	} else if (order < 3) {
		// Small machines get a fraction of the defaults: order 1 shifts by 2 and leaves a quarter.
		tcp_death_row.sysctl_max_tw_buckets >>= (3 - order);
		sysctl_tcp_max_orphans >>= (3 - order);
		sysctl_max_syn_backlog = 128;
	}
	// Copied so that the tunable shows the value worked out above.
	sysctl_tcp_max_tw_buckets = tcp_death_row.sysctl_max_tw_buckets;
	unsigned long pages = totalram_pages - totalhigh_pages;
	// Counts pages outside high memory. With 262144 of them this is 256 * 1024 / 2 = 131072; below
	// 65536 pages the limit falls with the square of the memory.
	unsigned long limit = ((pages < 65536 ? pages : 65536) >> 8) * (pages >> 8) >> 1;
	if (limit < 128)
		limit = 128;
	// The three marks lie at three quarters, one and one and a half times the limit: 98304, 131072
	// and 196608 pages in that case.
	sysctl_tcp_mem[0] = static_cast<int>(limit / 4 * 3);
	sysctl_tcp_mem[1] = static_cast<int>(limit);
	sysctl_tcp_mem[2] = static_cast<int>(limit / 4 * 6);
	// The largest buffer for one sock grows with the limit up to 4 MiB: a limit of 8192 pages
	// gives 262144 bytes. The floors below keep it from falling under the default sizes.
	unsigned long share = limit * 32 < 4194304 ? limit * 32 : 4194304;
	sysctl_tcp_wmem[0] = 4096;
	sysctl_tcp_wmem[1] = 16384;
	sysctl_tcp_wmem[2] = static_cast<int>(share > 65536 ? share : 65536);
	sysctl_tcp_rmem[0] = 4096;
	sysctl_tcp_rmem[1] = 87380;
	sysctl_tcp_rmem[2] = static_cast<int>(share > 87380 ? share : 87380);
	// The timers get the time-wait record as their argument; they are only prepared here, not
	// started.
	setup_timer(&tcp_death_row.twcal_timer, inet_twdr_twcal_tick, reinterpret_cast<unsigned long>(&tcp_death_row));
	setup_timer(&tcp_death_row.tw_timer, inet_twdr_hangman, reinterpret_cast<unsigned long>(&tcp_death_row));
	INIT_WORK(&tcp_death_row.twkill_work, inet_twdr_twkill_work);
	spin_lock_init(&tcp_death_row.death_lock);
	printk(KERN_INFO "TCP: Hash tables configured (established %d bind %d)\n", tcp_hashinfo.ehash_size,
		tcp_hashinfo.bhash_size);
	(void)tcp_register_congestion_control(&tcp_reno_ops);
}
