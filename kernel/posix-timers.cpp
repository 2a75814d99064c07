// POSIX clocks and per-process timers: the clock operations table, the
// timer calls over hrtimers on the wall and monotonic clocks, and the
// re-arm of interval timers when their signal is taken.  CPU-time clocks
// (negative ids) are served by posix-cpu-timers.cpp.
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/hrtimer_sleep.h>
#include <zuvex/idr.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/posix-timers.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/time.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>

namespace {

// Rows are indexed by clock id and start zeroed. A null operation in a registered row means the
// common function is used instead.
posix_clock_ops posix_clocks[MAX_CLOCKS];
kmem_cache* posix_timers_cache;
idr_of<posix_timer> posix_timers_idr;
// Guards the id map. It is taken before a timer's own lock, which in turn is taken before the
// signal lock; code that adds another path must keep this order.
spinlock_t idr_lock;

// The unsigned cast turns a negative tv_nsec into a huge number, so one comparison rejects both -1
// (4294967295) and 1000000000.
bool timespec_ok(const timespec& ts) { return ts.tv_sec >= 0 && static_cast<u32>(ts.tv_nsec) < NSEC_PER_SEC; }

bool clock_is_cpu(int clock) { return clock < 0; }

// The registered entry of a non-negative id, or null.
const posix_clock_ops* clock_entry(int clock)
{
	if (clock < 0 || clock >= MAX_CLOCKS)
		return nullptr;
	const posix_clock_ops* o = &posix_clocks[clock];
	// A zeroed row has neither field, so an id inside the table that nobody registered is refused
	// like one outside it.
	return (o->get_resolution || o->res_ns) ? o : nullptr;
}

bool clock_valid(int clock) { return clock_is_cpu(clock) ? cpu_clock_check(clock) == 0 : clock_entry(clock) != nullptr; }

// The generic CPU-time ids 2 and 3 name the caller's scheduler-time clocks.
int timer_clock_of(int clock)
{
	// Without this translation a timer on these ids would fall through to the hrtimer code, since
	// their table rows have no timer operations.
	if (clock == CLOCK_PROCESS_CPUTIME_ID)
		return CLOCK_PROCESS_CPU_ID;
	if (clock == CLOCK_THREAD_CPUTIME_ID)
		return CLOCK_THREAD_CPU_ID;
	return clock;
}

// Every id but CLOCK_MONOTONIC reads the wall clock here, so a clock with another time source must
// bring its own read_clock.
int common_clock_get(int clock, timespec* ts)
{
	if (clock == CLOCK_MONOTONIC)
		ktime_get_ts(ts);
	else
		getnstimeofday(ts);
	return 0;
}

int clock_read(int clock, timespec* ts)
{
	if (clock_is_cpu(clock))
		return cpu_clock_get(clock, ts);
	const posix_clock_ops* o = clock_entry(clock);
	if (!o)
		return -EINVAL;
	return o->read_clock ? o->read_clock(clock, ts) : common_clock_get(clock, ts);
}

posix_timer* timer_of(hrtimer* h)
{
	// Steps back from the embedded hrtimer to its record, so it holds only for an hrtimer that is
	// a posix_timer's real.timer.
	return reinterpret_cast<posix_timer*>(reinterpret_cast<char*>(h) - __builtin_offsetof(posix_timer, real.timer));
}

// Finds the caller's timer with that id and takes its lock (interrupts
// stay disabled until unlock_timer).
// The timer comes back locked, or null with nothing held.
posix_timer* lock_timer(int id, unsigned long* flags) __no_lock_analysis
{
	*flags = spin_lock_irqsave(&idr_lock);
	posix_timer* t = id >= 0 ? posix_timers_idr.find(id) : nullptr;
	if (t) {
		// Taken while idr_lock is still held: release_posix_timer needs idr_lock to remove the id
		// before it frees the record, so the timer cannot vanish between lookup and lock.
		spin_lock(&t->lock);
		// The owner is set last on creation and cleared first on deletion, so a half-built or
		// dying timer counts as not found, just like one of another process.
		if (t->owner != current->signal) {
			spin_unlock(&t->lock);
			t = nullptr;
		}
	}
	// Interrupts are not restored with this unlock. The saved flags now belong to the timer lock
	// and go back through unlock_timer, or just below when nothing was found.
	spin_unlock(&idr_lock);
	if (!t)
		local_irq_restore(*flags);
	return t;
}

void unlock_timer(posix_timer* t, unsigned long flags) __no_lock_analysis
{ spin_unlock_irqrestore(&t->lock, flags); }

hrtimer_restart posix_timer_fire(hrtimer* h);

// --- hrtimer-based timers ---------------------------------------------------

void posix_timer_get_hr(posix_timer* t, itimerspec* out)
{
	hrtimer* h = &t->real.timer;
	memset(out, 0, sizeof(*out));
	bool none = (t->notify_kind & ~SIGEV_THREAD_ID) == SIGEV_NONE;
	ktime_t iv = t->real.interval;
	if (iv)
		out->it_interval = ns_to_timespec(iv);
	else if (!hrtimer_active(h) && !none)
		return;
	ktime_t now = h->base->get_time();
	// An interval timer whose re-arm waits for its signal, or one that
	// never queues, is moved past now first.
	if (iv && ((t->requeue_seq & 1) || none))
		posix_timer_add_overrun(t, hrtimer_forward(h, now, iv));
	ktime_t rem = h->expires - now;
	// A due timer reports 1 ns, because zero would read as disarmed: expiry 5000 at now 7000 gives
	// -2000, hence 1. A SIGEV_NONE timer does report zero.
	if (rem <= 0) {
		if (!none)
			out->it_value.tv_nsec = 1;
	} else {
		out->it_value = ns_to_timespec(rem);
	}
}

int posix_timer_set_hr(posix_timer* t, int flags, const itimerspec* nv, itimerspec* old)
{
	hrtimer* h = &t->real.timer;
	if (old)
		posix_timer_get_hr(t, old);
	// Cleared before the cancel: a callback already running may be waiting for the timer lock held
	// here, and once it gets in it must find no interval to re-arm. For the same reason this
	// cannot wait for the callback and returns TIMER_RETRY.
	t->real.interval = 0;
	if (hrtimer_try_to_cancel(h) < 0)
		return TIMER_RETRY;
	// Moves to the next even number, so 4 and 5 both become 6. A signal still queued from the old
	// setting carries 5, no longer matches, and cannot re-arm the new one.
	t->requeue_seq = (t->requeue_seq + 2) & ~1;
	t->overrun_last = 0;
	ktime_t value = timespec_to_ktime(nv->it_value);
	// A zero value only disarms; the interval is already gone.
	if (!value)
		return 0;
	hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	hrtimer_init(h, t->timer_clock_id, mode);
	h->function = posix_timer_fire;
	h->expires = h->soft_expires = value;
	t->real.interval = timespec_to_ktime(nv->it_interval);
	if ((t->notify_kind & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		// Never queued: only its expiry is kept for reading.
		if (mode == HRTIMER_MODE_REL)
			h->expires = h->soft_expires = ktime_add_saturating(value, h->base->get_time());
		return 0;
	}
	(void)hrtimer_start_range_ns(h, h->expires, 0, mode);
	return 0;
}

int common_timer_delete(posix_timer* t)
{
	t->real.interval = 0;
	return hrtimer_try_to_cancel(&t->real.timer) < 0 ? TIMER_RETRY : 0;
}

int common_timer_create(posix_timer* t)
{
	// The mode is provisional, as posix_timer_set_hr initialises the hrtimer again. This one lets
	// a timer that was never set be read and cancelled.
	hrtimer_init(&t->real.timer, t->timer_clock_id, HRTIMER_MODE_ABS);
	return 0;
}

hrtimer_restart posix_timer_fire(hrtimer* h)
{
	posix_timer* t = timer_of(h);
	unsigned long flags = spin_lock_irqsave(&t->lock);
	hrtimer_restart ret = HRTIMER_NORESTART;
	int priv = 0;
	// Only interval timers get an odd sequence number, which the signal carries and
	// posix_timer_schedule_next compares. The hrtimer then stays idle until the signal is taken,
	// so a slow process gets one signal and an overrun count, not a flood.
	if (t->real.interval)
		priv = ++t->requeue_seq;
	if (posix_timer_event(t, priv) && t->real.interval) {
		// Ignored: no dequeue will re-arm it, so it does here, at most
		// once per tick for fast timers.
		ktime_t now = h->base->get_time();
		// With HZ 1000 and an interval of 100,000 ns, now moves 1,000,000 ns ahead, so one
		// callback skips roughly ten expirations and adds them to the overrun count.
		if (t->real.interval < static_cast<ktime_t>(NSEC_PER_SEC / HZ))
			now += NSEC_PER_SEC / HZ;
		posix_timer_add_overrun(t, hrtimer_forward(h, now, t->real.interval));
		// Back to even: the restart happens here and no signal is awaited.
		t->requeue_seq++;
		ret = HRTIMER_RESTART;
	}
	spin_unlock_irqrestore(&t->lock, flags);
	return ret;
}

// Per-clock dispatch with the common behaviour for null operations.
int timer_arm(posix_timer* t, int flags, const itimerspec* nv, itimerspec* old)
{
	if (clock_is_cpu(t->timer_clock_id))
		return cpu_timer_set(t, flags, nv, old);
	const posix_clock_ops* o = clock_entry(t->timer_clock_id);
	return o && o->arm_timer ? o->arm_timer(t, flags, nv, old) : posix_timer_set_hr(t, flags, nv, old);
}

void timer_read(posix_timer* t, itimerspec* out)
{
	if (clock_is_cpu(t->timer_clock_id))
		return cpu_timer_get(t, out);
	const posix_clock_ops* o = clock_entry(t->timer_clock_id);
	if (o && o->read_timer)
		return o->read_timer(t, out);
	posix_timer_get_hr(t, out);
}

int timer_delete_op(posix_timer* t)
{
	if (clock_is_cpu(t->timer_clock_id))
		return cpu_timer_delete(t) ? TIMER_RETRY : 0;
	const posix_clock_ops* o = clock_entry(t->timer_clock_id);
	return o && o->delete_timer ? o->delete_timer(t) : common_timer_delete(t);
}

posix_timer* alloc_posix_timer()
{
	auto* t = kmem_cache_zalloc_obj<posix_timer>(posix_timers_cache, GFP_KERNEL);
	if (!t)
		return nullptr;
	// Allocated up front so that an expiry, which runs with a spinlock held, needs no memory.
	// cpu_timer_fire also takes a timer without this entry for a sleeper.
	t->sigq = sigqueue_alloc_prealloc();
	if (!t->sigq) {
		kmem_cache_free(posix_timers_cache, t);
		return nullptr;
	}
	memset(&t->sigq->info, 0, sizeof(t->sigq->info));
	INIT_LIST_HEAD(&t->list);
	// Self-linked from the start, so list_del_init does nothing to a timer that was never armed.
	INIT_LIST_HEAD(&t->cpu.entry);
	spin_lock_init(&t->lock);
	return t;
}

// Frees a timer that is off every list: its id, pid reference, signal
// entry and record.
void release_posix_timer(posix_timer* t, bool with_id)
{
	// False only while creation has not yet obtained an id. Otherwise the id goes first, so no
	// lookup can reach the record once it is being freed.
	if (with_id) {
		unsigned long flags = spin_lock_irqsave(&idr_lock);
		posix_timers_idr.remove(t->timer_ident);
		spin_unlock_irqrestore(&idr_lock, flags);
	}
	if (t->target)
		put_pid(t->target);
	sigqueue_free_prealloc(t->sigq);
	kmem_cache_free(posix_timers_cache, t);
}

// Takes a locked timer whose callback is stopped off the process list,
// unlocks and frees it.
void delete_locked_timer(posix_timer* t, unsigned long flags)
{
	sighand* sh = current->sighand;
	// A plain lock is enough, since lock_timer left interrupts disabled.
	spin_lock(&sh->siglock);
	list_del_init(&t->list);
	spin_unlock(&sh->siglock);
	// Cleared before the unlock, so a lock_timer caller spinning on this lock sees a foreign owner
	// and lets go. It holds idr_lock meanwhile, which makes the release below wait for it.
	t->owner = nullptr;
	unlock_timer(t, flags);
	release_posix_timer(t, true);
}

int common_clock_set(int, const timespec* ts) { return settimeofday_common(ts, nullptr); }

} // namespace

// --- the clock table --------------------------------------------------------

void register_posix_clock(int id, const posix_clock_ops* ops)
{
	if (static_cast<unsigned>(id) >= MAX_CLOCKS) {
		printk("POSIX clock register failed for clock_id %d\n", id);
		return;
	}
	// The operations are copied, so callers may pass a local variable, as the init functions do.
	posix_clocks[id] = *ops;
}

int do_posix_clock_nosettime(int, const timespec*) { return -EINVAL; }
long do_posix_clock_nonanosleep(int, int, const timespec*, user_ptr<timespec>) { return -EOPNOTSUPP; }
// sys_timer_create also compares against this function's address to refuse a clock before it
// allocates anything.
int posix_no_timer_create(posix_timer*) { return -EOPNOTSUPP; }

namespace {

int hr_clock_getres(int clock, timespec* ts) { return hrtimer_get_res(clock, ts); }
// The raw clock has no timer base of its own; it reads the monotonic one.
int raw_clock_getres(int, timespec* ts) { return hrtimer_get_res(CLOCK_MONOTONIC, ts); }
int raw_clock_get(int, timespec* ts)
{
	getrawmonotonic(ts);
	return 0;
}

int __init posix_timers_init()
{
	posix_clock_ops realtime = {};
	realtime.get_resolution = hr_clock_getres;
	posix_clock_ops monotonic = {};
	monotonic.get_resolution = hr_clock_getres;
	monotonic.set_clock = do_posix_clock_nosettime;
	posix_clock_ops raw = {};
	raw.get_resolution = raw_clock_getres;
	raw.read_clock = raw_clock_get;
	raw.set_clock = do_posix_clock_nosettime;
	raw.create_timer = posix_no_timer_create;
	raw.sleep = do_posix_clock_nonanosleep;
	register_posix_clock(CLOCK_REALTIME, &realtime);
	register_posix_clock(CLOCK_MONOTONIC, &monotonic);
	register_posix_clock(CLOCK_MONOTONIC_RAW, &raw);
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(posix_timer), 0, SLAB_PANIC_IF_FAILED, nullptr);
	idr_init(&posix_timers_idr.map);
	spin_lock_init(&idr_lock);
	return 0;
}
subsys_initcall(posix_timers_init);

} // namespace

