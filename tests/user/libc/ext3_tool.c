/* A helper of the ext3 peer test: the calls busybox does not make.
 *   ext3_tool bmap FILE...    "bmap FILE b0 b1 ..." (FIBMAP of every block)
 *   ext3_tool fiemap FILE...  "fiemap FILE logical:physical:length:flags ..."
 *   ext3_tool statfs PATH     "statfs type bsize blocks bfree bavail files ffree namelen fsid0 fsid1"
 *   ext3_tool list DIR        "list DIR name@offset ..." in getdents order
 *   ext3_tool attrs FILE...   "attrs FILE flags generation setflags-errno" (the flag ioctls)
 *   ext3_tool setflags FILE HEX   "setflags FILE errno flags-read-back" (chattr without busybox's)
 *   ext3_tool open FILE MODE  "open FILE MODE errno": open(2) with MODE's letters r (O_RDONLY), w
 *                             (O_WRONLY), b (O_RDWR), a (O_APPEND), t (O_TRUNC), n (O_NOATIME); u first
 *                             drops to uid and gid 1000
 *   ext3_tool freeze|thaw PATH     FIFREEZE or FITHAW: "freeze PATH errno"
 *   ext3_tool extend PATH N        EXT3_IOC_GROUP_EXTEND to N blocks: "extend N errno"
 *   ext3_tool addgroup PATH G BB IB IT BLOCKS RESERVED   EXT3_IOC_GROUP_ADD: "addgroup G errno"
 *   ext3_tool mount DEV DIR OPTS   mount(2) read-only as ext3: "mount OPTS 0" or the errno
 *   ext3_tool mountrw DEV DIR OPTS the same read-write: "mountrw OPTS 0" or the errno
 *   ext3_tool creates DIR N        N empty files made in DIR: "bench: creates DIR N: I instructions each"
 *                                  (the TSC counts guest instructions under -icount shift=0)
 *   ext3_tool seqio PATH MIB       MIB MiB written to PATH in 64 KiB writes and fsynced, the caches
 *                                  dropped, then read back: "bench: seqio PATH: W write, R read" in
 *                                  instructions per MiB
 *   ext3_tool mapwrite FILE HOW    every page of FILE written through a shared writable mapping
 *                                  (a marker at a page-dependent offset and the file's last byte),
 *                                  then HOW: "msync" (msync MS_SYNC) or "unmap" (munmap only):
 *                                  "mapwrite FILE errno"
 *   ext3_tool runs DIR             the edge cases of a write of several pages in one call, each a
 *                                  line "runs CASE ..." (see write_runs): across holes and allocated
 *                                  blocks, a source unmapped half-way, the file-size limit inside
 *                                  a run, O_SYNC, a writev of uneven segments, and 64 KiB writes
 *                                  until the volume is full
 *   ext3_tool writeback DIR        write-back of rewritten (mapped) pages in runs, each a line
 *                                  "writeback CASE ok|bad" (see write_back_runs): runs cut by holes
 *                                  and a hole filled through a mapping, two files whose blocks
 *                                  interleave, a file across the indirect-block edges, and truncation
 *                                  racing write-back */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define FIBMAP_CMD 1
#define FIGETBSZ_CMD 2
#define FS_IOC_FIEMAP_CMD 0xC020660Bu

struct fiemap_extent_rec {
	uint64_t fe_logical, fe_physical, fe_length, fe_reserved64[2];
	uint32_t fe_flags, fe_reserved[3];
};
struct fiemap_rec {
	uint64_t fm_start, fm_length;
	uint32_t fm_flags, fm_mapped_extents, fm_extent_count, fm_reserved;
	struct fiemap_extent_rec fm_extents[64];
};

