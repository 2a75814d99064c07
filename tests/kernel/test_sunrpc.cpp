// The RPC client: wait queues with owner batches, level budgets and queue
// timers; slots, xids, the congestion window and timeouts of a transport;
// the round-trip estimator; credentials; the rpcbind decoders; and whole
// calls over loopback UDP against a scripted peer (a kernel thread with a
// socket of its own) that answers well, badly or not at all, with the
// task, buffer and kmalloc caches back where they started.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/sunrpc/xprt.h>
#include <zuvex/delay.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/ktest.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/random.h>
#include <zuvex/rcupdate.h>
#include <zuvex/workqueue.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uio.h>
#include <zuvex/user_account.h>
#include "ktest_threads.h"
#include "log_capture.h"
#include "sunrpc_test.h"
#include "ktest_util.h"

namespace {

using namespace sunrpc_test;

// Scheduler ---------------------------------------------------------------------------------

rpc_task* bare_task(int owner, s8 priority = RPC_PRIORITY_NORMAL)
{
	rpc_task_params p = {};
	p.priority = priority;
	rpc_task* task = rpc_task_new(&p);
	if (task)
		task->owner = owner;
	return task;
}

// Ends a task that the test drove by hand (it never ran its steps).
void release_task(rpc_task* task)
{
	if (task->client && !list_empty(&task->client_link)) {
		spin_guard g(&task->client->lock);
		list_del_init(&task->client_link);
	}
	clear_bit(RPC_TASK_RUNNING, &task->runstate);
	clear_bit(RPC_TASK_ACTIVE, &task->runstate);
	rpc_put_task(task);
}

void test_owner_batches_of_16(ktest_ctx* t)
{
	rpc_wait_queue q;
	rpc_init_priority_queue(&q, "test_batches");
	rpc_task* tasks[21] = {};
	for (int i = 0; i < 21; i++) {
		tasks[i] = bare_task(i < 20 ? 1000 : 2000);
		KT_ASSERT(t, tasks[i]);
		rpc_sleep_on(&q, tasks[i], nullptr);
	}
	KT_EXPECT_EQ(t, rpc_qlen(&q), 21u);
	for (int call = 1; call <= 17; call++) {
		rpc_task* w = rpc_wake_up_next(&q);
		KT_ASSERT(t, w);
		KT_EXPECT_EQ(t, w->owner, call <= 16 ? 1000 : 2000);
		if (call <= 16)
			KT_EXPECT_EQ(t, w, tasks[call - 1]);   // in the order they slept
	}
	while (rpc_wake_up_next(&q)) {
	}
	KT_EXPECT_EQ(t, rpc_qlen(&q), 0u);
	for (auto* task : tasks)
		release_task(task);
	rpc_destroy_wait_queue(&q);
}

void test_level_budgets(ktest_ctx* t)
{
	rpc_wait_queue q;
	rpc_init_priority_queue(&q, "test_levels");
	// Six normal tasks and two low ones, each of its own owner.
	rpc_task* normal[6];
	rpc_task* low[2];
	for (int i = 0; i < 6; i++) {
		normal[i] = bare_task(100 + i);
		KT_ASSERT(t, normal[i]);
		rpc_sleep_on(&q, normal[i], nullptr);
	}
	for (int i = 0; i < 2; i++) {
		low[i] = bare_task(200 + i, RPC_PRIORITY_LOW);
		KT_ASSERT(t, low[i]);
		rpc_sleep_on(&q, low[i], nullptr);
	}
	// Normal is left after 4 batches, low after 1, and the scan wraps from
	// low past the empty high level back to normal.
	rpc_task* want[] = { normal[0], normal[1], normal[2], normal[3], low[0], normal[4], normal[5], low[1] };
	for (auto* w : want)
		KT_EXPECT_EQ(t, rpc_wake_up_next(&q), w);
	KT_EXPECT(t, rpc_wake_up_next(&q) == nullptr);
	// An empty queue resets to the highest level.
	KT_EXPECT_EQ(t, q.priority, 2u);
	// High is left after 16 batches: entered by the scan (here from low),
	// 17 high tasks of their own owners and one normal task give 16 high,
	// the normal one, the last high one.  (A reset queue counts its first
	// batch at high against the budget: 15 more follow it.)
	rpc_task* seed = bare_task(250, RPC_PRIORITY_LOW);
	KT_ASSERT(t, seed);
	rpc_sleep_on(&q, seed, nullptr);
	KT_EXPECT_EQ(t, rpc_wake_up_next(&q), seed);
	KT_EXPECT_EQ(t, q.priority, 0u);
	rpc_task* high[17];
	for (int i = 0; i < 17; i++) {
		high[i] = bare_task(300 + i, RPC_PRIORITY_HIGH);
		KT_ASSERT(t, high[i]);
		rpc_sleep_on(&q, high[i], nullptr);
	}
	rpc_task* one = bare_task(400);
	KT_ASSERT(t, one);
	rpc_sleep_on(&q, one, nullptr);
	for (int i = 0; i < 16; i++)
		KT_EXPECT_EQ(t, rpc_wake_up_next(&q), high[i]);
	KT_EXPECT_EQ(t, rpc_wake_up_next(&q), one);
	KT_EXPECT_EQ(t, rpc_wake_up_next(&q), high[16]);
	KT_EXPECT(t, rpc_wake_up_next(&q) == nullptr);
	for (auto* task : high)
		release_task(task);
	release_task(one);
	release_task(seed);
	for (auto* task : normal)
		release_task(task);
	for (auto* task : low)
		release_task(task);
	rpc_destroy_wait_queue(&q);
}

void test_queue_timer_rearms_for_the_next_expiry(ktest_ctx* t)
{
	rpc_wait_queue q, other;
	rpc_init_wait_queue(&q, "test_timer");
	rpc_init_wait_queue(&other, "test_other");
	rpc_task* early = bare_task(1);
	rpc_task* late = bare_task(1);
	KT_ASSERT(t, early && late);
	early->timeout = 200;
	rpc_sleep_on(&q, early, nullptr);
	unsigned long first = q.expires;
	late->timeout = 100000;
	rpc_sleep_on(&q, late, nullptr);
	KT_EXPECT_EQ(t, q.expires, first);   // the earlier expiry keeps the timer
	// Waking on another queue does nothing.
	rpc_wake_up_queued_task(&other, early);
	KT_EXPECT(t, rpc_is_queued(early));
	unsigned long deadline = jiffies + 5000;
	while (rpc_is_queued(early) && time_before(jiffies, deadline))
		msleep(20);
	KT_EXPECT(t, !rpc_is_queued(early));
	KT_EXPECT_EQ(t, early->status, -ETIMEDOUT);
	KT_EXPECT(t, rpc_is_queued(late));
	KT_EXPECT_EQ(t, q.expires, late->expires);
	KT_EXPECT(t, timer_pending(&q.timer));
	rpc_wake_up_queued_task(&q, late);
	KT_EXPECT(t, !timer_pending(&q.timer));
	release_task(early);
	release_task(late);
	rpc_destroy_wait_queue(&q);
	rpc_destroy_wait_queue(&other);
}

void test_buffer_pool_limit(ktest_ctx* t)
{
	kmem_cache* buffers = slab_cache_named("rpc_buffers");
	KT_ASSERT(t, buffers);
	rpc_task* task = bare_task(1);
	KT_ASSERT(t, task);
	unsigned long before = slab_cache_active(buffers);
	void* small = rpc_malloc(task, 2044);
	KT_ASSERT(t, small);
	KT_EXPECT_EQ(t, slab_cache_active(buffers), before + 1);
	KT_EXPECT_EQ(t, static_cast<size_t*>(small)[-1], 2048u);
	void* big = rpc_malloc(task, 2045);
	KT_ASSERT(t, big);
	KT_EXPECT_EQ(t, slab_cache_active(buffers), before + 1);
	KT_EXPECT_EQ(t, static_cast<size_t*>(big)[-1], 2049u);
	rpc_free(small);
	rpc_free(big);
	KT_EXPECT_EQ(t, slab_cache_active(buffers), before);
	rpc_put_task(task);
}

// Asynchronous calls and their outcome -------------------------------------------------------

struct call_outcome {
	volatile int status = 1;
	volatile int dones = 0;
	volatile int releases = 0;
};
void outcome_done(rpc_task* task, void* data)
{
	auto* o = static_cast<call_outcome*>(data);
	o->status = task->status;
	o->dones = o->dones + 1;
}
void outcome_release(void* data)
{
	auto* o = static_cast<call_outcome*>(data);
	o->releases = o->releases + 1;
}
const rpc_task_callbacks outcome_ops = { nullptr, outcome_done, outcome_release };

// Waits up to 10 s for pred(); the bound only keeps a broken case from
// hanging the suite.
template <typename Pred> bool wait_for(Pred pred)
{
	for (int i = 0; i < 1000 && !pred(); i++)
		msleep(10);
	return pred();
}

// Retransmits after a second: no retransmission by accident under load.
const rpc_timeout_policy patient_timeout = { 1000, 4000, 1000, 3, 0 };

// Transport ---------------------------------------------------------------------------------

rpc_task* client_task(rpc_client* clnt)
{
	rpc_task_params p = {};
	p.client = clnt;
	return rpc_task_new(&p);
}

void test_17th_slot_waits_and_xids_count_up(ktest_ctx* t)
{
	rpc_client* clnt = test_client(PEER_PORT, 0);
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_xprt* xprt = clnt->xprt;
	KT_EXPECT_EQ(t, xprt->max_reqs, 16u);
	rpc_task* tasks[17];
	for (int i = 0; i < 17; i++) {
		tasks[i] = client_task(clnt);
		KT_ASSERT(t, tasks[i]);
		xprt_slot_reserve(tasks[i]);
	}
	for (int i = 0; i < 16; i++)
		KT_EXPECT(t, tasks[i]->slot != nullptr);
	KT_EXPECT_EQ(t, tasks[1]->slot->xid, tasks[0]->slot->xid + 1);
	KT_EXPECT(t, tasks[16]->slot == nullptr);
	KT_EXPECT_EQ(t, tasks[16]->status, -EAGAIN);
	KT_EXPECT(t, rpc_is_queued(tasks[16]));
	KT_EXPECT_EQ(t, tasks[16]->waitqueue, &xprt->backlog);
	xprt_slot_release(tasks[0]);
	KT_EXPECT(t, !rpc_is_queued(tasks[16]));
	xprt_slot_reserve(tasks[16]);
	KT_EXPECT(t, tasks[16]->slot != nullptr);
	for (auto* task : tasks) {
		xprt_slot_release(task);
		release_task(task);
	}
	rpc_shutdown_client(clnt);
}

void test_cwnd_opens_and_halves(ktest_ctx* t)
{
	rpc_client* clnt = test_client(PEER_PORT, 0);
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_xprt* xprt = clnt->xprt;
	rpc_task* a = client_task(clnt);
	rpc_task* b = client_task(clnt);
	KT_ASSERT(t, a && b);
	xprt_slot_reserve(a);
	xprt_slot_reserve(b);
	KT_EXPECT_EQ(t, xprt->cwnd, 256u);
	// The first request takes the lock and the only credit.
	KT_EXPECT_EQ(t, xprt_reserve_xprt_cong(a), 1);
	KT_EXPECT_EQ(t, xprt->cong, 256u);
	xprt_release_xprt_cong(xprt, a);
	// The second waits for the lock: no credit left.
	KT_EXPECT_EQ(t, xprt_reserve_xprt_cong(b), 0);
	KT_EXPECT(t, rpc_is_queued(b));
	// A reply while the window is full opens it: 256 -> 512; the credit
	// given back lets the second one send.
	xprt_adjust_cwnd(a, 0);
	KT_EXPECT_EQ(t, xprt->cwnd, 512u);
	KT_EXPECT(t, !rpc_is_queued(b));
	KT_EXPECT_EQ(t, xprt->snd_task, b);
	xprt_release_xprt_cong(xprt, b);
	// Timeouts halve it, never below one request.
	xprt_adjust_cwnd(b, -ETIMEDOUT);
	KT_EXPECT_EQ(t, xprt->cwnd, 256u);
	xprt_adjust_cwnd(b, -ETIMEDOUT);
	KT_EXPECT_EQ(t, xprt->cwnd, 256u);
	KT_EXPECT_EQ(t, xprt->cong, 0u);
	xprt_slot_release(a);
	xprt_slot_release(b);
	release_task(a);
	release_task(b);
	rpc_shutdown_client(clnt);
}

void test_linear_timeouts(ktest_ctx* t)
{
	static const rpc_timeout_policy policy = { 5000, 30000, 5000, 5, 0 };
	rpc_client* clnt = test_client(PEER_PORT, 0, &policy);
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_task* task = client_task(clnt);
	KT_ASSERT(t, task);
	unsigned long start = jiffies;
	xprt_slot_reserve(task);
	rpc_request_slot* req = task->slot;
	KT_ASSERT(t, req);
	KT_EXPECT_EQ(t, req->timeout, 5000u);
	KT_EXPECT(t, req->majortimeo - start >= 30000 && req->majortimeo - jiffies <= 30000);
	static const unsigned long steps[] = { 10000, 15000, 20000, 25000, 30000, 30000 };
	for (unsigned long want : steps) {
		KT_EXPECT_EQ(t, xprt_adjust_timeout(req), 0);
		KT_EXPECT_EQ(t, req->timeout, want);
	}
	// Past the major timeout: back to the initial value.
	req->majortimeo = jiffies - 1;
	KT_EXPECT_EQ(t, xprt_adjust_timeout(req), -ETIMEDOUT);
	KT_EXPECT_EQ(t, req->timeout, 5000u);
	KT_EXPECT_EQ(t, req->retries, 0u);
	xprt_slot_release(task);
	release_task(task);
	rpc_shutdown_client(clnt);
}

void test_rtt_estimator(ktest_ctx* t)
{
	rpc_rtt_estimator est;
	rpc_init_rtt(&est, 1100);
	KT_EXPECT_EQ(t, est.srtt[0], 7200u);
	KT_EXPECT_EQ(t, est.sdrtt[0], 200u);
	for (unsigned c = 0; c <= 5; c++)
		KT_EXPECT_EQ(t, rpc_calc_rto(&est, c), 1100u);
	rpc_init_rtt(&est, 100);
	KT_EXPECT_EQ(t, est.srtt[2], 0u);
	rpc_update_rtt(&est, 3, 0);   // counts as 1 tick
	KT_EXPECT_EQ(t, est.srtt[2], 1u);
	rpc_update_rtt(&est, 3, -5);  // a wrapped sample changes nothing
	KT_EXPECT_EQ(t, est.srtt[2], 1u);
	for (int i = 0; i < 20; i++)
		rpc_update_rtt(&est, 3, 1000000);
	KT_EXPECT_EQ(t, rpc_calc_rto(&est, 3), 60000u);
	rpc_update_rtt(&est, 0, 1000000);   // class 0 keeps no estimate
	KT_EXPECT_EQ(t, rpc_calc_rto(&est, 0), 100u);
}

// A reply that arrived while the reply wait timed out: the timeout
// yields to it (status 0) instead of retransmitting.
void test_reply_racing_the_timeout(ktest_ctx* t)
{
	rpc_client* clnt = test_client(PEER_PORT, 0);
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_task* task = client_task(clnt);
	KT_ASSERT(t, task);
	xprt_slot_reserve(task);
	KT_ASSERT(t, task->slot);
	task->status = -ETIMEDOUT;
	task->slot->received = 40;
	xprt_timer(task);
	KT_EXPECT_EQ(t, task->status, 0);
	task->status = -ETIMEDOUT;
	task->slot->received = 0;
	xprt_timer(task);
	KT_EXPECT_EQ(t, task->status, -ETIMEDOUT);
	xprt_slot_release(task);
	release_task(task);
	rpc_shutdown_client(clnt);
}

// The first port of an empty range divided by its zero width; an
// inverted range gave ports outside it.
void test_first_port_of_an_empty_range_divided_by_zero(ktest_ctx* t)
{
	static const u16 randoms[] = { 0, 7, 357, 65535 };
	for (u16 r : randoms) {
		KT_EXPECT_EQ(t, xs_first_port_for(665, 665, r), 665u);
		KT_EXPECT_EQ(t, xs_first_port_for(1023, 665, r), 1023u);
		u16 p = xs_first_port_for(665, 1023, r);
		KT_EXPECT(t, p >= 665 && p < 1023);
	}
}

// Credentials -------------------------------------------------------------------------------

group_set* groups_of(int n, gid_t first)
{
	group_set* g = groups_alloc(n);
	if (!g)
		return nullptr;
	for (int i = 0; i < n; i++)
		g->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK] = first + static_cast<gid_t>(i);
	return g;
}

