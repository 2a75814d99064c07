// The inode cache's locked-new-inode protocol, as filesystems use it: a
// number looked up by two tasks at once is built once, inodes hashed by
// their maker clash, failed reads leave nothing cached, and the small
// helpers around it.
#include <zuvex/bdev.h>
#include <zuvex/blkdev.h>
#include <zuvex/buffer_head.h>
#include <zuvex/delay.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "ktest_fs_types.h"
#include <zuvex/mount.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/slab.h>
#include <zuvex/mm.h>
#include "ktest_ramdisk.h"
#include "ktest_threads.h"
#include "private_root.h"

namespace {

superblock* root_sb() { return current_fs()->root.dentry->d_sb; }

// Inode numbers far above what new_inode hands out in a test boot.
constexpr unsigned long TEST_NR = 0x7fff0001ul;

struct racer {
	superblock* sb;
	inode* got;
	loff_t size_seen;
	unsigned long state_seen;
};
int builds;

// Looks the number up; whoever gets the new inode fills it slowly (as a
// disk read would), so the other lookup meets it still locked.
void look_up_and_fill(void* p)
{
	auto* r = static_cast<racer*>(p);
	inode* ino = iget_locked(r->sb, TEST_NR);
	if (!ino)
		return;
	if (unguarded_read(ino->i_state) & ISTATE_NEW) {
		builds++;
		msleep(30);
		ino->i_mode = S_IFREG | 0644;
		ino->i_size = 4242;
		unlock_new_inode(ino);
	}
	r->got = ino;
	r->size_seen = ino->i_size;
	r->state_seen = unguarded_read(ino->i_state) & (ISTATE_NEW | ISTATE_LOCK);
}

// Runs the two racers' look-ups side by side and waits for both.
bool race_two_lookups(racer* a, racer* b)
{
	ktest_thread ta, tb;
	if (!ktest_thread_create(&ta, look_up_and_fill, a, "iget-a"))
		return false;
	if (!ktest_thread_create(&tb, look_up_and_fill, b, "iget-b")) {
		ktest_thread_start(&ta);
		ktest_thread_join(&ta);
		return false;
	}
	ktest_thread_start(&ta);
	ktest_thread_start(&tb);
	ktest_thread_join(&ta);
	ktest_thread_join(&tb);
	return true;
}

void racing_lookups_of_one_new_number_build_two_inodes(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	superblock* sb = root_sb();
	builds = 0;
	racer a = { sb, nullptr, 0, 0 }, b = { sb, nullptr, 0, 0 };
	KT_ASSERT(t, race_two_lookups(&a, &b));
	KT_EXPECT_EQ(t, builds, 1);
	KT_ASSERT(t, a.got && b.got);
	KT_EXPECT(t, a.got == b.got);
	// Neither saw the inode before it was filled.
	KT_EXPECT_EQ(t, a.size_seen, 4242);
	KT_EXPECT_EQ(t, b.size_seen, 4242);
	KT_EXPECT_EQ(t, a.state_seen, 0ul);
	KT_EXPECT_EQ(t, b.state_seen, 0ul);
	KT_EXPECT(t, ilookup(sb, TEST_NR) == a.got);
	iput(a.got);
	iput(a.got);
	iput(b.got);
	// ramfs frees an inode at its last put: nothing of it stays cached.
	KT_EXPECT(t, ilookup(sb, TEST_NR) == nullptr);
}

// A lookup of a number whose reading failed finds nothing and asks again.
void failed_read_leaves_a_cached_inode(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	superblock* sb = root_sb();
	inode* ino = iget_locked(sb, TEST_NR + 1);
	KT_ASSERT(t, ino);
	KT_EXPECT(t, (unguarded_read(ino->i_state) & (ISTATE_NEW | ISTATE_LOCK)) == (ISTATE_NEW | ISTATE_LOCK));
	KT_EXPECT(t, ilookup5_nowait(sb, TEST_NR + 1, [](inode* i, void*) { return int(i->i_ino == TEST_NR + 1); },
			     nullptr) == ino);
	iput(ino);    // the nowait lookup's reference
	iget_failed(ino);
	KT_EXPECT(t, ilookup(sb, TEST_NR + 1) == nullptr);
	inode* again = iget_locked(sb, TEST_NR + 1);
	KT_ASSERT(t, again);
	KT_EXPECT(t, unguarded_read(again->i_state) & ISTATE_NEW);
	KT_EXPECT(t, !is_bad_inode(again));
	iget_failed(again);
}

// Identity callbacks for the hashed-by-maker cases: the data is the number.
int same_nr(inode* ino, void* data) { return ino->i_ino == *static_cast<unsigned long*>(data); }
int set_nr(inode* ino, void* data)
{
	unsigned long nr = *static_cast<unsigned long*>(data);
	if (nr == 0)
		return -EINVAL;
	ino->i_ino = nr;
	return 0;
}

void insert_of_a_cached_identity_is_refused(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	superblock* sb = root_sb();
	unsigned long nr = TEST_NR + 2;
	inode* first = iget5_locked(sb, nr, same_nr, set_nr, &nr);
	KT_ASSERT(t, first);
	KT_EXPECT_EQ(t, first->i_ino, nr);
	unlock_new_inode(first);
	KT_EXPECT(t, iget5_locked(sb, nr, same_nr, set_nr, &nr) == first);
	iput(first);
	// A set that fails gives nothing and leaves nothing hashed.
	unsigned long zero = 0;
	KT_EXPECT(t, iget5_locked(sb, 0, same_nr, set_nr, &zero) == nullptr);

	for (int by_test = 0; by_test < 2; by_test++) {
		inode* second = new_inode(sb);
		KT_ASSERT(t, second);
		second->i_ino = nr;
		int err = by_test ? insert_inode_locked4(second, nr, same_nr, &nr) : insert_inode_locked(second);
		KT_EXPECT_EQ(t, err, -EBUSY);
		KT_EXPECT(t, unguarded_read(list_empty(&second->i_hash_link)));
		KT_EXPECT(t, ilookup(sb, nr) == first);
		iput(first);
		{
			spin_guard g(&inode_lock);
			second->i_state = 0;
		}
		iput(second);
	}
	// Once the first is gone the number is free for a maker's inode.
	iput(first);
	inode* maker = new_inode(sb);
	KT_ASSERT(t, maker);
	maker->i_ino = nr;
	KT_EXPECT_EQ(t, insert_inode_locked(maker), 0);
	KT_EXPECT(t, (unguarded_read(maker->i_state) & (ISTATE_NEW | ISTATE_LOCK)) == (ISTATE_NEW | ISTATE_LOCK));
	unlock_new_inode(maker);
	KT_EXPECT(t, ilookup(sb, nr) == maker);
	iput(maker);
	iput(maker);
}

void iunique_skips_reserved_and_used_numbers(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	superblock* sb = root_sb();
	unsigned long reserved = TEST_NR + 100;
	unsigned long n1 = iunique(sb, reserved);
	KT_EXPECT_EQ(t, n1, reserved + 1);
	// The next candidate is taken by a hashed inode: skipped.
	inode* used = new_inode(sb);
	KT_ASSERT(t, used);
	used->i_ino = n1 + 1;
	__insert_inode_hash(used, used->i_ino);
	KT_EXPECT_EQ(t, iunique(sb, reserved), n1 + 2);
	iput(used);
}

int same_nr_ul(inode* ino, void*) { return ino->i_ino == TEST_NR + 3; }

unsigned twice_the_mode_bits(inode* ino) { return (ino->i_mode & 7) * 2; }

void stacked_copies_and_sync_rules(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	superblock* sb = root_sb();
	inode* lower = new_inode(sb);
	inode* upper = new_inode(sb);
	KT_ASSERT(t, lower && upper);
	lower->i_mode = S_IFREG | 0643;
	lower->i_uid = 7;
	lower->i_gid = 8;
	lower->i_rdev = 0x300001;
	lower->i_atime = { 1, 2 };
	lower->i_mtime = { 3, 4 };
	lower->i_ctime = { 5, 6 };
	lower->i_blkbits = 10;
	lower->i_flags = INODE_SYNC;
	lower->i_nlink = 5;
	lower->i_size = 0x123456789ll;
	lower->i_blocks = 99;
	fsstack_copy_attr_all(upper, lower, nullptr);
	KT_EXPECT_EQ(t, upper->i_mode, lower->i_mode);
	KT_EXPECT_EQ(t, upper->i_uid, 7u);
	KT_EXPECT_EQ(t, upper->i_gid, 8u);
	KT_EXPECT_EQ(t, upper->i_rdev, 0x300001u);
	KT_EXPECT(t, upper->i_atime.tv_nsec == 2 && upper->i_mtime.tv_sec == 3 && upper->i_ctime.tv_nsec == 6);
	KT_EXPECT_EQ(t, upper->i_blkbits, 10u);
	KT_EXPECT_EQ(t, upper->i_nlink, 5u);
	KT_EXPECT_EQ(t, upper->i_size, 0);    // only the attributes
	fsstack_copy_attr_all(upper, lower, twice_the_mode_bits);
	KT_EXPECT_EQ(t, upper->i_nlink, 6u);
	fsstack_copy_inode_size(upper, lower);
	KT_EXPECT_EQ(t, upper->i_size, 0x123456789ll);
	KT_EXPECT_EQ(t, upper->i_blocks, 99ull);

	// Synchronous writes: the inode's flag, or the mount's, or a
	// directory on a dirsync mount.
	unsigned old_flags = sb->s_flags;
	KT_EXPECT_EQ(t, inode_needs_sync(upper), 1);
	upper->i_flags = 0;
	KT_EXPECT_EQ(t, inode_needs_sync(upper), 0);
	sb->s_flags |= MF_DIRSYNC;
	KT_EXPECT_EQ(t, inode_needs_sync(upper), 0);
	upper->i_mode = S_IFDIR | 0755;
	KT_EXPECT_EQ(t, inode_needs_sync(upper), 1);
	sb->s_flags = (old_flags & ~MF_DIRSYNC) | MF_SYNCHRONOUS;
	upper->i_mode = S_IFREG | 0644;
	KT_EXPECT_EQ(t, inode_needs_sync(upper), 1);
	sb->s_flags = old_flags;

	// Both mutexes, whichever order they are named in; one when equal.
	inode_double_lock(upper, lower);
	KT_EXPECT(t, mutex_is_locked(&upper->i_mutex) && mutex_is_locked(&lower->i_mutex));
	inode_double_unlock(upper, lower);
	inode_double_lock(lower, lower);
	KT_EXPECT(t, mutex_is_locked(&lower->i_mutex));
	inode_double_unlock(lower, lower);
	KT_EXPECT(t, !mutex_is_locked(&upper->i_mutex) && !mutex_is_locked(&lower->i_mutex));
	iput(upper);
	iput(lower);
}

// A filesystem whose inodes stay cached once unused (as a disk
// filesystem's do): a root only, inodes made by the tests.
int cached_fill(superblock* sb, void*, int)
{
	return ktest_fill_simple_root(sb, &simple_super_ops);
}

int cached_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, cached_fill, mnt);
}

