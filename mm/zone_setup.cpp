// Active ranges of usable RAM, zone sizing and the initialisation of the
// memory map, zones and per-cpu lists at boot.
#include <asm/page.h>
#include <zuvex/wait.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/vmalloc.h>

// Turns the list of usable RAM ranges into initialised zones at boot. Ranges are first collected
// in early_node_map; zones_init_from_pfn_limits then sorts them, sets the frame limits of each
// zone, carves out the Movable zone and sets up the node with its memory map. The kernelcore and
// movablecore options must have been parsed by then, as they decide the carving. Node setup also
// totals nr_kernel_pages and nr_all_pages, from which boot_alloc_hash_table sizes its tables. In
// the range helpers that take a node id, the value 1 matches every node.
active_range early_node_map[MAX_ACTIVE_REGIONS];
unsigned nr_nodemap_entries;
unsigned long nr_kernel_pages, nr_all_pages;
int movable_zone;

namespace {

const char* const zone_names[MAX_NR_ZONES] = { "DMA", "Normal", "HighMem", "Movable" };
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long dma_reserve;
unsigned long highest_memmap_pfn;
unsigned long zone_movable_pfn;
unsigned long required_kernelcore, required_movablecore;

// The zone's frame range on the node, adjusted for the Movable zone.
void zone_range_get(int nid, unsigned idx, unsigned long* zs, unsigned long* ze)
{
	unsigned long node_start, node_end;
	node_pfn_range_get(nid, &node_start, &node_end);
	unsigned long s = arch_zone_lowest_possible_pfn[idx], e = arch_zone_highest_possible_pfn[idx];
	// With a Movable zone starting at m, a zone that straddles m is cut short there and a zone
	// that starts at or above m becomes empty. For HighMem at 229376 to 262144 and m at 245760,
	// HighMem ends at 245760 and Movable takes the rest. When m is 0 the limits of Movable are
	// both 0, so it comes out empty.
	unsigned long m = zone_movable_pfn;
	if (m) {
		if (idx == ZONE_MOVABLE) {
			s = m;
			e = min_t(node_end, arch_zone_highest_possible_pfn[movable_zone]);
		} else if (s < m && e > m) {
			e = m;
		} else if (s >= m) {
			e = s;
		}
	}
	// An empty zone is reported with equal start and end, so callers get a size of 0 from the
	// subtraction.
	if (e < node_start || s > node_end || e <= s) {
		*zs = *ze = s;
		return;
	}
	*zs = max_t(s, node_start);
	*ze = min_t(e, node_end);
}

unsigned long zone_spanned_pages_get(int nid, unsigned idx, unsigned long* zstart)
{
	unsigned long s, e;
	zone_range_get(nid, idx, &s, &e);
	*zstart = s;
	return e - s;
}

unsigned long zone_absent_pages_get(int nid, unsigned idx)
{
	unsigned long s, e;
	zone_range_get(nid, idx, &s, &e);
	if (s >= e)
		return 0;
	return range_absent_pages(nid, s, e);
}

// Carves the Movable zone from kernelcore= / movablecore= (one node).
void movable_zone_find()
{
	unsigned long total = 0;
	for (unsigned i = 0; i < nr_nodemap_entries; i++)
		total += early_node_map[i].end_pfn - early_node_map[i].start_pfn;
	// A movablecore request is turned into the kernelcore it leaves over: 65536 movable pages out
	// of 262144 mean 196608 for the kernel. If both options are given, the larger kernelcore wins.
	// A movablecore that covers all of memory leaves 0 here, and without a kernelcore option no
	// Movable zone is made.
	if (required_movablecore) {
		required_movablecore = align_up(required_movablecore, PAGEBLOCK_PAGES);
		unsigned long corepages = total > required_movablecore ? total - required_movablecore : 0;
		required_kernelcore = max_t(required_kernelcore, corepages);
	}
	if (!required_kernelcore)
		return;
	movable_zone = ZONE_NORMAL;
	// Movable memory is taken from the highest zone that is not empty, so the search runs
	// downwards.
	for (int z = ZONE_MOVABLE - 1; z >= 0; z--) {
		if (arch_zone_highest_possible_pfn[z] > arch_zone_lowest_possible_pfn[z]) {
			movable_zone = z;
			break;
		}
	}
	unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
	unsigned long kernelcore_node = required_kernelcore;
	// Spends the kernelcore pages on the ranges from the lowest frame up, moving zone_movable_pfn
	// to the point where they run out. This relies on early_node_map being sorted by start frame
	// already.
	for (unsigned i = 0; i < nr_nodemap_entries && kernelcore_node; i++) {
		unsigned long start = max_t(early_node_map[i].start_pfn, zone_movable_pfn);
		unsigned long end = early_node_map[i].end_pfn;
		if (start >= end)
			continue;
		// Frames below the chosen zone count towards kernelcore but can't become movable. With one
		// range 0 to 262144, HighMem starting at 229376 and a kernelcore of 65536, the low part
		// uses up the whole request and Movable starts at 229376, the first frame it may use.
		if (start < usable_startpfn) {
			unsigned long kernel_pages = min_t(end, usable_startpfn) - start;
			kernelcore_node -= min_t(kernel_pages, kernelcore_node);
			if (end <= usable_startpfn) {
				zone_movable_pfn = end;
				continue;
			}
			start = usable_startpfn;
		}
		unsigned long size = min_t(end - start, kernelcore_node);
		zone_movable_pfn = start + size;
		kernelcore_node -= size;
	}
	zone_movable_pfn = align_up(zone_movable_pfn, PAGEBLOCK_PAGES);
	// No room left for a Movable zone: go without.
	if (zone_movable_pfn >= arch_zone_highest_possible_pfn[movable_zone])
		zone_movable_pfn = 0;
}

// One wait queue per 256 pages, rounded up to a power of two and held between 4 and 4096: 100000
// pages give 390, so 512 entries. The caller depends on the power of two, since it takes the
// number of trailing zero bits (9 for 512) as the table's hash width.
unsigned long wait_table_entries(unsigned long pages)
{
	unsigned long size = 1;
	pages /= 256;
	while (size < pages)
		size <<= 1;
	return min_t(max_t(size, 4ul), 4096ul);
}

int zone_wait_tables_setup(zone* z, unsigned long pages)
{
	z->wait_table_hash_nr_entries = wait_table_entries(pages);
	z->wait_table_bits = __builtin_ctzl(z->wait_table_hash_nr_entries);
	size_t size = z->wait_table_hash_nr_entries * sizeof(waitqueue_head);
	// The table comes from bootmem while that allocator is still active and from vmalloc
	// afterwards.
	if (bootmem_active())
		z->wait_table = bootmem_alloc_node(z->zone_pgdat, size, PAGE_SIZE, 0);
	else
		z->wait_table = vmalloc(size);
	if (!z->wait_table)
		return -ENOMEM;
	// Each entry is an empty wait-queue head: its list points at itself.
	auto* w = static_cast<waitqueue_head*>(z->wait_table);
	for (unsigned long i = 0; i < z->wait_table_hash_nr_entries; i++)
		init_waitqueue_head(&w[i]);
	return 0;
}

int zone_free_lists_init(zone* z, unsigned long start_pfn, unsigned long size)
{
	int ret = zone_wait_tables_setup(z, size);
	if (ret)
		return ret;
	// Zones are set up in rising order and empty ones never get here, so the last call leaves
	// nr_zones one past the highest zone with frames.
	z->zone_pgdat->nr_zones = zone_idx(z) + 1;
	z->start_pfn = start_pfn;
	for (unsigned o = 0; o < MAX_ORDER; o++) {
		for (unsigned t = 0; t < MIGRATE_TYPES; t++)
			list_init(&z->free_areas[o].free_list[t]);
		z->free_areas[o].nr_free = 0;
	}
	return 0;
}

// Writes each page record of one zone in full, which matters because the map may come from memory
// that was not zeroed. Each page starts out reserved with a count of 1, and its flags carry the
// zone index.
void memmap_init_range(unsigned long size, int nid, unsigned long zidx, unsigned long start_pfn)
{
	unsigned long end = start_pfn + size;
	if (highest_memmap_pfn < end - 1)
		highest_memmap_pfn = end - 1;
	if (start_pfn >= end)
		return;
	// Every record written whole, by pointer (the map's base read once);
	// the page blocks' types after, one per block.
	const u32 flags = (static_cast<u32>(zidx) << ZONES_SHIFT_POS) | (1u << PAGE_RESERVED);
	page* const first = pfn_to_page(start_pfn);
	page* const stop = first + (end - start_pfn);
	for (page* p = first; p != stop; p++) {
		p->flags = flags;
		p->count = 1;
		p->mapcount = -1;
		p->private_word = 0;
		p->mapping_ptr = nullptr;
		p->index = 0;
		list_init(&p->list_link);
	}
	// Starts at the first block boundary inside the range, so a partial block at the front gets no
	// type from this zone.
	for (unsigned long pfn = align_up(start_pfn, PAGEBLOCK_PAGES); pfn < end; pfn += PAGEBLOCK_PAGES)
		page_migrate_type_set(pfn_to_page(pfn), MIGRATE_MOVABLE);
}

// True when the map was allocated here (its records outside the zones are
// then still to be cleared).
bool memmap_alloc(pglist_data* pgdat)
{
	if (!pgdat->node_spanned_pages || pgdat->node_mem_map)
		return false;
	// The map covers whole page blocks, so its ends are rounded outwards. If the node starts 16
	// frames into a block, node_mem_map points at record 16 of the allocation.
	unsigned long start = pgdat->node_start_pfn & ~(PAGEBLOCK_PAGES - 1);
	unsigned long end = align_up(pgdat->node_start_pfn + pgdat->node_spanned_pages, PAGEBLOCK_PAGES);
	unsigned long size = (end - start) * sizeof(page);
	// Every record of a zone's frames is written whole by
	// memmap_init_range; only those outside the zones are cleared here
	// (memmap_clear_outside_zones), not the whole map twice.
	page* map = static_cast<page*>(bootmem_alloc_node_unzeroed(pgdat, size, 128, 16ul << 20));
	pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
	// Biased by the node's first frame, so that mem_map can be indexed by the frame number itself.
	mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
	printk(KERN_DEBUG "free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n", pgdat->node_id,
		reinterpret_cast<unsigned long>(pgdat), reinterpret_cast<unsigned long>(pgdat->node_mem_map));
	return true;
}

// The records of the map's frames that no zone spans (the alignment of
// the map's ends to whole page blocks, any gap between zones) are cleared,
// as the map's allocation no longer clears them.
void memmap_clear_outside_zones(pglist_data* pgdat, const unsigned long* zstart, const unsigned long* zsize)
{
	unsigned long start = pgdat->node_start_pfn & ~(PAGEBLOCK_PAGES - 1);
	unsigned long end = align_up(pgdat->node_start_pfn + pgdat->node_spanned_pages, PAGEBLOCK_PAGES);
	auto clear = [](unsigned long from, unsigned long to) {
		if (from < to)
			memset(static_cast<void*>(pfn_to_page(from)), 0, (to - from) * sizeof(page));
	};
	// Everything below next is either covered by a zone or already cleared. Each zone with frames
	// clears the gap in front of it and moves next to its end; the last call clears the tail up to
	// the rounded end of the map.
	unsigned long next = start;
	for (unsigned j = 0; j < MAX_NR_ZONES; j++) {
		if (!zsize[j])
			continue;
		clear(next, zstart[j]);
		next = max_t(next, zstart[j] + zsize[j]);
	}
	clear(next, end);
}

void pageset_init(zone* z, unsigned long realsize)
{
	// A zone of 229376 pages gives 224, capped to 128 and quartered to 32. One and a half times
	// that is 48, rounded down to the power of two 32, and one less makes the batch 31, with a
	// high mark of 186. A tiny zone ends at 0 here, so its high mark is 0 while the stored batch
	// is raised to 1.
	unsigned long b = min_t(realsize / 1024, 128ul) / 4;
	if (b < 1)
		b = 1;
	unsigned long x = b + b / 2;
	unsigned long batch = (1ul << (31 - __builtin_clzl(x))) - 1;
	z->pageset.count = 0;
	z->pageset.high = static_cast<int>(6 * batch);
	z->pageset.batch = static_cast<int>(max_t(1ul, batch));
	list_init(&z->pageset.list);
	z->pageset.block_count = 0;
	list_init(&z->pageset.block_list);
	if (realsize)
		printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%lu\n", z->name, realsize, batch);
}

// Sizes all the zones first, since the memory map needs the node's total span, and allocates the
// map before the zone loop, which writes page records through it. Only after the loop can the
// records outside the zones be cleared.
void pgdat_init_node(int nid, unsigned long node_start_pfn)
{
	pglist_data* pgdat = &contig_page_data;
	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	unsigned long spanned = 0, absent = 0, zstart[MAX_NR_ZONES], zsize[MAX_NR_ZONES], zabs[MAX_NR_ZONES];
	for (unsigned i = 0; i < MAX_NR_ZONES; i++) {
		zsize[i] = zone_spanned_pages_get(nid, i, &zstart[i]);
		zabs[i] = zsize[i] ? zone_absent_pages_get(nid, i) : 0;
		spanned += zsize[i];
		absent += zabs[i];
	}
	pgdat->node_spanned_pages = spanned;
	pgdat->node_present_pages = spanned - absent;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, pgdat->node_present_pages);

