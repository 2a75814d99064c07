/* A seek on an in-memory directory (tmpfs, ramfs, the pseudo
 * filesystems) walks the children to place the open directory's cursor
 * and held no lock: preempted mid-walk with its cursor off the list, it
 * met a readdir of the same open directory moving that cursor, or a
 * child freed under its walk.  And SEEK_CUR added the offset to the
 * position unchecked: an overflow (trinity: _llseek with a huge offset)
 * was a signed overflow the debug build reports.
 * Processes sharing one open directory seek and read it while another
 * creates and removes children; then a table of seeks. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { FILES = 2000, SECONDS = 4 };
static const char* DIR_PATH = "/mnt/dseek";

static int elapsed(const struct timespec* t0)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int)(t.tv_sec - t0->tv_sec) >= SECONDS;
}

static void make(int i)
{
	char name[64];
	snprintf(name, sizeof(name), "%s/f%05d", DIR_PATH, i);
	int fd = open(name, O_CREAT | O_WRONLY, 0644);
	if (fd >= 0)
		close(fd);
}

/* Seeks to random places of the shared open directory. */
static int seeker(int fd, const struct timespec* t0)
{
	unsigned seed = (unsigned)getpid();
	while (!elapsed(t0)) {
		seed = seed * 1103515245 + 12345;
		off_t to = 2 + (seed >> 8) % (FILES + 10);
		if (lseek(fd, to, SEEK_SET) != to)
			return 1;
	}
	return 0;
}

/* Reads the shared open directory from the start, over and over. */
static int reader(int fd, const struct timespec* t0)
{
	char buf[4096];
	while (!elapsed(t0)) {
		if (lseek(fd, 0, SEEK_SET) != 0)
			return 1;
		long n;
		while ((n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0)
			;
		if (n < 0)
			return 1;
	}
	return 0;
}

/* Creates and removes children of the directory. */
static int churner(const struct timespec* t0)
{
	int i = 0;
	while (!elapsed(t0)) {
		char name[64];
		snprintf(name, sizeof(name), "%s/churn%d", DIR_PATH, i % 64);
		if (i & 64) {
			unlink(name);
		} else {
			int fd = open(name, O_CREAT | O_WRONLY, 0644);
			if (fd >= 0)
				close(fd);
		}
		i++;
	}
	return 0;
}

int main(void)
{
	mkdir("/mnt", 0755);
	mkdir(DIR_PATH, 0755);
	if (mount("tmpfs", DIR_PATH, "tmpfs", 0, NULL)) {
		perror("mount tmpfs");
		return 1;
	}
	for (int i = 0; i < FILES; i++)
		make(i);
	int fd = open(DIR_PATH, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		perror("open");
		return 1;
	}
	int failures = 0;

	/* Seeks of the directory: result and the position left. */
	static const struct {
		const char* what;
		off_t start, off;
		int whence;
		off_t want;   /* result, or -errno */
		off_t pos;    /* the position after */
	} rows[] = {
		{ "SEEK_SET 5", 0, 5, SEEK_SET, 5, 5 },
		{ "SEEK_CUR +3 from 5", 5, 3, SEEK_CUR, 8, 8 },
		{ "SEEK_CUR -3 from 5", 5, -3, SEEK_CUR, 2, 2 },
		{ "SEEK_CUR LLONG_MAX from 5 (overflow)", 5, LLONG_MAX, SEEK_CUR, -EINVAL, 5 },
		{ "SEEK_CUR -6 from 5 (negative)", 5, -6, SEEK_CUR, -EINVAL, 5 },
		{ "SEEK_SET LLONG_MAX", 0, LLONG_MAX, SEEK_SET, LLONG_MAX, LLONG_MAX },
		{ "SEEK_END 0", 5, 0, SEEK_END, -EINVAL, 5 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		lseek(fd, rows[i].start, SEEK_SET);
		errno = 0;
		off_t r = lseek(fd, rows[i].off, rows[i].whence);
		off_t got = r < 0 ? -errno : r;
		off_t pos = lseek(fd, 0, SEEK_CUR);
		if (got != rows[i].want || pos != rows[i].pos) {
			printf("FAIL %s: %lld, position %lld (want %lld, %lld)\n", rows[i].what, (long long)got,
				(long long)pos, (long long)rows[i].want, (long long)rows[i].pos);
			failures++;
		}
	}

	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	pid_t kids[5];
	int n = 0;
	for (int i = 0; i < 2; i++)
		if (!(kids[n++] = fork()))
			_exit(seeker(fd, &t0));
	for (int i = 0; i < 2; i++)
		if (!(kids[n++] = fork()))
			_exit(reader(fd, &t0));
	if (!(kids[n++] = fork()))
		_exit(churner(&t0));
	for (int i = 0; i < n; i++) {
		int status;
		waitpid(kids[i], &status, 0);
		if (!WIFEXITED(status) || WEXITSTATUS(status)) {
			printf("FAIL worker %d: status %#x\n", i, status);
			failures++;
		}
	}
	/* The listing is whole afterwards: every file once. */
	lseek(fd, 0, SEEK_SET);
	DIR* d = fdopendir(fd);
	int seen = 0;
	struct dirent* e;
	while (d && (e = readdir(d)))
		if (e->d_name[0] == 'f')
			seen++;
	if (seen != FILES) {
		printf("FAIL listing after the race: %d of %d files\n", seen, FILES);
		failures++;
	}
	if (d)
		closedir(d);
	printf("l_dir_seek_raced_a_readdir: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
