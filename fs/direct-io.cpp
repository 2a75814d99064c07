// Direct I/O: user pages are pinned 64 at a time, the file's blocks mapped
// through the filesystem's block-mapping callback, and page sections that
// continue each other on disk merged into bios written or read straight
// from user memory.  Synchronous requests wait for their bios here;
// asynchronous ones are finished by the last bio's completion, which
// completes the I/O control block.
#include <zuvex/aio.h>
#include <zuvex/backing-dev.h>
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/bitops.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/direct_io.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <asm/irqflags.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uio.h>

namespace {

constexpr unsigned DIO_PAGES = 64;      // user pages pinned per batch
constexpr unsigned DIO_REAP_EVERY = 64; // bio allocations between collections of finished bios
constexpr u32 NO_BLOCK = ~0u;

struct dio_request {
	bio* cur_bio;
	inode* ino;
	int rw;
	loff_t size_at_start;
	dio_lock_kind lock_kind;
	unsigned blkbits;           // log2 of the I/O block size
	unsigned blkfactor;         // file block bits - I/O block bits
	unsigned head_zeroed;
	int pages_estimate;
	size_t request_bytes;
	u32 block_in_file;          // current position in I/O blocks
	unsigned blocks_available;  // I/O blocks of the last mapping not yet used
	u32 final_block_in_request;
	unsigned first_block_in_page;
	int boundary;
	unsigned reap_counter;
	get_block_fn get_block;
	dio_end_io_fn end_io;
	u32 final_block_in_bio;     // next disk block that would continue cur_bio
	u32 next_block_for_io;
	buffer_head map_bh;
	page* cur_page;             // the pending section
	unsigned cur_page_offset;
	unsigned cur_page_len;
	u32 cur_page_block;
	unsigned pages_taken;
	unsigned pages_total;
	unsigned long user_addr;
	page* pages[DIO_PAGES];
	unsigned batch_head, batch_tail;
	int page_error;
	unsigned in_flight;         // the submitter's reference + bios not completed; interrupts off
	bio* finished;              // completed bios of a synchronous request, through done_private
	task_struct* sleeper;
	kiocb* iocb;
	int async;
	int bio_error;
	ssize_t bytes_done;
	bool read_holds_mutex;      // a locked read took i_mutex and lets it go once mapped
};

bool is_write(const dio_request* d) { return d->rw & WRITE; }

void dio_unplug(inode* ino)
{
	backing_dev_info* bdi = ino->i_mapping->backing_dev;
	if (bdi && bdi->unplug_io_fn)
		bdi->unplug_io_fn(bdi, nullptr);
}

// Pins the next batch.  A write whose mapped blocks must still be covered
// writes them from the zero page and reports the pinning error at the end,
// rather than leaving allocated blocks with stale contents.
int dio_refill_pages(dio_request* d)
{
	unsigned nr = d->pages_total - d->pages_taken;
	if (nr > DIO_PAGES)
		nr = DIO_PAGES;
	int got = get_user_pages_fast(d->user_addr, static_cast<int>(nr), !is_write(d), d->pages);
	if (got == 0)
		got = -EFAULT;
	if (got < 0) {
		if (is_write(d) && d->blocks_available) {
			if (!d->page_error)
				d->page_error = got;
			page* z = zero_page();
			get_page(z);
			d->pages[0] = z;
			d->batch_head = 0;
			d->batch_tail = 1;
			return 0;
		}
		return got;
	}
	d->user_addr += static_cast<unsigned long>(got) * PAGE_SIZE;
	d->pages_taken += static_cast<unsigned>(got);
	d->batch_head = 0;
	d->batch_tail = static_cast<unsigned>(got);
	return 0;
}

page* dio_next_user_page(dio_request* d)
{
	if (d->batch_head == d->batch_tail) {
		if (int err = dio_refill_pages(d))
			return ERR_PTR<page>(err);
	}
	return d->pages[d->batch_head++];
}

// Drops the pins of pages taken but not used.
void dio_release_batch(dio_request* d)
{
	while (d->batch_head < d->batch_tail)
		put_page(d->pages[d->batch_head++]);
}

ssize_t dio_finish(dio_request* d, loff_t offset, ssize_t ret)
{
	if (ret == -EIOCBQUEUED)
		ret = 0;
	ssize_t transferred = d->bytes_done;
	// A read never reports bytes past the size the file had when it began.
	if (transferred && !is_write(d) && offset + transferred > d->size_at_start)
		transferred = offset < d->size_at_start ? static_cast<ssize_t>(d->size_at_start - offset) : 0;
	if (d->end_io && d->bytes_done)
		d->end_io(d->iocb, offset, transferred, d->map_bh.b_private);
	if (d->lock_kind == DIO_LOCKING)
		[&]() __no_lock_analysis { up_read(&d->ino->i_alloc_sem); }();
	if (!ret)
		ret = d->page_error;
	if (!ret)
		ret = d->bio_error;
	if (!ret)
		ret = transferred;
	return ret;
}

int dio_finish_bio(dio_request* d, bio* b)
{
	const int err = bio_flagged(b, BIO_UPTODATE) ? 0 : -EIO;
	if (err)
		d->bio_error = err;
	if (d->async && !is_write(d)) {
		bio_pages_settle_dirty(b);
	} else {
		if (!is_write(d))
			bio_pages_mark_dirty(b);
		for (unsigned i = 0; i < b->vec_count; i++)
			if (page* p = b->vec_array[i].vec_page)
				put_page(p);
		bio_put(b);
	}
	return err;
}

void dio_bio_done_sync(bio* b, int)
{
	auto* d = static_cast<dio_request*>(b->done_private);
	unsigned long flags = local_irq_save();
	b->done_private = d->finished;
	d->finished = b;
	if (--d->in_flight == 1 && d->sleeper)
		wake_up_process(d->sleeper);
	local_irq_restore(flags);
}

void dio_bio_done_async(bio* b, int)
{
	auto* d = static_cast<dio_request*>(b->done_private);
	(void)dio_finish_bio(d, b);
	unsigned long flags = local_irq_save();
	unsigned left = --d->in_flight;
	if (left == 1 && d->sleeper)
		wake_up_process(d->sleeper);
	local_irq_restore(flags);
	if (!left) {
		kiocb* iocb = d->iocb;
		ssize_t ret = dio_finish(d, iocb->req_pos, 0);
		kfree(d);
		(void)aio_complete(iocb, ret, 0);
	}
}

// The next finished bio, sleeping while bios are in flight and none has
// finished; null when none is left.
bio* dio_await_one(dio_request* d)
{
	unsigned long flags = local_irq_save();
	while (d->in_flight > 1 && !d->finished) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		d->sleeper = current;
		local_irq_restore(flags);
		io_schedule();
		flags = local_irq_save();
		d->sleeper = nullptr;
	}
	__set_current_state(TASK_RUNNING);
	bio* b = d->finished;
	if (b)
		d->finished = static_cast<bio*>(b->done_private);
	local_irq_restore(flags);
	return b;
}

