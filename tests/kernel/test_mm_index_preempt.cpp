// The file-area index is shared by every process mapping a file: fork,
// exit, mprotect and mmap of different processes update it in turn.  Here
// several kernel threads insert and remove areas of one shared index (with
// equal ranges, so duplicate lists and node swaps are exercised) long enough
// for the timer to preempt them in the middle of updates.  A torn update
// shows up as a BUG in the duplicate-list code, an oops in the node swap,
// or areas missing from the walk.
#include <zuvex/completion.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/preempt.h>
#include <zuvex/prio_tree.h>
#include <zuvex/sched.h>

namespace {

constexpr unsigned THREADS = 3;
constexpr unsigned AREAS = 8;
constexpr unsigned ROUNDS = 4000;

prio_tree_index shared_index;
vm_area_struct areas[THREADS][AREAS];

struct worker {
	unsigned id;
	completion done;
	int missing;    // rounds in which the walk did not find all own areas
};
worker workers[THREADS];

unsigned walk_count(unsigned long first, unsigned long last, vm_area_struct* own, unsigned* own_found)
{
	// A reader of the index holds off preemption like the kernel's walks.
	preempt_disable();
	prio_tree_iter it;
	prio_tree_iter_init(&it, &shared_index, first, last);
	unsigned n = 0;
	*own_found = 0;
	for (vm_area_struct* v = vma_prio_iter_next(nullptr, &it); v; v = vma_prio_iter_next(v, &it)) {
		n++;
		if (v >= own && v < own + AREAS)
			(*own_found)++;
	}
	preempt_enable();
	return n;
}

int index_worker(void* arg)
{
	auto* w = static_cast<worker*>(arg);
	vm_area_struct* own = areas[w->id];
	for (unsigned r = 0; r < ROUNDS; r++) {
		for (unsigned j = 0; j < AREAS; j++)
			vma_prio_index_insert(&own[j], &shared_index);
		unsigned found;
		(void)walk_count(0, 16, own, &found);
		if (found != AREAS)
			w->missing++;
		// Remove in a rotating order so heads, duplicates and plain
		// nodes all get taken out.
		for (unsigned j = 0; j < AREAS; j++)
			vma_prio_index_remove(&own[(j + r) % AREAS], &shared_index);
	}
	complete(&w->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void file_area_index_survives_preemption_mid_update(ktest_ctx* t)
{
	prio_tree_index_init(&shared_index, PRIO_TREE_VMA);
	for (unsigned i = 0; i < THREADS; i++) {
		for (unsigned j = 0; j < AREAS; j++) {
			vm_area_struct* v = &areas[i][j];
			*v = {};
			// Every thread's area j covers the same pages as the others'.
			unsigned long pages = 1 + j % 3;
			v->vm_file_pgoff = j % 4;
			v->vm_begin = 0x10000000ul + i * 0x100000ul + j * 0x10000ul;
			v->vm_limit = v->vm_begin + pages * PAGE_SIZE;
		}
		workers[i].id = i;
		workers[i].missing = 0;
		init_completion(&workers[i].done);
	}
	task_struct* k[THREADS];
	for (unsigned i = 0; i < THREADS; i++) {
		k[i] = kthread_run(index_worker, &workers[i], "ktest_index%u", i);
		KT_ASSERT(t, !IS_ERR(k[i]));
	}
	for (unsigned i = 0; i < THREADS; i++) {
		wait_for_completion(&workers[i].done);
		KT_EXPECT_EQ(t, kthread_stop(k[i]), 0);
		KT_EXPECT_EQ(t, workers[i].missing, 0);
	}
	unsigned found;
	KT_EXPECT_EQ(t, walk_count(0, ~0ul, areas[0], &found), 0u);
	KT_EXPECT(t, prio_tree_empty(&shared_index));
}

} // namespace

KTEST_SUITE(mm_index_preempt, KTEST_CASE(file_area_index_survives_preemption_mid_update));