void test_unix_creds_shared_by_equal_identities(ktest_ctx* t)
{
	rpc_client* clnt = test_client(PEER_PORT, 0, &quick_timeout, RPC_AUTH_UNIX);
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_auth* auth = clnt->auth;
	KT_EXPECT_EQ(t, auth, &unix_auth);
	group_set* g3 = groups_of(3, 500);
	group_set* g3b = groups_of(3, 500);
	group_set* g2 = groups_of(2, 500);
	group_set* g20 = groups_of(20, 600);
	KT_ASSERT(t, g3 && g3b && g2 && g20);
	rpc_identity a = { 4242, 77, g3, 0 }, b = { 4242, 77, g3b, 0 }, c = { 4242, 77, g2, 0 }, d = { 4243, 77, g20, 0 };
	rpc_cred* ca = auth->flavour->lookup_cred(auth, &a, 0);
	rpc_cred* cb = auth->flavour->lookup_cred(auth, &b, 0);
	rpc_cred* cc = auth->flavour->lookup_cred(auth, &c, 0);
	rpc_cred* cd = auth->flavour->lookup_cred(auth, &d, 0);
	KT_ASSERT(t, !IS_ERR(ca) && !IS_ERR(cb) && !IS_ERR(cc) && !IS_ERR(cd));
	KT_EXPECT_EQ(t, ca, cb);
	KT_EXPECT(t, cc != ca);
	// 20 groups: the credential keeps the first 16, and marshals 16.
	unx_cred* ucd = container_of(cd, &unx_cred::base);
	KT_EXPECT_EQ(t, ucd->gids[15], 615u);
	rpc_task* task = client_task(clnt);
	KT_ASSERT(t, task);
	task->msg.cred = cd;
	alignas(4) u8 out[200];
	auto* p = reinterpret_cast<xdr_word*>(out);
	xdr_word* end = cd->methods->marshal(task, p);
	u32 nodelen = xdr_round_up(static_cast<u32>(clnt->nodelen));
	xdr_word* count = p + 3 + 1 + nodelen / 4 + 2;
	KT_EXPECT_EQ(t, ntohl(p[0]), RPC_AUTH_UNIX);
	KT_EXPECT_EQ(t, ntohl(*count), 16u);
	KT_EXPECT_EQ(t, end, count + 1 + 16 + 2);
	KT_EXPECT_EQ(t, ntohl(p[1]), static_cast<u32>((end - 2 - (p + 2)) * 4));
	task->msg.cred = nullptr;
	release_task(task);
	// Out of date: destroyed with its last reference instead of kept.
	unsigned unused = rpcauth_unused_count();
	clear_bit(RPCAUTH_CRED_UPTODATE, &cc->flags);
	put_rpccred(cc);
	KT_EXPECT_EQ(t, rpcauth_unused_count(), unused);
	// Up to date: kept on the unused list and found again.
	put_rpccred(cb);
	put_rpccred(ca);
	KT_EXPECT_EQ(t, rpcauth_unused_count(), unused + 1);
	rpc_cred* again = auth->flavour->lookup_cred(auth, &a, 0);
	KT_EXPECT_EQ(t, again, ca);
	put_rpccred(again);
	// The shrinker leaves it alone within a minute of its last use.
	int ignored = rpcauth_cache_shrinker(100);
	(void)ignored;
	KT_EXPECT(t, test_bit(RPCAUTH_CRED_HASHED, &ca->flags));
	put_rpccred(cd);
	put_group_info(g3);
	put_group_info(g3b);
	put_group_info(g2);
	put_group_info(g20);
	rpc_shutdown_client(clnt);
}

