/* Reads of a loop device over a tmpfs file, which go a run of pages at a
 * time on both sides (the loop copies a run of the backing file's cached
 * pages; read(2) copies a run of the device's cached pages with faults
 * off): every byte must be the backing file's, zeroes over its holes and
 * past a cut, whatever breaks a run in its middle.  Cases: a cold read into
 * a buffer never touched (every copy with faults off fails and is redone
 * faulting); pages in the middle of each run already cached by single-page
 * reads; reads at odd offsets and lengths; a buffer with a read-only page in
 * its middle (the read ends there, short, with the bytes before it right);
 * the backing file cut under the bound device; reads while another process
 * drops the caches again and again; reads racing writes to the same device
 * (each word old or new, the backing file holding the new data after the
 * writer's fsync, and a cold read of the device the same).  The request
 * numbers are written out here: the program uses no kernel headers. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01 };
#ifndef BLKFLSBUF
#define BLKFLSBUF 0x1261
#endif
enum { PAGE = 4096, PAGES = 1024, SIZE = PAGES * PAGE, CHUNK = 65536 };

/* The backing file's word at byte offset off (a multiple of 4) for a seed;
 * pages whose number is 5 modulo 37 are holes of the first version. */
static uint32_t word_of(long off, uint32_t seed) { return (uint32_t)off * 2654435761u ^ seed; }
static int hole(long off) { return (off / PAGE) % 37 == 5; }

static uint32_t seed_now = 0x5eed0001;
static long cut = SIZE; /* the backing file's size */

static uint32_t want_at(long off)
{
	if (off >= cut || hole(off))
		return 0;
	return word_of(off, seed_now);
}

/* Bytes of buf (len bytes read from device offset off) that differ, with
 * the first bad offset in *first. */
static long wrong_bytes(const unsigned char* buf, long off, long len, long* first)
{
	long bad = 0;
	for (long i = 0; i < len; i++) {
		const long at = off + i;
		uint32_t w = want_at(at & ~3L);
		if (buf[i] != (unsigned char)(w >> (8 * (at & 3)))) {
			if (!bad)
				*first = at;
			bad++;
		}
	}
	return bad;
}

static void make_backing(const char* path)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	CHECK_ERRNO(fd >= 0);
	CHECK_ERRNO(ftruncate(fd, SIZE) == 0);
	static uint32_t page[PAGE / 4];
	for (long pg = 0; pg < PAGES; pg++) {
		if (hole(pg * PAGE))
			continue;
		for (int i = 0; i < PAGE / 4; i++)
			page[i] = word_of(pg * PAGE + i * 4, seed_now);
		CHECK_ERRNO(pwrite(fd, page, PAGE, pg * PAGE) == PAGE);
	}
	close(fd);
}

/* The whole device read in pieces of len bytes (the last one shorter) from
 * offset start on, into buf at the same offsets; the bytes that differ. */
static long read_all(int dev, unsigned char* buf, long start, long len)
{
	long first = -1, bad = 0;
	for (long off = start; off < SIZE;) {
		long n = SIZE - off < len ? SIZE - off : len;
		long got = pread(dev, buf + off, n, off);
		if (got <= 0) {
			printf("read at %ld: %ld (%d)\n", off, got, errno);
			return -1;
		}
		off += got;
	}
	bad = wrong_bytes(buf + start, start, SIZE - start, &first);
	if (bad)
		printf("%ld bytes differ, the first at %ld\n", bad, first);
	return bad;
}

static void drop_device_cache(int dev) { CHECK_ERRNO(ioctl(dev, BLKFLSBUF, 0) == 0); }

