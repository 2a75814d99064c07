#define _GNU_SOURCE
/* A general-protection fault in user mode kills with SIGSEGV; when the
 * task has no handler for it, the kernel logs one line naming the task,
 * its instruction and stack pointers and the error code.  A task that
 * catches the signal is not reported. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#define EXPECT(c, ...) do { if (!(c)) { printf("FAIL %s:%d: ", __FILE__, __LINE__); printf(__VA_ARGS__); printf("\n"); failures++; } } while (0)

/* Vector 13's gate is the kernel's: the fault's error code is 13*8+2. */
extern char gp_insn[];
__asm__(".text\n.globl gp_insn\ngp_insn: int $13\n\thlt\n");

static void on_segv(int sig) { (void)sig; _exit(7); }

/* Runs the faulting instruction in a child, with or without a handler;
 * returns its pid after checking how it ended. */
static pid_t fault_in_child(int handled)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (handled)
			signal(SIGSEGV, on_segv);
		((void (*)(void))gp_insn)();
		_exit(1);
	}
	int status;
	EXPECT(waitpid(pid, &status, 0) == pid, "waitpid");
	if (handled)
		EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 7, "handled fault: status %#x", status);
	else
		EXPECT(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "unhandled fault: status %#x", status);
	return pid;
}

static char log[1 << 17];

/* The log line of pid, or NULL. */
static const char* report_of(pid_t pid)
{
	int n = klogctl(3, log, sizeof(log) - 1);
	if (n < 0)
		return NULL;
	log[n] = 0;
	char key[64];
	snprintf(key, sizeof(key), "l_gp_report[%d] general protection ", (int)pid);
	return strstr(log, key);
}

int main(void)
{
	pid_t quiet = fault_in_child(1);
	pid_t loud = fault_in_child(0);

	EXPECT(!report_of(quiet), "a fault caught by a handler was reported");
	const char* line = report_of(loud);
	EXPECT(line, "no general-protection report for pid %d", (int)loud);
	if (line) {
		unsigned long ip, sp, err;
		const char* p = strstr(line, " ip:");
		EXPECT(p && sscanf(p, " ip:%lx sp:%lx error:%lx", &ip, &sp, &err) == 3, "line: %.120s", line);
		if (p) {
			EXPECT(ip == (unsigned long)gp_insn, "ip %#lx, wanted %#lx", ip, (unsigned long)gp_insn);
			/* The child's stack is a copy of ours: its sp lies near our locals. */
			unsigned long here = (unsigned long)&ip;
			EXPECT(sp < here + 0x10000 && sp + 0x10000 > here, "sp %#lx is not the user stack (near %#lx)", sp, here);
			EXPECT(err == 13 * 8 + 2, "error %#lx", err);
		}
		const char* nl = strchr(line, '\n');
		const char* in = strstr(line, " in l_gp_report[");
		EXPECT(in && (!nl || in < nl), "no mapping named in: %.120s", line);
	}
	printf("l_gp_report: %d failures\n", failures);
	return failures ? 1 : 0;
}
