// The status-monitor client: one nsm_handle per peer address (or name with
// nsm_use_hostnames), the SM_MON and SM_UNMON calls to the local statd
// over UDP, and the NSM wire format.  The 16 private bytes statd hands back
// in SM_NOTIFY identify the handle: the monotonic clock at creation and a
// counter value, never a kernel address.
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>

// Keeps a reference-counted list of peer handles and asks the statd on the loopback address to
// watch a peer or to stop watching it. nsm_handle_get finds or adds a handle, nsm_monitor and
// nsm_unmonitor send its name through nsm_mon_unmon, and nsm_handle_by_priv leads from the private
// bytes of a notification back to the handle. nsm_lock guards the list, the serial counter and the
// drop of a count to zero. A handle returned by either lookup carries a reference that
// nsm_handle_put must give back.
int nsm_use_hostnames;
int nsm_local_state;

namespace {

struct nsm_call_args {
	const char* mon_name;
	const u8* priv;
	u32 prog, vers, proc;
};
struct nsm_call_result {
	u32 status;
	u32 state;
};

// The list holds no reference of its own: a handle stays on it while somebody else's count is
// above zero.
list_head nsm_handles = { &nsm_handles, &nsm_handles };
spinlock_t nsm_lock;
u32 nsm_serial;
// Counts allocated handles, including one that nsm_handle_get has built but not yet listed.
atomic_t nsm_count;

// Writes the part both calls share, in wire order: the monitored name, then our own name and the
// program, version and procedure statd is to call back. An overlong name fails here with -EIO;
// running out of buffer shows up later in w.bad, which the callers test.
int put_mon_id(nlm_xdr_writer& w, const nsm_call_args* a)
{
	size_t n = strlen(a->mon_name);
	if (n > NLM_MAXSTRLEN)
		return -EIO;
	w.opaque(a->mon_name, static_cast<u32>(n));
	const char* me = nlm_node_name();
	w.opaque(me, static_cast<u32>(strlen(me)));
	w.put(a->prog);
	w.put(a->vers);
	w.put(a->proc);
	return 0;
}

nlm_xdr_writer nsm_writer(rpc_request_slot* slot, xdr_word* p)
{
	// The limit comes from the send buffer's length, counted from the start of its head and not
	// from p, because the RPC header already fills the space before p.
	auto* end = reinterpret_cast<xdr_word*>(static_cast<u8*>(slot->snd_buf.head.base) + slot->snd_buf.buflen);
	return nlm_xdr_writer{ p, end, false };
}

int enc_mon(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* a = static_cast<nsm_call_args*>(obj);
	nlm_xdr_writer w = nsm_writer(slot, p);
	if (int err = put_mon_id(w, a))
		return err;
	for (unsigned i = 0; i < NSM_PRIV_SIZE; i += 4) {
		u32 v;
		memcpy(&v, a->priv + i, 4);
		// The private bytes are opaque, but put takes host-order words. ntohl undoes its
		// conversion in advance, so the bytes leave in exactly the order they have in memory.
		w.put(ntohl(v));
	}
	if (w.bad)
		return -EIO;
	rpc_xdr_end_send(slot, w.p);
	return 0;
}

int enc_unmon(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* a = static_cast<nsm_call_args*>(obj);
	nlm_xdr_writer w = nsm_writer(slot, p);
	if (int err = put_mon_id(w, a))
		return err;
	if (w.bad)
		return -EIO;
	rpc_xdr_end_send(slot, w.p);
	return 0;
}

int dec_stat_res(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* res = static_cast<nsm_call_result*>(obj);
	nlm_xdr_reader r = nlm_reply_reader(slot, p);
	res->status = r.word();
	res->state = r.word();
	if (r.bad)
		return -EIO;
	nlm_trace(NLMDBG_MONITOR, "lockd: xdr_dec_stat_res status %d state %d\n", static_cast<int>(res->status),
		static_cast<int>(res->state));
	return 0;
}

int dec_stat(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* res = static_cast<nsm_call_result*>(obj);
	nlm_xdr_reader r = nlm_reply_reader(slot, p);
	res->state = r.word();
	if (r.bad)
		return -EIO;
	nlm_trace(NLMDBG_MONITOR, "lockd: xdr_dec_stat state %d\n", static_cast<int>(res->state));
	return 0;
}

// The largest argument in 4-byte words: a length word and the longest name, a length word and up
// to 64 bytes of node name, then three numbers. SM_MON adds 4 words for the 16 private bytes.
constexpr u32 mon_id_words = 1 + xdr_quadlen(NLM_MAXSTRLEN) + 1 + xdr_quadlen(64) + 3;

// Indexed by procedure number in nsm_mon_unmon, so SM_MON must stay at index 2 and SM_UNMON at
// index 3; the empty entries keep these positions.
rpc_procedure_entry nsm_procedures[4] = {
	{},
	{},
	{ SM_MON, enc_mon, dec_stat_res, mon_id_words + 4, 2, 0, 0, 2, "MONITOR" },
	{ SM_UNMON, enc_unmon, dec_stat, mon_id_words, 1, 0, 0, 3, "UNMONITOR" },
};
const rpc_version_entry nsm_version1 = { 1, 4, nsm_procedures };
const rpc_version_entry* const nsm_versions[] = { nullptr, &nsm_version1 };
rpc_program_stats nsm_stats = { &nsm_program, 0, 0, 0, 0, 0, 0, 0, 0, 0 };

// One call to the local statd on a client made for it.
int nsm_mon_unmon(nsm_handle* nsm, u32 proc, nsm_call_result* res)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	rpc_client_args args = {};
	args.protocol = IPPROTO_UDP;
	args.address = reinterpret_cast<sockaddr*>(&sin);
	args.addrsize = sizeof(sin);
	args.servername = "rpc.statd";
	args.program = &nsm_program;
	args.version = NSM_VERSION;
	args.authflavor = RPC_AUTH_NULL;
	// NOPING skips the test call at creation, and AUTOBIND looks up statd's port when the call is
	// made, as no port is set above.
	args.flags = RPC_CLNT_CREATE_NOPING | RPC_CLNT_CREATE_AUTOBIND;
	rpc_client* clnt = rpc_create(&args);
	if (IS_ERR(clnt)) {
		int status = static_cast<int>(PTR_ERR(clnt));
		nlm_trace(NLMDBG_MONITOR, "lockd: failed to create NSM upcall transport, status=%d\n", status);
		return status;
	}
	// The arguments live on this stack frame, which is enough because rpc_call_sync returns after
	// the call has ended.
	nsm_call_args a = { nsm->mon_name, nsm->priv, NLM_PROGRAM, 3, NLMPROC_NSM_NOTIFY };
	*res = {};
	rpc_call_message msg = { &nsm_procedures[proc], &a, res, nullptr };
	int status = rpc_call_sync(clnt, &msg, 0);
	if (status < 0)
		nlm_trace(NLMDBG_MONITOR, "lockd: NSM upcall RPC failed, status=%d\n", status);
	rpc_shutdown_client(clnt);
	return status < 0 ? status : 0;
}