void test_flavour_registry(ktest_ctx* t)
{
	static const rpc_auth_flavour second_unix = { nullptr, RPC_AUTH_UNIX, "UNIX2", nullptr, nullptr, nullptr, nullptr };
	static const rpc_auth_flavour too_big = { nullptr, 8, "BIG", nullptr, nullptr, nullptr, nullptr };
	KT_EXPECT_EQ(t, rpcauth_register(&second_unix), -EPERM);
	KT_EXPECT_EQ(t, rpcauth_register(&too_big), -EINVAL);
	KT_EXPECT_EQ(t, rpcauth_unregister(&second_unix), -EPERM);
}

// rpcbind decoders --------------------------------------------------------------------------

struct fake_reply {
	alignas(4) u8 data[128];
	rpc_request_slot slot = {};
	xdr_word* set(const void* bytes, u32 len)
	{
		memset(data, 0x5a, sizeof(data));
		memcpy(data, bytes, len);
		slot.rcv_buf.head = { data, sizeof(data) };
		slot.rcv_buf.len = len;
		slot.rcv_buf.buflen = sizeof(data);
		return reinterpret_cast<xdr_word*>(data);
	}
	xdr_word* set_string(const char* s, u32 n)
	{
		alignas(4) u8 tmp[128] = {};
		u32 len = htonl(n);
		memcpy(tmp, &len, 4);
		memcpy(tmp + 4, s, strlen(s));
		return set(tmp, 4 + xdr_round_up(n));
	}
};

void test_getaddr_universal_addresses(ktest_ctx* t)
{
	static const struct {
		const char* text;
		int result;
		u16 port;
	} cases[] = {
		{ "192.168.1.2.8.1", 0, 2049 },
		{ "1.2.3.4.0.111", 0, 111 },
		{ "10.0.3.1.8.1", 0, 2049 },
		{ "1.2.3.4.999.999", -EIO, 0 },    // bytes above 255
		{ "1.2.3.4.1.2560", -EIO, 0 },     // a run of four digits
		{ "123456789012", -EIO, 0 },       // no dots
		{ "1.2.3.4.5", -EIO, 0 },          // shorter than 11
		{ "1234567890.5", -EIO, 0 },       // one port dot
	};
	fake_reply r;
	for (const auto& c : cases) {
		u16 port = 0xffff;
		xdr_word* p = r.set_string(c.text, static_cast<u32>(strlen(c.text)));
		KT_EXPECT_EQ(t, rpcb_decode_getaddr(&r.slot, p, &port), c.result);
		if (c.result == 0)
			KT_EXPECT_EQ(t, port, c.port);
	}
	// 57 bytes is one more than a universal address may have.
	char long_addr[64];
	memset(long_addr, '1', 53);
	memcpy(long_addr + 53, ".8.1", 5);
	u16 port = 0;
	KT_EXPECT_EQ(t, rpcb_decode_getaddr(&r.slot, r.set_string(long_addr, 57), &port), -EIO);
	KT_EXPECT_EQ(t, rpcb_decode_getaddr(&r.slot, r.set_string(long_addr + 1, 56), &port), 0);
	KT_EXPECT_EQ(t, port, 2049u);
	// A length word claiming more than was received.
	xdr_word* p = r.set_string("192.168.1.2.8.1", 15);
	r.slot.rcv_buf.len = 12;
	KT_EXPECT_EQ(t, rpcb_decode_getaddr(&r.slot, p, &port), -EIO);
}

// The GETPORT and SET decoders read their word with no length check, so a
// short reply yielded whatever the buffer held before.
void test_getport_reply_without_its_word_read_a_stale_word(ktest_ctx* t)
{
	fake_reply r;
	u32 word = htonl(2049);
	xdr_word* p = r.set(&word, 4);
	u16 port = 0;
	KT_EXPECT_EQ(t, rpcb_decode_getport(&r.slot, p, &port), 0);
	KT_EXPECT_EQ(t, port, 2049u);
	r.slot.rcv_buf.len = 0;   // the stale 2049 is still in the buffer
	port = 0;
	KT_EXPECT_EQ(t, rpcb_decode_getport(&r.slot, p, &port), -EIO);
	KT_EXPECT_EQ(t, port, 0u);
	u32 b = 7;
	KT_EXPECT_EQ(t, rpcb_decode_set(&r.slot, p, &b), -EIO);
	r.slot.rcv_buf.len = 4;
	KT_EXPECT_EQ(t, rpcb_decode_set(&r.slot, p, &b), 0);
	KT_EXPECT_EQ(t, b, 2049u);
	word = htonl(70000);
	p = r.set(&word, 4);
	KT_EXPECT_EQ(t, rpcb_decode_getport(&r.slot, p, &port), -EIO);
}

// The scripted peer -------------------------------------------------------------------------

enum peer_mode {
	PEER_SUCCESS, PEER_ACCEPT_STATUS, PEER_DENIED_MISMATCH, PEER_DENIED_AUTH, PEER_SHORT, PEER_RAW_LEN,
	PEER_SILENT, PEER_WRONG_XID_FIRST, PEER_VERF_LEN, PEER_NOT_REPLY, PEER_SILENT_FIRST,
	PEER_SHORT_FIRST, PEER_RPCBIND, PEER_VERF_LIE,
};

struct scripted_peer {
	socket* sock = nullptr;
	task_struct* thread = nullptr;
	volatile bool stop = false;
	volatile peer_mode mode = PEER_SUCCESS;
	volatile u32 arg = 0;        // accept/auth status, length or count by mode
	volatile u32 arg2 = 0;
	int requests = 0;
	u32 xids[8] = {};
	volatile u16 rpcbind_answer = 0;   // PEER_RPCBIND: the port GETPORT returns
	volatile bool hold = false;        // requests wait unanswered while set
	u16 port = PEER_PORT;
	u32 last_prog = 0, last_proc = 0, last_vers = 0;
	u32 tail[4] = {};   // the last four words of the last request
	char text[80] = {}; // the request's bytes after the credential, as text
};

u32 put_reply_head(u8* out, u32 xid, u32 stat)
{
	auto* w = reinterpret_cast<xdr_word*>(out);
	w[0] = xid;
	w[1] = htonl(RPC_REPLY);
	w[2] = htonl(stat);
	return 12;
}

u32 put_accepted(u8* out, u32 xid, u32 verf_len, u32 accept)
{
	u32 n = put_reply_head(out, xid, RPC_MSG_ACCEPTED);
	auto* w = reinterpret_cast<xdr_word*>(out + n);
	*w++ = htonl(RPC_AUTH_NULL);
	*w++ = htonl(verf_len);
	n += 8;
	if (verf_len <= 400) {
		memset(out + n, 0, xdr_round_up(verf_len));
		n += xdr_round_up(verf_len);
	}
	w = reinterpret_cast<xdr_word*>(out + n);
	*w = htonl(accept);
	return n + 4;
}

