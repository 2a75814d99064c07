// Mutexes, counting semaphores and reader-writer semaphores under
// contention between real threads.
#include <zuvex/ktest.h>
#include <zuvex/mutex.h>
#include <zuvex/rwsem.h>
#include <zuvex/smp_lock.h>
#include <zuvex/start.h>
#include "ktest_threads.h"

namespace {

// Runs mutexes, counting semaphores and rwsems with real threads, checking who gets in and what
// counts and wait lists are left behind. The threaded tests keep the lock and an argument struct
// on their own stack, pass the struct's address to workers, and join them before checking final
// results. Workers report through that struct: a counter, a result code, a holder count or a log.
// Where queue order matters, a test waits until a worker sleeps before its next step. A separate
// suite, off by default, holds the case that stops the kernel.
constexpr int THREADS = 4;
constexpr int ROUNDS = 200;

struct counter_test {
	mutex m;
	counting_semaphore s;
	rwsem rw;
	int kind;        // 0 mutex, 1 semaphore, 2 rwsem as writer
	int counter;
};

void counter_fn(void* arg) __no_lock_analysis
{
	auto* ct = static_cast<counter_test*>(arg);
	for (int i = 0; i < ROUNDS; i++) {
		if (ct->kind == 0)
			mutex_lock(&ct->m);
		else if (ct->kind == 1)
			down(&ct->s);
		else
			down_write(&ct->rw);
		// The read and the write back are split by a yield on purpose. If two threads got in
		// together, both could read 5 and both store 6, and the total would end below 4 * 200 =
		// 800.
		int v = ct->counter;
		ktest_yield();     // let the others pile up on the lock
		ct->counter = v + 1;
		if (ct->kind == 0)
			mutex_unlock(&ct->m);
		else if (ct->kind == 1)
			up(&ct->s);
		else
			up_write(&ct->rw);
	}
}

void contention_keeps_counter_exact(ktest_ctx* t)
{
	for (int kind = 0; kind < 3; kind++) {
		counter_test ct;
		mutex_init(&ct.m);
		// One unit makes the semaphore exclusive, as the unprotected counter needs.
		sema_init(&ct.s, 1);
		init_rwsem(&ct.rw);
		ct.kind = kind;
		ct.counter = 0;
		ktest_thread th[THREADS];
		for (auto& x : th)
			KT_ASSERT(t, ktest_thread_run(&x, counter_fn, &ct, "ktest_count"));
		for (auto& x : th)
			ktest_thread_join(&x);
		KT_EXPECT_EQ(t, ct.counter, THREADS * ROUNDS);
		KT_EXPECT_EQ(t, atomic_read(&ct.m.count), 1);
		KT_EXPECT(t, list_empty(&ct.m.wait_list));
		KT_EXPECT_EQ(t, ct.s.count, 1u);
		KT_EXPECT_EQ(t, atomic_read(&ct.rw.count), 0);
	}
}

struct waiter_arg {
	mutex* m;
	// Preset to 1, which is neither 0 nor -EINTR, so either value must have come from the thread.
	int result;
	bool signal;
};

void mutex_waiter_fn(void* arg) __no_lock_analysis
{
	auto* w = static_cast<waiter_arg*>(arg);
	// The thread marks the signal pending on itself before it locks, so the outcome does not
	// depend on when a sender would run.
	if (w->signal)
		set_thread_flag(TIF_SIGPENDING);
	w->result = mutex_lock_interruptible(w->m);
	clear_thread_flag(TIF_SIGPENDING);
	if (w->result == 0)
		mutex_unlock(w->m);
}

void mutex_counts(ktest_ctx* t) __no_lock_analysis
{
	mutex m;
	mutex_init(&m);
	mutex_lock(&m);
	// The count is 1 when free, 0 when held with nobody queued, and negative when held with a
	// waiter.
	KT_EXPECT_EQ(t, atomic_read(&m.count), 0);

	// A waiter makes the count negative; trylock neither succeeds nor queues.
	waiter_arg w = { &m, 1, false };
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, mutex_waiter_fn, &w, "ktest_mwait"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	KT_EXPECT_EQ(t, atomic_read(&m.count), -1);
	KT_EXPECT_EQ(t, mutex_trylock(&m), 0);
	KT_EXPECT(t, list_is_singular(&m.wait_list));
	mutex_unlock(&m);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, w.result, 0);
	// The last waiter took it with count 0, so its unlock was the fast path.
	KT_EXPECT_EQ(t, atomic_read(&m.count), 1);

