// The mount, unmount and pivot_root calls in a private namespace: new
// ramfs mounts, binds of directories and files, moves, remounts, busy and
// lazy unmounts, expiry, pivot_root, and refusals without the
// administrator capability; write accesses counted per mount.
#include <asm/page.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/fs.h>
#include <zuvex/ioctl.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mount.h>
#include <zuvex/proc.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "ktest_threads.h"
#include "private_ns.h"

namespace {

// Drives the mount system calls against live ramfs mounts and judges them by return value, by what
// path lookups see afterwards, and by the fields of the vfsmount behind a path. A case that works
// on paths builds a private_ns first, makes directories in its root, mounts on them and checks
// each step, so later steps depend on the state left by earlier ones. References from mt_mount_of
// or kern_path are given back before the final unmount, because a mount in use is refused with
// -EBUSY. Two cases run their calls in a second thread, since they change that task's credentials
// or namespace, and report through a shared struct.
void test_new_mount_and_umount(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, mt_write_file("/file", "x"), 1);
	// The baselines are taken once the namespace stands, so its own root mount is already in them.
	// One ramfs must add exactly one mount and one superblock, and its unmount must take both away
	// again.
	int mounts = mounts_in_use();
	int supers = superblock_count();
	KT_ASSERT_EQ(t, mt_mount("none", "/a", "ramfs", 0), 0);
	KT_EXPECT_EQ(t, mounts_in_use(), mounts + 1);
	KT_EXPECT_EQ(t, superblock_count(), supers + 1);
	KT_EXPECT_EQ(t, mt_write_file("/a/f", "inside"), 6);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a/sub"), 0755), 0);
	vfsmount* m = mt_mount_of("/a");
	KT_ASSERT(t, m);
	KT_EXPECT(t, m->mnt_parent == ns.ns()->ns_root);
	KT_EXPECT(t, m->mnt_ns == ns.ns());
	KT_EXPECT_STREQ(t, m->mnt_devname, "none");
	mntput(m);

	// Each row runs while a ramfs is mounted on /a. A refused call that left a mount or superblock
	// behind would show up in the counts compared after the unmount.
	struct {
		const char* dev;
		const char* dir;
		const char* type;
		unsigned long flags;
		long expect;
	} const refusals[] = {
		{ "none", "/a", "nosuchfs", 0, -ENODEV },
		{ "none", "/a", nullptr, 0, -EINVAL },
		{ "none", "/missing", "ramfs", 0, -ENOENT },
		{ "none", "/file", "ramfs", 0, -ENOTDIR },
		// Only the magic 0xC0ED in the top half is discarded: these bits
		// ask for a propagation change of a path that is no mount root.
		{ "none", "/a/sub", "ramfs", 0xC0EE0000, -EINVAL },
	};
	for (const auto& r : refusals)
		KT_EXPECT_EQ(t, mt_mount(r.dev, r.dir, r.type, r.flags), r.expect);

	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a/sub")), -EINVAL);     // not a mount point
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/file")), -EINVAL);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/missing")), -ENOENT);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), 0);
	// The file lived in the ramfs, so after the unmount /a resolves to the bare directory beneath,
	// which has no f.
	KT_EXPECT(t, !mt_exists("/a/f"));
	KT_EXPECT_EQ(t, mounts_in_use(), mounts);
	KT_EXPECT_EQ(t, superblock_count(), supers);
	// The path still exists but is an ordinary directory again, hence -EINVAL rather than -ENOENT.
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), -EINVAL);
}

void test_magic_flags_and_option_remount(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	// The historic magic: only the low half counts, a read-only mount.
	KT_ASSERT_EQ(t, mt_mount("none", "/a", "ramfs", 0xC0ED0000 | MF_RDONLY | MF_NOSUID), 0);
	// The reference is held across the remount, so the flag checks before and after look at the
	// same vfsmount.
	vfsmount* m = mt_mount_of("/a");
	KT_ASSERT(t, m);
	KT_EXPECT_EQ(t, m->mnt_flags & MOUNT_OPTION_MASK, MOUNT_READONLY | MOUNT_NOSUID);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/a/d"), 0755), -EROFS);
	// A remount that does not repeat an option clears it.
	KT_EXPECT_EQ(t, mt_mount("none", "/a", nullptr, MF_REMOUNT | MF_NODEV), 0);
	KT_EXPECT_EQ(t, m->mnt_flags & MOUNT_OPTION_MASK, MOUNT_NODEV);
	// The remount must clear read-only on the superblock as well as on the mount. The mkdir that
	// gave -EROFS above then succeeds with the same arguments.
	KT_EXPECT_EQ(t, m->mnt_sb->s_flags & MF_RDONLY, 0);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/a/d"), 0755), 0);
	// /a/d exists since the previous line, so the refusal is about the path not being a mount root
	// and not about a missing directory.
	KT_EXPECT_EQ(t, mt_mount("none", "/a/d", nullptr, MF_REMOUNT), -EINVAL);   // not a mount root
	mntput(m);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), 0);
}

