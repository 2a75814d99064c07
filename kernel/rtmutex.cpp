// Priority-inheritance mutexes on one processor: the lock's wait lock is
// preemption off, a task's priority-inheritance lock is interrupts off.
// Waiters queue on the lock by priority; each lock's top waiter also
// queues on its owner, whose priority follows its top such waiter.
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/hrtimer_sleep.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/rtmutex.h>
#include <zuvex/sched.h>

// Lets a blocked task lend its priority to the lock's owner, and on through whatever lock that
// owner waits for. The owner word holds a task pointer with flag bits, and the fast paths work
// only on a word that is zero or exactly current. Otherwise slow_acquire tries the lock, queues
// through block_on and sleeps, while slow_release makes the top waiter a pending owner, from whom
// a more urgent task may still take the lock. Changes of priority travel along the owners in
// walk_chain, at most max_lock_depth steps far.
int max_lock_depth = 1024;

namespace {

// The queue must not be empty; callers check first or have just queued a waiter themselves.
rt_waiter* top_waiter(rt_mutex* l) { return container_of(plist_first(&l->wait_list), &rt_waiter::list_entry); }
bool task_has_pi_waiters(task_struct* p) { return !plist_head_empty(&p->pi_waiter_list); }
rt_waiter* task_top_pi_waiter(task_struct* p)
{
	return container_of(plist_first(&p->pi_waiter_list), &rt_waiter::pi_list_entry);
}

// The waiters bit is worked out from the queue here, so the queue must be in its final shape
// before the call.
void set_owner(rt_mutex* l, task_struct* owner, unsigned long mask)
{
	if (rt_mutex_has_waiters(l))
		mask |= RT_MUTEX_HAS_WAITERS;
	l->owner = reinterpret_cast<unsigned long>(owner) | mask;
}

// try_acquire sets the waiters bit unconditionally. Left on over an empty queue, it would keep the
// owner's unlock off the fast path.
void fixup_has_waiters(rt_mutex* l)
{
	if (!rt_mutex_has_waiters(l))
		l->owner &= ~RT_MUTEX_HAS_WAITERS;
}

// A plist is sorted as nodes are inserted, so a node has to come out before its priority may
// change.
void requeue(plist_member* n, plist_anchor* head, int prio)
{
	plist_remove(n, head);
	plist_node_init(n, prio);
	plist_insert(n, head);
}

void rt_mutex_prio_update_locked(task_struct* p)
{
	irq_save_guard g;
	rt_mutex_prio_update(p);
}

// Carries a priority change from task up the chain of owners. If A (10) blocks on a lock of B
// (20), and B waits for a lock of C (30), block_on has raised B to 10; the walk then requeues B's
// waiter at 10, raises C to 10 and stops, as C waits for nothing. It consumes the caller's
// reference on task, and gives -EDEADLK only if detect is set.
int walk_chain(task_struct* task, int detect, rt_mutex* orig_lock, rt_waiter* orig_waiter, task_struct* top_task)
{
	static int printed_for;
	rt_waiter* top = orig_waiter;
	for (int depth = 1;; depth++) {
		if (depth > max_lock_depth) {
			// Remembers the limit it warned about, so the message repeats only after the limit has
			// changed.
			if (printed_for != max_lock_depth) {
				printed_for = max_lock_depth;
				printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
					top_task->comm, top_task->pid_nr);
			}
			put_task_struct(task);
			return detect ? -EDEADLK : 0;
		}
		unsigned long flags = local_irq_save();
		rt_waiter* w = task->pi_waiting_on;
		// Nothing is left to pass on: task no longer waits or was just granted its lock, the
		// waiter that began the walk was granted, the waiter carried from the last step does not
		// lead task's list, or the queued priority is already right.
		bool stop = !w || !w->task || (orig_waiter && !orig_waiter->task) ||
			(top && (!task_has_pi_waiters(task) || top != task_top_pi_waiter(task))) ||
			(!detect && w->list_entry.prio == task->priority);
		if (stop) {
			local_irq_restore(flags);
			put_task_struct(task);
			return 0;
		}
		rt_mutex* lock = w->lock;
		// Back at the starting lock, or at one that the starting task owns: the chain is a cycle,
		// and following it further would not end.
		if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
			local_irq_restore(flags);
			put_task_struct(task);
			return detect ? -EDEADLK : 0;
		}
		// Read before the requeue, which may change who leads.
		rt_waiter* old_top = top_waiter(lock);
		requeue(&w->list_entry, &lock->wait_list, task->priority);
		local_irq_restore(flags);
		put_task_struct(task);

