/* TIPC between two guests joined by a hub on the host (tests/host/tipc-net-test):
 * each gives itself the address 1.1.N (N from "tipc_node=N" on the kernel
 * command line), enables the bearer eth:eth0 and waits for its link to the
 * other node.  Node 1 serves names; node 2 uses them:
 *   - a publication of node 1 raises a topology event on node 2, and a
 *     datagram to a cluster-scope name is answered from node 1; a
 *     node-scope name of node 1 is not reachable from node 2;
 *   - a 66000-byte datagram crosses in fragments and arrives intact;
 *   - a 1 MiB stream arrives byte-equal;
 *   - the link list starts with "multicast-link", and the statistics text
 *     counts the fragments;
 *   - a burst of small datagrams while the hub holds node 1's
 *     acknowledgements back leaves node 2 partly in bundles (per the
 *     statistics) and arrives in order;
 *   - when node 2 is killed (the hub's harness sends its QEMU SIGKILL at
 *     its request), node 1 loses contact with it and sees its publication
 *     and its {0, node} name withdrawn; a stream connection node 2 left
 *     open ends there as the node goes: node 1's recv, blocked on it,
 *     returns ECONNRESET after the loss of contact, not after the
 *     connection's hourly probe.
 * With "tipc_cut" on the command line node 1 instead changes the link's
 * tolerance and window, has the hub cut the direction from node 2 (the
 * console line "tipc-hub: cut 2>1"), loses contact through its own
 * probes, has the cut ended and sees the link and node 2's names back;
 * then it sets the link's priority, and node 2's end takes it as well.
 * With "tipc_two_bearers" (a second device on a second hub) both nodes
 * enable eth:eth1 as well; node 1 sends numbered datagrams from four
 * ports over the two equal links, has the first hub cut both ways in the
 * middle and ends the cut later: node 2 takes every number once and in
 * order through the changeover and the link's return.
 * With "tipc_inject" node 1 has the hub (tests/host/tipc_inject.py) play node 2
 * towards it: a RESET of a new session (the baseline of the slab counts
 * is taken after the link is back), the table of crafted frames (the
 * last, a publication, must arrive: every numbered case before it was
 * taken in order; the link keeps its tolerance and packet size), a RESET
 * with an unterminated 16-byte interface name, and 10,000 mutations of
 * node 2's frames; the link comes back each time, node 2 answers, eth0
 * took every frame, the socket buffer cache and the general caches of
 * frame data (1024 bytes and up) hold no more objects than at the
 * baseline, and the name table and port list (printed) are as they were.
 * With "tipc_retransmit" node 1 sends datagrams to node 2 while the hub
 * withholds one of them and every copy sent again (--fault 1:2:hold=K):
 * node 2's NACKs make node 1 send it again and again until its link gives
 * up ("Retransmission failure") and resets; contact is lost, the link
 * comes back and node 2 answers again.
 * With "tipc_bench" (booted under -icount shift=0) node 2 times RDM round
 * trips and a stream to node 1 against TCP between the same two guests
 * over the same hub (addresses 10.0.8.N on eth0), and prints the figures
 * and their ratios; nothing is asserted.
 */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include "tipc_genl.h"
#include "../check.h"

static int failures;

enum { CMD_GET_LINKS = 0x0004, CMD_SHOW_LINK_STATS = 0x000B, CMD_ENABLE_BEARER = 0x4101, CMD_SET_LINK_TOL = 0x4107,
	CMD_SET_LINK_PRI = 0x4108, CMD_SET_LINK_WINDOW = 0x4109, CMD_SET_NODE_ADDR = 0x8001 };
enum { SVC_ECHO = 1000, SVC_NODE_ONLY = 1001, SVC_STREAM = 1002, SVC_CLIENT = 1003, SVC_HELD = 1004 };
enum { STREAM_BYTES = 1 << 20, BIG_DGRAM = 66000 };

static unsigned addr_of(unsigned n) { return (1u << 24) | (1u << 12) | n; }

static int own_node;
static char peer_link[64];

static unsigned char pattern(unsigned i) { return (unsigned char)(i * 2654435761u >> 13); }

static int tsock(int type)
{
	int s = socket(AF_TIPC, type, 0);
	if (s < 0) {
		printf("FAIL socket: %d\n", errno);
		exit(1);
	}
	return s;
}

/* A command to the hub of tests/host/tipc-net-test, on the console. */
static void hub_command(const char* cmd)
{
	printf("tipc-hub: %s\n", cmd);
	fflush(stdout);
}

static void bind_name(int s, unsigned type, unsigned inst, int scope)
{
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_NAMESEQ;
	a.scope = scope;
	a.addr.nameseq.type = type;
	a.addr.nameseq.lower = inst;
	a.addr.nameseq.upper = inst;
	CHECK_MSG(bind(s, (struct sockaddr*)&a, sizeof(a)) == 0, "bind {%u,%u}: %d", type, inst, errno);
}

static struct sockaddr_tipc name_addr(unsigned type, unsigned inst)
{
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_NAME;
	a.addr.name.name.type = type;
	a.addr.name.name.instance = inst;
	return a;
}

/* Waits for a socket to become readable: 1, or 0 after ms. */
static int wait_in(int s, int ms)
{
	struct pollfd p = { s, POLLIN, 0 };
	return poll(&p, 1, ms) == 1;
}

