/* File locks from user space: POSIX record locks through fcntl and fcntl64
 * with the user records built by hand (merge, split, a read lock inside a
 * write lock, unlock of nothing, F_GETLK answers, the 32-bit overflow and
 * negative-length errors), flock conversion and LOCK_NB, two processes
 * deadlocking in F_SETLKW, a signal interrupting or restarting F_SETLKW,
 * removal at close and exit, /proc/locks read whole and a byte at a time,
 * mandatory locks on a mount that allows them, and leases with their
 * breaks and the break time. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "../check.h"

static int failures;

/* The records the calls copy. */
struct k_flock { int16_t type, whence; int32_t start, len, pid; };
struct __attribute__((packed)) k_flock64 { int16_t type, whence; int64_t start, len; int32_t pid; };
_Static_assert(sizeof(struct k_flock) == 16 && sizeof(struct k_flock64) == 24, "layouts");
enum { K_RDLCK = 0, K_WRLCK = 1, K_UNLCK = 2 };
enum { K_GETLK = 5, K_SETLK = 6, K_SETLKW = 7, K_GETLK64 = 12, K_SETLK64 = 13, K_SETLKW64 = 14,
	K_SETLEASE = 1024, K_GETLEASE = 1025 };

static long sc(long r) { return r < 0 ? -errno : r; }
static long lk(int fd, int cmd, int type, long start, long len)
{
	struct k_flock l = { (int16_t)type, SEEK_SET, (int32_t)start, (int32_t)len, 0 };
	return sc(syscall(SYS_fcntl, fd, cmd, &l));
}
static long lk64(int fd, int cmd, int type, long long start, long long len)
{
	struct k_flock64 l = { (int16_t)type, SEEK_SET, start, len, 0 };
	return sc(syscall(SYS_fcntl64, fd, cmd, &l));
}
static long k_flock(int fd, int op) { return sc(syscall(SYS_flock, fd, op)); }

/* /proc/locks as one text: in one read, or a byte per read. */
static int read_locks(char* buf, int size, int bytewise)
{
	int fd = open("/proc/locks", O_RDONLY);
	if (fd < 0)
		return -1;
	int n = 0;
	for (;;) {
		int want = bytewise ? 1 : size - 1 - n;
		if (want <= 0)
			break;
		int r = read(fd, buf + n, want);
		if (r <= 0)
			break;
		n += r;
	}
	buf[n] = 0;
	close(fd);
	return n;
}

/* The POSIX locks /proc/locks shows for an inode, as "TYPE start end"
 * items in list order (newest first), joined by commas. */
static void posix_shape(ino_t ino, char* out, int size)
{
	static char text[16384];
	read_locks(text, sizeof text, 0);
	out[0] = 0;
	for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
		char kind[16], adv[16], type[16], dev[32], start[32], end[32];
		int id, pid;
		if (strstr(line, "->"))
			continue;
		if (sscanf(line, "%d: %15s %15s %15s %d %31s %31s %31s", &id, kind, adv, type, &pid, dev, start, end) != 8)
			continue;
		char* last = strrchr(dev, ':');
		if (strcmp(kind, "POSIX") || !last || strtoul(last + 1, NULL, 10) != ino)
			continue;
		int len = strlen(out);
		snprintf(out + len, size - len, "%s%s %s %s", len ? "," : "", type, start, end);
	}
}

/* How many blocked requests /proc/locks shows (" ->" lines). */
static int waiters(void)
{
	static char text[16384];
	read_locks(text, sizeof text, 0);
	int n = 0;
	for (char* p = text; (p = strstr(p, " ->")); p++)
		n++;
	return n;
}

static void wait_for_waiters(int n)
{
	for (int i = 0; i < 2000 && waiters() < n; i++)
		usleep(2000);
	CHECK(waiters() >= n);
}

/* waitpid, again after a signal handler ran. */
static pid_t reap(pid_t p, int* st)
{
	pid_t r;
	while ((r = waitpid(p, st, 0)) < 0 && errno == EINTR)
		;
	return r;
}

static int make_file(const char* path, int mode, int size)
{
	unlink(path);
	int fd = open(path, O_CREAT | O_RDWR, mode);
	CHECK(fd >= 0);
	fchmod(fd, mode);
	static char zeros[4096];
	CHECK_EQ(write(fd, zeros, size), size);
	return fd;
}

