// Buffer heads: rings of block-sized views on page-cache pages, the
// block-device buffer cache with its 8-entry lookup array, buffer I/O
// through one-vector bios, and the block-mapped page-cache operations
// that filesystems and block-device files build their mappings from.
#include <zuvex/atomic.h>
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/mpage.h>
#include <zuvex/pagevec.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/ratelimit.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/wait.h>
#include <zuvex/writeback.h>
#include <asm/irqflags.h>

long buffer_heads_live;

namespace {

kmem_cache* bh_cachep;
long buffer_heads_limit;
unsigned bh_rate_count;
bool buffer_heads_excess;
buffer_head* bh_lru[BH_LRU_SIZE];

// A device page whose ring of another size stays busy, or a page that
// cannot be had, is retried this often before __getblk gives up.
constexpr int GETBLK_MAX_TRIES = 64;

void bh_count(long delta)
{
	preempt_guard g;
	buffer_heads_live += delta;
	if (bh_rate_count++ >= 4096) {
		bh_rate_count = 0;
		buffer_heads_excess = buffer_heads_live > buffer_heads_limit;
	}
}

void zero_page_range(page* p, unsigned from, unsigned len)
{
	if (!len)
		return;
	char* a = static_cast<char*>(kmap(p));
	memset(a + from, 0, len);
	kunmap(p);
}

void attach_page_buffers(page* p, buffer_head* head)
{
	get_page(p);
	page_set(p, PAGE_HAS_PRIVATE);
	p->private_word = reinterpret_cast<unsigned long>(head);
}

int buffer_lock_action(void*)
{
	io_schedule();
	return 0;
}

void buffer_io_error_report(buffer_head* bh)
{
	char name[DISK_NAME_LEN];
	printk("<3>Buffer I/O error on device %s, logical block %llu\n", bh->b_device ? bdevname(bh->b_device, name) : "?",
		static_cast<unsigned long long>(bh->b_blocknr));
}

void buffer_bio_complete(bio* b, int error)
{
	auto* bh = static_cast<buffer_head*>(b->done_private);
	if (error == -EOPNOTSUPP) {
		bio_set_flag(b, BIO_EOPNOTSUPP);
		bh_set(bh, BH_Eopnotsupp);
	}
	if (bio_flagged(b, BIO_QUIET))
		bh_set(bh, BH_Quiet);
	bh->b_done(bh, bio_flagged(b, BIO_UPTODATE));
	bio_put(b);
}

// Reinitialises the mapping of a device page's ring for blocks from block.
void init_page_buffers(page* p, bdev* bd, u32 block, unsigned size)
{
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	bool uptodate = page_test(p, PAGE_UPTODATE);
	do {
		if (!buffer_mapped(bh)) {
			bh->b_done = nullptr;
			bh->b_done_arg = nullptr;
			bh->b_device = bd;
			bh->b_blocknr = block;
			if (uptodate)
				bh_set(bh, BH_Uptodate);
			bh_set(bh, BH_Mapped);
		}
		block++;
		bh = bh->b_ring_next;
	} while (bh != head);
	(void)size;
}

// One pass of growing the device cache by the page holding block: 1 when
// the buffer now exists, 0 when no progress was made, -1 when the page is
// held by a busy ring of another size.
int grow_buffers(bdev* bd, u32 block, unsigned size)
{
	unsigned sizebits = 0;
	while ((size << sizebits) < PAGE_SIZE)
		sizebits++;
	unsigned long index = block >> sizebits;
	u32 first = static_cast<u32>(index << sizebits);
	mapping* m = bdev_mapping(bd);
	page* p = find_or_create_page(m, index, (mapping_gfp_mask(m) & ~GFP_MAY_FS) | GFP_KIND_MOVABLE);
	if (!p)
		return 0;
	int ret = 1;
	if (page_has_buffers(p)) {
		if (page_buffers(p)->b_size == size) {
			init_page_buffers(p, bd, first, size);
			unlock_page(p);
			put_page(p);
			return 1;
		}
		if (!try_to_free_buffers(p)) {
			unlock_page(p);
			put_page(p);
			return -1;
		}
	}
	buffer_head* head = alloc_page_buffers(p, size, 0);
	if (!head) {
		ret = 0;
	} else {
		preempt_guard g;
		buffer_head* tail = head;
		while (tail->b_ring_next)
			tail = tail->b_ring_next;
		tail->b_ring_next = head;
		attach_page_buffers(p, head);
		g.unlock();
		init_page_buffers(p, bd, first, size);
	}
	unlock_page(p);
	put_page(p);
	return ret;
}

void buffer_reclaim_nudge()
{
	yield();
}

} // namespace

// ---- records ----

buffer_head* alloc_buffer_head(gfp_t gfp)
{
	auto* bh = kmem_cache_zalloc_obj<buffer_head>(bh_cachep, gfp);
	if (!bh)
		return nullptr;
	INIT_LIST_HEAD(&bh->b_assoc_link);
	bh_count(1);
	return bh;
}

void free_buffer_head(buffer_head* bh)
{
	BUG_ON(!list_empty(&bh->b_assoc_link));
	kmem_cache_free(bh_cachep, bh);
	bh_count(-1);
}

void set_bh_page(buffer_head* bh, page* p, unsigned long offset)
{
	BUG_ON(offset >= PAGE_SIZE);
	bh->b_frame = p;
	// A high page has an address only while something maps it (a write
	// of a symbolic link's page keeps it mapped while its buffers are
	// made): that address must not outlive the mapping in b_addr.
	if (page_is_highmem(p))
		bh->b_addr = reinterpret_cast<char*>(offset);
	else
		bh->b_addr = static_cast<char*>(lowmem_page_address(p)) + offset;
}

buffer_head* alloc_page_buffers(page* p, unsigned long size, int retry)
{
	for (;;) {
		buffer_head* head = nullptr;
		bool failed = false;
		for (long offset = static_cast<long>(PAGE_SIZE) - static_cast<long>(size); offset >= 0;
		     offset -= static_cast<long>(size)) {
			buffer_head* bh = alloc_buffer_head(GFP_STD_NOFS);
			if (!bh) {
				failed = true;
				break;
			}
			bh->b_ring_next = head;
			bh->b_blocknr = ~0u;
			bh->b_size = static_cast<u32>(size);
			set_bh_page(bh, p, static_cast<unsigned long>(offset));
			head = bh;
		}
		if (!failed)
			return head;
		while (head) {
			buffer_head* n = head->b_ring_next;
			free_buffer_head(head);
			head = n;
		}
		if (!retry)
			return nullptr;
		buffer_reclaim_nudge();
	}
}

void create_empty_buffers(page* p, unsigned long size, unsigned long state)
{
	buffer_head* head = alloc_page_buffers(p, size, 1);
	buffer_head* bh = head;
	buffer_head* tail = nullptr;
	for (; bh; bh = bh->b_ring_next) {
		bh->b_state |= state;
		tail = bh;
	}
	tail->b_ring_next = head;
	preempt_guard g;
	bh = head;
	do {
		if (page_test(p, PAGE_DIRTY))
			bh_set(bh, BH_Dirty);
		if (page_test(p, PAGE_UPTODATE))
			bh_set(bh, BH_Uptodate);
		bh = bh->b_ring_next;
	} while (bh != head);
	attach_page_buffers(p, head);
}

// ---- lookup ----

buffer_head* bh_lru_slot(unsigned i) { return i < BH_LRU_SIZE ? bh_lru[i] : nullptr; }

namespace {
// The page of block at the given block size; the public form uses the
// device's current size.
buffer_head* find_get_block_slow_bits(bdev* bd, u32 block, unsigned blkbits)
{
	mapping* m = bdev_mapping(bd);
	unsigned shift = PAGE_CACHE_SHIFT - blkbits;
	page* p = find_get_page(m, block >> shift);
	if (!p)
		return nullptr;
	buffer_head* ret = nullptr;
	{
		preempt_guard g;
		if (page_has_buffers(p)) {
			buffer_head* head = page_buffers(p);
			buffer_head* bh = head;
			bool all_mapped = true;
			do {
				if (!buffer_mapped(bh))
					all_mapped = false;
				else if (bh->b_blocknr == block) {
					ret = bh;
					get_bh(bh);
					break;
				}
				bh = bh->b_ring_next;
			} while (bh != head);
			if (!ret && all_mapped && head->b_size == (1u << blkbits)) {
				printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
					static_cast<unsigned long long>(block), static_cast<unsigned long long>(head->b_blocknr));
				printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, static_cast<size_t>(head->b_size));
				printk("device blocksize: %d\n", 1 << bd->bd_cache_inode->i_blkbits);
			}
		}
	}
	put_page(p);
	return ret;
}
} // namespace

