/* Core dumps from user space: a faulting child's ELF core file (header,
 * status and process notes, the aux vector, memory equal to the child's),
 * core_pattern tokens and core_uses_pid, RLIMIT_CORE, the cases that write
 * nothing (non-dumpable, set-id and unreadable programs, files that are not
 * ours or have two links), the pipe helper and its recursion guard, and a
 * three-thread process. */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

#define DIR_ "/coretest"
enum { BUF_PAGES = 2, BUF_SIZE = BUF_PAGES * 4096 };

static unsigned char* buf;   /* written by the children, known to the parent */
static volatile int* shared; /* tids of the thread test */

static int put(const char* name, const char* text)
{
	char path[128];
	snprintf(path, sizeof(path), "/proc/sys/%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = write(fd, text, strlen(text));
	close(fd);
	return n < 0 ? -1 : 0;
}

static void fill(unsigned char* p)
{
	for (int i = 0; i < BUF_SIZE; i++)
		p[i] = (unsigned char)(i * 7 + 3);
}

__attribute__((noreturn)) static void crash(void)
{
	static int* volatile bad = (int*)16;
	*bad = 1;
	_exit(99);
}

/* The C library's setrlimit goes through prlimit64, a call this system
 * does not have: the classic call takes the same 32-bit record. */
static void set_core_limit(unsigned long limit)
{
	unsigned long rl[2] = { limit, limit };
	if (syscall(SYS_setrlimit, RLIMIT_CORE, rl))
		printf("setrlimit: %d\n", errno);
}

/* Runs body in a child with the given core limit; its wait status. */
static int run_child(rlim_t limit, void (*body)(void), pid_t* pid_out)
{
	pid_t pid = fork();
	if (pid == 0) {
		set_core_limit(limit);
		body();
		crash();
	}
	int st = 0;
	CHECK(waitpid(pid, &st, 0) == pid);
	if (pid_out)
		*pid_out = pid;
	return st;
}

static void body_fill(void) { fill(buf); }

/* A control word the dump must show in both floating-point notes. */
enum { TEST_FPU_CW = 0x0272 };
static void body_fill_fpu(void)
{
	fill(buf);
	unsigned short cw = TEST_FPU_CW;
	__asm__ volatile("fninit; fldcw %0; fld1; fldpi" : : "m"(cw));
}

static void body_nodump(void) { fill(buf); prctl(PR_SET_DUMPABLE, 0); }

struct core {
	unsigned char* data;
	long size;
	Elf32_Ehdr* eh;
	Elf32_Phdr* ph;
	/* The notes in file order. */
	int nnotes;
	struct { unsigned type; const char* name; unsigned char* desc; unsigned descsz; } notes[16];
};

static int core_load(const char* path, struct core* c)
{
	memset(c, 0, sizeof(*c));
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	struct stat st;
	fstat(fd, &st);
	c->size = st.st_size;
	c->data = malloc(c->size + 1);
	long got = 0;
	while (got < c->size) {
		long n = read(fd, c->data + got, c->size - got);
		if (n <= 0)
			break;
		got += n;
	}
	close(fd);
	if (got != c->size || c->size < (long)sizeof(Elf32_Ehdr))
		return -1;
	c->eh = (Elf32_Ehdr*)c->data;
	if (c->eh->e_phoff + c->eh->e_phnum * 32 > (unsigned long)c->size)
		return -1;
	c->ph = (Elf32_Phdr*)(c->data + c->eh->e_phoff);
	Elf32_Phdr* n = &c->ph[0];
	if (n->p_type != PT_NOTE || n->p_offset + n->p_filesz > (unsigned long)c->size)
		return -1;
	unsigned off = n->p_offset, end = n->p_offset + n->p_filesz;
	while (off + 12 <= end && c->nnotes < 16) {
		unsigned* h = (unsigned*)(c->data + off);
		unsigned namesz = h[0], descsz = h[1];
		c->notes[c->nnotes].type = h[2];
		c->notes[c->nnotes].name = (const char*)(c->data + off + 12);
		c->notes[c->nnotes].desc = c->data + off + 12 + ((namesz + 3) & ~3u);
		c->notes[c->nnotes].descsz = descsz;
		c->nnotes++;
		off += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
	}
	return off == end ? 0 : -1;
}

static int32_t word(const unsigned char* p, int off) { int32_t v; memcpy(&v, p + off, 4); return v; }

/* The checks every complete dump of one faulting single thread passes. */
static void check_core(struct core* c, pid_t tid, pid_t pid, int check_buf)
{
	static const unsigned char ident[] = { 0x7f, 'E', 'L', 'F', 1, 1, 1, 0 };
	CHECK(!memcmp(c->eh->e_ident, ident, sizeof(ident)));
	CHECK(c->eh->e_type == ET_CORE && c->eh->e_machine == EM_386 && c->eh->e_version == 1);
	CHECK(c->eh->e_phoff == 52 && c->eh->e_ehsize == 52 && c->eh->e_phentsize == 32 && c->eh->e_entry == 0);
	CHECK(c->ph[0].p_offset == 52 + 32u * c->eh->e_phnum);
	CHECK(c->nnotes >= 3);
	CHECK(c->notes[0].type == NT_PRSTATUS && !strcmp(c->notes[0].name, "CORE") && c->notes[0].descsz == 144);
	CHECK(word(c->notes[0].desc, 0) == SIGSEGV);
	CHECK((word(c->notes[0].desc, 12) & 0xffff) == SIGSEGV);
	CHECK(word(c->notes[0].desc, 24) == tid);
	CHECK(word(c->notes[0].desc, 28) == getpid());
	CHECK(c->notes[1].type == NT_PRPSINFO && c->notes[1].descsz == 124);
	CHECK(!strcmp((const char*)c->notes[1].desc + 28, "l_core"));
	CHECK(word(c->notes[1].desc, 12) == pid);
	CHECK(!strncmp((const char*)c->notes[1].desc + 44, "/tests/l_core", 13));
	CHECK(c->notes[2].type == NT_AUXV && c->notes[2].descsz % 8 == 0 && c->notes[2].descsz >= 16);
	if (c->notes[2].type == NT_AUXV) {
		unsigned n = c->notes[2].descsz / 4;
		int pagesz = 0;
		for (unsigned i = 0; i + 1 < n; i += 2)
			if (word(c->notes[2].desc, i * 4) == AT_PAGESZ)
				pagesz = word(c->notes[2].desc, i * 4 + 4);
		CHECK(pagesz == 4096);
		/* The vDSO at its fixed address is the last area, dumped whole. */
		unsigned long vdso = 0;
		for (unsigned i = 0; i + 1 < n; i += 2)
			if (word(c->notes[2].desc, i * 4) == AT_SYSINFO_EHDR)
				vdso = (unsigned long)word(c->notes[2].desc, i * 4 + 4);
		Elf32_Phdr* last = &c->ph[c->eh->e_phnum - 1];
		CHECK(vdso && last->p_vaddr == vdso && last->p_filesz == 4096 && last->p_memsz == 4096);
		CHECK(last->p_flags == (PF_R | PF_X));
		if (vdso && last->p_offset + 4 <= (unsigned long)c->size)
			CHECK(!memcmp(c->data + last->p_offset, "\x7f" "ELF", 4));
		CHECK(word(c->notes[2].desc, (n - 2) * 4) == AT_NULL);
	}
	unsigned long prev = 0, data = 0;
	int found = 0;
	for (int i = 1; i < c->eh->e_phnum; i++) {
		Elf32_Phdr* p = &c->ph[i];
		CHECK(p->p_type == PT_LOAD && p->p_align == 4096 && p->p_filesz <= p->p_memsz);
		CHECK(p->p_vaddr >= prev);
		prev = p->p_vaddr;
		if (i == 1)
			data = p->p_offset;
		CHECK(p->p_offset == data);
		data += p->p_filesz;
		/* Default filter: shared anonymous memory whole, the program's
		 * unwritten text (a private file mapping) not at all. */
		if (p->p_vaddr == (uintptr_t)shared)
			CHECK(p->p_filesz == 4096 && p->p_memsz == 4096);
		if (p->p_vaddr <= (uintptr_t)check_core && (uintptr_t)check_core < p->p_vaddr + p->p_memsz)
			CHECK(p->p_filesz == 0 && (p->p_flags & PF_X));
		if (p->p_vaddr == (uintptr_t)buf) {
			found = 1;
			CHECK(p->p_memsz == BUF_SIZE && p->p_flags == (PF_R | PF_W));
			if (check_buf) {
				CHECK(p->p_filesz == BUF_SIZE && p->p_offset + BUF_SIZE <= (unsigned long)c->size);
				unsigned char want[BUF_SIZE];
				fill(want);
				if (p->p_offset + BUF_SIZE <= (unsigned long)c->size)
					CHECK(!memcmp(c->data + p->p_offset, want, BUF_SIZE));
			}
		}
	}
	CHECK(found);
	CHECK(c->ph[1].p_offset % 4096 == 0 && c->ph[1].p_offset >= c->ph[0].p_offset + c->ph[0].p_filesz);
}

static int exists(const char* p) { struct stat st; return stat(p, &st) == 0; }

/* The register-set notes after the process-wide ones: floating point
 * (legacy and, with FXSR, extended) and the TLS descriptors. */
static void check_regset_notes(struct core* c)
{
	int fp = -1, xfp = -1, tls = -1;
	for (int i = 3; i < c->nnotes; i++) {
		if (c->notes[i].type == NT_PRSTATUS)
			break;
		if (c->notes[i].type == NT_FPREGSET)
			fp = i;
		if (c->notes[i].type == NT_PRXFPREG)
			xfp = i;
		if (c->notes[i].type == 0x200)
			tls = i;
	}
	CHECK(fp == 3 && !strcmp(c->notes[fp].name, "CORE") && c->notes[fp].descsz == 108);
	if (fp > 0)
		CHECK((word(c->notes[fp].desc, 0) & 0xffff) == TEST_FPU_CW);
	CHECK(word(c->notes[0].desc, 140) == 1);
	if (xfp > 0) {
		CHECK(xfp == fp + 1 && !strcmp(c->notes[xfp].name, "ZUVEX") && c->notes[xfp].descsz == 512);
		CHECK((word(c->notes[xfp].desc, 0) & 0xffff) == TEST_FPU_CW);
	}
	/* The C library sets up its thread pointer with a TLS descriptor. */
	CHECK(tls > fp && !strcmp(c->notes[tls].name, "ZUVEX") && c->notes[tls].descsz == 48);
	if (tls > 0) {
		int used = 0;
		for (int k = 0; k < 3; k++) {
			CHECK(word(c->notes[tls].desc, 16 * k) == 6 + k);
			used += word(c->notes[tls].desc, 16 * k + 4) != 0;
		}
		CHECK(used >= 1);
	}
}

static void test_basic(void)
{
	put("kernel/core_pattern", "core");
	put("kernel/core_uses_pid", "0");
	unlink("core");
	pid_t pid;
	int st = run_child(RLIM_INFINITY, body_fill_fpu, &pid);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV && WCOREDUMP(st));
	struct core c;
	CHECK(core_load("core", &c) == 0);
	if (c.eh) {
		check_core(&c, pid, pid, 1);
		check_regset_notes(&c);
	}
	struct stat s;
	CHECK(stat("core", &s) == 0 && (s.st_mode & 0777) == 0600 && s.st_uid == 0);
	free(c.data);
	unlink("core");

	/* core_uses_pid appends the pid; a pattern with %p gets nothing. */
	put("kernel/core_uses_pid", "1");
	st = run_child(RLIM_INFINITY, body_fill, &pid);
	char name[128];
	snprintf(name, sizeof(name), "core.%d", pid);
	CHECK(WCOREDUMP(st) && exists(name) && !exists("core"));
	unlink(name);
	put("kernel/core_pattern", "c-%e-%p-%s-%%-%c-%z%");
	st = run_child(1000000, body_fill, &pid);
	snprintf(name, sizeof(name), "c-l_core-%d-11-%%-1000000-", pid);
	CHECK(WCOREDUMP(st) && exists(name));
	unlink(name);
	put("kernel/core_pattern", "core");
	put("kernel/core_uses_pid", "0");
}

