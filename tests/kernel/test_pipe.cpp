// Pipes and FIFOs: merging small writes, the 16-buffer limit with blocking
// and non-blocking writers, PIPE_BUF atomicity between concurrent writers,
// end of file, EPIPE, FIFO opens and their poll hang-up rule, and the
// pipefs names.
#include <zuvex/err.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/signal.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/poll.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/vmalloc.h>
#include "ktest_threads.h"
#include "private_root.h"
#include "shared_files.h"

namespace {

constexpr unsigned FIONREAD = 0x541B;

// A pipe's two descriptors, closed at the end of the scope.
struct test_pipe {
	int fd[2] = { -1, -1 };
	int err;
	explicit test_pipe(int flags = 0) : err(pipe_create_fds(fd, flags)) {}
	~test_pipe()
	{
		close_read();
		close_write();
	}
	void close_read()
	{
		if (fd[0] >= 0)
			(void)sys_close(fd[0]);
		fd[0] = -1;
	}
	void close_write()
	{
		if (fd[1] >= 0)
			(void)sys_close(fd[1]);
		fd[1] = -1;
	}
	pipe_info* info()
	{
		file* f = fget(fd[0] >= 0 ? fd[0] : fd[1]);
		pipe_info* p = f->f_path.dentry->d_inode->i_pipe;
		fput(f);
		return p;
	}
};

int bytes_queued(int fd)
{
	file* f = fget(fd);
	int n = -1;
	if (f) {
		if (f->f_op->ioctl_nolock(f, FIONREAD, reinterpret_cast<unsigned long>(&n)))
			n = -1;
		fput(f);
	}
	return n;
}

char page_a[PIPE_BUF], page_b[PIPE_BUF];

void pipe_small_writes_merge(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	char buf[100];
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf(buf), 100), 100);
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf(buf), 100), 100);
	KT_EXPECT_EQ(t, p.info()->nrbufs, 1);
	KT_EXPECT_EQ(t, bytes_queued(p.fd[0]), 200);
	KT_EXPECT_EQ(t, bytes_queued(p.fd[1]), 200);
	char in[300];
	KT_EXPECT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), sizeof(in)), 200);
	// A write that would not fit the last buffer whole starts a new one.
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf(page_a), 4000), 4000);
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf(buf), 100), 100);
	KT_EXPECT_EQ(t, p.info()->nrbufs, 2);
	KT_EXPECT_EQ(t, bytes_queued(p.fd[0]), 4100);
}

struct writer_job {
	int fd;
	const char* data;
	size_t len;
	int times;
	long result;
	task_struct* creator = current;
};

void writer_body(void* arg)
{
	auto* j = static_cast<writer_job*>(arg);
	adopt_files_of(j->creator);
	long total = 0;
	for (int i = 0; i < j->times; i++) {
		long r = sys_write(j->fd, ktest_kbuf(j->data), j->len);
		if (r < 0) {
			total = total ? total : r;
			break;
		}
		total += r;
	}
	j->result = total;
}

void pipe_full_blocks_or_fails(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	for (unsigned i = 0; i < PIPE_BUFFERS; i++)
		KT_ASSERT_EQ(t, sys_write(p.fd[1], ktest_kbuf(page_a), PIPE_BUF), PIPE_BUF);
	KT_EXPECT_EQ(t, p.info()->nrbufs, PIPE_BUFFERS);
	// Non-blocking: nothing fits.
	KT_ASSERT_EQ(t, sys_fcntl(p.fd[1], F_SETFL, O_NONBLOCK), 0);
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf("z"), 1), -EAGAIN);
	KT_ASSERT_EQ(t, sys_fcntl(p.fd[1], F_SETFL, 0), 0);
	// Blocking: the writer sleeps until a reader frees a buffer.
	writer_job j = { p.fd[1], page_b, PIPE_BUF, 1, 0, current };
	ktest_thread w;
	KT_ASSERT(t, ktest_thread_run(&w, writer_body, &j, "pipe-writer"));
	KT_EXPECT(t, ktest_wait_until([&] { return p.info()->waiting_writers == 1 && ktest_task_sleeps(w.task); }));
	static char in[PIPE_BUF];
	KT_EXPECT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), sizeof(in)), PIPE_BUF);
	ktest_thread_join(&w);
	KT_EXPECT_EQ(t, j.result, PIPE_BUF);
	KT_EXPECT_EQ(t, bytes_queued(p.fd[0]), PIPE_BUFFERS * PIPE_BUF);
}

