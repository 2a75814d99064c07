/* Address spaces seen from a process: anonymous and file mappings, the
 * break, protection changes and the SIGSEGV/SIGBUS codes they cause,
 * copy-on-write across fork, mremap, mincore, madvise and msync. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../check.h"

static int failures;

static const long PG = 4096;

/* The last fault signal: number, code and address. */
static sigjmp_buf fault_jmp;
static volatile int fault_sig, fault_code;
static void* volatile fault_addr;

static void on_fault(int sig, siginfo_t* si, void* ctx)
{
	(void)ctx;
	fault_sig = sig;
	fault_code = si->si_code;
	fault_addr = si->si_addr;
	siglongjmp(fault_jmp, 1);
}

/* Touches p for writing (or reading); returns the signal it raised, or 0. */
static int touch(volatile char* p, int write)
{
	fault_sig = 0;
	if (sigsetjmp(fault_jmp, 1) == 0) {
		if (write)
			*p = 1;
		else
			(void)*p;
	}
	return fault_sig;
}

static void anonymous_and_unmapped(void)
{
	char* a = mmap(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED);
	for (int i = 0; i < 4 * PG; i += 512)
		CHECK_EQ(a[i], 0);
	memset(a, 0x77, 4 * PG);
	CHECK_EQ(munmap(a + PG, PG), 0);
	CHECK_EQ(touch(a + PG + 5, 0), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_MAPERR);
	CHECK(fault_addr == a + PG + 5);
	CHECK_EQ(a[2 * PG], 0x77);
	CHECK_EQ(munmap(a, 4 * PG), 0);
	CHECK_EQ(touch(a, 1), SIGSEGV);
	/* Argument checks. */
	CHECK(mmap(0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED && errno == EINVAL);
	CHECK(mmap(0, PG, PROT_READ, MAP_ANONYMOUS, -1, 0) == MAP_FAILED && errno == EINVAL);
	CHECK(munmap((void*)0x10001, PG) == -1 && errno == EINVAL);
}

static void protection_faults(void)
{
	char* a = mmap(0, 3 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED);
	a[PG] = 5;
	CHECK_EQ(mprotect(a + PG, PG, PROT_READ), 0);
	CHECK_EQ(touch(a + PG, 1), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_ACCERR);
	CHECK(fault_addr == a + PG);
	CHECK_EQ(touch(a + PG, 0), 0);
	CHECK_EQ(a[PG], 5);
	CHECK_EQ(touch(a, 1), 0);
	CHECK_EQ(mprotect(a, 3 * PG, PROT_NONE), 0);
	CHECK_EQ(touch(a + 2 * PG, 0), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_ACCERR);
	CHECK_EQ(mprotect(a, 3 * PG, PROT_READ | PROT_WRITE), 0);
	CHECK_EQ(touch(a + 2 * PG, 1), 0);
	CHECK_EQ(a[PG], 5);
	CHECK(mprotect(a + 1, PG, PROT_READ) == -1 && errno == EINVAL);
	CHECK_EQ(munmap(a, 3 * PG), 0);
	/* A kernel address counts as unmapped for the code. */
	CHECK_EQ(touch((char*)0xDD000000, 0), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_MAPERR);
}

static void the_break(void)
{
	char* b0 = sbrk(0);
	CHECK(b0 != (char*)-1);
	char* b1 = sbrk(3 * PG + 10);
	CHECK(b1 == b0);
	memset(b0, 0x11, 3 * PG + 10);
	CHECK_EQ(b0[3 * PG + 9], 0x11);
	CHECK(sbrk(0) == b0 + 3 * PG + 10);
	CHECK(sbrk(-(3 * PG + 10)) == b0 + 3 * PG + 10);
	CHECK(sbrk(0) == b0);
	/* The page above the new break is gone. */
	char* top = (char*)(((uintptr_t)b0 + PG - 1) & ~(uintptr_t)(PG - 1));
	CHECK_EQ(touch(top + PG, 0), SIGSEGV);
}

static void cow_across_fork(void)
{
	int* a = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int* s = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED && s != MAP_FAILED);
	*a = 1;
	*s = 1;
	pid_t pid = fork();
	if (pid == 0) {
		int ok = *a == 1 && *s == 1;
		*a = 2;
		*s = 2;
		_exit(ok ? 0 : 1);
	}
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(*a, 1);
	CHECK_EQ(*s, 2);
	*a = 3;
	CHECK_EQ(*a, 3);
	munmap(a, PG);
	munmap(s, PG);
}

