// ext3 file data through the page cache in the three data modes: ordered
// (data blocks written before the transaction that makes them reachable
// commits), writeback (no ordering against metadata) and journal (data
// blocks go through the journal like metadata); the write entry, fsync
// and the last writer's close of regular files.
#include <zuvex/aio.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/direct_io.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/pagevec.h>
#include <zuvex/fcntl.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mpage.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/stat.h>
#include <zuvex/writeback.h>
#include "ext3.h"
#include <zuvex/splice.h>

namespace {

// A journal-mode page dirtied through a mapping: its buffers are
// journalled at write-out.
constexpr page_flag_bit PAGE_CHECKED = PAGE_OWNER_PRIVATE;

using buffer_fn = int (*)(journal_handle*, buffer_head*);

int ext3_page_buffers_walk(journal_handle* handle, buffer_head* head, unsigned from, unsigned to, int* partial,
	buffer_fn fn)
{
	int ret = 0;
	unsigned block_start = 0;
	buffer_head* next;
	for (buffer_head* bh = head; block_start < to || bh != head; block_start += bh->b_size, bh = next) {
		next = bh->b_ring_next;
		const unsigned block_end = block_start + bh->b_size;
		if (block_end <= from || block_start >= to) {
			if (partial && !buffer_uptodate(bh))
				*partial = 1;
			if (next == head && block_end >= to)
				break;
			continue;
		}
		const int err = fn(handle, bh);
		if (!ret)
			ret = err;
		if (next == head)
			break;
	}
	return ret;
}

int ext3_buffer_get_write_access(journal_handle* handle, buffer_head* bh)
{
	if (!buffer_mapped(bh) || jbd_bh_test(bh, BH_Freed))
		return 0;
	return __ext3_journal_get_write_access("do_journal_get_write_access", handle, bh);
}

int ext3_buffer_journal_data(journal_handle* handle, buffer_head* bh)
{
	if (!buffer_mapped(bh) || jbd_bh_test(bh, BH_Freed))
		return 0;
	bh_set(bh, BH_Uptodate);
	return __ext3_journal_dirty_metadata("write_end_fn", handle, bh);
}

// The journal-mode end of a write's buffer.  The write's start took write
// access to the buffers it found mapped and not freed; a buffer freed by a
// truncation whose commit has finished since (the commit clears the freed
// mark) was passed over then and has no journal head in this transaction:
// it takes its write access here first.
int ext3_buffer_journal_data_checked(journal_handle* handle, buffer_head* bh)
{
	if (!buffer_mapped(bh) || jbd_bh_test(bh, BH_Freed))
		return 0;
	jbd_transaction* t = handle->h_transaction;
	if (!buffer_jbd(bh) || (bh2jh(bh)->b_transaction != t && bh2jh(bh)->b_next_transaction != t)) {
		if (const int err = ext3_buffer_get_write_access(handle, bh))
			return err;
	}
	return ext3_buffer_journal_data(handle, bh);
}

int ext3_buffer_ordered_data(journal_handle* handle, buffer_head* bh)
{
	if (buffer_mapped(bh))
		return ext3_journal_dirty_data(handle, bh);
	return 0;
}

int ext3_buffer_ref_get(journal_handle*, buffer_head* bh)
{
	get_bh(bh);
	return 0;
}

int ext3_buffer_ref_put(journal_handle*, buffer_head* bh)
{
	put_bh(bh);
	return 0;
}

int ext3_page_read(file*, page* p) { return block_read_full_page(p, ext3_get_block); }

int ext3_pages_read(file*, mapping* m, list_head* pages, unsigned nr)
{
	return mpage_readpages(m, pages, nr, ext3_get_block);
}

int ext3_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata)
{
	inode* ino = m->host;
	const int needed_blocks = ext3_page_write_credits(ino);
	const unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	const unsigned from = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	const unsigned to = from + len;
	int retries = 0;
	int ret;
	for (;;) {
		page* p = grab_cache_page_write_begin(m, index, flags);
		if (!p)
			return -ENOMEM;
		*pagep = p;
		journal_handle* handle = ext3_journal_start(ino, needed_blocks);
		if (IS_ERR(handle)) {
			unlock_page(p);
			put_page(p);
			*pagep = nullptr;
			return PTR_ERR(handle);
		}
		ret = block_write_begin(f, m, pos, len, flags, pagep, fsdata, ext3_get_block);
		if (!ret && ext3_should_journal_data(ino))
			ret = ext3_page_buffers_walk(handle, page_buffers(p), from, to, nullptr, ext3_buffer_get_write_access);
		if (!ret)
			return 0;
		(void)ext3_journal_stop(handle);
		unlock_page(p);
		put_page(p);
		*pagep = nullptr;
		// Blocks mapped beyond the size go again.
		if (pos + len > ino->i_size)
			(void)vmtruncate(ino, ino->i_size);
		if (ret != -ENOSPC || !ext3_alloc_retry_allowed(ino->i_sb, &retries))
			return ret;
	}
}

