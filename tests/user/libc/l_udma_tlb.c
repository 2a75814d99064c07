/* Maps buffers of /dev/udma0 (4 MiB + 8 KiB and 3 MiB writable, 6 MiB made
 * read-only), touches every page, says where, and keeps running so that its
 * page directory is the one QEMU's monitor shows (tests/host/hugetlb-tlb-test
 * compares "info tlb" and "info mem" with the lines printed here). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

static void map(int fd, unsigned long len, int ro)
{
	volatile char* p = mmap(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		_exit(2);
	for (unsigned long off = 0; off < len; off += 4096)
		p[off] = 1;
	if (ro && mprotect((void*)p, len, PROT_READ))
		_exit(3);
	/* Address, length, length of the whole 4 MiB chunks, writable. */
	printf("=== tlb range %lx %lx %lx %c\n", (unsigned long)p, len, len & ~0x3ffffful, ro ? 'R' : 'W');
}

int main(void)
{
	int fd = open("/dev/udma0", O_RDWR);
	if (fd < 0)
		return 1;
	map(fd, (4ul << 20) + 8192, 0);
	map(fd, 3ul << 20, 0);
	map(fd, 6ul << 20, 1);
	printf("=== tlb ready\n");
	fflush(stdout);
	for (;;)
		;
}
