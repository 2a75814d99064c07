// The Centaur WinChip's eight memory configuration registers: write-
// combining ranges (and uncachable ones on models whose registers carry a
// type), skipping those the firmware reserved.
#include <asm/mtrr.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>

namespace {

// Packs ranges given in pages into register pairs, base in the low word and negated size plus type
// in the high word, and unpacks them again. mtrr_centaur_model_set supplies the two values the
// other functions consult; until it runs, no register counts as reserved and only write-combining
// passes mcr_validate. The MTRR core reaches the rest through mtrr_centaur_ops.
constexpr u32 MSR_IDT_MCR0 = 0x110;
constexpr unsigned NUM_MCRS = 8;
constexpr u32 MCR_WRCOMB = 9, MCR_UNCACHABLE = 2, MCR_WRBACK = 31, MCR_WRBACK_ALT = 25;

u32 reserved_mask;
bool has_mcr_type;

u64 mcr_read(unsigned reg)
{
	u64 v = 0;
	if (!mtrr_regs->msr_read(MSR_IDT_MCR0 + reg, &v))
		v = 0;
	return v;
}

void mcr_get(unsigned reg, unsigned long* base, unsigned long* size, u8* type)
{
	u64 v = mcr_read(reg);
	// The high word holds the negated size: 0xFF000009 masks to 0xFF000000, whose negation shifted
	// right by 12 is 0x1000 pages, or 16 MiB, with type 9. A zero word gives size 0, which marks
	// the register as free.
	u32 lo = static_cast<u32>(v), hi = static_cast<u32>(v >> 32);
	*base = lo >> 12;
	*size = -(hi & 0xFFFFF000u) >> 12;
	switch (hi & 0x1F) {
	case MCR_WRCOMB:
		*type = MTRR_TYPE_WRCOMB;
		break;
	case MCR_UNCACHABLE:
		*type = has_mcr_type ? MTRR_TYPE_UNCACHABLE : MTRR_TYPE_WRBACK;
		break;
	case MCR_WRBACK:
	case MCR_WRBACK_ALT:
	default:
		*type = MTRR_TYPE_WRBACK;
		break;
	}
	if (!*size)
		*base = 0;
}

void mcr_set(unsigned reg, unsigned long base, unsigned long size, u8 type)
{
	u32 lo = 0, hi = 0;
	if (size) {
		u32 t = MCR_WRBACK;
		if (has_mcr_type && type == MTRR_TYPE_UNCACHABLE)
			t = MCR_UNCACHABLE;
		else if (type == MTRR_TYPE_WRCOMB)
			t = MCR_WRCOMB;
		hi = static_cast<u32>(-size << 12) + t;
		lo = static_cast<u32>(base << 12);
	}
	mtrr_msr_write_checked(MSR_IDT_MCR0 + reg, lo, hi);
}

int mcr_free(unsigned long, unsigned long, int replace)
{
	// A usable replacement register is returned whether occupied or not; a reserved or
	// out-of-range one falls through to the search for the first unreserved register of size 0.
	if (replace >= 0 && replace < static_cast<int>(NUM_MCRS) && !(reserved_mask & (1u << replace)))
		return replace;
	for (unsigned r = 0; r < NUM_MCRS; r++) {
		if (reserved_mask & (1u << r))
			continue;
		unsigned long b, s;
		u8 t;
		mcr_get(r, &b, &s, &t);
		if (!s)
			return static_cast<int>(r);
	}
	return -ENOSPC;
}

int mcr_validate(unsigned long, unsigned long, unsigned type)
{
	if (type == MTRR_TYPE_WRCOMB || (has_mcr_type && type == MTRR_TYPE_UNCACHABLE))
		return 0;
	printk(KERN_WARNING "mtrr: only write-combining%s supported\n", has_mcr_type ? " and uncacheable are" : " is");
	return -EINVAL;
}

int mcr_wc() { return 1; }

} // namespace

void mtrr_centaur_model_set(u32 reserved, bool mcr_type)
{
	reserved_mask = reserved;
	has_mcr_type = mcr_type;
}

const mtrr_vendor_ops mtrr_centaur_ops = {
	.vendor = 5,
	.use_intel_if = false,
	.set_range = mcr_set,
	.apply_all = nullptr,
	.get_range = mcr_get,
	.free_range_find = mcr_free,
	.add_validate = mcr_validate,
	.wc_supported = mcr_wc,
};