	bool new_map = memmap_alloc(pgdat);
	pgdat->nr_zones = 0;
	pgdat->kswapd_max_order = 0;
	pgdat->node_page_cgroup = nullptr;

	unsigned long zone_start_pfn = node_start_pfn;
	for (unsigned j = 0; j < MAX_NR_ZONES; j++) {
		zone* z = &pgdat->node_zones[j];
		unsigned long size = zsize[j], realsize = size - zabs[j];
		z->name = zone_names[j];
		// The zone is charged for the page records of its whole span, holes included, rounded up
		// to full pages. If the zone is too small for that, it keeps its size and only a warning
		// is printed.
		unsigned long memmap_pages = (size * sizeof(page) + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (realsize >= memmap_pages) {
			realsize -= memmap_pages;
			if (memmap_pages)
				printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
		} else {
			printk(KERN_WARNING "  %s zone: %lu pages exceeds realsize %lu\n", zone_names[j],
				memmap_pages, realsize);
		}
		if (j == ZONE_DMA && realsize > dma_reserve) {
			realsize -= dma_reserve;
			if (dma_reserve)
				printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}
		// Highmem pages count in nr_all_pages only, so nr_kernel_pages covers just the zones below
		// highmem.
		if (!is_highmem_idx(j))
			nr_kernel_pages += realsize;
		nr_all_pages += realsize;
		z->spanned = size;
		z->present = realsize;
		z->zone_pgdat = pgdat;
		z->prev_priority = 12;
		pageset_init(z, realsize);
		for (unsigned l = 0; l < NR_LRU_LISTS; l++) {
			list_init(&z->lru[l].list);
			z->lru[l].nr_scan = 0;
		}
		z->recent_rotated[0] = z->recent_rotated[1] = 0;
		z->recent_scanned[0] = z->recent_scanned[1] = 0;
		z->zone_flags = 0;
		for (auto& v : z->vm_stat)
			v = 0;
		// An empty zone keeps its name, zeroed counters and valid empty lists, but gets no block
		// types, wait table or free lists.
		if (!size)
			continue;
		unsigned long blocks = (size + PAGEBLOCK_PAGES - 1) / PAGEBLOCK_PAGES;
		// Three bits per page block, rounded up to 32-bit words: 100 blocks need 300 bits, so 10
		// words or 40 bytes. This must exist before memmap_init_range stores the block types.
		z->pageblock_bits = static_cast<unsigned long*>(
			bootmem_alloc_node(pgdat, ((blocks * 3 + 31) / 32) * 4, 128, 16ul << 20));
		zone_start_pfn = zstart[j];
		if (zone_free_lists_init(z, zone_start_pfn, size))
			BUG();
		memmap_init_range(size, nid, j, zone_start_pfn);
		zone_start_pfn += size;
	}
	if (new_map)
		memmap_clear_outside_zones(pgdat, zstart, zsize);
}

} // namespace

