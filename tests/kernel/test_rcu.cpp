// Read-copy-update grace periods with real readers.
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/rcupdate.h>
#include "ktest_threads.h"

namespace {

struct rcu_item {
	rcu_head head;
	int* ran;
};

void item_cb(rcu_head* h)
{
	(*container_of(h, &rcu_item::head)->ran)++;
}

void callback_waits_for_reader(ktest_ctx* t)
{
	int ran = 0;
	rcu_item item = { {}, &ran };
	rcu_read_lock();
	call_rcu(&item.head, item_cb);
	// However often the soft interrupt runs, the reader holds it back.
	for (int i = 0; i < 10; i++)
		rcu_softirq_run();
	int ran_inside = ran;
	rcu_read_unlock();
	KT_EXPECT_EQ(t, ran_inside, 0);
	// Leaving the reader and switching tasks ends the grace period.
	for (int i = 0; i < 500 && !ran; i++)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(t, ran, 1);
	// The item lives in this frame: a callback still queued when the wait
	// gave up would run on whatever the stack holds by then.
	rcu_barrier();
}

volatile int reader_in;
volatile int reader_release;

void reader_fn(void* arg)
{
	auto* item = static_cast<rcu_item*>(arg);
	rcu_read_lock();
	reader_in = 1;
	// A reader on another task queues too: a preemption-disabled section
	// keeps this one on the processor until it leaves.
	call_rcu(&item->head, item_cb);
	for (int i = 0; i < 5; i++)
		rcu_softirq_run();
	reader_in = *item->ran;   // 0 expected
	rcu_read_unlock();
}

void other_task_reader(ktest_ctx* t)
{
	int ran = 0;
	rcu_item item = { {}, &ran };
	ktest_thread th;
	reader_in = -1;
	KT_ASSERT(t, ktest_thread_run(&th, reader_fn, &item, "ktest_rcu_r"));
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, reader_in, 0);
	rcu_barrier();
	KT_EXPECT_EQ(t, ran, 1);
}

void barrier_runs_every_callback(ktest_ctx* t)
{
	int ran = 0;
	rcu_item items[20];
	long before = rcu_batches_completed();
	for (auto& i : items) {
		i.ran = &ran;
		call_rcu(&i.head, item_cb);
	}
	rcu_barrier();
	KT_EXPECT_EQ(t, ran, 20);
	KT_EXPECT(t, rcu_batches_completed() - before >= 1);
	// The soft-interrupt flavour likewise.
	ran = 0;
	for (auto& i : items)
		call_rcu_bh(&i.head, item_cb);
	rcu_barrier_bh();
	KT_EXPECT_EQ(t, ran, 20);
}

void synchronize_returns(ktest_ctx* t)
{
	synchronize_rcu();
	synchronize_sched();
	srcu_struct sp;
	KT_ASSERT_EQ(t, init_srcu_struct(&sp), 0);
	int idx = srcu_read_lock(&sp);
	KT_EXPECT_EQ(t, idx, 0);
	srcu_read_unlock(&sp, idx);
	synchronize_srcu(&sp);
	KT_EXPECT_EQ(t, srcu_batches_completed(&sp), 1);
	KT_EXPECT_EQ(t, srcu_read_lock(&sp), 1);
	srcu_read_unlock(&sp, 1);
	cleanup_srcu_struct(&sp);
}

// The callbacks of one batch, each counting its runs; the first one ends
// as an interrupt would when the tick raised the soft interrupt meanwhile
// (its exit runs pending soft interrupts unless one already runs).
struct rerun_item {
	rcu_head head;
	int runs;
};
rerun_item rerun_items[3];
volatile bool rerun_direct;
int rerun_direct_batches;

void rerun_cb(rcu_head* h)
{
	auto* it = container_of(h, &rerun_item::head);
	if (++it->runs == 1 && it == &rerun_items[0]) {
		if (rerun_direct)
			rerun_direct_batches++;
		softirq_raise(RCU_SOFTIRQ);
		softirq_run_pending();
	}
}

// A task that ran the soft interrupt's work itself (as the reader cases
// above do) ran the callbacks with soft interrupts on: an interrupt ending
// in the middle of a callback ran the soft interrupt again, and that run
// started over at the callbacks already run, whose objects their first
// run had freed (a call through the poison: EIP 6b6b6b6b).
void task_run_of_callbacks_reran_them_from_an_interrupt_exit(ktest_ctx* t)
{
	rcu_barrier();
	rerun_direct_batches = 0;
	for (int round = 0; round < 40; round++) {
		for (auto& it : rerun_items) {
			it.runs = 0;
			call_rcu(&it.head, rerun_cb);
		}
		for (int i = 0; i < 1000 && rerun_items[2].runs == 0; i++) {
			// A context switch is the classic flavour's quiescent state;
			// the callbacks then run from whichever run comes first.
			schedule();
			rerun_direct = true;
			rcu_softirq_run();
			rerun_direct = false;
		}
		rcu_barrier();
		for (auto& it : rerun_items)
			KT_EXPECT_EQ(t, it.runs, 1);
		if (rerun_items[0].runs != 1)
			break;
	}
	// The case means something only when the task's own run met the batch.
	KT_EXPECT(t, rerun_direct_batches > 0);
	printk(KERN_INFO "rcu: %d of 40 batches run by the task itself\n", rerun_direct_batches);
}

} // namespace

KTEST_SUITE(rcu,
	KTEST_CASE(callback_waits_for_reader),
	KTEST_CASE(other_task_reader),
	KTEST_CASE(barrier_runs_every_callback),
	KTEST_CASE(synchronize_returns),
	KTEST_CASE(task_run_of_callbacks_reran_them_from_an_interrupt_exit));
