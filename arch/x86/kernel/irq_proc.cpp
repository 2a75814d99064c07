// /proc/interrupts: one row per interrupt line with its count, chip, flow
// and actions, then the NMI, thermal and error counts.
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/irq.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/spinlock.h>

namespace {

// Positions 0..NR_IRQS; the pointer is the position plus one.
void* ir_start(seq_stream*, loff_t* pos)
{
	// Adding one keeps row 0 from being a null pointer, which seq_file takes as the end. Position
	// NR_IRQS is still valid: it is the row of totals.
	return *pos <= NR_IRQS ? reinterpret_cast<void*>(static_cast<unsigned long>(*pos) + 1) : nullptr;
}
void* ir_next(seq_stream* m, void*, loff_t* pos)
{
	// The position must advance even at the end, or the next read would show the last row again.
	++*pos;
	return ir_start(m, pos);
}
// Empty because ir_start takes no lock and allocates nothing.
void ir_stop(seq_stream*, void*) {}

int show_interrupts(seq_stream* m, void* v)
{
	unsigned i = static_cast<unsigned>(reinterpret_cast<unsigned long>(v) - 1);
	if (i > NR_IRQS)
		return 0;
	if (i == NR_IRQS) {
		seq_printf(m, "NMI: %10u   Non-maskable interrupts\n", irq_stat.nmi_count);
		seq_printf(m, "TRM: %10u   Thermal event interrupts\n", irq_stat.thermal_irqs);
		seq_printf(m, "ERR: %10u\n", error_irq_count);
		return 0;
	}
	if (i == 0)
		seq_printf(m, "           CPU%-8d\n", 0);
	irq_descriptor* d = &irq_desc[i];
	// With one processor, interrupts and preemption off keep other code from changing the action
	// list during the walk. They are restored in reverse order.
	unsigned long flags = local_irq_save();
	preempt_disable();
	unsigned count = kstat_irqs_cpu(i, 0);
	// A line without actions still gets its row if it has ever counted an interrupt.
	if (d->action || count) {
		seq_printf(m, "%3d: %10u  %8s-%-8s", i, count, d->chip && d->chip->name ? d->chip->name : "",
			d->name ? d->name : "");
		// The first name follows two spaces and later ones a comma, so a shared line ends like "
		// a, b".
		for (irq_action* a = d->action; a; a = a->next)
			seq_printf(m, a == d->action ? "  %s" : ", %s", a->name ? a->name : "");
		seq_putc(m, '\n');
	}
	preempt_enable();
	local_irq_restore(flags);
	return 0;
}

const seq_ops interrupts_ops = { .start = ir_start, .stop = ir_stop, .next = ir_next, .show = show_interrupts };
int interrupts_open(inode*, file* f) { return seq_open(f, &interrupts_ops); }
const file_ops interrupts_fops = { .llseek = seq_lseek, .read = seq_read, .open = interrupts_open,
	.release = seq_release };

int interrupts_proc_init()
{
	(void)proc_create("interrupts", 0444, nullptr, &interrupts_fops);
	return 0;
}
device_initcall(interrupts_proc_init);

} // namespace
