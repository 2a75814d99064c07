/* TCP over loopback from user space: connect/listen/accept, a stream of
 * several MiB checked end to end, half-close, the TCP options as a table,
 * TCP_INFO against the connection, SIOCINQ/SIOCOUTQ/SIOCATMARK, MSG_PEEK,
 * MSG_WAITALL, MSG_OOB with the urgent mark, poll masks, resets on close
 * with unread data and on SO_LINGER 0, accept on an empty non-blocking
 * listener, accept interrupted by a signal (EINTR, or restarted with
 * SA_RESTART), a refused connect, /proc/net/tcp without addresses, the TCP
 * counts of /proc/net/sockstat, the keep-alive timer following
 * SO_KEEPALIVE, and data for a blocked reader copied straight into its
 * buffer (the direct-copy counters of /proc/net/netstat), which
 * tcp_low_latency turns off, and time-wait recycling (tcp_tw_recycle):
 * the short time-wait of a peer whose time stamp is kept, and a SYN with
 * an older time stamp refused (PAWSPassive), and a connect in progress
 * moved to its interface's new address (ip_dynaddr). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"
#include "lo_net.h"

enum { K_TCP_NODELAY = 1, K_TCP_MAXSEG = 2, K_TCP_CORK = 3, K_TCP_KEEPIDLE = 4, K_TCP_KEEPINTVL = 5,
	K_TCP_KEEPCNT = 6, K_TCP_SYNCNT = 7, K_TCP_LINGER2 = 8, K_TCP_DEFER_ACCEPT = 9, K_TCP_WINDOW_CLAMP = 10,
	K_TCP_INFO = 11, K_TCP_QUICKACK = 12, K_TCP_CONGESTION = 13, K_SIOCINQ = 0x541b, K_SIOCOUTQ = 0x5411,
	K_SIOCATMARK = 0x8905, K_SOL_TCP = 6 };

/* The kernel's TCP_INFO record (104 bytes). */
struct k_tcp_info {
	unsigned char state, ca_state, retransmits, probes, backoff, options, wscale, pad;
	unsigned rto, ato, snd_mss, rcv_mss, unacked, sacked, lost, retrans, fackets;
	unsigned last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
	unsigned pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering, rcv_rtt, rcv_space,
		total_retrans;
};

/* A listener on an ephemeral loopback port. */
static int listener(unsigned short* port)
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = lo_addr(0);
	int one = 1;
	setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof(a)) || listen(l, 8))
		return -1;
	socklen_t len = sizeof(a);
	getsockname(l, (struct sockaddr*)&a, &len);
	*port = ntohs(a.sin_port);
	return l;
}

/* A connected pair through a fresh listener; the listener is closed. */
static int pair(int* client, int* server)
{
	unsigned short port;
	int l = listener(&port);
	if (l < 0)
		return -1;
	int c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = lo_addr(port);
	if (connect(c, (struct sockaddr*)&a, sizeof(a))) {
		printf("connect: %d\n", errno);
		close(l);
		return -1;
	}
	int s = accept(l, NULL, NULL);
	close(l);
	if (s < 0)
		return -1;
	*client = c;
	*server = s;
	return 0;
}

static int wait_for(int fd, short events, int ms)
{
	struct pollfd p = { fd, events, 0 };
	return poll(&p, 1, ms) > 0 ? p.revents : 0;
}

/* A pseudo-random byte stream and its running check value. */
static unsigned char stream_byte(unsigned i) { return (unsigned char)((i * 2654435761u) >> 13); }

static void test_connect_accept_and_names(void)
{
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	struct sockaddr_in a, b;
	socklen_t la = sizeof(a), lb = sizeof(b);
	CHECK_MSG(getsockname(c, (struct sockaddr*)&a, &la) == 0 && getpeername(s, (struct sockaddr*)&b, &lb) == 0, "names");
	CHECK_MSG(a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr, "client name %x:%d peer %x:%d",
		a.sin_addr.s_addr, ntohs(a.sin_port), b.sin_addr.s_addr, ntohs(b.sin_port));
	CHECK_MSG(write(c, "hello", 5) == 5, "write");
	char r[16] = { 0 };
	CHECK_MSG(read(s, r, sizeof(r)) == 5 && !memcmp(r, "hello", 5), "read %s", r);
	CHECK_MSG(write(s, "world!", 6) == 6, "write back");
	CHECK_MSG(read(c, r, sizeof(r)) == 6 && !memcmp(r, "world!", 6), "read back");
	close(c);
	CHECK_MSG(read(s, r, sizeof(r)) == 0, "end of file after the peer's close");
	close(s);
}

