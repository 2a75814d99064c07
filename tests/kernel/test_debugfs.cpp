// debugfs and the simple-filesystem helpers it stands on: names, removal,
// the internal mount's pin, the typed files' texts, attribute and
// transaction files and the kernel-buffer readers.
#include <zuvex/debugfs.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/mutex.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>

namespace {

// One open of a debugfs file's operations, with a kernel buffer.
struct open_file {
	// Zeroed, so the read position starts at 0. The file's own operations are called directly with
	// no system call in between, so any refusal a test sees comes from those operations.
	file f{};
	inode* ino;
	// The entry must exist and have an inode, since both are used here unchecked.
	explicit open_file(dentry* d) : ino(d->d_inode)
	{
		f.f_op = ino->i_fops;
		if (f.f_op->open)
			(void)f.f_op->open(ino, &f);
	}
	// In the typed files test each block ends here, so a file is released before its directory is
	// removed.
	~open_file()
	{
		if (f.f_op->release)
			f.f_op->release(ino, &f);
	}
	// Reads go through f_pos, so successive calls continue where the last one stopped.
	ssize_t read(char* buf, size_t n)
	{
		return f.f_op->read(&f, ktest_kbuf(buf), n, &f.f_pos);
	}
	ssize_t write(const char* text)
	{
		// A position of its own for each write, so writing does not move the place where the next
		// read continues.
		loff_t pos = 0;
		return f.f_op->write(&f, ktest_kbuf(text), strlen(text), &pos);
	}
	// The whole text from position 0.
	const char* text(char* buf, size_t n)
	{
		// Going back to 0 makes an attribute produce its text afresh, which is how a read after a
		// write shows the new value.
		f.f_pos = 0;
		// One byte is held back for the terminator; an error or an empty read yields "".
		ssize_t r = read(buf, n - 1);
		buf[r > 0 ? r : 0] = 0;
		return buf;
	}
};

void duplicate_name_returns_none_and_keeps_the_pin_count(ktest_ctx* t)
{
	dentry* d = debugfs_create_dir("ktest_dup", nullptr);
	KT_ASSERT(t, d);
	// Sampled with the directory in place, so the two refused creations must give back any pin
	// they took.
	int pins = debugfs_pin_count();
	KT_EXPECT(t, !debugfs_create_file("ktest_dup", 0644, nullptr, nullptr, nullptr));
	KT_EXPECT(t, !debugfs_create_dir("ktest_dup", nullptr));
	KT_EXPECT_EQ(t, debugfs_pin_count(), pins);
	debugfs_remove(d);
}

void non_empty_directory_survives_remove(ktest_ctx* t)
{
	dentry* dir = debugfs_create_dir("ktest_full", nullptr);
	KT_ASSERT(t, dir);
	dentry* f = debugfs_create_file("inside", 0444, dir, nullptr, nullptr);
	KT_ASSERT(t, f);
	int pins = debugfs_pin_count();
	debugfs_remove(dir);
	// Still bound and hashed: the refused removal left the directory usable, and "sub" can be
	// created in it below.
	KT_EXPECT(t, dir->d_inode && !d_unhashed(dir));
	KT_EXPECT_EQ(t, debugfs_pin_count(), pins);
	dentry* sub = debugfs_create_dir("sub", dir);
	// The null variable is never touched, as this file is not opened.
	KT_ASSERT(t, debugfs_create_u32("deep", 0644, sub, nullptr));
	debugfs_remove_recursive(dir);
	// The sample held two pins, for the directory and "inside"; "sub" and "deep" made it four.
	// Removing the whole tree drops all four, two below the sample.
	KT_EXPECT_EQ(t, debugfs_pin_count(), pins - 2);
}

void internal_mount_released_after_the_last_file_and_taken_again(ktest_ctx* t)
{
	int before = debugfs_pin_count();
	dentry* a = debugfs_create_file("ktest_pin", 0444, nullptr, nullptr, nullptr);
	KT_ASSERT(t, a);
	KT_EXPECT_EQ(t, debugfs_pin_count(), before + 1);
	debugfs_remove(a);
	KT_EXPECT_EQ(t, debugfs_pin_count(), before);
	// The same name again: removal must have freed it as well as its pin.
	a = debugfs_create_file("ktest_pin", 0444, nullptr, nullptr, nullptr);
	KT_ASSERT(t, a);
	KT_EXPECT_EQ(t, debugfs_pin_count(), before + 1);
	debugfs_remove(a);
	KT_EXPECT_EQ(t, debugfs_pin_count(), before);
}

// A file made after others came and went is in the instance that a new
// mount shows.  The backing devices' statistics and the architecture's
// directory keep files from boot on, so the pins come back to that level,
// not to 0: the internal mount is no longer released in a running system.
void file_made_after_the_release_shows_in_a_new_mount(ktest_ctx* t)
{
	int before = debugfs_pin_count();
	dentry* a = debugfs_create_dir("ktest_first", nullptr);
	KT_ASSERT(t, a && debugfs_create_file("inner", 0444, a, nullptr, nullptr));
	debugfs_remove_recursive(a);
	KT_ASSERT_EQ(t, debugfs_pin_count(), before);
	dentry* b = debugfs_create_dir("ktest_second", nullptr);
	KT_ASSERT(t, b);
	vfsmount* mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "none", nullptr);
	KT_ASSERT(t, !IS_ERR(mnt));
	// Equal superblocks mean the new mount shares the instance the directory was created in,
	// rather than getting an empty one.
	KT_EXPECT(t, mnt->mnt_sb == b->d_sb);
	dentry* root = mnt->mnt_root;
	dentry* found;
	{
		// A lookup by single component needs the parent's i_mutex held; 12 is the length of
		// "ktest_second".
		mutex_guard g(&root->d_inode->i_mutex);
		found = lookup_one_len("ktest_second", root, 12);
	}
	KT_ASSERT(t, !IS_ERR(found));
	// A missing name would also come back as an entry, only without an inode, so the error check
	// alone proves nothing.
	KT_EXPECT(t, found->d_inode != nullptr);
	dput(found);
	mntput(mnt);
	debugfs_remove(b);
}