buffer_head* __find_get_block_slow(bdev* bd, u32 block)
{
	return find_get_block_slow_bits(bd, block, bd->bd_cache_inode->i_blkbits);
}

buffer_head* find_get_block_beside(buffer_head* bh, u32 block)
{
	// The held buffer keeps its page's buffers attached, each mapped to
	// the block its place on the page gives.
	preempt_guard g;
	for (buffer_head* b = bh->b_ring_next; b && b != bh; b = b->b_ring_next) {
		if (buffer_mapped(b) && b->b_blocknr == block && b->b_device == bh->b_device && b->b_size == bh->b_size) {
			get_bh(b);
			return b;
		}
	}
	return nullptr;
}

buffer_head* __find_get_block(bdev* bd, u32 block, unsigned size)
{
	buffer_head* hit = nullptr;
	{
		preempt_guard g;
		for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
			buffer_head* bh = bh_lru[i];
			if (bh && bh->b_device == bd && bh->b_blocknr == block && bh->b_size == size) {
				for (unsigned j = i; j > 0; j--)
					bh_lru[j] = bh_lru[j - 1];
				bh_lru[0] = bh;
				get_bh(bh);
				hit = bh;
				break;
			}
		}
	}
	if (!hit && size >= 512 && size <= PAGE_SIZE && !(size & (size - 1))) {
		hit = find_get_block_slow_bits(bd, block, static_cast<unsigned>(fls(static_cast<int>(size)) - 1));
		if (hit && hit->b_size != size) {
			__brelse(hit);
			hit = nullptr;
		}
		if (hit) {
			buffer_head* evicted = nullptr;
			buffer_head* dup = nullptr;
			{
				preempt_guard g;
				if (bh_lru[0] != hit) {
					buffer_head* old[BH_LRU_SIZE];
					memcpy(old, bh_lru, sizeof(old));
					get_bh(hit);
					bh_lru[0] = hit;
					unsigned out = 1;
					for (unsigned in = 0; in < BH_LRU_SIZE; in++) {
						buffer_head* e = old[in];
						if (!e)
							continue;
						if (e == hit) {
							dup = e;
							continue;
						}
						if (out < BH_LRU_SIZE)
							bh_lru[out++] = e;
						else
							evicted = e;
					}
					while (out < BH_LRU_SIZE)
						bh_lru[out++] = nullptr;
				}
			}
			if (dup)
				__brelse(dup);
			if (evicted)
				__brelse(evicted);
		}
	}
	if (hit)
		page_set(hit->b_frame, PAGE_REFERENCED);
	return hit;
}

buffer_head* __getblk(bdev* bd, u32 block, unsigned size)
{
	if (buffer_head* bh = __find_get_block(bd, block, size))
		return bh;
	int hard = bdev_hardsect_size(bd);
	if (size & static_cast<unsigned>(hard - 1) || size < 512 || size > PAGE_SIZE || (size & (size - 1))) {
		printk("<3>getblk(): invalid block size %d requested\n", static_cast<int>(size));
		printk("<3>hardsect size: %d\n", hard);
		dump_stack();
		return nullptr;
	}
	// The cache is grown until the buffer exists; a page that stays busy
	// in a ring of another size, or memory that never comes, ends the
	// wait after a bounded number of tries instead of looping forever.
	for (int tries = 0; tries < GETBLK_MAX_TRIES; tries++) {
		if (buffer_head* bh = __find_get_block(bd, block, size))
			return bh;
		int r = grow_buffers(bd, block, size);
		if (r > 0)
			continue;
		if (r < 0)
			(void)schedule_timeout_uninterruptible(1);
		else
			buffer_reclaim_nudge();
	}
	char name[DISK_NAME_LEN];
	printk("<3>getblk(): no buffer for block %llu of size %u on %s\n", static_cast<unsigned long long>(block), size,
		bdevname(bd, name));
	return nullptr;
}

void __brelse(buffer_head* bh)
{
	if (atomic_read(&bh->b_refs)) {
		put_bh(bh);
		return;
	}
	printk("<3>VFS: brelse: Trying to free free buffer\n");
	WARN_ON(1);
}

void __bforget(buffer_head* bh)
{
	bh_clear(bh, BH_Dirty);
	if (!list_empty(&bh->b_assoc_link)) {
		preempt_guard g;
		list_del_init(&bh->b_assoc_link);
		bh->b_assoc_owner = nullptr;
	}
	__brelse(bh);
}

