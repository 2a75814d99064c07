/* What the lock programs share: "nlm: ok|FAIL <what>" checks with a failure
 * count, fcntl locks as 0 or -errno, F_GETLK with its answer printed, a
 * checking child's failures added to ours, and a SIGINT that only ends a
 * wait. */
#pragma once
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

static void check(int ok, const char* what)
{
	printf("nlm: %s %s\n", ok ? "ok" : "FAIL", what);
	fflush(stdout);
	if (!ok)
		failures++;
}

static int setlk(int fd, int cmd, short type, long long start, long long len)
{
	struct flock64 fl = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
	return fcntl(fd, cmd, &fl) < 0 ? -errno : 0;
}

static __attribute__((unused)) int getlk(int fd, long long start, long long len, struct flock64* fl)
{
	memset(fl, 0, sizeof(*fl));
	fl->l_type = F_WRLCK;
	fl->l_whence = SEEK_SET;
	fl->l_start = start;
	fl->l_len = len;
	int r = fcntl(fd, F_GETLK64, fl) < 0 ? -errno : 0;
	printf("nlm: F_GETLK [%lld,+%lld): %d type %d start %lld len %lld pid %d\n", start, len, r, fl->l_type,
		(long long)fl->l_start, (long long)fl->l_len, fl->l_pid);
	return r;
}

/* Waits for a child that ran checks of its own (its exit status is its
 * failure count). */
static void reap(pid_t c)
{
	int st;
	waitpid(c, &st, 0);
	failures += WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

static void on_signal(int sig) { (void)sig; }

static __attribute__((unused)) void sigint_interrupts(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, NULL);
}
