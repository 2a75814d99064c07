// The out-of-memory killer (mm/oom_kill.cpp): picks a task by its badness
// score and kills it so that its memory comes back.
#pragma once
#include <zuvex/gfp.h>

struct zonelist;
struct task_struct;
struct notifier;
struct memory_cgroup;

// Exempts a task from killing.
constexpr int OOM_DISABLE = -17;
// The range of /proc/<pid>/oom_adj besides OOM_DISABLE.
constexpr int OOM_ADJUST_MIN = -16, OOM_ADJUST_MAX = 15;

// vm.panic_on_oom (1 system-wide, 2 always), vm.oom_kill_allocating_task,
// vm.oom_dump_tasks.
extern int panic_on_oom, oom_kill_allocating_task, oom_dump_tasks;

void oom_invoke(zonelist* zl, gfp_t mask, int order);
void oom_on_page_fault();
// A memory group over its limit with nothing to reclaim: kills one of its
// tasks (the current one when no other can be chosen).
void oom_memcg_kill(memory_cgroup* g, gfp_t mask);
// 1 when every eligible zone was marked for this kill, 0 when another
// kill holds one of them (nothing changed then).
[[nodiscard]] int oom_zonelist_try_lock(zonelist* zl, gfp_t mask);
void oom_zonelist_unlock(zonelist* zl, gfp_t mask);
// Callbacks get an unsigned long* "freed" count to raise.
int register_oom_notifier(notifier* nb);
int unregister_oom_notifier(notifier* nb);
unsigned long oom_task_badness(task_struct* p, unsigned long uptime);