int ext3_generic_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	inode* ino = m->host;
	copied = static_cast<unsigned>(block_write_end(f, m, pos, len, copied, p, fsdata));
	if (pos + copied > ino->i_size) {
		ino->i_size = pos + copied;
		mark_inode_dirty(ino);
	}
	return static_cast<int>(copied);
}

// The end of an ordered or write-back write once its data buffers are
// dealt with (ret their result): the size the journal records, the generic
// end of the write, the handle stopped and the page given back.
int finish_write_end(journal_handle* handle, file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p,
	void* fsdata, int ret)
{
	if (ret == 0) {
		inode* ino = m->host;
		const loff_t new_size = pos + copied;
		if (new_size > EXT3_I(ino)->i_disksize)
			EXT3_I(ino)->i_disksize = new_size;
		const int ret2 = ext3_generic_write_end(f, m, pos, len, copied, p, fsdata);
		copied = static_cast<unsigned>(ret2);
		if (ret2 < 0)
			ret = ret2;
	}
	const int ret2 = ext3_journal_stop(handle);
	if (!ret)
		ret = ret2;
	unlock_page(p);
	put_page(p);
	return ret ? ret : static_cast<int>(copied);
}

// Files the bytes [start, end) of an ordered-mode file as ordered data of
// the handle's transaction: its commit writes the file's dirty buffers of
// the range home before the metadata that reaches their blocks (one record
// a file, not a journal head a buffer).
int ext3_ordered_range(journal_handle* handle, inode* ino, loff_t start, loff_t end)
{
	return journal_inode_add_range(handle, &EXT3_I(ino)->i_jinode, start, end);
}

int ext3_ordered_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	journal_handle* handle = journal_current_handle();
	const int ret = ext3_ordered_range(handle, m->host, pos, pos + len);
	return finish_write_end(handle, f, m, pos, len, copied, p, fsdata, ret);
}

int ext3_writeback_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	return finish_write_end(journal_current_handle(), f, m, pos, len, copied, p, fsdata, 0);
}

int ext3_journalled_write_end(file*, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void*)
{
	journal_handle* handle = journal_current_handle();
	inode* ino = m->host;
	const unsigned from = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	unsigned to = from + len;
	if (copied < len) {
		if (!page_test(p, PAGE_UPTODATE))
			copied = 0;
		page_zero_new_buffers(p, from + copied, to);
		to = from + copied;
	}
	int partial = 0;
	int ret = ext3_page_buffers_walk(handle, page_buffers(p), from, to, &partial, ext3_buffer_journal_data_checked);
	if (!partial)
		page_set(p, PAGE_UPTODATE);
	if (pos + copied > ino->i_size)
		ino->i_size = pos + copied;
	EXT3_I(ino)->i_state |= EXT3_STATE_JDATA;
	if (ino->i_size > EXT3_I(ino)->i_disksize) {
		EXT3_I(ino)->i_disksize = ino->i_size;
		const int ret2 = ext3_inode_buffer_dirty(handle, ino);
		if (!ret)
			ret = ret2;
	}
	const int ret2 = ext3_journal_stop(handle);
	if (!ret)
		ret = ret2;
	unlock_page(p);
	put_page(p);
	return ret ? ret : static_cast<int>(copied);
}

// --- a buffered write's run of pages ---------------------------------------------------
//
// One run (up to WRITE_RUN_MAX pages of one segment) is one step: every
// page of it locked first (new pages past the end made and inserted as
// one batch), then one handle for the run, the run's blocks mapped and
// allocated with one call per extent, each page prepared from those
// extents, the copy, and at the end each page committed (journal mode
// journals its buffers; ordered mode lists the run's bytes as ordered data
// of the handle's transaction, once), the sizes and the inode written once, the handle
// stopped and the pages given back.  The page locks come before the
// handle, as in write_begin and writepage: a write-back locks its page and
// then starts a handle, so a handle held while waiting for a page lock
// could wait for a commit that waits for that write-back.

// What a run's start tells its end (its cookie).
constexpr uintptr_t RUN_STARTED = 1, RUN_JOURNAL_DATA = 2, RUN_ORDERED = 4, RUN_CUT_PAST_SIZE = 8;

// The journal credits of a run of n pages: each block may be the journal's
// (journal mode), and each may come from a group of its own (its bitmap
// and descriptor); the run's indirect chain blocks (at most three a
// level: the new ones and the one that gains them), each perhaps from a
// group of its own too; the inode and the superblock.
int ext3_run_write_credits(inode* ino, unsigned n)
{
	const int blocks = static_cast<int>(n) * static_cast<int>(PAGE_CACHE_SIZE >> ino->i_blkbits);
	return (ext3_should_journal_data(ino) ? 3 : 2) * blocks + 3 * 9 + 2;
}

