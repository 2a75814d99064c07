// Recovery: three passes over the log from the superblock's start — scan
// (find the last committed transaction), revoke (collect revoke records)
// and replay (write every unrevoked copy home).
#include <zuvex/bdev.h>
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/mmzone.h>
#include "jbd_internal.h"

namespace {

// One walker, run once per pass, reads the log, and the pass number decides what it does with each
// block type. The passes depend on their order: the scan leaves the end transaction in the shared
// info record, the next fills the journal's current revoke table, and replay consults both.
// Replayed blocks are only marked dirty, so the run ends by syncing the device. Skipping recovery
// uses the scan alone.
constexpr unsigned READAHEAD_BYTES = 131072;
constexpr int READAHEAD_GROUP = 8;

void log_readahead(jbd_journal* j, u32 start)
{
	// With 4096-byte blocks this is 32 blocks: a start of 100 covers offsets 100 to 131, cut short
	// at the end of the log.
	u32 max = start + READAHEAD_BYTES / j->j_blocksize;
	if (max > j->j_maxlen)
		max = j->j_maxlen;
	buffer_head* group[READAHEAD_GROUP];
	int n = 0;
	for (u32 next = start; next < max; next++) {
		u32 blk;
		if (journal_bmap(j, next, &blk)) {
			printk("<3>JBD: bad block at offset %u\n", next);
			break;
		}
		buffer_head* bh = __getblk(j->j_dev, blk, j->j_blocksize);
		if (!bh)
			break;
		// Cached blocks and those already under I/O need no new request, so a group may hold
		// blocks that are not adjacent.
		if (buffer_uptodate(bh) || buffer_locked(bh)) {
			__brelse(bh);
			continue;
		}
		group[n++] = bh;
		if (n == READAHEAD_GROUP) {
			ll_rw_block(READ, n, group);
			for (int i = 0; i < n; i++)
				__brelse(group[i]);
			n = 0;
		}
	}
	if (n) {
		ll_rw_block(READ, n, group);
		for (int i = 0; i < n; i++)
			__brelse(group[i]);
	}
}

// Subtracts one log length at most: with j_first 1 and j_last 1024, position 1024 becomes 1 and
// 1030 becomes 7.
u32 wrap(jbd_journal* j, u32 pos)
{
	if (pos >= j->j_last)
		pos -= j->j_last - j->j_first;
	return pos;
}

// Tags described by a descriptor block; the walk never leaves the block.
int count_tags(const char* data, int size)
{
	int n = 0;
	int off = sizeof(jbd_header);
	while (off + int(sizeof(jbd_block_tag)) <= size) {
		auto* tag = reinterpret_cast<const jbd_block_tag*>(data + off);
		u32 flags = jbd_be32(tag->t_flags);
		// Counted before the flag test, so the last tag is included.
		n++;
		off += sizeof(jbd_block_tag);
		if (!(flags & JBD_FLAG_SAME_UUID))
			off += JBD_UUID_SIZE;
		if (flags & JBD_FLAG_LAST_TAG)
			break;
	}
	return n;
}

u64 device_blocks(bdev* bd, int blocksize) { return bdev_size_bytes(bd) / static_cast<unsigned>(blocksize); }

} // namespace

// On success the caller owns a reference to the buffer in *bhp; on failure *bhp is null.
int journal_log_read_block(jbd_journal* j, u32 offset, buffer_head** bhp)
{
	*bhp = nullptr;
	if (offset >= j->j_maxlen) {
		printk("<3>JBD: corrupted journal superblock\n");
		return -EIO;
	}
	u32 blk;
	int err = journal_bmap(j, offset, &blk);
	if (err) {
		printk("<3>JBD: bad block at offset %u\n", offset);
		return err;
	}
	buffer_head* bh = __getblk(j->j_dev, blk, j->j_blocksize);
	if (!bh)
		return -ENOMEM;
	if (!buffer_uptodate(bh)) {
		// The readahead starts at this very offset, so it normally reads the wanted block too.
		if (!bh_test(bh, BH_Req))
			log_readahead(j, offset);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			// Covers a block the readahead did not bring in, or whose earlier read failed.
			buffer_head* one = bh;
			ll_rw_block(READ, 1, &one);
			wait_on_buffer(bh);
		}
	}
	if (!buffer_uptodate(bh)) {
		printk("<3>JBD: Failed to read block at offset %u\n", offset);
		__brelse(bh);
		return -EIO;
	}
	*bhp = bh;
	return 0;
}

