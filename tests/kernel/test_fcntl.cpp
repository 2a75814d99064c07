// fcntl, dup, dup2 and dup3: descriptor flags, the status flags F_SETFL
// may and may not change, owners and signals, the fasync list rules and
// the duplication edge cases.
#include <zuvex/bitops.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/pid.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/syscalls.h>
#include "private_root.h"

namespace {

// A private descriptor table for the scope of a test, so that growth
// stays out of the table other suites use.
struct private_files {
	files_table* shared = task_files_get(current);
	files_table* displaced = nullptr;
	bool ok = files_unshare_for_task(&displaced) == 0 && displaced == shared;
	~private_files()
	{
		if (displaced)
			task_files_replace(displaced);
		files_table_put(shared);
	}
};

int open_file(const char* name, int flags = O_RDWR)
{
	return static_cast<int>(sys_open(ktest_kbuf(name), flags | O_CREAT, 0644));
}

void fcntl_dupfd_and_descriptor_flags(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = open_file("/a");
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd, F_DUPFD, 1024), -EINVAL);
	long d = sys_fcntl(fd, F_DUPFD, 20);
	KT_EXPECT_EQ(t, d, 20);
	long d2 = sys_fcntl(fd, F_DUPFD, 20);
	KT_EXPECT_EQ(t, d2, 21);
	long c = sys_fcntl(fd, F_DUPFD_CLOEXEC, 0);
	KT_EXPECT(t, c > fd);
	KT_EXPECT_EQ(t, sys_fcntl(c, F_GETFD, 0), FD_CLOEXEC);
	KT_EXPECT_EQ(t, sys_fcntl(d, F_GETFD, 0), 0);
	KT_EXPECT_EQ(t, sys_fcntl(d, F_SETFD, 3), 0);
	KT_EXPECT_EQ(t, sys_fcntl(d, F_GETFD, 0), FD_CLOEXEC);
	KT_EXPECT_EQ(t, sys_fcntl(d, F_SETFD, 2), 0);
	KT_EXPECT_EQ(t, sys_fcntl(d, F_GETFD, 0), 0);
	// The 64-bit lock commands exist only through fcntl64; unknown ones
	// nowhere.
	KT_EXPECT_EQ(t, sys_fcntl(fd, F_GETLK64, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_fcntl(fd, 999, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_fcntl(5000, F_GETFD, 0), -EBADF);
	long dups[] = { d, d2, c };
	for (long x : dups)
		(void)sys_close(static_cast<unsigned>(x));
	(void)sys_close(fd);
}

void fcntl_setfl_changes_only_status_flags(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = open_file("/a", O_WRONLY);
	KT_ASSERT(t, fd >= 0);
	unsigned base = static_cast<unsigned>(sys_fcntl(fd, F_GETFL, 0));
	KT_EXPECT_EQ(t, base & O_ACCMODE, O_WRONLY);
	struct {
		unsigned arg;
		long result;
		unsigned expect_set;    // status bits expected afterwards
	} cases[] = {
		{ O_NONBLOCK | O_APPEND, 0, O_NONBLOCK | O_APPEND },
		// The access mode and O_SYNC stay as they were.
		{ O_RDWR | O_SYNC, 0, 0 },
		// ramfs offers no direct I/O.
		{ O_DIRECT, -EINVAL, 0 },
		// No fasync method: the flag is set silently.
		{ FASYNC, 0, FASYNC },
		{ 0, 0, 0 },
	};
	for (auto& c : cases) {
		KT_EXPECT_EQ(t, sys_fcntl(fd, F_SETFL, c.arg), c.result);
		unsigned now = static_cast<unsigned>(sys_fcntl(fd, F_GETFL, 0));
		KT_EXPECT_EQ(t, now & O_ACCMODE, O_WRONLY);
		KT_EXPECT_EQ(t, now & (SETFL_MASK | O_SYNC), c.expect_set);
	}
	// An append-only inode keeps O_APPEND.
	KT_ASSERT_EQ(t, sys_fcntl(fd, F_SETFL, O_APPEND), 0);
	file* f = fget(fd);
	f->f_path.dentry->d_inode->i_flags |= INODE_APPEND;
	KT_EXPECT_EQ(t, sys_fcntl(fd, F_SETFL, 0), -EPERM);
	KT_EXPECT_EQ(t, sys_fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK), 0);
	f->f_path.dentry->d_inode->i_flags &= ~INODE_APPEND;
	// O_NOATIME only for the owner.
	f->f_path.dentry->d_inode->i_uid = 4242;
	vfs_set_identity(1000, 1000);
	cred* n = prepare_creds();
	n->effective = cap_empty_set();
	(void)commit_creds(n);
	KT_EXPECT_EQ(t, sys_fcntl(fd, F_SETFL, O_NOATIME), -EPERM);
	vfs_set_identity(4242, 1000);
	KT_EXPECT_EQ(t, sys_fcntl(fd, F_SETFL, O_NOATIME), 0);
	n = prepare_creds();
	n->effective = n->permitted;
	(void)commit_creds(n);
	fput(f);
	(void)sys_close(fd);
}

