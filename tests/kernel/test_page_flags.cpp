// Page flag bits changed by two tasks at once, with the tick preempting
// either anywhere.
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/pagevec.h>
#include "ktest_threads.h"

namespace {

constexpr unsigned long ACCESS_ROUNDS = 4000000;

struct flag_race {
	page* p;
	volatile int done;
	unsigned long lost, toggles;
};

// A reader of the page: mark_page_accessed tests the flags and sets the
// referenced bit.
void accessor(void* arg)
{
	auto* r = static_cast<flag_race*>(arg);
	for (unsigned long i = 0; i < ACCESS_ROUNDS; i++) {
		page_clear(r->p, PAGE_REFERENCED);
		mark_page_accessed(r->p);
	}
	r->done = 1;
}

// Another task setting and clearing a bit of its own on the same page; a
// change it finds undone was written back by the other task.
void toggler(void* arg)
{
	auto* r = static_cast<flag_race*>(arg);
	bool expect = false;
	while (!r->done) {
		bool now = page_test(r->p, PAGE_ARCH_MARK);
		if (now != expect) {
			r->lost++;
			expect = now;
		}
		if (expect)
			page_clear(r->p, PAGE_ARCH_MARK);
		else
			page_set(r->p, PAGE_ARCH_MARK);
		expect = !expect;
		r->toggles++;
	}
}

// mark_page_accessed read the flags, and stored them back with its bit
// set a few instructions later: preempted in between, it put back the
// flags as they were before the other task's change, undoing it (a lost
// "on LRU" bit freed a page still linked on its LRU list: stress-ng's
// mmapfork corrupted the LRU and free lists).
void page_flag_change_undone_by_a_preempted_accessor(ktest_ctx* t)
{
	flag_race r = {};
	r.p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, r.p != nullptr);
	ktest_thread a, b;
	KT_ASSERT(t, ktest_thread_run(&b, toggler, &r, "ktest_toggle"));
	KT_ASSERT(t, ktest_thread_run(&a, accessor, &r, "ktest_access"));
	ktest_thread_join(&a);
	ktest_thread_join(&b);
	printk(KERN_INFO "ktest: page flags: %lu toggles beside %lu accesses, %lu undone\n", r.toggles,
		ACCESS_ROUNDS, r.lost);
	KT_EXPECT_EQ(t, r.lost, 0ul);
	page_clear(r.p, PAGE_ARCH_MARK);
	page_clear(r.p, PAGE_REFERENCED);
	__free_page(r.p);
}

} // namespace

KTEST_SUITE(page_flags, KTEST_CASE(page_flag_change_undone_by_a_preempted_accessor));
