// The stat family in its three user layouts, and filesystem statistics.
#include <zuvex/cdev.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/stat_user.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "internal.h"

namespace {

// Both halves of this code gather a neutral kernel record first and convert it for the caller
// last. The stat calls go through stat_name or stat_fd, which fill a kstat and hand it to the
// copy-out for the caller's layout; the statfs calls do the same through statfs_name or statfs_fd,
// with vfs_statfs filling an fs_statistics. A copy-out runs only after the lookup succeeded, so a
// failed lookup leaves the user buffer untouched. The narrow layouts refuse values they cannot
// hold with -EOVERFLOW, except user and group ids, which are replaced by 65534.
constexpr unsigned OVERFLOW_UID = 65534, OVERFLOW_GID = 65534;

// An id of 70000 becomes 65534; a bare cast would give 4464, which is some other user's valid id.
u16 high2low_uid(unsigned id) { return static_cast<u16>(id > 65535 ? OVERFLOW_UID : id); }
u16 high2low_gid(unsigned id) { return static_cast<u16>(id > 65535 ? OVERFLOW_GID : id); }

// One count shared by all processes, so a single program can use up all five warnings.
int old_stat_warnings;

long old_stat_copyout(const kstat& st, user_ptr<old_stat> ubuf)
{
	// This comes before the range checks, so a call that then fails with -EOVERFLOW still uses up
	// a warning.
	if (old_stat_warnings < 5) {
		old_stat_warnings++;
		printk("<4>VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
	}
	// Truncation would mislead the caller: inode 65536 would read as 0. The size limit is the
	// largest signed 32-bit value, so a file of 2147483648 bytes is refused although the field is
	// cast to u32.
	if (st.ino > 65535 || st.nlink > 65535 || st.size > 0x7fffffff)
		return -EOVERFLOW;
	// The whole record is copied out, so a member not assigned below must go out as zero and not
	// as stale stack contents.
	old_stat o = {};
	o.dev = static_cast<u16>(old_encode_dev(st.dev));
	o.ino = static_cast<u16>(st.ino);
	o.mode = static_cast<u16>(st.mode);
	o.nlink = static_cast<u16>(st.nlink);
	o.uid = high2low_uid(st.uid);
	o.gid = high2low_gid(st.gid);
	o.rdev = static_cast<u16>(old_encode_dev(st.rdev));
	o.size = static_cast<u32>(st.size);
	o.atime = static_cast<u32>(st.atime.tv_sec);
	o.mtime = static_cast<u32>(st.mtime.tv_sec);
	o.ctime = static_cast<u32>(st.ctime.tv_sec);
	return copy_to_user(ubuf, &o, sizeof(o)) ? -EFAULT : 0;
}

long stat_copyout(const kstat& st, user_ptr<stat32> ubuf)
{
	// A device number the old encoding cannot express fails the call, since a shortened one could
	// name a different device.
	if (!old_valid_dev(st.dev) || !old_valid_dev(st.rdev))
		return -EOVERFLOW;
	if (st.ino > 0xffffffffull || st.nlink > 65535 || st.size > 0x7fffffff)
		return -EOVERFLOW;
	stat32 o = {};
	o.dev = old_encode_dev(st.dev);
	o.ino = static_cast<u32>(st.ino);
	o.mode = static_cast<u16>(st.mode);
	o.nlink = static_cast<u16>(st.nlink);
	o.uid = high2low_uid(st.uid);
	o.gid = high2low_gid(st.gid);
	o.rdev = old_encode_dev(st.rdev);
	o.size = static_cast<u32>(st.size);
	o.blksize = static_cast<u32>(st.blksize);
	o.blocks = static_cast<u32>(st.blocks);
	o.atime = static_cast<u32>(st.atime.tv_sec);
	o.atime_nsec = static_cast<u32>(st.atime.tv_nsec);
	o.mtime = static_cast<u32>(st.mtime.tv_sec);
	o.mtime_nsec = static_cast<u32>(st.mtime.tv_nsec);
	o.ctime = static_cast<u32>(st.ctime.tv_sec);
	o.ctime_nsec = static_cast<u32>(st.ctime.tv_nsec);
	return copy_to_user(ubuf, &o, sizeof(o)) ? -EFAULT : 0;
}

// No range checks here, so this form never returns -EOVERFLOW.
long stat64_copyout(const kstat& st, user_ptr<stat64_user> ubuf)
{
	// Every field is set (the record is packed: no padding of its own).
	stat64_user o;
	// The record has no initializer, so the pads are cleared by hand; a field added to it needs an
	// assignment here too, or kernel stack bytes reach the user.
	o.pad0 = 0;
	o.pad3 = 0;
	o.dev = new_encode_dev(st.dev);
	// Only the low half: inode 0x100000005 gives 5 here, while ino below carries the full number.
	o.ino_low = static_cast<u32>(st.ino);
	o.mode = st.mode;
	o.nlink = st.nlink;
	o.uid = st.uid;
	o.gid = st.gid;
	o.rdev = new_encode_dev(st.rdev);
	o.size = st.size;
	o.blksize = static_cast<u32>(st.blksize);
	o.blocks = st.blocks;
	o.atime = static_cast<u32>(st.atime.tv_sec);
	o.atime_nsec = static_cast<u32>(st.atime.tv_nsec);
	o.mtime = static_cast<u32>(st.mtime.tv_sec);
	o.mtime_nsec = static_cast<u32>(st.mtime.tv_nsec);
	o.ctime = static_cast<u32>(st.ctime.tv_sec);
	o.ctime_nsec = static_cast<u32>(st.ctime.tv_nsec);
	o.ino = st.ino;
	return copy_to_user(ubuf, &o, sizeof(o)) ? -EFAULT : 0;
}

// Each call copies out its own record: the buffer's type picks the form.
template <typename R> using copyout_t = long (*)(const kstat&, user_ptr<R>);

// R is deduced from both buf and out, so pairing a buffer with another layout's copy-out does not
// compile.
template <typename R>
long stat_name(int dfd, user_ptr<const char> name, user_ptr<R> buf, int flags, copyout_t<R> out)
{
	kstat st = {};
	long err = vfs_stat_at(dfd, name, &st, flags);
	return err ? err : out(st, buf);
}

template <typename R> long stat_fd(unsigned fd, user_ptr<R> buf, copyout_t<R> out)
{
	kstat st = {};
	long err = vfs_fstat(fd, &st);
	return err ? err : out(st, buf);
}

long statfs_to_user32(const fs_statistics& s, user_ptr<statfs32> ubuf)
{
	auto big = [](u64 v) { return v > 0xffffffffull; };
	// All ones is let through because its cast to u32 is still all ones (0xffffffff); 0x100000000
	// is refused, as it would turn into 0.
	auto big_nodes = [](u64 v) { return v > 0xffffffffull && v != ~0ull; };
	if (big(s.f_blocks) || big(s.f_bfree) || big(s.f_bavail) || s.f_bsize < 0 || s.f_frsize < 0 ||
	    big_nodes(s.f_files) || big_nodes(s.f_ffree))
		return -EOVERFLOW;
	statfs32 o = {};
	o.f_type = static_cast<u32>(s.f_type);
	o.f_bsize = static_cast<u32>(s.f_bsize);
	o.f_blocks = static_cast<u32>(s.f_blocks);
	o.f_bfree = static_cast<u32>(s.f_bfree);
	o.f_bavail = static_cast<u32>(s.f_bavail);
	o.f_files = static_cast<u32>(s.f_files);
	o.f_ffree = static_cast<u32>(s.f_ffree);
	o.f_fsid[0] = s.f_fsid[0];
	o.f_fsid[1] = s.f_fsid[1];
	o.f_namelen = static_cast<u32>(s.f_namelen);
	o.f_frsize = static_cast<u32>(s.f_frsize);
	return copy_to_user(ubuf, &o, sizeof(o)) ? -EFAULT : 0;
}

// The kernel's own record is the user layout here, so a change to fs_statistics changes what
// programs receive and the size they must pass.
long statfs_to_user64(const fs_statistics& s, user_ptr<fs_statistics> ubuf)
{
	return copy_to_user(ubuf, &s, sizeof(s)) ? -EFAULT : 0;
}

template <typename R> using statfs_out_t = long (*)(const fs_statistics&, user_ptr<R>);

template <typename R> long statfs_name(user_ptr<const char> user_name, user_ptr<R> buf, statfs_out_t<R> out)
{
	char* name = getname(user_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	path p;
	long err = kern_path(name, LOOKUP_FOLLOW, &p);
	// Released before err is tested, so success and failure both free the name.
	putname(name);
	if (err)
		return err;
	// Left unset because vfs_statfs clears it before calling the filesystem; when that returns
	// early with an error, the record is not read.
	fs_statistics s;
	err = vfs_statfs(p.dentry, &s);
	// The path keeps the dentry alive for vfs_statfs only; the copy-out needs just the local
	// record.
	path_put(&p);
	return err ? err : out(s, buf);
}

template <typename R> long statfs_fd(unsigned fd, user_ptr<R> buf, statfs_out_t<R> out)
{
	fs_statistics s;
	{
		// The reference ends with this block, on the early returns too, so no file is held during
		// the copy to user space.
		file_ref f = fget_ref(fd);
		if (!f)
			return -EBADF;
		if (long err = vfs_statfs(f->f_path.dentry, &s))
			return err;
	}
	return out(s, buf);
}

} // namespace

int vfs_statfs(dentry* d, fs_statistics* buf)
{
	if (!d)
		return -ENODEV;
	superblock* sb = d->d_sb;
	// alloc_super starts each superblock with an empty operations table, so a filesystem that
	// installs no statfs hook ends here.
	if (!sb->s_ops || !sb->s_ops->statfs)
		return -ENOSYS;
	*buf = {};
	int err = sb->s_ops->statfs(d, buf);
	// Relies on the record being cleared before the hook ran: a hook that sets f_bsize to 4096 and
	// ignores f_frsize yields 4096 for both.
	if (!err && !buf->f_frsize)
		buf->f_frsize = buf->f_bsize;
	return err;
}

long sys_oldstat(user_ptr<const char> name, user_ptr<old_stat> buf) { return stat_name(AT_FDCWD, name, buf, 0, old_stat_copyout); }
long sys_oldlstat(user_ptr<const char> name, user_ptr<old_stat> buf) { return stat_name(AT_FDCWD, name, buf, AT_SYMLINK_NOFOLLOW, old_stat_copyout); }
long sys_oldfstat(unsigned fd, user_ptr<old_stat> buf) { return stat_fd(fd, buf, old_stat_copyout); }
long sys_stat(user_ptr<const char> name, user_ptr<stat32> buf) { return stat_name(AT_FDCWD, name, buf, 0, stat_copyout); }
long sys_lstat(user_ptr<const char> name, user_ptr<stat32> buf) { return stat_name(AT_FDCWD, name, buf, AT_SYMLINK_NOFOLLOW, stat_copyout); }
long sys_fstat(unsigned fd, user_ptr<stat32> buf) { return stat_fd(fd, buf, stat_copyout); }
long sys_stat64(user_ptr<const char> name, user_ptr<stat64_user> buf) { return stat_name(AT_FDCWD, name, buf, 0, stat64_copyout); }
long sys_lstat64(user_ptr<const char> name, user_ptr<stat64_user> buf) { return stat_name(AT_FDCWD, name, buf, AT_SYMLINK_NOFOLLOW, stat64_copyout); }
long sys_fstat64(unsigned fd, user_ptr<stat64_user> buf) { return stat_fd(fd, buf, stat64_copyout); }

long sys_fstatat64(int dfd, user_ptr<const char> name, user_ptr<stat64_user> buf, int flags)
{
	// The C library's fstat is fstatat (fd, "", buf, empty-path 0x1000):
	// accept that form as the descriptor's own status.
	constexpr int AT_EMPTY_PATH_FLAG = 0x1000;
	if ((flags & AT_EMPTY_PATH_FLAG) && dfd >= 0) {
		// One byte is enough to tell an empty name from a real one.
		char c;
		if (get_user(c, name))
			return -EFAULT;
		if (!c)
			return stat_fd(static_cast<unsigned>(dfd), buf, stat64_copyout);
		// With a real name the flag changes nothing, so it is dropped to pass the check below:
		// 0x1000 with "a" becomes an ordinary lookup with flags 0.
		flags &= ~AT_EMPTY_PATH_FLAG;
	}
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	return stat_name(dfd, name, buf, flags, stat64_copyout);
}

long sys_statfs(user_ptr<const char> name, user_ptr<statfs32> buf) { return statfs_name(name, buf, statfs_to_user32); }
long sys_fstatfs(unsigned fd, user_ptr<statfs32> buf) { return statfs_fd(fd, buf, statfs_to_user32); }

long sys_statfs64(user_ptr<const char> name, size_t size, user_ptr<fs_statistics> buf)
{
	// The copy-out writes a full fs_statistics, so a caller built with a different record size is
	// turned away before anything is looked up.
	if (size != sizeof(fs_statistics))
		return -EINVAL;
	return statfs_name(name, buf, statfs_to_user64);
}

long sys_fstatfs64(unsigned fd, size_t size, user_ptr<fs_statistics> buf)
{
	// Tested before the descriptor, so a wrong size with a bad fd gives -EINVAL, not -EBADF.
	if (size != sizeof(fs_statistics))
		return -EINVAL;
	return statfs_fd(fd, buf, statfs_to_user64);
}
