/*
 * Each test creates a timer through the t_ calls, arms it, then usually collects its signal
 * synchronously and compares the siginfo fields with what was requested. The tests run in sequence
 * in one process, so they use separate signals and delete the timers they create. The resource
 * test instead works in forked children that leave their timers armed on purpose and pass a count
 * back as exit status. One of those children executes this same program in a second mode, so main
 * is both the test runner and a helper.
 */
#define _GNU_SOURCE
/* POSIX timers on the wall and monotonic clocks: the signal a timer
 * sends (si_code SI_TIMER, the sigevent's value, its id), overruns of a
 * periodic timer whose signal waited blocked or was ignored, disarming,
 * deletion, the errors of bad ids, clocks, settings and user pointers,
 * and timers that are private to their process and die with it. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ptimer_calls.h"
/* Folds a call's result and errno into one value, so a check can compare with -EINVAL directly.
   The argument is evaluated before the body reads errno, so the errno seen is the one that call
   left. */
static long err(long r) { return r < 0 ? -errno : r; }

/* The arguments come value first, but the struct stores the interval first, so the initializer
   swaps them. Whole seconds are split off to keep the nanoseconds below 1000000000: 1500 ms
   becomes 1 s and 500000000 ns. A value of 0 disarms a timer, and an interval of 0 makes it
   one-shot. */
static struct kits ms(long value_ms, long interval_ms)
{
	struct kits k = { { interval_ms / 1000, interval_ms % 1000 * 1000000 }, { value_ms / 1000, value_ms % 1000 * 1000000 } };
	return k;
}

/* The caller must have blocked sig before the timer can fire, or the signal's normal action runs
   instead of this wait collecting it. There is no timeout, so a signal that never arrives hangs
   the test. */
static int wait_for(int sig, siginfo_t* si)
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	return sigwaitinfo(&s, si);
}

static void default_sigevent(void)
{
	/* Starting from -1 makes the check for id 0 prove that the call stored an id. */
	int id = -1;
	CHECK_MSG(t_create(CLOCK_REALTIME, NULL, &id) == 0, "create without sigevent: %d", errno);
	CHECK_MSG(id == 0, "the first timer id is %d", id);
	block(SIGALRM);
	struct kits k = ms(2, 0);
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime");
	siginfo_t si;
	CHECK_MSG(wait_for(SIGALRM, &si) == SIGALRM, "SIGALRM");
	/* With no sigevent the kernel picks SIGALRM and uses the timer's own id as the signal value,
	   so both fields must equal id. */
	CHECK_MSG(si.si_code == SI_TIMER && si.si_value.sival_int == id && si.si_timerid == id,
		"code %d value %d timerid %d", si.si_code, si.si_value.sival_int, si.si_timerid);
	struct kits v;
	CHECK_MSG(t_gettime(id, &v) == 0 && !v.value.tv_sec && !v.value.tv_nsec && !v.interval.tv_nsec,
		"delivered one-shot reads %ld.%09ld", (long)v.value.tv_sec, v.value.tv_nsec);
	CHECK_MSG(t_getoverrun(id) == 0, "one-shot overrun %ld", t_getoverrun(id));
	CHECK_MSG(t_delete(id) == 0, "delete");
	CHECK_MSG(err(t_delete(id)) == -EINVAL, "second delete");
	CHECK_MSG(err(t_gettime(id, &v)) == -EINVAL, "gettime after delete");
}

/* A 1 ms periodic timer whose signal stays blocked for 20 ms counts the
 * expiries it missed; getoverrun repeats what the signal reported. */
