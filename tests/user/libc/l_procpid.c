/* The rows of /proc/<pid> beyond stat/status/maps, checked against what
 * this process knows: its arguments, environment, auxiliary vector and
 * executable; a thread's task/<tid> directory; smaps against maps;
 * pagemap's present bits; clear_refs; the small files that can be
 * written; ownership and permission rules; and the directories of reaped
 * tasks and closed descriptors being gone. */
#define _GNU_SOURCE
/* Makes off_t 64 bits wide, which the page table reads need for an offset of 1 << 40, and the mem
   reads for addresses above 2 GiB. It has to stand before the first C library header. */
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

/* The exit status of main rests on this count. A forked child that runs checks sets its own copy
   to 0 first and passes its result back as an exit code, since the parent never sees the child's
   count. */
static int failures;
#include "../check.h"

/* The descriptor number agreed between the two runs of this program: the first run parks its mem
   descriptor here, and check_small_files uses and closes it after the exec. */
enum { MEM_BEFORE_EXEC = 9 };
/* Five strings, so the second run sees argc == 5 and does not exec again. The space and the empty
   string show that cmdline separates by NUL alone. */
static const char* const ARGS[] = { "l_procpid", "alpha", "beta gamma", "", "last", NULL };
static const char* const ENVS[] = { "ZV_A=1", "ZV_B=two words", NULL };

/* Returns the bytes read, with a NUL added after them, or -errno if the open or the very first
   read fails; buf is then not terminated. At most size - 1 bytes are taken, and an error after
   some data returns the data. */