buffer_head* __bread(bdev* bd, u32 block, unsigned size)
{
	buffer_head* bh = __getblk(bd, block, size);
	if (!bh || buffer_uptodate(bh))
		return bh;
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	get_bh(bh);
	bh->b_done = end_buffer_read_sync;
	(void)submit_bh(READ, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return nullptr;
}

void __breadahead(bdev* bd, u32 block, unsigned size)
{
	buffer_head* bh = __getblk(bd, block, size);
	if (bh) {
		ll_rw_block(READA, 1, &bh);
		brelse(bh);
	}
}

void invalidate_bh_lrus()
{
	buffer_head* old[BH_LRU_SIZE];
	{
		irq_save_guard g;
		memcpy(old, bh_lru, sizeof(old));
		memset(bh_lru, 0, sizeof(bh_lru));
	}
	for (buffer_head* bh : old)
		if (bh)
			__brelse(bh);
}

// ---- state ----

void mark_buffer_dirty(buffer_head* bh)
{
	static bool warned;
	if (!buffer_uptodate(bh) && !warned) {
		warned = true;
		WARN(1, "mark_buffer_dirty of a buffer that is not uptodate");
	}
	if (buffer_dirty(bh))
		return;
	if (bh_test_set(bh, BH_Dirty))
		return;
	page* p = bh->b_frame;
	if (test_and_set_bit(PAGE_DIRTY, reinterpret_cast<unsigned long*>(&p->flags)))
		return;
	mapping* m = p->mapping_ptr;
	if (!m)
		return;
	{
		irq_save_guard g;
		account_page_dirtied(p, m);
		(void)radix_tree_tag_set(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY);
	}
	if (m->host)
		mark_inode_dirty_pages(m->host);
}

void mark_buffer_dirty_inode(buffer_head* bh, inode* ino)
{
	mark_buffer_dirty(bh);
	mapping* m = ino->i_mapping;
	mapping* own = bh->b_frame->mapping_ptr;
	if (!m->assoc_mapping)
		m->assoc_mapping = own;
	else
		BUG_ON(m->assoc_mapping != own);
	preempt_guard g;
	if (list_empty(&bh->b_assoc_link)) {
		list_add_tail(&bh->b_assoc_link, &m->private_list);
		bh->b_assoc_owner = m;
	}
}

int __set_page_dirty_buffers(page* p)
{
	mapping* m = p->mapping_ptr;
	if (!m || (reinterpret_cast<unsigned long>(m) & 1))
		return !test_and_set_bit(PAGE_DIRTY, reinterpret_cast<unsigned long*>(&p->flags));
	bool newly;
	{
		preempt_guard g;
		if (page_has_buffers(p))
			page_buffers_set_dirty(p);
		newly = !test_and_set_bit(PAGE_DIRTY, reinterpret_cast<unsigned long*>(&p->flags));
	}
	if (newly) {
		{
			irq_save_guard g;
			if (p->mapping_ptr) {
				account_page_dirtied(p, m);
				(void)radix_tree_tag_set(&m->page_tree, p->index, PAGECACHE_TAG_DIRTY);
			}
		}
		if (m->host)
			mark_inode_dirty_pages(m->host);
	}
	return newly;
}

void __lock_buffer(buffer_head* bh)
{
	wait_bit_queue w;
	w.key.flags = bh_word(bh);
	w.key.bit_nr = BH_Lock;
	init_wait(&w.wait);
	w.wait.func = wake_bit_function;
	(void)__wait_on_bit_lock(bit_waitqueue(bh_word(bh), BH_Lock), &w, buffer_lock_action, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head* bh)
{
	clear_bit(BH_Lock, bh_word(bh));
	wake_up_bit(bh_word(bh), BH_Lock);
}

void __wait_on_buffer(buffer_head* bh)
{
	if (!buffer_locked(bh))
		return;
	(void)out_of_line_wait_on_bit(bh_word(bh), BH_Lock, buffer_lock_action, TASK_UNINTERRUPTIBLE);
}

int bh_uptodate_or_lock(buffer_head* bh)
{
	if (buffer_uptodate(bh))
		return 1;
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 1;
	}
	return 0;
}

// ---- I/O ----

int submit_bh(int rw, buffer_head* bh)
{
	BUG_ON(!buffer_locked(bh) || !buffer_mapped(bh) || !bh->b_done);
	if (bh_test(bh, BH_Ordered) && (rw & WRITE))
		rw |= 1 << BIO_RW_BARRIER;
	if (bh_test_set(bh, BH_Req) && (rw & WRITE))
		bh_clear(bh, BH_Write_EIO);
	bio* b = bio_alloc(GFP_STD_NOIO, 1);
	b->start_sector = bh->b_blocknr * (bh->b_size >> 9);
	b->target_bdev = bh->b_device;
	b->vec_array[0].vec_page = bh->b_frame;
	b->vec_array[0].vec_len = bh->b_size;
	b->vec_array[0].vec_offset = bh_offset(bh);
	b->vec_count = 1;
	b->vec_index = 0;
	b->residual_size = bh->b_size;
	b->on_done = buffer_bio_complete;
	b->done_private = bh;
	bio_get(b);
	submit_bio(rw, b);
	int ret = bio_flagged(b, BIO_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
	bio_put(b);
	return ret;
}

namespace {

// The buffers a bio of a run carries, in the bio's order (its done_private).
struct buffer_run {
	int nr;
	buffer_head* bhs[];
};

// The completion of a bio carrying a run of buffers: each buffer's own
// completion in the run's order, with the bio's result.
void buffer_run_bio_complete(bio* b, int error)
{
	const bool uptodate = bio_flagged(b, BIO_UPTODATE);
	const bool quiet = bio_flagged(b, BIO_QUIET);
	if (error == -EOPNOTSUPP)
		bio_set_flag(b, BIO_EOPNOTSUPP);
	auto* run = static_cast<buffer_run*>(b->done_private);
	for (int k = 0; k < run->nr; k++) {
		buffer_head* bh = run->bhs[k];
		if (error == -EOPNOTSUPP)
			bh_set(bh, BH_Eopnotsupp);
		if (quiet)
			bh_set(bh, BH_Quiet);
		bh->b_done(bh, uptodate);
	}
	kfree(run);
	bio_put(b);
}

// Whether b continues a run ending with a, one way or the other (dir 1:
// the next block, -1: the one before; 0: either, the run's second buffer).
bool buffer_run_continues(const buffer_head* a, const buffer_head* b, int dir)
{
	if (b->b_device != a->b_device || b->b_size != a->b_size || bh_test(b, BH_Ordered))
		return false;
	if (a->b_size == PAGE_SIZE && bh_offset(b) != 0)
		return false;
	if (dir >= 0 && b->b_blocknr == a->b_blocknr + 1)
		return true;
	return dir <= 0 && b->b_blocknr + 1 == a->b_blocknr;
}

} // namespace

void submit_bh_run(int rw, buffer_head* const* bhs, int nr)
{
	int i = 0;
	bdev* max_of = nullptr;
	int max = 1;
	while (i < nr) {
		// The buffers from i on that follow each other on the device,
		// upwards or downwards (a list walked newest first), as many as
		// one bio to the device can carry.
		if (bhs[i]->b_device != max_of) {
			max_of = bhs[i]->b_device;
			max = bio_get_nr_vecs(max_of);
		}
		int n = 1;
		int dir = 0;
		const bool whole_pages = bhs[i]->b_size == PAGE_SIZE;
		if (!bh_test(bhs[i], BH_Ordered)) {
			while (n < max && i + n < nr && buffer_run_continues(bhs[i + n - 1], bhs[i + n], dir)) {
				dir = bhs[i + n]->b_blocknr > bhs[i + n - 1]->b_blocknr ? 1 : -1;
				n++;
			}
		}
		bio* b = nullptr;
		if (n > 1)
			b = bio_alloc(GFP_STD_NOIO, n);
		if (!b) {
			(void)submit_bh(rw, bhs[i++]);
			continue;
		}
		// Into the bio in the device's order: a downward run from its end.
		const int lo = i, hi = i + n - 1;
		auto at = [&](int k) { return bhs[dir < 0 ? hi - k : lo + k]; };
		buffer_head* first = at(0);
		b->start_sector = first->b_blocknr * (first->b_size >> 9);
		b->target_bdev = first->b_device;
		b->on_done = buffer_run_bio_complete;
		int taken = 0;
		if (whole_pages) {
			// Buffers of whole pages: the bio's limits tested once a stretch.
			constexpr int STRETCH = 32;
			page* pages[STRETCH];
			while (taken < n) {
				int k = 0;
				for (; k < STRETCH && taken + k < n; k++)
					pages[k] = at(taken + k)->b_frame;
				const int got = static_cast<int>(bio_add_pages(b, pages, static_cast<unsigned>(k)));
				taken += got;
				if (got < k)
					break;
			}
		} else {
			while (taken < n) {
				buffer_head* bh = at(taken);
				if (bio_add_page(b, bh->b_frame, bh->b_size, bh_offset(bh)) != static_cast<int>(bh->b_size))
					break;
				taken++;
			}
		}
		if (!taken) {
			// Not even one buffer fits (limits below a block): alone.
			bio_put(b);
			(void)submit_bh(rw, bhs[i++]);
			continue;
		}
		// The list the completion walks; without memory for it the
		// buffers go one by one.
		const size_t run_size = sizeof(buffer_run) + taken * sizeof(buffer_head*);
		auto* run = static_cast<buffer_run*>(kmalloc(run_size, GFP_STD_NOIO));
		if (!run) {
			bio_put(b);
			(void)submit_bh(rw, bhs[i++]);
			continue;
		}
		run->nr = taken;
		for (int k = 0; k < taken; k++) {
			buffer_head* bh = at(k);
			BUG_ON(!buffer_locked(bh) || !buffer_mapped(bh) || !bh->b_done);
			if (bh_test_set(bh, BH_Req) && (rw & WRITE))
				bh_clear(bh, BH_Write_EIO);
			run->bhs[k] = bh;
		}
		b->done_private = run;
		submit_bio(rw, b);
		// A downward run the bio could not hold whole has its lower
		// blocks left, a downward run of their own.
		if (dir < 0 && taken < n)
			submit_bh_run(rw, bhs + lo, n - taken);
		i = dir < 0 ? hi + 1 : i + taken;
	}
}

constexpr int LL_RW_BLOCK_RUN = 64;

void ll_rw_block(int rw, int nr, buffer_head* bhs[])
{
	// The buffers to write or read go in runs of blocks that follow each
	// other on the device, as one bio a run; before sleeping on a buffer's
	// lock the run gathered so far is submitted, as its holder may be
	// waiting for one of them.
	buffer_head* batch[LL_RW_BLOCK_RUN];
	int n = 0;
	const int dir_rw = rw == SWRITE_SYNC ? WRITE_SYNC : (rw == SWRITE ? WRITE : rw);
	for (int i = 0; i < nr; i++) {
		buffer_head* bh = bhs[i];
		if (rw == SWRITE || rw == SWRITE_SYNC) {
			if (bh_test_set(bh, BH_Lock)) {
				submit_bh_run(dir_rw, batch, n);
				n = 0;
				__lock_buffer(bh);
			}
		} else if (bh_test_set(bh, BH_Lock)) {
			continue;
		}
		if (rw == WRITE || rw == SWRITE || rw == SWRITE_SYNC) {
			if (bh_test_clear(bh, BH_Dirty)) {
				bh->b_done = end_buffer_write_sync;
				get_bh(bh);
				batch[n++] = bh;
			} else {
				unlock_buffer(bh);
			}
		} else if (!buffer_uptodate(bh)) {
			bh->b_done = end_buffer_read_sync;
			get_bh(bh);
			batch[n++] = bh;
		} else {
			unlock_buffer(bh);
		}
		if (n == LL_RW_BLOCK_RUN) {
			submit_bh_run(dir_rw, batch, n);
			n = 0;
		}
	}
	submit_bh_run(dir_rw, batch, n);
}

int bh_submit_read(buffer_head* bh)
{
	BUG_ON(!buffer_locked(bh));
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_done = end_buffer_read_sync;
	(void)submit_bh(READ, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

int sync_dirty_buffer(buffer_head* bh)
{
	WARN_ON(atomic_read(&bh->b_refs) < 1);
	lock_buffer(bh);
	if (bh_test_clear(bh, BH_Dirty)) {
		get_bh(bh);
		bh->b_done = end_buffer_write_sync;
		int ret = submit_bh(WRITE, bh);
		wait_on_buffer(bh);
		if (bh_test_clear(bh, BH_Eopnotsupp))
			return -EOPNOTSUPP;
		if (!ret && !buffer_uptodate(bh))
			ret = -EIO;
		return ret;
	}
	unlock_buffer(bh);
	return 0;
}

void end_buffer_read_sync(buffer_head* bh, int uptodate)
{
	if (uptodate)
		bh_set(bh, BH_Uptodate);
	else
		bh_clear(bh, BH_Uptodate);
	unlock_buffer(bh);
	put_bh(bh);
}

void end_buffer_write_sync(buffer_head* bh, int uptodate)
{
	if (uptodate) {
		bh_set(bh, BH_Uptodate);
	} else {
		if (!bh_test(bh, BH_Eopnotsupp) && !bh_test(bh, BH_Quiet) && printk_ratelimit()) {
			char name[DISK_NAME_LEN];
			buffer_io_error_report(bh);
			printk("<4>lost page write due to I/O error on %s\n", bh->b_device ? bdevname(bh->b_device, name) : "?");
		}
		bh_set(bh, BH_Write_EIO);
		bh_clear(bh, BH_Uptodate);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

void buffer_async_read_complete(buffer_head* bh, int uptodate)
{
	BUG_ON(!bh_test(bh, BH_Async_Read));
	page* p = bh->b_frame;
	if (uptodate) {
		bh_set(bh, BH_Uptodate);
	} else {
		bh_clear(bh, BH_Uptodate);
		if (!bh_test(bh, BH_Quiet) && printk_ratelimit())
			buffer_io_error_report(bh);
		page_set(p, PAGE_ERROR);
	}
	bool page_uptodate = true;
	{
		irq_save_guard g;
		preempt_guard pg;
		bh_clear(bh, BH_Async_Read);
		unlock_buffer(bh);
		buffer_head* t = bh;
		do {
			if (!buffer_uptodate(t))
				page_uptodate = false;
			if (bh_test(t, BH_Async_Read)) {
				BUG_ON(!buffer_locked(t));
				return;
			}
			t = t->b_ring_next;
		} while (t != bh);
	}
	if (page_uptodate && !page_test(p, PAGE_ERROR))
		page_set(p, PAGE_UPTODATE);
	unlock_page(p);
}

void buffer_async_write_complete(buffer_head* bh, int uptodate)
{
	BUG_ON(!bh_test(bh, BH_Async_Write));
	page* p = bh->b_frame;
	if (uptodate) {
		bh_set(bh, BH_Uptodate);
	} else {
		if (!bh_test(bh, BH_Quiet) && printk_ratelimit()) {
			char name[DISK_NAME_LEN];
			buffer_io_error_report(bh);
			printk("<4>lost page write due to I/O error on %s\n", bh->b_device ? bdevname(bh->b_device, name) : "?");
		}
		if (p->mapping_ptr)
			mapping_set_error(p->mapping_ptr, -EIO);
		bh_set(bh, BH_Write_EIO);
		bh_clear(bh, BH_Uptodate);
		page_set(p, PAGE_ERROR);
	}
	{
		irq_save_guard g;
		preempt_guard pg;
		bh_clear(bh, BH_Async_Write);
		unlock_buffer(bh);
		for (buffer_head* t = bh->b_ring_next; t != bh; t = t->b_ring_next) {
			if (bh_test(t, BH_Async_Write)) {
				BUG_ON(!buffer_locked(t));
				return;
			}
		}
	}
	end_page_writeback(p);
}

void mark_buffer_async_write(buffer_head* bh)
{
	bh->b_done = buffer_async_write_complete;
	bh_set(bh, BH_Async_Write);
}

// ---- pages and mappings ----

int try_to_free_buffers(page* p)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	if (page_test(p, PAGE_WRITEBACK))
		return 0;
	if (!page_has_buffers(p))
		return 1;
	mapping* m = p->mapping_ptr;
	buffer_head* head = page_buffers(p);
	{
		preempt_guard g;
		buffer_head* bh = head;
		do {
			if (bh_test(bh, BH_Write_EIO) && m)
				mapping_set_error(m, -EIO);
			if (atomic_read(&bh->b_refs) || buffer_dirty(bh) || buffer_locked(bh))
				return 0;
			bh = bh->b_ring_next;
		} while (bh != head);
		bh = head;
		do {
			if (!list_empty(&bh->b_assoc_link)) {
				list_del_init(&bh->b_assoc_link);
				bh->b_assoc_owner = nullptr;
			}
			bh = bh->b_ring_next;
		} while (bh != head);
		page_clear(p, PAGE_HAS_PRIVATE);
		p->private_word = 0;
	}
	put_page(p);
	if (m)
		cancel_dirty_page(p, PAGE_SIZE);
	buffer_head* bh = head;
	do {
		buffer_head* n = bh->b_ring_next;
		free_buffer_head(bh);
		bh = n;
	} while (bh != head);
	return 1;
}

int sync_mapping_buffers(mapping* m)
{
	int err = 0;
	for (;;) {
		buffer_head* bh = nullptr;
		{
			preempt_guard g;
			list_for_each(l, &m->private_list) {
				buffer_head* c = container_of(l, &buffer_head::b_assoc_link);
				if (buffer_dirty(c) || buffer_locked(c)) {
					bh = c;
					get_bh(bh);
					break;
				}
			}
			if (!bh)
				break;
			list_del_init(&bh->b_assoc_link);
			bh->b_assoc_owner = nullptr;
		}
		if (buffer_dirty(bh))
			ll_rw_block(SWRITE_SYNC, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
	}
	return err;
}

void invalidate_inode_buffers(inode* ino)
{
	mapping* m = &ino->i_data;
	preempt_guard g;
	while (!list_empty(&m->private_list)) {
		buffer_head* bh = container_of(m->private_list.next, &buffer_head::b_assoc_link);
		list_del_init(&bh->b_assoc_link);
		bh->b_assoc_owner = nullptr;
	}
}

bool inode_has_assoc_buffers(inode* ino) { return !list_empty(&ino->i_data.private_list); }

// A read of [from, from + count) within the page needs no disk read when
// every block it touches is up to date, though others of the page are not.
int block_is_partially_uptodate(page* p, read_actor_desc* desc, unsigned long from)
{
	if (!page_has_buffers(p))
		return 0;
	buffer_head* head = page_buffers(p);
	const unsigned long blocksize = head->b_size;
	const unsigned long to = from + min_t<unsigned long>(PAGE_CACHE_SIZE - from, desc->count);
	// Within one block there is no saving over reading the page.
	if (from < blocksize && to > PAGE_CACHE_SIZE - blocksize)
		return 0;
	unsigned long block_start = 0;
	buffer_head* bh = head;
	do {
		const unsigned long block_end = block_start + blocksize;
		if (block_end > from && block_start < to) {
			if (!buffer_uptodate(bh))
				return 0;
			if (block_end >= to)
				break;
		}
		block_start = block_end;
		bh = bh->b_ring_next;
	} while (bh != head);
	return 1;
}

int remove_inode_buffers(inode* ino)
{
	mapping* m = &ino->i_data;
	preempt_guard g;
	list_for_each(l, &m->private_list)
		if (buffer_dirty(container_of(l, &buffer_head::b_assoc_link)))
			return 0;
	while (!list_empty(&m->private_list)) {
		buffer_head* bh = container_of(m->private_list.next, &buffer_head::b_assoc_link);
		list_del_init(&bh->b_assoc_link);
		bh->b_assoc_owner = nullptr;
	}
	return 1;
}

bool buffer_heads_over_limit() { return buffer_heads_excess; }

// The block after a boundary (typically the next indirect block) is
// usually what the disk is asked for next: send it while the head is near.
void boundary_block_flush(bdev* bd, u32 block, unsigned size)
{
	buffer_head* bh = __find_get_block(bd, block + 1, size);
	if (!bh)
		return;
	if (buffer_dirty(bh))
		ll_rw_block(WRITE, 1, &bh);
	__brelse(bh);
}

namespace {

// Whether the device page holding block may carry buffers, so a stale
// copy of it.  Most new blocks have no device page cached, or one without
// buffers: seen with preemption off and no page reference (on the one
// processor nothing frees the page meanwhile).
bool bdev_page_may_hold_buffers(bdev* bd, u32 block)
{
	preempt_guard held;
	const unsigned shift = PAGE_CACHE_SHIFT - bd->bd_cache_inode->i_blkbits;
	void* item = radix_tree_lookup(&bdev_mapping(bd)->page_tree, block >> shift);
	return item && (radix_tree_slot_unstable(item) || page_has_buffers(static_cast<page*>(item)));
}

} // namespace

void unmap_underlying_metadata(bdev* bd, u32 block)
{
	if (!bdev_page_may_hold_buffers(bd, block))
		return;
	buffer_head* old = __find_get_block_slow(bd, block);
	if (old) {
		bh_clear(old, BH_Dirty);
		wait_on_buffer(old);
		bh_clear(old, BH_Req);
		__brelse(old);
	}
}

void unmap_underlying_metadata_run(bdev* bd, u32 block, u32 count)
{
	const u32 per_page = 1u << (PAGE_CACHE_SHIFT - bd->bd_cache_inode->i_blkbits);
	while (count) {
		u32 n = per_page - (block & (per_page - 1));
		if (n > count)
			n = count;
		// One look at the device page for all of its blocks.
		if (bdev_page_may_hold_buffers(bd, block))
			for (u32 i = 0; i < n; i++)
				unmap_underlying_metadata(bd, block + i);
		block += n;
		count -= n;
	}
}

void block_invalidatepage(page* p, unsigned long offset)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	if (!page_has_buffers(p))
		return;
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	unsigned long start = 0;
	do {
		buffer_head* next = bh->b_ring_next;
		if (start >= offset) {
			lock_buffer(bh);
			bh_clear(bh, BH_Dirty);
			bh->b_device = nullptr;
			bh_clear(bh, BH_Mapped);
			bh_clear(bh, BH_Req);
			bh_clear(bh, BH_New);
			bh_clear(bh, BH_Delay);
			bh_clear(bh, BH_Unwritten);
			unlock_buffer(bh);
		}
		start += bh->b_size;
		bh = next;
	} while (bh != head);
	if (!offset)
		(void)try_to_release_page(p, 0);
}

void block_sync_page(page* p)
{
	__sync_synchronize();
	mapping* m = p->mapping_ptr;
	if (m && !(reinterpret_cast<unsigned long>(m) & 1) && m->backing_dev && m->backing_dev->unplug_io_fn)
		m->backing_dev->unplug_io_fn(m->backing_dev, p);
}

// ---- block-mapped page operations ----

int block_read_full_page(page* p, get_block_fn get_block)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	inode* ino = p->mapping_ptr->host;
	unsigned blocksize = 1u << ino->i_blkbits;
	if (!page_has_buffers(p))
		create_empty_buffers(p, blocksize, 0);
	buffer_head* head = page_buffers(p);
	u32 iblock = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - ino->i_blkbits));
	u64 lblock = (static_cast<u64>(ino->i_size) + blocksize - 1) >> ino->i_blkbits;
	buffer_head* arr[PAGE_SIZE / 512];
	int nr = 0;
	bool fully_mapped = true;
	// After a block the filesystem could not map, the page fails: the
	// blocks behind it are not asked for (each would repeat the report)
	// and stay unread.
	bool map_failed = false;
	buffer_head* bh = head;
	unsigned i = 0;
	do {
		if (!buffer_uptodate(bh)) {
			int err = 0;
			if (!buffer_mapped(bh)) {
				fully_mapped = false;
				if (map_failed)
					goto next;
				if (iblock < lblock) {
					WARN_ON(bh->b_size != blocksize);
					err = get_block(ino, iblock, bh, 0);
					if (err) {
						page_set(p, PAGE_ERROR);
						map_failed = true;
					}
				}
				if (!buffer_mapped(bh)) {
					zero_page_range(p, i * blocksize, blocksize);
					if (!err)
						bh_set(bh, BH_Uptodate);
					goto next;
				}
				if (buffer_uptodate(bh))
					goto next;
			}
			arr[nr++] = bh;
		}
	next:
		i++;
		iblock++;
		bh = bh->b_ring_next;
	} while (bh != head);
	if (fully_mapped)
		page_set(p, PAGE_MAPPED_TO_DISK);
	if (!nr) {
		if (!page_test(p, PAGE_ERROR))
			page_set(p, PAGE_UPTODATE);
		unlock_page(p);
		return 0;
	}
	for (int k = 0; k < nr; k++) {
		lock_buffer(arr[k]);
		arr[k]->b_done = buffer_async_read_complete;
		bh_set(arr[k], BH_Async_Read);
	}
	for (int k = 0; k < nr; k++) {
		if (buffer_uptodate(arr[k]))
			buffer_async_read_complete(arr[k], 1);
		else
			(void)submit_bh(READ, arr[k]);
	}
	return 0;
}

namespace {

int block_write_full_page_core(inode* ino, page* p, get_block_fn get_block, writeback_request* wbc)
{
	// The page's error mark is this write-out's from here: one a failed
	// write left (reported to the file already) would have every wait for
	// this write, which may succeed, report an I/O error again.
	page_clear(p, PAGE_ERROR);
	unsigned blocksize = 1u << ino->i_blkbits;
	if (!page_has_buffers(p))
		create_empty_buffers(p, blocksize, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
	u32 block = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - ino->i_blkbits));
	u64 last_block = (static_cast<u64>(ino->i_size) - 1) >> ino->i_blkbits;
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	int err = 0;
	do {
		if (block > last_block) {
			bh_clear(bh, BH_Dirty);
			bh_set(bh, BH_Uptodate);
		} else if ((!buffer_mapped(bh) || bh_test(bh, BH_Delay)) && buffer_dirty(bh)) {
			WARN_ON(bh->b_size != blocksize);
			err = get_block(ino, block, bh, 1);
			if (err)
				break;
			bh_clear(bh, BH_Delay);
			if (bh_test_clear(bh, BH_New))
				unmap_underlying_metadata(bh->b_device, bh->b_blocknr);
		}
		bh = bh->b_ring_next;
		block++;
	} while (bh != head);
	if (err) {
		bh = head;
		do {
			if (buffer_mapped(bh) && buffer_dirty(bh) && !bh_test(bh, BH_Delay)) {
				lock_buffer(bh);
				mark_buffer_async_write(bh);
			} else {
				bh_clear(bh, BH_Dirty);
			}
			bh = bh->b_ring_next;
		} while (bh != head);
		page_set(p, PAGE_ERROR);
		mapping_set_error(p->mapping_ptr, err);
	} else {
		bh = head;
		do {
			if (buffer_mapped(bh)) {
				if (wbc->sync_mode != WB_SYNC_NONE || !(wbc->flags & WB_NONBLOCKING)) {
					lock_buffer(bh);
				} else if (bh_test_set(bh, BH_Lock)) {
					redirty_page_for_writepage(wbc, p);
					bh = bh->b_ring_next;
					continue;
				}
				if (bh_test_clear(bh, BH_Dirty))
					mark_buffer_async_write(bh);
				else
					unlock_buffer(bh);
			}
			bh = bh->b_ring_next;
		} while (bh != head);
	}
	BUG_ON(page_test(p, PAGE_WRITEBACK));
	(void)test_set_page_writeback(p);
	int nr = 0;
	bh = head;
	do {
		buffer_head* next = bh->b_ring_next;
		if (bh_test(bh, BH_Async_Write)) {
			if (err)
				bh_clear(bh, BH_Dirty);
			(void)submit_bh(WRITE, bh);
			nr++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(p);
	if (!nr)
		end_page_writeback(p);
	return err;
}

int block_prepare_write_core(page* p, unsigned from, unsigned to, get_block_fn get_block)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
	inode* ino = p->mapping_ptr->host;
	unsigned blocksize = 1u << ino->i_blkbits;
	if (!page_has_buffers(p))
		create_empty_buffers(p, blocksize, 0);
	buffer_head* head = page_buffers(p);
	u32 block = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - ino->i_blkbits));
	buffer_head* wait[2];
	int nwait = 0, err = 0;
	bool uptodate = page_test(p, PAGE_UPTODATE);
	unsigned block_start = 0;
	buffer_head* bh = head;
	// The unmapped buffers of the range in a row are mapped with one call
	// (the filesystem may map fewer; it says how many in b_size), and the
	// buffers after the first take their blocks from that extent.
	u32 ext_first = 0, ext_count = 0, ext_disk = 0;
	bdev* ext_bd = nullptr;
	unsigned long ext_bits = 0;
	do {
		unsigned block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (uptodate)
				bh_set(bh, BH_Uptodate);
		} else {
			bh_clear(bh, BH_New);
			if (!buffer_mapped(bh)) {
				WARN_ON(bh->b_size != blocksize);
				if (!ext_count || block < ext_first || block - ext_first >= ext_count) {
					unsigned want = 1;
					for (buffer_head* n = bh->b_ring_next;
					     n != head && block_start + want * blocksize < to && !buffer_mapped(n);
					     n = n->b_ring_next)
						want++;
					buffer_head map = {};
					map.b_size = want * blocksize;
					err = get_block(ino, block, &map, 1);
					if (err)
						break;
					u32 got = map.b_size / blocksize;
					ext_count = !buffer_mapped(&map) ? 0 : got < 1 ? 1 : got > want ? want : got;
					ext_first = block;
					ext_disk = map.b_blocknr;
					ext_bd = map.b_device;
					ext_bits = map.b_state & ((1ul << BH_Mapped) | (1ul << BH_New) | (1ul << BH_Delay) |
						(1ul << BH_Unwritten));
					if (!ext_count) {
						// Nothing mapped without an error: the callback's
						// state as it left it, as a one-block call would.
						bh->b_state |= map.b_state & ~((1ul << BH_Lock) | (1ul << BH_Dirty));
					} else if (ext_count == 1) {
						bh->b_state |= map.b_state & (1ul << BH_Boundary);
					}
					// An extent of new blocks: any stale device-cache copy of
					// them is dropped with one look-up of the range.
					if (ext_count && (ext_bits & (1ul << BH_New)))
						unmap_underlying_metadata_run(ext_bd, ext_disk, ext_count);
				}
				if (ext_count) {
					bh->b_state |= ext_bits;
					bh->b_device = ext_bd;
					bh->b_blocknr = ext_disk + (block - ext_first);
				}
				if (bh_test(bh, BH_New)) {
					if (!ext_count)
						unmap_underlying_metadata(bh->b_device, bh->b_blocknr);
					if (uptodate) {
						bh_clear(bh, BH_New);
						bh_set(bh, BH_Uptodate);
						mark_buffer_dirty(bh);
					} else {
						if (block_end > to)
							zero_page_range(p, to, block_end - to);
						if (block_start < from)
							zero_page_range(p, block_start, from - block_start);
					}
					goto next;
				}
			}
			if (uptodate) {
				bh_set(bh, BH_Uptodate);
			} else if (!buffer_uptodate(bh) && !bh_test(bh, BH_Delay) && !bh_test(bh, BH_Unwritten) &&
				   (block_start < from || block_end > to) && nwait < 2) {
				ll_rw_block(READ, 1, &bh);
				wait[nwait++] = bh;
			}
		}
	next:
		block++;
		block_start = block_end;
		bh = bh->b_ring_next;
	} while (bh != head);
	for (int i = 0; i < nwait; i++) {
		wait_on_buffer(wait[i]);
		if (!buffer_uptodate(wait[i]))
			err = -EIO;
	}
	if (err)
		page_zero_new_buffers(p, from, to);
	return err;
}

