// Block I/O descriptors: allocation from bio sets, segment adding under a
// queue's limits, cloning, splitting and completion.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/compiler.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <asm/irqflags.h>
#include <stddef.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/mempool.h>
#include <zuvex/mmzone.h>
#include <zuvex/mm.h>
#include <zuvex/mutex.h>
#include <zuvex/uaccess.h>
#include <zuvex/uio.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/workqueue.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Builds, fills and completes the descriptors that carry block I/O, on memory pools set up at
// boot. A bio gets its structure from a bioset or plain kmalloc, then takes pages through the add
// functions, which refuse whatever would exceed the queue's limits. Map and copy helpers build
// such bios from kernel or user buffers. bio_endio hands the result to on_done, and the last
// bio_put runs the destructor, which must match the allocator. Biosets with equal front space
// share one cache through a counted registry under bio_slab_lock. Copying bios carry a record in
// done_private until their completion or bio_uncopy_user frees it.
biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
	{ 1, "biovec-1", nullptr }, { 4, "biovec-4", nullptr }, { 16, "biovec-16", nullptr },
	{ 64, "biovec-64", nullptr }, { 128, "biovec-128", nullptr }, { 256, "biovec-256", nullptr },
};

// Backs bio_alloc and bio_clone; bio_fs_destructor returns bios to this same set, so it has to
// outlive every bio taken from it.
bioset* filesystem_bio_set;
mempool* bio_pair_reserve;


// The queue of a block device; block-device files provide it.

namespace {

constexpr unsigned BIO_SLAB_INITIAL = 2;

// Statically initialized as unlocked, with its wait list pointing at itself, which is how an empty
// circular list looks. It guards the registry's array, its counts and each entry's user count.
mutex bio_slab_lock = { { 1 }, {}, { &bio_slab_lock.wait_list, &bio_slab_lock.wait_list } };
bio_slab_registry_view registry;

// Finds or makes the cache for bios with `extra` bytes in front.
kmem_cache* bio_find_or_create_slab(unsigned extra)
{
	// The size alone identifies a cache, so two biosets asking for the same front space share one
	// entry and only raise its user count.
	unsigned size = extra + sizeof(bio);
	kmem_cache* slab = nullptr;
	int entry = -1;
	mutex_lock(&bio_slab_lock);
	for (unsigned i = 0; i < registry.nr; i++) {
		bio_slab_entry* e = registry.entries[i];
		if (e->slab && e->size == size) {
			e->users++;
			slab = e->slab;
			goto out;
		}
		// Remembers the first entry without a cache. Such entries remain after the last user has
		// gone or after kmem_cache_create failed, and reusing them keeps the array from growing.
		if (!e->slab && entry < 0)
			entry = static_cast<int>(i);
	}
	if (entry < 0) {
		// The array holds pointers, so growing it moves only those and the entries with their name
		// buffers stay where they are. Capacity doubles, from 2 to 4 to 8, and on failure the old
		// array and its capacity are kept.
		if (registry.nr == registry.max) {
			unsigned new_max = registry.max * 2;
			auto** grown = static_cast<bio_slab_entry**>(
				krealloc(registry.entries, new_max * sizeof(bio_slab_entry*), GFP_KERNEL));
			if (!grown)
				goto out;
			registry.entries = grown;
			registry.max = new_max;
		}
		auto* e = kzalloc_obj<bio_slab_entry>(GFP_KERNEL);
		if (!e)
			goto out;
		entry = static_cast<int>(registry.nr);
		registry.entries[registry.nr++] = e;
	}
	{
		bio_slab_entry* e = registry.entries[entry];
		snprintf(e->name, sizeof(e->name), "bio-%d", entry);
		slab = kmem_cache_create(e->name, size, 0, SLAB_HW_ALIGN, nullptr);
		if (!slab)
			goto out;
		printk("bio: create slab <%s> at %d\n", e->name, entry);
		// The entry is filled in only once the cache exists. If creation failed, slab stays null
		// and a later call can pick the slot again.
		e->slab = slab;
		e->users = 1;
		e->size = size;
	}
out:
	mutex_unlock(&bio_slab_lock);
	return slab;
}

// Drops one bioset's use of its cache and destroys the cache with the last user. The entry itself
// stays in the registry with a null slab, ready for reuse.
void bio_put_slab(bioset* bs)
{
	mutex_lock(&bio_slab_lock);
	bio_slab_entry* found = nullptr;
	for (unsigned i = 0; i < registry.nr; i++)
		if (registry.entries[i]->slab == bs->bio_cache) {
			found = registry.entries[i];
			break;
		}
	if (WARN(!found, KERN_ERR "bio: unable to find slab!\n"))
		goto out;
	WARN_ON(!found->users);
	if (found->users && --found->users == 0) {
		kmem_cache_destroy(found->slab);
		found->slab = nullptr;
	}
out:
	mutex_unlock(&bio_slab_lock);
}

// Gets a vector array with room for nr entries and reports through idx which pool it came from.
// The caller must store idx in the bio, because bio_free picks the place to return the array from
// it. More than 256 entries yields null.
biovec* bvec_alloc_bs(gfp_t mask, unsigned nr, unsigned* idx, bioset* bs)
{
	int i = biovec_pool_index(nr);
	if (i < 0)
		return nullptr;
	*idx = static_cast<unsigned>(i);
	if (*idx == BIOVEC_MAX_IDX)
		return static_cast<biovec*>(mempool_alloc(bs->vec_reserve, mask));
	// The small caches are tried without sleeping so the reserve stays
	// for when memory is really short.
	gfp_t light = (mask & ~(GFP_MAY_WAIT | GFP_MAY_IO)) | GFP_NO_EMERGENCY | GFP_ONE_PASS | GFP_QUIET;
	auto* v = kmem_cache_alloc_obj<biovec>(bvec_slabs[*idx].slab, light);
	// If the light attempt fails and the caller may sleep, the request moves to the reserve, whose
	// arrays come from the BIOVEC_MAX_IDX cache. Changing idx as well is essential: a request for
	// 20 entries starts at index 3, but an array from the reserve must go back to the reserve.
	// Without GFP_MAY_WAIT the failure is returned at once.
	if (!v && (mask & GFP_MAY_WAIT)) {
		*idx = BIOVEC_MAX_IDX;
		v = static_cast<biovec*>(mempool_alloc(bs->vec_reserve, mask));
	}
	return v;
}

void bio_fs_destructor(bio* b) { bio_free(b, filesystem_bio_set); }

// Counterpart of bio_kmalloc: both the bio and a separate vector array came from kmalloc. Inline
// vectors are part of the bio and must not be freed on their own; a bio without vectors passes
// null to kfree, which ignores it.
void bio_kmalloc_destructor(bio* b)
{
	if (b->vec_array != b->inline_vecs)
		kfree(b->vec_array);
	kfree(b);
}

// Completion of one half of a split bio. The first error reported is kept and a later one does not
// replace it; then the half's share of the pair is dropped.
void bio_pair_end(bio_pair* bp, int err)
{
	if (err && !bp->error)
		bp->error = err;
	bio_pair_release(bp);
}

// Each half is embedded in its bio_pair, so the pair is found from the half's address. The two
// halves sit at different offsets and therefore need separate callbacks.
void bio_pair_end_first(bio* b, int err) { bio_pair_end(container_of(b, &bio_pair::bio1), err); }
void bio_pair_end_second(bio* b, int err) { bio_pair_end(container_of(b, &bio_pair::bio2), err); }

u64 page_phys(const page* p) { return static_cast<u64>(page_to_pfn(p)) << PAGE_SHIFT; }

} // namespace