// Records a usable range, merging it where it can with an entry of the same node. A range already
// covered changes nothing, and one that starts where an entry ends extends it: 0 to 100 followed
// by 100 to 200 leaves a single entry. When the table is full the range is dropped with a message,
// and its memory stays unknown to the zone sizing.
void active_ranges_add(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned i = 0; i < nr_nodemap_entries; i++) {
		active_range& e = early_node_map[i];
		if (e.nid != nid)
			continue;
		if (start_pfn >= e.start_pfn && end_pfn <= e.end_pfn)
			return;
		if (start_pfn <= e.end_pfn && end_pfn > e.end_pfn) {
			e.end_pfn = end_pfn;
			return;
		}
		if (start_pfn < e.end_pfn && end_pfn >= e.start_pfn) {
			e.start_pfn = start_pfn;
			return;
		}
	}
	if (nr_nodemap_entries >= MAX_ACTIVE_REGIONS) {
		printk(KERN_CRIT "More than %d memory regions, truncating\n", MAX_ACTIVE_REGIONS);
		return;
	}
	early_node_map[nr_nodemap_entries++] = { start_pfn, end_pfn, nid };
}

void remove_active_range(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	printk(KERN_DEBUG "remove_active_range (%d, %lu, %lu)\n", nid, start_pfn, end_pfn);
	bool removed = false;
	for (unsigned i = 0; i < nr_nodemap_entries; i++) {
		active_range& e = early_node_map[i];
		if (e.nid != nid)
			continue;
		if (e.start_pfn >= start_pfn && e.end_pfn <= end_pfn) {
			e.start_pfn = e.end_pfn = 0;
			removed = true;
			continue;
		}
		if (e.start_pfn < start_pfn && e.end_pfn > start_pfn) {
			// A hole in the middle of an entry splits it: the entry keeps the part in front and
			// the part behind is added as a new range. Removing 40 to 60 from 0 to 100 leaves 0 to
			// 40 and 60 to 100. The old end has to be saved before it is overwritten.
			unsigned long old_end = e.end_pfn;
			e.end_pfn = start_pfn;
			if (old_end > end_pfn)
				active_ranges_add(nid, end_pfn, old_end);
			continue;
		}
		if (e.start_pfn >= start_pfn && e.start_pfn < end_pfn && e.end_pfn > end_pfn)
			e.start_pfn = end_pfn;
	}
	if (!removed)
		return;
	for (unsigned i = nr_nodemap_entries - 1; i > 0; i--) {
		if (early_node_map[i].nid != nid || early_node_map[i].end_pfn)
			continue;
		for (unsigned j = i; j + 1 < nr_nodemap_entries; j++)
			early_node_map[j] = early_node_map[j + 1];
		nr_nodemap_entries--;
	}
}

