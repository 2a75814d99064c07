// Multi-page I/O: pages whose blocks lie one after another on the device
// go to the disk as one bio per stretch instead of one small request per
// buffer.  Reads serve read-ahead (pages new to the cache); writes serve
// writeback.  A page that does not fit the simple case - buffers in a
// state the bio cannot express, a hole before data, blocks that are not
// contiguous - takes the buffer path one page at a time.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/mpage.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/writeback.h>

namespace {

void mpage_read_done(bio* b, int error)
{
	bool ok = !error && bio_flagged(b, BIO_UPTODATE);
	for (unsigned i = b->vec_count; i-- > 0;) {
		page* p = b->vec_array[i].vec_page;
		if (ok) {
			page_set(p, PAGE_UPTODATE);
		} else {
			page_clear(p, PAGE_UPTODATE);
			page_set(p, PAGE_ERROR);
		}
		unlock_page(p);
	}
	bio_put(b);
}

void mpage_write_done(bio* b, int error)
{
	bool ok = !error && bio_flagged(b, BIO_UPTODATE);
	for (unsigned i = b->vec_count; i-- > 0;) {
		page* p = b->vec_array[i].vec_page;
		if (!ok) {
			page_set(p, PAGE_ERROR);
			if (p->mapping_ptr)
				mapping_set_error(p->mapping_ptr, -EIO);
		}
		end_page_writeback(p);
	}
	bio_put(b);
}

// A bio for a stretch starting at first_sector; under memory pressure a
// task that may dip into the reserves settles for fewer vectors.
bio* mpage_bio_alloc(bdev* bd, u32 first_sector, int nr_vecs, gfp_t gfp)
{
	bio* b = bio_alloc(gfp, nr_vecs);
	if (!b && (current->flags & PF_MEMALLOC)) {
		while (!b && (nr_vecs /= 2))
			b = bio_alloc(gfp, nr_vecs);
	}
	if (b) {
		b->target_bdev = bd;
		b->start_sector = first_sector;
	}
	return b;
}

// The last extent the filesystem mapped during one read-ahead: the blocks
// of the pages after the one that asked are looked up here first, so a run
// of contiguous blocks costs one mapping call instead of one per block.
struct read_extent {
	u32 first = 0;    // file block
	u32 count = 0;    // blocks, 0 when nothing is cached
	u32 disk = 0;
	bdev* bd = nullptr;
};

// Adds one locked page in the cache to the bio under construction (or a
// new one); returns the bio to go on with.  nr_left counts this page and
// those after it in the read-ahead, which the mapping is asked for at once.
bio* read_one(bio* b, page* p, unsigned nr_left, get_block_fn get_block, u32* next_block, read_extent* ext)
{
	inode* ino = p->mapping_ptr->host;
	unsigned bits = ino->i_blkbits;
	unsigned per_page = PAGE_CACHE_SIZE >> bits;
	u32 first = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - bits));
	u32 disk_first = 0;
	bdev* bd = nullptr;
	bool whole = !page_test(p, PAGE_HAS_PRIVATE);
	// The page inside the extent mapped last: its blocks follow at once.
	unsigned i = 0;
	if (whole && ext->count && first >= ext->first && first - ext->first + per_page <= ext->count) {
		disk_first = ext->disk + (first - ext->first);
		bd = ext->bd;
		i = per_page;
	}
	for (; whole && i < per_page; i++) {
		const u32 block = first + i;
		if (!ext->count || block < ext->first || block - ext->first >= ext->count) {
			buffer_head map = {};
			// The callback may map fewer blocks, never more (it says how
			// many in b_size).
			map.b_size = (nr_left * per_page - i) << bits;
			ext->count = 0;
			if (get_block(ino, block, &map, 0)) {
				// The filesystem could not map the block and said so: the
				// page fails here, since the buffer path would only ask
				// again and repeat the report.
				(void)mpage_bio_submit(READ, b);
				page_set(p, PAGE_ERROR);
				unlock_page(p);
				return nullptr;
			}
			if (!buffer_mapped(&map)) {
				whole = false;
				break;
			}
			const u32 n = map.b_size >> bits;
			*ext = { block, n ? n : 1, map.b_blocknr, map.b_device };
		}
		const u32 disk = ext->disk + (block - ext->first);
		if (!i) {
			disk_first = disk;
			bd = ext->bd;
		} else if (disk != disk_first + i || ext->bd != bd) {
			whole = false;
		}
	}
	if (whole && b && (*next_block != disk_first || b->target_bdev != bd))
		b = mpage_bio_submit(READ, b);
	while (whole) {
		if (!b) {
			unsigned vecs = nr_left < static_cast<unsigned>(bio_get_nr_vecs(bd)) ? nr_left
											    : static_cast<unsigned>(bio_get_nr_vecs(bd));
			b = mpage_bio_alloc(bd, disk_first << (bits - 9), static_cast<int>(vecs),
				mapping_gfp_mask(p->mapping_ptr) & ~GFP_ZONE_HIGHMEM);
			if (!b)
				break;
		}
		if (bio_add_page(b, p, PAGE_CACHE_SIZE, 0) == static_cast<int>(PAGE_CACHE_SIZE)) {
			*next_block = disk_first + per_page;
			return b;
		}
		b = mpage_bio_submit(READ, b);
	}
	b = mpage_bio_submit(READ, b);
	if (!page_test(p, PAGE_UPTODATE))
		(void)block_read_full_page(p, get_block);
	else
		unlock_page(p);
	return nullptr;
}

