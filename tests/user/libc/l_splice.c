/* splice, tee, vmsplice and sendfile from user space: files on tmpfs,
 * ramfs, ext3 (/dev/hda) and FAT (/dev/hdb) and the FAT block device
 * itself, a FAT file with a broken cluster chain (/dev/hdc), TCP and unix
 * sockets; the argument and descriptor errors as a table; and a seeded
 * random round trip (seed printed; argv[1] sets it) of bytes through
 * pipes, files and tee copies checked against a copy in memory.  The host
 * checks the ext3 and FAT volumes with e2fsck -fn and fsck.fat -n
 * afterwards (tests/host/splice-disk-test). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>
#include "probe_check.h"
#include "lo_net.h"

#define RUN(t) do { int f0 = failures; test_##t(); printf("%s %s\n", failures == f0 ? "ok" : "FAILED", #t); } while (0)

enum { K_SPLICE_F_NONBLOCK = 2, K_SPLICE_F_MORE = 4, K_SPLICE_F_GIFT = 8, PG = 4096 };
enum { K_FIBMAP = 1, K_FIGETBSZ = 2 };   /* the block-map ioctls */

/* The calls exactly as given: the C library adds nothing. */
static long k_splice(int in, void* off_in, int out, void* off_out, size_t len, unsigned flags)
{
	long r = syscall(SYS_splice, in, off_in, out, off_out, len, flags);
	return r < 0 ? -errno : r;
}
static long k_tee(int in, int out, size_t len, unsigned flags)
{
	long r = syscall(SYS_tee, in, out, len, flags);
	return r < 0 ? -errno : r;
}
static long k_vmsplice(int fd, const struct iovec* iov, unsigned long n, unsigned flags)
{
	long r = syscall(SYS_vmsplice, fd, iov, n, flags);
	return r < 0 ? -errno : r;
}
static long k_sendfile64(int out, int in, long long* off, size_t n)
{
	long r = syscall(SYS_sendfile64, out, in, off, n);
	return r < 0 ? -errno : r;
}

static uint32_t rng;
static uint32_t next_rand(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}
static unsigned char pattern(unsigned i) { return (unsigned char)((i * 2654435761u) >> 11); }

static void fill_pattern(unsigned char* p, size_t n, unsigned base)
{
	for (size_t i = 0; i < n; i++)
		p[i] = pattern(base + (unsigned)i);
}

static int make_file(const char* path, size_t n)
{
	static unsigned char data[300000];
	fill_pattern(data, n, 0);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	size_t done = 0;
	while (done < n) {
		ssize_t w = write(fd, data + done, n - done);
		if (w <= 0)
			return -1;
		done += (size_t)w;
	}
	return fd;
}

/* Reads exactly n bytes (or until end of file): the count. */
static size_t read_full(int fd, void* p, size_t n)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = read(fd, (char*)p + done, n - done);
		if (r <= 0)
			break;
		done += (size_t)r;
	}
	return done;
}

static int check_pattern(const unsigned char* p, size_t n, unsigned base)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != pattern(base + (unsigned)i))
			return (int)i;
	return -1;
}

static void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

/* ------------------------------------------------------------ errors */

static volatile sig_atomic_t sigpipes;
static void on_sigpipe(int s) { (void)s; sigpipes++; }

