/* The benchmark set: the cost of the paths every program takes, in TSC
 * cycles, which under QEMU's -icount shift=0 are guest instructions, so the
 * figures repeat from run to run.  A static C-library program (its own
 * resident pages are part of what fork copies) that times raw int $0x80
 * calls with RDTSC; each figure is the median of several timed batches.
 * Printed, never asserted.
 *
 *   l_bench          the full set (make bench)
 *   l_bench quick    smaller sizes and fewer repetitions (make check)
 *
 * "zbench_only=ROW" on the kernel command line (read from /proc/cmdline)
 * runs one row; every timed region is enclosed in marker instructions
 * (xchg %bx,%bx) that tools/zprof counts between.  Each row ends with a
 * "table:" line, a row of the benchmark table (docs/benchmarks.md). */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
	NR_exit = 1, NR_fork = 2, NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6,
	NR_execve = 11, NR_getppid = 64, NR_newselect = 142, NR_sched_yield = 158,
	NR_poll = 168, NR_pread64 = 180, NR_pwrite64 = 181, NR_stat64 = 195,
	NR_getdents64 = 220, NR_wait4 = 114, NR_epoll_create = 254, NR_epoll_ctl = 255, NR_epoll_wait = 256,
};

static inline long sys1(long nr, long a)
{
	long r;
	__asm__ volatile("int $0x80" : "=a"(r) : "0"(nr), "b"(a) : "memory");
	return r;
}

static inline long sys3(long nr, long a, long b, long c)
{
	long r;
	__asm__ volatile("int $0x80" : "=a"(r) : "0"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return r;
}

static inline long sys5(long nr, long a, long b, long c, long d, long e)
{
	long r;
	__asm__ volatile("int $0x80" : "=a"(r) : "0"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
	return r;
}

static inline long sys0(long nr)
{
	long r;
	__asm__ volatile("int $0x80" : "=a"(r) : "0"(nr) : "memory");
	return r;
}

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

/* tools/zprof counts the instructions between two of these; with one row
 * chosen, only that row's timed regions have them. */
static int marking = 1;

static inline void marker(void)
{
	if (marking)
		__asm__ volatile(".byte 0x66, 0x87, 0xdb" ::: "memory");
}

static inline uint64_t t_start(void)
{
	marker();
	return rdtsc();
}

static inline uint64_t t_stop(uint64_t t0)
{
	uint64_t t = rdtsc() - t0;
	marker();
	return t;
}

static void child_exit(int code)
{
	for (;;)
		sys1(NR_exit, code);
}

static long raw_fork(void)
{
	return sys0(NR_fork);
}

static void raw_wait(long pid)
{
	int st;
	sys5(NR_wait4, pid, (long)&st, 0, 0, 0);
}

static int quick;
static const char* only;

static int wanted(const char* row)
{
	return !only || !strcmp(only, row);
}

/* Median of n figures (n <= 64). */
static uint64_t median(uint64_t* v, int n)
{
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && v[j - 1] > v[j]; j--) {
			uint64_t t = v[j];
			v[j] = v[j - 1];
			v[j - 1] = t;
		}
	return v[n / 2];
}

static void table(const char* what, const char* value)
{
	printf("table: | %s | %s |\n", what, value);
}

static void table_u(const char* what, uint64_t v)
{
	char b[32];
	snprintf(b, sizeof(b), "%llu", (unsigned long long)v);
	table(what, b);
}

/* Bytes per 1000 instructions of a user-space memcpy, the baseline of the
 * bandwidth rows. */
static uint64_t memcpy_rate;
static char* big_src;
static char* big_dst;
enum { BIG = 4 << 20 };

static uint64_t rate(uint64_t bytes, uint64_t t)
{
	return bytes * 1000 / (t ? t : 1);
}

static void share(const char* what, uint64_t bytes_per_k, char* out, size_t n)
{
	uint64_t x100 = bytes_per_k * 100 / (memcpy_rate ? memcpy_rate : 1);
	snprintf(out, n, "%llu.%02llu", (unsigned long long)(x100 / 100), (unsigned long long)(x100 % 100));
	printf("bench: %s: %llu bytes per 1000 instructions, %s x memcpy\n", what,
	       (unsigned long long)bytes_per_k, out);
}

/* The 4 MiB buffers exist only while a bandwidth row runs: the fork rows
 * measure the parent without them. */
static int big_map(void)
{
	big_src = mmap(0, BIG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	big_dst = mmap(0, BIG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (big_src == MAP_FAILED || big_dst == MAP_FAILED)
		return -1;
	memset(big_src, 1, BIG);
	memset(big_dst, 2, BIG);
	return 0;
}

static void big_unmap(void)
{
	munmap(big_src, BIG);
	munmap(big_dst, BIG);
}

static void bench_memcpy(void)
{
	if (big_map())
		return;
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		memcpy(big_dst, big_src, BIG);
		v[r] = t_stop(t0);
	}
	memcpy_rate = rate(BIG, median(v, 5));
	printf("bench: user memcpy of 4 MiB: %llu bytes per 1000 instructions\n", (unsigned long long)memcpy_rate);
	char b[48];
	snprintf(b, sizeof(b), "%llu bytes per 1000", (unsigned long long)memcpy_rate);
	table("user memcpy (the baseline of the shares below)", b);
	big_unmap();
}

static uint32_t vsys;

static long vcall0(long nr)
{
	long r;
	__asm__ volatile("call *%2" : "=a"(r) : "0"(nr), "m"(vsys) : "memory", "ecx", "edx");
	return r;
}

static void bench_null(void)
{
	enum { N = 20000 };
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < N; i++)
			sys0(NR_getppid);
		v[r] = t_stop(t0) / N;
	}
	uint64_t m = median(v, 5);
	printf("bench: null call, int $0x80: %llu\n", (unsigned long long)m);
	table_u("null system call (getppid) through int $0x80", m);
	vsys = (uint32_t)getauxval(32);
	if (!vsys)
		return;
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < N; i++)
			vcall0(NR_getppid);
		v[r] = t_stop(t0) / N;
	}
	m = median(v, 5);
	printf("bench: null call, vDSO entry: %llu\n", (unsigned long long)m);
	table_u("null system call through the vDSO's SYSENTER entry", m);
}

