/* /proc/<pid>/exe follows the program's image: a forked child names the
 * same file, and once a process has unmapped every mapping of its image
 * the link is gone (ENOENT) instead of pinning the file for ever. The
 * child unmaps itself from a few bytes of code copied into an anonymous
 * page when the parent says so, tells it through a pipe, and waits to be
 * killed. */
#include "zrt.h"

enum { NR_readlink = 85, NR_mount = 21, NR_pause = 29, PROT_RWX = 7, MAP_PRIVATE_ANON = 0x22 };

extern char __executable_start[], _end[];

static long exe_of(long pid, char* buf, size_t len)
{
	char path[64];
	z_snprintf(path, sizeof(path), "/proc/%ld/exe", pid);
	long n = SYS3(NR_readlink, path, buf, len - 1);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

int main(int argc, char** argv, char** envp)
{
	(void)SYS5(NR_mkdir, "/proc", 0555, 0, 0, 0);
	(void)SYS5(NR_mount, "proc", "/proc", "proc", 0, 0);
	char self[256], other[256];
	CHECK(exe_of(z_getpid(), self, sizeof(self)) > 0);
	CHECK_EQ(z_strcmp(self, "/tests/t_exe_link"), 0);

	int p[2], go[2];
	CHECK_EQ(SYS1(NR_pipe, p), 0);
	CHECK_EQ(SYS1(NR_pipe, go), 0);
	unsigned long start = (unsigned long)__executable_start & ~4095ul;
	unsigned long len = (((unsigned long)_end + 4095) & ~4095ul) - start;
	long pid = z_fork();
	if (pid == 0) {
		unsigned char* page = (unsigned char*)SYS6(NR_mmap2, 0, 4096, PROT_RWX, MAP_PRIVATE_ANON, -1, 0);
		if ((unsigned long)page > -4096ul)
			SYS1(NR_exit, 2);
		static const unsigned char code[] = {
			0xb8, 91, 0, 0, 0,          /* mov $munmap, %eax */
			0xbb, 0, 0, 0, 0,           /* mov $start, %ebx */
			0xb9, 0, 0, 0, 0,           /* mov $len, %ecx */
			0xcd, 0x80,
			0xb8, 4, 0, 0, 0,           /* mov $write, %eax */
			0xbb, 0, 0, 0, 0,           /* mov $fd, %ebx */
			0xb9, 0, 0, 0, 0,           /* mov $byte, %ecx */
			0xba, 1, 0, 0, 0,           /* mov $1, %edx */
			0xcd, 0x80,
			0xb8, 29, 0, 0, 0,          /* 1: mov $pause, %eax */
			0xcd, 0x80,
			0xeb, 0xf7,                 /* jmp 1b */
		};
		memcpy(page, code, sizeof(code));
		unsigned long fd = (unsigned long)p[1], byte = (unsigned long)(page + 2048);
		memcpy(page + 6, &start, 4);
		memcpy(page + 11, &len, 4);
		memcpy(page + 23, &fd, 4);
		memcpy(page + 28, &byte, 4);
		page[2048] = 'u';
		char g;
		if (z_read(go[0], &g, 1) != 1)
			SYS1(NR_exit, 3);
		((void (*)(void))page)();
	}
	CHECK(pid > 0);
	/* Before the unmap the child names the same file (copied at fork)... */
	CHECK(exe_of(pid, other, sizeof(other)) > 0);
	CHECK_EQ(z_strcmp(other, self), 0);
	CHECK_EQ(z_write(go[1], "g", 1), 1);
	char c = 0;
	CHECK_EQ(z_read(p[0], &c, 1), 1);
	CHECK_EQ(c, 'u');
	/* ...and after it, no file at all; the parent's own link is unchanged. */
	CHECK_EQ(exe_of(pid, other, sizeof(other)), -ENOENT);
	CHECK(exe_of(z_getpid(), other, sizeof(other)) > 0);
	CHECK_EQ(z_strcmp(other, self), 0);
	CHECK_EQ(SYS2(NR_kill, pid, 9), 0);
	int status = 0;
	CHECK_EQ(SYS4(NR_wait4, pid, &status, 0, 0), pid);
	CHECK_EQ(status & 0x7f, 9);
	z_test_done();
}
