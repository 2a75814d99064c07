// ext3 inode numbers: the placement of new inodes in block groups (top
// directories spread, other directories near their parent, files in their
// directory's group), claiming and releasing numbers in the inode bitmaps,
// and the orphan chain of unlinked-but-open or half-truncated inodes that
// the next mount finishes after a crash.
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/sched.h>
#include <zuvex/stat.h>
#include <zuvex/bug.h>
#include "ext3.h"

namespace {

// Picks a block group for a new inode, claims a bit in an inode bitmap, and adjusts the descriptor
// and mount-wide counters under a journal handle. ext3_new_inode takes a starting group from one
// of the find_group helpers and searches onward from it; ext3_free_inode reverses the claim.
// Bitmap and descriptor buffers get journal write access before they change and are marked dirty
// afterwards. The orphan chain exists twice, on disk from s_last_orphan through each i_dtime and
// in memory on s_orphan; additions and removals hold lock_super so both keep the same order.
bool bitmap_test(unsigned nr, const char* map) { return test_bit(nr, reinterpret_cast<const unsigned long*>(map)); }

// Old allocator: the group with the most free blocks among those with at
// least the average of free inodes.
int find_group_dir(superblock* sb)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	const u32 ngroups = sbi->s_groups_count;
	const u64 avefreei = ext3_free_inodes_count(sbi) / ngroups;
	int group = -1;
	ext3_group_desc* best = nullptr;
	for (u32 g = 0; g < ngroups; g++) {
		ext3_group_desc* desc = ext3_get_group_desc(sb, g, nullptr);
		if (!desc || !desc->bg_free_inodes_count)
			continue;
		// The average rounds down: 5 free inodes over 8 groups give 0, and then this test rejects
		// nothing. The zero check above is what still keeps full groups out.
		if (desc->bg_free_inodes_count < avefreei)
			continue;
		if (!best || desc->bg_free_blocks_count > best->bg_free_blocks_count) {
			group = static_cast<int>(g);
			best = desc;
		}
	}
	return group;
}

// Orlov: top-level directories spread over the volume, others stay near
// their parent while its group is not crowded.
int find_group_orlov(superblock* sb, inode* parent)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	const u32 parent_group = EXT3_I(parent)->i_block_group;
	const u32 ngroups = sbi->s_groups_count;
	const u32 ipg = sbi->s_inodes_per_group;
	const u64 freei = ext3_free_inodes_count(sbi);
	u64 avefreei = freei / ngroups;
	const u64 freeb = ext3_free_blocks_count(sbi);
	const u64 avefreeb = freeb / ngroups;
	const u64 ndirs = ext3_dirs_count(sbi);
	u32 group = parent_group;
	// A directory made in the root, or under a parent flagged EXT3_TOPDIR_FL, goes to the group
	// with the fewest directories among those with at least average free inodes and blocks. The
	// random start decides which group wins a tie, because a later group must have strictly fewer.
	if (parent == sb->s_root->d_inode || (EXT3_I(parent)->i_flags & EXT3_TOPDIR_FL)) {
		u32 r;
		get_random_bytes(&r, sizeof(r));
		const u32 start = r % ngroups;
		u32 best_ndir = ipg;
		int best = -1;
		for (u32 i = 0; i < ngroups; i++) {
			const u32 g = (start + i) % ngroups;
			ext3_group_desc* desc = ext3_get_group_desc(sb, g, nullptr);
			if (!desc || !desc->bg_free_inodes_count)
				continue;
			if (desc->bg_used_dirs_count >= best_ndir)
				continue;
			if (desc->bg_free_inodes_count < avefreei)
				continue;
			if (desc->bg_free_blocks_count < avefreeb)
				continue;
			best = static_cast<int>(g);
			best_ndir = desc->bg_used_dirs_count;
		}
		if (best >= 0)
			return best;
		// No group met every condition, so the fallback scan below begins at the random group
		// instead of the parent's.
		group = start;
	} else {
		// With 100 directories in 10 groups of 8192 inodes, a group is taken while it has fewer
		// than 10 + 512 = 522 directories.
		const u64 max_dirs = ndirs / ngroups + ipg / 16;
		// Signed, because the allowance can exceed the average: 2000 - 8192 / 4 = -48, which any
		// group with a free inode passes. Unsigned arithmetic would wrap to a huge minimum and
		// reject them all.
		const s64 min_inodes = static_cast<s64>(avefreei) - ipg / 4;
		const s64 min_blocks = static_cast<s64>(avefreeb) - sbi->s_blocks_per_group / 4;
		for (u32 i = 0; i < ngroups; i++) {
			const u32 g = (parent_group + i) % ngroups;
			ext3_group_desc* desc = ext3_get_group_desc(sb, g, nullptr);
			if (!desc || !desc->bg_free_inodes_count)
				continue;
			if (desc->bg_used_dirs_count >= max_dirs)
				continue;
			if (desc->bg_free_inodes_count < min_inodes)
				continue;
			if (desc->bg_free_blocks_count < min_blocks)
				continue;
			return static_cast<int>(g);
		}
	}
	// Runs at most twice. The first pass wants an average share of free inodes; the second, with
	// the average set to 0, takes the first group that has one at all.
	for (;;) {
		for (u32 i = 0; i < ngroups; i++) {
			const u32 g = (group + i) % ngroups;
			ext3_group_desc* desc = ext3_get_group_desc(sb, g, nullptr);
			if (!desc || !desc->bg_free_inodes_count)
				continue;
			if (desc->bg_free_inodes_count >= avefreei)
				return static_cast<int>(g);
		}
		// The counters are approximate on tiny volumes.
		if (!avefreei)
			return -1;
		avefreei = 0;
	}
}

