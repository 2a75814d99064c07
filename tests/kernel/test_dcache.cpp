// The entry cache's moves, the binding of what a network or
// case-insensitive lookup found, and the paths built from entries.  The
// entries are made by hand under a private ramfs root, so each test sees
// exactly the chains, parents, names and counts the cache leaves.
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mutex.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/syscalls.h>
#include "../../fs/internal.h"
#include "log_capture.h"
#include "private_root.h"

namespace {

hashed_name hashed(const char* n)
{
	hashed_name q = { n, static_cast<u32>(strlen(n)), 0 };
	q.hash = full_name_hash(q.name, q.len);
	return q;
}

// The entry of a path of the private root, referenced.
dentry* entry_of(const char* name)
{
	path p;
	if (kern_path(name, 0, &p))
		return nullptr;
	dentry* d = dget(p.dentry);
	path_put(&p);
	return d;
}

superblock* root_sb() { return current_fs()->root.dentry->d_sb; }

inode* fresh_inode(unsigned mode)
{
	return ramfs_inode_new(root_sb(), mode, 0);
}

// A hashed child of parent named n, bound to a new inode of the given
// mode (0: negative), with the caller's one reference.
dentry* hashed_child(dentry* parent, const char* n, unsigned mode)
{
	hashed_name q = hashed(n);
	dentry* d = d_alloc(parent, &q);
	if (!d)
		return nullptr;
	d_add(d, mode ? fresh_inode(mode) : nullptr);
	return d;
}

// An unhashed child, as a lookup gets it.
dentry* lookup_child(dentry* parent, const char* n)
{
	hashed_name q = hashed(n);
	return d_alloc(parent, &q);
}

// The cached child of parent named n, or null; no reference is kept.
dentry* cached(dentry* parent, const char* n)
{
	hashed_name q = hashed(n);
	dentry* d = d_lookup(parent, &q);
	if (d)
		dput(d);
	return d;
}

// Drops an entry made here from the hash and lets it go.
void discard(dentry* d)
{
	d_drop(d);
	dput(d);
}

bool name_is(const dentry* d, const char* n)
{
	return d->d_name.len == strlen(n) && !memcmp(d->d_name.name, n, d->d_name.len) && d->d_name.name[d->d_name.len] == 0 &&
		d->d_name.hash == full_name_hash(n, d->d_name.len);
}

bool inline_name(const dentry* d) { return d->d_name.name == d->d_iname; }

int count_of(const dentry* d) { return unguarded_read(d->d_count); }
int count_of(const inode* ino) { return unguarded_read(ino->i_refcount); }

// A name of n bytes of the letter c.
const char* long_name(char* buf, char c, unsigned n)
{
	memset(buf, c, n);
	buf[n] = 0;
	return buf;
}

// A rename over an existing entry, for every placement of the two names:
// the moved entry takes the target's name, hash and parent and its chain;
// the target, unhashed, keeps the moved entry's old ones (rehashed, it is
// found there).  The inline buffer holds up to 39 bytes.
void test_move_exchanges_inline_and_external_names(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/x"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/y"), 0755), 0);
	dentry* x = entry_of("/x");
	dentry* y = entry_of("/y");
	KT_ASSERT(t, x && y);
	static char b39[40], c40[41], d90[91], e64[65];
	struct {
		const char* from;
		const char* to;
	} cases[] = {
		{ "a", "bb" },                              // inline, inline
		{ "short", long_name(d90, 'd', 90) },       // inline, external
		{ long_name(e64, 'e', 64), "tiny" },        // external, inline
		{ long_name(c40, 'c', 40), long_name(d90, 'd', 90) }, // external, external
		{ long_name(b39, 'b', 39), long_name(c40, 'c', 40) }, // the two sides of the limit
	};
	for (auto& c : cases) {
		dentry* src = hashed_child(x, c.from, S_IFREG | 0644);
		dentry* dst = hashed_child(y, c.to, S_IFREG | 0644);
		KT_ASSERT(t, src && dst);
		KT_EXPECT_EQ(t, inline_name(src), strlen(c.from) < 40);
		const char* dst_storage = dst->d_name.name;
		int x_count = count_of(x), y_count = count_of(y);
		unsigned seq = rename_seq.sequence;
		d_move(src, dst);
		KT_EXPECT_EQ(t, rename_seq.sequence, seq + 2);
		KT_EXPECT(t, name_is(src, c.to));
		KT_EXPECT(t, name_is(dst, c.from));
		// An allocated name changes hands rather than being copied.
		if (strlen(c.to) >= 40)
			KT_EXPECT(t, src->d_name.name == dst_storage);
		KT_EXPECT_EQ(t, inline_name(src), strlen(c.to) < 40);
		KT_EXPECT_EQ(t, inline_name(dst), strlen(c.from) < 40);
		KT_EXPECT(t, src->d_parent == y && dst->d_parent == x);
		KT_EXPECT(t, !d_unhashed(src) && d_unhashed(dst));
		KT_EXPECT(t, cached(y, c.to) == src);
		KT_EXPECT(t, !cached(x, c.from));
		// The parents' references went with the names.
		KT_EXPECT_EQ(t, count_of(x), x_count);
		KT_EXPECT_EQ(t, count_of(y), y_count);
		d_rehash(dst);
		KT_EXPECT(t, cached(x, c.from) == dst);
		discard(src);
		discard(dst);
	}
	dput(x);
	dput(y);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/x")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/y")), 0);
}

