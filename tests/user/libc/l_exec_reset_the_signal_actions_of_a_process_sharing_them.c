/* exec reset the signal actions of a process sharing them: a child made
 * by clone with CLONE_VM | CLONE_SIGHAND (a process of its own, not a
 * thread) shares its parent's table of actions; when it exec'd, the new
 * program's reset of its caught signals to the default went through the
 * shared table and took the parent's handlers away.  The exec must give
 * the child a private copy first: after the child's exec the parent keeps
 * its handler (and a raised signal reaches it), while the new program sees
 * caught signals at the default and ignored ones still ignored. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define SELF "/tests/l_exec_reset_the_signal_actions_of_a_process_sharing_them"

static volatile sig_atomic_t handled;

static void on_usr1(int sig)
{
	(void)sig;
	handled++;
}

static int after_exec(void)
{
	struct sigaction sa;
	int bad = 0;
	if (sigaction(SIGUSR1, NULL, &sa) != 0 || sa.sa_handler != SIG_DFL)
		bad |= 1;
	if (sigaction(SIGUSR2, NULL, &sa) != 0 || sa.sa_handler != SIG_IGN)
		bad |= 2;
	return bad;
}

static int do_exec(void* arg)
{
	(void)arg;
	execl(SELF, "l_exec_reset_the_signal_actions_of_a_process_sharing_them", "--after", (char*)0);
	_exit(90);
}

/* The parent's side, in a process of its own: a lost handler would kill it. */
static int parent_side(void)
{
	static char stack[16384] __attribute__((aligned(16)));
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	if (sigaction(SIGUSR1, &sa, NULL) != 0)
		return 10;
	signal(SIGUSR2, SIG_IGN);
	pid_t pid = clone(do_exec, stack + sizeof(stack), CLONE_VM | CLONE_SIGHAND | SIGCHLD, NULL);
	if (pid < 0)
		return 11;
	int st;
	if (waitpid(pid, &st, 0) != pid)
		return 12;
	int bad = 0;
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
		printf("FAIL: the new program's checks: status %#x\n", st);
		bad |= 1;
	}
	if (sigaction(SIGUSR1, NULL, &sa) != 0 || sa.sa_handler != on_usr1) {
		printf("FAIL: the parent's SIGUSR1 handler is gone after the child's exec\n");
		bad |= 2;
		return bad;
	}
	raise(SIGUSR1);
	if (handled != 1) {
		printf("FAIL: the parent's handler did not run\n");
		bad |= 4;
	}
	return bad;
}

int main(int argc, char** argv)
{
	if (argc > 1 && !strcmp(argv[1], "--after"))
		return after_exec();
	setvbuf(stdout, 0, _IONBF, 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(parent_side());
	int st;
	if (waitpid(pid, &st, 0) != pid) {
		perror("waitpid");
		return 1;
	}
	int failed = !WIFEXITED(st) || WEXITSTATUS(st) != 0;
	if (failed)
		printf("FAIL: the parent's side: status %#x\n", st);
	printf("%s\n", failed ? "FAILED" : "passed");
	return failed;
}
