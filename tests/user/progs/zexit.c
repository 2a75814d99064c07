/* zexit STATUS: powers the guest off with STATUS as QEMU's exit status
 * (iopl 3, then the isa-debug-exit port 0xf4); for /init scripts. */
#include "zrt.h"

int main(int argc, char** argv, char** envp)
{
	unsigned char v = (unsigned char)(argc > 1 ? z_atol(argv[1]) : 0);
	long r = SYS1(NR_iopl, 3);
	if (r == 0)
		__asm__ volatile("outb %0, %1" : : "a"(v), "Nd"((unsigned short)0xf4));
	z_printf("zexit: cannot power off (iopl: %ld)\n", r);
	return 1;
}