static ino_t ino_of(int fd)
{
	struct stat st;
	fstat(fd, &st);
	return st.st_ino;
}

/* Runs fn in a child; returns its exit status (0 = its checks passed). */
static int in_child(int (*fn)(void*), void* arg)
{
	pid_t p = fork();
	if (p == 0)
		_exit(fn(arg));
	int st = 0;
	reap(p, &st);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static int child_getlk_type(void* arg)
{
	int* a = arg; /* fd, type, start, len */
	struct k_flock l = { (int16_t)a[1], SEEK_SET, a[2], a[3], 0 };
	if (syscall(SYS_fcntl, a[0], K_GETLK, &l) < 0)
		return 100;
	return l.type;
}

static int other_sees(int fd, int type, int start, int len)
{
	int a[4] = { fd, type, start, len };
	return in_child(child_getlk_type, a);
}

static void test_posix_table(void)
{
	int fd = make_file("/tmp/posix", 0644, 4096);
	ino_t ino = ino_of(fd);
	char shape[512];

	/* [0,99] and [100,199] of one type merge; an unlock splits. */
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 100), 0);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 100, 100), 0);
	posix_shape(ino, shape, sizeof shape);
	CHECK(!strcmp(shape, "WRITE 0 199"));
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 50, 100), 0);
	posix_shape(ino, shape, sizeof shape);
	/* The new left piece is the newest record. */
	CHECK(!strcmp(shape, "WRITE 0 49,WRITE 150 199"));
	if (strcmp(shape, "WRITE 0 49,WRITE 150 199"))
		printf("shape: %s\n", shape);
	CHECK_EQ(other_sees(fd, K_WRLCK, 50, 100), K_UNLCK);
	CHECK_EQ(other_sees(fd, K_RDLCK, 0, 1), K_WRLCK);
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 0, 0), 0);
	posix_shape(ino, shape, sizeof shape);
	CHECK(!strcmp(shape, ""));

	/* A read lock inside a write lock of the same owner: three locks. */
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 100), 0);
	CHECK_EQ(lk(fd, K_SETLK, K_RDLCK, 10, 11), 0);
	posix_shape(ino, shape, sizeof shape);
	CHECK(strstr(shape, "WRITE 0 9") && strstr(shape, "READ 10 20") && strstr(shape, "WRITE 21 99"));
	CHECK_EQ(other_sees(fd, K_RDLCK, 10, 11), K_UNLCK);
	CHECK_EQ(other_sees(fd, K_RDLCK, 9, 2), K_WRLCK);
	/* Adjacent to the write piece on both sides, a write lock merges all. */
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 10, 11), 0);
	posix_shape(ino, shape, sizeof shape);
	CHECK(!strcmp(shape, "WRITE 0 99"));
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 0, 0), 0);

	/* Unlocking what is not locked is no error. */
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 1000, 10), 0);

	/* F_GETLK: F_UNLCK is refused; no conflict answers F_UNLCK and
	 * leaves the rest as given; a conflict fills the record. */
	struct k_flock l = { K_UNLCK, SEEK_SET, 5, 6, 77 };
	CHECK_EQ(sc(syscall(SYS_fcntl, fd, K_GETLK, &l)), -EINVAL);
	l = (struct k_flock){ K_WRLCK, SEEK_SET, 5, 6, 77 };
	CHECK_EQ(sc(syscall(SYS_fcntl, fd, K_GETLK, &l)), 0);
	CHECK_EQ(l.type, K_UNLCK);
	CHECK(l.whence == SEEK_SET && l.start == 5 && l.len == 6 && l.pid == 77);

	/* The 32-bit record: a range past 2^31 - 1 overflows; a negative
	 * length reaching below 0 is invalid; a negative length in range
	 * locks the bytes before the start. */
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0x7ffffff0, 0x20), -EOVERFLOW);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 5, -10), -EINVAL);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, -1, 1), -EINVAL);
	CHECK_EQ(lk(fd, K_SETLK, 7, 0, 1), -EINVAL);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 20, -5), 0);
	posix_shape(ino, shape, sizeof shape);
	CHECK(!strcmp(shape, "WRITE 15 19"));
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 0, 0), 0);
	/* The 64-bit record reaches past 2^31, and a 32-bit F_GETLK cannot
	 * report such a conflict. */
	CHECK_EQ(lk64(fd, K_SETLK64, K_WRLCK, 0x100000000LL, 16), 0);
	posix_shape(ino, shape, sizeof shape);
	CHECK(!strcmp(shape, "WRITE 4294967296 4294967311"));
	pid_t p = fork();
	if (p == 0) {
		struct k_flock64 m = { K_RDLCK, SEEK_SET, 0, 0, 0 };
		int ok = syscall(SYS_fcntl64, fd, K_GETLK64, &m) == 0 && m.type == K_WRLCK && m.start == 0x100000000LL
			&& m.len == 16 && m.pid == getppid();
		struct k_flock n = { K_RDLCK, SEEK_SET, 0, 0, 0 };
		ok = ok && sc(syscall(SYS_fcntl, fd, K_GETLK, &n)) == -EOVERFLOW;
		_exit(ok ? 0 : 1);
	}
	int st;
	reap(p, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 0, 0), 0);
	/* A lock needs the matching access mode. */
	int ro = open("/tmp/posix", O_RDONLY);
	CHECK_EQ(lk(ro, K_SETLK, K_WRLCK, 0, 1), -EBADF);
	CHECK_EQ(lk(ro, K_SETLK, K_RDLCK, 0, 1), 0);
	close(ro);
	close(fd);
}

