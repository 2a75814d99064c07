/* The raw POSIX-timer calls and records (the C library's wrappers would
 * hide the kernel's own errors and ids), and the failure count of the timer tests. */
#pragma once
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct kev { int value; int signo; int notify; int tid; int pad[12]; };
struct kits { struct timespec interval, value; };

static int failures;
#include "../check.h"

static long t_create(int clock, struct kev* ev, int* id) { return syscall(259, clock, ev, id); }
static long t_settime(int id, int flags, const struct kits* n, struct kits* o) { return syscall(260, id, flags, n, o); }
static long t_gettime(int id, struct kits* v) { return syscall(261, id, v); }
static long t_getoverrun(int id) { return syscall(262, id); }
static long t_delete(int id) { return syscall(263, id); }

static void block(int sig)
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	sigprocmask(SIG_BLOCK, &s, NULL);
}

static void sleep_ms(long m)
{
	struct timespec ts = { m / 1000, m % 1000 * 1000000 };
	while (nanosleep(&ts, &ts) != 0)
		;
}
