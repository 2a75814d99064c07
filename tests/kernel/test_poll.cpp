// select and poll over pipes: readiness, descriptors that are negative or
// not open, a sleeper woken by a write, time-outs measured on the clock,
// wait tables beyond their inline entries, and the argument checks.
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/hrtimer.h>
#include <zuvex/hrtimer_sleep.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/poll.h>
#include <zuvex/syscalls.h>
#include "ktest_threads.h"
#include "shared_files.h"

namespace {

struct test_pipe {
	int fd[2] = { -1, -1 };
	int err = pipe_create_fds(fd, 0);
	~test_pipe()
	{
		for (int f : fd)
			if (f >= 0)
				(void)sys_close(f);
	}
};

void poll_reports_pipe_readiness(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	// A slot inside the table that is not open.
	int closed;
	{
		test_pipe q;
		KT_ASSERT_EQ(t, q.err, 0);
		closed = q.fd[1];
	}
	pollfd fds[6] = {
		{ p.fd[0], static_cast<s16>(POLLIN), 0x7777 },
		{ p.fd[1], static_cast<s16>(POLLOUT | POLLIN), 0x7777 },
		{ -1, static_cast<s16>(POLLIN), 0x7777 },
		{ 1000, static_cast<s16>(POLLIN), 0x7777 },
		{ -2147483647 - 1, static_cast<s16>(POLLIN), 0x7777 },
		{ closed, static_cast<s16>(POLLIN), 0x7777 },
	};
	// Nothing to read yet: the write end, and the descriptors that are not
	// open (POLLNVAL, past the table or inside it), count; a negative one
	// (whatever its size) reports 0.
	KT_EXPECT_EQ(t, sys_poll(ktest_kbuf(fds), 6, 0), 3);
	KT_EXPECT_EQ(t, fds[0].revents, 0);
	KT_EXPECT_EQ(t, fds[1].revents, POLLOUT);
	KT_EXPECT_EQ(t, fds[2].revents, 0);
	KT_EXPECT_EQ(t, fds[3].revents, POLLNVAL);
	KT_EXPECT_EQ(t, fds[4].revents, 0);
	KT_EXPECT_EQ(t, fds[5].revents, POLLNVAL);
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf("x"), 1), 1);
	KT_EXPECT_EQ(t, sys_poll(ktest_kbuf(fds), 2, 0), 2);
	KT_EXPECT_EQ(t, fds[0].revents, POLLIN);
	// Errors and hang-ups are reported whether asked for or not.
	(void)sys_close(p.fd[0]);
	p.fd[0] = -1;
	fds[1].events = 0;
	KT_EXPECT_EQ(t, sys_poll(ktest_kbuf(&fds[1]), 1, 0), 1);
	KT_EXPECT_EQ(t, fds[1].revents, POLLERR);
}

struct delayed_write {
	int fd;
	task_struct* poller;
};

void write_when_poller_sleeps(void* arg)
{
	auto* d = static_cast<delayed_write*>(arg);
	adopt_files_of(d->poller);
	(void)ktest_wait_until([&] { return ktest_task_sleeps(d->poller); });
	(void)sys_write(d->fd, ktest_kbuf("w"), 1);
}

void poll_sleeper_woken_by_write(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	delayed_write d = { p.fd[1], current };
	ktest_thread w;
	KT_ASSERT(t, ktest_thread_run(&w, write_when_poller_sleeps, &d, "poll-writer"));
	pollfd fd = { p.fd[0], static_cast<s16>(POLLIN), 0 };
	KT_EXPECT_EQ(t, sys_poll(ktest_kbuf(&fd), 1, -1), 1);
	KT_EXPECT_EQ(t, fd.revents, POLLIN);
	ktest_thread_join(&w);
	// The wait entries are gone with the call: a later write wakes nobody.
	file* f = fget(p.fd[0]);
	KT_EXPECT(t, !waitqueue_active(&f->f_path.dentry->d_inode->i_pipe->wait));
	fput(f);
}

