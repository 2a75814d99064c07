/* TIPC sockets on one node (family 30): the socket types, names bound and
 * withdrawn with scope signs, sends to names going round their
 * publishers, multicast to a name range, returned messages with their
 * ancillary data, sequenced-packet and stream connections (connect,
 * accept, shutdown, peer names, a 1 MiB stream checked by SHA-1), peeking
 * and truncation, the queue overload rule, connection flow control, the
 * socket options, and the error paths. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tipc_abi.h"
#include "../check.h"

/* Runs one self-contained check function after another against the kernel's TIPC sockets and turns
   the shared failure count into the exit status. The small wrappers build addresses and turn a
   failed call into a negative errno, so that a check compares one number with either a byte count
   or an error. Ancillary data goes through recv_anc, which unpacks it into a struct rmsg. The
   tests that bind names use different type numbers, so a name of one test does not answer for
   another. Where both ends have to block, the test forks, and the child reports by its exit status
   because its copy of the counter is lost to the parent. */
static int failures;

/* Must wrap the call directly, since any library call in between may change errno. A bind that
   returns -1 with EINVAL becomes -EINVAL, and a send of 5 bytes stays 5. */
static int err_of(long r) { return r < 0 ? -errno : (int)r; }

/* Ends the whole process when no socket can be made, so callers use the descriptor without testing
   it. A test that expects socket() to fail has to call socket() itself. */
static int tsock(int type)
{
	int s = socket(AF_TIPC, type, 0);
	if (s < 0) {
		printf("FAIL socket(%d): %d\n", type, errno);
		exit(1);
	}
	return s;
}

/* The memset also leaves scope at 0; a caller that wants to withdraw the name sets a negative
   scope afterwards. */
static struct sockaddr_tipc name_addr(unsigned type, unsigned inst, unsigned domain)
{
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_NAME;
	a.addr.name.name.type = type;
	a.addr.name.name.instance = inst;
	a.addr.name.domain = domain;
	return a;
}

/* Takes the bounds as they come, also with hi below lo, because the bind table needs to hand the
   kernel a bad range. The multicast tests build their address here too and then only change
   addrtype, as both kinds use the nameseq part. */
static struct sockaddr_tipc seq_addr(unsigned type, unsigned lo, unsigned hi, int scope)
{
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_NAMESEQ;
	a.scope = scope;
	a.addr.nameseq.type = type;
	a.addr.nameseq.lower = lo;
	a.addr.nameseq.upper = hi;
	return a;
}

static struct sockaddr_tipc id_addr(unsigned ref, unsigned node)
{
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_ID;
	a.addr.id.ref = ref;
	a.addr.id.node = node;
	return a;
}

/* A positive scope publishes the range, the same scope negated withdraws it, and 0 withdraws it
   whatever its scope was. Gives 0 or a negative errno. */
static int bind_seq(int s, unsigned type, unsigned lo, unsigned hi, int scope)
{
	struct sockaddr_tipc a = seq_addr(type, lo, hi, scope);
	return err_of(bind(s, (struct sockaddr*)&a, sizeof(a)));
}

/* Gives the number of bytes the kernel took or a negative errno. A full count does not mean
   delivery: a message to a missing name can count as sent and come back later. */
static int send_to(int s, const struct sockaddr_tipc* a, const void* d, int n)
{
	return err_of(sendto(s, d, n, 0, (const struct sockaddr*)a, sizeof(*a)));
}

static int send_name(int s, unsigned type, unsigned inst, const void* d, int n)
{
	struct sockaddr_tipc a = name_addr(type, inst, 0);
	return send_to(s, &a, d, n);
}

static int set_opt(int s, int opt, unsigned v) { return err_of(setsockopt(s, SOL_TIPC, opt, &v, sizeof(v))); }

/* 0 stands for failure. It cannot be mistaken for a real port, as test_errors checks that a
   socket's own ref is not 0. */
static unsigned own_ref(int s)
{
	struct sockaddr_tipc a;
	socklen_t len = sizeof(a);
	if (getsockname(s, (struct sockaddr*)&a, &len))
		return 0;
	return a.addr.id.ref;
}

/* One received message with what its ancillary data said. */
struct rmsg {
	/* Byte count or negative errno; 0 is also what a returned message gives, with its content in
	   the fields below. */
	int r;
	int flags;
	char data[2048];
	/* The error code, then the number of bytes that came back. */
	unsigned errinfo[2];
	int has_errinfo;
	/* The length the kernel reported, which may be larger than what retdata holds, since the copy
	   stops at 2048 bytes. */
	int retlen;
	char retdata[2048];
	/* Type, lower and upper instance. A send to name 2000,7 shows 2000, 7, 7; a multicast shows
	   the whole range it was sent to. */
	unsigned destname[3];
	int has_destname;
	struct sockaddr_tipc from;
};

/* Receives one message and sorts its control messages into m. buflen is the space offered to the
   kernel, so it must not exceed sizeof(m->data); a smaller value is how the tests provoke
   truncation. The return value is also kept in m->r. */
static int recv_anc(int s, struct rmsg* m, int flags, int buflen)
{
	char ctl[4096];
	/* Clears the has_ flags of an earlier receive, as callers use one struct again for several
	   messages. */
	memset(m, 0, sizeof(*m));
	struct iovec iov = { m->data, buflen };
	struct msghdr h;
	memset(&h, 0, sizeof(h));
	h.msg_name = &m->from;
	h.msg_namelen = sizeof(m->from);
	h.msg_iov = &iov;
	h.msg_iovlen = 1;
	h.msg_control = ctl;
	h.msg_controllen = sizeof(ctl);
	m->r = err_of(recvmsg(s, &h, flags));
	m->flags = h.msg_flags;
	/* After a failed receive there are no control messages to walk, so the flags stay 0. */
	if (m->r < 0)
		return m->r;
	for (struct cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
		if (c->cmsg_level != SOL_TIPC)
			continue;
		/* cmsg_len counts the header as well, and CMSG_LEN(0) is that header with its padding.
		   With a 16-byte header, a cmsg_len of 24 leaves the 8 bytes of an error record. */
		int len = c->cmsg_len - CMSG_LEN(0);
		if (c->cmsg_type == TIPC_ERRINFO && len == 8) {
			memcpy(m->errinfo, CMSG_DATA(c), 8);
			m->has_errinfo = 1;
		} else if (c->cmsg_type == TIPC_RETDATA) {
			m->retlen = len;
			memcpy(m->retdata, CMSG_DATA(c), len < 2048 ? len : 2048);
		} else if (c->cmsg_type == TIPC_DESTNAME && len == 12) {
			memcpy(m->destname, CMSG_DATA(c), 12);
			m->has_destname = 1;
		}
	}
	return m->r;
}

