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

// A page's flag bits and reference count are changed by every task that
// uses the page (a shared file or anonymous page, a page in the global LRU
// batches), with preemption and interrupts on: each change is one locked
// instruction.  A plain read-modify-write preempted between its load and
// store put back the other task's change undone (a lost "on LRU" bit freed
// a page still linked on its LRU list, corrupting both lists: stress-ng's
// mmapfork).
inline bool page_test(const page* p, page_flag_bit b) { return p->flags & (1u << b); }
inline void page_set(page* p, page_flag_bit b) { __atomic_fetch_or(&p->flags, 1u << b, __ATOMIC_SEQ_CST); }
inline void page_clear(page* p, page_flag_bit b) { __atomic_fetch_and(&p->flags, ~(1u << b), __ATOMIC_SEQ_CST); }
inline unsigned page_zonenum(const page* p) { return p->flags >> ZONES_SHIFT_POS; }

inline page* compound_head(page* p)
{
	return page_test(p, PAGE_COMPOUND_TAIL) ? reinterpret_cast<page*>(p->private_word) : p;
}
inline int page_count(page* p) { return compound_head(p)->count; }
inline void get_page(page* p) { __atomic_fetch_add(&compound_head(p)->count, 1, __ATOMIC_SEQ_CST); }
// Drops one reference of p itself (not its compound head); true when it
// was the last.
[[nodiscard]] inline bool page_put_testzero(page* p) { return __atomic_sub_fetch(&p->count, 1, __ATOMIC_SEQ_CST) == 0; }
inline unsigned compound_order(const page* p)
{
	return page_test(p, PAGE_COMPOUND_HEAD) ? reinterpret_cast<unsigned long>(p[1].list_link.prev) : 0;
}