// Two writers of whole pages through a pipe that keeps filling up: every
// page read back is all one writer's.
void pipe_buf_writes_never_interleave(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	memset(page_a, 'A', sizeof(page_a));
	memset(page_b, 'B', sizeof(page_b));
	constexpr int ROUNDS = 40;
	writer_job ja = { p.fd[1], page_a, PIPE_BUF, ROUNDS, 0, current };
	writer_job jb = { p.fd[1], page_b, PIPE_BUF, ROUNDS, 0, current };
	ktest_thread wa, wb;
	KT_ASSERT(t, ktest_thread_run(&wa, writer_body, &ja, "pipe-wa"));
	KT_ASSERT(t, ktest_thread_run(&wb, writer_body, &jb, "pipe-wb"));
	static char in[PIPE_BUF];
	int as = 0, bs = 0, mixed = 0;
	for (int i = 0; i < 2 * ROUNDS; i++) {
		size_t got = 0;
		while (got < PIPE_BUF) {
			long r = sys_read(p.fd[0], ktest_kbuf(in + got), PIPE_BUF - got);
			if (r <= 0)
				break;
			got += r;
		}
		KT_ASSERT_EQ(t, got, PIPE_BUF);
		int a = 0;
		for (char c : in)
			a += c == 'A';
		if (a == PIPE_BUF)
			as++;
		else if (a == 0 && in[0] == 'B')
			bs++;
		else
			mixed++;
	}
	ktest_thread_join(&wa);
	ktest_thread_join(&wb);
	KT_EXPECT_EQ(t, mixed, 0);
	KT_EXPECT_EQ(t, as, ROUNDS);
	KT_EXPECT_EQ(t, bs, ROUNDS);
	KT_EXPECT_EQ(t, ja.result, ROUNDS * PIPE_BUF);
}

void pipe_end_of_file_and_eagain(ktest_ctx* t)
{
	char c;
	{
		test_pipe p(O_NONBLOCK);
		KT_ASSERT_EQ(t, p.err, 0);
		KT_EXPECT_EQ(t, sys_read(p.fd[0], ktest_kbuf(&c), 1), -EAGAIN);
		p.close_write();
		KT_EXPECT_EQ(t, sys_read(p.fd[0], ktest_kbuf(&c), 1), 0);
	}
	{
		// Data still queued when the last writer goes is read first.
		test_pipe p;
		KT_ASSERT_EQ(t, p.err, 0);
		KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf("hi"), 2), 2);
		p.close_write();
		char in[8];
		KT_EXPECT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), sizeof(in)), 2);
		KT_EXPECT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), sizeof(in)), 0);
	}
}

void pipe_without_readers_epipe(ktest_ctx* t)
{
	{
		test_pipe p;
		KT_ASSERT_EQ(t, p.err, 0);
		p.close_read();
		KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf("x"), 1), -EPIPE);
		// The writer was sent SIGPIPE; drop it so later sleeps work.
		KT_EXPECT(t, sigismember(&current->pending.signal, SIGPIPE));
		flush_signals(current);
	}
	{
		// A writer asleep on a full pipe whose readers go returns the
		// bytes it had stored.
		test_pipe p;
		KT_ASSERT_EQ(t, p.err, 0);
		writer_job j = { p.fd[1], page_a, PIPE_BUF, static_cast<int>(PIPE_BUFFERS) + 4, 0, current };
		ktest_thread w;
		KT_ASSERT(t, ktest_thread_run(&w, writer_body, &j, "pipe-writer"));
		KT_EXPECT(t, ktest_wait_until([&] { return p.info()->waiting_writers == 1 && ktest_task_sleeps(w.task); }));
		p.close_read();
		ktest_thread_join(&w);
		KT_EXPECT_EQ(t, j.result, PIPE_BUFFERS * PIPE_BUF);
	}
}

