// The NLM procedures the "lockd" service answers, versions 1 and 3 and
// version 4, and their tables.  The client-role procedures (GRANTED and
// GRANTED_MSG from servers we lock on, SM_NOTIFY from the local statd)
// always work; the server-role ones need an NFS server component's file
// callbacks (nlmsvc_ops) and answer "no locks" without them.
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/smp_lock.h>

namespace {

// Answers NLM requests through one procedure table for versions 1 and 3 and one for version 4,
// both built from the same templates. A file procedure runs through file_proc, which settles range
// errors and the grace period, has retrieve_args find host and file, calls a small do_ action and
// narrows the status to what the version knows. The _MSG variants run the same handlers through
// callback, which puts the result in a call record and sends it as a separate _RES call.
// nlmsvc_tables_init must fill the tables before a request is dispatched.
struct nlm_v3 {
	static constexpr bool v4 = false;
	static constexpr const nlmsvc_xdr_ops* xdr = &nlmsvc_xdr3;
};
struct nlm_v4 {
	static constexpr bool v4 = true;
	static constexpr const nlmsvc_xdr_ops* xdr = &nlmsvc_xdr4;
};

// Versions 1 and 3 know statuses 0..4 only.
template <typename V> u32 cast_status(u32 status)
{
	if constexpr (V::v4)
		return status;
	switch (status) {
	case nlm_granted:
	case nlm_lck_denied:
	case nlm_lck_denied_nolocks:
	case nlm_lck_blocked:
	case nlm_lck_denied_grace_period:
	case nlm_drop_reply:
		return status;
	// Older versions see a deadlock as a plain denial. Any other status, such as an open error
	// passed up by nlm_lookup_file, becomes "no locks".
	case nlm_deadlock:
		return nlm_lck_denied;
	default:
		return nlm_lck_denied_nolocks;
	}
}

// In network byte order, as are the other RPC results here, so callback can compare a handler's
// return value with it directly.
u32 rpc_success() { return htonl(RPC_SUCCESS); }

// The host and file a server-role request works on, released when the
// handler ends.
struct svc_targets {
	nlm_host_record* host = nullptr;
	nlm_file_record* file = nullptr;
	svc_targets() = default;
	svc_targets(const svc_targets&) = delete;
	svc_targets& operator=(const svc_targets&) = delete;
	// Also runs after a failed lookup, so either pointer may be null here. Dropping the last count
	// of a file closes it unless locks, blocks or shares remain on it.
	~svc_targets()
	{
		if (file)
			nlm_release_file(file);
		nlm_host_release(host);
	}
};

// Server-role arguments: the host and, for file procedures, the file; the
// lock is completed as one held for that host.  Without a file provider
// nothing can be locked here.
u32 retrieve_args(svc_rqst* rqstp, nlm_svc_args* a, svc_targets* t, bool with_file)
{
	if (!nlmsvc_ops)
		return nlm_lck_denied_nolocks;
	nlm_lock_desc* lock = &a->args.lock;
	t->host = nlmsvc_lookup_host(rqstp, lock->caller, lock->len);
	if (!t->host)
		return nlm_lck_denied_nolocks;
	// A host that asked to be monitored gets no lock if monitoring cannot be set up: its restart
	// would go unnoticed and the lock would stay behind.
	if (a->args.monitor && nsm_monitor(t->host) < 0)
		return nlm_lck_denied_nolocks;
	if (!with_file)
		return 0;
	if (u32 status = nlm_lookup_file(rqstp, &t->file, &lock->fh)) {
		// No count was taken on a file, so the destructor must find nothing to release.
		t->file = nullptr;
		return status;
	}
	// The scans in svcsubs.cpp recognise our locks by lm_ops and read lock_owner as a host record.
	// A lock without these values would not be counted, and its file could be closed under it.
	lock->fl.lock_file = t->file->filp;
	lock->fl.lock_owner = t->host;
	lock->fl.lm_ops = &nlmsvc_lock_operations;
	return 0;
}

// With "inside" the request reaches its action even during the grace period; "refuse" answers it
// with the grace status before any host or file is looked up.
enum class grace_rule { inside, refuse };

// What a file procedure does once its host and file are known.
using file_action = u32 (*)(svc_rqst* rqstp, nlm_svc_args* a, nlm_call_result* res, svc_targets* t);

template <typename V>
u32 file_proc(svc_rqst* rqstp, void* argp, void* resp, const char* name, grace_rule grace, file_action action)
{
	auto* a = static_cast<nlm_svc_args*>(argp);
	auto* res = static_cast<nlm_call_result*>(resp);
	// Copied before the first early return, since the caller matches even an error reply to its
	// request by the cookie.
	res->cookie = a->args.cookie;
	nlm_trace(NLMDBG_SVC, "lockd: %-13s called\n", name);
	if (a->range_status) {
		res->status = a->range_status;
		return rpc_success();
	}
	if (grace == grace_rule::refuse && locks_in_grace()) {
		res->status = nlm_lck_denied_grace_period;
		return rpc_success();
	}
	svc_targets t;
	u32 status = retrieve_args(rqstp, a, &t, true);
	if (!status)
		status = action(rqstp, a, res, &t);
	res->status = cast_status<V>(status);
	nlm_trace(NLMDBG_SVC, "lockd: %-13s status %d vers %u\n", name, static_cast<int>(res->status), rqstp->vers);
	// Tests the status from before the cast. A dropped reply is the one case in which the RPC
	// layer is told to send nothing.
	return status == nlm_drop_reply ? htonl(rpc_drop_reply) : rpc_success();
}

// The one action that uses res: the test gets res->lock to fill in besides returning a status.
u32 do_test(svc_rqst* rqstp, nlm_svc_args* a, nlm_call_result* res, svc_targets* t)
{
	return nlmsvc_testlock(rqstp, t->file, t->host, &a->args.lock, &res->lock, &a->args.cookie);
}
// Passes the reclaim flag on, because file_proc lets LOCK through during the grace period without
// looking at it.
u32 do_lock(svc_rqst* rqstp, nlm_svc_args* a, nlm_call_result*, svc_targets* t)
{
	return nlmsvc_lock(rqstp, t->file, t->host, &a->args.lock, a->args.block, &a->args.cookie, a->args.reclaim);
}
u32 do_cancel(svc_rqst*, nlm_svc_args* a, nlm_call_result*, svc_targets* t)
{
	return nlmsvc_cancel(t->file, &a->args.lock);
}
u32 do_unlock(svc_rqst*, nlm_svc_args* a, nlm_call_result*, svc_targets* t)
{
	return nlmsvc_unlock(t->file, &a->args.lock);
}
// Denied when the requested access bits meet another holder's deny bits, or the reverse: access 2
// against a recorded deny of 2 gives 2 & 2, not zero. A repeat by the same host and owner replaces
// its earlier bits.
u32 do_share(svc_rqst*, nlm_svc_args* a, nlm_call_result*, svc_targets* t)
{
	return nlmsvc_share(t->host, t->file, &a->args);
}
// Granted even if no matching reservation exists, so a repeated request does no harm.
u32 do_unshare(svc_rqst*, nlm_svc_args* a, nlm_call_result*, svc_targets* t)
{
	return nlmsvc_unshare(t->host, t->file, &a->args);
}

u32 proc_null(svc_rqst*, void*, void*)
{
	nlm_trace(NLMDBG_SVC, "lockd: NULL          called\n");
	return rpc_success();
}

template <typename V> u32 proc_test(svc_rqst* r, void* a, void* s)
{
	return file_proc<V>(r, a, s, "TEST", grace_rule::inside, do_test);
}
template <typename V> u32 proc_lock(svc_rqst* r, void* a, void* s)
{
	return file_proc<V>(r, a, s, "LOCK", grace_rule::inside, do_lock);
}
template <typename V> u32 proc_nm_lock(svc_rqst* r, void* a, void* s)
{
	// Cleared before file_proc so that retrieve_args skips nsm_monitor; otherwise this is LOCK.
	static_cast<nlm_svc_args*>(a)->args.monitor = 0;
	return file_proc<V>(r, a, s, "NM_LOCK", grace_rule::inside, do_lock);
}
template <typename V> u32 proc_cancel(svc_rqst* r, void* a, void* s)
{
	return file_proc<V>(r, a, s, "CANCEL", grace_rule::refuse, do_cancel);
}
template <typename V> u32 proc_unlock(svc_rqst* r, void* a, void* s)
{
	return file_proc<V>(r, a, s, "UNLOCK", grace_rule::refuse, do_unlock);
}
// SHARE arguments carry no reclaim flag: refused throughout the grace period.
template <typename V> u32 proc_share(svc_rqst* r, void* a, void* s)
{
	return file_proc<V>(r, a, s, "SHARE", grace_rule::refuse, do_share);
}
template <typename V> u32 proc_unshare(svc_rqst* r, void* a, void* s)
{
	return file_proc<V>(r, a, s, "UNSHARE", grace_rule::refuse, do_unshare);
}

// Client role: the lock is one we wait for on a server, so neither retrieve_args nor nlmsvc_ops is
// involved. The peer address goes along with the lock to find the waiter.
template <typename V> u32 proc_granted(svc_rqst* rqstp, void* argp, void* resp)
{
	auto* a = static_cast<nlm_svc_args*>(argp);
	auto* res = static_cast<nlm_call_result*>(resp);
	res->cookie = a->args.cookie;
	nlm_trace(NLMDBG_SVC, "lockd: GRANTED       called\n");
	if (a->range_status)
		res->status = a->range_status;
	else
		res->status = nlmclnt_granted(reinterpret_cast<const sockaddr*>(&rqstp->addr.sin), &a->args.lock);
	nlm_trace(NLMDBG_SVC, "lockd: GRANTED       status %d\n", static_cast<int>(res->status));
	return rpc_success();
}

u32 proc_free_all(svc_rqst* rqstp, void* argp, void*)
{
	auto* a = static_cast<nlm_svc_args*>(argp);
	nlm_trace(NLMDBG_SVC, "lockd: FREE_ALL      called\n");
	// retrieve_args looks the host up by the name in the lock, but this request carries it in the
	// notify part. No file is asked for, as the scan covers the whole file table.
	a->args.lock.caller = a->notify.name;
	a->args.lock.len = a->notify.len;
	svc_targets t;
	if (retrieve_args(rqstp, a, &t, false) == 0)
		nlmsvc_free_host_resources(t.host);
	// The reply is void, so the caller does not learn of locks that could not be removed.
	return rpc_success();
}

u32 proc_granted_res(svc_rqst*, void* argp, void*)
{
	auto* a = static_cast<nlm_svc_args*>(argp);
	nlm_trace(NLMDBG_SVC, "lockd: GRANTED_RES   called\n");
	if (nlmsvc_ops)
		nlmsvc_granted_reply(&a->args.cookie, a->args.state);
	return rpc_success();
}

u32 proc_sm_notify(svc_rqst* rqstp, void* argp, void*)
{
	auto* a = static_cast<nlm_svc_args*>(argp);
	nlm_trace(NLMDBG_SVC, "lockd: SM_NOTIFY     called\n");
	u32 addr = ntohl(rqstp->addr.sin.sin_addr.s_addr);
	if ((addr >> 24) != 127 || ntohs(rqstp->addr.sin.sin_port) >= 1024) {
		char buf[64];
		printk(KERN_WARNING "lockd: rejected NSM callback from %s\n", svc_print_addr(rqstp, buf, sizeof(buf)));
		return htonl(RPC_SYSTEM_ERR);
	}
	nlm_host_handle_reboot(&a->reboot);
	return rpc_success();
}

// The asynchronous variants answer with a separate _RES call.
void msg_done(rpc_task* task, void*)
{
	nlm_trace(NLMDBG_SVC, "lockd: %5u callback returned %d\n", task->pid, task->status);
}
// Drops the call record that callback handed to the asynchronous task, under the big kernel lock.
void msg_release(void* data)
{
	kernel_lock_guard g;
	nlm_call_put(static_cast<nlm_call_record*>(data));
}
const rpc_task_callbacks nlmsvc_callback_ops = { nullptr, msg_done, msg_release };

u32 callback(svc_rqst* rqstp, u32 proc, void* argp, u32 (*func)(svc_rqst*, void*, void*))
{
	auto* a = static_cast<nlm_svc_args*>(argp);
	nlm_host_record* host = nlmsvc_lookup_host(rqstp, a->args.lock.caller, a->args.lock.len);
	if (!host)
		return htonl(RPC_SYSTEM_ERR);
	nlm_call_record* call = nlm_alloc_call(host);
	if (!call)
		return htonl(RPC_SYSTEM_ERR);
	// The handler writes into the call record rather than the RPC reply buffer, so cookie and
	// status travel in the _RES call.
	u32 stat = func(rqstp, argp, &call->res);
	// Covers a dropped reply too: the record is given back and no _RES call goes out.
	if (stat != rpc_success()) {
		nlm_call_put(call);
		return stat;
	}
	call->flags = RPC_TASK_ASYNC;
	// The record now belongs to the asynchronous call and must not be used here afterwards;
	// msg_release puts it.
	if (nlm_async_reply(call, proc, &nlmsvc_callback_ops) < 0)
		return htonl(RPC_SYSTEM_ERR);
	return rpc_success();
}

// The result buffer is left unnamed here and in the other _MSG handlers: their direct reply is
// void.
template <typename V> u32 proc_test_msg(svc_rqst* r, void* a, void*)
{
	nlm_trace(NLMDBG_SVC, "lockd: TEST_MSG      called\n");
	return callback(r, NLMPROC_TEST_RES, a, proc_test<V>);
}
template <typename V> u32 proc_lock_msg(svc_rqst* r, void* a, void*)
{
	nlm_trace(NLMDBG_SVC, "lockd: LOCK_MSG      called\n");
	return callback(r, NLMPROC_LOCK_RES, a, proc_lock<V>);
}
template <typename V> u32 proc_cancel_msg(svc_rqst* r, void* a, void*)
{
	nlm_trace(NLMDBG_SVC, "lockd: CANCEL_MSG    called\n");
	return callback(r, NLMPROC_CANCEL_RES, a, proc_cancel<V>);
}
template <typename V> u32 proc_unlock_msg(svc_rqst* r, void* a, void*)
{
	nlm_trace(NLMDBG_SVC, "lockd: UNLOCK_MSG    called\n");
	return callback(r, NLMPROC_UNLOCK_RES, a, proc_unlock<V>);
}
template <typename V> u32 proc_granted_msg(svc_rqst* r, void* a, void*)
{
	nlm_trace(NLMDBG_SVC, "lockd: GRANTED_MSG   called\n");
	return callback(r, NLMPROC_GRANTED_RES, a, proc_granted<V>);
}

constexpr unsigned ARGS = sizeof(nlm_svc_args), RES = sizeof(nlm_call_result);
using dec_t = int (*)(svc_rqst*, xdr_word*, void*);
using proc_t = u32 (*)(svc_rqst*, void*, void*);

constexpr svc_procedure_entry entry(proc_t f, dec_t d, dec_t e, unsigned words)
{
	return svc_procedure_entry{ f, d, e, nullptr, ARGS, RES, 0, 0, words };
}

// The tables take the decoders of xdr.cpp at start-up (their addresses
// are not constants here).
template <typename V> struct server_table {
	// The version records below keep only this array's address, so the entries can be filled in
	// later without touching them.
	static inline svc_procedure_entry procs[24];
	static void fill()
	{
		const nlmsvc_xdr_ops* x = V::xdr;
		constexpr unsigned void_words = 1, test_words = V::v4 ? 273 : 271, res_words = 10, share_words = 11;
		// The index is the procedure number, so the order must not change: slot 16 is SM_NOTIFY,
		// slot 20 SHARE. Slots 11 to 14 and 17 to 19 just answer like NULL.
		const svc_procedure_entry t[24] = {
			entry(proc_null, x->voidargs, x->voidres, void_words),
			entry(proc_test<V>, x->testargs, x->testres, test_words),
			entry(proc_lock<V>, x->lockargs, x->enc_res, res_words),
			entry(proc_cancel<V>, x->cancargs, x->enc_res, res_words),
			entry(proc_unlock<V>, x->unlockargs, x->enc_res, res_words),
			entry(proc_granted<V>, x->testargs, x->enc_res, res_words),
			entry(proc_test_msg<V>, x->testargs, x->voidres, void_words),
			entry(proc_lock_msg<V>, x->lockargs, x->voidres, void_words),
			entry(proc_cancel_msg<V>, x->cancargs, x->voidres, void_words),
			entry(proc_unlock_msg<V>, x->unlockargs, x->voidres, void_words),
			entry(proc_granted_msg<V>, x->testargs, x->voidres, void_words),
			entry(proc_null, x->voidargs, x->voidres, void_words),
			entry(proc_null, x->voidargs, x->voidres, void_words),
			entry(proc_null, x->voidargs, x->voidres, void_words),
			entry(proc_null, x->voidargs, x->voidres, void_words),
			entry(proc_granted_res, x->res, x->voidres, void_words),
			entry(proc_sm_notify, x->reboot, x->voidres, void_words),
			entry(proc_null, x->voidargs, x->voidres, V::v4 ? 0 : void_words),
			entry(proc_null, x->voidargs, x->voidres, V::v4 ? 0 : void_words),
			entry(proc_null, x->voidargs, x->voidres, V::v4 ? 0 : void_words),
			entry(proc_share<V>, x->shareargs, x->shareres, share_words),
			entry(proc_unshare<V>, x->shareargs, x->shareres, share_words),
			entry(proc_nm_lock<V>, x->lockargs, x->enc_res, res_words),
			entry(proc_free_all, x->notify, x->voidres, V::v4 ? void_words : 0),
		};
		for (unsigned i = 0; i < 24; i++)
			procs[i] = t[i];
	}
};

// The larger of the two, so that one size is enough for arguments as well as results.
constexpr unsigned XDRSIZE = ARGS > RES ? ARGS : RES;
// Shares the version 3 table but stops after 17 entries, slots 0 to 16, which leaves SHARE,
// UNSHARE, NM_LOCK and FREE_ALL out of reach.
svc_version nlmsvc_version1 = { 1, 17, server_table<nlm_v3>::procs, XDRSIZE, 0, nullptr };
svc_version nlmsvc_version3 = { 3, 24, server_table<nlm_v3>::procs, XDRSIZE, 0, nullptr };
svc_version nlmsvc_version4 = { 4, 24, server_table<nlm_v4>::procs, XDRSIZE, 0, nullptr };
// Indexed by version number, hence the null slots for 0 and 2.
svc_version* nlmsvc_versions[] = { nullptr, &nlmsvc_version1, nullptr, &nlmsvc_version3, &nlmsvc_version4 };
svc_stat nlmsvc_stats;

// Callbacks and restart notices check their senders themselves; other
// procedures are served as far as the address-to-client map allows.
int lockd_authenticate(svc_rqst* rqstp)
{
	// Stays null for the procedures accepted below without a client lookup.
	rqstp->client = nullptr;
	switch (rqstp->flavor) {
	case RPC_AUTH_NULL:
	case RPC_AUTH_UNIX:
		break;
	default:
		return SVC_DENIED;
	}
	switch (rqstp->proc) {
	case NLMPROC_NULL:
	case NLMPROC_GRANTED:
	case NLMPROC_GRANTED_MSG:
	case NLMPROC_TEST_RES:
	case NLMPROC_LOCK_RES:
	case NLMPROC_CANCEL_RES:
	case NLMPROC_UNLOCK_RES:
	case NLMPROC_NSM_NOTIFY:
		return SVC_OK;
	default:
		// GRANTED_RES lands here as well, unlike the other _RES calls: it comes from a client we
		// serve.
		return svc_set_client(rqstp);
	}
}

} // namespace

// The numbers 1, 4 and 5 must agree with nlmsvc_versions: lowest and highest version in it, and
// its slot count.
svc_program nlmsvc_program = { nullptr, NLM_PROGRAM, 1, 4, 5, nlmsvc_versions, "lockd", "nfsd", &nlmsvc_stats,
	lockd_authenticate };

// Two fills serve three versions, as 1 and 3 use the same table.
void nlmsvc_tables_init()
{
	server_table<nlm_v3>::fill();
	server_table<nlm_v4>::fill();
}

