/* The event descriptors from user space: signalfd records and their limits,
 * timerfd settings and expiry counts, eventfd counting, blocking and flags,
 * and the anonymous-inode names under /proc/self/fd. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

/* The calls with the arguments exactly as given (the C library checks or
 * fills some itself). */
static long raw_signalfd4(int fd, const void* mask, size_t size, int flags)
{
	return syscall(SYS_signalfd4, fd, mask, size, flags);
}

static unsigned revents(int fd, short events)
{
	struct pollfd p = { fd, events, 0 };
	return poll(&p, 1, 0) == 1 ? (unsigned)p.revents : 0;
}

static int64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* ------------------------------------------------------------ signalfd */

static void test_signalfd_records_and_sizes(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	sigprocmask(SIG_BLOCK, &set, NULL);
	int fd = signalfd(-1, &set, SFD_NONBLOCK);
	CHECK(fd >= 0);
	struct signalfd_siginfo rec[3];
	CHECK_ERR(read(fd, rec, sizeof(rec)), EAGAIN);
	CHECK(revents(fd, POLLIN) == 0);
	kill(getpid(), SIGUSR1);
	union sigval v = { .sival_int = 4242 };
	sigqueue(getpid(), SIGUSR2, v);
	CHECK(revents(fd, POLLIN) == POLLIN);
	/* Fewer bytes than one record. */
	CHECK_ERR(read(fd, rec, 127), EINVAL);
	/* 300 bytes hold two whole records. */
	memset(rec, 0x5a, sizeof(rec));
	CHECK(read(fd, rec, 300) == 256);
	CHECK(rec[0].ssi_signo == SIGUSR1 && rec[0].ssi_code == SI_USER);
	CHECK(rec[0].ssi_pid == (uint32_t)getpid() && rec[0].ssi_uid == getuid());
	CHECK(rec[1].ssi_signo == SIGUSR2 && rec[1].ssi_code == SI_QUEUE && rec[1].ssi_int == 4242);
	CHECK(rec[1].ssi_pid == (uint32_t)getpid());
	CHECK(rec[2].ssi_signo == 0x5a5a5a5a);
	unsigned char zero[48] = { 0 };
	CHECK(!memcmp(rec[0].__pad, zero, sizeof(rec[0].__pad) < 48 ? sizeof(rec[0].__pad) : 48));
	/* Taken: neither is pending any more. */
	sigset_t pend;
	sigpending(&pend);
	CHECK(!sigismember(&pend, SIGUSR1) && !sigismember(&pend, SIGUSR2));
	/* A second signal waits only for the first record. */
	int bfd = signalfd(-1, &set, 0);
	kill(getpid(), SIGUSR1);
	CHECK(read(bfd, rec, sizeof(rec)) == 128 && rec[0].ssi_signo == SIGUSR1);
	/* Updating: a smaller set leaves SIGUSR2 to the process. */
	sigset_t only1;
	sigemptyset(&only1);
	sigaddset(&only1, SIGUSR1);
	CHECK(signalfd(fd, &only1, 0) == fd);
	kill(getpid(), SIGUSR2);
	CHECK_ERR(read(fd, rec, sizeof(rec)), EAGAIN);
	sigpending(&pend);
	CHECK(sigismember(&pend, SIGUSR2));
	CHECK(read(bfd, rec, sizeof(rec)) == 128 && rec[0].ssi_signo == SIGUSR2);
	/* Argument checks: flags, mask size, a file that is no signalfd. */
	CHECK_ERR(raw_signalfd4(-1, &set, 8, 1), EINVAL);
	CHECK_ERR(raw_signalfd4(-1, &set, 4, 0), EINVAL);
	CHECK_ERR(raw_signalfd4(-1, (void*)16, 8, 0), EINVAL);
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK_ERR(raw_signalfd4(p[0], &set, 8, 0), EINVAL);
	CHECK_ERR(raw_signalfd4(999, &set, 8, 0), EBADF);
	int cfd = (int)raw_signalfd4(-1, &set, 8, SFD_CLOEXEC);
	CHECK(cfd >= 0 && (fcntl(cfd, F_GETFD) & FD_CLOEXEC));
	close(cfd);
	close(p[0]);
	close(p[1]);
	close(bfd);
	close(fd);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
}

/* SIGSTOP and SIGKILL asked for are still acted on, never read. */
static void test_signalfd_never_reads_sigkill_or_sigstop(void)
{
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t kid = fork();
	if (!kid) {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGSTOP);
		sigaddset(&set, SIGKILL);
		sigaddset(&set, SIGUSR1);
		sigprocmask(SIG_BLOCK, &set, NULL);
		int fd = signalfd(-1, &set, 0);
		write(ready[1], "r", 1);
		struct signalfd_siginfo rec;
		for (;;) {
			if (read(fd, &rec, sizeof(rec)) == sizeof(rec) && rec.ssi_signo != SIGUSR1)
				_exit(10 + (int)rec.ssi_signo);
		}
	}
	char c;
	CHECK(read(ready[0], &c, 1) == 1);
	int status;
	kill(kid, SIGSTOP);
	CHECK(waitpid(kid, &status, WUNTRACED) == kid && WIFSTOPPED(status));
	kill(kid, SIGCONT);
	kill(kid, SIGUSR1);
	kill(kid, SIGKILL);
	CHECK(waitpid(kid, &status, 0) == kid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	close(ready[0]);
	close(ready[1]);
}