int block_commit_write_core(page* p, unsigned from, unsigned to)
{
	buffer_head* head = page_buffers(p);
	unsigned blocksize = head->b_size;
	bool partial = false;
	unsigned block_start = 0;
	buffer_head* bh = head;
	do {
		unsigned block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			bh_set(bh, BH_Uptodate);
			mark_buffer_dirty(bh);
		}
		bh_clear(bh, BH_New);
		block_start = block_end;
		bh = bh->b_ring_next;
	} while (bh != head);
	if (!partial)
		page_set(p, PAGE_UPTODATE);
	return 0;
}

} // namespace

int block_write_full_page(page* p, get_block_fn get_block, writeback_request* wbc)
{
	inode* ino = p->mapping_ptr->host;
	loff_t size = ino->i_size;
	unsigned long end_index = static_cast<unsigned long>(size >> PAGE_CACHE_SHIFT);
	if (p->index < end_index)
		return block_write_full_page_core(ino, p, get_block, wbc);
	unsigned offset = static_cast<unsigned>(size & (PAGE_SIZE - 1));
	if (p->index >= end_index + 1 || !offset) {
		page_call_invalidatepage(p, 0);
		unlock_page(p);
		return 0;
	}
	// The page may be mapped into memory: zero beyond the end every time.
	zero_page_range(p, offset, PAGE_SIZE - offset);
	return block_write_full_page_core(ino, p, get_block, wbc);
}

