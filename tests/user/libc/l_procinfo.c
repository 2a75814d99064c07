/* System views: /proc/interrupts rows, the memory counters (vmstat,
 * zoneinfo, buddyinfo), the symbol listing of /proc/kallsyms, and the
 * kernel addresses of /proc/kallsyms and /proc/timer_list, which only a
 * privileged opener sees. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static char buf[1 << 20];

static int slurp(const char* path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	while (n < (int)sizeof(buf) - 1 && (r = read(fd, buf + n, 4096)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	return n;
}

static int count_lines(void)
{
	int n = 0;
	for (char* p = buf; *p; p++)
		n += *p == '\n';
	return n;
}

static int read_fd(int fd)
{
	int n = 0, r;
	while (n < (int)sizeof(buf) - 1 && (r = read(fd, buf + n, 4096)) > 0)
		n += r;
	buf[n] = 0;
	return n;
}

/* Lines whose first field (the address) is not zero, of those read. */
static int lines_with_an_address(int* lines)
{
	int nonzero = 0;
	*lines = 0;
	for (char* p = buf; *p; p = strchr(p, '\n') + 1) {
		nonzero += strtoul(p, NULL, 16) != 0;
		++*lines;
	}
	return nonzero;
}

/* "<hex>" fields and ".base:" values of /proc/timer_list that are not zero. */
static int timer_list_addresses(int* fields)
{
	int nonzero = 0;
	*fields = 0;
	for (char* p = buf; (p = strpbrk(p, "<.")); p++) {
		unsigned long v;
		char end;
		if (*p == '<' && sscanf(p, "<%8lx%c", &v, &end) == 2 && end == '>') {
			nonzero += v != 0;
			++*fields;
		} else if (!strncmp(p, ".base:", 6) && sscanf(p + 6, " %lx", &v) == 1) {
			nonzero += v != 0;
			++*fields;
		}
	}
	return nonzero;
}

/* Both views printed kernel addresses (code, the clocks, a sleeping
 * task's timer on its kernel stack) to every user.  An unprivileged opener
 * now reads zeros in their place, the names and the shape unchanged; a
 * description root opened keeps the addresses after the reader drops its
 * rights (the opener's right counts). */
