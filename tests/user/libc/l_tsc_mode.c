#define _GNU_SOURCE
/* The time-stamp counter mode of process control: reads work in mode 1,
 * raise SIGSEGV in mode 2, and the mode is the task's own (another task
 * that sets mode 2 leaves this one reading). */
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern int prctl(int option, ...);
enum { GET_TSC = 25, SET_TSC = 26, TSC_ENABLE = 1, TSC_SIGSEGV = 2 };

static sigjmp_buf segv_jump;
static void on_segv(int sig) { (void)sig; siglongjmp(segv_jump, 1); }

/* 1 when RDTSC worked, 0 when it raised SIGSEGV. */
static int rdtsc_works(void)
{
	if (sigsetjmp(segv_jump, 1))
		return 0;
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	(void)lo;
	(void)hi;
	return 1;
}

static int failures;
#define EXPECT(c, ...) do { if (!(c)) { printf("FAIL %s:%d: ", __FILE__, __LINE__); printf(__VA_ARGS__); printf("\n"); failures++; } } while (0)

static int mode_now(void)
{
	int m = -1;
	EXPECT(prctl(GET_TSC, &m) == 0, "GET_TSC");
	return m;
}

int main(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_segv;
	sigaction(SIGSEGV, &sa, NULL);

	EXPECT(mode_now() == TSC_ENABLE, "initial mode %d", mode_now());
	EXPECT(rdtsc_works(), "rdtsc in mode 1");
	static const struct { int mode; int ret; int want_mode; int reads; } steps[] = {
		{ TSC_SIGSEGV, 0, TSC_SIGSEGV, 0 },
		{ 3, -1, TSC_SIGSEGV, 0 },          /* unknown modes change nothing */
		{ TSC_ENABLE, 0, TSC_ENABLE, 1 },
		{ 0, -1, TSC_ENABLE, 1 },
	};
	for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		int r = prctl(SET_TSC, steps[i].mode);
		EXPECT(r == steps[i].ret, "SET_TSC %d returned %d", steps[i].mode, r);
		EXPECT(mode_now() == steps[i].want_mode, "mode after SET_TSC %d: %d", steps[i].mode, mode_now());
		EXPECT(rdtsc_works() == steps[i].reads, "rdtsc after SET_TSC %d", steps[i].mode);
	}
	EXPECT(prctl(GET_TSC, (int*)16) == -1, "GET_TSC to a bad address");

	/* A child in mode 2, alive and switched out: this task still reads. */
	int p[2];
	EXPECT(pipe(p) == 0, "pipe");
	pid_t c = fork();
	if (c == 0) {
		prctl(SET_TSC, TSC_SIGSEGV);
		char ok = rdtsc_works() ? 'r' : 's';
		(void)!write(p[1], &ok, 1);
		pause();
		_exit(0);
	}
	char got = 0;
	EXPECT(read(p[0], &got, 1) == 1 && got == 's', "the child's rdtsc: %c", got);
	for (int i = 0; i < 3; i++) {
		sched_yield();
		EXPECT(rdtsc_works(), "rdtsc while the child has mode 2 (%d)", i);
	}
	kill(c, SIGKILL);
	waitpid(c, NULL, 0);
	printf("l_tsc_mode: %d failures\n", failures);
	return failures ? 1 : 0;
}
