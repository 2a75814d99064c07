/* Names and mounts a closed file held through its read-ahead on NFS (run
 * by tests/host/nfs-peer-test against ganesha, the guest at 10.0.3.2).  The
 * reads a read-ahead starts run on after the call returns and hold the
 * file's open context, and with it its name and mount; close returned
 * before they ended, so:
 *   rmdir   a directory whose file was removed while open, then closed
 *           with read-ahead in flight, answered ENOTEMPTY: the removed
 *           file lives on under a hidden ".nfs" name until its last user
 *           goes (stress-ng's readahead stressor, every run).  Each
 *           round: a 4 MiB file in a fresh directory, removed while open,
 *           read-ahead over all of it, closed, and the directory removed;
 *           "nfs-want: DIR absent" lets the host check that nothing is
 *           left in the export.
 *   umount  the mount answered EBUSY right after such a close of a file
 *           that stays (each round mounts, reads ahead, closes and
 *           unmounts at once). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define MNT "/mnt/n"
#define SIZE (4 << 20)
#define ROUNDS 4

static int fail(const char* what)
{
	printf("nfs_silly_rmdir: FAIL %s: %s\n", what, strerror(errno));
	return 1;
}

/* The file's descriptor, or -1 after a failure (said). */
static int make_file(const char* file, char* buf, size_t len)
{
	int fd = open(file, O_CREAT | O_RDWR | O_TRUNC, 0644);
	if (fd < 0)
		return -fail("open");
	for (int done = 0; done < SIZE; done += (int)len)
		if (write(fd, buf, len) != (ssize_t)len)
			return -fail("write");
	if (fsync(fd) < 0)
		return -fail("fsync");
	/* The pages go, so the read-ahead that follows has reads to start. */
	if (posix_fadvise(fd, 0, SIZE, POSIX_FADV_DONTNEED) != 0)
		return -fail("fadvise");
	return fd;
}

static int mount_export(void)
{
	if (mount("10.0.3.1:/export/zuvex", MNT, "nfs", 0, "vers=3,nolock,proto=tcp,addr=10.0.3.1") < 0)
		return fail("mount");
	return 0;
}

static int rmdir_rounds(char* buf, size_t len)
{
	if (mount_export())
		return 1;
	for (int round = 0; round < ROUNDS; round++) {
		char dir[64], file[80];
		snprintf(dir, sizeof(dir), MNT "/silly-%d", round);
		snprintf(file, sizeof(file), "%s/f", dir);
		if (mkdir(dir, 0755) < 0)
			return fail("mkdir");
		int fd = make_file(file, buf, len);
		if (fd < 0)
			return 1;
		if (unlink(file) < 0)
			return fail("unlink");
		if (readahead(fd, 0, SIZE) < 0)
			return fail("readahead");
		if (close(fd) < 0)
			return fail("close");
		if (rmdir(dir) < 0)
			return fail("rmdir after the last close");
		printf("nfs-want: silly-%d absent\n", round);
	}
	if (umount(MNT) < 0)
		return fail("umount");
	printf("nfs_silly_rmdir: ok (%d rounds)\n", ROUNDS);
	return 0;
}

static int umount_rounds(char* buf, size_t len)
{
	for (int round = 0; round < ROUNDS; round++) {
		char file[64];
		snprintf(file, sizeof(file), MNT "/kept-%d", round);
		if (mount_export())
			return 1;
		int fd = make_file(file, buf, len);
		if (fd < 0)
			return 1;
		if (readahead(fd, 0, SIZE) < 0)
			return fail("readahead");
		if (close(fd) < 0)
			return fail("close");
		if (umount(MNT) < 0)
			return fail("umount after the last close");
		printf("nfs-want: kept-%d file 644 size=%d\n", round, SIZE);
	}
	printf("nfs_silly_rmdir: umount ok (%d rounds)\n", ROUNDS);
	return 0;
}

int main(int argc, char** argv)
{
	static char buf[65536];
	mkdir(MNT, 0755);
	memset(buf, 'r', sizeof(buf));
	if (argc > 1 && strcmp(argv[1], "umount") == 0)
		return umount_rounds(buf, sizeof(buf));
	return rmdir_rounds(buf, sizeof(buf));
}