static void periodic_overrun(int clock)
{
	int sig = SIGRTMIN + 1, id;
	struct kev ev = { 0x1234, sig, SIGEV_SIGNAL, 0, { 0 } };
	block(sig);
	CHECK_MSG(t_create(clock, &ev, &id) == 0, "create on clock %d", clock);
	struct kits k = ms(1, 1), old;
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime");
	sleep_ms(20);
	siginfo_t si;
	CHECK_MSG(wait_for(sig, &si) == sig, "first signal");
	CHECK_MSG(si.si_code == SI_TIMER && si.si_value.sival_int == 0x1234 && si.si_timerid == id, "info");
	/* The first expiry, after about 1 ms, queues the signal, and the roughly 19 that follow within
	   20 ms count as overruns. Asking for only 10 leaves room for coarse timing. */
	CHECK_MSG(si.si_overrun >= 10, "overrun %d after 20 ms", si.si_overrun);
	/* The timer is already running again here, but the count belongs to the last delivered signal
	   and does not move until the next one is accepted. */
	CHECK_MSG(t_getoverrun(id) == si.si_overrun, "getoverrun %ld signal %d", t_getoverrun(id), si.si_overrun);
	/* Re-armed on delivery: it comes again. */
	CHECK_MSG(wait_for(sig, &si) == sig && si.si_timerid == id, "second signal");
	struct kits v;
	CHECK_MSG(t_gettime(id, &v) == 0 && v.interval.tv_nsec == 1000000 && !v.interval.tv_sec, "interval reads back");
	/* An armed periodic timer reads the time left to its next expiry, which is above zero and at
	   most one interval. */
	CHECK_MSG(!v.value.tv_sec && v.value.tv_nsec > 0 && v.value.tv_nsec <= 1000000, "value %ld", v.value.tv_nsec);
	struct kits zero = ms(0, 0);
	CHECK_MSG(t_settime(id, 0, &zero, &old) == 0 && old.interval.tv_nsec == 1000000, "disarm gives the old interval");
	CHECK_MSG(t_gettime(id, &v) == 0 && !v.value.tv_sec && !v.value.tv_nsec && !v.interval.tv_nsec, "disarmed reads 0");
	/* A signal queued before the disarm may still wait; then none comes. */
	sigset_t p, one;
	sigemptyset(&one);
	sigaddset(&one, sig);
	struct timespec no_wait = { 0, 0 };
	/* The zero timeout turns the wait into a poll that fails once nothing is pending. Without this
	   drain, a leftover signal would look like a new expiry in the sigpending check below. */
	while (sigtimedwait(&one, &si, &no_wait) == sig)
		;
	sleep_ms(5);
	sigpending(&p);
	CHECK_MSG(!sigismember(&p, sig), "a disarmed timer fired");
	CHECK_MSG(t_delete(id) == 0, "delete");
}

/* An ignored periodic signal re-arms in the timer itself and counts the
 * overruns; once the signal is wanted again they come with it. */
static void ignored_signal(void)
{
	int sig = SIGRTMIN + 2, id;
	struct kev ev = { 7, sig, SIGEV_SIGNAL, 0, { 0 } };
	signal(sig, SIG_IGN);
	CHECK_MSG(t_create(CLOCK_MONOTONIC, &ev, &id) == 0, "create");
	/* Built by hand because ms() cannot express less than a millisecond; both fields are 100000
	   ns. */
	struct kits k = { { 0, 100000 }, { 0, 100000 } };
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime 100 us");
	sleep_ms(10);
	/* Blocking must come before SIG_DFL is restored: the default action of a real-time signal ends
	   the process, and the next expiry is at most about 100 us away. */
	block(sig);
	signal(sig, SIG_DFL);
	siginfo_t si;
	CHECK_MSG(wait_for(sig, &si) == sig && si.si_value.sival_int == 7, "signal once wanted");
	/* Ten milliseconds at 100 us is about 100 expiries, so 5 is a loose lower bound. */
	CHECK_MSG(si.si_overrun >= 5, "ignored fires counted: %d", si.si_overrun);
	CHECK_MSG(t_delete(id) == 0, "delete");
}

