// The page-range walk over the kernel's own address range: every entry
// it hands out is the kernel page table's, and the walk stops at the
// callback's first error.
#include <asm/pgtable.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/vmalloc.h>

namespace {

struct range_walk {
	unsigned long start;
	int seen, foreign, present;
	int stop_after;
};

int visit(pte_t* pte, page*, unsigned long addr, void* data)
{
	auto* w = static_cast<range_walk*>(data);
	if (pte != kernel_pte_lookup(addr) || addr != w->start + static_cast<unsigned long>(w->seen) * PAGE_SIZE)
		w->foreign++;
	if (*pte & _PAGE_PRESENT)
		w->present++;
	return ++w->seen == w->stop_after ? -EINTR : 0;
}

void kernel_range_walk_uses_the_kernel_tables(ktest_ctx* t)
{
	constexpr int PAGES = 3;
	void* area = vmalloc(PAGES * PAGE_SIZE);
	KT_ASSERT(t, area);
	const unsigned long a = reinterpret_cast<unsigned long>(area);
	range_walk w = { a, 0, 0, 0, 0 };
	KT_EXPECT_EQ(t, apply_to_page_range(&init_mm, a, PAGES * PAGE_SIZE, visit, &w), 0);
	KT_EXPECT_EQ(t, w.seen, PAGES);
	KT_EXPECT_EQ(t, w.foreign, 0);
	KT_EXPECT_EQ(t, w.present, PAGES);
	range_walk stop = { a, 0, 0, 0, 2 };
	KT_EXPECT_EQ(t, apply_to_page_range(&init_mm, a, PAGES * PAGE_SIZE, visit, &stop), -EINTR);
	KT_EXPECT_EQ(t, stop.seen, 2);
	vfree(area);
}

} // namespace

KTEST_SUITE(page_range, KTEST_CASE(kernel_range_walk_uses_the_kernel_tables));
