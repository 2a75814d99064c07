/* epoll from user space: the control errors, the events reported without
 * being asked for, level against edge triggering and one-shot items on
 * pipes, rotation when more items are ready than asked for, removal at the
 * last close, the per-user watch limit, nested instances and refused cycles, and
 * the signal mask of epoll_pwait. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static int add(int ep, int fd, uint32_t events, uint64_t tag)
{
	struct epoll_event ev = { .events = events, .data.u64 = tag };
	return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

static int mod(int ep, int fd, uint32_t events, uint64_t tag)
{
	struct epoll_event ev = { .events = events, .data.u64 = tag };
	return epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

/* One epoll_wait with timeout 0; the first event in *ev. */
static int ready(int ep, struct epoll_event* ev, int max)
{
	return epoll_wait(ep, ev, max, 0);
}

static void put(int fd, int n)
{
	char buf[64] = { 0 };
	CHECK(write(fd, buf, n) == n);
}

static void test_control_errors(void)
{
	CHECK_ERR(epoll_create(0), EINVAL);
	CHECK_ERR(epoll_create(-1), EINVAL);
	CHECK_ERR(epoll_create1(1), EINVAL);
	int ep = epoll_create1(EPOLL_CLOEXEC);
	CHECK(ep >= 0 && (fcntl(ep, F_GETFD) & FD_CLOEXEC));
	int p[2];
	CHECK(pipe(p) == 0);
	struct epoll_event ev = { .events = EPOLLIN };
	CHECK(add(ep, p[0], EPOLLIN, 1) == 0);
	CHECK_ERR(add(ep, p[0], EPOLLIN, 1), EEXIST);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_DEL, p[1], &ev), ENOENT);
	CHECK_ERR(mod(ep, p[1], EPOLLOUT, 2), ENOENT);
	CHECK_ERR(add(ep, ep, EPOLLIN, 3), EINVAL);
	CHECK_ERR(add(p[0], p[1], EPOLLIN, 3), EINVAL);
	CHECK_ERR(epoll_ctl(ep, 4, p[1], &ev), EINVAL);
	CHECK_ERR(add(999, p[1], EPOLLIN, 3), EBADF);
	CHECK_ERR(add(ep, 999, EPOLLIN, 3), EBADF);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, p[1], (void*)16), EFAULT);
	/* A regular file of a filesystem without a poll method. */
	int f = open("/tmp/epoll.plain", O_RDWR | O_CREAT, 0644);
	CHECK(f >= 0);
	CHECK_ERR(add(ep, f, EPOLLIN, 4), EPERM);
	close(f);
	unlink("/tmp/epoll.plain");
	CHECK(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL) == 0);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL), ENOENT);
	/* The wait's own checks. */
	struct epoll_event out[2];
	CHECK_ERR(epoll_wait(ep, out, 0, 0), EINVAL);
	CHECK_ERR(syscall(SYS_epoll_wait, ep, out, -1, 0), EINVAL);
	CHECK_ERR(epoll_wait(p[0], out, 2, 0), EINVAL);
	CHECK_ERR(epoll_wait(999, out, 2, 0), EBADF);
	CHECK_ERR(syscall(SYS_epoll_wait, ep, (void*)0xfffffff0, 2, 0), EFAULT);
	/* Nothing ready and no time: 0 at once. */
	CHECK(epoll_wait(ep, out, 2, 0) == 0);
	close(p[0]);
	close(p[1]);
	close(ep);
}

static void test_errors_and_hangups_unrequested(void)
{
	int ep = epoll_create(1);
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK(add(ep, p[0], 0, 10) == 0);
	CHECK(add(ep, p[1], 0, 11) == 0);
	struct epoll_event ev[2];
	put(p[1], 1);
	CHECK(ready(ep, ev, 2) == 0);
	/* Without a writer the read end hangs up. */
	int w = p[1];
	int keep = dup(w);
	close(w);
	close(keep);
	CHECK(ready(ep, ev, 2) == 1 && ev[0].data.u64 == 10 && ev[0].events == EPOLLHUP);
	close(p[0]);
	/* Without a reader the write end reports an error. */
	CHECK(pipe(p) == 0);
	CHECK(add(ep, p[1], 0, 12) == 0);
	close(p[0]);
	CHECK(ready(ep, ev, 2) == 1 && ev[0].data.u64 == 12 && (ev[0].events & EPOLLERR));
	close(p[1]);
	close(ep);
}