/* Messages waiting on a socket, drained. */
static int drain(int s)
{
	/* Counts returned messages too, because without a control buffer they read as 0 and the loop
	   goes on for 0. So drain(s) == 0 on a sender means that nothing came back. Longer messages
	   are cut to 128 bytes, which does not matter for the count. */
	char buf[128];
	int n = 0;
	while (recv(s, buf, sizeof(buf), MSG_DONTWAIT) >= 0)
		n++;
	return n;
}

/* SHA-1 of a buffer (the stream check compares digests). */
static unsigned rol(unsigned v, int n) { return (v << n) | (v >> (32 - n)); }
static void sha1(const unsigned char* data, size_t len, unsigned char out[20])
{
	unsigned h[5] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };
	/* Room for the data, one 0x80 byte and the 8-byte length, rounded up to whole blocks. 55 bytes
	   give (63 / 64 + 1) * 64 = 64; 56 bytes no longer fit and give 128. */
	size_t total = ((len + 8) / 64 + 1) * 64;
	for (size_t off = 0; off < total; off += 64) {
		unsigned char blk[64];
		for (int i = 0; i < 64; i++) {
			/* The padding is made while copying, so the caller's buffer is neither extended nor
			   changed: data below len, 0x80 exactly at len, zeros after it. */
			size_t p = off + i;
			blk[i] = p < len ? data[p] : p == len ? 0x80 : 0;
		}
		/* Only the last block ends with the message length, in bits and highest byte first. For 1
		   MiB that is 8388608, or 00 00 00 00 00 80 00 00. */
		if (off + 64 == total)
			for (int i = 0; i < 8; i++)
				blk[56 + i] = (unsigned char)(((unsigned long long)len * 8) >> (56 - 8 * i));
		unsigned w[80];
		for (int i = 0; i < 16; i++)
			w[i] = blk[4 * i] << 24 | blk[4 * i + 1] << 16 | blk[4 * i + 2] << 8 | blk[4 * i + 3];
		for (int i = 16; i < 80; i++)
			w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
		unsigned a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
		for (int i = 0; i < 80; i++) {
			unsigned f, k;
			if (i < 20) { f = (b & c) | (~b & d); k = 0x5a827999; }
			else if (i < 40) { f = b ^ c ^ d; k = 0x6ed9eba1; }
			else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8f1bbcdc; }
			else { f = b ^ c ^ d; k = 0xca62c1d6; }
			unsigned t = rol(a, 5) + f + e + k + w[i];
			/* The order matters: each variable is handed on before it is overwritten, and t was
			   computed from the old values of all five. */
			e = d; d = c; c = rol(b, 30); b = a; a = t;
		}
		h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
	}
	for (int i = 0; i < 20; i++)
		out[i] = h[i / 4] >> (24 - 8 * (i % 4));
}

static void test_socket_types(void)
{
	/* want is 0 for a socket that must be created, since its descriptor number is not known
	   beforehand, or else the exact negative errno. */
	static const struct { int type, protocol, want; } cases[] = {
		{ SOCK_STREAM, 0, 0 }, { SOCK_DGRAM, 0, 0 }, { SOCK_RDM, 0, 0 }, { SOCK_SEQPACKET, 0, 0 },
		{ SOCK_RAW, 0, -EPROTOTYPE }, { 10, 0, -EPROTOTYPE }, { SOCK_RDM, 1, -EPROTONOSUPPORT },
		{ SOCK_STREAM, 6, -EPROTONOSUPPORT },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int s = socket(AF_TIPC, cases[i].type, cases[i].protocol);
		/* On success err_of gives the descriptor, not 0, hence the second half of the condition. */
		CHECK_MSG(err_of(s) == cases[i].want || (cases[i].want == 0 && s >= 0), "type %d protocol %d: %d", cases[i].type,
			cases[i].protocol, err_of(s));
		if (s >= 0)
			close(s);
	}
}

/* Whether a name reaches a socket: a datagram to it arrives there. */
static int reaches(int sender, int target, unsigned type, unsigned inst)
{
	/* An older message left in the queue would pass for the new one, so the queue is emptied
	   first. The receive does not wait: on one node the message has to be there when the send
	   returns. If the sender's messages are not droppable, each miss leaves a returned message on
	   the sender's queue. */
	drain(target);
	if (send_name(sender, type, inst, "r", 1) != 1)
		return 0;
	char c;
	return recv(target, &c, 1, MSG_DONTWAIT) == 1;
}

