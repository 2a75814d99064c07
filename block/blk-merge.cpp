// Segments and merges: counting physical segments under a queue's limits,
// whether a bio may join a request and whether two requests may join,
// recomputing a request after a partial completion, and the scatter list
// of a request.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/elevator.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/ioprio.h>
#include <zuvex/mmzone.h>
#include <zuvex/printk.h>
#include <zuvex/scatterlist.h>

namespace {

// Counts the segments a bio or request makes under its queue's limits, and uses those counts to
// decide merges. joins_segment holds the rule for when a vector extends the previous segment; the
// counting loop and blk_rq_map_sg both apply it, so the scatter list is built by the rule the
// counts were made with. The two bio merge checks book the added segments in the request and leave
// the linking to their caller, while blk_requests_join does a whole merge and releases the second
// request. After a partial completion, blk_request_advance moves the request's position and
// blk_recalc_rq_segments recounts what is left.
u64 bvec_phys(const biovec* v) { return (static_cast<u64>(page_to_pfn(v->vec_page)) << PAGE_SHIFT) + v->vec_offset; }

// Physical addresses decide, so two pieces of one page join just as adjacent frames do: offset 0
// with length 512 meets offset 512.
bool bvec_contiguous(const biovec* a, const biovec* b) { return bvec_phys(a) + a->vec_len == bvec_phys(b); }

// The range from a segment's first byte to the next vector's last byte
// stays inside one boundary window.
bool bvec_within_boundary(blk_queue* q, u64 seg_start, const biovec* next)
{
	u64 last = bvec_phys(next) + next->vec_len - 1;
	u64 mask = q->segment_boundary_mask;
	// Setting all mask bits gives the last address of a window. With mask 0xFFFF, 0x1F000 and
	// 0x1FFFF both give 0x1FFFF, but 0x20000 gives 0x2FFFF and is refused.
	return (seg_start | mask) == (last | mask);
}

bool page_above_limit(blk_queue* q, const biovec* v) { return page_to_pfn(v->vec_page) > q->bounce_limit_pfn; }

// Whether v continues the segment that ends with prev (seg_size bytes,
// starting at seg_start).
bool joins_segment(blk_queue* q, const biovec* prev, u64 seg_start, unsigned seg_size, const biovec* v)
{
	if (!blk_queue_flag(q, QUEUE_FLAG_CLUSTER))
		return false;
	// A vector above the bounce limit always starts a segment of its own, even when it is
	// contiguous.
	if (page_above_limit(q, v) || page_above_limit(q, prev))
		return false;
	if (seg_size + v->vec_len > q->max_segment_size)
		return false;
	if (!bvec_contiguous(prev, v))
		return false;
	return bvec_within_boundary(q, seg_start, v);
}

// Counts the segments of a chain of bios starting at b.
unsigned blk_segment_count(blk_queue* q, bio* first, bool whole_chain)
{
	unsigned segs = 0, seg_size = 0, first_seg_size = 0;
	u64 seg_start = 0;
	const biovec* prev = nullptr;
	bio* last = first;
	// prev and the open segment carry over between bios, so one segment can span several bios of a
	// chain.
	for (bio* b = first; b; b = whole_chain ? b->queue_next : nullptr) {
		last = b;
		for (unsigned i = b->vec_index; i < b->vec_count; i++) {
			const biovec* v = &b->vec_array[i];
			if (prev && joins_segment(q, prev, seg_start, seg_size, v)) {
				seg_size += v->vec_len;
			} else {
				if (segs == 1)
					first_seg_size = seg_size;
				segs++;
				seg_start = bvec_phys(v);
				seg_size = v->vec_len;
			}
			prev = v;
		}
		if (!whole_chain)
			break;
	}
	if (segs == 1)
		first_seg_size = seg_size;
	if (first && segs == 1 && first_seg_size > first->seg_front_size)
		first->seg_front_size = first_seg_size;
	// The segment still open belongs to the last bio; blk_requests_join reads this size to tell
	// whether the next request can continue it.
	if (last && seg_size > last->seg_back_size)
		last->seg_back_size = seg_size;
	return segs;
}

void bio_segments_valid(blk_queue* q, bio* b)
{
	if (!bio_flagged(b, BIO_SEG_VALID))
		blk_recount_segments(q, b);
}

void merge_failed(blk_queue* q, request* rq)
{
	// The flag outlives the bio that did not fit, so a smaller one is not tried against this
	// request later.
	rq_flag_set(rq, REQ_NOMERGE);
	if (q->merge_hint == rq)
		q->merge_hint = nullptr;
}

bool segments_fit(blk_queue* q, request* rq, bio* b)
{
	// Adds the two counts without looking for a join at the seam, so the sum may be one too high
	// but not too low. With limits of 128, 100 + 30 is refused.
	unsigned total = rq->phys_segments + b->phys_segments;
	if (total > q->max_hw_segments || total > q->max_phys_segments) {
		merge_failed(q, rq);
		return false;
	}
	// Success already changes the request, so the caller has to link the bio afterwards.
	rq->phys_segments = static_cast<u16>(total);
	return true;
}

unsigned rq_sector_limit(blk_queue* q, request* rq)
{
	// Packet commands are held only to the hardware limit; other requests obey max_sectors, which
	// blk_queue_max_sectors keeps at 1024 or less.
	return blk_pc_request(rq) ? static_cast<u16>(q->max_hw_sectors) : static_cast<u16>(q->max_sectors);
}

} // namespace