void pipe_create_flags(ktest_ctx* t)
{
	int fd[2];
	KT_EXPECT_EQ(t, pipe_create_fds(fd, O_APPEND), -EINVAL);
	KT_EXPECT_EQ(t, pipe_create_fds(fd, O_NONBLOCK | O_CLOEXEC | 1), -EINVAL);
	test_pipe p(O_NONBLOCK | O_CLOEXEC);
	KT_ASSERT_EQ(t, p.err, 0);
	KT_EXPECT_EQ(t, sys_fcntl(p.fd[0], F_GETFL, 0), O_RDONLY | O_NONBLOCK);
	KT_EXPECT_EQ(t, sys_fcntl(p.fd[1], F_GETFL, 0), O_WRONLY | O_NONBLOCK);
	KT_EXPECT_EQ(t, sys_fcntl(p.fd[0], F_GETFD, 0), FD_CLOEXEC);
	KT_EXPECT_EQ(t, sys_fcntl(p.fd[1], F_GETFD, 0), FD_CLOEXEC);
	test_pipe q;
	KT_EXPECT_EQ(t, sys_fcntl(q.fd[0], F_GETFD, 0), 0);
	// Each end refuses the other direction.
	char c = 0;
	KT_EXPECT_EQ(t, sys_write(q.fd[0], ktest_kbuf(&c), 1), -EBADF);
	KT_EXPECT_EQ(t, sys_read(q.fd[1], ktest_kbuf(&c), 1), -EBADF);
	KT_EXPECT_EQ(t, sys_lseek(q.fd[0], 0, SEEK_SET), -ESPIPE);
}

void pipe_name_and_no_leaks(ktest_ctx* t)
{
	int files = files_in_use(), inodes = inodes_in_use(), dentries = dentries_in_use();
	{
		test_pipe p;
		KT_ASSERT_EQ(t, p.err, 0);
		file* f = fget(p.fd[0]);
		char buf[64], want[32];
		char* name = d_path(&f->f_path, buf, sizeof(buf));
		snprintf(want, sizeof(want), "pipe:[%lu]", f->f_path.dentry->d_inode->i_ino);
		KT_EXPECT(t, !IS_ERR(name));
		if (!IS_ERR(name))
			KT_EXPECT_STREQ(t, name, want);
		KT_EXPECT_EQ(t, f->f_path.dentry->d_inode->i_mode, S_IFIFO | 0600);
		KT_EXPECT_EQ(t, f->f_path.mnt->mnt_sb->s_magic, PIPEFS_MAGIC);
		fput(f);
		KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf(page_a), 3 * PIPE_BUF), 3 * PIPE_BUF);
	}
	KT_EXPECT_EQ(t, files_in_use(), files);
	KT_EXPECT_EQ(t, inodes_in_use(), inodes);
	KT_EXPECT_EQ(t, dentries_in_use(), dentries);
}

// FIFOs ----------------------------------------------------------------------

unsigned poll_mask(int fd)
{
	file* f = fget(fd);
	unsigned m = f->f_op->poll(f, nullptr);
	fput(f);
	return m;
}

