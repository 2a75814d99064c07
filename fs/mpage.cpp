// Multi-page reads: pages new to the cache (read-ahead) whose blocks lie
// one after another on the device go to the disk as one bio per stretch,
// instead of one small request per buffer.  Pages that are not wholly
// mapped, or already carry buffers, take the buffer path one by one.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/fs.h>
#include <zuvex/mpage.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>

namespace {

void mpage_read_done(bio* b, int error)
{
	bool ok = !error && bio_flagged(b, BIO_UPTODATE);
	for (unsigned i = 0; i < b->vec_count; i++) {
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

bio* submit(bio* b)
{
	if (b)
		submit_bio(READ, b);
	return nullptr;
}

// Adds one locked page in the cache to the bio under construction (or a
// new one); returns the bio to go on with.
bio* read_one(bio* b, page* p, unsigned nr_left, get_block_fn get_block, u32* next_block)
{
	inode* ino = p->mapping_ptr->host;
	unsigned bits = ino->i_blkbits;
	unsigned per_page = PAGE_CACHE_SIZE >> bits;
	u32 first = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - bits));
	u32 disk_first = 0;
	bdev* bd = nullptr;
	bool whole = !page_test(p, PAGE_HAS_PRIVATE);
	for (unsigned i = 0; whole && i < per_page; i++) {
		buffer_head map = {};
		map.b_size = 1u << bits;
		if (get_block(ino, first + i, &map, 0) || !buffer_mapped(&map)) {
			whole = false;
			break;
		}
		if (!i) {
			disk_first = map.b_blocknr;
			bd = map.b_device;
		} else if (map.b_blocknr != disk_first + i) {
			whole = false;
		}
	}
	if (!whole) {
		b = submit(b);
		(void)block_read_full_page(p, get_block);
		return nullptr;
	}
	if (b && (*next_block != disk_first || b->target_bdev != bd))
		b = submit(b);
	for (;;) {
		if (!b) {
			b = bio_alloc(mapping_gfp_mask(p->mapping_ptr) & ~GFP_ZONE_HIGHMEM,
				static_cast<int>(nr_left < BIO_MAX_PAGES ? nr_left : BIO_MAX_PAGES));
			b->start_sector = disk_first << (bits - 9);
			b->target_bdev = bd;
			b->on_done = mpage_read_done;
		}
		if (bio_add_page(b, p, PAGE_CACHE_SIZE, 0) == static_cast<int>(PAGE_CACHE_SIZE))
			break;
		b = submit(b);
	}
	*next_block = disk_first + per_page;
	return b;
}

} // namespace

int mpage_readpages(mapping* m, list_head* pages, unsigned nr, get_block_fn get_block)
{
	bio* b = nullptr;
	u32 next_block = 0;
	unsigned left = nr;
	while (!list_empty(pages)) {
		page* p = list_entry(pages->next, &page::list_link);
		list_del_init(&p->list_link);
		if (!add_to_page_cache_and_lru(p, m, p->index, GFP_KERNEL))
			b = read_one(b, p, left, get_block, &next_block);
		put_page(p);
		left--;
	}
	(void)submit(b);
	return 0;
}
