// The three interval timers of a process: real time on an hrtimer
// (SIGALRM), user CPU time (SIGVTALRM) and user plus system CPU time
// (SIGPROF) counted in ticks, with setitimer, getitimer and alarm.
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/itimer.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/time.h>
#include <zuvex/uaccess.h>

namespace {

// Sets, reads and fires a process's interval timers, whose state lives in its signal_group and is
// read and changed under the siglock. The real timer is an hrtimer that is cancelled and
// restarted, while the two CPU timers are absolute tick counts compared with the CPU time used so
// far. The system calls copy user data in and out around itimer_get and itimer_set, and alarm goes
// through itimer_set too.
ktime_t timeval_to_ktime(const timeval& tv)
{
	// Widening to s64 comes before the multiplication, since nanoseconds overflow 32 bits after
	// about 4 seconds.
	return static_cast<s64>(tv.tv_sec) * NSEC_PER_SEC + static_cast<s64>(tv.tv_usec) * NSEC_PER_USEC;
}

timeval ktime_to_timeval(ktime_t t) { return ns_to_timeval(t); }

// The cast turns a negative tv_usec into a huge value, so one comparison rejects both ends of the
// range.
bool timeval_valid(const timeval& tv) { return tv.tv_sec >= 0 && static_cast<u32>(tv.tv_usec) < 1000000u; }

// The process's CPU time in ticks: the dead threads' totals and the
// calling thread's (tasks do not list their thread group yet).
unsigned long process_cpu_ticks(task_struct* tsk, bool with_system)
{
	signal_group* sig = tsk->signal;
	return sig->utime + tsk->utime + (with_system ? sig->stime + tsk->stime : 0);
}

// Points into the signal_group, so the siglock must be held while expires and interval are used.
struct cpu_timer_ref {
	unsigned long* expires;
	unsigned long* interval;
	bool with_system;
	int signal;
};

// Any which other than ITIMER_VIRTUAL selects the profiling timer, so callers sort out bad values
// first.
cpu_timer_ref cpu_timer_of(signal_group* sig, int which)
{
	if (which == ITIMER_VIRTUAL)
		return { &sig->virt_expires, &sig->virt_interval, false, SIGVTALRM };
	return { &sig->prof_expires, &sig->prof_interval, true, SIGPROF };
}

void cpu_itimer_get(task_struct* tsk, int which, itimerval* out)
{
	cpu_timer_ref r = cpu_timer_of(tsk->signal, which);
	unsigned long v = *r.expires;
	if (v) {
		unsigned long used = process_cpu_ticks(tsk, r.with_system);
		// With expiry at tick 500, 480 used ticks leave 20; at 500 or more the result is 1,
		// because 0 would read as disarmed.
		v = used < v ? v - used : 1;   // due: shows as about to fire
	}
	jiffies_to_timeval(v, &out->it_value);
	jiffies_to_timeval(*r.interval, &out->it_interval);
}

} // namespace

timeval itimer_remaining(hrtimer* timer)
{
	if (!hrtimer_active(timer))
		return { 0, 0 };
	ktime_t rem = hrtimer_get_remaining(timer);
	// An active timer that is already due reports one microsecond, since zero means not armed.
	if (rem <= 0)
		rem = NSEC_PER_USEC;
	return ktime_to_timeval(rem);
}

int itimer_get(int which, itimerval* out)
{
	task_struct* tsk = current;
	sighand* sh = tsk->sighand;
	spin_lock_irq(&sh->siglock);
	int err = 0;
	switch (which) {
	case ITIMER_REAL:
		out->it_value = itimer_remaining(&tsk->signal->real_itimer);
		out->it_interval = ktime_to_timeval(tsk->signal->real_interval);
		break;
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		cpu_itimer_get(tsk, which, out);
		break;
	default:
		err = -EINVAL;
	}
	spin_unlock_irq(&sh->siglock);
	return err;
}

