/* The user-space driver DMA device from a program, booted with
 * bigphysarea=4096 (16 MiB): /dev/udma0 maps physically contiguous buffers
 * (a 4 MiB entry per whole 4 MiB, small entries for the rest, as pagemap
 * shows them, inside the "Bigphysarea" range of /proc/iomem); patterns
 * written and read back, also through /proc/self/mem (the page-pinning
 * path); read-only protection faults on writes; munmap and exit give the
 * buffer back (the free total of /proc/bigphysarea); udma1 has no node.
 * The regression cases are named after the fault each reproduces.
 * With "noarea" (no bigphysarea= option) every mapping is refused. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

#define KB 1024ul
#define MB (1024ul * 1024)
#define CHUNK (4 * MB)

static const char* UDMA0 = "/dev/udma0";

/* The kB figures of /proc/bigphysarea's "total:" row (free, used), -1 if absent. */
static long area_total(int used)
{
	FILE* f = fopen("/proc/bigphysarea", "r");
	if (!f)
		return -1;
	char line[256];
	long fr = -1, us = -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "total: %ld kB %ld kB", &fr, &us) == 2)
			break;
	fclose(f);
	return used ? us : fr;
}

static long area_blocks(int used)
{
	FILE* f = fopen("/proc/bigphysarea", "r");
	if (!f)
		return -1;
	char line[256];
	long fr = -1, us = -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "number of blocks: %ld %ld", &fr, &us) == 2)
			break;
	fclose(f);
	return used ? us : fr;
}

/* The "Bigphysarea" range of /proc/iomem. */
static int iomem_area(unsigned long* start, unsigned long* end)
{
	FILE* f = fopen("/proc/iomem", "r");
	if (!f)
		return -1;
	char line[256];
	int found = -1;
	while (fgets(line, sizeof(line), f)) {
		unsigned long s, e;
		char name[64];
		if (sscanf(line, " %lx-%lx : %63[^\n]", &s, &e, name) == 3 && !strcmp(name, "Bigphysarea")) {
			*start = s;
			*end = e;
			found = 0;
		}
	}
	fclose(f);
	return found;
}

static uint64_t pagemap_entry(unsigned long addr)
{
	static int fd = -1;
	if (fd < 0)
		fd = open("/proc/self/pagemap", O_RDONLY);
	uint64_t e = 0;
	if (pread(fd, &e, 8, (off_t)(addr / 4096) * 8) != 8)
		return 0;
	return e;
}

static void* map_udma(const char* dev, size_t len, int prot, int oflags, void* hint, int* err)
{
	int fd = open(dev, oflags);
	if (fd < 0) {
		*err = errno;
		return MAP_FAILED;
	}
	void* p = mmap(hint, len, prot, MAP_SHARED, fd, 0);
	*err = p == MAP_FAILED ? errno : 0;
	close(fd);
	return p;
}

static uint32_t pattern(size_t i, uint32_t seed) { return (uint32_t)(i * 2654435761u) ^ seed; }

static void fill(void* p, size_t len, uint32_t seed)
{
	uint32_t* w = p;
	for (size_t i = 0; i < len / 4; i += 7)
		w[i] = pattern(i, seed);
	w[len / 4 - 1] = pattern(len / 4 - 1, seed);
}

static int intact(const void* p, size_t len, uint32_t seed)
{
	const uint32_t* w = p;
	for (size_t i = 0; i < len / 4; i += 7)
		if (w[i] != pattern(i, seed))
			return 0;
	return w[len / 4 - 1] == pattern(len / 4 - 1, seed);
}

/* Checks the translations pagemap shows: huge entries for the whole 4 MiB
 * chunks, small ones after, frames consecutive from a start inside the big
 * physical area, 4 MiB aligned when there is a whole chunk. */