static void test_argument_and_descriptor_errors(void)
{
	int p[2], q[2], f = make_file("/tmp/err", 10000);
	CHECK_MSG(pipe(p) == 0 && pipe(q) == 0 && f >= 0, "setup");
	int ro = open("/tmp/err", O_RDONLY), wo = open("/tmp/err", O_WRONLY), ap = open("/tmp/err", O_WRONLY | O_APPEND);
	loff_t off = 0;
	void* unmapped = (void*)0xc0000000u;   /* kernel space for the caller */
	int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
	int us[2];
	CHECK_MSG(socketpair(AF_UNIX, SOCK_STREAM, 0, us) == 0, "socketpair");
	long long off64 = 0;
	CHECK_MSG(write(p[1], "abc", 3) == 3, "write");
	struct {
		const char* what;
		long got, want;
	} cases[] = {
		{ "length 0 looks at nothing", k_splice(-1, NULL, -1, NULL, 0, 0), 0 },
		{ "bad input", k_splice(999, NULL, p[1], NULL, 10, 0), -EBADF },
		{ "bad output", k_splice(f, NULL, 999, NULL, 10, 0), -EBADF },
		{ "input not readable", k_splice(wo, NULL, p[1], NULL, 10, 0), -EBADF },
		{ "output not writable", k_splice(p[0], NULL, ro, NULL, 10, 0), -EBADF },
		{ "read end as output", k_splice(f, NULL, p[0], NULL, 10, 0), -EBADF },
		{ "file to file", k_splice(ro, NULL, wo, NULL, 10, 0), -EINVAL },
		{ "pipe to pipe", k_splice(p[0], NULL, q[1], NULL, 10, 0), -EINVAL },
		{ "offset on the pipe (input)", k_splice(p[0], &off, wo, NULL, 10, 0), -ESPIPE },
		{ "offset on the pipe (output)", k_splice(ro, NULL, p[1], &off, 10, 0), -ESPIPE },
		{ "unmapped offset", k_splice(ro, unmapped, p[1], NULL, 10, 0), -EFAULT },
		{ "output with O_APPEND", k_splice(p[0], NULL, ap, NULL, 10, 0), -EINVAL },
		{ "tee onto itself", k_tee(p[0], p[1], 10, 0), -EINVAL },
		{ "tee from a file", k_tee(ro, q[1], 10, 0), -EINVAL },
		{ "tee to a file", k_tee(p[0], wo, 10, 0), -EINVAL },
		{ "tee bad input", k_tee(999, q[1], 10, 0), -EBADF },
		{ "tee length 0", k_tee(-1, -1, 0, 0), 0 },
		{ "vmsplice 1025 vectors", k_vmsplice(p[1], NULL, 1025, 0), -EINVAL },
		{ "vmsplice no vectors", k_vmsplice(p[1], NULL, 0, 0), 0 },
		{ "vmsplice bad descriptor", k_vmsplice(999, NULL, 1, 0), -EBADF },
		{ "vmsplice to a file", k_vmsplice(wo, NULL, 1, 0), -EBADF },
		{ "vmsplice unreadable vector array", k_vmsplice(p[1], unmapped, 1, 0), -EFAULT },
		{ "a directory has no splice read", k_splice(dir, NULL, p[1], NULL, 10, 0), -EINVAL },
		{ "sendfile from a directory", k_sendfile64(wo, dir, NULL, 10), -EINVAL },
		{ "sendfile to a directory", k_sendfile64(dir, ro, NULL, 10), -EBADF },
		{ "sendfile from a socket at an offset", k_sendfile64(wo, us[0], &off64, 10), -ESPIPE },
		{ "sendfile from a pipe", k_sendfile64(wo, p[0], NULL, 10), -EINVAL },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		CHECK_MSG(cases[i].got == cases[i].want, "%s: %ld, want %ld", cases[i].what, cases[i].got, cases[i].want);

	/* vmsplice vectors: an unmapped base, a null base when draining, a gift not page aligned. */
	static char page_buf[2 * PG] __attribute__((aligned(PG)));
	struct iovec v = { unmapped, 100 };
	CHECK_MSG(k_vmsplice(q[1], &v, 1, 0) == -EFAULT, "vmsplice unmapped base");
	v.iov_base = page_buf + 1;
	v.iov_len = PG;
	CHECK_MSG(k_vmsplice(q[1], &v, 1, K_SPLICE_F_GIFT) == -EINVAL, "gift unaligned base");
	v.iov_base = page_buf;
	v.iov_len = 100;
	CHECK_MSG(k_vmsplice(q[1], &v, 1, K_SPLICE_F_GIFT) == -EINVAL, "gift unaligned length");
	struct iovec nullv = { NULL, 10 };
	CHECK_MSG(k_vmsplice(p[0], &nullv, 1, 0) == -EFAULT, "drain to a null base");
	struct iovec badv = { unmapped, 10 };
	CHECK_MSG(k_vmsplice(p[0], &badv, 1, 0) == -EFAULT, "drain to kernel space");
	char three[3];
	CHECK_MSG(read(p[0], three, 3) == 3 && !memcmp(three, "abc", 3), "the pipe kept its data");

	/* Non-blocking on an empty pipe with a writer, the file side regular. */
	CHECK_MSG(k_splice(p[0], NULL, wo, NULL, 10, K_SPLICE_F_NONBLOCK) == -EAGAIN, "empty pipe, nonblocking");
	CHECK_MSG(k_tee(p[0], q[1], 10, K_SPLICE_F_NONBLOCK) == -EAGAIN, "tee from an empty pipe, nonblocking");
	CHECK_MSG(k_vmsplice(p[0], &(struct iovec){ page_buf, 10 }, 1, K_SPLICE_F_NONBLOCK) == -EAGAIN,
		"vmsplice drain of an empty pipe, nonblocking");

	/* Into a pipe nobody reads: SIGPIPE and -EPIPE, from splice, vmsplice and tee. */
	signal(SIGPIPE, on_sigpipe);
	close(q[0]);
	sigpipes = 0;
	CHECK_MSG(k_splice(ro, NULL, q[1], NULL, 100, 0) == -EPIPE, "splice without readers");
	v.iov_base = page_buf;
	v.iov_len = 10;
	CHECK_MSG(k_vmsplice(q[1], &v, 1, 0) == -EPIPE, "vmsplice without readers");
	CHECK_MSG(write(p[1], "x", 1) == 1, "write");
	CHECK_MSG(k_tee(p[0], q[1], 1, 0) == -EPIPE, "tee without readers");
	CHECK_MSG(sigpipes == 3, "SIGPIPE %d times, want 3", (int)sigpipes);
	signal(SIGPIPE, SIG_DFL);
	/* A pipe with no writers left: end of data. */
	close(p[1]);
	CHECK_MSG(read(p[0], three, 1) == 1, "drain");
	CHECK_MSG(k_splice(p[0], NULL, wo, NULL, 10, 0) == 0, "no writers: 0");
	int r[2];
	CHECK_MSG(pipe(r) == 0, "pipe");
	CHECK_MSG(k_tee(p[0], r[1], 10, 0) == 0, "tee with no writers: 0");
	close(r[0]);
	close(r[1]);
	close(p[0]);
	close(q[1]);
	close(ro);
	close(wo);
	close(ap);
	close(dir);
	close(us[0]);
	close(us[1]);
	close(f);
	unlink("/tmp/err");
}

/* ------------------------------------------------------------ pipes */

static void test_tee_leaves_the_input_and_vmsplice_takes_16_pages(void)
{
	int p[2], q[2];
	CHECK_MSG(pipe(p) == 0 && pipe(q) == 0, "pipes");
	CHECK_MSG(write(p[1], "hello, tee", 10) == 10, "write");
	CHECK_MSG(k_tee(p[0], q[1], 100, 0) == 10, "tee");
	CHECK_MSG(k_tee(p[0], q[1], 5, 0) == 5, "tee of 5");
	char a[32] = { 0 }, b[32] = { 0 };
	CHECK_MSG(read(q[0], b, sizeof(b)) == 15 && !memcmp(b, "hello, teehello", 15), "tee copies %s", b);
	CHECK_MSG(read(p[0], a, sizeof(a)) == 10 && !memcmp(a, "hello, tee", 10), "input untouched %s", a);

	/* 20 pages offered: 16 go in, and read back in order. */
	static unsigned char big[20 * PG] __attribute__((aligned(PG)));
	fill_pattern(big, sizeof(big), 7);
	struct iovec v[2] = { { big, 12 * PG }, { big + 12 * PG, 8 * PG } };
	int pp[2];
	CHECK_MSG(pipe(pp) == 0, "pipe");
	nonblock(pp[1]);
	CHECK_MSG(k_vmsplice(pp[1], v, 2, 0) == 16 * PG, "16 pages at most");
	CHECK_MSG(k_vmsplice(pp[1], v, 2, K_SPLICE_F_NONBLOCK) == -EAGAIN, "full");
	static unsigned char back[20 * PG];
	CHECK_MSG(read_full(pp[0], back, 16 * PG) == 16 * PG && check_pattern(back, 16 * PG, 7) < 0, "pages read back");
	/* Unaligned pieces across page ends, and draining into vectors. */
	struct iovec odd[3] = { { big + 100, 5000 }, { big + 3 * PG - 7, 9 }, { big + 11, 1 } };
	CHECK_MSG(k_vmsplice(pp[1], odd, 3, 0) == 5010, "odd pieces");
	unsigned char d1[3000], d2[3000];
	struct iovec out[2] = { { d1, 3000 }, { d2, 3000 } };
	CHECK_MSG(k_vmsplice(pp[0], out, 2, 0) == 5010, "drained into two vectors");
	CHECK_MSG(check_pattern(d1, 3000, 7 + 100) < 0 && check_pattern(d2, 2000, 7 + 3100) < 0 &&
		check_pattern(d2 + 2000, 9, 7 + 3 * PG - 7) < 0 && d2[2009] == pattern(7 + 11), "drained bytes");
	/* A gift of whole pages. */
	struct iovec g = { big, 2 * PG };
	CHECK_MSG(k_vmsplice(pp[1], &g, 1, K_SPLICE_F_GIFT) == 2 * PG, "gift");
	CHECK_MSG(read_full(pp[0], back, 2 * PG) == 2 * PG && check_pattern(back, 2 * PG, 7) < 0, "gift read");
	for (int i = 0; i < 2; i++) {
		close(p[i]);
		close(q[i]);
		close(pp[i]);
	}
}

/* ------------------------------------------------------------ files */

struct fs_case {
	const char* dir;
	int can_write;   /* a splice write slot (FAT has only splice read) */
};

static void file_cases(const struct fs_case* fc)
{
	char path[96], path2[96];
	snprintf(path, sizeof(path), "%s/splice_in", fc->dir);
	snprintf(path2, sizeof(path2), "%s/splice_out", fc->dir);
	int f = make_file(path, 10000);
	CHECK_MSG(f >= 0, "%s: create %d", fc->dir, errno);
	if (f < 0)
		return;
	int p[2];
	CHECK_MSG(pipe(p) == 0, "pipe");
	static unsigned char got[70000];

	/* File to pipe with an offset: the file position stays, the offset moves. */
	loff_t off = 8000;
	lseek(f, 123, SEEK_SET);
	CHECK_MSG(k_splice(f, &off, p[1], NULL, 5000, 0) == 2000, "%s: crossing the end stops there", fc->dir);
	CHECK_MSG(off == 10000 && lseek(f, 0, SEEK_CUR) == 123, "%s: offset %lld", fc->dir, (long long)off);
	CHECK_MSG(read_full(p[0], got, 2000) == 2000 && check_pattern(got, 2000, 8000) < 0, "%s: bytes", fc->dir);
	CHECK_MSG(k_splice(f, &off, p[1], NULL, 5000, 0) == 0, "%s: at the end", fc->dir);
	off = 20000;
	CHECK_MSG(k_splice(f, &off, p[1], NULL, 5000, 0) == 0, "%s: past the end", fc->dir);
	/* Without one: from the position, which advances. */
	CHECK_MSG(k_splice(f, NULL, p[1], NULL, 4000, 0) == 4000 && lseek(f, 0, SEEK_CUR) == 4123, "%s: position",
		fc->dir);
	CHECK_MSG(read_full(p[0], got, 4000) == 4000 && check_pattern(got, 4000, 123) < 0, "%s: bytes at 123", fc->dir);

	/* Sixteen pages at most per call (the pipe's size). */
	int big = make_file(path2, 100000);
	lseek(big, 0, SEEK_SET);
	long n = k_splice(big, NULL, p[1], NULL, 100000, 0);
	CHECK_MSG(n == 16 * PG, "%s: 16 pages: %ld", fc->dir, n);
	n = k_splice(big, NULL, p[1], NULL, 10, K_SPLICE_F_NONBLOCK);
	CHECK_MSG(n == -EAGAIN, "%s: full, nonblocking: %ld", fc->dir, n);
	CHECK_MSG(read_full(p[0], got, 16 * PG) == 16 * PG && check_pattern(got, 16 * PG, 0) < 0, "%s: 64 KiB", fc->dir);
	close(big);

	if (fc->can_write) {
		/* Pipe to file at an offset inside and past the end (a hole before it). */
		int o = open(path2, O_RDWR | O_TRUNC);
		CHECK_MSG(o >= 0, "open");
		fill_pattern(got, 9000, 500);
		CHECK_MSG(write(p[1], got, 9000) == 9000, "write");
		off = 5000;
		CHECK_MSG(k_splice(p[0], NULL, o, &off, 3000, 0) == 3000 && off == 8000, "%s: to file at 5000", fc->dir);
		CHECK_MSG(lseek(o, 0, SEEK_CUR) == 0, "%s: position unchanged", fc->dir);
		CHECK_MSG(k_splice(p[0], NULL, o, NULL, 6000, 0) == 6000 && lseek(o, 0, SEEK_CUR) == 6000,
			"%s: to file at its position", fc->dir);
		struct stat st;
		CHECK_MSG(fstat(o, &st) == 0 && st.st_size == 8000, "%s: size %lld", fc->dir, (long long)st.st_size);
		unsigned char r[8000];
		CHECK_MSG(pread(o, r, 8000, 0) == 8000, "pread");
		/* The first 6000 bytes came second (pattern from 3500), 6000..8000 are the first splice's tail. */
		CHECK_MSG(check_pattern(r, 6000, 500 + 3000) < 0 && check_pattern(r + 6000, 2000, 500 + 1000) < 0,
			"%s: both pieces in place", fc->dir);
		/* A splice write is a write: a new modification time. */
		struct utimbuf ut = { 1000000000, 1000000000 };
		CHECK_MSG(utime(path2, &ut) == 0, "utime");
		CHECK_MSG(write(p[1], "z", 1) == 1, "write");
		CHECK_MSG(k_splice(p[0], NULL, o, NULL, 1, 0) == 1, "splice");
		CHECK_MSG(fstat(o, &st) == 0 && st.st_mtime > 1000000000 + 3600, "%s: mtime %ld", fc->dir, (long)st.st_mtime);
		/* sendfile file to file, the input's own position. */
		int t = open(path, O_RDONLY);
		long long off64 = 0;
		CHECK_MSG(k_sendfile64(o, t, &off64, 10000) == 10000 && off64 == 10000, "%s: sendfile", fc->dir);
		CHECK_MSG(pread(o, got, 10000, 6001) == 10000 && check_pattern(got, 10000, 0) < 0, "%s: sendfile bytes",
			fc->dir);
		close(t);
		close(o);
	} else {
		int o = open(path2, O_RDWR);
		CHECK_MSG(write(p[1], "abc", 3) == 3, "write");
		CHECK_MSG(k_splice(p[0], NULL, o, NULL, 3, 0) == -EINVAL, "%s: no splice write", fc->dir);
		int t = open(path, O_RDONLY);
		CHECK_MSG(sendfile(o, t, NULL, 10) == -1 && errno == EINVAL, "%s: sendfile needs a splice write", fc->dir);
		CHECK_MSG(read(p[0], got, 3) == 3, "drain");
		close(t);
		close(o);
	}
	/* sendfile into a pipe reads the cache straight into it. */
	long long off64 = 9990;
	CHECK_MSG(k_sendfile64(p[1], f, &off64, 100) == 10 && off64 == 10000, "%s: sendfile to a pipe", fc->dir);
	CHECK_MSG(read_full(p[0], got, 10) == 10 && check_pattern(got, 10, 9990) < 0, "%s: its bytes", fc->dir);
	close(p[0]);
	close(p[1]);
	close(f);
	unlink(path);
	unlink(path2);
}

static void test_files_on_tmpfs_ramfs_ext3_and_fat(void)
{
	static const struct fs_case cases[] = {
		{ "/tmp", 1 }, { "/mnt/ram", 1 }, { "/mnt/ext3", 1 }, { "/mnt/fat", 0 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		file_cases(&cases[i]);
}

static void test_block_device_reads_through_its_cache(void)
{
	int d = open("/dev/hdb", O_RDONLY);
	CHECK_MSG(d >= 0, "open /dev/hdb %d", errno);
	int p[2];
	CHECK_MSG(pipe(p) == 0, "pipe");
	static unsigned char a[8192], b[8192];
	CHECK_MSG(pread(d, a, sizeof(a), 4096) == sizeof(a), "pread");
	loff_t off = 4096;
	CHECK_MSG(k_splice(d, &off, p[1], NULL, sizeof(b), 0) == sizeof(b), "splice from the device");
	CHECK_MSG(read_full(p[0], b, sizeof(b)) == sizeof(b) && !memcmp(a, b, sizeof(a)), "same bytes");
	/* The boot sector's signature. */
	off = 510;
	CHECK_MSG(k_splice(d, &off, p[1], NULL, 2, 0) == 2 && read(p[0], b, 2) == 2 && b[0] == 0x55 && b[1] == 0xaa,
		"boot signature");
	close(d);
	close(p[0]);
	close(p[1]);
}

/* A hole in a tmpfs file reads as zeros through a splice. */
static void test_sparse_tmpfs_file_reads_zeros(void)
{
	int f = open("/tmp/sparse", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK_MSG(f >= 0 && pwrite(f, "end", 3, 3 * PG) == 3, "sparse file");
	int p[2];
	CHECK_MSG(pipe(p) == 0, "pipe");
	loff_t off = 0;
	CHECK_MSG(k_splice(f, &off, p[1], NULL, 3 * PG + 3, 0) == 3 * PG + 3, "splice");
	static unsigned char r[3 * PG + 3];
	CHECK_MSG(read_full(p[0], r, sizeof(r)) == sizeof(r), "read");
	int zeros = 1;
	for (int i = 0; i < 3 * PG; i++)
		zeros &= r[i] == 0;
	CHECK_MSG(zeros && !memcmp(r + 3 * PG, "end", 3), "zeros then the tail");
	close(p[0]);
	close(p[1]);
	close(f);
	unlink("/tmp/sparse");
}

/* A splice into an O_SYNC file returns only once its data is on the disk:
 * the blocks FIBMAP names hold the bytes when the device is read past its
 * cache (O_DIRECT).  Without O_SYNC they would still be dirty in the
 * file's cache, the blocks on the disk as mkfs left them. */
static void test_o_sync_splice_write_is_on_the_disk_when_it_returns(void)
{
	static unsigned char data[3 * PG];
	static unsigned char blk[PG] __attribute__((aligned(PG)));
	fill_pattern(data, sizeof(data), 77);
	int f = open("/mnt/ext3/osync", O_RDWR | O_CREAT | O_TRUNC | O_SYNC, 0644);
	int p[2];
	CHECK_MSG(f >= 0 && pipe(p) == 0, "setup %d", errno);
	CHECK_MSG(write(p[1], data, sizeof(data)) == (ssize_t)sizeof(data), "into the pipe");
	CHECK_MSG(k_splice(p[0], NULL, f, NULL, sizeof(data), 0) == (long)sizeof(data), "splice");
	int d = open("/dev/hda", O_RDONLY | O_DIRECT);
	int bs = 0;
	CHECK_MSG(d >= 0 && ioctl(f, K_FIGETBSZ, &bs) == 0 && bs > 0 && bs <= PG, "device %d, block size %d", errno, bs);
	for (int i = 0; d >= 0 && bs > 0 && bs <= PG && i < (int)sizeof(data) / bs; i++) {
		int b = i;
		CHECK_MSG(ioctl(f, K_FIBMAP, &b) == 0 && b > 0, "block %d: %d", i, b);
		CHECK_MSG(pread(d, blk, (size_t)bs, (off_t)b * bs) == bs, "read block %d", b);
		CHECK_MSG(!memcmp(blk, data + i * bs, (size_t)bs), "block %d (disk %d) holds the data", i, b);
	}
	close(d);
	close(f);
	close(p[0]);
	close(p[1]);
	unlink("/mnt/ext3/osync");
}

/* FIBMAP of a negative block number is refused with EINVAL on ext3 and
 * FAT, the caller's number left as it was.  It used to reach ext3's block
 * map as an index past 2^31: each call logged "ext3_block_to_path: block
 * < 0" (stress-ng's file-ioctl stressor, one call per operation, logged
 * 25,000 of them in a 2 s run). */
static int kernel_reports(const char* what);

static void test_fibmap_of_a_negative_block_logged_an_ext3_warning_per_call(void)
{
	static const char* const files[] = { "/mnt/ext3/fibmap", "/mnt/fat/FIBMAP" };
	static const int bad[] = { -1, -2, INT_MIN };
	static unsigned char data[2 * PG];
	fill_pattern(data, sizeof(data), 5);
	klogctl(5, NULL, 0);   /* the log cleared */
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		int f = open(files[i], O_RDWR | O_CREAT | O_TRUNC, 0644);
		CHECK_MSG(f >= 0 && write(f, data, sizeof(data)) == (ssize_t)sizeof(data) && fsync(f) == 0,
			"%s: set-up %d", files[i], errno);
		for (unsigned k = 0; f >= 0 && k < sizeof(bad) / sizeof(bad[0]); k++) {
			int b = bad[k];
			errno = 0;
			int r = ioctl(f, K_FIBMAP, &b);
			CHECK_MSG(r == -1 && errno == EINVAL && b == bad[k], "%s: FIBMAP %d: %d errno %d, block %d",
				files[i], bad[k], r, errno, b);
		}
		int b = 0;
		CHECK_MSG(f >= 0 && ioctl(f, K_FIBMAP, &b) == 0 && b > 0, "%s: FIBMAP 0: block %d errno %d", files[i], b, errno);
		close(f);
		unlink(files[i]);
	}
	int n = kernel_reports("block < 0");
	CHECK_MSG(n == 0, "the kernel log has %d block-map warnings", n);
}

/* ------------------------------------------------------------ sockets */

static int tcp_pair(int* c, int* s)
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = lo_addr(0);
	if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof(a)) || listen(l, 1))
		return -1;
	socklen_t len = sizeof(a);
	getsockname(l, (struct sockaddr*)&a, &len);
	*c = socket(AF_INET, SOCK_STREAM, 0);
	if (connect(*c, (struct sockaddr*)&a, sizeof(a)))
		return -1;
	*s = accept(l, NULL, NULL);
	close(l);
	return *s < 0 ? -1 : 0;
}

