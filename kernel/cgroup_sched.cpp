// The scheduler's two controllers: "cpu" (each group is a weighted entity
// of the fair class, its weight the group's shares) and "cpuacct" (run
// time charged to the task's group and every ancestor).
#include "sched_internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>

namespace {

// Two cgroup controllers feed the scheduler through the callback tables at the end of the code.
// Each controller embeds a css in its own group type, and container_of turns the pointer stored in
// the cgroup back into that group. For "cpu", attaching or exiting sends a task through
// sched_task_change_group, while shares pass through the cpu_group calls. For "cpuacct", a group
// holds one counter per CPU and a link to its parent; readers first settle the running task's time
// under the run queue lock, then copy the counters with interrupts off.
inline cpu_group* cgroup_cpu_group(cgroup* cgrp)
{
	return container_of(cgrp->subsys[cpu_cgroup_subsys_id], &cpu_group::css);
}

cgroup_state* cpu_create(cgroup_subsys*, cgroup* cgrp)
{
	// The top cgroup uses the static root group, so nothing is allocated for it and cpu_destroy
	// must leave it alone.
	if (!cgrp->parent)
		return &root_cpu_group.css;
	cpu_group* g = cpu_group_create(cgroup_cpu_group(cgrp->parent));
	// The error code is passed on in a pointer of the other type; taking &g->css of an error
	// pointer would lose it.
	if (IS_ERR(g))
		return ERR_PTR<cgroup_state>(PTR_ERR(g));
	return &g->css;
}

void cpu_destroy(cgroup_subsys*, cgroup* cgrp)
{
	cpu_group* g = cgroup_cpu_group(cgrp);
	if (g != &root_cpu_group)
		cpu_group_destroy(g);
}

// Only fair tasks have a place in a group's queue.
int cpu_can_attach(cgroup_subsys*, cgroup*, task_struct* task)
{
	return task->class_ops == &fair_sched_class ? 0 : -EINVAL;
}

void cpu_attach(cgroup_subsys*, cgroup*, cgroup*, task_struct* task)
{
	sched_task_change_group(task);
}

// An exiting task leaves its group's queue with its membership (it still
// runs until its last switch, after which the group may be gone).
void cpu_exit(cgroup_subsys*, task_struct* task)
{
	if (task->fair.queue != task_cpu_group(task)->queue[0])
		sched_task_change_group(task);
}

u64 cpu_shares_read(cgroup* cgrp, cgroup_control_file*)
{
	return cpu_group_get_shares(cgroup_cpu_group(cgrp));
}

int cpu_shares_write(cgroup* cgrp, cgroup_control_file*, u64 value)
{
	// The clamp comes before the narrowing: with a 32-bit long, 4294967298 would otherwise be cut
	// to 2 shares instead of becoming the maximum.
	unsigned long shares = value > CPU_GROUP_MAX_SHARES ? CPU_GROUP_MAX_SHARES : static_cast<unsigned long>(value);
	return cpu_group_set_shares(cgroup_cpu_group(cgrp), shares);
}

cgroup_control_file cpu_files[] = {
	{ .name = "shares", .read_u64 = cpu_shares_read, .write_u64 = cpu_shares_write },
};

int cpu_populate(cgroup_subsys* ss, cgroup* cgrp)
{
	return cgroup_add_control_files(cgrp, ss, cpu_files, 1);
}

// --- cpuacct ----------------------------------------------------------------

inline cpuacct_group* cgroup_cpuacct(cgroup* cgrp)
{
	return container_of(cgrp->subsys[cpuacct_subsys_id], &cpuacct_group::css);
}

cgroup_state* cpuacct_create(cgroup_subsys*, cgroup* cgrp)
{
	auto* ca = kzalloc_obj<cpuacct_group>(GFP_KERNEL);
	if (!ca)
		return ERR_PTR<cgroup_state>(-ENOMEM);
	ca->usage = kzalloc_array<u64>(NR_CPUS, GFP_KERNEL);
	if (!ca->usage) {
		kfree(ca);
		return ERR_PTR<cgroup_state>(-ENOMEM);
	}
	// The root keeps the null parent that the zeroed allocation gave it.
	if (cgrp->parent)
		ca->parent = cgroup_cpuacct(cgrp->parent);
	return &ca->css;
}

void cpuacct_destroy(cgroup_subsys*, cgroup* cgrp)
{
	cpuacct_group* ca = cgroup_cpuacct(cgrp);
	kfree(ca->usage);
	kfree(ca);
}

u64 cpuacct_usage_read(cgroup* cgrp, cgroup_control_file*)
{
	// Without this the time the current task has run since its last update would be missing from
	// the sum.
	cpuacct_settle_current();
	cpuacct_group* ca = cgroup_cpuacct(cgrp);
	u64 total = 0;
	irq_save_guard guard;
	for (unsigned i = 0; i < NR_CPUS; i++)
		total += ca->usage[i];
	return total;
}

int cpuacct_usage_write(cgroup* cgrp, cgroup_control_file*, u64 value)
{
	// Zero is the one value accepted and resets this group's counters; those of its ancestors and
	// children stay as they are.
	if (value)
		return -EINVAL;
	cpuacct_group* ca = cgroup_cpuacct(cgrp);
	irq_save_guard guard;
	for (unsigned i = 0; i < NR_CPUS; i++)
		ca->usage[i] = 0;
	return 0;
}

int cpuacct_percpu_show(cgroup* cgrp, cgroup_control_file*, seq_stream* m)
{
	cpuacct_settle_current();
	cpuacct_group* ca = cgroup_cpuacct(cgrp);
	for (unsigned i = 0; i < NR_CPUS; i++) {
		u64 v;
		{
			// Interrupts are off for one copy at a time, not across the printing, so the figures
			// on a line may come from slightly different moments.
			irq_save_guard guard;
			v = ca->usage[i];
		}
		seq_printf(m, "%llu ", static_cast<unsigned long long>(v));
	}
	seq_printf(m, "\n");
	return 0;
}

cgroup_control_file cpuacct_files[] = {
	{ .name = "usage", .read_u64 = cpuacct_usage_read, .write_u64 = cpuacct_usage_write },
	{ .name = "usage_percpu", .read_seq_string = cpuacct_percpu_show },
};

int cpuacct_populate(cgroup_subsys* ss, cgroup* cgrp)
{
	// The count must match the number of entries in cpuacct_files.
	return cgroup_add_control_files(cgrp, ss, cpuacct_files, 2);
}

} // namespace

