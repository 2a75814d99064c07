/* The C library's threads on the futex call: creation and join, a mutex
 * keeping a shared counter exact, a condition variable hand-off, a
 * barrier, pthread_once with racing threads, a timed wait, robust mutexes
 * (plain and priority-inheritance) whose owner dies, and backtrace(). */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { NTHREADS = 6, ROUNDS = 20000 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t* counter_lock = &lock;
static long counter;

static void* add_rounds(void* arg)
{
	for (int i = 0; i < ROUNDS; i++) {
		if (pthread_mutex_lock(counter_lock) != 0)
			return (void*)-1L;
		long v = counter;
		if ((i & 255) == 0)
			sched_yield();   /* let the others contend for the lock */
		counter = v + 1;
		pthread_mutex_unlock(counter_lock);
	}
	return arg;
}

static void counter_stays_exact(pthread_mutex_t* m)
{
	counter_lock = m;
	counter = 0;
	pthread_t t[NTHREADS];
	for (long k = 0; k < NTHREADS; k++)
		CHECK(pthread_create(&t[k], 0, add_rounds, (void*)k) == 0);
	for (long k = 0; k < NTHREADS; k++) {
		void* r = 0;
		CHECK(pthread_join(t[k], &r) == 0);
		CHECK(r == (void*)k);
	}
	CHECK(counter == (long)NTHREADS * ROUNDS);
}

/* A producer hands items one at a time to consumers through a condition
 * variable; every item is taken exactly once. */
static pthread_cond_t nonempty = PTHREAD_COND_INITIALIZER, taken = PTHREAD_COND_INITIALIZER;
static int slot, slot_full, done_producing;
static long consumed_sum, consumed_count;

static void* consumer(void* arg)
{
	pthread_mutex_lock(&lock);
	for (;;) {
		while (!slot_full && !done_producing)
			pthread_cond_wait(&nonempty, &lock);
		if (!slot_full)
			break;
		consumed_sum += slot;
		consumed_count++;
		slot_full = 0;
		pthread_cond_signal(&taken);
	}
	pthread_mutex_unlock(&lock);
	return 0;
}

static void condition_hand_off(void)
{
	pthread_t t[3];
	for (int k = 0; k < 3; k++)
		CHECK(pthread_create(&t[k], 0, consumer, 0) == 0);
	long want = 0;
	for (int i = 1; i <= 500; i++) {
		pthread_mutex_lock(&lock);
		while (slot_full)
			pthread_cond_wait(&taken, &lock);
		slot = i;
		slot_full = 1;
		want += i;
		pthread_cond_signal(&nonempty);
		pthread_mutex_unlock(&lock);
	}
	pthread_mutex_lock(&lock);
	while (slot_full)
		pthread_cond_wait(&taken, &lock);
	done_producing = 1;
	pthread_cond_broadcast(&nonempty);
	pthread_mutex_unlock(&lock);
	for (int k = 0; k < 3; k++)
		CHECK(pthread_join(t[k], 0) == 0);
	CHECK(consumed_count == 500);
	CHECK(consumed_sum == want);
}

static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_barrier_t barrier;
static int once_runs;

static void init_once(void)
{
	once_runs++;
	sched_yield();   /* the others arrive while the routine runs */
	usleep(1000);
}

static void* race_once(void* arg)
{
	pthread_barrier_wait(&barrier);
	pthread_once(&once, init_once);
	CHECK(once_runs == 1);
	return 0;
}

static void once_runs_once(void)
{
	pthread_t t[NTHREADS];
	CHECK(pthread_barrier_init(&barrier, 0, NTHREADS) == 0);
	for (int k = 0; k < NTHREADS; k++)
		CHECK(pthread_create(&t[k], 0, race_once, 0) == 0);
	for (int k = 0; k < NTHREADS; k++)
		CHECK(pthread_join(t[k], 0) == 0);
	CHECK(once_runs == 1);
	pthread_barrier_destroy(&barrier);
}

static void timed_wait_expires(void)
{
	pthread_cond_t c = PTHREAD_COND_INITIALIZER;
	struct timespec until;
	clock_gettime(CLOCK_REALTIME, &until);
	until.tv_nsec += 20 * 1000000;
	if (until.tv_nsec >= 1000000000) {
		until.tv_nsec -= 1000000000;
		until.tv_sec++;
	}
	pthread_mutex_lock(&lock);
	CHECK(pthread_cond_timedwait(&c, &lock, &until) == ETIMEDOUT);
	pthread_mutex_unlock(&lock);
	CHECK(pthread_mutex_timedlock(&lock, &until) == 0);
	pthread_mutex_unlock(&lock);
}

/* A robust mutex whose owner thread exits while holding it: the next
 * locker learns the owner died. */
static pthread_mutex_t robust;

static void* lock_and_leave(void* arg)
{
	CHECK(pthread_mutex_lock(&robust) == 0);
	return 0;
}

static void robust_owner_dies(int protocol)
{
	pthread_mutexattr_t a;
	pthread_mutexattr_init(&a);
	CHECK(pthread_mutexattr_setprotocol(&a, protocol) == 0);
	CHECK(pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0);
	CHECK(pthread_mutex_init(&robust, &a) == 0);
	pthread_t t;
	CHECK(pthread_create(&t, 0, lock_and_leave, 0) == 0);
	CHECK(pthread_join(t, 0) == 0);
	CHECK(pthread_mutex_lock(&robust) == EOWNERDEAD);
	CHECK(pthread_mutex_consistent(&robust) == 0);
	CHECK(pthread_mutex_unlock(&robust) == 0);
	CHECK(pthread_mutex_lock(&robust) == 0);
	CHECK(pthread_mutex_unlock(&robust) == 0);
}

static __attribute__((noinline)) int depth_two(void)
{
	void* frames[16];
	int n = backtrace(frames, 16);
	char** names = backtrace_symbols(frames, n);
	CHECK(names != 0);
	free(names);
	return n;
}

static __attribute__((noinline)) int depth_one(void) { return depth_two() + 0; }

int main(void)
{
	counter_stays_exact(&lock);
	/* The same with a priority-inheritance mutex (the kernel's PI calls). */
	pthread_mutexattr_t a;
	pthread_mutex_t pi;
	pthread_mutexattr_init(&a);
	CHECK(pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) == 0);
	CHECK(pthread_mutex_init(&pi, &a) == 0);
	counter_stays_exact(&pi);
	condition_hand_off();
	once_runs_once();
	timed_wait_expires();
	robust_owner_dies(PTHREAD_PRIO_NONE);
	robust_owner_dies(PTHREAD_PRIO_INHERIT);
	CHECK(depth_one() >= 3);
	printf("l_pthreads: %s\n", failures ? "FAIL" : "ok");
	return failures ? 1 : 0;
}
