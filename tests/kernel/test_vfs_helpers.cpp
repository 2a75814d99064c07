// Pseudo-file construction and the page-cache symbolic links: what each
// helper takes, keeps and gives back.
#include <zuvex/anon_inodes.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mount.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include "../../fs/internal.h"
#include "ktest_util.h"
#include "private_root.h"

namespace {

int releases;
int count_release(inode*, file*)
{
	releases++;
	return 0;
}
const file_ops counting_fops = { .release = count_release };

// The named file of the private root, with a reference.
dentry* lookup_root_child(const char* name)
{
	path p;
	if (kern_path(name, 0, &p))
		return nullptr;
	dentry* d = dget(p.dentry);
	path_put(&p);
	return d;
}

void test_alloc_file_mode_ops_and_release(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, ktest_util::create_file("/f", O_RDWR | O_CREAT, 0644), 0);
	dentry* d = lookup_root_child("/f");
	KT_ASSERT(t, d);
	vfsmount* mnt = current_fs()->root.mnt;
	int files = files_in_use(), dcount = unguarded_read(d->d_count);
	releases = 0;
	file* f = alloc_file(mnt, dget(d), FMODE_READ | FMODE_WRITE, &counting_fops);
	KT_ASSERT(t, f);
	// Exactly the creator's mode: no seek or positioned-I/O bits added.
	KT_EXPECT_EQ(t, f->f_mode, FMODE_READ | FMODE_WRITE);
	KT_EXPECT(t, f->f_op == &counting_fops);
	KT_EXPECT(t, f->f_mapping == d->d_inode->i_mapping);
	KT_EXPECT(t, f->f_path.mnt == mnt && f->f_path.dentry == d);
	KT_EXPECT_EQ(t, file_count(f), 1);
	KT_EXPECT_EQ(t, files_in_use(), files + 1);
	KT_EXPECT_EQ(t, mount_write_count(mnt), 1);
	// The writer count is the creator's to raise, as the release drops it.
	{
		preempt_guard g;
		d->d_inode->i_writecount++;
	}
	fput(f);
	KT_EXPECT_EQ(t, releases, 1);
	KT_EXPECT_EQ(t, mount_write_count(mnt), 0);
	KT_EXPECT_EQ(t, files_in_use(), files);
	KT_EXPECT_EQ(t, unguarded_read(d->d_count), dcount);
	KT_EXPECT_EQ(t, unguarded_read(d->d_inode->i_writecount), 0);
	dput(d);
}

// A read-only mount refuses the write access: no file, nothing leaked,
// and the caller still holds its dentry reference.
void test_alloc_file_on_readonly_mount_gives_back_everything(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	dentry* d = lookup_root_child("/d");
	KT_ASSERT(t, d);
	vfsmount* mnt = current_fs()->root.mnt;
	int files = files_in_use(), mounts = mounts_in_use(), dcount = unguarded_read(d->d_count);
	mnt->mnt_flags |= MOUNT_READONLY;
	releases = 0;
	file* f = alloc_file(mnt, d, FMODE_WRITE, &counting_fops);
	mnt->mnt_flags &= ~MOUNT_READONLY;
	KT_EXPECT(t, f == nullptr);
	KT_EXPECT_EQ(t, releases, 0);
	KT_EXPECT_EQ(t, files_in_use(), files);
	KT_EXPECT_EQ(t, mounts_in_use(), mounts);
	KT_EXPECT_EQ(t, unguarded_read(d->d_count), dcount);
	KT_EXPECT_EQ(t, mount_write_count(mnt), 0);
	// init_file alone reports the error and leaves the file filled in,
	// without a write access to give back.
	f = get_empty_filp();
	KT_ASSERT(t, f);
	mnt->mnt_flags |= MOUNT_READONLY;
	KT_EXPECT_EQ(t, init_file(f, mnt, dget(d), FMODE_READ | FMODE_WRITE, &counting_fops), -EROFS);
	mnt->mnt_flags &= ~MOUNT_READONLY;
	KT_EXPECT(t, f->f_path.dentry == d && f->f_op == &counting_fops);
	KT_EXPECT_EQ(t, f->f_mode, FMODE_READ);
	fput(f);
	KT_EXPECT_EQ(t, mount_write_count(mnt), 0);
	KT_EXPECT_EQ(t, unguarded_read(d->d_count), dcount);
	dput(d);
}

