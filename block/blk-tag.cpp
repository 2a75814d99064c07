// Tags: a small number per request handed to hardware that holds several
// commands, from a set that queues may share.  The lowest quarter of the
// tags is kept for synchronous requests.
#include <zuvex/bitops.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// A tag is a bit in busy_bits, and slot_requests maps a taken tag back to its request. Both arrays
// are allocated together and sized by array_depth, while depth_limit may be lower and bounds only
// new tags. Starting a request claims a bit, fills the slot and moves the request to the queue's
// busy_tags list; ending it undoes these steps in reverse. Queues may share a set, so bits are
// claimed atomically and share_count decides when the set is freed.
bool tag_arrays_alloc(blk_tag_set* set, int depth)
{
	auto* slots = static_cast<request**>(kzalloc(sizeof(request*) * static_cast<unsigned>(depth), GFP_ATOMIC));
	auto* bits = static_cast<unsigned long*>(
		kzalloc(BITS_TO_LONGS(static_cast<unsigned long>(depth)) * sizeof(unsigned long), GFP_ATOMIC));
	if (!slots || !bits) {
		kfree(slots);
		kfree(bits);
		return false;
	}
	// The set is touched only after both allocations succeed, so a failed resize leaves the old
	// arrays in use.
	set->slot_requests = slots;
	set->busy_bits = bits;
	set->depth_limit = set->array_depth = depth;
	return true;
}

blk_tag_set* tag_set_create(blk_queue* q, int depth)
{
	auto* set = static_cast<blk_tag_set*>(kzalloc(sizeof(blk_tag_set), GFP_ATOMIC));
	if (!set)
		return nullptr;
	// The pool size as set up or last stored through sysfs: a bound.
	unsigned pool = q ? unguarded_read(q->nr_requests) : 0;
	// Depth is capped at twice the request pool: with 128 requests, 300 becomes 256. A set made
	// without a queue is not capped.
	if (q && depth > static_cast<int>(2 * pool)) {
		depth = static_cast<int>(2 * pool);
		printk("<3>%s: adjusted depth to %d\n", "init_tag_map", depth);
	}
	if (!tag_arrays_alloc(set, depth)) {
		kfree(set);
		return nullptr;
	}
	set->share_count = 1;
	return set;
}

// Drops one user of a set; true when it was freed.
bool tag_set_put(blk_tag_set* set)
{
	if (--set->share_count)
		return false;
	// A set must not be freed while a tag is still out.
	BUG_ON(find_next_bit(set->busy_bits, static_cast<unsigned long>(set->array_depth), 0) <
		static_cast<unsigned long>(set->array_depth));
	kfree(set->slot_requests);
	kfree(set->busy_bits);
	kfree(set);
	return true;
}

} // namespace

blk_tag_set* blk_init_tags(int depth) { return tag_set_create(nullptr, depth); }

int blk_queue_init_tags(blk_queue* q, int depth, blk_tag_set* set)
{
	BUG_ON(set && q->tag_set && set != q->tag_set);
	if (!set && !q->tag_set) {
		set = tag_set_create(q, depth);
		if (!set)
			return -ENOMEM;
	} else if (q->tag_set) {
		// A queue that already has its set is only resized: share_count must not rise again, and
		// busy_tags may hold requests, so it is not initialised anew.
		if (int err = blk_queue_resize_tags(q, depth))
			return err;
		blk_queue_flag_set(q, QUEUE_FLAG_QUEUED);
		return 0;
	} else {
		set->share_count++;
	}
	q->tag_set = set;
	blk_queue_flag_set(q, QUEUE_FLAG_QUEUED);
	INIT_LIST_HEAD(unshared_addr(q->busy_tags));   // set up before the driver starts the queue
	return 0;
}

