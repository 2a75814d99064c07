// "xattrfs": ramfs whose files, directories, links and special files keep
// extended attributes through the generic dispatchers over a handler
// table of three namespaces (user., trusted., security.), so that the
// VFS rules of each namespace can be driven by ordinary programs.  Like
// a disk filesystem's, the trusted namespace lists its names only to the
// administrator.  With
// the mount option "noremove" the inodes have no removexattr slot.
// Attributes live in a small table of this module, dropped with their
// inode; like every type a module registers, a mounted instance keeps
// the module loaded.
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/module.h>
#include <zuvex/mutex.h>
#include <zuvex/printk.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/xattr.h>
#include "../kernel/xattr_test_store.h"

MODULE_LICENSE("GPL");

namespace {

xattr_test_store<64, 64, 256> store;

// Listing order: user, trusted, security.
const xattr_prefix_handler* const handlers[] = { &xattr_test_handler<store, XATTR_USER_PREFIX>,
	&xattr_test_handler<store, XATTR_TRUSTED_PREFIX>, &xattr_test_handler<store, XATTR_SECURITY_PREFIX>, nullptr };

// The inode tables: ramfs's own (taken from the first root inode) with
// the attribute slots, per kind of inode, with and without removal.
enum { KIND_DIR, KIND_FILE, KIND_LINK, KIND_SPECIAL, KINDS };
inode_operations tables[2][KINDS];
const inode_operations* ramfs_tables[KINDS];
super_ops sb_ops;
bool tables_made;
mutex tables_lock;

int kind_of(unsigned mode)
{
	if (S_ISDIR(mode))
		return KIND_DIR;
	if (S_ISREG(mode))
		return KIND_FILE;
	if (S_ISLNK(mode))
		return KIND_LINK;
	return KIND_SPECIAL;
}

bool noremove_sb(superblock* sb) { return sb->s_fs_info != nullptr; }

// Link and file tables keep ramfs's own operations as well.
void fill_kind(int kind, const inode_operations* ramfs)
{
	for (int r = 0; r < 2; r++) {
		inode_operations& t = tables[r][kind];
		inode_operations x = t;
		t = *ramfs;
		t.setxattr = x.setxattr;
		t.getxattr = x.getxattr;
		t.listxattr = x.listxattr;
		t.removexattr = x.removexattr;
	}
}

// The new inode of d gets this filesystem's table of its kind.
void give_table(dentry* d)
{
	inode* ino = d->d_inode;
	if (!ino)
		return;
	int kind = kind_of(ino->i_mode);
	{
		mutex_guard g(&tables_lock);
		if (kind != KIND_SPECIAL && !ramfs_tables[kind]) {
			ramfs_tables[kind] = ino->i_ops;
			fill_kind(kind, ino->i_ops);
		}
	}
	ino->i_ops = &tables[noremove_sb(ino->i_sb)][kind];
}

const inode_operations& ramfs_dir() { return *ramfs_tables[KIND_DIR]; }

int x_create(inode* dir, dentry* d, int mode, path_walk_state* nd)
{
	int err = ramfs_dir().create(dir, d, mode, nd);
	if (!err)
		give_table(d);
	return err;
}

int x_mkdir(inode* dir, dentry* d, int mode)
{
	int err = ramfs_dir().mkdir(dir, d, mode);
	if (!err)
		give_table(d);
	return err;
}

int x_mknod(inode* dir, dentry* d, int mode, u32 dev)
{
	int err = ramfs_dir().mknod(dir, d, mode, dev);
	if (!err)
		give_table(d);
	return err;
}

int x_symlink(inode* dir, dentry* d, const char* target)
{
	int err = ramfs_dir().symlink(dir, d, target);
	if (!err)
		give_table(d);
	return err;
}

// The tables once ramfs's directory and file tables are known; links take
// ramfs's link table when the first one is made (page_symlink sets it).
void make_tables()
{
	for (int r = 0; r < 2; r++)
		for (int k = 0; k < KINDS; k++) {
			inode_operations& t = tables[r][k];
			if (k == KIND_DIR) {
				t = ramfs_dir();
				t.create = x_create;
				t.mkdir = x_mkdir;
				t.mknod = x_mknod;
				t.symlink = x_symlink;
			}
			t.setxattr = generic_setxattr;
			t.getxattr = generic_getxattr;
			t.listxattr = generic_listxattr;
			t.removexattr = r ? nullptr : generic_removexattr;
		}
}

void drop_attrs(inode* ino) { store.drop(ino); }

// "noremove" or nothing.
int parse_options(const char* data, bool* noremove)
{
	*noremove = false;
	if (!data || !*data)
		return 0;
	if (!strcmp(data, "noremove")) {
		*noremove = true;
		return 0;
	}
	return -EINVAL;
}

int xattrfs_fill(superblock* sb, void* data, int silent)
{
	bool noremove;
	if (parse_options(static_cast<const char*>(data), &noremove)) {
		if (!silent)
			printk(KERN_ERR "xattrfs: unknown options \"%s\"\n", static_cast<const char*>(data));
		return -EINVAL;
	}
	int err = ramfs_super_fill(sb, data, silent);
	if (err)
		return err;
	if (!tables_made) {
		ramfs_tables[KIND_DIR] = sb->s_root->d_inode->i_ops;
		sb_ops = *sb->s_ops;
		sb_ops.clear_inode = drop_attrs;
		make_tables();
		tables_made = true;
	}
	sb->s_ops = &sb_ops;
	sb->s_xattr_handlers = handlers;
	sb->s_fs_info = noremove ? &tables[1] : nullptr;
	give_table(sb->s_root);
	return 0;
}

int xattrfs_mount(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, xattrfs_fill, mnt);
}

fs_type xattrfs_type = { .fs_name = "xattrfs", .get_sb = xattrfs_mount, .kill_super = kill_litter_super,
	.fs_owner = THIS_MODULE };

int xattrfs_init()
{
	store.reset();
	mutex_init(&tables_lock);
	return register_filesystem(&xattrfs_type);
}

void xattrfs_exit() { (void)unregister_filesystem(&xattrfs_type); }

} // namespace

module_init(xattrfs_init);
module_exit(xattrfs_exit);
