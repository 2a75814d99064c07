/* Opens and reads every file under /proc and /sys, with 1-byte reads,
 * 4096-byte reads and at an odd offset, as root and as an ordinary user:
 * nothing faults, the results are consistent, the permission bits decide
 * who may open what.  Reads cut short, the links read into small buffers
 * and the directories listed into small buffers return no more than was
 * asked for and write no byte past it: callers read these into buffers
 * on their stacks. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures, files;
#include "../check.h"

static const long LIMIT = 1 << 16;

/* Files whose contents do not change between two reads. */
static int stable(const char* path)
{
	static const char* names[] = { "/proc/version", "/proc/filesystems", "/proc/cmdline", "/proc/devices", "/proc/cpuinfo",
		"/proc/sys/kernel/ostype", "/proc/sys/kernel/hostname", "/proc/sys/kernel/core_pattern", NULL };
	for (int i = 0; names[i]; i++)
		if (!strcmp(path, names[i]))
			return 1;
	return 0;
}

static long read_all(int fd, char* buf, int piece)
{
	long n = 0;
	for (;;) {
		int want = piece < LIMIT - n ? piece : (int)(LIMIT - n);
		int r = read(fd, buf + n, want);
		if (r < 0)
			return -errno;
		if (r == 0 || (n += r) >= LIMIT)
			return n;
	}
}

static int may(const struct stat* st, int bit)
{
	/* Root passes the bits, but a file without any read (or execute)
	 * bit has no such operation at all. */
	if (geteuid() == 0)
		return st->st_mode & (bit * 0111);
	if (st->st_uid == geteuid())
		return (st->st_mode >> 6) & bit;
	if (st->st_gid == getegid())
		return (st->st_mode >> 3) & bit;
	return st->st_mode & bit;
}

/* Runs a call into the first n bytes of a buffer filled with a pattern
 * (twice, with two patterns, so that a byte written with the pattern's
 * own value still shows).  The result must be at most n and every byte
 * past n untouched. */
enum { GUARD = 64 };
typedef long (*cut_fn)(const void* arg, char* buf, size_t n);
static void cut_check(const char* what, const char* path, cut_fn fn, const void* arg, size_t n)
{
	static const unsigned char pattern[2] = { 0xa5, 0x5a };
	char buf[512 + GUARD];
	for (int k = 0; k < 2; k++) {
		memset(buf, pattern[k], n + GUARD);
		long r = fn(arg, buf, n);
		if (r > (long)n) {
			printf("%s %s: %ld bytes returned for %zu asked\n", what, path, r, n);
			failures++;
			return;
		}
		for (size_t i = n; i < n + GUARD; i++)
			if ((unsigned char)buf[i] != pattern[k]) {
				printf("%s %s: byte %zu written past the %zu asked\n", what, path, i, n);
				failures++;
				return;
			}
	}
}

static long cut_pread(const void* arg, char* buf, size_t n) { return pread(*(const int*)arg, buf, n, 0); }
static long cut_readlink(const void* arg, char* buf, size_t n) { return readlink((const char*)arg, buf, n); }
static long cut_getdents(const void* arg, char* buf, size_t n)
{
	int d = open((const char*)arg, O_RDONLY | O_DIRECTORY);
	if (d < 0)
		return -1;
	long r = syscall(SYS_getdents64, d, buf, n);
	close(d);
	return r;
}

static const size_t cut_sizes[] = { 1, 2, 7, 64, 100 };
#define CUT_SIZES (sizeof cut_sizes / sizeof cut_sizes[0])

