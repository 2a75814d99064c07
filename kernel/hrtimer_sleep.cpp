// Sleeping on an hrtimer: schedule_hrtimeout_range for waits with an
// expiry, and nanosleep with its restart through the restart block.
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/hrtimer_sleep.h>
#include <zuvex/kernel.h>
#include <zuvex/poll.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

hrtimer_restart hrtimer_sleep_wake(hrtimer* t)
{
	auto* s = container_of(t, &hrtimer_sleeper::timer);
	task_struct* p = s->task;
	s->task = nullptr;
	if (p)
		wake_up_process(p);
	return HRTIMER_NORESTART;
}

} // namespace

void hrtimer_sleeper_setup(hrtimer_sleeper* s, task_struct* task)
{
	s->timer.function = hrtimer_sleep_wake;
	s->task = task;
}

unsigned long task_timer_slack(const task_struct* p)
{
	return rt_task(p) ? 0 : TASK_DEFAULT_TIMER_SLACK_NS;
}

int schedule_hrtimeout_range(const ktime_t* expires, unsigned long slack_ns, int mode)
{
	if (!expires) {
		schedule();
		__set_current_state(TASK_RUNNING);
		return -EINTR;
	}
	if (*expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	hrtimer_sleeper s;
	hrtimer_init(&s.timer, CLOCK_MONOTONIC, static_cast<hrtimer_mode>(mode));
	hrtimer_sleeper_setup(&s, current);
	hrtimer_start_range_ns(&s.timer, *expires, slack_ns, static_cast<hrtimer_mode>(mode));
	if (!hrtimer_active(&s.timer))
		s.task = nullptr;
	if (s.task)
		schedule();
	hrtimer_cancel(&s.timer);
	__set_current_state(TASK_RUNNING);
	return s.task ? -EINTR : 0;
}

int schedule_hrtimeout(const ktime_t* expires, int mode) { return schedule_hrtimeout_range(expires, 0, mode); }

namespace {

// Returns true when the timer fired.
bool nanosleep_wait(hrtimer_sleeper* s, hrtimer_mode mode)
{
	hrtimer_sleeper_setup(s, current);
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_start_range_ns(&s->timer, s->timer.soft_expires,
			static_cast<unsigned long>(s->timer.expires - s->timer.soft_expires), mode);
		if (!hrtimer_active(&s->timer))
			s->task = nullptr;
		if (s->task)
			schedule();
		hrtimer_cancel(&s->timer);
		mode = HRTIMER_MODE_ABS;
	} while (s->task && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return s->task == nullptr;
}

// 1 when time is left and was written, 0 when none is left, -EFAULT.
int nanosleep_copy_remaining(hrtimer* t, user_ptr<timespec> rmtp)
{
	ktime_t rem = t->expires - t->base->get_time();
	if (rem <= 0)
		return 0;
	timespec ts = ns_to_timespec(rem);
	if (copy_to_user(rmtp, &ts, sizeof(ts)))
		return -EFAULT;
	return 1;
}

long nanosleep_restart(restart_block* rb);

long nanosleep_arm_restart(int clock, user_ptr<timespec> rmtp, ktime_t expires)
{
	restart_block* rb = &current_thread_info()->restart;
	rb->fn = nanosleep_restart;
	rb->arg0 = static_cast<unsigned long>(clock);
	rb->arg1 = rmtp.addr();
	rb->arg2 = static_cast<unsigned long>(static_cast<u64>(expires));
	rb->arg3 = static_cast<unsigned long>(static_cast<u64>(expires) >> 32);
	return -ERESTART_RESTARTBLOCK;
}

long nanosleep_restart(restart_block* rb)
{
	int clock = static_cast<int>(rb->arg0);
	auto rmtp = user_ptr<timespec>::from_addr(rb->arg1);
	ktime_t expires = static_cast<ktime_t>((static_cast<u64>(rb->arg3) << 32) | rb->arg2);
	hrtimer_sleeper s;
	hrtimer_init(&s.timer, clock, HRTIMER_MODE_ABS);
	s.timer.soft_expires = s.timer.expires = expires;
	if (nanosleep_wait(&s, HRTIMER_MODE_ABS))
		return 0;
	if (rmtp) {
		int r = nanosleep_copy_remaining(&s.timer, rmtp);
		if (r <= 0)
			return r;
	}
	return -ERESTART_RESTARTBLOCK;
}

} // namespace

long hrtimer_sleep_on_clock(const timespec* req, user_ptr<timespec> rmtp, int mode, int clock)
{
	unsigned long slack = task_timer_slack(current);
	hrtimer_sleeper s;
	hrtimer_init(&s.timer, clock, static_cast<hrtimer_mode>(mode));
	s.timer.soft_expires = timespec_to_ktime(*req);
	s.timer.expires = ktime_add_saturating(s.timer.soft_expires, static_cast<ktime_t>(slack));
	if (nanosleep_wait(&s, static_cast<hrtimer_mode>(mode)))
		return 0;
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	if (rmtp) {
		int r = nanosleep_copy_remaining(&s.timer, rmtp);
		if (r <= 0)
			return r;
	}
	return nanosleep_arm_restart(s.timer.base->index, rmtp, s.timer.expires);
}

extern "C" long sys_nanosleep(user_ptr<timespec> rqtp, user_ptr<timespec> rmtp)
{
	timespec ts;
	if (copy_from_user(&ts, rqtp, sizeof(ts)))
		return -EFAULT;
	if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	return hrtimer_sleep_on_clock(&ts, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
