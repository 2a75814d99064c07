// The single sysfs superblock and the start-up of the filesystem.
#include <zuvex/backing-dev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include "sysfs.h"

// Registers sysfs at start-up and mounts it once inside the kernel, keeping that mount in
// sysfs_internal_mount. sysfs_fs_init sets up the backing device, then the filesystem type, then
// the mount, and a failure undoes the earlier steps in reverse. Mounts go through get_sb_single
// and so share one superblock; sysfs_fill_super fills it when it is first made, publishes it in
// sysfs_superblock and ties its root to sysfs_root_entry.
vfsmount* sysfs_internal_mount;

namespace {

const super_ops sysfs_super_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

int sysfs_fill_super(superblock* sb, void*, int)
{
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = SYSFS_MAGIC;
	sb->s_ops = &sysfs_super_ops;
	sb->s_time_gran = 1;
	sysfs_superblock = sb;
	inode* root = sysfs_inode_get(&sysfs_root_entry);
	if (!root) {
		printk(KERN_DEBUG "sysfs: could not get root inode\n");
		sysfs_superblock = nullptr;
		return -ENOMEM;
	}
	dentry* d = d_alloc_root(root);
	if (!d) {
		printk(KERN_DEBUG "%s: could not get root dentry!\n", "sysfs_fill_super");
		// d_alloc_root takes over the inode reference only when it succeeds, so it is dropped
		// here.
		iput(root);
		sysfs_superblock = nullptr;
		return -ENOMEM;
	}
	d->d_fsdata = &sysfs_root_entry;
	sb->s_root = d;
	return 0;
}

int sysfs_fs_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_single(type, flags, data, sysfs_fill_super, mnt);
}

fs_type sysfs_fs_type = { .fs_name = "sysfs", .get_sb = sysfs_fs_get_sb, .kill_super = kill_anon_super };

} // namespace

int sysfs_fs_init()
{
	int err = bdi_init(&sysfs_backing_dev_info);
	if (err)
		return err;
	err = register_filesystem(&sysfs_fs_type);
	if (err) {
		bdi_destroy(&sysfs_backing_dev_info);
		return err;
	}
	vfsmount* m = kern_mount_data(&sysfs_fs_type, nullptr);
	if (IS_ERR(m)) {
		printk(KERN_ERR "sysfs: could not mount!\n");
		(void)unregister_filesystem(&sysfs_fs_type);
		bdi_destroy(&sysfs_backing_dev_info);
		return PTR_ERR(m);
	}
	sysfs_internal_mount = m;
	return 0;
}