static void sigev_none_and_absolute(void)
{
	int id;
	/* Signal number 0 is accepted here because SIGEV_NONE sends nothing; errors() checks that
	   SIGEV_SIGNAL refuses it. */
	struct kev ev = { 0, 0, SIGEV_NONE, 0, { 0 } };
	CHECK_MSG(t_create(CLOCK_MONOTONIC, &ev, &id) == 0, "create none");
	struct kits k = ms(1000, 0), v;
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime");
	CHECK_MSG(t_gettime(id, &v) == 0 && (v.value.tv_sec == 1 || v.value.tv_nsec > 0) && v.value.tv_sec <= 1,
		"none counts down: %ld.%09ld", (long)v.value.tv_sec, v.value.tv_nsec);
	/* An absolute time already past: it has expired and, never queued, reads 0. */
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	struct kits past = { { 0, 0 }, { now.tv_sec, now.tv_nsec } };
	/* An all-zero value would disarm the timer instead of setting an expiry, so it is nudged to 1
	   ns. */
	if (!past.value.tv_sec && !past.value.tv_nsec)
		past.value.tv_nsec = 1;
	CHECK_MSG(t_settime(id, TIMER_ABSTIME, &past, &v) == 0, "absolute settime");
	CHECK_MSG(t_gettime(id, &v) == 0 && !v.value.tv_sec && !v.value.tv_nsec, "expired none reads 0");
	CHECK_MSG(t_delete(id) == 0, "delete");

	/* An absolute wall-clock time a little ahead fires a signal. */
	int sig = SIGRTMIN + 3;
	struct kev es = { 9, sig, SIGEV_SIGNAL, 0, { 0 } };
	block(sig);
	CHECK_MSG(t_create(CLOCK_REALTIME, &es, &id) == 0, "create realtime");
	clock_gettime(CLOCK_REALTIME, &now);
	struct kits at = { { 0, 0 }, { now.tv_sec, now.tv_nsec + 2000000 } };
	/* Carries into the seconds, since a nanosecond field of 1000000000 or more is refused with
	   EINVAL. For example, 999000000 + 2000000 gives 1001000000, which becomes 1000000 with one
	   more second. */
	if (at.value.tv_nsec >= 1000000000) {
		at.value.tv_nsec -= 1000000000;
		at.value.tv_sec++;
	}
	CHECK_MSG(t_settime(id, TIMER_ABSTIME, &at, NULL) == 0, "absolute realtime");
	siginfo_t si;
	CHECK_MSG(wait_for(sig, &si) == sig && si.si_value.sival_int == 9, "absolute fires");
	struct timespec after;
	clock_gettime(CLOCK_REALTIME, &after);
	CHECK_MSG(after.tv_sec > at.value.tv_sec || (after.tv_sec == at.value.tv_sec && after.tv_nsec >= at.value.tv_nsec),
		"fired before its time");
	CHECK_MSG(t_delete(id) == 0, "delete");
}

static void thread_id_target(void)
{
	int sig = SIGRTMIN + 4, id;
	int tid = (int)syscall(SYS_gettid);
	struct kev ev = { 5, sig, SIGEV_SIGNAL | SIGEV_THREAD_ID, tid, { 0 } };
	block(sig);
	CHECK_MSG(t_create(CLOCK_MONOTONIC, &ev, &id) == 0, "create thread id");
	struct kits k = ms(1, 0);
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "settime");
	siginfo_t si;
	CHECK_MSG(wait_for(sig, &si) == sig && si.si_code == SI_TIMER && si.si_value.sival_int == 5, "thread signal");
	CHECK_MSG(t_delete(id) == 0, "delete");
	ev.tid = 99999;
	CHECK_MSG(err(t_create(CLOCK_MONOTONIC, &ev, &id)) == -EINVAL, "unknown thread");
	/* The valid thread id is put back so that the notify combination is the only thing left to
	   refuse: SIGEV_THREAD_ID goes with SIGEV_SIGNAL, not with SIGEV_NONE. */
	ev.tid = tid;
	ev.notify = SIGEV_NONE | SIGEV_THREAD_ID;
	CHECK_MSG(err(t_create(CLOCK_MONOTONIC, &ev, &id)) == -EINVAL, "thread id with none");
}

