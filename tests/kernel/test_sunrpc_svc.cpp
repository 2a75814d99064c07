// The RPC server in-kernel: server sizes and the pool mode, thread
// shutdown by signal, the transport registry, the hand-off of transports
// to threads (busy, write space), the connection limit and the ageing of
// idle connections over loopback, svc_addsock's refusals, a queued replay
// on a deleted transport, and the upcall caches: checks without and with
// an agent, the deferral limit, the quoted words, downcalls and "flush"
// through the real /proc files, readers of "channel".
#include <zuvex/sunrpc/cache.h>
#include <zuvex/sunrpc/svc.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/net/sock.h>
#include <zuvex/net/socket.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/tty.h>
#include <zuvex/syscalls.h>
#include <zuvex/timekeeping.h>
#include "ktest_threads.h"
#include "private_ns.h"
#include "sunrpc_test.h"
#include "ktest_util.h"

namespace {

constexpr u16 CONN_PORT = 30101, AGE_PORT = 30102, ADD_PORT = 30103, WSPACE_PORT = 30104;

u32 proc_ok(svc_rqst*, void*, void*) { return htonl(RPC_SUCCESS); }
int enc_void(svc_rqst* r, xdr_word* p, void*) { return svc_ressize_check(r, p); }

svc_procedure_entry t_procs[1] = { { proc_ok, nullptr, enc_void, nullptr, 0, 0, 0, 0, 0 } };
svc_version t_v1 = { 1, 1, t_procs, 64, 1, nullptr };
svc_version t_v3 = { 3, 1, t_procs, 128, 1, nullptr };
svc_version* t_versions[] = { nullptr, &t_v1, nullptr, &t_v3 };
extern svc_program t_program;
svc_stat t_stats = { &t_program, 0, 0, 0, 0, 0, 0, 0, 0 };
int t_auth(svc_rqst*) { return SVC_OK; }
svc_program t_program = { nullptr, 0x20005b00, 0, 0, 4, t_versions, "svcunit", "nfsd", &t_stats, t_auth };

unsigned exits;
int t_thread(void* data)
{
	auto* rqstp = static_cast<svc_rqst*>(data);
	(void)allow_signal(SIGINT);
	for (;;) {
		int err = svc_recv(rqstp, 10 * HZ);
		if (err == -EAGAIN)
			continue;
		if (err < 0)
			break;
		(void)svc_process(rqstp);
	}
	flush_signals(current);
	svc_exit_thread(rqstp);
	exits++;
	return 0;
}

void server_sizes(ktest_ctx* t)
{
	struct {
		unsigned bufsize;
		u32 payload, mesg;
	} cases[] = {
		{ 0, 4096, 8192 }, { 2000000, 1048576, 1052672 }, { 4096, 4096, 8192 }, { 5000, 5000, 12288 },
	};
	for (auto& c : cases) {
		svc_server* serv = svc_create(&t_program, c.bufsize, AF_INET, nullptr);
		KT_ASSERT(t, serv);
		KT_EXPECT_EQ(t, serv->max_payload, c.payload);
		KT_EXPECT_EQ(t, serv->max_mesg, c.mesg);
		KT_EXPECT_EQ(t, serv->xdrsize, 128u);
		KT_EXPECT_EQ(t, serv->nrthreads, 1u);
		svc_destroy(serv);
	}
	KT_EXPECT_EQ(t, t_program.lovers, 1u);
	KT_EXPECT_EQ(t, t_program.hivers, 3u);
}

void pool_mode_busy_while_pooled(ktest_ctx* t)
{
	char buf[24];
	svc_pool_mode_get(buf, sizeof(buf));
	KT_EXPECT_STREQ(t, buf, "global");
	svc_server* serv = svc_create_pooled(&t_program, 0, AF_INET, nullptr, t_thread, nullptr);
	KT_ASSERT(t, serv);
	KT_EXPECT_EQ(t, svc_pool_mode_set("pernode"), -EBUSY);
	svc_pool_mode_get(buf, sizeof(buf));
	KT_EXPECT_STREQ(t, buf, "global");
	svc_destroy(serv);
	KT_EXPECT_EQ(t, svc_pool_mode_set("pernode\n"), 0);
	svc_pool_mode_get(buf, sizeof(buf));
	KT_EXPECT_STREQ(t, buf, "pernode");
	KT_EXPECT_EQ(t, svc_pool_mode_set("numa"), -EINVAL);
	// A pooled server under "pernode" still has one pool here.
	serv = svc_create_pooled(&t_program, 0, AF_INET, nullptr, t_thread, nullptr);
	KT_ASSERT(t, serv);
	KT_EXPECT_EQ(t, serv->nrpools, 1u);
	KT_EXPECT(t, svc_pool_for_cpu(serv, 0) == &serv->pools[0]);
	svc_destroy(serv);
	KT_EXPECT_EQ(t, svc_pool_mode_set("global"), 0);
}

void zero_threads_signals_all_three(ktest_ctx* t)
{
	svc_server* serv = svc_create_pooled(&t_program, 0, AF_INET, nullptr, t_thread, nullptr);
	KT_ASSERT(t, serv);
	exits = 0;
	KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 3), 0);
	KT_EXPECT_EQ(t, serv->nrthreads, 4u);
	KT_EXPECT_EQ(t, serv->pools[0].nrthreads, 3u);
	// A kernel thread ignores signals until it allows them: the stop
	// waits until all three sleep in their receive step.
	KT_EXPECT(t, ktest_wait_until([&] {
		unsigned idle = 0;
		for (list_head *h = unguarded_read(&serv->pools[0].idle_threads), *l = h->next; l != h; l = l->next)
			idle++;
		return idle == 3;
	}, 20000));
	KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 0), 0);
	KT_EXPECT(t, ktest_wait_until([] { return exits == 3; }, 20000));
	KT_EXPECT_EQ(t, serv->nrthreads, 1u);
	svc_destroy(serv);
}

