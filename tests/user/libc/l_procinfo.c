/* System views: /proc/interrupts rows, the memory counters (vmstat,
 * zoneinfo, buddyinfo) and the symbol listing of /proc/kallsyms. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

static int failures;
#define CHECK(e) do { if (!(e)) { printf("%s:%d: FAIL %s\n", __FILE__, __LINE__, #e); failures++; } } while (0)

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
	printf("l_procinfo: %d failed\n", failures);
	return failures ? 1 : 0;
}
