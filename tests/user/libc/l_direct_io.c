/* Direct I/O (O_DIRECT) on a real IDE disk and on files of a host-made ext3
 * volume: alignment refusals before any I/O, reads and writes through
 * vectors, the page cache kept coherent around direct transfers, holes and
 * the end of a file, a write into a hole finished through the page cache,
 * an extending write, pinning faults, and asynchronous requests (the AIO
 * calls); then the same on files of a host-made FAT32 volume.  The host
 * checks the bytes written on the images afterwards (tests/host/direct-io-test).  Prints "l_direct_io: N failed". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { KB = 1024, MB = 1024 * 1024, PAGE = 4096 };
#define DISK "/dev/hda"

/* The host's patterns (tests/host/direct-io-test): the disk's first MiB counts
 * in 32-bit words; a seeded pattern is word i = seed * 0x01000193 + i. */
static uint32_t seeded(uint32_t seed, uint32_t i) { return seed * 0x01000193u + i; }
static void fill(void* buf, size_t len, uint32_t seed, uint32_t first_word)
{
	uint32_t* w = buf;
	for (size_t i = 0; i < len / 4; i++)
		w[i] = seeded(seed, first_word + (uint32_t)i);
}
static int is_seeded(const void* buf, size_t len, uint32_t seed, uint32_t first_word)
{
	const uint32_t* w = buf;
	for (size_t i = 0; i < len / 4; i++)
		if (w[i] != seeded(seed, first_word + (uint32_t)i))
			return 0;
	return 1;
}
static int is_counting(const void* buf, size_t len, uint32_t first_word)
{
	const uint32_t* w = buf;
	for (size_t i = 0; i < len / 4; i++)
		if (w[i] != first_word + i)
			return 0;
	return 1;
}
static int is_zero(const void* buf, size_t len)
{
	const unsigned char* b = buf;
	for (size_t i = 0; i < len; i++)
		if (b[i])
			return 0;
	return 1;
}

static void* buffer(size_t len)
{
	void* p = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? 0 : p;
}

struct io { long ios, sectors; };
static struct io diskstats(const char* disk)
{
	struct io r = { -1, -1 };
	FILE* f = fopen("/proc/diskstats", "r");
	char line[256], name[32];
	long maj, min, rd, rdm, sec, ms, wr, wrm, wsec;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "%ld %ld %31s %ld %ld %ld %ld %ld %ld %ld", &maj, &min, name, &rd, &rdm, &sec, &ms, &wr,
			    &wrm, &wsec) == 10 && !strcmp(name, disk)) {
			r.ios = rd + wr;
			r.sectors = sec + wsec;
		}
	if (f)
		fclose(f);
	return r;
}

/* The asynchronous calls, numbers 245-249, in their kernel layout. */
struct k_iocb {
	uint64_t data;
	uint32_t key, reserved1;
	uint16_t opcode;
	int16_t prio;
	uint32_t fd;
	uint64_t buf, nbytes;
	int64_t offset;
	uint64_t reserved2;
	uint32_t flags, resfd;
};
struct k_event { uint64_t data, obj; int64_t res, res2; };
_Static_assert(sizeof(struct k_iocb) == 64, "iocb layout");
_Static_assert(sizeof(struct k_event) == 32, "event layout");

/* One asynchronous transfer, submitted and reaped: its result. */
static long long aio_one(int fd, int write, void* buf, size_t len, long long off)
{
	unsigned long ctx = 0;
	if (syscall(245, 4, &ctx) < 0)
		return -1000 - errno;
	struct k_iocb cb = { .data = 77, .opcode = write ? 1 : 0, .fd = (uint32_t)fd, .buf = (uintptr_t)buf,
		.nbytes = len, .offset = off };
	struct k_iocb* list[1] = { &cb };
	long long res = -2000;
	if (syscall(248, ctx, 1, list) == 1) {
		struct k_event ev;
		if (syscall(247, ctx, 1, 1, &ev, 0) == 1 && ev.data == 77 && ev.obj == (uintptr_t)&cb)
			res = ev.res;
	} else {
		res = -3000 - errno;
	}
	syscall(246, ctx);
	return res;
}

