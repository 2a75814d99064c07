// Opening files, and the calls that change attributes: truncate, mode,
// owner and times.
#include <zuvex/capability.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/mount.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include "internal.h"

namespace {

// The access mode's file mode bits: read, write, both, and none for the
// fourth value (which asks for the permissions of both, below).  The
// access mode plus one is exactly those bits.
static_assert(O_RDONLY + 1 == FMODE_READ && O_WRONLY + 1 == FMODE_WRITE && O_RDWR + 1 == (FMODE_READ | FMODE_WRITE) &&
	((O_ACCMODE + 1) & O_ACCMODE) == 0);
unsigned open_fmode(int flags) { return static_cast<unsigned>(flags + 1) & O_ACCMODE; }

// Attribute changes hold the inode's mutex against concurrent writers; a
// size change also waits for direct I/O in flight.
static int notify_change_locked(dentry* d, inode_attr_change* a)
{
	inode* ino = d->d_inode;
	mutex_guard g(&ino->i_mutex);
	if (a->valid & CHG_SIZE) {
		// The flags as they are now, under the mutex their ioctls change
		// them under: a descriptor opened for writing before the file was
		// made immutable or append-only does not cut it.
		if (ino->i_flags & (INODE_IMMUTABLE | INODE_APPEND))
			return -EPERM;
		rwsem_write_guard sem(&ino->i_alloc_sem);
		return notify_change(d, a);
	}
	return notify_change(d, a);
}

int do_truncate(dentry* d, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	if (static_cast<u64>(length) > d->d_sb->s_maxbytes)
		return -EFBIG;
	inode_attr_change a = {};
	a.valid = CHG_SIZE | CHG_MTIME | CHG_CTIME;
	a.new_size = length;
	// A truncation drops the set-id bits as a write does.
	if (unsigned kill = should_remove_suid(d))
		a.valid |= kill | CHG_FORCE;
	return notify_change_locked(d, &a);
}

} // namespace

int file_truncate_dentry(dentry* d, loff_t length)
{
	return do_truncate(d, length);
}

namespace {

// A size change writes the bytes between the old and the new end: on an
// inode under mandatory locking others' POSIX locks there refuse it.
int truncate_mandatory_check(inode* ino, file* f, loff_t length)
{
	if (!__atomic_load_n(&ino->i_flock, __ATOMIC_RELAXED) || !inode_mandatory_locking(ino))
		return 0;
	loff_t size = ino->i_size;
	if (length == size)
		return 0;
	loff_t from = length < size ? length : size;
	size_t count = static_cast<size_t>(length < size ? size - length : length - size);
	return locks_mandatory_area(2, ino, f, from, count);
}

} // namespace

namespace {

// The permission an open with flags needs on what it opens: a truncation
// writes the file whatever the access mode asks for.
constexpr unsigned char open_access_of_mode[4] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE };
static_assert(O_RDONLY == 0 && O_WRONLY == 1 && O_RDWR == 2 && O_ACCMODE == 3);
// O_TRUNC's bit moved down is MAY_WRITE's.
constexpr unsigned OPEN_TRUNC_TO_MAY_WRITE = 8;
static_assert((O_TRUNC >> OPEN_TRUNC_TO_MAY_WRITE) == MAY_WRITE);
int open_access_mask(int flags)
{
	return open_access_of_mode[flags & O_ACCMODE] | ((flags & O_TRUNC) >> OPEN_TRUNC_TO_MAY_WRITE);
}

// Devices, FIFOs and sockets are not written through their filesystem:
// a truncating open leaves them alone.
bool open_truncates(const inode* ino, int flags)
{
	unsigned type = ino->i_mode & S_IFMT;
	return (flags & O_TRUNC) && type != S_IFCHR && type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK;
}

