/* fork, exit codes and the wait calls: wait4, waitpid, waitid, WNOHANG,
 * WNOWAIT, ECHILD; copy-on-write isolation of data, heap-less globals
 * and the stack after fork. */
#include "zrt.h"

static int global_word = 41;
static char global_page[8192];

struct siginfo_child {
	int signo, err, code, pid, uid, status;
	int pad[26];
};

static void exit_codes_reported(void)
{
	static const int codes[] = { 0, 1, 7, 255, 256 + 3 };
	for (unsigned i = 0; i < sizeof(codes) / sizeof(codes[0]); i++) {
		long pid = z_fork();
		if (pid == 0)
			z_exit(codes[i]);
		CHECK(pid > 0);
		int st = -1;
		CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
		CHECK_EQ(st, (codes[i] & 0xff) << 8);
	}
}

static void no_children_is_echild(void)
{
	int st;
	CHECK_EQ(z_wait4(-1, &st, 0, 0), -ECHILD);
	CHECK_EQ(z_wait4(-1, &st, WNOHANG, 0), -ECHILD);
	CHECK_EQ(z_waitpid(12345, &st, 0), -ECHILD);
}

static void wnohang_with_running_child(void)
{
	int fds[2];
	int have_pipe = z_pipe(fds) == 0;
	long pid = z_fork();
	if (pid == 0) {
		if (have_pipe) {
			char c;
			z_read(fds[0], &c, 1);   /* wait for the parent's word */
		} else {
			for (int i = 0; i < 200; i++)
				z_sched_yield();
		}
		z_exit(5);
	}
	int st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, WNOHANG, 0), 0);
	if (have_pipe) {
		z_write(fds[1], "x", 1);
		z_close(fds[0]);
		z_close(fds[1]);
	}
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 5 << 8);
}

static void waitid_fills_info_and_wnowait_keeps_zombie(void)
{
	long pid = z_fork();
	if (pid == 0)
		z_exit(9);
	struct siginfo_child si;
	memset(&si, 0x55, sizeof(si));
	CHECK_EQ(z_waitid(P_PID, (int)pid, &si, WEXITED | WNOWAIT), 0);
	CHECK_EQ(si.signo, SIGCHLD);
	CHECK_EQ(si.code, 1);   /* exited */
	CHECK_EQ(si.pid, pid);
	CHECK_EQ(si.status, 9);
	/* Still there: a second waitid reaps it. */
	memset(&si, 0, sizeof(si));
	CHECK_EQ(z_waitid(P_PID, (int)pid, &si, WEXITED), 0);
	CHECK_EQ(si.pid, pid);
	CHECK_EQ(si.status, 9);
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), -ECHILD);
	/* Bad arguments. */
	CHECK_EQ(z_waitid(P_PID, (int)pid, &si, 0), -EINVAL);
	CHECK_EQ(z_waitid(7, 0, &si, WEXITED), -EINVAL);
	CHECK_EQ(z_waitid(P_PID, 0, &si, WEXITED), -EINVAL);
	CHECK_EQ(z_wait4(-1, &st, 0x100, 0), -EINVAL);
	/* WNOHANG without a report zeroes the record. */
	long p2 = z_fork();
	if (p2 == 0) {
		for (int i = 0; i < 100; i++)
			z_sched_yield();
		z_exit(0);
	}
	memset(&si, 0x55, sizeof(si));
	long r = z_waitid(P_PID, (int)p2, &si, WEXITED | WNOHANG);
	CHECK(r == 0);
	CHECK(si.pid == 0 || si.pid == p2);
	if (si.pid == 0) {
		CHECK_EQ(si.signo, 0);
		CHECK_EQ(si.status, 0);
		CHECK_EQ(z_waitpid((pid_t)p2, &st, 0), p2);   /* it was still running */
	}
}

static char** saved_argv;

