// The lock manager's server role on crafted requests: a test file provider
// maps handles to files of a tmpfs in a private mount namespace, and
// scripts of decoded NLM calls go through the procedure tables of versions
// 3 and 4 as the "lockd" thread would run them — locks and TEST holders,
// blocked requests granted when the conflict goes (GRANTED_MSG started,
// GRANTED_RES by cookie), deadlocks, CANCEL, the grace period, shares,
// FREE_ALL, handles that share a hash chain.  At the end no block, file
// record, host or handle is left, and the namespace got back every file.
#include "../../fs/lockd/internal.h"
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/kthread.h>
#include <zuvex/net/socket.h>
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/ktest.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "ktest_threads.h"
#include "private_ns.h"
#include "nlm_test_provider.h"
#include "sunrpc_test.h"
#include "ktest_util.h"

namespace {

// The portmapper's port, where the clients' side listens.
constexpr u16 PMAP_PORT = 111;

xdr_word msg_words[128];
svc_rqst rqst{};
nlm_svc_args args;
nlm_call_result res;
u8 reply_page[4096] __attribute__((aligned(4)));

struct msg {
	unsigned n = 0;
	msg& put(u32 v)
	{
		msg_words[n++] = htonl(v);
		return *this;
	}
	msg& hyper(u64 v) { return put(static_cast<u32>(v >> 32)).put(static_cast<u32>(v)); }
	msg& opaque(const void* data, u32 len)
	{
		put(len);
		memset(&msg_words[n], 0, xdr_round_up(len));
		memcpy(&msg_words[n], data, len);
		n += xdr_quadlen(len);
		return *this;
	}
	msg& text(const char* s) { return opaque(s, static_cast<u32>(strlen(s))); }
	msg& handle(bool v4, u32 fileno)
	{
		u8 fh[NLM_FHSIZE] = {};
		memcpy(fh, fh_magic, 4);
		fh[4] = static_cast<u8>(fileno >> 24);
		fh[5] = static_cast<u8>(fileno >> 16);
		fh[6] = static_cast<u8>(fileno >> 8);
		fh[7] = static_cast<u8>(fileno);
		return opaque(fh, v4 ? 12 : NLM_FHSIZE);
	}
	msg& owner(u32 svid)
	{
		char oh[16];
		snprintf(oh, sizeof(oh), "%u@client", svid);
		return text(oh);
	}
	msg& range(bool v4, u64 off, u64 len)
	{
		if (v4)
			return hyper(off).hyper(len);
		return put(static_cast<u32>(off)).put(static_cast<u32>(len));
	}
};

// The clients' side on loopback: one socket on the portmapper's port
// answers GETPORT with its own port and takes the GRANTED_MSG calls,
// keeping the last one's cookie and svid, with an empty success reply.
struct client_peer {
	socket* sock = nullptr;
	task_struct* thread = nullptr;
	bool stop = false;
	atomic_t granted_msgs = {};
	nlm_call_cookie cookie = {};
	u32 svid = 0;
	char caller[72] = {};
};
client_peer peer;

u32 be(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

// The reply to one call, or 0 for none.
u32 peer_answer(const u8* in, u32 n, u8* out)
{
	if (n < 40 || be(in + 4) != 0)
		return 0;
	u32 prog = be(in + 12), proc = be(in + 20);
	u32 at = 24;
	for (int i = 0; i < 2; i++) {   // credential and verifier
		if (at + 8 > n)
			return 0;
		u32 len = be(in + at + 4);
		if (len > 400)
			return 0;
		at += 8 + xdr_round_up(len);
	}
	const u8* a = in + at;
	u32 left = at <= n ? n - at : 0;
	u32 words[7] = { 0, 1, 0, 0, 0, 0, 0 };
	memcpy(out, in, 4);
	for (unsigned i = 1; i < 6; i++) {
		u32 w = htonl(words[i]);
		memcpy(out + 4 * i, &w, 4);
	}
	if (prog == RPCBIND_PROGRAM) {
		u32 port = htonl(PMAP_PORT);
		memcpy(out + 24, &port, 4);
		return 28;
	}
	if (prog == NLM_PROGRAM && proc == NLMPROC_GRANTED_MSG && left >= 8) {
		// cookie, exclusive, caller, handle, owner, svid, range
		u32 clen = be(a);
		if (clen <= NLM_MAXCOOKIELEN && 4 + xdr_round_up(clen) + 8 <= left) {
			memcpy(peer.cookie.data, a + 4, clen);
			peer.cookie.len = clen;
			u32 p = 4 + xdr_round_up(clen) + 4;
			u32 nlen = be(a + p);
			if (nlen < sizeof(peer.caller) && p + 4 + nlen <= left) {
				memcpy(peer.caller, a + p + 4, nlen);
				peer.caller[nlen] = 0;
				p += 4 + xdr_round_up(nlen);
				for (int i = 0; i < 2 && p + 4 <= left; i++)   // handle and owner
					p += 4 + xdr_round_up(be(a + p));
				if (p + 4 <= left)
					peer.svid = be(a + p);
			}
		}
		atomic_inc(&peer.granted_msgs);
	}
	return 24;
}

int peer_thread(void*)
{
	alignas(4) static u8 in[1024];
	alignas(4) static u8 out[64];
	while (!__atomic_load_n(&peer.stop, __ATOMIC_ACQUIRE)) {
		sockaddr_in from = {};
		msghdr msg = {};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		iovec v = { ktest_kbuf(in), sizeof(in) };
		int n = kernel_recvmsg(peer.sock, &msg, &v, 1, sizeof(in), 0);
		if (__atomic_load_n(&peer.stop, __ATOMIC_ACQUIRE))
			break;
		if (n <= 0)
			continue;
		u32 r = peer_answer(in, static_cast<u32>(n), out);
		if (!r)
			continue;
		msghdr rmsg = {};
		rmsg.msg_name = &from;
		rmsg.msg_namelen = sizeof(from);
		iovec rv = { ktest_kbuf(out), r };
		(void)kernel_sendmsg(peer.sock, &rmsg, &rv, 1, r);
	}
	ktest_util::wait_for_stop();
	return 0;
}

bool peer_start()
{
	peer.stop = false;
	atomic_set(&peer.granted_msgs, 0);
	if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &peer.sock) < 0)
		return false;
	sockaddr_in sin = sunrpc_test::loopback(PMAP_PORT);
	if (kernel_bind(peer.sock, &sin, sizeof(sin)) < 0) {
		sock_release(peer.sock);
		return false;
	}
	peer.thread = kthread_run(peer_thread, nullptr, "nlm_peer");
	return !IS_ERR(peer.thread);
}

