/* The processor's caches as /proc/cpuinfo, the boot log and
 * /sys/devices/system/cpu/cpu0/cache show them, against CPUID run here.
 * The set boots on several processor models (Intel with leaf 4, Intel
 * with leaf-2 descriptors only, AMD with the extended leaves). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

/* Checks the kernel's cache records by decoding the same CPUID leaves in user space and comparing
   the results as text or numbers. main mounts proc and sysfs, reads the vendor, family and highest
   leaves, and picks one branch: Intel leaf 4, the AMD extended leaves, or a check that the cache
   directory is absent. Both vendor tests read sysfs through attr and pass each index to
   check_consistent. The size in /proc/cpuinfo is then matched against the boot log, and failures
   decides the exit status. */
static int failures;
#include "../check.h"

static const char* const DIR0 = "/sys/devices/system/cpu/cpu0/cache";

/* The subleaf goes in ECX, which leaf 4 uses to choose a cache. Results are stored in the order
   EAX, EBX, ECX, EDX. */
static void cpuid(unsigned leaf, unsigned sub, unsigned r[4])
{
	__asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "0"(leaf), "2"(sub));
}

/* Returns the byte count or a negative errno. A single read takes at most size - 1 bytes, leaving
   room for the terminator; on failure out gets no terminator. */
static int read_text(const char* path, char* out, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = read(fd, out, size - 1);
	/* Saved first because close may overwrite errno. */
	int e = errno;
	close(fd);
	if (n < 0)
		return -e;
	out[n] = 0;
	return n;
}

/* The result lives in one static buffer that the next call overwrites, so compare or copy it
   before calling again. An unreadable attribute gives an empty string, which attr_num turns into
   0. */
static const char* attr(unsigned index, const char* name)
{
	static char val[256];
	char path[128];
	snprintf(path, sizeof(path), "%s/index%u/%s", DIR0, index, name);
	if (read_text(path, val, sizeof(val)) < 0)
		return "";
	return val;
}

static unsigned long attr_num(unsigned index, const char* name) { return strtoul(attr(index, name), NULL, 10); }

static long write_attr(unsigned index, const char* name, const char* text)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/index%u/%s", DIR0, index, name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = write(fd, text, strlen(text));
	if (r < 0)
		r = -errno;
	close(fd);
	return r;
}

