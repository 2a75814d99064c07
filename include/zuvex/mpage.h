// Multi-page reads of new cache pages and multi-page writeback
// (fs/mpage.cpp).
#pragma once
#include <zuvex/buffer_head.h>

struct bio;
struct file;
struct mapping;
struct list_head;
struct page;
struct writeback_request;

// Inserts each page of the list into the cache and reads them with as
// few bios as their block layout allows; the list ends empty.
int mpage_readpages(mapping* m, list_head* pages, unsigned nr, get_block_fn get_block);
// Reads one locked page (unlocked when the read ends).
int mpage_readpage(page* p, get_block_fn get_block);

// The start of a buffered write into one page.  A write covering a whole
// page that has no buffers maps the page's blocks (allocating new ones) a
// run per call; when they lie one after another on the device the page
// keeps no buffers, block_write_end dirties it whole and writeback sends
// it through a bio.  Any other write, a page with buffers and a page whose
// blocks are apart take block_write_begin.
[[nodiscard]] int mpage_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep,
	void** fsdata, get_block_fn get_block);

// State of a writeback walk: the bio being built and the device block its
// last page ends at.  use_writepage sends a page the bio cannot take to
// the mapping's writepage; without it such a page gives -EAGAIN, still
// locked and untouched.
struct mpage_write_state {
	bio* b;
	u32 last_block_in_bio;
	get_block_fn get_block;
	bool use_writepage;
};

// Writes a mapping's dirty pages as the request asks, contiguous pages in
// one bio; without get_block it is generic_writepages.
[[nodiscard]] int mpage_writepages(mapping* m, writeback_request* wbc, get_block_fn get_block);
// The same for a filesystem that maps blocks only in its writepage: a run
// of pages whose buffers are all mapped, dirty and contiguous on the device
// goes as one bio (the buffers locked until it ends); any other page takes
// the mapping's writepage.
[[nodiscard]] int mpage_writepages_mapped(mapping* m, writeback_request* wbc);
// One locked page: 0, an error, or -EAGAIN for a page that needs the
// buffer path (left locked, its buffers still dirty).
[[nodiscard]] int mpage_writepage(page* p, get_block_fn get_block, writeback_request* wbc);
// The per-page writer of the walk (data is an mpage_write_state).
[[nodiscard]] int __mpage_writepage(page* p, writeback_request* wbc, void* data);
// Sets the completion for the direction and submits; returns null.
bio* mpage_bio_submit(int rw, bio* b);