int find_group_other(superblock* sb, inode* parent)
{
	const u32 parent_group = EXT3_I(parent)->i_block_group;
	const u32 ngroups = EXT3_SB(sb)->s_groups_count;
	ext3_group_desc* desc = ext3_get_group_desc(sb, parent_group, nullptr);
	if (desc && desc->bg_free_inodes_count && desc->bg_free_blocks_count)
		return static_cast<int>(parent_group);
	// Files of one directory together, of another directory elsewhere.
	u32 group = static_cast<u32>((parent_group + parent->i_ino) % ngroups);
	// Steps double, so the probes spread out quickly. With 8 groups, parent group 3 and directory
	// inode 25, the start is 28 % 8 = 4 and the groups tried are 5, 7 and 3. One subtraction is
	// enough to wrap, since both group and i are below ngroups.
	for (u32 i = 1; i < ngroups; i <<= 1) {
		group += i;
		if (group >= ngroups)
			group -= ngroups;
		desc = ext3_get_group_desc(sb, group, nullptr);
		if (desc && desc->bg_free_inodes_count && desc->bg_free_blocks_count)
			return static_cast<int>(group);
	}
	// Last resort: visits each group once, from the one after the parent round to the parent
	// itself, and settles for a free inode even where no block is free.
	group = parent_group;
	for (u32 i = 0; i < ngroups; i++) {
		if (++group >= ngroups)
			group = 0;
		desc = ext3_get_group_desc(sb, group, nullptr);
		if (desc && desc->bg_free_inodes_count)
			return static_cast<int>(group);
	}
	return -1;
}


} // namespace

// The caller owns the returned buffer and must release it, as the callers here do with brelse or
// bh_ref::adopt. Null means a missing descriptor or a failed read; just the failed read is
// reported here.
buffer_head* read_inode_bitmap(superblock* sb, u32 group)
{
	ext3_group_desc* desc = ext3_get_group_desc(sb, group, nullptr);
	if (!desc)
		return nullptr;
	buffer_head* bh = __bread(sb->s_bdev, desc->bg_inode_bitmap, sb->s_blocksize);
	if (!bh)
		ext3_fs_error(sb, "read_inode_bitmap", "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %u",
			static_cast<unsigned long>(group), desc->bg_inode_bitmap);
	return bh;
}