// The checks of an open of the walk's place with flags, mask the
// permission it needs (open_access_mask): 0 for a file this open just
// made, which is opened for whatever its creator asked, whatever mode it
// was given, and is not truncated.
[[gnu::always_inline]] inline int open_check_access(path_walk_state* nd, int mask, int flags)
{
	path* p = &nd->p;
	unsigned fmode = open_fmode(flags);
	inode* ino = p->dentry->d_inode;
	if (!ino)
		return -ENOENT;
	if (S_ISLNK(ino->i_mode))
		return -ELOOP;
	if (S_ISDIR(ino->i_mode) && ((fmode & FMODE_WRITE) || (mask & MAY_WRITE)))
		return -EISDIR;
	if ((S_ISBLK(ino->i_mode) || S_ISCHR(ino->i_mode)) && (p->mnt->mnt_flags & MOUNT_NODEV))
		return -EACCES;
	if (!open_truncates(ino, flags))
		flags &= ~O_TRUNC;
	if (mask)
		if (int err = inode_permission(ino, mask))
			return err;
	// An append-only file is written only at its end: a write open must
	// ask for O_APPEND and may not truncate.
	if ((ino->i_flags & INODE_APPEND) && (((fmode & FMODE_WRITE) && !(flags & O_APPEND)) || (flags & O_TRUNC)))
		return -EPERM;
	// Leaving the access time alone is for the owner.
	if ((flags & O_NOATIME) && current_fsuid() != ino->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	// Leases the open conflicts with are broken before it goes on.
	if (int err = break_lease(ino, (static_cast<unsigned>(flags) & ~O_ACCMODE) | fmode))
		return err;
	if (flags & O_TRUNC) {
		// Writers stay out while a running program denies them.
		if (int err = get_write_access(ino))
			return err;
		int err = 0;
		if (inode_mandatory_locking(ino))
			err = locks_foreign_posix_held(ino);
		if (!err)
			err = do_truncate(p->dentry, 0);
		put_write_access(ino);
		return err;
	}
	return 0;
}

// file_open_dentry's body, in line in the open of a name (every open
// goes through it) and out of line for the other callers.
[[gnu::always_inline]] inline file* open_dentry(dentry* d, vfsmount* mnt, int flags, file* f, int (*open)(inode*, file*))
{
	inode* ino = d->d_inode;
	unsigned fmode = open_fmode(flags) | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	// Asked only of a file opened for writing.
	bool counts_mount = false;
	int err = 0;
	if (fmode & FMODE_WRITE) {
		// A program being executed denies writers; the mount's write
		// access lasts as long as the file (read-only mounts and
		// remounts depend on it).
		counts_mount = file_counts_mount_writes(ino);
		if ((err = get_write_access(ino)))
			goto unopened;
		if (counts_mount && (err = mnt_want_write(mnt))) {
			put_write_access(ino);
			goto unopened;
		}
	}
	f->f_path = { mnt, d };
	// The open method still sees O_NOCTTY (terminals honour it) and O_EXCL
	// (block devices claim themselves for an exclusive open); they go once
	// it ran, with the other creation flags.
	f->f_flags = flags & ~(O_CREAT | O_TRUNC);
	f->f_mode = fmode;
	f->f_op = ino->i_fops;
	f->f_mapping = ino->i_mapping;
	file_list_add(f, ino->i_sb);
	if (!open && f->f_op)
		open = f->f_op->open;
	if (open && (err = open(ino, f)))
		goto undo;
	// The window comes from the mapping the open method settled on (a
	// device node's file reads the device's cache, not the node's).
	file_ra_state_init(&f->f_ra, f->f_mapping);
	f->f_flags &= ~(O_NOCTTY | O_EXCL);
	// Direct access needs a mapping that can do it.
	if ((f->f_flags & O_DIRECT) && (!f->f_mapping || !f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO)) {
		fput(f);
		return ERR_PTR<file>(-EINVAL);
	}
	return f;

undo:
	// The open never completed: nothing was opened that a release or a
	// close notification would stand for.
	if (fmode & FMODE_WRITE) {
		put_write_access(ino);
		if (counts_mount)
			mnt_drop_write(mnt);
	}
	file_list_del(f);
	f->f_op = nullptr;
	f->f_path = {};
unopened:
	file_put_unopened(f);
	dput(d);
	mntput(mnt);
	return ERR_PTR<file>(err);
}

// lookup_result_to_file's body, in line in the open of a name.
[[gnu::always_inline]] inline file* open_result(path_walk_state* nd, int flags)
{
	file* f = nd->intent_file;
	nd->intent_file = nullptr;
	if (f->f_path.dentry) {
		path_put(&nd->p);
		nd->p = {};
		return f;
	}
	path p = nd->p;
	nd->p = {};
	return open_dentry(p.dentry, p.mnt, flags, f, nullptr);
}

// An open that failed once the walk ended: the intent file and the
// walk's place go.
file* open_fail(path_walk_state* nd, int err)
{
	open_intent_release(nd);
	path_put(&nd->p);
	nd->p = {};
	return ERR_PTR<file>(err);
}

// Opens what the walk found (not made by this open).  A truncation
// writes through the filesystem: the mount stays writable until the file
// holds its own access, or for the truncation alone.  In line: every
// open of a name without O_CREAT ends here.
[[gnu::always_inline]] inline file* open_found(path_walk_state* nd, int flags)
{
	if (IS_ERR(nd->intent_file))
		return open_fail(nd, PTR_ERR(nd->intent_file));
	inode* ino = nd->p.dentry->d_inode;
	vfsmount* written = nullptr;
	if (ino && open_truncates(ino, flags)) {
		if (int err = mnt_want_write(nd->p.mnt))
			return open_fail(nd, err);
		written = nd->p.mnt;
	}
	if (int err = open_check_access(nd, open_access_mask(flags), flags)) {
		if (written)
			mnt_drop_write(written);
		return open_fail(nd, err);
	}
	file* f = open_result(nd, flags);
	if (written)
		mnt_drop_write(written);
	return f;
}

// An open with O_CREAT: the walk stops at the parent, the intent file is
// allocated before the last name is looked up (a filesystem may open it
// there or in its create), and the name is made when it is missing.  A
// final symbolic link is followed to the parent of what it names, whose
// last name is then looked up (and made) the same way, for at most
// MAX_CREATE_LINKS links: a dangling link's target is created.
file* open_create(int dfd, const char* name, int flags, int mode)
{
	path_walk_state nd;
	if (int err = path_walk_start(dfd, name, LOOKUP_PARENT, &nd))
		return ERR_PTR<file>(err);
	if (nd.last_type != LAST_NORM || nd.trailing_slash)
		return open_fail(&nd, -EISDIR);
	file* f = get_empty_filp();
	if (!f)
		return open_fail(&nd, -ENFILE);
	open_intent_set(&nd, f, flags, mode);
	nd.flags = (nd.flags & ~LOOKUP_PARENT) | LOOKUP_OPEN | LOOKUP_CREATE | ((flags & O_EXCL) ? LOOKUP_EXCL : 0);
	// The last name a followed link ends with, copied out of the link's
	// text before the filesystem takes the text back.
	char link_last[NAME_MAX + 1];
	nd.last_name_copy = link_last;
	for (int links = 0;;) {
		path child;
		// Creation holds the parent's mutex from the lookup to the end
		// of the create; an existing object is opened without it.
		inode* dir = nd.p.dentry->d_inode;
		mutex_guard guard(&dir->i_mutex);
		if (int err = lookup_component_locked(&nd.p, &nd.last, &child, &nd)) {
			guard.unlock();
			return open_fail(&nd, err);
		}
		if (IS_ERR(nd.intent_file)) {
			guard.unlock();
			path_put(&child);
			return open_fail(&nd, PTR_ERR(nd.intent_file));
		}
		if (!child.dentry->d_inode) {
			int err = mnt_want_write(nd.p.mnt);
			if (err) {
				guard.unlock();
				path_put(&child);
				return open_fail(&nd, err);
			}
			// The mount stays writable until the file holds its own
			// access.
			vfsmount* mnt = nd.p.mnt;
			err = vfs_create(dir, child.dentry, mode & ~current_fs()->umask, &nd);
			guard.unlock();
			// The new name is the open's place from here.
			path_put(&nd.p);
			nd.p = child;
			if (!err && IS_ERR(nd.intent_file))
				err = PTR_ERR(nd.intent_file);
			if (!err)
				err = open_check_access(&nd, 0, flags & ~O_TRUNC);
			if (err) {
				mnt_drop_write(mnt);
				return open_fail(&nd, err);
			}
			// lookup_result_to_file gives the place (and its mount
			// reference) to the file, whose own mount reference and
			// write access keep the mount here for the drop.
			f = lookup_result_to_file(&nd, flags);
			mnt_drop_write(mnt);
			return f;
		}
		guard.unlock();
		if (flags & O_EXCL) {
			path_put(&child);
			return open_fail(&nd, -EEXIST);
		}
		// What is mounted on the name is what the open finds; it is no
		// final link to be left alone.
		if (child.mnt != nd.p.mnt && (flags & O_NOFOLLOW)) {
			path_put(&child);
			return open_fail(&nd, -ELOOP);
		}
		inode* ino = child.dentry->d_inode;
		if (!S_ISLNK(ino->i_mode)) {
			path_put(&nd.p);
			nd.p = child;
			if (S_ISDIR(ino->i_mode))
				return open_fail(&nd, -EISDIR);
			break;
		}
		if (flags & O_NOFOLLOW) {
			path_put(&child);
			return open_fail(&nd, -ELOOP);
		}
		int err = walk_follow_final_link(&child, &nd);
		path_put(&child);
		if (err)
			return open_fail(&nd, err);
		// A filesystem that resolved the link itself moved the walk to
		// the target.
		if (nd.last_type == LAST_BIND)
			break;
		if (nd.last_type != LAST_NORM || nd.trailing_slash)
			return open_fail(&nd, -EISDIR);
		if (links == MAX_CREATE_LINKS)
			return open_fail(&nd, -ELOOP);
		links++;
	}
	return open_found(&nd, flags);
}

// The open of a name: a walk for the open, with or without creation.
[[gnu::always_inline]] inline file* path_open_file(int dfd, const char* name, int flags, int mode)
{
	if (flags & O_CREAT)
		return open_create(dfd, name, flags, mode);
	unsigned lf = (flags & O_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	if (flags & O_DIRECTORY)
		lf |= LOOKUP_DIRECTORY;
	path_walk_state nd;
	if (int err = open_intent_lookup(dfd, name, lf, &nd, flags))
		return ERR_PTR<file>(err);
	return open_found(&nd, flags);
}

} // namespace

file* file_open_dentry(dentry* d, vfsmount* mnt, int flags, file* f, int (*open)(inode*, file*))
{
	return open_dentry(d, mnt, flags, f, open);
}

file* lookup_result_to_file(path_walk_state* nd, int flags) { return open_result(nd, flags); }

file* dentry_open(dentry* d, vfsmount* mnt, int flags)
{
	file* f = get_empty_filp();
	if (!f) {
		dput(d);
		mntput(mnt);
		return ERR_PTR<file>(-ENFILE);
	}
	return file_open_dentry(d, mnt, flags, f, nullptr);
}

file* lookup_instantiate_filp(path_walk_state* nd, dentry* d, int (*open)(inode*, file*))
{
	file* f = nd->intent_file;
	// Only an open's walk has an intent, and it is opened once.
	if (!f)
		return ERR_PTR<file>(-EINVAL);
	if (IS_ERR(f) || f->f_path.dentry)
		return f;
	if (IS_ERR(d)) {
		open_intent_release(nd);
		nd->intent_file = ERR_PTR<file>(PTR_ERR(d));
		return nd->intent_file;
	}
	nd->intent_file = file_open_dentry(dget(d), mntget(nd->p.mnt), nd->intent_open_flags, f, open);
	return nd->intent_file;
}

file* filp_open(const char* name, int flags, int mode) { return path_open_file(AT_FDCWD, name, flags, mode); }

namespace {

// The open calls' one body, in line in both: open(2) is the common one and
// a call through to openat(2) would cost it a second frame.
[[gnu::always_inline]] inline long open_name(int dfd, user_ptr<const char> user_name, int flags, int mode)
{
	user_path_name name(user_name);
	if (IS_ERR(name.name))
		return PTR_ERR(name.name);
	int fd = alloc_fd(0, flags & O_CLOEXEC);
	if (fd >= 0) {
		file* f = path_open_file(dfd, name.name, flags, mode);
		if (IS_ERR(f)) {
			put_unused_fd(fd);
			fd = PTR_ERR(f);
		} else {
			fsnotify_open(f->f_path.dentry);
			fd_install_table(current->files, fd, f);
		}
	}
	return fd;
}

} // namespace

long sys_openat(int dfd, user_ptr<const char> user_name, int flags, int mode)
{
	return open_name(dfd, user_name, flags, mode);
}

long sys_open(user_ptr<const char> name, int flags, int mode) { return open_name(AT_FDCWD, name, flags, mode); }

template <typename Op>
static long on_path(user_ptr<const char> user_name, unsigned lookup_flags, Op op)
{
	return on_path_at(AT_FDCWD, user_name, lookup_flags, [&op](path& p) { return op(p.dentry); });
}

// The mode is 16 bits wide; all ones keeps the current mode (only the
// change time moves).  The file type always stays.
static long chmod_change(dentry* d, unsigned mode)
{
	inode* ino = d->d_inode;
	mode &= 0xffff;
	inode_attr_change a = {};
	a.valid = CHG_MODE | CHG_CTIME;
	if (mode == 0xffff)
		mode = ino->i_mode;
	a.new_mode = (mode & S_IALLUGO) | (ino->i_mode & S_IFMT);
	return notify_change_locked(d, &a);
}

static long chown_change(dentry* d, unsigned uid, unsigned gid)
{
	inode_attr_change a = {};
	a.valid = CHG_CTIME;
	if (uid != static_cast<unsigned>(-1)) {
		a.valid |= CHG_UID;
		a.new_uid = uid;
	}
	if (gid != static_cast<unsigned>(-1)) {
		a.valid |= CHG_GID;
		a.new_gid = gid;
	}
	// A change of owner clears set-user-ID, and set-group-ID with group
	// execute, on non-directories.
	inode* ino = d->d_inode;
	if (!S_ISDIR(ino->i_mode)) {
		unsigned kill = S_ISUID;
		if (ino->i_mode & 010)
			kill |= S_ISGID;
		if (ino->i_mode & kill) {
			a.valid |= CHG_MODE;
			a.new_mode = ino->i_mode & ~kill;
		}
	}
	return notify_change_locked(d, &a);
}

// Changes through a mount are bracketed by a write access to it.
static long chmod_common(const path& p, unsigned mode)
{
	long err = mnt_want_write(p.mnt);
	if (err)
		return err;
	err = chmod_change(p.dentry, mode);
	mnt_drop_write(p.mnt);
	return err;
}

static long chown_common(const path& p, unsigned uid, unsigned gid)
{
	long err = mnt_want_write(p.mnt);
	if (err)
		return err;
	err = chown_change(p.dentry, uid, gid);
	mnt_drop_write(p.mnt);
	return err;
}

long sys_chmod(user_ptr<const char> name, unsigned mode)
{
	return on_path_at(AT_FDCWD, name, LOOKUP_FOLLOW, [mode](path& p) { return chmod_common(p, mode); });
}

long sys_fchmodat(int dfd, user_ptr<const char> name, unsigned mode)
{
	return on_path_at(dfd, name, LOOKUP_FOLLOW, [mode](path& p) { return chmod_common(p, mode); });
}

long sys_fchmod(unsigned fd, unsigned mode)
{
	return on_fd(fd, [mode](file* f) { return chmod_common(f->f_path, mode); });
}

long sys_chown(user_ptr<const char> name, unsigned uid, unsigned gid)
{
	return on_path_at(AT_FDCWD, name, LOOKUP_FOLLOW, [uid, gid](path& p) { return chown_common(p, uid, gid); });
}

long sys_lchown(user_ptr<const char> name, unsigned uid, unsigned gid)
{
	return on_path_at(AT_FDCWD, name, 0, [uid, gid](path& p) { return chown_common(p, uid, gid); });
}

long sys_fchown(unsigned fd, unsigned uid, unsigned gid)
{
	return on_fd(fd, [uid, gid](file* f) { return chown_common(f->f_path, uid, gid); });
}

long sys_fchownat(int dfd, user_ptr<const char> name, unsigned uid, unsigned gid, int flags)
{
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	unsigned follow = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	return on_path_at(dfd, name, follow, [uid, gid](path& p) { return chown_common(p, uid, gid); });
}

// The 16-bit id forms: 0xffff is "no change".
static unsigned id_from16(unsigned short id) { return id == 0xffff ? static_cast<unsigned>(-1) : id; }

long sys_chown16(user_ptr<const char> name, unsigned short uid, unsigned short gid)
{
	return sys_chown(name, id_from16(uid), id_from16(gid));
}

long sys_lchown16(user_ptr<const char> name, unsigned short uid, unsigned short gid)
{
	return sys_lchown(name, id_from16(uid), id_from16(gid));
}

long sys_fchown16(unsigned fd, unsigned short uid, unsigned short gid)
{
	return sys_fchown(fd, id_from16(uid), id_from16(gid));
}

static long truncate_path(user_ptr<const char> name, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	return on_path(name, LOOKUP_FOLLOW, [length](dentry* d) -> long {
		inode* ino = d->d_inode;
		if (S_ISDIR(ino->i_mode))
			return -EISDIR;
		if (!S_ISREG(ino->i_mode))
			return -EINVAL;
		if (int err = inode_permission(ino, MAY_WRITE))
			return err;
		// Append-only data is only ever added to.
		if (ino->i_flags & INODE_APPEND)
			return -EPERM;
		if (int err = break_lease(ino, FMODE_WRITE))
			return err;
		if (int err = truncate_mandatory_check(ino, nullptr, length))
			return err;
		return do_truncate(d, length);
	});
}

long sys_truncate(user_ptr<const char> name, long length) { return truncate_path(name, length); }
long sys_truncate64(user_ptr<const char> name, loff_t length) { return truncate_path(name, length); }

// The 32-bit form zero-extends and, without O_LARGEFILE, stops at 2 GiB.
static long truncate_fd(unsigned fd, loff_t length, bool small)
{
	if (length < 0)
		return -EINVAL;
	return on_fd(fd, [length, small](file* f) -> long {
		inode* ino = f->f_path.dentry->d_inode;
		if (!S_ISREG(ino->i_mode) || !(f->f_mode & FMODE_WRITE))
			return -EINVAL;
		if (small && !(f->f_flags & O_LARGEFILE) && length > 0x7fffffff)
			return -EINVAL;
		if (int err = truncate_mandatory_check(ino, f, length))
			return err;
		return do_truncate(f->f_path.dentry, length);
	});
}

long sys_ftruncate(unsigned fd, unsigned long length) { return truncate_fd(fd, static_cast<loff_t>(length), true); }
long sys_ftruncate64(unsigned fd, loff_t length) { return truncate_fd(fd, length, false); }

static bool valid_nsec(long ns) { return ns == UTIME_NOW || ns == UTIME_OMIT || (ns >= 0 && ns <= 999999999); }

// times: none for "now", else access and modification time with the
// UTIME_NOW/UTIME_OMIT markers.  A null name with a real descriptor
// changes the open file.
long utimes_set(int dfd, user_ptr<const char> user_name, const timespec* times, int flags)
{
	if (times && (!valid_nsec(times[0].tv_nsec) || !valid_nsec(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;
	auto apply = [times](dentry* d) -> long {
		inode_attr_change a = {};
		a.valid = CHG_ATIME | CHG_MTIME | CHG_CTIME;
		inode* ino = d->d_inode;
		long err = 0;
		if (times) {
			if (times[0].tv_nsec == UTIME_OMIT)
				a.valid &= ~CHG_ATIME;
			else if (times[0].tv_nsec != UTIME_NOW) {
				a.valid |= CHG_ATIME_SET;
				a.new_atime = times[0];
			}
			if (times[1].tv_nsec == UTIME_OMIT)
				a.valid &= ~CHG_MTIME;
			else if (times[1].tv_nsec != UTIME_NOW) {
				a.valid |= CHG_MTIME_SET;
				a.new_mtime = times[1];
			}
			// Times of the caller's choosing are the owner's business only
			// (inode_change_ok), which a filesystem with its own attribute
			// changes may widen (FAT's allow_utime).
			a.valid |= CHG_TIMES_SET;
		} else if (ino->i_flags & INODE_IMMUTABLE) {
			err = -EACCES;
		} else if (current_fsuid() != ino->i_uid && !capable(CAP_FOWNER)) {
			// "Now" needs write access when not the owner.
			err = inode_permission(ino, MAY_WRITE);
		}
		if (!err)
			err = notify_change_locked(d, &a);
		return err;
	};
	if (!user_name && dfd != AT_FDCWD) {
		if (flags)
			return -EINVAL;
		return on_fd(static_cast<unsigned>(dfd), [&apply](file* f) { return apply(f->f_path.dentry); });
	}
	unsigned follow = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	return on_path_at(dfd, user_name, follow, [&apply](path& p) { return apply(p.dentry); });
}

long sys_utimensat(int dfd, user_ptr<const char> name, user_ptr<const timespec> utimes, int flags)
{
	timespec t[2];
	if (utimes) {
		if (copy_from_user(t, utimes, sizeof(t)))
			return -EFAULT;
		if (t[0].tv_nsec == UTIME_OMIT && t[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return utimes_set(dfd, name, utimes ? t : nullptr, flags);
}

long sys_futimesat(int dfd, user_ptr<const char> name, user_ptr<const timeval_user> utimes)
{
	timespec t[2];
	if (utimes) {
		timeval_user tv[2];
		if (copy_from_user(tv, utimes, sizeof(tv)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if (tv[i].tv_usec < 0 || tv[i].tv_usec >= 1000000)
				return -EINVAL;
			t[i].tv_sec = tv[i].tv_sec;
			t[i].tv_nsec = tv[i].tv_usec * 1000;
		}
	}
	return utimes_set(dfd, name, utimes ? t : nullptr, 0);
}

long sys_utimes(user_ptr<const char> name, user_ptr<const timeval_user> utimes) { return sys_futimesat(AT_FDCWD, name, utimes); }

long sys_utime(user_ptr<const char> name, user_ptr<const utimbuf_user> times)
{
	timespec t[2];
	if (times) {
		utimbuf_user u;
		if (copy_from_user(&u, times, sizeof(u)))
			return -EFAULT;
		t[0] = { u.actime, 0 };
		t[1] = { u.modtime, 0 };
	}
	return utimes_set(AT_FDCWD, name, times ? t : nullptr, 0);
}

long vfs_stat_at(int dfd, user_ptr<const char> user_name, kstat* st, int flags)
{
	unsigned follow = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	user_path_name name(user_name);
	if (IS_ERR(name.name))
		return PTR_ERR(name.name);
	if (dfd == AT_FDCWD || *name.name == '/') {
		// A cached name whose attributes need nothing that sleeps is read
		// with preemption off and no count taken or dropped.
		preempt_guard g;
		path p;
		if (path_lookup_borrowed(name.name, follow, &p)) {
			inode* ino = p.dentry->d_inode;
			auto* get = ino->i_ops ? ino->i_ops->getattr : nullptr;
			if (!get || get == simple_getattr) {
				if (get)
					return get(p.mnt, p.dentry, st);
				generic_fillattr(ino, st);
				return 0;
			}
		}
	}
	path p;
	if (long err = path_lookup_at(dfd, name.name, follow, &p))
		return err;
	inode* ino = p.dentry->d_inode;
	long err;
	if (ino->i_ops && ino->i_ops->getattr) {
		err = ino->i_ops->getattr(p.mnt, p.dentry, st);
	} else {
		generic_fillattr(ino, st);
		err = 0;
	}
	path_put(&p);
	return err;
}

long vfs_fstat(unsigned fd, kstat* st)
{
	return on_fd(fd, [st](file* f) -> long {
		inode* ino = f->f_path.dentry->d_inode;
		if (ino->i_ops && ino->i_ops->getattr)
			return ino->i_ops->getattr(f->f_path.mnt, f->f_path.dentry, st);
		generic_fillattr(ino, st);
		return 0;
	});
}

long sys_readlinkat(int dfd, user_ptr<const char> name, user_ptr<char> buf, int size)
{
	if (size <= 0)
		return -EINVAL;
	return on_path_at(dfd, name, 0, [buf, size](path& p) -> long {
		inode* ino = p.dentry->d_inode;
		if (!ino->i_ops || !ino->i_ops->readlink)
			return -EINVAL;
		if (!access_ok(buf, static_cast<unsigned long>(size)))
			return -EFAULT;
		return ino->i_ops->readlink(p.dentry, buf, size);
	});
}

long sys_readlink(user_ptr<const char> name, user_ptr<char> buf, int size) { return sys_readlinkat(AT_FDCWD, name, buf, size); }

// Access checks run with the real ids as the filesystem identity.
long sys_faccessat(int dfd, user_ptr<const char> name, int mode)
{
	if (mode & ~7)
		return -EINVAL;
	cred* c = prepare_creds();
	if (!c)
		return -ENOMEM;
	c->fsuid = c->uid;
	c->fsgid = c->gid;
	if (!(c->secure_bits & (1u << 2))) {
		if (c->uid != 0)
			c->effective = cap_set{};
		else
			c->effective = c->permitted;
	}
	const cred* old = override_creds(c);
	long err = on_path_at(dfd, name, LOOKUP_FOLLOW, [mode](path& p) -> long {
		inode* ino = p.dentry->d_inode;
		if ((mode & MAY_EXEC) && S_ISREG(ino->i_mode) && (p.mnt->mnt_flags & MOUNT_NOEXEC))
			return -EACCES;
		long e = inode_permission(ino, mode);
		if (!e && (mode & MAY_WRITE) && (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode) || S_ISLNK(ino->i_mode)) &&
		    __mnt_is_readonly(p.mnt))
			e = -EROFS;
		return e;
	});
	revert_creds(old);
	put_cred(c);
	return err;
}

long sys_access(user_ptr<const char> name, int mode) { return sys_faccessat(AT_FDCWD, name, mode); }

long sys_creat(user_ptr<const char> name, int mode) { return sys_open(name, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// i_writecount counts writers when positive and deniers (programs being
// executed, deny-write mappings) when negative; the test and the change
// are one step, with preemption off (a writer and a denier preempting each
// other could both pass the test).
int get_write_access(inode* ino)
{
	preempt_guard g;
	if (ino->i_writecount < 0)
		return -ETXTBSY;
	ino->i_writecount++;
	return 0;
}

void put_write_access(inode* ino)
{
	preempt_guard g;
	ino->i_writecount--;
}

int inode_deny_writers(file* f)
{
	inode* ino = f->f_path.dentry->d_inode;
	preempt_guard g;
	if (ino->i_writecount > 0)
		return -ETXTBSY;
	ino->i_writecount--;
	return 0;
}

void inode_allow_writers(file* f)
{
	inode* ino = f->f_path.dentry->d_inode;
	preempt_guard g;
	ino->i_writecount++;
}

// Opens of files whose position means nothing.
int nonseekable_open(inode*, file* f)
{
	f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

// Files above 2 GiB need O_LARGEFILE.
int generic_file_open(inode* ino, file* f)
{
	if (!(f->f_flags & O_LARGEFILE) && ino->i_size > 0x7fffffff)
		return -EOVERFLOW;
	return 0;
}

int vfs_getattr(vfsmount* mnt, dentry* d, kstat* st)
{
	inode* ino = d->d_inode;
	if (ino->i_ops && ino->i_ops->getattr)
		return ino->i_ops->getattr(mnt, d, st);
	generic_fillattr(ino, st);
	return 0;
}

long vfs_stat(const char* name, kstat* st) { return vfs_stat_at(AT_FDCWD, user_ptr(name), st, 0); }
long vfs_lstat(const char* name, kstat* st) { return vfs_stat_at(AT_FDCWD, user_ptr(name), st, AT_SYMLINK_NOFOLLOW); }

// Space for a byte range, reserved by the filesystem's allocate_range.
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	if (offset < 0 || len <= 0)
		return -EINVAL;
	// A mode is a variant of keeping the size; what else it asks is the
	// filesystem's to accept or refuse.
	if (mode && !(mode & 1))
		return -EOPNOTSUPP;
	file_ref_fast ref(static_cast<unsigned>(fd));
	file* f = ref.get();
	if (!f)
		return -EBADF;
	long ret = -EBADF;
	if (f->f_mode & FMODE_WRITE) {
		inode* ino = f->f_path.dentry->d_inode;
		unsigned m = ino->i_mode;
		if ((m & S_IFMT) == S_IFIFO)
			ret = -ESPIPE;
		else if (!S_ISREG(m) && !S_ISDIR(m))
			ret = -ENODEV;
		else if (loff_t end; __builtin_add_overflow(offset, len, &end) || static_cast<u64>(end) > ino->i_sb->s_maxbytes)
			ret = -EFBIG;
		else if (ino->i_ops && ino->i_ops->allocate_range)
			ret = ino->i_ops->allocate_range(ino, mode, offset, len);
		else
			ret = -EOPNOTSUPP;
	}
	return ret;
}

asmlinkage long sys_vhangup()
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_hangup_current_ctty();
	return 0;
}