// The reply to one request, or 0 for none.
u32 peer_answer(scripted_peer* peer, const u8* req, u32 len, u8* out)
{
	if (len < 24)
		return 0;
	const auto* w = reinterpret_cast<const xdr_word*>(req);
	u32 xid = w[0];
	int n = peer->requests++;
	if (n < 8)
		peer->xids[n] = ntohl(xid);
	peer->last_prog = ntohl(w[3]);
	peer->last_proc = ntohl(w[5]);
	peer->last_vers = ntohl(w[4]);
	for (unsigned i = 0; i < 4 && len >= 16; i++)
		peer->tail[i] = ntohl(w[len / 4 - 4 + i]);
	for (u32 i = 0, n = 0; i < len && n + 1 < sizeof(peer->text); i++)
		if (req[i] >= 0x20 && req[i] < 0x7f)
			peer->text[n++] = static_cast<char>(req[i]), peer->text[n] = 0;
	u32 echo = len >= 4 ? w[len / 4 - 1] : 0;
	u32 r;
	switch (peer->mode) {
	case PEER_SUCCESS:
		r = put_accepted(out, xid, 0, RPC_SUCCESS);
		memcpy(out + r, &echo, 4);
		return r + 4;
	case PEER_ACCEPT_STATUS:
		r = put_accepted(out, xid, 0, peer->arg);
		if (peer->arg == RPC_PROG_MISMATCH) {
			auto* v = reinterpret_cast<xdr_word*>(out + r);
			v[0] = htonl(3);
			v[1] = htonl(3);
			r += 8;
		}
		return r;
	case PEER_DENIED_MISMATCH:
		r = put_reply_head(out, xid, RPC_MSG_DENIED);
		reinterpret_cast<xdr_word*>(out + r)[0] = htonl(RPC_MISMATCH);
		reinterpret_cast<xdr_word*>(out + r)[1] = htonl(2);
		reinterpret_cast<xdr_word*>(out + r)[2] = htonl(2);
		return r + 12;
	case PEER_DENIED_AUTH:
		r = put_reply_head(out, xid, RPC_MSG_DENIED);
		reinterpret_cast<xdr_word*>(out + r)[0] = htonl(RPC_AUTH_ERROR);
		reinterpret_cast<xdr_word*>(out + r)[1] = htonl(peer->arg);
		return r + 8;
	case PEER_SHORT:   // the first arg bytes of a denied reply (without its words)
		r = put_reply_head(out, xid, RPC_MSG_DENIED);
		reinterpret_cast<xdr_word*>(out + r)[0] = htonl(RPC_AUTH_ERROR);
		return peer->arg;
	case PEER_RAW_LEN:   // a good reply cut or padded to arg bytes
		r = put_accepted(out, xid, 0, RPC_SUCCESS);
		memcpy(out + r, &echo, 4);
		memset(out + r + 4, 0, 64);
		return peer->arg;
	case PEER_SILENT:
		return 0;
	case PEER_WRONG_XID_FIRST:
		if (n == 0) {
			r = put_accepted(out, xid ^ 0x80000000u, 0, RPC_SUCCESS);
			memcpy(out + r, &echo, 4);
			sockaddr_in to = loopback(static_cast<u16>(peer->arg));
			msghdr msg = {};
			msg.msg_name = &to;
			msg.msg_namelen = sizeof(to);
			iovec v = { ktest_kbuf(out), r + 4 };
			int sent = kernel_sendmsg(peer->sock, &msg, &v, 1, r + 4);
			(void)sent;
		}
		r = put_accepted(out, xid, 0, RPC_SUCCESS);
		memcpy(out + r, &echo, 4);
		return r + 4;
	case PEER_VERF_LEN:
		return put_accepted(out, xid, peer->arg, RPC_SUCCESS);
	case PEER_VERF_LIE:   // a verifier length with no body behind it
		r = put_accepted(out, xid, 0, RPC_SUCCESS);
		reinterpret_cast<xdr_word*>(out)[4] = htonl(peer->arg);
		return r;
	case PEER_NOT_REPLY:
		r = put_accepted(out, xid, 0, RPC_SUCCESS);
		reinterpret_cast<xdr_word*>(out)[1] = htonl(RPC_CALL);
		return r;
	case PEER_SILENT_FIRST:
		if (static_cast<u32>(n) < peer->arg)
			return 0;
		r = put_accepted(out, xid, 0, RPC_SUCCESS);
		memcpy(out + r, &echo, 4);
		return r + 4;
	case PEER_SHORT_FIRST:
		r = put_accepted(out, xid, 0, RPC_SUCCESS);
		memcpy(out + r, &echo, 4);
		return static_cast<u32>(n) < peer->arg ? 8 : r + 4;
	case PEER_RPCBIND:
		r = put_accepted(out, xid, 0, RPC_SUCCESS);
		if (peer->last_prog == RPCBIND_PROGRAM) {
			if (peer->arg2)   // a GETPORT reply without its result word
				return r;
			u32 port = htonl(peer->rpcbind_answer);
			memcpy(out + r, &port, 4);
			return r + 4;
		}
		memcpy(out + r, &echo, 4);
		return r + 4;
	}
	return 0;
}

int peer_thread(void* data)
{
	auto* peer = static_cast<scripted_peer*>(data);
	alignas(4) static u8 in[2048];
	alignas(4) static u8 out[2048];
	while (!peer->stop) {
		sockaddr_in from = {};
		msghdr msg = {};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		iovec v = { ktest_kbuf(in), sizeof(in) };
		int n = kernel_recvmsg(peer->sock, &msg, &v, 1, sizeof(in), 0);
		if (peer->stop)
			break;
		if (n <= 0)
			continue;
		while (peer->hold && !peer->stop)
			msleep(5);
		peer->arg = peer->mode == PEER_WRONG_XID_FIRST ? ntohs(from.sin_port) : peer->arg;
		u32 r = peer_answer(peer, in, static_cast<u32>(n), out);
		// A reply cut to 0 bytes is an empty datagram, not silence.
		if (!r && !(peer->mode == PEER_RAW_LEN && peer->arg == 0))
			continue;
		msghdr rmsg = {};
		rmsg.msg_name = &from;
		rmsg.msg_namelen = sizeof(from);
		iovec rv = { ktest_kbuf(out), r };
		int sent = kernel_sendmsg(peer->sock, &rmsg, &rv, 1, r);
		(void)sent;
	}
	ktest_util::wait_for_stop();
	return 0;
}

bool peer_start(scripted_peer* peer, u16 port = PEER_PORT)
{
	if (!loopback_up()) {
		printk("rpc peer: no loopback\n");
		return false;
	}
	peer->port = port;
	int err = sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &peer->sock);
	if (err < 0) {
		printk("rpc peer: socket %d\n", err);
		return false;
	}
	sockaddr_in sin = loopback(port);
	err = kernel_bind(peer->sock, &sin, sizeof(sin));
	if (err < 0) {
		printk("rpc peer: bind %d\n", err);
		sock_release(peer->sock);
		peer->sock = nullptr;
		return false;
	}
	peer->thread = kthread_run(peer_thread, peer, "rpc_peer");
	return !IS_ERR(peer->thread);
}

void peer_stop(scripted_peer* peer)
{
	peer->stop = true;
	// Wake the blocked receive with a datagram of its own.
	socket* s = nullptr;
	if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0) {
		sockaddr_in to = loopback(peer->port);
		msghdr msg = {};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		u8 b = 0;
		iovec v = { ktest_kbuf(&b), 1 };
		int sent = kernel_sendmsg(s, &msg, &v, 1, 1);
		(void)sent;
		sock_release(s);
	}
	int ignored = kthread_stop(peer->thread);
	(void)ignored;
	sock_release(peer->sock);
}

struct call_case {
	const char* what;
	peer_mode mode;
	u32 arg;
	bool hard;
	int status;
	int requests;
};

int echo_call(rpc_client* clnt, u32 value, u32* out)
{
	rpc_call_message msg = { &test_procs[1], &value, out, nullptr };
	return rpc_call_sync(clnt, &msg, 0);
}

// With every reserved port taken the bind walk goes down from its first
// choice, wraps from 665 to 1023 and gives up after the second wrap (the
// call fails instead of looping); with only 1023 free, which no first
// choice (665..1022) is, the walk reaches it through the wrap.
void test_reserved_port_walk_wraps(ktest_ctx* t)
{
	KT_ASSERT(t, loopback_up());
	constexpr u16 lo = 665, hi = 1023;
	static socket* held[hi - lo + 1];
	for (u16 port = lo; port <= hi; port++) {
		socket* so = nullptr;
		held[port - lo] = nullptr;
		if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so))
			continue;
		sockaddr_in sin = loopback(port);
		sin.sin_addr.s_addr = htonl(INADDR_ANY);
		if (kernel_bind(so, &sin, sizeof(sin)) == 0)
			held[port - lo] = so;
		else
			sock_release(so);   // someone else's: taken all the same
	}
	rpc_client* clnt = test_client(PEER_PORT, 0);
	KT_ASSERT(t, !IS_ERR(clnt));
	u32 out = 0;
	KT_EXPECT(t, echo_call(clnt, 1, &out) < 0);
	KT_EXPECT_EQ(t, rpc_local_port(clnt, "udp"), 0u);
	rpc_shutdown_client(clnt);
	KT_EXPECT(t, held[hi - lo]);
	if (held[hi - lo]) {
		sock_release(held[hi - lo]);
		held[hi - lo] = nullptr;
	}
	scripted_peer echo;
	KT_ASSERT(t, peer_start(&echo));
	clnt = test_client(PEER_PORT, 0, &patient_timeout);
	KT_ASSERT(t, !IS_ERR(clnt));
	KT_EXPECT_EQ(t, echo_call(clnt, 2, &out), 0);
	KT_EXPECT_EQ(t, rpc_local_port(clnt, "udp"), static_cast<unsigned>(hi));
	rpc_shutdown_client(clnt);
	peer_stop(&echo);
	for (socket*& so : held)
		if (so) {
			sock_release(so);
			so = nullptr;
		}
}

