// Work queues: one worker thread per queue, barrier items for flushing
// and cancelling.
#include <zuvex/completion.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/bug.h>
#include <zuvex/smp_lock.h>
#include <zuvex/jiffies.h>
#include <zuvex/workqueue.h>


// Runs queued functions in a worker thread. Queueing sets a work's pending bit, records the queue
// part in its data word and links it to pending_list; the worker unlinks it, clears the bit and
// calls the function with the lock dropped. A work that is already pending is not queued twice,
// but it may be queued again while it runs. Flushing and cancelling insert a barrier work and
// sleep until the worker reaches it. The part's lock guards the list and running_item.
struct workqueue_cpu {
	list_head pending_list __guarded_by(lock);
	waitqueue_head wake_queue;
	work* running_item;
	workqueue* owner;
	task_struct* thread;
	int depth;
	spinlock_t lock;
};

struct workqueue {
	workqueue_cpu* cpu_part;
	list_head list;
	// Kept by pointer, so the caller's string must outlive the queue.
	const char* name;
	int single_threaded;
	int freezable;
	int real_time;
};

workqueue* khelper_wq;

namespace {

workqueue* events_wq;
spinlock_t workqueue_list_lock;
list_head workqueues = { &workqueues, &workqueues };

// The low two bits of data hold flags; the rest is the workqueue_cpu address, whose alignment
// leaves those bits zero.
constexpr unsigned long WORK_DATA_MASK = 3;

workqueue_cpu* get_wq_data(const work* w)
{
	return reinterpret_cast<workqueue_cpu*>(w->data & ~WORK_DATA_MASK);
}

void set_wq_data(work* w, workqueue_cpu* part)
{
	w->data = reinterpret_cast<unsigned long>(part) | (1ul << WORK_STRUCT_PENDING) | (w->data & 2);
}

// Call with part->lock held. The entry goes just before head: passing the list itself appends,
// passing its first entry puts the work in front.
void insert_work(workqueue_cpu* part, work* w, list_head* head)
{
	set_wq_data(w, part);
	list_add_tail(&w->link, head);
	wake_up(&part->wake_queue);
}

void queue_work_part(workqueue_cpu* part, work* w)
{
	unsigned long flags = spin_lock_irqsave(&part->lock);
	insert_work(part, w, &part->pending_list);
	spin_unlock_irqrestore(&part->lock, flags);
}

void run_workqueue(workqueue_cpu* part)
{
	spin_irq_guard guard(&part->lock);
	// The outermost call has depth 1, and a work that flushes its own queue adds a level, so the
	// report starts at the third nested call.
	if (++part->depth > 3) {
		printk("%s: recursion depth exceeded: %d\n", "run_workqueue", part->depth);
		dump_stack();
	}
	while (!list_empty(&part->pending_list)) {
		work* w = container_of(part->pending_list.next, &work::link);
		// Read before the call, because the function may free w and the report below still needs
		// f.
		work_func_t f = w->func;
		// Set in the same locked section as the unlink, so flush_work cannot find w neither queued
		// nor running.
		part->running_item = w;
		list_del_init(&w->link);
		guard.unlock();

		BUG_ON(get_wq_data(w) != part);
		// Cleared before the call, so a request made from now on, even by f itself, queues the
		// work again.
		clear_bit(WORK_STRUCT_PENDING, &w->data);
		f(w);

		int expected = current->kernel_lock_depth >= 0 ? 1 : 0;
		if ((preempt_count() & ~PREEMPT_ACTIVE) != expected) {
			printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n", current->comm,
				preempt_count(), current->pid_nr);
			printk(KERN_ERR "    last function: %pS\n", reinterpret_cast<void*>(f));
			dump_stack();
		}
		guard.lock();
		part->running_item = nullptr;
	}
	part->depth--;
}

int workqueue_worker_main(void* arg)
{
	auto* part = static_cast<workqueue_cpu*>(arg);
	set_user_nice(current, -5);
	wait_queue w;
	init_wait(&w);
	for (;;) {
		prepare_to_wait(&part->wake_queue, &w, TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && unguarded_read(list_empty(&part->pending_list)))   // a queued work wakes us after this
			schedule();
		finish_wait(&part->wake_queue, &w);
		// A stop ends the thread without running what is still pending, so destroy_workqueue
		// flushes first.
		if (kthread_should_stop())
			break;
		run_workqueue(part);
	}
	return 0;
}

struct work_barrier {
	work w;
	completion done;
};

void barrier_func(work* w)
{
	complete(&container_of(w, &work_barrier::w)->done);
}

void insert_barrier(workqueue_cpu* part, work_barrier* b, list_head* head)
{
	INIT_WORK(&b->w, barrier_func);
	set_bit(WORK_STRUCT_PENDING, &b->w.data);
	init_completion(&b->done);
	insert_work(part, &b->w, head);
}

