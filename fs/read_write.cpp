// Reading, writing, seeking and directory reading through descriptors.
#include <asm/page.h>
#include <asm/string.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/gfp.h>
#include <zuvex/sched.h>
#include <zuvex/splice.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "internal.h"

// The usable count of a transfer at *pos, or -EINVAL; on an inode under
// mandatory locking the bytes must be free of others' POSIX locks.
namespace {

// In line in read and write, which every such call passes.
[[gnu::always_inline]] inline ssize_t check_area(int read_write, file* f, const loff_t* pos, size_t count)
{
	if (static_cast<ssize_t>(count) < 0)
		return -EINVAL;
	// The end must not pass the largest offset.  With p not negative and
	// count below 2^31 the unsigned sum cannot wrap, so it passes
	// OFFSET_MAX exactly when its sign bit is set.  (Tested without the
	// overflow builtin, whose 64-bit result slot made read and write
	// realign their frames.)
	// A negative p or end sets the sign bit of p | end: one test.
	loff_t p = *pos;
	if (static_cast<s64>(static_cast<u64>(p) | (static_cast<u64>(p) + count)) < 0)
		return -EINVAL;
	inode* ino = f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr;
	if (ino && __atomic_load_n(&ino->i_flock, __ATOMIC_RELAXED) && inode_mandatory_locking(ino))
		if (int err = locks_mandatory_area(read_write, ino, f, p, count))
			return err;
	return static_cast<ssize_t>(count > MAX_RW_COUNT ? MAX_RW_COUNT : count);
}

} // namespace

ssize_t rw_check_area(int read_write, file* f, const loff_t* pos, size_t count)
{
	return check_area(read_write, f, pos, count);
}

namespace {

// A descriptor's file for a call that moves its position.  A description
// that other tasks can reach (another table holds it, or the table itself
// is shared) is used under its position lock, so that each call reads and
// advances the position as one step: two writers copying the position and
// storing their own end back wrote records over each other.  A regular
// file's calls do not block for long; pipes and terminals, whose
// positions mean nothing, never take it.
// The look-up is file_ref_fast's over the caller's table, with its test
// of a private table in line.
class fd_pos_file {
	file_ref_fast ref;
	bool locked = false;
	file* const f;

public:
	explicit fd_pos_file(unsigned fd) : ref(current->files, fd), f(ref.get())
	{
		if (f && f->f_count > 1 && S_ISREG(f->f_path.dentry->d_inode->i_mode)) {
			mutex_lock(&f->f_pos_lock);
			locked = true;
		}
	}
	~fd_pos_file()
	{
		if (locked)
			mutex_unlock(&f->f_pos_lock);
	}
	fd_pos_file(const fd_pos_file&) = delete;
	fd_pos_file& operator=(const fd_pos_file&) = delete;

	explicit operator bool() const { return f != nullptr; }
	file* get() const { return f; }
	file* operator->() const { return f; }
};

} // namespace

namespace {

// The read and write steps, in line in vfs_read and vfs_write and in the
// read and write calls, which pass them on every call.
[[gnu::always_inline]] inline ssize_t read_steps(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	if (!(f->f_mode & FMODE_READ))
		return -EBADF;
	// The method read once: the checks' stores may alias the table.
	const file_ops* ops = f->f_op;
	auto read = ops ? ops->read : nullptr;
	if (!read && (!ops || !ops->aio_read))
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	ssize_t n = check_area(RW_READ, f, pos, count);
	if (n < 0)
		return n;
	ssize_t ret = read ? read(f, buf, static_cast<size_t>(n), pos) : do_sync_read(f, buf, static_cast<size_t>(n), pos);
	if (ret > 0)
		fsnotify_access(f->f_path.dentry);
	return ret;
}

[[gnu::always_inline]] inline ssize_t write_steps(file* f, user_ptr<const char> buf, size_t count, loff_t* pos)
{
	if (!(f->f_mode & FMODE_WRITE))
		return -EBADF;
	const file_ops* ops = f->f_op;
	auto write = ops ? ops->write : nullptr;
	if (!write && (!ops || !ops->aio_write))
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	ssize_t n = check_area(RW_WRITE, f, pos, count);
	if (n < 0)
		return n;
	ssize_t ret = write ? write(f, buf, static_cast<size_t>(n), pos) : do_sync_write(f, buf, static_cast<size_t>(n), pos);
	if (ret > 0)
		fsnotify_modify(f->f_path.dentry);
	return ret;
}

} // namespace