static void test_flock(void)
{
	int a = make_file("/tmp/flock", 0644, 10);
	int b = open("/tmp/flock", O_RDWR);
	CHECK_EQ(k_flock(a, LOCK_SH), 0);
	CHECK_EQ(k_flock(b, LOCK_SH | LOCK_NB), 0);
	CHECK_EQ(k_flock(b, LOCK_EX | LOCK_NB), -EAGAIN);
	CHECK_EQ(k_flock(b, LOCK_UN), 0);
	/* Converted in place on the same open file. */
	CHECK_EQ(k_flock(a, LOCK_EX), 0);
	static char text[4096];
	read_locks(text, sizeof text, 0);
	CHECK(strstr(text, "FLOCK  ADVISORY  WRITE") != NULL);
	CHECK(strstr(text, "FLOCK  ADVISORY  READ") == NULL);
	CHECK_EQ(k_flock(b, LOCK_EX | LOCK_NB), -EAGAIN);
	CHECK_EQ(k_flock(b, LOCK_SH | LOCK_NB), -EAGAIN);
	/* A dup shares the open file and its lock. */
	int c = dup(a);
	CHECK_EQ(k_flock(c, LOCK_EX | LOCK_NB), 0);
	CHECK_EQ(k_flock(a, 0), -EINVAL);
	CHECK_EQ(k_flock(a, LOCK_UN), 0);
	CHECK_EQ(k_flock(b, LOCK_EX | LOCK_NB), 0);
	/* The last close of the open file drops its lock. */
	close(b);
	CHECK_EQ(k_flock(a, LOCK_EX | LOCK_NB), 0);
	close(a);
	close(c);
	CHECK_EQ(k_flock(1000, LOCK_SH), -EBADF);
}

static volatile sig_atomic_t got_usr1, got_io;
static int handler_pipe = -1;
static void on_usr1(int s)
{
	(void)s;
	got_usr1++;
	char c = 'h';
	write(handler_pipe, &c, 1);
}
static void on_io(int s) { (void)s; got_io++; }

static void test_deadlock(void)
{
	int fd = make_file("/tmp/dead", 0644, 10);
	int to_parent[2];
	CHECK_EQ(pipe(to_parent), 0);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 1), 0);
	pid_t p = fork();
	if (p == 0) {
		int ok = lk(fd, K_SETLK, K_WRLCK, 1, 1) == 0;
		char c = 'x';
		write(to_parent[1], &c, 1);
		/* Sleeps behind the parent's byte 0 until the parent gives up. */
		ok = ok && lk(fd, K_SETLKW, K_WRLCK, 0, 1) == 0;
		_exit(ok ? 0 : 1);
	}
	char c;
	CHECK_EQ(read(to_parent[0], &c, 1), 1);
	wait_for_waiters(1);
	/* The child waits for us; waiting for the child would close the cycle. */
	CHECK_EQ(lk(fd, K_SETLKW, K_WRLCK, 1, 1), -EDEADLK);
	CHECK_EQ(lk64(fd, K_SETLKW64, K_WRLCK, 1, 1), -EDEADLK);
	/* Without waiting the conflict is only a conflict. */
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 1, 1), -EAGAIN);
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 0, 1), 0);
	int st;
	reap(p, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	/* The child's exit dropped both of its locks. */
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 0), 0);
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 0, 0), 0);
	close(to_parent[0]);
	close(to_parent[1]);
	close(fd);
}