void active_ranges_clear()
{
	memset(early_node_map, 0, sizeof(early_node_map));
	nr_nodemap_entries = 0;
}

// Ranges include their start and exclude their end. A frame in no range gives -1, which tells a
// hole apart from node 0.
int early_pfn_node_lookup(unsigned long pfn)
{
	for (unsigned i = 0; i < nr_nodemap_entries; i++)
		if (pfn >= early_node_map[i].start_pfn && pfn < early_node_map[i].end_pfn)
			return early_node_map[i].nid;
	return -1;
}

void active_ranges_for_each(int nid, int (*cb)(unsigned long, unsigned long, void*), void* data)
{
	for (unsigned i = 0; i < nr_nodemap_entries; i++) {
		if (nid != 1 && early_node_map[i].nid != nid)
			continue;
		// A nonzero result from the callback ends the walk early; the result itself is not passed
		// on.
		if (cb(early_node_map[i].start_pfn, early_node_map[i].end_pfn, data))
			return;
	}
}

void bootmem_free_active_ranges(int nid, unsigned long max_low)
{
	for (unsigned i = 0; i < nr_nodemap_entries; i++) {
		const active_range& e = early_node_map[i];
		if ((nid != 1 && e.nid != nid) || e.start_pfn >= max_low)
			continue;
		// Only the part below max_low is handed to bootmem: a range 1000 to 5000 with a limit of
		// 4000 frees 3000 frames.
		unsigned long end = min_t(e.end_pfn, max_low);
		bootmem_free_node(&contig_page_data, PFN_PHYS(e.start_pfn), PFN_PHYS(end - e.start_pfn));
	}
}

