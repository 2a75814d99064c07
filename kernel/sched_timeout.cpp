// Sleeping with a timeout: a timer on the wheel wakes the sleeper.
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/timer.h>

static void process_timeout(unsigned long data)
{
	wake_up_process(reinterpret_cast<task_struct*>(data));
}

__section(".sched.text") long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = timeout + jiffies;
	wheel_timer timer;
	setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
	(void)__mod_timer(&timer, expire);
	schedule();
	(void)del_timer_sync(&timer);
	long left = static_cast<long>(expire - jiffies);
	return left < 0 ? 0 : left;
}

// Sleeps at least ms milliseconds: the extra jiffy covers the part of the
// current one that has already gone.
void msleep(unsigned int ms)
{
	might_sleep();
	long t = msecs_to_jiffies(ms) + 1;
	while (t)
		t = schedule_timeout_uninterruptible(t);
}

// As msleep, but a signal ends the sleep early; returns the milliseconds
// left.
unsigned long msleep_interruptible(unsigned int ms)
{
	might_sleep();
	long t = msecs_to_jiffies(ms) + 1;
	while (t && !signal_pending(current))
		t = schedule_timeout_interruptible(t);
	return jiffies_to_msecs(t);
}
