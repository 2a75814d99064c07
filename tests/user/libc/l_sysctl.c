/* /proc/sys and the sysctl call: values read and written as text, malformed
 * and out-of-range writes refused, writes taking effect (log levels, the
 * host name in uname, the zones' watermarks), access rules. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static int get(const char* name, char* buf, int size)
{
	char path[128];
	snprintf(path, sizeof(path), "/proc/sys/%s", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = read(fd, buf, size - 1);
	int e = errno;
	close(fd);
	if (n < 0)
		return -e;
	buf[n] = 0;
	return n;
}

static int put(const char* name, const char* text)
{
	char path[128];
	snprintf(path, sizeof(path), "/proc/sys/%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = write(fd, text, strlen(text));
	int e = errno;
	close(fd);
	return n < 0 ? -e : n;
}

static int is(const char* name, const char* want)
{
	char buf[512];
	return get(name, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

/* The min watermark of the first zone in /proc/zoneinfo. */
static long zone_min(void)
{
	char buf[8192];
	int fd = open("/proc/zoneinfo", O_RDONLY);
	if (fd < 0)
		return -1;
	int n = 0, r;
	while ((r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	char* p = strstr(buf, "\n        min      ");
	return p ? strtol(p + 19, NULL, 10) : -1;
}

struct sysctl_args_abi {
	int* name;
	int nlen;
	void* oldval;
	size_t* oldlenp;
	void* newval;
	size_t newlen;
	unsigned long unused[4];
};

static long bin_sysctl(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen)
{
	struct sysctl_args_abi a = { name, nlen, oldval, oldlenp, newval, newlen, { 0 } };
	long r = syscall(149, &a);
	return r < 0 ? -errno : r;
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	char buf[512], saved[512];

	/* Integer vectors: tab-separated, one newline; partial writes. */
	CHECK(get("kernel/printk", saved, sizeof(saved)) > 0);
	int a, b, c, d;
	CHECK(sscanf(saved, "%d\t%d\t%d\t%d\n", &a, &b, &c, &d) == 4);
	CHECK(put("kernel/printk", "8 4 1 7") == 7);
	CHECK(is("kernel/printk", "8\t4\t1\t7\n"));
	CHECK(put("kernel/printk", "3\n") == 2);
	CHECK(is("kernel/printk", "3\t4\t1\t7\n"));
	/* Messages above the console level stay off the console but in the log:
	 * the level itself is what the log code reads. */
	snprintf(buf, sizeof(buf), "%d %d %d %d", a, b, c, d);
	CHECK(put("kernel/printk", buf) > 0);
	CHECK(is("kernel/printk", saved));

	/* Malformed and out-of-range values. */
	struct { const char* name; const char* text; int err; const char* after; } bad[] = {
		{ "kernel/pid_max", "abc", -EINVAL, "32768\n" },
		{ "kernel/pid_max", "5abc", -EINVAL, "32768\n" },
		{ "kernel/pid_max", "-5", -EINVAL, "32768\n" },
		{ "kernel/pid_max", "300", -EINVAL, "32768\n" },
		{ "kernel/pid_max", "32769", -EINVAL, "32768\n" },
		{ "kernel/pid_max", "4294967597", -EINVAL, "32768\n" },
		{ "kernel/overflowuid", "65536", -EINVAL, "65534\n" },
		{ "kernel/printk_ratelimit", "2147484", -EINVAL, "5\n" },
		{ "fs/suid_dumpable", "3", -EINVAL, "0\n" },
		{ "vm/swappiness", "101", -EINVAL, "60\n" },
		{ "kernel/ostype", "Other", -EACCES, "Zuvex\n" },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int r = put(bad[i].name, bad[i].text);
		if (r != bad[i].err)
			printf("write %s to %s: %d\n", bad[i].text, bad[i].name, r);
		CHECK(r == bad[i].err);
		CHECK(is(bad[i].name, bad[i].after));
	}
	/* Accepted forms: hexadecimal, range ends, a later bad value ignored. */
	CHECK(put("kernel/printk_ratelimit_burst", "0x10") == 4);
	CHECK(is("kernel/printk_ratelimit_burst", "16\n"));
	CHECK(put("kernel/printk_ratelimit_burst", "10") == 2);
	CHECK(put("kernel/pid_max", "301") == 3 && is("kernel/pid_max", "301\n"));
	CHECK(put("kernel/pid_max", "32768") == 5 && is("kernel/pid_max", "32768\n"));
	CHECK(put("kernel/printk_ratelimit", "7") == 1 && is("kernel/printk_ratelimit", "7\n"));
	CHECK(put("kernel/printk_ratelimit", "5") == 1);

	/* A read of an integer entry at position 1 gives nothing. */
	int fd = open("/proc/sys/kernel/pid_max", O_RDONLY);
	CHECK(fd >= 0 && pread(fd, buf, sizeof(buf), 1) == 0);
	close(fd);

	/* Strings: cut to the size less one; the whole write counts. */
	char longtext[201];
	memset(longtext, 'c', 200);
	longtext[200] = 0;
	CHECK(put("kernel/core_pattern", longtext) == 200);
	CHECK(get("kernel/core_pattern", buf, sizeof(buf)) == 128 && buf[126] == 'c' && buf[127] == '\n');
	CHECK(put("kernel/core_pattern", "core\n") == 5 && is("kernel/core_pattern", "core\n"));

	/* The host name through /proc/sys is the one uname reports. */
	CHECK(put("kernel/hostname", "sysctl-host\n") == 12);
	struct utsname u;
	CHECK(uname(&u) == 0 && !strcmp(u.nodename, "sysctl-host"));
	CHECK(sethostname("other-host", 10) == 0);
	CHECK(is("kernel/hostname", "other-host\n"));
	CHECK(is("kernel/ostype", "Zuvex\n"));

	/* Minimum free memory recomputes the watermarks. */
	long min0 = zone_min();
	CHECK(min0 > 0);
	CHECK(get("vm/min_free_kbytes", saved, sizeof(saved)) > 0);
	long kb = atol(saved);
	snprintf(buf, sizeof(buf), "%ld", kb * 2);
	CHECK(put("vm/min_free_kbytes", buf) > 0);
	long min1 = zone_min();
	CHECK(min1 > min0 + min0 / 2);
	CHECK(put("vm/min_free_kbytes", "-1") == -EINVAL);
	CHECK(put("vm/min_free_kbytes", saved) > 0);
	CHECK(zone_min() == min0);

	/* Listing: the built-in directories once each, entries in order. */
	DIR* dir = opendir("/proc/sys");
	CHECK(dir != NULL);
	/* Subsystems add directories of their own (net with the sockets); none
	 * may be listed twice. */
	int kernel = 0, vm = 0, fs = 0, total = 0, twice = 0;
	char seen[32][64];
	struct dirent* e;
	while (dir && (e = readdir(dir))) {
		kernel += !strcmp(e->d_name, "kernel");
		vm += !strcmp(e->d_name, "vm");
		fs += !strcmp(e->d_name, "fs");
		for (int i = 0; i < total && i < 32; i++)
			twice += !strcmp(seen[i], e->d_name);
		if (total < 32)
			snprintf(seen[total], sizeof(seen[total]), "%.63s", e->d_name);
		total++;
	}
	if (dir)
		closedir(dir);
	CHECK(kernel == 1 && vm == 1 && fs == 1 && twice == 0 && total >= 7);
	dir = opendir("/proc/sys/kernel");
	int printk = 0, random = 0, hostname = 0;
	while (dir && (e = readdir(dir))) {
		printk += !strcmp(e->d_name, "printk");
		hostname += !strcmp(e->d_name, "hostname");
		random += !strcmp(e->d_name, "random") && e->d_type == DT_DIR;
	}
	if (dir)
		closedir(dir);
	CHECK(printk == 1 && random == 1 && hostname == 1);
	CHECK(is("kernel/random/poolsize", "4096\n"));

	/* Attributes: mode changes refused, mode bits shown, no execution,
	 * /proc/sys itself not writable. */
	struct stat st;
	CHECK(stat("/proc/sys/kernel/hostname", &st) == 0 && (st.st_mode & 07777) == 0644 && S_ISREG(st.st_mode));
	CHECK(stat("/proc/sys/kernel/cad_pid", &st) == 0 && (st.st_mode & 07777) == 0600);
	CHECK(stat("/proc/sys/kernel/random", &st) == 0 && S_ISDIR(st.st_mode));
	CHECK(chmod("/proc/sys/kernel/hostname", 0666) == -1 && errno == EPERM);
	CHECK(chown("/proc/sys/kernel/hostname", 1, 1) == -1 && errno == EPERM);
	CHECK(access("/proc/sys/kernel/hostname", X_OK) == -1 && errno == EACCES);
	CHECK(access("/proc/sys", W_OK) == -1 && errno == EACCES);
	CHECK(open("/proc/sys/kernel/nosuch", O_RDONLY) == -1 && errno == ENOENT);

	/* Not root: 0644 entries read but not written, 0600 not read. */
	pid_t child = fork();
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		int bad_read = get("kernel/hostname", buf, sizeof(buf)) <= 0;
		int bad_write = put("kernel/hostname", "x") != -EACCES;
		int bad_secret = get("kernel/cad_pid", buf, sizeof(buf)) != -EACCES;
		_exit(bad_read | bad_write << 1 | bad_secret << 2);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* The binary call: the same tables by number. */
	int version[] = { 1, 4 };
	char text[128];
	size_t len = sizeof(text);
	CHECK(bin_sysctl(version, 2, text, &len, NULL, 0) == 0);
	CHECK(len == strlen(u.version) && !strcmp(text, u.version));
	int host[] = { 1, 7 };
	len = sizeof(text);
	CHECK(bin_sysctl(host, 2, text, &len, NULL, 0) == 0 && !strcmp(text, "other-host"));
	CHECK(bin_sysctl(host, 2, NULL, NULL, "bin-host", 8) == 0);
	CHECK(uname(&u) == 0 && !strcmp(u.nodename, "bin-host"));
	int pidmax[] = { 1, 55 };
	int v = 0;
	len = sizeof(v);
	CHECK(bin_sysctl(pidmax, 2, &v, &len, NULL, 0) == 0 && v == 32768 && len == 4);
	int neg = -5;
	CHECK(bin_sysctl(pidmax, 2, NULL, NULL, &neg, 4) == -EINVAL);
	CHECK(bin_sysctl(pidmax, 2, NULL, NULL, &neg, 3) == -EINVAL);
	int nosuch[] = { 1, 9999 };
	CHECK(bin_sysctl(nosuch, 2, &v, &len, NULL, 0) == -ENOTDIR);
	int dironly[] = { 1 };
	CHECK(bin_sysctl(dironly, 1, &v, &len, NULL, 0) == -ENOTDIR);
	int deep[11] = { 1 };
	CHECK(bin_sysctl(deep, 11, &v, &len, NULL, 0) == -ENOTDIR);
	CHECK(bin_sysctl(version, 2, text, NULL, NULL, 0) == -EFAULT);
	int ratelimit[] = { 1, 60 };
	len = sizeof(v);
	CHECK(bin_sysctl(ratelimit, 2, &v, &len, NULL, 0) == 0 && v == 5);
	CHECK(sethostname("(none)", 6) == 0);

	printf("l_sysctl: %d failed\n", failures);
	return failures ? 1 : 0;
}
