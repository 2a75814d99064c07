// Taking page blocks out of service: an isolated block keeps its free
// pages on the Isolate lists, which no allocation ever takes from, so a
// range can be emptied and handed elsewhere.
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/mmzone.h>

namespace {

// The first frame of the block holding pfn.
constexpr unsigned long block_start(unsigned long pfn) { return pfn & ~(PAGEBLOCK_PAGES - 1); }

void block_move_to(page* p, int type)
{
	page_migrate_type_set(p, type);
	(void)buddy_move_block_pages(page_zone(p), p, type);
}

} // namespace

int pageblock_isolate(page* p)
{
	int ret = -EBUSY;
	unsigned long f = local_irq_save();
	if (!page_group_by_mobility_disabled && page_migrate_type(p) == MIGRATE_MOVABLE) {
		block_move_to(p, MIGRATE_ISOLATE);
		ret = 0;
	}
	local_irq_restore(f);
	// Pages of the block parked on the per-cpu list go back to the buddy
	// lists, where they now land on the Isolate list.
	if (!ret)
		pcp_drain_all();
	return ret;
}

void pageblock_unisolate(page* p)
{
	unsigned long f = local_irq_save();
	if (page_migrate_type(p) == MIGRATE_ISOLATE)
		block_move_to(p, MIGRATE_MOVABLE);
	local_irq_restore(f);
}

// Frames past the end of the memory map have no page record: such blocks
// are holes and are passed over.
int range_isolate(unsigned long first_pfn, unsigned long end_pfn)
{
	BUG_ON(first_pfn & (PAGEBLOCK_PAGES - 1));
	BUG_ON(end_pfn & (PAGEBLOCK_PAGES - 1));
	unsigned long pfn;
	for (pfn = first_pfn; pfn < end_pfn; pfn += PAGEBLOCK_PAGES) {
		if (!pfn_valid(pfn))
			continue;
		if (pageblock_isolate(pfn_to_page(pfn)))
			break;
	}
	if (pfn >= end_pfn)
		return 0;
	for (unsigned long undo = first_pfn; undo < pfn; undo += PAGEBLOCK_PAGES)
		if (pfn_valid(undo))
			pageblock_unisolate(pfn_to_page(undo));
	return -EBUSY;
}

void range_unisolate(unsigned long first_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = block_start(first_pfn); pfn < end_pfn; pfn += PAGEBLOCK_PAGES) {
		if (!pfn_valid(pfn))
			continue;
		page* p = pfn_to_page(pfn);
		if (page_migrate_type(p) == MIGRATE_ISOLATE)
			pageblock_unisolate(p);
	}
}

int range_test_isolated(unsigned long first_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = block_start(first_pfn); pfn < end_pfn; pfn += PAGEBLOCK_PAGES)
		if (pfn_valid(pfn) && page_migrate_type(pfn_to_page(pfn)) != MIGRATE_ISOLATE)
			return -EBUSY;
	int ret = 0;
	unsigned long f = local_irq_save();
	for (unsigned long pfn = first_pfn; pfn < end_pfn && pfn_valid(pfn);) {
		page* p = pfn_to_page(pfn);
		if (page_test(p, PAGE_BUDDY_FREE)) {
			pfn += 1ul << p->private_word;
		} else if (page_count(p) == 0 && p->private_word == MIGRATE_ISOLATE) {
			// Freed after the block was isolated, still on the per-cpu list.
			pfn++;
		} else {
			ret = -EBUSY;
			break;
		}
	}
	local_irq_restore(f);
	return ret;
}
