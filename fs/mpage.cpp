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
	for (const biovec* bv = b->vec_array + b->vec_count; bv-- != b->vec_array;) {
		page* p = bv->vec_page;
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
		// The buffers the bio carried (blocks_from_buffers locked them)
		// end their write before the page does.
		if (page_has_buffers(p)) {
			buffer_head* head = page_buffers(p);
			buffer_head* bh = head;
			do {
				if (bh_test_clear(bh, BH_Async_Write)) {
					if (ok) {
						bh_set(bh, BH_Uptodate);
					} else {
						bh_set(bh, BH_Write_EIO);
						bh_clear(bh, BH_Uptodate);
					}
					unlock_buffer(bh);
				}
			} while ((bh = bh->b_ring_next) != head);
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

// A read-ahead's pages on their way into bios: the pages whose blocks
// follow each other on one device gather in pend and go into the bio a
// stretch at a time (bio_add_pages: the bio's limits tested once for the
// stretch, not once a page).
struct mpage_reader {
	static constexpr unsigned MAX_PEND = PAGE_CACHE_INSERT_RUN_MAX;
	get_block_fn get_block;
	bio* b = nullptr;
	u32 next_block = 0;     // the disk block after the bio's last
	read_extent ext;
	page* pend[MAX_PEND];
	unsigned npend = 0;
	u32 pend_disk = 0;      // the first pending page's first block
	bdev* pend_bd = nullptr;
	unsigned pend_left = 0; // the read-ahead's pages from the first pending one on
	unsigned per_page = 0;

	explicit mpage_reader(get_block_fn gb) : get_block(gb) {}
	mpage_reader(const mpage_reader&) = delete;
	mpage_reader& operator=(const mpage_reader&) = delete;

	void submit() { b = mpage_bio_submit(READ, b); }

	// A page the bio cannot take goes the buffer way on its own.
	void read_alone(page* p, get_block_fn gb)
	{
		if (!page_test(p, PAGE_UPTODATE))
			(void)block_read_full_page(p, gb);
		else
			unlock_page(p);
	}

	// The pending stretch into bios: the current one when the stretch
	// continues it, else new ones (each asked for the vectors the rest of
	// the read-ahead needs); without a bio, the buffer way.
	void flush()
	{
		unsigned i = 0;
		while (i < npend) {
			const u32 disk = pend_disk + i * per_page;
			if (b && (next_block != disk || b->target_bdev != pend_bd))
				submit();
			if (!b) {
				unsigned left = pend_left - i;
				unsigned max = static_cast<unsigned>(bio_get_nr_vecs(pend_bd));
				unsigned bits = pend[i]->mapping_ptr->host->i_blkbits;
				b = mpage_bio_alloc(pend_bd, disk << (bits - 9), static_cast<int>(left < max ? left : max),
					mapping_gfp_mask(pend[i]->mapping_ptr) & ~GFP_ZONE_HIGHMEM);
				if (!b) {
					for (; i < npend; i++)
						read_alone(pend[i], get_block);
					break;
				}
			}
			const unsigned n = bio_add_pages(b, pend + i, npend - i);
			if (!n && !b->vec_count) {
				// Not even one page fits a new bio (a queue whose limits
				// are below a page): that page alone, the buffer way.
				bio_put(b);
				b = nullptr;
				read_alone(pend[i++], get_block);
				continue;
			}
			i += n;
			next_block = disk + n * per_page;
			if (i < npend)
				submit();   // full
		}
		npend = 0;
	}

	// One locked page new in the cache; nr_left counts it and those after
	// it in the read-ahead, which the mapping is asked for at once.
	void add(page* p, unsigned nr_left)
	{
		inode* ino = p->mapping_ptr->host;
		unsigned bits = ino->i_blkbits;
		per_page = PAGE_CACHE_SIZE >> bits;
		u32 first = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - bits));
		u32 disk_first = 0;
		bdev* bd = nullptr;
		bool whole = !page_test(p, PAGE_HAS_PRIVATE);
		// The page's blocks all in the extent mapped last (the common case
		// past a read-ahead's first page): they follow each other on its
		// device, with nothing to ask or compare block by block.
		if (whole && ext.count >= per_page && first >= ext.first && first - ext.first <= ext.count - per_page) {
			disk_first = ext.disk + (first - ext.first);
			bd = ext.bd;
		} else if (whole) {
			const page_map r = map_blocks(p, ino, bits, first, nr_left, &disk_first, &bd);
			if (r == page_map::failed)
				return;
			whole = r == page_map::whole;
		}
		if (!whole) {
			flush();
			submit();
			read_alone(p, get_block);
			return;
		}
		if (npend && (npend == MAX_PEND || disk_first != pend_disk + npend * per_page || bd != pend_bd))
			flush();
		if (!npend) {
			pend_disk = disk_first;
			pend_bd = bd;
			pend_left = nr_left;
		}
		pend[npend++] = p;
	}

	// A run of n locked pages new in the cache at consecutive indexes;
	// nr_left counts the first and those after it in the read-ahead.
	// After the first, the pages whose blocks the extent mapped last holds
	// and that continue the pending stretch on its device (the common
	// case) are appended as a batch, one page test each; any other goes
	// through add.
	void add_run(page* const* pages, unsigned n, unsigned nr_left)
	{
		if (!n)
			return;
		add(pages[0], nr_left);
		const unsigned shift = PAGE_CACHE_SHIFT - pages[0]->mapping_ptr->host->i_blkbits;
		for (unsigned i = 1; i < n;) {
			const u32 first = static_cast<u32>(pages[i]->index << shift);
			if (npend && ext.count >= per_page && first >= ext.first && first - ext.first <= ext.count - per_page &&
			    ext.bd == pend_bd && ext.disk + (first - ext.first) == pend_disk + npend * per_page) {
				// The run's pages follow each other, so those the extent
				// holds from this one on continue the stretch too: each
				// is appended after one test (no buffers on it).
				unsigned k = (ext.count - (first - ext.first)) / per_page;
				if (k > n - i)
					k = n - i;
				if (k > MAX_PEND - npend)
					k = MAX_PEND - npend;
				unsigned j = 0;
				for (; j < k && !page_test(pages[i + j], PAGE_HAS_PRIVATE); j++)
					pend[npend + j] = pages[i + j];
				npend += j;
				i += j;
				if (j)
					continue;
			}
			add(pages[i], nr_left - i);
			i++;
		}
	}

	// The page's blocks asked of the filesystem (through the extent where
	// it covers them): whole when they are all mapped and contiguous on one
	// device.  A mapping error fails the page here (PAGE_ERROR set,
	// unlocked), since the buffer path would only ask again and repeat the
	// report.
	enum class page_map { whole, not_whole, failed };
	page_map map_blocks(page* p, inode* ino, unsigned bits, u32 first, unsigned nr_left, u32* disk_first_out,
		bdev** bd_out)
	{
		u32 disk_first = 0;
		bdev* bd = nullptr;
		bool whole = true;
		// A step takes every block of the page the extent holds from
		// there on (they follow each other on its device).
		for (unsigned i = 0; whole && i < per_page;) {
			const u32 block = first + i;
			if (!ext.count || block < ext.first || block - ext.first >= ext.count) {
				buffer_head map = {};
				// The callback may map fewer blocks, never more (it says
				// how many in b_size).
				map.b_size = (nr_left * per_page - i) << bits;
				ext.count = 0;
				if (get_block(ino, block, &map, 0)) {
					flush();
					submit();
					page_set(p, PAGE_ERROR);
					unlock_page(p);
					return page_map::failed;
				}
				if (!buffer_mapped(&map)) {
					whole = false;
					break;
				}
				const u32 n = map.b_size >> bits;
				ext = { block, n ? n : 1, map.b_blocknr, map.b_device };
			}
			const u32 disk = ext.disk + (block - ext.first);
			if (!i) {
				disk_first = disk;
				bd = ext.bd;
			} else if (disk != disk_first + i || ext.bd != bd) {
				whole = false;
			}
			const u32 in_extent = ext.count - (block - ext.first);
			i += in_extent < per_page - i ? in_extent : per_page - i;
		}
		*disk_first_out = disk_first;
		*bd_out = bd;
		return whole ? page_map::whole : page_map::not_whole;
	}

	void finish()
	{
		flush();
		submit();
	}
};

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

