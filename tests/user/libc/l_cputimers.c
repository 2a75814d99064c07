#define _GNU_SOURCE
/* CPU-time clocks and timers: the process and thread clocks (generic ids
 * and ids made from pids) advance while the process runs and not while it
 * sleeps, agree with times(), refuse setting and sleeping on the caller's
 * own thread clock; a CPU-time timer fires after that much CPU time (not
 * wall time) and counts overruns; the virtual interval timer and the CPU
 * limit's SIGXCPU and SIGKILL come from the same tick. */
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ptimer_calls.h"
static long c_gettime(int c, struct timespec* t) { long r = syscall(SYS_clock_gettime, c, t); return r < 0 ? -errno : r; }
static long c_getres(int c, struct timespec* t) { long r = syscall(SYS_clock_getres, c, t); return r < 0 ? -errno : r; }
static long c_settime(int c, struct timespec* t) { long r = syscall(SYS_clock_settime, c, t); return r < 0 ? -errno : r; }
static long c_nanosleep(int c, int f, struct timespec* t) { long r = syscall(SYS_clock_nanosleep, c, f, t, NULL); return r < 0 ? -errno : r; }

static int process_clock(int pid, int which) { return (~pid << 3) | which; }
static int thread_clock(int tid, int which) { return (~tid << 3) | 4 | which; }

static long long ns_of(int clock)
{
	struct timespec t;
	if (c_gettime(clock, &t))
		return -1;
	return t.tv_sec * 1000000000ll + t.tv_nsec;
}

static volatile unsigned long sink;
/* Runs until the process clock has advanced by ms of CPU time. */
static void spin_cpu_ms(long ms)
{
	long long end = ns_of(CLOCK_PROCESS_CPUTIME_ID) + ms * 1000000ll;
	while (ns_of(CLOCK_PROCESS_CPUTIME_ID) < end)
		for (int i = 0; i < 1000; i++)
			sink += i;
}

static int pending(int sig)
{
	sigset_t p;
	sigpending(&p);
	return sigismember(&p, sig);
}

static void clocks(void)
{
	struct timespec r;
	CHECK_MSG(c_getres(CLOCK_PROCESS_CPUTIME_ID, &r) == 0 && r.tv_sec == 0 && r.tv_nsec == 1, "process res %ld", r.tv_nsec);
	CHECK_MSG(c_getres(process_clock(0, 0), &r) == 0 && r.tv_nsec == 1000000, "profiling res %ld", r.tv_nsec);
	CHECK_MSG(c_getres(process_clock(getpid(), 2), &r) == 0 && r.tv_nsec == 1, "pid clock res");
	const int bad[] = { process_clock(0, 3), process_clock(99999, 2), thread_clock(99999, 0) };
	for (unsigned i = 0; i < 3; i++) {
		CHECK_MSG(c_gettime(bad[i], &r) == -EINVAL, "gettime clock %d", bad[i]);
		CHECK_MSG(c_getres(bad[i], &r) == -EINVAL, "getres clock %d", bad[i]);
	}
	CHECK_MSG(c_settime(CLOCK_PROCESS_CPUTIME_ID, &r) == -EINVAL, "set process clock");
	CHECK_MSG(c_settime(process_clock(0, 2), &r) == -EPERM, "set a pid clock");
	struct timespec tiny = { 0, 1000 };
	CHECK_MSG(c_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &tiny) == -EINVAL, "sleep on the thread clock");
	CHECK_MSG(c_nanosleep(thread_clock(0, 2), 0, &tiny) == -EINVAL, "sleep on the own thread clock");
	CHECK_MSG(c_gettime(CLOCK_PROCESS_CPUTIME_ID, (struct timespec*)1) == -EFAULT, "gettime fault");

	/* Spinning advances all of them, in step with times(). */
	struct tms t0, t1;
	times(&t0);
	long long p0 = ns_of(CLOCK_PROCESS_CPUTIME_ID), pid0 = ns_of(process_clock(getpid(), 2));
	long long prof0 = ns_of(process_clock(0, 0)), th0 = ns_of(CLOCK_THREAD_CPUTIME_ID);
	spin_cpu_ms(60);
	times(&t1);
	long long p1 = ns_of(CLOCK_PROCESS_CPUTIME_ID), pid1 = ns_of(process_clock(getpid(), 2));
	long long prof1 = ns_of(process_clock(0, 0)), th1 = ns_of(thread_clock((int)syscall(SYS_gettid), 2));
	long ticks = (t1.tms_utime + t1.tms_stime) - (t0.tms_utime + t0.tms_stime);
	CHECK_MSG(p1 - p0 >= 60000000, "process clock %lld", p1 - p0);
	CHECK_MSG(pid1 - pid0 >= 60000000 && th1 - th0 >= 60000000, "pid %lld thread %lld", pid1 - pid0, th1 - th0);
	CHECK_MSG(prof1 - prof0 >= 40000000, "profiling clock %lld", prof1 - prof0);
	CHECK_MSG(ticks >= 4, "times() advanced %ld ticks over 60 ms of CPU", ticks);
	/* Sleeping does not. */
	long long s0 = ns_of(CLOCK_PROCESS_CPUTIME_ID);
	sleep_ms(60);
	long long s1 = ns_of(CLOCK_PROCESS_CPUTIME_ID);
	CHECK_MSG(s1 - s0 < 30000000, "60 ms of sleep cost %lld ns of CPU", s1 - s0);

	/* Another process's clock is readable by its pid. */
	pid_t c = fork();
	if (c == 0) {
		spin_cpu_ms(20);
		pause();
		_exit(0);
	}
	long long other = -1;
	for (int i = 0; i < 500 && other < 20000000; i++) {
		sleep_ms(2);
		other = ns_of(process_clock(c, 2));
	}
	CHECK_MSG(other >= 20000000, "the child's clock reads %lld", other);
	kill(c, SIGKILL);
	waitpid(c, NULL, 0);
}

