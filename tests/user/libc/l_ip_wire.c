/* IPv4 against a host wire peer (tests/host/ip-wire-test) that builds every
 * frame itself: eth0 is 10.0.5.2/24 facing the peer's station 10.0.5.1;
 * a second device, when QEMU gives one, faces the peer's second wire
 * (the peer configures it).  This program is the peer's hands in the
 * guest: it serves requests on UDP port 7009 of eth0, one datagram each,
 * "ID WORD ARGS":
 *   sh CMDLINE              runs CMDLINE with busybox sh, answers the exit
 *                           status and what it printed;
 *   udp SRC DST PORT N WAIT sends N 16-byte datagrams from SRC (0.0.0.0:
 *                           any) to DST:PORT on one connected socket, then
 *                           waits up to WAIT seconds for an error on it
 *                           (IP_RECVERR is on, so that soft errors such as
 *                           host unreachable are reported too) and answers
 *                           "sent N err E" (E the errno, 0 none);
 *   quit                    answers and ends the run.
 * Each answer goes back to the asker as datagrams "ID PART LAST\n" plus up
 * to 1200 bytes, so that none is fragmented.  The program fails only when
 * its own calls fail; what the stack did is judged by the peer. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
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

enum { CONTROL_PORT = 7009, CHUNK = 1200 };

static char out[60000];

static void answer(int s, const struct sockaddr_in* to, const char* id, const char* text, int len)
{
	int part = 0, at = 0;
	do {
		char d[CHUNK + 64];
		int n = len - at > CHUNK ? CHUNK : len - at;
		int h = snprintf(d, 64, "%s %d %d\n", id, part, at + n >= len);
		memcpy(d + h, text + at, n);
		CHECK_MSG(sendto(s, d, h + n, 0, (const struct sockaddr*)to, sizeof(*to)) == h + n, "answer %d", errno);
		at += n;
		part++;
	} while (at < len);
}

/* CMDLINE's exit status and output in out. */
static int run_sh(const char* cmd)
{
	int p[2];
	CHECK_MSG(pipe(p) == 0, "pipe %d", errno);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[0]);
		close(p[1]);
		execl("/bin/sh", "sh", "-c", cmd, (char*)0);
		_exit(127);
	}
	close(p[1]);
	int n = snprintf(out, sizeof(out), "rc ?\n"), r;
	while (n < (int)sizeof(out) - 1 && (r = read(p[0], out + n, sizeof(out) - 1 - n)) > 0)
		n += r;
	close(p[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	char rc[16];
	int h = snprintf(rc, sizeof(rc), "rc %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
	/* The status goes first: shift the output behind it. */
	memmove(out + h, out + 5, n - 5);
	memcpy(out, rc, h);
	return n - 5 + h;
}

static int run_udp(const char* args)
{
	char src[32], dst[32];
	unsigned port, n, wait_s;
	if (sscanf(args, "%31s %31s %u %u %u", src, dst, &port, &n, &wait_s) != 5)
		return snprintf(out, sizeof(out), "bad udp request\n");
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_RECVERR, &one, sizeof(one)) == 0, "IP_RECVERR %d", errno);
	struct sockaddr_in a = sin_of(src, 0);
	if (bind(s, (struct sockaddr*)&a, sizeof(a)) < 0) {
		int e = errno;
		close(s);
		return snprintf(out, sizeof(out), "sent 0 err %d\n", e);
	}
	a = sin_of(dst, (unsigned short)port);
	unsigned sent = 0;
	int err = 0;
	if (connect(s, (struct sockaddr*)&a, sizeof(a)) < 0)
		err = errno;
	for (; !err && sent < n; sent++)
		if (send(s, "0123456789abcdef", 16, 0) != 16)
			err = errno;
	if (!err && wait_s) {
		struct pollfd pf = { .fd = s, .events = POLLIN };
		if (poll(&pf, 1, (int)wait_s * 1000) > 0) {
			char b[64];
			if (recv(s, b, sizeof(b), MSG_DONTWAIT) < 0)
				err = errno;
		}
	}
	close(s);
	return snprintf(out, sizeof(out), "sent %u err %d\n", sent, err);
}

int main(void)
{
	mkdir("/proc", 0755);
	mount("proc", "/proc", "proc", 0, 0);
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	mkdir("/tmp", 0755);
	lo_up();
	eth0_configure("10.0.5.2", NULL);
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a = sin_of("10.0.5.2", CONTROL_PORT);
	CHECK_MSG(bind(s, (struct sockaddr*)&a, sizeof(a)) == 0, "bind %d", errno);
	printf("ip-wire: ready\n");
	fflush(stdout);
	for (;;) {
		static char req[4096];
		struct sockaddr_in from;
		socklen_t fl = sizeof(from);
		int n = (int)recvfrom(s, req, sizeof(req) - 1, 0, (struct sockaddr*)&from, &fl);
		if (n < 0) {
			CHECK_MSG(errno == EINTR, "recvfrom %d", errno);
			continue;
		}
		req[n] = 0;
		char id[32], word[16];
		int off = 0;
		if (sscanf(req, "%31s %15s %n", id, word, &off) < 2)
			continue;
		const char* rest = req + off;
		int len;
		if (!strcmp(word, "sh"))
			len = run_sh(rest);
		else if (!strcmp(word, "udp"))
			len = run_udp(rest);
		else if (!strcmp(word, "quit")) {
			answer(s, &from, id, "bye\n", 4);
			break;
		} else
			len = snprintf(out, sizeof(out), "unknown request %s\n", word);
		answer(s, &from, id, out, len);
	}
	close(s);
	return failures ? 1 : 0;
}
