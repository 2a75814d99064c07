/* The block-device cache of a real IDE disk (QEMU's hda, a host image):
 * read-ahead windows seen as request sizes in /proc/diskstats and as
 * pages cached ahead of the reader (Cached in /proc/meminfo), file advice
 * and readahead(2) with their refusals, then memory pressure from reading
 * the whole disk twice on a small guest, watched through /proc/zoneinfo
 * and /proc/vmstat, with an 8 MiB tmpfs file that must come through it
 * whole.  Prints "l_hda_cache: N failed". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "meminfo.h"
#include "../check.h"

static int failures;
/* A range check only this program needs, beside those of ../check.h. */
#define CHECK_RANGE(v, lo, hi) do { long long _v = (long long)(v); if (_v < (lo) || _v > (hi)) { \
	printf("%s:%d: FAIL %s = %lld not in [%lld, %lld]\n", __FILE__, __LINE__, #v, _v, (long long)(lo), \
		(long long)(hi)); failures++; } } while (0)

#define DISK "/dev/hda"
#ifndef BLKRASET
enum { BLKRASET = 0x1262, BLKRAGET = 0x1263 };
#endif
enum { KB = 1024, MB = 1024 * 1024, PAGE = 4096 };

struct io { long reads, sectors, in_flight; };

static struct io diskstats_now(void)
{
	struct io r = { -1, -1, -1 };
	FILE* f = fopen("/proc/diskstats", "r");
	char line[256], name[32];
	long maj, min, rd, rdm, sec, ms, wr, wrm, wsec, wms, fl;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "%ld %ld %31s %ld %ld %ld %ld %ld %ld %ld %ld %ld", &maj, &min, name, &rd, &rdm, &sec, &ms,
			    &wr, &wrm, &wsec, &wms, &fl) == 12 && !strcmp(name, "hda")) {
			r.reads = rd;
			r.sectors = sec;
			r.in_flight = fl;
		}
	if (f)
		fclose(f);
	return r;
}

/* The figures once read-ahead still in flight has landed. */
static struct io diskstats(void)
{
	struct io r;
	for (int i = 0; (r = diskstats_now()).in_flight > 0 && i < 1000; i++) {
		struct timespec ts = { 0, 1000 * 1000 };
		nanosleep(&ts, 0);
	}
	return r;
}


static long vmstat(const char* prefix)
{
	FILE* f = fopen("/proc/vmstat", "r");
	char name[64];
	unsigned long v;
	long sum = 0;
	size_t n = strlen(prefix);
	while (f && fscanf(f, "%63s %lu", name, &v) == 2)
		if (!strncmp(name, prefix, n))
			sum += (long)v;
	if (f)
		fclose(f);
	return sum;
}

static void write_file(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text));
	close(fd);
}

/* Reads len bytes from off in 4 KiB reads. */
static void read_range(int fd, off_t off, long len)
{
	static char buf[PAGE];
	for (long done = 0; done < len; done += PAGE)
		if (pread(fd, buf, PAGE, off + done) != PAGE) {
			printf("read at %lld failed: %d\n", (long long)(off + done), errno);
			failures++;
			return;
		}
}

/* Call 272: 64-bit offset and length (the C library's posix_fadvise may
 * take call 250, whose length is 32 bits). */
static int fadvise(int fd, long long off, long long len, int advice)
{
	long r = syscall(272, fd, (long)off, (long)(off >> 32), (long)len, (long)(len >> 32), advice);
	return r < 0 ? -errno : 0;
}

/* KiB cached beyond the end of a 1 MiB sequential read at off. */
static long cached_ahead(int fd, off_t off)
{
	(void)diskstats();
	long before = meminfo_kb("Cached");
	read_range(fd, off, MB);
	return meminfo_kb("Cached") - before - MB / KB;
}

static off_t next_region = 0;
/* A stretch of the disk nobody has read yet. */
static off_t fresh(long len)
{
	off_t r = next_region;
	next_region += len + 4 * MB;
	return r;
}

