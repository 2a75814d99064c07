/* vm.highmem_is_dirtyable: the dirty limit (debugfs bdi/default/stats,
 * DirtyThresh) counts high memory only while it is 1.  With high memory
 * (a guest above 896 MiB) setting it raises the limit by at least most of
 * dirty_ratio percent of the free high memory and clearing it takes that
 * back; without high memory it changes nothing.  Values other than 0 and
 * 1 are refused. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include "loop_probe.h"

static int put(const char* text)
{
	int fd = open("/proc/sys/vm/highmem_is_dirtyable", O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static long get(const char* path)
{
	FILE* f = fopen(path, "r");
	long v = -1;
	if (!f || fscanf(f, "%ld", &v) != 1)
		v = -1;
	if (f)
		fclose(f);
	return v;
}

static long dirty_thresh(void)
{
	FILE* f = fopen("/sys/kernel/debug/bdi/default/stats", "r");
	char line[128];
	long v = -1;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "DirtyThresh: %ld kB", &v) == 1)
			break;
	if (f)
		fclose(f);
	return v;
}

int main(void)
{
	(void)loop_probe_start();
	mkdir("/sys/kernel/debug", 0755);
	/* Mounted already when an earlier program of the set mounted it. */
	CHECK(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0 || errno == EBUSY);
	CHECK_EQ(get("/proc/sys/vm/highmem_is_dirtyable"), 0);
	long ratio = get("/proc/sys/vm/dirty_ratio");
	long high_free = meminfo_kb("HighFree"), high_total = meminfo_kb("HighTotal");

	long low = dirty_thresh();
	CHECK_EQ(put("1\n"), 0);
	CHECK_EQ(get("/proc/sys/vm/highmem_is_dirtyable"), 1);
	long all = dirty_thresh();
	CHECK_EQ(put("0\n"), 0);
	long low_again = dirty_thresh();
	printf("l_highmem_dirtyable: high memory %ld kB (%ld kB free), dirty limit %ld kB, %ld kB with it, %ld kB again\n",
		high_total, high_free, low, all, low_again);
	/* Other allocations move the figures by a little between readings. */
	const long slack = 256;
	CHECK(low > 0);
	if (high_total > 0) {
		CHECK(all - low >= high_free * ratio / 100 * 3 / 4);
		CHECK(all - low_again >= high_free * ratio / 100 * 3 / 4);
	} else {
		CHECK(labs(all - low) <= slack);
	}
	CHECK(labs(low_again - low) <= slack);

	CHECK(put("2\n") != 0);
	CHECK(put("-1\n") != 0);
	CHECK_EQ(get("/proc/sys/vm/highmem_is_dirtyable"), 0);
	printf("l_highmem_dirtyable: %d failures\n", failures);
	return failures ? 1 : 0;
}
