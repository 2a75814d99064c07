// sysfs through the file calls: attribute text read in 1-byte, 4096-byte
// and odd-offset pieces, refills at position 0, write limits, access
// checks, groups with visibility, binary files, links and directories.
#include <zuvex/errno.h>
#include <initializer_list>
#include <zuvex/kobject.h>
#include <zuvex/ktest.h>
#include <zuvex/poll.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include "../../fs/sysfs/sysfs.h"
#include "devmodel_util.h"
#include "log_capture.h"

namespace {

// This counter is also part of the text pattern_show makes, so tests that compare text set it to 0
// first and then expect the text of call 1.
int show_calls;
// The tests set this before reading. pattern_show returns it unchecked, which lets a test claim
// more than an attribute may return.
size_t show_len;
size_t stored_len;
char stored_last;
bool stored_nul;

// Character i of call n is 'a' + (7 * i + n) % 26, so call 1 starts "bip" and call 2 starts "cjq".
// A text made again therefore differs from the one before it.
ssize_t pattern_show(kobject*, kobject_attribute*, char* buf)
{
	show_calls++;
	for (size_t i = 0; i < show_len; i++)
		buf[i] = static_cast<char>('a' + (i * 7 + show_calls) % 26);
	return static_cast<ssize_t>(show_len);
}

// The callback needs a count of at least 1, since it reads buf[count - 1]. A zero-length write
// must not get here, which test_writes_and_access_checks verifies.
ssize_t record_store(kobject*, kobject_attribute*, const char* buf, size_t count)
{
	stored_len = count;
	stored_last = buf[count - 1];
	// This looks one byte behind the data, where the caller is expected to have put a terminator.
	stored_nul = buf[count] == 0;
	return static_cast<ssize_t>(count);
}

kobject_attribute text_attr = { { "text", nullptr, 0644 }, pattern_show, record_store };
kobject_attribute ro_attr = { { "ro", nullptr, 0444 }, pattern_show, nullptr };
kobject_attribute g1 = { { "g1", nullptr, 0444 }, pattern_show, nullptr };
kobject_attribute g2 = { { "g2", nullptr, 0444 }, pattern_show, nullptr };
kobject_attribute g3 = { { "g3", nullptr, 0444 }, pattern_show, nullptr };
// The null entry ends the list. The position in it is the index given to hide_second, so g2 is
// number 1.
sysfs_attr* group_attrs[] = { &g1.attr, &g2.attr, &g3.attr, nullptr };
// Returning 0 leaves the file out. Any other result is added to the attribute's own mode: 0444
// with 0200 gives the 0644 that the group test expects.
u16 hide_second(kobject*, sysfs_attr*, int i) { return i == 1 ? 0 : 0200; }
const sysfs_group grp = { "grp", hide_second, group_attrs };
// Without a name the files go straight into the object's directory, and without a visibility
// callback g2 appears there too.
const sysfs_group flat = { nullptr, nullptr, group_attrs };

ssize_t show_only(kobject* k, sysfs_attr* a, char* buf)
{
	return kobject_default_sysfs_ops.show(k, a, buf);
}
// The missing store slot must block opening for write even when the attribute, like text_attr, has
// a store callback and mode 0644.
const sysfs_show_store_ops no_store_ops = { show_only, nullptr };
// The release callback frees the object with kfree, so this type fits only objects allocated on
// their own, as ns is in the write test.
ktype no_store_type = { [](kobject* k) { kfree(k); }, &no_store_ops, nullptr };

char bin_data[100];
// The copy has no bounds check and relies on the caller to cut off and count to the 100 bytes
// declared in bin. A read of 4096 bytes at offset 90 must arrive here as 10.
ssize_t bin_read(kobject*, sysfs_bin_file*, char* buf, loff_t off, size_t count)
{
	memcpy(buf, bin_data + off, count);
	return static_cast<ssize_t>(count);
}
sysfs_bin_file bin = { { "blob", nullptr, 0444 }, 100, nullptr, bin_read, nullptr, nullptr };

// Expected text of the n-th show call.
void expected(char* out, size_t len, int call)
{
	// The formula repeats the one in pattern_show, and the two must be changed together.
	for (size_t i = 0; i < len; i++)
		out[i] = static_cast<char>('a' + (i * 7 + call) % 26);
	// out needs room for len + 1 bytes, which is why want has more than 4096 bytes for a text of
	// 4095.
	out[len] = 0;
}

void test_attribute_reads_in_pieces(ktest_ctx* t)
{
	kobject* k = kobject_create_and_add("zt_sysfs", nullptr);
	KT_ASSERT(t, k);
	KT_ASSERT_EQ(t, sysfs_create_file(k, &text_attr.attr), 0);
	sysfs_as_root root;
	KT_ASSERT(t, root.ok());
	static char buf[8192], want[4100];
	// 4095 is the longest text an attribute can return. The steps cover single bytes, one read
	// larger than the text and pieces that do not divide it evenly, and the last row is an empty
	// text.
	struct { size_t len; size_t step; } cases[] = { { 4095, 1 }, { 4095, 4096 }, { 4095, 333 }, { 5, 2 }, { 0, 1 } };
	for (auto& c : cases) {
		show_len = c.len;
		show_calls = 0;
		long n = read_file("/zt_sysfs/text", buf, sizeof(buf), c.step);
		KT_EXPECT_EQ(t, n, c.len);
		expected(want, c.len, 1);
		KT_EXPECT_STREQ(t, buf, want);
		// One show call per reading pass, however small the pieces.
		KT_EXPECT_EQ(t, show_calls, 1);
	}
	// Odd offsets: the text of one show, from the position on.
	show_len = 4095;
	show_calls = 0;
	long fd = sys_open(ktest_kbuf("/zt_sysfs/text"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	// This first read fills the buffer with the text of call 1, and the reads after the seek must
	// be served from that same text.
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 3), 3);
	KT_EXPECT_EQ(t, sys_lseek(fd, 1001, SEEK_SET), 1001);
	// From position 1001 only 3094 of the 4095 bytes are left, so the read comes back short.
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 4096), 4095 - 1001);
	expected(want, 4095, 1);
	KT_EXPECT(t, !memcmp(buf, want + 1001, 4095 - 1001));
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 10), 0);
	KT_EXPECT_EQ(t, show_calls, 1);
	// Back at position 0 the text is made again.
	KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 2), 2);
	// The second call shows in the counter even though only two bytes were asked for.
	KT_EXPECT_EQ(t, show_calls, 2);
	(void)sys_close(fd);
	sysfs_remove_file(k, &text_attr.attr);
	KT_EXPECT(t, !exists("/zt_sysfs/text"));
	kobject_put(k);
}

