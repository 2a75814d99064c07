// Unix-domain sockets from inside the kernel: the automatic-name search in
// a reduced name space ends with -ENOSPC once every name is taken by socks
// of one type, while socks of another type still find names; a send that
// starts while a collection runs waits for its end, then succeeds.
#include <zuvex/net/af_unix.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include "ktest_threads.h"

namespace {

int autobind(socket* so)
{
	sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	return kernel_bind(so, &a, sizeof(u16));
}

void test_autobind_search_ends_when_every_name_is_taken(ktest_ctx* t)
{
	constexpr int space = 4;
	unix_autobind_limit_for_test(space, 0);
	socket* dgram[space + 1] = {};
	for (int i = 0; i <= space; i++)
		KT_ASSERT_EQ(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &dgram[i]), 0);
	for (int i = 0; i < space; i++) {
		KT_EXPECT_EQ(t, autobind(dgram[i]), 0);
		sockaddr_un got;
		int len = 0;
		KT_EXPECT_EQ(t, kernel_getsockname(dgram[i], &got, &len), 0);
		KT_EXPECT_EQ(t, len, 8);
		char want[6];
		snprintf(want, sizeof(want), "%05x", i);
		KT_EXPECT(t, got.sun_path[0] == 0 && !memcmp(got.sun_path + 1, want, 5));
	}
	KT_EXPECT_EQ(t, autobind(dgram[space]), -ENOSPC);
	// The same names are free for another type.
	socket* stream;
	KT_ASSERT_EQ(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &stream), 0);
	KT_EXPECT_EQ(t, autobind(stream), 0);
	// A released name can be found again.
	sock_release(dgram[1]);
	dgram[1] = nullptr;
	KT_EXPECT_EQ(t, autobind(dgram[space]), 0);
	int len = 0;
	sockaddr_un got;
	KT_EXPECT_EQ(t, kernel_getsockname(dgram[space], &got, &len), 0);
	KT_EXPECT(t, !memcmp(got.sun_path + 1, "00001", 5));
	sock_release(stream);
	for (socket* so : dgram)
		if (so)
			sock_release(so);
	unix_autobind_limit_for_test(UNIX_AUTOBIND_SPACE, 0x100);
}

struct send_job {
	socket* so;
	int result = -1;
};

void send_one_byte(void* arg)
{
	auto* job = static_cast<send_job*>(arg);
	char c = 'g';
	iovec iov = { ktest_kbuf(&c), 1 };
	msghdr msg = {};
	job->result = kernel_sendmsg(job->so, &msg, &iov, 1, 1);
}

void test_send_waits_for_a_collection(ktest_ctx* t)
{
	socket* a;
	socket* b;
	KT_ASSERT_EQ(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &a), 0);
	KT_ASSERT_EQ(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &b), 0);
	KT_ASSERT_EQ(t, a->ops->socketpair(a, b), 0);
	send_job job = { a };
	ktest_thread th = {};
	// Let go before the thread's handle joins it, however the test ends.
	struct collection_held {
		bool on = true;
		collection_held() { unix_gc_hold_for_test(true); }
		~collection_held() { release(); }
		void release()
		{
			if (on)
				unix_gc_hold_for_test(false);
			on = false;
		}
	} held;
	KT_ASSERT(t, ktest_thread_run(&th, send_one_byte, &job, "unix-gc-send"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
	KT_EXPECT_EQ(t, job.result, -1);
	KT_EXPECT_EQ(t, skb_queue_len(&b->sk->sk_receive_queue), 0u);
	held.release();
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, job.result, 1);
	KT_EXPECT_EQ(t, skb_queue_len(&b->sk->sk_receive_queue), 1u);
	sock_release(a);
	sock_release(b);
}

} // namespace

KTEST_SUITE(af_unix, KTEST_CASE(test_autobind_search_ends_when_every_name_is_taken),
	KTEST_CASE(test_send_waits_for_a_collection));
