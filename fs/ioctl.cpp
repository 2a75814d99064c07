// The ioctl call: commands every open file understands, the regular-file
// queries, and everything else handed to the file's own slot; plus the
// extent-map request and its helpers.
#include <zuvex/bitops.h>
#include <zuvex/capability.h>
#include <zuvex/bdev.h>
#include <zuvex/fs.h>
#include <zuvex/ioctl.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/security.h>
#include <zuvex/smp_lock.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

// The open-file flag of asynchronous (SIGIO) mode.

long ioctl_fionbio(file* f, user_ptr<const int> argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	// The kernel lock makes the read-modify-write of f_flags one step against ioctl_fioasync,
	// which changes the same word under the same lock.
	lock_kernel();
	if (on)
		f->f_flags |= O_NONBLOCK;
	else
		f->f_flags &= ~O_NONBLOCK;
	unlock_kernel();
	return 0;
}

long ioctl_fioasync(unsigned fd, file* f, user_ptr<const int> argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	lock_kernel();
	long err = 0;
	// The handler runs only when the mode really changes. Both sides are reduced to bool, so on =
	// 5 with FASYNC already set counts as no change and the call answers 0.
	if (static_cast<bool>(on) != static_cast<bool>(f->f_flags & FASYNC)) {
		if (!f->f_op || !f->f_op->fasync)
			err = -ENOTTY;
		else
			err = f->f_op->fasync(static_cast<int>(fd), f, on);
	}
	// fasync helpers answer 1 when they registered the file: success too.
	if (err >= 0) {
		// The flag follows the handler's success: a failed registration leaves f_flags as it was.
		if (on)
			f->f_flags |= FASYNC;
		else
			f->f_flags &= ~FASYNC;
	}
	unlock_kernel();
	return err < 0 ? err : 0;
}

long ioctl_fioqsize(file* f, user_ptr<u64> argp)
{
	inode* ino = f->f_path.dentry->d_inode;
	unsigned type = ino->i_mode & S_IFMT;
	if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK)
		return -ENOTTY;
	// i_blocks counts units of 512 bytes, so 8 of them give 8 << 9 = 4096. This is the space
	// allocated, not the file's length.
	u64 bytes = ino->i_blocks << 9;
	return put_user(bytes, argp) ? -EFAULT : 0;
}

long ioctl_freeze(file* f)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	superblock* sb = f->f_path.dentry->d_inode->i_sb;
	if (!sb->s_ops->freeze)
		return -EOPNOTSUPP;
	if (!sb->s_bdev)
		return -EINVAL;
	// The superblock stays held until the thaw that matches.
	superblock* held = freeze_bdev(sb->s_bdev);
	return IS_ERR(held) ? PTR_ERR(held) : 0;
}

long ioctl_thaw(file* f)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	superblock* sb = f->f_path.dentry->d_inode->i_sb;
	if (!sb->s_bdev)
		return -EINVAL;
	return thaw_bdev(sb->s_bdev, sb);
}

long ioctl_fibmap(file* f, user_ptr<int> argp)
{
	mapping* m = f->f_mapping;
	if (!m->a_ops || !m->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	// One int carries both directions: the file's block number comes in, and the block that bmap
	// answers goes back to the same address.
	int block;
	if (get_user(block, argp))
		return -EFAULT;
	// A negative block number names no block of any file: turned into the
	// file system's unsigned block index it became one past 2^31, which
	// ext3 logged a warning for on every call (tens of thousands a second
	// from a caller looping on it).
	if (block < 0)
		return -EINVAL;
	lock_kernel();
	int res = static_cast<int>(m->a_ops->bmap(m, static_cast<unsigned long>(block)));
	unlock_kernel();
	return put_user(res, argp) ? -EFAULT : 0;
}

long fiemap_ioctl(file* f, user_ptr<fiemap_header> argp)
{
	inode* ino = f->f_path.dentry->d_inode;
	if (!ino->i_ops || !ino->i_ops->fiemap)
		return -EOPNOTSUPP;
	fiemap_header h;
	if (copy_in(&h, argp))
		return -EFAULT;
	// The count is bounded before it is multiplied by the extent size for the address check below.
	if (h.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	u64 maxbytes = ino->i_sb->s_maxbytes;
	if (!h.fm_length)
		return -EINVAL;
	if (h.fm_start > maxbytes)
		return -EFBIG;
	// The range is clipped to the largest file size. With maxbytes 1000, a start of 900 and a
	// length of 200 the length becomes 100. Subtracting, instead of adding start and length, keeps
	// a huge length from wrapping; the test above rules out a start beyond maxbytes.
	if (h.fm_length > maxbytes || maxbytes - h.fm_start < h.fm_length)
		h.fm_length = maxbytes - h.fm_start;
	// The caller's extent array follows the header directly in its memory.
	user_ptr<fiemap_extent> extents = (argp + 1).cast<fiemap_extent>();
	// A count of 0 only asks how many extents there are; fiemap_fill_next_extent then writes none,
	// so there is no array to check.
	if (h.fm_extent_count && !access_ok(extents, h.fm_extent_count * sizeof(fiemap_extent)))
		return -EFAULT;
	// Dirty data may still be waiting for its blocks: written (and
	// waited for) first, so the map shows where it lies.
	if (h.fm_flags & FIEMAP_FLAG_SYNC) {
		if (int err = filemap_write_and_wait(ino->i_mapping))
			return err;
	}
	fiemap_request req = { h.fm_flags, 0, h.fm_extent_count, extents };
	int err = ino->i_ops->fiemap(ino, &req, h.fm_start, h.fm_length);
	// The header goes back even when the filesystem failed: after -EBADR its flags hold the bits
	// that fiemap_check_flags refused.
	h.fm_flags = req.request_flags;
	h.fm_mapped_extents = req.mapped_count;
	if (copy_out(argp, h))
		return -EFAULT;
	return err;
}

long file_ioctl(file* f, unsigned cmd, unsigned long arg)
{
	inode* ino = f->f_path.dentry->d_inode;
	auto argp = user_ptr<void>::from_addr(arg);
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(f, argp.cast<int>());
	case FIGETBSZ:
		return put_user(static_cast<int>(ino->i_sb->s_blocksize), argp.cast<int>()) ? -EFAULT : 0;
	case FIONREAD:
		return put_user(static_cast<int>(ino->i_size - f->f_pos), argp.cast<int>()) ? -EFAULT : 0;
	case FS_IOC_FIEMAP:
		return fiemap_ioctl(f, argp.cast<fiemap_header>());
	}
	// A command not listed above goes to the file's own slot.
	return file_ioctl_call(f, cmd, arg);
}

} // namespace

