/* The futex call from our runtime: value checks, timeouts, wake counts,
 * bit masks, requeue, wake-op, refused arguments, futexes shared between
 * processes (anonymous and file pages), the clear-tid wake and robust
 * lists. */
#include "zrt.h"

enum {
	NR_futex = 240, NR_set_robust_list = 311, NR_get_robust_list = 312, NR_setuid32 = 213,
	NR_ftruncate = 93, NR_mount = 21, NR_rt_sigaction = 174, SA_SIGINFO = 4, SA_RESTORER = 0x04000000,
	SIGSTOP = 19, SIGCONT = 18,
	FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_FD = 2, FUTEX_REQUEUE = 3, FUTEX_CMP_REQUEUE = 4,
	FUTEX_WAKE_OP = 5, FUTEX_LOCK_PI = 6, FUTEX_UNLOCK_PI = 7, FUTEX_TRYLOCK_PI = 8, FUTEX_WAIT_BITSET = 9, FUTEX_WAKE_BITSET = 10, FUTEX_PRIVATE = 128,
	FUTEX_CLOCK_RT = 256,
	CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800, CLONE_THREAD = 0x10000,
	CLONE_CHILD_CLEARTID = 0x200000, CLONE_CHILD_SETTID = 0x1000000,
	ETIMEDOUT = 110, EDEADLK = 35,
	PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANON = 0x20,
};
#define THREAD_FLAGS (CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD)

struct ts { long sec, nsec; };

static long futex(volatile int* a, int op, int val, const void* t, volatile int* a2, int val3)
{
	return SYS6(NR_futex, a, op, val, t, a2, val3);
}

static void* map(int prot, int flags, int fd)
{
	return (void*)SYS6(NR_mmap2, 0, 4096, prot, flags, fd, 0);
}

/* The number of sleepers on a word: moved away and back by requeue. */
static volatile int spare;
static long count_waiters(volatile int* w, int op_flags)
{
	long n = futex(w, FUTEX_REQUEUE | op_flags, 0, (void*)1000, &spare, 0);
	futex(&spare, FUTEX_REQUEUE | op_flags, 0, (void*)1000, w, 0);
	return n;
}

static long wait_for_waiters(volatile int* w, int op_flags, long n)
{
	long c = 0;
	for (int i = 0; i < 2000 && (c = count_waiters(w, op_flags)) < n; i++)
		z_sched_yield();
	return c;
}

/* --- threads that sleep on a word ------------------------------------ */

#define NTHREADS 6
static char stacks[NTHREADS][8192] __attribute__((aligned(16)));
static int ctids[NTHREADS];

struct sleeper {
	volatile int* word;
	int val, op, mask;
	volatile long result;
	volatile int done;
};
static struct sleeper sl[NTHREADS];

static int sleeper_main(void* arg)
{
	struct sleeper* s = arg;
	s->result = futex(s->word, s->op, s->val, 0, 0, s->mask);
	s->done = 1;
	return 0;
}

static void start_sleeper(int k, volatile int* word, int op, int mask)
{
	sl[k].word = word;
	sl[k].val = *word;
	sl[k].op = op;
	sl[k].mask = mask;
	sl[k].done = 0;
	sl[k].result = -999;
	ctids[k] = -1;
	long t = z_clone(THREAD_FLAGS | CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, stacks[k] + sizeof(stacks[k]), 0, 0,
		&ctids[k], sleeper_main, &sl[k]);
	CHECK(t > 0);
}

/* Waits (on the clear-tid word, with the futex) until thread k has gone. */
static void join(int k)
{
	for (int i = 0; i < 100; i++) {
		int v = ctids[k];
		if (v == 0)
			break;
		futex(&ctids[k], FUTEX_WAIT, v, 0, 0, 0);
	}
	CHECK_EQ(ctids[k], 0);
}

/* --- cases ---------------------------------------------------------------- */

static volatile int w1, w2;