static void copy_on_write_isolates(void)
{
	/* The argument strings sit on the stack pages the kernel filled at exec. */
	char first = saved_argv[0][0];
	int local = 1000;
	global_page[4096] = 'p';
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	long pid = z_fork();
	if (pid == 0) {
		global_word = 99;
		local = 2000;
		global_page[4096] = 'c';
		saved_argv[0][0] = 'Q';
		/* The child sees its own writes. */
		char ok = global_word == 99 && local == 2000 && global_page[4096] == 'c';
		z_write(fds[1], &ok, 1);
		z_exit(0);
	}
	char ok = 0;
	CHECK_EQ(z_read(fds[0], &ok, 1), 1);
	CHECK(ok);
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(global_word, 41);
	CHECK_EQ(local, 1000);
	CHECK_EQ(global_page[4096], 'p');
	CHECK_EQ(saved_argv[0][0], first);
	z_close(fds[0]);
	z_close(fds[1]);
}

static long spinning_child(void)
{
	long pid = z_fork();
	if (pid == 0)
		for (;;)
			z_sched_yield();
	return pid;
}

/* Deaths by signal, a stop reported once, a continue, through wait4 and waitid. */
static void signals_reported_by_wait(void)
{
	static const int sigs[] = { SIGKILL, SIGTERM, 10 /* SIGUSR1 */ };
	for (unsigned i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
		long pid = spinning_child();
		CHECK_EQ(z_kill((pid_t)pid, sigs[i]), 0);
		int st = -1;
		CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
		CHECK_EQ(st, sigs[i]);
	}
	long pid = spinning_child();
	CHECK_EQ(z_kill((pid_t)pid, 19 /* SIGSTOP */), 0);
	int st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, WUNTRACED, 0), pid);
	CHECK_EQ(st, (19 << 8) | 0x7f);
	/* Reported once. */
	CHECK_EQ(z_wait4((pid_t)pid, &st, WUNTRACED | WNOHANG, 0), 0);
	CHECK_EQ(z_kill((pid_t)pid, 18 /* SIGCONT */), 0);
	st = -1;
	CHECK_EQ(z_wait4((pid_t)pid, &st, WCONTINUED, 0), pid);
	CHECK_EQ(st, 0xffff);
	CHECK_EQ(z_kill((pid_t)pid, SIGKILL), 0);
	struct siginfo_child si;
	memset(&si, 0, sizeof(si));
	CHECK_EQ(z_waitid(P_PID, (int)pid, &si, WEXITED), 0);
	CHECK_EQ(si.code, 2);   /* killed */
	CHECK_EQ(si.status, SIGKILL);
}

/* A parent that ignores SIGCHLD has its children released at exit: wait
 * finds nothing. */
static void ignored_sigchld_autoreaps(void)
{
	struct { unsigned long handler, flags, restorer; uint32_t mask[2]; } act = { 1, 0, 0, { 0, 0 } }, old;
	CHECK_EQ(SYS4(174, SIGCHLD, &act, &old, 8), 0);
	long pid = z_fork();
	if (pid == 0)
		z_exit(1);
	int st;
	/* wait sleeps until the child is gone, then reports no child. */
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), -ECHILD);
	CHECK_EQ(SYS4(174, SIGCHLD, &old, 0, 8), 0);
}

static void many_children_any_order(void)
{
	enum { N = 12 };
	long pids[N];
	for (int i = 0; i < N; i++) {
		pids[i] = z_fork();
		if (pids[i] == 0)
			z_exit(10 + i);
	}
	int seen = 0;
	for (int i = 0; i < N; i++) {
		int st;
		long r = z_wait4(-1, &st, 0, 0);
		for (int j = 0; j < N; j++)
			if (r == pids[j] && st == (10 + j) << 8)
				seen |= 1 << j;
	}
	CHECK_EQ(seen, (1 << N) - 1);
	int st;
	CHECK_EQ(z_wait4(-1, &st, 0, 0), -ECHILD);
}

int main(int argc, char** argv, char** envp)
{
	saved_argv = argv;
	exit_codes_reported();
	no_children_is_echild();
	wnohang_with_running_child();
	waitid_fills_info_and_wnowait_keeps_zombie();
	copy_on_write_isolates();
	many_children_any_order();
	signals_reported_by_wait();
	ignored_sigchld_autoreaps();
	z_test_done();
}
