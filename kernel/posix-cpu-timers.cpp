// CPU-time clocks of a thread or a process (profiling: user + system
// ticks, virtual: user ticks, scheduler: run time in nanoseconds), timers
// and sleeps on them, and the tick that fires them together with the
// profiling and virtual interval timers and the CPU-time limit.
//
// Armed CPU timers of a process, thread timers included, sit on the
// process's three lists (one per kind of time), so every list is touched
// only by the process's own threads under its signal lock.
#include <asm/thread_info.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/itimer.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/printk.h>
#include <zuvex/posix-timers.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/time.h>
#include <zuvex/uaccess.h>

namespace {

// The task a clock id names (the caller's thread or leader for pid 0), or
// null when it fails the checks.
task_struct* clock_task(int clock)
{
	int pid = cpuclock_pid(clock);
	bool thread = cpuclock_perthread(clock);
	if (!pid)
		return thread ? current : current->group_leader;
	task_struct* p = find_task_by_vpid(pid);
	if (!p)
		return nullptr;
	if (thread ? p->group_leader != current->group_leader : p->group_leader != p)
		return nullptr;
	return p;
}

u64 thread_sample(task_struct* p, int which)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return p->utime + p->stime;
	case CPUCLOCK_VIRT:
		return p->utime;
	default:
		return task_sum_exec(p);
	}
}

// Live threads plus the dead threads' totals.
u64 process_sample(task_struct* p, int which)
{
	signal_group* sig = p->signal;
	u64 sum = which == CPUCLOCK_PROF ? sig->utime + sig->stime
		: which == CPUCLOCK_VIRT ? sig->utime : sig->sum_sched_runtime;
	task_struct* t = p;
	do {
		sum += thread_sample(t, which);
		t = container_of(t->thread_group.next, &task_struct::thread_group);
	} while (t != p);
	return sum;
}

u64 timer_sample(posix_timer* t)
{
	int which = cpuclock_which(t->timer_clock_id);
	task_struct* p = t->cpu.task;
	return cpuclock_perthread(t->timer_clock_id) ? thread_sample(p, which) : process_sample(p, which);
}

u64 to_sample(int which, const timespec& ts)
{
	if (which == CPUCLOCK_SCHED)
		return static_cast<u64>(timespec_to_ktime(ts));
	return timespec_to_jiffies(&ts);
}

timespec from_sample(int which, u64 v)
{
	if (which == CPUCLOCK_SCHED)
		return ns_to_timespec(static_cast<s64>(v));
	timespec ts;
	jiffies_to_timespec(static_cast<unsigned long>(v), &ts);
	return ts;
}

// Moves the expiry of an interval timer past now by whole intervals,
// counting the skipped ones, in O(log n) steps.
void cpu_timer_bump(posix_timer* t, u64 now)
{
	cpu_timer_entry* c = &t->cpu;
	if (!c->reload || now < c->expires)
		return;
	u64 incr = c->reload;
	u64 delta = now + incr - c->expires;
	int k = 0;
	while (incr < delta - incr) {
		incr <<= 1;
		k++;
	}
	for (int i = k; i >= 0; i--) {
		if (delta >= incr) {
			c->expires += incr;
			posix_timer_add_overrun(t, 1ull << i);
			delta -= incr;
		}
		incr >>= 1;
	}
}

// On the process's list for its kind of time (signal lock held).
void cpu_timer_arm(posix_timer* t)
{
	list_add_tail(&t->cpu.entry, &current->signal->cpu_timers[cpuclock_which(t->timer_clock_id)]);
	current->signal->cputimer_running = true;
}

void cpu_timer_fire(posix_timer* t)
{
	if (!t->sigq) {
		// A sleeper: its expiry going to 0 tells it the time came.
		t->cpu.expires = 0;
		if (t->sleeper)
			(void)wake_up_process(t->sleeper);
	} else if (!t->cpu.reload) {
		(void)posix_timer_event(t, 0);
		t->cpu.expires = 0;
	} else if (posix_timer_event(t, ++t->requeue_seq)) {
		// Ignored: no dequeue will re-arm it.
		cpu_timer_rearm(t);
	}
}

timespec remaining_of(posix_timer* t, u64 now)
{
	int which = cpuclock_which(t->timer_clock_id);
	if (now < t->cpu.expires)
		return from_sample(which, t->cpu.expires - now);
	return { 0, 1 };
}

} // namespace

