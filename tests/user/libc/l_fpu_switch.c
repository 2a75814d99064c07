/* Forked processes that use the FPU at the same time keep their own
 * registers across task switches: each sets its own control word and
 * stack top, yields many times, and checks both.  (The switch once
 * tested the incoming task's live bit instead of the outgoing one's, so
 * a process's registers were dropped or saved into the wrong moment.) */
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { PROCS = 4, ROUNDS = 400 };

static int child(int i)
{
	static const unsigned short cws[PROCS] = { 0x027f, 0x037f, 0x067f, 0x0a7f };
	unsigned short cw = cws[i], got = 0;
	int value = 1000 + i, out = 0;
	__asm__ volatile("fninit; fldcw %0; fildl %1" : : "m"(cw), "m"(value));
	for (int r = 0; r < ROUNDS; r++) {
		if (r % 3)
			syscall(SYS_sched_yield);
		else
			for (volatile int k = 0; k < 500; k++) {}
		__asm__ volatile("fnstcw %0; fistl %1" : "=m"(got), "=m"(out));
		if (got != cw || out != value)
			return 1;
	}
	return 0;
}

int main(void)
{
	setvbuf(stdout, 0, _IONBF, 0);
	/* The parent has an FPU state too, which the children start from. */
	unsigned short c0 = 0x037f;
	__asm__ volatile("fninit; fldcw %0" : : "m"(c0));
	pid_t pids[PROCS];
	for (int i = 0; i < PROCS; i++) {
		pids[i] = fork();
		if (pids[i] == 0)
			_exit(child(i));
	}
	int failures = 0;
	for (int i = 0; i < PROCS; i++) {
		int st = -1;
		if (waitpid(pids[i], &st, 0) != pids[i] || !WIFEXITED(st) || WEXITSTATUS(st)) {
			printf("l_fpu_switch: child %d lost its FPU state (status %#x)\n", i, st);
			failures++;
		}
	}
	printf("l_fpu_switch: %d failures\n", failures);
	return failures != 0;
}
