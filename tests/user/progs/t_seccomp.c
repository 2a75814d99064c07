/* Strict secure computing: read, write, exit and sigreturn still work,
 * anything else ends the process with SIGKILL; the mode is set once. */
#include "zrt.h"

enum { NR_prctl = 172, PR_GET_SECCOMP = 21, PR_SET_SECCOMP = 22 };

int main(int argc, char** argv, char** envp)
{
	(void)argc, (void)argv, (void)envp;
	CHECK_EQ(SYS2(NR_prctl, PR_GET_SECCOMP, 0), 0);
	CHECK_EQ(SYS2(NR_prctl, PR_SET_SECCOMP, 2), -EINVAL);
	struct { int code; int status; } cases[] = { { 0, 0 }, { 1, 9 } };
	for (int i = 0; i < 2; i++) {
		long c = z_fork();
		if (c == 0) {
			if (SYS2(NR_prctl, PR_SET_SECCOMP, 1) != 0)
				z_exit(3);
			if (z_write(1, "", 0) != 0)
				z_exit(4);
			if (cases[i].code)
				z_getpid();   /* not allowed: SIGKILL */
			SYS1(NR_exit, 0);
		}
		int st = -1;
		CHECK_EQ(z_wait4(c, &st, 0, 0), c);
		CHECK_EQ(st, cases[i].status);
	}
	CHECK_EQ(SYS2(NR_prctl, PR_GET_SECCOMP, 0), 0);
	z_test_done();
}
