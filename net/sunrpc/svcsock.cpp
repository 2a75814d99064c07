// The RPC server's socket transports: "udp" (one datagram per call, the
// reply sent from the address the call came to) and "tcp" (listeners,
// accepted connections, record-marked requests and replies), the socket
// callbacks that hand transports to the server threads, buffer sizing, and
// the text interfaces that add a user socket or list and close sockets.
#include <zuvex/sunrpc/svc.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/err.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/net/core.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/sock.h>
#include <zuvex/net/tcp.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// The last-fragment bit of a record marker and the length it leaves.
constexpr u32 RPC_LAST_STREAM_FRAGMENT = 0x80000000u, RPC_FRAGMENT_SIZE_MASK = 0x7fffffffu;
// Thirty seconds in jiffies. svc_tcp_accept puts it on every new connection as the send timeout,
// so a client that stops reading holds a server thread for a bounded time.
constexpr long SVC_TCP_SNDTIMEO = 30 * HZ;
constexpr int SVC_TCP_BACKLOG = 64;

// One server transport tied to one kernel socket. The generic layer sees only the embedded xprt,
// and to_svsk gets back from it to the whole object. The reclen and tcplen pair keeps the progress
// of a half-read TCP record marker between calls, because the thread that continues may be another
// one.
struct svc_sock {
	svc_xprt xprt;
	socket* sock;
	struct sock* inet;
	// The socket's own callbacks, saved by svc_setup_socket before ours go in and put back by
	// svc_sock_detach.
	void (*old_state_change)(struct sock* sk);
	void (*old_data_ready)(struct sock* sk, int bytes);
	void (*old_write_space)(struct sock* sk);
	u32 reclen;    // the record marker being read, then its length
	u32 tcplen;    // marker bytes read so far
};

// Valid only for an xprt embedded in a svc_sock, which holds for both transport classes below.
svc_sock* to_svsk(svc_xprt* x) { return container_of(x, &svc_sock::xprt); }

void sock_trace(const char* fmt, ...) __printf(1, 2);
// Prints only while the RPCDBG_SVCXPRT bit is set in rpc_debug, the word that the sunrpc sysctl
// table makes writable at run time.
void sock_trace(const char* fmt, ...)
{
	if (!(rpc_debug & RPCDBG_SVCXPRT))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

void wake_sleepers(sock* sk)
{
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		wake_up_interruptible(sk->sk_sleep);
}

// Sets both buffer limits under the socket lock. The sizes are doubled because the kernel charges
// its bookkeeping overhead to the same limits as the payload, and the two lock bits keep automatic
// tuning from changing them later.
void svc_sock_setbufsize(socket* so, unsigned snd, unsigned rcv)
{
	sock* sk = so->sk;
	sock_guard guard(sk);
	sk->sk_sndbuf = static_cast<s32>(snd * 2);
	sk->sk_rcvbuf = static_cast<s32>(rcv * 2);
	sk->sk_userlocks |= SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK;
}

// Null once svc_sock_detach has run, so callbacks must test the result and use it only while they
// hold sk_callback_lock.
svc_sock* svsk_of(sock* sk) { return static_cast<svc_sock*>(sk->sk_user_data); }

// Runs when a datagram or a pending error is queued. XPT_DATA is raised before the enqueue, so
// that the thread which gets the transport finds the reason for it. The read lock keeps
// svc_sock_detach from taking the svc_sock away in the middle.
void svc_udp_data_ready(sock* sk, int count)
{
	read_lock_guard g(&sk->sk_callback_lock);
	svc_sock* svsk = svsk_of(sk);
	if (svsk) {
		sock_trace("svc: socket %pt(inet %pt), count=%d, busy=%d\n", svsk, sk,
			count, test_bit(XPT_BUSY, &svsk->xprt.flags) ? 1 : 0);
		set_bit(XPT_DATA, &svsk->xprt.flags);
		svc_xprt_enqueue(&svsk->xprt);
	}
	wake_sleepers(sk);
}

// Serves UDP and connected TCP. No flag is raised here: freed space is not work in itself, it only
// lets a transport that was held back by its has_wspace method be considered again.
void svc_write_space(sock* sk)
{
	read_lock_guard g(&sk->sk_callback_lock);
	svc_sock* svsk = svsk_of(sk);
	if (svsk) {
		sock_trace("svc: socket %pt(inet %pt), write_space busy=%d\n", svsk,
			sk, test_bit(XPT_BUSY, &svsk->xprt.flags) ? 1 : 0);
		svc_xprt_enqueue(&svsk->xprt);
	}
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep)) {
		sock_trace("RPC svc_write_space: someone sleeping on %pt\n", svsk);
		wake_up_interruptible(sk->sk_sleep);
	}
}

void svc_tcp_listen_data_ready(sock* sk, int)
{
	read_lock_guard g(&sk->sk_callback_lock);
	// A child that inherited the callback and gets data before it was
	// accepted is not the listener.
	if (sk->sk_state == TCP_LISTEN) {
		svc_sock* svsk = svsk_of(sk);
		if (svsk) {
			set_bit(XPT_CONN, &svsk->xprt.flags);
			svc_xprt_enqueue(&svsk->xprt);
		} else {
			sock_trace("svc: socket %pt: no user data\n", sk);
		}
	}
	// A count of 0 wakes all the waiters, the exclusive ones too.
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		__wake_up(sk->sk_sleep, TASK_INTERRUPTIBLE, 0, nullptr);
}

