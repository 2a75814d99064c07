/* System V semaphores through call 117: all-or-nothing arrays, -ERANGE
 * taking back what the call did, wait-for-zero callers checked first,
 * SEM_UNDO at exit with clamping, SETVAL/SETALL clearing adjustments,
 * GETNCNT/GETZCNT, timed waits, nsems 0, removal waking sleepers, the
 * info records and /proc/sysvipc/sem. */
#include "ipc_probe.h"

static long val(long id, int n) { return k_semctl(id, n, K_GETVAL, 0); }

static void setall(long id, const unsigned short* v) { CHECK_EQ(k_semctl(id, 0, K_SETALL, (unsigned long)v), 0); }

static void test_basics(void)
{
	struct k_seminfo si;
	CHECK_EQ(k_semctl(0, 0, K_IPC_INFO, (unsigned long)&si), 0);
	CHECK_EQ(si.semmsl, 250);
	CHECK_EQ(si.semmns, 32000);
	CHECK_EQ(si.semopm, 32);
	CHECK_EQ(si.semmni, 128);
	CHECK_EQ(si.semvmx, 32767);
	/* nsems: 0 creates nothing, but finds an existing set of any size. */
	CHECK_EQ(k_semget(0, 0, 0600), -EINVAL);
	CHECK_EQ(k_semget(0, 251, 0600), -EINVAL);
	CHECK_EQ(k_semget(0, -1, 0600), -EINVAL);
	long id = k_semget(0x777, 3, K_IPC_CREAT | 0600);
	CHECK_EQ(id, 0);
	CHECK_EQ(k_semget(0x777, 0, 0), id);
	CHECK_EQ(k_semget(0x777, 3, 0), id);
	CHECK_EQ(k_semget(0x777, 4, 0), -EINVAL);
	CHECK_EQ(k_semctl(0, 0, K_SEM_INFO, (unsigned long)&si), 0);
	CHECK_EQ(si.semusz, 1);
	CHECK_EQ(si.semaem, 3);
	struct k_semid64_ds ds;
	CHECK_EQ(k_semctl(id, 0, K_IPC_STAT | K_IPC_64, (unsigned long)&ds), 0);
	CHECK_EQ(ds.nsems, 3);
	CHECK_EQ(ds.otime, 0);
	CHECK(ds.ctime != 0);
	CHECK_EQ(k_semctl(0, 0, K_SEM_STAT | K_IPC_64, (unsigned long)&ds), id);
	/* Value rules. */
	CHECK_EQ(k_semctl(id, 3, K_GETVAL, 0), -EINVAL);
	CHECK_EQ(k_semctl(id, -1, K_SETVAL, 1), -EINVAL);
	CHECK_EQ(k_semctl(id, 0, K_SETVAL, 32768), -ERANGE);
	CHECK_EQ(k_semctl(id, 0, K_SETVAL, (unsigned long)-1), -ERANGE);
	CHECK_EQ(k_semctl(id, 1, K_SETVAL, 32767), 0);
	CHECK_EQ(val(id, 1), 32767);
	CHECK_EQ(k_semctl(id, 1, K_GETPID, 0), getpid());
	unsigned short bad[3] = { 1, 32768, 2 };
	CHECK_EQ(k_semctl(id, 0, K_SETALL, (unsigned long)bad), -ERANGE);
	CHECK_EQ(val(id, 0), 0);
	CHECK_EQ(k_semctl(id, 0, K_SETALL, 16), -EFAULT);
	unsigned short got[3];
	CHECK_EQ(k_semctl(id, 0, K_GETALL, (unsigned long)got), 0);
	CHECK(got[0] == 0 && got[1] == 32767 && got[2] == 0);
	CHECK_EQ(k_semctl(id, 0, 25, 0), -EINVAL);
	CHECK_EQ(k_ipc(SEMCTL, id, 0, K_GETVAL, NULL, 0), -EINVAL);
	CHECK_EQ(k_ipc(SEMCTL, id, 0, K_GETVAL, (void*)4, 0), -EFAULT);
	/* Operation arrays. */
	struct k_sembuf op = { 0, 1, 0 };
	CHECK_EQ(k_semop(id, &op, 0), -EINVAL);
	struct k_sembuf many[33] = { { 0 } };
	CHECK_EQ(k_semop(id, many, 33), -E2BIG);
	struct k_sembuf far = { 3, 1, 0 };
	CHECK_EQ(k_semop(id, &far, 1), -EFBIG);
	CHECK_EQ(k_semop(id, (void*)8, 1), -EFAULT);
	CHECK_EQ(k_semctl(id, 0, K_IPC_RMID, 0), 0);
	CHECK_EQ(k_semop(id, &op, 1), -EINVAL);
}