ssize_t vfs_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	return read_steps(f, buf, count, pos);
}

ssize_t vfs_write(file* f, user_ptr<const char> buf, size_t count, loff_t* pos)
{
	return write_steps(f, buf, count, pos);
}

// read and write work on a copy of the position and store it back.
ssize_t sys_read(unsigned fd, user_ptr<char> buf, size_t count)
{
	fd_pos_file d(fd);
	if (!d)
		return -EBADF;
	loff_t pos = d->f_pos;
	ssize_t ret = read_steps(d.get(), buf, count, &pos);
	d->f_pos = pos;
	return ret;
}

ssize_t sys_write(unsigned fd, user_ptr<const char> buf, size_t count)
{
	fd_pos_file d(fd);
	if (!d)
		return -EBADF;
	loff_t pos = d->f_pos;
	ssize_t ret = write_steps(d.get(), buf, count, &pos);
	d->f_pos = pos;
	return ret;
}

ssize_t sys_pread64(unsigned fd, user_ptr<char> buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	file_ref d = fget_ref(fd);
	if (!d)
		return -EBADF;
	if (!(d->f_mode & FMODE_PREAD))
		return -ESPIPE;
	return vfs_read(d.get(), buf, count, &pos);
}

ssize_t sys_pwrite64(unsigned fd, user_ptr<const char> buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	file_ref d = fget_ref(fd);
	if (!d)
		return -EBADF;
	if (!(d->f_mode & FMODE_PWRITE))
		return -ESPIPE;
	return vfs_write(d.get(), buf, count, &pos);
}

ssize_t iovec_copy_checked(user_ptr<const iovec> uvec, unsigned long vlen, iovec* fast, unsigned long fast_len,
	iovec** out)
{
	*out = fast;
	if (!vlen)
		return 0;
	if (vlen > static_cast<unsigned long>(UIO_MAXIOV))
		return -EINVAL;
	iovec* v = fast;
	if (vlen > fast_len) {
		v = kmalloc_array<iovec>(vlen, GFP_KERNEL);
		if (!v)
			return -ENOMEM;
		*out = v;
	}
	if (copy_from_user(v, uvec, vlen * sizeof(iovec)))
		return -EFAULT;
	ssize_t total = 0;
	for (unsigned long i = 0; i < vlen; i++) {
		ssize_t len = static_cast<ssize_t>(v[i].iov_len);
		if (len < 0 || total + len < total)
			return -EINVAL;
		if (!access_ok(v[i].iov_base, v[i].iov_len))
			return -EFAULT;
		total += len;
	}
	return total;
}

namespace {

// Segment by segment through read or write; a short transfer ends the
// loop, an error counts only when nothing moved before it.
template <bool Write>
ssize_t vfs_io_vector(file* f, user_ptr<const iovec> uvec, unsigned long vlen, loff_t* pos)
{
	if (!(f->f_mode & (Write ? FMODE_WRITE : FMODE_READ)))
		return -EBADF;
	if (!f->f_op)
		return -EINVAL;
	bool has_aio = Write ? f->f_op->aio_write != nullptr : f->f_op->aio_read != nullptr;
	if (!has_aio && !(Write ? f->f_op->write != nullptr : f->f_op->read != nullptr))
		return -EINVAL;
	iovec fast[UIO_FASTIOV];
	iovec* v;
	ssize_t ret = iovec_copy_checked(uvec, vlen, fast, UIO_FASTIOV, &v);
	if (ret > 0) {
		ssize_t check = rw_check_area(Write ? RW_WRITE : RW_READ, f, pos, static_cast<size_t>(ret));
		if (check < 0) {
			ret = check;
		} else if (has_aio) {
			ret = sync_kiocb_vector_transfer(f, v, vlen, static_cast<size_t>(ret), pos, Write);
		} else {
			ssize_t done = 0;
			for (unsigned long i = 0; i < vlen; i++) {
				if (!v[i].iov_len)
					continue;
				ssize_t n = Write ? f->f_op->write(f, v[i].iov_base.cast<const char>(), v[i].iov_len, pos)
						  : f->f_op->read(f, v[i].iov_base.cast<char>(), v[i].iov_len, pos);
				if (n < 0) {
					if (!done)
						done = n;
					break;
				}
				done += n;
				if (static_cast<size_t>(n) != v[i].iov_len)
					break;
			}
			ret = done;
		}
	}
	if (v != fast)
		kfree(v);
	if (ret > 0) {
		if (Write)
			fsnotify_modify(f->f_path.dentry);
		else
			fsnotify_access(f->f_path.dentry);
	}
	return ret;
}

} // namespace

