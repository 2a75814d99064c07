// Finding or making the superblock of a filesystem instance while other
// mounts of the same identity run: two mounts that overlap share one
// superblock, a mount waits for one still being filled, and a failed fill
// lets the waiting mount make its own.
#include <zuvex/completion.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include "ktest_fs_types.h"
#include <zuvex/mount.h>
#include "ktest_threads.h"

namespace {

// One instance per type (get_sb_single); its fill stops on a completion
// the test holds (a fill that sleeps, as a network or disk one does), and
// fails while told to.
struct slow_fill_state {
	completion release;
	int fills;
	int fail_with;      // the error of the next fill, or 0
};
slow_fill_state slow;

int slow_fill(superblock* sb, void*, int)
{
	slow.fills++;
	wait_for_completion(&slow.release);
	if (int err = slow.fail_with) {
		slow.fail_with = 0;
		return err;
	}
	return ktest_fill_simple_root(sb, &simple_super_ops);
}

int slow_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_single(type, flags, data, slow_fill, mnt);
}

fs_type slow_type = { .fs_name = "sget_slow_fill", .get_sb = slow_get_sb, .kill_super = kill_litter_super };

struct mount_call {
	vfsmount* mnt = nullptr;
};

void mount_slow(void* p)
{
	static_cast<mount_call*>(p)->mnt = vfs_kern_mount(&slow_type, 0, "sget_slow_fill", nullptr);
}

// Two mounts of one identity, the second started while the first is inside
// its fill.  The second used to pass over the superblock being filled (it
// had no root yet) and make and fill a second one: two instances of a
// filesystem that has one.  It now sleeps until the first is filled and
// shares it; when the first fill fails, it makes (and fills) its own.
void overlapping_mounts_made_two_superblocks(ktest_ctx* t)
{
	struct row {
		const char* name;
		int first_fill_error;
	};
	static constexpr row rows[] = {
		{ "first fill succeeds", 0 },
		{ "first fill fails", -EIO },
	};
	KT_ASSERT_EQ(t, register_filesystem(&slow_type), 0);
	for (const row& r : rows) {
		const int failures = t->failures;
		init_completion(&slow.release);
		slow.fills = 0;
		slow.fail_with = r.first_fill_error;
		int before = superblock_count();
		mount_call first, second;
		ktest_thread a, b;
		KT_ASSERT(t, ktest_thread_run(&a, mount_slow, &first, "sget_a"));
		KT_EXPECT(t, ktest_wait_until([] { return slow.fills == 1; }));
		bool b_runs = ktest_thread_run(&b, mount_slow, &second, "sget_b");
		KT_EXPECT(t, b_runs);
		// The second mount sleeps in the look-up, not in a fill of its own.
		KT_EXPECT(t, b_runs && ktest_wait_until([&] { return ktest_task_sleeps(b.task); }));
		ktest_yield_n(20);
		KT_EXPECT_EQ(t, slow.fills, 1);
		KT_EXPECT_EQ(t, superblock_count(), before + 1);
		complete_all(&slow.release);
		ktest_thread_join(&a);
		if (b_runs)
			ktest_thread_join(&b);
		if (r.first_fill_error) {
			KT_EXPECT(t, IS_ERR(first.mnt) && PTR_ERR(first.mnt) == r.first_fill_error);
			KT_EXPECT_EQ(t, slow.fills, 2);
			KT_EXPECT(t, !IS_ERR(second.mnt));
		} else {
			KT_EXPECT(t, !IS_ERR(first.mnt) && !IS_ERR(second.mnt));
			KT_EXPECT_EQ(t, slow.fills, 1);
			if (!IS_ERR(first.mnt) && !IS_ERR(second.mnt)) {
				KT_EXPECT(t, first.mnt->mnt_sb == second.mnt->mnt_sb);
				KT_EXPECT_EQ(t, atomic_read(&first.mnt->mnt_sb->s_active), 2);
			}
		}
		KT_EXPECT_EQ(t, superblock_count(), before + 1);
		mount_call* calls[] = { &first, &second };
		for (mount_call* c : calls)
			if (c->mnt && !IS_ERR(c->mnt))
				mntput(c->mnt);
		KT_EXPECT_EQ(t, superblock_count(), before);
		if (t->failures != failures)
			printk("superblocks: failed in the case: %s\n", r.name);
	}
	KT_EXPECT_EQ(t, unregister_filesystem(&slow_type), 0);
}

// A filesystem that keeps an inode of its own (a summary file, say) and
// updates it as it shuts down: its release dirties it and lets it go after
// the unmount's sync has run.  Its records are counted, not stored.
struct held_inode_state {
	inode* held;
	int writes, sync_writes;
	bool dirty_at_release;
};
held_inode_state held;

int held_write_inode(inode*, int wait)
{
	held.writes++;
	held.sync_writes += wait != 0;
	return 0;
}

void held_release(superblock*)
{
	if (held.dirty_at_release)
		mark_inode_dirty_sync(held.held);
	iput(held.held);
	held.held = nullptr;
}

const super_ops held_sops = { .write_inode = held_write_inode, .sb_release = held_release };

int held_fill(superblock* sb, void*, int)
{
	if (int err = ktest_fill_simple_root(sb, &held_sops, 1))
		return err;
	inode* ino = new_inode(sb);
	if (!ino)
		return -ENOMEM;
	ino->i_ino = 2;
	ino->i_mode = S_IFREG | 0600;
	__insert_inode_hash(ino, ino->i_ino);
	held.held = ino;
	return 0;
}