void blk_recount_segments(blk_queue* q, bio* b)
{
	// Without a queue there are no limits to join under, so each vector counts as a segment.
	if (q)
		b->phys_segments = blk_segment_count(q, b, false);
	else
		b->phys_segments = b->vec_count;
	bio_set_flag(b, BIO_SEG_VALID);
}

void blk_recalc_rq_segments(request* rq)
{
	if (!rq->first_bio)
		return;
	rq->phys_segments = static_cast<u16>(blk_segment_count(rq->queue, rq->first_bio, true));
}

bool blk_bio_back_merge_ok(blk_queue* q, request* rq, bio* b)
{
	// With a limit of 255, a request of 250 sectors refuses a 4096-byte bio, since 250 + 8 = 258.
	if (rq->sector_count + (b->residual_size >> 9) > rq_sector_limit(q, rq)) {
		merge_failed(q, rq);
		return false;
	}
	bio_segments_valid(q, rq->last_bio);
	bio_segments_valid(q, b);
	return segments_fit(q, rq, b);
}

bool blk_bio_front_merge_ok(blk_queue* q, request* rq, bio* b)
{
	if (rq->sector_count + (b->residual_size >> 9) > rq_sector_limit(q, rq)) {
		merge_failed(q, rq);
		return false;
	}
	bio_segments_valid(q, rq->first_bio);
	bio_segments_valid(q, b);
	return segments_fit(q, rq, b);
}

int blk_requests_join(blk_queue* q, request* rq, request* next)
{
	if (!rq_mergeable(rq) || !rq_mergeable(next))
		return 0;
	// next must start exactly where rq ends. A return of 1 means next has been released and must
	// not be touched again.
	if (rq_end_sector(rq) != next->pos_sector)
		return 0;
	if (rq_data_dir(rq) != rq_data_dir(next) || rq->disk != next->disk || next->driver_data || rq->driver_data)
		return 0;
	if (blk_discard_rq(rq) != blk_discard_rq(next))
		return 0;
	if (rq->sector_count + next->sector_count > q->max_sectors)
		return 0;
	unsigned total = rq->phys_segments + next->phys_segments;
	if (rq->last_bio && next->first_bio && blk_queue_flag(q, QUEUE_FLAG_CLUSTER)) {
		bio* a = rq->last_bio;
		bio* b = next->first_bio;
		if (a->vec_count && b->vec_count) {
			const biovec* av = &a->vec_array[a->vec_count - 1];
			const biovec* bv = &b->vec_array[b->vec_index];
			unsigned combined = a->seg_back_size + b->seg_front_size;
			// The end of av minus the back segment's size is where that segment starts, so the
			// boundary test covers the whole joined segment and not just its last vector.
			if (combined <= q->max_segment_size && bvec_contiguous(av, bv) &&
			    !page_above_limit(q, av) && !page_above_limit(q, bv) &&
			    bvec_within_boundary(q, bvec_phys(av) + av->vec_len - a->seg_back_size, bv)) {
				// The last segment of rq and the first of next become one: 3 + 2 segments make 4.
				total--;
				// A request with a single segment has the same segment at its front and back, so
				// the joined size must show at its outer end too.
				if (rq->phys_segments == 1)
					rq->first_bio->seg_front_size = combined;
				if (next->phys_segments == 1)
					next->last_bio->seg_back_size = combined;
			}
		}
	}
	if (total > q->max_hw_segments || total > q->max_phys_segments)
		return 0;
	rq->phys_segments = static_cast<u16>(total);
	// The merged request keeps the older start time, so its measured duration covers the bio that
	// waited longest.
	if (time_after(rq->created_at, next->created_at))
		rq->created_at = next->created_at;
	rq->last_bio->queue_next = next->first_bio;
	rq->last_bio = next->last_bio;
	rq->sector_count = rq->hw_sector_count = rq->sector_count + next->sector_count;
	elv_requests_joined(q, rq, next);
	if (rq->disk) {
		rcu_read_lock();
		disk_partition* part = disk_map_sector_rcu(rq->disk, rq->pos_sector);
		// Both requests were counted as pending when they started, but only one will complete, so
		// one count is taken back here.
		part_stat_round_pair(rq->disk, part);
		if (part->pending > 0)
			part->pending--;
		if (part != &rq->disk->whole && rq->disk->whole.pending > 0)
			rq->disk->whole.pending--;
		rcu_read_unlock();
	}
	rq->io_priority = static_cast<u16>(ioprio_pick_best(rq->io_priority, next->io_priority));
	if (next->completion_cpu != -1)
		rq->completion_cpu = next->completion_cpu;
	// The bios now belong to rq; next lets go of them before it is released.
	next->first_bio = next->last_bio = nullptr;
	__blk_put_request(q, next);
	return 1;
}