void test_bad_show_count_is_cut(ktest_ctx* t)
{
	kobject* k = kobject_create_and_add("zt_bad", nullptr);
	KT_ASSERT(t, k);
	KT_ASSERT_EQ(t, sysfs_create_file(k, &text_attr.attr), 0);
	sysfs_as_root root;
	static char buf[8192];
	// This is one byte more than an attribute may return. The reader must get 4095 bytes, and the
	// log must name the callback.
	show_len = 4096;
	log_capture log;
	KT_EXPECT_EQ(t, read_file("/zt_bad/text", buf, sizeof(buf)), 4095);
	// The search may find nothing, so msg is tested before the comparisons use it. The 32
	// characters compared end with the symbol name, and whatever follows it is left open.
	const char* msg = strstr(log.text(), "fill_read_buffer: ");
	// The symbol is the show slot of the object's attribute operations.
	KT_EXPECT(t, msg && !strncmp(msg, "fill_read_buffer: kobj_attr_show", 32) && strstr(msg, "returned bad count"));
	kobject_put(k);
}

void test_writes_and_access_checks(ktest_ctx* t)
{
	kobject* k = kobject_create_and_add("zt_wr", nullptr);
	KT_ASSERT(t, k);
	KT_ASSERT_EQ(t, sysfs_create_file(k, &text_attr.attr), 0);
	KT_ASSERT_EQ(t, sysfs_create_file(k, &ro_attr.attr), 0);
	{
		ktest_expected_reports expected;    // a duplicate name warns
		KT_EXPECT_EQ(t, sysfs_create_file(k, &ro_attr.attr), -EEXIST);
	}
	// This object is allocated by hand because it needs its own type. The kobject_put at the end
	// of the test drops it, and the type's release callback frees it.
	auto* ns = kzalloc_obj<kobject>(GFP_KERNEL);
	KT_ASSERT_EQ(t, kobject_init_and_add(ns, &no_store_type, nullptr, "zt_ns"), 0);
	KT_ASSERT_EQ(t, sysfs_create_file(ns, &text_attr.attr), 0);
	sysfs_as_root root;
	static char big[5000];
	memset(big, 'w', sizeof(big));
	// Index 4094 is the last byte that fits into a write of 4095. Finding 'L' as the last stored
	// byte shows that the data was cut exactly there, as the bytes around it are 'w'.
	big[4094] = 'L';
	stored_len = 0;
	long fd = sys_open(ktest_kbuf("/zt_wr/text"), O_WRONLY, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(big), sizeof(big)), 4095);
	KT_EXPECT_EQ(t, stored_len, 4095);
	KT_EXPECT_EQ(t, stored_last, 'L');
	KT_EXPECT(t, stored_nul);
	// The 99 is a marker: if the zero-length write called the store callback, stored_len would
	// change.
	stored_len = 99;
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(big), 0), 0);
	KT_EXPECT_EQ(t, stored_len, 99);
	(void)sys_close(fd);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/zt_wr/ro"), O_WRONLY, 0), -EACCES);
	// The attribute itself allows writing, so this refusal comes from the missing store slot of
	// the object's type. Opening the same file read-only must still work.
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/zt_ns/text"), O_RDWR, 0), -EACCES);
	fd = sys_open(ktest_kbuf("/zt_ns/text"), O_RDONLY, 0);
	KT_EXPECT(t, fd >= 0);
	if (fd >= 0)
		(void)sys_close(fd);
	// A file open while its entry goes fails its callbacks from then on.
	fd = sys_open(ktest_kbuf("/zt_wr/ro"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	// Nothing was read from the open file before the removal, so the read below needs the show
	// callback and must get ENODEV instead.
	sysfs_remove_file(k, &ro_attr.attr);
	show_len = 3;
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(big), 10), -ENODEV);
	(void)sys_close(fd);
	kobject_put(ns);
	kobject_put(k);
}