// A thread held before it allows the stop signal: the stop comes first.
volatile bool held, release_held;
int late_signal_thread(void* data)
{
	held = true;
	while (!release_held)
		(void)schedule_timeout_interruptible(1);
	return t_thread(data);
}

void stop_before_allow_signal_was_lost(ktest_ctx* t)
{
	svc_server* serv = svc_create_pooled(&t_program, 0, AF_INET, nullptr, late_signal_thread, nullptr);
	KT_ASSERT(t, serv);
	exits = 0;
	held = false;
	release_held = false;
	KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 1), 0);
	KT_EXPECT(t, ktest_wait_until([] { return held; }, 20000));
	KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 0), 0);
	release_held = true;
	// Its receive step ends at once; before, it took its 10 s time-outs
	// for ever, waiting for a signal that had been discarded.
	for (int i = 0; i < 2000 && exits != 1; i++)
		msleep(10);
	KT_EXPECT_EQ(t, exits, 1u);
	KT_EXPECT_EQ(t, serv->nrthreads, 1u);
	svc_destroy(serv);
}

void class_named_twice(ktest_ctx* t)
{
	static svc_xprt_methods none = {};
	static svc_xprt_class dup = { "udp", nullptr, &none, {}, 1 };
	KT_EXPECT_EQ(t, svc_reg_xprt_class(&dup), -EEXIST);
	char buf[256];
	int n = svc_print_xprts(buf, sizeof(buf));
	KT_EXPECT_EQ(t, n, static_cast<int>(strlen(buf)));
	KT_EXPECT(t, strstr(buf, "udp 32768\n") && strstr(buf, "tcp 1048576\n"));
	svc_server* serv = svc_create(&t_program, 0, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	KT_EXPECT_EQ(t, svc_create_xprt(serv, "rdma", 1, 0), -ENOENT);
	svc_destroy(serv);
}

// A transport of our own, for the hand-off rules.
struct fake_xprt {
	svc_xprt x;
	bool wspace = true;
	unsigned frees = 0;
	unsigned recvs = 0;
};
fake_xprt* fake_of(svc_xprt* x) { return container_of(x, &fake_xprt::x); }
int fake_wspace(svc_xprt* x) { return fake_of(x)->wspace; }
// A 40-byte NULL call, once.
int fake_recv(svc_rqst* r)
{
	fake_xprt* f = fake_of(r->xprt);
	f->recvs++;
	clear_bit(XPT_DATA, &f->x.flags);
	static const u32 call[] = { htonl(7), 0, htonl(2), htonl(0x20005b00), htonl(1), 0, 0, 0, 0, 0 };
	memcpy(r->arg.head.base, call, sizeof(call));
	r->arg.head.len = sizeof(call);
	r->arg.len = sizeof(call);
	r->arg.page_len = 0;
	r->respages = 1;
	r->addr.sin.sin_family = AF_INET;
	svc_xprt_received(&f->x);
	return sizeof(call);
}
void fake_nothing(svc_rqst*) {}
int fake_send(svc_rqst* r) { return static_cast<int>(r->res.len); }
void fake_detach(svc_xprt*) {}
void fake_free(svc_xprt* x) { fake_of(x)->frees++; }
svc_xprt* fake_accept(svc_xprt*) { return nullptr; }
const svc_xprt_methods fake_ops = { nullptr, fake_accept, fake_wspace, fake_recv, fake_nothing, fake_send, fake_nothing,
	fake_detach, fake_free };
svc_xprt_class fake_class = { "fake", nullptr, &fake_ops, {}, 4096 };

unsigned waiting_count(svc_pool* pool)
{
	unsigned n = 0;
	for (list_head *h = unguarded_read(&pool->waiting), *l = h->next; l != h; l = l->next)
		n++;
	return n;
}

void handoff_busy_and_write_space(ktest_ctx* t)
{
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	fake_xprt f;
	svc_xprt_init(&fake_class, &f.x, serv);
	set_bit(XPT_DATA, &f.x.flags);
	f.wspace = false;
	svc_xprt_received(&f.x);   // no room for a reply: not handed out
	KT_EXPECT_EQ(t, waiting_count(&serv->pools[0]), 0u);
	KT_EXPECT(t, !svc_xprt_flag(&f.x, XPT_BUSY));
	f.wspace = true;
	svc_xprt_enqueue(&f.x);   // the write-space callback's call
	svc_xprt_enqueue(&f.x);   // busy now: queued once
	KT_EXPECT_EQ(t, waiting_count(&serv->pools[0]), 1u);
	// No thread was idle: the next receive takes it from the pool.
	svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(rqstp));
	int len = svc_recv(rqstp, 1);
	KT_EXPECT_EQ(t, len, 40);
	KT_EXPECT_EQ(t, waiting_count(&serv->pools[0]), 0u);
	KT_EXPECT_EQ(t, svc_process(rqstp), 24);
	KT_EXPECT_EQ(t, f.recvs, 1u);
	// Nothing pending: the next receive times out.
	KT_EXPECT_EQ(t, svc_recv(rqstp, 1), -EAGAIN);
	svc_exit_thread(rqstp);
	svc_close_xprt(&f.x);
	KT_EXPECT_EQ(t, f.frees, 1u);
	svc_destroy(serv);
}