// Any state change of an accepted connection is taken as its end: the close flag goes up and a
// server thread does the actual teardown, since a callback is no place for it.
void svc_tcp_state_change(sock* sk)
{
	read_lock_guard g(&sk->sk_callback_lock);
	svc_sock* svsk = svsk_of(sk);
	if (!svsk) {
		sock_trace("svc: socket %pt: no user data\n", sk);
	} else {
		set_bit(XPT_CLOSE, &svsk->xprt.flags);
		svc_xprt_enqueue(&svsk->xprt);
	}
	if (sk->sk_sleep && waitqueue_active(sk->sk_sleep))
		__wake_up(sk->sk_sleep, TASK_INTERRUPTIBLE, 0, nullptr);
}

void svc_tcp_data_ready(sock* sk, int)
{
	read_lock_guard g(&sk->sk_callback_lock);
	svc_sock* svsk = svsk_of(sk);
	sock_trace("svc: socket %pt TCP data ready (svsk %pt)\n", sk, svsk);
	if (svsk) {
		set_bit(XPT_DATA, &svsk->xprt.flags);
		svc_xprt_enqueue(&svsk->xprt);
	}
	wake_sleepers(sk);
}

// Tells whether a reply would fit before a thread is spent on a request. The space promised to
// requests in progress plus one full message must fit twice: with 10000 bytes reserved and a
// max_mesg of 30000, at least 80000 bytes must be free. A socket shut down for sending counts as
// having none.
int svc_udp_has_wspace(svc_xprt* xprt)
{
	svc_sock* svsk = to_svsk(xprt);
	svc_server* serv = xprt->server;
	set_bit(SOCK_NOSPACE, &svsk->sock->flags);
	long required = atomic_read(&xprt->reserved) + static_cast<long>(serv->max_mesg);
	sock* sk = svsk->inet;
	long wspace = (sk->sk_shutdown & SEND_SHUTDOWN) ? 0 : sk->sk_sndbuf - atomic_read(&sk->sk_wmem_alloc);
	if (wspace < required * 2)
		return 0;
	clear_bit(SOCK_NOSPACE, &svsk->sock->flags);
	return 1;
}

// Besides the doubled reservation that UDP asks for, the free space must be at least half of what
// is queued. With a send buffer of 240000 and 170000 queued, 70000 are free, less than 85000, so
// the answer is no.
int svc_tcp_has_wspace(svc_xprt* xprt)
{
	svc_sock* svsk = to_svsk(xprt);
	svc_server* serv = xprt->server;
	// Raised before the space is measured: TCP reports freed space only while this bit is set, so
	// raising it after a failed test could miss the report and leave the transport idle.
	set_bit(SOCK_NOSPACE, &svsk->sock->flags);
	long required = atomic_read(&xprt->reserved) + static_cast<long>(serv->max_mesg);
	sock* sk = svsk->inet;
	long wspace = sk->sk_sndbuf - sk->sk_wmem_queued;
	if (wspace < sk->sk_wmem_queued / 2 || wspace < required * 2)
		return 0;
	clear_bit(SOCK_NOSPACE, &svsk->sock->flags);
	return 1;
}

// The request's argument pages as a receive vector of n bytes; the reply
// pages start after them.
unsigned svc_arg_vector(svc_rqst* rqstp, iovec* vec, unsigned max, u32 n)
{
	// With 4096-byte pages and n = 10000 the pieces are 4096, 4096 and 1808 bytes, and 3 is
	// returned. If max is reached first, the vector covers fewer than n bytes.
	unsigned pnum = 0;
	u32 left = n;
	while (left && pnum < max) {
		u32 c = left < RPCSVC_PAGE_SIZE ? left : RPCSVC_PAGE_SIZE;
		vec[pnum] = kernel_iovec(page_address(rqstp->pages[pnum]), c);
		left -= c;
		pnum++;
	}
	return pnum;
}

// Splits len between the head and the page part, and sets respages to the index of the first page
// free for the reply. The caller must have set head.len to the head's capacity. With 4096-byte
// pages, 5000 bytes give a page_len of 904 and respages 2; 100 bytes fit the head and give
// respages 1.
void svc_set_arg_lengths(svc_rqst* rqstp, u32 len)
{
	rqstp->arg.len = len;
	if (len <= rqstp->arg.head.len) {
		rqstp->arg.head.len = len;
		rqstp->arg.page_len = 0;
		rqstp->respages = 1;
	} else {
		rqstp->arg.page_len = len - rqstp->arg.head.len;
		rqstp->respages = 1 + (rqstp->arg.page_len + RPCSVC_PAGE_SIZE - 1) / RPCSVC_PAGE_SIZE;
	}
}

