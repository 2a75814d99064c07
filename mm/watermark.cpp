// Zone watermarks, the lowmem reserve and the reserve page blocks, with
// the free-page figures other tables are sized from.
#include <asm/irqflags.h>
#include <zuvex/init.h>
#include <zuvex/int_sqrt.h>
#include <zuvex/kernel.h>
#include <zuvex/highmem.h>
#include <zuvex/mmzone.h>
#include <zuvex/sysctl.h>

// Derives the free-page limits of each zone from min_free_kbytes and the lowmem ratios, and keeps
// reserve_pages_total in step with them. The init routine picks min_free_kbytes from the size of
// low memory, then computes the watermarks, then the per-zone protection. Both of those steps end
// by adding up the total again, since it depends on the high watermarks as well as on the
// protection values. The sysctl handlers change the same globals and zone fields at run time.
int min_free_kbytes = 1024;
int lowmem_reserve_ratio[MAX_NR_ZONES - 1] = { 256, 32, 32 };
int percpu_pagelist_fraction;
unsigned long reserve_pages_total;

namespace {

// Adds up what each eligible zone holds above its high watermark; a zone at or below its watermark
// adds nothing, which also keeps the unsigned subtraction from wrapping.
unsigned long free_zone_pages_count(int highest)
{
	unsigned long sum = 0;
	zone* z;
	for (zone_ref* r = contig_page_data.node_zonelist.zonerefs;
	     (r = zonelist_next_eligible_zone(r, highest, &z)) && z; r++) {
		if (z->present > z->watermark_high)
			sum += z->present - z->watermark_high;
	}
	return sum;
}

void move_block_to(zone* z, page* p, int type)
{
	page_migrate_type_set(p, type);
	(void)buddy_move_block_pages(z, p, type);
}

void reserve_blocks_setup(zone* z)
{
	// Rounded up to whole blocks, so a watermark of one block plus one page asks for two. The walk
	// goes upwards by frame: it counts existing reserve blocks, converts movable ones while more
	// are wanted, and turns surplus reserve blocks back to movable. Running it again after the
	// watermark has dropped therefore shrinks the reserve.
	unsigned long wanted = (z->watermark_min + PAGEBLOCK_PAGES - 1) / PAGEBLOCK_PAGES;
	for (unsigned long pfn = z->start_pfn; pfn < z->start_pfn + z->spanned; pfn += PAGEBLOCK_PAGES) {
		if (!pfn_valid(pfn))
			continue;
		page* p = pfn_to_page(pfn);
		if (page_test(p, PAGE_RESERVED))
			continue;
		int b = page_migrate_type(p);
		if (wanted > 0 && b == MIGRATE_RESERVE) {
			wanted--;
		} else if (wanted > 0 && b == MIGRATE_MOVABLE) {
			move_block_to(z, p, MIGRATE_RESERVE);
			wanted--;
		} else if (b == MIGRATE_RESERVE) {
			move_block_to(z, p, MIGRATE_MOVABLE);
		}
	}
}

} // namespace

unsigned long nr_free_buffer_pages() { return free_zone_pages_count(ZONE_NORMAL); }
unsigned long free_pagecache_pages() { return free_zone_pages_count(ZONE_MOVABLE); }

void total_reserve_compute()
{
	unsigned long total = 0;
	for (unsigned i = 0; i < MAX_NR_ZONES; i++) {
		zone* z = &contig_page_data.node_zones[i];
		unsigned long max = 0;
		// The largest protection against any zone from this one up, plus the high watermark,
		// capped at the pages the zone really has.
		for (unsigned j = i; j < MAX_NR_ZONES; j++)
			max = max_t(max, z->protection[j]);
		max += z->watermark_high;
		total += min_t(max, z->present);
	}
	reserve_pages_total = total;
}

