// Work queues and asynchronous calls.
#include <zuvex/async.h>
#include <zuvex/ktest.h>
#include <zuvex/workqueue.h>
#include "ktest_threads.h"

namespace {

struct counted_work {
	work w;
	int runs;
	task_struct* ran_on;
	completion* gate;    // when set, the function waits for it
	completion started;
};

void counted_fn(work* w)
{
	auto* c = container_of(w, &counted_work::w);
	c->ran_on = current;
	complete(&c->started);
	if (c->gate)
		wait_for_completion(c->gate);
	c->runs++;
}

void init_counted(counted_work* c, completion* gate)
{
	INIT_WORK(&c->w, counted_fn);
	c->runs = 0;
	c->ran_on = nullptr;
	c->gate = gate;
	init_completion(&c->started);
}

void queue_runs_once_on_worker(ktest_ctx* t)
{
	workqueue* wq = create_singlethread_workqueue("ktest_wq");
	KT_ASSERT(t, wq != nullptr);
	counted_work c;
	init_counted(&c, nullptr);
	preempt_disable();
	KT_EXPECT_EQ(t, queue_work(wq, &c.w), 1);
	KT_EXPECT_EQ(t, queue_work(wq, &c.w), 0);
	preempt_enable();
	flush_workqueue(wq);
	KT_EXPECT_EQ(t, c.runs, 1);
	KT_ASSERT(t, c.ran_on != nullptr);
	KT_EXPECT_STREQ(t, c.ran_on->comm, "ktest_wq");
	KT_EXPECT(t, c.ran_on != current);
	destroy_workqueue(wq);

	// The shared queue's worker is events/0.
	init_counted(&c, nullptr);
	KT_EXPECT_EQ(t, schedule_work(&c.w), 1);
	flush_scheduled_work();
	KT_EXPECT_EQ(t, c.runs, 1);
	KT_EXPECT_STREQ(t, c.ran_on->comm, "events/0");
}

void flush_and_cancel(ktest_ctx* t)
{
	workqueue* wq = create_singlethread_workqueue("ktest_wq2");
	KT_ASSERT(t, wq != nullptr);
	completion gate;
	init_completion(&gate);
	counted_work blocker, pending, never;
	init_counted(&blocker, &gate);
	init_counted(&pending, nullptr);
	init_counted(&never, nullptr);

	KT_EXPECT_EQ(t, flush_work(&never.w), 0);   // never queued
	queue_work(wq, &blocker.w);
	wait_for_completion(&blocker.started);      // the worker is inside it
	queue_work(wq, &pending.w);
	queue_work(wq, &never.w);
	// Pending work is taken off its queue and never runs.
	KT_EXPECT_EQ(t, cancel_work_sync(&never.w), 1);
	KT_EXPECT(t, !work_pending(&never.w));
	KT_EXPECT_EQ(t, cancel_work_sync(&never.w), 0);
	// flush_work on the queued item waits for its run: a helper flushes
	// while the blocker still holds the worker.
	struct flusher {
		work* w;
		int result;
		int runs_seen;
		counted_work* item;
	} f = { &pending.w, -1, -1, &pending };
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, [](void* a) {
		auto* fl = static_cast<flusher*>(a);
		fl->result = flush_work(fl->w);
		fl->runs_seen = fl->item->runs;
	}, &f, "ktest_flush"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	complete(&gate);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, f.result, 1);
	KT_EXPECT_EQ(t, f.runs_seen, 1);
	KT_EXPECT_EQ(t, pending.runs, 1);
	KT_EXPECT_EQ(t, blocker.runs, 1);
	flush_workqueue(wq);
	KT_EXPECT_EQ(t, never.runs, 0);
	destroy_workqueue(wq);
}

struct requeue_work {
	work w;
	int runs;
};

void requeue_fn(work* w)
{
	auto* r = container_of(w, &requeue_work::w);
	if (++r->runs < 3)
		schedule_work(w);
}

