/* The guest-side peers the lock manager needs (run in the background by
 * tests/user/net/nlm_peer.sh): a portmapper (program 100000, versions 2, 3
 * and 4 on UDP and TCP port 111: SET, UNSET, GETPORT, GETADDR, DUMP) and a
 * status monitor (program 100024 version 1 on UDP: SM_MON, SM_UNMON,
 * SM_UNMON_ALL, SM_NOTIFY).  It prints one "peers:" line per call so that
 * the test sees what lockd registered and asked, and forwards an SM_NOTIFY
 * for a monitored host to lockd's callback from a reserved port, as statd
 * does.  Usage: nlm_peers <own address>. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAXMAP 64
#define MAXMON 16

/* All four numbers are in host byte order, since get has already converted them; prot is the IP
   protocol number, 6 for TCP and 17 for UDP. */
struct mapping {
	uint32_t prog, vers, prot, port;
	char owner[32];
};
static struct mapping maps[MAXMAP];
/* Entries 0 to nmaps - 1 are live, in no fixed order, because a removal moves the last entry into
   the gap. */
static int nmaps;

/* A slot with used 0 is free. SM_MON reuses the slot of a name it already knows, so a name has at
   most one live entry. */
struct monitor {
	char name[1025];
	uint32_t prog, vers, proc;
	unsigned char priv[16];
	int used;
};
static struct monitor mons[MAXMON];
static uint32_t own_addr;   /* network order */
/* The state number handed back in SM_MON and SM_UNMON replies; it stays the same for the whole
   run. */
static uint32_t nsm_state = 3;

/* A cursor over 32-bit XDR words, used for both reading and writing. n and max count words, not
   bytes. Once bad is set it stays set, so a caller can read several arguments and test it once. */
struct buf {
	uint32_t* w;
	unsigned n, max;
	int bad;
};

static uint32_t get(struct buf* b)
{
	if (b->n >= b->max) {
		b->bad = 1;
		return 0;
	}
	return ntohl(b->w[b->n++]);
}

static unsigned get_string(struct buf* b, char* out, unsigned max)
{
	uint32_t len = get(b);
	/* The len >= max test comes first, so len + 3 cannot wrap in the next one. A string of max - 1
	   bytes still leaves room for the terminator. */
	if (b->bad || len >= max || (len + 3) / 4 > b->max - b->n) {
		b->bad = 1;
		out[0] = 0;
		return 0;
	}
	memcpy(out, &b->w[b->n], len);
	out[len] = 0;
	/* XDR pads strings to whole words: 5 bytes take 2 words after the length word. */
	b->n += (len + 3) / 4;
	return len;
}

static void put(struct buf* b, uint32_t v)
{
	/* A word that no longer fits is dropped without setting bad. */
	if (b->n < b->max)
		b->w[b->n++] = htonl(v);
}

static void put_string(struct buf* b, const char* s)
{
	uint32_t len = strlen(s);
	put(b, len);
	if (b->n + (len + 3) / 4 > b->max)
		return;
	/* The padding bytes are cleared before the copy, so no bytes of an earlier reply in the static
	   buffer go out. */
	memset(&b->w[b->n], 0, (len + 3) & ~3u);
	memcpy(&b->w[b->n], s, len);
	b->n += (len + 3) / 4;
}

/* A prot of 0 matches either protocol, and the first match wins. The pointer is valid only until
   the next unset_mapping, which may move entries. */
static struct mapping* find(uint32_t prog, uint32_t vers, uint32_t prot)
{
	for (int i = 0; i < nmaps; i++)
		if (maps[i].prog == prog && maps[i].vers == vers && (!prot || maps[i].prot == prot))
			return &maps[i];
	return NULL;
}

static int set_mapping(uint32_t prog, uint32_t vers, uint32_t prot, uint32_t port, const char* owner)
{
	/* An existing mapping is not replaced: the caller gets 0 (false) and has to UNSET first. A
	   full table gives the same answer. */
	if (find(prog, vers, prot) || nmaps == MAXMAP)
		return 0;
	struct mapping* m = &maps[nmaps++];
	m->prog = prog;
	m->vers = vers;
	m->prot = prot;
	m->port = port;
	snprintf(m->owner, sizeof(m->owner), "%s", owner);
	printf("peers: SET %u %u %s %u\n", prog, vers, prot == 6 ? "tcp" : "udp", port);
	fflush(stdout);
	return 1;
}

