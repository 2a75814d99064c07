// Page attributes on the live page tables: splitting a 4 MiB direct-map
// page (and the counters /proc/meminfo shows), keeping an entirely changed
// one large, a read-only page refusing a write, the vmalloc alias rule,
// the read-only data rule, the warnings for unaligned and unmapped
// addresses, the array forms, and the /dev/mem cache-type policy.
#include <asm/io.h>
#include <asm/mm_init.h>
#include <asm/pageattr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <zuvex/errno.h>
#include <zuvex/extable.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#include "log_capture.h"

namespace {

// A store that reports a fault instead of oopsing.
bool write_faults(unsigned long va)
{
	int faulted = 0;
	asm volatile("1:	movl $0x5a5a5a5a, (%1)\n"
		     "2:\n"
		     ".section .fixup, \"ax\"\n"
		     "3:	movl $1, %0\n"
		     "	jmp 2b\n"
		     ".previous\n"
		     ZUVEX_ASM_EXTABLE(1b, 3b)
		     : "+r"(faulted) : "r"(va) : "memory");
	return faulted;
}

pte_t entry_of(unsigned long va, unsigned* level)
{
	pte_t* e = lookup_address(va, level);
	return e ? *e : 0;
}

// A naturally aligned 4 MiB block of free low memory, mapped by one large
// direct-map entry (null when the guest cannot give one).
class large_block {
public:
	large_block() : va_(__get_free_pages(GFP_KERNEL, 10)) {}
	~large_block()
	{
		if (va_)
			free_pages(va_, 10);
	}
	large_block(const large_block&) = delete;
	large_block& operator=(const large_block&) = delete;
	unsigned long va() const { return va_; }

private:
	unsigned long va_;
};

void covering_a_whole_large_page_keeps_it_large(ktest_ctx* t)
{
	large_block b;
	KT_ASSERT(t, b.va());
	unsigned level;
	pte_t before = entry_of(b.va(), &level);
	if (level != 2 || !(before & _PAGE_PSE)) {
		ktest_fail(t, __FILE__, __LINE__, "block %lx is not mapped by a 4 MiB entry", b.va());
		return;
	}
	unsigned long small = direct_pages_count[0], large = direct_pages_count[1];
	KT_ASSERT_EQ(t, set_memory_uc(b.va(), 1024), 0);
	pte_t now = entry_of(b.va(), &level);
	KT_EXPECT_EQ(t, level, 2u);
	KT_EXPECT_EQ(t, now, before | _PAGE_PCD);
	KT_ASSERT_EQ(t, set_memory_wb(b.va(), 1024), 0);
	KT_EXPECT_EQ(t, entry_of(b.va(), &level), before);
	KT_EXPECT(t, direct_pages_count[0] == small && direct_pages_count[1] == large);
	// No-execute does not exist: nothing to change.
	KT_EXPECT_EQ(t, set_memory_nx(b.va(), 1024), 0);
	KT_EXPECT_EQ(t, set_memory_x(b.va(), 1024), 0);
	KT_EXPECT_EQ(t, entry_of(b.va(), &level), before);
}

void read_only_page_splits_its_large_page(ktest_ctx* t)
{
	large_block b;
	KT_ASSERT(t, b.va());
	unsigned level;
	pte_t big = entry_of(b.va(), &level);
	KT_ASSERT(t, level == 2 && (big & _PAGE_PSE));
	unsigned long small = direct_pages_count[0], large = direct_pages_count[1];
	unsigned long page = b.va() + 5 * PAGE_SIZE;
	KT_EXPECT(t, !write_faults(page));
	KT_ASSERT_EQ(t, set_memory_ro(page, 1), 0);
	// One 4 MiB entry became 1024 small ones: DirectMap4M loses 4096 kB,
	// DirectMap4k gains as much.
	KT_EXPECT_EQ(t, direct_pages_count[1], large - 1);
	KT_EXPECT_EQ(t, direct_pages_count[0], small + 1024);
	pte_t e = entry_of(page, &level);
	KT_EXPECT_EQ(t, level, 1u);
	KT_EXPECT_EQ(t, e, ((__pa(reinterpret_cast<void*>(page))) | ((big & 0xfff & ~_PAGE_PSE) & ~_PAGE_RW)));
	KT_EXPECT(t, write_faults(page));
	// Its neighbours keep their attributes.
	KT_EXPECT(t, !write_faults(page + PAGE_SIZE));
	KT_EXPECT(t, entry_of(page - PAGE_SIZE, &level) & _PAGE_RW);
	KT_ASSERT_EQ(t, set_memory_rw(page, 1), 0);
	KT_EXPECT(t, !write_faults(page));
	// A table stays a table.
	KT_EXPECT_EQ(t, direct_pages_count[1], large - 1);
}

void read_only_data_never_becomes_writable(ktest_ctx* t)
{
	unsigned long va = (reinterpret_cast<unsigned long>(_etext) + PAGE_SIZE - 1) & PAGE_MASK;
	KT_ASSERT(t, va < reinterpret_cast<unsigned long>(_sdata));
	unsigned level;
	pte_t before = entry_of(va, &level);
	// (A large page over it, as in the bigger debug image, is split: the
	// rule gives its pages different bits.)
	KT_ASSERT_EQ(t, set_memory_rw(va, 1), 0);
	pte_t after = entry_of(va, &level);
	KT_EXPECT_EQ(t, level, 1u);
	KT_EXPECT_EQ(t, after & PAGE_MASK, __pa(reinterpret_cast<void*>(va)));
	KT_EXPECT_EQ(t, after & (0xfff & ~_PAGE_PSE), before & (0xfff & ~_PAGE_PSE & ~_PAGE_RW));
	KT_EXPECT(t, write_faults(va));
	// The first writable page is not affected by the rule.
	unsigned long data = reinterpret_cast<unsigned long>(_sdata);
	KT_EXPECT(t, entry_of(data, &level) & _PAGE_RW);
}

void vmalloc_change_repeats_on_the_direct_map_alias(ktest_ctx* t)
{
	void* v = vmalloc(2 * PAGE_SIZE);
	KT_ASSERT(t, v);
	unsigned long va = reinterpret_cast<unsigned long>(v);
	unsigned long pfn = vmalloc_to_pfn(v);
	KT_ASSERT(t, pfn < max_low_pfn_mapped);
	unsigned long alias = PAGE_OFFSET + (pfn << PAGE_SHIFT);
	KT_EXPECT_EQ(t, set_memory_uc(va, 1), 0);
	unsigned level;
	KT_EXPECT(t, entry_of(va, &level) & _PAGE_PCD);
	KT_EXPECT(t, entry_of(alias, &level) & _PAGE_PCD);
	KT_EXPECT_EQ(t, set_memory_wb(va, 1), 0);
	KT_EXPECT(t, !(entry_of(va, &level) & (_PAGE_PCD | _PAGE_PWT)));
	KT_EXPECT(t, !(entry_of(alias, &level) & (_PAGE_PCD | _PAGE_PWT)));
	// The page after the area is its guard: no entry, a warning and -EFAULT.
	{
		report_state_guard reports;
		log_capture log;
		KT_EXPECT_EQ(t, set_memory_ro(va + 2 * PAGE_SIZE, 1), -EFAULT);
		KT_EXPECT(t, strstr(log.text(), "CPA: called for zero pte. vaddr = "));
	}
	vfree(v);
}

void unaligned_start_is_rounded_down_with_one_warning(ktest_ctx* t)
{
	unsigned long a = __get_free_page(GFP_KERNEL);
	KT_ASSERT(t, a);
	report_state_guard reports;
	{
		log_capture log;
		KT_EXPECT_EQ(t, set_memory_ro(a + 5, 1), 0);
		KT_EXPECT(t, strstr(log.text(), "arch/x86/mm/pageattr"));
	}
	KT_EXPECT(t, write_faults(a));
	{
		log_capture log;
		KT_EXPECT_EQ(t, set_memory_rw(a + 5, 1), 0);
		KT_EXPECT(t, !strstr(log.text(), "arch/x86/mm/pageattr"));
	}
	KT_EXPECT(t, !write_faults(a));
	free_page(a);
}

void array_forms_change_every_page(ktest_ctx* t)
{
	unsigned long pages[3];
	for (unsigned long& p : pages) {
		p = __get_free_page(GFP_KERNEL);
		KT_ASSERT(t, p);
	}
	KT_EXPECT_EQ(t, set_memory_array_uc(pages, 3), 0);
	unsigned level;
	for (unsigned long p : pages)
		KT_EXPECT(t, entry_of(p, &level) & _PAGE_PCD);
	KT_EXPECT_EQ(t, set_memory_array_wb(pages, 3), 0);
	for (unsigned long p : pages) {
		KT_EXPECT(t, !(entry_of(p, &level) & (_PAGE_PCD | _PAGE_PWT)));
		free_page(p);
	}
}

void memory_types_are_granted_as_asked(ktest_ctx* t)
{
	unsigned long got = 99;
	KT_EXPECT_EQ(t, memtype_reserve_range(0x100000, 0x200000, MEMTYPE_UC_MINUS, &got), 0);
	KT_EXPECT_EQ(t, got, MEMTYPE_UC_MINUS);
	KT_EXPECT_EQ(t, memtype_reserve_range(0x100000, 0x200000, MEMTYPE_ANY, &got), 0);
	KT_EXPECT_EQ(t, got, MEMTYPE_WB);
	KT_EXPECT_EQ(t, memtype_free_range(0x300000, 0x400000), 0);
	KT_EXPECT_STREQ(t, memtype_name(0x18), "uncached");
	KT_EXPECT_STREQ(t, memtype_name(0x4), "broken");
	KT_EXPECT_EQ(t, pgprot_writecombine(PAGE_KERNEL), PAGE_KERNEL | 0x10u);
	x86_cpu_info saved = boot_cpu_data;
	boot_cpu_data.family = 3;
	KT_EXPECT_EQ(t, pgprot_writecombine(PAGE_KERNEL), PAGE_KERNEL);
	boot_cpu_data = saved;
}

// /dev/mem over RAM: write-back without O_SYNC (the direct map untouched),
// uncached-minus with it (the direct-map alias follows); without any
// range registers, memory above low memory is uncached.
void dev_mem_cache_types_follow_the_open_flags(ktest_ctx* t)
{
	unsigned long a = __get_free_page(GFP_KERNEL);
	KT_ASSERT(t, a);
	unsigned long pfn = __pa(reinterpret_cast<void*>(a)) >> PAGE_SHIFT;
	file f = {};
	u32 prot = PAGE_KERNEL | _PAGE_PCD;
	KT_EXPECT_EQ(t, devmem_access_allowed(&f, pfn, PAGE_SIZE, &prot), 1);
	KT_EXPECT_EQ(t, prot & MEMTYPE_MASK, MEMTYPE_WB);
	unsigned level;
	KT_EXPECT(t, !(entry_of(a, &level) & MEMTYPE_MASK));
	f.f_flags = O_SYNC;
	prot = PAGE_KERNEL;
	KT_EXPECT_EQ(t, devmem_access_allowed(&f, pfn, PAGE_SIZE, &prot), 1);
	KT_EXPECT_EQ(t, prot & MEMTYPE_MASK, MEMTYPE_UC_MINUS);
	KT_EXPECT_EQ(t, entry_of(a, &level) & MEMTYPE_MASK, MEMTYPE_UC_MINUS);
	f.f_flags = 0;
	KT_EXPECT_EQ(t, devmem_access_allowed(&f, pfn, PAGE_SIZE, &prot), 1);
	KT_EXPECT(t, !(entry_of(a, &level) & MEMTYPE_MASK));
	x86_cpu_info saved = boot_cpu_data;
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_MTRR);
	prot = PAGE_KERNEL;
	unsigned long above = __pa(high_memory) >> PAGE_SHIFT;
	KT_EXPECT_EQ(t, devmem_access_allowed(&f, above + 16, PAGE_SIZE, &prot), 1);
	KT_EXPECT_EQ(t, prot & MEMTYPE_MASK, MEMTYPE_UC);
	boot_cpu_data = saved;
	free_page(a);
}

