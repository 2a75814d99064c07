// Growing a mounted ext3 filesystem: extending its last group to full
// size, adding whole groups after it (with descriptor-table blocks reserved
// in advance and held by the resize inode), and rewriting the backup
// copies of the superblock and the descriptor table.
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "ext3.h"

namespace {

// Groups holding backups, in order: 1, 3, 5, 7, 9, 25, 27, 49, ... with
// sparse superblocks, else every group from 1.
struct backup_groups {
	// True makes next() walk the powers of 3, 5 and 7; false makes it count plainly through three.
	bool sparse;
	// Each field holds the next power of its base not yet handed out. Only three starts at 1, so
	// group 1 comes out once.
	u32 three = 1, five = 5, seven = 7;
	// Returns the smallest pending value and multiplies that one by its base. From 1, 5, 7 it
	// gives 1 (three becomes 3), 3 (then 9), 5 (then 25), 7 (then 49), 9 (then 27), 25. Powers of
	// different primes never coincide, so no group is repeated. There is no end marker: callers
	// stop at the group count.
	u32 next()
	{
		if (!sparse)
			return three++;
		u32* min = &three;
		u32 mult = 3;
		if (five < *min) {
			min = &five;
			mult = 5;
		}
		if (seven < *min) {
			min = &seven;
			mult = 7;
		}
		const u32 r = *min;
		*min *= mult;
		return r;
	}
};

// Makes sure the handle has at least thresh credits for the caller's next buffers. bh is a buffer
// the caller has write access to but has not yet marked dirty, or null if it holds none.
int extend_or_restart_transaction(journal_handle* handle, int thresh, buffer_head* bh)
{
	if (handle->h_buffer_credits >= thresh)
		return 0;
	int err = journal_extend(handle, EXT3_MAX_TRANS_DATA);
	if (err < 0)
		return err;
	// A positive result from journal_extend is not an error: the running transaction has no room.
	// Restarting moves the handle to a new transaction with fresh credits.
	if (err) {
		err = journal_restart(handle, EXT3_MAX_TRANS_DATA);
		if (err)
			return err;
		// Write access belongs to the transaction it was taken in, so after a restart it has to be
		// taken again for the buffer the caller goes on changing.
		if (bh)
			err = __ext3_journal_get_write_access("extend_or_restart_transaction", handle, bh);
	}
	return err;
}

} // namespace

// Writes data (zero-padded to a block) at blk_off of every backup group.
void update_backups(superblock* sb, u32 blk_off, const char* data, unsigned size)
{
	// blk_off is the block number of the primary copy, and a backup sits at the same distance into
	// its own group. With 8192 blocks per group and the superblock in block 1, the copy for group
	// 1 goes to block 8193 and that for group 3 to 24577. size must not exceed the block size.
	ext3_mount_info* sbi = EXT3_SB(sb);
	// Groups are generated from 1, so the primary copy in group 0 is not touched here. A group
	// just added is covered because ext3_group_add raises s_groups_count before calling this.
	const u32 last = sbi->s_groups_count;
	journal_handle* handle = ext3_journal_start_sb(sb, EXT3_MAX_TRANS_DATA);
	if (IS_ERR(handle))
		return;
	backup_groups groups{(sbi->s_es->s_feature_ro_compat & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER) != 0};
	u32 group;
	int err = 0;
	while ((group = groups.next()) < last) {
		// Null is passed because no buffer is carried from one round to the next; the previous
		// block was already marked dirty.
		if ((err = extend_or_restart_transaction(handle, 1, nullptr)) != 0)
			break;
		// The block is fetched without reading it from disk, since it is overwritten to its full
		// length below.
		bh_ref bh = bh_ref::adopt(__getblk(sb->s_bdev, group * sbi->s_blocks_per_group + blk_off, sb->s_blocksize));
		if (!bh) {
			err = -EIO;
			break;
		}
		if ((err = __ext3_journal_get_write_access("update_backups", handle, bh.get())) != 0)
			break;
		lock_buffer(bh.get());
		memcpy(bh->b_addr, data, size);
		if (size < sb->s_blocksize)
			memset(bh->b_addr + size, 0, sb->s_blocksize - size);
		bh_set(bh.get(), BH_Uptodate);
		unlock_buffer(bh.get());
		(void)__ext3_journal_dirty_metadata("update_backups", handle, bh.get());
	}
	// The handle is stopped after a failed round too, and the earlier error takes precedence over
	// the one from stopping.
	const int e = ext3_journal_stop(handle);
	if (!err)
		err = e;
	// Nothing is returned to the caller, because the resize itself is already done. Stale backups
	// are recorded by clearing the valid flag in memory and in the superblock, which makes the
	// next boot check the filesystem.
	if (err) {
		ext3_fs_warning(sb, "update_backups", "can't update backup for group %d (err %d), forcing fsck on next reboot",
			group, err);
		sbi->s_mount_state &= ~EXT3_VALID_FS;
		sbi->s_es->s_state &= ~EXT3_VALID_FS;
		mark_buffer_dirty(sbi->s_sbh);
	}
}

