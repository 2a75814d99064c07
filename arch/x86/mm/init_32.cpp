// The kernel's final address space: low memory mapped at 0xDD000000 with
// large pages where possible, the fixmap and kmap tables, the boot
// allocator's bitmap, the memory report, and at the end of boot the
// freeing of start-up memory and the write-protection of kernel text.
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/mm_init.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/start.h>

// Address space held back below vmalloc_end. It lowers lowmem_limit_pfn, so a change has no effect
// on the memory split once low_high_pfn_split has run. The default is 128 MiB.
unsigned long vmalloc_reserve = 0x8000000;
// Set as the last step of boot_memory_init. While it is false, kernel_direct_map_init has to find
// and reserve the memory for its page tables itself.
bool after_bootmem;
unsigned long max_pfn_mapped, max_low_pfn_mapped;
unsigned long max_pfn, highstart_pfn, highend_pfn;
// Frame numbers of the area for early page tables: table_start is its first frame, table_end the
// end of the used part and table_top the end of the estimate.
unsigned long table_start, table_end, table_top;
unsigned long mmu_cr4_features;

unsigned long direct_pages_count[2];   // 4 KiB and 4 MiB mappings

namespace {
// The value ~0u means that no highmem= option was given. It differs from 0, which asks for no high
// memory at all.
unsigned highmem_pages_req = ~0u;
bool wp_works_ok;

// The end_pfn bound is exclusive, so a frame in a hole between two entries is reported as not RAM.
bool frame_is_ram(unsigned long pfn)
{
	for (unsigned i = 0; i < nr_nodemap_entries; i++)
		if (pfn >= early_node_map[i].start_pfn && pfn < early_node_map[i].end_pfn)
			return true;
	return false;
}
} // namespace

// Rounding down to a directory boundary lets one page table serve the whole kmap window. With
// FIXADDR_TOP at 0xFFFFF000, for example, 0xFF9FD000 becomes 0xFF800000.
unsigned long pkmap_base() { return (FIXADDR_TOP - 0x602000) & PGDIR_MASK; }
unsigned long vmalloc_end() { return pkmap_base() - 0x2000; }
// Usable only after boot_memory_init has set high_memory. The 8 MiB gap above low memory comes out
// of vmalloc_reserve, so a full low memory leaves 120 of the default 128 MiB.
unsigned long vmalloc_start() { return reinterpret_cast<unsigned long>(high_memory) + 0x800000; }
// Continuing the example, vmalloc_end is 0xFF7FE000. Less 0xDD000000 and 0x8000000 this leaves
// 0x1A7FE000 bytes, so low memory may reach frame 0x1A7FE, just under 424 MiB.
unsigned long lowmem_limit_pfn() { return (vmalloc_end() - PAGE_OFFSET - vmalloc_reserve) >> PAGE_SHIFT; }

void low_high_pfn_split()
{
	unsigned long limit = lowmem_limit_pfn();
	max_pfn = e820_ram_end_frame();
	if (max_pfn <= limit) {
		max_low_pfn = max_pfn;
		unsigned req = highmem_pages_req == ~0u ? 0 : highmem_pages_req;
		if (req >= max_pfn) {
			printk(KERN_ERR "highmem size specified (%uMB) is bigger than pages available (%luMB)!.\n",
				req >> (20 - PAGE_SHIFT), max_pfn >> (20 - PAGE_SHIFT));
			req = 0;
		}
		// 0x4000 frames are 64 MiB. With 100 MiB of RAM (0x6400 frames), highmem=48M (0x3000)
		// would leave 0x3400 frames of low memory, so the request is dropped.
		if (req && max_pfn - req < 0x4000) {
			printk(KERN_ERR "highmem size %uMB results in smaller than 64MB lowmem, ignoring it.\n",
				req >> (20 - PAGE_SHIFT));
			req = 0;
		}
		// Only the low limit moves. The frames stay below max_pfn and so become high memory at the
		// end of this method.
		max_low_pfn -= req;
	} else {
		max_low_pfn = limit;
		if (highmem_pages_req == ~0u)
			highmem_pages_req = max_pfn - limit;
		// A request smaller than what exists cuts off the top of RAM: with the limit at 0x1A7FE,
		// highmem=64M gives a max_pfn of 0x1E7FE, and frames above it stay unused.
		if (highmem_pages_req + limit < max_pfn)
			max_pfn = limit + highmem_pages_req;
		if (highmem_pages_req + limit > max_pfn)
			printk(KERN_WARNING "only %luMB highmem pages available, ignoring highmem size of %uMB.\n",
				(max_pfn - limit) >> (20 - PAGE_SHIFT), highmem_pages_req >> (20 - PAGE_SHIFT));
		// 0x100000 frames of 4 KiB are 4 GiB, the most a 32-bit page-table entry can address.
		if (max_pfn > 0x100000) {
			max_pfn = 0x100000;
			printk(KERN_WARNING "Warning only 4GB will be used.Use a HIGHMEM64G enabled kernel.\n");
		}
	}
	// Without high memory both bounds are equal, so loops from highstart_pfn to highend_pfn do
	// nothing.
	highstart_pfn = highend_pfn = max_pfn;
	if (max_pfn > max_low_pfn)
		highstart_pfn = max_low_pfn;
}

