// The clock-discipline interface (adjtimex): the record, its mode and
// status bits and the clock states it returns.
#pragma once
#include <zuvex/ktime.h>
#include <zuvex/types.h>

struct timex_rec {
	u32 modes;
	s32 offset, freq, maxerror, esterror;
	s32 status;
	s32 constant, precision, tolerance;
	timeval time;   // microseconds, or nanoseconds with STA_NANO
	s32 tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
	s32 reserved[11];
};
static_assert(sizeof(timex_rec) == 128);
static_assert(__builtin_offsetof(timex_rec, status) == 20 && __builtin_offsetof(timex_rec, time) == 36 &&
	      __builtin_offsetof(timex_rec, tick) == 44 && __builtin_offsetof(timex_rec, tai) == 80);

// Mode bits.
constexpr u32 ADJ_OFFSET = 0x0001, ADJ_FREQUENCY = 0x0002, ADJ_MAXERROR = 0x0004, ADJ_ESTERROR = 0x0008,
	ADJ_STATUS = 0x0010, ADJ_TIMECONST = 0x0020, ADJ_TAI = 0x0080, ADJ_MICRO = 0x1000, ADJ_NANO = 0x2000,
	ADJ_TICK = 0x4000, ADJ_ADJTIME = 0x8000;
// In the adjtime form, ADJ_NANO's bit asks only for the remaining slew.
constexpr u32 ADJ_OFFSET_SINGLESHOT = ADJ_ADJTIME | ADJ_OFFSET, ADJ_OFFSET_SS_READ = ADJ_OFFSET_SINGLESHOT | ADJ_NANO;

// Status bits; the high byte is the kernel's and read-only for callers.
constexpr s32 STA_PLL = 0x0001, STA_PPSFREQ = 0x0002, STA_PPSTIME = 0x0004, STA_FLL = 0x0008, STA_INS = 0x0010,
	STA_DEL = 0x0020, STA_UNSYNC = 0x0040, STA_FREQHOLD = 0x0080, STA_CLOCKERR = 0x1000, STA_NANO = 0x2000,
	STA_MODE = 0x4000, STA_RONLY = 0xff00;

// Clock states (the call's result).
enum ntp_clock_state : int { TIME_OK = 0, TIME_INS = 1, TIME_DEL = 2, TIME_OOP = 3, TIME_WAIT = 4, TIME_ERROR = 5 };

// The discipline behind adjtimex: checks, applies t's modes and fills t
// with the state; returns the clock state or a negative errno.
[[nodiscard]] int ntp_adjtimex(timex_rec* t);
