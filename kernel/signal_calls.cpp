// The signal system calls: sending (kill, tkill, tgkill, rt_sigqueueinfo),
// actions, masks, pending sets, the waits for signals and the alternate
// stack, and the restart of interrupted calls.
#include <asm/thread_info.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/rcupdate.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "signal_internal.h"

using namespace signal_impl;

namespace {


// Lets a process send signals, change its handlers, mask and alternate stack, and wait for
// signals. The sending calls build a siginfo on the stack and pass it to a process, to the
// selection rules of kill_something_info or to one thread through send_to_thread_checked. The
// handler and mask calls work on the current task under the siglock of its sighand, and a mask
// change is followed by recalc_sigpending so that the pending state matches the new mask. User
// memory is copied outside that lock.
void fill_user_info(siginfo* info, int sig, int code)
{
	memset(info, 0, sizeof(*info));
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = code;
	info->fields.kill.pid = current->tgid;
	info->fields.kill.uid = current_uid();
}

// Serves as the restart function once restarts are refused: sys_restart_syscall calls it and
// passes -EINTR on to the process.
long do_no_restart_syscall(restart_block*)
{
	return -EINTR;
}

// One interruptible sleep, then the restart code that lets the return
// path restart the call unless a handler runs.
long sleep_for_signal()
{
	// The state changes before schedule(), so the task really sleeps until a signal or another
	// wake-up; in the running state schedule() could return at once.
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	return -ERESTARTNOHAND;
}

} // namespace

namespace signal_impl {

// Picks the targets by the rules of kill: above 0 one process, 0 the caller's own group, -1 every
// process but pid 1 and the caller's own, and anything lower the group with the negated number, so
// -7 signals group 7.
int kill_something_info(int sig, siginfo* info, int pid)
{
	if (pid > 0)
		return signal_send_to_pid_nr(sig, info, pid);
	// Negating INT32_MIN overflows an int, so it is turned away before -pid is formed below.
	if (pid == INT32_MIN)
		return -ESRCH;
	int ret;
	read_lock(&tasklist_lock);
	if (pid != -1) {
		::pid* pg = pid ? find_vpid(-pid) : task_pgrp(current);
		ret = pg ? kill_pgrp_info(sig, info, pg) : -ESRCH;
	} else {
		int retval = 0, count = 0;
		for_each_process([&](task_struct* p) {
			if (p->pid_nr > 1 && p->tgid != current->tgid) {
				int err = signal_send_to_group_checked(sig, info, p);
				count++;
				// A refusal for lack of permission does not replace the result, so 0, -EPERM and 0
				// from three processes give 0. -ESRCH is kept for the case where no process
				// qualified.
				if (err != -EPERM)
					retval = err;
			}
		});
		ret = count ? retval : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

// Signals one thread rather than its group, for tkill and tgkill. A tgid of 0 or below accepts a
// thread of any group; a positive one must match, which catches a thread number that another
// process has since taken over.
int send_to_thread_checked(int tgid, int pid, int sig)
{
	siginfo info;
	fill_user_info(&info, sig, SI_TKILL);
	int err = -ESRCH;
	read_lock(&tasklist_lock);
	task_struct* p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || p->tgid == tgid)) {
		err = check_kill_permission(sig, &info, p);
		// Signal 0 ends after the permission check: the caller learns whether the thread exists
		// and may be signalled, and nothing is queued.
		if (!err && sig) {
			// A thread whose handler table is gone counts as signalled.
			sighand* sh;
			unsigned long flags = task_sighand_lock(p, &sh);
			if (sh) {
				err = send_signal_internal(sig, &info, p, false);
				task_sighand_unlock(sh, flags);
			}
		}
	}
	read_unlock(&tasklist_lock);
	return err;
}

} // namespace signal_impl

