// Directory locking: the filesystem's lookup and rename are made to sleep
// so that two threads overlap inside them.  Concurrent lookups of one
// missing name never make two cache entries; crossing renames of two directories
// into each other cannot both succeed (which would cut both off the tree).
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include "ktest_threads.h"
#include "private_root.h"

namespace {

const inode_operations* real_ops;
inode_operations slow_ops;

// The most entries of one name under a directory seen inside its lookup.
int most_alike;
void count_alike(dentry* d)
{
	int n = 0;
	list_for_each(l, &d->d_parent->d_subdirs) {
		dentry* c = container_of(l, &dentry::d_child);
		if (c->d_name.len == d->d_name.len && !memcmp(c->d_name.name, d->d_name.name, c->d_name.len))
			n++;
	}
	if (n > most_alike)
		most_alike = n;
}

dentry* slow_lookup(inode* dir, dentry* d, path_walk_state* nd)
{
	count_alike(d);
	msleep(20);
	count_alike(d);
	return real_ops->lookup(dir, d, nd);
}

int slow_rename(inode* od, dentry* o, inode* nd, dentry* n)
{
	msleep(20);
	return real_ops->rename(od, o, nd, n);
}

// Directories whose lookup and rename sleep, for the scope of a test.
struct slow_dirs {
	inode* dirs[4] = {};
	int n = 0;
	void add(const char* name)
	{
		inode* ino = inode_of(name);
		if (!ino)
			return;
		if (!real_ops) {
			real_ops = ino->i_ops;
			slow_ops = *real_ops;
			slow_ops.lookup = slow_lookup;
			slow_ops.rename = slow_rename;
		}
		ino->i_ops = &slow_ops;
		dirs[n++] = ino;
	}
	~slow_dirs()
	{
		for (int i = 0; i < n; i++)
			dirs[i]->i_ops = real_ops;
	}
};

int children_named(const char* dir, const char* name)
{
	path p;
	if (kern_path(dir, 0, &p))
		return -1;
	int n = 0;
	list_for_each(l, &p.dentry->d_subdirs) {
		dentry* c = container_of(l, &dentry::d_child);
		if (c->d_name.len == strlen(name) && !memcmp(c->d_name.name, name, c->d_name.len))
			n++;
	}
	path_put(&p);
	return n;
}

struct stat_job {
	const char* name;
	long result;
};

void stat_thread(void* arg)
{
	auto* j = static_cast<stat_job*>(arg);
	kstat st;
	j->result = vfs_stat_at(AT_FDCWD, ktest_kbuf(j->name), &st, 0);
}

void test_concurrent_lookups_make_one_entry(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/x"), 0755), 0);
	{
		slow_dirs slow;
		slow.add("/x");
		KT_ASSERT_EQ(t, slow.n, 1);
		most_alike = 0;
		stat_job jobs[2] = { { "/x/missing", 1 }, { "/x/missing", 1 } };
		ktest_thread th[2];
		for (int i = 0; i < 2; i++)
			KT_ASSERT(t, ktest_thread_run(&th[i], stat_thread, &jobs[i], "vfs_lookup"));
		for (auto& x : th)
			ktest_thread_join(&x);
		KT_EXPECT_EQ(t, jobs[0].result, -ENOENT);
		KT_EXPECT_EQ(t, jobs[1].result, -ENOENT);
		// Never two entries for the name; ramfs drops the negative
		// entry at its last put, so none stays.
		KT_EXPECT_EQ(t, most_alike, 1);
		KT_EXPECT_EQ(t, children_named("/x", "missing"), 0);
	}
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/x")), 0);
}

struct rename_job {
	const char* from;
	const char* to;
	long result;
};

void rename_thread(void* arg)
{
	auto* j = static_cast<rename_job*>(arg);
	j->result = sys_rename(ktest_kbuf(j->from), ktest_kbuf(j->to));
}

void test_crossing_renames_keep_the_tree(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/b"), 0755), 0);
	rename_job jobs[2] = { { "/a", "/b/a", 1 }, { "/b", "/a/b", 1 } };
	{
		slow_dirs slow;
		slow.add("/");
		slow.add("/a");
		slow.add("/b");
		KT_ASSERT_EQ(t, slow.n, 3);
		ktest_thread th[2];
		for (int i = 0; i < 2; i++)
			KT_ASSERT(t, ktest_thread_run(&th[i], rename_thread, &jobs[i], "vfs_rename"));
		for (auto& x : th)
			ktest_thread_join(&x);
	}
	int ok = (jobs[0].result == 0) + (jobs[1].result == 0);
	KT_EXPECT_EQ(t, ok, 1);
	long loser = jobs[0].result ? jobs[0].result : jobs[1].result;
	KT_EXPECT(t, loser == -EINVAL || loser == -ENOENT);
	kstat st;
	bool a_in_b = vfs_stat_at(AT_FDCWD, ktest_kbuf("/b/a"), &st, 0) == 0;
	bool b_in_a = vfs_stat_at(AT_FDCWD, ktest_kbuf("/a/b"), &st, 0) == 0;
	KT_EXPECT(t, a_in_b != b_in_a);
	if (a_in_b) {
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/b/a")), 0);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/b")), 0);
	} else if (b_in_a) {
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a/b")), 0);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a")), 0);
	}
}

// Moving a directory to another parent rewrites its "..": the mover needs
// write permission on the directory itself, not only on both parents.
void test_directory_move_needs_write_on_itself(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/p"), 0777), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/q"), 0777), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/p/d"), 0555), 0);
	KT_ASSERT_EQ(t, sys_chmod(ktest_kbuf("/"), 0777), 0);
	vfs_set_identity(1000, 1000);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/p/d"), ktest_kbuf("/q/d")), -EACCES);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/p/d"), ktest_kbuf("/p/e")), 0);     // same parent: ".." stays
	vfs_set_identity(0, 0);
	KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf("/p/e"), 0755), 0);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/p/e"), ktest_kbuf("/q/d")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/q/d")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/q")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/p")), 0);
}

} // namespace

KTEST_SUITE(vfs_locking,
	KTEST_CASE(test_concurrent_lookups_make_one_entry),
	KTEST_CASE(test_crossing_renames_keep_the_tree),
	KTEST_CASE(test_directory_move_needs_write_on_itself));
