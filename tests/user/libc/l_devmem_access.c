/* Another process's /dev/mem mapping read and written through the area's
 * access slot: ptrace PEEKDATA and POKEDATA on a traced child's mapping of
 * the VGA text window and the BIOS area, and /proc/<pid>/mem reads of it
 * (it has no write), must see what the mapping itself holds (page pinning
 * refuses raw-frame areas, so without the slot they read nothing). */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../check.h"

static int failures;

/* The last page of the VGA text window (beyond what the console draws)
 * and the BIOS's first page. */
#define VGA_PAGE 0xbf000
#define BIOS_PAGE 0xf0000

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mknod("/dev/mem", S_IFCHR | 0600, makedev(1, 1));
	int fd = open("/dev/mem", O_RDWR);
	CHECK(fd >= 0);
	volatile uint32_t* vga = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, VGA_PAGE);
	const volatile uint32_t* bios = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, BIOS_PAGE);
	CHECK(vga != MAP_FAILED && bios != MAP_FAILED);
	if (vga == MAP_FAILED || bios == MAP_FAILED)
		return 1;
	vga[10] = 0x5a17c0de;
	vga[11] = 0x0badf00d;
	/* The child inherits both mappings and waits to be looked at. */
	pid_t child = fork();
	if (child == 0) {
		ptrace(PTRACE_TRACEME, 0, 0, 0);
		raise(SIGSTOP);
		_exit(vga[12] == 0x600dcafe ? 0 : 3);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFSTOPPED(status));
	errno = 0;
	long w = ptrace(PTRACE_PEEKDATA, child, (void*)&vga[10], 0);
	CHECK_EQ(errno, 0);
	CHECK_EQ((uint32_t)w, 0x5a17c0de);
	errno = 0;
	w = ptrace(PTRACE_PEEKDATA, child, (void*)&bios[3], 0);
	CHECK_EQ(errno, 0);
	CHECK_EQ((uint32_t)w, bios[3]);
	/* A write into the child's mapping lands in the frame both map. */
	CHECK_EQ(ptrace(PTRACE_POKEDATA, child, (void*)&vga[12], (void*)0x600dcafe), 0);
	CHECK_EQ(vga[12], 0x600dcafe);

	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/mem", child);
	int mem = open(path, O_RDONLY);
	CHECK(mem >= 0);
	uint32_t two[2] = { 0, 0 };
	/* Unaligned and across words. */
	char bytes[7];
	CHECK_EQ(pread(mem, two, 8, (off_t)(uintptr_t)&vga[10]), 8);
	CHECK_EQ(two[0], 0x5a17c0de);
	CHECK_EQ(two[1], 0x0badf00d);
	CHECK_EQ(pread(mem, bytes, 7, (off_t)(uintptr_t)&vga[10] + 1), 7);
	CHECK(!memcmp(bytes, (const char*)&vga[10] + 1, 7));
	static char rom[4096];
	CHECK_EQ(pread(mem, rom, sizeof(rom), (off_t)(uintptr_t)bios), (long)sizeof(rom));
	CHECK(!memcmp(rom, (const void*)bios, sizeof(rom)));
	close(mem);
	/* The read-only BIOS mapping takes no write. */
	CHECK(ptrace(PTRACE_POKEDATA, child, (void*)&bios[3], (void*)0x7e57ab1e) < 0);

	CHECK_EQ(ptrace(PTRACE_CONT, child, 0, 0), 0);
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	printf("l_devmem_access: %d failed\n", failures);
	return failures ? 1 : 0;
}
