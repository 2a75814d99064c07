// Extended attributes: the twelve calls (set, get, list, remove; by path,
// by path without following a final link, by descriptor), the VFS entry
// points and the generic per-namespace dispatchers.
#include <zuvex/capability.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/module.h>
#include <zuvex/owned_ref.h>
#include <zuvex/security.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/xattr.h>
#include "internal.h"

namespace {

using kbuf = owned_ref<char, kfree>;

// strlen leaves out the prefix's NUL, so only the leading bytes are compared. A name that consists
// of the prefix alone matches too.
bool has_prefix(const char* name, const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

// A special file (FIFO, device node) of a filesystem without inode
// operations for it has no table at all.
const inode_operations* iops(const inode* ino) { return ino->i_ops; }

// Picks the rule by the name's namespace and returns 0 or a negative errno. The order matters: the
// immutable and append-only test comes first, so it also stops writes to the namespaces that
// return early below. The VFS entry points call this before their security hook.
int xattr_permission_check(inode* ino, const char* name, int mask)
{
	if ((mask & MAY_WRITE) && (ino->i_flags & (INODE_IMMUTABLE | INODE_APPEND)))
		return -EPERM;
	// The filesystem and the security module decide about these.
	if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX))
		return 0;
	// The mask plays no part here, so reading a trusted attribute needs the capability just as
	// changing one does.
	if (has_prefix(name, XATTR_TRUSTED_PREFIX))
		return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
	if (has_prefix(name, XATTR_USER_PREFIX)) {
		// User attributes are the file's content's business: only plain
		// files and directories carry them, and in a sticky directory
		// only its owner changes them.
		if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
			return -EPERM;
		if (S_ISDIR(ino->i_mode) && (ino->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
			current_fsuid() != ino->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
	}
	// Reached by user attributes that passed the tests above and by names in no known namespace;
	// both then depend on the inode's ordinary permissions for the mask.
	return inode_permission(ino, mask);
}

} // namespace

// Runs the namespace check first, then takes i_mutex for the security hook and the store, so no
// other holder of the mutex can change the inode between the two. The guard releases it on every
// return. A filesystem with its own setxattr has the final say, even for security names; only
// without one does the security module get to store them.
int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags)
{
	inode* ino = d->d_inode;
	int err = xattr_permission_check(ino, name, MAY_WRITE);
	if (err)
		return err;
	mutex_guard lock(&ino->i_mutex);
	err = security_inode_may_setxattr(d, name, value, size, flags);
	if (err)
		return err;
	const inode_operations* ops = iops(ino);
	if (ops && ops->setxattr) {
		err = ops->setxattr(d, name, value, size, flags);
		if (!err) {
			fsnotify_xattr(d);
			// The module is told only after the filesystem has stored the value. The fallback
			// below needs no such call, since there the module does the storing itself.
			security_inode_note_setxattr(d, name, value, size, flags);
		}
		return err;
	}
	if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
		err = security_inode_set_sec_xattr(ino, name + XATTR_SECURITY_PREFIX_LEN, value, size, flags);
		if (!err)
			fsnotify_xattr(d);
		return err;
	}
	return -EOPNOTSUPP;
}

// Expects the name with its security prefix already removed. A null buffer or zero size asks only
// for the length, and nothing is allocated or copied.
ssize_t xattr_getsecurity(inode* ino, const char* name, void* buffer, size_t size)
{
	if (!buffer || !size)
		return security_inode_get_sec_xattr(ino, name, nullptr, 0);
	void* value = nullptr;
	int len = security_inode_get_sec_xattr(ino, name, &value, 1);
	if (len < 0)
		return len;
	ssize_t result = len;
	if (static_cast<size_t>(len) > size)
		result = -ERANGE;
	else
		memcpy(buffer, value, len);
	// The value came from the security module, so it goes back through the module's release call.
	// Both the copied and the too-small case pass here; returning early on -ERANGE would leak it.
	security_release_secctx(static_cast<char*>(value), len);
	return result;
}