// The regression: a receive that found nothing queued put its thread on
// the idle list and let the pool lock go before it joined its wait
// queue.  The softirqs run at that unlock; a transport handed to the
// thread from one of them (a socket's data-ready callback) woke nobody,
// and the thread slept out its whole timeout with work assigned.
struct unlock_handoff {
	fake_xprt f;
	tasklet data_ready;
	int len = 0;
	unsigned long slept = 0;
	svc_rqst* rqstp = nullptr;
};

void handoff_data_ready(unsigned long arg)
{
	auto* h = reinterpret_cast<unlock_handoff*>(arg);
	set_bit(XPT_DATA, &h->f.x.flags);
	svc_xprt_enqueue(&h->f.x);
}

void handoff_receiver(void* arg)
{
	auto* h = static_cast<unlock_handoff*>(arg);
	// Real-time: the softirq thread the schedule wakes must not run the
	// tasklet before the receive takes the pool lock.
	(void)sched_setscheduler_nocheck(current, SCHED_FIFO, 1);
	{
		irq_save_guard g;
		tasklet_schedule(&h->data_ready);
	}
	unsigned long start = jiffies;
	h->len = svc_recv(h->rqstp, 20 * HZ);
	h->slept = jiffies - start;
}

void transport_handed_over_at_the_pool_unlock_woke_nobody(ktest_ctx* t)
{
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	unlock_handoff h;
	svc_xprt_init(&fake_class, &h.f.x, serv);
	svc_xprt_received(&h.f.x);   // nothing to do yet: neither queued nor busy
	tasklet_init(&h.data_ready, handoff_data_ready, reinterpret_cast<unsigned long>(&h));
	h.rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(h.rqstp));
	{
		ktest_thread r;
		KT_ASSERT(t, ktest_thread_run(&r, handoff_receiver, &h, "svc_handoff"));
		ktest_thread_join(&r);
	}
	tasklet_kill(&h.data_ready);
	KT_EXPECT_EQ(t, h.len, 40);
	// Woken by the hand-over, not by the end of its timeout.
	KT_EXPECT(t, h.slept < 20 * HZ);
	KT_EXPECT_EQ(t, svc_process(h.rqstp), 24);
	svc_exit_thread(h.rqstp);
	svc_close_xprt(&h.f.x);
	KT_EXPECT_EQ(t, h.f.frees, 1u);
	svc_destroy(serv);
}

// The regression: a replay queued on its transport had already given its
// transport reference back, and deleting the transport dropped it again.
void queued_replay_on_a_deleted_transport_was_put_twice(ktest_ctx* t)
{
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	fake_xprt f;
	svc_xprt_init(&fake_class, &f.x, serv);
	set_bit(XPT_DATA, &f.x.flags);
	svc_xprt_received(&f.x);
	svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(rqstp));
	KT_EXPECT_EQ(t, svc_recv(rqstp, 1), 40);
	cache_deferred_req* dreq = rqstp->chandle.defer(&rqstp->chandle);
	KT_ASSERT(t, dreq);
	set_bit(XPT_BUSY, &f.x.flags);   // held: the replay waits on its list
	dreq->revisit(dreq, 0);
	svc_drop(rqstp);
	KT_EXPECT(t, svc_xprt_flag(&f.x, XPT_DEFERRED));
	svc_xprt_get(&f.x);
	svc_delete_xprt(&f.x);
	KT_EXPECT_EQ(t, atomic_read(&f.x.ref.refcount), 1);
	KT_EXPECT_EQ(t, f.frees, 0u);
	svc_xprt_put(&f.x);
	KT_EXPECT_EQ(t, f.frees, 1u);
	svc_exit_thread(rqstp);
	svc_destroy(serv);
}

// A request whose arguments run into the pages (more than the first
// page) is never deferred: the deferral keeps only the head.
void multi_page_request_never_deferred(ktest_ctx* t)
{
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	fake_xprt f;
	svc_xprt_init(&fake_class, &f.x, serv);
	set_bit(XPT_DATA, &f.x.flags);
	svc_xprt_received(&f.x);
	svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(rqstp));
	KT_EXPECT_EQ(t, svc_recv(rqstp, 1), 40);
	rqstp->arg.page_len = PAGE_SIZE;
	KT_EXPECT(t, rqstp->chandle.defer(&rqstp->chandle) == nullptr);
	KT_EXPECT(t, !svc_xprt_flag(&f.x, XPT_DEFERRED));
	rqstp->arg.page_len = 0;
	svc_drop(rqstp);
	svc_exit_thread(rqstp);
	svc_close_xprt(&f.x);
	KT_EXPECT_EQ(t, f.frees, 1u);
	svc_destroy(serv);
}

// Loopback clients of a server listening on a port.
socket* loop_connect(u16 port)
{
	socket* so = nullptr;
	if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0)
		return nullptr;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(port);
	if (kernel_connect(so, &sin, sizeof(sin), 0) < 0) {
		sock_release(so);
		return nullptr;
	}
	return so;
}