static void refused_arguments(void)
{
	static struct ts bad_nsec = { 0, 1000000000 }, neg = { -1, 0 }, tiny = { 0, 1 };
	const int* ro = map(PROT_READ, MAP_PRIVATE | MAP_ANON, -1);
	void* gone = map(PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1);
	SYS2(NR_munmap, gone, 4096);
	CHECK((void*)ro != gone);
	w1 = 5;
	struct { const char* what; volatile int* a; int op; int val; const void* t; volatile int* a2; int v3; long want; } cases[] = {
		{ "value differs", &w1, FUTEX_WAIT, 4, 0, 0, 0, -EAGAIN },
		{ "value differs, private", &w1, FUTEX_WAIT | FUTEX_PRIVATE, 4, 0, 0, 0, -EAGAIN },
		{ "misaligned", (volatile int*)((char*)&w1 + 1), FUTEX_WAIT, 5, 0, 0, 0, -EINVAL },
		{ "null word", 0, FUTEX_WAIT, 0, 0, 0, 0, -EFAULT },
		{ "unmapped word", gone, FUTEX_WAIT, 0, 0, 0, 0, -EFAULT },
		{ "unmapped word, private", gone, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0, -EFAULT },
		{ "kernel word", (volatile int*)0xDD001000, FUTEX_WAKE, 1, 0, 0, 0, -EFAULT },
		{ "unmapped wake", gone, FUTEX_WAKE, 1, 0, 0, 0, -EFAULT },
		{ "nanoseconds too large", &w1, FUTEX_WAIT, 5, &bad_nsec, 0, 0, -EINVAL },
		{ "negative seconds", &w1, FUTEX_WAIT, 5, &neg, 0, 0, -EINVAL },
		{ "unreadable timeout", &w1, FUTEX_WAIT, 5, gone, 0, 0, -EFAULT },
		{ "tiny timeout", &w1, FUTEX_WAIT, 5, &tiny, 0, 0, -ETIMEDOUT },
		{ "zero mask wait", &w1, FUTEX_WAIT_BITSET, 5, 0, 0, 0, -EINVAL },
		{ "zero mask wake", &w1, FUTEX_WAKE_BITSET, 1, 0, 0, 0, -EINVAL },
		{ "real-time clock on plain wait", &w1, FUTEX_WAIT | FUTEX_CLOCK_RT, 5, 0, 0, 0, -ENOSYS },
		{ "descriptor command", &w1, FUTEX_FD, 0, 0, 0, 0, -ENOSYS },
		{ "command 11", &w1, 11, 0, 0, 0, 0, -ENOSYS },
		{ "wake-op operation 5", &w1, FUTEX_WAKE_OP, 1, 0, &w2, 5 << 28, -ENOSYS },
		{ "wake-op comparison 6", &w1, FUTEX_WAKE_OP, 1, 0, &w2, 6 << 24, -ENOSYS },
		{ "wake-op on unmapped word", &w1, FUTEX_WAKE_OP, 1, 0, gone, 1 << 28, -EFAULT },
		{ "wake-op on read-only word", &w1, FUTEX_WAKE_OP, 1, 0, (volatile int*)ro, 1 << 28, -EFAULT },
		{ "requeue to unmapped word", &w1, FUTEX_CMP_REQUEUE, 1, (void*)1, gone, 5, -EFAULT },
		{ "compare-requeue, value differs", &w1, FUTEX_CMP_REQUEUE, 1, (void*)1, &w2, 4, -EAGAIN },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = futex(cases[i].a, cases[i].op, cases[i].val, cases[i].t, cases[i].a2, cases[i].v3);
		if (r != cases[i].want)
			z_printf("refused_arguments: %s: %ld, want %ld\n", cases[i].what, r, cases[i].want);
		CHECK_EQ(r, cases[i].want);
	}
	CHECK_EQ(*ro, 0);
}

static long mono_ms(void)
{
	struct ts t;
	SYS2(NR_clock_gettime, 1, &t);
	return t.sec * 1000 + t.nsec / 1000000;
}

static void timeout_expires(void)
{
	struct ts t = { 0, 30 * 1000000 };
	w1 = 7;
	long start = mono_ms();
	CHECK_EQ(futex(&w1, FUTEX_WAIT | FUTEX_PRIVATE, 7, &t, 0, 0), -ETIMEDOUT);
	CHECK(mono_ms() - start >= 29);
	/* An absolute expiry in the past ends the bitset wait at once. */
	struct ts past = { 0, 0 };
	CHECK_EQ(futex(&w1, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 7, &past, 0, -1), -ETIMEDOUT);
	CHECK_EQ(futex(&w1, FUTEX_WAIT_BITSET | FUTEX_CLOCK_RT, 7, &past, 0, -1), -ETIMEDOUT);
}