void ext3_free_inode(journal_handle* handle, inode* ino)
{
	superblock* sb = ino->i_sb;
	if (const int count = unguarded_read(ino->i_refcount); count > 1) {
		printk("ext3_free_inode: inode has count=%d\n", count);
		return;
	}
	if (ino->i_nlink) {
		printk("ext3_free_inode: inode has nlink=%d\n", ino->i_nlink);
		return;
	}
	if (!sb) {
		printk("ext3_free_inode: inode on nonexistent device\n");
		return;
	}
	ext3_mount_info* sbi = EXT3_SB(sb);
	// The number and type are saved first because they are needed after clear_inode. That call in
	// turn comes before the bit is cleared: from then on ext3_new_inode may hand the same number
	// out again.
	const unsigned long nr = ino->i_ino;
	const bool is_directory = S_ISDIR(ino->i_mode);
	clear_inode(ino);
	ext3_super_block* es = sbi->s_es;
	if (nr < sbi->s_first_ino || nr > es->s_inodes_count) {
		ext3_fs_error(sb, "ext3_free_inode", "reserved or nonexistent inode %lu", nr);
		return;
	}
	// Inode numbers start at 1 and bits at 0. With 8192 inodes per group, inode 8193 is group 1,
	// bit 0.
	const u32 group = static_cast<u32>((nr - 1) / sbi->s_inodes_per_group);
	const u32 bit = static_cast<u32>((nr - 1) % sbi->s_inodes_per_group);
	bh_ref bitmap_bh = bh_ref::adopt(read_inode_bitmap(sb, group));
	if (!bitmap_bh)
		return;
	int fatal = __ext3_journal_get_write_access("ext3_free_inode", handle, bitmap_bh.get());
	if (fatal) {
		ext3_std_error_report(sb, "ext3_free_inode", fatal);
		return;
	}
	// The old bit value exposes a double free. In that case the counters stay as they are, so one
	// inode is not counted as free twice.
	if (!test_and_clear_bit(bit, reinterpret_cast<unsigned long*>(bitmap_bh->b_addr))) {
		ext3_fs_error(sb, "ext3_free_inode", "bit already cleared for inode %lu", nr);
	} else {
		buffer_head* bh2;
		ext3_group_desc* gdp = ext3_get_group_desc(sb, group, &bh2);
		if (gdp) {
			fatal = __ext3_journal_get_write_access("ext3_free_inode", handle, bh2);
			if (fatal) {
				ext3_std_error_report(sb, "ext3_free_inode", fatal);
				return;
			}
			{
				// Frees and allocations in one group preempt each other too.
				preempt_guard pg;
				gdp->bg_free_inodes_count++;
				if (is_directory)
					gdp->bg_used_dirs_count--;
				sbi->s_freeinodes_counter++;
				if (is_directory)
					sbi->s_dirs_counter--;
			}
			fatal = __ext3_journal_dirty_metadata("ext3_free_inode", handle, bh2);
		}
	}
	// The first error is the one reported; a later result does not replace it.
	const int err = __ext3_journal_dirty_metadata("ext3_free_inode", handle, bitmap_bh.get());
	if (!fatal)
		fatal = err;
	sb->s_dirty_flag = 1;
	if (fatal)
		ext3_std_error_report(sb, "ext3_free_inode", fatal);
}