int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact)
{
	// A kernel-only signal may be queried with a null act, but its action can't be changed.
	if (sig < 1 || !valid_signal(sig) || (act && sig_kernel_only(sig)))
		return -EINVAL;
	sighand* sh = current->sighand;
	k_sigaction* k = &sh->action[sig - 1];
	spin_lock_irq(&sh->siglock);
	// The old action is saved before the new one is stored, both under siglock, so no other thread
	// can change the action in between.
	if (oact)
		*oact = *k;
	if (act) {
		*k = *act;
		// Without this a handler's mask could hold off the UNBLOCKABLE signals while the handler
		// runs.
		sigdelsetmask(&k->mask, UNBLOCKABLE);
		// A signal that is now ignored is dropped wherever it is pending.
		if (sig_handler_ignored(k, sig)) {
			sigset_t m;
			sigemptyset(&m);
			sigaddset(&m, sig);
			rm_from_all(current, &m);
		}
	}
	spin_unlock_irq(&sh->siglock);
	return 0;
}

// Changes the caller's mask and reports the former one in old, which is filled even when how turns
// out to be invalid. The caller must pass a set and must already have removed the UNBLOCKABLE
// signals from it, since nothing is filtered here.
int sigprocmask(int how, const sigset_t* set, sigset_t* old)
{
	sighand* sh = current->sighand;
	spin_irq_guard guard(&sh->siglock);
	if (old)
		*old = current->blocked;
	sigset_t n = current->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&n, &n, set);
		break;
	case SIG_UNBLOCK:
		signandsets(&n, &n, set);
		break;
	case SIG_SETMASK:
		n = *set;
		break;
	default:
		return -EINVAL;
	}
	current->blocked = n;
	// Unblocking can make a signal that was already pending deliverable, so the pending state is
	// worked out again before the lock is dropped.
	recalc_sigpending();
	return 0;
}

int sigaltstack_update(user_ptr<const stack_t> uss, user_ptr<stack_t> uoss, unsigned long sp)
{
	task_struct* t = current;
	// The old settings are captured first, so a call that passes both pointers reports the stack
	// from before the change.
	stack_t oss = { reinterpret_cast<void*>(t->sas_ss_sp), sas_ss_flags(sp), t->sas_ss_size };
	if (uss) {
		stack_t ss;
		if (copy_in(&ss, uss))
			return -EFAULT;
		// Refused while sp still lies on the alternate stack, because a handler is then using the
		// very area that would be replaced.
		if (on_sig_stack(sp))
			return -EPERM;
		if (ss.ss_flags != 0 && ss.ss_flags != SS_ONSTACK && ss.ss_flags != SS_DISABLE)
			return -EINVAL;
		// Disabling clears both address and size, and skips the minimum-size test that an enabled
		// stack must pass.
		if (ss.ss_flags == SS_DISABLE) {
			ss.ss_sp = nullptr;
			ss.ss_size = 0;
		} else if (ss.ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}
		t->sas_ss_sp = reinterpret_cast<unsigned long>(ss.ss_sp);
		t->sas_ss_size = ss.ss_size;
	}
	if (uoss && copy_out(uoss, &oss))
		return -EFAULT;
	return 0;
}

// --- the calls ------------------------------------------------------------

asmlinkage long sys_restart_syscall()
{
	// Runs the function that an interrupted call left in this thread's restart block; with none
	// set the answer is -EINTR.
	restart_block* r = &current_thread_info()->restart;
	return r->fn ? r->fn(r) : -EINTR;
}

// Refuses restarts: a restarted call then returns -EINTR.
void signal_restart_block_reset()
{
	current_thread_info()->restart.fn = do_no_restart_syscall;
}

asmlinkage long sys_pause()
{
	return sleep_for_signal();
}

asmlinkage long sys_kill(int pid, int sig)
{
	siginfo info;
	fill_user_info(&info, sig, SI_USER);
	return kill_something_info(sig, &info, pid);
}

asmlinkage long sys_tkill(int pid, int sig)
{
	// The group and broadcast forms belong to kill. The 0 passed below as tgid means that the
	// thread's group isn't compared.
	if (pid <= 0)
		return -EINVAL;
	return send_to_thread_checked(0, pid, sig);
}

asmlinkage long sys_tgkill(int tgid, int pid, int sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return send_to_thread_checked(tgid, pid, sig);
}