// Hands a command to the file's own slot. ioctl_nolock is preferred and runs without the kernel
// lock; ioctl runs under it and its answer is passed on unchanged. A file with neither gets
// -ENOTTY.
long file_ioctl_call(file* f, unsigned cmd, unsigned long arg)
{
	if (!f->f_op)
		return -ENOTTY;
	if (f->f_op->ioctl_nolock) {
		long err = f->f_op->ioctl_nolock(f, cmd, arg);
		// -ENOIOCTLCMD is a code internal to the kernel, so user space sees -EINVAL in its place.
		return err == -ENOIOCTLCMD ? -EINVAL : err;
	}
	if (f->f_op->ioctl) {
		lock_kernel();
		long err = f->f_op->ioctl(f->f_path.dentry->d_inode, f, cmd, arg);
		unlock_kernel();
		return err;
	}
	return -ENOTTY;
}

// The commands in the switch are answered here for every kind of file, so the file's own slot does
// not see them.
long vfs_ioctl_dispatch(file* f, unsigned fd, unsigned cmd, unsigned long arg)
{
	auto argp = user_ptr<void>::from_addr(arg);
	files_table* t = current_files();
	switch (cmd) {
	case FIOCLEX:
		// Close-on-exec belongs to the descriptor, not to the open file: other descriptors that
		// share f keep their own bit.
		__set_bit(static_cast<int>(fd), t->close_on_exec);
		return 0;
	case FIONCLEX:
		__clear_bit(static_cast<int>(fd), t->close_on_exec);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(f, argp.cast<const int>());
	case FIOASYNC:
		return ioctl_fioasync(fd, f, argp.cast<const int>());
	case FIOQSIZE:
		return ioctl_fioqsize(f, argp.cast<u64>());
	case FIFREEZE:
		return ioctl_freeze(f);
	case FITHAW:
		return ioctl_thaw(f);
	}
	// Only regular files get the queries of file_ioctl. On a device or a directory the same
	// numbers reach the file's own slot.
	if (S_ISREG(f->f_path.dentry->d_inode->i_mode))
		return file_ioctl(f, cmd, arg);
	return file_ioctl_call(f, cmd, arg);
}

asmlinkage long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg)
{
	// The reference lasts until the call returns, so another thread closing fd meanwhile cannot
	// free the file under the handler.
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	if (long err = security_file_may_ioctl(f.get(), cmd, arg))
		return err;
	return vfs_ioctl_dispatch(f.get(), fd, cmd, arg);
}

// Refuses flags that are not in both FIEMAP_FLAGS_COMPAT and supported. The refused bits replace
// the request's flags: a request of 5 where only 1 is allowed leaves 4 there, and fiemap_ioctl
// copies that out.
int fiemap_check_flags(fiemap_request* req, unsigned supported)
{
	unsigned bad = req->request_flags & ~(FIEMAP_FLAGS_COMPAT & supported);
	if (bad) {
		req->request_flags = bad;
		return -EBADR;
	}
	return 0;
}

// Adds one extent to the answer. 0 asks the filesystem for the next one, 1 tells it to stop, and a
// negative value is an error. With max_count 2 the first extent returns 0 and the second 1, as the
// array is then full.
int fiemap_fill_next_extent(fiemap_request* req, u64 logical, u64 physical, u64 len, unsigned flags)
{
	// Counting mode: nothing is written, and only the last extent ends the walk.
	if (!req->max_count) {
		req->mapped_count++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (req->mapped_count >= req->max_count)
		return 1;
	// Some flags imply a more general one, which is added here so that a caller may test the
	// general flag alone.
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;
	// Zeroed first, so fields not set below reach the caller as zero.
	fiemap_extent e = {};
	e.fe_logical = logical;
	e.fe_physical = physical;
	e.fe_length = len;
	e.fe_flags = flags;
	// The count grows only after the copy succeeded, so mapped_count covers just the extents that
	// were written.
	if (copy_out(req->extent_array + req->mapped_count, e))
		return -EFAULT;
	req->mapped_count++;
	return (req->mapped_count == req->max_count || (flags & FIEMAP_EXTENT_LAST)) ? 1 : 0;
}