/* ------------------------------------------------------------- timerfd */

static void test_timerfd_checks_and_settings(void)
{
	CHECK_ERR(timerfd_create(2, 0), EINVAL);
	CHECK_ERR(timerfd_create(CLOCK_MONOTONIC, 1), EINVAL);
	int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
	CHECK(fd >= 0);
	struct itimerspec its = { { 0, 0 }, { 1, 0 } }, old;
	CHECK_ERR(timerfd_settime(fd, 2, &its, NULL), EINVAL);
	struct itimerspec bad = { { 0, 0 }, { 0, 1000000000 } };
	CHECK_ERR(timerfd_settime(fd, 0, &bad, NULL), EINVAL);
	bad.it_value.tv_nsec = -1;
	CHECK_ERR(timerfd_settime(fd, 0, &bad, NULL), EINVAL);
	bad = (struct itimerspec){ { -1, 0 }, { 1, 0 } };
	CHECK_ERR(timerfd_settime(fd, 0, &bad, NULL), EINVAL);
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK_ERR(timerfd_settime(p[0], 0, &its, NULL), EINVAL);
	CHECK_ERR(timerfd_gettime(p[0], &old), EINVAL);
	CHECK_ERR(timerfd_gettime(999, &old), EBADF);
	close(p[0]);
	close(p[1]);
	/* Armed for a second with an interval; the old setting comes back. */
	its.it_interval.tv_sec = 3;
	CHECK(timerfd_settime(fd, 0, &its, &old) == 0);
	CHECK(old.it_value.tv_sec == 0 && old.it_value.tv_nsec == 0 && old.it_interval.tv_sec == 0);
	struct itimerspec cur;
	CHECK(timerfd_gettime(fd, &cur) == 0);
	CHECK(cur.it_interval.tv_sec == 3 && cur.it_interval.tv_nsec == 0);
	CHECK(cur.it_value.tv_sec == 0 || (cur.it_value.tv_sec == 1 && cur.it_value.tv_nsec == 0));
	CHECK(cur.it_value.tv_sec + cur.it_value.tv_nsec > 0);
	/* A zero value disarms. */
	struct itimerspec off = { { 0, 0 }, { 0, 0 } };
	CHECK(timerfd_settime(fd, 0, &off, &old) == 0);
	CHECK(old.it_interval.tv_sec == 3 && old.it_value.tv_sec <= 1);
	CHECK(timerfd_gettime(fd, &cur) == 0);
	CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0 && cur.it_interval.tv_sec == 0);
	uint64_t n;
	CHECK_ERR(read(fd, &n, sizeof(n)), EAGAIN);
	CHECK_ERR(read(fd, &n, 7), EINVAL);
	CHECK(revents(fd, POLLIN) == 0);
	/* An absolute expiry already passed fires at once. */
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	struct itimerspec past = { { 0, 0 }, now };
	CHECK(timerfd_settime(fd, TFD_TIMER_ABSTIME, &past, NULL) == 0);
	struct pollfd pf = { fd, POLLIN, 0 };
	CHECK(poll(&pf, 1, 1000) == 1 && pf.revents == POLLIN);
	CHECK(read(fd, &n, sizeof(n)) == 8 && n == 1);
	CHECK_ERR(read(fd, &n, sizeof(n)), EAGAIN);
	close(fd);
	/* A blocking read of a one-shot real-time timer: 5 ms. */
	fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
	CHECK(fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC));
	struct itimerspec five = { { 0, 0 }, { 0, 5000000 } };
	int64_t t0 = now_ns();
	CHECK(timerfd_settime(fd, 0, &five, NULL) == 0);
	CHECK(read(fd, &n, sizeof(n)) == 8 && n == 1);
	CHECK(now_ns() - t0 >= 5000000);
	close(fd);
}

/* A periodic timer of 1 ms counts the periods that passed between its
 * setting and the read, the missed ones included. */
static void test_timerfd_periodic_count(void)
{
	int fd = timerfd_create(CLOCK_MONOTONIC, 0);
	struct itimerspec ms = { { 0, 1000000 }, { 0, 1000000 } };
	int64_t t0 = now_ns();
	CHECK(timerfd_settime(fd, 0, &ms, NULL) == 0);
	struct timespec ten = { 0, 10000000 };
	nanosleep(&ten, NULL);
	uint64_t n = 0;
	CHECK(read(fd, &n, sizeof(n)) == 8);
	int64_t t1 = now_ns();
	int64_t periods = (t1 - t0) / 1000000;
	printf("l_eventfds: periodic 1 ms timer read %llu after %lld ms\n", (unsigned long long)n, (long long)periods);
	CHECK(n >= 9 && (int64_t)n <= periods);
	/* The next read sees only the periods since the first one (counted
	 * from just after it returned: the message above takes its own time,
	 * and one period may end between the read and the clock reading). */
	uint64_t m = 0;
	CHECK(read(fd, &m, sizeof(m)) == 8 && m >= 1 && (int64_t)m <= (now_ns() - t1) / 1000000 + 2);
	close(fd);
}

