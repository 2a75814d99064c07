/* l_ide: IDE ioctls and error reports seen by a program (driven by
 * tests/host/ide-peer-test).
 *   l_ide ioctls DISK PART      identity, raw commands, nice, geometry
 *   l_ide write-fsync DEV SECT  a write at SECT, then fsync: its result
 *   l_ide flush DEV             FLUSH CACHE through HDIO_DRIVE_CMD
 *   l_ide seqread DEV MIB LABEL sequential read, guest instructions per MiB
 *   l_ide randread DEV N        N 4 KiB reads at random places (cache dropped)
 *   l_ide ioc-forks DEV         500 children (a third sharing the context by
 *                               CLONE_IO) each reading a block: the
 *                               "blkdev_ioc" and "cfq_io_context" counts
 *   l_ide share DEV P1 P2 MIB [WARM]
 *                               two sequential readers of I/O priorities P1
 *                               and P2 (class * 8192 + level) from MiB 0
 *                               and MIB + 16: what each had read when one
 *                               finished (after each read WARM KiB alone)
 *   l_ide readers DEV MIB LABEL two sequential readers in distant areas:
 *                               guest instructions per MiB of both
 * Under -icount shift=0 the time-stamp counter counts guest instructions. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

/* Active objects of a slab cache, with its per-processor array emptied
 * first (re-tuning it drains the array). */
static long slab_active(const char* name)
{
	char tune[64], line[256];
	size_t n = strlen(name);
	int fd = open("/proc/slabinfo", O_WRONLY);
	if (fd >= 0) {
		int len = snprintf(tune, sizeof(tune), "%s 1 1 0", name);
		(void)!write(fd, tune, (size_t)len);
		close(fd);
	}
	FILE* f = fopen("/proc/slabinfo", "r");
	if (!f)
		return -1;
	long active = -1;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, name, n) && line[n] == ' ')
			sscanf(line + n, "%ld", &active);
	fclose(f);
	return active;
}

/* One 4 KiB block at 64 KiB * i, read from the disk (dropped from the
 * cache after, so no block is found there). */
static int read_block(int fd, long i)
{
	static char buf[4096];
	off_t off = (off_t)i * 65536;
	if (pread(fd, buf, sizeof(buf), off) != (ssize_t)sizeof(buf))
		return 1;
	return posix_fadvise(fd, off, sizeof(buf), POSIX_FADV_DONTNEED) ? 1 : 0;
}

static int io_fd = -1;

static int io_child(void* arg)
{
	return read_block(io_fd, (long)arg);
}

#define CLONE_IO_FLAG 0x80000000

/* A process that did disk I/O (so CFQ linked a record to its context)
 * starts 500 children that each read a block, a third of them sharing its
 * context through CLONE_IO, and exits: every context and every record is
 * given back. */
static int ioc_forks(const char* dev)
{
	long ioc0 = slab_active("blkdev_ioc"), cic0 = slab_active("cfq_io_context");
	int pipefd[2];
	if (pipe(pipefd))
		return 1;
	pid_t p = fork();
	if (p == 0) {
		close(pipefd[0]);
		io_fd = open(dev, O_RDONLY);
		if (io_fd < 0 || read_block(io_fd, 0))
			_exit(3);
		long during = slab_active("cfq_io_context");
		(void)!write(pipefd[1], &during, sizeof(during));
		static char stack[16384];
		int bad = 0;
		for (long i = 1; i <= 500; i++) {
			pid_t c;
			if (i % 3 == 0) {
				c = clone(io_child, stack + sizeof(stack), CLONE_IO_FLAG | SIGCHLD, (void*)i);
			} else {
				c = fork();
				if (c == 0)
					_exit(io_child((void*)i));
			}
			int st;
			if (c < 0 || waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st))
				bad++;
		}
		_exit(bad ? 1 : 0);
	}
	close(pipefd[1]);
	long during = -1;
	if (read(pipefd[0], &during, sizeof(during)) != (ssize_t)sizeof(during))
		during = -1;
	int st;
	waitpid(p, &st, 0);
	/* CFQ frees its records after a grace period: look again a few times. */
	long ioc1, cic1;
	for (int tries = 0;; tries++) {
		ioc1 = slab_active("blkdev_ioc");
		cic1 = slab_active("cfq_io_context");
		if ((ioc1 == ioc0 && cic1 == cic0) || tries == 50)
			break;
		usleep(100000);
	}
	printf("ioc-forks: status %d; blkdev_ioc %ld before, %ld after; cfq_io_context %ld before, %ld during, "
	       "%ld after\n", WIFEXITED(st) ? WEXITSTATUS(st) : 99, ioc0, ioc1, cic0, during, cic1);
	return 0;
}

struct shared {
	long kib[2];
	long first_done[2];   /* both counts when the first reader finished */
	int stop;
	int warm;             /* readers that have warmed up, in turn */
	int go;
};