static void test_level_edge_and_oneshot(void)
{
	int lt = epoll_create1(0), et = epoll_create1(0), os = epoll_create1(0);
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK(add(lt, p[0], EPOLLIN, 1) == 0);
	CHECK(add(et, p[0], EPOLLIN | EPOLLET, 2) == 0);
	CHECK(add(os, p[0], EPOLLIN | EPOLLONESHOT, 3) == 0);
	struct epoll_event ev[2];
	put(p[1], 1);
	for (int i = 0; i < 3; i++)
		CHECK(ready(lt, ev, 2) == 1 && ev[0].data.u64 == 1 && ev[0].events == EPOLLIN);
	CHECK(ready(et, ev, 2) == 1 && ev[0].data.u64 == 2);
	CHECK(ready(et, ev, 2) == 0);
	CHECK(ready(os, ev, 2) == 1 && ev[0].data.u64 == 3);
	CHECK(ready(os, ev, 2) == 0);
	/* A new write: the edge again, the one-shot item still quiet. */
	put(p[1], 1);
	CHECK(ready(et, ev, 2) == 1 && ev[0].data.u64 == 2);
	CHECK(ready(et, ev, 2) == 0);
	CHECK(ready(os, ev, 2) == 0);
	/* Re-armed with a new value it reports once more. */
	CHECK(mod(os, p[0], EPOLLIN | EPOLLONESHOT, 33) == 0);
	CHECK(ready(os, ev, 2) == 1 && ev[0].data.u64 == 33);
	CHECK(ready(os, ev, 2) == 0);
	/* Drained: the level-triggered item stops too. */
	char buf[8];
	CHECK(read(p[0], buf, sizeof(buf)) == 2);
	CHECK(ready(lt, ev, 2) == 0);
	close(p[0]);
	close(p[1]);
	close(lt);
	close(et);
	close(os);
}

/* Three ready items, two per call: the one left over comes first next. */
static void test_overflow_rotation(void)
{
	int ep = epoll_create1(0);
	int p[3][2];
	for (int i = 0; i < 3; i++) {
		CHECK(pipe(p[i]) == 0);
		CHECK(add(ep, p[i][0], EPOLLIN, 100 + i) == 0);
		put(p[i][1], 1);
	}
	struct epoll_event ev[3];
	int seen[3] = { 0 };
	CHECK(epoll_wait(ep, ev, 2, 0) == 2);
	for (int i = 0; i < 2; i++)
		seen[ev[i].data.u64 - 100]++;
	int left = -1;
	for (int i = 0; i < 3; i++)
		if (!seen[i])
			left = i;
	CHECK(left >= 0);
	CHECK(epoll_wait(ep, ev, 2, 0) == 2 && ev[0].data.u64 == (uint64_t)(100 + left));
	CHECK(epoll_wait(ep, ev, 3, 0) == 3);
	for (int i = 0; i < 3; i++) {
		close(p[i][0]);
		close(p[i][1]);
	}
	close(ep);
}

static int set_max_watches(int n)
{
	int fd = open("/proc/sys/fs/epoll/max_user_watches", O_RDWR);
	if (fd < 0)
		return -1;
	char buf[32];
	int old = -1, len = read(fd, buf, sizeof(buf) - 1);
	if (len > 0) {
		buf[len] = 0;
		sscanf(buf, "%d", &old);
	}
	len = snprintf(buf, sizeof(buf), "%d\n", n);
	lseek(fd, 0, SEEK_SET);
	if (write(fd, buf, len) != len)
		old = -1;
	close(fd);
	return old;
}

/* The last close of a watched file removes its item (and its watch from
 * the user's count); a duplicate keeps it watched. */
