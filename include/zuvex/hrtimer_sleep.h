// Sleeping on an hrtimer: the sleep record and the nanosleep service.
#pragma once
#include <zuvex/hrtimer.h>
#include <zuvex/user_ptr.h>

struct task_struct;

struct hrtimer_sleeper {
	hrtimer timer;
	task_struct* task;          // null once the timer fired
};

// Tasks have no slack setting of their own yet: every ordinary task gets
// this much, real-time tasks none.
constexpr unsigned long TASK_DEFAULT_TIMER_SLACK_NS = 50000;
unsigned long task_timer_slack(const task_struct* p);

void hrtimer_sleeper_setup(hrtimer_sleeper* s, task_struct* task);
// Sleeps until the request (relative or absolute on the clock) or a
// signal: 0 when the time came; otherwise -ERESTARTNOHAND (absolute), the
// remaining-time copy's 0 or -EFAULT, or -ERESTART_RESTARTBLOCK with the
// restart block armed.
long hrtimer_sleep_on_clock(const timespec* req, user_ptr<timespec> rmtp, int mode, int clock);
