// Where the terminal layer meets processes: the controlling terminal of a
// process, its session and group, and the signal calls job control uses.
// The signal code owns the real versions of the weak stand-ins below.
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/tty.h>

tty* task_ctty(task_struct* p) { return p->tty_ctty; }
void task_set_ctty(task_struct* p, tty* tp) { p->tty_ctty = tp; }
pid* task_old_pgrp(task_struct* p) { return p->tty_old_pgrp; }
void task_set_old_pgrp(task_struct* p, pid* pg) { p->tty_old_pgrp = pg; }
pid* task_pgrp_pid(task_struct* p) { return p->group_leader ? p->group_leader->pids[PIDTYPE_PGID].pid : p->pids[PIDTYPE_PGID].pid; }
pid* task_session_pid(task_struct* p) { return p->group_leader ? p->group_leader->pids[PIDTYPE_SID].pid : p->pids[PIDTYPE_SID].pid; }
bool task_session_leader(task_struct* p)
{
	pid* s = task_session_pid(p);
	return s && s == p->pids[PIDTYPE_PID].pid;
}

void tty_for_each_session_task(pid* session, void (*fn)(task_struct*, void*), void* data)
{
	preempt_disable();
	list_head* head = &session->tasks[PIDTYPE_SID];
	for (list_head* n = head->next; n != head;) {
		list_head* next = n->next;
		fn(reinterpret_cast<task_struct*>(reinterpret_cast<char*>(n) -
			__builtin_offsetof(task_struct, pids[PIDTYPE_SID].node)), data);
		n = next;
	}
	preempt_enable();
}

namespace {

void signal_one_standin(task_struct* t, int sig)
{
	t->pending_signals |= 1ull << (sig - 1);
	set_ti_thread_flag(t->stack, TIF_SIGPENDING);
	wake_up_task_in_state(t, TASK_INTERRUPTIBLE);
}

} // namespace

__weak int kill_pgrp(pid* pg, int sig, int)
{
	if (!pg)
		return -ESRCH;
	int ret = -ESRCH;
	preempt_disable();
	list_head* head = &pg->tasks[PIDTYPE_PGID];
	for (list_head* n = head->next; n != head; n = n->next) {
		signal_one_standin(reinterpret_cast<task_struct*>(
			reinterpret_cast<char*>(n) - __builtin_offsetof(task_struct, pids[PIDTYPE_PGID].node)), sig);
		ret = 0;
	}
	preempt_enable();
	return ret;
}

__weak int kill_pid(pid* p, int sig, int)
{
	task_struct* t = p ? pid_task(p, PIDTYPE_PID) : nullptr;
	if (!t)
		return -ESRCH;
	signal_one_standin(t, sig);
	return 0;
}

__weak bool is_current_pgrp_orphaned() { return false; }

__weak bool tty_current_sig_ignored_or_blocked(int sig)
{
	return current->blocked_signals & (1ull << (sig - 1));
}

__weak pid* pgrp_session_get(pid* pg)
{
	task_struct* t = pid_task(pg, PIDTYPE_PGID);
	return t ? t->pids[PIDTYPE_SID].pid : nullptr;
}

__weak void poll_wait(file*, waitqueue_head*, poll_table_struct*) {}
__weak int fasync_helper(int, file*, int, void**) { return 0; }
__weak void kill_fasync(void**, int, int) {}
