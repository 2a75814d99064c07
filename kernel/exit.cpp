// The end of tasks and processes: the exit path that releases a task's
// resources in a fixed order, hands its children to the init process,
// tells the parent and leaves a zombie; the release of reaped tasks; and
// the wait calls through which parents collect exit, stop and continue
// reports.
#include <asm/irqflags.h>
#include <zuvex/iocontext.h>
#include <zuvex/ipc.h>
#include <zuvex/posix-timers.h>
#include <zuvex/bug.h>
#include <zuvex/cgroup.h>
#include <zuvex/completion.h>
#include <zuvex/coredump.h>
#include <zuvex/cred.h>
#include <zuvex/fs.h>
#include <zuvex/futex.h>
#include <zuvex/interrupt.h>
#include <zuvex/kthread.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/rwsem.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/ptrace.h>
#include <zuvex/rcupdate.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>
#include <zuvex/wait.h>
#include "signal_internal.h"

// Resources of other subsystems (see fork.cpp for their copies).


namespace {

// Parents wait here for reports from any child; every report wakes all
// waiters and each re-checks its own children.
waitqueue_head child_exit_waitq = { {}, { &child_exit_waitq.task_list, &child_exit_waitq.task_list } };

bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }
bool is_traced(const task_struct* p) { return p->trace_flags & PT_PTRACED; }
// Traced by a task other than its real parent: the tracer gets its reports.
bool traced_by_other(const task_struct* p) { return is_traced(p) && p->parent != p->real_parent; }
bool delay_group_leader(const task_struct* p)
{
	return p->group_leader == p && !thread_group_empty(p);
}

// The parent's side of a child exit.
int notify_parent(task_struct* t, int sig)
{
	return signal_notify_parent_exit(t, sig);
}

void unhash_process(task_struct* p)
{
	nr_threads--;
	pid_detach_task(p, PIDTYPE_PID);
	if (p->group_leader == p) {
		pid_detach_task(p, PIDTYPE_PGID);
		pid_detach_task(p, PIDTYPE_SID);
		list_del_init(&p->tasks);
		nr_processes_alive--;
	}
	list_del_init(&p->thread_group);
	list_del_init(&p->sibling);
}

// Reparenting: every child goes to the reaper, which is another live
// thread of the process or else the init process.
// Called with the task list locked; lets it go only to panic.
task_struct* choose_reaper(task_struct* t) __no_lock_analysis
{
	for (list_head* l = t->thread_group.next; l != &t->thread_group; l = l->next) {
		task_struct* o = container_of(l, &task_struct::thread_group);
		if (!(o->flags & PF_EXITING))
			return o;
	}
	if (t == init_pid_ns.orphan_reaper) {
		write_unlock_irq(&tasklist_lock);
		panic("Attempted to kill init!");
	}
	return init_pid_ns.orphan_reaper;
}

