// The 8253/8254 PIT: channel 0 as the tick's clock-event device and as a
// low-rated clock source built from jiffies and the channel-0 count.
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/spinlock.h>

// Runs channel 0 as a periodic tick or for single events, and derives a clock source from the same
// channel. Mode changes, event programming and reads share the chip's ports, so each holds
// i8253_lock for its whole byte sequence. The clock source adds the running count to whole jiffies
// and so depends on periodic mode; switching to one-shot or shutting down removes it.
// timer_interrupt_event passes the tick to whichever device global_clock_event names.
clock_event_device* global_clock_event;
spinlock_t i8253_lock;

clock_event_device pit_clockevent = {
	.name = "pit",
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT,
	.max_delta_ns = 0,
	.min_delta_ns = 0,
	.mult = 0,
	.shift = 32,
	.rating = 0,
	.irq = 0,
	.cpumask = nullptr,
	.set_next_event = pit_set_next_event,
	.set_mode = pit_set_mode,
};

clocksource pit_clocksource = {
	.name = "pit",
	.list = {},
	.rating = 110,
	.read = pit_clocksource_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = 0,
	.mult_initial = 0,
	.shift = 20,
};

namespace {

int pit_last_count;
unsigned long pit_last_jiffies;

// Call with i8253_lock held: the mode byte and both count bytes, low one first, must not be
// interleaved with another access.
void pit_program_periodic()
{
	outb_p(0x34, PIT_MODE);
	outb_p(LATCH & 0xff, PIT_CH0);
	outb_p(LATCH >> 8, PIT_CH0);
}

void pit_clocksource_unregister()
{
	// A nonzero mult marks the clock source as registered, so repeated calls do nothing.
	if (pit_clocksource.mult) {
		clocksource_remove(&pit_clocksource);
		pit_clocksource.mult = 0;
	}
}

} // namespace

void pit_set_mode(clock_event_mode mode, clock_event_device* dev)
{
	spin_irqsave_guard g(&i8253_lock);
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
		pit_program_periodic();
		break;
	case CLOCK_EVT_MODE_SHUTDOWN:
	case CLOCK_EVT_MODE_UNUSED:
		if (dev->mode == CLOCK_EVT_MODE_PERIODIC || dev->mode == CLOCK_EVT_MODE_ONESHOT) {
			outb_p(0x30, PIT_MODE);
			outb_p(0, PIT_CH0);
			outb_p(0, PIT_CH0);
		}
		pit_clocksource_unregister();
		break;
	case CLOCK_EVT_MODE_ONESHOT:
		pit_clocksource_unregister();
		outb_p(0x38, PIT_MODE);
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
}

int pit_set_next_event(unsigned long delta, clock_event_device*)
{
	spin_irqsave_guard g(&i8253_lock);
	outb_p(delta & 0xff, PIT_CH0);
	outb_p((delta >> 8) & 0xff, PIT_CH0);
	return 0;
}

u64 pit_clocksource_read()
{
	spin_irqsave_guard g(&i8253_lock);
	unsigned long j = jiffies;
	// Latches the count, so that the two byte reads belong to the same moment.
	outb_p(0x00, PIT_MODE);
	int count = inb_p(PIT_CH0);
	count |= inb_p(PIT_CH0) << 8;
	if (count > static_cast<int>(LATCH)) {
		// The chip lost its reload value.
		pit_program_periodic();
		count = LATCH - 1;
	}
	// The counter runs down, so a higher count within one jiffy means it reloaded before jiffies
	// advanced. Repeating the old count keeps time from stepping back: after 20, a reading of 990
	// is taken as 20.
	if (count > pit_last_count && j == pit_last_jiffies)
		count = pit_last_count;
	pit_last_count = count;
	pit_last_jiffies = j;
	// With LATCH 1000 and jiffies 5, count 999 gives 5000 and count 0 gives 5999.
	return static_cast<u64>(static_cast<u32>(j * LATCH) + (LATCH - 1 - count));
}

void __init pit_clockevent_setup()
{
	pit_clockevent.cpumask = &cpu_mask_cpu0;
	// Must precede the two limits below, whose conversion is given this device.
	pit_clockevent.mult = static_cast<unsigned long>((static_cast<u64>(PIT_TICK_RATE) << 32) / NSEC_PER_SEC);
	pit_clockevent.max_delta_ns = clockevent_latch_to_ns(0x7FFF, &pit_clockevent);
	pit_clockevent.min_delta_ns = clockevent_latch_to_ns(0xF, &pit_clockevent);
	clockevent_device_register(&pit_clockevent);
	global_clock_event = &pit_clockevent;
}

int __init pit_clocksource_register()
{
	if (pit_clockevent.mode != CLOCK_EVT_MODE_PERIODIC)
		return 0;
	pit_clocksource.mult = static_cast<u32>(((static_cast<u64>(NSEC_PER_SEC) << 20) + PIT_TICK_RATE / 2) /
		PIT_TICK_RATE);
	(void)clocksource_register(&pit_clocksource);
	return 0;
}
arch_initcall(pit_clocksource_register);

void timer_interrupt_event()
{
	if (global_clock_event && global_clock_event->event_handler)
		global_clock_event->event_handler(global_clock_event);
}
