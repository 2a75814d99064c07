// The out-of-memory killer: when reclaim finds nothing to free, a task is
// chosen by its badness score and killed with SIGKILL; the victim mark
// lets it use the reserves on its way out.  Two allocators never kill at
// once (the zones' oom-locked mark), other subsystems may free memory
// first through a notifier chain.
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/hrtimer.h>
#include <zuvex/int_sqrt.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/notifier.h>
#include <zuvex/oom.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>

int panic_on_oom, oom_kill_allocating_task, oom_dump_tasks;

namespace {

blocking_notifier_head oom_notify_list;

// A victim: returned by the search to ask the allocator to wait instead.
task_struct* const OOM_WAIT = reinterpret_cast<task_struct*>(-1l);

bool task_is_victim(const task_struct* p) { return test_ti_thread_flag(task_thread_info(p), TIF_MEMDIE); }

unsigned long uptime_seconds()
{
	timespec up;
	ktime_get_ts(&up);
	return static_cast<unsigned long>(up.tv_sec);
}

} // namespace

// Memory size, scaled down for long-running and privileged tasks, up for
// niced ones, then shifted by the adjustment.
unsigned long oom_task_badness(task_struct* p, unsigned long uptime)
{
	mm_struct* mm = get_task_mm(p);
	if (!mm)
		return 0;
	if (p->flags & PF_SWAPOFF) {
		mmput(mm);
		return ~0ul;
	}
	unsigned long points = mm->total_vm;
	mmput(mm);
	{
		read_lock_guard guard(&tasklist_lock);
		list_for_each(l, &p->children) {
			task_struct* c = container_of(l, &task_struct::sibling);
			mm_struct* cm = c->mm;
			if (cm && cm != p->mm)
				points += cm->total_vm / 2 + 1;
		}
	}
	unsigned long cpu = (p->utime + p->stime) >> 13;
	unsigned long start = static_cast<unsigned long>(p->start_time / 1000000000ull);
	unsigned long run = uptime >= start ? (uptime - start) >> 10 : 0;
	if (unsigned long s = int_sqrt(cpu))
		points /= s;
	if (unsigned long s = int_sqrt(int_sqrt(run)))
		points /= s;
	if (task_nice(p) > 0)
		points *= 2;
	// The capability checks answer 0 when the task holds the capability.
	if (!security_task_capable_noaudit(p, CAP_SYS_ADMIN) || !security_task_capable_noaudit(p, CAP_SYS_RESOURCE))
		points /= 4;
	if (!security_task_capable_noaudit(p, CAP_SYS_RAWIO))
		points /= 4;
	int adj = p->oom_adj;
	if (adj > 0) {
		if (!points)
			points = 1;
		points <<= adj;
	} else if (adj < 0) {
		points >>= -adj;
	}
	return points;
}

int oom_zonelist_try_lock(zonelist* zl, gfp_t mask)
{
	int high = gfp_to_zone_index(mask);
	preempt_guard g;
	zone* z;
	for (zone_ref* r = zonelist_next_eligible_zone(zl->zonerefs, high, &z); z;
	     r = zonelist_next_eligible_zone(r + 1, high, &z))
		if (z->zone_flags & (1ul << ZONE_OOM_LOCKED))
			return 0;
	for (zone_ref* r = zonelist_next_eligible_zone(zl->zonerefs, high, &z); z;
	     r = zonelist_next_eligible_zone(r + 1, high, &z))
		z->zone_flags |= 1ul << ZONE_OOM_LOCKED;
	return 1;
}

void oom_zonelist_unlock(zonelist* zl, gfp_t mask)
{
	int high = gfp_to_zone_index(mask);
	preempt_guard g;
	zone* z;
	for (zone_ref* r = zonelist_next_eligible_zone(zl->zonerefs, high, &z); z;
	     r = zonelist_next_eligible_zone(r + 1, high, &z))
		z->zone_flags &= ~(1ul << ZONE_OOM_LOCKED);
}