void peer_stop()
{
	__atomic_store_n(&peer.stop, true, __ATOMIC_RELEASE);
	socket* s = nullptr;
	if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0) {
		sockaddr_in to = sunrpc_test::loopback(PMAP_PORT);
		msghdr msg = {};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		u8 b = 0;
		iovec v = { ktest_kbuf(&b), 1 };
		(void)kernel_sendmsg(s, &msg, &v, 1, 1);
		sock_release(s);
	}
	(void)kthread_stop(peer.thread);
	sock_release(peer.sock);
}

enum step_kind { CALL, SHARE_CALL, RETRY, GRACE_ON, GRACE_OFF, COUNTS, GRANTED_SEEN, GRANTED_RES, LOCAL_TEST };

// One step of a script.  CALL: proc with file, svid, range, exclusive,
// block and reclaim flags, answered `want` (a TEST answered 1 also names
// the holder: svid and range).  SHARE_CALL: proc SHARE or UNSHARE by svid's
// owner handle with access and mode (in off and len).  COUNTS: blocks and
// file records alive (in off and len).  GRANTED_SEEN: the client got a
// GRANTED_MSG for svid (in want) from this node.  GRANTED_RES: the
// client's status for the last GRANTED_MSG.  LOCAL_TEST: a local process's
// view of [off, off + len) of file: holder id `want` (0: none).
struct step {
	step_kind kind;
	u32 proc = 0;
	u32 fileno = 1, svid = 1;
	u64 off = 0, len = 0;
	bool excl = true, block = false, reclaim = false;
	u32 want = 0;
	u32 holder_svid = 0;
	u64 holder_off = 0, holder_len = 0;
};