static void wake_counts(void)
{
	w1 = 0;
	for (int k = 0; k < 3; k++)
		start_sleeper(k, &w1, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	CHECK_EQ(wait_for_waiters(&w1, FUTEX_PRIVATE, 3), 3);
	/* A shared wake does not see private sleepers (other keys). */
	CHECK_EQ(futex(&w1, FUTEX_WAKE, 10, 0, 0, 0), 0);
	CHECK_EQ(futex(&w1, FUTEX_WAKE | FUTEX_PRIVATE, 2, 0, 0, 0), 2);
	CHECK_EQ(futex(&w1, FUTEX_WAKE | FUTEX_PRIVATE, 5, 0, 0, 0), 1);
	CHECK_EQ(futex(&w1, FUTEX_WAKE | FUTEX_PRIVATE, 5, 0, 0, 0), 0);
	for (int k = 0; k < 3; k++) {
		join(k);
		CHECK_EQ(sl[k].result, 0);
	}
}

static void bitset_wake(void)
{
	w1 = 0;
	start_sleeper(0, &w1, FUTEX_WAIT_BITSET, 1);
	start_sleeper(1, &w1, FUTEX_WAIT_BITSET, 2);
	CHECK_EQ(wait_for_waiters(&w1, 0, 2), 2);
	CHECK_EQ(futex(&w1, FUTEX_WAKE_BITSET, 10, 0, 0, 2), 1);
	join(1);
	CHECK_EQ(sl[1].result, 0);
	CHECK_EQ(sl[0].done, 0);
	/* A plain wake matches every mask. */
	CHECK_EQ(futex(&w1, FUTEX_WAKE, 10, 0, 0, 0), 1);
	join(0);
	CHECK_EQ(sl[0].result, 0);
}

static void compare_requeue(void)
{
	w1 = 3;
	w2 = 0;
	for (int k = 0; k < 5; k++)
		start_sleeper(k, &w1, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	CHECK_EQ(wait_for_waiters(&w1, FUTEX_PRIVATE, 5), 5);
	CHECK_EQ(futex(&w1, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void*)10, &w2, 2), -EAGAIN);
	CHECK_EQ(futex(&w1, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void*)10, &w2, 3), 5);
	CHECK_EQ(count_waiters(&w1, FUTEX_PRIVATE), 0);
	CHECK_EQ(count_waiters(&w2, FUTEX_PRIVATE), 4);
	/* Requeue limits: wake 1, move 2 of the 4. */
	CHECK_EQ(futex(&w2, FUTEX_REQUEUE | FUTEX_PRIVATE, 1, (void*)2, &w1, 0), 3);
	CHECK_EQ(count_waiters(&w1, FUTEX_PRIVATE), 2);
	CHECK_EQ(count_waiters(&w2, FUTEX_PRIVATE), 1);
	CHECK_EQ(futex(&w1, FUTEX_WAKE | FUTEX_PRIVATE, 10, 0, 0, 0), 2);
	CHECK_EQ(futex(&w2, FUTEX_WAKE | FUTEX_PRIVATE, 10, 0, 0, 0), 1);
	for (int k = 0; k < 5; k++) {
		join(k);
		CHECK_EQ(sl[k].result, 0);
	}
}