// Returns a referenced, unlocked inode whose record has been passed to the journal, or an ERR_PTR.
// The caller still has to add the directory entry.
inode* ext3_new_inode(journal_handle* handle, inode* dir, int mode)
{
	// A directory with no links has been removed, so nothing new may be created in it.
	if (!dir || !dir->i_nlink)
		return ERR_PTR<inode>(-EPERM);
	superblock* sb = dir->i_sb;
	inode* ino = new_inode(sb);
	if (!ino)
		return ERR_PTR<inode>(-ENOMEM);
	ext3_inode_mem* ei = EXT3_I(ino);
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	int group;
	if (S_ISDIR(mode))
		group = ext3_test_opt(sb, EXT3_MOUNT_OLDALLOC) ? find_group_dir(sb) : find_group_orlov(sb, dir);
	else
		group = find_group_other(sb, dir);
	int err = -ENOSPC;
	unsigned long nr = 0;
	buffer_head* bitmap_bh = nullptr;
	buffer_head* bh2 = nullptr;
	ext3_group_desc* gdp = nullptr;
	// A full volume is an ordinary outcome, so it skips the error report that the fail label
	// makes.
	if (group == -1)
		goto out;
	// The helper's choice is just a starting point, as other tasks may use up that group
	// meanwhile. Each group is tried at most once, wrapping after the last.
	for (u32 i = 0; i < sbi->s_groups_count; i++) {
		err = -EIO;
		gdp = ext3_get_group_desc(sb, static_cast<u32>(group), &bh2);
		if (!gdp)
			goto fail;
		brelse(bitmap_bh);
		bitmap_bh = read_inode_bitmap(sb, static_cast<u32>(group));
		if (!bitmap_bh)
			goto fail;
		unsigned long bit = 0;
		for (;;) {
			bit = find_next_zero_bit(reinterpret_cast<unsigned long*>(bitmap_bh->b_addr), sbi->s_inodes_per_group,
				bit);
			if (bit >= sbi->s_inodes_per_group)
				break;
			err = __ext3_journal_get_write_access("ext3_new_inode", handle, bitmap_bh);
			if (err)
				goto fail;
			// Another task can take the bit between the search and this point. The atomic test
			// settles who owns it; the loser gives back its journal access and searches on from
			// the next bit.
			if (!test_and_set_bit(static_cast<unsigned>(bit), reinterpret_cast<unsigned long*>(bitmap_bh->b_addr))) {
				err = __ext3_journal_dirty_metadata("ext3_new_inode", handle, bitmap_bh);
				if (err)
					goto fail;
				// Inverse of the split in ext3_free_inode: group 2, bit 5 with 8192 inodes per
				// group is 2 * 8192 + 5 + 1 = 16390.
				nr = static_cast<unsigned long>(group) * sbi->s_inodes_per_group + bit + 1;
				goto got;
			}
			ext3_journal_release_buffer(handle, bitmap_bh);
			if (++bit >= sbi->s_inodes_per_group)
				break;
		}
		if (++group == static_cast<int>(sbi->s_groups_count))
			group = 0;
	}
	// Replaces what the last pass left in err, which may be -EIO or 0.
	err = -ENOSPC;
	goto out;

got:
	if (nr < sbi->s_first_ino || nr > es->s_inodes_count) {
		ext3_fs_error(sb, "ext3_new_inode", "reserved inode or inode > inodes count - block_group = %d, inode=%lu",
			group, nr);
		err = -EIO;
		goto fail;
	}
	err = __ext3_journal_get_write_access("ext3_new_inode", handle, bh2);
	if (err)
		goto fail;
	{
		preempt_guard pg;
		gdp->bg_free_inodes_count--;
		if (S_ISDIR(mode))
			gdp->bg_used_dirs_count++;
	}
	err = __ext3_journal_dirty_metadata("ext3_new_inode", handle, bh2);
	if (err)
		goto fail;
	{
		preempt_guard pg;
		sbi->s_freeinodes_counter--;
		if (S_ISDIR(mode))
			sbi->s_dirs_counter++;
	}
	sb->s_dirty_flag = 1;

	ino->i_uid = current_fsuid();
	if (ext3_test_opt(sb, EXT3_MOUNT_GRPID)) {
		ino->i_gid = dir->i_gid;
	} else if (dir->i_mode & S_ISGID) {
		// A setgid directory passes on its group, and a new subdirectory also gets the bit, so the
		// rule carries on down the tree.
		ino->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		ino->i_gid = current_fsgid();
	}
	ino->i_mode = static_cast<unsigned>(mode);
	ino->i_ino = nr;
	ino->i_blocks = 0;
	ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
	for (u32& w : ei->i_data)
		w = 0;
	ei->i_dir_start_lookup = 0;
	ei->i_disksize = 0;
	// Flags come from the parent through a mask that depends on the type. Directories keep the
	// widest set, regular files lose bit 0x00010000 as well, and other types keep at most the two
	// bits in 0xC0.
	ei->i_flags = EXT3_I(dir)->i_flags & 0x0001C6FFu;
	if (S_ISREG(mode))
		ei->i_flags &= 0x0000C6FFu;
	else if (!S_ISDIR(mode))
		ei->i_flags &= 0x000000C0u;
	ei->i_file_acl = 0;
	ei->i_dir_acl = 0;
	ei->i_dtime = 0;
	ei->i_block_alloc_info = nullptr;
	// Later placements read this as the parent group when the new inode is itself a directory.
	ei->i_block_group = static_cast<u32>(group);
	ext3_inode_flags_to_generic(ino);
	if (inode_needs_sync(ino))
		ext3_handle_sync(handle);
	// A number already cached means the bitmap lied: refuse it.  Until
	// its record is set up, lookups of the number wait for it.
	if (insert_inode_locked(ino) < 0) {
		err = -EINVAL;
		goto fail_drop;
	}
	ino->i_generation = sbi->s_next_generation++;
	ei->i_state = EXT3_STATE_NEW;
	// Only records larger than the original inode size have room for extra fields.
	ei->i_extra_isize = sbi->s_inode_size > EXT3_GOOD_OLD_INODE_SIZE ? 4 : 0;
	err = ext3_inode_buffer_dirty(handle, ino);
	if (err) {
		ext3_std_error_report(sb, "ext3_new_inode", err);
		goto fail_drop;
	}
	brelse(bitmap_bh);
	unlock_new_inode(ino);
	return ino;

fail:
	ext3_std_error_report(sb, "ext3_new_inode", err);
out:
	iput(ino);
	brelse(bitmap_bh);
	return ERR_PTR<inode>(err);

fail_drop:
	// The number was claimed: the inode's deletion gives it back.
	ino->i_nlink = 0;
	// Both late failures arrive here, from the insertion and from the record write. An inode still
	// marked ISTATE_NEW has to be unlocked so that lookups waiting on it can go on.
	if (unguarded_read(ino->i_state) & ISTATE_NEW)    // ours alone to clear
		unlock_new_inode(ino);
	iput(ino);
	brelse(bitmap_bh);
	return ERR_PTR<inode>(err);
}

