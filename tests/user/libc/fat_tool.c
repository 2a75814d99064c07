/* A helper of the FAT peer test: the calls busybox does not make, each
 * printing its result so the host can compare.
 *   fat_tool readdir DIR both|short   the listing ioctls, one record a line
 *   fat_tool mount DEV DIR TYPE OPTS  mount(2) without MS_SILENT
 *   fat_tool create PATH | mkdir PATH | rename OLD NEW | unlink PATH
 *   fat_tool getattr PATH | setattr PATH VALUE (hex)
 *   fat_tool chmod PATH MODE (octal) | chown PATH UID GID | utime PATH SECONDS
 *   fat_tool bench DIR FILES MIB      guest instructions (the TSC under
 *                                     -icount) per create and lookup in a
 *                                     directory of FILES entries, and per
 *                                     MiB written and read sequentially
 *   fat_tool tail PATH BLOCKSIZE      "T|<size>|<nonzero bytes of a mapping's
 *                                     last page in the blocks past the end>"
 *   fat_tool fill PATH                64 KiB writes of the pattern until one
 *                                     fails: "F|<bytes written>|<errno of the
 *                                     failed write>|<size fstat gives>"
 *   fat_tool readtrunc PATH ROUNDS    a child empties the file and writes it
 *                                     again ROUNDS times while this process
 *                                     reads it over and over: "RT|<reads>|<bytes
 *                                     that are not the pattern at their offset>"
 *   fat_tool pwrite PATH OFF LEN CHUNK SEED
 *                                     LEN bytes from OFF in writes of CHUNK
 *                                     (the file made when missing, never cut),
 *                                     the byte at o the pattern's at o + SEED:
 *                                     "W|<bytes written>|<errno of a failed
 *                                     write or 0>|<size fstat gives>"
 *   fat_tool mmaprun PATH             run writes while the file's pages are
 *                                     dirtied through a shared mapping (here
 *                                     and in a child at once): "M|<errors>"
 * The pattern's byte at offset o is (o * 31 + (o >> 8) * 7) & 0xff.
 * Results are printed as "R|<what>|<errno name or 0>". */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

struct fat_dirent {
	int d_ino;
	int d_off;
	unsigned short d_reclen;
	char d_name[256];
};
_Static_assert(sizeof(struct fat_dirent) == 268, "the ioctl record");

#define FAT_IOC_READDIR_BOTH 0x82187201u
#define FAT_IOC_READDIR_SHORT 0x82187202u
#define FAT_IOC_GET_ATTRS 0x80047210u
#define FAT_IOC_SET_ATTRS 0x40047211u