/* Touches every page of n bytes of fresh anonymous memory once. */
static uint64_t fault_run(size_t n)
{
	char* p = mmap(0, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return 0;
	uint64_t t0 = t_start();
	for (size_t i = 0; i < n; i += 4096)
		p[i] = 1;
	uint64_t t = t_stop(t0);
	munmap(p, n);
	return t / (n / 4096);
}

static void bench_fault(void)
{
	size_t n = quick ? 4 << 20 : 64 << 20;
	uint64_t v[3];
	for (int r = 0; r < 3; r++)
		v[r] = fault_run(n);
	uint64_t m = median(v, 3);
	printf("bench: anonymous write fault per page (%u MiB touched once): %llu\n", (unsigned)(n >> 20),
	       (unsigned long long)m);
	table_u(quick ? "anonymous page fault, per page (4 MiB touched once)"
		      : "anonymous page fault, per page (64 MiB touched once)", m);
}

static uint64_t fork_median(int reps, int batch)
{
	uint64_t v[16];
	for (int r = 0; r < reps; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < batch; i++) {
			long pid = raw_fork();
			if (pid == 0)
				child_exit(0);
			if (pid < 0) {
				printf("bench: fork failed: %ld\n", pid);
				return 0;
			}
			raw_wait(pid);
		}
		v[r] = t_stop(t0) / batch;
	}
	return median(v, reps);
}

static void bench_fork(void)
{
	uint64_t base = fork_median(5, quick ? 10 : 40);
	printf("bench: fork+exit+wait: %llu\n", (unsigned long long)base);
	table_u("fork + exit + wait, static C-library parent", base);

	/* The same with 1, 16 and 64 MiB of the parent's memory resident. */
	unsigned mib[3] = { 1, 16, 64 };
	if (quick)
		mib[1] = 4, mib[2] = 8;
	uint64_t t[3];
	for (int k = 0; k < 3; k++) {
		size_t n = (size_t)mib[k] << 20;
		/* Unaccounted, so that the child's copy of 64 MiB of a 128 MiB
		 * guest is not refused by the commit limit. */
		char* p = mmap(0, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (p == MAP_FAILED)
			return;
		for (size_t i = 0; i < n; i += 4096)
			p[i] = 1;
		t[k] = fork_median(5, quick ? 4 : 10);
		munmap(p, n);
		printf("bench: fork+exit+wait with %u MiB touched: %llu\n", mib[k], (unsigned long long)t[k]);
	}
	uint64_t lo = (t[1] - t[0]) / ((mib[1] - mib[0]) * 256);
	uint64_t hi = (t[2] - t[1]) / ((mib[2] - mib[1]) * 256);
	uint64_t all = (t[2] - t[0]) / ((mib[2] - mib[0]) * 256);
	printf("bench: fork, per resident page: %llu (%u-%u MiB: %llu, %u-%u MiB: %llu)\n",
	       (unsigned long long)all, mib[0], mib[1], (unsigned long long)lo, mib[1], mib[2],
	       (unsigned long long)hi);
	char b[96];
	snprintf(b, sizeof(b), "%llu (%u/%u/%u MiB: %llu/%llu/%llu)", (unsigned long long)all, mib[0], mib[1],
		 mib[2], (unsigned long long)t[0], (unsigned long long)t[1], (unsigned long long)t[2]);
	table("... extra per resident page of the parent", b);
}

static void bench_exec(void)
{
	char* xargv[] = { "/tests/t_exit_arg", "0", 0 };
	char* xenvp[] = { 0 };
	uint64_t v[5];
	int batch = quick ? 4 : 20;
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < batch; i++) {
			long pid = raw_fork();
			if (pid == 0) {
				sys3(NR_execve, (long)xargv[0], (long)xargv, (long)xenvp);
				child_exit(127);
			}
			raw_wait(pid);
		}
		v[r] = t_stop(t0) / batch;
	}
	uint64_t m = median(v, 5);
	printf("bench: fork+exec+exit+wait: %llu\n", (unsigned long long)m);
	table_u("fork + exec of a tiny static program + exit + wait", m);
}