/* file -> pipe -> TCP socket, and TCP socket -> pipe -> file, 1 MiB each way. */
static void test_sockets_tcp_both_ways_and_unix(void)
{
	enum { TOTAL = 1 << 20 };
	int c = -1, s = -1;
	CHECK_MSG(tcp_pair(&c, &s) == 0, "tcp pair %d", errno);
	int f = make_file("/tmp/sock_src", 262144);
	int p[2], q[2];
	CHECK_MSG(pipe(p) == 0 && pipe(q) == 0, "pipes");
	pid_t pid = fork();
	if (pid == 0) {
		/* Sender: four passes over the file into the socket. */
		long sent = 0;
		for (int pass = 0; pass < 4; pass++) {
			loff_t off = 0;
			while (off < 262144) {
				long n = k_splice(f, &off, p[1], NULL, 262144 - off, 0);
				if (n <= 0)
					_exit(10);
				while (n > 0) {
					long m = k_splice(p[0], NULL, c, NULL, n, K_SPLICE_F_MORE);
					if (m <= 0)
						_exit(11);
					n -= m;
					sent += m;
				}
			}
		}
		_exit(sent == TOTAL ? 0 : 12);
	}
	/* Receiver: the socket into a pipe, the pipe into a file.  It asks for
	 * more than the pipe holds: the splice stops at a full pipe (it used
	 * to wait there for its own caller, the pipe's only reader). */
	int o = open("/tmp/sock_dst", O_RDWR | O_CREAT | O_TRUNC, 0644);
	long got = 0;
	while (got < TOTAL) {
		long n = k_splice(s, NULL, q[1], NULL, TOTAL - got, 0);
		if (n <= 0) {
			CHECK_MSG(0, "tcp splice read %ld after %ld", n, got);
			break;
		}
		while (n > 0) {
			long m = k_splice(q[0], NULL, o, NULL, n, 0);
			if (m <= 0) {
				CHECK_MSG(0, "pipe to file %ld", m);
				n = 0;
				got = TOTAL;
				break;
			}
			n -= m;
			got += m;
		}
	}
	int status;
	CHECK_MSG(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "sender %x", status);
	static unsigned char r[262144];
	int same = 1;
	for (int pass = 0; pass < 4; pass++) {
		same &= pread(o, r, sizeof(r), pass * 262144) == (ssize_t)sizeof(r) && check_pattern(r, sizeof(r), 0) < 0;
	}
	CHECK_MSG(same, "1 MiB through TCP by splice");
	/* Empty receive queue, nonblocking; an offset on the socket side. */
	CHECK_MSG(k_splice(s, NULL, q[1], NULL, 100, K_SPLICE_F_NONBLOCK) == -EAGAIN, "empty socket");
	loff_t off = 0;
	CHECK_MSG(k_splice(s, &off, q[1], NULL, 100, 0) == -EINVAL, "offset on a socket");
	/* The peer closes: end of data. */
	close(c);
	CHECK_MSG(k_splice(s, NULL, q[1], NULL, 100, 0) == 0, "closed peer: 0");
	/* sendfile to a socket whose peer is gone fails part way; the next
	 * sendfile carries only its own bytes (the internal pipe was emptied). */
	signal(SIGPIPE, SIG_IGN);
	long r1 = 0;
	for (int i = 0; i < 50 && r1 >= 0; i++)
		r1 = sendfile(s, f, &(off_t){ 0 }, 262144);
	CHECK_MSG(r1 < 0 && errno == EPIPE, "sendfile to a closed peer %ld %d", r1, errno);
	signal(SIGPIPE, SIG_DFL);
	ftruncate(o, 0);
	lseek(o, 0, SEEK_SET);
	off_t so = 1000;
	CHECK_MSG(sendfile(o, f, &so, 3000) == 3000, "sendfile after the failure");
	CHECK_MSG(pread(o, r, 5000, 0) == 3000 && check_pattern(r, 3000, 1000) < 0, "no stale bytes before them");
	close(s);

	/* Unix stream sockets take splice writes (sendpage as a message) but have no splice read. */
	int u[2];
	CHECK_MSG(socketpair(AF_UNIX, SOCK_STREAM, 0, u) == 0, "socketpair");
	off = 0;
	CHECK_MSG(k_splice(f, &off, p[1], NULL, 5000, 0) == 5000, "fill");
	CHECK_MSG(k_splice(p[0], NULL, u[0], NULL, 5000, 0) == 5000, "pipe to unix socket");
	CHECK_MSG(read_full(u[1], r, 5000) == 5000 && check_pattern(r, 5000, 0) < 0, "unix bytes");
	CHECK_MSG(k_splice(u[1], NULL, q[1], NULL, 10, 0) == -EINVAL, "unix socket has no splice read");
	close(u[0]);
	close(u[1]);
	close(o);
	close(f);
	for (int i = 0; i < 2; i++) {
		close(p[i]);
		close(q[i]);
	}
	unlink("/tmp/sock_src");
	unlink("/tmp/sock_dst");
}

