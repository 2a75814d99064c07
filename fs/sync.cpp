// Forcing dirty data out: sync for everything, fsync and fdatasync for
// one open file.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include "internal.h"

// Every writable filesystem's pages and superblock, without waiting and
// then waiting.
static void sync_everything()
{
	for (int wait = 0; wait <= 1; wait++) {
		for (superblock* sb : list_items(&superblock_list, &superblock::s_list_link)) {
			if (!sb->s_root || (sb->s_flags & MF_RDONLY))
				continue;
			for (inode* ino : list_items(&sb->s_inodes, &inode::i_sb_link)) {
				if (ino->i_mapping && ino->i_mapping->nrpages)
					(void)(wait ? filemap_fdatawait(ino->i_mapping) : filemap_fdatawrite(ino->i_mapping));
			}
			if (sb->s_dirty_flag && sb->s_ops && sb->s_ops->sb_write)
				sb->s_ops->sb_write(sb);
			if (sb->s_ops && sb->s_ops->sb_sync)
				(void)sb->s_ops->sb_sync(sb, wait);
		}
	}
}

long sys_sync()
{
	sync_everything();
	return 0;
}

int vfs_fsync(file* f, dentry* d, int datasync)
{
	inode* ino = d->d_inode;
	mapping* m = f ? f->f_mapping : ino->i_mapping;
	const file_ops* ops = f ? f->f_op : ino->i_fop;
	if (!ops || !ops->fsync)
		return -EINVAL;
	int err = m ? filemap_fdatawrite(m) : 0;
	inode* host = m && m->host ? m->host : ino;
	mutex_lock(&host->i_mutex);
	int e = ops->fsync(f, d, datasync);
	mutex_unlock(&host->i_mutex);
	if (!err)
		err = e;
	e = m ? filemap_fdatawait(m) : 0;
	if (!err)
		err = e;
	return err;
}

static long fsync_fd(unsigned fd, int datasync)
{
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	long err = vfs_fsync(f, f->f_path.dentry, datasync);
	fput(f);
	return err;
}

long sys_fsync(unsigned fd) { return fsync_fd(fd, 0); }
long sys_fdatasync(unsigned fd) { return fsync_fd(fd, 1); }
