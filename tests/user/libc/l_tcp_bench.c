/* TCP over loopback against memcpy: bandwidth of a 4 MiB transfer in
 * 64 KiB writes between two processes, the round trip of one byte each way
 * with TCP_NODELAY, and a connection opened, accepted and closed.  Booted
 * under -icount shift=0, where the TSC counts guest instructions; figures
 * are printed, never asserted.  Each timed region is enclosed in marker
 * instructions (xchg %bx,%bx) for tools/zprof: window 1 is the bulk
 * transfer, 2 the round trips, 3 the connections.  The bulk transfer runs
 * again, outside the windows, with tcp_low_latency 1 (no copy straight
 * into the blocked reader) for comparison, with the share of the bytes the
 * receive path copied directly each time. */
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"
#include "lo_net.h"

enum { CHUNK = 65536, TOTAL = 4 << 20, TRIPS = 2000, CONNS = 200, K_SOL_TCP = 6, K_TCP_NODELAY = 1 };

static char out[CHUNK], in[CHUNK];

static uint64_t tsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

static void marker(void) { __asm__ volatile("xchg %%bx, %%bx" : : : "memory"); }

static int listener(unsigned short* port)
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = lo_addr(0);
	if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof(a)) || listen(l, 64))
		return -1;
	socklen_t len = sizeof(a);
	getsockname(l, (struct sockaddr*)&a, &len);
	*port = ntohs(a.sin_port);
	return l;
}

static int connect_to(unsigned short port)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = lo_addr(port);
	if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof(a)))
		return -1;
	return s;
}

/* A connected pair: client and accepted end. */
static int pair(int* c, int* s)
{
	unsigned short port;
	int l = listener(&port);
	if (l < 0)
		return -1;
	*c = connect_to(port);
	*s = accept(l, NULL, NULL);
	close(l);
	return *c >= 0 && *s >= 0 ? 0 : -1;
}

/* One TcpExt counter of /proc/net/netstat (0 when absent). */
static long tcpext(const char* name)
{
	static char text[8192];
	int fd = open("/proc/net/netstat", O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return 0;
	text[n] = 0;
	char* names = strstr(text, "TcpExt:");
	char* values = names ? strstr(names + 1, "TcpExt:") : NULL;
	if (!values)
		return 0;
	*strchr(names, '\n') = 0;
	char *ns, *vs;
	char* nt = strtok_r(names + 7, " ", &ns);
	char* vt = strtok_r(values + 7, " \n", &vs);
	for (; nt && vt; nt = strtok_r(NULL, " ", &ns), vt = strtok_r(NULL, " \n", &vs))
		if (!strcmp(nt, name))
			return atol(vt);
	return 0;
}

static void set_low_latency(const char* v)
{
	int fd = open("/proc/sys/net/ipv4/tcp_low_latency", O_WRONLY);
	if (fd >= 0) {
		if (write(fd, v, 1) != 1)
			printf("tcp_low_latency not set\n");
		close(fd);
	}
}

static long direct_bytes(void)
{
	return tcpext("TCPDirectCopyFromBacklog") + tcpext("TCPDirectCopyFromPrequeue");
}

/* TOTAL bytes in CHUNK writes from a child to this process; the
 * instructions taken, or a negative value on failure. */
static double bulk(int with_markers)
{
	int c, s;
	if (pair(&c, &s))
		return -1;
	if (with_markers)
		marker();
	uint64_t t0 = tsc();
	pid_t k = fork();
	if (k == 0) {
		close(s);
		for (long sent = 0; sent < TOTAL;) {
			long n = write(c, out, CHUNK);
			if (n <= 0)
				_exit(1);
			sent += n;
		}
		_exit(0);
	}
	close(c);
	long got = 0;
	for (long n; got < TOTAL && (n = read(s, in, CHUNK)) > 0;)
		got += n;
	waitpid(k, 0, 0);
	double t = (double)(tsc() - t0);
	if (with_markers)
		marker();
	close(s);
	return got == TOTAL ? t : -1;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	lo_up();
	memset(out, 'b', sizeof(out));
	uint64_t t0 = tsc();
	for (long done = 0; done < TOTAL; done += CHUNK) {
		memcpy(in, out, CHUNK);
		__asm__ volatile("" : : "r"(in) : "memory");
	}
	double copy = (double)(tsc() - t0);
	set_low_latency("0");
	long d0 = direct_bytes();
	double b = bulk(1);
	long direct = direct_bytes() - d0;
	CHECK_MSG(b > 0, "bulk transfer failed");
	printf("bench: 4 MiB in 64 KiB writes: memcpy %.2f, TCP over lo %.2f instructions per byte\n", copy / TOTAL,
		b / TOTAL);
	printf("bench: TCP over lo bandwidth: %.2f x memcpy\n", copy / b);
	printf("bench: TCP over lo, bytes copied straight into the blocked reader: %.1f%%\n", 100.0 * direct / TOTAL);
	int c, s;
	pid_t k;
	CHECK_MSG(pair(&c, &s) == 0, "pair %d", errno);
	int one = 1;
	setsockopt(c, K_SOL_TCP, K_TCP_NODELAY, &one, sizeof(one));
	setsockopt(s, K_SOL_TCP, K_TCP_NODELAY, &one, sizeof(one));
	char x = 'x';
	k = fork();
	if (k == 0) {
		for (int i = 0; i < TRIPS; i++)
			if (read(s, &x, 1) != 1 || write(s, &x, 1) != 1)
				_exit(1);
		_exit(0);
	}
	marker();
	t0 = tsc();
	int trips = 0;
	for (; trips < TRIPS; trips++)
		if (write(c, &x, 1) != 1 || read(c, &x, 1) != 1)
			break;
	double rt = (double)(tsc() - t0) / TRIPS;
	marker();
	waitpid(k, 0, 0);
	close(c);
	close(s);
	CHECK_MSG(trips == TRIPS, "round trips %d", trips);
	printf("bench: 1-byte TCP_NODELAY round trip over lo: %.0f guest instructions\n", rt);

	unsigned short port;
	int l = listener(&port);
	CHECK_MSG(l >= 0, "listener %d", errno);
	marker();
	t0 = tsc();
	int made = 0;
	for (; made < CONNS; made++) {
		int cc = connect_to(port);
		int ss = accept(l, NULL, NULL);
		if (cc < 0 || ss < 0)
			break;
		close(cc);
		close(ss);
	}
	double conn = (double)(tsc() - t0) / CONNS;
	marker();
	close(l);
	CHECK_MSG(made == CONNS, "connections %d errno %d", made, errno);
	printf("bench: TCP connect + accept + close over lo: %.0f guest instructions each\n", conn);
	set_low_latency("1");
	d0 = direct_bytes();
	b = bulk(0);
	direct = direct_bytes() - d0;
	set_low_latency("0");
	CHECK_MSG(b > 0, "bulk transfer with tcp_low_latency 1 failed");
	printf("bench: TCP over lo bandwidth with tcp_low_latency 1: %.2f x memcpy, %.1f%% copied directly\n",
		copy / b, 100.0 * direct / TOTAL);
	printf("l_tcp_bench: %s\n", failures ? "failed" : "done");
	return failures ? 1 : 0;
}