static void if_up(const char* name)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, name);
	CHECK_MSG(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS %d", errno);
	ifr.ifr_flags |= IFF_UP;
	CHECK_MSG(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS %d", errno);
	close(s);
}

static int node_count = 2, two_bearers;

/* Node address and bearer. */
static void configure(void)
{
	char err[128];
	CHECK_MSG(genl_open() == 0, "generic netlink family TIPC");
	struct genl_reply_area r = genl_cfg_u32(CMD_SET_NODE_ADDR, TIPC_TLV_NET_ADDR, addr_of(own_node));
	CHECK_MSG(genl_ok(r, err, sizeof(err)), "set node address: %s", err);
	genl_dest = addr_of(own_node);
	unsigned prefix[2] = { genl_be32(32), genl_be32(addr_of(0)) }; /* media priority, domain 1.1.0 */
	r = genl_cfg_str(CMD_ENABLE_BEARER, TIPC_TLV_BEARER_CONFIG, prefix, sizeof(prefix), "eth:eth0");
	CHECK_MSG(genl_ok(r, err, sizeof(err)), "enable bearer: %s", err);
	if (two_bearers) {
		r = genl_cfg_str(CMD_ENABLE_BEARER, TIPC_TLV_BEARER_CONFIG, prefix, sizeof(prefix), "eth:eth1");
		CHECK_MSG(genl_ok(r, err, sizeof(err)), "enable bearer eth1: %s", err);
	}
}

/* Configured, and the wait for the links to the other nodes. */
static int join(void)
{
	configure();
	struct genl_reply_area r;
	snprintf(peer_link, sizeof(peer_link), "1.1.%d:eth0-1.1.%d:eth0", own_node, 3 - own_node);
	for (int tries = 0; tries < 600; tries++) {
		r = genl_cfg_u32(CMD_GET_LINKS, TIPC_TLV_NET_ADDR, 0);
		int off = 0, first = 1, up = 0, vlen;
		const unsigned char* v;
		int t;
		while ((t = genl_next_tlv(r, &off, &v, &vlen)) >= 0) {
			if (t != TIPC_TLV_LINK_INFO || vlen < 68)
				continue;
			unsigned dest, is_up;
			memcpy(&dest, v, 4);
			memcpy(&is_up, v + 4, 4);
			const char* name = (const char*)v + 8;
			if (first)
				CHECK_MSG(!strcmp(name, "multicast-link"), "first link listed: %s", name);
			first = 0;
			for (int peer = 1; peer <= node_count; peer++) {
				char want[64];
				snprintf(want, sizeof(want), "1.1.%d:eth0-1.1.%d:eth0", own_node, peer);
				if (peer != own_node && genl_be32(dest) == addr_of(peer) && genl_be32(is_up) && !strcmp(name, want))
					up++;
			}
		}
		if (up == node_count - 1) {
			printf("tipc-net: links to the %d other node(s) are up\n", up);
			return 1;
		}
		usleep(100000);
	}
	CHECK_MSG(0, "the links to the other nodes did not come up");
	return 0;
}

/* Whether this node's link to node peer is up. */
static int link_up(int peer)
{
	struct genl_reply_area r = genl_cfg_u32(CMD_GET_LINKS, TIPC_TLV_NET_ADDR, 0);
	int off = 0, vlen, t;
	const unsigned char* v;
	while ((t = genl_next_tlv(r, &off, &v, &vlen)) >= 0) {
		unsigned dest, is_up;
		if (t != TIPC_TLV_LINK_INFO || vlen < 68)
			continue;
		memcpy(&dest, v, 4);
		memcpy(&is_up, v + 4, 4);
		if (genl_be32(dest) == addr_of(peer))
			return genl_be32(is_up) != 0;
	}
	return 0;
}

static void link_stats(const char* link, char* text, int size)
{
	unsigned char v[64];
	int n = strlen(link) + 1;
	memcpy(v, link, n);
	unsigned char area[80];
	struct genl_reply_area r = genl_cfg(CMD_SHOW_LINK_STATS, area, genl_tlv_put(area, TIPC_TLV_LINK_NAME, v, n));
	int off = 0, vlen;
	const unsigned char* val;
	text[0] = 0;
	if (genl_next_tlv(r, &off, &val, &vlen) == TIPC_TLV_ULTRA_STRING)
		snprintf(text, size, "%.*s", vlen, (const char*)val);
	printf("%s", text);
}

static void show_stats(char* text, int size) { link_stats(peer_link, text, size); }

/* A topology subscription for one name range: the subscriber's socket. */
static int subscribe_range(unsigned type, unsigned lower, unsigned upper, unsigned filter)
{
	int s = tsock(SOCK_SEQPACKET);
	struct sockaddr_tipc top = name_addr(TIPC_TOP_SRV, TIPC_TOP_SRV);
	CHECK_MSG(connect(s, (struct sockaddr*)&top, sizeof(top)) == 0, "connect to the topology service: %d", errno);
	struct tipc_subscr sub;
	memset(&sub, 0, sizeof(sub));
	sub.seq.type = type;
	sub.seq.lower = lower;
	sub.seq.upper = upper;
	sub.timeout = TIPC_WAIT_FOREVER;
	sub.filter = filter;
	CHECK_MSG(send(s, &sub, sizeof(sub), 0) == sizeof(sub), "subscribe: %d", errno);
	return s;
}

static int subscribe(unsigned type, unsigned inst) { return subscribe_range(type, inst, inst, TIPC_SUB_SERVICE); }

/* The next event of a subscription, or 0 after ms. */
static unsigned next_event(int s, int ms, struct tipc_event* ev)
{
	if (!wait_in(s, ms) || recv(s, ev, sizeof(*ev), 0) != sizeof(*ev))
		return 0;
	return ev->event;
}

static unsigned char big[BIG_DGRAM + 16];

static void on_alarm(int sig) { (void)sig; }

static long now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

static void server(void)
{
	int echo = tsock(SOCK_RDM), node_only = tsock(SOCK_RDM), listener = tsock(SOCK_STREAM);
	int held_listener = tsock(SOCK_STREAM), held = -1;
	bind_name(echo, SVC_ECHO, 1, TIPC_CLUSTER_SCOPE);
	bind_name(echo, SVC_ECHO, 2, TIPC_CLUSTER_SCOPE);
	bind_name(node_only, SVC_NODE_ONLY, 1, TIPC_NODE_SCOPE);
	bind_name(listener, SVC_STREAM, 1, TIPC_CLUSTER_SCOPE);
	bind_name(held_listener, SVC_HELD, 1, TIPC_CLUSTER_SCOPE);
	CHECK_MSG(listen(listener, 1) == 0, "listen: %d", errno);
	CHECK_MSG(listen(held_listener, 1) == 0, "listen: %d", errno);
	int client_sub = subscribe(SVC_CLIENT, 2), node_sub = subscribe(TIPC_CFG_SRV, addr_of(2));
	struct tipc_event ev;
	CHECK_MSG(next_event(client_sub, 60000, &ev) == TIPC_PUBLISHED && ev.port.node == addr_of(2),
		"publication of node 2 seen (event %u from %x)", ev.event, ev.port.node);
	CHECK_MSG(next_event(node_sub, 30000, &ev) == TIPC_PUBLISHED, "node 2's {0, node} name seen (event %u)", ev.event);
	int done = 0, conns = 0;
	unsigned burst = 0, burst_bad = 0;
	while (!done) {
		struct pollfd p[3] = { { echo, POLLIN, 0 }, { listener, POLLIN, 0 }, { held_listener, POLLIN, 0 } };
		if (poll(p, 3, 120000) <= 0) {
			CHECK_MSG(0, "nothing from node 2 for 120 s");
			break;
		}
		if (p[2].revents & POLLIN) {
			held = accept(held_listener, 0, 0);
			CHECK_MSG(held >= 0, "accept of the held connection: %d", errno);
		}
		if (p[1].revents & POLLIN) {
			int c = accept(listener, 0, 0);
			CHECK_MSG(c >= 0, "accept: %d", errno);
			unsigned got = 0, bad = 0;
			static unsigned char chunk[8192];
			for (;;) {
				int n = recv(c, chunk, sizeof(chunk), 0);
				if (n <= 0)
					break;
				for (int i = 0; i < n; i++)
					bad += chunk[i] != pattern(got + i);
				got += n;
				if (got >= STREAM_BYTES)
					break;
			}
			unsigned reply[2] = { got, bad };
			CHECK_MSG(send(c, reply, sizeof(reply), 0) == sizeof(reply), "stream reply: %d", errno);
			char tmp;
			(void)wait_in(c, 30000);
			(void)recv(c, &tmp, 1, 0);
			close(c);
			conns++;
		}
		if (p[0].revents & POLLIN) {
			struct sockaddr_tipc from;
			socklen_t flen = sizeof(from);
			int n = recvfrom(echo, big, sizeof(big), 0, (struct sockaddr*)&from, &flen);
			CHECK_MSG(n > 0, "recvfrom: %d", errno);
			if (n <= 0)
				continue;
			if (n == 3 && !memcmp(big, "bye", 3))
				done = 1;
			/* The burst's numbered datagrams are counted, not echoed. */
			if (n > 2 && n < 16 && !memcmp(big, "b ", 2)) {
				big[n] = 0;
				burst_bad += (unsigned)atoi((char*)big + 2) != burst;
				burst++;
				continue;
			}
			if (n == 5 && !memcmp(big, "burst", 5))
				n = snprintf((char*)big, 64, "%u %u", burst, burst_bad);
			if (n == BIG_DGRAM) {
				unsigned bad = 0;
				for (int i = 0; i < n; i++)
					bad += big[i] != pattern(i);
				unsigned reply[2] = { (unsigned)n, bad };
				memcpy(big, reply, sizeof(reply));
				n = sizeof(reply);
			}
			CHECK_MSG(sendto(echo, big, n, 0, (struct sockaddr*)&from, flen) == n, "echo: %d", errno);
		}
	}
	CHECK_MSG(conns == 1, "%d stream connections", conns);
	char text[2048];
	show_stats(text, sizeof(text));
	/* Node 2 is killed now (SIGKILL to its QEMU) with the held connection
	 * open and silent: the recv blocked on it wakes when contact with the
	 * node is lost (the link's tolerance, 1.5 s), with the connection's
	 * error.  The alarm only ends a recv that would otherwise wait for the
	 * connection's hourly probe. */
	CHECK_MSG(held >= 0, "no held connection from node 2");
	if (held >= 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_alarm;
		sigaction(SIGALRM, &sa, 0);
		alarm(120);
		char tmp;
		long t0 = now_ms();
		int n = recv(held, &tmp, 1, 0);
		int err = errno;
		alarm(0);
		CHECK_MSG(n < 0 && err == ECONNRESET, "held connection: recv %d errno %d", n, err);
		printf("tipc-net: held connection to node 2 ended: recv %d errno %d after %ld ms\n", n, n < 0 ? err : 0,
			now_ms() - t0);
		close(held);
	}
	/* Node 2's names, its {0, node} name among them, are withdrawn. */
	CHECK_MSG(next_event(client_sub, 60000, &ev) == TIPC_WITHDRAWN, "publication of node 2 withdrawn (event %u)",
		ev.event);
	CHECK_MSG(next_event(node_sub, 30000, &ev) == TIPC_WITHDRAWN, "node 2's {0, node} name withdrawn (event %u)",
		ev.event);
	printf("tipc-net: node 2 withdrawn\n");
}

static void client(void)
{
	int me = tsock(SOCK_RDM);
	bind_name(me, SVC_CLIENT, 2, TIPC_CLUSTER_SCOPE);
	/* A child keeps the publication until the guest is killed, so that
	 * node 1 sees it go with the node, not with the socket. */
	if (fork() == 0)
		for (;;)
			pause();
	int echo_sub = subscribe(SVC_ECHO, 1), stream_sub = subscribe(SVC_STREAM, 1);
	struct tipc_event ev;
	CHECK_MSG(next_event(echo_sub, 60000, &ev) == TIPC_PUBLISHED && ev.port.node == addr_of(1),
		"publication {%u,1} of node 1 seen (event %u from %x)", SVC_ECHO, ev.event, ev.port.node);
	CHECK_MSG(next_event(stream_sub, 60000, &ev) == TIPC_PUBLISHED, "publication {%u,1} seen", SVC_STREAM);

	/* A datagram to a cluster-scope name of node 1 is answered. */
	struct sockaddr_tipc to = name_addr(SVC_ECHO, 1);
	CHECK_MSG(sendto(me, "ping", 4, 0, (struct sockaddr*)&to, sizeof(to)) == 4, "ping: %d", errno);
	char rep[64];
	struct sockaddr_tipc from;
	socklen_t flen = sizeof(from);
	CHECK_MSG(wait_in(me, 30000), "no answer to ping");
	int n = recvfrom(me, rep, sizeof(rep), MSG_DONTWAIT, (struct sockaddr*)&from, &flen);
	CHECK_MSG(n == 4 && !memcmp(rep, "ping", 4) && from.addr.id.node == addr_of(1), "ping answer %d from %x", n,
		from.addr.id.node);

	/* A node-scope name of node 1 is not known here: the message comes
	 * back (datagram sockets drop undeliverable ones unless asked). */
	int zero = 0;
	CHECK_MSG(setsockopt(me, SOL_TIPC, TIPC_DEST_DROPPABLE, &zero, sizeof(zero)) == 0, "TIPC_DEST_DROPPABLE: %d", errno);
	to = name_addr(SVC_NODE_ONLY, 1);
	CHECK_MSG(sendto(me, "lost", 4, 0, (struct sockaddr*)&to, sizeof(to)) == 4, "send to node scope: %d", errno);
	char ctl[256];
	struct iovec iov = { rep, sizeof(rep) };
	struct msghdr h;
	memset(&h, 0, sizeof(h));
	h.msg_iov = &iov;
	h.msg_iovlen = 1;
	h.msg_control = ctl;
	h.msg_controllen = sizeof(ctl);
	CHECK_MSG(wait_in(me, 30000), "no rejection of the node-scope send");
	n = recvmsg(me, &h, MSG_DONTWAIT);
	unsigned err = 0;
	for (struct cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
		if (c->cmsg_level == SOL_TIPC && c->cmsg_type == TIPC_ERRINFO)
			memcpy(&err, CMSG_DATA(c), 4);
	CHECK_MSG(err == TIPC_ERR_NO_NAME, "node-scope send rejected with %u (recvmsg %d)", err, n);

	/* 66000 bytes in one datagram: fragmented on the way. */
	for (int i = 0; i < BIG_DGRAM; i++)
		big[i] = pattern(i);
	to = name_addr(SVC_ECHO, 2);
	CHECK_MSG(sendto(me, big, BIG_DGRAM, 0, (struct sockaddr*)&to, sizeof(to)) == BIG_DGRAM, "big send: %d", errno);
	CHECK_MSG(wait_in(me, 30000), "no answer to the big datagram");
	unsigned reply[2] = { 0, 1 };
	n = recv(me, reply, sizeof(reply), MSG_DONTWAIT);
	CHECK_MSG(n == sizeof(reply) && reply[0] == BIG_DGRAM && reply[1] == 0, "big datagram arrived as %u bytes, %u wrong",
		reply[0], reply[1]);

	/* 1 MiB over a stream connection. */
	int s = tsock(SOCK_STREAM);
	to = name_addr(SVC_STREAM, 1);
	CHECK_MSG(connect(s, (struct sockaddr*)&to, sizeof(to)) == 0, "stream connect: %d", errno);
	static unsigned char chunk[4000];
	unsigned sent = 0;
	while (sent < STREAM_BYTES) {
		unsigned len = STREAM_BYTES - sent < sizeof(chunk) ? STREAM_BYTES - sent : sizeof(chunk);
		for (unsigned i = 0; i < len; i++)
			chunk[i] = pattern(sent + i);
		int w = send(s, chunk, len, 0);
		if (w <= 0) {
			CHECK_MSG(0, "stream send at %u: %d", sent, errno);
			break;
		}
		sent += w;
	}
	unsigned got[2] = { 0, 1 };
	CHECK_MSG(wait_in(s, 60000), "no stream reply");
	CHECK_MSG(recv(s, got, sizeof(got), 0) == sizeof(got) && got[0] == STREAM_BYTES && got[1] == 0,
		"stream arrived as %u bytes, %u wrong", got[0], got[1]);
	printf("tipc-net: stream of %u bytes arrived equal\n", got[0]);
	close(s);

	char text[2048];
	show_stats(text, sizeof(text));
	unsigned fragments = 0, fragmented = 0, bundles0 = 0, bundled0 = 0;
	char* tx = strstr(text, "  TX packets:");
	CHECK_MSG(tx && sscanf(tx, "  TX packets:%*u fragments:%u/%u bundles:%u/%u", &fragments, &fragmented, &bundles0,
		&bundled0) == 4 && fragmented >= 1 && fragments >= 45, "TX fragments %u/%u", fragments, fragmented);

	/* A burst of small datagrams while node 1's acknowledgements wait
	 * 100 ms in the hub (--fault 1:2:delay=100): the window fills, and
	 * what waits behind it leaves in bundles.  The datagrams are of high
	 * importance: the link queues those beyond the window (up to its
	 * limit for the importance), where low importance makes the sender
	 * wait at the window.  Node 1 takes every one, in order. */
	to = name_addr(SVC_ECHO, 1);
	enum { BURST = 400 };
	int hi = tsock(SOCK_RDM), importance = TIPC_HIGH_IMPORTANCE;
	CHECK_MSG(setsockopt(hi, SOL_TIPC, TIPC_IMPORTANCE, &importance, sizeof(importance)) == 0, "TIPC_IMPORTANCE: %d",
		errno);
	for (unsigned i = 0; i < BURST; i++) {
		char msg[16];
		int len = snprintf(msg, sizeof(msg), "b %u", i);
		if (sendto(hi, msg, len, 0, (struct sockaddr*)&to, sizeof(to)) != len) {
			CHECK_MSG(0, "burst datagram %u: %d", i, errno);
			break;
		}
	}
	char answer[64];
	CHECK_MSG(sendto(me, "burst", 5, 0, (struct sockaddr*)&to, sizeof(to)) == 5 && wait_in(me, 30000), "burst count");
	n = recv(me, answer, sizeof(answer) - 1, MSG_DONTWAIT);
	answer[n > 0 ? n : 0] = 0;
	unsigned taken = 0, out_of_order = 1;
	CHECK_MSG(sscanf(answer, "%u %u", &taken, &out_of_order) == 2 && taken == BURST && out_of_order == 0,
		"node 1 took the burst as \"%s\"", answer);
	show_stats(text, sizeof(text));
	unsigned bundles = 0, bundled = 0;
	tx = strstr(text, "  TX packets:");
	CHECK_MSG(tx && sscanf(tx, "  TX packets:%*u fragments:%*u/%*u bundles:%u/%u", &bundles, &bundled) == 2 &&
		bundles > bundles0 && bundled > bundled0, "TX bundles %u/%u, %u/%u before",
		bundles, bundled, bundles0, bundled0);
	printf("tipc-net: the burst of %u datagrams arrived in order, %u of them in %u bundles\n", taken,
		bundled - bundled0, bundles - bundles0);

	/* A connection left open and silent until this node is killed. */
	int held = tsock(SOCK_STREAM);
	struct sockaddr_tipc held_to = name_addr(SVC_HELD, 1);
	CHECK_MSG(connect(held, (struct sockaddr*)&held_to, sizeof(held_to)) == 0, "held connect: %d", errno);

	printf("tipc-net: bye\n");
	CHECK_MSG(sendto(me, "bye", 3, 0, (struct sockaddr*)&to, sizeof(to)) == 3, "bye: %d", errno);
	printf("tipc-net: bye sent\n");
	CHECK_MSG(wait_in(me, 30000), "no answer to bye");
	/* The end of this node: its QEMU is killed (SIGKILL), so the link
	 * goes without a word from this end. */
	printf("l_tipc_net: %d failures\n", failures);
	hub_command("kill 2");
	for (;;)
		pause();
}

/* Three nodes: node 1 multicasts to a range that nodes 2 and 3 publish
 * as well; each round reaches node 1's own
 * port locally and the two others over the broadcast link, which answer
 * by unicast.  Node 1 also sets the broadcast link's window. */
enum { SVC_MCAST = 1100, MCAST_ROUNDS = 3 };

static int set_bcast_window(unsigned window, char* err, int errlen)
{
	unsigned v = genl_be32(window);
	return genl_ok(genl_cfg_str(CMD_SET_LINK_WINDOW, TIPC_TLV_LINK_CONFIG, &v, 4, "multicast-link"), err, errlen);
}

static void mcast_sender(void)
{
	int local = tsock(SOCK_RDM), me = tsock(SOCK_RDM);
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_NAMESEQ;
	a.scope = TIPC_CLUSTER_SCOPE;
	a.addr.nameseq.type = SVC_MCAST;
	a.addr.nameseq.lower = 10;
	a.addr.nameseq.upper = 20;
	CHECK_MSG(bind(local, (struct sockaddr*)&a, sizeof(a)) == 0, "bind {%u,10,20}: %d", SVC_MCAST, errno);
	int sub = subscribe_range(SVC_MCAST, 10, 20, TIPC_SUB_PORTS);
	const unsigned both = 1u << 2 | 1u << 3;
	unsigned seen = 0;
	struct tipc_event ev;
	while (seen != both && next_event(sub, 60000, &ev) == TIPC_PUBLISHED)
		if (ev.port.node == addr_of(2) || ev.port.node == addr_of(3))
			seen |= 1u << (ev.port.node & 0xfff);
	CHECK_MSG(seen == both, "publications of nodes 2 and 3 seen (%#x)", seen);

	char err[128], text[2048];
	static const struct { unsigned window; int ok; } windows[] = { { 15, 0 }, { 151, 0 }, { 16, 1 }, { 150, 1 }, { 20, 1 } };
	for (unsigned i = 0; i < sizeof(windows) / sizeof(windows[0]); i++) {
		err[0] = 0;
		int ok = set_bcast_window(windows[i].window, err, sizeof(err));
		CHECK_MSG(ok == windows[i].ok && (ok || strstr(err, "broadcast link")), "broadcast window %u: %d \"%s\"",
			windows[i].window, ok, err);
	}
	link_stats("multicast-link", text, sizeof(text));
	CHECK_MSG(strstr(text, "  Window:20 packets\n") != 0, "broadcast window 20 again");

	struct sockaddr_tipc to;
	memset(&to, 0, sizeof(to));
	to.family = AF_TIPC;
	to.addrtype = TIPC_ADDR_MCAST;
	to.addr.nameseq.type = SVC_MCAST;
	to.addr.nameseq.lower = 12;
	to.addr.nameseq.upper = 18;
	for (int round = 1; round <= MCAST_ROUNDS + 1; round++) {
		char msg[32], rep[64];
		int len = round <= MCAST_ROUNDS ? snprintf(msg, sizeof(msg), "mc %d", round) : snprintf(msg, sizeof(msg), "bye");
		CHECK_MSG(sendto(me, msg, len, 0, (struct sockaddr*)&to, sizeof(to)) == len, "multicast %d: %d", round, errno);
		CHECK_MSG(wait_in(local, 30000) && recv(local, rep, sizeof(rep), 0) == len && !memcmp(rep, msg, len),
			"local copy of multicast %d", round);
		unsigned answered = 0;
		while (answered != both && wait_in(me, 60000)) {
			struct sockaddr_tipc from;
			socklen_t flen = sizeof(from);
			int n = recvfrom(me, rep, sizeof(rep) - 1, 0, (struct sockaddr*)&from, &flen);
			if (n == len && !memcmp(rep, msg, len) && (from.addr.id.node == addr_of(2) || from.addr.id.node == addr_of(3)))
				answered |= 1u << (from.addr.id.node & 0xfff);
		}
		CHECK_MSG(answered == both, "multicast %d answered by nodes 2 and 3 (%#x)", round, answered);
	}
	link_stats("multicast-link", text, sizeof(text));
	unsigned packets = 0;
	char* tx = strstr(text, "  TX packets:");
	CHECK_MSG(tx && sscanf(tx, "  TX packets:%u", &packets) == 1 && packets == MCAST_ROUNDS + 1,
		"%u broadcasts sent for %d multicasts", packets, MCAST_ROUNDS + 1);
	printf("tipc-net: %d multicasts reached nodes 2 and 3\n", MCAST_ROUNDS + 1);
}

static void mcast_receiver(void)
{
	int s = tsock(SOCK_RDM);
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_NAMESEQ;
	a.scope = TIPC_CLUSTER_SCOPE;
	a.addr.nameseq.type = SVC_MCAST;
	a.addr.nameseq.lower = 10;
	a.addr.nameseq.upper = 20;
	CHECK_MSG(bind(s, (struct sockaddr*)&a, sizeof(a)) == 0, "bind {%u,10,20}: %d", SVC_MCAST, errno);
	int rounds = 0;
	for (;;) {
		char msg[64], want[32];
		struct sockaddr_tipc from;
		socklen_t flen = sizeof(from);
		if (!wait_in(s, 120000)) {
			CHECK_MSG(0, "no multicast for 120 s after %d", rounds);
			break;
		}
		int n = recvfrom(s, msg, sizeof(msg), 0, (struct sockaddr*)&from, &flen);
		CHECK_MSG(n > 0 && from.addr.id.node == addr_of(1), "multicast from %x: %d", from.addr.id.node, n);
		if (n <= 0)
			break;
		CHECK_MSG(sendto(s, msg, n, 0, (struct sockaddr*)&from, flen) == n, "answer: %d", errno);
		if (n == 3 && !memcmp(msg, "bye", 3))
			break;
		int len = snprintf(want, sizeof(want), "mc %d", ++rounds);
		CHECK_MSG(n == len && !memcmp(msg, want, len), "multicast %d in order (got %.*s)", rounds, n, msg);
	}
	CHECK_MSG(rounds == MCAST_ROUNDS, "%d multicasts taken", rounds);
	char text[2048];
	link_stats("multicast-link", text, sizeof(text));
	printf("tipc-net: node %d took %d multicasts in order\n", own_node, rounds);
	/* Node 1 may still want the acknowledgement of the last one. */
	sleep(2);
}

/* Link supervision through the hub.  Node 2 answers datagrams to
 * {SVC_CLIENT,2}: "stats" with its link statistics, anything else with
 * itself, "bye" ends it.  Node 1 sets tolerance and window on its end and
 * reads both ends' figures, then has the direction from node 2 cut: its
 * link probes node 2, gives up ("peer not responding") and loses contact;
 * once the cut ends the link and node 2's publication come back. */
static int set_link(unsigned cmd, unsigned value)
{
	char err[128];
	unsigned v = genl_be32(value);
	int ok = genl_ok(genl_cfg_str(cmd, TIPC_TLV_LINK_CONFIG, &v, 4, peer_link), err, sizeof(err));
	CHECK_MSG(ok, "link setting %#x to %u: %s", cmd, value, err);
	return ok;
}

/* A request to node 2's service and its answer (0 when none came). */
static int ask_peer(int s, const char* what, char* answer, int size)
{
	struct sockaddr_tipc to = name_addr(SVC_CLIENT, 2);
	int len = strlen(what);
	if (sendto(s, what, len, 0, (struct sockaddr*)&to, sizeof(to)) != len || !wait_in(s, 30000))
		return 0;
	int n = recv(s, answer, size - 1, MSG_DONTWAIT);
	answer[n > 0 ? n : 0] = 0;
	return n > 0;
}


static void cut_observer(void)
{
	int me = tsock(SOCK_RDM), sub = subscribe(SVC_CLIENT, 2);
	struct tipc_event ev;
	char text[2048], answer[2048];
	CHECK_MSG(next_event(sub, 60000, &ev) == TIPC_PUBLISHED, "publication of node 2 seen (event %u)", ev.event);
	CHECK_MSG(ask_peer(me, "ping", answer, sizeof(answer)) && !strcmp(answer, "ping"), "ping answered: %s", answer);

	/* The tolerance reaches node 2 with the next state message; the
	 * window stays this end's own. */
	set_link(CMD_SET_LINK_TOL, 1000);
	set_link(CMD_SET_LINK_WINDOW, 80);
	show_stats(text, sizeof(text));
	CHECK_MSG(strstr(text, "Tolerance:1000 ms  Window:80 packets"), "own link settings");
	CHECK_MSG(ask_peer(me, "stats", answer, sizeof(answer)) && strstr(answer, "Tolerance:1000 ms  Window:50 packets"),
		"node 2's link: %s", answer);
	set_link(CMD_SET_LINK_TOL, 1500);
	CHECK_MSG(ask_peer(me, "stats", answer, sizeof(answer)) && strstr(answer, "Tolerance:1500 ms"), "node 2's link: %s",
		answer);

	hub_command("cut 2>1");
	CHECK_MSG(next_event(sub, 60000, &ev) == TIPC_WITHDRAWN, "publication of node 2 withdrawn (event %u)", ev.event);
	CHECK_MSG(!link_up(2), "link still up after the cut");
	printf("tipc-net: contact lost through the cut\n");
	hub_command("restore 2>1");
	CHECK_MSG(next_event(sub, 60000, &ev) == TIPC_PUBLISHED, "publication of node 2 back (event %u)", ev.event);
	CHECK_MSG(link_up(2), "link up again");
	CHECK_MSG(ask_peer(me, "again", answer, sizeof(answer)) && !strcmp(answer, "again"), "answer after the cut: %s",
		answer);
	printf("tipc-net: link back after the cut\n");
	show_stats(text, sizeof(text));

	/* Priority 12 on this end reaches node 2 with the next state message:
	 * node 2 resets its link for the change, this end follows its RESET,
	 * and the link comes back at 12 on both ends. */
	set_link(CMD_SET_LINK_PRI, 12);
	int both = 0;
	for (int tries = 0; tries < 60 && !both; tries++) {
		if (link_up(2) && ask_peer(me, "stats", answer, sizeof(answer)) && strstr(answer, "  Priority:12  ")) {
			show_stats(text, sizeof(text));
			both = strstr(text, "  ACTIVE  MTU:1500  Priority:12  ") != 0;
		}
		if (!both)
			sleep(1);
	}
	CHECK_MSG(both, "priority 12 on both ends: node 2's link: %s", answer);
	printf("tipc-net: priority 12 on both ends\n");
	struct sockaddr_tipc to = name_addr(SVC_CLIENT, 2);
	CHECK_MSG(sendto(me, "bye", 3, 0, (struct sockaddr*)&to, sizeof(to)) == 3, "bye: %d", errno);
	(void)wait_in(me, 30000);
}

static void cut_peer(void)
{
	int s = tsock(SOCK_RDM);
	bind_name(s, SVC_CLIENT, 2, TIPC_CLUSTER_SCOPE);
	for (;;) {
		char msg[64], text[2048];
		struct sockaddr_tipc from;
		socklen_t flen = sizeof(from);
		if (!wait_in(s, 120000)) {
			CHECK_MSG(0, "nothing from node 1 for 120 s");
			break;
		}
		int n = recvfrom(s, msg, sizeof(msg), 0, (struct sockaddr*)&from, &flen);
		if (n <= 0)
			break;
		if (n == 5 && !memcmp(msg, "stats", 5)) {
			show_stats(text, sizeof(text));
			(void)sendto(s, text, strlen(text), 0, (struct sockaddr*)&from, flen);
			continue;
		}
		(void)sendto(s, msg, n, 0, (struct sockaddr*)&from, flen);
		if (n == 3 && !memcmp(msg, "bye", 3))
			break;
	}
}

/* Injection by the hub.  Its frames come in batches, each followed by a
 * marker frame of type 0x88B5 that node 1 answers (the hub waits for the
 * answer before the next batch, so its own frames do not overrun the
 * receive ring); the last marker says "done".  A marker not answered in
 * 5 s (lost in a ring that node 2's frames filled) comes again. */
enum { ETH_P_MARK = 0x88B5, SVC_TABLE_PROOF = 5555 };

static int marks = -1;
static unsigned last_done = ~0u;

static void open_marks(void)
{
	marks = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_MARK));
	CHECK_MSG(marks >= 0, "packet socket: %d", errno);
	struct sockaddr_ll a;
	memset(&a, 0, sizeof(a));
	a.sll_family = AF_PACKET;
	a.sll_protocol = htons(ETH_P_MARK);
	a.sll_ifindex = if_nametoindex("eth0");
	CHECK_MSG(bind(marks, (struct sockaddr*)&a, sizeof(a)) == 0, "bind the packet socket: %d", errno);
}