// Releases pages[from..n) of a run.
void ext3_run_release(page** pages, unsigned from, unsigned n)
{
	for (unsigned k = from; k < n; k++) {
		unlock_page(pages[k]);
		put_page(pages[k]);
	}
}

// Maps (allocating) the blocks of the bytes [pos, end) of a run, one call
// per extent: how many blocks from pos's block on are mapped (a prefix),
// *err the failure that stopped the rest.
u32 ext3_run_map_blocks(journal_handle* handle, inode* ino, loff_t pos, loff_t end, ext3_write_run_map* map, int* err)
{
	const unsigned bits = ino->i_blkbits;
	const u32 first = static_cast<u32>(pos >> bits);
	const u32 count = static_cast<u32>(((end - 1) >> bits) - (pos >> bits) + 1);
	u32 done = 0;
	map->nr = 0;
	*err = 0;
	while (done < count && map->nr < ext3_write_run_map::MAX) {
		buffer_head bh = {};
		const int got = ext3_map_blocks_handle(handle, ino, first + done, count - done, &bh, 1, 0);
		if (got <= 0) {
			*err = got ? got : -EIO;
			break;
		}
		map->ext[map->nr++] = { first + done, static_cast<u32>(got), static_cast<u32>(bh.b_blocknr),
			bh_test(&bh, BH_New) };
		done += static_cast<u32>(got);
	}
	return done;
}

int ext3_write_run_begin(file* f, mapping* m, loff_t pos, size_t len, unsigned flags, page** pages, void** fsdata)
{
	inode* ino = m->host;
	ext3_inode_mem* ei = EXT3_I(ino);
	const unsigned long first = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	unsigned nr = write_run_pages(pos, len);
	// A run whose credits a transaction could not hold goes in halves.
	jbd_journal* journal = EXT3_SB(ino->i_sb)->s_journal;
	while (nr > 1 && ext3_run_write_credits(ino, nr) > journal->j_max_transaction_buffers / 2)
		nr /= 2;
	int retries = 0;
	for (;;) {
		const int got = grab_cache_pages_write_run(m, first, nr, flags, pages);
		if (got < 0)
			return got;
		const unsigned n = static_cast<unsigned>(got);
		journal_handle* handle = ext3_journal_start(ino, ext3_run_write_credits(ino, n));
		if (IS_ERR(handle)) {
			ext3_run_release(pages, 0, n);
			return PTR_ERR(handle);
		}
		// The data mode of the run, from the mapping's operations, which
		// change only with no handle running (ext3_change_inode_journal_flag
		// locks the journal's updates): the end follows the same mode.
		const bool journal_data = m->a_ops == &ext3_journalled_aops;
		uintptr_t run_flags = RUN_STARTED | (journal_data ? RUN_JOURNAL_DATA : 0) |
			(m->a_ops == &ext3_ordered_aops ? RUN_ORDERED : 0);
		loff_t end = (static_cast<loff_t>(first) + n) << PAGE_CACHE_SHIFT;
		if (end > pos + static_cast<loff_t>(len))
			end = pos + static_cast<loff_t>(len);
		ext3_write_run_map map;
		int err;
		const u32 mapped = ext3_run_map_blocks(handle, ino, pos, end, &map, &err);
		// The pages whose written blocks all have theirs; a page the
		// mapping stopped inside is prepared the usual way (and meets the
		// failure itself).
		unsigned ready = n;
		if (err) {
			const loff_t mapped_end = (static_cast<loff_t>(pos >> ino->i_blkbits) + mapped) << ino->i_blkbits;
			ready = static_cast<unsigned>((mapped_end - (static_cast<loff_t>(first) << PAGE_CACHE_SHIFT)) >>
				PAGE_CACHE_SHIFT);
			if (ready > n)
				ready = n;
			if (!ready)
				ready = 1;
			err = 0;
		}
		ei->i_write_run = &map;
		unsigned k = 0;
		for (; k < ready; k++) {
			unsigned from;
			const unsigned bytes = write_run_page_bytes(pos, len, k, &from);
			const loff_t at = (static_cast<loff_t>(first + k) << PAGE_CACHE_SHIFT) + from;
			err = block_write_begin(f, m, at, bytes, flags, &pages[k], fsdata, ext3_run_get_block);
			if (!err && journal_data)
				err = ext3_page_buffers_walk(handle, page_buffers(pages[k]), from, from + bytes, nullptr,
					ext3_buffer_get_write_access);
			if (err)
				break;
		}
		ei->i_write_run = nullptr;
		if (k) {
			// Pages past the failure (or past the mapped blocks) go back;
			// blocks mapped for them beyond the size go at the run's end.
			ext3_run_release(pages, k, n);
			if (k < n)
				run_flags |= RUN_CUT_PAST_SIZE;
			*fsdata = reinterpret_cast<void*>(run_flags);
			return static_cast<int>(k);
		}
		(void)ext3_journal_stop(handle);
		ext3_run_release(pages, 0, n);
		// Blocks mapped beyond the size go again.
		if (pos + static_cast<loff_t>(len) > ino->i_size)
			(void)vmtruncate(ino, ino->i_size);
		if (err != -ENOSPC || !ext3_alloc_retry_allowed(ino->i_sb, &retries))
			return err;
	}
}

