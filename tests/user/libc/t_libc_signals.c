#define _GNU_SOURCE
/* A program linked statically with the host C library: its start-up
 * accepts the kernel's release, and its signal calls (sigaction with the
 * library's own restorer, sigqueue, sigprocmask) work. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

static volatile int got, value;

static void on_rt(int sig, siginfo_t* info, void* uc)
{
	(void)uc;
	got = sig;
	value = info->si_value.sival_int;
}

int main(void)
{
	int failures = 0;
	struct utsname u;
	if (uname(&u) != 0 || strcmp(u.sysname, "Zuvex") != 0) {
		printf("FAIL uname\n");
		failures++;
	}
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_rt;
	sa.sa_flags = SA_SIGINFO;
	if (sigaction(SIGRTMIN + 1, &sa, NULL) != 0) {
		printf("FAIL sigaction\n");
		failures++;
	}
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGRTMIN + 1);
	sigprocmask(SIG_BLOCK, &set, &old);
	union sigval v = { .sival_int = 1234 };
	pid_t self = (pid_t)syscall(258, 0);   /* set_tid_address answers the caller's pid */
	if (sigqueue(self, SIGRTMIN + 1, v) != 0) {
		printf("FAIL sigqueue\n");
		failures++;
	}
	if (got) {
		printf("FAIL delivered while blocked\n");
		failures++;
	}
	sigprocmask(SIG_SETMASK, &old, NULL);
	if (got != SIGRTMIN + 1 || value != 1234) {
		printf("FAIL handler got %d value %d\n", got, value);
		failures++;
	}
	printf("%s %s\n", u.sysname, u.release);
	return failures ? 1 : 0;
}
