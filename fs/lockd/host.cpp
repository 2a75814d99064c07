// Lock-manager hosts: one record per peer, protocol, NLM version, role and
// local address, in a 32-chain table with expiry and collection; the RPC
// client bound to each; and the reaction to a peer's restart (reclaiming
// our locks from a server, dropping a client's locks held here).
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>

// Finds or makes the record for a remote lock manager and keeps it cached until nothing needs it.
// nlm_lookup_host returns a counted record; nlm_host_release only lowers the count, and freeing is
// left to nlm_gc_hosts_locked, which runs from lookups, nlm_gc_hosts and shutdown. nlm_host_mutex
// covers the table, nrhosts and next_gc, while a record's h_mutex serialises binding and rebinding
// of its RPC client. Records found under one address share an nsm_handle, and through it
// nlm_host_handle_reboot finds those that a restart concerns.
mutex nlm_host_mutex = { { 1 }, {}, { &nlm_host_mutex.wait_list, &nlm_host_mutex.wait_list } };

namespace {

constexpr unsigned NLM_HOST_NRHASH = 32;
constexpr unsigned long NLM_HOST_REBIND = 60 * HZ, NLM_HOST_EXPIRE = 300 * HZ, NLM_HOST_COLLECT = 120 * HZ;

list_head nlm_hosts[NLM_HOST_NRHASH];
bool nlm_hosts_ready;
unsigned nrhosts;
unsigned long next_gc;

void hosts_init() __must_hold(&nlm_host_mutex)
{
	if (nlm_hosts_ready)
		return;
	for (auto& h : nlm_hosts)
		INIT_LIST_HEAD(&h);
	nlm_hosts_ready = true;
}

// Folds the upper bytes into the low five bits: 0x12345678 becomes 0x1234444c after the first
// step, the second makes its low byte 0x08, and the chain is 8. The port takes no part.
unsigned nlm_hash_address(const sockaddr_in* sin)
{
	u32 a = sin->sin_addr.s_addr;
	u32 h = a ^ (a >> 16);
	return (h ^ (h >> 8)) & (NLM_HOST_NRHASH - 1);
}

void nlm_gc_hosts_locked() __must_hold(&nlm_host_mutex);

// The caller has already taken the record off its chain. It must not come here while the count is
// above zero, since the record is freed regardless of the warning.
void host_destroy(nlm_host_record* host) __must_hold(&nlm_host_mutex)
{
	// The last reference is gone: no owner can be looked up any more.
	WARN_ON(!list_empty(unshared_addr(host->lockowners)));
	WARN_ON(atomic_read(&host->count));
	nsm_unmonitor(host);
	nsm_handle_put(host->nsm);
	if (host->rpc)
		rpc_shutdown_client(host->rpc);
	kfree(host);
	nrhosts--;
}

} // namespace

unsigned nlm_host_count()
{
	mutex_guard g(&nlm_host_mutex);
	return nrhosts;
}

nlm_host_record* nlm_host_get(nlm_host_record* host)
{
	if (host) {
		atomic_inc(&host->count);
		// Expiry runs from the last get, not from the release. A host taken and released at once
		// stays cached for 300 seconds; one held for 400 seconds is already past its expiry when
		// released and may go at the next collection.
		host->expires = jiffies + NLM_HOST_EXPIRE;
	}
	return host;
}

void nlm_host_release(nlm_host_record* host)
{
	if (host) {
		nlm_trace(NLMDBG_HOSTCACHE, "lockd: release host %s\n", host->name);
		WARN_ON(atomic_read(&host->count) <= 0);
		// Reaching zero frees nothing, so this needs no nlm_host_mutex; the record stays in the
		// table for a later lookup or collection.
		atomic_dec(&host->count);
	}
}