ssize_t ext3_write_run_end(file* f, mapping* m, loff_t pos, size_t len, size_t copied, page** pages, void* fsdata)
{
	inode* ino = m->host;
	ext3_inode_mem* ei = EXT3_I(ino);
	journal_handle* handle = journal_current_handle();
	const unsigned nr = write_run_pages(pos, len);
	const uintptr_t run_flags = reinterpret_cast<uintptr_t>(fsdata);
	const bool journal_data = run_flags & RUN_JOURNAL_DATA;
	const bool ordered = run_flags & RUN_ORDERED;
	const unsigned long first = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	int ret = 0;
	size_t accepted = 0;
	bool short_page = false;
	for (unsigned k = 0; k < nr; k++) {
		page* p = pages[k];
		unsigned from;
		const unsigned bytes = write_run_page_bytes(pos, len, k, &from);
		unsigned n = write_run_page_bytes(pos, copied, k, &from);
		if (short_page)
			n = 0;
		const loff_t at = (static_cast<loff_t>(first + k) << PAGE_CACHE_SHIFT) + from;
		int err;
		if (journal_data) {
			unsigned to = from + bytes;
			if (n < bytes) {
				if (!page_test(p, PAGE_UPTODATE))
					n = 0;
				page_zero_new_buffers(p, from + n, to);
				to = from + n;
			}
			int partial = 0;
			err = ext3_page_buffers_walk(handle, page_buffers(p), from, to, &partial,
				ext3_buffer_journal_data_checked);
			if (!partial)
				page_set(p, PAGE_UPTODATE);
		} else {
			n = static_cast<unsigned>(block_write_end(f, m, at, bytes, n, p, nullptr));
			err = 0;
		}
		if (!ret)
			ret = err;
		if (!short_page)
			accepted += n;
		if (n < bytes)
			short_page = true;
	}
	// The run's bytes (blocks a short copy left unwritten too: they were
	// zeroed in the page) are ordered data, and the size the journal
	// records and the file's, and the inode, are written once for the run.
	if (ordered)
		ret = ext3_ordered_range(handle, ino, pos, pos + static_cast<loff_t>(len));
	const loff_t new_size = pos + static_cast<loff_t>(accepted);
	if (journal_data) {
		if (new_size > ino->i_size)
			ino->i_size = new_size;
		ei->i_state |= EXT3_STATE_JDATA;
		if (ino->i_size > ei->i_disksize) {
			ei->i_disksize = ino->i_size;
			const int err = ext3_inode_buffer_dirty(handle, ino);
			if (!ret)
				ret = err;
		}
	} else if (!ret) {
		if (new_size > ei->i_disksize)
			ei->i_disksize = new_size;
		if (new_size > ino->i_size) {
			ino->i_size = new_size;
			mark_inode_dirty(ino);
		}
	}
	const int err = ext3_journal_stop(handle);
	if (!ret)
		ret = err;
	ext3_run_release(pages, 0, nr);
	// Blocks the run mapped past what it wrote, beyond the size, go again.
	if (((run_flags & RUN_CUT_PAST_SIZE) || accepted < len) && pos + static_cast<loff_t>(len) > ino->i_size)
		(void)vmtruncate(ino, ino->i_size);
	return ret ? ret : static_cast<ssize_t>(accepted);
}

constexpr write_run_ops ext3_write_runs = {
	.begin = ext3_write_run_begin,
	.end = ext3_write_run_end,
};