void fifo_nonblocking_opens_and_hangup(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/fifo"), S_IFIFO | 0666, 0), 0);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/fifo"), O_WRONLY | O_NONBLOCK, 0), -ENXIO);
	int r = static_cast<int>(sys_open(ktest_kbuf("/fifo"), O_RDONLY | O_NONBLOCK, 0));
	KT_ASSERT(t, r >= 0);
	// No writer has come yet: no hang-up.
	KT_EXPECT_EQ(t, poll_mask(r), 0);
	int w = static_cast<int>(sys_open(ktest_kbuf("/fifo"), O_WRONLY | O_NONBLOCK, 0));
	KT_ASSERT(t, w >= 0);
	KT_EXPECT_EQ(t, sys_write(w, ktest_kbuf("abc"), 3), 3);
	KT_EXPECT_EQ(t, poll_mask(r), POLLIN | POLLRDNORM);
	KT_EXPECT_EQ(t, poll_mask(w), POLLOUT | POLLWRNORM);
	(void)sys_close(w);
	KT_EXPECT_EQ(t, poll_mask(r), POLLIN | POLLRDNORM | POLLHUP);
	char in[8];
	KT_EXPECT_EQ(t, sys_read(r, ktest_kbuf(in), sizeof(in)), 3);
	KT_EXPECT_EQ(t, sys_read(r, ktest_kbuf(in), sizeof(in)), 0);
	// Read-write opens never wait for a partner.
	int rw = static_cast<int>(sys_open(ktest_kbuf("/fifo"), O_RDWR, 0));
	KT_ASSERT(t, rw >= 0);
	KT_EXPECT_EQ(t, sys_write(rw, ktest_kbuf("q"), 1), 1);
	KT_EXPECT_EQ(t, sys_read(r, ktest_kbuf(in), sizeof(in)), 1);
	(void)sys_close(rw);
	(void)sys_close(r);
	// Both ends gone: the queue is freed.
	path pth;
	KT_ASSERT_EQ(t, kern_path("/fifo", 0, &pth), 0);
	KT_EXPECT(t, pth.dentry->d_inode->i_pipe == nullptr);
	path_put(&pth);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/fifo")), 0);
}

// A file's mask from its poll method without a wait table (the fast
// path of a pass) and with one (the first pass, which registers): both
// must report the same state.
struct masks {
	unsigned bare, queued;
};

masks both_masks(int fd)
{
	file* f = fget(fd);
	if (!f)
		return { ~0u, ~0u };
	poll_wait_table table;
	poll_initwait(&table);
	masks m = { f->f_op->poll(f, nullptr), f->f_op->poll(f, &table.hook) };
	poll_freewait(&table);
	fput(f);
	return m;
}

// Each end of a pipe, and a FIFO opened both ways, through the states
// whose bits the ends report: empty, holding data, full, without the peer.
void pipe_poll_masks_by_end_and_state(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/fifo"), S_IFIFO | 0666, 0), 0);
	int rw = static_cast<int>(sys_open(ktest_kbuf("/fifo"), O_RDWR, 0));
	KT_ASSERT(t, rw >= 0);
	constexpr unsigned IN = POLLIN | POLLRDNORM, OUT = POLLOUT | POLLWRNORM;
	static char in[PIPE_BUF];
	struct step {
		const char* state;
		unsigned rd, wr, fifo;
	};
	const step steps[] = {
		{ "empty", 0, OUT, OUT },
		{ "one byte", IN, OUT, IN | OUT },
		{ "full", IN, 0, IN },
		{ "one buffer read", IN, OUT, IN | OUT },
		{ "read end closed", 0, OUT | POLLERR, IN | OUT },
	};
	for (unsigned i = 0; i < array_size(steps); i++) {
		const step& s = steps[i];
		if (i == 1) {
			KT_ASSERT_EQ(t, sys_write(p.fd[1], ktest_kbuf("x"), 1), 1);
			KT_ASSERT_EQ(t, sys_write(rw, ktest_kbuf("x"), 1), 1);
		} else if (i == 2) {
			KT_ASSERT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), 1), 1);
			KT_ASSERT_EQ(t, sys_read(rw, ktest_kbuf(in), 1), 1);
			for (unsigned b = 0; b < PIPE_BUFFERS; b++) {
				KT_ASSERT_EQ(t, sys_write(p.fd[1], ktest_kbuf(page_a), PIPE_BUF), PIPE_BUF);
				KT_ASSERT_EQ(t, sys_write(rw, ktest_kbuf(page_a), PIPE_BUF), PIPE_BUF);
			}
		} else if (i == 3) {
			KT_ASSERT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), PIPE_BUF), PIPE_BUF);
			KT_ASSERT_EQ(t, sys_read(rw, ktest_kbuf(in), PIPE_BUF), PIPE_BUF);
		} else if (i == 4) {
			// Drained, then the reader goes: only the write end is left.
			while (p.info()->nrbufs)
				KT_ASSERT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), PIPE_BUF), PIPE_BUF);
			p.close_read();
		}
		const int fds[3] = { p.fd[0], p.fd[1], rw };
		const unsigned want[3] = { s.rd, s.wr, s.fifo };
		for (int e = 0; e < 3; e++) {
			if (fds[e] < 0)
				continue;
			masks m = both_masks(fds[e]);
			if (m.bare != want[e] || m.queued != want[e])
				ktest_fail(t, __FILE__, __LINE__, "%s, end %d: masks %#x / %#x, want %#x", s.state, e,
					m.bare, m.queued, want[e]);
		}
	}
	(void)sys_close(rw);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/fifo")), 0);
}