// The same three attributes are added twice to one object, first in the subdirectory grp with g2
// hidden, then directly in the object's directory with g2 visible.
void test_groups_and_visibility(ktest_ctx* t)
{
	kobject* k = kobject_create_and_add("zt_grp", nullptr);
	KT_ASSERT(t, k);
	KT_ASSERT_EQ(t, sysfs_create_group(k, &grp), 0);
	{
		ktest_expected_reports expected;    // a duplicate name warns
		// The refused second creation must leave the first group as it was; the checks below still
		// find its files.
		KT_EXPECT_EQ(t, sysfs_create_group(k, &grp), -EEXIST);
	}
	KT_ASSERT_EQ(t, sysfs_create_group(k, &flat), 0);
	{
		sysfs_as_root root;
		KT_EXPECT(t, exists("/zt_grp/grp/g1") && !exists("/zt_grp/grp/g2") && exists("/zt_grp/grp/g3"));
		kstat st;
		KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/zt_grp/grp/g3"), &st, 0), 0);
		// The attribute was declared 0444, and the write bit comes from hide_second.
		KT_EXPECT_EQ(t, st.mode, S_IFREG | 0644);
		KT_EXPECT(t, exists("/zt_grp/g2"));
		// Two subdirectories (grp and sub) and three files: 2 + 2 links.
		kobject* sub = kobject_create_and_add("sub", k);
		KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/zt_grp"), &st, 0), 0);
		KT_EXPECT_EQ(t, st.nlink, 4);
		kobject_put(sub);
	}
	log_capture log;
	sysfs_remove_group(k, &grp);
	sysfs_remove_group(k, &flat);
	KT_EXPECT(t, strstr(log.text(), "not found") == nullptr);
	// The group is already gone, so this third removal has to log a warning, while the two before
	// it must not have logged one.
	sysfs_remove_group(k, &grp);
	KT_EXPECT(t, strstr(log.text(), "sysfs group") && strstr(log.text(), "not found for kobject 'zt_grp'"));
	KT_EXPECT(t, !sysfs_has_child(k, "grp") && !sysfs_has_child(k, "g1"));
	kobject_put(k);
}

