// /proc/meminfo: the memory totals and page counters in kB, then the
// huge-page pools and the direct-map page sizes.
#include <asm/mm_init.h>
#include <zuvex/hugetlb.h>
#include <zuvex/init.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/vmalloc.h>
#include "internal.h"

// The areas are kept in address order.
void proc_vmalloc_info(proc_vmalloc_totals* vmi)
{
	unsigned long start = vmalloc_start(), end = vmalloc_end();
	vmi->used = 0;
	vmi->largest_chunk = 0;
	// End of the last area seen. Starting at the range's start, it makes the space before the
	// first area count as a gap, and an empty list gives the whole range as the largest chunk.
	unsigned long prev_end = start;
	read_lock(&vmlist_lock);
	for (vm_area* a = vmlist; a; a = a->next) {
		unsigned long addr = reinterpret_cast<unsigned long>(a->addr);
		// The list may hold areas outside the range: those below are skipped, and the first one at
		// or past the end finishes the walk, which relies on the address order.
		if (addr < start)
			continue;
		if (addr >= end)
			break;
		// With a range of 100 pages and areas at page 10 (5 pages) and page 40 (10 pages), used is
		// 15 pages; the gaps are 10, 25 and, after the loop, 50, so the largest chunk is 50 pages.
		vmi->used += a->size;
		if (addr - prev_end > vmi->largest_chunk)
			vmi->largest_chunk = addr - prev_end;
		prev_end = addr + a->size;
	}
	read_unlock(&vmlist_lock);
	// The tail is tested apart, since the loop measures only gaps in front of an area; the first
	// test keeps the unsigned difference from wrapping when the last area reaches past the end.
	if (end > prev_end && end - prev_end > vmi->largest_chunk)
		vmi->largest_chunk = end - prev_end;
}

namespace {

// Pages to kB: with PAGE_SHIFT 12 the shift is 2, so 3 pages give 12.
constexpr unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

int meminfo_show(seq_stream* m, void*)
{
	sysinfo_mem i;
	si_meminfo(&i);
	// Buffer pages are taken out of the file pages because they have a line of their own. The two
	// figures are read at different moments, so the difference is signed and held at zero;
	// unsigned, a small deficit would print as a huge number.
	long cached = static_cast<long>(global_page_state(NR_FILE_PAGES)) - static_cast<long>(i.bufferram);
	if (cached < 0)
		cached = 0;
	// The order matters to the printing below: active at the even places and inactive at the odd,
	// anonymous pages first. Active is thus lru[0] + lru[2]; unevictable pages are read
	// separately.
	unsigned long lru[NR_LRU_LISTS - 1] = {
		global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
		global_page_state(NR_ACTIVE_FILE), global_page_state(NR_INACTIVE_FILE),
	};
	// Stands for swap both in the commit limit and in the SwapTotal line, so the two agree.
	unsigned long swap_pages = 0;
	// Huge-page pools are taken out before the ratio applies. With 1000 pages of memory, 100 of
	// them in the pools, and a ratio of 50, the limit is 450 pages. Multiplying before dividing
	// keeps the precision.
	unsigned long commit_limit = (i.totalram - hugetlb_pool_total_small_pages()) * sysctl_overcommit_ratio / 100 + swap_pages;
	// Read once into a signed variable, so that the sign test and the value printed come from the
	// same reading; a negative count prints as 0.
	long committed = vm_committed_pages;
	proc_vmalloc_totals vmi;
	proc_vmalloc_info(&vmi);
	// The arguments must stay in the order of the labels, as the format only checks types. The
	// vmalloc figures are bytes and so are shifted by 10 instead of passing through kb().
	seq_printf(m,
		"MemTotal:       %8lu kB\nMemFree:        %8lu kB\nBuffers:        %8lu kB\nCached:         %8lu kB\n"
		"SwapCached:     %8lu kB\nActive:         %8lu kB\nInactive:       %8lu kB\nActive(anon):   %8lu kB\n"
		"Inactive(anon): %8lu kB\nActive(file):   %8lu kB\nInactive(file): %8lu kB\nUnevictable:    %8lu kB\n"
		"Mlocked:        %8lu kB\nHighTotal:      %8lu kB\nHighFree:       %8lu kB\nLowTotal:       %8lu kB\n"
		"LowFree:        %8lu kB\nSwapTotal:      %8lu kB\nSwapFree:       %8lu kB\nDirty:          %8lu kB\n"
		"Writeback:      %8lu kB\nAnonPages:      %8lu kB\nMapped:         %8lu kB\nSlab:           %8lu kB\n"
		"SReclaimable:   %8lu kB\nSUnreclaim:     %8lu kB\nPageTables:     %8lu kB\nNFS_Unstable:   %8lu kB\n"
		"Bounce:         %8lu kB\nWritebackTmp:   %8lu kB\nCommitLimit:    %8lu kB\nCommitted_AS:   %8lu kB\n"
		"VmallocTotal:   %8lu kB\nVmallocUsed:    %8lu kB\nVmallocChunk:   %8lu kB\n",
		kb(i.totalram), kb(i.freeram), kb(i.bufferram), kb(static_cast<unsigned long>(cached)), kb(0),
		kb(lru[0] + lru[2]), kb(lru[1] + lru[3]), kb(lru[0]), kb(lru[1]), kb(lru[2]), kb(lru[3]),
		kb(global_page_state(NR_UNEVICTABLE)), kb(global_page_state(NR_MLOCK)), kb(i.totalhigh),
		kb(i.freehigh), kb(i.totalram - i.totalhigh), kb(i.freeram - i.freehigh), kb(swap_pages), kb(0),
		kb(global_page_state(NR_FILE_DIRTY)), kb(global_page_state(NR_WRITEBACK)),
		kb(global_page_state(NR_ANON_PAGES)), kb(global_page_state(NR_FILE_MAPPED)),
		kb(global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE)),
		kb(global_page_state(NR_SLAB_RECLAIMABLE)), kb(global_page_state(NR_SLAB_UNRECLAIMABLE)),
		kb(global_page_state(NR_PAGETABLE)), kb(global_page_state(NR_UNSTABLE_NFS)),
		kb(global_page_state(NR_BOUNCE)), kb(global_page_state(NR_WRITEBACK_TEMP)), kb(commit_limit),
		kb(committed < 0 ? 0 : static_cast<unsigned long>(committed)), (vmalloc_end() - vmalloc_start()) >> 10,
		vmi.used >> 10, vmi.largest_chunk >> 10);
	// These two append their own lines to the same stream, so they must follow the main table.
	hugetlb_print_meminfo(m);
	direct_map_meminfo_show(m);
	return 0;
}

int meminfo_open(inode*, file* f) { return single_open(f, meminfo_show, nullptr); }

const file_ops meminfo_fops = { .llseek = seq_lseek, .read = seq_read, .open = meminfo_open,
	.release = single_release };

int proc_meminfo_init()
{
	(void)proc_create("meminfo", 0, nullptr, &meminfo_fops);
	return 0;
}
device_initcall(proc_meminfo_init);

} // namespace
