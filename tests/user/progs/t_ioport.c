/* I/O permissions: the port bitmap (ioperm) and the privilege level
 * (iopl), their limits, and a port access without permission faulting
 * with SIGSEGV.  Port 0x80 (the POST diagnostic port) is harmless. */
#include "zrt.h"

static void outb80(void)
{
	__asm__ volatile("outb %%al, $0x80" : : "a"(0));
}

/* 0 when the child could write the port, else the signal that ended it. */
static int port_write_in_child(void)
{
	long pid = z_fork();
	if (pid == 0) {
		outb80();
		z_exit(0);
	}
	int st = -1;
	z_waitpid((pid_t)pid, &st, 0);
	return st & 0x7f ? st & 0x7f : st >> 8;
}

int main(int argc, char** argv, char** envp)
{
	CHECK_EQ(port_write_in_child(), SIGSEGV);
	CHECK_EQ(SYS3(NR_ioperm, 0x80, 0, 1), -EINVAL);
	CHECK_EQ(SYS3(NR_ioperm, 65535, 2, 1), -EINVAL);
	CHECK_EQ(SYS3(NR_ioperm, 65535, 1, 1), 0);
	CHECK_EQ(SYS3(NR_ioperm, 0x80, 1, 1), 0);
	outb80();
	/* The bitmap survives switches and is copied at fork. */
	for (int i = 0; i < 20; i++)
		z_sched_yield();
	outb80();
	CHECK_EQ(port_write_in_child(), 0);
	CHECK_EQ(SYS3(NR_ioperm, 0x80, 1, 0), 0);
	CHECK_EQ(port_write_in_child(), SIGSEGV);
	CHECK_EQ(SYS1(NR_iopl, 4), -EINVAL);
	CHECK_EQ(SYS1(NR_iopl, 3), 0);
	CHECK_EQ(port_write_in_child(), 0);
	CHECK_EQ(SYS1(NR_iopl, 0), 0);
	CHECK_EQ(port_write_in_child(), SIGSEGV);
	z_test_done();
}
