/* What the probes share: a failure count for the checks of ../check.h,
 * and a whole-file read into one buffer (the views they compare are all
 * smaller than it). */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static char buf[65536];

/* The file at path in buf, NUL-terminated: its length, or -errno when it
 * cannot be opened or a read fails. */
static __attribute__((unused)) int slurp(const char* path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	while (n < (int)sizeof(buf) - 1 && (r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += r;
	int err = r < 0 ? -errno : 0;
	close(fd);
	buf[n] = 0;
	return err ? err : n;
}