// Takes one datagram and returns its length, 0 for one that is dropped, or -EAGAIN. Every path
// calls svc_xprt_received once, which gives the transport back; without it no other thread could
// be given this socket.
int svc_udp_recvfrom(svc_rqst* rqstp)
{
	svc_sock* svsk = to_svsk(rqstp->xprt);
	svc_server* serv = svsk->xprt.server;
	// The resize was only requested by a flag and is done here, by the thread that holds the
	// transport. Eight threads give room for 11 messages each way, which svc_sock_setbufsize then
	// doubles.
	if (test_and_clear_bit(XPT_CHNGBUF, &svsk->xprt.flags))
		svc_sock_setbufsize(svsk->sock, (serv->nrthreads + 3) * serv->max_mesg,
			(serv->nrthreads + 3) * serv->max_mesg);
	// Cleared before the read: a datagram that arrives from now on raises the flag again, whereas
	// clearing it afterwards could wipe out that news.
	clear_bit(XPT_DATA, &svsk->xprt.flags);

	// The whole datagram straight into the argument pages (the request's
	// last page stays free for the reply), with its destination address.
	iovec* vec = rqstp->vec;
	u32 room = (serv->max_mesg / RPCSVC_PAGE_SIZE) * RPCSVC_PAGE_SIZE;
	unsigned pnum = svc_arg_vector(rqstp, vec, RPCSVC_MAXPAGES, room);
	alignas(4) u8 cbuf[sizeof(cmsghdr) + sizeof(in_pktinfo) + 16];
	msghdr msg = {};
	msg.msg_name = &rqstp->addr.sin;
	msg.msg_namelen = sizeof(rqstp->addr.sin);
	msg.msg_control = user_ptr<void>(cbuf);   // received under the kernel's limit
	msg.msg_controllen = sizeof(cbuf);
	msg.msg_flags = MSG_DONTWAIT;
	int len = kernel_recvmsg(svsk->sock, &msg, vec, pnum, room, MSG_DONTWAIT);
	if (len < 0) {
		if (len != -EAGAIN) {
			// An ICMP error may be waiting; the datagrams behind it too.
			sock_trace("svc: recvfrom returned error %d\n", -len);
			set_bit(XPT_DATA, &svsk->xprt.flags);
		}
		svc_xprt_received(&svsk->xprt);
		return -EAGAIN;
	}
	rqstp->addr.len = sizeof(sockaddr_in);
	// Another thread may take the next datagram.
	set_bit(XPT_DATA, &svsk->xprt.flags);
	// The datagram is already in this request's own pages and the message header is on the stack,
	// so the rest of the work needs no hold on the socket.
	svc_xprt_received(&svsk->xprt);
	rqstp->prot = IPPROTO_UDP;
	// The datagram did not fit in the room offered, and its lost end cannot be read again, so the
	// call is dropped.
	if (msg.msg_flags & MSG_TRUNC) {
		sock_trace("svc: datagram larger than %u bytes dropped\n", room);
		return 0;
	}
	auto* cm = reinterpret_cast<cmsghdr*>(cbuf);
	if (msg.msg_controllen == sizeof(cbuf) || cm->cmsg_level != SOL_IP || cm->cmsg_type != IP_PKTINFO) {
		if (net_ratelimit())
			printk("rpcsvc: received unknown control message:%d/%d\n", cm->cmsg_level, cm->cmsg_type);
		return 0;
	}
	in_pktinfo info;
	memcpy(&info, cbuf + sizeof(cmsghdr), sizeof(info));
	// Kept for svc_sendto, which uses it as the source address of the reply. A host with several
	// addresses would otherwise answer from one the client did not call.
	rqstp->daddr = info.ipi_addr;
	// The head is the whole first page at this point; svc_set_arg_lengths relies on that capacity
	// and cuts it down to the real length.
	rqstp->arg.head.len = RPCSVC_PAGE_SIZE;
	svc_set_arg_lengths(rqstp, static_cast<u32>(len));
	if (serv->stats)
		serv->stats->netudpcnt++;
	return len;
}

// The reply's pieces: head, page data, tail.
unsigned svc_reply_vector(svc_rqst* rqstp, iovec* vec, unsigned max)
{
	xdr_buf* xb = &rqstp->res;
	unsigned n = 0;
	vec[n++] = kernel_iovec(xb->head.base, xb->head.len);
	u32 left = xb->page_len, off = xb->page_base;
	// With 4096-byte pages, a page_base of 5000 starts in the second page at offset 904. For 6000
	// bytes the first piece is then 3192 long and the next 2808, from offset 0.
	page** pg = xb->pages + off / RPCSVC_PAGE_SIZE;
	off %= RPCSVC_PAGE_SIZE;
	// One slot is held back for the tail.
	while (left && n < max - 1) {
		u32 c = RPCSVC_PAGE_SIZE - off < left ? RPCSVC_PAGE_SIZE - off : left;
		vec[n++] = kernel_iovec(static_cast<u8*>(page_address(*pg)) + off, c);
		left -= c;
		off = 0;
		pg++;
	}
	if (xb->tail.len && n < max)
		vec[n++] = kernel_iovec(xb->tail.base, xb->tail.len);
	return n;
}

// Sends the reply held in rqstp->res for both transports and returns the bytes sent or a negative
// error. The receive vector is reused, since the request has been read by now; two entries beyond
// the pages leave room for head and tail.
int svc_sendto(svc_rqst* rqstp)
{
	svc_sock* svsk = to_svsk(rqstp->xprt);
	iovec* vec = rqstp->vec;
	unsigned n = svc_reply_vector(rqstp, vec, RPCSVC_MAXPAGES + 2);
	msghdr msg = {};
	alignas(4) u8 cbuf[sizeof(cmsghdr) + sizeof(in_pktinfo)];
	if (rqstp->prot == IPPROTO_UDP) {
		// The reply leaves from the address the call came to.
		cmsghdr cm = { sizeof(cbuf), SOL_IP, IP_PKTINFO };
		in_pktinfo info = {};
		info.ipi_spec_dst = rqstp->daddr;
		memcpy(cbuf, &cm, sizeof(cm));
		memcpy(cbuf + sizeof(cm), &info, sizeof(info));
		msg.msg_name = &rqstp->addr.sin;
		msg.msg_namelen = sizeof(rqstp->addr.sin);
		msg.msg_control_copy = cbuf;
		msg.msg_controllen = sizeof(cbuf);
	}
	// A connection closed by the peer gives an error return instead of a signal to the server
	// thread.
	msg.msg_flags = MSG_NOSIGNAL;
	int len = kernel_sendmsg(svsk->sock, &msg, vec, n, rqstp->res.len);
	char buf[64];
	sock_trace("svc: socket %pt sendto([%pt %u... ], %d) = %d (addr %s)\n", svsk,
		rqstp->res.head.base, rqstp->res.head.len, rqstp->res.len, len, svc_print_addr(rqstp, buf, sizeof(buf)));
	return len;
}

