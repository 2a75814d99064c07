// Process tracing from user space: a tracer forks a child that asks to be
// traced and executes this program again as a target; the tracer sees the
// exec stop, reads and writes the target's memory and registers, follows
// its system calls, single-steps it, delivers or cancels its signals and
// lets it go; plus the permission refusals and the request checks.
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#include "../check.h"

// The register block of the get/set-registers requests (17 words).
struct regs32 {
	long ebx, ecx, edx, esi, edi, ebp, eax;
	long ds, es, fs, gs, orig_eax, eip, cs, eflags, esp, ss;
};
enum { OFF_DS = 7 * 4, OFF_CS = 13 * 4, OFF_EFLAGS = 14 * 4, OFF_ORIG_EAX = 11 * 4, OFF_DR7 = 252 + 7 * 4 };
#define TF 0x100

static const char* self_path;
static char state_of(pid_t pid);
volatile long target_value = 1;

// --- targets (run after the exec) ----------------------------------------

static volatile int usr1_seen;
static void on_usr1(int s) { (void)s; usr1_seen++; }

static int target(const char* mode)
{
	if (!strcmp(mode, "value"))
		return (int)target_value;   // the tracer changed it before this runs
	if (!strcmp(mode, "sys")) {
		long a = syscall(SYS_getpid), b = syscall(SYS_getpid), c = syscall(SYS_getpid);
		// The tracer rewrote the second result.
		return (a == getpid() && b == 12345 && c == a) ? 0 : 1;
	}
	if (!strcmp(mode, "sig")) {
		signal(SIGUSR1, on_usr1);
		kill(getpid(), SIGUSR1);   // delivered by the tracer
		kill(getpid(), SIGUSR2);   // cancelled by the tracer
		return usr1_seen == 1 ? 0 : 1;
	}
	if (!strcmp(mode, "fpu")) {
		// 2.5 in st(0) while stopped at SIGUSR1; the tracer makes it 7.
		static const double in = 2.5;
		double out = 0;
		asm volatile("fldl %1\n\t"
			     "movl $37, %%eax\n\t"
			     "int $0x80\n\t"
			     "fstpl %0"
			     : "=m"(out)
			     : "m"(in), "b"(getpid()), "c"(SIGUSR1)
			     : "eax", "memory");
		return out == 7.0 ? 0 : 1;
	}
	if (!strcmp(mode, "fork")) {
		pid_t c = fork();
		if (c == 0)
			_exit(5);
		int st = 0;
		// The child's tracer collects it first; this wait still gets it.
		if (waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st) != 5)
			return 1;
		return 0;
	}
	if (!strcmp(mode, "popf")) {
		// SIGUSR1 stops it just before a popf that sets TF; the program
		// clears the flag again a few instructions later.
		long ax = 37;
		asm volatile("int $0x80\n\t"
			     "pushfl\n\t"
			     "orl $0x100, (%%esp)\n\t"
			     "popfl\n\t"
			     "nop\n\t"
			     "nop\n\t"
			     "pushfl\n\t"
			     "andl $0xfffffeff, (%%esp)\n\t"
			     "popfl"
			     : "+a"(ax)
			     : "b"(getpid()), "c"(SIGUSR1)
			     : "memory", "cc");
		return 0;
	}
	if (!strcmp(mode, "euid"))
		return geteuid() == 0 ? 10 : 11;
	if (!strcmp(mode, "sleep")) {
		(void)!write(3, "r", 1);   // ready, when someone listens
		for (;;)
			pause();
	}
	return 99;
}

// --- helpers --------------------------------------------------------------

// A child that asks to be traced and execs the target mode; returns at
// its exec stop.
static pid_t spawn_traced(const char* mode)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (ptrace(PTRACE_TRACEME, 0, 0, 0))
			_exit(90);
		execl(self_path, self_path, "target", mode, (char*)0);
		_exit(91);
	}
	int st = 0;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st));
	CHECK_EQ(WSTOPSIG(st), SIGTRAP);
	return pid;
}

static int wait_exit(pid_t pid)
{
	int st = 0;
	if (waitpid(pid, &st, 0) != pid)
		return -1000;
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return -WTERMSIG(st);
	return -2000;
}