static void test_removal_at_last_close_and_watch_limit(void)
{
	int old = set_max_watches(2);
	CHECK(old > 2);
	int ep = epoll_create1(0);
	int a[2], b[2], c[2];
	CHECK(pipe(a) == 0 && pipe(b) == 0 && pipe(c) == 0);
	CHECK(add(ep, a[0], EPOLLIN, 1) == 0);
	CHECK(add(ep, b[0], EPOLLIN, 2) == 0);
	CHECK_ERR(add(ep, c[0], EPOLLIN, 3), ENOSPC);
	/* b's reader lives on in a duplicate: still watched, still counted. */
	int bdup = dup(b[0]);
	close(b[0]);
	put(b[1], 1);
	struct epoll_event ev[3];
	CHECK(ready(ep, ev, 3) == 1 && ev[0].data.u64 == 2);
	CHECK_ERR(add(ep, c[0], EPOLLIN, 3), ENOSPC);
	/* a's reader goes: its item with it. */
	close(a[0]);
	CHECK(add(ep, c[0], EPOLLIN, 3) == 0);
	put(c[1], 1);
	int n = ready(ep, ev, 3);
	CHECK(n == 2);
	for (int i = 0; i < n; i++)
		CHECK(ev[i].data.u64 == 2 || ev[i].data.u64 == 3);
	/* Closing the instance gives the watches back. */
	close(ep);
	ep = epoll_create1(0);
	CHECK(add(ep, c[0], EPOLLIN, 3) == 0 && add(ep, bdup, EPOLLIN, 2) == 0);
	close(ep);
	set_max_watches(old);
	close(a[1]);
	close(bdup);
	close(b[1]);
	close(c[0]);
	close(c[1]);
}

/* pipe <- ep[0] <- ep[1] ... <- ep[6]: a write reaches the ready lists of
 * ep[0]..ep[5] (five nested wakes of pollers) and no further; no add may
 * close a cycle of instances. */
static void test_nesting_and_cycle(void)
{
	enum { LEVELS = 7 };
	int ep[LEVELS], p[2];
	CHECK(pipe(p) == 0);
	for (int i = 0; i < LEVELS; i++) {
		ep[i] = epoll_create1(0);
		CHECK(add(ep[i], i ? ep[i - 1] : p[0], EPOLLIN, i) == 0);
	}
	struct epoll_event ev[2];
	struct pollfd pf = { ep[LEVELS - 1], POLLIN, 0 };
	CHECK(poll(&pf, 1, 0) == 0);
	put(p[1], 1);
	/* (The outermost first: a transfer that keeps a level-triggered item
	 * ready wakes its own pollers again.) */
	CHECK(ready(ep[LEVELS - 1], ev, 2) == 0);
	CHECK(ready(ep[LEVELS - 2], ev, 2) == 1 && ev[0].data.u64 == LEVELS - 2 && ev[0].events == EPOLLIN);
	for (int i = 0; i < LEVELS; i++)
		close(ep[i]);

	/* An add that would close a cycle is refused with ELOOP, directly
	 * (b watching a, which watches b) and through a third instance;
	 * stress-ng's epoll stressor checks the same.  Once the edge is
	 * deleted the reverse add is fine, and a duplicate of an instance's
	 * descriptor is the same instance. */
	int a = epoll_create1(0), b = epoll_create1(0), c = epoll_create1(0);
	CHECK(add(b, p[0], EPOLLIN, 1) == 0);
	CHECK(add(a, b, EPOLLIN, 2) == 0);
	CHECK_ERR(add(b, a, EPOLLIN, 3), ELOOP);
	int a2 = dup(a);
	CHECK_ERR(add(b, a2, EPOLLIN, 3), ELOOP);
	CHECK(add(c, a, EPOLLIN, 4) == 0);
	CHECK_ERR(add(b, c, EPOLLIN, 5), ELOOP);
	CHECK(add(c, b, EPOLLIN, 6) == 0);
	put(p[1], 1);
	CHECK(ready(a, ev, 2) == 1 && ev[0].data.u64 == 2);
	CHECK(epoll_ctl(a, EPOLL_CTL_DEL, b, NULL) == 0);
	CHECK_ERR(add(b, c, EPOLLIN, 5), ELOOP);   /* still through c -> b */
	CHECK(epoll_ctl(c, EPOLL_CTL_DEL, b, NULL) == 0);
	CHECK(add(b, a, EPOLLIN, 3) == 0);
	CHECK(ready(b, ev, 2) == 1 && ev[0].data.u64 == 1);
	/* Closing an instance removes its edges: a's last descriptor goes,
	 * and so do b's and c's items on it. */
	close(a);
	close(a2);
	CHECK(ready(c, ev, 2) == 0);
	CHECK(add(c, b, EPOLLIN, 6) == 0);
	CHECK(ready(c, ev, 2) == 1 && ev[0].data.u64 == 6);
	close(b);
	close(c);
	close(p[0]);
	close(p[1]);
}