int cpu_clock_check(int clock)
{
	if (cpuclock_which(clock) == 3)
		return -EINVAL;
	rcu_read_lock();
	task_struct* p = clock_task(clock);
	rcu_read_unlock();
	return p ? 0 : -EINVAL;
}

int cpu_clock_getres(int clock, timespec* ts)
{
	if (int err = cpu_clock_check(clock))
		return err;
	*ts = cpuclock_which(clock) == CPUCLOCK_SCHED ? timespec{ 0, 1 } : timespec{ 0, static_cast<s32>(NSEC_PER_SEC / HZ) };
	return 0;
}

int cpu_clock_set(int clock, const timespec*)
{
	if (int err = cpu_clock_check(clock))
		return err;
	return -EPERM;
}

int cpu_clock_get(int clock, timespec* ts)
{
	int which = cpuclock_which(clock);
	if (which == 3)
		return -EINVAL;
	u64 v;
	{
		rcu_read_guard g;
		task_struct* p = clock_task(clock);
		if (!p || (!cpuclock_perthread(clock) && !p->signal))
			return -EINVAL;
		irq_save_guard irq;
		v = cpuclock_perthread(clock) ? thread_sample(p, which) : process_sample(p, which);
	}
	*ts = from_sample(which, v);
	return 0;
}

int cpu_timer_create(posix_timer* t)
{
	if (cpuclock_which(t->timer_clock_id) == 3)
		return -EINVAL;
	memset(&t->cpu, 0, sizeof(t->cpu));
	INIT_LIST_HEAD(&t->cpu.entry);
	rcu_read_lock();
	task_struct* p = clock_task(t->timer_clock_id);
	// Timers count only the caller's own process: its lists hold them.
	if (p && p->group_leader != current->group_leader)
		p = nullptr;
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	if (!p)
		return -EINVAL;
	t->cpu.task = p;
	return 0;
}

int cpu_timer_set(posix_timer* t, int flags, const itimerspec* nv, itimerspec* old)
{
	task_struct* p = t->cpu.task;
	if (!p)
		return -ESRCH;
	int which = cpuclock_which(t->timer_clock_id);
	u64 value = to_sample(which, nv->it_value);
	u64 interval = to_sample(which, nv->it_interval);
	spin_guard guard(&current->sighand->siglock);
	bool retry = false;
	if (t->cpu.fire_state == 1) {
		t->cpu.fire_state = -1;
		retry = true;
	} else {
		list_del_init(&t->cpu.entry);
	}
	u64 now = timer_sample(t);
	if (old) {
		memset(old, 0, sizeof(*old));
		if (t->cpu.expires) {
			cpu_timer_bump(t, now);
			old->it_value = remaining_of(t, now);
		}
		old->it_interval = from_sample(which, t->cpu.reload);
	}
	if (retry)
		return TIMER_RETRY;
	if (value && !(flags & TIMER_ABSTIME))
		value += now;
	t->cpu.expires = value;
	t->cpu.reload = interval;
	t->requeue_seq = (t->requeue_seq + 2) & ~1;
	t->overrun_last = 0;
	t->overrun_count = -1;
	bool none = (t->notify_kind & ~SIGEV_THREAD_ID) == SIGEV_NONE;
	if (value && !none && value > now)
		cpu_timer_arm(t);
	guard.unlock();
	// Already due: it fires at once.
	if (value && !none && value <= now)
		cpu_timer_fire(t);
	return 0;
}

void cpu_timer_get(posix_timer* t, itimerspec* out)
{
	int which = cpuclock_which(t->timer_clock_id);
	memset(out, 0, sizeof(*out));
	out->it_interval = from_sample(which, t->cpu.reload);
	if (!t->cpu.expires)
		return;
	if (!t->cpu.task) {
		out->it_value = from_sample(which, t->cpu.expires);
		return;
	}
	sighand* sh = current->sighand;
	spin_lock(&sh->siglock);
	u64 now = timer_sample(t);
	cpu_timer_bump(t, now);
	spin_unlock(&sh->siglock);
	out->it_value = remaining_of(t, now);
}