/* The raw disk: refusals, vectors, coherence, the end, faults, AIO. */
static void test_disk(void)
{
	int fd = open(DISK, O_RDWR | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	long long disk_size = lseek(fd, 0, SEEK_END);
	char* buf = buffer(MB);
	CHECK_ERRNO(buf != 0);

	/* Sector-aligned offsets below the 4 KiB block size are accepted. */
	CHECK_EQ(pread(fd, buf, PAGE, 512), PAGE);
	CHECK_ERRNO(is_counting(buf, PAGE, 512 / 4));
	CHECK_EQ(pread(fd, buf + 512, 1024, 3 * 512), 1024);
	CHECK_ERRNO(is_counting(buf + 512, 1024, 3 * 512 / 4));

	/* Misalignment is refused before anything reaches the disk. */
	struct io before = diskstats("hda");
	static const struct { long long off; long addr, len; } bad[] = {
		{ 100, 0, PAGE }, { 4096 + 511, 0, PAGE }, { 0, 0, 1000 }, { 0, 100, PAGE }, { 0, 0, 513 },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK_EQ(pread(fd, buf + bad[i].addr, bad[i].len, bad[i].off), -1);
		CHECK_EQ(errno, EINVAL);
		errno = 0;
		CHECK_EQ(pwrite(fd, buf + bad[i].addr, bad[i].len, bad[i].off + 6 * MB), -1);
		CHECK_EQ(errno, EINVAL);
	}
	struct iovec odd[2] = { { buf, 512 }, { buf + PAGE, 100 } };
	errno = 0;
	lseek(fd, 0, SEEK_SET);
	CHECK_EQ(readv(fd, odd, 2), -1);
	CHECK_EQ(errno, EINVAL);
	struct io after = diskstats("hda");
	CHECK_EQ(after.ios, before.ios);
	CHECK_EQ(after.sectors, before.sectors);

	/* A vector of three segments, 512-byte aligned, read and written. */
	struct iovec v[3] = { { buf, 512 }, { buf + 2 * PAGE + 512, 3 * PAGE }, { buf + 8 * PAGE, 64 * KB } };
	size_t vlen = 512 + 3 * PAGE + 64 * KB;
	lseek(fd, 8 * KB, SEEK_SET);
	CHECK_EQ(readv(fd, v, 3), (ssize_t)vlen);
	CHECK_ERRNO(is_counting(v[0].iov_base, 512, 8 * KB / 4));
	CHECK_ERRNO(is_counting(v[1].iov_base, 3 * PAGE, (8 * KB + 512) / 4));
	CHECK_ERRNO(is_counting(v[2].iov_base, 64 * KB, (8 * KB + 512 + 3 * PAGE) / 4));
	fill(buf, 512, 1, 0);
	fill(buf + 2 * PAGE + 512, 3 * PAGE, 1, 512 / 4);
	fill(buf + 8 * PAGE, 64 * KB, 1, (512 + 3 * PAGE) / 4);
	lseek(fd, 2 * MB, SEEK_SET);
	CHECK_EQ(writev(fd, v, 3), (ssize_t)vlen);
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), 2 * MB + (long long)vlen);

	/* A long write of many bios (2 MiB in one call) and its read back. */
	char* big = buffer(2 * MB);
	CHECK_ERRNO(big != 0);
	fill(big, 2 * MB, 2, 0);
	CHECK_EQ(pwrite(fd, big, 2 * MB, 4 * MB), 2 * MB);
	memset(big, 0, 2 * MB);
	CHECK_EQ(pread(fd, big, 2 * MB, 4 * MB), 2 * MB);
	CHECK_ERRNO(is_seeded(big, 2 * MB, 2, 0));

	/* The cache stays coherent: a cached page is dropped by a direct write
	 * over it, and a direct read first writes back what is dirty. */
	int cached = open(DISK, O_RDWR);
	CHECK_ERRNO(cached >= 0);
	CHECK_EQ(pread(cached, buf, PAGE, 3 * MB), PAGE);
	fill(buf, PAGE, 3, 0);
	CHECK_EQ(pwrite(fd, buf, PAGE, 3 * MB), PAGE);
	memset(buf, 0, PAGE);
	CHECK_EQ(pread(cached, buf, PAGE, 3 * MB), PAGE);
	CHECK_ERRNO(is_seeded(buf, PAGE, 3, 0));
	fill(buf, PAGE, 4, 0);
	CHECK_EQ(pwrite(cached, buf, PAGE, 3 * MB + PAGE), PAGE);
	memset(buf, 0, PAGE);
	CHECK_EQ(pread(fd, buf, PAGE, 3 * MB + PAGE), PAGE);
	CHECK_ERRNO(is_seeded(buf, PAGE, 4, 0));
	close(cached);

	/* The end of the device: a read across it is short, one at it empty,
	 * a write beyond it moves nothing. */
	CHECK_EQ(pread(fd, buf, 8 * KB, disk_size - PAGE), PAGE);
	CHECK_EQ(pread(fd, buf, PAGE, disk_size), 0);
	errno = 0;
	CHECK_ERRNO(pwrite(fd, buf, PAGE, disk_size) <= 0);

	/* Pinning faults: an unmapped buffer gives EFAULT both ways. */
	char* hole = buffer(2 * PAGE);
	munmap(hole, 2 * PAGE);
	errno = 0;
	CHECK_EQ(pread(fd, hole, PAGE, 0), -1);
	CHECK_EQ(errno, EFAULT);
	errno = 0;
	CHECK_EQ(pwrite(fd, hole, PAGE, 7 * MB), -1);
	CHECK_EQ(errno, EFAULT);
	/* A read-only buffer cannot take a direct read. */
	char* ro = mmap(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	errno = 0;
	CHECK_EQ(pread(fd, ro, PAGE, 0), -1);
	CHECK_EQ(errno, EFAULT);
	munmap(ro, PAGE);

	/* Asynchronous reads and writes complete through the event ring. */
	memset(buf, 0, 64 * KB);
	CHECK_EQ(aio_one(fd, 0, buf, 64 * KB, 0), 64 * KB);
	CHECK_ERRNO(is_counting(buf, 64 * KB, 0));
	fill(buf, 64 * KB, 5, 0);
	CHECK_EQ(aio_one(fd, 1, buf, 64 * KB, 6 * MB + 512), 64 * KB);
	memset(buf, 0, 64 * KB);
	CHECK_EQ(aio_one(fd, 0, buf, 64 * KB, 6 * MB + 512), 64 * KB);
	CHECK_ERRNO(is_seeded(buf, 64 * KB, 5, 0));
	CHECK_EQ(aio_one(fd, 0, buf + 100, 512, 0), -EINVAL);

	munmap(big, 2 * MB);
	munmap(buf, MB);
	close(fd);
}