/* Has the hub inject what, answering its markers: 1 once it is done. */
static int hub_inject(const char* what)
{
	char cmd[64];
	snprintf(cmd, sizeof(cmd), "inject %s", what);
	hub_command(cmd);
	for (;;) {
		unsigned char m[64];
		struct sockaddr_ll from;
		socklen_t flen = sizeof(from);
		if (!wait_in(marks, 60000)) {
			CHECK_MSG(0, "no marker of the hub's for 60 s (%s)", what);
			return 0;
		}
		int n = recvfrom(marks, m, sizeof(m), 0, (struct sockaddr*)&from, &flen);
		if (n < 8)
			continue;
		CHECK_MSG(sendto(marks, m, 4, 0, (struct sockaddr*)&from, sizeof(from)) == 4, "marker answer: %d", errno);
		/* The hub sends a marker again when no answer came; a second
		 * copy of the last "done" belongs to the injection before. */
		unsigned number;
		memcpy(&number, m, 4);
		if (!memcmp(m + 4, "done", 4) && number != last_done) {
			last_done = number;
			return 1;
		}
	}
}

/* Frames eth0 has received. */
static unsigned long eth0_rx_packets(void)
{
	FILE* f = fopen("/proc/net/dev", "r");
	char line[256];
	unsigned long bytes = 0, packets = 0;
	while (f && fgets(line, sizeof(line), f)) {
		char* p = strstr(line, "eth0:");
		if (p && sscanf(p + 5, "%lu %lu", &bytes, &packets) == 2)
			break;
	}
	if (f)
		fclose(f);
	return packets;
}