// Runs a page write-out in its own transaction. Reentry from another
// transaction (through reclaim) and a journal that gives no handle leave
// the page dirty for later; body unlocks the page before the handle stops
// (a commit the stop starts may wait for it).
//
// The data mode is the one of the mapping's operations once the handle
// runs (mine: those of the caller): a switch of the file's mode locks the
// journal's updates, so none changes them under a running handle, but one
// that did while journal_start waited would leave an ordered write-out
// filing a journal-mode file's buffers as ordered data, or a journal one
// journalling an ordered file's blocks (which its truncation then frees
// without a revoke).  The write-out then goes again in the mode now in
// force, with that mode's credits.
template <typename Body>
int ext3_writepage_in_handle(page* p, writeback_request* wbc, const mapping_ops* mine, Body body)
{
	inode* ino = p->mapping_ptr->host;
	if (journal_current_handle()) {
		redirty_page_for_writepage(wbc, p);
		unlock_page(p);
		return 0;
	}
	journal_handle* handle = ext3_journal_start(ino, ext3_page_write_credits(ino));
	if (IS_ERR(handle)) {
		redirty_page_for_writepage(wbc, p);
		unlock_page(p);
		return PTR_ERR(handle);
	}
	if (const mapping_ops* now = p->mapping_ptr->a_ops; now != mine) {
		const int err = ext3_journal_stop(handle);
		if (err) {
			redirty_page_for_writepage(wbc, p);
			unlock_page(p);
			return err;
		}
		return now->writepage(p, wbc);
	}
	const int ret = body(handle, ino);
	const int err = ext3_journal_stop(handle);
	return ret ? ret : err;
}

// A page whose buffers all have their blocks needs no handle to go out:
// nothing is allocated, and in ordered mode the write that gave them their
// contents (write_end, a write fault) listed the page's range as ordered
// data of its transaction, whose commit waits for the range's pages under
// the write-back this write starts.
// Only a page with a buffer still to map takes a transaction.  Reentry from
// a transaction (through reclaim) still leaves the page for later.
bool ext3_page_buffers_all_mapped(page* p)
{
	if (!page_has_buffers(p))
		return false;
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	do {
		if (!buffer_mapped(bh))
			return false;
		bh = bh->b_ring_next;
	} while (bh != head);
	return true;
}

// The get_block of a write-out whose buffers were all mapped when the page
// lock was taken: the lock keeps them so, and nothing may be allocated
// outside a transaction.
int ext3_get_block_mapped_only(inode*, u32, buffer_head*, int)
{
	WARN_ON(true);
	return -EIO;
}

// A page dirtied through a mapping in journal mode has the stores in the
// page only, its buffers clean (ext3_journalled_page_dirty): a write-out
// of another mode, once the file's mode switched, would write none of
// them.  Its buffers take the page's dirty state first.
void ext3_page_checked_to_buffers(page* p)
{
	if (!page_test(p, PAGE_CHECKED))
		return;
	page_clear(p, PAGE_CHECKED);
	if (page_has_buffers(p))   // else the write-out makes them dirty
		page_buffers_set_dirty(p);
}

int ext3_ordered_writepage(page* p, writeback_request* wbc)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	ext3_page_checked_to_buffers(p);
	if (!journal_current_handle() && ext3_page_buffers_all_mapped(p))
		return block_write_full_page(p, ext3_get_block_mapped_only, wbc);
	return ext3_writepage_in_handle(p, wbc, &ext3_ordered_aops, [&](journal_handle* handle, inode* ino) {
		if (!page_has_buffers(p))
			create_empty_buffers(p, ino->i_sb->s_blocksize, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
		buffer_head* bufs = page_buffers(p);
		(void)ext3_page_buffers_walk(handle, bufs, 0, PAGE_CACHE_SIZE, nullptr, ext3_buffer_ref_get);
		int ret = block_write_full_page(p, ext3_get_block, wbc);
		if (ret == 0)
			ret = ext3_page_buffers_walk(handle, bufs, 0, PAGE_CACHE_SIZE, nullptr, ext3_buffer_ordered_data);
		(void)ext3_page_buffers_walk(handle, bufs, 0, PAGE_CACHE_SIZE, nullptr, ext3_buffer_ref_put);
		return ret;
	});
}

int ext3_writeback_writepage(page* p, writeback_request* wbc)
{
	ext3_page_checked_to_buffers(p);
	if (!journal_current_handle() && ext3_page_buffers_all_mapped(p))
		return block_write_full_page(p, ext3_get_block_mapped_only, wbc);
	return ext3_writepage_in_handle(p, wbc, &ext3_writeback_aops, [&](journal_handle*, inode* ino) {
		if (ext3_test_opt(ino->i_sb, EXT3_MOUNT_NOBH) && S_ISREG(ino->i_mode) && ext3_should_writeback_data(ino))
			return nobh_writepage(p, ext3_get_block, wbc);
		return block_write_full_page(p, ext3_get_block, wbc);
	});
}

// The write-back of an ordered or writeback mode file: a run of pages whose
// buffers are all mapped goes to the disk as one bio, with no transaction
// (see ext3_page_buffers_all_mapped: the buffers stay locked and the pages
// under write-back until the bio ends, so a commit's ordered-data pass
// still finds them under write); a
// page with blocks to map, with buffers apart on the disk or without
// buffers goes through the mode's writepage.  From inside a transaction
// (reclaim) every page goes to writepage, which leaves it for later.
int ext3_data_writepages(mapping* m, writeback_request* wbc)
{
	if (journal_current_handle())
		return generic_writepages(m, wbc);
	return mpage_writepages_mapped(m, wbc);
}

