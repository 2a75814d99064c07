// The NTP discipline's tick length.  Only the undisciplined state lives
// here so far: every tick is 1,000,000 ns long and no offset is slewed.
#include <zuvex/timekeeping.h>

namespace {
constexpr u64 TICK_LENGTH_BASE = 1000000ull << 32;   // ns per tick, scaled by 2^32
}

u64 ntp_tick_length = TICK_LENGTH_BASE;

void ntp_state_reset()
{
	ntp_tick_length = TICK_LENGTH_BASE;
}

void ntp_boot_init()
{
	ntp_state_reset();
}

void ntp_second_step()
{
	ntp_tick_length = TICK_LENGTH_BASE;
}
