// File locks through the kernel interfaces that user space cannot reach
// with its own flags: unlocking nothing with FL_EXISTS, and the length of
// the deadlock search along a chain of owners waiting for each other.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/locks.h>
#include <zuvex/syscalls.h>
#include "private_root.h"

namespace {

void posix_request(file_lock* fl, file* f, void* owner, u8 type, u8 flags, loff_t start, loff_t end)
{
	fl->lock_owner = owner;
	fl->lock_pid = static_cast<u32>(current->tgid);
	fl->lock_file = f;
	fl->lock_flags = flags;
	fl->lock_type = type;
	fl->lock_start = start;
	fl->lock_end = end;
}

void unlock_of_nothing_is_an_error_only_with_fl_exists(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/a"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	file_ref f = fget_ref(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	void* owner = current_files();
	file_lock fl;
	const struct {
		u8 type, flags;
		int result;
	} cases[] = {
		{ F_UNLCK, FL_POSIX | FL_EXISTS, -ENOENT },
		{ F_UNLCK, FL_POSIX, 0 },
		{ F_WRLCK, FL_POSIX, 0 },
		{ F_UNLCK, FL_POSIX | FL_EXISTS, 0 },   // removes the lock
		{ F_UNLCK, FL_POSIX | FL_EXISTS, -ENOENT },
	};
	for (const auto& c : cases) {
		locks_init_lock(&fl);
		posix_request(&fl, f.get(), owner, c.type, c.flags, 0, 9);
		KT_EXPECT_EQ(t, posix_lock_file(f.get(), &fl, nullptr), c.result);
	}
	// The same for flock locks of the open file.
	const struct {
		u8 type, flags;
		int result;
	} flocks[] = {
		{ F_UNLCK, FL_FLOCK | FL_EXISTS, -ENOENT },
		{ F_RDLCK, FL_FLOCK, 0 },
		{ F_UNLCK, FL_FLOCK | FL_EXISTS, 0 },
		{ F_UNLCK, FL_FLOCK, 0 },
	};
	for (const auto& c : flocks) {
		locks_init_lock(&fl);
		posix_request(&fl, f.get(), f.get(), c.type, c.flags, 0, OFFSET_MAX);
		KT_EXPECT_EQ(t, flock_lock_file_wait(f.get(), &fl), c.result);
	}
	KT_EXPECT(t, !f->f_path.dentry->d_inode->i_flock);
	f.reset();
	(void)sys_close(static_cast<unsigned>(fd));
}

// Owner i holds byte i and, for i < 12, waits for byte i + 1.  A request
// of owner 11 for byte 0 closes a cycle found in 11 hops; owner 12's needs
// a twelfth, which the search does not take.
void deadlock_search_stops_after_eleven_hops(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/a"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	file_ref f = fget_ref(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	constexpr int OWNERS = 13;
	static char owners[OWNERS];
	file_lock fl;
	for (int i = 0; i < OWNERS; i++) {
		locks_init_lock(&fl);
		posix_request(&fl, f.get(), &owners[i], F_WRLCK, FL_POSIX, i, i);
		KT_EXPECT_EQ(t, posix_lock_file(f.get(), &fl, nullptr), 0);
	}
	file_lock* waiting[OWNERS] = {};
	for (int i = 0; i < OWNERS - 1; i++) {
		waiting[i] = locks_alloc_lock();
		KT_ASSERT(t, waiting[i]);
		posix_request(waiting[i], f.get(), &owners[i], F_WRLCK, FL_POSIX | FL_SLEEP, i + 1, i + 1);
		KT_EXPECT_EQ(t, posix_lock_file(f.get(), waiting[i], nullptr), FILE_LOCK_DEFERRED);
	}
	file_lock conflict;
	locks_init_lock(&conflict);
	locks_init_lock(&fl);
	posix_request(&fl, f.get(), &owners[11], F_WRLCK, FL_POSIX | FL_SLEEP, 0, 0);
	KT_EXPECT_EQ(t, posix_lock_file(f.get(), &fl, &conflict), -EDEADLK);
	// The conflict is reported as the holder of byte 0.
	KT_EXPECT(t, conflict.lock_owner == &owners[0] && conflict.lock_start == 0 && conflict.lock_end == 0);
	KT_EXPECT(t, !fl.next_on_inode);
	locks_init_lock(&fl);
	posix_request(&fl, f.get(), &owners[12], F_WRLCK, FL_POSIX | FL_SLEEP, 0, 0);
	KT_EXPECT_EQ(t, posix_lock_file(f.get(), &fl, nullptr), FILE_LOCK_DEFERRED);
	KT_EXPECT_EQ(t, posix_unblock_lock(f.get(), &fl), 0);
	KT_EXPECT_EQ(t, posix_unblock_lock(f.get(), &fl), -ENOENT);
	for (int i = 0; i < OWNERS - 1; i++) {
		KT_EXPECT_EQ(t, posix_unblock_lock(f.get(), waiting[i]), 0);
		locks_free_lock(waiting[i]);
	}
	for (int i = 0; i < OWNERS; i++) {
		locks_init_lock(&fl);
		posix_request(&fl, f.get(), &owners[i], F_UNLCK, FL_POSIX, 0, OFFSET_MAX);
		KT_EXPECT_EQ(t, posix_lock_file(f.get(), &fl, nullptr), 0);
	}
	KT_EXPECT(t, !f->f_path.dentry->d_inode->i_flock);
	f.reset();
	(void)sys_close(static_cast<unsigned>(fd));
}

} // namespace

KTEST_SUITE(file_locks,
	KTEST_CASE(unlock_of_nothing_is_an_error_only_with_fl_exists),
	KTEST_CASE(deadlock_search_stops_after_eleven_hops));
