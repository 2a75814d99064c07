// get_task_mm against an exit of the task whose address space it takes.
// The window between its read of the task's space and its new user
// reference is where the exit must not fit: the exit's last reference
// would tear the space down and the late increment revive a dead one for
// /proc, the OOM killer or get_user_pages.  The suite's hook plays the
// exit in that window whenever the window could be preempted (interrupts
// on, no preemption count), which is what an exit on another task does
// when the timer switches to it there.
#include <zuvex/err.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <asm/irqflags.h>

namespace {

task_struct* window_target;
bool window_reached;
bool exit_ran_in_window;

// What exit_mm does to the task's space: clear the field with interrupts
// off, then drop the task's user reference.
void play_exit_mm(task_struct* t)
{
	mm_struct* mm;
	{
		irq_save_guard g;
		mm = t->mm;
		t->mm = nullptr;
	}
	mmput(mm);
}

int never_runs(void*) { return 0; }

void get_task_mm_revived_a_space_torn_down_by_an_exit_in_its_window(ktest_ctx* t)
{
	task_struct* target = kthread_create(never_runs, nullptr, "ktest_taskmm");
	KT_ASSERT(t, !IS_ERR(target));
	mm_struct* mm = mm_struct_alloc();
	KT_ASSERT(t, mm);
	// The record stays allocated whatever happens to the space, so the
	// case can look at it afterwards.
	atomic_inc(&mm->count);
	// Only a user task's space is handed out.
	unsigned long saved_flags = target->flags;
	target->flags &= ~PF_KTHREAD;
	target->mm = mm;

	window_reached = exit_ran_in_window = false;
	window_target = target;
	mm_struct* got = get_task_mm(target);
	window_target = nullptr;

	KT_EXPECT(t, window_reached);
	if (exit_ran_in_window) {
		ktest_fail(t, __FILE__, __LINE__, "an exit fitted between the read and the reference: %s",
			got ? "a torn-down space was handed out" : "no space");
		// The space is already gone; only the record is left.
		atomic_set(&mm->users, 0);
	} else {
		KT_EXPECT(t, got == mm);
		KT_EXPECT_EQ(t, atomic_read(&mm->users), 2);
		play_exit_mm(target);
		// The caller's reference kept the space alive through the exit.
		KT_EXPECT_EQ(t, atomic_read(&mm->users), 1);
		if (got)
			mmput(got);
	}
	KT_EXPECT_EQ(t, atomic_read(&mm->count), 1);
	mmdrop(mm);
	target->mm = nullptr;
	target->flags = saved_flags;
	KT_EXPECT_EQ(t, kthread_stop(target), -EINTR);
}

} // namespace

void get_task_mm_window(task_struct* t)
{
	if (t != window_target)
		return;
	window_reached = true;
	if (irqs_disabled() || preempt_count())
		return;
	exit_ran_in_window = true;
	play_exit_mm(t);
}

KTEST_SUITE(get_task_mm, KTEST_CASE(get_task_mm_revived_a_space_torn_down_by_an_exit_in_its_window));