// Returns a record with a reference that the caller must release, or null for an address that is
// not IPv4 or is too short, or when the handle or memory cannot be had.
nlm_host_record* nlm_lookup_host(const nlm_lookup_info* ni)
{
	if (ni->sap->sa_family != AF_INET || ni->salen < sizeof(sockaddr_in))
		return nullptr;
	const auto* sin = reinterpret_cast<const sockaddr_in*>(ni->sap);
	const auto* src = reinterpret_cast<const sockaddr_in*>(ni->srcaddr);
	mutex_guard g(&nlm_host_mutex);
	hosts_init();
	// Collection runs before the search, so it cannot free a record or handle that the search has
	// picked.
	if (time_after_eq(jiffies, next_gc))
		nlm_gc_hosts_locked();
	list_head* chain = &nlm_hosts[nlm_hash_address(sin)];
	nsm_handle* nsm = nullptr;
	list_for_each(p, chain) {
		nlm_host_record* host = list_entry(p, &nlm_host_record::hash);
		if (host->addr.sin_addr.s_addr != sin->sin_addr.s_addr)
			continue;
		// Any record with this address will do as the source of the handle, even when protocol,
		// version or role differ. The pointer is only borrowed until a new record needs it.
		if (!nsm)
			nsm = host->nsm;
		if (host->proto != ni->protocol || host->version != ni->version || host->server != (ni->server != 0))
			continue;
		// Server-side records are also told apart by the local address the peer talks to; for
		// client-side records it is not compared.
		if (ni->server && host->srcaddr.sin_addr.s_addr != (src ? src->sin_addr.s_addr : 0))
			continue;
		// Moves a hit to the front of its chain. The walk must end here, as the list position it
		// would continue from has changed.
		list_move(&host->hash, chain);
		nlm_host_get(host);
		nlm_trace(NLMDBG_HOSTCACHE, "lockd: nlm_lookup_host found host %s (%s)\n", host->name, host->addrstr);
		return host;
	}
	// The borrowed handle gets its own reference for the new record. Both branches thus leave
	// exactly one to give back if the allocation below fails.
	if (nsm)
		atomic_inc(&nsm->count);
	else {
		nsm = nsm_handle_get(ni->sap, ni->salen, ni->hostname, ni->hostname_len);
		if (!nsm) {
			nlm_trace(NLMDBG_HOSTCACHE, "lockd: nlm_lookup_host failed; no nsm handle\n");
			return nullptr;
		}
	}
	auto* host = static_cast<nlm_host_record*>(kzalloc(sizeof(nlm_host_record), GFP_KERNEL));
	if (!host) {
		nsm_handle_put(nsm);
		nlm_trace(NLMDBG_HOSTCACHE, "lockd: nlm_lookup_host failed; no memory\n");
		return nullptr;
	}
	// Name and address text are borrowed from the handle, so the reference kept in host->nsm must
	// last as long as they are used.
	host->name = nsm->name;
	host->addrstr = nsm->addrbuf;
	host->addr = *sin;
	// The port is left open; the autobind flag in nlm_bind_host has the RPC layer look it up.
	host->addr.sin_port = 0;
	host->addrlen = sizeof(sockaddr_in);
	if (src) {
		host->srcaddr = *src;
		host->srclen = sizeof(sockaddr_in);
	}
	host->version = ni->version;
	host->proto = ni->protocol;
	host->nextrebind = jiffies + NLM_HOST_REBIND;
	atomic_set(&host->count, 1);
	host->expires = jiffies + NLM_HOST_EXPIRE;
	host->server = ni->server != 0;
	host->noresvport = ni->noresvport != 0;
	init_waitqueue_head(&host->gracewait);
	init_rwsem(&host->rwsem_locks);
	mutex_init(&host->h_mutex);
	INIT_LIST_HEAD(unshared_addr(host->lockowners));
	INIT_LIST_HEAD(&host->granted);
	INIT_LIST_HEAD(&host->reclaim);
	host->nsm = nsm;
	list_add(&host->hash, chain);
	nrhosts++;
	nlm_trace(NLMDBG_HOSTCACHE, "lockd: nlm_lookup_host created host %s\n", host->name);
	return host;
}

nlm_host_record* nlmclnt_lookup_host(const sockaddr* sap, size_t salen, int protocol, u32 version,
	const char* hostname, int noresvport)
{
	// A wildcard source address, not a null one: srclen gets set, and nlm_bind_host hands the RPC
	// client this address.
	static const sockaddr_in any = { AF_INET, 0, {}, {} };
	nlm_lookup_info ni = { 0, sap, salen, protocol, version, hostname, hostname ? strlen(hostname) : 0,
		reinterpret_cast<const sockaddr*>(&any), sizeof(any), noresvport };
	nlm_trace(NLMDBG_HOSTCACHE, "lockd: %s(host='%s', vers=%u, proto=%s)\n", "nlmclnt_lookup_host",
		hostname ? hostname : "<none>", version, protocol == IPPROTO_UDP ? "udp" : "tcp");
	return nlm_lookup_host(&ni);
}

