// The attribute cache's lifetimes against the scripted server's version-2
// export (tests/host/nfs-script-peer --v2 --ktest).  Waiting out lifetimes of
// up to a minute would make the suite slow and tie it to the host's
// clock, so each case moves the inode's own fetch times back ("as if
// that long had passed") and then asks the cache, counting the GETATTR
// calls the volume made:
// - just before the lifetime the cached attributes answer, with no call;
// - at the lifetime one GETATTR goes, and an unchanged reply doubles the
//   lifetime, from the minimum up to the maximum of the mount options;
// - a change made through another volume (as another client's would be)
//   stays unseen before the lifetime, shows after it, and brings the
//   lifetime back to the minimum;
// - with noac every question goes to the server.
#include "nfs_script_mount.h"
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/nfs_fs.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>

namespace {

using nfs_script_mount::EXPORT_OPTS;
using nfs_script_mount::mount_export;
using nfs_script_mount::on_the_tap;

constexpr const char* WHERE = "/mnt/ac";

// GETATTR calls the inode's volume made so far (each revalidation is one).
u32 getattrs(inode* ino) { return NFS_SERVER(ino)->stats->events[NFSIOS_INODEREVALIDATE]; }

// Puts the inode's fetch time `ago` ticks before now, and the start of
// its current lifetime as far back: the cache then sees that much time
// passed since the last reply.
void fetched_ago(inode* ino, unsigned long ago)
{
	nfs_inode* nfsi = NFS_I(ino);
	spin_guard g(&nfsi->lock);
	nfsi->attr_time = jiffies - ago;
	nfsi->attr_timeout_since = jiffies - ago;
}

unsigned long lifetime(inode* ino)
{
	spin_guard g(&NFS_I(ino)->lock);
	return NFS_I(ino)->attr_timeout;
}

// One question half a second before the lifetime ends (none asked), one
// at its end (one GETATTR).  Returns false after a failed expectation.
bool ask_before_and_at_the_end(ktest_ctx* t, inode* ino, unsigned long life)
{
	u32 calls = getattrs(ino);
	if (life > HZ / 2) {
		fetched_ago(ino, life - HZ / 2);
		KT_EXPECT_EQ(t, nfs_attr_revalidate(NFS_SERVER(ino), ino), 0);
		KT_EXPECT_EQ(t, getattrs(ino), calls);
	}
	fetched_ago(ino, life);
	KT_EXPECT_EQ(t, nfs_attr_revalidate(NFS_SERVER(ino), ino), 0);
	KT_EXPECT_EQ(t, getattrs(ino), calls + 1);
	return t->failures == 0;
}

struct lifetime_case {
	const char* opts;    // after EXPORT_OPTS (nosharecache: a volume of its own)
	const char* name;    // below the export's root ("" the root itself)
	unsigned secs[8];    // the lifetime after the lookup, then after each unchanged reply (0 ends)
	int count;
};

constexpr lifetime_case LIFETIMES[] = {
	{ "", "h01", { 3, 6, 12, 24, 48, 60, 60 }, 7 },
	{ "", "", { 30, 60, 60 }, 3 },
	{ ",acregmin=1,acregmax=5", "h02", { 1, 2, 4, 5, 5 }, 5 },
	{ ",acdirmin=2,acdirmax=9", "", { 2, 4, 8, 9, 9 }, 5 },
	{ ",actimeo=7", "h03", { 7, 7, 7 }, 3 },
	{ ",acregmin=0,acregmax=0", "h04", { 0, 0, 0 }, 3 },
};

// The lifetimes double 3, 6, 12 ... 60 s (30, 60 for a directory), within
// the bounds each mount's options set.
void test_unchanged_attributes_double_the_lifetime(ktest_ctx* t)
{
	for (const lifetime_case& c : LIFETIMES) {
		char opts[160], name[64];
		snprintf(opts, sizeof(opts), "%s,nosharecache%s", EXPORT_OPTS, c.opts);
		snprintf(name, sizeof(name), "%s/%s", WHERE, c.name);
		KT_ASSERT(t, mount_export(t, WHERE, opts));
		path p;
		KT_ASSERT(t, kern_path(name, LOOKUP_FOLLOW, &p) == 0);
		inode* ino = p.dentry->d_inode;
		for (int i = 0; i < c.count && t->failures == 0; i++) {
			printk("nfs_attr_cache: %s (%s): lifetime %lu ms, want %u s\n", name, c.opts, lifetime(ino) * 1000 / HZ,
				c.secs[i]);
			KT_EXPECT_EQ(t, lifetime(ino), static_cast<unsigned long>(c.secs[i]) * HZ);
			if (i + 1 < c.count)
				(void)ask_before_and_at_the_end(t, ino, c.secs[i] * HZ);
		}
		path_put(&p);
		KT_EXPECT_EQ(t, sys_umount(ktest_kbuf(WHERE)), 0);
	}
}

// A mode changed through the second volume (theirs): unseen half a second
// before the current lifetime (life) ends, seen at its end, and the
// lifetime back at the minimum.
void change_seen_at_the_end(ktest_ctx* t, inode* ino, const char* theirs, unsigned long life, unsigned long min)
{
	unsigned old_mode = ino->i_mode & 07777;
	unsigned new_mode = old_mode ^ 0022;
	KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf(theirs), new_mode), 0);
	u32 calls = getattrs(ino);
	fetched_ago(ino, life - HZ / 2);
	KT_EXPECT_EQ(t, nfs_attr_revalidate(NFS_SERVER(ino), ino), 0);
	KT_EXPECT_EQ(t, ino->i_mode & 07777, old_mode);
	KT_EXPECT_EQ(t, getattrs(ino), calls);
	fetched_ago(ino, life);
	KT_EXPECT_EQ(t, nfs_attr_revalidate(NFS_SERVER(ino), ino), 0);
	printk("nfs_attr_cache: %s: mode %o after a lifetime of %lu ms (changed to %o), lifetime now %lu ms\n", theirs,
		ino->i_mode & 07777, life * 1000 / HZ, new_mode, lifetime(ino) * 1000 / HZ);
	KT_EXPECT_EQ(t, ino->i_mode & 07777, new_mode);
	KT_EXPECT_EQ(t, getattrs(ino), calls + 1);
	KT_EXPECT_EQ(t, lifetime(ino), min);
}

