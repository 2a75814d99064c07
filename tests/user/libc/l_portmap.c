/* A small portmapper (program 100000, version 2) for guests without one:
 * NULL, SET, UNSET, GETPORT and DUMP over UDP and TCP port 111.  SET and
 * UNSET are taken only from the guest's own loopback (anybody may ask).
 * It answers until the guest powers off. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Serves Sun RPC calls from one poll loop and keeps the registrations in a fixed table in memory.
   A UDP datagram goes straight to answer(); TCP bytes collect in a per-connection buffer until
   serve_conn() can cut out a whole record and pass it to the same answer(). That function decodes
   the call through a bounds-checked cursor, reads or changes the table, and builds the reply in
   network byte order. The table is shared by both transports and needs no lock, since everything
   runs in one thread. */
enum { PMAP_PROG = 100000, PMAP_VERS = 2, PMAP_PORT = 111 };
enum { PROC_NULL, PROC_SET, PROC_UNSET, PROC_GETPORT, PROC_DUMP };
enum { MAX_MAPS = 64, MAX_CONNS = 8, MAX_MSG = 8192 };

struct map { uint32_t prog, vers, prot, port; };
static struct map maps[MAX_MAPS];
static unsigned nmaps;

/* Cursor over the call's words, still in network order; left counts words, not bytes. */
struct msg { const uint32_t *p; unsigned left; int bad; };

static uint32_t get(struct msg *m)
{
	/* Running out sets bad and yields 0, so a caller may read several fields and test bad once
	   afterwards. */
	if (m->left == 0) {
		m->bad = 1;
		return 0;
	}
	m->left--;
	return ntohl(*m->p++);
}

static void skip_auth(struct msg *m)
{
	get(m);
	uint32_t len = get(m);
	/* The limit of 400 is tested first, so len + 3 cannot wrap in the second test. The body is
	   padded to whole words: a len of 5 skips 2. */
	if (len > 400 || (len + 3) / 4 > m->left) {
		m->bad = 1;
		return;
	}
	m->p += (len + 3) / 4;
	m->left -= (len + 3) / 4;
}

static int set(uint32_t prog, uint32_t vers, uint32_t prot, uint32_t port)
{
	for (unsigned i = 0; i < nmaps; i++)
		if (maps[i].prog == prog && maps[i].vers == vers && maps[i].prot == prot)
			return 0;
	if (nmaps == MAX_MAPS)
		return 0;
	maps[nmaps++] = (struct map){ prog, vers, prot, port };
	return 1;
}

static int unset(uint32_t prog, uint32_t vers)
{
	int found = 0;
	for (unsigned i = 0; i < nmaps;)
		if (maps[i].prog == prog && maps[i].vers == vers) {
			/* The last entry fills the hole and i stays put, so the moved entry is examined too. */
			maps[i] = maps[--nmaps];
			found = 1;
		} else {
			i++;
		}
	return found;
}

/* The reply to the call in in[0..inlen) into out; its length, or 0 for none. */
static unsigned answer(const uint8_t *in, unsigned inlen, uint8_t *out, int local)
{
	uint32_t words[MAX_MSG / 4];
	if (inlen > sizeof(words))
		return 0;
	memcpy(words, in, inlen);
	struct msg m = { words, inlen / 4, 0 };
	/* Each initializer is complete before the next begins, so the fields are taken in wire order. */
	uint32_t xid = get(&m), dir = get(&m), rpcvers = get(&m), prog = get(&m), vers = get(&m), proc = get(&m);
	skip_auth(&m);
	skip_auth(&m);
	if (m.bad || dir != 0)
		return 0;
	uint32_t *o = (uint32_t *)out;
	unsigned n = 0;
	o[n++] = htonl(xid);
	o[n++] = htonl(1);
	/* Denied reply: RPC version mismatch, with 2 as both lowest and highest supported version. */
	if (rpcvers != 2) {
		o[n++] = htonl(1);
		o[n++] = htonl(0);
		o[n++] = htonl(2);
		o[n++] = htonl(2);
		return n * 4;
	}
	/* Accepted, then an empty verifier (flavor 0, length 0); the accept status follows in each
	   branch below. */
	o[n++] = htonl(0);
	o[n++] = htonl(0);
	o[n++] = htonl(0);
	if (prog != PMAP_PROG) {
		o[n++] = htonl(1);
		return n * 4;
	}
	if (vers != PMAP_VERS) {
		o[n++] = htonl(2);
		o[n++] = htonl(PMAP_VERS);
		o[n++] = htonl(PMAP_VERS);
		return n * 4;
	}
	uint32_t a[4] = { 0 };
	unsigned nargs = proc == PROC_SET || proc == PROC_UNSET || proc == PROC_GETPORT ? 4 : 0;
	for (unsigned i = 0; i < nargs; i++)
		a[i] = get(&m);
	if (m.bad || proc > PROC_DUMP) {
		/* 4 reports arguments that ended early, 3 an unknown procedure. */
		o[n++] = htonl(m.bad ? 4 : 3);
		return n * 4;
	}
	o[n++] = htonl(0);
	switch (proc) {
	case PROC_SET:
		o[n++] = htonl(local ? set(a[0], a[1], a[2], a[3]) : 0);
		break;
	case PROC_UNSET:
		o[n++] = htonl(local ? unset(a[0], a[1]) : 0);
		break;
	case PROC_GETPORT:
		/* Port 0 tells the caller that nothing is registered. */
		o[n] = 0;
		for (unsigned i = 0; i < nmaps; i++)
			if (maps[i].prog == a[0] && maps[i].vers == a[1] && maps[i].prot == a[2])
				o[n] = htonl(maps[i].port);
		n++;
		break;
	case PROC_DUMP:
		/* A 1 precedes each entry and a 0 ends the list. A full table makes 6 + 64 * 5 + 1 = 327
		   words, 1308 bytes, well within out. */
		for (unsigned i = 0; i < nmaps; i++) {
			o[n++] = htonl(1);
			o[n++] = htonl(maps[i].prog);
			o[n++] = htonl(maps[i].vers);
			o[n++] = htonl(maps[i].prot);
			o[n++] = htonl(maps[i].port);
		}
		o[n++] = htonl(0);
		break;
	}
	return n * 4;
}

