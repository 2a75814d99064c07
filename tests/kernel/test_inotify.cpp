// The inotify core from the kernel side: the parent-watched flag of the
// cached children follows the directory's first and last watch, new and
// moved entries get it from their parent, and the owner receives the
// events with names and, on removal, IN_IGNORED; the count of watches the
// VFS's hooks test first follows every way a watch goes.
#include <zuvex/atomic.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/inotify.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "private_root.h"

namespace {

struct recorder {
	int count;
	u32 masks[8];
	char names[8][16];
	int destroyed;
};
recorder rec;

void record_event(inotify_watch*, u32, u32 mask, u32, const char* name, inode*)
{
	if (rec.count < 8) {
		rec.masks[rec.count] = mask;
		strlcpy(rec.names[rec.count], name ? name : "", sizeof(rec.names[0]));
	}
	rec.count++;
}

void record_destroy(inotify_watch*) { rec.destroyed++; }

const inotify_ops recorder_ops = { record_event, record_destroy };

dentry* lookup(const char* name)
{
	path p;
	if (kern_path(name, 0, &p))
		return nullptr;
	dentry* d = p.dentry;
	path_put(&p);
	return d;
}

bool flagged(const char* name)
{
	dentry* d = lookup(name);
	return d && (d->d_flags & D_PARENT_WATCHED);
}

void parent_watched_flag_follows_the_watches(ktest_ctx* t)
{
	private_root root(t);
	rec = {};
	KT_ASSERT(t, sys_mkdir(ktest_kbuf("/d"), 0755) == 0 && sys_mkdir(ktest_kbuf("/e"), 0755) == 0);
	long fd = sys_open(ktest_kbuf("/d/a"), O_CREAT | O_WRONLY, 0644);
	KT_ASSERT(t, fd >= 0);
	(void)sys_close(static_cast<unsigned>(fd));
	KT_EXPECT(t, !flagged("/d/a"));
	inotify_handle* ih = inotify_init(&recorder_ops);
	KT_ASSERT(t, !IS_ERR(ih));
	inotify_watch w;
	inotify_init_watch(&w);
	dentry* dir = lookup("/d");
	KT_ASSERT(t, dir);
	KT_EXPECT_EQ(t, inotify_add_watch(ih, &w, dir->d_inode, 0), -EINVAL);
	s32 wd = inotify_add_watch(ih, &w, dir->d_inode, IN_CREATE | IN_MOVED_TO);
	KT_EXPECT_EQ(t, wd, 1);
	// The cached child at once, a new one when it is made.
	KT_EXPECT(t, flagged("/d/a"));
	fd = sys_open(ktest_kbuf("/d/b"), O_CREAT | O_WRONLY, 0644);
	KT_ASSERT(t, fd >= 0);
	(void)sys_close(static_cast<unsigned>(fd));
	KT_EXPECT(t, flagged("/d/b"));
	KT_EXPECT_EQ(t, rec.count, 1);
	KT_EXPECT_EQ(t, rec.masks[0], IN_CREATE);
	KT_EXPECT_STREQ(t, rec.names[0], "b");
	// Moved out, the entry loses it; moved back, it has it again.
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/d/b"), ktest_kbuf("/e/b")), 0);
	KT_EXPECT(t, !flagged("/e/b"));
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/e/b"), ktest_kbuf("/d/c")), 0);
	KT_EXPECT(t, flagged("/d/c"));
	KT_EXPECT_EQ(t, rec.count, 2);
	KT_EXPECT_EQ(t, rec.masks[1], IN_MOVED_TO);
	KT_EXPECT_STREQ(t, rec.names[1], "c");
	// The last watch goes: IN_IGNORED, and the flags are cleared.
	KT_EXPECT_EQ(t, inotify_rm_wd(ih, static_cast<u32>(wd)), 0);
	KT_EXPECT_EQ(t, rec.count, 3);
	KT_EXPECT_EQ(t, rec.masks[2], IN_IGNORED);
	KT_EXPECT(t, !flagged("/d/a") && !flagged("/d/c"));
	KT_EXPECT_EQ(t, inotify_rm_wd(ih, static_cast<u32>(wd)), -EINVAL);
	// The owner drops the lists' reference (the descriptors do it in
	// their IN_IGNORED handling); the watch is then destroyed.
	KT_EXPECT_EQ(t, rec.destroyed, 0);
	put_inotify_watch(&w);
	KT_EXPECT_EQ(t, rec.destroyed, 1);
	inotify_destroy(ih);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/d/a")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/d/c")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/e")), 0);
}

