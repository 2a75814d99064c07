/* /proc/bus/pci from user space: the function files' sizes for root and
 * others, lseek bounds, the ioctls, and the mmap rules (raw I/O needed, the
 * memory kind, a range wholly inside one BAR, else -ENODEV). */
#define _GNU_SOURCE
/* Must come before the headers. BAR addresses are passed as mmap offsets, and one at or above
   0x80000000 does not fit a signed 32-bit off_t. */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

#define PCIIOC_CONTROLLER 0x50434900
#define PCIIOC_MMAP_IS_IO 0x50434901
#define PCIIOC_MMAP_IS_MEM 0x50434902
#define PCIIOC_WRITE_COMBINE 0x50434903

static const char* nic = "/proc/bus/pci/00/03.0";

/* BAR 0 of the e1000 from the device list: start and size. */
static int bar0(unsigned long long* start, unsigned long long* size)
{
	FILE* f = fopen("/proc/bus/pci/devices", "r");
	if (!f)
		return -1;
	char line[512];
	int found = -1;
	while (fgets(line, sizeof(line), f)) {
		unsigned bdf, id, irq;
		unsigned long long r[14];
		/* A usable row gives 17 fields: three leading ones, seven starts in r[0] to r[6] and seven
		   sizes in r[7] to r[13]. The device 0x0018 is bus 0, slot 3 (3 << 3), function 0, the
		   same as the path in nic. The low four bits of a start are flags and are masked off. */
		if (sscanf(line, "%x %x %x %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx", &bdf,
			&id, &irq, &r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6], &r[7], &r[8], &r[9], &r[10], &r[11],
			&r[12], &r[13]) == 17 && bdf == 0x0018 && id == 0x8086100e) {
			*start = r[0] & ~0xfull;
			*size = r[7];
			found = 0;
		}
	}
	fclose(f);
	return found;
}

static long file_size_read(const char* path)
{
	/* Counts the bytes that can really be read instead of trusting st_size: 256 for root, 64 for
	   others. A read error ends the count like the end of the file. */
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	static char buf[8192];
	long total = 0, n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		total += n;
	close(fd);
	return total;
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	unsigned long long start = 0, size = 0;
	CHECK_ERRNO(bar0(&start, &size) == 0);
	CHECK_ERRNO(size >= 4096);
	long page = sysconf(_SC_PAGESIZE);

	CHECK_ERRNO(file_size_read(nic) == 256);
	int fd = open(nic, O_RDWR);
	CHECK_ERRNO(fd >= 0);
	unsigned char id[4];
	/* Configuration space is little-endian, so vendor 0x8086 and device 0x100e read as 86 80 0e
	   10. */
	CHECK_ERRNO(pread(fd, id, 4, 0) == 4 && id[0] == 0x86 && id[1] == 0x80 && id[2] == 0x0e && id[3] == 0x10);
	CHECK_ERRNO(lseek(fd, 0, SEEK_END) == 256);
	CHECK_ERRNO(lseek(fd, 1, SEEK_END) == -1 && errno == EINVAL);
	CHECK_ERRNO(lseek(fd, -1, SEEK_SET) == -1 && errno == EINVAL);
	CHECK_ERRNO(ioctl(fd, PCIIOC_CONTROLLER, 0) == 0);
	CHECK_ERRNO(ioctl(fd, 0x504349ff, 0) == -1 && errno == EINVAL);

	/* The I/O kind (the default) cannot be mapped. */
	void* p = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, (off_t)start);
	CHECK_ERRNO(p == MAP_FAILED && errno == EINVAL);
	/* The kind is chosen on the open file and must be set before mmap; the child, with its own
	   descriptor, sets it again. */
	CHECK_ERRNO(ioctl(fd, PCIIOC_MMAP_IS_MEM, 0) == 0);
	p = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, (off_t)start);
	CHECK_ERRNO(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		volatile unsigned* regs = p;
		/* The volatile read makes the CPU go through the mapping, so a mapping that was granted
		   but does not work is noticed. */
		unsigned ctrl = regs[0];
		(void)ctrl;
		CHECK_ERRNO(munmap(p, page) == 0);
	}
	/* Outside every BAR, and across the end of BAR 0. */
	p = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, (off_t)0x1000);
	CHECK_ERRNO(p == MAP_FAILED && errno == ENODEV);
	/* Starts in the last page of the BAR and runs one page past it. With a size of 0x20000 and 4
	   KiB pages it covers 0x1f000 to 0x21000. */
	p = mmap(NULL, 2 * page, PROT_READ, MAP_SHARED, fd, (off_t)(start + size - page));
	CHECK_ERRNO(p == MAP_FAILED && errno == ENODEV);
	close(fd);

	/* The sysfs "resource0" file maps BAR 0 with offsets relative to it. */
	mkdir("/sys", 0555);
	(void)mount("sysfs", "/sys", "sysfs", 0, NULL);
	int rf = open("/sys/bus/pci/devices/0000:00:03.0/resource0", O_RDWR);
	CHECK_ERRNO(rf >= 0);
	p = mmap(NULL, page, PROT_READ, MAP_SHARED, rf, 0);
	CHECK_ERRNO(p != MAP_FAILED);
	if (p != MAP_FAILED)
		CHECK_ERRNO(munmap(p, page) == 0);
	/* An offset equal to the size is the first one outside the BAR, and here the error is EINVAL,
	   not ENODEV. */
	p = mmap(NULL, page, PROT_READ, MAP_SHARED, rf, (off_t)size);
	CHECK_ERRNO(p == MAP_FAILED && errno == EINVAL);
	close(rf);

	pid_t child = fork();
	if (child == 0) {
		/* The group goes first: once the user id is dropped, the process may no longer change its
		   group. */
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		int bad = 0;
		if (file_size_read(nic) != 64) {
			printf("unprivileged read of %s: %ld bytes\n", nic, file_size_read(nic));
			bad++;
		}
		int f = open(nic, O_RDONLY);
		if (f < 0 || ioctl(f, PCIIOC_MMAP_IS_MEM, 0)) {
			bad++;
		} else {
			void* q = mmap(NULL, page, PROT_READ, MAP_SHARED, f, (off_t)start);
			/* Opening the file and choosing the memory kind are open to anyone; the mapping itself
			   is what must fail. */
			if (q != MAP_FAILED || errno != EPERM) {
				printf("unprivileged mmap: %p errno %d\n", q, errno);
				bad++;
			}
		}
		/* The child has its own copy of failures, so its count travels back as the exit status. */
		_exit(bad);
	}
	int status;
	CHECK_ERRNO(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	printf("l_pci_proc: %d failed\n", failures);
	return failures ? 1 : 0;
}