// Security names are offered to the security module first. Only its -EOPNOTSUPP lets the
// filesystem's getxattr try; any other result, errors included, is final. Unlike the setter, this
// takes no i_mutex.
ssize_t vfs_getxattr(dentry* d, const char* name, void* buffer, size_t size)
{
	inode* ino = d->d_inode;
	int err = xattr_permission_check(ino, name, MAY_READ);
	if (err)
		return err;
	err = security_inode_may_getxattr(d, name);
	if (err)
		return err;
	if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
		ssize_t r = xattr_getsecurity(ino, name + XATTR_SECURITY_PREFIX_LEN, buffer, size);
		if (r != -EOPNOTSUPP)
			return r;
	}
	const inode_operations* ops = iops(ino);
	if (ops && ops->getxattr)
		return ops->getxattr(d, name, buffer, size);
	return -EOPNOTSUPP;
}

ssize_t vfs_listxattr(dentry* d, char* buffer, size_t size)
{
	int err = security_inode_may_listxattr(d);
	if (err)
		return err;
	const inode_operations* ops = iops(d->d_inode);
	if (ops && ops->listxattr)
		return ops->listxattr(d, buffer, size);
	ssize_t r = security_inode_list_sec_xattrs(d->d_inode, buffer, size);
	// The security module's answer may be a needed length greater than the buffer. With size 10
	// and r 24 the caller gets -ERANGE; with size 0 it gets 24, to size its next call.
	if (size && r > static_cast<ssize_t>(size))
		return -ERANGE;
	return r;
}

// A filesystem without removexattr is refused before any permission check; there is no fallback to
// the security module as there is for setting. The mutex covers only the removal itself, and the
// notification is sent after it is dropped.
int vfs_removexattr(dentry* d, const char* name)
{
	inode* ino = d->d_inode;
	const inode_operations* ops = iops(ino);
	if (!ops || !ops->removexattr)
		return -EOPNOTSUPP;
	int err = xattr_permission_check(ino, name, MAY_WRITE);
	if (err)
		return err;
	err = security_inode_may_removexattr(d, name);
	if (err)
		return err;
	{
		mutex_guard lock(&ino->i_mutex);
		err = ops->removexattr(d, name);
	}
	if (!err)
		fsnotify_xattr(d);
	return err;
}

namespace {

// The handler whose prefix leads the name, and the rest of the name.
const xattr_prefix_handler* xattr_resolve_name(const xattr_prefix_handler* const* handlers, const char** name)
{
	if (!*name || !handlers)
		return nullptr;
	// The array ends with a null pointer and the first match wins, so a handler whose prefix
	// begins another's must come after it. The caller's name pointer moves past the prefix only on
	// a match.
	for (; *handlers; handlers++) {
		const char* prefix = (*handlers)->prefix;
		size_t n = strlen(prefix);
		if (strncmp(*name, prefix, n) == 0) {
			*name += n;
			return *handlers;
		}
	}
	return nullptr;
}

} // namespace

ssize_t generic_getxattr(dentry* d, const char* name, void* buffer, size_t size)
{
	const xattr_prefix_handler* h = xattr_resolve_name(d->d_sb->s_xattr_handlers, &name);
	if (!h)
		return -EOPNOTSUPP;
	return h->get(d->d_inode, name, buffer, size);
}
EXPORT_SYMBOL_GPL(generic_getxattr);

int generic_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags)
{
	const xattr_prefix_handler* h = xattr_resolve_name(d->d_sb->s_xattr_handlers, &name);
	if (!h)
		return -EOPNOTSUPP;
	// An empty value is stored, not taken for a removal.
	if (size == 0)
		value = "";
	return h->set(d->d_inode, name, value, size, flags);
}
EXPORT_SYMBOL_GPL(generic_setxattr);

int generic_removexattr(dentry* d, const char* name)
{
	const xattr_prefix_handler* h = xattr_resolve_name(d->d_sb->s_xattr_handlers, &name);
	if (!h)
		return -EOPNOTSUPP;
	// Removal shares the handler's set call and is marked by a null value. XATTR_REPLACE asks that
	// the attribute already exist. This is why generic_setxattr swaps in a non-null pointer for
	// empty values.
	return h->set(d->d_inode, name, nullptr, 0, XATTR_REPLACE);
}
EXPORT_SYMBOL_GPL(generic_removexattr);