asmlinkage long sys_rt_sigqueueinfo(int pid, int sig, user_ptr<siginfo> uinfo)
{
	siginfo info;
	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	// User processes may not pose as the kernel or as kill.
	if (info.si_code >= 0)
		return -EPERM;
	// The number supplied by the user is overwritten, so the siginfo agrees with the signal that
	// is really sent.
	info.si_signo = sig;
	return signal_send_to_pid_nr(sig, &info, pid);
}

asmlinkage long sys_rt_sigaction(int sig, user_ptr<const k_sigaction> act, user_ptr<k_sigaction> oact, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	k_sigaction n, o;
	if (act && copy_from_user(&n, act, sizeof(n)))
		return -EFAULT;
	// do_sigaction gets kernel copies because it works under a spinlock, where a fault on user
	// memory must not sleep. If writing the old action fails afterwards, the new one is already in
	// force.
	int r = do_sigaction(sig, act ? &n : nullptr, oact ? &o : nullptr);
	if (!r && oact && copy_to_user(oact, &o, sizeof(o)))
		return -EFAULT;
	return r;
}

asmlinkage long sys_signal(int sig, sighandler_t handler)
{
	// These flags give one-shot handling: the action returns to the default when the handler is
	// entered, and the signal isn't blocked while it runs.
	k_sigaction n = { handler, SA_RESETHAND | SA_NODEFER, nullptr, {} }, o;
	int r = do_sigaction(sig, &n, &o);
	return r ? r : reinterpret_cast<long>(o.handler);
}