// Whether a page inside the size has nothing for write-out to do: each of
// its buffers clean and not under I/O.  A journal-mode page is dirtied
// when its buffers leave their committed transaction, and the checkpoint
// then writes the buffers, not the page, home: the page stays dirty with
// nothing left to write.
bool ext3_page_written_home(page* p)
{
	if (!page_has_buffers(p) || page_test(p, PAGE_CHECKED) ||
	    p->index >= static_cast<unsigned long>(p->mapping_ptr->host->i_size >> PAGE_CACHE_SHIFT))
		return false;
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	do {
		if (buffer_dirty(bh) || buffer_locked(bh))
			return false;
		bh = bh->b_ring_next;
	} while (bh != head);
	return true;
}

int ext3_journalled_writepage(page* p, writeback_request* wbc)
{
	BUG_ON(!page_test(p, PAGE_LOCKED));
	if (ext3_page_written_home(p)) {
		unlock_page(p);
		return 0;
	}
	// Buffers that have their blocks go home without a handle, as in the
	// other modes: a buffer dirty outside the journal's lists is one whose
	// transaction committed, and its write involves no transaction.
	if (!journal_current_handle() && !page_test(p, PAGE_CHECKED) && ext3_page_buffers_all_mapped(p))
		return block_write_full_page(p, ext3_get_block_mapped_only, wbc);
	return ext3_writepage_in_handle(p, wbc, &ext3_journalled_aops, [&](journal_handle* handle, inode* ino) {
		if (page_has_buffers(p) && !page_test(p, PAGE_CHECKED))
			return block_write_full_page(p, ext3_get_block, wbc);
		// Dirtied through a mapping: the page's bytes inside the file go
		// to the journal.  The blocks of a last page's part past the end
		// are none of the file's (preparing them would allocate blocks
		// beyond the size), and a page wholly past it is being truncated.
		page_clear(p, PAGE_CHECKED);
		const loff_t start = static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT;
		const loff_t size = ino->i_size;
		if (start >= size) {
			unlock_page(p);
			return 0;
		}
		const unsigned end = size - start < static_cast<loff_t>(PAGE_CACHE_SIZE) ? static_cast<unsigned>(size - start)
											  : static_cast<unsigned>(PAGE_CACHE_SIZE);
		int ret = block_prepare_write(p, 0, end, ext3_get_block);
		if (ret) {
			unlock_page(p);
			return ret;
		}
		ret = ext3_page_buffers_walk(handle, page_buffers(p), 0, end, nullptr, ext3_buffer_get_write_access);
		const int err = ext3_page_buffers_walk(handle, page_buffers(p), 0, end, nullptr, ext3_buffer_journal_data);
		if (!ret)
			ret = err;
		EXT3_I(ino)->i_state |= EXT3_STATE_JDATA;
		unlock_page(p);
		return ret;
	});
}

int ext3_journalled_page_dirty(page* p)
{
	page_set(p, PAGE_CHECKED);
	return __set_page_dirty_nobuffers(p);
}

unsigned long ext3_file_bmap(mapping* m, unsigned long block)
{
	inode* ino = m->host;
	if (EXT3_I(ino)->i_state & EXT3_STATE_JDATA) {
		// Data still only in the journal would give a block that holds
		// something else on disk.
		EXT3_I(ino)->i_state &= ~EXT3_STATE_JDATA;
		jbd_journal* journal = EXT3_SB(ino->i_sb)->s_journal;
		journal_lock_updates(journal);
		const int err = journal_flush(journal);
		journal_unlock_updates(journal);
		if (err)
			return 0;
	}
	return generic_block_bmap(m, block, ext3_get_block);
}

void ext3_page_invalidate(page* p, unsigned long offset)
{
	if (offset == 0)
		page_clear(p, PAGE_CHECKED);
	inode* ino = p->mapping_ptr->host;
	jbd_journal* journal = EXT3_SB(ino->i_sb)->s_journal;
	// Dirty data the committing transaction still has to write would be
	// dropped with the page, and the transaction would commit blocks it
	// allocated with stale contents: its commit goes first.  (The commit
	// takes no page lock, so waiting with this one held is safe.)
	(void)journal_inode_truncate_wait(journal, &EXT3_I(ino)->i_jinode,
		(static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT) + static_cast<loff_t>(offset));
	journal_invalidatepage(journal, p, offset);
}

int ext3_page_release(page* p, gfp_t gfp)
{
	if (page_test(p, PAGE_CHECKED))
		printk("<4>WARNING: fs/ext3/inode: releasing a page still to be journalled\n");
	if (!page_has_buffers(p))
		return 0;
	return journal_try_to_free_buffers(EXT3_SB(p->mapping_ptr->host->i_sb)->s_journal, p, gfp);
}

