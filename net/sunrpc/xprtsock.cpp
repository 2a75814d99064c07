// The RPC client's socket transports over UDP and TCP: socket creation
// and binding from a reserved port, connecting with back-off, sending a
// call as one datagram or one record-marked TCP record, steering replies
// by xid into their requests' buffers from the socket's data-ready
// callback (reassembling TCP record fragments), TCP state changes, the
// display strings, statistics and the transport tunables.
#include <zuvex/sunrpc/xprt.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/tcp.h>
#include <zuvex/net/udp.h>
#include <zuvex/net/sock.h>
#include <zuvex/net/socket.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/net/net_sysctl.h>
#include <zuvex/sysctl.h>
#include <zuvex/uio.h>

// Runs one RPC transport over a kernel socket, with both protocols sharing one structure, one
// setup path and one method table type. A connect method queues the worker, which binds a socket,
// swaps in its own callbacks and wakes the waiting tasks; later sends run in task context, while
// replies and state changes arrive through the callbacks. The callback lock ties a socket to its
// transport, and the transport lock guards request lookup and completion. The XPRT_* state bits
// order connecting, closing and reconnecting, so a connect worker must have finished before the
// transport is torn down.
unsigned xprt_udp_slot_table_entries = 16;
unsigned xprt_tcp_slot_table_entries = 16;
unsigned xprt_min_resvport = 665;
unsigned xprt_max_resvport = 1023;

// Maps a random number onto a starting port from min up to max - 1. With 665 and 1023 the width is
// 358, so r = 1000 gives 665 + 284 = 949. The maximum itself is reached only by the wrap in
// xs_next_srcport.
u16 xs_first_port_for(u16 min, u16 max, u16 r)
{
	// An empty range (or one the handlers refuse, max below min) has only
	// its minimum: a remainder of zero width would divide by zero.
	u16 width = static_cast<u16>(max - min);
	if (max <= min || width == 0)
		return min;
	return static_cast<u16>(min + r % width);
}

