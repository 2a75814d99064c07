/* /proc/net/tcp with far more than a page of lines: 100 listeners, 100
 * connections over lo (both ends listed) and 100 time-wait socks.  The
 * listing read with 1-, 100-, 4096- and 64 KiB-byte reads is the same each
 * time (but for the timer columns, which tick), every line is 150 bytes,
 * the index column counts 0, 1, 2 ... without gaps, no sock is listed
 * twice, and the counts per state match the socks made. */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "probe_check.h"
#include "lo_net.h"

enum { N = 100, LINE = 150, MAXLINES = 2048 };

static char listing[MAXLINES * LINE + 1];

/* The file read with reads of at most chunk bytes: its length or -errno. */
static int read_with(int chunk)
{
	int fd = open("/proc/net/tcp", O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	while (n < (int)sizeof(listing) - 1) {
		int want = chunk < (int)sizeof(listing) - 1 - n ? chunk : (int)sizeof(listing) - 1 - n;
		r = read(fd, listing + n, want);
		if (r <= 0)
			break;
		n += r;
	}
	int err = r < 0 ? -errno : 0;
	close(fd);
	listing[n] = 0;
	return err ? err : n;
}

struct entry {
	char key[40];            /* local address, remote address, state */
};

static int cmp_entry(const void* a, const void* b) { return strcmp(((const struct entry*)a)->key, ((const struct entry*)b)->key); }

/* Checks the shape of the listing in `listing` (n bytes) and fills the
 * sorted keys; returns the number of entries, -1 when malformed. */
static int parse(int n, struct entry* e, int counts[16], int chunk)
{
	memset(counts, 0, 16 * sizeof(int));
	if (n % LINE) {
		CHECK_MSG(0, "%d-byte reads: %d bytes, not whole lines", chunk, n);
		return -1;
	}
	int lines = n / LINE;
	CHECK_MSG(strncmp(listing, "  sl  local_address", 19) == 0, "%d-byte reads: no header", chunk);
	for (int i = 1; i < lines; i++) {
		char* l = listing + i * LINE;
		if (l[LINE - 1] != '\n') {
			CHECK_MSG(0, "%d-byte reads: line %d not %d bytes", chunk, i, LINE);
			return -1;
		}
		int sl;
		char local[16], rem[16];
		unsigned st;
		if (sscanf(l, "%d: %15s %15s %x", &sl, local, rem, &st) != 4 || sl != i - 1 || st >= 16) {
			CHECK_MSG(0, "%d-byte reads: line %d: %.60s", chunk, i, l);
			return -1;
		}
		snprintf(e[i - 1].key, sizeof(e[i - 1].key), "%s %s %02X", local, rem, st);
		counts[st]++;
	}
	qsort(e, lines - 1, sizeof(*e), cmp_entry);
	for (int i = 1; i < lines - 1; i++)
		CHECK_MSG(strcmp(e[i - 1].key, e[i].key) != 0, "%d-byte reads: listed twice: %s", chunk, e[i].key);
	return lines - 1;
}

static struct entry base[MAXLINES], other[MAXLINES];

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	lo_up();
	int listeners[N], clients[N], servers[N];
	struct sockaddr_in a;
	socklen_t len;
	for (int i = 0; i < N; i++) {
		listeners[i] = socket(AF_INET, SOCK_STREAM, 0);
		a = lo_addr(0);
		CHECK_MSG(bind(listeners[i], (struct sockaddr*)&a, sizeof(a)) == 0 && listen(listeners[i], 8) == 0,
			"listener %d: %d", i, errno);
	}
	/* Connections: the first listener's port. */
	len = sizeof(a);
	getsockname(listeners[0], (struct sockaddr*)&a, &len);
	for (int i = 0; i < N; i++) {
		clients[i] = socket(AF_INET, SOCK_STREAM, 0);
		CHECK_MSG(connect(clients[i], (struct sockaddr*)&a, sizeof(a)) == 0, "connect %d: %d", i, errno);
		servers[i] = accept(listeners[0], NULL, NULL);
		CHECK_MSG(servers[i] >= 0, "accept %d: %d", i, errno);
	}
	/* Time-wait socks: the client closes first. */
	getsockname(listeners[1], (struct sockaddr*)&a, &len);
	for (int i = 0; i < N; i++) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		CHECK_MSG(connect(s, (struct sockaddr*)&a, sizeof(a)) == 0, "connect %d: %d", i, errno);
		int t = accept(listeners[1], NULL, NULL);
		close(s);
		char c;
		CHECK_MSG(read(t, &c, 1) == 0, "no end of file on %d", i);
		close(t);
	}
	/* The last closes finish in soft-interrupt work. */
	int counts[16], n = 0;
	for (int tries = 0; tries < 50; tries++) {
		n = parse(read_with(1 << 16), base, counts, 1 << 16);
		if (counts[6] >= N)
			break;
		usleep(100000);
	}
	printf("tcp_proc: %d entries: %d listening, %d established, %d time-wait\n", n, counts[10], counts[1], counts[6]);
	CHECK_MSG(counts[10] == N && counts[1] == 2 * N && counts[6] == N, "listed %d listening, %d established, %d time-wait",
		counts[10], counts[1], counts[6]);
	CHECK_MSG(n * LINE > 4 * 4096, "only %d entries", n);
	static const int chunks[] = { 1, 100, 4096, 1 << 16 };
	for (unsigned c = 0; c < sizeof(chunks) / sizeof(chunks[0]); c++) {
		int oc[16];
		int m = parse(read_with(chunks[c]), other, oc, chunks[c]);
		CHECK_MSG(m == n, "%d-byte reads: %d entries, %d in one read", chunks[c], m, n);
		for (int i = 0; i < m && i < n; i++) {
			if (strcmp(base[i].key, other[i].key)) {
				CHECK_MSG(0, "%d-byte reads: %s where one read had %s", chunks[c], other[i].key, base[i].key);
				break;
			}
		}
	}
	/* A read at an offset in the middle of a line goes on from there. */
	int fd = open("/proc/net/tcp", O_RDONLY);
	char part[2 * LINE];
	CHECK_MSG(lseek(fd, 7 * LINE + 3, SEEK_SET) == 7 * LINE + 3 && read(fd, part, LINE) == LINE && part[LINE - 4] == '\n',
		"seek into line 7");
	close(fd);
	for (int i = 0; i < N; i++) {
		close(clients[i]);
		close(servers[i]);
		close(listeners[i]);
	}
	printf("l_tcp_proc: %s\n", failures ? "failed" : "done");
	return failures ? 1 : 0;
}
