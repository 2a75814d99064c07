// Control groups through their filesystem: mount options, group creation
// and removal, control files, moving tasks, and the "cpu" and "cpuacct"
// controllers (shares measured by run time, usage against the members'
// run time).
#include <zuvex/cgroup.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/mount.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/workqueue.h>
#include "ktest_threads.h"
#include "private_ns.h"
#include "../../kernel/sched_internal.h"
#include "ktest_util.h"

namespace {

u64 read_number(const char* path)
{
	char buf[64];
	if (ktest_util::read_file_text(path, buf, sizeof(buf)) <= 0)
		return ~0ull;
	return simple_strtoull(buf, nullptr, 10);
}

volatile bool spin_stop;
completion spin_release;

// A private root with /cg mounted with the given options.
struct cg_mount {
	ktest_ctx* t;
	long err;
	// Mounts only when go is set (a fixture whose namespace failed).
	cg_mount(ktest_ctx* tc, const char* opts, const char* dir = "/cg", bool go = true) : t(tc), err(-ENOENT), dir_(dir)
	{
		if (!go)
			return;
		(void)sys_mkdir(ktest_kbuf(dir), 0755);
		err = sys_mount(ktest_kbuf("cgroup"), ktest_kbuf(dir), ktest_kbuf("cgroup"), 0, ktest_kbuf(opts));
	}
	~cg_mount()
	{
		if (!err)
			KT_EXPECT_EQ(t, sys_umount(ktest_kbuf(dir_)), 0);
		flush_scheduled_work();
	}
	const char* dir_;
};

// A private namespace with /cg mounted with the given options and the
// given groups made, in order (a parent before its children).
struct cg_fixture {
	private_ns root;
	cg_mount m;
	long made = 0;
	template <typename... Dirs>
	cg_fixture(ktest_ctx* t, const char* opts, Dirs... dirs) : root(t), m(t, opts, "/cg", root.ok())
	{
		if (!m.err)
			((made = made ? made : sys_mkdir(ktest_kbuf(dirs), 0755)), ...);
		if (m.err || made)
			printk(KERN_INFO "ktest: cgroup fixture %s: mount %ld, groups %ld\n", opts, m.err, made);
	}
	bool ok() const { return root.ok() && !m.err && !made; }
};

// Lets the threads waiting for spin_release go and waits for their ends.
template <unsigned N>
void release_and_join(ktest_thread (&th)[N])
{
	complete_all(&spin_release);
	for (auto& x : th)
		ktest_thread_join(&x);
}

// Options: the bound set or the refusal.
void mount_options_are_checked(ktest_ctx* t)
{
	private_ns root(t);
	KT_ASSERT(t, root.ok());
	struct {
		const char* opts;
		long err;
	} cases[] = {
		{ "cpu,cpuacct", 0 }, { "cpu,cpu", 0 }, { "cpuacct,noprefix", 0 }, { "bogus", -ENOENT },
		{ "cpu,", -EINVAL }, { ",cpu", -EINVAL }, { "noprefix", -EINVAL },
		{ "cpu,release_agent=/a,release_agent=/b", -EINVAL },
	};
	for (auto& c : cases) {
		cg_mount m(t, c.opts);
		KT_EXPECT_EQ(t, m.err, c.err);
		if (m.err)
			printk(KERN_INFO "ktest: cgroup options %s: %ld\n", c.opts, m.err);
	}
}

// A controller bound to one hierarchy cannot join another; the same set
// mounted again is the same hierarchy.
void bound_controller_is_busy_elsewhere(ktest_ctx* t)
{
	private_ns root(t);
	KT_ASSERT(t, root.ok());
	cg_mount a(t, "cpu,cpuacct", "/a");
	KT_ASSERT_EQ(t, a.err, 0);
	{
		cg_mount b(t, "cpu", "/b");
		KT_EXPECT_EQ(t, b.err, -EBUSY);
		cg_mount c(t, "cpuacct,cpu", "/c");
		KT_EXPECT_EQ(t, c.err, 0);
		KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/c/g"), 0755), 0);
		// The group is seen through both mounts.
		KT_EXPECT_EQ(t, read_number("/a/g/cpu.shares"), 1024u);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/a/g")), 0);
	}
}

// The files of a group, share changes and their limits, usage writes.
void group_files_and_share_writes(ktest_ctx* t)
{
	cg_fixture fx(t, "cpu,cpuacct", "/cg/a");
	KT_ASSERT(t, fx.ok());
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/cg/a"), 0755), -EEXIST);
	kstat st;
	static const char* const files[] = { "/cg/tasks", "/cg/notify_on_release", "/cg/release_agent", "/cg/cpu.shares",
		     "/cg/cpuacct.usage", "/cg/a/tasks", "/cg/a/notify_on_release", "/cg/a/cpu.shares",
		     "/cg/a/cpuacct.usage", "/cg/a/cpuacct.usage_percpu" };
	for (const char* f : files) {
		long r = vfs_stat(f, &st);
		KT_EXPECT_EQ(t, r, 0);
		if (!r)
			KT_EXPECT_EQ(t, st.mode, S_IFREG | 0644);
	}
	KT_EXPECT_EQ(t, vfs_stat("/cg/a/release_agent", &st), -ENOENT);
	KT_EXPECT_EQ(t, read_number("/cg/a/cpu.shares"), 1024u);

	struct {
		const char* text;
		long result;
		u64 shares;
	} writes[] = {
		{ "2048", 4, 2048 }, { "0", 1, 2 }, { "1", 1, 2 }, { "1000000", 7, 262144 }, { " 12 \n", 5, 12 },
		{ "0x100", 5, 256 }, { "12x", -EINVAL, 256 }, { "", -EINVAL, 256 },
		{ "1234567890123456789012345678901234567890123456789012345678901234", -E2BIG, 256 },
	};
	for (auto& w : writes) {
		KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/a/cpu.shares", w.text), w.result);
		KT_EXPECT_EQ(t, read_number("/cg/a/cpu.shares"), w.shares);
	}
	// The top group's shares are fixed.
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/cpu.shares", "2048"), -EINVAL);
	KT_EXPECT_EQ(t, read_number("/cg/cpu.shares"), 1024u);
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/a/cpuacct.usage", "5"), -EINVAL);
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/a/cpuacct.usage", "0"), 1);
	char buf[128];
	KT_EXPECT_EQ(t, ktest_util::read_file_text("/cg/a/cpuacct.usage_percpu", buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(t, buf, "0 \n");
	KT_EXPECT_EQ(t, ktest_util::read_file_text("/cg/a/notify_on_release", buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(t, buf, "0\n");

	// Groups nest; a parent with a child is busy; renames stay in place.
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/cg/a/b"), 0755), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a")), -EBUSY);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/cg/c"), 0755), 0);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/cg/a/b"), ktest_kbuf("/cg/c/b")), -EIO);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/cg/a/b"), ktest_kbuf("/cg/a/d")), 0);
	KT_EXPECT_EQ(t, sys_rename(ktest_kbuf("/cg/a/tasks"), ktest_kbuf("/cg/a/x")), -ENOTDIR);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a/d")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/c")), 0);
	// A control file kept open outlives its group and answers -ENODEV.
	long fd = sys_open(ktest_kbuf("/cg/a/cpu.shares"), O_RDWR, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a")), 0);
	KT_EXPECT_EQ(t, vfs_stat("/cg/a", &st), -ENOENT);
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf)), -ENODEV);
	KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("5"), 1), -ENODEV);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}

