/* NFS file data cases that need one open file across several steps or
 * calls busybox does not make (run by tests/user/net/nfs_io.sh against
 * ganesha):
 *   restart MNT FILE     writes 128 KiB, fstat (data out unstably, no
 *                        COMMIT), asks the host to restart ganesha, fsync:
 *                        the changed verifier makes the pages go again;
 *   osync MNT FILE       O_SYNC writes go FILE_SYNC: no COMMIT;
 *   mmap MNT FILE        MAP_SHARED stores and msync;
 *   direct-read MNT FILE 10000 bytes at buffer offset 100 (counts the READs);
 *   direct-write MNT FILE N [W C]  N bytes of "src" with O_DIRECT (counts
 *                        WRITE and COMMIT: W and C when given);
 *   access MNT FILE      opens again ask no ACCESS (the access cache), another
 *                        user's open asks;
 *   read-fails MNT FILE E    reading the file fails with errno E;
 *   fails MNT NAME OP E  lstat, readlink or listing (OP stat, readlink, list)
 *                        fails with errno E;
 *   write-fails MNT FILE N E N bytes written, then fsync fails with errno E;
 *   append-direct MNT FILE   O_APPEND|O_DIRECT is refused;
 *   aio-read MNT FILE    an asynchronous direct read returns by its event;
 *   enospc MNT FILE      10 MiB into an 8 MiB export: -ENOSPC reported, once.
 *   symlink-fails MNT NAME N E  a link with an N-byte target fails with errno E;
 *   lock-range MNT FILE START E  F_SETLK of [START, end of file) gives errno E
 *                        (0: granted, then unlocked);
 *   unlock-sync MNT FILE MARKER  under a lock of the whole file, a MAP_SHARED
 *                        store into its first page; the unlock, then a
 *                        direct read of MARKER (a READ the host sees after
 *                        the unlock's WRITE and COMMIT);
 *   reval-sync MNT FILE  a read fills the cache, a MAP_SHARED store changes
 *                        the first page, then a read (on a mount where the
 *                        cache is found stale) gives the stored bytes back
 *                        (the host sees WRITE and COMMIT before the READ);
 *   exclusive MNT NAME OLD  an O_CREAT|O_EXCL open of the missing NAME sends
 *                        no LOOKUP and one CREATE (whose exclusive mode
 *                        refuses a name that exists); another such open of
 *                        NAME, and one of OLD (a name of the export this
 *                        mount has not looked up), fail with EEXIST; mkdir
 *                        and symlink of new names send no LOOKUP either,
 *                        mkdir of OLD fails with EEXIST, and O_CREAT
 *                        through a dangling link makes its target;
 *   seekdir MNT DIR      a listing read in part and sought back to 0 (by
 *                        lseek and by rewinddir) gives the whole listing
 *                        again, entry for entry as a fresh open does; a
 *                        telldir position found again by seekdir;
 *   binary-mount MNT EXPORT  mounts EXPORT of 10.0.3.1 on MNT with a binary
 *                        mount record (version 6, NFSv3 over UDP, nolock)
 *                        carrying the root handle the host's probe got
 *                        from ganesha's MOUNT service (control "roothandle");
 *   pressure MNT FILE MIB  MIB MiB of a pattern the host can rebuild
 *                        (pattern_block), written and fsynced while a child
 *                        samples /proc/meminfo: the pages under NFS
 *                        write-back never pass nfs_congestion_kb by more
 *                        than the one page that makes the volume congested.
 * Counts come from the mount's lines in /proc/self/mountstats; every
 * result is printed as "nfs_io_tool: ..." and a failure exits 1. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include "meminfo.h"
#include <time.h>
#include <unistd.h>

static const char* mnt;
static int failures;
#include "../check.h"

/* The mount's block of /proc/self/mountstats (to the end of the file), or
 * NULL. */
static char* mount_block(void)
{
	static char buf[65536];
	int fd = open("/proc/self/mountstats", O_RDONLY);
	if (fd < 0)
		return NULL;
	size_t n = 0;
	ssize_t r;
	while (n < sizeof(buf) - 1 && (r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += (size_t)r;
	close(fd);
	buf[n] = 0;
	char want[256];
	snprintf(want, sizeof(want), "mounted on %s ", mnt);
	return strstr(buf, want);
}

/* The first number (calls) of an operation's line in the mount's block. */
static long opcount(const char* op)
{
	char* p = mount_block();
	if (!p)
		return -1;
	char* end = strstr(p + 1, "\ndevice ");
	char key[64];
	snprintf(key, sizeof(key), " %s: ", op);
	char* q = strstr(p, key);
	if (!q || (end && q > end))
		return -1;
	return strtol(q + strlen(key), NULL, 10);
}

/* Event counter n of the mount's "events:" line. */
static long event_count(int n)
{
	char* p = mount_block();
	char* q = p ? strstr(p, "events:") : NULL;
	if (!q)
		return -1;
	q += strlen("events:");
	long v = -1;
	for (int i = 0; i <= n; i++)
		v = strtol(q, &q, 10);
	return v;
}

static int ctl(const char* req)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_port = htons(7777) };
	inet_pton(AF_INET, "10.0.3.1", &a.sin_addr);
	if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof(a)) < 0)
		return -1;
	if (write(s, req, strlen(req)) < 0)
		return -1;
	char reply[16] = { 0 };
	ssize_t n = read(s, reply, sizeof(reply) - 1);
	close(s);
	return n > 0 && !strncmp(reply, "done", 4) ? 0 : -1;
}

