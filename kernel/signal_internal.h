// What the signal core shares with its system calls and the frame code.
#pragma once
#include <zuvex/pid.h>
#include <zuvex/ptrace.h>
#include <zuvex/proc.h>
#include <zuvex/signal.h>

namespace signal_impl {

// The threads of t's process, t first.  Until processes have more than
// one thread the list holds t alone.
template <typename T> T* next_thread(T* t)
{
	if constexpr (requires { t->thread_group; })
		return container_of(t->thread_group.next, &T::thread_group);
	else
		return t;
}

template <typename Fn> void for_each_thread(task_struct* p, Fn fn)
{
	task_struct* t = p;
	do {
		fn(t);
		t = next_thread(t);
	} while (t != p);
}

inline bool task_traced(const task_struct* t) { return t->trace_flags & PT_PTRACED; }

// Every process (thread-group leader) of the system.
template <typename Fn> void for_each_process(Fn fn)
{
	for (list_head* l = init_task.tasks.next; l != &init_task.tasks;) {
		list_head* next = l->next;
		fn(container_of(l, &task_struct::tasks));
		l = next;
	}
}

// Every task attached to pid p as the given type.
inline task_struct* task_of_pid_link(list_head* node, pid_type type)
{
	auto* link = container_of(node, &pid_link::node);
	return reinterpret_cast<task_struct*>(reinterpret_cast<char*>(link - type) -
		__builtin_offsetof(task_struct, pids));
}
template <typename Fn> void for_each_pid_task(::pid* p, pid_type type, Fn fn)
{
	if (!p)
		return;
	for (list_head* l = p->tasks[type].next; l != &p->tasks[type];) {
		list_head* next = l->next;
		fn(task_of_pid_link(l, type));
		l = next;
	}
}

bool sig_handler_ignored(const k_sigaction* ka, int sig);
void rm_from_pending(pending_set* s, const sigset_t* mask);
void rm_from_all(task_struct* p, const sigset_t* mask);
int check_kill_permission(int sig, siginfo* info, task_struct* t);
int kill_something_info(int sig, siginfo* info, int pid);
int send_to_thread_checked(int tgid, int pid, int sig);

} // namespace signal_impl
