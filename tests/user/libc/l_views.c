/*
 * Runs five groups of checks from main, one after another, once proc and sysfs are mounted. Reads
 * go through slurp into the shared buf, so each read replaces the text of the one before, and a
 * check on buf has to follow its own read directly. Writes go through put, whose result is a byte
 * count or a negative errno, so one comparison covers both acceptance and the exact refusal.
 * Settings changed by one check are the starting point of the next, which makes the order within a
 * group matter. The failure count decides the exit status.
 */
#define _GNU_SOURCE
/* Views that were missing: /proc/ioports, /proc/iomem, /proc/vmallocinfo,
 * the /proc/net link, /sys/module/<name>/parameters, the clock-source
 * choice under /sys/devices/system/clocksource, /sys/class/bdi/default,
 * and the kernel, vm and fs sysctls of the caches, the reserve ratios and
 * the per-cpu lists; each is read and its format checked, and the writable
 * ones are written and read back. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include "probe_check.h"



/* Makes a single write of the whole text, since the handlers parse one write as one value. A
   caller expects the full length on success: "1\n" gives 2, "1" gives 1. */
static int put(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int r = write(fd, text, strlen(text));
	/* Saved before close, which may change errno. */
	int e = errno;
	close(fd);
	return r < 0 ? -e : r;
}

/* Every line of the file matches re; returns the number of lines. */
static int lines_match(const char* path, const char* re)
{
	/* A pattern that does not compile gives -1, which fails the callers' tests for a positive or
	   exact count. */
	regex_t rx;
	if (regcomp(&rx, re, REG_EXTENDED | REG_NOSUB))
		return -1;
	int n = slurp(path);
	CHECK_MSG(n > 0, "%s: read %d", path, n);
	int count = 0;
	/* strtok skips empty lines, so they are neither matched nor counted. It also overwrites the
	   newlines with null bytes, leaving buf cut after its first line; a caller that wants to
	   search the whole text must slurp the file again. */
	for (char* line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
		CHECK_MSG(!regexec(&rx, line, 0, NULL, 0), "%s: line '%s' does not match %s", path, line, re);
		count++;
	}
	regfree(&rx);
	return count;
}

/* The comparison is exact, final newline included. A failed read prints as an empty string with
   its negative result, not as whatever buf still holds. */
static void expect_text(const char* path, const char* want)
{
	int n = slurp(path);
	CHECK_MSG(n >= 0 && !strcmp(buf, want), "%s: '%s' (%d), want '%s'", path, n >= 0 ? buf : "", n, want);
}

static void proc_views_were_missing(void)
{
	/* Nested ranges are indented by two blanks a level, five levels at most. */
	CHECK_MSG(lines_match("/proc/ioports", "^( {2}){0,5}[0-9a-f]{4}-[0-9a-f]{4} : .+$") > 0, "ioports empty");
	/* Read again because lines_match has cut up buf. */
	slurp("/proc/ioports");
	CHECK_MSG(strstr(buf, "03f8-03ff : serial") != NULL, "no serial port in ioports:\n%s", buf);
	CHECK_MSG(lines_match("/proc/iomem", "^( {2}){0,5}[0-9a-f]{8}-[0-9a-f]{8} : .+$") > 0, "iomem empty");
	slurp("/proc/iomem");
	CHECK_MSG(strstr(buf, " : System RAM\n") != NULL, "no System RAM in iomem:\n%s", buf);
	/* A descriptor table of more than a page lives in the vmalloc area. */
	unsigned long lim[2] = { 4096, 4096 };
	/* The limit has to rise first: dup2 refuses a descriptor number at or above it. */
	CHECK_MSG(syscall(SYS_setrlimit, 7, lim) == 0, "setrlimit: %d", errno);
	/* Slot 3000 forces the table to grow: 3001 pointers of 4 bytes take 12004 bytes, about three
	   pages. It stays open until the area has been looked for below. */
	CHECK_MSG(dup2(0, 3000) == 3000, "dup2: %d", errno);
	int n = lines_match("/proc/vmallocinfo",
		"^0x[0-9a-f]{8}-0x[0-9a-f]{8} +[0-9]+( [^ ]+)?( pages=[0-9]+)?( phys=[0-9a-f]+)?( ioremap)?( vmalloc)?( vmap)?( user)?( vpages)?$");
	CHECK_MSG(n > 0, "vmallocinfo: %d lines", n);
	slurp("/proc/vmallocinfo");
	unsigned long a, b;
	long size;
	/* Only the first line is parsed. Its size must equal end minus start: a range 0x5000 long has
	   to print 20480. */
	CHECK_MSG(sscanf(buf, "0x%lx-0x%lx %ld", &a, &b, &size) == 3 && b - a == (unsigned long)size, "first area: %s", buf);
	CHECK_MSG(strstr(buf, " vmalloc\n") != NULL, "no vmalloc area:\n%s", buf);
	close(3000);
	struct stat st;
	CHECK_MSG(stat("/proc/vmallocinfo", &st) == 0 && (st.st_mode & 0777) == 0400, "vmallocinfo mode %o", st.st_mode);

	char link[64] = { 0 };
	/* readlink adds no terminator; the zeroed array and the byte held back supply it. 8 is the
	   length of "self/net". */
	CHECK_MSG(readlink("/proc/net", link, sizeof(link) - 1) == 8 && !strcmp(link, "self/net"), "/proc/net -> '%s'", link);
	DIR* d = opendir("/proc/net");
	CHECK_MSG(d != NULL, "opendir /proc/net: %d", errno);
	if (d) {
		/* The network core's files, the same through /proc/self/net; the
		 * protocols and devices add views of their own, each a read-only
		 * file also seen through /proc/self/net. */
		static const char* const expected[] = { "stat", "protocols", "sockstat", "netlink", "netfilter" };
		int found = 0, others = 0, odd = 0;
		for (struct dirent* e; (e = readdir(d));) {
			int known = !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..");
			for (unsigned i = 0; i < sizeof(expected) / sizeof(expected[0]); i++)
				if (!strcmp(e->d_name, expected[i])) {
					known = 1;
					found++;
				}
			if (known)
				continue;
			others++;
			char p1[300], p2[300];
			struct stat s1, s2;
			snprintf(p1, sizeof(p1), "/proc/net/%s", e->d_name);
			snprintf(p2, sizeof(p2), "/proc/self/net/%s", e->d_name);
			/* The same inode number through both paths shows that they lead to one file. The write
			   bits are tested on regular files only, so a directory passes on its inode alone. */
			if (stat(p1, &s1) || stat(p2, &s2) || s1.st_ino != s2.st_ino ||
			    (S_ISREG(s1.st_mode) && (s1.st_mode & 0222))) {
				printf("l_views: /proc/net/%s is not a read-only view\n", e->d_name);
				odd++;
			}
		}
		CHECK_MSG(found == 5 && odd == 0, "/proc/net: %d of the core's files, %d odd of %d others", found, odd, others);
		closedir(d);
		struct stat a, b;
		CHECK_MSG(stat("/proc/net/netlink", &a) == 0 && stat("/proc/self/net/netlink", &b) == 0 && a.st_ino == b.st_ino &&
			(a.st_mode & 0777) == 0444, "/proc/net/netlink mode %o", a.st_mode);
	}
}