static unsigned char* fresh_buffer(void)
{
	unsigned char* m = mmap(0, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_ERRNO(m != MAP_FAILED);
	return m;
}

static void test_cold_read_into_an_untouched_buffer(int dev)
{
	check_case = "cold read into an untouched buffer";
	drop_device_cache(dev);
	unsigned char* m = fresh_buffer();
	CHECK_EQ(read_all(dev, m, 0, CHUNK), 0);
	munmap(m, SIZE);
	/* Warm now: the same through the cached pages, into a touched buffer. */
	static unsigned char warm[SIZE];
	CHECK_EQ(read_all(dev, warm, 0, CHUNK), 0);
}

static void test_runs_broken_by_pages_cached_first(int dev)
{
	check_case = "runs broken by pages cached first";
	static unsigned char buf[SIZE];
	/* Single pages cached in the middle of what become runs, with
	 * read-ahead off for them; then a sequential read of everything. */
	static const long first_pages[] = { 3, 7, 8, 40, 100, 101, 102, 500, 1023 };
	static const long lens[] = { CHUNK, PAGE, 3 * PAGE + 100, 777 };
	static const long starts[] = { 0, 0, 0, 1 };
	for (unsigned k = 0; k < sizeof(lens) / sizeof(lens[0]); k++) {
		drop_device_cache(dev);
		int single = open("/dev/rrloop0", O_RDONLY);
		CHECK_ERRNO(single >= 0);
		CHECK_EQ(posix_fadvise(single, 0, 0, POSIX_FADV_RANDOM), 0);
		for (unsigned i = 0; i < sizeof(first_pages) / sizeof(first_pages[0]); i++) {
			unsigned char one[PAGE];
			long first = -1;
			CHECK_EQ(pread(single, one, PAGE, first_pages[i] * PAGE), PAGE);
			CHECK_EQ(wrong_bytes(one, first_pages[i] * PAGE, PAGE, &first), 0);
		}
		close(single);
		CHECK_MSG(read_all(dev, buf, starts[k], lens[k]) == 0, "pieces of %ld from %ld", lens[k], starts[k]);
	}
}

static void test_read_only_page_ends_the_read_short(int dev)
{
	check_case = "read-only page ends the read short";
	drop_device_cache(dev);
	unsigned char* m = fresh_buffer();
	/* Touched before, then page 5 of the buffer made read-only: a read
	 * of 64 KiB at a page boundary stops at it. */
	memset(m, 0xaa, CHUNK);
	CHECK_ERRNO(mprotect(m + 5 * PAGE, PAGE, PROT_READ) == 0);
	long got = pread(dev, m, CHUNK, 16 * PAGE);
	CHECK_EQ(got, 5 * PAGE);
	long first = -1;
	CHECK_EQ(wrong_bytes(m, 16 * PAGE, 5 * PAGE, &first), 0);
	/* The same with the cache now warm, and untouched pages after the
	 * read-only one not reached. */
	CHECK_EQ(pread(dev, m, CHUNK, 16 * PAGE), 5 * PAGE);
	CHECK_EQ(wrong_bytes(m, 16 * PAGE, 5 * PAGE, &first), 0);
	munmap(m, SIZE);
}

static void test_reads_while_caches_are_dropped(int dev)
{
	check_case = "reads while caches are dropped";
	pid_t child = fork();
	if (child == 0) {
		for (int i = 0; i < 200; i++) {
			int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
			if (fd < 0)
				_exit(2);
			if (write(fd, "3", 1) != 1)
				_exit(3);
			close(fd);
			sched_yield();
		}
		_exit(0);
	}
	CHECK_ERRNO(child > 0);
	static unsigned char buf[SIZE];
	for (int round = 0; round < 4; round++) {
		drop_device_cache(dev);
		CHECK_MSG(read_all(dev, buf, 0, round & 1 ? CHUNK : 5 * PAGE + 3) == 0, "round %d", round);
	}
	int st = 0;
	CHECK_EQ(waitpid(child, &st, 0), child);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "dropper status %#x", st);
}