/* A splice from a TCP socket asking for more than the pipe holds, with
 * more than that queued: it returns what fitted.  It waited for room in
 * the pipe whose only reader was its own caller, for ever. */
static void test_splice_from_tcp_waited_for_its_own_full_pipe(void)
{
	int c = -1, s = -1, p[2];
	CHECK_MSG(tcp_pair(&c, &s) == 0 && pipe(p) == 0, "setup");
	static unsigned char data[200000];
	fill_pattern(data, sizeof(data), 3);
	nonblock(c);
	size_t sent = 0;
	while (sent < sizeof(data)) {
		ssize_t w = write(c, data + sent, sizeof(data) - sent);
		if (w <= 0)
			break;
		sent += (size_t)w;
	}
	CHECK_MSG(sent > 16 * PG, "queued %zu", sent);
	usleep(100000);
	alarm(20);
	long n = k_splice(s, NULL, p[1], NULL, sent, 0);
	alarm(0);
	CHECK_MSG(n > 0 && n <= 16 * 4096 * 4, "spliced %ld of %zu", n, sent);
	static unsigned char got[16 * 4096 * 4];
	CHECK_MSG(n > 0 && read_full(p[0], got, (size_t)n) == (size_t)n && check_pattern(got, (size_t)n, 3) < 0, "bytes");
	close(c);
	close(s);
	close(p[0]);
	close(p[1]);
}