static char statbuf[256];

static uint64_t stat_median(const char* path, int n)
{
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < n; i++)
			sys3(NR_stat64, (long)path, (long)statbuf, 0);
		v[r] = t_stop(t0) / n;
	}
	if (sys3(NR_stat64, (long)path, (long)statbuf, 0) != 0)
		printf("bench: stat64 %s failed\n", path);
	return median(v, 5);
}

/* The walk's directories: /tmp/pw/d/d/.../d, 32 deep, and a file f in /tmp/pw. */
static void bench_stat(void)
{
	char path[256] = "/tmp/pw";
	mkdir(path, 0755);
	if (chdir(path))
		return;
	close(open("f", O_CREAT | O_WRONLY, 0644));
	for (int i = 0; i < 32; i++) {
		strcat(path, "/d");
		mkdir(path, 0755);
	}
	int n = quick ? 200 : 2000;
	uint64_t one = stat_median("f", n);
	printf("bench: stat64 of a one-component name: %llu\n", (unsigned long long)one);
	table_u("stat64 of a one-component name", one);

	int depth[3] = { 1, 8, 32 };
	uint64_t t[3];
	char rel[128];
	for (int k = 0; k < 3; k++) {
		rel[0] = 0;
		for (int i = 0; i < depth[k]; i++)
			strcat(rel, i ? "/d" : "d");
		t[k] = stat_median(rel, n);
		printf("bench: stat64 at depth %d: %llu\n", depth[k], (unsigned long long)t[k]);
	}
	uint64_t per = (t[2] - t[0]) / 31;
	printf("bench: path walk per component: %llu (1-8: %llu, 8-32: %llu)\n", (unsigned long long)per,
	       (unsigned long long)((t[1] - t[0]) / 7), (unsigned long long)((t[2] - t[1]) / 24));
	char b[96];
	snprintf(b, sizeof(b), "%llu (depth 1/8/32: %llu/%llu/%llu)", (unsigned long long)per,
		 (unsigned long long)t[0], (unsigned long long)t[1], (unsigned long long)t[2]);
	table("path walk, per component", b);

	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < n; i++)
			sys1(NR_close, sys3(NR_open, (long)"f", O_RDONLY, 0));
		v[r] = t_stop(t0) / n;
	}
	uint64_t oc = median(v, 5);
	printf("bench: open+close of an existing file: %llu\n", (unsigned long long)oc);
	table_u("open + close of an existing file", oc);
	chdir("/");
}

static char dents[4096];

/* Reads a directory of n entries with getdents64 and a 4 KiB buffer. */
static uint64_t readdir_run(const char* dir, int n)
{
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		int fd = open(dir, O_RDONLY | O_DIRECTORY);
		long got = 0;
		uint64_t t0 = t_start();
		while ((got = sys3(NR_getdents64, fd, (long)dents, sizeof(dents))) > 0)
			;
		v[r] = t_stop(t0);
		close(fd);
	}
	return median(v, 5) / (n + 2);
}

static void bench_readdir(void)
{
	int sizes[3] = { 10, 1000, 10000 };
	if (quick)
		sizes[2] = 2000;
	uint64_t t[3];
	char dir[64], name[96];
	for (int k = 0; k < 3; k++) {
		snprintf(dir, sizeof(dir), "/tmp/rd%d", sizes[k]);
		mkdir(dir, 0755);
		for (int i = 0; i < sizes[k]; i++) {
			snprintf(name, sizeof(name), "%s/entry%05d", dir, i);
			close(open(name, O_CREAT | O_WRONLY, 0644));
		}
		t[k] = readdir_run(dir, sizes[k]);
		printf("bench: getdents64 per entry, %d entries: %llu\n", sizes[k], (unsigned long long)t[k]);
	}
	char b[96];
	snprintf(b, sizeof(b), "%llu (%d/%d/%d entries: %llu/%llu/%llu)", (unsigned long long)t[2], sizes[0],
		 sizes[1], sizes[2], (unsigned long long)t[0], (unsigned long long)t[1], (unsigned long long)t[2]);
	table("readdir (getdents64, 4 KiB buffer), per entry", b);
}

struct pollfd_raw {
	int fd;
	short events, revents;
};

static struct pollfd_raw pfds[1000];
static unsigned long fdset[1024 / 32];