static long tracer_pid_of(pid_t pid)
{
	char path[64], line[128];
	snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
	FILE* f = fopen(path, "r");
	if (!f)
		return -1;
	long v = -1;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, "TracerPid:", 10))
			v = strtol(line + 10, NULL, 10);
	fclose(f);
	return v;
}

// --- cases ----------------------------------------------------------------

// Exec stop, memory peek and poke, the registers at the stop.
static void exec_stop_memory_and_registers(void)
{
	pid_t pid = spawn_traced("value");
	errno = 0;
	long v = ptrace(PTRACE_PEEKDATA, pid, (void*)&target_value, 0);
	CHECK_EQ(errno, 0);
	CHECK_EQ(v, 1);
	CHECK_EQ(ptrace(PTRACE_POKEDATA, pid, (void*)&target_value, (void*)42), 0);
	CHECK_EQ(ptrace(PTRACE_PEEKTEXT, pid, (void*)&target_value, 0), 42);
	struct regs32 r;
	CHECK_EQ(ptrace(PTRACE_GETREGS, pid, 0, &r), 0);
	CHECK_EQ(r.orig_eax, SYS_execve);
	CHECK_EQ(r.eax, 0);
	CHECK_EQ(r.cs, 0x73);
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, (void*)OFF_CS, 0), 0x73);
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, (void*)OFF_ORIG_EAX, 0), SYS_execve);
	CHECK_EQ(tracer_pid_of(pid), getpid());
	// Writing the registers back unchanged keeps the program intact.
	CHECK_EQ(ptrace(PTRACE_SETREGS, pid, 0, &r), 0);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), 42);
}

// System-call stops: entry and exit alternate, orig_eax names the call,
// a result the tracer writes at the exit stop is what the program sees.
static void syscall_stops_and_changed_result(void)
{
	pid_t pid = spawn_traced("sys");
	int getpids = 0, entries = 0, st = 0;
	int in_call = 0;
	long last_nr = -1;
	for (;;) {
		CHECK_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		if (!WIFSTOPPED(st))
			break;
		CHECK_EQ(WSTOPSIG(st), SIGTRAP);
		struct regs32 r;
		CHECK_EQ(ptrace(PTRACE_GETREGS, pid, 0, &r), 0);
		if (!in_call) {
			entries++;
			last_nr = r.orig_eax;
			CHECK_EQ(r.eax, -ENOSYS);   // the entry stop sees no result yet
		} else {
			CHECK_EQ(r.orig_eax, last_nr);
			if (r.orig_eax == SYS_getpid) {
				CHECK_EQ(r.eax, pid);
				if (++getpids == 2) {
					r.eax = 12345;
					CHECK_EQ(ptrace(PTRACE_SETREGS, pid, 0, &r), 0);
				}
			}
		}
		in_call = !in_call;
	}
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
	CHECK(getpids >= 3);   // the C library's own getpid may add one
	CHECK(entries > 4);
	CHECK_EQ(last_nr, SYS_exit_group);
}

// Single steps: each stops with SIGTRAP one instruction on; the tracer's
// trap flag is hidden from its register reads.
static void single_steps(void)
{
	pid_t pid = spawn_traced("value");
	long eip = ptrace(PTRACE_PEEKUSER, pid, (void*)(12 * 4), 0);
	for (int i = 0; i < 5; i++) {
		CHECK_EQ(ptrace(PTRACE_SINGLESTEP, pid, 0, 0), 0);
		int st = 0;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP);
		long now = ptrace(PTRACE_PEEKUSER, pid, (void*)(12 * 4), 0);
		CHECK(now != eip);
		eip = now;
		CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, (void*)OFF_EFLAGS, 0) & TF, 0);
	}
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), 1);
}

// Stepping over a system call stops right after it, with the call's
// number still in orig_eax (ordinary steps come from the debug trap,
// whose frame holds -1 there).
static void single_step_over_a_system_call(void)
{
	pid_t pid = spawn_traced("value");
	int after_call = 0, steps = 0;
	while (!after_call && steps < 20000) {
		CHECK_EQ(ptrace(PTRACE_SINGLESTEP, pid, 0, 0), 0);
		int st = 0;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP) {
			CHECK(!"every step stops with SIGTRAP");
			break;
		}
		steps++;
		if (ptrace(PTRACE_PEEKUSER, pid, (void*)OFF_ORIG_EAX, 0) != -1)
			after_call = 1;
	}
	CHECK(after_call);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), 1);
}

