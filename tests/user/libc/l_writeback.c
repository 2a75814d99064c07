/* Writeback over a loop device: dirty_bytes and dirty_ratio (and the
 * background pair) clear each other; periodic writeback puts a small write
 * into the backing file after dirty_expire, but not while
 * dirty_writeback_centisecs is 0 (and again once it is set back); a large
 * write keeps Dirty + Writeback near the computed limit (figures printed),
 * keeps the writeback pool between 2 and 8 threads, and leaves the data
 * correct.  Given a disk and a size, only the large write runs, on it. */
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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "loop_probe.h"


static long vm_get(const char* name)
{
	char p[96], b[32] = "";
	snprintf(p, sizeof(p), "/proc/sys/vm/%s", name);
	int fd = open(p, O_RDONLY);
	if (fd < 0)
		return -1;
	if (read(fd, b, sizeof(b) - 1) < 0)
		b[0] = 0;
	close(fd);
	return atol(b);
}

static int vm_set(const char* name, long v)
{
	char p[96], b[32];
	snprintf(p, sizeof(p), "/proc/sys/vm/%s", name);
	int fd = open(p, O_WRONLY);
	int n = snprintf(b, sizeof(b), "%ld\n", v);
	int r = write(fd, b, n) == n ? 0 : -1;
	close(fd);
	return r;
}

static int wait_for(const char* path, off_t off, const char* s, int seconds)
{
	for (int i = 0; i < seconds * 10; i++) {
		if (file_has(path, off, s))
			return 1;
		usleep(100000);
	}
	return 0;
}

/* A large write from 4 MiB to size: Dirty + Writeback stay near the limit
 * and the pool between 2 and 8 threads (its largest size is returned).  Each page starts with its chunk's
 * offset (32 bits, then four zero bytes) and its index in the chunk. */
static char chunk[65536];

static long large_write(int d, size_t size)
{
	long max_out = 0, max_threads = 0, limit_kb = 0, max_wb = 0;
	for (size_t off = 4 << 20; off < size; off += sizeof(chunk)) {
		for (size_t i = 0; i < sizeof(chunk); i += 4096)
			memcpy(chunk + i, &off, sizeof(off)), chunk[i + 8] = (char)(i >> 12);
		if (pwrite(d, chunk, sizeof(chunk), off) != sizeof(chunk)) {
			CHECK(0);
			break;
		}
		long wb = meminfo_kb("Writeback");
		long out = meminfo_kb("Dirty") + wb;
		long dirtyable = meminfo_kb("MemFree") + meminfo_kb("Active") + meminfo_kb("Inactive");
		long limit = dirtyable * vm_get("dirty_ratio") / 100;
		if (out > max_out) {
			max_out = out;
			limit_kb = limit;
		}
		if (wb > max_wb)
			max_wb = wb;
		long t = vm_get("nr_pdflush_threads");
		if (t > max_threads)
			max_threads = t;
		CHECK(t >= 2 && t <= 8);
	}
	printf("l_writeback: %zu MiB written: Dirty+Writeback at most %ld kB (Writeback %ld kB), limit there %ld kB, "
	       "pool up to %ld threads\n",
		(size >> 20) - 4, max_out, max_wb, limit_kb, max_threads);
	/* The writer is throttled every ratelimit batch (at most 4 MiB). */
	CHECK(max_out <= limit_kb + 6 * 1024);
	CHECK_EQ(fsync(d), 0);
	/* Jobs that end after a busy second start a thread: look once more. */
	long t = vm_get("nr_pdflush_threads");
	printf("l_writeback: pool of %ld threads after fsync\n", t);
	CHECK(t >= 2 && t <= 8);
	return t > max_threads ? t : max_threads;
}

