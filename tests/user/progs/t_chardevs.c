/* The memory, random and misc devices and the syslog call from user
 * space: /dev/null, zero, full, mem (root only), kmsg, random, urandom, a
 * misc minor nobody registered, and the syslog commands. */
#include "zrt.h"

enum { NR_lseek = 19, NR_capget = 184, NR_capset = 185, NR_syslog = 103, O_NONBLOCK = 04000, ENXIO = 6, ENODEV = 19, ENOSPC = 28 };
enum { NR_newselect = 142, NR_poll = 168, POLLIN = 1, POLLOUT = 4 };
enum { RNDGETENTCNT = (int)0x80045200, RNDADDTOENTCNT = 0x40045201, RNDZAPENTCNT = 0x5204 };

static long z_lseek(int fd, long off, int whence) { return SYS3(NR_lseek, fd, off, whence); }
static long z_syslog(int type, char* buf, int len) { return SYS3(NR_syslog, type, buf, len); }

static char buf[10000];

/* Gives up the raw-I/O (17) and administrator (21) capabilities, as a
 * program that is not root would run (the uid calls are not here yet). */
static int drop_privilege(void)
{
	struct { uint32_t version; int pid; } hdr = { 0x20080522, 0 };
	struct { uint32_t effective, permitted, inheritable; } data[2];
	if (SYS2(NR_capget, &hdr, data))
		return -1;
	uint32_t drop = (1u << 17) | (1u << 21);
	data[0].effective &= ~drop;
	data[0].permitted &= ~drop;
	hdr.version = 0x20080522;
	return (int)SYS2(NR_capset, &hdr, data);
}

static void null_and_zero(void)
{
	long fd = z_open("/dev/null", O_RDWR, 0);
	CHECK(fd >= 0);
	CHECK_EQ(z_read(fd, buf, 100), 0);
	CHECK_EQ(z_write(fd, buf, 4321), 4321);
	CHECK_EQ(z_write(fd, (void*)0x10, 5), 5);   /* the data is never looked at */
	z_close(fd);
	fd = z_open("/dev/zero", O_RDONLY, 0);
	CHECK(fd >= 0);
	memset(buf, 'x', sizeof(buf));
	CHECK_EQ(z_read(fd, buf, sizeof(buf)), sizeof(buf));
	int zeros = 1;
	for (unsigned i = 0; i < sizeof(buf); i++)
		zeros &= buf[i] == 0;
	CHECK(zeros);
	CHECK_EQ(z_read(fd, (void*)0x10, 10), -EFAULT);
	CHECK_EQ(z_read(fd, (void*)0xdd000000, 10), -EFAULT);
	/* A private mapping is zero-filled memory of the caller's own. */
	unsigned char* z = (unsigned char*)SYS6(NR_mmap2, 0, 8192, 3 /* read, write */, 2 /* private */, fd, 0);
	CHECK((unsigned long)z < 0xfffff000ul);
	if ((unsigned long)z < 0xfffff000ul) {
		CHECK(z[0] == 0 && z[8191] == 0);
		z[100] = 7;
		CHECK_EQ(z[100], 7);
		SYS2(NR_munmap, z, 8192);
	}
	z_close(fd);
	fd = z_open("/dev/full", O_RDWR, 0);
	CHECK(fd >= 0);
	CHECK_EQ(z_write(fd, "a", 1), -ENOSPC);
	CHECK_EQ(z_read(fd, buf, 5), 5);
	CHECK_EQ(buf[0], 0);
	z_close(fd);
	CHECK_EQ(z_open("/dev/nomem6", O_RDONLY, 0), -ENXIO);
	CHECK_EQ(z_open("/dev/nomisc", O_RDONLY, 0), -ENODEV);
}