// The opener gets the FIFO's path itself (its own root is elsewhere).
struct fifo_open_job {
	path where;
	int flags;
	file* f;
};

void fifo_open_body(void* arg)
{
	auto* j = static_cast<fifo_open_job*>(arg);
	path_get(&j->where);
	j->f = dentry_open(j->where.dentry, j->where.mnt, j->flags);
}

void fifo_blocking_open_waits_for_partner(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/f"), S_IFIFO | 0666, 0), 0);
	fifo_open_job j = { {}, O_RDONLY, nullptr };
	KT_ASSERT_EQ(t, kern_path("/f", 0, &j.where), 0);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, fifo_open_body, &j, "fifo-reader"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	KT_EXPECT(t, j.f == nullptr);
	int w = static_cast<int>(sys_open(ktest_kbuf("/f"), O_WRONLY, 0));
	KT_ASSERT(t, w >= 0);
	ktest_thread_join(&th);
	KT_ASSERT(t, j.f && !IS_ERR(j.f));
	KT_EXPECT_EQ(t, sys_write(w, ktest_kbuf("ok"), 2), 2);
	char in[4];
	loff_t pos = 0;
	KT_EXPECT_EQ(t, j.f->f_op->read(j.f, ktest_kbuf(in), sizeof(in), &pos), 2);
	(void)sys_close(w);
	fput(j.f);
	path_put(&j.where);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

// Emptied pages stay with the pipe for the next writes, but the spares
// and the ring's buffers never add up to more pages than a full ring; a
// write whose source faults part-way gives its unused page back to the
// spares and reports the bytes it queued.
void pipe_spares_stay_within_the_ring(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	pipe_info* pi = p.info();
	static char out[PIPE_BUFFERS * PIPE_BUF], in[PIPE_BUFFERS * PIPE_BUF];
	auto fill = [](char* b, unsigned n, unsigned seed) {
		for (unsigned i = 0; i < n; i++)
			b[i] = static_cast<char>(i / PIPE_BUF * 31 + i * 7 + seed);
	};
	for (unsigned round = 0; round < 3; round++) {
		fill(out, sizeof(out), round);
		KT_ASSERT_EQ(t, sys_write(p.fd[1], ktest_kbuf(out), sizeof(out)), static_cast<long>(sizeof(out)));
		KT_EXPECT_EQ(t, pi->nrbufs, PIPE_BUFFERS);
		// Every page of the second and later rounds is a spare again.
		KT_EXPECT_EQ(t, pi->nr_spare, 0);
		// Part of the ring, then the rest: each emptied page is kept.
		KT_ASSERT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), 5 * PIPE_BUF + 100), static_cast<long>(5 * PIPE_BUF + 100));
		KT_EXPECT_EQ(t, pi->nr_spare, 5);
		KT_EXPECT_EQ(t, pi->nr_spare + pi->nrbufs, PIPE_BUFFERS);
		KT_ASSERT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in + 5 * PIPE_BUF + 100), sizeof(in)),
			static_cast<long>(sizeof(in) - 5 * PIPE_BUF - 100));
		KT_EXPECT_EQ(t, pi->nr_spare, PIPE_BUFFERS);
		KT_EXPECT_EQ(t, pi->nrbufs, 0);
		KT_EXPECT(t, !memcmp(in, out, sizeof(in)));
	}
	// A source whose second page is not mapped (the guard page after a
	// one-page vmalloc area): one page queued, the other page back among
	// the spares.
	char* area = static_cast<char*>(vmalloc(PIPE_BUF));
	KT_ASSERT(t, area);
	fill(area, PIPE_BUF, 9);
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf(area), 2 * PIPE_BUF), static_cast<long>(PIPE_BUF));
	KT_EXPECT_EQ(t, pi->nrbufs, 1);
	KT_EXPECT_EQ(t, pi->nr_spare, PIPE_BUFFERS - 1);
	// Nothing readable at all: EFAULT, and the page is kept.
	KT_EXPECT_EQ(t, sys_write(p.fd[1], ktest_kbuf(area + PIPE_BUF), 10), -EFAULT);
	KT_EXPECT_EQ(t, pi->nrbufs, 1);
	KT_EXPECT_EQ(t, pi->nr_spare, PIPE_BUFFERS - 1);
	KT_EXPECT_EQ(t, bytes_queued(p.fd[0]), static_cast<int>(PIPE_BUF));
	KT_ASSERT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), sizeof(in)), static_cast<long>(PIPE_BUF));
	KT_EXPECT(t, !memcmp(in, area, PIPE_BUF));
	KT_EXPECT_EQ(t, pi->nr_spare, PIPE_BUFFERS);
	vfree(area);
}

