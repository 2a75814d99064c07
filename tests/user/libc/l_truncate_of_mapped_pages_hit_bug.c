/* Shrinking a file whose pages are mapped.  ftruncate of a ramfs file with
 * a shared read-only mapping of its 4 pages (read, then cut to 4096 bytes)
 * hit the kernel bug check of the page cache's removal: the pages were
 * taken out of the cache while page tables still mapped them.  A table of
 * cases (shared, private unwritten, private copied on write, a partial last
 * page, truncation then extension, a forked child holding the mapping)
 * checks that every mapping loses the range beyond the new end (SIGBUS
 * there), keeps what lies below it, that a private copy below the end stays
 * the caller's own, and that the pages and mapped counts come back; a child
 * faulting the pages in while the file is cut and grown again sees only the
 * file's bytes, zeros or SIGBUS. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { PG = 4096, PAGES = 4, SIZE = PAGES * PG };
static const char* const path = "/tmp/truncate-mapped.data";

static sigjmp_buf fault_jmp;
static volatile int fault_sig, fault_code;

static void on_fault(int sig, siginfo_t* si, void* ctx)
{
	(void)ctx;
	fault_sig = sig;
	fault_code = si->si_code;
	siglongjmp(fault_jmp, 1);
}

/* Reads the byte at p; the signal it raised (or 0) in *sig. */
static int probe(volatile const unsigned char* p, int* sig)
{
	int v = -1;
	fault_sig = 0;
	if (sigsetjmp(fault_jmp, 1) == 0)
		v = *p;
	*sig = fault_sig;
	return v;
}

/* The file's bytes: never zero, so zeroed tails show. */
static unsigned char pattern(long off) { return (unsigned char)(1 + (off * 13) % 251); }

enum kind { SHARED_READ, SHARED_WRITTEN, PRIVATE_UNWRITTEN, PRIVATE_WRITTEN };
static const int private_written_pages[PAGES] = { 1, 1, 1, 0 };   /* copied on write */

struct trunc_case {
	const char* name;
	enum kind kind;
	long new_size;
	long extend_to;     /* non-zero: grown again after the cut */
	int in_child;       /* a forked child holding the mapping checks it too */
};

static const struct trunc_case cases[] = {
	{ "shared read-only, cut to one page", SHARED_READ, PG, 0, 0 },
	{ "shared written, cut to one page", SHARED_WRITTEN, PG, 0, 0 },
	{ "private unwritten, cut to one page", PRIVATE_UNWRITTEN, PG, 0, 0 },
	{ "private copied on write, cut to one page", PRIVATE_WRITTEN, PG, 0, 0 },
	{ "shared read-only, cut to nothing", SHARED_READ, 0, 0, 0 },
	{ "shared written, partial last page", SHARED_WRITTEN, 5000, 0, 0 },
	{ "private unwritten, partial last page", PRIVATE_UNWRITTEN, 5000, 0, 0 },
	{ "private copied on write, partial last page", PRIVATE_WRITTEN, 5000, 0, 0 },
	{ "shared read-only, cut then extended", SHARED_READ, PG, SIZE, 0 },
	{ "private unwritten, partial cut then extended", PRIVATE_UNWRITTEN, 5000, SIZE, 0 },
	{ "private copied on write, cut then extended", PRIVATE_WRITTEN, PG, SIZE, 0 },
	{ "shared read-only in a forked child", SHARED_READ, PG, 0, 1 },
	{ "private copied on write in a forked child", PRIVATE_WRITTEN, 5000, 0, 1 },
};

/* What the mapping must show at off after the cut (and extension): -1 for
 * SIGBUS, else the byte. */
static int expected_in_mapping(const struct trunc_case* c, long off)
{
	long pg = off / PG;
	int copied = c->kind == PRIVATE_WRITTEN && private_written_pages[pg];
	long keep_pages = (c->new_size + PG - 1) / PG;   /* pages still mapped */
	if (copied && pg < keep_pages)
		return off % PG == 10 ? 'P' + (int)pg : pattern(off);   /* the caller's own copy stays */
	long size = c->extend_to ? c->extend_to : c->new_size;
	if (off >= (size + PG - 1) / PG * PG)
		return -1;
	if (off >= c->new_size)
		return 0;                                    /* cut away: zeros after extension or in the tail */
	if (c->kind == SHARED_WRITTEN && off % PG == 10)
		return 'S' + (int)pg;
	return pattern(off);
}