/* The socket buffer cache and the general caches a frame's data or a
 * reassembly can come from; the smallest general caches also hold the
 * records of other caches' slabs, which come and go with empty slabs,
 * and are left out.  Each cache keeps at most one freed object of its
 * own (tuned once), so the active count is what is in use, give or take
 * that one. */
static const char* const counted[] = { "skbuff_head_cache", "size-128", "size-256", "size-512", "size-1024",
	"size-2048", "size-4096", "size-8192", "size-16384", "size-32768", "size-65536", "size-131072" };
enum { COUNTED = sizeof(counted) / sizeof(counted[0]), FIRST_DATA_CACHE = 4 /* size-1024 */ };

static void slab_tune(void)
{
	for (int i = 0; i < COUNTED; i++) {
		int fd = open("/proc/slabinfo", O_WRONLY);
		char line[64];
		int len = snprintf(line, sizeof(line), "%s 1 1 0", counted[i]);
		CHECK_MSG(fd >= 0 && write(fd, line, len) == len, "tune %s: %d", counted[i], errno);
		if (fd >= 0)
			close(fd);
	}
}

static void slab_counts(long* active)
{
	FILE* f = fopen("/proc/slabinfo", "r");
	char line[512];
	for (int i = 0; i < COUNTED; i++)
		active[i] = -1;
	while (f && fgets(line, sizeof(line), f)) {
		char name[64];
		long a;
		if (sscanf(line, "%63s %ld", name, &a) != 2)
			continue;
		for (int i = 0; i < COUNTED; i++)
			if (!strcmp(name, counted[i]))
				active[i] = a;
	}
	if (f)
		fclose(f);
}