void watermarks_compute()
{
	unsigned long pages_min = min_free_kbytes >> 2;
	unsigned long lowmem_pages = 0;
	for_each_zone(z)
		if (!is_highmem(z))
			lowmem_pages += z->present;
	for_each_zone(z) {
		unsigned long f = local_irq_save();
		// The zone's share of pages_min in proportion to its size, widened to 64 bits because the
		// product can exceed 32. With a share of 1024 pages, a low-memory zone gets min 1024, low
		// 1280 and high 1536.
		unsigned long long tmp = lowmem_pages ? static_cast<unsigned long long>(pages_min) * z->present / lowmem_pages : 0;
		if (is_highmem(z)) {
			unsigned long m = z->present / 1024;
			z->watermark_min = min_t(max_t(m, 32ul), 128ul);
		} else {
			z->watermark_min = static_cast<unsigned long>(tmp);
		}
		z->watermark_low = z->watermark_min + static_cast<unsigned long>(tmp >> 2);
		z->watermark_high = z->watermark_min + static_cast<unsigned long>(tmp >> 1);
		if (z->spanned && mem_map)
			reserve_blocks_setup(z);
		local_irq_restore(f);
	}
	total_reserve_compute();
}

void lowmem_reserve_compute()
{
	pglist_data* pgdat = &contig_page_data;
	for (int j = 0; j < static_cast<int>(MAX_NR_ZONES); j++) {
		zone* z = &pgdat->node_zones[j];
		unsigned long present = z->present;
		z->protection[j] = 0;
		// Going down from zone j, present grows by each zone passed. With 200000 pages in Normal,
		// 50000 in HighMem and the default ratios, Normal keeps 50000 / 32 = 1562 pages from
		// HighMem requests, and DMA keeps 250000 / 256 = 976.
		for (int i = j - 1; i >= 0; i--) {
			zone* lower = &pgdat->node_zones[i];
			if (lowmem_reserve_ratio[i] < 1)
				lowmem_reserve_ratio[i] = 1;
			lower->protection[j] = present / lowmem_reserve_ratio[i];
			present += lower->present;
		}
	}
	total_reserve_compute();
}

int min_free_kbytes_init()
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	// The square root makes the reserve grow more slowly than memory: 1 GiB is 1048576 KiB, times
	// 16 is 16777216, and the root is 4096 KiB. The result is held between 128 and 65536.
	min_free_kbytes = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
	if (min_free_kbytes < 128)
		min_free_kbytes = 128;
	if (min_free_kbytes > 65536)
		min_free_kbytes = 65536;
	watermarks_compute();
	lowmem_reserve_compute();
	for_each_zone(z) {
		unsigned long gb = z->present >> (30 - PAGE_SHIFT);
		unsigned r = static_cast<unsigned>(int_sqrt(10 * gb));
		z->inactive_ratio = r ? r : 1;
	}
	return 0;
}

void si_meminfo(sysinfo_mem* info)
{
	info->totalram = totalram_pages;
	info->sharedram = 0;
	info->freeram = global_page_state(NR_FREE_PAGES);
	info->bufferram = 0;
	info->totalhigh = totalhigh_pages;
	info->freehigh = free_highpages_count();
	info->mem_unit = PAGE_SIZE;
}

// Runs at the device level once the init thread runs the initcalls; until
// then the watermarks stay 0 (no allocation is refused for them).
static int __init min_free_kbytes_initcall()
{
	return min_free_kbytes_init();
}
device_initcall(min_free_kbytes_initcall);

// The reserve follows the ratios after every read or write.
int lowmem_reserve_ratio_sysctl(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	int err = proc_dointvec_minmax(t, write, f, ubuf, lenp, ppos);
	lowmem_reserve_compute();
	return err;
}

int pcp_fraction_sysctl(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	int err = proc_dointvec_minmax(t, write, f, ubuf, lenp, ppos);
	if (!write || err)
		return err;
	for_each_zone(z) {
		if (!z->present)
			continue;
		// The batch is a quarter of the high mark, held between 1 and 96: 80000 pages with a
		// fraction of 8 give high 10000 and batch 96.
		unsigned long high = z->present / static_cast<unsigned long>(percpu_pagelist_fraction);
		unsigned long batch = high / 4;
		if (batch < 1)
			batch = 1;
		if (batch > 96)
			batch = 96;
		unsigned long flags = local_irq_save();
		z->pageset.high = static_cast<int>(high);
		z->pageset.batch = static_cast<int>(batch);
		local_irq_restore(flags);
	}
	return 0;
}