// Finished bios of a long synchronous request are collected now and then so
// their pages are let go early.
int dio_reap(dio_request* d)
{
	int ret = 0;
	for (;;) {
		unsigned long flags = local_irq_save();
		bio* b = d->finished;
		if (b)
			d->finished = static_cast<bio*>(b->done_private);
		local_irq_restore(flags);
		if (!b)
			break;
		int err = dio_finish_bio(d, b);
		if (!ret)
			ret = err;
	}
	return ret;
}

void dio_submit_bio(dio_request* d)
{
	bio* b = d->cur_bio;
	b->done_private = d;
	unsigned long flags = local_irq_save();
	d->in_flight++;
	local_irq_restore(flags);
	if (d->async && !is_write(d))
		bio_pages_mark_dirty(b);
	submit_bio(d->rw, b);
	d->cur_bio = nullptr;
	d->boundary = 0;
}

int dio_start_bio(dio_request* d, u32 disk_block)
{
	if (++d->reap_counter >= DIO_REAP_EVERY) {
		d->reap_counter = 0;
		if (int err = dio_reap(d))
			return err;
	}
	bdev* bd = d->map_bh.b_device;
	int nr = bio_get_nr_vecs(bd);
	if (d->pages_estimate < nr)
		nr = d->pages_estimate;
	BUG_ON(nr <= 0);
	bio* b = bio_alloc(GFP_KERNEL, nr);
	if (!b)
		return -ENOMEM;
	b->target_bdev = bd;
	b->start_sector = disk_block << (d->blkbits - 9);
	b->on_done = d->async ? dio_bio_done_async : dio_bio_done_sync;
	d->cur_bio = b;
	d->boundary = 0;
	return 0;
}