void exit_notification(task_struct* t, bool group_dead, list_head* release_list)
{
	write_lock_irq(&tasklist_lock);
	task_struct* reaper = choose_reaper(t);
	if (t == init_pid_ns.orphan_reaper)
		init_pid_ns.orphan_reaper = reaper;
	// The tasks t traced go back to their real parents.
	while (!list_empty(&t->traced_children)) {
		task_struct* c = container_of(t->traced_children.next, &task_struct::trace_link);
		if (ptrace_detach_and_check(t, c))
			list_move_tail(&c->sibling, release_list);
	}
	while (!list_empty(&t->children)) {
		task_struct* c = container_of(t->children.next, &task_struct::sibling);
		c->real_parent = reaper;
		if (c->parent == t) {
			BUG_ON(is_traced(c));
			c->parent = reaper;
		}
		if (c->death_signal)
			signal_send_group(c->death_signal, c);
		list_move_tail(&c->sibling, &reaper->children);
		if (reaper->tgid != t->tgid) {
			if (c->exit_signal != -1)
				c->exit_signal = SIGCHLD;
			if (!traced_by_other(c) && c->exit_state == EXIT_ZOMBIE && c->exit_signal != -1 &&
			    thread_group_empty(c)) {
				if (notify_parent(c, c->exit_signal) == -1) {
					c->exit_state = EXIT_DEAD;
					list_move_tail(&c->sibling, release_list);
				}
			}
		}
	}
	// A child that exec'd or whose parent exec'd since the fork reports
	// with the default signal.
	if (t->exit_signal != SIGCHLD && t->exit_signal != -1 &&
	    (t->parent_exec_seq != t->real_parent->own_exec_seq || t->own_exec_seq != t->parent_exec_seq))
		t->exit_signal = SIGCHLD;

	// Tell the parent unless the process lives on in other threads.
	bool autoreap;
	if (t->exit_signal == -1) {
		// A thread goes at once, unless its tracer is to hear of it.
		autoreap = true;
		if (is_traced(t))
			autoreap = notify_parent(t, SIGCHLD) == -1;
	} else if (delay_group_leader(t) || traced_by_other(t)) {
		autoreap = false;
		if (is_traced(t))
			(void)notify_parent(t, SIGCHLD);
	} else {
		int sig = notify_parent(t, t->exit_signal);
		autoreap = sig == -1;
	}
	(void)group_dead;
	t->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
	write_unlock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&t->children));
	BUG_ON(!list_empty(&t->traced_children));
	if (autoreap)
		exited_task_release(t);
}

void release_list_run(list_head* l)
{
	while (!list_empty(l)) {
		task_struct* c = container_of(l->next, &task_struct::sibling);
		list_del_init(&c->sibling);
		exited_task_release(c);
	}
}

} // namespace

// The task keeps running on its address space as a borrowed one until
// its last switch (which drops that reference); the user reference goes now.
void exit_mm(task_struct* t)
{
	mm_struct* mm = t->mm;
	if (!mm)
		return;
	down_read(&mm->mmap_sem);
	// A dump of this space waits for every user to get here and keeps
	// them until it has read their registers.
	if (auto* cs = static_cast<core_state*>(mm->core_state))
		core_thread_join(cs);
	atomic_inc(&mm->count);
	BUG_ON(mm != t->running_mm);
	{
		irq_save_guard g;
		t->mm = nullptr;
	}
	up_read(&mm->mmap_sem);
	mm_owner_reassign(mm);
	mmput(mm);
}

namespace {

// Makes c the owner if it still uses mm; false sends the search on.
bool mm_owner_try(mm_struct* mm, task_struct* c)
{
	BUG_ON(c == current);
	irq_save_guard g;
	if (c->mm != mm)
		return false;
	mm->owner = c;
	return true;
}

} // namespace

void mm_owner_reassign(mm_struct* mm)
{
	task_struct* p = current;
	if (atomic_read(&mm->users) <= 1 || mm->owner != p)
		return;
	for (;;) {
		task_struct* found = nullptr;
		read_lock_guard guard(&tasklist_lock);
		auto scan_children = [&](task_struct* parent) {
			for (list_head* l = parent->children.next; !found && l != &parent->children; l = l->next) {
				task_struct* c = container_of(l, &task_struct::sibling);
				if (c != p && c->mm == mm)
					found = c;
			}
		};
		scan_children(p);
		if (!found && p->real_parent)
			scan_children(p->real_parent);
		for (list_head* l = init_task.tasks.next; !found && l != &init_task.tasks; l = l->next) {
			task_struct* g = container_of(l, &task_struct::tasks);
			task_struct* c = g;
			do {
				if (c != p && c->mm == mm) {
					found = c;
					break;
				}
				c = container_of(c->thread_group.next, &task_struct::thread_group);
			} while (c != g);
		}
		if (!found) {
			mm->owner = nullptr;
			return;
		}
		if (mm_owner_try(mm, found))
			return;
	}
}

void child_exit_wake()
{
	wake_up_all(&child_exit_waitq);
}