static void test_bind_and_withdraw(void)
{
	int s = tsock(SOCK_RDM), t = tsock(SOCK_RDM);
	/* A returned message tells the sender when a name is not there. */
	CHECK_MSG(set_opt(t, TIPC_DEST_DROPPABLE, 0) == 0, "dest droppable off");
	/* The rows run in this order on one socket and build on each other. 50-150 is refused because
	   it cuts across 0-99 and 100-199 bound before it, while 0-99 itself may be bound a second
	   time. The two failing withdrawals must leave everything in place, as 1001,7 is still
	   expected to be reachable after the table. */
	static const struct { const char* what; unsigned type, lo, hi; int scope, want; } binds[] = {
		{ "zone scope", 1000, 0, 99, TIPC_ZONE_SCOPE, 0 },
		{ "cluster scope", 1000, 100, 199, TIPC_CLUSTER_SCOPE, 0 },
		{ "node scope", 1001, 7, 7, TIPC_NODE_SCOPE, 0 },
		{ "overlap", 1000, 50, 150, TIPC_ZONE_SCOPE, -EINVAL },
		{ "same range again", 1000, 0, 99, TIPC_ZONE_SCOPE, 0 },
		{ "upper below lower", 1002, 9, 8, TIPC_ZONE_SCOPE, -EINVAL },
		{ "scope 4", 1002, 1, 1, 4, -EINVAL },
		{ "reserved type 10", 10, 0, 0, TIPC_NODE_SCOPE, -EINVAL },
		{ "reserved type 63", 63, 0, 0, TIPC_NODE_SCOPE, -EINVAL },
		{ "type 64", 64, 5, 5, TIPC_NODE_SCOPE, 0 },
		{ "withdraw of nothing", 1003, 1, 1, -TIPC_ZONE_SCOPE, -EINVAL },
		{ "withdraw with a wrong scope", 1001, 7, 7, -TIPC_ZONE_SCOPE, -EINVAL },
	};
	for (unsigned i = 0; i < sizeof(binds) / sizeof(binds[0]); i++)
		CHECK_MSG(bind_seq(s, binds[i].type, binds[i].lo, binds[i].hi, binds[i].scope) == binds[i].want, "%s",
			binds[i].what);
	/* One instance from inside each bound range: 42 lies in 0-99 and 150 in 100-199. */
	CHECK_MSG(reaches(t, s, 1000, 42), "zone-scope name");
	CHECK_MSG(reaches(t, s, 1000, 150), "cluster-scope name");
	CHECK_MSG(reaches(t, s, 1001, 7), "node-scope name");
	CHECK_MSG(reaches(t, s, 64, 5), "type 64");
	/* Negative scopes withdraw: the range, then a name, then with scope 0 any scope. */
	CHECK_MSG(bind_seq(s, 1000, 100, 199, -TIPC_CLUSTER_SCOPE) == 0, "withdraw the range");
	CHECK_MSG(!reaches(t, s, 1000, 150), "withdrawn range still reached");
	/* The range 7-7 was bound as a sequence and is withdrawn here through a plain name address,
	   which stands for a range of one instance. */
	struct sockaddr_tipc n = name_addr(1001, 7, 0);
	n.scope = -TIPC_NODE_SCOPE;
	CHECK_MSG(err_of(bind(s, (struct sockaddr*)&n, sizeof(n))) == 0, "withdraw a name");
	CHECK_MSG(!reaches(t, s, 1001, 7), "withdrawn name still reached");
	CHECK_MSG(bind_seq(s, 64, 5, 5, 0) == 0, "withdraw with scope 0");
	CHECK_MSG(!reaches(t, s, 64, 5), "name withdrawn with scope 0 still reached");
	/* Length 0 withdraws everything. */
	CHECK_MSG(err_of(bind(s, (struct sockaddr*)&n, 0)) == 0, "withdraw all");
	/* 0-99 was bound twice in the table, so this also shows that both bindings went with the one
	   call. */
	CHECK_MSG(!reaches(t, s, 1000, 42), "all withdrawn, still reached");
	drain(t);
	/* Bad addresses. */
	struct sockaddr_tipc a = seq_addr(1004, 1, 1, TIPC_ZONE_SCOPE);
	/* The contents of the address are valid; only the length of 8 is too short, which keeps this
	   apart from the wrong family below. */
	CHECK_MSG(err_of(bind(s, (struct sockaddr*)&a, 8)) == -EINVAL, "short address");
	a.family = 2;
	CHECK_MSG(err_of(bind(s, (struct sockaddr*)&a, sizeof(a))) == -EAFNOSUPPORT, "family 2");
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_ID;
	CHECK_MSG(err_of(bind(s, (struct sockaddr*)&a, sizeof(a))) == -EAFNOSUPPORT, "identity address");
	close(s);
	close(t);
}

static void test_round_robin(void)
{
	/* Three sockets publish the same name, and a fourth sends to it one message at a time, looking
	   at all three queues after each send. */
	int r[3], s = tsock(SOCK_RDM);
	unsigned refs[3];
	for (int i = 0; i < 3; i++) {
		r[i] = tsock(SOCK_RDM);
		refs[i] = own_ref(r[i]);
		CHECK_MSG(bind_seq(r[i], 2000, 7, 7, TIPC_NODE_SCOPE) == 0, "publisher %d", i);
	}
	/* Six sends: each publisher gets two, never the same one twice in a row. */
	int last = -1, got[3] = { 0, 0, 0 };
	for (int k = 0; k < 6; k++) {
		char c = (char)k;
		CHECK_MSG(send_name(s, 2000, 7, &c, 1) == 1, "send %d", k);
		int who = -1;
		for (int i = 0; i < 3; i++) {
			struct rmsg m;
			if (recv_anc(r[i], &m, MSG_DONTWAIT, 16) == 1) {
				/* The payload is the number of the send, so a message left from an earlier round
				   cannot be counted for this one. */
				CHECK_MSG(m.data[0] == k, "publisher %d got message %d, not %d", i, m.data[0], k);
				CHECK_MSG(m.has_destname && m.destname[0] == 2000 && m.destname[1] == 7 && m.destname[2] == 7,
					"destination name of a named message");
				CHECK_MSG(m.from.addrtype == TIPC_ADDR_ID && m.from.addr.id.ref == own_ref(s), "sender's identity");
				who = i;
				got[i]++;
			}
		}
		/* who keeps only the last receiver found; a message delivered twice would show up in the
		   totals below. The exact order is left open: 0,1,2,0,1,2 passes, and so does 0,1,0,2,1,2. */
		CHECK_MSG(who >= 0 && who != last, "send %d reached %d after %d", k, who, last);
		last = who;
	}
	for (int i = 0; i < 3; i++)
		CHECK_MSG(got[i] == 2, "publisher %d got %d of 6", i, got[i]);
	/* A send to a port identity reaches that port only. */
	struct sockaddr_tipc id = id_addr(refs[1], 0);
	CHECK_MSG(send_to(s, &id, "i", 1) == 1, "send to an identity");
	CHECK_MSG(drain(r[0]) == 0 && drain(r[1]) == 1 && drain(r[2]) == 0, "identity send reached another port");
	for (int i = 0; i < 3; i++)
		close(r[i]);
	close(s);
}

static void test_multicast(void)
{
	int a = tsock(SOCK_DGRAM), b = tsock(SOCK_RDM), c = tsock(SOCK_DGRAM), d = tsock(SOCK_RDM);
	int s = tsock(SOCK_DGRAM);
	/* Both ranges of this socket lie inside the multicast range 0-99, yet it may get only one
	   copy. */
	CHECK_MSG(bind_seq(a, 3000, 0, 9, TIPC_ZONE_SCOPE) == 0 && bind_seq(a, 3000, 20, 29, TIPC_CLUSTER_SCOPE) == 0, "a");
	CHECK_MSG(bind_seq(b, 3000, 50, 50, TIPC_NODE_SCOPE) == 0, "b");
	/* Shares just instance 99 with the multicast range, so it tests the upper bound: touching the
	   range is enough to be a member. */
	CHECK_MSG(bind_seq(c, 3000, 99, 200, TIPC_ZONE_SCOPE) == 0, "c");
	CHECK_MSG(bind_seq(d, 3000, 300, 310, TIPC_ZONE_SCOPE) == 0, "d");
	struct sockaddr_tipc m = seq_addr(3000, 0, 99, 0);
	m.addrtype = TIPC_ADDR_MCAST;
	CHECK_MSG(send_to(s, &m, "multi", 5) == 5, "multicast send");
	int fds[3] = { a, b, c };
	for (int i = 0; i < 3; i++) {
		struct rmsg r;
		CHECK_MSG(recv_anc(fds[i], &r, MSG_DONTWAIT, 64) == 5 && !memcmp(r.data, "multi", 5), "member %d", i);
		/* The receiver is told the range that was sent to, 0-99, and not the part of it that it
		   published itself. */
		CHECK_MSG(r.has_destname && r.destname[0] == 3000 && r.destname[1] == 0 && r.destname[2] == 99,
			"member %d destination name %u %u %u", i, r.destname[0], r.destname[1], r.destname[2]);
		CHECK_MSG(drain(fds[i]) == 0, "member %d got a second copy", i);
	}
	CHECK_MSG(drain(d) == 0, "outside the range");
	/* A range nobody publishes: sent, delivered nowhere. */
	m.addr.nameseq.lower = 500;
	m.addr.nameseq.upper = 600;
	/* Unlike a send to a single missing name, this is expected to succeed; the full byte count
	   says nothing about the number of receivers. */
	CHECK_MSG(send_to(s, &m, "none", 4) == 4, "multicast to nobody");
	/* Connection-oriented sockets cannot multicast. */
	int p = tsock(SOCK_SEQPACKET);
	CHECK_MSG(send_to(p, &m, "x", 1) == -EOPNOTSUPP, "multicast from a sequenced-packet socket");
	close(p);
	close(a);
	close(b);
	close(c);
	close(d);
	close(s);
}

