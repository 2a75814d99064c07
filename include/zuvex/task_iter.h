// Walks over tasks: a process's threads, every process, every task of a
// pid.  The caller holds what keeps the lists still (the task-list lock or
// an RCU read section).
#pragma once
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>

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
