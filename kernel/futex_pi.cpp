// Priority-inheritance futexes: the user word holds the owner's thread id
// (with the waiters and owner-died bits); contended words get a state
// whose rt_mutex stands for the lock inside the kernel, so that sleepers
// boost the owner.
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/hrtimer_sleep.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/printk.h>
#include <zuvex/rcupdate.h>
#include <zuvex/rtmutex.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/uaccess.h>
#include "futex_internal.h"

// One contended PI futex: on its owner's list, with the kernel-side lock.
struct pi_futex_state {
	list_head list;
	rt_mutex pi_mutex;
	task_struct* owner;
	atomic_t refcount;
	futex_ident key;
};


namespace {

u32 task_tid(task_struct* t) { return static_cast<u32>(pid_vnr(task_pid(t))); }

int refill_pi_state_cache()
{
	if (current->pi_state_cache)
		return 0;
	auto* ps = kzalloc_obj<pi_futex_state>(GFP_KERNEL);
	if (!ps)
		return -ENOMEM;
	INIT_LIST_HEAD(&ps->list);
	atomic_set(&ps->refcount, 1);
	current->pi_state_cache = ps;
	return 0;
}

pi_futex_state* alloc_pi_state()
{
	pi_futex_state* ps = current->pi_state_cache;
	WARN_ON(!ps);
	current->pi_state_cache = nullptr;
	return ps;
}

void free_pi_state(pi_futex_state* ps)
{
	if (!atomic_dec_and_test(&ps->refcount))
		return;
	if (ps->owner) {
		irq_save_guard g;
		list_del_init(&ps->list);
	}
	// The kernel side no longer stands for the lock.
	rt_mutex_release_proxy(&ps->pi_mutex);
	if (current->pi_state_cache) {
		kfree(ps);
		return;
	}
	ps->owner = nullptr;
	INIT_LIST_HEAD(&ps->list);
	atomic_set(&ps->refcount, 1);
	current->pi_state_cache = ps;
}

void pi_state_move(pi_futex_state* ps, task_struct* newowner)
{
	irq_save_guard g;
	if (ps->owner) {
		WARN_ON(list_empty(&ps->list));
		list_del_init(&ps->list);
	}
	list_add(&ps->list, &newowner->pi_state_list);
	ps->owner = newowner;
}

// Finds or makes the state of a contended word (bucket lock held).
int lookup_pi_state(u32 uval, futex_bucket* hb, futex_ident* key, pi_futex_state** out)
{
	int ret = 1;
	list_for_each(pos, &hb->chain.node_list) {
		futex_waiter* w = container_of(container_of(pos, &plist_member::node_list), &futex_waiter::node);
		if (!futex_key_match(&w->key, key))
			continue;
		if (!w->pi_state)
			return -EINVAL;
		atomic_inc(&w->pi_state->refcount);
		*out = w->pi_state;
		ret = 0;
		break;
	}
	if (!ret)
		return 0;
	u32 pid = uval & FUTEX_TID_MASK;
	if (!pid)
		return -ESRCH;
	task_struct* p = find_task_by_vpid(static_cast<int>(pid));
	if (!p)
		return -ESRCH;
	const cred* me = current->cred;
	const cred* them = p->cred;
	if (me->euid != them->euid && me->euid != them->uid)
		return -ESRCH;
	if (p->flags & PF_EXITING)
		return (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
	pi_futex_state* ps = alloc_pi_state();
	rt_mutex_init_owned_by(&ps->pi_mutex, p);
	ps->key = *key;
	{
		irq_save_guard g;
		WARN_ON(!list_empty(&ps->list));
		list_add(&ps->list, &p->pi_state_list);
		ps->owner = p;
	}
	*out = ps;
	return 0;
}

// The state's owner becomes newowner, and so does the word's owner id
// (bucket lock held; it is dropped to fault the word in).
// (beyond the lock analysis: the lock is reached through the waiter)
int futex_pi_owner_fix(u32* uaddr, futex_waiter* q, task_struct* newowner) __no_lock_analysis
{
	pi_futex_state* ps = q->pi_state;
	u32 newtid = task_tid(newowner) | FUTEX_WAITERS;
	pi_state_move(ps, newowner);
	for (int faults = 0;; faults++) {
		u32 uval, cur;
		bool faulted = futex_get_value_locked(&uval, uaddr) != 0;
		while (!faulted) {
			u32 nv = (uval & FUTEX_OWNER_DIED) | newtid;
			if (futex_cmpxchg_user(uaddr, uval, nv, &cur)) {
				faulted = true;
				break;
			}
			if (cur == uval)
				return 0;
			uval = cur;
		}
		if (faults >= 2)
			return -EFAULT;
		futex_bucket* hb = q->lock_ptr;
		spin_unlock(&hb->lock);
		int r = futex_fault_in_writable(uaddr);
		spin_lock(&hb->lock);
		if (r)
			return r;
	}
}

} // namespace

long futex_lock_pi(u32* uaddr, bool shared, const ktime_t* expiry, bool trylock)
{
	if (refill_pi_state_cache())
		return -ENOMEM;
	hrtimer_sleeper to;
	hrtimer_sleeper* tp = nullptr;
	if (expiry) {
		tp = &to;
		hrtimer_init(&to.timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
		hrtimer_sleeper_setup(&to, current);
		to.timer.soft_expires = to.timer.expires = *expiry;
	}
	futex_waiter q;
	q.pi_state = nullptr;
	q.bitset = FUTEX_BITSET_MATCH_ANY;
	q.task = current;
	q.lock_ptr = nullptr;
	init_waitqueue_head(&q.waitq);
	u32 tid = task_tid(current);
	int attempt = 0;
	long ret;
	futex_bucket* hb;
	for (;;) {
		ret = futex_key_get(uaddr, shared, &q.key, true);
		if (ret)
			return ret;
		hb = futex_bucket_of(&q.key);
		spin_lock(&hb->lock);
		bool ownerdied = false, faulted = false, again = false, done = false;
		for (;;) {
			u32 cur;
			if (futex_cmpxchg_user(uaddr, 0, tid, &cur)) {
				faulted = true;
				break;
			}
			if ((cur & FUTEX_TID_MASK) == tid) {
				ret = -EDEADLK;
				done = true;
				break;
			}
			if (!cur) {
				ret = 0;
				done = true;
				break;
			}
			u32 uval = cur, nv = uval | FUTEX_WAITERS;
			bool taken = false;
			// A dead owner's lock (or one without an owner id) is taken over.
			if (ownerdied || !(uval & FUTEX_TID_MASK)) {
				nv = (uval & ~FUTEX_TID_MASK) | tid;
				ownerdied = false;
				taken = true;
			}
			if (futex_cmpxchg_user(uaddr, uval, nv, &cur)) {
				faulted = true;
				break;
			}
			if (cur != uval)
				continue;
			if (taken) {
				ret = 0;
				done = true;
				break;
			}
			ret = lookup_pi_state(uval, hb, &q.key, &q.pi_state);
			if (ret == -EAGAIN) {
				again = true;
				break;
			}
			if (ret == -ESRCH) {
				if (futex_get_value_locked(&cur, uaddr)) {
					faulted = true;
					break;
				}
				if (cur & FUTEX_OWNER_DIED) {
					ownerdied = true;
					continue;
				}
			}
			done = ret != 0;
			break;
		}
		if (!faulted && !again && !done)
			break;
		spin_unlock(&hb->lock);
		futex_key_put(&q.key);
		if (done)
			return ret;
		if (again) {
			// The owner is exiting: its clean-up hands the lock back soon.
			yield();
			continue;
		}
		if (futex_fault_retry(user_ptr(uaddr), &attempt))
			return -EFAULT;
	}

	futex_queue(&q, hb);
	spin_unlock(&hb->lock);
	if (trylock)
		ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EAGAIN;
	else
		ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, tp, 1);
	hb = q.lock_ptr;
	spin_lock(&hb->lock);
	rt_mutex* m = &q.pi_state->pi_mutex;
	if (!ret) {
		// The lock was handed on or stolen: the state follows its taker.
		if (q.pi_state->owner != current)
			ret = futex_pi_owner_fix(uaddr, &q, current);
	} else if (q.pi_state->owner == current) {
		// Released to us meanwhile.
		if (rt_mutex_trylock(m))
			ret = 0;
		else if (rt_mutex_owner(m))
			(void)futex_pi_owner_fix(uaddr, &q, rt_mutex_owner(m));
	} else if (rt_mutex_owner(m) == current) {
		printk(KERN_ERR "futex_lock_pi: ret = %ld pi-mutex: %p pi-state %p\n", ret,
			reinterpret_cast<void*>(m->owner), q.pi_state->owner);
	}
	plist_remove(&q.node, &hb->chain);
	q.lock_ptr = nullptr;
	free_pi_state(q.pi_state);
	q.pi_state = nullptr;
	spin_unlock(&hb->lock);
	futex_key_put(&q.key);
	return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

long futex_pi_release(user_ptr<u32> uword, bool shared)
{
	// The key, the locked read and the exchanges still take the plain
	// address; the checked read goes through the typed pointer.
	u32* uaddr = uword.unchecked();
	u32 tid = task_tid(current);
	int attempt = 0;
	for (;;) {
		u32 uval;
		if (get_user(uval, uword))
			return -EFAULT;
		if ((uval & FUTEX_TID_MASK) != tid)
			return -EPERM;
		futex_ident key;
		long ret = futex_key_get(uaddr, shared, &key, true);
		if (ret)
			return ret;
		futex_bucket* hb = futex_bucket_of(&key);
		spin_lock(&hb->lock);
		bool faulted = false;
		u32 cur = uval;
		ret = 0;
		// Re-read under the lock: a sleeper may have set the waiters bit
		// since the first read.
		if (futex_get_value_locked(&uval, uaddr)) {
			faulted = true;
		} else if ((uval & FUTEX_TID_MASK) != tid) {
			ret = -EPERM;
		} else if (!(uval & FUTEX_OWNER_DIED) && futex_cmpxchg_user(uaddr, tid, 0, &cur)) {
			faulted = true;
		} else if ((uval & FUTEX_OWNER_DIED) || cur != tid) {
			uval = cur;
			futex_waiter* first = nullptr;
			list_for_each(pos, &hb->chain.node_list) {
				futex_waiter* w = container_of(container_of(pos, &plist_member::node_list), &futex_waiter::node);
				if (futex_key_match(&w->key, &key)) {
					first = w;
					break;
				}
			}
			if (first) {
				pi_futex_state* ps = first->pi_state;
				if (!ps) {
					ret = -EINVAL;
				} else {
					task_struct* newowner = rt_mutex_top_waiter_task(&ps->pi_mutex);
					if (!newowner)
						newowner = first->task;
					if (!(uval & FUTEX_OWNER_DIED)) {
						u32 nv = FUTEX_WAITERS | task_tid(newowner);
						if (futex_cmpxchg_user(uaddr, uval, nv, &cur))
							faulted = true;
						else if (cur != uval)
							ret = -EINVAL;
					}
					if (!faulted && !ret) {
						pi_state_move(ps, newowner);
						rt_mutex_unlock(&ps->pi_mutex);
					}
				}
			} else if (!(uval & FUTEX_OWNER_DIED)) {
				if (futex_cmpxchg_user(uaddr, uval, 0, &cur))
					faulted = true;
				else if (cur != uval)
					ret = -EAGAIN;
			}
		}
		spin_unlock(&hb->lock);
		futex_key_put(&key);
		if (!faulted)
			return ret;
		if (futex_fault_retry(uword, &attempt))
			return -EFAULT;
	}
}

void futex_exit_pi(task_struct* t)
{
	if (futex_cmpxchg_ok) {
		unsigned long flags = local_irq_save();
		while (!list_empty(&t->pi_state_list)) {
			list_head* next = t->pi_state_list.next;
			pi_futex_state* ps = container_of(next, &pi_futex_state::list);
			futex_ident key = ps->key;
			futex_bucket* hb = futex_bucket_of(&key);
			local_irq_restore(flags);
			spin_lock(&hb->lock);
			flags = local_irq_save();
			if (t->pi_state_list.next != next) {
				local_irq_restore(flags);
				spin_unlock(&hb->lock);
				flags = local_irq_save();
				continue;
			}
			WARN_ON(ps->owner != t);
			WARN_ON(list_empty(&ps->list));
			list_del_init(&ps->list);
			ps->owner = nullptr;
			local_irq_restore(flags);
			rt_mutex_unlock(&ps->pi_mutex);
			spin_unlock(&hb->lock);
			flags = local_irq_save();
		}
		local_irq_restore(flags);
	}
	kfree(t->pi_state_cache);
	t->pi_state_cache = nullptr;
}