/* A TcpExt counter of /proc/net/netstat, -1 when missing. */
static long tcp_ext(const char* name)
{
	static char text[8192];
	int fd = open("/proc/net/netstat", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read_full(fd, text, sizeof(text) - 1);
	close(fd);
	text[n] = 0;
	char* names = strstr(text, "TcpExt: ");
	char* values = names ? strstr(names + 1, "TcpExt: ") : NULL;
	if (!values)
		return -1;
	char* nl = strchr(names, '\n');
	if (nl)
		*nl = 0;
	long v = -1;
	char *sn, *sv;
	char* a = strtok_r(names + 8, " ", &sn);
	char* b = strtok_r(values + 8, " \n", &sv);
	while (a && b) {
		if (!strcmp(a, name)) {
			v = atol(b);
			break;
		}
		a = strtok_r(NULL, " ", &sn);
		b = strtok_r(NULL, " \n", &sv);
	}
	return v;
}

/* A TCP splice hands its pieces to the pipe with the sock unlocked.  Here
 * a full pipe keeps the reader asleep there while tiny segments pile up
 * past a small receive buffer, so pruning merges the queue, the buffer
 * the reader is in among it.  The stream must still arrive whole and in
 * order behind the pipe's earlier contents.  (Merging behind the buffers
 * the reader had eaten hit a BUG under load: ktest tcp_rcv
 * test_read_sock_went_on_in_a_buffer_pruning_freed shows that exactly.) */
static void test_tcp_splice_asleep_on_a_full_pipe_while_the_queue_is_merged(void)
{
	int c = -1, s = -1, p[2];
	CHECK_MSG(tcp_pair(&c, &s) == 0 && pipe(p) == 0, "setup");
	int one = 1, small = 4096;
	CHECK_MSG(setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0, "nodelay");
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0, "rcvbuf");
	static unsigned char filler[16 * PG], data[20000], got[16 * PG + sizeof(data)];
	fill_pattern(filler, sizeof(filler), 11);
	for (int i = 0; i < 16; i++)
		CHECK_MSG(write(p[1], filler + i * PG, PG) == PG, "fill the pipe");
	fill_pattern(data, sizeof(data), 5);
	long collapsed = tcp_ext("TCPRcvCollapsed"), pruned = tcp_ext("PruneCalled");
	CHECK_MSG(write(c, data, 100) == 100, "first segment");
	usleep(50000);
	pid_t pid = fork();
	if (pid == 0) {
		/* Asleep in the first hand-over until the parent reads. */
		long n;
		while ((n = k_splice(s, NULL, p[1], NULL, sizeof(data), 0)) > 0)
			;
		_exit(n == 0 ? 0 : 1);
	}
	close(p[1]);
	usleep(200000);
	/* Segments of 1 to 8 bytes, far more buffer than payload. */
	nonblock(c);
	size_t sent = 100;
	while (sent < sizeof(data)) {
		size_t n = 1 + next_rand() % 8;
		if (n > sizeof(data) - sent)
			n = sizeof(data) - sent;
		ssize_t w = write(c, data + sent, n);
		if (w <= 0)
			break;
		sent += (size_t)w;
	}
	collapsed = tcp_ext("TCPRcvCollapsed") - collapsed;
	pruned = tcp_ext("PruneCalled") - pruned;
	printf("tcp_splice_asleep_on_a_full_pipe_while_the_queue_is_merged: %zu bytes sent, %ld prunes, %ld merged\n",
		sent, pruned, collapsed);
	CHECK_MSG(collapsed > 0, "the queue was merged");
	shutdown(c, SHUT_WR);
	size_t have = read_full(p[0], got, sizeof(got));
	int st = -1;
	CHECK_MSG(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0, "reader status %#x", st);
	CHECK_MSG(have == 16 * PG + sent, "%zu bytes after the pipe's %d, of %zu sent", have - 16 * PG, 16 * PG, sent);
	CHECK_MSG(check_pattern(got, 16 * PG, 11) < 0, "the pipe's own bytes first");
	CHECK_MSG(have < 16 * PG || check_pattern(got + 16 * PG, have - 16 * PG, 5) < 0, "then the stream in order");
	close(c);
	close(s);
	close(p[0]);
}