constexpr step call(u32 proc, u32 fileno, u32 svid, u64 off, u64 len, u32 want, bool block = false)
{
	step s{ CALL };
	s.proc = proc;
	s.fileno = fileno;
	s.svid = svid;
	s.off = off;
	s.len = len;
	s.want = want;
	s.block = block;
	return s;
}
constexpr step test_sees(u32 fileno, u32 svid, u64 off, u64 len, u32 holder, u64 hoff, u64 hlen)
{
	step s = call(NLMPROC_TEST, fileno, svid, off, len, nlm_lck_denied);
	s.holder_svid = holder;
	s.holder_off = hoff;
	s.holder_len = hlen;
	return s;
}
constexpr step reclaim(u32 fileno, u32 svid, u64 off, u64 len, u32 want)
{
	step s = call(NLMPROC_NM_LOCK, fileno, svid, off, len, want);
	s.reclaim = true;
	return s;
}
constexpr step share(u32 proc, u32 fileno, u32 svid, u32 access, u32 mode, u32 want)
{
	step s{ SHARE_CALL };
	s.proc = proc;
	s.fileno = fileno;
	s.svid = svid;
	s.off = access;
	s.len = mode;
	s.want = want;
	return s;
}
constexpr step counts(unsigned blocks, unsigned files)
{
	step s{ COUNTS };
	s.off = blocks;
	s.len = files;
	return s;
}
constexpr step granted_seen(u32 svid)
{
	step s{ GRANTED_SEEN };
	s.want = svid;
	return s;
}
constexpr step granted_res(u32 status)
{
	step s{ GRANTED_RES };
	s.want = status;
	return s;
}
constexpr step local_test(u32 fileno, u64 off, u64 len, u32 holder)
{
	step s{ LOCAL_TEST };
	s.fileno = fileno;
	s.off = off;
	s.len = len;
	s.want = holder;
	return s;
}
constexpr step simple(step_kind k) { return step{ k }; }

constexpr u32 LOCK = NLMPROC_NM_LOCK, TEST = NLMPROC_TEST, UNLOCK = NLMPROC_UNLOCK, CANCEL = NLMPROC_CANCEL;

struct script_state {
	lock_manager grace = { { &grace.list, &grace.list } };
	unsigned granted_seen = static_cast<unsigned>(atomic_read(&peer.granted_msgs));
};

void fake_request(bool v4)
{
	rqst.addr.sin.sin_family = AF_INET;
	rqst.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	rqst.addr.sin.sin_port = htons(800);
	rqst.daddr = htonl(INADDR_LOOPBACK);
	rqst.vers = v4 ? 4 : 3;
	rqst.prot = IPPROTO_UDP;
	rqst.res.head = { reply_page, 0 };
}

// Decodes the message with the procedure's decoder and runs its handler.
u32 dispatch(ktest_ctx* t, bool v4, u32 proc, const msg& m)
{
	svc_procedure_entry* pe = &nlmsvc_program.vers[v4 ? 4 : 3]->procs[proc];
	rqst.arg.head = { msg_words, m.n * 4 };
	rqst.arg.len = m.n * 4;
	memset(&args, 0, sizeof(args));
	memset(&res, 0, sizeof(res));
	KT_EXPECT_EQ(t, pe->decode(&rqst, msg_words, &args), 1);
	KT_EXPECT_EQ(t, pe->func(&rqst, &args, &res), htonl(RPC_SUCCESS));
	return res.status;
}

const u8 cookie4[4] = { 9, 8, 7, 6 };