void work_requeues_itself(ktest_ctx* t)
{
	requeue_work r;
	INIT_WORK(&r.w, requeue_fn);
	r.runs = 0;
	schedule_work(&r.w);
	for (int i = 0; i < 5 && r.runs < 3; i++)
		flush_scheduled_work();
	KT_EXPECT_EQ(t, r.runs, 3);
}

void leaky_fn(work*)
{
	preempt_disable();
}

void repair_fn(work*)
{
	preempt_enable_no_resched();
}

// The worker reports the function that left it atomic and goes on; the
// boot scenario checks the report.
void leaked_atomic_is_reported(ktest_ctx* t)
{
	workqueue* wq = create_singlethread_workqueue("ktest_leak");
	KT_ASSERT(t, wq != nullptr);
	work leak, repair;
	INIT_WORK(&leak, leaky_fn);
	INIT_WORK(&repair, repair_fn);
	ktest_expected_reports expected;
	preempt_disable();
	queue_work(wq, &leak);
	queue_work(wq, &repair);
	preempt_enable();
	flush_workqueue(wq);
	KT_EXPECT(t, !work_pending(&repair));
	destroy_workqueue(wq);
}

// --- asynchronous calls ---

async_cookie_t order[8];
int order_len;

void async_fn(void*, async_cookie_t c)
{
	order[order_len++] = c;
}

void async_calls_in_cookie_order(ktest_ctx* t)
{
	order_len = 0;
	async_cookie_t c1 = async_schedule(async_fn, nullptr);
	async_cookie_t c2 = async_schedule(async_fn, nullptr);
	async_cookie_t c3 = async_schedule(async_fn, nullptr);
	KT_EXPECT_EQ(t, c2, c1 + 1);
	KT_EXPECT_EQ(t, c3, c2 + 1);
	async_synchronize_cookie(c3 + 1);
	KT_ASSERT_EQ(t, order_len, 3);
	// Run synchronously they run in cookie order; on the worker pool they
	// start in that order but several workers may finish them in any.
	u64 seen = 0;
	for (int i = 0; i < 3; i++) {
		if (!async_enabled)
			KT_EXPECT_EQ(t, order[i], c1 + i);
		seen |= 1ull << (order[i] - c1);
	}
	KT_EXPECT_EQ(t, seen, 7);
	async_synchronize_full();
}

completion async_gate;
volatile int async_done_count;

void async_slow_fn(void*, async_cookie_t)
{
	wait_for_completion(&async_gate);
	async_done_count = async_done_count + 1;
}

void async_sync_waits(ktest_ctx* t)
{
	if (!async_enabled) {
		// Without fastboot a call runs before its cookie is returned.
		async_done_count = 0;
		init_completion(&async_gate);
		complete_all(&async_gate);
		async_schedule(async_slow_fn, nullptr);
		KT_EXPECT_EQ(t, async_done_count, 1);
		return;
	}
	async_done_count = 0;
	init_completion(&async_gate);
	async_cookie_t c = async_schedule(async_slow_fn, nullptr);
	async_schedule(async_slow_fn, nullptr);
	ktest_yield_n(3);
	KT_EXPECT_EQ(t, async_done_count, 0);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, [](void*) { complete_all(&async_gate); }, nullptr, "ktest_gate"));
	async_synchronize_cookie(c + 1);
	KT_EXPECT(t, async_done_count >= 1);
	async_synchronize_full();
	KT_EXPECT_EQ(t, async_done_count, 2);
	ktest_thread_join(&th);
}

} // namespace

KTEST_SUITE(workqueue,
	KTEST_CASE(queue_runs_once_on_worker),
	KTEST_CASE(flush_and_cancel),
	KTEST_CASE(work_requeues_itself),
	KTEST_CASE(leaked_atomic_is_reported));

KTEST_SUITE(async,
	KTEST_CASE(async_calls_in_cookie_order),
	KTEST_CASE(async_sync_waits));