static void kallsyms_and_timer_list_showed_kernel_addresses_to_users(void)
{
	pid_t sleeper = fork();
	if (sleeper == 0) {
		struct timespec ts = { 30, 0 };
		nanosleep(&ts, NULL);
		_exit(0);
	}
	struct timespec settle = { 0, 200000000 };
	nanosleep(&settle, NULL);
	int lines, fields;
	CHECK(slurp("/proc/kallsyms") > 0);
	CHECK(lines_with_an_address(&lines) > lines / 2);
	CHECK(slurp("/proc/timer_list") > 0);
	CHECK(strstr(buf, ", hrtimer_sleep_wake, S:01\n") != NULL);
	CHECK(timer_list_addresses(&fields) == fields && fields >= 3);

	pid_t child = fork();
	if (child == 0) {
		int held = open("/proc/kallsyms", O_RDONLY);
		if (held < 0 || setgid(1000) || setuid(1000))
			_exit(10);
		int bad = 0;
		if (slurp("/proc/kallsyms") <= 0 || !strstr(buf, " T printk\n"))
			bad |= 1;
		if (lines_with_an_address(&lines) != 0 || lines < 100)
			bad |= 2;
		if (slurp("/proc/timer_list") <= 0 || !strstr(buf, "<00000000>, hrtimer_sleep_wake, S:01\n"))
			bad |= 4;
		if (timer_list_addresses(&fields) != 0 || fields < 3)
			bad |= 8;
		if (read_fd(held) <= 0 || lines_with_an_address(&lines) <= lines / 2)
			bad |= 16;
		_exit(bad);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	if (WEXITSTATUS(status))
		printf("kallsyms_and_timer_list_showed_kernel_addresses_to_users: child status %d\n", WEXITSTATUS(status));
	CHECK(WEXITSTATUS(status) == 0);
	kill(sleeper, SIGKILL);
	waitpid(sleeper, NULL, 0);
}

/* A write-permitted truncate set the size stat then reported for a /proc
 * file: any user could plant one on a root process's 0666 attr file, and
 * a reader that maps a file by its size (trinity) overflowed its own
 * buffer formatting it.  A generated file's size no longer changes, for
 * every kind of /proc file; the truncate itself still succeeds where the
 * writer may write. */
static void proc_file_took_the_size_a_user_truncated_it_to(void)
{
	static const struct {
		const char* path;
		int as_user;      /* truncate as uid 1000 rather than root */
	} cases[] = {
		{ "/proc/1/attr/current", 1 },     /* a root task's file, 0666 */
		{ "/proc/1/status", 0 },           /* a task file root may write past its mode */
		{ "/proc/1/attr/fscreate", 0 },
		{ "/proc/sys/kernel/hostname", 0 }, /* a sysctl view */
		{ "/proc/sys/vm/drop_caches", 0 },
		{ "/proc/kcore", 0 },              /* a registry entry with its own size */
		{ "/proc/meminfo", 0 },            /* a registry entry */
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct stat before, after;
		if (stat(cases[i].path, &before)) {
			printf("proc_file_took_the_size: %s: %s\n", cases[i].path, strerror(errno));
			failures++;
			continue;
		}
		pid_t child = fork();
		if (child == 0) {
			if (cases[i].as_user && (setgid(1000) || setuid(1000)))
				_exit(2);
			_exit(truncate(cases[i].path, 2039583) ? 1 : 0);
		}
		int status;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		CHECK(stat(cases[i].path, &after) == 0);
		if (after.st_size != before.st_size)
			printf("proc_file_took_the_size: %s: %lld after the truncate, %lld before\n", cases[i].path,
			       (long long)after.st_size, (long long)before.st_size);
		CHECK(after.st_size == before.st_size);
	}
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	CHECK(slurp("/proc/interrupts") > 0);
	CHECK(!strncmp(buf, "           CPU0       \n", 23));
	CHECK(strstr(buf, "\n  0: ") != NULL && strstr(buf, "timer") != NULL);
	CHECK(strstr(buf, "\nNMI: ") && strstr(buf, "\nTRM: ") && strstr(buf, "\nERR: "));

	CHECK(slurp("/proc/vmstat") > 0);
	CHECK(count_lines() == 65);
	CHECK(!strncmp(buf, "nr_free_pages ", 14) && strstr(buf, "\npgfault ") != NULL);

	CHECK(slurp("/proc/zoneinfo") > 0);
	CHECK(!strncmp(buf, "Node 0, zone ", 13) && strstr(buf, "\n        protection: (") != NULL);
	CHECK(slurp("/proc/buddyinfo") > 0);
	CHECK(!strncmp(buf, "Node 0, zone ", 13));
	/* 11 orders per zone line. */
	char* nl = strchr(buf, '\n');
	int fields = 0;
	for (char* p = buf + 21; p && p < nl; p++)
		fields += p[0] != ' ' && (p[-1] == ' ');
	CHECK(fields == 11);

	/* Symbols in ascending address order, with their types. */
	CHECK(slurp("/proc/kallsyms") > 0);
	CHECK(strstr(buf, " T printk\n") != NULL);
	unsigned long prev = 0, addr;
	int ordered = 1, lines = 0;
	for (char* p = buf; *p; p = strchr(p, '\n') + 1) {
		addr = strtoul(p, NULL, 16);
		ordered &= addr >= prev;
		prev = addr;
		lines++;
	}
	CHECK(ordered && lines > 100);
	kallsyms_and_timer_list_showed_kernel_addresses_to_users();
	proc_file_took_the_size_a_user_truncated_it_to();
	printf("l_procinfo: %d failed\n", failures);
	return failures ? 1 : 0;
}
