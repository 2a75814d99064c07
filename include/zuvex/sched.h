// Tasks and the scheduler: task states, policies and priorities, the task
// record, scheduling classes and the calls that sleep, wake and switch.
#pragma once
#include <asm/barrier.h>
#include <asm/i387.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <zuvex/atomic.h>
#include <zuvex/cpumask.h>
#include <zuvex/debug.h>
#include <zuvex/list.h>
#include <zuvex/owned_ref.h>
#include <zuvex/plist.h>
#include <zuvex/user_ptr.h>
#include <zuvex/preempt.h>
#include <zuvex/proportions.h>
#include <zuvex/rbtree.h>
#include <zuvex/signal_types.h>

// Run states (bits; wake-ups pass masks of them).
constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 1;
constexpr long TASK_UNINTERRUPTIBLE = 2;
constexpr long TASK_STOPPED = 4;
constexpr long TASK_TRACED = 8;
constexpr long EXIT_ZOMBIE = 16;
constexpr long EXIT_DEAD = 32;
constexpr long TASK_DEAD = 64;
constexpr long TASK_WAKEKILL = 128;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr long TASK_ALL = TASK_NORMAL | TASK_STOPPED | TASK_TRACED;

// Policies.
constexpr unsigned SCHED_NORMAL = 0;
constexpr unsigned SCHED_FIFO = 1;
constexpr unsigned SCHED_RR = 2;
constexpr unsigned SCHED_BATCH = 3;
constexpr unsigned SCHED_IDLE = 5;

constexpr int MAX_USER_RT_PRIO = 100;
constexpr int MAX_RT_PRIO = 100;
constexpr int MAX_PRIO = 140;
constexpr int DEFAULT_PRIO = 120;
constexpr int NICE_TO_PRIO(int nice) { return DEFAULT_PRIO + nice; }
constexpr int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }

// Task flags.
constexpr unsigned long PF_STARTING = 0x00000002;
constexpr unsigned long PF_EXITING = 0x00000004;
constexpr unsigned long PF_EXITPIDONE = 0x00000008;
constexpr unsigned long PF_VCPU = 0x00000010;
constexpr unsigned long PF_FORKNOEXEC = 0x00000040;
constexpr unsigned long PF_SUPERPRIV = 0x00000100;
constexpr unsigned long PF_DUMPCORE = 0x00000200;
constexpr unsigned long PF_SIGNALED = 0x00000400;
// In memory reclaim: its own allocations may use the reserves and never
// recurse into reclaim.
constexpr unsigned long PF_MEMALLOC = 0x00000800;
// A writeback thread of the pool (mm/pdflush.cpp).
constexpr unsigned long PF_FLUSHER = 0x00001000;
constexpr unsigned long PF_NOFREEZE = 0x00008000;
constexpr unsigned long PF_FROZEN = 0x00010000;
constexpr unsigned long PF_KSWAPD = 0x00040000;
constexpr unsigned long PF_SWAPOFF = 0x00080000;
constexpr unsigned long PF_KTHREAD = 0x00200000;
constexpr unsigned long PF_RANDOMIZE = 0x00400000;
// May write pages to a congested queue (the reclaimer thread).
constexpr unsigned long PF_SWAPWRITE = 0x00800000;
constexpr unsigned long PF_THREAD_BOUND = 0x04000000;
constexpr unsigned long PF_FREEZER_NOSIG = 0x80000000;

constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;
constexpr int TASK_COMM_LEN = 16;

struct task_struct;
struct run_queue;
struct fair_queue;
struct cred;
struct pid;
struct mm_struct;
struct signal_group;
struct sighand;

struct load_weight {
	unsigned long weight;
	unsigned long inverse_weight;
};

struct fair_entity {
	load_weight load;          // weight and its cached inverse
	rbtree_node tree_node;
	list_head task_link;
	int on_queue;
	u64 run_start;
	u64 sum_exec;
	u64 virtual_runtime;
	u64 prev_sum_exec;
	fair_entity* parent;
	fair_queue* queue;
	fair_queue* own_queue;
	// Of sum_exec, what was charged to the task's cpuacct groups (they are
	// settled when the task leaves the processor and at each tick).
	u64 charged_exec;
};

struct rt_entity {
	list_head run_link;
	unsigned long watchdog_ticks;
	unsigned int slice_ticks;
	int nr_cpus_allowed;
};

