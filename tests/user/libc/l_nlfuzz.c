/* Seeded random netlink messages (lengths, flags, types, generic headers
 * and truncated attributes) to every netlink protocol, as root and as uid
 * 1000, for the given seconds; replies are drained as they come.
 * Afterwards the sockets in use, the netlink socks and the socket-buffer
 * descriptors in use are back where they were.
 *
 *   l_nlfuzz SECONDS SEED */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "probe_check.h"

typedef unsigned socklen_t;
struct sockaddr;
int socket(int, int, int);
long sendto(int, const void*, unsigned long, int, const struct sockaddr*, socklen_t);
long recvfrom(int, void*, unsigned long, int, struct sockaddr*, socklen_t*);
int setsockopt(int, int, int, const void*, socklen_t);
int mount(const char*, const char*, const char*, unsigned long, const void*);

enum { AF_NETLINK = 16, SOCK_RAW = 3, MSG_DONTWAIT = 0x40 };



static int sockets_used(void)
{
	int n = -1;
	if (slurp("/proc/net/sockstat") > 0)
		sscanf(buf, "sockets: used %d", &n);
	return n;
}

static int netlink_socks(void)
{
	int n = 0;
	if (slurp("/proc/net/netlink") < 0)
		return -1;
	for (char* p = buf; *p; p++)
		n += *p == '\n';
	return n - 1;
}

/* Objects in use of a slab cache (the active column: per-cpu caches included). */
static long slab_active(const char* name)
{
	if (slurp("/proc/slabinfo") < 0)
		return -1;
	char* p = strstr(buf, name);
	long active = -1;
	if (p)
		sscanf(p + strlen(name), "%ld", &active);
	return active;
}

static unsigned rng;
static unsigned rnd(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}

static int random_message(unsigned char* m)
{
	int len = 16 + rnd() % 240;
	for (int i = 0; i < len; i++)
		m[i] = rnd();
	unsigned* h = (unsigned*)m;
	unsigned short* hs = (unsigned short*)m;
	/* The header's length: right, short, long or absurd. */
	switch (rnd() % 4) {
	case 0: h[0] = len; break;
	case 1: h[0] = rnd() % 20; break;
	case 2: h[0] = len + rnd() % 64; break;
	default: h[0] = rnd(); break;
	}
	/* Types near the control types and generic netlink's controller. */
	static const unsigned short types[] = { 1, 2, 3, 4, 15, 16, 17, 18, 0x3ff };
	hs[2] = rnd() % 3 ? types[rnd() % 9] : rnd();
	hs[3] = rnd() % 2 ? 1 | (rnd() & 0x70f) : rnd();
	/* A generic header with commands near the controller's. */
	m[16] = rnd() % 10;
	m[17] = rnd() % 3;
	/* Attributes with lengths that fit, truncate or overrun. */
	int off = 20;
	while (off + 4 <= len && rnd() % 4) {
		unsigned short* a = (unsigned short*)(m + off);
		int alen = rnd() % 3 ? 4 + rnd() % 24 : rnd() % 0x10000;
		a[0] = alen;
		a[1] = rnd() % 3 ? rnd() % 9 : rnd();
		if (a[1] == 2 && rnd() % 2 && off + 4 + 7 <= len)
			memcpy(m + off + 4, "nlctrl", 7);
		off += (alen + 3) & ~3;
		if (alen > 256)
			break;
	}
	/* Sometimes a few messages in one datagram. */
	if (rnd() % 8 == 0 && h[0] < (unsigned)len / 2)
		h[0] = 16 + rnd() % 8;
	return len;
}

static void fuzz(int seconds, unsigned seed)
{
	rng = seed ? seed : 1;
	int s[32];
	for (int p = 0; p < 32; p++) {
		s[p] = socket(AF_NETLINK, SOCK_RAW, p);
		int big = 1 << 16;
		if (s[p] >= 0)
			setsockopt(s[p], 1, 8, &big, sizeof(big));
	}
	/* The monotonic clock: this C library's time() uses a clock id the
	 * system does not have. */
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	time_t end = now.tv_sec + seconds;
	long sent = 0;
	unsigned char m[256];
	struct { unsigned short f, pad; unsigned pid, groups; } to = { AF_NETLINK, 0, 0, 0 };
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec >= end)
			break;
		for (int i = 0; i < 200; i++) {
			int p = rnd() % 32;
			if (s[p] < 0)
				continue;
			int len = random_message(m);
			to.pid = rnd() % 8 ? 0 : rnd();
			to.groups = rnd() % 16 ? 0 : rnd();
			(void)sendto(s[p], m, len, MSG_DONTWAIT, (struct sockaddr*)&to, sizeof(to));
			sent++;
			while (recvfrom(s[p], buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL) >= 0 || errno == ENOBUFS)
				;
		}
	}
	for (int p = 0; p < 32; p++)
		if (s[p] >= 0)
			close(s[p]);
	printf("l_nlfuzz: uid %d sent %ld messages\n", getuid(), sent);
}

int main(int argc, char** argv)
{
	int seconds = argc > 1 ? atoi(argv[1]) : 5;
	unsigned seed = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 0) : 20261227;
	printf("l_nlfuzz: %d s, seed %u\n", seconds, seed);
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	int used = sockets_used(), socks = netlink_socks();
	long skb0 = slab_active("skbuff_head_cache");
	fuzz(seconds / 2 ? seconds / 2 : 1, seed);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		fuzz(seconds / 2 ? seconds / 2 : 1, seed ^ 0x9e3779b9);
		_exit(0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user run: %#x", status);
	CHECK_MSG(sockets_used() == used, "sockets used %d, at the start %d", sockets_used(), used);
	CHECK_MSG(netlink_socks() == socks, "netlink socks %d, at the start %d", netlink_socks(), socks);
	/* Descriptors cached per processor count as active: allow the array. */
	long skb1 = slab_active("skbuff_head_cache");
	CHECK_MSG(skb1 >= 0 && skb1 <= skb0 + 256, "skbuff_head_cache %ld, at the start %ld", skb1, skb0);
	printf("l_nlfuzz: %d failures\n", failures);
	return failures != 0;
}