fs_type cached_type = { .fs_name = "icache_test", .get_sb = cached_get_sb, .kill_super = kill_anon_super };

// An unused inode whose only cached page is clean is freed by pruning:
// its page goes and then the inode (it was passed over for as long as it
// had pages).
void pruning_skipped_unused_inodes_with_cached_pages(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, register_filesystem(&cached_type), 0);
	vfsmount* mnt = vfs_kern_mount(&cached_type, 0, "icache_test", nullptr);
	if (IS_ERR(mnt))
		(void)unregister_filesystem(&cached_type);
	KT_ASSERT(t, !IS_ERR(mnt));
	superblock* sb = mnt->mnt_sb;
	inode* ino = iget_locked(sb, TEST_NR + 3);
	KT_ASSERT(t, ino);
	ino->i_mode = S_IFREG | 0644;
	unlock_new_inode(ino);
	page* p = find_or_create_page(ino->i_mapping, 0, GFP_KERNEL);
	KT_ASSERT(t, p);
	page_set(p, PAGE_UPTODATE);
	unlock_page(p);
	put_page(p);
	KT_EXPECT_EQ(t, ino->i_mapping->nrpages, 1ul);
	iput(ino);
	// Cached while unused.
	inode* again = ilookup(sb, TEST_NR + 3);
	KT_EXPECT(t, again == ino);
	iput(again);
	for (int round = 0; round < 4 && (again = ilookup5_nowait(sb, TEST_NR + 3, same_nr_ul, nullptr)); round++) {
		iput(again);
		(void)inode_cache_shrink(100000, GFP_KERNEL);
	}
	KT_EXPECT(t, ilookup(sb, TEST_NR + 3) == nullptr);
	mntput(mnt);
	KT_EXPECT_EQ(t, unregister_filesystem(&cached_type), 0);
}