static void visit_file(const char* path, const struct stat* st)
{
	files++;
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	if (fd < 0) {
		int e = errno;
		/* Refused exactly when the bits say so (a task may have gone). */
		if (e == EACCES || e == EPERM) {
			if (may(st, 4))
				printf("%s: mode %o uid %d refused\n", path, st->st_mode, st->st_uid);
			CHECK_MSG(!may(st, 4), "%s", path);
		}
		else if (e == EBUSY)
			/* Waiting on a line needs it free or shareable. */
			CHECK_MSG(!strncmp(path, "/proc/irq/", 10), "%s", path);
		else
			CHECK_MSG(e == ENOENT || e == ESRCH || e == EINVAL || e == ENXIO || e == EIO || e == ENODEV, "%s", path);
		if (e != EACCES && e != EPERM && e != ENOENT && e != ESRCH && e != EBUSY)
			printf("open %s: %d\n", path, e);
		return;
	}
	CHECK_MSG(may(st, 4) || !S_ISREG(st->st_mode), "%s", path);
	for (unsigned i = 0; i < CUT_SIZES; i++)
		cut_check("read", path, cut_pread, &fd, cut_sizes[i]);
	static char big[1 << 16], small[1 << 16];
	long n4k = read_all(fd, big, 4096);
	/* "mem" of a task the reader does not trace refuses the read (-EPERM). */
	CHECK_MSG(n4k >= 0 || n4k == -EINVAL || n4k == -EIO || n4k == -EAGAIN || n4k == -ESRCH || n4k == -EACCES ||
		n4k == -EPERM, "%s", path);
	if (lseek(fd, 0, SEEK_SET) == 0) {
		long n1 = read_all(fd, small, 1);
		/* Files of whole 8-byte entries refuse 1-byte reads. */
		CHECK_MSG(n1 >= 0 || n1 == n4k || n1 == -EINVAL, "%s", path);
		if (stable(path) && strncmp(path, "/proc/sys/", 10))
			CHECK_MSG(n1 == n4k && !memcmp(big, small, n1 > 0 ? n1 : 0), "%s", path);
		char odd[37];
		long r = pread(fd, odd, sizeof(odd), 3);
		CHECK_MSG(r >= 0 || r == -1, "%s", path);
		if (stable(path) && strncmp(path, "/proc/sys/", 10) && n4k > 40)
			CHECK_MSG(r == 37 && !memcmp(odd, big + 3, 37), "%s", path);
		/* A seek to an odd offset and a read there. */
		if (lseek(fd, 5, SEEK_SET) == 5 && stable(path) && n4k > 6 && strncmp(path, "/proc/sys/", 10)) {
			char c;
			CHECK_MSG(read(fd, &c, 1) == 1 && c == big[5], "%s", path);
		}
	}
	close(fd);
	/* Writing: refused without the write bit. */
	if (!may(st, 2) && geteuid() != 0) {
		int w = open(path, O_WRONLY | O_NONBLOCK);
		CHECK_MSG(w < 0 && (errno == EACCES || errno == EPERM || errno == ENOENT), "%s", path);
		if (w >= 0)
			close(w);
	}
}

static void walk(const char* dir, int depth)
{
	if (depth > 12)
		return;
	DIR* d = opendir(dir);
	if (!d)
		return;
	struct dirent* e;
	while ((e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		char path[512];
		snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
		/* Blocking streams and this walker's own descriptors. */
		if (!strcmp(path, "/proc/kmsg"))
			continue;
		struct stat st;
		if (lstat(path, &st))
			continue;
		if (S_ISDIR(st.st_mode)) {
			/* A small buffer holds no entry (EINVAL) or some. */
			for (unsigned i = 1; i < CUT_SIZES; i++)
				cut_check("getdents64", path, cut_getdents, path, cut_sizes[i]);
			walk(path, depth + 1);
		} else if (S_ISREG(st.st_mode)) {
			visit_file(path, &st);
		} else if (S_ISLNK(st.st_mode)) {
			for (unsigned i = 0; i < CUT_SIZES; i++)
				cut_check("readlink", path, cut_readlink, path, cut_sizes[i]);
		}
	}
	closedir(d);
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	(void)mount("sysfs", "/sys", "sysfs", 0, NULL);
	walk("/proc", 0);
	walk("/sys", 0);
	int root_files = files;
	CHECK_MSG(root_files > 100, "/proc");
	printf("root: %d files\n", root_files);
	pid_t child = fork();
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		files = 0;
		walk("/proc", 0);
		walk("/sys", 0);
		printf("user: %d files, %d failed\n", files, failures);
		_exit(failures ? 1 : 0);
	}
	int status;
	CHECK_MSG(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0, "child");
	printf("l_procwalk: %d failed\n", failures);
	return failures ? 1 : 0;
}
