/* Writeback over a loop device: dirty_bytes and dirty_ratio (and the
 * background pair) clear each other; periodic writeback puts a small write
 * into the backing file after dirty_expire, but not while
 * dirty_writeback_centisecs is 0 (and again once it is set back); a large
 * write keeps Dirty + Writeback near the computed limit (figures printed),
 * keeps the writeback pool between 2 and 8 threads, and leaves the data
 * correct. */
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

int main(void)
{
	int minors = loop_probe_start();
	long threads = vm_get("nr_pdflush_threads");
	printf("l_writeback: nr_pdflush_threads %ld at start\n", threads);
	CHECK_EQ(threads, 2);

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

	/* A large write: Dirty + Writeback stay near the limit. */
	static char chunk[65536];
	long max_out = 0, max_threads = 0, limit_kb = 0;
	for (size_t off = 4 << 20; off < size; off += sizeof(chunk)) {
		for (size_t i = 0; i < sizeof(chunk); i += 4096)
			memcpy(chunk + i, &off, sizeof(off)), chunk[i + 8] = (char)(i >> 12);
		if (pwrite(d, chunk, sizeof(chunk), off) != sizeof(chunk)) {
			CHECK(0);
			break;
		}
		long out = meminfo_kb("Dirty") + meminfo_kb("Writeback");
		long dirtyable = meminfo_kb("MemFree") + meminfo_kb("Active") + meminfo_kb("Inactive");
		long limit = dirtyable * vm_get("dirty_ratio") / 100;
		if (out > max_out) {
			max_out = out;
			limit_kb = limit;
		}
		long t = vm_get("nr_pdflush_threads");
		if (t > max_threads)
			max_threads = t;
		CHECK(t >= 2 && t <= 8);
	}
	printf("l_writeback: Dirty+Writeback at most %ld kB, limit there %ld kB, pool up to %ld threads\n", max_out,
		limit_kb, max_threads);
	/* The writer is throttled every ratelimit batch (at most 4 MiB). */
	CHECK(max_out <= limit_kb + 6 * 1024);
	CHECK_EQ(fsync(d), 0);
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