// Reads and writes of a page or more go through the ring loops, which run
// whole pages of the pipe's own buffers apart from partial buffers: the
// bytes come out in order and whole, every read returns what it took, and
// the spares and buffers never pass a full ring, whatever the mix of
// whole and partial buffers and of read sizes.
void pipe_ring_runs_keep_order_and_counts(ktest_ctx* t)
{
	struct ring_case {
		const char* name;
		unsigned writes[4];   // sizes, 0 ends the list
		unsigned reads[4];    // sizes asked for, 0 ends; the last takes the rest
	};
	constexpr unsigned P = PIPE_BUF;
	static const ring_case cases[] = {
		{ "partial buffer, then a run", { 100, 3 * P }, { 16 * P } },
		{ "a run, then a partial buffer", { 3 * P + 100 }, { P + 50, 16 * P } },
		{ "a full ring in two reads", { 16 * P }, { 7 * P, 16 * P } },
		{ "runs on both sides of a partial buffer", { P, 100, P }, { 16 * P } },
		{ "a read ending one byte into a page", { 10 * P }, { 5 * P + 1, P - 1, 16 * P } },
		{ "a read ending one byte short of a page", { 10 * P }, { 5 * P - 1, 1, 16 * P } },
		{ "the ring wrapping", { 12 * P, 8 * P }, { 16 * P } },
	};
	static char out[32 * PIPE_BUF], in[32 * PIPE_BUF];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = static_cast<char>(i * 13 + i / PIPE_BUF);
	for (const ring_case& c : cases) {
		test_pipe p;
		KT_ASSERT_EQ(t, p.err, 0);
		(void)sys_fcntl(p.fd[1], F_SETFL, O_NONBLOCK);
		pipe_info* pi = p.info();
		unsigned written = 0, taken = 0, w = 0, r = 0;
		// One read of the list (past its end: the rest), checked against
		// what the pipe holds.
		auto read_next = [&]() {
			unsigned ask = r < 4 && c.reads[r] ? c.reads[r++] : 16 * P;
			long want = min_t<long>(ask, written - taken);
			long got = sys_read(p.fd[0], ktest_kbuf(in + taken), ask);
			if (got != want)
				ktest_fail(t, __FILE__, __LINE__, "%s: read %u of %u queued gave %ld", c.name, ask,
					written - taken, got);
			if (got > 0)
				taken += static_cast<unsigned>(got);
			KT_EXPECT(t, pi->nr_spare + pi->nrbufs <= PIPE_BUFFERS);
			return got > 0;
		};
		// The writes go in as far as they fit; the reads drain the ring
		// when a write finds it full.
		unsigned rest = c.writes[0];
		while (rest) {
			long n = sys_write(p.fd[1], ktest_kbuf(out + written), rest);
			if (n == -EAGAIN) {
				if (!read_next())
					break;
				continue;
			}
			if (n <= 0) {
				ktest_fail(t, __FILE__, __LINE__, "%s: write of %u gave %ld", c.name, rest, n);
				break;
			}
			written += static_cast<unsigned>(n);
			rest -= static_cast<unsigned>(n);
			KT_EXPECT(t, pi->nr_spare + pi->nrbufs <= PIPE_BUFFERS);
			if (!rest && ++w < 4)
				rest = c.writes[w];
		}
		while (taken < written)
			if (!read_next())
				break;
		KT_EXPECT_EQ(t, taken, written);
		KT_EXPECT_EQ(t, pi->nrbufs, 0);
		if (memcmp(in, out, written))
			ktest_fail(t, __FILE__, __LINE__, "%s: the bytes read differ from the bytes written", c.name);
	}
}

