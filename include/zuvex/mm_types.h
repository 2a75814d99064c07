// The page descriptor: one per physical page frame.
#pragma once
#include <zuvex/list.h>
#include <zuvex/thread_safety.h>
#include <zuvex/types.h>

enum page_flag_bit : unsigned {
	PAGE_LOCKED, PAGE_ERROR, PAGE_REFERENCED, PAGE_UPTODATE, PAGE_DIRTY, PAGE_ON_LRU,
	PAGE_ACTIVE, PAGE_SLAB, PAGE_OWNER_PRIVATE, PAGE_ARCH_MARK, PAGE_RESERVED,
	PAGE_HAS_PRIVATE, PAGE_WRITEBACK, PAGE_COMPOUND_HEAD, PAGE_COMPOUND_TAIL,
	PAGE_SWAP_CACHE, PAGE_MAPPED_TO_DISK, PAGE_RECLAIM, PAGE_BUDDY_FREE,
	PAGE_SWAP_BACKED, PAGE_UNEVICTABLE, PAGE_MLOCKED,
	PAGE_FLAG_BITS,
};
constexpr u32 PAGE_FLAGS_MASK = (1u << PAGE_FLAG_BITS) - 1;   // 0x3fffff
// None of these may be set on a page being freed.
constexpr u32 PAGE_FLAGS_CHECK_AT_FREE = 0x349ce1;
// None of these may be set on a page being handed out.
constexpr u32 PAGE_FLAGS_CHECK_AT_PREP = 0x3fffff;
constexpr unsigned ZONES_SHIFT_POS = 30;
// A compound page's head or tail: tested as one mask where either needs
// the general path.
constexpr u32 PAGE_COMPOUND_MARKS = (1u << PAGE_COMPOUND_HEAD) | (1u << PAGE_COMPOUND_TAIL);

struct mapping;

struct page {
	u32 flags;          // flag bits 0-21, zone index in bits 30-31
	int count;
	int mapcount;       // mappings minus one; -1 is unmapped
	unsigned long private_word;
	mapping* mapping_ptr;
	unsigned long index;
	list_head list_link;
};
static_assert(sizeof(page) == 32);

inline bool page_test(const page* p, page_flag_bit b) { return p->flags & (1u << b); }
// Another task changes the flags and count of a page it does not own (the
// LRU batch drain marks and releases every queued page, whoever queued
// it), so each change is one read-modify-write instruction that neither
// an interrupt nor a preemption can split (one processor).  A load,
// modify and store preempted by the drain lost its PAGE_ON_LRU mark: the
// page was later freed while still linked on its LRU list.
inline void page_set(page* p, page_flag_bit b) { asm volatile("orl %1, %0" : "+m"(p->flags) : "ir"(1u << b)); }
inline void page_clear(page* p, page_flag_bit b) { asm volatile("andl %1, %0" : "+m"(p->flags) : "ir"(~(1u << b))); }
// Sets a mark and tells whether it was set before, in the same one
// instruction (a caller that ignores the answer pays for nothing more).
[[nodiscard]] inline bool page_test_set(page* p, page_flag_bit b)
{
	bool was;
	asm volatile("btsl %2, %0" : "+m"(p->flags), "=@ccc"(was) : "I"(static_cast<unsigned>(b)));
	return was;
}
// Several marks in the same one instruction.
inline void page_set_mask(page* p, u32 mask) { asm volatile("orl %1, %0" : "+m"(p->flags) : "ir"(mask)); }
inline unsigned page_zonenum(const page* p) { return p->flags >> ZONES_SHIFT_POS; }

inline page* compound_head(page* p)
{
	return page_test(p, PAGE_COMPOUND_TAIL) ? reinterpret_cast<page*>(p->private_word) : p;
}
inline int page_count(page* p) { return compound_head(p)->count; }
inline void get_page(page* p) { asm volatile("incl %0" : "+m"(compound_head(p)->count)); }
// Drops one reference of p itself (not its compound head) in one
// instruction, as get_page takes it; true when it was the last.
// The results are the instruction's own flags, so a caller's branch tests
// them directly.
[[nodiscard]] inline bool page_put_testzero(page* p)
{
	bool last;
	asm volatile("decl %0" : "+m"(p->count), "=@ccz"(last));
	return last;
}
// The map count likewise: the processes mapping a shared page add and drop
// their mappings under their own address-space locks only.  True for the
// page's first mapping, and for the drop of its last one.
inline bool page_mapcount_inc(page* p)
{
	bool first;
	asm volatile("incl %0" : "+m"(p->mapcount), "=@ccz"(first));
	return first;
}
inline bool page_mapcount_dec(page* p)
{
	bool last;
	asm volatile("decl %0" : "+m"(p->mapcount), "=@ccs"(last));
	return last;
}
inline unsigned compound_order(const page* p)
{
	return page_test(p, PAGE_COMPOUND_HEAD) ? reinterpret_cast<unsigned long>(p[1].list_link.prev) : 0;
}