nsm_handle* nsm_find_locked(const sockaddr_in* sin, const char* hostname, size_t len) __must_hold(&nsm_lock)
{
	list_for_each(p, &nsm_handles) {
		nsm_handle* nsm = list_entry(p, &nsm_handle::link);
		// Names are compared only when the tunable is on and the caller has one; otherwise the
		// IPv4 address decides and the port is ignored.
		if (nsm_use_hostnames && hostname) {
			if (nsm->name_len == len && !memcmp(nsm->name, hostname, len))
				return nsm;
		} else if (nsm->addr.sin_addr.s_addr == sin->sin_addr.s_addr)
			return nsm;
	}
	return nullptr;
}

} // namespace

const rpc_program_entry nsm_program = { "statd", NSM_PROGRAM, 2, nsm_versions, &nsm_stats, nullptr };

unsigned nsm_handle_count() { return static_cast<unsigned>(atomic_read(&nsm_count)); }

// Returns a referenced handle, or null for a name with a slash, an address that is not a full IPv4
// one, or lack of memory. The first pass searches; if that fails, a handle is built without the
// lock and the second pass searches again before listing it.
nsm_handle* nsm_handle_get(const sockaddr* sap, size_t salen, const char* hostname, size_t len)
{
	if (hostname && memchr(hostname, '/', len)) {
		if (printk_ratelimit())
			printk(KERN_WARNING "Invalid hostname \"%.*s\" in NFS lock request\n", static_cast<int>(len), hostname);
		return nullptr;
	}
	if (sap->sa_family != AF_INET || salen < sizeof(sockaddr_in))
		return nullptr;
	const auto* sin = reinterpret_cast<const sockaddr_in*>(sap);
	nsm_handle* fresh = nullptr;
	for (;;) {
		{
			spin_guard g(&nsm_lock);
			if (nsm_handle* nsm = nsm_find_locked(sin, hostname, len)) {
				// The count cannot be zero here: nsm_handle_put drops the last reference and
				// unlinks the handle under one hold of nsm_lock.
				atomic_inc(&nsm->count);
				g.unlock();
				// Another caller listed the same peer while this one was allocating, so the spare
				// handle goes. On the first pass fresh is still null.
				kfree(fresh);
				if (fresh)
					atomic_dec(&nsm_count);
				nlm_trace(NLMDBG_MONITOR, "lockd: found nsm_handle for %s (%s), cnt %d\n", nsm->name,
					nsm->addrbuf, atomic_read(&nsm->count));
				return nsm;
			}
			if (fresh) {
				// Adding under the same lock hold as the failed search keeps two racing callers
				// from listing one peer twice.
				list_add(&fresh->link, &nsm_handles);
				g.unlock();
				nlm_trace(NLMDBG_MONITOR, "lockd: created nsm_handle for %s (%s)\n", fresh->name,
					fresh->addrbuf);
				return fresh;
			}
		}
		// GFP_KERNEL may sleep, so this runs after the guard's scope has ended. The extra len + 1
		// bytes hold the name and its terminator.
		fresh = static_cast<nsm_handle*>(kzalloc(sizeof(nsm_handle) + len + 1, GFP_KERNEL));
		if (!fresh)
			return nullptr;
		atomic_inc(&nsm_count);
		atomic_set(&fresh->count, 1);
		fresh->addr = *sin;
		fresh->addr.sin_port = 0;
		fresh->addrlen = sizeof(sockaddr_in);
		timespec ts;
		ktime_get_ts(&ts);
		u64 ns = static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
		// Bytes 0 to 7 take the clock in nanoseconds, 8 to 11 the serial, and 12 to 15 stay zero
		// from kzalloc. The serial tells apart two handles made at the same clock reading.
		memcpy(fresh->priv, &ns, 8);
		u32 serial;
		{
			spin_guard g(&nsm_lock);
			serial = ++nsm_serial;
		}
		memcpy(fresh->priv + 8, &serial, 4);
		u32 a = ntohl(sin->sin_addr.s_addr);
		snprintf(fresh->addrbuf, sizeof(fresh->addrbuf), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff,
			(a >> 8) & 0xff, a & 0xff);
		// The name sits right behind the structure in the same allocation, so one kfree releases
		// both.
		fresh->name = reinterpret_cast<char*>(fresh + 1);
		if (hostname)
			memcpy(fresh->name, hostname, len);
		else
			len = 0;
		fresh->name[len] = 0;
		fresh->name_len = static_cast<u32>(len);
		if (!len) {
			// No name: the printable address names the peer.
			fresh->name = fresh->addrbuf;
			fresh->name_len = static_cast<u32>(strlen(fresh->addrbuf));
		}
		fresh->mon_name = nsm_use_hostnames ? fresh->name : fresh->addrbuf;
	}
}