// A pending ICMP error is reported once and then cleared, so the refusal may concern another
// client. One retry sends this reply; a second refusal is returned.
int svc_udp_sendto(svc_rqst* rqstp)
{
	int error = svc_sendto(rqstp);
	if (error == -ECONNREFUSED)
		error = svc_sendto(rqstp);   // an ICMP error of an earlier call
	return error;
}

void svc_udp_prep_reply_hdr(svc_rqst*) {}

// Datagrams are copied into the request's pages: nothing is kept.
void svc_release_skb(svc_rqst* rqstp)
{
	if (rqstp->xprt_ctxt)
		sock_trace("svc: service %pt, releasing skb %pt\n", rqstp, rqstp->xprt_ctxt);
	rqstp->xprt_ctxt = nullptr;
}

// Cuts the socket loose from the transport. With the callback lock held for writing no callback is
// in progress, and later ones find the old functions and a null sk_user_data, so the svc_sock can
// be freed afterwards.
void svc_sock_detach(svc_xprt* xprt)
{
	svc_sock* svsk = to_svsk(xprt);
	sock* sk = svsk->inet;
	sock_trace("svc: svc_sock_detach(%pt)\n", svsk);
	{
		sock_callback_write_guard g(sk);
		sk->sk_state_change = svsk->old_state_change;
		sk->sk_data_ready = svsk->old_data_ready;
		sk->sk_write_space = svsk->old_write_space;
		sk->sk_user_data = nullptr;
	}
	wake_sleepers(sk);
}

void svc_tcp_sock_detach(svc_xprt* xprt)
{
	svc_sock* svsk = to_svsk(xprt);
	sock_trace("svc: svc_tcp_sock_detach(%pt)\n", svsk);
	svc_sock_detach(xprt);
	// A connection is shut down both ways so that the peer learns of the end. A listener has no
	// peer.
	if (!test_bit(XPT_LISTENER, &xprt->flags))
		(void)kernel_sock_shutdown(svsk->sock, SHUT_RDWR);
}

void svc_sock_free(svc_xprt* xprt)
{
	svc_sock* svsk = to_svsk(xprt);
	sock_trace("svc: svc_sock_free(%pt)\n", svsk);
	// A socket added by svc_addsock came from a descriptor, and the file reference taken there is
	// dropped here. Sockets made in the kernel by create or accept have no file and are released
	// directly.
	if (svsk->sock->file)
		fput(svsk->sock->file);
	else
		sock_release(svsk->sock);
	kfree(svsk);
}

// Declared ahead because of a cycle: the method tables name these functions, while socket creation
// reaches the tables again through the init functions and the classes.
svc_xprt* svc_udp_create(svc_server* serv, sockaddr* sa, int salen, int flags);
svc_xprt* svc_tcp_create(svc_server* serv, sockaddr* sa, int salen, int flags);
svc_xprt* svc_tcp_accept(svc_xprt* xprt);
int svc_tcp_recvfrom(svc_rqst* rqstp);
int svc_tcp_sendto(svc_rqst* rqstp);
void svc_tcp_prep_reply_hdr(svc_rqst* rqstp);

svc_xprt* svc_udp_accept(svc_xprt*)
{
	// Nothing here raises XPT_CONN or XPT_LISTENER on a UDP transport, so a call to this method is
	// a programming error.
	BUG();
	return nullptr;
}

// Filled by position: a new method must go in the same place in both tables as in
// svc_xprt_methods.
constexpr svc_xprt_methods svc_udp_ops = { svc_udp_create, svc_udp_accept, svc_udp_has_wspace, svc_udp_recvfrom,
	svc_udp_prep_reply_hdr, svc_udp_sendto, svc_release_skb, svc_sock_detach, svc_sock_free };
constexpr svc_xprt_methods svc_tcp_ops = { svc_tcp_create, svc_tcp_accept, svc_tcp_has_wspace, svc_tcp_recvfrom,
	svc_tcp_prep_reply_hdr, svc_tcp_sendto, svc_release_skb, svc_tcp_sock_detach, svc_sock_free };

svc_xprt_class svc_udp_class = { "udp", nullptr, &svc_udp_ops, {}, RPCSVC_MAXPAYLOAD_UDP };
svc_xprt_class svc_tcp_class = { "tcp", nullptr, &svc_tcp_ops, {}, RPCSVC_MAXPAYLOAD };

