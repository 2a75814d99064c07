// The RPC client over TCP against a scripted peer on loopback (a kernel
// thread with a listening socket): replies in one or several record
// fragments, a fragment header split between segments, a reply larger
// than the receive buffer, an unknown xid, a fragment too short for an
// xid, a fragment of 2^31 - 1 bytes, server-side closes and the reconnect
// back-off, with the RPC and general caches back where they started.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/sunrpc/xprt.h>
#include <zuvex/delay.h>
#include <zuvex/kthread.h>
#include <zuvex/mutex.h>
#include <zuvex/net/tcp.h>
#include <zuvex/random.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/uio.h>
#include "log_capture.h"
#include "sunrpc_test.h"
#include "ktest_util.h"

namespace {

using namespace sunrpc_test;

constexpr u16 TCP_PEER_PORT = 4100;

enum tcp_peer_mode {
	TP_SUCCESS,
	TP_THREE_FRAGMENTS,      // the reply in three fragments, a header split between segments
	TP_LARGER_THAN_BUFFER,   // 2000 bytes after the echo word, in one segment
	TP_WRONG_XID_FIRST,      // a reply for an unknown xid, then the right one
	TP_SHORT_FRAGMENT_FIRST, // a fragment header of length 2 on the first request
	TP_HUGE_FRAGMENT_FIRST,  // a fragment of 2^31 - 1 bytes for an unknown xid, then replies
	TP_ACCEPT_STATUS,        // accepted with status arg
	TP_CLOSE_AFTER_REPLY,    // the server closes after each reply
	TP_CLOSE_AND_REFUSE,     // one reply, then the connection and the listener close
};

struct tcp_peer {
	socket* listener = nullptr;
	socket* conn = nullptr;   // under lock
	mutex lock;
	task_struct* thread = nullptr;
	volatile bool stop = false;
	volatile tcp_peer_mode mode = TP_SUCCESS;
	volatile u32 arg = 0;
	int requests = 0, connections = 0;   // written by the peer thread only
	u16 port = TCP_PEER_PORT;
};

int send_all(socket* so, const void* p, u32 n)
{
	iovec v = { ktest_kbuf(const_cast<void*>(p)), n };
	msghdr msg = {};
	msg.msg_flags = MSG_NOSIGNAL;
	return kernel_sendmsg(so, &msg, &v, 1, n);
}

// Sends and waits a little, so that the next piece goes out as a segment
// of its own (the client must reassemble whatever it gets).
void send_apart(socket* so, const void* p, u32 n)
{
	int ignored = send_all(so, p, n);
	(void)ignored;
	msleep(5);
}

bool recv_all(socket* so, void* p, u32 n)
{
	iovec v = { ktest_kbuf(p), n };
	msghdr msg = {};
	return kernel_recvmsg(so, &msg, &v, 1, n, MSG_WAITALL) == static_cast<int>(n);
}

u32 put_reply(u8* out, u32 xid, u32 accept, u32 echo)
{
	auto* w = reinterpret_cast<xdr_word*>(out);
	w[0] = xid;
	w[1] = htonl(RPC_REPLY);
	w[2] = htonl(RPC_MSG_ACCEPTED);
	w[3] = htonl(RPC_AUTH_NULL);
	w[4] = 0;
	w[5] = htonl(accept);
	w[6] = echo;
	return accept == RPC_SUCCESS ? 28 : 24;
}

// One record of one fragment.
void send_record(socket* so, const u8* body, u32 n)
{
	alignas(4) static u8 rec[4 + 2100];
	u32 hdr = htonl(0x80000000u | n);
	memcpy(rec, &hdr, 4);
	memcpy(rec + 4, body, n);
	int ignored = send_all(so, rec, 4 + n);
	(void)ignored;
}

// Answers one request; false to end the connection.
bool tcp_peer_answer(tcp_peer* peer, socket* so, const u8* req, u32 len, int n)
{
	if (len < 24)
		return false;
	const auto* w = reinterpret_cast<const xdr_word*>(req);
	u32 xid = w[0];
	u32 echo = w[len / 4 - 1];
	alignas(4) static u8 out[2100];
	u32 r = put_reply(out, xid, RPC_SUCCESS, echo);
	switch (peer->mode) {
	case TP_SUCCESS:
		send_record(so, out, r);
		return true;
	case TP_THREE_FRAGMENTS: {
		u32 h1 = htonl(10), h2 = htonl(8), h3 = htonl(0x80000000u | (r - 18));
		send_apart(so, &h1, 4);
		send_apart(so, out, 10);
		// The second header split in the middle.
		send_apart(so, &h2, 2);
		send_apart(so, reinterpret_cast<u8*>(&h2) + 2, 2);
		send_apart(so, out + 10, 8);
		send_apart(so, &h3, 4);
		send_apart(so, out + 18, r - 18);
		return true;
	}
	case TP_LARGER_THAN_BUFFER:
		memset(out + r, 0xab, 2000);
		send_record(so, out, r + 2000);
		return true;
	case TP_WRONG_XID_FIRST:
		if (n == 0) {
			reinterpret_cast<xdr_word*>(out)[0] = xid ^ 0x80000000u;
			send_record(so, out, r);
			reinterpret_cast<xdr_word*>(out)[0] = xid;
		}
		send_record(so, out, r);
		return true;
	case TP_SHORT_FRAGMENT_FIRST:
		if (n == 0) {
			u32 bad[2] = { htonl(0x80000002u), 0 };
			send_apart(so, bad, 6);
			return true;
		}
		send_record(so, out, r);
		return true;
	case TP_HUGE_FRAGMENT_FIRST:
		if (n == 0) {
			u32 hdr = htonl(0x7fffffffu);
			send_apart(so, &hdr, 4);
			reinterpret_cast<xdr_word*>(out)[0] = xid ^ 0x80000000u;
			memset(out + r, 0, 100);
			send_apart(so, out, r + 100);
			return true;
		}
		send_record(so, out, r);
		return true;
	case TP_ACCEPT_STATUS:
		r = put_reply(out, xid, peer->arg, echo);
		send_record(so, out, r);
		return true;
	case TP_CLOSE_AFTER_REPLY:
	case TP_CLOSE_AND_REFUSE:
		send_record(so, out, r);
		return false;
	}
	return false;
}

void tcp_peer_serve(tcp_peer* peer, socket* so)
{
	alignas(4) static u8 in[2048];
	while (!peer->stop) {
		u32 hdr;
		if (!recv_all(so, &hdr, 4))
			return;
		u32 len = ntohl(hdr) & 0x7fffffffu;
		if (!(ntohl(hdr) & 0x80000000u) || len > sizeof(in) || !recv_all(so, in, len))
			return;
		// "First" counts from the test's last reset, over all connections.
		int n = peer->requests++;
		if (!tcp_peer_answer(peer, so, in, len, n))
			return;
	}
}

int tcp_peer_thread(void* data)
{
	auto* peer = static_cast<tcp_peer*>(data);
	while (!peer->stop) {
		socket* so = nullptr;
		if (kernel_accept(peer->listener, &so, 0) < 0)
			continue;
		if (peer->stop) {
			sock_release(so);
			break;
		}
		peer->connections++;
		{
			mutex_guard g(&peer->lock);
			peer->conn = so;
		}
		tcp_peer_serve(peer, so);
		{
			mutex_guard g(&peer->lock);
			peer->conn = nullptr;
		}
		sock_release(so);
		if (peer->mode == TP_CLOSE_AND_REFUSE) {
			// Connections are refused from now on.
			sock_release(peer->listener);
			peer->listener = nullptr;
			break;
		}
	}
	ktest_util::wait_for_stop();
	return 0;
}

bool tcp_peer_start(tcp_peer* peer)
{
	if (!loopback_up())
		return false;
	mutex_init(&peer->lock);
	if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &peer->listener) < 0)
		return false;
	peer->listener->sk->sk_reuse = 1;
	sockaddr_in sin = loopback(peer->port);
	if (kernel_bind(peer->listener, &sin, sizeof(sin)) < 0 || kernel_listen(peer->listener, 4) < 0) {
		sock_release(peer->listener);
		peer->listener = nullptr;
		return false;
	}
	peer->thread = kthread_run(tcp_peer_thread, peer, "rpc_tcp_peer");
	return !IS_ERR(peer->thread);
}

