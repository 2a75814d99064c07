/* Sleeps interrupted by signals: a handled signal ends nanosleep with
 * EINTR and the time left; a stop and continue restarts nanosleep and
 * poll through the restart block without moving their deadlines. */
#include "zrt.h"

enum { NR_rt_sigaction = 174, NR_poll = 168, NR_setitimer = 104 };
enum { SIGALRM = 14, SIGSTOP = 19, SIGCONT = 18, SA_RESTORER = 0x04000000, SA_SIGINFO = 4, POLLIN = 1 };

struct timespec { long tv_sec, tv_nsec; };
struct timeval { long tv_sec, tv_usec; };
struct itimerval { struct timeval it_interval, it_value; };
struct kact { void (*handler)(int); unsigned long flags; void (*restorer)(void); unsigned long mask[2]; };
struct pollfd { int fd; short events, revents; };

void z_sigreturn_stub(void);
__asm__(".text\n.globl z_sigreturn_stub\nz_sigreturn_stub:\n\tmovl $173, %eax\n\tint $0x80\n");

static volatile int alarms;
static void on_alarm(int sig) { (void)sig; alarms++; }

static long long mono_ns(void)
{
	struct timespec ts;
	SYS2(NR_clock_gettime, 1, &ts);
	return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

static void test_handled_signal_ends_sleep(void)
{
	/* A real-time frame, so that the stub returns through rt_sigreturn. */
	struct kact act = { on_alarm, SA_RESTORER | SA_SIGINFO, z_sigreturn_stub, { 0, 0 } };
	CHECK_EQ(SYS4(NR_rt_sigaction, SIGALRM, &act, 0, 8), 0);
	struct itimerval it = { { 0, 0 }, { 0, 20000 } };
	CHECK_EQ(SYS3(NR_setitimer, 0, &it, 0), 0);
	struct timespec req = { 0, 300000000 }, rem = { 0, 0 };
	CHECK_EQ(SYS2(NR_nanosleep, &req, &rem), -EINTR);
	CHECK_EQ(alarms, 1);
	CHECK(rem.tv_sec == 0 && rem.tv_nsec > 0 && rem.tv_nsec < 300000000);
}

/* The child stops and continues its parent while the parent sleeps. */
static long stop_and_continue_parent(void)
{
	long parent = z_getpid();
	long c = z_fork();
	if (c == 0) {
		struct timespec t = { 0, 20000000 };
		SYS2(NR_nanosleep, &t, 0);
		z_kill(parent, SIGSTOP);
		SYS2(NR_nanosleep, &t, 0);
		z_kill(parent, SIGCONT);
		z_exit(0);
	}
	return c;
}

static void test_stop_restarts_sleeps(void)
{
	long c = stop_and_continue_parent();
	long long a = mono_ns();
	struct timespec req = { 0, 150000000 };
	CHECK_EQ(SYS2(NR_nanosleep, &req, 0), 0);
	long long took = mono_ns() - a;
	CHECK(took >= 150000000);
	int st;
	CHECK_EQ(z_wait4(c, &st, 0, 0), c);

	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	c = stop_and_continue_parent();
	a = mono_ns();
	struct pollfd p = { fds[0], POLLIN, 0 };
	CHECK_EQ(SYS3(NR_poll, &p, 1, 150), 0);
	took = mono_ns() - a;
	CHECK(took >= 150000000);
	CHECK_EQ(z_wait4(c, &st, 0, 0), c);
	z_close(fds[0]);
	z_close(fds[1]);
}

int main(int argc, char** argv, char** envp)
{
	(void)argc, (void)argv, (void)envp;
	test_handled_signal_ends_sleep();
	test_stop_restarts_sleeps();
	z_test_done();
}