static void mem_root_only(void)
{
	long fd = z_open("/dev/mem", O_RDONLY, 0);
	CHECK(fd >= 0);
	/* Reads move the position; the same bytes read twice are equal. */
	static char one[64], two[64];
	CHECK_EQ(z_lseek(fd, 0x100000, 0), 0x100000);
	CHECK_EQ(z_read(fd, one, sizeof(one)), sizeof(one));
	CHECK_EQ(z_lseek(fd, 0, 1), 0x100000 + sizeof(one));
	CHECK_EQ(z_lseek(fd, 0x100000, 0), 0x100000);
	CHECK_EQ(z_read(fd, two, sizeof(two)), sizeof(two));
	CHECK(memcmp(one, two, sizeof(one)) == 0);
	CHECK_EQ(z_read(fd, (void*)0x10, 2), -EFAULT);
	/* A range ending past low memory (the guest has 128 MiB) fails whole. */
	CHECK_EQ(z_lseek(fd, 0x8000000 - 8, 0), 0x8000000 - 8);
	CHECK_EQ(z_read(fd, one, 16), -EFAULT);
	CHECK_EQ(z_lseek(fd, 0, 3), -EINVAL);
	/* A shared mapping shows the same physical bytes as a read. */
	const unsigned char* m = (const unsigned char*)SYS6(NR_mmap2, 0, 4096, 1 /* read */, 1 /* shared */, fd, 0x100);
	CHECK((unsigned long)m < 0xfffff000ul);
	if ((unsigned long)m < 0xfffff000ul) {
		CHECK(memcmp(m, one, sizeof(one)) == 0);
		SYS2(NR_munmap, m, 4096);
	}
	z_close(fd);
	long pid = z_fork();
	if (pid == 0) {
		if (drop_privilege() != 0)
			z_exit(2);
		z_exit(z_open("/dev/mem", O_RDONLY, 0) == -EPERM ? 0 : 1);
	}
	int st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(st, 0);
}

static void kmsg_and_syslog(void)
{
	long fd = z_open("/dev/kmsg", O_WRONLY, 0);
	CHECK(fd >= 0);
	CHECK_EQ(z_write(fd, "<4>t_chardevs marker\n", 21), 21);
	CHECK_EQ(z_write(fd, (void*)0x10, 4), -EFAULT);
	z_close(fd);
	long size = z_syslog(10, 0, 0);
	CHECK(size >= 4096);
	static char log[1 << 16];
	long n = z_syslog(3, log, sizeof(log) - 1);
	CHECK(n > 0);
	if (n > 0) {
		log[n] = 0;
		int found = 0;
		for (long i = 0; i + 18 <= n; i++)
			if (!z_strncmp(log + i, "t_chardevs marker\n", 18))
				found = 1;
		CHECK(found);
	}
	CHECK_EQ(z_syslog(3, 0, 10), -EINVAL);
	CHECK_EQ(z_syslog(3, (char*)0x10, 10), -EFAULT);
	CHECK_EQ(z_syslog(8, 0, 9), -EINVAL);
	CHECK_EQ(z_syslog(99, 0, 0), -EINVAL);
	CHECK_EQ(z_syslog(2, log, 0), 0);
	long pid = z_fork();
	if (pid == 0) {
		if (drop_privilege() != 0)
			z_exit(2);
		int ok = z_syslog(10, 0, 0) == size && z_syslog(3, log, 16) == 16 && z_syslog(5, 0, 0) == -EPERM &&
			z_syslog(8, 0, 4) == -EPERM;
		z_exit(ok ? 0 : 1);
	}
	int st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(st, 0);
}

