// The signal records every task carries: signal sets, the 128-byte
// signal-information record (the user-visible layout) and pending sets.
// The rest of the signal interface is <zuvex/signal.h>.
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>

constexpr int _NSIG = 64;
constexpr int _NSIG_WORDS = 2;

// Signal numbers.
constexpr int SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGBUS = 7,
	SIGFPE = 8, SIGKILL = 9, SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SIGPIPE = 13, SIGALRM = 14,
	SIGTERM = 15, SIGSTKFLT = 16, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19, SIGTSTP = 20, SIGTTIN = 21,
	SIGTTOU = 22, SIGURG = 23, SIGXCPU = 24, SIGXFSZ = 25, SIGVTALRM = 26, SIGPROF = 27, SIGWINCH = 28,
	SIGIO = 29, SIGPOLL = SIGIO, SIGPWR = 30, SIGSYS = 31, SIGRTMIN = 32, SIGRTMAX = _NSIG;

// A signal handler address as user space passes it.
using sighandler_t = void (*)(int);

// A signal set: signal n is bit n - 1 of two 32-bit words.
struct sigset_t {
	unsigned long sig[_NSIG_WORDS];
};
static_assert(sizeof(sigset_t) == 8);

constexpr unsigned long sigmask(int sig) { return 1ul << ((sig - 1) % 32); }
inline void sigaddset(sigset_t* s, int sig) { s->sig[(sig - 1) / 32] |= sigmask(sig); }
inline void sigdelset(sigset_t* s, int sig) { s->sig[(sig - 1) / 32] &= ~sigmask(sig); }
inline bool sigismember(const sigset_t* s, int sig) { return s->sig[(sig - 1) / 32] & sigmask(sig); }
inline void sigemptyset(sigset_t* s) { s->sig[0] = s->sig[1] = 0; }
inline void sigfillset(sigset_t* s) { s->sig[0] = s->sig[1] = ~0ul; }
inline bool sigisemptyset(const sigset_t* s) { return !(s->sig[0] | s->sig[1]); }
inline void sigaddsetmask(sigset_t* s, unsigned long m) { s->sig[0] |= m; }
inline void sigdelsetmask(sigset_t* s, unsigned long m) { s->sig[0] &= ~m; }
inline void siginitset(sigset_t* s, unsigned long m) { s->sig[0] = m; s->sig[1] = 0; }
inline void sigorsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
	r->sig[0] = a->sig[0] | b->sig[0];
	r->sig[1] = a->sig[1] | b->sig[1];
}
inline void sigandsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
	r->sig[0] = a->sig[0] & b->sig[0];
	r->sig[1] = a->sig[1] & b->sig[1];
}
inline void signandsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
	r->sig[0] = a->sig[0] & ~b->sig[0];
	r->sig[1] = a->sig[1] & ~b->sig[1];
}
inline u64 sigset_bits(const sigset_t* s) { return s->sig[0] | static_cast<u64>(s->sig[1]) << 32; }
inline sigset_t sigset_of(u64 bits)
{
	return { { static_cast<unsigned long>(bits), static_cast<unsigned long>(bits >> 32) } };
}

union sigval {
	int sival_int;
	void* sival_ptr;
};

// The signal-information record.  In the kernel the high 16 bits of
// si_code select the layout of the union (the class); user space sees the
// low 16 bits only.
struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int pad[29];
		struct { int pid; u32 uid; } kill;
		struct { int tid; int overrun; sigval value; int private_word; } timer;
		struct { int pid; u32 uid; sigval value; } rt;
		struct { int pid; u32 uid; int status; long utime; long stime; } child;
		struct { void* addr; } fault;
		struct { long band; int fd; } poll;
	} fields;
};
using signal_info = siginfo;
static_assert(sizeof(siginfo) == 128);
static_assert(__builtin_offsetof(siginfo, fields) == 12);

// Classes in the high half of si_code.
constexpr int __SI_KILL = 0 << 16, __SI_TIMER = 1 << 16, __SI_POLL = 2 << 16, __SI_FAULT = 3 << 16,
	__SI_CHLD = 4 << 16, __SI_RT = 5 << 16, __SI_MESGQ = 6 << 16;
constexpr int __SI_MASK = static_cast<int>(0xffff0000u);
// Origins.
constexpr int SI_USER = 0, SI_KERNEL = 0x80, SI_QUEUE = -1, SI_TIMER = __SI_TIMER | 0xfffe,
	SI_MESGQ = __SI_MESGQ | 0xfffd, SI_ASYNCIO = -4, SI_SIGIO = -5, SI_TKILL = -6;
// Fault, trap, child and poll codes.
constexpr int ILL_ILLOPC = __SI_FAULT | 1, ILL_ILLOPN = __SI_FAULT | 2, ILL_BADSTK = __SI_FAULT | 8;
constexpr int FPE_INTDIV = __SI_FAULT | 1, FPE_INTOVF = __SI_FAULT | 2, FPE_FLTDIV = __SI_FAULT | 3,
	FPE_FLTOVF = __SI_FAULT | 4, FPE_FLTUND = __SI_FAULT | 5, FPE_FLTRES = __SI_FAULT | 6,
	FPE_FLTINV = __SI_FAULT | 7;
constexpr int SEGV_MAPERR = __SI_FAULT | 1, SEGV_ACCERR = __SI_FAULT | 2;
constexpr int BUS_ADRALN = __SI_FAULT | 1, BUS_ADRERR = __SI_FAULT | 2, BUS_OBJERR = __SI_FAULT | 3;
constexpr int TRAP_BRKPT = __SI_FAULT | 1, TRAP_TRACE = __SI_FAULT | 2, TRAP_HWBKPT = __SI_FAULT | 4;
constexpr int CLD_EXITED = __SI_CHLD | 1, CLD_KILLED = __SI_CHLD | 2, CLD_DUMPED = __SI_CHLD | 3,
	CLD_TRAPPED = __SI_CHLD | 4, CLD_STOPPED = __SI_CHLD | 5, CLD_CONTINUED = __SI_CHLD | 6;
constexpr int POLL_IN = __SI_POLL | 1, POLL_OUT = __SI_POLL | 2, POLL_MSG = __SI_POLL | 3,
	POLL_ERR = __SI_POLL | 4, POLL_PRI = __SI_POLL | 5, POLL_HUP = __SI_POLL | 6;

// Special information arguments (not pointers).
inline siginfo* const SEND_SIG_NOINFO = reinterpret_cast<siginfo*>(0);
inline siginfo* const SEND_SIG_PRIV = reinterpret_cast<siginfo*>(1);
inline siginfo* const SEND_SIG_FORCED = reinterpret_cast<siginfo*>(2);
inline bool is_si_special(const siginfo* info) { return reinterpret_cast<uintptr_t>(info) <= 2; }

// One queued signal with its information.
struct user_account;
constexpr int SIGQUEUE_PREALLOC = 1;
struct sigqueue {
	list_head list;
	int flags;
	siginfo info;
	user_account* user;
};

// A pending set: queued entries and the set of pending signals.
struct pending_set {
	list_head list;
	sigset_t signal;
};
inline void pending_set_init(pending_set* p)
{
	INIT_LIST_HEAD(&p->list);
	sigemptyset(&p->signal);
}
