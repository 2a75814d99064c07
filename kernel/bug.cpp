// A failed consistency check: report where and stop.  The trap handlers
// turn this into an oops once they exist.
#include <zuvex/bug.h>
#include <zuvex/kernel.h>

__weak void kernel_bug(const char* file, int line)
{
	printk(KERN_EMERG "Kernel BUG at %p [%s:%d]\n", __builtin_return_address(0), file, line);
	panic("BUG");
}