// The scheduler's share call: the root group is fixed, others are clamped
// to 2..262144 and their entity takes the shares as its weight.
void cpu_group_set_shares_limits(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, cpu_group_set_shares(&root_cpu_group, 2048), -EINVAL);
	KT_EXPECT_EQ(t, root_cpu_group.shares, 1024u);
	cpu_group* g = cpu_group_create(&root_cpu_group);
	KT_ASSERT(t, !IS_ERR(g));
	KT_EXPECT_EQ(t, g->entity[0]->load.weight, 1024u);
	KT_EXPECT(t, g->entity[0]->queue == &the_run_queue.fair && !g->entity[0]->parent);
	cpu_group* child = cpu_group_create(g);
	KT_ASSERT(t, !IS_ERR(child));
	KT_EXPECT(t, child->entity[0]->queue == g->queue[0] && child->entity[0]->parent == g->entity[0]);
	struct {
		unsigned long in, out;
	} cases[] = { { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3072, 3072 }, { 262144, 262144 }, { 1000000, 262144 } };
	for (auto& c : cases) {
		KT_EXPECT_EQ(t, cpu_group_set_shares(g, c.in), 0);
		KT_EXPECT_EQ(t, g->shares, c.out);
		KT_EXPECT_EQ(t, g->entity[0]->load.weight, c.out);
	}
	cpu_group_destroy(child);
	cpu_group_destroy(g);
}