/* A process CPU timer waits through wall time and fires after CPU time. */
static void cpu_timer(int clock)
{
	int sig = SIGUSR1, id;
	struct kev ev = { 42, sig, 0, 0, { 0 } };
	block(sig);
	CHECK_MSG(t_create(clock, &ev, &id) == 0, "create on clock %d", clock);
	struct kits k = { { 0, 0 }, { 0, 20000000 } };
	long long start = ns_of(clock);
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime");
	sleep_ms(60);
	CHECK_MSG(!pending(sig), "fired after wall time");
	while (!pending(sig) && ns_of(clock) - start < 2000000000ll)
		for (int i = 0; i < 1000; i++)
			sink += i;
	long long used = ns_of(clock) - start;
	siginfo_t si;
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	CHECK_MSG(sigwaitinfo(&s, &si) == sig && si.si_code == SI_TIMER && si.si_value.sival_int == 42, "signal");
	CHECK_MSG(used >= 20000000, "fired after %lld ns of CPU", used);
	struct kits v;
	CHECK_MSG(t_gettime(id, &v) == 0 && !v.value.tv_sec && !v.value.tv_nsec, "fired one-shot reads 0");
	CHECK_MSG(t_delete(id) == 0, "delete");
}

/* A 10 ms periodic CPU timer whose signal waits blocked through 50 ms of
 * CPU reports the intervals it skipped; its next expiry lies ahead. */
static void cpu_overrun(void)
{
	int sig = SIGRTMIN + 6, id;
	struct kev ev = { 3, sig, 0, 0, { 0 } };
	block(sig);
	CHECK_MSG(t_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0, "create");
	struct kits k = { { 0, 10000000 }, { 0, 10000000 } };
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime");
	spin_cpu_ms(50);
	siginfo_t si;
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	CHECK_MSG(sigwaitinfo(&s, &si) == sig, "signal");
	CHECK_MSG(si.si_overrun >= 3, "overrun %d", si.si_overrun);
	CHECK_MSG(t_getoverrun(id) == si.si_overrun, "getoverrun %ld", t_getoverrun(id));
	struct kits v;
	CHECK_MSG(t_gettime(id, &v) == 0 && !v.value.tv_sec && v.value.tv_nsec > 0 && v.value.tv_nsec <= 10000000 &&
		v.interval.tv_nsec == 10000000, "next expiry %ld", v.value.tv_nsec);
	struct kits zero = { { 0, 0 }, { 0, 0 } }, old;
	CHECK_MSG(t_settime(id, 0, &zero, &old) == 0 && old.interval.tv_nsec == 10000000, "disarm");
	CHECK_MSG(t_delete(id) == 0, "delete");
	/* Ids with another process's pid cannot carry timers. */
	CHECK_MSG(t_create(process_clock(1, 2), &ev, &id) < 0 && errno == EINVAL, "timer on init's clock");
	CHECK_MSG(t_create(process_clock(0, 3), &ev, &id) < 0 && errno == EINVAL, "timer on clock kind 3");
}

/* Overruns past the largest int stop there instead of wrapping negative:
 * a 1 ns periodic timer on scheduler time whose signal waits through
 * 2.2 s of CPU time. */
