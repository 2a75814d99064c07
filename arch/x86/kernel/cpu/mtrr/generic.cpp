// The Intel-compatible MTRR driver: variable and fixed range MSRs, the
// cache-disable protocol around every change, the boot-time reading and
// logging of the state, and the type lookup of a physical range.
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>

namespace {

// Reads and programs the MTRR MSRs and keeps a copy of them in mtrr_state. Register access goes
// through the mtrr_regs table, so the same logic can run against another register file. Changes
// are bracketed by mtrr_prepare_set and mtrr_finish_set, with interrupts held off by the caller
// around the pair. mtrr_state_read fills the copy at boot; afterwards generic_set keeps it in
// step, generic_apply writes it back, and mtrr_range_type_lookup answers from it without touching
// the registers.
constexpr u32 MSR_MTRRCAP = 0xFE, MSR_MTRRDEFTYPE = 0x2FF;
constexpr u32 MSR_FIX64K_00000 = 0x250, MSR_FIX16K_80000 = 0x258, MSR_FIX16K_A0000 = 0x259,
	MSR_FIX4K_C0000 = 0x268;
constexpr u32 MSR_K8_SYSCFG = 0xC0010010, MSR_K8_TOP_MEM2 = 0xC001001D;
constexpr u32 SYSCFG_FIX_DRAM_MOD_EN = 1u << 19, SYSCFG_MTRR_TOM2_EN = 1u << 21, SYSCFG_TOM2_FORCE_WB = 1u << 22;
constexpr u32 MTRR_VALID = 0x800;
constexpr unsigned FIXED_MSRS = 11;

// Base and mask MSRs alternate, so range 3 uses 0x206 for its base and 0x207 for its mask.
constexpr u32 var_base_msr(unsigned reg) { return 0x200 + 2 * reg; }
constexpr u32 var_mask_msr(unsigned reg) { return 0x201 + 2 * reg; }
constexpr u32 fixed_msr(unsigned i)
{
	return i == 0 ? MSR_FIX64K_00000 : i == 1 ? MSR_FIX16K_80000 : i == 2 ? MSR_FIX16K_A0000 : MSR_FIX4K_C0000 + (i - 3);
}
// Eleven MSRs of eight one-byte types make 88 fixed ranges; the last index must land on 0x26F.
static_assert(fixed_msr(10) == 0x26F && FIXED_MSRS * 8 == MTRR_NUM_FIXED_RANGES);

bool real_msr_read(u32 msr, u64* v) { return msr_read_safe(msr, v); }
bool real_msr_write(u32 msr, u64 v) { return msr_write_safe(msr, v); }

// Cyrix configuration registers: index through port 0x22, data at 0x23.
u8 real_cyrix_read(u8 reg)
{
	asm volatile("outb %0, $0x22" : : "a"(reg));
	u8 v;
	asm volatile("inb $0x23, %0" : "=a"(v));
	return v;
}
void real_cyrix_write(u8 reg, u8 v)
{
	asm volatile("outb %0, $0x22" : : "a"(reg));
	asm volatile("outb %0, $0x23" : : "a"(v));
}

// The final field marks this table as the real processor, which enables the CR0, CR4, cache and
// TLB steps.
const mtrr_register_file real_registers = { real_msr_read, real_msr_write, real_cyrix_read, real_cyrix_write, true };

bool mask_warned;

u32 lo32(u64 v) { return static_cast<u32>(v); }
u32 hi32(u64 v) { return static_cast<u32>(v >> 32); }

// A failed read counts as zero, so a range whose mask MSR cannot be read looks disabled.
u64 regs_read(u32 msr)
{
	u64 v = 0;
	if (!mtrr_regs->msr_read(msr, &v))
		v = 0;
	return v;
}

void flush_tlb_with_cr3()
{
	// Reloading CR3 drops only non-global translations, which is why mtrr_prepare_set clears PGE
	// before calling this.
	u32 cr3;
	asm volatile("movl %%cr3, %0; movl %0, %%cr3" : "=r"(cr3) : : "memory");
}

void generic_get(unsigned reg, unsigned long* base, unsigned long* size, u8* type)
{
	u64 mask = regs_read(var_mask_msr(reg));
	if (!(lo32(mask) & MTRR_VALID)) {
		*base = *size = 0;
		*type = 0;
		return;
	}
	u64 b = regs_read(var_base_msr(reg));
	// The bits above the address width read as zero in the mask; OR-ing them in makes the negation
	// below yield the size. With 36 address bits, a mask of F:C0000800 gives 0xFC0000, then
	// 0xFFFC0000, whose 32-bit negation is 0x40000 pages or 1 GiB.
	unsigned long or_mask = mtrr_active.size_or_mask;
	unsigned long page_mask = hi32(mask) << 20 | lo32(mask) >> 12;
	// Firmware written for a narrower address width leaves the mask's top
	// bits clear: every bit above the highest one set must be set.
	if (page_mask) {
		unsigned top = 31 - __builtin_clz(static_cast<u32>(page_mask));
		unsigned long upper = ~0ul << top;
		// With a mask of 0:C0000800 on a 36-bit processor, the top set page bit is 19 and bits
		// 20-23 are missing. Filling from bit 19 upward gives 0xFFFC0000, again 1 GiB, instead of
		// a far larger size.
		if (((page_mask | or_mask) & upper) != upper) {
			// The message appears once, however often the register is read, until
			// mtrr_generic_warning_reset clears the flag.
			if (!mask_warned) {
				mask_warned = true;
				printk(KERN_INFO "mtrr: your BIOS has set up an incorrect mask, fixing it up.\n");
			}
			page_mask |= upper;
		}
	}
	*size = -(or_mask | page_mask);
	*base = hi32(b) << 20 | lo32(b) >> 12;
	*type = static_cast<u8>(lo32(b) & 0xff);
}

void generic_set(unsigned reg, unsigned long base, unsigned long size, u8 type)
{
	irq_save_guard irqs;
	u32 cr4;
	u64 deftype;
	mtrr_prepare_set(&cr4, &deftype);
	// The saved copy is updated together with the register, because the type lookup and
	// generic_apply work from the copy.
	mtrr_var_range* vr = &mtrr_state.var_ranges[reg];
	if (!size) {
		// Clearing the mask also clears its valid bit, which is enough to disable the range.
		mtrr_msr_write_checked(var_mask_msr(reg), 0, 0);
		*vr = {};
	} else {
		// The AND mask keeps only the address bits that belong in the high word. With 36 bits,
		// base page 0x100000 (4 GiB) gives a high word of 1 and a low word holding just the type,
		// while a size of 0x40000 pages gives the mask F:C0000800.
		unsigned long and_mask = mtrr_active.size_and_mask;
		vr->base_lo = static_cast<u32>(base << 12 | type);
		vr->base_hi = static_cast<u32>((base & and_mask) >> 20);
		vr->mask_lo = static_cast<u32>((-size << 12) | MTRR_VALID);
		vr->mask_hi = static_cast<u32>((-size & and_mask) >> 20);
		mtrr_msr_write_checked(var_base_msr(reg), vr->base_lo, vr->base_hi);
		mtrr_msr_write_checked(var_mask_msr(reg), vr->mask_lo, vr->mask_hi);
	}
	mtrr_finish_set(cr4, deftype);
}

// Writes the saved state where the registers differ from it.
void generic_apply()
{
	irq_save_guard irqs;
	u32 cr4;
	u64 deftype;
	mtrr_prepare_set(&cr4, &deftype);
	if (mtrr_state.have_fixed)
		for (unsigned i = 0; i < FIXED_MSRS; i++) {
			// Eight types are packed lowest address first, matching the unpacking in
			// mtrr_state_read.
			u64 want = 0;
			for (unsigned b = 0; b < 8; b++)
				want |= static_cast<u64>(mtrr_state.fixed_ranges[i * 8 + b]) << (8 * b);
			if (regs_read(fixed_msr(i)) != want)
				mtrr_msr_write_checked(fixed_msr(i), lo32(want), hi32(want));
		}
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		const mtrr_var_range& vr = mtrr_state.var_ranges[r];
		u64 b = regs_read(var_base_msr(r)), m = regs_read(var_mask_msr(r));
		if (lo32(b) != vr.base_lo || hi32(b) != vr.base_hi)
			mtrr_msr_write_checked(var_base_msr(r), vr.base_lo, vr.base_hi);
		if (lo32(m) != vr.mask_lo || hi32(m) != vr.mask_hi)
			mtrr_msr_write_checked(var_mask_msr(r), vr.mask_lo, vr.mask_hi);
	}
	// The enable bits were cleared in the register by mtrr_prepare_set, so the saved ones are
	// merged into the old value and take effect in mtrr_finish_set. Default type 6 with both
	// enables set gives 0xC06 in the replaced bits.
	u32 want_def = (lo32(deftype) & ~0xcffu) | mtrr_state.def_type | static_cast<u32>(mtrr_state.enabled) << 10;
	if (want_def != lo32(deftype))
		deftype = static_cast<u64>(hi32(deftype)) << 32 | want_def;
	mtrr_finish_set(cr4, deftype);
}