/* A signal during F_SETLKW: without SA_RESTART the call fails with EINTR
 * and the request is gone; with it the call goes on waiting. */
static void test_signal(int restart)
{
	int fd = make_file("/tmp/sig", 0644, 10);
	int to_parent[2];
	CHECK_EQ(pipe(to_parent), 0);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 0), 0);
	pid_t p = fork();
	if (p == 0) {
		handler_pipe = to_parent[1];
		struct sigaction sa = { 0 };
		sa.sa_handler = on_usr1;
		sa.sa_flags = restart ? SA_RESTART : 0;
		sigaction(SIGUSR1, &sa, NULL);
		long r = lk(fd, K_SETLKW, K_WRLCK, 0, 1);
		char c = (char)('0' + got_usr1);
		write(to_parent[1], &c, 1);
		_exit(restart ? (r == 0 ? 0 : 1) : (r == -EINTR ? 0 : 2));
	}
	wait_for_waiters(1);
	kill(p, SIGUSR1);
	char c = 0;
	CHECK_EQ(read(to_parent[0], &c, 1), 1);
	CHECK_EQ(c, 'h');
	if (restart) {
		/* The handler ran after the request left its blocker: a waiter
		 * now is the restarted call, asleep again. */
		wait_for_waiters(1);
		CHECK_EQ(waitpid(p, NULL, WNOHANG), 0);
		CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 0, 0), 0);
	}
	CHECK_EQ(read(to_parent[0], &c, 1), 1);
	CHECK_EQ(c, '1');
	int st;
	reap(p, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(waiters(), 0);
	close(to_parent[0]);
	close(to_parent[1]);
	close(fd);
}

static int child_lock_then_exit(void* arg)
{
	int fd = *(int*)arg;
	if (lk(fd, K_SETLK, K_WRLCK, 0, 10) || k_flock(fd, LOCK_EX))
		return 1;
	return 0; /* exit closes: both go */
}

static void test_close_and_exit(void)
{
	int fd = make_file("/tmp/close", 0644, 10);
	ino_t ino = ino_of(fd);
	char shape[256];
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 5), 0);
	/* Closing another descriptor of the same inode drops the locks. */
	int other = open("/tmp/close", O_RDONLY);
	close(other);
	posix_shape(ino, shape, sizeof shape);
	CHECK(!strcmp(shape, ""));
	CHECK_EQ(other_sees(fd, K_WRLCK, 0, 5), K_UNLCK);
	close(fd);
	fd = open("/tmp/close", O_RDWR);
	int nfd = fd;
	CHECK_EQ(in_child(child_lock_then_exit, &nfd), 0);
	posix_shape(ino, shape, sizeof shape);
	CHECK(!strcmp(shape, ""));
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 0), 0);
	/* The child's flock was on the shared open file: it stays until the
	 * file's last close, here ours. */
	CHECK_EQ(k_flock(fd, LOCK_EX | LOCK_NB), 0);
	close(fd);
	static char text[4096];
	read_locks(text, sizeof text, 0);
	CHECK_EQ(strlen(text), 0);
}

/* The one line of a whole-file write lock, read in one call and a byte at
 * a time. */
