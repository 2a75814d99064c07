/* exec in a multi-threaded process: whichever thread execs, the new
 * program runs as the only thread with the old leader's pid as both its
 * tid and process id, keeps the process group and session and parent, and
 * the parent's wait reports that pid once, with no leftover zombie. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static char pid_arg[16], ppid_arg[16];

static int do_exec(void* arg)
{
	(void)arg;
	execl("/tests/l_dethread", "l_dethread", "--after", pid_arg, ppid_arg, (char*)0);
	syscall(SYS_exit_group, 90);
	return 0;
}

static int spin(void* arg)
{
	(void)arg;
	for (;;)
		syscall(SYS_sched_yield);
	return 0;
}

/* The new program: every check failing adds a bit to the exit status. */
static int after_exec(char** argv)
{
	long pid = atol(argv[2]), ppid = atol(argv[3]);
	int bad = 0;
	bad |= (syscall(SYS_gettid) != pid) << 0;
	bad |= (getpid() != pid) << 1;
	bad |= (getppid() != ppid) << 2;
	bad |= (getpgrp() != pid) << 3;
	bad |= (getsid(0) != pid) << 4;
	return bad;
}

int main(int argc, char** argv)
{
	if (argc > 3 && !strcmp(argv[1], "--after"))
		return after_exec(argv);
	setvbuf(stdout, 0, _IONBF, 0);
	static char stacks[2][16384] __attribute__((aligned(16)));
	const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
	/* Who execs: 0 the leader (another thread spins), 1 a thread while the
	 * leader spins, 2 a thread while the leader and a third thread spin. */
	for (int mode = 0; mode < 3; mode++) {
		pid_t pid = fork();
		if (pid == 0) {
			setsid();
			snprintf(pid_arg, sizeof(pid_arg), "%d", getpid());
			snprintf(ppid_arg, sizeof(ppid_arg), "%d", getppid());
			if (clone(mode == 0 ? spin : do_exec, stacks[0] + sizeof(stacks[0]), flags, 0) < 0)
				_exit(91);
			if (mode == 2 && clone(spin, stacks[1] + sizeof(stacks[1]), flags, 0) < 0)
				_exit(92);
			if (mode == 0)
				do_exec(0);
			spin(0);
		}
		int st = -1;
		CHECK(waitpid(pid, &st, 0) == pid);
		if (!WIFEXITED(st) || WEXITSTATUS(st))
			printf("mode %d: status %#x\n", mode, st);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		errno = 0;
		CHECK(waitpid(-1, &st, WNOHANG | __WALL) == -1 && errno == ECHILD);
	}
	printf("l_dethread: %d failures\n", failures);
	return failures != 0;
}