// Checks one link of the on-disk orphan chain before it is followed. On success the caller gets a
// referenced inode; a number out of range, free in the bitmap, unloadable or with a bad next link
// gives an ERR_PTR.
inode* ext3_orphan_get(superblock* sb, unsigned long nr)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	const unsigned long max_ino = sbi->s_es->s_inodes_count;
	if (nr > max_ino) {
		ext3_fs_warning(sb, "ext3_orphan_get", "bad orphan ino %lu!  e2fsck was run?", nr);
		return ERR_PTR<inode>(-EIO);
	}
	const u32 group = static_cast<u32>((nr - 1) / sbi->s_inodes_per_group);
	const u32 bit = static_cast<u32>((nr - 1) % sbi->s_inodes_per_group);
	bh_ref bitmap_bh = bh_ref::adopt(read_inode_bitmap(sb, group));
	if (!bitmap_bh) {
		ext3_fs_warning(sb, "ext3_orphan_get", "inode bitmap error for orphan %lu", nr);
		return ERR_PTR<inode>(-EIO);
	}
	const bool set = bitmap_test(bit, bitmap_bh->b_addr);
	inode* ino = nullptr;
	int err = -EIO;
	if (set) {
		ino = ext3_inode_load(sb, nr);
		if (IS_ERR(ino)) {
			err = PTR_ERR(ino);
			// Cleared so that the diagnostics below do not dereference an error pointer.
			ino = nullptr;
		} else if ((ino->i_nlink && !ext3_truncatable(ino)) || EXT3_I(ino)->i_dtime > max_ino) {
			// An entry whose truncate would not take it off the chain.
		} else {
			return ino;
		}
	}
	ext3_fs_warning(sb, "ext3_orphan_get", "bad orphan inode %lu!  e2fsck was run?", nr);
	printk("<5>ext3_test_bit(bit=%d, block=%llu) = %d\n", bit, static_cast<unsigned long long>(bitmap_bh->b_blocknr),
		set ? 1 : 0);
	printk("<5>inode=%p\n", static_cast<void*>(ino));
	if (ino) {
		printk("<5>is_bad_inode(inode)=%d\n", is_bad_inode(ino) ? 1 : 0);
		printk("<5>NEXT_ORPHAN(inode)=%u\n", EXT3_I(ino)->i_dtime);
		printk("<5>max_ino=%lu\n", max_ino);
		printk("<5>i_nlink=%u\n", ino->i_nlink);
		// Its blocks are not freed when it is released.
		if (!ino->i_nlink)
			ino->i_blocks = 0;
		iput(ino);
	}
	return ERR_PTR<inode>(err);
}