void test_bind_directory_and_file(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/src"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/src/in"), 0755), 0);
	KT_ASSERT_EQ(t, mt_write_file("/src/in/x", "bound"), 5);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/dst"), 0755), 0);
	KT_ASSERT_EQ(t, mt_write_file("/f1", "hello"), 5);
	KT_ASSERT_EQ(t, mt_write_file("/f2", ""), 0);

	// A subdirectory bound elsewhere: the same files through both.
	KT_ASSERT_EQ(t, mt_mount("/src/in", "/dst", nullptr, MF_BIND), 0);
	KT_EXPECT(t, mt_file_is("/dst/x", "bound"));
	KT_EXPECT_EQ(t, mt_write_file("/dst/y", "new"), 3);
	KT_EXPECT(t, mt_file_is("/src/in/y", "new"));
	vfsmount* m = mt_mount_of("/dst");
	KT_ASSERT(t, m);
	// A bind makes a second mount of the same filesystem: it shares the superblock, and its
	// mnt_root is the dentry of the bound directory "in", not the root of the filesystem.
	KT_EXPECT(t, m->mnt_sb == ns.ns()->ns_root->mnt_sb);
	KT_EXPECT_STREQ(t, m->mnt_root->d_name.name, "in");
	mntput(m);

	// A file bound over a file.
	KT_ASSERT_EQ(t, mt_mount("/f1", "/f2", nullptr, MF_BIND), 0);
	KT_EXPECT(t, mt_file_is("/f2", "hello"));
	// Directory over file and file over directory are both refused with -ENOTDIR; source and
	// target must be of the same kind.
	KT_EXPECT_EQ(t, mt_mount("/src", "/f1", nullptr, MF_BIND), -ENOTDIR);
	KT_EXPECT_EQ(t, mt_mount("/f1", "/dst", nullptr, MF_BIND), -ENOTDIR);
	KT_EXPECT_EQ(t, mt_mount(nullptr, "/dst", nullptr, MF_BIND), -EINVAL);
	KT_EXPECT_EQ(t, mt_mount("/nothing", "/dst", nullptr, MF_BIND), -ENOENT);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/f2")), 0);
	// The bind covered /f2 without writing to it, so its own empty content is back.
	KT_EXPECT(t, mt_file_is("/f2", ""));

	// A recursive bind carries the submounts along; a plain one does not.
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/src/m"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/src/m", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/src/m/sub", "deep"), 4);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/r1"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/r2"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("/src", "/r1", nullptr, MF_BIND), 0);
	KT_ASSERT_EQ(t, mt_mount("/src", "/r2", nullptr, MF_BIND | MF_REC), 0);
	// The plain bind cloned just the mount that holds /src, so /r1/m is the empty directory
	// beneath the ramfs. The recursive one also cloned the mount on /src/m.
	KT_EXPECT(t, !mt_exists("/r1/m/sub"));
	KT_EXPECT(t, mt_file_is("/r2/m/sub", "deep"));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/r2")), -EBUSY);         // it has a submount
	// Unmounting goes from the inside out: once the cloned submount is gone, /r2 is no longer
	// busy. The mount on /src/m is a separate one and needs its own unmount below.
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/r2/m")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/r2")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/r1")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/src/m")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/dst")), 0);
	KT_EXPECT(t, !mt_exists("/dst/x"));
}