static void test_returned_messages(void)
{
	int s = tsock(SOCK_RDM);
	CHECK_MSG(set_opt(s, TIPC_DEST_DROPPABLE, 0) == 0, "dest droppable off");
	static char big[5000];
	/* 7 is odd, so the pattern runs through all 256 byte values before it repeats, and returned
	   data that is shifted by a few bytes does not compare equal. */
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = (char)(i * 7);
	/* a and b are type and instance for a name, or ref and node for an identity. Each row sends to
	   a target that does not exist and names the error code that must come back. */
	static const struct { const char* what; int addrtype; unsigned a, b; int len; unsigned code; } cases[] = {
		{ "no name", TIPC_ADDR_NAME, 4100, 1, 20, TIPC_ERR_NO_NAME },
		{ "no port", TIPC_ADDR_ID, 12345, 0, 20, TIPC_ERR_NO_PORT },
		{ "no node", TIPC_ADDR_ID, 12345, 0x01001001, 20, TIPC_ERR_NO_NODE },
		{ "send of 5000 bytes to a missing name reported 1024 sent", TIPC_ADDR_NAME, 4100, 2, 5000, TIPC_ERR_NO_NAME },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct sockaddr_tipc a = cases[i].addrtype == TIPC_ADDR_NAME ? name_addr(cases[i].a, cases[i].b, 0)
									     : id_addr(cases[i].a, cases[i].b);
		CHECK_MSG(send_to(s, &a, big, cases[i].len) == cases[i].len, "%s: send", cases[i].what);
		struct rmsg m;
		int r = recv_anc(s, &m, MSG_DONTWAIT, sizeof(m.data));
		/* At most the first 1024 bytes come back: the row with 5000 bytes expects the send to
		   report 5000 but errinfo and the returned data to say 1024. */
		int back = cases[i].len > 1024 ? 1024 : cases[i].len;
		/* The ordinary data part of a returned message is empty; the bytes arrive as ancillary
		   data. */
		CHECK_MSG(r == 0, "%s: returned message gives %d", cases[i].what, r);
		CHECK_MSG(m.has_errinfo && m.errinfo[0] == cases[i].code && (int)m.errinfo[1] == back, "%s: errinfo %u %u",
			cases[i].what, m.errinfo[0], m.errinfo[1]);
		CHECK_MSG(m.retlen == back && !memcmp(m.retdata, big, back), "%s: returned data %d", cases[i].what, m.retlen);
		if (cases[i].addrtype == TIPC_ADDR_NAME)
			CHECK_MSG(m.has_destname && m.destname[0] == cases[i].a && m.destname[1] == cases[i].b,
				"%s: destination name", cases[i].what);
	}
	/* Without a control buffer a ready socket gets 0 for a returned message. */
	struct sockaddr_tipc a = name_addr(4100, 3, 0);
	/* The next receive offers no control buffer, so this message can show itself only as a 0. */
	CHECK_MSG(send_to(s, &a, "abc", 3) == 3, "send");
	char buf[16];
	CHECK_MSG(err_of(recv(s, buf, sizeof(buf), MSG_DONTWAIT)) == 0, "returned without control buffer");
	/* Destination-droppable messages are not returned. */
	CHECK_MSG(set_opt(s, TIPC_DEST_DROPPABLE, 1) == 0, "dest droppable on");
	CHECK_MSG(send_to(s, &a, "abc", 3) == 3, "send");
	CHECK_MSG(drain(s) == 0, "a destination-droppable message came back");
	close(s);
}