unsigned long node_min_pfn_find(int nid)
{
	unsigned long min = ~0ul;
	for (unsigned i = 0; i < nr_nodemap_entries; i++)
		if (nid == 1 || early_node_map[i].nid == nid)
			min = min_t(min, early_node_map[i].start_pfn);
	if (min == ~0ul) {
		printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
		return 0;
	}
	return min;
}

void node_pfn_range_get(int nid, unsigned long* start, unsigned long* end)
{
	*start = ~0ul;
	*end = 0;
	for (unsigned i = 0; i < nr_nodemap_entries; i++) {
		if (nid != 1 && early_node_map[i].nid != nid)
			continue;
		*start = min_t(*start, early_node_map[i].start_pfn);
		*end = max_t(*end, early_node_map[i].end_pfn);
	}
	// With no matching entry, both ends are returned as 0, an empty range.
	if (*start == ~0ul)
		*start = 0;
}

// Counts the frames in the range that no entry covers: for 0 to 100 with entries 0 to 30 and 50 to
// 100, covered is 80 and the result 20. Entries must not overlap, or shared frames would be
// counted twice. The end must not lie below the start.
unsigned long range_absent_pages(int nid, unsigned long start, unsigned long end)
{
	unsigned long covered = 0;
	for (unsigned i = 0; i < nr_nodemap_entries; i++) {
		const active_range& e = early_node_map[i];
		if (nid != 1 && e.nid != nid)
			continue;
		unsigned long s = max_t(start, e.start_pfn), t = min_t(end, e.end_pfn);
		if (s < t)
			covered += t - s;
	}
	return end - start - covered;
}

