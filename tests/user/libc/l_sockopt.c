/* Socket-level options on a netlink socket: the table of options with the
 * values read back, the timeout and linger conversions, SO_ERROR read
 * once, binding to a device, the length rules and copies, and the options
 * refused to a user without the network-administration capability.  The socket ABI is declared here
 * (no kernel headers). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"

/* Runs five groups of checks against the kernel's socket-level options and exits nonzero if a
   check failed. Each group opens its own raw netlink socket through a shared helper, so option
   values set in one group cannot reach the next. Simple integer options go through a set/get pair
   that folds errno into the return value; structured options call setsockopt and getsockopt
   directly. Within a group the order of calls matters, because later checks reuse the same socket
   and often the same buffers. The last group works in a forked child, since it gives up its
   privileges for good. */
typedef unsigned socklen_t;
struct sockaddr;
int socket(int, int, int);
int setsockopt(int, int, int, const void*, socklen_t);
int getsockopt(int, int, int, void*, socklen_t*);
long sendto(int, const void*, unsigned long, int, const struct sockaddr*, socklen_t);
long recvfrom(int, void*, unsigned long, int, struct sockaddr*, socklen_t*);

enum { AF_NETLINK = 16, SOCK_RAW = 3, SOL_SOCKET = 1 };
enum {
	SO_DEBUG = 1, SO_REUSEADDR = 2, SO_TYPE = 3, SO_ERROR = 4, SO_DONTROUTE = 5, SO_BROADCAST = 6,
	SO_SNDBUF = 7, SO_RCVBUF = 8, SO_KEEPALIVE = 9, SO_OOBINLINE = 10, SO_NO_CHECK = 11, SO_PRIORITY = 12,
	SO_LINGER = 13, SO_BSDCOMPAT = 14, SO_PASSCRED = 16, SO_PEERCRED = 17, SO_RCVLOWAT = 18,
	SO_SNDLOWAT = 19, SO_RCVTIMEO = 20, SO_SNDTIMEO = 21, SO_BINDTODEVICE = 25, SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27,
	SO_PEERNAME = 28, SO_TIMESTAMP = 29, SO_ACCEPTCONN = 30, SO_SNDBUFFORCE = 32, SO_RCVBUFFORCE = 33,
	SO_PASSSEC = 34, SO_TIMESTAMPNS = 35, SO_MARK = 36,
};


static int nl(void) { return socket(AF_NETLINK, SOCK_RAW, 16); }

/* Returns 0 or the negated errno, so that a check can compare the outcome and the exact error in
   one expression. */
static int set_int(int s, int opt, int v) { return setsockopt(s, SOL_SOCKET, opt, &v, sizeof(v)) ? -errno : 0; }

static int get_int(int s, int opt)
{
	/* The odd starting value makes a call that reports success without storing anything show up as
	   -12345 in the failure message. */
	int v = -12345;
	socklen_t len = sizeof(v);
	if (getsockopt(s, SOL_SOCKET, opt, &v, &len))
		return -errno;
	return v;
}