const bio_slab_registry_view* bio_slab_registry_get() { return &registry; }

// Rounds a vector count up to the smallest pool that holds it: 1 gives index 0, 5 gives 2 (16
// entries), 129 gives 5 (256 entries), and 257 gives -1. The thresholds must stay in step with the
// sizes in bvec_slabs.
int biovec_pool_index(unsigned nr)
{
	if (nr <= 1)
		return 0;
	if (nr <= 4)
		return 1;
	if (nr <= 16)
		return 2;
	if (nr <= 64)
		return 3;
	if (nr <= 128)
		return 4;
	if (nr <= 256)
		return 5;
	return -1;
}

// Also tears down a partly built set, since bioset_create zeroes the structure first and each
// member is checked. The mempools go before the cache because destroying them returns their
// reserved elements to it.
void bioset_free(bioset* bs)
{
	if (bs->bio_reserve)
		mempool_destroy(bs->bio_reserve);
	if (bs->vec_reserve)
		mempool_destroy(bs->vec_reserve);
	if (bs->bio_cache)
		bio_put_slab(bs);
	kfree(bs);
}

// Creates a set whose bios each have front_reserve bytes ahead of them for the owner's data.
// pool_size is the number of bios, and also of largest vector arrays, held in reserve. Returns
// null on failure, with everything already acquired released.
bioset* bioset_create(unsigned pool_size, unsigned front_reserve)
{
	auto* bs = kzalloc_obj<bioset>(GFP_KERNEL);
	if (!bs)
		return nullptr;
	bs->front_reserve = front_reserve;
	bs->bio_cache = bio_find_or_create_slab(front_reserve);
	if (!bs->bio_cache)
		goto fail;
	bs->bio_reserve = mempool_create(static_cast<int>(pool_size), mempool_alloc_slab, mempool_free_slab,
		bs->bio_cache);
	if (!bs->bio_reserve)
		goto fail;
	bs->vec_reserve = mempool_create(static_cast<int>(pool_size), mempool_alloc_slab, mempool_free_slab,
		bvec_slabs[BIOVEC_MAX_IDX].slab);
	if (!bs->vec_reserve)
		goto fail;
	return bs;
fail:
	bioset_free(bs);
	return nullptr;
}

void bio_init(bio* b)
{
	// Clears only the part ahead of inline_vecs, so the inline vectors hold leftover memory until
	// a page is added.
	memset(b, 0, offsetof(bio, inline_vecs));
	b->status_flags = 1u << BIO_UPTODATE;
	b->completion_cpu = -1;
	// The new bio starts with one reference, owned by whoever allocated it.
	atomic_set(&b->pin_count, 1);
}

// Allocates a bio with room for at least nr_vecs vectors, from bs or, when bs is null, from
// kmalloc. It does not choose a destructor: the caller has to set one before the last bio_put,
// which calls it unchecked. A count of zero or less gives a bio with no vector array.
bio* bio_alloc_bioset(gfp_t mask, int nr_vecs, bioset* bs)
{
	bio* b;
	if (bs) {
		void* p = mempool_alloc(bs->bio_reserve, mask);
		if (!p)
			return nullptr;
		// The pool element starts with the owner's front space, and the bio follows it. The frees
		// subtract the same front_reserve to get back to the element's start.
		b = reinterpret_cast<bio*>(static_cast<char*>(p) + bs->front_reserve);
	} else {
		b = kmalloc_obj<bio>(mask);
		if (!b)
			return nullptr;
	}
	bio_init(b);
	if (nr_vecs <= 0)
		return b;
	unsigned nr = static_cast<unsigned>(nr_vecs);
	if (nr <= BIO_INLINE_VECS) {
		b->vec_array = b->inline_vecs;
		b->max_vecs = BIO_INLINE_VECS;
		return b;
	}
	biovec* v;
	if (bs) {
		unsigned idx = 0;
		v = bvec_alloc_bs(mask, nr, &idx, bs);
		if (v) {
			// max_vecs is the pool's full size, not the requested count: 20 vectors taken from
			// index 3 give a bio with room for 64. The pool index travels in the upper bits of
			// status_flags for bio_free.
			b->max_vecs = bvec_slabs[idx].nr_vecs;
			b->status_flags |= idx << BIO_POOL_SHIFT;
		}
	} else {
		v = kmalloc_array<biovec>(nr, mask);
		b->max_vecs = nr;
	}
	// Undoes the bio allocation the way it was made, so a failed vector allocation leaves nothing
	// behind.
	if (!v) {
		if (bs)
			mempool_free(reinterpret_cast<char*>(b) - bs->front_reserve, bs->bio_reserve);
		else
			kfree(b);
		return nullptr;
	}
	b->vec_array = v;
	return b;
}

