/* The out-of-memory killer on a small guest: a child touching memory until
 * it dies is killed with SIGKILL and the killer's report lines while this
 * process lives on; oom_adj -17 protects a process bigger than the hog;
 * oom_dump_tasks prints the task table; oom_kill_allocating_task kills the
 * allocator instead of the biggest process.  Modes "panic1" and "panic2"
 * set panic_on_oom and hog (the guest panics); run as pid 1 it hogs with
 * nobody else to kill. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { MB = 1 << 20 };

static void put(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text)) {
		printf("cannot write %s to %s: %d\n", text, path, errno);
		failures++;
	}
	close(fd);
}

/* Touches mb MiB of new anonymous memory (0: until killed). */
static void touch(long mb)
{
	for (long i = 0; !mb || i < mb; i++) {
		char* p = mmap(0, MB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			printf("l_oom: mmap refused after %ld MiB: %d\n", i, errno);
			_exit(2);
		}
		for (long o = 0; o < MB; o += 4096)
			((volatile char*)p)[o] = 1;
	}
}

static char logbuf[1 << 17];
static const char* kernel_log(void)
{
	int n = klogctl(3, logbuf, sizeof(logbuf) - 1);
	logbuf[n > 0 ? n : 0] = 0;
	return logbuf;
}

static int log_has(const char* fmt, long pid)
{
	char want[128];
	snprintf(want, sizeof(want), fmt, pid);
	if (strstr(kernel_log(), want))
		return 1;
	printf("log lacks \"%s\"\n", want);
	return 0;
}

static int killed_by_sigkill(pid_t pid)
{
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		return 0;
	return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

/* A child that holds mb MiB (with the given oom_adj text, or none) and
 * reports on the pipe when it has them. */
static pid_t holder(long mb, const char* adj)
{
	int p[2];
	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (!pid) {
		if (adj)
			put("/proc/self/oom_adj", adj);
		touch(mb);
		(void)!write(p[1], "x", 1);
		for (;;)
			pause();
	}
	char c;
	(void)!read(p[0], &c, 1);
	close(p[0]);
	close(p[1]);
	return pid;
}

static pid_t hog(void)
{
	pid_t pid = fork();
	if (!pid) {
		touch(0);
		_exit(0);
	}
	return pid;
}

/* Active objects of a slab cache in /proc/slabinfo. */
static long slab_active(const char* name)
{
	FILE* f = fopen("/proc/slabinfo", "r");
	char line[256], n[64];
	long active = -1, v;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "%63s %ld", n, &v) == 2 && !strcmp(n, name))
			active = v;
	if (f)
		fclose(f);
	return active;
}

/* Stats every entry under dir, leaving unused dentries and inodes cached. */
static long walk(const char* dir, int depth)
{
	DIR* d = opendir(dir);
	struct dirent* e;
	long n = 0;
	while (d && (e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		char path[512];
		struct stat st;
		snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
		if (lstat(path, &st))
			continue;
		n++;
		if (S_ISDIR(st.st_mode) && depth < 12)
			n += walk(path, depth + 1);
	}
	if (d)
		closedir(d);
	return n;
}

static void test_hog_is_killed(void)
{
	/* The caches a walk filled give their objects back under pressure. */
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	long entries = walk("/sys", 0);
	long dentries = slab_active("dentry"), inodes = slab_active("inode_cache");
	klogctl(5, 0, 0);
	pid_t h = hog();
	CHECK(killed_by_sigkill(h));
	const char* log = kernel_log();
	CHECK(strstr(log, "l_oom invoked oom-killer: gfp_mask=0x") != 0);
	CHECK(strstr(log, ", order=0, oomkilladj=0") != 0);
	CHECK(log_has("Out of memory: kill process %ld (l_oom) score ", h));
	CHECK(strstr(log, " or a child") != 0);
	CHECK(log_has("Killed process %ld (l_oom)", h));
	printf("l_oom: %ld entries walked; dentries %ld -> %ld, inodes %ld -> %ld\n", entries, dentries,
		slab_active("dentry"), inodes, slab_active("inode_cache"));
	CHECK(slab_active("dentry") < dentries - entries / 2);
	CHECK(slab_active("inode_cache") < inodes - entries / 2);
}

static void test_protected_and_dumped(void)
{
	klogctl(5, 0, 0);
	put("/proc/sys/vm/oom_dump_tasks", "1");
	/* Bigger than the hog will get, but exempt. */
	pid_t big = holder(16, "-17");
	CHECK(big > 0);
	pid_t h = hog();
	CHECK(killed_by_sigkill(h));
	CHECK(kill(big, 0) == 0);
	CHECK(strstr(kernel_log(), "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name") != 0);
	char row[64];
	snprintf(row, sizeof(row), "[%5d]     0 %5d ", big, big);
	CHECK(strstr(kernel_log(), row) != 0);
	CHECK(strstr(kernel_log(), "     -17 l_oom") != 0);
	CHECK(log_has("Killed process %ld (l_oom)", h));
	put("/proc/sys/vm/oom_dump_tasks", "0");
	kill(big, SIGKILL);
	waitpid(big, 0, 0);
}

static void test_allocating_task(void)
{
	klogctl(5, 0, 0);
	put("/proc/sys/vm/oom_kill_allocating_task", "1");
	/* The biggest process, which the search would pick. */
	pid_t big = holder(20, 0);
	pid_t h = hog();
	CHECK(killed_by_sigkill(h));
	CHECK(kill(big, 0) == 0);
	CHECK(log_has("Out of memory (oom_kill_allocating_task): kill process %ld (l_oom)", h));
	put("/proc/sys/vm/oom_kill_allocating_task", "0");
	kill(big, SIGKILL);
	waitpid(big, 0, 0);
}

int main(int argc, char** argv)
{
	setvbuf(stdout, 0, _IONBF, 0);
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	/* Every mapping is granted: memory runs out when pages are touched. */
	put("/proc/sys/vm/overcommit_memory", "1");
	if (getpid() == 1) {
		/* Nobody else has memory to give back. */
		touch(0);
		return 1;
	}
	if (argc > 1 && !strncmp(argv[1], "panic", 5)) {
		put("/proc/sys/vm/panic_on_oom", argv[1] + 5);
		touch(0);
		printf("l_oom: no panic\n");
		return 1;
	}
	test_hog_is_killed();
	test_protected_and_dumped();
	test_allocating_task();
	printf("l_oom: %d failed\n", failures);
	return failures != 0;
}