static int is_local(const struct sockaddr_in *sin)
{
	return sin->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

struct conn { int fd; int local; unsigned have; uint8_t buf[MAX_MSG + 4]; };
static struct conn conns[MAX_CONNS];

/* Reads what the connection has; answers a whole record.  0 when it closed. */
static int serve_conn(struct conn *c)
{
	ssize_t r = read(c->fd, c->buf + c->have, sizeof(c->buf) - c->have);
	if (r <= 0)
		return 0;
	c->have += (unsigned)r;
	while (c->have >= 4) {
		uint32_t mark;
		memcpy(&mark, c->buf, 4);
		mark = ntohl(mark);
		unsigned len = mark & 0x7fffffff;
		/* The top bit marks a record's last fragment, so 0x80000028 is a complete record of 40
		   bytes. A record split into fragments ends the connection. */
		if (!(mark & 0x80000000u) || len > MAX_MSG)
			return 0;
		/* An incomplete record is at most MAX_MSG long, so the buffer still has room and the next
		   read never asks for 0 bytes. */
		if (c->have < 4 + len)
			break;
		static uint8_t out[MAX_MSG + 4];
		unsigned n = answer(c->buf + 4, len, out + 4, c->local);
		if (n) {
			uint32_t om = htonl(0x80000000u | n);
			memcpy(out, &om, 4);
			if (write(c->fd, out, n + 4) != (ssize_t)(n + 4))
				return 0;
		}
		/* Bytes of a following call move to the front, and the loop goes on with them. */
		memmove(c->buf, c->buf + 4 + len, c->have - 4 - len);
		c->have -= 4 + len;
	}
	return 1;
}

int main(void)
{
	/* Started by the kernel with no descriptors: its messages go to the console. */
	int con = open("/dev/console", O_WRONLY);
	if (con >= 0 && con != 1)
		dup2(con, 1);
	if (con >= 0 && con != 2)
		dup2(con, 2);
	struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons(PMAP_PORT) };
	int one = 1;
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	int tcp = socket(AF_INET, SOCK_STREAM, 0);
	if (udp < 0 || tcp < 0)
		return 1;
	setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind(udp, (struct sockaddr *)&sin, sizeof(sin)) || bind(tcp, (struct sockaddr *)&sin, sizeof(sin)) ||
	    listen(tcp, 16)) {
		perror("l_portmap: bind");
		return 1;
	}
	set(PMAP_PROG, PMAP_VERS, IPPROTO_TCP, PMAP_PORT);
	set(PMAP_PROG, PMAP_VERS, IPPROTO_UDP, PMAP_PORT);
	/* -1 marks a free slot, and poll ignores negative descriptors. */
	for (unsigned i = 0; i < MAX_CONNS; i++)
		conns[i].fd = -1;
	printf("l_portmap: listening on port %d\n", PMAP_PORT);
	fflush(stdout);
	for (;;) {
		struct pollfd p[2 + MAX_CONNS];
		p[0] = (struct pollfd){ udp, POLLIN, 0 };
		p[1] = (struct pollfd){ tcp, POLLIN, 0 };
		for (unsigned i = 0; i < MAX_CONNS; i++)
			p[2 + i] = (struct pollfd){ conns[i].fd, POLLIN, 0 };
		if (poll(p, 2 + MAX_CONNS, -1) < 0) {
			perror("l_portmap: poll");
			return 1;
		}
		if (p[0].revents & POLLIN) {
			static uint8_t in[MAX_MSG], out[MAX_MSG];
			struct sockaddr_in from;
			socklen_t fl = sizeof(from);
			ssize_t r = recvfrom(udp, in, sizeof(in), 0, (struct sockaddr *)&from, &fl);
			unsigned n = r > 0 ? answer(in, (unsigned)r, out, is_local(&from)) : 0;
			if (n)
				sendto(udp, out, n, 0, (struct sockaddr *)&from, fl);
		}
		if (p[1].revents & POLLIN) {
			struct sockaddr_in from;
			socklen_t fl = sizeof(from);
			int fd = accept(tcp, (struct sockaddr *)&from, &fl);
			unsigned i = 0;
			while (fd >= 0 && i < MAX_CONNS && conns[i].fd >= 0)
				i++;
			if (fd >= 0 && i == MAX_CONNS)
				close(fd);
			else if (fd >= 0)
				conns[i] = (struct conn){ .fd = fd, .local = is_local(&from) };
		}
		/* A connection accepted in this round has revents 0 here, because its slot was polled as
		   -1; it is served from the next round on. */
		for (unsigned i = 0; i < MAX_CONNS; i++)
			if (conns[i].fd >= 0 && (p[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) && !serve_conn(&conns[i])) {
				close(conns[i].fd);
				conns[i].fd = -1;
			}
	}
}