int nobh_writepage(page* p, get_block_fn get_block, writeback_request* wbc)
{
	inode* ino = p->mapping_ptr->host;
	loff_t size = ino->i_size;
	unsigned long end_index = static_cast<unsigned long>(size >> PAGE_CACHE_SHIFT);
	if (p->index >= end_index) {
		unsigned offset = static_cast<unsigned>(size & (PAGE_SIZE - 1));
		if (p->index >= end_index + 1 || !offset) {
			// Truncation in progress: the page goes with it.
			unlock_page(p);
			return 0;
		}
		// The page may be mapped into memory: zero beyond the end every time.
		zero_page_range(p, offset, PAGE_SIZE - offset);
	}
	int ret = mpage_writepage(p, get_block, wbc);
	if (ret == -EAGAIN)
		ret = block_write_full_page_core(ino, p, get_block, wbc);
	return ret;
}

int block_prepare_write(page* p, unsigned from, unsigned to, get_block_fn get_block)
{
	int err = block_prepare_write_core(p, from, to, get_block);
	if (err)
		page_clear(p, PAGE_UPTODATE);
	return err;
}

int block_commit_write(page* p, unsigned from, unsigned to) { return block_commit_write_core(p, from, to); }

void page_zero_new_buffers(page* p, unsigned from, unsigned to)
{
	if (!page_has_buffers(p))
		return;
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	unsigned block_start = 0;
	do {
		unsigned block_end = block_start + bh->b_size;
		if (bh_test(bh, BH_New) && block_end > from && block_start < to) {
			if (!page_test(p, PAGE_UPTODATE)) {
				unsigned s = block_start > from ? block_start : from;
				unsigned e = block_end < to ? block_end : to;
				zero_page_range(p, s, e - s);
				bh_set(bh, BH_Uptodate);
			}
			bh_clear(bh, BH_New);
			mark_buffer_dirty(bh);
		}
		block_start = block_end;
		bh = bh->b_ring_next;
	} while (bh != head);
}

