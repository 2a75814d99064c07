// The scheduler clock: never backwards, and between two ticks never more
// than one tick length past the last tick's monotonic time.
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/hrtimer.h>
#include <zuvex/jiffies.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sched_clock.h>
#include <zuvex/timekeeping.h>

sched_clock_data sched_clock_state;
int sched_clock_running;
u64 (*sched_clock_raw)() = tsc_sched_clock_ns;
bool sched_clock_tsc_direct;

void sched_clock_source_changed()
{
	sched_clock_tsc_direct = sched_clock_running && sched_clock_raw == tsc_sched_clock_ns && !tsc_disabled;
}

void sched_clock_set_raw(u64 (*raw)())
{
	irq_save_guard g;
	sched_clock_raw = raw;
	sched_clock_source_changed();
}

namespace {

// The later of a and b by signed difference, so that wrap-around works.
u64 wrap_max(u64 a, u64 b) { return static_cast<s64>(a - b) > 0 ? a : b; }
u64 wrap_min(u64 a, u64 b) { return static_cast<s64>(a - b) < 0 ? a : b; }

void warn_irqs_enabled_once(int line)
{
	static bool warned;
	if (!irqs_disabled() && !warned) {
		warned = true;
		warn_slowpath("kernel/sched_clock", line, nullptr);
	}
}

} // namespace

// The whole rule, for everything but the common case: a reading before
// the last tick or more than a tick after it, or one before the last
// reading.
u64 sched_clock_clamp(sched_clock_data* d, u64 now)
{
	s64 delta = static_cast<s64>(now - d->raw_at_tick);
	if (delta < 0)
		delta = 0;
	u64 clock = d->mono_at_tick + static_cast<u64>(delta);
	u64 min_clock = wrap_max(d->mono_at_tick, d->clock);
	u64 max_clock = wrap_max(d->clock, d->mono_at_tick + SCHED_CLOCK_TICK_NSEC);
	clock = wrap_max(clock, min_clock);
	clock = wrap_min(clock, max_clock);
	d->clock = clock;
	return clock;
}

u64 sched_clock_update(sched_clock_data* d, u64 now)
{
	return sched_clock_filter(d, now);
}

unsigned long long sched_clock_read_cpu(int)
{
	warn_irqs_enabled_once(105);
	if (!sched_clock_running)
		return 0;
	// The TSC clock (all but tests) read in line.
	u64 raw = sched_clock_raw == tsc_sched_clock_ns ? tsc_sched_clock_read() : sched_clock_raw();
	return sched_clock_update(&sched_clock_state, raw);
}

unsigned long long cpu_clock(int cpu)
{
	irq_save_guard g;
	return sched_clock_read_cpu(cpu);
}

void sched_clock_tick_update()
{
	warn_irqs_enabled_once(135);
	if (!sched_clock_running)
		return;
	u64 mono = static_cast<u64>(ktime_get());
	u64 raw = sched_clock_raw();
	sched_clock_state.mono_at_tick = mono;
	sched_clock_state.raw_at_tick = raw;
	(void)sched_clock_update(&sched_clock_state, raw);
}

void sched_clock_idle_sleep_event()
{
	(void)sched_clock_read_cpu(0);
}

void sched_clock_idle_wakeup_event(u64)
{
	if (timekeeping_suspended)
		return;
	sched_clock_tick_update();
}

void sched_clock_boot_init()
{
	u64 mono = static_cast<u64>(ktime_get());
	sched_clock_state.raw_at_tick = 0;
	sched_clock_state.mono_at_tick = mono;
	sched_clock_state.clock = mono;
	sched_clock_running = 1;
	sched_clock_source_changed();
}

unsigned long long sched_clock_jiffies()
{
	return (get_jiffies_64() - static_cast<u64>(INITIAL_JIFFIES)) * (NSEC_PER_SEC / HZ);
}
