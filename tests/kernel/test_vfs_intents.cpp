// Open intents: what a filesystem sees of the open a walk serves, a
// filesystem that opens the file itself while it looks the name up or
// makes it (lookup_instantiate_filp), the errors it leaves in the intent,
// and the intent file given back unopened when an open fails after the
// walk.  A ramfs root directory gets a table of its own: names beginning
// with "made" come into being when they are looked up ("madedir" ones as
// directories, "madex" ones executable), and the files among them, and
// those made by a create whose names begin with "opened", are opened by
// the filesystem itself when the walk is an open's.
#include <zuvex/binfmts.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "ktest_util.h"
#include "private_root.h"

namespace {

// What the filesystem saw of one lookup or create.
struct seen_call {
	char name[16];
	unsigned lookup_flags, intent_flags;
	bool create;
};

struct intent_fs_state {
	seen_call calls[8];
	int ncalls;
	int opens;              // the open callback given to lookup_instantiate_filp
	int fops_opens;         // the file operations' own open
	int releases;
	int setattrs;
	int open_result;        // what the open callback answers
	bool give_error;        // made names hand lookup_instantiate_filp an error
};
intent_fs_state st;

const inode_operations* real_dir_ops;
inode_operations intent_dir_ops;
inode_operations counted_file_ops;

int counted_open(inode*, file*)
{
	st.opens++;
	return st.open_result;
}
int fops_open(inode*, file*)
{
	st.fops_opens++;
	return 0;
}
int fops_release(inode*, file*)
{
	st.releases++;
	return 0;
}
const file_ops counting_fops = { .open = fops_open, .release = fops_release };

int counted_setattr(dentry* d, inode_attr_change* a)
{
	st.setattrs++;
	return inode_setattr(d->d_inode, a);
}

bool named(const dentry* d, const char* prefix)
{
	size_t n = strlen(prefix);
	return d->d_name.len >= n && !memcmp(d->d_name.name, prefix, n);
}

void record(dentry* d, path_walk_state* nd, bool create)
{
	if (st.ncalls == 8)
		return;
	seen_call& c = st.calls[st.ncalls++];
	size_t n = d->d_name.len < sizeof(c.name) - 1 ? d->d_name.len : sizeof(c.name) - 1;
	memcpy(c.name, d->d_name.name, n);
	c.name[n] = '\0';
	c.lookup_flags = nd ? walk_lookup_flags(nd) : ~0u;
	c.intent_flags = nd ? walk_intent_flags(nd) : ~0u;
	c.create = create;
}

// The last name of an open's walk.
bool opening(path_walk_state* nd)
{
	return nd && (walk_lookup_flags(nd) & (LOOKUP_OPEN | LOOKUP_CONTINUE | LOOKUP_PARENT)) == LOOKUP_OPEN;
}

void counted_inode(dentry* d)
{
	d->d_inode->i_ops = &counted_file_ops;
	d->d_inode->i_fops = &counting_fops;
}

dentry* intent_lookup(inode* dir, dentry* d, path_walk_state* nd)
{
	record(d, nd, false);
	dentry* r = real_dir_ops->lookup(dir, d, nd);
	if (r || !named(d, "made"))
		return r;
	if (named(d, "madedir")) {
		int err = real_dir_ops->mkdir(dir, d, 0755);
		return err ? ERR_PTR<dentry>(err) : nullptr;
	}
	if (int err = real_dir_ops->mknod(dir, d, S_IFREG | (named(d, "madex") ? 0755 : 0644), 0))
		return ERR_PTR<dentry>(err);
	counted_inode(d);
	// What lookup_instantiate_filp answers stays in the intent too.
	if (opening(nd))
		(void)lookup_instantiate_filp(nd, st.give_error ? ERR_PTR<dentry>(-EIO) : d, counted_open);
	return nullptr;
}

int intent_create(inode* dir, dentry* d, int mode, path_walk_state* nd)
{
	record(d, nd, true);
	int err = real_dir_ops->create(dir, d, mode, nd);
	if (err)
		return err;
	counted_inode(d);
	if (named(d, "opened") && opening(nd))
		(void)lookup_instantiate_filp(nd, d, counted_open);
	return 0;
}

// The private root's directory with the table above, for the scope of a
// test; the counters start at zero.
struct intent_root {
	private_root root;
	inode* dir = nullptr;
	explicit intent_root(ktest_ctx* t) : root(t)
	{
		if (!root.ok())
			return;
		st = {};
		dir = current_fs()->root.dentry->d_inode;
		real_dir_ops = dir->i_ops;
		intent_dir_ops = *real_dir_ops;
		intent_dir_ops.lookup = intent_lookup;
		intent_dir_ops.create = intent_create;
		counted_file_ops = {};
		counted_file_ops.setattr = counted_setattr;
		dir->i_ops = &intent_dir_ops;
	}
	~intent_root()
	{
		if (dir)
			dir->i_ops = real_dir_ops;
	}
	bool ok() const { return dir != nullptr; }
};

const seen_call* seen(const char* name)
{
	for (int i = 0; i < st.ncalls; i++)
		if (!strcmp(st.calls[i].name, name))
			return &st.calls[i];
	return nullptr;
}

// Each access mode's intent reaches the lookup of the last name (and only
// the last: a directory on the way sees LOOKUP_CONTINUE), also through a
// final link; the create of a missing name sees the creation's flags.
void test_lookup_and_create_see_the_intent(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	struct {
		const char* path;
		int flags;
		const char* name;       // the name whose call is checked
		unsigned lookup_flags;  // of LOOKUP_OPEN, LOOKUP_CREATE, LOOKUP_EXCL, LOOKUP_CONTINUE
		unsigned intent_flags;  // the access-mode bits and O_CREAT, O_EXCL, O_TRUNC
		bool create;
	} cases[] = {
		{ "/a1", O_RDONLY, "a1", LOOKUP_OPEN, 1, false },
		{ "/a2", O_WRONLY, "a2", LOOKUP_OPEN, 2, false },
		{ "/a3", O_RDWR | O_TRUNC, "a3", LOOKUP_OPEN, 3 | O_TRUNC, false },
		// Access mode 3 asks for both permissions and stays 3.
		{ "/a4", O_ACCMODE, "a4", LOOKUP_OPEN, 3, false },
		{ "/madedir1/x", O_RDONLY, "madedir1", LOOKUP_OPEN | LOOKUP_CONTINUE, 1, false },
		// The link's target is the walk's last name.
		{ "/link1", O_WRONLY, "a5", LOOKUP_OPEN, 2, false },
		{ "/c1", O_WRONLY | O_CREAT, "c1", LOOKUP_OPEN | LOOKUP_CREATE, 2 | O_CREAT, true },
		{ "/c2", O_RDWR | O_CREAT | O_EXCL, "c2", LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL, 3 | O_CREAT | O_EXCL,
			true },
	};
	KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf("a5"), ktest_kbuf("/link1")), 0);
	const unsigned watched = LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL | LOOKUP_CONTINUE | LOOKUP_PARENT;
	for (auto& c : cases) {
		st.ncalls = 0;
		long fd = sys_open(ktest_kbuf(c.path), c.flags, 0644);
		if (fd >= 0)
			KT_EXPECT_EQ(t, sys_close(fd), 0);
		// The names exist only when created; the others just fail.
		KT_EXPECT_EQ(t, fd >= 0, c.create);
		const seen_call* s = nullptr;
		for (int i = st.ncalls - 1; i >= 0 && !s; i--)
			if (!strcmp(st.calls[i].name, c.name) && st.calls[i].create == c.create)
				s = &st.calls[i];
		if (!s) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no %s of %s", c.path, c.create ? "create" : "lookup", c.name);
			continue;
		}
		if ((s->lookup_flags & watched) != c.lookup_flags || s->intent_flags != c.intent_flags)
			ktest_fail(t, __FILE__, __LINE__, "%s: %s saw lookup flags %#x intent %#x, expected %#x and %#x",
				c.path, c.name, s->lookup_flags & watched, s->intent_flags, c.lookup_flags, c.intent_flags);
	}
	// A walk for no open shows no intent.
	st.ncalls = 0;
	path p;
	KT_EXPECT_EQ(t, kern_path("/b1", LOOKUP_FOLLOW, &p), -ENOENT);
	const seen_call* s = seen("b1");
	KT_ASSERT(t, s);
	KT_EXPECT_EQ(t, s->lookup_flags & watched, 0u);
	KT_EXPECT_EQ(t, s->intent_flags, 0u);
	// Neither does a kernel caller's single-name lookup.
	st.ncalls = 0;
	{
		mutex_guard g(&r.dir->i_mutex);
		dentry* d = lookup_one_len("b2", current_fs()->root.dentry, 2);
		KT_ASSERT(t, !IS_ERR(d));
		dput(d);
	}
	s = seen("b2");
	KT_ASSERT(t, s);
	KT_EXPECT_EQ(t, s->lookup_flags, ~0u);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/c1")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/c2")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/link1")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/madedir1")), 0);
}