namespace {

// Times in ticks, 1000 to the second as the traces divide them. The reconnect delay doubles from
// its start value up to the cap: 3000, 6000, and so on to 192000, then 300000 instead of 384000.
constexpr unsigned long XS_UDP_CONN_TO = 5000, XS_TCP_CONN_TO = 60000, XS_BIND_TO = 60000,
	XS_UDP_REEST_TO = 2000, XS_TCP_INIT_REEST_TO = 3000, XS_MAX_REEST_TO = 300000;

const rpc_timeout_policy xs_udp_default_timeout = { 5000, 30000, 5000, 5, 0 };
const rpc_timeout_policy xs_tcp_default_timeout = { 60000, 60000, 0, 2, 0 };

// Record marking: bit 31 of a fragment header marks the record's last
// fragment, bits 0-30 give the fragment's length.
constexpr u32 RPC_LAST_STREAM_FRAGMENT = 0x80000000u, RPC_FRAGMENT_SIZE_MASK = 0x7fffffffu;

// TCP receive states (rcv_flags).  XS_TCP_OUT_OF_STEP is our own: after a
// fragment header too short to hold an xid the stream can no longer be
// parsed, and everything up to the reconnect is dropped.
constexpr unsigned long XS_LAST_FRAG = 0x1, XS_COPY_RECM = 0x2, XS_COPY_XID = 0x4, XS_COPY_DATA = 0x8,
	XS_TCP_OUT_OF_STEP = 0x10;

// The generic transport is embedded here, so the generic layer's pointer converts back with
// container_of and one kfree of this structure releases both.
struct rpc_sock_xprt {
	rpc_xprt xprt;
	// Set and cleared together with inet under the callback lock; both null means no socket is
	// attached. The transport owns the socket from attachment until xs_release_socket.
	socket* sock;
	struct sock* inet;
	delayed_work connect_worker;
	// Local address to bind to. It stays zero when the creator gave none, which binds to any local
	// address.
	alignas(4) u8 srcaddr[RPC_MAX_ADDRLEN];
	// Last port bound successfully, in host order, or 0 when the next bind has to choose one. It
	// outlives the socket, so a reconnect tries the same port first.
	u16 port;
	// Bytes wanted per request slot, headroom included; 0 leaves the socket's own buffer size
	// alone.
	size_t rcvsize, sndsize;
	// TCP receive state: the header and xid bytes as read, the bytes of
	// the current fragment consumed, its length, the reply bytes delivered
	// (counting the xid), and the XS_* state bits.
	u32 fraghdr, rcv_xid;
	// While a fragment header is being read, rcv_offset counts header bytes instead; it goes back
	// to 0 once the header is complete.
	u32 rcv_offset, reclen, copied;
	unsigned long rcv_flags;
	// The socket's own callbacks, meaningful only while inet is set, and put back before the
	// socket is released.
	void (*old_data_ready)(struct sock* sk, int bytes);
	void (*old_state_change)(struct sock* sk);
	void (*old_write_space)(struct sock* sk);
	void (*old_error_report)(struct sock* sk);
};

rpc_sock_xprt* sock_xprt(rpc_xprt* x) { return container_of(x, &rpc_sock_xprt::xprt); }
// The cast holds because xs_setup refuses any address family but AF_INET.
sockaddr_in* xs_addr_in(rpc_xprt* x) { return reinterpret_cast<sockaddr_in*>(x->addr); }

// The callback lock taken for writing with soft interrupts off.
class callback_write_guard {
public:
	explicit callback_write_guard(sock* sk) : g_(&sk->sk_callback_lock) {}
	callback_write_guard(const callback_write_guard&) = delete;
	callback_write_guard& operator=(const callback_write_guard&) = delete;

private:
	// Declared before the lock guard so that it is built first and destroyed last: soft interrupts
	// stay off for as long as the lock is held. Otherwise a callback on this CPU could interrupt
	// the writer and spin on the lock for ever.
	bh_guard bh_;
	write_lock_guard g_;
};

// Formats into a new buffer that the caller owns and frees with kfree. The result is null when
// memory runs out, and text longer than size is cut off. The allocation may sleep.
const char* xs_format(size_t size, const char* fmt, ...) __printf(2, 3);
const char* xs_format(size_t size, const char* fmt, ...)
{
	char* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
	if (!buf)
		return nullptr;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return buf;
}

// Clearing each pointer after freeing makes a second call harmless, which
// xs_format_ipv4_peer_addresses relies on when it rebuilds the strings.
void xs_free_peer_addresses(rpc_xprt* xprt)
{
	for (unsigned i = 0; i < RPC_DISPLAY_MAX; i++) {
		if (i == RPC_DISPLAY_PROTO || i == RPC_DISPLAY_NETID)
			continue;   // static texts
		kfree(xprt->address_strings[i]);
		xprt->address_strings[i] = nullptr;
	}
}

// Rebuilds the whole set from the current address. The protocol and netid texts must have static
// lifetime, since they are stored by pointer and never freed; that also lets xs_port_set pass in
// the ones already stored. A failed allocation leaves its entry null, so readers must test for it.
void xs_format_ipv4_peer_addresses(rpc_xprt* xprt, const char* protocol, const char* netid)
{
	xs_free_peer_addresses(xprt);
	sockaddr_in* addr = xs_addr_in(xprt);
	const u8* a = reinterpret_cast<const u8*>(&addr->sin_addr.s_addr);
	u16 port = ntohs(addr->sin_port);
	xprt->address_strings[RPC_DISPLAY_ADDR] = xs_format(20, "%pI4", &addr->sin_addr.s_addr);
	xprt->address_strings[RPC_DISPLAY_PORT] = xs_format(8, "%u", port);
	xprt->address_strings[RPC_DISPLAY_PROTO] = protocol;
	xprt->address_strings[RPC_DISPLAY_ALL] =
		xs_format(48, "addr=%pI4 port=%u proto=%s", &addr->sin_addr.s_addr, port, protocol);
	xprt->address_strings[RPC_DISPLAY_HEX_ADDR] = xs_format(10, "%02x%02x%02x%02x", a[0], a[1], a[2], a[3]);
	xprt->address_strings[RPC_DISPLAY_HEX_PORT] = xs_format(8, "%4hx", port);
	// The port is appended as its high and low byte: 2049 is 8 * 256 + 1 and appears as ".8.1"
	// after the address.
	xprt->address_strings[RPC_DISPLAY_UNIVERSAL_ADDR] =
		xs_format(30, "%pI4.%u.%u", &addr->sin_addr.s_addr, port >> 8, port & 0xff);
	xprt->address_strings[RPC_DISPLAY_NETID] = netid;
}

void xs_port_set(rpc_xprt* xprt, u16 port)
{
	rpc_trace(RPCDBG_TRANS, "RPC:       setting port for xprt %pt to %u\n", xprt, port);
	xs_addr_in(xprt)->sin_port = htons(port);
	// The port strings follow the address.
	if (xprt->address_strings[RPC_DISPLAY_ADDR])
		xs_format_ipv4_peer_addresses(xprt, xprt->address_strings[RPC_DISPLAY_PROTO],
			xprt->address_strings[RPC_DISPLAY_NETID]);
}

u16 xs_get_random_port()
{
	return xs_first_port_for(static_cast<u16>(xprt_min_resvport), static_cast<u16>(xprt_max_resvport),
		static_cast<u16>(random32()));
}

// A port that worked before wins, then a random one from the reserved range if the transport needs
// it. Otherwise 0 lets the kernel choose.
u16 xs_first_port(rpc_sock_xprt* t)
{
	if (t->port)
		return t->port;
	if (t->xprt.resvport)
		return xs_get_random_port();
	return 0;
}

// Steps down one port at a time and jumps from the minimum, or from anywhere outside the range, to
// the maximum. It also forgets the remembered port, because being asked for another one means that
// port could not be bound.
u16 xs_next_srcport(rpc_sock_xprt* t, u16 port)
{
	if (t->port)
		t->port = 0;
	if (!t->xprt.resvport)
		return 0;
	if (port <= xprt_min_resvport || port > xprt_max_resvport)
		return static_cast<u16>(xprt_max_resvport);
	return static_cast<u16>(port - 1);
}

// Binds to the configured source address, trying ports downwards while they are in use. Only a
// non-zero port that was bound is remembered in t->port. The result is 0 or the last bind error.
int xs_bind4(rpc_sock_xprt* t, socket* sock)
{
	sockaddr_in myaddr = {};
	myaddr.sin_family = AF_INET;
	myaddr.sin_addr.s_addr = reinterpret_cast<sockaddr_in*>(t->srcaddr)->sin_addr.s_addr;
	u16 port = xs_first_port(t);
	int err, nloop = 0;
	for (;;) {
		myaddr.sin_port = htons(port);
		err = kernel_bind(sock, &myaddr, sizeof(myaddr));
		// With port 0 the kernel picks a free port itself, so another try would gain nothing.
		if (port == 0)
			break;
		if (err == 0) {
			t->port = port;
			break;
		}
		// A next port above the last one means the search wrapped from the bottom to the top. From
		// 700 it goes down to 665, jumps to 1023 for the first wrap, and gives up at the second,
		// after the whole range has been tried.
		u16 last = port;
		port = xs_next_srcport(t, port);
		if (port > last)
			nloop++;
		if (err != -EADDRINUSE || nloop >= 2)
			break;
	}
	rpc_trace(RPCDBG_TRANS, "RPC:       %s %pI4:%u: %s (%d)\n", "xs_bind4", &myaddr.sin_addr.s_addr, port,
		err ? "failed" : "ok", err);
	return err;
}

void xs_restore_old_callbacks(rpc_sock_xprt* t, sock* sk)
{
	sk->sk_data_ready = t->old_data_ready;
	sk->sk_state_change = t->old_state_change;
	sk->sk_write_space = t->old_write_space;
	sk->sk_error_report = t->old_error_report;
}

// Detaches and releases the socket, if there is one.
void xs_release_socket(rpc_sock_xprt* t)
{
	// Both pointers are kept in locals because the fields are cleared under the lock, before the
	// release.
	socket* so = t->sock;
	sock* sk = t->inet;
	if (!sk)
		return;
	{
		// Callbacks hold this lock for reading, so the write lock waits for running ones to
		// finish. Later ones find a null sk_user_data and return without touching the transport.
		callback_write_guard g(sk);
		t->inet = nullptr;
		t->sock = nullptr;
		sk->sk_user_data = nullptr;
		xs_restore_old_callbacks(t, sk);
	}
	// Done after the lock is dropped, since releasing a socket can sleep.
	sock_release(so);
}

// Closes at once, whatever the protocol state. The disconnect is reported even when there was no
// socket, so callers that must not wake waiting tasks have to check for a socket first.
void xs_close(rpc_xprt* xprt)
{
	rpc_sock_xprt* t = sock_xprt(xprt);
	if (t->inet) {
		rpc_trace(RPCDBG_TRANS, "RPC:       xs_close xprt %pt\n", xprt);
		xs_release_socket(t);
	}
	clear_bit(XPRT_CLOSE_WAIT, &xprt->state);
	clear_bit(XPRT_CLOSING, &xprt->state);
	xprt_disconnect_done(xprt);
}

void xs_destroy(rpc_xprt* xprt)
{
	rpc_sock_xprt* t = sock_xprt(xprt);
	rpc_trace(RPCDBG_TRANS, "RPC:       xs_destroy xprt %pt\n", xprt);
	// The worker uses this structure and may attach a new socket, so it has to be stopped before
	// anything is closed or freed.
	cancel_delayed_work_sync(&t->connect_worker);
	xs_close(xprt);
	xs_free_peer_addresses(xprt);
	kfree(xprt->slot);
	kfree(t);
}

// Null once the socket has been detached; callers hold the callback lock so that the answer stays
// true while they use it.
rpc_xprt* xprt_from_sock(sock* sk) { return static_cast<rpc_xprt*>(sk->sk_user_data); }

// Takes one datagram per call and copies it straight into the buffer of the request with the same
// xid. Short, unmatched or damaged datagrams are dropped without an answer, and the request is
// left to its timeout.
void xs_udp_data_ready(sock* sk, int)
{
	read_lock_guard cb(&sk->sk_callback_lock);
	rpc_trace(RPCDBG_TRANS, "RPC:       xs_udp_data_ready...\n");
	rpc_xprt* xprt = xprt_from_sock(sk);
	if (!xprt)
		return;
	int err = 0;
	skbuff* skb = skb_recv_datagram(sk, 0, 1, &err);
	if (!skb)
		return;
	if (xprt->shutdown)
		goto dropit;
	{
		// The buffer still starts with the 8-byte UDP header, so a length of 36 is a 28-byte
		// reply. Anything under 4 bytes cannot hold an xid.
		int repsize = static_cast<int>(skb->len) - static_cast<int>(sizeof(udphdr));
		if (repsize < 4) {
			rpc_trace(RPCDBG_TRANS, "RPC:       impossible RPC reply size %d!\n", repsize);
			goto dropit;
		}
		u32 xid;
		// The xid stays in network byte order, as the lookup takes it; the TCP side does the same
		// and converts only for printing.
		if (skb_copy_bits(skb, sizeof(udphdr), &xid, sizeof(xid)))
			goto dropit;
		// Held from the lookup to the completion, so the request and its buffer cannot be
		// completed by someone else during the copy.
		bh_spin_guard g(&xprt->transport_lock);
		rpc_request_slot* rovr = xprt_lookup_rqst(xprt, xid);
		if (!rovr)
			goto dropit;
		rpc_task* task = rovr->task;
		int copied = static_cast<int>(rovr->private_buf.buflen);
		if (copied > repsize)
			copied = repsize;
		// The sum is verified while copying; a reply larger than the
		// buffer fails the copy too.
		if (csum_partial_copy_to_xdr(&rovr->private_buf, skb)) {
			snmp_inc(&ipv4_mib.udp, UDP_MIB_INERRORS);
			goto dropit;
		}
		snmp_inc(&ipv4_mib.udp, UDP_MIB_INDATAGRAMS);
		// A reply proves the peer can be reached, so the cached route's neighbour entry is
		// confirmed without a new probe.
		if (skb->dst)
			dst_confirm(skb->dst);
		// The congestion window and round-trip estimate are updated while the request is still
		// pending; completion comes last.
		xprt_adjust_cwnd(task, copied);
		xprt_update_rtt(task);
		xprt_complete_rqst(task, copied);
	}
// Delivered datagrams come through here too: the data has been copied, so the buffer is freed
// either way, after the transport lock is released.
dropit:
	skb_free_datagram(sk, skb);
}

// Wakes the waiting sender once the protocol's callback has decided that enough room is free. The
// caller holds the callback lock.
void xs_write_space(sock* sk)
{
	socket* so = sk->sk_socket;
	if (!so)
		return;
	clear_bit(SOCK_NOSPACE, &so->flags);
	rpc_xprt* xprt = xprt_from_sock(sk);
	if (!xprt)
		return;
	// The flag is set when a send finds the buffer full. Testing and clearing it in one step gives
	// one wake-up per shortage and none when nobody ran short.
	if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &so->flags))
		return;
	xprt_write_space(xprt);
}

