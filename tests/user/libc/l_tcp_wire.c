/* TCP on the PCnet32 device against a host wire peer (tests/host/tcp-wire-test)
 * that builds every frame itself: eth0 is 10.0.5.2/24, the peer 10.0.5.1.
 * Four listeners serve the peer: port 7000 echoes what it receives, 7001
 * sends a 128 KiB pattern and then half-closes, 7002 is the control port
 * (its first connection's end of file ends the run), 7003 takes what it
 * is sent and answers nothing, with keep-alive on (the keep-alive
 * tunables shortened to 2 s idle, 1 s between 3 probes).  Every connection's
 * end is printed ("wire: conn N port P end REASON in X out Y maxseg M")
 * with the counters of /proc/net/snmp and /proc/net/netstat before and
 * after ("wire-before:", "wire-after:" lines): the host side checks them.
 * The program fails only when its own calls fail; what the connections
 * met is judged by the host. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "probe_check.h"
#include "eth0_config.h"
#include "lo_net.h"

enum { ECHO_PORT = 7000, BULK_PORT = 7001, CONTROL_PORT = 7002, SINK_PORT = 7003, BULK_BYTES = 128 << 10, MAX_CONNS = 60,
	K_SOL_TCP = 6, K_TCP_MAXSEG = 2 };

/* The lines of a counters file whose names start with one of the given
 * prefixes, each printed after tag. */
static void print_counters(const char* tag)
{
	static const char* const files[] = { "/proc/net/snmp", "/proc/net/netstat", "/proc/net/sockstat" };
	for (unsigned f = 0; f < sizeof(files) / sizeof(files[0]); f++) {
		CHECK_MSG(slurp(files[f]) > 0, "%s unreadable", files[f]);
		for (char* line = strtok(buf, "\n"); line; line = strtok(NULL, "\n"))
			if (!strncmp(line, "Tcp:", 4) || !strncmp(line, "TcpExt:", 7) || !strncmp(line, "Icmp:", 5) ||
			    !strncmp(line, "TCP:", 4) || !strncmp(line, "Ip:", 3))
				printf("%s %s\n", tag, line);
	}
	fflush(stdout);
}

static void write_tunable(const char* path, const char* value)
{
	int fd = open(path, O_WRONLY);
	CHECK_MSG(fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value), "%s: %d", path, errno);
	if (fd >= 0)
		close(fd);
}

static int listen_on(unsigned short port)
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	struct sockaddr_in a = sin_of("0.0.0.0", port);
	CHECK_MSG(l >= 0, "socket %d", errno);
	setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	CHECK_MSG(bind(l, (struct sockaddr*)&a, sizeof(a)) == 0, "bind %u: %d", port, errno);
	CHECK_MSG(listen(l, 16) == 0, "listen %u: %d", port, errno);
	fcntl(l, F_SETFL, O_NONBLOCK);
	return l;
}

struct conn {
	int fd, id, port;
	long in, out;
	/* Echo: bytes received but not yet sent back. */
	unsigned char pending[8192];
	int npending;
	int wr_shut;
};

static struct conn conns[MAX_CONNS];
static int nconns, next_id;

static unsigned char pattern(long i) { return (unsigned char)((i * 7 + (i >> 8)) & 0xff); }

static void end_conn(struct conn* c, const char* reason)
{
	int mss = 0;
	socklen_t len = sizeof(mss);
	getsockopt(c->fd, K_SOL_TCP, K_TCP_MAXSEG, &mss, &len);
	printf("wire: conn %d port %d end %s in %ld out %ld maxseg %d\n", c->id, c->port, reason, c->in, c->out, mss);
	fflush(stdout);
	close(c->fd);
	*c = conns[--nconns];
}

static const char* reason_of(int err)
{
	switch (err) {
	case ECONNRESET: return "ECONNRESET";
	case EPIPE: return "EPIPE";
	case ETIMEDOUT: return "ETIMEDOUT";
	case EHOSTUNREACH: return "EHOSTUNREACH";
	case ECONNREFUSED: return "ECONNREFUSED";
	default: return "error";
	}
}

