// timerfd: a high-resolution timer whose expiries are read as a count.
// The timer is not restarted from its callback: a periodic timer is
// advanced past the intervals missed when its count is read.
#include "internal.h"
#include <zuvex/anon_inodes.h>
#include <zuvex/err.h>
#include <zuvex/poll.h>
#include <zuvex/posix-timers.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

// Gives user space a timer behind a file descriptor. sys_timerfd_create makes an idle timer,
// sys_timerfd_settime arms it, and each callback adds one to ticks and wakes a reader. The
// callback leaves the timer stopped; for a periodic one, a read or sys_timerfd_gettime works out
// the missed expiries and starts it again, so an unread timer costs one interrupt, not one per
// interval. The state belongs to the file and is freed on its release.
constexpr int TFD_CLOEXEC = O_CLOEXEC, TFD_NONBLOCK = O_NONBLOCK;
constexpr int TFD_TIMER_ABSTIME = 1;

// The queue's lock (interrupts off) guards the rest: the timer callback
// runs in interrupt context.
struct timerfd_state {
	hrtimer tmr;
	// Zero for a one-shot timer.
	ktime_t tintv;
	waitqueue_head wqh;
	// Expiries not yet read; a read takes them all and leaves zero.
	u64 ticks;
	// Set by the callback. Together with a nonzero tintv it means the periodic timer is stopped
	// and has to be moved forward before it runs again.
	int expired;
	int clockid;
};

hrtimer_restart timerfd_expire(hrtimer* h)
{
	auto* ctx = container_of(h, &timerfd_state::tmr);
	unsigned long flags = spin_lock_irqsave(&ctx->wqh.lock);
	ctx->expired = 1;
	ctx->ticks++;
	// One reader is enough: it takes the whole count, and a second would find zero.
	waitqueue_wake_one_locked(&ctx->wqh, TASK_NORMAL);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return HRTIMER_NORESTART;
}

// The remaining time goes negative once the expiry has passed; that is reported as 0, the value of
// a disarmed timer.
ktime_t timerfd_remaining(const timerfd_state* ctx)
{
	ktime_t left = hrtimer_get_remaining(&ctx->tmr);
	return left < 0 ? 0 : left;
}

// A periodic timer that fired: the intervals missed since, counted, and
// the timer started again at its next expiry.  Under the queue's lock.
void timerfd_rearm(timerfd_state* ctx) __must_hold(&ctx->wqh.lock)
{
	u64 orun = hrtimer_forward(&ctx->tmr, ctx->tmr.base->get_time(), ctx->tintv);
	// The callback has already counted the first of these. With an interval of 10, an expiry at
	// 100 and a read at 135, the forward moves the expiry to 140 and returns 4; ticks goes from 1
	// to 4, for 100, 110, 120 and 130.
	ctx->ticks += orun - 1;
	(void)hrtimer_start(&ctx->tmr, ctx->tmr.expires, HRTIMER_MODE_ABS);
}

ssize_t timerfd_file_read(file* f, user_ptr<char> buf, size_t count, loff_t*)
{
	auto* ctx = static_cast<timerfd_state*>(f->private_data);
	if (count < sizeof(u64))
		return -EINVAL;
	u64 ticks = 0;
	int err;
	{
		unsigned long flags = spin_lock_irqsave(&ctx->wqh.lock);
		if (ctx->ticks)
			err = 0;
		else if (f->f_flags & O_NONBLOCK)
			err = -EAGAIN;
		else
			err = wait_event_locked_interruptible(&ctx->wqh, [ctx] { return ctx->ticks != 0; });
		if (!err) {
			// Done before ticks is taken, so that this read includes the missed intervals.
			if (ctx->expired && ctx->tintv)
				timerfd_rearm(ctx);
			ticks = ctx->ticks;
			ctx->ticks = 0;
			ctx->expired = 0;
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	if (err)
		return err;
	if (copy_to_user(buf, &ticks, sizeof(ticks)))
		return -EFAULT;
	return sizeof(ticks);
}

[[gnu::regparm(2)]] unsigned timerfd_file_poll(file* f, poll_hook* hook)
{
	auto* ctx = static_cast<timerfd_state*>(f->private_data);
	// Queued before ticks is looked at, so an expiry in between still wakes the poller.
	poll_wait(f, &ctx->wqh, hook);
	unsigned long flags = spin_lock_irqsave(&ctx->wqh.lock);
	unsigned mask = ctx->ticks ? POLLIN : 0;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return mask;
}

// The timer is cancelled first, which waits for a running callback, since that callback uses ctx.
int timerfd_file_release(inode*, file* f)
{
	auto* ctx = static_cast<timerfd_state*>(f->private_data);
	(void)hrtimer_cancel(&ctx->tmr);
	kfree(ctx);
	return 0;
}

const file_ops timerfd_fops = {
	.read = timerfd_file_read,
	.poll = timerfd_file_poll,
	.release = timerfd_file_release,
};

file* timerfd_file_get(int fd)
{
	file_ref f = fget_ref(static_cast<unsigned>(fd));
	if (!f)
		return ERR_PTR<file>(-EBADF);
	// Only files with these operations keep a timerfd_state in private_data.
	if (f->f_op != &timerfd_fops)
		return ERR_PTR<file>(-EINVAL);
	// The reference passes to the caller, who drops it with fput.
	return f.release();
}

bool timespec_ok(const timespec& ts) { return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC; }

itimerspec timerfd_setting(const timerfd_state* ctx)
{
	return { ns_to_timespec(ctx->tintv), ns_to_timespec(timerfd_remaining(ctx)) };
}

} // namespace

extern "C" long sys_timerfd_create(int clockid, int flags)
{
	if ((flags & ~(TFD_CLOEXEC | TFD_NONBLOCK)) || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME))
		return -EINVAL;
	auto* ctx = kzalloc_obj<timerfd_state>(GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	ctx->clockid = clockid;
	hrtimer_init(&ctx->tmr, clockid, HRTIMER_MODE_ABS);
	// The flags can be passed on unchanged because the TFD values equal the O ones. On success the
	// file owns ctx.
	int fd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, flags);
	if (fd < 0)
		kfree(ctx);
	return fd;
}