// Runs the server's receive step until the temporary count reaches n.
bool accept_until(svc_rqst* rqstp, int n)
{
	for (int i = 0; i < 200 && unguarded_read(rqstp->server->tmpcnt) < n; i++) {
		int len = svc_recv(rqstp, 2);
		if (len > 0)
			(void)svc_process(rqstp);
	}
	return unguarded_read(rqstp->server->tmpcnt) == n;
}

void drain(svc_rqst* rqstp)
{
	for (int i = 0; i < 400; i++) {
		int len = svc_recv(rqstp, 1);
		if (len > 0)
			(void)svc_process(rqstp);
	}
}

svc_xprt* oldest_temp(svc_server* serv) { return container_of(unguarded_read(serv->tempsocks.prev), &svc_xprt::list); }

// One thread holding the only count: limit (1 + 3) * 20 = 80, checked
// before the new connection is counted.
void connection_limit_closes_the_oldest(ktest_ctx* t)
{
	KT_ASSERT(t, sunrpc_test::loopback_up());
	constexpr int N = 82;
	socket* clients[N] = {};
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	KT_ASSERT(t, svc_create_xprt(serv, "tcp", CONN_PORT, SVC_SOCK_ANONYMOUS) == CONN_PORT);
	svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(rqstp));
	svc_destroy(serv);   // the creator's count: the thread's is the only one
	KT_EXPECT_EQ(t, serv->nrthreads, 1u);
	int made = 0;
	svc_xprt* first = nullptr;
	for (; made < 81; made++) {
		clients[made] = loop_connect(CONN_PORT);
		KT_EXPECT(t, clients[made]);
		if (!clients[made])
			break;
		bool accepted = accept_until(rqstp, made + 1);
		KT_EXPECT(t, accepted);
		if (!accepted)
			break;
		if (!first)
			first = oldest_temp(serv);
	}
	KT_EXPECT_EQ(t, made, 81);
	KT_ASSERT(t, first);
	// The 81st came with 80 open: nothing was closed.
	bool any_closed = false;
	for (svc_xprt* x : list_items(unshared_addr(serv->tempsocks), &svc_xprt::list))
		any_closed |= svc_xprt_flag(x, XPT_CLOSE);
	KT_EXPECT(t, !any_closed);
	KT_EXPECT(t, oldest_temp(serv) == first);
	svc_xprt_get(first);
	clients[81] = loop_connect(CONN_PORT);
	KT_EXPECT(t, clients[81]);
	for (int i = 0; i < 50 && !svc_xprt_flag(first, XPT_DEAD); i++) {
		int len = svc_recv(rqstp, 2);
		if (len > 0)
			(void)svc_process(rqstp);
	}
	KT_EXPECT(t, svc_xprt_flag(first, XPT_DEAD));
	KT_EXPECT_EQ(t, unguarded_read(serv->tmpcnt), 81);
	svc_xprt_put(first);
	for (socket* so : clients)
		if (so)
			sock_release(so);
	drain(rqstp);
	svc_exit_thread(rqstp);   // the last count: the server goes
}

// A connection is closed by the second ageing pass after its last use;
// a request between the passes keeps it.
void ageing_closes_idle_connections(ktest_ctx* t)
{
	KT_ASSERT(t, sunrpc_test::loopback_up());
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	KT_ASSERT(t, svc_create_xprt(serv, "tcp", AGE_PORT, SVC_SOCK_ANONYMOUS) == AGE_PORT);
	svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(rqstp));
	socket* idle = loop_connect(AGE_PORT);
	KT_ASSERT(t, idle && accept_until(rqstp, 1));
	svc_xprt* idle_x = oldest_temp(serv);
	socket* busy = loop_connect(AGE_PORT);
	KT_ASSERT(t, busy && accept_until(rqstp, 2));
	svc_xprt* busy_x = container_of(unguarded_read(serv->tempsocks.next), &svc_xprt::list);
	drain(rqstp);
	svc_xprt_get(idle_x);
	svc_xprt_get(busy_x);
	// The references taken here would keep both from ageing: drop to the
	// list's own before each pass.
	svc_xprt_put(idle_x);
	svc_xprt_put(busy_x);
	svc_age_temp_xprts(reinterpret_cast<unsigned long>(serv));
	KT_EXPECT(t, svc_xprt_flag(idle_x, XPT_OLD) && !svc_xprt_flag(idle_x, XPT_CLOSE));
	// A NULL call on the second connection clears its mark.
	static const u32 call[] = { htonl(0x80000000u | 40), htonl(9), 0, htonl(2), htonl(0x20005b00), htonl(1), 0, 0, 0,
		0, 0 };
	iovec iov = { ktest_kbuf(const_cast<u32*>(call)), sizeof(call) };
	msghdr msg = {};
	KT_EXPECT_EQ(t, kernel_sendmsg(busy, &msg, &iov, 1, sizeof(call)), static_cast<int>(sizeof(call)));
	drain(rqstp);
	KT_EXPECT(t, !svc_xprt_flag(busy_x, XPT_OLD));
	svc_age_temp_xprts(reinterpret_cast<unsigned long>(serv));
	KT_EXPECT(t, svc_xprt_flag(idle_x, XPT_CLOSE));
	KT_EXPECT(t, !svc_xprt_flag(busy_x, XPT_CLOSE));
	drain(rqstp);
	KT_EXPECT_EQ(t, unguarded_read(serv->tmpcnt), 1);
	del_timer_sync(&serv->temptimer);
	sock_release(idle);
	sock_release(busy);
	drain(rqstp);
	svc_exit_thread(rqstp);
	svc_destroy(serv);
}

