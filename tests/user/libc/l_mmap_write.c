/* Stores through shared mappings of a host-made ext3 file with holes, once
 * per data mode (each volume on its own IDE disk): stores into holes (after
 * a read fault and straight away), into an allocated page and into the
 * last, partial page reach the disk after msync and umount; a store after
 * msync dirties the page again; then with the volume filled up, a store
 * into a hole is a SIGBUS at the store itself while a store into an
 * allocated page and a read of a hole still work.  The host checks the
 * bytes with debugfs and the volumes with e2fsck -fn afterwards
 * (tests/host/mmap-write-test).  Usage: l_mmap_write DEVICE MODE ...
 * Prints "l_mmap_write: N failed". */
#define _GNU_SOURCE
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
#include <unistd.h>

static int failures;
#include "../check.h"

enum { PAGE = 4096 };
/* The host's layout (tests/host/mmap-write-test): /sparse is 63 pages and
 * 3096 bytes long, page 0 holds seeded(1), everything else is a hole. */
enum { PAGES = 64, TAIL = 3096, SIZE = (PAGES - 1) * PAGE + TAIL };

static uint32_t seeded(uint32_t seed, uint32_t i) { return seed * 0x01000193u + i; }
static void fill(volatile uint32_t* w, size_t len, uint32_t seed)
{
	for (size_t i = 0; i < len / 4; i++)
		w[i] = seeded(seed, (uint32_t)i);
}
static int is_seeded(const volatile uint32_t* w, size_t len, uint32_t seed)
{
	for (size_t i = 0; i < len / 4; i++)
		if (w[i] != seeded(seed, (uint32_t)i))
			return 0;
	return 1;
}
static int is_zero(const volatile unsigned char* b, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (b[i])
			return 0;
	return 1;
}

static sigjmp_buf bus_jump;
static void* volatile bus_addr;
static void on_bus(int sig, siginfo_t* si, void* ctx)
{
	(void)sig;
	(void)ctx;
	bus_addr = si->si_addr;
	siglongjmp(bus_jump, 1);
}

/* Stores one word at p; 1 when the store raised SIGBUS at p. */
static int store_faults(volatile uint32_t* p, uint32_t v)
{
	bus_addr = NULL;
	if (sigsetjmp(bus_jump, 1))
		return bus_addr == (void*)p ? 1 : -1;
	*p = v;
	return 0;
}

static unsigned char* map_sparse(int* fdp)
{
	int fd = open("/mnt/sparse", O_RDWR);
	CHECK_ERRNO(fd >= 0);
	struct stat st;
	CHECK_ERRNO(fstat(fd, &st) == 0);
	CHECK_EQ(st.st_size, SIZE);
	unsigned char* m = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_ERRNO(m != MAP_FAILED);
	*fdp = fd;
	return m == MAP_FAILED ? NULL : m;
}

static void one_volume(const char* dev, const char* mode)
{
	char opts[64];
	snprintf(opts, sizeof opts, "data=%s", mode);
	if (mount(dev, "/mnt", "ext3", 0, opts) != 0) {
		printf("%s: mount %s: errno %d\n", dev, opts, errno);
		failures++;
		return;
	}
	int fd;
	unsigned char* m = map_sparse(&fd);
	if (!m)
		return;
	volatile uint32_t* page0 = (volatile uint32_t*)m;
	volatile uint32_t* page2 = (volatile uint32_t*)(m + 2 * PAGE);
	volatile uint32_t* page3 = (volatile uint32_t*)(m + 3 * PAGE);
	volatile uint32_t* last = (volatile uint32_t*)(m + (PAGES - 1) * PAGE);
	CHECK_ERRNO(is_seeded(page0, PAGE, 1));
	/* A hole read first (mapped read-only, then made writable), a hole
	 * stored into at once, the allocated page, the partial last page. */
	CHECK_ERRNO(is_zero((unsigned char*)page2, PAGE));
	fill(page2, PAGE, 22);
	fill(page3, PAGE, 23);
	fill(page0, PAGE, 20);
	fill(last, TAIL, 24);
	CHECK_EQ(msync(m, PAGES * PAGE, MS_SYNC), 0);
	/* Written back and clean: the next store must dirty the page again. */
	page2[0] = 0x12345678;
	CHECK_EQ(msync(m, PAGES * PAGE, MS_SYNC), 0);
	CHECK_EQ(munmap(m, PAGES * PAGE), 0);
	CHECK_EQ(close(fd), 0);

	/* Fill the volume (root may take the reserved blocks too). */
	int ff = open("/mnt/fill", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK_ERRNO(ff >= 0);
	static char chunk[64 * 1024];
	memset(chunk, 0x5a, sizeof chunk);
	long long filled = 0;
	for (size_t n = sizeof chunk; n >= 1024; n /= 4) {
		for (;;) {
			errno = 0;
			ssize_t w = write(ff, chunk, n);
			if (w <= 0)
				break;
			filled += w;
			/* A write cut short by the full disk moves the position
			 * past what it took (it once stayed, and the next write
			 * took the same blocks again, without end). */
			if (w != (ssize_t)n && lseek(ff, 0, SEEK_CUR) != filled) {
				CHECK_EQ(lseek(ff, 0, SEEK_CUR), filled);
				break;
			}
		}
		CHECK_EQ(errno, ENOSPC);
	}
	struct stat fst;
	CHECK_ERRNO(fstat(ff, &fst) == 0);
	CHECK_EQ(fst.st_size, filled);
	CHECK_EQ(fsync(ff), 0);
	CHECK_EQ(close(ff), 0);
	printf("%s: %s: filled with %lld bytes\n", dev, mode, filled);

	m = map_sparse(&fd);
	if (!m)
		return;
	struct sigaction sa, old;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_bus;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	CHECK_ERRNO(sigaction(SIGBUS, &sa, &old) == 0);
	volatile uint32_t* page5 = (volatile uint32_t*)(m + 5 * PAGE);
	volatile uint32_t* page6 = (volatile uint32_t*)(m + 6 * PAGE);
	/* No block to be had for a hole: the store itself fails, twice. */
	CHECK_EQ(store_faults(page5, 0xbad), 1);
	CHECK_EQ(store_faults(page5 + 100, 0xbad), 1);
	/* An allocated page takes stores; a hole still reads as zeroes. */
	CHECK_EQ(store_faults(page0, seeded(21, 0)), 0);
	fill(page0, PAGE, 21);
	CHECK_ERRNO(is_zero((unsigned char*)page6, PAGE));
	CHECK_ERRNO(is_zero((unsigned char*)page5, PAGE));
	CHECK_ERRNO(sigaction(SIGBUS, &old, NULL) == 0);
	CHECK_EQ(msync(m, PAGES * PAGE, MS_SYNC), 0);
	CHECK_EQ(munmap(m, PAGES * PAGE), 0);
	CHECK_EQ(close(fd), 0);
	CHECK_EQ(umount("/mnt"), 0);
}

int main(int argc, char** argv)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	for (int i = 1; i + 1 < argc; i += 2)
		one_volume(argv[i], argv[i + 1]);
	printf("l_mmap_write: %d failed\n", failures);
	return failures ? 1 : 0;
}
