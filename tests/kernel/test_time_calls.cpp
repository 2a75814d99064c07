// Time conversions (rounding and saturation, round trips), the calendar
// conversion, setting the clock and the timezone, system information, the
// clock calls, interval-timer arithmetic and alarm, execution domains and
// strict secure computing.
#include <zuvex/hrtimer.h>
#include <zuvex/itimer.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/personality.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/seccomp.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/time.h>
#include <zuvex/timekeeping.h>
#include "ktest_threads.h"


namespace {

void conversions_round_and_saturate(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, msecs_to_jiffies(0x80000000u), 0x3ffffffe);
	KT_EXPECT_EQ(t, msecs_to_jiffies(5), 5);
	struct { unsigned u; unsigned long j; } us[] = {
		{ 0, 0 }, { 1, 1 }, { 1000, 1 }, { 1001, 2 }, { 4294965296u, 4294966 }, { 4294965297u, 0x3ffffffe },
	};
	for (auto& c : us)
		KT_EXPECT_EQ(t, usecs_to_jiffies(c.u), c.j);
	struct { timespec ts; unsigned long j; } ts[] = {
		{ { 0, 0 }, 0 }, { { 0, 1 }, 1 }, { { 0, 999848 }, 1 }, { { 0, 999849 }, 2 }, { { 1, 0 }, 1001 },
		// Past the largest convertible seconds: the clamp's count.
		{ { 1073577, 0 }, 1073740209 }, { { 1073578, 0 }, 0x3ffffd98 }, { { 0x7fffffff, 999999999 }, 0x3ffffd98 },
	};
	for (auto& c : ts)
		KT_EXPECT_EQ(t, timespec_to_jiffies(&c.ts), c.j);
	struct { timeval tv; unsigned long j; } tvs[] = {
		{ { 0, 1 }, 1 }, { { 1, 0 }, 1001 }, { { 0, 10000 }, 11 }, { { 0, 20000 }, 21 }, { { 0x7fffffff, 0 }, 0x3ffffd99 },
	};
	for (auto& c : tvs)
		KT_EXPECT_EQ(t, timeval_to_jiffies(&c.tv), c.j);
	timespec out;
	jiffies_to_timespec(1000, &out);
	KT_EXPECT_EQ(t, out.tv_sec, 0);
	KT_EXPECT_EQ(t, out.tv_nsec, 999848000);
	timeval tv;
	jiffies_to_timeval(2001, &tv);
	KT_EXPECT_EQ(t, tv.tv_sec, 2);
	KT_EXPECT_EQ(t, tv.tv_usec, 695);
	KT_EXPECT_EQ(t, clock_t_to_jiffies(429496729), 0xffffffff);
	KT_EXPECT_EQ(t, clock_t_to_jiffies(429496728), 4294967280u);
	KT_EXPECT_EQ(t, jiffies_to_clock_t(1000), 99);
	KT_EXPECT_EQ(t, jiffies_64_to_clock_t(10000000000ull), 999848000ull);
	KT_EXPECT_EQ(t, jiffies_to_usecs(7), 7000);
	timespec n = ns_to_timespec(-1);
	KT_EXPECT_EQ(t, n.tv_sec, -1);
	KT_EXPECT_EQ(t, n.tv_nsec, 999999999);
	timeval nv = ns_to_timeval(1500001000);
	KT_EXPECT_EQ(t, nv.tv_sec, 1);
	KT_EXPECT_EQ(t, nv.tv_usec, 500001);
	timespec sum = timespec_add_saturating({ 0x7fffffff, 5 }, { 1, 0 });
	KT_EXPECT_EQ(t, sum.tv_sec, 0x7fffffff);
	sum = timespec_add_saturating({ 1, 600000000 }, { 2, 600000000 });
	KT_EXPECT_EQ(t, sum.tv_sec, 4);
	KT_EXPECT_EQ(t, sum.tv_nsec, 200000000);
	timespec tr = timespec_trunc({ 3, 123456789 }, 1000000000);
	KT_EXPECT_EQ(t, tr.tv_nsec, 0);
	tr = timespec_trunc({ 3, 123456789 }, 10000000);
	KT_EXPECT_EQ(t, tr.tv_nsec, 120000000);
	tr = timespec_trunc({ 3, 123456789 }, 1000);
	KT_EXPECT_EQ(t, tr.tv_nsec, 123456789);
}