void write_space_hands_a_udp_transport_back(ktest_ctx* t)
{
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	KT_ASSERT(t, svc_create_xprt(serv, "udp", WSPACE_PORT, SVC_SOCK_ANONYMOUS) == WSPACE_PORT);
	svc_xprt* x = svc_find_xprt(serv, "udp", AF_INET, WSPACE_PORT);
	KT_ASSERT(t, x);
	KT_EXPECT(t, !svc_find_xprt(serv, "tcp", 0, 0));
	char names[128];
	KT_EXPECT_EQ(t, svc_xprt_names(serv, names, sizeof(names)), 10);
	KT_EXPECT_STREQ(t, names, "udp 30104\n");
	// The listener may still be queued from its creation: take it first.
	svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(rqstp));
	drain(rqstp);
	static char buf[PAGE_SIZE];   // the names fill at most a page
	KT_EXPECT_EQ(t, svc_sock_names(buf, serv, nullptr), static_cast<int>(strlen("ipv4 udp 0.0.0.0 30104\n")));
	KT_EXPECT_STREQ(t, buf, "ipv4 udp 0.0.0.0 30104\n");
	KT_EXPECT_EQ(t, svc_sock_names(buf, serv, "ipv4 udp 0.0.0.0 1\n"), -ENOENT);
	set_bit(XPT_DATA, &x->flags);
	// A reservation as big as the socket's buffer leaves no room.
	atomic_add(1 << 20, &x->reserved);
	svc_xprt_enqueue(x);
	KT_EXPECT_EQ(t, waiting_count(&serv->pools[0]), 0u);
	KT_EXPECT(t, !svc_xprt_flag(x, XPT_BUSY));
	atomic_sub(1 << 20, &x->reserved);
	svc_xprt_enqueue(x);   // what the write-space callback does
	KT_EXPECT_EQ(t, waiting_count(&serv->pools[0]), 1u);
	svc_xprt_put(x);
	drain(rqstp);
	svc_exit_thread(rqstp);
	svc_destroy(serv);
}

void addsock_refusals(ktest_ctx* t)
{
	KT_ASSERT(t, sunrpc_test::loopback_up());
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	KT_ASSERT(t, svc_create_xprt(serv, "tcp", ADD_PORT, SVC_SOCK_ANONYMOUS) == ADD_PORT);
	char name[64];
	long fd = sys_socket(AF_INET, SOCK_STREAM, 0);
	KT_ASSERT(t, fd >= 0);
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(ADD_PORT);
	KT_EXPECT_EQ(t, sys_connect(static_cast<int>(fd), ktest_kbuf(&sin), sizeof(sin)), 0);
	KT_EXPECT_EQ(t, svc_addsock(serv, static_cast<int>(fd), name, sizeof(name)), -EISCONN);
	(void)sys_close(static_cast<unsigned>(fd));
	struct {
		int type, proto, err;
	} cases[] = {
		{ SOCK_RAW, IPPROTO_UDP, -EPROTONOSUPPORT }, { SOCK_RAW, IPPROTO_TCP, -EPROTONOSUPPORT },
		{ SOCK_RAW, IPPROTO_ICMP, -EPROTONOSUPPORT },
	};
	for (auto& c : cases) {
		fd = sys_socket(AF_INET, c.type, c.proto);
		KT_ASSERT(t, fd >= 0);
		KT_EXPECT_EQ(t, svc_addsock(serv, static_cast<int>(fd), name, sizeof(name)), c.err);
		(void)sys_close(static_cast<unsigned>(fd));
	}
	fd = sys_socket(AF_UNIX, SOCK_STREAM, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, svc_addsock(serv, static_cast<int>(fd), name, sizeof(name)), -EAFNOSUPPORT);
	(void)sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, svc_addsock(serv, 1000, name, sizeof(name)), -EBADF);
	svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(rqstp));
	drain(rqstp);
	svc_exit_thread(rqstp);
	svc_destroy(serv);
}


// Quoted words as the line formats use them.
void qword_escapes(ktest_ctx* t)
{
	struct {
		const char* in;
		const char* out;
	} adds[] = { { "a b", "a\\040b " }, { "t\tn\n\\", "t\\011n\\012\\134 " }, { "plain", "plain " } };
	for (auto& c : adds) {
		char buf[32];
		char* bp = buf;
		int len = sizeof(buf);
		qword_add(&bp, &len, c.in);
		*bp = 0;
		KT_EXPECT_STREQ(t, buf, c.out);
		KT_EXPECT_EQ(t, len, static_cast<int>(sizeof(buf) - strlen(c.out)));
	}
	char small[4];
	char* bp = small;
	int len = 4;
	qword_add(&bp, &len, "abcd");   // no room for the separator
	KT_EXPECT_EQ(t, len, -1);
	char hex[16];
	bp = hex;
	len = sizeof(hex);
	qword_addhex(&bp, &len, "AB", 2);
	*bp = 0;
	KT_EXPECT_STREQ(t, hex, "\\x4142 ");
	struct {
		const char* in;
		int size;
		int len;
		const char* word;
	} gets[] = {
		{ "\\x4142", 16, 2, "AB" }, { "\\x41424344", 3, -1, "AB" }, { "a\\040b c", 16, 3, "a b" },
		{ "  lead\n", 16, 4, "lead" }, { "x\\400y", 16, 6, "x\\400y" },
	};
	for (auto& g : gets) {
		char line[32], word[32];
		strlcpy(line, g.in, sizeof(line));
		char* cur = line;
		KT_EXPECT_EQ(t, qword_get(&cur, word, g.size), g.len);
		if (g.len >= 0)
			KT_EXPECT_STREQ(t, word, g.word);
	}
	// A hex word longer than the buffer stops at size - 1 bytes (and then
	// is no word: it does not end at a separator).
	char line[] = "\\x414243 next";
	char* cur = line;
	char word[3];
	KT_EXPECT_EQ(t, qword_get(&cur, word, sizeof(word)), -1);
	KT_EXPECT_EQ(t, word[0], 'A');
	KT_EXPECT_EQ(t, word[1], 'B');
}