/* Sequential reads of 64 KiB from an area until sh->stop is set or mib
 * are read; sh->kib[r] counts what was read.  With warm KiB, the reader
 * first reads that much alone, in its turn, and waits for sh->go: CFQ
 * judges a new context by the distance of its first request from sector 0
 * (seeky, no idle window, one request a turn, until its seek mean falls
 * after about six requests), so the share is measured from there. */
static void read_area(const char* dev, int r, int prio, long start_mib, long mib, long warm, struct shared* sh)
{
	static char buf[65536];
	if (prio >= 0 && syscall(SYS_ioprio_set, 1, 0, prio))
		_exit(4);
	int fd = open(dev, O_RDONLY);
	if (fd < 0 || lseek(fd, (off_t)start_mib << 20, SEEK_SET) < 0)
		_exit(3);
	if (warm) {
		while (__atomic_load_n(&sh->warm, __ATOMIC_SEQ_CST) != r)
			usleep(1000);
		for (long k = 0; k < warm; k += 64)
			if (read(fd, buf, sizeof(buf)) != (ssize_t)sizeof(buf))
				_exit(2);
		__atomic_add_fetch(&sh->warm, 1, __ATOMIC_SEQ_CST);
		while (!__atomic_load_n(&sh->go, __ATOMIC_SEQ_CST))
			usleep(1000);
	}
	for (long i = 0; i < mib * 16 && !sh->stop; i++) {
		if (read(fd, buf, sizeof(buf)) != (ssize_t)sizeof(buf))
			_exit(2);
		sh->kib[r] += 64;
	}
	_exit(0);
}

/* Two readers started together (after warming up, with warm KiB); when the
 * first ends, what each had read. */
static int share(const char* dev, int p1, int p2, long mib, long warm)
{
	drop_caches();
	struct shared* sh = mmap(NULL, sizeof(*sh), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (sh == MAP_FAILED)
		return 1;
	memset(sh, 0, sizeof(*sh));
	int prio[2] = { p1, p2 };
	pid_t pid[2];
	for (int r = 0; r < 2; r++) {
		pid[r] = fork();
		if (pid[r] == 0)
			read_area(dev, r, prio[r], r * (mib + 16), mib, warm, sh);
	}
	if (warm) {
		while (__atomic_load_n(&sh->warm, __ATOMIC_SEQ_CST) != 2)
			usleep(1000);
		__atomic_store_n(&sh->go, 1, __ATOMIC_SEQ_CST);
	}
	int st, bad = 0;
	pid_t first = wait(&st);
	sh->first_done[0] = sh->kib[0];
	sh->first_done[1] = sh->kib[1];
	sh->stop = 1;
	bad |= !WIFEXITED(st) || WEXITSTATUS(st);
	wait(&st);
	bad |= !WIFEXITED(st) || WEXITSTATUS(st);
	long a = sh->first_done[0], b = sh->first_done[1];
	printf("share: prio %d read %ld KiB, prio %d read %ld KiB when %s finished; ratio %ld.%02ld%s\n", p1, a, p2, b,
	       first == pid[0] ? "the first" : "the second", b ? a / b : 0, b ? (a * 100 / b) % 100 : 0,
	       bad ? " (a reader failed)" : "");
	return bad;
}

/* Both readers' MiB, in guest instructions per MiB. */
static int readers(const char* dev, long mib, const char* label)
{
	drop_caches();
	struct shared* sh = mmap(NULL, sizeof(*sh), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (sh == MAP_FAILED)
		return 1;
	memset(sh, 0, sizeof(*sh));
	unsigned long long t0 = rdtsc();
	for (int r = 0; r < 2; r++)
		if (fork() == 0)
			read_area(dev, r, -1, r * (mib + 16), mib, 0, sh);
	int st, bad = 0;
	for (int r = 0; r < 2; r++) {
		wait(&st);
		bad |= !WIFEXITED(st) || WEXITSTATUS(st);
	}
	unsigned long long t1 = rdtsc();
	printf("bench: ide two sequential readers, %s: %llu instructions per MiB%s\n", label, (t1 - t0) / (2 * mib),
	       bad ? " (a reader failed)" : "");
	return bad;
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
	if (argc == 3 && !strcmp(argv[1], "ioc-forks"))
		return ioc_forks(argv[2]);
	if ((argc == 6 || argc == 7) && !strcmp(argv[1], "share"))
		return share(argv[2], atoi(argv[3]), atoi(argv[4]), atol(argv[5]), argc == 7 ? atol(argv[6]) : 0);
	if (argc == 5 && !strcmp(argv[1], "readers"))
		return readers(argv[2], atol(argv[3]), argv[4]);
	fprintf(stderr, "usage: l_ide ioctls|write-fsync|flush|seqread|randread|ioc-forks|share|readers ...\n");
	return 2;
}