// Only the partly filled last group can grow here, so a larger request is cut at the group's end
// and still succeeds. The new size goes into the superblock under the lock, then the added blocks
// are freed so that the allocator can use them.
int ext3_group_extend(superblock* sb, ext3_super_block* es, u32 n_blocks_count)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	// Sampled before the lock is taken; the same value is compared again under lock_super to
	// detect a resize that ran in between.
	const u32 o_blocks_count = es->s_blocks_count;
	if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
		printk("<7>EXT3-fs: extending last group from %lu uto %lu blocks\n", static_cast<unsigned long>(o_blocks_count),
			static_cast<unsigned long>(n_blocks_count));
	// Zero or the present size counts as nothing to do and succeeds.
	if (n_blocks_count == 0 || n_blocks_count == o_blocks_count)
		return 0;
	// The limit keeps 512-byte sector numbers within 32 bits. With 4096-byte blocks the shift is
	// 3, giving 536870911 blocks.
	if (n_blocks_count > (0xFFFFFFFFu >> (sb->s_blocksize_bits - 9))) {
		printk("<3>EXT3-fs: filesystem on %s: too large to resize to %lu blocks safely\n", sb->s_id,
			static_cast<unsigned long>(n_blocks_count));
		ext3_fs_warning(sb, "ext3_group_extend", "CONFIG_LBD not enabled\n");
		return -EINVAL;
	}
	if (n_blocks_count < o_blocks_count) {
		ext3_fs_warning(sb, "ext3_group_extend", "can't shrink FS - resize aborted");
		return -EBUSY;
	}
	// Blocks already in the last group. With 100000 blocks, first data block 0 and 32768 per group
	// this is 1696, so up to 31072 can be added. A request for 110000 reduces that to 10000.
	const u32 last = (o_blocks_count - es->s_first_data_block) % sbi->s_blocks_per_group;
	// A remainder of zero means the last group is full; further growth needs a whole new group
	// through ext3_group_add.
	if (last == 0) {
		ext3_fs_warning(sb, "ext3_group_extend", "need to use ext2online to resize further");
		return -EPERM;
	}
	u32 add = sbi->s_blocks_per_group - last;
	// The 32-bit sum wraps if the filled group would end past the largest block number.
	if (o_blocks_count + add < o_blocks_count) {
		ext3_fs_warning(sb, "ext3_group_extend", "blocks_count overflow");
		return -EINVAL;
	}
	if (o_blocks_count + add > n_blocks_count)
		add = n_blocks_count - o_blocks_count;
	if (o_blocks_count + add < n_blocks_count)
		ext3_fs_warning(sb, "ext3_group_extend", "will only finish group (%lu blocks, %u new)",
			static_cast<unsigned long>(o_blocks_count + add), add);
	// The new end must be there.
	buffer_head* bh = __bread(sb->s_bdev, o_blocks_count + add - 1, sb->s_blocksize);
	if (!bh) {
		ext3_fs_warning(sb, "ext3_group_extend", "can't read last block, resize aborted");
		return -ENOSPC;
	}
	// The contents do not matter; a successful read shows that the device reaches that far.
	brelse(bh);
	// One credit is for the superblock; the others are for what ext3_free_blocks_sb changes under
	// the same handle.
	journal_handle* handle = ext3_journal_start_sb(sb, 3);
	if (IS_ERR(handle)) {
		const int err = PTR_ERR(handle);
		ext3_fs_warning(sb, "ext3_group_extend", "error %d on journal start", err);
		return err;
	}
	lock_super(sb);
	if (o_blocks_count != es->s_blocks_count) {
		ext3_fs_warning(sb, "ext3_group_extend", "multiple resizers run on filesystem!");
		unlock_super(sb);
		(void)ext3_journal_stop(handle);
		return -EBUSY;
	}
	int err = __ext3_journal_get_write_access("ext3_group_extend", handle, sbi->s_sbh);
	if (err) {
		ext3_fs_warning(sb, "ext3_group_extend", "error %d on journal write access", err);
		unlock_super(sb);
		(void)ext3_journal_stop(handle);
		return err;
	}
	// The size is raised before the blocks are freed, so that the range being freed already lies
	// inside the filesystem. The copy in s_geometry has to follow it.
	es->s_blocks_count = o_blocks_count + add;
	sbi->s_geometry.blocks_count = es->s_blocks_count;
	(void)__ext3_journal_dirty_metadata("ext3_group_extend", handle, sbi->s_sbh);
	sb->s_dirty_flag = 1;
	unlock_super(sb);
	// mkfs marked the bits past the old end in use.
	unsigned long freed;
	// Freeing the range clears those bits and adds the blocks to the free counts, so no separate
	// accounting is done here.
	ext3_free_blocks_sb(handle, sb, o_blocks_count, add, &freed);
	err = ext3_journal_stop(handle);
	if (err)
		return err;
	if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
		printk("<7>EXT3-fs: extended group to %u blocks\n", es->s_blocks_count);
	// update_backups opens a handle of its own, so it runs after this one is stopped. Its failure
	// does not undo or fail the extension.
	update_backups(sb, sbi->s_sbh->b_blocknr, reinterpret_cast<const char*>(es), sizeof(ext3_super_block));
	return 0;
}

