// Alternative instructions and text patching.  The boot pass runs with
// one processor, interrupts off for each write and machine checks held
// off, so no handler runs half-patched code.
#include <asm/alternative.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/extable.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/moduleparam.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>

// Replaces instructions in kernel and module text with versions picked by the boot processor's
// feature bits, and fills leftover space with no-op instructions. The boot pass and the module
// pass both assemble the new bytes in patch_record and write them in place through
// text_patch_at_boot. text_poke_write is a separate path that writes through a temporary mapping
// and reads the result back. The feature bits select both the records and the no-op table, so
// processor identification must be finished first. The two counters are raised by
// apply_alternatives alone.
unsigned alternatives_applied, alternatives_kept;

namespace {

bool debug_alternative;
int noreplace_smp;

int __init debug_alt(char*)
{
	debug_alternative = true;
	return 1;
}
__setup("debug-alternative", debug_alt);

int __init setup_noreplace_smp(char*)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

const u8 k8_1[] = { 0x90 }, k8_2[] = { 0x66, 0x90 }, k8_3[] = { 0x66, 0x66, 0x90 },
	k8_4[] = { 0x66, 0x66, 0x66, 0x90 }, k8_5[] = { 0x66, 0x66, 0x90, 0x66, 0x90 },
	k8_6[] = { 0x66, 0x66, 0x90, 0x66, 0x66, 0x90 }, k8_7[] = { 0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90 },
	k8_8[] = { 0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90 };
const u8 k7_1[] = { 0x90 }, k7_2[] = { 0x8b, 0xc0 }, k7_3[] = { 0x8d, 0x04, 0x20 },
	k7_4[] = { 0x8d, 0x44, 0x20, 0x00 }, k7_5[] = { 0x8d, 0x44, 0x20, 0x00, 0x90 },
	k7_6[] = { 0x8d, 0x80, 0, 0, 0, 0 }, k7_7[] = { 0x8d, 0x04, 0x05, 0, 0, 0, 0 },
	k7_8[] = { 0x8d, 0x04, 0x05, 0, 0, 0, 0, 0x90 };
const u8 p6_1[] = { 0x90 }, p6_2[] = { 0x66, 0x90 }, p6_3[] = { 0x0f, 0x1f, 0x00 },
	p6_4[] = { 0x0f, 0x1f, 0x40, 0 }, p6_5[] = { 0x0f, 0x1f, 0x44, 0, 0 },
	p6_6[] = { 0x66, 0x0f, 0x1f, 0x44, 0, 0 }, p6_7[] = { 0x0f, 0x1f, 0x80, 0, 0, 0, 0 },
	p6_8[] = { 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0 };
const u8 gen_1[] = { 0x90 }, gen_2[] = { 0x89, 0xf6 }, gen_3[] = { 0x8d, 0x76, 0x00 },
	gen_4[] = { 0x8d, 0x74, 0x26, 0x00 }, gen_5[] = { 0x90, 0x8d, 0x74, 0x26, 0x00 },
	gen_6[] = { 0x8d, 0xb6, 0, 0, 0, 0 }, gen_7[] = { 0x8d, 0xb4, 0x26, 0, 0, 0, 0 },
	gen_8[] = { 0x90, 0x8d, 0xb4, 0x26, 0, 0, 0, 0 };

// The index is the instruction length in bytes. Entry 0 is null and 8 is the last index, so
// ASM_NOP_MAX must not exceed 8.
const u8* const k8_nops[] = { nullptr, k8_1, k8_2, k8_3, k8_4, k8_5, k8_6, k8_7, k8_8 };
const u8* const k7_nops[] = { nullptr, k7_1, k7_2, k7_3, k7_4, k7_5, k7_6, k7_7, k7_8 };
const u8* const p6_nops[] = { nullptr, p6_1, p6_2, p6_3, p6_4, p6_5, p6_6, p6_7, p6_8 };
const u8* const generic_nops[] = { nullptr, gen_1, gen_2, gen_3, gen_4, gen_5, gen_6, gen_7, gen_8 };

inline void sync_core()
{
	// CPUID serialises the processor, so instructions fetched before a text write are not executed
	// after it; the returned values are dropped.
	u32 a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
}

// Checks one record: the fatal trap for a replacement longer than its
// place or a place beyond the work buffer.
bool record_applies(const alt_patch_record* a)
{
	// Both traps come before the feature test, so a malformed record stops the boot even on a
	// processor that lacks the feature.
	BUG_ON(a->replacementlen > a->instrlen);
	BUG_ON(a->instrlen > ALT_MAX_INSTRLEN);
	return cpu_has(&boot_cpu_data, a->cpuid);
}

// Builds the whole place in a buffer and writes it once: a 3-byte replacement for a 5-byte place
// becomes 3 bytes plus a 2-byte no-op. The bytes are copied unchanged, so a relative jump or call
// in a replacement must already be encoded for its destination.
void patch_record(const alt_patch_record* a, void* (*write)(void*, const void*, unsigned))
{
	u8 buf[ALT_MAX_INSTRLEN];
	memcpy(buf, reinterpret_cast<const void*>(a->replacement), a->replacementlen);
	add_nops(buf + a->replacementlen, a->instrlen - a->replacementlen);
	write(reinterpret_cast<void*>(a->instr), buf, a->instrlen);
}

} // namespace