// Buffers' state copied into the block list of a page that has them; false
// when the page cannot go into a bio as it is.
struct page_blocks {
	u32 blocks[PAGE_CACHE_SIZE / 512];
	unsigned mapped;        // blocks from the page's start that go to disk
	bdev* bd;
	bool boundary;          // the last mapped block ends a stretch on disk
	u32 boundary_block;
	bdev* boundary_bdev;
};

bool blocks_from_buffers(page* p, unsigned per_page, page_blocks* pb)
{
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	unsigned first_unmapped = per_page;
	do {
		BUG_ON(buffer_locked(bh));
		if (!buffer_mapped(bh)) {
			// A dirty unmapped buffer needs a block the walk cannot give.
			if (buffer_dirty(bh))
				return false;
			if (first_unmapped == per_page)
				first_unmapped = pb->mapped;
			continue;
		}
		if (first_unmapped != per_page || !buffer_dirty(bh) || !buffer_uptodate(bh))
			return false;
		if (pb->mapped && bh->b_blocknr != pb->blocks[pb->mapped - 1] + 1)
			return false;
		pb->blocks[pb->mapped++] = bh->b_blocknr;
		pb->boundary = bh_test(bh, BH_Boundary);
		if (pb->boundary) {
			pb->boundary_block = bh->b_blocknr;
			pb->boundary_bdev = bh->b_device;
		}
		pb->bd = bh->b_device;
	} while ((bh = bh->b_ring_next) != head);
	// A page whose buffers are all unmapped came from a read over a hole.
	return pb->mapped != 0;
}

// A page without buffers: its blocks up to the end of the file, a run per
// mapping call (the callback says in b_size how many it mapped).
bool blocks_from_map(page* p, unsigned per_page, get_block_fn get_block, page_blocks* pb)
{
	inode* ino = p->mapping_ptr->host;
	unsigned bits = ino->i_blkbits;
	BUG_ON(!page_test(p, PAGE_UPTODATE));
	u32 block = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - bits));
	u64 last = (static_cast<u64>(ino->i_size) - 1) >> bits;
	unsigned want = per_page;
	if (last - block + 1 < want)
		want = static_cast<unsigned>(last - block + 1);
	while (pb->mapped < want) {
		buffer_head map = {};
		map.b_frame = p;
		map.b_size = (want - pb->mapped) << bits;
		if (get_block(ino, block, &map, 1) || !buffer_mapped(&map))
			return false;
		unsigned n = map.b_size >> bits;
		if (!n)
			n = 1;
		if (n > want - pb->mapped)
			n = want - pb->mapped;
		if (bh_test(&map, BH_New))
			unmap_underlying_metadata_run(map.b_device, map.b_blocknr, n);
		if (pb->mapped && (map.b_blocknr != pb->blocks[pb->mapped - 1] + 1 || map.b_device != pb->bd))
			return false;
		pb->boundary = bh_test(&map, BH_Boundary);
		if (pb->boundary) {
			pb->boundary_block = map.b_blocknr + n - 1;
			pb->boundary_bdev = map.b_device;
		}
		for (unsigned i = 0; i < n; i++)
			pb->blocks[pb->mapped++] = map.b_blocknr + i;
		pb->bd = map.b_device;
		block += n;
	}
	return true;
}

