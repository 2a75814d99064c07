/* What the loop-device writeback tests share: checks that count failures,
 * the loop ioctls, /proc/meminfo figures, a look into the backing file, and
 * the boot option that decides how many minors each loop device has. */
#ifndef LOOP_PROBE_H
#define LOOP_PROBE_H
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include "../check.h"
#include "meminfo.h"

static int failures;
enum { LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01 };


__attribute__((unused)) static int file_has(const char* path, off_t off, const char* s)
{
	char buf[64] = "";
	int fd = open(path, O_RDONLY);
	ssize_t n = pread(fd, buf, strlen(s), off);
	close(fd);
	return n == (ssize_t)strlen(s) && !memcmp(buf, s, strlen(s));
}

/* Mounts the views and returns the minors per loop device the kernel was
 * booted with (loop.max_part=15 gives 16). */
static int loop_probe_start(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	char cmd[512] = "";
	FILE* c = fopen("/proc/cmdline", "r");
	if (c && !fgets(cmd, sizeof(cmd), c))
		cmd[0] = 0;
	if (c)
		fclose(c);
	return strstr(cmd, "loop.max_part=15") ? 16 : 1;
}
#endif
