// I/O contexts: created on a task's first block I/O or priority change,
// shared with CLONE_IO children, freed with the last reference.  Every
// task that uses a context holds one reference and drops it at exit:
// dropping it only when the last sharer leaves would leak the context of
// every extra sharer.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/iocontext.h>
#include <zuvex/jiffies.h>
#include <zuvex/preempt.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/task_iter.h>

atomic_t io_context_live;

namespace {

kmem_cache* iocontext_cache;

void io_context_free(io_context* ioc)
{
	if (ioc->antic_stats && ioc->antic_stats->dtor)
		ioc->antic_stats->dtor(ioc);
	if (ioc->cfq_hooks)
		ioc->cfq_hooks->dtor(ioc);
	atomic_dec(&io_context_live);
	kmem_cache_free(iocontext_cache, ioc);
}

} // namespace

io_context* io_context_alloc(gfp_t gfp, int)
{
	auto* ioc = kmem_cache_zalloc_obj<io_context>(iocontext_cache, gfp);
	if (!ioc)
		return nullptr;
	atomic_set(&ioc->ctx_refs, 1);
	atomic_set(&ioc->task_count, 1);
	spin_lock_init(&ioc->lock);
	ioc->waited_at = jiffies;
	INIT_RADIX_TREE(&ioc->cfq_tree, GFP_ATOMIC);
	INIT_LIST_HEAD(&ioc->cfq_list);
	atomic_inc(&io_context_live);
	return ioc;
}

io_context* io_context_current(gfp_t gfp, int node)
{
	task_struct* t = current;
	if (io_context* ioc = t->io_context)
		return ioc;
	io_context* ioc = io_context_alloc(gfp, node);
	if (!ioc)
		return nullptr;
	{
		preempt_guard g;
		if (!t->io_context) {
			t->io_context = ioc;
			return ioc;
		}
	}
	// Somebody (a priority call from another task) attached one meanwhile.
	put_io_context(ioc);
	return t->io_context;
}

io_context* get_io_context(gfp_t gfp, int node)
{
	for (;;) {
		io_context* ioc = io_context_current(gfp, node);
		if (!ioc)
			return nullptr;
		preempt_guard g;
		// A count found at 0 belongs to a context being freed: look again.
		if (atomic_read(&ioc->ctx_refs) == 0) {
			if (current->io_context == ioc)
				current->io_context = nullptr;
			continue;
		}
		atomic_inc(&ioc->ctx_refs);
		return ioc;
	}
}

int put_io_context(io_context* ioc)
{
	if (!ioc)
		return 1;
	BUG_ON(atomic_read(&ioc->ctx_refs) == 0);
	if (!atomic_dec_and_test(&ioc->ctx_refs))
		return 0;
	io_context_free(ioc);
	return 1;
}

void copy_io_context(io_context** dst, io_context** src)
{
	io_context* s = *src;
	if (!s)
		return;
	BUG_ON(atomic_read(&s->ctx_refs) == 0);
	atomic_inc(&s->ctx_refs);
	put_io_context(*dst);
	*dst = s;
}

int io_context_fork(unsigned long clone_flags, task_struct* child)
{
	io_context* ioc = current->io_context;
	child->io_context = nullptr;
	if (!ioc)
		return 0;
	if (clone_flags & CLONE_IO) {
		preempt_guard g;
		atomic_inc(&ioc->ctx_refs);
		atomic_inc(&ioc->task_count);
		child->io_context = ioc;
		return 0;
	}
	// Without sharing the child keeps only the priority.
	if (!ioc->io_prio)
		return 0;
	io_context* n = io_context_alloc(GFP_KERNEL, -1);
	if (!n)
		return -ENOMEM;
	n->io_prio = ioc->io_prio;
	child->io_context = n;
	return 0;
}

void io_context_task_exit(task_struct* t)
{
	io_context* ioc;
	{
		preempt_guard g;
		ioc = t->io_context;
		t->io_context = nullptr;
	}
	if (!ioc)
		return;
	if (atomic_dec_and_test(&ioc->task_count)) {
		if (ioc->antic_stats && ioc->antic_stats->exit)
			ioc->antic_stats->exit(ioc);
		if (ioc->cfq_hooks)
			ioc->cfq_hooks->exit(ioc);
	}
	// Each task drops the reference it took when it joined.
	put_io_context(ioc);
}

void io_context_for_each_task(void (*fn)(io_context* ioc))
{
	read_lock_guard g(&tasklist_lock);
	for_each_process([&](task_struct* g) {
		for_each_thread(g, [&](task_struct* t) {
			preempt_guard pg;
			if (t->io_context)
				fn(t->io_context);
		});
	});
}

void blk_ioc_cache_init()
{
	iocontext_cache = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC_IF_FAILED, nullptr);
}