nlm_host_record* nlmsvc_lookup_host(const svc_rqst* rqstp, const char* hostname, size_t hostname_len)
{
	// The address the request was sent to becomes the source address, so calls back to the client
	// leave from the address it knows. The structure can live on the stack because nlm_lookup_host
	// copies it.
	sockaddr_in local = {};
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = rqstp->daddr;
	nlm_lookup_info ni = { 1, reinterpret_cast<const sockaddr*>(&rqstp->addr.sin), sizeof(sockaddr_in),
		rqstp->prot, rqstp->vers, hostname, hostname_len, reinterpret_cast<const sockaddr*>(&local), sizeof(local),
		0 };
	nlm_trace(NLMDBG_HOSTCACHE, "lockd: %s(host='%.*s', vers=%u, proto=%s)\n", "nlmsvc_lookup_host",
		static_cast<int>(hostname_len), hostname, rqstp->vers, rqstp->prot == IPPROTO_UDP ? "udp" : "tcp");
	return nlm_lookup_host(&ni);
}

// The client returned belongs to the host record and is not counted for the caller, who must hold
// a host reference while using it. Null means that none could be created; host->rpc then stays
// null and the next call tries again.
rpc_client* nlm_bind_host(nlm_host_record* host)
{
	nlm_trace(NLMDBG_HOSTCACHE, "lockd: nlm_bind_host %s (%s)\n", host->name, host->addrstr);
	mutex_guard g(&host->h_mutex);
	if (host->rpc) {
		// Once a minute the port is looked up afresh, in case the peer's lock manager moved
		// without an error showing it.
		if (time_after_eq(jiffies, host->nextrebind)) {
			rpc_force_rebind(host->rpc);
			host->nextrebind = jiffies + NLM_HOST_REBIND;
			nlm_trace(NLMDBG_HOSTCACHE, "lockd: next rebind in %lu jiffies\n", host->nextrebind - jiffies);
		}
		return host->rpc;
	}
	unsigned long increment = nlm_timeout * HZ;
	rpc_timeout_policy timeparms = { increment, 6 * increment, increment, 5, 0 };
	rpc_client_args args = {};
	args.protocol = host->proto;
	args.address = reinterpret_cast<sockaddr*>(&host->addr);
	args.addrsize = host->addrlen;
	if (host->srclen)
		args.saddress = reinterpret_cast<sockaddr*>(&host->srcaddr);
	args.timeout = &timeparms;
	args.servername = host->name;
	args.program = &nlm_program;
	args.version = host->version;
	args.authflavor = RPC_AUTH_UNIX;
	args.flags = RPC_CLNT_CREATE_NOPING | RPC_CLNT_CREATE_AUTOBIND;
	// Calls to a server are retried hard, as a lock request must outlast an outage. Calls from the
	// server side to a client may time out, since the client may be gone for good.
	if (!host->server)
		args.flags |= RPC_CLNT_CREATE_HARDRTRY;
	if (host->noresvport)
		args.flags |= RPC_CLNT_CREATE_NONPRIVPORT;
	rpc_client* clnt = rpc_create(&args);
	if (IS_ERR(clnt)) {
		nlm_trace(NLMDBG_HOSTCACHE, "lockd: couldn't create RPC handle for %s\n", host->name);
		return nullptr;
	}
	host->rpc = clnt;
	return clnt;
}

// Does nothing until nextrebind has passed, so a burst of failing calls causes one port lookup a
// minute at most. Callers that retry at once may therefore use the old port again.
void nlm_host_rebind(nlm_host_record* host)
{
	nlm_trace(NLMDBG_HOSTCACHE, "lockd: rebind host %s\n", host->name);
	mutex_guard g(&host->h_mutex);
	if (host->rpc && time_after_eq(jiffies, host->nextrebind)) {
		rpc_force_rebind(host->rpc);
		host->nextrebind = jiffies + NLM_HOST_REBIND;
	}
}