// Every signal stops the tracee first; the tracer delivers one and
// cancels the other.
static void signals_delivered_and_cancelled(void)
{
	pid_t pid = spawn_traced("sig");
	int st = 0;
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR1);
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	CHECK_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, &si), 0);
	CHECK_EQ(si.si_signo, SIGUSR1);
	CHECK_EQ(si.si_pid, pid);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, (void*)SIGUSR1), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR2);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), 0);
}

// Attach to a running child, see it stop, read it, detach, and it runs on.
static void attach_and_detach(void)
{
	int ready[2];
	CHECK_EQ(pipe(ready), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(ready[1], 3);
		execl(self_path, self_path, "target", "sleep", (char*)0);
		_exit(91);
	}
	// Attach once the target runs its own program.
	char c = 0;
	close(ready[1]);
	CHECK_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	CHECK_EQ(ptrace(PTRACE_ATTACH, pid, 0, 0), 0);
	CHECK_EQ(ptrace(PTRACE_ATTACH, pid, 0, 0), -1);   // already traced
	CHECK_EQ(errno, EPERM);
	int st = 0;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
	CHECK_EQ(tracer_pid_of(pid), getpid());
	CHECK_EQ(ptrace(PTRACE_PEEKDATA, pid, (void*)&target_value, 0), 1);
	// The stopped tracee's memory is readable through /proc by its tracer.
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/mem", (int)pid);
	FILE* f = fopen(path, "r");
	CHECK(f != NULL);
	if (f) {
		long v = 0;
		CHECK_EQ(fseek(f, (long)&target_value, SEEK_SET), 0);
		CHECK_EQ(fread(&v, sizeof(v), 1, f), 1);
		CHECK_EQ(v, 1);
		fclose(f);
	}
	CHECK_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
	CHECK_EQ(tracer_pid_of(pid), 0);
	errno = 0;
	CHECK_EQ(ptrace(PTRACE_PEEKDATA, pid, (void*)&target_value, 0), -1);
	CHECK_EQ(errno, ESRCH);
	// Detached, it is running (asleep in pause) and dies of a plain kill.
	CHECK_EQ(kill(pid, SIGKILL), 0);
	CHECK_EQ(wait_exit(pid), -SIGKILL);
}

// The kill request ends a stopped tracee.
static void kill_request(void)
{
	pid_t pid = spawn_traced("sleep");
	CHECK_EQ(ptrace(PTRACE_KILL, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), -SIGKILL);
}

// Requests on a tracee that is running, and bad arguments.
static void request_checks(void)
{
	pid_t pid = spawn_traced("sleep");
	struct { long req; long addr; long data; int err; } cases[] = {
		{ PTRACE_POKEUSER, OFF_CS, 0, EIO },          // no null code selector
		{ PTRACE_POKEUSER, OFF_DS, 0x28, EIO },       // kernel privilege
		{ PTRACE_POKEUSER, 3, 0, EIO },               // unaligned
		{ PTRACE_POKEUSER, 284, 0, EIO },             // past the area
		{ PTRACE_POKEUSER, OFF_DR7, 0x20000, EIO },   // length/type field 2
		{ PTRACE_POKEUSER, 252 + 4 * 4, 0, EIO },     // DR4
		{ PTRACE_POKEUSER, 252, 0xDCFFFFFD, EIO },    // DR0 in kernel space
		{ PTRACE_CONT, 0, 65, EIO },                  // no such signal
		{ PTRACE_SETOPTIONS, 0, 0x80, EINVAL },       // unknown option
		{ 0x7777, 0, 0, EIO },                        // unknown request
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		long r = ptrace(cases[i].req, pid, (void*)cases[i].addr, (void*)cases[i].data);
		if (r != -1 || errno != cases[i].err) {
			printf("FAIL request case %u: %ld errno %d\n", i, r, errno);
			failures++;
		}
	}
	CHECK_EQ(ptrace(PTRACE_POKEUSER, pid, (void*)OFF_DS, (void*)0x2b), 0);
	CHECK_EQ(ptrace(PTRACE_POKEUSER, pid, (void*)OFF_DR7, (void*)0), 0);
	// A running tracee answers nothing but kill, and kill does end it.
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	errno = 0;
	CHECK_EQ(ptrace(PTRACE_PEEKDATA, pid, (void*)&target_value, 0), -1);
	CHECK_EQ(errno, ESRCH);
	for (int i = 0; i < 200 && state_of(pid) != 'S'; i++) {
		struct timespec ts = { 0, 1000 * 1000 };
		nanosleep(&ts, NULL);
	}
	CHECK_EQ(state_of(pid), 'S');
	CHECK_EQ(ptrace(PTRACE_KILL, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), -SIGKILL);
	// Not a tracee at all.
	pid_t other = fork();
	if (other == 0) {
		pause();
		_exit(0);
	}
	errno = 0;
	CHECK_EQ(ptrace(PTRACE_PEEKDATA, other, (void*)&target_value, 0), -1);
	CHECK_EQ(errno, ESRCH);
	kill(other, SIGKILL);
	CHECK_EQ(wait_exit(other), -SIGKILL);
}