static void test_errors(void)
{
	/* d is connectionless, st and sp are connection-oriented and stay unconnected throughout,
	   which is what their error codes depend on. */
	int d = tsock(SOCK_DGRAM), st = tsock(SOCK_STREAM), sp = tsock(SOCK_SEQPACKET);
	char buf[32] = "0123456789";
	struct sockaddr_tipc a;
	/* Reserved names: 1 and 64 and above proceed, 2-63 are refused. */
	static const struct { unsigned type; int want; } names[] = { { 5, -EACCES }, { 2, -EACCES }, { 63, -EACCES },
		{ 1, 10 }, { 64, 10 }, { 70000, 10 } };
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		CHECK_MSG(send_name(d, names[i].type, 1, buf, 10) == names[i].want, "send to name type %u", names[i].type);
	/* A configuration command shorter than its header cannot be read. */
	CHECK_MSG(send_name(d, 0, 0, buf, 10) == -EFAULT, "short configuration message");
	/* Addresses. */
	CHECK_MSG(err_of(sendto(d, buf, 1, 0, NULL, 0)) == -EDESTADDRREQ, "no address");
	a = name_addr(5000, 1, 0);
	CHECK_MSG(err_of(sendto(d, buf, 1, 0, (struct sockaddr*)&a, 8)) == -EINVAL, "short address");
	a.family = 2;
	CHECK_MSG(send_to(d, &a, buf, 1) == -EINVAL, "family 2");
	a.family = AF_TIPC;
	a.addrtype = 7;
	CHECK_MSG(send_to(d, &a, buf, 1) == -EINVAL, "address type 7");
	/* Connection calls on connectionless sockets. */
	a = name_addr(5000, 1, 0);
	CHECK_MSG(err_of(connect(d, (struct sockaddr*)&a, sizeof(a))) == -EOPNOTSUPP, "connect on a datagram socket");
	CHECK_MSG(err_of(listen(d, 1)) == -EOPNOTSUPP, "listen on a datagram socket");
	CHECK_MSG(err_of(accept(d, NULL, NULL)) == -EOPNOTSUPP, "accept on a datagram socket");
	/* A connection-oriented socket knows accept but is not listening yet, hence EINVAL where the
	   datagram socket gave EOPNOTSUPP. */
	CHECK_MSG(err_of(accept(sp, NULL, NULL)) == -EINVAL, "accept before listen");
	/* A stream socket's first message carries no data. */
	CHECK_MSG(send_to(st, &a, buf, 10) == -EOPNOTSUPP, "10-byte unconnected stream send");
	CHECK_MSG(err_of(send(sp, buf, 1, 0)) == -ENOTCONN, "send on an unconnected socket");
	CHECK_MSG(err_of(recv(sp, buf, 1, 0)) == -ENOTCONN, "receive on an unconnected socket");
	/* Non-blocking connect. */
	int nb = socket(AF_TIPC, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
	/* The error is EAGAIN, not the EINPROGRESS that other socket families give here. Nobody has
	   bound 5000,1, so no connection could come of it either way. */
	CHECK_MSG(err_of(connect(nb, (struct sockaddr*)&a, sizeof(a))) == -EAGAIN, "non-blocking connect");
	close(nb);
	struct sockaddr_tipc m = seq_addr(5000, 1, 2, 0);
	m.addrtype = TIPC_ADDR_MCAST;
	CHECK_MSG(err_of(connect(sp, (struct sockaddr*)&m, sizeof(m))) == -EINVAL, "connect to a name range");
	/* A published socket cannot connect. */
	int pub = tsock(SOCK_SEQPACKET);
	CHECK_MSG(bind_seq(pub, 5001, 1, 1, TIPC_NODE_SCOPE) == 0, "bind");
	CHECK_MSG(send_to(pub, &a, "x", 1) == -EOPNOTSUPP, "published socket connecting");
	close(pub);
	/* Receive buffers. */
	struct iovec iov[2] = { { buf, 4 }, { buf + 4, 4 } };
	struct msghdr h;
	memset(&h, 0, sizeof(h));
	h.msg_iov = iov;
	h.msg_iovlen = 2;
	/* Both segments are valid memory; it is their number that is refused, before the empty queue
	   is looked at. */
	CHECK_MSG(err_of(recvmsg(d, &h, MSG_DONTWAIT)) == -EOPNOTSUPP, "two receive segments");
	CHECK_MSG(err_of(recv(d, buf, 0, MSG_DONTWAIT)) == -EINVAL, "zero-length receive");
	/* The sends to name types 64 and 70000 above had no publisher in these tests. EAGAIN here also
	   shows that none of them was returned to d, as a returned message would read as 0. */
	CHECK_MSG(err_of(recv(d, buf, 4, MSG_DONTWAIT)) == -EAGAIN, "empty queue");
	/* Shutdown and peer names. */
	CHECK_MSG(err_of(shutdown(sp, SHUT_WR)) == -EINVAL, "shutdown(1)");
	CHECK_MSG(err_of(shutdown(sp, SHUT_RD)) == -EINVAL, "shutdown(0)");
	CHECK_MSG(err_of(shutdown(sp, SHUT_RDWR)) == -ENOTCONN, "shutdown of an unconnected socket");
	socklen_t len = sizeof(a);
	CHECK_MSG(err_of(getpeername(sp, (struct sockaddr*)&a, &len)) == -ENOTCONN, "getpeername unconnected");
	/* getsockname reads len as the size of the buffer and writes the real size back, so it is set
	   again before each call. */
	len = sizeof(a);
	CHECK_MSG(err_of(getsockname(d, (struct sockaddr*)&a, &len)) == 0 && len == 16 && a.family == AF_TIPC &&
		a.addrtype == TIPC_ADDR_ID && a.scope == 0 && a.addr.id.ref != 0 && a.addr.id.node == 0, "getsockname");
	close(d);
	close(st);
	close(sp);
}

static void test_options(void)
{
	int st = tsock(SOCK_STREAM), r = tsock(SOCK_RDM);
	unsigned v;
	socklen_t len = sizeof(v);
	CHECK_MSG(err_of(getsockopt(r, SOL_TIPC, TIPC_CONN_TIMEOUT, &v, &len)) == 0 && v == 8000 && len == 4,
		"default connection timeout %u", v);
	len = sizeof(v);
	CHECK_MSG(err_of(getsockopt(r, SOL_TIPC, TIPC_DEST_DROPPABLE, &v, &len)) == 0 && v == 1, "ready socket dest droppable");
	len = sizeof(v);
	CHECK_MSG(err_of(getsockopt(r, SOL_TIPC, TIPC_SRC_DROPPABLE, &v, &len)) == 0 && v == 0, "rdm source droppable");
	/* The rows run in order, and a refused row must leave the option alone: importance is set to
	   2, then 4 and a 2-byte value are refused, and the read below still expects 2. Level 6 is
	   accepted on the stream socket but not on the other one. */
	static const struct { int s_is_stream, level, opt; unsigned value; int len, want; } sets[] = {
		{ 0, SOL_TIPC, TIPC_IMPORTANCE, 2, 4, 0 }, { 0, SOL_TIPC, TIPC_IMPORTANCE, 4, 4, -EINVAL },
		{ 0, SOL_TIPC, TIPC_IMPORTANCE, 1, 2, -EINVAL }, { 0, SOL_TIPC, 200, 1, 4, -EINVAL },
		{ 0, 6, TIPC_IMPORTANCE, 1, 4, -ENOPROTOOPT }, { 1, 6, 1, 1, 4, 0 },
		{ 1, SOL_TIPC, TIPC_SRC_DROPPABLE, 1, 4, -ENOPROTOOPT }, { 0, SOL_TIPC, TIPC_CONN_TIMEOUT, 1234, 4, 0 },
		{ 0, SOL_TIPC, TIPC_SRC_DROPPABLE, 1, 4, 0 },
	};
	for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
		v = sets[i].value;
		int res = err_of(setsockopt(sets[i].s_is_stream ? st : r, sets[i].level, sets[i].opt, &v, sets[i].len));
		CHECK_MSG(res == sets[i].want, "set %d: %d", i, res);
	}
	len = sizeof(v);
	CHECK_MSG(err_of(getsockopt(r, SOL_TIPC, TIPC_IMPORTANCE, &v, &len)) == 0 && v == 2, "importance %u", v);
	len = sizeof(v);
	CHECK_MSG(err_of(getsockopt(r, SOL_TIPC, TIPC_CONN_TIMEOUT, &v, &len)) == 0 && v == 1234, "timeout %u", v);
	len = sizeof(v);
	CHECK_MSG(err_of(getsockopt(r, SOL_TIPC, TIPC_SRC_DROPPABLE, &v, &len)) == 0 && v == 1, "source droppable");
	/* The option is 4 bytes long; a shorter buffer is an error and not a reason to cut the value. */
	len = 2;
	CHECK_MSG(err_of(getsockopt(r, SOL_TIPC, TIPC_IMPORTANCE, &v, &len)) == -EINVAL, "short option buffer");
	len = sizeof(v);
	CHECK_MSG(err_of(getsockopt(r, SOL_TIPC, 99, &v, &len)) == -EINVAL, "unknown option");
	len = sizeof(v);
	/* Succeeds without giving a value: the length comes back as 0. */
	CHECK_MSG(err_of(getsockopt(st, 6, 1, &v, &len)) == 0 && len == 0, "level 6 on a stream socket");
	close(st);
	close(r);
}