unsigned block_page_mkwrite_lock(vm_area_struct* v, page* p)
{
	lock_page(p);
	mapping* m = v->vm_file->f_mapping;
	const loff_t size = m->host->i_size;
	const loff_t start = static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT;
	if (p->mapping_ptr != m || start >= size) {
		unlock_page(p);
		return 0;
	}
	// The last page is prepared only up to the end of the file.
	if (size - start < static_cast<loff_t>(PAGE_CACHE_SIZE))
		return static_cast<unsigned>(size - start);
	return PAGE_CACHE_SIZE;
}

unsigned block_page_mkwrite_result(page* p, int err)
{
	if (!err)
		return FAULT_PAGE_LOCKED;
	unlock_page(p);
	return err == -ENOMEM ? FAULT_OUT_OF_MEMORY : FAULT_BUS_ERROR;
}

unsigned block_page_mkwrite(vm_area_struct* v, vm_fault_info* vmf, get_block_fn get_block)
{
	page* p = vmf->page;
	const unsigned end = block_page_mkwrite_lock(v, p);
	if (!end)
		return FAULT_NO_PAGE;
	int err = block_prepare_write(p, 0, end, get_block);
	if (!err)
		err = block_commit_write(p, 0, end);
	return block_page_mkwrite_result(p, err);
}

int block_write_begin(file*, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void**,
	get_block_fn get_block)
{
	unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	unsigned start = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
	page* p = *pagep;
	bool ownpage = false;
	if (!p) {
		ownpage = true;
		p = grab_cache_page_write_begin(m, index, flags);
		if (!p)
			return -ENOMEM;
		*pagep = p;
	}
	int err = block_prepare_write_core(p, start, start + len, get_block);
	if (err) {
		page_clear(p, PAGE_UPTODATE);
		if (ownpage) {
			unlock_page(p);
			put_page(p);
			*pagep = nullptr;
		}
	}
	return err;
}

