// Signals: actions and handler tables, the per-process signal record with
// its job-control state and resource limits, sending, dequeuing and
// delivery, and the parent notifications that exit and stop use.
#pragma once
#include <zuvex/hrtimer.h>
#include <zuvex/ktime.h>
#include <zuvex/sched.h>
#include <zuvex/signal_types.h>
#include <zuvex/spinlock.h>
#include <zuvex/user_ptr.h>
#include <zuvex/wait.h>

struct entry_regs;
struct pid;
struct tty_struct;

// Handlers.
inline sighandler_t const SIG_DFL = reinterpret_cast<sighandler_t>(0);
inline sighandler_t const SIG_IGN = reinterpret_cast<sighandler_t>(1);
inline sighandler_t const SIG_ERR = reinterpret_cast<sighandler_t>(-1);
// A kernel thread that takes a signal itself (allow_signal): not default,
// not ignore, never called.
inline sighandler_t const SIG_KTHREAD_HANDLES = reinterpret_cast<sighandler_t>(2);

// Action flags.
constexpr unsigned long SA_NOCLDSTOP = 0x00000001, SA_NOCLDWAIT = 0x00000002, SA_SIGINFO = 0x00000004,
	SA_RESTORER = 0x04000000, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000,
	SA_NODEFER = 0x40000000, SA_RESETHAND = 0x80000000;

// Mask operations, alternate-stack flags and sizes.
constexpr int SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2;
// The signals no mask may block.
constexpr unsigned long UNBLOCKABLE = sigmask(SIGKILL) | sigmask(SIGSTOP);
constexpr int SS_ONSTACK = 1, SS_DISABLE = 2;
constexpr size_t MINSIGSTKSZ = 2048, SIGSTKSZ = 8192;

// One action: also the 20-byte record rt_sigaction copies in and out.
struct k_sigaction {
	sighandler_t handler;
	unsigned long flags;
	void (*restorer)();
	sigset_t mask;
};
static_assert(sizeof(k_sigaction) == 20);

// The old-style action record of sigaction (67).
struct old_sigaction {
	sighandler_t handler;
	unsigned long mask;
	unsigned long flags;
	void (*restorer)();
};
static_assert(sizeof(old_sigaction) == 16);

// The alternate-stack record.
struct stack_t {
	void* ss_sp;
	int ss_flags;
	size_t ss_size;
};
static_assert(sizeof(stack_t) == 12);

// The handler table: shared by threads made with CLONE_SIGHAND.  Its lock
// (taken with interrupts off) guards both pending sets, the masks and the
// actions of every task that uses it.
struct sighand {
	atomic_t count;
	k_sigaction action[_NSIG];
	spinlock_t siglock;
	waitqueue_head signalfd_wqh;
};
using sighand_struct = sighand;

// Resource limits.
constexpr unsigned RLIMIT_CPU = 0, RLIMIT_FSIZE = 1, RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_CORE = 4,
	RLIMIT_RSS = 5, RLIMIT_NPROC = 6, RLIMIT_NOFILE = 7, RLIMIT_MEMLOCK = 8, RLIMIT_AS = 9,
	RLIMIT_LOCKS = 10, RLIMIT_SIGPENDING = 11, RLIMIT_MSGQUEUE = 12, RLIMIT_NICE = 13, RLIMIT_RTPRIO = 14,
	RLIMIT_RTTIME = 15, RLIM_NLIMITS = 16;
constexpr unsigned long RLIM_INFINITY = 0xffffffffu;
struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};
static_assert(sizeof(rlimit) == 8);

// Flags of the signal record.
constexpr unsigned SIGNAL_STOP_STOPPED = 0x01, SIGNAL_STOP_DEQUEUED = 0x02, SIGNAL_STOP_CONTINUED = 0x04,
	SIGNAL_GROUP_EXIT = 0x08, SIGNAL_CLD_STOPPED = 0x10, SIGNAL_CLD_CONTINUED = 0x20,
	SIGNAL_UNKILLABLE = 0x40, SIGNAL_GROUP_COREDUMP = 0x80;
constexpr unsigned SIGNAL_CLD_MASK = SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED;

// The per-process signal record: shared pending set, group exit and stop
// state, job control, the interval timers, accumulated times and the
// resource limits.  Threads of one process share it.
struct signal_group {
	atomic_t count;
	atomic_t live;
	waitqueue_head wait_chldexit;     // the child-exit wait queue of wait4/waitid
	task_struct* curr_target;         // where the search for a receiving thread starts
	pending_set shared_pending;
	int group_exit_code;
	int notify_count;
	task_struct* group_exit_task;
	int group_stop_count;
	unsigned flags;