// /proc on the root for the scope (the cache files stay referenced by
// the dentry cache of the proc mount they were looked up in).
struct proc_in_private_ns {
	bool ok = false;
	bool mounted = false;
	explicit proc_in_private_ns(ktest_ctx*)
	{
		if (sys_access(ktest_kbuf("/proc/net/rpc"), 0) == 0) {
			ok = true;
			return;
		}
		(void)sys_mkdir(ktest_kbuf("/proc"), 0555);
		ok = mounted = mt_mount("proc", "/proc", "proc", 0) == 0;
	}
	~proc_in_private_ns()
	{
		if (mounted)
			(void)sys_umount(ktest_kbuf("/proc"));
	}
};

constexpr char IP_CHANNEL[] = "/proc/net/rpc/auth.unix.ip/channel";
constexpr char IP_CONTENT[] = "/proc/net/rpc/auth.unix.ip/content";
constexpr char IP_FLUSH[] = "/proc/net/rpc/auth.unix.ip/flush";
constexpr char GID_CHANNEL[] = "/proc/net/rpc/auth.unix.gid/channel";

// Downcalls refused through the real files; a good one and "flush".
void downcalls_and_flush(ktest_ctx* t)
{
	proc_in_private_ns proc(t);
	KT_ASSERT(t, proc.ok);
	static char big[8192];
	memset(big, 'x', sizeof(big));
	big[sizeof(big) - 1] = '\n';
	KT_EXPECT_EQ(t, ktest_util::write_file_text(IP_CHANNEL, big, sizeof(big)), -EINVAL);
	const char* refused[] = {
		"nfsd 10.0.0.1 0 dom\n",              // expiry 0
		"nfsd 10.0.0.1 2147483647 dom",       // no newline
		"nfsd 10.0.0.300 2147483647 dom\n",   // not an address
		"nfsd 10.0.0.1x 2147483647 dom\n",
		"toolongclass 10.0.0.1 2147483647 dom\n",
	};
	for (const char* line : refused)
		KT_EXPECT_EQ(t, ktest_util::write_file_text(IP_CHANNEL, line, strlen(line)), -EINVAL);
	const char* gid_refused[] = { "0 2147483647 8193\n", "0 0 1 5\n", "0 2147483647 2 5 x\n" };
	for (const char* line : gid_refused)
		KT_EXPECT_EQ(t, ktest_util::write_file_text(GID_CHANNEL, line, strlen(line)), -EINVAL);
	const char* good = "nfsd 10.0.0.1 2147483647 unitdom\n";
	KT_EXPECT_EQ(t, ktest_util::write_file_text(IP_CHANNEL, good, strlen(good)), static_cast<long>(strlen(good)));
	char buf[512];
	KT_EXPECT(t, ktest_util::read_file_text(IP_CONTENT, buf, sizeof(buf)) > 0);
	KT_EXPECT(t, strstr(buf, "\nnfsd 10.0.0.1 unitdom\n"));
	// "0" invalidates nothing older than the epoch; now invalidates it.
	KT_EXPECT_EQ(t, ktest_util::write_file_text(IP_FLUSH, "0\n", 2), 2);
	KT_EXPECT(t, ktest_util::read_file_text(IP_CONTENT, buf, sizeof(buf)) > 0);
	KT_EXPECT(t, strstr(buf, "\nnfsd 10.0.0.1 unitdom\n"));
	char now[24];
	snprintf(now, sizeof(now), "%lu\n", get_seconds() + 1);
	KT_EXPECT_EQ(t, ktest_util::write_file_text(IP_FLUSH, now, strlen(now)), static_cast<long>(strlen(now)));
	KT_EXPECT(t, ktest_util::read_file_text(IP_CONTENT, buf, sizeof(buf)) > 0);
	KT_EXPECT(t, !strstr(buf, "unitdom"));
	KT_EXPECT_EQ(t, ktest_util::write_file_text(IP_FLUSH, "12 34\n", 6), -EINVAL);
	KT_EXPECT_EQ(t, ktest_util::write_file_text(IP_FLUSH, "1\n", 2), 2);
}

// A mapping made before forget_old is gone after it.
void forget_old_invalidates(ktest_ctx* t)
{
	auth_domain* dom = unix_domain_find("forgetdom");
	KT_ASSERT(t, dom);
	u32 addr = htonl(0x0a090909);
	KT_EXPECT_EQ(t, auth_unix_add_addr(addr, dom), 0);
	auth_domain* found = auth_unix_lookup(addr);
	KT_EXPECT(t, found == dom);
	if (found)
		auth_domain_put(found);
	KT_EXPECT_EQ(t, auth_unix_forget_old(dom), 0);
	KT_EXPECT_EQ(t, auth_unix_forget_old(dom), 0);
	KT_EXPECT(t, !auth_unix_lookup(addr));
	auth_domain_put(dom);
	svcauth_unix_purge();
	KT_EXPECT(t, !auth_domain_find("forgetdom"));
}

