// The inode's behaviour flags and the time stamps: which reads move the
// access time (and dirty the inode so that it reaches the disk), which
// writes move the data times and count versions, and which inodes want
// synchronous writes.
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/mount.h>
#include <zuvex/syscalls.h>
#include "private_root.h"

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

constexpr timespec T_OLD = { 100, 0 }, T_OLDER = { 50, 0 };

// The access time once stood only in memory: a read changed it without
// dirtying the inode, and the flags that keep it (the inode's, the
// mount's, relative atime) were not looked at.
void read_atime_follows_the_flags_and_dirties_the_inode(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	vfsmount* mnt = current_fs()->root.mnt;
	superblock* sb = mnt->mnt_sb;
	long fd = sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	KT_ASSERT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("data"), 4), 4);
	inode* ino = inode_of("/f");
	KT_ASSERT(t, ino);
	static const struct {
		const char* what;
		unsigned inode_flags;
		unsigned long sb_flags;
		unsigned mnt_flags;
		timespec mtime;    // the change time is the same
		bool moved;
	} cases[] = {
		{ "plain", 0, 0, 0, T_OLDER, true },
		{ "inode no-atime", INODE_NOATIME, 0, 0, T_OLDER, false },
		{ "filesystem no-atime", 0, MF_NOATIME, 0, T_OLDER, false },
		{ "mount no-atime", 0, 0, MOUNT_NOATIME, T_OLDER, false },
		{ "no-diratime on a file", 0, MF_NODIRATIME, MOUNT_NODIRATIME, T_OLDER, true },
		{ "relative, access newer", 0, 0, MOUNT_RELATIME, T_OLDER, false },
		{ "relative, modified at the access", 0, 0, MOUNT_RELATIME, T_OLD, true },
		{ "other flags leave it", INODE_SYNC | INODE_NOCMTIME | INODE_DIRSYNC, 0, 0, T_OLDER, true },
		// Refused write access keeps the time, whether or not the other
		// tests would have moved it.
		{ "read-only mount", 0, 0, MOUNT_READONLY, T_OLDER, false },
		{ "read-only mount, relative", 0, 0, MOUNT_READONLY | MOUNT_RELATIME, T_OLD, false },
		{ "read-only filesystem", 0, MF_RDONLY, 0, T_OLDER, false },
	};
	const int writers = mount_write_count(mnt);
	for (const auto& c : cases) {
		ino->i_flags |= c.inode_flags;
		sb->s_flags |= c.sb_flags;
		mnt->mnt_flags |= c.mnt_flags;
		ino->i_atime = T_OLD;
		ino->i_mtime = ino->i_ctime = c.mtime;
		{
			spin_guard g(&inode_lock);
			ino->i_state &= ~ISTATE_DIRTY;
		}
		char buf[4];
		KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf), 0), 4);
		const bool moved = !same_time(ino->i_atime, T_OLD);
		if (moved != c.moved || !!(unguarded_read(ino->i_state) & ISTATE_DIRTY_SYNC) != c.moved)
			ktest_fail(t, __FILE__, __LINE__, "%s: atime moved %d, dirty %lu; expected %d", c.what, moved,
				unguarded_read(ino->i_state) & ISTATE_DIRTY, c.moved);
		ino->i_flags &= ~c.inode_flags;
		sb->s_flags &= ~c.sb_flags;
		mnt->mnt_flags &= ~c.mnt_flags;
		// A read that keeps the time must not leave write access behind
		// either, nor one that moves it.
		if (mount_write_count(mnt) != writers)
			ktest_fail(t, __FILE__, __LINE__, "%s: mount write count %d after the read, %d before", c.what,
				mount_write_count(mnt), writers);
	}
	// A second read within the same clock tick finds the time already
	// there: nothing moves, nothing is dirtied, no write access is left.
	ino->i_atime = T_OLD;
	ino->i_mtime = ino->i_ctime = T_OLDER;
	{
		char buf[4];
		KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf), 0), 4);
		const timespec first = ino->i_atime;
		{
			spin_guard g(&inode_lock);
			ino->i_state &= ~ISTATE_DIRTY;
		}
		const bool same_tick = same_time(current_fs_time(sb), first);
		KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf), 0), 4);
		if (same_tick && same_time(current_fs_time(sb), first)) {
			KT_EXPECT(t, same_time(ino->i_atime, first));
			KT_EXPECT(t, !(unguarded_read(ino->i_state) & ISTATE_DIRTY_SYNC));
		}
		KT_EXPECT_EQ(t, mount_write_count(mnt), writers);
	}
	// O_NOATIME is the opener's own choice.
	long quiet = sys_open(ktest_kbuf("/f"), O_RDONLY | O_NOATIME, 0);
	KT_ASSERT(t, quiet >= 0);
	ino->i_atime = T_OLD;
	char buf[4];
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(quiet), ktest_kbuf(buf), sizeof(buf), 0), 4);
	KT_EXPECT(t, same_time(ino->i_atime, T_OLD));
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(quiet)), 0);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

