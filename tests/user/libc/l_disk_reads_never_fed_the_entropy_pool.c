/* Disk completions feed the entropy pool.  On a machine whose only noise
 * is its disk (no keyboard, no network, no interrupt line that samples),
 * the pool used to stay empty for ever: a program waiting for /dev/random
 * the way OpenSSL 3 does without getrandom (select() for readable, then
 * read) never returned.
 *
 * The pool is first drained below the read wake-up threshold and shown to
 * stay there while the machine idles; a child then blocks in select() on
 * /dev/random; the parent reads the disk with O_DIRECT (every read a
 * request to the drive), spaced out as a program's reads are, until
 * entropy_avail reaches the threshold, and the child must wake, read and
 * exit.  Usage: l_disk_reads_never_fed_the_entropy_pool DISK.  Prints
 * "l_disk_reads_never_fed_the_entropy_pool: N failed". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "../check.h"

#define NAME "l_disk_reads_never_fed_the_entropy_pool"
static int failures;

enum { MAX_READS = 3000, BLOCK = 4096 };

static int read_int(const char* path)
{
	char b[32] = "";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, b, sizeof(b) - 1);
	close(fd);
	return n > 0 ? atoi(b) : -1;
}

static int entropy_avail(void) { return read_int("/proc/sys/kernel/random/entropy_avail"); }

static void sleep_ms(int ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	while (nanosleep(&ts, &ts) && errno == EINTR)
		;
}

/* The child's scheduling state letter from /proc/PID/stat. */
static char task_state(pid_t pid)
{
	char path[64], b[512];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return '?';
	ssize_t n = read(fd, b, sizeof(b) - 1);
	close(fd);
	if (n <= 0)
		return '?';
	b[n] = 0;
	char* p = strrchr(b, ')');
	return p && p[1] == ' ' ? p[2] : '?';
}

/* What OpenSSL's seeding does without getrandom: wait for /dev/random to
 * be readable, then read from it.  Exits with the bytes read. */
static void blocked_reader(int ready)
{
	int fd = open("/dev/random", O_RDONLY);
	if (fd < 0)
		_exit(200);
	if (write(ready, "r", 1) != 1)
		_exit(201);
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(fd, &rd);
	if (select(fd + 1, &rd, NULL, NULL, NULL) != 1 || !FD_ISSET(fd, &rd))
		_exit(202);
	unsigned char buf[32];
	ssize_t n = read(fd, buf, sizeof(buf));
	_exit(n > 0 && n <= (ssize_t)sizeof(buf) ? (int)n : 203);
}

int main(int argc, char** argv)
{
	const char* disk = argc > 1 ? argv[1] : "/dev/hda";
	setvbuf(stdout, NULL, _IONBF, 0);
	if (access("/dev/random", F_OK))
		CHECK(mknod("/dev/random", S_IFCHR | 0666, makedev(1, 8)) == 0);
	int thresh = read_int("/proc/sys/kernel/random/read_wakeup_threshold");
	printf("%s: read wake-up threshold %d bits, entropy_avail %d at start\n", NAME, thresh, entropy_avail());
	CHECK(thresh == 64);

	/* Drain: a non-blocking reader takes what the pool holds until it
	 * answers EAGAIN, which leaves the input pool below the threshold. */
	int rnd = open("/dev/random", O_RDONLY | O_NONBLOCK);
	CHECK(rnd >= 0);
	unsigned char sink[512];
	long drained = 0;
	for (;;) {
		ssize_t n = read(rnd, sink, sizeof(sink));
		if (n <= 0) {
			CHECK(n < 0 && errno == EAGAIN);
			break;
		}
		drained += n;
	}
	int low = entropy_avail();
	printf("%s: drained %ld bytes, entropy_avail %d\n", NAME, drained, low);
	CHECK(low >= 0 && low < thresh);
	/* Idle, nothing adds noise: the pool stays below the threshold. */
	sleep_ms(300);
	int idle = entropy_avail();
	CHECK(idle < thresh);
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(rnd, &rd);
	struct timeval zero = { 0, 0 };
	CHECK(select(rnd + 1, &rd, NULL, NULL, &zero) == 0);

	int pfd[2];
	CHECK(pipe(pfd) == 0);
	pid_t child = fork();
	if (child == 0) {
		close(pfd[0]);
		blocked_reader(pfd[1]);
	}
	close(pfd[1]);
	char c;
	CHECK(read(pfd[0], &c, 1) == 1);
	/* The child sleeps in select() before the first disk read. */
	int waited = 0;
	while (task_state(child) != 'S' && waited < 5000) {
		sleep_ms(10);
		waited += 10;
	}
	CHECK(task_state(child) == 'S');
	int st;
	CHECK(waitpid(child, &st, WNOHANG) == 0);

	int dfd = open(disk, O_RDONLY | O_DIRECT);
	CHECK(dfd >= 0);
	long blocks = 0;
	unsigned long long bytes = 0;
	if (dfd >= 0 && ioctl(dfd, 0x80041272 /* BLKGETSIZE64 */, &bytes) == 0)
		blocks = (long)(bytes / BLOCK);
	CHECK(blocks > 16);
	void* buf = NULL;
	CHECK(posix_memalign(&buf, BLOCK, BLOCK) == 0);
	int reads = 0, avail = entropy_avail();
	/* Reads at scattered places, a few milliseconds apart, the gaps
	 * varying as a program's work between its reads does. */
	while (dfd >= 0 && blocks > 16 && buf && avail < thresh && reads < MAX_READS) {
		off_t off = (off_t)(((unsigned long)reads * 7919ul) % (unsigned long)blocks) * BLOCK;
		if (pread(dfd, buf, BLOCK, off) != BLOCK) {
			printf("%s: read at %lld: %s\n", NAME, (long long)off, strerror(errno));
			failures++;
			break;
		}
		reads++;
		sleep_ms(1 + (reads * 37) % 11);
		avail = entropy_avail();
	}
	printf("%s: entropy_avail %d after %d disk reads\n", NAME, avail, reads);
	CHECK(avail >= thresh);

	/* The reader wakes.  A reader that sleeps on is the fault: it is
	 * killed after a bound far beyond a woken one's few milliseconds. */
	int got = -1;
	for (int i = 0; i < 2000; i++) {
		pid_t w = waitpid(child, &st, WNOHANG);
		if (w == child) {
			got = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
			break;
		}
		sleep_ms(10);
	}
	if (got < 0) {
		printf("%s: the /dev/random reader is still blocked (state %c)\n", NAME, task_state(child));
		kill(child, SIGKILL);
		waitpid(child, &st, 0);
	}
	printf("%s: the woken reader read %d bytes\n", NAME, got);
	CHECK(got > 0 && got <= 32);
	printf("%s: %d failed\n", NAME, failures);
	return failures ? 1 : 0;
}