/* What read() must return from the file at off (below its size). */
static int expected_in_file(const struct trunc_case* c, long off)
{
	if (off >= c->new_size)
		return 0;
	if (c->kind == SHARED_WRITTEN && off % PG == 10)
		return 'S' + (int)(off / PG);
	return pattern(off);
}

/* Checks every page of the mapping at a few offsets; the number of
 * mismatches. */
static int check_mapping(const struct trunc_case* c, const unsigned char* m)
{
	static const long offsets[] = { 0, 10, 903, 904, 905, 2048, PG - 1 };
	int bad = 0;
	for (long pg = 0; pg < PAGES; pg++) {
		for (unsigned i = 0; i < sizeof(offsets) / sizeof(offsets[0]); i++) {
			long off = pg * PG + offsets[i];
			int sig;
			int v = probe(m + off, &sig);
			int want = expected_in_mapping(c, off);
			if (want < 0 ? (sig != SIGBUS || fault_code != BUS_ADRERR) : (sig != 0 || v != want)) {
				printf("[%s] offset %ld: got %d (signal %d), want %d\n", c->name, off, v, sig, want);
				bad++;
			}
		}
	}
	return bad;
}

static void run_case(const struct trunc_case* c)
{
	check_case = c->name;
	static unsigned char buf[SIZE];
	for (long i = 0; i < SIZE; i++)
		buf[i] = pattern(i);
	unlink(path);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(write(fd, buf, SIZE), SIZE);
	int shared = c->kind == SHARED_READ || c->kind == SHARED_WRITTEN;
	int prot = c->kind == SHARED_READ ? PROT_READ : PROT_READ | PROT_WRITE;
	unsigned char* m = mmap(0, SIZE, prot, shared ? MAP_SHARED : MAP_PRIVATE, fd, 0);
	CHECK(m != MAP_FAILED);
	if (m == MAP_FAILED) {
		close(fd);
		return;
	}
	/* Fault every page in (reading), then write where the case says. */
	CHECK(!memcmp(m, buf, SIZE));
	for (long pg = 0; pg < PAGES; pg++) {
		if (c->kind == SHARED_WRITTEN)
			m[pg * PG + 10] = (unsigned char)('S' + pg);
		if (c->kind == PRIVATE_WRITTEN && private_written_pages[pg])
			m[pg * PG + 10] = (unsigned char)('P' + pg);
	}
	int go[2] = { -1, -1 };
	pid_t child = -1;
	if (c->in_child) {
		CHECK_EQ(pipe(go), 0);
		child = fork();
		if (child == 0) {
			char x;
			close(go[1]);
			if (read(go[0], &x, 1) != 1)
				_exit(2);
			_exit(check_mapping(c, m) ? 1 : 0);
		}
		close(go[0]);
	}
	CHECK_EQ(ftruncate(fd, c->new_size), 0);
	if (c->extend_to)
		CHECK_EQ(ftruncate(fd, c->extend_to), 0);
	if (c->in_child) {
		CHECK_EQ(write(go[1], "g", 1), 1);
		close(go[1]);
		int st = -1;
		CHECK_EQ(waitpid(child, &st, 0), child);
		CHECK_EQ(st, 0);
	}
	CHECK_EQ(check_mapping(c, m), 0);
	struct stat s;
	CHECK_EQ(fstat(fd, &s), 0);
	long size = c->extend_to ? c->extend_to : c->new_size;
	CHECK_EQ(s.st_size, size);
	static unsigned char got[SIZE];
	CHECK_EQ(pread(fd, got, SIZE, 0), size);
	int bad = 0;
	for (long off = 0; off < size; off++)
		bad += got[off] != expected_in_file(c, off);
	CHECK_EQ(bad, 0);
	CHECK_EQ(munmap(m, SIZE), 0);
	close(fd);
	CHECK_EQ(unlink(path), 0);
}

/* A child keeps faulting the shared mapping in while the file is cut and
 * grown again under it: every byte it reads is the file's or zero, any
 * other outcome is SIGBUS, and nothing is left mapped afterwards. */