void svc_udp_init(svc_sock* svsk, svc_server* serv)
{
	svc_xprt_init(&svc_udp_class, &svsk->xprt, serv);
	// One UDP socket serves many senders, so what was learned about one caller must not be reused
	// for the next. A TCP connection has a single peer, and svc_tcp_init sets the bit.
	clear_bit(XPT_CACHE_AUTH, &svsk->xprt.flags);
	svsk->inet->sk_data_ready = svc_udp_data_ready;
	svsk->inet->sk_write_space = svc_write_space;
	svc_sock_setbufsize(svsk->sock, 3 * serv->max_mesg, 3 * serv->max_mesg);
	// Data may have arrived before the callbacks were in place.
	set_bit(XPT_DATA, &svsk->xprt.flags);
	// The size of three messages above is a start only; the first receive replaces it with one
	// that follows the number of threads.
	set_bit(XPT_CHNGBUF, &svsk->xprt.flags);
	// Asks for the destination address with each datagram; svc_udp_recvfrom drops datagrams that
	// come without it.
	int one = 1;
	(void)kernel_setsockopt(svsk->sock, SOL_IP, IP_PKTINFO, reinterpret_cast<char*>(&one), sizeof(one));
}

// Used for listeners and for accepted connections, told apart by the socket state alone, so
// kernel_listen must have run before a listener gets here.
void svc_tcp_init(svc_sock* svsk, svc_server* serv)
{
	sock* sk = svsk->inet;
	svc_xprt_init(&svc_tcp_class, &svsk->xprt, serv);
	set_bit(XPT_CACHE_AUTH, &svsk->xprt.flags);
	if (sk->sk_state == TCP_LISTEN) {
		sock_trace("setting up TCP socket for listening\n");
		set_bit(XPT_LISTENER, &svsk->xprt.flags);
		sk->sk_data_ready = svc_tcp_listen_data_ready;
		// Connections may have queued up before the callback was installed; the first accept finds
		// out.
		set_bit(XPT_CONN, &svsk->xprt.flags);
	} else {
		sock_trace("setting up TCP socket for reading\n");
		sk->sk_state_change = svc_tcp_state_change;
		sk->sk_data_ready = svc_tcp_data_ready;
		sk->sk_write_space = svc_write_space;
		svsk->reclen = 0;
		svsk->tcplen = 0;
		int one = 1;
		(void)kernel_setsockopt(svsk->sock, SOL_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof(one));
		svc_sock_setbufsize(svsk->sock, 3 * serv->max_mesg, 3 * serv->max_mesg);
		set_bit(XPT_CHNGBUF, &svsk->xprt.flags);
		set_bit(XPT_DATA, &svsk->xprt.flags);
		// The peer may have closed before our state callback was in place. That change would never
		// be reported again, so it is checked by hand.
		if (sk->sk_state != TCP_ESTABLISHED)
			set_bit(XPT_CLOSE, &svsk->xprt.flags);
	}
}

// Wraps a socket in a new svc_sock. On success the transport owns the socket; on failure null is
// returned, *errp holds the error and the caller still has to release the socket. An *errp that is
// already negative skips the registration.
svc_sock* svc_setup_socket(svc_server* serv, socket* so, int* errp, int flags)
{
	sock* inet = so->sk;
	sock_trace("svc: svc_setup_socket %pt\n", so);
	auto* svsk = kzalloc_obj<svc_sock>(GFP_KERNEL);
	if (!svsk) {
		*errp = -ENOMEM;
		return nullptr;
	}
	// Registration uses the local port, so the socket must be bound by now. Accepted connections
	// pass SVC_SOCK_ANONYMOUS, as they share the listener's port, which is registered already.
	if (*errp >= 0 && !(flags & SVC_SOCK_ANONYMOUS)) {
		*errp = svc_register(serv, inet->sk_protocol, ntohs(inet_sk(inet)->sport));
		if (*errp < 0) {
			kfree(svsk);
			return nullptr;
		}
	}
	{
		// The old callbacks are saved under the same lock that publishes sk_user_data; the init
		// functions below overwrite them.
		sock_callback_write_guard g(inet);
		inet->sk_user_data = svsk;
		svsk->sock = so;
		svsk->inet = inet;
		svsk->old_state_change = inet->sk_state_change;
		svsk->old_data_ready = inet->sk_data_ready;
		svsk->old_write_space = inet->sk_write_space;
	}
	if (so->type == SOCK_DGRAM)
		svc_udp_init(svsk, serv);
	else
		svc_tcp_init(svsk, serv);
	sock_trace("svc: svc_setup_socket created %pt (inet %pt)\n", svsk, inet);
	return svsk;
}

// A failure is not fatal: the transport stays usable, with only a short address length recorded.
void svc_record_local(svc_sock* svsk)
{
	int len = sizeof(svsk->xprt.local.sin);
	if (kernel_getsockname(svsk->sock, &svsk->xprt.local.sin, &len) < 0)
		len = 2;
	svsk->xprt.local.len = len;
}