// A filesystem that opens the file while it looks the name up: the open
// is its callback's (the file operations' own open is not called again),
// the descriptor's file is the one it opened, with the open's mode, and
// it is released once.
void test_lookup_opens_through_lookup_instantiate_filp(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	int files = files_in_use();
	long fd = sys_open(ktest_kbuf("/made1"), O_RDWR, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, st.opens, 1);
	KT_EXPECT_EQ(t, st.fops_opens, 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	KT_EXPECT_EQ(t, f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
	KT_EXPECT(t, f->f_op == &counting_fops);
	KT_EXPECT(t, f->f_path.dentry->d_name.len == 5 && !memcmp(f->f_path.dentry->d_name.name, "made1", 5));
	KT_EXPECT(t, f->f_path.mnt == current_fs()->root.mnt);
	fput(f);
	KT_EXPECT_EQ(t, files_in_use(), files + 1);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, st.releases, 1);
	KT_EXPECT_EQ(t, files_in_use(), files);
	// Now cached, the name is opened the ordinary way.
	fd = sys_open(ktest_kbuf("/made1"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, st.opens, 1);
	KT_EXPECT_EQ(t, st.fops_opens, 1);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, st.releases, 2);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/made1")), 0);
}

// The same from the create of a missing name; the checks after the
// create still apply to the file the filesystem opened, and a failing one
// releases it.
void test_create_opens_through_lookup_instantiate_filp(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	int files = files_in_use();
	long fd = sys_open(ktest_kbuf("/opened1"), O_WRONLY | O_CREAT | O_EXCL, 0600);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, st.opens, 1);
	KT_EXPECT_EQ(t, st.fops_opens, 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, st.releases, 1);
	// ramfs has no direct I/O: the file its create opened is refused
	// after its open ran, and released once.
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/opened2"), O_RDWR | O_CREAT | O_DIRECT, 0644), -EINVAL);
	KT_EXPECT_EQ(t, st.opens, 2);
	KT_EXPECT_EQ(t, st.releases, 2);
	KT_EXPECT_EQ(t, files_in_use(), files);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/opened1")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/opened2")), 0);
}