static void test_all_or_nothing(void)
{
	long id = k_semget(0, 2, 0600);
	unsigned short start[2] = { 0, 5 };
	setall(id, start);
	/* {0: -1, 1: +1} on {0, 5}: would block; nothing changes. */
	struct k_sembuf ops[2] = { { 0, -1, K_IPC_NOWAIT }, { 1, 1, 0 } };
	struct k_sembuf ops_rev[2] = { { 1, 1, 0 }, { 0, -1, K_IPC_NOWAIT } };
	CHECK_EQ(k_semop(id, ops, 2), -EAGAIN);
	CHECK_EQ(k_semop(id, ops_rev, 2), -EAGAIN);
	CHECK_EQ(val(id, 0), 0);
	CHECK_EQ(val(id, 1), 5);
	/* 32768 is out of range: the earlier operation of the call is taken back. */
	struct k_sembuf range[2] = { { 0, 3, 0 }, { 1, 32763, 0 } };
	CHECK_EQ(k_semop(id, range, 2), -ERANGE);
	CHECK_EQ(val(id, 0), 0);
	CHECK_EQ(val(id, 1), 5);
	/* Without IPC_NOWAIT the caller sleeps; raising sem 0 completes both changes together. */
	pid_t c = fork();
	if (c == 0) {
		struct k_sembuf w[2] = { { 0, -1, 0 }, { 1, 1, 0 } };
		long r = k_semop(id, w, 2);
		_exit(r < 0 ? (int)-r : 0);
	}
	wait_sleeping(c);
	CHECK_EQ(k_semctl(id, 0, K_GETNCNT, 0), 1);
	CHECK_EQ(k_semctl(id, 1, K_GETNCNT, 0), 0);
	CHECK_EQ(val(id, 1), 5);
	struct k_sembuf up = { 0, 1, 0 };
	CHECK_EQ(k_semop(id, &up, 1), 0);
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(val(id, 0), 0);
	CHECK_EQ(val(id, 1), 6);
	CHECK_EQ(k_semctl(id, 1, K_GETPID, 0), c);
	CHECK_EQ(k_semctl(id, 0, K_IPC_RMID, 0), 0);
}