void test_calls_against_the_scripted_peer(ktest_ctx* t)
{
	static const call_case cases[] = {
		{ "success", PEER_SUCCESS, 0, false, 0, 1 },
		{ "prog unavail", PEER_ACCEPT_STATUS, RPC_PROG_UNAVAIL, false, -EPFNOSUPPORT, 1 },
		{ "prog mismatch", PEER_ACCEPT_STATUS, RPC_PROG_MISMATCH, false, -EPROTONOSUPPORT, 1 },
		{ "proc unavail", PEER_ACCEPT_STATUS, RPC_PROC_UNAVAIL, false, -EOPNOTSUPP, 1 },
		{ "garbage args", PEER_ACCEPT_STATUS, RPC_GARBAGE_ARGS, false, -EIO, 3 },
		{ "accept status 7", PEER_ACCEPT_STATUS, 7, false, -EIO, 3 },
		{ "rpc mismatch", PEER_DENIED_MISMATCH, 0, false, -EPROTONOSUPPORT, 1 },
		{ "rejected cred", PEER_DENIED_AUTH, RPC_AUTH_REJECTEDCRED, false, -EACCES, 3 },
		{ "rejected verf", PEER_DENIED_AUTH, RPC_AUTH_REJECTEDVERF, false, -EACCES, 3 },
		{ "bad cred", PEER_DENIED_AUTH, RPC_AUTH_BADCRED, false, -EACCES, 3 },
		{ "too weak", PEER_DENIED_AUTH, RPC_AUTH_TOOWEAK, false, -EACCES, 1 },
		{ "auth status 9", PEER_DENIED_AUTH, 9, false, -EIO, 1 },
		{ "denied without reject word", PEER_SHORT, 12, false, -EIO, 3 },
		{ "denied without auth status", PEER_SHORT, 16, false, -EIO, 3 },
		{ "not a multiple of 4", PEER_RAW_LEN, 30, false, -EIO, 1 },
		// Dropped on arrival and counted in InErrors: the call times out.
		{ "larger than the reply buffer", PEER_RAW_LEN, 2000, false, -EIO, 2 },
		{ "verifier of 401 bytes", PEER_VERF_LEN, 401, false, -EIO, 3 },
		{ "verifier longer than the reply", PEER_VERF_LIE, 24, false, -EIO, 3 },
		{ "not a reply", PEER_NOT_REPLY, 0, false, -EIO, 3 },
		{ "8 bytes, then a reply (hard)", PEER_SHORT_FIRST, 1, true, 0, 2 },
		{ "wrong xid first", PEER_WRONG_XID_FIRST, 0, false, 0, 1 },
	};
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	// One call first: routes and neighbours stay cached.
	{
		rpc_client* clnt = test_client(PEER_PORT, 0);
		KT_ASSERT(t, !IS_ERR(clnt));
		u32 out = 0;
		KT_EXPECT_EQ(t, echo_call(clnt, 1, &out), 0);
		rpc_shutdown_client(clnt);
	}
	rpc_slab_baseline base;
	base.take();
	for (const auto& c : cases) {
		rpc_client* clnt = test_client(PEER_PORT, c.hard ? RPC_CLNT_CREATE_HARDRTRY : 0);
		KT_ASSERT(t, !IS_ERR(clnt));
		peer.mode = c.mode;
		peer.arg = c.arg;
		peer.requests = 0;
		unsigned long bad = clnt->xprt->stat.bad_xids;
		unsigned long in_errors = snmp_fold_field(&ipv4_mib.udp, UDP_MIB_INERRORS);
		u32 out = 0;
		int status = echo_call(clnt, 0x1234, &out);
		if (status != c.status || peer.requests != c.requests)
			ktest_fail(t, __FILE__, __LINE__, "%s: status %d after %d requests, expected %d after %d", c.what,
				status, peer.requests, c.status, c.requests);
		if (c.status == 0)
			KT_EXPECT_EQ(t, out, 0x1234u);
		if (c.mode == PEER_DENIED_AUTH && c.arg == RPC_AUTH_REJECTEDCRED) {
			// Each retry with a refreshed credential carries a new xid.
			KT_EXPECT(t, peer.xids[1] != peer.xids[0] && peer.xids[2] != peer.xids[1]);
		}
		if (c.mode == PEER_ACCEPT_STATUS && c.arg == 7)
			KT_EXPECT_EQ(t, peer.xids[1], peer.xids[0]);   // garbage keeps the slot and xid
		if (c.mode == PEER_WRONG_XID_FIRST)
			KT_EXPECT_EQ(t, clnt->xprt->stat.bad_xids, bad + 1);
		if (c.mode == PEER_RAW_LEN && c.arg > 1000)
			KT_EXPECT_EQ(t, snmp_fold_field(&ipv4_mib.udp, UDP_MIB_INERRORS), in_errors + peer.requests);
		rpc_shutdown_client(clnt);
	}
	// An AUTH_UNIX verifier of 401 bytes is refused with its message.
	{
		log_capture log;
		rpc_client* uclnt = test_client(PEER_PORT, 0, &quick_timeout, RPC_AUTH_UNIX);
		KT_ASSERT(t, !IS_ERR(uclnt));
		peer.mode = PEER_VERF_LEN;
		peer.arg = 401;
		u32 out = 0;
		KT_EXPECT_EQ(t, echo_call(uclnt, 1, &out), -EIO);
		rpc_shutdown_client(uclnt);
		KT_EXPECT(t, ktest_util::count_of(log.text(), "RPC: giant verf size: 401\n") >= 1);
	}
	// A procedure without a decoder ends once sent.
	peer.mode = PEER_SILENT;
	rpc_client* clnt = test_client(PEER_PORT, 0);
	KT_ASSERT(t, !IS_ERR(clnt));
	u32 v = 5;
	rpc_call_message msg = { &test_procs[2], &v, nullptr, nullptr };
	KT_EXPECT_EQ(t, rpc_call_sync(clnt, &msg, 0), 0);
	rpc_shutdown_client(clnt);
	// Slots, buffers and tasks all went back.
	base.check(t);
	peer_stop(&peer);
}

// Replies too short to decode come back at once and the call is sent
// again; every retransmission moved the major timeout, so a soft call
// against such a server never ended.  Every length from an empty datagram
// to 11 bytes (one short of the reply head): below 4 there is no xid and
// the datagram is ignored, from 4 on it is matched and too short (each
// one a minor timeout, sent again at once); either way the soft call ends
// with -EIO at its major timeout and no result.
void test_short_replies_rearmed_the_major_timeout_forever(ktest_ctx* t)
{
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	for (u32 len = 0; len < 12; len++) {
		rpc_client* clnt = test_client(PEER_PORT, 0);
		KT_ASSERT(t, !IS_ERR(clnt));
		peer.mode = PEER_RAW_LEN;
		peer.arg = len;
		peer.requests = 0;
		u32 out = 0x5a5a;
		int status = echo_call(clnt, 1, &out);
		if (status != -EIO || peer.requests < 1 || out != 0x5a5a)
			ktest_fail(t, __FILE__, __LINE__, "a reply of %u bytes: status %d after %d requests, result %#x",
				len, status, peer.requests, out);
		rpc_shutdown_client(clnt);
	}
	peer_stop(&peer);
}

void test_soft_and_hard_notices(ktest_ctx* t)
{
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	{
		log_capture log;
		rpc_client* clnt = test_client(PEER_PORT, 0);
		KT_ASSERT(t, !IS_ERR(clnt));
		peer.mode = PEER_SILENT;
		u32 out = 0;
		KT_EXPECT_EQ(t, echo_call(clnt, 1, &out), -EIO);
		rpc_shutdown_client(clnt);
		KT_EXPECT_EQ(t, ktest_util::count_of(log.text(), "rpctest: server 127.0.0.1 not responding, timed out"), 1u);
	}
	{
		log_capture log;
		rpc_client* clnt = test_client(PEER_PORT, RPC_CLNT_CREATE_HARDRTRY);
		KT_ASSERT(t, !IS_ERR(clnt));
		peer.requests = 0;
		peer.arg = 4;
		peer.mode = PEER_SILENT_FIRST;
		u32 out = 0;
		KT_EXPECT_EQ(t, echo_call(clnt, 77, &out), 0);
		KT_EXPECT_EQ(t, out, 77u);
		rpc_shutdown_client(clnt);
		KT_EXPECT_EQ(t, ktest_util::count_of(log.text(), "rpctest: server 127.0.0.1 not responding, still trying"), 1u);
		KT_EXPECT_EQ(t, ktest_util::count_of(log.text(), "rpctest: server 127.0.0.1 OK"), 1u);
	}
	peer_stop(&peer);
}

// A synchronous call waiting for its reply in a thread that gets a fatal
// signal ends with -ERESTARTSYS, and its release callback runs.
struct killed_call {
	rpc_client* clnt = nullptr;
	call_outcome out;
	volatile int status = 1;
};

