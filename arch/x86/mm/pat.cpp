// Memory types of physical ranges.  Without a page-attribute table nothing
// is recorded: every request is granted the type it asks for, and what is
// decided here is the cache type of /dev/mem mappings and the protection
// write-combining uses.
#include <asm/mm_init.h>
#include <asm/pageattr.h>
#include <asm/processor.h>
#include <zuvex/bug.h>
#include <zuvex/mmzone.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/sched.h>

// Picks the cache type of a /dev/mem mapping from the open flags and the address, brings the
// kernel's own mapping of those pages to that type, and writes it into the caller's protection
// bits. The reserve and free calls on that path keep no state, and the vma-tracking functions
// simply report success.
const char* memtype_name(unsigned long type)
{
	switch (type) {
	case MEMTYPE_WB:
		return "write-back";
	case MEMTYPE_WC:
		return "write-combining";
	case MEMTYPE_UC_MINUS:
		return "uncached-minus";
	case MEMTYPE_UC:
		return "uncached";
	default:
		return "broken";
	}
}

// An empty range is a bug here, so callers whose size may be zero test it first. MEMTYPE_ANY is
// granted as write-back, and granted may be null.
int memtype_reserve_range(u64 start, u64 end, long type, unsigned long* granted)
{
	BUG_ON(start >= end);
	if (granted)
		*granted = type == MEMTYPE_ANY ? MEMTYPE_WB : static_cast<unsigned long>(type) & MEMTYPE_MASK;
	return 0;
}

int memtype_free_range(u64, u64) { return 0; }

int pfn_vma_track_new(vm_area_struct*, u32*, unsigned long, unsigned long) { return 0; }
int pfn_vma_track_copy(vm_area_struct*) { return 0; }
void pfn_vma_untrack(vm_area_struct*) {}

u32 pgprot_writecombine(u32 prot)
{
	return boot_cpu_data.family >= 4 ? prot | MEMTYPE_UC_MINUS : prot;
}

u32 devmem_access_prot(file*, unsigned long, unsigned long, u32 prot) { return prot; }

void devmem_map_memtype_check(unsigned long pfn, unsigned long size, u32 prot)
{
	// Widened before the shift: frame 0x100000 gives 0x100000000, which 32 bits would cut to 0.
	u64 s = static_cast<u64>(pfn) << PAGE_SHIFT;
	if (size)
		(void)memtype_reserve_range(s, s + size, prot & MEMTYPE_MASK, nullptr);
}

void devmem_unmap_memtype(unsigned long pfn, unsigned long size)
{
	u64 s = static_cast<u64>(pfn) << PAGE_SHIFT;
	(void)memtype_free_range(s, s + size);
}

// Returns 1 to permit the mapping and 0 to refuse it; *prot changes only on success.
int devmem_access_allowed(file* f, unsigned long pfn, unsigned long size, u32* prot)
{
	u64 start = static_cast<u64>(pfn) << PAGE_SHIFT, end = start + size;
	long type = MEMTYPE_ANY;
	if (f->f_flags & O_SYNC)
		type = MEMTYPE_UC_MINUS;
	const x86_cpu_info* c = &boot_cpu_data;
	bool ranges = cpu_has(c, X86_FEATURE_MTRR) || cpu_has(c, X86_FEATURE_K6_MTRR) ||
		cpu_has(c, X86_FEATURE_CYRIX_ARR) || cpu_has(c, X86_FEATURE_CENTAUR_MCR);
	// Without range registers, addresses from the end of directly mapped memory up become fully
	// uncached, overriding the O_SYNC choice.
	if (!ranges && start >= __pa(high_memory))
		type = MEMTYPE_UC;
	unsigned long granted = MEMTYPE_WB;
	if (size && memtype_reserve_range(start, end, type, &granted))
		return 0;
	// Only frames the kernel itself maps need their attribute changed; 0x100000 frames of 4 KiB
	// are 4 GiB.
	bool direct = pfn < max_low_pfn_mapped || (pfn >= 0x100000 && pfn < max_pfn_mapped);
	if (size && direct && ioremap_set_cache_attr(PAGE_OFFSET + (pfn << PAGE_SHIFT), size, granted)) {
		(void)memtype_free_range(start, end);
		printk(KERN_INFO "%s:%d /dev/mem ioremap_change_attr failed %s for %llx-%llx\n", current->comm,
			current->pid_nr, memtype_name(granted), static_cast<unsigned long long>(start),
			static_cast<unsigned long long>(end));
		return 0;
	}
	*prot = (*prot & ~MEMTYPE_MASK) | static_cast<u32>(granted);
	return 1;
}
