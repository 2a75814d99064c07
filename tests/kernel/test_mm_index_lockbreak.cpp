// Truncation's unmap walks the file-area index while other tasks update it.
// The walk holds the index (preemption off) and lets go only at its restart
// points, starting the iteration over afterwards; a walk that ran on with
// preemption on, or kept its iterator across a reschedule, would step on
// nodes another task just took out (an oops, a loop, or areas never
// unmapped).  remap_file_pages moves an area from the tree to the shared
// nonlinear list, which munmap of other tasks edits at the same time.
#include <zuvex/completion.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/mmzone.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/preempt.h>
#include <zuvex/prio_tree.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "ktest_threads.h"
#include "mm_user.h"
#include "private_root.h"

using namespace ktest_mm_user;

namespace {

constexpr unsigned UPDATERS = 3;
constexpr unsigned OWN_AREAS = 16;
constexpr unsigned WALKED_AREAS = 16;
constexpr unsigned UNMAP_ROUNDS = 4000;

mapping shared_file;
mm_struct* area_mm;
vm_area_struct walked[WALKED_AREAS];
vm_area_struct churn[UPDATERS][OWN_AREAS];
volatile bool stop_churn;
completion churn_done[UPDATERS];

void area_setup(vm_area_struct* v, unsigned i, unsigned long base)
{
	*v = {};
	v->vm_owner = area_mm;
	v->vm_file_pgoff = i % 5;
	v->vm_begin = base + i * 0x10000ul;
	v->vm_limit = v->vm_begin + (1 + i % 3) * PAGE_SIZE;
	v->vm_flags = VM_PERM_READ | VM_PERM_SHARED | VM_ALLOW_READ | VM_ALLOW_SHARE;
}

int churn_worker(void* arg)
{
	auto id = reinterpret_cast<unsigned long>(arg);
	prio_tree_index* root = mapping_area_index(&shared_file);
	for (unsigned r = 0; !stop_churn; r++) {
		// Each round files the areas under other offsets, so the tree's
		// shape around the walked areas keeps changing.
		for (unsigned j = 0; j < OWN_AREAS; j++) {
			churn[id][j].vm_file_pgoff = (j + r * 3) % 11;
			vma_prio_index_insert(&churn[id][j], root);
		}
		for (unsigned j = 0; j < OWN_AREAS; j++)
			vma_prio_index_remove(&churn[id][(j + r) % OWN_AREAS], root);
	}
	complete(&churn_done[id]);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Every walk must reach every area that stayed in the index.
unsigned missed;

void unmap_walker(void*)
{
	missed = 0;
	for (unsigned r = 0; r < UNMAP_ROUNDS; r++) {
		unmap_mapping_range(&shared_file, 0, 0, 1);
		for (unsigned i = 0; i < WALKED_AREAS; i++)
			missed += walked[i].vm_trunc_seq != shared_file.truncate_count;
	}
}

void unmap_walk_kept_its_index_iterator_across_reschedules(ktest_ctx* t)
{
	mapping_init(&shared_file, nullptr);
	area_mm = mm_struct_alloc();
	KT_ASSERT(t, area_mm);
	prio_tree_index* root = mapping_area_index(&shared_file);
	for (unsigned i = 0; i < WALKED_AREAS; i++) {
		area_setup(&walked[i], i, 0x10000000ul);
		vma_prio_index_insert(&walked[i], root);
	}
	for (unsigned k = 0; k < UPDATERS; k++)
		for (unsigned j = 0; j < OWN_AREAS; j++)
			area_setup(&churn[k][j], j, 0x20000000ul + k * 0x1000000ul);
	stop_churn = false;
	task_struct* k[UPDATERS];
	for (unsigned i = 0; i < UPDATERS; i++) {
		init_completion(&churn_done[i]);
		k[i] = kthread_run(churn_worker, reinterpret_cast<void*>(static_cast<unsigned long>(i)), "ktest_churn%u", i);
		KT_ASSERT(t, !IS_ERR(k[i]));
	}
	// The walker is a thread like the updaters (the test thread may have
	// a priority that would never let them run).
	ktest_thread walker;
	KT_ASSERT(t, ktest_thread_run(&walker, unmap_walker, nullptr, "ktest_walker"));
	ktest_thread_join(&walker);
	stop_churn = true;
	for (unsigned i = 0; i < UPDATERS; i++) {
		wait_for_completion(&churn_done[i]);
		KT_EXPECT_EQ(t, kthread_stop(k[i]), 0);
	}
	KT_EXPECT_EQ(t, missed, 0u);
	for (unsigned i = 0; i < WALKED_AREAS; i++)
		vma_prio_index_remove(&walked[i], root);
	KT_EXPECT(t, prio_tree_empty(root));
	mmput(area_mm);
}

// --- remap_file_pages against munmap of other tasks -----------------------------

constexpr unsigned REMAPPERS = 3;
constexpr unsigned REMAP_ROUNDS = 300;

struct remapper {
	file* f;
	int failures;
};

void remap_worker(void* arg)
{
	auto* w = static_cast<remapper*>(arg);
	user_space us;
	if (!us.ok()) {
		w->failures++;
		return;
	}
	for (unsigned r = 0; r < REMAP_ROUNDS; r++) {
		unsigned long a = map(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, w->f, 0);
		if (mm_result_is_error(a)) {
			w->failures++;
			return;
		}
		// Onto the shared nonlinear list, then off it again with munmap.
		if (sys_remap_file_pages(a, PAGE_SIZE, 0, 3, MAP_NONBLOCK))
			w->failures++;
		if (unmap(a, 4 * PAGE_SIZE))
			w->failures++;
	}
}

unsigned nonlinear_count(mapping* m)
{
	preempt_disable();
	unsigned n = 0;
	for (list_head* l = m->i_mmap_nonlinear.next; l != &m->i_mmap_nonlinear && n < 1000; l = l->next)
		n++;
	preempt_enable();
	return n;
}

void remap_file_pages_against_munmap_of_other_tasks_keeps_the_nonlinear_list(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	addr_limit_guard kernel_names(KERNEL_DS);
	long fd = sys_open(ktest_kbuf("/nl"), O_RDWR | O_CREAT | O_TRUNC, 0644);
	KT_ASSERT(t, fd >= 0);
	static char page_buf[4096];
	for (unsigned p = 0; p < 4; p++)
		KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf(page_buf), sizeof(page_buf)), 4096);
	file* f = fget(static_cast<unsigned>(fd));
	(void)sys_close(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	remapper w[REMAPPERS];
	ktest_thread th[REMAPPERS];
	for (unsigned i = 0; i < REMAPPERS; i++) {
		w[i] = {f, 0};
		KT_ASSERT(t, ktest_thread_run(&th[i], remap_worker, &w[i], "ktest_remap"));
	}
	for (unsigned i = 0; i < REMAPPERS; i++) {
		ktest_thread_join(&th[i]);
		KT_EXPECT_EQ(t, w[i].failures, 0);
	}
	KT_EXPECT_EQ(t, nonlinear_count(f->f_mapping), 0u);
	KT_EXPECT(t, list_empty(&f->f_mapping->i_mmap_nonlinear));
	fput(f);
	(void)sys_unlink(ktest_kbuf("/nl"));
}

} // namespace

KTEST_SUITE(mm_index_lockbreak, KTEST_CASE(unmap_walk_kept_its_index_iterator_across_reschedules),
	KTEST_CASE(remap_file_pages_against_munmap_of_other_tasks_keeps_the_nonlinear_list));
