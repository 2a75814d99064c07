// Clock sources: free-running counters that timekeeping reads between ticks.
#pragma once
#include <zuvex/ktime.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct clocksource;


constexpr u32 CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr u32 CLOCK_SOURCE_MUST_VERIFY = 0x02;
constexpr u32 CLOCK_SOURCE_WATCHDOG = 0x10;
constexpr u32 CLOCK_SOURCE_VALID_FOR_HRES = 0x20;

struct clocksource {
	const char* name;
	list_head list;              // the rated list
	int rating;
	u64 (*read)();
	u64 mask;
	u32 mult;
	u32 mult_initial;
	u32 shift;
	u32 flags;
	u64 (*vread)();                     // user-space fast read; never called
	void (*resume)();
	// Timekeeping's accumulators (kernel/time/timekeeping.cpp).
	u64 cycles_per_tick;
	u64 shifted_ns_per_tick;
	u32 raw_ns_per_tick;
	u64 last_cycles;
	s64 shifted_ns;
	s64 ntp_error;
	timespec raw_time;
	list_head wd_list;           // the watchdog list
	u64 watchdog_last_cycles;
};

constexpr u64 CLOCKSOURCE_MASK(unsigned bits)
{
	return bits < 64 ? (1ull << bits) - 1 : ~0ull;
}

// Nanoseconds for a cycle count with the clock source's current mult.
inline s64 cyc2ns(const clocksource* cs, u64 cycles)
{
	return static_cast<s64>((cycles * cs->mult) >> cs->shift);
}

// 0 or -EBUSY when it is listed already.
[[nodiscard]] int clocksource_register(clocksource* cs);
void clocksource_set_rating(clocksource* cs, int rating);
void clocksource_remove(clocksource* cs);
clocksource* clocksource_best();
void clocksource_resume_all();
void clocksource_touch_watchdog();
// From here on a pending choice is taken over at the next tick (an
// initcall calls it once the boot has come far enough).
void clocksource_boot_finish();

// The sysfs attribute bodies ("current_clocksource", "available_clocksource").
ssize_t clocksource_current_show(char* buf);
ssize_t clocksource_current_store(const char* buf, size_t count);
ssize_t clocksource_available_show(char* buf);

extern clocksource clocksource_jiffies;

// The watchdog: a list of sources under verification checked every half
// second against a trusted reference.  The system has one; tests may run
// a private one.
#include <zuvex/timer.h>
struct clocksource_watchdog_state {
	list_head list;
	clocksource* ref;
	wheel_timer timer;
	u64 last;
	bool resumed;
};
// The registration step: a source under verification joins the list, any
// other may become the reference.
void clocksource_watchdog_enrol(clocksource_watchdog_state* wd, clocksource* cs);
// One check; only the system's watchdog re-arms its timer.
void clocksource_watchdog_pass(clocksource_watchdog_state* wd);
// The timer function; data is the watchdog state.
void clocksource_watchdog(unsigned long data);
