// Per-task I/O state (block/blk-ioc.cpp): request batching, the I/O
// priority, and the records the schedulers hang from a task.  Shared by
// tasks created with CLONE_IO.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/gfp.h>
#include <zuvex/list.h>
#include <zuvex/radix-tree.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct io_context;
struct task_struct;

// The anticipatory scheduler's per-task record; its first two words are
// the hooks the context calls.
struct antic_task_stats_hooks {
	void (*dtor)(io_context* ioc);
	void (*exit)(io_context* ioc);
};

struct io_context {
	atomic_t ctx_refs;
	atomic_t task_count;
	spinlock_t lock;
	u16 io_prio;
	u16 prio_changed;
	unsigned long waited_at;
	int batch_left;
	antic_task_stats_hooks* antic_stats;
	// CFQ's per-instance records: destructor and task-exit hooks, the
	// records by instance, their list and the last one found.
	antic_task_stats_hooks* cfq_hooks;
	radix_tree cfq_tree;
	list_head cfq_list;
	void* cfq_hint;
};

// Live contexts (for leak tests).
extern atomic_t io_context_live;

[[nodiscard]] io_context* io_context_alloc(gfp_t gfp, int node);
// The calling task's context, created when missing; none when that fails.
io_context* io_context_current(gfp_t gfp, int node);
// The same with a reference taken.
[[nodiscard]] io_context* get_io_context(gfp_t gfp, int node);
// 1 when the context was freed (or none was given), else 0.
int put_io_context(io_context* ioc);
void copy_io_context(io_context** dst, io_context** src);
inline void ioc_get(io_context* ioc) { atomic_inc(&ioc->ctx_refs); }
// Fork: the child shares the parent's context (CLONE_IO) or gets a copy of
// its priority; 0 or -ENOMEM.
[[nodiscard]] int io_context_fork(unsigned long clone_flags, task_struct* child);
// Exit: detaches the task's context and drops the task's reference.
void io_context_task_exit(task_struct* t);
// Calls fn for the context of every task (tasks locked one by one).
void io_context_for_each_task(void (*fn)(io_context* ioc));
void blk_ioc_cache_init();