static void bench_poll(void)
{
	int p[2];
	if (pipe(p))
		return;
	/* Descriptors 100..1099 would exceed select's 1024: dup the empty
	 * pipe's read end into the lowest free slots. */
	int fds[1000];
	fds[0] = p[0];
	for (int i = 1; i < 1000; i++)
		fds[i] = dup(p[0]);
	int counts[3] = { 1, 64, 1000 };
	uint64_t tp[3], ts[3];
	int n = quick ? 20 : 200;
	for (int k = 0; k < 3; k++) {
		int c = counts[k];
		int maxfd = 0;
		memset(fdset, 0, sizeof(fdset));
		for (int i = 0; i < c; i++) {
			pfds[i].fd = fds[i];
			pfds[i].events = 1; /* POLLIN */
			if (fds[i] > maxfd)
				maxfd = fds[i];
		}
		uint64_t v[5];
		for (int r = 0; r < 5; r++) {
			uint64_t t0 = t_start();
			for (int i = 0; i < n; i++)
				sys3(NR_poll, (long)pfds, c, 0);
			v[r] = t_stop(t0) / n;
		}
		tp[k] = median(v, 5);
		for (int r = 0; r < 5; r++) {
			uint64_t t0 = t_start();
			for (int i = 0; i < n; i++) {
				for (int j = 0; j < c; j++)
					fdset[fds[j] / 32] |= 1ul << (fds[j] % 32);
				long tv[2] = { 0, 0 };
				sys5(NR_newselect, maxfd + 1, (long)fdset, 0, 0, (long)tv);
			}
			v[r] = t_stop(t0) / n;
		}
		ts[k] = median(v, 5);
		printf("bench: poll / select of %d descriptors, none ready: %llu / %llu\n", c,
		       (unsigned long long)tp[k], (unsigned long long)ts[k]);
	}
	uint64_t pp = (tp[2] - tp[0]) / 999, ps = (ts[2] - ts[0]) / 999;
	printf("bench: poll / select per descriptor: %llu / %llu\n", (unsigned long long)pp, (unsigned long long)ps);
	char b[128];
	snprintf(b, sizeof(b), "%llu / %llu (1/64/1000: %llu/%llu/%llu and %llu/%llu/%llu)", (unsigned long long)pp,
		 (unsigned long long)ps, (unsigned long long)tp[0], (unsigned long long)tp[1],
		 (unsigned long long)tp[2], (unsigned long long)ts[0], (unsigned long long)ts[1],
		 (unsigned long long)ts[2]);
	table("poll / select with none ready, per descriptor", b);
	for (int i = 1; i < 1000; i++)
		close(fds[i]);
	close(p[0]);
	close(p[1]);
}

/* One ready pipe among 1000 descriptors (999 duplicates of an empty
 * pipe's read end): epoll_wait asks only the ready item, poll asks all. */
static void bench_epoll(void)
{
	int e[2], r[2];
	if (pipe(e) || pipe(r))
		return;
	enum { N = 1000 };
	static int fds[N];
	fds[0] = r[0];
	for (int i = 1; i < N; i++)
		fds[i] = dup(e[0]);
	int ep = (int)sys1(NR_epoll_create, 1);
	for (int i = 0; i < N; i++) {
		struct { uint32_t events; uint64_t data; } __attribute__((packed)) ev = { 1, (uint64_t)i };
		sys5(NR_epoll_ctl, ep, 1, fds[i], (long)&ev, 0);
		pfds[i].fd = fds[i];
		pfds[i].events = 1;
	}
	char c = 0;
	if (write(r[1], &c, 1) != 1)
		return;
	int n = quick ? 20 : 200;
	uint64_t v[5], te, tp;
	char out[12 * 4];
	for (int k = 0; k < 5; k++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < n; i++)
			sys5(NR_epoll_wait, ep, (long)out, 4, 0, 0);
		v[k] = t_stop(t0) / n;
	}
	te = median(v, 5);
	for (int k = 0; k < 5; k++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < n; i++)
			sys3(NR_poll, (long)pfds, N, 0);
		v[k] = t_stop(t0) / n;
	}
	tp = median(v, 5);
	printf("bench: epoll_wait / poll of %d descriptors, one ready: %llu / %llu\n", N, (unsigned long long)te,
	       (unsigned long long)tp);
	char b[64];
	snprintf(b, sizeof(b), "%llu / %llu", (unsigned long long)te, (unsigned long long)tp);
	table("epoll_wait / poll of 1000 descriptors, one ready", b);
	close(ep);
	for (int i = 1; i < N; i++)
		close(fds[i]);
	close(e[0]);
	close(e[1]);
	close(r[0]);
	close(r[1]);
}

static void bench_yield(void)
{
	int n = quick ? 500 : 5000;
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < n; i++)
			sys0(NR_sched_yield);
		v[r] = t_stop(t0) / n;
	}
	uint64_t alone = median(v, 5);
	volatile int* stop = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (stop == MAP_FAILED)
		return;
	*stop = 0;
	long pid = raw_fork();
	if (pid == 0) {
		while (!*stop)
			sys0(NR_sched_yield);
		child_exit(0);
	}
	/* Each of the parent's yields runs the child's: two switches. */
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < n; i++)
			sys0(NR_sched_yield);
		v[r] = t_stop(t0) / (2 * n);
	}
	*stop = 1;
	raw_wait(pid);
	uint64_t two = median(v, 5);
	printf("bench: sched_yield switch between two processes: %llu\n", (unsigned long long)two);
	printf("bench: sched_yield with nothing else runnable: %llu\n", (unsigned long long)alone);
	table_u("sched_yield switch between two processes", two);
	table_u("sched_yield with nothing else runnable", alone);
}

static char pbuf[65536];