/* ------------------------------------------------------------ a failed page */

/* How often the kernel log says `what` since the last call (the log is
 * cleared after reading). */
static int kernel_reports(const char* what)
{
	static char log[32768];
	int n = klogctl(3, log, sizeof(log) - 1);
	klogctl(5, NULL, 0);
	if (n < 0)
		return -1;
	log[n] = 0;
	int c = 0;
	for (const char* q = log; (q = strstr(q, what)); q += strlen(what))
		c++;
	return c;
}

/* /dev/hdc holds DAMAGED.BIN, 24 pages of the pattern whose cluster chain
 * (a page per cluster) runs into a free cluster after its sixth page.  A
 * splice read queued every page of the call before the first failure
 * surfaced, each failed page's mapping reported on the way, and sendfile
 * then read the failed page again: busybox cat (sendfile, then read)
 * filled the log ring with the same reports.  Now a call stops at the
 * first page whose read failed: the six good pages, then -EIO, each
 * failure said once per call.  Without read-ahead the counts are exact;
 * with it each of the 18 bad pages is reported at most once. */
static void test_splice_read_queued_pages_past_a_failed_one(void)
{
	enum { GOOD = 6, PAGES = 24 };
	static const struct {
		const char* name;
		int advice;
		int to_pipe;   /* splice into a pipe, else sendfile to a file */
	} cases[] = {
		{ "sendfile, no read-ahead", POSIX_FADV_RANDOM, 0 },
		{ "sendfile, read-ahead", POSIX_FADV_NORMAL, 0 },
		{ "splice, no read-ahead", POSIX_FADV_RANDOM, 1 },
		{ "splice, read-ahead", POSIX_FADV_NORMAL, 1 },
	};
	static const char report[] = "invalid cluster chain";
	static unsigned char got[PAGES * PG];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char* name = cases[i].name;
		/* A fresh mount each time: nothing of the file in the cache. */
		int m = mount("/dev/hdc", "/mnt/broken", "vfat", MS_RDONLY, NULL);
		CHECK_MSG(m == 0, "%s: mount %d", name, errno);
		if (m)
			return;
		kernel_reports(report);
		int f = open("/mnt/broken/damaged.bin", O_RDONLY);
		CHECK_MSG(f >= 0, "%s: open %d", name, errno);
		CHECK_MSG(posix_fadvise(f, 0, 0, cases[i].advice) == 0, "%s: advice", name);
		int p[2] = { -1, -1 }, o = -1;
		long first, second;
		if (cases[i].to_pipe) {
			CHECK_MSG(pipe(p) == 0, "pipe");
			first = k_splice(f, NULL, p[1], NULL, 16 * PG, 0);
			CHECK_MSG(first < 0 || read_full(p[0], got, (size_t)first) == (size_t)first, "%s: drain", name);
		} else {
			o = open("/tmp/broken_copy", O_RDWR | O_CREAT | O_TRUNC, 0644);
			first = k_sendfile64(o, f, NULL, PAGES * PG);
			CHECK_MSG(first < 0 || pread(o, got, (size_t)first, 0) == first, "%s: read back", name);
		}
		int r1 = kernel_reports(report);
		CHECK_MSG(first == GOOD * PG, "%s: the pages before the failed one: %ld", name, first);
		CHECK_MSG(first <= 0 || check_pattern(got, (size_t)first, 0) < 0, "%s: their bytes", name);
		CHECK_MSG(lseek(f, 0, SEEK_CUR) == GOOD * PG, "%s: position %lld", name, (long long)lseek(f, 0, SEEK_CUR));
		/* The next call starts on the failed page: its error, said once more. */
		second = cases[i].to_pipe ? k_splice(f, NULL, p[1], NULL, 16 * PG, 0) : k_sendfile64(o, f, NULL, PAGES * PG);
		int r2 = kernel_reports(report);
		CHECK_MSG(second == -EIO, "%s: then the error: %ld", name, second);
		char c;
		CHECK_MSG(read(f, &c, 1) == -1 && errno == EIO, "%s: read fails there too", name);
		int r3 = kernel_reports(report);
		printf("%s: reports %d, %d, %d\n", name, r1, r2, r3);
		if (cases[i].advice == POSIX_FADV_RANDOM) {
			CHECK_MSG(r1 == 1 && r2 == 1 && r3 == 1, "%s: reports %d, %d, %d: once per call", name, r1, r2, r3);
		} else {
			CHECK_MSG(r1 >= 1 && r2 >= 1 && r1 + r2 <= PAGES - GOOD + 1, "%s: reports %d, %d: at most once per page",
				name, r1, r2);
			CHECK_MSG(r3 >= 1, "%s: read's report %d", name, r3);
		}
		close(f);
		if (o >= 0)
			close(o);
		if (p[0] >= 0) {
			close(p[0]);
			close(p[1]);
		}
		unlink("/tmp/broken_copy");
		CHECK_MSG(umount("/mnt/broken") == 0, "%s: umount %d", name, errno);
	}
}

