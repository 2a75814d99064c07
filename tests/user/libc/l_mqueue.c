/* POSIX message queues through calls 277-282: priority order, sizes,
 * default and limited attributes, the RLIMIT_MSGQUEUE charge and the
 * queue count limit, timeouts, signal notification, O_NONBLOCK per open
 * file, poll, and the queue file of a mounted mqueue filesystem. */
#include "ipc_probe.h"
#include <poll.h>
#include <sys/socket.h>

struct k_mq_attr { int32_t flags, maxmsg, msgsize, curmsgs, reserved[4]; };
struct k_sigevent { int32_t value, signo, notify, tid, pad[12]; };
_Static_assert(sizeof(struct k_mq_attr) == 32 && sizeof(struct k_sigevent) == 64, "layouts");

static long sc(long r) { return r < 0 ? -errno : r; }
static long mq_open_(const char* n, int flags, int mode, struct k_mq_attr* a) { return sc(syscall(277, n, flags, mode, a)); }
static long mq_unlink_(const char* n) { return sc(syscall(278, n)); }
static long mq_send_(int fd, const char* t, size_t len, unsigned prio, const struct timespec* ts)
{
	return sc(syscall(279, fd, t, len, prio, ts));
}
static long mq_recv_(int fd, char* buf, size_t len, unsigned* prio, const struct timespec* ts)
{
	return sc(syscall(280, fd, buf, len, prio, ts));
}
static long mq_notify_(int fd, struct k_sigevent* ev) { return sc(syscall(281, fd, ev)); }
static long mq_attr_(int fd, struct k_mq_attr* n, struct k_mq_attr* o) { return sc(syscall(282, fd, n, o)); }

static char buf[65536];

static void test_order_and_sizes(void)
{
	long q = mq_open_("order", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q >= 0);
	struct k_mq_attr a;
	CHECK_EQ(mq_attr_(q, NULL, &a), 0);
	CHECK_EQ(a.maxmsg, 10);
	CHECK_EQ(a.msgsize, 8192);
	CHECK_EQ(a.curmsgs, 0);
	CHECK_EQ(a.flags, 0);
	/* Sent 5, 1, 5, 9: received 9, the first 5, the second 5, 1. */
	static const unsigned prio[] = { 5, 1, 5, 9 };
	static const char* text[] = { "five-a", "one", "five-b", "nine" };
	for (int i = 0; i < 4; i++)
		CHECK_EQ(mq_send_(q, text[i], strlen(text[i]), prio[i], NULL), 0);
	CHECK_EQ(mq_attr_(q, NULL, &a), 0);
	CHECK_EQ(a.curmsgs, 4);
	static const char* want[] = { "nine", "five-a", "five-b", "one" };
	static const unsigned want_prio[] = { 9, 5, 5, 1 };
	for (int i = 0; i < 4; i++) {
		unsigned p = 99;
		memset(buf, 0, 64);
		CHECK_EQ(mq_recv_(q, buf, 8192, &p, NULL), (long)strlen(want[i]));
		CHECK(!strcmp(buf, want[i]));
		CHECK_EQ(p, want_prio[i]);
	}
	/* A buffer shorter than msgsize fails even for a short message. */
	CHECK_EQ(mq_send_(q, "x", 1, 0, NULL), 0);
	CHECK_EQ(mq_recv_(q, buf, 8191, NULL, NULL), -EMSGSIZE);
	CHECK_EQ(mq_recv_(q, buf, 8192, NULL, NULL), 1);
	CHECK_EQ(mq_send_(q, buf, 8193, 0, NULL), -EMSGSIZE);
	CHECK_EQ(mq_send_(q, buf, 8192, 32768, NULL), -EINVAL);
	CHECK_EQ(mq_send_(q, (char*)8, 10, 0, NULL), -EFAULT);
	close(q);
	CHECK_EQ(mq_unlink_("order"), 0);
}