// A filesystem whose inode objects the tests watch: made (slowly when
// asked, so that two lookups of one number both miss and both allocate)
// and given back, and a last put that can be held open while the
// unmount's invalidation and the pruner walk the lists.
struct watched_fs {
	int made, given_back;
	bool slow_alloc;
	// Its drop runs invalidate_inodes and a prune before freeing it; its
	// object is kept for the test to look at and free.
	inode* in_flight;
	int busy_seen;
	bool in_flight_given_back;
} wfs;

inode* watched_alloc(superblock*)
{
	wfs.made++;
	if (wfs.slow_alloc)
		msleep(30);
	return static_cast<inode*>(kmalloc(sizeof(inode), GFP_KERNEL));
}

void watched_destroy(inode* ino)
{
	if (ino == wfs.in_flight) {
		// A second give-back of the same object is the fault itself.
		if (wfs.in_flight_given_back)
			wfs.given_back += 1000;
		wfs.in_flight_given_back = true;
		return;
	}
	wfs.given_back++;
	kfree(ino);
}

void watched_drop(inode* ino)
{
	if (ino == wfs.in_flight) {
		// Between the last put and the freeing: the count is 0 and the
		// inode is still on its superblock's list.
		wfs.busy_seen = invalidate_inodes(ino->i_sb);
		(void)inode_cache_shrink(100000, GFP_KERNEL);
	}
	generic_drop_inode(ino);
}

