/* /dev/mem's cache types seen in /proc/meminfo: a mapping of RAM opened
 * with O_SYNC is uncached-minus, so the direct map's 4 MiB page over it is
 * split (DirectMap4M down by 4096 kB, DirectMap4k up as much); without
 * O_SYNC the mapping is write-back and the direct map stays as it is. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static void direct_map(long* k4, long* m4)
{
	char buf[8192];
	int fd = open("/proc/meminfo", O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
	char* a = strstr(buf, "DirectMap4k:");
	char* b = strstr(buf, "DirectMap4M:");
	*k4 = a ? strtol(a + 12, NULL, 10) : -1;
	*m4 = b ? strtol(b + 12, NULL, 10) : -1;
}

/* Maps one page of physical memory at phys and reads it. */
static int map_phys(int flags, off_t phys)
{
	int fd = open("/dev/mem", flags);
	if (fd < 0)
		return -errno;
	volatile unsigned char* p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, phys);
	int err = p == MAP_FAILED ? -errno : 0;
	if (!err) {
		(void)p[0];
		munmap((void*)p, 4096);
	}
	close(fd);
	return err;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mknod("/dev/mem", S_IFCHR | 0600, makedev(1, 1));
	long k4, m4, k4b, m4b;
	direct_map(&k4, &m4);
	CHECK(k4 > 0 && m4 > 0);
	/* 72 MiB: RAM under a 4 MiB direct-map page of this 128 MiB guest. */
	CHECK_EQ(map_phys(O_RDONLY, 72 << 20), 0);
	direct_map(&k4b, &m4b);
	CHECK_EQ(k4b, k4);
	CHECK_EQ(m4b, m4);
	CHECK_EQ(map_phys(O_RDONLY | O_SYNC, 64 << 20), 0);
	direct_map(&k4b, &m4b);
	CHECK_EQ(k4b, k4 + 4096);
	CHECK_EQ(m4b, m4 - 4096);
	printf("DirectMap4k %ld -> %ld kB, DirectMap4M %ld -> %ld kB\n", k4, k4b, m4, m4b);
	printf("l_devmem_types: %d failed\n", failures);
	return failures ? 1 : 0;
}
