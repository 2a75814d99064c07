/* Storage data-path figures in guest instructions (TSC cycles under QEMU's
 * -icount shift=0), printed and never asserted; the volumes sit on loop
 * devices over tmpfs files (tests/host/storage-bench sets them up):
 *   l_storage_bench memcpy MIB          user memcpy per MiB (the baseline)
 *   l_storage_bench write PATH MIB      MIB MiB in 64 KiB writes + fsync, per MiB
 *   l_storage_bench read PATH MIB       the same file read in 64 KiB reads, per MiB;
 *                                       every byte is compared (outside the timing)
 *   l_storage_bench files DIR N         create + 4 KiB write + close of N files,
 *                                       then sync, per file
 *   l_storage_bench place SPARSE DST    writes an image the host packed as its
 *                                       size (8 bytes) and its nonzero 4 KiB blocks
 *                                       (8-byte offset + 4096 bytes each) into DST,
 *                                       a sparse file
 * Each prints one "bench: ..." line, or "l_storage_bench: error ..." and
 * exits 1. */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { CHUNK = 65536, MB = 1 << 20 };

/* The marker instruction tools/zprof counts between: every timed call is
 * enclosed in a pair, so a profile of a run is the timed work's alone. */
static inline void marker(void) { __asm__ volatile("xchg %%bx, %%bx" ::: "memory"); }

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

/* Word i of the file: a pattern no two chunks share. */
static void pattern(uint32_t* w, size_t words, uint32_t first)
{
	for (size_t i = 0; i < words; i++)
		w[i] = (first + (uint32_t)i) * 0x9e3779b1u;
}

static int fail(const char* what, const char* path)
{
	printf("l_storage_bench: error %s %s: errno %d\n", what, path, errno);
	return 1;
}

static uint32_t buf[CHUNK / 4], want[CHUNK / 4];

static int do_memcpy(long mib)
{
	char* src = malloc(mib * MB);
	if (!src)
		return fail("malloc", "");
	memset(src, 1, mib * MB);
	uint64_t t0 = rdtsc();
	for (long off = 0; off < mib * MB; off += CHUNK)
		memcpy(buf, src + off, CHUNK);
	uint64_t t = rdtsc() - t0;
	free(src);
	printf("bench: memcpy: %llu instructions per MiB\n", (unsigned long long)(t / mib));
	return 0;
}

static int do_write(const char* path, long mib)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (fd < 0)
		return fail("open", path);
	uint64_t t = 0;
	for (long c = 0; c < mib * MB / CHUNK; c++) {
		pattern(buf, CHUNK / 4, (uint32_t)(c * (CHUNK / 4)));
		marker();
		uint64_t t0 = rdtsc();
		ssize_t n = write(fd, buf, CHUNK);
		t += rdtsc() - t0;
		marker();
		if (n != CHUNK)
			return fail("write", path);
	}
	marker();
	uint64_t t0 = rdtsc();
	int err = fsync(fd);
	t += rdtsc() - t0;
	marker();
	if (err)
		return fail("fsync", path);
	close(fd);
	printf("bench: write %s %ld MiB + fsync: %llu instructions per MiB\n", path, mib,
	       (unsigned long long)(t / mib));
	return 0;
}

static int do_read(const char* path, long mib)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return fail("open", path);
	uint64_t t = 0;
	for (long c = 0; c < mib * MB / CHUNK; c++) {
		marker();
		uint64_t t0 = rdtsc();
		ssize_t n = read(fd, buf, CHUNK);
		t += rdtsc() - t0;
		marker();
		if (n != CHUNK)
			return fail("read", path);
		pattern(want, CHUNK / 4, (uint32_t)(c * (CHUNK / 4)));
		if (memcmp(buf, want, CHUNK)) {
			printf("l_storage_bench: error %s: bytes differ in MiB %ld\n", path, c * CHUNK / MB);
			return 1;
		}
	}
	if (read(fd, buf, CHUNK) != 0)
		return fail("read past the end", path);
	close(fd);
	printf("bench: read %s %ld MiB: %llu instructions per MiB\n", path, mib, (unsigned long long)(t / mib));
	return 0;
}

static int do_files(const char* dir, int n)
{
	char path[512];
	if (mkdir(dir, 0755) && errno != EEXIST)
		return fail("mkdir", dir);
	pattern(buf, 1024, 7);
	marker();
	uint64_t t0 = rdtsc();
	for (int i = 0; i < n; i++) {
		snprintf(path, sizeof path, "%s/f%05d", dir, i);
		int fd = open(path, O_CREAT | O_WRONLY | O_EXCL, 0644);
		if (fd < 0)
			return fail("create", path);
		if (write(fd, buf, 4096) != 4096)
			return fail("write", path);
		close(fd);
	}
	sync();
	uint64_t t = rdtsc() - t0;
	marker();
	printf("bench: files %s %d: %llu instructions per file\n", dir, n, (unsigned long long)(t / n));
	return 0;
}

static int do_place(const char* src, const char* dst)
{
	int in = open(src, O_RDONLY);
	if (in < 0)
		return fail("open", src);
	int out = open(dst, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (out < 0)
		return fail("open", dst);
	uint64_t size;
	if (read(in, &size, 8) != 8 || ftruncate(out, (off_t)size))
		return fail("size", dst);
	uint64_t off;
	long blocks = 0;
	while (read(in, &off, 8) == 8) {
		if (read(in, buf, 4096) != 4096 || pwrite(out, buf, 4096, (off_t)off) != 4096)
			return fail("block", dst);
		blocks++;
	}
	close(in);
	close(out);
	printf("placed %s: %llu bytes, %ld blocks\n", dst, (unsigned long long)size, blocks);
	return 0;
}

int main(int argc, char** argv)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	if (argc == 3 && !strcmp(argv[1], "memcpy"))
		return do_memcpy(atol(argv[2]));
	if (argc == 4 && !strcmp(argv[1], "write"))
		return do_write(argv[2], atol(argv[3]));
	if (argc == 4 && !strcmp(argv[1], "read"))
		return do_read(argv[2], atol(argv[3]));
	if (argc == 4 && !strcmp(argv[1], "files"))
		return do_files(argv[2], atoi(argv[3]));
	if (argc == 4 && !strcmp(argv[1], "place"))
		return do_place(argv[2], argv[3]);
	printf("l_storage_bench: usage\n");
	return 2;
}
