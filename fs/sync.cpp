// Forcing dirty data out: sync for everything, fsync and fdatasync for
// one open file.
#include <zuvex/bdev.h>
#include <zuvex/fs.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/writeback.h>
#include <zuvex/kernel.h>
#include <zuvex/backing-dev.h>
#include <zuvex/syscalls.h>
#include "internal.h"

namespace {

// Every dirty superblock record.  The walks hold each superblock while its
// hook sleeps (an unmount may take it off the list meanwhile).
void write_dirty_supers()
{
	for (superblock* sb = nullptr; (sb = superblock_next_held(sb));)
		if (sb->s_root && sb->s_dirty_flag && sb->s_ops && sb->s_ops->sb_write)
			sb->s_ops->sb_write(sb);
}

// The sync hook of every writable filesystem.
void sync_all_filesystems(int wait)
{
	for (superblock* sb = nullptr; (sb = superblock_next_held(sb));)
		if (sb->s_root && !(sb->s_flags & MF_RDONLY) && sb->s_ops && sb->s_ops->sb_sync &&
		    (wait || sb->s_dirty_flag))
			(void)sb->s_ops->sb_sync(sb, wait);
}

// Starts everything, then (wait) waits for it: inodes with their pages and
// devices, records, the filesystems' own syncs, inodes again.
void sync_everything(int wait)
{
	(void)pdflush_start_background_writeback(0);
	all_inodes_sync(0);
	write_dirty_supers();
	sync_all_filesystems(0);
	sync_all_filesystems(wait);
	all_inodes_sync(wait);
}

void emergency_sync_work(unsigned long then)
{
	if (!then) {
		sync_everything(0);
		printk("Emergency Sync complete\n");
		return;
	}
	emergency_sync();
	reinterpret_cast<void (*)()>(then)();
}

} // namespace

int emergency_sync_schedule(void (*then)())
{
	return pdflush_run_work(emergency_sync_work, reinterpret_cast<unsigned long>(then)) ? -EBUSY : 0;
}

void emergency_sync()
{
	sync_everything(1);
	printk("Emergency Sync complete\n");
}

void superblock_sync_all(superblock* sb)
{
	if (sb->s_flags & MF_RDONLY)
		return;
	superblock_inodes_sync(sb, 0);
	if (sb->s_dirty_flag && sb->s_ops && sb->s_ops->sb_write)
		sb->s_ops->sb_write(sb);
	if (sb->s_ops && sb->s_ops->sb_sync)
		(void)sb->s_ops->sb_sync(sb, 1);
	if (sb->s_bdev)
		(void)sync_blockdev(sb->s_bdev);
	superblock_inodes_sync(sb, 1);
}

int superblock_fsync(superblock* sb)
{
	superblock_sync_all(sb);
	return sb->s_bdev ? sync_blockdev(sb->s_bdev) : 0;
}

long sys_sync()
{
	sync_everything(1);
	// What laptop mode's idle timer would have written is on disk now.
	laptop_mode_timer_cancel();
	return 0;
}

int file_fsync(file*, dentry* d, int)
{
	inode* ino = d->d_inode;
	superblock* sb = ino->i_sb;
	int err = write_inode_now(ino, 0);
	if (sb->s_dirty_flag && sb->s_ops && sb->s_ops->sb_write)
		sb->s_ops->sb_write(sb);
	if (sb->s_bdev) {
		int e = sync_blockdev(sb->s_bdev);
		if (!err)
			err = e;
	}
	return err;
}

int vfs_fsync(file* f, dentry* d, int datasync)
{
	inode* ino = d->d_inode;
	mapping* m = f ? f->f_mapping : ino->i_mapping;
	const file_ops* ops = f ? f->f_op : ino->i_fops;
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
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	return vfs_fsync(f.get(), f->f_path.dentry, datasync);
}

long sys_fsync(unsigned fd) { return fsync_fd(fd, 0); }
long sys_fdatasync(unsigned fd) { return fsync_fd(fd, 1); }

// Writeback of a byte range: 0x1 waits for writeback already under way,
// 0x2 starts writing the dirty pages, 0x4 waits afterwards.
constexpr unsigned SYNC_FILE_RANGE_WAIT_BEFORE = 1, SYNC_FILE_RANGE_WRITE = 2, SYNC_FILE_RANGE_WAIT_AFTER = 4;

int do_sync_mapping_range(mapping* m, loff_t start, loff_t end, unsigned flags)
{
	if (!m)
		return -EINVAL;
	int ret = 0;
	unsigned long first = static_cast<unsigned long>(start >> PAGE_CACHE_SHIFT);
	unsigned long last = static_cast<unsigned long>(end >> PAGE_CACHE_SHIFT);
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		ret = mapping_wait_writeback_range(m, first, last);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		ret = mapping_writeback_range(m, start, end, 1);     // data integrity: every page
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		ret = mapping_wait_writeback_range(m, first, last);
	return ret;
}

long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned flags)
{
	if (flags & ~(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
		return -EINVAL;
	loff_t endbyte;
	if (offset < 0 || __builtin_add_overflow(offset, nbytes, &endbyte) || endbyte < 0 || endbyte < offset)
		return -EINVAL;
	// Beyond what the page cache can index.
	constexpr loff_t CACHE_LIMIT = 1ll << 44;
	if (offset >= CACHE_LIMIT)
		return 0;
	if (endbyte >= CACHE_LIMIT)
		nbytes = 0;
	endbyte = nbytes ? offset + nbytes - 1 : 0x7fffffffffffffffll;
	file_ref_fast f(static_cast<unsigned>(fd));
	if (!f)
		return -EBADF;
	unsigned mode = f.get()->f_path.dentry->d_inode->i_mode;
	if (S_ISREG(mode) || S_ISDIR(mode) || S_ISBLK(mode) || S_ISLNK(mode))
		return do_sync_mapping_range(f.get()->f_mapping, offset, endbyte, flags);
	return -ESPIPE;
}

bool file_is_sync(const file* f, const inode* ino)
{
	return (f && (f->f_flags & O_SYNC)) || (ino->i_sb && inode_needs_sync(ino));
}

// The inode's mutex only when asked to take it.
static int sync_range(inode* ino, mapping* m, loff_t pos, loff_t count, bool lock) __no_lock_analysis
{
	if (!count || !m->backing_dev || !bdi_cap_writeback_dirty(m->backing_dev))
		return 0;
	int err = filemap_fdatawrite_range(m, pos, pos + count - 1);
	if (lock)
		mutex_lock(&ino->i_mutex);
	int e = generic_osync_inode(ino, m, OSYNC_METADATA);
	if (lock)
		mutex_unlock(&ino->i_mutex);
	if (!err)
		err = e;
	e = mapping_wait_writeback_range(m, static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT),
		static_cast<unsigned long>((pos + count - 1) >> PAGE_CACHE_SHIFT));
	if (!err)
		err = e;
	return err;
}

int sync_page_range(inode* ino, mapping* m, loff_t pos, loff_t count) { return sync_range(ino, m, pos, count, true); }
int sync_page_range_nolock(inode* ino, mapping* m, loff_t pos, loff_t count)
{
	return sync_range(ino, m, pos, count, false);
}