void spin_then_wait(void*)
{
	while (!spin_stop)
		asm volatile("" ::: "memory");
	wait_for_completion(&spin_release);
}

void sleep_fn(void*) { wait_for_completion(&spin_release); }

void sleep_ticks(long ticks)
{
	while (ticks > 0)
		ticks = schedule_timeout_uninterruptible(ticks);
}

bool tasks_file_has(const char* path, int pid)
{
	char buf[512];
	if (ktest_util::read_file_text(path, buf, sizeof(buf)) < 0)
		return false;
	for (char* p = buf; *p;) {
		char* end;
		long v = simple_strtol(p, &end, 10);
		if (end == p)
			break;
		if (v == pid)
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

// Writes the task's pid to a "tasks" file: 0 when the whole number was
// taken, else the write's result.
long write_pid(const char* path, const task_struct* task)
{
	char num[16];
	snprintf(num, sizeof(num), "%d", task->pid_nr);
	long len = static_cast<long>(strlen(num));
	long r = ktest_util::write_file_text(path, num);
	return r == len ? 0 : r;
}

// Busy threads, the i-th moved to groups[i] before it starts, measured
// over 1000 ticks after 100 of warm-up: used[i] is the i-th's run time in
// those 1000 ticks, before[i] (when given) what it ran before its move.
// The threads are left waiting for spin_release.
template <unsigned N>
bool run_spinners(ktest_ctx* t, ktest_thread (&th)[N], const char* const (&groups)[N], const char* name, u64 (&used)[N],
	u64* before = nullptr)
{
	spin_stop = false;
	init_completion(&spin_release);
	for (unsigned i = 0; i < N; i++) {
		if (!ktest_thread_create(&th[i], spin_then_wait, nullptr, name)) {
			ktest_fail(t, __FILE__, __LINE__, "thread %u not created", i);
			return false;
		}
		if (before)
			before[i] = task_sum_exec(th[i].task);
		if (long r = write_pid(groups[i], th[i].task)) {
			ktest_fail(t, __FILE__, __LINE__, "thread %u not moved to %s: %ld", i, groups[i], r);
			return false;
		}
	}
	for (auto& x : th)
		ktest_thread_start(&x);
	sleep_ticks(100);
	u64 start[N];
	for (unsigned i = 0; i < N; i++)
		start[i] = task_sum_exec(th[i].task);
	sleep_ticks(1000);
	for (unsigned i = 0; i < N; i++)
		used[i] = task_sum_exec(th[i].task) - start[i];
	spin_stop = true;
	KT_EXPECT(t, ktest_wait_until([&] {
		for (auto& x : th)
			if (!ktest_task_sleeps(x.task))
				return false;
		return true;
	}));
	return true;
}

// Moving tasks through "tasks": membership, refusals, busy groups.
void tasks_move_and_refusals(ktest_ctx* t)
{
	cg_fixture fx(t, "cpu,cpuacct", "/cg/a");
	KT_ASSERT(t, fx.ok());
	init_completion(&spin_release);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, sleep_fn, nullptr, "ktest_cg"));
	char num[16];
	snprintf(num, sizeof(num), "%d", th.task->pid_nr);
	KT_EXPECT(t, tasks_file_has("/cg/tasks", th.task->pid_nr));
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/a/tasks", num), static_cast<long>(strlen(num)));
	KT_EXPECT(t, tasks_file_has("/cg/a/tasks", th.task->pid_nr));
	KT_EXPECT(t, !tasks_file_has("/cg/tasks", th.task->pid_nr));
	KT_EXPECT_EQ(t, cgroup_count_tasks(task_cgroup(th.task, cpu_cgroup_subsys_id)), 1);
	// Writing the same group again changes nothing.
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/a/tasks", num), static_cast<long>(strlen(num)));
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a")), -EBUSY);
	// A real-time task has no place in a group's fair queue.
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_FIFO, 10), 0);
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/tasks", num), -EINVAL);
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_NORMAL, 0), 0);
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/tasks", num), static_cast<long>(strlen(num)));
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/a/tasks", "999999"), -ESRCH);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a")), 0);
	complete(&spin_release);
	ktest_thread_join(&th);
}