// Checks that a move takes the mount itself to a new place with its files. The refusals come
// first, and the move that follows relies on /a still being mounted after them.
void test_move(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/b"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/plain"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/a", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/a/m", "moved"), 5);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a/sub"), 0755), 0);
	// /a/sub lies inside the mount being moved, so the mount would end up hanging below itself.
	KT_EXPECT_EQ(t, mt_mount("/a", "/a/sub", nullptr, MF_MOVE), -ELOOP);
	KT_EXPECT_EQ(t, mt_mount("/plain", "/b", nullptr, MF_MOVE), -EINVAL);  // not a mount
	KT_EXPECT_EQ(t, mt_mount("/", "/b", nullptr, MF_MOVE), -EINVAL);       // the namespace root
	KT_EXPECT_EQ(t, mt_mount(nullptr, "/b", nullptr, MF_MOVE), -EINVAL);
	KT_ASSERT_EQ(t, mt_mount("/a", "/b", nullptr, MF_MOVE), 0);
	KT_EXPECT(t, mt_file_is("/b/m", "moved"));
	KT_EXPECT(t, !mt_exists("/a/m"));
	// The move left a plain directory at /a, so there is nothing to unmount there; the one mount
	// is now at /b.
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), -EINVAL);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/b")), 0);
}

void test_remount_read_only(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/r"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/r", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/r/f", "data"), 4);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/r/dir"), 0755), 0);

	// A file open for writing counts as a writer on the mount, which blocks the change to
	// read-only until the file is closed.
	long wfd = sys_open(ktest_kbuf("/r/f"), O_WRONLY, 0);
	KT_ASSERT(t, wfd >= 0);
	KT_EXPECT_EQ(t, mt_mount("none", "/r", nullptr, MF_REMOUNT | MF_RDONLY), -EBUSY);
	KT_EXPECT_EQ(t, sys_close(wfd), 0);

	// Files opened before the remount: a directory and a read-only file.
	long dfd = sys_open(ktest_kbuf("/r/dir"), O_RDONLY | O_DIRECTORY, 0);
	// Neither descriptor is open for writing, so they do not hold up the remount, yet both can
	// still be used to attempt changes afterwards.
	long rfd = sys_open(ktest_kbuf("/r/f"), O_RDONLY, 0);
	KT_ASSERT(t, dfd >= 0 && rfd >= 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/r", nullptr, MF_REMOUNT | MF_RDONLY), 0);
	vfsmount* m = mt_mount_of("/r");
	KT_ASSERT(t, m);
	KT_EXPECT(t, m->mnt_sb->s_flags & MF_RDONLY);
	KT_EXPECT(t, m->mnt_flags & MOUNT_READONLY);
	mntput(m);

	// The system calls run while the table is being initialised, in the order of the rows, and the
	// loop below merely inspects the stored results. The rows share /r/f and /r/dir, so a call
	// that wrongly succeeded would also change the outcome of later rows.
	struct {
		const char* what;
		long got;
	} const writes[] = {
		{ "create", sys_open(ktest_kbuf("/r/g"), O_WRONLY | O_CREAT, 0644) },
		{ "open for writing", sys_open(ktest_kbuf("/r/f"), O_RDWR, 0) },
		{ "mkdir", sys_mkdir(ktest_kbuf("/r/d"), 0755) },
		{ "unlink", sys_unlink(ktest_kbuf("/r/f")) },
		{ "rmdir", sys_rmdir(ktest_kbuf("/r/dir")) },
		{ "rename", sys_rename(ktest_kbuf("/r/f"), ktest_kbuf("/r/f2")) },
		{ "chmod", sys_chmod(ktest_kbuf("/r/f"), 0600) },
		{ "fchmod of an earlier file", sys_fchmod(rfd, 0600) },
		{ "mkdirat below an earlier directory", sys_mkdirat(dfd, ktest_kbuf("x"), 0755) },
		{ "openat below an earlier directory", sys_openat(dfd, ktest_kbuf("y"), O_WRONLY | O_CREAT, 0644) },
	};
	for (const auto& w : writes)
		if (w.got != -EROFS)
			ktest_fail(t, __FILE__, __LINE__, "%s on a read-only mount gave %ld", w.what, w.got);
	// The name and the content must both have survived the refused unlink and rename.
	KT_EXPECT(t, mt_file_is("/r/f", "data"));

	KT_ASSERT_EQ(t, mt_mount("none", "/r", nullptr, MF_REMOUNT), 0);
	// The same descriptors work again after the writable remount, so the refusal follows the state
	// of the mount at the time of the call and not its state when the file was opened.
	KT_EXPECT_EQ(t, sys_mkdirat(dfd, ktest_kbuf("x"), 0755), 0);
	KT_EXPECT_EQ(t, sys_fchmod(rfd, 0600), 0);
	// Both files are closed first, as an open file would make the unmount busy.
	sys_close(dfd);
	sys_close(rfd);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/r")), 0);
}

