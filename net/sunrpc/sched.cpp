// The RPC task scheduler: task life cycle, the scheduler loop, wait queues
// with priority levels and per-owner batches, queue timers, and the pools
// of tasks and call buffers.
#include <zuvex/sunrpc/sched.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/xprt.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/bug.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mempool.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/wait.h>

// Runs asynchronous tasks once they are woken from a wait queue. Their first stretch, up to the
// first sleep, runs in the thread that started them.
workqueue* rpciod_workqueue;

namespace {

kmem_cache* rpc_task_slabp;
kmem_cache* rpc_buffer_slabp;
mempool* rpc_task_mempool;
mempool* rpc_buffer_mempool;
rpc_wait_queue delay_queue;
// Source of task->pid, the label in the traces. It wraps from 65535 to 0, so two tasks can carry
// the same pid.
u16 rpc_task_id;
// Synchronous sleepers and completion waiters (one processor: a shared
// queue costs only spurious wake-ups).
waitqueue_head rpc_task_waitq;

// A timeout of 0 means the task sleeps without a limit. timer_list is unsorted; q->expires holds
// the time the timer is set for. With the timer at 500, a task expiring at 300 moves it forward,
// while one expiring at 800 is just listed and picked up when the handler rearms.
void rpc_task_set_timer(rpc_wait_queue* q, rpc_task* task) __must_hold(q->lock)
{
	if (!task->timeout)
		return;
	rpc_trace(RPCDBG_SCHED, "RPC: %5u setting alarm for %lu ms\n", task->pid, task->timeout * 1000 / 1000);
	task->expires = jiffies + task->timeout;
	if (list_empty(&q->timer_list) || time_before(task->expires, q->expires)) {
		q->expires = task->expires;
		mod_timer(&q->timer, task->expires);
	}
	list_add(&task->timer_link, &q->timer_list);
}

// A nonzero timeout marks a task that is on timer_list, so it is zeroed here and must be set again
// before the next timed sleep. While other tasks remain, the timer is left alone; it may fire
// early, and the handler then works out the next time. del_timer does not wait for the handler,
// which matters because the handler itself gets here holding q->lock.
void rpc_task_disable_timer(rpc_wait_queue* q, rpc_task* task) __must_hold(q->lock)
{
	if (!task->timeout)
		return;
	task->timeout = 0;
	rpc_trace(RPCDBG_SCHED, "RPC: %5u disabling timer\n", task->pid);
	list_del_init(&task->timer_link);
	if (list_empty(&q->timer_list))
		del_timer(&q->timer);
}

void rpc_set_waitqueue_priority(rpc_wait_queue* q, unsigned priority) __must_hold(q->lock)
{
	q->priority = static_cast<u8>(priority);
	// Turns granted to a level grow fourfold: 1, 4, 16 and 64 for priorities 0 to 3. Priority 4
	// would give 256, which a u8 stores as 0.
	q->count = static_cast<u8>(1u << (priority * 2));
}

void rpc_set_waitqueue_owner(rpc_wait_queue* q, int owner) __must_hold(q->lock)
{
	q->owner = owner;
	q->nr = RPC_BATCH_COUNT;
}

// Starts over at the highest level, with owner 0 and a full batch.
void rpc_reset_waitqueue_priority(rpc_wait_queue* q) __must_hold(q->lock)
{
	rpc_set_waitqueue_priority(q, q->maxpriority);
	rpc_set_waitqueue_owner(q, 0);
}

// Keeps one task per owner on the level's list and chains that owner's further tasks on its links.
// If A1 and B1 are listed and A2 arrives, A2 goes behind A1's links, so owners can take turns
// however many tasks each has.
void enqueue_priority(rpc_wait_queue* q, rpc_task* task) __must_hold(q->lock)
{
	// Priorities above the queue's highest level share that level.
	unsigned level = task->priority < q->maxpriority ? task->priority : q->maxpriority;
	list_head* l = &q->lists[level];
	INIT_LIST_HEAD(&task->links);
	for (rpc_task* t : list_items(l, &rpc_task::list)) {
		if (t->owner == task->owner) {
			list_add_tail(&task->list, &t->links);
			return;
		}
	}
	list_add_tail(&task->list, l);
}

void rpc_add_wait_queue(rpc_wait_queue* q, rpc_task* task) __must_hold(q->lock)
{
	// A queue with maxpriority 0 is a plain FIFO on lists[0], where swapper tasks go to the front.
	if (q->maxpriority > 0)
		enqueue_priority(q, task);
	else if (task->flags & RPC_TASK_SWAPPER)
		list_add(&task->list, &q->lists[0]);
	else
		list_add_tail(&task->list, &q->lists[0]);
	task->waitqueue = q;
	q->qlen++;
	set_bit(RPC_TASK_QUEUED, &task->runstate);
	rpc_trace(RPCDBG_SCHED, "RPC: %5u added to queue %pt \"%s\"\n", task->pid, q, q->name);
}

// Works for a listed task and for a chained one; a chained task has empty links and is simply
// unlinked. The timer goes first, so a task off the queue cannot be timed out by it.
void rpc_remove_wait_queue(rpc_wait_queue* q, rpc_task* task) __must_hold(q->lock)
{
	rpc_task_disable_timer(q, task);
	if (q->maxpriority > 0 && !list_empty(&task->links)) {
		// The first chained task of the same owner takes this one's place.
		rpc_task* next = list_first_entry(&task->links, &rpc_task::list);
		// With A leading B and C, B is moved next to A on the level's list and C is then spliced
		// onto B's links. Without this, unlinking A would lose B and C from the queue.
		list_move(&next->list, &task->list);
		list_splice_init(&task->links, &next->links);
	}
	list_del(&task->list);
	q->qlen--;
	rpc_trace(RPCDBG_SCHED, "RPC: %5u removed from queue %pt \"%s\"\n", task->pid, q, q->name);
}

void rpc_async_schedule(work* w);

// Hands a woken task back to whoever is to run it. If the running bit is already set,
// __rpc_execute is still in its loop, will see the queued bit gone and goes on by itself; queueing
// work as well would run the task twice at once.
void rpc_make_runnable(rpc_task* task)
{
	clear_bit(RPC_TASK_QUEUED, &task->runstate);
	if (test_and_set_bit(RPC_TASK_RUNNING, &task->runstate))
		return;
	if (rpc_is_async(task)) {
		INIT_WORK(&task->run_work, rpc_async_schedule);
		if (!queue_work(rpciod_workqueue, &task->run_work)) {
			printk(KERN_WARNING "RPC: failed to add task to queue: error: %d!\n", -EBUSY);
			task->status = -EBUSY;
		}
	} else {
		// All synchronous sleepers share this queue, so all are woken and each tests its own
		// task's bit.
		wake_up_all(&rpc_task_waitq);
	}
}

// q is the task's queue.
void __rpc_wake_up_task(rpc_wait_queue* q, rpc_task* task) __must_hold(q->lock)
{
	rpc_trace(RPCDBG_SCHED, "RPC: %5u __rpc_wake_up_task (now %lu)\n", task->pid, jiffies);
	if (!rpc_is_active(task)) {
		printk(KERN_ERR "RPC: Inactive task (%pt) being woken up!\n", task);
		return;
	}
	rpc_remove_wait_queue(q, task);
	rpc_make_runnable(task);
	rpc_trace(RPCDBG_SCHED, "RPC:       __rpc_wake_up_task done\n");
}

void rpc_wake_up_task_queue_locked(rpc_wait_queue* q, rpc_task* task) __must_hold(q->lock)
{
	// The caller may have read task->waitqueue before taking the lock, and the pointer stays set
	// after a wake-up. Both tests are needed to be sure the task is still on this queue.
	if (rpc_is_queued(task) && task->waitqueue == q)
		__rpc_wake_up_task(q, task);
}

// Chooses the next task but leaves it queued; rpc_wake_up_next removes it under the same lock. An
// owner is served in batches, a level for a limited number of batches, and then a lower level gets
// its turn, so low priorities are not starved.
rpc_task* rpc_wake_up_next_priority(rpc_wait_queue* q) __must_hold(q->lock)
{
	list_head* l = &q->lists[q->priority];
	rpc_task* task;
	if (!list_empty(l)) {
		task = list_first_entry(l, &rpc_task::list);
		if (task->owner == q->owner) {
			if (--q->nr)
				return task;
			// The owner's batch is used up. Moving its task to the tail takes the owner's chain
			// along and lets another owner come first.
			list_move_tail(&task->list, l);
		}
		// With count 4, three further batches are granted at this level; the fourth decrement
		// gives 0 and falls through to the scan.
		if (--q->count) {
			task = list_first_entry(l, &rpc_task::list);
			rpc_set_waitqueue_owner(q, task->owner);
			return task;
		}
	}
	// Scan downwards from the level below, wrapping to the highest, ending
	// with the current level.
	int level = q->priority;
	// From level 2 of 0 to 3 the order is 1, 0, 3, 2. The current level is included, so a queue
	// with tasks on that level alone still yields one.
	for (unsigned i = 0; i <= q->maxpriority; i++) {
		level = level == 0 ? q->maxpriority : level - 1;
		l = &q->lists[level];
		if (!list_empty(l)) {
			rpc_set_waitqueue_priority(q, static_cast<unsigned>(level));
			task = list_first_entry(l, &rpc_task::list);
			rpc_set_waitqueue_owner(q, task->owner);
			return task;
		}
	}
	rpc_reset_waitqueue_priority(q);
	return nullptr;
}

// Wakes the tasks whose time has come with -ETIMEDOUT and, in the same pass, finds the earliest
// expiry among the rest to rearm the timer.
void rpc_queue_timer_expired(unsigned long data)
{
	auto* q = reinterpret_cast<rpc_wait_queue*>(data);
	bh_spin_guard g(&q->lock);
	unsigned long now = jiffies, expires = now;
	bool have = false;
	list_head* pos = q->timer_list.next;
	while (pos != &q->timer_list) {
		rpc_task* task = container_of(pos, &rpc_task::timer_link);
		// Stepped on before the wake-up, which unlinks the task's timer_link.
		pos = pos->next;
		if (time_after_eq(now, task->expires)) {
			rpc_trace(RPCDBG_SCHED, "RPC: %5u timeout\n", task->pid);
			task->status = -ETIMEDOUT;
			rpc_wake_up_task_queue_locked(q, task);
			continue;
		}
		if (!have || time_before(task->expires, expires)) {
			expires = task->expires;
			have = true;
		}
	}
	if (!list_empty(&q->timer_list)) {
		q->expires = expires;
		mod_timer(&q->timer, expires);
	}
}

// The first values of a queue no other thread can see yet.
void __rpc_init_priority_wait_queue(rpc_wait_queue* q, const char* name, unsigned nr_queues) __no_lock_analysis
{
	spin_lock_init(&q->lock);
	for (auto& l : q->lists)
		INIT_LIST_HEAD(&l);
	// nr_queues must be at least 1. A value of 1 gives maxpriority 0, which the other functions
	// take as the sign of a plain FIFO.
	q->maxpriority = static_cast<u8>(nr_queues - 1);
	rpc_reset_waitqueue_priority(q);
	q->qlen = 0;
	setup_timer(&q->timer, rpc_queue_timer_expired, reinterpret_cast<unsigned long>(q));
	INIT_LIST_HEAD(&q->timer_list);
	q->expires = 0;
	q->name = name ? name : "unknown";
}

// Does its work once per task, although both rpc_task_start and rpc_sleep_on call it. Being on the
// client's list is what lets rpc_killall_tasks find the task.
void rpc_task_activate(rpc_task* task)
{
	if (test_and_set_bit(RPC_TASK_ACTIVE, &task->runstate))
		return;
	task->magic = RPC_TASK_MAGIC;
	task->pid = ++rpc_task_id;
	rpc_client* clnt = task->client;
	if (clnt) {
		spin_guard g(&clnt->lock);
		list_add_tail(&task->client_link, &clnt->tasks);
	}
}

// The active bit is cleared before the wake-up, since __rpc_wait_for_completion_task tests that
// bit when it wakes.
void rpc_task_release_active(rpc_task* task)
{
	rpc_client* clnt = task->client;
	if (clnt && !list_empty(&task->client_link)) {
		spin_guard g(&clnt->lock);
		list_del_init(&task->client_link);
	}
	task->magic = 0;
	clear_bit(RPC_TASK_ACTIVE, &task->runstate);
	wake_up_all(&rpc_task_waitq);
}

// The prepare callback has to set the next action; while the action stays this function, the
// scheduler loop calls it again.
void rpc_prepare_task(rpc_task* task)
{
	task->ops->prepare(task, task->calldata);
}

// The timer ended the sleep with -ETIMEDOUT. For a delay that is the normal end, so the error is
// wiped.
void rpc_delay_done(rpc_task* task) { task->status = 0; }

// Runs the task's state machine: a pending callback, then the current action, until the action is
// null. An action does not block; it calls rpc_sleep_on and returns, and the sleep happens here.
// An asynchronous task then gives up the thread and is resumed by rpciod, while a synchronous one
// blocks in place.
void __rpc_execute(rpc_task* task)
{
	rpc_trace(RPCDBG_SCHED, "RPC: %5u __rpc_execute flags=0x%x\n", task->pid, task->flags);
	// Read once up front, because an asynchronous task may not be touched after its running bit is
	// cleared.
	bool is_async = rpc_is_async(task);
	for (;;) {
		if (task->callback) {
			rpc_action cb = task->callback;
			// Cleared before the call, so that the callback can sleep again and leave a new one.
			task->callback = nullptr;
			cb(task);
		}
		if (!rpc_is_queued(task)) {
			if (!task->action)
				break;
			task->action(task);
		}
		if (!rpc_is_queued(task))
			continue;
		{
			rpc_wait_queue* q = task->waitqueue;
			bh_spin_guard g(&q->lock);
			// Tested again under the queue lock. A wake-up just before would have found the
			// running bit set and started nothing, so the loop must carry on. Once the bit is
			// cleared under the lock, a later wake-up restarts the task.
			if (!rpc_is_queued(task))
				continue;
			clear_bit(RPC_TASK_RUNNING, &task->runstate);
		}
		// rpciod may already be running the task, or have freed it.
		if (is_async)
			return;
		rpc_trace(RPCDBG_SCHED, "RPC: %5u sync task going to sleep\n", task->pid);
		int status = 0;
		wait_queue w;
		init_wait(&w);
		for (;;) {
			// Joins the wait queue before testing the bit, so a wake-up between the test and
			// schedule() is not lost.
			prepare_to_wait(&rpc_task_waitq, &w, TASK_KILLABLE);
			if (!rpc_is_queued(task))
				break;
			if (fatal_signal_pending(current)) {
				status = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		finish_wait(&rpc_task_waitq, &w);
		if (status == -ERESTARTSYS) {
			rpc_trace(RPCDBG_SCHED, "RPC: %5u got signal\n", task->pid);
			// The task is not abandoned on a signal: its next action becomes rpc_exit_task, so the
			// done callback still runs. Taking it off its queue lets the loop go on.
			task->flags |= RPC_TASK_KILLED;
			task->status = -ERESTARTSYS;
			task->action = rpc_exit_task;
			rpc_wake_up_queued_task(task->waitqueue, task);
		}
		// Whoever cleared the queued bit set the running bit for us.
		set_bit(RPC_TASK_RUNNING, &task->runstate);
		rpc_trace(RPCDBG_SCHED, "RPC: %5u sync task resuming\n", task->pid);
	}
	rpc_trace(RPCDBG_SCHED, "RPC: %5u return %d, status %d\n", task->pid, 0, task->status);
	rpc_trace(RPCDBG_SCHED, "RPC: %5u release task\n", task->pid);
	rpc_task_release_active(task);
	// Drops the reference rpc_task_new created; the task may be gone afterwards.
	rpc_put_task(task);
}

void rpc_async_schedule(work* w)
{
	__rpc_execute(container_of(w, &rpc_task::run_work));
}

// ops and calldata are read first, because a dynamic task's memory is returned before release
// runs. A task supplied by the caller is not freed here.
void rpc_free_task(rpc_task* task)
{
	const rpc_task_callbacks* ops = task->ops;
	void* calldata = task->calldata;
	if (task->flags & RPC_TASK_DYNAMIC) {
		rpc_trace(RPCDBG_SCHED, "RPC: %5u freeing task\n", task->pid);
		mempool_free(task, rpc_task_mempool);
	}
	if (ops && ops->release)
		ops->release(calldata);
}

void rpc_async_release(work* w) { rpc_free_task(container_of(w, &rpc_task::run_work)); }

} // namespace

void rpc_init_priority_queue(rpc_wait_queue* q, const char* name) { __rpc_init_priority_wait_queue(q, name, RPC_NR_PRIORITY); }
void rpc_init_wait_queue(rpc_wait_queue* q, const char* name) { __rpc_init_priority_wait_queue(q, name, 1); }
// Waits for a running timer handler, so the caller must not hold q->lock, which the handler takes.
void rpc_destroy_wait_queue(rpc_wait_queue* q) { del_timer_sync(&q->timer); }

// Queues the task and returns at once; __rpc_execute does the actual sleeping. Set task->timeout
// beforehand for a timed sleep. The action, if given, runs when the task resumes, before its next
// step.
void rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action action)
{
	rpc_task_activate(task);
	bh_spin_guard g(&q->lock);
	rpc_trace(RPCDBG_SCHED, "RPC: %5u sleep_on(queue \"%s\" time %lu)\n", task->pid, q->name, jiffies);
	if (!rpc_is_active(task) && !rpc_is_async(task)) {
		printk(KERN_ERR "RPC: Inactive synchronous task put to sleep!\n");
		return;
	}
	rpc_add_wait_queue(q, task);
	// Set after queueing, yet in time: a wake-up needs the lock held here.
	task->callback = action;
	rpc_task_set_timer(q, task);
}

// ticks must not be 0, since no timer would be set and the task would wait for an explicit
// wake-up.
void rpc_delay(rpc_task* task, unsigned long ticks)
{
	task->timeout = ticks;
	rpc_sleep_on(&delay_queue, task, rpc_delay_done);
}

void rpc_wake_up_queued_task(rpc_wait_queue* q, rpc_task* task)
{
	// Null for a task that has never slept.
	if (!q)
		return;
	bh_spin_guard g(&q->lock);
	rpc_wake_up_task_queue_locked(q, task);
}

// Returns the task it woke, or null for an empty queue. No reference is taken for the caller.
rpc_task* rpc_wake_up_next(rpc_wait_queue* q)
{
	rpc_trace(RPCDBG_SCHED, "RPC:       wake_up_next(%pt \"%s\")\n", q, q->name);
	bh_spin_guard g(&q->lock);
	rpc_task* task = nullptr;
	if (q->maxpriority > 0) {
		task = rpc_wake_up_next_priority(q);
	} else if (!list_empty(&q->lists[0])) {
		task = list_first_entry(&q->lists[0], &rpc_task::list);
	}
	if (task)
		rpc_wake_up_task_queue_locked(q, task);
	return task;
}

namespace {

void rpc_wake_up_all(rpc_wait_queue* q, bool set_status, int status)
{
	bh_spin_guard g(&q->lock);
	for (int level = q->maxpriority; level >= 0; level--) {
		list_head* l = &q->lists[level];
		// Removing a leader puts its first chained task on this list, so taking the head until the
		// list is empty reaches the chains too.
		while (!list_empty(l)) {
			rpc_task* task = list_first_entry(l, &rpc_task::list);
			// The status must be in place before the wake-up, after which the task may run.
			if (set_status)
				task->status = status;
			rpc_wake_up_task_queue_locked(q, task);
		}
	}
}

} // namespace

void rpc_wake_up_status(rpc_wait_queue* q, int status) { rpc_wake_up_all(q, true, status); }
void rpc_wake_up(rpc_wait_queue* q) { rpc_wake_up_all(q, false, 0); }

// Each pass marks one task as killed and later passes skip it, so the loop comes to an end. The
// victims finish through rpc_exit_task with -EIO.
void rpc_killall_tasks(rpc_client* clnt)
{
	if (unguarded_read(list_empty(&clnt->tasks)))   // a glance: the walk below is under the lock
		return;
	rpc_trace(RPCDBG_SCHED, "RPC:       killing all tasks for client %pt\n", clnt);
	// Collected under the client lock, woken outside it: a wake-up takes
	// the task's queue lock.
	for (;;) {
		rpc_task* victim = nullptr;
		{
			spin_guard g(&clnt->lock);
			for (rpc_task* t : list_items(&clnt->tasks, &rpc_task::client_link)) {
				if (!rpc_is_active(t) || (t->flags & RPC_TASK_KILLED))
					continue;
				t->flags |= RPC_TASK_KILLED;
				t->status = -EIO;
				t->action = rpc_exit_task;
				// Keeps the task alive once the client lock is dropped; rpc_put_task below gives
				// it back.
				atomic_inc(&t->refcount);
				victim = t;
				break;
			}
		}
		if (!victim)
			break;
		rpc_wake_up_queued_task(victim->waitqueue, victim);
		rpc_put_task(victim);
	}
}

// Waits until the task is no longer active. Returns 0 then, or -ERESTARTSYS on a fatal signal, in
// which case the task goes on. The caller needs its own reference, as the task is read after it
// finishes.
int __rpc_wait_for_completion_task(rpc_task* task, int (*action)(void*))
{
	(void)action;
	if (!rpc_is_active(task))
		return 0;
	wait_queue w;
	init_wait(&w);
	int ret = 0;
	for (;;) {
		prepare_to_wait(&rpc_task_waitq, &w, TASK_KILLABLE);
		if (!rpc_is_active(task))
			break;
		if (fatal_signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(&rpc_task_waitq, &w);
	return ret;
}

// Builds a task with one reference, in the caller's memory if params->task is set, otherwise from
// the pool. The whole task is wiped, so one passed in must not be in use.
rpc_task* rpc_task_new(const rpc_task_params* params)
{
	rpc_task* task = params->task;
	u16 flags = 0;
	if (!task) {
		task = static_cast<rpc_task*>(mempool_alloc(rpc_task_mempool, GFP_STD_NOFS));
		if (!task)
			return nullptr;
		flags = RPC_TASK_DYNAMIC;
	}
	memset(task, 0, sizeof(*task));
	atomic_set(&task->refcount, 1);
	task->flags = params->flags | flags;
	task->ops = params->callbacks;
	task->calldata = params->calldata;
	INIT_LIST_HEAD(&task->client_link);
	INIT_LIST_HEAD(&task->list);
	INIT_LIST_HEAD(&task->links);
	INIT_LIST_HEAD(&task->timer_link);
	task->garbage_retries = 2;
	task->cred_retries = 2;
	// Shifts the caller's scale to start at 0: -1 becomes 0 and 0 becomes 1. The mask keeps it
	// within 0 to 3, so 3 would wrap to 0.
	task->priority = static_cast<u8>(params->priority + 1) & 3;
	// The process id serves as the owner by which priority queues group tasks.
	task->owner = current->tgid;
	task->wq = params->wq;
	if (params->client) {
		task->client = params->client;
		atomic_inc(&params->client->refcount);
		if (params->client->softrtry)
			task->flags |= RPC_TASK_SOFT;
	}
	if (task->ops && task->ops->prepare)
		task->action = rpc_prepare_task;
	if (params->message) {
		// The pointers are copied, not what they point to. The message may live on the caller's
		// stack, but argp and resp must last until an asynchronous call is over.
		task->msg.procedure = params->message->procedure;
		task->msg.argp = params->message->argp;
		task->msg.resp = params->message->resp;
		rpcauth_cred_bind(task, params->message->cred, task->flags);
		// A prepare callback takes precedence and has to start the call itself. With neither
		// prepare nor message the action stays null and the task ends at once.
		if (!task->action)
			task->action = call_start;
	}
	task->start = jiffies;
	rpc_trace(RPCDBG_SCHED, "RPC:       new task initialized, procpid %u\n", static_cast<unsigned>(current->pid_nr));
	rpc_trace(RPCDBG_SCHED, "RPC:       allocated task %pt\n", task);
	return task;
}

// On failure calldata has already been released, here directly or through rpc_put_task, so the
// caller must not free it again.
rpc_task* rpc_run_task(const rpc_task_params* params)
{
	rpc_task* task = rpc_task_new(params);
	if (!task) {
		if (params->callbacks && params->callbacks->release)
			params->callbacks->release(params->calldata);
		return ERR_PTR<rpc_task>(-ENOMEM);
	}
	if (task->status != 0) {
		int status = task->status;
		rpc_put_task(task);
		return ERR_PTR<rpc_task>(status);
	}
	// A second reference, for the caller: the scheduler loop drops the first when the task ends,
	// possibly before this function returns.
	atomic_inc(&task->refcount);
	rpc_task_start(task);
	return task;
}

void rpc_task_start(rpc_task* task)
{
	rpc_task_activate(task);
	set_bit(RPC_TASK_RUNNING, &task->runstate);
	__rpc_execute(task);
}

// Last action of a task. The action is set to null before done is called, so the loop ends unless
// done installs a new action to restart the call.
void rpc_exit_task(rpc_task* task)
{
	task->action = nullptr;
	if (task->ops && task->ops->done) {
		task->ops->done(task, task->calldata);
		if (task->action) {
			WARN_ON(task->flags & RPC_TASK_KILLED);
			// A restarted call obtains a new slot.
			xprt_slot_release(task);
		}
	}
}

void rpc_put_task(rpc_task* task)
{
	if (!atomic_dec_and_test(&task->refcount))
		return;
	if (task->slot)
		xprt_slot_release(task);
	if (task->msg.cred)
		rpcauth_cred_unbind(task);
	if (task->client) {
		rpc_release_client(task->client);
		task->client = nullptr;
	}
	// With a workqueue given, release runs there and not in the thread that dropped the last
	// reference. run_work can be reused, as the task has finished.
	if (task->wq) {
		INIT_WORK(&task->run_work, rpc_async_release);
		queue_work(task->wq, &task->run_work);
	} else {
		rpc_free_task(task);
	}
}

// Puts the total size in front of the buffer and returns the address behind it, so the buffer must
// go back through rpc_free. Asking for 100 bytes with an 8-byte size_t takes 108.
void* rpc_malloc(rpc_task* task, size_t size)
{
	gfp_t gfp = (task->flags & RPC_TASK_SWAPPER) ? GFP_ATOMIC : 0;
	size += sizeof(size_t);
	size_t* buf;
	// The header counts: a request of exactly RPC_BUFFER_MAXSIZE no longer fits the pool. rpc_free
	// makes the same comparison on the stored size to choose where the buffer goes back.
	if (size <= RPC_BUFFER_MAXSIZE)
		buf = static_cast<size_t*>(mempool_alloc(rpc_buffer_mempool, gfp));
	else
		buf = static_cast<size_t*>(__kmalloc(size, gfp));
	if (!buf)
		return nullptr;
	*buf = size;
	rpc_trace(RPCDBG_SCHED, "RPC: %5u allocated buffer of size %zu at %pt\n", task->pid, size,
		buf);
	return buf + 1;
}

void rpc_free(void* buffer)
{
	if (!buffer)
		return;
	size_t* buf = static_cast<size_t*>(buffer) - 1;
	size_t size = *buf;
	rpc_trace(RPCDBG_SCHED, "RPC:       freeing buffer of size %zu at %pt\n", size, buf);
	if (size <= RPC_BUFFER_MAXSIZE)
		mempool_free(buf, rpc_buffer_mempool);
	else
		kfree(buf);
}

// Nothing to count: the workqueue lives from rpc_sched_init to rpc_sched_exit.
int rpciod_hold() { return 0; }
void rpciod_unhold() {}

// Also cleans up after a partly failed rpc_sched_init, hence the null tests. The workqueue goes
// first, since its pending work uses the pools, and the pools go before the slabs their elements
// come from.
void rpc_sched_exit()
{
	if (rpciod_workqueue) {
		rpc_trace(RPCDBG_SCHED, "RPC:       destroying workqueue rpciod\n");
		destroy_workqueue(rpciod_workqueue);
		rpciod_workqueue = nullptr;
	}
	if (rpc_buffer_mempool)
		mempool_destroy(rpc_buffer_mempool);
	if (rpc_task_mempool)
		mempool_destroy(rpc_task_mempool);
	if (rpc_task_slabp)
		kmem_cache_destroy(rpc_task_slabp);
	if (rpc_buffer_slabp)
		kmem_cache_destroy(rpc_buffer_slabp);
	rpc_buffer_mempool = rpc_task_mempool = nullptr;
	rpc_task_slabp = rpc_buffer_slabp = nullptr;
	rpc_destroy_wait_queue(&delay_queue);
}

int rpc_sched_init()
{
	init_waitqueue_head(&rpc_task_waitq);
	rpc_init_wait_queue(&delay_queue, "delayq");
	rpc_trace(RPCDBG_SCHED, "RPC:       creating workqueue rpciod\n");
	rpciod_workqueue = create_singlethread_workqueue("rpciod");
	rpc_task_slabp = kmem_cache_create("rpc_tasks", sizeof(rpc_task), 0, SLAB_HW_ALIGN, nullptr);
	rpc_buffer_slabp = kmem_cache_create("rpc_buffers", RPC_BUFFER_MAXSIZE, 0, SLAB_HW_ALIGN, nullptr);
	// The pools stay null if any of the three is missing, so the one test below covers all five
	// allocations.
	if (rpciod_workqueue && rpc_task_slabp && rpc_buffer_slabp) {
		rpc_task_mempool = mempool_create(RPC_TASK_POOLSIZE, mempool_alloc_slab, mempool_free_slab, rpc_task_slabp);
		rpc_buffer_mempool =
			mempool_create(RPC_BUFFER_POOLSIZE, mempool_alloc_slab, mempool_free_slab, rpc_buffer_slabp);
	}
	if (!rpc_task_mempool || !rpc_buffer_mempool) {
		rpc_sched_exit();
		return -ENOMEM;
	}
	return 0;
}
