// The record at the bottom of every task's 8 KiB kernel stack.
#pragma once
#include <asm/page.h>
#include <zuvex/types.h>

struct task_struct;

constexpr unsigned long THREAD_SIZE = 8192;

struct restart_block {
	long (*fn)(restart_block*);
	unsigned long arg0, arg1, arg2, arg3;
};

struct thread_info_block {
	task_struct* task;
	void* exec_domain;
	unsigned long flags;
	unsigned long status;
	u32 cpu;
	// The task's preemption count while it is switched out.
	int preempt_count;
	unsigned long addr_limit;
	restart_block restart;
	void* sysenter_return;
	// The interrupted stack when this one is an interrupt stack.
	unsigned long previous_esp;
};
// The entry code reaches these by offset.
static_assert(__builtin_offsetof(thread_info_block, flags) == 8);
static_assert(__builtin_offsetof(thread_info_block, status) == 12);
static_assert(__builtin_offsetof(thread_info_block, addr_limit) == 24);

// Flags word bits.
constexpr int TIF_SYSCALL_TRACE = 0;
constexpr int TIF_NOTIFY_RESUME = 1;
constexpr int TIF_SIGPENDING = 2;
constexpr int TIF_NEED_RESCHED = 3;
constexpr int TIF_SINGLESTEP = 4;
constexpr int TIF_IRET = 5;
constexpr int TIF_SYSCALL_EMU = 6;
constexpr int TIF_SECCOMP = 8;
// Switched with the task (the switch code's work masks).
constexpr int TIF_NOTSC = 16;
constexpr int TIF_MEMDIE = 20;
constexpr int TIF_DEBUG = 21;
constexpr int TIF_IO_BITMAP = 22;
constexpr int TIF_FORCED_TF = 24;
constexpr int TIF_DEBUGCTLMSR = 25;
constexpr int TIF_DS_AREA_MSR = 26;

constexpr unsigned long TIF_WORK_SYSCALL_ENTRY = 0x1d1;
constexpr unsigned long TIF_WORK_SYSCALL_EXIT = 0x91;
constexpr unsigned long TIF_ALLWORK_MASK = 0xfeff;
constexpr unsigned long TIF_WORK_MASK = 0xfe2e;

// Status word bits.
constexpr unsigned long TS_USEDFPU = 0x1;
constexpr unsigned long TS_POLLING = 0x4;   // the idle task polls need-resched
constexpr unsigned long TS_RESTORE_SIGMASK = 0x8;   // restore saved_blocked after the handler frame
constexpr unsigned long TS_XSAVE = 0x10;

// Address limits.
constexpr unsigned long KERNEL_DS = 0xFFFFFFFFul;
constexpr unsigned long USER_DS = PAGE_OFFSET;

inline thread_info_block* current_thread_info()
{
	unsigned long sp;
	asm("movl %%esp, %0" : "=r"(sp));
	return reinterpret_cast<thread_info_block*>(sp & ~(THREAD_SIZE - 1));
}

inline bool test_thread_flag(int bit) { return current_thread_info()->flags & (1ul << bit); }
inline void set_thread_flag(int bit) { __atomic_or_fetch(&current_thread_info()->flags, 1ul << bit, __ATOMIC_RELAXED); }
inline void clear_thread_flag(int bit) { __atomic_and_fetch(&current_thread_info()->flags, ~(1ul << bit), __ATOMIC_RELAXED); }

inline void set_ti_thread_flag(thread_info_block* ti, int bit) { __atomic_or_fetch(&ti->flags, 1ul << bit, __ATOMIC_RELAXED); }
inline void clear_ti_thread_flag(thread_info_block* ti, int bit) { __atomic_and_fetch(&ti->flags, ~(1ul << bit), __ATOMIC_RELAXED); }
inline bool test_ti_thread_flag(const thread_info_block* ti, int bit) { return ti->flags & (1ul << bit); }

inline unsigned long get_fs() { return current_thread_info()->addr_limit; }
inline void set_fs(unsigned long limit) { current_thread_info()->addr_limit = limit; }

// Lifts or restores the address limit for the guard's scope.
class addr_limit_guard {
public:
	explicit addr_limit_guard(unsigned long limit) : old_(get_fs()) { set_fs(limit); }
	~addr_limit_guard() { set_fs(old_); }
	addr_limit_guard(const addr_limit_guard&) = delete;
	addr_limit_guard& operator=(const addr_limit_guard&) = delete;
private:
	unsigned long old_;
};