int itimer_set(int which, const itimerval* value, itimerval* ovalue)
{
	if (!timeval_valid(value->it_value) || !timeval_valid(value->it_interval))
		return -EINVAL;
	task_struct* tsk = current;
	signal_group* sig = tsk->signal;
	sighand* sh = tsk->sighand;
	switch (which) {
	case ITIMER_REAL: {
		hrtimer* timer = &sig->real_itimer;
		spin_irq_guard guard(&sh->siglock);
		for (;;) {
			// Read again on each pass, because the timer may change while the lock is dropped
			// below.
			if (ovalue) {
				ovalue->it_value = itimer_remaining(timer);
				ovalue->it_interval = ktime_to_timeval(sig->real_interval);
			}
			// A running callback finishes first.
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			guard.unlock();
			guard.lock();
		}
		ktime_t expires = timeval_to_ktime(value->it_value);
		// A zero it_value leaves the timer cancelled and clears the interval, whatever it_interval
		// says.
		if (expires) {
			sig->real_interval = timeval_to_ktime(value->it_interval);
			(void)hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			sig->real_interval = 0;
		}
		return 0;
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF: {
		unsigned long n = timeval_to_jiffies(&value->it_value);
		unsigned long ni = timeval_to_jiffies(&value->it_interval);
		spin_irq_guard guard(&sh->siglock);
		cpu_timer_ref r = cpu_timer_of(sig, which);
		unsigned long c = *r.expires, ci = *r.interval;
		unsigned long now = process_cpu_ticks(tsk, r.with_system);
		// Expiry is stored as an absolute count: a request of 10 ticks at 200 used becomes 10 + 1
		// + 200 = 211. A zero n must stay 0, the mark of a disarmed timer.
		if (c || n) {
			// One more tick, so that the tick in progress is not counted.
			if (n)
				n += 1;
			c = c ? (c > now ? c - now : 1) : 0;
			if (n)
				n += now;
		}
		*r.expires = n;
		*r.interval = ni;
		// c and ci are local copies, so the conversion needs no lock.
		guard.unlock();
		if (ovalue) {
			jiffies_to_timeval(c, &ovalue->it_value);
			jiffies_to_timeval(ci, &ovalue->it_interval);
		}
		return 0;
	}
	default:
		return -EINVAL;
	}
}

hrtimer_restart itimer_real_fire(hrtimer* timer)
{
	// The timer is embedded in the signal_group, which gives the way back to the process without a
	// lookup.
	signal_group* sig = container_of(timer, &signal_group::real_itimer);
	if (sig->leader_pid)
		(void)signal_send_to_pid(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
	else if (sig->curr_target)
		(void)signal_send_to_group_checked(SIGALRM, SEND_SIG_PRIV, sig->curr_target);
	// The reload happens when the signal is taken.
	return HRTIMER_NORESTART;
}

unsigned alarm_arm_seconds(unsigned seconds)
{
	// tv_sec is signed: a larger count would turn negative and itimer_set would refuse it.
	if (seconds > 0x7fffffffu)
		seconds = 0x7fffffffu;
	itimerval it = { { 0, 0 }, { static_cast<s32>(seconds), 0 } }, old = {};
	(void)itimer_set(ITIMER_REAL, &it, &old);
	// A pending alarm never reads as 0; half seconds round up.
	unsigned left = static_cast<unsigned>(old.it_value.tv_sec);
	// 0.2 s left gives 1, 2.4 s gives 2 and 2.5 s gives 3.
	if ((!old.it_value.tv_sec && old.it_value.tv_usec) || old.it_value.tv_usec >= 500000)
		left++;
	return left;
}

extern "C" long sys_alarm(unsigned seconds) { return alarm_arm_seconds(seconds); }

extern "C" long sys_getitimer(int which, user_ptr<itimerval> value)
{
	if (!value)
		return -EFAULT;
	itimerval v;
	if (int err = itimer_get(which, &v))
		return err;
	return copy_to_user(value, &v, sizeof(v)) ? -EFAULT : 0;
}

extern "C" long sys_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> ovalue)
{
	itimerval v = {}, old = {};
	// A null value leaves v zeroed, which disarms the timer.
	if (value && copy_from_user(&v, value, sizeof(v)))
		return -EFAULT;
	if (int err = itimer_set(which, &v, ovalue ? &old : nullptr))
		return err;
	// The new setting is already in force here, so this -EFAULT does not undo it.
	if (ovalue && copy_to_user(ovalue, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}