bio* bio_alloc(gfp_t mask, int nr_vecs)
{
	bio* b = bio_alloc_bioset(mask, nr_vecs, filesystem_bio_set);
	if (b)
		b->destructor = bio_fs_destructor;
	return b;
}

bio* bio_kmalloc(gfp_t mask, int nr_vecs)
{
	bio* b = bio_alloc_bioset(mask, nr_vecs, nullptr);
	if (b)
		b->destructor = bio_kmalloc_destructor;
	return b;
}

// Estimates how many page vectors a bio for this device can hold: the sector limit in pages,
// lowered by the segment limits and capped at BIO_MAX_PAGES. With 4096-byte pages, 1024 sectors
// give 128. A sector limit below one page still gives 1, and a segment limit of zero is ignored.
int bio_get_nr_vecs(bdev* bd)
{
	blk_queue* q = bdev_get_queue(bd);
	unsigned n = BIO_MAX_PAGES;
	if (q) {
		unsigned by_size = (static_cast<unsigned>(q->max_sectors) << 9) >> PAGE_SHIFT;
		n = by_size ? by_size : 1;
		if (q->max_phys_segments && q->max_phys_segments < n)
			n = q->max_phys_segments;
		if (q->max_hw_segments && q->max_hw_segments < n)
			n = q->max_hw_segments;
	}
	return static_cast<int>(n > BIO_MAX_PAGES ? BIO_MAX_PAGES : n);
}

// Returns a bio and its vector array to where they came from. bs must be the set the bio was
// allocated from, as both the front offset and the pools are taken from it.
void bio_free(bio* b, bioset* bs)
{
	if (b->vec_array && b->vec_array != b->inline_vecs) {
		unsigned idx = bio_pool_index(b);
		BUG_ON(idx >= BIOVEC_NR_POOLS);
		if (idx == BIOVEC_MAX_IDX)
			mempool_free(b->vec_array, bs->vec_reserve);
		else
			kmem_cache_free(bvec_slabs[idx].slab, b->vec_array);
	}
	mempool_free(reinterpret_cast<char*>(b) - bs->front_reserve, bs->bio_reserve);
}

// Drops one reference; the last one runs the destructor, after which the bio must not be touched.
// A count already at zero is a bug in the caller and stops the kernel.
void bio_put(bio* b)
{
	BUG_ON(!atomic_read(&b->pin_count));
	if (atomic_dec_and_test(&b->pin_count)) {
		b->queue_next = nullptr;
		b->destructor(b);
	}
}

// The segment count is recomputed only when BIO_SEG_VALID is clear, as it is after bio_init or
// after adding a page that directly follows the previous vector in memory.
unsigned bio_phys_segments(blk_queue* q, bio* b)
{
	if (!bio_flagged(b, BIO_SEG_VALID))
		blk_recount_segments(q, b);
	return b->phys_segments;
}

// Adds one page fragment and returns len, or returns 0 and leaves the bio's contents as they were.
// There are no partial adds, so callers compare the result with the length they asked for. A clone
// is refused outright.
int __bio_add_page(blk_queue* q, bio* b, page* p, unsigned len, unsigned offset, unsigned max_sectors)
{
	if (bio_flagged(b, BIO_CLONED))
		return 0;
	if ((b->residual_size + len) >> 9 > max_sectors)
		return 0;
	if (b->vec_count) {
		biovec* prev = &b->vec_array[b->vec_count - 1];
		// A fragment that continues the previous one within the same page extends that vector and
		// uses no new slot or segment, so this works even when the vector array is full.
		if (p == prev->vec_page && offset == prev->vec_offset + prev->vec_len) {
			prev->vec_len += len;
			if (q->merge_bvec) {
				bvec_merge_data bmd = { b->target_bdev, b->start_sector, b->residual_size, b->rw_flags };
				// The callback sees the vector as it would be extended.
				if (static_cast<unsigned>(q->merge_bvec(q, &bmd, prev)) < len) {
					prev->vec_len -= len;
					return 0;
				}
			}
			b->residual_size += len;
			return static_cast<int>(len);
		}
	}
	if (b->vec_count >= b->max_vecs)
		return 0;
	// phys_segments grows by one per new vector, even where neighbours are contiguous in memory,
	// so it can overstate the real number. When it reaches a limit it is recounted once, and the
	// page is refused only if the limit still holds.
	for (int retried = 0; b->phys_segments >= q->max_phys_segments || b->phys_segments >= q->max_hw_segments;
	     retried = 1) {
		if (retried)
			return 0;
		blk_recount_segments(q, b);
	}
	biovec* v = &b->vec_array[b->vec_count];
	v->vec_page = p;
	v->vec_len = len;
	v->vec_offset = offset;
	if (q->merge_bvec) {
		bvec_merge_data bmd = { b->target_bdev, b->start_sector, b->residual_size, b->rw_flags };
		// The vector is written before the callback so the callback can inspect it. On refusal the
		// slot is cleared, and vec_count was not yet raised.
		if (static_cast<unsigned>(q->merge_bvec(q, &bmd, v)) < len) {
			*v = {};
			return 0;
		}
	}
	if (b->vec_count) {
		biovec* prev = v - 1;
		// The new vector begins exactly where the previous one ends in physical memory, so the two
		// might form one segment and the stored count can no longer be relied on.
		if (page_phys(prev->vec_page) + prev->vec_offset + prev->vec_len == page_phys(p) + offset)
			bio_clear_flag(b, BIO_SEG_VALID);
	}
	b->vec_count++;
	b->phys_segments++;
	b->residual_size += len;
	return static_cast<int>(len);
}