ssize_t vfs_readv(file* f, const iovec* vec, unsigned long vlen, loff_t* pos)
{
	return vfs_io_vector<false>(f, user_ptr(vec), vlen, pos);
}

ssize_t vfs_writev(file* f, const iovec* vec, unsigned long vlen, loff_t* pos)
{
	return vfs_io_vector<true>(f, user_ptr(vec), vlen, pos);
}

ssize_t sys_readv(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen)
{
	fd_pos_file d(fd);
	if (!d)
		return -EBADF;
	loff_t pos = d->f_pos;
	ssize_t ret = vfs_readv(d.get(), vec.unchecked(), vlen, &pos);
	d->f_pos = pos;
	return ret;
}

ssize_t sys_writev(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen)
{
	fd_pos_file d(fd);
	if (!d)
		return -EBADF;
	loff_t pos = d->f_pos;
	ssize_t ret = vfs_writev(d.get(), vec.unchecked(), vlen, &pos);
	d->f_pos = pos;
	return ret;
}

static loff_t default_llseek(file* f, loff_t off, int whence)
{
	if (whence == SEEK_END)
		off += f->f_path.dentry->d_inode->i_size;
	else if (whence == SEEK_CUR) {
		if (!off)
			return f->f_pos;
		off += f->f_pos;
	}
	if (off < 0)
		return -EINVAL;
	if (off != f->f_pos) {
		f->f_pos = off;
		f->f_version = 0;
	}
	return off;
}

// The llseek slot of files without positions (declared where used).
loff_t no_llseek(file*, loff_t, int) { return -ESPIPE; }

// Read-only regular files served from the page cache.
const file_ops generic_ro_fops = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.aio_read = generic_file_aio_read,
	.splice_read = generic_file_splice_read,
};

loff_t vfs_llseek(file* f, loff_t offset, int whence)
{
	if (!(f->f_mode & FMODE_LSEEK))
		return -ESPIPE;
	if (f->f_op && f->f_op->llseek)
		return f->f_op->llseek(f, offset, whence);
	return default_llseek(f, offset, whence);
}

long sys_lseek(unsigned fd, long offset, unsigned whence)
{
	if (whence > SEEK_END)
		return -EINVAL;
	fd_pos_file d(fd);
	if (!d)
		return -EBADF;
	loff_t ret = vfs_llseek(d.get(), offset, static_cast<int>(whence));
	if (ret != static_cast<long>(ret))
		return -EOVERFLOW;
	return static_cast<long>(ret);
}

long sys_llseek(unsigned fd, unsigned long high, unsigned long low, user_ptr<loff_t> result, unsigned whence)
{
	if (whence > SEEK_END)
		return -EINVAL;
	fd_pos_file d(fd);
	if (!d)
		return -EBADF;
	if (!access_ok(result, sizeof(loff_t)))
		return -EFAULT;
	loff_t off = static_cast<loff_t>((static_cast<u64>(high) << 32) | low);
	loff_t ret = vfs_llseek(d.get(), off, static_cast<int>(whence));
	if (ret < 0)
		return static_cast<long>(ret);
	// A result page that faults fails the call after the move, as callers have always seen it.
	return copy_out(result, ret);
}

long vfs_readdir(file* f, filldir_t filldir, void* buf)
{
	if (!f->f_op || !f->f_op->readdir)
		return -ENOTDIR;
	inode* ino = f->f_path.dentry->d_inode;
	if (int err = mutex_lock_killable(&ino->i_mutex))
		return err;
	long ret = -ENOENT;
	if (!(ino->i_flags & INODE_DEAD)) {
		ret = f->f_op->readdir(f, buf, filldir);
		if (!(f->f_flags & O_NOATIME))
			touch_atime(f->f_path.mnt, f->f_path.dentry);
	}
	mutex_unlock(&ino->i_mutex);
	return ret;
}