// Joins the handlers' lists end to end and returns the total length. A null buffer makes each
// handler report only its length.
ssize_t generic_listxattr(dentry* d, char* buffer, size_t size)
{
	const xattr_prefix_handler* const* handlers = d->d_sb->s_xattr_handlers;
	if (!handlers)
		return 0;
	size_t total = 0;
	if (!buffer) {
		for (; *handlers; handlers++)
			total += (*handlers)->list(d->d_inode, nullptr, 0, nullptr, 0);
		return total;
	}
	for (; *handlers; handlers++) {
		size_t n = (*handlers)->list(d->d_inode, buffer + total, size - total, nullptr, 0);
		// The comparison is against the room left, not the whole buffer. With size 25 and handlers
		// needing 10 and 20 bytes, the second sees 15 left and the call returns -ERANGE.
		if (n > size - total)
			return -ERANGE;
		total += n;
	}
	return total;
}
EXPORT_SYMBOL_GPL(generic_listxattr);

namespace {

// The name of a set, get or remove: 1 to 255 characters.
struct xattr_name {
	char text[XATTR_NAME_MAX + 1];
	[[nodiscard]] int copy(user_ptr<const char> user_name)
	{
		long n = strncpy_from_user(text, user_name, sizeof(text));
		if (n < 0)
			return n;
		// strncpy_from_user returns the length without the NUL, or the full buffer size when it
		// found none. A 255-character name gives 255 and fits with its NUL; a longer one gives 256
		// and is refused, so text is terminated whenever copy returns 0.
		if (n == 0 || n == static_cast<long>(sizeof(text)))
			return -ERANGE;
		return 0;
	}
};

long xattr_set_from_user(dentry* d, user_ptr<const char> user_name, user_ptr<const void> user_value, size_t size,
	int flags)
{
	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	xattr_name name;
	if (int err = name.copy(user_name))
		return err;
	kbuf value;
	if (size) {
		// Checked before kmalloc, so a caller's size cannot demand an allocation above the limit.
		// With size 0 this whole block is skipped and user_value is never read.
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		value = kbuf::adopt(static_cast<char*>(kmalloc(size, GFP_KERNEL)));
		if (!value)
			return -ENOMEM;
		if (copy_from_user(value.get(), user_value, size))
			return -EFAULT;
	}
	return vfs_setxattr(d, name.text, value.get(), size, flags);
}

// Gets and lists fill a zeroed kernel buffer of at most the size limit
// and copy back what the filesystem reports; a full-sized buffer that
// was still too small means the value can never be read.
template <typename Fill>
long xattr_fill_to_user(user_ptr<void> user_buf, size_t size, size_t limit, Fill fill)
{
	kbuf buf;
	if (size) {
		if (size > limit)
			size = limit;
		buf = kbuf::adopt(static_cast<char*>(kzalloc(size, GFP_KERNEL)));
		if (!buf)
			return -ENOMEM;
	}
	// With size 0 no buffer was allocated, so fill is asked only for the length and nothing is
	// copied out.
	ssize_t r = fill(buf.get(), size);
	if (r > 0 && size && copy_to_user(user_buf, buf.get(), r))
		return -EFAULT;
	// size was cut down to limit above, so an oversized request also compares as equal here. A
	// smaller buffer keeps -ERANGE, which tells the caller that a larger one may work.
	if (r == -ERANGE && size >= limit)
		return -E2BIG;
	return r;
}

long xattr_get_to_user(dentry* d, user_ptr<const char> user_name, user_ptr<void> user_buf, size_t size)
{
	xattr_name name;
	if (int err = name.copy(user_name))
		return err;
	return xattr_fill_to_user(user_buf, size, XATTR_SIZE_MAX,
		[&](char* buf, size_t n) { return vfs_getxattr(d, name.text, buf, n); });
}

long xattr_list_to_user(dentry* d, user_ptr<char> user_buf, size_t size)
{
	return xattr_fill_to_user(user_buf, size, XATTR_LIST_MAX,
		[&](char* buf, size_t n) { return vfs_listxattr(d, buf, n); });
}

long xattr_remove_from_user(dentry* d, user_ptr<const char> user_name)
{
	xattr_name name;
	if (int err = name.copy(user_name))
		return err;
	return vfs_removexattr(d, name.text);
}

// Changes hold write access to the mount for their whole run.
template <typename Op>
long with_write_access(const path& p, Op op)
{
	long err = mnt_want_write(p.mnt);
	if (err)
		return err;
	// The result is kept rather than returned at once, because every successful mnt_want_write
	// must be paired with mnt_drop_write, whether or not op failed.
	err = op(p.dentry);
	mnt_drop_write(p.mnt);
	return err;
}

// The lambdas capture the arguments by reference, so they must run before this function returns.
// Write access is taken once the path is resolved, on the mount where the lookup ended, and before
// the name and value are copied from user space.
long setxattr_path(user_ptr<const char> pathname, unsigned follow, user_ptr<const char> name,
	user_ptr<const void> value, size_t size, int flags)
{
	return on_path_at(AT_FDCWD, pathname, follow, [&](path& p) {
		return with_write_access(p, [&](dentry* d) { return xattr_set_from_user(d, name, value, size, flags); });
	});
}

long removexattr_path(user_ptr<const char> pathname, unsigned follow, user_ptr<const char> name)
{
	return on_path_at(AT_FDCWD, pathname, follow, [&](path& p) {
		return with_write_access(p, [&](dentry* d) { return xattr_remove_from_user(d, name); });
	});
}

} // namespace