// Attaching to oneself, or as an ordinary user to another user's process
// or to init, is refused; asking twice to be traced too.
static void permission_refusals(void)
{
	errno = 0;
	CHECK_EQ(ptrace(PTRACE_ATTACH, getpid(), 0, 0), -1);
	CHECK_EQ(errno, EPERM);
	// pid 2 is the kernel-thread creator: no address space to trace.
	errno = 0;
	CHECK_EQ(ptrace(PTRACE_ATTACH, 2, 0, 0), -1);
	CHECK_EQ(errno, EPERM);
	pid_t victim = fork();
	if (victim == 0) {
		pause();
		_exit(0);
	}
	pid_t child = fork();
	if (child == 0) {
		int bad = 0;
		if (setuid(1000))
			_exit(80);
		if (ptrace(PTRACE_ATTACH, victim, 0, 0) != -1 || errno != EPERM)
			bad |= 1;
		if (ptrace(PTRACE_ATTACH, 1, 0, 0) != -1 || errno != EPERM)
			bad |= 2;
		if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
			bad |= 4;
		if (ptrace(PTRACE_TRACEME, 0, 0, 0) != -1 || errno != EPERM)
			bad |= 8;
		_exit(bad);
	}
	int st = 0;
	CHECK_EQ(waitpid(child, &st, 0), child);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
	CHECK_EQ(tracer_pid_of(victim), 0);
	kill(victim, SIGKILL);
	CHECK_EQ(wait_exit(victim), -SIGKILL);
}

// The x87 registers of a stopped tracee, read and written in the legacy
// and FXSR layouts.  Regression: the switch away from the tracee saved its
// live registers only when the incoming task's live bit was set, so the
// tracer read fresh state instead of the tracee's 2.5.
static void fpu_state_of_a_switched_out_task_is_saved(void)
{
	pid_t pid = spawn_traced("fpu");
	int st = 0;
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR1);
	unsigned char legacy[108], fx[512];
	static const unsigned char two_and_half[10] = { 0, 0, 0, 0, 0, 0, 0, 0xa0, 0x00, 0x40 };
	static const unsigned char seven[10] = { 0, 0, 0, 0, 0, 0, 0, 0xe0, 0x01, 0x40 };
	CHECK_EQ(ptrace(PTRACE_GETFPREGS, pid, 0, legacy), 0);
	CHECK(!memcmp(legacy + 28, two_and_half, 10));
	CHECK_EQ(ptrace(PTRACE_GETFPXREGS, pid, 0, fx), 0);
	CHECK(!memcmp(fx + 32, two_and_half, 10));
	memcpy(legacy + 28, seven, 10);
	CHECK_EQ(ptrace(PTRACE_SETFPREGS, pid, 0, legacy), 0);
	CHECK_EQ(ptrace(PTRACE_GETFPXREGS, pid, 0, fx), 0);
	CHECK(!memcmp(fx + 32, seven, 10));
	errno = 0;
	CHECK_EQ(ptrace(PTRACE_GETFPREGS, pid, 0, (void*)0xdd000000), -1);
	CHECK_EQ(errno, EIO);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), 0);
}