int blk_queue_resize_tags(blk_queue* q, int depth)
{
	blk_tag_set* set = q->tag_set;
	if (!set)
		return -ENXIO;
	// Shrinking only lowers the limit for new tags. Going from 64 to 16 leaves a request with tag
	// 40 valid, since lookup and completion check array_depth.
	if (depth <= set->array_depth) {
		set->depth_limit = depth;
		return 0;
	}
	// Growing replaces the arrays, which is refused while another user shares the set.
	if (set->share_count != 1)
		return -EBUSY;
	request** old_slots = set->slot_requests;
	unsigned long* old_bits = set->busy_bits;
	int old_depth = set->array_depth;
	if (!tag_arrays_alloc(set, depth))
		return -ENOMEM;
	memcpy(set->slot_requests, old_slots, sizeof(request*) * static_cast<unsigned>(old_depth));
	memcpy(set->busy_bits, old_bits, BITS_TO_LONGS(static_cast<unsigned long>(old_depth)) * sizeof(unsigned long));
	kfree(old_slots);
	kfree(old_bits);
	return 0;
}

int blk_queue_start_tag(blk_queue* q, request* rq)
{
	blk_tag_set* set = q->tag_set;
	if (rq->tag_number != -1 || blk_rq_tagged(rq)) {
		printk("<3>%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag",
			static_cast<void*>(rq), rq->disk ? rq->disk->name : "?", rq->tag_number);
		BUG();
	}
	// Asynchronous requests never take the lowest quarter.
	unsigned long from = rq_is_sync(rq) ? 0 : static_cast<unsigned long>(set->depth_limit / 4);
	unsigned long limit = static_cast<unsigned long>(set->depth_limit);
	unsigned long tag;
	// Another queue sharing the set may take the bit between the search and test_and_set_bit; the
	// loop then searches again.
	do {
		// With a limit of 32 an asynchronous search starts at tag 8 and a synchronous one at 0. A
		// limit below 4 reserves nothing, as the quarter rounds down to 0.
		tag = find_next_zero_bit(set->busy_bits, limit, from);
		if (tag >= limit)
			return 1;
	} while (test_and_set_bit(static_cast<unsigned>(tag), set->busy_bits));
	rq_flag_set(rq, REQ_QUEUED);
	rq->tag_number = static_cast<int>(tag);
	set->slot_requests[tag] = rq;
	// queue_link serves both lists, so the request has to leave the queue's list before it joins
	// busy_tags.
	blkdev_dequeue_request(rq);
	list_add(&rq->queue_link, &q->busy_tags);
	return 0;
}

void blk_queue_end_tag(blk_queue* q, request* rq)
{
	blk_tag_set* set = q->tag_set;
	int tag = rq->tag_number;
	BUG_ON(tag == -1);
	if (!set || tag >= set->array_depth)
		return;
	list_del_init(&rq->queue_link);
	rq_flag_clear(rq, REQ_QUEUED);
	rq->tag_number = -1;
	if (!set->slot_requests[tag])
		printk("<3>%s: tag %d is missing\n", "blk_queue_end_tag", tag);
	// The slot is emptied before the bit is released: once the bit is clear, another queue may
	// claim the tag and fill the slot with its own request.
	set->slot_requests[tag] = nullptr;
	if (!test_and_clear_bit(static_cast<unsigned>(tag), set->busy_bits)) {
		printk("<3>%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
		return;
	}
}

request* blk_queue_find_tag(blk_queue* q, int tag)
{
	blk_tag_set* set = q->tag_set;
	if (!set || tag < 0 || tag >= set->array_depth)
		return nullptr;
	return set->slot_requests[tag];
}

void blk_queue_invalidate_tags(blk_queue* q)
{
	// Tags are added at the head, so this meets the newest request first. The next entry is read
	// before the call, which lets the current one be unlinked.
	list_for_each_safe(pos, nx, &q->busy_tags)
		blk_requeue_request(q, rq_entry_fifo(pos));
}

// Only the flag goes; the set stays attached until blk_queue_release_tag_set.
void blk_queue_free_tags(blk_queue* q) { blk_queue_flag_clear(q, QUEUE_FLAG_QUEUED); }

void blk_queue_release_tag_set(blk_queue* q)
{
	if (!q->tag_set)
		return;
	(void)tag_set_put(q->tag_set);
	q->tag_set = nullptr;
	blk_queue_flag_clear(q, QUEUE_FLAG_QUEUED);
}

void blk_free_tags(blk_tag_set* set)
{
	// The caller must be the last user; queues still sharing the set make this fatal.
	BUG_ON(!tag_set_put(set));
}
