// POSIX clocks and per-process interval timers: the clock operations table
// (ids 0..15), timers on the wall and monotonic clocks (hrtimers) and on
// the CPU-time clocks (negative ids, checked from the tick).
#pragma once
#include <zuvex/hrtimer.h>
#include <zuvex/list.h>
#include <zuvex/signal_types.h>
#include <zuvex/spinlock.h>
#include <zuvex/time.h>
#include <zuvex/user_ptr.h>

struct signal_group;
struct sigqueue;
struct task_struct;
struct pid;

struct itimerspec {
	timespec it_interval;
	timespec it_value;
};
static_assert(sizeof(itimerspec) == 16);

// Notification kinds of a sigevent; the thread-id kind is a flag.
constexpr int SIGEV_SIGNAL = 0, SIGEV_NONE = 1, SIGEV_THREAD = 2, SIGEV_THREAD_ID = 4;

struct sigevent_rec {
	sigval value;
	int signo;
	int notify;
	int tid;
	int reserved[12];
};
static_assert(sizeof(sigevent_rec) == 64);
static_assert(__builtin_offsetof(sigevent_rec, tid) == 12);

// The CPU-time side of a timer.
struct cpu_timer_entry {
	list_head entry;
	u64 expires;         // sample at which it fires, 0 = disarmed
	u64 reload;          // 0 = one-shot
	task_struct* task;   // reference held; null once the target is gone
	int fire_state;      // 1 on a firing list, -1 when a reset met the firing
};

struct posix_timer {
	list_head list;               // on the owner's timer list
	int timer_clock_id;
	int timer_ident;
	int overrun_count;            // since the last delivery, -1 after one
	int overrun_last;             // reported with the delivered signal
	int requeue_seq;              // bit 0: a re-arm through the signal is pending
	int notify_kind;
	signal_group* owner;          // null once deleted
	::pid* target;                // reference held
	sigqueue* sigq;               // null for a CPU-time sleeper
	spinlock_t lock;
	task_struct* sleeper;         // the task a CPU-time sleep wakes
	struct {
		hrtimer timer;
		ktime_t interval;
	} real;
	cpu_timer_entry cpu;
};

// A clock's operations; null means the common behaviour.
struct posix_clock_ops {
	int res_ns;
	int (*get_resolution)(int clock, timespec* ts);
	int (*set_clock)(int clock, const timespec* ts);
	int (*read_clock)(int clock, timespec* ts);
	int (*create_timer)(posix_timer* t);
	long (*sleep)(int clock, int flags, const timespec* req, user_ptr<timespec> rmtp);
	long (*restart_sleep)(void* block);
	int (*arm_timer)(posix_timer* t, int flags, const itimerspec* nv, itimerspec* old);
	int (*delete_timer)(posix_timer* t);
	void (*read_timer)(posix_timer* t, itimerspec* out);
};
static_assert(sizeof(posix_clock_ops) == 40);
constexpr int MAX_CLOCKS = 16;
// An arm or delete that met the running callback asks to be retried.
constexpr int TIMER_RETRY = 1;

// Adds n missed expiries; the count stops at the largest int instead of
// wrapping to a negative overrun.
inline void posix_timer_add_overrun(posix_timer* t, u64 n)
{
	s64 v = static_cast<s64>(t->overrun_count) + static_cast<s64>(n > 0x7fffffffull ? 0x7fffffffull : n);
	t->overrun_count = v > 0x7fffffff ? 0x7fffffff : static_cast<int>(v);
}

void register_posix_clock(int id, const posix_clock_ops* ops);
int do_posix_clock_nosettime(int clock, const timespec* ts);
long do_posix_clock_nonanosleep(int clock, int flags, const timespec* req, user_ptr<timespec> rmtp);
int posix_no_timer_create(posix_timer* t);

// Queues the timer's preallocated signal; 1 when it is ignored.
int posix_timer_event(posix_timer* t, int private_value);
// Deletes every timer of the process (exit and exec).
void posix_timers_release_all(signal_group* sig);
// The re-arm when a timer signal is dequeued.
void posix_timer_schedule_next(siginfo* info);

// CPU-time clocks: id = (~pid << 3) | (per-thread ? 4 : 0) | which.
constexpr int CPUCLOCK_PROF = 0, CPUCLOCK_VIRT = 1, CPUCLOCK_SCHED = 2;
constexpr int CPUCLOCK_PERTHREAD_MASK = 4, CPUCLOCK_CLOCK_MASK = 3;
constexpr int cpuclock_pid(int clock) { return ~(clock >> 3); }
constexpr bool cpuclock_perthread(int clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
constexpr int cpuclock_which(int clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr int make_process_cpuclock(int pid, int which) { return (~pid << 3) | which; }
constexpr int make_thread_cpuclock(int tid, int which) { return (~tid << 3) | CPUCLOCK_PERTHREAD_MASK | which; }
constexpr int CLOCK_PROCESS_CPU_ID = make_process_cpuclock(0, CPUCLOCK_SCHED);   // -6
constexpr int CLOCK_THREAD_CPU_ID = make_thread_cpuclock(0, CPUCLOCK_SCHED);     // -2
static_assert(CLOCK_PROCESS_CPU_ID == -6 && CLOCK_THREAD_CPU_ID == -2);

int cpu_clock_check(int clock);
int cpu_clock_getres(int clock, timespec* ts);
int cpu_clock_set(int clock, const timespec* ts);
int cpu_clock_get(int clock, timespec* ts);
int cpu_timer_create(posix_timer* t);
int cpu_timer_set(posix_timer* t, int flags, const itimerspec* nv, itimerspec* old);
void cpu_timer_get(posix_timer* t, itimerspec* out);
int cpu_timer_delete(posix_timer* t);
void cpu_timer_rearm(posix_timer* t);
long cpu_nanosleep(int clock, int flags, const timespec* req, user_ptr<timespec> rmtp);
// A thread's exit: timers on its clocks keep what was left and lose it.
void cpu_timers_exit(task_struct* tsk);

// The process CPU-time timers (kernel/posix-cpu-timers.cpp): the tick's
// check and the RLIMIT_CPU timer a new limit re-arms.
void posix_cpu_timers_tick();
void cpu_rlimit_timer_update(unsigned long seconds);