static int event_of(int st) { return (st >> 16) & 0xff; }

// Events: a fork stop names the new child, which starts traced and
// stopped; exit stops carry the exit code; a child traced by someone
// other than its parent is reported to the tracer first and then to the
// parent; system-call stops are marked with 0x80 when asked.
static void events_and_foreign_parent(void)
{
	pid_t pid = spawn_traced("fork");
	CHECK_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0,
		(void*)(PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXIT | PTRACE_O_TRACESYSGOOD)), 0);
	int st = 0;
	CHECK_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st));
	CHECK_EQ(WSTOPSIG(st), SIGTRAP | 0x80);
	for (;;) {
		CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP || event_of(st) == PTRACE_EVENT_FORK)
			break;
	}
	CHECK(WIFSTOPPED(st));
	CHECK_EQ(event_of(st), PTRACE_EVENT_FORK);
	unsigned long child = 0;
	CHECK_EQ(ptrace(PTRACE_GETEVENTMSG, pid, 0, &child), 0);
	CHECK(child > 0);
	CHECK_EQ(waitpid(child, &st, __WALL), child);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
	CHECK_EQ(tracer_pid_of(child), getpid());
	CHECK_EQ(ptrace(PTRACE_CONT, child, 0, 0), 0);
	CHECK_EQ(waitpid(child, &st, __WALL), child);
	CHECK(WIFSTOPPED(st));
	CHECK_EQ(event_of(st), PTRACE_EVENT_EXIT);
	unsigned long code = 0;
	CHECK_EQ(ptrace(PTRACE_GETEVENTMSG, child, 0, &code), 0);
	CHECK_EQ(code, 5 << 8);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);   // the parent goes on to wait
	CHECK_EQ(ptrace(PTRACE_CONT, child, 0, 0), 0);
	CHECK_EQ(waitpid(child, &st, __WALL), child);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 5);
	// The parent stops for its SIGCHLD on the way (passed on), then at its exit.
	int sigchld_stops = 0;
	for (;;) {
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGCHLD)
			break;
		sigchld_stops++;
		CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, (void*)SIGCHLD), 0);
	}
	CHECK_EQ(sigchld_stops, 1);
	CHECK(WIFSTOPPED(st));
	CHECK_EQ(event_of(st), PTRACE_EVENT_EXIT);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), 0);
}

// A tracer that exits without detaching leaves its tracee untraced and
// collectable by its parent.
static void tracer_exit_releases_tracee(void)
{
	pid_t victim = fork();
	if (victim == 0) {
		for (;;)
			pause();
	}
	pid_t tracer = fork();
	if (tracer == 0) {
		int st = 0;
		if (ptrace(PTRACE_ATTACH, victim, 0, 0))
			_exit(1);
		if (waitpid(victim, &st, 0) != victim || !WIFSTOPPED(st))
			_exit(2);
		_exit(0);
	}
	CHECK_EQ(wait_exit(tracer), 0);
	CHECK_EQ(tracer_pid_of(victim), 0);
	CHECK_EQ(kill(victim, SIGKILL), 0);
	CHECK_EQ(wait_exit(victim), -SIGKILL);
}

// A traced set-user-id exec keeps the caller's ids: its tracer could
// otherwise write into the privileged program.  Untraced, it changes them.
static void traced_setuid_exec_keeps_the_ids(void)
{
	const char* prog = "/tmp/l_ptrace_suid";
	char buf[4096];
	FILE* in = fopen(self_path, "rb");
	FILE* out = fopen(prog, "wb");
	CHECK(in && out);
	if (!in || !out)
		return;
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
		fwrite(buf, 1, n, out);
	fclose(in);
	fclose(out);
	CHECK_EQ(chown(prog, 0, 0), 0);
	CHECK_EQ(chmod(prog, 04755), 0);
	for (int traced = 0; traced < 2; traced++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (setuid(1000))
				_exit(80);
			if (traced && ptrace(PTRACE_TRACEME, 0, 0, 0))
				_exit(81);
			execl(prog, prog, "target", "euid", (char*)0);
			_exit(82);
		}
		if (traced) {
			int st = 0;
			CHECK_EQ(waitpid(pid, &st, 0), pid);
			CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP);
			CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
		}
		CHECK_EQ(wait_exit(pid), traced ? 11 : 10);
	}
	unlink(prog);
}