// Maps (allocating where new) every block of a page that has no buffers,
// a run per call: 1 when they lie one after another on one device, 0 when
// they do not, or the mapping's error.
int map_whole_page(inode* ino, page* p, get_block_fn get_block)
{
	const unsigned bits = ino->i_blkbits;
	const unsigned per_page = PAGE_CACHE_SIZE >> bits;
	u32 block = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - bits));
	u32 first_disk = 0;
	bdev* bd = nullptr;
	bool contiguous = true;
	for (unsigned done = 0; done < per_page;) {
		buffer_head map = {};
		map.b_frame = p;
		map.b_size = (per_page - done) << bits;
		if (int err = get_block(ino, block, &map, 1))
			return err;
		if (!buffer_mapped(&map))
			return 0;
		unsigned n = map.b_size >> bits;
		if (!n)
			n = 1;
		if (n > per_page - done)
			n = per_page - done;
		if (bh_test(&map, BH_New))
			unmap_underlying_metadata_run(map.b_device, map.b_blocknr, n);
		if (!done) {
			first_disk = map.b_blocknr;
			bd = map.b_device;
		} else if (map.b_blocknr != first_disk + done || map.b_device != bd) {
			contiguous = false;
		}
		done += n;
		block += n;
	}
	return contiguous ? 1 : 0;
}

} // namespace

bio* mpage_bio_submit(int rw, bio* b)
{
	if (b) {
		b->on_done = rw == WRITE ? mpage_write_done : mpage_read_done;
		submit_bio(rw, b);
	}
	return nullptr;
}

int mpage_readpage(page* p, get_block_fn get_block)
{
	u32 next_block = 0;
	read_extent ext;
	(void)mpage_bio_submit(READ, read_one(nullptr, p, 1, get_block, &next_block, &ext));
	return 0;
}

int mpage_readpages(mapping* m, list_head* pages, unsigned nr, get_block_fn get_block)
{
	bio* b = nullptr;
	u32 next_block = 0;
	read_extent ext;
	unsigned left = nr;
	while (!list_empty(pages)) {
		page* p = list_entry(pages->next, &page::list_link);
		list_del_init(&p->list_link);
		if (!add_to_page_cache_and_lru(p, m, p->index, GFP_KERNEL))
			b = read_one(b, p, left, get_block, &next_block, &ext);
		put_page(p);
		left--;
	}
	(void)mpage_bio_submit(READ, b);
	return 0;
}