	// POSIX timers and the interval timers.
	list_head posix_timers;
	hrtimer real_itimer;
	ktime_t real_interval;
	::pid* leader_pid;                // the target of SIGALRM
	unsigned long prof_expires, virt_expires;   // jiffies of process CPU time, 0 = disarmed
	unsigned long prof_interval, virt_interval;

	// Job control.
	::pid* tty_old_pgrp;
	int leader;                       // session leader
	tty_struct* tty;                  // controlling terminal
	int pgrp_nr, session_nr;          // numbers of the process group and session (initial namespace)

	// Accumulated times and counters: dead threads, and reaped children (c*).
	unsigned long utime, stime, gtime, cutime, cstime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	u64 sum_sched_runtime;

	// Process CPU-time clocks.
	struct {
		unsigned long utime, stime;
		u64 sum_exec_runtime;
	} cputimer;
	bool cputimer_running;
	list_head cpu_timers[3];

	rlimit rlim[RLIM_NLIMITS];
};
using signal_struct = signal_group;

extern signal_group init_signals;
extern sighand init_sighand;

// Whether sig is in one of the fixed classes (signals below 32 only).
constexpr unsigned long SIG_KERNEL_ONLY_MASK = 0x00040100, SIG_KERNEL_STOP_MASK = 0x003C0000,
	SIG_KERNEL_IGNORE_MASK = 0x08430000, SIG_KERNEL_COREDUMP_MASK = 0x418004FC;
constexpr bool sig_in_class(int sig, unsigned long mask) { return sig > 0 && sig < 32 && (mask & (1ul << (sig - 1))); }
constexpr bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
constexpr bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_KERNEL_STOP_MASK); }
constexpr bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_KERNEL_IGNORE_MASK); }
constexpr bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIG_KERNEL_COREDUMP_MASK); }
constexpr bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

// Limits of a task's process (in line: every open and poll reads one).
inline unsigned long task_rlimit(const task_struct* p, unsigned resource)
{
	return p->signal->rlim[resource].rlim_cur;
}
inline unsigned long task_rlimit_max(const task_struct* p, unsigned resource)
{
	return p->signal->rlim[resource].rlim_max;
}
// The soft RLIMIT_NPROC of a task (fork's process limit).
unsigned long task_rlimit_nproc(task_struct* p);
unsigned long task_rlimit_stack(task_struct* p);

// Fills and copies the 72-byte usage record of p (who: 0 the process,
// -1 reaped children, 1 the thread, -2 both process and children).
constexpr int RUSAGE_SELF = 0, RUSAGE_CHILDREN = -1, RUSAGE_THREAD = 1, RUSAGE_BOTH = -2;
struct rusage_record {
	s32 utime_sec, utime_usec, stime_sec, stime_usec;
	s32 maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals,
		nvcsw, nivcsw;
};
static_assert(sizeof(rusage_record) == 72);

[[nodiscard]] int getrusage_copy_to_user(task_struct* p, int who, user_ptr<rusage_record> ru);

// Start-up: the init process survives signals it has no handler for.
void init_process_mark_unkillable();

// Boot: the "sigqueue" cache.
void signal_caches_init();

// Fork and exit.  copy_sighand/copy_signal share or copy the caller's
// handler table and signal record into the new task p (0 or -ENOMEM);
// exit_sighand/exit_signal_record drop p's references at release (the
// signal record also takes p's times into its dead-thread totals, flushes
// p's private pending set and, on its last reference, the shared one).
[[nodiscard]] int copy_sighand(unsigned long clone_flags, task_struct* p);
[[nodiscard]] int copy_signal(unsigned long clone_flags, task_struct* p);
void exit_sighand(task_struct* p);
void exit_signal_record(task_struct* p);
void sighand_put(sighand* sh);
// Exec: a task sharing its handler table with another process (a clone
// with CLONE_SIGHAND but not CLONE_THREAD) takes a private copy of it, so
// that the new program's reset of the actions leaves the other's alone (0
// or -ENOMEM).
[[nodiscard]] int sighand_unshare_for_exec(task_struct* t);
void signal_group_put(signal_group* sig);
// Exit: marks an exiting thread and hands its pending group duties to others.
void signal_exit_prepare(task_struct* t);
// Gives every other thread of t's process SIGKILL (group stop count 0).
void thread_group_kill_others(task_struct* t);
// Whether p ignores its children's exit signal (ignore or SA_NOCLDWAIT).
bool task_ignores_child_exit(task_struct* p);
// The continued report of a process for wait (WCONTINUED): true when the
// continued flag was set; cleared when consume is set.
bool signal_take_continued(task_struct* p, bool consume);
// exec: flush pending timer signals, reset handlers to default (ignored
// ones stay unless force_default).
void signal_flush_timer_signals();
void signal_handlers_reset(task_struct* t, int force_default);
void signals_ignore_all(task_struct* t);
void flush_signals(task_struct* t);
// The boot task's signal records, and the pieces of the suspend calls the
// frame code shares (kernel/signal_calls.cpp).
void signal_boot_task_setup(task_struct* p);
void signal_restart_block_reset();
long signal_suspend_with(const sigset_t* mask);