static void test_reads_race_writes_to_the_device(int dev, const char* backing)
{
	check_case = "reads race writes to the device";
	const uint32_t old_seed = seed_now, new_seed = 0x5eed0002;
	drop_device_cache(dev);
	pid_t child = fork();
	if (child == 0) {
		int w = open("/dev/rrloop0", O_WRONLY);
		static uint32_t chunk[CHUNK / 4];
		for (long off = 0; off < SIZE; off += CHUNK) {
			for (int i = 0; i < CHUNK / 4; i++)
				chunk[i] = word_of(off + i * 4, new_seed);
			if (pwrite(w, chunk, CHUNK, off) != CHUNK)
				_exit(2);
			sched_yield();
		}
		_exit(fsync(w) == 0 ? 0 : 3);
	}
	CHECK_ERRNO(child > 0);
	/* Each word read is the old data (zero over an old hole) or the new. */
	static uint32_t buf[SIZE / 4];
	long mixed = 0, first = -1;
	for (int round = 0; round < 3; round++) {
		for (long off = 0; off < SIZE; off += CHUNK) {
			if (pread(dev, (char*)buf + off, CHUNK, off) != CHUNK) {
				CHECK_MSG(0, "read at %ld (%d)", off, errno);
				break;
			}
		}
		for (long i = 0; i < SIZE / 4; i++) {
			const long off = i * 4;
			const uint32_t was = hole(off) ? 0 : word_of(off, old_seed);
			if (buf[i] != was && buf[i] != word_of(off, new_seed) && !mixed++)
				first = off;
		}
	}
	CHECK_MSG(mixed == 0, "%ld words neither old nor new, the first at %ld", mixed, first);
	int st = 0;
	CHECK_EQ(waitpid(child, &st, 0), child);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "writer status %#x", st);
	/* The backing file holds the new data; so does a cold device read. */
	seed_now = new_seed;
	int b = open(backing, O_RDONLY);
	CHECK_ERRNO(b >= 0);
	static unsigned char file[SIZE];
	CHECK_EQ(pread(b, file, SIZE, 0), SIZE);
	long bad = 0;
	for (long off = 0; off < SIZE; off += 4)
		bad += *(uint32_t*)(file + off) != word_of(off, new_seed);
	CHECK_MSG(bad == 0, "backing file: %ld words differ", bad);
	close(b);
	drop_device_cache(dev);
	/* No holes in the new version. */
	long wrong = 0;
	for (long off = 0; off < SIZE; off += CHUNK) {
		CHECK_EQ(pread(dev, (char*)buf + off, CHUNK, off), CHUNK);
	}
	for (long i = 0; i < SIZE / 4; i++)
		wrong += buf[i] != word_of(i * 4, new_seed);
	CHECK_MSG(wrong == 0, "cold device read after the writes: %ld words differ", wrong);
}

static void test_backing_file_cut_under_the_device(int dev, const char* backing)
{
	check_case = "backing file cut under the device";
	/* Holes again and the first data, then the file cut inside a page:
	 * the device keeps its size and reads zeroes past the cut. */
	seed_now = 0x5eed0001;
	make_backing(backing);
	cut = 1536 * 1024 + 1000;
	CHECK_ERRNO(truncate(backing, cut) == 0);
	static unsigned char buf[SIZE];
	static const long lens[] = { CHUNK, 3 * PAGE + 5 };
	for (unsigned k = 0; k < 2; k++) {
		drop_device_cache(dev);
		CHECK_MSG(read_all(dev, buf, 0, lens[k]) == 0, "pieces of %ld", lens[k]);
	}
	cut = SIZE;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/rr", 0755);
	CHECK_ERRNO(mount("tmpfs", "/rr", "tmpfs", 0, NULL) == 0);
	const char* backing = "/rr/backing";
	make_backing(backing);
	unlink("/dev/rrloop0");
	CHECK_ERRNO(mknod("/dev/rrloop0", S_IFBLK | 0600, makedev(7, 0)) == 0);
	int dev = open("/dev/rrloop0", O_RDWR);
	int f = open(backing, O_RDWR);
	CHECK_ERRNO(dev >= 0 && f >= 0);
	CHECK_ERRNO(ioctl(dev, LOOP_SET_FD, f) == 0);
	close(f);
	test_cold_read_into_an_untouched_buffer(dev);
	test_runs_broken_by_pages_cached_first(dev);
	test_read_only_page_ends_the_read_short(dev);
	test_reads_while_caches_are_dropped(dev);
	test_reads_race_writes_to_the_device(dev, backing);
	test_backing_file_cut_under_the_device(dev, backing);
	check_case = NULL;
	CHECK_ERRNO(ioctl(dev, LOOP_CLR_FD, 0) == 0);
	close(dev);
	umount("/rr");
	printf("l_loop_read_runs: %s\n", failures ? "FAIL" : "ok");
	return failures != 0;
}
