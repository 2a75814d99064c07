/* In-memory and compressed filesystem figures in guest instructions (TSC
 * cycles under QEMU's -icount shift=0), printed and never asserted:
 *   - tmpfs: writing a 16 MiB file in 64 KiB calls, reading it back, and
 *     memcpy of the same bytes;
 *   - cramfs: a sequential read of 16 MiB of compressible data (two 8 MiB
 *     files: a cramfs file holds less than 16 MiB) from an image of the
 *     host's mkfs.cramfs through /dev/loop0, cold (every page inflated) and
 *     warm, against the same bytes read cold from a loop device over a
 *     plain file (/dev/loop1): the difference is the inflate cost. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

enum { K_LOOP_SET_FD = 0x4C00, K_LOOP_CLR_FD = 0x4C01, K_BLKFLSBUF = 0x1261, CHUNK = 65536 };
static const long MIB = 16;

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

static char buf[CHUNK];

/* Instructions per MiB of reading the descriptors from their starts to
 * their ends, one after the other, or -1 when they do not hold MIB MiB
 * between them. */
static double read_through_n(const int* fds, int n)
{
	for (int i = 0; i < n; i++)
		if (lseek(fds[i], 0, SEEK_SET) != 0)
			return -1;
	uint64_t t0 = rdtsc();
	long total = 0;
	for (int i = 0; i < n; i++) {
		ssize_t r;
		while ((r = read(fds[i], buf, sizeof(buf))) > 0)
			total += r;
	}
	uint64_t t = rdtsc() - t0;
	return total == MIB << 20 ? (double)t / MIB : -1;
}

static double read_through(int fd) { return read_through_n(&fd, 1); }

static double write_through(int fd)
{
	uint64_t t0 = rdtsc();
	for (long i = 0; i < (MIB << 20) / CHUNK; i++) {
		memset(buf, (int)i, 64);   /* a little change per call, not timed much */
		if (write(fd, buf, sizeof(buf)) != sizeof(buf))
			return -1;
	}
	return (double)(rdtsc() - t0) / MIB;
}

static int loop_attach(const char* dev, const char* file, int ro)
{
	int f = open(file, ro ? O_RDONLY : O_RDWR);
	int d = open(dev, O_RDWR);
	if (f < 0 || d < 0 || ioctl(d, K_LOOP_SET_FD, f) < 0)
		return -1;
	close(f);
	return d;
}

int main(void)
{
	mkdir("/tmp", 01777);
	mkdir("/mnt", 0755);
	mkdir("/cram", 0755);

	/* memcpy of the same amount, from a buffer larger than the caches. */
	char* src = malloc(MIB << 20);
	if (!src)
		return 1;
	memset(src, 1, MIB << 20);
	uint64_t t0 = rdtsc();
	for (long off = 0; off < MIB << 20; off += CHUNK)
		memcpy(buf, src + off, CHUNK);
	double copy = (double)(rdtsc() - t0) / MIB;
	free(src);

	if (mount("tmpfs", "/mnt", "tmpfs", 0, "size=64m")) {
		printf("l_memfs_bench: no tmpfs\n");
		return 1;
	}
	int f = open("/mnt/data", O_CREAT | O_TRUNC | O_RDWR, 0644);
	double tw = write_through(f);
	double tr = read_through(f);
	close(f);
	unlink("/mnt/data");
	printf("bench: tmpfs %ld MiB in 64 KiB calls: write %.0f, read %.0f instructions/MiB; memcpy %.0f "
	       "(write %.2fx, read %.2fx memcpy's bandwidth)\n",
	       MIB, tw, tr, copy, tw > 0 ? copy / tw : 0.0, tr > 0 ? copy / tr : 0.0);

	int l0 = loop_attach("/dev/loop0", "/bench.cramfs", 1);
	if (l0 < 0 || mount("/dev/loop0", "/cram", "cramfs", MS_RDONLY, NULL)) {
		printf("l_memfs_bench: no cramfs image\n");
		return 1;
	}
	struct stat st;
	stat("/bench.cramfs", &st);
	int parts[2] = { open("/cram/data1", O_RDONLY), open("/cram/data2", O_RDONLY) };
	double cold = read_through_n(parts, 2);
	double warm = read_through_n(parts, 2);
	/* The same bytes in a plain file behind a second loop device. */
	int raw = open("/mnt/raw", O_CREAT | O_TRUNC | O_RDWR, 0644);
	for (int i = 0; i < 2; i++) {
		lseek(parts[i], 0, SEEK_SET);
		ssize_t n;
		while ((n = read(parts[i], buf, sizeof(buf))) > 0)
			if (write(raw, buf, n) != n)
				return 1;
		close(parts[i]);
	}
	close(raw);
	int l1 = loop_attach("/dev/loop1", "/mnt/raw", 1);
	int d = open("/dev/loop1", O_RDONLY);
	double dev = -1;
	if (l1 >= 0 && d >= 0 && !ioctl(d, K_BLKFLSBUF, 0))
		dev = read_through(d);
	printf("bench: cramfs %ld MiB in two files (image %lld KiB): cold %.0f, warm %.0f instructions/MiB; the same bytes "
	       "from /dev/loop1 cold %.0f; inflate about %.0f instructions/MiB (cold / raw device %.2fx)\n",
	       MIB, (long long)st.st_size >> 10, cold, warm, dev, cold - dev, dev > 0 ? cold / dev : 0.0);
	close(d);
	umount("/cram");
	ioctl(l0, K_LOOP_CLR_FD, 0);
	ioctl(l1, K_LOOP_CLR_FD, 0);
	umount("/mnt");
	int ok = tw > 0 && tr > 0 && cold > 0 && warm > 0 && dev > 0;
	printf("l_memfs_bench: %s\n", ok ? "done" : "failed");
	return !ok;
}