namespace {

// Writes the range twice with a TLB flush after each pass: first with plain flags, then with the
// final ones, so that page size and attributes do not change in the same step. With large set,
// both bounds must be multiples of PTRS_PER_PTE, because the loop advances by whole 4 MiB pages.
void direct_map_fill(pgd_t* dir, unsigned long start_pfn, unsigned long end_pfn, bool large)
{
	for (int pass = 1; pass <= 2; pass++) {
		unsigned long pfn = start_pfn, n4k = 0, n4m = 0;
		while (pfn < end_pfn) {
			unsigned long va = PAGE_OFFSET + (pfn << PAGE_SHIFT);
			unsigned slot = pgd_index(va);
			if (large) {
				u32 flags = pass == 1 ? 0x083u : pte_flags_supported(PAGE_KERNEL_LARGE);
				dir[slot] = (pfn << PAGE_SHIFT) | flags;
				pfn += PTRS_PER_PTE;
				n4m++;
				continue;
			}
			pte_t* pte = kernel_pte_table_alloc(va);
			// The first entry may lie in the middle of a table. The loop ends with the table, and
			// the outer loop then fetches the one for the next 4 MiB.
			for (unsigned i = pte_index(va); i < PTRS_PER_PTE && pfn < end_pfn; i++, pfn++, pte++) {
				u32 flags = pass == 1 ? 0x003u : pte_flags_supported(PAGE_KERNEL);
				*pte = (pfn << PAGE_SHIFT) | flags;
				n4k++;
			}
		}
		// Both passes cover the same pages, so only the first one counts them.
		if (pass == 1) {
			direct_pages_count[0] += n4k;
			direct_pages_count[1] += n4m;
		}
		__flush_tlb_all();
	}
}

} // namespace

