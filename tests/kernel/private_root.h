// A fresh ramfs made the root and working directory for the scope of a
// test; on leaving, every dentry, inode, file, mount and superblock taken
// must have been given back.
#pragma once
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>

namespace {

struct counts {
	int dentries, inodes, files, mounts, supers;
};

counts now()
{
	return { dentries_in_use(), inodes_in_use(), files_in_use(), mounts_in_use(), superblock_count() };
}

// A fresh ramfs as root and working directory for the scope of a test.
class private_root {
public:
	explicit private_root(ktest_ctx* t) : t_(t), before_(now())
	{
		if (!get_fs_type("ramfs"))
			(void)ramfs_register();
		mnt_ = vfs_kern_mount(get_fs_type("ramfs"), 0, "ramfs", nullptr);
		if (IS_ERR(mnt_)) {
			mnt_ = nullptr;
			return;
		}
		fs_struct* fs = current_fs();
		old_root_ = fs->root;
		old_pwd_ = fs->pwd;
		fs->root = { mntget(mnt_), dget(mnt_->mnt_root) };
		fs->pwd = { mntget(mnt_), dget(mnt_->mnt_root) };
		umask_ = fs->umask;
		fs->umask = 0;
	}
	~private_root()
	{
		vfs_set_identity(0, 0);
		if (!mnt_)
			return;
		fs_struct* fs = current_fs();
		path_put(&fs->root);
		path_put(&fs->pwd);
		fs->root = old_root_;
		fs->pwd = old_pwd_;
		fs->umask = umask_;
		mntput(mnt_);
		counts after = now();
		KT_EXPECT_EQ(t_, after.dentries, before_.dentries);
		KT_EXPECT_EQ(t_, after.inodes, before_.inodes);
		KT_EXPECT_EQ(t_, after.files, before_.files);
		KT_EXPECT_EQ(t_, after.mounts, before_.mounts);
		KT_EXPECT_EQ(t_, after.supers, before_.supers);
	}
	bool ok() const { return mnt_ != nullptr; }
	private_root(const private_root&) = delete;
	private_root& operator=(const private_root&) = delete;

private:
	ktest_ctx* t_;
	counts before_;
	vfsmount* mnt_ = nullptr;
	path old_root_{}, old_pwd_{};
	unsigned umask_ = 0;
};

} // namespace