void exited_task_release(task_struct* p)
{
	for (;;) {
		write_lock_irq(&tasklist_lock);
		task_struct* leader = p->group_leader;
		BUG_ON(!list_empty(&p->traced_children));
		thread_release_check(p);
		if (is_traced(p))
			ptrace_unlink_task(p);
		// The signal record first: it moves the group's search start off
		// this thread to the next one, which only the group list, still
		// linked, can name (unlinked, the start stayed on the freed task).
		exit_signal_record(p);
		unhash_process(p);
		exit_sighand(p);
		// The leader of a process whose last other thread this was can be
		// reported now.
		task_struct* next = nullptr;
		if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
			BUG_ON(leader->exit_signal == -1);
			if (notify_parent(leader, leader->exit_signal) == -1) {
				leader->exit_state = EXIT_DEAD;
				next = leader;
			}
		}
		write_unlock_irq(&tasklist_lock);
		proc_drop_task_dentries(p);
		// Readers find tasks under rcu_read_lock, which keeps preemption
		// off on this processor: none can be inside one here, so the
		// grace period has passed and the reference goes at once.
		put_task_struct(p);
		if (!next)
			break;
		p = next;
	}
}

[[noreturn]] void do_exit(long code)
{
	task_struct* t = current;
	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (!t->pid_nr)
		panic("Attempted to kill the idle task!");
	if (t->flags & PF_EXITING) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		t->flags |= 0x8;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}
	if (t->trace_flags & PT_TRACE_EXIT) {
		t->trace_message = static_cast<unsigned long>(code);
		ptrace_report_event((PTRACE_EVENT_EXIT << 8) | SIGTRAP);
	}
	signal_exit_prepare(t);
	{
		int count = preempt_count() & ~PREEMPT_ACTIVE;
		if (count != (t->kernel_lock_depth >= 0 ? 1 : 0))
			printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", t->comm, t->pid_nr, count);
	}
	bool group_dead = atomic_dec_and_test(&t->signal->live);
	t->exit_code = static_cast<int>(code);
	// The process's timers die with its last thread.
	if (group_dead)
		posix_timers_release_all(t->signal);
	else
		cpu_timers_exit(t);

	mm_release_for_task(t, t->mm);
	exit_mm(t);
	sem_exit_undo(t);
	exit_files(t);
	exit_fs(t);
	io_context_task_exit(t);
	if (t->splice_pipe) {
		pipe_info_destroy(t->splice_pipe);
		t->splice_pipe = nullptr;
	}
	thread_exit_release_io(t);
	cgroup_task_exit(t, 1);
	if (group_dead && t->group_leader->pids[PIDTYPE_SID].pid &&
	    pid_task(t->group_leader->pids[PIDTYPE_SID].pid, PIDTYPE_SID) == t->group_leader &&
	    t->group_leader->pid_nr == pid_vnr(t->group_leader->pids[PIDTYPE_SID].pid))
		tty_disassociate_on_exit();

	list_head release;
	INIT_LIST_HEAD(&release);
	exit_notification(t, group_dead, &release);
	release_list_run(&release);
	task_drop_nsproxy(t);
	futex_exit_pi(t);
	t->flags |= 0x8;   // exit-pid-done

	// The last switch away drops the task's own reference.
	preempt_disable();
	t->state = TASK_DEAD;
	schedule();
	BUG();
	for (;;) {
	}
}

void complete_and_exit(completion* c, long code)
{
	if (c)
		complete(c);
	do_exit(code);
}