// A root (an entry made from a file handle) moved onto a name takes its
// parent and place; the entry it displaced becomes a root of its own with
// no sibling link, freed by its last put.  Moving a negative entry is
// logged and done.
void test_move_of_a_root_and_of_a_negative_entry(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	dentry* top = current_fs()->root.dentry;
	dentry* alias = d_obtain_alias(fresh_inode(S_IFDIR | 0755));
	KT_ASSERT(t, !IS_ERR(alias));
	KT_EXPECT(t, alias->d_parent == alias && (alias->d_flags & D_DISCONNECTED));
	dentry* place = hashed_child(top, "placed", 0);
	KT_ASSERT(t, place);
	int top_count = count_of(top);
	d_move(alias, place);
	KT_EXPECT(t, alias->d_parent == top && name_is(alias, "placed"));
	KT_EXPECT(t, cached(top, "placed") == alias);
	KT_EXPECT(t, place->d_parent == place && list_empty(&place->d_child) && d_unhashed(place));
	KT_EXPECT_EQ(t, count_of(top), top_count);
	int before = dentries_in_use();
	dput(place);
	KT_EXPECT_EQ(t, dentries_in_use(), before - 1);
	discard(alias);

	dentry* neg = hashed_child(top, "neg", 0);
	dentry* over = hashed_child(top, "over", 0);
	KT_ASSERT(t, neg && over);
	{
		log_capture log;
		d_move(neg, over);
		KT_EXPECT(t, strstr(log.text(), "<4>VFS: moving negative dcache entry\n") != nullptr);
	}
	KT_EXPECT(t, name_is(neg, "over") && cached(top, "over") == neg);
	discard(neg);
	discard(over);
}