// A bind remount changes only that mount; a mount with writers counted
// cannot become read-only.
void test_bind_remount_read_only(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/b"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/a", "ramfs", 0), 0);
	// /a and /b are now two mounts of one superblock, so a change made through one is visible
	// through the other while each has its own flags.
	KT_ASSERT_EQ(t, mt_mount("/a", "/b", nullptr, MF_BIND), 0);
	// MF_BIND together with MF_REMOUNT limits the change to the mount on /b. The superblock stays
	// writable, so the write through /a succeeds and the new file shows up in /b.
	KT_ASSERT_EQ(t, mt_mount("none", "/b", nullptr, MF_BIND | MF_REMOUNT | MF_RDONLY), 0);
	KT_EXPECT_EQ(t, mt_write_file("/b/x", "no"), -EROFS);
	KT_EXPECT_EQ(t, mt_write_file("/a/y", "yes"), 3);
	KT_EXPECT(t, mt_exists("/b/y"));
	long fd = sys_open(ktest_kbuf("/a/y"), O_WRONLY, 0);
	KT_ASSERT(t, fd >= 0);
	vfsmount* a = mt_mount_of("/a");
	KT_ASSERT(t, a);
	// One file open for writing is one write access, counted on the mount it was opened through.
	KT_EXPECT_EQ(t, mount_write_count(a), 1);
	KT_EXPECT_EQ(t, mt_mount("none", "/a", nullptr, MF_BIND | MF_REMOUNT | MF_RDONLY), -EBUSY);
	// The refused remount must not leave the read-only flag set.
	KT_EXPECT_EQ(t, a->mnt_flags & MOUNT_READONLY, 0);
	sys_close(fd);
	KT_EXPECT_EQ(t, mount_write_count(a), 0);
	KT_EXPECT_EQ(t, mt_mount("none", "/a", nullptr, MF_BIND | MF_REMOUNT | MF_RDONLY), 0);
	// The roles are swapped: /a is read-only and /b is writable, which again shows that the flag
	// belongs to the mount and not to the shared filesystem.
	KT_EXPECT_EQ(t, mt_mount("none", "/b", nullptr, MF_BIND | MF_REMOUNT), 0);
	KT_EXPECT_EQ(t, mt_write_file("/b/x", "now"), 3);    // the bind became writable again
	KT_EXPECT_EQ(t, mt_write_file("/a/z", "no"), -EROFS);
	mntput(a);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/b")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), 0);
}

void test_umount_busy_and_lazy(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/a", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/a/f", "kept"), 4);
	long fd = sys_open(ktest_kbuf("/a/f"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), -EBUSY);
	// The working directory is moved in before the file is closed. After the close it is the sole
	// remaining user, so the next -EBUSY can be put down to it.
	KT_ASSERT_EQ(t, sys_chdir(ktest_kbuf("/a")), 0);
	sys_close(fd);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), -EBUSY);      // the working directory
	KT_ASSERT_EQ(t, sys_chdir(ktest_kbuf("/")), 0);

	// Lazy: gone from the namespace at once, the open file still readable,
	// the filesystem shut down with the last file.
	fd = sys_open(ktest_kbuf("/a/f"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	// Counted while the ramfs is still mounted. The lazy unmount must leave the number alone
	// because the open file keeps the superblock, and closing that file must lower it by one.
	int supers = superblock_count();
	KT_ASSERT_EQ(t, sys_umount2(ktest_kbuf("/a"), UMOUNT_DETACH), 0);
	KT_EXPECT(t, !mt_exists("/a/f"));
	KT_EXPECT_EQ(t, superblock_count(), supers);
	// The zeroed buffer has 8 bytes and the read fills 4, so the text is terminated for the string
	// comparison.
	char buf[8] = {};
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), sizeof(buf)), 4);
	KT_EXPECT_STREQ(t, buf, "kept");
	sys_close(fd);
	KT_EXPECT_EQ(t, superblock_count(), supers - 1);
}