void test_binary_file_bounds(ktest_ctx* t)
{
	// Each byte equals its own offset, so the data shows where a read began: at offset 90 the ten
	// bytes left are 90 to 99.
	for (int i = 0; i < 100; i++)
		bin_data[i] = static_cast<char>(i);
	kobject* k = kobject_create_and_add("zt_bin", nullptr);
	KT_ASSERT(t, k);
	KT_ASSERT_EQ(t, sysfs_create_bin_file(k, &bin), 0);
	sysfs_as_root root;
	static char buf[4096];
	long fd = sys_open(ktest_kbuf("/zt_bin/blob"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_lseek(fd, 90, SEEK_SET), 90);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 4096), 10);
	KT_EXPECT_EQ(t, buf[0], 90);
	KT_EXPECT_EQ(t, buf[9], 99);
	// A position behind the end can be set, and the read there returns 0, the normal end of file,
	// not an error.
	KT_EXPECT_EQ(t, sys_lseek(fd, 101, SEEK_SET), 101);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 4096), 0);
	(void)sys_close(fd);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/zt_bin/blob"), O_WRONLY, 0), -EACCES);
	kstat st;
	KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/zt_bin/blob"), &st, 0), 0);
	// The size comes from the 100 declared in bin.
	KT_EXPECT_EQ(t, st.size, 100);
	sysfs_remove_bin_file(k, &bin);
	kobject_put(k);
}

