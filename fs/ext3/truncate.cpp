// ext3 truncate: frees a file's blocks beyond its size in steps that fit
// the journal, restarting the handle between them.  The orphan chain
// covers a truncate that spans transactions: each step leaves the tree
// consistent (no word points at a freed block), and the next mount
// finishes what a crash interrupted.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/pagevec.h>
#include <zuvex/highmem.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/pagemap.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include "ext3.h"

namespace {

// Returns the journal credits to ask for in one step. i_blocks counts 512-byte sectors, so the
// shift turns it into filesystem blocks: with 4096-byte blocks, an i_blocks of 80 gives 80 >> 3 =
// 10.
int blocks_for_truncate(inode* ino)
{
	u64 needed = ino->i_blocks >> (ino->i_sb->s_blocksize_bits - 9);
	if (needed < 2)
		needed = 2;
	// The cap keeps a large file from asking for the whole job at once; try_to_extend_transaction
	// asks again as the work proceeds.
	if (needed > EXT3_MAX_TRANS_DATA)
		needed = EXT3_MAX_TRANS_DATA;
	return EXT3_RESERVE_TRANS_BLOCKS + static_cast<int>(needed);
}

// 0 when the handle has room (or was extended), 1 when it must restart.
int try_to_extend_transaction(journal_handle* handle, inode* ino)
{
	if (handle->h_buffer_credits > EXT3_RESERVE_TRANS_BLOCKS)
		return 0;
	if (!journal_extend(handle, blocks_for_truncate(ino)))
		return 0;
	return 1;
}

// Dirties the inode before the restart so that block words already cleared in i_data go into the
// transaction being closed. Write access to a buffer ends with that transaction, so a caller still
// changing one must take it again.
void truncate_restart(journal_handle* handle, inode* ino)
{
	(void)ext3_inode_buffer_dirty(handle, ino);
	(void)journal_restart(handle, blocks_for_truncate(ino));
}

bool all_zeroes(const u32* p, const u32* q)
{
	for (; p < q; p++)
		if (*p)
			return false;
	return true;
}

// Frees one run of count blocks from block_to_free. The words in [first, last) name the run and
// may include zeros; bh is the buffer holding them, or null when they sit in the inode.
void ext3_clear_blocks(journal_handle* handle, inode* ino, buffer_head* bh, u32 block_to_free, unsigned long count,
	u32* first, u32* last)
{
	superblock* sb = ino->i_sb;
	if (try_to_extend_transaction(handle, ino)) {
		// Words cleared by earlier runs must be journalled before the handle moves on to a new
		// transaction.
		if (bh)
			(void)__ext3_journal_dirty_metadata("ext3_clear_blocks", handle, bh);
		truncate_restart(handle, ino);
		if (bh)
			(void)__ext3_journal_get_write_access("ext3_clear_blocks", handle, bh);
	}
	// The words are cleared and the bitmap changed under one handle with no restart between, so
	// both commit together.
	for (u32* p = first; p < last; p++) {
		const u32 nr = *p;
		if (nr) {
			*p = 0;
			(void)ext3_forget(handle, 0, ino, __find_get_block(sb->s_bdev, nr, sb->s_blocksize), nr);
		}
	}
	ext3_free_blocks(handle, ino, block_to_free, count);
}

// Frees the data blocks named by the words [first, last), in runs.
void ext3_free_data(journal_handle* handle, inode* ino, buffer_head* this_bh, u32* first, u32* last)
{
	if (this_bh && __ext3_journal_get_write_access("ext3_free_data", handle, this_bh))
		return;
	u32 block_to_free = 0;
	unsigned long count = 0;
	u32* block_to_free_p = nullptr;
	u32* p;
	for (p = first; p < last; p++) {
		const u32 nr = *p;
		if (!nr)
			continue;
		// Zero words neither extend nor end a run. Words 100, 101, 0, 102, 200 give one call for
		// block 100 with count 3, then one for block 200 with count 1.
		if (count == 0) {
			block_to_free = nr;
			block_to_free_p = p;
			count = 1;
		} else if (nr == block_to_free + count) {
			count++;
		} else {
			ext3_clear_blocks(handle, ino, this_bh, block_to_free, count, block_to_free_p, p);
			block_to_free = nr;
			block_to_free_p = p;
			count = 1;
		}
	}
	// The loop flushes a run only when a new one starts, so the last is still pending here.
	if (count > 0)
		ext3_clear_blocks(handle, ino, this_bh, block_to_free, count, block_to_free_p, p);
	if (this_bh) {
		// An indirect block that named itself was freed under us.
		if (buffer_jbd(this_bh))
			(void)__ext3_journal_dirty_metadata("ext3_free_data", handle, this_bh);
		else
			ext3_fs_error(ino->i_sb, "ext3_free_data", "circular indirect block detected, inode=%lu, block=%llu",
				ino->i_ino, static_cast<unsigned long long>(this_bh->b_blocknr));
	}
}

bool handle_is_aborted(journal_handle* h)
{
	return (h->h_flags & JH_ABORTED) || (h->h_transaction->t_journal->j_flags & JBD_ABORT);
}

// Frees the subtrees named by [first, last), children before parents. At depth 0 the words name
// data blocks; at depth 1 they name indirect blocks whose words name data, and so on. With a null
// parent_bh and a depth above 0 the words are left as they are, so the caller clears its own copy
// in i_data.
void ext3_free_branches(journal_handle* handle, inode* ino, buffer_head* parent_bh, u32* first, u32* last, int depth)
{
	superblock* sb = ino->i_sb;
	if (handle_is_aborted(handle))
		return;
	if (!depth--) {
		ext3_free_data(handle, ino, parent_bh, first, last);
		return;
	}
	const unsigned addr_per_block = sb->s_blocksize / 4;
	u32* p = last;
	while (--p >= first) {
		const u32 nr = *p;
		if (!nr)
			continue;
		// A block number past the end of the filesystem is never read; it is reported like a
		// failed read and its word is left in place.
		buffer_head* bh = nr < EXT3_SB(sb)->s_es->s_blocks_count ? __bread(sb->s_bdev, nr, sb->s_blocksize) : nullptr;
		if (!bh) {
			ext3_fs_error(sb, "ext3_free_branches", "Read failure, inode=%lu, block=%lu", ino->i_ino,
				static_cast<unsigned long>(nr));
			continue;
		}
		auto* words = reinterpret_cast<u32*>(bh->b_addr);
		ext3_free_branches(handle, ino, bh, words, words + addr_per_block, depth);
		(void)ext3_forget(handle, 1, ino, bh, nr);
		// The recursion may have returned early because of an abort, so the indirect block must
		// not be freed on the assumption that its children are gone.
		if (handle_is_aborted(handle))
			return;
		if (try_to_extend_transaction(handle, ino))
			truncate_restart(handle, ino);
		ext3_free_blocks(handle, ino, nr, 1);
		// The word goes after the bitmap change: a crash between the two
		// transactions leaves a pointer to a free block, not a leak.
		if (parent_bh && !__ext3_journal_get_write_access("ext3_free_branches", handle, parent_bh)) {
			*p = 0;
			(void)__ext3_journal_dirty_metadata("ext3_free_branches", handle, parent_bh);
		}
	}
}

// The deepest link of the path that must survive; *top the subtree below
// it to free whole.
chain_link* ext3_find_shared(inode* ino, int depth, int offsets[4], chain_link chain[4], u32* top)
{
	*top = 0;
	// A trailing zero offset means the cut falls at the start of an indirect block, so that block
	// goes whole and the path is shortened. Offsets {13, 5, 0} give k = 2.
	int k;
	for (k = depth; k > 1 && !offsets[k - 1]; k--)
		;
	int err;
	chain_link* partial = ext3_read_branch(ino, k, offsets, chain, &err);
	if (!partial)
		partial = chain + k - 1;
	// A writer grew the branch meanwhile: it all survives.
	if (!partial->key && *partial->p)
		return partial;
	// Climbs while nothing before the cut is in use in the block, since such a block need not
	// survive. The chain's first link points into the inode and has no buffer to test, so the
	// climb stops there.
	chain_link* p;
	for (p = partial; p > chain && all_zeroes(reinterpret_cast<u32*>(p->bh->b_addr), p->p); p--)
		;
	// The caller frees from the word after p->p. When the full shortened path survives, the word
	// at p->p is itself the first to go, so the pointer steps back: for offsets {13, 5, 0} it
	// moves from word 5 to word 4, and the caller starts at 5.
	if (p == chain + k - 1 && p > chain)
		p->p--;
	else
		*top = *p->p;   // the tree stays intact until the subtree is freed
	// Buffers below the returned link are released here; the caller releases the rest.
	while (partial > p) {
		brelse(partial->bh);
		partial--;
	}
	return partial;
}

void zero_range(page* p, unsigned from, unsigned len)
{
	char* a = static_cast<char*>(kmap(p));
	memset(a + from, 0, len);
	kunmap(p);
}

// Clears the bytes from the size to the end of its block.
int ext3_block_truncate_page(journal_handle* handle, page* pg, loff_t from)
{
	inode* ino = pg->mapping_ptr->host;
	const unsigned long index = static_cast<unsigned long>(from >> PAGE_CACHE_SHIFT);
	const unsigned offset = static_cast<unsigned>(from & (PAGE_CACHE_SIZE - 1));
	const unsigned blocksize = ino->i_sb->s_blocksize;
	// With 1024-byte blocks, 4096-byte pages and a size of 6500, index is 1, offset 2404 and
	// length 1024 - 356 = 668. The walk below then moves iblock from 4 to 6.
	const unsigned length = blocksize - (offset & (blocksize - 1));
	u32 iblock = static_cast<u32>(index << (PAGE_CACHE_SHIFT - ino->i_sb->s_blocksize_bits));
	int err = 0;
	if (!page_has_buffers(pg) && ext3_test_opt(ino->i_sb, EXT3_MOUNT_NOBH) && ext3_should_writeback_data(ino) &&
	    page_test(pg, PAGE_UPTODATE)) {
		zero_range(pg, offset, length);
		(void)set_page_dirty(pg);
		goto unlock;
	}
	{
		if (!page_has_buffers(pg))
			create_empty_buffers(pg, blocksize, 0);
		buffer_head* bh = page_buffers(pg);
		unsigned pos = blocksize;
		while (offset >= pos) {
			bh = bh->b_ring_next;
			iblock++;
			pos += blocksize;
		}
		if (jbd_bh_test(bh, BH_Freed))
			goto unlock;
		// The lookup passes 0 for create, so a hole stays a hole; it already reads as zeros and
		// needs no clearing.
		if (!buffer_mapped(bh)) {
			bh->b_size = blocksize;
			(void)ext3_get_block(ino, iblock, bh, 0);
			if (!buffer_mapped(bh))
				goto unlock;
		}
		if (page_test(pg, PAGE_UPTODATE))
			bh_set(bh, BH_Uptodate);
		if (!buffer_uptodate(bh)) {
			// Set ahead of the read so that the jump on failure returns it.
			err = -EIO;
			lock_buffer(bh);
			if (bh_submit_read(bh) < 0)
				goto unlock;
		}
		// The journal needs write access before the buffer's contents change, so this comes ahead
		// of the zeroing.
		if (ext3_should_journal_data(ino)) {
			err = __ext3_journal_get_write_access("ext3_block_truncate_page", handle, bh);
			if (err)
				goto unlock;
		}
		zero_range(pg, offset, length);
		err = 0;
		if (ext3_should_journal_data(ino)) {
			err = __ext3_journal_dirty_metadata("ext3_block_truncate_page", handle, bh);
		} else {
			// In ordered mode the data buffer is tied to the transaction, so the zeroed tail
			// reaches disk before the commit.
			if (ext3_should_order_data(ino))
				err = ext3_journal_dirty_data(handle, bh);
			mark_buffer_dirty(bh);
		}
	}
// Every path ends here, so the caller's page lock and reference are always consumed.
unlock:
	unlock_page(pg);
	put_page(pg);
	return err;
}

// A fast symlink keeps its target in the inode where block words would be, so it must not be
// truncated. An extended attribute block also counts in i_blocks and is subtracted first: 8
// sectors for a 4096-byte block.
bool is_fast_symlink(inode* ino)
{
	const u64 ea_blocks = EXT3_I(ino)->i_file_acl ? ino->i_sb->s_blocksize >> 9 : 0;
	return S_ISLNK(ino->i_mode) && ino->i_blocks - ea_blocks == 0;
}

} // namespace