// Maps a head, a middle and a tail, using large pages only in the middle. For a start of 0 and an
// end of 0x1A7FE000 with large pages, that is 1024 small pages, 104 large ones and 1022 small
// ones.
unsigned long kernel_direct_map_init(unsigned long start, unsigned long end)
{
	bool use_pse = cpu_has(&boot_cpu_data, X86_FEATURE_PSE);
	constexpr unsigned long M4 = PGDIR_SIZE;
	if (!after_bootmem) {
		// The estimate is made before any table is taken. For the same end, 106 slots give two
		// pages, the 2046 small-page entries another two, and the fixed part four: eight pages in
		// all.
		unsigned long slots = (end + M4 - 1) / M4;
		unsigned long tables = 2 * align_up(slots * 4, PAGE_SIZE);
		unsigned long small = use_pse ? (end & (M4 - 1)) + M4 : end;
		tables += align_up((small >> PAGE_SHIFT) * 4, PAGE_SIZE);
		// The head's tables, the kmap table and the fixmap window.
		tables += 4 * PAGE_SIZE;
		// The tables are written before the new mapping exists, so the search stays below
		// mapped_pfn_limit.
		u64 base = e820_find_free_area(0x7000, static_cast<u64>(mapped_pfn_limit) << PAGE_SHIFT, tables,
			PAGE_SIZE);
		if (base == static_cast<u64>(-1))
			panic("Cannot find space for the kernel page tables");
		table_start = table_end = static_cast<unsigned long>(base >> PAGE_SHIFT);
		table_top = table_start + (tables >> PAGE_SHIFT);
		printk(KERN_DEBUG "kernel direct mapping tables up to %lx @ %lx-%lx\n", end,
			table_start << PAGE_SHIFT, table_top << PAGE_SHIFT);
	}
	// CR4.PSE has to be on before a large entry is used; without it the processor takes a
	// directory entry as a pointer to a page table.
	if (use_pse)
		set_in_cr4(X86_CR4_PSE);
	if (cpu_has(&boot_cpu_data, X86_FEATURE_PGE)) {
		set_in_cr4(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}
	unsigned long start_pfn = start >> PAGE_SHIFT, end_pfn = end >> PAGE_SHIFT;
	// Head: small pages up to the next 4 MiB boundary, and never large
	// pages below 4 MiB (the fixed-range MTRRs cover the first megabytes).
	unsigned long head_end = align_up(start_pfn + 1, PTRS_PER_PTE * 1ul);
	if (head_end < PTRS_PER_PTE)
		head_end = PTRS_PER_PTE;
	head_end = min_t(head_end, end_pfn);
	direct_map_fill(kernel_page_dir, start_pfn, head_end, false);
	// Without large pages the middle is empty and the tail takes everything after the head.
	unsigned long mid_end = use_pse ? align_down(end_pfn, PTRS_PER_PTE * 1ul) : head_end;
	if (use_pse && mid_end > head_end)
		direct_map_fill(kernel_page_dir, head_end, mid_end, true);
	else
		mid_end = head_end;
	if (mid_end < end_pfn)
		direct_map_fill(kernel_page_dir, mid_end, end_pfn, false);

	boot_pgtable_range_init((FIXADDR_TOP - (2ul << 20)) & ~(M4 - 1), FIXADDR_TOP);
	after_paging_init = true;
	unsigned long cr3 = __pa(kernel_page_dir);
	// Reloading CR3 leaves global TLB entries in place, hence the full flush after it.
	asm volatile("movl %0, %%cr3" : : "r"(cr3) : "memory");
	__flush_tlb_all();
	// Only the part up to table_end is reserved, which leaves the unused rest of the estimate
	// free.
	if (!after_bootmem && table_end > table_start)
		early_reservation_take(table_start << PAGE_SHIFT, table_end << PAGE_SHIFT, "PGTABLE");
	return end >> PAGE_SHIFT;
}

void boot_pgtable_range_init(unsigned long start, unsigned long end)
{
	// One step per directory entry is enough, as each table spans 4 MiB. The second condition ends
	// the loop when va wraps: 0xFFC00000 plus 4 MiB is 0.
	for (unsigned long va = start; va < end && va >= start; va += PGDIR_SIZE)
		(void)kernel_pte_table_alloc(va);
}

// Clears small-page entries directly above low memory and stops at the first gap or large page, so
// it relies on leftovers being contiguous from max_low_pfn.
void stale_highmem_entries_clear()
{
	for (unsigned long pfn = max_low_pfn; pfn < max_low_pfn + (1ul << 20); pfn++) {
		unsigned long va = PAGE_OFFSET + (pfn << PAGE_SHIFT);
		// The address has wrapped past 4 GiB. With PAGE_OFFSET at 0xDD000000 this happens at frame
		// 0x23000.
		if (va < PAGE_OFFSET)
			break;
		pgd_t d = kernel_page_dir[pgd_index(va)];
		if (!(d & _PAGE_PRESENT) || (d & _PAGE_PSE))
			break;
		pte_t* pte = kernel_pte_lookup(va);
		if (!(*pte & (_PAGE_PRESENT | _PAGE_GLOBAL)))
			break;
		*pte = 0;
	}
	__flush_tlb_all();
}

void boot_memory_init()
{
	unsigned long h = min_t(max_low_pfn, max_pfn);
	e820_active_ranges_register(0, 0, highend_pfn);
	printk(KERN_NOTICE "%ldMB HIGHMEM available.\n", static_cast<long>((highend_pfn - h) >> (20 - PAGE_SHIFT)));
	printk(KERN_NOTICE "%ldMB LOWMEM available.\n", static_cast<long>(max_low_pfn >> (20 - PAGE_SHIFT)));
	high_memory = __va(h << PAGE_SHIFT);
	num_physpages = highend_pfn;
	max_mapnr = highend_pfn;

	// bootmem_setup_low
	unsigned long mapsize = bootmem_bitmap_pages(max_low_pfn) << PAGE_SHIFT;
	// The bitmap must lie in memory that is already mapped, hence the upper bound of
	// max_pfn_mapped.
	u64 bitmap = e820_find_free_area(align_up(early_pgtable_end, PAGE_SIZE), static_cast<u64>(max_pfn_mapped) << PAGE_SHIFT,
		mapsize, PAGE_SIZE);
	if (bitmap == static_cast<u64>(-1))
		panic("Cannot find bootmem map of size %ld\n", static_cast<long>(mapsize));
	// Taken as an early reservation so that the handover to the boot allocator below also covers
	// the bitmap itself.
	early_reservation_take(bitmap, bitmap + mapsize, "BOOTMAP");
	(void)bootmem_init(static_cast<unsigned long>(bitmap >> PAGE_SHIFT), max_low_pfn);
	printk(KERN_INFO "  mapped low ram: 0 - %08lx\n", max_pfn_mapped << PAGE_SHIFT);
	printk(KERN_INFO "  low ram: %08lx - %08lx\n", 0ul, max_low_pfn << PAGE_SHIFT);
	printk(KERN_INFO "  bootmap %08lx - %08lx\n", static_cast<unsigned long>(bitmap),
		static_cast<unsigned long>(bitmap + mapsize));
	// RAM is released first and the early reservations are marked on top. In the opposite order,
	// reserved ranges would be released again.
	bootmem_free_active_ranges(0, max_low_pfn);
	early_reservations_to_bootmem(0, static_cast<u64>(max_low_pfn) << PAGE_SHIFT);
	after_bootmem = true;
}

void boot_paging_init()
{
	// The permanent-kmap table and the fixmap tables.
	boot_pgtable_range_init(pkmap_base(), pkmap_base() + PGDIR_SIZE);
	// Both lookups need the tables to exist already: the kmap one from the call above, the fixmap
	// one from kernel_direct_map_init.
	pkmap_page_table = kernel_pte_lookup(pkmap_base());
	kmap_pte = kernel_pte_lookup(fix_to_virt(FIX_KMAP_BEGIN));
	__flush_tlb_all();
	// Each value is the end frame of a zone. 0x1000 frames are 16 MiB, and a machine with less low
	// memory gets the first limit clamped so that it does not pass the second.
	unsigned long max_zone_pfns[MAX_NR_ZONES] = { 0x1000, max_low_pfn, highend_pfn, 0 };
	if (max_zone_pfns[0] > max_low_pfn)
		max_zone_pfns[0] = max_low_pfn;
	zones_init_from_pfn_limits(max_zone_pfns);
}

void memory_init_report()
{
	totalram_pages += bootmem_release_all();
	unsigned long reservedpages = 0;
	// By pointer up to an end pointer: the map's base and the bound are
	// read once, not after every call, and the frame number is derived
	// only for the reserved pages.
	const page* first = pfn_to_page(0);
	// Reserved pages that are not RAM, such as holes in the map, are left out of the count.
	for (const page *p = first, *end = first + max_low_pfn; p != end; p++)
		if (page_test(p, PAGE_RESERVED) && frame_is_ram(static_cast<unsigned long>(p - first)))
			reservedpages++;
	for (unsigned i = 0; i < nr_nodemap_entries; i++) {
		// For a range wholly in low memory the start lands at or beyond its end, so the inner loop
		// does not run.
		unsigned long s = max_t(early_node_map[i].start_pfn, highstart_pfn);
		for (unsigned long pfn = s; pfn < early_node_map[i].end_pfn && pfn < highend_pfn; pfn++) {
			page* p = pfn_to_page(pfn);
			page_clear(p, PAGE_RESERVED);
			// The page needs one reference for __free_page to drop.
			p->count = 1;
			__free_page(p);
			totalhigh_pages++;
		}
	}
	totalram_pages += totalhigh_pages;
	// Pages still on the per-cpu lists are free too: hand them back so the
	// report below counts every free page.
	pcp_drain_all();

	unsigned long codesize = _etext - _text, datasize = _edata - _etext, initsize = __init_end - __init_begin;
	printk(KERN_INFO "Memory: %luk/%luk available (%dk kernel code, %dk reserved, %dk data, %dk init, "
	       "%ldk highmem)\n",
		global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), num_physpages << (PAGE_SHIFT - 10),
		static_cast<int>(codesize >> 10), static_cast<int>(reservedpages << (PAGE_SHIFT - 10)),
		static_cast<int>(datasize >> 10), static_cast<int>(initsize >> 10),
		static_cast<long>(totalhigh_pages << (PAGE_SHIFT - 10)));
	unsigned long fix_start = fixaddr_start(), pk = pkmap_base();
	unsigned long vs = vmalloc_start(), ve = vmalloc_end(), hm = reinterpret_cast<unsigned long>(high_memory);
	auto line = [](const char* name, unsigned long a, unsigned long b, unsigned long size) {
		// The unit follows from the first character of the name: v or l means MB, anything else,
		// including the leading space of the section lines, kB. Callers must scale the size to
		// match.
		printk(KERN_INFO "    %s : 0x%08lx - 0x%08lx   (%4ld %s)\n", name, a, b, static_cast<long>(size),
			name[0] == 'v' || name[0] == 'l' ? "MB" : "kB");
	};
	printk(KERN_INFO "virtual kernel memory layout:\n");
	line("fixmap ", fix_start, FIXADDR_TOP, (FIXADDR_TOP - fix_start) >> 10);
	line("pkmap  ", pk, pk + PGDIR_SIZE, PGDIR_SIZE >> 10);
	line("vmalloc", vs, ve, (ve - vs) >> 20);
	line("lowmem ", PAGE_OFFSET, hm, (hm - PAGE_OFFSET) >> 20);
	line("  .init", reinterpret_cast<unsigned long>(__init_begin), reinterpret_cast<unsigned long>(__init_end),
		initsize >> 10);
	line("  .data", reinterpret_cast<unsigned long>(_etext), reinterpret_cast<unsigned long>(_edata),
		datasize >> 10);
	line("  .text", reinterpret_cast<unsigned long>(_text), reinterpret_cast<unsigned long>(_etext),
		codesize >> 10);
	// The windows must keep their order without overlap: low memory, vmalloc, kmap, fixmap. Too
	// large a vmalloc_reserve or too low a FIXADDR_TOP shows up here.
	BUG_ON(pk + PGDIR_SIZE > fix_start);
	BUG_ON(ve <= vs);
	BUG_ON(vs <= hm);

	if (!wp_works_ok) {
		// Supervisor writes honour read-only pages only with CR0.WP; every
		// processor this kernel runs on (586 and later) has it, so the
		// check sets the bit rather than probing with a fault that no
		// handler could catch yet.
		printk(KERN_INFO "Checking if this processor honours the WP bit even in supervisor mode...");
		unsigned long cr0;
		asm volatile("movl %%cr0, %0" : "=r"(cr0));
		cr0 |= 1ul << 16;
		asm volatile("movl %0, %%cr0" : : "r"(cr0) : "memory");
		asm volatile("movl %%cr0, %0" : "=r"(cr0));
		wp_works_ok = cr0 & (1ul << 16);
		if (!wp_works_ok) {
			printk("No.\n");
			panic("This kernel doesn't support CPU's with broken WP. Recompile it for a 386!");
		}
		printk("Ok.\n");
	}
	boot_cpu_data.wp_works_ok = wp_works_ok;   // shown by /proc/cpuinfo
	// Drops the mappings below the kernel's part of the address space. From here on, kernel code
	// can no longer reach memory through its low addresses in this directory.
	for (unsigned i = 0; i < KERNEL_PGD_BOUNDARY; i++)
		kernel_page_dir[i] = 0;
	__flush_tlb_all();
}