// --- signals ----------------------------------------------------------------

int posix_timer_event(posix_timer* t, int private_value)
{
	t->sigq->info.fields.timer.private_word = private_value;
	task_struct* task = t->target ? pid_task(t->target, PIDTYPE_PID) : nullptr;
	if (!task)
		return 0;
	int group = !(t->notify_kind & SIGEV_THREAD_ID);
	return sigqueue_send_prealloc(t->sigq, task, group) > 0 ? 1 : 0;
}

void posix_timer_schedule_next(siginfo* info)
{
	unsigned long flags;
	posix_timer* t = lock_timer(info->fields.timer.tid, &flags);
	if (!t)
		return;
	// A firing moves the sequence from 2 to 3, the signal carries 3, and the re-arm makes it 4. If
	// the timer was set again in between, it is already 4, so the stale signal changes nothing.
	if (t->requeue_seq == info->fields.timer.private_word) {
		if (clock_is_cpu(t->timer_clock_id)) {
			cpu_timer_rearm(t);
		} else if (t->real.interval) {
			hrtimer* h = &t->real.timer;
			// The count starts at -1 because the forward also counts the expiry being delivered.
			// With a 10 ms interval, an expiry at 100 and the signal taken at 125, the next expiry
			// is 130: three steps, and -1 + 3 leaves two missed ones, 110 and 120.
			posix_timer_add_overrun(t, hrtimer_forward(h, h->base->get_time(), t->real.interval));
			t->overrun_last = t->overrun_count;
			t->overrun_count = -1;
			t->requeue_seq++;
			(void)hrtimer_start_range_ns(h, h->expires, 0, HRTIMER_MODE_ABS);
		}
		// Added in 64 bits because two ints may overflow, then capped at the largest int.
		s64 total = static_cast<s64>(info->fields.timer.overrun) + t->overrun_last;
		info->fields.timer.overrun = total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
	}
	unlock_timer(t, flags);
}