// Expiry takes two calls: the first marks an idle mount and returns -EAGAIN, the second unmounts
// it if nothing used it in between.
void test_umount_expire(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/e"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/e", "ramfs", 0), 0);
	// Expiry cannot be combined with a forced or lazy unmount. These refusals must not set the
	// mark either, or the first plain expiry call below would already unmount.
	KT_EXPECT_EQ(t, sys_umount2(ktest_kbuf("/e"), UMOUNT_EXPIRE | UMOUNT_FORCE), -EINVAL);
	KT_EXPECT_EQ(t, sys_umount2(ktest_kbuf("/e"), UMOUNT_EXPIRE | UMOUNT_DETACH), -EINVAL);
	KT_EXPECT_EQ(t, sys_umount2(ktest_kbuf("/e"), UMOUNT_EXPIRE), -EAGAIN);
	// A lookup through the mount in between clears the mark.
	KT_EXPECT(t, mt_exists("/e/."));
	// The mark was cleared by the lookup, so this call is a first one again and only the next
	// succeeds.
	KT_EXPECT_EQ(t, sys_umount2(ktest_kbuf("/e"), UMOUNT_EXPIRE), -EAGAIN);
	KT_EXPECT_EQ(t, sys_umount2(ktest_kbuf("/e"), UMOUNT_EXPIRE), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/e")), -EINVAL);
}

// Unmounting the caller's root remounts it read-only; a lazy unmount of a
// namespace root detaches it without bringing the system down.
void test_umount_of_the_root(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	// No reference is taken, so the superblock is looked at before the lazy unmount below and not
	// after it.
	superblock* sb = ns.ns()->ns_root->mnt_sb;
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/")), 0);
	KT_EXPECT(t, sb->s_flags & MF_RDONLY);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/z"), 0755), -EROFS);
	KT_EXPECT_EQ(t, sys_umount2(ktest_kbuf("/"), UMOUNT_DETACH), 0);
	KT_EXPECT(t, ns.ns()->ns_root == nullptr);
	KT_EXPECT(t, list_empty(&ns.ns()->ns_mounts));
}

// Builds three levels: the namespace root, a ramfs on /b that becomes the caller's root, and ramfs
// mounts on /c and /d within it. Pivoting then puts c in the place of b and hangs b below c at
// /old.
void test_pivot_root(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/b"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/b", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/b/marker_b", "b"), 1);
	// The namespace root cannot be pivoted: work from a root mounted on it.
	KT_ASSERT_EQ(t, sys_chroot(ktest_kbuf("/b")), 0);
	// The working directory has to be on the old root too, because the pivot is expected to carry
	// it to the new root along with the root directory.
	KT_ASSERT_EQ(t, sys_chdir(ktest_kbuf("/")), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/c"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/plain"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/c", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/d", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/c/old"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/c/inner"), 0755), 0);
	KT_ASSERT_EQ(t, mt_write_file("/c/marker_c", "c"), 1);

	// Each refusal breaks one condition and must leave the mount tree as it was, since the
	// successful pivot at the end uses the same paths.
	KT_EXPECT_EQ(t, sys_pivot_root(ktest_kbuf("/c"), ktest_kbuf("/d")), -EINVAL);         // old place outside the new root
	KT_EXPECT_EQ(t, sys_pivot_root(ktest_kbuf("/plain"), ktest_kbuf("/c/old")), -EBUSY);  // new root on the root's mount
	KT_EXPECT_EQ(t, sys_pivot_root(ktest_kbuf("/c"), ktest_kbuf("/plain")), -EBUSY);      // old place on the root's mount
	KT_EXPECT_EQ(t, sys_pivot_root(ktest_kbuf("/c/inner"), ktest_kbuf("/c/old")), -EINVAL);  // not a mount root
	KT_EXPECT_EQ(t, sys_pivot_root(ktest_kbuf("/c/marker_c"), ktest_kbuf("/c/old")), -ENOTDIR);
	KT_EXPECT_EQ(t, sys_pivot_root(ktest_kbuf("/c"), ktest_kbuf("/c/none")), -ENOENT);

	// Both mounts are looked up before the pivot, because afterwards "/" names c and the old root
	// is reached through /old.
	vfsmount* c = mt_mount_of("/c");
	vfsmount* b = mt_mount_of("/");
	KT_ASSERT(t, c && b);
	KT_ASSERT_EQ(t, sys_pivot_root(ktest_kbuf("/c"), ktest_kbuf("/c/old")), 0);
	KT_EXPECT(t, current_fs()->root.mnt == c);
	KT_EXPECT(t, current_fs()->pwd.mnt == c);
	// c takes over the position b had on the namespace root, so the namespace root itself does not
	// change.
	KT_EXPECT(t, c->mnt_parent == ns.ns()->ns_root);
	KT_EXPECT(t, b->mnt_parent == c);
	KT_EXPECT(t, mt_file_is("/marker_c", "c"));
	KT_EXPECT(t, mt_file_is("/old/marker_b", "b"));
	KT_EXPECT(t, mt_exists("/old/d"));
	mntput(c);
	mntput(b);
	// The old root still carries the mount on its d directory, and a mount with a submount is
	// refused a plain unmount, so it is detached lazily as a whole.
	KT_EXPECT_EQ(t, sys_umount2(ktest_kbuf("/old"), UMOUNT_DETACH), 0);
	KT_EXPECT(t, !mt_exists("/old/marker_b"));
}

