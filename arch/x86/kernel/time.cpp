// The architecture's time set-up: TSC calibration at the time step of the
// start-up sequence, and the PIT tick started by the late time hook.
#include <asm/timer.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>

void (*late_time_init)();

// The platform hook that installs the IRQ0 "timer" action; provided once
// the interrupt core exists.
__weak void timer_irq_setup();
__weak void platform_pre_time_init();

void __init pit_timer_start()
{
	pit_clockevent_setup();
	if (&timer_irq_setup)
		timer_irq_setup();
}

void __init timer_hw_boot_init()
{
	if (&platform_pre_time_init)
		platform_pre_time_init();
	tsc_calibrate_init();
	late_time_init = pit_timer_start;
}
