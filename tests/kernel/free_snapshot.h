// The buddy allocator's free counts, to check that a test gave back what
// it took.
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/mmzone.h>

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

} // namespace ktest_mm
