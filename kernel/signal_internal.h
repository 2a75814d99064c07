// What the signal core shares with its system calls and the frame code.
#pragma once
#include <zuvex/pid.h>
#include <zuvex/ptrace.h>
#include <zuvex/proc.h>
#include <zuvex/signal.h>
#include <zuvex/task_iter.h>

namespace signal_impl {

using ::for_each_pid_task;
using ::for_each_process;
using ::for_each_thread;
using ::next_thread;
using ::task_of_pid_link;

inline bool task_traced(const task_struct* t) { return t->trace_flags & PT_PTRACED; }

bool sig_handler_ignored(const k_sigaction* ka, int sig);
void rm_from_pending(pending_set* s, const sigset_t* mask);
void rm_from_all(task_struct* p, const sigset_t* mask);
int check_kill_permission(int sig, siginfo* info, task_struct* t);
int kill_something_info(int sig, siginfo* info, int pid);
int send_to_thread_checked(int tgid, int pid, int sig);

} // namespace signal_impl
