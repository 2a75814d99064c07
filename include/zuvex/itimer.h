// Interval timers: the real, virtual and profiling timers of a process.
#pragma once
#include <zuvex/hrtimer.h>
#include <zuvex/ktime.h>

constexpr int ITIMER_REAL = 0, ITIMER_VIRTUAL = 1, ITIMER_PROF = 2;

struct itimerval {
	timeval it_interval;
	timeval it_value;
};
static_assert(sizeof(itimerval) == 16);

// Both with the caller's signal lock taken inside: 0 or -EINVAL.
int itimer_get(int which, itimerval* out);
int itimer_set(int which, const itimerval* value, itimerval* ovalue);
timeval itimer_remaining(hrtimer* timer);
hrtimer_restart itimer_real_fire(hrtimer* timer);
// Arms the real timer for seconds (0 disarms): the seconds that were
// left, rounded up.
unsigned alarm_arm_seconds(unsigned seconds);