static int index_exists(unsigned index)
{
	char path[128];
	struct stat st;
	snprintf(path, sizeof(path), "%s/index%u", DIR0, index);
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Every directory's geometry multiplies out to its size. */
static void check_consistent(unsigned index)
{
	unsigned long line = attr_num(index, "coherency_line_size"), parts = attr_num(index, "physical_line_partition"),
		      ways = attr_num(index, "ways_of_associativity"), sets = attr_num(index, "number_of_sets");
	/* Read after the numeric attributes, since any later attr call would replace the text size
	   points to. */
	const char* size = attr(index, "size");
	char want[32];
	/* For example, 64-byte lines, 1 partition, 8 ways and 64 sets give 32768 bytes, so "32K" and a
	   newline. */
	snprintf(want, sizeof(want), "%luK\n", line * parts * ways * sets / 1024);
	if (strcmp(size, want)) {
		printf("index%u: size %s, geometry gives %s", index, size, want);
		failures++;
	}
	CHECK(!strcmp(attr(index, "shared_cpu_map"), "1\n"));
	CHECK(!strcmp(attr(index, "shared_cpu_list"), "0\n"));
}

/* Returns -2 if the file gives no text and -1 if it has no cache size line. The 14 skipped below
   is the length of the search key, including its leading newline. */
static long cpuinfo_cache_kb(void)
{
	static char text[8192];
	if (read_text("/proc/cpuinfo", text, sizeof(text)) <= 0)
		return -2;
	const char* p = strstr(text, "\ncache size\t: ");
	if (!p)
		return -1;
	CHECK(strstr(p + 14, " KB\n") != NULL);
	return strtol(p + 14, NULL, 10);
}

/* The largest level the boot log printed ("CPU: L3 cache: %dK" ...). */
static long logged_cache_kb(void)
{
	static char log[1 << 15];
	int n = klogctl(3, log, sizeof(log) - 1);
	if (n <= 0)
		return -1;
	log[n] = 0;
	/* The first match wins, so L3 must come before both spellings of L2. */
	const char* keys[] = { "CPU: L3 cache: ", "CPU: L2 cache: ", "CPU: L2 Cache: " };
	for (int i = 0; i < 3; i++) {
		const char* p = strstr(log, keys[i]);
		if (p)
			return strtol(p + strlen(keys[i]), NULL, 10);
	}
	return -1;
}

/* The subleaf number doubles as the sysfs index. Type 0 ends the list, leaving n as both the count
   and the first index that must not exist. */
static void test_intel_leaf4(void)
{
	unsigned n = 0, r[4];
	static const char* types[] = { "Unknown\n", "Data\n", "Instruction\n", "Unified\n" };
	unsigned long l2 = 0, l3 = 0;
	for (;; n++) {
		cpuid(4, n, r);
		unsigned type = r[0] & 0x1f;
		if (!type)
			break;
		CHECK(index_exists(n));
		CHECK(!strcmp(attr(n, "type"), types[type < 4 ? type : 0]));
		CHECK(attr_num(n, "level") == ((r[0] >> 5) & 7));
		/* CPUID stores these fields minus one: EBX 0x01c0003f means 64-byte lines, 1 partition and
		   8 ways. */
		CHECK(attr_num(n, "coherency_line_size") == (r[1] & 0xfff) + 1);
		CHECK(attr_num(n, "physical_line_partition") == ((r[1] >> 12) & 0x3ff) + 1);
		CHECK(attr_num(n, "ways_of_associativity") == (r[1] >> 22) + 1);
		CHECK(attr_num(n, "number_of_sets") == r[2] + 1ul);
		CHECK(!strcmp(attr(n, "cache_disable"), "Feature not enabled\n"));
		check_consistent(n);
		unsigned long kb = ((r[1] & 0xfff) + 1ul) * (((r[1] >> 12) & 0x3ff) + 1) * ((r[1] >> 22) + 1) * (r[2] + 1ul) / 1024;
		if (((r[0] >> 5) & 7) == 2)
			l2 = kb;
		if (((r[0] >> 5) & 7) == 3)
			l3 = kb;
	}
	printf("leaf 4: %u caches\n", n);
	CHECK(n > 0 && !index_exists(n));
	CHECK(cpuinfo_cache_kb() == (long)(l3 ? l3 : l2));
}

static void test_amd(unsigned family)
{
	unsigned r5[4], r6[4];
	cpuid(0x80000005, 0, r5);
	cpuid(0x80000006, 0, r6);
	CHECK(!strcmp(attr(0, "type"), "Data\n") && attr_num(0, "level") == 1);
	CHECK(!strcmp(attr(1, "type"), "Instruction\n") && attr_num(1, "level") == 1);
	CHECK(!strcmp(attr(2, "type"), "Unified\n") && attr_num(2, "level") == 2);
	char want[32];
	/* The top byte is the size in KB and the low byte the line size: 0x40020140 gives 64K and 64
	   bytes. */
	snprintf(want, sizeof(want), "%uK\n", r5[2] >> 24);
	CHECK(!strcmp(attr(0, "size"), want));
	snprintf(want, sizeof(want), "%uK\n", r5[3] >> 24);
	CHECK(!strcmp(attr(1, "size"), want));
	CHECK(attr_num(0, "coherency_line_size") == (r5[2] & 0xff));
	CHECK(attr_num(2, "coherency_line_size") == (r6[2] & 0xff));
	/* The level-2 record follows the size the kernel settled on. */
	snprintf(want, sizeof(want), "%ldK\n", cpuinfo_cache_kb());
	CHECK(!strcmp(attr(2, "size"), want));
	int leaves = index_exists(3) ? 4 : 3;
	printf("extended leaves: %d caches\n", leaves);
	CHECK(leaves == (family > 14 && r6[3] ? 4 : 3));
	CHECK(!index_exists(leaves));
	for (int i = 0; i < leaves; i++)
		check_consistent(i);
	for (int i = 0; i < 3; i++)
		CHECK(!strcmp(attr(i, "cache_disable"), "Feature not enabled\n"));
	if (leaves == 4) {
		/* The L3 size field counts 512 KB units, so a field of 4 gives 2048K. */
		snprintf(want, sizeof(want), "%uK\n", ((r6[3] >> 18) & 0x3fff) * 512);
		CHECK(!strcmp(attr(3, "size"), want) && attr_num(3, "level") == 3);
		CHECK(write_attr(3, "cache_disable", "2 0") == -EINVAL);
		CHECK(write_attr(3, "cache_disable", "zz") == -EINVAL);
		/* No northbridge on this machine. */
		CHECK(write_attr(3, "cache_disable", "0 5") == -EINVAL);
		char buf[64];
		char path[128];
		snprintf(path, sizeof(path), "%s/index3/cache_disable", DIR0);
		CHECK(read_text(path, buf, sizeof(buf)) == -EINVAL);
	}
	/* The text index3 refuses with EINVAL makes this write return 0 here. */
	CHECK(write_attr(0, "cache_disable", "2 0") == 0);
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	(void)mount("sysfs", "/sys", "sysfs", 0, NULL);
	unsigned r[4];
	char vendor[13];
	cpuid(0, 0, r);
	unsigned level = r[0];
	/* The vendor string is spread over EBX, EDX, ECX, hence the order 1, 3, 2. */
	memcpy(vendor, &r[1], 4);
	memcpy(vendor + 4, &r[3], 4);
	memcpy(vendor + 8, &r[2], 4);
	vendor[12] = 0;
	cpuid(1, 0, r);
	unsigned family = (r[0] >> 8) & 0xf;
	/* The extended family counts only when the base is 15: 15 plus 1 gives family 16. */
	if (family == 0xf)
		family += (r[0] >> 20) & 0xff;
	cpuid(0x80000000, 0, r);
	unsigned xlevel = r[0];
	printf("%s family %u level %u xlevel %#x\n", vendor, family, level, xlevel);

	struct stat st;
	int has_dir = stat(DIR0, &st) == 0;
	if (!strcmp(vendor, "GenuineIntel") && level >= 4) {
		test_intel_leaf4();
	} else if (!strcmp(vendor, "AuthenticAMD") && xlevel > 0x80000005) {
		CHECK(has_dir);
		test_amd(family);
	} else {
		/* No cache records: no directory. */
		CHECK(!has_dir);
	}
	/* Options that change what the record says about the processor. */
	static char cmdline[1024], info[8192];
	/* If this read fails, the static buffer stays empty and both options count as absent. */
	read_text("/proc/cmdline", cmdline, sizeof(cmdline));
	CHECK(read_text("/proc/cpuinfo", info, sizeof(info)) > 0);
	int notsc = strstr(cmdline, "clearcpuid=4") != NULL;
	CHECK((!strstr(info, "\ncpu MHz\t\t: ")) == notsc);
	CHECK((!strstr(info, " tsc ")) == notsc);
	CHECK(strstr(info, strstr(cmdline, "no-hlt") ? "\nhlt_bug\t\t: yes\n" : "\nhlt_bug\t\t: no\n") != NULL);
	/* The record's size is the largest level the boot lines named. */
	long logged = logged_cache_kb();
	/* A negative value means the log had no cache line, so there is nothing to compare. */
	if (logged >= 0)
		CHECK(cpuinfo_cache_kb() == logged);
	printf("l_cacheinfo: %d failed\n", failures);
	return failures ? 1 : 0;
}