// 0 when the pending section went into the bio whole, 1 when it did not fit.
int dio_add_pending_page(dio_request* d)
{
	int added = bio_add_page(d->cur_bio, d->cur_page, d->cur_page_len, d->cur_page_offset);
	if (added != static_cast<int>(d->cur_page_len))
		return 1;
	if (d->cur_page_len + d->cur_page_offset == PAGE_SIZE)
		d->pages_estimate--;
	get_page(d->cur_page);
	d->final_block_in_bio = d->cur_page_block + (d->cur_page_len >> d->blkbits);
	return 0;
}

int dio_send_pending_page(dio_request* d)
{
	if (d->cur_bio) {
		if (d->final_block_in_bio != d->cur_page_block)
			dio_submit_bio(d);
		else if (d->boundary)
			dio_submit_bio(d);
	}
	if (!d->cur_bio) {
		if (int err = dio_start_bio(d, d->cur_page_block))
			return err;
	}
	if (dio_add_pending_page(d)) {
		dio_submit_bio(d);
		if (int err = dio_start_bio(d, d->cur_page_block))
			return err;
		BUG_ON(dio_add_pending_page(d));
	}
	return 0;
}

void dio_drop_pending(dio_request* d)
{
	put_page(d->cur_page);
	d->cur_page = nullptr;
}

int dio_queue_section(dio_request* d, page* p, unsigned offset, unsigned len, u32 disk_block)
{
	if (d->cur_page == p && d->cur_page_offset + d->cur_page_len == offset &&
	    d->cur_page_block + (d->cur_page_len >> d->blkbits) == disk_block) {
		d->cur_page_len += len;
		int err = 0;
		// A boundary means the filesystem reads metadata next: send now.
		if (d->boundary) {
			err = dio_send_pending_page(d);
			dio_drop_pending(d);
		}
		return err;
	}
	if (d->cur_page) {
		int err = dio_send_pending_page(d);
		dio_drop_pending(d);
		if (err)
			return err;
	}
	get_page(p);
	d->cur_page = p;
	d->cur_page_offset = offset;
	d->cur_page_len = len;
	d->cur_page_block = disk_block;
	return 0;
}

// A new file block written only in part has the rest of it zeroed on disk,
// at its head (end false) or its tail.
void dio_zero_partial_block(dio_request* d, bool end)
{
	d->head_zeroed = 1;
	if (!d->blkfactor || !bh_test(&d->map_bh, BH_New))
		return;
	unsigned per_fs_block = 1u << d->blkfactor;
	unsigned n = d->block_in_file & (per_fs_block - 1);
	if (!n)
		return;
	if (end)
		n = per_fs_block - n;
	if (dio_queue_section(d, zero_page(), 0, n << d->blkbits, d->next_block_for_io))
		return;
	d->next_block_for_io += n;
}

int dio_map_more(dio_request* d)
{
	if (d->page_error)
		return d->page_error;
	BUG_ON(d->block_in_file >= d->final_block_in_request);
	u32 fs_start = d->block_in_file >> d->blkfactor;
	u32 dio_count = d->final_block_in_request - d->block_in_file;
	u32 fs_count = dio_count >> d->blkfactor;
	if (dio_count & ((1u << d->blkfactor) - 1))
		fs_count++;
	d->map_bh.b_state = 0;
	d->map_bh.b_size = fs_count << d->ino->i_blkbits;
	int create = is_write(d);
	if (d->lock_kind == DIO_NO_LOCKING)
		create = 0;
	else if (d->lock_kind == DIO_LOCKING &&
		 static_cast<loff_t>(d->block_in_file) < (d->ino->i_size >> d->blkbits))
		create = 0;   // inside the file a direct write only overwrites
	return d->get_block(d->ino, fs_start, &d->map_bh, create);
}

// The cached device blocks behind a new mapping would be written over it
// later: forget them.
void dio_forget_aliases(dio_request* d)
{
	unsigned n = d->map_bh.b_size >> d->ino->i_blkbits;
	for (unsigned i = 0; i < n; i++)
		unmap_underlying_metadata(d->map_bh.b_device, d->map_bh.b_blocknr + i);
}