[[noreturn]] void thread_group_exit(int code)
{
	BUG_ON(code & 0x80);
	task_struct* t = current;
	signal_group* sig = t->signal;
	if ((sig->flags & SIGNAL_GROUP_EXIT) || (sig->group_exit_task && sig->group_exit_task != t)) {
		code = (sig->flags & SIGNAL_GROUP_EXIT) ? sig->group_exit_code : code;
	} else if (!thread_group_empty(t)) {
		unsigned long flags = spin_lock_irqsave(&t->sighand->siglock);
		if (sig->flags & SIGNAL_GROUP_EXIT) {
			code = sig->group_exit_code;
		} else {
			sig->group_exit_code = code;
			sig->flags = SIGNAL_GROUP_EXIT;
			thread_group_kill_others(t);
		}
		spin_unlock_irqrestore(&t->sighand->siglock, flags);
	}
	do_exit(code);
}

asmlinkage long sys_exit(int code)
{
	do_exit((code & 0xff) << 8);
}

asmlinkage long sys_exit_group(int code)
{
	thread_group_exit((code & 0xff) << 8);
}

// --- wait ---------------------------------------------------------------

namespace {

enum wait_type { WAIT_ANY, WAIT_PID, WAIT_PGID };

struct wait_request {
	wait_type type;
	int id;
	int options;
	user_ptr<siginfo> info;         // the siginfo record (waitid) or null
	user_ptr<int> status;           // the status word or null
	user_ptr<rusage_record> usage;  // the resource-usage record or null
};

bool task_matches(const wait_request& w, task_struct* p)
{
	switch (w.type) {
	case WAIT_PID:
		return p->pid_nr == w.id;
	case WAIT_PGID: {
		::pid* g = p->group_leader->pids[PIDTYPE_PGID].pid;
		return g && pid_vnr(g) == w.id;
	}
	default:
		return true;
	}
}

// The eligible-by-exit-signal test.
bool exit_signal_matches(const wait_request& w, task_struct* p)
{
	if (w.options & __WALL)
		return true;
	bool clone_child = p->exit_signal != SIGCHLD;
	return (w.options & __WCLONE) ? clone_child : !clone_child;
}

// The usage record of a reported child: its whole process and the children
// it reaped, as getrusage would show them from inside.
int fill_usage(user_ptr<rusage_record> usage, task_struct* p)
{
	if (!usage)
		return 0;
	return getrusage_copy_to_user(p, RUSAGE_BOTH, usage);
}

// The reaped process's CPU times and counters (its dead and live threads
// and the children it reaped itself) go into its parent's children
// totals.  Called with the task-list lock held, while the zombie still has
// its signal record.
void add_to_parent_child_totals(task_struct* p, task_struct* parent)
{
	signal_group* sig = p->signal;
	signal_group* psig = parent->signal;
	if (!sig || !psig || !parent->sighand)
		return;
	unsigned long ut = sig->utime, st = sig->stime, gt = sig->gtime;
	unsigned long nvcsw = sig->nvcsw, nivcsw = sig->nivcsw, minflt = sig->min_flt, majflt = sig->maj_flt;
	signal_impl::for_each_thread(p, [&](task_struct* t) {
		ut += t->utime;
		st += t->stime;
		gt += t->gtime;
		nvcsw += t->voluntary_switches;
		nivcsw += t->involuntary_switches;
		minflt += t->min_flt;
		majflt += t->maj_flt;
	});
	spin_lock(&parent->sighand->siglock);
	psig->cutime += ut + sig->cutime;
	psig->cstime += st + sig->cstime;
	psig->cgtime += gt + sig->cgtime;
	psig->cnvcsw += nvcsw + sig->cnvcsw;
	psig->cnivcsw += nivcsw + sig->cnivcsw;
	psig->cmin_flt += minflt + sig->cmin_flt;
	psig->cmaj_flt += majflt + sig->cmaj_flt;
	psig->cinblock += sig->inblock + sig->cinblock;
	psig->coublock += sig->oublock + sig->coublock;
	spin_unlock(&parent->sighand->siglock);
}

int fill_info(user_ptr<siginfo> info, int code, int status, task_struct* p)
{
	if (!info)
		return 0;
	// The record carries the code without its kernel-side class bits.
	u32 w[7] = { SIGCHLD, 0, static_cast<u32>(code & ~__SI_MASK), static_cast<u32>(p->pid_nr),
		p->real_cred->uid, static_cast<u32>(status), 0 };
	return copy_to_user(info, w, 6 * sizeof(u32)) ? -EFAULT : 0;
}

// The status word of an exit report.
int exit_status_word(task_struct* p)
{
	return (p->signal && (p->signal->flags & SIGNAL_GROUP_EXIT)) ? p->signal->group_exit_code : p->exit_code;
}

// A zombie: report it and, unless asked to leave it, release it.  Entered
// with the task-list lock held; leaves it dropped.
// Called with the task list write-locked; lets it go when it reports.
int wait_reap_zombie(const wait_request& w, task_struct* p) __no_lock_analysis
{
	int status = exit_status_word(p);
	int pid_nr = p->pid_nr;
	if (w.options & WNOWAIT) {
		task_ref held = task_ref_get(p);
		write_unlock_irq(&tasklist_lock);
		int err = fill_usage(w.usage, p);
		int code = (status & 0x80) ? CLD_DUMPED : (status & 0x7f) ? CLD_KILLED : CLD_EXITED;
		int st = (status & 0x7f) ? (status & 0x7f) : (status >> 8) & 0xff;
		if (!err)
			err = fill_info(w.info, code, st, p);
		return err ? err : pid_nr;
	}
	if (p->exit_state != EXIT_ZOMBIE)
		return 0;   // someone else reaps it; the lock is still held
	p->exit_state = EXIT_DEAD;
	// A tracer that is not the parent collects the report only: the real
	// parent still gets the child afterwards.
	bool tracer_reaps = traced_by_other(p);
	if (!tracer_reaps) {
		add_to_parent_child_totals(p, p->real_parent);
	}
	write_unlock_irq(&tasklist_lock);
	int err = fill_usage(w.usage, p);
	if (!err && w.status)
		err = put_user(status, w.status) ? -EFAULT : 0;
	if (!err && w.info) {
		int code = (status & 0x80) ? CLD_DUMPED : (status & 0x7f) ? CLD_KILLED : CLD_EXITED;
		int st = (status & 0x7f) ? (status & 0x7f) : (status >> 8) & 0xff;
		err = fill_info(w.info, code, st, p);
	}
	if (tracer_reaps) {
		write_lock_irq(&tasklist_lock);
		ptrace_unlink_task(p);
		bool release = true;
		if (p->exit_signal != -1 && notify_parent(p, p->exit_signal) != -1) {
			p->exit_state = EXIT_ZOMBIE;
			release = false;
		}
		write_unlock_irq(&tasklist_lock);
		if (!release)
			return err ? err : pid_nr;
	}
	exited_task_release(p);
	return err ? err : pid_nr;
}

// A stopped child is reported once: its stop code is cleared unless the
// caller asked to leave it reportable.
// Called with the task list write-locked; lets it go when it reports.
int wait_report_stopped(const wait_request& w, task_struct* p, bool traced) __no_lock_analysis
{
	if (!(w.options & WUNTRACED) && !traced)
		return 0;
	if (!(p->state & (TASK_STOPPED | TASK_TRACED)) || !p->exit_code)
		return 0;
	// A group stop still in progress is reported once it is complete.
	if (!traced && p->signal && p->signal->group_stop_count > 0)
		return 0;
	// A trace stop's code carries its event above the signal byte.
	int sig = p->exit_code;
	if (!(w.options & WNOWAIT))
		p->exit_code = 0;
	int pid_nr = p->pid_nr;
	task_ref held = task_ref_get(p);
	write_unlock_irq(&tasklist_lock);
	int err = fill_usage(w.usage, p);
	if (!err && w.status)
		err = put_user((sig << 8) | 0x7f, w.status) ? -EFAULT : 0;
	if (!err)
		err = fill_info(w.info, traced ? CLD_TRAPPED : CLD_STOPPED, sig, p);
	return err ? err : pid_nr;
}

// Called with the task list write-locked; lets it go when it reports.
int wait_report_continued(const wait_request& w, task_struct* p) __no_lock_analysis
{
	if (!(w.options & WCONTINUED))
		return 0;
	if (!signal_take_continued(p, !(w.options & WNOWAIT)))
		return 0;
	int pid_nr = p->pid_nr;
	task_ref held = task_ref_get(p);
	write_unlock_irq(&tasklist_lock);
	int err = 0;
	if (w.info)
		err = fill_info(w.info, CLD_CONTINUED, 18, p);
	else if (w.status)
		err = put_user(0xffff, w.status) ? -EFAULT : 0;
	return err ? err : pid_nr;
}

// Examines one child.  0: nothing to report now (keep waiting), -ECHILD
// unchanged: not eligible, > 0 or other negative: the result, with the
// lock dropped.
// Sets *dropped when a report let the task list go.
int wait_consider(const wait_request& w, task_struct* p, bool* eligible, bool* dropped, bool from_traced) __no_lock_analysis
{
	if (!task_matches(w, p) || !exit_signal_matches(w, p))
		return 0;
	*eligible = true;
	// Its tracer hears of it first; the parent waits on.
	if (!from_traced && traced_by_other(p))
		return 0;
	// A traced task's stops are always reported to its tracer.
	bool traced = is_traced(p);
	if (p->exit_state == EXIT_DEAD)
		return 0;
	int r = 0;
	if (p->exit_state == EXIT_ZOMBIE && !delay_group_leader(p)) {
		if (!(w.options & WEXITED))
			return 0;
		r = wait_reap_zombie(w, p);
		if (r == 0 && p->exit_state == EXIT_DEAD && !(w.options & WNOWAIT))
			return 0;
		*dropped = true;
		return r;
	}
	if (p->state & (TASK_STOPPED | TASK_TRACED))
		r = wait_report_stopped(w, p, traced);
	else
		r = wait_report_continued(w, p);
	if (r)
		*dropped = true;
	return r;
}

// A considered child may report and let the task list go (dropped).
long child_wait_loop(wait_request w) __no_lock_analysis
{
	wait_queue wq;
	init_waitqueue_entry(&wq, current);
	add_wait_queue(&child_exit_waitq, &wq);
	long result;
	for (;;) {
		result = -ECHILD;
		if (w.type == WAIT_PID && !find_get_task_by_vpid(w.id))
			break;
		set_current_state(TASK_INTERRUPTIBLE);
		write_lock_irq(&tasklist_lock);
		bool eligible = false, dropped = false;
		task_struct* tsk = current;
		do {
			for (list_head* l = tsk->children.next; l != &tsk->children; l = l->next) {
				task_struct* p = container_of(l, &task_struct::sibling);
				long r = wait_consider(w, p, &eligible, &dropped, false);
				if (dropped) {
					result = r;
					goto done;
				}
			}
			for (list_head* l = tsk->traced_children.next; l != &tsk->traced_children; l = l->next) {
				task_struct* p = container_of(l, &task_struct::trace_link);
				long r = wait_consider(w, p, &eligible, &dropped, true);
				if (dropped) {
					result = r;
					goto done;
				}
			}
			if (w.options & __WNOTHREAD)
				break;
			tsk = container_of(tsk->thread_group.next, &task_struct::thread_group);
		} while (tsk != current);
		write_unlock_irq(&tasklist_lock);
		if (!eligible)
			break;
		result = 0;
		if (w.options & WNOHANG)
			break;
		result = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		schedule();
	}
done:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&child_exit_waitq, &wq);
	if (w.info) {
		if (result > 0) {
			result = 0;
		} else if (result == 0) {
			u32 zero[6] = {};
			if (copy_to_user(w.info, zero, sizeof(zero)))
				result = -EFAULT;
		}
	}
	return result;
}

} // namespace