static void test_value_table(void)
{
	int s = nl();
	/* Set value, value read back (or the error of the set). */
	static const struct {
		/* Every set must succeed, and get is what the kernel then reports. Buffer sizes are
		   doubled and then raised to a minimum: SO_SNDBUF 2000 reads 4000, but 1000 gives 2000 and
		   reads 2048; SO_RCVBUF 100 gives 200 and reads 256. On/off options come back as 0 or 1
		   whatever nonzero value was set. */
		int opt, set, get;
	} cases[] = {
		{ SO_SNDBUF, 1, 2048 }, { SO_SNDBUF, 1000, 2048 }, { SO_SNDBUF, 2000, 4000 }, { SO_RCVBUF, 100, 256 },
		{ SO_RCVBUF, 3000, 6000 }, { SO_REUSEADDR, 5, 1 }, { SO_REUSEADDR, 0, 0 }, { SO_KEEPALIVE, 7, 1 },
		{ SO_OOBINLINE, 1, 1 }, { SO_NO_CHECK, 9, 1 }, { SO_BROADCAST, 1, 1 }, { SO_DONTROUTE, 1, 1 },
		{ SO_PRIORITY, 6, 6 }, { SO_PRIORITY, 7, 7 }, { SO_RCVLOWAT, 0, 1 }, { SO_RCVLOWAT, -5, 0x7fffffff },
		{ SO_RCVLOWAT, 77, 77 }, { SO_PASSCRED, 1, 1 }, { SO_PASSSEC, 1, 1 }, { SO_TIMESTAMP, 1, 1 },
		{ SO_TIMESTAMPNS, 1, 1 }, { SO_TIMESTAMP, 0, 0 }, { SO_MARK, 99, 99 }, { SO_DEBUG, 1, 1 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int r = set_int(s, cases[i].opt, cases[i].set);
		int g = get_int(s, cases[i].opt);
		CHECK_MSG(r == 0 && g == cases[i].get, "option %d set %d: %d, read %d, want %d", cases[i].opt, cases[i].set, r,
			g, cases[i].get);
	}
	/* Above wmem_max: twice wmem_max (one of the boot-time choices). */
	CHECK_MSG(set_int(s, SO_SNDBUF, 1000000000) == 0, "huge sndbuf");
	/* An oversized request is capped, not refused. The three accepted results are 212992, 262142
	   and 65534, depending on the limit in force. */
	int got = get_int(s, SO_SNDBUF);
	CHECK_MSG(got == 2 * 106496 || got == 2 * 131071 || got == 2 * 32767, "sndbuf above max: %d", got);
	/* The forcing forms: 2 x value must not wrap the signed limit. */
	CHECK_MSG(set_int(s, SO_SNDBUFFORCE, 1 << 30) == 0 && get_int(s, SO_SNDBUF) > 0, "sndbufforce 2^30: %d",
		get_int(s, SO_SNDBUF));
	/* Doubling 0x7fffffff in 32 bits would give -2, so a positive value read back shows that the
	   request was bounded first. */
	CHECK_MSG(set_int(s, SO_RCVBUFFORCE, 0x7fffffff) == 0 && get_int(s, SO_RCVBUF) > 0, "rcvbufforce: %d",
		get_int(s, SO_RCVBUF));
	CHECK_MSG(set_int(s, SO_RCVBUFFORCE, -1) == 0 && get_int(s, SO_RCVBUF) > 0, "rcvbufforce -1: %d",
		get_int(s, SO_RCVBUF));
	/* The forced form doubles as well, 5000 to 10000, and this also takes the send buffer back
	   down from the huge size set above. */
	CHECK_MSG(set_int(s, SO_SNDBUFFORCE, 5000) == 0 && get_int(s, SO_SNDBUF) == 10000, "sndbufforce 5000");
	/* Read-only and unknown options. */
	CHECK_MSG(get_int(s, SO_TYPE) == SOCK_RAW, "type");
	CHECK_MSG(set_int(s, SO_TYPE, 1) == -ENOPROTOOPT, "set type");
	CHECK_MSG(set_int(s, SO_ERROR, 1) == -ENOPROTOOPT, "set error");
	CHECK_MSG(set_int(s, SO_PEERCRED, 1) == -ENOPROTOOPT, "set peercred");
	CHECK_MSG(set_int(s, 15, 1) == -ENOPROTOOPT && get_int(s, 15) == -ENOPROTOOPT, "option 15");
	CHECK_MSG(set_int(s, 22, 1) == -ENOPROTOOPT && get_int(s, 24) == -ENOPROTOOPT, "security options");
	CHECK_MSG(set_int(s, 99, 1) == -ENOPROTOOPT && get_int(s, 99) == -ENOPROTOOPT, "unknown option");
	/* This option can be read, with the fixed value 1, but not set; SO_BINDTODEVICE below is the
	   reverse, settable but not readable. */
	CHECK_MSG(set_int(s, SO_SNDLOWAT, 1) == -ENOPROTOOPT && get_int(s, SO_SNDLOWAT) == 1, "sndlowat");
	CHECK_MSG(get_int(s, SO_ACCEPTCONN) == 0, "acceptconn");
	CHECK_MSG(get_int(s, SO_BINDTODEVICE) == -ENOPROTOOPT, "get bindtodevice");
	/* A value shorter than an int. */
	short sv = 1;
	/* errno means something only after a failure, so the return value is tested first, here and in
	   the checks below. */
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &sv, sizeof(sv)) < 0 && errno == EINVAL, "short value");
	/* Peer credentials of a netlink socket: pid 0, uid and gid -1. */
	unsigned cred[3] = { 1, 2, 3 };
	/* The length is both input and output: it goes in as the buffer size and comes back as the
	   bytes stored, so it has to be set again before a call that needs another size. */
	socklen_t len = sizeof(cred);
	CHECK_MSG(getsockopt(s, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == 12 && cred[0] == 0 &&
		cred[1] == 0xffffffffu && cred[2] == 0xffffffffu, "peercred %u %u %u", cred[0], cred[1], cred[2]);
	/* Peer name: the netlink peer address (12 bytes). */
	char name[12];
	len = sizeof(name);
	CHECK_MSG(getsockopt(s, SOL_SOCKET, SO_PEERNAME, name, &len) == 0 && len == 12, "peername %d", errno);
	len = 20;
	CHECK_MSG(getsockopt(s, SOL_SOCKET, SO_PEERNAME, name, &len) < 0 && errno == EINVAL, "peername longer than address");
	close(s);
}