int journal_recovery_pass(jbd_journal* j, jbd_recovery_info* info, int pass)
{
	jbd_superblock* sb = j->j_superblock;
	u32 next_commit_id = jbd_be32(sb->s_sequence);
	u32 next_log_block = jbd_be32(sb->s_start);
	int err = 0, replay_err = 0;
	const u64 fs_blocks = device_blocks(j->j_fs_dev, j->j_blocksize);
	if (pass == PASS_SCAN)
		info->start_transaction = next_commit_id;
	for (;;) {
		cond_resched();
		// The end is exclusive: it is the first transaction without a commit block.
		if (pass != PASS_SCAN && tid_geq(next_commit_id, info->end_transaction))
			break;
		buffer_head* block;
		err = journal_log_read_block(j, next_log_block, &block);
		if (err)
			return err;
		// The reference is dropped on every way out of this iteration, including continue and
		// break.
		bh_ref bh = bh_ref::adopt(block);
		next_log_block = wrap(j, next_log_block + 1);
		auto* hdr = reinterpret_cast<jbd_header*>(bh->b_addr);
		// Ends the walk without an error: a block left from an earlier lap of the log has the
		// magic but another sequence.
		if (jbd_be32(hdr->h_magic) != JBD_MAGIC || jbd_be32(hdr->h_sequence) != next_commit_id) {
			break;
		}
		u32 type = jbd_be32(hdr->h_blocktype);
		if (type == JBD_DESCRIPTOR_BLOCK) {
			if (pass != PASS_REPLAY) {
				// The copies follow their descriptor, one per tag: with the descriptor at 10 and
				// three tags, the walk resumes at 14.
				next_log_block = wrap(j, next_log_block + count_tags(bh->b_addr, j->j_blocksize));
				continue;
			}
			int off = sizeof(jbd_header);
			while (off + int(sizeof(jbd_block_tag)) <= j->j_blocksize) {
				auto* tag = reinterpret_cast<jbd_block_tag*>(bh->b_addr + off);
				u32 flags = jbd_be32(tag->t_flags);
				u32 blocknr = jbd_be32(tag->t_blocknr);
				u32 io_block = next_log_block;
				next_log_block = wrap(j, next_log_block + 1);
				buffer_head* copy;
				int e = journal_log_read_block(j, io_block, &copy);
				// One unreadable copy does not stop the replay; the remaining blocks are still
				// written and the error is returned at the end.
				if (e) {
					replay_err = e;
					printk("<3>JBD: IO error %d recovering block %ld in log\n", e, long(io_block));
				} else {
					bh_ref obh = bh_ref::adopt(copy);
					// A revoke covers copies of its own transaction and older ones: if 6 revoked
					// the block, copies from 5 and 6 are skipped and one from 7 is written.
					if (journal_revoke_test(j, blocknr, next_commit_id)) {
						info->nr_revoke_hits++;
					} else if (blocknr >= fs_blocks) {
						// A damaged tag must not steer a write outside
						// the filesystem's device.
						printk("<3>JBD: block %u in log is past the end of the device, skipped\n", blocknr);
						replay_err = -EIO;
					} else {
						buffer_head* nbh = __getblk(j->j_fs_dev, blocknr, j->j_blocksize);
						if (!nbh) {
							printk("<3>JBD: Out of memory during recovery.\n");
							return -ENOMEM;
						}
						lock_buffer(nbh);
						memcpy(nbh->b_addr, obh->b_addr, j->j_blocksize);
						// The flag marks data that began with the journal magic; its first word
						// was changed in the log and is put back here.
						if (flags & JBD_FLAG_ESCAPE)
							*reinterpret_cast<u32*>(nbh->b_addr) = jbd_be32(JBD_MAGIC);
						bh_set(nbh, BH_Uptodate);
						mark_buffer_dirty(nbh);
						info->nr_replays++;
						unlock_buffer(nbh);
						__brelse(nbh);
					}
				}
				off += sizeof(jbd_block_tag);
				if (!(flags & JBD_FLAG_SAME_UUID))
					off += JBD_UUID_SIZE;
				if (flags & JBD_FLAG_LAST_TAG)
					break;
			}
			continue;
		}
		if (type == JBD_COMMIT_BLOCK) {
			// Only a commit block advances the id. If 5 and 6 are committed and 7 is not, the scan
			// ends with 7.
			next_commit_id++;
			continue;
		}
		if (type == JBD_REVOKE_BLOCK) {
			if (pass == PASS_REVOKE) {
				// A count past the block is damage: only the records that
				// lie inside the block are read.
				u32 count = jbd_be32(reinterpret_cast<jbd_revoke_header*>(bh->b_addr)->r_count);
				// The count is in bytes and includes the header, which is why the loop starts just
				// past it.
				if (count > u32(j->j_blocksize))
					count = j->j_blocksize;
				for (u32 off = sizeof(jbd_revoke_header); off + 4 <= count; off += 4) {
					u32 blocknr = jbd_be32(*reinterpret_cast<u32*>(bh->b_addr + off));
					int e = journal_revoke_set(j, blocknr, next_commit_id);
					if (e) {
						return e;
					}
					info->nr_revokes++;
				}
			}
			continue;
		}
		break;
	}
	if (pass == PASS_SCAN) {
		info->end_transaction = next_commit_id;
	} else if (next_commit_id != info->end_transaction) {
		// A later pass that stops short of the scan's end has missed committed transactions, so it
		// fails even without a read error.
		printk("<3>JBD: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_id,
			info->end_transaction);
		if (!replay_err)
			replay_err = -EIO;
	}
	return replay_err;
}