static void test_counts_and_order(void)
{
	long id = k_semget(0, 1, 0600);
	/* GETNCNT counts each negative operation of a sleeper, not IPC_NOWAIT ones. */
	pid_t a = fork();
	if (a == 0) {
		struct k_sembuf w[2] = { { 0, -1, 0 }, { 0, -1, 0 } };
		long r = k_semop(id, w, 2);
		_exit(r < 0 ? (int)-r : 0);
	}
	wait_sleeping(a);
	CHECK_EQ(k_semctl(id, 0, K_GETNCNT, 0), 2);
	CHECK_EQ(k_semctl(id, 0, K_GETZCNT, 0), 0);
	/* A wait-for-zero caller queued after it is checked first (it sits at
	 * the head): raising to 2 completes the decrementer, after which the
	 * zero-waiter sees 0. */
	pid_t z;
	CHECK_EQ(k_semctl(id, 0, K_SETVAL, 1), 0);
	z = fork();
	if (z == 0) {
		struct k_sembuf w = { 0, 0, 0 };
		long r = k_semop(id, &w, 1);
		_exit(r < 0 ? (int)-r : 0);
	}
	wait_sleeping(z);
	CHECK_EQ(k_semctl(id, 0, K_GETZCNT, 0), 1);
	struct k_sembuf up = { 0, 1, 0 };
	CHECK_EQ(k_semop(id, &up, 1), 0);   /* 2: the decrementer takes both */
	CHECK_EQ(child_status(a), 0);
	CHECK_EQ(child_status(z), 0);
	CHECK_EQ(val(id, 0), 0);

	/* A timed wait that runs out gives -EAGAIN; malformed times -EINVAL. */
	struct k_sembuf dn = { 0, -1, 0 };
	struct timespec ts = { 0, 20 * 1000 * 1000 };
	CHECK_EQ(k_semtimedop(id, &dn, 1, &ts), -EAGAIN);
	struct timespec bad = { 0, 1000000000 };
	CHECK_EQ(k_semtimedop(id, &dn, 1, &bad), -EINVAL);
	struct timespec neg = { -1, 0 };
	CHECK_EQ(k_semtimedop(id, &dn, 1, &neg), -EINVAL);

	/* Removal wakes a sleeper with -EIDRM. */
	pid_t s = fork();
	if (s == 0) {
		long r = k_semop(id, &dn, 1);
		_exit(r < 0 ? (int)-r : 0);
	}
	wait_sleeping(s);
	CHECK_EQ(k_semctl(id, 0, K_IPC_RMID, 0), 0);
	CHECK_EQ(child_status(s), EIDRM);
	/* The old id: -EINVAL while the slot is empty, -EIDRM once it holds a new set. */
	CHECK_EQ(k_semop(id, &up, 1), -EINVAL);
	long again = k_semget(0, 1, 0600);
	CHECK((again & 32767) == (id & 32767) && again != id);
	CHECK_EQ(k_semop(id, &up, 1), -EIDRM);
	CHECK_EQ(k_semctl(again, 0, K_IPC_RMID, 0), 0);
}

/* A child that applies ops with their undo entries, then holds until the
 * parent closes the returned pipe end, so the parent can move the values
 * while the adjustments are pending.  Its exit status is 0 on success. */
static pid_t undo_holder(long id, struct k_sembuf* ops, int n, int* release)
{
	int pipefd[2];
	CHECK_EQ(pipe(pipefd), 0);
	pid_t c = fork();
	if (c == 0) {
		char x;
		long r = k_semop(id, ops, n);
		close(pipefd[1]);
		(void)!read(pipefd[0], &x, 1);
		_exit(r ? 1 : 0);
	}
	close(pipefd[0]);
	*release = pipefd[1];
	return c;
}