const super_ops watched_sops = { .inode_alloc = watched_alloc, .destroy_inode = watched_destroy,
	.drop_inode = watched_drop, .statfs = simple_statfs };

int watched_fill(superblock* sb, void* data, int silent)
{
	if (int err = cached_fill(sb, data, silent))
		return err;
	sb->s_ops = &watched_sops;
	return 0;
}

int watched_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, watched_fill, mnt);
}

fs_type watched_type = { .fs_name = "icache_watched", .get_sb = watched_get_sb, .kill_super = kill_anon_super };

// Mounted for one case, unmounted (every inode freed) at its end.
struct watched_mount {
	vfsmount* mnt = nullptr;
	watched_mount()
	{
		wfs = {};
		if (register_filesystem(&watched_type))
			return;
		mnt = vfs_kern_mount(&watched_type, 0, "icache_watched", nullptr);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			(void)unregister_filesystem(&watched_type);
		}
	}
	~watched_mount()
	{
		if (!mnt)
			return;
		mntput(mnt);
		(void)unregister_filesystem(&watched_type);
	}
	watched_mount(const watched_mount&) = delete;
	watched_mount& operator=(const watched_mount&) = delete;
};

// Inodes of sb with number nr on its list, and all of sb's, read under
// the cache's lock.
int on_sb_list(superblock* sb, unsigned long nr, int* all)
{
	spin_guard g(&inode_lock);
	int n = 0;
	*all = 0;
	list_for_each(p, &sb->s_inodes) {
		++*all;
		n += list_entry(p, &inode::i_sb_list_link)->i_ino == nr;
	}
	return n;
}

