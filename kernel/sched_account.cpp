// CPU-time accounting from the tick, and the scheduling system calls that
// need no user memory.
#include "sched_internal.h"
#include <zuvex/capability.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/cred.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

// Charges each tick to the running task and to one of the global cpu_times counters, and
// implements scheduling system calls on top of that state. Calls taking a pid turn it into a
// counted task_ref, which holds the task until the call returns. sys_sched_setscheduler and
// sys_sched_setparam share one path that fetches the user value before looking the task up. The
// load averages are separate: calc_global_load counts ticks down and folds the active task count
// into avenrun.
cpu_time_counters cpu_times;

namespace {

void account_user_time(task_struct* p, unsigned long ticks)
{
	p->utime += ticks;
	// Nice 1 and up goes to the nice counter; zero and negative values go to user.
	if (task_nice(p) > 0)
		cpu_times.nice += ticks;
	else
		cpu_times.user += ticks;
}

void account_system_time(task_struct* p, int hardirq_offset, unsigned long ticks)
{
	int count = preempt_count();
	// A guest's tick counts as user time, unless hardirq nesting exceeds the offset: then the tick
	// interrupted another handler, and the time is that handler's.
	if ((p->flags & PF_VCPU) && (count & HARDIRQ_MASK) <= hardirq_offset) {
		p->utime += ticks;
		p->gtime += ticks;
		cpu_times.user += ticks;
		cpu_times.guest += ticks;
		return;
	}
	p->stime += ticks;
	if ((count & HARDIRQ_MASK) > hardirq_offset)
		cpu_times.irq += ticks;
	else if (count & SOFTIRQ_MASK)
		cpu_times.softirq += ticks;
	else
		cpu_times.system += ticks;
}

// The task a pid argument names (0: the caller), with a count held: the
// calls below may be preempted, and the task freed meanwhile, between
// the lookup and their last use.
task_ref task_by_pid_arg(int pid, int* err)
{
	if (pid < 0) {
		*err = -EINVAL;
		return nullptr;
	}
	// Either branch yields a counted reference, so callers treat pid 0 and a looked-up task alike.
	// *err is written on failure alone.
	task_ref p = pid ? find_get_task_by_vpid(pid) : task_ref_get(current);
	if (!p)
		*err = -ESRCH;
	return p;
}

} // namespace

void sched_account_tick(task_struct* p, int user_tick)
{
	// Exactly HARDIRQ_OFFSET means one level, the tick's own. Deeper nesting over the idle task is
	// interrupt work and must not be counted as idle.
	int hardirq = preempt_count() & HARDIRQ_MASK;
	if (user_tick)
		account_user_time(p, 1);
	else if (p != the_run_queue.idle_task || hardirq != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, 1);
	else if (the_run_queue.iowait_count > 0)
		cpu_times.iowait += 1;
	else
		cpu_times.idle += 1;
}

// Real-time priorities lie below MAX_RT_PRIO, so they come out negative.
int task_prio_value(const task_struct* p) { return p->priority - MAX_RT_PRIO; }

bool task_may_set_nice(task_struct* p, int nice)
{
	// The limit counts 1..40 for nice 19..-20.
	unsigned long wanted = static_cast<unsigned long>(20 - nice);
	// Nice -5 gives 25, which a limit of 25 or more allows; the capability is consulted when the
	// limit is too low.
	return wanted <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

asmlinkage long sys_nice(int increment)
{
	// Clamping first keeps the addition below from overflowing; 40 still spans the whole nice
	// range.
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	int nice = task_nice(current) + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	if (increment < 0 && !task_may_set_nice(current, nice))
		return -EPERM;
	if (int err = security_task_may_setnice(current, nice))
		return err;
	set_user_nice(current, nice);
	return 0;
}

asmlinkage long sys_sched_getscheduler(int pid)
{
	int err = 0;
	task_ref p = task_by_pid_arg(pid, &err);
	return p ? static_cast<long>(p->policy) : err;
}

asmlinkage long sys_sched_get_priority_max(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return MAX_USER_RT_PRIO - 1;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
		return 0;
	}
	return -EINVAL;
}

asmlinkage long sys_sched_get_priority_min(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 1;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
		return 0;
	}
	return -EINVAL;
}

namespace {

// The caller's effective uid must match the target's effective or real uid, else CAP_SYS_NICE is
// needed.
bool owns_or_nice_capable(task_struct* p)
{
	const cred* mine = current_cred();
	const cred* theirs = p->real_cred;
	return mine->euid == theirs->euid || mine->euid == theirs->uid || capable(CAP_SYS_NICE);
}

long setscheduler_call(int pid, int policy, user_ptr<const int> param)
{
	if (!param || pid < 0)
		return -EINVAL;
	int prio;
	if (get_user(prio, param))
		return -EFAULT;
	int err = 0;
	task_ref p = task_by_pid_arg(pid, &err);
	if (!p)
		return err;
	return sched_setscheduler(p.get(), static_cast<unsigned>(policy), prio);
}

} // namespace