void xs_udp_space_cb(sock* sk)
{
	read_lock_guard cb(&sk->sk_callback_lock);
	// Waits until less than half the send buffer is in use, so a woken sender has real room: with
	// 100000 bytes, the wake comes below 50000.
	if (atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1))
		xs_write_space(sk);
}

void xs_udp_do_set_buffer_size(rpc_xprt* xprt)
{
	rpc_sock_xprt* t = sock_xprt(xprt);
	sock* sk = t->inet;
	// Room for every slot at once, doubled: a stored size of 33792 with 16 slots gives 33792 * 16
	// * 2 = 1081344 bytes. The lock bits stop the kernel from resizing the buffer on its own.
	if (t->rcvsize) {
		sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		sk->sk_rcvbuf = static_cast<s32>(t->rcvsize * xprt->max_reqs * 2);
	}
	if (t->sndsize) {
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		sk->sk_sndbuf = static_cast<s32>(t->sndsize * xprt->max_reqs * 2);
		// A larger buffer may already have room for a sender that is waiting, so the callback is
		// run by hand.
		sk->sk_write_space(sk);
	}
}

// The sizes are stored even without a socket, because xs_udp_attach_socket applies them to each
// new one. The extra 1024 bytes leave space for headers, and 0 stays 0 to mean no preference.
void xs_udp_set_buffer_size(rpc_xprt* xprt, size_t sndsize, size_t rcvsize)
{
	rpc_sock_xprt* t = sock_xprt(xprt);
	t->sndsize = sndsize ? sndsize + 1024 : 0;
	t->rcvsize = rcvsize ? rcvsize + 1024 : 0;
	if (t->inet)
		xs_udp_do_set_buffer_size(xprt);
}

// A socket taken into a transport: its owner's callbacks are kept to be
// put back when the transport lets it go.  The callback lock is held.
void xs_save_callbacks(rpc_sock_xprt* t, sock* sk)
{
	sk->sk_user_data = &t->xprt;
	t->old_data_ready = sk->sk_data_ready;
	t->old_state_change = sk->sk_state_change;
	t->old_write_space = sk->sk_write_space;
	t->old_error_report = sk->sk_error_report;
}

void xs_udp_attach_socket(rpc_xprt* xprt, socket* so)
{
	rpc_sock_xprt* t = sock_xprt(xprt);
	if (!t->inet) {
		sock* sk = so->sk;
		callback_write_guard g(sk);
		xs_save_callbacks(t, sk);
		sk->sk_data_ready = xs_udp_data_ready;
		sk->sk_write_space = xs_udp_space_cb;
		// Allocations for this socket can happen in callback context, where sleeping is not
		// allowed.
		sk->sk_allocation = GFP_ATOMIC;
		// UDP has no handshake, so an attached socket counts as connected straight away.
		set_bit(XPRT_CONNECTED, &xprt->state);
		t->sock = so;
		t->inet = sk;
	}
	// Must stay outside the guard's block: it can call sk_write_space, which takes the callback
	// lock for reading and would deadlock under the write lock.
	xs_udp_do_set_buffer_size(xprt);
}

// Runs on the workqueue, where creating and binding a socket may sleep. Any early exit reports the
// preset -EIO to the waiting tasks.
void xs_udp_connect_worker4(work* w)
{
	rpc_sock_xprt* t = container_of(container_of(w, &delayed_work::w), &rpc_sock_xprt::connect_worker);
	rpc_xprt* xprt = &t->xprt;
	int status = -EIO;
	socket* sock = nullptr;
	if (xprt->shutdown)
		goto out;
	// An old socket is dropped first.  Without one there is nothing to
	// disconnect: reporting it would wake the task waiting for this very
	// connect with -ENOTCONN (a needless rebind, or a timeout when soft).
	if (t->sock)
		xs_close(xprt);
	{
		int err = sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock);
		if (err < 0) {
			rpc_trace(RPCDBG_TRANS, "RPC:       can't create UDP transport socket (%d).\n", -err);
			goto out;
		}
	}
	// The socket is not attached yet, so it is released directly instead of through xs_close.
	if (xs_bind4(t, sock)) {
		sock_release(sock);
		goto out;
	}
	rpc_trace(RPCDBG_TRANS, "RPC:       worker connecting xprt %pt to address: %s\n", xprt,
		xprt->address_strings[RPC_DISPLAY_ALL] ? xprt->address_strings[RPC_DISPLAY_ALL] : "");
	xs_udp_attach_socket(xprt, sock);
	status = 0;
out:
	xprt_wake_pending_tasks(xprt, status);
	clear_bit(XPRT_CONNECTING, &xprt->state);
}

// Queues the connect worker for either protocol. An attached socket means an earlier connection
// existed, so the attempt is delayed; without one it starts at once.
void xs_connect(rpc_task* task)
{
	rpc_xprt* xprt = task->client->xprt;
	rpc_sock_xprt* t = sock_xprt(xprt);
	// Only one attempt may be queued or running. The worker clears the bit when it is done, and
	// callers arriving in between simply wait for its result.
	if (test_and_set_bit(XPRT_CONNECTING, &xprt->state))
		return;
	if (t->sock) {
		rpc_trace(RPCDBG_TRANS, "RPC:       xs_connect delayed xprt %pt for %lu seconds\n", xprt,
			xprt->reestablish_timeout / 1000);
		// The current delay is used first and doubled afterwards. A delay of 0, left by a close
		// from this side, stays 0 when doubled.
		queue_delayed_work(rpciod_workqueue, &t->connect_worker, xprt->reestablish_timeout);
		xprt->reestablish_timeout <<= 1;
		if (xprt->reestablish_timeout > XS_MAX_REEST_TO)
			xprt->reestablish_timeout = XS_MAX_REEST_TO;
	} else {
		rpc_trace(RPCDBG_TRANS, "RPC:       xs_connect scheduled xprt %pt\n", xprt);
		queue_delayed_work(rpciod_workqueue, &t->connect_worker, 0);
	}
}

// The pieces of a buffer from one byte on, as a message's vector, with
// the pages it maps (unmapped when it goes).
class xs_send_vec {
public:
	// Bounds the stack space of one message. A longer stream buffer is sent in several messages,
	// while a datagram that needs more pieces is refused.
	static constexpr unsigned MAX_PIECES = 20;
	xs_send_vec() = default;
	xs_send_vec(const xs_send_vec&) = delete;
	xs_send_vec& operator=(const xs_send_vec&) = delete;
	~xs_send_vec()
	{
		// Mappings last as long as the object, so it has to outlive the kernel_sendmsg call that
		// reads through them.
		for (unsigned i = 0; i < nmapped_; i++)
			kunmap(mapped_[i]);
	}

	// Fills the vector with buf from byte base on; false when the pieces
	// ran out before the end of the tail.
	bool fill(const xdr_buf* buf, u32 base)
	{
		// Bytes still to be passed over, used up piece by piece. With a 100-byte head and base
		// 120, the head is skipped whole and the first page piece starts 20 bytes in.
		u32 skip = base;
		if (!add(buf->head.base, buf->head.len, &skip))
			return false;
		// The page data may start inside a later page: with 4096-byte pages, page_base 5000 begins
		// in pages[1] at offset 904. Only the first page used has an offset.
		u32 left = buf->page_len, off = buf->page_base % XDR_PAGE_SIZE;
		page** pg = buf->pages + buf->page_base / XDR_PAGE_SIZE;
		for (; left; pg++, off = 0) {
			u32 c = min_t(left, XDR_PAGE_SIZE - off);
			left -= c;
			// A page sent in full earlier is passed over without being mapped.
			if (skip >= c) {
				skip -= c;
				continue;
			}
			// Checked before mapping, so add cannot fail for a mapped page and there are never
			// more mappings than pieces.
			if (n_ == MAX_PIECES)
				return false;
			mapped_[nmapped_++] = *pg;
			if (!add(static_cast<u8*>(kmap(*pg)) + off, c, &skip))
				return false;
		}
		return add(buf->tail.base, buf->tail.len, &skip);
	}