/* ------------------------------------------------------------ round trip */

/* Random writes land in a file by splice at random offsets, random reads
 * come back by splice (through a tee copy as well), and the file equals
 * the copy in memory at the end, on each writable filesystem. */
static void round_trip(const char* dir)
{
	enum { MAX = 400000 };
	static unsigned char ref[MAX], tmp[70000], got[70000], teed[70000];
	char path[96];
	snprintf(path, sizeof(path), "%s/round", dir);
	int f = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK_MSG(f >= 0, "%s: open", dir);
	memset(ref, 0, sizeof(ref));
	size_t size = 0;
	int p[2], q[2];
	CHECK_MSG(pipe(p) == 0 && pipe(q) == 0, "pipes");
	for (int op = 0; op < 60; op++) {
		size_t len = 1 + next_rand() % 60000, at = next_rand() % (MAX - len);
		for (size_t i = 0; i < len; i++)
			tmp[i] = (unsigned char)next_rand();
		/* In by vmsplice or write, out to the file by splice. */
		size_t in = 0;
		while (in < len) {
			size_t n = len - in;
			if (n > 16 * PG - PG)
				n = 16 * PG - PG;
			ssize_t w = (op & 1) ? k_vmsplice(p[1], &(struct iovec){ tmp + in, n }, 1, 0) : write(p[1], tmp + in, n);
			CHECK_MSG(w > 0, "%s: into the pipe %zd", dir, w);
			if (w <= 0)
				goto out;
			loff_t off = at + in;
			size_t left = (size_t)w;
			while (left) {
				long m = k_splice(p[0], NULL, f, &off, left, 0);
				CHECK_MSG(m > 0, "%s: pipe to file %ld", dir, m);
				if (m <= 0)
					goto out;
				left -= (size_t)m;
			}
			in += (size_t)w;
		}
		memcpy(ref + at, tmp, len);
		if (at + len > size)
			size = at + len;
		/* Back out of the file from a random place, and a tee copy of it. */
		size_t rlen = 1 + next_rand() % 60000, rat = next_rand() % (size + 1000);
		size_t want = rat >= size ? 0 : (size - rat < rlen ? size - rat : rlen);
		size_t have = 0;
		loff_t off = rat;
		while (have < want) {
			long n = k_splice(f, &off, p[1], NULL, want - have, 0);
			CHECK_MSG(n > 0, "%s: file to pipe %ld", dir, n);
			if (n <= 0)
				goto out;
			long t = k_tee(p[0], q[1], n, 0);
			CHECK_MSG(t == n, "%s: tee %ld of %ld", dir, t, n);
			CHECK_MSG(read_full(p[0], got + have, n) == (size_t)n, "read");
			CHECK_MSG(read_full(q[0], teed + have, n) == (size_t)n, "read tee");
			have += (size_t)n;
		}
		CHECK_MSG(!memcmp(got, ref + rat, want) && !memcmp(teed, ref + rat, want), "%s: op %d: %zu bytes at %zu differ",
			dir, op, want, rat);
		CHECK_MSG(k_splice(f, &(loff_t){ (loff_t)size }, p[1], NULL, 10, 0) == 0, "%s: at the end", dir);
	}
	{
		static unsigned char all[MAX];
		CHECK_MSG(pread(f, all, MAX, 0) == (ssize_t)size && !memcmp(all, ref, size), "%s: whole file", dir);
	}
out:
	for (int i = 0; i < 2; i++) {
		close(p[i]);
		close(q[i]);
	}
	close(f);
	unlink(path);
}