		task = rt_mutex_owner(lock);
		get_task_struct(task);
		flags = local_irq_save();
		// Also true if w led before; old_top is then w itself, whose entry comes off and goes back
		// with the new priority.
		if (w == top_waiter(lock)) {
			// Boost: the requeued waiter leads the lock now.
			plist_remove(&old_top->pi_list_entry, &task->pi_waiter_list);
			plist_node_init(&w->pi_list_entry, w->list_entry.prio);
			plist_insert(&w->pi_list_entry, &task->pi_waiter_list);
			rt_mutex_prio_update(task);
		} else if (w == old_top) {
			// Deboost: another waiter leads it.
			plist_remove(&w->pi_list_entry, &task->pi_waiter_list);
			rt_waiter* nt = top_waiter(lock);
			plist_node_init(&nt->pi_list_entry, nt->list_entry.prio);
			plist_insert(&nt->pi_list_entry, &task->pi_waiter_list);
			rt_mutex_prio_update(task);
		}
		top = top_waiter(lock);
		local_irq_restore(flags);
		if (!detect && w != top) {
			put_task_struct(task);
			return 0;
		}
	}
}

// With the wait lock held.
bool try_acquire(rt_mutex* lock)
{
	// With this bit set the word no longer equals the bare owner pointer, so the owner's unlock
	// has to go through slow_release.
	lock->owner |= RT_MUTEX_HAS_WAITERS;
	task_struct* owner = rt_mutex_owner(lock);
	if (owner) {
		if (!(lock->owner & RT_MUTEX_OWNER_PENDING))
			return false;
		if (owner != current) {
			// Lower numbers are more urgent: against a pending owner at 20, a task at 15 takes the
			// lock and one at 20 does not.
			if (current->priority >= owner->priority)
				return false;
			// Steal from the pending owner: the lock's top waiter moves
			// to the new owner's list.
			if (rt_mutex_has_waiters(lock)) {
				rt_waiter* next = top_waiter(lock);
				unsigned long flags = local_irq_save();
				plist_remove(&next->pi_list_entry, &owner->pi_waiter_list);
				rt_mutex_prio_update(owner);
				if (next->task != current) {
					plist_node_init(&next->pi_list_entry, next->list_entry.prio);
					plist_insert(&next->pi_list_entry, &current->pi_waiter_list);
					rt_mutex_prio_update(current);
				}
				local_irq_restore(flags);
			}
		}
	}
	set_owner(lock, current, 0);
	return true;
}

// Queues current on a lock that try_acquire has just refused, so there is an owner. Preemption is
// off.
int block_on(rt_mutex* lock, rt_waiter* w, int detect)
{
	task_struct* owner = rt_mutex_owner(lock);
	// Still w after the queue check means that the queue was empty and the owner's list holds no
	// entry to replace.
	rt_waiter* old_top = w;
	unsigned long flags = local_irq_save();
	rt_mutex_prio_update(current);
	w->task = current;
	w->lock = lock;
	plist_node_init(&w->list_entry, current->priority);
	plist_node_init(&w->pi_list_entry, current->priority);
	if (rt_mutex_has_waiters(lock))
		old_top = top_waiter(lock);
	plist_insert(&w->list_entry, &lock->wait_list);
	current->pi_waiting_on = w;
	local_irq_restore(flags);
	bool walk = false;
	if (w == top_waiter(lock)) {
		flags = local_irq_save();
		if (old_top != w)
			plist_remove(&old_top->pi_list_entry, &owner->pi_waiter_list);
		plist_insert(&w->pi_list_entry, &owner->pi_waiter_list);
		rt_mutex_prio_update(owner);
		// Only an owner that is itself blocked has anyone further up to pass the priority to.
		walk = owner->pi_waiting_on;
		local_irq_restore(flags);
	} else if (detect) {
		walk = true;
	}
	if (!walk)
		return 0;
	get_task_struct(owner);
	return walk_chain(owner, detect, lock, w, current);
}

