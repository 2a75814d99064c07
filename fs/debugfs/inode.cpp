// debugfs: the filesystem, creation and removal.  One superblock system
// wide; the internal mount is pinned once per existing object.
#include <zuvex/debugfs.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/init.h>
#include <zuvex/kobject.h>
#include <zuvex/module.h>
#include <zuvex/mutex.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>

namespace {

// This pointer and the count below are managed together by simple_pin_fs and simple_release_fs:
// creation takes a pin, and a failed creation or a removal gives it back.
vfsmount* debugfs_mount;
int debugfs_mount_count;
kobject* debug_kobj;

// Used by regular files created without their own operations: a read is at end of file at once,
// and a write claims all its bytes so that writers do not retry.
ssize_t default_read(file*, user_ptr<char>, size_t, loff_t*) { return 0; }
ssize_t default_write(file*, user_ptr<const char>, size_t count, loff_t*) { return static_cast<ssize_t>(count); }
int default_open(inode* ino, file* f)
{
	if (ino->i_private)
		f->private_data = ino->i_private;
	return 0;
}

const file_ops debugfs_default_fops = {
	.read = default_read,
	.write = default_write,
	.open = default_open,
};

// The target string is the inode's i_private, put there by debugfs_create_symlink. A null result
// means success with nothing to release after the walk.
void* debugfs_follow_link(dentry* d, path_walk_state* nd)
{
	int err = vfs_follow_link(nd, static_cast<const char*>(d->d_inode->i_private));
	return err ? ERR_PTR<void>(err) : nullptr;
}

const inode_operations debugfs_link_operations = {
	.readlink = generic_readlink,
	.follow_link = debugfs_follow_link,
};

// The type bits of mode choose the operations; dev matters only for the special files of the
// default case.
inode* debugfs_get_inode(superblock* sb, u32 mode, u32 dev)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	case S_IFREG:
		ino->i_fop = &debugfs_default_fops;
		break;
	case S_IFLNK:
		ino->i_op = &debugfs_link_operations;
		break;
	case S_IFDIR:
		ino->i_op = &simple_dir_inode_operations;
		ino->i_fop = &simple_dir_operations;
		// A new inode starts with one link, so a directory ends up with two.
		ino->i_nlink++;   // "." counts
		break;
	default:
		init_special_inode(ino, mode, dev);
		break;
	}
	return ino;
}

int debugfs_fill_super(superblock* sb, void*, int)
{
	static const simple_tree_entry files[] = { { "" } };
	return simple_fill_super(sb, DEBUGFS_MAGIC, files);
}

int debugfs_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_single(type, flags, data, debugfs_fill_super, mnt);
}

fs_type debugfs_type = {
	.fs_name = "debugfs",
	.fs_flags = 0,
	.get_sb = debugfs_get_sb,
	.kill_super = kill_litter_super,
	.fs_owner = nullptr,
	.fs_next = nullptr,
	.fs_instances = {},
};

// Makes the object under parent (locked by the caller).
int debugfs_create_by_name(const char* name, u32 mode, dentry* parent, dentry** out)
{
	// A free name comes back as a dentry without an inode, which is then filled in below; one with
	// an inode means the name is taken.
	dentry* d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	// Adopting the reference drops it on each return below, so the error paths need no dput.
	dentry_ref lookup_ref = dentry_ref::adopt(d); // the lookup's reference
	if (d->d_inode)
		return -EEXIST;
	inode* dir = parent->d_inode;
	inode* ino = debugfs_get_inode(dir->i_sb, mode, 0);
	if (!ino)
		return -EPERM;
	d_instantiate(d, ino);
	dget(d);   // pinned until removal
	// The ".." of a new directory is a link to its parent. simple_rmdir takes it off again.
	if (S_ISDIR(mode))
		dir->i_nlink++;
	fsnotify_create(dir, d);
	*out = d;
	return 0;
}

} // namespace