// An unopened file goes without its operations and without its path.
void test_file_put_unopened_skips_release_and_path(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	dentry* d = lookup_root_child("/d");
	KT_ASSERT(t, d);
	vfsmount* mnt = current_fs()->root.mnt;
	int files = files_in_use(), mounts = mounts_in_use(), dcount = unguarded_read(d->d_count);
	file* f = get_empty_filp();
	KT_ASSERT(t, f);
	KT_ASSERT_EQ(t, init_file(f, mnt, dget(d), FMODE_READ, &counting_fops), 0);
	file_list_add(f, d->d_inode->i_sb);
	file_get(f);
	releases = 0;
	file_put_unopened(f);
	KT_EXPECT_EQ(t, files_in_use(), files + 1);
	file_put_unopened(f);
	KT_EXPECT_EQ(t, releases, 0);
	KT_EXPECT_EQ(t, files_in_use(), files);
	// The path references stay with the opener.
	KT_EXPECT_EQ(t, mounts_in_use(), mounts);
	KT_EXPECT_EQ(t, unguarded_read(d->d_count), dcount + 1);
	mntput(mnt);
	dput(d);
	dput(d);
}

// Link text of every length up to a full page comes back from page 0 of
// the link's cache, whole or cut at the caller's size, and a walk through
// it lands on the target.
void test_page_symlink_text_round_trip(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/dir"), 0755), 0);
	static char target[4096], buf[4200];
	static const struct {
		int len;
		int size;       // readlink buffer
	} cases[] = { { 1, 100 }, { 4, 100 }, { 4, 2 }, { 300, 4096 }, { 4095, 4200 }, { 4095, 4095 } };
	for (auto c : cases) {
		for (int i = 0; i < c.len; i++)
			target[i] = static_cast<char>('a' + i % 26);
		target[c.len] = '\0';
		KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf(target), ktest_kbuf("/l")), 0);
		memset(buf, 0x5a, sizeof(buf));
		long want = c.len < c.size ? c.len : c.size;
		KT_EXPECT_EQ(t, sys_readlink(ktest_kbuf("/l"), ktest_kbuf(buf), c.size), want);
		KT_EXPECT(t, memcmp(buf, target, static_cast<size_t>(want)) == 0);
		KT_EXPECT_EQ(t, buf[want], 0x5a);
		kstat st;
		KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/l"), &st, AT_SYMLINK_NOFOLLOW), 0);
		KT_EXPECT_EQ(t, st.size, c.len);
		dentry* d = lookup_root_child("/l");
		KT_ASSERT(t, d);
		KT_EXPECT(t, d->d_inode->i_ops == &page_symlink_inode_operations);
		page* p = find_get_page(d->d_inode->i_mapping, 0);
		KT_EXPECT(t, p != nullptr);
		if (p)
			put_page(p);
		dput(d);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/l")), 0);
	}
	KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf("dir"), ktest_kbuf("/l")), 0);
	kstat st;
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/l"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode & S_IFMT, S_IFDIR);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/l")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/dir")), 0);
}

// Following a page-cache link pins its page only for the walk: lookups
// and readlinks through it leave the page's count where it was.
void test_page_link_follow_gives_back_page(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/dir"), 0755), 0);
	KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf("/dir"), ktest_kbuf("/l")), 0);
	dentry* d = lookup_root_child("/l");
	KT_ASSERT(t, d);
	page* p = find_get_page(d->d_inode->i_mapping, 0);
	KT_ASSERT(t, p);
	int before = p->count;
	for (int i = 0; i < 5; i++) {
		kstat st;
		KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/l/"), &st, 0), 0);
		char buf[16];
		KT_EXPECT_EQ(t, sys_readlink(ktest_kbuf("/l"), ktest_kbuf(buf), sizeof(buf)), 4);
	}
	KT_EXPECT_EQ(t, p->count, before);
	put_page(p);
	dput(d);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/l")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/dir")), 0);
}

