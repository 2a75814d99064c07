// Busy-wait delays: a count-down loop until the TSC is found usable, then
// a loop that watches the TSC.
#include <asm/timer.h>
#include <zuvex/delay.h>
#include <zuvex/preempt.h>

unsigned long loops_per_jiffy = 1ul << 12;

namespace {

void delay_loop(unsigned long loops)
{
	if (!loops)
		return;
	asm volatile(
		"1: decl %0\n"
		"   jnz 1b"
		: "+r"(loops) : : "cc");
}

// One loop is one TSC tick.  The task may be preempted between reads: the
// wait only gets longer.
void delay_tsc(unsigned long loops)
{
	preempt_disable();
	u32 start = static_cast<u32>(native_read_tsc());
	for (;;) {
		u32 now = static_cast<u32>(native_read_tsc());
		if (now - start >= loops)
			break;
		preempt_enable();
		asm volatile("pause");
		preempt_disable();
	}
	preempt_enable();
}

void (*delay_fn)(unsigned long) = delay_loop;

} // namespace

void delay_select_tsc()
{
	delay_fn = delay_tsc;
}

bool delay_uses_tsc()
{
	return delay_fn == delay_tsc;
}

void __delay(unsigned long loops)
{
	delay_fn(loops);
}

void __const_udelay(unsigned long xloops)
{
	u32 a = static_cast<u32>(xloops * 4);
	u32 b = static_cast<u32>(loops_per_jiffy * (1000 / 4));
	unsigned long loops = static_cast<unsigned long>((static_cast<u64>(a) * b) >> 32);
	__delay(loops + 1);
}

void __udelay(unsigned long usecs)
{
	__const_udelay(usecs * 0x000010c7);   // 2^32 / 10^6, rounded up
}

void __ndelay(unsigned long nsecs)
{
	__const_udelay(nsecs * 0x00005);      // 2^32 / 10^9, rounded up
}
