// Scatter lists: a buffer described as pieces of pages, for DMA.  Only the
// entry record and the walk that the DMA mapping layer needs live here so
// far; allocation of chained tables and the mapping iterator come later.
#pragma once
#include <zuvex/bug.h>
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