void blk_request_advance(request* rq, unsigned nr_sectors)
{
	if (!blk_fs_request(rq) && !blk_discard_rq(rq))
		return;
	rq->hw_pos_sector += nr_sectors;
	rq->hw_sector_count -= nr_sectors;
	// The hw_ fields move with each completion; the others follow only when they are not already
	// further ahead.
	if (rq->sector_count >= rq->hw_sector_count && rq->pos_sector <= rq->hw_pos_sector) {
		rq->pos_sector = rq->hw_pos_sector;
		rq->sector_count = rq->hw_sector_count;
		bio* b = rq->first_bio;
		if (b && b->vec_index < b->vec_count) {
			biovec* v = &b->vec_array[b->vec_index];
			rq->cur_sector_count = rq->hw_cur_sector_count = v->vec_len >> 9;
			rq->xfer_buffer = static_cast<char*>(page_address(v->vec_page)) + v->vec_offset;
		} else {
			rq->cur_sector_count = rq->hw_cur_sector_count = 0;
		}
		if (rq->sector_count < rq->cur_sector_count) {
			printk("<3>blk: request botched\n");
			rq->sector_count = rq->cur_sector_count;
		}
	}
}

int blk_rq_map_sg(blk_queue* q, request* rq, scatterlist* sglist)
{
	int nsegs = 0;
	scatterlist* sg = nullptr;
	const biovec* prev = nullptr;
	u64 seg_start = 0;
	for (bio* b = rq->first_bio; b; b = b->queue_next) {
		for (unsigned i = b->vec_index; i < b->vec_count; i++) {
			const biovec* v = &b->vec_array[i];
			if (sg && prev && joins_segment(q, prev, seg_start, sg->length, v)) {
				sg->length += v->vec_len;
			} else {
				sg = sg ? sg + 1 : sglist;
				// The table may carry an end mark from earlier use; it is cleared here and set
				// again on the real last entry.
				sg->page_link &= ~SG_END_BIT;
				sg_set_page(sg, v->vec_page, v->vec_len, v->vec_offset);
				seg_start = bvec_phys(v);
				nsegs++;
			}
			prev = v;
		}
	}
	if (sg && rq_flag(rq, REQ_COPY_USER) && (rq->byte_count & q->pad_mask)) {
		// Rounds the length up to the pad size: with mask 3 and 510 bytes, (3 & ~510) + 1 = 2,
		// giving 512.
		unsigned pad = (q->pad_mask & ~rq->byte_count) + 1;
		sg->length += pad;
		rq->extra_bytes += pad;
	}
	if (sg && q->drain_buffer && q->drain_needed_handler && q->drain_needed_handler(rq)) {
		// On a write the device reads the drain buffer, so old contents are wiped first.
		if (rq_data_dir(rq))
			memset(q->drain_buffer, 0, q->drain_size);
		sg++;
		sg->page_link &= ~SG_END_BIT;
		sg_set_page(sg, virt_to_page(q->drain_buffer), q->drain_size,
			static_cast<unsigned>(reinterpret_cast<unsigned long>(q->drain_buffer) & (PAGE_SIZE - 1)));
		nsegs++;
		rq->extra_bytes += q->drain_size;
	}
	if (sg)
		sg_mark_end(sg);
	return nsegs;
}