// Creates, binds and, for TCP, listens before the svc_sock is set up, because svc_setup_socket
// reads the bound port and the listening state. Returns the transport or an error pointer, never
// null.
svc_xprt* svc_create_socket(svc_server* serv, int protocol, sockaddr* sa, int salen, int flags)
{
	char buf[64];
	auto* sin = reinterpret_cast<sockaddr_in*>(sa);
	snprintf(buf, sizeof(buf), "%pI4, port=%u", &sin->sin_addr.s_addr, ntohs(sin->sin_port));
	sock_trace("svc: svc_create_socket(%s, %d, %s)\n", serv->program->name, protocol, buf);
	if (protocol != IPPROTO_UDP && protocol != IPPROTO_TCP) {
		printk(KERN_WARNING "svc: only UDP and TCP sockets supported\n");
		return ERR_PTR<svc_xprt>(-EINVAL);
	}
	int type = protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
	socket* so = nullptr;
	int error = sock_create_kern(sa->sa_family, type, protocol, &so);
	if (error < 0)
		return ERR_PTR<svc_xprt>(error);
	// Lets a restarted server bind its port while connections of the previous run still linger.
	if (type == SOCK_STREAM)
		so->sk->sk_reuse = 1;
	error = kernel_bind(so, sa, salen);
	if (error < 0)
		goto bummer;
	if (protocol == IPPROTO_TCP) {
		error = kernel_listen(so, SVC_TCP_BACKLOG);
		if (error < 0)
			goto bummer;
	}
	{
		svc_sock* svsk = svc_setup_socket(serv, so, &error, flags);
		if (svsk) {
			svc_record_local(svsk);
			return &svsk->xprt;
		}
	}
bummer:
	sock_trace("svc: svc_create_socket error = %d\n", -error);
	sock_release(so);
	return ERR_PTR<svc_xprt>(error);
}

svc_xprt* svc_udp_create(svc_server* serv, sockaddr* sa, int salen, int flags)
{
	return svc_create_socket(serv, IPPROTO_UDP, sa, salen, flags);
}

svc_xprt* svc_tcp_create(svc_server* serv, sockaddr* sa, int salen, int flags)
{
	return svc_create_socket(serv, IPPROTO_TCP, sa, salen, flags);
}

// Takes one waiting connection from a listener and returns it as a new transport, or null when
// there is none or setting it up failed. On failure a socket already accepted is released here.
svc_xprt* svc_tcp_accept(svc_xprt* xprt)
{
	svc_sock* svsk = to_svsk(xprt);
	svc_server* serv = xprt->server;
	socket* so = svsk->sock;
	sock_trace("svc: tcp_accept %pt sock %pt\n", svsk, so);
	if (!so)
		return nullptr;
	// Cleared before the accept, so that a connection arriving meanwhile raises it again.
	clear_bit(XPT_CONN, &xprt->flags);
	socket* newsock = nullptr;
	int err = kernel_accept(so, &newsock, O_NONBLOCK);
	if (err < 0) {
		if (err == -ENOMEM)
			printk(KERN_WARNING "%s: no more sockets!\n", serv->name);
		else if (err != -EAGAIN && net_ratelimit())
			printk(KERN_WARNING "%s: accept failed (err %d)!\n", serv->name, -err);
		return nullptr;
	}
	// One connection was found, so more may wait. The next round clears the flag and, when the
	// queue is empty, leaves it clear.
	set_bit(XPT_CONN, &xprt->flags);
	sockaddr_in peer = {};
	int slen = sizeof(peer);
	err = kernel_getpeername(newsock, &peer, &slen);
	if (err < 0) {
		if (net_ratelimit())
			printk(KERN_WARNING "%s: peername failed (err %d)!\n", serv->name, -err);
		sock_release(newsock);
		return nullptr;
	}
	char buf[64];
	snprintf(buf, sizeof(buf), "%pI4, port=%u", &peer.sin_addr.s_addr, ntohs(peer.sin_port));
	// A high port is only noted in the trace; the connection is still accepted.
	if (ntohs(peer.sin_port) >= 1024)
		sock_trace(KERN_WARNING "%s: connect from unprivileged port: %s\n", serv->name, buf);
	sock_trace("%s: connect from %s\n", serv->name, buf);
	// A reply write must not block for ever.
	newsock->sk->sk_sndtimeo = SVC_TCP_SNDTIMEO;
	err = 0;
	svc_sock* newsvsk = svc_setup_socket(serv, newsock, &err, SVC_SOCK_ANONYMOUS | SVC_SOCK_TEMPORARY);
	if (!newsvsk) {
		sock_release(newsock);
		return nullptr;
	}
	newsvsk->xprt.remote.sin = peer;
	newsvsk->xprt.remote.len = slen;
	int llen = sizeof(newsvsk->xprt.local.sin);
	err = kernel_getsockname(newsock, &newsvsk->xprt.local.sin, &llen);
	if (err < 0) {
		sock_trace("svc_tcp_accept: kernel_getsockname error %d\n", -err);
		llen = 2;
	}
	newsvsk->xprt.local.len = llen;
	if (serv->stats)
		serv->stats->nettcpconn++;
	return &newsvsk->xprt;
}