// Null stands for each kind of failure; the error code is not passed on. A null parent means the
// root of debugfs. The data pointer is stored as it is, not copied, so it must stay valid as long
// as the file can be used.
dentry* debugfs_create_file(const char* name, u32 mode, dentry* parent, void* data, const file_ops* fops)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	// The sticky bit is the only special bit a directory may keep: S_IFDIR | 04755 becomes S_IFDIR
	// | 0755. Other types keep all of 07777.
	if (S_ISDIR(mode))
		mode = (mode & 01777) | S_IFDIR;
	else
		mode = (mode & 07777) | (mode & S_IFMT);
	// The pin must come before the root is read below, because debugfs_mount may be null until the
	// first pin mounts the filesystem.
	if (simple_pin_fs(&debugfs_type, &debugfs_mount, &debugfs_mount_count))
		return nullptr;
	if (!parent)
		parent = debugfs_mount->mnt_root;
	dentry* d = nullptr;
	int err;
	{
		mutex_guard g(&parent->d_inode->i_mutex);
		err = debugfs_create_by_name(name, mode, parent, &d);
	}
	if (err) {
		// No object came into being, so the pin taken for it goes back.
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
		return nullptr;
	}
	if (data)
		d->d_inode->i_private = data;
	// Null keeps the operations chosen by debugfs_get_inode, which directories and symlinks rely
	// on.
	if (fops)
		d->d_inode->i_fop = fops;
	return d;
}
EXPORT_SYMBOL_GPL(debugfs_create_file);

dentry* debugfs_create_dir(const char* name, dentry* parent)
{
	return debugfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(debugfs_create_dir);

// The target is copied, so the caller may free its own string. On success the copy belongs to the
// inode and remove_one frees it; on failure it is still owned here.
dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target)
{
	char* link = kstrdup(target, GFP_KERNEL);
	if (!link)
		return nullptr;
	dentry* d = debugfs_create_file(name, S_IFLNK | 0777, parent, link, nullptr);
	if (!d)
		kfree(link);
	return d;
}
EXPORT_SYMBOL_GPL(debugfs_create_symlink);

namespace {

// An inode alone is not enough: a deleted dentry may keep its inode while still referenced, but it
// is no longer hashed.
bool debugfs_positive(dentry* d) { return d->d_inode && !d_unhashed(d); }

// Returns the child without taking a reference. Files have no children, so they give null just
// like empty directories.
dentry* first_positive_child(dentry* parent)
{
	for (list_head* l = parent->d_subdirs.next; l != &parent->d_subdirs; l = l->next) {
		dentry* c = container_of(l, &dentry::d_child);
		if (debugfs_positive(c))
			return c;
	}
	return nullptr;
}

// Removes d from parent (locked): 0, or the rmdir's error.
int remove_one(dentry* parent, dentry* d)
{
	if (!debugfs_positive(d))
		return 0;
	// simple_rmdir and simple_unlink drop the reference held since creation; this extra one keeps
	// d usable for d_delete.
	dget(d);
	int err = 0;
	inode* ino = d->d_inode;
	if (S_ISDIR(ino->i_mode)) {
		// Fails on a directory that still has children, and then the directory and its creation
		// reference stay.
		err = simple_rmdir(parent->d_inode, d);
	} else {
		if (S_ISLNK(ino->i_mode)) {
			// The string is freed with kfree, so a symlink's i_private must come from the kernel
			// allocator, as the kstrdup in debugfs_create_symlink ensures.
			kfree(ino->i_private);
			ino->i_private = nullptr;
		}
		err = simple_unlink(parent->d_inode, d);
	}
	if (!err)
		d_delete(d);
	dput(d);
	return err;
}

} // namespace