namespace {

// Both helpers treat the range as half open: min belongs to it and max does not. An empty range
// contains nothing.
bool outside(u32 first, u32 min, u32 max) { return first < min || first >= max; }
bool inside(u32 first, u32 min, u32 max) { return first >= min && first < max; }

void set_bitmap_bit(unsigned nr, char* map) { set_bit(nr, reinterpret_cast<unsigned long*>(map)); }

// The bits from start_bit to end_bit in use: singly up to a byte, then
// whole bytes.
void ext3_bitmap_mark_end(unsigned start_bit, unsigned end_bit, char* bitmap)
{
	// A group or table that fills the whole bitmap has no tail to mark.
	if (start_bit >= end_bit)
		return;
	unsigned i;
	// From 100 to 32768, bits 100 to 103 are set singly, then 4083 bytes are filled from byte 13
	// on. end_bit has to be a multiple of 8, because the byte count is rounded down.
	for (i = start_bit; i < ((start_bit + 7) & ~7u); i++)
		set_bitmap_bit(i, bitmap);
	if (i < end_bit)
		memset(bitmap + (i >> 3), 0xff, (end_bit - i) >> 3);
}

// Returns a zeroed buffer with journal write access taken, or an error pointer, never null. The
// caller owns the reference, fills the buffer, marks it dirty and releases it. The old contents
// are not read, since they are discarded.
buffer_head* bclean(journal_handle* handle, superblock* sb, u32 blk)
{
	buffer_head* bh = __getblk(sb->s_bdev, blk, sb->s_blocksize);
	if (!bh)
		return ERR_PTR<buffer_head>(-EIO);
	if (int err = __ext3_journal_get_write_access("bclean", handle, bh)) {
		brelse(bh);
		return ERR_PTR<buffer_head>(err);
	}
	lock_buffer(bh);
	memset(bh->b_addr, 0, sb->s_blocksize);
	bh_set(bh, BH_Uptodate);
	unlock_buffer(bh);
	return bh;
}

// Descriptor blocks stored in the group: the full table if it holds backups, otherwise none.
u32 gdt_blocks_of(superblock* sb, u32 group)
{
	return ext3_geometry_has_super(EXT3_SB(sb)->s_geometry, group) ? EXT3_SB(sb)->s_gdb_count : 0;
}

// Checks the caller's proposed layout before anything is written, and fills in
// input->free_blocks_count as a side effect. That value is meaningful only when 0 is returned,
// because it is stored before the checks run.
int verify_group_input(superblock* sb, ext3_group_add_record* input)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	const u32 start = ext3_group_first_block_no(sb, input->group);
	const u32 end = start + input->blocks_count;
	const u32 group = input->group;
	const u32 itend = input->inode_table + sbi->s_itb_per_group;
	const bool has_super = ext3_geometry_has_super(sbi->s_geometry, group);
	// One superblock, the descriptor table and its reserve stand at the front of a group with
	// backups. Without backups this is 0, so start to metaend is empty and the overlap tests
	// against it cannot match.
	const u32 overhead = has_super ? 1 + gdt_blocks_of(sb, group) + es->s_reserved_gdt_blocks : 0;
	const u32 metaend = start + overhead;
	// The 2 stands for the two bitmaps. 32768 blocks with an overhead of 258 and 512 inode table
	// blocks leave 31996. The arithmetic is signed and 64 bits wide, so a group too small for its
	// own metadata comes out negative instead of wrapping.
	const long long free_blocks = static_cast<long long>(input->blocks_count) - 2 - overhead - sbi->s_itb_per_group;
	input->free_blocks_count = static_cast<u32>(free_blocks);
	if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
		printk("<7>EXT3-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n", has_super ? "normal" : "no-super",
			group, input->blocks_count, static_cast<int>(free_blocks), input->reserved_blocks);
	// The first test that matches prints its warning and leads to -EINVAL. Order matters: the last
	// block is read only once the group number and size are plausible, and that buffer is released
	// inside the condition that follows the read.
	const char* fn = "verify_group_input";
	if (group != sbi->s_groups_count) {
		ext3_fs_warning(sb, fn, "Cannot add at group %u (only %lu groups)", group,
			static_cast<unsigned long>(sbi->s_groups_count));
	} else if ((es->s_blocks_count - es->s_first_data_block) % sbi->s_blocks_per_group) {
		// A new group begins at a fixed multiple of the group size, so a short last group would
		// leave a gap before it.
		ext3_fs_warning(sb, fn, "Last group not full");
	} else if (input->reserved_blocks > input->blocks_count / 5) {
		ext3_fs_warning(sb, fn, "Reserved blocks too high (%u)", input->reserved_blocks);
	} else if (free_blocks < 0) {
		ext3_fs_warning(sb, fn, "Bad blocks count %u", input->blocks_count);
	} else if (buffer_head* bh = __bread(sb->s_bdev, end - 1, sb->s_blocksize); !bh) {
		ext3_fs_warning(sb, fn, "Cannot read last block (%lu)", static_cast<unsigned long>(end - 1));
	} else if ((brelse(bh), outside(input->block_bitmap, start, end))) {
		ext3_fs_warning(sb, fn, "Block bitmap not in group (block %u)", input->block_bitmap);
	} else if (outside(input->inode_bitmap, start, end)) {
		ext3_fs_warning(sb, fn, "Inode bitmap not in group (block %u)", input->inode_bitmap);
	} else if (outside(input->inode_table, start, end) || outside(itend - 1, start, end)) {
		ext3_fs_warning(sb, fn, "Inode table not in group (blocks %u-%lu)", input->inode_table,
			static_cast<unsigned long>(itend - 1));
	} else if (input->inode_bitmap == input->block_bitmap) {
		ext3_fs_warning(sb, fn, "Block bitmap same as inode bitmap (%u)", input->block_bitmap);
	} else if (inside(input->block_bitmap, input->inode_table, itend)) {
		ext3_fs_warning(sb, fn, "Block bitmap (%u) in inode table (%u-%lu)", input->block_bitmap, input->inode_table,
			static_cast<unsigned long>(itend - 1));
	} else if (inside(input->inode_bitmap, input->inode_table, itend)) {
		ext3_fs_warning(sb, fn, "Inode bitmap (%u) in inode table (%u-%lu)", input->inode_bitmap, input->inode_table,
			static_cast<unsigned long>(itend - 1));
	} else if (inside(input->block_bitmap, start, metaend)) {
		ext3_fs_warning(sb, fn, "Block bitmap (%u) in GDT table (%lu-%lu)", input->block_bitmap,
			static_cast<unsigned long>(start), static_cast<unsigned long>(metaend - 1));
	} else if (inside(input->inode_bitmap, start, metaend)) {
		ext3_fs_warning(sb, fn, "Inode bitmap (%u) in GDT table (%lu-%lu)", input->inode_bitmap,
			static_cast<unsigned long>(start), static_cast<unsigned long>(metaend - 1));
	} else if (inside(input->inode_table, start, metaend) || inside(itend - 1, start, metaend)) {
		ext3_fs_warning(sb, fn, "Inode table (%u-%lu) overlapsGDT table (%lu-%lu)", input->inode_table,
			static_cast<unsigned long>(itend - 1), static_cast<unsigned long>(start),
			static_cast<unsigned long>(metaend - 1));
	} else {
		return 0;
	}
	return -EINVAL;
}

