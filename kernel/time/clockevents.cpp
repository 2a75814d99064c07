// The clock-event device registry: the device lists, nanosecond-to-tick
// conversion and one-shot programming.
#include <asm/irqflags.h>
#include <zuvex/clockchips.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/math64.h>

// Clock-event devices sit on one of two circular lists, and a chain of notifiers is told when one
// is registered. A device given up in an exchange waits on the released list until the next
// registration moves it back and offers it to the chain again. Programming scales a nanosecond
// delta to ticks with the device's mult and shift.
const cpumask_word cpu_mask_cpu0 = 1;

namespace {

list_head device_list = { &device_list, &device_list };
list_head released_list = { &released_list, &released_list };
clockevent_notifier* chain;

clock_event_device* dev_of(list_head* l) { return container_of(l, &clock_event_device::list); }


// The newest notifier runs first, and a result with bit 0x8000 set ends the walk.
void chain_call(unsigned long reason, void* arg)
{
	for (clockevent_notifier* nb = chain; nb; nb = nb->next)
		if (nb->call(nb, reason, arg) & 0x8000)
			break;
}

} // namespace

void clockevent_device_register(clock_event_device* dev)
{
	BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED || !dev->cpumask);
	if (!dev->mult) {
		dev->mult = 1;
		warn_slowpath("kernel/time/clockevents", 177, nullptr);
	}
	irq_save_guard g;
	list_add(&dev->list, &device_list);
	chain_call(CLOCK_EVT_NOTIFY_ADD, dev);
	// The head is reread on each pass, so a device released by a callback meanwhile is offered
	// again too.
	while (released_list.next != &released_list) {
		clock_event_device* d = dev_of(released_list.next);
		list_del(&d->list);
		list_add(&d->list, &device_list);
		chain_call(CLOCK_EVT_NOTIFY_ADD, d);
	}
}

unsigned long clockevent_latch_to_ns(unsigned long latch, clock_event_device* dev)
{
	if (!dev->mult) {
		dev->mult = 1;
		warn_slowpath("kernel/time/clockevents", 46, nullptr);
	}
	// Inverse of the scaling in clockevent_program: with shift 10 and mult 1, 5 ticks become 5120
	// ns.
	u64 clc = static_cast<u64>(latch) << dev->shift;
	clc = div_u64(clc, static_cast<u32>(dev->mult));
	if (clc < 1000)
		clc = 1000;
	if (clc > 0x7fffffff)
		clc = 0x7fffffff;
	return static_cast<unsigned long>(clc);
}

int clockevent_program(clock_event_device* dev, ktime_t expires, ktime_t now)
{
	if (expires < 0) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath("kernel/time/clockevents", 97, nullptr);
		}
		return -ETIME;
	}
	s64 delta = expires - now;
	if (delta <= 0)
		return -ETIME;
	dev->next_event = expires;
	// A shut-down device only records the expiry; its hardware is left alone.
	if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
		return 0;
	// A clamped long delay fires early, though next_event keeps the full expiry.
	if (delta > static_cast<s64>(dev->max_delta_ns))
		delta = dev->max_delta_ns;
	if (delta < static_cast<s64>(dev->min_delta_ns))
		delta = dev->min_delta_ns;
	u64 clc = (static_cast<u64>(delta) * dev->mult) >> dev->shift;
	return dev->set_next_event(static_cast<unsigned long>(clc), dev);
}

void clockevent_mode_set(clock_event_device* dev, clock_event_mode mode)
{
	if (dev->mode != mode) {
		// The driver callback still sees the old mode in dev->mode.
		dev->set_mode(mode, dev);
		dev->mode = mode;
	}
}

void clockevent_stop(clock_event_device* dev)
{
	clockevent_mode_set(dev, CLOCK_EVT_MODE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

void clockevent_handler_noop(clock_event_device*) {}

void clockevent_exchange(clock_event_device* old_dev, clock_event_device* new_dev)
{
	irq_save_guard g;
	if (old_dev) {
		clockevent_mode_set(old_dev, CLOCK_EVT_MODE_UNUSED);
		list_del(&old_dev->list);
		list_add(&old_dev->list, &released_list);
	}
	if (new_dev) {
		BUG_ON(new_dev->mode != CLOCK_EVT_MODE_UNUSED);
		clockevent_stop(new_dev);
	}
}

void clockevents_notify(unsigned long reason, void* arg)
{
	irq_save_guard g;
	chain_call(reason, arg);
	if (reason == CLOCK_EVT_NOTIFY_CPU_DEAD) {
		// Runs after the chain, so devices its callbacks release are dropped too; they are
		// unlinked, not freed.
		while (released_list.next != &released_list)
			list_del(released_list.next);
	}
}

void clockevent_notifier_register(clockevent_notifier* nb)
{
	irq_save_guard g;
	nb->next = chain;
	chain = nb;
}