void run_step(ktest_ctx* t, bool v4, const step& s, unsigned index, script_state* st)
{
	msg m;
	switch (s.kind) {
	case CALL: {
		m.opaque(cookie4, 4);
		if (s.proc == LOCK || s.proc == CANCEL)
			m.put(s.block);
		if (s.proc != UNLOCK)
			m.put(s.excl);
		m.text("client").handle(v4, s.fileno).owner(s.svid).put(s.svid).range(v4, s.off, s.len);
		if (s.proc == LOCK)
			m.put(s.reclaim).put(1);
		u32 status = dispatch(t, v4, s.proc, m);
		if (status != s.want)
			ktest_fail(t, __FILE__, __LINE__, "step %u: proc %u status %u, want %u", index, s.proc, status, s.want);
		KT_EXPECT_EQ(t, res.cookie.len, 4u);
		if (s.proc == TEST && status == nlm_lck_denied) {
			// The holder as the reply carries it: no owner handle.
			auto* w = reinterpret_cast<xdr_word*>(reply_page);
			const nlmsvc_xdr_ops* x = v4 ? &nlmsvc_xdr4 : &nlmsvc_xdr3;
			KT_EXPECT_EQ(t, x->testres(&rqst, w, &res), 1);
			KT_EXPECT_EQ(t, ntohl(w[2]), nlm_lck_denied);
			KT_EXPECT_EQ(t, ntohl(w[4]), s.holder_svid);
			KT_EXPECT_EQ(t, ntohl(w[5]), 0u);
			u64 off = v4 ? (u64(ntohl(w[6])) << 32 | ntohl(w[7])) : ntohl(w[6]);
			u64 len = v4 ? (u64(ntohl(w[8])) << 32 | ntohl(w[9])) : ntohl(w[7]);
			if (off != s.holder_off || len != s.holder_len || ntohl(w[4]) != s.holder_svid)
				ktest_fail(t, __FILE__, __LINE__, "step %u: holder %u [%llu+%llu]", index, ntohl(w[4]),
					static_cast<unsigned long long>(off), static_cast<unsigned long long>(len));
			KT_EXPECT_EQ(t, res.lock.len, 8u);
			KT_EXPECT(t, res.lock.caller && !memcmp(res.lock.caller, "somehost", 8));
		}
		break;
	}
	case SHARE_CALL: {
		m.opaque(cookie4, 4).text("client").handle(v4, s.fileno).owner(s.svid);
		m.put(static_cast<u32>(s.len)).put(static_cast<u32>(s.off)).put(0);
		u32 status = dispatch(t, v4, s.proc, m);
		if (status != s.want)
			ktest_fail(t, __FILE__, __LINE__, "step %u: share proc %u status %u, want %u", index, s.proc, status,
				s.want);
		break;
	}
	case RETRY:
		(void)nlmsvc_retry_blocked();
		break;
	case GRACE_ON:
		locks_start_grace(&st->grace);
		break;
	case GRACE_OFF:
		locks_end_grace(&st->grace);
		break;
	case COUNTS:
		if (nlmsvc_block_count() != s.off || nlm_file_count() != s.len)
			ktest_fail(t, __FILE__, __LINE__, "step %u: %u blocks, %u files", index, nlmsvc_block_count(),
				nlm_file_count());
		break;
	case GRANTED_SEEN: {
		auto seen = [] { return static_cast<unsigned>(atomic_read(&peer.granted_msgs)); };
		for (int i = 0; i < 200 && seen() == st->granted_seen; i++)
			msleep(50);
		if (seen() != st->granted_seen + 1 || peer.svid != s.want || strcmp(peer.caller, nlm_node_name()))
			ktest_fail(t, __FILE__, __LINE__, "step %u: %u GRANTED_MSG calls, svid %u, caller %s", index,
				seen() - st->granted_seen, peer.svid, peer.caller);
		st->granted_seen = seen();
		break;
	}
	case GRANTED_RES: {
		m.opaque(peer.cookie.data, peer.cookie.len).put(s.want);
		(void)dispatch(t, v4, NLMPROC_GRANTED_RES, m);
		break;
	}
	case LOCAL_TEST: {
		char path[32];
		snprintf(path, sizeof(path), "/x/f%u", s.fileno);
		file* f = filp_open(path, O_RDWR, 0);
		KT_ASSERT(t, !IS_ERR(f));
		file_lock fl;
		locks_init_lock(&fl);
		fl.lock_owner = current->files;
		fl.lock_pid = static_cast<u32>(current->tgid);
		fl.lock_flags = FL_POSIX;
		fl.lock_type = F_WRLCK;
		fl.lock_file = f;
		fl.lock_start = static_cast<loff_t>(s.off);
		fl.lock_end = static_cast<loff_t>(s.off + s.len - 1);
		KT_EXPECT_EQ(t, vfs_test_lock(f, &fl), 0);
		u32 holder = fl.lock_type == F_UNLCK ? 0 : fl.lock_pid;
		if (holder != s.want)
			ktest_fail(t, __FILE__, __LINE__, "step %u: local view holder %u, want %u", index, holder, s.want);
		fput(f);
		break;
	}
	}
}