int __mpage_writepage(page* p, writeback_request* wbc, void* data)
{
	auto* st = static_cast<mpage_write_state*>(data);
	mapping* m = p->mapping_ptr;
	inode* ino = m->host;
	unsigned bits = ino->i_blkbits;
	unsigned per_page = PAGE_CACHE_SIZE >> bits;
	page_blocks pb = {};
	bio* b = st->b;
	int ret = 0;
	// The end of the file first: a page past it has nothing to map (and
	// asking for blocks there would allocate them).
	loff_t size = ino->i_size;
	unsigned long end_index = static_cast<unsigned long>(size >> PAGE_CACHE_SHIFT);
	unsigned tail = static_cast<unsigned>(size & (PAGE_CACHE_SIZE - 1));
	if (p->index > end_index || (p->index == end_index && !tail))
		goto confused;
	if (page_has_buffers(p) ? !blocks_from_buffers(p, per_page, &pb)
				: !blocks_from_map(p, per_page, st->get_block, &pb))
		goto confused;
	// The page may be mapped into memory: what lies past the end is zeroed
	// at every write, so the disk never receives stray bytes there.
	if (p->index == end_index) {
		char* a = static_cast<char*>(kmap_atomic(p, KM_USER0));
		memset(a + tail, 0, PAGE_CACHE_SIZE - tail);
		kunmap_atomic(a, KM_USER0);
	}
	if (b && (st->last_block_in_bio + 1 != pb.blocks[0] || b->target_bdev != pb.bd))
		b = mpage_bio_submit(WRITE, b);
	for (;;) {
		if (!b) {
			b = mpage_bio_alloc(pb.bd, pb.blocks[0] << (bits - 9), bio_get_nr_vecs(pb.bd),
				GFP_STD_NOFS | GFP_HIGH_PRIORITY);
			if (!b)
				goto confused;
		}
		unsigned length = pb.mapped << bits;
		if (bio_add_page(b, p, length, 0) == static_cast<int>(length))
			break;
		b = mpage_bio_submit(WRITE, b);
	}
	// In the bio: the buffers' data is on its way.
	if (page_has_buffers(p)) {
		buffer_head* bh = page_buffers(p);
		for (unsigned i = 0; i < pb.mapped; i++, bh = bh->b_ring_next)
			bh_clear(bh, BH_Dirty);
		if (buffer_heads_over_limit() && page_test(p, PAGE_UPTODATE))
			(void)try_to_free_buffers(p);
	}
	BUG_ON(page_test(p, PAGE_WRITEBACK));
	(void)test_set_page_writeback(p);
	unlock_page(p);
	if (pb.boundary || pb.mapped != per_page) {
		b = mpage_bio_submit(WRITE, b);
		if (pb.boundary_bdev)
			boundary_block_flush(pb.boundary_bdev, pb.boundary_block, 1u << bits);
	} else {
		st->last_block_in_bio = pb.blocks[per_page - 1];
	}
	st->b = b;
	return 0;

confused:
	st->b = mpage_bio_submit(WRITE, b);
	if (!st->use_writepage)
		return -EAGAIN;
	ret = m->a_ops->writepage(p, wbc);
	mapping_set_error(m, ret);
	return ret;
}

int mpage_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata,
	get_block_fn get_block)
{
	*pagep = nullptr;
	if ((pos & (PAGE_CACHE_SIZE - 1)) || len != PAGE_CACHE_SIZE)
		return block_write_begin(f, m, pos, len, flags, pagep, fsdata, get_block);
	page* p = grab_cache_page_write_begin(m, static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT), flags);
	if (!p)
		return -ENOMEM;
	if (!page_has_buffers(p)) {
		int ret = map_whole_page(m->host, p, get_block);
		if (ret > 0) {
			*pagep = p;
			return 0;
		}
		if (ret < 0) {
			unlock_page(p);
			put_page(p);
			return ret;
		}
	}
	// Buffers already, or blocks apart: the blocks are mapped by now and
	// the write covers them whole, so the buffer path has nothing to read
	// or zero.
	unlock_page(p);
	put_page(p);
	return block_write_begin(f, m, pos, len, flags, pagep, fsdata, get_block);
}

int mpage_writepages(mapping* m, writeback_request* wbc, get_block_fn get_block)
{
	if (!get_block)
		return generic_writepages(m, wbc);
	mpage_write_state st = { nullptr, 0, get_block, true };
	int ret = write_cache_pages(m, wbc, __mpage_writepage, &st);
	(void)mpage_bio_submit(WRITE, st.b);
	return ret;
}

int mpage_writepage(page* p, get_block_fn get_block, writeback_request* wbc)
{
	mpage_write_state st = { nullptr, 0, get_block, false };
	int ret = __mpage_writepage(p, wbc, &st);
	(void)mpage_bio_submit(WRITE, st.b);
	return ret;
}