// Jiffies to a timespec or timeval and back never gives fewer ticks (a
// sleep must not come short), and at most one more.
void conversions_round_trip(ktest_ctx* t)
{
	unsigned long samples[] = { 1, 2, 999, 1000, 1001, 123456, 1073000000 };
	for (unsigned long j : samples) {
		timespec ts;
		jiffies_to_timespec(j, &ts);
		unsigned long back_ts = timespec_to_jiffies(&ts);
		KT_EXPECT(t, back_ts == j || back_ts == j + 1);
		timeval tv;
		jiffies_to_timeval(j, &tv);
		unsigned long back = timeval_to_jiffies(&tv);
		KT_EXPECT(t, back == j || back == j + 1);
	}
}

void mktime_gregorian(ktest_ctx* t)
{
	struct { unsigned y, mo, d, h, mi, s; unsigned long want; } cases[] = {
		{ 1970, 1, 1, 0, 0, 0, 0 },
		{ 2000, 3, 1, 0, 0, 0, 951868800 },
		{ 2000, 2, 29, 23, 59, 59, 951868799 },
		{ 1999, 12, 31, 23, 59, 59, 946684799 },
		{ 2038, 1, 19, 3, 14, 7, 0x7fffffff },
		{ 2100, 3, 1, 0, 0, 0, 4107542400u },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, mktime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.want);
}

void settimeofday_checks_and_timezone_warp(ktest_ctx* t)
{
	timespec saved;
	getnstimeofday(&saved);
	struct { timeval tv; long result; } bad[] = {
		{ { 5, 1000000 }, -EINVAL },
		{ { 5, -1 }, -EINVAL },
		{ { -1, 0 }, -EINVAL },
		// Microseconds whose nanoseconds would wrap into range.
		{ { 5, 4294968 }, -EINVAL },
	};
	for (auto& b : bad)
		KT_EXPECT_EQ(t, sys_settimeofday(ktest_kbuf(&b.tv), nullptr), b.result);
	// The first timezone setting without a time warps the clock.
	timezone_rec tz = { -90, 0 };
	timespec before;
	getnstimeofday(&before);
	KT_EXPECT_EQ(t, sys_settimeofday(nullptr, ktest_kbuf(&tz)), 0);
	timespec after;
	getnstimeofday(&after);
	s32 moved = after.tv_sec - before.tv_sec;
	KT_EXPECT(t, moved >= -90 * 60 && moved <= -90 * 60 + 1);
	timezone_rec got = {};
	KT_EXPECT_EQ(t, sys_gettimeofday(nullptr, ktest_kbuf(&got)), 0);
	KT_EXPECT_EQ(t, got.tz_minuteswest, -90);
	getnstimeofday(&before);
	KT_EXPECT_EQ(t, sys_settimeofday(nullptr, ktest_kbuf(&tz)), 0);
	getnstimeofday(&after);
	KT_EXPECT(t, after.tv_sec - before.tv_sec <= 1);
	// Setting a time: the clock reads it back.
	timeval tv = { 1000000000, 250000 };
	KT_EXPECT_EQ(t, sys_settimeofday(ktest_kbuf(&tv), nullptr), 0);
	timeval now;
	KT_EXPECT_EQ(t, sys_gettimeofday(ktest_kbuf(&now), nullptr), 0);
	KT_EXPECT(t, now.tv_sec == 1000000000 || now.tv_sec == 1000000001);
	s32 secs = 0;
	KT_EXPECT(t, sys_time(ktest_kbuf(&secs)) >= 1000000000);
	KT_EXPECT_EQ(t, sys_time(nullptr), secs);
	timezone_rec zero = {};
	sys_tz = zero;
	KT_EXPECT_EQ(t, do_settimeofday(&saved), 0);
}

