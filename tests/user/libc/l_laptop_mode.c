/* Laptop mode on hdb (a null disk): with vm.laptop_mode 0 a small write
 * stays dirty through a periodic writeback pass while its expiry is far
 * off, although the disk is busy; with laptop_mode 2 the disk's next
 * finished request is followed, once the disk has been idle 2 seconds, by
 * a sync that writes it out, long before its expiry.  The debugfs
 * statistics of hdb ("3:64") show the dirty pages. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include "loop_probe.h"

/* hdb's dirty and under-writeback kB. */
static long hdb_outstanding(void)
{
	FILE* f = fopen("/sys/kernel/debug/bdi/3:64/stats", "r");
	unsigned long wb = 0, rec = 0;
	int ok = f && fscanf(f, "BdiWriteback: %lu kB BdiReclaimable: %lu kB", &wb, &rec) == 2;
	if (f)
		fclose(f);
	return ok ? (long)(wb + rec) : -1;
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static char buf[65536];

/* A read of a block nobody read yet: one finished request. */
static void disk_request(int fd, off_t at)
{
	CHECK_EQ(pread(fd, buf, 4096, at), 4096);
}

int main(void)
{
	(void)loop_probe_start();
	mkdir("/sys/kernel/debug", 0755);
	/* Mounted already when an earlier program of the set mounted it. */
	CHECK(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0 || errno == EBUSY);
	mkdir("/dev", 0755);
	mknod("/dev/lhdb", S_IFBLK | 0600, makedev(3, 64));
	int fd = open("/dev/lhdb", O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;
	memset(buf, 0x6c, sizeof(buf));
	/* Expiry 10 minutes away, periodic passes every 5 s. */
	CHECK_EQ(write_control("/proc/sys/vm/dirty_expire_centisecs", "60000\n"), 0);
	CHECK_EQ(write_control("/proc/sys/vm/dirty_writeback_centisecs", "500\n"), 0);
	CHECK_EQ(hdb_outstanding(), 0);

	/* Laptop mode off: the write waits for its expiry. */
	double written = now();
	CHECK_EQ(pwrite(fd, buf, sizeof(buf), 0), sizeof(buf));
	disk_request(fd, 256 << 20);
	sleep(6);
	CHECK_EQ(hdb_outstanding(), 64);

	/* On: written out after the disk's next request and 2 idle seconds. */
	CHECK_EQ(write_control("/proc/sys/vm/laptop_mode", "2\n"), 0);
	FILE* lm = fopen("/proc/sys/vm/laptop_mode", "r");
	int shown = -1;
	CHECK(lm && fscanf(lm, "%d", &shown) == 1);
	if (lm)
		fclose(lm);
	CHECK_EQ(shown, 2);
	CHECK_EQ(hdb_outstanding(), 64);
	double asked = now();
	disk_request(fd, 384 << 20);
	/* The bound only ends a timer that never fired. */
	long left = -1;
	for (int i = 0; i < 1200 && (left = hdb_outstanding()) != 0; i++)
		usleep(100000);
	double clean = now();
	printf("l_laptop_mode: written out %.1f s after the request, %.1f s after the write\n", clean - asked,
		clean - written);
	CHECK_EQ(left, 0);
	CHECK(clean - asked >= 1.5);
	CHECK(clean - written < 600);

	CHECK_EQ(write_control("/proc/sys/vm/laptop_mode", "0\n"), 0);
	CHECK_EQ(write_control("/proc/sys/vm/dirty_expire_centisecs", "3000\n"), 0);
	close(fd);
	printf("l_laptop_mode: %d failures\n", failures);
	return failures ? 1 : 0;
}
