/* Pipes from user space: data through a pipe between processes, PIPE_BUF
 * writes of two writers never interleave, EPIPE with SIGPIPE (pending
 * when blocked, fatal by default), and poll/select readiness. */
#include "zrt.h"

enum { NR_pipe2 = 331, NR_poll = 168, NR_newselect = 142, NR_rt_sigprocmask = 175, NR_rt_sigpending = 176,
	NR_fcntl = 55, NR_rt_sigtimedwait = 177 };
enum { SIGIO = 29, SIGRT = 34, O_ASYNC = 020000, F_SETFL = 4, F_SETOWN = 8, F_GETOWN = 9, F_SETSIG = 10 };
enum { SIGPIPE = 13, O_NONBLOCK = 04000, F_GETFL = 3, POLLIN = 1, POLLOUT = 4, POLLERR = 8, POLLHUP = 0x10 };
enum { PAGE = 4096, ROUNDS = 24 };

struct pollfd { int fd; short events, revents; };
struct timeval { long tv_sec, tv_usec; };

static char buf[PAGE];

static void writer(int fd, char c)
{
	memset(buf, c, PAGE);
	for (int i = 0; i < ROUNDS; i++)
		if (z_write(fd, buf, PAGE) != PAGE)
			z_exit(3);
	z_exit(0);
}

static void test_atomic_writes(void)
{
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	long a = z_fork();
	if (a == 0) {
		z_close(fds[0]);
		writer(fds[1], 'A');
	}
	long b = z_fork();
	if (b == 0) {
		z_close(fds[0]);
		writer(fds[1], 'B');
	}
	z_close(fds[1]);
	static char in[PAGE];
	int as = 0, bs = 0, mixed = 0;
	for (;;) {
		long got = 0;
		while (got < PAGE) {
			long r = z_read(fds[0], in + got, PAGE - got);
			if (r <= 0)
				break;
			got += r;
		}
		if (got == 0)
			break;
		int na = 0;
		for (int i = 0; i < PAGE; i++)
			na += in[i] == 'A';
		if (got == PAGE && na == PAGE)
			as++;
		else if (got == PAGE && na == 0 && in[0] == 'B')
			bs++;
		else
			mixed++;
	}
	CHECK_EQ(mixed, 0);
	CHECK_EQ(as, ROUNDS);
	CHECK_EQ(bs, ROUNDS);
	int st;
	CHECK_EQ(z_wait4(a, &st, 0, 0), a);
	CHECK_EQ(st, 0);
	CHECK_EQ(z_wait4(b, &st, 0, 0), b);
	CHECK_EQ(st, 0);
	z_close(fds[0]);
}

static void test_epipe_and_sigpipe(void)
{
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	z_close(fds[0]);
	/* Blocked: the call fails with EPIPE and SIGPIPE stays pending. */
	unsigned long set[2] = { 1ul << (SIGPIPE - 1), 0 }, old[2], pending[2] = { 0, 0 };
	CHECK_EQ(SYS4(NR_rt_sigprocmask, 0, set, old, 8), 0);
	CHECK_EQ(z_write(fds[1], "x", 1), -32);
	CHECK_EQ(SYS2(NR_rt_sigpending, pending, 8), 0);
	CHECK(pending[0] & (1ul << (SIGPIPE - 1)));
	z_close(fds[1]);
	/* Default action: a child writing to a pipe without readers dies of it. */
	CHECK_EQ(z_pipe(fds), 0);
	z_close(fds[0]);
	long c = z_fork();
	if (c == 0) {
		unsigned long none[2] = { 0, 0 };
		SYS4(NR_rt_sigprocmask, 2, none, 0, 8);
		z_write(fds[1], "x", 1);
		z_exit(0);
	}
	z_close(fds[1]);
	int st = 0;
	CHECK_EQ(z_wait4(c, &st, 0, 0), c);
	CHECK_EQ(st & 0x7f, SIGPIPE);
}