	iovec* vec() { return vec_; }
	unsigned count() const { return n_; }
	size_t total() const { return total_; }

private:
	// Appends what is left of a piece after the skip. Empty pieces and pieces skipped whole take
	// no entry, so they succeed even when the vector is full.
	bool add(void* p, u32 len, u32* skip)
	{
		if (*skip >= len) {
			*skip -= len;
			return true;
		}
		if (n_ == MAX_PIECES)
			return false;
		vec_[n_] = kernel_iovec(static_cast<u8*>(p) + *skip, len - *skip);
		total_ += len - *skip;
		*skip = 0;
		n_++;
		return true;
	}

	iovec vec_[MAX_PIECES];
	page* mapped_[MAX_PIECES];
	unsigned n_ = 0, nmapped_ = 0;
	size_t total_ = 0;
};

// Sends the buffer from byte base: head, pages and tail.  A datagram goes
// out as one message (the address only when starting at byte 0); a stream
// in as many messages as its pieces need, stopping at a short one.  The
// result is the bytes sent, or the first error when nothing was.
int xs_send_xdr(socket* sock, sockaddr* addr, int addrlen, const xdr_buf* buf, u32 base, bool stream)
{
	if (!sock)
		return -ENOTSOCK;
	// Cleared up front, so that finding it set after the call points to a shortage met by this
	// send.
	clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
	int sent = 0;
	for (;;) {
		// Rebuilt in every round from the first unsent byte; the previous round's pages are
		// unmapped when its vector goes out of scope.
		xs_send_vec v;
		bool all = v.fill(buf, base + static_cast<u32>(sent));
		if (!all && !stream)
			return -EMSGSIZE;
		if (v.total() == 0)
			return sent;
		msghdr msg = {};
		if (addr && base + static_cast<u32>(sent) == 0) {
			msg.msg_name = addr;
			msg.msg_namelen = addrlen;
		}
		// The send never blocks, and a broken connection raises no signal. MSG_MORE tells TCP that
		// the rest of the record follows, so a small tail segment is not pushed out early.
		msg.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL | (all ? 0 : MSG_MORE);
		int err = kernel_sendmsg(sock, &msg, v.vec(), v.count(), v.total());
		// Bytes already accepted matter more than the error, since the caller must not send them
		// twice. If the error persists, the caller's next call meets it with nothing sent and
		// returns it.
		if (err < 0)
			return sent ? sent : err;
		sent += err;
		if (all || static_cast<size_t>(err) < v.total())
			return sent;
	}
}

void xs_space_wakeup(rpc_task* task);

// Called when a send could not take everything. While connected, the task is queued until the
// write-space callback finds room; otherwise its status is set to -ENOTCONN.
void xs_short_send(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = req->xprt;
	rpc_sock_xprt* t = sock_xprt(xprt);
	rpc_trace(RPCDBG_TRANS, "RPC: %5u xmit incomplete (%u left of %u)\n", task->pid,
		req->snd_buf.len - req->bytes_sent, req->snd_buf.len);
	bh_spin_guard g(&xprt->transport_lock);
	if (xprt_connected(xprt)) {
		// Tested under the transport lock. If the callback has already cleared the flag, room has
		// appeared and the task must not go to sleep, as no further wake-up would come for it.
		if (t->sock && test_bit(SOCK_ASYNC_NOSPACE, &t->sock->flags)) {
			set_bit(SOCK_NOSPACE, &t->sock->flags);
			// Tells the socket layer that a writer is waiting; xs_space_wakeup takes it back.
			t->inet->sk_write_pending++;
			xprt_wait_for_buffer_space(task, xs_space_wakeup);
		}
	} else {
		if (t->sock)
			clear_bit(SOCK_ASYNC_NOSPACE, &t->sock->flags);
		task->status = -ENOTCONN;
	}
}

void xs_space_wakeup(rpc_task* task)
{
	rpc_sock_xprt* t = sock_xprt(task->client->xprt);
	// The socket may have been replaced or closed while the task slept, so both the pointer and
	// the count are checked before the decrement.
	if (t->inet && t->inet->sk_write_pending > 0)
		t->inet->sk_write_pending--;
	if (t->sock)
		clear_bit(SOCK_ASYNC_NOSPACE, &t->sock->flags);
}

// Sends the call as one datagram and turns socket errors into what the generic layer expects.
// req->bytes_sent is not advanced, so a retry sends the whole datagram again.
int xs_udp_send_request(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = req->xprt;
	rpc_sock_xprt* t = sock_xprt(xprt);
	xdr_buf* xdr = &req->snd_buf;
	// Without a known server port there is no address to send to.
	if (!xprt_bound(xprt))
		return -ENOTCONN;
	int status = xs_send_xdr(t->sock, reinterpret_cast<sockaddr*>(xprt->addr), static_cast<int>(xprt->addrlen), xdr,
		req->bytes_sent, false);
	rpc_trace(RPCDBG_TRANS, "RPC:       xs_udp_send_request(%u) = %d\n", xdr->len - req->bytes_sent, status);
	if (status >= 0) {
		task->bytes_sent += static_cast<u32>(status);
		if (static_cast<u32>(status) >= req->snd_buf.len)
			return 0;
		status = -EAGAIN;   // a short datagram
	}
	switch (status) {
	case -ENOTSOCK:
		status = -ENOTCONN;
		break;
	case -EAGAIN:
		xs_short_send(task);
		break;
	case -ENETUNREACH:
	case -EPIPE:
	case -ECONNREFUSED:
		// No wait for buffer space follows these errors, so the flag is cleared to keep a later
		// callback from waking a sender for nothing.
		if (t->sock)
			clear_bit(SOCK_ASYNC_NOSPACE, &t->sock->flags);
		break;
	default:
		if (t->sock)
			clear_bit(SOCK_ASYNC_NOSPACE, &t->sock->flags);
		rpc_trace(RPCDBG_TRANS, "RPC:       sendmsg returned unrecognized error %d\n", -status);
	}
	return status;
}

// Feeds the timeout into the same window adjustment that replies feed with their byte count.
void xs_udp_timeout_cb(rpc_task* task) { xprt_adjust_cwnd(task, -ETIMEDOUT); }

void xs_udp_print_stats(rpc_xprt* xprt, seq_stream* seq)
{
	rpc_sock_xprt* t = sock_xprt(xprt);
	seq_printf(seq, "\txprt:\tudp %u %lu %lu %lu %lu %llu %llu\n", t->port, xprt->stat.bind_count,
		xprt->stat.sends, xprt->stat.recvs, xprt->stat.bad_xids, static_cast<unsigned long long>(xprt->stat.req_u),
		static_cast<unsigned long long>(xprt->stat.bklog_u));
}

// Entries go by position. Closing drops a UDP socket immediately, as there is no peer to tell.
const rpc_xprt_methods xs_udp_ops = {
	xs_udp_set_buffer_size, xprt_reserve_xprt_cong, xprt_release_xprt_cong, rpcb_getport_async, xs_port_set,
	xs_connect, rpc_malloc, rpc_free, xs_udp_send_request, xprt_set_retrans_timeout_rtt, xs_udp_timeout_cb,
	xprt_release_rqst_cong, xs_close, xs_destroy, xs_udp_print_stats,
};

// TCP ---------------------------------------------------------------------------------------

void xs_tcp_half_close(rpc_xprt* xprt)
{
	// Ends only the sending side. The socket stays attached, and the rest of the shutdown is
	// followed in xs_tcp_state_change as the peer answers.
	rpc_sock_xprt* t = sock_xprt(xprt);
	if (t->sock) {
		int ignored = kernel_sock_shutdown(t->sock, SHUT_WR);
		(void)ignored;
	}
}

