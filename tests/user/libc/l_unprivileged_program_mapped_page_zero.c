/* Page zero was mappable by any program: the lowest mappable address
 * (vm/mmap_min_addr) started at 0.  trinity's children, unprivileged,
 * mapped it at random, and one then read a null list head of trinity's
 * own through that page and walked a list that never ended, running in
 * user mode for the rest of the run; a null pointer the kernel follows
 * would read the page too.  Unprivileged, every way of placing a page
 * below the limit is refused and a null read faults; root keeps the low
 * pages (CAP_SYS_RAWIO). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { PG = 4096 };

/* Address 0, read at run time: the compiler may not see the null
 * dereferences for what they are. */
static volatile unsigned long null_addr;

static int failures;

static void check(int ok, const char* what)
{
	if (!ok) {
		printf("FAIL %s (errno %d)\n", what, errno);
		failures++;
	}
}

static void* map_at(unsigned long addr, int fixed)
{
	return mmap((void*)addr, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED : 0),
		-1, 0);
}

/* A page mremap moves to a fixed address. */
static void* move_to(unsigned long addr)
{
	void* p = map_at(0, 0);
	if (p == MAP_FAILED)
		return p;
	void* q = mremap(p, PG, PG, MREMAP_MAYMOVE | MREMAP_FIXED, (void*)addr);
	if (q == MAP_FAILED) {
		int e = errno;
		munmap(p, PG);
		errno = e;
	}
	return q;
}

/* The unprivileged side, in a child with ids 1000: the low mappings
 * refused, the limit's own page allowed, a hint below it moved up to it
 * or above, and a read through a null pointer killed by SIGSEGV. */
static int unprivileged(void)
{
	if (setgroups(0, NULL) || setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000)) {
		perror("setresuid");
		return 1;
	}
	/* Fixed and hinted mappings: refused, placed exactly, or placed
	 * at the limit or above. */
	enum { REFUSED, EXACT, ABOVE };
	static const struct {
		const char* what;
		unsigned long addr;
		int fixed, want;
	} rows[] = {
		{ "fixed mapping at 0", 0, 1, REFUSED },
		{ "fixed mapping at 4096", PG, 1, EXACT },
		{ "hint 1", 1, 0, ABOVE },
		{ "hint 4095", PG - 1, 0, ABOVE },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		void* p = map_at(rows[i].addr, rows[i].fixed);
		if (rows[i].want == REFUSED)
			check(p == MAP_FAILED && errno == EACCES, rows[i].what);
		else if (rows[i].want == EXACT)
			check(p == (void*)rows[i].addr, rows[i].what);
		else
			check(p != MAP_FAILED && (unsigned long)p >= PG, rows[i].what);
		if (p != MAP_FAILED)
			munmap(p, PG);
	}
	errno = 0;
	void* p = move_to(0);
	check(p == MAP_FAILED && errno == EACCES, "mremap of a page to 0");
	if (p != MAP_FAILED)
		munmap(p, PG);
	pid_t k = fork();
	if (!k) {
		(void)map_at(0, 1);
		_exit(*(volatile int*)null_addr == 0x5a5a ? 3 : 2);
	}
	int status = 0;
	waitpid(k, &status, 0);
	errno = 0;
	check(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "null read killed by SIGSEGV");
	if (!WIFSIGNALED(status))
		printf("  null read exited %d\n", WEXITSTATUS(status));
	return failures ? 1 : 0;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	char buf[32] = "";
	int fd = open("/proc/sys/vm/mmap_min_addr", O_RDONLY);
	int n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
	if (fd >= 0)
		close(fd);
	errno = 0;
	check(n > 0 && strtoul(buf, NULL, 10) == PG, "vm/mmap_min_addr reads 4096 at boot");

	/* Root keeps page zero: the mapping is there and readable. */
	void* p = map_at(0, 1);
	check(p == (void*)0, "root's fixed mapping at 0");
	if (p == (void*)0) {
		*(volatile int*)null_addr = 0x5a5a;
		check(*(volatile int*)null_addr == 0x5a5a, "root reads its page zero");
		munmap(p, PG);
	}

	pid_t k = fork();
	if (!k)
		_exit(unprivileged());
	int status = 0;
	waitpid(k, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		failures++;
	printf("l_unprivileged_program_mapped_page_zero: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