static void random_devices(void)
{
	static char a[512], b[512];
	long fd = z_open("/dev/urandom", O_RDWR, 0);
	CHECK(fd >= 0);
	CHECK_EQ(z_read(fd, a, sizeof(a)), sizeof(a));
	CHECK_EQ(z_read(fd, b, sizeof(b)), sizeof(b));
	CHECK(memcmp(a, b, sizeof(a)) != 0);
	CHECK_EQ(z_write(fd, a, 64), 64);
	CHECK_EQ(z_read(fd, (void*)0x10, 16), -EFAULT);
	z_close(fd);
	fd = z_open("/dev/random", O_RDONLY | O_NONBLOCK, 0);
	CHECK(fd >= 0);
	long n;
	do
		n = z_read(fd, a, sizeof(a));
	while (n > 0);
	CHECK_EQ(n, -EAGAIN);
	CHECK_EQ(z_read(fd, a, 0), 0);
	z_close(fd);
}

struct timeval32 { long sec, usec; };
struct fdset32 { unsigned long bits[32]; };
struct pollfd32 { int fd; short events, revents; };

static long z_select(int n, struct fdset32* in, struct fdset32* out, struct fdset32* ex, struct timeval32* tv)
{
	return SYS5(NR_newselect, n, in, out, ex, tv);
}

/* The random device's poll method registered its wait queues for a null
 * file: the first select or poll that would sleep (a non-zero time-out)
 * dereferenced it.  Each of select's three sets and poll go to sleep on it
 * here, then a sleeper must be woken by entropy credited by another
 * process (its wait entry is real). */
static void random_poll_with_a_null_file_oopsed(void)
{
	long fd = z_open("/dev/random", O_RDONLY | O_NONBLOCK, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	for (int set = 0; set < 3; set++) {
		struct fdset32 s;
		memset(&s, 0, sizeof(s));
		s.bits[fd / 32] = 1ul << (fd % 32);
		struct timeval32 tv = { 0, 20000 };
		long r = z_select((int)fd + 1, set == 0 ? &s : 0, set == 1 ? &s : 0, set == 2 ? &s : 0, &tv);
		CHECK(r == 0 || r == 1);
		if (set == 2)
			CHECK_EQ(r, 0);      /* nothing exceptional ever */
	}
	struct pollfd32 p = { (int)fd, POLLIN | POLLOUT, 0 };
	long r = SYS3(NR_poll, &p, 1, 20);
	CHECK(r == 0 || r == 1);

	/* With the pool emptied, a reader sleeps until a child credits it. */
	CHECK_EQ(SYS3(NR_ioctl, fd, RNDZAPENTCNT, 0), 0);
	int count = -1;
	CHECK_EQ(SYS3(NR_ioctl, fd, RNDGETENTCNT, &count), 0);
	CHECK(count < 64);
	for (int round = 0; round < 2; round++) {
		long pid = z_fork();
		if (pid == 0) {
			struct { long sec, nsec; } ts = { 0, 50 * 1000 * 1000 };
			SYS2(NR_nanosleep, &ts, 0);
			int bits = 4096;
			z_exit(SYS3(NR_ioctl, fd, RNDADDTOENTCNT, &bits) == 0 ? 0 : 1);
		}
		if (round == 0) {
			struct fdset32 in;
			memset(&in, 0, sizeof(in));
			in.bits[fd / 32] = 1ul << (fd % 32);
			struct timeval32 tv = { 30, 0 };
			CHECK_EQ(z_select((int)fd + 1, &in, 0, 0, &tv), 1);
			CHECK(in.bits[fd / 32] & (1ul << (fd % 32)));
		} else {
			struct pollfd32 q = { (int)fd, POLLIN, 0 };
			CHECK_EQ(SYS3(NR_poll, &q, 1, 30000), 1);
			CHECK(q.revents & POLLIN);
		}
		int st = -1;
		CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
		CHECK_EQ(st, 0);
		CHECK_EQ(SYS3(NR_ioctl, fd, RNDZAPENTCNT, 0), 0);
	}
	z_close(fd);
}

int main(int argc, char** argv, char** envp)
{
	null_and_zero();
	mem_root_only();
	kmsg_and_syslog();
	random_devices();
	random_poll_with_a_null_file_oopsed();
	z_test_done();
}