static void overrun_saturates(void)
{
	int sig = SIGRTMIN + 7, id;
	struct kev ev = { 0, sig, 0, 0, { 0 } };
	block(sig);
	CHECK_MSG(t_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0, "create");
	struct kits k = { { 0, 1 }, { 0, 1 } };
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime 1 ns");
	spin_cpu_ms(2200);
	siginfo_t si;
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	CHECK_MSG(sigwaitinfo(&s, &si) == sig, "signal");
	CHECK_MSG(si.si_overrun == 0x7fffffff, "overrun %d", si.si_overrun);
	CHECK_MSG(t_getoverrun(id) == 0x7fffffff, "getoverrun %ld", t_getoverrun(id));
	CHECK_MSG(t_delete(id) == 0, "delete");
}

static void virtual_itimer(void)
{
	block(SIGVTALRM);
	struct itimerval it = { { 0, 0 }, { 0, 10000 } };
	CHECK_MSG(setitimer(ITIMER_VIRTUAL, &it, NULL) == 0, "setitimer");
	long long start = ns_of(CLOCK_PROCESS_CPUTIME_ID);
	while (!pending(SIGVTALRM) && ns_of(CLOCK_PROCESS_CPUTIME_ID) - start < 2000000000ll)
		sink++;
	CHECK_MSG(pending(SIGVTALRM), "no SIGVTALRM");
	CHECK_MSG(ns_of(CLOCK_PROCESS_CPUTIME_ID) - start >= 9000000, "early SIGVTALRM");
}

static int xcpu_pipe[2];
static void on_xcpu(int sig) { (void)sig; (void)!write(xcpu_pipe[1], "x", 1); }

/* Soft 1 s, hard 2 s: SIGXCPU at one second, SIGKILL at two. */
static void cpu_limit(void)
{
	CHECK_MSG(pipe(xcpu_pipe) == 0, "pipe");
	pid_t c = fork();
	if (c == 0) {
		signal(SIGXCPU, on_xcpu);
		unsigned long r[2] = { 1, 2 };
		if (syscall(SYS_setrlimit, RLIMIT_CPU, r))
			_exit(3);
		for (;;)
			sink++;
	}
	close(xcpu_pipe[1]);
	int st;
	CHECK_MSG(waitpid(c, &st, 0) == c && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "status %x", st);
	char buf[8];
	long n = read(xcpu_pipe[0], buf, sizeof(buf));
	CHECK_MSG(n >= 1, "SIGXCPU came %ld times", n);
	close(xcpu_pipe[0]);
}

/* A thread of raw clone (no C-library threads: they need futexes). */
static volatile int spinner_run = 1, spinner_tid, spinner_done;
static char spinner_stack[16384] __attribute__((aligned(16)));
static int spinner(void* a)
{
	(void)a;
	spinner_tid = (int)syscall(SYS_gettid);
	while (spinner_run)
		sink++;
	spinner_done = 1;
	syscall(SYS_exit, 0);
	return 0;
}

static volatile int interrupted;
static void on_usr2(int sig) { (void)sig; interrupted = 1; }

/* Sleeping on CPU time: the process clock runs while another thread
 * spins; a signal with a handler interrupts with the time left. */