cgroup_subsys cpu_cgroup_subsys = {
	.create = cpu_create,
	.destroy = cpu_destroy,
	.can_attach = cpu_can_attach,
	.attach = cpu_attach,
	.exit = cpu_exit,
	.populate = cpu_populate,
	.subsys_id = cpu_cgroup_subsys_id,
	.early_init = 1,
	.name = "cpu",
};

cgroup_subsys cpuacct_subsys = {
	.create = cpuacct_create,
	.destroy = cpuacct_destroy,
	.populate = cpuacct_populate,
	.subsys_id = cpuacct_subsys_id,
	.name = "cpuacct",
};

cpu_group* task_cpu_group(task_struct* p)
{
	cgroup_member_set* set = p->cgroups;
	// A task without a membership set, or without cpu state in it, counts as part of the root
	// group.
	if (!set || !set->subsys[cpu_cgroup_subsys_id])
		return &root_cpu_group;
	return container_of(set->subsys[cpu_cgroup_subsys_id], &cpu_group::css);
}

void cpuacct_settle_current()
{
	// Takes the run queue lock itself, so callers must not hold it. The order matters: the clock
	// is brought up to date, the class adds the elapsed time to the task, and then cpuacct_settle
	// runs on the result.
	run_queue* rq = &the_run_queue;
	unsigned long flags = rq_lock_irqsave(rq);
	rq_update_clock(rq);
	task_struct* p = rq->current_task;
	if (p->class_ops == &fair_sched_class)
		fair_update_current(rq);
	else if (p->class_ops == &rt_sched_class)
		rt_update_current(rq);
	cpuacct_settle(p);
	rq_unlock_irqrestore(rq, flags);
}