void tcp_peer_stop(tcp_peer* peer)
{
	peer->stop = true;
	{
		mutex_guard g(&peer->lock);
		if (peer->conn) {
			int ignored = kernel_sock_shutdown(peer->conn, SHUT_RDWR);
			(void)ignored;
		}
	}
	// Wake the accept with a connection of its own.
	socket* s = nullptr;
	if (peer->listener && sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0) {
		sockaddr_in to = loopback(peer->port);
		int ignored = kernel_connect(s, &to, sizeof(to), 0);
		(void)ignored;
		sock_release(s);
	}
	int ignored = kthread_stop(peer->thread);
	(void)ignored;
	if (peer->listener)
		sock_release(peer->listener);
}

int echo_call(rpc_client* clnt, u32 value, u32* out)
{
	rpc_call_message msg = { &test_procs[1], &value, out, nullptr };
	return rpc_call_sync(clnt, &msg, 0);
}

rpc_client* tcp_client(unsigned long flags = 0, const rpc_timeout_policy* to = &quick_timeout)
{
	return test_client(TCP_PEER_PORT, flags, to, RPC_AUTH_NULL, IPPROTO_TCP);
}

struct tcp_case {
	const char* what;
	tcp_peer_mode mode;
	u32 arg;
	int status;
	int requests;   // negative: at least that many (the timers decide)
	int connections;
};