// Reads one record in steps that may span several calls: the 4-byte marker, a wait until the whole
// body is queued, then the body in one go. Until then -EAGAIN is returned and the progress stays
// in reclen and tcplen, so no request ever holds half a record.
int svc_tcp_recvfrom(svc_rqst* rqstp)
{
	svc_sock* svsk = to_svsk(rqstp->xprt);
	svc_server* serv = svsk->xprt.server;
	sock_trace("svc: tcp_recv %pt data %d conn %d close %d\n", svsk,
		test_bit(XPT_DATA, &svsk->xprt.flags) ? 1 : 0, test_bit(XPT_CONN, &svsk->xprt.flags) ? 1 : 0,
		test_bit(XPT_CLOSE, &svsk->xprt.flags) ? 1 : 0);
	if (test_and_clear_bit(XPT_CHNGBUF, &svsk->xprt.flags))
		svc_sock_setbufsize(svsk->sock, (serv->nrthreads + 3) * serv->max_mesg, 3 * serv->max_mesg);
	clear_bit(XPT_DATA, &svsk->xprt.flags);

	int len;
	// If only 2 marker bytes came, tcplen is 2 and the next call reads the other 2 behind them. At
	// 4 this block is skipped, as reclen already holds the length in host order.
	if (svsk->tcplen < sizeof(u32)) {
		u32 want = sizeof(u32) - svsk->tcplen;
		iovec iov = kernel_iovec(reinterpret_cast<u8*>(&svsk->reclen) + svsk->tcplen, want);
		msghdr msg = {};
		msg.msg_flags = MSG_DONTWAIT;
		len = kernel_recvmsg(svsk->sock, &msg, &iov, 1, want, MSG_DONTWAIT);
		if (len < 0)
			goto error;
		svsk->tcplen += static_cast<u32>(len);
		if (static_cast<u32>(len) < want) {
			sock_trace("svc: short recvfrom while reading record length (%d of %d)\n", len, static_cast<int>(want));
			svc_xprt_received(&svsk->xprt);
			return -EAGAIN;
		}
		svsk->reclen = ntohl(svsk->reclen);
		if (!(svsk->reclen & RPC_LAST_STREAM_FRAGMENT)) {
			if (net_ratelimit())
				printk(KERN_NOTICE "RPC: multiple fragments per record not supported\n");
			goto err_delete;
		}
		svsk->reclen &= RPC_FRAGMENT_SIZE_MASK;
		sock_trace("svc: TCP record, %d bytes\n", static_cast<int>(svsk->reclen));
		// Checked before the body is waited for: the length comes from the client, and a larger
		// record would not fit the request.
		if (svsk->reclen > serv->max_mesg) {
			if (net_ratelimit())
				printk(KERN_NOTICE "RPC: fragment too large: 0x%08lx\n", static_cast<unsigned long>(svsk->reclen));
			goto err_delete;
		}
	}
	{
		int avail = 0;
		len = kernel_sock_ioctl(svsk->sock, SIOCINQ, reinterpret_cast<unsigned long>(&avail));
		if (len < 0)
			goto error;
		// The bytes stay in the socket and XPT_DATA stays clear, so the transport rests until
		// svc_tcp_data_ready reports more.
		if (static_cast<u32>(avail) < svsk->reclen) {
			sock_trace("svc: incomplete TCP record (%d of %d)\n", avail, static_cast<int>(svsk->reclen));
			svc_xprt_received(&svsk->xprt);
			return -EAGAIN;
		}
	}
	set_bit(XPT_DATA, &svsk->xprt.flags);   // more may follow
	{
		iovec* vec = rqstp->vec;
		unsigned pnum = svc_arg_vector(rqstp, vec, RPCSVC_MAXPAGES, svsk->reclen);
		msghdr msg = {};
		msg.msg_flags = MSG_DONTWAIT;
		len = svsk->reclen ? kernel_recvmsg(svsk->sock, &msg, vec, pnum, svsk->reclen, MSG_DONTWAIT) : 0;
		if (len < 0)
			goto error;
		// The full record was queued a moment ago, so a short read means the position in the
		// stream is lost. -EIO leads to the close.
		if (static_cast<u32>(len) != svsk->reclen) {
			len = -EIO;
			goto error;
		}
	}
	sock_trace("svc: TCP complete record (%d bytes)\n", len);
	rqstp->arg.head.len = RPCSVC_PAGE_SIZE;
	svc_set_arg_lengths(rqstp, static_cast<u32>(len));
	rqstp->xprt_ctxt = nullptr;
	rqstp->prot = IPPROTO_TCP;
	// Reset before svc_xprt_received, since from then on another thread may start on the next
	// marker.
	svsk->reclen = 0;
	svsk->tcplen = 0;
	svc_xprt_copy_addrs(rqstp, &svsk->xprt);
	svc_xprt_received(&svsk->xprt);
	if (serv->stats)
		serv->stats->nettcpcnt++;
	// A record of no words is a call too short to process; it still
	// counts as received (and is dropped by the length check).
	return len ? len : -EAGAIN;

error:
	// Nothing is wrong with the connection, so it is given back open and a partly read marker is
	// kept.
	if (len == -EAGAIN) {
		sock_trace("RPC: TCP recvfrom got EAGAIN\n");
		svc_xprt_received(&svsk->xprt);
		return -EAGAIN;
	}
	printk(KERN_NOTICE "%s: recvfrom returned errno %d\n", serv->name, -len);
err_delete:
	// The transport is let go with its close flag set, so that the next
	// thread deletes it: kept busy, it would never be handed out again
	// and the connection would stay open for ever.
	set_bit(XPT_CLOSE, &svsk->xprt.flags);
	svc_xprt_received(&svsk->xprt);
	return -EAGAIN;
}

// Reserves the first word of the reply for the record marker. The value is unknown until the reply
// is complete, and svc_tcp_sendto writes it over this zero.
void svc_tcp_prep_reply_hdr(svc_rqst* rqstp) { svc_putnl(&rqstp->res.head, 0); }

