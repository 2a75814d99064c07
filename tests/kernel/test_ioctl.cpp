// ioctl dispatch: the commands every open file understands, the regular
// file queries, the hand-over to a file's own slots, and the extent-map
// request format.
#include <zuvex/bitops.h>
#include <zuvex/fs.h>
#include <zuvex/ioctl.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mount.h>
#include <zuvex/smp_lock.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "private_ns.h"

namespace {

constexpr unsigned FASYNC_FLAG = 020000;
constexpr unsigned CMD_UNKNOWN = 0x1234, CMD_ANSWER = 0x4242;

unsigned long uarg(const void* p) { return reinterpret_cast<unsigned long>(p); }

// An open regular file with some bytes; -1 on failure.
long open_file_with(const char* name, const char* text)
{
	if (mt_write_file(name, text) < 0)
		return -1;
	return sys_open(ktest_kbuf(name), O_RDWR, 0);
}

void test_generic_commands(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	long fd = open_file_with("/f", "0123456789");
	KT_ASSERT(t, fd >= 0);
	files_table* ft = current_files();
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOCLEX, 0), 0);
	KT_EXPECT(t, test_bit(fd, ft->close_on_exec));
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIONCLEX, 0), 0);
	KT_EXPECT(t, !test_bit(fd, ft->close_on_exec));

	file* f = fget(fd);
	KT_ASSERT(t, f);
	int on = 1, off = 0;
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIONBIO, uarg(&on)), 0);
	KT_EXPECT(t, f->f_flags & O_NONBLOCK);
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIONBIO, uarg(&off)), 0);
	KT_EXPECT(t, !(f->f_flags & O_NONBLOCK));
	{
		addr_limit_guard g(USER_DS);
		KT_EXPECT_EQ(t, sys_ioctl(fd, FIONBIO, USER_DS), -EFAULT);
		KT_EXPECT_EQ(t, sys_ioctl(fd, FIONREAD, USER_DS - 2), -EFAULT);
	}

	// Bytes readable from the position; block size; space used.
	int n = -1;
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIONREAD, uarg(&n)), 0);
	KT_EXPECT_EQ(t, n, 10);
	KT_ASSERT_EQ(t, sys_lseek(fd, 3, SEEK_SET), 3);
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIONREAD, uarg(&n)), 0);
	KT_EXPECT_EQ(t, n, 7);
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIGETBSZ, uarg(&n)), 0);
	KT_EXPECT_EQ(t, static_cast<unsigned>(n), f->f_path.dentry->d_inode->i_sb->s_blocksize);
	u64 used = ~0ull;
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOQSIZE, uarg(&used)), 0);
	KT_EXPECT_EQ(t, used, f->f_path.dentry->d_inode->i_blocks << 9);

	// No asynchronous mode without the file's fasync slot.
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOASYNC, uarg(&on)), -ENOTTY);
	KT_EXPECT(t, !(f->f_flags & FASYNC_FLAG));
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOASYNC, uarg(&off)), 0);     // no change asked

	// What a file does not know: no ioctl slots on a ramfs file.
	KT_EXPECT_EQ(t, sys_ioctl(fd, CMD_UNKNOWN, 0), -ENOTTY);
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIBMAP, uarg(&n)), -EINVAL);    // no block map, even for root
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIFREEZE, 0), -EOPNOTSUPP);
	KT_EXPECT_EQ(t, sys_ioctl(fd, FS_IOC_FIEMAP, 0), -EOPNOTSUPP);
	fput(f);
	sys_close(fd);
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOCLEX, 0), -EBADF);

	// Directories: the generic commands, nothing of regular files.
	long dfd = sys_open(ktest_kbuf("/"), O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(t, dfd >= 0);
	KT_EXPECT_EQ(t, sys_ioctl(dfd, FIOCLEX, 0), 0);
	KT_EXPECT_EQ(t, sys_ioctl(dfd, FIONREAD, uarg(&n)), -ENOTTY);
	KT_EXPECT_EQ(t, sys_ioctl(dfd, FIOQSIZE, uarg(&used)), 0);
	sys_close(dfd);
}

// Slots of a file of the test's own.
bool slot_saw_kernel_lock;
int fasync_calls, fasync_answer;

long nolock_slot(file*, unsigned cmd, unsigned long arg)
{
	slot_saw_kernel_lock = kernel_locked();
	return cmd == CMD_ANSWER ? static_cast<long>(arg) + 1 : -ENOIOCTLCMD;
}

int locked_slot(inode*, file*, unsigned cmd, unsigned long)
{
	slot_saw_kernel_lock = kernel_locked();
	return cmd == CMD_ANSWER ? 7 : -ENOTTY;
}

int fasync_slot(int, file*, int)
{
	fasync_calls++;
	return fasync_answer;
}

