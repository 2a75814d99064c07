// Which names stay in the dentry cache: negative entries of the in-memory
// filesystems go at their last put, and a directory being removed (rmdir,
// or replaced by a rename) is out of the hash while its filesystem works.
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mount.h>
#include <zuvex/stat_user.h>
#include <zuvex/syscalls.h>
#include "private_ns.h"
#include "private_root.h"

namespace {

// Whether the cache holds an entry for name under dir (positive or not).
bool cached(dentry* dir, const char* name)
{
	hashed_name q = { name, static_cast<u32>(strlen(name)), full_name_hash(name, static_cast<u32>(strlen(name))) };
	dentry* d = d_lookup(dir, &q);
	if (!d)
		return false;
	dput(d);
	return true;
}

// A failed lookup of a missing name leaves nothing cached, on ramfs (the
// private root) and on tmpfs mounted below it; a name that exists stays.
void negative_entries_of_simple_filesystems_stay_cached(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, nullptr), 0);
	const char* dirs[] = { "/", "/t" };
	for (const char* dir : dirs) {
		path p;
		KT_ASSERT_EQ(t, kern_path(dir, 0, &p), 0);
		char missing[64], present[64];
		snprintf(missing, sizeof(missing), "%s/missing", dir[1] ? dir : "");
		snprintf(present, sizeof(present), "%s/present", dir[1] ? dir : "");
		stat64_user st;
		KT_EXPECT_EQ(t, sys_stat64(ktest_kbuf(missing), ktest_kbuf(&st)), -ENOENT);
		KT_EXPECT(t, !cached(p.dentry, "missing"));
		long fd = sys_open(ktest_kbuf(present), O_CREAT | O_RDWR, 0644);
		KT_EXPECT(t, fd >= 0);
		if (fd >= 0)
			KT_EXPECT_EQ(t, sys_close(fd), 0);
		KT_EXPECT(t, cached(p.dentry, "present"));
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(present)), 0);
		KT_EXPECT(t, !cached(p.dentry, "present"));
		path_put(&p);
	}
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
}

// A filesystem whose directory entries nobody pins (as on a disk): rmdir
// and rename record what the cache shows of the victim at the moment the
// filesystem is asked.
struct victim_view {
	int calls;
	bool unhashed;
	bool found_by_lookup;
};
victim_view seen;

void look_at_victim(dentry* victim)
{
	seen.calls++;
	seen.unhashed = d_unhashed(victim);
	seen.found_by_lookup = cached(victim->d_parent, victim->d_name.name);
}

int unpinned_mkdir(inode* dir, dentry* d, int mode);
int unpinned_rmdir(inode* dir, dentry* d)
{
	look_at_victim(d);
	d->d_inode->i_nlink = 0;
	dir->i_nlink--;
	return 0;
}

int unpinned_rename(inode* old_dir, dentry*, inode* new_dir, dentry* target)
{
	if (target->d_inode) {
		look_at_victim(target);
		target->d_inode->i_nlink = 0;
		old_dir->i_nlink--;
	} else if (old_dir != new_dir) {
		old_dir->i_nlink--;
		new_dir->i_nlink++;
	}
	return 0;
}

dentry* unpinned_lookup(inode*, dentry* d, path_walk_state*)
{
	d_add(d, nullptr);
	return nullptr;
}

const inode_operations unpinned_dir_ops = {
	.lookup = unpinned_lookup,
	.mkdir = unpinned_mkdir,
	.rmdir = unpinned_rmdir,
	.rename = unpinned_rename,
};

inode* unpinned_dir_inode(superblock* sb)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = S_IFDIR | 0755;
	ino->i_nlink = 2;
	ino->i_ops = &unpinned_dir_ops;
	ino->i_fops = &simple_dir_operations;
	return ino;
}

int unpinned_mkdir(inode* dir, dentry* d, int)
{
	inode* ino = unpinned_dir_inode(dir->i_sb);
	if (!ino)
		return -ENOMEM;
	d_instantiate(d, ino);    // no extra reference: the entry may go
	dir->i_nlink++;
	return 0;
}

int unpinned_fill(superblock* sb, void*, int)
{
	sb->s_ops = &simple_super_ops;
	sb->s_magic = 0x756e7069;
	inode* root = unpinned_dir_inode(sb);
	if (!root)
		return -ENOMEM;
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		iput(root);
		return -ENOMEM;
	}
	return 0;
}

int unpinned_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, unpinned_fill, mnt);
}

fs_type unpinned_type = { .fs_name = "unpinned", .get_sb = unpinned_get_sb, .kill_super = kill_anon_super };

// The rmdir of a directory only the caller holds: the filesystem is asked
// with the entry already out of the hash, so no lookup meanwhile finds a
// directory about to disappear; afterwards nothing of it is cached.
void rmdir_asks_the_filesystem_with_the_victim_still_hashed(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, register_filesystem(&unpinned_type), 0);
	vfsmount* mnt = vfs_kern_mount(&unpinned_type, 0, "unpinned", nullptr);
	if (IS_ERR(mnt))
		(void)unregister_filesystem(&unpinned_type);
	KT_ASSERT(t, !IS_ERR(mnt));
	dentry* top = mnt->mnt_root;
	inode* dir = top->d_inode;
	{
		mutex_guard g(&dir->i_mutex);
		dentry* d = lookup_one_len("gone", top, 4);
		KT_ASSERT(t, !IS_ERR(d));
		KT_EXPECT_EQ(t, vfs_mkdir(dir, d, 0755), 0);
		seen = {};
		KT_EXPECT_EQ(t, vfs_rmdir(dir, d), 0);
		dput(d);
	}
	KT_EXPECT_EQ(t, seen.calls, 1);
	KT_EXPECT(t, seen.unhashed);
	KT_EXPECT(t, !seen.found_by_lookup);
	KT_EXPECT(t, !cached(top, "gone"));

	// Renamed over: the replaced directory is out of the hash likewise,
	// and the moved one answers to the name afterwards.
	{
		mutex_guard g(&dir->i_mutex);
		dentry* a = lookup_one_len("a", top, 1);
		dentry* b = lookup_one_len("b", top, 1);
		KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
		KT_EXPECT_EQ(t, vfs_mkdir(dir, a, 0755), 0);
		KT_EXPECT_EQ(t, vfs_mkdir(dir, b, 0755), 0);
		inode* moved = a->d_inode;
		seen = {};
		KT_EXPECT_EQ(t, vfs_rename(dir, a, dir, b), 0);
		KT_EXPECT_EQ(t, seen.calls, 1);
		KT_EXPECT(t, seen.unhashed);
		KT_EXPECT(t, !seen.found_by_lookup);
		dentry* now = lookup_one_len("b", top, 1);
		KT_EXPECT(t, !IS_ERR(now) && now->d_inode == moved);
		if (!IS_ERR(now))
			dput(now);
		dput(a);
		dput(b);
	}
	mntput(mnt);
	KT_EXPECT_EQ(t, unregister_filesystem(&unpinned_type), 0);
}

} // namespace

KTEST_SUITE(dentry_drop,
	KTEST_CASE(negative_entries_of_simple_filesystems_stay_cached),
	KTEST_CASE(rmdir_asks_the_filesystem_with_the_victim_still_hashed));