void clock_calls(ktest_ctx* t)
{
	timespec a, b, res;
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC, ktest_kbuf(&a)), 0);
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC, ktest_kbuf(&b)), 0);
	KT_EXPECT(t, timespec_to_ktime(b) >= timespec_to_ktime(a));
	KT_EXPECT_EQ(t, sys_clock_gettime(16, ktest_kbuf(&a)), -EINVAL);
	KT_EXPECT_EQ(t, sys_clock_gettime(-1, ktest_kbuf(&a)), -EINVAL);
	KT_EXPECT_EQ(t, sys_clock_settime(CLOCK_MONOTONIC, ktest_kbuf(&a)), -EINVAL);
	KT_EXPECT_EQ(t, sys_clock_getres(CLOCK_REALTIME, ktest_kbuf(&res)), 0);
	KT_EXPECT(t, res.tv_sec == 0 && res.tv_nsec > 0);
	KT_EXPECT_EQ(t, sys_clock_getres(CLOCK_MONOTONIC, nullptr), 0);
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_THREAD_CPUTIME_ID, ktest_kbuf(&a)), 0);
	// An absolute sleep to a monotonic time already past returns at once.
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC, ktest_kbuf(&a)), 0);
	KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, ktest_kbuf(&a), nullptr), 0);
	// A relative one sleeps at least its request.
	timespec req = { 0, 3 * NSEC_PER_MSEC };
	ktime_t start = ktime_get();
	KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_REALTIME, 0, ktest_kbuf(&req), nullptr), 0);
	KT_EXPECT(t, ktime_get() - start >= 3 * NSEC_PER_MSEC);
	req.tv_nsec = -1;
	KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, ktest_kbuf(&req), nullptr), -EINVAL);
	sysinfo_rec si;
	KT_EXPECT_EQ(t, sys_sysinfo(ktest_kbuf(&si)), 0);
	KT_EXPECT(t, si.uptime >= 1);
	KT_EXPECT_EQ(t, si.mem_unit, 1);
	KT_EXPECT(t, si.totalram > si.freeram && si.freeram > 0);
	KT_EXPECT(t, si.procs >= 2);
	tms_rec tm;
	KT_EXPECT(t, sys_times(ktest_kbuf(&tm)) > 0);
	KT_EXPECT_EQ(t, sys_gettid(), pid_vnr(task_pid(current)));
}

// Interval timers -------------------------------------------------------------

void itimer_checks_and_arithmetic(ktest_ctx* t)
{
	itimerval v = { { 0, 0 }, { 0, 1000000 } }, old;
	KT_EXPECT_EQ(t, itimer_set(ITIMER_REAL, &v, nullptr), -EINVAL);
	v = { { 0, -1 }, { 1, 0 } };
	KT_EXPECT_EQ(t, itimer_set(ITIMER_PROF, &v, nullptr), -EINVAL);
	v = { { 0, 0 }, { 1, 0 } };
	KT_EXPECT_EQ(t, itimer_set(3, &v, nullptr), -EINVAL);
	KT_EXPECT_EQ(t, itimer_get(3, &old), -EINVAL);
	KT_EXPECT_EQ(t, sys_getitimer(ITIMER_REAL, nullptr), -EFAULT);
	// A virtual timer of 10 ms: the converted ticks plus one more, armed
	// against the process's user time.
	signal_group* sig = current->signal;
	unsigned long used = sig->utime + current->utime;
	v = { { 0, 20000 }, { 0, 10000 } };
	KT_EXPECT_EQ(t, itimer_set(ITIMER_VIRTUAL, &v, nullptr), 0);
	KT_EXPECT_EQ(t, sig->virt_expires - used, 12);
	KT_EXPECT_EQ(t, sig->virt_interval, 21);
	KT_EXPECT_EQ(t, itimer_get(ITIMER_VIRTUAL, &old), 0);
	KT_EXPECT_EQ(t, old.it_interval.tv_usec, 20996);
	itimerval zero = {};
	KT_EXPECT_EQ(t, itimer_set(ITIMER_VIRTUAL, &zero, &old), 0);
	KT_EXPECT_EQ(t, sig->virt_expires, 0);
	KT_EXPECT(t, old.it_value.tv_usec > 0 && old.it_value.tv_usec <= 11998);
	// The real timer: armed, read back, disarmed through setitimer's old value.
	v = { { 2, 0 }, { 5, 0 } };
	KT_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, ktest_kbuf(&v), nullptr), 0);
	KT_EXPECT_EQ(t, sys_getitimer(ITIMER_REAL, ktest_kbuf(&old)), 0);
	KT_EXPECT(t, old.it_value.tv_sec == 4 || old.it_value.tv_sec == 5);
	KT_EXPECT_EQ(t, old.it_interval.tv_sec, 2);
	KT_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, nullptr, ktest_kbuf(&old)), 0);
	KT_EXPECT(t, old.it_value.tv_sec >= 4);
	KT_EXPECT(t, !hrtimer_active(&sig->real_itimer));
	KT_EXPECT_EQ(t, sig->real_interval, 0);
}

