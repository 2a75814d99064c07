/* A directory whose file was removed while open, and then closed with
 * read-ahead still in flight, must be removable at once (run by
 * tools/nfs-peer-test against ganesha, the guest at 10.0.3.2).  On NFS the
 * removed file lives on under a hidden ".nfs" name until its last user
 * goes, and the reads the read-ahead started hold it after the close: rmdir
 * answered ENOTEMPTY (stress-ng's readahead stressor, every run).  Each
 * round: a 4 MiB file in a fresh directory, removed while open, read-ahead
 * over all of it, closed, and the directory removed; "nfs-want: DIR absent"
 * lets the host check that nothing is left in the export. */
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

int main(void)
{
	static char buf[65536];
	mkdir(MNT, 0755);
	if (mount("10.0.3.1:/export/zuvex", MNT, "nfs", 0, "vers=3,nolock,proto=tcp,addr=10.0.3.1") < 0)
		return fail("mount");
	memset(buf, 'r', sizeof(buf));
	for (int round = 0; round < ROUNDS; round++) {
		char dir[64], file[80];
		snprintf(dir, sizeof(dir), MNT "/silly-%d", round);
		snprintf(file, sizeof(file), "%s/f", dir);
		if (mkdir(dir, 0755) < 0)
			return fail("mkdir");
		int fd = open(file, O_CREAT | O_RDWR | O_TRUNC, 0644);
		if (fd < 0)
			return fail("open");
		for (int done = 0; done < SIZE; done += sizeof(buf))
			if (write(fd, buf, sizeof(buf)) != (ssize_t)sizeof(buf))
				return fail("write");
		if (fsync(fd) < 0)
			return fail("fsync");
		/* The pages go, so the read-ahead below has reads to start. */
		if (posix_fadvise(fd, 0, SIZE, POSIX_FADV_DONTNEED) != 0)
			return fail("fadvise");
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
	printf("nfs_silly_rmdir: ok (%d rounds)\n", ROUNDS);
	return 0;
}
