// The initial RAM filesystem unpacker's file calls: the ordinary system
// calls on the init thread's root.
#include <zuvex/fs.h>
#include <zuvex/initramfs.h>
#include <zuvex/syscalls.h>

namespace {

// Adapts kernel file operations to plain-pointer signatures and gathers them in one table of
// function pointers, through which an unpacker can create, fill, stamp and remove files. Path and
// buffer arguments pass through user_ptr first, since the calls beneath take user-space pointers.
// Results come back unchanged to the table's user, which has to check them itself.
int c_open(const char* p, int flags, unsigned mode) { return sys_open(user_ptr(p), flags, mode); }
long c_write(int fd, const void* buf, size_t n) { return sys_write(fd, user_ptr(static_cast<const char*>(buf)), n); }
int c_close(int fd) { return sys_close(fd); }
int c_fchown(int fd, unsigned uid, unsigned gid) { return sys_fchown(fd, uid, gid); }
int c_fchmod(int fd, unsigned mode) { return sys_fchmod(fd, mode); }
int c_ftruncate(int fd, unsigned long len) { return sys_ftruncate(fd, len); }
int c_mkdir(const char* p, unsigned mode) { return sys_mkdir(user_ptr(p), mode); }
int c_mknod(const char* p, unsigned mode, unsigned dev) { return sys_mknod(user_ptr(p), mode, dev); }
int c_symlink(const char* t, const char* p) { return sys_symlink(user_ptr(t), user_ptr(p)); }
int c_link(const char* o, const char* n) { return sys_link(user_ptr(o), user_ptr(n)); }
int c_chown(const char* p, unsigned uid, unsigned gid) { return sys_chown(user_ptr(p), uid, gid); }
int c_lchown(const char* p, unsigned uid, unsigned gid) { return sys_lchown(user_ptr(p), uid, gid); }
int c_chmod(const char* p, unsigned mode) { return sys_chmod(user_ptr(p), mode); }
int c_utimes(const char* p, u32 mtime)
{
	// Access and modification times both get the one given value with zero nanoseconds: 1000
	// becomes {1000, 0} twice.
	timespec t[2] = { { static_cast<long>(mtime), 0 }, { static_cast<long>(mtime), 0 } };
	// Not following links stamps a symlink itself, not its target.
	return utimes_set(AT_FDCWD, user_ptr(p), t, AT_SYMLINK_NOFOLLOW);
}
int c_lstat_mode(const char* p, unsigned* mode)
{
	kstat st;
	long err = vfs_stat_at(AT_FDCWD, user_ptr(p), &st, AT_SYMLINK_NOFOLLOW);
	// On failure *mode is left untouched, so callers must test the result before reading it.
	if (!err)
		*mode = st.mode;
	return err;
}
int c_unlink(const char* p) { return sys_unlink(user_ptr(p)); }
int c_rmdir(const char* p) { return sys_rmdir(user_ptr(p)); }

} // namespace

// Initialised by position: entries must keep initramfs_sink's member order, and swapping
// same-signature ones such as c_chown and c_lchown would still compile.
const initramfs_sink initramfs_syscall_sink = {
	c_open, c_write, c_close, c_fchown, c_fchmod, c_ftruncate, c_mkdir, c_mknod, c_symlink,
	c_link, c_chown, c_lchown, c_chmod, c_utimes, c_lstat_mode, c_unlink, c_rmdir,
};