static void cpu_sleep(void)
{
	spinner_run = 1;
	CHECK_MSG(clone(spinner, spinner_stack + sizeof(spinner_stack),
		CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, NULL) > 0, "thread");
	while (!spinner_tid)
		sched_yield();
	struct timespec rel = { 0, 30000000 };
	long long start = ns_of(CLOCK_PROCESS_CPUTIME_ID);
	CHECK_MSG(c_nanosleep(CLOCK_PROCESS_CPUTIME_ID, 0, &rel) == 0, "relative process sleep");
	CHECK_MSG(ns_of(CLOCK_PROCESS_CPUTIME_ID) - start >= 30000000, "woke early");
	long long at = ns_of(CLOCK_PROCESS_CPUTIME_ID) + 20000000;
	struct timespec abs = { at / 1000000000, at % 1000000000 };
	CHECK_MSG(c_nanosleep(CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, &abs) == 0, "absolute process sleep");
	CHECK_MSG(ns_of(CLOCK_PROCESS_CPUTIME_ID) >= at, "woke before the absolute time");
	/* The spinner's own thread clock, by its id. */
	int tclock = thread_clock(spinner_tid, 2);
	long long t0 = ns_of(tclock);
	CHECK_MSG(c_nanosleep(tclock, 0, &rel) == 0, "sleep on another thread's clock");
	CHECK_MSG(ns_of(tclock) - t0 >= 30000000, "thread clock woke early");
	/* A timer on the thread's clock outlives the thread with what was left. */
	int tid_timer;
	struct kev tev = { 0, SIGRTMIN + 8, SIGEV_NONE, 0, { 0 } };
	CHECK_MSG(t_create(tclock, &tev, &tid_timer) == 0, "timer on the thread's clock");
	struct kits ten_s = { { 0, 0 }, { 10, 0 } }, tv;
	CHECK_MSG(t_settime(tid_timer, 0, &ten_s, NULL) == 0, "arm it");
	spinner_run = 0;
	/* Wait for the thread to be gone from the pid table, sleeping so that
	 * it runs whatever its share of the processor (a yield does not hand
	 * over to a thread that ran longer); then its clock must be gone too. */
	int gone = 0;
	for (int i = 0; i < 10000 && !gone; i++) {
		gone = syscall(SYS_tgkill, getpid(), spinner_tid, 0) == -1 && errno == ESRCH;
		if (!gone)
			sleep_ms(1);
	}
	CHECK_MSG(gone && spinner_done, "the thread never went away");
	struct timespec dummy;
	CHECK_MSG(c_gettime(tclock, &dummy) == -EINVAL, "the thread's clock outlived it");
	CHECK_MSG(t_gettime(tid_timer, &tv) == 0 && tv.value.tv_sec >= 9 && tv.value.tv_sec <= 10,
		"left after the thread: %ld", (long)tv.value.tv_sec);
	CHECK_MSG(t_settime(tid_timer, 0, &ten_s, NULL) == -1 && errno == ESRCH, "setting a gone thread's timer: %d", errno);
	CHECK_MSG(t_delete(tid_timer) == 0, "delete");

	/* Nobody spins now: a 10 s sleep ends only by the signal. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr2;
	sigaction(SIGUSR2, &sa, NULL);
	int id;
	struct kev ev = { 0, SIGUSR2, 0, 0, { 0 } };
	CHECK_MSG(t_create(CLOCK_MONOTONIC, &ev, &id) == 0, "create");
	struct kits k = { { 0, 0 }, { 0, 5000000 } };
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime");
	struct timespec ten = { 10, 0 }, left = { 0, 0 };
	long r = syscall(SYS_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, 0, &ten, &left);
	CHECK_MSG(r == -1 && errno == EINTR && interrupted, "interrupted sleep: %ld errno %d", r, errno);
	CHECK_MSG(left.tv_sec >= 9 && left.tv_sec <= 10, "time left %ld.%09ld", (long)left.tv_sec, left.tv_nsec);
	CHECK_MSG(t_delete(id) == 0, "delete");
}

static void on_xcpu_exit(int sig) { (void)sig; _exit(7); }

/* A real-time task that never sleeps: SIGXCPU past the soft run-time
 * limit (once: the raised soft limit lies beyond the hard one), SIGKILL
 * past the hard one; with an infinite hard limit only SIGXCPU comes. */
static pid_t rt_spinner(unsigned long soft, unsigned long hard, void (*handler)(int))
{
	pid_t c = fork();
	if (c == 0) {
		signal(SIGXCPU, handler);
		unsigned long r[2] = { soft, hard };
		int prio = 1;
		if (syscall(SYS_setrlimit, 15 /* RLIMIT_RTTIME */, r) ||
		    syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &prio))
			_exit(3);
		for (;;)
			sink++;
	}
	return c;
}

static void rt_limit(void)
{
	CHECK_MSG(pipe(xcpu_pipe) == 0, "pipe");
	pid_t c = rt_spinner(20000, 200000, on_xcpu);
	close(xcpu_pipe[1]);
	int st;
	CHECK_MSG(waitpid(c, &st, 0) == c && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "status %x", st);
	char buf[8];
	long n = read(xcpu_pipe[0], buf, sizeof(buf));
	CHECK_MSG(n == 1, "SIGXCPU came %ld times", n);
	close(xcpu_pipe[0]);
	c = rt_spinner(20000, 0xffffffffu, on_xcpu_exit);
	CHECK_MSG(waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 7, "infinite hard limit: status %x", st);
}

int main(void)
{
	clocks();
	cpu_sleep();
	cpu_timer(CLOCK_PROCESS_CPUTIME_ID);
	cpu_timer(CLOCK_THREAD_CPUTIME_ID);
	cpu_overrun();
	overrun_saturates();
	virtual_itimer();
	cpu_limit();
	rt_limit();
	printf("l_cputimers: %d failures\n", failures);
	return failures ? 1 : 0;
}
