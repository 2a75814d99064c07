/* Signals from user space: SA_SIGINFO handlers and their records, masks
 * and pending sets, real-time queueing order, the alternate stack,
 * SA_RESTART against EINTR on a pipe read, sigsuspend, and kill of a
 * process group. */
#include "zrt.h"

/* Each test raises signals at this process or at forked children, then checks either what the
   record handler stored in seen or the status that wait4 returns. The tests run one after another
   in a single process and share seen, nseen, the signal mask and the handler table. A test that
   uses the handler therefore zeroes nseen before raising anything, and puts back the default
   action, and the old mask if it changed it, before the next one starts. */
enum {
	NR_pause = 29, NR_setpgid = 57, NR_getpgid = 132, NR_rt_sigaction = 174, NR_rt_sigprocmask = 175,
	NR_rt_sigpending = 176, NR_rt_sigqueueinfo = 178, NR_rt_sigsuspend = 179, NR_sigaltstack = 186,
	NR_tkill = 238,
};
enum { SIGUSR2 = 12, SIGRTMIN = 32 };
enum { SA_SIGINFO = 4, SA_RESTORER = 0x04000000, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000 };
enum { SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2 };
enum { SI_QUEUE = -1, SI_TKILL = -6 };

/* Passed to the kernel as is, so field order matters; the two mask words make up the 8 bytes given
   as the set size. */
struct k_sigaction {
	void (*handler)(int, void*, void*);
	unsigned long flags;
	void (*restorer)(void);
	uint32_t mask[2];
};

/* The padding brings the record to 32 ints, 128 bytes, the size the kernel copies for a siginfo. */
struct siginfo {
	int signo, err, code;
	int pid, uid, value;
	int pad[26];
};

struct stack_rec {
	void* sp;
	int flags;
	size_t size;
};

/* The handler returns here; rt_sigreturn restores the interrupted state. */
void sig_restore_rt(void);
/* Nothing follows the int because rt_sigreturn resumes the interrupted code instead of coming back
   here. */
__asm__(".text\n"
	"sig_restore_rt:\n"
	"	movl $173, %eax\n"
	"	int $0x80\n");

/* set_tid_address returns the caller's thread id, which equals the process id here since no test
   creates threads. */
static long self_pid(void) { return SYS1(NR_set_tid_address, 0); }

static long set_action(int sig, void (*h)(int, void*, void*), unsigned long flags, int mask_all)
{
	/* SA_SIGINFO is forced on because record dereferences its info argument, and because the
	   stub's rt_sigreturn expects the matching real-time frame. */
	struct k_sigaction ka = { h, flags | SA_SIGINFO | SA_RESTORER, sig_restore_rt, { 0, 0 } };
	/* With everything blocked during the handler, a second pending signal cannot interrupt the
	   first before it has recorded, so seen keeps the delivery order. */
	if (mask_all)
		ka.mask[0] = ka.mask[1] = 0xffffffffu;
	return SYS4(NR_rt_sigaction, sig, &ka, 0, 8);
}

static void set_default(int sig)
{
	struct k_sigaction ka = { 0, 0, 0, { 0, 0 } };
	SYS4(NR_rt_sigaction, sig, &ka, 0, 8);
}

static long mask_op(int how, uint32_t lo, uint32_t hi, uint32_t* old)
{
	uint32_t set[2] = { lo, hi };
	return SYS4(NR_rt_sigprocmask, how, set, old, 8);
}

/* Signals count from 1: signal 32 is bit 31 of word 0, signal 33 is bit 0 of word 1. This gives
   only the bit; add also picks the word. */
static uint32_t bit(int sig) { return 1u << ((sig - 1) % 32); }
static void add(uint32_t* set, int sig) { set[(sig - 1) / 32] |= bit(sig); }

/* What the handlers saw, in order. */
static struct { int sig, code, pid, value; void* sp; } seen[16];
/* Volatile because the handler changes it behind the back of the code that checks it. */
static volatile int nseen;

