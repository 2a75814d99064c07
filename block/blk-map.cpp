// User buffers of packet-command requests: each piece is mapped in place
// (pages pinned) when the queue can take its alignment, or copied through
// kernel pages, then bounced if the device needs it and appended to the
// request.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bounce.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/mm.h>
#include <zuvex/uio.h>

namespace {

constexpr unsigned PIECE_BYTES = 1u << 20;

unsigned pages_touched(unsigned long addr, unsigned long len)
{
	return static_cast<unsigned>(((addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (addr >> PAGE_SHIFT));
}

bool misaligned(const blk_queue* q, unsigned long uaddr, unsigned long len)
{
	return (uaddr & q->dma_alignment) || (len & q->dma_alignment) || (len & q->pad_mask);
}

// The bio a request carries stands for the caller's one when it bounced.
bio* mapped_bio(bio* b) { return bio_flagged(b, BIO_BOUNCED) ? static_cast<bio*>(b->done_private) : b; }

int unmap_one(bio* b)
{
	bio* m = mapped_bio(b);
	int ret = 0;
	if (bio_flagged(m, BIO_USER_MAPPED))
		bio_unmap_user(m);
	else
		ret = bio_uncopy_user(m);
	bio_put(b);
	return ret;
}

// Bounces the new bio, keeps a reference for the unmap and hands it to
// the request; on failure the piece is undone.
int attach(blk_queue* q, request* rq, bio* b, rq_map_data* map, blk_rq_user_map* keep)
{
	if (map && map->null_mapped)
		bio_set_flag(b, BIO_NULL_MAPPED);
	blk_queue_bounce(q, &b);
	bio_get(b);
	if (keep->count == BLK_RQ_USER_PIECES) {
		bio_endio(b, 0);
		(void)unmap_one(b);
		return -EINVAL;
	}
	if (int err = blk_rq_append_bio(q, rq, b)) {
		bio_endio(b, 0);
		(void)unmap_one(b);
		return err;
	}
	keep->bios[keep->count++] = b;
	return 0;
}

void unmap_all_on_failure(request* rq, blk_rq_user_map* keep)
{
	(void)blk_rq_unmap_user(keep);
	rq->first_bio = rq->last_bio = nullptr;
}

} // namespace

int blk_rq_map_user(blk_queue* q, request* rq, rq_map_data* map, unsigned long uaddr, unsigned len, gfp_t gfp,
	blk_rq_user_map* keep)
{
	keep->count = 0;
	if (len > static_cast<unsigned>(q->max_hw_sectors) << 9 || !len)
		return -EINVAL;
	if (!uaddr && (!map || !map->null_mapped))
		return -EINVAL;
	bool reading = rq_data_dir(rq) == 0;
	bool copied = false;
	unsigned left = len;
	while (left) {
		unsigned piece = left < PIECE_BYTES ? left : PIECE_BYTES;
		// A piece over more than 256 pages gives up one page.
		if (pages_touched(uaddr, piece) > 256)
			piece -= PAGE_SIZE;
		bool copy = map || misaligned(q, uaddr, piece);
		bio* b = copy ? bio_copy_user(q, map, uaddr, piece, reading, gfp)
			: bio_map_user(q, nullptr, uaddr, piece, reading, gfp);
		if (IS_ERR(b)) {
			unmap_all_on_failure(rq, keep);
			return static_cast<int>(PTR_ERR(b));
		}
		if (!keep->count)
			copied = copy;
		unsigned done = b->residual_size;
		if (int err = attach(q, rq, b, map, keep)) {
			unmap_all_on_failure(rq, keep);
			return err;
		}
		if (!done) {
			unmap_all_on_failure(rq, keep);
			return -EINVAL;
		}
		if (map)
			map->offset += done;
		uaddr += done;
		left -= done < left ? done : left;
	}
	if (copied)
		rq_flag_set(rq, REQ_COPY_USER);
	rq->xfer_buffer = nullptr;
	rq->payload = nullptr;
	return 0;
}

int blk_rq_map_user_iov(blk_queue* q, request* rq, rq_map_data* map, const iovec* iov, int count, unsigned len,
	gfp_t gfp, blk_rq_user_map* keep)
{
	keep->count = 0;
	if (!iov || count <= 0)
		return -EINVAL;
	unsigned alignment = q ? q->dma_alignment : 511;
	bool copy = map != nullptr || (q && (len & q->pad_mask));
	for (int i = 0; i < count; i++)
		if (iov[i].iov_base.addr() & alignment)
			copy = true;
	bool reading = rq_data_dir(rq) == 0;
	bio* b = copy ? bio_copy_user_vector(q, map, iov, count, reading, gfp)
		: bio_map_user_vector(q, nullptr, iov, count, reading, gfp);
	if (IS_ERR(b))
		return static_cast<int>(PTR_ERR(b));
	if (b->residual_size != len) {
		bio_endio(b, 0);
		bio_get(b);
		keep->bios[keep->count++] = b;
		unmap_all_on_failure(rq, keep);
		return -EINVAL;
	}
	if (int err = attach(q, rq, b, map, keep)) {
		unmap_all_on_failure(rq, keep);
		return err;
	}
	if (copy)
		rq_flag_set(rq, REQ_COPY_USER);
	rq->xfer_buffer = nullptr;
	rq->payload = nullptr;
	return 0;
}

int blk_rq_unmap_user(blk_rq_user_map* keep)
{
	int ret = 0;
	for (int i = 0; i < keep->count; i++) {
		int err = unmap_one(keep->bios[i]);
		if (err && !ret)
			ret = err;
	}
	keep->count = 0;
	return ret;
}
