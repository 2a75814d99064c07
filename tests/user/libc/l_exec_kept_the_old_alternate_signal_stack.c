/* exec kept the old program's alternate signal stack: the new program's
 * first signal with SA_ONSTACK was delivered onto an address of the old
 * image and the process died of SIGSEGV before its handler ran (Python's
 * faulthandler sets such a stack in every interpreter, so every Python
 * child that got a signal died).  The old program here sets a stack in a
 * mapping the new one does not have, blocks nothing and execs; the new
 * program must find no stack (address and size 0, SS_DISABLE) and its
 * SA_ONSTACK handler must run, on its own stack, for a raised signal and
 * for one sent by another process. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#define OLD_STACK ((void*)0x50000000)
#define OLD_SIZE (64 * 1024)
#define SELF "/tests/l_exec_kept_the_old_alternate_signal_stack"

static volatile sig_atomic_t handled;
static volatile unsigned long handler_sp;

static void on_usr1(int sig)
{
	char here;
	(void)sig;
	handler_sp = (unsigned long)&here;
	handled++;
}

/* The new program: each failed check sets a bit of the exit status. */
static int after_exec(void)
{
	int bad = 0;
	stack_t ss;
	/* The old stack's pages are not in the new image. */
	unsigned char vec;
	if (mincore(OLD_STACK, 4096, &vec) == 0 || errno != ENOMEM)
		bad |= 1 << 0;
	if (sigaltstack(NULL, &ss) != 0 || ss.ss_sp != NULL || ss.ss_size != 0 || !(ss.ss_flags & SS_DISABLE))
		bad |= 1 << 1;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sa.sa_flags = SA_ONSTACK;
	if (sigaction(SIGUSR1, &sa, NULL) != 0)
		bad |= 1 << 2;
	raise(SIGUSR1);
	if (handled != 1)
		bad |= 1 << 3;
	unsigned long old = (unsigned long)OLD_STACK;
	if (handler_sp - old < OLD_SIZE)
		bad |= 1 << 4;
	/* A signal from the parent, with the handler still SA_ONSTACK. */
	if (write(3, "r", 1) != 1)
		bad |= 1 << 5;
	for (int i = 0; i < 500 && handled < 2; i++)
		usleep(10000);
	if (handled != 2)
		bad |= 1 << 6;
	return bad;
}

int main(int argc, char** argv)
{
	if (argc > 1 && !strcmp(argv[1], "--after"))
		return after_exec();
	setvbuf(stdout, 0, _IONBF, 0);
	int p[2];
	if (pipe(p) != 0) {
		perror("pipe");
		return 1;
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		if (p[1] != 3) {
			dup2(p[1], 3);
			close(p[1]);
		}
		void* a = mmap(OLD_STACK, OLD_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		if (a != OLD_STACK)
			_exit(100);
		stack_t ss = { .ss_sp = a, .ss_flags = 0, .ss_size = OLD_SIZE };
		if (sigaltstack(&ss, NULL) != 0)
			_exit(101);
		execl(SELF, "l_exec_kept_the_old_alternate_signal_stack", "--after", (char*)0);
		_exit(102);
	}
	close(p[1]);
	char c;
	int failures = 0;
	if (read(p[0], &c, 1) != 1) {
		printf("FAIL: the new program never reached its second signal\n");
		failures++;
	} else {
		kill(pid, SIGUSR1);
	}
	int st;
	if (waitpid(pid, &st, 0) != pid) {
		perror("waitpid");
		return 1;
	}
	if (WIFSIGNALED(st)) {
		printf("FAIL: the new program died of signal %d\n", WTERMSIG(st));
		failures++;
	} else if (WEXITSTATUS(st) != 0) {
		printf("FAIL: the new program's checks: status %#x\n", WEXITSTATUS(st));
		failures++;
	}
	printf("%s\n", failures ? "FAILED" : "passed");
	return failures != 0;
}