static void bench_pipe(void)
{
	int a[2], b[2];
	if (pipe(a) || pipe(b))
		return;
	int pings = quick ? 200 : 2000;
	long pid = raw_fork();
	if (pid == 0) {
		char c;
		for (int i = 0; i < 5 * pings; i++) {
			sys3(NR_read, a[0], (long)&c, 1);
			sys3(NR_write, b[1], (long)&c, 1);
		}
		child_exit(0);
	}
	char c = 'x';
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < pings; i++) {
			sys3(NR_write, a[1], (long)&c, 1);
			sys3(NR_read, b[0], (long)&c, 1);
		}
		v[r] = t_stop(t0) / pings;
	}
	raw_wait(pid);
	uint64_t m = median(v, 5);
	printf("bench: pipe ping-pong round trip: %llu\n", (unsigned long long)m);
	table_u("pipe ping-pong round trip, 1 byte each way", m);
	close(a[0]), close(a[1]), close(b[0]), close(b[1]);

	/* The reader reads each batch whole and then answers on q, and the
	 * window ends with that answer: the reading of the batch's last
	 * bytes (up to a pipe's worth, left when the writes end) is in the
	 * window that wrote them, not after it. */
	int p[2], q[2];
	if (pipe(p))
		return;
	if (pipe(q)) {
		close(p[0]), close(p[1]);
		return;
	}
	int chunks = quick ? 32 : 256;
	pid = raw_fork();
	if (pid == 0) {
		sys1(NR_close, p[1]);
		sys1(NR_close, q[0]);
		for (int r = 0; r < 5; r++) {
			long want = (long)chunks * (long)sizeof(pbuf);
			for (long n; want > 0 && (n = sys3(NR_read, p[0], (long)pbuf, sizeof(pbuf))) > 0;)
				want -= n;
			if (want > 0 || sys3(NR_write, q[1], (long)&c, 1) != 1)
				child_exit(1);
		}
		child_exit(0);
	}
	close(p[0]);
	close(q[1]);
	long short_batches = 0;
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < chunks; i++) {
			size_t done = 0;
			while (done < sizeof(pbuf)) {
				long w = sys3(NR_write, p[1], (long)pbuf + done, sizeof(pbuf) - done);
				if (w <= 0)
					break;
				done += (size_t)w;
			}
		}
		char ack;
		if (sys3(NR_read, q[0], (long)&ack, 1) != 1)
			short_batches++;
		v[r] = t_stop(t0);
	}
	close(p[1]);
	close(q[0]);
	raw_wait(pid);
	if (short_batches)
		printf("bench: pipe bandwidth: %ld batches not read whole\n", short_batches);
	char s[32];
	share("pipe bandwidth, 64 KiB writes", rate((uint64_t)chunks * 65536, median(v, 5)), s, sizeof(s));
	char row[48];
	snprintf(row, sizeof(row), "%sx", s);
	table("pipe bandwidth, 64 KiB writes, as a share of user memcpy", row);
}

static void bench_file(void)
{
	const char* path = "/tmp/bench-file";
	if (big_map())
		return;
	int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	if (fd < 0)
		return;
	memset(big_src, 'z', BIG);
	if (write(fd, big_src, BIG) != BIG)
		printf("bench: short write\n");
	uint64_t v[5];
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		sys5(NR_pread64, fd, (long)big_dst, BIG, 0, 0);
		v[r] = t_stop(t0);
	}
	char sr[32], so[32], sn[32];
	share("cached 4 MiB file read", rate(BIG, median(v, 5)), sr, sizeof(sr));
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = t_start();
		sys5(NR_pwrite64, fd, (long)big_src, BIG, 0, 0);
		v[r] = t_stop(t0);
	}
	share("cached 4 MiB file overwrite", rate(BIG, median(v, 5)), so, sizeof(so));
	for (int r = 0; r < 5; r++) {
		if (ftruncate(fd, 0))
			break;
		uint64_t t0 = t_start();
		sys5(NR_pwrite64, fd, (long)big_src, BIG, 0, 0);
		v[r] = t_stop(t0);
	}
	share("4 MiB file write into new pages", rate(BIG, median(v, 5)), sn, sizeof(sn));
	close(fd);
	unlink(path);
	big_unmap();
	char row[128];
	snprintf(row, sizeof(row), "%sx / %sx / %sx", sr, so, sn);
	table("cached 4 MiB file read / overwrite / write into new pages, as a share of memcpy", row);
}

/* Instructions per MiB as a multiple of the user memcpy's (a cost ratio,
 * the form of the data-path rows: lower is better). */
static void cost(const char* what, uint64_t bytes, uint64_t t, char* out, size_t n)
{
	uint64_t per_mib = t * (1 << 20) / (bytes ? bytes : 1);
	uint64_t memcpy_mib = (uint64_t)(1 << 20) * 1000 / (memcpy_rate ? memcpy_rate : 1);
	uint64_t x100 = per_mib * 100 / (memcpy_mib ? memcpy_mib : 1);
	snprintf(out, n, "%llu.%02llux", (unsigned long long)(x100 / 100), (unsigned long long)(x100 % 100));
	printf("bench: %s: %llu instructions per MiB, %s memcpy\n", what, (unsigned long long)per_mib, out);
}

enum { CHUNK64K = 65536 };