namespace {

void nlm_gc_hosts_locked()
{
	nlm_trace(NLMDBG_HOSTCACHE, "lockd: host garbage collection\n");
	// Marks from the previous run are cleared first, or a host once in use would be kept for ever.
	// nlmsvc_mark_resources runs with nlm_host_mutex held and must not take it again, for instance
	// through a lookup.
	for (auto& chain : nlm_hosts)
		list_for_each(p, &chain)
			list_entry(p, &nlm_host_record::hash)->inuse = 0;
	nlmsvc_mark_resources();
	for (auto& chain : nlm_hosts) {
		list_for_each_safe(p, n, &chain) {
			nlm_host_record* host = list_entry(p, &nlm_host_record::hash);
			// A host survives if it is referenced, if the marking found it in use, or if it has
			// not yet expired. The safe list walk is needed because host_destroy frees the current
			// entry.
			if (atomic_read(&host->count) || host->inuse || time_before(jiffies, host->expires)) {
				nlm_trace(NLMDBG_HOSTCACHE, "nlm_gc_hosts skipping %s (cnt %d use %d exp %ld)\n", host->name,
					atomic_read(&host->count), host->inuse, static_cast<long>(host->expires));
				continue;
			}
			nlm_trace(NLMDBG_HOSTCACHE, "lockd: delete host %s\n", host->name);
			list_del(&host->hash);
			host_destroy(host);
		}
	}
	next_gc = jiffies + NLM_HOST_COLLECT;
}

} // namespace

void nlm_gc_hosts()
{
	mutex_guard g(&nlm_host_mutex);
	hosts_init();
	nlm_gc_hosts_locked();
}

void nlm_host_shutdown_all()
{
	nlm_trace(NLMDBG_HOSTCACHE, "lockd: shutting down host module\n");
	mutex_guard g(&nlm_host_mutex);
	hosts_init();
	for (auto& chain : nlm_hosts)
		list_for_each(p, &chain) {
			nlm_host_record* host = list_entry(p, &nlm_host_record::hash);
			// Puts the expiry in the past so that the collection below does not wait out the 300
			// seconds. Hosts still counted or marked in use stay and are reported.
			host->expires = jiffies - 1;
			if (host->rpc) {
				rpc_shutdown_client(host->rpc);
				// Cleared so that host_destroy does not shut the same client down a second time.
				host->rpc = nullptr;
			}
		}
	nlm_gc_hosts_locked();
	if (nrhosts) {
		printk(KERN_WARNING "lockd: couldn't shutdown host module!\n");
		nlm_trace(NLMDBG_HOSTCACHE, "lockd: %d hosts left:\n", nrhosts);
		for (auto& chain : nlm_hosts)
			list_for_each(p, &chain) {
				nlm_host_record* host = list_entry(p, &nlm_host_record::hash);
				nlm_trace(NLMDBG_HOSTCACHE, "       %s (cnt %d use %d exp %ld)\n", host->name,
					atomic_read(&host->count), host->inuse, static_cast<long>(host->expires));
			}
	}
}

void nlm_host_handle_reboot(const nlm_reboot_note* note)
{
	nsm_handle* nsm = nsm_handle_by_priv(note->priv);
	if (!nsm) {
		nlm_trace(NLMDBG_MONITOR, "lockd: never saw rebooted peer '%.*s' before\n", static_cast<int>(note->len),
			note->mon);
		return;
	}
	// The monitoring flag is cleared before any recovery starts, so that the peer no longer counts
	// as monitored after its restart.
	nsm->monitored = 0;
	nlm_trace(NLMDBG_MONITOR, "lockd: host %s (%s) rebooted, cnt %d\n", nsm->name, nsm->addrbuf,
		atomic_read(&nsm->count));
	// Handles one host per pass, because the recovery work has to run without nlm_host_mutex and
	// the chains may change meanwhile. Each pass therefore starts from the first chain again; with
	// two matching hosts there are three passes, the last finding none.
	for (;;) {
		nlm_host_record* found = nullptr;
		{
			mutex_guard g(&nlm_host_mutex);
			hosts_init();
			for (auto& chain : nlm_hosts) {
				list_for_each(p, &chain) {
					nlm_host_record* host = list_entry(p, &nlm_host_record::hash);
					if (host->nsm != nsm || host->nsmstate == note->state)
						continue;
					// Storing the new state marks the host as done, which ends the outer loop and
					// makes a repeated notice with the same state a no-op. The raised count is
					// what nlmclnt_lock compares to spot a restart during its LOCK.
					host->nsmstate = note->state;
					host->state++;
					// The reference keeps the collector away from the record after the mutex is
					// dropped; it is released when the recovery call returns.
					found = nlm_host_get(host);
					break;
				}
				if (found)
					break;
			}
		}
		if (!found)
			break;
		if (found->server)
			nlmsvc_free_host_resources(found);
		else
			nlmclnt_start_recovery(found);
		nlm_host_release(found);
	}
	nsm_handle_put(nsm);
}
