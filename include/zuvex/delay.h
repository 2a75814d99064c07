// Busy-wait delays, calibrated by the loops-per-jiffy value.
#pragma once
#include <zuvex/types.h>

extern unsigned long loops_per_jiffy;
extern unsigned long preset_loops_per_jiffy;

void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
// Switches the delay routine to the time-stamp counter (once, at TSC set-up).
void delay_select_tsc();
bool delay_uses_tsc();

inline void udelay(unsigned long usecs) { __udelay(usecs); }
inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }
inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}

void delay_loop_calibrate();
// The direct method against the delay timer; 0 when it cannot be read.
unsigned long calibrate_delay_direct();