ssize_t ext3_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	file* f = iocb->req_file;
	inode* ino = f->f_path.dentry->d_inode;
	ssize_t ret = generic_file_aio_write_runs(iocb, iov, nr_segs, pos, &ext3_write_runs);
	if (ret <= 0)
		return ret;
	if (f->f_flags & O_SYNC) {
		// The generic path wrote data and inode; journalled data needs
		// its commit.
		if (!ext3_should_journal_data(ino))
			return ret;
	} else if (!ext3_inode_is_sync(ino)) {
		return ret;
	}
	const int err = ext3_journal_force(ino->i_sb);
	return err < 0 ? err : ret;
}

int ext3_file_release(inode* ino, file* f)
{
	if ((f->f_mode & FMODE_WRITE) && unguarded_read(ino->i_writecount) == 1) {
		mutex_guard g(&EXT3_I(ino)->truncate_mutex);
		ext3_reservation_discard(ino);
	}
	if (is_dx(ino) && f->private_data)
		ext3_dir_state_free(f);
	return 0;
}

// A direct write that extends the file puts the inode on the orphan chain
// first, so a crash during the transfer has the next mount cut the blocks
// allocated beyond the old size.
ssize_t ext3_file_direct_io(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
	inode* ino = iocb->req_file->f_mapping->host;
	ext3_inode_mem* ei = EXT3_I(ino);
	bool orphan = false;
	if (rw & WRITE) {
		loff_t end = offset;
		for (unsigned long s = 0; s < nr_segs; s++)
			end += static_cast<loff_t>(iov[s].iov_len);
		if (end > ino->i_size) {
			journal_handle* handle = ext3_journal_start(ino, 2);
			if (IS_ERR(handle))
				return PTR_ERR(handle);
			int err = ext3_orphan_add(handle, ino);
			if (err) {
				(void)ext3_journal_stop(handle);
				return err;
			}
			orphan = true;
			ei->i_disksize = ino->i_size;
			err = ext3_journal_stop(handle);
			if (err)
				return err;
		}
	}
	ssize_t ret = __blockdev_direct_IO(rw, iocb, ino, ino->i_sb->s_bdev, iov, offset, nr_segs, ext3_get_block,
		nullptr, DIO_LOCKING);
	if (orphan) {
		journal_handle* handle = ext3_journal_start(ino, 2);
		if (IS_ERR(handle))
			return PTR_ERR(handle);   // the data may be written; the orphan entry stays for the next mount
		if (ino->i_nlink)
			(void)ext3_orphan_del(handle, ino);
		if (ret > 0) {
			loff_t end = offset + ret;
			if (end > ino->i_size) {
				ei->i_disksize = end;
				ino->i_size = end;
				(void)ext3_inode_buffer_dirty(handle, ino);
			}
		}
		int err = ext3_journal_stop(handle);
		if (!ret)
			ret = err;
	}
	return ret;
}

// Whether every block of the page up to end is mapped already: then a
// write fault has nothing to allocate and needs no transaction.
bool page_blocks_mapped(page* p, unsigned end)
{
	if (!page_has_buffers(p))
		return false;
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	unsigned block_start = 0;
	do {
		if (!buffer_mapped(bh))
			return false;
		block_start += bh->b_size;
		bh = bh->b_ring_next;
	} while (bh != head && block_start < end);
	return true;
}