// Must run for each new connection, since a partial header or record from the old stream would
// misread the new one. It is also what ends XS_TCP_OUT_OF_STEP.
void xs_tcp_reset_receive(rpc_sock_xprt* t)
{
	t->rcv_offset = 0;
	t->reclen = 0;
	t->copied = 0;
	t->rcv_flags = XS_COPY_RECM | XS_COPY_XID;
}

// The end of a fragment: a header follows; after the record's last one
// the next record starts with its xid.
void xs_tcp_check_fraghdr(rpc_sock_xprt* t)
{
	// Also run after data that stops in mid-fragment, where it does nothing. Between fragments of
	// one record XS_COPY_DATA and copied are kept, so the reply continues where it left off.
	if (t->rcv_offset != t->reclen)
		return;
	t->rcv_flags |= XS_COPY_RECM;
	t->rcv_offset = 0;
	if (t->rcv_flags & XS_LAST_FRAG) {
		t->rcv_flags &= ~XS_COPY_DATA;
		t->rcv_flags |= XS_COPY_XID;
		t->copied = 0;
	}
}

void xs_tcp_read_fraghdr(rpc_sock_xprt* t, skb_read_desc* desc)
{
	// A header can be split over several buffers: if 3 bytes came last time, rcv_offset is 3 and
	// one more is read here. The partial word is kept in fraghdr.
	u32 len = static_cast<u32>(sizeof(t->fraghdr)) - t->rcv_offset;
	u32 used = xdr_skb_read_bits(desc, reinterpret_cast<u8*>(&t->fraghdr) + t->rcv_offset, len);
	t->rcv_offset += used;
	if (used != len)
		return;
	u32 hdr = ntohl(t->fraghdr);
	// A header of 0x80000064 marks a last fragment of 100 bytes.
	t->reclen = hdr & RPC_FRAGMENT_SIZE_MASK;
	if (hdr & RPC_LAST_STREAM_FRAGMENT)
		t->rcv_flags |= XS_LAST_FRAG;
	else
		t->rcv_flags &= ~XS_LAST_FRAG;
	t->rcv_flags &= ~XS_COPY_RECM;
	t->rcv_offset = 0;
	if (t->reclen < 4) {
		// No room for an xid: nothing after it can be trusted.
		rpc_trace(RPCDBG_TRANS, "RPC:       invalid TCP record fragment length\n");
		// Assigned, not or-ed: with every other state bit gone, xs_tcp_data_recv can only drop
		// what follows.
		t->rcv_flags = XS_TCP_OUT_OF_STEP;
		xprt_schedule_close(&t->xprt);
		return;
	}
	rpc_trace(RPCDBG_TRANS, "RPC:       reading TCP record fragment of length %d\n", t->reclen);
}

// Reads the xid, possibly over several calls. It always fits in the record's first fragment,
// because shorter fragments were refused with their header.
void xs_tcp_read_xid(rpc_sock_xprt* t, skb_read_desc* desc)
{
	u32 len = static_cast<u32>(sizeof(t->rcv_xid)) - t->rcv_offset;
	rpc_trace(RPCDBG_TRANS, "RPC:       reading XID (%u bytes)\n", len);
	u32 used = xdr_skb_read_bits(desc, reinterpret_cast<u8*>(&t->rcv_xid) + t->rcv_offset, len);
	t->rcv_offset += used;
	if (used != len)
		return;
	t->rcv_flags &= ~XS_COPY_XID;
	t->rcv_flags |= XS_COPY_DATA;
	// The xid is part of the reply, so the data that follows goes to offset 4 of the buffer.
	t->copied = 4;
	rpc_trace(RPCDBG_TRANS, "RPC:       reading reply for XID %08x\n", ntohl(t->rcv_xid));
	// A fragment holding just the xid ends here. The receive loop skips its own check after this
	// step, so without this one the next header would be taken for data.
	xs_tcp_check_fraghdr(t);
}

// Copies the next stretch of a reply into its request and completes the request when the record or
// the buffer is finished.
void xs_tcp_read_request(rpc_sock_xprt* t, skb_read_desc* desc)
{
	rpc_xprt* xprt = &t->xprt;
	bh_spin_guard g(&xprt->transport_lock);
	// Looked up again for every stretch, because the lock is dropped in between and the request
	// may have gone since the last one.
	rpc_request_slot* req = xprt_lookup_rqst(xprt, t->rcv_xid);
	if (!req) {
		// The flag stays off until the next xid, so the remaining fragments of this record are
		// discarded as well.
		t->rcv_flags &= ~XS_COPY_DATA;
		rpc_trace(RPCDBG_TRANS, "RPC:       XID %08x request not found!\n", ntohl(t->rcv_xid));
		return;
	}
	xdr_buf* rcvbuf = &req->private_buf;
	if (t->copied == 4 && rcvbuf->head.len >= 4)
		memcpy(rcvbuf->head.base, &t->rcv_xid, 4);   // the whole reply, as over UDP
	// At most the rest of the fragment, and at most what the buffer still
	// holds: a reply larger than the buffer completes the request once the
	// buffer is full (offered more, the copy would come up short and the
	// request would wait for ever), and the rest of its record is dropped.
	u32 len = min_t(desc->count, t->reclen - t->rcv_offset);
	// With a 100-byte buffer and a 160-byte reply, 4 bytes are in place and room is 96. The copy
	// fills the buffer, the request completes with 100, and the last 60 bytes are discarded.
	u32 room = rcvbuf->buflen > t->copied ? rcvbuf->buflen - t->copied : 0;
	if (len > room)
		len = room;
	// A copy with its own limit, so the reader cannot run into the next fragment. The real
	// descriptor then moves on by the bytes actually taken.
	skb_read_desc part = *desc;
	part.count = len;
	int r = len ? xdr_partial_copy_from_skb(rcvbuf, t->copied, &part, xdr_skb_read_bits) : 0;
	u32 took = r > 0 ? static_cast<u32>(r) : 0;
	desc->count -= took;
	desc->offset += took;
	t->copied += took;
	t->rcv_offset += took;
	if (took != len) {
		// No page for the data: the request times out and is sent again.
		t->rcv_flags &= ~XS_COPY_DATA;
		rpc_trace(RPCDBG_TRANS, "RPC:       XID %08x truncated request\n", ntohl(t->rcv_xid));
		rpc_trace(RPCDBG_TRANS, "RPC:       xprt = %pt, tcp_copied = %lu, tcp_offset = %u, tcp_reclen = %u\n",
			xprt, static_cast<unsigned long>(t->copied), t->rcv_offset, t->reclen);
		return;
	}
	rpc_trace(RPCDBG_TRANS, "RPC:       XID %08x read %u bytes\n", ntohl(t->rcv_xid), took);
	rpc_trace(RPCDBG_TRANS, "RPC:       xprt = %pt, tcp_copied = %lu, tcp_offset = %u, tcp_reclen = %u\n",
		xprt, static_cast<unsigned long>(t->copied), t->rcv_offset, t->reclen);
	// Two things finish a reply: a full buffer, or the end of the last fragment. At the end of any
	// other fragment the request stays open for the next one.
	if (t->copied >= rcvbuf->buflen)
		t->rcv_flags &= ~XS_COPY_DATA;
	else if (t->rcv_offset == t->reclen && (t->rcv_flags & XS_LAST_FRAG))
		t->rcv_flags &= ~XS_COPY_DATA;
	if (!(t->rcv_flags & XS_COPY_DATA))
		xprt_complete_rqst(req->task, static_cast<int>(t->copied));
}

// Skips to the end of the fragment at most, so that the next header is still read and the stream
// stays in step.
void xs_tcp_read_discard(rpc_sock_xprt* t, skb_read_desc* desc)
{
	u32 len = min_t(desc->count, t->reclen - t->rcv_offset);
	desc->count -= len;
	desc->offset += len;
	t->rcv_offset += len;
	rpc_trace(RPCDBG_TRANS, "RPC:       discarded %u bytes\n", len);
}

