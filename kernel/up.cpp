// The single-processor cross-call.
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/smp.h>

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int)
{
	WARN_ON(cpu != 0);
	// The caller's interrupt state comes back: a caller that already had
	// interrupts off must not find them on after the call.
	irq_save_guard g;
	func(info);
	return 0;
}
