// Lets a test take interrupt line 0 and the PIT for itself: the tick's
// "timer" action is removed for the guard's scope, then the action is put
// back and the tick device restarted.  Ticks are lost meanwhile.
#pragma once
#include <asm/timer.h>
#include <zuvex/clockchips.h>
#include <zuvex/hrtimer.h>

class timer_irq_borrow {
public:
	timer_irq_borrow() { timer_irq_teardown(); }
	~timer_irq_borrow()
	{
		timer_irq_setup();
		clock_event_device* dev = tick_device.device;
		if (dev == &pit_clockevent && dev->mode == CLOCK_EVT_MODE_PERIODIC)
			pit_set_mode(CLOCK_EVT_MODE_PERIODIC, dev);
		else if (dev == &pit_clockevent && dev->mode == CLOCK_EVT_MODE_ONESHOT) {
			pit_set_mode(CLOCK_EVT_MODE_ONESHOT, dev);
			(void)tick_program_next(ktime_get() + tick_interval, 1);
		}
	}
	timer_irq_borrow(const timer_irq_borrow&) = delete;
	timer_irq_borrow& operator=(const timer_irq_borrow&) = delete;
};
