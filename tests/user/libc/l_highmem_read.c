/* Reads of page-cache pages in high memory into user buffers whose pages
 * are not present yet: the copy out of a high page starts with faults off
 * and must finish the rest, faulting the buffer in, whatever the buffer's
 * page boundaries (booted with 512 MiB, so the file's pages are high). */
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include "probe_check.h"

enum { FILE_MIB = 24, SIZE = FILE_MIB << 20 };

static unsigned char pattern(long i) { return (unsigned char)(i * 31 + (i >> 12) * 7 + 3); }

int main(void)
{
	mkdir("/hm", 0755);
	CHECK_MSG(mount("tmpfs", "/hm", "tmpfs", 0, NULL) == 0, "mount %d", errno);
	int fd = open("/hm/f", O_CREAT | O_RDWR, 0644);
	CHECK_MSG(fd >= 0, "open %d", errno);
	for (long off = 0; off < SIZE; off += sizeof(buf)) {
		for (long i = 0; i < (long)sizeof(buf); i++)
			buf[i] = (char)pattern(off + i);
		CHECK_MSG(write(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf), "write %d", errno);
	}
	/* Buffer offsets that put a page boundary of the untouched buffer at
	 * the start, inside, and near the end of each file page's copy. */
	static const long starts[] = { 0, 1, 2048, 4095 };
	for (unsigned k = 0; k < sizeof(starts) / sizeof(starts[0]); k++) {
		unsigned char* m = mmap(0, SIZE + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK_MSG(m != MAP_FAILED, "mmap %d", errno);
		long got = pread(fd, m + starts[k], SIZE, 0);
		CHECK_MSG(got == SIZE, "pread at +%ld: %ld (%d)", starts[k], got, errno);
		long bad = 0;
		for (long i = 0; i < SIZE; i++)
			bad += m[starts[k] + i] != pattern(i);
		CHECK_MSG(bad == 0, "buffer at +%ld: %ld bytes differ", starts[k], bad);
		munmap(m, SIZE + 4096);
	}
	/* A vector of untouched pieces, each crossing a page of the buffer. */
	unsigned char* m = mmap(0, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	struct iovec iov[3] = { { m + 100, 5000 }, { m + 300000, 70000 }, { m + 900000, 3000 } };
	CHECK_MSG(lseek(fd, 12345, SEEK_SET) == 12345 && readv(fd, iov, 3) == 78000, "readv %d", errno);
	long bad = 0, at = 12345;
	for (int v = 0; v < 3; v++)
		for (size_t i = 0; i < iov[v].iov_len; i++)
			bad += ((unsigned char*)iov[v].iov_base)[i] != pattern(at++);
	CHECK_MSG(bad == 0, "readv: %ld bytes differ", bad);
	/* A buffer that runs into an unmapped page: the bytes before it. */
	munmap(m + 8192, 4096);
	long short_read = pread(fd, m + 4096, 8192, 0);
	CHECK_MSG(short_read == 4096, "read into a hole: %ld (%d)", short_read, errno);
	close(fd);
	umount("/hm");
	printf("l_highmem_read: %s\n", failures ? "FAIL" : "ok");
	return failures != 0;
}
