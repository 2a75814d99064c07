/* Storage data-path figures in guest instructions (TSC cycles under QEMU's
 * -icount shift=0), printed and never asserted; the volumes sit on loop
 * devices over tmpfs files (tests/host/storage-bench sets them up):
 *   l_storage_bench memcpy MIB          user memcpy per MiB (the baseline)
 *   l_storage_bench write PATH MIB      MIB MiB in 64 KiB writes + fsync, per MiB
 *   l_storage_bench read PATH MIB       the same file read in 64 KiB reads, per MiB;
 *                                       every byte is compared
 *   l_storage_bench files DIR N         create + 4 KiB write + close of N files,
 *                                       then sync, per file
 *   l_storage_bench place SPARSE DST    writes an image the host packed as its
 *                                       size (8 bytes) and its nonzero 4 KiB blocks
 *                                       (8-byte offset + 4096 bytes each) into DST,
 *                                       a sparse file
 * Each timed window runs unbroken from the first call to the end of the
 * last (the fsync, the last read, the sync): the kernel work that runs
 * between the calls (the loop device's worker, the flusher, the journal's
 * commit thread) runs while this program fills its next buffer, compares
 * the last one or formats the next name, and a window open only inside
 * the calls missed it.  That user work stays in the window; its cost,
 * measured afterwards in the same boot on the same data (an instruction
 * count that is the same each time), is taken out.
 * Each prints one "bench: ..." line (write, read and files after a line
 * saying what was taken out), or "l_storage_bench: error ..." and exits 1. */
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

/* The median of five figures (a calibration batch a timer tick landed in
 * is left out; the ticks that land in the window's own user work, about
 * one per 10 M instructions, stay in the row). */
static uint64_t median5(uint64_t* v)
{
	for (int i = 1; i < 5; i++)
		for (int j = i; j > 0 && v[j - 1] > v[j]; j--) {
			uint64_t t = v[j];
			v[j] = v[j - 1], v[j - 1] = t;
		}
	return v[2];
}

enum { BATCH = 16 };

/* Instructions of one fill of buf with chunk `first`'s pattern, as the
 * write window fills it between its writes. */
static uint64_t fill_cost(uint32_t first)
{
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = rdtsc();
		for (int i = 0; i < BATCH; i++) {
			pattern(buf, CHUNK / 4, first);
			__asm__ volatile("" : : "r"(buf) : "memory");
		}
		v[r] = (rdtsc() - t0) / BATCH;
	}
	return median5(v);
}

/* Instructions of one check of a chunk read into buf: its pattern made in
 * want and compared with it, on the last chunk read (equal data, so the
 * compare runs to its end as every good one in the window did). */
static uint64_t check_cost(uint32_t first)
{
	uint64_t v[5];
	long sink = 0;
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = rdtsc();
		for (int i = 0; i < BATCH; i++) {
			pattern(want, CHUNK / 4, first);
			sink += memcmp(buf, want, CHUNK) != 0;
			__asm__ volatile("" : : "r"(buf), "r"(want) : "memory");
		}
		v[r] = (rdtsc() - t0) / BATCH;
	}
	__asm__ volatile("" : : "r"(sink));
	return median5(v);
}

/* The window less `n` times `each` of its own user work, with a line
 * saying what was taken out. */
static uint64_t less_user_work(uint64_t t, uint64_t n, uint64_t each, const char* what, const char* path)
{
	printf("l_storage_bench: %s: %llu %s in the window, %llu instructions each, taken out\n", path,
	       (unsigned long long)n, what, (unsigned long long)each);
	uint64_t out = n * each;
	return t > out ? t - out : 0;
}

static int do_write(const char* path, long mib)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (fd < 0)
		return fail("open", path);
	long chunks = mib * MB / CHUNK;
	pattern(buf, CHUNK / 4, 0);
	marker();
	uint64_t t0 = rdtsc();
	for (long c = 0; c < chunks; c++) {
		if (c)
			pattern(buf, CHUNK / 4, (uint32_t)(c * (CHUNK / 4)));
		if (write(fd, buf, CHUNK) != CHUNK) {
			marker();
			return fail("write", path);
		}
	}
	int err = fsync(fd);
	uint64_t t = rdtsc() - t0;
	marker();
	if (err)
		return fail("fsync", path);
	close(fd);
	t = less_user_work(t, (uint64_t)(chunks - 1), fill_cost((uint32_t)((chunks - 1) * (CHUNK / 4))),
			   "buffer fills", path);
	printf("bench: write %s %ld MiB + fsync: %llu instructions per MiB\n", path, mib,
	       (unsigned long long)(t / mib));
	return 0;
}

static int do_read(const char* path, long mib)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return fail("open", path);
	long chunks = mib * MB / CHUNK;
	marker();
	uint64_t t0 = rdtsc();
	for (long c = 0; c < chunks; c++) {
		if (read(fd, buf, CHUNK) != CHUNK) {
			marker();
			return fail("read", path);
		}
		pattern(want, CHUNK / 4, (uint32_t)(c * (CHUNK / 4)));
		if (memcmp(buf, want, CHUNK)) {
			marker();
			printf("l_storage_bench: error %s: bytes differ in MiB %ld\n", path, c * CHUNK / MB);
			return 1;
		}
	}
	uint64_t t = rdtsc() - t0;
	marker();
	if (read(fd, buf, CHUNK) != 0)
		return fail("read past the end", path);
	close(fd);
	// buf still holds the last chunk (the read past the end read nothing).
	t = less_user_work(t, (uint64_t)chunks, check_cost((uint32_t)((chunks - 1) * (CHUNK / 4))),
			   "chunk checks", path);
	printf("bench: read %s %ld MiB: %llu instructions per MiB\n", path, mib, (unsigned long long)(t / mib));
	return 0;
}

static void file_name(char* path, size_t size, const char* dir, int i)
{
	snprintf(path, size, "%s/f%05d", dir, i);
	__asm__ volatile("" : : "r"(path) : "memory");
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
		file_name(path, sizeof path, dir, i);
		int fd = open(path, O_CREAT | O_WRONLY | O_EXCL, 0644);
		if (fd < 0 || write(fd, buf, 4096) != 4096) {
			marker();
			return fail(fd < 0 ? "create" : "write", path);
		}
		close(fd);
	}
	sync();
	uint64_t t = rdtsc() - t0;
	marker();
	// The same n names again, untimed by the window: their cost per name.
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t s0 = rdtsc();
		for (int i = 0; i < n; i++)
			file_name(path, sizeof path, dir, i);
		v[r] = (rdtsc() - s0) / (uint64_t)n;
	}
	t = less_user_work(t, (uint64_t)n, median5(v), "names made", dir);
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
