/* Time calls from user space: gettimeofday and clock_gettime move forward,
 * nanosleep sleeps at least its request, setitimer and alarm deliver
 * SIGALRM (taken with sigtimedwait, and fatal by default). */
#include "zrt.h"

enum { NR_time = 13, NR_alarm = 27, NR_setitimer = 104, NR_getitimer = 105, NR_rt_sigprocmask = 175,
	NR_rt_sigtimedwait = 177, NR_clock_getres = 266, NR_times = 43 };
enum { SIGALRM = 14, ITIMER_REAL = 0, CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1 };

struct timespec { long tv_sec, tv_nsec; };
struct timeval { long tv_sec, tv_usec; };
struct itimerval { struct timeval it_interval, it_value; };

static long long mono_ns(void)
{
	struct timespec ts;
	SYS2(NR_clock_gettime, CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

static void test_clocks(void)
{
	struct timeval tv1, tv2;
	CHECK_EQ(SYS2(NR_gettimeofday, &tv1, 0), 0);
	long long a = mono_ns();
	struct timespec req = { 0, 20000000 }, rem = { 9, 9 };
	CHECK_EQ(SYS2(NR_nanosleep, &req, &rem), 0);
	long long b = mono_ns();
	CHECK(b - a >= 20000000);
	CHECK_EQ(SYS2(NR_gettimeofday, &tv2, 0), 0);
	CHECK(tv2.tv_sec * 1000000ll + tv2.tv_usec >= tv1.tv_sec * 1000000ll + tv1.tv_usec + 20000);
	long t = SYS1(NR_time, 0);
	CHECK(t >= tv1.tv_sec);
	struct timespec res;
	CHECK_EQ(SYS2(NR_clock_getres, CLOCK_MONOTONIC, &res), 0);
	CHECK(res.tv_sec == 0 && res.tv_nsec > 0);
	req.tv_nsec = 1000000000;
	CHECK_EQ(SYS2(NR_nanosleep, &req, 0), -EINVAL);
	CHECK_EQ(SYS2(NR_clock_gettime, 99, &res), -EINVAL);
	CHECK_EQ(SYS2(NR_gettimeofday, (void*)0xdd000000ul, 0), -EFAULT);
	CHECK(SYS1(NR_times, 0) > 0);
}

static void test_itimer_and_alarm(void)
{
	unsigned long set[2] = { 1ul << (SIGALRM - 1), 0 };
	CHECK_EQ(SYS4(NR_rt_sigprocmask, 0, set, 0, 8), 0);
	struct itimerval it = { { 0, 0 }, { 0, 30000 } }, old;
	long long a = mono_ns();
	CHECK_EQ(SYS3(NR_setitimer, ITIMER_REAL, &it, 0), 0);
	struct timespec wait = { 5, 0 };
	unsigned char info[128];
	CHECK_EQ(SYS4(NR_rt_sigtimedwait, set, info, &wait, 8), SIGALRM);
	CHECK(mono_ns() - a >= 30000000);
	CHECK_EQ(SYS2(NR_getitimer, ITIMER_REAL, &old), 0);
	CHECK_EQ(old.it_value.tv_sec, 0);
	CHECK_EQ(old.it_value.tv_usec, 0);
	/* alarm: what was left, rounded up; 0 disarms. */
	CHECK_EQ(SYS1(NR_alarm, 10), 0);
	CHECK_EQ(SYS2(NR_getitimer, ITIMER_REAL, &old), 0);
	CHECK(old.it_value.tv_sec == 9 || old.it_value.tv_sec == 10);
	CHECK_EQ(SYS1(NR_alarm, 0), 10);
	it.it_value.tv_usec = 1000000;
	CHECK_EQ(SYS3(NR_setitimer, ITIMER_REAL, &it, 0), -EINVAL);
	/* Unblocked and not handled, SIGALRM ends the process. */
	long c = z_fork();
	if (c == 0) {
		unsigned long none[2] = { 0, 0 };
		SYS4(NR_rt_sigprocmask, 2, none, 0, 8);
		struct itimerval soon = { { 0, 0 }, { 0, 10000 } };
		SYS3(NR_setitimer, ITIMER_REAL, &soon, 0);
		struct timespec long_sleep = { 5, 0 };
		SYS2(NR_nanosleep, &long_sleep, 0);
		z_exit(0);
	}
	int st = 0;
	CHECK_EQ(z_wait4(c, &st, 0, 0), c);
	CHECK_EQ(st & 0x7f, SIGALRM);
}

int main(int argc, char** argv, char** envp)
{
	(void)argc, (void)argv, (void)envp;
	test_clocks();
	test_itimer_and_alarm();
	z_test_done();
}