static void test_errors(void)
{
	CHECK_EQ(mq_open_("missing", O_RDWR, 0, NULL), -ENOENT);
	CHECK_EQ(mq_unlink_("missing"), -ENOENT);
	CHECK_EQ(mq_open_("a/b", O_CREAT | O_RDWR, 0600, NULL), -EACCES);
	CHECK_EQ(mq_open_("", O_CREAT | O_RDWR, 0600, NULL), -ENOENT);   /* the name copy refuses it */
	long q = mq_open_("errs", O_CREAT | O_EXCL | O_WRONLY, 0600, NULL);
	CHECK(q >= 0);
	CHECK_EQ(fcntl(q, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(mq_open_("errs", O_CREAT | O_EXCL | O_RDWR, 0600, NULL), -EEXIST);
	CHECK_EQ(mq_open_("errs", 3, 0, NULL), -EINVAL);
	/* Write-only: no receive; a read-only one: no send. */
	CHECK_EQ(mq_recv_(q, buf, 8192, NULL, NULL), -EBADF);
	long r = mq_open_("errs", O_RDONLY, 0, NULL);
	CHECK_EQ(mq_send_(r, "x", 1, 0, NULL), -EBADF);
	int p[2];
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(mq_send_(p[1], "x", 1, 0, NULL), -EBADF);
	CHECK_EQ(mq_attr_(p[0], NULL, NULL), -EBADF);
	CHECK_EQ(mq_notify_(p[0], NULL), -EBADF);
	close(p[0]);
	close(p[1]);
	struct k_mq_attr bad = { .flags = O_NONBLOCK | O_APPEND };
	CHECK_EQ(mq_attr_(q, &bad, NULL), -EINVAL);
	/* Bad attributes at creation. */
	struct k_mq_attr zero = { .maxmsg = 0, .msgsize = 10 };
	CHECK_EQ(mq_open_("bad", O_CREAT | O_RDWR, 0600, &zero), -EINVAL);
	struct k_mq_attr neg = { .maxmsg = 2, .msgsize = -1 };
	CHECK_EQ(mq_open_("bad", O_CREAT | O_RDWR, 0600, &neg), -EINVAL);
	CHECK_EQ(mq_open_("bad", O_CREAT | O_RDWR, 0600, (void*)8), -EFAULT);
	/* Notification requests. */
	struct k_sigevent ev = { .notify = 3 };
	CHECK_EQ(mq_notify_(r, &ev), -EINVAL);
	struct k_sigevent sig65 = { .notify = 0, .signo = 65 };
	CHECK_EQ(mq_notify_(r, &sig65), -EINVAL);
	close(q);
	close(r);
	CHECK_EQ(mq_unlink_("errs"), 0);
}

/* As uid 1000 (no CAP_SYS_RESOURCE). */
static int user_limits(long unused)
{
	int bad = 0;
	struct k_mq_attr eleven = { .maxmsg = 11, .msgsize = 8192 };
	if (mq_open_("u-eleven", O_CREAT | O_RDWR, 0600, &eleven) != -EINVAL)
		bad |= 1;
	struct k_mq_attr big = { .maxmsg = 10, .msgsize = 8193 };
	if (mq_open_("u-big", O_CREAT | O_RDWR, 0600, &big) != -EINVAL)
		bad |= 2;
	/* Exactly ten default charges (the limit the parent set): ten queues,
	 * the eleventh refused. */
	char name[32];
	for (int i = 0; i < 10; i++) {
		snprintf(name, sizeof(name), "u-%d", i);
		long q = mq_open_(name, O_CREAT | O_RDWR, 0600, NULL);
		if (q < 0)
			bad |= 4;
		close(q);
	}
	if (mq_open_("u-10", O_CREAT | O_RDWR, 0600, NULL) != -ENOMEM)
		bad |= 8;
	/* Unlinking one with no descriptor open returns its charge. */
	if (mq_unlink_("u-3"))
		bad |= 16;
	long q = mq_open_("u-10", O_CREAT | O_RDWR, 0600, NULL);
	if (q < 0)
		bad |= 32;
	close(q);
	for (int i = 0; i <= 10; i++) {
		snprintf(name, sizeof(name), "u-%d", i);
		(void)mq_unlink_(name);
	}
	return bad;
}

static int user_count_limit(long unused)
{
	int bad = 0;
	char name[32];
	struct k_mq_attr small = { .maxmsg = 1, .msgsize = 128 };
	for (int i = 0; i < 256; i++) {
		snprintf(name, sizeof(name), "c-%d", i);
		long q = mq_open_(name, O_CREAT | O_RDWR, 0600, &small);
		if (q < 0) {
			printf("queue %d: %ld\n", i, q);
			bad |= 1;
			break;
		}
		close(q);
	}
	if (mq_open_("c-256", O_CREAT | O_RDWR, 0600, &small) != -ENOSPC)
		bad |= 2;
	for (int i = 0; i < 256; i++) {
		snprintf(name, sizeof(name), "c-%d", i);
		(void)mq_unlink_(name);
	}
	return bad;
}

static void test_limits(void)
{
	/* The limit is raised before the switch to uid 1000 (above the hard limit). */
	struct { unsigned long cur, max; } lim = { 10 * 10 * (8192 + 4), 10 * 10 * (8192 + 4) }, saved;
	CHECK_EQ(syscall(SYS_getrlimit, 12, &saved), 0);
	CHECK_EQ(syscall(SYS_setrlimit, 12, &lim), 0);
	CHECK_EQ(as_user(user_limits, 0), 0);
	CHECK_EQ(syscall(SYS_setrlimit, 12, &saved), 0);
	CHECK_EQ(as_user(user_count_limit, 0), 0);
	/* Root may go beyond the tunables. */
	struct k_mq_attr eleven = { .maxmsg = 11, .msgsize = 16384 };
	long q = mq_open_("root-big", O_CREAT | O_RDWR, 0600, &eleven);
	CHECK(q >= 0);
	struct k_mq_attr a;
	CHECK_EQ(mq_attr_(q, NULL, &a), 0);
	CHECK(a.maxmsg == 11 && a.msgsize == 16384);
	close(q);
	CHECK_EQ(mq_unlink_("root-big"), 0);
	/* The tunables' bounds. */
	CHECK_EQ(put_text("/proc/sys/fs/mqueue/msg_max", "0"), -EINVAL);
	CHECK_EQ(put_text("/proc/sys/fs/mqueue/msgsize_max", "127"), -EINVAL);
	CHECK(put_text("/proc/sys/fs/mqueue/msg_max", "3") > 0);
	q = mq_open_("three", O_CREAT | O_RDWR, 0600, NULL);
	CHECK_EQ(mq_attr_(q, NULL, &a), 0);
	CHECK_EQ(a.maxmsg, 3);
	close(q);
	CHECK_EQ(mq_unlink_("three"), 0);
	CHECK(put_text("/proc/sys/fs/mqueue/msg_max", "10") > 0);
	static char t[64];
	CHECK(slurp("/proc/sys/fs/mqueue/queues_max", t, sizeof(t)) > 0 && !strcmp(t, "256\n"));
}

static void test_timeouts(void)
{
	struct k_mq_attr one = { .maxmsg = 1, .msgsize = 16 };
	long q = mq_open_("time", O_CREAT | O_RDWR, 0600, &one);
	struct timespec past = { 1, 0 }, bad = { 0, 1000000000 };
	/* A malformed time on a queue that has room is not looked at. */
	CHECK_EQ(mq_send_(q, "a", 1, 0, &bad), 0);
	/* Full: a deadline already past fails at once; a malformed one is -EINVAL. */
	CHECK_EQ(mq_send_(q, "b", 1, 0, &past), -ETIMEDOUT);
	CHECK_EQ(mq_send_(q, "b", 1, 0, &bad), -EINVAL);
	CHECK_EQ(mq_recv_(q, buf, 16, NULL, &bad), 1);
	CHECK_EQ(mq_recv_(q, buf, 16, NULL, &past), -ETIMEDOUT);
	struct timespec neg = { -1, 0 };
	CHECK_EQ(mq_recv_(q, buf, 16, NULL, &neg), -EINVAL);
	/* A real deadline a little ahead runs out. */
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	now.tv_nsec += 50 * 1000 * 1000;
	if (now.tv_nsec >= 1000000000) {
		now.tv_sec++;
		now.tv_nsec -= 1000000000;
	}
	CHECK_EQ(mq_recv_(q, buf, 16, NULL, &now), -ETIMEDOUT);
	/* A sleeping receiver gets a message handed over; a sleeping sender is let in. */
	pid_t c = fork();
	if (c == 0) {
		unsigned p;
		long n = mq_recv_(q, buf, 16, &p, NULL);
		_exit(n == 2 && p == 7 && !memcmp(buf, "hi", 2) ? 0 : 1);
	}
	wait_sleeping(c);
	CHECK_EQ(mq_send_(q, "hi", 2, 7, NULL), 0);
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(mq_send_(q, "1", 1, 0, NULL), 0);
	c = fork();
	if (c == 0)
		_exit(mq_send_(q, "2", 1, 3, NULL) ? 1 : 0);
	wait_sleeping(c);
	unsigned p;
	CHECK_EQ(mq_recv_(q, buf, 16, &p, NULL), 1);
	CHECK_EQ(buf[0], '1');
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(mq_recv_(q, buf, 16, &p, NULL), 1);
	CHECK(buf[0] == '2' && p == 3);
	close(q);
	CHECK_EQ(mq_unlink_("time"), 0);
}

static int register_other(long fd)
{
	struct k_sigevent ev = { .notify = 1 };
	long r = mq_notify_((int)fd, &ev);
	return r < 0 ? (int)-r : 0;
}

static void test_notify(void)
{
	long q = mq_open_("note", O_CREAT | O_RDWR, 0600, NULL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, NULL);
	struct k_sigevent ev = { .value = 1234, .signo = SIGUSR1, .notify = 0 };
	CHECK_EQ(mq_notify_(q, &ev), 0);
	CHECK_EQ(as_user(register_other, q), EBUSY);
	mkdir("/dev/mqueue", 0755);
	CHECK_EQ(mount("none", "/dev/mqueue", "mqueue", 0, NULL), 0);
	/* The queue file shows the registration, read by another process
	 * (closing it here would end the registration). */
	static char t[128];
	char want[128];
	snprintf(want, sizeof(want), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", 0ul, 0, SIGUSR1, getpid());
	pid_t reader = fork();
	if (reader == 0)
		_exit(slurp("/dev/mqueue/note", t, sizeof(t)) > 0 && !strcmp(t, want) ? 0 : 1);
	CHECK_EQ(child_status(reader), 0);
	/* The first message into the empty queue signals once, with the value. */
	CHECK_EQ(mq_send_(q, "abc", 3, 1, NULL), 0);
	siginfo_t si;
	struct timespec zero = { 0, 0 };
	CHECK_EQ(sigtimedwait(&set, &si, &zero), SIGUSR1);
	CHECK_EQ(si.si_code, SI_MESGQ);
	CHECK_EQ(si.si_value.sival_int, 1234);
	CHECK_EQ(si.si_pid, getpid());
	CHECK_EQ(mq_recv_(q, buf, 8192, NULL, NULL), 3);
	CHECK_EQ(mq_send_(q, "abcde", 5, 1, NULL), 0);
	CHECK_EQ(sigtimedwait(&set, &si, &zero), -1);
	CHECK_EQ(errno, EAGAIN);
	/* QSIZE: the byte total padded to ten characters. */
	CHECK(slurp("/dev/mqueue/note", t, sizeof(t)) > 0);
	CHECK(!strcmp(t, "QSIZE:5          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"));
	if (strcmp(t, "QSIZE:5          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"))
		printf("queue file: [%s]\n", t);
	/* Closing any descriptor of the queue in the owning process ends the
	 * registration: another process may register then. */
	CHECK_EQ(mq_notify_(q, &ev), 0);
	long q2 = mq_open_("note", O_RDWR, 0, NULL);
	CHECK_EQ(as_user(register_other, q2), EBUSY);
	close(q2);
	CHECK_EQ(as_user(register_other, q), 0);
	/* Removing one's own registration without a request. */
	CHECK_EQ(mq_notify_(q, &ev), 0);
	CHECK_EQ(mq_notify_(q, NULL), 0);
	CHECK_EQ(as_user(register_other, q), 0);
	close(q);
	CHECK_EQ(umount("/dev/mqueue"), 0);
	CHECK_EQ(mq_unlink_("note"), 0);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
}

/* The cookie of a thread notification as it came back on the socket:
 * its length, and whether its first 31 bytes are what was registered. */
static int cookie_back(int nl, const char* sent, unsigned char* why)
{
	unsigned char got[64];
	ssize_t n = recv(nl, got, sizeof(got), MSG_DONTWAIT);
	if (n != 32)
		return (int)n;
	*why = got[31];
	return memcmp(got, sent, 31) ? -100 : 32;
}

/* Kind 2: the cookie comes back on the registrant's netlink socket, its last
 * byte 1 when a message arrived and 2 when the registration was removed
 * (by request or by closing the queue); the socket is checked first. */
static void test_thread_notify(void)
{
	long q = mq_open_("thr", O_CREAT | O_RDWR, 0600, NULL);
	int nl = socket(AF_NETLINK, SOCK_RAW, 0);
	CHECK(q >= 0 && nl >= 0);
	char cookie[32];
	for (int i = 0; i < 32; i++)
		cookie[i] = (char)('a' + i);
	struct k_sigevent th = { .value = (int32_t)(intptr_t)cookie, .signo = nl, .notify = 2 };
	unsigned char why = 0;
	CHECK_EQ(mq_notify_(q, &th), 0);
	CHECK_EQ(as_user(register_other, q), EBUSY);
	CHECK_EQ(cookie_back(nl, cookie, &why), -1);   /* nothing yet */
	CHECK_EQ(mq_send_(q, "m", 1, 0, NULL), 0);
	CHECK_EQ(cookie_back(nl, cookie, &why), 32);
	CHECK_EQ(why, 1);
	/* Once only: the registration ended with the delivery. */
	CHECK_EQ(mq_recv_(q, buf, 8192, NULL, NULL), 1);
	CHECK_EQ(mq_send_(q, "m", 1, 0, NULL), 0);
	CHECK_EQ(cookie_back(nl, cookie, &why), -1);
	CHECK_EQ(mq_recv_(q, buf, 8192, NULL, NULL), 1);
	CHECK_EQ(as_user(register_other, q), 0);
	/* Removed by request. */
	CHECK_EQ(mq_notify_(q, &th), 0);
	CHECK_EQ(mq_notify_(q, NULL), 0);
	CHECK_EQ(cookie_back(nl, cookie, &why), 32);
	CHECK_EQ(why, 2);
	/* Removed by closing a descriptor of the queue. */
	CHECK_EQ(mq_notify_(q, &th), 0);
	long q2 = mq_open_("thr", O_RDWR, 0, NULL);
	close(q2);
	CHECK_EQ(cookie_back(nl, cookie, &why), 32);
	CHECK_EQ(why, 2);
	/* The socket and the cookie are checked before the queue is touched. */
	int sv[2];
	CHECK_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	struct k_sigevent bad = th;
	bad.signo = (int32_t)q;
	CHECK_EQ(mq_notify_(q, &bad), -ENOTSOCK);
	bad.signo = sv[0];
	CHECK_EQ(mq_notify_(q, &bad), -EINVAL);
	bad.signo = 999;
	CHECK_EQ(mq_notify_(q, &bad), -EBADF);
	bad = th;
	bad.value = 8;
	CHECK_EQ(mq_notify_(q, &bad), -EFAULT);
	CHECK_EQ(mq_notify_(999, &th), -EBADF);
	CHECK_EQ(cookie_back(nl, cookie, &why), -1);   /* nothing was left charged */
	CHECK_EQ(as_user(register_other, q), 0);
	close(sv[0]);
	close(sv[1]);
	close(nl);
	close((int)q);
	CHECK_EQ(mq_unlink_("thr"), 0);
}

static void test_nonblock_and_poll(void)
{
	long q = mq_open_("nb", O_CREAT | O_RDWR, 0600, NULL);
	long other = mq_open_("nb", O_RDWR, 0, NULL);
	struct k_mq_attr set = { .flags = O_NONBLOCK, .maxmsg = 99 }, old;
	CHECK_EQ(mq_attr_(q, &set, &old), 0);
	CHECK_EQ(old.flags, 0);
	CHECK_EQ(mq_attr_(q, NULL, &old), 0);
	CHECK_EQ(old.flags, O_NONBLOCK);
	CHECK_EQ(old.maxmsg, 10);   /* other values are ignored */
	int d = dup((int)q);
	CHECK_EQ(mq_recv_(q, buf, 8192, NULL, NULL), -EAGAIN);
	CHECK_EQ(mq_recv_(d, buf, 8192, NULL, NULL), -EAGAIN);
	struct timespec past = { 1, 0 };
	CHECK_EQ(mq_recv_(other, buf, 8192, NULL, &past), -ETIMEDOUT);   /* blocking there */
	CHECK_EQ(mq_attr_(other, NULL, &old), 0);
	CHECK_EQ(old.flags, 0);
	struct pollfd pf = { (int)q, POLLIN | POLLOUT, 0 };
	CHECK_EQ(poll(&pf, 1, 0), 1);
	CHECK_EQ(pf.revents, POLLOUT);
	for (int i = 0; i < 10; i++)
		CHECK_EQ(mq_send_(q, "z", 1, 0, NULL), 0);
	CHECK_EQ(mq_send_(q, "z", 1, 0, NULL), -EAGAIN);
	CHECK_EQ(poll(&pf, 1, 0), 1);
	CHECK_EQ(pf.revents, POLLIN);
	/* A poller sleeping on an empty queue wakes on a send. */
	while (mq_recv_(q, buf, 8192, NULL, NULL) == 1)
		;
	pid_t c = fork();
	if (c == 0) {
		struct pollfd cp = { (int)other, POLLIN, 0 };
		_exit(poll(&cp, 1, 10000) == 1 && cp.revents == POLLIN ? 0 : 1);
	}
	wait_sleeping(c);
	CHECK_EQ(mq_send_(q, "w", 1, 0, NULL), 0);
	CHECK_EQ(child_status(c), 0);
	close(d);
	close(q);
	close(other);
	CHECK_EQ(mq_unlink_("nb"), 0);
}

int main(void)
{
	mount_proc();
	test_order_and_sizes();
	test_errors();
	test_limits();
	test_timeouts();
	test_notify();
	test_thread_notify();
	test_nonblock_and_poll();
	printf("l_mqueue: %d failed\n", failures);
	return failures ? 1 : 0;
}