// Parent notifications (task-list lock held).  signal_notify_parent_exit
// returns sig, or -1 when the child is to be released at once.
int signal_notify_parent_exit(task_struct* tsk, int sig);
void signal_notify_parent_cldstop(task_struct* tsk, int why);

// Sending.  info: a record, or one of SEND_SIG_NOINFO/PRIV/FORCED.
int send_signal_internal(int sig, siginfo* info, task_struct* t, bool group);
int send_sig_info(int sig, siginfo* info, task_struct* p);
int send_sig(int sig, task_struct* p, int priv);
int signal_force_send_info(int sig, siginfo* info, task_struct* t);
void force_sig(int sig, task_struct* p);
void force_sig_info_fault(int sig, int code, unsigned long addr, task_struct* p);
int signal_force_segv(int sig, task_struct* p);
int signal_send_to_group_locked(int sig, siginfo* info, task_struct* p);
int signal_send_to_group_checked(int sig, siginfo* info, task_struct* p);
// Process-wide send without information and without permission checks
// (exit's death signal and orphaned-group SIGHUP/SIGCONT use it).
void signal_send_group(int sig, task_struct* p);
int kill_pgrp(::pid* pgrp, int sig, int priv);
int kill_pid(::pid* p, int sig, int priv);
int signal_send_to_pid(int sig, siginfo* info, ::pid* p);
int signal_send_to_pid_nr(int sig, siginfo* info, int nr);
int kill_pgrp_info(int sig, siginfo* info, ::pid* pgrp);
int kill_pid_info_as_uid(int sig, siginfo* info, ::pid* p, u32 uid, u32 euid, u32 secid);
// Traps: a signal with a fault record (with_info) or a private one.
void trap_signal_send(int sig, int code, unsigned long addr, bool with_info);

// Preallocated entries of POSIX timers.
sigqueue* sigqueue_alloc_prealloc();
void sigqueue_free_prealloc(sigqueue* q);
int sigqueue_send_prealloc(sigqueue* q, task_struct* t, int group);

// Pending state.
void recalc_sigpending();
void recalc_sigpending_and_wake(task_struct* t);
void signal_wake_task(task_struct* t, int resume);
unsigned long task_sighand_lock(task_struct* t, sighand** out);
void task_sighand_unlock(sighand* sh, unsigned long flags) __no_lock_analysis;
bool __fatal_signal_pending(const task_struct* t);
bool signal_is_unhandled(task_struct* t, int sig);
void block_all_signals(int (*notifier)(void*), void* data, sigset_t* mask);
void unblock_all_signals();

// Delivery.
int dequeue_signal(task_struct* t, const sigset_t* mask, siginfo* info);
int signal_get_next_to_deliver(siginfo* info, k_sigaction* action, entry_regs* regs, void* cookie);
bool current_pgrp_is_orphaned();
int sigprocmask(int how, const sigset_t* set, sigset_t* old);
int sigaltstack_update(user_ptr<const stack_t> uss, user_ptr<stack_t> uoss, unsigned long sp);
int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact);
// Kernel threads: accept (allow) or ignore (disallow) a signal.
int allow_signal(int sig);
int disallow_signal(int sig);
// Copies a record to user space (only the fields of its class).
[[nodiscard]] int copy_siginfo_to_user(user_ptr<siginfo> to, const siginfo* from);

// Whether sp lies on the current task's alternate stack.
bool on_sig_stack(unsigned long sp);
int sas_ss_flags(unsigned long sp);

// Process groups and sessions.
inline ::pid* task_pgrp(const task_struct* t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
inline ::pid* task_session(const task_struct* t) { return t->group_leader->pids[PIDTYPE_SID].pid; }

extern int fatal_signal_reports;
extern int print_unhandled_signals;
