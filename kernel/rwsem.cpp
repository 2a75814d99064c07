// Reader-writer semaphores: atomic fast paths on the count; contended
// callers queue and are handed the lock by the releaser.
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>

// Packs active holders and waiters into one atomic count, so uncontended calls need a single
// atomic operation. A refused caller trades its active unit for a waiting one in
// down_failed_common, queues under wait_lock and sleeps. wake_procedure then grants the lock to
// the writer at the head or to the run of readers there, fixing the count on their behalf.
#define __sched __section(".sched.text")

namespace {

constexpr unsigned WAITING_FOR_READ = 1;
constexpr unsigned WAITING_FOR_WRITE = 2;

struct rwsem_waiter {
	list_head list;
	// Cleared by the waker as the grant; the sleeper loops until it is null.
	task_struct* volatile task;
	unsigned flags;
};

// Under the wait lock with the list not empty.  adjustment: 1 when the
// caller has not claimed an active unit yet (a release), 0 for a
// downgrade (the caller's own unit stays active).
void wake_procedure(rwsem* sem, bool downgrading)
{
	if (!downgrading) {
		for (;;) {
			// Claims an active unit first, so fast paths already see the lock as taken while the
			// queue is served.
			int old = atomic_fetch_add(RWSEM_ACTIVE_BIAS, &sem->count);
			if (!(old & RWSEM_ACTIVE_MASK))
				break;
			if (atomic_add_return(-RWSEM_ACTIVE_BIAS, &sem->count) != 0)
				return;
		}
	}
	auto* first = container_of(sem->wait_list.next, &rwsem_waiter::list);
	if (first->flags & WAITING_FOR_WRITE) {
		if (downgrading)
			return;
		list_del(&first->list);
		// Read before the clearing, after which the sleeper may return and its stack waiter be
		// gone.
		task_struct* t = first->task;
		first->task = nullptr;
		wake_up_process(t);
		put_task_struct(t);
		return;
	}
	// Only readers ahead of the first writer are granted: read, read, write, read gives n = 2.
	int n = 0;
	for (list_head* p = sem->wait_list.next; p != &sem->wait_list; p = p->next) {
		auto* w = container_of(p, &rwsem_waiter::list);
		if (w->flags & WAITING_FOR_WRITE)
			break;
		n++;
	}
	// Turns n waiting units into active ones, less the unit claimed above, and does so before any
	// reader wakes and can release.
	atomic_add(n * (RWSEM_ACTIVE_BIAS - RWSEM_WAITING_BIAS) - (downgrading ? 0 : RWSEM_ACTIVE_BIAS),
		&sem->count);
	list_head* p = sem->wait_list.next;
	for (int i = 0; i < n; i++) {
		auto* w = container_of(p, &rwsem_waiter::list);
		list_head* next = p->next;
		task_struct* t = w->task;
		w->task = nullptr;
		wake_up_process(t);
		put_task_struct(t);
		p = next;
	}
	// Drops the whole granted run at once; if nobody is left, the head points to itself.
	sem->wait_list.next = p;
	p->prev = &sem->wait_list;
}

__sched rwsem* down_failed_common(rwsem* sem, unsigned type, int adjustment)
{
	task_struct* task = current;
	rwsem_waiter waiter;
	set_task_state(task, TASK_UNINTERRUPTIBLE);
	unsigned long flags = spin_lock_irqsave(&sem->wait_lock);
	waiter.task = task;
	waiter.flags = type;
	get_task_struct(task);
	list_add_tail(&waiter.list, &sem->wait_list);
	// No active unit left means the holder went away before this waiter queued, so nobody else may
	// come to wake it.
	if (!(atomic_add_return(adjustment, &sem->count) & RWSEM_ACTIVE_MASK))
		wake_procedure(sem, false);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	while (waiter.task) {
		schedule();
		set_task_state(task, TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return sem;
}

} // namespace

void __init_rwsem(rwsem* sem, const char*, void*)
{
	atomic_set(&sem->count, RWSEM_UNLOCKED_VALUE);
	INIT_LIST_HEAD(&sem->wait_list);
}

rwsem* rwsem_down_read_failed(rwsem* sem)
{
	return down_failed_common(sem, WAITING_FOR_READ, RWSEM_WAITING_BIAS - RWSEM_ACTIVE_BIAS);
}

rwsem* rwsem_down_write_failed(rwsem* sem)
{
	return down_failed_common(sem, WAITING_FOR_WRITE, -RWSEM_ACTIVE_BIAS);
}

rwsem* rwsem_wake(rwsem* sem)
{
	unsigned long flags = spin_lock_irqsave(&sem->wait_lock);
	// The list can be empty: a refused caller changes the count before it queues.
	if (!list_empty(&sem->wait_list))
		wake_procedure(sem, false);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return sem;
}

rwsem* rwsem_downgrade_wake(rwsem* sem)
{
	unsigned long flags = spin_lock_irqsave(&sem->wait_lock);
	if (!list_empty(&sem->wait_list))
		wake_procedure(sem, true);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return sem;
}

__sched void down_read(rwsem* sem) __no_lock_analysis
{
	might_sleep();
	// Negative means a writer or waiters, so new readers do not overtake a queued writer.
	if (atomic_add_return(RWSEM_ACTIVE_READ_BIAS, &sem->count) < 0)
		rwsem_down_read_failed(sem);
}

__sched void down_write(rwsem* sem) __no_lock_analysis
{
	might_sleep();
	if (atomic_fetch_add(RWSEM_ACTIVE_WRITE_BIAS, &sem->count) != 0)
		rwsem_down_write_failed(sem);
}

int down_write_trylock(rwsem* sem) __no_lock_analysis
{
	return atomic_cmpxchg(&sem->count, RWSEM_UNLOCKED_VALUE, RWSEM_ACTIVE_WRITE_BIAS) ==
	       RWSEM_UNLOCKED_VALUE;
}

void up_write(rwsem* sem) __no_lock_analysis
{
	int old = atomic_fetch_add(-RWSEM_ACTIVE_WRITE_BIAS, &sem->count);
	// Wakes only if waiters are counted and this was the last active unit.
	if (old - RWSEM_ACTIVE_WRITE_BIAS != 0 && (old & RWSEM_ACTIVE_MASK) == 1)
		rwsem_wake(sem);
}

void downgrade_write(rwsem* sem) __no_lock_analysis
{
	// Dropping the waiting part leaves a reader's unit; still negative means others wait, and
	// leading readers may join.
	if (atomic_add_return(-RWSEM_WAITING_BIAS, &sem->count) < 0)
		rwsem_downgrade_wake(sem);
}
