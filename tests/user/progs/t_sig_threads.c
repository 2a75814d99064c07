/* Signals to a process with several threads: a process-wide signal with a
 * handler runs once in some thread; a group stop holds every thread until
 * SIGCONT; a default-action SIGTERM ends the whole process at once. */
#include "zrt.h"

enum {
	CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800, CLONE_THREAD = 0x10000,
	NR_pause = 29, NR_rt_sigaction = 174, NR_tkill = 238,
	SA_SIGINFO = 4, SA_RESTORER = 0x04000000,
};
#define THREAD_FLAGS (CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD)

struct k_sigaction {
	void (*handler)(int, void*, void*);
	unsigned long flags;
	void (*restorer)(void);
	uint32_t mask[2];
};

void thr_restore_rt(void);
__asm__(".text\n"
	"thr_restore_rt:\n"
	"	movl $173, %eax\n"
	"	int $0x80\n");

static char stacks[3][8192] __attribute__((aligned(16)));
static volatile int handled, spins[3];

static void on_usr1(int sig, void* info, void* uc) { handled++; }

/* A thread that counts while it runs and otherwise waits for signals. */
static int spinner(void* arg)
{
	int k = (int)(long)arg;
	for (;;) {
		spins[k]++;
		z_sched_yield();
	}
	return 0;
}

/* The process under test: two more threads, then it waits for signals. */
static int child_main(void)
{
	for (long k = 0; k < 2; k++)
		if (z_clone(THREAD_FLAGS, stacks[k] + sizeof(stacks[k]), 0, 0, 0, spinner, (void*)k) < 0)
			return 1;
	for (;;) {
		spins[2]++;
		z_sched_yield();
	}
}

static void yield_n(int n)
{
	for (int i = 0; i < n; i++)
		z_sched_yield();
}

int main(int argc, char** argv, char** envp)
{
	/* The handler table is shared with the threads: one delivery. */
	struct k_sigaction ka = { on_usr1, SA_SIGINFO | SA_RESTORER, thr_restore_rt, { 0, 0 } };
	CHECK_EQ(SYS4(NR_rt_sigaction, SIGUSR1, &ka, 0, 8), 0);
	handled = 0;
	long t = z_clone(THREAD_FLAGS, stacks[2] + sizeof(stacks[2]), 0, 0, 0, spinner, (void*)2);
	CHECK(t > 0);
	long me = SYS1(NR_set_tid_address, 0);
	CHECK_EQ(z_kill((pid_t)me, SIGUSR1), 0);
	for (int i = 0; i < 200 && !handled; i++)
		z_sched_yield();
	yield_n(20);
	CHECK_EQ(handled, 1);

	/* A separate process with three threads. */
	long pid = z_fork();
	if (pid == 0)
		z_exit(child_main());
	yield_n(50);
	CHECK_EQ(z_kill((pid_t)pid, 19), 0);   /* SIGSTOP */
	int st = 0;
	CHECK_EQ(z_wait4((pid_t)pid, &st, WUNTRACED, 0), pid);
	CHECK_EQ(st, (19 << 8) | 0x7f);
	CHECK_EQ(z_kill((pid_t)pid, 18), 0);   /* SIGCONT */
	CHECK_EQ(z_wait4((pid_t)pid, &st, WCONTINUED, 0), pid);
	CHECK_EQ(st, 0xffff);
	yield_n(20);
	/* Default SIGTERM: every thread dies, the parent sees the signal. */
	CHECK_EQ(z_kill((pid_t)pid, SIGTERM), 0);
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(st & 0x7f, SIGTERM);
	CHECK_EQ(z_wait4(-1, &st, WNOHANG, 0), -ECHILD);
	z_test_done();   /* exit_group: the spinning thread ends too */
}