// Parser called by tcp_read_sock for each piece of received data. One piece may hold part of a
// record or several, so it loops until the input is used up; all progress is kept in the transport
// between calls.
int xs_tcp_data_recv(read_actor_desc* rd, skbuff* skb, unsigned offset, size_t len)
{
	auto* t = static_cast<rpc_sock_xprt*>(rd->data);
	if (len > rd->count)
		len = rd->count;
	skb_read_desc desc = { skb, offset, static_cast<u32>(len), 0 };
	rpc_trace(RPCDBG_TRANS, "RPC:       xs_tcp_data_recv started\n");
	while (desc.count) {
		// The bytes are reported as consumed, so the socket's queue empties instead of offering
		// the same data again.
		if (t->rcv_flags & XS_TCP_OUT_OF_STEP) {
			desc.count = 0;
			break;
		}
		if (t->rcv_flags & XS_COPY_RECM) {
			xs_tcp_read_fraghdr(t, &desc);
			continue;
		}
		if (t->rcv_flags & XS_COPY_XID) {
			xs_tcp_read_xid(t, &desc);
			continue;
		}
		if (t->rcv_flags & XS_COPY_DATA)
			xs_tcp_read_request(t, &desc);
		else
			xs_tcp_read_discard(t, &desc);
		xs_tcp_check_fraghdr(t);
	}
	rpc_trace(RPCDBG_TRANS, "RPC:       xs_tcp_data_recv done\n");
	// Tells tcp_read_sock how far to advance; with an in-step stream the loop also ends at
	// desc.count 0.
	size_t used = len - desc.count;
	rd->count -= used;
	return static_cast<int>(used);
}

void xs_tcp_data_ready(sock* sk, int)
{
	rpc_trace(RPCDBG_TRANS, "RPC:       xs_tcp_data_ready...\n");
	read_lock_guard cb(&sk->sk_callback_lock);
	rpc_xprt* xprt = xprt_from_sock(sk);
	if (!xprt || xprt->shutdown)
		return;
	read_actor_desc rd = {};
	rd.data = sock_xprt(xprt);
	int read;
	do {
		// The budget is renewed for each round, and the rounds go on until the socket has nothing
		// more to give.
		rd.count = 65536;
		read = tcp_read_sock(sk, &rd, xs_tcp_data_recv);
	} while (read > 0);
}

// Translates TCP states into transport state bits and wake-ups. A non-blocking connect learns of
// its success or failure only here.
void xs_tcp_state_change(sock* sk)
{
	read_lock_guard cb(&sk->sk_callback_lock);
	rpc_xprt* xprt = xprt_from_sock(sk);
	if (!xprt)
		return;
	rpc_trace(RPCDBG_TRANS, "RPC:       xs_tcp_state_change client %pt...\n", xprt);
	rpc_trace(RPCDBG_TRANS, "RPC:       state %x conn %d dead %d zapped %d\n", sk->sk_state, xprt_connected(xprt),
		sock_flag(sk, SOCK_DEAD), sock_flag(sk, SOCK_ZAPPED));
	switch (sk->sk_state) {
	case TCP_ESTABLISHED: {
		bh_spin_guard g(&xprt->transport_lock);
		// A repeated report must not reset the parser in the middle of a record.
		if (!xprt_connected(xprt)) {
			set_bit(XPRT_CONNECTED, &xprt->state);
			// Reset before the tasks are woken, so the first reply on this connection meets a
			// clean parser.
			xs_tcp_reset_receive(sock_xprt(xprt));
			xprt_wake_pending_tasks(xprt, 0);
		}
		break;
	}
	case TCP_FIN_WAIT1:
		// This side closed first: reconnect at once when needed.
		xprt->connect_cookie++;
		xprt->reestablish_timeout = 0;
		set_bit(XPRT_CLOSING, &xprt->state);
		clear_bit(XPRT_CONNECTED, &xprt->state);
		clear_bit(XPRT_CLOSE_WAIT, &xprt->state);
		break;
	case TCP_CLOSE_WAIT:
		// The server closed first.
		set_bit(XPRT_CLOSING, &xprt->state);
		xprt_schedule_close(xprt);
		[[fallthrough]];
	case TCP_SYN_SENT:
		xprt->connect_cookie++;
		[[fallthrough]];
	case TCP_CLOSING:
		// Raises the delay to at least 3000 ticks without shortening one that back-off has already
		// made longer.
		if (xprt->reestablish_timeout < XS_TCP_INIT_REEST_TO)
			xprt->reestablish_timeout = XS_TCP_INIT_REEST_TO;
		break;
	case TCP_LAST_ACK:
		clear_bit(XPRT_CONNECTED, &xprt->state);
		break;
	// The connection is fully gone: both closing bits are dropped so a new connect is allowed, and
	// waiting tasks are told.
	case TCP_CLOSE:
		clear_bit(XPRT_CLOSE_WAIT, &xprt->state);
		clear_bit(XPRT_CLOSING, &xprt->state);
		xprt_disconnect_done(xprt);
		break;
	default:
		break;
	}
}

void xs_tcp_error_report(sock* sk)
{
	read_lock_guard cb(&sk->sk_callback_lock);
	// Only a reset of an established connection is handled here; sk_err holds the positive error
	// number. Failures while connecting show up as state changes.
	if (sk->sk_err != ECONNRESET || sk->sk_state != TCP_ESTABLISHED)
		return;
	rpc_xprt* xprt = xprt_from_sock(sk);
	if (!xprt)
		return;
	rpc_trace(RPCDBG_TRANS, "RPC:       %s client %pt...\nRPC:       error %d\n", "xs_tcp_error_report",
		xprt, sk->sk_err);
	xprt_schedule_close(xprt);
}

void xs_tcp_space_cb(sock* sk)
{
	read_lock_guard cb(&sk->sk_callback_lock);
	s32 free_space = sk->sk_sndbuf - sk->sk_wmem_queued;
	// Wakes once free space is at least half of what is queued, so about a third of the buffer.
	// With 90000 bytes and 60000 queued, 30000 are free and the wake happens.
	if (free_space >= (sk->sk_wmem_queued >> 1))
		xs_write_space(sk);
}

// Sends a record, going on from req->bytes_sent when an earlier call stopped part-way. The marker
// is written again with the same value, since the length has not changed: 104 bytes in all give
// 0x80000064, as the marker word does not count itself.
int xs_tcp_send_request(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = req->xprt;
	rpc_sock_xprt* t = sock_xprt(xprt);
	xdr_buf* xdr = &req->snd_buf;
	// One record of one fragment: its header is the buffer's first word.
	*static_cast<u32*>(xdr->head.base) = htonl(RPC_LAST_STREAM_FRAGMENT | (xdr->len - 4));
	int status;
	// A short send is tried again straight away; the loop ends when the record is out, nothing was
	// accepted, or an error came back.
	for (;;) {
		status = xs_send_xdr(t->sock, nullptr, 0, xdr, req->bytes_sent, true);
		rpc_trace(RPCDBG_TRANS, "RPC:       xs_tcp_send_request(%u) = %d\n", xdr->len - req->bytes_sent, status);
		if (status < 0)
			break;
		req->bytes_sent += static_cast<u32>(status);
		task->bytes_sent += static_cast<u32>(status);
		if (req->bytes_sent >= xdr->len) {
			// Zero again means no record is half sent, which is what xs_tcp_write_unlock tests.
			req->bytes_sent = 0;
			return 0;
		}
		if (status == 0) {
			status = -EAGAIN;
			break;
		}
	}
	switch (status) {
	case -ENOTSOCK:
		status = -ENOTCONN;
		break;
	case -EAGAIN:
		xs_short_send(task);
		break;
	// All the lost-connection errors end up as -ENOTCONN; after a reset, the sending side is shut
	// down first.
	case -ECONNRESET:
		xs_tcp_half_close(xprt);
		[[fallthrough]];
	case -ECONNREFUSED:
	case -ENOTCONN:
	case -EPIPE:
		if (t->sock)
			clear_bit(SOCK_ASYNC_NOSPACE, &t->sock->flags);
		status = -ENOTCONN;
		break;
	default:
		rpc_trace(RPCDBG_TRANS, "RPC:       sendmsg returned unrecognized error %d\n", -status);
		if (t->sock)
			clear_bit(SOCK_ASYNC_NOSPACE, &t->sock->flags);
		xs_tcp_half_close(xprt);
	}
	return status;
}