/* Moves what a connection can move now; 1 when it ended. */
static int service(struct conn* c, short revents)
{
	unsigned char chunk[8192];
	if (c->port == BULK_PORT && !c->wr_shut) {
		while (c->out < BULK_BYTES) {
			int n = (int)(BULK_BYTES - c->out < (long)sizeof(chunk) ? BULK_BYTES - c->out : (long)sizeof(chunk));
			for (int i = 0; i < n; i++)
				chunk[i] = pattern(c->out + i);
			int w = (int)send(c->fd, chunk, n, MSG_NOSIGNAL);
			if (w < 0) {
				if (errno == EAGAIN)
					break;
				end_conn(c, reason_of(errno));
				return 1;
			}
			c->out += w;
		}
		if (c->out == BULK_BYTES) {
			shutdown(c->fd, SHUT_WR);
			c->wr_shut = 1;
		}
	}
	if (c->npending) {
		int w = (int)send(c->fd, c->pending, c->npending, MSG_NOSIGNAL);
		if (w < 0 && errno != EAGAIN) {
			end_conn(c, reason_of(errno));
			return 1;
		}
		if (w > 0) {
			memmove(c->pending, c->pending + w, c->npending - w);
			c->npending -= w;
			c->out += w;
		}
	}
	if (!(revents & (POLLIN | POLLERR | POLLHUP)))
		return 0;
	int room = (int)sizeof(c->pending) - c->npending;
	if (c->port != ECHO_PORT)
		room = (int)sizeof(chunk);
	if (room == 0)
		return 0;
	int r = (int)recv(c->fd, c->port == ECHO_PORT ? c->pending + c->npending : chunk, room, 0);
	if (r < 0) {
		if (errno == EAGAIN)
			return 0;
		end_conn(c, reason_of(errno));
		return 1;
	}
	if (r == 0) {
		end_conn(c, "eof");
		return 1;
	}
	c->in += r;
	if (c->port == ECHO_PORT) {
		c->npending += r;
		return service(c, 0);
	}
	return 0;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	signal(SIGPIPE, SIG_IGN);
	eth0_configure("10.0.5.2", NULL);
	lo_up();
	write_tunable("/proc/sys/net/ipv4/tcp_keepalive_time", "2");
	write_tunable("/proc/sys/net/ipv4/tcp_keepalive_intvl", "1");
	write_tunable("/proc/sys/net/ipv4/tcp_keepalive_probes", "3");
	print_counters("wire-before:");
	enum { NLISTEN = 4 };
	int ls[NLISTEN] = { listen_on(ECHO_PORT), listen_on(BULK_PORT), listen_on(CONTROL_PORT), listen_on(SINK_PORT) };
	static const unsigned short ports[NLISTEN] = { ECHO_PORT, BULK_PORT, CONTROL_PORT, SINK_PORT };
	int control = -1, done = 0;
	printf("wire: ready\n");
	fflush(stdout);
	while (!done) {
		struct pollfd p[NLISTEN + MAX_CONNS + 1];
		int n = 0;
		for (int i = 0; i < NLISTEN; i++)
			p[n++] = (struct pollfd){ ls[i], POLLIN, 0 };
		for (int i = 0; i < nconns; i++) {
			short ev = POLLIN;
			if (conns[i].npending || (conns[i].port == BULK_PORT && !conns[i].wr_shut))
				ev |= POLLOUT;
			if (conns[i].port == ECHO_PORT && conns[i].npending == (int)sizeof(conns[i].pending))
				ev &= (short)~POLLIN;
			p[n++] = (struct pollfd){ conns[i].fd, ev, 0 };
		}
		if (control >= 0)
			p[n++] = (struct pollfd){ control, POLLIN, 0 };
		int r = poll(p, n, 120000);
		CHECK_MSG(r > 0, "poll %d errno %d: the peer fell silent", r, errno);
		if (r <= 0)
			break;
		for (int i = 0; i < NLISTEN; i++) {
			if (!(p[i].revents & POLLIN))
				continue;
			int fd;
			while ((fd = accept(ls[i], NULL, NULL)) >= 0) {
				fcntl(fd, F_SETFL, O_NONBLOCK);
				if (ports[i] == CONTROL_PORT && control < 0) {
					control = fd;
					continue;
				}
				if (ports[i] == SINK_PORT) {
					int one = 1;
					CHECK_MSG(setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0, "SO_KEEPALIVE %d", errno);
				}
				if (nconns == MAX_CONNS) {
					printf("wire: refusing a connection past %d\n", MAX_CONNS);
					close(fd);
					continue;
				}
				conns[nconns] = (struct conn){ .fd = fd, .id = next_id++, .port = ports[i] };
				printf("wire: conn %d port %d accepted\n", conns[nconns].id, ports[i]);
				fflush(stdout);
				nconns++;
			}
		}
		/* Connections are matched to their poll entries by descriptor:
		 * an ended one moves the last into its slot. */
		for (int k = NLISTEN; k < n; k++) {
			if (p[k].fd == control) {
				if (p[k].revents) {
					char c[64];
					int got = (int)recv(control, c, sizeof(c), 0);
					if (got == 0 || (got < 0 && errno != EAGAIN))
						done = 1;
				}
				continue;
			}
			for (int i = 0; i < nconns; i++)
				if (conns[i].fd == p[k].fd) {
					service(&conns[i], p[k].revents);
					break;
				}
		}
	}
	while (nconns)
		end_conn(&conns[0], "open-at-end");
	if (control >= 0)
		close(control);
	for (int i = 0; i < NLISTEN; i++)
		close(ls[i]);
	print_counters("wire-after:");
	printf("wire: done, %d failures\n", failures);
	return failures ? 1 : 0;
}
