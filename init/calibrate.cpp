// Delay-loop calibration: loops per jiffy from the boot option, the timer
// frequency, the delay timer directly, or a search against the tick.
#include <asm/timer.h>
#include <zuvex/delay.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>

namespace {

// Sets loops_per_jiffy, the count that makes __delay last about one tick, and prints it. A preset
// value wins, then one derived from the timer frequency, then a direct timer measurement; a search
// running __delay against jiffies is the last resort. Both measuring paths spin until jiffies
// changes, so the tick must already be running.
constexpr int DELAY_CALIBRATION_TICKS = 10;
constexpr int MAX_DIRECT_CALIBRATION_RETRIES = 5;
constexpr int LPS_PREC = 8;

} // namespace

unsigned long __init calibrate_delay_direct()
{
	unsigned long timer_rate_max[MAX_DIRECT_CALIBRATION_RETRIES];
	unsigned long dummy;
	if (delay_timer_read(&dummy) < 0)
		return 0;
	unsigned long good_sum = 0;
	int good = 0;
	for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
		unsigned long pre_start = 0, start = 0, post_start = 0;
		unsigned long pre_end = 0, end = 0, post_end = 0;
		unsigned long j = jiffies;
		while (j == jiffies) {
			// Keeps the reading before the latest one, which was surely taken before the tick;
			// post_start is surely after it, so the two bracket the edge.
			pre_start = start;
			(void)delay_timer_read(&start);
		}
		(void)delay_timer_read(&post_start);
		j = jiffies + DELAY_CALIBRATION_TICKS;
		while (time_before(jiffies, j)) {
			pre_end = end;
			(void)delay_timer_read(&end);
		}
		(void)delay_timer_read(&post_end);
		unsigned long max = (post_end - pre_start) / DELAY_CALIBRATION_TICKS;
		unsigned long min = (pre_end - post_start) / DELAY_CALIBRATION_TICKS;
		timer_rate_max[i] = max;
		// A zero pre reading means the loop ran too few times to bracket the edge. The spread must
		// stay under an eighth: max 1000 with min 900 passes, min 870 does not.
		if (pre_start != 0 && pre_end != 0 && (max - min) < (max >> 3)) {
			good_sum += max;
			good++;
		}
	}
	(void)timer_rate_max;
	if (good)
		return good_sum / good;
	printk(KERN_WARNING "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
		"Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

void __init delay_loop_calibrate()
{
	static bool printed;
	(void)printed;
	if (preset_loops_per_jiffy) {
		loops_per_jiffy = preset_loops_per_jiffy;
		printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
	} else if (lpj_fine) {
		loops_per_jiffy = lpj_fine;
		printk(KERN_INFO "Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((loops_per_jiffy = calibrate_delay_direct()) != 0) {
		printk(KERN_INFO "Calibrating delay using timer specific routine.. ");
	} else {
		printk(KERN_INFO "Calibrating delay loop... ");
		loops_per_jiffy = 1ul << 12;
		// Doubles before the first trial, so 8192 is tried first; the loop ends at the first power
		// of two that outlasts a tick.
		while ((loops_per_jiffy <<= 1) != 0) {
			unsigned long ticks = jiffies;
			while (ticks == jiffies)
				;
			ticks = jiffies;
			__delay(loops_per_jiffy);
			if (jiffies != ticks)
				break;
		}
		loops_per_jiffy >>= 1;
		unsigned long loopbit = loops_per_jiffy;
		// Tries up to eight lower bits, highest first, dropping each that overruns the tick: from
		// 524288 the first trial is 786432.
		for (int lps_precision = LPS_PREC; lps_precision-- && (loopbit >>= 1);) {
			loops_per_jiffy |= loopbit;
			unsigned long ticks = jiffies;
			while (ticks == jiffies)
				;
			ticks = jiffies;
			__delay(loops_per_jiffy);
			if (jiffies != ticks)
				loops_per_jiffy &= ~loopbit;
		}
	}
	// With HZ at 100, 4980736 loops print as 996.14.
	printk("%lu.%02lu BogoMIPS (lpj=%lu)\n", loops_per_jiffy / (500000 / HZ),
		(loops_per_jiffy / (5000 / HZ)) % 100, loops_per_jiffy);
}
