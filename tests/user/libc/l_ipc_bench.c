/* Ping-pong between two processes through System V message queues,
 * POSIX message queues and System V semaphores: 64-byte messages (or one
 * semaphore step) each way per round trip.  Booted under -icount
 * shift=0, where guest time counts instructions, the figures are round
 * trips per guest second; printed, never asserted. */
#include "ipc_probe.h"

static double now(void)
{
	struct timespec ts;
	syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void report(const char* what, int n, double t0)
{
	double dt = now() - t0;
	printf("bench: %s: %d round trips in %.3f guest s, %.0f per guest second\n", what, n, dt, dt > 0 ? n / dt : 0.0);
}

static int sysv_msg(int n)
{
	long q = k_msgget(0, 0600);
	static struct kmsg m;
	pid_t c = fork();
	if (c == 0) {
		for (int i = 0; i < n; i++) {
			if (k_msgrcv(q, &m, 64, 1, 0) != 64)
				_exit(1);
			m.type = 2;
			if (k_msgsnd(q, &m, 64, 0))
				_exit(2);
		}
		_exit(0);
	}
	double t0 = now();
	for (int i = 0; i < n; i++) {
		m.type = 1;
		if (k_msgsnd(q, &m, 64, 0) || k_msgrcv(q, &m, 64, 2, 0) != 64)
			return 1;
	}
	report("System V messages, 64 bytes", n, t0);
	int st = child_status(c);
	k_msgctl(q, K_IPC_RMID, NULL);
	return st;
}

static int posix_mq(int n)
{
	long a = syscall(277, "ping", O_CREAT | O_RDWR, 0600, NULL), b = syscall(277, "pong", O_CREAT | O_RDWR, 0600, NULL);
	static char buf[8192];
	if (a < 0 || b < 0)
		return 1;
	pid_t c = fork();
	if (c == 0) {
		for (int i = 0; i < n; i++)
			if (syscall(280, a, buf, 8192, NULL, NULL) != 64 || syscall(279, b, buf, 64, 0, NULL))
				_exit(1);
		_exit(0);
	}
	double t0 = now();
	for (int i = 0; i < n; i++)
		if (syscall(279, a, buf, 64, 0, NULL) || syscall(280, b, buf, 8192, NULL, NULL) != 64)
			return 1;
	report("POSIX messages, 64 bytes", n, t0);
	int st = child_status(c);
	syscall(278, "ping");
	syscall(278, "pong");
	return st;
}

static int sysv_sem(int n)
{
	long s = k_semget(0, 2, 0600);
	pid_t c = fork();
	if (c == 0) {
		struct k_sembuf down = { 0, -1, 0 }, up = { 1, 1, 0 };
		for (int i = 0; i < n; i++)
			if (k_semop(s, &down, 1) || k_semop(s, &up, 1))
				_exit(1);
		_exit(0);
	}
	struct k_sembuf up = { 0, 1, 0 }, down = { 1, -1, 0 };
	double t0 = now();
	for (int i = 0; i < n; i++)
		if (k_semop(s, &up, 1) || k_semop(s, &down, 1))
			return 1;
	report("System V semaphores", n, t0);
	int st = child_status(c);
	k_semctl(s, 0, K_IPC_RMID, 0);
	return st;
}

int main(int argc, char** argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 2000;
	int bad = sysv_msg(n) | posix_mq(n) | sysv_sem(n);
	printf("l_ipc_bench: %s\n", bad ? "failed" : "done");
	return bad;
}