// Text that cannot fit page 0 with its zero is refused, not overrun.
void test_page_symlink_refuses_text_beyond_page(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf("x"), ktest_kbuf("/l")), 0);
	dentry* d = lookup_root_child("/l");
	KT_ASSERT(t, d);
	static char big[4097];
	memset(big, 'b', 4096);
	KT_EXPECT_EQ(t, page_symlink(d->d_inode, big, 4097), -ENAMETOOLONG);
	KT_EXPECT_EQ(t, page_symlink(d->d_inode, big, 0), -ENAMETOOLONG);
	char buf[8];
	KT_EXPECT_EQ(t, sys_readlink(ktest_kbuf("/l"), ktest_kbuf(buf), sizeof(buf)), 1);
	dput(d);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/l")), 0);
}

int inode_writes, inode_write_wait;
int write_inode_errno;
int counting_write_inode(inode*, int wait)
{
	inode_writes++;
	inode_write_wait = wait;
	return write_inode_errno;
}

// A write is synchronous through the open flag, the inode's flag or the
// mount's flag: the dirtied inode is then written (waiting) before the
// write returns, and a failure to write it is the write's result.
void test_sync_writes_write_the_inode(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	superblock* sb = current_fs()->root.mnt->mnt_sb;
	static super_ops ops;
	const super_ops* saved = sb->s_ops;
	ops = *saved;
	ops.write_inode = counting_write_inode;
	sb->s_ops = &ops;
	static const struct {
		int open_flags;
		unsigned inode_flags, sb_flags;
		int fail;
		long result;
		int writes;
	} cases[] = {
		{ 0, 0, 0, 0, 5, 0 },
		{ O_SYNC, 0, 0, 0, 5, 1 },
		{ 0, INODE_SYNC, 0, 0, 5, 1 },
		{ 0, 0, MF_SYNCHRONOUS, 0, 5, 1 },
		{ O_SYNC, 0, 0, -EIO, -EIO, 1 },
	};
	for (auto c : cases) {
		long fd = sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT | c.open_flags, 0644);
		KT_ASSERT(t, fd >= 0);
		dentry* d = lookup_root_child("/f");
		KT_ASSERT(t, d);
		inode* ino = d->d_inode;
		ino->i_flags |= c.inode_flags;
		sb->s_flags |= c.sb_flags;
		{
			spin_guard g(&inode_lock);
			ino->i_state &= ~ISTATE_DIRTY;
		}
		// Old times, so the write surely changes (and dirties) them.
		ino->i_mtime = ino->i_ctime = timespec{};
		inode_writes = 0;
		inode_write_wait = -1;
		write_inode_errno = c.fail;
		KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("hello"), 5), c.result);
		KT_EXPECT_EQ(t, inode_writes, c.writes);
		if (c.writes) {
			KT_EXPECT_EQ(t, inode_write_wait, 1);
			KT_EXPECT_EQ(t, unguarded_read(ino->i_state) & ISTATE_DIRTY, 0ul);
		} else {
			KT_EXPECT_EQ(t, unguarded_read(ino->i_state) & ISTATE_DIRTY, ISTATE_DIRTY);
		}
		// The data is in place either way.
		char buf[8] = {};
		KT_EXPECT_EQ(t, sys_pread64(fd, ktest_kbuf(buf), sizeof(buf), 0), 5);
		KT_EXPECT(t, memcmp(buf, "hello", 5) == 0);
		ino->i_flags &= ~c.inode_flags;
		sb->s_flags &= ~c.sb_flags;
		write_inode_errno = 0;
		dput(d);
		KT_EXPECT_EQ(t, sys_close(fd), 0);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
	}
	sb->s_ops = saved;
}

hashed_name name_of(const char* n)
{
	u32 len = static_cast<u32>(strlen(n));
	return { n, len, full_name_hash(n, len) };
}

