// signalfd: the calling task's pending signals of a chosen set, read as
// 128-byte records instead of delivered to handlers.
#include "internal.h"
#include <zuvex/anon_inodes.h>
#include <zuvex/poll.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

constexpr int SFD_CLOEXEC = O_CLOEXEC, SFD_NONBLOCK = O_NONBLOCK;

// The signals the descriptor does not take: the complement of the set
// asked for, SIGKILL and SIGSTOP always among them.
struct signalfd_state {
	sigset_t sigmask;
};

struct signalfd_record {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u8 pad[48];
};
static_assert(sizeof(signalfd_record) == 128);
static_assert(__builtin_offsetof(signalfd_record, ssi_ptr) == 48);
static_assert(__builtin_offsetof(signalfd_record, ssi_addr) == 72);

// Pointers and longs of the record are 32-bit values sign-extended.
u64 widen(long v) { return static_cast<u64>(static_cast<s64>(v)); }
u64 widen(const void* p) { return widen(reinterpret_cast<long>(p)); }

void fill_record(signalfd_record* r, const siginfo* info)
{
	*r = {};
	r->ssi_signo = static_cast<u32>(info->si_signo);
	r->ssi_errno = info->si_errno;
	r->ssi_code = static_cast<s16>(info->si_code);
	const auto& u = info->fields;
	switch (info->si_code & __SI_MASK) {
	case __SI_KILL:
		r->ssi_pid = static_cast<u32>(u.kill.pid);
		r->ssi_uid = u.kill.uid;
		break;
	case __SI_TIMER:
		r->ssi_tid = static_cast<u32>(u.timer.tid);
		r->ssi_overrun = static_cast<u32>(u.timer.overrun);
		r->ssi_ptr = widen(u.timer.value.sival_ptr);
		break;
	case __SI_POLL:
		r->ssi_band = static_cast<u32>(u.poll.band);
		r->ssi_fd = u.poll.fd;
		break;
	case __SI_FAULT:
		r->ssi_addr = widen(u.fault.addr);
		break;
	case __SI_CHLD:
		r->ssi_pid = static_cast<u32>(u.child.pid);
		r->ssi_uid = u.child.uid;
		r->ssi_status = u.child.status;
		r->ssi_utime = widen(u.child.utime);
		r->ssi_stime = widen(u.child.stime);
		break;
	case __SI_RT:
	case __SI_MESGQ:
		r->ssi_pid = static_cast<u32>(u.rt.pid);
		r->ssi_uid = u.rt.uid;
		r->ssi_ptr = widen(u.rt.value.sival_ptr);
		break;
	default:
		// Queued signals with negative codes: the sender's value both ways.
		r->ssi_pid = static_cast<u32>(u.rt.pid);
		r->ssi_uid = u.rt.uid;
		r->ssi_ptr = widen(u.rt.value.sival_ptr);
		r->ssi_int = u.rt.value.sival_int;
		break;
	}
}

bool pending_outside(const pending_set* p, const sigset_t* mask)
{
	return (sigset_bits(&p->signal) & ~sigset_bits(mask)) != 0;
}

// The next signal the descriptor takes: its number, -EAGAIN when none is
// pending and the caller may not wait, -ERESTARTSYS on another signal.
int signalfd_dequeue(signalfd_state* ctx, siginfo* info, bool nonblock)
{
	task_struct* t = current;
	sighand* sh = t->sighand;
	spin_irq_guard guard(&sh->siglock);
	int sig = dequeue_signal(t, &ctx->sigmask, info);
	if (sig || nonblock)
		return sig ? sig : -EAGAIN;
	wait_queue w;
	init_waitqueue_entry(&w, t);
	add_wait_queue(&sh->signalfd_wqh, &w);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		sig = dequeue_signal(t, &ctx->sigmask, info);
		if (sig)
			break;
		if (signal_pending(t)) {
			sig = -ERESTARTSYS;
			break;
		}
		guard.unlock();
		schedule();
		guard.lock();
	}
	remove_wait_queue(&sh->signalfd_wqh, &w);
	__set_current_state(TASK_RUNNING);
	return sig;
}

ssize_t signalfd_file_read(file* f, user_ptr<char> buf, size_t count, loff_t*)
{
	auto* ctx = static_cast<signalfd_state*>(f->private_data);
	size_t wanted = count / sizeof(signalfd_record);
	if (!wanted)
		return -EINVAL;
	ssize_t total = 0;
	int err = 0;
	bool nonblock = f->f_flags & O_NONBLOCK;
	for (; wanted; wanted--) {
		siginfo info;
		// Only the first record is waited for.
		int sig = signalfd_dequeue(ctx, &info, nonblock || total);
		if (sig <= 0) {
			err = sig;
			break;
		}
		signalfd_record r;
		fill_record(&r, &info);
		if (copy_to_user(buf + total, &r, sizeof(r))) {
			err = -EFAULT;
			break;
		}
		total += sizeof(r);
	}
	return total ? total : err;
}

[[gnu::regparm(2)]] unsigned signalfd_file_poll(file* f, poll_hook* hook)
{
	auto* ctx = static_cast<signalfd_state*>(f->private_data);
	task_struct* t = current;
	poll_wait(f, &t->sighand->signalfd_wqh, hook);
	spin_irq_guard guard(&t->sighand->siglock);
	if (pending_outside(&t->pending, &ctx->sigmask) || pending_outside(&t->signal->shared_pending, &ctx->sigmask))
		return POLLIN;
	return 0;
}

int signalfd_file_release(inode*, file* f)
{
	kfree(f->private_data);
	return 0;
}

const file_ops signalfd_fops = {
	.read = signalfd_file_read,
	.poll = signalfd_file_poll,
	.release = signalfd_file_release,
};

} // namespace

extern "C" long sys_signalfd4(int ufd, user_ptr<const sigset_t> user_mask, size_t sizemask, int flags)
{
	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	sigset_t mask;
	if (sizemask != sizeof(sigset_t) || copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EINVAL;
	sigdelset(&mask, SIGKILL);
	sigdelset(&mask, SIGSTOP);
	mask.sig[0] = ~mask.sig[0];
	mask.sig[1] = ~mask.sig[1];
	if (ufd == -1) {
		auto* ctx = kmalloc_obj<signalfd_state>(GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = mask;
		int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, flags);
		if (fd < 0)
			kfree(ctx);
		return fd;
	}
	file_ref f = fget_ref(static_cast<unsigned>(ufd));
	if (!f)
		return -EBADF;
	if (f->f_op != &signalfd_fops)
		return -EINVAL;
	auto* ctx = static_cast<signalfd_state*>(f->private_data);
	sighand* sh = current->sighand;
	{
		spin_irq_guard guard(&sh->siglock);
		ctx->sigmask = mask;
	}
	wake_up_all(&sh->signalfd_wqh);
	return ufd;
}

extern "C" long sys_signalfd(int ufd, user_ptr<const sigset_t> user_mask, size_t sizemask)
{
	return sys_signalfd4(ufd, user_mask, sizemask, 0);
}