// The new group's bitmaps, inode table and descriptor backups.
int setup_new_group_blocks(superblock* sb, ext3_group_add_record* input)
{
	// The group is not yet counted in s_groups_count, so a failure midway leaves nothing that has
	// to be undone.
	ext3_mount_info* sbi = EXT3_SB(sb);
	const u32 start = ext3_group_first_block_no(sb, input->group);
	const bool has_super = ext3_geometry_has_super(sbi->s_geometry, input->group);
	const u32 reserved_gdb = has_super ? sbi->s_es->s_reserved_gdt_blocks : 0;
	const u32 gdblocks = gdt_blocks_of(sb, input->group);
	journal_handle* handle = ext3_journal_start_sb(sb, EXT3_MAX_TRANS_DATA);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	// verify_group_input ran without this lock, so the group number is compared again below.
	lock_super(sb);
	int err = 0;
	buffer_head* bh = nullptr;
	if (input->group != sbi->s_groups_count) {
		err = -EBUSY;
		goto exit_journal;
	}
	// The block bitmap stays held, and not yet marked dirty, while the other blocks are written.
	// That is why it is passed to extend_or_restart_transaction in the loops below.
	bh = bclean(handle, sb, input->block_bitmap);
	if (IS_ERR(bh)) {
		err = PTR_ERR(bh);
		bh = nullptr;
		goto exit_journal;
	}
	if (has_super) {
		// The superblock's place is only marked in use here; its contents are written later by
		// update_backups.
		set_bitmap_bit(0, bh->b_addr);
		// bit and block advance together through both loops, so the reserved blocks directly
		// follow the descriptor copies.
		u32 bit = 1, block = start + 1;
		for (u32 i = 0; i < gdblocks; i++, block++, bit++) {
			if ((err = extend_or_restart_transaction(handle, 1, bh)) != 0)
				goto exit_bh;
			buffer_head* gdb = __getblk(sb->s_bdev, block, sb->s_blocksize);
			if (!gdb) {
				err = -EIO;
				goto exit_bh;
			}
			if ((err = __ext3_journal_get_write_access("setup_new_group_blocks", handle, gdb)) != 0) {
				brelse(gdb);
				goto exit_bh;
			}
			lock_buffer(gdb);
			memcpy(gdb->b_addr, sbi->s_group_desc[i]->b_addr, sb->s_blocksize);
			bh_set(gdb, BH_Uptodate);
			unlock_buffer(gdb);
			(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, gdb);
			set_bitmap_bit(bit, bh->b_addr);
			brelse(gdb);
		}
		// Reserved descriptor blocks are zeroed and marked in use, which keeps them from being
		// allocated before the table grows into them.
		for (u32 i = 0; i < reserved_gdb; i++, block++, bit++) {
			if ((err = extend_or_restart_transaction(handle, 1, bh)) != 0)
				goto exit_bh;
			buffer_head* gdb = bclean(handle, sb, block);
			if (IS_ERR(gdb)) {
				err = PTR_ERR(gdb);
				goto exit_bh;
			}
			(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, gdb);
			set_bitmap_bit(bit, bh->b_addr);
			brelse(gdb);
		}
	}
	// Bits are offsets from the group's first block, while the input carries block numbers of the
	// whole filesystem.
	set_bitmap_bit(input->block_bitmap - start, bh->b_addr);
	set_bitmap_bit(input->inode_bitmap - start, bh->b_addr);
	// The inode table is cleared so that old disk contents cannot be taken for inodes.
	for (u32 i = 0, block = input->inode_table; i < sbi->s_itb_per_group; i++, block++) {
		if ((err = extend_or_restart_transaction(handle, 1, bh)) != 0)
			goto exit_bh;
		buffer_head* it = bclean(handle, sb, block);
		if (IS_ERR(it)) {
			err = PTR_ERR(it);
			goto exit_bh;
		}
		(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, it);
		brelse(it);
		set_bitmap_bit(block - start, bh->b_addr);
	}
	// Two credits: the block bitmap, marked dirty next, and the inode bitmap after it.
	if ((err = extend_or_restart_transaction(handle, 2, bh)) != 0)
		goto exit_bh;
	// A group shorter than full size has the bits beyond its end set, so they cannot be allocated.
	// ext3_group_extend frees them when the group grows.
	ext3_bitmap_mark_end(input->blocks_count, sbi->s_blocks_per_group, bh->b_addr);
	(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, bh);
	brelse(bh);
	bh = bclean(handle, sb, input->inode_bitmap);
	if (IS_ERR(bh)) {
		err = PTR_ERR(bh);
		bh = nullptr;
		goto exit_journal;
	}
	// The inode bitmap also fills a block, so the bits beyond the last inode are set in the same
	// way.
	ext3_bitmap_mark_end(sbi->s_inodes_per_group, sbi->s_blocks_per_group, bh->b_addr);
	(void)__ext3_journal_dirty_metadata("setup_new_group_blocks", handle, bh);
// Success falls through here as well, releasing whichever bitmap is still held.
exit_bh:
	brelse(bh);
exit_journal:
	unlock_super(sb);
	const int err2 = ext3_journal_stop(handle);
	return err ? err : err2;
}