// The provider and its files for the scope of a test; at the end every
// host and handle goes with the next collection.
struct provider_scope {
	ktest_ctx* t;
	private_ns ns;
	bool peer_up = false;
	explicit provider_scope(ktest_ctx* tc) : t(tc), ns(tc)
	{
		if (!ns.ok())
			return;
		KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/x"), 0755), 0);
		KT_EXPECT_EQ(t, sys_mount(ktest_kbuf("none"), ktest_kbuf("/x"), ktest_kbuf("tmpfs"), 0, ktest_kbuf("size=1m")), 0);
		static const char* const names[] = { "/x/f1", "/x/f2", "/x/f256" };
		for (const char* n : names) {
			long fd = sys_open(ktest_kbuf(n), O_RDWR | O_CREAT, 0644);
			KT_EXPECT(t, fd >= 0);
			if (fd >= 0)
				(void)sys_close(static_cast<unsigned>(fd));
		}
		KT_EXPECT(t, sunrpc_test::loopback_up());
		peer_up = peer_start();
		KT_EXPECT(t, peer_up);
		nlmsvc_ops = &test_ops;
	}
	~provider_scope()
	{
		nlm_host_shutdown_all();
		KT_EXPECT_EQ(t, nlmsvc_block_count(), 0u);
		KT_EXPECT_EQ(t, nlm_file_count(), 0u);
		KT_EXPECT_EQ(t, nlm_host_count(), 0u);
		KT_EXPECT_EQ(t, nsm_handle_count(), 0u);
		nlmsvc_ops = nullptr;
		if (peer_up)
			peer_stop();
		if (ns.ok())
			KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/x")), 0);
	}
};

void run_script(ktest_ctx* t, bool v4, const step* steps, unsigned n)
{
	fake_request(v4);
	script_state st;
	for (unsigned i = 0; i < n; i++)
		run_step(t, v4, steps[i], i, &st);
	locks_end_grace(&st.grace);
	// FREE_ALL takes what the client still holds or waits for.
	msg m;
	m.text("client").put(2);
	(void)dispatch(t, v4, NLMPROC_FREE_ALL, m);
	// A GRANTED_MSG still under way holds its block until it ends.
	for (int i = 0; i < 600 && nlmsvc_block_count(); i++)
		msleep(100);
	KT_EXPECT_EQ(t, nlmsvc_block_count(), 0u);
	KT_EXPECT_EQ(t, nlm_file_count(), 0u);
}

