// A fresh ramfs made the root and working directory for the scope of a
// test (private_root), or the root of a fresh mount namespace as well
// (private_ns, in private_ns.h); on leaving, every dentry, inode, file,
// mount and superblock taken must have been given back.
#pragma once
#include <zuvex/delay.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/rcupdate.h>
#include <zuvex/workqueue.h>

namespace {

struct vfs_object_counts {
	int dentries, inodes, files, mounts, supers;
};

// The inode a name leads to without following a final link, or null.
inline inode* inode_of(const char* name)
{
	path p;
	if (kern_path(name, 0, &p))
		return nullptr;
	inode* ino = p.dentry->d_inode;
	path_put(&p);
	return ino;
}

inline vfs_object_counts vfs_object_counts_now()
{
	return { dentries_in_use(), inodes_in_use(), files_in_use(), mounts_in_use(), superblock_count() };
}

inline bool operator==(const vfs_object_counts& a, const vfs_object_counts& b)
{
	return a.dentries == b.dentries && a.inodes == b.inodes && a.files == b.files && a.mounts == b.mounts &&
		a.supers == b.supers;
}

// Releases left pending by earlier work (work items, read-copy-update
// callbacks, a short sleep for tasks on their way out) run before a count:
// the counts are global, and an earlier test's objects that went during
// this one would show as this one's (a full check under load once saw a
// mount go during a private namespace's test).
inline void vfs_objects_settle()
{
	flush_scheduled_work();
	synchronize_rcu();
	msleep(10);
	flush_scheduled_work();
}

inline vfs_object_counts vfs_object_counts_settled()
{
	vfs_objects_settle();
	return vfs_object_counts_now();
}

// The counts must come back exactly: a test's own deferred releases are
// given a few settles to run first.
inline void vfs_object_counts_expect(ktest_ctx* t, const vfs_object_counts& before)
{
	vfs_object_counts after = vfs_object_counts_now();
	for (int tries = 0; tries < 5 && !(after == before); tries++)
		after = vfs_object_counts_settled();
	KT_EXPECT_EQ(t, after.dentries, before.dentries);
	KT_EXPECT_EQ(t, after.inodes, before.inodes);
	KT_EXPECT_EQ(t, after.files, before.files);
	KT_EXPECT_EQ(t, after.mounts, before.mounts);
	KT_EXPECT_EQ(t, after.supers, before.supers);
}

inline fs_type* ramfs_type()
{
	if (!get_fs_type("ramfs"))
		(void)ramfs_register();
	return get_fs_type("ramfs");
}

// The task's root and working directory (and umask, 0 meanwhile) swapped
// for a mount's root, and back.
class root_swap {
public:
	void enter(vfsmount* mnt)
	{
		fs_struct* fs = current_fs();
		old_root_ = fs->root;
		old_pwd_ = fs->pwd;
		fs->root = { mntget(mnt), dget(mnt->mnt_root) };
		fs->pwd = { mntget(mnt), dget(mnt->mnt_root) };
		umask_ = fs->umask;
		fs->umask = 0;
	}
	void leave()
	{
		fs_struct* fs = current_fs();
		path_put(&fs->root);
		path_put(&fs->pwd);
		fs->root = old_root_;
		fs->pwd = old_pwd_;
		fs->umask = umask_;
	}

private:
	path old_root_{}, old_pwd_{};
	unsigned umask_ = 0;
};

class private_root {
public:
	explicit private_root(ktest_ctx* t) : t_(t), before_(vfs_object_counts_settled())
	{
		mnt_ = vfs_kern_mount(ramfs_type(), 0, "ramfs", nullptr);
		if (IS_ERR(mnt_)) {
			mnt_ = nullptr;
			return;
		}
		swap_.enter(mnt_);
	}
	~private_root()
	{
		vfs_set_identity(0, 0);
		if (!mnt_)
			return;
		swap_.leave();
		mntput(mnt_);
		vfs_object_counts_expect(t_, before_);
	}
	bool ok() const { return mnt_ != nullptr; }
	private_root(const private_root&) = delete;
	private_root& operator=(const private_root&) = delete;

private:
	ktest_ctx* t_;
	vfs_object_counts before_;
	vfsmount* mnt_ = nullptr;
	root_swap swap_;
};

} // namespace
