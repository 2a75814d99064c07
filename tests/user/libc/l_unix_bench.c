/* Unix stream sockets against pipes and memcpy: bandwidth of a 4 MiB
 * transfer in 64 KiB writes between two processes, and the round trip of
 * one byte each way.  Booted under -icount shift=0, where the TSC counts
 * guest instructions; figures are printed, never asserted. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "unix_abi.h"

enum { CHUNK = 65536, TOTAL = 4 << 20, TRIPS = 2000 };

static char buf[CHUNK], dst[CHUNK];

static uint64_t tsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

/* Instructions to move TOTAL bytes from a child writing wfd to us reading rfd. */
static double transfer(int rfd, int wfd, int closefd)
{
	uint64_t t0 = tsc();
	pid_t c = fork();
	if (c == 0) {
		close(closefd);
		for (long sent = 0; sent < TOTAL;) {
			long n = write(wfd, buf, CHUNK);
			if (n <= 0)
				_exit(1);
			sent += n;
		}
		_exit(0);
	}
	close(wfd);
	long got = 0;
	for (long n; got < TOTAL && (n = read(rfd, dst, CHUNK)) > 0;)
		got += n;
	waitpid(c, 0, 0);
	close(rfd);
	return got == TOTAL ? (double)(tsc() - t0) : -1;
}

/* Instructions per round trip of one byte over a (a0 <-> a1) and (b0 <-> b1). */
static double ping_pong(int a0, int a1, int b0, int b1)
{
	pid_t c = fork();
	char x = 'x';
	if (c == 0) {
		for (int i = 0; i < TRIPS; i++)
			if (read(a1, &x, 1) != 1 || write(b0, &x, 1) != 1)
				_exit(1);
		_exit(0);
	}
	uint64_t t0 = tsc();
	for (int i = 0; i < TRIPS; i++)
		if (write(a0, &x, 1) != 1 || read(b1, &x, 1) != 1)
			return -1;
	double per = (double)(tsc() - t0) / TRIPS;
	waitpid(c, 0, 0);
	return per;
}

int main(void)
{
	memset(buf, 'b', sizeof(buf));
	uint64_t t0 = tsc();
	for (long done = 0; done < TOTAL; done += CHUNK) {
		memcpy(dst, buf, CHUNK);
		__asm__ volatile("" : : "r"(dst) : "memory");
	}
	double copy = (double)(tsc() - t0);
	int p[2], sv[2];
	pipe(p);
	double pipe_cost = transfer(p[0], p[1], p[0]);
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	double unix_cost = transfer(sv[0], sv[1], sv[0]);
	printf("bench: 4 MiB in 64 KiB writes: memcpy %.2f, pipe %.2f, unix stream %.2f instructions per byte\n",
		copy / TOTAL, pipe_cost / TOTAL, unix_cost / TOTAL);
	printf("bench: unix stream bandwidth: %.2f x pipe, %.2f x memcpy\n", pipe_cost / unix_cost, copy / unix_cost);
	int a[2], b[2];
	socketpair(AF_UNIX, SOCK_STREAM, 0, a);
	socketpair(AF_UNIX, SOCK_STREAM, 0, b);
	double unix_rt = ping_pong(a[0], a[1], b[0], b[1]);
	int pa[2], pb[2];
	pipe(pa);
	pipe(pb);
	double pipe_rt = ping_pong(pa[1], pa[0], pb[1], pb[0]);
	printf("bench: 1-byte round trip: unix stream %.0f, pipe %.0f guest instructions\n", unix_rt, pipe_rt);
	int bad = pipe_cost < 0 || unix_cost < 0 || unix_rt < 0 || pipe_rt < 0;
	printf("l_unix_bench: %s\n", bad ? "failed" : "done");
	return bad;
}