// Unlocks the first n buffers of a page (those blocks_from_buffers locked).
void buffers_unlock(page* p, unsigned n)
{
	buffer_head* bh = page_buffers(p);
	for (unsigned i = 0; i < n; i++, bh = bh->b_ring_next)
		unlock_buffer(bh);
}

// The mapped buffers that go out are locked here, each after the test of
// its state, and stay locked until the bio ends: whoever waits on a buffer
// (the journal's commit, whose ordered data must reach the disk before the
// metadata that names it) sees it under write as it would after
// submit_bh.  A buffer locked already (a commit writing it) sends the page
// the buffer way, which waits for it.  On false no buffer stays locked.
bool blocks_from_buffers(page* p, unsigned per_page, page_blocks* pb)
{
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	unsigned first_unmapped = per_page;
	bool ok = true;
	do {
		if (!buffer_mapped(bh)) {
			// A dirty unmapped buffer needs a block the walk cannot give.
			if (buffer_dirty(bh)) {
				ok = false;
				break;
			}
			if (first_unmapped == per_page)
				first_unmapped = pb->mapped;
			continue;
		}
		if (first_unmapped != per_page || bh_test_set(bh, BH_Lock)) {
			ok = false;
			break;
		}
		if (!buffer_dirty(bh) || !buffer_uptodate(bh) ||
		    (pb->mapped && bh->b_blocknr != pb->blocks[pb->mapped - 1] + 1)) {
			unlock_buffer(bh);
			ok = false;
			break;
		}
		pb->blocks[pb->mapped++] = bh->b_blocknr;
		pb->boundary = bh_test(bh, BH_Boundary);
		if (pb->boundary) {
			pb->boundary_block = bh->b_blocknr;
			pb->boundary_bdev = bh->b_device;
		}
		pb->bd = bh->b_device;
	} while ((bh = bh->b_ring_next) != head);
	// A page whose buffers are all unmapped came from a read over a hole.
	if (ok && pb->mapped)
		return true;
	buffers_unlock(p, pb->mapped);
	pb->mapped = 0;
	return false;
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
	mpage_reader r(get_block);
	r.add(p, 1);
	r.finish();
	return 0;
}