// Locks, holders, unlocks and the local view of remote locks.
constexpr step lock_steps[] = {
	call(LOCK, 1, 1, 0, 100, nlm_granted),
	counts(0, 1),
	test_sees(1, 2, 50, 10, 1, 0, 100),
	// The holder id a local process sees is the client's svid.
	local_test(1, 10, 1, 1),
	call(LOCK, 1, 2, 50, 10, nlm_lck_denied),
	// The same owner may extend its lock; another range is free.
	call(LOCK, 1, 1, 100, 50, nlm_granted),
	call(LOCK, 1, 2, 150, 10, nlm_granted),
	test_sees(1, 3, 0, 0, 1, 0, 150),
	call(UNLOCK, 1, 1, 0, 0, nlm_granted),
	test_sees(1, 3, 0, 0, 2, 150, 10),
	call(UNLOCK, 1, 2, 0, 0, nlm_granted),
	call(TEST, 1, 3, 0, 0, nlm_granted),
	local_test(1, 0, 200, 0),
	// Unknown files: a stale handle (version 3 knows no such status).
	call(LOCK, 7, 1, 0, 1, nlm_stale_fh),
	// Two handles whose bytes have the same sum share a chain and keep
	// their own records.
	call(LOCK, 1, 1, 0, 10, nlm_granted),
	call(LOCK, 256, 1, 0, 10, nlm_granted),
	counts(0, 2),
	call(TEST, 256, 2, 20, 1, nlm_granted),
	test_sees(256, 2, 0, 1, 1, 0, 10),
	call(UNLOCK, 256, 1, 0, 0, nlm_granted),
	test_sees(1, 2, 0, 1, 1, 0, 10),
	call(UNLOCK, 1, 1, 0, 0, nlm_granted),
	counts(0, 0),
};

// A blocked request: answered 3, one block however often it is repeated;
// granted when the holder unlocks (the GRANTED_MSG to the client starts),
// removed by the client's GRANTED_RES.  A client that refuses its grant
// leaves no lock behind.
constexpr step block_steps[] = {
	call(LOCK, 2, 1, 0, 10, nlm_granted),
	call(LOCK, 2, 2, 5, 10, nlm_lck_blocked, true),
	call(LOCK, 2, 2, 5, 10, nlm_lck_blocked, true),
	counts(1, 1),
	call(UNLOCK, 2, 1, 0, 0, nlm_granted),
	simple(RETRY),
	granted_seen(2),
	test_sees(2, 3, 0, 0, 2, 5, 10),
	granted_res(nlm_granted),
	test_sees(2, 3, 0, 0, 2, 5, 10),
	call(LOCK, 2, 4, 0, 100, nlm_lck_blocked, true),
	call(UNLOCK, 2, 2, 0, 0, nlm_granted),
	simple(RETRY),
	granted_seen(4),
	test_sees(2, 3, 0, 0, 4, 0, 100),
	granted_res(nlm_lck_denied),
	call(TEST, 2, 3, 0, 0, nlm_granted),
	// CANCEL takes a blocked request away: nothing is granted later.
	call(LOCK, 2, 1, 0, 10, nlm_granted),
	call(LOCK, 2, 2, 0, 10, nlm_lck_blocked, true),
	call(CANCEL, 2, 2, 0, 10, nlm_granted, true),
	call(CANCEL, 2, 2, 0, 10, nlm_granted, true),
	call(UNLOCK, 2, 1, 0, 0, nlm_granted),
	simple(RETRY),
	call(TEST, 2, 3, 0, 0, nlm_granted),
};

// Two owners each waiting for the other.
constexpr step deadlock_steps3[] = {
	call(LOCK, 1, 1, 0, 10, nlm_granted),
	call(LOCK, 1, 2, 20, 10, nlm_granted),
	call(LOCK, 1, 1, 20, 10, nlm_lck_blocked, true),
	call(LOCK, 1, 2, 0, 10, nlm_lck_denied, true),
};
constexpr step deadlock_steps4[] = {
	call(LOCK, 1, 1, 0, 10, nlm_granted),
	call(LOCK, 1, 2, 20, 10, nlm_granted),
	call(LOCK, 1, 1, 20, 10, nlm_lck_blocked, true),
	call(LOCK, 1, 2, 0, 10, nlm_deadlock, true),
};