int cpu_timer_delete(posix_timer* t)
{
	task_struct* p = t->cpu.task;
	if (!p)
		return 0;
	{
		spin_irqsave_guard guard(&current->sighand->siglock);
		if (t->cpu.fire_state == 1)
			return TIMER_RETRY;
		list_del_init(&t->cpu.entry);
		t->cpu.task = nullptr;
	}
	put_task_struct(p);
	return 0;
}

void cpu_timer_rearm(posix_timer* t)
{
	if (t->cpu.task && t->cpu.expires) {
		sighand* sh = current->sighand;
		unsigned long flags = spin_lock_irqsave(&sh->siglock);
		u64 now = timer_sample(t);
		cpu_timer_bump(t, now);
		list_del_init(&t->cpu.entry);
		cpu_timer_arm(t);
		spin_unlock_irqrestore(&sh->siglock, flags);
	}
	t->overrun_last = t->overrun_count;
	t->overrun_count = -1;
	t->requeue_seq++;
}

namespace {

// Sleeps on a CPU clock until the request: 0 when the time came, 1 when a
// signal came first (with the time left and the absolute expiry), or an
// error of setting the clock's timer.
int cpu_sleep_wait(int clock, int flags, const timespec* req, timespec* left, u64* abs_expires)
{
	posix_timer t;
	memset(&t, 0, sizeof(t));
	INIT_LIST_HEAD(&t.list);
	spin_lock_init(&t.lock);
	t.timer_clock_id = clock;
	t.sleeper = current;
	t.owner = current->signal;
	if (int err = cpu_timer_create(&t))
		return err;
	itimerspec it = { { 0, 0 }, *req };
	spin_irqsave_guard guard(&t.lock);
	int result = cpu_timer_set(&t, flags, &it, nullptr);
	if (!result) {
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (!t.cpu.expires || signal_pending(current))
				break;
			guard.unlock();
			schedule();
			guard.lock();
		}
		__set_current_state(TASK_RUNNING);
		if (t.cpu.expires) {
			// Interrupted: disarm, taking the time that was left; none
			// left means it fired after all.
			*abs_expires = t.cpu.expires;
			itimerspec zero = {}, old = {};
			(void)cpu_timer_set(&t, 0, &zero, &old);
			*left = old.it_value;
			if (left->tv_sec || left->tv_nsec)
				result = 1;
		}
	}
	guard.unlock();
	(void)cpu_timer_delete(&t);
	return result;
}

long cpu_nanosleep_restart(restart_block* rb);

// A restart that comes again after the block was used refuses.
long cpu_no_restart(restart_block*) { return -EINTR; }

long cpu_sleep_interrupted(int clock, user_ptr<timespec> rmtp, const timespec& left, u64 abs_expires)
{
	if (rmtp && copy_to_user(rmtp, &left, sizeof(left)))
		return -EFAULT;
	restart_block* rb = &current_thread_info()->restart;
	rb->fn = cpu_nanosleep_restart;
	rb->arg0 = static_cast<unsigned long>(clock);
	rb->arg1 = rmtp.addr();
	rb->arg2 = static_cast<unsigned long>(abs_expires);
	rb->arg3 = static_cast<unsigned long>(abs_expires >> 32);
	return -ERESTART_RESTARTBLOCK;
}

long cpu_nanosleep_restart(restart_block* rb)
{
	int clock = static_cast<int>(rb->arg0);
	auto rmtp = user_ptr<timespec>::from_addr(rb->arg1);
	u64 expires = (static_cast<u64>(rb->arg3) << 32) | rb->arg2;
	rb->fn = cpu_no_restart;
	timespec at = from_sample(cpuclock_which(clock), expires), left;
	u64 abs_expires = 0;
	int r = cpu_sleep_wait(clock, TIMER_ABSTIME, &at, &left, &abs_expires);
	if (r <= 0)
		return r;
	return cpu_sleep_interrupted(clock, rmtp, left, abs_expires);
}

} // namespace

long cpu_nanosleep(int clock, int flags, const timespec* req, user_ptr<timespec> rmtp)
{
	// The caller's own thread clock does not run while it sleeps.
	if (cpuclock_perthread(clock)) {
		int pid = cpuclock_pid(clock);
		if (!pid || pid == pid_vnr(task_pid(current)))
			return -EINVAL;
	}
	timespec left;
	u64 abs_expires = 0;
	int r = cpu_sleep_wait(clock, flags, req, &left, &abs_expires);
	if (r <= 0)
		return r;
	if (flags & TIMER_ABSTIME)
		return -ERESTARTNOHAND;
	return cpu_sleep_interrupted(clock, rmtp, left, abs_expires);
}