static void module_parameters_were_missing(void)
{
	static const char* const files[] = {
		"/sys/module/printk/parameters/time", "/sys/module/kernel/parameters/panic",
		"/sys/module/kernel/parameters/pause_on_oops", "/sys/module/kernel/parameters/initcall_debug",
		"/sys/module/spurious/parameters/irqfixup", "/sys/module/spurious/parameters/noirqdebug",
		"/sys/module/8250/parameters/nr_uarts", "/sys/module/8250/parameters/share_irqs",
	};
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		int n = slurp(files[i]);
		/* At least one character and the newline, with no blank anywhere. */
		CHECK_MSG(n >= 2 && buf[n - 1] == '\n' && !strchr(buf, ' '), "%s: '%s' (%d)", files[i], n > 0 ? buf : "", n);
	}
	struct stat st;
	CHECK_MSG(stat("/sys/module/rcuclassic", &st) == -1 && errno == ENOENT, "a module with no files got a directory");
	expect_text("/sys/module/8250/parameters/nr_uarts", "4\n");
	/* Written through the setter, read back through the getter. */
	slurp("/sys/module/printk/parameters/time");
	/* Y or N, kept to choose what to write back at the end. */
	char old = buf[0];
	/* A boolean takes 1 and reads back as Y, so the text read differs from the text written. */
	CHECK_MSG(put("/sys/module/printk/parameters/time", "1\n") == 2, "write time");
	expect_text("/sys/module/printk/parameters/time", "Y\n");
	CHECK_MSG(put("/sys/module/printk/parameters/time", old == 'Y' ? "1" : "0") == 1, "restore time");
	CHECK_MSG(put("/sys/module/kernel/parameters/pause_on_oops", "5\n") == 2, "int with a newline");
	expect_text("/sys/module/kernel/parameters/pause_on_oops", "5\n");
	CHECK_MSG(put("/sys/module/kernel/parameters/pause_on_oops", "x") == -EINVAL, "not a number");
	CHECK_MSG(put("/sys/module/kernel/parameters/pause_on_oops", "0") == 1, "restore");
}

