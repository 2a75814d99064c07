// The character-device registry: dynamic majors, overlapping minors,
// ranges across major boundaries, /proc/devices lines, opens that bind an
// inode to its device once; and bad inodes failing every operation.
#include <zuvex/cdev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/poll.h>
#include <zuvex/ktest.h>
#include <zuvex/seq_file.h>
#include <zuvex/syscalls.h>
#include "private_root.h"

namespace {

const file_ops plain_fops = {};

void test_dynamic_majors_count_down(ktest_ctx* t)
{
	int a = register_chrdev(0, "dyn_a", &plain_fops);
	int b = register_chrdev(0, "dyn_b", &plain_fops);
	KT_EXPECT_EQ(t, a, 254);
	KT_EXPECT_EQ(t, b, 253);
	u32 dev = 0;
	KT_EXPECT_EQ(t, alloc_chrdev_region(&dev, 5, 3, "dyn_c"), 0);
	KT_EXPECT_EQ(t, dev, MKDEV(252, 5));
	unregister_chrdev_region(dev, 3);
	if (a > 0)
		unregister_chrdev(static_cast<unsigned>(a), "dyn_a");
	if (b > 0)
		unregister_chrdev(static_cast<unsigned>(b), "dyn_b");
	KT_EXPECT_EQ(t, register_chrdev(0, "dyn_again", &plain_fops), 254);
	unregister_chrdev(254, "dyn_again");
}

void test_overlapping_minors_refused(ktest_ctx* t)
{
	struct { unsigned major, first; unsigned count; int result; } steps[] = {
		{ 240, 0, 10, 0 }, { 240, 5, 10, -EBUSY }, { 240, 10, 10, 0 }, { 240, 9, 1, -EBUSY },
		{ 240, 30, 5, 0 }, { 240, 25, 5, 0 }, { 240, 20, 6, -EBUSY },
		{ 242, 64, 4, 0 }, { 242, 0, 256, -EBUSY }, { 242, 0, 64, 0 }, { 242, 68, 1, 0 },
	};
	for (auto& s : steps)
		KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(s.major, s.first), s.count, "ovl"), s.result);
	for (auto& s : steps)
		if (!s.result)
			unregister_chrdev_region(MKDEV(s.major, s.first), s.count);
	// Everything is free again.
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 0), 1u << MINORBITS, "whole"), 0);
	unregister_chrdev_region(MKDEV(240, 0), 1u << MINORBITS);
}

void test_range_across_majors(ktest_ctx* t)
{
	u32 from = MKDEV(241, 0) - 6;
	KT_EXPECT_EQ(t, register_chrdev_region(from, 10, "split"), 0);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(241, 3), 1, "x"), -EBUSY);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, MINORMASK), 1, "x"), -EBUSY);
	// A failure in the second piece leaves nothing of the first.
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 0), (1u << MINORBITS) + 1, "y"), -EBUSY);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 0), 8, "z"), 0);
	unregister_chrdev_region(MKDEV(240, 0), 8);
	unregister_chrdev_region(from, 10);
	KT_EXPECT_EQ(t, register_chrdev_region(from, 10, "split"), 0);
	unregister_chrdev_region(from, 10);
}

void test_proc_lines_keep_slashes(ktest_ctx* t)
{
	// Major 8 and the one sharing its hash chain are free (7 holds the
	// screen-memory devices).
	constexpr unsigned major = 8;
	KT_ASSERT_EQ(t, register_chrdev(major, "tty/serial", &plain_fops), 0);
	KT_ASSERT_EQ(t, register_chrdev(major + CHRDEV_MAJOR_HASH_SIZE, "other", &plain_fops), 0);
	char buf[128];
	seq_stream s{};
	s.buffer = buf;
	s.buffer_size = sizeof(buf);
	chrdev_proc_show(&s, major);
	buf[s.pending] = 0;
	KT_EXPECT_STREQ(t, buf, "  8 tty/serial\n263 other\n");
	unregister_chrdev(major, "tty/serial");
	unregister_chrdev(major + CHRDEV_MAJOR_HASH_SIZE, "other");
}

int opens;
int counting_open(inode*, file*)
{
	opens++;
	return 0;
}
const file_ops counting_fops = { .open = counting_open };

void test_open_binds_inode_once(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	cdev* c = cdev_alloc();
	KT_ASSERT(t, c);
	c->fops = &counting_fops;
	KT_ASSERT_EQ(t, cdev_add(c, MKDEV(9, 2), 4), 0);
	// mknod takes the user's encoding: major in bits 8-19, minor in 0-7.
	KT_EXPECT_EQ(t, sys_mknod(ktest_kbuf("/c"), S_IFCHR | 0600, (9 << 8) | 3), 0);
	KT_EXPECT_EQ(t, sys_mknod(ktest_kbuf("/none"), S_IFCHR | 0600, (9 << 8) | 7), 0);
	opens = 0;
	long a = sys_open(ktest_kbuf("/c"), O_RDWR, 0);
	long b = sys_open(ktest_kbuf("/c"), O_RDWR, 0);
	KT_EXPECT(t, a >= 0 && b >= 0);
	KT_EXPECT_EQ(t, opens, 2);
	file* f = fget(static_cast<unsigned>(a));
	KT_ASSERT(t, f);
	inode* ino = f->f_path.dentry->d_inode;
	KT_EXPECT(t, ino->i_cdev == c);
	KT_EXPECT_EQ(t, ino->i_cindex, 1);
	KT_EXPECT(t, c->inode_list.next == &ino->i_devices_link && c->inode_list.prev == &ino->i_devices_link);
	KT_EXPECT(t, f->f_op == &counting_fops);
	fput(f);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/none"), O_RDWR, 0), -ENXIO);
	if (a >= 0)
		KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(a)), 0);
	if (b >= 0)
		KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(b)), 0);
	// Each open held its own reference until its close.
	KT_EXPECT_EQ(t, unguarded_read(c->refcount), 1);
	cdev_del(c);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/c")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/none")), 0);
}