// Uses the queue's max_hw_sectors limit, where bio_add_page uses max_sectors. The queue is passed
// in, so target_bdev need not be set yet.
int bio_add_pc_page(blk_queue* q, bio* b, page* p, unsigned len, unsigned offset)
{
	return __bio_add_page(q, b, p, len, offset, q->max_hw_sectors);
}

int bio_add_page(bio* b, page* p, unsigned len, unsigned offset)
{
	blk_queue* q = bdev_get_queue(b->target_bdev);
	if (!q)
		return 0;
	return __bio_add_page(q, b, p, len, offset, q->max_sectors);
}

unsigned bio_add_pages(bio* b, page* const* pages, unsigned nr)
{
	blk_queue* q = bdev_get_queue(b->target_bdev);
	if (!q)
		return 0;
	return __bio_add_pages(q, b, pages, nr, q->max_sectors);
}

// Adds up to nr whole pages and returns how many were taken, always a leading run of the array. In
// the common case the limits are worked out once for the batch instead of once per page.
unsigned __bio_add_pages(blk_queue* q, bio* b, page* const* pages, unsigned nr, unsigned max_sectors)
{
	if (!nr)
		return 0;
	// A queue that judges each vector, and a clone, take them one by one.
	if (q->merge_bvec || bio_flagged(b, BIO_CLONED)) {
		unsigned n = 0;
		while (n < nr && __bio_add_page(q, b, pages[n], PAGE_SIZE, 0, max_sectors) == static_cast<int>(PAGE_SIZE))
			n++;
		return n;
	}
	// What the bio has room for, each limit once: vectors, sectors, and
	// segments (counted again once when they seem full, as a page's add
	// does).
	const unsigned sectors = b->residual_size >> 9;
	if (sectors + (PAGE_SIZE >> 9) > max_sectors || b->vec_count >= b->max_vecs)
		return 0;
	unsigned seg_limit = q->max_phys_segments < q->max_hw_segments ? q->max_phys_segments : q->max_hw_segments;
	if (b->phys_segments >= seg_limit) {
		blk_recount_segments(q, b);
		if (b->phys_segments >= seg_limit)
			return 0;
	}
	unsigned k = nr;
	if (k > b->max_vecs - b->vec_count)
		k = b->max_vecs - b->vec_count;
	// Whole pages that still fit under the sector limit. With 4096-byte pages, a limit of 1024 and
	// 1000 sectors used, 24 remain and 3 pages fit. The checks above ensure room for at least one
	// page, so none of these subtractions wraps.
	if (k > (max_sectors - sectors) / (PAGE_SIZE >> 9))
		k = (max_sectors - sectors) / (PAGE_SIZE >> 9);
	if (k > seg_limit - b->phys_segments)
		k = seg_limit - b->phys_segments;
	biovec* v = &b->vec_array[b->vec_count];
	// Whole pages: a vector continues the one before it in memory when its
	// page is the next frame and the one before ends its page.  The page
	// records are one array in frame order (page_to_pfn), so the next
	// frame's record is the next record.
	const biovec* prev = b->vec_count ? v - 1 : nullptr;
	// Stays null unless the last vector reaches the end of its page, since otherwise the next
	// frame would not continue it in memory.
	const page* next_frame = prev && prev->vec_offset + prev->vec_len == PAGE_SIZE ? prev->vec_page + 1 : nullptr;
	bool merges = false;
	for (unsigned i = 0; i < k; i++, v++) {
		page* p = pages[i];
		merges |= p == next_frame;
		*v = { p, static_cast<unsigned>(PAGE_SIZE), 0 };
		next_frame = p + 1;
	}
	if (merges)
		bio_clear_flag(b, BIO_SEG_VALID);
	b->vec_count = static_cast<decltype(b->vec_count)>(b->vec_count + k);
	b->phys_segments += k;
	b->residual_size += k * static_cast<unsigned>(PAGE_SIZE);
	return k;
}

// Copies the vectors and I/O position but shares the data pages without taking references on them.
// The target's vector array must hold at least source->max_vecs entries. BIO_CLONED makes the add
// functions refuse further pages.
void __bio_clone(bio* target, bio* source)
{
	memcpy(target->vec_array, source->vec_array, source->max_vecs * sizeof(biovec));
	target->start_sector = source->start_sector;
	target->target_bdev = source->target_bdev;
	bio_set_flag(target, BIO_CLONED);
	target->rw_flags = source->rw_flags;
	target->vec_count = source->vec_count;
	target->residual_size = source->residual_size;
	target->vec_index = source->vec_index;
}

// Asking for max_vecs rather than vec_count gives __bio_clone the room it needs, because it copies
// the whole array. The clone comes back with one reference, or null if memory is short.
bio* bio_clone(bio* b, gfp_t mask)
{
	bio* c = bio_alloc_bioset(mask, static_cast<int>(b->max_vecs), filesystem_bio_set);
	if (!c)
		return nullptr;
	c->destructor = bio_fs_destructor;
	__bio_clone(c, b);
	return c;
}

// Drops one of the pair's three shares. The last one completes the parent with the recorded error
// and returns the pair, so the halves embedded in it are gone afterwards.
void bio_pair_release(bio_pair* bp)
{
	if (atomic_dec_and_test(&bp->pending)) {
		bio* parent = static_cast<bio*>(bp->bio1.done_private);
		bio_endio(parent, bp->error);
		mempool_free(bp, bio_pair_reserve);
	}
}

