// The writeback thread pool sizing itself: hand-overs fail when no thread
// is idle, the pool grows by one thread when it has been empty for over a
// second, and shrinks by at most one thread a second, never below two.
// Jobs of the test block on a semaphore, so the pool is held busy for as
// long as a case needs; periodic writeback may borrow a thread meanwhile,
// which the cases allow for.
#include <zuvex/atomic.h>
#include <zuvex/ktest.h>
#include <zuvex/mutex.h>
#include <zuvex/sched.h>
#include <zuvex/writeback.h>

namespace {

constexpr int POOL_MIN = 2, POOL_MAX = 8;
constexpr unsigned GROW_WAIT_MS = 1100;   // the pool's one-second delays, passed

counting_semaphore gate;
atomic_t finished;

void blocking_job(unsigned long)
{
	down(&gate);
	atomic_inc(&finished);
}

void quick_job(unsigned long) { atomic_inc(&finished); }

// Changed by the pool threads under their lock; read once per call.
int pool_size() { return *static_cast<volatile int*>(&nr_pdflush_threads); }

template <typename Cond>
bool wait_for(Cond cond, unsigned ms)
{
	for (unsigned waited = 0; !cond(); waited += 10) {
		if (waited >= ms)
			return false;
		msleep(10);
	}
	return true;
}

// Every idle thread gets a blocking job; returns how many took one.
int fill_pool()
{
	int n = 0;
	while (pdflush_run_work(blocking_job, 0) == 0)
		n++;
	return n;
}

void release(int n)
{
	int target = atomic_read(&finished) + n;
	for (int i = 0; i < n; i++)
		up(&gate);
	(void)wait_for([target] { return atomic_read(&finished) >= target; }, 5000);
}

// One quick job on an idle thread, waited for; the thread's own pool
// bookkeeping after the job runs before the pool size is read.
int run_quick_job()
{
	int target = atomic_read(&finished) + 1;
	(void)wait_for([] { return pdflush_run_work(quick_job, 0) == 0; }, 5000);
	(void)wait_for([target] { return atomic_read(&finished) >= target; }, 5000);
	msleep(20);
	return pool_size();
}

// The pool busy for more than a second: the next job to end starts one
// thread more.
bool grow_once(ktest_ctx* t)
{
	int before = pool_size();
	int n = fill_pool();
	KT_EXPECT(t, n >= 1 && n <= before);
	KT_EXPECT_EQ(t, pdflush_run_work(quick_job, 0), -1);
	msleep(GROW_WAIT_MS);
	release(1);
	bool grew = wait_for([before] { return pool_size() == before + 1; }, 2000);
	release(n - 1);
	KT_EXPECT_EQ(t, pool_size(), before + 1);
	return grew;
}

void test_no_idle_thread_refuses_the_hand_over(ktest_ctx* t)
{
	sema_init(&gate, 0);
	// Wait until nothing else holds a thread, then take them all.
	int n = 0;
	for (int tries = 0; tries < 50; tries++) {
		n = fill_pool();
		if (n == pool_size())
			break;
		release(n);
		msleep(100);
	}
	KT_EXPECT_EQ(t, n, pool_size());
	KT_EXPECT(t, n >= POOL_MIN);
	KT_EXPECT_EQ(t, pdflush_run_work(quick_job, 0), -1);
	release(n);
	KT_EXPECT(t, run_quick_job() >= POOL_MIN);
}

void test_busy_pool_grows_then_shrinks_one_thread_a_second(ktest_ctx* t)
{
	sema_init(&gate, 0);
	int start = pool_size();
	KT_ASSERT(t, start >= POOL_MIN && start <= POOL_MAX);
	if (start + 2 > POOL_MAX) {
		ktest_fail(t, __FILE__, __LINE__, "pool already at %d threads", start);
		return;
	}
	KT_ASSERT(t, grow_once(t));
	KT_ASSERT(t, grow_once(t));
	int grown = pool_size();
	KT_EXPECT_EQ(t, grown, start + 2);
	// Idle for over a second: a job's thread leaves (or a periodic
	// writeback job's did), and no second one within the same second.
	msleep(GROW_WAIT_MS);
	KT_EXPECT_EQ(t, run_quick_job(), grown - 1);
	KT_EXPECT_EQ(t, run_quick_job(), grown - 1);
	// Then one a second down to two, and never below.
	for (int round = 0; round < POOL_MAX && pool_size() > POOL_MIN; round++) {
		int before = pool_size();
		msleep(GROW_WAIT_MS);
		int after = run_quick_job();
		KT_EXPECT(t, after == before - 1 || after == before);
	}
	KT_EXPECT_EQ(t, pool_size(), POOL_MIN);
	msleep(GROW_WAIT_MS);
	KT_EXPECT_EQ(t, run_quick_job(), POOL_MIN);
}

} // namespace

KTEST_SUITE(pdflush, KTEST_CASE(test_no_idle_thread_refuses_the_hand_over),
	KTEST_CASE(test_busy_pool_grows_then_shrinks_one_thread_a_second));