static void test_undo(void)
{
	long id = k_semget(0, 3, 0600);
	unsigned short v[3] = { 5, 1, 32760 };
	setall(id, v);
	pid_t c = fork();
	if (c == 0) {
		struct k_sembuf ops[3] = { { 0, -1, K_SEM_UNDO }, { 1, 1, K_SEM_UNDO }, { 2, -10, K_SEM_UNDO } };
		_exit(k_semop(id, ops, 3) ? 1 : 0);
	}
	CHECK_EQ(child_status(c), 0);
	/* Taken back at exit: 5-1+1 = 5; sem 1: 2-1 = 1; sem 2 back to 32760. */
	CHECK_EQ(val(id, 0), 5);
	CHECK_EQ(val(id, 1), 1);
	CHECK_EQ(val(id, 2), 32760);
	CHECK_EQ(k_semctl(id, 0, K_GETPID, 0), c);

	/* Clamping: +1 with undo from 1, then someone else takes it to 0; the
	 * exit's 0 - 1 stays 0.  A sum above 32767 stays 32767. */
	int release;
	{
		struct k_sembuf ops[2] = { { 1, 1, K_SEM_UNDO }, { 2, -7, K_SEM_UNDO } };
		c = undo_holder(id, ops, 2, &release);
	}
	while (val(id, 1) != 2)
		sched_yield();
	CHECK_EQ(k_semctl(id, 1, K_SETVAL, 0) == 0 ? 0 : 1, 0);
	/* SETVAL cleared sem 1's adjustment: set sem 1 by operations instead. */
	close(release);
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(val(id, 1), 0);   /* adjustment cleared by SETVAL: nothing given back */
	CHECK_EQ(val(id, 2), 32760);

	{
		struct k_sembuf ops[2] = { { 1, 1, K_SEM_UNDO }, { 2, -7, K_SEM_UNDO } };
		c = undo_holder(id, ops, 2, &release);
	}
	while (val(id, 1) != 1)
		sched_yield();
	/* Another process's decrement to 0 and an increment to the top. */
	struct k_sembuf take[2] = { { 1, -1, 0 }, { 2, 14, 0 } };
	CHECK_EQ(k_semop(id, take, 2), 0);
	CHECK_EQ(val(id, 2), 32767);
	close(release);
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(val(id, 1), 0);       /* 0 - 1 clamped */
	CHECK_EQ(val(id, 2), 32767);   /* 32767 + 7 clamped */

	/* SETALL clears every adjustment of the set. */
	{
		struct k_sembuf ops[1] = { { 0, -2, K_SEM_UNDO } };
		c = undo_holder(id, ops, 1, &release);
	}
	while (val(id, 0) != 3)
		sched_yield();
	unsigned short w[3] = { 10, 10, 10 };
	setall(id, w);
	close(release);
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(val(id, 0), 10);

	/* An adjustment beyond -32768..32767 is -ERANGE. */
	unsigned short hi[3] = { 32767, 0, 0 };
	setall(id, hi);
	c = fork();
	if (c == 0) {
		struct k_sembuf d1 = { 0, -32767, K_SEM_UNDO };
		struct k_sembuf u1 = { 0, 32767, 0 };
		struct k_sembuf d2 = { 0, -2, K_SEM_UNDO };
		if (k_semop(id, &d1, 1) || k_semop(id, &u1, 1))
			_exit(1);
		long r = k_semop(id, &d2, 1);
		_exit(r == -ERANGE ? 0 : 2);
	}
	CHECK_EQ(child_status(c), 0);

	/* Removal drops every process's entries: exits after it change nothing. */
	{
		struct k_sembuf ops[1] = { { 1, 1, K_SEM_UNDO } };
		c = undo_holder(id, ops, 1, &release);
	}
	while (val(id, 1) != 1)
		sched_yield();
	CHECK_EQ(k_semctl(id, 0, K_IPC_RMID, 0), 0);
	close(release);
	CHECK_EQ(child_status(c), 0);

	/* CLONE_SYSVSEM shares the undo list: the adjustments apply when the
	 * last sharer exits, not when a thread-like child does. */
	id = k_semget(0, 1, 0600);
	CHECK_EQ(k_semctl(id, 0, K_SETVAL, 3), 0);
	c = fork();
	if (c == 0) {
		struct k_sembuf d = { 0, -1, K_SEM_UNDO };
		if (k_semop(id, &d, 1))
			_exit(1);
		/* A child sharing the list exits first: nothing is given back yet. */
		long pid = syscall(SYS_clone, SIGCHLD | 0x40000, 0, 0, 0, 0);
		if (pid == 0)
			_exit(0);
		int st;
		waitpid((pid_t)pid, &st, 0);
		_exit(val(id, 0) == 2 ? 0 : 2);
	}
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(val(id, 0), 3);
	CHECK_EQ(k_semctl(id, 0, K_IPC_RMID, 0), 0);
}

static void test_proc_view(void)
{
	long id = k_semget(0x6b6b, 7, K_IPC_CREAT | 0604);
	static char buf[4096];
	CHECK(slurp("/proc/sysvipc/sem", buf, sizeof(buf)) > 0);
	const char* header = "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n";
	CHECK(!strncmp(buf, header, strlen(header)));
	char want[128];
	snprintf(want, sizeof(want), "%10d %10ld  %4o %10lu %5u %5u %5u %5u %10lu ", 0x6b6b, id, 0604, 7ul, 0, 0, 0, 0,
		0ul);
	CHECK(strstr(buf, want) != NULL);
	if (!strstr(buf, want))
		printf("view:\n%swanted:\n%s\n", buf, want);
	CHECK_EQ(k_semctl(id, 0, K_IPC_RMID, 0), 0);
	CHECK(slurp("/proc/sysvipc/sem", buf, sizeof(buf)) > 0 && !strcmp(buf, header));
}

int main(void)
{
	mount_proc();
	test_basics();
	test_all_or_nothing();
	test_counts_and_order();
	test_undo();
	test_proc_view();
	printf("l_sysv_sem: %d failed\n", failures);
	return failures ? 1 : 0;
}
