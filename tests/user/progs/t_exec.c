/* exec: the initial stack exactly as the loader lays it out (argc, argv,
 * envp, the auxiliary vector, the strings above them, 16-byte alignment),
 * the string limits, and the errors for files that are not programs. */
#include "zrt.h"

enum {
	AT_NULL = 0, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
	AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14,
	AT_PLATFORM = 15, AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25,
	AT_EXECFN = 31, AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33,
};

extern char _start[];
extern char __executable_start[];

/* Child mode: check the stack this program was started with. */
static int check_own_stack(int argc, char** argv, char** envp)
{
	uint32_t* sp = (uint32_t*)zrt_initial_sp;
	CHECK_EQ((unsigned long)sp & 15, 0);
	CHECK_EQ(sp[0], argc);
	CHECK((char**)(sp + 1) == argv);
	CHECK_EQ(argc, 4);
	CHECK(!z_strcmp(argv[0], "/tests/t_exec"));
	CHECK(!z_strcmp(argv[1], "--child"));
	CHECK(!z_strcmp(argv[2], ""));
	CHECK(!z_strcmp(argv[3], "third arg"));
	CHECK(argv[4] == 0);
	CHECK(envp == argv + argc + 1);
	CHECK(!z_strcmp(envp[0], "A=1"));
	CHECK(!z_strcmp(envp[1], "LONGER=value with spaces"));
	CHECK(envp[2] == 0);
	/* The strings lie in order above the tables: argv then envp, each
	 * directly after the previous one. */
	for (int i = 0; i + 1 < argc; i++)
		CHECK(argv[i + 1] == argv[i] + z_strlen(argv[i]) + 1);
	CHECK(envp[0] == argv[argc - 1] + z_strlen(argv[argc - 1]) + 1);
	CHECK(envp[1] == envp[0] + z_strlen(envp[0]) + 1);
	/* The copied file name follows the environment strings. */
	const char* execfn = (const char*)z_getauxval(AT_EXECFN);
	CHECK(execfn == envp[1] + z_strlen(envp[1]) + 1);
	CHECK(execfn && !z_strcmp(execfn, "/tests/t_exec"));
	/* Four zero bytes end the area, at the top of user space. */
	unsigned long top = (unsigned long)execfn + z_strlen(execfn) + 1;
	CHECK_EQ(top % 4096, 4096 - 4);
	CHECK_EQ(*(uint32_t*)top, 0);

	/* The auxiliary vector follows the environment's terminator. */
	uint32_t* aux = (uint32_t*)(envp + 3);
	CHECK(aux == z_auxv);
	CHECK(aux[0] == AT_SYSINFO || aux[0] == AT_HWCAP);
	static const uint32_t order[] = { AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT, AT_PHNUM,
		AT_BASE, AT_FLAGS, AT_ENTRY, AT_UID, AT_EUID, AT_GID, AT_EGID, AT_SECURE, AT_RANDOM,
		AT_EXECFN, AT_PLATFORM, AT_NULL };
	uint32_t* a = aux;
	if (a[0] == AT_SYSINFO) {
		CHECK_EQ(a[2], AT_SYSINFO_EHDR);
		CHECK_EQ(a[1], a[3] + 0x420);
		a += 4;
	}
	for (unsigned i = 0; i < sizeof(order) / sizeof(order[0]); i++)
		CHECK_EQ(a[2 * i], order[i]);
	CHECK_EQ(z_getauxval(AT_PAGESZ), 4096);
	CHECK_EQ(z_getauxval(AT_CLKTCK), 100);
	CHECK_EQ(z_getauxval(AT_ENTRY), (unsigned long)_start);
	CHECK_EQ(z_getauxval(AT_PHENT), 32);
	CHECK_EQ(z_getauxval(AT_BASE), 0);
	CHECK_EQ(z_getauxval(AT_PHDR), (unsigned long)__executable_start + 52);
	CHECK_EQ(z_getauxval(AT_UID), 0);
	const char* plat = (const char*)z_getauxval(AT_PLATFORM);
	CHECK(plat && plat[0]);
	unsigned char* rnd = (unsigned char*)z_getauxval(AT_RANDOM);
	CHECK(rnd != 0);
	/* The 16 random bytes sit just below the platform string, and the
	 * table ends at most 15 bytes below them. */
	CHECK(rnd + 16 == (unsigned char*)plat);
	uint32_t* end = a;
	while (end[0])
		end += 2;
	end += 2;
	CHECK((unsigned char*)end <= rnd && rnd - (unsigned char*)end < 16);
	return z_failures;
}

static long exec_child(const char* path, char** argv, char** envp, int* status)
{
	long pid = z_fork();
	if (pid == 0) {
		long r = z_execve(path, argv, envp);
		z_exit(r < 0 ? (int)(-r) + 100 : 99);
	}
	CHECK_EQ(z_waitpid((pid_t)pid, status, 0), pid);
	return pid;
}

static char big[131073 + 16];

static void exec_errors(void)
{
	char* argv[] = { "x", 0 };
	char* envp[] = { 0 };
	int st;
	exec_child("/no/such/file", argv, envp, &st);
	CHECK_EQ(st, (100 + ENOENT) << 8);
	exec_child("/tests/data/plain.txt", argv, envp, &st);
	CHECK_EQ(st, (100 + ENOEXEC) << 8);
	exec_child("/tests", argv, envp, &st);
	CHECK_EQ(st, (100 + EACCES) << 8);
	CHECK_EQ(z_execve("/tests/t_exit_arg", (char**)4, envp), -EFAULT);

	/* One string of 131072 bytes with its NUL is accepted, one more byte is not. */
	memset(big, 'a', 131071);
	big[131071] = 0;
	char* a2[] = { "/tests/t_exit_arg", big, 0 };
	exec_child("/tests/t_exit_arg", a2, envp, &st);
	CHECK_EQ(st, 0);
	big[131071] = 'a';
	big[131072] = 0;
	exec_child("/tests/t_exit_arg", a2, envp, &st);
	CHECK_EQ(st, (100 + E2BIG) << 8);

	/* A NULL argv gives argc 0. */
	long pid = z_fork();
	if (pid == 0) {
		char* e2[] = { "T_EXEC_ARGC0=1", 0 };
		z_execve("/tests/t_exec", 0, e2);
		z_exit(98);
	}
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 0);
}

int main(int argc, char** argv, char** envp)
{
	if (argc == 0)
		return z_getenv("T_EXEC_ARGC0") && *(char**)(zrt_initial_sp + 4) == 0 ? 0 : 1;
	if (argc > 1 && !z_strcmp(argv[1], "--child"))
		return check_own_stack(argc, argv, envp) ? 1 : 0;
	char* cargv[] = { "/tests/t_exec", "--child", "", "third arg", 0 };
	char* cenvp[] = { "A=1", "LONGER=value with spaces", 0 };
	int st;
	exec_child("/tests/t_exec", cargv, cenvp, &st);
	CHECK_EQ(st, 0);
	exec_errors();
	z_test_done();
}