asmlinkage long sys_wait4(int pid, user_ptr<int> status, int options, user_ptr<rusage_record> usage)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	wait_request w{};
	if (pid == -1) {
		w.type = WAIT_ANY;
	} else if (pid < 0) {
		// The lowest pid has no positive process group to name (its
		// negation overflowed: stress-ng's wait stressor).
		if (pid < -__INT_MAX__)
			return -ESRCH;
		w.type = WAIT_PGID;
		w.id = -pid;
	} else if (pid == 0) {
		w.type = WAIT_PGID;
		::pid* g = current->group_leader->pids[PIDTYPE_PGID].pid;
		w.id = g ? pid_vnr(g) : 0;
	} else {
		w.type = WAIT_PID;
		w.id = pid;
	}
	w.options = options | WEXITED;
	w.status = status;
	w.usage = usage;
	return child_wait_loop(w);
}

asmlinkage long sys_waitpid(int pid, user_ptr<int> status, int options)
{
	return sys_wait4(pid, status, options, nullptr);
}

asmlinkage long sys_waitid(int which, int id, user_ptr<siginfo> info, int options, user_ptr<rusage_record> usage)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	wait_request w{};
	switch (which) {
	case 0:
		w.type = WAIT_ANY;
		break;
	case 1:
		w.type = WAIT_PID;
		break;
	case 2:
		w.type = WAIT_PGID;
		break;
	default:
		return -EINVAL;
	}
	if (which != 0 && id <= 0)
		return -EINVAL;
	w.id = id;
	w.options = options;
	w.info = info;
	w.usage = usage;
	return child_wait_loop(w);
}