void alarm_rounds_what_is_left(ktest_ctx* t)
{
	signal_group* sig = current->signal;
	KT_EXPECT_EQ(t, alarm_arm_seconds(0), 0);
	// 0.3 s left reads as 1; 2.6 s as 3; 2.4 s as 2.
	struct { s32 sec, usec; unsigned want; } cases[] = { { 0, 300000, 1 }, { 2, 600000, 3 }, { 2, 400000, 2 } };
	for (auto& c : cases) {
		itimerval v = { { 0, 0 }, { c.sec, c.usec + 200 } };
		KT_ASSERT_EQ(t, itimer_set(ITIMER_REAL, &v, nullptr), 0);
		KT_EXPECT_EQ(t, alarm_arm_seconds(0), c.want);
	}
	KT_EXPECT(t, !hrtimer_active(&sig->real_itimer));
	KT_EXPECT_EQ(t, alarm_arm_seconds(0xffffffffu), 0);
	KT_EXPECT_EQ(t, alarm_arm_seconds(0), 0x7fffffffu);
	// A timer that expired but whose callback has not run reads as 1 us.
	hrtimer tm;
	hrtimer_init(&tm, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	tm.state = HRTIMER_STATE_ENQUEUED;
	tm.expires = tm.soft_expires = ktime_get() - 1000;
	timeval left = itimer_remaining(&tm);
	KT_EXPECT_EQ(t, left.tv_sec, 0);
	KT_EXPECT_EQ(t, left.tv_usec, 1);
	tm.state = HRTIMER_STATE_INACTIVE;
	left = itimer_remaining(&tm);
	KT_EXPECT_EQ(t, left.tv_usec, 0);
}

// The real timer's signal reaches the process.
void itimer_real_sends_sigalrm(ktest_ctx* t)
{
	signal_group* sig = current->signal;
	// Take the signal as a kernel thread does, so that it is not dropped
	// as ignored or as a default action the init task is spared.
	k_sigaction saved = current->sighand->action[SIGALRM - 1];
	current->sighand->action[SIGALRM - 1].handler = SIG_KTHREAD_HANDLES;
	itimerval v = { { 0, 0 }, { 0, 2000 } };
	KT_ASSERT_EQ(t, itimer_set(ITIMER_REAL, &v, nullptr), 0);
	auto pending = [&] {
		return sigismember(&sig->shared_pending.signal, SIGALRM) || sigismember(&current->pending.signal, SIGALRM);
	};
	// Sleep (not interruptibly) until the clock is well past the expiry.
	ktime_t end = ktime_get() + 20 * NSEC_PER_MSEC;
	while (!pending() && ktime_get() < end)
		msleep(1);
	KT_EXPECT(t, pending());
	KT_EXPECT(t, !hrtimer_active(&sig->real_itimer));
	itimerval off = {};
	(void)itimer_set(ITIMER_REAL, &off, nullptr);
	flush_signals(current);
	current->sighand->action[SIGALRM - 1] = saved;
}

// Execution domains and secure computing ---------------------------------------------

int module_requests;
char last_request[32];
int count_request(const char* name)
{
	module_requests++;
	strncpy(last_request, name, sizeof(last_request) - 1);
	return -ENOSYS;
}

void personality_and_domains(ktest_ctx* t)
{
	unsigned long saved = current->personality;
	KT_EXPECT_EQ(t, sys_personality(0xffffffffu), static_cast<long>(saved));
	KT_EXPECT_EQ(t, current->personality, saved);
	auto* old_request = exec_domain_module_request;
	exec_domain_module_request = count_request;
	module_requests = 0;
	KT_EXPECT_EQ(t, sys_personality(0x0042), static_cast<long>(saved));
	KT_EXPECT_EQ(t, module_requests, 1);
	KT_EXPECT_STREQ(t, last_request, "personality-66");
	KT_EXPECT_EQ(t, current->personality, 0x42);
	KT_EXPECT(t, current_exec_domain() == &default_exec_domain);
	// Flags above the domain byte need no domain of their own.
	module_requests = 0;
	KT_EXPECT_EQ(t, sys_personality(STICKY_TIMEOUTS), 0x42);
	KT_EXPECT_EQ(t, module_requests, 0);
	exec_domain_module_request = old_request;
	exec_domain other = { "other", nullptr, 7, 9, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };
	KT_EXPECT_EQ(t, register_exec_domain(nullptr), -EINVAL);
	KT_ASSERT_EQ(t, register_exec_domain(&other), 0);
	KT_EXPECT_EQ(t, register_exec_domain(&other), -EBUSY);
	KT_EXPECT_EQ(t, sys_personality(8), static_cast<long>(STICKY_TIMEOUTS));
	KT_EXPECT(t, current_exec_domain() == &other);
	char text[256];
	int n = exec_domains_text(text, sizeof(text));
	KT_EXPECT(t, n > 0);
	KT_EXPECT(t, strstr(text, "7-9\tother           \t[kernel]\n") != nullptr);
	KT_EXPECT(t, strstr(text, "0-0\tZuvex           \t[kernel]\n") != nullptr);
	// The /proc view reads the same text from any offset.
	static char page[4096];
	char* start = nullptr;
	int eof = 0;
	int got = exec_domains_proc_read(page, &start, 4, 4096, &eof, nullptr);
	KT_EXPECT_EQ(t, got, n - 4);
	KT_EXPECT_EQ(t, eof, 1);
	KT_EXPECT(t, start && memcmp(start, text + 4, got) == 0);
	KT_EXPECT_EQ(t, sys_personality(saved), 8);
	KT_EXPECT(t, current_exec_domain() == &default_exec_domain);
	KT_EXPECT_EQ(t, unregister_exec_domain(&other), 0);
	KT_EXPECT_EQ(t, unregister_exec_domain(&other), -EINVAL);
}

struct seccomp_job {
	int first, second, bad_mode, mode;
	bool reached_end;
};

void seccomp_body(void* arg)
{
	auto* j = static_cast<seccomp_job*>(arg);
	j->bad_mode = seccomp_enable_strict(2);
	j->first = seccomp_enable_strict(1);
	j->second = seccomp_enable_strict(1);
	j->mode = seccomp_mode_get();
	seccomp_check_call(3);
	seccomp_check_call(119);
	j->reached_end = true;
}

void seccomp_strict_mode(ktest_ctx* t)
{
	seccomp_job j = {};
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, seccomp_body, &j, "seccomp"));
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, j.bad_mode, -EINVAL);
	KT_EXPECT_EQ(t, j.first, 0);
	KT_EXPECT_EQ(t, j.second, -EPERM);
	KT_EXPECT_EQ(t, j.mode, 1);
	KT_EXPECT(t, j.reached_end);
	KT_EXPECT_EQ(t, seccomp_mode_get(), 0);
}

} // namespace

KTEST_SUITE(time_calls,
	KTEST_CASE(conversions_round_and_saturate),
	KTEST_CASE(conversions_round_trip),
	KTEST_CASE(mktime_gregorian),
	KTEST_CASE(settimeofday_checks_and_timezone_warp),
	KTEST_CASE(clock_calls),
	KTEST_CASE(itimer_checks_and_arithmetic),
	KTEST_CASE(alarm_rounds_what_is_left),
	KTEST_CASE(itimer_real_sends_sigalrm),
	KTEST_CASE(personality_and_domains),
	KTEST_CASE(seccomp_strict_mode));
