/* The process benchmarks: null system call through int $0x80 and through
 * the vDSO's SYSENTER entry, fork+exit+wait, fork+exec+wait of a static
 * program, pipe ping-pong between two processes and pipe bandwidth with
 * 64 KiB writes.  Figures are TSC cycles (guest instructions under
 * -icount shift=0) and are printed, not asserted. */
#include "zrt.h"

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

static uint32_t vsys;

static long vcall0(long nr)
{
	long r;
	__asm__ volatile("call *%2" : "=a"(r) : "0"(nr), "m"(vsys) : "memory", "ecx", "edx");
	return r;
}

static void report(const char* what, uint64_t cycles, unsigned long n)
{
	uint64_t per = cycles / n;
	z_printf("bench: %s: %lu cycles each (%lu runs)\n", what, (unsigned long)per, n);
}

static char buf[65536];

int main(int argc, char** argv, char** envp)
{
	enum { NULL_CALLS = 20000, FORKS = 200, EXECS = 50, PINGS = 2000, CHUNKS = 256 };
	uint64_t t0 = rdtsc();
	for (int i = 0; i < NULL_CALLS; i++)
		SYS0(NR_getppid);
	report("null call, int $0x80", rdtsc() - t0, NULL_CALLS);

	vsys = z_getauxval(32);
	if (vsys) {
		t0 = rdtsc();
		for (int i = 0; i < NULL_CALLS; i++)
			vcall0(NR_getppid);
		report("null call, vDSO entry", rdtsc() - t0, NULL_CALLS);
	}

	int st;
	t0 = rdtsc();
	for (int i = 0; i < FORKS; i++) {
		long pid = z_fork();
		if (pid == 0)
			SYS1(NR_exit, 0);
		z_wait4((pid_t)pid, &st, 0, 0);
	}
	report("fork+exit+wait", rdtsc() - t0, FORKS);

	char* xargv[] = { "/tests/t_exit_arg", "0", 0 };
	char* xenvp[] = { 0 };
	t0 = rdtsc();
	for (int i = 0; i < EXECS; i++) {
		long pid = z_fork();
		if (pid == 0) {
			z_execve(xargv[0], xargv, xenvp);
			SYS1(NR_exit, 127);
		}
		z_wait4((pid_t)pid, &st, 0, 0);
	}
	report("fork+exec+exit+wait", rdtsc() - t0, EXECS);

	int a[2], b[2];
	if (z_pipe(a) || z_pipe(b)) {
		z_printf("bench: no pipes\n");
		return 1;
	}
	long pid = z_fork();
	if (pid == 0) {
		char c;
		for (int i = 0; i < PINGS; i++) {
			z_read(a[0], &c, 1);
			z_write(b[1], &c, 1);
		}
		SYS1(NR_exit, 0);
	}
	char c = 'x';
	t0 = rdtsc();
	for (int i = 0; i < PINGS; i++) {
		z_write(a[1], &c, 1);
		z_read(b[0], &c, 1);
	}
	report("pipe ping-pong round trip", rdtsc() - t0, PINGS);
	z_wait4((pid_t)pid, &st, 0, 0);

	int p[2];
	z_pipe(p);
	pid = z_fork();
	if (pid == 0) {
		z_close(p[1]);
		long total = 0, r;
		while ((r = z_read(p[0], buf, sizeof(buf))) > 0)
			total += r;
		SYS1(NR_exit, total == (long)CHUNKS * 65536 ? 0 : 1);
	}
	z_close(p[0]);
	t0 = rdtsc();
	for (int i = 0; i < CHUNKS; i++) {
		size_t done = 0;
		while (done < sizeof(buf)) {
			long r = z_write(p[1], buf + done, sizeof(buf) - done);
			if (r <= 0)
				break;
			done += (size_t)r;
		}
	}
	z_close(p[1]);
	z_wait4((pid_t)pid, &st, 0, 0);
	uint64_t t = rdtsc() - t0;
	report("pipe 64 KiB write", t, CHUNKS);
	z_printf("bench: pipe bandwidth %lu bytes per 1000 cycles\n",
		(unsigned long)((uint64_t)CHUNKS * 65536 * 1000 / (t ? t : 1)));
	return st == 0 ? 0 : 1;
}