int register_oom_notifier(notifier* nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(notifier* nb) { return blocking_notifier_chain_unregister(&oom_notify_list, nb); }

namespace {

// Task list read-locked by the caller; with a group, only its tasks.
task_struct* oom_select_victim(unsigned long* score, memory_cgroup* group)
{
	unsigned long uptime = uptime_seconds();
	unsigned long best = 0;
	task_struct* chosen = nullptr;
	task_struct* p = &init_task;
	do {
		if (p->mm && p->pid_nr != 1 && (!group || memcg_task_in_group(p, group))) {
			// A kill is in progress: let it finish first.
			if (task_is_victim(p))
				return OOM_WAIT;
			if (p->flags & PF_EXITING) {
				if (p != current)
					return OOM_WAIT;
				*score = ~0ul;
				return p;
			}
			if (p->oom_adj != OOM_DISABLE) {
				unsigned long points = oom_task_badness(p, uptime);
				if (points > best || !chosen) {
					chosen = p;
					best = points;
				}
			}
		}
		p = task_list_next(p);
	} while (p != &init_task);
	*score = best;
	return chosen;
}

void oom_dump_task_table(memory_cgroup* group)
{
	printk(KERN_INFO "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n");
	task_struct* p = &init_task;
	do {
		if (p->group_leader == p && p->mm && (!group || memcg_task_in_group(p, group))) {
			mm_struct* mm = p->mm;
			printk(KERN_INFO "[%5d] %5d %5d %8lu %8lu %3d     %3d %s\n", p->pid_nr,
				static_cast<int>(p->real_cred->uid), p->tgid, mm->total_vm,
				static_cast<unsigned long>(mm->rss_file + mm->rss_anon), 0, p->oom_adj, p->comm);
		}
		p = task_list_next(p);
	} while (p != &init_task);
}

void oom_kill_task_now(task_struct* p, bool verbose)
{
	if (p->pid_nr == 1) {
		warn_slowpath("mm/oom_kill", __LINE__, nullptr);
		printk(KERN_WARNING "tried to kill init!\n");
		return;
	}
	if (!p->mm) {
		warn_slowpath("mm/oom_kill", __LINE__, nullptr);
		printk(KERN_WARNING "tried to kill an mm-less task!\n");
		return;
	}
	if (verbose)
		printk(KERN_ERR "Killed process %d (%s)\n", p->pid_nr, p->comm);
	set_ti_thread_flag(task_thread_info(p), TIF_MEMDIE);
	force_sig(SIGKILL, p);
}

// 0 when killed, 1 when the task or a sharer of its memory is protected.
int oom_kill_task_and_sharers(task_struct* p)
{
	mm_struct* mm = p->mm;
	if (!mm)
		return 1;
	task_struct* q = &init_task;
	do {
		if (q->mm == mm && q->oom_adj == OOM_DISABLE)
			return 1;
		q = task_list_next(q);
	} while (q != &init_task);
	oom_kill_task_now(p, true);
	q = &init_task;
	do {
		if (q->mm == mm && q->tgid != p->tgid)
			force_sig(SIGKILL, q);
		q = task_list_next(q);
	} while (q != &init_task);
	return 0;
}

int oom_kill_chosen_task(task_struct* p, gfp_t mask, int order, unsigned long points, memory_cgroup* group,
	const char* message)
{
	if (printk_ratelimit()) {
		printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oomkilladj=%d\n", current->comm,
			mask, order, current->oom_adj);
		dump_stack();
		mem_print_summary();
		if (oom_dump_tasks)
			oom_dump_task_table(group);
	}
	// Already on its way out: the mark lets it take the reserves.
	if (p->flags & PF_EXITING) {
		oom_kill_task_now(p, false);
		return 0;
	}
	printk(KERN_ERR "%s: kill process %d (%s) score %li or a child\n", message, p->pid_nr, p->comm,
		static_cast<long>(points));
	list_for_each(l, &p->children) {
		task_struct* c = container_of(l, &task_struct::sibling);
		if (c->mm == p->mm)
			continue;
		if (!oom_kill_task_and_sharers(c))
			return 0;
	}
	return oom_kill_task_and_sharers(p);
}

void oom_kill_systemwide(gfp_t mask, int order)
{
	if (oom_kill_allocating_task) {
		(void)oom_kill_chosen_task(current, mask, order, 0, nullptr, "Out of memory (oom_kill_allocating_task)");
		return;
	}
	for (;;) {
		unsigned long points = 0;
		task_struct* p = oom_select_victim(&points, nullptr);
		if (p == OOM_WAIT)
			return;
		if (!p)
			panic("Out of memory and no killable processes...\n");
		if (!oom_kill_chosen_task(p, mask, order, points, nullptr, "Out of memory"))
			return;
	}
}

bool oom_notifiers_freed()
{
	unsigned long freed = 0;
	(void)blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	return freed > 0;
}

// A task already killed needs no victim chosen: it only has to get out.
// Marked, it takes the reserves for what its exit still allocates (it was
// waiting for memory with the kill pending, and the choice would wait for
// it in turn).
bool oom_current_is_dying()
{
	if (!fatal_signal_pending(current))
		return false;
	set_thread_flag(TIF_MEMDIE);
	return true;
}

void oom_wait_for_victim()
{
	// Give the victim a moment to exit; a victim itself goes on at once.
	if (!test_thread_flag(TIF_MEMDIE))
		schedule_timeout_uninterruptible(1);
}

} // namespace

void oom_invoke(zonelist*, gfp_t mask, int order)
{
	if (oom_notifiers_freed() || oom_current_is_dying())
		return;
	if (panic_on_oom == 2)
		panic("out of memory. Compulsory panic_on_oom is selected.\n");
	if (panic_on_oom)
		panic("out of memory. panic_on_oom is selected\n");
	{
		read_lock_guard guard(&tasklist_lock);
		oom_kill_systemwide(mask, order);
	}
	oom_wait_for_victim();
}

void oom_memcg_kill(memory_cgroup* g, gfp_t mask)
{
	read_lock_guard guard(&tasklist_lock);
	// A choice whose memory a protected task shares kills nothing and
	// would be chosen again: a few rounds at most.
	for (int round = 0; round < 16; round++) {
		unsigned long points = 0;
		task_struct* p = oom_select_victim(&points, g);
		if (p == OOM_WAIT)
			return;
		if (!p)
			p = current;
		if (!oom_kill_chosen_task(p, mask, 0, points, g, "Memory cgroup out of memory"))
			return;
		// Nothing of the group could be killed: stop rather than spin.
		if (p == current)
			return;
	}
}

void oom_on_page_fault()
{
	if (oom_notifiers_freed() || oom_current_is_dying())
		return;
	// The group's own kill already ran for this task's charge.
	if (memcg_oom_recent(current)) {
		oom_wait_for_victim();
		return;
	}
	if (panic_on_oom)
		panic("out of memory from page fault. panic_on_oom is selected.\n");
	{
		read_lock_guard guard(&tasklist_lock);
		oom_kill_systemwide(0, 0);
	}
	oom_wait_for_victim();
}