namespace {

// Expects a page-aligned start. Frame numbers are kept and only the flag bits are replaced; the
// TLB is flushed once, after the last entry.
void set_range_prot(unsigned long start, unsigned long end, u32 prot)
{
	for (unsigned long va = start; va < end; va += PAGE_SIZE) {
		pgd_t* d = &kernel_page_dir[pgd_index(va)];
		if (*d & _PAGE_PSE) {
			// Split the large page so that single pages can change.
			pte_t* t = get_zeroed_page_as<pte_t>(GFP_KERNEL);
			BUG_ON(!t);
			// The new table repeats the mapping of the whole 4 MiB, so pages outside the requested
			// range stay reachable.
			unsigned long base = *d & PGDIR_MASK;
			for (unsigned i = 0; i < PTRS_PER_PTE; i++)
				t[i] = (base + (i << PAGE_SHIFT)) | pte_flags_supported(PAGE_KERNEL);
			*d = __pa(t) | PDE_TABLE;
		}
		pte_t* p = kernel_pte_lookup(va);
		*p = (*p & PAGE_MASK) | pte_flags_supported(prot);
	}
	__flush_tlb_all();
}

void free_init_pages(const char* what, unsigned long begin, unsigned long end)
{
	// The pages may be read-only, and the fill below writes to each of them.
	set_range_prot(begin, end, PAGE_KERNEL);
	for (unsigned long a = begin; a < end; a += PAGE_SIZE) {
		page* p = virt_to_page(reinterpret_cast<void*>(a));
		page_clear(p, PAGE_RESERVED);
		p->count = 1;
		// This has to come before free_page, after which the page may already have a new owner.
		memset(reinterpret_cast<void*>(a), 0xcc, PAGE_SIZE);
		free_page(a);
		totalram_pages++;
	}
	printk(KERN_INFO "Freeing %s: %luk freed\n", what, (end - begin) >> 10);
}

} // namespace

