// Cyrix address-range registers: ARR0-ARR6 cover 4 KiB to 32 MiB, ARR7
// (whose size field counts 256 KiB units) the larger ranges.  The
// registers sit behind the configuration-register ports, mapped in by
// CCR3's high nibble for the length of a change.
#include <asm/irqflags.h>
#include <asm/mtrr.h>
#include <asm/processor.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>

namespace {

// Drives eight address-range registers through indexed configuration-register accesses and offers
// them to the MTRR core as a driver table. Reads and changes both run inside an arr_window, whose
// constructor and destructor bracket the access. Settings made through arr_set are also kept in a
// saved copy, from which arr_apply can write the whole set again, along with control registers
// captured once before the first change. Bases and sizes are counted in 4 KiB pages.
constexpr u8 CX86_CCR0 = 0xC0, CX86_CCR3 = 0xC3, CX86_CCR4 = 0xEC, CX86_ARR_BASE = 0xC4, CX86_RCR_BASE = 0xDC;
constexpr unsigned NUM_ARRS = 8, ARR7 = 7;
constexpr unsigned long ARR7_MIN_PAGES = 64, SMALL_ARR_MAX_PAGES = 8192;
// Region control bits.
constexpr u8 RCR_RCD = 0x01, RCR_RCE = 0x02, RCR_WG = 0x10, RCR_WT = 0x20;

struct arr_range {
	unsigned long base, size;
	u8 type;
};
arr_range saved[NUM_ARRS];
u8 saved_ccr[7];
bool ccr_saved;

u8 arr_index(unsigned reg) { return static_cast<u8>(CX86_ARR_BASE + 3 * reg); }

// Interrupts off, caches no-fill and the extended registers mapped in
// while the ARRs change.
class arr_window {
public:
	arr_window()
	{
		// A register file that does not touch the processor skips the CR0, CR4 and cache work, but
		// the CCR3 mapping below is still done through it.
		if (mtrr_regs->touches_processor) {
			cr0_ = read_cr0();
			write_cr0(cr0_ | 0x40000000);
			asm volatile("wbinvd" ::: "memory");
			cr4_ = cpu_has(&boot_cpu_data, X86_FEATURE_PGE) ? read_cr4() : 0;
			if (cr4_ & X86_CR4_PGE)
				write_cr4(cr4_ & ~X86_CR4_PGE);
		}
		ccr3_ = mtrr_regs->cyrix_read(CX86_CCR3);
		// Only the high nibble changes: a CCR3 of 0x82 becomes 0x12 here, and the destructor
		// writes 0x82 back.
		mtrr_regs->cyrix_write(CX86_CCR3, static_cast<u8>((ccr3_ & 0x0f) | 0x10));
	}
	~arr_window()
	{
		mtrr_regs->cyrix_write(CX86_CCR3, ccr3_);
		if (mtrr_regs->touches_processor) {
			asm volatile("wbinvd" ::: "memory");
			write_cr0(cr0_);
			if (cr4_ & X86_CR4_PGE)
				write_cr4(cr4_);
		}
	}
	arr_window(const arr_window&) = delete;
	arr_window& operator=(const arr_window&) = delete;

private:
	// Declared first, so interrupts go off before the constructor body runs and come back only
	// after the destructor body has restored everything.
	irq_save_guard irqs_;
	u32 cr0_ = 0, cr4_ = 0;
	u8 ccr3_;
};

void arr_get(unsigned reg, unsigned long* base, unsigned long* size, u8* type)
{
	u8 b0, b1, b2, rcr;
	{
		// The inner block closes the window before decoding, so interrupts and caches are off only
		// for the four reads.
		arr_window w;
		b0 = mtrr_regs->cyrix_read(arr_index(reg));
		b1 = mtrr_regs->cyrix_read(static_cast<u8>(arr_index(reg) + 1));
		b2 = mtrr_regs->cyrix_read(static_cast<u8>(arr_index(reg) + 2));
		rcr = mtrr_regs->cyrix_read(static_cast<u8>(CX86_RCR_BASE + reg));
	}
	// The third byte is shared: its high nibble holds address bits 12-15, its low nibble the size
	// code. Bytes E0, 00, 0B give base page 0xE0000 and code 11, which is 1 << 10 pages or 4 MiB
	// below ARR7. Code 0 means the register is unused.
	unsigned shift = b2 & 0x0f;
	*base = (static_cast<unsigned long>(b0) << 24 | b1 << 16 | (b2 & 0xf0) << 8) >> 12;
	if (!shift) {
		*base = *size = 0;
		*type = 0;
		return;
	}
	*size = (reg == ARR7 ? ARR7_MIN_PAGES : 1ul) << (shift - 1);
	// The cache bit has opposite senses: set, it turns caching off on ARR0-ARR6, while on ARR7 it
	// turns caching on.
	if (reg < ARR7) {
		*type = (rcr & RCR_RCD) ? MTRR_TYPE_UNCACHABLE : (rcr & RCR_WG) ? MTRR_TYPE_WRCOMB
			: (rcr & RCR_WT) ? MTRR_TYPE_WRTHROUGH : MTRR_TYPE_WRBACK;
	} else {
		*type = !(rcr & RCR_RCE) ? MTRR_TYPE_UNCACHABLE : (rcr & RCR_WG) ? MTRR_TYPE_WRCOMB
			: (rcr & RCR_WT) ? MTRR_TYPE_WRTHROUGH : MTRR_TYPE_WRBACK;
	}
}

u8 type_to_rcr(unsigned reg, u8 type)
{
	// Inverse of the decoding in arr_get: a cacheable type on ARR7 needs the enable bit, and
	// uncachable there is simply no bit at all.
	u8 extra = reg == ARR7 ? RCR_RCE : 0;
	switch (type) {
	case MTRR_TYPE_UNCACHABLE:
		return reg == ARR7 ? 0 : RCR_RCD;
	case MTRR_TYPE_WRCOMB:
		return static_cast<u8>(RCR_WG | extra);
	case MTRR_TYPE_WRTHROUGH:
		return static_cast<u8>(RCR_WT | extra);
	default:
		return extra;
	}
}

void ccr_save()
{
	// The first call wins, so later calls cannot replace the captured values with ones read after
	// a change.
	if (ccr_saved)
		return;
	arr_window w;
	for (unsigned i = 0; i < 4; i++)
		saved_ccr[i] = mtrr_regs->cyrix_read(static_cast<u8>(CX86_CCR0 + i));
	for (unsigned i = 0; i < 3; i++)
		saved_ccr[4 + i] = mtrr_regs->cyrix_read(static_cast<u8>(CX86_CCR4 + i));
	ccr_saved = true;
}

void arr_write(unsigned reg, unsigned long base, unsigned long size, u8 type)
{
	u8 shift = 0;
	// The code is one more than the log2 of the size in units, rounded up, with 0 kept for unused.
	// 256 pages give code 9 on ARR0, but on ARR7 they are 4 units and give code 3.
	if (size) {
		unsigned long units = reg == ARR7 ? size / ARR7_MIN_PAGES : size;
		while (units > (1ul << shift))
			shift++;
		shift = static_cast<u8>(shift + 1);
	}
	u32 addr = static_cast<u32>(base << 12);
	mtrr_regs->cyrix_write(arr_index(reg), static_cast<u8>(addr >> 24));
	mtrr_regs->cyrix_write(static_cast<u8>(arr_index(reg) + 1), static_cast<u8>(addr >> 16));
	mtrr_regs->cyrix_write(static_cast<u8>(arr_index(reg) + 2), static_cast<u8>((addr >> 8 & 0xf0) | shift));
	mtrr_regs->cyrix_write(static_cast<u8>(CX86_RCR_BASE + reg), size ? type_to_rcr(reg, type) : 0);
}

void arr_set(unsigned reg, unsigned long base, unsigned long size, u8 type)
{
	if (reg >= NUM_ARRS)
		return;
	// This opens and closes a window of its own, so it comes before the window below.
	ccr_save();
	saved[reg] = { base, size, type };
	arr_window w;
	arr_write(reg, base, size, type);
}

void arr_apply()
{
	ccr_save();
	arr_window w;
	// Index 3 is CCR3, which the open window holds until its destructor runs.
	for (unsigned i = 0; i < 4; i++)
		if (i != 3)
			mtrr_regs->cyrix_write(static_cast<u8>(CX86_CCR0 + i), saved_ccr[i]);
	for (unsigned i = 0; i < 3; i++)
		mtrr_regs->cyrix_write(static_cast<u8>(CX86_CCR4 + i), saved_ccr[4 + i]);
	for (unsigned r = 0; r < NUM_ARRS; r++)
		arr_write(r, saved[r].base, saved[r].size, saved[r].type);
	// CCR3 last: the window's restore puts the saved value back.
}

bool arr_busy(unsigned reg)
{
	unsigned long b, s;
	u8 t;
	arr_get(reg, &b, &s, &t);
	return s != 0;
}

int arr_free(unsigned long, unsigned long size, int replace)
{
	if (replace >= 0 && replace < static_cast<int>(ARR7))
		return replace;
	// ARR7 cannot express less than 64 pages, so a smaller range that would replace it has to find
	// another register.
	if (replace == static_cast<int>(ARR7) && size >= ARR7_MIN_PAGES)
		return replace;
	if (size > SMALL_ARR_MAX_PAGES)
		return arr_busy(ARR7) ? -ENOSPC : static_cast<int>(ARR7);
	for (unsigned r = 0; r < ARR7; r++)
		if (!arr_busy(r))
			return static_cast<int>(r);
	if (size >= ARR7_MIN_PAGES && !arr_busy(ARR7))
		return static_cast<int>(ARR7);
	return -ENOSPC;
}

int arr_wc() { return 1; }

int arr_validate(unsigned long base, unsigned long size, unsigned type)
{
	// The power-of-two and alignment rules of the generic driver apply here too, which the size
	// code relies on.
	return mtrr_generic_ops.add_validate(base, size, type);
}

} // namespace

// With use_intel_if false, mtrr_boot_setup takes a fixed count of eight registers and
// mtrr_late_init registers the suspend and resume hooks.
const mtrr_vendor_ops mtrr_cyrix_ops = {
	.vendor = 1,
	.use_intel_if = false,
	.set_range = arr_set,
	.apply_all = arr_apply,
	.get_range = arr_get,
	.free_range_find = arr_free,
	.add_validate = arr_validate,
	.wc_supported = arr_wc,
};
