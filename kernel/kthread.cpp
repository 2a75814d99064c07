// Kernel threads: kthreadd creates them on request, so every one starts
// from the same clean parent.
#include <zuvex/bug.h>
#include <zuvex/completion.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/signal.h>
#include <zuvex/mutex.h>
#include <zuvex/pid.h>
#include <zuvex/spinlock.h>

// Creates, starts, binds and stops kernel threads. A creator queues a request and wakes kthreadd,
// which forks the thread, waits until it has reported itself, and then completes the request. The
// new thread sleeps until it is woken, and only then calls its function. Stopping works through
// one shared record that the thread checks by comparing it with itself.
task_struct* kthreadd_task;

namespace {

// Lives on the creator's stack, so it is valid only until done is completed.
struct kthread_create_request {
	int (*threadfn)(void*);
	void* data;
	completion started;
	task_struct* result;
	completion done;
	list_head list;
};

struct kthread_stop_info {
	task_struct* k;
	int err;
	completion done;
};

spinlock_t kthread_create_lock;
list_head kthread_request_list = { &kthread_request_list, &kthread_request_list };
// There is a single stop record, so kthread_stop_mutex admits one stop at a time.
kthread_stop_info kthread_stop_state;
mutex kthread_stop_mutex = { { 1 }, {}, { &kthread_stop_mutex.wait_list, &kthread_stop_mutex.wait_list } };

int kthread_trampoline(void* arg)
{
	auto* create = static_cast<kthread_create_request*>(arg);
	// Copied out now, because the request may be gone by the time the thread is woken.
	int (*threadfn)(void*) = create->threadfn;
	void* data = create->data;

	// The creator gets the record from the thread itself: a look-up by
	// number would hand out a task without holding it.
	create->result = current;
	// Set before complete, so that a wake-up arriving ahead of schedule() is not lost: it makes
	// the thread runnable again.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	complete(&create->started);
	schedule();

	int ret = -EINTR;
	// A thread stopped before its first wake-up skips its function and reports -EINTR.
	if (kthread_stop_state.k != current)
		ret = threadfn(data);
	if (kthread_stop_state.k == current) {
		kthread_stop_state.err = ret;
		complete(&kthread_stop_state.done);
	}
	return 0;
}

void create_kthread(kthread_create_request* create)
{
	int pid = kernel_thread(kthread_trampoline, create, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid < 0) {
		create->result = ERR_PTR<task_struct>(pid);
	} else {
		// The thread stays asleep until its creator wakes it.
		wait_for_completion(&create->started);
		(void)sched_setscheduler_nocheck(create->result, SCHED_NORMAL, 0);
		set_user_nice(create->result, -5);
		create->result->allowed_cpus = CPU_MASK_ALL;
	}
	// Must be the last use of create, as the creator may return at once.
	complete(&create->done);
}

task_struct* kthread_create_va(int (*fn)(void*), void* data, const char* namefmt, va_list args)
{
	kthread_create_request create;
	create.threadfn = fn;
	create.data = data;
	init_completion(&create.started);
	init_completion(&create.done);

	spin_lock(&kthread_create_lock);
	list_add_tail(&create.list, &kthread_request_list);
	spin_unlock(&kthread_create_lock);

	wake_up_process(kthreadd_task);
	wait_for_completion(&create.done);

	if (!IS_ERR(create.result))
		vsnprintf(create.result->comm, sizeof(create.result->comm), namefmt, args);
	return create.result;
}

} // namespace

task_struct* kthread_create(int (*fn)(void*), void* data, const char* namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	task_struct* t = kthread_create_va(fn, data, namefmt, args);
	va_end(args);
	return t;
}

task_struct* kthread_run(int (*fn)(void*), void* data, const char* namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	task_struct* t = kthread_create_va(fn, data, namefmt, args);
	va_end(args);
	if (!IS_ERR(t))
		wake_up_process(t);
	return t;
}

bool kthread_should_stop()
{
	return kthread_stop_state.k == current;
}

void kthread_bind(task_struct* k, int cpu)
{
	// Binding is for a thread still in its creation sleep; in any other state it warns and changes
	// nothing.
	if (k->state != TASK_UNINTERRUPTIBLE) {
		WARN_ON(true);
		return;
	}
	k->allowed_cpus = cpumask_of_cpu(cpu);
	k->rt.nr_cpus_allowed = 1;
	k->flags |= PF_THREAD_BOUND;
}

int kthread_stop(task_struct* k)
{
	mutex_lock(&kthread_stop_mutex);
	{
		task_ref held = task_ref_get(k);
		init_completion(&kthread_stop_state.done);
		barrier();
		// Published only after done is initialised, since the thread may complete it as soon as it
		// sees itself here.
		kthread_stop_state.k = k;
		wake_up_process(k);
	}
	wait_for_completion(&kthread_stop_state.done);
	int ret = kthread_stop_state.err;
	kthread_stop_state.k = nullptr;
	mutex_unlock(&kthread_stop_mutex);
	return ret;
}

int kthreadd(void*)
{
	task_struct* tsk = current;
	set_task_comm(tsk, "kthreadd");
	signals_ignore_all(tsk);
	set_user_nice(tsk, -5);
	tsk->flags |= PF_NOFREEZE | PF_FREEZER_NOSIG;

	for (;;) {
		// The state changes before the list is tested: a request queued in between then sets the
		// task running, and schedule() does not sleep through it.
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_request_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_guard guard(&kthread_create_lock);
		while (!list_empty(&kthread_request_list)) {
			auto* create = container_of(kthread_request_list.next, &kthread_create_request::list);
			list_del_init(&create->list);
			// create_kthread sleeps, so the spinlock is dropped around it; the request is already
			// off the list.
			guard.unlock();
			create_kthread(create);
			guard.lock();
		}
	}
}