static void test_windows(void)
{
	int fd = open(DISK, O_RDONLY);
	CHECK(fd >= 0);
	/* Cold sequential read: windows of 4, 16, 32 pages, then 128 KiB requests. */
	struct io a = diskstats();
	read_range(fd, fresh(8 * MB), 8 * MB);
	struct io b = diskstats();
	long reqs = b.reads - a.reads, secs = b.sectors - a.sectors;
	printf("hda_cache: sequential 8 MiB: %ld sectors in %ld requests\n", secs, reqs);
	CHECK_RANGE(secs, 16384, 16384 + 512);
	CHECK(reqs > 0 && secs / reqs >= 192);
	/* The default window: between one and two windows of 32 pages ahead. */
	CHECK_RANGE(cached_ahead(fd, fresh(MB)), 128, 256);
	/* Random advice: one page per read, no more. */
	CHECK_EQ(fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
	a = diskstats();
	long c0 = meminfo_kb("Cached");
	read_range(fd, fresh(256 * KB), 256 * KB);
	b = diskstats();
	CHECK_EQ(b.reads - a.reads, 64);
	CHECK_EQ(b.sectors - a.sectors, 512);
	CHECK_EQ(meminfo_kb("Cached") - c0, 256);
	/* Sequential advice doubles the window (64 pages: 256..512 KiB ahead). */
	CHECK_EQ(fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
	CHECK_RANGE(cached_ahead(fd, fresh(MB)), 256, 512);
	/* Normal advice restores it. */
	CHECK_EQ(fadvise(fd, 0, 0, POSIX_FADV_NORMAL), 0);
	CHECK_RANGE(cached_ahead(fd, fresh(MB)), 128, 256);
	close(fd);
	/* A 512 KiB device window (BLKRASET, in sectors: the read_ahead_kb of
	 * a bio-based queue, which has no queue directory) for new opens. */
	fd = open(DISK, O_RDONLY);
	CHECK_EQ(ioctl(fd, BLKRASET, 1024), 0);
	long sectors = 0;
	CHECK_EQ(ioctl(fd, BLKRAGET, &sectors), 0);
	CHECK_EQ(sectors, 1024);
	close(fd);
	fd = open(DISK, O_RDONLY);
	CHECK_RANGE(cached_ahead(fd, fresh(MB)), 512, 1024);
	CHECK_EQ(ioctl(fd, BLKRASET, 256), 0);
	close(fd);
}

static void test_willneed_dontneed(void)
{
	int fd = open(DISK, O_RDONLY);
	off_t off = fresh(MB);
	struct io a = diskstats();
	long c0 = meminfo_kb("Cached");
	CHECK_EQ(fadvise(fd, off, MB, POSIX_FADV_WILLNEED), 0);
	CHECK_EQ(meminfo_kb("Cached") - c0, MB / KB);
	read_range(fd, off, MB);
	struct io b = diskstats();
	/* The read found every page read or in flight: nothing read twice. */
	CHECK_EQ(b.sectors - a.sectors, MB / 512);
	CHECK(b.reads - a.reads <= 16);
	/* Dropping the clean range gives its pages back. */
	long c1 = meminfo_kb("Cached");
	CHECK_EQ(fadvise(fd, off, MB, POSIX_FADV_DONTNEED), 0);
	CHECK(c1 - meminfo_kb("Cached") >= MB / KB);
	/* A range covering no whole page drops nothing. */
	read_range(fd, off, PAGE);
	c1 = meminfo_kb("Cached");
	CHECK_EQ(fadvise(fd, off + 100, 200, POSIX_FADV_DONTNEED), 0);
	CHECK_EQ(meminfo_kb("Cached"), c1);
	/* The 32-bit length call (250) forwards to the 64-bit one (272). */
	CHECK_EQ(syscall(250, fd, (long)off, 0L, (long)PAGE, POSIX_FADV_DONTNEED), 0);
	CHECK(c1 - meminfo_kb("Cached") >= 4);
	close(fd);
}

static void test_refusals(void)
{
	int w = open(DISK, O_WRONLY);
	CHECK(w >= 0);
	CHECK(syscall(SYS_readahead, w, 0L, 0L, (long)PAGE) == -1 && errno == EBADF);
	close(w);
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(fadvise(p[0], 0, 0, POSIX_FADV_NORMAL), -ESPIPE);
	close(p[0]);
	close(p[1]);
	int fd = open(DISK, O_RDONLY);
	CHECK_EQ(fadvise(fd, 0, 0, 6), -EINVAL);
	CHECK_EQ(fadvise(fd, 0, -1, POSIX_FADV_NORMAL), -EINVAL);
	close(fd);
	CHECK_EQ(fadvise(fd, 0, 0, POSIX_FADV_NORMAL), -EBADF);
	/* Writing 1 rescans the unevictable lists; the file reads 0 again. */
	write_file("/proc/sys/kernel/scan_unevictable_pages", "1");
	char buf[16] = "";
	int s = open("/proc/sys/kernel/scan_unevictable_pages", O_RDONLY);
	CHECK(read(s, buf, sizeof(buf) - 1) > 0);
	CHECK(!strcmp(buf, "0\n"));
	close(s);
}

static int kswapd_listed(void)
{
	DIR* d = opendir("/proc");
	struct dirent* e;
	int found = 0;
	while (d && (e = readdir(d))) {
		char path[sizeof(e->d_name) + 16], stat[128] = "";
		snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			continue;
		if (read(fd, stat, sizeof(stat) - 1) > 0 && strstr(stat, "(kswapd0)"))
			found = 1;
		close(fd);
	}
	if (d)
		closedir(d);
	return found;
}

/* Samples /proc/zoneinfo until killed; counts samples and zones seen
 * below their minimum into a shared pipe at the end. */
static volatile sig_atomic_t sampler_stop;
static void sampler_on_term(int s)
{
	(void)s;
	sampler_stop = 1;
}

static void sampler(int out)
{
	signal(SIGTERM, sampler_on_term);
	long samples = 0, below = 0, deep = 0;
	static char buf[16384];
	while (!sampler_stop) {
		int fd = open("/proc/zoneinfo", O_RDONLY);
		long n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		if (n <= 0)
			break;
		buf[n] = 0;
		for (char* z = strstr(buf, "pages free"); z; z = strstr(z + 1, "pages free")) {
			long free = 0, min = 0;
			if (sscanf(z, "pages free %ld min %ld", &free, &min) != 2)
				continue;
			below += free < min;
			/* Below what even an atomic, high-priority request may
			 * take (3/8 of min): only the reclaimers themselves. */
			deep += free < min * 3 / 8;
		}
		samples++;
		struct timespec ts = { 0, 5 * 1000 * 1000 };
		nanosleep(&ts, 0);
	}
	dprintf(out, "%ld %ld %ld\n", samples, below, deep);
	_exit(0);
}

/* An 8 MiB tmpfs file of a counting pattern: with no swap its pages must
 * outlive the pressure (reclaim keeps them active instead of dropping
 * them). */
enum { TMPFS_FILE = 8 * MB };
static void tmpfs_fill(void)
{
	CHECK_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m"), 0);
	int fd = open("/tmp/kept", O_RDWR | O_CREAT, 0600);
	static unsigned w[PAGE / 4];
	for (unsigned i = 0; i < TMPFS_FILE / PAGE; i++) {
		for (unsigned j = 0; j < PAGE / 4; j++)
			w[j] = i * (PAGE / 4) + j;
		CHECK_EQ(write(fd, w, PAGE), PAGE);
	}
	close(fd);
}

static void tmpfs_check(void)
{
	int fd = open("/tmp/kept", O_RDONLY);
	static unsigned w[PAGE / 4];
	long bad = 0;
	for (unsigned i = 0; i < TMPFS_FILE / PAGE; i++) {
		if (read(fd, w, PAGE) != PAGE) {
			bad++;
			continue;
		}
		for (unsigned j = 0; j < PAGE / 4; j++)
			if (w[j] != i * (PAGE / 4) + j) {
				bad++;
				break;
			}
	}
	close(fd);
	printf("hda_cache: tmpfs file after the pressure: %ld of %d pages differ\n", bad, TMPFS_FILE / PAGE);
	CHECK_EQ(bad, 0);
	CHECK_EQ(umount("/tmp"), 0);
}

static void test_pressure(void)
{
	CHECK(kswapd_listed());
	tmpfs_fill();
	long cached_with_tmpfs = meminfo_kb("Cached");
	int p[2];
	CHECK_EQ(pipe(p), 0);
	pid_t s = fork();
	if (!s)
		sampler(p[1]);
	long scans = vmstat("pgscan_kswapd_"), steal = vmstat("pgsteal_"), ksteal = vmstat("kswapd_steal");
	int fd = open(DISK, O_RDONLY);
	static char buf[64 * KB];
	long total = 0;
	for (int pass = 0; pass < 2; pass++) {
		lseek(fd, 0, SEEK_SET);
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			total += n;
	}
	close(fd);
	kill(s, SIGTERM);
	waitpid(s, 0, 0);
	long samples = -1, below = -1, deep = -1;
	char line[64] = "";
	CHECK(read(p[0], line, sizeof(line) - 1) > 0);
	sscanf(line, "%ld %ld %ld", &samples, &below, &deep);
	printf("hda_cache: read %ld MiB; %ld zoneinfo samples, %ld below min, %ld below the atomic reserve; "
	       "pgscan_kswapd +%ld pgsteal +%ld kswapd_steal +%ld\n", total / MB, samples, below, deep,
	       vmstat("pgscan_kswapd_") - scans, vmstat("pgsteal_") - steal, vmstat("kswapd_steal") - ksteal);
	CHECK(samples > 10);
	/* kswapd keeps the zones above what any request but its own may
	 * reach; atomic requests may dip below min while it catches up on a
	 * host that stalls the guest. */
	CHECK_EQ(deep, 0);
	CHECK(vmstat("pgscan_kswapd_") > scans);
	CHECK(vmstat("pgsteal_") > steal);
	CHECK(vmstat("kswapd_steal") > ksteal);
	/* The disk's pages came and went around the tmpfs file's, which stay
	 * cached whole; no page of it was dropped or lost. */
	printf("hda_cache: Cached %ld KiB with the tmpfs file before the pressure, %ld KiB after\n",
		cached_with_tmpfs, meminfo_kb("Cached"));
	CHECK(meminfo_kb("Cached") >= TMPFS_FILE / KB);
	tmpfs_check();
}

int main(void)
{
	setvbuf(stdout, 0, _IONBF, 0);
	test_windows();
	test_willneed_dontneed();
	test_refusals();
	test_pressure();
	printf("l_hda_cache: %d failed\n", failures);
	return failures != 0;
}