// Tasks in the same groups share one member set; "tasks" lists each pid
// once, in order, also when read a few bytes at a time.
void member_sets_are_shared(ktest_ctx* t)
{
	cg_fixture fx(t, "cpu,cpuacct", "/cg/a");
	KT_ASSERT(t, fx.ok());
	init_completion(&spin_release);
	ktest_thread th[2];
	for (auto& x : th) {
		KT_ASSERT(t, ktest_thread_run(&x, sleep_fn, nullptr, "ktest_cgset"));
		KT_EXPECT_EQ(t, write_pid("/cg/a/tasks", x.task), 0);
	}
	KT_EXPECT(t, th[0].task->cgroups == th[1].task->cgroups);
	KT_EXPECT_EQ(t, atomic_read(&th[0].task->cgroups->refcount), 2);
	KT_EXPECT_EQ(t, cgroup_count_tasks(task_cgroup(th[0].task, cpuacct_subsys_id)), 2);
	char want[32], got[32] = {};
	int lo = th[0].task->pid_nr < th[1].task->pid_nr ? th[0].task->pid_nr : th[1].task->pid_nr;
	int hi = lo == th[0].task->pid_nr ? th[1].task->pid_nr : th[0].task->pid_nr;
	snprintf(want, sizeof(want), "%d\n%d\n", lo, hi);
	// Whole reads and pieces down to one byte give the same text once.
	const size_t pieces[] = { sizeof(got) - 1, 4, 1 };
	for (size_t piece : pieces) {
		long fd = sys_open(ktest_kbuf("/cg/a/tasks"), O_RDONLY, 0);
		KT_ASSERT(t, fd >= 0);
		size_t n = 0;
		memset(got, 0, sizeof(got));
		for (long r; n < sizeof(got) - 1 && (r = sys_read(static_cast<unsigned>(fd), ktest_kbuf(got + n), piece)) > 0;)
			n += static_cast<size_t>(r);
		(void)sys_close(static_cast<unsigned>(fd));
		KT_EXPECT_STREQ(t, got, want);
	}
	for (auto& x : th)
		KT_EXPECT_EQ(t, write_pid("/cg/tasks", x.task), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a")), 0);
	release_and_join(th);
}

// Remounting rebinds controllers while the hierarchy has no groups; the
// flags cannot change; noprefix names the files without the controller.
void remount_rebinds_and_noprefix_names(ktest_ctx* t)
{
	private_ns root(t);
	KT_ASSERT(t, root.ok());
	kstat st;
	{
		cg_mount m(t, "cpu");
		KT_ASSERT_EQ(t, m.err, 0);
		KT_EXPECT_EQ(t, vfs_stat("/cg/cpuacct.usage", &st), -ENOENT);
		KT_EXPECT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), MF_REMOUNT, ktest_kbuf("cpu,cpuacct")), 0);
		KT_EXPECT_EQ(t, vfs_stat("/cg/cpuacct.usage", &st), 0);
		KT_EXPECT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), MF_REMOUNT, ktest_kbuf("cpu,noprefix")), -EINVAL);
		KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/cg/x"), 0755), 0);
		KT_EXPECT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), MF_REMOUNT, ktest_kbuf("cpu,release_agent=/x")), -EBUSY);
		char agent[32];
		KT_EXPECT_EQ(t, ktest_util::read_file_text("/cg/release_agent", agent, sizeof(agent)), 3);
		KT_EXPECT_STREQ(t, agent, "/x\n");
		KT_EXPECT_EQ(t, vfs_stat("/cg/x/cpuacct.usage", &st), 0);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/x")), 0);
		KT_EXPECT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), MF_REMOUNT, ktest_kbuf("cpu")), 0);
		KT_EXPECT_EQ(t, vfs_stat("/cg/cpuacct.usage", &st), -ENOENT);
		KT_EXPECT_EQ(t, vfs_stat("/cg/cpu.shares", &st), 0);
	}
	{
		cg_mount m(t, "cpuacct,noprefix");
		KT_ASSERT_EQ(t, m.err, 0);
		KT_EXPECT_EQ(t, vfs_stat("/cg/usage", &st), 0);
		KT_EXPECT_EQ(t, vfs_stat("/cg/usage_percpu", &st), 0);
		KT_EXPECT_EQ(t, vfs_stat("/cg/cpuacct.usage", &st), -ENOENT);
		KT_EXPECT_EQ(t, vfs_stat("/cg/tasks", &st), 0);
	}
}

