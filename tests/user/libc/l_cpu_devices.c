/* The register devices of processor 0 from user space: the MSR device's
 * 8-byte slots (every slot the same register, a count not a multiple of 8
 * refused, a write needing raw-I/O rights), the CPUID device's 16-byte slots
 * advancing the leaf, minor 1 refused, the two seek forms; then Debian's
 * rdmsr and cpuid (in kernel-device mode) read the same values through the
 * nodes.  The PC speaker's and the CMOS clock's platform devices are
 * registered too, the clock's with its ports claimed and a boot line, and
 * debugfs has the architecture's "x86" directory.  (QEMU's TCG answers every register, unknown ones with 0, so the
 * refusal of a missing register cannot be shown here.) */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

enum { MSR_TSC = 0x10, MSR_SYSENTER_CS = 0x174 };

int main(void)
{
	mkdir("/dev/cpu", 0755);
	mkdir("/dev/cpu/0", 0755);
	CHECK_EQ(mknod("/dev/cpu/0/msr", S_IFCHR | 0600, makedev(202, 0)), 0);
	CHECK_EQ(mknod("/dev/cpu/0/cpuid", S_IFCHR | 0444, makedev(203, 0)), 0);
	CHECK_EQ(mknod("/dev/msr1", S_IFCHR | 0600, makedev(202, 1)), 0);
	CHECK_EQ(mknod("/dev/cpuid1", S_IFCHR | 0600, makedev(203, 1)), 0);

	/* Only processor 0 exists. */
	CHECK_EQ(ERR(open("/dev/msr1", O_RDONLY)), -ENXIO);
	CHECK_EQ(ERR(open("/dev/cpuid1", O_RDONLY)), -ENXIO);

	int m = open("/dev/cpu/0/msr", O_RDWR);
	CHECK(m >= 0);
	uint64_t v[4] = { 0 };
	/* Slots are 8 bytes: 12 is refused, 16 reads the register twice. */
	CHECK_EQ(ERR(pread(m, v, 12, MSR_TSC)), -EINVAL);
	CHECK_EQ(pread(m, v, 16, MSR_TSC), 16);
	printf("MSR 0x10 twice: %llu %llu\n", (unsigned long long)v[0], (unsigned long long)v[1]);
	CHECK(v[1] >= v[0]);   /* the time-stamp counter, read twice (QEMU's TCG keeps it 0) */
	/* Registers above 2^31 are positions, not negative offsets. */
	CHECK_EQ(pread(m, v, 8, 0xc0000080), 8);
	CHECK_EQ(pread(m, v, 32, MSR_SYSENTER_CS), 32);
	CHECK(v[0] != 0 && v[0] == v[1] && v[1] == v[2] && v[2] == v[3]);
	uint64_t sysenter_cs = v[0];
	/* The position is the register and is not advanced by a read. */
	CHECK_EQ(lseek(m, MSR_SYSENTER_CS, SEEK_SET), MSR_SYSENTER_CS);
	CHECK_EQ(read(m, v, 8), 8);
	CHECK_EQ(lseek(m, 0, SEEK_CUR), MSR_SYSENTER_CS);
	CHECK_EQ(v[0], sysenter_cs);
	CHECK_EQ(lseek(m, -4, SEEK_CUR), MSR_SYSENTER_CS - 4);
	CHECK_EQ(ERR(lseek(m, 0, SEEK_END)), -EINVAL);
	/* A write puts the value back (the same one: harmless). */
	CHECK_EQ(pwrite(m, &sysenter_cs, 8, MSR_SYSENTER_CS), 8);
	CHECK_EQ(ERR(pwrite(m, &sysenter_cs, 4, MSR_SYSENTER_CS)), -EINVAL);
	void* volatile unmapped = (void*)16;
	CHECK_EQ(ERR(pread(m, unmapped, 8, MSR_SYSENTER_CS)), -EFAULT);

	/* An unprivileged holder of the open file may read but not write. */
	pid_t c = fork();
	if (c == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		uint64_t x;
		if (pread(m, &x, 8, MSR_SYSENTER_CS) != 8 || x != sysenter_cs)
			_exit(3);
		_exit(pwrite(m, &x, 8, MSR_SYSENTER_CS) < 0 && errno == EPERM ? 0 : 4);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : 99, 0);
	close(m);

	/* CPUID: 16-byte slots, one leaf each, the position advancing. */
	int q = open("/dev/cpu/0/cpuid", O_RDONLY);
	CHECK(q >= 0);
	uint32_t r[8];
	CHECK_EQ(ERR(read(q, r, 8)), -EINVAL);
	CHECK_EQ(read(q, r, 32), 32);
	CHECK_EQ(lseek(q, 0, SEEK_CUR), 2);
	unsigned a, b, cc, d;
	__cpuid(0, a, b, cc, d);
	CHECK(r[0] == a && r[1] == b && r[2] == cc && r[3] == d);
	unsigned leaf0[4] = { a, b, cc, d };
	__cpuid(1, a, b, cc, d);
	CHECK(r[4] == a && r[5] == b && r[6] == cc && r[7] == d);
	unsigned leaf1[4] = { a, b, cc, d };
	close(q);

	/* The real tools through the nodes. */
	char out[4096], want[128];
	char* rd[] = { "/usr/bin/rdmsr", "-0", "0x174", NULL };
	CHECK_EQ(run_capture(rd, out, sizeof(out)), 0);
	snprintf(want, sizeof(want), "%016llx\n", (unsigned long long)sysenter_cs);
	printf("rdmsr -0 0x174: %s", out);
	CHECK(!strcmp(out, want));
	char* rd10[] = { "/usr/bin/rdmsr", "0x10", NULL };
	CHECK_EQ(run_capture(rd10, out, sizeof(out)), 0);
	char* cp[] = { "/usr/bin/cpuid", "-k", "-r", "-1", NULL };
	CHECK_EQ(run_capture(cp, out, sizeof(out)), 0);
	for (int leaf = 0; leaf < 2; leaf++) {
		const unsigned* l = leaf ? leaf1 : leaf0;
		snprintf(want, sizeof(want), "eax=0x%08x ebx=0x%08x ecx=0x%08x edx=0x%08x", l[0], l[1], l[2], l[3]);
		if (!strstr(out, want)) {
			printf("cpuid -k -r -1 lacks leaf %d \"%s\":\n%.600s\n", leaf, want, out);
			failures++;
		}
	}

	/* The PC speaker's platform device is there for a driver. */
	mkdir("/sys", 0555);
	CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	struct stat sb;
	CHECK_EQ(stat("/sys/devices/platform/pcspkr", &sb), 0);
	CHECK(S_ISDIR(sb.st_mode));
	CHECK_EQ(stat("/sys/devices/platform/rtc_cmos", &sb), 0);
	CHECK(S_ISDIR(sb.st_mode));
	CHECK_EQ(stat("/sys/bus/platform/devices/rtc_cmos", &sb), 0);
	/* Timekeeping is a system device, suspended and resumed with the rest. */
	CHECK_EQ(stat("/sys/devices/system/timekeeping/timekeeping0", &sb), 0);
	CHECK(S_ISDIR(sb.st_mode));
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	static char text[1 << 17];
	FILE* f = fopen("/proc/ioports", "r");
	CHECK(f != NULL);
	if (f) {
		size_t n = fread(text, 1, sizeof(text) - 1, f);
		text[n] = 0;
		fclose(f);
		CHECK(strstr(text, "0070-0071 : rtc_cmos\n") != NULL);
	}
	/* The architecture's debugfs directory. */
	mkdir("/sys/kernel/debug", 0755);
	CHECK_EQ(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL), 0);
	CHECK_EQ(stat("/sys/kernel/debug/x86", &sb), 0);
	CHECK(S_ISDIR(sb.st_mode));
	int n = klogctl(3, text, sizeof(text) - 1);
	CHECK(n > 0);
	if (n > 0) {
		text[n] = 0;
		CHECK(strstr(text, "platform rtc_cmos: registered platform RTC device (no PNP device found)\n") != NULL);
	}

	printf("l_cpu_devices: %d failed\n", failures);
	return failures ? 1 : 0;
}