/* Node 2's publication gone with the link and back with it. */
static int contact_back(int sub)
{
	struct tipc_event ev;
	for (;;) {
		unsigned e = next_event(sub, 60000, &ev);
		if (!e)
			return 0;
		if (e == TIPC_PUBLISHED)
			return 1;
	}
}

/* The link up and node 2 answering, within a minute.  Each question is
 * new: an answer still queued (or one of node 2's frames replayed by the
 * hub) proves nothing. */
static int peer_answers(int me)
{
	static unsigned round;
	char answer[64], token[32];
	snprintf(token, sizeof(token), "again %u", ++round);
	for (int tries = 0; tries < 60; tries++) {
		while (wait_in(me, 0))
			(void)recv(me, answer, sizeof(answer), MSG_DONTWAIT);
		if (link_up(2) && ask_peer(me, token, answer, sizeof(answer)) && !strcmp(answer, token))
			return 1;
		sleep(1);
	}
	return 0;
}

/* The whole name table, printed. */
static void show_names(const char* when)
{
	unsigned q[4] = { genl_be32(0x80000004), 0, 0, genl_be32(~0u) };
	unsigned char area[32];
	struct genl_reply_area r = genl_cfg(0x0005, area, genl_tlv_put(area, TIPC_TLV_NAME_TBL_QUERY, q, 16));
	int off = 0, vlen;
	const unsigned char* val;
	printf("tipc-net: names %s:\n", when);
	if (genl_next_tlv(r, &off, &val, &vlen) == TIPC_TLV_ULTRA_STRING)
		printf("%.*s", vlen, (const char*)val);
	r = genl_cfg(0x0006, "", 0);
	off = 0;
	printf("tipc-net: ports %s:\n", when);
	if (genl_next_tlv(r, &off, &val, &vlen) == TIPC_TLV_ULTRA_STRING)
		printf("%.*s", vlen, (const char*)val);
}