static void check_frames(const char* what, unsigned long addr, size_t len)
{
	unsigned long as, ae;
	CHECK(iomem_area(&as, &ae) == 0);
	uint64_t first = pagemap_entry(addr);
	unsigned long pfn0 = (unsigned long)(first & ((1ull << 55) - 1));
	int bad = 0;
	for (size_t off = 0; off < len; off += 4096) {
		uint64_t e = pagemap_entry(addr + off);
		unsigned shift = (unsigned)((e >> 55) & 63);
		unsigned want = off < (len & ~(CHUNK - 1)) ? 22 : 12;
		unsigned long pfn = (unsigned long)(e & ((1ull << 55) - 1));
		if (!(e >> 63) || shift != want || pfn != pfn0 + off / 4096) {
			if (!bad++)
				printf("%s: +%#zx: entry %#llx (want shift %u, pfn %#lx)\n", what, off,
					(unsigned long long)e, want, pfn0 + off / 4096);
		}
	}
	CHECK_EQ(bad, 0);
	CHECK(pfn0 * 4096 >= as && (pfn0 * 4096 + len - 1) <= ae);
	if (len >= CHUNK)
		CHECK_EQ(pfn0 % 1024, 0);
}

static sigjmp_buf fault_jmp;
static volatile int fault_sig;
static void on_fault(int sig)
{
	fault_sig = sig;
	siglongjmp(fault_jmp, 1);
}

/* The signal a write of one word at p raises (0 when it succeeds). */
static int write_faults(volatile uint32_t* p)
{
	fault_sig = 0;
	if (!sigsetjmp(fault_jmp, 1))
		*p = 0x5a5a5a5a;
	return fault_sig;
}

static int read_faults(volatile uint32_t* p)
{
	fault_sig = 0;
	if (!sigsetjmp(fault_jmp, 1))
		(void)*p;
	return fault_sig;
}

static void test_nodes(void)
{
	static const struct { const char* path; const char* dev; } rows[] = {
		{ "/sys/class/udrv/udma0/dev", "63:0" },
		{ "/sys/class/udrv/udma1/dev", "63:1" },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char buf[32] = "";
		FILE* f = fopen(rows[i].path, "r");
		CHECK(f != 0);
		if (f) {
			CHECK(fgets(buf, sizeof(buf), f) != 0);
			fclose(f);
		}
		buf[strcspn(buf, "\n")] = 0;
		CHECK(!strcmp(buf, rows[i].dev));
	}
	/* Minor 2 names no node. */
	errno = 0;
	CHECK(open("/dev/udma2", O_RDWR) < 0 && errno == ENXIO);
	/* Only mmap: no read or write. */
	int fd = open(UDMA0, O_RDWR);
	char c;
	CHECK(fd >= 0 && read(fd, &c, 1) < 0 && write(fd, "x", 1) < 0);
	close(fd);
}

