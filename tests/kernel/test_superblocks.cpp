// Finding or making the superblock of a filesystem instance while other
// mounts of the same identity run: two mounts that overlap share one
// superblock, a mount waits for one still being filled, and a failed fill
// lets the waiting mount make its own.
#include <zuvex/completion.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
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
	sb->s_ops = &simple_super_ops;
	inode* root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_mode = S_IFDIR | 0755;
	root->i_ops = &simple_dir_inode_operations;
	root->i_fops = &simple_dir_operations;
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		iput(root);
		return -ENOMEM;
	}
	return 0;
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
		for (mount_call* c : { &first, &second })
			if (c->mnt && !IS_ERR(c->mnt))
				mntput(c->mnt);
		KT_EXPECT_EQ(t, superblock_count(), before);
		if (t->failures)
			printk("superblocks: failed in the case: %s\n", r.name);
	}
	KT_EXPECT_EQ(t, unregister_filesystem(&slow_type), 0);
}

} // namespace

KTEST_SUITE(superblocks,
	KTEST_CASE(overlapping_mounts_made_two_superblocks));
