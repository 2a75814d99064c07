/* /proc/mtrr against the registers: every line matches the variable-range
 * MSRs read through the MSR device and Debian's rdmsr; a write-combining
 * range over the VGA window added twice and disabled twice; the overlap and
 * type-mismatch refusals with their log lines; a non-root writer refused;
 * the ioctl records, with additions through an open file undone at close. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include "run_capture.h"

static int failures;
#include "../check.h"
#define ERR(call) ((call) < 0 ? -errno : 0)

struct mtrr_sentry { uint32_t base, size, type; };
struct mtrr_gentry { uint32_t regnum, base, size, type; };
#define MTRRIOC_ADD_ENTRY _IOW('M', 0, struct mtrr_sentry)
#define MTRRIOC_SET_ENTRY _IOW('M', 1, struct mtrr_sentry)
#define MTRRIOC_DEL_ENTRY _IOW('M', 2, struct mtrr_sentry)
#define MTRRIOC_GET_ENTRY _IOWR('M', 3, struct mtrr_gentry)
#define MTRRIOC_KILL_ENTRY _IOW('M', 4, struct mtrr_sentry)
#define MTRRIOC_GET_PAGE_ENTRY _IOWR('M', 8, struct mtrr_gentry)

static const char* const type_names[] = { "uncachable", "write-combining", "?", "?", "write-through",
	"write-protect", "write-back" };

static char text[4096];

static const char* proc_mtrr(void)
{
	int fd = open("/proc/mtrr", O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
	return text;
}

static char line_buf[256];

/* The line of register reg (without the lines after it), or NULL. */
static const char* reg_line(int reg)
{
	char tag[16];
	snprintf(tag, sizeof(tag), "reg%02d: ", reg);
	const char* l = strstr(proc_mtrr(), tag);
	if (!l)
		return NULL;
	size_t n = strcspn(l, "\n");
	if (n >= sizeof(line_buf))
		n = sizeof(line_buf) - 1;
	memcpy(line_buf, l, n);
	line_buf[n] = 0;
	return line_buf;
}

static int write_line(const char* s)
{
	int fd = open("/proc/mtrr", O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, s, strlen(s));
	int err = n < 0 ? -errno : (int)n;
	close(fd);
	return err;
}

static char klog[65536];

/* True when the kernel log holds s (cleared with the read). */
static int logged(const char* s)
{
	int n = klogctl(4, klog, sizeof(klog) - 1);   /* read and clear */
	klog[n > 0 ? n : 0] = 0;
	return strstr(klog, s) != NULL;
}

static int msr_fd = -1;

static uint64_t msr(uint32_t reg)
{
	uint64_t v = 0;
	if (pread(msr_fd, &v, 8, reg) != 8)
		printf("l_mtrr: MSR %#x unreadable\n", reg);
	return v;
}

/* Every variable range shows as the registers say, and only those. */
static void lines_match_registers(void)
{
	unsigned n = (unsigned)(msr(0xFE) & 0xff);
	CHECK_EQ(n, 8);
	for (unsigned r = 0; r < n; r++) {
		uint64_t base = msr(0x200 + 2 * r), mask = msr(0x201 + 2 * r);
		const char* line = reg_line((int)r);
		if (!(mask & 0x800)) {
			CHECK(line == NULL);
			continue;
		}
		uint64_t size = ((~mask) & 0xFFFFFFFFFull & ~0xfffull) + 0x1000;
		char want[128];
		unsigned long long mb = (base & ~0xfffull) >> 20;
		if (size < (1ull << 20))
			snprintf(want, sizeof(want), "reg%02u: base=0x%09llx (%5lluMB), size=%5lluKB, ", r,
				(unsigned long long)(base & ~0xfffull), mb, (unsigned long long)(size >> 10));
		else
			snprintf(want, sizeof(want), "reg%02u: base=0x%09llx (%5lluMB), size=%5lluMB, ", r,
				(unsigned long long)(base & ~0xfffull), mb, (unsigned long long)(size >> 20));
		if (!line || strncmp(line, want, strlen(want))) {
			printf("l_mtrr: FAIL register %u: want \"%s\" in:\n%s", r, want, text);
			failures++;
			continue;
		}
		const char* tname = strchr(strchr(line, ':') + 1, ':');
		CHECK(tname && !strncmp(tname + 2, type_names[base & 0xff], strlen(type_names[base & 0xff])));
	}
}

