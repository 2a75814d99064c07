// The interrupt C entry, the vector-to-line table and the architecture's
// interrupt counters.
#include <asm/entry.h>
#include <asm/i8259.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/bug.h>
#include <zuvex/debug.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>

// An interrupt enters at do_IRQ, which decodes the vector from the saved frame, turns it into a
// line through vector_to_irq_table and calls that line's flow handler. While the handler runs,
// current_irq_regs points at the interrupted frame, and irq_regs_get hands it to code that was not
// passed the registers. The remaining functions report: they sum the architecture's counters or
// format one row of the interrupt listing into a caller's buffer.
#define V(n) 0x30 + n
int vector_to_irq_table[256] = {
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};
#undef V

namespace {
// Null when no interrupt is being handled, because the outermost do_IRQ puts back the null it
// found.
entry_regs* current_irq_regs;
}

entry_regs* irq_regs_get()
{
	return current_irq_regs;
}

int vector_used_by_percpu_irq(unsigned vector)
{
	// The range test must come first, as it keeps a vector of 256 or more from indexing past the
	// table.
	return vector < 256 && vector_to_irq_table[vector] >= 0;
}

void irq_report_unexpected_vector(unsigned irq)
{
	printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
}

// Interrupts run on the interrupted thread's stack: one that finds less
// than this much left below it is about to write over the thread's record
// at the stack's base.  The debug build says so before it happens.
constexpr unsigned long STACK_WARN_BYTES = 1024;

namespace {
void irq_check_stack_room()
{
	if constexpr (zuvex_debug) {
		static bool warned;
		unsigned long sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
		// Room is counted down to the end of the thread record, not to the stack's base: a frame
		// 1000 bytes above the record's end warns, one 1024 bytes above does not.
		unsigned long room = sp - reinterpret_cast<unsigned long>(current_thread_info()) - sizeof(thread_info_block);
		if (room < STACK_WARN_BYTES && !warned) {
			// Set before the report is made, so the warning comes once per boot.
			warned = true;
			warn_slowpath(__FILE__, __LINE__, "do_IRQ: stack overflow: %lu bytes left\n", room);
		}
	}
}
} // namespace

asmlinkage unsigned do_IRQ(entry_regs* regs)
{
	irq_check_stack_room();
	// The frame holds the vector's complement: for vector 0x31 orax is 0xffffffce, and inverting
	// and masking gives 0x31 back. The mask also bounds the table index to 0..255.
	unsigned vector = ~static_cast<unsigned long>(regs->orax) & 0xff;
	// Kept so that an interrupt taken inside another handler gives the outer one its frame back on
	// the way out.
	entry_regs* old = current_irq_regs;
	current_irq_regs = regs;
	hardirq_context_enter();
	int irq = vector_to_irq_table[vector];
	irq_descriptor* d = irq >= 0 ? irq_descriptor_lookup(static_cast<unsigned>(irq)) : nullptr;
	if (!d || !d->handle_irq) {
		printk(KERN_EMERG "%s: cannot handle IRQ %d vector %#x cpu %d\n", "do_IRQ", irq, vector, 0);
		printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n",
			__builtin_return_address(0));
		panic("do_IRQ: no descriptor");
	}
	d->handle_irq(static_cast<unsigned>(irq), d);
	hardirq_context_exit();
	current_irq_regs = old;
	return 1;
}

unsigned long long arch_cpu_irq_count()
{
	// The cast widens the first counter before the addition, so the sum is formed in 64 bits.
	return static_cast<unsigned long long>(irq_stat.nmi_count) + irq_stat.thermal_irqs;
}

unsigned long arch_error_irq_count()
{
	return error_irq_count;
}

// Row 0 carries the column heading, row NR_IRQS the totals, and higher rows yield 0. The return
// value is the number of characters written; scnprintf counts only what fitted, so buf + n stays
// within the buffer when a row is cut short.
int arch_interrupts_row(char* buf, size_t len, int i)
{
	int n = 0;
	if (i > static_cast<int>(NR_IRQS))
		return 0;
	if (i == static_cast<int>(NR_IRQS)) {
		n += scnprintf(buf + n, len - n, "NMI: %10u   Non-maskable interrupts\n", nmi_count);
		n += scnprintf(buf + n, len - n, "TRM: %10u   Thermal event interrupts\n", thermal_irq_count);
		n += scnprintf(buf + n, len - n, "ERR: %10u\n", error_irq_count);
		return n;
	}
	if (i == 0)
		n += scnprintf(buf + n, len - n, "           CPU%-8d\n", 0);
	irq_descriptor* d = irq_descriptor_lookup(static_cast<unsigned>(i));
	// Interrupts stay off until return, on each path, while the action list is walked.
	irq_save_guard g;
	irq_action* a = d->action;
	unsigned count = kstat_irqs_cpu(static_cast<unsigned>(i), 0);
	if (!a && !count)
		return n;
	n += scnprintf(buf + n, len - n, "%3d: %10u  %8s-%-8s", i, count, d->chip->name,
		d->name ? d->name : "");
	if (a) {
		n += scnprintf(buf + n, len - n, "  %s", a->name);
		for (a = a->next; a; a = a->next)
			n += scnprintf(buf + n, len - n, ", %s", a->name);
	}
	n += scnprintf(buf + n, len - n, "\n");
	return n;
}