/* Files of the ext3 volume on hdb (made by the host: "sparse" is 64 KiB of
 * seed 10, a 128 KiB hole and 64 KiB of seed 11; "small" 10000 bytes of
 * seed 12; "plain" 256 KiB of seed 13). */
static void test_ext3(void)
{
	CHECK_EQ(mount("/dev/hdb", "/mnt", "ext3", 0, "data=ordered"), 0);
	char* buf = buffer(MB);
	CHECK_ERRNO(buf != 0);

	int fd = open("/mnt/sparse", O_RDWR | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	/* A direct read over the hole gives zeroes for it. */
	memset(buf, 0xAA, 256 * KB);
	CHECK_EQ(pread(fd, buf, 256 * KB, 0), 256 * KB);
	CHECK_ERRNO(is_seeded(buf, 64 * KB, 10, 0));
	CHECK_ERRNO(is_zero(buf + 64 * KB, 128 * KB));
	CHECK_ERRNO(is_seeded(buf + 192 * KB, 64 * KB, 11, 0));
	/* Offset 512 is accepted (512-byte sectors), 100 is not. */
	CHECK_EQ(pread(fd, buf, 1024, 512), 1024);
	CHECK_ERRNO(is_seeded(buf, 1024, 10, 512 / 4));
	errno = 0;
	CHECK_EQ(pread(fd, buf, 1024, 100), -1);
	CHECK_EQ(errno, EINVAL);
	/* A write from 60 KiB to 132 KiB: the direct part stops at the hole
	 * (64 KiB), the page cache writes the rest; the caller sees it whole. */
	fill(buf, 72 * KB, 20, 0);
	CHECK_EQ(pwrite(fd, buf, 72 * KB, 60 * KB), 72 * KB);
	memset(buf, 0, 256 * KB);
	CHECK_EQ(pread(fd, buf, 256 * KB, 0), 256 * KB);
	CHECK_ERRNO(is_seeded(buf, 60 * KB, 10, 0));
	CHECK_ERRNO(is_seeded(buf + 60 * KB, 72 * KB, 20, 0));
	CHECK_ERRNO(is_zero(buf + 132 * KB, 60 * KB));
	CHECK_ERRNO(is_seeded(buf + 192 * KB, 64 * KB, 11, 0));
	close(fd);

	/* A direct read past the end returns only the bytes up to the size;
	 * so does an asynchronous one. */
	fd = open("/mnt/small", O_RDONLY | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	CHECK_EQ(pread(fd, buf, 16 * KB, 0), 10000);
	CHECK_ERRNO(is_seeded(buf, 10000 & ~3, 12, 0));
	CHECK_EQ(pread(fd, buf, 16 * KB, 8 * KB), 10000 - 8 * KB);
	CHECK_EQ(pread(fd, buf, PAGE, 12 * KB), 0);
	CHECK_EQ(aio_one(fd, 0, buf, 16 * KB, 0), 10000);
	close(fd);

	/* Overwrites inside the file and an extending write at its end, the
	 * latter also asynchronously. */
	fd = open("/mnt/plain", O_RDWR | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	fill(buf, 128 * KB, 21, 0);
	CHECK_EQ(pwrite(fd, buf, 128 * KB, 64 * KB), 128 * KB);
	fill(buf, 192 * KB, 22, 0);
	CHECK_EQ(pwrite(fd, buf, 192 * KB, 256 * KB), 192 * KB);
	fill(buf, 64 * KB, 23, 0);
	CHECK_EQ(aio_one(fd, 1, buf, 64 * KB, 448 * KB), 64 * KB);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 512 * KB);
	memset(buf, 0, 512 * KB);
	CHECK_EQ(pread(fd, buf, 512 * KB, 0), 512 * KB);
	CHECK_ERRNO(is_seeded(buf, 64 * KB, 13, 0));
	CHECK_ERRNO(is_seeded(buf + 64 * KB, 128 * KB, 21, 0));
	CHECK_ERRNO(is_seeded(buf + 192 * KB, 64 * KB, 13, 192 * KB / 4));
	CHECK_ERRNO(is_seeded(buf + 256 * KB, 192 * KB, 22, 0));
	CHECK_ERRNO(is_seeded(buf + 448 * KB, 64 * KB, 23, 0));
	close(fd);

	/* A new file written only directly: every block is allocated by the
	 * extending writes. */
	fd = open("/mnt/fresh", O_RDWR | O_CREAT | O_DIRECT, 0644);
	CHECK_ERRNO(fd >= 0);
	for (int i = 0; i < 8; i++) {
		fill(buf, 32 * KB, 30 + i, 0);
		CHECK_EQ(write(fd, buf, 32 * KB), 32 * KB);
	}
	close(fd);
	/* A truncation waits for no one and the file reads back shorter. */
	CHECK_EQ(truncate("/mnt/fresh", 100 * KB), 0);

	munmap(buf, MB);
	CHECK_EQ(umount("/mnt"), 0);
}

/* Files of a host mkfs.fat FAT32 volume on hdb ("plain" 256 KiB of seed
 * 13, "small" 10000 bytes of seed 12; tests/host/direct-io-test --mode fat).
 * Inside the clusters a file has, transfers go straight to the disk; a
 * write reaching past them goes through the page cache, which allocates
 * and zero-fills (a FAT file has no holes), and still returns whole. */
static void test_fat(void)
{
	CHECK_EQ(mount("/dev/hdb", "/mnt", "vfat", 0, "tz=UTC"), 0);
	char* buf = buffer(MB);
	CHECK_ERRNO(buf != 0);

	int fd = open("/mnt/plain", O_RDWR | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	memset(buf, 0, 256 * KB);
	CHECK_EQ(pread(fd, buf, 256 * KB, 0), 256 * KB);
	CHECK_ERRNO(is_seeded(buf, 256 * KB, 13, 0));
	CHECK_EQ(pread(fd, buf, 1024, 512), 1024);
	CHECK_ERRNO(is_seeded(buf, 1024, 13, 512 / 4));
	errno = 0;
	CHECK_EQ(pread(fd, buf, 1024, 100), -1);
	CHECK_EQ(errno, EINVAL);
	errno = 0;
	CHECK_EQ(pread(fd, buf + 100, 1024, 0), -1);
	CHECK_EQ(errno, EINVAL);
	/* An overwrite inside the file is on the disk when the call returns. */
	struct io before = diskstats("hdb");
	fill(buf, 128 * KB, 21, 0);
	CHECK_EQ(pwrite(fd, buf, 128 * KB, 64 * KB), 128 * KB);
	struct io after = diskstats("hdb");
	CHECK_ERRNO(after.sectors - before.sectors >= 128 * KB / 512);
	/* An extending write (through the page cache) and a vector read of it all. */
	fill(buf, 192 * KB, 22, 0);
	CHECK_EQ(pwrite(fd, buf, 192 * KB, 256 * KB), 192 * KB);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 448 * KB);
	memset(buf, 0, 448 * KB);
	struct iovec v[2] = { { buf, 192 * KB }, { buf + 192 * KB, 256 * KB } };
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(readv(fd, v, 2), 448 * KB);
	CHECK_ERRNO(is_seeded(buf, 64 * KB, 13, 0));
	CHECK_ERRNO(is_seeded(buf + 64 * KB, 128 * KB, 21, 0));
	CHECK_ERRNO(is_seeded(buf + 192 * KB, 64 * KB, 13, 192 * KB / 4));
	CHECK_ERRNO(is_seeded(buf + 256 * KB, 192 * KB, 22, 0));
	/* Asynchronous overwrite and read inside the file. */
	fill(buf, 64 * KB, 23, 0);
	CHECK_EQ(aio_one(fd, 1, buf, 64 * KB, 384 * KB), 64 * KB);
	memset(buf, 0, 64 * KB);
	CHECK_EQ(aio_one(fd, 0, buf, 64 * KB, 384 * KB), 64 * KB);
	CHECK_ERRNO(is_seeded(buf, 64 * KB, 23, 0));
	/* The page cache stays coherent: a buffered write is seen by a direct
	 * read, a direct write by a buffered read of a cached page. */
	int cached = open("/mnt/plain", O_RDWR);
	CHECK_ERRNO(cached >= 0);
	fill(buf, PAGE, 24, 0);
	CHECK_EQ(pwrite(cached, buf, PAGE, 8 * KB), PAGE);
	memset(buf, 0, PAGE);
	CHECK_EQ(pread(fd, buf, PAGE, 8 * KB), PAGE);
	CHECK_ERRNO(is_seeded(buf, PAGE, 24, 0));
	CHECK_EQ(pread(cached, buf, PAGE, 12 * KB), PAGE);
	fill(buf, PAGE, 25, 0);
	CHECK_EQ(pwrite(fd, buf, PAGE, 12 * KB), PAGE);
	memset(buf, 0, PAGE);
	CHECK_EQ(pread(cached, buf, PAGE, 12 * KB), PAGE);
	CHECK_ERRNO(is_seeded(buf, PAGE, 25, 0));
	close(cached);
	close(fd);

	/* The end of a file that ends inside a block: reads stop at the size;
	 * a write inside the allocated part goes direct, one past it does not. */
	fd = open("/mnt/small", O_RDWR | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	CHECK_EQ(pread(fd, buf, 16 * KB, 0), 10000);
	CHECK_ERRNO(is_seeded(buf, 10000 & ~3, 12, 0));
	CHECK_EQ(pread(fd, buf, 16 * KB, 8 * KB), 10000 - 8 * KB);
	CHECK_EQ(pread(fd, buf, PAGE, 12 * KB), 0);
	CHECK_EQ(aio_one(fd, 0, buf, 16 * KB, 0), 10000);
	fill(buf, PAGE, 26, 0);
	CHECK_EQ(pwrite(fd, buf, PAGE, PAGE), PAGE);
	fill(buf, 8 * KB, 27, 0);
	CHECK_EQ(pwrite(fd, buf, 8 * KB, 8 * KB), 8 * KB);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 16 * KB);
	close(fd);

	/* A new file written only directly, then cut. */
	fd = open("/mnt/Fresh Direct File.bin", O_RDWR | O_CREAT | O_DIRECT, 0644);
	CHECK_ERRNO(fd >= 0);
	for (int i = 0; i < 8; i++) {
		fill(buf, 32 * KB, 30 + i, 0);
		CHECK_EQ(write(fd, buf, 32 * KB), 32 * KB);
	}
	/* Its clusters are allocated now: an overwrite goes direct. */
	fill(buf, 32 * KB, 40, 0);
	CHECK_EQ(pwrite(fd, buf, 32 * KB, 64 * KB), 32 * KB);
	memset(buf, 0, 256 * KB);
	CHECK_EQ(pread(fd, buf, 256 * KB, 0), 256 * KB);
	for (int i = 0; i < 8; i++)
		CHECK_ERRNO(is_seeded(buf + i * 32 * KB, 32 * KB, i == 2 ? 40 : 30 + i, 0));
	close(fd);
	CHECK_EQ(truncate("/mnt/Fresh Direct File.bin", 100 * KB), 0);

	munmap(buf, MB);
	CHECK_EQ(umount("/mnt"), 0);
}

static void put_attr(const char* path, const char* value)
{
	int fd = open(path, O_WRONLY);
	CHECK_ERRNO(fd >= 0);
	CHECK_EQ(write(fd, value, strlen(value)), (long long)strlen(value));
	close(fd);
}

/* The crash case (tests/host/direct-io-test --mode crash): hdb holds "base",
 * 64 KiB of seed 13, on a disk QEMU throttles to 1 MiB/s of writes.  One
 * direct write of 16 MiB extends it; a child waits until blocks beyond the
 * old end are allocated, commits the journal with sync() and tells the host,
 * which kills QEMU while the write is still running.
 *
 * The direct write queues all its requests at once, as synchronous writes,
 * and the commit's I/O is served after the requests queued before it: with
 * the default queue (128 requests of 512 KiB) that is the whole 16 MiB, and
 * sync() would return only after the write.  A queue of 4 requests of
 * 64 KiB keeps what the commit waits behind to a fraction of a second. */
static void crash_write(void)
{
	put_attr("/sys/block/hdb/queue/nr_requests", "4");
	put_attr("/sys/block/hdb/queue/max_sectors_kb", "64");
	CHECK_EQ(mount("/dev/hdb", "/mnt", "ext3", 0, 0), 0);
	int fd = open("/mnt/base", O_RDWR | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	long long old_blocks = st.st_blocks;
	pid_t child = fork();
	if (child == 0) {
		for (;;) {
			struct stat now;
			if (stat("/mnt/base", &now) == 0 && now.st_blocks >= old_blocks + 2 * MB / 512) {
				sync();
				printf("direct_io: %lld blocks allocated mid-write; === crash now\n", (long long)now.st_blocks);
				fflush(stdout);
				for (;;)
					pause();
			}
			usleep(20 * 1000);
		}
	}
	char* big = buffer(16 * MB);
	CHECK_ERRNO(big != 0);
	fill(big, 16 * MB, 40, 0);
	ssize_t n = pwrite(fd, big, 16 * MB, 64 * KB);
	/* Only reached when the host did not kill the guest in time. */
	printf("direct_io: the 16 MiB write ended (%zd) before the crash\n", n);
	failures++;
}

/* After the crash: the mount's orphan cleanup cut the file back. */
static void crash_check(void)
{
	CHECK_EQ(mount("/dev/hdb", "/mnt", "ext3", 0, 0), 0);
	struct stat st;
	CHECK_EQ(stat("/mnt/base", &st), 0);
	printf("direct_io: after the crash /mnt/base has %lld bytes in %lld blocks\n", (long long)st.st_size,
		(long long)st.st_blocks);
	CHECK_EQ(st.st_size, 64 * KB);
	/* The host compares the blocks with the image's before the write. */
	CHECK_EQ(umount("/mnt"), 0);
}

/* Cold sequential reads of hda under -icount shift=0 (the TSC counts guest
 * instructions), each from its own stretch of mib MiB: buffered with
 * read-ahead, buffered under fadvise RANDOM, and direct in 1 MiB requests.
 * Printed, never asserted. */
static unsigned long long rdtsc(void)
{
	unsigned lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

static void bench(long mib)
{
	char* buf = buffer(MB);
	static const char* const label[] = { "buffered with read-ahead", "buffered with fadvise RANDOM",
		"O_DIRECT in 1 MiB requests" };
	for (int mode = 0; mode < 3; mode++) {
		int fd = open(DISK, O_RDONLY | (mode == 2 ? O_DIRECT : 0));
		CHECK_ERRNO(fd >= 0);
		if (mode == 1)
			CHECK_EQ(syscall(272, fd, 0L, 0L, 0L, 0L, 1 /* POSIX_FADV_RANDOM */), 0);
		size_t chunk = mode == 2 ? MB : 64 * KB;
		off_t start = (off_t)mode * mib * MB;
		unsigned long long t0 = rdtsc();
		for (off_t done = 0; done < (off_t)mib * MB; done += (off_t)chunk)
			if (pread(fd, buf, chunk, start + done) != (ssize_t)chunk) {
				printf("bench: short read at %lld\n", (long long)(start + done));
				failures++;
				break;
			}
		unsigned long long t1 = rdtsc();
		printf("bench: hda cold sequential read, %s: %llu instructions per MiB\n", label[mode], (t1 - t0) / mib);
		close(fd);
	}
	munmap(buf, MB);
}

int main(int argc, char** argv)
{
	if (argc > 2 && !strcmp(argv[1], "bench")) {
		bench(atol(argv[2]));
		printf("l_direct_io: %d failed\n", failures);
		return failures != 0;
	}
	if (argc > 1 && !strcmp(argv[1], "crash-write"))
		crash_write();
	else if (argc > 1 && !strcmp(argv[1], "crash-check"))
		crash_check();
	else if (argc > 1 && !strcmp(argv[1], "fat"))
		test_fat();
	else {
		test_disk();
		test_ext3();
	}
	printf("l_direct_io: %d failed\n", failures);
	return failures != 0;
}