static void errors(void)
{
	struct kev ev = { 0, SIGUSR1, SIGEV_SIGNAL, 0, { 0 } };
	int id;
	static const int bad_clocks[] = { 5, 15, 16, 100, (~99999 << 3) | 2, -1 };
	for (unsigned i = 0; i < sizeof(bad_clocks) / sizeof(bad_clocks[0]); i++)
		CHECK_MSG(err(t_create(bad_clocks[i], &ev, &id)) == -EINVAL, "clock %d", bad_clocks[i]);
	/* This clock exists but cannot carry timers, hence an error different from that of the ids
	   above. */
	CHECK_MSG(err(t_create(CLOCK_MONOTONIC_RAW, &ev, &id)) == -EOPNOTSUPP, "raw clock");
	static const int bad_signals[] = { 0, 65, -1 };
	for (unsigned i = 0; i < 3; i++) {
		struct kev e = ev;
		e.signo = bad_signals[i];
		CHECK_MSG(err(t_create(CLOCK_MONOTONIC, &e, &id)) == -EINVAL, "signal %d", bad_signals[i]);
	}
	struct kev e = ev;
	e.notify = 3;
	CHECK_MSG(err(t_create(CLOCK_MONOTONIC, &e, &id)) == -EINVAL, "notify 3");
	CHECK_MSG(err(t_create(CLOCK_MONOTONIC, (struct kev*)1, &id)) == -EFAULT, "sigevent fault");
	CHECK_MSG(err(t_create(CLOCK_MONOTONIC, &ev, (int*)1)) == -EFAULT, "id fault");

	CHECK_MSG(t_create(CLOCK_MONOTONIC, &ev, &id) == 0, "create");
	struct kits v;
	/* Each row is interval, then value, with one field out of range: value nanoseconds too large,
	   interval nanoseconds too large, negative value seconds, negative interval nanoseconds. */
	static const struct kits bad_settings[] = {
		{ { 0, 0 }, { 0, 1000000000 } }, { { 0, 1000000000 }, { 1, 0 } },
		{ { 0, 0 }, { -1, 0 } }, { { 0, -1 }, { 1, 0 } },
	};
	for (unsigned i = 0; i < 4; i++)
		CHECK_MSG(err(t_settime(id, 0, &bad_settings[i], NULL)) == -EINVAL, "setting %u", i);
	/* A null setting is an invalid argument, while the non-null bad address on the next check is a
	   fault. */
	CHECK_MSG(err(t_settime(id, 0, NULL, NULL)) == -EINVAL, "null setting");
	CHECK_MSG(err(t_settime(id, 0, (struct kits*)1, NULL)) == -EFAULT, "setting fault");
	CHECK_MSG(err(t_gettime(id, (struct kits*)1)) == -EFAULT, "gettime fault");
	/* Half a second must outlast the fork and the child's checks, because the timer has to be
	   still armed afterwards. SIGUSR1 is not blocked here, so an expiry before the delete would
	   end the test process. */
	struct kits k = ms(500, 0);
	static const int bad_ids[] = { -1, 12345, 0x7fffffff };
	for (unsigned i = 0; i < 3; i++) {
		CHECK_MSG(err(t_settime(bad_ids[i], 0, &k, NULL)) == -EINVAL, "settime id %d", bad_ids[i]);
		CHECK_MSG(err(t_gettime(bad_ids[i], &v)) == -EINVAL, "gettime id %d", bad_ids[i]);
		CHECK_MSG(err(t_getoverrun(bad_ids[i])) == -EINVAL, "getoverrun id %d", bad_ids[i]);
		CHECK_MSG(err(t_delete(bad_ids[i])) == -EINVAL, "delete id %d", bad_ids[i]);
	}
	/* Another process cannot see this one's timer, and gets none on fork. */
	CHECK_MSG(t_settime(id, 0, &k, NULL) == 0, "arm");
	pid_t c = fork();
	if (c == 0) {
		int bad = err(t_gettime(id, &v)) != -EINVAL || err(t_delete(id)) != -EINVAL ||
			err(t_settime(id, 0, &k, NULL)) != -EINVAL;
		/* _exit skips the stdio flush, so output buffered before the fork is not printed twice. */
		_exit(bad);
	}
	int st;
	CHECK_MSG(waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0, "child saw the parent's timer");
	CHECK_MSG(t_gettime(id, &v) == 0 && (v.value.tv_sec || v.value.tv_nsec), "still armed after the child");
	CHECK_MSG(t_delete(id) == 0, "delete");
}