// One result slot for each refused call, filled by the thread and read after it has been joined.
struct unprivileged_results {
	long got[10];
};

// Runs in a thread of its own because commit_creds changes the calling task. The test's task keeps
// its capability, which it needs for the final unmount.
void unprivileged_calls(void* arg)
{
	auto* r = static_cast<unprivileged_results*>(arg);
	cred* n = prepare_creds();
	if (!n)
		return;
	// Only the effective set is emptied.
	n->effective = cap_empty_set();
	(void)commit_creds(n);
	// The paths are real ones: /m is a mount, /n a directory and /m/old exists. That leaves the
	// missing capability as the reason for a refusal.
	r->got[0] = mt_mount("none", "/m", "ramfs", 0);
	r->got[1] = mt_mount("/m", "/n", nullptr, MF_BIND);
	r->got[2] = mt_mount("none", "/m", nullptr, MF_REMOUNT | MF_RDONLY);
	r->got[3] = mt_mount("none", "/m", nullptr, MF_SHARED);
	r->got[4] = mt_mount("/m", "/n", nullptr, MF_MOVE);
	r->got[5] = sys_umount(ktest_kbuf("/m"));
	r->got[6] = sys_umount2(ktest_kbuf("/m"), UMOUNT_DETACH);
	r->got[7] = sys_pivot_root(ktest_kbuf("/m"), ktest_kbuf("/m/old"));
	long fd = sys_open(ktest_kbuf("/n"), O_RDONLY, 0);
	// Opening the directory needs no capability, so the refusal should come from the ioctl. If the
	// open fails, its error goes into both slots instead.
	r->got[8] = fd < 0 ? fd : sys_ioctl(fd, FIFREEZE, 0);
	r->got[9] = fd < 0 ? fd : sys_ioctl(fd, FITHAW, 0);
	if (fd >= 0)
		sys_close(fd);
}

// Every mount call needs the administrator capability.
void test_unprivileged_callers_refused(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/m"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/n"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/m", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/m/old"), 0755), 0);
	unprivileged_results r;
	// Success is 0 and refusal is negative, so 1 marks a slot that was not written. If the thread
	// returns early because no credentials could be prepared, the loop below reports all ten
	// slots.
	for (long& g : r.got)
		g = 1;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, unprivileged_calls, &r, "mount_unpriv"));
	// The results live on this stack, so the thread must have ended before they are read or the
	// function returns.
	ktest_thread_join(&th);
	for (unsigned i = 0; i < sizeof(r.got) / sizeof(r.got[0]); i++)
		if (r.got[i] != -EPERM)
			ktest_fail(t, __FILE__, __LINE__, "call %u without the capability gave %ld", i, r.got[i]);
	// Had the move or one of the unmounts gone through, this directory would no longer be found
	// here.
	KT_EXPECT(t, mt_exists("/m/old"));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/m")), 0);
}

// The option copy reads up to the address limit: data ending at the last
// readable byte is taken, the rest of the page zeroed.
void test_mount_options_copy_to_the_limit(ktest_ctx* t)
{
	static char data[16] = "opt=1";
	char* page = nullptr;
	{
		// "opt=1" has 5 characters, so a limit of data + 5 makes the last of them the last
		// readable byte. The copy runs into the limit and must still succeed.
		addr_limit_guard g(reinterpret_cast<unsigned long>(data) + 5);
		KT_ASSERT_EQ(t, mount_copy_options(ktest_kbuf(data), &page), 0);
	}
	KT_ASSERT(t, page);
	KT_EXPECT_EQ(t, memcmp(page, "opt=1", 5), 0);
	bool zero = true;
	// Bytes 0 to 4 hold the options; from index 5 to the end of the page each byte must be zero.
	for (unsigned i = 5; i < PAGE_SIZE; i++)
		zero = zero && !page[i];
	KT_EXPECT(t, zero);
	free_page(reinterpret_cast<unsigned long>(page));
	// No options is a valid case: it returns 0 and must set the pointer to null, overwriting the
	// address of the page just freed.
	KT_EXPECT_EQ(t, mount_copy_options(nullptr, &page), 0);
	KT_EXPECT(t, page == nullptr);
	{
		// With the limit at the start of the data not even one byte can be read, which is an
		// error, unlike a copy cut short.
		addr_limit_guard g(reinterpret_cast<unsigned long>(data));
		KT_EXPECT_EQ(t, mount_copy_options(ktest_kbuf(data), &page), -EFAULT);
	}
}

