/* readahead() and madvise(MADV_WILLNEED) over a sparse file of a
 * memory-only filesystem: what is not cached there is a hole, and reading
 * it ahead filled it with zero pages no reclaim can take back.  One call
 * over a large sparse file took half of the free memory, a few took all of
 * it (trinity, unprivileged, brought the OOM killer down on itself this
 * way).  The calls must succeed and leave memory as it was. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static long mem_free_kb(void)
{
	char buf[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	int n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	char* p = strstr(buf, "MemFree:");
	return p ? atol(p + 8) : -1;
}

int main(void)
{
	enum { SLACK_KB = 2048 };
	static const char name[] = "/l_readahead_sparse.data";
	const off_t size = 1ll << 30;
	int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;
	CHECK(ftruncate(fd, size) == 0);
	char* map = mmap(NULL, 256 << 20, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	long before = mem_free_kb();
	for (int i = 0; i < 4; i++)
		CHECK(readahead(fd, 0, size) == 0);
	CHECK(readahead(fd, size / 2, 64 << 20) == 0);
	if (map != MAP_FAILED)
		CHECK(madvise(map, 256 << 20, MADV_WILLNEED) == 0);
	long after = mem_free_kb();
	printf("l_readahead_of_a_sparse_ramfs_file_pinned_memory: MemFree %ld kB before, %ld kB after\n", before, after);
	CHECK(before > 0 && after > before - SLACK_KB);
	/* The holes still read as zeros. */
	char page[4096];
	memset(page, 0x5a, sizeof(page));
	CHECK(pread(fd, page, sizeof(page), size / 2) == (ssize_t)sizeof(page));
	int zero = 1;
	for (size_t i = 0; i < sizeof(page); i++)
		zero &= page[i] == 0;
	CHECK(zero);
	if (map != MAP_FAILED) {
		CHECK(map[12345] == 0);
		munmap(map, 256 << 20);
	}
	close(fd);
	CHECK(unlink(name) == 0);
	printf("l_readahead_of_a_sparse_ramfs_file_pinned_memory: %d failed\n", failures);
	return failures != 0;
}