static void test_timeouts_and_linger(void)
{
	int s = nl();
	/* Stands for a timeval of two 32-bit words, seconds and then microseconds, 8 bytes in all. */
	int tv[2];
	socklen_t len = sizeof(tv);
	/* 0 s 1 µs becomes one jiffy (1 ms). */
	tv[0] = 0;
	tv[1] = 1;
	/* The conversion has to round up: rounded down, 1 µs would become 0, which means no timeout at
	   all. */
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv)) == 0, "rcvtimeo 1us");
	getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, tv, &len);
	CHECK_MSG(len == 8 && tv[0] == 0 && tv[1] == 1000, "read back %d.%06d", tv[0], tv[1]);
	/* 0 s 0 µs: no timeout, read back as 0, 0. */
	tv[0] = tv[1] = 0;
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv));
	/* Overwritten with a nonzero value so that the zeros checked next can only come from the
	   kernel. */
	tv[0] = tv[1] = 5;
	getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, tv, &len);
	CHECK_MSG(tv[0] == 0 && tv[1] == 0, "no timeout %d.%06d", tv[0], tv[1]);
	tv[0] = 2;
	tv[1] = 500000;
	setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, tv, sizeof(tv));
	tv[0] = tv[1] = 0;
	getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, tv, &len);
	CHECK_MSG(tv[0] == 2 && tv[1] == 500000, "sndtimeo %d.%06d", tv[0], tv[1]);
	tv[0] = 0;
	tv[1] = 1000000;
	/* Microseconds must lie in 0 to 999999; the values just outside each end give EDOM. */
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv)) < 0 && errno == EDOM, "1000000 us: %d", errno);
	tv[1] = -1;
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv)) < 0 && errno == EDOM, "-1 us: %d", errno);
	/* tv still holds -1 µs here, so EINVAL instead of EDOM shows that the length is judged before
	   the contents. */
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, tv, 7) < 0 && errno == EINVAL, "short timeval");
	/* Negative seconds: a zero timeout (return at once), and a message. */
	tv[0] = -1;
	tv[1] = 0;
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv)) == 0, "negative seconds");
	char buf[64];
	/* Nothing is queued and the socket is in blocking mode, so only the zero timeout makes this
	   return. If negative seconds meant no timeout, the test would hang here. */
	CHECK_MSG(recvfrom(s, buf, sizeof(buf), 0, NULL, NULL) < 0 && errno == EAGAIN, "zero timeout: %d", errno);
	/* Linger: length 7 refused; seconds kept; huge seconds saturate. */
	int ling[2] = { 1, 5 };
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_LINGER, ling, 7) < 0 && errno == EINVAL, "linger length 7");
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_LINGER, ling, 8) == 0, "linger");
	ling[0] = ling[1] = 0;
	len = sizeof(ling);
	getsockopt(s, SOL_SOCKET, SO_LINGER, ling, &len);
	CHECK_MSG(len == 8 && ling[0] == 1 && ling[1] == 5, "linger %d %d", ling[0], ling[1]);
	/* Read with a 4-byte buffer: only the on/off word. */
	ling[0] = 0;
	len = 4;
	getsockopt(s, SOL_SOCKET, SO_LINGER, ling, &len);
	CHECK_MSG(len == 4 && ling[0] == 1, "short linger read %u", len);
	ling[0] = 1;
	ling[1] = 3000000;
	setsockopt(s, SOL_SOCKET, SO_LINGER, ling, 8);
	len = 8;
	getsockopt(s, SOL_SOCKET, SO_LINGER, ling, &len);
	/* The time is kept in ticks of 1 ms: 3000000 s would need 3000000000 ticks, above the signed
	   limit 2147483647, and that limit divided by 1000 is 2147483 s. */
	CHECK_MSG(ling[1] == 2147483, "saturated linger %d", ling[1]);
	ling[0] = 0;
	setsockopt(s, SOL_SOCKET, SO_LINGER, ling, 8);
	len = 8;
	getsockopt(s, SOL_SOCKET, SO_LINGER, ling, &len);
	CHECK_MSG(ling[0] == 0, "linger off");
	/* Obsolete BSD compatibility: accepted and ignored. */
	CHECK_MSG(set_int(s, SO_BSDCOMPAT, 1) == 0 && get_int(s, SO_BSDCOMPAT) == 0, "bsdcompat");
	close(s);
}