// Errors a filesystem leaves in the intent are the open's, though the
// walk itself succeeded: its open callback's, and an error it handed
// lookup_instantiate_filp instead of the dentry.  Nothing stays open.
void test_error_left_in_the_intent_is_the_result(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	int files = files_in_use();
	st.open_result = -ENXIO;
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/made2"), O_RDONLY, 0), -ENXIO);
	KT_EXPECT_EQ(t, st.opens, 1);
	KT_EXPECT_EQ(t, files_in_use(), files);
	st.open_result = 0;
	// The walk found the name: it exists, and a later open succeeds.
	path p;
	KT_ASSERT_EQ(t, kern_path("/made2", 0, &p), 0);
	path_put(&p);
	st.give_error = true;
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/made3"), O_WRONLY, 0), -EIO);
	// The unopened intent file went without any operation.
	KT_EXPECT_EQ(t, st.opens, 1);
	KT_EXPECT_EQ(t, st.fops_opens, 0);
	KT_EXPECT_EQ(t, st.releases, 0);
	KT_EXPECT_EQ(t, files_in_use(), files);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/made2")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/made3")), 0);
}

// Opens that fail after the walk give the intent file back unopened: no
// operation of the file is called and the count of files is back.  Also
// for a program whose exec checks refuse it after the filesystem opened
// it during the lookup (then it is released as an open file, once).
void test_failed_open_gives_back_the_unopened_intent_file(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	KT_ASSERT_EQ(t, ktest_util::create_file("/f", O_WRONLY | O_CREAT, 0600), 0);
	st.releases = st.fops_opens = 0;
	int files = files_in_use();
	struct {
		const char* path;
		int flags;
		unsigned uid;
		long result;
	} cases[] = {
		{ "/d", O_WRONLY, 0, -EISDIR },
		{ "/f", O_RDONLY | O_DIRECTORY, 0, -ENOTDIR },
		{ "/f", O_WRONLY | O_CREAT | O_EXCL, 0, -EEXIST },
		{ "/f", O_WRONLY, 100, -EACCES },
		{ "/f", O_RDONLY | O_NOATIME, 100, -EPERM },
		{ "/missing", O_RDONLY, 0, -ENOENT },
		{ "/f/x", O_RDONLY | O_CREAT, 0, -ENOTDIR },
	};
	KT_ASSERT_EQ(t, sys_chmod(ktest_kbuf("/f"), 0604), 0);
	for (auto& c : cases) {
		vfs_set_identity(c.uid, c.uid);
		long res = sys_open(ktest_kbuf(c.path), c.flags, 0644);
		vfs_set_identity(0, 0);
		if (res != c.result)
			ktest_fail(t, __FILE__, __LINE__, "open %s %#x as %u: %ld, expected %ld", c.path, c.flags, c.uid, res,
				c.result);
		if (res >= 0)
			(void)sys_close(res);
		KT_EXPECT_EQ(t, files_in_use(), files);
	}
	KT_EXPECT_EQ(t, st.fops_opens, 0);
	KT_EXPECT_EQ(t, st.releases, 0);
	// Not executable: the file the lookup opened is released.
	file* f = open_exec("/made4");
	KT_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, -EACCES);
	KT_EXPECT_EQ(t, st.opens, 1);
	KT_EXPECT_EQ(t, st.releases, 1);
	KT_EXPECT_EQ(t, files_in_use(), files);
	// An executable one is the program's file, as the lookup opened it.
	f = open_exec("/madex1");
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, st.opens, 2);
	KT_EXPECT_EQ(t, st.fops_opens, 0);
	KT_EXPECT(t, f->f_op == &counting_fops && !(f->f_mode & FMODE_WRITE));
	exec_file_release(f);
	KT_EXPECT_EQ(t, st.releases, 2);
	KT_EXPECT_EQ(t, files_in_use(), files);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/made4")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/madex1")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
}