static void wake_op(void)
{
	/* Add 1 to word 2, wake its sleepers when the old value was 1. */
	int op = (1 << 28) | (1 << 12) | 1;
	struct { int before, woken, after; } cases[] = { { 1, 2, 2 }, { 2, 1, 3 } };
	for (unsigned i = 0; i < 2; i++) {
		w1 = 0;
		w2 = cases[i].before;
		start_sleeper(0, &w1, FUTEX_WAIT | FUTEX_PRIVATE, 0);
		start_sleeper(1, &w2, FUTEX_WAIT | FUTEX_PRIVATE, 0);
		CHECK_EQ(wait_for_waiters(&w1, FUTEX_PRIVATE, 1), 1);
		CHECK_EQ(wait_for_waiters(&w2, FUTEX_PRIVATE, 1), 1);
		CHECK_EQ(futex(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void*)1, &w2, op), cases[i].woken);
		CHECK_EQ(w2, cases[i].after);
		CHECK_EQ(futex(&w2, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0), 2 - cases[i].woken);
		join(0);
		join(1);
	}
	/* Shifted operand: or in 1 << 4; comparison "less than" on the old value. */
	w2 = 1;
	CHECK_EQ(futex(&w1, FUTEX_WAKE_OP, 1, (void*)1, &w2, (int)(0x80000000u | (2 << 28) | (2 << 24) | (4 << 12) | 5)), 0);
	CHECK_EQ(w2, 0x11);
}

/* Processes share a futex word in MAP_SHARED memory (anonymous and a file
 * mapped at different addresses in the two processes). */