void killed_call_body(void* arg)
{
	auto* k = static_cast<killed_call*>(arg);
	(void)allow_signal(SIGKILL);
	u32 v = 3, res = 0;
	rpc_call_message msg = { &test_procs[1], &v, &res, nullptr };
	rpc_task_params p = { nullptr, k->clnt, &msg, &outcome_ops, &k->out, nullptr, 0, RPC_PRIORITY_NORMAL };
	rpc_task* task = rpc_run_task(&p);
	if (IS_ERR(task)) {
		k->status = static_cast<int>(PTR_ERR(task));
		return;
	}
	k->status = task->status;
	rpc_put_task(task);
}

void test_fatal_signal_ends_a_waiting_sync_call(ktest_ctx* t)
{
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	peer.mode = PEER_SILENT;
	rpc_client* clnt = test_client(PEER_PORT, RPC_CLNT_CREATE_HARDRTRY);
	KT_ASSERT(t, !IS_ERR(clnt));
	{
		killed_call k;
		k.clnt = clnt;
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, killed_call_body, &k, "rpc_killed"));
		KT_EXPECT(t, wait_for([&] { return peer.requests >= 1 && ktest_task_sleeps(th.task); }));
		KT_EXPECT_EQ(t, send_sig(SIGKILL, th.task, 1), 0);
		ktest_thread_join(&th);
		KT_EXPECT_EQ(t, k.status, -ERESTARTSYS);
		KT_EXPECT_EQ(t, k.out.releases, 1);
	}
	rpc_shutdown_client(clnt);
	peer_stop(&peer);
}

// Shutting a client down while its task waits for a reply kills the task
// with -EIO and returns once the client has no task left.
void test_shutdown_kills_a_task_waiting_for_its_reply(ktest_ctx* t)
{
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	peer.mode = PEER_SILENT;
	rpc_client* clnt = test_client(PEER_PORT, RPC_CLNT_CREATE_HARDRTRY);
	KT_ASSERT(t, !IS_ERR(clnt));
	call_outcome out;
	static u32 v = 4, res;
	static const rpc_call_message msg = { &test_procs[1], &v, &res, nullptr };
	KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, 0, &outcome_ops, &out), 0);
	KT_EXPECT(t, wait_for([&] { return peer.requests >= 1; }));
	rpc_shutdown_client(clnt);
	KT_EXPECT_EQ(t, out.dones, 1);
	KT_EXPECT_EQ(t, out.status, -EIO);
	KT_EXPECT(t, wait_for([&] { return out.releases == 1; }));
	peer_stop(&peer);
}

// The server name: 31 characters inline, 40 in a copy of their own; a
// version the program lacks fails with -EINVAL, a transport no class
// serves with -EIO, and neither leaves anything behind.
void test_client_names_and_missing_versions(ktest_ctx* t)
{
	static const char name31[] = "abcdefghijklmnopqrstuvwxyz01234";
	static const char name40[] = "abcdefghijklmnopqrstuvwxyz0123456789abcd";
	static_assert(sizeof(name31) == 32 && sizeof(name40) == 41);
	static const char* const names[] = { name31, name40 };
	for (const char* name : names) {
		sockaddr_in sin = loopback(PEER_PORT);
		rpc_client_args args = {};
		args.protocol = IPPROTO_UDP;
		args.address = reinterpret_cast<sockaddr*>(&sin);
		args.addrsize = sizeof(sin);
		args.timeout = &quick_timeout;
		args.servername = name;
		args.program = &test_program;
		args.version = 1;
		args.flags = RPC_CLNT_CREATE_NOPING;
		rpc_client* clnt = rpc_create(&args);
		KT_ASSERT(t, !IS_ERR(clnt));
		KT_EXPECT_STREQ(t, clnt->server, name);
		KT_EXPECT_EQ(t, clnt->server == clnt->inline_name, name == name31);
		rpc_shutdown_client(clnt);
	}
	// Warm the caches with one good client, then count.
	rpc_client* warm = test_client(PEER_PORT, 0);
	KT_ASSERT(t, !IS_ERR(warm));
	rpc_shutdown_client(warm);
	rpc_slab_baseline base;
	base.take();
	static constexpr u32 missing[] = { 0, 2, 7 };
	for (u32 vers : missing) {
		sockaddr_in sin = loopback(PEER_PORT);
		rpc_client_args args = {};
		args.protocol = IPPROTO_UDP;
		args.address = reinterpret_cast<sockaddr*>(&sin);
		args.addrsize = sizeof(sin);
		args.timeout = &quick_timeout;
		args.program = &test_program;
		args.version = vers;
		args.flags = RPC_CLNT_CREATE_NOPING;
		rpc_client* clnt = rpc_create(&args);
		KT_EXPECT(t, IS_ERR(clnt) && PTR_ERR(clnt) == -EINVAL);
		if (!IS_ERR(clnt))
			rpc_shutdown_client(clnt);
	}
	// A transport no class serves (256, RDMA) fails with -EIO.
	{
		log_capture log;
		sockaddr_in sin = loopback(PEER_PORT);
		rpc_client_args args = {};
		args.protocol = 256;
		args.address = reinterpret_cast<sockaddr*>(&sin);
		args.addrsize = sizeof(sin);
		args.timeout = &quick_timeout;
		args.program = &test_program;
		args.version = 1;
		args.flags = RPC_CLNT_CREATE_NOPING;
		rpc_client* clnt = rpc_create(&args);
		KT_EXPECT(t, IS_ERR(clnt) && PTR_ERR(clnt) == -EIO);
		if (!IS_ERR(clnt))
			rpc_shutdown_client(clnt);
		KT_EXPECT(t, strstr(log.text(), "RPC: transport (256) not supported\n"));
	}
	base.check(t);
}

// An idle transport is closed 5 minutes after its last slot went back;
// the close is not made while a request waits for its reply.  The idle
// timer is fired early here instead of waiting the 5 minutes.
void test_idle_transport_closed(ktest_ctx* t)
{
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	rpc_client* clnt = test_client(PEER_PORT, 0, &patient_timeout);
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_xprt* xprt = clnt->xprt;
	KT_EXPECT_EQ(t, xprt->idle_timeout, msecs_to_jiffies(5 * 60 * 1000));
	u32 out = 0;
	KT_EXPECT_EQ(t, echo_call(clnt, 1, &out), 0);
	KT_EXPECT(t, xprt_connected(xprt));
	KT_EXPECT(t, timer_pending(&xprt->idle_timer));
	KT_EXPECT_EQ(t, xprt->idle_timer.expires, xprt->last_used + xprt->idle_timeout);
	// A request awaiting its reply keeps the transport open.
	peer.mode = PEER_SILENT;
	peer.requests = 0;
	call_outcome waiting;
	static u32 v = 5, res;
	static const rpc_call_message msg = { &test_procs[1], &v, &res, nullptr };
	KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, 0, &outcome_ops, &waiting), 0);
	KT_EXPECT(t, wait_for([&] { return peer.requests >= 1; }));
	mod_timer(&xprt->idle_timer, jiffies);
	KT_EXPECT(t, wait_for([&] { return !timer_pending(&xprt->idle_timer); }));
	flush_workqueue(rpciod_workqueue);
	KT_EXPECT(t, xprt_connected(xprt));
	KT_EXPECT_EQ(t, waiting.releases, 0);
	// The retransmission is answered.
	peer.mode = PEER_SUCCESS;
	KT_EXPECT(t, wait_for([&] { return waiting.releases == 1; }));
	KT_EXPECT_EQ(t, waiting.status, 0);
	// Nothing outstanding: the timer closes it; the next call reconnects.
	KT_EXPECT(t, timer_pending(&xprt->idle_timer));
	mod_timer(&xprt->idle_timer, jiffies);
	KT_EXPECT(t, wait_for([&] { flush_workqueue(rpciod_workqueue); return !xprt_connected(xprt); }));
	KT_EXPECT_EQ(t, echo_call(clnt, 6, &out), 0);
	KT_EXPECT_EQ(t, out, 6u);
	KT_EXPECT(t, xprt_connected(xprt));
	rpc_shutdown_client(clnt);
	peer_stop(&peer);
}

// The traces named their transports, tasks, credentials and buffers by
// kernel address: with a debug word set, anyone reading the log learnt
// where those objects live.  They print an id of the address now.
void test_traces_showed_kernel_addresses(ktest_ctx* t)
{
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	peer.mode = PEER_SUCCESS;
	unsigned saved = rpc_debug;
	char addr[24] = "", client_addr[24] = "", id[24] = "";
	{
		log_capture log;
		rpc_debug = RPCDBG_XPRT | RPCDBG_CALL | RPCDBG_SCHED | RPCDBG_AUTH | RPCDBG_TRANS;
		rpc_client* clnt = test_client(PEER_PORT, 0);
		if (!IS_ERR(clnt)) {
			snprintf(addr, sizeof(addr), "%p", static_cast<void*>(clnt->xprt));
			snprintf(client_addr, sizeof(client_addr), "%p", static_cast<void*>(clnt));
			snprintf(id, sizeof(id), "transport %08x", ptr_trace_id(clnt->xprt));
			u32 out = 0;
			KT_EXPECT_EQ(t, echo_call(clnt, 3, &out), 0);
			rpc_shutdown_client(clnt);
		}
		rpc_debug = saved;
		KT_ASSERT(t, !IS_ERR(clnt));
		const char* text = log.text();
		KT_EXPECT(t, strstr(text, "RPC:       created transport "));
		KT_EXPECT(t, strstr(text, id));
		KT_EXPECT(t, strstr(text, "rpc_release_client("));
		KT_EXPECT(t, !strstr(text, addr));
		KT_EXPECT(t, !strstr(text, client_addr));
	}
	peer_stop(&peer);
}