// A record embedded in a driver's structure: its last reference unbinds
// the inodes that opened it and leaves the record itself to the driver.
void test_embedded_record_outlives_its_last_reference(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	static cdev embedded;
	cdev_init(&embedded, &counting_fops);
	KT_ASSERT_EQ(t, cdev_add(&embedded, MKDEV(9, 12), 1), 0);
	KT_EXPECT_EQ(t, sys_mknod(ktest_kbuf("/e"), S_IFCHR | 0600, (9 << 8) | 12), 0);
	path p;
	KT_ASSERT_EQ(t, kern_path("/e", 0, &p), 0);
	long fd = sys_open(ktest_kbuf("/e"), O_RDWR, 0);
	KT_EXPECT(t, fd >= 0);
	if (fd >= 0)
		KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	inode* ino = p.dentry->d_inode;
	KT_EXPECT(t, ino->i_cdev == &embedded);
	cdev_del(&embedded);
	KT_EXPECT(t, ino->i_cdev == nullptr);
	KT_EXPECT(t, list_empty(&embedded.inode_list));
	KT_EXPECT(t, embedded.fops == &counting_fops);
	path_put(&p);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/e")), 0);
}

void test_bad_inode_fails_everything(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/b"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("data"), 4), 4);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	inode* ino = f->f_path.dentry->d_inode;
	KT_EXPECT(t, !is_bad_inode(ino));
	make_bad_inode(ino);
	KT_EXPECT(t, is_bad_inode(ino));
	KT_EXPECT_EQ(t, ino->i_mode, S_IFREG);
	KT_EXPECT_EQ(t, ino->i_size, 4);
	fput(f);
	kstat st;
	KT_EXPECT_EQ(t, vfs_fstat(static_cast<unsigned>(fd), &st), -EIO);
	// The open file keeps its table; a new open gets the failing one.
	long fd2 = sys_open(ktest_kbuf("/b"), O_RDONLY, 0);
	KT_EXPECT_EQ(t, fd2, -EIO);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	// Another table is not mistaken for the bad one.
	inode other{};
	other.i_ops = &simple_symlink_inode_operations;
	KT_EXPECT(t, !is_bad_inode(&other));
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/b")), 0);
}

// A file left on the failing operations (as a new open of an inode gone
// bad gets them) was reported ready for reading and writing by poll and
// select, whose callers then met -EIO: it reports the error, asked for or
// not, and select counts it in both sets so the failing call comes at once.
void poll_took_a_bad_inode_file_for_ready_io(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/pb"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	const file_ops* own = f->f_op;
	make_bad_inode(f->f_path.dentry->d_inode);
	f->f_op = &bad_file_ops;
	static constexpr s16 asked[] = { POLLIN, POLLOUT, POLLIN | POLLOUT | POLLPRI, 0 };
	for (s16 events : asked) {
		pollfd p = { static_cast<s32>(fd), events, 0 };
		KT_EXPECT_EQ(t, sys_poll(ktest_kbuf(&p), 1, 0), 1);
		KT_EXPECT_EQ(t, p.revents, POLLERR);
	}
	u32 in = 1u << fd, out = 1u << fd, ex = 1u << fd;
	timeval now = {};
	KT_EXPECT_EQ(t, sys_select(static_cast<int>(fd) + 1, ktest_kbuf(&in), ktest_kbuf(&out), ktest_kbuf(&ex),
		ktest_kbuf(&now)), 2);
	KT_EXPECT_EQ(t, in, 1u << fd);
	KT_EXPECT_EQ(t, out, 1u << fd);
	KT_EXPECT_EQ(t, ex, 0u);
	char c;
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(&c), 1), -EIO);
	f->f_op = own;
	fput(f);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/pb")), 0);
}

} // namespace

KTEST_SUITE(chrdev,
	KTEST_CASE(poll_took_a_bad_inode_file_for_ready_io),
	KTEST_CASE(test_dynamic_majors_count_down),
	KTEST_CASE(test_overlapping_minors_refused),
	KTEST_CASE(test_range_across_majors),
	KTEST_CASE(test_proc_lines_keep_slashes),
	KTEST_CASE(test_open_binds_inode_once),
	KTEST_CASE(test_embedded_record_outlives_its_last_reference),
	KTEST_CASE(test_bad_inode_fails_everything));