/* A caller's length word that can be read but not written (a read-only
 * page): every option fails with EFAULT and leaves the caller's value
 * buffer as it was, as the other levels do (the length is written back
 * before the bytes).  The TIPC level wrote the value first, so a failed
 * call had already changed the caller's buffer. */
static void test_getsockopt_wrote_the_value_before_its_length_faulted(void)
{
	int r = tsock(SOCK_RDM);
	/* The length gets a page of its own because mprotect works on whole pages. It is filled in
	   while still writable; v stays on the stack, so only the length can cause the fault. */
	socklen_t* len = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_MSG(len != MAP_FAILED, "map the length page");
	if (len == MAP_FAILED)
		return;
	*len = sizeof(unsigned);
	CHECK_MSG(mprotect(len, 4096, PROT_READ) == 0, "length page read-only");
	static const int opts[] = { TIPC_IMPORTANCE, TIPC_SRC_DROPPABLE, TIPC_DEST_DROPPABLE, TIPC_CONN_TIMEOUT };
	for (unsigned i = 0; i < sizeof(opts) / sizeof(opts[0]); i++) {
		/* A marker that shows any write to the buffer, set again for each option. */
		unsigned v = 0xdeadbeef;
		int res = err_of(getsockopt(r, SOL_TIPC, opts[i], &v, len));
		CHECK_MSG(res == -EFAULT && v == 0xdeadbeef && *len == sizeof(unsigned), "option %d: %d, value %#x", opts[i],
			res, v);
	}
	munmap(len, 4096);
	close(r);
}

/* A connected sequenced-packet pair made by the implicit connect of a
 * first message: *client, *server (the accepted socket). */
static void seqpacket_pair(unsigned inst, int* client, int* server, int* listener)
{
	*listener = tsock(SOCK_SEQPACKET);
	/* The caller gets three open sockets and has to close them all. Each call passes another inst,
	   so a pair never meets the name of an earlier one. */
	CHECK_MSG(bind_seq(*listener, 6000, inst, inst, TIPC_NODE_SCOPE) == 0, "bind listener");
	CHECK_MSG(err_of(listen(*listener, 5)) == 0, "listen");
	*client = tsock(SOCK_SEQPACKET);
	/* There is no connect() here: an addressed send on an unconnected sequenced-packet socket asks
	   for the connection and carries the first data, which the accepted socket then reads. */
	CHECK_MSG(send_name(*client, 6000, inst, "hello", 5) == 5, "first message");
	*server = err_of(accept(*listener, NULL, NULL));
	CHECK_MSG(*server >= 0, "accept %d", *server);
	char buf[16];
	CHECK_MSG(err_of(recv(*server, buf, sizeof(buf), 0)) == 5 && !memcmp(buf, "hello", 5), "first message data");
	CHECK_MSG(err_of(send(*server, "world", 5, 0)) == 5, "answer");
	CHECK_MSG(err_of(recv(*client, buf, sizeof(buf), 0)) == 5 && !memcmp(buf, "world", 5), "answer data");
}

static void test_seqpacket(void)
{
	int c, s, l;
	seqpacket_pair(1, &c, &s, &l);
	/* Peer names: the client's peer is the server's own identity. */
	struct sockaddr_tipc a, b;
	socklen_t len = sizeof(a);
	CHECK_MSG(err_of(getpeername(c, (struct sockaddr*)&a, &len)) == 0 && a.addrtype == TIPC_ADDR_ID, "peer name");
	len = sizeof(b);
	CHECK_MSG(err_of(getsockname(s, (struct sockaddr*)&b, &len)) == 0 && b.addr.id.ref == a.addr.id.ref &&
		b.addr.id.node == a.addr.id.node, "peer is the accepted socket");
	/* Connected sockets refuse a destination and a second connect. */
	struct sockaddr_tipc n = name_addr(6000, 1, 0);
	CHECK_MSG(send_to(c, &n, "x", 1) == -EISCONN, "send with an address when connected");
	CHECK_MSG(err_of(connect(c, (struct sockaddr*)&n, sizeof(n))) == -EISCONN, "second connect");
	/* Peeking and truncation. */
	CHECK_MSG(err_of(send(s, "0123456789", 10, 0)) == 10, "send");
	struct rmsg m;
	/* The message has 10 bytes. The peek takes 4, sets MSG_TRUNC and leaves the message queued, so
	   the next receive still gets all 10. */
	CHECK_MSG(recv_anc(c, &m, MSG_PEEK, 4) == 4 && (m.flags & MSG_TRUNC) && !memcmp(m.data, "0123", 4), "peek truncated");
	/* The name the connection was made to comes with data flowing from server to client as well. */
	CHECK_MSG(m.has_destname && m.destname[0] == 6000 && m.destname[1] == 1, "connection name");
	CHECK_MSG(recv_anc(c, &m, 0, 16) == 10 && !(m.flags & MSG_TRUNC) && !memcmp(m.data, "0123456789", 10), "whole");
	CHECK_MSG(err_of(send(s, "abcdef", 6, 0)) == 6, "send");
	CHECK_MSG(recv_anc(c, &m, 0, 3) == 3 && (m.flags & MSG_TRUNC), "truncated");
	CHECK_MSG(err_of(recv(c, m.data, 16, MSG_DONTWAIT)) == -EAGAIN, "the rest of a truncated message is gone");
	/* Shutdown: the peer reads 0 (connection shut down), poll says hang-up. */
	CHECK_MSG(err_of(shutdown(c, SHUT_RDWR)) == 0, "shutdown");
	/* The shutdown is reported once as 0; after that the receive further down fails with ENOTCONN,
	   so the order of these two receives matters. */
	CHECK_MSG(err_of(recv(s, m.data, 16, 0)) == 0, "peer after shutdown");
	struct pollfd p = { s, POLLIN | POLLOUT, 0 };
	CHECK_MSG(poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLOUT), "poll %x", p.revents);
	/* Relies on main ignoring SIGPIPE, as otherwise this send would end the test program. */
	CHECK_MSG(err_of(send(s, "x", 1, 0)) == -EPIPE, "send after the peer's shutdown");
	CHECK_MSG(err_of(recv(s, m.data, 16, 0)) == -ENOTCONN, "receive when disconnected");
	len = sizeof(a);
	CHECK_MSG(err_of(getpeername(s, (struct sockaddr*)&a, &len)) == -ENOTCONN, "getpeername when disconnecting");
	/* A socket that was connected before may be shut down again, whereas one that never was gives
	   ENOTCONN in test_errors. */
	CHECK_MSG(err_of(shutdown(c, SHUT_RDWR)) == 0, "second shutdown");
	close(c);
	close(s);
	close(l);
	/* A peer that goes away without shutdown: an errored message, -ECONNRESET
	 * without a control buffer. */
	seqpacket_pair(2, &c, &s, &l);
	close(s);
	CHECK_MSG(err_of(recv(c, m.data, 16, 0)) == -ECONNRESET, "peer closed");
	close(c);
	close(l);
	/* The receive above used up the only notice of the lost peer, so seeing the same event with a
	   control buffer takes a new pair. */
	seqpacket_pair(3, &c, &s, &l);
	close(s);
	CHECK_MSG(recv_anc(c, &m, 0, 16) == 0 && m.has_errinfo && m.errinfo[0] == TIPC_ERR_NO_PORT, "with a control buffer");
	close(c);
	close(l);
}