asmlinkage long sys_sched_setscheduler(int pid, int policy, user_ptr<const int> param)
{
	// Keeps -1 out of the shared path, where sys_sched_setparam passes it for a call that names no
	// policy.
	if (policy < 0)
		return -EINVAL;
	return setscheduler_call(pid, policy, param);
}

asmlinkage long sys_sched_setparam(int pid, user_ptr<const int> param)
{
	return setscheduler_call(pid, -1, param);
}

asmlinkage long sys_sched_getparam(int pid, user_ptr<int> param)
{
	if (!param || pid < 0)
		return -EINVAL;
	int err = 0;
	task_ref p = task_by_pid_arg(pid, &err);
	if (!p)
		return err;
	return put_user(static_cast<int>(p->realtime_priority), param) ? -EFAULT : 0;
}

asmlinkage long sys_sched_rr_get_interval(int pid, user_ptr<timespec> interval)
{
	int err = 0;
	task_ref p = task_by_pid_arg(pid, &err);
	if (!p)
		return err;
	long ticks = sched_rr_interval_ticks(p.get());
	// With HZ at 1000, 1500 ticks become 1 s and 500000000 ns.
	timespec ts = { ticks / static_cast<long>(HZ), (ticks % static_cast<long>(HZ)) * (1000000000l / static_cast<long>(HZ)) };
	return copy_to_user(interval, &ts, sizeof(ts)) ? -EFAULT : 0;
}

asmlinkage long sys_sched_setaffinity(int pid, unsigned len, user_ptr<const unsigned long> user_mask)
{
	// Starts at zero so that a short len leaves the uncopied bits clear; bytes past one word are
	// ignored.
	unsigned long mask = 0;
	if (copy_from_user(&mask, user_mask, len < sizeof(mask) ? len : sizeof(mask)))
		return -EFAULT;
	int err = 0;
	task_ref p = task_by_pid_arg(pid, &err);
	if (!p)
		return err;
	if (!owns_or_nice_capable(p.get()))
		return -EPERM;
	// CPU 0 must be both requested and possible: 0x3 can pass, 0x2 gives -EINVAL.
	if (!((mask & cpu_possible_map.bits[0]) & 1))
		return -EINVAL;
	return 0;
}

asmlinkage long sys_sched_getaffinity(int pid, unsigned len, user_ptr<unsigned long> user_mask)
{
	if (len < sizeof(unsigned long))
		return -EINVAL;
	int err = 0;
	task_ref p = task_by_pid_arg(pid, &err);
	if (!p)
		return err;
	unsigned long mask = p->allowed_cpus.bits[0] & cpu_online_map.bits[0];
	if (copy_to_user(user_mask, &mask, sizeof(mask)))
		return -EFAULT;
	// Success returns the number of bytes written, not 0.
	return sizeof(mask);
}

// The round-robin interval in ticks (the system call converts it).
long sched_rr_interval_ticks(task_struct* p)
{
	if (p->policy == SCHED_FIFO)
		return 0;
	if (p->policy == SCHED_RR)
		return RR_TIMESLICE;
	fair_queue* q = &the_run_queue.fair;
	if (!q->load.weight)
		return 0;
	// The lock is needed even to read a slice: fair_slice_for may store a queue's cached inverse
	// weight.
	unsigned long flags = rq_lock_irqsave(&the_run_queue);
	unsigned long ns = fair_slice_for(q, &p->fair);
	rq_unlock_irqrestore(&the_run_queue, flags);
	return static_cast<long>(ns / 1000000);
}

// The tick's hooks: process time of the current task, and the load
// average (every 5001 ticks).
void sched_account_tick_current(int user_tick)
{
	sched_account_tick(current, user_tick);
}

namespace {
constexpr unsigned long FSHIFT = 11, FIXED_1 = 1ul << FSHIFT, LOAD_FREQ = 5001;
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;
long load_countdown = LOAD_FREQ;

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	// Fixed point with 2048 as 1.0. From load 0 with one active task, EXP_1 gives 2048 * 164 >> 11
	// = 164, about 0.08.
	return (load * exp + active * (FIXED_1 - exp)) >> FSHIFT;
}
} // namespace

void calc_global_load(unsigned long ticks)
{
	load_countdown -= static_cast<long>(ticks);
	if (load_countdown >= 0)
		return;
	unsigned long active = sched_active_count() * FIXED_1;
	// Repeats for each period a large ticks value covers: 10004 ticks from a full countdown leave
	// -5003, so two folds run, both with the same active count.
	do {
		avenrun[0] = calc_load(avenrun[0], EXP_1, active);
		avenrun[1] = calc_load(avenrun[1], EXP_5, active);
		avenrun[2] = calc_load(avenrun[2], EXP_15, active);
		load_countdown += LOAD_FREQ;
	} while (load_countdown < 0);
}