int main(int argc, char** argv)
{
	int minors = loop_probe_start();
	long threads = vm_get("nr_pdflush_threads");
	printf("l_writeback: nr_pdflush_threads %ld at start\n", threads);
	CHECK_EQ(threads, 2);
	if (argc == 3 || argc == 6) {
		/* A disk and a size in MiB (and maybe a second disk, a size and
		 * a filesystem type: a child mounts that disk and writes a file
		 * of that size on it at the same time): the large write alone,
		 * checked on the host (tests/host/hda-cache-test --writeback).  One
		 * flusher works on a superblock's inodes at a time: the second
		 * filesystem gives a second thread work. */
		pid_t child = -1;
		fflush(stdout);
		if (argc == 6 && (child = fork()) == 0) {
			mkdir("/mnt", 0755);
			CHECK_EQ(mount(argv[3], "/mnt", argv[5], 0, NULL), 0);
			int d2 = open("/mnt/big", O_RDWR | O_CREAT, 0644);
			CHECK(d2 >= 0);
			(void)large_write(d2, ((size_t)atoi(argv[4]) + 4) << 20);
			close(d2);
			CHECK_EQ(umount("/mnt"), 0);
			fflush(stdout);
			_exit(failures ? 1 : 0);
		}
		int d = open(argv[1], O_RDWR);
		CHECK(d >= 0);
		long grown = large_write(d, ((size_t)atoi(argv[2]) + 4) << 20);
		close(d);
		if (child > 0) {
			int st = -1;
			CHECK_EQ(waitpid(child, &st, 0), child);
			CHECK_EQ(st, 0);
			long t = vm_get("nr_pdflush_threads");
			grown = t > grown ? t : grown;
			/* Printed, not asserted: the writers' own throttling writes
			 * most pages, so the flushers' jobs are short and the pool
			 * seldom stays busy for the second that makes it grow. */
			printf("l_writeback: the pool reached %ld threads\n", grown);
		}
		printf("l_writeback: %d failures\n", failures);
		return failures ? 1 : 0;
	}

	/* The byte and ratio settings clear each other. */
	CHECK_EQ(vm_get("dirty_ratio"), 10);
	CHECK_EQ(vm_set("dirty_bytes", 8 << 20), 0);
	CHECK_EQ(vm_get("dirty_ratio"), 0);
	CHECK_EQ(vm_get("dirty_bytes"), 8 << 20);
	CHECK_EQ(vm_set("dirty_ratio", 10), 0);
	CHECK_EQ(vm_get("dirty_bytes"), 0);
	CHECK_EQ(vm_set("dirty_background_bytes", 1 << 20), 0);
	CHECK_EQ(vm_get("dirty_background_ratio"), 0);
	CHECK_EQ(vm_set("dirty_background_ratio", 5), 0);
	CHECK_EQ(vm_get("dirty_background_bytes"), 0);
	CHECK_EQ(vm_get("dirty_writeback_centisecs"), 500);
	CHECK_EQ(vm_get("dirty_expire_centisecs"), 3000);

	const size_t size = 32 << 20;
	int fd = open("/tmp/wb", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK_EQ(ftruncate(fd, size), 0);
	close(fd);
	mknod("/dev/wloop3", S_IFBLK | 0600, makedev(7, 3 * minors));
	int d = open("/dev/wloop3", O_RDWR);
	int f = open("/tmp/wb", O_RDWR);
	CHECK_EQ(ioctl(d, LOOP_SET_FD, f), 0);
	close(f);

	/* Periodic writeback after the expiry. */
	CHECK_EQ(vm_set("dirty_expire_centisecs", 100), 0);
	CHECK_EQ(vm_set("dirty_writeback_centisecs", 100), 0);
	CHECK_EQ(pwrite(d, "periodic", 8, 12345), 8);
	CHECK(wait_for("/tmp/wb", 12345, "periodic", 15));
	/* Off: the page stays dirty; back on: it goes out. */
	CHECK_EQ(vm_set("dirty_writeback_centisecs", 0), 0);
	usleep(1500000);
	CHECK_EQ(pwrite(d, "stays-dirty", 11, 2 << 20), 11);
	sleep(3);
	CHECK(!file_has("/tmp/wb", 2 << 20, "stays-dirty"));
	CHECK_EQ(vm_set("dirty_writeback_centisecs", 100), 0);
	CHECK(wait_for("/tmp/wb", 2 << 20, "stays-dirty", 15));
	CHECK_EQ(vm_set("dirty_writeback_centisecs", 500), 0);
	CHECK_EQ(vm_set("dirty_expire_centisecs", 3000), 0);

	(void)large_write(d, size);
	int bad = 0;
	int rf = open("/tmp/wb", O_RDONLY);
	for (size_t off = 4 << 20; off < size; off += sizeof(chunk)) {
		if (pread(rf, chunk, sizeof(chunk), off) != sizeof(chunk)) {
			bad++;
			continue;
		}
		for (size_t i = 0; i < sizeof(chunk); i += 4096) {
			size_t v;
			memcpy(&v, chunk + i, sizeof(v));
			if (v != off || chunk[i + 8] != (char)(i >> 12))
				bad++;
		}
	}
	close(rf);
	CHECK_EQ(bad, 0);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
	printf("l_writeback: %d failures\n", failures);
	return failures ? 1 : 0;
}