void init_memory_free()
{
	free_init_pages("unused kernel memory", reinterpret_cast<unsigned long>(__init_begin),
		reinterpret_cast<unsigned long>(__init_end));
}

void initrd_memory_free(unsigned long start, unsigned long end)
{
	// The range grows to whole pages: 0xDD801200 to 0xDD803400 frees the three pages from
	// 0xDD801000 up to 0xDD804000.
	free_init_pages("initrd memory", start & PAGE_MASK, align_up(end, PAGE_SIZE));
}

// Makes two adjoining ranges read-only, text and then read-only data. The second starts at the
// rounded end of the first, so no page between them stays writable.
void kernel_text_write_protect()
{
	unsigned long start = PAGE_OFFSET + KERNEL_PHYS_START;
	unsigned long end = align_up(reinterpret_cast<unsigned long>(_etext), PAGE_SIZE);
	set_range_prot(start, end, PAGE_KERNEL_RO);
	printk(KERN_INFO "Write protecting the kernel text: %luk\n", (end - start) >> 10);
	unsigned long rs = end, re = align_up(reinterpret_cast<unsigned long>(_erodata), PAGE_SIZE);
	set_range_prot(rs, re, PAGE_KERNEL_RO);
	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", (re - rs) >> 10);
}

int devmem_page_allowed(unsigned long pfn)
{
	// Frames 0 to 256 inclusive are allowed before any other test, RAM or not.
	if (pfn <= 256)
		return 1;
	if (iomem_range_exclusive(pfn << PAGE_SHIFT))
		return 0;
	// RAM is refused, so above the first frames only non-RAM that is not claimed exclusively can
	// be accessed.
	if (e820_any_mapped(static_cast<u64>(pfn) << PAGE_SHIFT, static_cast<u64>(pfn + 1) << PAGE_SHIFT, E820_RAM))
		return 0;
	return 1;
}