static char* path_of(const char* name)
{
	static char p[512];
	snprintf(p, sizeof(p), "%s/%s", mnt, name);
	return p;
}

static void* aligned(size_t n)
{
	void* p = NULL;
	if (posix_memalign(&p, 4096, n))
		return NULL;
	return p;
}

static int read_src(char* dst, size_t n)
{
	int fd = open(path_of("src"), O_RDONLY);
	if (fd < 0)
		return -1;
	size_t got = 0;
	ssize_t r;
	while (got < n && (r = read(fd, dst + got, n - got)) > 0)
		got += (size_t)r;
	close(fd);
	return got == n ? 0 : -1;
}

static void restart(const char* name)
{
	static char data[32768];
	memset(data, 'x', sizeof(data));
	int fd = open(path_of(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK_ERRNO(fd >= 0);
	for (int i = 0; i < 4; i++)
		CHECK_ERRNO(write(fd, data, sizeof(data)) == (ssize_t)sizeof(data));
	long w0 = opcount("WRITE"), c0 = opcount("COMMIT");
	struct stat st;
	CHECK_ERRNO(fstat(fd, &st) == 0 && st.st_size == 131072);
	long w1 = opcount("WRITE"), c1 = opcount("COMMIT");
	CHECK_ERRNO(ctl("restart\n") == 0);
	CHECK_ERRNO(fsync(fd) == 0);
	long w2 = opcount("WRITE"), c2 = opcount("COMMIT");
	CHECK_ERRNO(close(fd) == 0);
	printf("nfs_io_tool: restart: %ld WRITE %ld COMMIT before, %ld WRITE %ld COMMIT after\n", w1 - w0, c1 - c0,
		w2 - w1, c2 - c1);
	CHECK_ERRNO(w1 - w0 == 4 && c1 - c0 == 0);
	CHECK_ERRNO(w2 - w1 >= 4 && c2 - c1 >= 2);
	printf("nfs-fill: %s x 131072\n", name);
}

static void osync(const char* name)
{
	static char data[1000];
	memset(data, 'o', sizeof(data));
	int fd = open(path_of(name), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0644);
	CHECK_ERRNO(fd >= 0);
	long w0 = opcount("WRITE"), c0 = opcount("COMMIT");
	for (int i = 0; i < 4; i++)
		CHECK_ERRNO(write(fd, data, sizeof(data)) == (ssize_t)sizeof(data));
	long w1 = opcount("WRITE"), c1 = opcount("COMMIT");
	CHECK_ERRNO(close(fd) == 0);
	long c2 = opcount("COMMIT");
	printf("nfs_io_tool: osync: %ld WRITE %ld COMMIT\n", w1 - w0, c2 - c0);
	CHECK_ERRNO(w1 - w0 == 4 && c1 - c0 == 0 && c2 - c0 == 0);
	printf("nfs-fill: %s o 4000\n", name);
}

static void map_shared(const char* name)
{
	int fd = open(path_of(name), O_RDWR);
	CHECK_ERRNO(fd >= 0);
	struct stat st;
	CHECK_ERRNO(fstat(fd, &st) == 0);
	char* m = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_ERRNO(m != MAP_FAILED);
	if (m == MAP_FAILED)
		return;
	static const long offs[] = { 1, 4093, 8192, 9001, 12300 };
	for (unsigned i = 0; i < sizeof(offs) / sizeof(offs[0]); i++) {
		if (offs[i] + 6 > st.st_size)
			continue;
		memcpy(m + offs[i], "MAPPED", 6);
		printf("nfs-at: %s %ld MAPPED\n", name, offs[i]);
	}
	CHECK_ERRNO(msync(m, (size_t)st.st_size, MS_SYNC) == 0);
	CHECK_ERRNO(munmap(m, (size_t)st.st_size) == 0);
	CHECK_ERRNO(close(fd) == 0);
	printf("nfs_io_tool: mmap %ld bytes\n", (long)st.st_size);
}

static void direct_read(const char* name)
{
	static char want[10000];
	CHECK_ERRNO(read_src(want, sizeof(want)) == 0);
	char* buf = aligned(16384);
	int fd = open(path_of(name), O_RDONLY | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	long r0 = opcount("READ");
	CHECK_ERRNO(read(fd, buf + 100, 10000) == 10000);
	long r1 = opcount("READ");
	CHECK_ERRNO(memcmp(buf + 100, want, 10000) == 0);
	CHECK_ERRNO(close(fd) == 0);
	printf("nfs_io_tool: direct read: %ld READ\n", r1 - r0);
	CHECK_ERRNO(r1 - r0 == 3);
	free(buf);
}

static void direct_write(const char* name, size_t n, long want_w, long want_c)
{
	char* buf = aligned(n + 4096);
	CHECK_ERRNO(read_src(buf, n) == 0);
	int fd = open(path_of(name), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0644);
	CHECK_ERRNO(fd >= 0);
	long w0 = opcount("WRITE"), c0 = opcount("COMMIT");
	CHECK_ERRNO(write(fd, buf, n) == (ssize_t)n);
	long w1 = opcount("WRITE"), c1 = opcount("COMMIT");
	CHECK_ERRNO(close(fd) == 0);
	printf("nfs_io_tool: direct write %zu: %ld WRITE %ld COMMIT\n", n, w1 - w0, c1 - c0);
	if (want_w >= 0)
		CHECK_ERRNO(w1 - w0 == want_w && c1 - c0 == want_c);
	else if (n < 32768)
		CHECK_ERRNO(w1 - w0 == 1 && c1 - c0 == 0);
	else
		CHECK_ERRNO(w1 - w0 == (long)(n / 32768) && c1 - c0 == 1);
	printf("nfs-same: %s src 0 %zu\n", name, n);
	free(buf);
}

static void append_direct(const char* name)
{
	errno = 0;
	int fd = open(path_of(name), O_WRONLY | O_CREAT | O_APPEND | O_DIRECT, 0644);
	CHECK_ERRNO(fd == -1 && errno == EINVAL);
	printf("nfs_io_tool: O_APPEND|O_DIRECT: %d errno %d\n", fd, errno);
}

/* A write-back error (the export is full) is delivered by a later write,
 * fsync or close, and only once: the fsync after it succeeds. */
static void enospc(const char* name)
{
	static char data[65536];
	memset(data, 'e', sizeof(data));
	int fd = open(path_of(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK_ERRNO(fd >= 0);
	int seen = 0, other = 0;
	long i;
	for (i = 0; i < 160; i++) {   /* 10 MiB into 8 */
		errno = 0;
		if (write(fd, data, sizeof(data)) < 0) {
			if (errno == ENOSPC)
				seen++;
			else
				other++;
			break;
		}
	}
	errno = 0;
	int r1 = fsync(fd);
	int e1 = errno;
	if (r1 < 0 && e1 == ENOSPC)
		seen++;
	else if (r1 < 0)
		other++;
	errno = 0;
	int r2 = fsync(fd);
	int e2 = errno;
	errno = 0;
	int r3 = close(fd);
	int e3 = errno;
	printf("nfs_io_tool: enospc: %ld writes, fsync %d/%d, fsync %d/%d, close %d/%d\n", i, r1, e1, r2, e2, r3, e3);
	CHECK_ERRNO(seen >= 1 && other == 0);
	CHECK_ERRNO(r2 == 0 && r3 == 0);
	unlink(path_of(name));
}

static void access_cache(const char* name)
{
	int fd = open(path_of(name), O_RDONLY);
	CHECK_ERRNO(fd >= 0);
	close(fd);
	long a0 = opcount("ACCESS");
	for (int i = 0; i < 3; i++) {
		fd = open(path_of(name), O_RDONLY);
		CHECK_ERRNO(fd >= 0);
		close(fd);
	}
	long a1 = opcount("ACCESS");
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(2);
		_exit(open(path_of(name), O_RDONLY) >= 0 ? 0 : 1);
	}
	int st = 0;
	CHECK_ERRNO(waitpid(pid, &st, 0) == pid);
	long a2 = opcount("ACCESS");
	printf("nfs_io_tool: access: %ld ACCESS for 3 opens, %ld for another user's, status %d\n", a1 - a0, a2 - a1, st);
	CHECK_ERRNO(a1 == a0 && a2 > a1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

static void op_fails(const char* name, const char* op, int want)
{
	static char buf[8192];
	long r = 0;
	errno = 0;
	if (!strcmp(op, "stat")) {
		struct stat st;
		r = lstat(path_of(name), &st);
	} else if (!strcmp(op, "readlink")) {
		r = readlink(path_of(name), buf, sizeof(buf));
	} else {
		int fd = open(path_of(name), O_RDONLY | O_DIRECTORY);
		CHECK_ERRNO(fd >= 0);
		while ((r = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0)
			;
		int e = errno;
		close(fd);
		errno = e;
	}
	int e = errno;
	printf("nfs_io_tool: %s %s: %ld errno %d\n", op, name, r, e);
	CHECK_ERRNO(r == -1 && e == want);
}

/* One directory entry as getdents64 gave it. */
struct dent {
	unsigned long long ino;
	unsigned char type;
	char name[256];
};
struct linux_dirent64_rec {
	unsigned long long d_ino;
	long long d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

/* Entries from fd's current position, through getdents64 calls of
 * `chunk` bytes, into out (at most max): all of them when calls is 0,
 * else those of that many calls. */
static int list_from(int fd, struct dent* out, int max, size_t chunk, int calls)
{
	static char buf[16384];
	int n = 0;
	for (int c = 0; !calls || c < calls; c++) {
		long r = syscall(SYS_getdents64, fd, buf, chunk);
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		for (long off = 0; off < r;) {
			struct linux_dirent64_rec* d = (struct linux_dirent64_rec*)(buf + off);
			if (n < max) {
				out[n].ino = d->d_ino;
				out[n].type = d->d_type;
				snprintf(out[n].name, sizeof(out[n].name), "%s", d->d_name);
			}
			n++;
			off += d->d_reclen;
		}
	}
	return n;
}

/* The first entry where two listings differ, or -1. */
static int first_difference(const struct dent* a, int na, const struct dent* b, int nb)
{
	for (int i = 0; i < na && i < nb; i++)
		if (a[i].ino != b[i].ino || a[i].type != b[i].type || strcmp(a[i].name, b[i].name))
			return i;
	return na == nb ? -1 : (na < nb ? na : nb);
}

static void seek_restarts(const char* name)
{
	enum { MAX = 4096 };
	static struct dent whole[MAX], again[MAX];
	int fd = open(path_of(name), O_RDONLY | O_DIRECTORY);
	CHECK_ERRNO(fd >= 0);
	int n = list_from(fd, whole, MAX, 16384, 0);
	close(fd);
	CHECK_ERRNO(n > 2 && n <= MAX);
	/* Part of it in small calls (several replies' worth), then back to 0. */
	fd = open(path_of(name), O_RDONLY | O_DIRECTORY);
	int part = list_from(fd, again, MAX, 1024, 12);
	CHECK_ERRNO(part > 0 && part < n);
	CHECK_ERRNO(lseek(fd, 0, SEEK_SET) == 0);
	int m = list_from(fd, again, MAX, 4096, 0);
	int at = first_difference(whole, n, again, m);
	printf("nfs_io_tool: seekdir %s: %d entries, %d read, lseek 0 gives %d, first difference %d\n", name, n, part,
	       m, at);
	CHECK_ERRNO(at == -1);
	close(fd);
	/* The same through the C library's directory stream. */
	DIR* dir = opendir(path_of(name));
	CHECK_ERRNO(dir != NULL);
	if (!dir)
		return;
	int k = 0;
	struct dirent* e;
	while (k < n * 2 / 3 && (e = readdir(dir)))
		k++;
	long pos = telldir(dir);
	e = readdir(dir);
	char next[256] = "";
	if (e)
		snprintf(next, sizeof(next), "%s", e->d_name);
	rewinddir(dir);
	int same = 0, count = 0;
	while ((e = readdir(dir))) {
		if (count < n && e->d_ino == whole[count].ino && !strcmp(e->d_name, whole[count].name))
			same++;
		count++;
	}
	seekdir(dir, pos);
	e = readdir(dir);
	printf("nfs_io_tool: rewinddir %s after %d: %d entries, %d as before; seekdir to %d gives %s, want %s\n", name,
	       k, count, same, k, e ? e->d_name : "(end)", next);
	CHECK_ERRNO(count == n && same == n);
	CHECK_ERRNO(e && next[0] && !strcmp(e->d_name, next));
	closedir(dir);
}

/* The binary mount record as the kernel reads it (little-endian words). */
struct binary_mount_data {
	int version, fd;
	unsigned char old_root[32];
	int flags, rsize, wsize, timeo, retrans, acregmin, acregmax, acdirmin, acdirmax;
	struct sockaddr_in addr;
	char hostname[256];
	int namlen;
	unsigned bsize;
	unsigned short root_size;
	unsigned char root[64];
	int pseudoflavor;
	char context[257];
};
_Static_assert(offsetof(struct binary_mount_data, flags) == 40 && offsetof(struct binary_mount_data, addr) == 76 &&
	offsetof(struct binary_mount_data, hostname) == 92 && offsetof(struct binary_mount_data, namlen) == 348 &&
	offsetof(struct binary_mount_data, root_size) == 356 && offsetof(struct binary_mount_data, root) == 358 &&
	offsetof(struct binary_mount_data, pseudoflavor) == 424 && offsetof(struct binary_mount_data, context) == 428,
	"the binary mount record's layout");

static void binary_mount(const char* export)
{
	char req[300], reply[300] = { 0 };
	snprintf(req, sizeof(req), "roothandle %s\n", export);
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_port = htons(7777) };
	inet_pton(AF_INET, "10.0.3.1", &a.sin_addr);
	CHECK_ERRNO(s >= 0 && connect(s, (struct sockaddr*)&a, sizeof(a)) == 0);
	CHECK_ERRNO(write(s, req, strlen(req)) == (ssize_t)strlen(req));
	size_t got = 0;
	ssize_t r;
	while (got < sizeof(reply) - 1 && (r = read(s, reply + got, sizeof(reply) - 1 - got)) > 0)
		got += (size_t)r;
	close(s);
	static struct binary_mount_data d;
	char hex[160] = "";
	CHECK_ERRNO(sscanf(reply, "done %159s", hex) == 1);
	size_t n = strlen(hex) / 2;
	CHECK_ERRNO(n >= 1 && n <= sizeof(d.root));
	if (n < 1 || n > sizeof(d.root))
		return;
	for (size_t i = 0; i < n; i++)
		sscanf(hex + 2 * i, "%2hhx", &d.root[i]);
	d.version = 6;
	d.root_size = (unsigned short)n;
	d.flags = 0x80 | 0x200;    /* version 3, nolock; UDP without 0x40 */
	d.rsize = d.wsize = 32768;
	d.timeo = 11;
	d.retrans = 3;
	d.acregmin = 3, d.acregmax = 60, d.acdirmin = 30, d.acdirmax = 60;
	d.addr.sin_family = AF_INET;
	d.addr.sin_port = htons(2049);
	inet_pton(AF_INET, "10.0.3.1", &d.addr.sin_addr);
	strcpy(d.hostname, "10.0.3.1");
	d.namlen = 255;
	char dev[300];
	snprintf(dev, sizeof(dev), "10.0.3.1:%s", export);
	errno = 0;
	int m = mount(dev, mnt, "nfs", 0, &d);
	printf("nfs_io_tool: binary mount of %s with a root handle of %zu bytes: %d errno %d\n", dev, n, m, errno);
	CHECK_ERRNO(m == 0);
}

static void symlink_fails(const char* name, size_t n, int want)
{
	static char target[8192];
	CHECK_ERRNO(n < sizeof(target));
	memset(target, 't', n);
	target[n] = 0;
	errno = 0;
	int r = symlink(target, path_of(name));
	int e = errno;
	printf("nfs_io_tool: symlink %s of %zu bytes: %d errno %d\n", name, n, r, e);
	CHECK_ERRNO(r == -1 && e == want);
}

static void lock_range(const char* name, long long start, int want)
{
	int fd = open(path_of(name), O_RDWR);
	CHECK_ERRNO(fd >= 0);
	struct flock64 fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = start, .l_len = 0 };
	errno = 0;
	int r = fcntl(fd, F_SETLK64, &fl);
	int e = r ? errno : 0;
	printf("nfs_io_tool: lock %s from %lld: %d errno %d\n", name, start, r, e);
	CHECK_ERRNO(e == want);
	if (r == 0) {
		fl.l_type = F_UNLCK;
		CHECK_ERRNO(fcntl(fd, F_SETLK64, &fl) == 0);
	}
	CHECK_ERRNO(close(fd) == 0);
}

static void unlock_sync(const char* name, const char* marker)
{
	int fd = open(path_of(name), O_RDWR);
	CHECK_ERRNO(fd >= 0);
	struct flock64 fl = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0 };
	CHECK_ERRNO(fcntl(fd, F_SETLK64, &fl) == 0);
	char* m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_ERRNO(m != MAP_FAILED);
	memset(m, 'L', 4096);
	fl.l_type = F_UNLCK;
	CHECK_ERRNO(fcntl(fd, F_SETLK64, &fl) == 0);
	static char buf[4096] __attribute__((aligned(4096)));
	int md = open(path_of(marker), O_RDONLY | O_DIRECT);
	CHECK_ERRNO(md >= 0);
	ssize_t r = read(md, buf, sizeof(buf));
	printf("nfs_io_tool: unlock-sync %s, then %zd bytes of %s\n", name, r, marker);
	CHECK_ERRNO(r == (ssize_t)sizeof(buf));
	CHECK_ERRNO(close(md) == 0);
	CHECK_ERRNO(munmap(m, 4096) == 0);
	CHECK_ERRNO(close(fd) == 0);
}

static void reval_sync(const char* name)
{
	static char buf[4096];
	int fd = open(path_of(name), O_RDWR);
	CHECK_ERRNO(fd >= 0);
	CHECK_ERRNO(pread(fd, buf, sizeof(buf), 0) == (ssize_t)sizeof(buf));
	char* m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_ERRNO(m != MAP_FAILED);
	memset(m, 'R', 4096);
	CHECK_ERRNO(pread(fd, buf, sizeof(buf), 0) == (ssize_t)sizeof(buf));
	int same = 1;
	for (unsigned i = 0; i < sizeof(buf); i++)
		same &= buf[i] == 'R';
	CHECK_ERRNO(same);
	if (same)
		printf("nfs_io_tool: reval-sync %s read back the stored page\n", name);
	CHECK_ERRNO(munmap(m, 4096) == 0);
	CHECK_ERRNO(close(fd) == 0);
}

static void read_fails(const char* name, int want)
{
	static char buf[8192];
	int fd = open(path_of(name), O_RDONLY);
	CHECK_ERRNO(fd >= 0);
	errno = 0;
	ssize_t r = read(fd, buf, sizeof(buf));
	int e = errno;
	printf("nfs_io_tool: read %s: %zd errno %d\n", name, r, e);
	CHECK_ERRNO(r == -1 && e == want);
	CHECK_ERRNO(close(fd) == 0);
}

static void write_fails(const char* name, size_t n, int want)
{
	static char data[65536];
	memset(data, 'w', sizeof(data));
	int fd = open(path_of(name), O_WRONLY);
	CHECK_ERRNO(fd >= 0 && n <= sizeof(data));
	ssize_t r = write(fd, data, n);
	errno = 0;
	int f = fsync(fd);
	int e = errno;
	printf("nfs_io_tool: write %s: %zd, fsync %d errno %d\n", name, r, f, e);
	CHECK_ERRNO(r == (ssize_t)n && f == -1 && e == want);
	close(fd);
}

typedef unsigned long aio_context_t;
struct iocb {
	uint64_t aio_data;
	uint32_t aio_key, aio_reserved1;
	uint16_t aio_lio_opcode;
	int16_t aio_reqprio;
	uint32_t aio_fildes;
	uint64_t aio_buf, aio_nbytes;
	int64_t aio_offset;
	uint64_t aio_reserved2;
	uint32_t aio_flags, aio_resfd;
};
struct io_event {
	uint64_t data, obj;
	int64_t res, res2;
};

static void aio_read(const char* name)
{
	static char want[12288];
	CHECK_ERRNO(read_src(want, sizeof(want)) == 0);
	char* buf = aligned(8192);
	int fd = open(path_of(name), O_RDONLY | O_DIRECT);
	CHECK_ERRNO(fd >= 0);
	aio_context_t ctx = 0;
	CHECK_ERRNO(syscall(SYS_io_setup, 4, &ctx) == 0);
	struct iocb cb = { .aio_data = 0x4141, .aio_lio_opcode = 0, .aio_fildes = (uint32_t)fd,
		.aio_buf = (uint64_t)(uintptr_t)buf, .aio_nbytes = 8192, .aio_offset = 4096 };
	struct iocb* v[1] = { &cb };
	CHECK_ERRNO(syscall(SYS_io_submit, ctx, 1, v) == 1);
	struct io_event ev = { 0 };
	CHECK_ERRNO(syscall(SYS_io_getevents, ctx, 1, 1, &ev, NULL) == 1);
	printf("nfs_io_tool: aio read: event data %llx res %lld\n", (unsigned long long)ev.data, (long long)ev.res);
	CHECK_ERRNO(ev.data == 0x4141 && ev.res == 8192);
	CHECK_ERRNO(memcmp(buf, want + 4096, 8192) == 0);
	CHECK_ERRNO(syscall(SYS_io_destroy, ctx) == 0);
	CHECK_ERRNO(close(fd) == 0);
	free(buf);
}

/* sendfile() of the whole file into a tmpfs file and into a stream
 * socket, and splice() of it into a pipe: each copy lands in a tmpfs file
 * (/tmp/sf-file, /tmp/sf-sock, /tmp/sf-pipe) whose digest the script
 * gives the host.  NFS files had no splice read: both calls failed with
 * EINVAL. */
static long copy_pipe_out(int from, int to)
{
	static char buf[65536];
	long total = 0;
	for (;;) {
		ssize_t n = read(from, buf, sizeof(buf));
		if (n <= 0)
			return n < 0 ? -1 : total;
		if (write(to, buf, (size_t)n) != n)
			return -1;
		total += n;
	}
}

static void send_file(const char* name)
{
	int in = open(path_of(name), O_RDONLY);
	struct stat st;
	CHECK_ERRNO(in >= 0 && fstat(in, &st) == 0);
	if (in < 0)
		return;
	long size = (long)st.st_size, sent[3] = { 0, 0, 0 };
	int err[3] = { 0, 0, 0 };
	/* Into a file. */
	int out = open("/tmp/sf-file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK_ERRNO(out >= 0);
	off_t off = 0;
	while (off < size) {
		ssize_t n = sendfile(out, in, &off, (size_t)(size - off));
		if (n <= 0) {
			err[0] = n < 0 ? errno : 0;
			break;
		}
	}
	sent[0] = (long)off;
	CHECK_ERRNO(close(out) == 0);
	/* Into a socket, read out by a child. */
	int sv[2];
	CHECK_ERRNO(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	pid_t child = fork();
	if (child == 0) {
		close(sv[0]);
		int o = open("/tmp/sf-sock", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		_exit(o >= 0 && copy_pipe_out(sv[1], o) >= 0 && close(o) == 0 ? 0 : 1);
	}
	close(sv[1]);
	off = 0;
	while (off < size) {
		ssize_t n = sendfile(sv[0], in, &off, (size_t)(size - off));
		if (n <= 0) {
			err[1] = n < 0 ? errno : 0;
			break;
		}
	}
	sent[1] = (long)off;
	close(sv[0]);
	int status = -1;
	CHECK_ERRNO(waitpid(child, &status, 0) == child && status == 0);
	/* Into a pipe, through splice() from the file's own position. */
	int p[2];
	CHECK_ERRNO(pipe(p) == 0);
	child = fork();
	if (child == 0) {
		close(p[1]);
		int o = open("/tmp/sf-pipe", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		_exit(o >= 0 && copy_pipe_out(p[0], o) >= 0 && close(o) == 0 ? 0 : 1);
	}
	close(p[0]);
	CHECK_ERRNO(lseek(in, 0, SEEK_SET) == 0);
	for (;;) {
		ssize_t n = splice(in, NULL, p[1], NULL, 65536, 0);
		if (n <= 0) {
			err[2] = n < 0 ? errno : 0;
			break;
		}
		sent[2] += n;
	}
	close(p[1]);
	CHECK_ERRNO(waitpid(child, &status, 0) == child && status == 0);
	CHECK_ERRNO(close(in) == 0);
	printf("nfs_io_tool: sendfile %s of %ld bytes: file %ld errno %d, socket %ld errno %d, splice %ld errno %d\n",
		name, size, sent[0], err[0], sent[1], err[1], sent[2], err[2]);
	CHECK_ERRNO(sent[0] == size && sent[1] == size && sent[2] == size);
}

/* Block c (1 MiB) of the pressure file: one xorshift32 stream (seed
 * 0x4e465331) the same for every block, with the first word of each 4 KiB
 * page replaced by c * 256 + the page's number (little-endian).  The host
 * builds the same bytes (tests/host/nfs-peer-test). */
static void pattern_block(uint32_t* w, unsigned c)
{
	uint32_t x = 0x4e465331;
	for (unsigned i = 0; i < 262144; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		w[i] = x;
	}
	for (unsigned p = 0; p < 256; p++)
		w[p * 1024] = c * 256 + p;
}

static volatile sig_atomic_t sampling = 1;
static void stop_sampling(int sig) { (void)sig; sampling = 0; }

/* A number the file starts with, or -1. */
static long read_long(const char* path)
{
	long v = -1;
	FILE* f = fopen(path, "r");
	if (f && fscanf(f, "%ld", &v) != 1)
		v = -1;
	if (f)
		fclose(f);
	return v;
}

/* The writer never waits on its own: the write-back layer holds it back
 * (dirty limits) and the volume's congestion state holds write-back back.
 * A 256 MiB file in a 128 MiB machine must neither run out of memory nor
 * keep more than the limit under write-back. */
static void pressure(const char* name, unsigned mib)
{
	long limit = read_long("/proc/sys/fs/nfs/nfs_congestion_kb");
	printf("nfs_io_tool: pressure: nfs_congestion_kb %ld, MemTotal %ld kB\n", limit, meminfo_kb("MemTotal"));
	int pfd[2];
	CHECK_ERRNO(pipe(pfd) == 0);
	pid_t c = fork();
	if (c == 0) {
		signal(SIGTERM, stop_sampling);
		long most[3] = { 0, 0, 0 }, samples = 0;
		static const char* keys[3] = { "Writeback", "Dirty", "NFS_Unstable" };
		while (sampling) {
			for (int k = 0; k < 3; k++) {
				long v = meminfo_kb(keys[k]);
				if (v > most[k])
					most[k] = v;
			}
			samples++;
			struct timespec ts = { 0, 2000000 };
			nanosleep(&ts, NULL);
		}
		char line[128];
		int n = snprintf(line, sizeof(line), "%ld %ld %ld %ld\n", most[0], most[1], most[2], samples);
		if (write(pfd[1], line, (size_t)n) != n)
			_exit(1);
		_exit(0);
	}
	close(pfd[1]);
	uint32_t* block = malloc(1 << 20);
	CHECK_ERRNO(block != NULL);
	int fd = open(path_of(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK_ERRNO(fd >= 0);
	struct timespec t0, t1, t2;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (unsigned i = 0; i < mib && fd >= 0 && block; i++) {
		pattern_block(block, i);
		ssize_t w = write(fd, block, 1 << 20);
		if (w != 1 << 20) {
			printf("nfs_io_tool: pressure: write of block %u: %zd errno %d\n", i, w, errno);
			failures++;
			break;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	CHECK_ERRNO(fsync(fd) == 0);
	CHECK_ERRNO(close(fd) == 0);
	clock_gettime(CLOCK_MONOTONIC, &t2);
	printf("nfs_io_tool: pressure: writes took %ld s, fsync and close %ld s; %ld congestion waits\n",
	       (long)(t1.tv_sec - t0.tv_sec), (long)(t2.tv_sec - t1.tv_sec), event_count(18));
	kill(c, SIGTERM);
	char res[128] = { 0 };
	ssize_t n = read(pfd[0], res, sizeof(res) - 1);
	int st;
	waitpid(c, &st, 0);
	long wb = -1, dirty = -1, unstable = -1, samples = 0;
	CHECK_ERRNO(n > 0 && sscanf(res, "%ld %ld %ld %ld", &wb, &dirty, &unstable, &samples) == 4);
	printf("nfs_io_tool: pressure: %u MiB written; most Writeback %ld kB, Dirty %ld kB, NFS_Unstable %ld kB "
	       "(%ld samples)\n", mib, wb, dirty, unstable, samples);
	CHECK_ERRNO(samples > 100);
	/* The page that takes the volume past the limit is the last one a walk
	 * adds; each walk that had passed the congestion test before it counted
	 * (the writer's own throttled walk, pdflush's background and periodic
	 * walks, kswapd's page-out) may add one more: 4 pages at most. */
	CHECK_ERRNO(wb > 0 && wb <= limit + 4 * 4);
	printf("nfs-pattern: %s %u\n", name, mib);
	free(block);
}

static void exclusive_create(const char* name, const char* old)
{
	char* p = path_of(name);
	long lookups = opcount("LOOKUP"), creates = opcount("CREATE");
	int fd = open(p, O_WRONLY | O_CREAT | O_EXCL, 0640);
	CHECK_ERRNO(fd >= 0);
	long sent_lookups = opcount("LOOKUP") - lookups, sent_creates = opcount("CREATE") - creates;
	printf("nfs_io_tool: exclusive create of %s: %ld LOOKUP, %ld CREATE\n", name, sent_lookups, sent_creates);
	CHECK_ERRNO(sent_lookups == 0 && sent_creates == 1);
	CHECK_ERRNO(write(fd, "x", 1) == 1);
	CHECK_ERRNO(close(fd) == 0);
	errno = 0;
	CHECK_ERRNO(open(p, O_WRONLY | O_CREAT | O_EXCL, 0640) < 0 && errno == EEXIST);
	/* Without O_EXCL the file that is there is opened, not made again. */
	creates = opcount("CREATE");
	fd = open(p, O_RDONLY | O_CREAT, 0600);
	CHECK_ERRNO(fd >= 0);
	CHECK_ERRNO(fd < 0 || close(fd) == 0);
	CHECK_ERRNO(opcount("CREATE") == creates);
	struct stat st;
	CHECK_ERRNO(stat(p, &st) == 0 && st.st_size == 1 && (st.st_mode & 07777) == 0640);
	/* The server itself refuses a name this mount never looked up. */
	p = path_of(old);
	errno = 0;
	CHECK_ERRNO(open(p, O_WRONLY | O_CREAT | O_EXCL, 0640) < 0 && errno == EEXIST);
	/* So do mkdir and symlink, which look their new name up as an
	 * exclusive create too: a new name costs no LOOKUP, and one that
	 * exists on the server is refused by MKDIR itself. */
	char dir[256], link[256], target[256];
	snprintf(dir, sizeof(dir), "%s/%s.d", mnt, name);
	snprintf(link, sizeof(link), "%s/%s.l", mnt, name);
	snprintf(target, sizeof(target), "%s.t", name);
	lookups = opcount("LOOKUP");
	long mkdirs = opcount("MKDIR");
	CHECK_ERRNO(mkdir(dir, 0750) == 0);
	CHECK_ERRNO(symlink(target, link) == 0);
	sent_lookups = opcount("LOOKUP") - lookups;
	printf("nfs_io_tool: mkdir and symlink of new names: %ld LOOKUP, %ld MKDIR\n", sent_lookups,
	       opcount("MKDIR") - mkdirs);
	CHECK_ERRNO(sent_lookups == 0 && opcount("MKDIR") == mkdirs + 1);
	errno = 0;
	CHECK_ERRNO(mkdir(path_of(old), 0750) < 0 && errno == EEXIST);
	/* O_CREAT through the dangling link makes what it names. */
	fd = open(link, O_WRONLY | O_CREAT, 0604);
	CHECK_ERRNO(fd >= 0);
	CHECK_ERRNO(fd < 0 || close(fd) == 0);
	CHECK_ERRNO(stat(path_of(target), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0604);
	printf("nfs-want: %s.t file 604 size=0\n", name);
	printf("nfs-want: %s.d dir 750\n", name);
}

int main(int argc, char** argv)
{
	if (argc < 4) {
		printf("nfs_io_tool: usage: CMD MNT FILE [N]\n");
		return 2;
	}
	const char* cmd = argv[1];
	mnt = argv[2];
	const char* f = argv[3];
	if (!strcmp(cmd, "restart"))
		restart(f);
	else if (!strcmp(cmd, "osync"))
		osync(f);
	else if (!strcmp(cmd, "mmap"))
		map_shared(f);
	else if (!strcmp(cmd, "direct-read"))
		direct_read(f);
	else if (!strcmp(cmd, "direct-write") && argc > 4)
		direct_write(f, strtoul(argv[4], NULL, 0), argc > 6 ? atol(argv[5]) : -1, argc > 6 ? atol(argv[6]) : -1);
	else if (!strcmp(cmd, "access"))
		access_cache(f);
	else if (!strcmp(cmd, "fails") && argc > 5)
		op_fails(f, argv[4], atoi(argv[5]));
	else if (!strcmp(cmd, "read-fails") && argc > 4)
		read_fails(f, atoi(argv[4]));
	else if (!strcmp(cmd, "write-fails") && argc > 5)
		write_fails(f, strtoul(argv[4], NULL, 0), atoi(argv[5]));
	else if (!strcmp(cmd, "append-direct"))
		append_direct(f);
	else if (!strcmp(cmd, "symlink-fails") && argc > 5)
		symlink_fails(f, strtoul(argv[4], NULL, 0), atoi(argv[5]));
	else if (!strcmp(cmd, "lock-range") && argc > 5)
		lock_range(f, strtoll(argv[4], NULL, 0), atoi(argv[5]));
	else if (!strcmp(cmd, "unlock-sync") && argc > 4)
		unlock_sync(f, argv[4]);
	else if (!strcmp(cmd, "reval-sync"))
		reval_sync(f);
	else if (!strcmp(cmd, "enospc"))
		enospc(f);
	else if (!strcmp(cmd, "sendfile"))
		send_file(f);
	else if (!strcmp(cmd, "aio-read"))
		aio_read(f);
	else if (!strcmp(cmd, "binary-mount"))
		binary_mount(f);
	else if (!strcmp(cmd, "exclusive") && argc > 4)
		exclusive_create(f, argv[4]);
	else if (!strcmp(cmd, "seekdir"))
		seek_restarts(f);
	else if (!strcmp(cmd, "pressure") && argc > 4)
		pressure(f, (unsigned)strtoul(argv[4], NULL, 0));
	else {
		printf("nfs_io_tool: unknown command %s\n", cmd);
		return 2;
	}
	return failures ? 1 : 0;
}
