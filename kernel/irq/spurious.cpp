// Spurious-interrupt detection: every flow handler reports the combined
// result of a line's actions here.  A line that keeps interrupting with
// nobody handling it is turned off (and polled from a timer after that);
// on request other lines are polled for interrupts that arrived on the
// wrong line.
#define MODULE_PARAM_PREFIX "spurious."
#include <asm/irqflags.h>
#include <zuvex/init.h>
#include <zuvex/irq.h>
#include <zuvex/jiffies.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/preempt.h>
#include <zuvex/timer.h>

int irqfixup;
int noirqdebug;

module_param(irqfixup, int, 0644);
module_param(noirqdebug, bool, 0644);

namespace {

// A sample covers this many interrupts; more unhandled ones than the
// limit in one sample turn the line off.
constexpr unsigned SAMPLE_INTERRUPTS = 100000;
constexpr unsigned STUCK_LIMIT = 99900;
// Unhandled interrupts further apart than this do not add up.
constexpr unsigned long UNHANDLED_GAP = HZ / 10;
constexpr unsigned long POLL_INTERVAL = HZ / 10;

int report_budget = 100;
wheel_timer irq_spurious_poll_timer;
bool poll_timer_ready;

// The line lock on one processor.
struct line_lock {
	unsigned long flags;
	line_lock() : flags(local_irq_save()) { preempt_disable(); }
	~line_lock()
	{
		preempt_enable_no_resched();
		local_irq_restore(flags);
		preempt_check_resched();
	}
	line_lock(const line_lock&) = delete;
	line_lock& operator=(const line_lock&) = delete;
};

void irq_report_bad_result(unsigned irq, irq_descriptor* d, int result)
{
	if (result == IRQ_NONE || result == IRQ_HANDLED)
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	else
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, result);
	dump_stack();
	printk(KERN_ERR "handlers:\n");
	char name[KSYM_SYMBOL_LEN];
	for (irq_action* a = d->action; a; a = a->next) {
		printk(KERN_ERR "[<%p>]", reinterpret_cast<void*>(a->handler));
		if (!kallsyms_symbol_name(reinterpret_cast<unsigned long>(a->handler), name))
			printk(" (%s)", name);
		printk("\n");
	}
}

void report_budgeted(unsigned irq, irq_descriptor* d, int result)
{
	if (report_budget > 0) {
		report_budget--;
		irq_report_bad_result(irq, d, result);
	}
}

// 1 when a handler of the line claimed an interrupt.
int irq_poll_one_line(unsigned irq, irq_descriptor* d)
{
	{
		line_lock g;
		if (!d->action)
			return 0;
		if (d->status & IRQ_INPROGRESS) {
			// Its flow handler runs: let it repeat the actions instead.
			if (d->action->flags & IRQF_SHAREABLE)
				d->status |= IRQ_PENDING;
			return 0;
		}
		d->status |= IRQ_INPROGRESS;
	}
	int ok = 0;
	// Only shareable handlers tolerate a call without their interrupt.
	for (irq_action* a = d->action; a; a = a->next)
		if ((a->flags & IRQF_SHAREABLE) && a->handler(irq, a->dev_id) == IRQ_HANDLED)
			ok = 1;
	line_lock g;
	bool work = false;
	while ((d->status & IRQ_PENDING) && d->action) {
		// Returns with interrupts off again.
		(void)irq_run_actions(irq, d->action);
		d->status &= ~IRQ_PENDING;
		work = true;
	}
	d->status &= ~IRQ_INPROGRESS;
	if (work && d->chip->end_line)
		d->chip->end_line(irq);
	return ok;
}

int poll_other_lines(unsigned irq)
{
	int ok = 0;
	for (unsigned i = 1; i < NR_IRQS; i++)
		if (i != irq && irq_poll_one_line(i, &irq_desc[i]))
			ok = 1;
	return ok;
}

void irq_poll_stuck_lines(unsigned long)
{
	for (unsigned i = 1; i < NR_IRQS; i++)
		if (irq_desc[i].status & IRQ_SPURIOUS_OFF)
			(void)irq_poll_one_line(i, &irq_desc[i]);
	(void)mod_timer(&irq_spurious_poll_timer, jiffies + POLL_INTERVAL);
}

void poll_timer_arm()
{
	if (!poll_timer_ready) {
		setup_timer(&irq_spurious_poll_timer, irq_poll_stuck_lines, 0);
		poll_timer_ready = true;
	}
	(void)mod_timer(&irq_spurious_poll_timer, jiffies + POLL_INTERVAL);
}

int noirqdebug_setup(char*)
{
	noirqdebug = 1;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

int irqfixup_setup(char*)
{
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

int irqpoll_setup(char*)
{
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);

} // namespace

void irq_note_result(unsigned irq, irq_descriptor* d, int result)
{
	if (result != IRQ_HANDLED) {
		if (time_after(jiffies, d->last_unhandled + UNHANDLED_GAP))
			d->unhandled = 1;
		else
			d->unhandled++;
		d->last_unhandled = jiffies;
		if (result != IRQ_NONE)
			report_budgeted(irq, d, result);
	}
	if (irqfixup) {
		bool poll = result == IRQ_NONE ||
			(irqfixup == 2 && (irq == 0 || (d->action && (d->action->flags & IRQF_POLL_CANDIDATE))));
		if (poll && poll_other_lines(irq) && result == IRQ_NONE && d->unhandled)
			d->unhandled--;
	}
	if (++d->count < SAMPLE_INTERRUPTS)
		return;
	d->count = 0;
	if (d->unhandled > STUCK_LIMIT) {
		irq_report_bad_result(irq, d, result);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		d->status |= IRQ_DISABLED | IRQ_SPURIOUS_OFF;
		d->depth++;
		d->chip->disable_line(irq);
		poll_timer_arm();
	}
	d->unhandled = 0;
}
