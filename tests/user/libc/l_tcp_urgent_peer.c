/* Urgent data and the half-close against a host python peer over the
 * PCnet32 device and QEMU's user network (tests/host/tcp-urgent-peer-test).
 * One connection to 10.0.2.2:PORT per case, in the host's order:
 *   urgent   the host sends "xy" and 'V' out of band: the guest's read
 *            stops at the mark, SIOCATMARK says so, the urgent byte comes
 *            only by MSG_OOB; the guest sends "ab", 'U' out of band, "cd"
 *            and half-closes; the host sends "zw" and closes.  The host
 *            waits for the guest before sending past its urgent byte: the
 *            user network places the urgent pointer after the last byte
 *            it has read from the host, not after the urgent one;
 *   inline   the same with SO_OOBINLINE on both ends: the urgent byte sits
 *            in the stream at the mark and MSG_OOB refuses;
 *   halfclose the guest sends a request and shuts down its sending side;
 *            the host sends 32 KiB before and 32 KiB after it saw that end
 *            of file, then closes: all 64 KiB arrive, then end of file;
 *            writing after the shutdown fails with EPIPE. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "eth0_config.h"

enum { K_SIOCINQ = 0x541b, K_SIOCATMARK = 0x8905, HALF = 32768 };

static unsigned short host_port;

static int peer_port(void)
{
	if (slurp("/proc/cmdline") <= 0)
		return -1;
	char* p = strstr(buf, "tcp_urgent_peer=");
	return p ? atoi(p + 16) : -1;
}

static int dial(int oobinline)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	if (s < 0)
		return -1;
	int one = 1;
	if (oobinline)
		CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one)) == 0, "SO_OOBINLINE %d", errno);
	struct sockaddr_in a = sin_of("10.0.2.2", host_port);
	if (connect(s, (struct sockaddr*)&a, sizeof(a)) != 0) {
		CHECK_MSG(0, "connect to the host: %d", errno);
		close(s);
		return -1;
	}
	return s;
}

/* Waits (bounded, generously) until at least n bytes are queued to read, so
 * that the checks below see the whole of what the host sent. */
static int wait_queued(int s, int n)
{
	for (int i = 0; i < 3000; i++) {
		int q = 0;
		if (ioctl(s, K_SIOCINQ, &q) != 0)
			return -errno;
		if (q >= n)
			return q;
		struct pollfd p = { s, POLLIN, 0 };
		poll(&p, 1, 10);
	}
	return -ETIMEDOUT;
}

/* Reads until end of file: the byte count, or -1 on an error. */
static int read_to_eof(int s, char* r, int size)
{
	int total = 0;
	ssize_t n = 0;
	while (total < size && (n = read(s, r + total, size - total)) > 0)
		total += (int)n;
	return n < 0 ? -1 : total;
}

static int at_mark(int s)
{
	int m = -1;
	CHECK_MSG(ioctl(s, K_SIOCATMARK, &m) == 0, "SIOCATMARK %d", errno);
	return m;
}

static void send_urgent(int s, const char* before, char urgent, const char* after)
{
	CHECK_MSG(write(s, before, 2) == 2, "write before %d", errno);
	CHECK_MSG(send(s, &urgent, 1, MSG_OOB) == 1, "send MSG_OOB %d", errno);
	CHECK_MSG(write(s, after, 2) == 2, "write after %d", errno);
	CHECK_MSG(shutdown(s, SHUT_WR) == 0, "shutdown %d", errno);
}

