// Task records and kernel stacks, and task creation for fork, vfork, clone
// and kernel threads: copy or share each resource of the caller as the
// clone flags ask, give the child a pid, link it into the process tree
// and hand it to the scheduler.
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <zuvex/iocontext.h>
#include <zuvex/bug.h>
#include <zuvex/cgroup.h>
#include <zuvex/capability.h>
#include <zuvex/completion.h>
#include <zuvex/cred.h>
#include <zuvex/debug.h>
#include <zuvex/fs.h>
#include <zuvex/futex.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/ratelimit.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/ipc.h>
#include <zuvex/syscalls.h>
#include <zuvex/timekeeping.h>
#include <zuvex/ptrace.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>

rwlock_t tasklist_lock;
int max_threads;
int nr_threads = 1;
int nr_processes_alive = 1;
unsigned long total_forks;

namespace {

kmem_cache* task_struct_cachep;

// A new stack is cleared whole. Its pages may last have held code that ran
// there (the firmware runs its set-up code in RAM it hands over free), and
// an emulator that translates code keeps a page marked as code until every
// translated byte is written again. A stack never reaches its deep end, so
// that mark would stay, and each push and call of the task would go through
// the emulator's check for modified code: the task runs hundreds of times
// slower, for its whole life.
//
// The stack of the last task freed is kept for the next one instead: it has
// been a stack since it was cleared, so no code ran from it, and the next
// task starts with a copy of its parent's thread_info_block and pushes its
// own frames (like any stack, it never relied on a zeroed deep end). That
// saves the clear of 8 KiB for every fork, kernel thread and user-mode
// helper that follows an exit, which is nearly all of them.
thread_info_block* spare_stack;

thread_info_block* alloc_thread_info()
{
	{
		irq_save_guard g;   // the last put of a task may come from a softirq
		if (thread_info_block* ti = spare_stack) {
			spare_stack = nullptr;
			return ti;
		}
	}
	return get_free_pages_as<thread_info_block>(GFP_KERNEL | GFP_ZERO_FILL, 1);
}

// The task's FPU state and its thread-info and stack block (kept as the
// spare when there is none).
void thread_info_release(thread_info_block* ti)
{
	thread_xstate_free(ti->task);
	{
		irq_save_guard g;
		if (!spare_stack) {
			spare_stack = ti;
			return;
		}
	}
	free_pages(reinterpret_cast<unsigned long>(ti), 1);
}

task_struct* task_cache_alloc() { return kmem_cache_alloc_obj<task_struct>(task_struct_cachep, GFP_KERNEL); }
void task_cache_free(task_struct* p) { kmem_cache_free(task_struct_cachep, p); }

int deprecated_flag_budget = 100;

} // namespace

void free_task(task_struct* p)
{
	thread_info_release(p->stack);
	task_cache_free(p);
}

void __init fork_init()
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 16,
		SLAB_PANIC_IF_FAILED, nullptr);
	task_xstate_cache_init();
	// The thread limit: one task per 16 pages of memory, at least 20.
	max_threads = static_cast<int>(totalram_pages / 16);
	if (max_threads < 20)
		max_threads = 20;
	INIT_LIST_HEAD(&init_task.thread_group);
	init_task.nsproxy = &init_nsproxy;
	atomic_inc(&init_nsproxy.count);
}

void get_task_struct(task_struct* p)
{
	atomic_inc(&p->usage);
}

void task_struct_destroy(task_struct* p)
{
	WARN_ON(!p->exit_state);
	WARN_ON(p == current);
	exit_creds(p);
	free_task(p);
}

void put_task_struct(task_struct* p)
{
	if (atomic_dec_and_test(&p->usage)) {
		BUG_ON(p == &init_task);
		task_struct_destroy(p);
	}
}

task_struct* task_list_next(task_struct* p)
{
	// A walker that can be preempted goes on from a task that exited and
	// was freed meanwhile: it holds the list's lock (or another that keeps
	// preemption off).
	debug_lock_check_with([] { return in_atomic() || irqs_disabled(); }, "task list walked outside its lock");
	return container_of(p->tasks.next, &task_struct::tasks);
}

void set_task_comm(task_struct* p, const char* name)
{
	irq_save_guard g;
	strlcpy(p->comm, name, sizeof(p->comm));
}