/* Each timer holds a preallocated signal entry charged to its user, so
 * under a small pending-signal limit a process gets a fixed number of
 * timers; that number stays the same after a process that held timers
 * exited or exec'd, so neither kept them. */
static int create_until_full(void)
{
	struct kev ev = { 0, SIGRTMIN + 5, SIGEV_SIGNAL, 0, { 0 } };
	struct kits k = ms(1, 1);
	block(SIGRTMIN + 5);
	int n = 0, id;
	/* The cap of 100 ends the loop if the limit does not take effect. */
	while (n < 100 && t_create(CLOCK_MONOTONIC, &ev, &id) == 0) {
		if (t_settime(id, 0, &k, NULL))
			return -1;
		n++;
	}
	return errno == EAGAIN ? n : -1;
}

static int child_count(int do_exec)
{
	pid_t c = fork();
	if (c == 0) {
		/* Soft and hard limit are both 12. They are set in the child only, so the parent keeps its
		   own, and they survive the exec below. */
		unsigned long lim[2] = { 12, 12 };
		if (syscall(SYS_setrlimit, RLIMIT_SIGPENDING, lim))
			_exit(255);
		int n = create_until_full();
		if (do_exec && n > 0) {
			/* The pause spans several 1 ms periods, so signals are already queued when the new
			   program replaces this one. */
			sleep_ms(3);
			execl("/tests/l_ptimers", "l_ptimers", "count", (char*)NULL);
			_exit(254);
		}
		sleep_ms(3);
		_exit(n < 0 ? 253 : n);
	}
	int st;
	if (waitpid(c, &st, 0) != c || !WIFEXITED(st))
		return -1;
	/* Counts share the exit status with the error codes 253 to 255; they cannot collide because a
	   count never exceeds 100. */
	return WEXITSTATUS(st);
}

static void freed_at_exit_and_exec(void)
{
	int first = child_count(0);
	CHECK_MSG(first > 0 && first <= 12, "timers under the limit: %d", first);
	CHECK_MSG(child_count(0) == first, "after an exit: %d, first %d", child_count(0), first);
	CHECK_MSG(child_count(1) == first, "after an exec: not %d", first);
	CHECK_MSG(child_count(0) == first, "after all: not %d", first);
}

int main(int argc, char** argv)
{
	/* This is the mode child_count() executes. It inherits the lowered limit, so timers surviving
	   the exec would use up entries and make this count smaller than the first. */
	if (argc > 1 && !strcmp(argv[1], "count")) {
		int n = create_until_full();
		return n < 0 ? 253 : n;
	}
	/* Must run first, because it expects the process's first timer to get id 0. */
	default_sigevent();
	periodic_overrun(CLOCK_MONOTONIC);
	periodic_overrun(CLOCK_REALTIME);
	ignored_signal();
	sigev_none_and_absolute();
	thread_id_target();
	errors();
	freed_at_exit_and_exec();
	printf("l_ptimers: %d failures\n", failures);
	return failures ? 1 : 0;
}
