// ramfs and rootfs: files that live only in memory, pinned by their
// dentries until unlinked.
#include <zuvex/backing-dev.h>
#include <zuvex/fs.h>
#include <zuvex/mm.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/splice.h>

namespace {

// Builds an in-memory filesystem from the kernel's generic simple_* and page-cache helpers and
// registers it under two names that share one superblock filler. A mount goes through get_sb_nodev
// to ramfs_super_fill, which makes the root directory. Create, mkdir and mknod funnel into
// ramfs_node_make, while symlink has its own path because it must store its target before the name
// appears. Inodes come from ramfs_inode_new and point at one shared ramfs_backing_dev_info, which
// only rootfs_register initialises.
constexpr unsigned long RAMFS_MAGIC = 0x858458F6;

// generic_delete_inode drops an inode at its last reference instead of caching it, so unlinked
// files give their memory back.
const super_ops ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

int ramfs_node_make(inode* dir, dentry* d, int mode, u32 dev);
int ramfs_dir_make(inode* dir, dentry* d, int mode);
int ramfs_file_create(inode* dir, dentry* d, int mode, path_walk_state*);
int ramfs_link_make(inode* dir, dentry* d, const char* target);

const inode_operations ramfs_dir_inode_operations = {
	.create = ramfs_file_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_link_make,
	.mkdir = ramfs_dir_make,
	.rmdir = simple_rmdir,
	.mknod = ramfs_node_make,
	.rename = simple_rename,
};

const inode_operations ramfs_file_inode_operations = {
	.getattr = simple_getattr,
};

const file_ops ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.mmap = generic_file_mmap,
	.fsync = simple_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

// File pages are the only copy: never written back, never reclaimed.
const mapping_ops ramfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

backing_dev_info ramfs_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB |
		BDI_CAP_MAP_DIRECT | BDI_CAP_MAP_COPY | BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP |
		BDI_CAP_EXEC_MAP,
	.unplug_io_fn = default_unplug_io_fn,
};

// The inode joins the dentry; the extra reference pins it until unlink.
void bind_and_pin(inode* dir, dentry* d, inode* ino)
{
	// In a setgid directory a new node takes the directory's group, and a subdirectory also takes
	// the bit, so the rule carries on downwards: mkdir with 0755 under a 02775 directory of group
	// 50 gives mode 02755, group 50.
	if (dir->i_mode & S_ISGID) {
		ino->i_gid = dir->i_gid;
		if (S_ISDIR(ino->i_mode))
			ino->i_mode |= S_ISGID;
	}
	// The dentry takes over the caller's inode reference, so callers must not iput after this.
	d_instantiate(d, ino);
	dget(d);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
}

int ramfs_node_make(inode* dir, dentry* d, int mode, u32 dev)
{
	inode* ino = ramfs_inode_new(dir->i_sb, mode, dev);
	if (!ino)
		return -ENOSPC;
	bind_and_pin(dir, d, ino);
	return 0;
}

int ramfs_dir_make(inode* dir, dentry* d, int mode)
{
	int err = ramfs_node_make(dir, d, mode | S_IFDIR, 0);
	// The child's ".." entry counts as a link to the parent, added only once the child exists.
	if (!err)
		dir->i_nlink++;
	return err;
}

int ramfs_file_create(inode* dir, dentry* d, int mode, path_walk_state*)
{
	return ramfs_node_make(dir, d, mode | S_IFREG, 0);
}

// The length passed on includes the terminating NUL, so the target "abc" counts as 4.
int ramfs_link_make(inode* dir, dentry* d, const char* target)
{
	inode* ino = ramfs_inode_new(dir->i_sb, S_IFLNK | 0777, 0);
	if (!ino)
		return -ENOSPC;
	// The text goes into the link's page cache, with its size.
	if (int err = page_symlink(ino, target, static_cast<int>(strlen(target)) + 1)) {
		// No dentry holds the inode yet, so this drops its only reference.
		iput(ino);
		return err;
	}
	bind_and_pin(dir, d, ino);
	return 0;
}

int ramfs_mount(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, ramfs_super_fill, mnt);
}

int rootfs_mount(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	// MF_NOUSER keeps user space from mounting rootfs itself.
	return get_sb_nodev(type, flags | MF_NOUSER, data, ramfs_super_fill, mnt);
}

// kill_litter_super drops the extra dentry references from bind_and_pin at unmount; a plain kill
// would find them still held.
fs_type ramfs_fs_type = { .fs_name = "ramfs", .get_sb = ramfs_mount, .kill_super = kill_litter_super };
fs_type rootfs_fs_type = { .fs_name = "rootfs", .get_sb = rootfs_mount, .kill_super = kill_litter_super };

} // namespace

inode* ramfs_inode_new(superblock* sb, unsigned mode, u32 dev)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->i_mapping->a_ops = &ramfs_aops;
	ino->i_mapping->backing_dev = &ramfs_backing_dev_info;
	mapping_set_gfp_mask(ino->i_mapping, GFP_HIGHUSER);
	mapping_set_unevictable(ino->i_mapping);
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	simple_inode_set_ops(ino, dev, &ramfs_file_inode_operations, &ramfs_file_operations, &ramfs_dir_inode_operations);
	return ino;
}

int ramfs_super_fill(superblock* sb, void*, int)
{
	// The largest file offset is 8 TiB less one byte.
	sb->s_maxbytes = (1ull << 43) - 1;
	sb->s_blocksize = FILE_BLOCK_SIZE;
	sb->s_blocksize_bits = FILE_BLOCK_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_ops = &ramfs_ops;
	// Timestamps keep full nanoseconds. This must precede the root inode, whose times come from
	// current_fs_time(sb).
	sb->s_time_gran = 1;
	inode* root = ramfs_inode_new(sb, S_IFDIR | 0755, 0);
	if (!root)
		return -ENOMEM;
	dentry* d = d_alloc_root(root);
	if (!d) {
		iput(root);
		return -ENOMEM;
	}
	sb->s_root = d;
	return 0;
}
EXPORT_SYMBOL_GPL(ramfs_super_fill);

int rootfs_register()
{
	int err = bdi_init(&ramfs_backing_dev_info);
	if (err)
		return err;
	err = register_filesystem(&rootfs_fs_type);
	if (err)
		bdi_destroy(&ramfs_backing_dev_info);
	return err;
}

// Does no bdi_init of its own, so rootfs_register has to run first.
int __init ramfs_register() { return register_filesystem(&ramfs_fs_type); }
fs_initcall(ramfs_register);