static unsigned long long tsc(void)
{
	unsigned lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

static void drop_caches(void)
{
	sync();
	int dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (dc >= 0) {
		if (write(dc, "3\n", 2) != 2)
			perror("drop_caches");
		close(dc);
	}
}

/* Marker instructions around the timed loops, for tools/zprof: window 1
 * the creates, 2 the look-ups. */
static void marker(void) { __asm__ volatile("xchg %%bx, %%bx" : : : "memory"); }

static int bench(const char* dir, int files, int mib)
{
	char path[512];
	struct stat st;
	unsigned long long t0 = tsc();
	marker();
	for (int i = 0; i < files; i++) {
		snprintf(path, sizeof(path), "%s/entry number %05d.txt", dir, i);
		int fd = open(path, O_CREAT | O_WRONLY | O_EXCL, 0644);
		if (fd < 0)
			return 1;
		close(fd);
	}
	marker();
	/* A name that is not there is looked for in every entry. */
	unsigned long long t1 = tsc();
	marker();
	for (int i = 0; i < files; i++) {
		snprintf(path, sizeof(path), "%s/MISSING NUMBER %05d.TXT", dir, i);
		if (!stat(path, &st))
			return 1;
	}
	marker();
	unsigned long long t2 = tsc();
	static char buf[65536];
	memset(buf, 0x5a, sizeof(buf));
	snprintf(path, sizeof(path), "%s/sequential.bin", dir);
	int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	if (fd < 0)
		return 1;
	unsigned long long t3 = tsc();
	for (long n = 0; n < (long)mib * 16; n++)
		if (write(fd, buf, sizeof(buf)) != sizeof(buf))
			return 1;
	fsync(fd);
	unsigned long long t4 = tsc();
	/* Read back after the cache is dropped, from the device. */
	close(fd);
	drop_caches();
	fd = open(path, O_RDONLY);
	unsigned long long t5 = tsc();
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	unsigned long long t6 = tsc();
	close(fd);
	printf("bench: create in a directory of %d entries: %llu instructions each\n", files, (t1 - t0) / files);
	printf("bench: lookup of a missing name in a directory of %d entries: %llu instructions each\n", files,
		(t2 - t1) / files);
	printf("bench: sequential write: %llu instructions per MiB\n", (t4 - t3) / mib);
	printf("bench: sequential read: %llu instructions per MiB\n", (t6 - t5) / mib);
	return 0;
}

static unsigned char pattern_at(long o) { return (unsigned char)((o * 31 + (o >> 8) * 7) & 0xff); }

static void pattern_fill(unsigned char* b, long off, long n)
{
	for (long i = 0; i < n; i++)
		b[i] = pattern_at(off + i);
}

static int fill(const char* path)
{
	static unsigned char buf[65536];
	int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (fd < 0)
		return 1;
	long total = 0;
	int err = 0;
	for (;;) {
		pattern_fill(buf, total, sizeof(buf));
		ssize_t n = write(fd, buf, sizeof(buf));
		if (n <= 0) {
			err = n < 0 ? errno : 0;
			break;
		}
		total += n;
	}
	struct stat st;
	fstat(fd, &st);
	close(fd);
	printf("F|%ld|%d|%lld\n", total, err, (long long)st.st_size);
	return 0;
}

/* Reads racing a file cut to nothing and written again: every byte a read
 * returns is the pattern's, whatever the moment. */
static int readtrunc(const char* path, int rounds)
{
	static unsigned char wbuf[4096], rbuf[16384];
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	if (fd < 0)
		return 1;
	pid_t child = fork();
	if (child < 0)
		return 1;
	if (!child) {
		for (int r = 0; r < rounds; r++) {
			if (ftruncate(fd, 0))
				_exit(1);
			/* Sixteen whole pages, then a part of one. */
			for (long off = 0; off < 16 * 4096; off += 4096) {
				pattern_fill(wbuf, off, 4096);
				if (pwrite(fd, wbuf, 4096, off) != 4096)
					_exit(1);
			}
			pattern_fill(wbuf, 16 * 4096, 1000);
			if (pwrite(fd, wbuf, 1000, 16 * 4096) != 1000)
				_exit(1);
		}
		_exit(0);
	}
	long reads = 0, bad = 0;
	int status;
	while (waitpid(child, &status, WNOHANG) == 0) {
		for (long off = 0;; off += sizeof(rbuf)) {
			ssize_t n = pread(fd, rbuf, sizeof(rbuf), off);
			if (n <= 0)
				break;
			reads++;
			for (ssize_t i = 0; i < n; i++)
				bad += rbuf[i] != pattern_at(off + i);
		}
	}
	close(fd);
	printf("RT|%ld|%ld|%d\n", reads, bad, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	return 0;
}

static int pwrite_run(const char* path, long off, long len, long chunk, long seed)
{
	unsigned char* buf = malloc((size_t)chunk);
	int fd = open(path, O_CREAT | O_WRONLY, 0644);
	if (fd < 0 || !buf)
		return 1;
	long done = 0;
	int err = 0;
	while (done < len) {
		long n = len - done < chunk ? len - done : chunk;
		pattern_fill(buf, off + done + seed, n);
		ssize_t w = pwrite(fd, buf, (size_t)n, off + done);
		if (w <= 0) {
			err = w < 0 ? errno : 0;
			break;
		}
		done += w;
		if (w < n) {
			/* A short write: the next one says why. */
			continue;
		}
	}
	struct stat st;
	fstat(fd, &st);
	close(fd);
	free(buf);
	printf("W|%ld|%d|%lld\n", done, err, (long long)st.st_size);
	return 0;
}

/* The file (MMAP_PAGES pages of the pattern) mapped shared: a child keeps
 * setting the first 64 bytes of every even page of the first half to 0x5a
 * through the mapping while this process, through the same mapping, sets
 * the same bytes of the odd pages to 0xa5 and writes (64 KiB runs, with
 * fsyncs for write-back in between) the second half over again with the
 * pattern of seed 11; then pages are written from their own mapping (no
 * change), and the mapping's first two pages from the mapping itself 1,000
 * bytes past the end.  The host expects exactly
 * that file. */
enum { MMAP_PAGES = 64, MMAP_ROUNDS = 40 };
static int mmaprun(const char* path)
{
	const long page = 4096, size = MMAP_PAGES * page, half = size / 2;
	static unsigned char buf[65536];
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	if (fd < 0)
		return 1;
	int errors = 0;
	for (long o = 0; o < size; o += sizeof(buf)) {
		pattern_fill(buf, o, sizeof(buf));
		errors += pwrite(fd, buf, sizeof(buf), o) != (ssize_t)sizeof(buf);
	}
	unsigned char* m = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED)
		return 1;
	pid_t child = fork();
	if (child < 0)
		return 1;
	if (!child) {
		for (int r = 0; r < MMAP_ROUNDS * 4; r++)
			for (long p = 0; p < half / page; p += 2)
				memset(m + p * page, 0x5a, 64);
		_exit(0);
	}
	for (int r = 0; r < MMAP_ROUNDS; r++) {
		for (long p = 1; p < half / page; p += 2)
			memset(m + p * page, 0xa5, 64);
		for (long o = half; o < size; o += sizeof(buf)) {
			pattern_fill(buf, o + 11, sizeof(buf));
			errors += pwrite(fd, buf, sizeof(buf), o) != (ssize_t)sizeof(buf);
		}
		if (r % 8 == 0)
			errors += fsync(fd) != 0;
	}
	int status;
	waitpid(child, &status, 0);
	errors += !WIFEXITED(status) || WEXITSTATUS(status);
	/* Pages written from their own mapping (the run's locked pages are
	 * its source): nothing changes, nothing waits forever. */
	errors += pwrite(fd, m + page, 6 * page, page) != 6 * page;
	/* Past the end, from the mapping: its first two pages as they are. */
	memcpy(buf, m, 2 * page);
	errors += pwrite(fd, m, 2 * page, size + 1000) != 2 * page;
	errors += memcmp(buf, m, 2 * page) != 0;
	errors += msync(m, (size_t)size, MS_SYNC) != 0;
	munmap(m, (size_t)size);
	errors += fsync(fd) != 0;
	close(fd);
	printf("M|%d\n", errors);
	return 0;
}

static void result(const char* what, long r)
{
	if (r < 0)
		printf("R|%s|%d\n", what, errno);
	else
		printf("R|%s|0\n", what);
}

int main(int argc, char** argv)
{
	if (argc < 3)
		return 2;
	const char* op = argv[1];
	if (!strcmp(op, "readdir")) {
		int fd = open(argv[2], O_RDONLY | O_DIRECTORY);
		if (fd < 0) {
			result("open", -1);
			return 1;
		}
		unsigned cmd = !strcmp(argv[3], "both") ? FAT_IOC_READDIR_BOTH : FAT_IOC_READDIR_SHORT;
		for (;;) {
			struct fat_dirent d[2];
			memset(d, 0x55, sizeof(d));
			int r = ioctl(fd, cmd, d);
			if (r < 0) {
				result("ioctl", r);
				return 1;
			}
			if (r == 0) {
				printf("END|%d\n", d[0].d_reclen);
				break;
			}
			printf("D|%s|%d|%s|%d\n", d[0].d_name, d[0].d_reclen, cmd == FAT_IOC_READDIR_BOTH ? d[1].d_name : "",
				cmd == FAT_IOC_READDIR_BOTH ? d[1].d_reclen : -1);
		}
		/* A buffer that is not writable. */
		errno = 0;
		result("fault", ioctl(fd, cmd, (void*)0x10));
		return 0;
	}
	if (!strcmp(op, "tail")) {
		/* The page holding the end of the file, mapped: the blocks past
		 * the end must read as zeros, whatever the cluster's slack holds
		 * (the rest of the last block is read from the disk as it is). */
		int fd = open(argv[2], O_RDONLY);
		struct stat st;
		if (fd < 0 || fstat(fd, &st) || !st.st_size) {
			printf("T|error|%d\n", errno);
			return 1;
		}
		long page = sysconf(_SC_PAGESIZE);
		off_t last = (st.st_size - 1) / page * page;
		unsigned char* m = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, last);
		if (m == MAP_FAILED) {
			printf("T|mmap|%d\n", errno);
			return 1;
		}
		int nonzero = 0;
		long bs = atol(argv[3]);
		for (long i = (st.st_size + bs - 1) / bs * bs - last; i < page; i++)
			nonzero += m[i] != 0;
		printf("T|%lld|%d\n", (long long)st.st_size, nonzero);
		munmap(m, page);
		close(fd);
		return 0;
	}
	if (!strcmp(op, "fill"))
		return fill(argv[2]);
	if (!strcmp(op, "pwrite") && argc > 6)
		return pwrite_run(argv[2], atol(argv[3]), atol(argv[4]), atol(argv[5]), atol(argv[6]));
	if (!strcmp(op, "mmaprun"))
		return mmaprun(argv[2]);
	if (!strcmp(op, "readtrunc"))
		return readtrunc(argv[2], argc > 3 ? atoi(argv[3]) : 100);
	if (!strcmp(op, "bench"))
		return bench(argv[2], atoi(argv[3]), atoi(argv[4]));
	if (!strcmp(op, "mount"))
		result("mount", mount(argv[2], argv[3], argv[4], 0, argc > 5 ? argv[5] : ""));
	else if (!strcmp(op, "create")) {
		int fd = open(argv[2], O_CREAT | O_WRONLY | O_EXCL, 0644);
		result("create", fd);
		if (fd >= 0)
			close(fd);
	} else if (!strcmp(op, "mkdir"))
		result("mkdir", mkdir(argv[2], 0755));
	else if (!strcmp(op, "rename"))
		result("rename", rename(argv[2], argv[3]));
	else if (!strcmp(op, "unlink"))
		result("unlink", unlink(argv[2]));
	else if (!strcmp(op, "getattr") || !strcmp(op, "setattr")) {
		int fd = open(argv[2], O_RDONLY);
		if (fd < 0) {
			result("open", -1);
			return 1;
		}
		unsigned v = argc > 3 ? (unsigned)strtoul(argv[3], 0, 16) : 0;
		if (!strcmp(op, "setattr")) {
			result("setattr", ioctl(fd, FAT_IOC_SET_ATTRS, &v));
		} else {
			int r = ioctl(fd, FAT_IOC_GET_ATTRS, &v);
			if (r < 0)
				result("getattr", r);
			else
				printf("A|%02x\n", v);
		}
	} else if (!strcmp(op, "chmod"))
		result("chmod", chmod(argv[2], (mode_t)strtoul(argv[3], 0, 8)));
	else if (!strcmp(op, "chown"))
		result("chown", chown(argv[2], atoi(argv[3]), atoi(argv[4])));
	else if (!strcmp(op, "utime")) {
		struct utimbuf u = { atol(argv[3]), atol(argv[3]) };
		result("utime", utime(argv[2], &u));
	} else if (!strcmp(op, "setuid")) {
		/* Runs the rest of the line as another user: setuid UID OP ARGS. */
		if (setgid(atoi(argv[2])) || setuid(atoi(argv[2])))
			return 3;
		execv(argv[0], argv + 2);
		return 4;
	}
	return 0;
}
