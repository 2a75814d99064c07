// Address-space scaffolding for the memory suites: run the test thread on a
// fresh address space, switch between spaces, and enter ring 3 on one to
// execute a list of loads, stores and pushes (faulting pages in), coming
// back through an int3.
#pragma once
#include <zuvex/signal.h>
#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/notifier.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "ring3_util.h"

extern "C" char mm_user_stub_start[], mm_user_stub_end[];

namespace ktest_mm_user {

// Commands of the ring-3 stub, 12 bytes each, ended by op 0.
enum : u32 { OP_END = 0, OP_STORE = 1, OP_LOAD = 2, OP_PUSH = 3 };
struct user_cmd {
	u32 op, addr, value;
};

// Makes mm the task's own and running address space.
inline void use_mm(mm_struct* mm)
{
	task_struct* t = current;
	preempt_disable();
	mm_struct* prev = t->running_mm;
	t->mm = mm;
	t->running_mm = mm;
	if (mm)
		switch_mm(prev, mm, t);
	else
		asm volatile("movl %0, %%cr3" : : "r"(__pa(kernel_page_dir)) : "memory");
	preempt_enable();
}

// The test thread runs on its own address space for the scope.
class user_space {
public:
	user_space()
	{
		task_struct* t = current;
		saved_mm_ = t->mm;
		saved_flags_ = t->flags;
		// Forced fault signals reset the handler and the unkillable
		// flag of the test thread: both come back at the end.
		saved_segv_ = t->sighand->action[SIGSEGV - 1];
		saved_bus_ = t->sighand->action[SIGBUS - 1];
		saved_sigflags_ = t->signal->flags;
		mm_ = mm_struct_alloc();
		if (!mm_)
			return;
		mm_choose_mmap_layout(mm_);
		t->flags &= ~PF_KTHREAD;
		// User pointers are checked against the user limit, as in a process.
		saved_limit_ = get_fs();
		set_fs(USER_DS);
		// As exec does for a kernel thread: the new space becomes its own
		// and running one, and the borrowed one is let go, so that no
		// stale borrowed pointer is put back at the end.
		preempt_disable();
		mm_struct* borrowed = t->running_mm;
		t->mm = mm_;
		t->running_mm = mm_;
		switch_mm(borrowed, mm_, t);
		preempt_enable();
		if (borrowed && borrowed != saved_mm_)
			mmdrop(borrowed);
	}
	~user_space()
	{
		task_struct* t = current;
		preempt_disable();
		if (mm_ && saved_mm_) {
			// Back on the task's own space.
			t->mm = saved_mm_;
			t->running_mm = saved_mm_;
			switch_mm(mm_, saved_mm_, t);
		} else if (mm_) {
			// As exit does: the space stays the running one, with a
			// reference that the next switch away drops.
			atomic_inc(&mm_->count);
			t->mm = nullptr;
			t->running_mm = mm_;
			switch_mm(nullptr, mm_, t);
		}
		t->flags = saved_flags_;
		t->sighand->action[SIGSEGV - 1] = saved_segv_;
		t->sighand->action[SIGBUS - 1] = saved_bus_;
		t->signal->flags = saved_sigflags_;
		preempt_enable();
		set_fs(saved_limit_);
		if (mm_)
			mmput(mm_);
	}
	mm_struct* mm() const { return mm_; }
	bool ok() const { return mm_; }

private:
	mm_struct* mm_ = nullptr;
	mm_struct* saved_mm_;
	unsigned long saved_flags_;
	unsigned long saved_limit_;
	k_sigaction saved_segv_, saved_bus_;
	unsigned saved_sigflags_;
};

// The area count, read under the semaphore as the kernel reads it.
inline int vma_count_of(mm_struct* mm)
{
	rwsem_read_guard map(&mm->mmap_sem);
	return mm->vma_count;
}

// mmap under the semaphore, as the system call does.
inline unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	file* f = nullptr, unsigned long pgoff = 0)
{
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	mm_map_lock_as_current(mm);
	unsigned long r = do_mmap_pgoff(f, addr, len, prot, flags, pgoff);
	up_write(&mm->mmap_sem);
	return r;
}

inline int unmap(unsigned long addr, unsigned long len)
{
	return static_cast<int>(sys_munmap(addr, len));
}

inline pte_t pte_of(mm_struct* mm, unsigned long addr)
{
	pte_t* p = mm_pte_lookup(mm, addr);
	return p ? *p : 0;
}

inline page* page_of(mm_struct* mm, unsigned long addr)
{
	pte_t e = pte_of(mm, addr);
	return pte_present(e) ? pfn_to_page(e >> PAGE_SHIFT) : nullptr;
}

// A fault as the processor reports it for a user-mode access, handled
// from the test thread: the signal path records its result in the task.
inline void user_fault(unsigned long addr, unsigned long error, unsigned long sp)
{
	entry_regs r = {};
	r.cs = 0x73;
	r.ss = 0x7b;
	r.esp = sp;
	r.eip = 0x1000;
	r.eflags = 0x202;
	trap_page_fault_handler(&r, error | 4, addr);
}

constexpr int SIGSEGV_NR = SIGSEGV, SIGBUS_NR = SIGBUS;
// Takes a pending sig of the test thread: its code (0 when none pending)
// and fault address.
inline int take_pending(int sig, unsigned long* addr = nullptr)
{
	sigset_t others;
	others.sig[0] = others.sig[1] = ~0u;
	sigdelset(&others, sig);
	siginfo info = {};
	sighand* sh;
	unsigned long flags = task_sighand_lock(current, &sh);
	int got = sh ? dequeue_signal(current, &others, &info) : 0;
	if (sh)
		task_sighand_unlock(sh, flags);
	recalc_sigpending();
	if (got != sig)
		return 0;
	if (addr)
		*addr = reinterpret_cast<unsigned long>(info.fields.fault.addr);
	return info.si_code;
}

// Ring 3: the stub runs the command list at `cmds` (a user address) and
// comes back.  code: a user address where the stub is copied.
int run_user_commands(unsigned long code, unsigned long cmds, unsigned long stack_top);

} // namespace ktest_mm_user
