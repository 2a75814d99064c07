// Reading, writing, seeking and directory reading through descriptors.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include "internal.h"

namespace {

constexpr size_t MAX_RW_COUNT = 0x7ffff000;

int rw_verify_area(file* f, loff_t pos, size_t count)
{
	if (pos < 0 || static_cast<ssize_t>(count) < 0 || pos + static_cast<loff_t>(count) < pos)
		return -EINVAL;
	(void)f;
	return 0;
}

} // namespace

ssize_t sys_read(unsigned fd, char* buf, size_t count)
{
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	ssize_t ret = -EBADF;
	if (f->f_mode & FMODE_READ) {
		ret = -EINVAL;
		if (f->f_op && f->f_op->read) {
			if (count > MAX_RW_COUNT)
				count = MAX_RW_COUNT;
			ret = rw_verify_area(f, f->f_pos, count);
			if (!ret) {
				loff_t pos = f->f_pos;
				ret = f->f_op->read(f, buf, count, &pos);
				if (ret >= 0)
					f->f_pos = pos;
			}
		}
	}
	fput(f);
	return ret;
}

ssize_t sys_write(unsigned fd, const char* buf, size_t count)
{
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	ssize_t ret = -EBADF;
	if (f->f_mode & FMODE_WRITE) {
		ret = -EINVAL;
		if (f->f_op && f->f_op->write) {
			if (count > MAX_RW_COUNT)
				count = MAX_RW_COUNT;
			ret = rw_verify_area(f, f->f_pos, count);
			if (!ret) {
				loff_t pos = f->f_pos;
				ret = f->f_op->write(f, buf, count, &pos);
				if (ret >= 0)
					f->f_pos = pos;
			}
		}
	}
	fput(f);
	return ret;
}

static loff_t default_llseek(file* f, loff_t off, int whence)
{
	if (whence == SEEK_END)
		off += f->f_path.dentry->d_inode->i_size;
	else if (whence == SEEK_CUR)
		off += f->f_pos;
	if (off < 0)
		return -EINVAL;
	f->f_pos = off;
	return off;
}

loff_t sys_lseek(unsigned fd, loff_t offset, int whence)
{
	if (whence < SEEK_SET || whence > SEEK_END)
		return -EINVAL;
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	loff_t ret = (f->f_op && f->f_op->llseek) ? f->f_op->llseek(f, offset, whence)
						  : default_llseek(f, offset, whence);
	fput(f);
	return ret;
}

long vfs_readdir(file* f, filldir_t filldir, void* buf)
{
	if (!f->f_op || !f->f_op->readdir)
		return -ENOTDIR;
	inode* ino = f->f_path.dentry->d_inode;
	if (ino->i_flags & INODE_DEAD)
		return -ENOENT;
	return f->f_op->readdir(f, buf, filldir);
}

long sys_getdents_kernel(unsigned fd, filldir_t filldir, void* buf)
{
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	long err = vfs_readdir(f, filldir, buf);
	fput(f);
	return err;
}