// O_CREAT of a missing name: the new file is opened for what its creator
// asked whatever mode it got, and not truncated.  O_CREAT of a name that
// exists: the ordinary open, with the permission check and the
// truncation.
void test_create_skips_checks_only_for_the_file_it_made(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	KT_ASSERT_EQ(t, sys_chmod(ktest_kbuf("/"), 0777), 0);
	vfs_set_identity(100, 100);
	long fd = sys_open(ktest_kbuf("/ro"), O_WRONLY | O_CREAT | O_TRUNC, 0444);
	KT_EXPECT(t, fd >= 0);
	KT_EXPECT_EQ(t, st.setattrs, 0);
	if (fd >= 0)
		KT_EXPECT_EQ(t, sys_close(fd), 0);
	// Existing now: its mode refuses the writer.
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/ro"), O_WRONLY | O_CREAT | O_TRUNC, 0666), -EACCES);
	KT_EXPECT_EQ(t, st.setattrs, 0);
	KT_ASSERT_EQ(t, sys_chmod(ktest_kbuf("/ro"), 0644), 0);
	inode* ino = nullptr;
	{
		path p;
		KT_ASSERT_EQ(t, kern_path("/ro", 0, &p), 0);
		ino = p.dentry->d_inode;
		path_put(&p);
	}
	ino->i_size = 100;
	st.setattrs = 0;        // the chmod's
	fd = sys_open(ktest_kbuf("/ro"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
	KT_EXPECT(t, fd >= 0);
	KT_EXPECT_EQ(t, st.setattrs, 1);
	KT_EXPECT_EQ(t, ino->i_size, 0);
	if (fd >= 0)
		KT_EXPECT_EQ(t, sys_close(fd), 0);
	vfs_set_identity(0, 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/ro")), 0);
}

// Access mode 3 opens a file for neither reading nor writing, but an open
// that asks for it needs both permissions: it went through without any.
void test_open_with_access_mode_3_skipped_the_permission_check(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	long fd = sys_open(ktest_kbuf("/secret"), O_WRONLY | O_CREAT, 0600);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	struct {
		unsigned mode;
		long result;
	} cases[] = { { 0600, -EACCES }, { 0604, -EACCES }, { 0602, -EACCES }, { 0606, 0 } };
	for (auto& c : cases) {
		KT_ASSERT_EQ(t, sys_chmod(ktest_kbuf("/secret"), c.mode), 0);
		vfs_set_identity(100, 100);
		fd = sys_open(ktest_kbuf("/secret"), O_ACCMODE, 0);
		vfs_set_identity(0, 0);
		if ((fd < 0 ? fd : 0) != c.result)
			ktest_fail(t, __FILE__, __LINE__, "mode %o: %ld, expected %ld", c.mode, fd, c.result);
		if (fd >= 0) {
			file* f = fget(static_cast<unsigned>(fd));
			KT_EXPECT(t, f && !(f->f_mode & (FMODE_READ | FMODE_WRITE)));
			if (f)
				fput(f);
			KT_EXPECT_EQ(t, sys_close(fd), 0);
		}
	}
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/secret")), 0);
}

// Each access mode, with and without O_TRUNC, against each of the owner's
// read and write bits as another user's group and other bits: the open
// needs read for modes 0 and 3, write for 1, 2, 3 and any truncation,
// and the file it makes has the mode's read and write bits (none for 3).
void open_needs_the_permissions_of_its_access_mode_and_truncation(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	long fd = sys_open(ktest_kbuf("/perm"), O_WRONLY | O_CREAT, 0600);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	static const unsigned fmode_of[4] = { FMODE_READ, FMODE_WRITE, FMODE_READ | FMODE_WRITE, 0 };
	static const bool needs_read[4] = { true, false, true, true };
	static const bool needs_write[4] = { false, true, true, true };
	static const unsigned grants[] = { 0, 04, 02, 06 };
	for (int acc = 0; acc < 4; acc++) {
		for (int trunc = 0; trunc < 2; trunc++) {
			for (unsigned g : grants) {
				KT_ASSERT_EQ(t, sys_chmod(ktest_kbuf("/perm"), 0600 | g), 0);
				int flags = acc | (trunc ? O_TRUNC : 0);
				bool ok = (!needs_read[acc] || (g & 04)) && (!(needs_write[acc] || trunc) || (g & 02));
				vfs_set_identity(100, 100);
				fd = sys_open(ktest_kbuf("/perm"), flags, 0);
				vfs_set_identity(0, 0);
				if ((fd >= 0) != ok || (fd < 0 && fd != -EACCES))
					ktest_fail(t, __FILE__, __LINE__, "flags %#x with other bits %o: %ld, expected %s", flags, g, fd,
						ok ? "an open" : "-EACCES");
				if (fd < 0)
					continue;
				file* f = fget(static_cast<unsigned>(fd));
				KT_EXPECT(t, f && (f->f_mode & (FMODE_READ | FMODE_WRITE)) == fmode_of[acc]);
				if (f)
					fput(f);
				KT_EXPECT_EQ(t, sys_close(fd), 0);
			}
		}
	}
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/perm")), 0);
}

// Makes the chain /<prefix>1 -> <prefix>2 -> ... -> <prefix><n> -> <end>.
void make_link_chain(ktest_ctx* t, char prefix, int n, const char* end)
{
	for (int i = 1; i <= n; i++) {
		char name[8], target[8];
		snprintf(name, sizeof name, "/%c%d", prefix, i);
		if (i < n)
			snprintf(target, sizeof target, "%c%d", prefix, i + 1);
		else
			snprintf(target, sizeof target, "%s", end);
		KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf(target), ktest_kbuf(name)), 0);
	}
}

void remove_link_chain(ktest_ctx* t, char prefix, int n)
{
	for (int i = 1; i <= n; i++) {
		char name[8];
		snprintf(name, sizeof name, "/%c%d", prefix, i);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(name)), 0);
	}
}