// The TCP write-lock release: a record left half sent puts the stream out
// of step, so the connection is closed before anything else goes out.
void xs_tcp_write_unlock(rpc_xprt* xprt, rpc_task* task)
{
	// Only the task that holds the write lock may release it or judge the stream.
	if (task != xprt->snd_task)
		return;
	rpc_request_slot* req = task ? task->slot : nullptr;
	// With 40 of 104 bytes sent, the server would take the next call's first 64 bytes as the rest
	// of this record.
	if (req && req->bytes_sent != 0 && req->bytes_sent < req->snd_buf.len)
		set_bit(XPRT_CLOSE_WAIT, &xprt->state);
	xprt_release_xprt(xprt, task);
}

// Ends the association of a socket being reused, keeping its local port.
void xs_tcp_dissolve(rpc_xprt* xprt, socket* sock)
{
	rpc_trace(RPCDBG_TRANS, "RPC:       disconnecting xprt %pt to reuse port\n", xprt);
	sockaddr any = {};
	any.sa_family = AF_UNSPEC;
	// Connecting to AF_UNSPEC is the socket interface's way to undo a connection. The local port
	// survives because xs_tcp_finish_connecting set SOCK_BINDPORT_LOCK.
	int result = kernel_connect(sock, &any, sizeof(any), 0);
	if (result)
		rpc_trace(RPCDBG_TRANS, "RPC:       AF_UNSPEC connect return code %d\n", result);
}

// Attaches a new socket, or skips that for a reused one, and starts the connection. The callbacks
// are in place before kernel_connect, so no state change is missed.
int xs_tcp_finish_connecting(rpc_xprt* xprt, socket* so)
{
	rpc_sock_xprt* t = sock_xprt(xprt);
	if (!t->inet) {
		sock* sk = so->sk;
		callback_write_guard g(sk);
		xs_save_callbacks(t, sk);
		sk->sk_data_ready = xs_tcp_data_ready;
		sk->sk_state_change = xs_tcp_state_change;
		sk->sk_write_space = xs_tcp_space_cb;
		sk->sk_error_report = xs_tcp_error_report;
		sk->sk_allocation = GFP_ATOMIC;
		// The bound port is kept over reconnects.
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
		sock_reset_flag(sk, SOCK_LINGER);
		tcp_sk(sk)->fin_wait2_time = 0;
		// With Nagle off, a small call leaves at once instead of waiting for an earlier one to be
		// acknowledged.
		tcp_sk(sk)->nagle_off |= 1;
		clear_bit(XPRT_CONNECTED, &xprt->state);
		t->sock = so;
		t->inet = sk;
	}
	if (!xprt_bound(xprt))
		return -ENOTCONN;
	xprt->stat.connect_count++;
	xprt->stat.connect_start = jiffies;
	// Returns without waiting for the handshake, usually with -EINPROGRESS.
	return kernel_connect(so, xprt->addr, static_cast<int>(xprt->addrlen), O_NONBLOCK);
}

// Connects with the existing socket if there is one, to keep its port, or with a new one. Unless
// the connect is still under way, the waiting tasks are woken with the result.
void xs_tcp_connect_worker4(work* w)
{
	rpc_sock_xprt* t = container_of(container_of(w, &delayed_work::w), &rpc_sock_xprt::connect_worker);
	rpc_xprt* xprt = &t->xprt;
	socket* sock = t->sock;
	int status = -EIO;
	if (xprt->shutdown)
		goto out;
	// fresh turns true after the first pass, so at most one rebind is tried per attempt.
	for (bool fresh = false;; fresh = true) {
		if (!sock) {
			int err = sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock);
			if (err < 0) {
				rpc_trace(RPCDBG_TRANS, "RPC:       can't create TCP transport socket (%d).\n", -err);
				goto out;
			}
			if (xs_bind4(t, sock) < 0) {
				sock_release(sock);
				goto out;
			}
		} else {
			xs_tcp_dissolve(xprt, sock);
		}
		rpc_trace(RPCDBG_TRANS, "RPC:       worker connecting xprt %pt to address: %s\n", xprt,
			xprt->address_strings[RPC_DISPLAY_ALL] ? xprt->address_strings[RPC_DISPLAY_ALL] : "");
		status = xs_tcp_finish_connecting(xprt, sock);
		if (status != -EADDRNOTAVAIL || fresh)
			break;
		// After a close this side started, the old connection's time-wait
		// keeps the port's address pair: reusing the port could never
		// connect again (each retry failed the same way until the call
		// gave up).  A fresh socket takes a new reserved port.
		rpc_trace(RPCDBG_TRANS, "RPC:       xprt %pt port %u still in time-wait, rebinding\n",
			xprt, t->port);
		xs_release_socket(t);
		// Without this xs_first_port would return the same port again.
		t->port = 0;
		sock = nullptr;
	}
	rpc_trace(RPCDBG_TRANS, "RPC:       %pt connect status %d connected %d sock state %d\n", xprt,
		-status, xprt_connected(xprt), sock->sk->sk_state);
	switch (status) {
	case 0:
		break;
	case -EINPROGRESS:
	case -EALREADY:
		// The state-change callback reports the outcome.
		clear_bit(XPRT_CONNECTING, &xprt->state);
		// The tasks stay asleep here; waking them now would report a connection that is not there
		// yet.
		return;
	case -ECONNREFUSED:
	case -ECONNRESET:
		break;   // the socket is kept; the next attempt backs off
	default:
		xs_tcp_half_close(xprt);
	}
out:
	xprt_wake_pending_tasks(xprt, status);
	clear_bit(XPRT_CONNECTING, &xprt->state);
}

void xs_tcp_connect_method(rpc_task* task)
{
	rpc_xprt* xprt = task->client->xprt;
	// A connect request on a live connection asks for a new one. The half close moves the socket
	// to a closing state, whose callback sets XPRT_CLOSING for the test below.
	if (xprt_connected(xprt))
		xs_tcp_half_close(xprt);
	if (test_bit(XPRT_CLOSING, &xprt->state))
		return;   // the close completion wakes the task, which tries again
	xs_connect(task);
}

void xs_tcp_print_stats(rpc_xprt* xprt, seq_stream* seq)
{
	rpc_sock_xprt* t = sock_xprt(xprt);
	// Seconds since last use, or 0 when not connected.
	long idle_time = xprt_connected(xprt) ? static_cast<long>((jiffies - xprt->last_used) / 1000) : 0;
	seq_printf(seq, "\txprt:\ttcp %u %lu %lu %lu %ld %lu %lu %lu %llu %llu\n", t->port, xprt->stat.bind_count,
		xprt->stat.connect_count, xprt->stat.connect_time, idle_time, xprt->stat.sends, xprt->stat.recvs,
		xprt->stat.bad_xids, static_cast<unsigned long long>(xprt->stat.req_u),
		static_cast<unsigned long long>(xprt->stat.bklog_u));
}

// Null entries mark steps TCP does without, such as setting buffer sizes and adjusting a
// congestion window on timeout. Its close is the orderly half close, so pending replies can still
// arrive.
const rpc_xprt_methods xs_tcp_ops = {
	nullptr, xprt_reserve_xprt, xs_tcp_write_unlock, rpcb_getport_async, xs_port_set, xs_tcp_connect_method,
	rpc_malloc, rpc_free, xs_tcp_send_request, xprt_set_retrans_timeout_def, nullptr, nullptr, xs_tcp_half_close,
	xs_destroy, xs_tcp_print_stats,
};

