// The scheduler's clock: the raw TSC clock filtered against monotonic
// time, re-anchored at every tick.
#pragma once
#include <zuvex/types.h>

// Filter tick length: the real length of a 1000 Hz PIT tick.
constexpr u64 SCHED_CLOCK_TICK_NSEC = 999848;

struct sched_clock_data {
	u64 raw_at_tick;
	u64 mono_at_tick;
	u64 clock;
};

extern sched_clock_data sched_clock_state;
extern int sched_clock_running;

unsigned long long sched_clock_read_cpu(int cpu);
unsigned long long cpu_clock(int cpu);
void sched_clock_tick_update();
void sched_clock_idle_sleep_event();
void sched_clock_idle_wakeup_event(u64 delta_ns);
void sched_clock_boot_init();
unsigned long long sched_clock_jiffies();
// The filter step against a raw reading (exposed for tests).
u64 sched_clock_update(sched_clock_data* d, u64 raw_now);
// The filter step outside its common case.
u64 sched_clock_clamp(sched_clock_data* d, u64 raw_now);
// The filter step with its common case in line: within a tick of the last
// one (a difference whose high word is zero) and not before the last
// reading, where the clamps would leave the sum as it is (a sum equal to
// the last reading is what the clamps return too; the sign alone is
// one test).
// True, with the new clock in *out (and in d), in that common case.
[[gnu::always_inline]] inline bool sched_clock_filter_common(sched_clock_data* d, u64 now, u64* out)
{
	u64 since = now - d->raw_at_tick;
	if (!(since >> 32) && static_cast<u32>(since) <= SCHED_CLOCK_TICK_NSEC) {
		u64 sum = d->mono_at_tick + static_cast<u32>(since);
		if (static_cast<s64>(sum - d->clock) >= 0) [[likely]] {
			d->clock = sum;
			*out = sum;
			return true;
		}
	}
	return false;
}
[[gnu::always_inline]] inline u64 sched_clock_filter(sched_clock_data* d, u64 now)
{
	u64 sum;
	if (sched_clock_filter_common(d, now, &sum)) [[likely]]
		return sum;
	return sched_clock_clamp(d, now);
}
// The raw clock the filter reads; tests may replace it, through
// sched_clock_set_raw.
extern u64 (*sched_clock_raw)();
void sched_clock_set_raw(u64 (*raw)());
// Whether the filter reads the TSC directly: the clock runs, its raw clock
// is the TSC one and the TSC is in use.  The scheduler's clock read tests
// this alone; sched_clock_source_changed recomputes it whenever one of
// the three changes.
extern bool sched_clock_tsc_direct;
void sched_clock_source_changed();