// Another client's change shows after acregmin (acdirmin for a
// directory) and not before; after unchanged replies stretched the
// lifetime, after that lifetime, which then starts again at the minimum.
void test_change_seen_after_the_minimum_lifetime(ktest_ctx* t)
{
	struct change_case {
		const char* name;
		unsigned min_secs;
	};
	constexpr change_case cases[] = { { "h05", 3 }, { "", 30 } };
	char opts[160];
	snprintf(opts, sizeof(opts), "%s,nosharecache", EXPORT_OPTS);
	KT_ASSERT(t, mount_export(t, WHERE, opts));
	KT_ASSERT(t, mount_export(t, "/mnt/ac2", opts));
	for (const change_case& c : cases) {
		char mine[64], theirs[64];
		snprintf(mine, sizeof(mine), "%s/%s", WHERE, c.name);
		snprintf(theirs, sizeof(theirs), "/mnt/ac2/%s", c.name);
		path p;
		KT_ASSERT(t, kern_path(mine, LOOKUP_FOLLOW, &p) == 0);
		inode* ino = p.dentry->d_inode;
		unsigned long min = c.min_secs * HZ;
		KT_EXPECT_EQ(t, lifetime(ino), min);
		change_seen_at_the_end(t, ino, theirs, min, min);
		// One unchanged reply: the lifetime doubles, and the change back
		// waits for the longer one.
		(void)ask_before_and_at_the_end(t, ino, min);
		KT_EXPECT_EQ(t, lifetime(ino), 2 * min);
		change_seen_at_the_end(t, ino, theirs, 2 * min, min);
		path_put(&p);
	}
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/ac2")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf(WHERE)), 0);
}

// noac: no lifetime at all, every question is a GETATTR.
void test_noac_asks_every_time(ktest_ctx* t)
{
	char opts[160];
	snprintf(opts, sizeof(opts), "%s,nosharecache,noac", EXPORT_OPTS);
	KT_ASSERT(t, mount_export(t, WHERE, opts));
	path p;
	KT_ASSERT(t, kern_path("/mnt/ac/h06", LOOKUP_FOLLOW, &p) == 0);
	inode* ino = p.dentry->d_inode;
	KT_EXPECT_EQ(t, lifetime(ino), 0ul);
	u32 calls = getattrs(ino);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(t, nfs_attr_revalidate(NFS_SERVER(ino), ino), 0);
	KT_EXPECT_EQ(t, getattrs(ino), calls + 3);
	KT_EXPECT_EQ(t, lifetime(ino), 0ul);
	path_put(&p);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf(WHERE)), 0);
}

// The fault: opening a directory asked the server nothing (close-to-open
// covered regular files only), so a directory another client had changed
// kept its cached attributes, and its cached listing, until acdirmin
// passed.  An open asks once, and sees the change at once; with nocto it
// asks nothing.
void test_directory_open_kept_the_attributes_from_before_a_change(ktest_ctx* t)
{
	struct open_case {
		const char* opts;
		bool asks;
	};
	constexpr open_case cases[] = { { ",nosharecache", true }, { ",nosharecache,nocto", false } };
	char opts[160];
	snprintf(opts, sizeof(opts), "%s,nosharecache", EXPORT_OPTS);
	KT_ASSERT(t, mount_export(t, "/mnt/ac2", opts));
	for (const open_case& c : cases) {
		snprintf(opts, sizeof(opts), "%s%s", EXPORT_OPTS, c.opts);
		KT_ASSERT(t, mount_export(t, WHERE, opts));
		path p;
		KT_ASSERT(t, kern_path(WHERE, LOOKUP_FOLLOW, &p) == 0);
		inode* dir = p.dentry->d_inode;
		unsigned old_mode = dir->i_mode & 07777;
		unsigned new_mode = old_mode ^ 0022;
		KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf("/mnt/ac2"), new_mode), 0);
		u32 calls = getattrs(dir);
		file* f = filp_open(WHERE, O_RDONLY | O_DIRECTORY, 0);
		KT_ASSERT(t, !IS_ERR(f));
		printk("nfs_attr_cache: open of %s (%s): %u GETATTR, mode %o (changed to %o)\n", WHERE, c.opts,
			getattrs(dir) - calls, dir->i_mode & 07777, new_mode);
		KT_EXPECT_EQ(t, getattrs(dir), calls + (c.asks ? 1 : 0));
		KT_EXPECT_EQ(t, dir->i_mode & 07777, c.asks ? new_mode : old_mode);
		KT_EXPECT_EQ(t, filp_close(f, nullptr), 0);
		KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf("/mnt/ac2"), old_mode), 0);
		path_put(&p);
		KT_EXPECT_EQ(t, sys_umount(ktest_kbuf(WHERE)), 0);
	}
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/ac2")), 0);
}

} // namespace

KTEST_SUITE_ENABLED(nfs_attr_cache, on_the_tap, KTEST_CASE(test_unchanged_attributes_double_the_lifetime),
	KTEST_CASE(test_change_seen_after_the_minimum_lifetime), KTEST_CASE(test_noac_asks_every_time),
	KTEST_CASE(test_directory_open_kept_the_attributes_from_before_a_change));