void posix_timers_release_all(signal_group* sig)
{
	for (;;) {
		int id;
		{
			spin_irqsave_guard guard(&current->sighand->siglock);
			if (list_empty(&sig->posix_timers))
				return;
			// Only the id leaves the signal lock. Locking the timer here would reverse the order
			// used by delete_locked_timer, so it is looked up again afterwards.
			id = container_of(sig->posix_timers.next, &posix_timer::list)->timer_ident;
		}
		unsigned long flags;
		posix_timer* t = lock_timer(id, &flags);
		if (!t)
			continue;
		// The callback is running and may need the timer lock, so the lock is dropped and the CPU
		// yielded before the next try.
		if (timer_delete_op(t) == TIMER_RETRY) {
			unlock_timer(t, flags);
			yield();
			continue;
		}
		delete_locked_timer(t, flags);
	}
}

// --- system calls -----------------------------------------------------------

extern "C" long sys_timer_create(int clock, user_ptr<const sigevent_rec> uevent, user_ptr<int> created_id)
{
	int id_clock = timer_clock_of(clock);
	if (!clock_valid(id_clock))
		return -EINVAL;
	const posix_clock_ops* ops = clock_is_cpu(id_clock) ? nullptr : clock_entry(id_clock);
	if (ops && ops->create_timer == posix_no_timer_create)
		return -EOPNOTSUPP;
	// Everything from user space first.
	sigevent_rec ev;
	if (uevent && copy_from_user(&ev, uevent, sizeof(ev)))
		return -EFAULT;
	if (uevent) {
		int kind = ev.notify & ~SIGEV_THREAD_ID;
		if (kind != SIGEV_SIGNAL && kind != SIGEV_NONE && kind != SIGEV_THREAD)
			return -EINVAL;
		// A thread can be named only together with SIGEV_SIGNAL.
		if ((ev.notify & SIGEV_THREAD_ID) && kind != SIGEV_SIGNAL)
			return -EINVAL;
		if (kind != SIGEV_NONE && (ev.signo <= 0 || ev.signo > _NSIG))
			return -EINVAL;
	}
	// An early check only; the put_user further down can still fail and undoes the creation.
	if (!access_ok(created_id, sizeof(int)))
		return -EFAULT;
	// The target: the process, or one of its threads by id.
	::pid* target;
	{
		// The read section keeps the found task in place until get_pid has taken a reference that
		// outlives it.
		rcu_read_guard g;
		if (uevent && (ev.notify & SIGEV_THREAD_ID)) {
			task_struct* tsk = find_task_by_vpid(ev.tid);
			if (!tsk || tsk->group_leader != current->group_leader)
				return -EINVAL;
			target = get_pid(task_pid(tsk));
		} else {
			target = get_pid(task_pid(current->group_leader));
		}
	}

	posix_timer* t = alloc_posix_timer();
	if (!t) {
		put_pid(target);
		return -EAGAIN;
	}
	// From here on release_posix_timer drops the pid reference too, so the error paths must not
	// put it themselves.
	t->target = target;
	int id;
	for (;;) {
		// Memory is reserved outside the spinlock because GFP_KERNEL may sleep. Another creator
		// can use up the reserve before the lock is taken; get_new_above then returns -EAGAIN and
		// the loop reserves again.
		if (!idr_pre_get(&posix_timers_idr.map, GFP_KERNEL)) {
			release_posix_timer(t, false);
			return -EAGAIN;
		}
		unsigned long flags = spin_lock_irqsave(&idr_lock);
		int err = posix_timers_idr.get_new_above(t, 0, &id);
		spin_unlock_irqrestore(&idr_lock, flags);
		if (err == -EAGAIN)
			continue;
		if (err) {
			release_posix_timer(t, false);
			return -EAGAIN;
		}
		break;
	}
	// The id can already be looked up, but lock_timer refuses the timer while its owner is null,
	// so the fields may be filled in without its lock.
	t->timer_ident = id;
	t->timer_clock_id = id_clock;
	t->overrun_count = -1;
	if (uevent) {
		t->notify_kind = ev.notify;
		t->sigq->info.si_signo = ev.signo;
		t->sigq->info.fields.timer.value = ev.value;
	} else {
		t->notify_kind = SIGEV_SIGNAL;
		t->sigq->info.si_signo = SIGALRM;
		t->sigq->info.fields.timer.value.sival_int = id;
	}
	int err = clock_is_cpu(id_clock) ? cpu_timer_create(t)
		: (ops && ops->create_timer ? ops->create_timer(t) : common_timer_create(t));
	if (!err && put_user(id, created_id))
		err = -EFAULT;
	if (err) {
		// Gives back the task reference that cpu_timer_create took; if that call failed, the task
		// is null and this does nothing.
		if (clock_is_cpu(id_clock))
			(void)cpu_timer_delete(t);
		release_posix_timer(t, true);
		return err;
	}
	t->sigq->info.si_errno = 0;
	t->sigq->info.si_code = SI_TIMER;
	t->sigq->info.fields.timer.tid = id;
	sighand* sh = current->sighand;
	unsigned long flags = spin_lock_irqsave(&sh->siglock);
	// The publishing step: with the owner set, other calls of this process can lock the timer, so
	// everything else must be complete by now.
	t->owner = current->signal;
	list_add(&t->list, &current->signal->posix_timers);
	spin_unlock_irqrestore(&sh->siglock, flags);
	return 0;
}

