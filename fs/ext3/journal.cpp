// ext3 and its journal: opening the journal inode, loading (with replay)
// at mount, the end of recovery, journal errors recorded on disk, and the
// direct superblock write used where no handle runs.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/buffer_head.h>
#include <zuvex/cdev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/root_dev.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include "ext3.h"

// Opens, loads and creates a volume's journal and keeps the on-disk superblock in step with its
// state. At mount, ext3_journal_load picks the inode or the device opener, loads the journal, and
// only then stores it in the mount info, where the error and recovery steps look for it.
// Superblock changes are made in the es buffer and reach disk through ext3_super_write, which
// refreshes the free counts, does nothing without s_sbh, and waits for the write only when sync is
// set; a write error is not reported.
void ext3_super_write(superblock* sb, ext3_super_block* es, int sync)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	if (!sbi->s_sbh)
		return;
	es->s_wtime = static_cast<u32>(get_seconds());
	es->s_free_blocks_count = static_cast<u32>(ext3_sum_free_blocks(sb));
	es->s_free_inodes_count = static_cast<u32>(ext3_sum_free_inodes(sb));
	mark_buffer_dirty(sbi->s_sbh);
	if (sync)
		(void)sync_dirty_buffer(sbi->s_sbh);
}

// Returns null on every failure, which callers turn into -EINVAL. Until consumed() is called, held
// drops the inode on each early return; after it, destroying the journal is what lets the inode
// go.
jbd_journal* ext3_journal_inode_open(superblock* sb, u32 journal_inum)
{
	inode* journal_inode = ext3_inode_load(sb, journal_inum);
	if (IS_ERR(journal_inode)) {
		printk("<3>EXT3-fs: no journal found.\n");
		return nullptr;
	}
	inode_ref held = inode_ref::adopt(journal_inode);
	if (!journal_inode->i_nlink) {
		// Marked bad before held drops it: the last put of an inode with no links would otherwise
		// treat it as a deleted file to be freed.
		make_bad_inode(journal_inode);
		printk("<3>EXT3-fs: journal inode is deleted.\n");
		return nullptr;
	}
	if (!S_ISREG(journal_inode->i_mode)) {
		printk("<3>EXT3-fs: invalid journal inode.\n");
		return nullptr;
	}
	jbd_journal* journal = journal_init_inode(journal_inode);
	if (!journal) {
		printk("<3>EXT3-fs: Could not load journal inode\n");
		return nullptr;
	}
	held.consumed(); // the journal holds the inode now
	journal->j_private = sb;
	ext3_journal_params_set(sb, journal);
	return journal;
}

namespace {

constexpr unsigned JOURNAL_DEV_MODE = BLK_MODE_READ | BLK_MODE_WRITE;

// Only for a device that was both opened and claimed. Where bd_claim itself failed, blkdev_put is
// called alone, as there is no claim to give back.
void journal_bdev_close(bdev* bd)
{
	bd_release(bd);
	(void)blkdev_put(bd, JOURNAL_DEV_MODE);
}

} // namespace