static void record(int sig, void* info, void* uc)
{
	struct siginfo* i = info;
	int local;
	if (nseen < 16) {
		seen[nseen].sig = sig;
		seen[nseen].code = i->code;
		seen[nseen].pid = i->pid;
		seen[nseen].value = i->value;
		/* The address of a local shows which stack the handler ran on. */
		seen[nseen].sp = &local;
	}
	/* Counts past the 16 slots too, so surplus deliveries still show up in the nseen checks. */
	nseen++;
	(void)uc;
}

static long queue_self(int sig, int value)
{
	struct siginfo i;
	memset(&i, 0, sizeof(i));
	i.signo = sig;
	i.code = SI_QUEUE;
	i.pid = (int)self_pid();
	i.value = value;
	return SYS3(NR_rt_sigqueueinfo, self_pid(), sig, &i);
}

static void siginfo_handler_sees_the_sender(void)
{
	nseen = 0;
	CHECK_EQ(set_action(SIGUSR1, record, 0, 0), 0);
	/* An unblocked signal sent to oneself is handled before the call returns to user code, so
	   nseen can be checked without waiting. */
	CHECK_EQ(SYS2(NR_tkill, self_pid(), SIGUSR1), 0);
	CHECK_EQ(nseen, 1);
	CHECK_EQ(seen[0].sig, SIGUSR1);
	CHECK_EQ(seen[0].code, SI_TKILL);
	CHECK_EQ(seen[0].pid, self_pid());
	/* A record that poses as the kernel is refused. */
	struct siginfo i;
	memset(&i, 0, sizeof(i));
	i.code = 0;
	CHECK_EQ(SYS3(NR_rt_sigqueueinfo, self_pid(), SIGUSR1, &i), -EPERM);
	set_default(SIGUSR1);
}

static void masked_signals_wait_and_real_time_ones_queue_in_order(void)
{
	nseen = 0;
	for (int s = SIGRTMIN; s <= SIGRTMIN + 2; s++)
		CHECK_EQ(set_action(s, record, 0, 1), 0);
	CHECK_EQ(set_action(SIGUSR2, record, 0, 1), 0);
	uint32_t old[2], want[2] = { 0, 0 };
	add(want, SIGUSR2);
	for (int s = SIGRTMIN; s <= SIGRTMIN + 2; s++)
		add(want, s);
	CHECK_EQ(mask_op(SIG_BLOCK, want[0], want[1], old), 0);
	/* The values number the sends. SIGUSR2 is already pending when 5 is sent, so 5 is dropped and
	   the handlers see 4, 2, 1, 3. */
	CHECK_EQ(queue_self(SIGRTMIN + 1, 1), 0);
	CHECK_EQ(queue_self(SIGRTMIN, 2), 0);
	CHECK_EQ(queue_self(SIGRTMIN + 1, 3), 0);
	CHECK_EQ(queue_self(SIGUSR2, 4), 0);
	CHECK_EQ(queue_self(SIGUSR2, 5), 0);
	CHECK_EQ(nseen, 0);
	uint32_t pend[2] = { 0, 0 };
	CHECK_EQ(SYS2(NR_rt_sigpending, pend, 8), 0);
	uint32_t queued[2] = { 0, 0 };
	add(queued, SIGUSR2);
	add(queued, SIGRTMIN);
	add(queued, SIGRTMIN + 1);
	/* Signals 12 and 32 fall in word 0, giving 0x80000800, and signal 33 gives 1 in word 1.
	   SIGRTMIN + 2 is blocked but never sent, so it must not appear. */
	CHECK_EQ(pend[0], queued[0]);
	CHECK_EQ(pend[1], queued[1]);
	/* SIGKILL and SIGSTOP never enter the mask. */
	uint32_t cur[2];
	CHECK_EQ(mask_op(SIG_BLOCK, 0xffffffffu, 0, cur), 0);
	/* Blocking an empty set changes nothing and just reads the current mask, replacing the earlier
	   one in cur. */
	CHECK_EQ(mask_op(SIG_BLOCK, 0, 0, cur), 0);
	CHECK_EQ(cur[0] & (bit(SIGKILL) | bit(19)), 0);
	/* Restoring the mask releases all the pending signals, and their handlers run before this call
	   returns. */
	CHECK_EQ(mask_op(SIG_SETMASK, old[0], old[1], 0), 0);
	/* Lowest number first; a classic signal pends once, real-time ones
	 * every time, in the order sent. */
	CHECK_EQ(nseen, 4);
	static const int sigs[] = { SIGUSR2, SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 1 };
	static const int values[] = { 4, 2, 1, 3 };
	for (int k = 0; k < 4; k++) {
		CHECK_EQ(seen[k].sig, sigs[k]);
		CHECK_EQ(seen[k].value, values[k]);
		CHECK_EQ(seen[k].code, SI_QUEUE);
	}
	for (int s = SIGRTMIN; s <= SIGRTMIN + 2; s++)
		set_default(s);
	set_default(SIGUSR2);
}