// O_CREAT through a final link makes what a dangling link names (the
// parent the text leads to keeps the mutex of the create, which sees the
// open's intent), follows up to 32 such links in a row and refuses the
// 33rd, and refuses texts that name no file to create; O_EXCL and
// O_NOFOLLOW refuse the link itself.  The create used to give ENOENT.
void test_creating_open_through_a_dangling_link_gave_enoent(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf("d"), ktest_kbuf("/ld")), 0);
	struct {
		const char* link;
		const char* text;
		int flags;
		long result;           // 0: a descriptor
		const char* made;      // the file that then exists, or none
	} cases[] = {
		{ "/l1", "t1", O_WRONLY | O_CREAT, 0, "/t1" },
		{ "/l2", "/d/t2", O_RDWR | O_CREAT, 0, "/d/t2" },
		// Links on the way in the text are followed as in any walk.
		{ "/l3", "ld/t3", O_WRONLY | O_CREAT | O_TRUNC, 0, "/d/t3" },
		// Now existing: the link opens it.
		{ "/l4", "d/t3", O_RDONLY | O_CREAT, 0, "/d/t3" },
		{ "/l5", "t5", O_WRONLY | O_CREAT | O_EXCL, -EEXIST, nullptr },
		{ "/l6", "t6", O_WRONLY | O_CREAT | O_NOFOLLOW, -ELOOP, nullptr },
		{ "/l7", "d/", O_WRONLY | O_CREAT, -EISDIR, nullptr },
		{ "/l8", "/", O_WRONLY | O_CREAT, -EISDIR, nullptr },
		{ "/l9", "d/..", O_WRONLY | O_CREAT, -EISDIR, nullptr },
		{ "/l10", "missing/t10", O_WRONLY | O_CREAT, -ENOENT, nullptr },
	};
	for (auto& c : cases) {
		KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf(c.text), ktest_kbuf(c.link)), 0);
		st.ncalls = 0;
		long fd = sys_open(ktest_kbuf(c.link), c.flags, 0640);
		if ((fd < 0 ? fd : 0) != c.result)
			ktest_fail(t, __FILE__, __LINE__, "open %s -> %s %#x: %ld, expected %ld", c.link, c.text, c.flags, fd,
				c.result);
		if (fd >= 0)
			KT_EXPECT_EQ(t, sys_close(fd), 0);
		if (c.made) {
			inode* ino = inode_of(c.made);
			if (!ino || !S_ISREG(ino->i_mode))
				ktest_fail(t, __FILE__, __LINE__, "open %s -> %s made no file %s", c.link, c.text, c.made);
		}
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(c.link)), 0);
	}
	// The create of the target saw the open's intent.
	KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf("t11"), ktest_kbuf("/l11")), 0);
	st.ncalls = 0;
	long fd = sys_open(ktest_kbuf("/l11"), O_RDWR | O_CREAT, 0600);
	KT_EXPECT(t, fd >= 0);
	if (fd >= 0)
		KT_EXPECT_EQ(t, sys_close(fd), 0);
	const seen_call* made = nullptr;
	for (int i = 0; i < st.ncalls; i++)
		if (!strcmp(st.calls[i].name, "t11") && st.calls[i].create)
			made = &st.calls[i];
	KT_EXPECT(t, made && (made->lookup_flags & (LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_CONTINUE | LOOKUP_PARENT)) ==
		(LOOKUP_OPEN | LOOKUP_CREATE) && made->intent_flags == (3 | O_CREAT));
	KT_EXPECT(t, !inode_of("/t5") && !inode_of("/t6"));
	// 32 final links in a row are followed; the 33rd is refused.
	make_link_chain(t, 'k', 32, "kend");
	fd = sys_open(ktest_kbuf("/k1"), O_WRONLY | O_CREAT, 0600);
	KT_EXPECT(t, fd >= 0);
	if (fd >= 0)
		KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT(t, inode_of("/kend") != nullptr);
	make_link_chain(t, 'j', 33, "jend");
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/j1"), O_WRONLY | O_CREAT, 0600), -ELOOP);
	KT_EXPECT(t, !inode_of("/jend"));
	remove_link_chain(t, 'k', 32);
	remove_link_chain(t, 'j', 33);
	const char* made_names[] = { "/t1", "/d/t2", "/d/t3", "/t11", "/kend", "/l11", "/ld" };
	for (const char* name : made_names)
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(name)), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
}