/* A file of `mib` MiB written in 64 KiB calls into a new file under dir
 * (created, written, then removed: the pages are new each batch), and the
 * cached read of the same file in 64 KiB calls, every byte compared after
 * the timed read.  Costs of a MiB against memcpy's. */
static int fs_stream(const char* dir, long mib, int reps, char* w, char* r, size_t n)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/bench-stream", dir);
	char* src = big_src;
	uint64_t v[5], u[5];
	long chunks = (mib << 20) / CHUNK64K;
	for (int i = 0; i < CHUNK64K; i++)
		src[i] = (char)(i * 7 + 1);
	int fd = -1;
	for (int k = 0; k < reps; k++) {
		unlink(path);
		fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
		if (fd < 0)
			return -1;
		uint64_t t0 = t_start();
		for (long c = 0; c < chunks; c++)
			if (sys3(NR_write, fd, (long)src, CHUNK64K) != CHUNK64K)
				break;
		v[k] = t_stop(t0);
		if (k + 1 < reps)
			close(fd);
	}
	for (int k = 0; k < reps; k++) {
		if (lseek(fd, 0, SEEK_SET) != 0)
			return -1;
		long bad = 0;
		uint64_t t = 0;
		for (long c = 0; c < chunks; c++) {
			uint64_t t0 = t_start();
			long got = sys3(NR_read, fd, (long)big_dst, CHUNK64K);
			t += t_stop(t0);
			if (got != CHUNK64K || memcmp(big_dst, src, CHUNK64K))
				bad++;
		}
		if (bad)
			printf("bench: %s: %ld chunks read back wrong\n", dir, bad);
		u[k] = t;
	}
	close(fd);
	unlink(path);
	char what[96];
	snprintf(what, sizeof(what), "%s: %ld MiB in 64 KiB writes into a new file", dir, mib);
	cost(what, (uint64_t)mib << 20, median(v, reps), w, n);
	snprintf(what, sizeof(what), "%s: cached read in 64 KiB reads", dir);
	cost(what, (uint64_t)mib << 20, median(u, reps), r, n);
	return 0;
}

static void bench_tmpfs(void)
{
	long mib = quick ? 4 : 16;
	int reps = quick ? 3 : 5;
	if (big_map())
		return;
	mkdir("/bench-tmpfs", 0755);
	mkdir("/bench-ramfs", 0755);
	if (mount("tmpfs", "/bench-tmpfs", "tmpfs", 0, NULL) || mount("ramfs", "/bench-ramfs", "ramfs", 0, NULL)) {
		printf("bench: tmpfs/ramfs mount failed\n");
		big_unmap();
		return;
	}
	char tw[32], tr[32], rw[32], rr[32];
	if (fs_stream("/bench-tmpfs", mib, reps, tw, tr, sizeof(tw)) == 0 &&
	    fs_stream("/bench-ramfs", mib, reps, rw, rr, sizeof(rw)) == 0) {
		char row[96], what[96];
		snprintf(what, sizeof(what), "tmpfs: %ld MiB in 64 KiB writes into a new file, x memcpy (ramfs)", mib);
		snprintf(row, sizeof(row), "%s (%s)", tw, rw);
		table(what, row);
		snprintf(row, sizeof(row), "%s (%s)", tr, rr);
		table("tmpfs: cached read in 64 KiB reads, x memcpy (ramfs)", row);
	}
	umount("/bench-tmpfs");
	umount("/bench-ramfs");
	big_unmap();
}

/* Instructions of one memcmp of a received 64 KiB chunk with big_src, on
 * the chunk the last transfer left in big_dst (equal data, so the compare
 * runs to its end as every good one in the window did: the count is the
 * same each time).  The median of batches leaves out a batch a timer tick
 * landed in; the ticks that land in the window's compares (about one per
 * 10 M instructions) stay in the row's figure. */
static uint64_t chunk_compare_cost(void)
{
	enum { BATCH = 16 };
	uint64_t v[5];
	long sink = 0;
	for (int r = 0; r < 5; r++) {
		uint64_t t0 = rdtsc();
		for (int i = 0; i < BATCH; i++) {
			sink += memcmp(big_dst, big_src, CHUNK64K) != 0;
			__asm__ volatile("" : : "r"(big_dst) : "memory");
		}
		v[r] = (rdtsc() - t0) / BATCH;
	}
	__asm__ volatile("" : : "r"(sink));
	return median(v, 5);
}