void select_sleeper_woken_by_write(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	delayed_write d = { p.fd[1], current };
	ktest_thread w;
	KT_ASSERT(t, ktest_thread_run(&w, write_when_poller_sleeps, &d, "select-writer"));
	u32 in = 1u << p.fd[0];
	KT_EXPECT_EQ(t, sys_select(p.fd[0] + 1, ktest_kbuf(&in), nullptr, nullptr, nullptr), 1);
	KT_EXPECT_EQ(t, in, 1u << p.fd[0]);
	ktest_thread_join(&w);
}

// The time-out path: the call returns 0 no earlier than its deadline.
void poll_and_select_time_out(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	pollfd fd = { p.fd[0], static_cast<s16>(POLLIN), 0 };
	ktime_t start = ktime_get();
	KT_EXPECT_EQ(t, sys_poll(ktest_kbuf(&fd), 1, 20), 0);
	KT_EXPECT(t, ktime_get() - start >= 20 * NSEC_PER_MSEC);
	u32 in = 1u << p.fd[0];
	timeval tv = { 0, 15000 };
	start = ktime_get();
	KT_EXPECT_EQ(t, sys_select(p.fd[0] + 1, ktest_kbuf(&in), nullptr, nullptr, ktest_kbuf(&tv)), 0);
	KT_EXPECT(t, ktime_get() - start >= 15 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(t, in, 0);
	KT_EXPECT_EQ(t, tv.tv_sec, 0);
	KT_EXPECT_EQ(t, tv.tv_usec, 0);
	// n = 0 with a time-out sleeps for it.
	tv = { 0, 10000 };
	start = ktime_get();
	KT_EXPECT_EQ(t, sys_select(0, nullptr, nullptr, nullptr, ktest_kbuf(&tv)), 0);
	KT_EXPECT(t, ktime_get() - start >= 10 * NSEC_PER_MSEC);
	// A zero time-out returns at once and leaves the timeval alone.
	in = 1u << p.fd[0];
	tv = { 0, 0 };
	KT_EXPECT_EQ(t, sys_select(p.fd[0] + 1, ktest_kbuf(&in), nullptr, nullptr, ktest_kbuf(&tv)), 0);
	// ppoll reports the time left when ready early.
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf("r"), 1), 1);
	timespec ts = { 5, 0 };
	KT_EXPECT_EQ(t, sys_ppoll(ktest_kbuf(&fd), 1, ktest_kbuf(&ts), nullptr, 8), 1);
	KT_EXPECT(t, ts.tv_sec == 4 || ts.tv_sec == 5);
}

void select_checks_descriptors_first(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf("x"), 1), 1);
	int closed = p.fd[1] + 1;
	while (closed < 32) {
		file* f = fget(closed);
		if (!f)
			break;
		fput(f);
		closed++;
	}
	KT_ASSERT(t, closed < 32);
	u32 in = (1u << p.fd[0]) | (1u << closed);
	KT_EXPECT_EQ(t, sys_select(closed + 1, ktest_kbuf(&in), nullptr, nullptr, nullptr), -EBADF);
	// Bits at or above n are not looked at.
	in = (1u << p.fd[0]) | (1u << closed);
	u32 out = 1u << p.fd[1];
	KT_EXPECT_EQ(t, sys_select(closed, ktest_kbuf(&in), ktest_kbuf(&out), nullptr, nullptr), 2);
	KT_EXPECT_EQ(t, in, 1u << p.fd[0]);
	KT_EXPECT_EQ(t, out, 1u << p.fd[1]);
	KT_EXPECT_EQ(t, sys_select(-1, nullptr, nullptr, nullptr, nullptr), -EINVAL);
	timeval bad = { 0, -1 };
	KT_EXPECT_EQ(t, sys_select(0, nullptr, nullptr, nullptr, ktest_kbuf(&bad)), -EINVAL);
}