static int do_bmap(const char* path)
{
	int fd = open(path, O_RDONLY);
	struct stat st;
	int bsz;
	if (fd < 0 || fstat(fd, &st) || ioctl(fd, FIGETBSZ_CMD, &bsz)) {
		printf("bmap %s error %d\n", path, errno);
		return 1;
	}
	printf("bmap %s", path);
	long n = (st.st_size + bsz - 1) / bsz;
	for (long i = 0; i < n; i++) {
		int b = (int)i;
		if (ioctl(fd, FIBMAP_CMD, &b)) {
			printf(" error%d", errno);
			break;
		}
		printf(" %d", b);
	}
	printf("\n");
	close(fd);
	return 0;
}

static int do_fiemap(const char* path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		printf("fiemap %s error %d\n", path, errno);
		return 1;
	}
	printf("fiemap %s", path);
	uint64_t start = 0;
	for (;;) {
		static struct fiemap_rec fm;
		memset(&fm, 0, sizeof(fm));
		fm.fm_start = start;
		fm.fm_length = ~0ull - start;
		fm.fm_extent_count = 64;
		if (ioctl(fd, FS_IOC_FIEMAP_CMD, &fm)) {
			printf(" error%d", errno);
			break;
		}
		if (!fm.fm_mapped_extents)
			break;
		int last = 0;
		for (unsigned i = 0; i < fm.fm_mapped_extents; i++) {
			struct fiemap_extent_rec* e = &fm.fm_extents[i];
			printf(" %llu:%llu:%llu:%u", (unsigned long long)e->fe_logical, (unsigned long long)e->fe_physical,
				(unsigned long long)e->fe_length, e->fe_flags);
			start = e->fe_logical + e->fe_length;
			last = e->fe_flags & 1;
		}
		if (last)
			break;
	}
	printf("\n");
	close(fd);
	return 0;
}

struct linux_dirent64_rec {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static int do_list(const char* path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		printf("list %s error %d\n", path, errno);
		return 1;
	}
	printf("list %s", path);
	char buf[4096];
	for (;;) {
		long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
		if (n < 0) {
			printf(" error%d", errno);
			break;
		}
		if (n == 0)
			break;
		for (long off = 0; off < n;) {
			struct linux_dirent64_rec* d = (struct linux_dirent64_rec*)(buf + off);
			printf(" %s@%lld:%u", d->d_name, (long long)d->d_off, d->d_type);
			off += d->d_reclen;
		}
	}
	printf("\n");
	close(fd);
	return 0;
}

static int do_attrs(const char* path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	unsigned flags = 0, version = 0;
	if (fd < 0 || ioctl(fd, 0x80046601u, &flags) || ioctl(fd, 0x80046603u, &version)) {
		printf("attrs %s error %d\n", path, errno);
		return 1;
	}
	int set_errno = ioctl(fd, 0x40046602u, &flags) ? errno : 0;
	printf("attrs %s %x %u %d\n", path, flags, version, set_errno);
	close(fd);
	return 0;
}