extern "C" long sys_timerfd_settime(int ufd, int flags, user_ptr<const itimerspec> utmr, user_ptr<itimerspec> otmr)
{
	itimerspec ktmr;
	if (copy_from_user(&ktmr, utmr, sizeof(ktmr)))
		return -EFAULT;
	if ((flags & ~TFD_TIMER_ABSTIME) || !timespec_ok(ktmr.it_value) || !timespec_ok(ktmr.it_interval))
		return -EINVAL;
	file* f = timerfd_file_get(ufd);
	if (IS_ERR(f))
		return PTR_ERR(f);
	auto* ctx = static_cast<timerfd_state*>(f->private_data);
	itimerspec old;
	{
		unsigned long irq = spin_lock_irqsave(&ctx->wqh.lock);
		// A callback running now finishes before the timer is reset.
		while (hrtimer_try_to_cancel(&ctx->tmr) < 0) {
			// The callback needs this lock to finish, so spinning with it held would never end.
			spin_unlock_irqrestore(&ctx->wqh.lock, irq);
			asm volatile("pause");
			irq = spin_lock_irqsave(&ctx->wqh.lock);
		}
		// Moves the stopped timer to its next expiry so that the old setting shows the time left
		// until then. The number of intervals is dropped, as ticks is cleared below.
		if (ctx->expired && ctx->tintv)
			(void)hrtimer_forward(&ctx->tmr, ctx->tmr.base->get_time(), ctx->tintv);
		// Taken before tintv and the expiry are overwritten.
		old = timerfd_setting(ctx);
		hrtimer_mode mode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
		ktime_t texp = timespec_to_ktime(ktmr.it_value);
		ctx->expired = 0;
		ctx->ticks = 0;
		ctx->tintv = timespec_to_ktime(ktmr.it_interval);
		hrtimer_init(&ctx->tmr, ctx->clockid, mode);
		ctx->tmr.expires = ctx->tmr.soft_expires = texp;
		ctx->tmr.function = timerfd_expire;
		// A zero value disarms.
		if (texp)
			(void)hrtimer_start(&ctx->tmr, texp, mode);
		spin_unlock_irqrestore(&ctx->wqh.lock, irq);
	}
	fput(f);
	// The new setting is already in force here, even if this copy fails.
	if (otmr && copy_to_user(otmr, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_timerfd_gettime(int ufd, user_ptr<itimerspec> otmr)
{
	file* f = timerfd_file_get(ufd);
	if (IS_ERR(f))
		return PTR_ERR(f);
	auto* ctx = static_cast<timerfd_state*>(f->private_data);
	itimerspec cur;
	{
		unsigned long irq = spin_lock_irqsave(&ctx->wqh.lock);
		if (ctx->expired && ctx->tintv) {
			// Cleared because the timer runs again. Were it left set, a read before the next
			// expiry would forward by 0 intervals and take one off ticks.
			ctx->expired = 0;
			timerfd_rearm(ctx);
		}
		cur = timerfd_setting(ctx);
		spin_unlock_irqrestore(&ctx->wqh.lock, irq);
	}
	fput(f);
	return copy_to_user(otmr, &cur, sizeof(cur)) ? -EFAULT : 0;
}