// A read whose destination ends part-way (a one-page vmalloc area and its
// unmapped guard page) returns the whole pages it stored and leaves the
// page it could not finish in the pipe, whole; a read with nothing
// writable fails with EFAULT and takes nothing.
void pipe_ring_read_fault_leaves_the_page(ktest_ctx* t)
{
	test_pipe p;
	KT_ASSERT_EQ(t, p.err, 0);
	pipe_info* pi = p.info();
	static char out[4 * PIPE_BUF], in[4 * PIPE_BUF];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = static_cast<char>(i * 7 + 3);
	KT_ASSERT_EQ(t, sys_write(p.fd[1], ktest_kbuf(out), sizeof(out)), static_cast<long>(sizeof(out)));
	char* area = static_cast<char*>(vmalloc(PIPE_BUF));
	KT_ASSERT(t, area);
	struct fault_case {
		unsigned offset;   // into the area
		unsigned ask;
		long want;
	};
	static const fault_case cases[] = {
		{ 0, 2 * PIPE_BUF, PIPE_BUF },          // the second page meets the guard
		{ PIPE_BUF, PIPE_BUF, -EFAULT },        // nothing writable
		{ 100, 2 * PIPE_BUF, -EFAULT },         // the first page already crosses it
	};
	unsigned taken = 0;
	for (const fault_case& c : cases) {
		long got = sys_read(p.fd[0], ktest_kbuf(area + c.offset), c.ask);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "read of %u at %u gave %ld, want %ld", c.ask, c.offset, got,
				c.want);
		if (got > 0) {
			KT_EXPECT(t, !memcmp(area + c.offset, out + taken, static_cast<size_t>(got)));
			taken += static_cast<unsigned>(got);
		}
		KT_EXPECT_EQ(t, bytes_queued(p.fd[0]), static_cast<int>(sizeof(out) - taken));
		KT_EXPECT(t, pi->nr_spare + pi->nrbufs <= PIPE_BUFFERS);
	}
	KT_EXPECT_EQ(t, sys_read(p.fd[0], ktest_kbuf(in), sizeof(in)), static_cast<long>(sizeof(out) - taken));
	KT_EXPECT(t, !memcmp(in, out + taken, sizeof(out) - taken));
	vfree(area);
}

} // namespace

KTEST_SUITE(pipe,
	KTEST_CASE(pipe_small_writes_merge),
	KTEST_CASE(pipe_full_blocks_or_fails),
	KTEST_CASE(pipe_buf_writes_never_interleave),
	KTEST_CASE(pipe_end_of_file_and_eagain),
	KTEST_CASE(pipe_without_readers_epipe),
	KTEST_CASE(pipe_create_flags),
	KTEST_CASE(pipe_name_and_no_leaks),
	KTEST_CASE(fifo_nonblocking_opens_and_hangup),
	KTEST_CASE(pipe_poll_masks_by_end_and_state),
	KTEST_CASE(fifo_blocking_open_waits_for_partner),
	KTEST_CASE(pipe_spares_stay_within_the_ring),
	KTEST_CASE(pipe_ring_runs_keep_order_and_counts),
	KTEST_CASE(pipe_ring_read_fault_leaves_the_page));