// One timed transfer of `total` bytes from a forked writer on wr to this
// process reading rd, in 64 KiB chunks each compared with what was sent;
// closes wr here.  The window runs unbroken from the fork to the writer's
// reaping, so that every instruction of both processes is counted: the
// writer can run whenever the reader blocks or a tick preempts it, also
// while the reader compares, and a window paused around the compares lost
// that work.  The compares stay in the window and their cost, measured
// afterwards on the same data, is taken out.  A short transfer or a wrong
// chunk counts in *bad.
static uint64_t stream_one_way(int rd, int wr, long total, long* bad)
{
	long compared = 0, wrong = 0;
	uint64_t t0 = t_start();
	long pid = raw_fork();
	if (pid == 0) {
		sys1(NR_close, rd);
		for (long sent = 0; sent < total;) {
			long w = sys3(NR_write, wr, (long)big_src, CHUNK64K);
			if (w <= 0)
				child_exit(1);
			sent += w;
		}
		child_exit(0);
	}
	close(wr);
	long got = 0;
	for (long n; got < total && (n = sys3(NR_read, rd, (long)big_dst + (got % CHUNK64K), CHUNK64K - got % CHUNK64K)) > 0;) {
		got += n;
		if (got % CHUNK64K == 0) {
			compared++;
			if (memcmp(big_dst, big_src, CHUNK64K))
				wrong++;
		}
	}
	raw_wait(pid);
	uint64_t t = t_stop(t0);
	*bad += wrong;
	if (got != total)
		(*bad)++;
	// A wrong chunk left in big_dst would time a short compare.
	if (wrong)
		memcpy(big_dst, big_src, CHUNK64K);
	uint64_t each = chunk_compare_cost();
	uint64_t checks = (uint64_t)compared * each;
	if (only)
		printf("bench: %ld chunk compares in the window, %llu each, taken out\n", compared,
		       (unsigned long long)each);
	return t > checks ? t - checks : 0;
}

/* 16 MiB over a unix stream pair, a child writing 64 KiB calls, the
 * parent reading and comparing them (the fork and the child's exit are
 * inside the window, and so is each comparison, its cost taken out). */
static void bench_unix(void)
{
	long total = (quick ? 4L : 16L) << 20;
	int reps = quick ? 3 : 5;
	uint64_t v[5];
	if (big_map())
		return;
	for (int i = 0; i < CHUNK64K; i++)
		big_src[i] = (char)(i * 13 + 5);
	long bad = 0;
	for (int k = 0; k < reps; k++) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
			return;
		v[k] = stream_one_way(sv[0], sv[1], total, &bad);
		close(sv[0]);
	}
	if (bad)
		printf("bench: unix stream: %ld chunks wrong\n", bad);
	char s[32], what[64];
	snprintf(what, sizeof(what), "unix stream pair, %ld MiB", total >> 20);
	cost(what, (uint64_t)total, median(v, reps), s, sizeof(s));
	snprintf(what, sizeof(what), "unix stream pair, %ld MiB, x memcpy", total >> 20);
	table(what, s);
	big_unmap();
}

/* A 64-byte datagram sent with sendto and read back over lo. */
static void bench_udp(void)
{
	int dgrams = quick ? 500 : 4000;
	uint64_t v[5];
	int r = socket(AF_INET, SOCK_DGRAM, 0), w = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(0x7f000001);
	socklen_t len = sizeof(a);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	if (r >= 0 && ioctl(r, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
		ifr.ifr_flags |= IFF_UP;
		ioctl(r, SIOCSIFFLAGS, &ifr);
	}
	if (r < 0 || w < 0 || bind(r, (struct sockaddr*)&a, sizeof(a)) || getsockname(r, (struct sockaddr*)&a, &len)) {
		printf("bench: udp set-up failed (is lo up?)\n");
		return;
	}
	char d[64], in[128];
	memset(d, 'u', sizeof(d));
	long bad = 0;
	for (int k = 0; k < 5; k++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < dgrams; i++) {
			if (sendto(w, d, sizeof(d), 0, (struct sockaddr*)&a, sizeof(a)) != sizeof(d))
				bad++;
			if (sys3(NR_read, r, (long)in, sizeof(in)) != sizeof(d))
				bad++;
		}
		v[k] = t_stop(t0) / dgrams;
	}
	if (bad)
		printf("bench: udp: %ld datagrams lost\n", bad);
	close(r);
	close(w);
	uint64_t m = median(v, 5);
	printf("bench: UDP over lo, 64-byte datagram sendto + read: %llu\n", (unsigned long long)m);
	table_u("UDP over lo, 64-byte datagram sendto + read", m);
}

/* A connected TCP pair over lo: a listener on an ephemeral port, the
 * client end and the accepted one. */
static int tcp_listener(struct sockaddr_in* a)
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	memset(a, 0, sizeof(*a));
	a->sin_family = AF_INET;
	a->sin_addr.s_addr = htonl(0x7f000001);
	socklen_t len = sizeof(*a);
	if (l < 0 || bind(l, (struct sockaddr*)a, sizeof(*a)) || listen(l, 64) || getsockname(l, (struct sockaddr*)a, &len))
		return -1;
	return l;
}

static int tcp_pair(int* c, int* s)
{
	struct sockaddr_in a;
	int l = tcp_listener(&a);
	if (l < 0)
		return -1;
	*c = socket(AF_INET, SOCK_STREAM, 0);
	if (*c < 0 || connect(*c, (struct sockaddr*)&a, sizeof(a)))
		return -1;
	*s = accept(l, NULL, NULL);
	close(l);
	return *s >= 0 ? 0 : -1;
}

/* TCP over lo: 16 MiB one way from a child writing 64 KiB calls to the
 * parent reading and comparing them (the fork, the child's exit and the
 * comparisons in the window, their cost taken out, as the unix row); the round trip of
 * one byte each way with TCP_NODELAY; a connection opened, accepted and
 * closed. */
