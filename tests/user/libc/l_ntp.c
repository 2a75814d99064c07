/* The clock discipline from user space: an unprivileged query answers
 * "unsynchronised" (5), while any change
 * needs the right to set the clock (Debian's busybox adjtimex cannot be the
 * peer: its C library reaches the call through a newer one this system
 * lacks); a leap second inserted at midnight puts
 * the wall clock one second behind the monotonic one and leaves the state
 * at 4 (wait); with the clock
 * marked synchronised the CMOS clock is set to the system's minutes and
 * seconds (read back through its ports). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/klog.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static long adj(unsigned modes, long offset, int status, long maxerror)
{
	struct timex t;
	memset(&t, 0, sizeof(t));
	t.modes = modes;
	t.offset = offset;
	t.status = status;
	t.maxerror = maxerror;
	/* The classic call: the C library's adjtimex goes through a newer one
	 * this system does not have. */
	int r = (int)syscall(SYS_adjtimex, &t);
	return r < 0 ? -errno : r;
}

static double mono(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void unprivileged(void)
{
	pid_t c = fork();
	if (c == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		if (adj(0, 0, 0, 0) != TIME_ERROR)
			_exit(3);
		if (adj(ADJ_FREQUENCY, 0, 0, 0) != -EPERM || adj(ADJ_OFFSET_SINGLESHOT, 10, 0, 0) != -EPERM)
			_exit(4);
		if (adj(ADJ_OFFSET_SS_READ, 0, 0, 0) < 0)   /* reading the slew is anyone's */
			_exit(5);
		_exit(0);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : 99, 0);
}

static void leap_insert(void)
{
	/* Three seconds before a midnight. */
	struct timeval tv = { .tv_sec = 1893455997, .tv_usec = 0 };   /* 2029-12-31 23:59:57 UTC */
	CHECK_EQ(settimeofday(&tv, NULL), 0);
	/* Synchronised with a small error bound, which then grows by 500 us a
	 * second: far from the limit that would mark the clock unsynchronised. */
	CHECK_EQ(adj(ADJ_STATUS | ADJ_MAXERROR, 0, STA_INS, 0), TIME_INS);
	/* Wall time against monotonic time: the inserted second puts the wall
	 * clock one second behind, however coarsely it is sampled. */
	struct timeval w0;
	gettimeofday(&w0, NULL);
	double off_before = w0.tv_sec + w0.tv_usec / 1e6 - mono(), off_after = off_before;
	double start = mono();
	while (mono() - start < 30) {
		struct timeval now;
		gettimeofday(&now, NULL);
		double m = mono();
		if (now.tv_sec % 86400 >= 1 && now.tv_sec % 86400 < 60) {
			off_after = now.tv_sec + now.tv_usec / 1e6 - m;
			break;
		}
		usleep(20000);
	}
	printf("leap: the wall clock moved %.3f s against the monotonic clock\n", off_after - off_before);
	CHECK(off_after - off_before < -0.95 && off_after - off_before > -1.05);
	static char log[1 << 16];
	int n = klogctl(3, log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	CHECK(strstr(log, "<5>Clock: inserting leap second 23:59:60 UTC\n") != NULL);
	CHECK_EQ(adj(0, 0, 0, 0), TIME_WAIT);
	/* Clearing the request ends the wait. */
	CHECK_EQ(adj(ADJ_STATUS, 0, 0, 0), TIME_OK);
}

static int cmos_read(int reg)
{
	outb(reg, 0x70);
	return inb(0x71);
}

static int bcd(int v, int binary) { return binary ? v : (v >> 4) * 10 + (v & 15); }

/* Minutes and seconds of the CMOS clock, read twice alike between updates. */
static int cmos_min_sec(void)
{
	for (;;) {
		while (cmos_read(0x0A) & 0x80)
			;
		int binary = cmos_read(0x0B) & 4;
		int a = bcd(cmos_read(0x02), binary) * 60 + bcd(cmos_read(0x00), binary);
		int b = bcd(cmos_read(0x02), binary) * 60 + bcd(cmos_read(0x00), binary);
		if (a == b)
			return a;
	}
}

static void cmos_sync(void)
{
	CHECK_EQ(iopl(3), 0);
	struct timeval tv;
	gettimeofday(&tv, NULL);
	/* Seven minutes off the CMOS clock, within its hour: the clock keeps
	 * its hours, and the minutes it is given must not wrap past them. */
	int before = cmos_min_sec();
	tv.tv_sec += before / 60 + 7 < 60 ? 7 * 60 : -7 * 60;
	CHECK_EQ(settimeofday(&tv, NULL), 0);
	/* Synchronised, with an error bound that stays below the limit. */
	CHECK_EQ(adj(ADJ_STATUS | ADJ_MAXERROR, 0, 0, 0), TIME_OK);
	int diff = 3600;
	double start = mono();
	/* The write waits for a half second that the work meets within a
	 * tick: a loaded host may take a few tries. */
	while (mono() - start < 30) {
		struct timeval now;
		gettimeofday(&now, NULL);
		int sys = (int)(now.tv_sec % 3600);
		int cm = cmos_min_sec();
		diff = abs(sys - cm);
		if (diff > 1800)
			diff = 3600 - diff;
		if (diff <= 1)
			break;
		usleep(100000);
	}
	printf("cmos: %d s apart before, %d s apart after\n", abs((int)(tv.tv_sec % 3600) - before), diff);
	CHECK(diff <= 1);
	CHECK_EQ(adj(ADJ_STATUS, 0, STA_UNSYNC, 0), TIME_ERROR);
	CHECK_EQ(iopl(0), 0);
}

int main(void)
{
	unprivileged();
	cmos_sync();     /* first: it needs the CMOS clock's own time of day */
	leap_insert();
	printf("l_ntp: %d failed\n", failures);
	return failures ? 1 : 0;
}