// Files made before a user mount are in the tree it shows.
void files_made_before_a_user_mount_show_in_it(ktest_ctx* t)
{
	dentry* b = debugfs_create_dir("ktest_early", nullptr);
	KT_ASSERT(t, b);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/ktest_dbg"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("none"), ktest_kbuf("/ktest_dbg"), ktest_kbuf("debugfs"), 0, nullptr), 0);
	long fd = sys_open(ktest_kbuf("/ktest_dbg/ktest_early"), 0, 0);
	KT_EXPECT(t, fd >= 0);
	// An open file would keep the mount busy and make the unmount fail.
	if (fd >= 0)
		(void)sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/ktest_dbg")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/ktest_dbg")), 0);
	debugfs_remove(b);
}

void typed_files_read_and_write_their_variables(ktest_ctx* t)
{
	// The files refer to the local variables below, so the directory has to be removed before this
	// function returns.
	dentry* dir = debugfs_create_dir("ktest_typed", nullptr);
	u8 x8 = 10;
	u16 x16 = 0xbeef;
	u32 u32v = 4000000000u, flag = 0;
	u64 u64v = ~0ull;
	char data[] = "blob bytes";
	// 10 counts the text without its terminator.
	debugfs_blob blob = { data, 10 };
	char buf[64];
	{
		open_file f(debugfs_create_x8("x8", 0644, dir, &x8));
		KT_EXPECT_STREQ(t, f.text(buf, sizeof(buf)), "0x0a\n");
		// 0x1ff does not fit 8 bits and is cut to 0xff; the result counts the 5 characters given,
		// not the bytes stored.
		KT_EXPECT_EQ(t, f.write("0x1ff"), 5);
		KT_EXPECT_EQ(t, x8, 0xff);
	}
	{
		open_file f(debugfs_create_x16("x16", 0644, dir, &x16));
		KT_EXPECT_STREQ(t, f.text(buf, sizeof(buf)), "0xbeef\n");
	}
	{
		// Above 2147483647, so a signed conversion would print a negative number.
		open_file f(debugfs_create_u32("u32", 0644, dir, &u32v));
		KT_EXPECT_STREQ(t, f.text(buf, sizeof(buf)), "4000000000\n");
		KT_EXPECT_EQ(t, f.write("0x10"), 4);
		KT_EXPECT_EQ(t, u32v, 16u);
		// 40 digits: the first 23 are looked at, all 40 count as written.
		KT_EXPECT_EQ(t, f.write("1234567890123456789012345678901234567890"), 40);
	}
	{
		open_file f(debugfs_create_u64("u64", 0444, dir, &u64v));
		KT_EXPECT_STREQ(t, f.text(buf, sizeof(buf)), "18446744073709551615\n");
		// Read-only: no write.
		KT_EXPECT_EQ(t, f.write("1"), -EACCES);
	}
	{
		open_file f(debugfs_create_bool("bool", 0644, dir, &flag));
		KT_EXPECT_STREQ(t, f.text(buf, sizeof(buf)), "N\n");
		KT_EXPECT_EQ(t, f.write("yes"), 3);
		KT_EXPECT_STREQ(t, f.text(buf, sizeof(buf)), "Y\n");
		// Text that is neither yes nor no is counted as written but leaves the flag at 1.
		KT_EXPECT_EQ(t, f.write("maybe"), 5);
		KT_EXPECT_EQ(t, flag, 1u);
		KT_EXPECT_EQ(t, f.write("0"), 1);
		KT_EXPECT_STREQ(t, f.text(buf, sizeof(buf)), "N\n");
	}
	{
		open_file f(debugfs_create_blob("blob", 0444, dir, &blob));
		KT_EXPECT_STREQ(t, f.text(buf, sizeof(buf)), "blob bytes");
		// From offset 5 of 10 bytes, a larger request gets the remaining 5, and the next read
		// reports the end.
		f.f.f_pos = 5;
		KT_EXPECT_EQ(t, f.read(buf, sizeof(buf)), 5);
		KT_EXPECT_EQ(t, f.read(buf, sizeof(buf)), 0);
	}
	debugfs_remove_recursive(dir);
}