int workqueue_cpu_flush(workqueue_cpu* part)
{
	// The worker cannot wait for itself, so it runs the pending works here, nested inside the
	// current one.
	if (part->thread == current) {
		run_workqueue(part);
		return 1;
	}
	work_barrier b;
	bool active = false;
	spin_lock_irq(&part->lock);
	if (!list_empty(&part->pending_list) || part->running_item) {
		insert_barrier(part, &b, &part->pending_list);
		active = true;
	}
	spin_unlock_irq(&part->lock);
	if (active)
		wait_for_completion(&b.done);
	return active;
}

// Waits until a running instance of w has finished.
void wait_on_running(workqueue_cpu* part, work* w)
{
	work_barrier b;
	bool running = false;
	spin_lock_irq(&part->lock);
	if (part->running_item == w) {
		// In front of the pending works, so the wait covers w alone and not the whole queue.
		insert_barrier(part, &b, part->pending_list.next);
		running = true;
	}
	spin_unlock_irq(&part->lock);
	if (running)
		wait_for_completion(&b.done);
}

// Returns 0 when w was idle and 1 when it was unlinked here; either way the caller now owns the
// pending bit. -1 means w is pending but not linked, as just before queueing completes or just
// after the worker unlinks it, and the caller must retry.
int try_to_grab_pending(work* w)
{
	if (!test_and_set_bit(WORK_STRUCT_PENDING, &w->data))
		return 0;
	workqueue_cpu* part = get_wq_data(w);
	if (!part)
		return -1;
	int ret = -1;
	spin_lock_irq(&part->lock);
	// The owner is read again because w may have moved to another queue before the lock was taken.
	if (!list_empty(&w->link) && part == get_wq_data(w)) {
		list_del_init(&w->link);
		ret = 1;
	}
	spin_unlock_irq(&part->lock);
	return ret;
}

int workqueue_thread_create(workqueue_cpu* part, int)
{
	workqueue* wq = part->owner;
	task_struct* p = wq->single_threaded ? kthread_create(workqueue_worker_main, part, "%s", wq->name)
					    : kthread_create(workqueue_worker_main, part, "%s/%d", wq->name, 0);
	if (IS_ERR(p))
		return static_cast<int>(PTR_ERR(p));
	if (wq->real_time)
		(void)sched_setscheduler_nocheck(p, SCHED_FIFO, MAX_RT_PRIO - 1);
	part->thread = p;
	return 0;
}

void init_part(workqueue* wq, workqueue_cpu* part)
{
	part->owner = wq;
	INIT_LIST_HEAD(unshared_addr(part->pending_list));
	init_waitqueue_head(&part->wake_queue);
}

} // namespace

workqueue* __create_workqueue_key(const char* name, int singlethread, int freezeable, int rt, void*,
	const char*)
{
	auto* wq = kzalloc_obj<workqueue>(GFP_KERNEL);
	if (!wq)
		return nullptr;
	wq->cpu_part = kzalloc_obj<workqueue_cpu>(GFP_KERNEL);
	if (!wq->cpu_part) {
		kfree(wq);
		return nullptr;
	}
	wq->name = name;
	wq->single_threaded = singlethread;
	wq->freezable = freezeable;
	wq->real_time = rt;
	INIT_LIST_HEAD(&wq->list);
	init_part(wq, wq->cpu_part);
	if (!singlethread) {
		spin_lock(&workqueue_list_lock);
		list_add(&wq->list, &workqueues);
		spin_unlock(&workqueue_list_lock);
	}
	int err = workqueue_thread_create(wq->cpu_part, 0);
	if (!err) {
		// Binding has to come before the thread first runs, hence ahead of wake_up_process.
		if (!singlethread)
			kthread_bind(wq->cpu_part->thread, 0);
		wake_up_process(wq->cpu_part->thread);
	} else {
		destroy_workqueue(wq);
		return nullptr;
	}
	return wq;
}

void destroy_workqueue(workqueue* wq)
{
	spin_lock(&workqueue_list_lock);
	if (!list_empty(&wq->list))
		list_del_init(&wq->list);
	spin_unlock(&workqueue_list_lock);
	if (wq->cpu_part->thread) {
		flush_workqueue(wq);
		(void)kthread_stop(wq->cpu_part->thread);
		wq->cpu_part->thread = nullptr;
	}
	kfree(wq->cpu_part);
	kfree(wq);
}

// Returns 1 if queued, 0 if w was already pending, in which case it stays where it is. The
// processor argument is ignored.
int queue_work_on(int, workqueue* wq, work* w)
{
	if (test_and_set_bit(WORK_STRUCT_PENDING, &w->data))
		return 0;
	BUG_ON(!list_empty(&w->link));
	queue_work_part(wq->cpu_part, w);
	return 1;
}

