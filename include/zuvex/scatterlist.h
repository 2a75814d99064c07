// Scatter lists: a buffer described as pieces of pages, for DMA and the
// block layer's request mapping.  Arrays of at most one page are chained
// into longer lists; the mapping iterator and the copy helpers walk a list
// a page piece at a time (lib/scatterlist.cpp).
#pragma once
#include <zuvex/bug.h>
#include <zuvex/gfp.h>
#include <zuvex/string.h>
#include <zuvex/types.h>

struct page;

struct scatterlist {
	unsigned long page_link;   // page descriptor | bit 0 chain | bit 1 end
	unsigned int offset;
	unsigned int length;
	u32 dma_address;
	unsigned int dma_length;
};
static_assert(sizeof(scatterlist) == 20);

constexpr unsigned long SG_CHAIN_BIT = 0x1, SG_END_BIT = 0x2;

inline bool sg_is_chain(const scatterlist* sg) { return sg->page_link & SG_CHAIN_BIT; }
inline bool sg_is_last(const scatterlist* sg) { return sg->page_link & SG_END_BIT; }
inline scatterlist* sg_chain_ptr(const scatterlist* sg)
{
	return reinterpret_cast<scatterlist*>(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT));
}
inline page* sg_page(const scatterlist* sg) { return reinterpret_cast<page*>(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT)); }

inline void sg_assign_page(scatterlist* sg, page* p)
{
	unsigned long v = reinterpret_cast<unsigned long>(p);
	BUG_ON(v & (SG_CHAIN_BIT | SG_END_BIT));
	sg->page_link = (sg->page_link & SG_END_BIT) | v;
}
inline void sg_set_page(scatterlist* sg, page* p, unsigned len, unsigned offset)
{
	sg_assign_page(sg, p);
	sg->offset = offset;
	sg->length = len;
}
inline void sg_mark_end(scatterlist* sg) { sg->page_link = (sg->page_link | SG_END_BIT) & ~SG_CHAIN_BIT; }

inline void sg_init_table(scatterlist* sgl, unsigned n)
{
	memset(sgl, 0, sizeof(*sgl) * n);
	sg_mark_end(&sgl[n - 1]);
}

// The following entry: null after the end mark; a chain entry leads to
// the first entry of the next array.
inline scatterlist* sg_next(scatterlist* sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}

inline u32& sg_dma_address(scatterlist* sg) { return sg->dma_address; }
inline unsigned& sg_dma_len(scatterlist* sg) { return sg->dma_length; }

// Chained tables: arrays of at most one page (204 entries), a full array
// holding 203 usable entries and the chain to the next.
constexpr unsigned SG_MAX_SINGLE_ALLOC = 4096 / sizeof(scatterlist);
static_assert(SG_MAX_SINGLE_ALLOC == 204);

struct sg_table {
	scatterlist* sgl;
	unsigned nents;         // entries in use
	unsigned orig_nents;    // entries allocated (chain entries not counted)
};

// One entry over a buffer of the kernel's linear mapping, end-marked.
void sg_init_one(scatterlist* sg, const void* buf, unsigned len);
// The entry reached after n - 1 steps.
scatterlist* sg_last(scatterlist* sgl, unsigned n);
// Makes the last entry of prv (of prv_nents) lead to sgl.
void sg_chain(scatterlist* prv, unsigned prv_nents, scatterlist* sgl);
// A list of n usable entries: 0, or -ENOMEM with nothing left allocated.
[[nodiscard]] int sg_alloc_table(sg_table* table, unsigned n, gfp_t gfp);
void sg_free_table(sg_table* table);

// Page-by-page walk of a list with each piece mapped.
constexpr unsigned SG_MITER_ATOMIC = 0x1;
struct sg_mapping_iter {
	page* pg;               // the piece's page
	void* addr;             // its mapped address
	size_t length;          // bytes of the piece
	size_t consumed;        // bytes the user took (length by default)
	scatterlist* __sg;
	unsigned __nents;       // entries left
	unsigned __offset;      // offset within the current entry
	unsigned __flags;
};
void sg_miter_start(sg_mapping_iter* miter, scatterlist* sgl, unsigned nents, unsigned flags);
[[nodiscard]] bool sg_miter_next(sg_mapping_iter* miter);
void sg_miter_stop(sg_mapping_iter* miter);
// Bytes copied, at most buflen and the list's total.
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen);
size_t sg_copy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen);