// O_TRUNC writes the file whatever the access mode: a read-only open
// that truncates needs write permission (it truncated a file its caller
// could not write, or kept the data it was asked to drop), and a
// directory refuses it; FIFOs and devices are not truncated (but the
// open still asks for write permission).
void test_read_only_open_with_o_trunc_kept_the_data(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	long fd = sys_open(ktest_kbuf("/data"), O_WRONLY | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	inode* ino = inode_of("/data");
	KT_ASSERT(t, ino);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/dir"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/fifo"), S_IFIFO | 0644, 0), 0);
	struct {
		const char* name;
		int flags;
		unsigned uid;
		long result;
		loff_t size;      // of /data afterwards
	} cases[] = {
		{ "/data", O_RDONLY | O_TRUNC, 100, -EACCES, 100 },
		{ "/data", O_RDONLY | O_TRUNC, 0, 0, 0 },
		{ "/dir", O_RDONLY | O_TRUNC, 0, -EISDIR, 100 },
		{ "/fifo", O_RDONLY | O_NONBLOCK | O_TRUNC, 0, 0, 100 },
		{ "/fifo", O_RDONLY | O_NONBLOCK | O_TRUNC, 100, -EACCES, 100 },
	};
	for (auto& c : cases) {
		ino->i_size = 100;
		vfs_set_identity(c.uid, c.uid);
		fd = sys_open(ktest_kbuf(c.name), c.flags, 0);
		vfs_set_identity(0, 0);
		if ((fd < 0 ? fd : 0) != c.result || ino->i_size != c.size)
			ktest_fail(t, __FILE__, __LINE__, "open %s %#x as %u: %ld with size %lld, expected %ld and %lld", c.name,
				c.flags, c.uid, fd, static_cast<long long>(ino->i_size), c.result, static_cast<long long>(c.size));
		if (fd >= 0)
			KT_EXPECT_EQ(t, sys_close(fd), 0);
	}
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/data")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/fifo")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/dir")), 0);
}

