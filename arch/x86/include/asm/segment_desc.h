// The user's segment descriptor record (LDT entries and TLS slots) and the
// processor descriptor built from it.
#pragma once
#include <zuvex/types.h>

struct descriptor_info {
	s32 entry_number;
	u32 base_addr;
	u32 limit;
	u32 flags;   // bit 0 32-bit, 1-2 contents, 3 read/exec only, 4 limit in pages, 5 not present, 6 usable
};
static_assert(sizeof(descriptor_info) == 16);

constexpr u32 DESC_SEG_32BIT = 1, DESC_READ_EXEC_ONLY = 8, DESC_LIMIT_IN_PAGES = 16,
	DESC_NOT_PRESENT = 32, DESC_USEABLE = 64;

inline bool descriptor_info_is_empty(const descriptor_info* i)
{
	return i->base_addr == 0 && i->limit == 0 && (i->flags & 0x7f) == (DESC_READ_EXEC_ONLY | DESC_NOT_PRESENT);
}

// Whether a record may go into an LDT entry or a TLS slot (one rule for
// both): conforming code segments, which any privilege level may enter,
// are refused unless marked not present, and always in the old
// modify_ldt mode.
inline bool descriptor_info_acceptable(const descriptor_info* i, bool old_mode)
{
	u32 contents = (i->flags >> 1) & 3;
	return contents != 3 || (!old_mode && (i->flags & DESC_NOT_PRESENT));
}

inline u64 descriptor_from_info(const descriptor_info* i)
{
	u32 contents = (i->flags >> 1) & 3;
	u32 lo = ((i->base_addr & 0xffff) << 16) | (i->limit & 0xffff);
	u32 hi = (i->base_addr & 0xff000000) | ((i->base_addr >> 16) & 0xff) | (i->limit & 0xf0000) |
		((!(i->flags & DESC_READ_EXEC_ONLY)) << 9) | (contents << 10) |
		((!(i->flags & DESC_NOT_PRESENT)) << 15) | ((i->flags & DESC_SEG_32BIT) << 22) |
		(((i->flags & DESC_LIMIT_IN_PAGES) ? 1u : 0u) << 23) | (((i->flags & DESC_USEABLE) ? 1u : 0u) << 20) | 0x7000;
	return (static_cast<u64>(hi) << 32) | lo;
}

inline void descriptor_to_info(u64 d, descriptor_info* i)
{
	u32 lo = static_cast<u32>(d), hi = static_cast<u32>(d >> 32);
	i->base_addr = (lo >> 16) | ((hi & 0xff) << 16) | (hi & 0xff000000);
	i->limit = (lo & 0xffff) | (hi & 0xf0000);
	u32 f = 0;
	if (hi & (1u << 22))
		f |= DESC_SEG_32BIT;
	f |= ((hi >> 10) & 3) << 1;
	if (!(hi & (1u << 9)))
		f |= DESC_READ_EXEC_ONLY;
	if (hi & (1u << 23))
		f |= DESC_LIMIT_IN_PAGES;
	if (!(hi & (1u << 15)))
		f |= DESC_NOT_PRESENT;
	if (hi & (1u << 20))
		f |= DESC_USEABLE;
	i->flags = f;
}