unsigned long absent_pages_in_frame_range(unsigned long start, unsigned long end)
{
	return range_absent_pages(1, start, end);
}

void zones_init_from_pfn_limits(const unsigned long* max_zone_pfn)
{
	// Sort by start frame (few entries: insertion sort).
	for (unsigned i = 1; i < nr_nodemap_entries; i++) {
		active_range r = early_node_map[i];
		unsigned j = i;
		for (; j > 0 && early_node_map[j - 1].start_pfn > r.start_pfn; j--)
			early_node_map[j] = early_node_map[j - 1];
		early_node_map[j] = r;
	}
	arch_zone_lowest_possible_pfn[0] = node_min_pfn_find(1);
	arch_zone_highest_possible_pfn[0] = max_zone_pfn[0];
	for (unsigned i = 1; i < ZONE_MOVABLE; i++) {
		// Each zone begins where the one below ends, so there are no gaps between their limits. A
		// limit at or below that point leaves the zone empty rather than reversed: after a highest
		// frame of 229376, a HighMem limit of 0 becomes 229376 to 229376.
		arch_zone_lowest_possible_pfn[i] = arch_zone_highest_possible_pfn[i - 1];
		arch_zone_highest_possible_pfn[i] = max_t(max_zone_pfn[i], arch_zone_lowest_possible_pfn[i]);
	}
	arch_zone_lowest_possible_pfn[ZONE_MOVABLE] = arch_zone_highest_possible_pfn[ZONE_MOVABLE] = 0;
	movable_zone_find();

	printk("Zone PFN ranges:\n");
	for (unsigned i = 0; i < ZONE_MOVABLE; i++)
		printk("  %-8s %0#10lx -> %0#10lx\n", zone_names[i], arch_zone_lowest_possible_pfn[i],
			arch_zone_highest_possible_pfn[i]);
	printk("Movable zone start PFN for each node\n");
	if (zone_movable_pfn)
		printk("  Node %d: %lu\n", 0, zone_movable_pfn);
	printk("early_node_map[%d] active PFN ranges\n", nr_nodemap_entries);
	for (unsigned i = 0; i < nr_nodemap_entries; i++)
		printk("  %3d: %0#10lx -> %0#10lx\n", early_node_map[i].nid, early_node_map[i].start_pfn,
			early_node_map[i].end_pfn);
	pgdat_init_node(0, node_min_pfn_find(0));
}