bool ext3_truncatable(inode* ino)
{
	if ((ino->i_flags & INODE_APPEND) || (ino->i_flags & INODE_IMMUTABLE))
		return false;
	if (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode))
		return true;
	if (S_ISLNK(ino->i_mode))
		return !is_fast_symlink(ino);
	return false;
}

// A failure is reported here and still returned as an error pointer, which the caller must test
// with IS_ERR.
journal_handle* ext3_truncate_transaction_start(inode* ino)
{
	journal_handle* result = ext3_journal_start(ino, blocks_for_truncate(ino));
	if (IS_ERR(result))
		ext3_std_error_report(ino->i_sb, "start_transaction", PTR_ERR(result));
	return result;
}

void ext3_truncate(inode* ino)
{
	if (!ext3_truncatable(ino))
		return;
	superblock* sb = ino->i_sb;
	ext3_inode_mem* ei = EXT3_I(ino);
	u32* i_data = ei->i_data;
	const unsigned addr_per_block = sb->s_blocksize / 4;
	page* pg = nullptr;
	// Only a size inside a block leaves a tail to clear. The page is locked before the handle
	// starts because page locks nest outside transactions.
	if (ino->i_size & (sb->s_blocksize - 1)) {
		pg = find_or_create_page(ino->i_mapping, static_cast<unsigned long>(ino->i_size >> PAGE_CACHE_SHIFT),
			mapping_gfp_mask(ino->i_mapping) & ~GFP_MAY_FS);
		if (!pg)
			return;
	}
	journal_handle* handle = ext3_truncate_transaction_start(ino);
	if (IS_ERR(handle)) {
		if (pg) {
			zero_range(pg, 0, PAGE_CACHE_SIZE);
			unlock_page(pg);
			put_page(pg);
		}
		return;
	}
	// Rounds up to the first block to free: size 5000 with 4096-byte blocks gives 2, so blocks 0
	// and 1 stay.
	const u32 last_block = static_cast<u32>((ino->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
	if (pg)
		(void)ext3_block_truncate_page(handle, pg, ino->i_size);
	int offsets[4];
	const int n = ext3_block_to_path(ino, last_block, offsets, nullptr);
	if (n == 0)
		goto out_stop;
	if (ext3_orphan_add(handle, ino))
		goto out_stop;
	// The smaller size may go to disk only once the inode is on the orphan chain, which lets a
	// mount finish the job.
	ei->i_disksize = ino->i_size;
	{
		mutex_guard tm(&ei->truncate_mutex);
		if (n == 1) {
			ext3_free_data(handle, ino, nullptr, i_data + offsets[0], i_data + EXT3_NDIR_BLOCKS);
		} else {
			chain_link chain[4];
			u32 nr = 0;
			chain_link* partial = ext3_find_shared(ino, n, offsets, chain, &nr);
			if (nr) {
				// The top of this subtree hangs off the inode, so a local copy of the word is
				// passed and i_data is cleared once the subtree is gone.
				if (partial == chain) {
					ext3_free_branches(handle, ino, nullptr, &nr, &nr + 1, static_cast<int>((chain + n - 1) - partial));
					*partial->p = 0;
				} else {
					ext3_free_branches(handle, ino, partial->bh, partial->p, partial->p + 1,
						static_cast<int>((chain + n - 1) - partial));
				}
			}
			// Walks up the surviving path, freeing what lies to the right of it in each indirect
			// block. Depth grows by one per level: with n = 3, chain + 2 gives 0 and chain + 1
			// gives 1.
			while (partial > chain) {
				ext3_free_branches(handle, ino, partial->bh, partial->p + 1,
					reinterpret_cast<u32*>(partial->bh->b_addr) + addr_per_block,
					static_cast<int>((chain + n - 1) - partial));
				brelse(partial->bh);
				partial--;
			}
		}
		// The whole subtrees beyond the path.
		u32 nr;
		// Starts after the tree the path ran through: a cut among the direct blocks frees all
		// three trees, one in the double-indirect tree only the triple.
		switch (offsets[0]) {
		default:
			nr = i_data[EXT3_IND_BLOCK];
			if (nr) {
				ext3_free_branches(handle, ino, nullptr, &nr, &nr + 1, 1);
				i_data[EXT3_IND_BLOCK] = 0;
			}
			[[fallthrough]];
		case EXT3_IND_BLOCK:
			nr = i_data[EXT3_DIND_BLOCK];
			if (nr) {
				ext3_free_branches(handle, ino, nullptr, &nr, &nr + 1, 2);
				i_data[EXT3_DIND_BLOCK] = 0;
			}
			[[fallthrough]];
		case EXT3_DIND_BLOCK:
			nr = i_data[EXT3_TIND_BLOCK];
			if (nr) {
				ext3_free_branches(handle, ino, nullptr, &nr, &nr + 1, 3);
				i_data[EXT3_TIND_BLOCK] = 0;
			}
			[[fallthrough]];
		case EXT3_TIND_BLOCK:
			break;
		}
		ext3_reservation_discard(ino);
	}
	ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	(void)ext3_inode_buffer_dirty(handle, ino);
	// Only the last transaction of a long truncate is synchronous.
	if (ext3_inode_is_sync(ino))
		ext3_handle_sync(handle);
// An inode with no links left stays on the orphan chain, as it still has to be deleted.
out_stop:
	if (ino->i_nlink)
		(void)ext3_orphan_del(handle, ino);
	(void)ext3_journal_stop_handle("ext3_truncate", handle);
}