static void inject_observer(void)
{
	int me = tsock(SOCK_RDM), sub = subscribe(SVC_CLIENT, 2);
	struct tipc_event ev;
	char text[2048], answer[64];
	CHECK_MSG(next_event(sub, 60000, &ev) == TIPC_PUBLISHED, "publication of node 2 seen (event %u)", ev.event);
	CHECK_MSG(ask_peer(me, "ping", answer, sizeof(answer)) && !strcmp(answer, "ping"), "ping answered: %s", answer);
	/* Node 2 echoes 66000 bytes: the hub keeps its fragments. */
	for (int i = 0; i < BIG_DGRAM; i++)
		big[i] = pattern(i);
	struct sockaddr_tipc to = name_addr(SVC_CLIENT, 2);
	CHECK_MSG(sendto(me, big, BIG_DGRAM, 0, (struct sockaddr*)&to, sizeof(to)) == BIG_DGRAM, "big send: %d", errno);
	memset(big, 0, BIG_DGRAM);
	CHECK_MSG(wait_in(me, 30000) && recv(me, big, sizeof(big), 0) == BIG_DGRAM, "big echo");
	unsigned bad = 0;
	for (int i = 0; i < BIG_DGRAM; i++)
		bad += big[i] != pattern(i);
	CHECK_MSG(bad == 0, "%u bytes of the big echo wrong", bad);
	open_marks();
	slab_tune();

	/* The baseline: after a reset, with the link back (and every socket
	 * of the test open). */
	int proof = subscribe(SVC_TABLE_PROOF, 1);
	CHECK_MSG(hub_inject("reset"), "reset injected");
	CHECK_MSG(contact_back(sub), "node 2 back after the reset");
	CHECK_MSG(peer_answers(me), "node 2 answers after the reset");
	sleep(3);
	while (wait_in(sub, 0))
		(void)recv(sub, &ev, sizeof(ev), 0);
	while (wait_in(me, 0))
		(void)recv(me, big, sizeof(big), 0);
	long base[COUNTED], now[COUNTED];
	show_names("at the baseline");
	slab_counts(base);
	unsigned long rx0 = eth0_rx_packets();

	/* The table.  Its last frame publishes {5555,1}. */
	CHECK_MSG(hub_inject("table"), "table injected");
	CHECK_MSG(next_event(proof, 10000, &ev) == TIPC_PUBLISHED && ev.port.node == addr_of(2),
		"the table's publication taken (event %u from %x)", ev.event, ev.port.node);
	show_stats(text, sizeof(text));
	CHECK_MSG(strstr(text, "  ACTIVE  MTU:1500  Priority:10  Tolerance:1500 ms"), "the link after the table");
	printf("tipc-net: the table's last publication arrived\n");
	CHECK_MSG(hub_inject("name"), "unterminated name injected");
	CHECK_MSG(contact_back(sub), "node 2 back after the reset with the long name");
	CHECK_MSG(peer_answers(me), "node 2 answers after the table");
	printf("tipc-net: link back after the table\n");

	/* The mutations, then a reset. */
	CHECK_MSG(hub_inject("mutations"), "mutations injected");
	CHECK_MSG(peer_answers(me), "node 2 answers after the mutations");
	printf("tipc-net: link back after the mutations\n");
	/* A mutated STATE may have given the link another tolerance. */
	set_link(CMD_SET_LINK_TOL, 1500);
	unsigned long rx = eth0_rx_packets() - rx0;
	printf("tipc-net: eth0 took %lu frames since the baseline\n", rx);
	CHECK_MSG(rx >= 10000, "eth0 took %lu frames", rx);
	show_stats(text, sizeof(text));
	sleep(3);
	/* The topology events of every reset wait in the subscriptions, and
	 * mutated copies of node 2's answers in the socket. */
	while (wait_in(sub, 0))
		(void)recv(sub, &ev, sizeof(ev), 0);
	while (wait_in(proof, 0))
		(void)recv(proof, &ev, sizeof(ev), 0);
	while (wait_in(me, 0))
		(void)recv(me, big, sizeof(big), 0);
	slab_counts(now);
	show_names("at the end");
	int grown = 0;
	for (int i = 0; i < COUNTED; i++) {
		printf("tipc-net: %s %ld active, %ld at the baseline\n", counted[i], now[i], base[i]);
		/* Frame data and reassembly come from size-1024 and up; the
		 * smaller general caches also serve the rest of the system and
		 * end up to a few objects off either way (printed). */
		if (i == 0 || i >= FIRST_DATA_CACHE)
			grown += now[i] > base[i] + 1;
	}
	CHECK_MSG(grown == 0, "%d caches grew", grown);
	printf("tipc-net: socket buffer and data caches back at the baseline\n");
	printf("tipc-net: bye\n");
	CHECK_MSG(sendto(me, "bye", 3, 0, (struct sockaddr*)&to, sizeof(to)) == 3, "bye: %d", errno);
	printf("tipc-net: bye sent\n");
	CHECK_MSG(wait_in(me, 30000), "no answer to bye");
	/* The link's figures and the device's at the end (printed). */
	show_stats(text, sizeof(text));
	FILE* f = fopen("/proc/net/dev", "r");
	char line[256];
	while (f && fgets(line, sizeof(line), f))
		if (strstr(line, "eth0:"))
			printf("tipc-net: %s", line);
	if (f)
		fclose(f);
}

static void retransmit_sender(void)
{
	int me = tsock(SOCK_RDM), sub = subscribe(SVC_CLIENT, 2);
	struct tipc_event ev;
	char answer[64];
	CHECK_MSG(next_event(sub, 60000, &ev) == TIPC_PUBLISHED, "publication of node 2 seen (event %u)", ev.event);
	CHECK_MSG(ask_peer(me, "ping", answer, sizeof(answer)) && !strcmp(answer, "ping"), "ping answered: %s", answer);
	/* Numbered datagrams until the link gives up (the hub withholds the
	 * third); a congested link refuses more for a while. */
	struct sockaddr_tipc to = name_addr(SVC_CLIENT, 2);
	unsigned sent = 0, lost = 0;
	for (int i = 0; i < 12000 && !lost; i++) {
		char msg[32];
		int len = snprintf(msg, sizeof(msg), "n %u", sent);
		if (sendto(me, msg, len, MSG_DONTWAIT, (struct sockaddr*)&to, sizeof(to)) == len)
			sent++;
		while (wait_in(me, 0))
			(void)recv(me, answer, sizeof(answer), MSG_DONTWAIT);
		if (wait_in(sub, 10))
			lost = next_event(sub, 0, &ev) == TIPC_WITHDRAWN;
	}
	CHECK_MSG(lost, "contact kept after %u datagrams", sent);
	printf("tipc-net: contact lost after %u datagrams\n", sent);
	CHECK_MSG(contact_back(sub), "node 2 back");
	CHECK_MSG(peer_answers(me), "node 2 answers after the retransmission failure");
	printf("tipc-net: link back after the retransmission failure\n");
	CHECK_MSG(sendto(me, "bye", 3, 0, (struct sockaddr*)&to, sizeof(to)) == 3, "bye: %d", errno);
	(void)wait_in(me, 30000);
}

/* Node 2 of the injection: echoes whatever node 1 sends, up to "bye". */
static void inject_peer(void)
{
	int s = tsock(SOCK_RDM);
	bind_name(s, SVC_CLIENT, 2, TIPC_CLUSTER_SCOPE);
	for (;;) {
		struct sockaddr_tipc from;
		socklen_t flen = sizeof(from);
		if (!wait_in(s, 300000)) {
			char text[2048];
			CHECK_MSG(0, "nothing from node 1 for 300 s");
			show_stats(text, sizeof(text));
			break;
		}
		int n = recvfrom(s, big, sizeof(big), 0, (struct sockaddr*)&from, &flen);
		if (n <= 0)
			continue;
		(void)sendto(s, big, n, 0, (struct sockaddr*)&from, flen);
		if (n == 3 && !memcmp(big, "bye", 3))
			break;
	}
}

/* Two bearers.  Node 1's links to node 2 on eth0 and eth1 (of the same
 * priority) both carry traffic; the first hub is cut both ways while four
 * ports send numbered datagrams, so the eth0 link fails and its queue goes
 * over eth1 in changeover messages; the cut ends, the link comes back
 * (receiving the other's queue as duplicates) and traffic goes on.  Node 2
 * checks every port's numbers: no gap, no repeat, no reorder. */
enum { TWO_PORTS = 4, TWO_ROUND = 1500 };

static int two_links_up(void)
{
	char name[2][64];
	for (int b = 0; b < 2; b++)
		snprintf(name[b], sizeof(name[b]), "1.1.%d:eth%d-1.1.%d:eth%d", own_node, b, 3 - own_node, b);
	struct genl_reply_area r = genl_cfg_u32(CMD_GET_LINKS, TIPC_TLV_NET_ADDR, 0);
	int off = 0, vlen, t, up = 0;
	const unsigned char* v;
	while ((t = genl_next_tlv(r, &off, &v, &vlen)) >= 0) {
		unsigned is_up;
		if (t != TIPC_TLV_LINK_INFO || vlen < 68)
			continue;
		memcpy(&is_up, v + 4, 4);
		for (int b = 0; b < 2; b++)
			if (genl_be32(is_up) && !strcmp((const char*)v + 8, name[b]))
				up |= 1 << b;
	}
	return up;
}

static int wait_links(int want, int seconds)
{
	for (int i = 0; i < seconds * 10; i++) {
		if (two_links_up() == want)
			return 1;
		usleep(100000);
	}
	return 0;
}