constexpr unsigned RR_TIMESLICE = 100;   // ticks

// The table of class operations; the classes chain through lower_class.
struct scheduling_class {
	const scheduling_class* lower_class;
	void (*add_task)(run_queue* rq, task_struct* p, int wakeup);
	void (*remove_task)(run_queue* rq, task_struct* p, int sleep);
	void (*yield_cpu)(run_queue* rq);
	void (*preempt_check)(run_queue* rq, task_struct* p, int sync);
	task_struct* (*choose_next)(run_queue* rq);
	void (*put_back_prev)(run_queue* rq, task_struct* p);
	void (*mark_current)(run_queue* rq);
	void (*on_tick)(run_queue* rq, task_struct* p, int queued);
	void (*on_fork_new)(run_queue* rq, task_struct* p);
	void (*on_leave_class)(run_queue* rq, task_struct* p, int running);
	void (*on_enter_class)(run_queue* rq, task_struct* p, int running);
	void (*on_prio_change)(run_queue* rq, task_struct* p, int oldprio, int running);
	void (*on_group_move)(run_queue* rq, task_struct* p);
};

extern const scheduling_class rt_sched_class, fair_sched_class, idle_sched_class;

// The architecture's per-task state.
struct task_arch_state {
	u64 tls_array[3];
	unsigned long kernel_stack_top;
	unsigned long saved_sp;
	unsigned long sysenter_cs;
	unsigned long resume_ip;
	unsigned long fs, gs;
	unsigned long debugreg[6];
	unsigned long cr2, trap_no, error_code;
	unsigned long* io_bitmap_ptr;
	unsigned long iopl;
	unsigned long io_bitmap_max;
	unsigned long debugctlmsr;
	fpu_context fpu;   // the lazily switched FPU state
};

enum pid_type { PIDTYPE_PID = 0, PIDTYPE_PGID = 1, PIDTYPE_SID = 2, PIDTYPE_MAX = 3 };

struct pid_link {
	list_head node;
	::pid* pid;
};

struct completion;

struct task_struct {
	volatile long state;
	thread_info_block* stack;
	atomic_t usage;
	unsigned long flags;
	int kernel_lock_depth;
	int priority, static_priority, normal_priority;
	unsigned int realtime_priority;
	const scheduling_class* class_ops;
	fair_entity fair;
	rt_entity rt;
	unsigned int policy;
	cpumask_t allowed_cpus;
	int on_rq;
	mm_struct* mm;
	mm_struct* running_mm;
	unsigned long voluntary_switches, involuntary_switches;
	task_arch_state thread;

	int exit_state;
	int exit_code, exit_signal;
	int pid_nr, tgid;
	task_struct* real_parent;
	task_struct* parent;
	task_struct* group_leader;
	list_head children;
	list_head sibling;
	list_head tasks;
	pid_link pids[PIDTYPE_MAX];

	const ::cred* real_cred;
	const ::cred* cred;
	char comm[TASK_COMM_LEN];

	// Signals: the process's record and handler table, the masks, the
	// private pending set, the alternate stack, the delivery notifier.
	::signal_group* signal;
	::sighand* sighand;
	sigset_t blocked, saved_blocked;
	sigset_t saved_sigmask;   // restored after the handler frame (sigsuspend)
	pending_set pending;
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	int (*notifier)(void* data);
	void* notifier_data;
	sigset_t* notifier_mask;
	siginfo* last_signal_info;

	unsigned long utime, stime, gtime;
	unsigned long nvcsw_at_sleep;

	// Filesystem context and descriptor table (the file system's records;
	// copied or shared at fork, dropped at exit).
	struct fs_struct* fs;
	struct files_table* files;