void test_calls_over_tcp(ktest_ctx* t)
{
	static const tcp_case cases[] = {
		{ "one fragment", TP_SUCCESS, 0, 0, 1, 1 },
		{ "three fragments", TP_THREE_FRAGMENTS, 0, 0, 1, 1 },
		{ "wrong xid first", TP_WRONG_XID_FIRST, 0, 0, 1, 1 },
		{ "prog unavail", TP_ACCEPT_STATUS, RPC_PROG_UNAVAIL, -EPFNOSUPPORT, 1, 1 },
		{ "accept status 7", TP_ACCEPT_STATUS, 7, -EIO, 3, 1 },
		// The client closes the connection and sends again on a new one.
		{ "fragment of 2 bytes", TP_SHORT_FRAGMENT_FIRST, 0, 0, 2, 2 },
		// Everything up to the record's end is dropped, the retransmissions'
		// replies with it: the soft call times out.
		{ "fragment of 2^31 - 1 bytes", TP_HUGE_FRAGMENT_FIRST, 0, -EIO, -2, 1 },
	};
	tcp_peer peer;
	KT_ASSERT(t, tcp_peer_start(&peer));
	{
		rpc_client* clnt = tcp_client();
		KT_ASSERT(t, !IS_ERR(clnt));
		u32 out = 0;
		KT_EXPECT_EQ(t, echo_call(clnt, 1, &out), 0);
		unsigned port = rpc_local_port(clnt, "tcp");
		KT_EXPECT(t, port >= 665 && port <= 1022);
		rpc_shutdown_client(clnt);
	}
	// Twice: the first pass also makes what the paths allocate once (the
	// general caches are counted after it); the second must leave nothing.
	rpc_slab_baseline base;
	for (int pass = 0; pass < 2; pass++) {
		if (pass == 1)
			base.take();
		for (const auto& c : cases) {
			peer.mode = c.mode;
			peer.arg = c.arg;
			peer.requests = 0;
			peer.connections = 0;
			rpc_client* clnt = tcp_client();
			KT_ASSERT(t, !IS_ERR(clnt));
			unsigned long bad = clnt->xprt->stat.bad_xids;
			u32 out = 0;
			int status = echo_call(clnt, 0x1234, &out);
			bool requests_ok = c.requests < 0 ? peer.requests >= -c.requests : peer.requests == c.requests;
			if (status != c.status || !requests_ok || peer.connections != c.connections)
				ktest_fail(t, __FILE__, __LINE__,
					"%s: status %d after %d requests on %d connections, expected %d, %d, %d", c.what, status,
					peer.requests, peer.connections, c.status, c.requests, c.connections);
			if (c.status == 0)
				KT_EXPECT_EQ(t, out, 0x1234u);
			if (c.mode == TP_WRONG_XID_FIRST || c.mode == TP_HUGE_FRAGMENT_FIRST)
				KT_EXPECT_EQ(t, clnt->xprt->stat.bad_xids, bad + 1);
			rpc_shutdown_client(clnt);
		}
	}
	base.check(t);
	tcp_peer_stop(&peer);
}