// A filesystem that keeps the data times itself (no-cmtime) sees no
// change from a write; a filesystem that counts versions sees one more
// per write, and only then.
void write_times_and_versions_follow_the_flags(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	superblock* sb = current_fs()->root.mnt->mnt_sb;
	long fd = sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	inode* ino = inode_of("/f");
	KT_ASSERT(t, ino);
	static const struct {
		unsigned inode_flags;
		unsigned long sb_flags;
		bool times_moved;
		u64 versions;
	} cases[] = {
		{ 0, 0, true, 0 },
		{ INODE_NOCMTIME, 0, false, 0 },
		{ 0, MF_I_VERSION, true, 1 },
		{ INODE_NOCMTIME, MF_I_VERSION, false, 0 },
		{ INODE_NOATIME, 0, true, 0 },
	};
	for (const auto& c : cases) {
		ino->i_flags |= c.inode_flags;
		sb->s_flags |= c.sb_flags;
		ino->i_mtime = ino->i_ctime = T_OLD;
		const u64 version = ino->i_version;
		KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), ktest_kbuf("x"), 1, 0), 1);
		KT_EXPECT_EQ(t, !same_time(ino->i_mtime, T_OLD), c.times_moved);
		KT_EXPECT_EQ(t, !same_time(ino->i_ctime, T_OLD), c.times_moved);
		KT_EXPECT_EQ(t, ino->i_version - version, c.versions);
		ino->i_flags &= ~c.inode_flags;
		sb->s_flags &= ~c.sb_flags;
	}
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

// Directory-synchronous applies to directories only, from the mount or
// from the directory's own flag; synchronous applies to everything.
void dirsync_makes_only_directories_synchronous(ktest_ctx* t)
{
	static superblock sb;
	static inode ino;
	ino.i_sb = &sb;
	static const struct {
		unsigned mode, inode_flags;
		unsigned long sb_flags;
		int sync;
	} cases[] = {
		{ S_IFREG, 0, 0, 0 },
		{ S_IFDIR, 0, 0, 0 },
		{ S_IFDIR, INODE_DIRSYNC, 0, 1 },
		{ S_IFREG, INODE_DIRSYNC, 0, 0 },
		{ S_IFDIR, 0, MF_DIRSYNC, 1 },
		{ S_IFREG, 0, MF_DIRSYNC, 0 },
		{ S_IFREG, INODE_SYNC, 0, 1 },
		{ S_IFDIR, INODE_SYNC, 0, 1 },
		{ S_IFREG, 0, MF_SYNCHRONOUS, 1 },
		{ S_IFDIR, INODE_NOATIME | INODE_NOCMTIME, 0, 0 },
	};
	for (const auto& c : cases) {
		ino.i_mode = c.mode | 0755;
		ino.i_flags = c.inode_flags;
		sb.s_flags = c.sb_flags;
		if (inode_needs_sync(&ino) != c.sync)
			ktest_fail(t, __FILE__, __LINE__, "mode %o flags %#x sb %#lx: %d, expected %d", c.mode,
				c.inode_flags, c.sb_flags, inode_needs_sync(&ino), c.sync);
	}
}

// An immutable, append-only or swap file could once be unlinked or
// renamed over; an append-only directory's names are kept too.
void unlink_and_rename_of_a_file_that_may_not_change_succeeded(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	static const struct {
		unsigned victim_flags, dir_flags;
		long result;
	} cases[] = {
		{ 0, 0, 0 },
		{ INODE_IMMUTABLE, 0, -EPERM },
		{ INODE_APPEND, 0, -EPERM },
		{ INODE_SWAPFILE, 0, -EPERM },
		{ 0, INODE_APPEND, -EPERM },
		{ INODE_NOATIME | INODE_SYNC, INODE_DIRSYNC, 0 },
	};
	inode* dir = inode_of("/d");
	KT_ASSERT(t, dir);
	for (const auto& c : cases) {
		for (int rename = 0; rename < 2; rename++) {
			long fd = sys_open(ktest_kbuf("/d/f"), O_RDWR | O_CREAT, 0644);
			KT_ASSERT(t, fd >= 0);
			KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
			if (rename) {
				fd = sys_open(ktest_kbuf("/g"), O_RDWR | O_CREAT, 0644);
				KT_ASSERT(t, fd >= 0);
				KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
			}
			inode* victim = inode_of("/d/f");
			KT_ASSERT(t, victim);
			victim->i_flags |= c.victim_flags;
			dir->i_flags |= c.dir_flags;
			long got = rename ? sys_rename(ktest_kbuf("/g"), ktest_kbuf("/d/f")) : sys_unlink(ktest_kbuf("/d/f"));
			if (got != c.result)
				ktest_fail(t, __FILE__, __LINE__, "%s, victim %#x, directory %#x: %ld, expected %ld",
					rename ? "rename over" : "unlink", c.victim_flags, c.dir_flags, got, c.result);
			dir->i_flags &= ~c.dir_flags;
			if (inode* left = inode_of("/d/f"))
				left->i_flags &= ~c.victim_flags;
			(void)sys_unlink(ktest_kbuf("/d/f"));
			(void)sys_unlink(ktest_kbuf("/g"));
		}
	}
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
}

} // namespace

KTEST_SUITE(inode_flags,
	KTEST_CASE(unlink_and_rename_of_a_file_that_may_not_change_succeeded),
	KTEST_CASE(read_atime_follows_the_flags_and_dirties_the_inode),
	KTEST_CASE(write_times_and_versions_follow_the_flags),
	KTEST_CASE(dirsync_makes_only_directories_synchronous));