// The writer slot: accesses through A, then B, then a drop on A leave
// both true counts exact.
void test_write_counts_across_the_slot(ktest_ctx* t)
{
	// This case builds no private_ns and mounts ramfs directly, so it makes sure the type is
	// registered first.
	if (!get_fs_type("ramfs"))
		(void)ramfs_register();
	// These mounts are not attached to a namespace, so the write accesses taken below are the only
	// ones to count.
	vfsmount* a = vfs_kern_mount(get_fs_type("ramfs"), 0, "ramfs", nullptr);
	vfsmount* b = vfs_kern_mount(get_fs_type("ramfs"), 0, "ramfs", nullptr);
	KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KT_ASSERT_EQ(t, mnt_want_write(a), 0);
	KT_ASSERT_EQ(t, mnt_want_write(b), 0);
	// At this point a has had one access taken and one dropped and b one taken, so the totals must
	// be 0 and 1 although b's access came in between.
	mnt_drop_write(a);
	KT_EXPECT_EQ(t, mount_write_count(a), 0);
	KT_EXPECT_EQ(t, mount_write_count(b), 1);
	// The counter in the mount itself must be back at zero too, not just the total from
	// mount_write_count.
	KT_EXPECT_EQ(t, atomic_read(&a->mnt_writers), 1 - 1);
	mnt_drop_write(b);
	KT_EXPECT_EQ(t, mount_write_count(b), 0);
	a->mnt_flags |= MOUNT_READONLY;
	// A refused access takes no count, so it has no matching mnt_drop_write; the granted one on b
	// does.
	KT_EXPECT_EQ(t, mnt_want_write(a), -EROFS);
	KT_EXPECT_EQ(t, mnt_want_write(b), 0);
	mnt_drop_write(b);
	mntput(a);
	mntput(b);
}

void test_add_mount_on_its_own_root_is_busy(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/a", "ramfs", 0), 0);
	path p;
	// The lookup crosses into the new mount, so the path names the root of the ramfs and not the
	// directory it covers.
	KT_ASSERT_EQ(t, kern_path("/a", LOOKUP_FOLLOW, &p), 0);
	// The clone has the same root as the mount it is about to be placed on, which is what makes
	// the addition busy.
	vfsmount* again = mount_clone(p.mnt, p.mnt->mnt_root, 0);
	KT_ASSERT(t, again);
	// The clone's reference is used up even though the call fails, so no mntput follows.
	KT_EXPECT_EQ(t, do_add_mount(again, &p, 0, nullptr), -EBUSY);     // consumes again
	path_put(&p);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), 0);
}

// A namespace copy has its own copies of every mount, unbindable ones
// included, and moves the given root and working directory onto them.
void test_namespace_copy(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/u"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/v"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/u", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/v", "ramfs", 0), 0);
	// A recursive bind would leave this mount out; the namespace copy has to include it.
	KT_ASSERT_EQ(t, mt_mount("none", "/u", nullptr, MF_UNBINDABLE), 0);
	// A separate fs_struct is passed because the copy rewrites its root and working directory. The
	// task's own stay in the original namespace, and the references taken here are balanced by the
	// path_put calls after the checks.
	fs_struct fs = {};
	fs.root = current_fs()->root;
	fs.pwd = current_fs()->root;
	path_get(&fs.root);
	path_get(&fs.pwd);
	mount_namespace* copy = mount_namespace_copy(0x00020000 /* new mount namespace */, ns.ns(), &fs);
	KT_ASSERT(t, !IS_ERR(copy));
	KT_EXPECT(t, copy != ns.ns());
	int n_old = 0, n_new = 0;
	list_for_each(p, &ns.ns()->ns_mounts)
		n_old++;
	list_for_each(p, &copy->ns_mounts) {
		vfsmount* m = list_entry(p, &vfsmount::mnt_list_link);
		KT_EXPECT(t, m->mnt_ns == copy);
		n_new++;
	}
	// The three mounts are the namespace root, /u and /v.
	KT_EXPECT_EQ(t, n_old, 3);
	KT_EXPECT_EQ(t, n_new, 3);
	KT_EXPECT(t, fs.root.mnt == copy->ns_root);
	KT_EXPECT(t, fs.pwd.mnt == copy->ns_root);
	path_put(&fs.root);
	path_put(&fs.pwd);
	// Without the flag no copy is made and the original namespace is returned. That result still
	// needs its own mount_namespace_free, after which the original remains usable for the unmounts
	// below.
	mount_namespace* same = mount_namespace_copy(0, ns.ns(), nullptr);
	KT_EXPECT(t, same == ns.ns());
	mount_namespace_free(same);
	mount_namespace_free(copy);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/u")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/v")), 0);
}