jbd_journal* ext3_journal_dev_open(superblock* sb, u32 devt)
{
	bdev* bd = open_by_devnum(devt, JOURNAL_DEV_MODE);
	if (IS_ERR(bd)) {
		char name[BDEVNAME_SIZE];
		printk("<3>EXT3: failed to open journal device %s: %ld\n", __bdevname(devt, name), PTR_ERR(bd));
		return nullptr;
	}
	if (bd_claim(bd, sb)) {
		printk("<3>EXT3: failed to claim external journal device.\n");
		(void)blkdev_put(bd, JOURNAL_DEV_MODE);
		return nullptr;
	}
	const int blocksize = static_cast<int>(sb->s_blocksize);
	if (blocksize < bdev_hardsect_size(bd)) {
		printk("<3>EXT3-fs: blocksize too small for journal device.\n");
		journal_bdev_close(bd);
		return nullptr;
	}
	// The superblock sits 1024 bytes into the device, whatever the block size. With 1024-byte
	// blocks that is block 1, offset 0; with 4096-byte blocks it is block 0, offset 1024. The
	// journal follows in the next block, so it starts at 2 or 1.
	const u32 sb_block = EXT3_MIN_BLOCK_SIZE / blocksize;
	const unsigned offset = EXT3_MIN_BLOCK_SIZE % blocksize;
	buffer_head* bh = nullptr;
	// A failed set_blocksize leaves bh null, so it ends in the same error branch as a failed read.
	if (set_blocksize(bd, blocksize) == 0)
		bh = __bread(bd, sb_block, static_cast<unsigned>(blocksize));
	if (!bh) {
		printk("<3>EXT3-fs: couldn't read superblock of external journal\n");
		journal_bdev_close(bd);
		return nullptr;
	}
	const auto* jes = reinterpret_cast<const ext3_super_block*>(static_cast<char*>(bh->b_addr) + offset);
	if (jes->s_magic != EXT3_SUPER_MAGIC || !(jes->s_feature_incompat & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV)) {
		printk("<3>EXT3-fs: external journal has bad superblock\n");
		brelse(bh);
		journal_bdev_close(bd);
		return nullptr;
	}
	// The volume names the journal it was made with; another device's
	// journal would replay foreign blocks over this volume.
	if (memcmp(EXT3_SB(sb)->s_es->s_journal_uuid, jes->s_uuid, sizeof(jes->s_uuid))) {
		printk("<3>EXT3-fs: journal UUID does not match\n");
		brelse(bh);
		journal_bdev_close(bd);
		return nullptr;
	}
	// Copied out first, because jes points into bh and must not be used after brelse.
	const u32 len = jes->s_blocks_count;
	brelse(bh);
	jbd_journal* journal = journal_init_dev(bd, sb->s_bdev, sb_block + 1, len, blocksize);
	if (!journal) {
		printk("<3>EXT3-fs: failed to create device journal\n");
		journal_bdev_close(bd);
		return nullptr;
	}
	journal->j_private = sb;
	buffer_head* jsb = journal->j_sb_buffer;
	// ll_rw_block only submits the read, and its outcome shows solely in the uptodate bit once the
	// wait is over. From here on, failures destroy the journal before closing the device it lies
	// on.
	ll_rw_block(READ, 1, &jsb);
	wait_on_buffer(jsb);
	if (!buffer_uptodate(jsb)) {
		printk("<3>EXT3-fs: I/O error on journal device\n");
		(void)journal_destroy(journal);
		journal_bdev_close(bd);
		return nullptr;
	}
	// Journal fields are big-endian, unlike those of the ext3 superblock. Unconverted, a count of
	// 1 would read as 16777216 on a little-endian machine and be refused.
	const u32 users = jbd_be32(journal->j_superblock->s_nr_users);
	if (users != 1) {
		printk("<3>EXT3-fs: External journal has more than one user (unsupported) - %d\n", static_cast<int>(users));
		(void)journal_destroy(journal);
		journal_bdev_close(bd);
		return nullptr;
	}
	// Set only on success. From now on ext3_journal_bdev_release closes the device, which is how
	// the load's later failures give it back.
	EXT3_SB(sb)->s_journal_bdev = bd;
	ext3_journal_params_set(sb, journal);
	return journal;
}

// Without an external journal this returns -ENODEV, which the load's failure path ignores. The
// field is cleared before the close, so a second call finds nothing to close.
int ext3_journal_bdev_release(ext3_mount_info* sbi)
{
	bdev* bd = sbi->s_journal_bdev;
	if (!bd)
		return -ENODEV;
	sbi->s_journal_bdev = nullptr;
	journal_bdev_close(bd);
	return 0;
}

int ext3_journal_create(superblock* sb, ext3_super_block* es, u32 journal_inum)
{
	if (sb->s_flags & MF_RDONLY) {
		printk("<3>EXT3-fs: readonly filesystem when trying to create journal.\n");
		return -EROFS;
	}
	jbd_journal* journal = ext3_journal_inode_open(sb, journal_inum);
	if (!journal)
		return -EINVAL;
	printk("<6>EXT3-fs: creating new journal on inode %u\n", journal_inum);
	if (int err = journal_create(journal)) {
		printk("<3>EXT3-fs: error creating journal.\n");
		(void)journal_destroy(journal);
		return err;
	}
	EXT3_SB(sb)->s_journal = journal;
	// Raised before the feature bits are set, since feature fields have meaning only from the
	// dynamic revision on.
	ext3_update_dynamic_rev(sb);
	es->s_feature_incompat |= EXT3_FEATURE_INCOMPAT_RECOVER;
	es->s_feature_compat |= EXT3_FEATURE_COMPAT_HAS_JOURNAL;
	es->s_journal_inum = journal_inum;
	sb->s_dirty_flag = 1;
	ext3_super_write(sb, es, 1);
	return 0;
}

void ext3_journal_params_set(superblock* sb, jbd_journal* journal)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	// Zero means no interval was chosen and leaves the journal's own default in place.
	if (sbi->s_commit_interval)
		journal->j_commit_interval = static_cast<int>(sbi->s_commit_interval);
	// The flag updates are read-modify-write, so they need the lock to keep other bits from being
	// lost. Both options are also cleared when off, so calling this again after an option change
	// works.
	spin_guard g(&journal->j_state_lock);
	if (ext3_test_opt(sb, EXT3_MOUNT_BARRIER))
		journal->j_flags |= JBD_BARRIER;
	else
		journal->j_flags &= ~JBD_BARRIER;
	if (ext3_test_opt(sb, EXT3_MOUNT_DATA_ERR_ABORT))
		journal->j_flags |= JBD_ABORT_ON_SYNCDATA_ERR;
	else
		journal->j_flags &= ~JBD_ABORT_ON_SYNCDATA_ERR;
}

