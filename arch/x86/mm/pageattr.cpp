// Page attributes of kernel mappings after boot: read-only or writable,
// the cache types, forced small pages and unmapping.  A change covering
// part of a 4 MiB direct-map page splits it into a page table first; a
// change through another mapping of the same frames is repeated on the
// direct-map alias, so no frame is mapped with two cache types.
#include <asm/irqflags.h>
#include <asm/mm_init.h>
#include <asm/pageattr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <zuvex/bug.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/preempt.h>
#include <zuvex/seq_file.h>
#include <zuvex/vmalloc.h>

namespace {

// Changes of these bits need the caches flushed as well as the TLB.
constexpr u32 CACHE_ATTR_BITS = 0x1098;
// CPA_FLUSHTLB is a result, set once an entry has really changed; CPA_ARRAY is an input that
// selects how vaddr is read.
constexpr int CPA_FLUSHTLB = 1, CPA_ARRAY = 2;

// State of one change as it passes through change_loop and change_one_entry. The caller puts the
// number of pages it wants into numpages, and change_one_entry lowers it to what it handled and
// stores the first frame in pfn.
struct page_attr_request {
	// Points to an array of addresses with CPA_ARRAY, otherwise to a single address that
	// change_loop moves forward.
	unsigned long* vaddr;
	u32 set, clear;
	unsigned long numpages;
	int flags;
	unsigned long pfn;
	bool force_split;
	unsigned curpage;
};

unsigned long pa_of(unsigned long va) { return va - PAGE_OFFSET; }

unsigned long direct_map_end() { return PAGE_OFFSET + (max_low_pfn_mapped << PAGE_SHIFT); }

bool in_direct_map(unsigned long va) { return va >= PAGE_OFFSET && va < direct_map_end(); }

// The kernel's read-only data never becomes writable, whichever mapping
// of its frames is changed.
bool ro_data_frame(unsigned long pfn)
{
	unsigned long s = (__pa(_etext) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long e = __pa(_sdata) >> PAGE_SHIFT;
	return pfn >= s && pfn < e;
}

u32 protect_bits(u32 bits, unsigned long pfn)
{
	if (ro_data_frame(pfn))
		bits &= ~_PAGE_RW;
	return bits;
}

// Entries without the present bit pass unfiltered, as the processor ignores their other bits.
u32 supported(u32 bits)
{
	return (bits & _PAGE_PRESENT) ? pte_flags_supported(bits) : bits;
}

unsigned long request_address(const page_attr_request& r)
{
	return (r.flags & CPA_ARRAY) ? r.vaddr[r.curpage] : *r.vaddr;
}

// Writes a directory entry into the master directory and every other one.
void directory_entry_set(unsigned long va, pgd_t e)
{
	// The directories on pgd_list hold their own copies of the kernel's entries. Page tables are
	// shared between them, which is why changes to small pages need no such walk.
	unsigned idx = pgd_index(va);
	kernel_page_dir[idx] = e;
	for (list_head* l = pgd_list.next; l != &pgd_list; l = l->next) {
		page* p = list_entry(l, &page::list_link);
		static_cast<pgd_t*>(page_address(p))[idx] = e;
	}
}

void clflush_range(const void* start, unsigned size)
{
	const char* p = static_cast<const char*>(start);
	// This is the last byte, not one past it. It is flushed separately because an unaligned start
	// can make the loop step over the final line.
	const char* end = p + size - 1;
	unsigned line = boot_cpu_data.clflush_size ? boot_cpu_data.clflush_size : 64;
	asm volatile("mfence" ::: "memory");
	for (; p < end; p += line)
		asm volatile("clflush %0" : "+m"(*const_cast<char*>(p)));
	asm volatile("clflush %0" : "+m"(*const_cast<char*>(end)));
	asm volatile("mfence" ::: "memory");
}

bool have_clflush() { return cpu_has(&boot_cpu_data, X86_FEATURE_CLFLSH); }

void flush_everything(bool cache)
{
	// Callers are expected to have interrupts enabled; the guard below turns them off just for the
	// flush.
	WARN_ON_ONCE(irqs_disabled());
	irq_save_guard irqs;
	__flush_tlb_all();
	if (cache && boot_cpu_data.family >= 4)
		asm volatile("wbinvd" ::: "memory");
}

void flush_present_page(unsigned long va)
{
	unsigned level;
	pte_t* e = lookup_address(va, &level);
	// A line flush goes through the virtual address and would fault on a page that is not mapped.
	if (e && (*e & _PAGE_PRESENT))
		clflush_range(reinterpret_cast<void*>(va), PAGE_SIZE);
}

int split_large_page(page_attr_request* r, unsigned long va, pte_t* entry);

// Changes as many pages as one entry allows. A small page is done at once; a large one is kept if
// possible, otherwise split, and the loop then looks the address up again and finds a small entry.
int change_one_entry(page_attr_request* r, bool primary)
{
	for (;;) {
		unsigned long va = request_address(*r);
		unsigned level;
		pte_t* e = lookup_address(va, &level);
		if (!e || !*e) {
			if (!primary)
				return 0;
			// A hole in the direct map is no error: it counts as one finished page, with the frame
			// it would have had.
			if (in_direct_map(va)) {
				r->numpages = 1;
				r->pfn = pa_of(va) >> PAGE_SHIFT;
				return 0;
			}
			WARN(true, KERN_WARNING "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", va, *r->vaddr);
			return -EFAULT;
		}
		if (level == 1) {
			pte_t old = *e;
			unsigned long pfn = old >> PAGE_SHIFT;
			// Bits are cleared before they are set, so a bit in both masks ends up set. The frame
			// number is kept, even when the present bit goes away.
			u32 bits = ((old & 0xfff & ~r->clear) | r->set) & 0xfff;
			bits = supported(protect_bits(bits, pfn));
			r->pfn = pfn;
			pte_t now = static_cast<pte_t>(pfn << PAGE_SHIFT) | bits;
			// Without a change there is no write, and so no need for change_range to flush.
			if (now != old) {
				*e = now;
				r->flags |= CPA_FLUSHTLB;
			}
			r->numpages = 1;
			return 0;
		}
		// A 4 MiB entry: keep it large when the whole page changes alike.
		if (!r->force_split) {
			bool split = false;
			{
				irq_save_guard irqs;
				unsigned lvl2;
				pte_t* again = lookup_address(va, &lvl2);
				// The entry is read again with interrupts off. If it has changed, split_large_page
				// makes its own check and the next round starts from the current state.
				if (again != e || *again != *e) {
					split = true;
				} else if (lvl2 != 2) {
					return -EINVAL;
				} else {
					pgd_t old = *e;
					// One step must not leave this large page. For va 0xDD401000 the boundary is
					// 0xDD800000, which limits the step to 1023 pages.
					unsigned long boundary = (va + PGDIR_SIZE) & PGDIR_MASK;
					unsigned long to_boundary = (boundary - va) >> PAGE_SHIFT;
					if (to_boundary < r->numpages)
						r->numpages = to_boundary;
					unsigned long first = old >> PAGE_SHIFT;
					unsigned long pfn = first + ((va & ~PGDIR_MASK) >> PAGE_SHIFT);
					u32 old_bits = old & 0xfff;
					u32 bits = ((old_bits & ~r->clear) | r->set) & 0xfff;
					u32 first_bits = protect_bits(bits, pfn);
					// One entry can hold only one set of flags. If read-only data covers just some
					// of the pages, their results differ and the page has to be split.
					for (unsigned long i = 1; i < r->numpages && !split; i++)
						if (protect_bits(bits, pfn + i) != first_bits)
							split = true;
					if (!split) {
						r->pfn = pfn;
						// All the pages already have the wanted flags, so the whole step is
						// finished without a split.
						if (first_bits == old_bits)
							return 0;
						// Only an aligned change of all 1024 pages can be made in the directory
						// entry itself.
						if ((va & ~PGDIR_MASK) == 0 && r->numpages == PTRS_PER_PTE) {
							directory_entry_set(va, static_cast<pgd_t>(first << PAGE_SHIFT) |
								supported(supported(first_bits)));
							r->flags |= CPA_FLUSHTLB;
							return 0;
						}
						split = true;
					}
				}
			}
		}
		int err = split_large_page(r, va, e);
		if (err)
			return err;
		// Now a 4 KiB entry: change it as one.
	}
}

// Called with preemption off (the attribute-change lock); drops it around
// the allocation.
int split_large_page(page_attr_request*, unsigned long va, pte_t* entry)
{
	// The allocation may sleep, so the entry can change meanwhile. That is why it is looked up and
	// compared again before use.
	preempt_enable();
	unsigned long tbl = __get_free_page(GFP_STD);
	preempt_disable();
	if (!tbl)
		return -ENOMEM;
	bool used = false;
	{
		irq_save_guard irqs;
		unsigned level;
		pte_t* again = lookup_address(va, &level);
		if (again == entry && level == 2 && (*entry & _PAGE_PSE)) {
			pgd_t big = *entry;
			unsigned long first = (big & PGDIR_MASK) >> PAGE_SHIFT;
			u32 bits = supported((big & 0xfff) & ~_PAGE_PSE);
			auto* t = reinterpret_cast<pte_t*>(tbl);
			// The table is filled completely, with the old flags, before the directory points to
			// it, so the mapping stays the same throughout the switch.
			for (unsigned i = 0; i < PTRS_PER_PTE; i++)
				t[i] = static_cast<pte_t>((first + i) << PAGE_SHIFT) | bits;
			if (in_direct_map(va)) {
				direct_map_count_add(2, -1);
				direct_map_count_add(1, PTRS_PER_PTE);
			}
			directory_entry_set(va, static_cast<pgd_t>(pa_of(tbl)) | supported(0x063));
			__flush_tlb_all();
			used = true;
		}
	}
	// Somebody else has already replaced the entry. This is not an error, as the caller looks it
	// up again.
	if (!used)
		free_page(tbl);
	__flush_tlb_all();
	return 0;
}

// Repeats change_one_entry until all pages are done. On an error, the pages already changed stay
// changed.
int change_loop(page_attr_request* r, bool alias)
{
	unsigned long remaining = r->numpages;
	while (remaining) {
		r->numpages = (r->flags & CPA_ARRAY) ? 1 : remaining;
		int err;
		{
			preempt_guard attr_lock;
			err = change_one_entry(r, true);
		}
		if (err)
			return err;
		unsigned long va = request_address(*r);
		// The frames also have a direct-map address, which must get the same attributes. The
		// copied request carries the page count of this step, and passing false for alias ends the
		// recursion after one level.
		if (alias && r->pfn < max_low_pfn_mapped && !in_direct_map(va)) {
			page_attr_request a = *r;
			unsigned long dm = PAGE_OFFSET + (r->pfn << PAGE_SHIFT);
			a.vaddr = &dm;
			a.flags &= ~CPA_ARRAY;
			a.curpage = 0;
			err = change_loop(&a, false);
			// A change made only in the alias must still lead to a flush in change_range.
			r->flags |= a.flags & CPA_FLUSHTLB;
			if (err)
				return err;
		}
		// A step larger than the rest would make the unsigned counter wrap and the loop run on.
		BUG_ON(r->numpages > remaining);
		remaining -= r->numpages;
		if (r->flags & CPA_ARRAY)
			r->curpage++;
		else
			*r->vaddr += r->numpages << PAGE_SHIFT;
	}
	return 0;
}

// Common path of the attribute changes: it normalises the request, runs change_loop and then
// flushes no more than needed. With array false, *addr is moved forward, so callers pass the
// address of a copy.
int change_range(unsigned long* addr, unsigned long numpages, u32 set, u32 clear, bool force_split, bool array)
{
	if (set & _PAGE_PRESENT)
		set = pte_flags_supported(set);
	if (clear & _PAGE_PRESENT)
		clear = pte_flags_supported(clear);
	if (!set && !clear && !force_split)
		return 0;
	if (array) {
		for (unsigned long i = 0; i < numpages; i++)
			if (WARN_ON_ONCE(addr[i] & ~PAGE_MASK))
				addr[i] &= PAGE_MASK;
	} else if (WARN_ON_ONCE(*addr & ~PAGE_MASK)) {
		*addr &= PAGE_MASK;
	}
	// Kept for the cache flush, because change_loop moves *addr.
	unsigned long start = *addr;
	// This call and the next remove mappings that are no longer in use but could still show the
	// same frames with the old attributes.
	kmap_drop_unused_entries();
	vm_unmap_aliases();
	page_attr_request r = { addr, set, clear, numpages, array ? CPA_ARRAY : 0, 0, force_split, 0 };
	int err = change_loop(&r, set || clear);
	if (!(r.flags & CPA_FLUSHTLB))
		return err;
	// Only setting a cache bit calls for a cache flush. Going back to write-back merely clears
	// bits, and uncached pages leave no lines behind.
	bool cache = set & CACHE_ATTR_BITS;
	// After an error it is not known here how many pages were changed, so everything is flushed.
	if (err || !have_clflush()) {
		flush_everything(cache);
	} else if (array) {
		flush_everything(false);
		if (cache) {
			// Below 1024 pages, which is 4 MiB, the lines are flushed page by page; from there on,
			// writing back the whole cache is used instead.
			if (numpages < PTRS_PER_PTE)
				for (unsigned long i = 0; i < numpages; i++)
					flush_present_page(addr[i]);
			else if (boot_cpu_data.family >= 4)
				asm volatile("wbinvd" ::: "memory");
		}
	} else {
		flush_everything(false);
		if (cache)
			for (unsigned long i = 0; i < numpages; i++)
				flush_present_page(start + (i << PAGE_SHIFT));
	}
	return err;
}

int change_simple(unsigned long addr, int numpages, u32 set, u32 clear)
{
	if (numpages <= 0)
		return 0;
	return change_range(&addr, static_cast<unsigned long>(numpages), set, clear, false, false);
}

// Runs of addresses whose frames follow each other, as physical ranges.
template <typename Fn>
int for_each_frame_run(const unsigned long* addr, int count, Fn fn)
{
	int i = 0;
	while (i < count) {
		int j = i + 1;
		// Addresses 0xDD100000, 0xDD101000 and 0xDD105000 give two runs, 0x100000 to 0x102000 with
		// index 0 and 0x105000 to 0x106000 with index 2.
		while (j < count && pa_of(addr[j]) == pa_of(addr[j - 1]) + PAGE_SIZE)
			j++;
		u64 s = pa_of(addr[i]), e = pa_of(addr[j - 1]) + PAGE_SIZE;
		if (int err = fn(i, s, e))
			return err;
		i = j;
	}
	return 0;
}

} // namespace

// Returns the entry that maps the address and its level: 1 for a page table, 2 for the directory,
// 3 with null if the directory entry is empty. A level 1 entry can itself be zero, so callers test
// the value as well as the pointer.
pte_t* lookup_address(unsigned long address, unsigned* level)
{
	pgd_t* d = &kernel_page_dir[pgd_index(address)];
	if (!*d) {
		*level = 3;
		return nullptr;
	}
	if ((*d & _PAGE_PRESENT) && !(*d & _PAGE_PSE)) {
		*level = 1;
		auto* t = __va<pte_t>(*d & PAGE_MASK);
		return &t[pte_index(address)];
	}
	*level = 2;
	return d;
}

void direct_map_count_add(unsigned level, long pages)
{
	if (level < 1 || level > 2)
		return;
	// The addition is a read and a write, which an interrupt must not separate.
	irq_save_guard irqs;
	direct_pages_count[level - 1] += pages;
}

int page_attr_change_range(unsigned long* addr, unsigned long numpages, u32 set, u32 clear, bool force_split,
	bool array)
{
	return change_range(addr, numpages, set, clear, force_split, array);
}

int set_memory_ro(unsigned long addr, int numpages) { return change_simple(addr, numpages, 0, _PAGE_RW); }
int set_memory_rw(unsigned long addr, int numpages) { return change_simple(addr, numpages, _PAGE_RW, 0); }
// These two-level page tables have no execute permission bit, so there is nothing to change.
int set_memory_x(unsigned long, int) { return 0; }
int set_memory_nx(unsigned long, int) { return 0; }
// The _attr variants leave the type reservation alone. ioremap_core, for one, already holds it
// when it gets here through ioremap_set_cache_attr.
int set_memory_uc_attr(unsigned long addr, int numpages) { return change_simple(addr, numpages, _PAGE_PCD, 0); }
int set_memory_wc_attr(unsigned long addr, int numpages) { return change_simple(addr, numpages, _PAGE_PWT, 0); }
int set_memory_wb_attr(unsigned long addr, int numpages)
{
	return change_simple(addr, numpages, 0, _PAGE_PWT | _PAGE_PCD);
}

// The reservation made here lasts until set_memory_wb releases it, so the two calls must cover the
// same range.
int set_memory_uc(unsigned long addr, int numpages)
{
	u64 s = pa_of(addr & PAGE_MASK);
	if (memtype_reserve_range(s, s + (static_cast<u64>(numpages) << PAGE_SHIFT), MEMTYPE_UC_MINUS, nullptr))
		return -EINVAL;
	return set_memory_uc_attr(addr, numpages);
}

int set_memory_wc(unsigned long addr, int numpages)
{
	// No page-attribute table: write-combining is uncached-minus here.
	return set_memory_uc(addr, numpages);
}

int set_memory_wb(unsigned long addr, int numpages)
{
	u64 s = pa_of(addr & PAGE_MASK);
	(void)memtype_free_range(s, s + (static_cast<u64>(numpages) << PAGE_SHIFT));
	return set_memory_wb_attr(addr, numpages);
}

int set_memory_force_small(unsigned long addr, int numpages)
{
	if (numpages <= 0)
		return 0;
	// With both masks empty, change_range would return early if force_split were not set. Each
	// large page in the range is split and its flags stay as they were.
	return change_range(&addr, static_cast<unsigned long>(numpages), 0, 0, true, false);
}

// Only the present bit goes; the entry keeps its frame number and therefore does not look empty to
// change_one_entry.
int set_memory_unmapped(unsigned long addr, int numpages) { return change_simple(addr, numpages, 0, _PAGE_PRESENT); }

int set_memory_array_uc(unsigned long* addr, int count)
{
	int failed_at = -1;
	int err = for_each_frame_run(addr, count, [&](int i, u64 s, u64 e) {
		if (memtype_reserve_range(s, e, MEMTYPE_UC_MINUS, nullptr)) {
			// A failed run always begins at this index, so walking only the entries before it
			// yields exactly the runs that were reserved, and the rollback releases those.
			failed_at = i;
			return -EINVAL;
		}
		return 0;
	});
	if (err) {
		(void)for_each_frame_run(addr, failed_at, [](int, u64 s, u64 e) { return memtype_free_range(s, e); });
		return -EINVAL;
	}
	return count > 0 ? change_range(addr, static_cast<unsigned long>(count), _PAGE_PCD, 0, false, true) : 0;
}

int set_memory_array_wb(unsigned long* addr, int count)
{
	(void)for_each_frame_run(addr, count, [](int, u64 s, u64 e) { return memtype_free_range(s, e); });
	return count > 0 ? change_range(addr, static_cast<unsigned long>(count), 0, _PAGE_PWT | _PAGE_PCD, false, true)
		: 0;
}

namespace {
// The page must have a kernel address. The wrappers below treat the n pages as consecutive from
// there.
unsigned long page_va(page* p) { return reinterpret_cast<unsigned long>(page_address(p)); }
} // namespace

int set_pages_readonly(page* p, int n) { return set_memory_ro(page_va(p), n); }
int set_pages_writable(page* p, int n) { return set_memory_rw(page_va(p), n); }
int set_pages_x(page* p, int n) { return set_memory_x(page_va(p), n); }
int set_pages_nx(page* p, int n) { return set_memory_nx(page_va(p), n); }
int set_pages_uc(page* p, int n) { return set_memory_uc(page_va(p), n); }
int set_pages_wb(page* p, int n) { return set_memory_wb(page_va(p), n); }