static unsigned long long tsc(void)
{
	unsigned lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

/* The pages a shared mapping dirties must reach the disk: the host
 * compares the volume's copy of the file with the guest's. */
static int map_write(const char* path, const char* how)
{
	int fd = open(path, O_RDWR);
	struct stat st;
	int err = 0;
	if (fd < 0 || fstat(fd, &st) || st.st_size == 0) {
		err = fd < 0 ? errno : st.st_size ? errno : EINVAL;
	} else {
		long page = sysconf(_SC_PAGESIZE);
		unsigned char* m = mmap(NULL, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (m == MAP_FAILED) {
			err = errno;
		} else {
			for (off_t o = 0; o < st.st_size; o += page) {
				off_t at = o + (o / page * 97) % page;
				if (at < st.st_size)
					m[at] = (unsigned char)(0xa5 ^ (o / page));
			}
			m[st.st_size - 1] = 0x5a;
			if (!strcmp(how, "msync") && msync(m, st.st_size, MS_SYNC))
				err = errno;
			if (munmap(m, st.st_size) && !err)
				err = errno;
		}
	}
	if (fd >= 0)
		close(fd);
	printf("mapwrite %s %d\n", path, err);
	return err != 0;
}

static int bench_creates(const char* dir, int n)
{
	char path[512];
	if (mkdir(dir, 0755) && errno != EEXIST)
		return 1;
	unsigned long long t0 = tsc();
	for (int i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "%s/file-%05d", dir, i);
		int fd = open(path, O_CREAT | O_WRONLY | O_EXCL, 0644);
		if (fd < 0) {
			printf("creates %s error %d at %d\n", dir, errno, i);
			return 1;
		}
		close(fd);
	}
	unsigned long long t1 = tsc();
	printf("bench: creates %s %d: %llu instructions each\n", dir, n, (t1 - t0) / n);
	return 0;
}

static int bench_seqio(const char* path, int mib)
{
	static char buf[65536];
	memset(buf, 0x5a, sizeof(buf));
	int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (fd < 0) {
		printf("seqio %s error %d\n", path, errno);
		return 1;
	}
	unsigned long long t0 = tsc();
	for (long k = 0; k < (long)mib * 16; k++)
		if (write(fd, buf, sizeof(buf)) != (ssize_t)sizeof(buf)) {
			printf("seqio %s write error %d\n", path, errno);
			return 1;
		}
	if (fsync(fd)) {
		printf("seqio %s fsync error %d\n", path, errno);
		return 1;
	}
	unsigned long long t1 = tsc();
	close(fd);
	sync();
	int dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (dc < 0 || write(dc, "3\n", 2) != 2) {
		printf("seqio drop_caches error %d\n", errno);
		return 1;
	}
	close(dc);
	fd = open(path, O_RDONLY);
	unsigned long long t2 = tsc();
	long total = 0;
	ssize_t r;
	while (total < (long)mib << 20 && (r = read(fd, buf, sizeof(buf))) > 0)
		total += r;
	unsigned long long t3 = tsc();
	close(fd);
	if (total != (long)mib << 20) {
		printf("seqio %s read %ld bytes\n", path, total);
		return 1;
	}
	printf("bench: seqio %s: %llu write, %llu read\n", path, (t1 - t0) / mib, (t3 - t2) / mib);
	return 0;
}

/* Byte i of a file written by case c. */
static unsigned char run_byte(int c, long i) { return (unsigned char)(c * 37 + i * 7 + (i >> 12)); }

static void run_fill(unsigned char* b, int c, long off, long n)
{
	for (long i = 0; i < n; i++)
		b[i] = run_byte(c, off + i);
}

/* Whether FILE holds case c's bytes in [0, n) except those of
 * [hole_from, hole_to), which are c2's (c2 < 0: zero). */
static int run_check(const char* path, int c, long n, long keep_from, long keep_to, int c2)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	static unsigned char b[1 << 20];
	long got = read(fd, b, sizeof(b));
	close(fd);
	if (got != n)
		return 0;
	for (long i = 0; i < n; i++) {
		unsigned char want = run_byte(c, i);
		if (i >= keep_from && i < keep_to)
			want = c2 < 0 ? 0 : run_byte(c2, i);
		if (b[i] != want)
			return 0;
	}
	return 1;
}