static void shared_between_processes(void)
{
	int fd = z_open("/tmp/futex-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(SYS2(NR_ftruncate, fd, 4096), 0);
	for (int kind = 0; kind < 2; kind++) {
		volatile int* word = kind == 0 ? map(PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1)
			: map(PROT_READ | PROT_WRITE, MAP_SHARED, fd);
		CHECK((unsigned long)word < -4096UL);
		word += 4;
		*word = 1;
		long pid = z_fork();
		if (pid == 0) {
			long r = futex(word, FUTEX_WAIT, 1, 0, 0, 0);
			z_exit(r == 0 && *word == 2 ? 0 : 1);
		}
		CHECK_EQ(wait_for_waiters(word, 0, 1), 1);
		/* The private key of the same word is another futex. */
		CHECK_EQ(futex(word, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0), 0);
		*word = 2;
		if (kind == 1) {
			/* Through a second mapping of the file at another address. */
			volatile int* other = map(PROT_READ | PROT_WRITE, MAP_SHARED, fd);
			CHECK(other != word - 4);
			CHECK_EQ(futex(other + 4, FUTEX_WAKE, 1, 0, 0, 0), 1);
		} else {
			CHECK_EQ(futex(word, FUTEX_WAKE, 1, 0, 0, 0), 1);
		}
		int st = -1;
		CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
		CHECK_EQ(st, 0);
	}
	z_close(fd);
	z_unlink("/tmp/futex-file");
}

/* A thread's clear-tid word is zeroed and its sleeper woken at exit. */
static volatile int go;
static int exits_when_told(void* arg)
{
	while (!go)
		futex(&go, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0);
	return 0;
}

static void clear_tid_wake(void)
{
	go = 0;
	ctids[0] = -1;
	long t = z_clone(THREAD_FLAGS | CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, stacks[0] + sizeof(stacks[0]), 0, 0,
		&ctids[0], exits_when_told, 0);
	CHECK(t > 0);
	for (int i = 0; i < 100000 && ctids[0] != t; i++)
		z_sched_yield();
	CHECK_EQ(ctids[0], t);
	go = 1;
	futex(&go, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
	/* One wait: only the exit's wake ends it (the word stays t until then). */
	long r = futex(&ctids[0], FUTEX_WAIT, (int)t, 0, 0, 0);
	CHECK(r == 0 || r == -EAGAIN);
	CHECK_EQ(ctids[0], 0);
}

/* --- robust lists ------------------------------------------------------------------ */

struct robust_head { void* first; long offset; void* pending; };
struct robust_lock { void* next; int word; };

static struct robust_head heads[2];
static struct robust_lock locks[3];

static int dies_holding(void* arg)
{
	int which = (int)(long)arg;
	int tid = (int)z_gettid();
	struct robust_head* h = &heads[which];
	h->offset = (long)&((struct robust_lock*)0)->word;
	if (which == 0) {
		/* Two held locks on the list and a third one pending. */
		locks[0].word = tid | (int)0x80000000;
		locks[1].word = tid;
		locks[2].word = tid;
		locks[0].next = &locks[1];
		locks[1].next = h;
		h->first = &locks[0];
		h->pending = &locks[2];
	} else {
		/* A cycle: the walk must end. */
		locks[0].word = tid;
		locks[0].next = &locks[0];
		h->first = &locks[0];
		h->pending = 0;
	}
	if (SYS2(NR_set_robust_list, h, 12) != 0)
		return 1;
	return 0;
}

static void robust_lists(void)
{
	struct robust_head* got = 0;
	unsigned long len = 0;
	CHECK_EQ(SYS2(NR_set_robust_list, &heads[1], 11), -EINVAL);
	CHECK_EQ(SYS2(NR_set_robust_list, &heads[1], 12), 0);
	CHECK_EQ(SYS3(NR_get_robust_list, 0, &got, &len), 0);
	CHECK(got == &heads[1]);
	CHECK_EQ(len, 12);
	CHECK_EQ(SYS3(NR_get_robust_list, z_gettid(), &got, &len), 0);
	CHECK_EQ(SYS3(NR_get_robust_list, 0x7ffffff, &got, &len), -ESRCH);
	CHECK_EQ(SYS3(NR_get_robust_list, 0, (void*)0xDD000000, &len), -EFAULT);
	CHECK_EQ(SYS3(NR_get_robust_list, 0, &got, (void*)8), -EFAULT);
	CHECK_EQ(SYS2(NR_set_robust_list, 0, 12), 0);

	/* Another user may not read root's list. */
	long parent = z_getpid();
	long pid = z_fork();
	if (pid == 0) {
		if (SYS1(NR_setuid32, 1000) != 0)
			z_exit(2);
		z_exit(SYS3(NR_get_robust_list, parent, &got, &len) == -EPERM ? 0 : 1);
	}
	int st = -1;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 0);

	/* A thread dies holding three locks, one with a sleeper. */
	locks[0].word = -1;
	ctids[0] = -1;
	long t = z_clone(THREAD_FLAGS | CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, stacks[0] + sizeof(stacks[0]), 0, 0,
		&ctids[0], dies_holding, (void*)0);
	CHECK(t > 0);
	join(0);
	CHECK_EQ((unsigned)locks[0].word, 0xC0000000u);
	CHECK_EQ((unsigned)locks[1].word, 0x40000000u);
	CHECK_EQ((unsigned)locks[2].word, 0x40000000u);

	/* A cyclic list: the walk stops and the thread still exits. */
	locks[0].word = 0;
	ctids[0] = -1;
	t = z_clone(THREAD_FLAGS | CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, stacks[0] + sizeof(stacks[0]), 0, 0,
		&ctids[0], dies_holding, (void*)1);
	CHECK(t > 0);
	join(0);
	CHECK_EQ((unsigned)locks[0].word, 0x40000000u);
}

static int owner_for_sleeper(void* arg)
{
	struct robust_head* h = &heads[0];
	h->offset = (long)&((struct robust_lock*)0)->word;
	locks[0].next = h;
	h->first = &locks[0];
	h->pending = 0;
	locks[0].word = (int)z_gettid();
	SYS2(NR_set_robust_list, h, 12);
	go = 1;
	/* Hold the lock until the sleeper has queued. */
	while (go != 2)
		futex(&go, FUTEX_WAIT | FUTEX_PRIVATE, 1, 0, 0, 0);
	return 0;
}

static void robust_wakes_sleeper(void)
{
	go = 0;
	ctids[0] = -1;
	long t = z_clone(THREAD_FLAGS | CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, stacks[0] + sizeof(stacks[0]), 0, 0,
		&ctids[0], owner_for_sleeper, 0);
	CHECK(t > 0);
	while (!go)
		z_sched_yield();
	int v = locks[0].word;
	locks[0].word = v | (int)0x80000000;
	start_sleeper(1, &locks[0].word, FUTEX_WAIT, 0);
	CHECK_EQ(wait_for_waiters(&locks[0].word, 0, 1), 1);
	go = 2;
	futex(&go, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
	join(0);
	join(1);
	CHECK_EQ(sl[1].result, 0);
	CHECK_EQ((unsigned)locks[0].word, 0xC0000000u);
}


/* --- priority-inheritance locks ------------------------------------------------------ */

static volatile int piw;

static int pi_holder(void* arg)
{
	long r = futex(&piw, FUTEX_LOCK_PI, 0, 0, 0, 0);
	sl[2].result = r;
	go = 1;
	while (go != 2)
		futex(&go, FUTEX_WAIT | FUTEX_PRIVATE, 1, 0, 0, 0);
	/* A sleeper set the waiters bit: the unlock goes through the kernel. */
	sl[2].val = piw;
	sl[2].done = futex(&piw, FUTEX_UNLOCK_PI, 0, 0, 0, 0) == 0;
	return 0;
}

static void pi_locks(void)
{
	int me = (int)z_gettid();
	piw = 0;
	/* A free word becomes the caller's id. */
	CHECK_EQ(futex(&piw, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), 0);
	CHECK_EQ(piw, me);
	CHECK_EQ(futex(&piw, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), -EDEADLK);
	CHECK_EQ(futex(&piw, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), 0);
	CHECK_EQ(piw, 0);
	CHECK_EQ(futex(&piw, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), -EPERM);
	CHECK_EQ(futex(&piw, FUTEX_TRYLOCK_PI, 0, 0, 0, 0), 0);
	CHECK_EQ(piw, me);
	piw = 0;
	/* An owner id of nobody: no such owner. */
	piw = 0x3ffffff0;
	CHECK_EQ(futex(&piw, FUTEX_TRYLOCK_PI, 0, 0, 0, 0), -ESRCH);
	/* A dead owner's word (owner-died bit) is taken over. */
	piw = 0x40000000 | 0x3ffffff0;
	CHECK_EQ(futex(&piw, FUTEX_LOCK_PI, 0, 0, 0, 0), 0);
	CHECK_EQ((unsigned)piw & 0x7fffffffu, 0x40000000u | (unsigned)me);
	piw = 0;

	/* Contended: another thread holds it; try-lock fails, a timed lock
	 * times out, a plain lock sleeps until the hand-over. */
	go = 0;
	ctids[2] = -1;
	long t = z_clone(THREAD_FLAGS | CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, stacks[2] + sizeof(stacks[2]), 0, 0,
		&ctids[2], pi_holder, 0);
	CHECK(t > 0);
	while (!go)
		z_sched_yield();
	CHECK_EQ(sl[2].result, 0);
	CHECK_EQ(piw, t);
	CHECK_EQ(futex(&piw, FUTEX_TRYLOCK_PI, 0, 0, 0, 0), -EAGAIN);
	CHECK_EQ((unsigned)piw, 0x80000000u | (unsigned)t);
	CHECK_EQ(futex(&piw, FUTEX_UNLOCK_PI, 0, 0, 0, 0), -EPERM);
	struct ts past = { 0, 0 };
	CHECK_EQ(futex(&piw, FUTEX_LOCK_PI, 0, &past, 0, 0), -ETIMEDOUT);
	/* PI and plain use of one word do not mix: a plain wake is refused. */
	start_sleeper(3, &piw, FUTEX_LOCK_PI, 0);
	long r = 0;
	for (int i = 0; i < 100000 && (r = futex(&piw, FUTEX_WAKE, 1, 0, 0, 0)) == 0; i++)
		z_sched_yield();
	CHECK_EQ(r, -EINVAL);
	CHECK_EQ(sl[3].done, 0);
	go = 2;
	futex(&go, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
	join(2);
	CHECK_EQ(sl[2].done, 1);
	CHECK_EQ((unsigned)sl[2].val, 0x80000000u | (unsigned)t);
	join(3);
	CHECK_EQ(sl[3].result, 0);
	/* The sleeper got the lock and left without unlocking: its id stays. */
	CHECK((piw & 0x3fffffff) != 0 && (piw & 0x3fffffff) != t && (piw & 0x3fffffff) != me);
}

/* The chain-walk limit of the priority-inheritance locks is a tunable. */
static void lock_depth_tunable(void)
{
	CHECK_EQ(SYS5(NR_mount, "proc", "/proc", "proc", 0, 0), 0);
	struct { const char* write; const char* read; } steps[] = { { 0, "1024\n" }, { "7\n", "7\n" }, { "1024\n", "1024\n" } };
	for (unsigned i = 0; i < 3; i++) {
		if (steps[i].write) {
			long fd = z_open("/proc/sys/kernel/max_lock_depth", O_WRONLY, 0);
			CHECK(fd >= 0);
			CHECK_EQ(z_write((int)fd, steps[i].write, z_strlen(steps[i].write)), (long)z_strlen(steps[i].write));
			z_close((int)fd);
		}
		char buf[16] = { 0 };
		long fd = z_open("/proc/sys/kernel/max_lock_depth", O_RDONLY, 0);
		CHECK(fd >= 0);
		CHECK(z_read((int)fd, buf, sizeof(buf) - 1) > 0);
		z_close((int)fd);
		CHECK_EQ(z_strcmp(buf, steps[i].read), 0);
	}
}

/* A wait cut short by a signal: a stop and continue resumes it (through
 * the restart block when it has a timeout); a handler ends it with EINTR. */
struct k_sigaction {
	void (*handler)(int, void*, void*);
	unsigned long flags;
	void (*restorer)(void);
	uint32_t mask[2];
};
void futex_restore_rt(void);
__asm__(".text\n"
	"futex_restore_rt:\n"
	"	movl $173, %eax\n"
	"	int $0x80\n");
static void on_usr1(int sig, void* info, void* uc) {}

static void interrupted_waits(void)
{
	volatile int* word = map(PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1);
	static struct ts ten_s = { 10, 0 };
	for (int kind = 0; kind < 3; kind++) {
		*word = 0;
		long pid = z_fork();
		if (pid == 0) {
			if (kind == 2) {
				struct k_sigaction ka = { on_usr1, SA_SIGINFO | SA_RESTORER, futex_restore_rt, { 0, 0 } };
				if (SYS4(NR_rt_sigaction, SIGUSR1, &ka, 0, 8))
					z_exit(3);
			}
			long r = futex(word, FUTEX_WAIT, 0, kind == 1 ? &ten_s : 0, 0, 0);
			z_exit(r == (kind == 2 ? -EINTR : 0) ? 0 : 1);
		}
		int st = -1;
		CHECK_EQ(wait_for_waiters(word, 0, 1), 1);
		if (kind == 2) {
			CHECK_EQ(z_kill((pid_t)pid, SIGUSR1), 0);
		} else {
			CHECK_EQ(z_kill((pid_t)pid, SIGSTOP), 0);
			CHECK_EQ(z_wait4((pid_t)pid, &st, WUNTRACED, 0), pid);
			CHECK_EQ(z_kill((pid_t)pid, SIGCONT), 0);
			/* Asleep on the word again. */
			CHECK_EQ(wait_for_waiters(word, 0, 1), 1);
			*word = 1;
			CHECK_EQ(futex(word, FUTEX_WAKE, 1, 0, 0, 0), 1);
		}
		CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
		if (st != 0)
			z_printf("interrupted_waits: case %d: status %x\n", kind, st);
		CHECK_EQ(st, 0);
	}
}

/* A page that has no page cache and is not anonymous (the vDSO's) names
 * no shared futex: the lookup fails instead of retrying for ever. */
static void shared_futex_on_vdso_page_hung(void)
{
	volatile int* vdso = (volatile int*)z_getauxval(33);   /* AT_SYSINFO_EHDR */
	CHECK(vdso != 0);
	if (!vdso)
		return;
	static struct ts tiny = { 0, 1 };
	CHECK_EQ(futex(vdso, FUTEX_WAIT, *vdso, &tiny, 0, 0), -EFAULT);
	CHECK_EQ(futex(vdso, FUTEX_WAKE, 1, 0, 0, 0), -EFAULT);
	/* Privately it is just an address of this process (unless the vDSO
	 * sits at its fixed address above user space). */
	CHECK_EQ(futex(vdso, FUTEX_WAIT | FUTEX_PRIVATE, *vdso, &tiny, 0, 0),
		(unsigned long)vdso < 0xDD000000ul ? -ETIMEDOUT : -EFAULT);
}

int main(int argc, char** argv, char** envp)
{
	refused_arguments();
	timeout_expires();
	wake_counts();
	bitset_wake();
	compare_requeue();
	wake_op();
	shared_between_processes();
	clear_tid_wake();
	robust_lists();
	robust_wakes_sleeper();
	pi_locks();
	interrupted_waits();
	shared_futex_on_vdso_page_hung();
	lock_depth_tunable();
	z_test_done();
}
