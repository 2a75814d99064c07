// I/O permissions of user programs: the I/O privilege level in the flags
// (iopl) and the per-task port bitmap (ioperm), copied into the task state
// segment at the task's first port access after a switch or a change.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>

asmlinkage long sys_iopl(unsigned long level)
{
	entry_regs* regs = current_user_regs();
	unsigned long old = (regs->eflags >> 12) & 3;
	if (level > 3)
		return -EINVAL;
	if (level > old && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	regs->eflags = (regs->eflags & ~0x3000ul) | (level << 12);
	set_thread_flag(TIF_IRET);
	current->thread.iopl = level << 12;
	// The live flags too: the SYSENTER return keeps them, and the task
	// switch saves and restores them per task.
	unsigned long f;
	asm volatile("pushfl; popl %0" : "=r"(f));
	f = (f & ~0x3000ul) | (level << 12);
	asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
	return 0;
}

// --- the per-task port bitmap ---------------------------------------------

#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>

namespace {

constexpr unsigned IO_BITMAP_WORDS = IO_BITMAP_BYTES / 4;

// The size in bytes of the part that is not all ones, in whole words.
unsigned long io_bitmap_used(const u32* b)
{
	unsigned long last = 0;
	for (unsigned i = 0; i < IO_BITMAP_WORDS; i++)
		if (b[i] != ~0u)
			last = i;
	return (last + 1) * 4;
}

} // namespace

asmlinkage long sys_ioperm(unsigned long from, unsigned long num, int on)
{
	if (from + num <= from || from + num > 65536)
		return -EINVAL;
	if (on && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	task_struct* t = current;
	auto* b = reinterpret_cast<u32*>(t->thread.io_bitmap_ptr);
	if (!b) {
		b = kmalloc_array<u32>(IO_BITMAP_WORDS, GFP_KERNEL);
		if (!b)
			return -ENOMEM;
		memset(b, 0xff, IO_BITMAP_BYTES);
		t->thread.io_bitmap_ptr = reinterpret_cast<unsigned long*>(b);
		set_thread_flag(TIF_IO_BITMAP);
	}
	preempt_disable();
	for (unsigned long p = from; p < from + num; p++) {
		if (on)
			b[p / 32] &= ~(1u << (p % 32));
		else
			b[p / 32] |= 1u << (p % 32);
	}
	t->thread.io_bitmap_max = io_bitmap_used(b);
	// The next port access faults and copies the new bitmap in.
	tss_io_bitmap_changed();
	preempt_enable();
	return 0;
}

void io_bitmap_copy_for_fork(task_struct* p, int* err)
{
	const unsigned long* from = current->thread.io_bitmap_ptr;
	p->thread.io_bitmap_ptr = nullptr;
	p->thread.io_bitmap_max = 0;
	clear_ti_thread_flag(p->stack, TIF_IO_BITMAP);
	if (!from)
		return;
	auto* b = kmalloc_array<unsigned long>(IO_BITMAP_BYTES / sizeof(unsigned long), GFP_KERNEL);
	if (!b) {
		*err = -ENOMEM;
		return;
	}
	memcpy(b, from, IO_BITMAP_BYTES);
	p->thread.io_bitmap_ptr = b;
	p->thread.io_bitmap_max = current->thread.io_bitmap_max;
	set_ti_thread_flag(p->stack, TIF_IO_BITMAP);
}

void io_bitmap_release(task_struct* p)
{
	if (!p->thread.io_bitmap_ptr)
		return;
	preempt_disable();
	tss_io_bitmap_release(p);
	kfree(p->thread.io_bitmap_ptr);
	p->thread.io_bitmap_ptr = nullptr;
	p->thread.io_bitmap_max = 0;
	clear_ti_thread_flag(p->stack, TIF_IO_BITMAP);
	preempt_enable();
}

// At the switch: the next task's bitmap (copied in at its first port
// access unless it is still in place), or none.
void io_bitmap_switch(task_struct* prev, task_struct* next)
{
	(void)prev;
	tss_io_bitmap_switch(next);
}