	// Interrupted by a signal while the mutex is held.
	mutex_lock(&m);
	w = { &m, 1, true };
	KT_ASSERT(t, ktest_thread_run(&th, mutex_waiter_fn, &w, "ktest_msig"));
	// The join comes while this thread still holds the mutex, so the waiter can only finish by
	// giving up.
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, w.result, -EINTR);
	KT_EXPECT(t, list_empty(&m.wait_list));
	mutex_unlock(&m);
	KT_EXPECT_EQ(t, atomic_read(&m.count), 1);
}

struct sem_arg {
	counting_semaphore* s;
	int* holders;
	int max_holders;
	completion* release;
};

void sem_holder_fn(void* arg)
{
	auto* a = static_cast<sem_arg*>(arg);
	down(a->s);
	(*a->holders)++;
	wait_for_completion(a->release);
	(*a->holders)--;
	// The holder count drops before the unit is given back, so the thread admitted next does not
	// push it past 2.
	up(a->s);
}

void semaphore_handover(ktest_ctx* t)
{
	counting_semaphore s;
	sema_init(&s, 2);
	int holders = 0;
	completion release;
	init_completion(&release);
	sem_arg a = { &s, &holders, 0, &release };
	ktest_thread th[3];
	for (auto& x : th)
		KT_ASSERT(t, ktest_thread_run(&x, sem_holder_fn, &a, "ktest_sem"));
	KT_EXPECT(t, ktest_wait_until([&] { return holders == 2 && !list_empty(&s.wait_list); }));
	// Two are admitted, the third sleeps.
	KT_EXPECT_EQ(t, holders, 2);
	KT_EXPECT_EQ(t, s.count, 0u);
	KT_EXPECT(t, list_is_singular(&s.wait_list));
	// Releasing one hands the unit to the sleeper directly.
	preempt_disable();
	complete(&release);
	preempt_enable();
	// The one released holder takes the count from 2 to 1 and the former sleeper brings it back to
	// 2.
	KT_EXPECT(t, ktest_wait_until([&] { return list_empty(&s.wait_list) && holders == 2; }));
	// Here 1 means not taken, the reverse of mutex_trylock. The unit went straight to the sleeper,
	// so the count never became available.
	KT_EXPECT_EQ(t, down_trylock(&s), 1);
	complete_all(&release);
	for (auto& x : th)
		ktest_thread_join(&x);
	KT_EXPECT_EQ(t, holders, 0);
	KT_EXPECT_EQ(t, s.count, 2u);

	sema_init(&s, 0);
	KT_EXPECT_EQ(t, down_timeout(&s, 0), -ETIME);
	KT_EXPECT_EQ(t, down_trylock(&s), 1);
	up(&s);
	KT_EXPECT_EQ(t, down_trylock(&s), 0);
}

// --- rwsem ordering ---

struct rw_arg {
	rwsem* sem;
	bool write;
	int id;
	int* log;
	int* log_len;
};

void rw_fn(void* arg) __no_lock_analysis
{
	auto* a = static_cast<rw_arg*>(arg);
	if (a->write)
		down_write(a->sem);
	else
		down_read(a->sem);
	// Logged while the lock is held, so the log shows whether a writer got in before or after a
	// reader.
	a->log[(*a->log_len)++] = a->id;
	ktest_yield();
	if (a->write)
		up_write(a->sem);
	else
		up_read(a->sem);
}

void rwsem_writer_not_starved(ktest_ctx* t) __no_lock_analysis
{
	rwsem sem;
	init_rwsem(&sem);
	int log[8], len = 0;
	down_read(&sem);
	// A second read hold lets the test drop one and see that the writer still waits for the other.
	down_read(&sem);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 2);

	rw_arg w = { &sem, true, 1, log, &len }, r = { &sem, false, 2, log, &len };
	ktest_thread tw, tr;
	KT_ASSERT(t, ktest_thread_run(&tw, rw_fn, &w, "ktest_rw_w"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(tw.task); }));
	KT_ASSERT(t, ktest_thread_run(&tr, rw_fn, &r, "ktest_rw_r"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(tr.task); }));
	// The writer waits for the readers; the later reader queues behind it.
	KT_EXPECT_EQ(t, len, 0);
	// Only readers hold the lock, yet a new reader is refused because a writer is queued.
	KT_EXPECT_EQ(t, down_read_trylock(&sem), 0);
	KT_EXPECT_EQ(t, down_write_trylock(&sem), 0);
	up_read(&sem);
	KT_EXPECT_EQ(t, len, 0);
	// Keeps the woken writer from running on this processor and releasing the lock before its
	// count is read.
	preempt_disable();
	up_read(&sem);
	// The last reader hands the lock to the writer at the head.
	KT_EXPECT_EQ(t, atomic_read(&sem.count) & RWSEM_ACTIVE_MASK, 1);
	preempt_enable();
	ktest_thread_join(&tw);
	ktest_thread_join(&tr);
	KT_ASSERT_EQ(t, len, 2);
	KT_EXPECT_EQ(t, log[0], 1);
	KT_EXPECT_EQ(t, log[1], 2);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 0);
}