asmlinkage long sys_rt_sigprocmask(int how, user_ptr<const sigset_t> set, user_ptr<sigset_t> oset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	// Stands as the answer when set is null; how is then not looked at.
	sigset_t old = current->blocked;
	if (set) {
		sigset_t n;
		if (copy_from_user(&n, set, sizeof(n)))
			return -EFAULT;
		sigdelsetmask(&n, UNBLOCKABLE);
		int r = sigprocmask(how, &n, &old);
		if (r)
			return r;
	}
	if (oset && copy_to_user(oset, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

asmlinkage long sys_sigprocmask(int how, user_ptr<const unsigned long> set, user_ptr<unsigned long> oset)
{
	unsigned long old = current->blocked.sig[0];
	if (set) {
		unsigned long n;
		if (get_user(n, set))
			return -EFAULT;
		n &= ~UNBLOCKABLE;
		spin_irq_guard guard(&current->sighand->siglock);
		switch (how) {
		case SIG_BLOCK:
			// This older form works on the first word of the mask and leaves the remaining signals
			// as they were.
			current->blocked.sig[0] |= n;
			break;
		case SIG_UNBLOCK:
			current->blocked.sig[0] &= ~n;
			break;
		case SIG_SETMASK:
			current->blocked.sig[0] = n;
			break;
		default:
			return -EINVAL;
		}
		recalc_sigpending();
	}
	if (oset && put_user(old, oset))
		return -EFAULT;
	return 0;
}

asmlinkage long sys_sgetmask()
{
	return static_cast<long>(current->blocked.sig[0]);
}

asmlinkage long sys_ssetmask(int newmask)
{
	sighand* sh = current->sighand;
	spin_lock_irq(&sh->siglock);
	long old = static_cast<long>(current->blocked.sig[0]);
	siginitset(&current->blocked, static_cast<unsigned long>(newmask) & ~UNBLOCKABLE);
	recalc_sigpending();
	spin_unlock_irq(&sh->siglock);
	return old;
}

namespace {

sigset_t pending_blocked()
{
	sighand* sh = current->sighand;
	spin_lock_irq(&sh->siglock);
	sigset_t s;
	// Signals sent to this thread and those sent to the whole group wait in separate sets, so both
	// are merged before the unblocked ones are filtered out.
	sigorsets(&s, &current->pending.signal, &current->signal->shared_pending.signal);
	spin_unlock_irq(&sh->siglock);
	sigandsets(&s, &s, &current->blocked);
	return s;
}

} // namespace

asmlinkage long sys_sigpending(user_ptr<unsigned long> set)
{
	sigset_t s = pending_blocked();
	return put_user(s.sig[0], set) ? -EFAULT : 0;
}

asmlinkage long sys_rt_sigpending(user_ptr<sigset_t> set, size_t sigsetsize)
{
	// A shorter size is accepted here and copies that many leading bytes.
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	sigset_t s = pending_blocked();
	return copy_to_user(set, &s, sigsetsize) ? -EFAULT : 0;
}

// Installs a temporary mask until the next handler frame is built.
long signal_suspend_with(const sigset_t* mask)
{
	sighand* sh = current->sighand;
	spin_lock_irq(&sh->siglock);
	current->saved_sigmask = current->blocked;
	current->blocked = *mask;
	recalc_sigpending();
	spin_unlock_irq(&sh->siglock);
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	// The temporary mask is still in place at this point. The status bit asks the return path to
	// bring saved_sigmask back, and TIF_SIGPENDING makes sure that the signal path is entered.
	current_thread_info()->status |= TS_RESTORE_SIGMASK;
	set_thread_flag(TIF_SIGPENDING);
	return -ERESTARTNOHAND;
}

asmlinkage long sys_rt_sigsuspend(user_ptr<const sigset_t> unewset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t n;
	if (copy_from_user(&n, unewset, sizeof(n)))
		return -EFAULT;
	sigdelsetmask(&n, UNBLOCKABLE);
	return signal_suspend_with(&n);
}

asmlinkage long sys_rt_sigtimedwait(user_ptr<const sigset_t> uthese, user_ptr<siginfo> uinfo, user_ptr<const timespec> uts,
	size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t these;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	sigdelsetmask(&these, UNBLOCKABLE);
	// After the inversion a set bit marks a signal that is not awaited, the form of mask
	// dequeue_signal takes. The UNBLOCKABLE signals were removed before it, so their bits end up
	// set and they can't be waited for.
	these.sig[0] = ~these.sig[0];
	these.sig[1] = ~these.sig[1];
	timespec ts = {};
	if (uts) {
		if (copy_from_user(&ts, uts, sizeof(ts)))
			return -EFAULT;
		if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000 || ts.tv_sec < 0)
			return -EINVAL;
	}
	task_struct* t = current;
	sighand* sh = t->sighand;
	siginfo info;
	long timeout = MAX_SCHEDULE_TIMEOUT;
	spin_irq_guard guard(&sh->siglock);
	int sig = dequeue_signal(t, &these, &info);
	if (!sig) {
		if (uts) {
			// Nanoseconds round up to whole milliseconds, which are used as ticks, and one more is
			// added for the tick already under way: 1 s and 500000 ns give 1000 + 1, then 1002.
			// Capping at MAX_SCHEDULE_TIMEOUT - 1 leaves room for that addition.
			u64 ms = static_cast<u64>(ts.tv_sec) * 1000 + (static_cast<u64>(ts.tv_nsec) + 999999) / 1000000;
			timeout = ms >= static_cast<u64>(MAX_SCHEDULE_TIMEOUT) ? MAX_SCHEDULE_TIMEOUT - 1 : static_cast<long>(ms);
			timeout += (ts.tv_sec || ts.tv_nsec);
		}
		// A zero timespec only polls: there is no sleep, and the call ends in -EAGAIN.
		if (timeout) {
			// Unblock the awaited signals for the sleep only.
			t->saved_blocked = t->blocked;
			sigandsets(&t->blocked, &t->blocked, &these);
			recalc_sigpending();
			guard.unlock();
			timeout = schedule_timeout_interruptible(timeout);
			guard.lock();
			// The signal is taken before the old mask returns, under the same hold of the lock.
			sig = dequeue_signal(t, &these, &info);
			t->blocked = t->saved_blocked;
			sigemptyset(&t->saved_blocked);
			recalc_sigpending();
		}
	}
	guard.unlock();
	if (sig) {
		if (uinfo && copy_siginfo_to_user(uinfo, &info))
			return -EFAULT;
		return sig;
	}
	// Time left over means that something else ended the sleep; zero means that the wait ran out.
	return timeout ? -EINTR : -EAGAIN;
}