// The grace period: CANCEL, UNLOCK and SHARE are refused at once (the lock
// stays held), LOCK and TEST inside the lock logic, reclaims pass.
constexpr step grace_steps[] = {
	call(LOCK, 1, 1, 0, 10, nlm_granted),
	call(LOCK, 1, 2, 0, 10, nlm_lck_blocked, true),
	simple(GRACE_ON),
	call(UNLOCK, 1, 1, 0, 0, nlm_lck_denied_grace_period),
	call(CANCEL, 1, 2, 0, 10, nlm_lck_denied_grace_period, true),
	call(TEST, 1, 3, 0, 10, nlm_lck_denied_grace_period),
	call(LOCK, 1, 3, 50, 10, nlm_lck_denied_grace_period),
	reclaim(1, 3, 50, 10, nlm_granted),
	share(NLMPROC_SHARE, 1, 4, 1, 0, nlm_lck_denied_grace_period),
	counts(1, 1),
	simple(GRACE_OFF),
	reclaim(1, 3, 60, 10, nlm_lck_denied_grace_period),
	test_sees(1, 4, 0, 10, 1, 0, 10),
	test_sees(1, 4, 50, 10, 3, 50, 10),
	call(CANCEL, 1, 2, 0, 10, nlm_granted, true),
	counts(0, 1),
};

// Share reservations: access 1 read, 2 write; mode the access denied.
constexpr step share_steps[] = {
	share(NLMPROC_SHARE, 1, 1, 1, 2, nlm_granted),
	share(NLMPROC_SHARE, 1, 2, 2, 0, nlm_lck_denied),
	share(NLMPROC_SHARE, 1, 2, 1, 0, nlm_granted),
	share(NLMPROC_SHARE, 1, 3, 1, 1, nlm_lck_denied),
	// The same owner's SHARE updates its reservation.
	share(NLMPROC_SHARE, 1, 2, 1, 2, nlm_granted),
	share(NLMPROC_SHARE, 1, 3, 2, 0, nlm_lck_denied),
	share(NLMPROC_UNSHARE, 1, 1, 0, 0, nlm_granted),
	share(NLMPROC_UNSHARE, 1, 1, 0, 0, nlm_granted),
	share(NLMPROC_UNSHARE, 1, 2, 0, 0, nlm_granted),
	share(NLMPROC_SHARE, 1, 3, 2, 0, nlm_granted),
	counts(0, 1),
	// Left to FREE_ALL.
};

template <unsigned N> void run(ktest_ctx* t, bool v4, const step (&steps)[N]) { run_script(t, v4, steps, N); }

void test_locks_and_holders(ktest_ctx* t)
{
	provider_scope p(t);
	KT_ASSERT(t, p.ns.ok());
	run(t, true, lock_steps);
	step v3[array_size(lock_steps)];
	for (unsigned i = 0; i < array_size(v3); i++) {
		v3[i] = lock_steps[i];
		if (v3[i].want == nlm_stale_fh)
			v3[i].want = nlm_lck_denied_nolocks;
	}
	run_script(t, false, v3, array_size(v3));
}

void test_blocked_requests(ktest_ctx* t)
{
	provider_scope p(t);
	KT_ASSERT(t, p.ns.ok());
	run(t, true, block_steps);
	run(t, false, block_steps);
}

void test_deadlock_answered_1_on_v3_and_5_on_v4(ktest_ctx* t)
{
	provider_scope p(t);
	KT_ASSERT(t, p.ns.ok());
	run(t, false, deadlock_steps3);
	run(t, true, deadlock_steps4);
}

void test_grace_period(ktest_ctx* t)
{
	provider_scope p(t);
	KT_ASSERT(t, p.ns.ok());
	run(t, true, grace_steps);
}

void test_shares(ktest_ctx* t)
{
	provider_scope p(t);
	KT_ASSERT(t, p.ns.ok());
	run(t, true, share_steps);
	run(t, false, share_steps);
}

} // namespace

KTEST_SUITE(nlm_svc, KTEST_CASE(test_locks_and_holders), KTEST_CASE(test_blocked_requests),
	KTEST_CASE(test_deadlock_answered_1_on_v3_and_5_on_v4), KTEST_CASE(test_grace_period), KTEST_CASE(test_shares));
