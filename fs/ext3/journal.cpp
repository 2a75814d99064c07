// ext3 and its journal: opening the journal inode, loading (with replay)
// at mount, the end of recovery, journal errors recorded on disk, and the
// direct superblock write used where no handle runs.
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/stat.h>
#include <zuvex/timekeeping.h>
#include "ext3.h"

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

jbd_journal* ext3_journal_inode_open(superblock* sb, u32 journal_inum)
{
	inode* journal_inode = ext3_inode_load(sb, journal_inum);
	if (IS_ERR(journal_inode)) {
		printk("<3>EXT3-fs: no journal found.\n");
		return nullptr;
	}
	if (!journal_inode->i_nlink) {
		make_bad_inode(journal_inode);
		iput(journal_inode);
		printk("<3>EXT3-fs: journal inode is deleted.\n");
		return nullptr;
	}
	if (!S_ISREG(journal_inode->i_mode)) {
		printk("<3>EXT3-fs: invalid journal inode.\n");
		iput(journal_inode);
		return nullptr;
	}
	jbd_journal* journal = journal_init_inode(journal_inode);
	if (!journal) {
		printk("<3>EXT3-fs: Could not load journal inode\n");
		iput(journal_inode);
		return nullptr;
	}
	journal->j_private = sb;
	ext3_journal_params_set(sb, journal);
	return journal;
}

void ext3_journal_params_set(superblock* sb, jbd_journal* journal)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	if (sbi->s_commit_interval)
		journal->j_commit_interval = static_cast<int>(sbi->s_commit_interval);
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
	ext3_super_write(sb, es, 1);
	(void)journal_clear_err(journal);
}

int ext3_journal_load(superblock* sb, ext3_super_block* es)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	const u32 journal_inum = es->s_journal_inum;
	if (es->s_journal_dev && journal_inum) {
		printk("<3>EXT3-fs: filesystem has both journal and inode journals!\n");
		return -EINVAL;
	}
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
	if (!journal_inum) {
		// Journals on another device are not opened by this build.
		printk("<3>EXT3-fs: external journal devices are not supported\n");
		return -EINVAL;
	}
	jbd_journal* journal = ext3_journal_inode_open(sb, journal_inum);
	if (!journal)
		return -EINVAL;
	int err = 0;
	if (!(es->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER))
		err = journal_wipe(journal, !really_read_only);
	if (!err)
		err = journal_load(journal);
	if (err) {
		printk("<3>EXT3-fs: error loading journal.\n");
		(void)journal_destroy(journal);
		return err;
	}
	sbi->s_journal = journal;
	ext3_clear_journal_err(sb, es);
	return 0;
}

void ext3_recovery_mark_complete(superblock* sb, ext3_super_block* es)
{
	jbd_journal* journal = EXT3_SB(sb)->s_journal;
	journal_lock_updates(journal);
	if (journal_flush(journal) == 0) {
		lock_super(sb);
		if ((es->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & MF_RDONLY)) {
			es->s_feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
			sb->s_dirty_flag = 0;
			ext3_super_write(sb, es, 1);
		}
		unlock_super(sb);
	}
	journal_unlock_updates(journal);
}

void ext3_update_dynamic_rev(superblock* sb)
{
	ext3_super_block* es = EXT3_SB(sb)->s_es;
	if (es->s_rev_level > EXT3_GOOD_OLD_REV)
		return;
	ext3_fs_warning(sb, "ext3_update_dynamic_rev",
		"updating to rev %d because of new feature flag, running e2fsck is recommended", EXT3_DYNAMIC_REV);
	es->s_first_ino = EXT3_GOOD_OLD_FIRST_INO;
	es->s_inode_size = EXT3_GOOD_OLD_INODE_SIZE;
	es->s_rev_level = EXT3_DYNAMIC_REV;
}