void rwsem_readers_granted_together(ktest_ctx* t) __no_lock_analysis
{
	rwsem sem;
	init_rwsem(&sem);
	int log[8], len = 0;
	down_write(&sem);
	// The low half counts active holders, here 1; the high half makes the whole value negative,
	// -65535 as an int.
	KT_EXPECT_EQ(t, atomic_read(&sem.count), static_cast<int>(0xFFFF0001));
	rw_arg r[3] = { { &sem, false, 1, log, &len }, { &sem, false, 2, log, &len },
		{ &sem, false, 3, log, &len } };
	rw_arg w = { &sem, true, 4, log, &len };
	ktest_thread tr[3], tw;
	for (int i = 0; i < 3; i++) {
		KT_ASSERT(t, ktest_thread_run(&tr[i], rw_fn, &r[i], "ktest_rw_r"));
		// Each reader must be asleep before the next thread starts, which fixes the queue as three
		// readers, then the writer.
		KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(tr[i].task); }));
	}
	KT_ASSERT(t, ktest_thread_run(&tw, rw_fn, &w, "ktest_rw_w"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(tw.task); }));
	preempt_disable();
	up_write(&sem);
	// Both values are sampled before preemption returns, while the grant is fresh: three readers
	// active, and the count still negative for the queued writer.
	int active = atomic_read(&sem.count) & RWSEM_ACTIVE_MASK;
	bool writer_waits = atomic_read(&sem.count) < 0;
	preempt_enable();
	KT_EXPECT_EQ(t, active, 3);
	KT_EXPECT(t, writer_waits);
	for (auto& x : tr)
		ktest_thread_join(&x);
	ktest_thread_join(&tw);
	KT_ASSERT_EQ(t, len, 4);
	// Only the writer's place is checked, since the readers share the lock and may log in any
	// order.
	KT_EXPECT_EQ(t, log[3], 4);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 0);
}

void rwsem_downgrade(ktest_ctx* t) __no_lock_analysis
{
	rwsem sem;
	init_rwsem(&sem);
	int log[8], len = 0;
	down_write(&sem);
	rw_arg r = { &sem, false, 1, log, &len };
	ktest_thread tr;
	KT_ASSERT(t, ktest_thread_run(&tr, rw_fn, &r, "ktest_rw_r"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(tr.task); }));
	KT_EXPECT_EQ(t, len, 0);
	downgrade_write(&sem);
	// Returns only if the downgrade let the queued reader in, as this thread still holds the lock
	// for reading.
	ktest_thread_join(&tr);
	KT_EXPECT_EQ(t, len, 1);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 1);
	up_read(&sem);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 0);
}

// --- faults that are reported: only when asked for (ktest_fatal) ---

bool fatal_wanted;
int __init ktest_fatal_setup(char*)
{
	fatal_wanted = true;
	return 1;
}
__setup("ktest_fatal", ktest_fatal_setup);
bool fatal_enabled() { return fatal_wanted; }

void wrong_context_reports(ktest_ctx* t)
{
	// Sleeping with preemption disabled is reported and goes on.
	preempt_disable();
	schedule();
	preempt_enable();
	// Releasing the big kernel lock without holding it stops the kernel.
	unlock_kernel();
	// Reached only if unlock_kernel returned, which counts as a failure.
	KT_EXPECT(t, false);
}

} // namespace

KTEST_SUITE(locks,
	KTEST_CASE(contention_keeps_counter_exact),
	KTEST_CASE(mutex_counts),
	KTEST_CASE(semaphore_handover),
	KTEST_CASE(rwsem_writer_not_starved),
	KTEST_CASE(rwsem_readers_granted_together),
	KTEST_CASE(rwsem_downgrade));

// Kept apart from the locks suite so that an ordinary run is not stopped; fatal_enabled turns true
// only after ktest_fatal_setup has run.
KTEST_SUITE_ENABLED(locks_fatal, fatal_enabled,
	KTEST_CASE(wrong_context_reports));