long sys_setxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<const void> value, size_t size,
	int flags)
{
	return setxattr_path(pathname, LOOKUP_FOLLOW, name, value, size, flags);
}

long sys_lsetxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<const void> value, size_t size,
	int flags)
{
	return setxattr_path(pathname, 0, name, value, size, flags);
}

long sys_fsetxattr(int fd, user_ptr<const char> name, user_ptr<const void> value, size_t size, int flags)
{
	// No lookup is needed: the open file's own path supplies both the mount for write access and
	// the dentry.
	return on_fd(fd, [&](file* f) {
		return with_write_access(f->f_path,
			[&](dentry* d) { return xattr_set_from_user(d, name, value, size, flags); });
	});
}

long sys_getxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<void> value, size_t size)
{
	return on_path_at(AT_FDCWD, pathname, LOOKUP_FOLLOW,
		[&](path& p) { return xattr_get_to_user(p.dentry, name, value, size); });
}

long sys_lgetxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<void> value, size_t size)
{
	return on_path_at(AT_FDCWD, pathname, 0, [&](path& p) { return xattr_get_to_user(p.dentry, name, value, size); });
}

long sys_fgetxattr(int fd, user_ptr<const char> name, user_ptr<void> value, size_t size)
{
	return on_fd(fd, [&](file* f) { return xattr_get_to_user(f->f_path.dentry, name, value, size); });
}

long sys_listxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size)
{
	return on_path_at(AT_FDCWD, pathname, LOOKUP_FOLLOW,
		[&](path& p) { return xattr_list_to_user(p.dentry, list, size); });
}

long sys_llistxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size)
{
	return on_path_at(AT_FDCWD, pathname, 0, [&](path& p) { return xattr_list_to_user(p.dentry, list, size); });
}

long sys_flistxattr(int fd, user_ptr<char> list, size_t size)
{
	return on_fd(fd, [&](file* f) { return xattr_list_to_user(f->f_path.dentry, list, size); });
}

long sys_removexattr(user_ptr<const char> pathname, user_ptr<const char> name)
{
	return removexattr_path(pathname, LOOKUP_FOLLOW, name);
}

long sys_lremovexattr(user_ptr<const char> pathname, user_ptr<const char> name)
{
	return removexattr_path(pathname, 0, name);
}

long sys_fremovexattr(int fd, user_ptr<const char> name)
{
	return on_fd(fd, [&](file* f) {
		return with_write_access(f->f_path, [&](dentry* d) { return xattr_remove_from_user(d, name); });
	});
}