// A reply larger than the receive buffer in one segment: the copy was
// offered the whole fragment, came up short at the buffer's end and
// counted as truncated, so the request never completed.
void test_larger_reply_in_one_segment_never_completed(ktest_ctx* t)
{
	tcp_peer peer;
	KT_ASSERT(t, tcp_peer_start(&peer));
	peer.mode = TP_LARGER_THAN_BUFFER;
	rpc_client* clnt = tcp_client();
	KT_ASSERT(t, !IS_ERR(clnt));
	for (u32 v = 1; v <= 3; v++) {
		u32 out = 0;
		KT_EXPECT_EQ(t, echo_call(clnt, v, &out), 0);
		KT_EXPECT_EQ(t, out, v);   // the rest of each record was dropped
	}
	KT_EXPECT_EQ(t, peer.requests, 3);
	KT_EXPECT_EQ(t, peer.connections, 1);
	rpc_shutdown_client(clnt);
	tcp_peer_stop(&peer);
}

// Both the connect worker and the task's connect-status step counted each
// connection: the statistics line showed two connects for one.
void test_one_connection_counted_twice(ktest_ctx* t)
{
	tcp_peer peer;
	KT_ASSERT(t, tcp_peer_start(&peer));
	rpc_client* clnt = tcp_client();
	KT_ASSERT(t, !IS_ERR(clnt));
	u32 out = 0;
	for (u32 v = 1; v <= 3; v++)
		KT_EXPECT_EQ(t, echo_call(clnt, v, &out), 0);
	KT_EXPECT_EQ(t, clnt->xprt->stat.connect_count, 1u);
	KT_EXPECT_EQ(t, peer.connections, 1);
	rpc_shutdown_client(clnt);
	tcp_peer_stop(&peer);
}

// After the server closes, the next call connects again (after the first
// back-off of 3 s) from the same local port.
void test_reconnect_after_a_server_close(ktest_ctx* t)
{
	tcp_peer peer;
	KT_ASSERT(t, tcp_peer_start(&peer));
	peer.mode = TP_CLOSE_AFTER_REPLY;
	rpc_client* clnt = tcp_client(RPC_CLNT_CREATE_HARDRTRY);
	KT_ASSERT(t, !IS_ERR(clnt));
	u32 out = 0;
	KT_EXPECT_EQ(t, echo_call(clnt, 5, &out), 0);
	unsigned port = rpc_local_port(clnt, "tcp");
	KT_EXPECT_EQ(t, echo_call(clnt, 6, &out), 0);
	KT_EXPECT_EQ(t, out, 6u);
	KT_EXPECT_EQ(t, peer.connections, 2);
	KT_EXPECT_EQ(t, rpc_local_port(clnt, "tcp"), port);
	KT_EXPECT_EQ(t, clnt->xprt->stat.connect_count, 2u);
	rpc_shutdown_client(clnt);
	tcp_peer_stop(&peer);
}

// A close started here (the idle timer, fired early) is followed by a
// connect at once on the next call, not by the back-off of a server's
// close.
void test_local_close_reconnects_at_once(ktest_ctx* t)
{
	tcp_peer peer;
	KT_ASSERT(t, tcp_peer_start(&peer));
	peer.mode = TP_SUCCESS;
	rpc_client* clnt = tcp_client();
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_xprt* xprt = clnt->xprt;
	u32 out = 0;
	KT_EXPECT_EQ(t, echo_call(clnt, 5, &out), 0);
	mod_timer(&xprt->idle_timer, jiffies);
	for (int i = 0; i < 1000 && xprt_connected(xprt); i++) {
		msleep(10);
		flush_workqueue(rpciod_workqueue);
	}
	KT_EXPECT(t, !xprt_connected(xprt));
	unsigned saved = rpc_debug;
	{
		log_capture log;
		rpc_debug = RPCDBG_TRANS;
		KT_EXPECT_EQ(t, echo_call(clnt, 6, &out), 0);
		rpc_debug = saved;
		const char* text = log.text();
		KT_EXPECT(t, strstr(text, "xs_connect scheduled") || strstr(text, "for 0 seconds"));
		KT_EXPECT(t, !strstr(text, "for 3 seconds"));
	}
	KT_EXPECT_EQ(t, out, 6u);
	KT_EXPECT_EQ(t, peer.connections, 2);
	// Attempts are counted: the old port, still in time-wait, may cost one.
	KT_EXPECT(t, clnt->xprt->stat.connect_count >= 2u);
	rpc_shutdown_client(clnt);
	tcp_peer_stop(&peer);
}