int svc_tcp_sendto(svc_rqst* rqstp)
{
	xdr_buf* xb = &rqstp->res;
	// The marker does not count itself: a reply of 104 bytes in all gets 0x80000064, the
	// last-fragment bit and a length of 100.
	u32 marker = htonl(RPC_LAST_STREAM_FRAGMENT | (xb->len - 4));
	memcpy(xb->head.base, &marker, sizeof(marker));
	if (test_bit(XPT_DEAD, &rqstp->xprt->flags))
		return -ENOTCONN;
	int sent = svc_sendto(rqstp);
	// After a partial send the client would take the start of the next reply for the rest of this
	// one. The stream cannot be repaired, so the connection is closed.
	if (sent != static_cast<int>(xb->len)) {
		printk(KERN_NOTICE "rpc-srv/tcp: %s: %s %d when sending %d bytes - shutting down socket\n",
			rqstp->xprt->server->name, sent < 0 ? "got error" : "sent only", sent, xb->len);
		set_bit(XPT_CLOSE, &rqstp->xprt->flags);
		svc_xprt_enqueue(rqstp->xprt);
		sent = -EAGAIN;
	}
	return sent;
}

int svc_one_sock_name(svc_sock* svsk, char* buf, int remaining)
{
	const sock* sk = svsk->inet;
	if (sk->sk_family == AF_INET)
		return snprintf(buf, static_cast<size_t>(remaining), "ipv4 %s %pI4 %d\n",
			sk->sk_protocol == IPPROTO_UDP ? "udp" : "tcp", &inet_sk(const_cast<sock*>(sk))->rcv_saddr,
			ntohs(inet_sk(const_cast<sock*>(sk))->sport));
	return snprintf(buf, static_cast<size_t>(remaining), "*unknown-%d*\n", sk->sk_family);
}

} // namespace

void svc_init_xprt_sock()
{
	int ignored = svc_reg_xprt_class(&svc_udp_class);
	ignored = svc_reg_xprt_class(&svc_tcp_class);
	(void)ignored;
}

void svc_cleanup_xprt_sock()
{
	svc_unreg_xprt_class(&svc_udp_class);
	svc_unreg_xprt_class(&svc_tcp_class);
}

// Only marks the transports: resizing takes the socket lock, which may sleep, and that is not
// allowed under the spinlock. Each transport is resized at its next receive.
void svc_sock_update_bufs(svc_server* serv)
{
	bh_guard bh;
	spin_guard g(&serv->lock);
	for (svc_xprt* x : list_items(&serv->permsocks, &svc_xprt::list))
		set_bit(XPT_CHNGBUF, &x->flags);
	for (svc_xprt* x : list_items(&serv->tempsocks, &svc_xprt::list))
		set_bit(XPT_CHNGBUF, &x->flags);
}

// Adopts a socket that user space opened, given by descriptor, as a permanent transport. Returns
// the length of the name line written to name_return, or a negative error.
int svc_addsock(svc_server* serv, int fd, char* name_return, size_t len)
{
	int err = 0;
	// The lookup takes a reference on the file. It passes to the transport on success and is
	// dropped below on error.
	socket* so = sockfd_lookup(fd, &err);
	if (!so)
		return err;
	svc_sock* svsk = nullptr;
	if (so->sk->sk_family != AF_INET)
		err = -EAFNOSUPPORT;
	else if (!(so->sk->sk_protocol == IPPROTO_TCP && so->type == SOCK_STREAM) &&
		!(so->sk->sk_protocol == IPPROTO_UDP && so->type == SOCK_DGRAM))
		// A raw socket of protocol 6 or 17 is neither transport.
		err = -EPROTONOSUPPORT;
	else if (so->state > SS_UNCONNECTED)
		err = -EISCONN;
	else {
		svsk = svc_setup_socket(serv, so, &err, SVC_SOCK_DEFAULTS);
		if (svsk) {
			svc_record_local(svsk);
			clear_bit(XPT_TEMP, &svsk->xprt.flags);
			{
				bh_guard bh;
				spin_guard g(&serv->lock);
				list_add(unshared_addr(svsk->xprt.list), &serv->permsocks);   // its first listing
			}
			// Comes after the listing, so that no thread is given the transport before it is on
			// permsocks.
			svc_xprt_received(&svsk->xprt);
			err = 0;
		}
	}
	if (err) {
		fput(so->file);
		return err;
	}
	return svc_one_sock_name(svsk, name_return, static_cast<int>(len));
}

// Writes one line for each permanent socket to buf, which must hold PAGE_SIZE bytes, and returns
// the length. If toclose equals one of the lines, that socket is closed and left out of the list;
// if it matches none, the result is -ENOENT. A null serv gives an empty list.
int svc_sock_names(char* buf, svc_server* serv, const char* toclose)
{
	if (!serv)
		return 0;
	int len = 0;
	svc_sock* closesk = nullptr;
	{
		bh_guard bh;
		spin_guard g(&serv->lock);
		for (svc_xprt* x : list_items(&serv->permsocks, &svc_xprt::list)) {
			svc_sock* svsk = to_svsk(x);
			int onelen = svc_one_sock_name(svsk, buf + len, static_cast<int>(PAGE_SIZE) - len);
			if (onelen < 0) {
				len = onelen;
				break;
			}
			// On a match len does not advance, so the next name overwrites this one.
			if (toclose && !strcmp(toclose, buf + len))
				closesk = svsk;
			else
				len += onelen;
		}
	}
	if (closesk)
		svc_close_xprt(&closesk->xprt);
	else if (toclose)
		return -ENOENT;
	return len;
}