// Kernel threads accept a signal only when they ask for it: the action
// becomes the marker "the thread handles it" instead of the default.
void daemonize(const char* name, ...)
{
	task_struct* t = current;
	char comm[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, name);
	vsnprintf(comm, sizeof(comm), name, ap);
	va_end(ap);
	set_task_comm(t, comm);

	exit_mm(t);
	t->flags |= PF_NOFREEZE | PF_KTHREAD;
	atomic_inc(&init_nsproxy.count);
	task_set_nsproxy(t, &init_nsproxy);
	{
		::pid* boot = task_pid(&init_task);
		write_lock_irq_guard guard(&tasklist_lock);
		pid_change_for_task(t, PIDTYPE_SID, boot);
		pid_change_for_task(t, PIDTYPE_PGID, boot);
	}
	tty_clear_task_ctty(t);
	{
		spin_irqsave_guard guard(&t->sighand->siglock);
		sigfillset(&t->blocked);
	}
	flush_signals(t);
	fs_struct_reset_to_init();
	task_files_replace(task_files_get(&init_task));

	{
		write_lock_irq_guard guard(&tasklist_lock);
		if (t->trace_flags & PT_PTRACED)
			ptrace_unlink_task(t);
		t->real_parent = t->parent = kthreadd_task;
		list_move_tail(&t->sibling, &kthreadd_task->children);
		t->parent_exec_seq = kthreadd_task->own_exec_seq;
		t->exit_signal = SIGCHLD;
		memcpy(t->signal->rlim, init_task.signal->rlim, sizeof(t->signal->rlim));
	}
	if (task_nice(t) < 0)
		set_user_nice(t, 0);
	(void)commit_creds(get_cred(&initial_cred));
}

int allow_signal(int sig)
{
	if (sig < 1 || sig > _NSIG)
		return -EINVAL;
	task_struct* t = current;
	spin_lock_irq(&t->sighand->siglock);
	sigdelset(&t->blocked, sig);
	if (!t->mm)
		t->sighand->action[sig - 1].handler = SIG_KTHREAD_HANDLES;
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	return 0;
}

int disallow_signal(int sig)
{
	if (sig < 1 || sig > _NSIG)
		return -EINVAL;
	task_struct* t = current;
	spin_lock_irq(&t->sighand->siglock);
	t->sighand->action[sig - 1].handler = SIG_IGN;
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	return 0;
}
