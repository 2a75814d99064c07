/* l_ide: IDE ioctls and error reports seen by a program (driven by
 * tools/ide-peer-test).
 *   l_ide ioctls DISK PART      identity, raw commands, nice, geometry
 *   l_ide write-fsync DEV SECT  a write at SECT, then fsync: its result
 *   l_ide flush DEV             FLUSH CACHE through HDIO_DRIVE_CMD
 *   l_ide seqread DEV MIB LABEL sequential read, guest instructions per MiB
 *   l_ide randread DEV N        N 4 KiB reads at random places (cache dropped)
 * Under -icount shift=0 the time-stamp counter counts guest instructions. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#define HDIO_GETGEO 0x0301
#define HDIO_GET_NICE 0x030C
#define HDIO_GET_IDENTITY 0x030D
#define HDIO_DRIVE_TASK 0x031E
#define HDIO_DRIVE_CMD 0x031F

struct geometry {
	unsigned char heads, sectors;
	unsigned short cylinders;
	unsigned long start;
};

static int res(int r) { return r < 0 ? -errno : r; }

/* A command as an unprivileged user, in a child. */
static void as_user(const char* what, int fd, unsigned long cmd, void* arg)
{
	pid_t p = fork();
	if (p == 0) {
		if (setuid(1000))
			_exit(99);
		printf("%s user: %d\n", what, res(ioctl(fd, cmd, arg)));
		fflush(stdout);
		_exit(0);
	}
	int st;
	waitpid(p, &st, 0);
}

static int ioctls(const char* disk, const char* part)
{
	int fd = open(disk, O_RDONLY), pfd = open(part, O_RDONLY);
	if (fd < 0 || pfd < 0) {
		printf("open: %d\n", -errno);
		return 1;
	}
	unsigned short id[256];
	printf("identity hda1: %d\n", res(ioctl(pfd, HDIO_GET_IDENTITY, id)));
	int r = res(ioctl(fd, HDIO_GET_IDENTITY, id));
	/* The kernel keeps the texts in reading order, cleaned. */
	char model[41];
	memcpy(model, &id[27], 40);
	model[40] = 0;
	printf("identity hda: %d model %s\n", r, model);
	unsigned char cmd[4 + 512] = { 0xE5, 0, 0, 0 };
	as_user("drive-cmd", fd, HDIO_DRIVE_CMD, cmd);
	unsigned char task[7] = { 0xE5, 0, 0, 0, 0, 0, 0 };
	as_user("drive-task", fd, HDIO_DRIVE_TASK, task);
	printf("drive-cmd check-power: %d\n", res(ioctl(fd, HDIO_DRIVE_CMD, cmd)));
	printf("drive-task check-power: %d\n", res(ioctl(fd, HDIO_DRIVE_TASK, task)));
	printf("drive-cmd null: %d\n", res(ioctl(fd, HDIO_DRIVE_CMD, NULL)));
	/* UDMA5 without a cable check that allows it: refused, not "done". */
	unsigned char xfer[4] = { 0xEF, 0x45, 0x03, 0 };
	printf("drive-cmd udma5: %d\n", res(ioctl(fd, HDIO_DRIVE_CMD, xfer)));
	long nice = -1;
	r = res(ioctl(fd, HDIO_GET_NICE, &nice));
	printf("get-nice: %ld\n", r ? (long)r : nice);
	struct geometry g;
	r = res(ioctl(fd, HDIO_GETGEO, &g));
	printf("geo: %d/%d\n", r ? r : g.heads, g.sectors);
	return 0;
}

static int write_fsync(const char* dev, long sector)
{
	int fd = open(dev, O_WRONLY);
	if (fd < 0) {
		printf("open: %d\n", -errno);
		return 1;
	}
	char buf[512];
	memset(buf, 0x5A, sizeof(buf));
	if (pwrite(fd, buf, sizeof(buf), (off_t)sector * 512) != (ssize_t)sizeof(buf)) {
		printf("write-fsync: write %d\n", -errno);
		return 1;
	}
	printf("write-fsync: %d\n", res(fsync(fd)));
	return 0;
}

static int flush(const char* dev)
{
	int fd = open(dev, O_RDWR);
	if (fd < 0) {
		printf("open: %d\n", -errno);
		return 1;
	}
	/* A write first: a flush with nothing written since the last one never
	 * reaches the backing store. */
	char buf[512];
	memset(buf, 0xA5, sizeof(buf));
	if (pwrite(fd, buf, sizeof(buf), 4096 * 512) != (ssize_t)sizeof(buf) || fsync(fd)) {
		printf("flush: write %d\n", -errno);
		return 1;
	}
	unsigned char cmd[4] = { 0xE7, 0, 0, 0 };
	printf("flush: %d\n", res(ioctl(fd, HDIO_DRIVE_CMD, cmd)));
	return 0;
}

static unsigned long long rdtsc(void)
{
	unsigned lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

static void drop_caches(void)
{
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd >= 0) {
		if (write(fd, "3\n", 2) != 2)
			perror("drop_caches");
		close(fd);
	}
}

static int seqread(const char* dev, long mib, const char* label)
{
	static char buf[65536];
	drop_caches();
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return 1;
	unsigned long long t0 = rdtsc();
	for (long i = 0; i < mib * 16; i++)
		if (read(fd, buf, sizeof(buf)) != (ssize_t)sizeof(buf)) {
			printf("seqread: short read at %ld\n", i);
			return 1;
		}
	unsigned long long t1 = rdtsc();
	printf("bench: ide sequential read, %s: %llu instructions per MiB\n", label, (t1 - t0) / mib);
	close(fd);
	return 0;
}

static int randread(const char* dev, long n)
{
	static char buf[4096];
	drop_caches();
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return 1;
	unsigned seed = 12345;
	unsigned long long total = 0;
	for (long i = 0; i < n; i++) {
		seed = seed * 1103515245 + 12345;
		off_t off = (off_t)((seed >> 8) % 8192) * 4096;   /* the first 32 MiB */
		unsigned long long t0 = rdtsc();
		if (pread(fd, buf, sizeof(buf), off) != (ssize_t)sizeof(buf)) {
			printf("randread: short read\n");
			return 1;
		}
		total += rdtsc() - t0;
	}
	printf("bench: ide random 4 KiB read: %llu instructions\n", total / (unsigned long long)n);
	close(fd);
	return 0;
}

int main(int argc, char** argv)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	if (argc == 4 && !strcmp(argv[1], "ioctls"))
		return ioctls(argv[2], argv[3]);
	if (argc == 4 && !strcmp(argv[1], "write-fsync"))
		return write_fsync(argv[2], atol(argv[3]));
	if (argc == 3 && !strcmp(argv[1], "flush"))
		return flush(argv[2]);
	if (argc == 5 && !strcmp(argv[1], "seqread"))
		return seqread(argv[2], atol(argv[3]), argv[4]);
	if (argc == 4 && !strcmp(argv[1], "randread"))
		return randread(argv[2], atol(argv[3]));
	fprintf(stderr, "usage: l_ide ioctls|write-fsync|flush|seqread|randread ...\n");
	return 2;
}