static char alt_stack[16384];

static void handler_runs_on_the_alternate_stack(void)
{
	struct stack_rec ss = { alt_stack, 0, sizeof(alt_stack) }, old;
	CHECK_EQ(SYS2(NR_sigaltstack, &ss, 0), 0);
	struct stack_rec tiny = { alt_stack, 0, 1000 };
	/* The refused stack must leave the first one installed, as the delivery below has to land in
	   alt_stack at its full size. */
	CHECK_EQ(SYS2(NR_sigaltstack, &tiny, 0), -ENOMEM);
	nseen = 0;
	CHECK_EQ(set_action(SIGUSR1, record, SA_ONSTACK, 0), 0);
	CHECK_EQ(SYS2(NR_tkill, self_pid(), SIGUSR1), 0);
	CHECK_EQ(nseen, 1);
	char* sp = seen[0].sp;
	CHECK(sp > alt_stack && sp < alt_stack + sizeof(alt_stack));
	struct stack_rec off = { 0, 2, 0 };
	/* One call removes the stack and returns the previous record; flags of 0 there show that the
	   handler is no longer running on it. */
	CHECK_EQ(SYS2(NR_sigaltstack, &off, &old), 0);
	CHECK(old.sp == alt_stack);
	CHECK_EQ(old.flags, 0);
	set_default(SIGUSR1);
}

/* The parent blocks in read on an empty pipe; a child signals it and
 * then writes a byte. */
static void restart_or_eintr(unsigned long flags, long want_read)
{
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	nseen = 0;
	CHECK_EQ(set_action(SIGUSR1, record, flags, 0), 0);
	long parent = self_pid();
	long pid = z_fork();
	if (pid == 0) {
		/* The first 100 ms let the parent block in read, the second put the signal well ahead of
		   the byte. A restarted read thus returns 1, an interrupted one -EINTR. */
		struct { long s, ns; } d = { 0, 100000000 };
		SYS2(NR_nanosleep, &d, 0);
		z_kill((pid_t)parent, SIGUSR1);
		SYS2(NR_nanosleep, &d, 0);
		z_write(fds[1], "x", 1);
		z_exit(0);
	}
	char c = 0;
	long r = z_read(fds[0], &c, 1);
	CHECK_EQ(r, want_read);
	CHECK_EQ(nseen, 1);
	int st;
	/* The read end stays open until the child is reaped; in the EINTR case nobody takes the byte,
	   and closing earlier could make the child's write fail. */
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	z_close(fds[0]);
	z_close(fds[1]);
	set_default(SIGUSR1);
}

static void sa_restart_repeats_the_read_otherwise_eintr(void)
{
	restart_or_eintr(SA_RESTART, 1);
	restart_or_eintr(0, -EINTR);
}

static void sigsuspend_waits_with_a_temporary_mask(void)
{
	uint32_t old[2];
	CHECK_EQ(set_action(SIGUSR1, record, 0, 0), 0);
	/* Blocked before the fork, so a signal that arrives early stays pending. Handled before
	   sigsuspend, it would leave that call waiting with nothing to wake it. */
	CHECK_EQ(mask_op(SIG_BLOCK, bit(SIGUSR1), 0, old), 0);
	nseen = 0;
	long parent = self_pid();
	long pid = z_fork();
	if (pid == 0) {
		z_kill((pid_t)parent, SIGUSR1);
		z_exit(0);
	}
	uint32_t none[2] = { 0, 0 };
	CHECK_EQ(SYS2(NR_rt_sigsuspend, none, 8), -EINTR);
	CHECK_EQ(nseen, 1);
	uint32_t now[2];
	CHECK_EQ(mask_op(SIG_BLOCK, 0, 0, now), 0);
	CHECK(now[0] & bit(SIGUSR1));   /* the old mask is back */
	int st;
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(mask_op(SIG_SETMASK, old[0], old[1], 0), 0);
	set_default(SIGUSR1);
}