// I/O remappings: the ISA window through the linear map, RAM in use
// refused, a device window mapped uncached-minus (write-combining too,
// without a page-attribute table) and unmapped again, a bad unmap named.
void io_remappings_follow_their_rules(ktest_ctx* t)
{
	void* isa = ioremap_nocache(0xB8000, PAGE_SIZE);
	KT_EXPECT_EQ(t, isa, __va<void>(0xB8000));
	iounmap(isa);
	KT_EXPECT_EQ(t, *static_cast<volatile u8*>(isa), *__va<volatile u8>(0xB8000));

	unsigned long a = __get_free_page(GFP_KERNEL);
	KT_ASSERT(t, a);
	KT_EXPECT(t, ioremap_nocache(__pa(reinterpret_cast<void*>(a)) + 16, 64) == nullptr);
	free_page(a);

	// QEMU's VGA frame buffer window.
	for (int wc = 0; wc < 2; wc++) {
		void* v = wc ? ioremap_wc(0xfd000000, 2 * PAGE_SIZE) : ioremap_nocache(0xfd000010, 2 * PAGE_SIZE);
		KT_ASSERT(t, v);
		unsigned long va = reinterpret_cast<unsigned long>(v);
		KT_EXPECT_EQ(t, va & ~PAGE_MASK, wc ? 0ul : 0x10ul);
		unsigned level;
		pte_t e = entry_of(va, &level);
		KT_EXPECT_EQ(t, level, 1u);
		KT_EXPECT_EQ(t, e & PAGE_MASK, 0xfd000000u);
		KT_EXPECT_EQ(t, e & MEMTYPE_MASK, MEMTYPE_UC_MINUS);
		if (wc)
			KT_EXPECT_EQ(t, entry_of(va + 2 * PAGE_SIZE, &level) & _PAGE_PRESENT, 0u);   // the guard page
		iounmap(v);
		// Unmapping is lazy: the purge takes the entries away.
		vm_unmap_aliases();
		KT_EXPECT_EQ(t, entry_of(va, &level) & _PAGE_PRESENT, 0u);
	}
	{
		log_capture log;
		iounmap(reinterpret_cast<void*>(vmalloc_end() - 16 * PAGE_SIZE));
		KT_EXPECT(t, strstr(log.text(), "iounmap: bad address "));
	}
	KT_EXPECT_EQ(t, pfn_is_ram(0), 0);
	KT_EXPECT_EQ(t, pfn_is_ram(0xA0), 0);
	KT_EXPECT_EQ(t, pfn_is_ram(0xFF), 0);
	KT_EXPECT_EQ(t, pfn_is_ram(0x100), 1);
	KT_EXPECT_EQ(t, pfn_is_ram(0xfd000), 0);
	KT_EXPECT(t, __virt_addr_valid(PAGE_OFFSET + 0x100000));
	KT_EXPECT(t, !__virt_addr_valid(0x400000));
}

} // namespace

KTEST_SUITE(pageattr, KTEST_CASE(covering_a_whole_large_page_keeps_it_large),
	KTEST_CASE(read_only_page_splits_its_large_page), KTEST_CASE(read_only_data_never_becomes_writable),
	KTEST_CASE(vmalloc_change_repeats_on_the_direct_map_alias),
	KTEST_CASE(unaligned_start_is_rounded_down_with_one_warning), KTEST_CASE(array_forms_change_every_page),
	KTEST_CASE(memory_types_are_granted_as_asked), KTEST_CASE(dev_mem_cache_types_follow_the_open_flags),
	KTEST_CASE(io_remappings_follow_their_rules));