void test_port_lookup_through_rpcbind(ktest_ctx* t)
{
	scripted_peer rpcbind, server;
	KT_ASSERT(t, peer_start(&rpcbind, RPCBIND_PORT));
	KT_ASSERT(t, peer_start(&server, PEER_PORT));
	rpcbind.mode = PEER_RPCBIND;
	server.mode = PEER_SUCCESS;
	// A registered program: the call goes to the port rpcbind names.
	rpcbind.rpcbind_answer = PEER_PORT;
	rpc_client* clnt = test_client(0, 0);
	KT_ASSERT(t, !IS_ERR(clnt));
	KT_EXPECT(t, clnt->autobind);
	u32 out = 0;
	KT_EXPECT_EQ(t, echo_call(clnt, 9, &out), 0);
	KT_EXPECT_EQ(t, out, 9u);
	KT_EXPECT_EQ(t, rpcbind.requests, 1);
	KT_EXPECT_EQ(t, rpcbind.last_proc, RPCBPROC_GETPORT);
	KT_EXPECT_EQ(t, server.requests, 1);
	KT_EXPECT_EQ(t, clnt->xprt->stat.bind_count, 1u);
	rpc_shutdown_client(clnt);
	// Unregistered: a ping fails at once with -EOPNOTSUPP.
	rpcbind.rpcbind_answer = 0;
	clnt = test_client(0, 0);
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_call_message msg = { &rpcproc_null, nullptr, nullptr, nullptr };
	KT_EXPECT_EQ(t, rpc_call_sync(clnt, &msg, 0), -EOPNOTSUPP);
	KT_EXPECT(t, !xprt_bound(clnt->xprt));
	rpc_shutdown_client(clnt);
	// Two calls needing the port of one transport start one lookup (one
	// xid at rpcbind, retransmissions aside); both get its result.  The
	// transport is connected first: two tasks racing to connect it would
	// start a second lookup (a connect that finds another task connecting
	// forces a rebind).
	rpcbind.rpcbind_answer = PEER_PORT;
	clnt = test_client(0, 0, &patient_timeout);
	KT_ASSERT(t, !IS_ERR(clnt));
	KT_EXPECT_EQ(t, echo_call(clnt, 10, &out), 0);
	rpc_force_rebind(clnt);
	rpcbind.requests = server.requests = 0;
	rpcbind.hold = true;
	{
		call_outcome o1, o2;
		static u32 v1 = 11, v2 = 12, r1, r2;
		static const rpc_call_message m1 = { &test_procs[1], &v1, &r1, nullptr };
		static const rpc_call_message m2 = { &test_procs[1], &v2, &r2, nullptr };
		KT_EXPECT_EQ(t, rpc_call_async(clnt, &m1, 0, &outcome_ops, &o1), 0);
		KT_EXPECT_EQ(t, rpc_call_async(clnt, &m2, 0, &outcome_ops, &o2), 0);
		KT_EXPECT(t, wait_for([&] { return rpc_qlen(&clnt->xprt->binding) == 2; }));
		rpcbind.hold = false;
		KT_EXPECT(t, wait_for([&] { return o1.releases == 1 && o2.releases == 1; }));
		KT_EXPECT(t, o1.status == 0 && o2.status == 0 && r1 == 11 && r2 == 12);
		KT_EXPECT(t, rpcbind.requests >= 1);
		KT_EXPECT_EQ(t, clnt->xprt->stat.bind_count, 2u);
		for (int i = 1; i < rpcbind.requests && i < 8; i++)
			if (rpcbind.xids[i] != rpcbind.xids[0])
				ktest_fail(t, __FILE__, __LINE__, "lookup %d of %d: xid %#x after %#x", i, rpcbind.requests,
					rpcbind.xids[i], rpcbind.xids[0]);
		KT_EXPECT_EQ(t, server.requests, 2);
	}
	rpc_shutdown_client(clnt);
	// The synchronous lookup, and a reply without its result word.
	sockaddr_in sin = loopback(0);
	rpcbind.rpcbind_answer = 2049;
	KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, 100003, 3, IPPROTO_UDP), 2049);
	rpcbind.rpcbind_answer = 0;
	KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, 100003, 3, IPPROTO_UDP), -EACCES);
	rpcbind.arg2 = 1;
	KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, 100003, 3, IPPROTO_UDP), -EIO);
	peer_stop(&server);
	peer_stop(&rpcbind);
}

// Registration with the local rpcbind: SET for a port, UNSET for port 0,
// version 4 SET of a universal address, and a refusal (a zero result word)
// as -EACCES.
void test_local_registration(ktest_ctx* t)
{
	scripted_peer rpcbind;
	KT_ASSERT(t, peer_start(&rpcbind, RPCBIND_PORT));
	rpcbind.mode = PEER_RPCBIND;
	rpcbind.rpcbind_answer = 1;
	KT_EXPECT_EQ(t, rpcb_port_register(0x20000099, 3, IPPROTO_TCP, 4099), 0);
	KT_EXPECT_EQ(t, rpcbind.last_proc, RPCBPROC_SET);
	KT_EXPECT_EQ(t, rpcbind.last_vers, 2u);
	KT_EXPECT(t, rpcbind.tail[0] == 0x20000099 && rpcbind.tail[1] == 3 && rpcbind.tail[2] == IPPROTO_TCP &&
			rpcbind.tail[3] == 4099);
	KT_EXPECT_EQ(t, rpcb_port_register(0x20000099, 3, IPPROTO_TCP, 0), 0);
	KT_EXPECT_EQ(t, rpcbind.last_proc, RPCBPROC_UNSET);
	KT_EXPECT_EQ(t, rpcbind.tail[3], 0u);
	sockaddr_in sin = loopback(2049);
	KT_EXPECT_EQ(t, rpcb_uaddr_register(100003, 3, reinterpret_cast<sockaddr*>(&sin), "tcp"), 0);
	KT_EXPECT_EQ(t, rpcbind.last_vers, 4u);
	KT_EXPECT_EQ(t, rpcbind.last_proc, RPCBPROC_SET);
	KT_EXPECT(t, strstr(rpcbind.text, "tcp") && strstr(rpcbind.text, "127.0.0.1.8.1") &&
			strstr(rpcbind.text, "rpcb"));
	rpcbind.rpcbind_answer = 0;
	KT_EXPECT_EQ(t, rpcb_port_register(0x20000099, 3, IPPROTO_TCP, 4099), -EACCES);
	peer_stop(&rpcbind);
}

// Statistics and the task dump through their files ---------------------------------------------
// (a boot of their own: the files looked up stay in the proc mount's cache)

rpc_procedure_entry stat_procs2[3], stat_procs3[3];
const rpc_version_entry stat_version2 = { 2, 3, stat_procs2 };
const rpc_version_entry stat_version3 = { 3, 3, stat_procs3 };
const rpc_version_entry* const stat_versions[] = { nullptr, nullptr, &stat_version2, &stat_version3 };
rpc_program_stats stat_stats;
const rpc_program_entry stat_program = { "rpcstat", 0x20000099, 4, stat_versions, &stat_stats, nullptr };

struct proc_on_root {
	bool ok = false;
	proc_on_root()
	{
		if (sys_access(ktest_kbuf("/proc/net/rpc"), 0) == 0 || sys_access(ktest_kbuf("/proc/sys/sunrpc"), 0) == 0) {
			ok = true;
			return;
		}
		(void)sys_mkdir(ktest_kbuf("/proc"), 0555);
		ok = sys_mount(ktest_kbuf("proc"), ktest_kbuf("/proc"), ktest_kbuf("proc"), 0, nullptr) == 0;
	}
};