void poll_argument_checks(ktest_ctx* t)
{
	pollfd fd = { -1, 0, 0 };
	KT_EXPECT_EQ(t, sys_poll(ktest_kbuf(&fd), 1025, 0), -EINVAL);
	u64 mask = 0;
	timespec ts = { 0, 0 };
	KT_EXPECT_EQ(t, sys_ppoll(ktest_kbuf(&fd), 1, ktest_kbuf(&ts), ktest_kbuf(&mask), 4), -EINVAL);
	u32 pair[2] = { reinterpret_cast<u32>(&mask), 16 };
	KT_EXPECT_EQ(t, sys_pselect(0, nullptr, nullptr, nullptr, ktest_kbuf(&ts), ktest_kbuf(pair)), -EINVAL);
	ts.tv_nsec = NSEC_PER_SEC;
	KT_EXPECT_EQ(t, sys_ppoll(ktest_kbuf(&fd), 1, ktest_kbuf(&ts), nullptr, 8), -EINVAL);
	// The packed form reads its five arguments from one record.
	unsigned long args[5] = { 0, 0, 0, 0, 0 };
	timeval zero = { 0, 0 };
	args[4] = reinterpret_cast<unsigned long>(&zero);
	KT_EXPECT_EQ(t, sys_old_select(ktest_kbuf(args)), 0);
}

// More registrations than the inline entries take a page of entries; all
// of them leave their queues with the call.
void poll_table_beyond_inline_entries(ktest_ctx* t)
{
	constexpr int N = 24;
	static int pipes[N][2];
	static pollfd fds[N];
	int files = files_in_use();
	for (int i = 0; i < N; i++) {
		KT_ASSERT_EQ(t, pipe_create_fds(pipes[i], 0), 0);
		fds[i] = { pipes[i][0], static_cast<s16>(POLLIN), 0 };
	}
	poll_wait_table table;
	poll_initwait(&table);
	for (int i = 0; i < N; i++) {
		file* f = fget(fds[i].fd);
		KT_EXPECT_EQ(t, f->f_op->poll(f, &table.hook), 0);
		fput(f);
	}
	KT_EXPECT_EQ(t, table.inline_count, POLL_INLINE_ENTRIES);
	KT_EXPECT(t, table.pages != nullptr);
	KT_EXPECT_EQ(t, table.error, 0);
	poll_freewait(&table);
	KT_EXPECT(t, table.pages == nullptr);
	// And through the call, with the last pipe becoming ready.
	KT_EXPECT_EQ(t, sys_write(pipes[N - 1][1], ktest_kbuf("z"), 1), 1);
	KT_EXPECT_EQ(t, sys_poll(ktest_kbuf(fds), N, 1000), 1);
	KT_EXPECT_EQ(t, fds[N - 1].revents, POLLIN);
	for (int i = 0; i < N; i++) {
		file* f = fget(fds[i].fd);
		KT_EXPECT(t, !waitqueue_active(&f->f_path.dentry->d_inode->i_pipe->wait));
		fput(f);
		(void)sys_close(pipes[i][0]);
		(void)sys_close(pipes[i][1]);
	}
	KT_EXPECT_EQ(t, files_in_use(), files);
}

void nanosleep_sleeps_at_least_its_request(ktest_ctx* t)
{
	timespec req = { 0, 5 * NSEC_PER_MSEC }, rem = { 7, 7 };
	ktime_t start = ktime_get();
	KT_EXPECT_EQ(t, sys_nanosleep(ktest_kbuf(&req), ktest_kbuf(&rem)), 0);
	KT_EXPECT(t, ktime_get() - start >= 5 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(t, rem.tv_sec, 7);
	req = { 0, NSEC_PER_SEC };
	KT_EXPECT_EQ(t, sys_nanosleep(ktest_kbuf(&req), nullptr), -EINVAL);
	req = { -1, 0 };
	KT_EXPECT_EQ(t, sys_nanosleep(ktest_kbuf(&req), nullptr), -EINVAL);
	// An absolute time already past returns at once.
	ktime_t expires = 1;
	set_current_state(TASK_INTERRUPTIBLE);
	KT_EXPECT_EQ(t, schedule_hrtimeout(&expires, HRTIMER_MODE_ABS), 0);
	KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
}

} // namespace

KTEST_SUITE(poll,
	KTEST_CASE(poll_reports_pipe_readiness),
	KTEST_CASE(poll_sleeper_woken_by_write),
	KTEST_CASE(select_sleeper_woken_by_write),
	KTEST_CASE(poll_and_select_time_out),
	KTEST_CASE(select_checks_descriptors_first),
	KTEST_CASE(poll_argument_checks),
	KTEST_CASE(poll_table_beyond_inline_entries),
	KTEST_CASE(nanosleep_sleeps_at_least_its_request));
