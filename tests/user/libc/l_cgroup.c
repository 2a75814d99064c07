/* Control groups from user space: mount a cpu,cpuacct hierarchy, make a
 * group, move through "tasks", read the usage and the /proc views, the
 * rules of rmdir, and the release agent of an emptied group.  The same
 * program is the agent when started under the name l_cgagent. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static char buf[8192];

static int slurp(const char* path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	while (n < (int)sizeof(buf) - 1 && (r = read(fd, buf + n, 512)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	return n;
}

static int put(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int r = write(fd, text, strlen(text));
	int e = errno;
	close(fd);
	return r < 0 ? -e : r;
}

static int put_pid(const char* path, int pid)
{
	char num[16];
	snprintf(num, sizeof(num), "%d\n", pid);
	return put(path, num);
}

static unsigned long long number(const char* path)
{
	if (slurp(path) <= 0)
		return ~0ull;
	return strtoull(buf, NULL, 10);
}

static int has_pid(const char* path, int pid)
{
	if (slurp(path) < 0)
		return 0;
	for (char* p = buf; *p;) {
		char* end;
		long v = strtol(p, &end, 10);
		if (end == p)
			break;
		if (v == pid)
			return 1;
		p = *end ? end + 1 : end;
	}
	return 0;
}

static void spin_ms(int ms)
{
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	do
		clock_gettime(CLOCK_MONOTONIC, &b);
	while ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < ms);
}

int main(int argc, char** argv)
{
	if (strstr(argv[0], "l_cgagent")) {
		/* The release agent: record the group it was called for. */
		int fd = open("/tmp/cg_released", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd >= 0 && argc > 1) {
			write(fd, argv[1], strlen(argv[1]));
			close(fd);
		}
		return 0;
	}
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	mkdir("/cg", 0755);
	CHECK(mount("cgroup", "/cg", "cgroup", 0, "bogus") == -1 && errno == ENOENT);
	CHECK(mount("cgroup", "/cg", "cgroup", 0, "cpu,") == -1 && errno == EINVAL);
	CHECK(slurp("/proc/cgroups") > 0);
	CHECK(strstr(buf, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n") == buf);
	CHECK(strstr(buf, "\ncpu\t0\t1\t1\n") && strstr(buf, "\ncpuacct\t0\t1\t1\n"));
	CHECK(mount("cgroup", "/cg", "cgroup", 0, "cpu,cpuacct") == 0);
	CHECK(slurp("/proc/cgroups") > 0 && strstr(buf, "\ncpu\t3\t1\t1\n") && strstr(buf, "\ncpuacct\t3\t1\t1\n"));
	CHECK(slurp("/proc/self/cgroup") > 0 && !strcmp(buf, "3:cpu,cpuacct:/\n"));
	CHECK(slurp("/proc/mounts") > 0 && strstr(buf, "cgroup /cg cgroup rw,cpu,cpuacct"));

	/* A group; the caller moves itself there. */
	CHECK(mkdir("/cg/g", 0755) == 0);
	CHECK(slurp("/proc/cgroups") > 0 && strstr(buf, "\ncpu\t3\t2\t1\n"));
	CHECK(number("/cg/g/cpu.shares") == 1024);
	CHECK(number("/cg/g/cpuacct.usage") == 0);
	CHECK(put("/cg/g/tasks", "0") == 1);
	CHECK(has_pid("/cg/g/tasks", getpid()) && !has_pid("/cg/tasks", getpid()));
	CHECK(slurp("/proc/self/cgroup") > 0 && !strcmp(buf, "3:cpu,cpuacct:/g\n"));
	spin_ms(30);
	unsigned long long u1 = number("/cg/g/cpuacct.usage");
	CHECK(u1 > 10000000ull && u1 != ~0ull);
	CHECK(slurp("/cg/g/cpuacct.usage_percpu") > 0);
	CHECK(strtoull(buf, NULL, 10) >= u1 && buf[strlen(buf) - 2] == ' ' && buf[strlen(buf) - 1] == '\n');
	CHECK(number("/cg/cpuacct.usage") >= u1);

	/* A child starts in its parent's group and leaves it when it exits. */
	pid_t child = fork();
	if (!child) {
		int ok = slurp("/proc/self/cgroup") > 0 && !strcmp(buf, "3:cpu,cpuacct:/g\n") &&
			has_pid("/cg/g/tasks", getpid());
		_exit(ok ? 0 : 3);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(!has_pid("/cg/g/tasks", child));

	/* A writer that is not root moves only tasks of its own user. */
	child = fork();
	if (!child) {
		int fd = open("/cg/g/tasks", O_WRONLY);
		if (fd < 0 || setuid(1000))
			_exit(4);
		errno = 0;
		if (write(fd, "1", 1) != -1 || errno != EACCES)
			_exit(5);
		if (write(fd, "0", 1) != 1)
			_exit(6);
		_exit(0);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A group with a task is busy; an emptied one goes. */
	CHECK(rmdir("/cg/g") == -1 && errno == EBUSY);
	CHECK(put("/cg/g/cpuacct.usage", "7") == -EINVAL);
	CHECK(put("/cg/g/cpuacct.usage", "0") == 1 && number("/cg/g/cpuacct.usage") < u1);
	CHECK(put("/cg/cpu.shares", "100") == -EINVAL);
	CHECK(put("/cg/g/cpu.shares", "1") == 1 && number("/cg/g/cpu.shares") == 2);
	CHECK(put_pid("/cg/tasks", getpid()) > 0);
	CHECK(rmdir("/cg/g") == 0);
	CHECK(slurp("/proc/cgroups") > 0 && strstr(buf, "\ncpu\t3\t1\t1\n"));

	/* The release agent hears of a group its last task left. */
	CHECK(put("/cg/release_agent", "/tests/l_cgagent") > 0);
	CHECK(slurp("/cg/release_agent") > 0 && !strcmp(buf, "/tests/l_cgagent\n"));
	CHECK(mkdir("/cg/r", 0755) == 0);
	CHECK(put("/cg/r/notify_on_release", "1") == 1 && number("/cg/r/notify_on_release") == 1);
	CHECK(put("/cg/r/tasks", "0") == 1);
	CHECK(put_pid("/cg/tasks", getpid()) > 0);
	int seen = 0;
	for (int i = 0; i < 200 && !seen; i++) {
		seen = slurp("/tmp/cg_released") > 0;
		if (!seen)
			usleep(10000);
	}
	CHECK(seen && !strcmp(buf, "/r"));
	CHECK(rmdir("/cg/r") == 0);

	/* The same controllers mount the same hierarchy again; a different set
	 * with a bound controller is busy. */
	mkdir("/cg2", 0755);
	CHECK(mount("cgroup", "/cg2", "cgroup", 0, "cpuacct") == -1 && errno == EBUSY);
	CHECK(mount("cgroup", "/cg2", "cgroup", 0, "cpuacct,cpu") == 0);
	CHECK(mkdir("/cg2/s", 0755) == 0);
	struct stat st;
	CHECK(stat("/cg/s/tasks", &st) == 0);
	CHECK(rmdir("/cg/s") == 0);
	CHECK(umount("/cg2") == 0);
	CHECK(umount("/cg") == 0);
	/* The hierarchy goes once the removed groups let go of it. */
	int gone = 0;
	for (int i = 0; i < 200 && !gone; i++) {
		gone = slurp("/proc/cgroups") > 0 && strstr(buf, "\ncpu\t0\t1\t1\n");
		if (!gone)
			usleep(10000);
	}
	CHECK(gone);
	printf("l_cgroup: %d failed\n", failures);
	return failures != 0;
}