// mkdir, mknod, symlink and link look their new name up as an exclusive
// create (a server that refuses an existing name need not be asked
// first), and the create of a regular mknod sees the walk; a name that
// exists, or a walk that ended on "." or "..", is refused before the
// filesystem is asked to make anything, and only a directory may be
// named with a trailing slash.
void test_new_names_are_looked_up_as_exclusive_creates(ktest_ctx* t)
{
	intent_root r(t);
	KT_ASSERT(t, r.ok());
	const unsigned watched = LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL | LOOKUP_CONTINUE | LOOKUP_PARENT;
	st.ncalls = 0;
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/nd"), 0755), 0);
	const seen_call* s = seen("nd");
	KT_EXPECT(t, s && (s->lookup_flags & watched) == (LOOKUP_CREATE | LOOKUP_EXCL) && s->intent_flags == O_EXCL);
	st.ncalls = 0;
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/nr"), S_IFREG | 0644, 0), 0);
	s = nullptr;
	for (int i = 0; i < st.ncalls; i++)
		if (!strcmp(st.calls[i].name, "nr") && st.calls[i].create)
			s = &st.calls[i];
	KT_EXPECT(t, s && (s->lookup_flags & watched) == (LOOKUP_CREATE | LOOKUP_EXCL));
	struct {
		const char* what;
		long result;
		long got;
	} cases[] = {
		{ "mkdir of a name that exists", -EEXIST, sys_mkdir(ktest_kbuf("/nr"), 0755) },
		{ "symlink over a name that exists", -EEXIST, sys_symlink(ktest_kbuf("x"), ktest_kbuf("/nd")) },
		{ "mknod over a name that exists", -EEXIST, sys_mknod(ktest_kbuf("/nd"), S_IFIFO | 0644, 0) },
		{ "link over a name that exists", -EEXIST, sys_link(ktest_kbuf("/nr"), ktest_kbuf("/nd")) },
		{ "mkdir of /", -EEXIST, sys_mkdir(ktest_kbuf("/"), 0755) },
		{ "mkdir of a dot", -EEXIST, sys_mkdir(ktest_kbuf("/nd/."), 0755) },
		{ "mkdir of a dot-dot", -EEXIST, sys_mkdir(ktest_kbuf("/nd/.."), 0755) },
		{ "mknod with a trailing slash", -ENOENT, sys_mknod(ktest_kbuf("/nf/"), S_IFREG | 0644, 0) },
		{ "symlink with a trailing slash", -ENOENT, sys_symlink(ktest_kbuf("x"), ktest_kbuf("/ns/")) },
		{ "mkdir with a trailing slash", 0, sys_mkdir(ktest_kbuf("/nd2/"), 0755) },
		{ "link with a trailing slash", -ENOENT, sys_link(ktest_kbuf("/nr"), ktest_kbuf("/nl/")) },
	};
	for (auto& c : cases)
		if (c.got != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, c.got, c.result);
	KT_EXPECT(t, !inode_of("/nf") && !inode_of("/ns") && !inode_of("/nl"));
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/nr")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/nd")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/nd2")), 0);
}

} // namespace

KTEST_SUITE(vfs_intents,
	KTEST_CASE(test_lookup_and_create_see_the_intent),
	KTEST_CASE(test_lookup_opens_through_lookup_instantiate_filp),
	KTEST_CASE(test_create_opens_through_lookup_instantiate_filp),
	KTEST_CASE(test_error_left_in_the_intent_is_the_result),
	KTEST_CASE(test_failed_open_gives_back_the_unopened_intent_file),
	KTEST_CASE(test_create_skips_checks_only_for_the_file_it_made),
	KTEST_CASE(test_open_with_access_mode_3_skipped_the_permission_check),
	KTEST_CASE(open_needs_the_permissions_of_its_access_mode_and_truncation),
	KTEST_CASE(test_creating_open_through_a_dangling_link_gave_enoent),
	KTEST_CASE(test_read_only_open_with_o_trunc_kept_the_data),
	KTEST_CASE(test_new_names_are_looked_up_as_exclusive_creates));