static unsigned tx_packets(int bearer)
{
	char name[64], text[2048];
	snprintf(name, sizeof(name), "1.1.%d:eth%d-1.1.%d:eth%d", own_node, bearer, 3 - own_node, bearer);
	link_stats(name, text, sizeof(text));
	unsigned n = 0;
	char* tx = strstr(text, "  TX packets:");
	return tx && sscanf(tx, "  TX packets:%u", &n) == 1 ? n : 0;
}

/* Whether the subscription to the peer node's configuration service
 * ({0, node}, withdrawn with the node) saw no withdrawal. */
static int contact_kept(int sub)
{
	struct tipc_event ev;
	while (wait_in(sub, 0))
		if (recv(sub, &ev, sizeof(ev), 0) != sizeof(ev) || ev.event == TIPC_WITHDRAWN)
			return 0;
	return 1;
}

static void send_round(int* ports, unsigned* next, int count)
{
	struct sockaddr_tipc to = name_addr(SVC_CLIENT, 2);
	for (int i = 0; i < count; i++)
		for (int p = 0; p < TWO_PORTS; p++) {
			unsigned msg[16] = { (unsigned)p, next[p] };
			if (sendto(ports[p], msg, sizeof(msg), 0, (struct sockaddr*)&to, sizeof(to)) != sizeof(msg)) {
				CHECK_MSG(0, "numbered message %u of port %d: %d", next[p], p, errno);
				return;
			}
			next[p]++;
		}
}

static void two_bearer_sender(void)
{
	int ports[TWO_PORTS], sub = subscribe(SVC_CLIENT, 2), node_sub = subscribe(TIPC_CFG_SRV, addr_of(2));
	unsigned next[TWO_PORTS] = { 0 };
	struct tipc_event ev;
	for (int p = 0; p < TWO_PORTS; p++)
		ports[p] = tsock(SOCK_RDM);
	CHECK_MSG(wait_links(3, 60), "both links up (%#x)", two_links_up());
	printf("tipc-net: links on eth0 and eth1 are up\n");
	CHECK_MSG(next_event(node_sub, 30000, &ev) == TIPC_PUBLISHED, "node 2's {0, node} name seen (event %u)", ev.event);
	CHECK_MSG(next_event(sub, 60000, &ev) == TIPC_PUBLISHED, "publication of node 2 seen (event %u)", ev.event);
	unsigned before[2] = { tx_packets(0), tx_packets(1) };
	send_round(ports, next, TWO_ROUND);
	unsigned shared[2] = { tx_packets(0) - before[0], tx_packets(1) - before[1] };
	CHECK_MSG(shared[0] >= TWO_ROUND && shared[1] >= TWO_ROUND, "traffic shared: %u and %u packets", shared[0],
		shared[1]);
	printf("tipc-net: the links carried %u and %u packets\n", shared[0], shared[1]);
	hub_command("cut 1>2");
	hub_command("cut 2>1");
	send_round(ports, next, TWO_ROUND);
	CHECK_MSG(wait_links(2, 60), "eth0 link down after the cut (%#x)", two_links_up());
	send_round(ports, next, TWO_ROUND);
	hub_command("restore 1>2");
	hub_command("restore 2>1");
	/* Traffic goes on while the link comes back, so that the working
	 * link has a queue to duplicate onto it. */
	for (int i = 0; i < 600 && two_links_up() != 3; i++)
		send_round(ports, next, 25);
	CHECK_MSG(two_links_up() == 3, "eth0 link back (%#x)", two_links_up());
	printf("tipc-net: eth0 link back\n");
	send_round(ports, next, TWO_ROUND);
	unsigned total = 0;
	for (int p = 0; p < TWO_PORTS; p++)
		total += next[p];
	/* The end names every port's count: the last messages of the ports on
	 * the other link may still be on their way. */
	unsigned end[TWO_PORTS + 1] = { ~0u };
	memcpy(end + 1, next, sizeof(next));
	struct sockaddr_tipc to = name_addr(SVC_CLIENT, 2);
	CHECK_MSG(sendto(ports[0], end, sizeof(end), 0, (struct sockaddr*)&to, sizeof(to)) == sizeof(end), "end: %d", errno);
	CHECK_MSG(wait_in(ports[0], 60000), "no answer to the end");
	unsigned got = 0;
	CHECK_MSG(recv(ports[0], &got, sizeof(got), 0) == sizeof(got) && got == total,
		"node 2 took %u of %u numbered messages in order", got, total);
	printf("tipc-net: %u numbered messages in order through the changeover\n", got);
	CHECK_MSG(contact_kept(node_sub), "contact with node 2 lost");
	printf("tipc-net: contact with node 2 kept\n");
	char text[2048];
	link_stats("1.1.1:eth0-1.1.2:eth0", text, sizeof(text));
	link_stats("1.1.1:eth1-1.1.2:eth1", text, sizeof(text));
}

static void two_bearer_receiver(void)
{
	int s = tsock(SOCK_RDM), node_sub = subscribe(TIPC_CFG_SRV, addr_of(1));
	bind_name(s, SVC_CLIENT, 2, TIPC_CLUSTER_SCOPE);
	CHECK_MSG(wait_links(3, 60), "both links up (%#x)", two_links_up());
	struct tipc_event ev;
	CHECK_MSG(next_event(node_sub, 30000, &ev) == TIPC_PUBLISHED, "node 1's {0, node} name seen (event %u)", ev.event);
	unsigned next[TWO_PORTS] = { 0 }, in_order = 0, bad = 0, want[TWO_PORTS] = { 0 };
	struct sockaddr_tipc end_from;
	socklen_t end_len = 0;
	for (;;) {
		unsigned msg[16];
		struct sockaddr_tipc from;
		socklen_t flen = sizeof(from);
		if (end_len && !memcmp(next, want, sizeof(want)))
			break;
		if (!wait_in(s, 120000)) {
			CHECK_MSG(0, "nothing from node 1 for 120 s");
			break;
		}
		int n = recvfrom(s, msg, sizeof(msg), 0, (struct sockaddr*)&from, &flen);
		if (n == (TWO_PORTS + 1) * 4 && msg[0] == ~0u) {
			memcpy(want, msg + 1, sizeof(want));
			end_from = from;
			end_len = flen;
			continue;
		}
		if (n != sizeof(msg) || msg[0] >= TWO_PORTS) {
			bad++;
			continue;
		}
		if (msg[1] != next[msg[0]]) {
			if (bad++ < 5)
				printf("tipc-net: port %u: message %u where %u was due\n", msg[0], msg[1], next[msg[0]]);
			next[msg[0]] = msg[1] + 1;
			continue;
		}
		next[msg[0]]++;
		in_order++;
	}
	CHECK_MSG(contact_kept(node_sub), "contact with node 1 lost");
	printf("tipc-net: contact with node 1 kept\n");
	if (end_len)
		(void)sendto(s, &in_order, sizeof(in_order), 0, (struct sockaddr*)&end_from, end_len);
	CHECK_MSG(!bad, "%u messages out of order", bad);
	printf("tipc-net: %u numbered messages in order, %u not\n", in_order, bad);
	char text[2048];
	link_stats("1.1.2:eth0-1.1.1:eth0", text, sizeof(text));
	link_stats("1.1.2:eth1-1.1.1:eth1", text, sizeof(text));
	}

/* The benchmark: node 2 times, node 1 answers.  Under -icount shift=0 the
 * TSC counts guest instructions, but while a guest waits for the other
 * its clock runs on with the host's, so the figures vary from run to run;
 * the ratios compare TIPC with TCP measured the same way. */
enum { BENCH_TRIPS = 1000, BENCH_CHUNK = 8000, BENCH_TOTAL = 2 << 20, BENCH_PORT = 5001 };

static uint64_t tsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (uint64_t)hi << 32 | lo;
}

static struct sockaddr_in ip_addr(unsigned node, unsigned port)
{
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(0x0a000800u | node);
	return a;
}

static void eth0_address(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	struct sockaddr_in a = ip_addr(own_node, 0);
	memcpy(&ifr.ifr_addr, &a, sizeof(a));
	CHECK_MSG(ioctl(s, SIOCSIFADDR, &ifr) == 0, "SIOCSIFADDR %d", errno);
	a.sin_addr.s_addr = htonl(0xffffff00u);
	memcpy(&ifr.ifr_netmask, &a, sizeof(a));
	CHECK_MSG(ioctl(s, SIOCSIFNETMASK, &ifr) == 0, "SIOCSIFNETMASK %d", errno);
	close(s);
}

static unsigned char bench_buf[BENCH_CHUNK];

/* Reads a stream of BENCH_TOTAL bytes and answers with the count. */
static void bench_sink(int c)
{
	unsigned got = 0;
	while (got < BENCH_TOTAL) {
		int n = recv(c, bench_buf, sizeof(bench_buf), 0);
		if (n <= 0)
			break;
		got += n;
	}
	CHECK_MSG(send(c, &got, sizeof(got), 0) == sizeof(got), "sink reply: %d", errno);
	char tmp;
	(void)wait_in(c, 30000);
	(void)recv(c, &tmp, 1, 0);
	close(c);
}

