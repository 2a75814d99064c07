// Owning references: each handle holds one count from its lookup to its
// end, whatever way its scope is left, and hands it on only by a move.
#include <zuvex/cred.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/pid.h>
#include <zuvex/syscalls.h>
#include "ktest_threads.h"
#include "private_root.h"

namespace {

void test_file_ref_holds_its_file_until_it_goes(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = static_cast<int>(sys_open(ktest_kbuf("/held"), O_RDWR | O_CREAT, 0644));
	KT_ASSERT(t, fd >= 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	int base = file_count(f);
	{
		file_ref a = fget_ref(static_cast<unsigned>(fd));
		KT_EXPECT(t, a.get() == f);
		KT_EXPECT_EQ(t, file_count(f), base + 1);
		file_ref b = static_cast<file_ref&&>(a);
		KT_EXPECT(t, !a && b.get() == f);
		KT_EXPECT_EQ(t, file_count(f), base + 1);
		file_ref c = fget_ref(static_cast<unsigned>(fd));
		KT_EXPECT_EQ(t, file_count(f), base + 2);
		c = static_cast<file_ref&&>(b);   // c's own count goes, b's moves in
		KT_EXPECT_EQ(t, file_count(f), base + 1);
		c.reset();
		KT_EXPECT_EQ(t, file_count(f), base);
	}
	KT_EXPECT_EQ(t, file_count(f), base);
	KT_EXPECT(t, !fget_ref(900));
	fput(f);
	(void)sys_close(static_cast<unsigned>(fd));
}

void test_task_pid_and_cred_refs_count_once(ktest_ctx* t)
{
	int me = current->pid_nr;
	int tasks = atomic_read(&current->usage);
	int pids = atomic_read(&task_pid(current)->count);
	int creds = atomic_read(&current->real_cred->usage);
	{
		task_ref a = find_get_task_by_vpid(me);
		KT_EXPECT(t, a.get() == current);
		task_ref b = task_ref_get(current);
		KT_EXPECT_EQ(t, atomic_read(&current->usage), tasks + 2);
		pid_ref p = find_get_pid_ref(me);
		KT_EXPECT(t, p.get() == task_pid(current));
		KT_EXPECT_EQ(t, atomic_read(&task_pid(current)->count), pids + 1);
		cred_ref c = task_real_cred_ref(current);
		KT_EXPECT_EQ(t, atomic_read(&current->real_cred->usage), creds + 1);
		task_struct* raw = b.release();
		KT_EXPECT(t, !b && raw == current);
		put_task_struct(raw);
		KT_EXPECT_EQ(t, atomic_read(&current->usage), tasks + 1);
	}
	KT_EXPECT_EQ(t, atomic_read(&current->usage), tasks);
	KT_EXPECT_EQ(t, atomic_read(&task_pid(current)->count), pids);
	KT_EXPECT_EQ(t, atomic_read(&current->real_cred->usage), creds);
	KT_EXPECT(t, !find_get_task_by_vpid(0x3fffffff));
	KT_EXPECT(t, !find_get_pid_ref(0x3fffffff));
}

void quick_exit(void*) {}

// A task found by number stays a valid record while it is held, even
// once it has exited and been reaped (an unheld lookup read freed memory).
void test_a_task_found_by_pid_was_freed_while_in_use(ktest_ctx* t)
{
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, quick_exit, nullptr, "ktest-ref"));
	task_ref held = find_get_task_by_vpid(th.pid);
	KT_ASSERT(t, held.get() == th.task);
	ktest_thread_start(&th);
	ktest_thread_join(&th);
	KT_EXPECT(t, ktest_wait_until([&] { return !find_get_task_by_vpid(th.pid); }));
	KT_EXPECT(t, held->exit_state != 0);
	// The reaper lets its counts go in its own time; ours is the last.
	KT_EXPECT(t, ktest_wait_until([&] { return atomic_read(&held->usage) == 1; }));
}

} // namespace

KTEST_SUITE(owned_ref,
	KTEST_CASE(test_file_ref_holds_its_file_until_it_goes),
	KTEST_CASE(test_task_pid_and_cred_refs_count_once),
	KTEST_CASE(test_a_task_found_by_pid_was_freed_while_in_use));
