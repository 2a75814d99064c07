// The tick layer: picks the tick device, runs the periodic tick, and
// switches the device to one-shot mode for high-resolution timers.
#include <asm/irqflags.h>
#include <zuvex/clockchips.h>
#include <zuvex/hrtimer.h>
#include <zuvex/kernel.h>
#include <zuvex/notifier.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timer.h>

// One tick device drives the periodic work, chosen as clock event devices announce themselves
// through the notifier. A device starts in periodic mode, using hardware repetition or, where it
// lacks that, one-shot events programmed one interval apart. Later the device can be switched to
// one-shot mode with a handler supplied by the caller, and a replacement device then inherits that
// handler and its next event. tick_next_period is the shared time base, written under
// time_seq_lock by the CPU that owns the tick duty.
tick_device_state tick_device;
ktime_t tick_interval;
ktime_t tick_next_period;
// -2 means that nobody has taken the tick duty yet; the first device installed claims it and sets
// the period base.
int tick_do_timer_cpu = -2;


namespace {

bool cpumask_has_cpu0(const cpumask_word* m) { return *m & 1; }

void tick_device_install(clock_event_device* newdev)
{
	void (*handler)(clock_event_device*) = nullptr;
	ktime_t next_event = 0;
	clock_event_device* old = tick_device.device;
	if (!old) {
		if (tick_do_timer_cpu == -2) {
			tick_do_timer_cpu = 0;
			tick_next_period = ktime_get();
			tick_interval = NSEC_PER_SEC / HZ;
		}
		tick_device.mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = old->event_handler;
		next_event = old->next_event;
		// A late interrupt from the replaced device must not run the tick a second time.
		old->event_handler = clockevent_handler_noop;
	}
	tick_device.device = newdev;
	if (tick_device.mode == TICKDEV_MODE_PERIODIC)
		tick_periodic_setup(newdev);
	else
		tick_one_shot_start(newdev, handler, next_event);
}

int tick_event_notify(clockevent_notifier*, unsigned long reason, void* arg)
{
	clock_event_device* dev = tick_device.device;
	switch (reason) {
	case CLOCK_EVT_NOTIFY_ADD: {
		auto* newdev = static_cast<clock_event_device*>(arg);
		if (!cpumask_has_cpu0(newdev->cpumask))
			return NOTIFIER_RESULT_OK;
		if (dev) {
			// A one-shot device is never given up for one without that feature, whatever the
			// ratings. Otherwise the newcomer must be strictly better: a rating of 100 does not
			// replace another 100.
			if ((dev->features & CLOCK_EVT_FEAT_ONESHOT) && !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
				return NOTIFIER_RESULT_OK;
			if (dev->rating >= newdev->rating)
				return NOTIFIER_RESULT_OK;
		}
		clockevent_exchange(dev, newdev);
		tick_device_install(newdev);
		if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
			tick_one_shot_changed();
		return NOTIFY_STOP;
	}
	case CLOCK_EVT_NOTIFY_SUSPEND:
		if (dev)
			clockevent_stop(dev);
		return NOTIFIER_RESULT_OK;
	case CLOCK_EVT_NOTIFY_RESUME:
		if (dev) {
			clockevent_mode_set(dev, CLOCK_EVT_MODE_RESUME);
			if (tick_device.mode == TICKDEV_MODE_PERIODIC)
				tick_periodic_setup(dev);
			else
				tick_one_shot_resume();
		}
		return NOTIFIER_RESULT_OK;
	case CLOCK_EVT_NOTIFY_CPU_DYING:
		tick_do_timer_cpu = 0;
		return NOTIFIER_RESULT_OK;
	case CLOCK_EVT_NOTIFY_CPU_DEAD:
		tick_device.mode = TICKDEV_MODE_PERIODIC;
		if (dev) {
			// The mode is written directly, without clockevent_mode_set(). With the device pointer
			// then cleared, the next suitable device is accepted regardless of rating and starts
			// in periodic mode.
			dev->mode = CLOCK_EVT_MODE_UNUSED;
			clockevent_exchange(dev, nullptr);
			tick_device.device = nullptr;
		}
		return NOTIFIER_RESULT_OK;
	default:
		return NOTIFIER_RESULT_OK;
	}
}

clockevent_notifier tick_notifier = { tick_event_notify, nullptr };

} // namespace

int tick_user_mode_or_kernel()
{
	return tick_user_mode();
}

void tick_notifier_init()
{
	clockevent_notifier_register(&tick_notifier);
}

int tick_one_shot_available()
{
	clock_event_device* dev = tick_device.device;
	return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT) ? 1 : 0;
}