static void test_error_once_and_device(void)
{
	/* A kernel sender's overrun leaves an error: read once, then 0. */
	int s = nl();
	/* Doubled to 256 bytes, so a few unread replies are enough to fill the receive queue. */
	int small = 128;
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	char req[40];
	memset(req, 0, sizeof(req));
	unsigned* h = (unsigned*)req;
	/* 16 bytes of message header, 4 bytes up to the attribute, then the attribute's 11 bytes (4 of
	   header, 7 of name with its terminator) padded to 12: 32 in all. */
	h[0] = 32;                             /* length */
	/* Two 16-bit fields written as one little-endian word: the type in the low half, the flags in
	   the high half. */
	h[1] = 16 | (1 << 16);                  /* type nlctrl, flags request */
	req[16] = 3;                            /* get family */
	unsigned short* a = (unsigned short*)(req + 20);
	a[0] = 11;
	a[1] = 2;
	memcpy(req + 24, "nlctrl", 7);
	struct { unsigned short f, p; unsigned pid, g; } k = { AF_NETLINK, 0, 0, 0 };
	/* The replies are deliberately left unread, so they pile up until one no longer fits and the
	   kernel records the error on the socket. */
	for (int i = 0; i < 20; i++)
		sendto(s, req, 32, 0, (struct sockaddr*)&k, sizeof(k));
	CHECK_MSG(get_int(s, SO_ERROR) == ENOBUFS, "first read of SO_ERROR");
	CHECK_MSG(get_int(s, SO_ERROR) == 0, "second read of SO_ERROR");
	/* Binding to no device (the empty name) unbinds; unknown names fail. */
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "", 1) == 0, "unbind: %d", errno);
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "nosuchdev0", 11) < 0 && errno == ENODEV, "unknown device: %d",
		errno);
	/* The length type is unsigned here, so -1 is passed as 0xffffffff, which the kernel takes as a
	   negative int. */
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "", -1) < 0 && errno == EINVAL, "negative length");
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_DETACH_FILTER, &small, 4) < 0 && errno == ENOENT, "detach without filter");
	close(s);
}

/* The length rules and copies in the order they come: the int every
 * option starts with, then the option's own record. */