// What a filesystem gets from the entry cache and the walk without a path
// of its own: a cached child's inode number, a check of an entry pointer
// it kept without a reference, and a walk from a place it holds.
void test_inode_number_entry_check_and_walk_from_a_place(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	KT_ASSERT_EQ(t, ktest_util::create_file("/d/f", O_RDWR | O_CREAT, 0644), 0);
	kstat st;
	KT_ASSERT_EQ(t, vfs_stat("/d/f", &st), 0);
	dentry* dir = lookup_root_child("/d");
	dentry* f = lookup_root_child("/d/f");
	KT_ASSERT(t, dir && f);
	vfsmount* mnt = current_fs()->root.mnt;
	// Inode numbers: the cached child's, 0 for a name not cached and for a
	// negative entry.
	hashed_name fn = name_of("f"), missing = name_of("missing");
	KT_EXPECT_EQ(t, inode_lookup_by_number(dir, &fn), st.ino);
	KT_EXPECT_EQ(t, inode_lookup_by_number(dir, &missing), 0ul);
	KT_EXPECT_EQ(t, vfs_stat("/d/missing", &st), -ENOENT);
	KT_EXPECT_EQ(t, inode_lookup_by_number(dir, &missing), 0ul);
	// Entry checks: the real child with its parent takes a reference; the
	// wrong parent, a pointer into it and an object of another cache do not.
	int count = unguarded_read(f->d_count);
	KT_EXPECT_EQ(t, d_validate(f, dir), 1);
	KT_EXPECT_EQ(t, unguarded_read(f->d_count), count + 1);
	dput(f);
	KT_EXPECT_EQ(t, d_validate(f, current_fs()->root.dentry), 0);
	KT_EXPECT_EQ(t, d_validate(reinterpret_cast<dentry*>(reinterpret_cast<char*>(f) + 4), dir), 0);
	void* other = kmalloc(sizeof(dentry), GFP_KERNEL);
	KT_ASSERT(t, other);
	memset(other, 0, sizeof(dentry));
	KT_EXPECT_EQ(t, d_validate(static_cast<dentry*>(other), dir), 0);
	kfree(other);
	KT_EXPECT_EQ(t, unguarded_read(f->d_count), count);
	// Walks from the directory: a child, through "..", and the refusals,
	// each leaving the start's counts as they were.
	int dir_count = unguarded_read(dir->d_count);
	struct {
		const char* name;
		int err;
		dentry* want;
	} walks[] = {
		{ "f", 0, f }, { "../d/f", 0, f }, { ".", 0, dir }, { "missing", -ENOENT, nullptr }, { "", -ENOENT, nullptr },
		{ "f/x", -ENOTDIR, nullptr },
	};
	for (auto& w : walks) {
		path_walk_state nd;
		int err = vfs_path_lookup(dir, mnt, w.name, 0, &nd);
		KT_EXPECT_EQ(t, err, w.err);
		KT_EXPECT(t, nd.p.dentry == w.want);
		if (!err) {
			KT_EXPECT(t, nd.p.mnt == mnt);
			path_put(&nd.p);
		}
		KT_EXPECT_EQ(t, unguarded_read(dir->d_count), dir_count);
	}
	// A removed child is no longer in its chain.
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/d/f")), 0);
	KT_EXPECT_EQ(t, d_validate(f, dir), 0);
	dput(f);
	dput(dir);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
}