extern "C" long sys_timer_settime(int id, int flags, user_ptr<const itimerspec> unew, user_ptr<itimerspec> uold)
{
	if (!unew)
		return -EINVAL;
	itimerspec nv, old;
	if (copy_from_user(&nv, unew, sizeof(nv)))
		return -EFAULT;
	if (!timespec_ok(nv.it_interval) || !timespec_ok(nv.it_value))
		return -EINVAL;
	itimerspec* want_old = uold ? &old : nullptr;
	for (;;) {
		unsigned long f;
		posix_timer* t = lock_timer(id, &f);
		if (!t)
			return -EINVAL;
		int r = timer_arm(t, flags, &nv, want_old);
		unlock_timer(t, f);
		if (r == TIMER_RETRY) {
			// The first try already filled in the old setting. A second reading would see the
			// interval that posix_timer_set_hr has cleared.
			want_old = nullptr;
			yield();
			continue;
		}
		if (r < 0)
			return r;
		break;
	}
	// A fault here does not undo the new setting; the timer stays armed.
	if (uold && copy_to_user(uold, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_timer_gettime(int id, user_ptr<itimerspec> uv)
{
	itimerspec v;
	unsigned long f;
	posix_timer* t = lock_timer(id, &f);
	if (!t)
		return -EINVAL;
	timer_read(t, &v);
	unlock_timer(t, f);
	return copy_to_user(uv, &v, sizeof(v)) ? -EFAULT : 0;
}

extern "C" long sys_timer_getoverrun(int id)
{
	unsigned long f;
	posix_timer* t = lock_timer(id, &f);
	if (!t)
		return -EINVAL;
	// The count frozen when the last signal was taken, not the one still running.
	int r = t->overrun_last;
	unlock_timer(t, f);
	return r;
}

extern "C" long sys_timer_delete(int id)
{
	for (;;) {
		unsigned long f;
		posix_timer* t = lock_timer(id, &f);
		if (!t)
			return -EINVAL;
		if (timer_delete_op(t) == TIMER_RETRY) {
			unlock_timer(t, f);
			yield();
			continue;
		}
		delete_locked_timer(t, f);
		return 0;
	}
}

extern "C" long sys_clock_settime(int clock, user_ptr<const timespec> tp)
{
	if (!clock_valid(clock))
		return -EINVAL;
	timespec ts;
	if (copy_from_user(&ts, tp, sizeof(ts)))
		return -EFAULT;
	if (clock_is_cpu(clock))
		return cpu_clock_set(clock, &ts);
	// Not checked for null, because clock_valid above accepted the id and it is not a CPU clock.
	const posix_clock_ops* o = clock_entry(clock);
	return o->set_clock ? o->set_clock(clock, &ts) : common_clock_set(clock, &ts);
}

extern "C" long sys_clock_gettime(int clock, user_ptr<timespec> tp)
{
	timespec ts;
	// Ids 2 and 3 are not translated here; their table rows read the caller's CPU clocks.
	if (int err = clock_read(clock, &ts))
		return err;
	return copy_to_user(tp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

extern "C" long sys_clock_getres(int clock, user_ptr<timespec> tp)
{
	timespec ts;
	int err;
	if (clock_is_cpu(clock)) {
		err = cpu_clock_getres(clock, &ts);
	} else {
		const posix_clock_ops* o = clock_entry(clock);
		if (!o)
			return -EINVAL;
		if (o->get_resolution) {
			err = o->get_resolution(clock, &ts);
		} else {
			ts = { 0, o->res_ns };
			err = 0;
		}
	}
	if (err)
		return err;
	// A null pointer is allowed and merely tests whether the clock exists.
	if (tp && copy_to_user(tp, &ts, sizeof(ts)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_clock_nanosleep(int clock, int flags, user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp)
{
	if (!clock_valid(clock))
		return -EINVAL;
	timespec ts;
	if (copy_from_user(&ts, rqtp, sizeof(ts)))
		return -EFAULT;
	if (!timespec_ok(ts))
		return -EINVAL;
	if (clock_is_cpu(clock))
		return cpu_nanosleep(clock, flags, &ts, rmtp);
	const posix_clock_ops* o = clock_entry(clock);
	// Clocks without a sleep operation of their own sleep on an hrtimer, with the flag choosing an
	// absolute or relative expiry.
	if (o->sleep)
		return o->sleep(clock, flags, &ts, rmtp);
	return hrtimer_sleep_on_clock(&ts, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, clock);
}
