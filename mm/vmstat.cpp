// Zone counter and event names and the free-area part of the memory report.
#include <asm/irqflags.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>

// Supplies counter names and totals, and prints the state of memory to the kernel log. The table
// is read by position: zone counters first, then events, so a name must be added at the same place
// as its enum entry, and a missing one leaves a null pointer at the end. mem_print_summary prints
// the zone report through mem_print_free_areas and then classifies page frames one by one. Apart
// from the free-block counts, figures are read without holding anything still, so they may not add
// up exactly.
const char* const vmstat_text[NR_VMSTAT_ITEMS] = {
	"nr_free_pages", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
	"nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty",
	"nr_writeback", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages",
	"nr_unstable", "nr_bounce", "nr_vmscan_write", "nr_writeback_temp",
	"pgpgin", "pgpgout", "pswpin", "pswpout",
	"pgalloc_dma", "pgalloc_normal", "pgalloc_high", "pgalloc_movable",
	"pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault",
	"pgrefill_dma", "pgrefill_normal", "pgrefill_high", "pgrefill_movable",
	"pgsteal_dma", "pgsteal_normal", "pgsteal_high", "pgsteal_movable",
	"pgscan_kswapd_dma", "pgscan_kswapd_normal", "pgscan_kswapd_high", "pgscan_kswapd_movable",
	"pgscan_direct_dma", "pgscan_direct_normal", "pgscan_direct_high", "pgscan_direct_movable",
	"pginodesteal", "slabs_scanned", "kswapd_steal", "kswapd_inodesteal", "pageoutrun", "allocstall",
	"pgrotated", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail", "unevictable_pgs_culled",
	"unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
	"unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded",
	"unevictable_pgs_mlockfreed",
};

// ret must have room for NR_VM_EVENT_ITEMS values.
void all_vm_events(unsigned long* ret)
{
	for (unsigned i = 0; i < NR_VM_EVENT_ITEMS; i++)
		ret[i] = vm_event_states[i];
}

void mem_print_free_areas()
{
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		printk("%s per-cpu:\n", z->name);
		printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", 0, z->pageset.high, z->pageset.batch,
			z->pageset.count);
	}
	printk("Active_anon:%lu active_file:%lu inactive_anon:%lu\n"
	       " inactive_file:%lu unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " free:%lu slab:%lu mapped:%lu pagetables:%lu bounce:%lu\n",
		global_page_state(NR_ACTIVE_ANON), global_page_state(NR_ACTIVE_FILE),
		global_page_state(NR_INACTIVE_ANON), global_page_state(NR_INACTIVE_FILE),
		global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY),
		global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS),
		global_page_state(NR_FREE_PAGES),
		global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE),
		global_page_state(NR_FILE_MAPPED), global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE));
	// Pages to kilobytes: with 4096-byte pages the shift is 12 - 10 = 2, so 3 pages give 12.
	auto k = [](unsigned long pages) { return pages << (PAGE_SHIFT - 10); };
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
		       "active_file:%lukB inactive_file:%lukB unevictable:%lukB present:%lukB pages_scanned:%lu "
		       "all_unreclaimable? %s\n",
			z->name, k(zone_page_state(z, NR_FREE_PAGES)), k(z->watermark_min), k(z->watermark_low),
			k(z->watermark_high), k(zone_page_state(z, NR_ACTIVE_ANON)),
			k(zone_page_state(z, NR_INACTIVE_ANON)), k(zone_page_state(z, NR_ACTIVE_FILE)),
			k(zone_page_state(z, NR_INACTIVE_FILE)), k(zone_page_state(z, NR_UNEVICTABLE)), k(z->present),
			z->scanned, (z->zone_flags & (1ul << ZONE_ALL_UNRECLAIMABLE)) ? "yes" : "no");
		printk("lowmem_reserve[]:");
		for (unsigned i = 0; i < MAX_NR_ZONES; i++)
			printk(" %lu", z->protection[i]);
		printk("\n");
	}
	for_each_zone(z) {
		if (!populated_zone(z))
			continue;
		unsigned long nr[MAX_ORDER], total = 0;
		printk("%s: ", z->name);
		// Interrupts stay off only while the counts are copied, so that they belong together; the
		// slow printing happens after they are restored.
		unsigned long f = local_irq_save();
		for (unsigned o = 0; o < MAX_ORDER; o++) {
			nr[o] = z->free_areas[o].nr_free;
			// A free block of order o holds 1 << o pages: 3 blocks of order 2 add 12.
			total += nr[o] << o;
		}
		local_irq_restore(f);
		// Block size doubles with each order: with 4 kB pages, order 3 prints as 32kB.
		for (unsigned o = 0; o < MAX_ORDER; o++)
			printk("%lu*%lukB ", nr[o], k(1ul) << o);
		printk("= %lukB\n", k(total));
	}
	printk("%ld total pagecache pages\n", static_cast<long>(global_page_state(NR_FILE_PAGES)));
}

// Every frame of the memory node, counted by its state: the report of an
// oops or an exhausted allocator.
void mem_print_summary()
{
	printk(KERN_INFO "Mem-Info:\n");
	mem_print_free_areas();
	unsigned long total = 0, highmem = 0, reserved = 0, shared = 0, nonshared = 0;
	const pglist_data* node = node_data_first();
	for (unsigned long pfn = node->node_start_pfn; pfn < node->node_start_pfn + node->node_spanned_pages; pfn++) {
		// The node's span can contain holes, and a frame in one has no page to look at.
		if (!pfn_valid(pfn))
			continue;
		page* p = pfn_to_page(pfn);
		total++;
		if (page_is_highmem(p))
			highmem++;
		if (page_test(p, PAGE_RESERVED)) {
			reserved++;
			// Reserved frames are part of the total and highmem figures but are left out of the
			// sharing counts.
			continue;
		}
		int count = page_count(p);
		// Adds the references beyond the first, so a page with count 3 adds 2 and the figure can
		// exceed the number of shared pages. Frames with count 0 go into neither sum.
		if (count > 1)
			shared += static_cast<unsigned long>(count - 1);
		else if (count == 1)
			nonshared++;
	}
	printk(KERN_INFO "%lu pages RAM\n", total);
	printk(KERN_INFO "%lu pages HighMem\n", highmem);
	printk(KERN_INFO "%lu pages reserved\n", reserved);
	printk(KERN_INFO "%lu pages shared\n", shared);
	printk(KERN_INFO "%lu pages non-shared\n", nonshared);
}