int held_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, held_fill, mnt);
}

fs_type held_type = { .fs_name = "drop_at_umount", .get_sb = held_get_sb, .kill_super = kill_anon_super };

// The last reference of a linked, hashed inode dropped on a superblock
// that is shutting down freed it without writing it: what its release had
// changed never reached the disk.  It is now written, waiting, before it
// goes; one left clean is not written at all.
void inode_dropped_at_unmount_lost_its_changes(ktest_ctx* t)
{
	struct row {
		const char* name;
		bool dirty;
		int writes;
	};
	static constexpr row rows[] = {
		{ "dirtied by the release", true, 1 },
		{ "clean at the release", false, 0 },
	};
	KT_ASSERT_EQ(t, register_filesystem(&held_type), 0);
	for (const row& r : rows) {
		const int failures = t->failures;
		held = {};
		held.dirty_at_release = r.dirty;
		vfsmount* mnt = vfs_kern_mount(&held_type, 0, "drop_at_umount", nullptr);
		KT_EXPECT(t, !IS_ERR(mnt));
		if (IS_ERR(mnt))
			break;
		mntput(mnt);
		KT_EXPECT_EQ(t, held.writes, r.writes);
		KT_EXPECT_EQ(t, held.sync_writes, r.writes);
		KT_EXPECT(t, held.held == nullptr);
		if (t->failures != failures)
			printk("superblocks: failed in the case: %s\n", r.name);
	}
	KT_EXPECT_EQ(t, unregister_filesystem(&held_type), 0);
}

// A filesystem whose inodes' last put stops on a completion the test holds
// (a put that writes the inode, as a disk filesystem's does), so that the
// dentry pruner sleeps in the middle of freeing an entry.
struct slow_put_state {
	completion release;
	int puts_waiting;
};
slow_put_state slow_put;

void slow_put_drop(inode* ino)
{
	if (ino->i_ino == 2) {
		slow_put.puts_waiting++;
		wait_for_completion(&slow_put.release);
	}
	generic_delete_inode(ino);
}

const super_ops slow_put_sops = { .drop_inode = slow_put_drop };

int slow_put_fill(superblock* sb, void*, int)
{
	return ktest_fill_simple_root(sb, &slow_put_sops, 1);
}

int slow_put_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, slow_put_fill, mnt);
}

fs_type slow_put_type = { .fs_name = "prune_slow_put", .get_sb = slow_put_get_sb, .kill_super = kill_anon_super };

// The first pass only takes the recently-used mark off the entry.
void prune_everything(void*)
{
	for (int pass = 0; pass < 4 && !slow_put.puts_waiting; pass++)
		(void)prune_dcache(1 << 30);
}
void unmount(void* p) { mntput(static_cast<vfsmount*>(p)); }

// The dentry pruner asleep in freeing an unused entry (its inode's last
// put) while the superblock is unmounted: the entry still counted in its
// parent, the root, and the unmount's free of the tree found the root in
// use ("root dentry ... still in use" panic).  The unmount now waits for
// the pruner, and both finish.
void unmount_during_a_prune_met_the_entry_being_freed(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, register_filesystem(&slow_put_type), 0);
	init_completion(&slow_put.release);
	slow_put.puts_waiting = 0;
	vfsmount* mnt = vfs_kern_mount(&slow_put_type, 0, "prune_slow_put", nullptr);
	KT_EXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt)) {
		(void)unregister_filesystem(&slow_put_type);
		return;
	}
	superblock* sb = mnt->mnt_sb;
	// One unused entry with an inode below the root.
	inode* ino = new_inode(sb);
	dentry* d = ino ? d_alloc_name(sb->s_root, "file") : nullptr;
	KT_EXPECT(t, d);
	if (d) {
		ino->i_ino = 2;
		ino->i_mode = S_IFREG | 0644;
		d_add(d, ino);
		dput(d);
	} else if (ino) {
		iput(ino);
	}
	KT_EXPECT(t, sb->s_nr_unused_dentries > 0);
	ktest_thread pruner, unmounter;
	bool pruning = d && ktest_thread_run(&pruner, prune_everything, nullptr, "prune");
	KT_EXPECT(t, pruning && ktest_wait_until([] { return slow_put.puts_waiting == 1; }));
	bool unmounting = ktest_thread_run(&unmounter, unmount, mnt, "unmount");
	KT_EXPECT(t, unmounting);
	if (unmounting) {
		// The unmount waits for the pruner rather than freeing the tree.
		KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(unmounter.task); }));
		ktest_yield_n(20);
		KT_EXPECT(t, !completion_done(&unmounter.done));
	}
	complete_all(&slow_put.release);
	if (pruning)
		ktest_thread_join(&pruner);
	if (unmounting)
		ktest_thread_join(&unmounter);
	else
		mntput(mnt);
	KT_EXPECT_EQ(t, slow_put.puts_waiting, 1);
	KT_EXPECT_EQ(t, unregister_filesystem(&slow_put_type), 0);
}

} // namespace

KTEST_SUITE(superblocks,
	KTEST_CASE(overlapping_mounts_made_two_superblocks),
	KTEST_CASE(inode_dropped_at_unmount_lost_its_changes),
	KTEST_CASE(unmount_during_a_prune_met_the_entry_being_freed));