int process_count_get() { return nr_processes_alive; }

// Undo helpers for the unwinding of a failed copy: each step that took
// something marks it; unless the copy is committed, the destructor gives
// back what was taken, in reverse order.
namespace {

struct copy_unwind {
	task_struct* p;
	bool creds = false, files = false, fs = false, sighand = false, signal = false, mm = false,
	     ns = false, cgroups = false, sysvsem = false, ioc = false;
	pid* new_pid = nullptr;
	bool committed = false;

	explicit copy_unwind(task_struct* task) : p(task) {}
	copy_unwind(const copy_unwind&) = delete;
	copy_unwind& operator=(const copy_unwind&) = delete;
	~copy_unwind()
	{
		if (!committed)
			run();
	}

	void run()
	{
		if (new_pid)
			pid_free(new_pid);
		if (ns)
			task_drop_nsproxy(p);
		if (ioc)
			io_context_task_exit(p);
		if (mm && p->mm)
			mmput(p->mm);
		if (signal) {
			if (p->signal)
				atomic_dec(&p->signal->live);
			exit_signal_record(p);
		}
		if (sighand)
			exit_sighand(p);
		if (fs)
			exit_fs(p);
		if (sysvsem)
			sem_exit_undo(p);
		if (files)
			exit_files(p);
		if (creds)
			exit_creds(p);
		if (cgroups)
			cgroup_task_exit(p, 0);
		free_task(p);
	}
};

// Flag combinations that cannot be honoured.
int fork_check_flags(unsigned long clone_flags)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	return 0;
}

// The child's record and kernel stack, copies of the caller's, with the
// FPU state in memory.
task_struct* fork_dup_task()
{
	task_struct* p = task_cache_alloc();
	if (!p)
		return ERR_PTR<task_struct>(-ENOMEM);
	thread_info_block* ti = alloc_thread_info();
	if (!ti) {
		task_cache_free(p);
		return ERR_PTR<task_struct>(-ENOMEM);
	}
	fpu_save_before_fork(current);
	int err = task_struct_arch_copy(p, current);
	p->journal_info = nullptr;
	*ti = *current_thread_info();
	ti->task = p;
	// The out-of-memory victim mark stays with the victim.
	ti->flags &= ~(1ul << TIF_NEED_RESCHED | 1ul << TIF_SIGPENDING | 1ul << TIF_MEMDIE);
	ti->preempt_count = 0;
	// The FPU registers are the parent's: the child's state starts in
	// memory (copied above) and is loaded at its first FPU use.
	ti->status &= ~TS_USEDFPU;
	p->stack = ti;
	if (err) {
		thread_info_release(ti);
		task_cache_free(p);
		return ERR_PTR<task_struct>(err);
	}
	atomic_set(&p->usage, 2);
	return p;
}

// The limits a new task counts against: the real user's processes and
// the system's threads.
int fork_check_limits()
{
	const cred* c = current->real_cred;
	if (atomic_read(&c->account->processes) >= static_cast<int>(task_rlimit_nproc(current)) &&
	    !capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE) && c->account != &root_user_account)
		return -EAGAIN;
	return 0;
}

// Flags and the per-task state that starts fresh.
void fork_reset_task_state(task_struct* p)
{
	p->has_execed = 0;
	p->io_context = nullptr;
	// A child of a reclaiming task does not reclaim.
	p->flags = (p->flags & ~(PF_SUPERPRIV | PF_MEMALLOC | PF_KSWAPD | PF_SWAPWRITE)) | PF_FORKNOEXEC | PF_STARTING;
	p->reclaim_state = nullptr;
	(void)prop_local_single_setup(&p->dirties);
	if (!current->mm)
		p->flags |= PF_KTHREAD;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_completion = nullptr;
	pending_set_init(&p->pending);
	sigemptyset(&p->saved_blocked);
	p->notifier = nullptr;
	p->last_signal_info = nullptr;
	p->utime = p->stime = p->gtime = 0;
	p->min_flt = p->maj_flt = 0;
	p->voluntary_switches = p->involuntary_switches = 0;
	p->kernel_lock_depth = -1;
	p->start_time = sched_clock_ns();
	p->real_start_time = p->start_time;
}