static void test_sizes(void)
{
	static const struct { const char* name; size_t len; } rows[] = {
		{ "4M", 4 * MB }, { "4M+8K", 4 * MB + 8 * KB }, { "3M", 3 * MB }, { "6M", 6 * MB }, { "8K", 8 * KB },
		{ "12M+4K", 12 * MB + 4 * KB },
	};
	long free0 = area_total(0);
	CHECK_EQ(free0, 16 * 1024);
	CHECK_EQ(area_total(1), 0);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int err;
		size_t len = rows[i].len;
		uint32_t* p = map_udma(UDMA0, len, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
		CHECK(p != MAP_FAILED);
		if (p == MAP_FAILED) {
			printf("%s: mmap: %s\n", rows[i].name, strerror(err));
			continue;
		}
		CHECK_EQ((unsigned long)p % CHUNK, 0);
		CHECK_EQ(area_total(1), (long)(len / KB));
		CHECK_EQ(area_total(0), free0 - (long)(len / KB));
		fill(p, len, 0x1000 + i);
		CHECK(intact(p, len, 0x1000 + i));
		check_frames(rows[i].name, (unsigned long)p, len);
		/* Through the page-pinning path: /proc/self/mem reads the buffer
		 * page by page from its huge and small entries. */
		int mfd = open("/proc/self/mem", O_RDONLY);
		uint32_t word[2];
		size_t last = len - 8;
		CHECK(mfd >= 0 && pread(mfd, word, 8, (off_t)(unsigned long)p + (off_t)last) == 8);
		CHECK(!memcmp(word, (char*)p + last, 8));
		char* copy = malloc(len);
		CHECK(copy && pread(mfd, copy, len, (off_t)(unsigned long)p) == (ssize_t)len && !memcmp(copy, p, len));
		free(copy);
		close(mfd);
		CHECK_EQ(munmap(p, len), 0);
		CHECK_EQ(area_total(0), free0);
		CHECK_EQ(area_total(1), 0);
		CHECK_EQ(area_blocks(0), 1);
		CHECK_EQ(read_faults(p), SIGSEGV);
	}
	/* More than the area holds; one node only. */
	int err;
	CHECK(map_udma(UDMA0, 16 * MB + 4 * KB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err) == MAP_FAILED && err == ENOMEM);
	CHECK(map_udma("/dev/udma1", 4 * MB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err) == MAP_FAILED && err == ENOMEM);
	CHECK_EQ(area_total(0), free0);
	/* The whole area in one mapping, twice over. */
	for (int round = 0; round < 2; round++) {
		uint32_t* p = map_udma(UDMA0, 16 * MB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
		CHECK(p != MAP_FAILED);
		if (p == MAP_FAILED)
			continue;
		CHECK_EQ(area_total(0), 0);
		fill(p, 16 * MB, 77 + round);
		CHECK(intact(p, 16 * MB, 77 + round));
		CHECK(map_udma(UDMA0, 4 * KB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err) == MAP_FAILED && err == ENOMEM);
		CHECK_EQ(munmap(p, 16 * MB), 0);
	}
	CHECK_EQ(area_total(0), free0);
}

static void test_hint(void)
{
	int err;
	/* A hint off a 4 MiB boundary is rounded up. */
	void* hint = (void*)0x50001000;
	char* p = map_udma(UDMA0, 4 * MB, PROT_READ | PROT_WRITE, O_RDWR, hint, &err);
	CHECK(p == (char*)0x50400000);
	/* A hint whose rounded range collides falls back to the search. */
	char* q = map_udma(UDMA0, 3 * MB, PROT_READ | PROT_WRITE, O_RDWR, (void*)0x50200000, &err);
	CHECK(q != MAP_FAILED && q != p && (unsigned long)q % CHUNK == 0);
	CHECK(q + 3 * MB <= p || q >= p + 4 * MB);
	if (q != MAP_FAILED)
		CHECK_EQ(munmap(q, 3 * MB), 0);
	if (p != MAP_FAILED)
		CHECK_EQ(munmap(p, 4 * MB), 0);
}

static void test_protection(void)
{
	int err;
	size_t len = 6 * MB;
	uint32_t* p = map_udma(UDMA0, len, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	fill(p, len, 0xabc);
	uint32_t* huge = p + 1000;
	uint32_t* small = p + (5 * MB) / 4;
	CHECK_EQ(mprotect(p, len, PROT_READ), 0);
	CHECK_EQ(write_faults(huge), SIGSEGV);
	CHECK_EQ(write_faults(small), SIGSEGV);
	CHECK(intact(p, len, 0xabc));
	CHECK_EQ(mprotect(p, len, PROT_READ | PROT_WRITE), 0);
	CHECK_EQ(write_faults(huge), 0);
	CHECK_EQ(write_faults(small), 0);
	CHECK_EQ(*huge, 0x5a5a5a5a);
	CHECK_EQ(munmap(p, len), 0);
}

/* Regression: the small entries took the fixed protection 0x27, writable,
 * whatever the mapping asked for: a PROT_READ mapping (or one of a node
 * opened read-only) could be written. */
static void read_only_mapping_got_writable_small_entries(void)
{
	static const struct { int prot, oflags; size_t len; } rows[] = {
		{ PROT_READ, O_RDWR, 3 * MB }, { PROT_READ, O_RDWR, 4 * MB + 8 * KB }, { PROT_READ, O_RDONLY, 3 * MB },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int err;
		uint32_t* p = map_udma(UDMA0, rows[i].len, rows[i].prot, rows[i].oflags, 0, &err);
		CHECK(p != MAP_FAILED);
		if (p == MAP_FAILED)
			continue;
		CHECK_EQ(read_faults(p), 0);
		CHECK_EQ(write_faults(p), SIGSEGV);
		CHECK_EQ(write_faults(p + rows[i].len / 4 - 1), SIGSEGV);
		if (rows[i].oflags == O_RDONLY)
			CHECK(mprotect(p, rows[i].len, PROT_READ | PROT_WRITE) < 0 && errno == EACCES);
		CHECK_EQ(munmap(p, rows[i].len), 0);
	}
}

/* Regression: unmapping part of an area gave the whole buffer back while
 * the rest stayed mapped (a use-after-free through the rest); pieces are
 * refused, for munmap, mprotect, mremap and madvise alike. */
static void partial_unmap_freed_the_whole_buffer(void)
{
	int err;
	size_t len = 6 * MB;
	long free0 = area_total(0);
	char* p = map_udma(UDMA0, len, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	fill(p, len, 0x77);
	static const struct { unsigned long off, len; } pieces[] = {
		{ 0, 4096 }, { 4 * MB, 2 * MB }, { 5 * MB, 4096 }, { 0, 4 * MB }, { 2 * MB, 4 * MB },
	};
	for (unsigned i = 0; i < sizeof(pieces) / sizeof(pieces[0]); i++) {
		errno = 0;
		CHECK(munmap(p + pieces[i].off, pieces[i].len) < 0 && errno == EINVAL);
		errno = 0;
		CHECK(mprotect(p + pieces[i].off, pieces[i].len, PROT_READ) < 0 && errno == EINVAL);
		errno = 0;
		CHECK(mlock(p + pieces[i].off, pieces[i].len) < 0 || munlock(p + pieces[i].off, pieces[i].len) == 0);
	}
	CHECK(mremap(p, len, 4 * MB, 0) == MAP_FAILED && errno == EINVAL);
	CHECK(mremap(p, len, 8 * MB, 0) == MAP_FAILED);
	CHECK(mremap(p, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, (void*)0x60000000) == MAP_FAILED);
	CHECK_EQ(area_total(0), free0 - (long)(len / KB));
	CHECK(intact(p, len, 0x77));
	CHECK_EQ(write_faults((uint32_t*)(p + 5 * MB)), 0);
	CHECK_EQ(munmap(p, len), 0);
	CHECK_EQ(area_total(0), free0);
}

/* Regression: MADV_DONTNEED ran the unmap hook over the area, which gave
 * the buffer back under the live mapping; MADV_DOFORK let a child copy the
 * entries and give the buffer back a second time at its exit. */
static void madvise_gave_the_buffer_back_under_a_live_area(void)
{
	int err;
	size_t len = 4 * MB + 8 * KB;
	long free0 = area_total(0);
	char* p = map_udma(UDMA0, len, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	fill(p, len, 0x99);
	CHECK(madvise(p, len, MADV_DONTNEED) < 0 && errno == EINVAL);
	CHECK(madvise(p, len, MADV_DOFORK) < 0 && errno == EINVAL);
	CHECK_EQ(area_total(0), free0 - (long)(len / KB));
	/* The child has no copy of the area. */
	pid_t c = fork();
	if (c == 0) {
		signal(SIGSEGV, SIG_DFL);
		(void)*(volatile char*)p;
		_exit(0);
	}
	int st;
	CHECK(waitpid(c, &st, 0) == c && WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
	CHECK_EQ(area_total(0), free0 - (long)(len / KB));
	CHECK(intact(p, len, 0x99));
	CHECK_EQ(munmap(p, len), 0);
	CHECK_EQ(area_total(0), free0);
}

/* Regression: the buffer was allocated with page alignment only, while a
 * huge entry maps the 4 MiB frame its address falls in: behind a small
 * buffer, a 4 MiB mapping reached the small buffer and memory before the
 * area.  Buffers of 4 MiB or more now start on a 4 MiB frame. */
static void buffer_of_4mib_not_on_a_4mib_frame(void)
{
	int err;
	long free0 = area_total(0);
	char* small = map_udma(UDMA0, 8 * KB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
	CHECK(small != MAP_FAILED);
	char* big = map_udma(UDMA0, 4 * MB + 4 * KB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
	CHECK(big != MAP_FAILED);
	if (small == MAP_FAILED || big == MAP_FAILED)
		return;
	fill(small, 8 * KB, 5);
	fill(big, 4 * MB + 4 * KB, 6);
	CHECK(intact(small, 8 * KB, 5));
	CHECK(intact(big, 4 * MB + 4 * KB, 6));
	check_frames("behind 8K", (unsigned long)big, 4 * MB + 4 * KB);
	/* The gap before the aligned buffer stays free: 8K used, then a free
	 * block up to the next 4 MiB frame and one after the buffer. */
	CHECK_EQ(area_blocks(1), 2);
	CHECK_EQ(area_blocks(0), 2);
	CHECK_EQ(area_total(0), free0 - 8 - 4 * 1024 - 4);
	CHECK_EQ(munmap(big, 4 * MB + 4 * KB), 0);
	CHECK_EQ(munmap(small, 8 * KB), 0);
	CHECK_EQ(area_total(0), free0);
	CHECK_EQ(area_blocks(0), 1);
}

/* An exiting process gives its buffers back. */
static void test_exit(void)
{
	long free0 = area_total(0);
	pid_t c = fork();
	if (c == 0) {
		int err;
		char* a = map_udma(UDMA0, 4 * MB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
		char* b = map_udma(UDMA0, 3 * MB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err);
		if (a == MAP_FAILED || b == MAP_FAILED)
			_exit(2);
		a[0] = b[0] = 1;
		_exit(area_total(0) == free0 - 7 * 1024 ? 0 : 3);
	}
	int st;
	CHECK(waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(area_total(0), free0);
}

static void test_no_area(void)
{
	CHECK(access("/proc/bigphysarea", F_OK) < 0);
	unsigned long s, e;
	CHECK(iomem_area(&s, &e) < 0);
	int err;
	CHECK(map_udma(UDMA0, 4 * KB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err) == MAP_FAILED && err == ENOMEM);
	CHECK(map_udma(UDMA0, 4 * MB, PROT_READ | PROT_WRITE, O_RDWR, 0, &err) == MAP_FAILED && err == ENOMEM);
}

int main(int argc, char** argv)
{
	setvbuf(stdout, 0, _IONBF, 0);
	mount("proc", "/proc", "proc", 0, 0);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_fault;
	sigaction(SIGSEGV, &sa, 0);
	sigaction(SIGBUS, &sa, 0);
	if (argc > 1 && !strcmp(argv[1], "noarea")) {
		test_no_area();
	} else {
		test_nodes();
		test_sizes();
		test_hint();
		test_protection();
		read_only_mapping_got_writable_small_entries();
		partial_unmap_freed_the_whole_buffer();
		madvise_gave_the_buffer_back_under_a_live_area();
		buffer_of_4mib_not_on_a_4mib_frame();
		test_exit();
	}
	printf("l_udma: %d failed\n", failures);
	return failures ? 1 : 0;
}