// The hooks skip inotify while the count of watches is zero: a removal
// counted twice, or a watch linked uncounted, would silence the watches
// that are left.  Each way a watch goes is tried next to a watch that
// stays, which must still see its events, and the count comes back.
void a_watch_kept_its_events_after_another_went(ktest_ctx* t)
{
	private_root root(t);
	enum way { rm_wd, oneshot, inode_died, handle_destroyed };
	static constexpr way ways[] = { rm_wd, oneshot, inode_died, handle_destroyed };
	int base = atomic_read(&inotify_watches);
	// The reports' one test counts every watch with the directory
	// requests: it comes and goes with each watch here too.
	int all_base = atomic_read(&fsnotify_watchers);
	KT_ASSERT(t, sys_mkdir(ktest_kbuf("/k"), 0755) == 0);
	inotify_handle* keeper = inotify_init(&recorder_ops);
	KT_ASSERT(t, !IS_ERR(keeper));
	inotify_watch kept;
	inotify_init_watch(&kept);
	dentry* dir = lookup("/k");
	KT_ASSERT(t, dir);
	s32 kept_wd = inotify_add_watch(keeper, &kept, dir->d_inode, IN_CREATE);
	KT_ASSERT(t, kept_wd > 0);
	KT_EXPECT_EQ(t, atomic_read(&inotify_watches), base + 1);
	KT_EXPECT_EQ(t, atomic_read(&fsnotify_watchers), all_base + 1);
	for (way w : ways) {
		char name[16], made[16];
		snprintf(name, sizeof(name), "/f%d", static_cast<int>(w));
		snprintf(made, sizeof(made), "/k/n%d", static_cast<int>(w));
		long fd = sys_open(ktest_kbuf(name), O_CREAT | O_WRONLY, 0644);
		KT_ASSERT(t, fd >= 0);
		(void)sys_close(static_cast<unsigned>(fd));
		inotify_handle* ih = inotify_init(&recorder_ops);
		KT_ASSERT(t, !IS_ERR(ih));
		inotify_watch other;
		inotify_init_watch(&other);
		dentry* d = lookup(name);
		KT_ASSERT(t, d);
		s32 wd = inotify_add_watch(ih, &other, d->d_inode, IN_ATTRIB | IN_DELETE_SELF | (w == oneshot ? IN_ONESHOT : 0));
		KT_ASSERT(t, wd > 0);
		KT_EXPECT_EQ(t, atomic_read(&inotify_watches), base + 2);
		KT_EXPECT_EQ(t, atomic_read(&fsnotify_watchers), all_base + 2);
		switch (w) {
		case rm_wd:
			KT_EXPECT_EQ(t, inotify_rm_wd(ih, static_cast<u32>(wd)), 0);
			put_inotify_watch(&other);
			break;
		case oneshot:
			KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf(name), 0600), 0);
			// A second event finds no watch to unlink again.
			KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf(name), 0644), 0);
			put_inotify_watch(&other);
			break;
		case inode_died:
			KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(name)), 0);
			put_inotify_watch(&other);
			break;
		case handle_destroyed:
			break;
		}
		inotify_destroy(ih);
		KT_EXPECT_EQ(t, atomic_read(&inotify_watches), base + 1);
		KT_EXPECT_EQ(t, atomic_read(&fsnotify_watchers), all_base + 1);
		rec = {};
		fd = sys_open(ktest_kbuf(made), O_CREAT | O_WRONLY, 0644);
		KT_ASSERT(t, fd >= 0);
		(void)sys_close(static_cast<unsigned>(fd));
		KT_EXPECT_EQ(t, rec.count, 1);
		KT_EXPECT_EQ(t, rec.masks[0], IN_CREATE);
		KT_EXPECT_STREQ(t, rec.names[0], made + 3);
		KT_EXPECT_EQ(t, rec.destroyed, 0);
		(void)sys_unlink(ktest_kbuf(name));
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(made)), 0);
	}
	KT_EXPECT_EQ(t, inotify_rm_wd(keeper, static_cast<u32>(kept_wd)), 0);
	put_inotify_watch(&kept);
	inotify_destroy(keeper);
	KT_EXPECT_EQ(t, atomic_read(&inotify_watches), base);
	KT_EXPECT_EQ(t, atomic_read(&fsnotify_watchers), all_base);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/k")), 0);
}

} // namespace

KTEST_SUITE(inotify,
	KTEST_CASE(parent_watched_flag_follows_the_watches),
	KTEST_CASE(a_watch_kept_its_events_after_another_went));
