// The scatter walker: a position in a scatter list, moved page by page,
// each page mapped atomically while its bytes are copied.
#include <zuvex/bug.h>
#include <zuvex/mm.h>
#include <zuvex/string.h>
#include "internal.h"

namespace {

// The next entry: none after the end mark; an entry of length 0 links
// to the next array through its page field.
scatterlist* scatterwalk_sg_next(scatterlist* sg)
{
	if (sg_is_last(sg))
		return nullptr;
	++sg;
	return sg->length ? sg : reinterpret_cast<scatterlist*>(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT));
}

void scatterwalk_pagedone(scatter_walk* walk, int, int more)
{
	if (!more)
		return;
	walk->offset = (walk->offset + PAGE_SIZE - 1) & PAGE_MASK;
	if (walk->offset >= walk->sg->offset + walk->sg->length) {
		// Bytes asked for beyond the list's end are the caller's fault.
		scatterlist* next = scatterwalk_sg_next(walk->sg);
		BUG_ON(!next);
		scatterwalk_start(walk, next);
	}
}

} // namespace

void scatterwalk_start(scatter_walk* walk, scatterlist* sg)
{
	BUG_ON(!sg->length);
	walk->sg = sg;
	walk->offset = sg->offset;
}

page* scatterwalk_page(scatter_walk* walk)
{
	return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}

unsigned scatterwalk_pagelen(scatter_walk* walk)
{
	unsigned len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned this_page = static_cast<unsigned>(PAGE_SIZE - (walk->offset & ~PAGE_MASK));
	return this_page > len ? len : this_page;
}

unsigned scatterwalk_clamp(scatter_walk* walk, unsigned nbytes)
{
	unsigned this_page = scatterwalk_pagelen(walk);
	return nbytes > this_page ? this_page : nbytes;
}

void scatterwalk_advance(scatter_walk* walk, unsigned nbytes)
{
	walk->offset += nbytes;
}

void* scatterwalk_map(scatter_walk* walk, int out)
{
	return static_cast<u8*>(kmap_atomic(scatterwalk_page(walk), crypto_kmap_type(out))) + (walk->offset & ~PAGE_MASK);
}

void scatterwalk_unmap(void* vaddr, int out)
{
	kunmap_atomic(vaddr, crypto_kmap_type(out));
}

// A page is finished at its end, at the end of the data, and at the end
// of an entry that stops inside a page (the walk goes on to the next).
void scatterwalk_done(scatter_walk* walk, int out, int more)
{
	if (!(walk->offset & ~PAGE_MASK) || !more || walk->offset >= walk->sg->offset + walk->sg->length)
		scatterwalk_pagedone(walk, out, more);
}

void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int out)
{
	auto* b = static_cast<u8*>(buf);
	for (;;) {
		unsigned len = scatterwalk_pagelen(walk);
		if (len > nbytes)
			len = static_cast<unsigned>(nbytes);
		auto* vaddr = static_cast<u8*>(scatterwalk_map(walk, out));
		if (out)
			memcpy(vaddr, b, len);
		else
			memcpy(b, vaddr, len);
		scatterwalk_unmap(vaddr, out);
		scatterwalk_advance(walk, len);
		if (nbytes == len)
			break;
		b += len;
		nbytes -= len;
		scatterwalk_pagedone(walk, out, 1);
	}
}

void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned start, unsigned nbytes, int out)
{
	if (!nbytes)
		return;
	scatter_walk walk;
	unsigned offset = 0;
	for (;;) {
		scatterwalk_start(&walk, sg);
		if (start < offset + sg->length)
			break;
		offset += sg->length;
		sg = scatterwalk_sg_next(sg);
		BUG_ON(!sg);
	}
	scatterwalk_advance(&walk, start - offset);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	scatterwalk_done(&walk, out, 0);
}