// What a lookup that found an inode binds: for each kind of existing
// alias, what is returned, where the alias ends, and that the inode
// reference is always consumed.
void test_materialise_unique_binds_or_moves_the_alias(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/p"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/q"), 0755), 0);
	dentry* p = entry_of("/p");
	dentry* q = entry_of("/q");
	KT_ASSERT(t, p && q);

	// No inode: a negative entry, hashed.
	dentry* d = lookup_child(p, "absent");
	KT_ASSERT(t, d);
	KT_EXPECT(t, d_materialise_unique(d, nullptr) == nullptr);
	KT_EXPECT(t, !d->d_inode && cached(p, "absent") == d);
	discard(d);

	// No alias: bound and hashed.
	inode* file = fresh_inode(S_IFREG | 0644);
	d = lookup_child(p, "file");
	KT_EXPECT(t, d_materialise_unique(d, file) == nullptr);
	KT_EXPECT(t, d->d_inode == file && cached(p, "file") == d);
	// An alias with the same parent and name (dropped from the hash
	// meanwhile) is used instead of a second one, and rehashed.
	d_drop(d);
	(void)igrab(file);
	dentry* again = lookup_child(p, "file");
	int file_count = count_of(file);
	dentry* got = d_materialise_unique(again, file);
	KT_EXPECT(t, got == d && !d_unhashed(d) && cached(p, "file") == d);
	KT_EXPECT_EQ(t, count_of(file), file_count - 1);
	KT_EXPECT(t, list_empty(&again->d_alias) && !again->d_inode);
	dput(got);
	dput(again);
	discard(d);

	// A disconnected directory alias is grafted in: it takes the name and
	// parent, joins the hash and is no longer disconnected.
	inode* dir = fresh_inode(S_IFDIR | 0755);
	dentry* anon = d_obtain_alias(dir);
	KT_ASSERT(t, !IS_ERR(anon));
	(void)igrab(dir);
	d = lookup_child(p, "grafted");
	int dir_count = count_of(dir), p_count = count_of(p);
	got = d_materialise_unique(d, dir);
	KT_EXPECT(t, got == anon);
	KT_EXPECT(t, anon->d_parent == p && name_is(anon, "grafted") && cached(p, "grafted") == anon);
	KT_EXPECT(t, !(anon->d_flags & D_DISCONNECTED) && list_empty(unguarded_read(&root_sb()->s_anon)));
	KT_EXPECT(t, d->d_parent == d && d_unhashed(d) && !d->d_inode);
	KT_EXPECT_EQ(t, count_of(dir), dir_count - 1);
	KT_EXPECT_EQ(t, count_of(p), p_count);
	dput(got);
	dput(d);

	// The same directory found under another name of the same parent (a
	// rename made elsewhere): its alias moves there.
	(void)igrab(dir);
	d = lookup_child(p, "renamed");
	got = d_materialise_unique(d, dir);
	KT_EXPECT(t, got == anon && name_is(anon, "renamed") && cached(p, "renamed") == anon);
	KT_EXPECT(t, !cached(p, "grafted"));
	dput(got);
	dput(d);

	// Under another parent: moved when the rename locks are free, -EBUSY
	// while either is held (the alias stays), -ELOOP below itself.
	struct {
		const char* what;
		mutex* held;
		bool below;
		long err;
	} elsewhere[] = {
		{ "rename mutex", &root_sb()->s_vfs_rename_mutex, false, -EBUSY },
		{ "parent's mutex", &p->d_inode->i_mutex, false, -EBUSY },
		{ "below itself", nullptr, true, -ELOOP },
		{ "free", nullptr, false, 0 },
	};
	for (auto& c : elsewhere) {
		dentry* below = c.below ? hashed_child(anon, "sub", S_IFDIR | 0755) : nullptr;
		(void)igrab(dir);
		d = lookup_child(below ? below : q, "moved");
		dir_count = count_of(dir);
		int anon_count = count_of(anon);
		if (c.held) {
			mutex_guard busy(c.held);
			got = d_materialise_unique(d, dir);
		} else {
			got = d_materialise_unique(d, dir);
		}
		KT_EXPECT_EQ(t, IS_ERR(got) ? PTR_ERR(got) : 0, c.err);
		KT_EXPECT_EQ(t, count_of(dir), dir_count - 1);
		if (c.err) {
			if (!IS_ERR(got))
				dput(got);
			KT_EXPECT(t, anon->d_parent == p && cached(p, "renamed") == anon);
			KT_EXPECT_EQ(t, count_of(anon), anon_count);
		} else {
			KT_EXPECT(t, got == anon && anon->d_parent == q && cached(q, "moved") == anon);
			KT_EXPECT(t, !cached(p, "renamed"));
			dput(got);
		}
		dput(d);
		if (below)
			discard(below);
	}
	discard(anon);
	dput(p);
	dput(q);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/p")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/q")), 0);
}

// A server (or a damaged volume) listing a directory inside itself: the
// tree's root found again as a name in it.  The root was once moved under
// its own child, leaving a parent loop that path walks never left; now
// both bindings refuse with -ELOOP, the root and the name untouched.
void test_root_found_below_itself_is_refused_not_moved(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	dentry* top = current_fs()->root.dentry;
	inode* dir = top->d_inode;
	struct {
		const char* what;
		bool negative_cached;
	} cases[] = {
		{ "lookup", false },
		{ "case-insensitive lookup", true },
	};
	for (auto& c : cases) {
		int top_count = count_of(top);
		dentry* asked = lookup_child(top, "loop");
		dentry* neg = c.negative_cached ? hashed_child(top, "Loop", 0) : nullptr;
		KT_ASSERT(t, asked);
		(void)igrab(dir);
		int dir_count = count_of(dir);
		hashed_name stored = { "Loop", 4, 0 };
		dentry* got = c.negative_cached ? d_add_ci(asked, dir, &stored) : d_materialise_unique(asked, dir);
		KT_EXPECT_EQ(t, PTR_ERR(got), -ELOOP);
		KT_EXPECT_EQ(t, count_of(dir), dir_count - 1);
		KT_EXPECT(t, top->d_parent == top && !strcmp(top->d_name.name, "/") && d_unhashed(top));
		KT_EXPECT(t, !asked->d_inode && d_unhashed(asked));
		if (neg) {
			KT_EXPECT(t, cached(top, "Loop") == neg && !neg->d_inode);
			discard(neg);
		}
		dput(asked);
		KT_EXPECT_EQ(t, count_of(top), top_count);
	}
}