// A requester of our own: deferred records from a static pool.
struct unit_dreq {
	cache_deferred_req h;
	int revisits;
	int too_many;
};
unit_dreq dreqs[CACHE_DEFER_MAX + 64];
unsigned dreqs_used;
int owner_tag;
void unit_revisit(cache_deferred_req* d, int too_many)
{
	unit_dreq* u = container_of(d, &unit_dreq::h);
	u->revisits++;
	u->too_many = too_many;
}
cache_deferred_req* unit_defer(cache_req*)
{
	if (dreqs_used == array_size(dreqs))
		return nullptr;
	unit_dreq* u = &dreqs[dreqs_used++];
	*u = unit_dreq{};
	u->too_many = -1;
	u->h.owner = &owner_tag;
	u->h.revisit = unit_revisit;
	return &u->h;
}

// Upcalls: none without an agent (the entry turns negative), one read in
// pieces by two readers, and the 301st deferred request evicting the
// oldest.  The address map is driven through the address-map program's
// own path (svc_set_client) on a request of our own.
void upcalls_and_deferral(ktest_ctx* t)
{
	proc_in_private_ns proc(t);
	KT_ASSERT(t, proc.ok);
	svc_server* serv = svc_create(&t_program, 4096, AF_INET, nullptr);
	KT_ASSERT(t, serv);
	fake_xprt f;
	svc_xprt_init(&fake_class, &f.x, serv);
	svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0]);
	KT_ASSERT(t, !IS_ERR(rqstp));
	rqstp->xprt = &f.x;
	rqstp->proc = 1;
	rqstp->addr.sin.sin_family = AF_INET;
	rqstp->authop = &svcauth_unix;
	rqstp->chandle.defer = unit_defer;
	// No agent ever: denied, negative, nothing queued.
	rqstp->addr.sin.sin_addr.s_addr = htonl(0x0a0b0c01);
	KT_EXPECT_EQ(t, svc_set_client(rqstp), static_cast<int>(SVC_DENIED));
	char buf[512];
	KT_EXPECT(t, ktest_util::read_file_text(IP_CONTENT, buf, sizeof(buf)) > 0);
	KT_EXPECT(t, strstr(buf, "# nfsd 10.11.12.1 -no-domain-\n"));
	KT_EXPECT_EQ(t, dreqs_used, 0u);
	// Two readers open: the upcall is queued and the request deferred.
	long r1 = sys_open(ktest_kbuf(IP_CHANNEL), O_RDONLY, 0), r2 = sys_open(ktest_kbuf(IP_CHANNEL), O_RDONLY, 0);
	KT_ASSERT(t, r1 >= 0 && r2 >= 0);
	rqstp->addr.sin.sin_addr.s_addr = htonl(0x0a0b0c02);
	KT_EXPECT_EQ(t, svc_set_client(rqstp), static_cast<int>(SVC_DROP));
	KT_EXPECT_EQ(t, dreqs_used, 1u);
	const char line[] = "nfsd 10.11.12.2\n";
	char piece[10];
	char whole[64] = {};
	size_t got = 0;
	for (int i = 0; i < 3; i++) {
		long n = sys_read(static_cast<unsigned>(r1), ktest_kbuf(piece), sizeof(piece) < sizeof(line) - 1 - got ?
			sizeof(piece) : sizeof(line) - 1 - got);
		KT_EXPECT(t, n > 0);
		if (n <= 0)
			break;
		memcpy(whole + got, piece, static_cast<size_t>(n));
		got += static_cast<size_t>(n);
		if (got == sizeof(line) - 1)
			break;
	}
	KT_EXPECT_STREQ(t, whole, line);
	char other[64] = {};
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r2), ktest_kbuf(other), sizeof(other)), static_cast<long>(sizeof(line) - 1));
	KT_EXPECT_STREQ(t, other, line);
	int avail = -1;
	KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(r1), FIONREAD, reinterpret_cast<unsigned long>(&avail)), 0);
	KT_EXPECT_EQ(t, avail, 0);
	// A check without a requester on an entry never answered: none, and
	// no upcall queued even with readers there.
	KT_EXPECT(t, !auth_unix_lookup(htonl(0x0a0b0c09)));
	KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(r1), FIONREAD, reinterpret_cast<unsigned long>(&avail)), 0);
	KT_EXPECT_EQ(t, avail, 0);
	KT_EXPECT_EQ(t, dreqs_used, 1u);
	// The negative entry made without an agent stands while readers are
	// there: still denied, no upcall.
	rqstp->addr.sin.sin_addr.s_addr = htonl(0x0a0b0c01);
	KT_EXPECT_EQ(t, svc_set_client(rqstp), static_cast<int>(SVC_DENIED));
	KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(r1), FIONREAD, reinterpret_cast<unsigned long>(&avail)), 0);
	KT_EXPECT_EQ(t, avail, 0);
	KT_EXPECT_EQ(t, dreqs_used, 1u);
	// 299 more deferrals on a third address fill the list to 300.
	rqstp->addr.sin.sin_addr.s_addr = htonl(0x0a0b0c03);
	for (unsigned i = 1; i < CACHE_DEFER_MAX; i++)
		KT_EXPECT_EQ(t, svc_set_client(rqstp), static_cast<int>(SVC_DROP));
	KT_EXPECT_EQ(t, dreqs_used, static_cast<unsigned>(CACHE_DEFER_MAX));
	KT_EXPECT_EQ(t, dreqs[0].revisits, 0);
	// Past 300 a newcomer is refused at random or evicts the oldest.
	unsigned before = dreqs_used;
	for (int i = 0; i < 64 && dreqs_used == before; i++)
		KT_EXPECT_EQ(t, svc_set_client(rqstp), static_cast<int>(SVC_DROP));
	KT_EXPECT_EQ(t, dreqs_used, before + 1);
	KT_EXPECT_EQ(t, dreqs[0].revisits, 1);
	KT_EXPECT_EQ(t, dreqs[0].too_many, 1);
	KT_EXPECT_EQ(t, dreqs[1].revisits, 0);
	// The answer revisits the request waiting on 10.11.12.2... evicted
	// already; the owner's cancel revisits the rest with too-many set.
	const char answer[] = "nfsd 10.11.12.3 2147483647 deferdom\n";
	KT_EXPECT_EQ(t, ktest_util::write_file_text(IP_CHANNEL, answer, sizeof(answer) - 1), static_cast<long>(sizeof(answer) - 1));
	KT_EXPECT_EQ(t, dreqs[1].revisits, 1);
	KT_EXPECT_EQ(t, dreqs[1].too_many, 0);
	KT_EXPECT_EQ(t, dreqs[dreqs_used - 1].revisits, 1);
	cache_clean_deferred(&owner_tag);
	for (unsigned i = 0; i < dreqs_used; i++)
		KT_EXPECT_EQ(t, dreqs[i].revisits, 1);
	// The answered address now resolves.
	KT_EXPECT_EQ(t, svc_set_client(rqstp), static_cast<int>(SVC_OK));
	KT_EXPECT(t, rqstp->client && !strcmp(rqstp->client->name, "deferdom"));
	(void)svc_authorise(rqstp);
	(void)sys_close(static_cast<unsigned>(r1));
	(void)sys_close(static_cast<unsigned>(r2));
	// The agent closed "channel" just now (within the grace of 30 s): a new
	// entry's upcall is still queued, and a reader opening later gets it.
	rqstp->addr.sin.sin_addr.s_addr = htonl(0x0a0b0c05);
	rqstp->authop = &svcauth_unix;   // svc_authorise cleared it
	unsigned deferred = dreqs_used;
	KT_EXPECT_EQ(t, svc_set_client(rqstp), static_cast<int>(SVC_DROP));
	KT_EXPECT_EQ(t, dreqs_used, deferred + 1);
	long r3 = sys_open(ktest_kbuf(IP_CHANNEL), O_RDONLY, 0);
	KT_ASSERT(t, r3 >= 0);
	// (10.11.12.2's upcall, never answered, is still queued before it.)
	char late[64] = {};
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r3), ktest_kbuf(late), sizeof(late)), 16);
	KT_EXPECT_STREQ(t, late, "nfsd 10.11.12.2\n");
	memset(late, 0, sizeof(late));
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r3), ktest_kbuf(late), sizeof(late)), 16);
	KT_EXPECT_STREQ(t, late, "nfsd 10.11.12.5\n");
	(void)sys_close(static_cast<unsigned>(r3));
	cache_clean_deferred(&owner_tag);
	KT_EXPECT_EQ(t, dreqs[deferred].revisits, 1);
	(void)svc_authorise(rqstp);
	rqstp->xprt = nullptr;
	svc_exit_thread(rqstp);
	svcauth_unix_purge();
	svc_close_xprt(&f.x);
	svc_destroy(serv);
}
// The cache files leave dentries in the proc mount's cache that a later
// suite's own proc mount would find and free (counted against it): the
// cases using them run in a boot of their own ("sunrpc_cache_files").
bool cache_files_boot;
int __init cache_files_setup(char*)
{
	cache_files_boot = true;
	return 1;
}
__setup("sunrpc_cache_files", cache_files_setup);
bool cache_files_enabled() { return cache_files_boot; }

} // namespace

KTEST_SUITE_ENABLED(sunrpc_svc_cache, cache_files_enabled, KTEST_CASE(downcalls_and_flush),
	KTEST_CASE(upcalls_and_deferral));

KTEST_SUITE(sunrpc_svc, KTEST_CASE(server_sizes), KTEST_CASE(pool_mode_busy_while_pooled),
	KTEST_CASE(zero_threads_signals_all_three), KTEST_CASE(stop_before_allow_signal_was_lost),
	KTEST_CASE(class_named_twice), KTEST_CASE(handoff_busy_and_write_space),
	KTEST_CASE(transport_handed_over_at_the_pool_unlock_woke_nobody),
	KTEST_CASE(queued_replay_on_a_deleted_transport_was_put_twice), KTEST_CASE(multi_page_request_never_deferred),
	KTEST_CASE(connection_limit_closes_the_oldest), KTEST_CASE(ageing_closes_idle_connections),
	KTEST_CASE(write_space_hands_a_udp_transport_back), KTEST_CASE(addsock_refusals), KTEST_CASE(qword_escapes),
	KTEST_CASE(forget_old_invalidates));