int mpage_readpages(mapping* m, list_head* pages, unsigned nr, get_block_fn get_block)
{
	mpage_reader r(get_block);
	page_list_insert_runs(m, pages, nr, GFP_KERNEL,
		[&r](page* const* run, unsigned n, unsigned left) { r.add_run(run, n, left); });
	r.finish();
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
	bool buffers_locked = false;
	// The end of the file first: a page past it has nothing to map (and
	// asking for blocks there would allocate them).
	loff_t size = ino->i_size;
	unsigned long end_index = static_cast<unsigned long>(size >> PAGE_CACHE_SHIFT);
	unsigned tail = static_cast<unsigned>(size & (PAGE_CACHE_SIZE - 1));
	if (p->index > end_index || (p->index == end_index && !tail))
		goto confused;
	// Without get_block only pages with buffers take the bio: the others
	// need blocks mapped, which only the filesystem's writepage may do.
	if (page_has_buffers(p) ? !blocks_from_buffers(p, per_page, &pb)
				: (!st->get_block || !blocks_from_map(p, per_page, st->get_block, &pb)))
		goto confused;
	buffers_locked = page_has_buffers(p);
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
	// In the bio: the buffers' data is on its way, and the bio's end
	// unlocks them.
	if (buffers_locked) {
		buffer_head* bh = page_buffers(p);
		for (unsigned i = 0; i < pb.mapped; i++, bh = bh->b_ring_next) {
			bh_clear(bh, BH_Dirty);
			bh_clear(bh, BH_Write_EIO);
			bh_set(bh, BH_Async_Write);
		}
	}
	BUG_ON(page_test(p, PAGE_WRITEBACK));
	// The error mark is this write's from here (as in the buffer path).
	page_clear(p, PAGE_ERROR);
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
	if (buffers_locked)
		buffers_unlock(p, pb.mapped);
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

namespace {
// The walk is about to sleep: the pages and buffers of the bio being built
// go to the disk first (a commit may be waiting on those buffers, and a
// page's holder on that commit).
void mpage_write_flush(void* data)
{
	auto* st = static_cast<mpage_write_state*>(data);
	st->b = mpage_bio_submit(WRITE, st->b);
}
} // namespace

int mpage_writepages(mapping* m, writeback_request* wbc, get_block_fn get_block)
{
	if (!get_block)
		return generic_writepages(m, wbc);
	mpage_write_state st = { nullptr, 0, get_block, true };
	int ret = write_cache_pages_flushing(m, wbc, __mpage_writepage, mpage_write_flush, &st);
	(void)mpage_bio_submit(WRITE, st.b);
	return ret;
}

int mpage_writepages_mapped(mapping* m, writeback_request* wbc)
{
	mpage_write_state st = { nullptr, 0, nullptr, true };
	int ret = write_cache_pages_flushing(m, wbc, __mpage_writepage, mpage_write_flush, &st);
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