	// Process life cycle (fork, exec, exit, wait).
	int death_signal;                  // sent when the parent dies; 0 at fork
	unsigned has_execed : 1;
	list_head thread_group;            // the other threads of the process
	completion* vfork_completion;      // the vfork parent's, until exec or exit
	int* child_tid_set_address;
	int* child_tid_clear_address;
	u32 parent_exec_seq, own_exec_seq;
	u64 start_time, real_start_time;
	unsigned long min_flt, maj_flt;
	struct nsproxy* nsproxy;
	const struct binfmt* binfmt;
	// Execution domain personality word (the domain itself is in the
	// thread_info_block) and secure computing mode (0 off, 1 strict).
	unsigned long personality;
	int seccomp_mode;
	// Out-of-memory adjustment (-17 exempts the task, -16..15 shift its
	// score), inherited at fork, set through /proc/<pid>/oom_adj.
	int oom_adj;
	// Set while the task reclaims memory: slab pages freed meanwhile.
	struct reclaim_state* reclaim_state;
	// The pages this task dirtied lately, as a share of all tasks'
	// dirtying: a heavy writer's device limit shrinks by up to an eighth
	// so that lighter writers of the device keep room (starts empty).
	prop_local_single dirties;
	// Control groups: the member set (one reference) and the link in its
	// task list (empty until task links are enabled).
	struct cgroup_member_set* cgroups;
	list_head cg_list;

	// Fast user mutexes: the robust-list head in user space, the
	// priority-inheritance states this task owns and one spare state; the
	// priority-inheritance waiters of the locks it owns and the waiter it
	// is blocked as (kernel/futex*.cpp, kernel/rtmutex.cpp).
	struct robust_list_head* robust_head_addr;
	list_head pi_state_list;
	struct pi_futex_state* pi_state_cache;
	plist_anchor pi_waiter_list;
	struct rt_waiter* pi_waiting_on;
	// System V semaphore undo records, shared by CLONE_SYSVSEM (ipc/sem.cpp).
	struct sem_undo_list* sysvsem_undo;
	// Process tracing: the trace flags and event message, the tasks this
	// one traces, and this task's link on its tracer's list.
	unsigned long trace_flags;
	unsigned long trace_message;
	list_head traced_children;
	list_head trace_link;
	// Block submission: bios that stacked drivers submitted while this
	// task's generic_make_request was running, and the tail link of that
	// list (null when no submission runs) (block/blk-core.cpp).
	struct bio* bio_list;
	struct bio** bio_tail;
	// The task's I/O context (block/blk-ioc.cpp), none until its first
	// block I/O or priority change; changed with preemption off.
	struct io_context* io_context;
	// The task's open journal handle (fs/jbd), never inherited.
	void* journal_info;
	// Passed-file lists whose release is under way in this task: a list
	// whose files close sockets carrying more lists adds those here
	// instead of recursing (net/core/scm.cpp); null when none is.
	list_head* scm_work_list;
	// The pipe of this task's file-to-file splices (sendfile), made at
	// first use and freed at exit (fs/splice.cpp).
	struct pipe_info* splice_pipe;
	// The page run of the buffered write this task is in (on the writer's
	// stack, mm/filemap.cpp), null outside one; never inherited.
	class page_write_run* write_run;
};

extern task_struct init_task;

// The task whose kernel stack is in use: one load, where the thread record
// at the bottom of the stack took three instructions.  The switch sets it
// with the stack pointer, interrupts off, so an interrupt, a fault or a new
// task's first instruction never sees the two disagree; its static value is
// the boot task, right before the first instruction of the kernel runs.
// What lives in the thread record itself (flags, preemption count, address
// limit) stays with current_thread_info().
extern task_struct* sched_running_task;
inline task_struct* get_current() { return sched_running_task; }
#define current (get_current())

