// The record at the bottom of every task's 8 KiB kernel stack.
#pragma once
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
	int preempt_count;
	unsigned long addr_limit;
	restart_block restart;
	void* sysenter_return;
};
static_assert(__builtin_offsetof(thread_info_block, flags) == 8);
static_assert(__builtin_offsetof(thread_info_block, preempt_count) == 20);
static_assert(sizeof(thread_info_block) <= 64);

// Thread flag bits.
constexpr int TIF_SYSCALL_TRACE = 0;
constexpr int TIF_NOTIFY_RESUME = 1;
constexpr int TIF_SIGPENDING = 2;
constexpr int TIF_NEED_RESCHED = 3;
constexpr int TIF_SINGLESTEP = 4;
constexpr int TIF_IRET = 5;
constexpr int TIF_NOTSC = 16;
constexpr int TIF_MEMDIE = 20;
constexpr int TIF_DEBUG = 21;
constexpr int TIF_IO_BITMAP = 22;
constexpr int TIF_FORCED_TF = 24;
constexpr int TIF_DEBUGCTLMSR = 25;
constexpr int TIF_DS_AREA_MSR = 26;

// Status bits.
constexpr unsigned long TS_USEDFPU = 1u << 0;
constexpr unsigned long TS_POLLING = 1u << 2;
constexpr unsigned long TS_XSAVE = 1u << 4;

inline thread_info_block* current_thread_info()
{
	unsigned long sp;
	asm("movl %%esp, %0" : "=r"(sp));
	return reinterpret_cast<thread_info_block*>(sp & ~(THREAD_SIZE - 1));
}

inline void set_ti_thread_flag(thread_info_block* ti, int flag)
{
	asm volatile("lock; btsl %1, %0" : "+m"(ti->flags) : "Ir"(flag) : "memory");
}
inline void clear_ti_thread_flag(thread_info_block* ti, int flag)
{
	asm volatile("lock; btrl %1, %0" : "+m"(ti->flags) : "Ir"(flag) : "memory");
}
inline bool test_ti_thread_flag(const thread_info_block* ti, int flag)
{
	return (ti->flags >> flag) & 1;
}
inline bool test_thread_flag(int flag) { return test_ti_thread_flag(current_thread_info(), flag); }
inline void set_thread_flag(int flag) { set_ti_thread_flag(current_thread_info(), flag); }
inline void clear_thread_flag(int flag) { clear_ti_thread_flag(current_thread_info(), flag); }