// The block loop of one segment.
int dio_segment_blocks(dio_request* d)
{
	const unsigned blkbits = d->blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	buffer_head* map = &d->map_bh;
	unsigned block_in_page = d->first_block_in_page;
	while (d->block_in_file < d->final_block_in_request) {
		page* p = dio_next_user_page(d);
		if (IS_ERR(p))
			return static_cast<int>(PTR_ERR(p));
		while (block_in_page < blocks_per_page) {
			unsigned offset_in_page = block_in_page << blkbits;
			if (!d->blocks_available) {
				if (int err = dio_map_more(d)) {
					put_page(p);
					return err;
				}
				if (buffer_mapped(map)) {
					d->blocks_available = map->b_size >> blkbits;
					d->next_block_for_io = map->b_blocknr << d->blkfactor;
					if (bh_test(map, BH_New))
						dio_forget_aliases(d);
					if (d->blkfactor) {
						// The I/O blocks of the file block before the position.
						unsigned skip = d->block_in_file & ((1u << d->blkfactor) - 1);
						if (!bh_test(map, BH_New))
							d->next_block_for_io += skip;
						d->blocks_available -= skip;
					}
				}
			}
			if (!buffer_mapped(map)) {
				if (is_write(d)) {
					put_page(p);
					return -ENOTBLK;
				}
				loff_t blocksize = 1ll << blkbits;
				loff_t size_aligned = (d->ino->i_size + blocksize - 1) & ~(blocksize - 1);
				if (static_cast<loff_t>(d->block_in_file) >= size_aligned >> blkbits) {
					put_page(p);   // end of file
					return 0;
				}
				char* va = static_cast<char*>(kmap(p));
				memset(va + offset_in_page, 0, 1u << blkbits);
				kunmap(p);
				d->block_in_file++;
				block_in_page++;
			} else {
				if (d->blkfactor && !d->head_zeroed)
					dio_zero_partial_block(d, false);
				unsigned chunk = d->blocks_available;
				unsigned room = (PAGE_SIZE - offset_in_page) >> blkbits;
				if (chunk > room)
					chunk = room;
				unsigned left = d->final_block_in_request - d->block_in_file;
				if (chunk > left)
					chunk = left;
				BUG_ON(!chunk);
				d->boundary = bh_test(map, BH_Boundary);
				if (int err = dio_queue_section(d, p, offset_in_page, chunk << blkbits, d->next_block_for_io)) {
					put_page(p);
					return err;
				}
				d->next_block_for_io += chunk;
				d->block_in_file += chunk;
				block_in_page += chunk;
				d->blocks_available -= chunk;
			}
			BUG_ON(d->block_in_file > d->final_block_in_request);
			if (d->block_in_file == d->final_block_in_request)
				break;
		}
		put_page(p);
		block_in_page = 0;
	}
	return 0;
}