static void bench_tcp(void)
{
	long total = (quick ? 4L : 16L) << 20;
	int reps = quick ? 3 : 5, trips = quick ? 300 : 2000, conns = quick ? 30 : 200;
	uint64_t v[5];
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	int probe = socket(AF_INET, SOCK_DGRAM, 0);
	if (probe >= 0 && ioctl(probe, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
		ifr.ifr_flags |= IFF_UP;
		ioctl(probe, SIOCSIFFLAGS, &ifr);
	}
	if (probe >= 0)
		close(probe);
	if (big_map())
		return;
	for (int i = 0; i < CHUNK64K; i++)
		big_src[i] = (char)(i * 13 + 5);
	long bad = 0;
	for (int k = 0; k < reps; k++) {
		int c, sv;
		if (tcp_pair(&c, &sv)) {
			printf("bench: tcp set-up failed (is lo up?)\n");
			big_unmap();
			return;
		}
		v[k] = stream_one_way(sv, c, total, &bad);
		close(sv);
	}
	big_unmap();
	if (bad)
		printf("bench: tcp stream: %ld chunks wrong\n", bad);
	char s[32], what[80];
	snprintf(what, sizeof(what), "TCP over lo, %ld MiB one way between two processes", total >> 20);
	cost(what, (uint64_t)total, median(v, reps), s, sizeof(s));
	snprintf(what, sizeof(what), "TCP over lo, %ld MiB one way between two processes, x memcpy", total >> 20);
	table(what, s);

	int c, sv, one = 1;
	if (tcp_pair(&c, &sv))
		return;
	setsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof(one));
	setsockopt(sv, IPPROTO_TCP, 1, &one, sizeof(one));
	long pid = raw_fork();
	if (pid == 0) {
		char x;
		for (int i = 0; i < 5 * trips; i++)
			if (sys3(NR_read, sv, (long)&x, 1) != 1 || sys3(NR_write, sv, (long)&x, 1) != 1)
				child_exit(1);
		child_exit(0);
	}
	char x = 'x';
	for (int k = 0; k < 5; k++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < trips; i++)
			if (sys3(NR_write, c, (long)&x, 1) != 1 || sys3(NR_read, c, (long)&x, 1) != 1)
				bad++;
		v[k] = t_stop(t0) / trips;
	}
	raw_wait(pid);
	close(c);
	close(sv);
	uint64_t m = median(v, 5);
	printf("bench: TCP over lo, 1-byte round trip with TCP_NODELAY: %llu\n", (unsigned long long)m);
	table_u("TCP over lo, 1-byte round trip with TCP_NODELAY", m);

	struct sockaddr_in a;
	int l = tcp_listener(&a);
	if (l < 0)
		return;
	for (int k = 0; k < 5; k++) {
		uint64_t t0 = t_start();
		for (int i = 0; i < conns; i++) {
			int cc = socket(AF_INET, SOCK_STREAM, 0);
			if (cc < 0 || connect(cc, (struct sockaddr*)&a, sizeof(a))) {
				bad++;
				if (cc >= 0)
					close(cc);
				continue;
			}
			int ss = accept(l, NULL, NULL);
			if (ss < 0)
				bad++;
			close(cc);
			if (ss >= 0)
				close(ss);
		}
		v[k] = t_stop(t0) / conns;
	}
	close(l);
	if (bad)
		printf("bench: tcp: %ld failures\n", bad);
	m = median(v, 5);
	printf("bench: TCP over lo, connect + accept + close: %llu\n", (unsigned long long)m);
	table_u("TCP over lo, connect + accept + close", m);
}

static const struct {
	const char* name;
	void (*run)(void);
} rows[] = {
	{ "null", bench_null }, { "fault", bench_fault }, { "fork", bench_fork }, { "exec", bench_exec },
	{ "stat", bench_stat }, { "readdir", bench_readdir }, { "poll", bench_poll }, { "epoll", bench_epoll },
	{ "yield", bench_yield }, { "pipe", bench_pipe }, { "file", bench_file },
	{ "tmpfs", bench_tmpfs }, { "unix", bench_unix }, { "udp", bench_udp }, { "tcp", bench_tcp },
};

/* zbench_only=ROW on the kernel command line. */
static void read_only_row(void)
{
	static char cmdline[1024];
	int fd = open("/proc/cmdline", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, cmdline, sizeof(cmdline) - 1);
	close(fd);
	if (n <= 0)
		return;
	cmdline[n] = 0;
	char* p = strstr(cmdline, "zbench_only=");
	if (!p)
		return;
	only = p + 12;
	p[12 + strcspn(p + 12, " \n")] = 0;
}

int main(int argc, char** argv)
{
	quick = argc > 1 && !strcmp(argv[1], "quick");
	setvbuf(stdout, NULL, _IOLBF, 0);
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	read_only_row();
	printf("bench: %s set, figures in instructions (TSC cycles under -icount shift=0)\n", quick ? "quick" : "full");
	marking = wanted("memcpy");
	bench_memcpy();
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		if (wanted(rows[i].name)) {
			marking = 1;
			rows[i].run();
		}
	fflush(stdout);
	return 0;
}