// Two lookups of one number that both miss and both allocate (the
// allocation sleeps): the second search under inode_lock finds the first
// one's inode, the loser's object is given back uncounted, and the lists
// and counts say one inode.
void racing_lookups_that_both_allocate_keep_the_lists_and_counts_whole(ktest_ctx* t)
{
	watched_mount m;
	KT_ASSERT(t, m.mnt);
	superblock* sb = m.mnt->mnt_sb;
	int all_before;
	(void)on_sb_list(sb, TEST_NR, &all_before);
	const int in_use = inodes_in_use(), unused = inodes_unused(), made = wfs.made;
	builds = 0;
	wfs.slow_alloc = true;
	racer a = { sb, nullptr, 0, 0 }, b = { sb, nullptr, 0, 0 };
	KT_ASSERT(t, race_two_lookups(&a, &b));
	wfs.slow_alloc = false;
	KT_EXPECT_EQ(t, builds, 1);
	KT_ASSERT(t, a.got && b.got);
	KT_EXPECT(t, a.got == b.got);
	KT_EXPECT_EQ(t, a.size_seen, 4242);
	KT_EXPECT_EQ(t, b.size_seen, 4242);
	KT_EXPECT_EQ(t, wfs.made - made, 2);
	KT_EXPECT_EQ(t, wfs.given_back, 1);
	int all;
	KT_EXPECT_EQ(t, on_sb_list(sb, TEST_NR, &all), 1);
	KT_EXPECT_EQ(t, all, all_before + 1);
	KT_EXPECT_EQ(t, inodes_in_use(), in_use + 1);
	KT_EXPECT_EQ(t, unguarded_read(a.got->i_refcount), 2);
	iput(a.got);
	iput(b.got);
	// Linked, on an active superblock: cached unused, still counted once.
	KT_EXPECT_EQ(t, inodes_unused(), unused + 1);
	KT_EXPECT_EQ(t, inodes_in_use(), in_use + 1);
	KT_EXPECT_EQ(t, on_sb_list(sb, TEST_NR, &all), 1);
	inode* again = ilookup(sb, TEST_NR);
	KT_EXPECT(t, again == a.got);
	KT_EXPECT_EQ(t, inodes_unused(), unused);
	iput(again);
	// The unmount frees it: every object made is given back.
	KT_EXPECT_EQ(t, invalidate_inodes(sb), 1);    // the root, held by its dentry
	KT_EXPECT_EQ(t, on_sb_list(sb, TEST_NR, &all), 0);
	KT_EXPECT_EQ(t, inodes_in_use(), in_use);
	KT_EXPECT_EQ(t, inodes_unused(), unused);
}