unsigned pages_spanned(unsigned long addr, size_t len)
{
	return static_cast<unsigned>(((addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (addr >> PAGE_SHIFT));
}

ssize_t dio_worker(dio_request* d, int rw, kiocb* iocb, inode* ino, const iovec* iov, loff_t offset,
	unsigned long nr_segs, unsigned blkbits, get_block_fn get_block, dio_end_io_fn end_io) __no_lock_analysis
{
	d->ino = ino;
	d->rw = rw;
	d->blkbits = blkbits;
	d->blkfactor = ino->i_blkbits - blkbits;
	d->block_in_file = static_cast<u32>(offset >> blkbits);
	d->get_block = get_block;
	d->end_io = end_io;
	d->final_block_in_bio = NO_BLOCK;
	d->next_block_for_io = NO_BLOCK;
	d->iocb = iocb;
	d->size_at_start = ino->i_size;
	d->in_flight = 1;
	if (d->blkfactor)
		d->pages_estimate = 2;
	for (unsigned long s = 0; s < nr_segs; s++)
		d->pages_estimate += static_cast<int>(
			pages_spanned(iov[s].iov_base.addr(), iov[s].iov_len));
	ssize_t ret = 0;
	for (unsigned long s = 0; s < nr_segs; s++) {
		unsigned long addr = iov[s].iov_base.addr();
		size_t bytes = iov[s].iov_len;
		d->request_bytes += bytes;
		d->first_block_in_page = static_cast<unsigned>((addr & ~PAGE_MASK) >> blkbits);
		d->final_block_in_request = d->block_in_file + static_cast<u32>(bytes >> blkbits);
		d->batch_head = d->batch_tail = 0;
		d->pages_taken = 0;
		d->pages_total = pages_spanned(addr, bytes);
		d->user_addr = addr;
		ret = dio_segment_blocks(d);
		d->bytes_done += static_cast<ssize_t>(bytes) -
			static_cast<ssize_t>((d->final_block_in_request - d->block_in_file) << blkbits);
		if (ret) {
			dio_release_batch(d);
			break;
		}
	}
	if (ret == -ENOTBLK && is_write(d))
		ret = 0;   // the caller writes the rest through the cache
	dio_zero_partial_block(d, true);
	if (d->cur_page) {
		int err = dio_send_pending_page(d);
		if (!ret)
			ret = err;
		dio_drop_pending(d);
	}
	if (d->cur_bio)
		dio_submit_bio(d);
	dio_unplug(ino);
	dio_release_batch(d);
	if (d->read_holds_mutex)
		mutex_unlock(&ino->i_mutex);
	if (d->async && !ret && d->bytes_done && static_cast<size_t>(d->bytes_done) == d->request_bytes)
		ret = -EIOCBQUEUED;
	if (ret != -EIOCBQUEUED) {
		while (bio* b = dio_await_one(d)) {
			int err = dio_finish_bio(d, b);
			if (!ret)
				ret = err;
		}
	}
	unsigned long flags = local_irq_save();
	unsigned left = --d->in_flight;
	local_irq_restore(flags);
	if (!left) {
		ret = dio_finish(d, offset, ret);
		kfree(d);
	} else {
		BUG_ON(ret != -EIOCBQUEUED);
	}
	return ret;
}

} // namespace

ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* ino, bdev* bd, const iovec* iov, loff_t offset,
	unsigned long nr_segs, get_block_fn get_block, dio_end_io_fn end_io, dio_lock_kind lock_kind) __no_lock_analysis
{
	if (rw & WRITE)
		rw = WRITE_SYNC;
	unsigned blkbits = ino->i_blkbits;
	auto sector_bits = [&] { return static_cast<unsigned>(ffs(bdev_hardsect_size(bd)) - 1); };
	u64 mask = (1ull << blkbits) - 1;
	if (offset < 0)
		return -EINVAL;
	if (static_cast<u64>(offset) & mask) {
		if (bd)
			blkbits = sector_bits();
		mask = (1ull << blkbits) - 1;
		if (static_cast<u64>(offset) & mask)
			return -EINVAL;
	}
	loff_t end = offset;
	for (unsigned long s = 0; s < nr_segs; s++) {
		unsigned long addr = iov[s].iov_base.addr();
		size_t size = iov[s].iov_len;
		end += static_cast<loff_t>(size);
		if ((addr & mask) || (size & mask)) {
			if (bd)
				blkbits = sector_bits();
			mask = (1ull << blkbits) - 1;
			if ((addr & mask) || (size & mask))
				return -EINVAL;
		}
	}
	// File blocks are counted in 32 bits of I/O blocks.
	if (static_cast<u64>(end) >> blkbits > 0xFFFFFFFFull)
		return -EINVAL;
	auto* d = kzalloc_obj<dio_request>(GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	d->lock_kind = lock_kind;
	bool relock = false;
	if (lock_kind != DIO_NO_LOCKING) {
		if (!(rw & WRITE) && end > offset) {
			if (lock_kind == DIO_LOCKING)
				mutex_lock(&ino->i_mutex);
			int err = mapping_write_and_wait_range(ino->i_mapping, offset, end - 1);
			if (err) {
				if (lock_kind == DIO_LOCKING)
					mutex_unlock(&ino->i_mutex);
				kfree(d);
				return err;
			}
			if (lock_kind == DIO_LOCKING) {
				d->read_holds_mutex = true;
			} else if (lock_kind == DIO_OWN_LOCKING) {
				mutex_unlock(&ino->i_mutex);
				relock = true;
			}
		}
		// Truncation waits for requests in flight; the last completion lets go.
		if (lock_kind == DIO_LOCKING)
			down_read(&ino->i_alloc_sem);
	}
	// A write beyond the size waits, so the size never moves ahead of data.
	d->async = !is_sync_kiocb(iocb) && !((rw & WRITE) && end > ino->i_size);
	ssize_t ret = dio_worker(d, rw, iocb, ino, iov, offset, nr_segs, blkbits, get_block, end_io);
	if ((rw & WRITE) && ret < 0 && lock_kind == DIO_LOCKING) {
		loff_t size = ino->i_size;
		if (end > size)
			(void)vmtruncate(ino, size);   // blocks instantiated beyond the end
	}
	if (relock)
		mutex_lock(&ino->i_mutex);
	return ret;
}
