// The pseudo superblocks (anon_inodefs, pipefs, bdev) and the kernel side
// of eventfd: an addition that would pass 2^64 - 1 stops there, poll then
// reports the error condition and writers wait for a read.
#include <zuvex/anon_inodes.h>
#include <zuvex/bdev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/eventfd.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/poll.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>

namespace {

void expect_pseudo_super(ktest_ctx* t, superblock* sb, const char* root_name, unsigned long magic)
{
	KT_EXPECT_EQ(t, sb->s_magic, magic);
	KT_EXPECT_EQ(t, sb->s_flags, MF_NOUSER | MF_ACTIVE);
	KT_EXPECT(t, sb->s_maxbytes == ~0ull);
	KT_EXPECT_EQ(t, sb->s_blocksize, 4096u);
	KT_EXPECT_EQ(t, sb->s_time_gran, 1u);
	KT_EXPECT(t, sb->s_ops->statfs != nullptr);
	dentry* root = sb->s_root;
	KT_ASSERT(t, root && root->d_inode);
	KT_EXPECT(t, root->d_parent == root);
	KT_EXPECT_EQ(t, root->d_name.len, strlen(root_name));
	KT_EXPECT(t, !memcmp(root->d_name.name, root_name, root->d_name.len));
	KT_EXPECT_EQ(t, root->d_inode->i_ino, 1ul);
	KT_EXPECT_EQ(t, root->d_inode->i_mode, 040600u);
	fs_statistics st;
	KT_EXPECT_EQ(t, sb->s_ops->statfs(root, &st), 0);
	KT_EXPECT_EQ(t, static_cast<unsigned long>(st.f_type), magic);
}

void pseudo_superblocks_share_one_shape(ktest_ctx* t)
{
	int fd = static_cast<int>(sys_eventfd2(0, 0));
	KT_ASSERT(t, fd >= 0);
	file* f = fget(fd);
	expect_pseudo_super(t, f->f_path.mnt->mnt_sb, "anon_inode:", ANON_INODE_FS_MAGIC);
	char buf[64];
	char* name = d_path(&f->f_path, buf, sizeof(buf));
	KT_EXPECT_STREQ(t, name, "anon_inode:[eventfd]");
	fput(f);
	(void)sys_close(fd);

	int p[2];
	KT_ASSERT(t, pipe_create_fds(p, 0) == 0);
	f = fget(p[0]);
	expect_pseudo_super(t, f->f_path.mnt->mnt_sb, "pipe:", PIPEFS_MAGIC);
	fput(f);
	(void)sys_close(p[0]);
	(void)sys_close(p[1]);

	bdev* bd = bdget(0x700);
	KT_ASSERT(t, bd);
	expect_pseudo_super(t, bd->bd_cache_inode->i_sb, "bdev:", BDEVFS_MAGIC);
	bdput(bd);
}

void eventfd_kernel_addition_stops_at_the_top(ktest_ctx* t)
{
	int fd = static_cast<int>(sys_eventfd2(0, O_NONBLOCK));
	KT_ASSERT(t, fd >= 0);
	file* f = eventfd_file_get(fd);
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, eventfd_signal_count(f, -1), -EINVAL);
	u64 v = EVENTFD_WRITE_MAX - 2;
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(reinterpret_cast<const char*>(&v)), 8), 8);
	// Two of the five fit below 2^64 - 1, the rest are dropped.
	KT_EXPECT_EQ(t, eventfd_signal_count(f, 5), 3);
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLIN | POLLERR);
	KT_EXPECT_EQ(t, eventfd_signal_count(f, 1), 0);
	// At the top even a zero write waits for a read.
	const u64 values[] = { 0, 1 };
	for (u64 w : values) {
		v = w;
		KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(reinterpret_cast<const char*>(&v)), 8), -EAGAIN);
	}
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(reinterpret_cast<char*>(&v)), 8), 8);
	KT_EXPECT(t, v == ~0ull);
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLOUT);
	fput(f);
	// Not an eventfd, not open.
	int p[2];
	KT_ASSERT(t, pipe_create_fds(p, 0) == 0);
	KT_EXPECT_EQ(t, PTR_ERR(eventfd_file_get(p[0])), -EINVAL);
	(void)sys_close(p[0]);
	(void)sys_close(p[1]);
	KT_EXPECT_EQ(t, PTR_ERR(eventfd_file_get(p[0])), -EBADF);
	(void)sys_close(fd);
}

} // namespace

KTEST_SUITE(anon_inodes,
	KTEST_CASE(pseudo_superblocks_share_one_shape),
	KTEST_CASE(eventfd_kernel_addition_stops_at_the_top));