// Splits a single-vector bio after first_sectors into two halves that share its page. Splitting
// 4096 bytes at sector 100 after 3 sectors gives 1536 bytes at 100 and 2560 bytes at 103, with the
// second vector's offset moved up by 1536. The parent must stay alive until both halves are done.
bio_pair* bio_split(bio* b, unsigned first_sectors)
{
	BUG_ON(b->vec_count != 1 || b->vec_index != 0);
	auto* bp = static_cast<bio_pair*>(mempool_alloc(bio_pair_reserve, GFP_STD_NOIO));
	if (!bp)
		return nullptr;
	// One share for each half and one for the caller, who must drop it with bio_pair_release. That
	// keeps the pair alive while the caller is still submitting the halves.
	atomic_set(&bp->pending, 3);
	bp->error = 0;
	bp->bio1 = *b;
	bp->bio2 = *b;
	unsigned first_bytes = first_sectors << 9;
	bp->bio2.start_sector += first_sectors;
	bp->bio2.residual_size -= first_bytes;
	bp->bio1.residual_size = first_bytes;
	bp->bv1 = b->vec_array[0];
	bp->bv2 = b->vec_array[0];
	bp->bv2.vec_offset += first_bytes;
	bp->bv2.vec_len -= first_bytes;
	bp->bv1.vec_len = first_bytes;
	// Each half points at its own vector inside the pair, so trimming the lengths leaves the
	// parent's vector untouched.
	bp->bio1.vec_array = &bp->bv1;
	bp->bio2.vec_array = &bp->bv2;
	bp->bio1.max_vecs = 1;
	bp->bio2.max_vecs = 1;
	bp->bio1.on_done = bio_pair_end_first;
	bp->bio2.on_done = bio_pair_end_second;
	bp->bio1.done_private = b;
	bp->bio2.done_private = bio_pair_reserve;
	return bp;
}

// Counts hardware sectors from the first vector to a byte offset within the page of vector index.
// With 512-byte sectors and two 4096-byte vectors at offset 0, index 1 and offset 1024 give 8 + 2
// = 10. An index past the end is clamped to the last vector, and an empty bio gives 0.
unsigned bio_sector_offset(bio* b, unsigned short index, unsigned offset)
{
	unsigned sector_sz = 512;
	if (blk_queue* q = bdev_get_queue(b->target_bdev); q && q->hw_sector_size)
		sector_sz = q->hw_sector_size;
	if (!b->vec_count)
		return 0;
	if (index >= b->vec_count)
		index = static_cast<unsigned short>(b->vec_count - 1);
	unsigned sectors = 0;
	for (unsigned i = 0; i <= index; i++) {
		biovec* v = &b->vec_array[i];
		if (i < index)
			sectors += v->vec_len / sector_sz;
		else if (offset > v->vec_offset)
			sectors += (offset - v->vec_offset) / sector_sz;
	}
	return sectors;
}

void zero_fill_bio(bio* b)
{
	for (unsigned i = b->vec_index; i < b->vec_count; i++) {
		biovec* v = &b->vec_array[i];
		// The atomic mapping slot may also be used from interrupt context, so interrupts stay off
		// on this CPU from mapping to unmapping.
		unsigned long flags = local_irq_save();
		char* data = static_cast<char*>(kmap_atomic(v->vec_page, KM_BIO_SRC_IRQ));
		memset(data + v->vec_offset, 0, v->vec_len);
		kunmap_atomic(data, KM_BIO_SRC_IRQ);
		local_irq_restore(flags);
	}
}

// Reports completion to the owner through on_done. A bio whose BIO_UPTODATE flag was cleared
// earlier is reported as -EIO even if this call passes no error. No reference is dropped here;
// that is left to the callback.
void bio_endio(bio* b, int error)
{
	if (error)
		bio_clear_flag(b, BIO_UPTODATE);
	else if (!bio_flagged(b, BIO_UPTODATE))
		error = -EIO;
	if (b->on_done)
		b->on_done(b, error);
}

