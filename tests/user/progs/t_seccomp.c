/* Strict secure computing: read, write, exit and sigreturn still work,
 * anything else ends the process with SIGKILL; the mode is set once. */
#include "zrt.h"

enum { NR_prctl = 172, PR_GET_SECCOMP = 21, PR_SET_SECCOMP = 22 };

int main(int argc, char** argv, char** envp)
{
	(void)argc, (void)argv, (void)envp;
	CHECK_EQ(SYS2(NR_prctl, PR_GET_SECCOMP, 0), 0);
	CHECK_EQ(SYS2(NR_prctl, PR_SET_SECCOMP, 2), -EINVAL);
	/* 0: exit only; 1: getpid (killed); 2: rdtsc (faults: SIGSEGV). */
	struct { int code; int status; } cases[] = { { 0, 0 }, { 1, 9 }, { 2, 11 } };
	for (int i = 0; i < 3; i++) {
		long c = z_fork();
		if (c == 0) {
			if (SYS2(NR_prctl, PR_SET_SECCOMP, 1) != 0)
				z_exit(3);
			if (z_write(1, "", 0) != 0)
				z_exit(4);
			if (cases[i].code == 1)
				z_getpid();   /* not allowed: SIGKILL */
			if (cases[i].code == 2) {
				unsigned lo, hi;
				__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
			}
			SYS1(NR_exit, 0);
		}
		int st = -1;
		CHECK_EQ(z_wait4(c, &st, 0, 0), c);
		CHECK_EQ(st, cases[i].status);
	}
	CHECK_EQ(SYS2(NR_prctl, PR_GET_SECCOMP, 0), 0);
	/* The parent still reads the counter. */
	unsigned lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	z_test_done();
}