// A write fault on a shared mapping allocates the page's blocks now, in a
// transaction of its own, so a full disk is a bus error at the fault and
// not data dropped at write-out.  Ordered mode lists the page's range as
// ordered data of that transaction (the metadata reaching the new blocks
// never commits before their contents); journal mode journals them there
// (the stores that follow reach the journal at write-out, through the
// page's checked flag).  The page lock is taken before the handle, as in
// write_begin and writepage.
unsigned ext3_page_mkwrite(vm_area_struct* v, vm_fault_info* vmf)
{
	page* p = vmf->page;
	inode* ino = v->vm_file->f_mapping->host;
	int retries = 0;
	for (;;) {
		const unsigned end = block_page_mkwrite_lock(v, p);
		if (!end)
			return FAULT_NO_PAGE;
		if (page_test(p, PAGE_UPTODATE) && page_blocks_mapped(p, end))
			return FAULT_PAGE_LOCKED;
		// The credits are those of the data mode once the handle runs: a
		// fault takes no i_mutex, so a switch to journal mode may come
		// while journal_start waits, after the count, and journalling the
		// page's blocks would then overrun the handle.
		const int credits = ext3_page_write_credits(ino);
		journal_handle* handle = ext3_journal_start(ino, credits);
		if (IS_ERR(handle))
			return block_page_mkwrite_result(p, PTR_ERR(handle));
		if (ext3_page_write_credits(ino) > credits) {
			const int err = ext3_journal_stop(handle);
			if (err)
				return block_page_mkwrite_result(p, err);
			handle = ext3_journal_start(ino, ext3_page_write_credits(ino));
			if (IS_ERR(handle))
				return block_page_mkwrite_result(p, PTR_ERR(handle));
		}
		// Blocks mapped before a failure stay in the file (inside its
		// size) and keep the guarantees of the mode too.
		int err = block_prepare_write(p, 0, end, ext3_get_block);
		if (ext3_should_journal_data(ino)) {
			int e = ext3_page_buffers_walk(handle, page_buffers(p), 0, end, nullptr, ext3_buffer_get_write_access);
			if (!e)
				e = ext3_page_buffers_walk(handle, page_buffers(p), 0, end, nullptr, ext3_buffer_journal_data);
			EXT3_I(ino)->i_state |= EXT3_STATE_JDATA;
			if (!err)
				err = e;
		} else {
			if (!err)
				err = block_commit_write(p, 0, end);
			if (ext3_should_order_data(ino)) {
				const loff_t at = static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT;
				const int e = ext3_ordered_range(handle, ino, at, at + end);
				if (!err)
					err = e;
			}
		}
		const int err2 = ext3_journal_stop(handle);
		if (!err)
			err = err2;
		if (!err)
			return FAULT_PAGE_LOCKED;
		(void)block_page_mkwrite_result(p, err);
		if (err != -ENOSPC || !ext3_alloc_retry_allowed(ino->i_sb, &retries))
			return err == -ENOMEM ? FAULT_OUT_OF_MEMORY : FAULT_BUS_ERROR;
	}
}

const vm_operations ext3_file_vm_ops = {
	.open = nullptr,
	.close = nullptr,
	.fault = filemap_fault,
	.page_mkwrite = ext3_page_mkwrite,
	.access = nullptr,
};

int ext3_file_mmap(file* f, vm_area_struct* v)
{
	const int err = generic_file_mmap(f, v);
	if (!err)
		v->vm_ops = &ext3_file_vm_ops;
	return err;
}

} // namespace

int ext3_file_sync(file* f, dentry* d, int datasync)
{
	inode* ino = d->d_inode;
	BUG_ON(journal_current_handle());
	(void)f;
	if (ext3_should_journal_data(ino))
		return ext3_journal_force(ino->i_sb);
	(void)datasync;
	// Every inode change is in the journal already: writing the inode
	// means committing.
	if (unguarded_read(ino->i_state) & ISTATE_DIRTY)    // a dirtying after it is the next sync's
		return write_inode_now(ino, 1);
	return 0;
}

const mapping_ops ext3_ordered_aops = {
	.writepage = ext3_ordered_writepage,
	.readpage = ext3_page_read,
	.sync_page = block_sync_page,
	.writepages = ext3_data_writepages,
	.readpages = ext3_pages_read,
	.write_begin = ext3_write_begin,
	.write_end = ext3_ordered_write_end,
	.bmap = ext3_file_bmap,
	.invalidatepage = ext3_page_invalidate,
	.releasepage = ext3_page_release,
	.direct_IO = ext3_file_direct_io,
	.is_partially_uptodate = block_is_partially_uptodate,
};

const mapping_ops ext3_writeback_aops = {
	.writepage = ext3_writeback_writepage,
	.readpage = ext3_page_read,
	.sync_page = block_sync_page,
	.writepages = ext3_data_writepages,
	.readpages = ext3_pages_read,
	.write_begin = ext3_write_begin,
	.write_end = ext3_writeback_write_end,
	.bmap = ext3_file_bmap,
	.invalidatepage = ext3_page_invalidate,
	.releasepage = ext3_page_release,
	.direct_IO = ext3_file_direct_io,
	.is_partially_uptodate = block_is_partially_uptodate,
};

const mapping_ops ext3_journalled_aops = {
	.writepage = ext3_journalled_writepage,
	.readpage = ext3_page_read,
	.sync_page = block_sync_page,
	.set_page_dirty = ext3_journalled_page_dirty,
	.readpages = ext3_pages_read,
	.write_begin = ext3_write_begin,
	.write_end = ext3_journalled_write_end,
	.bmap = ext3_file_bmap,
	.invalidatepage = ext3_page_invalidate,
	.releasepage = ext3_page_release,
	.is_partially_uptodate = block_is_partially_uptodate,
};

const file_ops ext3_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = ext3_file_aio_write,
	.ioctl = ext3_ioctl,
	.mmap = ext3_file_mmap,
	.open = generic_file_open,
	.release = ext3_file_release,
	.fsync = ext3_file_sync,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const inode_operations ext3_file_inode_operations = {
	.truncate = ext3_truncate,
	.setattr = ext3_setattr,
	.fiemap = ext3_file_fiemap,
};