/* connect() and accept() in two processes; the accepted socket's address
 * comes from accept. */
static void test_connect_accept(int type)
{
	int l = tsock(type);
	/* The socket type serves as the instance, so the two runs of this function bind different
	   names. */
	CHECK_MSG(bind_seq(l, 6100, type, type, TIPC_ZONE_SCOPE) == 0, "bind");
	CHECK_MSG(err_of(listen(l, 5)) == 0, "listen");
	CHECK_MSG(err_of(listen(l, 5)) == -EINVAL, "listen twice");
	/* Accepting and connecting both block, so each side gets a process. The child inherits the
	   listener, and each of its exit codes names the step that failed. */
	pid_t pid = fork();
	if (pid == 0) {
		struct sockaddr_tipc from;
		socklen_t len = sizeof(from);
		int s = accept(l, (struct sockaddr*)&from, &len);
		char buf[16];
		if (s < 0 || len != 16 || from.addrtype != TIPC_ADDR_ID)
			_exit(2);
		if (recv(s, buf, sizeof(buf), 0) != 4 || memcmp(buf, "ping", 4))
			_exit(3);
		if (send(s, "pong", 4, 0) != 4)
			_exit(4);
		/* Waits for the client's shutdown, so the child does not close the connection while the
		   client is still reading its answer. */
		if (recv(s, buf, sizeof(buf), 0) != 0)
			_exit(5);
		_exit(0);
	}
	int c = tsock(type);
	struct sockaddr_tipc n = name_addr(6100, type, 0);
	CHECK_MSG(err_of(connect(c, (struct sockaddr*)&n, sizeof(n))) == 0, "connect");
	CHECK_MSG(err_of(connect(c, (struct sockaddr*)&n, sizeof(n))) == -EISCONN, "connect again");
	CHECK_MSG(err_of(send(c, "ping", 4, 0)) == 4, "ping");
	char buf[16];
	CHECK_MSG(err_of(recv(c, buf, sizeof(buf), 0)) == 4 && !memcmp(buf, "pong", 4), "pong");
	CHECK_MSG(err_of(shutdown(c, SHUT_RDWR)) == 0, "shutdown");
	int status;
	CHECK_MSG(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "server status %x",
		status);
	close(c);
	/* Nobody at the name: refused at once. */
	c = tsock(type);
	n = name_addr(6199, 1, 0);
	CHECK_MSG(err_of(connect(c, (struct sockaddr*)&n, sizeof(n))) == -ECONNREFUSED, "connect to nobody");
	close(c);
	/* A listener that never accepts: the connection timeout. */
	c = tsock(type);
	/* In milliseconds; the default of 8000 would hold up the test for eight seconds. The child has
	   exited by now and the parent only listens, so nobody accepts. */
	CHECK_MSG(set_opt(c, TIPC_CONN_TIMEOUT, 200) == 0, "timeout");
	n = name_addr(6100, type, 0);
	CHECK_MSG(err_of(connect(c, (struct sockaddr*)&n, sizeof(n))) == -ETIMEDOUT, "connect timeout");
	close(c);
	close(l);
}

static void test_stream_1mib(void)
{
	enum { SIZE = 1 << 20 };
	int l = tsock(SOCK_STREAM);
	CHECK_MSG(bind_seq(l, 6200, 1, 1, TIPC_NODE_SCOPE) == 0, "bind");
	CHECK_MSG(err_of(listen(l, 1)) == 0, "listen");
	unsigned char* data = malloc(SIZE);
	/* The product is unsigned and wraps at 32 bits. Byte 1 is 187 and byte 2, after a wrap, 119;
	   bytes that are lost or swapped on the way thus change the digest. */
	for (int i = 0; i < SIZE; i++)
		data[i] = (unsigned char)((i * 2654435761u) >> 13);
	pid_t pid = fork();
	if (pid == 0) {
		int s = accept(l, NULL, NULL);
		unsigned char* got = malloc(SIZE);
		int have = 0;
		/* Reads of odd sizes cross message boundaries. */
		while (have < SIZE) {
			/* 1048576 is not a multiple of 7777: after 134 full reads 6458 bytes are left, and
			   asking for more than that would wait for data that never comes. */
			int want = SIZE - have < 7777 ? SIZE - have : 7777;
			int r = recv(s, got + have, want, MSG_WAITALL);
			if (r <= 0)
				_exit(2);
			have += r;
		}
		unsigned char dig[20];
		sha1(got, SIZE, dig);
		if (send(s, dig, 20, 0) != 20)
			_exit(3);
		char c;
		/* Keeps the connection open until the client has read the digest and shut it down. */
		if (recv(s, &c, 1, 0) != 0)
			_exit(4);
		_exit(0);
	}
	int c = tsock(SOCK_STREAM);
	struct sockaddr_tipc n = name_addr(6200, 1, 0);
	CHECK_MSG(err_of(connect(c, (struct sockaddr*)&n, sizeof(n))) == 0, "connect");
	/* One blocking write of the whole buffer has to report all of it. It can finish because the
	   child keeps reading at the same time. */
	CHECK_MSG(err_of(write(c, data, SIZE)) == SIZE, "write 1 MiB");
	unsigned char want[20], dig[20];
	sha1(data, SIZE, want);
	CHECK_MSG(err_of(recv(c, dig, 20, MSG_WAITALL)) == 20 && !memcmp(dig, want, 20), "digest of the stream");
	/* A connected stream refuses a destination. */
	CHECK_MSG(send_to(c, &n, "x", 1) == -EISCONN, "address on a connected stream");
	CHECK_MSG(err_of(shutdown(c, SHUT_RDWR)) == 0, "shutdown");
	CHECK_MSG(err_of(write(c, "x", 1)) == -EPIPE, "write after shutdown");
	int status;
	CHECK_MSG(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "server %x", status);
	close(c);
	close(l);
	free(data);
}