// Shared between the test and its thread: the thread fills in the results, and the test completes
// checked when the thread may exit.
struct unshared_run {
	long err[4];
	bool seen_inside;
	mount_namespace* ns;
	completion checked;
};

void unshared_mount(void* arg)
{
	auto* r = static_cast<unshared_run*>(arg);
	// The fs_struct is made private first, because copying the namespace moves the root and
	// working directory in it. A task still sharing it would be moved along.
	r->err[0] = unshare_fs_struct();
	nsproxy* n = nullptr;
	r->err[1] = nsproxy_unshare(0x00020000 /* new mount namespace */, &n, current->fs);
	if (n)
		task_set_nsproxy(current, n);
	r->ns = current_mount_ns();
	r->err[2] = mt_mount("none", "/a", "ramfs", 0);
	r->err[3] = mt_write_file("/a/f", "private");
	r->seen_inside = mt_exists("/a/f");
	// Staying alive keeps the new namespace and its mount in place while the test looks from
	// outside.
	wait_for_completion(&r->checked);
}

// A task that unshares its mount namespace mounts in its own copy only.
void test_unshared_namespace_is_private(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	// Taken before the thread starts, since the namespace copy adds mounts of its own besides the
	// ramfs. The final wait expects both numbers to return to these values.
	int mounts = mounts_in_use();
	int supers = superblock_count();
	// Static storage lets the wait condition below read it without a capture. It keeps its content
	// between runs, so it is reset first and the completion initialised after that.
	static unshared_run r;
	r = {};
	init_completion(&r.checked);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, unshared_mount, &r, "mount_unshare"));
	// Ends on success or on a failed mount or write, so an error in the thread is reported by the
	// checks below without waiting for a file that will not appear.
	KT_EXPECT(t, ktest_wait_until([] { return r.seen_inside || r.err[3] < 0 || r.err[2] < 0; }));
	KT_EXPECT_EQ(t, r.err[0], 0);
	KT_EXPECT_EQ(t, r.err[1], 0);
	KT_EXPECT_EQ(t, r.err[2], 0);
	// "private" is 7 bytes long.
	KT_EXPECT_EQ(t, r.err[3], 7);
	KT_EXPECT(t, r.seen_inside);
	KT_EXPECT(t, r.ns != ns.ns());
	KT_EXPECT(t, !mt_exists("/a/f"));
	// In this namespace /a was never mounted on, so there is nothing to unmount even while the
	// thread's ramfs is in place.
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), -EINVAL);
	// Released after the outside checks and before the join, which would otherwise wait for a
	// thread that is itself waiting.
	complete(&r.checked);
	ktest_thread_join(&th);
	// The copy goes with the task's namespace set; its superblock goes
	// with the last reference, which the exiting thread may drop later.
	KT_EXPECT(t, ktest_wait_until([mounts, supers] {
		return mounts_in_use() == mounts && superblock_count() == supers;
	}));
}

KTEST_SUITE(mount,
	KTEST_CASE(test_new_mount_and_umount),
	KTEST_CASE(test_magic_flags_and_option_remount),
	KTEST_CASE(test_bind_directory_and_file),
	KTEST_CASE(test_move),
	KTEST_CASE(test_remount_read_only),
	KTEST_CASE(test_bind_remount_read_only),
	KTEST_CASE(test_umount_busy_and_lazy),
	KTEST_CASE(test_umount_expire),
	KTEST_CASE(test_umount_of_the_root),
	KTEST_CASE(test_pivot_root),
	KTEST_CASE(test_unprivileged_callers_refused),
	KTEST_CASE(test_mount_options_copy_to_the_limit),
	KTEST_CASE(test_write_counts_across_the_slot),
	KTEST_CASE(test_add_mount_on_its_own_root_is_busy),
	KTEST_CASE(test_namespace_copy),
	KTEST_CASE(test_unshared_namespace_is_private));

} // namespace
