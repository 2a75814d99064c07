// Process tracing: a tracer attaches to a task, stops it at signals,
// system-call boundaries, single steps and process events, reads and
// writes its memory and registers, and resumes it.
#pragma once
#include <asm/ptrace.h>
#include <zuvex/types.h>

struct task_struct;
struct siginfo;

// trace_flags bits.
constexpr unsigned long PT_PTRACED = 0x001;
constexpr unsigned long PT_TRACESYSGOOD = 0x004;
constexpr unsigned long PT_PTRACE_CAP = 0x008;
constexpr unsigned long PT_TRACE_FORK = 0x010;
constexpr unsigned long PT_TRACE_VFORK = 0x020;
constexpr unsigned long PT_TRACE_CLONE = 0x040;
constexpr unsigned long PT_TRACE_EXEC = 0x080;
constexpr unsigned long PT_TRACE_VFORK_DONE = 0x100;
constexpr unsigned long PT_TRACE_EXIT = 0x200;
constexpr unsigned long PT_TRACE_MASK = 0x3f4;

// Event numbers (bits 8-15 of an event stop code).
constexpr int PTRACE_EVENT_FORK = 1, PTRACE_EVENT_VFORK = 2, PTRACE_EVENT_CLONE = 3, PTRACE_EVENT_EXEC = 4,
	PTRACE_EVENT_VFORK_DONE = 5, PTRACE_EVENT_EXIT = 6;

// Access modes of the permission test.
constexpr unsigned PTRACE_MODE_READ = 1, PTRACE_MODE_ATTACH = 2;

// Requests.
enum : long {
	PTRACE_TRACEME = 0,
	PTRACE_PEEKTEXT = 1,
	PTRACE_PEEKDATA = 2,
	PTRACE_PEEKUSR = 3,
	PTRACE_POKETEXT = 4,
	PTRACE_POKEDATA = 5,
	PTRACE_POKEUSR = 6,
	PTRACE_CONT = 7,
	PTRACE_KILL = 8,
	PTRACE_SINGLESTEP = 9,
	PTRACE_GETREGS = 12,
	PTRACE_SETREGS = 13,
	PTRACE_GETFPREGS = 14,
	PTRACE_SETFPREGS = 15,
	PTRACE_ATTACH = 16,
	PTRACE_DETACH = 17,
	PTRACE_GETFPXREGS = 18,
	PTRACE_SETFPXREGS = 19,
	PTRACE_OLDSETOPTIONS = 21,
	PTRACE_SYSCALL = 24,
	PTRACE_GET_THREAD_AREA = 25,
	PTRACE_SET_THREAD_AREA = 26,
	PTRACE_SYSEMU = 31,
	PTRACE_SYSEMU_SINGLESTEP = 32,
	PTRACE_SINGLEBLOCK = 33,
	PTRACE_SETOPTIONS = 0x4200,
	PTRACE_GETEVENTMSG = 0x4201,
	PTRACE_GETSIGINFO = 0x4202,
	PTRACE_SETSIGINFO = 0x4203,
};

// The user area of the peek/poke-user requests.
constexpr unsigned long PTRACE_USER_AREA_SIZE = 284;
constexpr unsigned long PTRACE_USER_DEBUGREG_OFFSET = 252;
constexpr unsigned PTRACE_GENERAL_WORDS = 17;

// 0 when the current task may inspect (mode 1) or attach to (mode 2) t,
// else -EPERM; ptrace_access_permitted is the boolean form for /proc.
[[nodiscard]] int ptrace_access_check(task_struct* t, unsigned mode);
bool ptrace_access_permitted(task_struct* task, unsigned mode);

// The tracer relation (task-list lock held for writing).
void ptrace_link(task_struct* child, task_struct* tracer);
void ptrace_unlink_task(task_struct* child);
// A tracer lets go of p (its exit): true when p is a zombie nobody will
// reap any more and must be released by the caller.
bool ptrace_detach_and_check(task_struct* tracer, task_struct* p);

// Stops the current task for its tracer; called with its handler lock
// held (interrupts off), returns with it held again.
void ptrace_stop_for_tracer(int code, int clear_code, siginfo* info);
// An event stop (SIGTRAP | event << 8).
void ptrace_report_event(int code);
// A step into a signal handler (plain SIGTRAP stop), when traced.
void ptrace_report_step();
// The tracer's look at a dequeued signal (handler lock held): the signal
// to act on, or 0 when the tracer cancelled it.
int ptrace_signal_intercept(int signr, siginfo* info);
// A successful exec of a traced task: the exec event or SIGTRAP.
void ptrace_exec_report();
// Fork's trace event choice and the tracing links of a new child.
int ptrace_fork_event(unsigned long clone_flags);
void ptrace_fork_link(task_struct* child, unsigned long clone_flags, int event);

// Architecture side.
long arch_ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data);
void ptrace_arch_disable(task_struct* child);
void user_step_enable(task_struct* task, int block);
void user_step_disable(task_struct* task);
long syscall_entry_trace(entry_regs* regs);
void syscall_exit_trace(entry_regs* regs);
void trap_send_sigtrap(task_struct* task, entry_regs* regs, long error_code, int si_code);
int regset_general_get(task_struct* t, unsigned long* out);
int regset_general_set(task_struct* t, const unsigned long* in);

