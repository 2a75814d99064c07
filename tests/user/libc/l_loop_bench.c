/* Loop-device read figures in guest instructions (TSC cycles under QEMU's
 * -icount shift=0), printed and never asserted:
 *   - the backing file (in the RAM-backed root) read directly;
 *   - /dev/loop0 read cold (its cache dropped with BLKFLSBUF), through the
 *     loop driver and the block device's page cache;
 *   - /dev/loop0 read again warm, against memcpy of the same bytes.
 * The size in MiB is the argument (default 16).  Sequential 64 KiB reads. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

enum { LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01, BLKFLSBUF = 0x1261, CHUNK = 65536 };

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

static char buf[CHUNK];

/* Instructions per MiB of reading fd from its start to its end. */
static double read_all(int fd, long mib)
{
	if (lseek(fd, 0, SEEK_SET) != 0)
		return -1;
	uint64_t t0 = rdtsc();
	long total = 0;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		total += n;
	}
	uint64_t t = rdtsc() - t0;
	return total == mib << 20 ? (double)t / mib : -1;
}

int main(int argc, char** argv)
{
	long mib = argc > 1 ? atol(argv[1]) : 16;
	const char* path = "/tmp/loop_bench";
	mkdir("/tmp", 01777);
	mkdir("/dev", 0755);
	int f = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	for (long i = 0; i < (mib << 20) / CHUNK; i++) {
		memset(buf, (int)i, sizeof(buf));
		if (write(f, buf, sizeof(buf)) != sizeof(buf))
			return 1;
	}
	unlink("/dev/bloop0");
	mknod("/dev/bloop0", S_IFBLK | 0600, makedev(7, 0));
	int d = open("/dev/bloop0", O_RDONLY);
	if (f < 0 || d < 0 || ioctl(d, LOOP_SET_FD, f) < 0) {
		printf("l_loop_bench: no loop device\n");
		return 1;
	}
	double file = read_all(f, mib);
	if (ioctl(d, BLKFLSBUF, 0) < 0)
		return 1;
	double cold = read_all(d, mib);
	double warm = read_all(d, mib);
	/* memcpy of the same amount, from a buffer larger than the caches. */
	char* src = malloc(mib << 20);
	if (!src)
		return 1;
	memset(src, 1, mib << 20);
	uint64_t t0 = rdtsc();
	for (long off = 0; off < mib << 20; off += CHUNK)
		memcpy(buf, src + off, CHUNK);
	double copy = (double)(rdtsc() - t0) / mib;
	free(src);
	printf("bench: loop read %ld MiB: backing file direct %.0f, /dev/loop0 cold %.0f, warm %.0f instructions/MiB\n",
	       mib, file, cold, warm);
	printf("bench: loop cold / direct %.2fx; memcpy %.0f instructions/MiB, warm bandwidth %.2fx memcpy\n",
	       file > 0 ? cold / file : 0.0, copy, warm > 0 ? copy / warm : 0.0);
	ioctl(d, LOOP_CLR_FD, 0);
	close(d);
	close(f);
	unlink(path);
	int ok = file > 0 && cold > 0 && warm > 0;
	printf("l_loop_bench: %s\n", ok ? "done" : "failed");
	return !ok;
}