// Refused reconnects back off 3, 6, then 12 s.
void test_reconnects_back_off(ktest_ctx* t)
{
	tcp_peer peer;
	KT_ASSERT(t, tcp_peer_start(&peer));
	peer.mode = TP_CLOSE_AND_REFUSE;
	rpc_client* clnt = tcp_client(RPC_CLNT_CREATE_HARDRTRY);
	KT_ASSERT(t, !IS_ERR(clnt));
	u32 out = 0;
	KT_EXPECT_EQ(t, echo_call(clnt, 5, &out), 0);
	unsigned saved = rpc_debug;
	bool seen = false;
	{
		log_capture log;
		rpc_debug = RPCDBG_TRANS;
		static u32 value = 6, result;
		static const rpc_call_message msg = { &test_procs[1], &value, &result, nullptr };
		KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, 0, &rpc_default_ops, nullptr), 0);
		for (int i = 0; i < 600 && !seen; i++) {
			msleep(100);
			seen = strstr(log.text(), "for 12 seconds") != nullptr;
		}
		rpc_debug = saved;
		const char* text = log.text();
		const char* p3 = strstr(text, "for 3 seconds");
		const char* p6 = strstr(text, "for 6 seconds");
		const char* p12 = strstr(text, "for 12 seconds");
		KT_EXPECT(t, p3 && p6 && p12 && p3 < p6 && p6 < p12);
		KT_EXPECT_EQ(t, ktest_util::count_of(text, "seconds\n"), 3u);
	}
	KT_EXPECT(t, seen);
	rpc_shutdown_client(clnt);
	tcp_peer_stop(&peer);
}

// Seeded rounds of replies well and badly framed: no report, and the
// caches end where they started.
void test_seeded_tcp_rounds(ktest_ctx* t)
{
	tcp_peer peer;
	KT_ASSERT(t, tcp_peer_start(&peer));
	rpc_client* clnt = tcp_client();
	KT_ASSERT(t, !IS_ERR(clnt));
	u32 out = 0;
	static const tcp_peer_mode modes[] = { TP_SUCCESS, TP_THREE_FRAGMENTS, TP_LARGER_THAN_BUFFER,
		TP_WRONG_XID_FIRST, TP_ACCEPT_STATUS };
	rpc_slab_baseline base;
	rnd_state rnd;
	prandom32_seed(&rnd, 38, 6, 1000);
	unsigned answered = 0;
	// The first 100 rounds make what the paths allocate once; the caches
	// are counted after them.  One general object of the connection's comes
	// and goes with the quiescing (freed by it, made again by the next
	// call): a leak of the calls would show as hundreds.
	for (int round = 0; round < 400; round++) {
		if (round == 100)
			base.take();
		u32 r = prandom32(&rnd);
		peer.mode = modes[r % array_size(modes)];
		peer.arg = (r >> 8) % 8;
		peer.requests = 0;
		int status = echo_call(clnt, static_cast<u32>(round), &out);
		if (status == 0) {
			answered++;
			KT_EXPECT_EQ(t, out, static_cast<u32>(round));
		}
		KT_EXPECT(t, status <= 0);
	}
	KT_EXPECT(t, answered > 0);
	base.check(t, 1);
	rpc_shutdown_client(clnt);
	tcp_peer_stop(&peer);
}

KTEST_SUITE(sunrpc_tcp,
	KTEST_CASE(test_calls_over_tcp),
	KTEST_CASE(test_larger_reply_in_one_segment_never_completed),
	KTEST_CASE(test_one_connection_counted_twice),
	KTEST_CASE(test_seeded_tcp_rounds),
	KTEST_CASE(test_reconnect_after_a_server_close),
	KTEST_CASE(test_reconnects_back_off),
	KTEST_CASE(test_local_close_reconnects_at_once));

} // namespace
