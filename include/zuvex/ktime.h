// Nanosecond time values and the time structures of the time interfaces.
#pragma once
#include <zuvex/types.h>

// Signed 64-bit nanoseconds.
using ktime_t = s64;

constexpr s64 NSEC_PER_SEC = 1000000000;
constexpr s64 NSEC_PER_MSEC = 1000000;
constexpr s64 NSEC_PER_USEC = 1000;
// "Never": the largest signed 64-bit value.
constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffll;
// The largest seconds value a 32-bit user time structure carries, in ns.
constexpr ktime_t KTIME_SEC_MAX = 0x1dcd64ffc4653600ll;

struct timespec {
	s32 tv_sec;
	s32 tv_nsec;
};
struct timeval {
	s32 tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(timespec) == 8 && sizeof(timeval) == 8);

// a + b, clamped to KTIME_SEC_MAX when the sum overflows or goes negative.
inline ktime_t ktime_add_saturating(ktime_t a, ktime_t b)
{
	u64 r = static_cast<u64>(a) + static_cast<u64>(b);
	ktime_t s = static_cast<ktime_t>(r);
	if (s < 0 || s < a || s < b)
		return KTIME_SEC_MAX;
	return s;
}

// Brings nsec into 0..999,999,999 by moving whole seconds.
inline void set_normalized_timespec(timespec* ts, s32 sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = static_cast<s32>(nsec);
}

inline ktime_t timespec_to_ktime(const timespec& ts)
{
	return static_cast<s64>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
}

timespec ns_to_timespec(s64 ns);
