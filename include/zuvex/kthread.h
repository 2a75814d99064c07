// Kernel threads made by kthreadd: created asleep, woken by their creator,
// stoppable with kthread_stop.
#pragma once
#include <zuvex/sched.h>

[[nodiscard]] task_struct* kthread_create(int (*fn)(void* data), void* data, const char* namefmt, ...)
	__printf(3, 4);
// kthread_create followed by wake_up_process.
[[nodiscard]] task_struct* kthread_run(int (*fn)(void* data), void* data, const char* namefmt, ...)
	__printf(3, 4);
bool kthread_should_stop();
int kthread_stop(task_struct* k);
void kthread_bind(task_struct* k, int cpu);
int kthreadd(void* unused);

extern task_struct* kthreadd_task;
