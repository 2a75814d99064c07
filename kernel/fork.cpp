// Task records and kernel stacks, and task creation as far as kernel
// threads need it: copy the parent, give the child a pid, a first frame
// and a place in the scheduler.
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <zuvex/bug.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/cred.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>

int fork_setup_child_thread(unsigned long clone_flags, unsigned long sp, unsigned long unused,
	task_struct* p, entry_regs* regs);

namespace {

// Task records come from the "task_struct" cache, kernel stacks (with the
// thread record at their base) are order-1 page blocks.
kmem_cache* task_struct_cachep;

thread_info_block* alloc_thread_info()
{
	return reinterpret_cast<thread_info_block*>(__get_free_pages(GFP_KERNEL, 1));
}

void free_thread_info(thread_info_block* ti)
{
	free_pages(reinterpret_cast<unsigned long>(ti), 1);
}

task_struct* task_cache_alloc() { return static_cast<task_struct*>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL)); }
void task_cache_free(task_struct* p) { kmem_cache_free(task_struct_cachep, p); }

void free_task(task_struct* p)
{
	fpu_state_free(&p->thread.fpu);
	free_thread_info(p->stack);
	task_cache_free(p);
}

} // namespace

void __init fork_init()
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 16,
		SLAB_PANIC_IF_FAILED, nullptr);
}

void get_task_struct(task_struct* p)
{
	atomic_inc(&p->usage);
}

void put_task_struct(task_struct* p)
{
	if (atomic_dec_and_test(&p->usage)) {
		BUG_ON(p == &init_task);
		exit_creds(p);
		free_task(p);
	}
}

task_struct* task_list_next(task_struct* p)
{
	return container_of(p->tasks.next, &task_struct::tasks);
}

void set_task_comm(task_struct* p, const char* name)
{
	strlcpy(p->comm, name, sizeof(p->comm));
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, entry_regs* regs,
	unsigned long, int*, int*)
{
	task_struct* p = task_cache_alloc();
	if (!p)
		return -ENOMEM;
	thread_info_block* ti = alloc_thread_info();
	if (!ti) {
		task_cache_free(p);
		return -ENOMEM;
	}
	*p = *current;
	*ti = *current_thread_info();
	ti->task = p;
	ti->flags &= ~(1ul << TIF_NEED_RESCHED | 1ul << TIF_SIGPENDING);
	p->stack = ti;
	atomic_set(&p->usage, 2);
	p->flags = (p->flags & ~PF_SUPERPRIV) | PF_FORKNOEXEC | PF_STARTING;
	if (!p->mm)
		p->flags |= PF_KTHREAD;
	p->kernel_lock_depth = -1;
	pending_set_init(&p->pending);
	sigemptyset(&p->saved_blocked);
	p->notifier = nullptr;
	p->last_signal_info = nullptr;
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM)
		p->sas_ss_sp = p->sas_ss_size = 0;
	p->exit_state = 0;
	p->exit_code = 0;
	p->exit_signal = static_cast<int>(clone_flags & 0xff);
	p->voluntary_switches = p->involuntary_switches = 0;
	p->utime = p->stime = 0;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);

	int err = cred_copy_for_fork(p, clone_flags);
	if (err) {
		free_thread_info(ti);
		task_cache_free(p);
		return err;
	}
	sched_fork_setup(p, clone_flags);
	err = copy_sighand(clone_flags, p);
	if (!err) {
		err = copy_signal(clone_flags, p);
		if (err)
			exit_sighand(p);
	}
	if (err) {
		exit_creds(p);
		free_thread_info(ti);
		task_cache_free(p);
		return err;
	}

	pid* new_pid = pid_alloc(&init_pid_ns);
	if (!new_pid) {
		exit_signal_record(p);
		exit_sighand(p);
		exit_creds(p);
		free_thread_info(ti);
		task_cache_free(p);
		return -EAGAIN;
	}
	err = fork_setup_child_thread(clone_flags, stack_start, 0, p, regs);
	if (err) {
		pid_free(new_pid);
		exit_signal_record(p);
		exit_sighand(p);
		exit_creds(p);
		free_thread_info(ti);
		task_cache_free(p);
		return err;
	}
	p->pid_nr = p->tgid = new_pid->numbers[0].nr;
	p->group_leader = p;
	p->real_parent = p->parent = current;
	{
		irq_save_guard g;
		pid_attach_task(p, PIDTYPE_PID, new_pid);
		for (pid_type t = PIDTYPE_PGID; t <= PIDTYPE_SID; t = static_cast<pid_type>(t + 1)) {
			p->pids[t].pid = nullptr;
			if (pid* gp = current->group_leader->pids[t].pid)
				pid_attach_task(p, t, gp);
		}
		list_add_tail(&p->sibling, &current->children);
		list_add_tail(&p->tasks, &init_task.tasks);
	}
	p->flags &= ~PF_STARTING;
	int nr = p->pid_nr;
	sched_wake_new_task(p, clone_flags);
	return nr;
}

// Ends the current task.  Kernel threads are reaped at once: their
// parents ignore the child signal.
[[noreturn]] void do_exit(long code)
{
	task_struct* t = current;
	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (!t->pid_nr)
		panic("Attempted to kill the idle task!");
	if (t == init_pid_ns.orphan_reaper)
		panic("Attempted to kill init!");
	signal_exit_prepare(t);
	t->exit_code = static_cast<int>(code);
	{
		irq_save_guard g;
		for (int type = 0; type < PIDTYPE_MAX; type++)
			pid_detach_task(t, static_cast<pid_type>(type));
		list_del(&t->sibling);
		list_del(&t->tasks);
		// Orphans go to the init process.
		while (!list_empty(&t->children)) {
			task_struct* c = container_of(t->children.next, &task_struct::sibling);
			list_move_tail(&c->sibling, &init_pid_ns.orphan_reaper->children);
			c->real_parent = c->parent = init_pid_ns.orphan_reaper;
		}
		atomic_dec(&t->signal->live);
		exit_signal_record(t);
		exit_sighand(t);
	}
	t->exit_state = EXIT_DEAD;
	// The reaper's reference; the last switch drops the other.
	put_task_struct(t);
	preempt_disable();
	t->state = TASK_DEAD;
	schedule();
	BUG();
}