// fasync on a pipe: F_SETFL's FASYNC reaches the method and its list.
void fcntl_fasync_reaches_pipe_lists(ktest_ctx* t)
{
	int fd[2];
	KT_ASSERT_EQ(t, pipe_create_fds(fd, 0), 0);
	file* f = fget(fd[0]);
	pipe_info* pipe = f->f_path.dentry->d_inode->i_pipe;
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETFL, FASYNC), 0);
	KT_ASSERT(t, pipe->fasync_readers != nullptr);
	KT_EXPECT(t, pipe->fasync_readers->fa_file == f);
	KT_EXPECT_EQ(t, pipe->fasync_readers->fa_fd, fd[0]);
	KT_EXPECT(t, pipe->fasync_writers == nullptr);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETFL, 0), 0);
	KT_EXPECT(t, pipe->fasync_readers == nullptr);
	// Closing with FASYNC still set leaves no entry behind.
	KT_EXPECT_EQ(t, sys_fcntl(fd[1], F_SETFL, FASYNC), 0);
	KT_EXPECT(t, pipe->fasync_writers != nullptr);
	fput(f);
	(void)sys_close(fd[1]);
	KT_EXPECT(t, pipe->fasync_writers == nullptr);
	(void)sys_close(fd[0]);
}

void fasync_helper_results(ktest_ctx* t)
{
	file a = {}, b = {};
	fasync_struct* head = nullptr;
	struct {
		file* f;
		int fd, on, result, length;
	} steps[] = {
		{ &a, 3, 0, 0, 0 },     // removing what is not there
		{ &a, 3, 1, 1, 1 },     // added
		{ &a, 4, 1, 0, 1 },     // updated in place
		{ &b, 5, 1, 1, 2 },
		{ &a, 4, 0, 1, 1 },     // removed
		{ &b, 5, 0, 1, 0 },
	};
	for (auto& s : steps) {
		KT_EXPECT_EQ(t, fasync_helper(s.fd, s.f, s.on, &head), s.result);
		int n = 0;
		for (fasync_struct* p = head; p; p = p->fa_next) {
			n++;
			KT_EXPECT_EQ(t, p->fa_magic, FASYNC_MAGIC);
		}
		KT_EXPECT_EQ(t, n, s.length);
	}
	(void)fasync_helper(4, &a, 1, &head);
	KT_EXPECT_EQ(t, head->fa_fd, 4);
	(void)fasync_helper(4, &a, 0, &head);
	// The band by reason.
	struct { int reason; long band; } bands[] = {
		{ POLL_IN, 0x41 }, { POLL_OUT, 0x304 }, { POLL_MSG, 0x441 }, { POLL_ERR, 0x8 },
		{ POLL_PRI, 0x82 }, { POLL_HUP, 0x18 }, { POLL_IN - 1, -1 }, { POLL_HUP + 1, -1 }, { 1, -1 },
	};
	for (auto& b : bands)
		KT_EXPECT_EQ(t, sigio_band(b.reason), b.band);
}

void fcntl_owner_and_signal(ktest_ctx* t)
{
	int fd[2];
	KT_ASSERT_EQ(t, pipe_create_fds(fd, 0), 0);
	int me = pid_vnr(task_pid(current));
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETOWN, 0), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETOWN, me), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETOWN, 0), me);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETOWN, static_cast<unsigned long>(-me)), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETOWN, 0), -me);
	file* f = fget(fd[0]);
	KT_EXPECT_EQ(t, f->f_owner.pid_type, PIDTYPE_PGID);
	KT_EXPECT_EQ(t, f->f_owner.uid, current_uid());
	// An unknown number gives no owner.
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETOWN, 31999), 0);
	KT_EXPECT(t, f->f_owner.pid == nullptr);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETOWN, me), 0);
	int count = atomic_read(&task_pid(current)->count);
	fput(f);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETSIG, 65), -EINVAL);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETSIG, 64), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETSIG, 0), 64);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETSIG, 0), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETSIG, 0), 0);
	// The owner's pid reference goes with the file.
	(void)sys_close(fd[0]);
	KT_EXPECT_EQ(t, atomic_read(&task_pid(current)->count), count - 1);
	(void)sys_close(fd[1]);
}