// A thread leaves: the timers on its own clocks keep the time that was
// left (0 when due) and lose their target, so setting them reports the
// thread gone.
void cpu_timers_exit(task_struct* tsk)
{
	signal_group* sig = tsk->signal;
	sighand* sh = tsk->sighand;
	if (!sig || !sh)
		return;
	unsigned long flags = spin_lock_irqsave(&sh->siglock);
	// Armed or not, every timer of the process is on its timer list.
	list_for_each(l, &sig->posix_timers) {
		posix_timer* t = container_of(l, &posix_timer::list);
		if (t->timer_clock_id >= 0 || !cpuclock_perthread(t->timer_clock_id) || t->cpu.task != tsk)
			continue;
		if (t->cpu.expires) {
			u64 now = thread_sample(tsk, cpuclock_which(t->timer_clock_id));
			t->cpu.expires = t->cpu.expires > now ? t->cpu.expires - now : 0;
		}
		t->cpu.task = nullptr;
		list_del_init(&t->cpu.entry);
		put_task_struct(tsk);   // the caller still holds its own
	}
	spin_unlock_irqrestore(&sh->siglock, flags);
}

// The profiling and virtual interval timers count in ticks of process
// time as well; the limit only asks the tick to look.
void cpu_rlimit_timer_update(unsigned long)
{
	current->signal->cputimer_running = true;
}

// --- the tick ---------------------------------------------------------------

namespace {

constexpr int MAX_FIRE_PER_CLOCK = 20;

posix_timer* timer_of_entry(list_head* l)
{
	return reinterpret_cast<posix_timer*>(reinterpret_cast<char*>(l) - __builtin_offsetof(posix_timer, cpu.entry));
}

void check_itimer(task_struct* tsk, unsigned long* expires, unsigned long interval, u64 now, int signo)
{
	if (!*expires || now < *expires)
		return;
	*expires = interval ? static_cast<unsigned long>(now) + interval : 0;
	(void)signal_send_to_group_locked(signo, SEND_SIG_PRIV, tsk);
}

void check_cpu_limit(task_struct* tsk, u64 prof_ticks)
{
	rlimit* r = &tsk->signal->rlim[RLIMIT_CPU];
	if (r->rlim_cur == RLIM_INFINITY)
		return;
	u64 secs = prof_ticks / HZ;
	if (r->rlim_max != RLIM_INFINITY && secs >= r->rlim_max) {
		(void)signal_send_to_group_locked(SIGKILL, SEND_SIG_PRIV, tsk);
		return;
	}
	if (secs >= r->rlim_cur) {
		(void)signal_send_to_group_locked(SIGXCPU, SEND_SIG_PRIV, tsk);
		// Once more per further second, up to the hard limit.
		if (r->rlim_cur < r->rlim_max)
			r->rlim_cur++;
	}
}

// Limit microseconds as ticks, rounded up; the infinite limit must not
// wrap to a small number on the way.
unsigned long usecs_to_ticks_up(unsigned long us) { return us / 1000 + (us % 1000 ? 1 : 0); }

// A real-time task that runs without sleeping longer than its limit.
void check_rt_runtime(task_struct* tsk)
{
	rlimit* r = &tsk->signal->rlim[RLIMIT_RTTIME];
	unsigned long ticks = tsk->rt.watchdog_ticks;
	if (r->rlim_max != RLIM_INFINITY && ticks > usecs_to_ticks_up(r->rlim_max)) {
		(void)signal_send_to_group_locked(SIGKILL, SEND_SIG_PRIV, tsk);
		return;
	}
	if (ticks > usecs_to_ticks_up(r->rlim_cur)) {
		// Once more per further second, up to the hard limit.
		if (r->rlim_cur < r->rlim_max)
			r->rlim_cur += 1000000;
		printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, tsk->pid_nr);
		(void)signal_send_to_group_locked(SIGXCPU, SEND_SIG_PRIV, tsk);
	}
}

} // namespace