static int unset_mapping(uint32_t prog, uint32_t vers, uint32_t prot)
{
	int any = 0;
	for (int i = 0; i < nmaps; i++)
		if (maps[i].prog == prog && maps[i].vers == vers && (!prot || maps[i].prot == prot)) {
			/* The last entry fills the gap, and i steps back so that the moved entry is tested
			   too. */
			maps[i--] = maps[--nmaps];
			any = 1;
		}
	if (any) {
		printf("peers: UNSET %u %u\n", prog, vers);
		fflush(stdout);
	}
	return any;
}

static uint32_t netid_prot(const char* netid)
{
	if (!strcmp(netid, "tcp"))
		return 6;
	if (!strcmp(netid, "udp"))
		return 17;
	/* An unknown netid becomes 0, which find and unset_mapping take as any protocol. */
	return 0;
}

/* The universal address's port, or 0. */
static uint32_t uaddr_port(const char* uaddr)
{
	unsigned a[6];
	if (sscanf(uaddr, "%u.%u.%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) != 6)
		return 0;
	/* The last two numbers are the port's high and low byte: "10.0.0.1.8.1" gives 8 * 256 + 1 =
	   2049. */
	return a[4] << 8 | a[5];
}

/* Accepted reply header with status 0 (success), 2 (mismatch) or 3 (no proc). */
static void reply_header(struct buf* r, uint32_t xid, uint32_t stat)
{
	/* Six words: xid, 1 for a reply, 0 for accepted, an empty AUTH_NULL verifier (flavor and
	   length), then the status. Callers also pass 1 for an unknown program and 4 for undecodable
	   arguments. */
	put(r, xid);
	put(r, 1);
	put(r, 0);
	put(r, 0);
	put(r, 0);
	put(r, stat);
}

static void pmap_call(uint32_t vers, uint32_t proc, struct buf* a, struct buf* r, uint32_t xid, uint32_t local)
{
	if (vers < 2 || vers > 4) {
		reply_header(r, xid, 2);
		/* A version mismatch reply carries the lowest and highest version served. */
		put(r, 2);
		put(r, 4);
		return;
	}
	if (vers == 2) {
		uint32_t prog, v, prot, port;
		switch (proc) {
		case 0:
			reply_header(r, xid, 0);
			return;
		case 1:
		case 2:
		case 3:
			prog = get(a), v = get(a), prot = get(a), port = get(a);
			/* No header has been written yet, so the break can still answer with status 4 below; a
			   header put before this test would leave two in the reply. */
			if (a->bad)
				break;
			reply_header(r, xid, 0);
			if (proc == 1)
				put(r, set_mapping(prog, v, prot, port, "pmap"));
			else if (proc == 2)
				put(r, unset_mapping(prog, v, 0));
			else {
				struct mapping* m = find(prog, v, prot);
				printf("peers: GETPORT %u %u %u -> %u\n", prog, v, prot, m ? m->port : 0);
				fflush(stdout);
				put(r, m ? m->port : 0);
			}
			return;
		case 4:
			/* DUMP is a linked list in XDR: a 1 before each entry and a 0 at the end. A full table
			   takes 6 + 64 * 5 + 1 = 327 words, well within the 2048-word buffer. */
			reply_header(r, xid, 0);
			for (int i = 0; i < nmaps; i++) {
				put(r, 1);
				put(r, maps[i].prog);
				put(r, maps[i].vers);
				put(r, maps[i].prot);
				put(r, maps[i].port);
			}
			put(r, 0);
			return;
		}
		reply_header(r, xid, a->bad ? 4 : 3);
		return;
	}
	char netid[64], uaddr[64], owner[64];
	uint32_t prog, v;
	switch (proc) {
	case 0:
		reply_header(r, xid, 0);
		return;
	case 1:
	case 2:
	case 3:
		prog = get(a), v = get(a);
		get_string(a, netid, sizeof(netid));
		get_string(a, uaddr, sizeof(uaddr));
		get_string(a, owner, sizeof(owner));
		if (a->bad)
			break;
		reply_header(r, xid, 0);
		if (proc == 1)
			put(r, set_mapping(prog, v, netid_prot(netid), uaddr_port(uaddr), owner));
		else if (proc == 2)
			put(r, unset_mapping(prog, v, netid_prot(netid)));
		else {
			struct mapping* m = find(prog, v, netid_prot(netid));
			char out[64] = "";
			if (m) {
				/* The address is the one the call came in on, so the caller gets one it can reach.
				   Port 111 on loopback becomes "127.0.0.1.0.111"; without a mapping the string
				   stays empty. */
				uint32_t h = ntohl(local);
				snprintf(out, sizeof(out), "%u.%u.%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255,
					m->port >> 8, m->port & 255);
			}
			printf("peers: GETADDR %u %u %s -> %s\n", prog, v, netid, out);
			fflush(stdout);
			put_string(r, out);
		}
		return;
	}
	reply_header(r, xid, a->bad ? 4 : 3);
}

/* SM_NOTIFY to lockd for a monitored host, from a reserved port. */
static void notify_lockd(struct monitor* m, uint32_t state)
{
	/* Only a UDP registration will do, as the notice goes out as a datagram. */
	struct mapping* lockd = find(m->prog, m->vers, 17);
	if (!lockd) {
		printf("peers: no lockd mapping for %u/%u\n", m->prog, m->vers);
		return;
	}
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in me = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	/* Ports below 1024 need privilege to bind, which is what marks the sender as a system daemon.
	   A port already in use just moves the search down by one. */
	for (int port = 1000; port > 600; port--) {
		me.sin_port = htons(port);
		if (bind(s, (struct sockaddr*)&me, sizeof(me)) == 0)
			break;
	}
	uint32_t words[300];
	/* The longest notice fits: 10 header words, 1 + 256 for a 1024-byte name, 1 for the state and
	   4 for priv make 272 of 300. */
	struct buf c = { words, 0, 300, 0 };
	/* The xid follows the state, so notices for different states can be told apart. */
	put(&c, 0x4e534d00u + state);
	put(&c, 0);
	put(&c, 2);
	put(&c, m->prog);
	put(&c, m->vers);
	put(&c, m->proc);
	put(&c, 0);   /* AUTH_NULL credential and verifier */
	put(&c, 0);
	put(&c, 0);
	put(&c, 0);
	put_string(&c, m->name);
	put(&c, state);
	/* priv is fixed-length opaque data: it has no length word and its bytes go back to lockd
	   unswapped, exactly as SM_MON brought them. */
	memcpy(&c.w[c.n], m->priv, 16);
	c.n += 4;
	struct sockaddr_in to = { .sin_family = AF_INET, .sin_port = htons(lockd->port),
		.sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	sendto(s, words, c.n * 4, 0, (struct sockaddr*)&to, sizeof(to));
	uint32_t rep[64];
	struct pollfd p = { s, POLLIN, 0 };
	/* The wait blocks the whole program for up to 3 s, and no other call is served meanwhile.
	   Without a reply got is -1, and 99 is printed in place of the accept status. */
	long got = poll(&p, 1, 3000) > 0 ? recv(s, rep, sizeof(rep), 0) : -1;
	printf("peers: SM_NOTIFY %s state %u to lockd port %u: reply %ld bytes accept %u\n", m->name, state, lockd->port,
		got, got >= 24 ? ntohl(rep[5]) : 99u);
	fflush(stdout);
	close(s);
}

static void nsm_call(uint32_t proc, struct buf* a, struct buf* r, uint32_t xid)
{
	char name[1025], me[1025];
	switch (proc) {
	case 0:
		reply_header(r, xid, 0);
		return;
	case 2: /* SM_MON */ {
		get_string(a, name, sizeof(name));
		get_string(a, me, sizeof(me));
		uint32_t prog = get(a), vers = get(a), p = get(a);
		unsigned char priv[16];
		if (a->n + 4 > a->max)
			a->bad = 1;
		else {
			memcpy(priv, &a->w[a->n], 16);
			a->n += 4;
		}
		if (a->bad)
			break;
		struct monitor* m = NULL;
		/* A known name is looked for before a free slot, so monitoring a host again replaces its
		   callback and priv instead of adding a second entry. */
		for (int i = 0; i < MAXMON && !m; i++)
			if (mons[i].used && !strcmp(mons[i].name, name))
				m = &mons[i];
		for (int i = 0; i < MAXMON && !m; i++)
			if (!mons[i].used)
				m = &mons[i];
		if (m) {
			m->used = 1;
			strcpy(m->name, name);
			m->prog = prog, m->vers = vers, m->proc = p;
			memcpy(m->priv, priv, 16);
		}
		/* With /tmp/sm-mon-short present the reply ends after its status word. */
		int short_reply = access("/tmp/sm-mon-short", F_OK) == 0;
		printf("peers: SM_MON %s by %s callback %u/%u/%u%s\n", name, me, prog, vers, p,
			short_reply ? " (short reply)" : "");
		fflush(stdout);
		reply_header(r, xid, 0);
		/* Status 0 means monitored and 1 means refused, which happens when all 16 slots hold other
		   names. */
		put(r, m ? 0 : 1);
		if (!short_reply)
			put(r, nsm_state);
		return;
	}
	case 3: /* SM_UNMON */
		get_string(a, name, sizeof(name));
		get_string(a, me, sizeof(me));
		get(a), get(a), get(a);
		if (a->bad)
			break;
		/* Entries match by name alone; the callback numbers above are read only to check that the
		   arguments are complete. */
		for (int i = 0; i < MAXMON; i++)
			if (mons[i].used && !strcmp(mons[i].name, name))
				mons[i].used = 0;
		printf("peers: SM_UNMON %s\n", name);
		fflush(stdout);
		reply_header(r, xid, 0);
		put(r, nsm_state);
		return;
	case 4: /* SM_UNMON_ALL */
		memset(mons, 0, sizeof(mons));
		reply_header(r, xid, 0);
		put(r, nsm_state);
		return;
	case 6: /* SM_NOTIFY from a restarted peer */ {
		get_string(a, name, sizeof(name));
		uint32_t state = get(a);
		if (a->bad)
			break;
		printf("peers: peer %s restarted, state %u\n", name, state);
		fflush(stdout);
		reply_header(r, xid, 0);
		/* The reply built above leaves only after serve returns, so the peer waits until lockd has
		   answered or its 3 s have run out. */
		for (int i = 0; i < MAXMON; i++)
			if (mons[i].used && !strcmp(mons[i].name, name))
				notify_lockd(&mons[i], state);
		return;
	}
	}
	reply_header(r, xid, a->bad ? 4 : 3);
}

/* One call message; the reply length in bytes or 0 for none. */
static unsigned serve(uint32_t* in, unsigned bytes, uint32_t* out, unsigned max, uint32_t local)
{
	struct buf a = { in, 0, bytes / 4, 0 };
	struct buf r = { out, 0, max / 4, 0 };
	uint32_t xid = get(&a);
	/* Anything but a call (0) of RPC version 2 gets no reply at all. */
	if (get(&a) != 0 || get(&a) != 2)
		return 0;
	uint32_t prog = get(&a), vers = get(&a), proc = get(&a);
	for (int i = 0; i < 2; i++) { /* credential and verifier */
		get(&a);
		uint32_t len = get(&a);
		if (a.bad || (len + 3) / 4 > a.max - a.n)
			return 0;
		a.n += (len + 3) / 4;
	}
	/* The program number alone picks the handler, whichever socket the call came in on. */
	if (prog == 100000)
		pmap_call(vers, proc, &a, &r, xid, local);
	else if (prog == 100024 && vers == 1)
		nsm_call(proc, &a, &r, xid);
	else {
		reply_header(&r, xid, 1);
	}
	return r.n * 4;
}

static int udp_socket(uint32_t addr, int port)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = addr };
	if (s < 0 || bind(s, (struct sockaddr*)&sin, sizeof(sin)) < 0) {
		printf("peers: udp bind %d: %s\n", port, strerror(errno));
		exit(1);
	}
	return s;
}

int main(int argc, char** argv)
{
	own_addr = argc > 1 ? inet_addr(argv[1]) : htonl(INADDR_LOOPBACK);
	int udp_lo = udp_socket(htonl(INADDR_LOOPBACK), 111);
	int udp_own = udp_socket(own_addr, 111);
	/* Port 0 lets the kernel choose; getsockname then tells which port to register for the status
	   monitor. */
	int nsm = udp_socket(htonl(INADDR_ANY), 0);
	struct sockaddr_in sin;
	socklen_t sl = sizeof(sin);
	getsockname(nsm, (struct sockaddr*)&sin, &sl);
	set_mapping(100000, 2, 17, 111, "pmap");
	set_mapping(100000, 2, 6, 111, "pmap");
	set_mapping(100024, 1, 17, ntohs(sin.sin_port), "statd");
	int tcp = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in any = { .sin_family = AF_INET, .sin_port = htons(111) };
	if (bind(tcp, (struct sockaddr*)&any, sizeof(any)) < 0 || listen(tcp, 8) < 0) {
		printf("peers: tcp 111: %s\n", strerror(errno));
		return 1;
	}
	/* Printed once all four sockets can take calls, so a reader of the output may start its
	   clients now. */
	printf("peers: ready\n");
	fflush(stdout);
	static uint32_t in[2048], out[2048];
	for (;;) {
		/* The order matters below: entry 0 is loopback, entry 1 the own address, and entry 3 the
		   TCP listener. */
		struct pollfd p[4] = { { udp_lo, POLLIN, 0 }, { udp_own, POLLIN, 0 }, { nsm, POLLIN, 0 }, { tcp, POLLIN, 0 } };
		if (poll(p, 4, -1) < 0)
			continue;
		for (int i = 0; i < 3; i++) {
			if (!(p[i].revents & POLLIN))
				continue;
			struct sockaddr_in from;
			socklen_t fl = sizeof(from);
			long n = recvfrom(p[i].fd, in, sizeof(in), 0, (struct sockaddr*)&from, &fl);
			/* 24 bytes are the six words from xid to procedure number. */
			if (n < 24)
				continue;
			uint32_t local = i == 0 ? htonl(INADDR_LOOPBACK) : own_addr;
			unsigned len = serve(in, (unsigned)n, out, sizeof(out), local);
			if (len)
				sendto(p[i].fd, out, len, 0, (struct sockaddr*)&from, fl);
		}
		if (p[3].revents & POLLIN) {
			int c = accept(tcp, NULL, NULL);
			if (c < 0)
				continue;
			struct sockaddr_in l;
			socklen_t ll = sizeof(l);
			/* The listener takes any address, so the local one is asked of each connection for
			   GETADDR answers. */
			getsockname(c, (struct sockaddr*)&l, &ll);
			/* One record per connection is what rpcbind clients send. */
			for (;;) {
				uint32_t mark;
				struct pollfd q = { c, POLLIN, 0 };
				/* A client that stays silent for 5 s is dropped, since the UDP sockets wait while
				   this connection is served. */
				if (poll(&q, 1, 5000) <= 0 || recv(c, &mark, 4, MSG_WAITALL) != 4)
					break;
				/* The top bit of a TCP record mark flags the last fragment; the other 31 bits are
				   the length. */
				unsigned len = ntohl(mark) & 0x7fffffff;
				if (len > sizeof(in) || recv(c, in, len, MSG_WAITALL) != (long)len)
					break;
				/* The reply starts one word into out, leaving room for its own mark, so both go
				   out in a single send. */
				unsigned rl = serve(in, len, out + 1, sizeof(out) - 4, l.sin_addr.s_addr);
				if (!rl)
					break;
				/* A GETPORT reply of 7 words is 28 bytes, giving the mark 0x8000001c. */
				out[0] = htonl(0x80000000u | rl);
				if (send(c, out, rl + 4, 0) < 0)
					break;
			}
			close(c);
		}
	}
}