int queue_work(workqueue* wq, work* w)
{
	return queue_work_on(0, wq, w);
}

void delayed_work_timer_expired(unsigned long data)
{
	auto* d = reinterpret_cast<delayed_work*>(data);
	// The pending bit is already set; the owner was recorded at queueing.
	queue_work_part(get_wq_data(&d->w), &d->w);
}

int queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* d, unsigned long delay)
{
	if (test_and_set_bit(WORK_STRUCT_PENDING, &d->w.data))
		return 0;
	BUG_ON(timer_pending(&d->timer));
	BUG_ON(!list_empty(&d->w.link));
	// The timer handler gets only d, so the queue must be recorded before the timer starts.
	set_wq_data(&d->w, wq->cpu_part);
	d->timer.expires = jiffies + delay;
	d->timer.data = reinterpret_cast<unsigned long>(d);
	d->timer.function = delayed_work_timer_expired;
	if (cpu >= 0)
		timer_add_on_cpu(&d->timer, cpu);
	else
		add_timer(&d->timer);
	return 1;
}

int queue_delayed_work(workqueue* wq, delayed_work* d, unsigned long delay)
{
	if (!delay)
		return queue_work(wq, &d->w);
	return queue_delayed_work_on(-1, wq, d, delay);
}

void flush_workqueue(workqueue* wq)
{
	(void)workqueue_cpu_flush(wq->cpu_part);
}

// Waits for w whether queued or running and returns 1, or returns 0 if it was neither; a delayed
// work whose timer has not fired counts as neither.
int flush_work(work* w)
{
	workqueue_cpu* part = get_wq_data(w);
	if (!part)
		return 0;
	work_barrier b;
	bool active = false;
	spin_lock_irq(&part->lock);
	if (!list_empty(&w->link)) {
		if (get_wq_data(w) == part) {
			// Directly behind w, so later works are not waited for.
			insert_barrier(part, &b, w->link.next);
			active = true;
		}
	} else if (part->running_item == w) {
		insert_barrier(part, &b, part->pending_list.next);
		active = true;
	}
	spin_unlock_irq(&part->lock);
	if (!active)
		return 0;
	wait_for_completion(&b.done);
	return 1;
}

namespace {

// Must not be called from w's own function, which it would wait for. Once grabbed, the pending bit
// is held while a running instance finishes, so a work that requeues itself cannot get back in.
// Returns 1 if a pending request was cancelled, otherwise 0.
int work_cancel_sync_common(work* w, wheel_timer* timer)
{
	int ret;
	do {
		ret = timer && del_timer(timer) ? 1 : try_to_grab_pending(w);
		if (workqueue_cpu* part = get_wq_data(w))
			wait_on_running(part, w);
	} while (ret < 0);
	clear_bit(WORK_STRUCT_PENDING, &w->data);
	return ret;
}

} // namespace

int cancel_work_sync(work* w)
{
	return work_cancel_sync_common(w, nullptr);
}

int cancel_delayed_work_sync(delayed_work* d)
{
	return work_cancel_sync_common(&d->w, &d->timer);
}

int schedule_delayed_work(delayed_work* d, unsigned long delay) { return queue_delayed_work(events_wq, d, delay); }
int schedule_delayed_work_on(int cpu, delayed_work* d, unsigned long delay)
{
	return queue_delayed_work_on(cpu, events_wq, d, delay);
}

int schedule_work(work* w) { return queue_work(events_wq, w); }
int schedule_work_on(int cpu, work* w) { return queue_work_on(cpu, events_wq, w); }
void flush_scheduled_work() { flush_workqueue(events_wq); }
int events_workqueue_up() { return events_wq != nullptr; }
// Valid only after events_workqueue_init, since events_wq is dereferenced.
int current_is_events_worker() { return events_wq->cpu_part->thread == current; }

// Returns 0 if fn has already run and 1 if it was deferred; w must then stay valid until the
// worker has called fn.
int execute_in_process_context(work_func_t fn, work* w)
{
	if (!in_interrupt()) {
		fn(w);
		return 0;
	}
	INIT_WORK(w, fn);
	schedule_work(w);
	return 1;
}

// A single work on processor 0 does the job. Not for use from the events worker, where flush_work
// would wait for the calling thread.
int work_run_on_each_cpu(work_func_t fn)
{
	auto* w = kzalloc_obj<work>(GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	INIT_WORK(w, fn);
	schedule_work_on(0, w);
	flush_work(w);
	kfree(w);
	return 0;
}

void events_workqueue_init()
{
	events_wq = create_workqueue("events");
	BUG_ON(!events_wq);
}

void khelper_workqueue_init()
{
	khelper_wq = create_singlethread_workqueue("khelper");
	BUG_ON(!khelper_wq);
}
