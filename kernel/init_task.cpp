// The boot task (pid 0), which becomes the idle task, and its pid.
#include <asm/setup.h>
#include <zuvex/cred.h>
#include <zuvex/init.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>

// Builds the first task and its pid by hand, in static storage. The setup routine points the boot
// stack's thread record and init_task at each other, fills in scheduling, credential and signal
// state, then attaches the task to pid number 0 once for each pid type. The processor maps start
// empty, and the setters edit them one bit at a time.
task_struct init_task;
pid init_struct_pid;
cpumask_t cpu_online_map, cpu_present_map, cpu_possible_map;

void set_cpu_online(int cpu, bool on) { on ? cpu_set(cpu, cpu_online_map) : cpu_clear(cpu, cpu_online_map); }
void set_cpu_present(int cpu, bool on) { on ? cpu_set(cpu, cpu_present_map) : cpu_clear(cpu, cpu_present_map); }
void set_cpu_possible(int cpu, bool on) { on ? cpu_set(cpu, cpu_possible_map) : cpu_clear(cpu, cpu_possible_map); }

// Binds the boot stack's thread record to the boot task.  Runs first in
// start_kernel, before anything asks for the current task.
void __init boot_task_setup()
{
	auto* ti = reinterpret_cast<thread_info_block*>(init_thread_union);
	memset(ti, 0, sizeof(*ti));
	ti->task = &init_task;
	ti->addr_limit = 0xffffffffu;
	ti->preempt_count = 0;

	task_struct* p = &init_task;
	p->stack = ti;
	p->state = TASK_RUNNING;
	atomic_set(&p->usage, 2);
	p->flags = PF_KTHREAD;
	p->kernel_lock_depth = -1;
	p->static_priority = p->normal_priority = p->priority = DEFAULT_PRIO;
	p->policy = SCHED_NORMAL;
	p->allowed_cpus = CPU_MASK_ALL;
	p->rt.slice_ticks = RR_TIMESLICE;
	// Static storage leaves these links null, while an empty list must point at itself before
	// anything is added to it or walks it.
	INIT_LIST_HEAD(&p->rt.run_link);
	INIT_LIST_HEAD(&p->fair.task_link);
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	INIT_LIST_HEAD(&p->traced_children);
	INIT_LIST_HEAD(&p->trace_link);
	INIT_LIST_HEAD(&p->tasks);
	INIT_LIST_HEAD(&p->pi_state_list);
	plist_head_init(&p->pi_waiter_list);
	// No task created this one, so it is its own parent and group leader, and code following these
	// links never meets null.
	p->real_parent = p->parent = p->group_leader = p;
	p->cred = p->real_cred = &initial_cred;
	strlcpy(p->comm, "swapper", sizeof(p->comm));
	signal_boot_task_setup(p);

	pid* ip = &init_struct_pid;
	atomic_set(&ip->count, 1);
	ip->level = 0;
	ip->numbers[0].nr = 0;
	ip->numbers[0].ns = &init_pid_ns;
	INIT_LIST_HEAD(&ip->numbers[0].hash_link);
	for (int t = 0; t < PIDTYPE_MAX; t++) {
		INIT_LIST_HEAD(&ip->tasks[t]);
		pid_attach_task(p, static_cast<pid_type>(t), ip);
	}
}