// Open files, semaphore undo list, file-system record, handlers, signal
// record, I/O context, address space and namespaces: shared or copied as
// the flags say, each marked for the unwinding once taken.
int fork_copy_resources(unsigned long clone_flags, task_struct* p, copy_unwind& undo)
{
	struct step {
		int (*copy)(unsigned long, task_struct*);
		bool copy_unwind::*taken;
	};
	static constexpr step steps[] = {
		{ copy_files, &copy_unwind::files },
		{ sem_fork_undo_list, &copy_unwind::sysvsem },
		{ copy_fs, &copy_unwind::fs },
		{ copy_sighand, &copy_unwind::sighand },
		{ copy_signal, &copy_unwind::signal },
		// The I/O context: shared with CLONE_IO, else only the priority copied.
		{ io_context_fork, &copy_unwind::ioc },
		{ copy_mm, &copy_unwind::mm },
		{ nsproxy_copy_for_fork, &copy_unwind::ns },
	};
	for (const step& s : steps) {
		int err = s.copy(clone_flags, p);
		if (err)
			return err;
		undo.*s.taken = true;
	}
	return 0;
}

// The per-task fields a child never inherits: the thread-id addresses,
// the futex and priority-inheritance state, the per-task I/O lists and
// the exit record.
void fork_reset_child_fields(task_struct* p, unsigned long clone_flags, int* child_tid)
{
	p->child_tid_set_address = (clone_flags & CLONE_CHILD_SETTID) ? child_tid : nullptr;
	p->child_tid_clear_address = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tid : nullptr;
	p->robust_head_addr = nullptr;
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;
	p->bio_list = nullptr;
	p->bio_tail = nullptr;
	p->scm_work_list = nullptr;
	p->splice_pipe = nullptr;
	p->write_run = nullptr;
	plist_head_init(&p->pi_waiter_list);
	p->pi_waiting_on = nullptr;
	// A child sharing the address space without vfork gets no alternate stack.
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM)
		p->sas_ss_sp = p->sas_ss_size = 0;
	thread_info_block* ti = p->stack;
	clear_ti_thread_flag(ti, TIF_SYSCALL_TRACE);
	clear_ti_thread_flag(ti, TIF_SYSCALL_EMU);
	p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : static_cast<int>(clone_flags & CSIGNAL);
	p->death_signal = 0;
	p->exit_state = 0;
	p->exit_code = 0;
	p->group_leader = p;
	INIT_LIST_HEAD(&p->thread_group);
}

// Links the child under the task-list lock: its parent, thread group,
// process groups and pid.  A signal for the caller restarts the call.
int fork_link_child(task_struct* p, unsigned long clone_flags, int trace, pid* given_pid)
{
	write_lock_irq_guard guard(&tasklist_lock);
	p->allowed_cpus = current->allowed_cpus;
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_seq = current->parent_exec_seq;
	} else {
		p->real_parent = current;
		p->parent_exec_seq = current->own_exec_seq;
	}
	if (signal_pending(current))
		return -ERESTARTNOINTR;
	if (clone_flags & CLONE_THREAD) {
		p->group_leader = current->group_leader;
		list_add_tail(&p->thread_group, &p->group_leader->thread_group);
	}
	list_add_tail(&p->sibling, &p->real_parent->children);
	ptrace_fork_link(p, clone_flags, trace);
	if (p->group_leader == p) {
		p->signal->leader_pid = given_pid;
		for (pid_type t = PIDTYPE_PGID; t <= PIDTYPE_SID; t = static_cast<pid_type>(t + 1)) {
			p->pids[t].pid = nullptr;
			if (::pid* gp = current->group_leader->pids[t].pid)
				pid_attach_task(p, t, gp);
		}
		list_add_tail(&p->tasks, &init_task.tasks);
		nr_processes_alive++;
	} else {
		for (pid_type t = PIDTYPE_PGID; t <= PIDTYPE_SID; t = static_cast<pid_type>(t + 1))
			p->pids[t].pid = nullptr;
		INIT_LIST_HEAD(&p->tasks);
	}
	pid_attach_task(p, PIDTYPE_PID, given_pid);
	nr_threads++;
	total_forks++;
	return 0;
}

} // namespace