static void test_proc_locks(void)
{
	int fd = make_file("/tmp/proc", 0644, 10);
	struct stat st;
	fstat(fd, &st);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 0), 0);
	char want[128];
	snprintf(want, sizeof want, "1: POSIX  ADVISORY  WRITE %d %02x:%02x:%lu 0 EOF\n", getpid(), major(st.st_dev),
		minor(st.st_dev), (unsigned long)st.st_ino);
	static char whole[4096], bytes[4096];
	read_locks(whole, sizeof whole, 0);
	read_locks(bytes, sizeof bytes, 1);
	CHECK(!strcmp(whole, want));
	CHECK(!strcmp(bytes, want));
	if (strcmp(whole, want))
		printf("got: %swant: %s", whole, want);
	/* Three locks: numbered 1 to 3 newest first, the same in 1-byte reads. */
	int g = make_file("/tmp/proc2", 0644, 10);
	CHECK_EQ(k_flock(g, LOCK_SH), 0);
	CHECK_EQ(lk(g, K_SETLK, K_RDLCK, 5, 10), 0);
	read_locks(whole, sizeof whole, 0);
	read_locks(bytes, sizeof bytes, 1);
	CHECK(!strcmp(whole, bytes));
	CHECK(!strncmp(whole, "1: POSIX  ADVISORY  READ  ", 26));
	char* l2 = strchr(whole, '\n');
	CHECK(l2 && !strncmp(l2 + 1, "2: FLOCK  ADVISORY  READ  ", 26));
	char* l3 = l2 ? strchr(l2 + 1, '\n') : NULL;
	CHECK(l3 && !strncmp(l3 + 1, "3: POSIX  ADVISORY  WRITE ", 26));
	CHECK(strstr(whole, " 5 14\n") != NULL);
	/* A waiter shows under its blocker's number. */
	pid_t p = fork();
	if (p == 0)
		_exit(lk(fd, K_SETLKW, K_RDLCK, 3, 1) == 0 ? 0 : 1);
	wait_for_waiters(1);
	read_locks(whole, sizeof whole, 0);
	char wline[128];
	snprintf(wline, sizeof wline, "\n3: -> POSIX  ADVISORY  READ  %d ", p);
	CHECK(strstr(whole, wline) != NULL);
	CHECK(strstr(whole, " 3 3\n") != NULL);
	close(fd);
	reap(p, NULL);
	close(g);
	read_locks(whole, sizeof whole, 0);
	CHECK_EQ(strlen(whole), 0);
}

/* Mandatory locks: set-group-id without group execute, on a mount with
 * the mandatory-lock flag. */
static void test_mandatory(void)
{
	mkdir("/mand", 0755);
	CHECK_EQ(mount("none", "/mand", "ramfs", MS_MANDLOCK, NULL), 0);
	int fd = make_file("/mand/f", 02644, 100);
	struct stat st;
	fstat(fd, &st);
	CHECK_EQ(st.st_mode & 07777, 02644);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 10), 0);
	static char text[4096];
	read_locks(text, sizeof text, 0);
	CHECK(strstr(text, "1: POSIX  MANDATORY WRITE ") != NULL);
	pid_t p = fork();
	if (p == 0) {
		int bad = 0;
		char b[8];
		int nb = open("/mand/f", O_RDWR | O_NONBLOCK);
#define C(e) do { if (!(e)) { printf("child %d: FAIL %s\n", __LINE__, #e); bad++; } } while (0)
		C(nb >= 0);
		C(pread(nb, b, 4, 0) == -1 && errno == EAGAIN);
		C(pwrite(nb, b, 4, 8) == -1 && errno == EAGAIN);
		C(pread(nb, b, 4, 10) == 4);
		C(pwrite(nb, b, 4, 50) == 4);
		C(ftruncate(nb, 5) == -1 && errno == EAGAIN);
		C(ftruncate(nb, 200) == 0);
		C(open("/mand/f", O_RDWR | O_TRUNC) == -1 && errno == EAGAIN);
		C(mmap(NULL, 4096, PROT_READ, MAP_SHARED, nb, 0) == MAP_FAILED && errno == EAGAIN);
		void* m = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, nb, 0);
		C(m != MAP_FAILED);
		munmap(m, 4096);
		/* A blocking reader waits for the lock to go. */
		int bl = open("/mand/f", O_RDONLY);
		C(pread(bl, b, 4, 2) == 4);
		_exit(bad);
	}
	wait_for_waiters(1);
	read_locks(text, sizeof text, 0);
	CHECK(strstr(text, " -> ACCESS MANDATORY READ ") != NULL);
	CHECK_EQ(lk(fd, K_SETLK, K_UNLCK, 0, 0), 0);
	int st2;
	reap(p, &st2);
	CHECK(WIFEXITED(st2) && WEXITSTATUS(st2) == 0);
	/* A shared writable mapping refuses record locks on such a file. */
	void* m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(m != MAP_FAILED);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 10), -EAGAIN);
	munmap(m, 4096);
	/* With group execute the same lock is advisory. */
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 10), 0);
	fchmod(fd, 02654);
	p = fork();
	if (p == 0) {
		int nb = open("/mand/f", O_RDWR | O_NONBLOCK);
		char b[4];
		_exit(pread(nb, b, 4, 0) == 4 && ftruncate(nb, 3) == 0 ? 0 : 1);
	}
	reap(p, &st2);
	CHECK(WIFEXITED(st2) && WEXITSTATUS(st2) == 0);
	close(fd);
	CHECK_EQ(umount("/mand"), 0);
	/* Without the mount flag the mode alone does not make it mandatory. */
	fd = make_file("/tmp/nomand", 02644, 100);
	CHECK_EQ(lk(fd, K_SETLK, K_WRLCK, 0, 10), 0);
	p = fork();
	if (p == 0) {
		int nb = open("/tmp/nomand", O_RDWR | O_NONBLOCK);
		char b[4];
		_exit(pread(nb, b, 4, 0) == 4 ? 0 : 1);
	}
	reap(p, &st2);
	CHECK(WIFEXITED(st2) && WEXITSTATUS(st2) == 0);
	close(fd);
}

