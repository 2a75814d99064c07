/* TCP through a lossy link to the host's own stack (tests/host/tcp-loss-test):
 * eth0 is 10.0.6.2/24, the host 10.0.6.1 listens on 5001, and the host's
 * relay between the tap and QEMU drops, duplicates and reorders segments.
 * One connection carries "tcp_loss=N" bytes (from the kernel command line)
 * each way at once: a child writes the pattern and half-closes, the parent
 * reads to end of file and checks every byte.  The counters of
 * /proc/net/snmp and /proc/net/netstat are printed before and after
 * ("loss-before:", "loss-after:" lines); the host judges their growth and
 * what it received.  With "tcp_loss_serve" on the command line this guest
 * is the other end instead, 10.0.6.1 listening on 5001, for a second
 * guest across the relay (both ends then ours). */
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"
#include "eth0_config.h"
#include "lo_net.h"

enum { HOST_PORT = 5001, CHUNK = 16384, K_SOL_TCP = 6, K_TCP_INFO = 11, K_TCP_CLOSE = 7 };

/* The byte at offset i of either direction's stream; the host makes the
 * same (a period of 64 KiB). */
static unsigned char pattern(long i) { return (unsigned char)((i * 7 + (i >> 8)) & 0xff); }

static void print_counters(const char* tag)
{
	static const char* const files[] = { "/proc/net/snmp", "/proc/net/netstat" };
	for (unsigned f = 0; f < sizeof(files) / sizeof(files[0]); f++) {
		CHECK_MSG(slurp(files[f]) > 0, "%s unreadable", files[f]);
		for (char* line = strtok(buf, "\n"); line; line = strtok(NULL, "\n"))
			if (!strncmp(line, "Tcp:", 4) || !strncmp(line, "TcpExt:", 7))
				printf("%s %s\n", tag, line);
	}
	fflush(stdout);
}

static long wanted_bytes(void)
{
	if (slurp("/proc/cmdline") <= 0)
		return -1;
	char* p = strstr(buf, "tcp_loss=");
	return p ? atol(p + 9) : -1;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	long total = wanted_bytes();
	CHECK_MSG(total > 0, "no tcp_loss= on the command line");
	if (total <= 0)
		return 1;
	/* buf still holds the command line. */
	int serve = strstr(buf, "tcp_loss_serve") != NULL;
	char* probing = strstr(buf, "tcp_loss_mtu_probing=");
	if (probing) {
		/* A path that drops big frames silently: learn its MTU by probing. */
		char v = probing[21];
		int fd = open("/proc/sys/net/ipv4/tcp_mtu_probing", O_WRONLY);
		CHECK_MSG(fd >= 0 && write(fd, &v, 1) == 1, "tcp_mtu_probing %c: %d", v, errno);
		close(fd);
	}
	eth0_configure(serve ? "10.0.6.1" : "10.0.6.2", NULL);
	lo_up();
	print_counters("loss-before:");
	int s = -1;
	if (serve) {
		int l = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in me = sin_of("10.0.6.1", HOST_PORT);
		CHECK_MSG(l >= 0 && bind(l, (struct sockaddr*)&me, sizeof(me)) == 0 && listen(l, 1) == 0, "listen %d", errno);
		s = accept(l, NULL, NULL);
		CHECK_MSG(s >= 0, "accept %d", errno);
		close(l);
		if (s < 0)
			return 1;
	} else {
		struct sockaddr_in peer = sin_of("10.0.6.1", HOST_PORT);
		int r = -1;
		/* The listener may come up a moment after this guest. */
		for (int tries = 0; tries < 100; tries++) {
			s = socket(AF_INET, SOCK_STREAM, 0);
			if ((r = connect(s, (struct sockaddr*)&peer, sizeof(peer))) == 0)
				break;
			close(s);
			sleep(1);
		}
		CHECK_MSG(r == 0, "connect %d", errno);
		if (r)
			return 1;
	}
	pid_t k = fork();
	if (k == 0) {
		static unsigned char out[CHUNK];
		for (long sent = 0; sent < total;) {
			long n = total - sent < CHUNK ? total - sent : CHUNK;
			for (long i = 0; i < n; i++)
				out[i] = pattern(sent + i);
			long w = write(s, out, n);
			if (w <= 0)
				_exit(1);
			sent += w;
		}
		shutdown(s, SHUT_WR);
		_exit(0);
	}
	static unsigned char in[CHUNK];
	long got = 0, bad_at = -1;
	for (long n; (n = read(s, in, sizeof(in))) > 0; got += n)
		for (long i = 0; i < n && bad_at < 0; i++)
			if (in[i] != pattern(got + i))
				bad_at = got + i;
	int st = 0;
	waitpid(k, &st, 0);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the writer ended with status %#x", st);
	CHECK_MSG(got == total && bad_at < 0, "received %ld of %ld bytes, first wrong byte at %ld", got, total, bad_at);
	printf("loss: received %ld bytes, %s\n", got, bad_at < 0 ? "all equal to the pattern" : "wrong bytes");
	/* Powering off with our end of file not yet acknowledged would cut
	 * the host's stream short: wait until both ends of file are
	 * acknowledged (the connection has gone to time-wait, leaving this
	 * socket closed without an error); retransmissions may take a while. */
	unsigned char info[104];
	int state = -1, err = -1;
	for (int tries = 0; tries < 1200; tries++) {
		socklen_t len = sizeof(info);
		if (getsockopt(s, K_SOL_TCP, K_TCP_INFO, info, &len) != 0)
			break;
		state = info[0];
		if (state == K_TCP_CLOSE)
			break;
		usleep(100000);
	}
	socklen_t elen = sizeof(err);
	getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen);
	CHECK_MSG(state == K_TCP_CLOSE && err == 0, "the connection ended in state %d with error %d", state, err);
	close(s);
	print_counters("loss-after:");
	printf("l_tcp_loss: %s\n", failures ? "failed" : "done");
	return failures ? 1 : 0;
}
