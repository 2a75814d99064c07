// Returns to a 16-bit stack segment.  IRET to such a segment reloads only
// the low half of ESP; the upper half keeps whatever the kernel's ESP held
// at the IRET, which would both corrupt the user's stack pointer and show
// it kernel stack addresses.  The return path therefore pops its frame
// through GDT entry 26, based so that the same linear frame is reached at
// an offset whose upper half is the user's.
//
// The offset keeps the low half of the kernel address and takes the upper
// half of the user's (the base is a multiple of 64 KiB).  The frame lies
// below the top of its 8 KiB-aligned stack, so popping it never carries
// into the upper half, whatever the user's low half is; rounding the base
// to 8 KiB instead would carry when the user's SP is within 8 KiB of the
// end of its 64 KiB block.
#include <asm/desc.h>
#include <asm/espfix.h>
#include <zuvex/compiler.h>

static_assert(ESPFIX_SS == ESPFIX_GDT_ENTRY * 8);

unsigned long espfix_segment_base()
{
	u64 d = gdt_page[ESPFIX_GDT_ENTRY];
	return static_cast<unsigned long>(((d >> 16) & 0xffffff) | (((d >> 56) & 0xff) << 24));
}

asmlinkage unsigned long espfix_descriptor_patch(unsigned long user_sp, unsigned long kernel_sp)
{
	unsigned long base = (kernel_sp & ~0xfffful) - (user_sp & ~0xfffful);
	unsigned long sp = kernel_sp - base;
	// Page-granular limit covering the rest of the 8 KiB stack the frame is in.
	u32 limit = static_cast<u32>((sp | (ESPFIX_ALIGN - 1)) >> 12);
	constexpr u64 keep = ~(0xffffull | (0xffffffull << 16) | (0xfull << 48) | (0xffull << 56));
	u64 d = gdt_page[ESPFIX_GDT_ENTRY] & keep;
	d |= (limit & 0xffff) | (static_cast<u64>(base & 0xffffff) << 16) |
		(static_cast<u64>((limit >> 16) & 0xf) << 48) | (static_cast<u64>(base >> 24) << 56);
	gdt_page[ESPFIX_GDT_ENTRY] = d;
	return sp;
}