/* Echoes one-byte messages until the peer closes. */
static void bench_echo_stream(int c)
{
	char b;
	while (recv(c, &b, 1, 0) == 1)
		if (send(c, &b, 1, 0) != 1)
			break;
	close(c);
}

static void bench_server(void)
{
	int echo = tsock(SOCK_RDM), listener = tsock(SOCK_STREAM);
	bind_name(echo, SVC_ECHO, 1, TIPC_CLUSTER_SCOPE);
	bind_name(listener, SVC_STREAM, 1, TIPC_CLUSTER_SCOPE);
	CHECK_MSG(listen(listener, 1) == 0, "listen: %d", errno);
	int tcp = socket(AF_INET, SOCK_STREAM, 0), one = 1;
	struct sockaddr_in a = ip_addr(own_node, BENCH_PORT);
	(void)setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	CHECK_MSG(bind(tcp, (struct sockaddr*)&a, sizeof(a)) == 0 && listen(tcp, 2) == 0, "TCP listener: %d", errno);
	/* Echoes until "end" or until the client's stream connection waits:
	 * a link reset can lose the "end" as it loses any datagram. */
	for (;;) {
		struct pollfd p[2] = { { echo, POLLIN, 0 }, { listener, POLLIN, 0 } };
		if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) || !(p[0].revents & POLLIN))
			break;
		struct sockaddr_tipc from;
		socklen_t flen = sizeof(from);
		char b[8];
		int n = recvfrom(echo, b, sizeof(b), 0, (struct sockaddr*)&from, &flen);
		if (n <= 0 || (n == 3 && !memcmp(b, "end", 3)))
			break;
		(void)sendto(echo, b, n, 0, (struct sockaddr*)&from, flen);
	}
	bench_sink(accept(listener, 0, 0));
	int c = accept(tcp, 0, 0);
	(void)setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	bench_echo_stream(c);
	bench_sink(accept(tcp, 0, 0));
}

/* Sends BENCH_TOTAL bytes on a connected stream: guest instructions per KiB. */
static uint64_t bench_stream(int s)
{
	uint64_t t0 = tsc();
	unsigned sent = 0, got = 0;
	while (sent < BENCH_TOTAL) {
		int w = send(s, bench_buf, sizeof(bench_buf) < BENCH_TOTAL - sent ? sizeof(bench_buf) : BENCH_TOTAL - sent, 0);
		if (w <= 0)
			break;
		sent += w;
	}
	CHECK_MSG(wait_in(s, 60000) && recv(s, &got, sizeof(got), 0) == sizeof(got) && got == BENCH_TOTAL,
		"stream of %u bytes taken as %u", sent, got);
	uint64_t t = tsc() - t0;
	close(s);
	return t / (BENCH_TOTAL / 1024);
}

/* One RDM round trip of a byte.  A link that resets (its peer silent
 * past the link tolerance, as a guest starved by a loaded host is) drops
 * what it had not delivered, the request or its answer, and the name is
 * gone until contact is back: the request goes again after a second
 * without an answer, or after a tenth of one when the send is refused.
 * The trip used to wait in recv for ever.  False after 60 s. */
static int bench_rdm_trip(int me, const struct sockaddr_tipc* to, char* b, unsigned* resent)
{
	for (int waited = 0, sent = 0; waited < 60000; ) {
		if (sent && *resent < ~0u)
			++*resent;
		sent = 1;
		if (sendto(me, b, 1, 0, (const struct sockaddr*)to, sizeof(*to)) != 1) {
			usleep(100000);
			waited += 100;
			continue;
		}
		if (wait_in(me, 1000))
			return recv(me, b, 1, 0) == 1;
		waited += 1000;
	}
	return 0;
}

static void bench_client(void)
{
	int me = tsock(SOCK_RDM), sub = subscribe(SVC_ECHO, 1), one = 1;
	struct tipc_event ev;
	CHECK_MSG(next_event(sub, 60000, &ev) == TIPC_PUBLISHED, "publication of node 1 seen (event %u)", ev.event);
	struct sockaddr_tipc to = name_addr(SVC_ECHO, 1);
	char b = 'x';
	uint64_t t0 = 0;
	unsigned resent = 0;
	for (int i = -10; i < BENCH_TRIPS; i++) {   /* ten rounds to warm up */
		if (!i)
			t0 = tsc();
		if (!bench_rdm_trip(me, &to, &b, &resent)) {
			CHECK_MSG(0, "RDM round trip %d: no answer after %u requests sent again", i, resent);
			break;
		}
	}
	uint64_t rdm = (tsc() - t0) / BENCH_TRIPS;
	/* A trip sent again counts its wait in the figure: said, not hidden. */
	printf("tipc-bench: %u RDM request(s) sent again\n", resent);
	CHECK_MSG(sendto(me, "end", 3, 0, (struct sockaddr*)&to, sizeof(to)) == 3, "end: %d", errno);

	int s = tsock(SOCK_STREAM);
	to = name_addr(SVC_STREAM, 1);
	CHECK_MSG(connect(s, (struct sockaddr*)&to, sizeof(to)) == 0, "TIPC stream connect: %d", errno);
	uint64_t tipc_stream = bench_stream(s);

	struct sockaddr_in peer = ip_addr(1, BENCH_PORT);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	(void)setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	CHECK_MSG(connect(c, (struct sockaddr*)&peer, sizeof(peer)) == 0, "TCP connect: %d", errno);
	for (int i = -10; i < BENCH_TRIPS; i++) {
		if (!i)
			t0 = tsc();
		if (send(c, &b, 1, 0) != 1 || recv(c, &b, 1, 0) != 1) {
			CHECK_MSG(0, "TCP round trip %d: %d", i, errno);
			break;
		}
	}
	uint64_t tcp_rtt = (tsc() - t0) / BENCH_TRIPS;
	close(c);
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_MSG(connect(c, (struct sockaddr*)&peer, sizeof(peer)) == 0, "TCP connect: %d", errno);
	uint64_t tcp_stream = bench_stream(c);

	printf("tipc-bench: 1-byte round trip, RDM %llu / TCP %llu guest instructions: TIPC/TCP %.2fx\n",
		(unsigned long long)rdm, (unsigned long long)tcp_rtt, tcp_rtt ? (double)rdm / tcp_rtt : 0.0);
	printf("tipc-bench: %u-byte stream per KiB, TIPC %llu / TCP %llu guest instructions: "
		"TIPC throughput %.2fx TCP's\n", BENCH_TOTAL, (unsigned long long)tipc_stream,
		(unsigned long long)tcp_stream, tipc_stream ? (double)tcp_stream / tipc_stream : 0.0);
}

int main(void)
{
	char cmdline[1024];
	(void)mount("proc", "/proc", "proc", 0, 0);
	int fd = open("/proc/cmdline", O_RDONLY);
	int n = fd >= 0 ? read(fd, cmdline, sizeof(cmdline) - 1) : -1;
	cmdline[n > 0 ? n : 0] = 0;
	char* p = strstr(cmdline, "tipc_node=");
	own_node = p ? atoi(p + 10) : 0;
	p = strstr(cmdline, "tipc_nodes=");
	node_count = p ? atoi(p + 11) : 2;
	if (own_node < 1 || own_node > node_count || node_count < 2 || node_count > 3) {
		printf("l_tipc_net: no tipc_node=1..N and tipc_nodes=2 or 3 on the command line\n");
		return 1;
	}
	if_up("eth0");
	two_bearers = strstr(cmdline, "tipc_two_bearers") != 0;
	if (two_bearers)
		if_up("eth1");
	if (strstr(cmdline, "tipc_bench"))
		eth0_address();
	if (strstr(cmdline, "tipc_duplicate")) {
		/* Both guests are node 1: no link comes up, each sees the other's
		 * link requests from its own address. */
		configure();
		sleep(5);
	} else if (join()) {
		if (node_count == 3)
			own_node == 1 ? mcast_sender() : mcast_receiver();
		else if (two_bearers)
			own_node == 1 ? two_bearer_sender() : two_bearer_receiver();
		else if (strstr(cmdline, "tipc_bench"))
			own_node == 1 ? bench_server() : bench_client();
		else if (strstr(cmdline, "tipc_inject"))
			own_node == 1 ? inject_observer() : inject_peer();
		else if (strstr(cmdline, "tipc_retransmit"))
			own_node == 1 ? retransmit_sender() : inject_peer();
		else if (strstr(cmdline, "tipc_cut"))
			own_node == 1 ? cut_observer() : cut_peer();
		else if (own_node == 1)
			server();
		else
			client();
	}
	printf("l_tipc_net: %d failures\n", failures);
	return failures != 0;
}