// Run by the waiting task itself, as it clears current's pi_waiting_on. If w led the queue, the
// next waiter takes its place on the owner's list and the owner's priority may drop.
void remove_waiter(rt_mutex* lock, rt_waiter* w)
{
	// Must be read while w is still queued.
	bool first = w == top_waiter(lock);
	task_struct* owner = rt_mutex_owner(lock);
	unsigned long flags = local_irq_save();
	plist_remove(&w->list_entry, &lock->wait_list);
	w->task = nullptr;
	current->pi_waiting_on = nullptr;
	local_irq_restore(flags);
	if (!first || !owner)
		return;
	flags = local_irq_save();
	plist_remove(&w->pi_list_entry, &owner->pi_waiter_list);
	if (rt_mutex_has_waiters(lock)) {
		rt_waiter* next = top_waiter(lock);
		plist_node_init(&next->pi_list_entry, next->list_entry.prio);
		plist_insert(&next->pi_list_entry, &owner->pi_waiter_list);
	}
	rt_mutex_prio_update(owner);
	bool walk = owner->pi_waiting_on;
	local_irq_restore(flags);
	// The walk gets no waiter: w->task is already null, and passing w would stop it at the first
	// step.
	if (walk) {
		get_task_struct(owner);
		(void)walk_chain(owner, 0, lock, nullptr, current);
	}
}

int slow_acquire(rt_mutex* lock, long state, hrtimer_sleeper* to, int detect)
{
	// Lives on this stack, so it must be off every list before the return. Its task is null while
	// it is not queued, which is also how slow_release signals the grant.
	rt_waiter w;
	w.task = nullptr;
	w.lock = nullptr;
	plist_node_init(&w.list_entry, MAX_PRIO);
	plist_node_init(&w.pi_list_entry, MAX_PRIO);
	preempt_disable();
	if (try_acquire(lock)) {
		preempt_enable();
		return 0;
	}
	// Set before the conditions are tested, so a wakeup that comes between test and schedule is
	// not lost.
	set_current_state(state);
	if (to) {
		hrtimer_start_range_ns(&to->timer, to->timer.soft_expires,
			static_cast<unsigned long>(to->timer.expires - to->timer.soft_expires), HRTIMER_MODE_ABS);
		// A timer that is already over will not fire later; a null task is what the loop reads as
		// timed out.
		if (!hrtimer_active(&to->timer))
			to->task = nullptr;
	}
	int ret = 0;
	for (;;) {
		// Tried before signals and timeout are looked at, so a task that can have the lock gets it
		// even if one of them is due.
		if (try_acquire(lock))
			break;
		if (state == TASK_INTERRUPTIBLE) {
			if (signal_pending(current))
				ret = -EINTR;
			if (to && !to->task)
				ret = -ETIMEDOUT;
			if (ret)
				break;
		}
		// True on the first pass, and again when a grant was lost to a more urgent task, so the
		// waiter queues anew.
		if (!w.task) {
			ret = block_on(lock, &w, detect);
			// Made the pending owner meanwhile: take it at once.
			if (!w.task) {
				ret = 0;
				continue;
			}
			if (ret)
				break;
		}
		preempt_enable_no_resched();
		if (w.task)
			schedule();
		preempt_disable();
		set_current_state(state);
	}
	set_current_state(TASK_RUNNING);
	// Still queued after an error or after taking the lock without a grant.
	if (w.task)
		remove_waiter(lock, &w);
	fixup_has_waiters(lock);
	preempt_enable();
	if (to)
		hrtimer_cancel(&to->timer);
	if (ret)
		rt_mutex_prio_update_locked(current);
	return ret;
}

// Hands the lock to the top waiter instead of freeing it, so less urgent tasks cannot slip in
// before that waiter runs.
void slow_release(rt_mutex* lock)
{
	preempt_disable();
	if (!rt_mutex_has_waiters(lock)) {
		lock->owner = 0;
		preempt_enable();
		return;
	}
	task_struct* owner = rt_mutex_owner(lock);
	unsigned long flags = local_irq_save();
	rt_waiter* w = top_waiter(lock);
	plist_remove(&w->list_entry, &lock->wait_list);
	if (owner)
		plist_remove(&w->pi_list_entry, &owner->pi_waiter_list);
	task_struct* pending = w->task;
	w->task = nullptr;
	set_owner(lock, pending, RT_MUTEX_OWNER_PENDING);
	local_irq_restore(flags);

	flags = local_irq_save();
	WARN_ON(!pending->pi_waiting_on);
	WARN_ON(pending->pi_waiting_on != w);
	WARN_ON(pending->pi_waiting_on && pending->pi_waiting_on->lock != lock);
	pending->pi_waiting_on = nullptr;
	// The next waiter now lends its priority to the pending owner, keeping one entry per contended
	// lock on its owner's list.
	if (rt_mutex_has_waiters(lock)) {
		rt_waiter* next = top_waiter(lock);
		plist_node_init(&next->pi_list_entry, next->list_entry.prio);
		plist_insert(&next->pi_list_entry, &pending->pi_waiter_list);
	}
	local_irq_restore(flags);
	wake_up_process(pending);
	preempt_enable();
	// The old owner has lost an entry from its list, so its boost is worked out anew, after the
	// handover.
	if (owner)
		rt_mutex_prio_update_locked(owner);
}

} // namespace

