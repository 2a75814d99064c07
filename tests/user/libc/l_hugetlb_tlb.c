/* Maps 16 MiB of a hugetlbfs file, touches every huge page, says where,
 * and keeps running so that its page directory is the one QEMU's monitor
 * shows (tests/host/hugetlb-tlb-test asks it for "info tlb" and ends the run). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

int main(void)
{
	mkdir("/huge", 0755);
	if (mount("none", "/huge", "hugetlbfs", 0, 0))
		return 1;
	int fd = open("/huge/tlb", O_RDWR | O_CREAT, 0644);
	volatile char* p = mmap(0, 16 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		return 2;
	for (int i = 0; i < 4; i++)
		p[i << 22] = 1;
	printf("=== huge mapped at %lx\n", (unsigned long)p);
	fflush(stdout);
	for (;;)
		p[0]++;
}