int journal_recovery_run(jbd_journal* j)
{
	jbd_superblock* sb = j->j_superblock;
	// Zero means an empty log, and needs no byte swap to test.
	if (!sb->s_start) {
		j->j_transaction_sequence = jbd_be32(sb->s_sequence) + 1;
		return 0;
	}
	jbd_recovery_info info = {};
	int err = journal_recovery_pass(j, &info, PASS_SCAN);
	if (!err)
		err = journal_recovery_pass(j, &info, PASS_REVOKE);
	if (!err)
		err = journal_recovery_pass(j, &info, PASS_REPLAY);
	// Skips the id of the unfinished transaction, whose blocks may still be in the log: an end of
	// 7 gives 8.
	j->j_transaction_sequence = info.end_transaction + 1;
	// Emptied after a failed pass too, since run-time revokes use the same table.
	journal_revoke_clear(j);
	// Runs even after an error, but a pass's error takes precedence in the result.
	int err2 = sync_blockdev(j->j_fs_dev);
	return err ? err : err2;
}

// Replays nothing: the scan only finds which transaction id to continue from.
int journal_recovery_skip(jbd_journal* j)
{
	jbd_recovery_info info = {};
	int err = journal_recovery_pass(j, &info, PASS_SCAN);
	if (err) {
		printk("<3>JBD: error %d scanning journal\n", err);
		++j->j_transaction_sequence;
	} else {
		j->j_transaction_sequence = info.end_transaction + 1;
	}
	j->j_tail = 0;
	return err;
}