task_struct* task_copy_for_fork(unsigned long clone_flags, unsigned long stack_start,
	entry_regs* regs, unsigned long stack_size, int* child_tid, pid* given_pid, int trace)
{
	(void)stack_size;
	int err = fork_check_flags(clone_flags);
	if (err)
		return ERR_PTR<task_struct>(err);
	err = security_task_may_create(clone_flags);
	if (err)
		return ERR_PTR<task_struct>(err);
	task_struct* p = fork_dup_task();
	if (IS_ERR(p))
		return p;

	copy_unwind undo{ p };
	err = fork_check_limits();
	if (err)
		return ERR_PTR<task_struct>(err);
	err = cred_copy_for_fork(p, clone_flags);
	if (err)
		return ERR_PTR<task_struct>(err);
	undo.creds = true;
	if (nr_threads >= max_threads)
		return ERR_PTR<task_struct>(-EAGAIN);
	fork_reset_task_state(p);
	// The child's groups come before the scheduler, which queues it there.
	cgroup_task_fork(p);
	undo.cgroups = true;
	sched_fork_setup(p, clone_flags);
	err = fork_copy_resources(clone_flags, p, undo);
	if (err)
		return ERR_PTR<task_struct>(err);
	cgroup_run_fork_hooks(p);
	err = fork_setup_child_thread(clone_flags, stack_start, 0, p, regs);
	if (err)
		return ERR_PTR<task_struct>(err);
	if (!given_pid) {
		given_pid = pid_alloc(&init_pid_ns);
		if (!given_pid)
			return ERR_PTR<task_struct>(-ENOMEM);
		undo.new_pid = given_pid;
	}
	p->pid_nr = given_pid->numbers[0].nr;
	p->tgid = (clone_flags & CLONE_THREAD) ? current->tgid : p->pid_nr;
	fork_reset_child_fields(p, clone_flags, child_tid);
	err = fork_link_child(p, clone_flags, trace, given_pid);
	if (err)
		return ERR_PTR<task_struct>(err);
	undo.committed = true;
	cgroup_task_post_fork(p);
	return p;
}

// The child's address space: none for a kernel thread, the caller's with
// CLONE_VM, else a copy whose private pages are shared copy-on-write.
int copy_mm(unsigned long clone_flags, task_struct* p)
{
	p->min_flt = p->maj_flt = 0;
	p->voluntary_switches = p->involuntary_switches = 0;
	p->mm = p->running_mm = nullptr;
	mm_struct* old = current->mm;
	if (!old)
		return 0;
	mm_struct* mm;
	if (clone_flags & CLONE_VM) {
		atomic_inc(&old->users);
		mm = old;
	} else {
		mm = dup_mm(p);
		if (!mm)
			return -ENOMEM;
	}
	mm->swap_token_time = mm->swap_token_prio = 0;
	p->mm = p->running_mm = mm;
	return 0;
}