void debugfs_remove(dentry* d)
{
	if (!d || IS_ERR(d))
		return;
	dentry* parent = d->d_parent;
	if (!parent || !parent->d_inode)
		return;
	int err;
	{
		// The lock's block ends before the pin is released: that pin may be the last, and dropping
		// it can unmount the filesystem that holds this mutex.
		mutex_guard g(&parent->d_inode->i_mutex);
		err = remove_one(parent, d);
	}
	// A directory left in place (not empty) keeps its pin.
	if (!err)
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}
EXPORT_SYMBOL_GPL(debugfs_remove);

// Empties the tree from the leaves up in a loop, without recursion, so depth costs no stack. For
// d/a/x: a has a child, so descend; remove x; a is empty, so go up; a is now a leaf and is
// removed; d itself goes last.
void debugfs_remove_recursive(dentry* d)
{
	if (!d || IS_ERR(d) || !d->d_parent || !d->d_parent->d_inode)
		return;
	dentry* parent = d;
	for (;;) {
		dentry* child = nullptr;
		{
			mutex_guard g(&parent->d_inode->i_mutex);
			child = first_positive_child(parent);
			if (child && !first_positive_child(child)) {
				if (remove_one(parent, child))
					return;   // the removal left it: stop rather than loop
				// Each removed object returns its own pin. The mount stays up meanwhile, because d
				// still holds one.
				simple_release_fs(&debugfs_mount, &debugfs_mount_count);
				// The child list has changed, so the scan starts again from its head.
				continue;
			}
		}
		if (child) {
			parent = child;   // descend
			continue;
		}
		if (parent == d)
			break;
		parent = parent->d_parent;   // empty: up again
	}
	debugfs_remove(d);
}
EXPORT_SYMBOL_GPL(debugfs_remove_recursive);

// Returns old_dentry under its new name, or null with the name unchanged. The object keeps its
// existing pin, so the mount count does not move.
dentry* debugfs_rename(dentry* old_dir, dentry* old_dentry, dentry* new_dir, const char* new_name)
{
	dget(old_dentry);
	// Locks both directories. When one lies below the other, trap is the entry on the path between
	// them: a source equal to it would move a directory into itself, and a target equal to it is
	// an ancestor of the source.
	dentry* trap = lock_rename(new_dir, old_dir);
	dentry* result = nullptr;
	inode* odir = old_dir->d_inode;
	inode* ndir = new_dir->d_inode;
	if (odir && ndir && debugfs_positive(old_dentry) && old_dentry != trap && !d_mountpoint(old_dentry)) {
		dentry* d = lookup_one_len(new_name, new_dir, static_cast<int>(strlen(new_name)));
		if (!IS_ERR(d)) {
			// The new name must be free; an existing object is not replaced.
			if (!d->d_inode && d != trap) {
				// d_move changes the name in the dentry, but the notification needs the old one
				// too, so it is copied first.
				char* old_name = kstrdup(old_dentry->d_name.name, GFP_KERNEL);
				bool isdir = S_ISDIR(old_dentry->d_inode->i_mode);
				if (old_name && !simple_rename(odir, old_dentry, ndir, d)) {
					d_move(old_dentry, d);
					fsnotify_move(odir, ndir, old_name, old_dentry->d_name.name, isdir, nullptr,
						old_dentry->d_inode);
					result = old_dentry;
				}
				kfree(old_name);
			}
			dput(d);
		}
	}
	unlock_rename(new_dir, old_dir);
	if (!result)
		dput(old_dentry);
	return result;
}
EXPORT_SYMBOL_GPL(debugfs_rename);

int debugfs_pin_count() { return debugfs_mount_count; }

namespace {

int __init debugfs_boot_register()
{
	// Makes the "debug" directory under the kernel's sysfs directory, the usual mount point. It is
	// dropped again if the filesystem cannot be registered.
	debug_kobj = kobject_create_and_add("debug", kernel_kobj);
	if (!debug_kobj)
		return -EINVAL;
	int err = register_filesystem(&debugfs_type);
	if (err)
		kobject_put(debug_kobj);
	return err;
}
core_initcall(debugfs_boot_register);

} // namespace