static void test_overload(void)
{
	int r = tsock(SOCK_RDM), s = tsock(SOCK_RDM);
	CHECK_MSG(bind_seq(r, 7000, 1, 1, TIPC_NODE_SCOPE) == 0, "bind");
	CHECK_MSG(set_opt(s, TIPC_DEST_DROPPABLE, 0) == 0, "dest droppable off");
	int sent = 0;
	for (int i = 0; i < 2500; i++)
		sent += send_name(s, 7000, 1, "l", 1) == 1;
	CHECK_MSG(sent == 2500 && drain(s) == 0, "2500 queued (%d, %d returned)", sent, drain(s));
	/* The queue now holds 2500 messages, the limit at this importance. The send still reports 3
	   bytes, and the refusal arrives as a returned message. */
	CHECK_MSG(send_name(s, 7000, 1, "low", 3) == 3, "low-importance send");
	struct rmsg m;
	CHECK_MSG(recv_anc(s, &m, MSG_DONTWAIT, 16) == 0 && m.has_errinfo && m.errinfo[0] == TIPC_ERR_OVERLOAD &&
		m.errinfo[1] == 3 && m.retlen == 3 && !memcmp(m.retdata, "low", 3), "returned with overload (%d %u)",
		m.r, m.errinfo[0]);
	/* Medium importance is refused only at twice the base. */
	CHECK_MSG(set_opt(s, TIPC_IMPORTANCE, TIPC_MEDIUM_IMPORTANCE) == 0, "medium");
	/* Twice the base is 5000, and the queue holds 2500, so this one is accepted. */
	CHECK_MSG(send_name(s, 7000, 1, "m", 1) == 1 && drain(s) == 0, "medium queued");
	CHECK_MSG(set_opt(s, TIPC_IMPORTANCE, TIPC_CRITICAL_IMPORTANCE) == 0, "critical");
	CHECK_MSG(send_name(s, 7000, 1, "crit", 4) == 4 && drain(s) == 0, "critical queued");
	int n = 0, last_len = 0;
	char buf[16];
	for (;;) {
		int k = recv(r, buf, sizeof(buf), MSG_DONTWAIT);
		if (k < 0)
			break;
		n++;
		last_len = k;
	}
	/* 2500 low, one medium and one critical message; the refused "low" is not among them. The
	   receive that ends the loop writes nothing, so buf still holds the last message. */
	CHECK_MSG(n == 2502 && last_len == 4 && !memcmp(buf, "crit", 4), "queued %d, last %d", n, last_len);
	close(r);
	close(s);
}

static void test_flow_control(void)
{
	int c, s, l;
	seqpacket_pair(4, &c, &s, &l);
	int ok = 0, res;
	/* The limit of 5000 only ends the loop should congestion never set in. */
	while ((res = err_of(send(c, "f", 1, MSG_DONTWAIT))) == 1 && ok < 5000)
		ok++;
	CHECK_MSG(res == -EAGAIN, "send stops with %d", res);
	/* A range, as the exact number depends on how far the exchange in seqpacket_pair already
	   counts towards the window. */
	CHECK_MSG(ok >= 1000 && ok <= 1024, "%d sent before congestion", ok);
	/* The receiver acknowledges every 512: room again for the sender. */
	char buf[4];
	for (int i = 0; i < 512; i++)
		CHECK_MSG(err_of(recv(s, buf, sizeof(buf), 0)) == 1, "receive %d", i);
	int more = 0;
	while (err_of(send(c, "g", 1, MSG_DONTWAIT)) == 1 && more < 5000)
		more++;
	/* One acknowledgement frees exactly 512 places, and the sender uses them up. It is therefore
	   congested again, which the blocking send below needs. */
	CHECK_MSG(more == 512, "%d more after an acknowledgement", more);
	/* A blocked sender wakes when the receiver acknowledges. */
	pid_t pid = fork();
	if (pid == 0) {
		/* At least 1000 messages are still queued on s, so these reads do not block. Together they
		   bring about the next acknowledgement, which lets the parent's send go on. */
		for (int i = 0; i < 512; i++)
			if (recv(s, buf, sizeof(buf), 0) != 1)
				_exit(2);
		_exit(0);
	}
	CHECK_MSG(err_of(send(c, "h", 1, 0)) == 1, "blocking send after the peer's acknowledgement");
	int status;
	CHECK_MSG(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "reader %x", status);
	close(c);
	close(s);
	close(l);
}

static void test_release_returns_queued(void)
{
	int r = tsock(SOCK_RDM), s = tsock(SOCK_RDM);
	CHECK_MSG(set_opt(s, TIPC_DEST_DROPPABLE, 0) == 0, "dest droppable off");
	CHECK_MSG(bind_seq(r, 7100, 1, 1, TIPC_NODE_SCOPE) == 0, "bind");
	for (int i = 0; i < 3; i++)
		CHECK_MSG(send_name(s, 7100, 1, "q", 1) == 1, "send");
	/* The three messages are still unread, so closing the socket has to send them back to s. */
	close(r);
	int back = 0;
	struct rmsg m;
	/* The code is "no port", not "no name": the name was found when the messages were sent, and
	   only the port went away. An empty queue gives -EAGAIN and ends the loop. */
	while (recv_anc(s, &m, MSG_DONTWAIT, 16) == 0 && m.has_errinfo && m.errinfo[0] == TIPC_ERR_NO_PORT)
		back++;
	CHECK_MSG(back == 3, "%d of 3 unread messages returned at release", back);
	close(s);
}

int main(void)
{
	/* The tests expect EPIPE from sends on closed connections; with the default action the signal
	   would kill the process before the check. */
	signal(SIGPIPE, SIG_IGN);
	test_socket_types();
	test_bind_and_withdraw();
	test_round_robin();
	test_multicast();
	test_returned_messages();
	test_errors();
	test_options();
	test_getsockopt_wrote_the_value_before_its_length_faulted();
	test_seqpacket();
	test_connect_accept(SOCK_SEQPACKET);
	test_connect_accept(SOCK_STREAM);
	test_stream_1mib();
	test_overload();
	test_flow_control();
	test_release_returns_queued();
	printf("l_tipc: %d failures\n", failures);
	/* Reduced to 0 or 1, because an exit status keeps only 8 bits and a count of 256 would read as
	   success. */
	return failures != 0;
}