// Zero-fills a file from *bytes (the end of its allocated space) up to
// pos through ordinary page writes, so a filesystem without holes never
// exposes stale blocks; the filesystem's block mapping moves *bytes on as
// it allocates.
static int cont_expand_zero(file* f, mapping* m, loff_t pos, loff_t* bytes)
{
	inode* ino = m->host;
	unsigned blocksize = 1u << ino->i_blkbits;
	unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	unsigned offset = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	for (;;) {
		loff_t curpos = *bytes;
		unsigned long curidx = static_cast<unsigned long>(curpos >> PAGE_CACHE_SHIFT);
		if (curidx > index)
			return 0;
		unsigned zerofrom = static_cast<unsigned>(curpos & (PAGE_CACHE_SIZE - 1));
		unsigned len;
		if (curidx < index) {
			len = static_cast<unsigned>(PAGE_CACHE_SIZE) - zerofrom;
		} else {
			if (offset <= zerofrom)
				return 0;
			len = offset - zerofrom;
		}
		if (zerofrom & (blocksize - 1)) {
			*bytes |= blocksize - 1;
			(*bytes)++;
		}
		page* p = nullptr;
		void* fsdata = nullptr;
		int err = pagecache_write_begin(f, m, curpos, len, WRITE_BEGIN_UNINTERRUPTIBLE, &p, &fsdata);
		if (err)
			return err;
		zero_page_range(p, zerofrom, len);
		err = pagecache_write_end(f, m, curpos, len, len, p, fsdata);
		if (err < 0)
			return err;
		balance_dirty_pages_ratelimited_nr(m, 1);
		if (curidx == index)
			return 0;
	}
}

int cont_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata,
	get_block_fn get_block, loff_t* bytes)
{
	inode* ino = m->host;
	unsigned blocksize = 1u << ino->i_blkbits;
	if (int err = cont_expand_zero(f, m, pos, bytes))
		return err;
	unsigned zerofrom = static_cast<unsigned>(*bytes & (PAGE_CACHE_SIZE - 1));
	if (pos + len > *bytes && zerofrom && (*bytes & (blocksize - 1))) {
		*bytes |= blocksize - 1;
		(*bytes)++;
	}
	*pagep = nullptr;
	return mpage_write_begin(f, m, pos, len, flags, pagep, fsdata, get_block);
}

// Grows a file to size by writing zeroes into its last page.
int generic_cont_expand_simple(inode* ino, loff_t size)
{
	mapping* m = ino->i_mapping;
	page* p = nullptr;
	void* fsdata = nullptr;
	int err = pagecache_write_begin(nullptr, m, size, 0, WRITE_BEGIN_UNINTERRUPTIBLE, &p, &fsdata);
	if (err)
		return err;
	err = pagecache_write_end(nullptr, m, size, 0, 0, p, fsdata);
	return err < 0 ? err : 0;
}

int block_write_end(file*, mapping*, loff_t pos, unsigned len, unsigned copied, page* p, void*)
{
	unsigned start = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
	if (!page_has_buffers(p)) {
		// A whole-page write kept without buffers (mpage_write_begin): a
		// short copy into a page not up to date leaves nothing to keep.
		if (copied < len && !page_test(p, PAGE_UPTODATE))
			return 0;
		page_set(p, PAGE_UPTODATE);
		(void)set_page_dirty(p);
		return static_cast<int>(copied);
	}
	if (copied < len) {
		if (!page_test(p, PAGE_UPTODATE))
			copied = 0;
		page_zero_new_buffers(p, start + copied, start + len);
	}
	(void)block_commit_write_core(p, start, start + copied);
	return static_cast<int>(copied);
}

namespace {

// The end of a write into a page: the file grows to its last byte, the
// page goes back, and only a grown inode is marked dirty (after the page
// lock is dropped, since marking may start writeback).
void write_end_release(inode* ino, page* p, loff_t end)
{
	bool grew = false;
	if (end > ino->i_size) {
		ino->i_size = end;
		grew = true;
	}
	unlock_page(p);
	put_page(p);
	if (grew)
		mark_inode_dirty(ino);
}

} // namespace

int generic_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	copied = static_cast<unsigned>(block_write_end(f, m, pos, len, copied, p, fsdata));
	write_end_release(m->host, p, pos + copied);
	return static_cast<int>(copied);
}

namespace {

// The part of the block holding a new end of file that lies behind it, in
// the end's page.
struct truncate_tail {
	unsigned blkbits, blocksize;
	unsigned offset;  // of the new end in its page
	unsigned length;  // from there to the end of its block
	unsigned long index;
};

// False when the end falls on a block boundary: no block keeps bytes
// behind it.
bool truncate_tail_of(const inode* ino, loff_t from, truncate_tail* t)
{
	t->blkbits = ino->i_blkbits;
	t->blocksize = 1u << t->blkbits;
	t->offset = static_cast<unsigned>(from & (PAGE_CACHE_SIZE - 1));
	unsigned in_block = t->offset & (t->blocksize - 1);
	if (!in_block)
		return false;
	t->length = t->blocksize - in_block;
	t->index = static_cast<unsigned long>(from >> PAGE_CACHE_SHIFT);
	return true;
}

} // namespace

int block_truncate_page(mapping* m, loff_t from, get_block_fn get_block)
{
	inode* ino = m->host;
	truncate_tail tt;
	if (!truncate_tail_of(ino, from, &tt))
		return 0;
	const unsigned blkbits = tt.blkbits, blocksize = tt.blocksize, offset = tt.offset, length = tt.length;
	const unsigned long index = tt.index;
	page* p = find_or_create_page(m, index, mapping_gfp_mask(m));
	if (!p)
		return -ENOMEM;
	if (!page_has_buffers(p))
		create_empty_buffers(p, blocksize, 0);
	buffer_head* bh = page_buffers(p);
	u32 iblock = static_cast<u32>(index << (PAGE_CACHE_SHIFT - blkbits));
	for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
		bh = bh->b_ring_next;
		iblock++;
	}
	int err = 0;
	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != blocksize);
		err = get_block(ino, iblock, bh, 0);
		// A hole reads as zeroes already.
		if (err || !buffer_mapped(bh))
			goto unlock;
	}
	if (page_test(p, PAGE_UPTODATE))
		bh_set(bh, BH_Uptodate);
	if (!buffer_uptodate(bh) && !bh_test(bh, BH_Delay) && !bh_test(bh, BH_Unwritten)) {
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			err = -EIO;
			goto unlock;
		}
	}
	zero_page_range(p, offset, length);
	mark_buffer_dirty(bh);
unlock:
	unlock_page(p);
	put_page(p);
	return err;
}

// ---- buffer-less variants ----
//
// A filesystem mounted to keep no buffer heads on its file pages maps a
// page's blocks with a temporary chain for the length of one write and
// lets it go at the end; the page alone carries the state.

namespace {

void buffer_nobh_read_complete(buffer_head* bh, int uptodate)
{
	if (uptodate)
		bh_set(bh, BH_Uptodate);
	else
		bh_clear(bh, BH_Uptodate);
	unlock_buffer(bh);
}

void nobh_chain_free(buffer_head* head)
{
	while (head) {
		buffer_head* next = head->b_ring_next;
		free_buffer_head(head);
		head = next;
	}
}

// Gives a page its temporary chain for good, as a ring: after a failure
// or a short copy the ordinary buffer paths take over the page.
void nobh_buffers_attach(page* p, buffer_head* head)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	{
		preempt_guard g;
		buffer_head* bh = head;
		for (;;) {
			if (page_test(p, PAGE_DIRTY))
				bh_set(bh, BH_Dirty);
			if (!bh->b_ring_next) {
				bh->b_ring_next = head;
				break;
			}
			bh = bh->b_ring_next;
		}
	}
	attach_page_buffers(p, head);
}

} // namespace