// Accepts null. The free happens after the lock is dropped, when the handle can no longer be
// found.
void nsm_handle_put(nsm_handle* nsm)
{
	if (!nsm)
		return;
	{
		spin_guard g(&nsm_lock);
		if (!atomic_dec_and_test(&nsm->count))
			return;
		list_del(&nsm->link);
	}
	nlm_trace(NLMDBG_MONITOR, "lockd: destroyed nsm_handle for %s (%s)\n", nsm->name, nsm->addrbuf);
	kfree(nsm);
	atomic_dec(&nsm_count);
}

int nsm_monitor(nlm_host_record* host)
{
	nsm_handle* nsm = host->nsm;
	nlm_trace(NLMDBG_MONITOR, "lockd: nsm_monitor(%s)\n", host->name);
	if (nsm->monitored)
		return 0;
	// Chosen again at each attempt because the tunable may have changed since creation. Once
	// monitored is set the name stays put, so SM_UNMON sends the name that SM_MON registered.
	nsm->mon_name = nsm_use_hostnames ? nsm->name : nsm->addrbuf;
	nsm_call_result res;
	// Two results count: the RPC may fail, or statd may answer with a nonzero status, which
	// becomes -EIO. In both cases monitored stays clear and a later call tries again.
	int status = nsm_mon_unmon(nsm, SM_MON, &res);
	if (status == 0 && res.status != 0)
		status = -EIO;
	if (status < 0) {
		printk(KERN_NOTICE "lockd: cannot monitor %s\n", host->name);
		return status;
	}
	nsm->monitored = 1;
	return 0;
}

void nsm_unmonitor(nlm_host_record* host)
{
	nsm_handle* nsm = host->nsm;
	// Sends nothing unless the caller holds the last reference, the peer is monitored and the
	// handle is not sticky. If the call fails, monitored stays set.
	if (atomic_read(&nsm->count) != 1 || !nsm->monitored || nsm->sticky)
		return;
	nlm_trace(NLMDBG_MONITOR, "lockd: nsm_unmonitor(%s)\n", host->name);
	nsm_call_result res;
	if (nsm_mon_unmon(nsm, SM_UNMON, &res) < 0)
		printk(KERN_NOTICE "lockd: cannot unmonitor %s\n", host->name);
	else
		nsm->monitored = 0;
}

// The handle a restart notification names by its private bytes, referenced.
nsm_handle* nsm_handle_by_priv(const u8* priv)
{
	spin_guard g(&nsm_lock);
	list_for_each(p, &nsm_handles) {
		nsm_handle* nsm = list_entry(p, &nsm_handle::link);
		// The whole 16 bytes must match. The reference is taken before nsm_lock is released, so
		// the handle cannot be freed in between.
		if (!memcmp(nsm->priv, priv, NSM_PRIV_SIZE)) {
			atomic_inc(&nsm->count);
			return nsm;
		}
	}
	return nullptr;
}