const u8* const* nop_table_choose()
{
	// The first match wins, so a processor with the K8 or K7 bit gets that table even if it also
	// has NOPL.
	if (cpu_has(&boot_cpu_data, X86_FEATURE_K8))
		return k8_nops;
	if (cpu_has(&boot_cpu_data, X86_FEATURE_K7))
		return k7_nops;
	if (cpu_has(&boot_cpu_data, X86_FEATURE_NOPL))
		return p6_nops;
	return generic_nops;
}

void add_nops(void* buf, unsigned len)
{
	const u8* const* nops = nop_table_choose();
	u8* p = static_cast<u8*>(buf);
	while (len) {
		unsigned n = min_t(len, ASM_NOP_MAX);
		memcpy(p, nops[n], n);
		p += n;
		len -= n;
	}
}

void* text_patch_at_boot(void* addr, const void* bytes, unsigned len)
{
	{
		// Interrupts stay off until the processor is serialised, so no interrupt handler here
		// meets a partly written instruction.
		irq_save_guard g;
		memcpy(addr, bytes, len);
		sync_core();
	}
	return addr;
}

void apply_alternatives(alt_patch_record* start, alt_patch_record* end)
{
	if (debug_alternative)
		printk(KERN_DEBUG "%s: alt table %p -> %p\n", "apply_alternatives", start, end);
	for (alt_patch_record* a = start; a < end; a++) {
		if (!record_applies(a)) {
			alternatives_kept++;
			continue;
		}
		patch_record(a, text_patch_at_boot);
		alternatives_applied++;
	}
}

namespace {

bool within(const alt_text_range& r, u32 addr, unsigned len)
{
	auto start = reinterpret_cast<unsigned long>(r.start);
	// Comparing offsets avoids overflow in addr + len. For a range at 0x1000 of size 0x100,
	// address 0x10f0 with length 0x10 fits exactly and 0x11 is refused. A null start marks an
	// absent range.
	return r.start && addr >= start && addr - start <= r.size && len <= r.size - (addr - start);
}

bool within_any(const alt_text_range* ranges, unsigned n, u32 addr, unsigned len)
{
	for (unsigned i = 0; i < n; i++)
		if (within(ranges[i], addr, len))
			return true;
	return false;
}

} // namespace

int apply_module_alternatives(void* table, unsigned long size, const alt_text_range* ranges, unsigned nranges)
{
	auto* start = static_cast<alt_patch_record*>(table);
	auto* end = start + size / sizeof(alt_patch_record);
	// A module's records must patch its own text from its own text: a
	// damaged table is refused before anything is written.
	for (alt_patch_record* a = start; a < end; a++)
		if (a->replacementlen > a->instrlen || !within_any(ranges, nranges, a->instr, a->instrlen) ||
		    !within_any(ranges, nranges, a->replacement, a->replacementlen))
			return -ENOEXEC;
	// The second pass starts only after each record passed the first, so -ENOEXEC leaves the text
	// untouched.
	for (alt_patch_record* a = start; a < end; a++)
		if (cpu_has(&boot_cpu_data, a->cpuid))
			patch_record(a, text_patch_at_boot);
	return 0;
}

void* text_poke_write(void* addr, const void* bytes, unsigned len)
{
	auto a = reinterpret_cast<unsigned long>(addr);
	page* pages[2] = {};
	bool kernel_text = is_core_kernel_text(a);
	if (kernel_text) {
		pages[0] = virt_to_page(addr);
		WARN_ON(!page_test(pages[0], PAGE_RESERVED));
		pages[1] = virt_to_page(reinterpret_cast<void*>(a + PAGE_SIZE));
	} else {
		pages[0] = vmalloc_to_page(addr);
		pages[1] = vmalloc_to_page(reinterpret_cast<void*>(a + PAGE_SIZE));
	}
	BUG_ON(!pages[0]);
	// At most two pages are mapped: offset 0xffe with length 4 touches both.
	BUG_ON(((a & ~PAGE_MASK) + len) > 2 * PAGE_SIZE);
	unsigned count = pages[1] ? 2 : 1;
	void* map = vmap(pages, count, KVA_VMAP, PAGE_KERNEL);
	BUG_ON(!map);
	{
		irq_save_guard g;
		memcpy(static_cast<char*>(map) + (a & ~PAGE_MASK), bytes, len);
	}
	vunmap(map);
	sync_core();
	// Reads back through the normal address, which proves that the temporary mapping reached the
	// same memory.
	for (unsigned i = 0; i < len; i++)
		BUG_ON(static_cast<u8*>(addr)[i] != static_cast<const u8*>(bytes)[i]);
	return addr;
}

void __init alternatives_apply_at_boot()
{
	u32 cr4 = 0;
	bool mce = cpu_has(&boot_cpu_data, X86_FEATURE_MCE);
	if (mce) {
		cr4 = read_cr4();
		// Bit 6 of CR4 enables machine checks. It is cleared during patching and set again only if
		// it was set before.
		write_cr4(cr4 & ~0x40u);
	}
	apply_alternatives(__alt_instructions, __alt_instructions_end);
	if (mce && (cr4 & 0x40))
		write_cr4(cr4);
	printk(KERN_INFO "alternatives: %u applied, %u kept\n", alternatives_applied, alternatives_kept);
}
