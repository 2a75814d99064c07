// The NTP discipline's tick length.  Only the undisciplined state lives
// here so far: every tick is one thousandth of a second (plus the boot
// option's adjustment) and no offset is slewed.
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/timekeeping.h>

namespace {

constexpr s64 NSEC_PER_SECOND = 1000000000;   // user tick (10,000 us) x 100 ticks x 1000 ns per us
constexpr unsigned TICKS_PER_SECOND = 1000;

// ntp_tick_adj=: signed nanoseconds added to every second.
long ntp_tick_adj;

u64 tick_length_base()
{
	s64 second = NSEC_PER_SECOND + ntp_tick_adj;
	return (static_cast<u64>(second) << 32) / TICKS_PER_SECOND;
}

int __init ntp_tick_adj_option(char* str)
{
	if (str)
		ntp_tick_adj = simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_option);

} // namespace

u64 ntp_tick_length = 1000000ull << 32;

void ntp_state_reset()
{
	ntp_tick_length = tick_length_base();
}

void ntp_boot_init()
{
	ntp_state_reset();
}

void ntp_second_step()
{
	ntp_tick_length = tick_length_base();
}
