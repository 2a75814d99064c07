// Time conversions (jiffies, user clock ticks, timespec, timeval) with their
// rounding and saturation rules, and the time system calls.
#pragma once
#include <zuvex/jiffies.h>
#include <zuvex/ktime.h>
#include <zuvex/types.h>

// The tick the PIT really delivers, and the largest timer offset.
constexpr u64 TICK_NSEC = 999848;
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3ffffffe;
constexpr unsigned long MAX_SEC_IN_JIFFIES = 1073578;
static_assert(MAX_SEC_IN_JIFFIES == MAX_JIFFY_OFFSET * TICK_NSEC / 1000000000);

using clock_t = long;

unsigned int jiffies_to_usecs(unsigned long j);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned long timespec_to_jiffies(const timespec* ts);
unsigned long timeval_to_jiffies(const timeval* tv);
// A sleep of a user's time-out counted from the current tick: the ticks
// covering the time (rounded up at the PIT's real tick) and one more for
// the part of the current tick already gone, so that the sleep never
// ends before the time asked for; 0 stays 0 (no wait).
unsigned long timespec_to_timeout_jiffies(const timespec* ts);
unsigned long msecs_to_timeout_jiffies(unsigned int ms);
void jiffies_to_timespec(unsigned long j, timespec* ts);
void jiffies_to_timeval(unsigned long j, timeval* tv);
clock_t jiffies_to_clock_t(long j);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 j);
u64 nsecs_to_clock_ticks(u64 ns);
timeval ns_to_timeval(s64 ns);
timespec timespec_add_saturating(timespec a, timespec b);
timespec timespec_trunc(timespec ts, unsigned gran);
// Seconds since 1970-01-01 00:00 UTC of a Gregorian date (months 1..12).
unsigned long mktime(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min, unsigned sec);

struct timezone_rec {
	s32 tz_minuteswest;
	s32 tz_dsttime;
};
extern timezone_rec sys_tz;

// The user-visible system information record.
struct sysinfo_rec {
	s32 uptime;
	u32 loads[3];
	u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	u16 procs;
	u16 pad;
	u32 totalhigh, freehigh;
	u32 mem_unit;
	char reserved[8];
};
static_assert(sizeof(sysinfo_rec) == 64);
void sysinfo_fill(sysinfo_rec* info);

// Sets the wall clock and/or the timezone: 0, -EINVAL or the hook's error.
[[nodiscard]] int settimeofday_common(const timespec* tv, const timezone_rec* tz);

struct tms_rec {
	clock_t tms_utime, tms_stime, tms_cutime, tms_cstime;
};

// Clock ids of the clock calls.
constexpr int CLOCK_PROCESS_CPUTIME_ID = 2, CLOCK_THREAD_CPUTIME_ID = 3, CLOCK_MONOTONIC_RAW = 4;
constexpr int TIMER_ABSTIME = 1;
