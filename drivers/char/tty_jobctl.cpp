// Where the terminal layer meets processes: the controlling terminal in
// the process's signal record, its session and group, and the walk over a
// session's processes.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/proc.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/tty.h>

// The signal record names the terminal by an incomplete type of its own.
tty* task_ctty(task_struct* p) { return p->signal ? reinterpret_cast<tty*>(p->signal->tty) : nullptr; }
void task_set_ctty(task_struct* p, tty* tp)
{
	if (p->signal)
		p->signal->tty = reinterpret_cast<tty_struct*>(tp);
}
void tty_ctty_inherit(task_struct* child, task_struct* parent)
{
	tty* tp = task_ctty(parent);
	tty_kref_get(tp);
	task_set_ctty(child, tp);
}

void tty_signal_release(signal_group* s)
{
	tty* tp = reinterpret_cast<tty*>(s->tty);
	s->tty = nullptr;
	tty_kref_put(tp);
}

pid* task_old_pgrp(task_struct* p) { return p->signal ? p->signal->tty_old_pgrp : nullptr; }
void task_set_old_pgrp(task_struct* p, pid* pg)
{
	if (p->signal)
		p->signal->tty_old_pgrp = pg;
}
pid* task_pgrp_pid(task_struct* p) { return task_pgrp(p); }
pid* task_session_pid(task_struct* p) { return task_session(p); }
bool task_session_leader(task_struct* p)
{
	if (p->signal && p->signal->leader)
		return true;
	pid* s = task_session(p);
	return s && s == p->group_leader->pids[PIDTYPE_PID].pid;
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

bool tty_current_sig_ignored_or_blocked(int sig)
{
	if (sigismember(&current->blocked, sig))
		return true;
	return current->sighand && current->sighand->action[sig - 1].handler == SIG_IGN;
}

pid* pgrp_session_get(pid* pg)
{
	task_struct* t = pid_task(pg, PIDTYPE_PGID);
	return t ? task_session(t) : nullptr;
}

// Exit of a session leader drops the session's controlling terminal.
void tty_disassociate_on_exit() { tty_detach_session(1); }

// A new session starts without a controlling terminal.
void proc_clear_tty(task_struct* p) { tty_clear_task_ctty(p); }

// The first descriptor of p open for reading on this terminal, or -1.
int tty_sak_open_fd(task_struct* p, tty* tp)
{
	files_table* ft = p->files;
	if (!ft)
		return -1;
	int found = -1;
	spin_lock(&ft->file_lock);
	for (int i = 0; i < ft->max_fds; i++) {
		file* f = ft->fd[i];
		if (f && f->f_op && f->f_op->read == tty_read && f->private_data == tp) {
			found = i;
			break;
		}
	}
	spin_unlock(&ft->file_lock);
	return found;
}

// Secure attention: nothing that could be listening on the line survives,
// so what the user types next reaches only a fresh login.
void tty_sak_kill(tty* tp)
{
	if (!tp)
		return;
	tty_ldisc_flush(tp);
	tty_driver_flush_buffer(tp);
	pid* session = tp->session;
	read_lock(&tasklist_lock);
	if (session)
		tty_for_each_session_task(session, [](task_struct* p, void*) {
			printk(KERN_NOTICE "SAK: killed process %d (%s): task_session_nr(p)==tty->session\n",
				task_pid_nr_ns(p, &init_pid_ns), p->comm);
			send_sig(SIGKILL, p, 1);
		}, nullptr);
	for (list_head* l = init_task.tasks.next; l != &init_task.tasks;) {
		list_head* next = l->next;
		task_struct* p = container_of(l, &task_struct::tasks);
		l = next;
		if (session && task_session(p) == session)
			continue;
		if (task_ctty(p) == tp) {
			printk(KERN_NOTICE "SAK: killed process %d (%s): task_session_nr(p)==tty->session\n",
				task_pid_nr_ns(p, &init_pid_ns), p->comm);
			send_sig(SIGKILL, p, 1);
			continue;
		}
		int fd = tty_sak_open_fd(p, tp);
		if (fd >= 0) {
			printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n",
				task_pid_nr_ns(p, &init_pid_ns), p->comm, fd);
			force_sig(SIGKILL, p);
		}
	}
	read_unlock(&tasklist_lock);
}