// Two separate trees, zt_la/x/y and zt_lb/p/q, make the link climb to the root and down again. The
// renames then run on the same directories.
void test_links_and_renames(ktest_ctx* t)
{
	kobject* a = kobject_create_and_add("zt_la", nullptr);
	kobject* a1 = kobject_create_and_add("x", a);
	kobject* a2 = kobject_create_and_add("y", a1);
	kobject* b = kobject_create_and_add("zt_lb", nullptr);
	kobject* b1 = kobject_create_and_add("p", b);
	kobject* b2 = kobject_create_and_add("q", b1);
	KT_ASSERT(t, a2 && b2);
	KT_ASSERT_EQ(t, sysfs_create_link(a2, b2, "to_q"), 0);
	// A null parent puts the link at the top of sysfs, so its target needs no "..".
	KT_ASSERT_EQ(t, sysfs_create_link(nullptr, b, "zt_tolb"), 0);
	KT_EXPECT_EQ(t, sysfs_create_link_quiet(a2, b2, "to_q"), -EEXIST);
	{
		sysfs_as_root root;
		char buf[128];
		// readlink does not terminate the text, so one byte is held back for the 0 stored below. A
		// failed call gives an empty string, which then fails the comparison.
		long n = sys_readlink(ktest_kbuf("/zt_la/x/y/to_q"), ktest_kbuf(buf), sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		// The link lies in /zt_la/x/y, three directories below the root, hence three times "..".
		KT_EXPECT_STREQ(t, buf, "../../../zt_lb/p/q");
		n = sys_readlink(ktest_kbuf("/zt_tolb"), ktest_kbuf(buf), sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		KT_EXPECT_STREQ(t, buf, "zt_lb");
		// Following the link reaches the target's directory.
		KT_EXPECT(t, exists("/zt_la/x/y/to_q/"));
		// Renaming a directory to the name it already has must succeed, not report a duplicate.
		KT_EXPECT_EQ(t, sysfs_rename_kobject_dir(b1, "p"), 0);
		kstat st;
		KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/zt_la/x"), &st, 0), 0);
		// A directory starts with 2 links and gets one more for each subdirectory, here only y.
		KT_EXPECT_EQ(t, st.nlink, 3);
		// The new name equals that of its own child y. This is no clash, because names need to be
		// unique only within one directory.
		KT_EXPECT_EQ(t, kobject_rename(a1, "y"), 0);
		KT_EXPECT(t, exists("/zt_la/y/y") && !exists("/zt_la/x"));
		// A renamed directory keeps its inode and link count.
		KT_EXPECT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/zt_la/y"), &st, 0), 0);
		KT_EXPECT_EQ(t, st.nlink, 3);
	}
	sysfs_remove_link(nullptr, "zt_tolb");
	sysfs_remove_link(a2, "to_q");
	// Children come before their parents in this list.
	kobject* all[] = { a2, a1, a, b2, b1, b };
	for (auto* k : all)
		kobject_put(k);
}

// The record passes between the test and the collect callback: the names gathered so far, and how
// many more may be accepted.
struct dir_names {
	char text[256];
	int calls_left;
};

int collect(void* p, const char* name, int len, loff_t, u64, unsigned)
{
	auto* d = static_cast<dir_names*>(p);
	// A negative return stops the listing. The counter drops on a refused call too, so the test
	// sets it again before each round.
	if (d->calls_left-- <= 0)
		return -1;
	// The length limits the copy, so the name need not be terminated.
	strncat(d->text, name, static_cast<size_t>(len));
	strlcat(d->text, " ", sizeof(d->text));
	return 0;
}

void test_readdir_one_entry_at_a_time(ktest_ctx* t)
{
	kobject* k = kobject_create_and_add("zt_rd", nullptr);
	kobject* c1 = kobject_create_and_add("one", k);
	kobject* c2 = kobject_create_and_add("two", k);
	kobject* c3 = kobject_create_and_add("three", k);
	KT_ASSERT(t, c3);
	sysfs_as_root root;
	long fd = sys_open(ktest_kbuf("/zt_rd"), O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(t, fd >= 0);
	dir_names all{};
	// Each round accepts one entry and refuses the next, which the following round must then
	// deliver. Five entries take five rounds, and the other three must add nothing at the end of
	// the directory.
	for (int i = 0; i < 8; i++) {
		all.calls_left = 1;
		KT_EXPECT_EQ(t, sys_getdents_kernel(fd, collect, &all), 0);
	}
	KT_EXPECT_STREQ(t, all.text, ". .. one two three ");
	(void)sys_close(fd);
	kobject* ks[] = { c3, c2, c1, k };
	for (auto* x : ks)
		kobject_put(x);
}

// Whether the children of sd are in ascending inode-number order.
bool children_in_inode_order(const sysfs_dir_entry* sd)
{
	// Comparing each entry with its next sibling is enough to prove the order. An empty list or a
	// single child counts as ordered.
	for (const sysfs_dir_entry* c = sd->s.dir.children; c && c->sibling; c = c->sibling)
		if (c->ino > c->sibling->ino)
			return false;
	return true;
}

// The sibling searches compare a 16-bit digest before the name: two names
// with the same digest are still two names, a duplicate is refused however
// many numbered siblings share its prefix, a rename's new name is found and
// its old one free, and an entry that gets a reused (lower) inode number
// goes into its place in the order, not at the end.
void test_sibling_search_equal_digests_renames_and_inode_order(ktest_ctx* t)
{
	kobject* k = kobject_create_and_add("zt_dig", nullptr);
	KT_ASSERT(t, k);
	char first[16], second[16];
	snprintf(first, sizeof(first), "n100");
	u16 h = sysfs_name_hash(first);
	bool found = false;
	// A 16-bit digest has 65536 values, so almost 400000 names can be expected to include one with
	// the digest of "n100". If none turns up, the assertion below stops the test.
	for (unsigned i = 101; i < 400000 && !found; i++) {
		snprintf(second, sizeof(second), "n%u", i);
		found = sysfs_name_hash(second) == h;
	}
	KT_ASSERT(t, found);
	kobject* a = kobject_create_and_add(first, k);
	kobject* b = kobject_create_and_add(second, k);
	KT_ASSERT(t, a && b);
	// The entries themselves are compared, since a search that trusted the digest alone could
	// return the wrong one of the two.
	KT_EXPECT(t, sysfs_child_find(k->sd, first) == a->sd);
	KT_EXPECT(t, sysfs_child_find(k->sd, second) == b->sd);
	// Numbered siblings sharing a prefix: each one refused a second time.
	kobject* tty[12] = {};
	for (int i = 0; i < 12; i++) {
		char name[16];
		snprintf(name, sizeof(name), "tty%d", i + 1);
		tty[i] = kobject_create_and_add(name, k);
		KT_ASSERT(t, tty[i]);
	}
	// "tty1" is a prefix of "tty10" and "tty12", and "n100" shares its digest with another
	// sibling, so these names would expose a search that compares too little.
	for (const char* name : { "tty1", "tty10", "tty12", "n100" }) {
		log_capture log;
		KT_EXPECT(t, !kobject_create_and_add(name, k));
		KT_EXPECT(t, strstr(log.text(), "duplicate filename") != nullptr);
	}
	KT_EXPECT(t, !sysfs_child_find(k->sd, "tty13"));
	KT_EXPECT(t, !sysfs_child_find(k->sd, "tty"));
	// A rename: the new name found, the old one free for a new sibling.
	KT_EXPECT_EQ(t, kobject_rename(tty[0], "console1"), 0);
	KT_EXPECT(t, sysfs_child_find(k->sd, "console1") == tty[0]->sd);
	KT_EXPECT(t, !sysfs_child_find(k->sd, "tty1"));
	// The refused rename concerns "tty2", which keeps its name.
	KT_EXPECT_EQ(t, kobject_rename(tty[1], "console1"), -EEXIST);
	// Freed inode numbers come back lower than the newest siblings'.
	u32 freed = tty[4]->sd->ino;
	// This drops "tty5" and creates a new object under "tty1", the name the rename above set free.
	// It takes over the array slot, so the loop at the end releases it too.
	kobject_put(tty[4]);
	tty[4] = kobject_create_and_add("tty1", k);
	KT_ASSERT(t, tty[4]);
	// The test expects the freed number or a lower one to be handed out. The new entry then
	// belongs before siblings created earlier, which the order check below verifies.
	KT_EXPECT(t, tty[4]->sd->ino <= freed);
	KT_EXPECT(t, children_in_inode_order(k->sd));
	KT_EXPECT(t, sysfs_child_find(k->sd, "tty1") == tty[4]->sd);
	for (auto* x : tty)
		kobject_put(x);
	kobject_put(b);
	kobject_put(a);
	kobject_put(k);
}

void test_poll_after_notify(ktest_ctx* t)
{
	kobject* k = kobject_create_and_add("zt_poll", nullptr);
	KT_ASSERT(t, k);
	KT_ASSERT_EQ(t, sysfs_create_file(k, &text_attr.attr), 0);
	sysfs_as_root root;
	show_len = 4;
	char buf[8];
	long fd = sys_open(ktest_kbuf("/zt_poll/text"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	// The first read brings the open file up to date, so the poll that follows has no change to
	// report.
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), sizeof(buf)), 4);
	// fget takes a reference of its own, returned by the fput below, so that poll can be called
	// directly on the file. The null table means that the call only reports its mask.
	file* f = fget(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), DEFAULT_POLLMASK);
	sysfs_notify(k, nullptr, "text");
	// The notification must show up as POLLERR and POLLPRI on top of the default mask.
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), DEFAULT_POLLMASK | POLLERR | POLLPRI);
	// Going back to position 0 and reading again fetches the text anew, and this is what clears
	// the reported change.
	KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), sizeof(buf)), 4);
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), DEFAULT_POLLMASK);
	fput(f);
	(void)sys_close(fd);
	kobject_put(k);
}

KTEST_SUITE(sysfs,
	KTEST_CASE(test_poll_after_notify),
	KTEST_CASE(test_attribute_reads_in_pieces),
	KTEST_CASE(test_bad_show_count_is_cut),
	KTEST_CASE(test_writes_and_access_checks),
	KTEST_CASE(test_groups_and_visibility),
	KTEST_CASE(test_binary_file_bounds),
	KTEST_CASE(test_links_and_renames),
	KTEST_CASE(test_readdir_one_entry_at_a_time),
	KTEST_CASE(test_sibling_search_equal_digests_renames_and_inode_order));

} // namespace
