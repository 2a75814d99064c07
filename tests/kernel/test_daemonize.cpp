// daemonize turns a task started by a test into a kernel daemon: its own
// name, no address space, the boot task's namespaces, filesystem record,
// descriptor table, limits and credentials, all signals blocked, nice 0,
// and kthreadd as its parent instead of the task that started it (and no
// tracer any more).
#include <zuvex/completion.h>
#include <zuvex/cred.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mm_exec.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/ptrace.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>

namespace {

struct daemon_report {
	completion done;
	bool had_mm;
	char comm[TASK_COMM_LEN];
	task_struct* parent;
	task_struct* real_parent;
	bool under_kthreadd;
	unsigned long flags;
	bool all_blocked;
	fs_struct* fs;
	files_table* files;
	nsproxy* ns;
	pid* pgrp;
	pid* session;
	const cred* creds;
	long nice;
	rlimit core;
	mm_struct* mm;
	int exit_signal;
	bool traced;
	task_struct* starter;
};

int daemon_body(void* arg)
{
	auto* r = static_cast<daemon_report*>(arg);
	task_struct* t = current;
	// Something to give up: an address space, a raised priority, a limit.
	mm_struct* mm = mm_struct_alloc();
	r->had_mm = mm && !exec_mm_install(mm, nullptr) && t->mm == mm;
	set_user_nice(t, -5);
	t->signal->rlim[RLIMIT_CORE] = {123, 456};
	// Traced by the task that started it, as if it had attached.
	write_lock_irq(&tasklist_lock);
	t->trace_flags = PT_PTRACED;
	ptrace_link(t, r->starter);
	write_unlock_irq(&tasklist_lock);
	daemonize("kt_daemon%d-with-a-long-name", 7);
	memcpy(r->comm, t->comm, sizeof(r->comm));
	r->parent = t->parent;
	r->real_parent = t->real_parent;
	read_lock(&tasklist_lock);
	for (list_head* l = kthreadd_task->children.next; l != &kthreadd_task->children; l = l->next)
		r->under_kthreadd |= container_of(l, &task_struct::sibling) == t;
	read_unlock(&tasklist_lock);
	r->flags = t->flags;
	r->all_blocked = t->blocked.sig[0] == ~0ul && t->blocked.sig[1] == ~0ul;
	r->fs = t->fs;
	r->files = t->files;
	r->ns = t->nsproxy;
	r->pgrp = t->pids[PIDTYPE_PGID].pid;
	r->session = t->pids[PIDTYPE_SID].pid;
	r->creds = t->cred;
	r->nice = task_nice(t);
	r->core = t->signal->rlim[RLIMIT_CORE];
	r->mm = t->mm;
	r->exit_signal = t->exit_signal;
	r->traced = t->trace_flags & PT_PTRACED;
	complete(&r->done);
	return 0;
}

void daemonize_detaches_the_task_from_its_starter(ktest_ctx* t)
{
	static daemon_report r;
	r = {};
	init_completion(&r.done);
	r.starter = current;
	KT_ASSERT(t, kernel_thread(daemon_body, &r, SIGCHLD) > 0);
	wait_for_completion(&r.done);
	KT_EXPECT(t, r.had_mm);
	KT_EXPECT_STREQ(t, r.comm, "kt_daemon7-with");
	KT_EXPECT(t, r.parent == kthreadd_task && r.real_parent == kthreadd_task);
	KT_EXPECT(t, r.under_kthreadd);
	KT_EXPECT_EQ(t, r.flags & (PF_NOFREEZE | PF_KTHREAD), PF_NOFREEZE | PF_KTHREAD);
	KT_EXPECT(t, r.all_blocked);
	KT_EXPECT(t, r.fs == &init_fs);
	KT_EXPECT(t, r.files == init_task.files);
	KT_EXPECT(t, r.ns == &init_nsproxy);
	KT_EXPECT(t, r.pgrp == task_pid(&init_task) && r.session == task_pid(&init_task));
	KT_EXPECT(t, r.creds == &initial_cred);
	KT_EXPECT_EQ(t, r.nice, 0);
	KT_EXPECT_EQ(t, r.core.rlim_cur, init_task.signal->rlim[RLIMIT_CORE].rlim_cur);
	KT_EXPECT_EQ(t, r.core.rlim_max, init_task.signal->rlim[RLIMIT_CORE].rlim_max);
	KT_EXPECT(t, r.mm == nullptr);
	KT_EXPECT_EQ(t, r.exit_signal, SIGCHLD);
	KT_EXPECT(t, !r.traced);
	KT_EXPECT(t, list_empty(&current->traced_children));
}

} // namespace

KTEST_SUITE(daemonize, KTEST_CASE(daemonize_detaches_the_task_from_its_starter));