// A case-insensitive lookup binding the name as stored: the cached entry
// of that name (positive or negative), a directory's alias moved onto a
// negative one, or a new entry; the inode reference is always taken.
void test_add_ci_uses_the_stored_name(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	dentry* top = current_fs()->root.dentry;
	dentry* asked = lookup_child(top, "readme");  // as the user typed it
	KT_ASSERT(t, asked);

	// Not cached: a new entry of the stored name, bound and hashed.
	inode* file = fresh_inode(S_IFREG | 0644);
	hashed_name stored = { "README", 6, 0 };
	dentry* got = d_add_ci(asked, file, &stored);
	KT_ASSERT(t, !IS_ERR(got));
	KT_EXPECT(t, got != asked && name_is(got, "README") && got->d_inode == file);
	KT_EXPECT(t, cached(top, "README") == got);
	KT_EXPECT(t, !asked->d_inode && d_unhashed(asked));

	// Cached and positive: that entry, the extra inode reference dropped.
	(void)igrab(file);
	int file_count = count_of(file);
	dentry* again = d_add_ci(asked, file, &stored);
	KT_EXPECT(t, again == got);
	KT_EXPECT_EQ(t, count_of(file), file_count - 1);
	dput(again);
	// ... naming another inode: refused, nothing cached changes.
	inode* other = fresh_inode(S_IFREG | 0644);
	{
		log_capture log;
		dentry* clash = d_add_ci(asked, other, &stored);
		KT_EXPECT_EQ(t, PTR_ERR(clash), -EIO);
	}
	KT_EXPECT(t, cached(top, "README") == got && got->d_inode == file);
	discard(got);

	// Cached and negative: bound in place.
	dentry* neg = hashed_child(top, "Notes", 0);
	hashed_name notes = { "Notes", 5, 0 };
	file = fresh_inode(S_IFREG | 0644);
	got = d_add_ci(asked, file, &notes);
	KT_EXPECT(t, got == neg && neg->d_inode == file && cached(top, "Notes") == neg);
	dput(got);
	discard(neg);

	// Cached and negative, for a directory that has an entry already: that
	// entry moves onto the name and the negative one goes.
	inode* dir = fresh_inode(S_IFDIR | 0755);
	dentry* anon = d_obtain_alias(dir);
	KT_ASSERT(t, !IS_ERR(anon));
	neg = hashed_child(top, "Docs", 0);
	hashed_name docs = { "Docs", 4, 0 };
	(void)igrab(dir);
	int dir_count = count_of(dir);
	int before = dentries_in_use();
	got = d_add_ci(asked, dir, &docs);
	KT_EXPECT(t, got == anon && anon->d_parent == top && name_is(anon, "Docs") && cached(top, "Docs") == anon);
	KT_EXPECT_EQ(t, count_of(dir), dir_count - 1);
	dput(neg);
	KT_EXPECT_EQ(t, dentries_in_use(), before - 1);
	dput(got);
	discard(anon);
	dput(asked);
}