long sys_getdents_kernel(unsigned fd, filldir_t filldir, void* buf)
{
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	return vfs_readdir(f.get(), filldir, buf);
}

// The user-visible directory records.  Each is built in the kernel and
// copied out when the next one is given (or the call ends), once its
// offset field, the position after it, is known.
namespace {

struct getdents_state {
	user_ptr<char> pos;     // where the pending record goes
	long left;              // bytes left after the pending record
	long error;
	long pending;           // length of the pending record, 0 for none
	u32 rec[(NAME_MAX + 32) / 4];
};

void put_u16(char* p, u16 v) { __builtin_memcpy(p, &v, 2); }
void put_u32(char* p, u32 v) { __builtin_memcpy(p, &v, 4); }

// Stores the offset into the pending record and copies it out.
template <bool Wide>
bool flush_pending(getdents_state* s, loff_t off)
{
	if constexpr (Wide) {
		s->rec[2] = static_cast<u32>(off);
		s->rec[3] = static_cast<u32>(static_cast<u64>(off) >> 32);
	} else {
		s->rec[1] = static_cast<u32>(off);
	}
	if (copy_to_user(s->pos, s->rec, s->pending))
		return false;
	s->pos += s->pending;
	s->pending = 0;
	return true;
}

// One record of either format; the format is fixed per call, so each has
// its own instance.
template <bool Wide>
int fill_entry(void* cookie, const char* name, int len, loff_t off, u64 ino, unsigned type)
{
	auto* s = static_cast<getdents_state*>(cookie);
	constexpr long head = Wide ? 19 : 10;
	long reclen = Wide ? (len + 27) & ~7 : (len + 15) & ~3;
	if (reclen > s->left) {
		s->error = -EINVAL;
		return -EINVAL;
	}
	if (!Wide && ino > 0xffffffffull) {
		s->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	if (s->pending && !flush_pending<Wide>(s, off)) {
		s->error = -EFAULT;
		return -EFAULT;
	}
	// Built in whole double words.  The name's NUL and the padding after
	// it lie within the record's last two double words: those two are
	// zeroed first, then the fields and the name are stored over them.
	// The largest gap between the name and the record's end: the rounding
	// term of reclen less the fixed fields.
	static_assert((Wide ? 27 : 15) - head <= 8);
	u32* w = s->rec;
	char* r = reinterpret_cast<char*>(w);
	w[reclen / 4 - 1] = 0;
	w[reclen / 4 - 2] = 0;
	w[0] = static_cast<u32>(ino);
	if constexpr (Wide) {
		w[1] = static_cast<u32>(ino >> 32);
		put_u16(r + 16, static_cast<u16>(reclen));
		r[18] = static_cast<char>(type);
	} else {
		put_u16(r + 8, static_cast<u16>(reclen));
		r[reclen - 1] = static_cast<char>(type);
	}
	memcpy_inline(r + head, name, len);
	s->pending = reclen;
	s->left -= reclen;
	s->error = 0;
	return 0;
}

int getdents_fill_entry(void* cookie, const char* name, int len, loff_t off, u64 ino, unsigned type)
{
	return fill_entry<false>(cookie, name, len, off, ino, type);
}

int getdents64_fill_entry(void* cookie, const char* name, int len, loff_t off, u64 ino, unsigned type)
{
	return fill_entry<true>(cookie, name, len, off, ino, type);
}

long getdents_common(unsigned fd, user_ptr<char> buf, unsigned count, bool wide)
{
	if (!access_ok(buf, count))
		return -EFAULT;
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	getdents_state s;
	s.pos = buf;
	s.left = static_cast<long>(count);
	s.error = 0;
	s.pending = 0;
	long err = vfs_readdir(f.get(), wide ? getdents64_fill_entry : getdents_fill_entry, &s);
	if (err >= 0)
		err = s.error;
	if (s.pending) {
		if (wide ? flush_pending<true>(&s, f->f_pos) : flush_pending<false>(&s, f->f_pos))
			err = static_cast<long>(count) - s.left;
		else
			err = -EFAULT;
	}
	return err;
}

struct readdir_state {
	user_ptr<char> record;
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
	char r[NAME_MAX + 12] = {};
	put_u32(r, static_cast<u32>(ino));
	put_u32(r + 4, static_cast<u32>(off));
	put_u16(r + 8, static_cast<u16>(len));
	memcpy(r + 10, name, len);
	if (copy_to_user(s->record, r, 10 + len + 1)) {
		s->result = -EFAULT;
		return -EFAULT;
	}
	s->result = 1;
	return 0;
}

} // namespace

long sys_getdents(unsigned fd, user_ptr<char> buf, unsigned count) { return getdents_common(fd, buf, count, false); }
long sys_getdents64(unsigned fd, user_ptr<char> buf, unsigned count) { return getdents_common(fd, buf, count, true); }

long sys_readdir(unsigned fd, user_ptr<char> record, unsigned)
{
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	readdir_state s = { record, 0 };
	long err = vfs_readdir(f.get(), readdir_fill_one, &s);
	if (s.result)
		err = s.result;
	return err;
}

// --- sendfile -----------------------------------------------------------------------

// Copies count bytes from in_fd (at *ppos, or at its own position when
// ppos is null) to out_fd's position through the direct splice (or, into
// a pipe, straight from the input's page cache); max bounds the input
// position (0: the smaller of the two filesystems' largest file sizes).
ssize_t file_sendfile_core(int out_fd, int in_fd, loff_t* ppos, size_t count, loff_t max)
{
	file_ref in = fget_ref(static_cast<unsigned>(in_fd));
	if (!in || !(in->f_mode & FMODE_READ))
		return -EBADF;
	inode* in_inode = in->f_path.dentry ? in->f_path.dentry->d_inode : nullptr;
	if (!in_inode || !in->f_op || !in->f_op->splice_read)
		return -EINVAL;
	loff_t pos = ppos ? *ppos : in->f_pos;
	if (ppos && !(in->f_mode & FMODE_PREAD))
		return -ESPIPE;
	ssize_t n = rw_check_area(RW_READ, in.get(), &pos, count);
	if (n < 0)
		return n;
	count = static_cast<size_t>(n);
	file_ref out = fget_ref(static_cast<unsigned>(out_fd));
	if (!out || !(out->f_mode & FMODE_WRITE))
		return -EBADF;
	inode* out_inode = out->f_path.dentry ? out->f_path.dentry->d_inode : nullptr;
	pipe_info* opipe = out_inode ? pipe_of_file(out.get()) : nullptr;
	if (!out_inode || (!opipe && (!out->f_op || !out->f_op->splice_write)))
		return -EINVAL;
	loff_t out_pos = out->f_pos;
	n = rw_check_area(RW_WRITE, out.get(), &out_pos, count);
	if (n < 0)
		return n;
	count = static_cast<size_t>(n);
	if (!max) {
		u64 a = in_inode->i_sb->s_maxbytes, b = out_inode->i_sb->s_maxbytes;
		max = static_cast<loff_t>(a < b ? a : b);
	}
	if (pos < 0)
		return -EINVAL;
	if (pos + static_cast<loff_t>(count) > max) {
		if (pos >= max)
			return -EOVERFLOW;
		count = static_cast<size_t>(max - pos);
	}
	ssize_t ret = opipe ? splice_file_to_pipe(in.get(), &pos, opipe, count, 0)
			    : splice_file_direct(in.get(), &pos, out.get(), count, 0);
	if (ppos)
		*ppos = pos;
	else
		in->f_pos = pos;
	if (pos > max)
		return -EOVERFLOW;
	return ret;
}

ssize_t sys_sendfile(int out_fd, int in_fd, user_ptr<s32> offset, size_t count)
{
	if (!offset)
		return file_sendfile_core(out_fd, in_fd, nullptr, count, 0);
	s32 off;
	if (get_user(off, offset))
		return -EFAULT;
	loff_t pos = off;
	ssize_t ret = file_sendfile_core(out_fd, in_fd, &pos, count, 0x7fffffff);
	if (put_user(static_cast<s32>(pos), offset))
		return -EFAULT;
	return ret;
}

ssize_t sys_sendfile64(int out_fd, int in_fd, user_ptr<loff_t> offset, size_t count)
{
	if (!offset)
		return file_sendfile_core(out_fd, in_fd, nullptr, count, 0);
	loff_t pos;
	if (copy_from_user(&pos, offset, sizeof(pos)))
		return -EFAULT;
	ssize_t ret = file_sendfile_core(out_fd, in_fd, &pos, count, 0);
	if (copy_to_user(offset, &pos, sizeof(pos)))
		return -EFAULT;
	return ret;
}