namespace {

// The pages that bytes [addr, addr + len) touch.
unsigned pages_spanned(unsigned long addr, unsigned long len)
{
	// Rounds the end up and the start down. With 4096-byte pages, 200 bytes at address 4000 touch
	// two pages: 8295 >> 12 is 2, minus 0.
	return static_cast<unsigned>(((addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (addr >> PAGE_SHIFT));
}

// A copy record for nr_pages vector entries and nsegs segments (null when
// the sizes overflow or memory is short).
bio_copy_record* copy_record_alloc(unsigned nr_pages, unsigned nsegs, gfp_t mask)
{
	size_t tail;
	if (!bio_copy_record::tail_bytes(nr_pages, nsegs, &tail))
		return nullptr;
	auto* rec = kmalloc_flex<bio_copy_record, u8>(tail, mask);
	if (!rec)
		return nullptr;
	// Only the two counts are set here; the caller fills in the segments, the vector copy and
	// pages_are_ours.
	rec->nr_vecs = nr_pages;
	rec->nr_segments = nsegs;
	return rec;
}

void bio_map_kern_done(bio* b, int) { bio_put(b); }

// Completion for bio_copy_kern. A successful read is copied back to the caller's buffer, whose
// address is kept in the record's single segment. Pages, record and reference are released
// whatever the outcome.
void bio_copy_kern_done(bio* b, int error)
{
	auto* rec = static_cast<bio_copy_record*>(b->done_private);
	char* p = reinterpret_cast<char*>(static_cast<unsigned long>(rec->segments()[0].address));
	bool copy_back = !bio_data_dir_write(b) && !error;
	for (unsigned i = 0; i < b->vec_count; i++) {
		biovec* v = &b->vec_array[i];
		if (copy_back) {
			memcpy(p, static_cast<char*>(kmap(v->vec_page)) + v->vec_offset, v->vec_len);
			kunmap(v->vec_page);
		}
		p += v->vec_len;
		if (rec->pages_are_ours)
			__free_page(v->vec_page);
	}
	kfree(rec);
	bio_put(b);
}

} // namespace

// Builds a bio straight over a kernel buffer, with no copy and no page references, so the buffer
// must stay valid until completion. The address has to be one virt_to_page can handle. If the
// queue cannot take the whole length the result is -EINVAL, not a shorter bio.
bio* bio_map_kern(blk_queue* q, void* data, unsigned len, gfp_t mask)
{
	unsigned long kaddr = reinterpret_cast<unsigned long>(data);
	unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = kaddr >> PAGE_SHIFT;
	bio* b = bio_alloc(mask, static_cast<int>(end - start));
	if (!b)
		return ERR_PTR<bio>(-ENOMEM);
	unsigned offset = kaddr & ~PAGE_MASK;
	char* p = static_cast<char*>(data);
	for (unsigned left = len; left;) {
		unsigned bytes = PAGE_SIZE - offset;
		if (bytes > left)
			bytes = left;
		if (bio_add_pc_page(q, b, virt_to_page(p), bytes, offset) < static_cast<int>(bytes))
			break;
		p += bytes;
		left -= bytes;
		offset = 0;
	}
	b->on_done = bio_map_kern_done;
	if (b->residual_size != len) {
		bio_put(b);
		return ERR_PTR<bio>(-EINVAL);
	}
	return b;
}

// Builds a bio over freshly allocated pages instead of the caller's buffer. Data for a write is
// copied in here; data from a read is copied back at completion, so for a read the buffer must
// remain valid until then. Errors come back as ERR_PTR values, not null.
bio* bio_copy_kern(blk_queue* q, void* data, unsigned len, gfp_t mask, bool reading)
{
	unsigned long uaddr = reinterpret_cast<unsigned long>(data);
	// Filling starts at offset 0 of each new page, so the span of the original address is enough
	// and may be one page more than is used.
	unsigned nr_pages = pages_spanned(uaddr, len);
	if (!len)
		return ERR_PTR<bio>(-EINVAL);
	// One allocation for the record, its vector copy and its one segment.
	bio_copy_record* rec = copy_record_alloc(nr_pages, 1, mask);
	if (!rec)
		return ERR_PTR<bio>(-ENOMEM);
	rec->segments()[0] = { static_cast<u32>(uaddr), len };
	rec->pages_are_ours = true;
	bio* b = bio_alloc(mask, static_cast<int>(nr_pages));
	if (!b) {
		kfree(rec);
		return ERR_PTR<bio>(-ENOMEM);
	}
	// The device writes to the pages when reading; a write goes out to it.
	if (!reading)
		b->rw_flags |= 1u << BIO_RW;
	for (unsigned left = len; left;) {
		unsigned bytes = left < PAGE_SIZE ? left : PAGE_SIZE;
		// Zeroed for a read, which a short transfer leaves partly unwritten.
		page* pg = alloc_page(q->bounce_alloc_flags | mask | (reading ? GFP_ZERO_FILL : 0));
		if (!pg) {
			for (unsigned i = 0; i < b->vec_count; i++)
				__free_page(b->vec_array[i].vec_page);
			bio_put(b);
			kfree(rec);
			return ERR_PTR<bio>(-ENOMEM);
		}
		// A page the queue refuses ends the filling and is not kept.
		if (bio_add_pc_page(q, b, pg, bytes, 0) < static_cast<int>(bytes)) {
			__free_page(pg);
			break;
		}
		left -= bytes;
	}
	if (!reading) {
		const char* p = static_cast<const char*>(data);
		for (unsigned i = 0; i < b->vec_count; i++) {
			biovec* v = &b->vec_array[i];
			memcpy(static_cast<char*>(kmap(v->vec_page)) + v->vec_offset, p, v->vec_len);
			kunmap(v->vec_page);
			p += v->vec_len;
		}
	}
	memcpy(rec->vecs(), b->vec_array, b->vec_count * sizeof(biovec));
	b->done_private = rec;
	b->on_done = bio_copy_kern_done;
	return b;
}

namespace {

bool page_is_compound(const page* p) { return page_test(p, PAGE_COMPOUND_HEAD) || page_test(p, PAGE_COMPOUND_TAIL); }


void bio_release_pages(bio* b)
{
	for (unsigned i = 0; i < b->vec_count; i++)
		if (page* p = b->vec_array[i].vec_page)
			put_page(p);
}

void bio_dirty_work_run(work*);

bio* bio_dirty_list;
work bio_dirty_work = { 0, { &bio_dirty_work.link, &bio_dirty_work.link }, bio_dirty_work_run };

// Dirties and releases the pages of bios queued by bio_pages_settle_dirty. The whole list is
// detached with interrupts off, so a completion on this CPU cannot add a bio between the read and
// the reset.
void bio_dirty_work_run(work*)
{
	unsigned long flags = local_irq_save();
	bio* b = bio_dirty_list;
	bio_dirty_list = nullptr;
	local_irq_restore(flags);
	while (b) {
		// The link must be read before bio_put, which may free the bio.
		bio* next = static_cast<bio*>(b->done_private);
		bio_pages_mark_dirty(b);
		bio_release_pages(b);
		bio_put(b);
		b = next;
	}
}

} // namespace

// Pins the user pages behind the segments and puts them in a bio without copying. write_to_vm
// means the device fills user memory, so the pages are pinned for writing. Every segment must
// start on the queue's DMA alignment. The finished bio is to be released with bio_unmap_user.
bio* bio_map_user_vector(blk_queue* q, bdev* bd, const iovec* iov, int count, bool write_to_vm, gfp_t mask)
{
	unsigned alignment = q ? q->dma_alignment : 511;
	unsigned nr_pages = 0;
	for (int i = 0; i < count; i++) {
		unsigned long uaddr = iov[i].iov_base.addr();
		unsigned long end = (uaddr + iov[i].iov_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (uaddr & alignment)
			return ERR_PTR<bio>(-EINVAL);
		nr_pages += static_cast<unsigned>(end - (uaddr >> PAGE_SHIFT));
	}
	if (!nr_pages)
		return ERR_PTR<bio>(-EINVAL);
	bio* b = bio_alloc(mask, static_cast<int>(nr_pages));
	if (!b)
		return ERR_PTR<bio>(-ENOMEM);
	auto** pages = kzalloc_array<page*>(nr_pages, mask);
	if (!pages) {
		bio_put(b);
		return ERR_PTR<bio>(-ENOMEM);
	}
	unsigned cur = 0;
	for (int i = 0; i < count; i++) {
		unsigned long uaddr = iov[i].iov_base.addr();
		unsigned long len = iov[i].iov_len;
		unsigned local_nr = pages_spanned(uaddr, len);
		unsigned limit = cur + local_nr;
		// The result can be a negative error or fewer pages than asked; the signed comparison
		// catches both.
		int got = get_user_pages_fast(uaddr, static_cast<int>(local_nr), write_to_vm, &pages[cur]);
		if (got < static_cast<int>(local_nr)) {
			// Every page still pinned is in the array exactly once.
			for (unsigned j = 0; j < nr_pages; j++)
				if (pages[j])
					put_page(pages[j]);
			kfree(pages);
			bio_put(b);
			return ERR_PTR<bio>(-EFAULT);
		}
		unsigned offset = uaddr & ~PAGE_MASK;
		unsigned j = cur;
		// The length test also covers an empty segment that starts inside a page: it pins one page
		// by the rounding, adds nothing here, and the page is released below.
		for (; j < limit && len; j++) {
			unsigned bytes = PAGE_SIZE - offset;
			if (bytes > len)
				bytes = static_cast<unsigned>(len);
			if (bio_add_pc_page(q, b, pages[j], bytes, offset) < static_cast<int>(bytes))
				break;
			len -= bytes;
			offset = 0;
		}
		cur = j;
		// Pages the queue did not take are released now, and forgotten
		// so a later failure does not release them again.
		for (; j < limit; j++) {
			put_page(pages[j]);
			pages[j] = nullptr;
		}
	}
	kfree(pages);
	if (!write_to_vm)
		b->rw_flags |= 1u << BIO_RW;
	b->target_bdev = bd;
	bio_set_flag(b, BIO_USER_MAPPED);
	bio_get(b);   // the unmap's reference
	return b;
}

bio* bio_map_user(blk_queue* q, bdev* bd, unsigned long uaddr, unsigned len, bool write_to_vm, gfp_t mask)
{
	iovec iov = { user_ptr<void>::from_addr(uaddr), len };
	return bio_map_user_vector(q, bd, &iov, 1, write_to_vm, mask);
}

// Only a read dirties the pages, as the device has then changed them. The two puts drop the
// allocation's reference and the extra one taken when the bio was mapped. Taking the page lock can
// sleep, so this needs process context.
void bio_unmap_user(bio* b)
{
	for (unsigned i = 0; i < b->vec_count; i++) {
		page* p = b->vec_array[i].vec_page;
		if (!bio_data_dir_write(b))
			(void)set_page_dirty_lock(p);
		put_page(p);
	}
	bio_put(b);
	bio_put(b);
}

namespace {

// Walks the bio's vectors (lengths from the saved copy) against the user
// segments, copying one way; a fault is remembered and the walk goes on so
// pages can still be freed.
int bio_copy_segments(bio* b, const biovec* saved, const bio_copy_segment* seg, unsigned count, bool to_user,
	bool from_user, bool free_pages)
{
	int ret = 0;
	unsigned idx = 0, seg_off = 0;
	for (unsigned i = 0; i < b->vec_count; i++) {
		biovec* v = &b->vec_array[i];
		unsigned left = saved[i].vec_len;
		char* kaddr = static_cast<char*>(kmap(v->vec_page)) + v->vec_offset;
		// Vectors and segments need not line up. Two 4096-byte vectors against segments of 5000
		// and 3192 bytes copy 4096, then 904, then 3192. An empty segment copies nothing and is
		// stepped over.
		while (left && idx < count) {
			unsigned bytes = seg[idx].length - seg_off;
			if (bytes > left)
				bytes = left;
			auto uaddr = user_ptr<char>::from_addr(static_cast<unsigned long>(seg[idx].address) + seg_off);
			unsigned long missed = 0;
			if (to_user)
				missed = copy_to_user(uaddr, kaddr, bytes);
			else if (from_user)
				missed = copy_from_user(kaddr, uaddr, bytes);
			if (missed)
				ret = -EFAULT;
			left -= bytes;
			kaddr += bytes;
			seg_off += bytes;
			if (seg_off == seg[idx].length) {
				idx++;
				seg_off = 0;
			}
		}
		kunmap(v->vec_page);
		if (free_pages)
			__free_page(v->vec_page);
	}
	return ret;
}

} // namespace

// Builds a bio over bounce pages, either allocated here or supplied by map, and for a write copies
// the user data into them. The segments are saved in the record so bio_uncopy_user can copy back
// and clean up later.
bio* bio_copy_user_vector(blk_queue* q, rq_map_data* map, const iovec* iov, int count, bool write_to_vm,
	gfp_t mask)
{
	unsigned nr_pages = 0;
	unsigned long len = 0;
	for (int i = 0; i < count; i++) {
		nr_pages += pages_spanned(iov[i].iov_base.addr(), iov[i].iov_len);
		len += iov[i].iov_len;
	}
	unsigned offset = map ? map->offset & ~PAGE_MASK : 0;
	// Starting inside the first page can push the data over one more boundary. With 4096-byte
	// pages and a map offset of 100, one aligned page of data becomes 3996 bytes in the first page
	// and 100 in the second.
	if (offset)
		nr_pages++;
	unsigned nsegs = count > 0 ? static_cast<unsigned>(count) : 0;
	bio_copy_record* rec = copy_record_alloc(nr_pages, nsegs, mask);
	if (!rec)
		return ERR_PTR<bio>(-ENOMEM);
	for (unsigned i = 0; i < nsegs; i++)
		rec->segments()[i] = { static_cast<u32>(iov[i].iov_base.addr()), static_cast<u32>(iov[i].iov_len) };
	rec->pages_are_ours = !map;
	bio* b = bio_alloc(mask, static_cast<int>(nr_pages));
	if (!b) {
		kfree(rec);
		return ERR_PTR<bio>(-ENOMEM);
	}
	if (!write_to_vm)
		b->rw_flags |= 1u << BIO_RW;
	int ret = 0;
	unsigned long i = 0, group = 0;
	if (map) {
		group = 1ul << map->page_order;
		i = map->offset / PAGE_SIZE;
	}
	while (len) {
		unsigned bytes = PAGE_SIZE - offset;
		if (bytes > len)
			bytes = static_cast<unsigned>(len);
		page* pg;
		if (map) {
			if (i == static_cast<unsigned long>(map->nr_entries) * group) {
				ret = -ENOMEM;
				break;
			}
			// Each map entry is a block of 2^page_order pages, and i counts single pages across
			// them. With order 2, page 5 is the second page of entry 1.
			pg = map->pages[i / group] + (i % group);
			i++;
		} else {
			// A read the device ends short copies the whole buffer back
			// to the user: the pages start zeroed so nothing stale leaks.
			pg = alloc_page(q->bounce_alloc_flags | mask | (write_to_vm ? GFP_ZERO_FILL : 0));
			if (!pg) {
				ret = -ENOMEM;
				break;
			}
		}
		if (bio_add_pc_page(q, b, pg, bytes, offset) < static_cast<int>(bytes)) {
			if (!map)
				__free_page(pg);
			// A refusal by the queue ends the loop without setting an error, so the bio may cover
			// less than was asked; residual_size tells how much it holds.
			break;
		}
		len -= bytes;
		offset = 0;
	}
	if (!ret && !write_to_vm && (!map || !map->null_mapped)) {
		// The lengths must be saved before the copy, since bio_copy_segments reads them from the
		// record.
		memcpy(rec->vecs(), b->vec_array, b->vec_count * sizeof(biovec));
		ret = bio_copy_segments(b, rec->vecs(), rec->segments(), nsegs, false, true, false);
	}
	if (ret) {
		if (!map)
			for (unsigned k = 0; k < b->vec_count; k++)
				__free_page(b->vec_array[k].vec_page);
		bio_put(b);
		kfree(rec);
		return ERR_PTR<bio>(ret);
	}
	memcpy(rec->vecs(), b->vec_array, b->vec_count * sizeof(biovec));
	b->done_private = rec;
	return b;
}

bio* bio_copy_user(blk_queue* q, rq_map_data* map, unsigned long uaddr, unsigned len, bool write_to_vm, gfp_t mask)
{
	iovec iov = { user_ptr<void>::from_addr(uaddr), len };
	return bio_copy_user_vector(q, map, &iov, 1, write_to_vm, mask);
}

// Ends a bio made by bio_copy_user_vector and must run in the context of the process that owns the
// buffer. For a write both copy directions are off, and the walk only frees the pages that belong
// to the record. Returns -EFAULT if part of the user memory could not be written.
int bio_uncopy_user(bio* b)
{
	auto* rec = static_cast<bio_copy_record*>(b->done_private);
	int ret = 0;
	if (!bio_flagged(b, BIO_NULL_MAPPED))
		ret = bio_copy_segments(b, rec->vecs(), rec->segments(), rec->nr_segments, !bio_data_dir_write(b), false,
			rec->pages_are_ours);
	kfree(rec);
	bio_put(b);
	return ret;
}

// Skips empty vectors and compound pages. set_page_dirty_lock may sleep, so this has to be called
// from process context.
void bio_pages_mark_dirty(bio* b)
{
	for (unsigned i = 0; i < b->vec_count; i++)
		if (page* p = b->vec_array[i].vec_page; p && !page_is_compound(p))
			(void)set_page_dirty_lock(p);
}

// Finishes a read into user pages from completion context and takes over the caller's reference.
// Pages already dirty, and compound ones, are released at once; if others remain, the bio goes to
// the work item, which dirties and releases them.
void bio_pages_settle_dirty(bio* b)
{
	unsigned remaining = 0;
	for (unsigned i = 0; i < b->vec_count; i++) {
		page* p = b->vec_array[i].vec_page;
		if (!p)
			continue;
		if (page_test(p, PAGE_DIRTY) || page_is_compound(p)) {
			put_page(p);
			// Cleared so that the work item does not release this page a second time.
			b->vec_array[i].vec_page = nullptr;
		} else {
			remaining++;
		}
	}
	if (!remaining) {
		bio_put(b);
		return;
	}
	// Dirtying takes the page lock, which completion context cannot.
	unsigned long flags = local_irq_save();
	// done_private becomes the list link here, so its previous contents must no longer be needed.
	b->done_private = bio_dirty_list;
	bio_dirty_list = b;
	local_irq_restore(flags);
	schedule_work(&bio_dirty_work);
}

namespace {

// The order matters: bioset_create needs the registry array, and its vector reserve draws on the
// bvec_slabs caches, so both are set up first. Block I/O cannot work without these pools, so a
// failure panics.
int __init bio_boot_init()
{
	registry.entries = kzalloc_array<bio_slab_entry*>(BIO_SLAB_INITIAL, GFP_KERNEL);
	if (!registry.entries)
		panic("bio: can't allocate bios\n");
	registry.max = BIO_SLAB_INITIAL;
	for (auto& s : bvec_slabs)
		s.slab = kmem_cache_create(s.name, s.nr_vecs * sizeof(biovec), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED,
			nullptr);
	filesystem_bio_set = bioset_create(2, 0);
	if (!filesystem_bio_set)
		panic("bio: can't allocate bios\n");
	// For mempool_kmalloc the pool's data pointer carries the element size, which is why a size is
	// cast to a pointer.
	bio_pair_reserve = mempool_create(2, mempool_kmalloc, mempool_kfree, reinterpret_cast<void*>(sizeof(bio_pair)));
	if (!bio_pair_reserve)
		panic("bio: can't create split pool\n");
	return 0;
}

} // namespace
subsys_initcall(bio_boot_init);
