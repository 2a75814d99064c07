// Control groups: tasks in named groups arranged in hierarchies, with
// controllers that account and limit resources per group, managed through
// the "cgroup" filesystem (kernel/cgroup*.cpp).
#pragma once
#include <zuvex/user_ptr.h>
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/rcupdate.h>
#include <zuvex/rwsem.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>
#include <zuvex/workqueue.h>

struct cgroup;
struct cgroup_hierarchy;
struct cgroup_member_set;
struct cgroup_subsys;
struct dentry;
struct file;
struct inode;
struct seq_stream;
struct superblock;
struct task_struct;

constexpr int CGROUP_SUBSYS_COUNT = 3;
enum cgroup_subsys_id : int { cpu_cgroup_subsys_id = 0, cpuacct_subsys_id = 1, mem_cgroup_subsys_id = 2 };

// Per controller per group; usually embedded in the controller's record.
struct cgroup_state {
	cgroup* group;
	atomic_t refcnt;             // 1 when idle: the group's own reference
	unsigned long flags;
};
constexpr unsigned long CSS_ROOT = 1ul << 0, CSS_REMOVED = 1ul << 1;

// cgroup::flags bits.
constexpr unsigned CGRP_REMOVED = 0, CGRP_RELEASABLE = 1, CGRP_NOTIFY_ON_RELEASE = 2;

// The hierarchies' tree: groups made, removed and moved, and what lists them.
extern mutex cgroup_tree_mutex;
// The groups waiting for their release agent.
extern spinlock_t cgroup_release_list_lock;

struct cgroup {
	unsigned long flags;
	atomic_t count;              // member sets that reference the group
	list_head sibling __guarded_by(cgroup_tree_mutex);
	list_head children __guarded_by(cgroup_tree_mutex);
	cgroup* parent;
	dentry* dir;
	cgroup_state* subsys[CGROUP_SUBSYS_COUNT];
	cgroup_hierarchy* root;
	cgroup* top;
	list_head member_links;
	list_head release_link __guarded_by(cgroup_release_list_lock);
	// The "tasks" snapshot shared by the readers of this group.
	rwsem pids_mutex;
	int* tasks_pids;
	int pids_use_count __guarded_by(pids_mutex);
	int pids_length;
	work free_work;              // the deferred free after rmdir
};

struct cgroup_hierarchy {
	superblock* sb;
	unsigned long controller_bits;   // requested (bit i = controller id i)
	unsigned long bound_bits;        // bound
	list_head controllers;
	cgroup top_group;
	int group_count;
	list_head root_link;             // in the list of active hierarchies
	unsigned long flags;             // bit 0: no name prefix for controller files
	char release_agent_path[4096];
};
constexpr unsigned long ROOT_NOPREFIX = 1;

struct cgroup_member_set {
	atomic_t refcount;
	list_head hash_link;
	list_head tasks;
	list_head member_links;
	cgroup_state* subsys[CGROUP_SUBSYS_COUNT];
};

struct cgroup_member_link {
	cgroup* group;
	cgroup_member_set* set;
	list_head group_node;            // in the group's member_links
	list_head set_node;              // in the member set's member_links
};

struct cgroup_subsys {
	cgroup_state* (*create)(cgroup_subsys* ss, cgroup* cgrp);
	void (*pre_destroy)(cgroup_subsys* ss, cgroup* cgrp);
	void (*destroy)(cgroup_subsys* ss, cgroup* cgrp);
	int (*can_attach)(cgroup_subsys* ss, cgroup* cgrp, task_struct* task);
	void (*attach)(cgroup_subsys* ss, cgroup* cgrp, cgroup* old_cgrp, task_struct* task);
	void (*fork)(cgroup_subsys* ss, task_struct* task);
	void (*exit)(cgroup_subsys* ss, task_struct* task);
	int (*populate)(cgroup_subsys* ss, cgroup* cgrp);
	void (*post_clone)(cgroup_subsys* ss, cgroup* cgrp);
	void (*bind)(cgroup_subsys* ss, cgroup* root);
	int subsys_id;
	int active;
	int disabled;
	int early_init;
	const char* name;
	mutex hierarchy_mutex;
	cgroup_hierarchy* root;
	list_head sibling __guarded_by(cgroup_tree_mutex);   // on its hierarchy's controllers
	void* private_data;
};

struct cgroup_map_writer {
	int (*fill)(cgroup_map_writer* cb, const char* key, u64 value);
	void* state;
};