static int __init highmem_option(char* arg)
{
	if (!arg)
		return -EINVAL;
	// Stored in frames: highmem=64M becomes 0x4000.
	highmem_pages_req = static_cast<unsigned>(memparse(arg, &arg) >> PAGE_SHIFT);
	return 0;
}
early_param("highmem", highmem_option);

static int __init vmalloc_option(char* arg)
{
	if (!arg)
		return -EINVAL;
	// The 8 MiB added here is the gap that vmalloc_start skips, so vmalloc=256M reserves
	// 0x10800000 bytes and still leaves 256 MiB usable.
	vmalloc_reserve = static_cast<unsigned long>(memparse(arg, &arg)) + 0x800000;
	return 0;
}
early_param("vmalloc", vmalloc_option);

static int __init reservetop_option(char* arg)
{
	if (!arg)
		return -EINVAL;
	unsigned long size = static_cast<unsigned long>(memparse(arg, &arg));
	// pkmap_base and vmalloc_end are computed from FIXADDR_TOP, so the windows below move down
	// with it. This must happen before the fixmap tables are built.
	unsigned long top = (FIXADDR_TOP - size) & PAGE_MASK;
	printk(KERN_INFO "Reserving virtual address space above 0x%08x\n", static_cast<unsigned>(top));
	__FIXADDR_TOP = top;
	vmalloc_reserve += size;
	return 0;
}
early_param("reservetop", reservetop_option);
