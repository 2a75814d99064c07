/* Sync calls and cache dropping over a loop device: fsync, fdatasync and
 * sync put written data into the backing file before close; sync_file_range
 * refuses unknown flags, accepts offsets beyond the page cache, refuses
 * pipes and closed descriptors; writing 3 to drop_caches drops the clean
 * device cache (Cached falls, and the next read is counted again in
 * /sys/block/loopN/stat), writing 4 only stores the value. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "loop_probe.h"

#define ERRNO_OF(call) ((call) < 0 ? errno : 0)
#ifndef BLKRASET
#define BLKRASET 0x1262
#endif

static unsigned long reads_of(const char* disk)
{
	char p[64];
	snprintf(p, sizeof(p), "/sys/block/%s/stat", disk);
	FILE* f = fopen(p, "r");
	unsigned long r = 0;
	if (f) {
		if (fscanf(f, "%lu", &r) != 1)
			r = 0;
		fclose(f);
	}
	return r;
}

static void write_drop(const char* v)
{
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, v, strlen(v)), (long)strlen(v));
	close(fd);
}

int main(void)
{
	int minors = loop_probe_start();
	int fd = open("/tmp/sy", O_CREAT | O_RDWR | O_TRUNC, 0644);
	static char zero[1 << 20];
	CHECK_EQ(write(fd, zero, sizeof(zero)), sizeof(zero));
	close(fd);
	mknod("/dev/sloop2", S_IFBLK | 0600, makedev(7, 2 * minors));
	int d = open("/dev/sloop2", O_RDWR);
	int f = open("/tmp/sy", O_RDWR);
	CHECK_EQ(ioctl(d, LOOP_SET_FD, f), 0);
	close(f);

	/* Written data reaches the backing file at fsync, fdatasync, sync. */
	CHECK_EQ(pwrite(d, "fsync-data", 10, 5000), 10);
	CHECK(!file_has("/tmp/sy", 5000, "fsync-data"));
	CHECK_EQ(fsync(d), 0);
	CHECK(file_has("/tmp/sy", 5000, "fsync-data"));
	CHECK_EQ(pwrite(d, "fdatasync", 9, 70001), 9);
	CHECK_EQ(fdatasync(d), 0);
	CHECK(file_has("/tmp/sy", 70001, "fdatasync"));
	CHECK_EQ(pwrite(d, "synced", 6, 300007), 6);
	sync();
	CHECK(file_has("/tmp/sy", 300007, "synced"));

	/* sync_file_range's argument checks. */
	CHECK_EQ(ERRNO_OF(sync_file_range(d, 0, 0, 8)), EINVAL);
	CHECK_EQ(sync_file_range(d, 1ll << 44, 4096, 2), 0);
	CHECK_EQ(ERRNO_OF(sync_file_range(d, -1, 0, 2)), EINVAL);
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(ERRNO_OF(sync_file_range(p[0], 0, 0, 2)), ESPIPE);
	close(p[0]);
	close(p[1]);
	CHECK_EQ(ERRNO_OF(sync_file_range(p[0], 0, 0, 2)), EBADF);
	CHECK_EQ(pwrite(d, "ranged", 6, 600000), 6);
	CHECK_EQ(sync_file_range(d, 598000, 8192, 7), 0);
	CHECK(file_has("/tmp/sy", 600000, "ranged"));

	/* drop_caches: 3 drops the clean device cache, 4 only stores. */
	char disk[16];
	snprintf(disk, sizeof(disk), "loop2");
	CHECK_EQ(ioctl(d, BLKRASET, 0), 0);
	static char buf[1 << 20];
	CHECK_EQ(pread(d, buf, sizeof(buf), 0), sizeof(buf));
	long cached = meminfo_kb("Cached");
	unsigned long r0 = reads_of(disk);
	CHECK_EQ(pread(d, buf, 4096, 8192), 4096);
	CHECK_EQ(reads_of(disk), r0);
	write_drop("4\n");
	char v[8] = "";
	int vf = open("/proc/sys/vm/drop_caches", O_RDONLY);
	CHECK(read(vf, v, sizeof(v) - 1) > 0);
	close(vf);
	CHECK_EQ(atoi(v), 4);
	CHECK_EQ(pread(d, buf, 4096, 8192), 4096);
	CHECK_EQ(reads_of(disk), r0);
	write_drop("3\n");
	long after = meminfo_kb("Cached");
	printf("l_sync: Cached %ld kB before, %ld kB after drop_caches=3\n", cached, after);
	CHECK(after <= cached - 900);
	CHECK_EQ(pread(d, buf, 4096, 8192), 4096);
	CHECK_EQ(reads_of(disk), r0 + 1);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
	printf("l_sync: %d failures\n", failures);
	return failures ? 1 : 0;
}