// Names that differ in a character or two, in one directory, and one name
// in many sibling directories, spread over the hash chains: each name is
// found in the chain d_hash picks, and none of those chains holds more
// than a few of them (the table has several times as many chains).
void dentry_chains_spread_similar_names(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	// At most a quarter of the chains (the table follows the memory size).
	int chains = static_cast<int>(d_hash_mask + 1);
	int NAMES = min_t(1024, chains / 5), DIRS = min_t(128, chains / 20);
	KT_ASSERT(t, NAMES >= 64 && DIRS >= 16);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/s"), 0755), 0);
	char name[32];
	for (int i = 0; i < NAMES; i++) {
		snprintf(name, sizeof name, "/s/n%d", i);
		KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf(name), S_IFREG | 0644, 0), 0);
	}
	for (int i = 0; i < DIRS; i++) {
		snprintf(name, sizeof name, "/d%d", i);
		KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf(name), 0755), 0);
		snprintf(name, sizeof name, "/d%d/x", i);
		KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf(name), S_IFREG | 0644, 0), 0);
	}
	// The longest chain any of them is in, counting only their own entries.
	unsigned longest = 0, missing = 0;
	auto chain_of = [&](const char* p) {
		dentry* d = lookup_root_child(p);
		if (!d) {
			missing++;
			return;
		}
		list_head* head = d_hash(d->d_parent, d->d_name.hash);
		unsigned mine = 0;
		bool found = false;
		{
			preempt_guard g;
			for (list_head* l = head->next; l != head; l = l->next) {
				dentry* e = list_entry(l, &dentry::d_hash_link);
				found |= e == d;
				mine += e->d_sb == d->d_sb;
			}
		}
		missing += !found;
		longest = mine > longest ? mine : longest;
		dput(d);
	};
	for (int i = 0; i < NAMES; i++) {
		snprintf(name, sizeof name, "/s/n%d", i);
		chain_of(name);
	}
	for (int i = 0; i < DIRS; i++) {
		snprintf(name, sizeof name, "/d%d/x", i);
		chain_of(name);
	}
	printk("dentry chains: the longest holds %u of the test's entries\n", longest);
	KT_EXPECT_EQ(t, missing, 0);
	KT_EXPECT(t, longest <= 6);
	for (int i = 0; i < NAMES; i++) {
		snprintf(name, sizeof name, "/s/n%d", i);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(name)), 0);
	}
	for (int i = 0; i < DIRS; i++) {
		snprintf(name, sizeof name, "/d%d/x", i);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(name)), 0);
		snprintf(name, sizeof name, "/d%d", i);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf(name)), 0);
	}
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/s")), 0);
}

// close(2) gives the flush method's error, except a restart, which it
// turns into EINTR (the descriptor is gone: a restart would close another
// file); the descriptor goes whatever the flush says, and the file is
// released.
long flush_result;
int close_flushes, close_releases;
int flush_with_result(file*)
{
	close_flushes++;
	return static_cast<int>(flush_result);
}
int count_close_release(inode*, file*)
{
	close_releases++;
	return 0;
}
const file_ops flush_fops = { .flush = flush_with_result, .release = count_close_release };

void close_gives_the_flush_error_and_no_restart(ktest_ctx* t)
{
	static const struct {
		long flush, close;
	} cases[] = {
		{ 0, 0 }, { -EIO, -EIO }, { -ENOSPC, -ENOSPC }, { -EINTR, -EINTR }, { -ERESTARTSYS, -EINTR },
		{ -ERESTARTNOINTR, -EINTR }, { -ERESTARTNOHAND, -EINTR }, { -ERESTART_RESTARTBLOCK, -EINTR },
	};
	for (const auto& c : cases) {
		int fd = anon_inode_getfd("[ktest-flush]", &flush_fops, nullptr, 0);
		KT_ASSERT(t, fd >= 0);
		flush_result = c.flush;
		close_flushes = close_releases = 0;
		long got = sys_close(static_cast<unsigned>(fd));
		if (got != c.close)
			ktest_fail(t, __FILE__, __LINE__, "flush %ld: close gave %ld, expected %ld", c.flush, got, c.close);
		KT_EXPECT_EQ(t, close_flushes, 1);
		KT_EXPECT_EQ(t, close_releases, 1);
		KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), -EBADF);
	}
}

} // namespace

KTEST_SUITE(vfs_helpers,
	KTEST_CASE(test_alloc_file_mode_ops_and_release),
	KTEST_CASE(close_gives_the_flush_error_and_no_restart),
	KTEST_CASE(dentry_chains_spread_similar_names),
	KTEST_CASE(test_alloc_file_on_readonly_mount_gives_back_everything),
	KTEST_CASE(test_file_put_unopened_skips_release_and_path),
	KTEST_CASE(test_page_symlink_text_round_trip),
	KTEST_CASE(test_page_link_follow_gives_back_page),
	KTEST_CASE(test_page_symlink_refuses_text_beyond_page),
	KTEST_CASE(test_sync_writes_write_the_inode),
	KTEST_CASE(test_inode_number_entry_check_and_walk_from_a_place));