void test_file_slots(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	long fd = open_file_with("/f", "abc");
	KT_ASSERT(t, fd >= 0);
	file* f = fget(fd);
	KT_ASSERT(t, f);
	const file_ops* saved = f->f_op;
	static file_ops nolock, locked, async;
	nolock = *saved;
	nolock.ioctl_nolock = nolock_slot;
	locked = *saved;
	locked.ioctl = locked_slot;
	async = *saved;
	async.fasync = fasync_slot;

	f->f_op = &nolock;
	KT_EXPECT_EQ(t, sys_ioctl(fd, CMD_ANSWER, 41), 42);
	KT_EXPECT(t, !slot_saw_kernel_lock);
	KT_EXPECT_EQ(t, sys_ioctl(fd, CMD_UNKNOWN, 0), -EINVAL);      // -515 from the slot
	int n = 0;
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIONREAD, uarg(&n)), 0);         // never reaches the slot
	KT_EXPECT_EQ(t, n, 3);
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOCLEX, 0), 0);

	f->f_op = &locked;
	KT_EXPECT_EQ(t, sys_ioctl(fd, CMD_ANSWER, 0), 7);
	KT_EXPECT(t, slot_saw_kernel_lock);
	KT_EXPECT_EQ(t, sys_ioctl(fd, CMD_UNKNOWN, 0), -ENOTTY);

	f->f_op = &async;
	int on = 1, off = 0;
	fasync_calls = 0;
	fasync_answer = -EIO;
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOASYNC, uarg(&on)), -EIO);
	KT_EXPECT(t, !(f->f_flags & FASYNC_FLAG));
	fasync_answer = 1;      // a positive answer is success
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOASYNC, uarg(&on)), 0);
	KT_EXPECT(t, f->f_flags & FASYNC_FLAG);
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOASYNC, uarg(&on)), 0);       // no change: no call
	KT_EXPECT_EQ(t, fasync_calls, 2);
	fasync_answer = 0;
	KT_EXPECT_EQ(t, sys_ioctl(fd, FIOASYNC, uarg(&off)), 0);
	KT_EXPECT(t, !(f->f_flags & FASYNC_FLAG));
	KT_EXPECT_EQ(t, fasync_calls, 3);

	f->f_op = nullptr;
	KT_EXPECT_EQ(t, sys_ioctl(fd, CMD_UNKNOWN, 0), -ENOTTY);
	f->f_op = saved;
	fput(f);
	sys_close(fd);
}

// An extent map of three extents, the last one flagged.
int test_fiemap(inode*, fiemap_request* req, u64, u64)
{
	if (int err = fiemap_check_flags(req, FIEMAP_FLAG_SYNC))
		return err;
	static const struct {
		u64 logical, physical, len;
		unsigned flags;
	} extents[] = {
		{ 0, 4096, 4096, FIEMAP_EXTENT_MERGED },
		{ 4096, 0, 4096, FIEMAP_EXTENT_DELALLOC },
		{ 8192, 65536, 100, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST },
	};
	for (const auto& e : extents) {
		int r = fiemap_fill_next_extent(req, e.logical, e.physical, e.len, e.flags);
		if (r < 0)
			return r;
		if (r)
			break;
	}
	return 0;
}

struct fiemap_buffer {
	fiemap_header h;
	fiemap_extent e[4];
};

void test_fiemap_request_format(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	long fd = open_file_with("/f", "abc");
	KT_ASSERT(t, fd >= 0);
	file* f = fget(fd);
	KT_ASSERT(t, f);
	inode* ino = f->f_path.dentry->d_inode;
	const inode_operations* saved = ino->i_ops;
	static inode_operations with_map;
	with_map = *saved;
	with_map.fiemap = test_fiemap;
	ino->i_ops = &with_map;

	static fiemap_buffer b;
	auto ask = [&](u64 start, u64 len, unsigned flags, unsigned count) {
		memset(&b, 0xff, sizeof(b));
		b.h = { start, len, flags, 0, count, 0 };
		return sys_ioctl(fd, FS_IOC_FIEMAP, uarg(&b));
	};
	// Counting only.
	KT_EXPECT_EQ(t, ask(0, 100000, 0, 0), 0);
	KT_EXPECT_EQ(t, b.h.fm_mapped_extents, 3u);
	// A full array: the flags filled in by the rules, reserved fields zero.
	KT_EXPECT_EQ(t, ask(0, 100000, FIEMAP_FLAG_SYNC, 4), 0);
	KT_EXPECT_EQ(t, b.h.fm_mapped_extents, 3u);
	KT_EXPECT_EQ(t, b.e[1].fe_flags, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN);
	KT_EXPECT_EQ(t, b.e[2].fe_flags, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST);
	KT_EXPECT_EQ(t, b.e[2].fe_physical, 65536u);
	KT_EXPECT(t, !b.e[0].fe_reserved64[0] && !b.e[0].fe_reserved64[1] && !b.e[0].fe_reserved[2]);
	KT_EXPECT_EQ(t, b.e[3].fe_flags, 0xffffffffu);        // beyond the records: untouched
	// A short array stops when full.
	KT_EXPECT_EQ(t, ask(0, 100000, 0, 2), 0);
	KT_EXPECT_EQ(t, b.h.fm_mapped_extents, 2u);
	// Refusals of the request itself.
	KT_EXPECT_EQ(t, ask(0, 0, 0, 4), -EINVAL);
	KT_EXPECT_EQ(t, ask(0, 100, 0, FIEMAP_MAX_EXTENTS + 1), -EINVAL);
	KT_EXPECT_EQ(t, ask(ino->i_sb->s_maxbytes + 1, 100, 0, 4), -EFBIG);
	KT_EXPECT_EQ(t, ask(0, 100, 0x4, 4), -EBADR);
	KT_EXPECT_EQ(t, b.h.fm_flags, 0x4u);
	{
		// The extent array must lie below the address limit.
		addr_limit_guard g(uarg(&b) + sizeof(b.h) + sizeof(fiemap_extent));
		KT_EXPECT_EQ(t, ask(0, 100, 0, 2), -EFAULT);
	}
	ino->i_ops = saved;
	fput(f);
	sys_close(fd);
}

KTEST_SUITE(ioctl,
	KTEST_CASE(test_generic_commands),
	KTEST_CASE(test_file_slots),
	KTEST_CASE(test_fiemap_request_format));

} // namespace