/* Several MiB one way while the other side reads in odd-sized pieces. */
static void test_stream_of_several_mib(void)
{
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	const unsigned total = 6u << 20;
	pid_t pid = fork();
	if (pid == 0) {
		close(s);
		static unsigned char out[70000];
		unsigned sent = 0;
		while (sent < total) {
			unsigned n = total - sent < sizeof(out) ? total - sent : (unsigned)sizeof(out);
			for (unsigned i = 0; i < n; i++)
				out[i] = stream_byte(sent + i);
			ssize_t w = write(c, out, n);
			if (w <= 0)
				_exit(2);
			sent += (unsigned)w;
		}
		close(c);
		_exit(0);
	}
	close(c);
	static unsigned char in[3001];
	unsigned got = 0, bad = 0;
	ssize_t r;
	while ((r = read(s, in, sizeof(in))) > 0) {
		for (ssize_t i = 0; i < r; i++)
			if (in[i] != stream_byte(got + (unsigned)i))
				bad++;
		got += (unsigned)r;
	}
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK_MSG(r == 0 && got == total && bad == 0, "got %u of %u, %u bad, last %zd errno %d", got, total, bad, r, errno);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "writer status %x", st);
	close(s);
}

static void test_half_close(void)
{
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	CHECK_MSG(shutdown(c, SHUT_WR) == 0, "shutdown");
	char r[8];
	CHECK_MSG(read(s, r, sizeof(r)) == 0, "end of file on the server");
	CHECK_MSG(wait_for(s, POLLIN | POLLRDHUP, 100) & POLLRDHUP, "read hang-up in poll");
	CHECK_MSG(write(s, "late", 4) == 4, "server still sends");
	CHECK_MSG(read(c, r, sizeof(r)) == 4 && !memcmp(r, "late", 4), "client still receives");
	signal(SIGPIPE, SIG_IGN);
	CHECK_MSG(write(c, "x", 1) < 0 && errno == EPIPE, "write after shutdown %d", errno);
	close(c);
	close(s);
}

static void test_options_table(void)
{
	static const struct {
		int opt, set, ok, want; /* want: value read back (-1 unchecked) */
	} cases[] = {
		{ K_TCP_MAXSEG, 7, 0, -1 },
		{ K_TCP_MAXSEG, 536, 1, -1 },
		{ K_TCP_NODELAY, 1, 1, 1 },
		{ K_TCP_CORK, 1, 1, 1 },
		{ K_TCP_CORK, 0, 1, 0 },
		{ K_TCP_KEEPIDLE, 0, 0, -1 },
		{ K_TCP_KEEPIDLE, 60, 1, 60 },
		{ K_TCP_KEEPINTVL, 32768, 0, -1 },
		{ K_TCP_KEEPINTVL, 5, 1, 5 },
		{ K_TCP_KEEPCNT, 128, 0, -1 },
		{ K_TCP_KEEPCNT, 3, 1, 3 },
		{ K_TCP_SYNCNT, 0, 0, -1 },
		{ K_TCP_SYNCNT, 2, 1, 2 },
		{ K_TCP_LINGER2, -5, 1, -1 },
		{ K_TCP_LINGER2, 30, 1, 30 },
		{ K_TCP_DEFER_ACCEPT, 10, 1, 12 },
		{ K_TCP_DEFER_ACCEPT, 0, 1, 0 },
		{ K_TCP_WINDOW_CLAMP, 100, 1, 128 },
		{ 99, 1, 0, -1 },
	};
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int v = cases[i].set;
		int r = setsockopt(fd, K_SOL_TCP, cases[i].opt, &v, sizeof(v));
		CHECK_MSG((r == 0) == cases[i].ok, "option %d value %d: %d errno %d", cases[i].opt, v, r, errno);
		if (!cases[i].ok) {
			CHECK_MSG(errno == (cases[i].opt == 99 ? ENOPROTOOPT : EINVAL), "option %d errno %d", cases[i].opt, errno);
			continue;
		}
		int got = -7;
		socklen_t len = sizeof(got);
		if (cases[i].want != -1 || cases[i].opt == K_TCP_LINGER2) {
			CHECK_MSG(getsockopt(fd, K_SOL_TCP, cases[i].opt, &got, &len) == 0 && got == cases[i].want,
				"option %d reads %d, want %d", cases[i].opt, got, cases[i].want);
		}
	}
	int v = 1;
	CHECK_MSG(setsockopt(fd, K_SOL_TCP, K_TCP_NODELAY, &v, 2) < 0 && errno == EINVAL, "short option");
	CHECK_MSG(setsockopt(fd, K_SOL_TCP, K_TCP_INFO, &v, sizeof(v)) < 0 && errno == ENOPROTOOPT, "TCP_INFO set");
	close(fd);
	/* A clamp of 0 only on an unconnected socket. */
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	v = 0;
	CHECK_MSG(setsockopt(c, K_SOL_TCP, K_TCP_WINDOW_CLAMP, &v, sizeof(v)) < 0 && errno == EINVAL, "clamp 0 connected");
	char name[16] = { 0 };
	socklen_t nl = sizeof(name);
	CHECK_MSG(getsockopt(c, K_SOL_TCP, K_TCP_CONGESTION, name, &nl) == 0 && name[0], "congestion name %s", name);
	struct k_tcp_info ti;
	socklen_t tl = sizeof(ti);
	memset(&ti, 0xff, sizeof(ti));
	CHECK_MSG(getsockopt(c, K_SOL_TCP, K_TCP_INFO, &ti, &tl) == 0 && tl == 104, "TCP_INFO len %u", tl);
	CHECK_MSG(ti.state == 1 && ti.snd_cwnd >= 2 && ti.snd_mss > 0 && ti.unacked == 0 && ti.rto >= 200000,
		"info state %d cwnd %u mss %u unacked %u rto %u", ti.state, ti.snd_cwnd, ti.snd_mss, ti.unacked, ti.rto);
	CHECK_MSG(ti.options & 1, "timestamps agreed over loopback (options %x)", ti.options);
	tl = 8;
	CHECK_MSG(getsockopt(c, K_SOL_TCP, K_TCP_INFO, &ti, &tl) == 0 && tl == 8, "short TCP_INFO %u", tl);
	close(c);
	close(s);
}