static void truncation_racing_with_faults(void)
{
	check_case = "truncation racing with faults";
	static unsigned char buf[SIZE];
	for (long i = 0; i < SIZE; i++)
		buf[i] = pattern(i);
	unlink(path);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(write(fd, buf, SIZE), SIZE);
	unsigned char* m = mmap(0, SIZE, PROT_READ, MAP_SHARED, fd, 0);
	volatile int* stop = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(m != MAP_FAILED && stop != MAP_FAILED);
	if (m == MAP_FAILED || stop == MAP_FAILED)
		return;
	/* stop[0]: the parent is done; stop[1]: the child's passes; stop[2]:
	 * the SIGBUS it took. */
	stop[0] = stop[1] = stop[2] = 0;
	pid_t child = fork();
	if (child == 0) {
		int bad = 0;
		while (!stop[0]) {
			for (long off = 0; off < SIZE; off += 1021) {
				int sig;
				int v = probe(m + off, &sig);
				if (sig)
					stop[2]++;
				if (sig ? sig != SIGBUS : v != 0 && v != pattern(off))
					bad++;
			}
			stop[1]++;
		}
		_exit(bad ? 1 : 0);
	}
	while (!stop[1])
		sched_yield();
	static const long cuts[] = { 0, PG, 5000, 3 * PG - 1 };
	for (int i = 0; i < 400; i++) {
		CHECK_EQ(ftruncate(fd, cuts[i % 4]), 0);
		sched_yield();
		CHECK_EQ(ftruncate(fd, SIZE), 0);
		CHECK_EQ(pwrite(fd, buf, SIZE, 0), SIZE);
	}
	stop[0] = 1;
	int st = -1;
	CHECK_EQ(waitpid(child, &st, 0), child);
	CHECK_EQ(st, 0);
	printf("truncation racing with faults: the child made %d passes, took %d SIGBUS\n", stop[1], stop[2]);
	CHECK(!memcmp(m, buf, SIZE));
	munmap(m, SIZE);
	munmap((void*)stop, PG);
	close(fd);
	CHECK_EQ(unlink(path), 0);
}

/* A /proc/meminfo figure in kB, or -1. */
static long meminfo(const char* key)
{
	FILE* f = fopen("/proc/meminfo", "r");
	if (!f)
		return -1;
	char line[128];
	long v = -1;
	size_t n = strlen(key);
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, key, n) && line[n] == ':')
			v = atol(line + n + 1);
	fclose(f);
	return v;
}

int main(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigaction(SIGSEGV, &sa, 0);
	sigaction(SIGBUS, &sa, 0);
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("mount /proc: %d\n", errno);
	unsigned ncases = sizeof(cases) / sizeof(cases[0]);
	/* Repeated passes must give back their pages and mapped counts: a
	 * page left mapped or in the cache per case would show as
	 * ncases x passes pages.  The first pass (with a first reading of
	 * the figures) brings this program's own pages in. */
	struct sysinfo si0, si1;
	long mapped0 = meminfo("Mapped"), cached0 = meminfo("Cached");
	sysinfo(&si0);
	for (unsigned i = 0; i < ncases; i++)
		run_case(&cases[i]);
	truncation_racing_with_faults();
	check_case = "pages given back";
	mapped0 = meminfo("Mapped");
	cached0 = meminfo("Cached");
	sysinfo(&si0);
	enum { PASSES = 8 };
	for (int pass = 0; pass < PASSES; pass++)
		for (unsigned i = 0; i < ncases; i++)
			run_case(&cases[i]);
	truncation_racing_with_faults();
	check_case = "pages given back";
	sysinfo(&si1);
	long mapped1 = meminfo("Mapped"), cached1 = meminfo("Cached");
	long lost_kb = ((long)si0.freeram - (long)si1.freeram) * (long)si0.mem_unit / 1024;
	printf("truncate of mapped pages: free memory %ld kB lower, Mapped %ld -> %ld kB, Cached %ld -> %ld kB "
		"after %d passes\n", lost_kb, mapped0, mapped1, cached0, cached1, PASSES);
	CHECK(mapped0 >= 0 && cached0 >= 0);
	CHECK(mapped1 <= mapped0);
	CHECK(cached1 <= cached0 + 16);
	CHECK(lost_kb < 64);
	if (failures)
		printf("%d checks failed\n", failures);
	return failures ? 1 : 0;
}
