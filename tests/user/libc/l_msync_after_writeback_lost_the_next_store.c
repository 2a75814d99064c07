/* A store through a shared mapping after its page was written back: the
 * writeback left the page's entry writable and dirty, so the next store
 * did not fault, the page was not dirtied again, and msync(MS_SYNC) (and
 * every later writeback) wrote nothing: the store never reached the file.
 * Stores into a loop device's shared mapping, each followed by msync, must
 * each reach the RAM-backed backing file; so must one followed by fsync
 * only, and one after a write(2) of the same page. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "loop_probe.h"

int main(void)
{
	int minors = loop_probe_start();
	mkdir("/dev", 0755);
	mknod("/dev/mloop2", S_IFBLK | 0600, makedev(7, 2 * minors));
	int f = open("/tmp/msync_backing", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK_EQ(ftruncate(f, 1 << 20), 0);
	int d = open("/dev/mloop2", O_RDWR);
	CHECK(d >= 0);
	CHECK_EQ(ioctl(d, LOOP_SET_FD, f), 0);
	close(f);
	char* m = mmap(NULL, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, d, 0);
	CHECK(m != MAP_FAILED);
	if (d < 0 || m == MAP_FAILED)
		return 1;

	static const char* const stores[] = { "first store", "second store", "third store", "fourth" };
	for (int i = 0; i < 4; i++) {
		size_t at = 8192 + 64 * (size_t)i;
		memcpy(m + 8192, stores[i], strlen(stores[i]) + 1);
		memcpy(m + at + 1000, stores[i], strlen(stores[i]) + 1);
		CHECK_EQ(msync(m, 1 << 20, MS_SYNC), 0);
		CHECK(file_has("/tmp/msync_backing", 8192, stores[i]));
		CHECK(file_has("/tmp/msync_backing", (off_t)at + 1000, stores[i]));
	}
	/* fsync of the device after a store. */
	memcpy(m + 8192, "by fsync", 9);
	CHECK_EQ(fsync(d), 0);
	CHECK(file_has("/tmp/msync_backing", 8192, "by fsync"));
	/* A write(2) of the page in between, then a store. */
	CHECK_EQ(pwrite(d, "written", 7, 8192 + 2048), 7);
	CHECK_EQ(fsync(d), 0);
	memcpy(m + 8192, "after write", 12);
	CHECK_EQ(msync(m, 1 << 20, MS_SYNC), 0);
	CHECK(file_has("/tmp/msync_backing", 8192, "after write"));
	CHECK(file_has("/tmp/msync_backing", 8192 + 2048, "written"));

	CHECK_EQ(munmap(m, 1 << 20), 0);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
	unlink("/tmp/msync_backing");
	printf("l_msync_after_writeback_lost_the_next_store: %d failures\n", failures);
	return failures ? 1 : 0;
}