static void test_queue_ioctls_peek_and_waitall(void)
{
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	CHECK_MSG(write(c, "0123456789", 10) == 10, "write");
	CHECK_MSG(wait_for(s, POLLIN, 2000) & POLLIN, "readable");
	int n = -1;
	CHECK_MSG(ioctl(s, K_SIOCINQ, &n) == 0 && n == 10, "SIOCINQ %d", n);
	char r[32];
	CHECK_MSG(recv(s, r, 4, MSG_PEEK) == 4 && !memcmp(r, "0123", 4), "peek");
	CHECK_MSG(recv(s, r, 4, MSG_PEEK) == 4 && !memcmp(r, "0123", 4), "peek again");
	CHECK_MSG(recv(s, r, 6, 0) == 6 && !memcmp(r, "012345", 6), "read after peek");
	CHECK_MSG(ioctl(s, K_SIOCINQ, &n) == 0 && n == 4, "SIOCINQ after read %d", n);
	int outq = -1;
	CHECK_MSG(ioctl(c, K_SIOCOUTQ, &outq) == 0 && outq >= 0 && outq <= 10, "SIOCOUTQ %d", outq);
	/* MSG_WAITALL gathers several writes. */
	pid_t pid = fork();
	if (pid == 0) {
		usleep(100000);
		(void)!write(c, "abcdef", 6);
		usleep(100000);
		(void)!write(c, "ghij", 4);
		_exit(0);
	}
	CHECK_MSG(recv(s, r, 14, MSG_WAITALL) == 14 && !memcmp(r, "6789abcdefghij", 14), "waitall");
	waitpid(pid, NULL, 0);
	/* Non-blocking read of an empty queue. */
	CHECK_MSG(recv(s, r, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN, "empty nonblocking read %d", errno);
	int l = -1;
	CHECK_MSG(ioctl(s, K_SIOCATMARK, &l) == 0 && l == 0, "no mark %d", l);
	close(c);
	close(s);
}

static void handler(int sig) { (void)sig; }

static void test_waitall_interrupted_returns_the_bytes_so_far(void)
{
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigaction(SIGALRM, &sa, NULL);
	CHECK_MSG(write(c, "sixty", 5) == 5, "write");
	struct itimerval it = { { 0, 0 }, { 0, 300000 } };
	setitimer(ITIMER_REAL, &it, NULL);
	char r[100];
	ssize_t got = recv(s, r, sizeof(r), MSG_WAITALL);
	CHECK_MSG(got == 5, "interrupted waitall gave %zd errno %d", got, errno);
	close(c);
	close(s);
}

static void test_urgent_data(void)
{
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	CHECK_MSG(write(c, "ab", 2) == 2, "write");
	CHECK_MSG(send(c, "U", 1, MSG_OOB) == 1, "send oob");
	CHECK_MSG(write(c, "cd", 2) == 2, "write after");
	CHECK_MSG(wait_for(s, POLLPRI, 2000) & POLLPRI, "POLLPRI");
	char r[8];
	/* Reading stops at the mark. */
	CHECK_MSG(read(s, r, sizeof(r)) == 2 && !memcmp(r, "ab", 2), "data before the mark");
	int mark = 0;
	CHECK_MSG(ioctl(s, K_SIOCATMARK, &mark) == 0 && mark == 1, "at mark %d", mark);
	CHECK_MSG(recv(s, r, 1, MSG_OOB) == 1 && r[0] == 'U', "oob byte %c", r[0]);
	CHECK_MSG(recv(s, r, 1, MSG_OOB) < 0 && errno == EINVAL, "oob read twice %d", errno);
	usleep(50000);
	CHECK_MSG(read(s, r, sizeof(r)) == 2 && !memcmp(r, "cd", 2), "data after the mark (urgent byte skipped)");
	/* No urgent data: the out-of-band read refuses. */
	CHECK_MSG(recv(c, r, 1, MSG_OOB | MSG_DONTWAIT) < 0 && errno == EINVAL, "no oob %d", errno);
	close(c);
	close(s);
}

static void test_poll_masks(void)
{
	unsigned short port;
	int l = listener(&port);
	CHECK_MSG(wait_for(l, POLLIN | POLLOUT, 0) == 0, "idle listener mask");
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_MSG(wait_for(c, POLLIN | POLLOUT, 0) & POLLHUP, "unconnected socket hangs up");
	struct sockaddr_in a = lo_addr(port);
	CHECK_MSG(connect(c, (struct sockaddr*)&a, sizeof(a)) == 0, "connect");
	CHECK_MSG(wait_for(l, POLLIN, 2000) == POLLIN, "listener readable with a child");
	int s = accept(l, NULL, NULL);
	CHECK_MSG(wait_for(c, POLLIN | POLLOUT, 0) == POLLOUT, "connected writable only");
	close(s);
	CHECK_MSG(wait_for(c, POLLIN, 2000) & POLLIN, "peer close readable");
	close(c);
	close(l);
}

static void test_close_with_unread_data_resets(void)
{
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	CHECK_MSG(write(c, "unread", 6) == 6, "write");
	CHECK_MSG(wait_for(s, POLLIN, 2000) & POLLIN, "arrived");
	close(s);
	char r[8];
	CHECK_MSG(wait_for(c, POLLIN, 2000), "reset arrives");
	CHECK_MSG(read(c, r, sizeof(r)) < 0 && errno == ECONNRESET, "reset seen %d", errno);
	close(c);
	/* SO_LINGER with time 0 aborts. */
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	struct linger lg = { 1, 0 };
	CHECK_MSG(setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0, "linger");
	close(c);
	CHECK_MSG(wait_for(s, POLLIN, 2000), "abort arrives");
	CHECK_MSG(read(s, r, sizeof(r)) < 0 && errno == ECONNRESET, "abort seen %d", errno);
	close(s);
}

static void test_accept_nonblocking_and_refused(void)
{
	unsigned short port;
	int l = listener(&port);
	fcntl(l, F_SETFL, O_NONBLOCK);
	CHECK_MSG(accept(l, NULL, NULL) < 0 && errno == EAGAIN, "empty accept %d", errno);
	close(l);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = lo_addr(port);
	CHECK_MSG(connect(c, (struct sockaddr*)&a, sizeof(a)) < 0 && errno == ECONNREFUSED, "refused %d", errno);
	close(c);
	/* Two listeners on one port refuse each other. */
	int l1 = listener(&port);
	int l2 = socket(AF_INET, SOCK_STREAM, 0);
	a = lo_addr(port);
	CHECK_MSG(bind(l2, (struct sockaddr*)&a, sizeof(a)) < 0 && errno == EADDRINUSE, "second bind %d", errno);
	close(l1);
	close(l2);
}

static void test_proc_net_tcp_showed_the_sock_address(void)
{
	unsigned short port;
	int l = listener(&port);
	int n = slurp("/proc/net/tcp");
	CHECK_MSG(n > 0, "read %d", n);
	char want[32];
	snprintf(want, sizeof(want), ":%04X 00000000:0000 0A", port);
	char* line = strstr(buf, want);
	CHECK_MSG(line != NULL, "listener line for %s in\n%s", want, buf);
	if (line) {
		/* Field 12 (after inode and refcount) is the address column: 0. */
		char* end = strchr(line, '\n');
		if (end)
			*end = 0;
		char* f = line;
		int field = 0;
		char* tok = strtok(f, " ");
		while (tok && field < 9) {
			tok = strtok(NULL, " ");
			field++;
		}
		tok = strtok(NULL, " ");
		CHECK_MSG(tok && !strcmp(tok, "0"), "address column %s", tok ? tok : "(none)");
	}
	CHECK_MSG(strncmp(buf, "  sl  local_address", 19) == 0, "header %.40s", buf);
	close(l);
}

/* The TCP line of /proc/net/sockstat: in use, orphans, time-wait, allocated. */
static int tcp_counts(int* inuse, int* orphan, int* tw, int* alloc)
{
	if (slurp("/proc/net/sockstat") <= 0)
		return -1;
	char* line = strstr(buf, "TCP: inuse ");
	return line && sscanf(line, "TCP: inuse %d orphan %d tw %d alloc %d", inuse, orphan, tw, alloc) == 4 ? 0 : -1;
}

/* Waits (up to 5 s) for the counts to reach the wanted ones: the last ACK
 * of a close may still be on its way through loopback. */
static int tcp_counts_become(int inuse, int tw, int alloc)
{
	int i, o, t, a;
	for (int tries = 0; tries < 100; tries++) {
		if (tcp_counts(&i, &o, &t, &a) == 0 && i == inuse && o == 0 && t == tw && a == alloc)
			return 1;
		usleep(50000);
	}
	printf("TCP counts: inuse %d orphan %d tw %d alloc %d; wanted %d 0 %d %d\n", i, o, t, a, inuse, tw, alloc);
	return 0;
}

/* Runs first, on a system with no TCP sock yet: the sockstat line said 0
 * for every count whatever TCP held. */
static void test_sockstat_showed_no_tcp_socks(void)
{
	int i, o, t, a;
	CHECK_MSG(tcp_counts(&i, &o, &t, &a) == 0 && i == 0 && o == 0 && t == 0 && a == 0, "at start %d %d %d %d", i, o,
		t, a);
	unsigned short port;
	int l = listener(&port);
	CHECK_MSG(tcp_counts_become(1, 0, 1), "a listener");
	close(l);
	int c, s;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	CHECK_MSG(tcp_counts_become(2, 0, 2), "a connection's two ends");
	/* The client closes first: its end waits out time-wait, the
	 * server's end goes once its FIN is acknowledged. */
	close(c);
	char r[4];
	CHECK_MSG(read(s, r, sizeof(r)) == 0, "end of file");
	close(s);
	CHECK_MSG(tcp_counts_become(0, 1, 0), "one time-wait sock left");
}

/* The timer column ("tr") of the established sock whose local port is
 * port in /proc/net/tcp, or -1. */
static int tcp_timer_of(unsigned short port)
{
	if (slurp("/proc/net/tcp") <= 0)
		return -1;
	for (char* line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
		unsigned la, lp, ra, rp, st, tx, rx, tr;
		if (sscanf(line, "%*d: %8X:%4X %8X:%4X %2X %8X:%8X %2X:", &la, &lp, &ra, &rp, &st, &tx, &rx, &tr) == 8 &&
		    lp == port && st == 1)
			return (int)tr;
	}
	return -1;
}

/* SO_KEEPALIVE on a connected socket set the flag but never armed the
 * keep-alive timer, so no probe was ever sent: the timer column shows it
 * pending (2) once the option is on and idle again (0) once it is off. */
static void test_keepalive_after_connect_armed_no_timer(void)
{
	int c, s, one = 1, zero = 0;
	CHECK_MSG(pair(&c, &s) == 0, "pair");
	struct sockaddr_in a;
	socklen_t len = sizeof(a);
	getsockname(c, (struct sockaddr*)&a, &len);
	unsigned short port = ntohs(a.sin_port);
	CHECK_MSG(tcp_timer_of(port) == 0, "no timer before the option: %d", tcp_timer_of(port));
	CHECK_MSG(setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0, "SO_KEEPALIVE 1: %d", errno);
	CHECK_MSG(tcp_timer_of(port) == 2, "keep-alive timer pending: %d", tcp_timer_of(port));
	CHECK_MSG(setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &zero, sizeof(zero)) == 0, "SO_KEEPALIVE 0: %d", errno);
	CHECK_MSG(tcp_timer_of(port) == 0, "keep-alive timer stopped: %d", tcp_timer_of(port));
	close(c);
	close(s);
}