void cpu_timers_tick(task_struct* tsk)
{
	signal_group* sig = tsk->signal;
	if (!sig || !tsk->sighand || (tsk->flags & PF_EXITING))
		return;
	// The quick test: nothing armed and no limit.
	bool rt_limited = sig->rlim[RLIMIT_RTTIME].rlim_cur != RLIM_INFINITY && rt_task(tsk);
	if (!sig->cputimer_running && !sig->virt_expires && !sig->prof_expires &&
	    sig->rlim[RLIMIT_CPU].rlim_cur == RLIM_INFINITY && !rt_limited)
		return;
	list_head firing;
	INIT_LIST_HEAD(&firing);
	sighand* sh = tsk->sighand;
	unsigned long flags = spin_lock_irqsave(&sh->siglock);
	bool armed = false;
	u64 proc_now[3];
	bool have_proc[3] = {};
	for (int which = 0; which < 3; which++) {
		list_head* head = &sig->cpu_timers[which];
		int fired = 0;
		for (list_head* l = head->next; l != head && fired < MAX_FIRE_PER_CLOCK;) {
			list_head* next = l->next;
			posix_timer* t = timer_of_entry(l);
			u64 now;
			if (cpuclock_perthread(t->timer_clock_id)) {
				now = thread_sample(t->cpu.task, which);
			} else {
				if (!have_proc[which]) {
					proc_now[which] = process_sample(tsk, which);
					have_proc[which] = true;
				}
				now = proc_now[which];
			}
			if (now >= t->cpu.expires) {
				list_del(l);
				list_add_tail(l, &firing);
				t->cpu.fire_state = 1;
				fired++;
			}
			l = next;
		}
		if (!list_empty(head))
			armed = true;
	}
	if (rt_limited)
		check_rt_runtime(tsk);
	if (sig->virt_expires || sig->prof_expires || sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY) {
		u64 prof = have_proc[CPUCLOCK_PROF] ? proc_now[CPUCLOCK_PROF] : process_sample(tsk, CPUCLOCK_PROF);
		u64 virt = have_proc[CPUCLOCK_VIRT] ? proc_now[CPUCLOCK_VIRT] : process_sample(tsk, CPUCLOCK_VIRT);
		check_itimer(tsk, &sig->prof_expires, sig->prof_interval, prof, SIGPROF);
		check_itimer(tsk, &sig->virt_expires, sig->virt_interval, virt, SIGVTALRM);
		check_cpu_limit(tsk, prof);
	}
	sig->cputimer_running = armed;
	spin_unlock_irqrestore(&sh->siglock, flags);

	while (!list_empty(&firing)) {
		list_head* l = firing.next;
		posix_timer* t = timer_of_entry(l);
		unsigned long f = spin_lock_irqsave(&t->lock);
		list_del_init(l);
		int state = t->cpu.fire_state;
		t->cpu.fire_state = 0;
		if (state != -1)
			cpu_timer_fire(t);
		spin_unlock_irqrestore(&t->lock, f);
	}
}

// The tick's entry for the running task.
void posix_cpu_timers_tick() { cpu_timers_tick(current); }

namespace {

int proc_getres(int, timespec* ts) { return cpu_clock_getres(CLOCK_PROCESS_CPU_ID, ts); }
int proc_get(int, timespec* ts) { return cpu_clock_get(CLOCK_PROCESS_CPU_ID, ts); }
long proc_sleep(int, int flags, const timespec* req, user_ptr<timespec> rmtp) { return cpu_nanosleep(CLOCK_PROCESS_CPU_ID, flags, req, rmtp); }
int thread_getres(int, timespec* ts) { return cpu_clock_getres(CLOCK_THREAD_CPU_ID, ts); }
int thread_get(int, timespec* ts) { return cpu_clock_get(CLOCK_THREAD_CPU_ID, ts); }
long thread_sleep(int, int, const timespec*, user_ptr<timespec>) { return -EINVAL; }

int __init cpu_timers_init()
{
	posix_clock_ops process = {};
	process.get_resolution = proc_getres;
	process.read_clock = proc_get;
	process.set_clock = do_posix_clock_nosettime;
	process.sleep = proc_sleep;
	posix_clock_ops thread = {};
	thread.get_resolution = thread_getres;
	thread.read_clock = thread_get;
	thread.set_clock = do_posix_clock_nosettime;
	thread.sleep = thread_sleep;
	register_posix_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	register_posix_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
	return 0;
}
subsys_initcall(cpu_timers_init);

} // namespace