static void kill_of_a_process_group_reaches_every_member(void)
{
	long a = z_fork();
	if (a == 0) {
		SYS2(NR_setpgid, 0, 0);
		for (;;)
			SYS0(NR_pause);
	}
	/* Parent and child both set the group, so it exists whichever runs first, before the second
	   child joins and before the kill. */
	SYS2(NR_setpgid, a, a);
	long b = z_fork();
	if (b == 0) {
		SYS2(NR_setpgid, 0, a);
		for (;;)
			SYS0(NR_pause);
	}
	SYS2(NR_setpgid, b, a);
	CHECK_EQ(SYS1(NR_getpgid, a), a);
	CHECK_EQ(SYS1(NR_getpgid, b), a);
	/* The test itself must be outside the group, or the SIGTERM below would end it as well. */
	CHECK(SYS1(NR_getpgid, 0) != a);
	CHECK_EQ(z_kill((pid_t)-a, SIGTERM), 0);
	for (int k = 0; k < 2; k++) {
		int st = 0;
		/* The two children may die in either order, so any child is accepted. */
		long r = z_wait4(-1, &st, 0, 0);
		CHECK(r == a || r == b);
		CHECK_EQ(st & 0x7f, SIGTERM);
	}
	/* The group is gone. */
	CHECK_EQ(z_kill((pid_t)-a, SIGTERM), -ESRCH);
}

/* A child stops itself with SIGSTOP: the parent sees the stop once, then
 * the continue, then kills it. */
static void stop_and_continue_reach_the_parent(void)
{
	long pid = z_fork();
	if (pid == 0) {
		SYS2(NR_tkill, self_pid(), 19);
		for (;;)
			SYS0(NR_pause);
	}
	int st = 0;
	CHECK_EQ(z_wait4((pid_t)pid, &st, WUNTRACED, 0), pid);
	/* A stop status has 0x7f in the low byte and the signal above it: 19 gives 0x137f. */
	CHECK_EQ(st, (19 << 8) | 0x7f);
	/* WNOHANG turns "nothing new to report" into 0; without it this wait would block, as the child
	   stays stopped. */
	CHECK_EQ(z_wait4((pid_t)pid, &st, WUNTRACED | WNOHANG, 0), 0);   /* reported once */
	CHECK_EQ(z_kill((pid_t)pid, 18), 0);
	st = 0;
	CHECK_EQ(z_wait4((pid_t)pid, &st, WCONTINUED, 0), pid);
	CHECK_EQ(st, 0xffff);
	/* The continued child loops in pause forever, so it has to be killed before the final wait can
	   return. */
	CHECK_EQ(z_kill((pid_t)pid, SIGKILL), 0);
	CHECK_EQ(z_wait4((pid_t)pid, &st, 0, 0), pid);
	CHECK_EQ(st & 0x7f, SIGKILL);
}

int main(int argc, char** argv, char** envp)
{
	siginfo_handler_sees_the_sender();
	masked_signals_wait_and_real_time_ones_queue_in_order();
	handler_runs_on_the_alternate_stack();
	sa_restart_repeats_the_read_otherwise_eintr();
	sigsuspend_waits_with_a_temporary_mask();
	kill_of_a_process_group_reaches_every_member();
	stop_and_continue_reach_the_parent();
	/* The init process (our runner, waiting for us) takes no default
	 * action: it survives, and its interrupted wait restarts. */
	CHECK_EQ(z_kill(1, SIGUSR2), 0);
	CHECK_EQ(z_kill(1, SIGTERM), 0);
	z_test_done();
}