inline thread_info_block* task_thread_info(const task_struct* p) { return p->stack; }
inline bool test_tsk_thread_flag(const task_struct* p, int f) { return test_ti_thread_flag(p->stack, f); }
// The flag and, for the running task, its mirror that preempt_enable tests
// (zuvex/preempt.h).  Interrupts off: an interrupt between the two writes
// could reschedule and clear both, and the second would then undo that.
inline void set_tsk_need_resched(task_struct* p)
{
	debug_lock_check_with([] { return irqs_disabled(); }, "need-resched set with interrupts on");
	set_ti_thread_flag(p->stack, TIF_NEED_RESCHED);
	if (p == sched_running_task)
		sched_need_resched = true;
}
inline void clear_tsk_need_resched(task_struct* p)
{
	debug_lock_check_with([] { return irqs_disabled(); }, "need-resched cleared with interrupts on");
	clear_ti_thread_flag(p->stack, TIF_NEED_RESCHED);
	if (p == sched_running_task)
		sched_need_resched = false;
}
// The same for the running task, which the caller is (the scheduler's
// own clear, without the comparison).
inline void clear_running_need_resched(task_struct* running)
{
	debug_lock_check(running == sched_running_task, "need-resched cleared as the running task's on another");
	debug_lock_check_with([] { return irqs_disabled(); }, "need-resched cleared with interrupts on");
	clear_ti_thread_flag(running->stack, TIF_NEED_RESCHED);
	sched_need_resched = false;
}
inline bool test_tsk_need_resched(const task_struct* p) { return test_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline bool need_resched() { return unlikely(test_thread_flag(TIF_NEED_RESCHED)); }

inline bool signal_pending(const task_struct* p) { return unlikely(test_tsk_thread_flag(p, TIF_SIGPENDING)); }
// signal_pending(current) from the caller's own thread flags: through the
// task record the compiler cannot know they are the same word, and loads
// the task and its stack pointer first.
inline bool signal_pending_self() { return unlikely(test_thread_flag(TIF_SIGPENDING)); }
inline bool fatal_signal_pending(const task_struct* p)
{
	return signal_pending(p) && sigismember(&p->pending.signal, SIGKILL);
}
// Whether a sleeper in this state is woken by its pending signals.
inline bool signal_pending_state(long state, const task_struct* p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

inline void set_task_state(task_struct* p, long state)
{
	p->state = state;
	asm volatile("" ::: "memory");
}
inline void __set_current_state(long state) { current->state = state; }
inline void set_current_state(long state)
{
	current->state = state;
	mb();
}

inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool rt_task(const task_struct* p) { return rt_prio(p->priority); }
inline int task_nice(const task_struct* p) { return PRIO_TO_NICE(p->static_priority); }

// Task records and their references.
void get_task_struct(task_struct* p);
void put_task_struct(task_struct* p);
// An owning reference on a task record.
using task_ref = owned_ref<task_struct, put_task_struct>;
// A new count on p, which the caller keeps alive while it is taken
// (current, or a task found under the RCU read lock).
[[nodiscard]] inline task_ref task_ref_get(task_struct* p)
{
	get_task_struct(p);
	return task_ref::adopt(p);
}

// Scheduler core.
asmlinkage void schedule();
asmlinkage void preempt_schedule_on_irq_return();
extern "C" void preempt_schedule_irq();
int _cond_resched();
inline int cond_resched() { return need_resched() ? _cond_resched() : 0; }
int cond_resched_lock(struct spinlock_t* lock) __must_hold(lock);
int cond_resched_softirq();
int wake_up_process(task_struct* p);
int wake_up_task_in_state(task_struct* p, long state);
void yield();
void io_schedule();
long io_schedule_with_timeout(long timeout);
// Sleeps until woken or until timeout ticks passed; returns the ticks left.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void msleep(unsigned int ms);
unsigned long msleep_interruptible(unsigned int ms);

void sched_boot_init();
void sched_set_boot_idle_class();
void sched_clamp_granularity();
void sched_tick();
void sched_fork_setup(task_struct* p, unsigned long clone_flags);
void sched_wake_new_task(task_struct* p, unsigned long clone_flags);
asmlinkage void sched_child_first_run(task_struct* prev);
void sched_set_boosted_priority(task_struct* p, int prio);
void set_user_nice(task_struct* p, long nice);
// Kernel-internal policy change (no permission checks): 0 or -EINVAL.
[[nodiscard]] int sched_setscheduler_nocheck(task_struct* p, unsigned policy, int rt_priority);
[[nodiscard]] int sched_setscheduler(task_struct* p, unsigned policy, int rt_priority);
void sched_show_tasks(unsigned long state_mask);

unsigned long sched_running_count();
u64 sched_switch_count();
int sched_iowait_count();
unsigned long sched_active_count();
bool sched_cpu_is_idle(int cpu);
bool sched_task_is_current(const task_struct* p);
bool addr_in_sched_text(unsigned long addr);
// delta x weight / lw.weight, with the cached inverse of lw (fair class).
u64 sched_scale_by_weight(unsigned long delta, unsigned long weight, load_weight* lw);
// The run-queue clock in nanoseconds (updated at every queue operation).
u64 sched_clock_ns();
// Total run time of a task in nanoseconds, including the current slice.
u64 task_sum_exec(task_struct* p);

// Processor time counters in ticks (for /proc/stat).
struct cpu_time_counters {
	u64 user, nice, system, softirq, irq, idle, iowait, steal, guest;
};
extern cpu_time_counters cpu_times;
// Charges one tick to p (user_tick: the tick interrupted user mode).
void sched_account_tick(task_struct* p, int user_tick);
void sched_account_tick_current(int user_tick);
// The load average (fixed point, 11 fraction bits) over 1, 5 and 15 minutes.
extern unsigned long avenrun[3];
void calc_global_load(unsigned long ticks);
int task_prio_value(const task_struct* p);
bool task_may_set_nice(task_struct* p, int nice);
long sched_rr_interval_ticks(task_struct* p);

extern int sched_compat_yield;
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
[[nodiscard]] int sched_rt_tunables_set(int period_us, int runtime_us);
struct sysctl_table;
struct file;
int sched_rt_sysctl_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos);

// Architecture: the register switch and kernel threads.
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
extern "C" __attribute__((regparm(3))) task_struct* switch_to_finish(task_struct* prev, task_struct* next);
// Debug build: "BUG: running task ..." with a stack trace, once, when the
// running task is not the one the thread record of the stack in use names
// (checked at every switch and every system-call return).
asmlinkage void sched_running_task_report(const thread_info_block* ti);
// Debug build: "BUG: system call returns with preemption count ...", once
// (checked at every system-call return).
asmlinkage void sched_preempt_count_report();
// Debug build: "BUG: need-resched mirror ..." with a stack trace, once,
// when the mirror preempt_enable tests and the running task's flag differ
// (checked at every switch).
void sched_need_resched_report();
inline void sched_running_task_verify()
{
	if constexpr (zuvex_debug) {
		const thread_info_block* ti = current_thread_info();
		if (unlikely(ti->task != sched_running_task))
			sched_running_task_report(ti);
		if (unlikely(sched_need_resched != test_tsk_need_resched(sched_running_task)))
			sched_need_resched_report();
	}
}
[[noreturn]] void idle_task_loop();
void disable_hlt();
void enable_hlt();
extern void (*pm_idle)();

// Minimal task life cycle for kernel threads (creation, exit).
constexpr unsigned long CLONE_VM = 0x100;
constexpr unsigned long CLONE_FS = 0x200;
constexpr unsigned long CLONE_FILES = 0x400;
constexpr unsigned long CLONE_SIGHAND = 0x800;
constexpr unsigned long CLONE_VFORK = 0x4000;
constexpr unsigned long CLONE_UNTRACED = 0x800000;
constexpr unsigned long CSIGNAL = 0xff;
constexpr unsigned long CLONE_PTRACE = 0x2000;
constexpr unsigned long CLONE_PARENT = 0x8000;
constexpr unsigned long CLONE_NEWNS = 0x20000;
constexpr unsigned long CLONE_SYSVSEM = 0x40000;
constexpr unsigned long CLONE_SETTLS = 0x80000;
constexpr unsigned long CLONE_PARENT_SETTID = 0x100000;
constexpr unsigned long CLONE_CHILD_CLEARTID = 0x200000;
constexpr unsigned long CLONE_CHILD_SETTID = 0x1000000;
constexpr unsigned long CLONE_STOPPED = 0x2000000;
constexpr unsigned long CLONE_NEWUTS = 0x4000000;
constexpr unsigned long CLONE_NEWIPC = 0x8000000;
constexpr unsigned long CLONE_NEWPID = 0x20000000;
constexpr unsigned long CLONE_NEWNET = 0x40000000;
constexpr unsigned long CLONE_IO = 0x80000000;
[[noreturn]] void do_exit(long code);
// Start-up: the boot task's records (kernel/init_task.cpp) and the
// process caches (kernel/fork.cpp).
void boot_task_setup();
void fork_init();
// The task after p on the task list, for walks of every task.
task_struct* task_list_next(task_struct* p);
extern int nr_processes_alive;
// The current task's name ("swapper" before the boot task is bound to its
// stack), pid and record for the trap, oops and allocator reports, and
// whether the idle task is running (soft-interrupt accounting).
const char* current_comm();
int current_pid();
void* current_task();
// The thread record at the bottom of the current task's own stack: an oops
// shows it beside the one under the stack pointer, which differ only when
// the running-task global and the stack in use disagree.
void* current_task_stack();
bool current_is_idle_task();
void set_task_comm(task_struct* p, const char* name);
