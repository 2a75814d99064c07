// The architecture's time set-up: TSC calibration at the time step of the
// start-up sequence, the PIT tick started by the late time hook, and the
// "timer" action of line 0.
#include <asm/i8259.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/timer.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>

void (*late_time_init)();

int pit_timer_interrupt(unsigned, void*)
{
	irq_stat.irq0_irqs++;
	timer_interrupt_event();
	return IRQ_HANDLED;
}

namespace {
irq_action timer_action = {
	.handler = pit_timer_interrupt,
	.flags = IRQF_DISABLED,
	.mask = 0,
	.name = "timer",
	.dev_id = &pit_clockevent,
};
}

void timer_irq_setup()
{
	if (x86_platform_hook_run(x86_platform_hooks.time_init))
		return;
	if (irq_install_action(0, &timer_action))
		printk(KERN_ERR "time: cannot install the timer action on line 0\n");
}

// The action is static: take it off the line the way free_irq does,
// without freeing it.
void timer_irq_teardown()
{
	irq_proc_unregister_action(0, &timer_action);
	irq_save_guard g;
	irq_descriptor* d = &irq_desc[0];
	for (irq_action** pp = &d->action; *pp; pp = &(*pp)->next) {
		if (*pp == &timer_action) {
			*pp = timer_action.next;
			timer_action.next = nullptr;
			break;
		}
	}
	if (!d->action) {
		d->status |= IRQ_DISABLED;
		if (d->chip->shut_down)
			d->chip->shut_down(0);
		else
			d->chip->disable_line(0);
	}
}

int tick_user_mode()
{
	entry_regs* r = irq_regs_get();
	return r && user_mode(r) ? 1 : 0;
}

void __init pit_timer_start()
{
	pit_clockevent_setup();
	timer_irq_setup();
}

void __init timer_hw_boot_init()
{
	(void)x86_platform_hook_run(x86_platform_hooks.pre_time_init);
	tsc_calibrate_init();
	late_time_init = pit_timer_start;
}
