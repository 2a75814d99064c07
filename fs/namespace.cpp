// The mount tree: mounts attach a filesystem's root over a dentry of a
// parent mount; the first mount is rootfs at the root of the tree.
#include <zuvex/bug.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>

vfsmount* root_mount;

namespace {

list_head mount_hash = { &mount_hash, &mount_hash };
int nr_mounts;

} // namespace

vfsmount* alloc_vfsmnt(const char* name)
{
	auto* mnt = static_cast<vfsmount*>(kzalloc(sizeof(vfsmount), GFP_KERNEL));
	if (!mnt)
		return nullptr;
	if (name && !(mnt->mnt_devname = kstrdup(name, GFP_KERNEL))) {
		kfree(mnt);
		return nullptr;
	}
	mnt->mnt_count = 1;
	INIT_LIST_HEAD(&mnt->mnt_hash_link);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_child);
	nr_mounts++;
	return mnt;
}

void free_vfsmnt(vfsmount* mnt)
{
	kfree(mnt->mnt_devname);
	kfree(mnt);
	nr_mounts--;
}

int simple_set_mnt(vfsmount* mnt, superblock* sb)
{
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(sb->s_root);
	return 0;
}

vfsmount* mntget(vfsmount* mnt)
{
	if (mnt)
		mnt->mnt_count++;
	return mnt;
}

void mntput(vfsmount* mnt)
{
	if (!mnt || --mnt->mnt_count)
		return;
	superblock* sb = mnt->mnt_sb;
	dput(mnt->mnt_root);
	free_vfsmnt(mnt);
	deactivate_super(sb);
}

vfsmount* lookup_mnt(vfsmount* mnt, dentry* d)
{
	list_for_each(p, &mount_hash) {
		vfsmount* m = list_entry(p, &vfsmount::mnt_hash_link);
		if (m->mnt_parent == mnt && m->mnt_mountpoint == d)
			return mntget(m);
	}
	return nullptr;
}

// Crosses into the mount on *d, if any; true when it moved.
bool follow_down(vfsmount** mnt, dentry** d)
{
	vfsmount* child = lookup_mnt(*mnt, *d);
	if (!child)
		return false;
	mntput(*mnt);
	*mnt = child;
	dput(*d);
	*d = dget(child->mnt_root);
	return true;
}

// From a mount's root to the dentry it is mounted on; true when it moved.
bool follow_up(vfsmount** mnt, dentry** d)
{
	vfsmount* parent = (*mnt)->mnt_parent;
	if (parent == *mnt)
		return false;
	mntget(parent);
	dentry* mp = dget((*mnt)->mnt_mountpoint);
	dput(*d);
	*d = mp;
	mntput(*mnt);
	*mnt = parent;
	return true;
}

int do_add_mount(vfsmount* newmnt, const path* at, unsigned flags)
{
	if (!S_ISDIR(at->dentry->d_inode->i_mode))
		return -ENOTDIR;
	if (vfsmount* m = lookup_mnt(at->mnt, at->dentry)) {
		bool same = m->mnt_sb == newmnt->mnt_sb && m->mnt_root == at->dentry;
		mntput(m);
		if (same)
			return -EBUSY;
	}
	newmnt->mnt_flags = flags;
	newmnt->mnt_parent = mntget(at->mnt);
	newmnt->mnt_mountpoint = dget(at->dentry);
	at->dentry->d_mounted++;
	list_add_tail(&newmnt->mnt_hash_link, &mount_hash);
	list_add_tail(&newmnt->mnt_child, &at->mnt->mnt_mounts);
	mntget(newmnt);     // the tree's reference
	return 0;
}

int mounts_in_use() { return nr_mounts; }

// The first mount: rootfs at the root, the boot task's root and working
// directory on it.
void mnt_init()
{
	if (int err = rootfs_register())
		panic("Can't register rootfs: %d", err);
	fs_type* rootfs = get_fs_type("rootfs");
	vfsmount* mnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	fs_type_put(rootfs);
	root_mount = mnt;
	fs_struct* fs = current_fs();
	fs->root = { mntget(mnt), dget(mnt->mnt_root) };
	fs->pwd = { mntget(mnt), dget(mnt->mnt_root) };
}
