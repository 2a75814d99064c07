// The tick counter and the jiffies clock source.
#include <zuvex/clocksource.h>
#include <zuvex/jiffies.h>
#include <zuvex/seqlock.h>
#include <zuvex/timekeeping.h>

// jiffies names the low word of jiffies_64.
extern "C" {
__aligned(8) volatile u64 jiffies_64 = INITIAL_JIFFIES;
}
asm(".globl jiffies\n.set jiffies, jiffies_64");

u64 get_jiffies_64()
{
	u64 v;
	unsigned seq;
	do {
		seq = read_seqbegin(&time_seq_lock);
		v = jiffies_64;
	} while (read_seqretry(&time_seq_lock, seq));
	return v;
}

static u64 jiffies_read()
{
	return jiffies;
}

// 999,847 ns per jiffy scaled by 2^8: the tick length the PIT really
// delivers, so that a jiffies-based clock runs at the PIT's rate.
clocksource clocksource_jiffies = {
	.name = "jiffies",
	.list = {},
	.rating = 1,
	.read = jiffies_read,
	.mask = 0xffffffff,
	.mult = 255960832,
	.mult_initial = 255960832,
	.shift = 8,
	.flags = 0,
};
static_assert(999847u << 8 == 255960832u);