// The number of backups a primary reserved block lists, or an error.
int verify_reserved_gdb(superblock* sb, buffer_head* primary)
{
	// The block must list, in group order, the block at its own offset in each backup group. For
	// block 2 with 32768 blocks per group and 6 groups, the entries are 32770, 98306 and 163842
	// for groups 1, 3 and 5, and the result is 3.
	ext3_mount_info* sbi = EXT3_SB(sb);
	const u32 blk = primary->b_blocknr;
	const u32 end = sbi->s_groups_count;
	const u32* p = reinterpret_cast<const u32*>(primary->b_addr);
	int gdbackups = 0;
	backup_groups groups{(sbi->s_es->s_feature_ro_compat & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER) != 0};
	for (u32 grp; (grp = groups.next()) < end;) {
		if (*p++ != grp * sbi->s_blocks_per_group + blk) {
			ext3_fs_warning(sb, "verify_reserved_gdb", "reserved GDT %lu missing grp %d (%lu)",
				static_cast<unsigned long>(blk), grp, static_cast<unsigned long>(grp * sbi->s_blocks_per_group + blk));
			return -EINVAL;
		}
		if (++gdbackups > static_cast<int>(sb->s_blocksize / 4))
			return -EFBIG;
	}
	return gdbackups;
}

// Takes the next descriptor block out of the resize inode's reserve.
int add_new_gdb(journal_handle* handle, inode* ino, ext3_group_add_record* input, buffer_head** primary)
{
	// Used when the new group's descriptor is the first of a new descriptor block. The caller must
	// hold the superblock lock and a running handle. On success *primary is the new descriptor
	// block; on failure it is null.
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	// With 128 descriptors per block, group 256 needs block 2 of the table, which lies three
	// blocks after the superblock.
	const u32 gdb_num = input->group / sbi->s_desc_per_block;
	const u32 gdblock = sbi->s_sbh->b_blocknr + 1 + gdb_num;
	if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
		printk("<7>EXT3-fs: ext3_add_new_gdb: adding group block %lu\n", static_cast<unsigned long>(gdb_num));
	// The location above is counted from the superblock in use, so it is right only for the
	// primary one.
	if (sbi->s_sbh->b_blocknr != es->s_first_data_block) {
		ext3_fs_warning(sb, "add_new_gdb", "won't resize using backup superblock at %llu",
			static_cast<unsigned long long>(sbi->s_sbh->b_blocknr));
		return -EPERM;
	}
	*primary = __bread(sb->s_bdev, gdblock, sb->s_blocksize);
	if (!*primary)
		return -EIO;
	int err;
	// Checks the backup list and also gives the count needed to adjust i_blocks further down.
	const int gdbackups = verify_reserved_gdb(sb, *primary);
	// Declared ahead of the first goto, since C++ does not allow a jump past an initialisation.
	buffer_head* dind = nullptr;
	ext3_iloc iloc{};
	buffer_head** n_group_desc = nullptr;
	u32* data;
	if (gdbackups < 0) {
		err = gdbackups;
		goto exit_bh;
	}
	// The resize inode's double indirect block lists the primary reserved blocks, and each of
	// those lists its backups.
	dind = __bread(sb->s_bdev, EXT3_I(ino)->i_data[EXT3_DIND_BLOCK], sb->s_blocksize);
	if (!dind) {
		err = -EIO;
		goto exit_bh;
	}
	data = reinterpret_cast<u32*>(dind->b_addr);
	if (data[gdb_num % (sb->s_blocksize / 4)] != gdblock) {
		ext3_fs_warning(sb, "add_new_gdb", "new group %u GDT block %lu not reserved", input->group,
			static_cast<unsigned long>(gdblock));
		err = -EINVAL;
		goto exit_dind;
	}
	// Write access to the four buffers is taken, and the larger array allocated, before anything
	// is changed, so the error paths need only release references.
	if ((err = __ext3_journal_get_write_access("add_new_gdb", handle, sbi->s_sbh)) != 0 ||
	    (err = __ext3_journal_get_write_access("add_new_gdb", handle, *primary)) != 0 ||
	    (err = __ext3_journal_get_write_access("add_new_gdb", handle, dind)) != 0 ||
	    (err = ext3_reserve_inode_write(handle, ino, &iloc)) != 0)
		goto exit_dind;
	n_group_desc = static_cast<buffer_head**>(kmalloc((gdb_num + 1) * sizeof(buffer_head*), GFP_STD_NOFS));
	if (!n_group_desc) {
		err = -ENOMEM;
		ext3_fs_warning(sb, "add_new_gdb", "not enough memory for %lu groups", static_cast<unsigned long>(gdb_num + 1));
		brelse(iloc.bh);
		goto exit_dind;
	}
	// Every failure is behind: the block leaves the reserve.
	data[gdb_num % (sb->s_blocksize / 4)] = 0;
	(void)__ext3_journal_dirty_metadata("add_new_gdb", handle, dind);
	brelse(dind);
	// The primary and its backups no longer belong to the resize inode. i_blocks counts 512-byte
	// sectors: with 3 backups and 4096-byte blocks, 32 are taken off.
	ino->i_blocks -= static_cast<u64>(gdbackups + 1) * sb->s_blocksize >> 9;
	(void)ext3_do_update_inode(handle, ino, &iloc);
	// The block held a list of backups; cleared, it becomes an empty descriptor block.
	memset((*primary)->b_addr, 0, sb->s_blocksize);
	(void)__ext3_journal_dirty_metadata("add_new_gdb", handle, *primary);
	memcpy(n_group_desc, sbi->s_group_desc, sbi->s_gdb_count * sizeof(buffer_head*));
	// The reference now belongs to s_group_desc, so neither this path nor the caller releases it.
	n_group_desc[gdb_num] = *primary;
	kfree(sbi->s_group_desc);
	sbi->s_group_desc = n_group_desc;
	sbi->s_gdb_count++;
	sbi->s_geometry.desc_blocks = sbi->s_gdb_count;
	// The reserve shrinks by one as the table grows by one, so the metadata at the front of a
	// backup group keeps its total size.
	es->s_reserved_gdt_blocks--;
	(void)__ext3_journal_dirty_metadata("add_new_gdb", handle, sbi->s_sbh);
	return 0;
exit_dind:
	brelse(dind);
exit_bh:
	brelse(*primary);
	*primary = nullptr;
	return err;
}

