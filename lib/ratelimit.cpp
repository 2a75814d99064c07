// Rate limiting; usable from interrupt context (one global state, guarded
// by disabling interrupts).
#include <asm/irqflags.h>
#include <zuvex/jiffies.h>
#include <zuvex/printk.h>
#include <zuvex/ratelimit.h>

int __ratelimit(rate_limit_record* rs)
{
	if (!rs->interval)
		return 1;
	irq_save_guard guard;
	if (!rs->begin)
		rs->begin = jiffies;
	if (time_after(jiffies, rs->begin + rs->interval)) {
		if (rs->missed)
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", "__ratelimit", rs->missed);
		rs->begin = 0;
		rs->printed = 0;
		rs->missed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		return 1;
	}
	rs->missed++;
	return 0;
}
