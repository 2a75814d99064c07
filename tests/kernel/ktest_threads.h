// Helpers for suites that need real kernel threads.
#pragma once
#include <zuvex/completion.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>

// Runs fn(arg) in a new kernel thread; done completes when fn returns.
// The thread works on the descriptor table of the test that created it
// (kernel threads otherwise have the boot task's), so descriptors the
// test opened are valid in it.
struct ktest_thread {
	void (*fn)(void*);
	void* arg;
	completion done;
	task_struct* task;
	files_table* files;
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
	t->fn = fn;
	t->arg = arg;
	init_completion(&t->done);
	t->files = task_files_get(current);
	t->task = kthread_create(ktest_thread_body, t, "%s", name);
	if (IS_ERR(t->task)) {
		if (t->files)
			files_table_put(t->files);
		return false;
	}
	return true;
}
inline void ktest_thread_start(ktest_thread* t) { wake_up_process(t->task); }
inline bool ktest_thread_run(ktest_thread* t, void (*fn)(void*), void* arg, const char* name)
{
	if (!ktest_thread_create(t, fn, arg, name))
		return false;
	ktest_thread_start(t);
	return true;
}
inline void ktest_thread_join(ktest_thread* t) { wait_for_completion(&t->done); }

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
inline void ktest_thread_hold(ktest_thread* t) { get_task_struct(t->task); }
inline bool ktest_thread_join_released(ktest_thread* t)
{
	ktest_thread_join(t);
	bool alone = ktest_wait_until([&] { return atomic_read(&t->task->usage) == 1; });
	put_task_struct(t->task);
	return alone;
}