// /proc/net/rpc/<program> of a program with versions 2 and 3: one "proc"
// line per version with a count per procedure, counting the calls made;
// the client's per-operation lines name an unnamed procedure 0 "NULL".
void test_statistics_count_the_calls(ktest_ctx* t)
{
	proc_on_root proc;
	KT_ASSERT(t, proc.ok);
	memcpy(stat_procs2, test_procs, sizeof(stat_procs2));
	memcpy(stat_procs3, test_procs, sizeof(stat_procs3));
	rpc_procedure_entry* const tables[] = { stat_procs2, stat_procs3 };
	for (auto* procs : tables)
		for (unsigned i = 0; i < 3; i++)
			procs[i].count = 0;
	stat_stats = {};
	stat_stats.program = &stat_program;
	KT_ASSERT(t, rpc_proc_register(&stat_stats));
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	sockaddr_in sin = loopback(PEER_PORT);
	rpc_client_args args = {};
	args.protocol = IPPROTO_UDP;
	args.address = reinterpret_cast<sockaddr*>(&sin);
	args.addrsize = sizeof(sin);
	args.timeout = &patient_timeout;
	args.program = &stat_program;
	args.version = 3;
	args.flags = RPC_CLNT_CREATE_NOPING;
	rpc_client* clnt = rpc_create(&args);
	KT_ASSERT(t, !IS_ERR(clnt));
	u32 v = 7, out = 0;
	rpc_call_message null_msg = { &stat_procs3[0], &v, nullptr, nullptr };
	rpc_call_message echo_msg = { &stat_procs3[1], &v, &out, nullptr };
	KT_EXPECT_EQ(t, rpc_call_sync(clnt, &null_msg, 0), 0);
	KT_EXPECT_EQ(t, rpc_call_sync(clnt, &echo_msg, 0), 0);
	KT_EXPECT_EQ(t, rpc_call_sync(clnt, &echo_msg, 0), 0);
	char buf[256];
	KT_EXPECT(t, ktest_util::read_file_text("/proc/net/rpc/rpcstat", buf, sizeof(buf)) > 0);
	unsigned calls = 0, retrans = 0;
	const char* rpc = strstr(buf, "\nrpc ");
	KT_EXPECT(t, rpc && sscanf(rpc + 1, "rpc %u %u", &calls, &retrans) == 2);
	KT_EXPECT_EQ(t, calls, 3u);
	KT_EXPECT(t, strstr(buf, "\nproc2 3 0 0 0\nproc3 3 1 2 0\n"));
	if (!strstr(buf, "\nproc2 3 0 0 0\nproc3 3 1 2 0\n"))
		printk("rpcstat: %s", buf);
	seq_stream m = {};
	m.buffer = buf;
	m.buffer_size = sizeof(buf);
	rpc_print_iostats(&m, clnt);
	buf[m.pending < sizeof(buf) ? m.pending : sizeof(buf) - 1] = 0;
	KT_EXPECT(t, strstr(buf, "\t        NULL: 1 "));
	KT_EXPECT(t, strstr(buf, "\t        ECHO: 2 "));
	rpc_shutdown_client(clnt);
	peer_stop(&peer);
	rpc_proc_unregister("rpcstat");
}

// The task dump that writing rpc_debug prints named tasks, clients and
// slots by their kernel addresses; it shows numbers of its own now.
void test_task_dump_showed_kernel_addresses(ktest_ctx* t)
{
	proc_on_root proc;
	KT_ASSERT(t, proc.ok);
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	peer.mode = PEER_SILENT;
	rpc_client* clnt = test_client(PEER_PORT, 0, &patient_timeout);
	KT_ASSERT(t, !IS_ERR(clnt));
	call_outcome waiting;
	static u32 v = 8, res;
	static const rpc_call_message msg = { &test_procs[1], &v, &res, nullptr };
	KT_EXPECT_EQ(t, rpc_call_async(clnt, &msg, 0, &outcome_ops, &waiting), 0);
	KT_EXPECT(t, wait_for([&] { return peer.requests >= 1; }));
	char task_addr[24] = "", clnt_addr[24] = "", slot_addr[24] = "";
	{
		spin_guard g(&clnt->lock);
		for (rpc_task* task : list_items(&clnt->tasks, &rpc_task::client_link)) {
			snprintf(task_addr, sizeof(task_addr), "%p", static_cast<void*>(task));
			snprintf(slot_addr, sizeof(slot_addr), "%p", static_cast<void*>(task->slot));
		}
	}
	snprintf(clnt_addr, sizeof(clnt_addr), "%p", static_cast<void*>(clnt));
	KT_EXPECT(t, task_addr[0]);
	{
		log_capture log;
		KT_EXPECT_EQ(t, ktest_util::write_file_text("/proc/sys/sunrpc/rpc_debug", " 65535\n"), 7);
		char back[16];
		KT_EXPECT_EQ(t, ktest_util::read_file_text("/proc/sys/sunrpc/rpc_debug", back, sizeof(back)), 6);
		KT_EXPECT_STREQ(t, back, "65535\n");
		KT_EXPECT_EQ(t, rpc_debug, 65535u);
		rpc_debug = 0;   // the dump is what matters, not the traces after it
		const char* text = log.text();
		KT_EXPECT(t, strstr(text, "-pid- flgs status -client- --rqstp- -timeout ---ops--\n"));
		KT_EXPECT(t, strstr(text, "rpctestv1 ECHO a:"));
		KT_EXPECT(t, !strstr(text, task_addr) && !strstr(text, clnt_addr) && !strstr(text, slot_addr));
	}
	KT_EXPECT_EQ(t, ktest_util::write_file_text("/proc/sys/sunrpc/rpc_debug", "0\n"), 2);
	peer.mode = PEER_SUCCESS;
	KT_EXPECT(t, wait_for([&] { return waiting.releases == 1; }));
	rpc_shutdown_client(clnt);
	peer_stop(&peer);
}

// The statistics cases leave /proc mounted on the root and their files in
// its dentry cache: they run only in a boot of their own
// ("sunrpc_stats_files"), not among all suites.
bool stats_files_boot;
int __init stats_files_setup(char*)
{
	stats_files_boot = true;
	return 1;
}
__setup("sunrpc_stats_files", stats_files_setup);
bool stats_files_enabled() { return stats_files_boot; }

// Seeded rounds of malformed replies: no report, and the caches end where
// they started.
void test_seeded_malformed_rounds(ktest_ctx* t)
{
	scripted_peer peer;
	KT_ASSERT(t, peer_start(&peer));
	rnd_state rnd;
	prandom32_seed(&rnd, 38, 1000, 7);
	static const peer_mode modes[] = { PEER_SUCCESS, PEER_ACCEPT_STATUS, PEER_DENIED_MISMATCH, PEER_DENIED_AUTH,
		PEER_SHORT, PEER_RAW_LEN, PEER_VERF_LEN, PEER_NOT_REPLY, PEER_WRONG_XID_FIRST };
	rpc_client* clnt = test_client(PEER_PORT, 0);
	KT_ASSERT(t, !IS_ERR(clnt));
	// Warm the pools and caches so that the baseline holds what stays.
	u32 out = 0;
	peer.mode = PEER_SUCCESS;
	KT_EXPECT_EQ(t, echo_call(clnt, 1, &out), 0);
	rpc_slab_baseline base;
	base.take();
	unsigned answered = 0;
	for (int round = 0; round < 1000; round++) {
		u32 r = prandom32(&rnd);
		peer.mode = modes[r % array_size(modes)];
		u32 a = (r >> 8) & 0xff;
		switch (peer.mode) {
		case PEER_ACCEPT_STATUS:
		case PEER_DENIED_AUTH:
			peer.arg = a % 16;
			break;
		case PEER_SHORT:
		case PEER_RAW_LEN:
			peer.arg = 4 + a % 40;
			break;
		case PEER_VERF_LEN:
			peer.arg = a * 2;
			break;
		default:
			peer.arg = 0;
		}
		int status = echo_call(clnt, static_cast<u32>(round), &out);
		if (status == 0)
			answered++;
		KT_EXPECT(t, status <= 0);
	}
	KT_EXPECT(t, answered > 0);
	base.check(t);
	rpc_shutdown_client(clnt);
	peer_stop(&peer);
}

KTEST_SUITE(sunrpc_sched,
	KTEST_CASE(test_owner_batches_of_16),
	KTEST_CASE(test_level_budgets),
	KTEST_CASE(test_queue_timer_rearms_for_the_next_expiry),
	KTEST_CASE(test_buffer_pool_limit));

KTEST_SUITE(sunrpc_xprt,
	KTEST_CASE(test_17th_slot_waits_and_xids_count_up),
	KTEST_CASE(test_cwnd_opens_and_halves),
	KTEST_CASE(test_linear_timeouts),
	KTEST_CASE(test_rtt_estimator),
	KTEST_CASE(test_reply_racing_the_timeout),
	KTEST_CASE(test_first_port_of_an_empty_range_divided_by_zero));

KTEST_SUITE(sunrpc_auth,
	KTEST_CASE(test_unix_creds_shared_by_equal_identities),
	KTEST_CASE(test_flavour_registry));

KTEST_SUITE(sunrpc_rpcb,
	KTEST_CASE(test_getaddr_universal_addresses),
	KTEST_CASE(test_getport_reply_without_its_word_read_a_stale_word));

KTEST_SUITE(sunrpc_calls,
	KTEST_CASE(test_calls_against_the_scripted_peer),
	KTEST_CASE(test_short_replies_rearmed_the_major_timeout_forever),
	KTEST_CASE(test_soft_and_hard_notices),
	KTEST_CASE(test_traces_showed_kernel_addresses),
	KTEST_CASE(test_port_lookup_through_rpcbind),
	KTEST_CASE(test_local_registration),
	KTEST_CASE(test_fatal_signal_ends_a_waiting_sync_call),
	KTEST_CASE(test_shutdown_kills_a_task_waiting_for_its_reply),
	KTEST_CASE(test_client_names_and_missing_versions),
	KTEST_CASE(test_idle_transport_closed),
	KTEST_CASE(test_reserved_port_walk_wraps));

KTEST_SUITE_ENABLED(sunrpc_stats, stats_files_enabled,
	KTEST_CASE(test_statistics_count_the_calls),
	KTEST_CASE(test_task_dump_showed_kernel_addresses));

KTEST_SUITE(sunrpc_rounds,
	KTEST_CASE(test_seeded_malformed_rounds));

} // namespace
