// The buddy allocator's free counts, to check that a test gave back what
// it took.
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/interrupt.h>
#include <zuvex/mmzone.h>
#include <zuvex/preempt.h>

namespace ktest_mm {

struct free_snapshot {
	unsigned long nr_free[MAX_NR_ZONES][MAX_ORDER];
	unsigned long free_pages;
};

// Per-cpu lists are drained first: pages on them count as neither.
inline void snapshot(free_snapshot* s)
{
	pcp_drain_all();
	for (unsigned z = 0; z < MAX_NR_ZONES; z++)
		for (unsigned o = 0; o < MAX_ORDER; o++)
			s->nr_free[z][o] = contig_page_data.node_zones[z].free_areas[o].nr_free;
	s->free_pages = global_page_state(NR_FREE_PAGES);
}

// The counts are the whole system's: another task (the slab reaper, a
// task's last put) or a softirq (RCU callbacks) gives pages back or takes
// them whenever it runs. A window that must see only the test's own
// frees holds both off; nothing in it may sleep.
struct quiet_window {
	quiet_window()
	{
		preempt_disable();
		local_bh_disable();
	}
	~quiet_window()
	{
		local_bh_enable();
		preempt_enable();
	}
	quiet_window(const quiet_window&) = delete;
	quiet_window& operator=(const quiet_window&) = delete;
};

} // namespace ktest_mm
