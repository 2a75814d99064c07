// eventfd: a 64-bit counter as a descriptor.  Writes add to it, a read
// takes the whole value and clears it; readers wait for a non-zero count,
// writers for room below 2^64 - 1.
#include "internal.h"
#include <zuvex/anon_inodes.h>
#include <zuvex/err.h>
#include <zuvex/eventfd.h>
#include <zuvex/poll.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

// The queue's lock (interrupts off) guards the counter: kernel additions
// come from interrupt context.
struct eventfd_state {
	waitqueue_head wqh;
	// User writes stop at 2^64 - 2; only eventfd_signal_count can bring it to 2^64 - 1, which poll
	// reports as POLLERR.
	u64 count;
};

ssize_t eventfd_file_read(file* f, user_ptr<char> buf, size_t count, loff_t*)
{
	auto* ctx = static_cast<eventfd_state*>(f->private_data);
	if (count < sizeof(u64))
		return -EINVAL;
	u64 value = 0;
	int err;
	{
		// Held from the test to the clearing, so two readers can't take the same value. The wait
		// comes back with the lock held, whether it succeeded or was interrupted.
		unsigned long flags = spin_lock_irqsave(&ctx->wqh.lock);
		if (ctx->count)
			err = 0;
		else if (f->f_flags & O_NONBLOCK)
			err = -EAGAIN;
		else
			err = wait_event_locked_interruptible(&ctx->wqh, [ctx] { return ctx->count != 0; });
		if (!err) {
			value = ctx->count;
			ctx->count = 0;
			// Clearing the count made room a sleeping writer may be waiting for.
			waitqueue_wake_one_locked(&ctx->wqh, TASK_NORMAL);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	if (err)
		return err;
	// Copied after the lock is dropped, since touching user memory may fault and sleep.
	if (copy_to_user(buf, &value, sizeof(value)))
		return -EFAULT;
	return sizeof(value);
}

ssize_t eventfd_file_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	auto* ctx = static_cast<eventfd_state*>(f->private_data);
	if (count < sizeof(u64))
		return -EINVAL;
	u64 value;
	if (copy_from_user(&value, buf, sizeof(value)))
		return -EFAULT;
	// This value would not fit even on a zero count, so a blocking writer would wait for room that
	// never comes.
	if (value == ~0ull)
		return -EINVAL;
	unsigned long flags = spin_lock_irqsave(&ctx->wqh.lock);
	// Subtracting avoids overflow, and the strict comparison keeps the sum below 2^64 - 1. With
	// count at 2^64 - 5 the difference is 4: adding 3 fits, adding 4 has to wait.
	auto fits = [ctx, value] { return ~0ull - ctx->count > value; };
	int err;
	if (fits())
		err = 0;
	else if (f->f_flags & O_NONBLOCK)
		err = -EAGAIN;
	else
		err = wait_event_locked_interruptible(&ctx->wqh, fits);
	if (!err) {
		ctx->count += value;
		waitqueue_wake_one_locked(&ctx->wqh, TASK_NORMAL);
	}
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return err ? err : static_cast<ssize_t>(sizeof(value));
}

[[gnu::regparm(2)]] unsigned eventfd_file_poll(file* f, poll_hook* hook)
{
	auto* ctx = static_cast<eventfd_state*>(f->private_data);
	// Joins the queue before sampling the count, so a change right after the sample still wakes
	// the poller.
	poll_wait(f, &ctx->wqh, hook);
	unsigned long flags = spin_lock_irqsave(&ctx->wqh.lock);
	u64 c = ctx->count;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	unsigned mask = 0;
	if (c > 0)
		mask |= POLLIN;
	if (c == ~0ull)
		mask |= POLLERR;
	if (c < EVENTFD_WRITE_MAX)
		mask |= POLLOUT;
	return mask;
}

int eventfd_file_release(inode*, file* f)
{
	kfree(f->private_data);
	return 0;
}

const file_ops eventfd_fops = {
	.read = eventfd_file_read,
	.write = eventfd_file_write,
	.poll = eventfd_file_poll,
	.release = eventfd_file_release,
};

} // namespace

file* eventfd_file_get(int fd)
{
	file_ref f = fget_ref(fd);
	if (!f)
		return ERR_PTR<file>(-EBADF);
	// The operations table identifies an eventfd; eventfd_signal_count casts private_data without
	// checking, so its callers need a file that passed this test. On success the caller owns the
	// reference.
	if (f->f_op != &eventfd_fops)
		return ERR_PTR<file>(-EINVAL);
	return f.release();
}

int eventfd_signal_count(file* f, int n)
{
	auto* ctx = static_cast<eventfd_state*>(f->private_data);
	if (n < 0)
		return -EINVAL;
	unsigned long flags = spin_lock_irqsave(&ctx->wqh.lock);
	// Kernel additions don't wait for room but are cut to what is left: with count at 2^64 - 4, n
	// = 5 becomes 3, and the caller learns that from the return value.
	if (~0ull - ctx->count < static_cast<u64>(n))
		n = static_cast<int>(~0ull - ctx->count);
	ctx->count += static_cast<u64>(n);
	waitqueue_wake_one_locked(&ctx->wqh, TASK_NORMAL);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return n;
}

extern "C" long sys_eventfd2(unsigned count, int flags)
{
	if (flags & ~(EFD_CLOEXEC | EFD_NONBLOCK))
		return -EINVAL;
	auto* ctx = kmalloc_obj<eventfd_state>(GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	int fd = anon_inode_getfd("[eventfd]", &eventfd_fops, ctx, flags);
	// Without a descriptor no release will run, so the state is freed here; otherwise
	// eventfd_file_release frees it.
	if (fd < 0)
		kfree(ctx);
	return fd;
}

extern "C" long sys_eventfd(unsigned count) { return sys_eventfd2(count, 0); }