struct cgroup_control_file {
	char name[64];
	int private_value;
	int max_write_len;               // 0 means 63
	int (*open)(inode* ino, file* f);
	ssize_t (*read)(cgroup* cgrp, cgroup_control_file* cft, file* f, user_ptr<char> buf, size_t nbytes, loff_t* ppos);
	u64 (*read_u64)(cgroup* cgrp, cgroup_control_file* cft);
	s64 (*read_s64)(cgroup* cgrp, cgroup_control_file* cft);
	int (*read_map)(cgroup* cgrp, cgroup_control_file* cft, cgroup_map_writer* cb);
	int (*read_seq_string)(cgroup* cgrp, cgroup_control_file* cft, seq_stream* m);
	ssize_t (*write)(cgroup* cgrp, cgroup_control_file* cft, file* f, user_ptr<const char> buf, size_t nbytes, loff_t* ppos);
	int (*write_u64)(cgroup* cgrp, cgroup_control_file* cft, u64 val);
	int (*write_s64)(cgroup* cgrp, cgroup_control_file* cft, s64 val);
	int (*write_string)(cgroup* cgrp, cgroup_control_file* cft, const char* buffer);
	int (*trigger)(cgroup* cgrp, unsigned int event);
	int (*release)(inode* ino, file* f);
};

// The controllers, by id (an entry is null while its controller is not built).
extern cgroup_subsys* const cgroup_subsys_table[CGROUP_SUBSYS_COUNT];
extern cgroup_subsys cpu_cgroup_subsys, cpuacct_subsys;
extern cgroup_member_set initial_member_set;
extern cgroup_hierarchy cgroup_dummy_hierarchy;

// Task management (fork and exit).
void cgroup_task_fork(task_struct* child);
void cgroup_run_fork_hooks(task_struct* child);
void cgroup_task_post_fork(task_struct* child);
void cgroup_task_exit(task_struct* task, int run_hooks);

// For controllers.
void cgroup_tree_lock() __acquires(cgroup_tree_mutex);
void cgroup_tree_unlock() __releases(cgroup_tree_mutex);
// The tree changes under the tree mutex and every bound controller's
// hierarchy mutex together, so a controller's own mutex keeps its
// hierarchy's shape still for a walk.
inline list_head* cgroup_children_for(cgroup_subsys* ss, cgroup* c) __must_hold(ss->hierarchy_mutex) __no_lock_analysis
{
	return &c->children;
}
inline list_head* cgroup_sibling_for(cgroup_subsys* ss, cgroup* c) __must_hold(ss->hierarchy_mutex) __no_lock_analysis
{
	return &c->sibling;
}
int cgroup_count_tasks(const cgroup* cgrp);
void cgroup_state_put(cgroup_state* css);
[[nodiscard]] int cgroup_add_control_files(cgroup* cgrp, cgroup_subsys* ss, cgroup_control_file* files, int count);
// The state of controller id in the task's group (the task's member set is
// stable under rcu_read_lock or the run-queue lock).  In line: every charge
// of the memory controller asks it.  A template only so that this header
// need not see the task record: it is used with task_struct.
template <typename Task>
[[gnu::always_inline]] inline cgroup_state* task_subsys_state(Task* task, int id)
{
	cgroup_member_set* set = task->cgroups ? task->cgroups : &initial_member_set;
	return set->subsys[id];
}
inline bool cgroup_is_removed(const cgroup* cgrp) { return cgrp->flags & (1ul << CGRP_REMOVED); }
inline bool cgroup_is_top(const cgroup* cgrp) { return !cgrp->parent; }

// Charges the current task's run time so far to its "cpuacct" groups
// (before it leaves them, and before usage is read).
void cpuacct_settle_current();

// Membership and paths.
[[nodiscard]] int cgroup_attach_task(cgroup* cgrp, task_struct* task) __must_hold(cgroup_tree_mutex);
[[nodiscard]] int cgroup_path_build(const cgroup* cgrp, char* buf, int buflen);
// The task's group in the hierarchy of a controller (under the tree mutex).
cgroup* task_cgroup(task_struct* task, int subsys_id);
void cgroup_check_release(cgroup* cgrp);

// Start-up.
void cgroup_early_setup();
[[nodiscard]] int cgroup_main_setup();

// The core's internals shared by its files (kernel/cgroup*.cpp).
[[nodiscard]] int cgroup_rebind_subsystems(cgroup_hierarchy* root, unsigned long wanted)
	__must_hold(cgroup_tree_mutex);
void cgroup_hierarchy_init_fields(cgroup_hierarchy* root);
void cgroup_group_init(cgroup* cgrp);
void cgroup_enable_task_links();
cgroup_member_link* cgroup_member_link_alloc();
void cgroup_link_set_to_group(cgroup_member_link* link, cgroup_member_set* set, cgroup* cgrp);
void cgroup_link_all_sets(cgroup* top, list_head* spare_links);
void cgroup_free_member_links(cgroup* cgrp);
int cgroup_member_set_total();
void cgroup_activate_hierarchy(cgroup_hierarchy* root);
void cgroup_deactivate_hierarchy(cgroup_hierarchy* root);
extern list_head cgroup_active_hierarchies;
extern int cgroup_hierarchy_count;
extern rwlock_t cgroup_member_lock;
extern bool cgroup_task_links_enabled;
// Stores the pids (as the caller's namespace sees them) of at most max
// tasks of the group; returns how many.
int cgroup_collect_pids(cgroup* cgrp, int* pids, int max);

// The filesystem.
[[nodiscard]] int cgroup_fs_register();
extern const struct file_ops proc_cgroup_operations;
[[nodiscard]] int proc_pid_cgroup_show(seq_stream* m, task_struct* task);
