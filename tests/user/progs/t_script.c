/* "#!" scripts: the interpreter's argument list (name, optional argument
 * with inner spaces kept, script path, the exec's arguments after the
 * first), nesting up to the depth limit, and the refusals. */
#include "zrt.h"

static char got[4096];

static int run(const char* path, char** argv, const char* expect)
{
	char* envp[] = { "ARGS_OUT=/tmp/args.out", 0 };
	z_unlink("/tmp/args.out");
	long pid = z_fork();
	if (pid == 0) {
		long r = z_execve(path, argv, envp);
		z_exit(r < 0 ? (int)-r + 100 : 99);
	}
	int st = -1;
	z_waitpid((pid_t)pid, &st, 0);
	if (!expect)
		return st;
	long fd = z_open("/tmp/args.out", O_RDONLY, 0);
	long n = fd >= 0 ? z_read((int)fd, got, sizeof(got) - 1) : 0;
	if (fd >= 0)
		z_close((int)fd);
	got[n > 0 ? n : 0] = 0;
	if (st != 0 || z_strcmp(got, expect)) {
		z_printf("%s: status %d, arguments:\n%s-- expected:\n%s--\n", path, st, got, expect);
		return -1;
	}
	return 0;
}

int main(int argc, char** argv, char** envp)
{
	char* a1[] = { "first-ignored", "x", "y z", 0 };
	CHECK_EQ(run("/tests/data/plain.sh", a1,
		"/tests/t_args\n/tests/data/plain.sh\nx\ny z\n"), 0);
	CHECK_EQ(run("/tests/data/witharg.sh", a1,
		"/tests/t_args\nword  option\n/tests/data/witharg.sh\nx\ny z\n"), 0);
	/* No arguments at all: argc stays 0 after dropping argument zero. */
	char* a0[] = { 0 };
	CHECK_EQ(run("/tests/data/plain.sh", a0, "/tests/t_args\n/tests/data/plain.sh\n"), 0);
	/* A chain of five scripts ending in a program runs; six levels do not. */
	CHECK_EQ(run("/tests/data/nest5.sh", a1,
		"/tests/t_args\n/tests/data/nest1.sh\n/tests/data/nest2.sh\n/tests/data/nest3.sh\n"
		"/tests/data/nest4.sh\n/tests/data/nest5.sh\nx\ny z\n"), 0);
	CHECK_EQ(run("/tests/data/nest6.sh", a1, 0), (100 + ENOEXEC) << 8);
	/* "#!" followed only by blanks, and a missing interpreter. */
	CHECK_EQ(run("/tests/data/blank.sh", a1, 0), (100 + ENOEXEC) << 8);
	CHECK_EQ(run("/tests/data/missing.sh", a1, 0), (100 + ENOENT) << 8);
	z_test_done();
}