// Lists the new group's reserved descriptor blocks in their primaries.
int reserve_backup_gdb(journal_handle* handle, inode* ino, ext3_group_add_record* input)
{
	// Runs when the new group holds backups and its descriptor fits an existing block. Each
	// reserved primary gets one more entry, naming its copy in the new group.
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	const u32 reserved_gdb = sbi->s_es->s_reserved_gdt_blocks;
	auto** primary = static_cast<buffer_head**>(kcalloc(reserved_gdb, sizeof(buffer_head*), GFP_STD_NOFS));
	if (!primary)
		return -ENOMEM;
	int err = 0, gdbackups = 0;
	// Counts the primaries read and verified; the release loop at the end relies on it.
	u32 res = 0;
	buffer_head* dind = __bread(sb->s_bdev, EXT3_I(ino)->i_data[EXT3_DIND_BLOCK], sb->s_blocksize);
	if (!dind) {
		err = -EIO;
	} else {
		// The reserve starts right after the superblock and the descriptor blocks in use.
		u32 blk = sbi->s_sbh->b_blocknr + 1 + sbi->s_gdb_count;
		u32* words = reinterpret_cast<u32*>(dind->b_addr);
		// Slots are used circularly. With 1024 entries and 1022 descriptor blocks in use, the
		// reserve is looked up in slots 1022, 1023, 0, 1 and so on.
		u32* data = words + sbi->s_gdb_count % (sb->s_blocksize / 4);
		u32* end = words + sb->s_blocksize / 4;
		for (; res < reserved_gdb; res++, blk++) {
			if (*data != blk) {
				ext3_fs_warning(sb, "reserve_backup_gdb", "reserved block %lu not at offset %ld",
					static_cast<unsigned long>(blk), static_cast<long>(data - words));
				err = -EINVAL;
				break;
			}
			primary[res] = __bread(sb->s_bdev, blk, sb->s_blocksize);
			if (!primary[res]) {
				err = -EIO;
				break;
			}
			// The count depends only on the number of groups, so it is the same for each primary,
			// and the last value serves them all below.
			if ((gdbackups = verify_reserved_gdb(sb, primary[res])) < 0) {
				// res has not been raised for this entry, so the final loop would miss it.
				brelse(primary[res]);
				primary[res] = nullptr;
				err = gdbackups;
				break;
			}
			if (++data >= end)
				data = words;
		}
		// Access to every primary and to the inode is secured before the first list changes, so a
		// refusal leaves the lists as they were.
		for (u32 i = 0; !err && i < reserved_gdb; i++)
			err = __ext3_journal_get_write_access("reserve_backup_gdb", handle, primary[i]);
		ext3_iloc iloc{};
		if (!err)
			err = ext3_reserve_inode_write(handle, ino, &iloc);
		if (!err) {
			// The entry goes behind the existing ones. With groups 1, 3 and 5 listed, group 7 goes
			// to index 3, and for primary block 2 the value is 229378.
			const u32 blk0 = input->group * sbi->s_blocks_per_group;
			for (u32 i = 0; i < reserved_gdb; i++) {
				reinterpret_cast<u32*>(primary[i]->b_addr)[gdbackups] = blk0 + primary[i]->b_blocknr;
				const int err2 = __ext3_journal_dirty_metadata("reserve_backup_gdb", handle, primary[i]);
				if (!err)
					err = err2;
			}
			// One block per reserved primary joins the resize inode, in 512-byte sectors: 256
			// blocks of 4096 bytes add 2048.
			ino->i_blocks += static_cast<u64>(reserved_gdb) * sb->s_blocksize >> 9;
			(void)ext3_do_update_inode(handle, ino, &iloc);
		}
	}
	for (u32 i = 0; i < res; i++)
		brelse(primary[i]);
	brelse(dind);
	kfree(primary);
	return err;
}

} // namespace