// Without force, a failure such as an expiry already past goes back to the caller. With force it
// retries at now plus min_delta_ns until the device accepts, and every third failure raises that
// minimum: 0 becomes 5000, then 7500, then 11250 ns.
int tick_program_retry(clock_event_device* dev, ktime_t expires, int force)
{
	ktime_t now = ktime_get();
	int tries = 0;
	for (;;) {
		int r = clockevent_program(dev, expires, now);
		if (!r || !force)
			return r;
		if (++tries > 2) {
			dev->min_delta_ns = dev->min_delta_ns ? dev->min_delta_ns + dev->min_delta_ns / 2 : 5000;
			printk(KERN_WARNING "CE: %s increasing min_delta_ns to %lu nsec\n",
				dev->name ? dev->name : "?", dev->min_delta_ns);
			tries = 0;
		}
		now = ktime_get();
		expires = now + dev->min_delta_ns;
	}
}

int tick_program_next(ktime_t expires, int force)
{
	return tick_program_retry(tick_device.device, expires, force);
}

void tick_one_shot_start(clock_event_device* dev, void (*handler)(clock_event_device*), ktime_t next)
{
	dev->event_handler = handler;
	clockevent_mode_set(dev, CLOCK_EVT_MODE_ONESHOT);
	(void)tick_program_retry(dev, next, 1);
}

// Asks for an event right now, forced, so that the handler runs soon after resume and can program
// what is really due.
void tick_one_shot_resume()
{
	clockevent_mode_set(tick_device.device, CLOCK_EVT_MODE_ONESHOT);
	(void)tick_program_next(ktime_get(), 1);
}

int tick_switch_to_one_shot(void (*handler)(clock_event_device*))
{
	clock_event_device* dev = tick_device.device;
	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
		if (!dev)
			printk(" no tick device\n");
		else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			printk(" %s is not functional.\n", dev->name);
		else
			printk(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	tick_device.mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevent_mode_set(dev, CLOCK_EVT_MODE_ONESHOT);
	return 0;
}

int tick_high_res_init()
{
	return tick_switch_to_one_shot(hrtimer_expiry_interrupt);
}

// Only the owner of the tick duty advances time, so it moves once per period; process accounting
// runs for every caller.
void tick_periodic_step(int cpu)
{
	if (tick_do_timer_cpu == cpu) {
		unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
		tick_next_period += tick_interval;
		timekeeping_tick(1);
		write_sequnlock_irqrestore(&time_seq_lock, flags);
	}
	tick_update_process_times(tick_user_mode_or_kernel());
}

void tick_periodic_handler(clock_event_device* dev)
{
	tick_periodic_step(0);
	if (dev->mode != CLOCK_EVT_MODE_ONESHOT)
		return;
	// Counting from the programmed event, not from the current time, keeps interrupt latency from
	// accumulating as drift.
	ktime_t next = dev->next_event + tick_interval;
	for (;;) {
		if (!clockevent_program(dev, next, ktime_get()))
			return;
		// A refused event means that a period has already passed, so it is made up here. With a
		// clock that itself advances by ticks, such as jiffies, each made-up step would move the
		// time on as well and the loop might never catch up.
		if (timekeeping_hres_capable())
			tick_periodic_step(0);
		next += tick_interval;
	}
}

void tick_periodic_setup(clock_event_device* dev)
{
	dev->event_handler = tick_periodic_handler;
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return;
	if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
		clockevent_mode_set(dev, CLOCK_EVT_MODE_PERIODIC);
		return;
	}
	// The 64-bit period base is read under the sequence lock so that a concurrent tick cannot give
	// a torn value. Expiries already past are skipped in whole intervals, which keeps the tick on
	// its grid.
	ktime_t next;
	unsigned seq;
	do {
		seq = read_seqbegin(&time_seq_lock);
		next = tick_next_period;
	} while (read_seqretry(&time_seq_lock, seq));
	clockevent_mode_set(dev, CLOCK_EVT_MODE_ONESHOT);
	for (;;) {
		if (!clockevent_program(dev, next, ktime_get()))
			return;
		next += tick_interval;
	}
}