static int write_runs(const char* dir)
{
	static unsigned char b[256 * 1024];
	char path[256];
	struct stat st;
	/* 1: blocks allocated amid holes (4 KiB at 8 KiB and 40 KiB of a
	 * sparse 64 KiB), then one 64 KiB write over all of it from 1000 on. */
	snprintf(path, sizeof(path), "%s/holes", dir);
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	run_fill(b, 2, 8192, 4096);
	int ok = pwrite(fd, b, 4096, 8192) == 4096;
	run_fill(b, 2, 40960, 4096);
	ok &= pwrite(fd, b, 4096, 40960) == 4096;
	ok &= ftruncate(fd, 70000) == 0 && fsync(fd) == 0;
	run_fill(b, 1, 1000, 65536);
	ok &= pwrite(fd, b, 65536, 1000) == 65536;
	close(fd);
	/* Bytes before 1000 are the hole's zeroes, 66536..70000 too. */
	fd = open(path, O_RDONLY);
	long got = read(fd, b, sizeof(b));
	close(fd);
	ok &= got == 70000;
	for (long i = 0; ok && i < 70000; i++)
		ok &= b[i] == (i >= 1000 && i < 66536 ? run_byte(1, i) : 0);
	printf("runs holes %s\n", ok ? "ok" : "bad");
	/* 2: a source whose second half is not mapped: the pages before it
	 * are written, the call says how many bytes, the size is that. */
	snprintf(path, sizeof(path), "%s/fault", dir);
	fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	unsigned char* src = mmap(NULL, 16 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	run_fill(src, 3, 0, 6 * 4096);
	munmap(src + 6 * 4096, 10 * 4096);
	ssize_t w = pwrite(fd, src, 16 * 4096, 0);
	fstat(fd, &st);
	close(fd);
	munmap(src, 6 * 4096);
	printf("runs fault %zd size %lld %s\n", w, (long long)st.st_size,
		w == 6 * 4096 && st.st_size == w && run_check(path, 3, w, 0, 0, -1) ? "ok" : "bad");
	/* 3: the file-size limit in the middle of a run: the bytes below it. */
	snprintf(path, sizeof(path), "%s/limit", dir);
	/* The kernel's own setrlimit (the C library's goes through a call
	 * this kernel does not have). */
	struct { unsigned long cur, max; } old, lim;
	syscall(SYS_ugetrlimit, RLIMIT_FSIZE, &old);
	lim = old;
	lim.cur = 5 * 4096 + 1234;
	signal(SIGXFSZ, SIG_IGN);
	syscall(SYS_setrlimit, RLIMIT_FSIZE, &lim);
	fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	run_fill(b, 4, 0, 65536);
	w = pwrite(fd, b, 65536, 0);
	ssize_t w2 = pwrite(fd, b, 65536, w);
	int e2 = errno;
	fstat(fd, &st);
	close(fd);
	syscall(SYS_setrlimit, RLIMIT_FSIZE, &old);
	printf("runs limit %zd %zd/%d size %lld %s\n", w, w2, e2, (long long)st.st_size,
		w == 5 * 4096 + 1234 && w2 < 0 && e2 == EFBIG && st.st_size == w && run_check(path, 4, w, 0, 0, -1) ?
			"ok" : "bad");
	/* 4: O_SYNC, 192 KiB in three calls (the host reads it from the image). */
	snprintf(path, sizeof(path), "%s/osync", dir);
	fd = open(path, O_CREAT | O_TRUNC | O_WRONLY | O_SYNC, 0644);
	run_fill(b, 5, 0, 3 * 65536);
	ok = 1;
	for (int k = 0; k < 3; k++)
		ok &= pwrite(fd, b + k * 65536, 65536, k * 65536) == 65536;
	close(fd);
	printf("runs osync %s\n", ok && run_check(path, 5, 3 * 65536, 0, 0, -1) ? "ok" : "bad");
	/* 5: one writev of uneven segments (an empty one among them, one
	 * longer than a run): the runs take their bytes across segments. */
	snprintf(path, sizeof(path), "%s/vector", dir);
	fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	static const size_t seg_len[] = { 100, 5000, 0, 70000, 3, 4093, 1, 30000 };
	struct iovec iov[8];
	long vec_total = 0;
	run_fill(b, 7, 0, sizeof(b));
	for (int k = 0; k < 8; k++) {
		iov[k].iov_base = b + vec_total;
		iov[k].iov_len = seg_len[k];
		vec_total += (long)seg_len[k];
	}
	w = writev(fd, iov, 8);
	close(fd);
	printf("runs vector %zd %s\n", w, w == vec_total && run_check(path, 7, vec_total, 0, 0, -1) ? "ok" : "bad");
	/* 6: 64 KiB writes (starting 100 bytes into a page) until the volume
	 * is full: the total the calls reported is the size, and the bytes
	 * are the written ones. */
	snprintf(path, sizeof(path), "%s/full", dir);
	fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	long total = 0;
	int err = 0;
	run_fill(b, 6, 0, sizeof(b));
	if (write(fd, b, 100) == 100)
		total = 100;
	for (;;) {
		long at = total % (long)(sizeof(b) - 65536);
		w = write(fd, b + at, 65536);
		if (w <= 0) {
			err = w < 0 ? errno : 0;
			break;
		}
		total += w;
		if (total >= (1l << 30))
			break;
	}
	fstat(fd, &st);
	close(fd);
	printf("runs full %ld errno %d size %lld %s\n", total, err, (long long)st.st_size,
		err == ENOSPC && st.st_size == total ? "ok" : "bad");
	return 0;
}

/* Writes [off, off + n) of case c's bytes in one call. */
static int wb_put(int fd, int c, long off, long n)
{
	static unsigned char b[256 * 1024];
	long done = 0;
	while (done < n) {
		long k = n - done < (long)sizeof(b) ? n - done : (long)sizeof(b);
		run_fill(b, c, off + done, k);
		if (pwrite(fd, b, (size_t)k, off + done) != k)
			return 0;
		done += k;
	}
	return 1;
}

/* Whether FILE is n bytes, page k of them holding want(k)'s case bytes
 * (a negative case: zeroes). */
static int wb_check(const char* path, long n, int (*want)(long page))
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	static unsigned char b[4096];
	int ok = 1;
	for (long off = 0; ok && off < n; off += 4096) {
		long k = n - off < 4096 ? n - off : 4096;
		ok = pread(fd, b, (size_t)k, off) == k;
		int c = want(off / 4096);
		for (long i = 0; ok && i < k; i++)
			ok = b[i] == (c < 0 ? 0 : run_byte(c, off + i));
	}
	ok &= pread(fd, b, 1, n) == 0;
	close(fd);
	return ok;
}

