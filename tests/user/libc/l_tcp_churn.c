/* 1000 TCP connections over lo opened, accepted and closed (the client
 * closes first, so each leaves one time-wait sock), then the time-wait
 * socks waited out: all 1000 are there at once (they land in one slot of
 * the death row, whose kill takes 100 at a time and passes the rest to a
 * work item), none goes before the calendar allows (60 s, less at most
 * one 7.5 s slot), all go, and the TCP counts of /proc/net/sockstat and
 * the TCP caches of /proc/slabinfo are back at their start (a cache may
 * keep up to one per-processor array of free objects). */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include "probe_check.h"
#include "lo_net.h"

enum { CONNS = 1000 };

struct tcp_counts {
	int inuse, orphan, tw, alloc;
};

static int tcp_counts(struct tcp_counts* c)
{
	if (slurp("/proc/net/sockstat") <= 0)
		return -1;
	char* line = strstr(buf, "TCP: ");
	return line && sscanf(line, "TCP: inuse %d orphan %d tw %d alloc %d", &c->inuse, &c->orphan, &c->tw,
			       &c->alloc) == 4 ? 0 : -1;
}

static const char* const caches[] = { "TCP", "tw_sock_TCP", "tcp_bind_bucket", "request_sock_TCP" };
enum { NCACHES = sizeof(caches) / sizeof(caches[0]) };

/* Active objects of a cache and its per-processor array limit. */
static int slab_active(const char* name, long* active, long* limit)
{
	if (slurp("/proc/slabinfo") <= 0)
		return -1;
	for (char* line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
		char n[64];
		long a, num, size, per, pages, lim;
		if (sscanf(line, "%63s %ld %ld %ld %ld %ld : tunables %ld", n, &a, &num, &size, &per, &pages, &lim) == 7 &&
		    !strcmp(n, name)) {
			*active = a;
			*limit = lim;
			return 0;
		}
	}
	return -1;
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	lo_up();
	struct tcp_counts base, c;
	CHECK_MSG(tcp_counts(&base) == 0, "no TCP line in /proc/net/sockstat");
	long slab0[NCACHES], limit[NCACHES];
	for (int i = 0; i < NCACHES; i++)
		CHECK_MSG(slab_active(caches[i], &slab0[i], &limit[i]) == 0, "no cache %s in /proc/slabinfo", caches[i]);

	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = lo_addr(0);
	CHECK_MSG(bind(l, (struct sockaddr*)&a, sizeof(a)) == 0 && listen(l, 64) == 0, "listener %d", errno);
	socklen_t len = sizeof(a);
	getsockname(l, (struct sockaddr*)&a, &len);
	/* Every time-wait sock starts after this. */
	double t0 = now();
	int made = 0;
	for (; made < CONNS; made++) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof(a)))
			break;
		int t = accept(l, NULL, NULL);
		if (t < 0)
			break;
		close(s);
		close(t);
	}
	CHECK_MSG(made == CONNS, "%d connections made, errno %d", made, errno);
	/* The last closes finish in softirq work after the calls returned. */
	for (int tries = 0; tries < 100; tries++) {
		if (tcp_counts(&c) == 0 && c.tw == base.tw + CONNS && c.inuse == base.inuse + 1)
			break;
		usleep(100000);
	}
	CHECK_MSG(c.tw == base.tw + CONNS && c.inuse == base.inuse + 1 && c.orphan == base.orphan,
		"after the closes: inuse %d orphan %d tw %d (start %d %d %d)", c.inuse, c.orphan, c.tw, base.inuse,
		base.orphan, base.tw);
	double first = -1, all = -1;
	close(l);
	while (now() - t0 < 180) {
		if (tcp_counts(&c) != 0)
			break;
		if (first < 0 && c.tw < base.tw + CONNS)
			first = now() - t0;
		if (c.tw == base.tw) {
			all = now() - t0;
			break;
		}
		usleep(250000);
	}
	printf("churn: from the first connection, the first time-wait sock reaped after %.1f s, all %d after %.1f s\n",
		first, CONNS, all);
	CHECK_MSG(first >= 52, "a time-wait sock went after %.1f s", first);
	CHECK_MSG(all >= 0, "time-wait socks left after 180 s: %d", c.tw - base.tw);
	CHECK_MSG(tcp_counts(&c) == 0 && c.inuse == base.inuse && c.orphan == base.orphan && c.alloc == base.alloc,
		"at the end: inuse %d orphan %d alloc %d (start %d %d %d)", c.inuse, c.orphan, c.alloc, base.inuse,
		base.orphan, base.alloc);
	for (int i = 0; i < NCACHES; i++) {
		long act, lim;
		CHECK_MSG(slab_active(caches[i], &act, &lim) == 0 && act <= slab0[i] + limit[i],
			"cache %s: %ld active objects, %ld at the start (array limit %ld)", caches[i], act, slab0[i],
			limit[i]);
	}
	printf("l_tcp_churn: %s\n", failures ? "failed" : "done");
	return failures ? 1 : 0;
}