/* ------------------------------------------------------------- eventfd */

static int blocked_fd;
static volatile int writer_done;

static void* blocked_writer(void* arg)
{
	uint64_t one = 1;
	long r = write(blocked_fd, &one, sizeof(one));
	writer_done = 1;
	return (void*)r;
}

static void test_eventfd_counting(void)
{
	CHECK_ERR(syscall(SYS_eventfd2, 0, 1), EINVAL);
	CHECK_ERR(syscall(SYS_eventfd2, 0, 0100), EINVAL);
	int fd = eventfd(0, EFD_NONBLOCK);
	CHECK(fd >= 0);
	CHECK((fcntl(fd, F_GETFL) & O_NONBLOCK) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR);
	uint64_t v;
	CHECK_ERR(read(fd, &v, sizeof(v)), EAGAIN);
	CHECK(revents(fd, POLLIN | POLLOUT) == POLLOUT);
	v = 3;
	CHECK(write(fd, &v, sizeof(v)) == 8);
	v = 4;
	CHECK(write(fd, &v, sizeof(v)) == 8);
	CHECK(revents(fd, POLLIN | POLLOUT) == (POLLIN | POLLOUT));
	CHECK_ERR(read(fd, &v, 7), EINVAL);
	CHECK_ERR(write(fd, &v, 4), EINVAL);
	v = 0;
	uint64_t two[2];
	CHECK(read(fd, two, sizeof(two)) == 8 && two[0] == 7);
	CHECK_ERR(read(fd, &v, sizeof(v)), EAGAIN);
	/* 2^64 - 1 is never written; 2^64 - 2 fills the counter. */
	v = UINT64_MAX;
	CHECK_ERR(write(fd, &v, sizeof(v)), EINVAL);
	v = UINT64_MAX - 1;
	CHECK(write(fd, &v, sizeof(v)) == 8);
	CHECK(revents(fd, POLLIN | POLLOUT) == POLLIN);
	v = 1;
	CHECK_ERR(write(fd, &v, sizeof(v)), EAGAIN);
	v = 0;
	CHECK(write(fd, &v, sizeof(v)) == 8);
	CHECK(read(fd, &v, sizeof(v)) == 8 && v == UINT64_MAX - 1);
	close(fd);
	/* The initial count, and a write that waits for a read. */
	fd = eventfd(5, EFD_CLOEXEC);
	CHECK(fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC));
	CHECK(read(fd, &v, sizeof(v)) == 8 && v == 5);
	v = UINT64_MAX - 1;
	CHECK(write(fd, &v, sizeof(v)) == 8);
	blocked_fd = fd;
	pthread_t th;
	pthread_create(&th, NULL, blocked_writer, NULL);
	struct timespec ms = { 0, 20000000 };
	nanosleep(&ms, NULL);
	CHECK(!writer_done);
	CHECK(read(fd, &v, sizeof(v)) == 8 && v == UINT64_MAX - 1);
	void* r;
	pthread_join(th, &r);
	CHECK((long)r == 8);
	CHECK(read(fd, &v, sizeof(v)) == 8 && v == 1);
	close(fd);
}

/* --------------------------------------------------- names and inodes */

static void test_anon_inode_names(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	int fds[3] = { eventfd(0, 0), signalfd(-1, &set, 0), timerfd_create(CLOCK_MONOTONIC, 0) };
	const char* names[3] = { "anon_inode:[eventfd]", "anon_inode:[signalfd]", "anon_inode:[timerfd]" };
	struct stat st[3];
	for (int i = 0; i < 3; i++) {
		char path[64], buf[64];
		snprintf(path, sizeof(path), "/proc/self/fd/%d", fds[i]);
		int n = readlink(path, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		if (strcmp(buf, names[i])) {
			printf("l_eventfds: %s reads \"%s\"\n", path, buf);
			failures++;
		}
		CHECK(fstat(fds[i], &st[i]) == 0);
		CHECK((st[i].st_mode & S_IFMT) == 0 && (st[i].st_mode & 07777) == 0600);
	}
	/* One inode for them all. */
	CHECK(st[0].st_ino == st[1].st_ino && st[1].st_ino == st[2].st_ino && st[0].st_dev == st[2].st_dev);
	for (int i = 0; i < 3; i++)
		close(fds[i]);
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	test_signalfd_records_and_sizes();
	test_signalfd_never_reads_sigkill_or_sigstop();
	test_timerfd_checks_and_settings();
	test_timerfd_periodic_count();
	test_eventfd_counting();
	test_anon_inode_names();
	printf("l_eventfds: %d failed\n", failures);
	return failures ? 1 : 0;
}
