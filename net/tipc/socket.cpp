// The TIPC socket family: every socket owns one port whose dispatcher
// checks and queues the port's messages on the socket's receive queue.
// Connectionless sockets (datagram, reliable datagram) send to names,
// port identities and name ranges; connection-oriented ones (stream,
// sequenced packet) connect implicitly with their first message, are
// accepted by a listener, and acknowledge every 512 messages.
#include <zuvex/capability.h>
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/sockopt_rows.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/net/tipc_socket.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/uaccess.h>
#include <zuvex/wait.h>

// Puts message sockets on top of ports and moves data between user buffers and message buffers.
// Inbound messages enter through dispatch, which runs filter_rcv at once or parks them on the
// backlog until the process owning the socket lets go; the receive, connect and accept calls then
// take them off the receive queue. Outbound calls go to the port layer and sleep in sock_wait
// while the port is congested. The state in socket::state decides what filter_rcv admits and which
// calls are legal, and is changed under the socket lock. This counter follows the messages on all
// receive queues, so queueing and removal must stay paired with it.
int tipc_queue_size;

namespace {

constexpr socket_state SS_READY = static_cast<socket_state>(TIPC_SS_READY);
constexpr socket_state SS_LISTENING = static_cast<socket_state>(TIPC_SS_LISTENING);
// Base limit for messages queued over all sockets; filter_rcv uses half of it, 2500, as the base
// for a single socket's queue.
constexpr int OVERLOAD_LIMIT_BASE = 5000;
// In milliseconds; tipc_sock_create converts it to jiffies.
constexpr unsigned CONN_TIMEOUT_DEFAULT = 8000;
constexpr int IPPROTO_TCP = 6;

struct tipc_sock {
	sock sk;
	// Null once tipc_sock_release has deleted the port, which is why filter_rcv tests it before
	// use.
	tipc_port* p;
	// Set by auto_connect on the connecting side and by accept_locked on the accepting side;
	// tipc_sock_get_name reports it.
	tipc_portid peer_name;
};

// Valid only for a sock allocated through tipc_proto, whose obj_size reserves room for the whole
// tipc_sock around it.
tipc_sock* tipc_sk(sock* sk) { return container_of(sk, &tipc_sock::sk); }
tipc_port* tipc_sk_port(sock* sk) { return tipc_sk(sk)->p; }

// The read cursor of a queued message.
struct tipc_skb_cb {
	unsigned char* handle;
};
// The cursor lives in the buffer's own control area, so it travels with the message when
// accept_locked moves it to another socket.
static_assert(sizeof(tipc_skb_cb) <= sizeof(skbuff::cb));
tipc_skb_cb* TIPC_SKB_CB(skbuff* skb) { return reinterpret_cast<tipc_skb_cb*>(skb->cb); }

proto tipc_proto = {
	.obj_size = sizeof(tipc_sock),
	.name = "TIPC",
};
int sockets_enabled;

// Declared ahead of their definitions because tipc_sock_create picks one of them, while make_ops
// needs the functions defined in between.
extern const socket_ops stream_ops, packet_ops, msg_ops;

// Relaxed order is enough: the value is only compared with limits and guards no other data.
// Checking and adding are separate steps in filter_rcv, so sockets queueing at the same time can
// pass a limit slightly.
void queue_size_add(int d) { __atomic_add_fetch(&tipc_queue_size, d, __ATOMIC_RELAXED); }
int queue_size() { return __atomic_load_n(&tipc_queue_size, __ATOMIC_RELAXED); }

// Sleeps until cond holds, the time runs out or a signal comes: the time
// left (at least 1), 0, or -ERESTARTSYS.
template <typename Cond>
long sock_wait(sock* sk, Cond cond, long timeo)
{
	wait_queue w;
	init_wait(&w);
	for (;;) {
		// Tested before the timeout, so a condition that comes true just as the time reaches 0
		// still counts as success and gives 1, not the 0 that means timed out.
		if (cond())
			return timeo ? timeo : 1;
		if (signal_pending(current))
			return -512;
		if (!timeo)
			return 0;
		// Letting the socket go runs what waited in its backlog, which
		// may be what this wait is for.
		release_sock(sk);
		// Joining the wait queue comes before the second test of cond. A wake-up arriving between
		// the two then makes schedule_timeout return early; with the order reversed it would be
		// lost and the sleep could last the full time.
		prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
		if (!cond() && !signal_pending(current))
			timeo = schedule_timeout(timeo);
		finish_wait(sk->sk_sleep, &w);
		// The lock was dropped during the sleep, so callers must check again whatever socket state
		// they read before waiting.
		lock_sock(sk);
	}
}

template <typename Cond>
int sock_wait_forever(sock* sk, Cond cond)
{
	long r = sock_wait(sk, cond, MAX_SCHEDULE_TIMEOUT_SK);
	return r < 0 ? static_cast<int>(r) : 0;
}

// Consumes the head message: it is freed, so no pointer into it may be used afterwards. An empty
// queue leaves the counter alone.
void advance_queue(sock* sk)
{
	if (skbuff* buf = skb_dequeue(&sk->sk_receive_queue)) {
		kfree_skb(buf);
		queue_size_add(-1);
	}
}

// Sends the queued messages back with TIPC_ERR_NO_PORT. tipc_reject_msg takes over the buffer, so
// it is not freed here.
void reject_rx_queue(sock* sk)
{
	while (skbuff* buf = skb_dequeue(&sk->sk_receive_queue)) {
		queue_size_add(-1);
		tipc_reject_msg(buf, TIPC_ERR_NO_PORT);
	}
}

void discard_rx_queue(sock* sk)
{
	while (skbuff* buf = skb_dequeue(&sk->sk_receive_queue)) {
		queue_size_add(-1);
		kfree_skb(buf);
	}
}

// filter_rcv sets the cursor to the start of the data and only recv_stream_locked moves it, so a
// difference means some bytes already reached the reader. Such messages are freed rather than
// returned to the sender.
bool partly_read(skbuff* buf) { return TIPC_SKB_CB(buf)->handle != msg_data(buf_msg(buf)); }

// The limit grows with importance. With base 2500, low importance is refused from 2500 messages,
// medium from 5000 and high from 250000; a connected message gets four times as much, so low
// becomes 10000. Any other importance is never refused.
int queue_overloaded(u32 queue_size, u32 base, tipc_msg* msg)
{
	u32 imp = msg_importance(msg);
	u32 threshold;
	if (imp == TIPC_LOW_IMPORTANCE)
		threshold = base;
	else if (imp == TIPC_MEDIUM_IMPORTANCE)
		threshold = base * 2;
	else if (imp == TIPC_HIGH_IMPORTANCE)
		threshold = base * 100;
	else
		return 0;
	if (msg_connected(msg))
		threshold *= 4;
	return queue_size >= threshold;
}

// Decides whether a message may join the socket's queue: 0, or the error
// code to return it with.
u32 filter_rcv(sock* sk, skbuff* buf)
{
	socket* so = sk->sk_socket;
	tipc_msg* msg = buf_msg(buf);
	if (!so)
		return TIPC_ERR_NO_PORT;
	u32 recv_q_len = skb_queue_len(&sk->sk_receive_queue);
	// Connectionless sockets refuse only messages belonging to a connection; the other states
	// below refuse multicasts first and then match the message to the stage of the connection.
	if (so->state == SS_READY) {
		if (msg_connected(msg))
			return TIPC_ERR_NO_PORT;
	} else {
		if (msg_is_mcast(msg))
			return TIPC_ERR_NO_PORT;
		if (so->state == SS_CONNECTED) {
			if (!msg_connected(msg))
				return TIPC_ERR_NO_PORT;
		} else if (so->state == SS_CONNECTING) {
			// The peer's answer arrives as a connected message, while a returned connection
			// request is not connected but carries an error code. Both must get in, or
			// connect_locked would wait until its timeout.
			if (!msg_connected(msg) && msg_errcode(msg) == TIPC_OK)
				return TIPC_ERR_NO_PORT;
		} else if (so->state == SS_LISTENING || so->state == SS_UNCONNECTED) {
			// Only messages that could open a connection are taken. An unconnected socket queues
			// them too; they are sent back when it starts connecting itself.
			if (msg_connected(msg) || msg_errcode(msg))
				return TIPC_ERR_NO_PORT;
		} else {
			// A disconnecting socket ends here, so nothing joins its queue after the state change.
			return TIPC_ERR_NO_PORT;
		}
	}
	// No threshold in queue_overloaded lies below its base, so the comparison with the base skips
	// the importance test in the common case without changing the result.
	if (queue_size() >= OVERLOAD_LIMIT_BASE && queue_overloaded(queue_size(), OVERLOAD_LIMIT_BASE, msg))
		return TIPC_ERR_OVERLOAD;
	if (recv_q_len >= OVERLOAD_LIMIT_BASE / 2 && queue_overloaded(recv_q_len, OVERLOAD_LIMIT_BASE / 2, msg))
		return TIPC_ERR_OVERLOAD;
	// The cursor has to be in place before the message is queued, since partly_read and
	// recv_stream_locked rely on it.
	TIPC_SKB_CB(buf)->handle = msg_data(msg);
	queue_size_add(1);
	skb_queue_tail(&sk->sk_receive_queue, buf);
	// The error message stays queued for the reader to find, but the connection ends now: the
	// state change stops further messages and the port is disconnected if it still exists.
	if (msg_errcode(msg) && so->state == SS_CONNECTED) {
		so->state = SS_DISCONNECTING;
		if (tipc_port* p = tipc_sk_port(sk))
			tipc_disconnect_port(p);
	}
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		wake_up_interruptible_all(sk->sk_sleep);
	return TIPC_OK;
}

// Runs for messages that dispatch parked. Their delivery was already answered with TIPC_OK, so a
// refusal has to be sent back from here instead of being returned.
int backlog_rcv(sock* sk, skbuff* buf)
{
	if (u32 res = filter_rcv(sk, buf))
		tipc_reject_msg(buf, res);
	return 0;
}

// The port's dispatcher: called with the port locked.
u32 dispatch(tipc_port* tport, skbuff* buf)
{
	sock* sk = static_cast<sock*>(tport->usr_handle);
	// Ownership is tested and the backlog extended under the same spinlock, so a message cannot be
	// parked unnoticed while the owner is letting go.
	spin_guard g(&sk->sk_lock.slock);
	if (!sk->sk_lock.owned)
		return filter_rcv(sk, buf);
	// A process owns the socket: the message waits for its release.
	buf->next = nullptr;
	if (sk->sk_backlog.tail)
		sk->sk_backlog.tail->next = buf;
	else
		sk->sk_backlog.head = buf;
	sk->sk_backlog.tail = buf;
	return TIPC_OK;
}

// Readers, senders and connecting callers share this one wait queue; each woken sleeper tests its
// own condition again in sock_wait.
void wakeup(tipc_port* tport)
{
	sock* sk = static_cast<sock*>(tport->usr_handle);
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		wake_up_interruptible_all(sk->sk_sleep);
}

int tipc_sock_create(net_namespace* net, socket* so, int protocol)
{
	if (net != &init_net)
		return -EAFNOSUPPORT;
	if (protocol != 0)
		return -EPROTONOSUPPORT;
	socket_state state;
	const socket_ops* ops;
	switch (so->type) {
	case SOCK_STREAM:
		ops = &stream_ops;
		state = SS_UNCONNECTED;
		break;
	case SOCK_SEQPACKET:
		ops = &packet_ops;
		state = SS_UNCONNECTED;
		break;
	case SOCK_DGRAM:
	case SOCK_RDM:
		ops = &msg_ops;
		state = SS_READY;
		break;
	default:
		return -EPROTOTYPE;
	}
	sock* sk = sk_alloc(net, AF_TIPC, GFP_KERNEL, &tipc_proto);
	if (!sk)
		return -ENOMEM;
	tipc_port* tp = tipc_createport_raw(sk, dispatch, wakeup, TIPC_LOW_IMPORTANCE);
	if (!tp) {
		sk_free(sk);
		return -ENOMEM;
	}
	// Kept because the pointer is not used once the port is unlocked; the option calls below go by
	// reference.
	u32 ref = tp->ref;
	tipc_sk(sk)->p = tp;
	so->ops = ops;
	so->state = state;
	// The port is still locked here, and dispatch runs with the port locked, so no message can
	// reach the sock before its queue, lock and backlog handler are set up.
	sock_init_data(so, sk);
	// In this code the receive timeout bounds only the wait in connect_locked; receiving waits
	// without a limit. TIPC_CONN_TIMEOUT changes the same field.
	sk->sk_rcvtimeo = msecs_to_jiffies(CONN_TIMEOUT_DEFAULT);
	sk->sk_backlog_rcv = backlog_rcv;
	tipc_port_unlock(tp);
	if (state == SS_READY) {
		// Both connectionless types give up having undeliverable messages returned; only
		// SOCK_DGRAM also allows its messages to be dropped on the way.
		tipc_set_portunreturnable(ref, 1);
		if (so->type == SOCK_DGRAM)
			tipc_set_portunreliable(ref, 1);
	}
	__atomic_add_fetch(&tipc_user_count, 1, __ATOMIC_RELAXED);
	return 0;
}

int tipc_sock_release(socket* so)
{
	sock* sk = so->sk;
	if (!sk)
		return 0;
	tipc_port* tport = tipc_sk_port(sk);
	u32 ref = tport->ref;
	sock_guard lock(sk);
	// Unread messages go back to their senders; a connection is broken
	// at the first of them.
	while (so->state != SS_DISCONNECTING) {
		skbuff* buf = skb_dequeue(&sk->sk_receive_queue);
		if (!buf)
			break;
		queue_size_add(-1);
		if (partly_read(buf)) {
			kfree_skb(buf);
			continue;
		}
		// Changing the state ends the loop after this message, which is still rejected below. What
		// remains queued is discarded after the port is deleted. A connectionless socket stays in
		// SS_READY and returns all its wholly unread messages.
		if (so->state == SS_CONNECTING || so->state == SS_CONNECTED) {
			so->state = SS_DISCONNECTING;
			tipc_disconnect(ref);
		}
		tipc_reject_msg(buf, TIPC_ERR_NO_PORT);
	}
	int res = tipc_deleteport(ref);
	// Cleared under the socket lock, so filter_rcv run from the backlog at unlock sees null and
	// not a deleted port.
	tipc_sk(sk)->p = nullptr;
	discard_rx_queue(sk);
	so->state = SS_DISCONNECTING;
	lock.unlock();
	discard_rx_queue(sk);
	sock_orphan(sk);
	so->sk = nullptr;
	sock_put(sk);
	__atomic_sub_fetch(&tipc_user_count, 1, __ATOMIC_RELAXED);
	return res;
}

int tipc_sock_bind(socket* so, void* uaddr, int uaddr_len)
{
	sock* sk = so->sk;
	u32 ref = tipc_sk_port(sk)->ref;
	// An empty address withdraws without naming a sequence.
	if (!uaddr_len)
		return tipc_withdraw(ref, 0, nullptr);
	if (uaddr_len < static_cast<int>(sizeof(sockaddr_tipc)))
		return -EINVAL;
	auto* addr = static_cast<sockaddr_tipc*>(uaddr);
	if (addr->family != AF_TIPC)
		return -EAFNOSUPPORT;
	tipc_name_seq seq = addr->addr.nameseq;
	// A single name is published as a range of one: instance 5 becomes lower 5 and upper 5.
	if (addr->addrtype == TIPC_ADDR_NAME)
		seq.upper = seq.lower;
	else if (addr->addrtype != TIPC_ADDR_NAMESEQ)
		return -EAFNOSUPPORT;
	sock_guard lock(sk);
	// The sign of the scope selects the action: 2 publishes with scope 2, -2 withdraws with scope
	// 2, and 0 also withdraws.
	int res = addr->scope > 0 ? tipc_publish(ref, addr->scope, &seq) : tipc_withdraw(ref, -addr->scope, &seq);
	return res;
}

int tipc_sock_get_name(socket* so, void* uaddr, int* uaddr_len, int peer)
{
	auto* addr = static_cast<sockaddr_tipc*>(uaddr);
	tipc_sock* ts = tipc_sk(so->sk);
	memset(addr, 0, sizeof(*addr));
	if (peer) {
		// With peer equal to 2 the name can still be read after the connection has ended; other
		// non-zero values need a live connection.
		if (so->state != SS_CONNECTED && (peer != 2 || so->state != SS_DISCONNECTING))
			return -ENOTCONN;
		addr->addr.id = ts->peer_name;
	} else {
		tipc_ownidentity(ts->p->ref, &addr->addr.id);
	}
	*uaddr_len = sizeof(*addr);
	addr->addrtype = TIPC_ADDR_ID;
	addr->family = AF_TIPC;
	addr->scope = 0;
	return 0;
}

unsigned tipc_sock_poll(file* f, socket* so, poll_hook* wait)
{
	sock* sk = so->sk;
	poll_wait(f, sk->sk_sleep, wait);
	unsigned mask = 0;
	// Unconnected and disconnecting sockets count as readable because a receive on them returns at
	// once, with a queued message or -ENOTCONN, and does not block.
	if (!skb_queue_empty(&sk->sk_receive_queue) || so->state == SS_UNCONNECTED || so->state == SS_DISCONNECTING)
		mask = POLLRDNORM | POLLIN;
	if (so->state == SS_DISCONNECTING)
		mask |= POLLHUP;
	else
		mask |= POLLOUT;
	return mask;
}

size_t iov_total(const msghdr* m)
{
	size_t n = 0;
	for (size_t i = 0; i < m->msg_iovlen; i++)
		n += m->msg_iov[i].iov_len;
	return n;
}

// Names of TIPC's own services are open only as far as their users may go.
int dest_name_check(const sockaddr_tipc* dest, const msghdr* m)
{
	// Types from TIPC_RESERVED_TYPES up and the topology service are open to everyone. Of the
	// remaining types only the configuration service can be reached, and its message header
	// decides whether CAP_NET_ADMIN is needed.
	u32 type = dest->addr.name.name.type;
	if (type >= TIPC_RESERVED_TYPES || type == TIPC_TOP_SRV)
		return 0;
	if (type != TIPC_CFG_SRV)
		return -EACCES;
	tipc_cfg_msg_hdr hdr;
	if (iov_total(m) < sizeof(hdr) || memcpy_fromiovecend(reinterpret_cast<unsigned char*>(&hdr), m->msg_iov, 0,
		sizeof(hdr)))
		return -EFAULT;
	// The type is in network byte order. A converted value of 0x4001 has one of the two top bits
	// set and needs the capability; 0x0001 does not.
	if ((ntohs(hdr.tcm_type) & 0xC000) && !capable(CAP_NET_ADMIN))
		return -EACCES;
	return 0;
}

// Called with the socket locked.
int send_msg_locked(socket* so, msghdr* m, size_t total_len)
{
	sock* sk = so->sk;
	tipc_port* tport = tipc_sk_port(sk);
	auto* dest = static_cast<sockaddr_tipc*>(m->msg_name);
	if (!dest)
		return -EDESTADDRREQ;
	if (m->msg_namelen < static_cast<int>(sizeof(*dest)) || dest->family != AF_TIPC)
		return -EINVAL;
	bool needs_conn = so->state != SS_READY;
	// On a connection-oriented socket, sending to an address is the request to connect, so only an
	// unconnected socket may do it.
	if (needs_conn) {
		if (so->state == SS_LISTENING)
			return -EPIPE;
		if (so->state != SS_UNCONNECTED)
			return -EISCONN;
		// A port with published names cannot start a connection, and a stream may not carry data
		// in the connecting message.
		if (tport->published || (so->type == SOCK_STREAM && total_len))
			return -EOPNOTSUPP;
		// Remembered because connection messages carry no name; anc_data_recv reports this one as
		// their destination.
		if (dest->addrtype == TIPC_ADDR_NAME) {
			tport->conn_type = dest->addr.name.name.type;
			tport->conn_instance = dest->addr.name.name.instance;
		}
		// Empties the queue of messages taken while unconnected, so that the next one to arrive
		// can be read by auto_connect as the answer to this request.
		reject_rx_queue(sk);
	}
	u32 ref = tport->ref;
	for (;;) {
		int res;
		if (dest->addrtype == TIPC_ADDR_NAME) {
			if ((res = dest_name_check(dest, m)))
				return res;
			res = tipc_send2name(ref, &dest->addr.name.name, dest->addr.name.domain, m->msg_iovlen, m->msg_iov);
		} else if (dest->addrtype == TIPC_ADDR_ID) {
			res = tipc_send2port(ref, &dest->addr.id, m->msg_iovlen, m->msg_iov);
		} else if (dest->addrtype == TIPC_ADDR_MCAST) {
			if (needs_conn)
				return -EOPNOTSUPP;
			if ((res = dest_name_check(dest, m)))
				return res;
			res = tipc_multicast(ref, &dest->addr.nameseq, 0, m->msg_iovlen, m->msg_iov);
		} else {
			return -EINVAL;
		}
		if (res != -EAGAIN) {
			// Only a successful send starts the connection; after an error the socket stays
			// unconnected and the caller may try again.
			if (needs_conn && res >= 0)
				so->state = SS_CONNECTING;
			return res;
		}
		// -EAGAIN from the port layer means congestion: a non-blocking caller gets it back, others
		// sleep until the port clears and then send again.
		if (m->msg_flags & MSG_DONTWAIT)
			return -EAGAIN;
		if ((res = sock_wait_forever(sk, [&] { return !tport->congested; })))
			return res;
	}
}

int send_packet_locked(socket* so, msghdr* m, size_t total_len)
{
	// A destination address means an implicit connect, or an error if the socket's state does not
	// allow one.
	if (m->msg_name)
		return send_msg_locked(so, m, total_len);
	sock* sk = so->sk;
	tipc_port* tport = tipc_sk_port(sk);
	for (;;) {
		// Tested on every round, since the connection may have ended while the lock was released
		// for the wait.
		if (so->state != SS_CONNECTED)
			return so->state == SS_DISCONNECTING ? -EPIPE : -ENOTCONN;
		int res = tipc_send(tport->ref, m->msg_iovlen, m->msg_iov);
		if (res != -EAGAIN)
			return res;
		if (m->msg_flags & MSG_DONTWAIT)
			return -EAGAIN;
		// A lost connection ends the wait too; otherwise a sender could sleep on a congested port
		// that will never clear. The state test above then picks the error.
		if ((res = sock_wait_forever(sk, [&] { return !tport->congested || !tport->connected; })))
			return res;
	}
}

int tipc_sock_send_msg(kiocb*, socket* so, msghdr* m, size_t total_len)
{
	sock_guard lock(so->sk);
	int res = send_msg_locked(so, m, total_len);
	return res;
}

int tipc_sock_send_packet(kiocb*, socket* so, msghdr* m, size_t total_len)
{
	sock_guard lock(so->sk);
	int res = send_packet_locked(so, m, total_len);
	return res;
}

int send_stream_locked(socket* so, msghdr* m, size_t total_len)
{
	tipc_port* tport = tipc_sk_port(so->sk);
	if (so->state != SS_CONNECTED) {
		if (so->state == SS_UNCONNECTED)
			return send_packet_locked(so, m, total_len);
		return so->state == SS_DISCONNECTING ? -EPIPE : -ENOTCONN;
	}
	if (m->msg_name)
		return -EISCONN;
	// A private header with a single iovec describes one chunk at a time, leaving the caller's
	// header and iovecs unchanged. The copied flags keep MSG_DONTWAIT in force for the chunks.
	iovec my_iov;
	msghdr my_msg = *m;
	my_msg.msg_iov = &my_iov;
	my_msg.msg_iovlen = 1;
	my_msg.msg_name = nullptr;
	my_msg.msg_namelen = 0;
	u32 hdr_size = msg_hdr_sz(&tport->phdr);
	int bytes_sent = 0;
	for (size_t i = 0; i < m->msg_iovlen; i++) {
		user_ptr<char> curr_start = m->msg_iov[i].at(0);
		size_t curr_left = m->msg_iov[i].iov_len;
		while (curr_left) {
			// The chunk is sized so that header and data fit one packet. With max_pkt 1500 and a
			// header of 24 bytes, 4000 bytes go out as 1476, 1476 and 1048.
			u32 bytes_to_send = tport->max_pkt - hdr_size;
			if (bytes_to_send > TIPC_MAX_USER_MSG_SIZE)
				bytes_to_send = TIPC_MAX_USER_MSG_SIZE;
			if (curr_left < bytes_to_send)
				bytes_to_send = curr_left;
			my_iov.iov_base = curr_start;
			my_iov.iov_len = bytes_to_send;
			int res = send_packet_locked(so, &my_msg, 0);
			// Bytes already sent take precedence over the error, so the caller knows where to
			// resume; the error is returned only if nothing went out.
			if (res < 0)
				return bytes_sent ? bytes_sent : res;
			curr_left -= bytes_to_send;
			curr_start += bytes_to_send;
			bytes_sent += bytes_to_send;
		}
	}
	return bytes_sent;
}

int tipc_sock_send_stream(kiocb*, socket* so, msghdr* m, size_t total_len)
{
	sock_guard lock(so->sk);
	int res = send_stream_locked(so, m, total_len);
	return res;
}

// Finishes a connect from the first message queued in SS_CONNECTING. An error code there means
// refusal. Otherwise its sender becomes the peer and its importance is taken over by the port. The
// message itself is left on the queue for the caller to deal with.
int auto_connect(socket* so, tipc_msg* msg)
{
	tipc_sock* ts = tipc_sk(so->sk);
	if (msg_errcode(msg)) {
		so->state = SS_DISCONNECTING;
		return -ECONNREFUSED;
	}
	ts->peer_name.ref = msg_origport(msg);
	ts->peer_name.node = msg_orignode(msg);
	tipc_connect2port(ts->p->ref, &ts->peer_name);
	tipc_set_portimportance(ts->p->ref, msg_importance(msg));
	so->state = SS_CONNECTED;
	return 0;
}

void set_orig_addr(msghdr* m, tipc_msg* msg)
{
	auto* addr = static_cast<sockaddr_tipc*>(m->msg_name);
	if (!addr)
		return;
	addr->family = AF_TIPC;
	addr->addrtype = TIPC_ADDR_ID;
	addr->scope = 0;
	addr->addr.id.ref = msg_origport(msg);
	addr->addr.id.node = msg_orignode(msg);
	addr->addr.name.domain = 0;
	m->msg_namelen = sizeof(*addr);
}

int anc_data_recv(msghdr* m, tipc_msg* msg, tipc_port* tport)
{
	// Without a control buffer there is nowhere to put the records, and that is not an error.
	if (!m->msg_controllen)
		return 0;
	u32 anc_data[3];
	// A returned message yields its error code and data size (two u32, 8 bytes) and then, if there
	// is any, the returned data as a second record.
	if (u32 err = msg_errcode(msg)) {
		anc_data[0] = err;
		anc_data[1] = msg_data_sz(msg);
		if (int res = put_cmsg(m, SOL_TIPC, TIPC_ERRINFO, 8, anc_data))
			return res;
		if (anc_data[1])
			if (int res = put_cmsg(m, SOL_TIPC, TIPC_RETDATA, anc_data[1], msg_data(msg)))
				return res;
	}
	bool has_name;
	// Messages other than data messages are treated as direct ones, so no name is read from them.
	switch (msg_isdata(msg) ? msg_type(msg) : TIPC_DIRECT_MSG) {
	case TIPC_NAMED_MSG:
		has_name = true;
		anc_data[0] = msg_nametype(msg);
		// A plain name is reported as a range with equal bounds, giving the same three-word record
		// as a multicast.
		anc_data[1] = anc_data[2] = msg_namelower(msg);
		break;
	case TIPC_MCAST_MSG:
		has_name = true;
		anc_data[0] = msg_nametype(msg);
		anc_data[1] = msg_namelower(msg);
		anc_data[2] = msg_nameupper(msg);
		break;
	case TIPC_CONN_MSG:
		// Type 0 means the connection was made without a name, so no record is written.
		has_name = tport->conn_type != 0;
		anc_data[0] = tport->conn_type;
		anc_data[1] = anc_data[2] = tport->conn_instance;
		break;
	default:
		has_name = false;
	}
	if (has_name)
		if (int res = put_cmsg(m, SOL_TIPC, TIPC_DESTNAME, 12, anc_data))
			return res;
	return 0;
}

// Waits for a message; 0 when one is queued.
int wait_for_message(socket* so, unsigned flags)
{
	sock* sk = so->sk;
	// The queue is looked at before the state, so messages that arrived before a disconnect can
	// still be read; -ENOTCONN comes only once the queue is empty.
	while (skb_queue_empty(&sk->sk_receive_queue)) {
		if (so->state == SS_DISCONNECTING)
			return -ENOTCONN;
		if (flags & MSG_DONTWAIT)
			return -EAGAIN;
		if (int res = sock_wait_forever(sk, [&] {
				return !skb_queue_empty(&sk->sk_receive_queue) || so->state == SS_DISCONNECTING;
			}))
			return res;
	}
	return 0;
}

void count_unacked(socket* so, tipc_port* tport)
{
	// Counts messages, not bytes, and only those consumed: the callers skip it for a peek.
	// Connectionless sockets have no such window.
	if (so->state != SS_READY && ++tport->conn_unacked >= TIPC_FLOW_CONTROL_WIN)
		tipc_acknowledge(tport->ref, tport->conn_unacked);
}

int recv_msg_locked(socket* so, msghdr* m, size_t buf_len, unsigned flags)
{
	sock* sk = so->sk;
	tipc_port* tport = tipc_sk_port(sk);
	if (so->state == SS_UNCONNECTED)
		return -ENOTCONN;
	for (;;) {
		if (int res = wait_for_message(so, flags))
			return res;
		skbuff* buf = skb_peek(&sk->sk_receive_queue);
		tipc_msg* msg = buf_msg(buf);
		u32 sz = msg_data_sz(msg);
		u32 err = msg_errcode(msg);
		// The first receive after an implicit connect completes it here; a refusal is returned and
		// its message stays queued.
		if (so->state == SS_CONNECTING)
			if (int res = auto_connect(so, msg))
				return res;
		// An empty message without an error carries nothing for the user, such as the reply
		// accept_locked sends, so it is dropped and the wait goes on.
		if (!sz && !err) {
			advance_queue(sk);
			continue;
		}
		set_orig_addr(m, msg);
		if (int res = anc_data_recv(m, msg, tport))
			return res;
		int res;
		if (!err) {
			// Message boundaries are kept: reading a message of 100 bytes into 60 returns 60 with
			// MSG_TRUNC, and the other 40 are freed with the message.
			if (buf_len < sz) {
				sz = buf_len;
				m->msg_flags |= MSG_TRUNC;
			}
			if (memcpy_toiovec(m->msg_iov, msg_data(msg), sz))
				return -EFAULT;
			res = sz;
		} else {
			// An error message reads as 0 on a connectionless socket, after an orderly shutdown,
			// or when the caller has control space; otherwise it becomes -ECONNRESET.
			res = so->state == SS_READY || err == TIPC_CONN_SHUTDOWN || m->msg_controllen ? 0 : -ECONNRESET;
		}
		// Reached only after a successful copy, so a failure above leaves the message queued for
		// another attempt.
		if (!(flags & MSG_PEEK)) {
			count_unacked(so, tport);
			advance_queue(sk);
		}
		return res;
	}
}

int tipc_sock_recv_msg(kiocb*, socket* so, msghdr* m, size_t buf_len, int flags)
{
	if (m->msg_iovlen != 1)
		return -EOPNOTSUPP;
	if (!buf_len)
		return -EINVAL;
	sock_guard lock(so->sk);
	int res = recv_msg_locked(so, m, buf_len, flags);
	return res;
}

int recv_stream_locked(socket* so, msghdr* m, size_t buf_len, unsigned flags)
{
	sock* sk = so->sk;
	tipc_port* tport = tipc_sk_port(sk);
	if (so->state == SS_UNCONNECTED || so->state == SS_CONNECTING)
		return -ENOTCONN;
	size_t sz_copied = 0;
	int res = 0;
	for (;;) {
		if ((res = wait_for_message(so, flags)))
			break;
		skbuff* buf = skb_peek(&sk->sk_receive_queue);
		tipc_msg* msg = buf_msg(buf);
		u32 sz = msg_data_sz(msg);
		u32 err = msg_errcode(msg);
		if (!sz && !err) {
			advance_queue(sk);
			continue;
		}
		// Address and ancillary data describe the first message only, though later ones may add
		// bytes to the same read.
		if (!sz_copied) {
			set_orig_addr(m, msg);
			if ((res = anc_data_recv(m, msg, tport)))
				break;
		}
		if (!err) {
			unsigned char* crs = TIPC_SKB_CB(buf)->handle;
			// Counts from the cursor to the end of the message. With 1000 data bytes and a buffer
			// of 300, the first read takes 300 and moves the cursor; the next finds 700 left.
			size_t left = reinterpret_cast<unsigned char*>(msg) + msg_size(msg) - crs;
			size_t needed = buf_len - sz_copied;
			size_t to_copy = left < needed ? left : needed;
			// The same iovec is passed for each message with no offset, so the loop relies on
			// memcpy_toiovec advancing it past the bytes written.
			if (memcpy_toiovec(m->msg_iov, crs, to_copy)) {
				res = -EFAULT;
				break;
			}
			sz_copied += to_copy;
			if (to_copy < left) {
				if (!(flags & MSG_PEEK))
					TIPC_SKB_CB(buf)->handle = crs + to_copy;
				break;
			}
		} else {
			// The error message stays queued behind the data already copied, and the next call
			// reports it.
			if (sz_copied)
				break;
			res = err == TIPC_CONN_SHUTDOWN || m->msg_controllen ? 0 : -ECONNRESET;
		}
		if (!(flags & MSG_PEEK)) {
			count_unacked(so, tport);
			advance_queue(sk);
		}
		// Goes on while there is room and either more is queued or MSG_WAITALL asks for a full
		// buffer. A peek stops after one message, because the head is not removed and would be
		// copied again.
		if (sz_copied < buf_len && (!skb_queue_empty(&sk->sk_receive_queue) || (flags & MSG_WAITALL)) &&
			!(flags & MSG_PEEK) && !err)
			continue;
		break;
	}
	// Copied bytes win over whatever ended the loop, including an empty queue or a signal.
	return sz_copied ? static_cast<int>(sz_copied) : res;
}

int tipc_sock_recv_stream(kiocb*, socket* so, msghdr* m, size_t buf_len, int flags)
{
	if (m->msg_iovlen != 1)
		return -EOPNOTSUPP;
	if (!buf_len)
		return -EINVAL;
	sock_guard lock(so->sk);
	int res = recv_stream_locked(so, m, buf_len, flags);
	return res;
}

int connect_locked(socket* so, sockaddr_tipc* dst, int destlen, int flags)
{
	sock* sk = so->sk;
	if (so->state == SS_READY)
		return -EOPNOTSUPP;
	if (flags & O_NONBLOCK)
		return -EAGAIN;
	if (so->state == SS_LISTENING)
		return -EOPNOTSUPP;
	if (so->state == SS_CONNECTING)
		return -EALREADY;
	if (so->state != SS_UNCONNECTED)
		return -EISCONN;
	if (destlen >= 3 && dst->addrtype == TIPC_ADDR_MCAST)
		return -EINVAL;
	reject_rx_queue(sk);
	msghdr m = {};
	m.msg_name = dst;
	m.msg_namelen = destlen;
	// An empty message serves as the connection request and moves the socket to SS_CONNECTING.
	int res = send_msg_locked(so, &m, 0);
	if (res < 0)
		return res;
	long r = sock_wait(sk, [&] { return !skb_queue_empty(&sk->sk_receive_queue) || so->state != SS_CONNECTING; },
		sk->sk_rcvtimeo);
	if (r > 0) {
		if (skbuff* buf = skb_peek(&sk->sk_receive_queue)) {
			tipc_msg* msg = buf_msg(buf);
			res = auto_connect(so, msg);
			// An empty answer has done its work and is consumed; one with data stays for the first
			// receive.
			if (!res && !msg_data_sz(msg))
				advance_queue(sk);
			return res;
		}
		// The state changed with nothing queued: either another caller received the answer and
		// completed the connection, or the attempt ended.
		return so->state == SS_CONNECTED ? -EISCONN : -ECONNREFUSED;
	}
	// After a timeout or signal the socket is given up, so a late answer is refused by filter_rcv
	// and a new connect on it fails.
	so->state = SS_DISCONNECTING;
	return r == 0 ? -ETIMEDOUT : static_cast<int>(r);
}

int tipc_sock_connect(socket* so, void* dest, int destlen, int flags)
{
	sock_guard lock(so->sk);
	int res = connect_locked(so, static_cast<sockaddr_tipc*>(dest), destlen, flags);
	return res;
}

int tipc_sock_listen(socket* so, int)
{
	sock_guard lock(so->sk);
	int res = 0;
	if (so->state == SS_READY)
		res = -EOPNOTSUPP;
	else if (so->state != SS_UNCONNECTED)
		res = -EINVAL;
	else
		so->state = SS_LISTENING;
	return res;
}

int accept_locked(socket* so, socket* newsock, int flags)
{
	sock* sk = so->sk;
	if (so->state == SS_READY)
		return -EOPNOTSUPP;
	if (so->state != SS_LISTENING)
		return -EINVAL;
	while (skb_queue_empty(&sk->sk_receive_queue)) {
		if (flags & O_NONBLOCK)
			return -EAGAIN;
		if (int res = sock_wait_forever(sk, [&] { return !skb_queue_empty(&sk->sk_receive_queue); }))
			return res;
	}
	// Only peeked at, so the request stays queued if creating the new socket fails.
	skbuff* buf = skb_peek(&sk->sk_receive_queue);
	if (int res = tipc_sock_create(sock_net(sk), newsock, 0))
		return res;
	sock* new_sk = newsock->sk;
	tipc_sock* new_ts = tipc_sk(new_sk);
	tipc_port* new_tport = new_ts->p;
	tipc_msg* msg = buf_msg(buf);
	sock_guard lock(new_sk);
	// The new port exists before it is connected and may already have taken messages as an
	// unconnected socket; they must not be mistaken for the peer's data.
	reject_rx_queue(new_sk);
	new_ts->peer_name.ref = msg_origport(msg);
	new_ts->peer_name.node = msg_orignode(msg);
	tipc_connect2port(new_tport->ref, &new_ts->peer_name);
	newsock->state = SS_CONNECTED;
	tipc_set_portimportance(new_tport->ref, msg_importance(msg));
	if (msg_named(msg)) {
		new_tport->conn_type = msg_nametype(msg);
		new_tport->conn_instance = msg_nameinst(msg);
	}
	if (!msg_data_sz(msg)) {
		// An empty first message is answered, which completes the
		// connector's connect.
		advance_queue(sk);
		msghdr m = {};
		(void)send_packet_locked(newsock, &m, 0);
	} else {
		// Moved without touching the queue counter, since the message is still queued, only on
		// another socket. It becomes the first thing the new socket reads.
		skb_unlink(buf, &sk->sk_receive_queue);
		skb_queue_head(&new_sk->sk_receive_queue, buf);
	}
	return 0;
}

int tipc_sock_accept(socket* so, socket* newsock, int flags)
{
	sock_guard lock(so->sk);
	int res = accept_locked(so, newsock, flags);
	return res;
}

int tipc_sock_shutdown(socket* so, int how)
{
	// 2 is SHUT_RDWR; closing a single direction is not supported.
	if (how != 2)
		return -EINVAL;
	sock* sk = so->sk;
	tipc_port* tport = tipc_sk_port(sk);
	sock_guard lock(sk);
	int res = 0;
	switch (so->state) {
	case SS_CONNECTING:
	case SS_CONNECTED: {
		skbuff* buf;
		while ((buf = skb_dequeue(&sk->sk_receive_queue))) {
			queue_size_add(-1);
			if (!partly_read(buf))
				break;
			kfree_skb(buf);
		}
		// A wholly unread message is sent back to tell the peer of the shutdown. If none was
		// found, tipc_shutdown does the telling.
		if (buf) {
			tipc_disconnect(tport->ref);
			tipc_reject_msg(buf, TIPC_CONN_SHUTDOWN);
		} else {
			tipc_shutdown(tport->ref);
		}
		so->state = SS_DISCONNECTING;
		[[fallthrough]];
	}
	case SS_DISCONNECTING:
		discard_rx_queue(sk);
		// Sleepers in the receive and send paths wake, see SS_DISCONNECTING and return.
		if (sk->sk_sleep)
			wake_up_interruptible_all(sk->sk_sleep);
		break;
	default:
		res = -ENOTCONN;
	}
	return res;
}

int tipc_sock_setsockopt(socket* so, int lvl, int opt, user_ptr<char> ov, int ol)
{
	sock* sk = so->sk;
	// TCP-level options on a stream are accepted and ignored; tipc_sock_getsockopt answers them
	// with length 0.
	if (lvl == IPPROTO_TCP && so->type == SOCK_STREAM)
		return 0;
	if (lvl != SOL_TIPC)
		return -ENOPROTOOPT;
	if (ol < static_cast<int>(sizeof(u32)))
		return -EINVAL;
	u32 value;
	// Read before the socket is locked, so a page fault on user memory is not handled with the
	// lock held. Only the first four bytes count, even if more are given.
	if (copy_from_user(&value, ov, sizeof(value)))
		return -EFAULT;
	u32 ref = tipc_sk_port(sk)->ref;
	sock_guard lock(sk);
	int res = 0;
	switch (opt) {
	case TIPC_IMPORTANCE:
		res = tipc_set_portimportance(ref, value);
		break;
	case TIPC_SRC_DROPPABLE:
		// A stream must not lose data, so it cannot be made droppable; the other types can.
		res = so->type != SOCK_STREAM ? tipc_set_portunreliable(ref, value) : -ENOPROTOOPT;
		break;
	case TIPC_DEST_DROPPABLE:
		res = tipc_set_portunreturnable(ref, value);
		break;
	case TIPC_CONN_TIMEOUT:
		sk->sk_rcvtimeo = msecs_to_jiffies(value);
		break;
	default:
		res = -EINVAL;
	}
	return res;
}

int tipc_sock_getsockopt(socket* so, int lvl, int opt, user_ptr<char> ov, user_ptr<int> ol)
{
	sock* sk = so->sk;
	if (lvl == IPPROTO_TCP && so->type == SOCK_STREAM)
		return put_user(0, ol) ? -EFAULT : 0;
	if (lvl != SOL_TIPC)
		return -ENOPROTOOPT;
	int len;
	if (get_user(len, ol))
		return -EFAULT;
	u32 ref = tipc_sk_port(sk)->ref;
	unsigned value = 0;
	sock_guard lock(sk);
	int res = 0;
	switch (opt) {
	case TIPC_IMPORTANCE:
		res = tipc_portimportance(ref, &value);
		break;
	case TIPC_SRC_DROPPABLE:
		res = tipc_portunreliable(ref, &value);
		break;
	case TIPC_DEST_DROPPABLE:
		res = tipc_portunreturnable(ref, &value);
		break;
	case TIPC_CONN_TIMEOUT:
		value = jiffies_to_msecs(sk->sk_rcvtimeo);
		break;
	default:
		res = -EINVAL;
	}
	// The value is already in a local variable, so the lock is not held while user memory is
	// written.
	lock.unlock();
	if (res)
		return res;
	if (len < static_cast<int>(sizeof(value)))
		return -EINVAL;
	// The length back first, then the bytes, as on every other level: a
	// length that cannot be written leaves the caller's buffer untouched.
	return sockopt_answer(ov, ol, len, &value, sizeof(value));
}

using sendmsg_fn = int (*)(kiocb*, socket*, msghdr*, size_t);
using recvmsg_fn = int (*)(kiocb*, socket*, msghdr*, size_t, int);

// The three tables differ only in their send and receive operations.
constexpr socket_ops make_ops(sendmsg_fn send, recvmsg_fn recv)
{
	return socket_ops{
		.family = AF_TIPC,
		.owner = nullptr,
		.release = tipc_sock_release,
		.bind = tipc_sock_bind,
		.connect = tipc_sock_connect,
		.socketpair = sock_no_socketpair,
		.accept = tipc_sock_accept,
		.getname = tipc_sock_get_name,
		.poll = tipc_sock_poll,
		.ioctl = sock_no_ioctl,
		.compat_ioctl = nullptr,
		.listen = tipc_sock_listen,
		.shutdown = tipc_sock_shutdown,
		.setsockopt = tipc_sock_setsockopt,
		.getsockopt = tipc_sock_getsockopt,
		.compat_setsockopt = nullptr,
		.compat_getsockopt = nullptr,
		.sendmsg = send,
		.recvmsg = recv,
		.mmap = sock_no_mmap,
		.sendpage = sock_no_sendpage,
		.splice_read = nullptr,
	};
}

const socket_ops msg_ops = make_ops(tipc_sock_send_msg, tipc_sock_recv_msg);
// Sequenced packets share the receive side of datagrams, which keeps message boundaries; only
// streams join messages together.
const socket_ops packet_ops = make_ops(tipc_sock_send_packet, tipc_sock_recv_msg);
const socket_ops stream_ops = make_ops(tipc_sock_send_stream, tipc_sock_recv_stream);

const sock_family tipc_family_ops = {
	.family = AF_TIPC,
	.create = tipc_sock_create,
	.owner = nullptr,
};

} // namespace

int tipc_socket_init()
{
	if (proto_register(&tipc_proto, 1)) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Failed to register TIPC protocol type\n");
		return -ENOMEM;
	}
	if (int res = sock_register(&tipc_family_ops)) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Failed to register TIPC socket type\n");
		// Undoes the first registration, so a failed start leaves nothing registered.
		proto_unregister(&tipc_proto);
		return res;
	}
	// Set only after both registrations succeed; tipc_socket_stop tests it, so it does nothing
	// after a failed start or when called twice.
	sockets_enabled = 1;
	return 0;
}

void tipc_socket_stop()
{
	if (!sockets_enabled)
		return;
	sockets_enabled = 0;
	// The family goes first, in reverse order of registration, so that no new socket can be
	// created from a protocol already removed.
	sock_unregister(AF_TIPC);
	proto_unregister(&tipc_proto);
}
