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

// The user-visible directory records (kernel buffers until user copies
// exist).
namespace {

struct getdents_state {
	char* pos;              // next record
	char* previous;         // last record written, or null
	long left;
	long error;
	bool wide;              // getdents64 records
};

void put_u16(char* p, u16 v) { memcpy(p, &v, 2); }
void put_u32(char* p, u32 v) { memcpy(p, &v, 4); }
void put_u64(char* p, u64 v) { memcpy(p, &v, 8); }

int getdents_fill_entry(void* cookie, const char* name, int len, loff_t off, u64 ino, unsigned type)
{
	auto* s = static_cast<getdents_state*>(cookie);
	long reclen = s->wide ? (len + 27) & ~7 : (len + 15) & ~3;
	s->error = -EINVAL;
	if (reclen > s->left)
		return -EINVAL;
	if (!s->wide && ino > 0xffffffffull) {
		s->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	if (s->previous) {
		if (s->wide)
			put_u64(s->previous + 8, static_cast<u64>(off));
		else
			put_u32(s->previous + 4, static_cast<u32>(off));
	}
	char* r = s->pos;
	if (s->wide) {
		put_u64(r, ino);
		put_u64(r + 8, 0);
		put_u16(r + 16, static_cast<u16>(reclen));
		r[18] = static_cast<char>(type);
		memcpy(r + 19, name, len);
		r[19 + len] = '\0';
	} else {
		put_u32(r, static_cast<u32>(ino));
		put_u16(r + 8, static_cast<u16>(reclen));
		memcpy(r + 10, name, len);
		r[10 + len] = '\0';
		r[reclen - 1] = static_cast<char>(type);
	}
	s->previous = r;
	s->pos += reclen;
	s->left -= reclen;
	s->error = 0;
	return 0;
}

long getdents_common(unsigned fd, char* buf, unsigned count, bool wide)
{
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	getdents_state s = { buf, nullptr, static_cast<long>(count), 0, wide };
	long err = vfs_readdir(f, getdents_fill_entry, &s);
	if (err >= 0)
		err = s.error;
	if (s.previous) {
		if (wide)
			put_u64(s.previous + 8, static_cast<u64>(f->f_pos));
		else
			put_u32(s.previous + 4, static_cast<u32>(f->f_pos));
		err = static_cast<long>(count) - s.left;
	}
	fput(f);
	return err;
}

struct readdir_state {
	char* record;
	int result;
};

int readdir_fill_one(void* cookie, const char* name, int len, loff_t off, u64 ino, unsigned)
{
	auto* s = static_cast<readdir_state*>(cookie);
	if (s->result)
		return -EINVAL;
	if (ino > 0xffffffffull) {
		s->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	s->result = 1;
	put_u32(s->record, static_cast<u32>(ino));
	put_u32(s->record + 4, static_cast<u32>(off));
	put_u16(s->record + 8, static_cast<u16>(len));
	memcpy(s->record + 10, name, len);
	s->record[10 + len] = '\0';
	return 0;
}

} // namespace

long sys_getdents(unsigned fd, char* buf, unsigned count) { return getdents_common(fd, buf, count, false); }
long sys_getdents64(unsigned fd, char* buf, unsigned count) { return getdents_common(fd, buf, count, true); }

long sys_readdir(unsigned fd, char* record, unsigned)
{
	file* f = fget(fd);
	if (!f)
		return -EBADF;
	readdir_state s = { record, 0 };
	long err = vfs_readdir(f, readdir_fill_one, &s);
	if (s.result)
		err = s.result;
	fput(f);
	return err;
}