static void clocksource_choice_was_missing(void)
{
	const char* cur = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
	const char* avail = "/sys/devices/system/clocksource/clocksource0/available_clocksource";
	int n = slurp(cur);
	CHECK_MSG(n > 1 && buf[n - 1] == '\n', "current '%s'", buf);
	char best[32] = { 0 };
	/* Drops the newline and copies at most 31 bytes, so the last zero byte still ends the name. */
	memcpy(best, buf, n - 1 < 31 ? n - 1 : 31);
	n = slurp(avail);
	CHECK_MSG(n > 1 && buf[n - 1] == '\n' && buf[n - 2] == ' ', "available '%s'", buf);
	char want[40];
	/* The blank after the name keeps a longer name that merely starts with it from matching. */
	snprintf(want, sizeof(want), "%s ", best);
	CHECK_MSG(strstr(buf, want) != NULL && strstr(buf, "jiffies ") != NULL, "available '%s' lacks '%s' or jiffies", buf, best);
	/* The override takes effect at a tick. */
	CHECK_MSG(put(cur, "jiffies\n") == 8, "select jiffies");
	/* 20 ms lets a tick pass; read at once, the file could still show the old source. */
	struct timespec ts = { 0, 20000000 };
	nanosleep(&ts, NULL);
	expect_text(cur, "jiffies\n");
	/* An empty line drops the override, and the source chosen at the start must then return. */
	CHECK_MSG(put(cur, "\n") == 1, "clear the override");
	nanosleep(&ts, NULL);
	snprintf(want, sizeof(want), "%s\n", best);
	expect_text(cur, want);
	/* 34 characters, past the bound. */
	CHECK_MSG(put(cur, "0123456789012345678901234567890123") == -EINVAL, "a name of 32 bytes or more");
}

static void bdi_attributes_were_missing(void)
{
	const char* ra = "/sys/class/bdi/default/read_ahead_kb";
	const char* minr = "/sys/class/bdi/default/min_ratio";
	const char* maxr = "/sys/class/bdi/default/max_ratio";
	expect_text(ra, "128\n");
	expect_text(minr, "0\n");
	expect_text(maxr, "100\n");
	CHECK_MSG(put(ra, "64\n") == 3, "read_ahead_kb 64");
	expect_text(ra, "64\n");
	/* The value is kept in whole 4 KiB pages: 6 rounds down to one page and reads back as 4. */
	CHECK_MSG(put(ra, "6") == 1, "read_ahead_kb 6");
	expect_text(ra, "4\n");
	/* A trailing newline is accepted, as above, but a blank is not. */
	CHECK_MSG(put(ra, "64 ") == -EINVAL, "a blank after the number");
	CHECK_MSG(put(ra, "128") == 3, "restore");
	CHECK_MSG(put(maxr, "101") == -EINVAL, "max_ratio 101");
	/* Lowered first so that the next write has something to collide with: 60 exceeds 50, but would
	   fit under the default of 100. */
	CHECK_MSG(put(maxr, "50") == 2, "max_ratio 50");
	CHECK_MSG(put(minr, "60") == -EINVAL, "min_ratio above max_ratio");
	CHECK_MSG(put(minr, "10") == 2, "min_ratio 10");
	expect_text(minr, "10\n");
	CHECK_MSG(put(minr, "0") == 1 && put(maxr, "100") == 3, "restore the ratios");
}

static void sysctls_were_missing(void)
{
	expect_text("/proc/sys/kernel/sched_compat_yield", "0\n");
	expect_text("/proc/sys/kernel/real-root-dev", "0\n");
	CHECK_MSG(lines_match("/proc/sys/kernel/io_delay_type", "^[0-3]$") == 1, "io_delay_type");
	expect_text("/proc/sys/vm/lowmem_reserve_ratio", "256\t32\t32\n");
	expect_text("/proc/sys/vm/percpu_pagelist_fraction", "0\n");
	/* 4 and 8 lie on either side of the smallest nonzero fraction accepted. */
	CHECK_MSG(put("/proc/sys/vm/percpu_pagelist_fraction", "4") == -EINVAL, "fraction below 8");
	CHECK_MSG(put("/proc/sys/vm/percpu_pagelist_fraction", "8") == 1, "fraction 8");
	expect_text("/proc/sys/vm/percpu_pagelist_fraction", "8\n");
	/* page_cluster_was_0: set at boot from the memory size. */
	expect_text("/proc/sys/vm/page-cluster", "3\n");
	CHECK_MSG(lines_match("/proc/sys/fs/inode-nr", "^[0-9]+\t[0-9]+$") == 1, "inode-nr");
	CHECK_MSG(lines_match("/proc/sys/fs/inode-state", "^[0-9]+\t[0-9]+\t0\t0\t0\t0\t0$") == 1, "inode-state");
	CHECK_MSG(lines_match("/proc/sys/fs/dentry-state", "^[0-9]+\t[0-9]+\t45\t0\t0\t0$") == 1, "dentry-state");
	slurp("/proc/sys/fs/dentry-state");
	int used, unused;
	/* The second count may equal the first but never exceed it. */
	CHECK_MSG(sscanf(buf, "%d %d", &used, &unused) == 2 && used > 0 && unused <= used, "dentry-state '%s'", buf);
	/* Any error will do, as put reports a refused open and a refused write alike. */
	CHECK_MSG(put("/proc/sys/fs/inode-nr", "1 1") < 0, "inode-nr is read-only");
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	/* EBUSY means that the filesystem is already mounted there, which serves as well. */
	if ((mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) ||
		(mount("sysfs", "/sys", "sysfs", 0, NULL) && errno != EBUSY)) {
		printf("mount: %d\n", errno);
		return 1;
	}
	proc_views_were_missing();
	module_parameters_were_missing();
	clocksource_choice_was_missing();
	bdi_attributes_were_missing();
	sysctls_were_missing();
	printf("l_views: %d failures\n", failures);
	return failures ? 1 : 0;
}