void ext3_clear_journal_err(superblock* sb, ext3_super_block* es)
{
	jbd_journal* journal = EXT3_SB(sb)->s_journal;
	const int j_errno = journal_errno(journal);
	if (!j_errno)
		return;
	char nbuf[16];
	ext3_fs_warning(sb, "ext3_clear_journal_err", "Filesystem error recorded from previous mount: %s",
		ext3_error_text(sb, j_errno, nbuf));
	ext3_fs_warning(sb, "ext3_clear_journal_err", "Marking fs in need of filesystem check.");
	EXT3_SB(sb)->s_mount_state |= EXT3_ERROR_FS;
	es->s_state |= EXT3_ERROR_FS;
	// Written synchronously before the journal's record is cleared: a crash in between leaves the
	// error noted in both places, not in neither.
	ext3_super_write(sb, es, 1);
	(void)journal_clear_err(journal);
}

int ext3_journal_load(superblock* sb, ext3_super_block* es, u32 journal_devnum)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	const u32 journal_inum = es->s_journal_inum;
	// A journal_devnum of 0 means no override, and one equal to the stored number changes nothing.
	// Both numbers are in encoded form; only journal_dev is decoded.
	const bool dev_changed = journal_devnum && journal_devnum != es->s_journal_dev;
	const u32 journal_dev = new_decode_dev(dev_changed ? journal_devnum : es->s_journal_dev);
	// Replay writes: a read-only mount gets write access for it, unless
	// the device itself cannot be written.
	const bool really_read_only = bdev_read_only(sb->s_bdev);
	if (es->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) {
		if (sb->s_flags & MF_RDONLY) {
			printk("<6>EXT3-fs: INFO: recovery required on readonly filesystem.\n");
			if (really_read_only) {
				printk("<3>EXT3-fs: write access unavailable, cannot proceed.\n");
				return -EROFS;
			}
			printk("<6>EXT3-fs: write access will be enabled during recovery.\n");
		}
	}
	if (journal_inum && journal_dev) {
		printk("<3>EXT3-fs: filesystem has both journal and inode journals!\n");
		return -EINVAL;
	}
	jbd_journal* journal = journal_inum ? ext3_journal_inode_open(sb, journal_inum)
					    : ext3_journal_dev_open(sb, journal_dev);
	if (!journal)
		return -EINVAL;
	// Everything opened here goes again on failure: the journal, then an
	// external journal's device.
	auto fail = [&](int err) {
		(void)journal_destroy(journal);
		(void)ext3_journal_bdev_release(sbi);
		return err;
	};
	if (!really_read_only && ext3_test_opt(sb, EXT3_MOUNT_UPDATE_JOURNAL)) {
		if (int err = journal_update_format(journal)) {
			printk("<3>EXT3-fs: error updating journal.\n");
			return fail(err);
		}
	}
	int err = 0;
	// Without the recover flag there is nothing to replay, so old log contents are wiped before
	// journal_load could act on them. With the flag set, the wipe is skipped, as it would discard
	// the updates to be recovered.
	if (!(es->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER))
		err = journal_wipe(journal, !really_read_only);
	if (!err)
		err = journal_load(journal);
	if (err) {
		printk("<3>EXT3-fs: error loading journal.\n");
		return fail(err);
	}
	// Must come before ext3_clear_journal_err, which takes the journal from the mount info.
	sbi->s_journal = journal;
	ext3_clear_journal_err(sb, es);
	// The new device number is stored only after its journal has loaded, so a wrong override never
	// reaches the superblock.
	if (dev_changed) {
		es->s_journal_dev = journal_devnum;
		sb->s_dirty_flag = 1;
		ext3_super_write(sb, es, 1);
	}
	return 0;
}

void ext3_recovery_mark_complete(superblock* sb, ext3_super_block* es)
{
	jbd_journal* journal = EXT3_SB(sb)->s_journal;
	journal_lock_updates(journal);
	// The flag may go only once the log is empty, and updates stay locked so that no handle
	// refills it meanwhile. If the flush fails, the flag stays and the next mount replays.
	if (journal_flush(journal) == 0) {
		lock_super(sb);
		// A writable mount keeps the flag, because a crash at any later moment can leave
		// transactions to replay.
		if ((es->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & MF_RDONLY)) {
			es->s_feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
			sb->s_dirty_flag = 0;
			ext3_super_write(sb, es, 1);
		}
		unlock_super(sb);
	}
	journal_unlock_updates(journal);
}

// Changes only the superblock in memory; the caller has to write it. An already dynamic volume
// returns early, keeping its own inode size and first inode.
void ext3_update_dynamic_rev(superblock* sb)
{
	ext3_super_block* es = EXT3_SB(sb)->s_es;
	if (es->s_rev_level > EXT3_GOOD_OLD_REV)
		return;
	ext3_fs_warning(sb, "ext3_update_dynamic_rev",
		"updating to rev %d because of new feature flag, running e2fsck is recommended", EXT3_DYNAMIC_REV);
	// The old revision implied these values, so spelling them out leaves the layout of existing
	// inodes unchanged.
	es->s_first_ino = EXT3_GOOD_OLD_FIRST_INO;
	es->s_inode_size = EXT3_GOOD_OLD_INODE_SIZE;
	es->s_rev_level = EXT3_DYNAMIC_REV;
}