/* The count= field of register reg's line, -1 when it has none. */
static int count_of(int reg)
{
	const char* l = reg_line(reg);
	const char* c = l ? strstr(l, "count=") : NULL;
	return c ? atoi(c + 6) : -1;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/dev/cpu", 0755);
	mkdir("/dev/cpu/0", 0755);
	mknod("/dev/cpu/0/msr", S_IFCHR | 0600, makedev(202, 0));
	msr_fd = open("/dev/cpu/0/msr", O_RDONLY);
	CHECK(msr_fd >= 0);
	struct stat sb;
	CHECK_EQ(stat("/proc/mtrr", &sb), 0);
	CHECK_EQ(sb.st_mode & 07777, 0644);

	/* The firmware's state, against the registers and the real tool. */
	lines_match_registers();
	char out[256], want[64];
	char* rd[] = { "/usr/bin/rdmsr", "-0", "0x200", NULL };
	CHECK_EQ(run_capture(rd, out, sizeof(out)), 0);
	snprintf(want, sizeof(want), "%016llx\n", (unsigned long long)msr(0x200));
	CHECK(!strcmp(out, want));

	/* Write-combining over the VGA window: a new register, then a second
	 * use of it; each disable takes one use away. */
	const char* add = "base=0xfd000000 size=0x1000000 type=write-combining\n";
	CHECK_EQ(write_line(add), (int)strlen(add));
	int reg = -1;
	for (int r = 0; r < 8 && reg < 0; r++) {
		const char* l = reg_line(r);
		if (l && strstr(l, "base=0x0fd000000") && strstr(l, "size=   16MB") && strstr(l, "write-combining"))
			reg = r;
	}
	CHECK(reg >= 0);
	if (reg >= 0) {
		CHECK_EQ(msr(0x200 + 2 * reg), 0xfd000001ull);
		CHECK_EQ(msr(0x201 + 2 * reg), 0xfff000800ull);
		CHECK_EQ(count_of(reg), 1);
		CHECK_EQ(write_line(add), (int)strlen(add));
		CHECK_EQ(count_of(reg), 2);
		lines_match_registers();
		char dis[32];
		snprintf(dis, sizeof(dis), "disable=%d\n", reg);
		CHECK_EQ(write_line(dis), (int)strlen(dis));
		CHECK_EQ(count_of(reg), 1);
		CHECK_EQ(write_line(dis), (int)strlen(dis));
		CHECK(reg_line(reg) == NULL);
		CHECK_EQ(msr(0x201 + 2 * reg) & 0x800, 0);
		/* A third disable finds nothing to take. */
		(void)logged("");
		CHECK_EQ(write_line(dis), -EINVAL);
		snprintf(want, sizeof(want), "mtrr: MTRR %d not used", reg);
		CHECK(logged(want));
	}

	/* Refusals, with the kernel's reasons. */
	CHECK(write_line("base=0xd0000000 size=0x1000000 type=write-back\n") > 0);
	(void)logged("");
	CHECK_EQ(write_line("base=0xd0000000 size=0x100000 type=write-combining\n"), -EINVAL);
	CHECK(logged("mtrr: type mismatch for d0000000,100000 old: write-back new: write-combining"));
	CHECK_EQ(write_line("base=0xc0000000 size=0x40000000 type=write-combining\n"), -EINVAL);
	CHECK(logged("mtrr: 0xc0000000,0x40000000 overlaps existing 0xd0000000,0x1000000"));
	CHECK_EQ(write_line("base=0xd0000000 size=0x1000000 type=nocache\n"), -EINVAL);
	CHECK_EQ(write_line("base=0xd0000800 size=0x1000000 type=write-back\n"), -EINVAL);
	CHECK_EQ(write_line("size=0x1000000 base=0xd0000000 type=write-back\n"), -EINVAL);
	CHECK_EQ(write_line("base=0xd0000000 size=0x1000000 type=write-back\n"), 47);

	/* Only the administrator changes ranges, even through a file opened by
	 * root. */
	int wfd = open("/proc/mtrr", O_WRONLY);
	CHECK(wfd >= 0);
	pid_t c = fork();
	if (c == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		struct mtrr_gentry g = { 0, 0, 0, 0 };
		if (ioctl(wfd, MTRRIOC_GET_ENTRY, &g) != 0)
			_exit(3);
		struct mtrr_sentry s = { 0xfe000000, 0x100000, 1 };
		if (ioctl(wfd, MTRRIOC_ADD_ENTRY, &s) != -1 || errno != EPERM)
			_exit(4);
		_exit(write(wfd, add, strlen(add)) < 0 && errno == EPERM ? 0 : 5);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : 99, 0);
	close(wfd);

	/* The ioctl records: two adds through one file, one delete, the rest
	 * undone at close. */
	int fd = open("/proc/mtrr", O_RDONLY);
	CHECK(fd >= 0);
	struct mtrr_sentry s = { 0xfe000000, 0x100000, 1 };
	CHECK_EQ(ioctl(fd, MTRRIOC_ADD_ENTRY, &s), 0);
	CHECK_EQ(ioctl(fd, MTRRIOC_ADD_ENTRY, &s), 0);
	int ireg = -1;
	for (int r = 0; r < 8; r++) {
		struct mtrr_gentry g = { (uint32_t)r, 0, 0, 0 };
		CHECK_EQ(ioctl(fd, MTRRIOC_GET_ENTRY, &g), 0);
		if (g.base == 0xfe000000 && g.size == 0x100000 && g.type == 1)
			ireg = r;
	}
	CHECK(ireg >= 0);
	if (ireg >= 0) {
		CHECK_EQ(count_of(ireg), 2);
		struct mtrr_gentry g = { (uint32_t)ireg, 0, 0, 0 };
		CHECK_EQ(ioctl(fd, MTRRIOC_GET_PAGE_ENTRY, &g), 0);
		CHECK(g.base == 0xfe000 && g.size == 0x100 && g.type == 1);
		CHECK_EQ(ioctl(fd, MTRRIOC_DEL_ENTRY, &s), 0);
		CHECK_EQ(count_of(ireg), 1);
	}
	struct mtrr_gentry bad = { 8, 0, 0, 0 };
	CHECK_EQ(ERR(ioctl(fd, MTRRIOC_GET_ENTRY, &bad)), -EINVAL);
	CHECK_EQ(ERR(ioctl(fd, 0x4d42, &bad)), -ENOTTY);
	CHECK_EQ(ERR(ioctl(fd, MTRRIOC_ADD_ENTRY, (void*)16)), -EFAULT);
	struct mtrr_sentry odd = { 0xfe000800, 0x1000, 0 };
	CHECK_EQ(ERR(ioctl(fd, MTRRIOC_ADD_ENTRY, &odd)), -EINVAL);
	/* A range this file did not add cannot be deleted through it. */
	struct mtrr_sentry wb = { 0xd0000000, 0x1000000, 6 };
	CHECK_EQ(ERR(ioctl(fd, MTRRIOC_DEL_ENTRY, &wb)), -EINVAL);
	close(fd);
	if (ireg >= 0)
		CHECK(reg_line(ireg) == NULL);
	/* Kill takes a use that no file counted. */
	fd = open("/proc/mtrr", O_RDONLY);
	CHECK_EQ(ioctl(fd, MTRRIOC_KILL_ENTRY, &wb), 0);
	CHECK_EQ(ioctl(fd, MTRRIOC_KILL_ENTRY, &wb), 0);
	close(fd);
	CHECK(!strstr(proc_mtrr(), "base=0x0d0000000"));
	lines_match_registers();

	printf("l_mtrr: %d failed\n", failures);
	return failures ? 1 : 0;
}