// Allocates a hash table with a power-of-two number of buckets, so the mask it returns is the
// count minus one. Without a requested count, it starts from one bucket per 2^scale bytes of
// kernel memory. If an allocation fails, the size is halved and tried again down to about a page,
// after which the boot panics; callers therefore never see nullptr and must use the returned shift
// or mask, not the size they asked for.
void* boot_alloc_hash_table(const char* name, unsigned long bucketsize, unsigned long numentries,
	int scale, int flags, unsigned* hash_shift, unsigned* hash_mask, unsigned long limit)
{
	if (!numentries) {
		numentries = align_up(nr_kernel_pages, 256ul);
		if (scale > static_cast<int>(PAGE_SHIFT))
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		if (numentries * bucketsize < PAGE_SIZE)
			numentries = PAGE_SIZE / bucketsize;
	}
	unsigned long p2 = 1;
	while (p2 < numentries)
		p2 <<= 1;
	numentries = p2;
	// Without an explicit limit the table may use at most a sixteenth of all memory.
	unsigned long max = limit ? limit : (static_cast<unsigned long long>(nr_all_pages) << PAGE_SHIFT) / 16 / bucketsize;
	if (numentries > max)
		numentries = max;
	// Rounds down, which matters when the cap was applied and is not a power of two: 3000 entries
	// become 2^11 = 2048.
	int log2qty = 31 - __builtin_clzl(numentries);
	void* table = nullptr;
	unsigned long size;
	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			table = bootmem_alloc_nopanic(size, 128, 16ul << 20);
		} else {
			unsigned order = 0;
			while ((PAGE_SIZE << order) < size)
				order++;
			table = reinterpret_cast<void*>(__get_free_pages(GFP_ATOMIC_REQ, order));
			if (table) {
				// The page allocator gives out powers of two, so the unused tail goes back. With 4
				// KiB pages, a 24 KiB table gets 8 pages and returns 2. The block must be split
				// first so that its pages can be freed one by one.
				page_split(virt_to_page(table), order);
				unsigned long used = align_up(size, PAGE_SIZE);
				for (unsigned long off = used; off < (PAGE_SIZE << order); off += PAGE_SIZE)
					free_page(reinterpret_cast<unsigned long>(table) + off);
			}
		}
	} while (!table && size > PAGE_SIZE && --log2qty);
	if (!table)
		panic("Failed to allocate %s hash table\n", name);
	int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	printk(KERN_INFO "%s hash table entries: %d (order: %d, %lu bytes)\n", name, 1 << log2qty,
		(31 - __builtin_clzl(size)) - static_cast<int>(PAGE_SHIFT), size);
	if (hash_shift)
		*hash_shift = log2qty;
	if (hash_mask)
		*hash_mask = (1u << log2qty) - 1;
	return table;
}

static int __init core_option(char* p, unsigned long* core)
{
	if (!p)
		return -EINVAL;
	// The option is given in bytes, with an optional suffix, and stored in pages: with 4 KiB
	// pages, 512M becomes 131072.
	unsigned long long size = memparse(p, &p);
	if ((size >> PAGE_SHIFT) > 0xFFFFFFFFull)
		warn_slowpath("mm/page_alloc", __LINE__, nullptr);
	*core = static_cast<unsigned long>(size >> PAGE_SHIFT);
	return 0;
}
static int __init kernelcore_option(char* p) { return core_option(p, &required_kernelcore); }
static int __init movablecore_option(char* p) { return core_option(p, &required_movablecore); }
early_param("kernelcore", kernelcore_option);
early_param("movablecore", movablecore_option);
