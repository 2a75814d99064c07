// Counting semaphores: waiters in arrival order; up hands its unit to the
// first waiter directly.
#include <zuvex/errno.h>
#include <zuvex/mutex.h>
#include <zuvex/sched.h>

// Lets tasks take and return units of a count, sleeping while none is free. The down variants
// other than down_trylock go through down_with, which takes a unit at once or queues a waiter from
// its own stack in down_common. up raises the count only when nobody waits, so the count stays 0
// while the list has entries. s->lock guards the count, the list and the waiters' marks.
#define __sched __section(".sched.text")

namespace {

struct semaphore_waiter {
	list_head list;
	task_struct* task;
	int up;
};

__sched int down_common(counting_semaphore* s, long state, long timeout) __must_hold(s->lock)
{
	task_struct* task = current;
	semaphore_waiter w;
	w.task = task;
	w.up = 0;
	list_add_tail(&w.list, &s->wait_list);
	for (;;) {
		if ((state == TASK_INTERRUPTIBLE && signal_pending(task)) ||
		    (state == TASK_KILLABLE && fatal_signal_pending(task))) {
			list_del(&w.list);
			return -EINTR;
		}
		if (timeout <= 0) {
			list_del(&w.list);
			return -ETIME;
		}
		__set_current_state(state);
		spin_unlock_irq(&s->lock);
		timeout = schedule_timeout(timeout);
		spin_lock_irq(&s->lock);
		// Tested before the loop looks at signals or the timeout again: up has already unlinked
		// this waiter and spent a unit on it, and an error return would lose that unit.
		if (w.up)
			return 0;
	}
}

__sched int down_with(counting_semaphore* s, long state, long timeout)
{
	might_sleep();
	unsigned long flags = spin_lock_irqsave(&s->lock);
	int ret = 0;
	if (s->count)
		s->count--;
	else
		ret = down_common(s, state, timeout);
	spin_unlock_irqrestore(&s->lock, flags);
	return ret;
}

} // namespace

__sched void down(counting_semaphore* s)
{
	(void)down_with(s, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

__sched int down_interruptible(counting_semaphore* s)
{
	return down_with(s, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

__sched int down_killable(counting_semaphore* s)
{
	return down_with(s, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

__sched int down_timeout(counting_semaphore* s, long jiffies)
{
	return down_with(s, TASK_UNINTERRUPTIBLE, jiffies);
}

// Returns 1 on failure: a count of 0 gives 1, while a count of 3 becomes 2 and gives 0.
int down_trylock(counting_semaphore* s)
{
	unsigned long flags = spin_lock_irqsave(&s->lock);
	int count = static_cast<int>(s->count) - 1;
	if (count >= 0)
		s->count = static_cast<unsigned>(count);
	spin_unlock_irqrestore(&s->lock, flags);
	return count < 0;
}

void up(counting_semaphore* s)
{
	unsigned long flags = spin_lock_irqsave(&s->lock);
	if (list_empty(&s->wait_list)) {
		s->count++;
	} else {
		auto* w = container_of(s->wait_list.next, &semaphore_waiter::list);
		list_del(&w->list);
		w->up = 1;
		wake_up_process(w->task);
	}
	spin_unlock_irqrestore(&s->lock, flags);
}
