// Helpers for suites that need real kernel threads.
#pragma once
#include <zuvex/completion.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/kthread.h>
#include <zuvex/pid.h>
#include <zuvex/rcupdate.h>
#include <zuvex/signal.h>

struct ktest_thread;
inline void ktest_thread_finish(ktest_thread* t);

// Runs fn(arg) in a new kernel thread; done completes when fn returns.
// The thread works on the descriptor table of the test that created it
// (kernel threads otherwise have the boot task's), so descriptors the
// test opened are valid in it.
//
// The handle owns its thread: however the test returns (a failed
// KT_ASSERT included), the destructor stops a thread that was created but
// never started and joins one that was, so no thread goes on working on
// the frame of a test that has returned.  A thread still running long
// after its test has given up on it is interrupted with a signal; one
// that does not end even then stops the test boot (it would write into a
// dead stack frame).  Not copyable and not movable: the thread holds its
// address.
struct ktest_thread {
	void (*fn)(void*) = nullptr;
	void* arg = nullptr;
	completion done;
	task_struct* task = nullptr;
	int pid = 0;
	files_table* files = nullptr;
	bool started = false;   // woken: fn runs (or ran)
	bool joined = false;    // done observed
	bool held = false;      // an extra reference on task (ktest_thread_hold)

	ktest_thread() = default;
	ktest_thread(const ktest_thread&) = delete;
	ktest_thread& operator=(const ktest_thread&) = delete;
	~ktest_thread() { ktest_thread_finish(this); }
};

inline int ktest_thread_body(void* p)
{
	auto* t = static_cast<ktest_thread*>(p);
	if (t->files)
		task_files_replace(t->files);
	t->fn(t->arg);
	complete(&t->done);
	return 0;
}

// Creates the thread asleep; ktest_thread_start wakes it.
inline bool ktest_thread_create(ktest_thread* t, void (*fn)(void*), void* arg, const char* name)
{
	ktest_thread_finish(t);   // a handle used again lets its last thread go first
	t->fn = fn;
	t->arg = arg;
	init_completion(&t->done);
	t->files = task_files_get(current);
	t->task = kthread_create(ktest_thread_body, t, "%s", name);
	if (IS_ERR(t->task)) {
		t->task = nullptr;
		if (t->files)
			files_table_put(t->files);
		t->files = nullptr;
		return false;
	}
	t->pid = task_pid_nr_ns(t->task, &init_pid_ns);
	return true;
}
inline void ktest_thread_start(ktest_thread* t)
{
	t->started = true;
	wake_up_process(t->task);
}
inline bool ktest_thread_run(ktest_thread* t, void (*fn)(void*), void* arg, const char* name)
{
	if (!ktest_thread_create(t, fn, arg, name))
		return false;
	ktest_thread_start(t);
	return true;
}
inline void ktest_thread_join(ktest_thread* t)
{
	wait_for_completion(&t->done);
	t->joined = true;
}

// Lets every other runnable task run before this one continues: yields
// in the mode that queues the caller behind all others.
inline void ktest_yield_n(int n)
{
	int old = sched_compat_yield;
	sched_compat_yield = 1;
	for (int i = 0; i < n; i++)
		yield();
	sched_compat_yield = old;
}
inline void ktest_yield() { ktest_yield_n(1); }

// Yields until pred() holds (other threads got as far as the test needs,
// whatever the tick preempted meanwhile); false if it never did.
template <typename Pred>
inline bool ktest_wait_until(Pred pred, int tries = 2000)
{
	for (int i = 0; i < tries; i++) {
		if (pred())
			return true;
		ktest_yield();
	}
	return pred();
}

// A thread that is asleep (off the run queue) in a sleeping state.
inline bool ktest_task_sleeps(const task_struct* p) { return p->state != TASK_RUNNING && !p->on_rq; }

// Exited threads give their stacks back when their record is released,
// which may be after the join: a suite that must not leave frees behind
// for the next one (page counts) holds the record from the start and
// drops it once it is the last holder, so the stack goes at that point.
inline void ktest_thread_hold(ktest_thread* t)
{
	get_task_struct(t->task);
	t->held = true;
}
inline bool ktest_thread_join_released(ktest_thread* t)
{
	ktest_thread_join(t);
	bool alone = ktest_wait_until([&] { return atomic_read(&t->task->usage) == 1; });
	t->held = false;
	put_task_struct(t->task);
	return alone;
}

// Whether the thread is done with its handle: its function returned, or
// the thread exited inside it (a test may kill its own thread).  Found by
// its pid, so that no reference keeps its record or stack.
inline bool ktest_thread_ended(ktest_thread* t)
{
	if (completion_done(&t->done))
		return true;
	rcu_read_lock();
	task_struct* p = find_task_by_pid_ns(t->pid, &init_pid_ns);
	bool ended = p != t->task || p->exit_state != 0;
	rcu_read_unlock();
	return ended;
}

// Waits up to ten seconds for the thread to be done with its handle.
inline bool ktest_thread_wait_end(ktest_thread* t)
{
	for (int i = 0; i < 1000; i++) {
		if (ktest_thread_ended(t))
			return true;
		msleep(10);
	}
	return ktest_thread_ended(t);
}

// Ends the handle's thread as its owner goes (see ktest_thread).
inline void ktest_thread_finish(ktest_thread* t)
{
	if (!t->task)
		return;
	if (!t->started) {
		// Asleep before its function: told to stop, it never runs it.
		(void)kthread_stop(t->task);
		if (t->files)
			files_table_put(t->files);
	} else if (!t->joined && !ktest_thread_wait_end(t)) {
		ktest_fail(ktest_current(), __FILE__, __LINE__, "thread %s still running after its test returned",
			t->task->comm);
		force_sig(SIGKILL, t->task);
		if (!ktest_thread_wait_end(t))
			ktest_abort("a test thread would outlive the frame it works on");
	}
	if (t->held)
		put_task_struct(t->task);
	t->task = nullptr;
	t->files = nullptr;
	t->started = t->joined = t->held = false;
}
// Whether the tick advances jiffies within 50 ms of the scheduler clock
// (not with interrupts off, nor in a boot whose tick is stopped).
inline bool tick_runs()
{
	if (irqs_disabled())
		return false;
	unsigned long j = jiffies;
	u64 end = sched_clock_ns() + 50000000;
	while (sched_clock_ns() < end)
		if (jiffies != j)
			return true;
	return jiffies != j;
}

