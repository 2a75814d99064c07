// Process identifiers: reference-counted pid objects with one number per
// namespace level, found through a global hash table.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>

struct pid_space;

struct pid_number {
	int nr;
	pid_space* ns;
	list_head hash_link;
};

struct pid {
	atomic_t count;
	unsigned level;
	list_head tasks[PIDTYPE_MAX];
	rcu_head rcu;
	pid_number numbers[1];
};

constexpr int PID_MAX_DEFAULT = 32768;
constexpr int RESERVED_PIDS = 300;
constexpr int BITS_PER_PAGE = 4096 * 8;

struct pid_map_entry {
	atomic_t nr_free;
	unsigned long* page;
};

struct pid_space {
	atomic_t count;
	pid_map_entry pidmap[1];
	int last_number;
	task_struct* orphan_reaper;
	unsigned level;
	pid_space* parent;
};

extern pid_space init_pid_ns;
extern int pid_max;
extern int cad_pid;

// The lookups by number walk the pid hash: the caller holds a read-side
// section (rcu_read_lock, or a lock that keeps preemption off) across the
// lookup and its use of the result.
pid* find_pid_ns(int nr, pid_space* ns);
pid* find_vpid(int nr);
pid* find_get_pid(int nr);
task_struct* pid_task(pid* p, pid_type type);
task_struct* pid_task_get_ref(pid* p, pid_type type);
pid* task_pid_get_ref(task_struct* t, pid_type type);
task_struct* find_task_by_pid_type_ns(pid_type type, int nr, pid_space* ns);
task_struct* find_task_by_vpid(int nr);
task_struct* find_task_by_pid_ns(int nr, pid_space* ns);
int pid_number_in_ns(pid* p, pid_space* ns);
int pid_vnr(pid* p);
int task_pid_nr_ns(task_struct* t, pid_space* ns);
int task_tgid_nr_ns(task_struct* t, pid_space* ns);
pid_space* task_active_pid_ns(task_struct* t);
bool is_container_init(task_struct* t);
inline pid* get_pid(pid* p)
{
	if (p)
		atomic_inc(&p->count);
	return p;
}
void put_pid(pid* p);
// Owning references on pids and on tasks found by number.  A task's count
// is taken while the lookup still holds (under the RCU read lock), so the
// task cannot be freed between the lookup and its use: with preemption on,
// its reaper may run at any point.
using pid_ref = owned_ref<pid, put_pid>;
[[nodiscard]] inline pid_ref find_get_pid_ref(int nr) { return pid_ref::adopt(find_get_pid(nr)); }
[[nodiscard]] inline task_ref pid_task_ref(pid* p, pid_type type) { return task_ref::adopt(pid_task_get_ref(p, type)); }
[[nodiscard]] task_ref find_get_task_by_pid_ns(int nr, pid_space* ns);
[[nodiscard]] task_ref find_get_task_by_vpid(int nr);
void pid_attach_task(task_struct* t, pid_type type, pid* p);
void pid_detach_task(task_struct* t, pid_type type);
void pid_change_for_task(task_struct* t, pid_type type, pid* p);
[[nodiscard]] pid* pid_alloc(pid_space* ns);
void pid_free(pid* p);
pid* pid_find_next_at_or_above(int nr, pid_space* ns);
void pid_hash_table_init();
void pid_map_init();
inline pid* task_pid(task_struct* t) { return t->pids[PIDTYPE_PID].pid; }