// A removed group whose directory is still held keeps its hierarchy after
// a lazy unmount; the last close frees the group and then the hierarchy.
void removed_group_outlives_lazy_unmount(ktest_ctx* t)
{
	private_ns root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/cg"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), 0, ktest_kbuf("cpuacct")), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/cg/g"), 0755), 0);
	long fd = sys_open(ktest_kbuf("/cg/g/cpuacct.usage"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/g")), 0);
	KT_EXPECT_EQ(t, sys_umount2(ktest_kbuf("/cg"), UMOUNT_DETACH), 0);
	KT_EXPECT(t, cpuacct_subsys.root != &cgroup_dummy_hierarchy);
	char buf[32];
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf)), -ENODEV);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	flush_scheduled_work();
	KT_EXPECT(t, cpuacct_subsys.root == &cgroup_dummy_hierarchy);
}

// A task moving itself out of a group has the time it ran there charged
// to the group, also the part since its last tick (the move ends 0.7 ms
// after a tick, so that part is large).
void self_move_charges_the_time_spent(ktest_ctx* t)
{
	cg_fixture fx(t, "cpuacct", "/cg/a");
	KT_ASSERT(t, fx.ok());
	KT_ASSERT_EQ(t, ktest_util::write_file_text("/cg/a/tasks", "0"), 1);
	u64 in = task_sum_exec(current);
	cgroup* a = task_cgroup(current, cpuacct_subsys_id);
	for (int i = 0; i < 3; i++) {
		unsigned long j = jiffies;
		while (jiffies == j)
			asm volatile("" ::: "memory");
	}
	u64 end = sched_clock_ns() + 700000;
	while (sched_clock_ns() < end)
		asm volatile("" ::: "memory");
	cgroup_tree_lock();
	u64 out = task_sum_exec(current);
	int err = cgroup_attach_task(a->parent, current);
	cgroup_tree_unlock();
	KT_EXPECT_EQ(t, err, 0);
	u64 usage = read_number("/cg/a/cpuacct.usage");
	printk(KERN_INFO "ktest: cgroup self move: %llu ns charged, %llu ns between the moves\n",
		static_cast<unsigned long long>(usage), static_cast<unsigned long long>(out - in));
	KT_EXPECT(t, usage >= out - in);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a")), 0);
}

// A task that exits inside a group leaves the group's queue with its
// membership: the group can go at once and its queue is freed while the
// task still runs towards its last switch.
void exiting_task_leaves_group_queue(ktest_ctx* t)
{
	cg_fixture fx(t, "cpu", "/cg/a");
	KT_ASSERT(t, fx.ok());
	init_completion(&spin_release);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, sleep_fn, nullptr, "ktest_cg_exit"));
	get_task_struct(th.task);
	KT_ASSERT_EQ(t, write_pid("/cg/a/tasks", th.task), 0);
	ktest_thread_start(&th);
	complete(&spin_release);
	ktest_thread_join(&th);
	KT_EXPECT(t, ktest_wait_until([&] { return th.task->exit_state != 0; }));
	// Its entity went back to the root queue when it left the group.
	KT_EXPECT(t, task_cpu_group(th.task) == &root_cpu_group);
	KT_EXPECT(t, th.task->fair.queue == &the_run_queue.fair && !th.task->fair.parent);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a")), 0);
	put_task_struct(th.task);
}

// Busy threads in groups of shares 1024 and 3072 get run time 1:3; each
// group's usage is its member's run time.
void shares_divide_run_time(ktest_ctx* t)
{
	cg_fixture fx(t, "cpu,cpuacct", "/cg/a", "/cg/b");
	KT_ASSERT(t, fx.ok());
	KT_ASSERT_EQ(t, ktest_util::write_file_text("/cg/b/cpu.shares", "3072"), 4);
	ktest_thread th[2];
	const char* const groups[2] = { "/cg/a/tasks", "/cg/b/tasks" };
	// What a new thread ran before it sleeps went to its old group.
	u64 before_group[2], used[2];
	KT_ASSERT(t, run_spinners(t, th, groups, "ktest_cgshare", used, before_group));
	u64 total = used[0] + used[1];
	KT_ASSERT(t, total > 0);
	u64 share_b = used[1] * 10000 / total;
	printk(KERN_INFO "ktest: cgroup shares 1024/3072: share %llu.%02llu%% (weight share 75.00%%)\n",
		share_b / 100, share_b % 100);
	KT_EXPECT(t, share_b * 10 >= 7500 * 9 && share_b * 10 <= 7500 * 11);
	// The threads sleep now: their run time is final until they exit.
	KT_EXPECT_EQ(t, read_number("/cg/a/cpuacct.usage"), task_sum_exec(th[0].task) - before_group[0]);
	KT_EXPECT_EQ(t, read_number("/cg/b/cpuacct.usage"), task_sum_exec(th[1].task) - before_group[1]);
	// The top group is charged for its descendants too.
	KT_EXPECT(t, read_number("/cg/cpuacct.usage") >= read_number("/cg/a/cpuacct.usage") +
		read_number("/cg/b/cpuacct.usage"));
	release_and_join(th);
	KT_EXPECT(t, ktest_wait_until([&] { return !sys_rmdir(ktest_kbuf("/cg/a")); }));
	KT_EXPECT(t, ktest_wait_until([&] { return !sys_rmdir(ktest_kbuf("/cg/b")); }));
}