// Paths inside one filesystem (the mount tables' root field) and through
// the mounts (d_path): the removed marks, the root, and the exact fit.
void test_paths_of_removed_entries_and_overflow(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a/b c"), 0755), 0);
	long fd = sys_open(ktest_kbuf("/a/b c/f"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	dentry* top = current_fs()->root.dentry;
	dentry* dir = entry_of("/a/b c");
	dentry* f = entry_of("/a/b c/f");
	KT_ASSERT(t, dir && f);
	char buf[64];
	struct {
		dentry* d;
		int len;
		const char* want;     // null: -ENAMETOOLONG
	} cases[] = {
		{ top, sizeof(buf), "/" },
		{ top, 2, "/" },
		{ top, 1, nullptr },
		{ f, sizeof(buf), "/a/b c/f" },
		{ f, 9, "/a/b c/f" },
		{ f, 8, nullptr },
	};
	for (auto& c : cases) {
		char* p = dentry_path_from_root(c.d, buf + sizeof(buf) - c.len, c.len);
		if (c.want)
			KT_EXPECT(t, !IS_ERR(p) && !strcmp(p, c.want));
		else
			KT_EXPECT_EQ(t, PTR_ERR(p), -ENAMETOOLONG);
	}
	file* open_f = fget(fd);
	KT_ASSERT(t, open_f);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/a/b c/f")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a/b c")), 0);
	char* p = dentry_path_from_root(f, buf, sizeof(buf));
	KT_EXPECT(t, !IS_ERR(p) && !strcmp(p, "/a/b c/f//deleted"));
	p = dentry_path_from_root(dir, buf, sizeof(buf));
	KT_EXPECT(t, !IS_ERR(p) && !strcmp(p, "/a/b c//deleted"));
	KT_EXPECT(t, !IS_ERR(dentry_path_from_root(f, buf + sizeof(buf) - 18, 18)));
	KT_EXPECT_EQ(t, PTR_ERR(dentry_path_from_root(f, buf, 17)), -ENAMETOOLONG);
	p = d_path(&open_f->f_path, buf, sizeof(buf));
	KT_EXPECT(t, !IS_ERR(p) && !strcmp(p, "/a/b c/f (deleted)"));
	KT_EXPECT_EQ(t, PTR_ERR(d_path(&open_f->f_path, buf, 18)), -ENAMETOOLONG);

	// Into a stream: escaped at the write position; no room marks the
	// stream full.
	seq_stream m = {};
	char text[32];
	m.buffer = text;
	m.buffer_size = sizeof(text);
	KT_EXPECT_EQ(t, seq_puts(&m, ">"), 0);
	KT_EXPECT_EQ(t, seq_put_dentry_path(&m, dir, " "), 18);
	text[m.pending] = 0;
	KT_EXPECT_STREQ(t, text, ">/a/b\\040c//deleted");
	m.pending = sizeof(text) - 8;
	KT_EXPECT_EQ(t, seq_put_dentry_path(&m, dir, " "), -1);
	KT_EXPECT_EQ(t, m.pending, m.buffer_size);
	fput(open_f);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	dput(f);
	dput(dir);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a")), 0);
}

// An inode bound to an unhashed entry once: a second entry of the same
// parent and name gets the first one back (referenced, with the second
// inode reference dropped) and stays negative; another name is bound.
void test_instantiate_unique_reuses_the_same_named_alias(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/u"), 0755), 0);
	dentry* u = entry_of("/u");
	KT_ASSERT(t, u);
	inode* file = fresh_inode(S_IFREG | 0644);
	dentry* first = lookup_child(u, "one");
	KT_EXPECT(t, d_instantiate_unique(first, file) == nullptr);
	KT_EXPECT(t, first->d_inode == file && d_unhashed(first));
	(void)igrab(file);
	int file_count = count_of(file);
	dentry* second = lookup_child(u, "one");
	dentry* got = d_instantiate_unique(second, file);
	KT_EXPECT(t, got == first);
	KT_EXPECT_EQ(t, count_of(file), file_count - 1);
	KT_EXPECT(t, !second->d_inode && list_empty(&second->d_alias));
	dput(got);
	dput(second);
	(void)igrab(file);
	dentry* other = lookup_child(u, "two");
	KT_EXPECT(t, d_instantiate_unique(other, file) == nullptr);
	KT_EXPECT(t, other->d_inode == file);
	dput(other);
	dput(first);
	dput(u);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/u")), 0);
}

} // namespace

KTEST_SUITE(dcache,
	KTEST_CASE(test_move_exchanges_inline_and_external_names),
	KTEST_CASE(test_move_of_a_root_and_of_a_negative_entry),
	KTEST_CASE(test_materialise_unique_binds_or_moves_the_alias),
	KTEST_CASE(test_root_found_below_itself_is_refused_not_moved),
	KTEST_CASE(test_add_ci_uses_the_stored_name),
	KTEST_CASE(test_paths_of_removed_entries_and_overflow),
	KTEST_CASE(test_instantiate_unique_reuses_the_same_named_alias));