// An attribute read in 1-byte steps is one text sampled at position 0.
void attribute_read_in_steps_is_sampled_once(ktest_ctx* t)
{
	u32 v = 123;
	dentry* d = debugfs_create_u32("ktest_steps", 0644, nullptr, &v);
	open_file f(d);
	char text[8] = {};
	KT_EXPECT_EQ(t, f.read(&text[0], 1), 1);
	// Changed after the first byte is out. Sampling again at each step would give "199\n" instead
	// of "123\n".
	v = 999;
	for (int i = 1; i < 4; i++)
		KT_EXPECT_EQ(t, f.read(&text[i], 1), 1);
	KT_EXPECT_EQ(t, f.read(&text[4], 1), 0);
	KT_EXPECT_STREQ(t, text, "123\n");
	debugfs_remove(d);
}

void read_from_buffer_edges(ktest_ctx* t)
{
	const char src[] = "abcdef";
	char out[8];
	// A position equal to the size is the end, not an error; a negative one is refused.
	loff_t pos = 6;
	KT_EXPECT_EQ(t, simple_read_from_buffer(ktest_kbuf(out), 4, &pos, src, 6), 0);
	pos = -1;
	KT_EXPECT_EQ(t, simple_read_from_buffer(ktest_kbuf(out), 4, &pos, src, 6), -EINVAL);
	pos = 4;
	// Only 2 of the 4 bytes asked for remain after offset 4, and the position advances by those 2,
	// to 6.
	KT_EXPECT_EQ(t, memory_read_from_buffer(out, 4, &pos, src, 6), 2);
	KT_EXPECT_EQ(t, pos, 6);
	KT_EXPECT(t, !memcmp(out, "ef", 2));
}

void transaction_file_takes_one_write(ktest_ctx* t)
{
	file f{};
	char buf[16];
	loff_t pos = 0;
	KT_EXPECT_EQ(t, simple_transaction_read(&f, ktest_kbuf(buf), sizeof(buf), &pos), 0);
	char* big = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
	// The refused size must not use up the file's single transaction: the "ping" that follows
	// still succeeds.
	KT_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, ktest_kbuf<const char>(big), 4092)), -EFBIG);
	char* data = simple_transaction_get(&f, ktest_kbuf("ping"), 4);
	KT_ASSERT(t, !IS_ERR(data));
	KT_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, ktest_kbuf("again"), 5)), -EBUSY);
	// The reply overwrites the request in the same buffer and may be longer than it, here 5 bytes
	// for 4. Setting the size is what lets the read return it.
	memcpy(data, "pong!", 5);
	simple_transaction_set(&f, 5);
	KT_EXPECT_EQ(t, simple_transaction_read(&f, ktest_kbuf(buf), sizeof(buf), &pos), 5);
	KT_EXPECT(t, !memcmp(buf, "pong!", 5));
	simple_transaction_release(nullptr, &f);
	kfree(big);
}

} // namespace

KTEST_SUITE(debugfs,
	KTEST_CASE(duplicate_name_returns_none_and_keeps_the_pin_count),
	KTEST_CASE(non_empty_directory_survives_remove),
	KTEST_CASE(internal_mount_released_after_the_last_file_and_taken_again),
	KTEST_CASE(file_made_after_the_release_shows_in_a_new_mount),
	KTEST_CASE(files_made_before_a_user_mount_show_in_it),
	KTEST_CASE(typed_files_read_and_write_their_variables),
	KTEST_CASE(attribute_read_in_steps_is_sampled_once),
	KTEST_CASE(read_from_buffer_edges),
	KTEST_CASE(transaction_file_takes_one_write));
