/* The journal-data flag of ext3 files switched (FS_IOC_SETFLAGS) over and
 * over while one child rewrites a file with write() and another stores into
 * a shared mapping of a second file, round after round until the switches
 * are done: every switch succeeds, and each file then holds exactly its
 * last round, read back before and after a remount.
 * The host checks the volume with e2fsck -fn and the bytes with debugfs
 * afterwards (tests/host/jdata-flag-race-test).  Usage: l_jdata_flag_race
 * DEVICE.  Prints "l_jdata_flag_race: N failed". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

/* The ioctl numbers of the flag calls on this architecture, and the flag. */
enum { GETFLAGS = 0x80046601, SETFLAGS = 0x40046602, JOURNAL_DATA_FL = 0x4000 };
/* The host's expectations (tests/host/jdata-flag-race-test): both files are
 * SIZE bytes of seeded(their last round's seed). */
enum { PAGE = 4096, PAGES = 16, TAIL = 1000, SIZE = PAGES * PAGE + TAIL, SWITCHES = 40 };
enum { WRITTEN_LAST = 7777, MAPPED_LAST = 8888 };

/* Set (in memory the children share) once the switches are done: each
 * child then writes its last round and exits. */
static volatile int* switches_done;

static uint32_t seeded(uint32_t seed, uint32_t i) { return seed * 0x01000193u + i; }
static void fill(uint32_t* w, size_t len, uint32_t seed)
{
	for (size_t i = 0; i < len / 4; i++)
		w[i] = seeded(seed, (uint32_t)i);
}

/* A word more than the files, so that a read past their end shows. */
static uint32_t buf[SIZE / 4 + 1];

/* Each round truncates the file and writes it again, page-sized pieces. */
static void writer(void)
{
	int fd = open("/mnt/written", O_RDWR);
	if (fd < 0)
		_exit(2);
	for (int r = 0, last = 0; !last; r++) {
		last = *switches_done;
		fill(buf, SIZE, last ? WRITTEN_LAST : (uint32_t)r);
		if (ftruncate(fd, 0))
			_exit(3);
		for (size_t off = 0; off < SIZE; off += PAGE) {
			size_t n = SIZE - off < PAGE ? SIZE - off : PAGE;
			if (pwrite(fd, (char*)buf + off, n, off) != (ssize_t)n)
				_exit(4);
		}
	}
	_exit(fsync(fd) ? 5 : 0);
}

static void mapper(void)
{
	int fd = open("/mnt/mapped", O_RDWR);
	if (fd < 0)
		_exit(2);
	uint32_t* m = mmap(NULL, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED)
		_exit(3);
	for (int r = 0, last = 0; !last; r++) {
		last = *switches_done;
		fill(m, SIZE, last ? MAPPED_LAST : (uint32_t)(r + 1000));
		if (r % 8 == 7 && msync(m, SIZE, MS_ASYNC))
			_exit(4);
	}
	_exit(msync(m, SIZE, MS_SYNC) ? 5 : 0);
}

static int toggle(int fd)
{
	int flags = 0;
	if (ioctl(fd, GETFLAGS, &flags))
		return -1;
	flags ^= JOURNAL_DATA_FL;
	return ioctl(fd, SETFLAGS, &flags);
}

static void expect_rounds(const char* when)
{
	static const struct { const char* path; uint32_t seed; } files[] = {
		{ "/mnt/written", WRITTEN_LAST },
		{ "/mnt/mapped", MAPPED_LAST },
	};
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		int fd = open(files[i].path, O_RDONLY);
		CHECK_ERRNO(fd >= 0);
		if (fd < 0)
			continue;
		static uint32_t want[SIZE / 4];
		fill(want, SIZE, files[i].seed);
		memset(buf, 0, sizeof(buf));
		CHECK_EQ(pread(fd, buf, SIZE + 1, 0), SIZE);
		if (memcmp(buf, want, SIZE)) {
			size_t at = 0;
			while (buf[at] == want[at])
				at++;
			printf("FAIL %s %s: word %zu is %#x, not %#x\n", when, files[i].path, at, buf[at], want[at]);
			failures++;
		}
		close(fd);
	}
}

int main(int argc, char** argv)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	if (argc != 2) {
		printf("usage: l_jdata_flag_race DEVICE\n");
		return 2;
	}
	CHECK_EQ(mount(argv[1], "/mnt", "ext3", 0, NULL), 0);
	int wfd = open("/mnt/written", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int mfd = open("/mnt/mapped", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK_ERRNO(wfd >= 0 && mfd >= 0);
	CHECK_EQ(ftruncate(mfd, SIZE), 0);
	switches_done = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK_ERRNO(switches_done != MAP_FAILED);
	if (switches_done == MAP_FAILED)
		return 1;
	pid_t w = fork();
	if (w == 0)
		writer();
	pid_t m = fork();
	if (m == 0)
		mapper();
	CHECK_ERRNO(w > 0 && m > 0);
	int refused = 0;
	for (int i = 0; i < SWITCHES; i++)
		for (int fd = 0; fd < 2; fd++)
			if (toggle(fd ? mfd : wfd)) {
				refused++;
				printf("FAIL switch %d of %s: errno %d\n", i, fd ? "mapped" : "written", errno);
			}
	*switches_done = 1;
	for (int left = 2, status; left > 0; left--) {
		pid_t p = waitpid(-1, &status, 0);
		printf("%s child: status %#x\n", p == w ? "writing" : "mapping", status);
		CHECK_ERRNO(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	CHECK_EQ(refused, 0);
	/* Leave one file in each mode. */
	int flags = 0;
	CHECK_EQ(ioctl(wfd, GETFLAGS, &flags), 0);
	flags |= JOURNAL_DATA_FL;
	CHECK_EQ(ioctl(wfd, SETFLAGS, &flags), 0);
	CHECK_EQ(ioctl(mfd, GETFLAGS, &flags), 0);
	flags &= ~JOURNAL_DATA_FL;
	CHECK_EQ(ioctl(mfd, SETFLAGS, &flags), 0);
	CHECK_EQ(fsync(wfd), 0);
	CHECK_EQ(fsync(mfd), 0);
	expect_rounds("before the remount");
	close(wfd);
	close(mfd);
	CHECK_EQ(umount("/mnt"), 0);
	CHECK_EQ(mount(argv[1], "/mnt", "ext3", 0, NULL), 0);
	expect_rounds("after the remount");
	CHECK_EQ(umount("/mnt"), 0);
	printf("l_jdata_flag_race: %d failed\n", failures);
	return failures ? 1 : 0;
}