/* A process named "../escaped" with the pattern "%e" was dumped to
 * /escaped, outside the directory it ran in: its '/' is shown as '!'. */
static void body_slash_name(void) { fill(buf); prctl(PR_SET_NAME, "../escaped"); }

static void core_name_with_a_slash_stays_in_place(void)
{
	put("kernel/core_pattern", "%e");
	put("kernel/core_uses_pid", "0");
	unlink("/escaped");
	int st = run_child(RLIM_INFINITY, body_slash_name, 0);
	CHECK(WCOREDUMP(st) && exists(DIR_ "/..!escaped") && !exists("/escaped"));
	unlink(DIR_ "/..!escaped");
	unlink("/escaped");
	put("kernel/core_pattern", "core");
}

static void test_limits(void)
{
	static const struct { rlim_t limit; int file; } cases[] = {
		{ 0, 0 }, { 4095, 0 }, { 8192, 1 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unlink("core");
		int st = run_child(cases[i].limit, body_fill, 0);
		CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
		CHECK(!!WCOREDUMP(st) == cases[i].file);
		CHECK(exists("core") == cases[i].file);
		if (cases[i].file) {
			/* A prefix: headers and notes whole, memory cut at the limit. */
			struct core c;
			core_load("core", &c);
			CHECK(c.eh && c.nnotes >= 3 && c.notes[0].type == NT_PRSTATUS);
			CHECK(c.eh && c.size < (long)(c.ph[1].p_offset + BUF_SIZE + 4096));
			unsigned long pages = 0;
			for (long o = c.eh ? c.ph[1].p_offset : c.size; o + 4096 <= c.size; o += 4096) {
				int nz = 0;
				for (int k = 0; k < 4096 && !nz; k++)
					nz = c.data[o + k] != 0;
				pages += nz;
			}
			CHECK(pages <= 1);
			free(c.data);
		}
	}
	unlink("core");
}

/* Files the dump must not touch, and a non-dumpable process. */
static void test_refusals(void)
{
	unlink("core");
	int st = run_child(RLIM_INFINITY, body_nodump, 0);
	CHECK(WTERMSIG(st) == SIGSEGV && !WCOREDUMP(st) && !exists("core"));

	for (int k = 0; k < 2; k++) {
		unlink("core");
		unlink("core.link");
		int fd = open("core", O_CREAT | O_WRONLY, 0644);
		write(fd, "x", 1);
		close(fd);
		if (k == 0)
			CHECK(chown("core", 1000, 1000) == 0);
		else
			CHECK(link("core", "core.link") == 0);
		st = run_child(RLIM_INFINITY, body_fill, 0);
		struct stat s;
		CHECK(WTERMSIG(st) == SIGSEGV && !WCOREDUMP(st));
		CHECK(stat("core", &s) == 0 && s.st_size == 1);
	}
	unlink("core");
	unlink("core.link");
}

static int copy_self(const char* to, int mode)
{
	int in = open("/tests/l_core", O_RDONLY), out = open(to, O_CREAT | O_TRUNC | O_WRONLY, 0700);
	if (in < 0 || out < 0)
		return -1;
	char b[4096];
	long n;
	while ((n = read(in, b, sizeof(b))) > 0)
		write(out, b, n);
	close(in);
	close(out);
	return chmod(to, mode);
}

/* Runs prog --crash as uid 1000 in DIR_/u; its wait status. */
static int run_as_user(const char* prog)
{
	pid_t pid = fork();
	if (pid == 0) {
		set_core_limit(RLIM_INFINITY);
		if (chdir(DIR_ "/u") || setgid(1000) || setuid(1000))
			_exit(98);
		execl(prog, prog, "--crash", (char*)0);
		_exit(97);
	}
	int st = 0;
	CHECK(waitpid(pid, &st, 0) == pid);
	return st;
}

static void test_setid(void)
{
	mkdir(DIR_ "/u", 0777);
	chmod(DIR_ "/u", 0777);
	CHECK(copy_self(DIR_ "/suid", 04755) == 0);
	CHECK(copy_self(DIR_ "/xonly", 0711) == 0);
	unlink(DIR_ "/u/core");

	/* A plain program of the user dumps into the user's own file. */
	int st = run_as_user("/tests/l_core");
	struct stat s;
	CHECK(WTERMSIG(st) == SIGSEGV && WCOREDUMP(st));
	CHECK(stat(DIR_ "/u/core", &s) == 0 && s.st_uid == 1000);
	unlink(DIR_ "/u/core");

	static const struct { const char* prog; const char* dumpable; int dumps; } cases[] = {
		{ DIR_ "/suid", "0", 0 },
		{ DIR_ "/xonly", "0", 0 },
		{ DIR_ "/suid", "2", 1 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		put("fs/suid_dumpable", cases[i].dumpable);
		st = run_as_user(cases[i].prog);
		CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
		CHECK(!!WCOREDUMP(st) == cases[i].dumps);
		CHECK(exists(DIR_ "/u/core") == cases[i].dumps);
	}
	/* Mode 2 wrote a new file of root's; an existing one blocks it. */
	CHECK(stat(DIR_ "/u/core", &s) == 0 && s.st_uid == 0 && (s.st_mode & 0777) == 0600);
	truncate(DIR_ "/u/core", 0);
	st = run_as_user(DIR_ "/suid");
	CHECK(WTERMSIG(st) == SIGSEGV && !WCOREDUMP(st));
	CHECK(stat(DIR_ "/u/core", &s) == 0 && s.st_size == 0);
	put("fs/suid_dumpable", "0");
	unlink(DIR_ "/u/core");
}

/* The pipe helper: copies its input to a file named after its arguments. */
static int helper_main(char** argv)
{
	char tmp[128], name[128];
	snprintf(tmp, sizeof(tmp), DIR_ "/piped.tmp");
	snprintf(name, sizeof(name), DIR_ "/piped.%s.%s", argv[2], argv[3]);
	int out = open(tmp, O_CREAT | O_TRUNC | O_WRONLY, 0600);
	char b[4096];
	long n;
	while ((n = read(0, b, sizeof(b))) > 0)
		write(out, b, n);
	close(out);
	rename(tmp, name);
	return 0;
}

static void test_pipe(void)
{
	CHECK(copy_self(DIR_ "/corehelper", 0755) == 0);
	put("kernel/core_pattern", "|" DIR_ "/corehelper --helper %p %e");
	pid_t pid;
	/* RLIMIT_CORE does not apply to a helper. */
	int st = run_child(0, body_fill, &pid);
	CHECK(WTERMSIG(st) == SIGSEGV && WCOREDUMP(st));
	char name[128];
	snprintf(name, sizeof(name), DIR_ "/piped.%d.l_core", pid);
	for (int i = 0; i < 500 && !exists(name); i++)
		usleep(10000);
	struct core c;
	CHECK(core_load(name, &c) == 0);
	if (c.eh)
		check_core(&c, pid, pid, 1);
	free(c.data);
	unlink(name);

	/* A helper with the dying program's own name would dump itself. */
	put("kernel/core_pattern", "|/tests/l_core --helper %p %e");
	st = run_child(RLIM_INFINITY, body_fill, &pid);
	CHECK(WTERMSIG(st) == SIGSEGV && !WCOREDUMP(st));
	put("kernel/core_pattern", "core");
}

/* Threads: the faulting one's status first, one status note each. */
static int sleeper(void* arg)
{
	(void)arg;
	shared[1] = syscall(SYS_gettid);
	for (;;)
		syscall(SYS_sched_yield);
	return 0;
}

static int faulter(void* arg)
{
	(void)arg;
	while (!shared[1])
		syscall(SYS_sched_yield);
	shared[2] = syscall(SYS_gettid);
	crash();
}

static void body_threads(void)
{
	fill(buf);
	shared[0] = syscall(SYS_gettid);
	const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
	static char stacks[2][16384] __attribute__((aligned(16)));
	if (clone(sleeper, stacks[0] + sizeof(stacks[0]), flags, 0) < 0 ||
	    clone(faulter, stacks[1] + sizeof(stacks[1]), flags, 0) < 0)
		_exit(96);
	for (;;)
		syscall(SYS_sched_yield);
}

/* A process sharing the address space without being a thread of it is
 * stopped and dumped with the faulting one, and dies too. */
static int vm_sharer(void* arg)
{
	(void)arg;
	shared[3] = syscall(SYS_gettid);
	for (;;)
		syscall(SYS_sched_yield);
	return 0;
}

static void body_vm_sharer(void)
{
	fill(buf);
	static char stack[16384] __attribute__((aligned(16)));
	if (clone(vm_sharer, stack + sizeof(stack), CLONE_VM | SIGCHLD, 0) < 0)
		_exit(95);
	while (!shared[3])
		syscall(SYS_sched_yield);
}

static void test_vm_sharer(void)
{
	unlink("core");
	memset((void*)shared, 0, 16);
	pid_t pid;
	int st = run_child(RLIM_INFINITY, body_vm_sharer, &pid);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV && WCOREDUMP(st));
	struct core c;
	CHECK(core_load("core", &c) == 0);
	if (c.eh) {
		check_core(&c, pid, pid, 1);
		int sharer_notes = 0, status_notes = 0;
		for (int i = 0; i < c.nnotes; i++) {
			if (c.notes[i].type != NT_PRSTATUS)
				continue;
			status_notes++;
			sharer_notes += word(c.notes[i].desc, 24) == shared[3];
		}
		CHECK(status_notes == 2 && sharer_notes == 1);
	}
	free(c.data);
	int gone = 0;
	for (int i = 0; i < 500 && !gone; i++) {
		gone = kill(shared[3], 0) < 0 && errno == ESRCH;
		if (!gone)
			usleep(10000);
	}
	CHECK(gone);
	unlink("core");
}

/* The filter (/proc/<pid>/coredump_filter, bits 0-6 of the table): which
 * areas go into the dump. */
static const char* filter_text;
static void body_filter(void)
{
	fill(buf);
	int fd = open("/proc/self/coredump_filter", O_WRONLY);
	if (fd < 0 || write(fd, filter_text, strlen(filter_text)) != (long)strlen(filter_text))
		_exit(94);
	close(fd);
}

static void test_filter(void)
{
	static const struct {
		const char* filter;
		unsigned long text_bytes;   /* of the program's first area (its ELF header) */
		unsigned long buf_bytes;    /* of the private anonymous buffer */
	} cases[] = {
		{ "0x1", 0, BUF_SIZE },      /* anonymous private only */
		{ "0x4", 1, 0 },             /* private file-backed whole (1: the whole area) */
		{ "0x10", 4096, 0 },         /* ELF headers: the first page */
		{ "0x0", 0, 0 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unlink("core");
		filter_text = cases[i].filter;
		int st = run_child(RLIM_INFINITY, body_filter, 0);
		CHECK(WIFSIGNALED(st) && WCOREDUMP(st));
		struct core c;
		CHECK(core_load("core", &c) == 0);
		if (!c.eh)
			continue;
		int seen_text = 0, seen_buf = 0;
		for (int k = 1; k < c.eh->e_phnum; k++) {
			Elf32_Phdr* p = &c.ph[k];
			if (p->p_vaddr == 0x08048000) {
				seen_text = 1;
				unsigned long want = cases[i].text_bytes == 1 ? p->p_memsz : cases[i].text_bytes;
				if (p->p_filesz != want)
					printf("filter %s: text %#x bytes\n", cases[i].filter, p->p_filesz);
				CHECK(p->p_filesz == want);
				if (want == 4096)
					CHECK(!memcmp(c.data + p->p_offset, "\x7f" "ELF", 4));
			}
			if (p->p_vaddr == (uintptr_t)buf) {
				seen_buf = 1;
				CHECK(p->p_filesz == cases[i].buf_bytes);
			}
		}
		CHECK(seen_text && seen_buf);
		free(c.data);
	}
	unlink("core");
}

static void test_threads(void)
{
	unlink("core");
	memset((void*)shared, 0, 16);
	pid_t pid;
	int st = run_child(RLIM_INFINITY, body_threads, &pid);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV && WCOREDUMP(st));
	CHECK(shared[0] == pid && shared[1] && shared[2]);
	struct core c;
	CHECK(core_load("core", &c) == 0);
	if (!c.eh)
		return;
	check_core(&c, shared[2], pid, 1);
	int status_notes = 0, seen_leader = 0, seen_sleeper = 0;
	for (int i = 0; i < c.nnotes; i++) {
		if (c.notes[i].type != NT_PRSTATUS)
			continue;
		status_notes++;
		int tid = word(c.notes[i].desc, 24);
		seen_leader += tid == shared[0];
		seen_sleeper += tid == shared[1];
	}
	CHECK(status_notes == 3 && seen_leader == 1 && seen_sleeper == 1);
	CHECK(c.notes[1].type == NT_PRPSINFO && c.notes[2].type == NT_AUXV);
	free(c.data);
	unlink("core");
}

int main(int argc, char** argv)
{
	if (argc > 1 && !strcmp(argv[1], "--crash"))
		crash();
	if (argc > 3 && !strcmp(argv[1], "--helper"))
		return helper_main(argv);
	setvbuf(stdout, 0, _IONBF, 0);
	mkdir("/proc", 0755);
	mount("proc", "/proc", "proc", 0, 0);
	if (argc > 2 && !strcmp(argv[1], "--expect-filter")) {
		/* Booted with coredump_filter=: the first process's filter. */
		char text[32] = { 0 };
		int fd = open("/proc/self/coredump_filter", O_RDONLY);
		CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
		close(fd);
		text[strcspn(text, "\n")] = 0;
		if (strcmp(text, argv[2]))
			printf("coredump_filter %s, expected %s\n", text, argv[2]);
		CHECK(!strcmp(text, argv[2]));
		printf("l_core: %d failures\n", failures);
		return failures != 0;
	}
	mkdir(DIR_, 0755);
	if (chdir(DIR_)) {
		printf("FAIL chdir\n");
		return 1;
	}
	buf = mmap(0, BUF_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	shared = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(buf != MAP_FAILED && shared != MAP_FAILED);
	test_basic();
	core_name_with_a_slash_stays_in_place();
	test_limits();
	test_refusals();
	test_setid();
	test_pipe();
	test_threads();
	test_vm_sharer();
	test_filter();
	printf("l_core: %d failures\n", failures);
	return failures != 0;
}