static void test_seeded_round_trip(void)
{
	round_trip("/tmp");
	round_trip("/mnt/ram");
	round_trip("/mnt/ext3");
}

static void mount_all(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/tmp", 01777);
	CHECK_MSG(mount("tmpfs", "/tmp", "tmpfs", 0, NULL) == 0, "tmpfs %d", errno);
	mkdir("/mnt", 0755);
	mkdir("/mnt/ram", 0755);
	mkdir("/mnt/ext3", 0755);
	mkdir("/mnt/fat", 0755);
	mkdir("/mnt/broken", 0755);
	CHECK_MSG(mount("ramfs", "/mnt/ram", "ramfs", 0, NULL) == 0, "ramfs %d", errno);
	mknod("/dev/hda", S_IFBLK | 0600, makedev(3, 0));
	mknod("/dev/hdb", S_IFBLK | 0600, makedev(3, 64));
	mknod("/dev/hdc", S_IFBLK | 0600, makedev(22, 0));
	CHECK_MSG(mount("/dev/hda", "/mnt/ext3", "ext3", 0, NULL) == 0, "ext3 %d", errno);
	CHECK_MSG(mount("/dev/hdb", "/mnt/fat", "vfat", 0, NULL) == 0, "vfat %d", errno);
}

int main(int argc, char** argv)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	rng = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 0) : (uint32_t)ts.tv_nsec ^ (uint32_t)ts.tv_sec << 20;
	if (!rng)
		rng = 1;
	printf("l_splice: seed %u\n", rng);
	mkdir("/dev", 0755);
	mount_all();
	lo_up();
	RUN(argument_and_descriptor_errors);
	RUN(tee_leaves_the_input_and_vmsplice_takes_16_pages);
	RUN(files_on_tmpfs_ramfs_ext3_and_fat);
	RUN(block_device_reads_through_its_cache);
	RUN(sparse_tmpfs_file_reads_zeros);
	RUN(o_sync_splice_write_is_on_the_disk_when_it_returns);
	RUN(fibmap_of_a_negative_block_logged_an_ext3_warning_per_call);
	RUN(sockets_tcp_both_ways_and_unix);
	RUN(splice_from_tcp_waited_for_its_own_full_pipe);
	RUN(tcp_splice_asleep_on_a_full_pipe_while_the_queue_is_merged);
	RUN(splice_read_queued_pages_past_a_failed_one);
	RUN(seeded_round_trip);
	CHECK_MSG(umount("/mnt/ext3") == 0, "umount ext3 %d", errno);
	CHECK_MSG(umount("/mnt/fat") == 0, "umount fat %d", errno);
	sync();
	printf("l_splice: %d failures\n", failures);
	return failures ? 1 : 0;
}
