// The anon_inodefs filesystem: one shared inode under which every
// descriptor of a kernel object (epoll, signalfd, timerfd, eventfd) gets a
// dentry named after its kind and a file with the object's operations.
#include <zuvex/anon_inodes.h>
#include <zuvex/err.h>
#include <zuvex/init.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>

namespace {

vfsmount* anon_inode_mount;
inode* anon_inode_shared;

const file_ops anon_inode_fops = {};

// Nobody looks these names up: a dentry goes as soon as its file closes.
const dentry_ops anon_inodefs_dentry_ops = { .drop_unused = pseudo_dentry_delete };

int anon_inodefs_mount_sb(fs_type* type, unsigned, const char*, void*, vfsmount* mnt)
{
	return get_sb_pseudo(type, "anon_inode:", nullptr, ANON_INODE_FS_MAGIC, mnt);
}

fs_type anon_inodefs_type = {
	.fs_name = "anon_inodefs",
	.get_sb = anon_inodefs_mount_sb,
	.kill_super = kill_anon_super,
};

inode* anon_inode_make()
{
	inode* ino = new_inode(anon_inode_mount->mnt_sb);
	if (!ino)
		return nullptr;
	ino->i_fops = &anon_inode_fops;
	// Dirty from the start so that writeback never lists it.
	{
		spin_guard g(&inode_lock);
		ino->i_state = ISTATE_DIRTY;
	}
	ino->i_mode = 0600;
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_kernel_time();
	return ino;
}

int __init anon_inode_init()
{
	int err = register_filesystem(&anon_inodefs_type);
	if (!err) {
		vfsmount* m = kern_mount_data(&anon_inodefs_type, nullptr);
		if (IS_ERR(m)) {
			err = PTR_ERR(m);
		} else {
			anon_inode_mount = m;
			anon_inode_shared = anon_inode_make();
			if (anon_inode_shared)
				return 0;
			err = -ENOMEM;
			anon_inode_mount = nullptr;
			mntput(m);
		}
		(void)unregister_filesystem(&anon_inodefs_type);
	}
	panic("<3>anon_inode_init() failed (%d)\n", err);
}

} // namespace

int anon_inode_getfd(const char* name, const file_ops* fops, void* priv, int flags)
{
	if (!anon_inode_shared)
		return -ENODEV;
	int fd = alloc_fd(0, flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	hashed_name q = { name, static_cast<u32>(strlen(name)), 0 };
	q.hash = full_name_hash(q.name, q.len);
	dentry* d = d_alloc(anon_inode_mount->mnt_sb->s_root, &q);
	if (!d) {
		put_unused_fd(fd);
		return -ENOMEM;
	}
	inode_get_ref(anon_inode_shared);
	d->d_op = &anon_inodefs_dentry_ops;
	// Not hashed, but not unhashed either, so that its path is shown
	// without " (deleted)".
	d->d_flags &= ~D_UNHASHED;
	d_instantiate(d, anon_inode_shared);
	file* f = alloc_file(anon_inode_mount, d, FMODE_READ | FMODE_WRITE, fops);
	if (!f) {
		dput(d);
		put_unused_fd(fd);
		return -ENFILE;
	}
	{
		// The write access the release of a writable file gives back.
		preempt_guard g;
		anon_inode_shared->i_writecount++;
	}
	f->f_mapping = anon_inode_shared->i_mapping;
	f->f_pos = 0;
	f->f_flags = O_RDWR | (flags & O_NONBLOCK);
	f->f_version = 0;
	f->private_data = priv;
	file_list_add(f, anon_inode_mount->mnt_sb);
	fd_install(fd, f);
	return fd;
}

fs_initcall(anon_inode_init);