int ext3_orphan_add(journal_handle* handle, inode* ino)
{
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_inode_mem* ei = EXT3_I(ino);
	lock_super(sb);
	int err = 0;
	// Already on the chain, so a repeated call succeeds without linking the inode twice.
	if (!list_empty(&ei->i_orphan)) {
		unlock_super(sb);
		return 0;
	}
	BUG_ON(!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode) && !S_ISLNK(ino->i_mode) && ino->i_nlink);
	ext3_iloc iloc{};
	// Write access to both the superblock and the inode record is obtained before either changes,
	// so a refusal leaves the chain untouched.
	err = __ext3_journal_get_write_access("ext3_orphan_add", handle, sbi->s_sbh);
	if (!err)
		err = ext3_reserve_inode_write(handle, ino, &iloc);
	if (!err) {
		// Pushes the inode at the head, with i_dtime as the next link. If s_last_orphan is 12 and
		// inode 20 is added, 20 points to 12 and s_last_orphan becomes 20.
		ei->i_dtime = sbi->s_es->s_last_orphan;
		sbi->s_es->s_last_orphan = static_cast<u32>(ino->i_ino);
		err = __ext3_journal_dirty_metadata("ext3_orphan_add", handle, sbi->s_sbh);
		const int rc = ext3_do_update_inode(handle, ino, &iloc);
		if (!err)
			err = rc;
		// Only a chain entry on disk goes on the list: the list is what
		// the next removal edits on disk.
		if (!err)
			list_add(&ei->i_orphan, &sbi->s_orphan);
	}
	unlock_super(sb);
	if (err)
		ext3_std_error_report(sb, "ext3_orphan_add", err);
	return err;
}

int ext3_orphan_del(journal_handle* handle, inode* ino)
{
	superblock* sb = ino->i_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_inode_mem* ei = EXT3_I(ino);
	lock_super(sb);
	if (list_empty(&ei->i_orphan)) {
		unlock_super(sb);
		return 0;
	}
	const u32 ino_next = ei->i_dtime;
	// Must be read before list_del_init resets the links. Both chains grow at the head, so the
	// list predecessor is also the on-disk one.
	list_head* prev = ei->i_orphan.prev;
	list_del_init(&ei->i_orphan);
	int err = 0;
	// Without a handle nothing can be journaled, so the inode leaves just the in-memory list.
	if (handle) {
		ext3_iloc iloc{};
		err = ext3_reserve_inode_write(handle, ino, &iloc);
		if (!err) {
			// The list head as predecessor means this inode is first on disk, and the superblock
			// must point past it.
			if (prev == &sbi->s_orphan) {
				err = __ext3_journal_get_write_access("ext3_orphan_del", handle, sbi->s_sbh);
				if (!err) {
					sbi->s_es->s_last_orphan = ino_next;
					err = __ext3_journal_dirty_metadata("ext3_orphan_del", handle, sbi->s_sbh);
				}
			} else {
				// Otherwise the preceding inode holds the link. In the chain 20, 15, 12, removing
				// 15 sets the i_dtime of 20 to 12.
				ext3_inode_mem* pei = container_of(prev, &ext3_inode_mem::i_orphan);
				ext3_iloc iloc2{};
				err = ext3_reserve_inode_write(handle, &pei->vfs_inode, &iloc2);
				if (!err) {
					pei->i_dtime = ino_next;
					err = ext3_do_update_inode(handle, &pei->vfs_inode, &iloc2);
				}
			}
			if (!err) {
				// The field stops being a link once the predecessor has been rewritten.
				ei->i_dtime = 0;
				err = ext3_do_update_inode(handle, ino, &iloc);
			} else {
				// ext3_do_update_inode is not reached on this path, so the buffer obtained with
				// the reservation is released here.
				brelse(iloc.bh);
			}
		}
	}
	unlock_super(sb);
	if (err)
		ext3_std_error_report(sb, "ext3_orphan_del", err);
	return err;
}