int generic_free(unsigned long, unsigned long, int replace)
{
	unsigned n = mtrr_active.num_var_ranges;
	// A negative value means there is no single range to replace, so the search for an unused
	// register follows.
	if (replace >= 0 && static_cast<unsigned>(replace) < n)
		return replace;
	for (unsigned r = 0; r < n; r++) {
		unsigned long b, s;
		u8 t;
		mtrr_active.ops->get_range(r, &b, &s, &t);
		if (!s)
			return static_cast<int>(r);
	}
	return -ENOSPC;
}

int generic_validate(unsigned long base, unsigned long size, unsigned type)
{
	const x86_cpu_info* c = &boot_cpu_data;
	if (c->vendor == VENDOR_INTEL && c->family == 6 && c->model == 1 && c->stepping <= 7) {
		// Bases are in pages, so 4 MiB alignment means the low ten bits are clear.
		if (base & ((1ul << (22 - 12)) - 1)) {
			printk(KERN_WARNING "mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (!(base + size < 0x70000 || base > 0x7003F) &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			printk(KERN_WARNING "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	// A power-of-two size aligned on its size: shifting base and last page
	// together must meet.
	unsigned long lbase = base, last = base + size - 1;
	// Base 0x100 with size 0x100 ends at 0x1FF, and both shift down to 1, so it passes. Size 0x200
	// ends at 0x2FF, which shifts to 2 against 1 and is refused. A zero size at base 0 gets
	// through the loop, so mtrr_add_range_pages tests for zero itself.
	while (!(lbase & 1) && (last & 1)) {
		lbase >>= 1;
		last >>= 1;
	}
	if (lbase != last) {
		printk(KERN_WARNING "mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

// Bit 10 of the capability MSR reports write-combining support.
int generic_wc() { return (regs_read(MSR_MTRRCAP) & (1u << 10)) ? 1 : 0; }

void state_print()
{
	printk(KERN_INFO "MTRR default type: %s\n", mtrr_type_name(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		printk(KERN_INFO "MTRR fixed ranges %sabled:\n", (mtrr_state.enabled & 1) ? "en" : "dis");
		// Runs of equal type, in page numbers of 4 KiB.
		auto granule_start = [](unsigned i) -> unsigned {
			if (i < 8)
				return i * 0x10;              // 64 KiB units from 0
			if (i < 24)
				return 0x80 + (i - 8) * 4;    // 16 KiB units from 0x80000
			return 0xC0 + (i - 24);         // 4 KiB units from 0xC0000
		};
		unsigned start = 0;
		// The loop runs one step past the last entry so that the final run is printed too; the
		// short-circuit keeps the array from being read there.
		for (unsigned i = 1; i <= MTRR_NUM_FIXED_RANGES; i++)
			if (i == MTRR_NUM_FIXED_RANGES || mtrr_state.fixed_ranges[i] != mtrr_state.fixed_ranges[start]) {
				unsigned end = i == MTRR_NUM_FIXED_RANGES ? 0x100 : granule_start(i);
				printk(KERN_INFO "MTRR %05X-%05X %s\n", granule_start(start) << 12, (end << 12) - 1,
					mtrr_type_name(mtrr_state.fixed_ranges[start]));
				start = i;
			}
	}
	printk(KERN_INFO "MTRR variable ranges %sabled:\n", (mtrr_state.enabled & 2) ? "en" : "dis");
	int high_width = 0;
	if (mtrr_active.size_or_mask) {
		unsigned long bits = ~mtrr_active.size_or_mask & ~0xFFFFFul;
		// Number of hex digits for the address bits above 32: a 36-bit width leaves 0xF00000, four
		// bits, hence one digit.
		high_width = bits ? (32 - __builtin_clz(static_cast<u32>(bits)) - 20 + 3) / 4 : 0;
	}
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		const mtrr_var_range& vr = mtrr_state.var_ranges[r];
		if (vr.mask_lo & MTRR_VALID)
			printk(KERN_INFO "MTRR %u base %0*X%05X000 mask %0*X%05X000 %s\n", r, high_width, vr.base_hi,
				vr.base_lo >> 12, high_width, vr.mask_hi, vr.mask_lo >> 12,
				mtrr_type_name(vr.base_lo & 0xff));
		else
			printk(KERN_INFO "MTRR %u disabled\n", r);
	}
	if (mtrr_state.tom2)
		printk(KERN_INFO "TOM2: %016llx aka %lldM\n", mtrr_state.tom2,
			static_cast<long long>(mtrr_state.tom2 >> 20));
}

} // namespace

const mtrr_register_file* mtrr_regs = &real_registers;
mtrr_saved_state mtrr_state;
bool mtrr_show;

void mtrr_generic_warning_reset() { mask_warned = false; }

void mtrr_msr_write_checked(u32 msr, u32 lo, u32 hi)
{
	// A failed write is logged and the sequence carries on, so mtrr_finish_set still gets to turn
	// the caches back on.
	if (!mtrr_regs->msr_write(msr, static_cast<u64>(hi) << 32 | lo))
		printk(KERN_ERR "MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", 0u, msr, lo, hi);
}

// Caches to no-fill and flushed, global pages off, the TLB flushed and
// the MTRRs disabled while the registers change.
void mtrr_prepare_set(u32* saved_cr4, u64* saved_deftype)
{
	// The order matters: caching stops before the flush so no lines are refilled, and stale
	// translations go before the MTRRs are switched off. Callers keep interrupts off until
	// mtrr_finish_set, since the processor runs uncached in between.
	bool real = mtrr_regs->touches_processor;
	if (real) {
		write_cr0(read_cr0() | X86_CR0_CD);
		asm volatile("wbinvd" ::: "memory");
		*saved_cr4 = cpu_has(&boot_cpu_data, X86_FEATURE_PGE) ? read_cr4() : 0;
		if (*saved_cr4 & X86_CR4_PGE)
			write_cr4(*saved_cr4 & ~X86_CR4_PGE);
		flush_tlb_with_cr3();
	} else {
		*saved_cr4 = 0;
	}
	*saved_deftype = regs_read(MSR_MTRRDEFTYPE);
	// Clears the default type and both enable bits, so memory is treated as uncachable until the
	// value is restored.
	mtrr_msr_write_checked(MSR_MTRRDEFTYPE, lo32(*saved_deftype) & ~0xcffu, hi32(*saved_deftype));
}

void mtrr_finish_set(u32 saved_cr4, u64 saved_deftype)
{
	bool real = mtrr_regs->touches_processor;
	if (real) {
		asm volatile("wbinvd" ::: "memory");
		flush_tlb_with_cr3();
	}
	// The MTRRs come back on while caching is still disabled, so no line is filled under the
	// temporary uncachable default.
	mtrr_msr_write_checked(MSR_MTRRDEFTYPE, lo32(saved_deftype), hi32(saved_deftype));
	if (real) {
		write_cr0(read_cr0() & ~X86_CR0_CD);
		if (saved_cr4 & X86_CR4_PGE)
			write_cr4(saved_cr4);
	}
}

const mtrr_vendor_ops mtrr_generic_ops = {
	.vendor = VENDOR_INTEL,
	.use_intel_if = true,
	.set_range = generic_set,
	.apply_all = generic_apply,
	.get_range = generic_get,
	.free_range_find = generic_free,
	.add_validate = generic_validate,
	.wc_supported = generic_wc,
};

void mtrr_state_read()
{
	const x86_cpu_info* c = &boot_cpu_data;
	u64 cap = regs_read(MSR_MTRRCAP);
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		// The count of ranges must already be in mtrr_active, which is why mtrr_boot_setup
		// publishes its configuration before calling here.
		u64 b = regs_read(var_base_msr(r)), m = regs_read(var_mask_msr(r));
		mtrr_state.var_ranges[r] = { lo32(b), hi32(b), lo32(m), hi32(m) };
	}
	mtrr_state.have_fixed = cap & (1u << 8);
	if (mtrr_state.have_fixed) {
		if (c->vendor == VENDOR_AMD && (c->family == 15 || c->family == 16)) {
			// This bit is cleared before the fixed ranges are read below, so their values are
			// taken with it off.
			u64 syscfg = regs_read(MSR_K8_SYSCFG);
			if (syscfg & SYSCFG_FIX_DRAM_MOD_EN) {
				printk(KERN_ERR "[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n", 0u);
				syscfg &= ~static_cast<u64>(SYSCFG_FIX_DRAM_MOD_EN);
				(void)mtrr_regs->msr_write(MSR_K8_SYSCFG, syscfg);
			}
		}
		for (unsigned i = 0; i < FIXED_MSRS; i++) {
			u64 v = regs_read(fixed_msr(i));
			for (unsigned b = 0; b < 8; b++)
				mtrr_state.fixed_ranges[i * 8 + b] = static_cast<u8>(v >> (8 * b));
		}
	}
	u64 def = regs_read(MSR_MTRRDEFTYPE);
	mtrr_state.def_type = static_cast<u8>(def & 0xff);
	// Bit 0 of the result enables the fixed ranges and bit 1 the MTRRs as a whole.
	mtrr_state.enabled = static_cast<u8>((def >> 10) & 3);
	mtrr_state.tom2 = 0;
	if (c->vendor == VENDOR_AMD && c->family >= 15 && c->family <= 17) {
		u64 syscfg = regs_read(MSR_K8_SYSCFG);
		// Memory above 4 GiB counts as write-back up to TOM2 only when both bits are set;
		// otherwise tom2 stays 0 and the lookup ignores it.
		if ((syscfg & (SYSCFG_MTRR_TOM2_EN | SYSCFG_TOM2_FORCE_WB)) == (SYSCFG_MTRR_TOM2_EN | SYSCFG_TOM2_FORCE_WB))
			mtrr_state.tom2 = regs_read(MSR_K8_TOP_MEM2) & 0xffffff800000ull;
	}
	if (mtrr_show)
		state_print();
	// The processor state is rewritten unchanged, as every later change is.
	irq_save_guard irqs;
	u32 cr4;
	u64 deftype;
	mtrr_prepare_set(&cr4, &deftype);
	mtrr_finish_set(cr4, deftype);
}

int mtrr_amd_tom2_default_wb() { return mtrr_state.tom2 != 0; }

u8 mtrr_range_type_lookup(u64 start, u64 end)
{
	if (!(mtrr_state.enabled & 2))
		return MTRR_TYPE_INVALID;
	// The caller passes an exclusive end; the matches below need the last byte.
	end -= 1;
	// Below 1 MiB the fixed ranges take precedence over the variable ones, and the granule holding
	// the start decides. Address 0xA0000 gives index 8 + 8 = 16, the first entry of the third MSR.
	if (mtrr_state.have_fixed && (mtrr_state.enabled & 1) && start < 0x100000) {
		unsigned idx;
		if (start < 0x80000)
			idx = static_cast<unsigned>(start >> 16);
		else if (start < 0xC0000)
			idx = 8 + static_cast<unsigned>((start - 0x80000) >> 14);
		else
			idx = 24 + static_cast<unsigned>((start - 0xC0000) >> 12);
		return mtrr_state.fixed_ranges[idx];
	}
	int prev = -1;
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		const mtrr_var_range& vr = mtrr_state.var_ranges[r];
		if (!(vr.mask_lo & MTRR_VALID))
			continue;
		u64 base = (static_cast<u64>(vr.base_hi) << 32 | vr.base_lo) & ~0xfffull;
		u64 mask = (static_cast<u64>(vr.mask_hi) << 32 | vr.mask_lo) & ~0xfffull;
		// The register's own width: bits above the processor's are clear
		// in the mask, so compare only within it.
		bool smatch = (start & mask) == (base & mask);
		bool ematch = (end & mask) == (base & mask);
		// One end inside and the other outside means no single type holds, so the walk stops with
		// a distinct value.
		if (smatch != ematch)
			return MTRR_TYPE_STRADDLE;
		if (!smatch)
			continue;
		u8 t = static_cast<u8>(vr.base_lo & 0xff);
		// Overlapping ranges combine pairwise: equal types stay, uncachable wins, write-back with
		// write-through becomes write-through, and other mixtures fall back to uncachable.
		if (prev < 0 || prev == t) {
			prev = t;
			continue;
		}
		if (prev == MTRR_TYPE_UNCACHABLE || t == MTRR_TYPE_UNCACHABLE) {
			prev = MTRR_TYPE_UNCACHABLE;
			continue;
		}
		if ((prev == MTRR_TYPE_WRBACK && t == MTRR_TYPE_WRTHROUGH) ||
		    (prev == MTRR_TYPE_WRTHROUGH && t == MTRR_TYPE_WRBACK)) {
			prev = MTRR_TYPE_WRTHROUGH;
			continue;
		}
		prev = MTRR_TYPE_UNCACHABLE;
	}
	// This comes ahead of the variable range result, so a range wholly between 4 GiB and TOM2 is
	// write-back whatever the loop found, short of a straddle.
	if (mtrr_state.tom2 && start >= (1ull << 32) && end < mtrr_state.tom2)
		return MTRR_TYPE_WRBACK;
	return prev >= 0 ? static_cast<u8>(prev) : mtrr_state.def_type;
}

static int __init mtrr_show_setup(char*)
{
	mtrr_show = true;
	return 0;
}
early_param("mtrr.show", mtrr_show_setup);
