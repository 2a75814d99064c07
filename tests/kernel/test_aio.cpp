// Asynchronous I/O paths no file of the system takes yet, through a test
// file whose reads finish later: a request queued by the driver and
// completed from a timer, a request that asks to be retried and is kicked
// from a timer (the retry runs on the "aio" queue in the owner's address
// space and writes to its memory), short transfers continued (on a file,
// not on a stream), a failed
// write keeping the bytes it wrote, cancellation by io_cancel, by
// io_destroy and by the exit of the address space.
#include <zuvex/aio.h>
#include <zuvex/anon_inodes.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/sched.h>
#include <zuvex/timer.h>
#include "mm_user.h"

using namespace ktest_mm_user;

namespace {

constexpr unsigned long ANON_PRIVATE = MAP_ANONYMOUS | MAP_PRIVATE;

enum class dev_mode { queued, retry, cancellable, short_parts };

struct test_device {
	dev_mode mode;
	kiocb* iocb;
	int calls;
	int cancels;
	bool worker_ran;
	wheel_timer timer;
};
test_device dev;

void dev_timer(unsigned long)
{
	if (dev.mode == dev_mode::queued)
		(void)aio_complete(dev.iocb, 42, 7);
	else
		kick_iocb(dev.iocb);
}

int dev_cancel(kiocb* iocb, void* event)
{
	dev.cancels++;
	static_cast<io_event_record*>(event)->res = -EINTR;
	// The driver's reference goes; a cancelled request leaves no event.
	(void)aio_complete(iocb, -EINTR, 0);
	return 0;
}

ssize_t dev_aio_read(kiocb* iocb, const iovec* iov, unsigned long, loff_t)
{
	dev.calls++;
	dev.iocb = iocb;
	switch (dev.mode) {
	case dev_mode::queued:
		// The test arms the completion once it has seen the ring empty:
		// a timer armed here could fire before that look on a slow run.
		return -EIOCBQUEUED;
	case dev_mode::cancellable:
		iocb->req_cancel = dev_cancel;
		return -EIOCBQUEUED;
	case dev_mode::short_parts:
		// Two bytes a call, across the vector's entries.
		if (copy_to_user(iov[0].iov_base, "ab", iov[0].iov_len < 2 ? iov[0].iov_len : 2))
			return -EFAULT;
		iocb->req_pos += iov[0].iov_len < 2 ? iov[0].iov_len : 2;
		return iov[0].iov_len < 2 ? static_cast<ssize_t>(iov[0].iov_len) : 2;
	case dev_mode::retry:
		if (dev.calls == 1) {
			(void)mod_timer(&dev.timer, jiffies + 2);
			return -EIOCBRETRY;
		}
		// Kicked: this runs in an "aio" worker on the owner's space.
		dev.worker_ran = current->flags & PF_KTHREAD;
		if (copy_to_user(iov[0].iov_base, "kicked", 6))
			return -EFAULT;
		iocb->req_pos += 6;
		return 6;
	}
	return -EINVAL;
}

// Writes take 3 bytes, then fail.
ssize_t dev_aio_write(kiocb* iocb, const iovec*, unsigned long, loff_t)
{
	if (dev.calls++)
		return -EIO;
	iocb->req_pos += 3;
	return 3;
}

const file_ops dev_fops = { .aio_read = dev_aio_read, .aio_write = dev_aio_write };

// The records the calls read and write, in one user page.
struct user_area {
	unsigned long ctx;
	u32 pad;
	iocb_record cb;
	u32 cbp;
	io_event_record ev[2];
	timespec zero;
	char buf[16];
};

struct aio_fixture {
	user_space us;
	user_area* u = nullptr;
	int fd = -1;
	aio_fixture(dev_mode mode)
	{
		dev = {};
		dev.mode = mode;
		setup_timer(&dev.timer, dev_timer, 0);
		if (!us.ok())
			return;
		unsigned long a = map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
		if (mm_result_is_error(a))
			return;
		u = reinterpret_cast<user_area*>(a);
		user_area init = {};
		fd = anon_inode_getfd("[aiotest]", &dev_fops, nullptr, O_RDWR);
		init.cb.aio_lio_opcode = IOCB_CMD_PREAD;
		init.cb.aio_fildes = static_cast<u32>(fd);
		init.cb.aio_buf = reinterpret_cast<unsigned long>(u->buf);
		init.cb.aio_nbytes = 6;
		init.cb.aio_data = 0xabcdef;
		init.cbp = static_cast<u32>(reinterpret_cast<unsigned long>(&u->cb));
		if (copy_to_user(u, &init, sizeof(init)) || sys_io_setup(4, ktest_kbuf(&u->ctx)))
			u = nullptr;
	}
	~aio_fixture()
	{
		(void)del_timer_sync(&dev.timer);
		if (fd >= 0)
			(void)sys_close(static_cast<unsigned>(fd));
	}
	bool ok() const { return u && fd >= 0; }
	long submit() { return sys_io_submit(u->ctx, 1, ktest_kbuf(reinterpret_cast<user_ptr<iocb_record>*>(&u->cbp))); }
	io_event_record event(int i)
	{
		io_event_record e = {};
		(void)copy_from_user(&e, &u->ev[i], sizeof(e));
		return e;
	}
};

void queued_request_completes_from_a_timer(ktest_ctx* t)
{
	aio_fixture f(dev_mode::queued);
	KT_ASSERT(t, f.ok());
	KT_EXPECT_EQ(t, f.submit(), 1);
	KT_EXPECT_EQ(t, sys_io_getevents(f.u->ctx, 0, 1, ktest_kbuf(f.u->ev), ktest_kbuf(&f.u->zero)), 0);
	(void)mod_timer(&dev.timer, jiffies + 2);
	KT_EXPECT_EQ(t, sys_io_getevents(f.u->ctx, 1, 2, ktest_kbuf(f.u->ev), nullptr), 1);
	io_event_record e = f.event(0);
	KT_EXPECT_EQ(t, e.res, 42);
	KT_EXPECT_EQ(t, e.res2, 7);
	KT_EXPECT_EQ(t, e.data, 0xabcdefull);
	KT_EXPECT_EQ(t, e.obj, static_cast<u64>(f.u->cbp));
	KT_EXPECT_EQ(t, dev.calls, 1);
	// Without a cancel method there is nothing io_cancel can do.
	KT_EXPECT_EQ(t, sys_io_cancel(f.u->ctx, ktest_kbuf(&f.u->cb), ktest_kbuf(f.u->ev)), -EINVAL);
	KT_EXPECT_EQ(t, sys_io_destroy(f.u->ctx), 0);
}

void kicked_retry_runs_in_the_owners_address_space(ktest_ctx* t)
{
	aio_fixture f(dev_mode::retry);
	KT_ASSERT(t, f.ok());
	KT_EXPECT_EQ(t, f.submit(), 1);
	KT_EXPECT_EQ(t, dev.calls, 1);
	// io_getevents runs a kicked request it finds on the run list itself,
	// in the caller: nothing collects events until the kick's work has
	// run the retry (on a loaded host the kick can come before a
	// collector would start waiting).
	for (int i = 0; i < 10000 && dev.calls < 2; i++)
		msleep(1);
	KT_EXPECT_EQ(t, dev.calls, 2);
	KT_EXPECT_EQ(t, sys_io_getevents(f.u->ctx, 1, 1, ktest_kbuf(f.u->ev), nullptr), 1);
	KT_EXPECT_EQ(t, f.event(0).res, 6);
	KT_EXPECT(t, dev.worker_ran);
	char got[7] = {};
	KT_EXPECT_EQ(t, copy_from_user(got, f.u->buf, 6), 0ul);
	KT_EXPECT_STREQ(t, got, "kicked");
	KT_EXPECT_EQ(t, sys_io_destroy(f.u->ctx), 0);
}

void cancel_fills_the_event_and_leaves_the_ring_empty(ktest_ctx* t)
{
	aio_fixture f(dev_mode::cancellable);
	KT_ASSERT(t, f.ok());
	KT_EXPECT_EQ(t, f.submit(), 1);
	KT_EXPECT_EQ(t, sys_io_cancel(f.u->ctx, ktest_kbuf(&f.u->cb), ktest_kbuf(f.u->ev)), 0);
	KT_EXPECT_EQ(t, dev.cancels, 1);
	io_event_record e = f.event(0);
	KT_EXPECT_EQ(t, e.res, -EINTR);
	KT_EXPECT_EQ(t, e.data, 0xabcdefull);
	KT_EXPECT_EQ(t, e.obj, static_cast<u64>(f.u->cbp));
	KT_EXPECT_EQ(t, sys_io_getevents(f.u->ctx, 1, 1, ktest_kbuf(f.u->ev), ktest_kbuf(&f.u->zero)), 0);
	KT_EXPECT_EQ(t, sys_io_cancel(f.u->ctx, ktest_kbuf(&f.u->cb), ktest_kbuf(f.u->ev)), -EINVAL);
	KT_EXPECT_EQ(t, sys_io_destroy(f.u->ctx), 0);
}

// A file that transfers less than asked is called again until the count
// is reached; a write that fails after some bytes reports those bytes.
void short_transfers_continue_and_errors_keep_the_bytes_done(ktest_ctx* t)
{
	aio_fixture f(dev_mode::short_parts);
	KT_ASSERT(t, f.ok());
	iocb_record cb = {};
	cb.aio_lio_opcode = IOCB_CMD_PREAD;
	cb.aio_fildes = static_cast<u32>(f.fd);
	cb.aio_buf = reinterpret_cast<unsigned long>(f.u->buf);
	cb.aio_nbytes = 5;
	KT_ASSERT_EQ(t, copy_to_user(&f.u->cb, &cb, sizeof(cb)), 0ul);
	KT_EXPECT_EQ(t, f.submit(), 1);
	KT_EXPECT_EQ(t, dev.calls, 3);
	KT_EXPECT_EQ(t, sys_io_getevents(f.u->ctx, 1, 1, ktest_kbuf(f.u->ev), nullptr), 1);
	KT_EXPECT_EQ(t, f.event(0).res, 5);
	char got[6] = {};
	KT_EXPECT_EQ(t, copy_from_user(got, f.u->buf, 5), 0ul);
	KT_EXPECT_STREQ(t, got, "ababa");
	dev.calls = 0;
	cb.aio_lio_opcode = IOCB_CMD_PWRITE;
	cb.aio_nbytes = 8;
	KT_ASSERT_EQ(t, copy_to_user(&f.u->cb, &cb, sizeof(cb)), 0ul);
	KT_EXPECT_EQ(t, f.submit(), 1);
	KT_EXPECT_EQ(t, dev.calls, 2);
	KT_EXPECT_EQ(t, sys_io_getevents(f.u->ctx, 1, 1, ktest_kbuf(f.u->ev), nullptr), 1);
	KT_EXPECT_EQ(t, f.event(0).res, 3);
	KT_EXPECT_EQ(t, sys_io_destroy(f.u->ctx), 0);
}

// On a stream (a pipe or a socket) the first part a read returns is the
// result: nothing more is asked for, where a regular file is called again
// until the count is reached.  The test file lends the shared anonymous
// inode each type for the one submission.
void stream_read_completes_on_its_first_part(ktest_ctx* t)
{
	static constexpr struct {
		unsigned type;
		int calls;
		long res;
	} cases[] = { { S_IFIFO, 1, 2 }, { S_IFSOCK, 1, 2 }, { S_IFREG, 3, 5 } };
	for (const auto& c : cases) {
		aio_fixture f(dev_mode::short_parts);
		KT_ASSERT(t, f.ok());
		iocb_record cb = {};
		cb.aio_lio_opcode = IOCB_CMD_PREAD;
		cb.aio_fildes = static_cast<u32>(f.fd);
		cb.aio_buf = reinterpret_cast<unsigned long>(f.u->buf);
		cb.aio_nbytes = 5;
		KT_ASSERT_EQ(t, copy_to_user(&f.u->cb, &cb, sizeof(cb)), 0ul);
		inode* ino = nullptr;
		{
			file_ref ref = fget_ref(static_cast<unsigned>(f.fd));
			KT_ASSERT(t, ref);
			ino = ref->f_path.dentry->d_inode;
		}
		const unsigned saved = ino->i_mode;
		ino->i_mode = c.type | (saved & ~S_IFMT);
		const long submitted = f.submit();
		ino->i_mode = saved;
		KT_EXPECT_EQ(t, submitted, 1);
		KT_EXPECT_EQ(t, dev.calls, c.calls);
		KT_EXPECT_EQ(t, sys_io_getevents(f.u->ctx, 1, 1, ktest_kbuf(f.u->ev), nullptr), 1);
		KT_EXPECT_EQ(t, f.event(0).res, c.res);
		KT_EXPECT_EQ(t, sys_io_destroy(f.u->ctx), 0);
	}
}

void destroy_and_exit_cancel_what_is_active(ktest_ctx* t)
{
	{
		aio_fixture f(dev_mode::cancellable);
		KT_ASSERT(t, f.ok());
		KT_EXPECT_EQ(t, f.submit(), 1);
		KT_EXPECT_EQ(t, sys_io_destroy(f.u->ctx), 0);
		KT_EXPECT_EQ(t, dev.cancels, 1);
		KT_EXPECT_EQ(t, sys_io_submit(f.u->ctx, 1, ktest_kbuf(reinterpret_cast<user_ptr<iocb_record>*>(&f.u->cbp))), -EINVAL);
	}
	{
		aio_fixture f(dev_mode::cancellable);
		KT_ASSERT(t, f.ok());
		KT_EXPECT_EQ(t, f.submit(), 1);
		KT_EXPECT_EQ(t, dev.cancels, 0);
	}
	// The address space went with the fixture: its context was ended.
	KT_EXPECT_EQ(t, dev.cancels, 1);
}

} // namespace

KTEST_SUITE(aio,
	KTEST_CASE(queued_request_completes_from_a_timer),
	KTEST_CASE(kicked_retry_runs_in_the_owners_address_space),
	KTEST_CASE(cancel_fills_the_event_and_leaves_the_ring_empty),
	KTEST_CASE(short_transfers_continue_and_errors_keep_the_bytes_done),
	KTEST_CASE(stream_read_completes_on_its_first_part),
	KTEST_CASE(destroy_and_exit_cancel_what_is_active));