// Allocates the transport and its slot table and copies the addresses. It returns an error
// pointer, never null, and frees what it had allocated on failure.
rpc_sock_xprt* xs_setup_xprt(const rpc_xprt_args* args, unsigned slot_table_size)
{
	// Checked before the copies below, as both address buffers hold RPC_MAX_ADDRLEN bytes.
	if (args->addrlen > RPC_MAX_ADDRLEN) {
		rpc_trace(RPCDBG_TRANS, "RPC:       xs_setup_xprt: address too large\n");
		return ERR_PTR<rpc_sock_xprt>(-EBADF);
	}
	auto* t = kzalloc_obj<rpc_sock_xprt>(GFP_KERNEL);
	if (!t) {
		rpc_trace(RPCDBG_TRANS, "RPC:       xs_setup_xprt: couldn't allocate rpc_xprt\n");
		return ERR_PTR<rpc_sock_xprt>(-ENOMEM);
	}
	rpc_xprt* xprt = &t->xprt;
	xprt->max_reqs = slot_table_size;
	xprt->slot = kzalloc_array<rpc_request_slot>(slot_table_size, GFP_KERNEL);
	if (!xprt->slot) {
		kfree(t);
		rpc_trace(RPCDBG_TRANS, "RPC:       xs_setup_xprt: couldn't allocate slot table\n");
		return ERR_PTR<rpc_sock_xprt>(-ENOMEM);
	}
	memcpy(xprt->addr, args->dstaddr, args->addrlen);
	xprt->addrlen = args->addrlen;
	if (args->srcaddr)
		memcpy(t->srcaddr, args->srcaddr, args->addrlen);
	return t;
}

// What the two transports set up differently.
struct xs_transport_kind {
	int prot;
	// Counted in 32-bit words: 1 for TCP's marker, 0 for UDP.
	unsigned tsh_size;
	unsigned max_payload;
	unsigned long connect_timeout, reestablish_timeout;
	const rpc_xprt_methods* ops;
	const rpc_timeout_policy* timeout;
	// A pointer, so each new transport uses the tunable's current value; existing ones keep their
	// size.
	const unsigned* slot_table_entries;
	work_func_t connect_worker;
	const char* netid;
};

const xs_transport_kind xs_udp_kind = { IPPROTO_UDP, 0, (1U << 16) - (RPC_MAX_ADDRLEN << 1) /* 65280 */,
	XS_UDP_CONN_TO, XS_UDP_REEST_TO, &xs_udp_ops, &xs_udp_default_timeout, &xprt_udp_slot_table_entries,
	xs_udp_connect_worker4, "udp" };
// A TCP record starts with its marker word.
const xs_transport_kind xs_tcp_kind = { IPPROTO_TCP, 1, RPC_FRAGMENT_SIZE_MASK, XS_TCP_CONN_TO,
	XS_TCP_INIT_REEST_TO, &xs_tcp_ops, &xs_tcp_default_timeout, &xprt_tcp_slot_table_entries,
	xs_tcp_connect_worker4, "tcp" };

rpc_xprt* xs_setup(const rpc_xprt_args* args, const xs_transport_kind& k)
{
	rpc_sock_xprt* t = xs_setup_xprt(args, *k.slot_table_entries);
	// The error code is held in the pointer value itself, so the cast passes it on unchanged.
	if (IS_ERR(t))
		return reinterpret_cast<rpc_xprt*>(t);
	rpc_xprt* xprt = &t->xprt;
	xprt->prot = k.prot;
	xprt->tsh_size = k.tsh_size;
	xprt->max_payload = k.max_payload;
	xprt->bind_timeout = XS_BIND_TO;
	xprt->connect_timeout = k.connect_timeout;
	xprt->reestablish_timeout = k.reestablish_timeout;
	xprt->idle_timeout = RPC_IDLE_TIMEOUT;
	xprt->ops = k.ops;
	xprt->timeout = k.timeout;
	auto* addr = reinterpret_cast<const sockaddr*>(args->dstaddr);
	if (addr->sa_family != AF_INET) {
		// Nothing but the two allocations exists yet, so they are freed directly; xs_destroy would
		// need the worker set up.
		kfree(xprt->slot);
		kfree(t);
		return ERR_PTR<rpc_xprt>(-EAFNOSUPPORT);
	}
	// With port 0 the transport stays unbound, and sends and connects return -ENOTCONN until a
	// port has been found.
	if (reinterpret_cast<const sockaddr_in*>(addr)->sin_port != 0)
		xprt_set_bound(xprt);
	INIT_DELAYED_WORK(&t->connect_worker, k.connect_worker);
	xs_format_ipv4_peer_addresses(xprt, k.netid, k.netid);
	rpc_trace(RPCDBG_TRANS, "RPC:       set up transport to address %s\n",
		xprt->address_strings[RPC_DISPLAY_ALL] ? xprt->address_strings[RPC_DISPLAY_ALL] : "");
	return xprt;
}

rpc_xprt* xs_setup_udp(const rpc_xprt_args* args) { return xs_setup(args, xs_udp_kind); }

rpc_xprt_class xs_udp_transport = { { nullptr, nullptr }, IPPROTO_UDP, xs_setup_udp, nullptr, "udp" };

rpc_xprt* xs_setup_tcp(const rpc_xprt_args* args) { return xs_setup(args, xs_tcp_kind); }

rpc_xprt_class xs_tcp_transport = { { nullptr, nullptr }, IPPROTO_TCP, xs_setup_tcp, nullptr, "tcp" };

// The tunables.
int min_slot_table_size = 2, max_slot_table_size = 128;
// Both limits fit in 16 bits, so the casts to u16 in xs_get_random_port lose nothing.
int xprt_min_resvport_limit = 1, xprt_max_resvport_limit = 65535;

// The port range must not be inverted: a maximum below the minimum would
// make every first choice fall outside the range.
int xs_resvport_handler(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	if (!write)
		return proc_dointvec_minmax(t, write, f, ubuf, lenp, ppos);
	// Either bound may be the one being written, so both are saved and the new pair is judged
	// after the store. With a minimum of 665, writing 600 to the maximum is undone and returns
	// -EINVAL; equal bounds are accepted.
	unsigned old_min = xprt_min_resvport, old_max = xprt_max_resvport;
	int err = proc_dointvec_minmax(t, write, f, ubuf, lenp, ppos);
	if (err)
		return err;
	if (xprt_max_resvport < xprt_min_resvport) {
		xprt_min_resvport = old_min;
		xprt_max_resvport = old_max;
		return -EINVAL;
	}
	return 0;
}

// The last two pointers of each entry are the limits that proc_dointvec_minmax enforces. The empty
// entry ends the table.
sysctl_table xs_tunables_table[] = {
	{ 5, "udp_slot_table_entries", &xprt_udp_slot_table_entries, sizeof(unsigned), 0644, nullptr, nullptr,
		proc_dointvec_minmax, nullptr, &min_slot_table_size, &max_slot_table_size },
	{ 6, "tcp_slot_table_entries", &xprt_tcp_slot_table_entries, sizeof(unsigned), 0644, nullptr, nullptr,
		proc_dointvec_minmax, nullptr, &min_slot_table_size, &max_slot_table_size },
	{ 7, "min_resvport", &xprt_min_resvport, sizeof(unsigned), 0644, nullptr, nullptr, xs_resvport_handler,
		nullptr, &xprt_min_resvport_limit, &xprt_max_resvport_limit },
	{ 8, "max_resvport", &xprt_max_resvport, sizeof(unsigned), 0644, nullptr, nullptr, xs_resvport_handler,
		nullptr, &xprt_min_resvport_limit, &xprt_max_resvport_limit },
	{},
};

constexpr int CTL_SUNRPC = 7249;
const sysctl_path sunrpc_path[] = { { CTL_SUNRPC, "sunrpc" }, {} };
// Non-null while the table is registered, which keeps a repeated init from registering it twice
// and lets exit skip it.
sysctl_table_header* sunrpc_table_header;

} // namespace

// Registers the tunables and then the UDP and TCP classes, returning the first registration error.
// TCP is not tried when UDP fails.
int xs_transports_init()
{
	if (!sunrpc_table_header)
		sunrpc_table_header = register_net_sysctl_rotable(sunrpc_path, xs_tunables_table);
	int err = xprt_register_transport(&xs_udp_transport);
	if (err)
		return err;
	return xprt_register_transport(&xs_tcp_transport);
}

// Undoes the registrations and clears the table pointer, so a later init can register it again.
// The unregister results are ignored, as nothing here could act on them.
void xs_transports_exit()
{
	if (sunrpc_table_header) {
		unregister_net_sysctl_table(sunrpc_table_header);
		sunrpc_table_header = nullptr;
	}
	int ignored = xprt_unregister_transport(&xs_tcp_transport);
	ignored = xprt_unregister_transport(&xs_udp_transport);
	(void)ignored;
}