// invalidate_inodes (an unmount) and a prune meeting an inode whose last
// put is still in its drop_inode (count 0, still listed) took it as an
// idle inode and freed it, and then its own drop freed it again.
void invalidation_freed_an_inode_its_last_put_was_freeing(ktest_ctx* t)
{
	watched_mount m;
	KT_ASSERT(t, m.mnt);
	superblock* sb = m.mnt->mnt_sb;
	const int in_use = inodes_in_use();
	inode* ino = iget_locked(sb, TEST_NR + 4);
	KT_ASSERT(t, ino);
	ino->i_mode = S_IFREG | 0644;
	unlock_new_inode(ino);
	KT_EXPECT_EQ(t, inodes_in_use(), in_use + 1);
	ino->i_nlink = 0;    // removed: its last put frees it
	wfs.in_flight = ino;
	iput(ino);
	KT_EXPECT_EQ(t, wfs.busy_seen, 1);    // the root only
	KT_EXPECT(t, wfs.in_flight_given_back);
	KT_EXPECT_EQ(t, wfs.given_back, 0);   // once, by its own drop
	KT_EXPECT_EQ(t, inodes_in_use(), in_use);
	int all;
	KT_EXPECT_EQ(t, on_sb_list(sb, TEST_NR + 4, &all), 0);
	KT_EXPECT(t, ilookup(sb, TEST_NR + 4) == nullptr);
	wfs.in_flight = nullptr;
	kfree(ino);
}

// A directory block marked dirty for an idle cached inode of a filesystem
// that leaves eviction to the generic path; the unmount's invalidation then
// frees the inode.  The block stays in the device's cache, so its link to
// the inode's mapping must go with the inode: left in place, the next
// writeback or fsync of associated buffers walks a freed list.
void invalidation_left_associated_buffers_on_a_freed_mapping(ktest_ctx* t)
{
	ramdisk rd = {};
	KT_ASSERT(t, ram_create(&rd, 7, 64, 1));
	bdev* bd = open_whole(&rd);
	if (!bd) {
		ram_destroy(&rd);
		KT_ASSERT(t, bd);
	}
	buffer_head* bh = nullptr;
	{
		watched_mount m;
		if (m.mnt) {
			superblock* sb = m.mnt->mnt_sb;
			inode* ino = iget_locked(sb, TEST_NR + 5);
			if (ino) {
				ino->i_mode = S_IFDIR | 0755;
				ino->i_nlink = 2;
				unlock_new_inode(ino);
				bh = __getblk(bd, 3, 1024);
				if (bh) {
					bh_set(bh, BH_Uptodate);
					mark_buffer_dirty_inode(bh, ino);
					KT_EXPECT(t, bh->b_assoc_owner == &ino->i_data);
				}
				// Linked and hashed on a live superblock: kept cached, idle.
				iput(ino);
				KT_EXPECT_EQ(t, invalidate_inodes(sb), 1);    // the root only
				int all;
				KT_EXPECT_EQ(t, on_sb_list(sb, TEST_NR + 5, &all), 0);
			}
		}
	}
	KT_EXPECT(t, bh);
	if (bh) {
		KT_EXPECT(t, bh->b_assoc_owner == nullptr);
		KT_EXPECT(t, list_empty(&bh->b_assoc_link));
		// A link left in place points into the freed inode: forget it
		// without touching that memory.
		INIT_LIST_HEAD(&bh->b_assoc_link);
		bh->b_assoc_owner = nullptr;
		bh_clear(bh, BH_Dirty);
		brelse(bh);
	}
	invalidate_bh_lrus();
	truncate_inode_pages(bd->bd_cache_inode->i_mapping, 0);
	(void)blkdev_put(bd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&rd);
}

} // namespace

KTEST_SUITE(inode_cache,
	KTEST_CASE(invalidation_left_associated_buffers_on_a_freed_mapping),
	KTEST_CASE(pruning_skipped_unused_inodes_with_cached_pages),
	KTEST_CASE(racing_lookups_of_one_new_number_build_two_inodes),
	KTEST_CASE(racing_lookups_that_both_allocate_keep_the_lists_and_counts_whole),
	KTEST_CASE(invalidation_freed_an_inode_its_last_put_was_freeing),
	KTEST_CASE(failed_read_leaves_a_cached_inode),
	KTEST_CASE(insert_of_a_cached_identity_is_refused),
	KTEST_CASE(iunique_skips_reserved_and_used_numbers),
	KTEST_CASE(stacked_copies_and_sync_rules));