// stress-ng's fcntl stressor sets the owner 0x80000000: negating the most
// negative number overflowed (UBSan in the debug build).  It is a group
// number no pid has: no owner.
void f_setown_of_the_most_negative_number_overflowed(ktest_ctx* t)
{
	int fd[2];
	KT_ASSERT_EQ(t, pipe_create_fds(fd, 0), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETOWN, pid_vnr(task_pid(current))), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETOWN, 0x80000000ul), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETOWN, 0), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETOWN, 0x80000001ul), 0);
	KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETOWN, 0), 0);
	(void)sys_close(fd[0]);
	(void)sys_close(fd[1]);
}

void dup_family_edge_cases(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	private_files table;
	KT_ASSERT(t, table.ok);
	int a = open_file("/a"), b = open_file("/b");
	KT_ASSERT(t, a >= 0 && b >= 0);
	file* fa = fget(a);
	file* fb = fget(b);
	int refs_a = file_count(fa), refs_b = file_count(fb);
	KT_EXPECT_EQ(t, sys_dup2(a, a), a);
	KT_EXPECT_EQ(t, file_count(fa), refs_a);
	KT_EXPECT_EQ(t, sys_dup2(900, 900), -EBADF);
	KT_EXPECT_EQ(t, sys_dup3(a, a, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_dup3(a, b, 1), -EINVAL);
	KT_EXPECT_EQ(t, sys_dup2(900, b), -EBADF);
	KT_EXPECT_EQ(t, sys_dup2(a, 1u << 20), -EBADF);
	// Onto an open descriptor: the file it held loses that reference.
	KT_EXPECT_EQ(t, sys_dup3(a, b, O_CLOEXEC), b);
	KT_EXPECT_EQ(t, file_count(fa), refs_a + 1);
	KT_EXPECT_EQ(t, file_count(fb), refs_b - 1);
	KT_EXPECT_EQ(t, sys_fcntl(b, F_GETFD, 0), FD_CLOEXEC);
	// Onto a descriptor far beyond the table: it grows.
	KT_EXPECT_EQ(t, sys_dup2(a, 300), 300);
	KT_EXPECT(t, files_table_size() > 300);
	KT_EXPECT_EQ(t, sys_fcntl(300, F_GETFD, 0), 0);
	(void)sys_close(300);
	// Onto a slot an open has reserved but not filled.
	int reserved = alloc_fd(0, 0);
	KT_ASSERT(t, reserved >= 0);
	KT_EXPECT_EQ(t, sys_dup2(a, reserved), -EBUSY);
	put_unused_fd(reserved);
	long d = sys_dup(a);
	KT_EXPECT(t, d >= 0);
	KT_EXPECT_EQ(t, sys_dup(900), -EBADF);
	(void)sys_close(static_cast<unsigned>(d));
	fput(fa);
	fput(fb);
	(void)sys_close(a);
	(void)sys_close(b);
}

// dup3 grew the descriptor table for newfd before it looked at oldfd: a
// bad oldfd failed with EBADF and left the table grown.
void test_dup3_with_a_bad_oldfd_grew_the_table(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	private_files table;
	KT_ASSERT(t, table.ok);
	int closed = open_file("/closed");
	KT_ASSERT(t, closed >= 0);
	(void)sys_close(static_cast<unsigned>(closed));
	const struct {
		unsigned oldfd, newfd;
	} cases[] = { { 900, 600 }, { static_cast<unsigned>(closed), 700 }, { 0xffffffffu, 1000 } };
	for (const auto& c : cases) {
		int before = files_table_size();
		KT_EXPECT(t, static_cast<unsigned>(before) <= c.newfd);
		KT_EXPECT_EQ(t, sys_dup3(c.oldfd, c.newfd, 0), -EBADF);
		KT_EXPECT_EQ(t, sys_dup3(c.oldfd, c.newfd, O_CLOEXEC), -EBADF);
		KT_EXPECT_EQ(t, sys_dup2(c.oldfd, c.newfd), -EBADF);
		KT_EXPECT_EQ(t, files_table_size(), before);
	}
}

} // namespace

KTEST_SUITE(fcntl,
	KTEST_CASE(fcntl_dupfd_and_descriptor_flags),
	KTEST_CASE(fcntl_setfl_changes_only_status_flags),
	KTEST_CASE(fcntl_fasync_reaches_pipe_lists),
	KTEST_CASE(fasync_helper_results),
	KTEST_CASE(fcntl_owner_and_signal),
	KTEST_CASE(f_setown_of_the_most_negative_number_overflowed),
	KTEST_CASE(dup_family_edge_cases),
	KTEST_CASE(test_dup3_with_a_bad_oldfd_grew_the_table));