/* A raw socket naming protocol 6 is no TCP connection: SO_KEEPALIVE only
 * sets its flag (taken for TCP's, it would arm timers a raw sock lacks). */
static void test_keepalive_on_a_raw_socket_of_protocol_6(void)
{
	int r = socket(AF_INET, SOCK_RAW, IPPROTO_TCP), one = 1, v = 0;
	CHECK_MSG(r >= 0, "raw socket: %d", errno);
	struct sockaddr_in a = lo_addr(0);
	CHECK_MSG(connect(r, (struct sockaddr*)&a, sizeof(a)) == 0, "raw connect: %d", errno);
	CHECK_MSG(setsockopt(r, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0, "SO_KEEPALIVE: %d", errno);
	socklen_t len = sizeof(v);
	CHECK_MSG(getsockopt(r, SOL_SOCKET, SO_KEEPALIVE, &v, &len) == 0 && v == 1, "read back %d", v);
	sleep(1);
	close(r);
}

#define RUN(name) do { printf("l_tcp: %s\n", #name); fflush(stdout); test_##name(); } while (0)

static volatile sig_atomic_t accept_alarms;
static int alarm_pipe = -1;
static void note_alarm(int sig)
{
	(void)sig;
	/* The third alarm lets the connecting child go (write is safe here). */
	if (++accept_alarms == 3 && alarm_pipe >= 0)
		(void)!write(alarm_pipe, "g", 1);
}

/* Signals during a blocking accept: without SA_RESTART the first gives
 * EINTR; with it the call is restarted each time and returns the
 * connection that arrives after the third. */
static void test_accept_interrupted_and_restarted(void)
{
	for (int restart = 0; restart < 2; restart++) {
		unsigned short port;
		int l = listener(&port);
		CHECK_MSG(l >= 0, "listener");
		int go[2];
		CHECK_MSG(pipe(go) == 0, "pipe");
		pid_t child = -1;
		if (restart) {
			child = fork();
			if (child == 0) {
				char b;
				close(go[1]);
				if (read(go[0], &b, 1) != 1)
					_exit(1);
				int c = socket(AF_INET, SOCK_STREAM, 0);
				struct sockaddr_in a = lo_addr(port);
				_exit(connect(c, (struct sockaddr*)&a, sizeof(a)) ? 2 : 0);
			}
		}
		close(go[0]);
		alarm_pipe = go[1];
		accept_alarms = 0;
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = note_alarm;
		sa.sa_flags = restart ? SA_RESTART : 0;
		sigaction(SIGALRM, &sa, NULL);
		struct itimerval it = { { 0, 100000 }, { 0, 100000 } };
		setitimer(ITIMER_REAL, &it, NULL);
		int s = accept(l, NULL, NULL);
		int e = errno;
		struct itimerval off = { { 0, 0 }, { 0, 0 } };
		setitimer(ITIMER_REAL, &off, NULL);
		if (restart)
			CHECK_MSG(s >= 0 && accept_alarms >= 3, "restarted accept gave %d errno %d after %d alarms", s, e,
				(int)accept_alarms);
		else
			CHECK_MSG(s < 0 && e == EINTR && accept_alarms >= 1, "interrupted accept gave %d errno %d", s, e);
		if (s >= 0)
			close(s);
		if (child > 0) {
			int st = -1;
			waitpid(child, &st, 0);
			CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "connecting child %x", st);
		}
		alarm_pipe = -1;
		close(go[1]);
		close(l);
	}
	signal(SIGALRM, SIG_DFL);
}