static void set_break_time(int s)
{
	int fd = open("/proc/sys/fs/lease-break-time", O_WRONLY);
	CHECK(fd >= 0);
	char b[16];
	int n = snprintf(b, sizeof b, "%d\n", s);
	CHECK_EQ(write(fd, b, n), n);
	close(fd);
}

static long lease(int fd, int cmd, long arg) { return sc(syscall(SYS_fcntl, fd, cmd, arg)); }

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static void test_leases(void)
{
	struct sigaction sa = { 0 };
	sa.sa_handler = on_io;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGIO, &sa, NULL);
	int fd = make_file("/tmp/lease", 0644, 10);
	close(fd);

	/* A write lease wants the only open; a read lease no writer. */
	int r = open("/tmp/lease", O_RDONLY);
	int r2 = open("/tmp/lease", O_RDONLY);
	CHECK_EQ(lease(r, K_SETLEASE, K_WRLCK), -EAGAIN);
	close(r2);
	CHECK_EQ(lease(r, K_SETLEASE, K_WRLCK), 0);
	CHECK_EQ(lease(r, K_GETLEASE, 0), K_WRLCK);
	CHECK_EQ(lease(r, K_SETLEASE, K_UNLCK), 0);
	CHECK_EQ(lease(r, K_GETLEASE, 0), K_UNLCK);
	CHECK_EQ(lease(r, K_SETLEASE, K_UNLCK), 0);
	CHECK_EQ(lease(r, K_SETLEASE, 5), -EINVAL);
	int w = open("/tmp/lease", O_WRONLY);
	CHECK_EQ(lease(r, K_SETLEASE, K_RDLCK), -EAGAIN);
	close(w);
	int dirfd = open("/tmp", O_RDONLY);
	CHECK_EQ(lease(dirfd, K_SETLEASE, K_RDLCK), -EINVAL);
	close(dirfd);

	/* An opener for writing: SIGIO to the holder, then it waits for the
	 * lease to go; with O_NONBLOCK it is refused at once. */
	CHECK_EQ(lease(r, K_SETLEASE, K_RDLCK), 0);
	got_io = 0;
	pid_t p = fork();
	if (p == 0) {
		int ok = open("/tmp/lease", O_WRONLY | O_NONBLOCK) == -1 && errno == EWOULDBLOCK;
		_exit(ok ? 0 : 1);
	}
	int st;
	reap(p, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(got_io > 0);
	static char text[4096];
	read_locks(text, sizeof text, 0);
	CHECK(strstr(text, "LEASE  BREAKING  UNLCK") != NULL);
	/* The break to unlock stands; giving the lease up ends it. */
	CHECK_EQ(lease(r, K_SETLEASE, K_UNLCK), 0);
	CHECK_EQ(lease(r, K_SETLEASE, K_RDLCK), 0);
	got_io = 0;
	p = fork();
	if (p == 0) {
		int w2 = open("/tmp/lease", O_WRONLY);
		_exit(w2 >= 0 ? 0 : 1);
	}
	for (int i = 0; i < 5000 && !got_io; i++)
		usleep(1000);
	CHECK(got_io > 0);
	wait_for_waiters(1);
	read_locks(text, sizeof text, 0);
	CHECK(strstr(text, "1: LEASE  BREAKING  UNLCK ") != NULL);
	CHECK(strstr(text, "1: -> LEASE  BREAKER   WRITE ") != NULL);
	CHECK_EQ(waitpid(p, &st, WNOHANG), 0);
	CHECK_EQ(lease(r, K_SETLEASE, K_UNLCK), 0);
	reap(p, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);

	/* A reader breaks a write lease toward a read lease: F_GETLEASE
	 * already answers F_RDLCK while the break is pending. */
	CHECK_EQ(lease(r, K_SETLEASE, K_WRLCK), 0);
	got_io = 0;
	p = fork();
	if (p == 0) {
		int r3 = open("/tmp/lease", O_RDONLY);
		_exit(r3 >= 0 ? 0 : 1);
	}
	for (int i = 0; i < 5000 && !got_io; i++)
		usleep(1000);
	CHECK(got_io > 0);
	wait_for_waiters(1);
	CHECK_EQ(lease(r, K_GETLEASE, 0), K_RDLCK);
	read_locks(text, sizeof text, 0);
	CHECK(strstr(text, "LEASE  BREAKING  READ ") != NULL);
	CHECK_EQ(lease(r, K_SETLEASE, K_RDLCK), 0);
	reap(p, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(lease(r, K_GETLEASE, 0), K_RDLCK);
	read_locks(text, sizeof text, 0);
	CHECK(strstr(text, "LEASE  ACTIVE    READ ") != NULL);
	CHECK_EQ(lease(r, K_SETLEASE, K_UNLCK), 0);

	/* lease-break-time 2: a holder that never answers loses its lease
	 * after the break time; truncation breaks leases too. */
	set_break_time(2);
	CHECK_EQ(lease(r, K_SETLEASE, K_RDLCK), 0);
	double t0 = now();
	p = fork();
	if (p == 0)
		_exit(truncate("/tmp/lease", 4) == 0 ? 0 : 1);
	reap(p, &st);
	double waited = now() - t0;
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	printf("forced after %.2f s\n", waited);
	CHECK(waited > 1.5);
	CHECK_EQ(lease(r, K_GETLEASE, 0), K_UNLCK);
	read_locks(text, sizeof text, 0);
	CHECK_EQ(strlen(text), 0);

	/* lease-break-time 0: no deadline, the breaker looks again every tick
	 * until the holder gives up. */
	set_break_time(0);
	CHECK_EQ(lease(r, K_SETLEASE, K_RDLCK), 0);
	got_io = 0;
	p = fork();
	if (p == 0)
		_exit(open("/tmp/lease", O_RDWR) >= 0 ? 0 : 1);
	for (int i = 0; i < 5000 && !got_io; i++)
		usleep(1000);
	wait_for_waiters(1);
	usleep(300000);
	CHECK_EQ(waitpid(p, &st, WNOHANG), 0);
	CHECK_EQ(lease(r, K_GETLEASE, 0), K_UNLCK);   /* being broken to unlock */
	CHECK_EQ(lease(r, K_SETLEASE, K_UNLCK), 0);
	reap(p, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	set_break_time(45);

	/* A lease goes with the last close of its file. */
	CHECK_EQ(lease(r, K_SETLEASE, K_RDLCK), 0);
	close(r);
	read_locks(text, sizeof text, 0);
	CHECK_EQ(strlen(text), 0);
	signal(SIGIO, SIG_DFL);
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("mount /proc: %s\n", strerror(errno));
	test_proc_locks();
	test_posix_table();
	test_flock();
	test_deadlock();
	test_signal(0);
	test_signal(1);
	test_close_and_exit();
	test_mandatory();
	test_leases();
	static char text[4096];
	read_locks(text, sizeof text, 0);
	CHECK_EQ(strlen(text), 0);
	printf("%s\n", failures ? "l_locks: failures" : "l_locks: all passed");
	return failures ? 1 : 0;
}
