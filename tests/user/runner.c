/* The test runner, started as /init: runs every program listed in
 * /tests.list (one per line: path and arguments) as its own child,
 * prints one PASS or FAIL line each and the closing count, and powers the
 * guest off with the result as QEMU's exit status (0 all passed, 1 not):
 * it raises its I/O privilege level (iopl 3) and writes the status to the
 * isa-debug-exit port 0xf4. */
#include "zrt.h"

static char list[8192];

__attribute__((noreturn)) static void power_off(int status)
{
	if (SYS1(NR_iopl, 3) == 0) {
		unsigned char v = (unsigned char)status;
		__asm__ volatile("outb %0, %1" : : "a"(v), "Nd"((unsigned short)0xf4));
	}
	z_printf("runner: cannot power off (iopl refused)\n");
	for (;;)
		SYS1(NR_sched_yield, 0);
}

static int run_one(char* line)
{
	char* argv[16];
	int argc = 0;
	char* p = line;
	while (*p && argc < 15) {
		while (*p == ' ')
			*p++ = 0;
		if (!*p)
			break;
		argv[argc++] = p;
		while (*p && *p != ' ')
			p++;
	}
	argv[argc] = 0;
	if (!argc)
		return -1;
	char* envp[] = { "HOME=/", "TERM=zuvex", "ZUVEX_TEST=1", 0 };
	long pid = z_fork();
	if (pid < 0) {
		z_printf("FAIL %s (fork: %ld)\n", argv[0], pid);
		return 0;
	}
	if (pid == 0) {
		long err = z_execve(argv[0], argv, envp);
		z_printf("%s: exec failed: %ld\n", argv[0], err);
		z_exit(127);
	}
	int status = 0;
	long r;
	/* Orphans of the tests are reparented here: reap them on the way. */
	while ((r = z_wait4(-1, &status, 0, 0)) != pid) {
		if (r < 0) {
			z_printf("FAIL %s (wait: %ld)\n", argv[0], r);
			return 0;
		}
	}
	if (status == 0) {
		z_printf("PASS %s\n", argv[0]);
		return 1;
	}
	if ((status & 0x7f) == 0)
		z_printf("FAIL %s (exit %d)\n", argv[0], (status >> 8) & 0xff);
	else
		z_printf("FAIL %s (signal %d)\n", argv[0], status & 0x7f);
	return 0;
}

int main(int argc, char** argv, char** envp)
{
	(void)argc, (void)argv, (void)envp;
	long fd = z_open("/tests.list", O_RDONLY, 0);
	if (fd < 0) {
		z_printf("runner: no /tests.list (%ld)\n", fd);
		z_printf("0 passed, 1 failed\n");
		power_off(1);
	}
	long n = 0, r;
	while ((r = z_read((int)fd, list + n, sizeof(list) - 1 - n)) > 0)
		n += r;
	list[n] = 0;
	z_close((int)fd);
	int passed = 0, failed = 0;
	char* line = list;
	while (*line) {
		char* end = z_strchr(line, '\n');
		if (end)
			*end = 0;
		if (*line && *line != '#') {
			int ok = run_one(line);
			if (ok > 0)
				passed++;
			else if (ok == 0)
				failed++;
		}
		if (!end)
			break;
		line = end + 1;
	}
	z_printf("%d passed, %d failed\n", passed, failed);
	power_off(failed ? 1 : 0);
}