static void test_readiness(void)
{
	int fds[2];
	CHECK_EQ(SYS2(NR_pipe2, fds, O_NONBLOCK), 0);
	CHECK_EQ(SYS2(NR_fcntl, fds[0], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
	char c;
	CHECK_EQ(z_read(fds[0], &c, 1), -EAGAIN);
	CHECK_EQ(SYS2(NR_pipe2, fds, 1), -EINVAL);
	struct pollfd p[2] = { { fds[0], POLLIN, 0 }, { fds[1], POLLOUT, 0 } };
	CHECK_EQ(SYS3(NR_poll, p, 2, 0), 1);
	CHECK_EQ(p[0].revents, 0);
	CHECK_EQ(p[1].revents, POLLOUT);
	CHECK_EQ(z_write(fds[1], "hey", 3), 3);
	CHECK_EQ(SYS3(NR_poll, p, 1, 100), 1);
	CHECK_EQ(p[0].revents, POLLIN);
	unsigned long rd = 1ul << fds[0], wr = 1ul << fds[1];
	struct timeval tv = { 1, 0 };
	CHECK_EQ(SYS5(NR_newselect, fds[1] + 1, &rd, &wr, 0, &tv), 2);
	CHECK_EQ(rd, 1ul << fds[0]);
	CHECK_EQ(wr, 1ul << fds[1]);
	/* A closed descriptor in the set: EBADF. */
	unsigned long bad = 1ul << 30;
	CHECK_EQ(SYS5(NR_newselect, 31, &bad, 0, 0, &tv), -EBADF);
	/* The reader sees the hang-up once the writer is gone. */
	z_close(fds[1]);
	CHECK_EQ(SYS3(NR_poll, p, 1, 0), 1);
	CHECK_EQ(p[0].revents, POLLIN | POLLHUP);
	char in[8];
	CHECK_EQ(z_read(fds[0], in, sizeof(in)), 3);
	CHECK_EQ(z_read(fds[0], in, sizeof(in)), 0);
	/* Bad user memory: EFAULT, not a crash. */
	CHECK_EQ(SYS3(NR_poll, (void*)0xdd000000ul, 1, 0), -EFAULT);
	CHECK_EQ(z_pipe((int*)0xdd000000ul), -EFAULT);
	z_close(fds[0]);
}

/* The results of arrays longer than the kernel's on-stack and page-sized
 * chunks: each entry's revents right, every fd and events field as the
 * caller left it; an array the kernel can read but not write: EFAULT. */
enum { POLLNVAL = 0x20, PROT_READ = 1, PROT_RW = 3, MAP_PRIVATE_ANON = 0x22 };
static struct pollfd many[600];

static void test_results_of_long_arrays(void)
{
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	static const int counts[] = { 1, 31, 32, 542, 543, 600 };
	for (unsigned k = 0; k < sizeof(counts) / sizeof(counts[0]); k++) {
		int n = counts[k], ready = 0;
		for (int i = 0; i < n; i++) {
			many[i].fd = i % 7 == 6 ? -1 : i % 11 == 10 ? 1000 : fds[i & 1];
			many[i].events = POLLIN | POLLOUT;
			many[i].revents = 0x5a5a;
		}
		for (int i = 0; i < n; i++)
			ready += many[i].fd == fds[1] || many[i].fd == 1000;
		CHECK_EQ(SYS3(NR_poll, many, n, 0), ready);
		int wrong = 0;
		for (int i = 0; i < n; i++) {
			int fd = i % 7 == 6 ? -1 : i % 11 == 10 ? 1000 : fds[i & 1];
			short want = fd == -1 || fd == fds[0] ? 0 : fd == 1000 ? POLLNVAL : POLLOUT;
			wrong += many[i].fd != fd || many[i].events != (POLLIN | POLLOUT) || many[i].revents != want;
		}
		CHECK_EQ(wrong, 0);
	}
	struct pollfd* ro = (struct pollfd*)SYS6(NR_mmap2, 0, PAGE, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	CHECK((unsigned long)ro < -4096ul);
	ro[0].fd = fds[1];
	ro[0].events = POLLOUT;
	CHECK_EQ(SYS3(NR_mprotect, ro, PAGE, PROT_READ), 0);
	CHECK_EQ(SYS3(NR_poll, ro, 1, 0), -EFAULT);
	CHECK_EQ(ro[0].revents, 0);
	z_close(fds[0]);
	z_close(fds[1]);
}

struct timespec { long tv_sec, tv_nsec; };

/* Signal-driven I/O: the owner gets SIGIO when data arrives, or the chosen
 * signal with the reason, band and descriptor. */
static void test_sigio(void)
{
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	unsigned long set[2] = { 1ul << (SIGIO - 1), 1ul << (SIGRT - 33) };
	CHECK_EQ(SYS4(NR_rt_sigprocmask, 0, set, 0, 8), 0);
	long me = z_getpid();
	CHECK_EQ(SYS3(NR_fcntl, fds[0], F_SETOWN, me), 0);
	CHECK_EQ(SYS2(NR_fcntl, fds[0], F_GETOWN), me);
	CHECK_EQ(SYS3(NR_fcntl, fds[0], F_SETFL, O_ASYNC | O_NONBLOCK), 0);
	CHECK_EQ(z_write(fds[1], "a", 1), 1);
	struct timespec wait = { 2, 0 };
	int info[32];
	CHECK_EQ(SYS4(NR_rt_sigtimedwait, set, info, &wait, 8), SIGIO);
	CHECK_EQ(SYS3(NR_fcntl, fds[0], F_SETSIG, SIGRT), 0);
	CHECK_EQ(z_write(fds[1], "b", 1), 1);
	memset(info, 0, sizeof(info));
	CHECK_EQ(SYS4(NR_rt_sigtimedwait, set, info, &wait, 8), SIGRT);
	CHECK_EQ(info[0], SIGRT);
	CHECK_EQ(info[2], 1);            /* POLL_IN */
	CHECK_EQ(info[3], 0x41);         /* band: POLLIN | POLLRDNORM */
	CHECK_EQ(info[4], fds[0]);
	/* Without FASYNC nothing more arrives. */
	CHECK_EQ(SYS3(NR_fcntl, fds[0], F_SETFL, O_NONBLOCK), 0);
	CHECK_EQ(z_write(fds[1], "c", 1), 1);
	struct timespec none = { 0, 0 };
	CHECK_EQ(SYS4(NR_rt_sigtimedwait, set, info, &none, 8), -EAGAIN);
	unsigned long pend[2] = { 0, 0 };
	SYS2(NR_rt_sigpending, pend, 8);
	CHECK_EQ(pend[1], 0);
	z_close(fds[0]);
	SYS2(NR_rt_sigpending, pend, 8);
	CHECK_EQ(pend[1], 0);
	z_close(fds[1]);
	SYS2(NR_rt_sigpending, pend, 8);
	CHECK_EQ(pend[1], 0);
	unsigned long empty[2] = { 0, 0 };
	SYS4(NR_rt_sigprocmask, 2, empty, 0, 8);
}

/* Bytes keep their order whatever the sizes of the writes and reads: a
 * table of write and read size sequences (merged short tails, reads that
 * start inside a buffer, reads and writes of a page or more, up to the
 * full ring), each checked byte by byte against a running pattern and
 * against FIONREAD. */
static unsigned char pat(unsigned long i) { return (unsigned char)(i * 7 + 3 + (i >> 12)); }

static unsigned char big[65536 + 8192];

static void test_sizes_keep_the_order(void)
{
	static const struct {
		long writes[6];
		long reads[6];
	} cases[] = {
		{ { 100, 100, 0 }, { 1, 199, 0 } },
		{ { 100, 4096, 50, 0 }, { 30, 5000, 0 } },
		{ { 4095, 1, 4097, 0 }, { 8193, 0 } },
		{ { 4096, 4096, 4096, 0 }, { 4096, 100, 8092, 0 } },
		{ { 8195, 3, 0 }, { 4097, 4101, 0 } },
		{ { 65536, 0 }, { 65536, 0 } },
		{ { 1000, 61440, 0 }, { 70000, 0 } },
		{ { 12288, 0 }, { 1, 4096, 8191, 0 } },
	};
	enum { FIONREAD = 0x541B };
	for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		int fds[2];
		CHECK_EQ(z_pipe(fds), 0);
		unsigned long wpos = 0, rpos = 0;
		for (int i = 0; cases[c].writes[i]; i++) {
			long n = cases[c].writes[i];
			for (long k = 0; k < n; k++)
				big[k] = pat(wpos + k);
			CHECK_EQ(z_write(fds[1], big, n), n);
			wpos += n;
		}
		int queued = -1;
		CHECK_EQ(SYS3(NR_ioctl, fds[0], FIONREAD, &queued), 0);
		CHECK_EQ(queued, (long)wpos);
		z_close(fds[1]);
		for (int i = 0; cases[c].reads[i]; i++) {
			long want = cases[c].reads[i];
			long expect = (long)(wpos - rpos) < want ? (long)(wpos - rpos) : want;
			memset(big, 0xEE, sizeof(big));
			CHECK_EQ(z_read(fds[0], big, want), expect);
			long bad = 0;
			for (long k = 0; k < expect; k++)
				bad += big[k] != pat(rpos + k);
			CHECK_EQ(bad, 0);
			CHECK_EQ(big[expect], 0xEE);
			rpos += expect;
		}
		CHECK_EQ(rpos, wpos);
		CHECK_EQ(z_read(fds[0], big, 4096), 0);
		z_close(fds[0]);
	}
}

/* A copy that faults stops at the buffer it faulted in: the buffers
 * before it are delivered (or stored) and counted, the one that faulted
 * stays in the pipe whole; with nothing moved the call is EFAULT. */
static void test_faults_stop_at_the_buffer(void)
{
	enum { NR_mmap2 = 192 };
	unsigned char* m = (unsigned char*)SYS6(NR_mmap2, 0, 3 * PAGE, 3, 0x22, -1, 0);
	CHECK(m != (unsigned char*)-1 && (unsigned long)m < 0xfffff000ul);
	CHECK_EQ(SYS2(NR_munmap, m + 2 * PAGE, PAGE), 0);
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	for (long k = 0; k < 2 * PAGE; k++)
		big[k] = pat(k);
	CHECK_EQ(z_write(fds[1], big, 2 * PAGE), 2 * PAGE);
	/* Reads: the first buffer fits below the hole, the second crosses it. */
	CHECK_EQ(z_read(fds[0], m + 2 * PAGE - 100, 2 * PAGE), -EFAULT);
	CHECK_EQ(z_read(fds[0], m + 100, 2 * PAGE), PAGE);
	long bad = 0;
	for (long k = 0; k < PAGE; k++)
		bad += m[100 + k] != pat(k);
	CHECK_EQ(bad, 0);
	CHECK_EQ(z_read(fds[0], big, 2 * PAGE), PAGE);
	for (long k = 0; k < PAGE; k++)
		bad += big[k] != pat(PAGE + k);
	CHECK_EQ(bad, 0);
	/* Writes: the second page of the source is the hole. */
	for (long k = 0; k < PAGE; k++)
		m[PAGE + k] = pat(k);
	CHECK_EQ(z_write(fds[1], m + PAGE, 2 * PAGE), PAGE);
	CHECK_EQ(z_write(fds[1], m + 2 * PAGE, 2 * PAGE), -EFAULT);
	CHECK_EQ(z_write(fds[1], m + PAGE + 50, PAGE), -EFAULT);
	int queued = -1;
	CHECK_EQ(SYS3(NR_ioctl, fds[0], 0x541B, &queued), 0);
	CHECK_EQ(queued, PAGE);
	CHECK_EQ(z_read(fds[0], big, 3 * PAGE), PAGE);
	for (long k = 0; k < PAGE; k++)
		bad += big[k] != pat(k);
	CHECK_EQ(bad, 0);
	/* Kernel addresses are refused before anything moves. */
	CHECK_EQ(z_write(fds[1], big, PAGE), PAGE);
	CHECK_EQ(z_read(fds[0], (void*)0xdd000000ul, 2 * PAGE), -EFAULT);
	CHECK_EQ(z_write(fds[1], (void*)0xdd000000ul, 2 * PAGE), -EFAULT);
	CHECK_EQ(z_read(fds[0], big, 2 * PAGE), PAGE);
	z_close(fds[0]);
	z_close(fds[1]);
	SYS2(NR_munmap, m, 2 * PAGE);
}

/* Whether the task's /proc state is sleeping ("S"). */
static int task_sleeps(long pid)
{
	char path[32], st[512];
	z_snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
	long fd = z_open(path, 0, 0);
	if (fd < 0)
		return 0;
	long n = z_read((int)fd, st, sizeof(st) - 1);
	z_close((int)fd);
	if (n <= 0)
		return 0;
	long close_paren = -1;
	for (long k = 0; k < n; k++)
		if (st[k] == ')')
			close_paren = k;
	return close_paren >= 0 && close_paren + 2 < n && st[close_paren + 2] == 'S';
}

/* A writer asleep on a full pipe when the last reader leaves: the write
 * ends with what it stored before it slept, or EPIPE when that is
 * nothing, and SIGPIPE comes either way (blocked here, so it stays
 * pending).  The reader's child closes only once the writer sleeps. */
static void test_reader_leaves_a_sleeping_writer(void)
{
	static const struct { long fill, size, expect; } cases[] = {
		{ 16 * PAGE, 1, -32 },                /* full: a byte */
		{ 16 * PAGE, 3 * PAGE, -32 },         /* full: pages */
		{ 15 * PAGE, 3 * PAGE, PAGE },        /* one page stored, then asleep */
		{ 0, 16 * PAGE + 100, 16 * PAGE },    /* the ring filled, the tail left */
	};
	enum { NR_mount = 21 };
	(void)SYS5(NR_mkdir, "/proc", 0555, 0, 0, 0);
	(void)SYS5(NR_mount, "proc", "/proc", "proc", 0, 0);
	unsigned long set[2] = { 1ul << (SIGPIPE - 1), 0 }, old[2];
	CHECK_EQ(SYS4(NR_rt_sigprocmask, 0, set, old, 8), 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fds[2];
		CHECK_EQ(z_pipe(fds), 0);
		memset(big, 'w', sizeof(big));
		if (cases[i].fill)
			CHECK_EQ(z_write(fds[1], big, cases[i].fill), cases[i].fill);
		long parent = z_getpid();
		long c = z_fork();
		if (c == 0) {
			z_close(fds[1]);
			struct timespec tick = { 0, 1000000 };
			for (int k = 0; k < 5000 && !task_sleeps(parent); k++)
				SYS2(NR_nanosleep, &tick, 0);
			z_exit(task_sleeps(parent) ? 0 : 3);
		}
		z_close(fds[0]);
		CHECK_EQ(z_write(fds[1], big, cases[i].size), cases[i].expect);
		unsigned long pending[2] = { 0, 0 };
		CHECK_EQ(SYS2(NR_rt_sigpending, pending, 8), 0);
		CHECK(pending[0] & (1ul << (SIGPIPE - 1)));
		struct timespec none = { 0, 0 };
		int info[32];
		CHECK_EQ(SYS4(NR_rt_sigtimedwait, set, info, &none, 8), SIGPIPE);
		int st = -1;
		CHECK_EQ(z_wait4(c, &st, 0, 0), c);
		CHECK_EQ(st, 0);
		z_close(fds[1]);
	}
	CHECK_EQ(SYS4(NR_rt_sigprocmask, 2, old, 0, 8), 0);
}

int main(int argc, char** argv, char** envp)
{
	(void)argc, (void)argv, (void)envp;
	test_sigio();
	test_atomic_writes();
	test_epipe_and_sigpipe();
	test_readiness();
	test_results_of_long_arrays();
	test_sizes_keep_the_order();
	test_faults_stop_at_the_buffer();
	test_reader_leaves_a_sleeping_writer();
	z_test_done();
}
