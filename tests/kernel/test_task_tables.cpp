// Per-task descriptor tables and filesystem records: the fork copy and
// sharing with their reference counts, exit, unshare and the close-on-exec
// flush.  A zeroed task record stands in for the child of a fork.
#include <zuvex/bitops.h>
#include <zuvex/completion.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "ktest_threads.h"
#include "private_root.h"

namespace {

struct child_record {
	task_struct* p = kzalloc_obj<task_struct>(GFP_KERNEL);
	~child_record() { kfree(p); }
};

// A private descriptor table for the scope of a test, so that growth and
// closes stay out of the table other suites use.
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

int open_file(const char* name, int flags = 0)
{
	return static_cast<int>(sys_open(ktest_kbuf(name), O_RDWR | O_CREAT | flags, 0644));
}

// Without CLONE_FILES the child gets its own table holding one more
// reference to every open file; with it, one more user of the same table.
void test_files_copy_and_share(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = open_file("/a");
	KT_ASSERT(t, fd >= 0);
	file* f = fget(fd);
	KT_ASSERT(t, f);
	int refs = file_count(f);
	files_table* mine = current_files();
	int users = unguarded_read(mine->users);
	child_record c;
	KT_ASSERT(t, c.p);

	struct { unsigned long flags; bool shared; } cases[] = { { 0, false }, { CLONE_FILES, true } };
	for (auto& k : cases) {
		KT_ASSERT_EQ(t, copy_files(k.flags, c.p), 0);
		KT_ASSERT(t, c.p->files);
		KT_EXPECT_EQ(t, c.p->files == mine, k.shared);
		KT_EXPECT_EQ(t, unguarded_read(mine->users), users + (k.shared ? 1 : 0));
		KT_EXPECT_EQ(t, file_count(f), refs + (k.shared ? 0 : 1));
		KT_EXPECT(t, c.p->files->fd[fd] == f);
		KT_EXPECT(t, test_bit(fd, c.p->files->open_fds));
		exit_files(c.p);
		KT_EXPECT(t, c.p->files == nullptr);
		KT_EXPECT_EQ(t, unguarded_read(mine->users), users);
		KT_EXPECT_EQ(t, file_count(f), refs);
	}
	fput(f);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
}

// A descriptor reserved but not installed is free in the copy; a grown
// table is copied at the size its highest open descriptor needs.
void test_files_copy_of_reserved_and_grown(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	private_files own;
	KT_ASSERT(t, own.ok);
	int reserved = get_unused_fd();
	KT_ASSERT(t, reserved >= 0);
	int fd = open_file("/a");
	KT_ASSERT(t, fd >= 0);
	file* f = fget(fd);
	KT_ASSERT(t, f);
	int high = alloc_fd(300, O_CLOEXEC);
	KT_ASSERT_EQ(t, high, 300);
	fd_install(high, f);     // the reference fget took

	int err = 0;
	files_table* copy = files_table_dup(current_files(), &err);
	KT_ASSERT(t, copy);
	KT_EXPECT_EQ(t, unguarded_read(copy->users), 1);
	KT_EXPECT_EQ(t, copy->max_fds, 512);
	KT_EXPECT(t, !test_bit(reserved, copy->open_fds));
	KT_EXPECT(t, copy->fd[high] == f && test_bit(high, copy->close_on_exec));
	KT_EXPECT(t, copy->fd[fd] == f && !test_bit(fd, copy->close_on_exec));
	KT_EXPECT_EQ(t, file_count(f), 4);
	files_table_put(copy);
	KT_EXPECT_EQ(t, file_count(f), 2);

	put_unused_fd(reserved);
	KT_EXPECT_EQ(t, sys_close(reserved), -EBADF);
	KT_EXPECT_EQ(t, sys_close(high), 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_close(fd), -EBADF);
}

// For its scope the running task has a table nobody else holds: a thread
// of an earlier suite may still share the boot task's table on its way
// out, which made "nobody shares it" untrue.
class own_files_table {
public:
	explicit own_files_table(ktest_ctx* t) { KT_EXPECT_EQ(t, files_unshare_for_task(&outer_), 0); }
	~own_files_table()
	{
		if (outer_)
			task_files_replace(outer_);
	}
	own_files_table(const own_files_table&) = delete;
	own_files_table& operator=(const own_files_table&) = delete;

private:
	files_table* outer_ = nullptr;
};

// exec's flush closes exactly the close-on-exec descriptors of a private
// table; the shared one it was unshared from keeps them all.
void test_close_on_exec_after_unshare(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	// As an exiting thread of an earlier suite would: hold the boot task's table.
	files_table* lingering = task_files_get(current);
	own_files_table own(t);
	files_table_put(lingering);
	KT_ASSERT(t, unguarded_read(current_files()->users) == 1);
	int keep = open_file("/keep");
	int drop1 = open_file("/drop1", O_CLOEXEC);
	int drop2 = open_file("/drop2", O_CLOEXEC);
	KT_ASSERT(t, keep >= 0 && drop1 >= 0 && drop2 >= 0);
	files_table* shared = task_files_get(current);     // a sharer
	KT_ASSERT(t, shared == current_files());
	files_table* displaced = nullptr;
	KT_ASSERT_EQ(t, files_unshare_for_task(&displaced), 0);
	KT_ASSERT(t, displaced == shared);
	KT_ASSERT(t, current_files() != shared);

	files_close_on_exec();
	file* f = fget(keep);
	KT_EXPECT(t, f != nullptr);
	if (f)
		fput(f);
	KT_EXPECT(t, fget(drop1) == nullptr);
	KT_EXPECT(t, fget(drop2) == nullptr);
	KT_EXPECT(t, shared->fd[drop1] && shared->fd[drop2]);
	// The freed numbers are handed out again, lowest first.
	int again = open_file("/x");
	KT_EXPECT_EQ(t, again, (drop1 < drop2 ? drop1 : drop2));

	task_files_replace(displaced);     // back to the shared table; the copy dies
	KT_EXPECT(t, current_files() == shared);
	files_table_put(shared);
	// An unshare of a table nobody shares changes nothing.
	KT_EXPECT_EQ(t, files_unshare_for_task(&displaced), 0);
	KT_EXPECT(t, displaced == nullptr && current_files() == shared);
	int fds[] = { keep, drop1, drop2 };     // "again" died with the copy
	for (int fd : fds)
		KT_EXPECT_EQ(t, sys_close(fd), 0);
}

// The filesystem record: a copy holds its own path references and mask,
// sharing counts users and is refused while an exec owns the record.
void test_fs_copy_share_and_exec(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	fs_struct* mine = current_fs();
	int root_refs = unguarded_read(mine->root.dentry->d_count);
	int users = unguarded_read(mine->users);
	mine->umask = 027;
	child_record c;
	KT_ASSERT(t, c.p);

	KT_ASSERT_EQ(t, copy_fs(0, c.p), 0);
	fs_struct* copy = c.p->fs;
	KT_ASSERT(t, copy && copy != mine);
	KT_EXPECT_EQ(t, unguarded_read(copy->users), 1);
	KT_EXPECT_EQ(t, copy->umask, 027u);
	// root and pwd are the same dentry here: one reference each.
	KT_EXPECT_EQ(t, unguarded_read(mine->root.dentry->d_count), root_refs + 2);
	path d;
	KT_ASSERT_EQ(t, kern_path("/d", LOOKUP_FOLLOW, &d), 0);
	fs_set_pwd(copy, &d);
	KT_EXPECT(t, mine->pwd.dentry != d.dentry);
	KT_EXPECT(t, copy->pwd.dentry == d.dentry);
	exit_fs(c.p);
	KT_EXPECT(t, c.p->fs == nullptr);
	KT_EXPECT_EQ(t, unguarded_read(mine->root.dentry->d_count), root_refs);

	KT_ASSERT_EQ(t, copy_fs(CLONE_FS, c.p), 0);
	KT_EXPECT(t, c.p->fs == mine);
	KT_EXPECT_EQ(t, unguarded_read(mine->users), users + 1);
	exit_fs(c.p);
	KT_EXPECT_EQ(t, unguarded_read(mine->users), users);
	KT_EXPECT_EQ(t, unguarded_read(mine->root.dentry->d_count), root_refs);

	mine->in_exec = 1;
	KT_EXPECT_EQ(t, copy_fs(CLONE_FS, c.p), -EAGAIN);
	KT_EXPECT(t, c.p->fs == nullptr);
	KT_EXPECT_EQ(t, unguarded_read(mine->users), users);
	KT_ASSERT_EQ(t, copy_fs(0, c.p), 0);     // a private copy is still fine
	exit_fs(c.p);
	mine->in_exec = 0;
	path_put(&d);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
}

// Replacing a root moves every record that used it, and only those.
void test_roots_replace_all(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/n"), 0755), 0);
	fs_struct* mine = current_fs();
	path old_root = mine->root, n;
	path_get(&old_root);
	KT_ASSERT_EQ(t, kern_path("/n", LOOKUP_FOLLOW, &n), 0);
	int replaced = fs_roots_replace_all(&old_root, &n);
	KT_EXPECT(t, replaced >= 2);     // this task's root and pwd at least
	KT_EXPECT(t, mine->root.dentry == n.dentry && mine->pwd.dentry == n.dentry);
	KT_EXPECT_EQ(t, fs_roots_replace_all(&old_root, &n), 0);
	KT_EXPECT_EQ(t, fs_roots_replace_all(&n, &old_root), replaced);
	KT_EXPECT(t, mine->root.dentry == old_root.dentry);
	path_put(&n);
	path_put(&old_root);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/n")), 0);
}

// The soft RLIMIT_NOFILE bounds the descriptors; raising it lets more
// be reserved.
void test_nofile_limit(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	private_files own;
	KT_ASSERT(t, own.ok);
	rlimit* lim = &current->signal->rlim[RLIMIT_NOFILE];
	rlimit saved = *lim;
	lim->rlim_cur = 64;
	int fd = open_file("/n");
	KT_ASSERT(t, fd >= 0);
	int last = fd, n = 0;
	while (last >= 0 && n < 100) {
		last = static_cast<int>(sys_dup(static_cast<unsigned>(fd)));
		n++;
	}
	KT_EXPECT_EQ(t, last, -EMFILE);
	KT_EXPECT_EQ(t, alloc_fd(63, 0), -EMFILE);
	lim->rlim_cur = 300;
	int high = alloc_fd(64, 0);
	KT_EXPECT_EQ(t, high, 64);
	if (high >= 0)
		put_unused_fd(static_cast<unsigned>(high));
	*lim = saved;
}

// A new task's stack pages must not keep what they last held: code the
// firmware ran there left an emulator's code mark on the deep end a stack
// never writes, and the task whose stack it was ran hundreds of times slower
// (a walk of /proc and /sys never finished). Poisoned pages are freed just
// before the fork so that the stack is likely to be made of them. The stack
// a dead task left for the next one is taken first by a thread that never
// runs, so that the fork gets fresh pages.
constexpr u8 OLD_STACK_BYTE = 0x5a;

struct deep_stack_report {
	completion looked;
	int found;
};

int wait_for_stop(void*)
{
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

int report_deep_stack(void* arg)
{
	auto* r = static_cast<deep_stack_report*>(arg);
	const auto* bottom = reinterpret_cast<const u8*>(current_thread_info());
	// The deep end: past the thread record, far below what the start-up of
	// a kernel thread uses.
	r->found = 0;
	for (unsigned long i = sizeof(thread_info_block); i < THREAD_SIZE / 4 && !r->found; i++)
		if (bottom[i] != 0)
			r->found = bottom[i] == OLD_STACK_BYTE ? 1 : 2;
	complete(&r->looked);
	return wait_for_stop(nullptr);
}

void test_new_stack_kept_the_old_contents_of_its_pages(ktest_ctx* t)
{
	for (int round = 0; round < 4; round++) {
		task_struct* spare_taker = kthread_create(wait_for_stop, nullptr, "ktest_spare%d", round);
		KT_ASSERT(t, !IS_ERR(spare_taker));
		auto* old = get_free_pages_as<u8>(GFP_KERNEL, 1);
		KT_ASSERT(t, old);
		memset(old, OLD_STACK_BYTE, THREAD_SIZE);
		free_pages(reinterpret_cast<unsigned long>(old), 1);
		deep_stack_report r;
		init_completion(&r.looked);
		r.found = -1;
		task_struct* k = kthread_run(report_deep_stack, &r, "ktest_stack%d", round);
		KT_ASSERT(t, !IS_ERR(k));
		wait_for_completion(&r.looked);
		KT_EXPECT_EQ(t, r.found, 0);
		KT_EXPECT_EQ(t, kthread_stop(k), 0);
		KT_EXPECT_EQ(t, kthread_stop(spare_taker), -EINTR);
	}
}

// A stack goes to another task only once the record of the task it was
// made for is released: a dead task that is still held (by a waiter, a
// /proc reader, the scheduler's last switch) may still be looked at, its
// thread_info_block included, so handing its stack out at exit would let
// the new task's frames overwrite it.
struct own_stack_report {
	completion looked;
	bool ok;
};

int report_own_stack(void* arg)
{
	auto* r = static_cast<own_stack_report*>(arg);
	thread_info_block* ti = current_thread_info();
	r->ok = ti == current->stack && ti->task == current && preempt_count() == 0 &&
		!test_ti_thread_flag(ti, TIF_SIGPENDING);
	complete(&r->looked);
	return wait_for_stop(nullptr);
}

task_struct* run_own_stack_report(own_stack_report* r, const char* name, int round)
{
	init_completion(&r->looked);
	r->ok = false;
	task_struct* k = kthread_run(report_own_stack, r, "%s%d", name, round);
	if (!IS_ERR(k))
		wait_for_completion(&r->looked);
	return k;
}

void test_stack_given_again_while_its_task_was_held(ktest_ctx* t)
{
	for (int round = 0; round < 3; round++) {
		own_stack_report ra, rb, rc;
		task_struct* a = run_own_stack_report(&ra, "ktest_held", round);
		KT_ASSERT(t, !IS_ERR(a));
		get_task_struct(a);
		KT_EXPECT(t, ra.ok);
		KT_EXPECT_EQ(t, kthread_stop(a), 0);
		// Dead and reaped: this test holds the last reference.
		KT_EXPECT(t, ktest_wait_until([&] { return a->exit_state && atomic_read(&a->usage) == 1; }));
		thread_info_block* held_stack = a->stack;
		task_struct* b = run_own_stack_report(&rb, "ktest_next", round);
		if (!IS_ERR(b)) {
			KT_EXPECT(t, rb.ok);
			KT_EXPECT(t, b->stack != held_stack);
		}
		KT_EXPECT(t, held_stack->task == a);
		// Released: its stack may serve the next task.
		put_task_struct(a);
		task_struct* c = run_own_stack_report(&rc, "ktest_after", round);
		if (!IS_ERR(c)) {
			KT_EXPECT(t, rc.ok);
			KT_EXPECT_EQ(t, kthread_stop(c), 0);
		}
		if (!IS_ERR(b))
			KT_EXPECT_EQ(t, kthread_stop(b), 0);
		KT_EXPECT(t, !IS_ERR(b) && !IS_ERR(c));
	}
}

} // namespace

KTEST_SUITE(task_tables,
	KTEST_CASE(test_files_copy_and_share),
	KTEST_CASE(test_files_copy_of_reserved_and_grown),
	KTEST_CASE(test_close_on_exec_after_unshare),
	KTEST_CASE(test_fs_copy_share_and_exec),
	KTEST_CASE(test_roots_replace_all),
	KTEST_CASE(test_nofile_limit),
	KTEST_CASE(test_new_stack_kept_the_old_contents_of_its_pages),
	KTEST_CASE(test_stack_given_again_while_its_task_was_held));
