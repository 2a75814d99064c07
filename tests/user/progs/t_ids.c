/* Identity calls from user space: root's ids and groups, dropping to an
 * ordinary user for good, and the 16-bit forms. */
#include "zrt.h"

/* Checks the id calls in two stages: the parent, as root, sets and reads its groups, then a forked
   child gives up root and tests what is refused afterwards. The child reports a distinct exit code
   for the step that failed, and the parent, whose own ids must be untouched, expects status 0. */
enum { NR_getuid16 = 24, NR_getuid = 199, NR_geteuid = 201, NR_getgid = 200, NR_setuid = 213,
	NR_setresuid = 208, NR_getresuid = 209, NR_setgroups = 206, NR_getgroups = 205, NR_setfsuid = 215,
	NR_setgid = 214 };

int main(int argc, char** argv, char** envp)
{
	(void)argc, (void)argv, (void)envp;
	CHECK_EQ(SYS0(NR_getuid), 0);
	CHECK_EQ(SYS0(NR_geteuid), 0);
	CHECK_EQ(SYS0(NR_getuid16), 0);
	unsigned groups[3] = { 30, 10, 20 }, got[3] = { 0, 0, 0 };
	CHECK_EQ(SYS2(NR_setgroups, 3, groups), 0);
	/* A size of 0 asks only for the count, so the null list is not written. */
	CHECK_EQ(SYS2(NR_getgroups, 0, 0), 3);
	CHECK_EQ(SYS2(NR_getgroups, 3, got), 3);
	CHECK(got[0] == 10 && got[1] == 20 && got[2] == 30);
	CHECK_EQ(SYS2(NR_getgroups, 1, got), -EINVAL);
	long c = z_fork();
	if (c == 0) {
		/* The group goes first: once the uids are 1000, the right to change it is gone. */
		if (SYS1(NR_setgid, 100) || SYS3(NR_setresuid, 1000, 1000, 1000))
			z_exit(2);
		unsigned r, e, s;
		if (SYS3(NR_getresuid, &r, &e, &s) || r != 1000 || e != 1000 || s != 1000)
			z_exit(3);
		/* No way back, and no group changes. */
		if (SYS1(NR_setuid, 0) != -EPERM || SYS2(NR_setgroups, 0, 0) != -EPERM)
			z_exit(4);
		/* setfsuid returns the previous id even when it refuses, so the third call proves that 0
		   was not taken. */
		if (SYS1(NR_setfsuid, -1) != 1000 || SYS1(NR_setfsuid, 0) != 1000 || SYS1(NR_setfsuid, -1) != 1000)
			z_exit(5);
		if (SYS3(NR_getresuid, (void*)0xdd000000ul, &e, &s) != -EFAULT)
			z_exit(6);
		z_exit(0);
	}
	int st = -1;
	CHECK_EQ(z_wait4(c, &st, 0, 0), c);
	CHECK_EQ(st, 0);
	CHECK_EQ(SYS0(NR_getuid), 0);
	CHECK_EQ(SYS2(NR_setgroups, 0, 0), 0);
	z_test_done();
}
