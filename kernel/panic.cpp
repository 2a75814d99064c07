// panic: the last word of a kernel that cannot go on.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>

// The test image turns a panic into a failing QEMU exit instead of a hang.
__weak void ktest_on_panic();

[[noreturn]] void panic(const char* fmt, ...)
{
	static char buf[1024];
	local_irq_disable();
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	if (&ktest_on_panic)
		ktest_on_panic();
	cpu_halt_forever();
}

// Taint: the record of what has gone wrong so far, shown in every report.
unsigned long tainted_mask;
// The identifier that ends each oops or warning report.
unsigned long long oops_id;

void add_taint(unsigned flag)
{
	(void)lock_debugging_disable();
	tainted_mask |= 1ul << flag;
}
