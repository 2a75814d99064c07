// Faults on purpose, for the boot scenarios that check the oops report and
// panic: ktest=fault ktest_fault=<null|div0|bug|gp|irq|panic|readonly|warn|dead_mm>
// (warn: a warning the test goes on after, which the runner must count as
// failed).
#include <asm/io.h>
#include <asm/pageattr.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <zuvex/bug.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include "timer_irq_borrow.h"

namespace {

const char* fault_kind;

int __init ktest_fault_setup(char* s)
{
	fault_kind = s;
	return 1;
}
__setup("ktest_fault=", ktest_fault_setup);

bool fault_requested()
{
	return fault_kind != nullptr;
}

// Low memory is still mapped at 0 during start-up; the oops tests drop
// page 0 of that mapping so that a NULL dereference faults as it will once
// the memory set-up has removed the low mapping.
void page_zero_unmap()
{
	u32 pde = kernel_page_dir[0];
	if (!(pde & 1))
		return;
	u32* pt = reinterpret_cast<u32*>((pde & ~0xfffu) + PAGE_OFFSET);
	pt[0] = 0;
	asm volatile("invlpg (%0)" : : "r"(0) : "memory");
}

__attribute__((noinline)) void fault_null_store()
{
	// Through an opaque pointer: the compiler may drop a literal NULL store.
	volatile int* volatile p = nullptr;
	*p = 1;
}

__attribute__((noinline)) void fault_divide()
{
	asm volatile("xorl %%ecx, %%ecx; divl %%ecx" : : : "eax", "ecx", "edx");
}

__attribute__((noinline)) void fault_bug()
{
	BUG();
}

__attribute__((noinline)) void fault_gp()
{
	asm volatile("movl $0x1234, %%eax; movl %%eax, %%ds" : : : "eax");
}

// A store into a page made read-only with set_memory_ro.
__attribute__((noinline)) void fault_readonly_store()
{
	unsigned long a = __get_free_page(GFP_KERNEL);
	if (!a || set_memory_ro(a, 1))
		return;
	*reinterpret_cast<volatile int*>(a) = 1;
}

// A dead task that still names an address space at its release.
__attribute__((noinline)) void fault_dead_task_owns_mm()
{
	static task_struct dead;
	dead.exit_state = EXIT_DEAD;
	dead.mm = &init_mm;
	thread_release_check(&dead);
}

int fault_in_timer(unsigned, void*)
{
	fault_null_store();
	return IRQ_HANDLED;
}

void fault_run(ktest_ctx* t)
{
	page_zero_unmap();
	if (!strcmp(fault_kind, "null"))
		fault_null_store();
	else if (!strcmp(fault_kind, "div0"))
		fault_divide();
	else if (!strcmp(fault_kind, "bug"))
		fault_bug();
	else if (!strcmp(fault_kind, "gp"))
		fault_gp();
	else if (!strcmp(fault_kind, "readonly"))
		fault_readonly_store();
	else if (!strcmp(fault_kind, "dead_mm"))
		fault_dead_task_owns_mm();
	else if (!strcmp(fault_kind, "double"))
		// The page fault cannot push its frame on an unmapped stack.
		asm volatile("movl $0xc0001000, %%esp; pushl $0" : : : "memory");
	else if (!strcmp(fault_kind, "panic"))
		panic("ktest panic on request");
	else if (!strcmp(fault_kind, "warn")) {
		warn_slowpath(__FILE__, __LINE__, nullptr);
		return;
	}
	else if (!strcmp(fault_kind, "irq")) {
		timer_irq_borrow borrow;   // line 0 and the PIT are this test's
		KT_ASSERT_EQ(t, request_irq(0, fault_in_timer, 0, "ktest-fault", nullptr), 0);
		outb(0x34, 0x43);   // PIT channel 0, rate generator
		outb(0x00, 0x40);
		outb(0x10, 0x40);
		for (;;)
			asm volatile("hlt");
	}
	ktest_fail(t, __FILE__, __LINE__, "the fault '%s' did not stop the test", fault_kind);
}

} // namespace

KTEST_SUITE_ENABLED(fault, fault_requested, KTEST_CASE(fault_run));