int ext3_group_add(superblock* sb, ext3_group_add_record* input)
{
	// Works in two transactions' worth of steps: setup_new_group_blocks prepares the group while
	// it is still invisible, then a second handle writes its descriptor and raises the counts. The
	// backups follow last.
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	const bool has_super = ext3_geometry_has_super(sbi->s_geometry, input->group);
	const u32 reserved_gdb = has_super ? es->s_reserved_gdt_blocks : 0;
	const u32 gdb_num = input->group / sbi->s_desc_per_block;
	const u32 gdb_off = input->group % sbi->s_desc_per_block;
	const char* fn = "ext3_group_add";
	// With sparse superblocks, a group that starts a new descriptor block has an even number and
	// so holds no backups. That is why the add_new_gdb branch below does not call
	// reserve_backup_gdb.
	if (gdb_off == 0 && !(es->s_feature_ro_compat & EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
		ext3_fs_warning(sb, fn, "Can't resize non-sparse filesystem further");
		return -EPERM;
	}
	// Catches 32-bit wrapping and also a group of zero blocks.
	if (es->s_blocks_count + input->blocks_count <= es->s_blocks_count) {
		ext3_fs_warning(sb, fn, "blocks_count overflow\n");
		return -EINVAL;
	}
	if (es->s_inodes_count + sbi->s_inodes_per_group <= es->s_inodes_count) {
		ext3_fs_warning(sb, fn, "inodes_count overflow\n");
		return -EINVAL;
	}
	inode* resize_inode = nullptr;
	// The resize inode is needed to list new backups or to take a descriptor block from the
	// reserve. Otherwise the pointer stays null.
	if (reserved_gdb || gdb_off == 0) {
		if (!ext3_has_compat(sb, EXT3_FEATURE_COMPAT_RESIZE_INODE) || !es->s_reserved_gdt_blocks) {
			ext3_fs_warning(sb, fn, "No reserved GDT blocks, can't resize");
			return -EPERM;
		}
		resize_inode = ext3_inode_load(sb, EXT3_RESIZE_INO);
		if (IS_ERR(resize_inode)) {
			ext3_fs_warning(sb, fn, "Error opening resize inode");
			return PTR_ERR(resize_inode);
		}
	}
	int err = verify_group_input(sb, input);
	if (!err)
		err = setup_new_group_blocks(sb, input);
	if (err) {
		iput(resize_inode);
		return err;
	}
	// With backups: the reserved primaries, the superblock, the descriptor block and the resize
	// inode. Without: the superblock, the descriptor block, the double indirect block and the
	// resize inode, as add_new_gdb touches them.
	journal_handle* handle = ext3_journal_start_sb(sb, has_super ? static_cast<int>(reserved_gdb) + 3 : 4);
	if (IS_ERR(handle)) {
		iput(resize_inode);
		return PTR_ERR(handle);
	}
	buffer_head* primary = nullptr;
	lock_super(sb);
	// The lock was dropped after setup_new_group_blocks, so another resize may have added this
	// group meanwhile.
	if (input->group != sbi->s_groups_count) {
		ext3_fs_warning(sb, fn, "multiple resizers run on filesystem!");
		err = -EBUSY;
	} else if ((err = __ext3_journal_get_write_access(fn, handle, sbi->s_sbh)) == 0) {
		if (gdb_off) {
			// Borrowed from s_group_desc, so it is not released here.
			primary = sbi->s_group_desc[gdb_num];
			err = __ext3_journal_get_write_access(fn, handle, primary);
			if (!err && reserved_gdb && has_super)
				err = reserve_backup_gdb(handle, resize_inode, input);
		} else {
			err = add_new_gdb(handle, resize_inode, input, &primary);
		}
	}
	if (!err) {
		// With 128 descriptors per block, group 130 is slot 2 of block 1.
		auto* gdp = reinterpret_cast<ext3_group_desc*>(primary->b_addr) + gdb_off;
		gdp->bg_block_bitmap = input->block_bitmap;
		gdp->bg_inode_bitmap = input->inode_bitmap;
		gdp->bg_inode_table = input->inode_table;
		gdp->bg_free_blocks_count = static_cast<u16>(input->free_blocks_count);
		gdp->bg_free_inodes_count = static_cast<u16>(sbi->s_inodes_per_group);
		// In this order: the group is usable only once it is complete.
		es->s_blocks_count += input->blocks_count;
		es->s_inodes_count += sbi->s_inodes_per_group;
		sbi->s_geometry.blocks_count = es->s_blocks_count;
		// Keeps the descriptor and size stores ahead of the new group count, so that code reading
		// the count without the lock does not reach a group whose descriptor is still empty.
		__sync_synchronize();
		sbi->s_groups_count++;
		sbi->s_geometry.groups_count = sbi->s_groups_count;
		(void)__ext3_journal_dirty_metadata(fn, handle, primary);
		es->s_r_blocks_count += input->reserved_blocks;
		{
			// Keeps another task on this CPU from running in the middle of the counter updates.
			preempt_guard pg;
			sbi->s_freeblocks_counter += input->free_blocks_count;
			sbi->s_freeinodes_counter += sbi->s_inodes_per_group;
		}
		(void)__ext3_journal_dirty_metadata(fn, handle, sbi->s_sbh);
		sb->s_dirty_flag = 1;
	}
	unlock_super(sb);
	const int err2 = ext3_journal_stop(handle);
	if (!err)
		err = err2;
	if (!err) {
		// Done only after the handle stopped without error. The new group is counted by now, so if
		// it holds backups this writes its superblock copy for the first time.
		update_backups(sb, sbi->s_sbh->b_blocknr, reinterpret_cast<const char*>(es), sizeof(ext3_super_block));
		update_backups(sb, primary->b_blocknr, primary->b_addr, sb->s_blocksize);
	}
	iput(resize_inode);
	return err;
}
