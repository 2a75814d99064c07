// I/O priorities of processes, process groups and users' processes,
// stored in each task's I/O context.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/iocontext.h>
#include <zuvex/ioprio.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/task_iter.h>
#include <zuvex/user_account.h>

// Sets and reads I/O priorities for one task or a set of tasks. A new priority is checked once for
// form and privilege, then applied task by task under the tasklist read lock; set_task_ioprio
// checks permission for each target and gives it an I/O context if it has none. Reading a set
// folds the values into the best one here: the lower class number wins, then the lower value, and
// class none ranks as IOPRIO_CLASS_BE. Both calls start from -ESRCH, which remains if no task
// matches.
unsigned ioprio_pick_best(unsigned a, unsigned b)
{
	unsigned ac = ioprio_class(a), bc = ioprio_class(b);
	if (ac == IOPRIO_CLASS_NONE)
		ac = IOPRIO_CLASS_BE;
	if (bc == IOPRIO_CLASS_NONE)
		bc = IOPRIO_CLASS_BE;
	if (ac == bc)
		return a < b ? a : b;
	return ac < bc ? a : b;
}

int set_task_ioprio(task_struct* task, int ioprio)
{
	const cred* c = current_cred();
	uid_t target = task->real_cred->uid;
	if (target != c->euid && target != c->uid && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (int err = security_task_may_setioprio(task, ioprio))
		return err;
	io_context* fresh = nullptr;
	if (!task->io_context) {
		// Atomic because sys_ioprio_set calls this with tasklist_lock held, where an allocation
		// must not sleep.
		fresh = io_context_alloc(GFP_ATOMIC, -1);
		if (!fresh)
			return -ENOMEM;
	}
	{
		preempt_guard g;
		// Tested again because a context may have appeared since the first look; that one is then
		// kept and the spare is put below.
		if (!task->io_context) {
			task->io_context = fresh;
			fresh = nullptr;
		}
		task->io_context->io_prio = static_cast<u16>(ioprio);
		task->io_context->prio_changed = 1;
	}
	if (fresh)
		put_io_context(fresh);
	return 0;
}

int get_task_ioprio(task_struct* p)
{
	if (int err = security_task_may_getioprio(p))
		return err;
	preempt_guard g;
	if (p->io_context)
		return p->io_context->io_prio;
	// A task without a context reports class none, not an error. Priorities are stored as 16 bits,
	// so a negative return can only be an error.
	return static_cast<int>(ioprio_value(IOPRIO_CLASS_NONE, IOPRIO_NORM));
}

namespace {

int ioprio_check(int ioprio)
{
	unsigned cls = ioprio_class(static_cast<unsigned>(ioprio));
	unsigned data = ioprio_data(static_cast<unsigned>(ioprio));
	if (ioprio < 0)
		return -EINVAL;
	switch (cls) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// The real-time class shares the level check below: 0 to IOPRIO_BE_NR - 1.
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		if (data >= IOPRIO_BE_NR)
			return -EINVAL;
		return 0;
	case IOPRIO_CLASS_IDLE:
		return 0;
	case IOPRIO_CLASS_NONE:
		// Class none carries no level, so nonzero data is refused.
		return data ? -EINVAL : 0;
	default:
		return -EINVAL;
	}
}

// The user a selector names: the caller's own for 0 (no reference taken).
user_account* ioprio_user(int who, uid_t* uid)
{
	*uid = who ? static_cast<uid_t>(who) : current_uid();
	// Borrowed from the caller's credentials; this is why callers put the account only when who is
	// nonzero.
	if (!who)
		return current_cred()->account;
	return user_account_find(*uid);
}

} // namespace

asmlinkage long sys_ioprio_set(int which, int who, int ioprio)
{
	if (int err = ioprio_check(ioprio))
		return err;
	int ret = -ESRCH;
	read_lock_guard g(&tasklist_lock);
	switch (which) {
	case IOPRIO_WHO_PROCESS: {
		task_struct* p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = set_task_ioprio(p, ioprio);
		break;
	}
	case IOPRIO_WHO_PGRP: {
		::pid* pg = who ? find_vpid(who) : task_pgrp(current);
		// Each process's threads stop at its first failure; the result is
		// that of the last attempt, so an earlier refusal may be masked.
		for_each_pid_task(pg, PIDTYPE_PGID, [&](task_struct* p) {
			task_struct* t = p;
			do {
				ret = set_task_ioprio(t, ioprio);
				if (ret)
					break;
				t = next_thread(t);
			} while (t != p);
		});
		break;
	}
	case IOPRIO_WHO_USER: {
		uid_t uid;
		user_account* u = ioprio_user(who, &uid);
		if (!u)
			break;
		// A return inside the lambda ends one visit, not the walk. The flag turns later visits
		// into no-ops, so ret keeps the first error; tasks already changed keep their new
		// priority.
		bool stop = false;
		for_each_process([&](task_struct* g2) {
			for_each_thread(g2, [&](task_struct* t) {
				if (stop || t->real_cred->uid != uid)
					return;
				ret = set_task_ioprio(t, ioprio);
				if (ret)
					stop = true;
			});
		});
		if (who)
			user_account_put(u);
		break;
	}
	default:
		ret = -EINVAL;
	}
	return ret;
}

asmlinkage long sys_ioprio_get(int which, int who)
{
	int ret = -ESRCH;
	auto combine = [&](task_struct* t) {
		int prio = get_task_ioprio(t);
		// A task whose priority may not be read is left out of the result. The first value
		// replaces -ESRCH, and later ones compete with it.
		if (prio < 0)
			return;
		ret = ret == -ESRCH ? prio
				    : static_cast<int>(ioprio_pick_best(static_cast<unsigned>(ret), static_cast<unsigned>(prio)));
	};
	read_lock_guard g(&tasklist_lock);
	switch (which) {
	case IOPRIO_WHO_PROCESS: {
		task_struct* p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = get_task_ioprio(p);
		break;
	}
	case IOPRIO_WHO_PGRP: {
		::pid* pg = who ? find_vpid(who) : task_pgrp(current);
		for_each_pid_task(pg, PIDTYPE_PGID,
			[&](task_struct* p) { for_each_thread(p, combine); });
		break;
	}
	case IOPRIO_WHO_USER: {
		uid_t uid;
		user_account* u = ioprio_user(who, &uid);
		if (!u)
			break;
		for_each_process([&](task_struct* g2) {
			for_each_thread(g2, [&](task_struct* t) {
				if (t->real_cred->uid == uid)
					combine(t);
			});
		});
		if (who)
			user_account_put(u);
		break;
	}
	default:
		ret = -EINVAL;
	}
	return ret;
}