static int slurp(const char* path, char* buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	/* Reads until end of file, because a proc file may hand out its text in several short reads. */
	while (n < size - 1 && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	if (r < 0 && n == 0)
		n = -errno;
	close(fd);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

/* Hands the text over in a single write and returns the count accepted or -errno. A trailing
   newline counts, so "15\n" gives 3. */
static int write_text(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int r = write(fd, text, strlen(text));
	if (r < 0)
		r = -errno;
	close(fd);
	return r;
}

/* The NUL-separated strings of a vector as one block. */
static int join(const char* const* v, char* out)
{
	int n = 0;
	for (int i = 0; v[i]; i++) {
		strcpy(out + n, v[i]);
		/* Counts the terminator too, so an empty string still takes one byte. ARGS comes to 10 + 6
		   + 11 + 1 + 5 = 33 bytes. */
		n += strlen(v[i]) + 1;
	}
	return n;
}

static void check_args_env_auxv_exe(void)
{
	char buf[8192], want[512];
	int n = slurp("/proc/self/cmdline", buf, sizeof(buf));
	int wn = join(ARGS, want);
	/* The block has NULs inside it, so length and bytes are compared instead of using strcmp. */
	CHECK(n == wn && !memcmp(buf, want, wn));
	n = slurp("/proc/self/environ", buf, sizeof(buf));
	wn = join(ENVS, want);
	CHECK(n == wn && !memcmp(buf, want, wn));

	/* The saved vector: pairs up to AT_NULL, agreeing with the C library's. */
	unsigned long av[128];
	n = slurp("/proc/self/auxv", (char*)av, sizeof(av));
	CHECK(n > 0 && n % (2 * sizeof(long)) == 0);
	/* Both flags start at 0, so an entry missing from the vector fails just as a wrong value does. */
	int pairs = n / (2 * sizeof(long)), seen_pagesz = 0, seen_entry = 0;
	CHECK(pairs > 0 && av[2 * (pairs - 1)] == AT_NULL);
	for (int i = 0; i < pairs; i++) {
		unsigned long type = av[2 * i], val = av[2 * i + 1];
		if (type == AT_PAGESZ)
			seen_pagesz = val == 4096;
		if (type == AT_ENTRY)
			seen_entry = val == getauxval(AT_ENTRY);
		if (type == AT_UID)
			CHECK(val == getuid());
	}
	CHECK(seen_pagesz && seen_entry);

	/* readlink adds no terminator; one byte is held back for it. */
	n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK(!strcmp(buf, "/tests/l_procpid"));
	struct stat a, b;
	CHECK(stat("/proc/self/exe", &a) == 0 && stat("/tests/l_procpid", &b) == 0 && a.st_ino == b.st_ino);
}

/* The names a directory lists, in order, without "." and "..". */
static int list_dir(const char* path, char names[][24], int max)
{
	DIR* d = opendir(path);
	if (!d)
		return -errno;
	/* Counts the names stored, so the result stops at max, and longer names are cut to 23
	   characters. Callers that compare the count pass a max above the number they expect. */
	int n = 0;
	struct dirent* e;
	while ((e = readdir(d)))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && n < max)
			snprintf(names[n++], 24, "%.23s", e->d_name);
	closedir(d);
	return n;
}

/* Order matters: check_tables compares the listing with this table position by position. It has 30
   names, the same number that reaped_child_stat_still_opens expects for its child's directory. */
static const char* const PROCESS_ROWS[] = { "task", "fd", "fdinfo", "net", "environ", "auxv", "status",
	"personality", "limits", "syscall", "cmdline", "stat", "statm", "maps", "mem", "cwd", "root", "exe", "mounts",
	"mountinfo", "mountstats", "clear_refs", "smaps", "pagemap", "attr", "wchan", "cgroup", "oom_score", "oom_adj",
	"coredump_filter", NULL };
/* Rows a thread's own directory lacks. check_tables subtracts their number as a plain 4, so the
   two must change together. */
static const char* const PROCESS_ONLY[] = { "task", "net", "mountstats", "coredump_filter", NULL };

static int in(const char* const* v, const char* s)
{
	for (int i = 0; v[i]; i++)
		if (!strcmp(v[i], s))
			return 1;
	return 0;
}

static void check_tables(void)
{
	char names[64][24];
	int n = list_dir("/proc/self", names, 64);
	int rows = 0;
	while (PROCESS_ROWS[rows])
		rows++;
	CHECK(n == rows);
	for (int i = 0; i < n && i < rows; i++)
		CHECK(!strcmp(names[i], PROCESS_ROWS[i]));
	char path[64];
	/* The first thread's id equals the process id, so this directory exists without starting a
	   thread. */
	snprintf(path, sizeof(path), "/proc/self/task/%d", getpid());
	n = list_dir(path, names, 64);
	CHECK(n == rows - 4);
	/* k moves only for rows a thread has: "task" is skipped at i = 0, so "fd" at i = 1 is compared
	   with names[0]. */
	for (int i = 0, k = 0; PROCESS_ROWS[i] && k < n; i++)
		if (!in(PROCESS_ONLY, PROCESS_ROWS[i]))
			CHECK(!strcmp(names[k++], PROCESS_ROWS[i]));
	n = list_dir("/proc/self/attr", names, 64);
	CHECK(n == 6);
	/* Listed inode numbers are those of the entries themselves. */
	DIR* d = opendir("/proc/self");
	CHECK(d != NULL);
	struct dirent* e;
	int same = 0, entries = 0;
	while (d && (e = readdir(d))) {
		char p[96];
		struct stat est;
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		snprintf(p, sizeof(p), "/proc/self/%.80s", e->d_name);
		entries++;
		/* lstat gives the inode of the entry itself; stat would follow exe, cwd and root to their
		   targets. */
		same += lstat(p, &est) == 0 && est.st_ino == e->d_ino;
	}
	if (d)
		closedir(d);
	CHECK(entries == rows && same == rows);
	struct stat st;
	/* Two links plus one for each subdirectory: task, fd, fdinfo, net and attr make 7. The
	   thread's directory has no task or net, which leaves 5. */
	CHECK(stat("/proc/self", &st) == 0 && st.st_nlink == 7);
	CHECK(stat(path, &st) == 0 && st.st_nlink == 5);
	/* chmod of anything in a process directory is refused. */
	CHECK(chmod("/proc/self/status", 0600) == -1 && errno == EPERM);
	CHECK(chmod("/proc/self/task", 0700) == -1 && errno == EPERM);
	/* No security module: the attribute files have nothing to say. */
	char buf[64];
	CHECK(slurp("/proc/self/attr/current", buf, sizeof(buf)) == -EINVAL);
}

static void check_small_files(void)
{
	char buf[4096];
	/* limits: a set soft limit, an infinite hard one. */
	unsigned long rl[2] = { 1234, 0xffffffffu };
	CHECK(syscall(SYS_setrlimit, RLIMIT_CORE, rl) == 0);
	CHECK(slurp("/proc/self/limits", buf, sizeof(buf)) > 0);
	char head[100];
	snprintf(head, sizeof(head), "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	CHECK(!strncmp(buf, head, strlen(head)));
	CHECK(strstr(buf, "\nMax core file size        1234                 unlimited            bytes     \n") != NULL);
	CHECK(strstr(buf, "\nMax realtime priority     ") != NULL);
	int lines = 0;
	for (char* c = buf; *c; c++)
		lines += *c == '\n';
	/* One heading and 16 resources. */
	CHECK(lines == 17);

	/* The argument 0xffffffff asks for the current value without changing it; the next call sets a
	   new one and returns the old. */
	int old = personality(0xffffffff);
	CHECK(personality(0x0040000) == old);
	/* Eight hex digits and a newline make 9 bytes. */
	CHECK(slurp("/proc/self/personality", buf, sizeof(buf)) == 9 && !strcmp(buf, "00040000\n"));
	personality(old);

	CHECK(slurp("/proc/self/syscall", buf, sizeof(buf)) > 0 && !strcmp(buf, "running\n"));
	CHECK(slurp("/proc/self/oom_score", buf, sizeof(buf)) > 0 && buf[0] >= '0' && buf[0] <= '9');

	/* oom_adj: -17 disables, -16..15 adjust, anything else is refused. */
	static const struct { const char* text; int result; const char* after; } adj[] = {
		{ "-17", 3, "-17\n" }, { "16", -EINVAL, "-17\n" }, { "-18", -EINVAL, "-17\n" }, { "15\n", 3, "15\n" },
		{ "0x3", 3, "3\n" }, { "abc", -EIO, "3\n" }, { "0", 1, "0\n" },
	};
	/* The rows depend on their order: a refused write must leave the value of the row before, so
	   "16" still reads back as -17. The last row leaves 0, from which
	   forked_child_loses_dumpability later raises the value. */
	for (unsigned i = 0; i < sizeof(adj) / sizeof(adj[0]); i++) {
		int r = write_text("/proc/self/oom_adj", adj[i].text);
		if (r != adj[i].result)
			printf("oom_adj %s: %d\n", adj[i].text, r);
		CHECK(r == adj[i].result);
		CHECK(slurp("/proc/self/oom_adj", buf, sizeof(buf)) > 0 && !strcmp(buf, adj[i].after));
	}
	/* coredump_filter: bits 0-6 of the value. */
	static const struct { const char* text; int result; const char* after; } filt[] = {
		{ "0x13", 4, "00000013\n" }, { "0xff\n", 5, "0000007f\n" }, { "zz", -EINVAL, "0000007f\n" },
		{ "0", 1, "00000000\n" }, { "35", 2, "00000023\n" },
	};
	/* Bits above 6 are dropped, so 0xff reads back as 7f. The last row writes decimal 35, which is
	   0x23, and forked_child_loses_dumpability expects to inherit exactly that value. */
	for (unsigned i = 0; i < sizeof(filt) / sizeof(filt[0]); i++) {
		int r = write_text("/proc/self/coredump_filter", filt[i].text);
		if (r != filt[i].result)
			printf("coredump_filter %s: %d\n", filt[i].text, r);
		CHECK(r == filt[i].result);
		CHECK(slurp("/proc/self/coredump_filter", buf, sizeof(buf)) > 0 && !strcmp(buf, filt[i].after));
	}

	/* mem: this process's own bytes at their address. */
	static const char marker[] = "the bytes at a known address";
	int fd = open("/proc/self/mem", O_RDONLY);
	CHECK(fd >= 0);
	char got[sizeof(marker)] = { 0 };
	/* The size of marker includes its terminator, so got can be compared as a string. */
	CHECK(pread(fd, got, sizeof(got), (off_t)(uintptr_t)marker) == sizeof(got) && !strcmp(got, marker));
	/* Nothing is mapped at address 0, so the read fails instead of returning zeros. */
	CHECK(pread(fd, got, sizeof(got), 0) == -1 && errno == EIO);
	close(fd);
	/* The address is valid in the present image, but the descriptor belongs to the one replaced by
	   the exec, so the same read that just worked must fail here. */
	CHECK(pread(MEM_BEFORE_EXEC, got, sizeof(got), (off_t)(uintptr_t)marker) == -1 && errno == EIO);
	close(MEM_BEFORE_EXEC);
}

/* A thread of this process: its directory, its own stat line. */
static volatile int thread_stop, thread_running;
static int thread_fn(void* arg)
{
	thread_running = 1;
	while (!thread_stop)
		syscall(SYS_sched_yield);
	return 0;
}

static int stat_field(const char* text, int k)
{
	/* Searches for the last parenthesis because the name may itself contain parentheses or spaces. */
	const char* p = strrchr(text, ')');
	if (!p)
		return -9999;
	/* Now at field 3, the state. Each later space moves on one field, so k = 4 takes one step to
	   the parent's id. */
	p += 2;
	for (int i = 3; i < k && p; i++) {
		p = strchr(p, ' ');
		if (p)
			p++;
	}
	return p ? atoi(p) : -9999;
}

static void check_thread(void)
{
	/* Static, so the memory stays valid even if the thread outlives this function. The stack grows
	   down, so clone is given its far end. */
	static char stack[16384] __attribute__((aligned(16)));
	/* CLONE_THREAD requires CLONE_SIGHAND, which in turn requires CLONE_VM. Such a thread cannot
	   be collected with waitpid, so its end is detected below by polling its directory. */
	int tid = clone(thread_fn, stack + sizeof(stack), CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD,
		NULL);
	CHECK(tid > 0);
	if (tid <= 0)
		return;
	for (int i = 0; i < 100000 && !thread_running; i++)
		sched_yield();
	char path[96], buf[4096];
	char names[8][24];
	CHECK(list_dir("/proc/self/task", names, 8) == 2);
	/* Listed one entry per call, each thread comes once. */
	int dfd = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
	CHECK(dfd >= 0);
	/* Room for one record at a time: a record has a 19-byte header and a name, rounded up to 8, so
	   at least 24 bytes, and two need 48. The two dot entries and two threads therefore take at
	   least 4 calls. */
	char dbuf[40];
	int calls = 0, seen_me = 0, seen_tid = 0;
	long got;
	while ((got = syscall(SYS_getdents64, dfd, dbuf, sizeof(dbuf))) > 0 && calls < 20) {
		calls++;
		for (long off = 0; off < got;) {
			/* Matches the kernel's 64-bit directory record, in which the name begins at byte 19
			   with no padding before it. */
			struct { uint64_t ino; int64_t off; unsigned short reclen; unsigned char type; char name[]; }* de =
				(void*)(dbuf + off);
			/* atoi turns "." and ".." into 0, which matches neither id. */
			seen_me += atoi(de->name) == getpid();
			seen_tid += atoi(de->name) == tid;
			off += de->reclen;
		}
	}
	/* got is 0 only if the listing ended by itself; stopping at 20 calls leaves it positive and
	   fails. */
	CHECK(got == 0 && calls >= 4 && seen_me == 1 && seen_tid == 1);
	close(dfd);
	struct stat st;
	/* Two links plus one for each of the two threads. */
	CHECK(stat("/proc/self/task", &st) == 0 && st.st_nlink == 4);
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	CHECK(atoi(buf) == tid);
	/* The parent is that of the whole process, not the thread that called clone. Field 20 below is
	   the thread count. */
	CHECK(stat_field(buf, 4) == getppid());
	CHECK(stat_field(buf, 20) == 2);
	snprintf(path, sizeof(path), "/proc/self/task/%d/status", tid);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	char want[64];
	snprintf(want, sizeof(want), "\nTgid:\t%d\nPid:\t%d\n", getpid(), tid);
	CHECK(strstr(buf, want) != NULL);
	/* Not listed in /proc, but found by its id. */
	snprintf(path, sizeof(path), "/proc/%d", tid);
	CHECK(stat(path, &st) == 0 && S_ISDIR(st.st_mode));
	char self[16];
	snprintf(self, sizeof(self), "%d", tid);
	int listed = 0, n;
	static char all[512][24];
	n = list_dir("/proc", all, 512);
	for (int i = 0; i < n; i++)
		listed |= !strcmp(all[i], self);
	CHECK(!listed);
	/* The thread's descriptor directory lists the process's descriptors. */
	snprintf(path, sizeof(path), "/proc/self/task/%d/fdinfo", tid);
	CHECK(list_dir(path, names, 8) >= 1);
	/* The other thread of another thread group is not in this task directory. */
	snprintf(path, sizeof(path), "/proc/self/task/%d", getppid());
	CHECK(stat(path, &st) == -1 && errno == ENOENT);

	/* Everything that needs the live thread must come before this line. */
	thread_stop = 1;
	snprintf(path, sizeof(path), "/proc/self/task/%d", tid);
	int gone = 0;
	/* The thread leaves at its own pace, so its directory is polled, with a bound so that a stuck
	   entry fails the check instead of hanging. */
	for (int i = 0; i < 20000 && !gone; i++) {
		gone = stat(path, &st) == -1 && errno == ENOENT;
		sched_yield();
	}
	CHECK(gone);
	CHECK(list_dir("/proc/self/task", names, 8) == 1);
}

struct area {
	unsigned long start, end;
	char line[160];
};

/* smaps: every area of maps in order, with counters that add up. */
static void check_smaps(void)
{
	/* The two files are read one after the other and compared, so nothing may map or unmap memory
	   between the reads. */
	static char maps[16384], smaps[65536];
	CHECK(slurp("/proc/self/maps", maps, sizeof(maps)) > 0);
	CHECK(slurp("/proc/self/smaps", smaps, sizeof(smaps)) > 0);
	char* m = maps;
	char* s = smaps;
	int areas = 0;
	while (*m && *s) {
		char* nl = strchr(m, '\n');
		size_t len = nl - m + 1;
		/* An smaps entry starts with the very line that maps has for the area, newline included. */
		CHECK(!strncmp(m, s, len));
		unsigned long start, end;
		sscanf(m, "%lx-%lx", &start, &end);
		s += len;
		unsigned long size, rss, pss, sc, sd, pc, pd, ref, swap, kps, mps;
		/* White space in the format matches any run of blanks, so column padding is ignored while
		   the labels and their order are checked. */
		int k = sscanf(s,
			"Size: %lu kB\nRss: %lu kB\nPss: %lu kB\nShared_Clean: %lu kB\nShared_Dirty: %lu kB\n"
			"Private_Clean: %lu kB\nPrivate_Dirty: %lu kB\nReferenced: %lu kB\nSwap: %lu kB\n"
			"KernelPageSize: %lu kB\nMMUPageSize: %lu kB\n",
			&size, &rss, &pss, &sc, &sd, &pc, &pd, &ref, &swap, &kps, &mps);
		CHECK(k == 11);
		CHECK(size == (end - start) / 1024);
		/* Each resident page falls into exactly one of the four shared or private counters. Pss
		   divides shared pages among their users, so it cannot exceed Rss. */
		CHECK(rss == sc + sd + pc + pd && rss <= size && pss <= rss && ref <= rss);
		CHECK(kps == 4 && mps == 4);
		/* Steps over the 11 counter lines to the next area's header. */
		for (int i = 0; i < 11; i++)
			s = strchr(s, '\n') + 1;
		m = nl + 1;
		areas++;
	}
	/* Both texts must end together; a remainder in either means an area the other lacks. */
	CHECK(!*m && !*s && areas > 3);
}

/* The smaps counters of the area starting at addr: Rss and Referenced. */
static int area_counts(unsigned long addr, unsigned long* rss, unsigned long* ref, unsigned long* dirty)
{
	static char smaps[65536];
	if (slurp("/proc/self/smaps", smaps, sizeof(smaps)) <= 0)
		return -1;
	char head[16];
	snprintf(head, sizeof(head), "%08lx-", addr);
	char* p = strstr(smaps, head);
	/* The match has to be at the start of a line, where an area's start address stands. */
	if (!p || (p != smaps && p[-1] != '\n'))
		return -1;
	/* Searching onward from the header finds this area's own counters. Private_Dirty and
	   Referenced are then looked up from here, as they follow Rss. Values are in kB. */
	p = strstr(p, "\nRss:");
	*rss = strtoul(p + 5, NULL, 10);
	*dirty = strtoul(strstr(p, "\nPrivate_Dirty:") + 15, NULL, 10);
	*ref = strtoul(strstr(p, "\nReferenced:") + 12, NULL, 10);
	return 0;
}

static void check_pagemap_and_clear_refs(void)
{
	const unsigned long base = 0x32000000;
	char* a = mmap((void*)base, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK(a == (char*)base);
	/* Writing to pages 0 and 2 gives them memory; 1 and 3 stay untouched and must show as not
	   present. */
	a[0] = 1;
	a[2 * 4096] = 1;
	int fd = open("/proc/self/pagemap", O_RDONLY);
	CHECK(fd >= 0);
	uint64_t e[4];
	/* One 8-byte entry per page, indexed by page number: 0x32000000 >> 12 is 0x32000, so the
	   entries start at offset 0x190000. */
	CHECK(pread(fd, e, sizeof(e), (base >> 12) * 8) == sizeof(e));
	for (int i = 0; i < 4; i++) {
		int present = (e[i] >> 63) & 1;
		CHECK(present == (i == 0 || i == 2));
		/* Bits 55 to 60 hold the page shift, 12 for 4 KiB pages. 12 << 55 is 0x06 in the top byte,
		   and the present bit 63 makes that 0x86; the low 55 bits are the frame number. */
		CHECK(((e[i] >> 55) & 0x3f) == 12);
		if (present)
			CHECK((e[i] >> 32) >> 24 == 0x86 && (e[i] & ((1ull << 55) - 1)) != 0);
		else
			CHECK(e[i] == 0x0600000000000000ull);
	}
	/* Two written private pages cannot share a frame. */
	CHECK(e[0] != e[2]);
	/* Whole entries only; nothing past the user range. */
	char small[8];
	CHECK(pread(fd, small, 8, 4) == -1 && errno == EINVAL);
	CHECK(pread(fd, small, 4, 0) == -1 && errno == EINVAL);
	/* A page number beyond the user range reads as end of file, not as an error. */
	CHECK(pread(fd, small, 8, (0xDD000000ul >> 12) * 8) == 0);
	CHECK(pread(fd, small, 8, (off_t)1 << 40) == 0);
	close(fd);

	unsigned long rss, ref, dirty;
	CHECK(area_counts(base, &rss, &ref, &dirty) == 0);
	/* Two touched pages of 4 kB, both private, written and referenced. */
	CHECK(rss == 8 && dirty == 8 && ref == 8);
	CHECK(write_text("/proc/self/clear_refs", "0") == -EINVAL);
	CHECK(write_text("/proc/self/clear_refs", "1\n") == 2);
	CHECK(area_counts(base, &rss, &ref, &dirty) == 0);
	/* Clearing forgets the references but keeps the pages resident. */
	CHECK(rss == 8 && ref == 0);
	/* Reading page 2 alone marks it referenced again, hence 4 kB below while page 0 stays cleared. */
	volatile char c = a[2 * 4096];
	(void)c;
	CHECK(area_counts(base, &rss, &ref, &dirty) == 0);
	CHECK(rss == 8 && ref == 4);
	CHECK(open("/proc/self/clear_refs", O_RDONLY) == -1 && errno == EACCES);
	munmap(a, 4 * 4096);
}

/* A descriptor entry goes with the descriptor. */
static void closed_descriptor_entry_still_resolves(void)
{
	/* Passes when the entry is a link while the descriptor is open and is gone straight after the
	   close, even though it was looked up just before. */
	int fd = open("/proc/self/stat", O_RDONLY);
	CHECK(fd >= 0);
	char path[64];
	struct stat st;
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	CHECK(lstat(path, &st) == 0 && S_ISLNK(st.st_mode));
	close(fd);
	CHECK(lstat(path, &st) == -1 && errno == ENOENT);
}

/* After reaping, nothing of the child's directory opens again, however
 * much of it was cached before. */
static void reaped_child_stat_still_opens(void)
{
	/* The pipe keeps the child blocked in read until the parent writes, so the live child can be
	   examined at leisure. The checks pass when nothing of it opens after waitpid. */
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(p[1]);
		read(p[0], &c, 1);
		_exit(0);
	}
	/* The child has its own copy of the read end. */
	close(p[0]);
	char path[64], buf[4096];
	/* The sleeping child: its system call and where it waits. */
	snprintf(path, sizeof(path), "/proc/%d/stat", child);
	/* Waits until the state, two characters after the closing parenthesis, is S; before that the
	   child may not have reached its read. */
	for (int i = 0; i < 5000; i++) {
		if (slurp(path, buf, sizeof(buf)) > 0 && strchr(buf, ')')[2] == 'S')
			break;
		sched_yield();
	}
	snprintf(path, sizeof(path), "/proc/%d/syscall", child);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	if (atoi(buf) != SYS_read)
		printf("child syscall: %s", buf);
	/* The line of a blocked task begins with its system call number. */
	CHECK(atoi(buf) == SYS_read);
	snprintf(path, sizeof(path), "/proc/%d/wchan", child);
	CHECK(slurp(path, buf, sizeof(buf)) > 0 && ((buf[0] >= 'a' && buf[0] <= 'z') || buf[0] == '_'));
	snprintf(path, sizeof(path), "/proc/%d/stat", child);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", child, child);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	char names[64][24];
	snprintf(path, sizeof(path), "/proc/%d", child);
	CHECK(list_dir(path, names, 64) == 30);
	snprintf(path, sizeof(path), "/proc/%d/stat", child);
	/* Opened while the child lives, to be read once it has been reaped. */
	int early = open(path, O_RDONLY);
	CHECK(early >= 0);
	write(p[1], "x", 1);
	close(p[1]);
	/* A zombie still has its directory. */
	char state = 0;
	/* Polls instead of waiting, because waitpid would reap the child and remove the directory
	   being examined. path still names the child's stat file. */
	for (int i = 0; i < 20000 && state != 'Z'; i++) {
		if (slurp(path, buf, sizeof(buf)) > 0)
			state = strchr(buf, ')')[2];
		sched_yield();
	}
	CHECK(state == 'Z');
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	/* The empty suffix tests the directory itself. */
	static const char* const gone[] = { "", "/stat", "/status", "/task", "/fd", "/exe" };
	for (unsigned i = 0; i < sizeof(gone) / sizeof(gone[0]); i++) {
		struct stat st;
		snprintf(path, sizeof(path), "/proc/%d%s", child, gone[i]);
		int r = lstat(path, &st);
		if (r == 0 || errno != ENOENT)
			printf("%s after reaping: %d errno %d\n", path, r, errno);
		CHECK(r == -1 && errno == ENOENT);
	}
	snprintf(path, sizeof(path), "/proc/%d/stat", child);
	CHECK(open(path, O_RDONLY) == -1 && errno == ENOENT);
	snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", child, child);
	CHECK(open(path, O_RDONLY) == -1 && errno == ENOENT);
	/* What was open before reads nothing of the dead task. */
	CHECK(read(early, buf, sizeof(buf)) == -1 && errno == ESRCH);
	close(early);
}

/* An ordinary user: its own files are its own until it drops
 * dumpability (a forked child is as dumpable as its parent); another
 * user's secrets stay closed. */
static void forked_child_loses_dumpability(void)
{
	pid_t child = fork();
	if (child == 0) {
		failures = 0;
		/* The group goes first: once the user id is no longer 0, changing the group ids would be
		   refused. Exit code 2 tells a failed setup from failed checks. */
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		struct stat st;
		/* A credential change makes the process non-dumpable (the
		 * suid_dumpable setting, 0) until it asks to be dumpable again. */
		CHECK(prctl(PR_GET_DUMPABLE) == 0);
		CHECK(stat("/proc/self/environ", &st) == 0 && st.st_uid == 0);
		CHECK(prctl(PR_SET_DUMPABLE, 1) == 0);
		CHECK(stat("/proc/self/environ", &st) == 0 && st.st_uid == 1000);
		CHECK(prctl(PR_GET_DUMPABLE) == 1);
		char filter[16];
		/* Inherited across fork from the last value check_small_files wrote. */
		CHECK(slurp("/proc/self/coredump_filter", filter, sizeof(filter)) == 9 && !strcmp(filter, "00000023\n"));
		CHECK(slurp("/proc/self/environ", (char[256]){ 0 }, 256) > 0);
		CHECK(prctl(PR_SET_DUMPABLE, 0) == 0);
		CHECK(stat("/proc/self/environ", &st) == 0 && st.st_uid == 0);
		/* The directory keeps the user's id; it is the files inside that pass to root. */
		CHECK(stat("/proc/self", &st) == 0 && st.st_uid == 1000);
		CHECK(open("/proc/self/environ", O_RDONLY) == -1 && errno == EACCES);
		CHECK(prctl(PR_SET_DUMPABLE, 1) == 0);
		CHECK(stat("/proc/self/environ", &st) == 0 && st.st_uid == 1000);
		/* Root's process: no environment, no links, no page table. */
		CHECK(open("/proc/1/environ", O_RDONLY) == -1 && errno == EACCES);
		char buf[64];
		CHECK(readlink("/proc/1/exe", buf, sizeof(buf)) == -1 && errno == EACCES);
		CHECK(readlink("/proc/1/cwd", buf, sizeof(buf)) == -1 && errno == EACCES);
		/* Lowering oom_adj needs privilege; raising it does not. */
		CHECK(write_text("/proc/self/oom_adj", "5") == 1);
		/* 2 is above the starting 0 but below the 5 just written, so it counts as lowering. */
		CHECK(write_text("/proc/self/oom_adj", "2") == -EACCES);
		_exit(failures ? 1 : 0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A kernel thread has no address space: empty memory views, no links. */
static void check_kernel_thread(void)
{
	static char names[512][24];
	int n = list_dir("/proc", names, 512), found = 0;
	char path[64], buf[4096];
	for (int i = 0; i < n && !found; i++) {
		if (names[i][0] < '1' || names[i][0] > '9')
			continue;
		snprintf(path, sizeof(path), "/proc/%.23s/stat", names[i]);
		/* A process may exit between the listing and this read; it is passed over. */
		if (slurp(path, buf, sizeof(buf)) <= 0)
			continue;
		/* Field 9, the task flags: 0x200000 marks a kernel thread. */
		const char* p = strrchr(buf, ')') + 2;
		/* Six steps lead from field 3 to field 9. */
		for (int k = 3; k < 9; k++)
			p = strchr(p, ' ') + 1;
		if (!(strtoul(p, NULL, 10) & 0x200000))
			continue;
		found = 1;
		snprintf(path, sizeof(path), "/proc/%.23s/statm", names[i]);
		CHECK(slurp(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "0 0 0 0 0 0 0\n"));
		snprintf(path, sizeof(path), "/proc/%.23s/status", names[i]);
		CHECK(slurp(path, buf, sizeof(buf)) > 0 && !strstr(buf, "\nVm") && strstr(buf, "\nThreads:\t"));
		static const char* const empty[] = { "cmdline", "auxv", "environ", "maps", "smaps", "coredump_filter" };
		for (unsigned k = 0; k < sizeof(empty) / sizeof(empty[0]); k++) {
			snprintf(path, sizeof(path), "/proc/%.23s/%s", names[i], empty[k]);
			/* 0 means the file opened and ended at once; a refused open would be negative. */
			int r = slurp(path, buf, sizeof(buf));
			if (r != 0)
				printf("%s: %d\n", path, r);
			CHECK(r == 0);
		}
		snprintf(path, sizeof(path), "/proc/%.23s/exe", names[i]);
		CHECK(readlink(path, buf, sizeof(buf)) == -1 && errno == ENOENT);
	}
	CHECK(found);
}

/* The name is escaped in status; at most 32 supplementary groups show. */
static void check_status_text(void)
{
	/* Works in a child so that the odd name and the groups do not stay with the main process. */
	pid_t child = fork();
	if (child == 0) {
		failures = 0;
		char buf[4096];
		CHECK(prctl(PR_SET_NAME, "a\nb\\c") == 0);
		/* The newline and backslash each appear as two characters, so the name cannot break the
		   line layout; stat below shows them raw. */
		CHECK(slurp("/proc/self/status", buf, sizeof(buf)) > 0 && !strncmp(buf, "Name:\ta\\nb\\\\c\n", 13));
		CHECK(slurp("/proc/self/stat", buf, sizeof(buf)) > 0 && strstr(buf, " (a\nb\\c) "));
		gid_t groups[40];
		for (int i = 0; i < 40; i++)
			groups[i] = 100 + i;
		CHECK(setgroups(40, groups) == 0);
		CHECK(slurp("/proc/self/status", buf, sizeof(buf)) > 0);
		const char* g = strstr(buf, "\nGroups:\t");
		int shown = 0;
		/* A space follows each group, so spaces count groups. The ids start at 100, so the 32nd
		   and last shown is 131. A missing line counts 0. */
		for (g = g ? g + 9 : ""; *g && *g != '\n'; g++)
			shown += *g == ' ';
		CHECK(shown == 32 && strstr(buf, "\nGroups:\t100 101 ") && strstr(buf, " 131 \n"));
		_exit(failures ? 1 : 0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(int argc, char** argv)
{
	mkdir("/proc", 0555);
	/* EBUSY means proc is already mounted there, which serves as well. */
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	/* Run again with known arguments and environment, through the link. */
	if (argc == 1) {
		/* A mem descriptor opened before the exec reads nothing after it. */
		int mem = open("/proc/self/mem", O_RDONLY);
		/* If open already returned 9, closing mem would close the descriptor that must survive. A
		   copy made by dup2 stays open across exec. */
		if (mem >= 0 && mem != MEM_BEFORE_EXEC) {
			dup2(mem, MEM_BEFORE_EXEC);
			close(mem);
		}
		/* Returns only on failure. */
		execve("/proc/self/exe", (char**)ARGS, (char**)ENVS);
		printf("exec /proc/self/exe: %d\n", errno);
		return 1;
	}
	check_args_env_auxv_exe();
	check_tables();
	/* Must run before forked_child_loses_dumpability, whose child relies on the coredump_filter
	   and oom_adj values left here. */
	check_small_files();
	check_thread();
	check_smaps();
	check_pagemap_and_clear_refs();
	closed_descriptor_entry_still_resolves();
	reaped_child_stat_still_opens();
	forked_child_loses_dumpability();
	check_kernel_thread();
	check_status_text();
	printf("l_procpid: %d failed\n", failures);
	return failures ? 1 : 0;
}