static volatile int got_usr1;
static void on_usr1(int sig) { got_usr1 = 1; }

static void test_pwait_mask(void)
{
	signal(SIGUSR1, on_usr1);
	sigset_t block, empty, now;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigemptyset(&empty);
	sigprocmask(SIG_BLOCK, &block, NULL);
	int ep = epoll_create1(0);
	pid_t parent = getpid();
	pid_t kid = fork();
	if (!kid) {
		usleep(50000);
		kill(parent, SIGUSR1);
		_exit(0);
	}
	struct epoll_event ev[1];
	CHECK_ERR(epoll_pwait(ep, ev, 1, 5000, &empty), EINTR);
	CHECK(got_usr1);
	sigprocmask(SIG_BLOCK, NULL, &now);
	CHECK(sigismember(&now, SIGUSR1));
	CHECK_ERR(syscall(SYS_epoll_pwait, ep, ev, 1, 0, &empty, 4), EINVAL);
	waitpid(kid, NULL, 0);
	sigprocmask(SIG_UNBLOCK, &block, NULL);
	signal(SIGUSR1, SIG_DFL);
	close(ep);
}

static void test_name(void)
{
	int ep = epoll_create1(0);
	char path[64], buf[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", ep);
	int n = readlink(path, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	CHECK(!strcmp(buf, "anon_inode:[eventpoll]"));
	close(ep);
}

static long long monotonic_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* A time-out counted in whole ticks from the current one ended up to a
 * tick early (Python's test_eintr saw 199.8 ms of a 200 ms epoll_wait):
 * the requested time is a lower bound.  Short waits of epoll_wait, poll
 * and select, each begun at another point of a tick (a spin of varying
 * length before it), on nothing that becomes ready; the elapsed
 * monotonic time is never below the time asked for. */
static void test_epoll_wait_returned_before_its_timeout(void)
{
	static const int waits_ms[] = { 1, 2, 3, 5, 10, 20 };
	int ep = epoll_create1(0);
	int p[2];
	CHECK(ep >= 0 && pipe(p) == 0);
	CHECK(add(ep, p[0], EPOLLIN, 1) == 0);
	for (int kind = 0; kind < 3; kind++) {
		int early = 0;
		long long worst = 1LL << 62;
		for (int round = 0; round < 8; round++) {
			for (unsigned i = 0; i < sizeof(waits_ms) / sizeof(waits_ms[0]); i++) {
				int ms = waits_ms[i];
				for (volatile int spin = 0; spin < (round * 7 + (int)i) * 3000; spin++)
					;
				struct epoll_event ev;
				struct pollfd pfd = { .fd = p[0], .events = POLLIN };
				fd_set rd;
				FD_ZERO(&rd);
				FD_SET(p[0], &rd);
				struct timeval tv = { 0, ms * 1000 };
				long long t0 = monotonic_ns();
				int r = kind == 0 ? epoll_wait(ep, &ev, 1, ms)
					: kind == 1 ? poll(&pfd, 1, ms) : select(p[0] + 1, &rd, NULL, NULL, &tv);
				long long slack = monotonic_ns() - t0 - ms * 1000000LL;
				CHECK_EQ(r, 0);
				if (slack < 0)
					early++;
				if (slack < worst)
					worst = slack;
			}
		}
		if (early)
			printf("l_epoll: %s: %d waits returned early, the worst by %lld ns\n",
				kind == 0 ? "epoll_wait" : kind == 1 ? "poll" : "select", early, -worst);
		CHECK_EQ(early, 0);
	}
	close(p[0]);
	close(p[1]);
	close(ep);
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	signal(SIGPIPE, SIG_IGN);
	test_control_errors();
	test_errors_and_hangups_unrequested();
	test_level_edge_and_oneshot();
	test_overflow_rotation();
	test_removal_at_last_close_and_watch_limit();
	test_nesting_and_cycle();
	test_pwait_mask();
	test_name();
	test_epoll_wait_returned_before_its_timeout();
	printf("l_epoll: %d failed\n", failures);
	return failures ? 1 : 0;
}