static void test_lengths_and_copies(void)
{
	int s = nl();
	/* Large enough for the longest length in the table, 12 bytes, so a row with a good pointer can
	   fail only by its length. */
	int rec[4] = { 1, 5, 0, 0 };
	struct {
		int opt;
		long len;
		int bad_pointer, err;
		const char* what;
	} cases[] = {
		{ SO_REUSEADDR, 4, 1, EFAULT, "int unreadable" },
		{ 99, 3, 0, EINVAL, "unknown option shorter than an int" },
		{ 99, 4, 1, EFAULT, "unknown option unreadable" },
		{ SO_LINGER, 4, 0, EINVAL, "linger of one int" },
		{ SO_LINGER, 8, 1, EFAULT, "linger unreadable" },
		{ SO_SNDTIMEO, 4, 0, EINVAL, "timeout of one int" },
		{ SO_SNDTIMEO, 8, 1, EFAULT, "timeout unreadable" },
		{ SO_ATTACH_FILTER, 4, 0, EINVAL, "filter program of one int" },
		{ SO_ATTACH_FILTER, 12, 0, EINVAL, "filter program longer than its record" },
		{ SO_ATTACH_FILTER, 8, 1, EFAULT, "filter program unreadable" },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* Address 16 lies in the unmapped first page, so a copy from it faults. The two rows for
		   option 99 show that length and readability are judged before the option number. */
		const void* p = cases[i].bad_pointer ? (const void*)16 : rec;
		int r = setsockopt(s, SOL_SOCKET, cases[i].opt, p, (socklen_t)cases[i].len);
		/* Zero stands for success, so a call that wrongly succeeds is reported as 0 against the
		   wanted error. */
		int err = r < 0 ? errno : 0;
		CHECK_MSG(err == cases[i].err, "%s: %d, wanted %d", cases[i].what, err, cases[i].err);
	}
	int v;
	socklen_t len = (socklen_t)-1;
	CHECK_MSG(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len) < 0 && errno == EINVAL, "negative length read");
	CHECK_MSG(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, (socklen_t*)16) < 0 && errno == EFAULT, "length unreadable");
	len = 4;
	CHECK_MSG(getsockopt(s, SOL_SOCKET, 99, &v, &len) < 0 && errno == ENOPROTOOPT, "unknown read");
	len = 2;
	/* Cleared because only the low two bytes are written; on a little-endian machine v then equals
	   the whole value. */
	v = 0;
	CHECK_MSG(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len) == 0 && len == 2 && v == SOCK_RAW, "two-byte read %u %d", len,
		v);
	close(s);
}

static void test_unprivileged(void)
{
	/* The child has its own copy of the failure counter, so it reports through its exit status
	   instead: one bit per refused group, up to 64, which fits the 8 bits available. */
	pid_t pid = fork();
	if (pid == 0) {
		/* The group has to change first; after setuid the process no longer has the right to
		   change it. */
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int s = nl();
		int bad = 0;
		/* Only switching debugging on is privileged, and the error is EACCES where the other
		   options give EPERM. */
		if (set_int(s, SO_DEBUG, 1) != -EACCES)
			bad |= 1;
		if (set_int(s, SO_DEBUG, 0) != 0)
			bad |= 2;
		/* Priorities up to 6 are open to users; 7 is the first that needs the capability. */
		if (set_int(s, SO_PRIORITY, 7) != -EPERM || set_int(s, SO_PRIORITY, 6) != 0)
			bad |= 4;
		if (set_int(s, SO_SNDBUFFORCE, 5000) != -EPERM || set_int(s, SO_RCVBUFFORCE, 5000) != -EPERM)
			bad |= 8;
		if (set_int(s, SO_MARK, 1) != -EPERM)
			bad |= 16;
		if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "", 1) == 0 || errno != EPERM)
			bad |= 32;
		/* Generic netlink lets users receive multicasts, not send them. */
		struct { unsigned short f, p; unsigned pid, g; } grp = { AF_NETLINK, 0, 0, 1 };
		if (sendto(s, "0123456789abcdef", 16, 0, (struct sockaddr*)&grp, sizeof(grp)) >= 0 || errno != EPERM)
			bad |= 64;
		/* _exit leaves out the stdio flush, so output the parent had buffered before the fork is
		   not printed twice. */
		_exit(bad);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged refusals: %#x", WEXITSTATUS(status));
}

int main(void)
{
	test_value_table();
	test_timeouts_and_linger();
	test_error_once_and_device();
	test_lengths_and_copies();
	test_unprivileged();
	printf("l_sockopt: %d failures\n", failures);
	/* Reduced to 0 or 1, because an exit status keeps only 8 bits and a count of 256 would read as
	   success. */
	return failures != 0;
}