/* One TcpExt counter of /proc/net/netstat (-1 when absent). */
static long tcpext(const char* name)
{
	static char text[8192];
	int fd = open("/proc/net/netstat", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	char* names = strstr(text, "TcpExt:");
	char* values = names ? strstr(names + 1, "TcpExt:") : NULL;
	if (!values)
		return -1;
	char* nl = strchr(names, '\n');
	*nl = 0;
	char* ns = NULL;
	char* vs = NULL;
	char* nt = strtok_r(names + 7, " ", &ns);
	char* vt = strtok_r(values + 7, " \n", &vs);
	for (; nt && vt; nt = strtok_r(NULL, " ", &ns), vt = strtok_r(NULL, " \n", &vs))
		if (!strcmp(nt, name))
			return atol(vt);
	return -1;
}

static void set_low_latency(const char* v)
{
	int fd = open("/proc/sys/net/ipv4/tcp_low_latency", O_WRONLY);
	CHECK_MSG(fd >= 0 && write(fd, v, 1) == 1, "tcp_low_latency %d", errno);
	close(fd);
}

/* A reader blocked in read() for 4 KiB while the peer, 100 ms later,
 * sends 3000 bytes in three writes: with tcp_low_latency 0 the segments
 * wait on the pre-queue and the reader's own context copies them straight
 * into its buffer; with 1 they are queued as usual and no counter moves. */
static void test_blocked_reader_took_data_straight_into_its_buffer(void)
{
	static const char* const names[] = { "TCPPrequeued", "TCPDirectCopyFromPrequeue", "TCPHPHitsToUser",
		"TCPDirectCopyFromBacklog" };
	for (int low = 0; low < 2; low++) {
		set_low_latency(low ? "1" : "0");
		int c, s;
		CHECK_MSG(pair(&c, &s) == 0, "pair");
		int one = 1;
		setsockopt(c, K_SOL_TCP, K_TCP_NODELAY, &one, sizeof(one));
		long before[4];
		for (int i = 0; i < 4; i++)
			before[i] = tcpext(names[i]);
		pid_t k = fork();
		if (k == 0) {
			char w[1000];
			usleep(100000);
			for (int i = 0; i < 3; i++) {
				memset(w, 'a' + i, sizeof(w));
				if (write(c, w, sizeof(w)) != (ssize_t)sizeof(w))
					_exit(1);
			}
			_exit(0);
		}
		char r[4096];
		long got = 0;
		int ok = 1;
		while (got < 3000) {
			ssize_t n = read(s, r + got, sizeof(r) - got);
			if (n <= 0)
				break;
			got += n;
		}
		for (long i = 0; i < got; i++)
			ok &= r[i] == 'a' + i / 1000;
		int st = -1;
		waitpid(k, &st, 0);
		CHECK_MSG(got == 3000 && ok && st == 0, "low_latency %d: got %ld in order %d child %d", low, got, ok, st);
		long d[4];
		for (int i = 0; i < 4; i++)
			d[i] = tcpext(names[i]) - before[i];
		printf("low_latency %d: TCPPrequeued +%ld TCPDirectCopyFromPrequeue +%ld TCPHPHitsToUser +%ld "
		       "TCPDirectCopyFromBacklog +%ld\n", low, d[0], d[1], d[2], d[3]);
		if (!low)
			CHECK_MSG(d[0] >= 1 && d[1] >= 1000 && d[2] >= 1, "direct copy counters did not move");
		else
			CHECK_MSG(!d[0] && !d[1] && !d[2] && !d[3], "tcp_low_latency 1 still copied directly");
		close(c);
		close(s);
	}
	set_low_latency("0");
}

static void set_tw_recycle(int on)
{
	int fd = open("/proc/sys/net/ipv4/tcp_tw_recycle", O_WRONLY);
	CHECK_MSG(fd >= 0 && write(fd, on ? "1" : "0", 1) == 1, "tcp_tw_recycle %d", errno);
	close(fd);
}

/* The expiry (1/100 s) of the time-wait sock on local port port, -1 when
 * there is none. */
static long time_wait_expiry(unsigned short port)
{
	if (slurp("/proc/net/tcp") <= 0)
		return -1;
	char want[16];
	snprintf(want, sizeof(want), ":%04X ", port);
	for (char* line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
		char* p = strstr(line, want);
		unsigned st = 0, tr = 0;
		unsigned long when = 0;
		/* local address:port, remote address:port, state, queues, timer:expiry */
		if (p && p - line < 20 && sscanf(p + 6, "%*s %x %*s %x:%lx", &st, &tr, &when) == 3 && st == 6)
			return (long)when;
	}
	return -1;
}

static uint16_t csum16(const void* data, int len, uint32_t sum)
{
	const uint8_t* b = data;
	for (int i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(b[i] << 8 | b[i + 1]);
	if (len & 1)
		sum += (uint32_t)b[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

/* The time stamp value of the newest TCP segment a raw socket saw (0 if
 * none carried one). */
static uint32_t newest_tsval(int raw)
{
	uint8_t pkt[2048];
	uint32_t ts = 0;
	for (ssize_t n; (n = recv(raw, pkt, sizeof(pkt), MSG_DONTWAIT)) > 0;) {
		int ihl = (pkt[0] & 15) * 4;
		if (n < ihl + 20)
			continue;
		uint8_t* th = pkt + ihl;
		int doff = (th[12] >> 4) * 4;
		for (int o = 20; o + 10 <= doff && ihl + o + 10 <= n;) {
			if (th[o] == 1) {
				o++;
				continue;
			}
			if (th[o] == 8 && th[o + 1] == 10) {
				ts = (uint32_t)th[o + 2] << 24 | th[o + 3] << 16 | th[o + 4] << 8 | th[o + 5];
				break;
			}
			if (th[o] == 0 || th[o + 1] < 2)
				break;
			o += th[o + 1];
		}
	}
	return ts;
}

/* A SYN to 127.0.0.1:port with the time stamp value tsval, from port 1. */
static int send_syn(int raw, unsigned short port, uint32_t tsval)
{
	uint8_t th[32] = { 0 };
	th[1] = 1;
	th[2] = port >> 8;
	th[3] = port & 0xff;
	th[4] = 0x12;
	th[12] = 8 << 4;
	th[13] = 0x02;
	th[14] = 0xff;
	th[15] = 0xff;
	uint8_t opt[12] = { 1, 1, 8, 10, tsval >> 24, tsval >> 16, tsval >> 8, tsval, 0, 0, 0, 0 };
	memcpy(th + 20, opt, sizeof(opt));
	uint8_t pseudo[12 + 32] = { 127, 0, 0, 1, 127, 0, 0, 1, 0, 6, 0, 32 };
	memcpy(pseudo + 12, th, 32);
	uint16_t c = csum16(pseudo, sizeof(pseudo), 0);
	th[16] = c >> 8;
	th[17] = c & 0xff;
	struct sockaddr_in a = lo_addr(port);
	return sendto(raw, th, sizeof(th), 0, (struct sockaddr*)&a, sizeof(a)) == (ssize_t)sizeof(th) ? 0 : -1;
}

/* With tcp_tw_recycle a connection closed first by this side keeps the
 * peer's time stamp in the peer store and waits in time-wait only a few
 * retransmission times (0.7 s here), not 60 s; a SYN from that peer with
 * an older time stamp is then refused.  Without recycling: 60 s, and the
 * SYN is answered. */
static void test_tw_recycle_shortened_time_wait_and_refused_an_older_stamp(void)
{
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	CHECK_MSG(raw >= 0, "raw socket %d", errno);
	for (int recycle = 0; recycle < 2; recycle++) {
		set_tw_recycle(recycle);
		int c, s;
		CHECK_MSG(pair(&c, &s) == 0, "pair");
		struct sockaddr_in a;
		socklen_t al = sizeof(a);
		getsockname(c, (struct sockaddr*)&a, &al);
		unsigned short cport = ntohs(a.sin_port);
		char x;
		CHECK_MSG(write(c, "x", 1) == 1 && write(s, "y", 1) == 1 && read(c, &x, 1) == 1 && read(s, &x, 1) == 1,
			"exchange");
		close(c);
		usleep(20000);
		close(s);
		long when = -1;
		for (int i = 0; i < 100 && when < 0; i++) {
			usleep(10000);
			when = time_wait_expiry(cport);
		}
		printf("tcp_tw_recycle %d: time-wait expiry %ld/100 s\n", recycle, when);
		if (recycle)
			CHECK_MSG(when >= 0 && when <= 100, "recycled time-wait expires in %ld", when);
		else
			CHECK_MSG(when > 5000, "time-wait expires in %ld", when);
		if (recycle) {
			int gone = 0;
			for (int i = 0; i < 50 && !gone; i++) {
				usleep(100000);
				gone = time_wait_expiry(cport) < 0;
			}
			CHECK_MSG(gone, "recycled time-wait sock still there");
		}
		/* A SYN with a time stamp older than the one kept for 127.0.0.1. */
		uint32_t ts = newest_tsval(raw);
		CHECK_MSG(ts != 0, "no time stamp seen");
		unsigned short lport;
		int l = listener(&lport);
		long paws = tcpext("PAWSPassive");
		CHECK_MSG(send_syn(raw, lport, ts - 10000) == 0, "raw SYN %d", errno);
		usleep(50000);
		long d = tcpext("PAWSPassive") - paws;
		CHECK_MSG(d == recycle, "tcp_tw_recycle %d: PAWSPassive +%ld", recycle, d);
		close(l);
	}
	set_tw_recycle(0);
	close(raw);
}

/* The peer-store and route-cache tunables: present, their defaults shown
 * (times in seconds), and a write read back. */
static void test_peer_store_and_route_cache_tunables(void)
{
	static const struct {
		const char* name;
		long value;
	} rows[] = {
		{ "inet_peer_threshold", 65664 }, { "inet_peer_minttl", 120 }, { "inet_peer_maxttl", 600 },
		{ "inet_peer_gc_mintime", 10 }, { "inet_peer_gc_maxtime", 120 }, { "rt_cache_rebuild_count", 4 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char path[96];
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", rows[i].name);
		CHECK_MSG(slurp(path) > 0 && atol(buf) == rows[i].value, "%s: %s", rows[i].name, buf);
		char v[24];
		int n = snprintf(v, sizeof(v), "%ld\n", rows[i].value + 1);
		int fd = open(path, O_WRONLY);
		CHECK_MSG(fd >= 0 && write(fd, v, n) == n, "write %s: %d", rows[i].name, errno);
		close(fd);
		CHECK_MSG(slurp(path) > 0 && atol(buf) == rows[i].value + 1, "%s after the write: %s", rows[i].name, buf);
		n = snprintf(v, sizeof(v), "%ld\n", rows[i].value);
		fd = open(path, O_WRONLY);
		CHECK_MSG(fd >= 0 && write(fd, v, n) == n, "restore %s: %d", rows[i].name, errno);
		close(fd);
	}
}

/* dummy0 up with address a/24. */
static int dummy_addr(const char* a)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "dummy0");
	struct sockaddr_in* sin = (struct sockaddr_in*)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, a, &sin->sin_addr);
	int r = ioctl(s, SIOCSIFADDR, &ifr);
	inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
	r = r ? r : ioctl(s, SIOCSIFNETMASK, &ifr);
	r = r ? r : ioctl(s, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags |= IFF_UP;
	r = r ? r : ioctl(s, SIOCSIFFLAGS, &ifr);
	close(s);
	return r;
}

static void set_dynaddr(const char* v)
{
	int fd = open("/proc/sys/net/ipv4/ip_dynaddr", O_WRONLY);
	CHECK_MSG(fd >= 0 && write(fd, v, 1) == 1, "ip_dynaddr %d", errno);
	close(fd);
}

/* A connect through dummy0 (its SYNs vanish) while the interface's
 * address changes: at the next SYN retransmission the sock takes the new
 * address with ip_dynaddr 2 (and says so), and keeps the old one with 0. */
static void test_dynaddr_moved_a_pending_connect_to_the_new_address(void)
{
	for (int dyn = 0; dyn < 2; dyn++) {
		set_dynaddr(dyn ? "2" : "0");
		CHECK_MSG(dummy_addr("10.77.0.1") == 0, "dummy0 10.77.0.1: %d", errno);
		int s = socket(AF_INET, SOCK_STREAM, 0);
		fcntl(s, F_SETFL, O_NONBLOCK);
		struct sockaddr_in to = { .sin_family = AF_INET, .sin_port = htons(9) };
		inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
		CHECK_MSG(connect(s, (struct sockaddr*)&to, sizeof(to)) < 0 && errno == EINPROGRESS, "connect %d", errno);
		struct sockaddr_in me;
		socklen_t ml = sizeof(me);
		getsockname(s, (struct sockaddr*)&me, &ml);
		CHECK_MSG(me.sin_addr.s_addr == inet_addr("10.77.0.1"), "source before %s", inet_ntoa(me.sin_addr));
		CHECK_MSG(dummy_addr("10.77.0.5") == 0, "dummy0 10.77.0.5: %d", errno);
		/* The first SYN retransmission comes 3 s after the first SYN. */
		int moved = 0;
		for (int i = 0; i < 50 && !moved; i++) {
			usleep(100000);
			ml = sizeof(me);
			getsockname(s, (struct sockaddr*)&me, &ml);
			moved = me.sin_addr.s_addr == inet_addr("10.77.0.5");
		}
		printf("ip_dynaddr %d: source after the address change %s\n", dyn * 2, inet_ntoa(me.sin_addr));
		CHECK_MSG(moved == dyn, "ip_dynaddr %d: moved %d", dyn * 2, moved);
		close(s);
	}
	set_dynaddr("0");
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "dummy0");
	ioctl(s, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags &= ~IFF_UP;
	ioctl(s, SIOCSIFFLAGS, &ifr);
	close(s);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	lo_up();
	RUN(sockstat_showed_no_tcp_socks);
	RUN(connect_accept_and_names);
	RUN(stream_of_several_mib);
	RUN(half_close);
	RUN(options_table);
	RUN(queue_ioctls_peek_and_waitall);
	RUN(waitall_interrupted_returns_the_bytes_so_far);
	RUN(urgent_data);
	RUN(poll_masks);
	RUN(close_with_unread_data_resets);
	RUN(accept_nonblocking_and_refused);
	RUN(accept_interrupted_and_restarted);
	RUN(proc_net_tcp_showed_the_sock_address);
	RUN(keepalive_after_connect_armed_no_timer);
	RUN(keepalive_on_a_raw_socket_of_protocol_6);
	RUN(blocked_reader_took_data_straight_into_its_buffer);
	RUN(tw_recycle_shortened_time_wait_and_refused_an_older_stamp);
	RUN(peer_store_and_route_cache_tunables);
	RUN(dynaddr_moved_a_pending_connect_to_the_new_address);
	printf("l_tcp: %d failures\n", failures);
	return failures != 0;
}