// Nested groups: a group of shares 1024 holding two busy groups gets as
// much as a sibling group of 1024 with one busy thread, and splits it
// evenly (50/25/25 %).
void nested_groups_share_their_parent(ktest_ctx* t)
{
	cg_fixture fx(t, "cpu", "/cg/c", "/cg/a", "/cg/a/x", "/cg/a/y");
	KT_ASSERT(t, fx.ok());
	const char* const groups[3] = { "/cg/c/tasks", "/cg/a/x/tasks", "/cg/a/y/tasks" };
	const u64 want[3] = { 5000, 2500, 2500 };
	ktest_thread th[3];
	u64 used[3], total = 0;
	KT_ASSERT(t, run_spinners(t, th, groups, "ktest_cgnest", used));
	for (u64 u : used)
		total += u;
	release_and_join(th);
	KT_ASSERT(t, total > 0);
	for (int i = 0; i < 3; i++) {
		u64 got = used[i] * 10000 / total;
		printk(KERN_INFO "ktest: cgroup nested %s: share %llu.%02llu%% (expected %llu.%02llu%%)\n", groups[i],
			got / 100, got % 100, want[i] / 100, want[i] % 100);
		KT_EXPECT(t, got * 10 >= want[i] * 9 && got * 10 <= want[i] * 11);
	}
	const char* rm[] = { "/cg/a/y", "/cg/a/x", "/cg/a", "/cg/c" };
	for (const char* d : rm)
		KT_EXPECT(t, ktest_wait_until([&] { return !sys_rmdir(ktest_kbuf(d)); }));
}

// With cgroup_disable=cpuacct the controller stays on the dummy
// hierarchy: asked for alone the mount has no controller, asked for with
// another it is left out.
void disabled_controller_is_left_out(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, cpuacct_subsys.disabled, 1);
	KT_EXPECT_EQ(t, cpu_cgroup_subsys.disabled, 0);
	private_ns root(t);
	KT_ASSERT(t, root.ok());
	{
		cg_mount m(t, "cpuacct");
		KT_EXPECT_EQ(t, m.err, -EINVAL);
	}
	cg_mount m(t, "cpu,cpuacct");
	KT_ASSERT_EQ(t, m.err, 0);
	kstat st;
	KT_EXPECT_EQ(t, vfs_stat("/cg/cpu.shares", &st), 0);
	KT_EXPECT_EQ(t, vfs_stat("/cg/cpuacct.usage", &st), -ENOENT);
	KT_EXPECT(t, cpuacct_subsys.root == &cgroup_dummy_hierarchy);
}

bool cpuacct_disabled() { return cpuacct_subsys.disabled; }

} // namespace

KTEST_SUITE_ENABLED(cgroup_disable, cpuacct_disabled, KTEST_CASE(disabled_controller_is_left_out));

KTEST_SUITE(cgroup,
	KTEST_CASE(mount_options_are_checked),
	KTEST_CASE(bound_controller_is_busy_elsewhere),
	KTEST_CASE(group_files_and_share_writes),
	KTEST_CASE(cpu_group_set_shares_limits),
	KTEST_CASE(tasks_move_and_refusals),
	KTEST_CASE(member_sets_are_shared),
	KTEST_CASE(remount_rebinds_and_noprefix_names),
	KTEST_CASE(removed_group_outlives_lazy_unmount),
	KTEST_CASE(self_move_charges_the_time_spent),
	KTEST_CASE(exiting_task_leaves_group_queue),
	KTEST_CASE(shares_divide_run_time),
	KTEST_CASE(nested_groups_share_their_parent));