void __rt_mutex_init(rt_mutex* lock)
{
	plist_head_init(&lock->wait_list);
	lock->owner = 0;
}

void rt_mutex_init_owned_by(rt_mutex* lock, task_struct* owner)
{
	__rt_mutex_init(lock);
	set_owner(lock, owner, 0);
}

void rt_mutex_release_proxy(rt_mutex* lock)
{
	set_owner(lock, nullptr, 0);
}

void rt_mutex_destroy(rt_mutex* lock)
{
	WARN_ON(rt_mutex_owner(lock) != nullptr);
}

task_struct* rt_mutex_top_waiter_task(rt_mutex* lock)
{
	if (!rt_mutex_has_waiters(lock))
		return nullptr;
	rt_waiter* w = top_waiter(lock);
	BUG_ON(w->lock != lock);
	return w->task;
}

void rt_mutex_lock(rt_mutex* lock)
{
	might_sleep();
	preempt_disable();
	if (!lock->owner) {
		lock->owner = reinterpret_cast<unsigned long>(current);
		preempt_enable();
		return;
	}
	preempt_enable();
	(void)slow_acquire(lock, TASK_UNINTERRUPTIBLE, nullptr, 0);
}

int rt_mutex_lock_interruptible(rt_mutex* lock, int detect)
{
	return rt_mutex_timed_lock(lock, nullptr, detect);
}

int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout, int detect)
{
	might_sleep();
	if (!detect) {
		preempt_disable();
		if (!lock->owner) {
			lock->owner = reinterpret_cast<unsigned long>(current);
			preempt_enable();
			return 0;
		}
		preempt_enable();
	}
	return slow_acquire(lock, TASK_INTERRUPTIBLE, timeout, detect);
}

// Returns 1 on success and 0 otherwise, also when current already owns the lock.
int rt_mutex_trylock(rt_mutex* lock)
{
	preempt_disable();
	int ret = 0;
	if (!lock->owner) {
		lock->owner = reinterpret_cast<unsigned long>(current);
		ret = 1;
	} else if (rt_mutex_owner(lock) != current) {
		ret = try_acquire(lock);
		fixup_has_waiters(lock);
	}
	preempt_enable();
	return ret;
}

void rt_mutex_unlock(rt_mutex* lock)
{
	preempt_disable();
	if (lock->owner == reinterpret_cast<unsigned long>(current)) {
		lock->owner = 0;
		preempt_enable();
		return;
	}
	preempt_enable();
	slow_release(lock);
}

// A normal priority of 120 with a top waiter at 100 gives 100; with one at 130 it stays 120.
int rt_mutex_effective_prio(task_struct* p)
{
	if (!task_has_pi_waiters(p))
		return p->normal_priority;
	int top = task_top_pi_waiter(p)->pi_list_entry.prio;
	return top < p->normal_priority ? top : p->normal_priority;
}

void rt_mutex_prio_update(task_struct* p)
{
	int prio = rt_mutex_effective_prio(p);
	if (p->priority != prio)
		sched_set_boosted_priority(p, prio);
}

// For a task whose priority has changed while it is blocked: the walk moves its waiter to the new
// place and passes the change on.
void rt_mutex_requeue_blocked(task_struct* p)
{
	unsigned long flags = local_irq_save();
	rt_waiter* w = p->pi_waiting_on;
	if (!w || w->list_entry.prio == p->priority) {
		local_irq_restore(flags);
		return;
	}
	local_irq_restore(flags);
	get_task_struct(p);
	(void)walk_chain(p, 0, nullptr, nullptr, p);
}