static void file_mappings(void)
{
	int fd = open("/tmp/mm.data", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	char buf[2 * 4096];
	for (int i = 0; i < (int)sizeof(buf); i++)
		buf[i] = 'a' + i % 26;
	CHECK_EQ(write(fd, buf, sizeof(buf)), sizeof(buf));
	char* s = mmap(0, 3 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	char* p = mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(s != MAP_FAILED && p != MAP_FAILED);
	CHECK(!memcmp(s, buf, sizeof(buf)));
	CHECK_EQ(p[PG + 3], buf[PG + 3]);
	s[PG + 4] = '!';
	CHECK_EQ(p[PG + 4], '!');      /* not yet copied: still the cache page */
	p[PG + 3] = '#';                /* now a private copy */
	CHECK_EQ(p[PG + 3], '#');
	CHECK_EQ(s[PG + 3], buf[PG + 3]);
	s[PG + 5] = '?';
	CHECK_EQ(p[PG + 5], buf[PG + 5]);
	CHECK_EQ(msync(s, 2 * PG, MS_SYNC), 0);
	char c = 0;
	CHECK_EQ(pread(fd, &c, 1, PG + 4), 1);
	CHECK_EQ(c, '!');
	/* Past the end of the file. */
	CHECK_EQ(touch(s + 2 * PG, 0), SIGBUS);
	CHECK_EQ(fault_code, BUS_ADRERR);
	/* A shared writable mapping needs a writable descriptor. */
	int ro = open("/tmp/mm.data", O_RDONLY);
	CHECK(mmap(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0) == MAP_FAILED && errno == EACCES);
	char* r = mmap(0, PG, PROT_READ, MAP_SHARED, ro, 0);
	CHECK(r != MAP_FAILED && r[0] == 'a');
	close(ro);
	close(fd);
	/* The mapping outlives the descriptor. */
	CHECK_EQ(s[1], 'b');
	munmap(s, 3 * PG);
	munmap(p, 2 * PG);
	munmap(r, PG);
	unlink("/tmp/mm.data");
}

static void remap_and_residency(void)
{
	char* a = mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED);
	a[PG + 1] = 9;
	unsigned char vec[4] = { 7, 7, 7, 7 };
	CHECK_EQ(mincore(a, 2 * PG, vec), 0);
	CHECK_EQ(vec[0], 0);
	CHECK_EQ(vec[1], 1);
	char* b = mremap(a, 2 * PG, 64 * PG, MREMAP_MAYMOVE);
	CHECK(b != MAP_FAILED);
	CHECK_EQ(b[PG + 1], 9);
	b[63 * PG] = 4;
	CHECK_EQ(madvise(b, 64 * PG, MADV_DONTNEED), 0);
	CHECK_EQ(b[PG + 1], 0);
	CHECK_EQ(b[63 * PG], 0);
	CHECK(madvise(b, PG, 5) == -1 && errno == EINVAL);
	/* A hole of our own: the page after the area may hold another mapping. */
	CHECK_EQ(munmap(b + 63 * PG, PG), 0);
	CHECK(mincore(b + 63 * PG, PG, vec) == -1 && errno == ENOMEM);
	CHECK_EQ(munmap(b, 63 * PG), 0);
}

/* The stack grows on demand, a page at a time, far below its first page. */
static int deep(int n)
{
	volatile char pad[2048];
	pad[0] = (char)n;
	pad[2047] = (char)n;
	return n ? deep(n - 1) + pad[0] - pad[2047] : 0;
}

static void unhandled_fault_kills(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGSEGV, SIG_DFL);
		volatile int* volatile bad = (int*)16;
		*bad = 1;
		_exit(0);
	}
	int st = 0;
	CHECK(waitpid(pid, &st, 0) == pid);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
}

int main(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigaction(SIGSEGV, &sa, 0);
	sigaction(SIGBUS, &sa, 0);
	anonymous_and_unmapped();
	protection_faults();
	the_break();
	cow_across_fork();
	file_mappings();
	remap_and_residency();
	CHECK_EQ(deep(256), 0);
	unhandled_fault_kills();
	if (failures)
		printf("%d checks failed\n", failures);
	return failures ? 1 : 0;
}
