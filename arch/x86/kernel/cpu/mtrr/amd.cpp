// The AMD K6's two memory ranges, both halves of one MSR: uncachable or
// write-combining regions of at least 128 KiB, power-of-two sized and
// aligned on their size.
#include <asm/mtrr.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>

namespace {

// Converts ranges given in pages to and from 32-bit words, each with a base, a size mask and two
// type bits. The MTRR core calls in through mtrr_amd_ops. Setting a range reads the shared MSR,
// replaces one half and writes both back, so the other range is carried along.
constexpr u32 MSR_K6_UWCCR = 0xC0000085;

u32 half(u64 v, unsigned reg) { return static_cast<u32>(reg ? v >> 32 : v); }

void k6_get(unsigned reg, unsigned long* base, unsigned long* size, u8* type)
{
	u64 v = 0;
	if (!mtrr_regs->msr_read(MSR_K6_UWCCR, &v))
		v = 0;
	u32 word = half(v, reg);
	*base = (word & 0xFFFE0000u) >> 12;
	if (word & 2)
		*type = MTRR_TYPE_WRCOMB;
	else if (word & 1)
		*type = MTRR_TYPE_UNCACHABLE;
	else {
		*base = *size = 0;
		*type = 0;
		return;
	}
	*size = ((~word & 0x1FFFCu) + 4) << 3;
}

void k6_set(unsigned reg, unsigned long base, unsigned long size, u8 type)
{
	// The mask is the negated size, placed at bits 2 to 16: 256 pages give 0x1FFE0, which k6_get
	// turns back into (0x1C + 4) << 3 = 256. Adding 1 to the type sets bit 0 for uncachable and
	// bit 1 for write-combining; size 0 clears the half.
	u32 word = size ? static_cast<u32>(((-size >> 3) & 0x1FFFC) | base << 12 | (type + 1u)) : 0;
	u64 v = 0;
	if (!mtrr_regs->msr_read(MSR_K6_UWCCR, &v))
		v = 0;
	v = reg ? (v & 0xFFFFFFFFull) | static_cast<u64>(word) << 32 : (v & ~0xFFFFFFFFull) | word;
	if (mtrr_regs->touches_processor)
		asm volatile("wbinvd" ::: "memory");
	mtrr_msr_write_checked(MSR_K6_UWCCR, static_cast<u32>(v), static_cast<u32>(v >> 32));
}

int k6_validate(unsigned long base, unsigned long size, unsigned type)
{
	if (type > MTRR_TYPE_WRCOMB || size < (1ul << (17 - 12)) || (size & ~(size - 1)) != size || (base & (size - 1)))
		return -EINVAL;
	return 0;
}

int k6_wc() { return 1; }

int k6_free(unsigned long base, unsigned long size, int replace)
{
	return mtrr_generic_ops.free_range_find(base, size, replace);
}

} // namespace

const mtrr_vendor_ops mtrr_amd_ops = {
	.vendor = 2,
	.use_intel_if = false,
	.set_range = k6_set,
	.apply_all = nullptr,
	.get_range = k6_get,
	.free_range_find = k6_free,
	.add_validate = k6_validate,
	.wc_supported = k6_wc,
};
