// Scatter lists: chained tables, the mapping iterator and the copy helpers.
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/mmzone.h>
#include <zuvex/scatterlist.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <asm/irqflags.h>

// Builds scatter lists, walks them page by page and copies between them and flat buffers. A table
// that outgrows one array becomes several, with the last slot of each full array holding a link to
// the next instead of data. The iterator maps one piece of a page at a time; the caller may lower
// consumed before the next step, and stopping adds that amount to the offset so that the walk
// resumes there. Both copy functions share one loop, which runs with interrupts disabled because
// it uses atomic mappings.
void sg_init_one(scatterlist* sg, const void* buf, unsigned len)
{
	sg_init_table(sg, 1);
	sg_set_page(sg, virt_to_page(buf), len, static_cast<unsigned>(reinterpret_cast<uintptr>(buf) & 4095));
}

// Follows chain links rather than indexing, since entries need not be contiguous. An n of 0 or 1
// returns sgl itself.
scatterlist* sg_last(scatterlist* sgl, unsigned n)
{
	scatterlist* sg = sgl;
	for (unsigned i = 1; i < n && sg; i++)
		sg = sg_next(sg);
	return sg;
}

// The last slot of prv is given up for the link, so only prv_nents - 1 entries can carry data. The
// flags share the low bits of the pointer, so sgl must be aligned enough to leave them clear.
void sg_chain(scatterlist* prv, unsigned prv_nents, scatterlist* sgl)
{
	scatterlist* link = &prv[prv_nents - 1];
	link->offset = 0;
	link->length = 0;
	link->page_link = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN_BIT) & ~SG_END_BIT;
}

namespace {

// Arrays of a whole page come from the page allocator, shorter ones from
// kmalloc.
scatterlist* sg_array_alloc(unsigned nents, gfp_t gfp)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return reinterpret_cast<scatterlist*>(__get_free_page(gfp));
	return static_cast<scatterlist*>(kmalloc(nents * sizeof(scatterlist), gfp));
}

// nents must be the count used for the allocation, as it alone decides which allocator gets the
// memory back.
void sg_array_free(scatterlist* sg, unsigned nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page(reinterpret_cast<unsigned long>(sg));
	else
		kfree(sg);
}

} // namespace

void sg_free_table(sg_table* table)
{
	scatterlist* sgl = table->sgl;
	unsigned left = table->orig_nents;
	while (left && sgl) {
		unsigned alloc = left, used = left;
		scatterlist* next = nullptr;
		if (alloc > SG_MAX_SINGLE_ALLOC) {
			alloc = SG_MAX_SINGLE_ALLOC;
			used = alloc - 1;
			// The link lives inside the array about to be freed, so it has to be read first.
			next = sg_chain_ptr(&sgl[alloc - 1]);
		}
		left -= used;
		sg_array_free(sgl, alloc);
		sgl = next;
	}
	*table = {};
}

// Each full array yields one entry less than its size. With a limit of 128, a request for 200
// takes an array of 128 holding 127 entries, then one of 73.
int sg_alloc_table(sg_table* table, unsigned n, gfp_t gfp)
{
	*table = {};
	if (!n)
		return -EINVAL;
	scatterlist* prv = nullptr;
	unsigned left = n;
	while (left) {
		unsigned alloc = left, used = left;
		if (left > SG_MAX_SINGLE_ALLOC) {
			alloc = SG_MAX_SINGLE_ALLOC;
			used = alloc - 1;
		}
		scatterlist* sg = sg_array_alloc(alloc, gfp);
		if (!sg) {
			sg_free_table(table);
			return -ENOMEM;
		}
		sg_init_table(sg, alloc);
		table->nents = table->orig_nents += used;
		if (prv)
			sg_chain(prv, SG_MAX_SINGLE_ALLOC, sg);
		else
			table->sgl = sg;
		// The chain slot of a full array is not an end.
		if (used != alloc)
			sg[alloc - 1].page_link = 0;
		left -= used;
		// The end mark goes on the last data entry, where walks over the table stop.
		if (!left)
			sg_mark_end(&sg[used - 1]);
		prv = sg;
		// Later arrays are taken without sleeping, from the reserves if
		// need be.
		gfp = (gfp & ~GFP_MAY_WAIT) | GFP_HIGH_PRIORITY;
	}
	return 0;
}

void sg_miter_start(sg_mapping_iter* miter, scatterlist* sgl, unsigned nents, unsigned flags)
{
	*miter = {};
	miter->__sg = sgl;
	miter->__nents = nents;
	miter->__flags = flags;
}

bool sg_miter_next(sg_mapping_iter* miter)
{
	if (!miter->__nents)
		return false;
	// Unmaps the previous piece and advances the offset by what was consumed, so the test below
	// sees the current position.
	sg_miter_stop(miter);
	if (miter->__offset == miter->__sg->length && --miter->__nents) {
		miter->__sg = sg_next(miter->__sg);
		miter->__offset = 0;
	}
	if (!miter->__nents || !miter->__sg)
		return false;
	scatterlist* sg = miter->__sg;
	unsigned start = sg->offset + miter->__offset;
	unsigned off = start & 4095;
	unsigned left = sg->length - miter->__offset;
	// An entry may span several pages. With offset 4000 and length 200, the first piece is 96
	// bytes; the second starts at 4096, giving the next page, offset 0 and 104 bytes.
	miter->pg = sg_page(sg) + (start >> 12);
	miter->length = left < 4096 - off ? left : 4096 - off;
	// Callers that use the whole piece need not touch this; a smaller value makes the next step
	// return the remainder.
	miter->consumed = miter->length;
	void* base = (miter->__flags & SG_MITER_ATOMIC) ? kmap_atomic(miter->pg, KM_BIO_SRC_IRQ) : kmap(miter->pg);
	miter->addr = static_cast<char*>(base) + off;
	return true;
}

void sg_miter_stop(sg_mapping_iter* miter)
{
	WARN_ON(miter->consumed > miter->length);
	// Nothing is mapped before the first step or after an earlier stop, so repeated calls do no
	// harm.
	if (!miter->addr)
		return;
	miter->__offset += static_cast<unsigned>(miter->consumed);
	if (miter->__flags & SG_MITER_ATOMIC) {
		WARN_ON(!irqs_disabled());
		kunmap_atomic(miter->addr, KM_BIO_SRC_IRQ);
	} else {
		kunmap(miter->pg);
	}
	miter->pg = nullptr;
	miter->addr = nullptr;
	miter->length = miter->consumed = 0;
}

namespace {

size_t sg_copy_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, bool to_buffer)
{
	sg_mapping_iter miter;
	size_t done = 0;
	irq_save_guard g;
	sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC);
	while (done < buflen && sg_miter_next(&miter)) {
		size_t len = miter.length < buflen - done ? miter.length : buflen - done;
		char* b = static_cast<char*>(buf) + done;
		if (to_buffer)
			memcpy(b, miter.addr, len);
		else
			memcpy(miter.addr, b, len);
		miter.consumed = len;
		done += len;
	}
	// When the buffer fills up first, the last piece is still mapped and is released here.
	sg_miter_stop(&miter);
	return done;
}

} // namespace

size_t sg_copy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, true);
}

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, false);
}