// Stepping over a popf that sets TF leaves the flag the program's: it
// shows in the registers and resuming does not clear it, so the program
// keeps trapping until it clears the flag itself.
static void step_over_popf_keeps_the_programs_trap_flag(void)
{
	pid_t pid = spawn_traced("popf");
	int st = 0;
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR1);
	for (int i = 0; i < 3; i++) {   // pushfl, orl, popfl
		CHECK_EQ(ptrace(PTRACE_SINGLESTEP, pid, 0, 0), 0);
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP);
	}
	CHECK(ptrace(PTRACE_PEEKUSER, pid, (void*)OFF_EFLAGS, 0) & TF);
	int own_traps = 0;
	for (;;) {
		CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP || own_traps > 50)
			break;
		own_traps++;
	}
	CHECK(own_traps >= 3);   // nop, nop, pushfl, andl, popfl
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

static char state_of(pid_t pid)
{
	char path[64], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	FILE* f = fopen(path, "r");
	if (!f)
		return '?';
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = 0;
	char* p = strrchr(buf, ')');
	return p && p[1] == ' ' ? p[2] : '?';
}

// A stop signal the tracer passes on stops the tracee as a group stop; the
// tracer's next resume lets it run again.
static void resume_after_a_passed_stop_signal(void)
{
	pid_t pid = spawn_traced("sleep");
	int st = 0;
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(kill(pid, SIGSTOP), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, (void*)SIGSTOP), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);   // the group stop, reported to the tracer
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
	CHECK_EQ(state_of(pid), 'T');
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	char s = '?';
	for (int i = 0; i < 200 && (s = state_of(pid)) != 'S'; i++) {
		struct timespec ts = { 0, 1000 * 1000 };
		nanosleep(&ts, NULL);
	}
	CHECK_EQ(s, 'S');   // back in pause
	CHECK_EQ(kill(pid, SIGKILL), 0);
	CHECK_EQ(wait_exit(pid), -SIGKILL);
}

// A step that delivers a signal with a handler stops at the handler's
// first instruction.
static void step_into_a_signal_handler(void)
{
	pid_t pid = spawn_traced("sig");
	int st = 0;
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR1);
	CHECK_EQ(ptrace(PTRACE_SINGLESTEP, pid, 0, (void*)SIGUSR1), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP);
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, (void*)(12 * 4), 0), (long)on_usr1);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR2);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_exit(pid), 0);
}

int main(int argc, char** argv)
{
	self_path = argv[0];
	if (argc == 3 && !strcmp(argv[1], "target"))
		return target(argv[2]);
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("mounting /proc: errno %d\n", errno);
	static const struct { const char* name; void (*fn)(void); } cases[] = {
		{ "exec_stop_memory_and_registers", exec_stop_memory_and_registers },
		{ "syscall_stops_and_changed_result", syscall_stops_and_changed_result },
		{ "single_steps", single_steps },
		{ "single_step_over_a_system_call", single_step_over_a_system_call },
		{ "signals_delivered_and_cancelled", signals_delivered_and_cancelled },
		{ "attach_and_detach", attach_and_detach },
		{ "kill_request", kill_request },
		{ "request_checks", request_checks },
		{ "permission_refusals", permission_refusals },
		{ "fpu_state_of_a_switched_out_task_is_saved", fpu_state_of_a_switched_out_task_is_saved },
		{ "events_and_foreign_parent", events_and_foreign_parent },
		{ "tracer_exit_releases_tracee", tracer_exit_releases_tracee },
		{ "traced_setuid_exec_keeps_the_ids", traced_setuid_exec_keeps_the_ids },
		{ "step_over_popf_keeps_the_programs_trap_flag", step_over_popf_keeps_the_programs_trap_flag },
		{ "resume_after_a_passed_stop_signal", resume_after_a_passed_stop_signal },
		{ "step_into_a_signal_handler", step_into_a_signal_handler },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int before = failures;
		check_case = cases[i].name;
		cases[i].fn();
		printf("%s %s\n", failures == before ? "ok" : "FAILED", cases[i].name);
	}
	printf("l_ptrace: %d failed\n", failures);
	return failures ? 1 : 0;
}