long fork_new_process(unsigned long clone_flags, unsigned long stack_start, entry_regs* regs,
	unsigned long stack_size, user_ptr<int> parent_tid, int* child_tid)
{
	// 1. New user namespaces are not offered with threads, nor without
	// the identity capabilities.
	if (clone_flags & CLONE_NEWUSER) {
		if (clone_flags & CLONE_THREAD)
			return -EINVAL;
		if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SETUID) || !capable(CAP_SETGID))
			return -EPERM;
	}
	// 2. The deprecated stopped-start flag is reported a limited number of times.
	if ((clone_flags & CLONE_STOPPED) && deprecated_flag_budget > 0 && printk_ratelimit()) {
		deprecated_flag_budget--;
		printk(KERN_INFO "fork(): process `%s' used deprecated clone flags 0x%lx\n", current->comm,
			clone_flags & CLONE_STOPPED);
	}
	// 3. The trace event the tracer asked for, if any.
	int trace = (regs && user_mode(regs)) ? ptrace_fork_event(clone_flags) : 0;

	task_struct* p = task_copy_for_fork(clone_flags, stack_start, regs, stack_size, child_tid,
		nullptr, trace);
	if (IS_ERR(p))
		return PTR_ERR(p);
	long nr = p->pid_nr;
	if (clone_flags & CLONE_PARENT_SETTID)
		(void)put_user(static_cast<int>(nr), parent_tid);
	completion vfork;
	if (clone_flags & CLONE_VFORK) {
		init_completion(&vfork);
		p->vfork_completion = &vfork;
	}
	get_task_struct(p);
	p->flags &= ~PF_STARTING;
	if (p->trace_flags & PT_PTRACED) {
		// A traced child starts with a stop its tracer collects.
		sigaddset(&p->pending.signal, SIGSTOP);
		set_ti_thread_flag(p->stack, TIF_SIGPENDING);
	}
	if (!(clone_flags & CLONE_STOPPED)) {
		sched_wake_new_task(p, clone_flags);
	} else {
		sigaddset(&p->pending.signal, SIGSTOP);
		set_ti_thread_flag(p->stack, TIF_SIGPENDING);
		set_task_state(p, TASK_STOPPED | TASK_WAKEKILL);
	}
	if (trace) {
		current->trace_message = static_cast<unsigned long>(nr);
		ptrace_report_event((trace << 8) | SIGTRAP);
	}
	if (clone_flags & CLONE_VFORK) {
		// The child completes this at exec or exit, before it could be
		// released, so the completion outlives every use of it.
		wait_for_completion(&vfork);
	}
	if ((clone_flags & CLONE_VFORK) && (current->trace_flags & PT_PTRACED) &&
	    (current->trace_flags & PT_TRACE_VFORK_DONE)) {
		current->trace_message = static_cast<unsigned long>(nr);
		ptrace_report_event((PTRACE_EVENT_VFORK_DONE << 8) | SIGTRAP);
	}
	put_task_struct(p);
	return nr;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, entry_regs* regs,
	unsigned long stack_size, user_ptr<int> parent_tid, int* child_tid)
{
	return fork_new_process(clone_flags, stack_start, regs, stack_size, parent_tid, child_tid);
}

// Before a task leaves its address space: orphan the robust locks it
// holds, wake a vfork parent, and clear and wake the child-tid word when
// other tasks still use the space (a task killed by a signal leaves it).
void mm_release_for_task(task_struct* t, mm_struct* mm)
{
	if (t->robust_head_addr)
		futex_exit_robust(t);
	if (t->vfork_completion) {
		completion* c = t->vfork_completion;
		t->vfork_completion = nullptr;
		complete(c);
	}
	if (t->child_tid_clear_address && mm && !(t->flags & PF_SIGNALED) && atomic_read(&mm->users) > 1) {
		user_ptr<int> a(t->child_tid_clear_address);
		t->child_tid_clear_address = nullptr;
		(void)put_user(0, a);
		(void)futex_dispatch_op(a.cast<u32>().unchecked(), FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
	}
}

asmlinkage long sys_set_tid_address(user_ptr<int> tidptr)
{
	current->child_tid_clear_address = tidptr.unchecked();
	return current->pid_nr;
}

// unshare: a shared file table or file-system record becomes a private
// copy, new namespaces are made; what cannot be made private is refused.
asmlinkage long sys_unshare(unsigned long flags)
{
	if (flags & CLONE_THREAD)
		flags |= CLONE_VM;
	if (flags & CLONE_VM)
		flags |= CLONE_SIGHAND;
	if (flags & CLONE_NEWNS)
		flags |= CLONE_FS;
	constexpr unsigned long allowed = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND |
		CLONE_VM | CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET;
	if (flags & ~allowed)
		return -EINVAL;
	if (flags & CLONE_THREAD)
		return -EINVAL;
	if ((flags & CLONE_VM) && current->mm && atomic_read(&current->mm->users) > 1)
		return -EINVAL;
	if ((flags & CLONE_SIGHAND) && current->sighand && atomic_read(&current->sighand->count) > 1)
		return -EINVAL;
	nsproxy* n = nullptr;
	int err = nsproxy_unshare(flags, &n, nullptr);
	if (err)
		return err;
	if ((flags & CLONE_FS) && current->fs && fs_struct_users_now(current->fs) > 1) {
		err = unshare_fs_struct();
		if (err) {
			if (n)
				nsproxy_free(n);
			return err;
		}
	}
	if (flags & CLONE_FILES) {
		files_table* displaced = nullptr;
		err = files_unshare_for_task(&displaced);
		if (err)
			return err;
		if (displaced)
			files_table_put(displaced);
	}
	if (n)
		task_set_nsproxy(current, n);
	return 0;
}