int nobh_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata,
	get_block_fn get_block)
{
	inode* ino = m->host;
	const unsigned blkbits = ino->i_blkbits;
	const unsigned blocksize = 1u << blkbits;
	const unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	const unsigned from = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	const unsigned to = from + len;
	*fsdata = nullptr;
	page* p = grab_cache_page_write_begin(m, index, flags);
	if (!p)
		return -ENOMEM;
	*pagep = p;
	int ret = 0;
	buffer_head* head = nullptr;
	if (page_has_buffers(p)) {
		ret = block_write_begin(f, m, pos, len, flags, pagep, fsdata, get_block);
		if (ret)
			goto out_release;
		return 0;
	}
	// Every block known to be on the disk and the data in memory: nothing
	// to map or read.  (A page whose read failed can be mapped to disk but
	// not up to date: its blocks outside the write must still be read.)
	if (page_test(p, PAGE_MAPPED_TO_DISK) && page_test(p, PAGE_UPTODATE))
		return 0;
	head = alloc_page_buffers(p, blocksize, 0);
	if (!head) {
		ret = -ENOMEM;
		goto out_release;
	}
	{
		u32 block = static_cast<u32>(index << (PAGE_CACHE_SHIFT - blkbits));
		bool mapped_to_disk = true;
		buffer_head* reads[PAGE_CACHE_SIZE / 512];
		int nr_reads = 0;
		unsigned block_start = 0;
		for (buffer_head* bh = head; bh; bh = bh->b_ring_next, block++, block_start += blocksize) {
			const unsigned block_end = block_start + blocksize;
			bh->b_state = 0;
			ret = get_block(ino, block, bh, block_start < to ? 1 : 0);
			if (ret)
				break;
			if (!buffer_mapped(bh))
				mapped_to_disk = false;
			if (bh_test(bh, BH_New))
				unmap_underlying_metadata(bh->b_device, bh->b_blocknr);
			if (page_test(p, PAGE_UPTODATE)) {
				bh_set(bh, BH_Uptodate);
				continue;
			}
			if (bh_test(bh, BH_New) || !buffer_mapped(bh)) {
				// Nothing on the disk to keep: the block's bytes outside
				// the write are zeroes.
				if (block_end > to) {
					unsigned s = block_start > to ? block_start : to;
					zero_page_range(p, s, block_end - s);
				}
				if (block_start < from) {
					unsigned e = block_end < from ? block_end : from;
					zero_page_range(p, block_start, e - block_start);
				}
				continue;
			}
			if (buffer_uptodate(bh))
				continue;
			// Not wholly written: what the write leaves comes from the disk.
			if (block_start < from || block_end > to) {
				lock_buffer(bh);
				bh->b_done = buffer_nobh_read_complete;
				(void)submit_bh(READ, bh);
				reads[nr_reads++] = bh;
			}
		}
		// Every read started is waited for, also after a mapping error.
		for (int i = 0; i < nr_reads; i++) {
			wait_on_buffer(reads[i]);
			if (!buffer_uptodate(reads[i]) && !ret)
				ret = -EIO;
		}
		if (!ret) {
			if (mapped_to_disk)
				page_set(p, PAGE_MAPPED_TO_DISK);
			*fsdata = head;
			return 0;
		}
	}
	// The page keeps the chain as its ring, so the new blocks in the range
	// are zeroed and written like any buffer's.
	nobh_buffers_attach(p, head);
	page_zero_new_buffers(p, from, to);
out_release:
	unlock_page(p);
	put_page(p);
	*pagep = nullptr;
	*fsdata = nullptr;
	// Blocks made beyond the end for this write go again.
	if (pos + len > ino->i_size)
		(void)vmtruncate(ino, ino->i_size);
	return ret;
}

int nobh_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	inode* ino = m->host;
	auto* head = static_cast<buffer_head*>(fsdata);
	BUG_ON(head && page_has_buffers(p));
	// A short copy needs the buffer paths' care of the blocks not written.
	if (copied < len && head) {
		nobh_buffers_attach(p, head);
		head = nullptr;
	}
	if (page_has_buffers(p))
		return generic_write_end(f, m, pos, len, copied, p, nullptr);
	page_set(p, PAGE_UPTODATE);
	(void)set_page_dirty(p);
	write_end_release(ino, p, pos + copied);
	nobh_chain_free(head);
	return static_cast<int>(copied);
}

int nobh_truncate_page(mapping* m, loff_t from, get_block_fn get_block)
{
	inode* ino = m->host;
	truncate_tail tt;
	if (!truncate_tail_of(ino, from, &tt))
		return 0;
	const unsigned blkbits = tt.blkbits, blocksize = tt.blocksize, offset = tt.offset, length = tt.length;
	page* p = find_or_create_page(m, tt.index, mapping_gfp_mask(m));
	if (!p)
		return -ENOMEM;
	int err = 0;
	if (page_has_buffers(p))
		goto with_buffers;
	{
		buffer_head map = {};
		INIT_LIST_HEAD(&map.b_assoc_link);
		map.b_size = blocksize;
		err = get_block(ino, static_cast<u32>(from >> blkbits), &map, 0);
		// A hole reads as zeroes already.
		if (err || !buffer_mapped(&map))
			goto unlock;
	}
	if (!page_test(p, PAGE_UPTODATE)) {
		err = m->a_ops->readpage(nullptr, p);
		if (err) {
			put_page(p);
			return err;
		}
		lock_page(p);
		if (!page_test(p, PAGE_UPTODATE)) {
			err = -EIO;
			goto unlock;
		}
		if (page_has_buffers(p))
			goto with_buffers;
	}
	zero_page_range(p, offset, length);
	(void)set_page_dirty(p);
unlock:
	unlock_page(p);
	put_page(p);
	return err;
with_buffers:
	unlock_page(p);
	put_page(p);
	return block_truncate_page(m, from, get_block);
}

unsigned long generic_block_bmap(mapping* m, unsigned long block, get_block_fn get_block)
{
	inode* ino = m->host;
	buffer_head tmp = {};
	INIT_LIST_HEAD(&tmp.b_assoc_link);
	tmp.b_size = 1u << ino->i_blkbits;
	(void)get_block(ino, static_cast<u32>(block), &tmp, 0);
	return tmp.b_blocknr;
}

void buffer_head_cache_init()
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, SLAB_RECLAIM_COUNTED | SLAB_PANIC_IF_FAILED,
		nullptr);
	buffer_heads_limit = static_cast<long>((nr_free_buffer_pages() * 10 / 100) * 78);
}

// ---- freezing a device's filesystem ----

superblock* freeze_bdev(bdev* bd)
{
	mutex_guard g(&bd->bd_fsfreeze_mutex);
	if (bd->bd_freeze_depth > 0) {
		bd->bd_freeze_depth++;
		return get_super(bd);
	}
	bd->bd_freeze_depth++;
	down(&bd->bd_mount_lock);
	superblock* sb = get_super(bd);
	if (sb && !(sb->s_flags & MF_RDONLY)) {
		// New writers wait from here; what is dirty goes out, then the
		// filesystem stops its own transactions.
		sb->s_frozen = SB_FREEZE_WRITE;
		superblock_sync_all(sb);
		sb->s_frozen = SB_FREEZE_TRANS;
		(void)sync_blockdev(sb->s_bdev);
		int err = sb->s_ops->freeze ? sb->s_ops->freeze(sb) : 0;
		if (err) {
			printk("<3>VFS:Filesystem freeze failed\n");
			sb->s_frozen = SB_UNFROZEN;
			// Writers that waited for the freeze to end go on.
			wake_up_all(&sb->s_frozen_wait);
			drop_super(sb);
			up(&bd->bd_mount_lock);
			bd->bd_freeze_depth--;
			return ERR_PTR<superblock>(err);
		}
	}
	(void)sync_blockdev(bd);
	return sb;
}

int thaw_bdev(bdev* bd, superblock* sb)
{
	mutex_guard g(&bd->bd_fsfreeze_mutex);
	if (!bd->bd_freeze_depth)
		return -EINVAL;
	if (--bd->bd_freeze_depth > 0) {
		drop_super(sb);
		return 0;
	}
	if (sb) {
		BUG_ON(sb->s_bdev != bd);
		if (!(sb->s_flags & MF_RDONLY)) {
			int err = sb->s_ops->thaw ? sb->s_ops->thaw(sb) : 0;
			if (err) {
				printk("<3>VFS:Filesystem thaw failed\n");
				sb->s_frozen = SB_FREEZE_TRANS;
				bd->bd_freeze_depth++;
				return err;
			}
		}
		sb->s_frozen = SB_UNFROZEN;
		wake_up_all(&sb->s_frozen_wait);
		drop_super(sb);
	}
	up(&bd->bd_mount_lock);
	return 0;
}

namespace {

// The obsolete-call warning is printed this many times per boot at most
// (taken one at a time, so callers preempted at the same moment never print
// one more).
atomic_t bdflush_warnings = { 5 };

[[nodiscard]] bool bdflush_warning_left()
{
	int left = atomic_read(&bdflush_warnings);
	while (left > 0 && !atomic_try_cmpxchg(&bdflush_warnings, &left, left - 1)) {
	}
	return left > 0;
}

} // namespace

// The old buffer-flushing daemon's call.  Write-back has threads of its
// own now, so an administrator's call only hears that it is obsolete; the
// daemon's start function (1) still ends its caller, as the daemon's own
// loop used to, so that an old start-up script's daemon goes away.
asmlinkage long sys_bdflush(int func, long data)
{
	(void)data;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (bdflush_warning_left()) {
		printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
		printk(KERN_INFO "Fix your initscripts?\n");
	}
	if (func == 1)
		do_exit(0);
	return 0;
}