static void case_urgent(void)
{
	int s = dial(0);
	if (s < 0)
		return;
	struct pollfd p = { s, POLLPRI, 0 };
	CHECK_MSG(poll(&p, 1, 30000) == 1 && (p.revents & POLLPRI), "POLLPRI for the host's urgent byte %x", p.revents);
	/* Out of band, the queue counts only the bytes before the mark. */
	CHECK_MSG(wait_queued(s, 2) >= 2, "the host's data queued");
	CHECK_MSG(at_mark(s) == 0, "not at the mark before reading");
	char r[16];
	CHECK_MSG(read(s, r, sizeof(r)) == 2 && !memcmp(r, "xy", 2), "read stops at the mark");
	CHECK_MSG(at_mark(s) == 1, "at the mark after the data before it");
	CHECK_MSG(recv(s, r, 1, MSG_OOB) == 1 && r[0] == 'V', "the urgent byte out of band: %c", r[0]);
	CHECK_MSG(recv(s, r, 1, MSG_OOB) < 0 && errno == EINVAL, "the urgent byte read twice: %d", errno);
	send_urgent(s, "ab", 'U', "cd");
	int n = read_to_eof(s, r, sizeof(r));
	CHECK_MSG(n == 2 && !memcmp(r, "zw", 2), "data after the mark, then end of file, without the urgent byte: %d", n);
	close(s);
}

static void case_inline(void)
{
	int s = dial(1);
	if (s < 0)
		return;
	/* Inline, the urgent byte is counted in the stream. */
	CHECK_MSG(wait_queued(s, 3) >= 3, "the host's data queued");
	char r[16];
	CHECK_MSG(read(s, r, sizeof(r)) == 2 && !memcmp(r, "56", 2), "read stops at the mark");
	CHECK_MSG(at_mark(s) == 1, "at the mark");
	CHECK_MSG(recv(s, r, 1, MSG_OOB | MSG_DONTWAIT) < 0 && errno == EINVAL, "MSG_OOB with SO_OOBINLINE: %d", errno);
	ssize_t n = read(s, r, 1);
	CHECK_MSG(n == 1 && r[0] == '#', "the urgent byte in the stream at the mark: %zd", n);
	CHECK_MSG(at_mark(s) == 0, "past the mark");
	send_urgent(s, "12", '!', "34");
	n = read_to_eof(s, r, sizeof(r));
	CHECK_MSG(n == 2 && !memcmp(r, "78", 2), "data after the mark, then end of file: %zd", n);
	close(s);
}

static void case_halfclose(void)
{
	int s = dial(0);
	if (s < 0)
		return;
	CHECK_MSG(write(s, "request\n", 8) == 8, "request %d", errno);
	CHECK_MSG(shutdown(s, SHUT_WR) == 0, "shutdown %d", errno);
	CHECK_MSG(write(s, "x", 1) < 0 && errno == EPIPE, "write after SHUT_WR: %d", errno);
	static unsigned char got[2 * HALF + 1];
	int total = 0;
	ssize_t n;
	while (total < (int)sizeof(got) && (n = read(s, got + total, sizeof(got) - total)) > 0)
		total += (int)n;
	CHECK_MSG(total == 2 * HALF, "bytes from the host after the half-close: %d", total);
	int bad = -1;
	for (int i = 0; i < total && bad < 0; i++)
		if (got[i] != (unsigned char)((i * 7 + (i >= HALF)) % 251))
			bad = i;
	CHECK_MSG(bad < 0, "byte %d differs", bad);
	CHECK_MSG(read(s, got, 1) == 0, "end of file stays");
	close(s);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	signal(SIGPIPE, SIG_IGN);
	int port = peer_port();
	CHECK_MSG(port > 0, "no tcp_urgent_peer= on the command line");
	if (port <= 0)
		return 1;
	host_port = (unsigned short)port;
	configure();
	static const struct {
		const char* name;
		void (*run)(void);
	} cases[] = { { "urgent", case_urgent }, { "inline", case_inline }, { "halfclose", case_halfclose } };
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int before = failures;
		cases[i].run();
		printf("l_tcp_urgent_peer: %s %s\n", cases[i].name, failures == before ? "ok" : "FAILED");
	}
	printf("l_tcp_urgent_peer: %d failures\n", failures);
	return failures != 0;
}