static int wb_holes_want(long page) { return page == 9 ? 13 : page >= 8 && page < 12 ? -1 : 12; }
static int wb_a_want(long page) { (void)page; return 15; }
static int wb_b_want(long page) { (void)page; return 16; }
static int wb_indirect_want(long page) { (void)page; return 18; }
static int wb_trunc_want(long page) { (void)page; return 19; }

/* Pages that have their blocks, rewritten and written back: the
 * write-back sends runs of them as one bio, cut where the blocks are not
 * contiguous.  The host compares every file with the image after the
 * unmount and runs e2fsck. */
static int write_back_runs(const char* dir)
{
	char path[256], path2[256];
	/* 1: 40 pages with a hole at pages 8..11, written, synced, rewritten
	 * around the hole and synced (the runs end at the hole), then page 9
	 * stored through a shared mapping (its block allocated at the fault)
	 * and synced. */
	snprintf(path, sizeof(path), "%s/wb_holes", dir);
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	int ok = fd >= 0 && wb_put(fd, 11, 0, 8 * 4096) && wb_put(fd, 11, 12 * 4096, 28 * 4096) && fsync(fd) == 0;
	ok &= wb_put(fd, 12, 0, 8 * 4096) && wb_put(fd, 12, 12 * 4096, 28 * 4096) && fsync(fd) == 0;
	unsigned char* m = ok ? mmap(NULL, 40 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	if (m != MAP_FAILED) {
		run_fill(m + 9 * 4096, 13, 9 * 4096, 4096);
		ok &= msync(m, 40 * 4096, MS_SYNC) == 0;
		ok &= munmap(m, 40 * 4096) == 0;
	} else {
		ok = 0;
	}
	ok &= fsync(fd) == 0;
	close(fd);
	printf("writeback holes %s\n", ok && wb_check(path, 40 * 4096, wb_holes_want) ? "ok" : "bad");
	/* 2: two files written 1 KiB at a time in turn (their blocks
	 * interleave, on 1 KiB blocks inside a page too), synced, rewritten
	 * whole and synced. */
	snprintf(path, sizeof(path), "%s/wb_a", dir);
	snprintf(path2, sizeof(path2), "%s/wb_b", dir);
	fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	int fd2 = open(path2, O_CREAT | O_TRUNC | O_RDWR, 0644);
	ok = fd >= 0 && fd2 >= 0;
	for (long off = 0; ok && off < 256 * 1024; off += 1024)
		ok = wb_put(fd, 14, off, 1024) && wb_put(fd2, 14, off, 1024);
	ok &= fsync(fd) == 0 && fsync(fd2) == 0;
	ok &= wb_put(fd, 15, 0, 256 * 1024) && wb_put(fd2, 16, 0, 256 * 1024);
	ok &= fsync(fd) == 0 && fsync(fd2) == 0;
	close(fd);
	close(fd2);
	printf("writeback apart %s\n",
		ok && wb_check(path, 256 * 1024, wb_a_want) && wb_check(path2, 256 * 1024, wb_b_want) ? "ok" : "bad");
	/* 3: 4.5 MiB, past the direct blocks and the single indirect ones on
	 * 1 KiB and 4 KiB blocks (the indirect blocks lie between the data
	 * runs), written, synced, rewritten and synced. */
	snprintf(path, sizeof(path), "%s/wb_indirect", dir);
	fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	ok = fd >= 0 && wb_put(fd, 17, 0, 4608 * 1024) && fsync(fd) == 0;
	ok &= wb_put(fd, 18, 0, 4608 * 1024) && fsync(fd) == 0;
	close(fd);
	printf("writeback indirect %s\n", ok && wb_check(path, 4608 * 1024, wb_indirect_want) ? "ok" : "bad");
	/* 4: a child truncates the file to changing sizes while the parent
	 * rewrites it and syncs; after, the file cut to nothing and written
	 * once more. */
	snprintf(path, sizeof(path), "%s/wb_trunc", dir);
	fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	ok = fd >= 0 && wb_put(fd, 19, 0, 512 * 1024);
	pid_t child = fork();
	if (child == 0) {
		for (int i = 0; i < 300; i++)
			if (ftruncate(fd, (off_t)((i * 7919) % 512) * 1024 + (i & 1) * 100))
				_exit(1);
		_exit(0);
	}
	for (int i = 0; ok && i < 60; i++)
		ok = wb_put(fd, 19, (i % 8) * 65536, 65536) && fdatasync(fd) == 0;
	int status = 1;
	ok &= child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	ok &= ftruncate(fd, 0) == 0 && wb_put(fd, 19, 0, 300 * 1024 + 123) && fsync(fd) == 0;
	close(fd);
	printf("writeback trunc %s\n", ok && wb_check(path, 300 * 1024 + 123, wb_trunc_want) ? "ok" : "bad");
	return 0;
}

int main(int argc, char** argv)
{
	if (argc < 3)
		return 2;
	int rc = 0;
	if (!strcmp(argv[1], "bmap") || !strcmp(argv[1], "fiemap") || !strcmp(argv[1], "list") ||
	    !strcmp(argv[1], "attrs")) {
		for (int i = 2; i < argc; i++)
			rc |= argv[1][0] == 'b' ? do_bmap(argv[i]) : argv[1][0] == 'f' ? do_fiemap(argv[i])
				: argv[1][0] == 'l' ? do_list(argv[i]) : do_attrs(argv[i]);
	} else if (!strcmp(argv[1], "open") && argc == 4) {
		int flags = 0, err = 0;
		for (const char* m = argv[3]; *m; m++) {
			switch (*m) {
			case 'r': flags |= O_RDONLY; break;
			case 'w': flags |= O_WRONLY; break;
			case 'b': flags |= O_RDWR; break;
			case 'a': flags |= O_APPEND; break;
			case 't': flags |= O_TRUNC; break;
			case 'n': flags |= O_NOATIME; break;
			case 'u':
				if (setgid(1000) || setuid(1000))
					err = errno;
				break;
			}
		}
		int fd = err ? -1 : open(argv[2], flags);
		if (!err && fd < 0)
			err = errno;
		if (fd >= 0)
			close(fd);
		printf("open %s %s %d\n", argv[2], argv[3], err);
	} else if (!strcmp(argv[1], "setflags") && argc == 4) {
		int fd = open(argv[2], O_RDONLY | O_NONBLOCK);
		unsigned flags = (unsigned)strtoul(argv[3], NULL, 16), back = 0;
		int err = fd < 0 ? errno : ioctl(fd, 0x40046602u, &flags) ? errno : 0;
		if (fd >= 0)
			ioctl(fd, 0x80046601u, &back);
		printf("setflags %s %d %x\n", argv[2], err, back);
		rc = err != 0;
	} else if ((!strcmp(argv[1], "freeze") || !strcmp(argv[1], "thaw")) && argc == 3) {
		int fd = open(argv[2], O_RDONLY);
		int err = fd < 0 ? errno : ioctl(fd, argv[1][0] == 'f' ? 0xC0045877u : 0xC0045878u, 0) ? errno : 0;
		printf("%s %s %d\n", argv[1], argv[2], err);
		rc = err != 0;
	} else if (!strcmp(argv[1], "extend") && argc == 4) {
		int fd = open(argv[2], O_RDONLY);
		unsigned n = (unsigned)strtoul(argv[3], NULL, 0);
		int err = fd < 0 ? errno : ioctl(fd, 0x40046607u, &n) ? errno : 0;
		printf("extend %u %d\n", n, err);
		rc = err != 0;
	} else if (!strcmp(argv[1], "addgroup") && argc == 9) {
		struct {
			uint32_t group, block_bitmap, inode_bitmap, inode_table, blocks_count;
			uint16_t reserved_blocks, unused;
		} in;
		in.group = (uint32_t)strtoul(argv[3], NULL, 0);
		in.block_bitmap = (uint32_t)strtoul(argv[4], NULL, 0);
		in.inode_bitmap = (uint32_t)strtoul(argv[5], NULL, 0);
		in.inode_table = (uint32_t)strtoul(argv[6], NULL, 0);
		in.blocks_count = (uint32_t)strtoul(argv[7], NULL, 0);
		in.reserved_blocks = (uint16_t)strtoul(argv[8], NULL, 0);
		in.unused = 0;
		int fd = open(argv[2], O_RDONLY);
		int err = fd < 0 ? errno : ioctl(fd, 0x40186608u, &in) ? errno : 0;
		printf("addgroup %u %d\n", in.group, err);
		rc = err != 0;
	} else if (!strcmp(argv[1], "statfs")) {
		struct statfs s;
		if (statfs(argv[2], &s)) {
			printf("statfs error %d\n", errno);
			return 1;
		}
		printf("statfs %lx %ld %llu %llu %llu %llu %llu %ld %08x %08x\n", (long)s.f_type, (long)s.f_bsize,
			(unsigned long long)s.f_blocks, (unsigned long long)s.f_bfree, (unsigned long long)s.f_bavail,
			(unsigned long long)s.f_files, (unsigned long long)s.f_ffree, (long)s.f_namelen,
			(unsigned)s.f_fsid.__val[0], (unsigned)s.f_fsid.__val[1]);
	} else if ((!strcmp(argv[1], "mount") || !strcmp(argv[1], "mountrw")) && argc == 5) {
		int r = mount(argv[2], argv[3], "ext3", argv[1][5] ? 0 : MS_RDONLY, argv[4]);
		printf("%s %s %d\n", argv[1], argv[4], r ? errno : 0);
	} else if (!strcmp(argv[1], "creates") && argc == 4) {
		rc = bench_creates(argv[2], atoi(argv[3]));
	} else if (!strcmp(argv[1], "mapwrite") && argc == 4) {
		rc = map_write(argv[2], argv[3]);
	} else if (!strcmp(argv[1], "runs") && argc == 3) {
		rc = write_runs(argv[2]);
	} else if (!strcmp(argv[1], "writeback") && argc == 3) {
		rc = write_back_runs(argv[2]);
	} else if (!strcmp(argv[1], "seqio") && argc == 4) {
		rc = bench_seqio(argv[2], atoi(argv[3]));
	} else {
		return 2;
	}
	return rc;
}
