// NFS clients and volumes: one nfs_client per server address, version and
// transport, shared by the mounts that match it and owning the RPC client
// of housekeeping calls; one nfs_server per mounted volume with its own
// cloned RPC client, transfer sizes probed with FSINFO and PATHCONF, and
// attribute-cache limits.  /proc/fs/nfsfs lists both.
#include "internal.h"
#include <zuvex/lockd.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/stats.h>

// Mounting builds a volume in stages: a shared client is found or made, its RPC client is created
// once, and the volume then gets a clone of it, a lock-manager host and the limits the server
// reports. The volume joins the lists only after those stages succeed, so the /proc listings do
// not meet a half-built one. Failure at a later stage goes through nfs_free_server, which copes
// with whatever has been set up so far. nfs_list_lock guards both global lists, the per-client
// volume lists and the lookup and release of clients. A client's state is 1 while initialising, 0
// when ready and a negative errno after failure.
spinlock_t nfs_list_lock;
// Both heads start out pointing at themselves, which is the empty form of a circular list, so they
// can be walked before the first mount without any set-up call.
list_head nfs_clients = { &nfs_clients, &nfs_clients };
list_head nfs_volumes = { &nfs_volumes, &nfs_volumes };

namespace {

// The header line's place in the listings.
void* seq_start_token() { return reinterpret_cast<void*>(1); }

// Mounts that found a client in state 1 sleep here; mark_client_ready wakes them. The queue is
// shared by all clients, so a sleeper rechecks the state of its own client after a wake-up.
waitqueue_head nfs_client_ready_wq = { {}, { &nfs_client_ready_wq.task_list, &nfs_client_ready_wq.task_list } };

// These are compared directly with initval, which is in jiffies, so they are jiffies too and do
// not scale with HZ.
constexpr unsigned long NFS_UDP_TIMEO_DEFAULT = 1100, NFS_UDP_TIMEO_MAX = 60000, NFS_TCP_TIMEO_DEFAULT = 60000,
	NFS_TCP_TIMEO_MAX = 600000;

// The port is part of the identity: two mounts of one host through different ports get separate
// clients. Both sides must be AF_INET, so an address of another family matches nothing, not even
// itself.
bool same_address(const nfs_client* clp, const sockaddr_in* addr)
{
	return clp->address.sin_family == AF_INET && addr->sin_family == AF_INET &&
		clp->address.sin_addr.s_addr == addr->sin_addr.s_addr && clp->address.sin_port == addr->sin_port;
}

// Returns a client in state 1 with one reference, on no list yet, or null when memory runs out. It
// may sleep, so get_client calls it with nfs_list_lock released.
nfs_client* alloc_client(const char* hostname, const sockaddr_in* addr, const nfs_protocol_ops* ops, int transport)
{
	auto* clp = kzalloc_obj<nfs_client>(GFP_KERNEL);
	if (!clp)
		return nullptr;
	atomic_set(&clp->refcount, 1);
	clp->state = 1;
	clp->address = *addr;
	clp->address_len = sizeof(*addr);
	if (hostname) {
		clp->hostname = kstrdup(hostname, GFP_KERNEL);
		if (!clp->hostname) {
			// Only the structure itself is owned at this point, so a plain kfree is enough;
			// free_client is for a client that got through alloc_client.
			kfree(clp);
			return nullptr;
		}
	}
	INIT_LIST_HEAD(&clp->link);
	INIT_LIST_HEAD(&clp->volumes);
	// An error pointer marks "no RPC client yet"; free_client and client_text test for it with
	// IS_ERR, so a null here would be taken for a usable handle.
	clp->rpc_handle = ERR_PTR<rpc_client>(-EINVAL);
	clp->ops = ops;
	clp->transport = transport;
	rpc_cred* cred = rpc_lookup_machine_cred();
	// Lack of a machine credential does not fail the mount. The field then stays null from the
	// zeroed allocation, and free_client skips the release.
	if (!IS_ERR(cred))
		clp->machine_cred = cred;
	return clp;
}

// Takes a client that is on no list: either the last reference went in nfs_put_client, which
// unlinked it, or it is a spare that get_client never linked. It must run without nfs_list_lock,
// since shutting down an RPC client can sleep.
void free_client(nfs_client* clp)
{
	nfs_trace(NFSDBG_CLIENT, "--> nfs_free_client(%u)\n", clp->ops->version);
	if (!IS_ERR(clp->rpc_handle))
		rpc_shutdown_client(clp->rpc_handle);
	if (clp->machine_cred)
		put_rpccred(clp->machine_cred);
	kfree(clp->hostname);
	kfree(clp);
}

// Finds or makes the shared client; waits for one still initialising.
nfs_client* get_client(const char* hostname, const sockaddr_in* addr, const nfs_protocol_ops* ops, int transport)
{
	nfs_trace(NFSDBG_CLIENT, "--> nfs_get_client(%s,v%u)\n", hostname ? hostname : "", ops->version);
	nfs_client* fresh = nullptr;
	nfs_client* clp = nullptr;
	// Up to two passes: the first searches, and if nothing matches the lock is dropped to
	// allocate. The second searches again, because another mount may have added the same client
	// meanwhile, and links the new one only if there is still no match. The guard lives in the
	// loop body, so leaving the loop by break also releases the lock.
	for (;;) {
		spin_guard g(&nfs_list_lock);
		list_for_each(p, &nfs_clients) {
			nfs_client* c = list_entry(p, &nfs_client::link);
			// Clients whose initialisation failed are passed over, so a new mount makes a fresh
			// attempt even while older holders still keep the failed one on the list.
			if (c->state < 0 || c->ops != ops || c->transport != transport || !same_address(c, addr))
				continue;
			// The reference is taken under the lock that nfs_put_client holds for its final
			// decrement, so a client found on the list cannot be freed before it is counted.
			atomic_inc(&c->refcount);
			clp = c;
			break;
		}
		if (clp)
			break;
		if (fresh) {
			list_add(&fresh->link, &nfs_clients);
			nfs_trace(NFSDBG_CLIENT, "--> nfs_get_client() = %pt [new]\n", fresh);
			// Returned in state 1: the caller must go on to init_client, as other mounts may
			// already be waiting for this client's state to change.
			return fresh;
		}
		g.unlock();
		fresh = alloc_client(hostname, addr, ops, transport);
		if (!fresh)
			return ERR_PTR<nfs_client>(-ENOMEM);
	}
	// Another mount won the race, so the spare is discarded. It was never linked, and no other
	// task can know of it.
	if (fresh)
		free_client(fresh);
	int err = wait_event_interruptible(&nfs_client_ready_wq, [clp] { return clp->state != 1; });
	// A signal ended the wait. The reference taken in the search has to be given back, here as in
	// the failure case below.
	if (err < 0) {
		nfs_put_client(clp);
		return ERR_PTR<nfs_client>(-ERESTARTSYS);
	}
	if (clp->state < 0) {
		err = clp->state;
		nfs_put_client(clp);
		return ERR_PTR<nfs_client>(err);
	}
	nfs_trace(NFSDBG_CLIENT, "--> nfs_get_client() = %pt [share]\n", clp);
	return clp;
}

// Ends the initialising state with 0 or a negative errno. The RPC handle must be stored before the
// call with 0, since waiters use the client as soon as they see the state change.
void mark_client_ready(nfs_client* clp, int state)
{
	clp->state = state;
	wake_up_all(&nfs_client_ready_wq);
}

// Turns the mount's numbers into an RPC policy. timeo is in tenths of a second, so 600 becomes 60
// * HZ jiffies; a zero timeo or retrans selects the transport's default.
void init_timeout(rpc_timeout_policy* to, int proto, unsigned timeo, unsigned retrans)
{
	to->initval = static_cast<unsigned long>(timeo) * HZ / 10;
	to->retries = retrans;
	switch (proto) {
	case IPPROTO_TCP:
	case XPRT_TRANSPORT_RDMA:
		if (!to->retries)
			to->retries = 2;
		if (!to->initval)
			to->initval = NFS_TCP_TIMEO_DEFAULT;
		if (to->initval > NFS_TCP_TIMEO_MAX)
			to->initval = NFS_TCP_TIMEO_MAX;
		// Stream transports back off linearly. With initval 60000 and 2 retries, maxval is 60000 +
		// 60000 * 2 = 180000; with 10 retries the sum of 660000 is cut to 600000.
		to->increment = to->initval;
		to->maxval = to->initval + to->increment * to->retries;
		if (to->maxval > NFS_TCP_TIMEO_MAX)
			to->maxval = NFS_TCP_TIMEO_MAX;
		// initval is already capped, so this holds only if the product above wrapped around;
		// maxval must not end up below the first time-out.
		if (to->maxval < to->initval)
			to->maxval = to->initval;
		to->exponential = 0;
		break;
	default:
		if (!to->retries)
			to->retries = 3;
		if (!to->initval)
			to->initval = NFS_UDP_TIMEO_DEFAULT;
		if (to->initval > NFS_UDP_TIMEO_MAX)
			to->initval = NFS_UDP_TIMEO_MAX;
		// Other transports, UDP among them, back off exponentially, so the ceiling is the fixed
		// maximum instead of a sum over the retries.
		to->maxval = NFS_UDP_TIMEO_MAX;
		to->exponential = 1;
		break;
	}
}

int init_client(nfs_client* clp, const rpc_timeout_policy* timeparms, u32 flags)
{
	// A shared client is already in state 0 when get_client returns it. This mount's time-outs and
	// port flag then leave the housekeeping RPC client alone; the time-outs still reach the
	// volume's own clone.
	if (clp->state == 0)
		return 0;
	rpc_client_args args = {};
	args.protocol = clp->transport;
	args.address = reinterpret_cast<sockaddr*>(&clp->address);
	args.addrsize = clp->address_len;
	args.timeout = timeparms;
	args.servername = clp->hostname;
	args.program = &nfs_program;
	args.version = clp->ops->version;
	args.authflavor = RPC_AUTH_UNIX;
	if (flags & NFS_MOUNT_NORESVPORT)
		args.flags |= RPC_CLNT_CREATE_NONPRIVPORT;
	rpc_client* clnt = rpc_create(&args);
	if (IS_ERR(clnt)) {
		int err = static_cast<int>(PTR_ERR(clnt));
		nfs_trace(NFSDBG_CLIENT, "%s: cannot create RPC client. Error = %d\n", "nfs_create_rpc_client", err);
		// The failure must be published too, or mounts waiting in get_client would sleep on. They
		// return the same errno.
		mark_client_ready(clp, err);
		return err;
	}
	clp->rpc_handle = clnt;
	mark_client_ready(clp, 0);
	return 0;
}

// Needs server->client with a ready RPC client, and server->flags already set, because the
// soft-mount bit is read from there.
int init_server_rpcclient(nfs_server* server, const rpc_timeout_policy* timeo, u32 flavour)
{
	nfs_client* clp = server->client;
	rpc_client* clnt = rpc_clone_client(clp->rpc_handle);
	if (IS_ERR(clnt)) {
		nfs_trace(NFSDBG_CLIENT, "%s: couldn't create rpc_client!\n", "nfs_init_server_rpcclient");
		return static_cast<int>(PTR_ERR(clnt));
	}
	// Stored before the authentication step, so that if that step fails nfs_free_server finds the
	// clone and shuts it down.
	server->rpc = clnt;
	// The policy is copied into the clone and the pointer aimed at that copy, because init_server
	// passes the address of a local variable that is gone once the mount is done.
	clnt->timeout_default = *timeo;
	clnt->timeout = &clnt->timeout_default;
	// init_client creates the housekeeping client with RPC_AUTH_UNIX, so a mount asking for that
	// flavour keeps the clone's authentication as it is, and only a different flavour needs a new
	// one.
	if (flavour != clp->rpc_handle->auth->flavor_number) {
		rpc_auth* auth = rpcauth_create(flavour, clnt);
		if (IS_ERR(auth)) {
			nfs_trace(NFSDBG_CLIENT, "%s: couldn't create credcache!\n", "nfs_init_server_rpcclient");
			return static_cast<int>(PTR_ERR(auth));
		}
	}
	clnt->softrtry = (server->flags & NFS_MOUNT_SOFT) ? 1 : 0;
	server->flavour = flavour;
	return 0;
}

// Sets up just enough for nfs_free_server to work on the result at once: error pointers for the
// RPC clients and self-linked list entries. The remaining fields are zero, which nfs_probe_fsinfo
// reads as "not chosen" for rsize, wsize and namlen.
nfs_server* alloc_server()
{
	auto* server = kzalloc_obj<nfs_server>(GFP_KERNEL);
	if (!server)
		return nullptr;
	server->rpc = ERR_PTR<rpc_client>(-EINVAL);
	server->rpc_acl = ERR_PTR<rpc_client>(-EINVAL);
	INIT_LIST_HEAD(&server->client_entry);
	INIT_LIST_HEAD(&server->global_entry);
	atomic_set(&server->active_users, 0);
	atomic_set(&server->writeback_pages, 0);
	server->stats = kzalloc_obj<nfs_volume_stats>(GFP_KERNEL);
	if (!server->stats) {
		kfree(server);
		return nullptr;
	}
	return server;
}

void lockd_stop(nfs_server* server)
{
	if (server->lockd_host && !(server->flags & NFS_MOUNT_NONLM))
		nlmclnt_done(static_cast<nlm_host_record*>(server->lockd_host));
	server->lockd_host = nullptr;
}

// The volume's lock-manager host, unless the mount says nolock.
int lockd_start(nfs_server* server, u32 flags)
{
	if (server->flags & NFS_MOUNT_NONLM)
		return 0;
	nfs_client* clp = server->client;
	nlmclnt_init_args args = { clp->hostname, reinterpret_cast<const sockaddr*>(&clp->address), clp->address_len,
		(flags & NFS_MOUNT_TCP) ? IPPROTO_TCP : IPPROTO_UDP, clp->ops->version,
		(flags & NFS_MOUNT_NORESVPORT) ? 1 : 0 };
	nlm_host_record* host = nlmclnt_init(&args);
	if (IS_ERR(host))
		return static_cast<int>(PTR_ERR(host));
	server->lockd_host = host;
	// Set only once a host exists, so a volume that failed earlier or is mounted without locking
	// has no hook to run in nfs_free_server.
	server->on_destroy = lockd_stop;
	return 0;
}

// Returns 0 or a negative errno and undoes nothing itself; nfs_create_server passes the partly
// filled volume to nfs_free_server on failure.
int init_server(nfs_server* server, const nfs_parsed_mount_data* data)
{
	nfs_trace(NFSDBG_CLIENT, "--> nfs_init_server()\n");
	const nfs_protocol_ops* ops = (data->flags & NFS_MOUNT_VER3) ? &nfs_v3_clientops : &nfs_v2_clientops;
	nfs_client* clp = get_client(data->nfs_server.hostname, &data->nfs_server.address, ops,
		data->nfs_server.protocol);
	if (IS_ERR(clp)) {
		nfs_trace(NFSDBG_CLIENT, "<-- nfs_init_server() = error %ld\n", PTR_ERR(clp));
		return static_cast<int>(PTR_ERR(clp));
	}
	// From here the volume owns the reference from get_client, and nfs_free_server gives it back.
	server->client = clp;
	rpc_timeout_policy timeparms;
	init_timeout(&timeparms, data->nfs_server.protocol, static_cast<unsigned>(data->timeo),
		static_cast<unsigned>(data->retrans));
	if (int err = init_client(clp, &timeparms, data->flags))
		return err;
	// The flags must be in place before lockd_start and init_server_rpcclient, which read them
	// from the volume and not from the mount data.
	server->flags = data->flags;
	// A size given by the mount is rounded to a block size now. Zero is left as it is, so that the
	// server's preferred size is used later.
	if (data->rsize)
		server->rsize = nfs_block_size(static_cast<unsigned long>(data->rsize), nullptr);
	if (data->wsize)
		server->wsize = nfs_block_size(static_cast<unsigned long>(data->wsize), nullptr);
	// The mount data holds seconds and the volume holds jiffies: 3 becomes 3 * HZ.
	server->acregmin = static_cast<unsigned long>(data->acregmin) * HZ;
	server->acregmax = static_cast<unsigned long>(data->acregmax) * HZ;
	server->acdirmin = static_cast<unsigned long>(data->acdirmin) * HZ;
	server->acdirmax = static_cast<unsigned long>(data->acdirmax) * HZ;
	if (int err = lockd_start(server, data->flags))
		return err;
	server->port = data->nfs_server.port;
	if (int err = init_server_rpcclient(server, &timeparms, data->flavour))
		return err;
	if (data->mount_server.address_len) {
		server->mount_addr = data->mount_server.address;
		server->mount_addr_len = data->mount_server.address_len;
	}
	server->mount_vers = data->mount_server.version;
	server->mount_port = data->mount_server.port;
	server->mount_proto = data->mount_server.protocol;
	server->namlen = static_cast<unsigned>(data->namlen);
	server->flags &= ~NFS_MOUNT_NOACL;
	server->caps &= ~NFS_CAP_ACLS;
	nfs_trace(NFSDBG_CLIENT, "<-- nfs_init_server() = 0 [new %pt]\n", clp);
	return 0;
}

// Called as the last step that matters for a mount, since from here on the volume is visible to
// readers of the volumes listing.
void list_server(nfs_server* server)
{
	spin_guard g(&nfs_list_lock);
	list_add_tail(&server->client_entry, &server->client->volumes);
	list_add_tail(&server->global_entry, &nfs_volumes);
	server->listed_at = jiffies;
}

// /proc/fs/nfsfs -------------------------------------------------------------------------

proc_dir_entry* proc_fs_nfs;

// Position 0 is the header and position n the n-th client, so *pos == 2 leaves n at 1 and yields
// the second entry. The lock is held on return, even with a null result, because seq_file calls
// the stop handler in that case as well.
void* servers_start(seq_stream* m, loff_t* pos) __no_lock_analysis
{
	spin_lock(&nfs_list_lock);
	(void)m;
	if (*pos == 0)
		return seq_start_token();
	loff_t n = *pos - 1;
	list_for_each(p, &nfs_clients)
		if (n-- == 0)
			return p;
	return nullptr;
}

void* servers_next(seq_stream* m, void* v, loff_t* pos)
{
	(void)m;
	++*pos;
	// After the header comes the first node. On an empty list that is the head itself, which the
	// next line turns into the end of the listing.
	list_head* p = v == seq_start_token() ? nfs_clients.next : static_cast<list_head*>(v)->next;
	return p == &nfs_clients ? nullptr : p;
}

// Works like servers_start, but over the volumes, and likewise leaves nfs_list_lock for list_stop
// to release.
void* volumes_start(seq_stream* m, loff_t* pos) __no_lock_analysis
{
	spin_lock(&nfs_list_lock);
	(void)m;
	if (*pos == 0)
		return seq_start_token();
	loff_t n = *pos - 1;
	list_for_each(p, &nfs_volumes)
		if (n-- == 0)
			return p;
	return nullptr;
}

void* volumes_next(seq_stream* m, void* v, loff_t* pos)
{
	(void)m;
	++*pos;
	list_head* p = v == seq_start_token() ? nfs_volumes.next : static_cast<list_head*>(v)->next;
	return p == &nfs_volumes ? nullptr : p;
}

// Shared by both listings, which is possible because both start handlers take the same lock.
void list_stop(seq_stream* m, void* v) __no_lock_analysis
{
	(void)m;
	(void)v;
	spin_unlock(&nfs_list_lock);
}

const char* client_text(nfs_client* clp, rpc_display_format f)
{
	return IS_ERR(clp->rpc_handle) ? "?" : rpc_peeraddr2str(clp->rpc_handle, f);
}

int servers_show(seq_stream* m, void* v)
{
	if (v == seq_start_token()) {
		seq_puts(m, "NV SERVER   PORT USE HOSTNAME\n");
		return 0;
	}
	nfs_client* clp = list_entry(static_cast<list_head*>(v), &nfs_client::link);
	// A client still initialising or failed has no usable RPC handle. Returning 0 without output
	// leaves out its line, and the listing goes on.
	if (clp->state != 0)
		return 0;
	seq_printf(m, "v%u %s %s %3d %s\n", clp->ops->version, client_text(clp, RPC_DISPLAY_HEX_ADDR),
		client_text(clp, RPC_DISPLAY_HEX_PORT), atomic_read(&clp->refcount), clp->hostname ? clp->hostname : "");
	return 0;
}

int volumes_show(seq_stream* m, void* v)
{
	if (v == seq_start_token()) {
		seq_puts(m, "NV SERVER   PORT DEV     FSID\n");
		return 0;
	}
	nfs_server* server = list_entry(static_cast<list_head*>(v), &nfs_server::global_entry);
	nfs_client* clp = server->client;
	// The fsid needs at most 16 + 1 + 16 hexadecimal digits and colon plus the terminator, 34
	// bytes, so it fits.
	char dev[16], fsid[40];
	// The device number has its minor part in the low 20 bits: 0x100005 prints as 1:5.
	snprintf(dev, sizeof(dev), "%u:%u", server->dev >> 20, server->dev & 0xfffff);
	snprintf(fsid, sizeof(fsid), "%llx:%llx", static_cast<unsigned long long>(server->fsid.major),
		static_cast<unsigned long long>(server->fsid.minor));
	seq_printf(m, "v%u %s %s %-7s %-17s\n", clp->ops->version, client_text(clp, RPC_DISPLAY_HEX_ADDR),
		client_text(clp, RPC_DISPLAY_HEX_PORT), dev, fsid);
	return 0;
}

const seq_ops servers_seq_ops = { servers_start, list_stop, servers_next, servers_show };
const seq_ops volumes_seq_ops = { volumes_start, list_stop, volumes_next, volumes_show };

int servers_open(inode*, file* f) { return seq_open(f, &servers_seq_ops); }
int volumes_open(inode*, file* f) { return seq_open(f, &volumes_seq_ops); }

const file_ops servers_fops = { .llseek = seq_lseek, .read = seq_read, .open = servers_open, .release = seq_release };
const file_ops volumes_fops = { .llseek = seq_lseek, .read = seq_read, .open = volumes_open, .release = seq_release };

} // namespace

// Rounds a size down to a power of two and, if asked, reports the exponent. A size under 1024,
// zero included, gets the default instead of being rounded.
unsigned nfs_block_size(unsigned long bsize, u8* nrbitsp)
{
	if (bsize < 1024)
		bsize = NFS_DEF_FILE_IO_SIZE;
	else if (bsize >= NFS_MAX_FILE_IO_SIZE)
		bsize = NFS_MAX_FILE_IO_SIZE;
	// Searches down from bit 31 for the highest set bit. For 3000 that is bit 11, so the result is
	// 2048, provided the maximum above has not cut the size first.
	u8 nrbits = 31;
	while (nrbits > 0 && !(bsize & (1ul << nrbits)))
		nrbits--;
	if (nrbitsp)
		*nrbitsp = nrbits;
	return static_cast<unsigned>(1ul << nrbits);
}

// Accepts null, which nfs_free_server passes when the mount failed before a client was found. The
// caller must not hold nfs_list_lock, which is taken here.
void nfs_put_client(nfs_client* clp)
{
	if (!clp)
		return;
	nfs_trace(NFSDBG_CLIENT, "--> nfs_put_client({%d})\n", atomic_read(&clp->refcount));
	{
		spin_guard g(&nfs_list_lock);
		// The decrement happens under the lock so that reaching zero and leaving the list are one
		// step for get_client; otherwise it could pick up a client about to be freed.
		if (!atomic_dec_and_test(&clp->refcount))
			return;
		list_del(&clp->link);
	}
	free_client(clp);
}

// Requires server->client and a working server->rpc. Sizes already set by the mount are kept as a
// starting point and then limited; zero ones start from the server's preference.
int nfs_probe_fsinfo(nfs_server* server, nfs_file_handle* fh, nfs_attributes* attrs)
{
	nfs_trace(NFSDBG_CLIENT, "--> nfs_probe_fsinfo()\n");
	const nfs_protocol_ops* ops = server->client->ops;
	nfs_fsinfo fsinfo = {};
	fsinfo.attrs = attrs;
	nfs_attr_reset(attrs);
	int error = ops->fsinfo(server, fh, &fsinfo);
	if (error < 0) {
		nfs_trace(NFSDBG_CLIENT, "nfs_probe_fsinfo: error = %d\n", -error);
		return error;
	}
	if (server->rsize == 0)
		server->rsize = nfs_block_size(fsinfo.rtpref, nullptr);
	if (server->wsize == 0)
		server->wsize = nfs_block_size(fsinfo.wtpref, nullptr);
	if (fsinfo.rtmax >= 512 && server->rsize > fsinfo.rtmax)
		server->rsize = nfs_block_size(fsinfo.rtmax, nullptr);
	if (fsinfo.wtmax >= 512 && server->wsize > fsinfo.wtmax)
		server->wsize = nfs_block_size(fsinfo.wtmax, nullptr);
	// The payload limit is rounded down to a power of two as well, so capping rsize or wsize with
	// it keeps them block-sized.
	unsigned max_rpc_payload = nfs_block_size(rpc_max_payload(server->rpc), nullptr);
	if (server->rsize > max_rpc_payload)
		server->rsize = max_rpc_payload;
	if (server->rsize > NFS_MAX_FILE_IO_SIZE)
		server->rsize = NFS_MAX_FILE_IO_SIZE;
	// Rounds up to whole pages: with 4096-byte pages, 1024 bytes count as 1 page and 8192 as 2.
	server->read_pages = (server->rsize + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
	server->backing_dev.ra_pages = server->read_pages * 15;
	if (server->wsize > max_rpc_payload)
		server->wsize = max_rpc_payload;
	if (server->wsize > NFS_MAX_FILE_IO_SIZE)
		server->wsize = NFS_MAX_FILE_IO_SIZE;
	server->write_pages = (server->wsize + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
	u32 mult = fsinfo.wtmult;
	// Each pass clears the lowest set bit until one is left, which rounds down to a power of two:
	// 12 becomes 8. Zero stays zero and ends the loop at once.
	while (mult & (mult - 1))
		mult &= mult - 1;
	server->wtmult = mult;
	server->dtsize = nfs_block_size(fsinfo.dtpref, nullptr);
	if (server->dtsize > PAGE_CACHE_SIZE)
		server->dtsize = PAGE_CACHE_SIZE;
	if (server->dtsize > server->rsize)
		server->dtsize = server->rsize;
	// Zero lifetimes override the values the mount or the parent volume supplied.
	if (server->flags & NFS_MOUNT_NOAC) {
		server->acregmin = server->acregmax = 0;
		server->acdirmin = server->acdirmax = 0;
	}
	server->max_file_size = fsinfo.maxfilesize;
	// Has to follow all the limits above, as the buffers are sized from the final wsize and rsize.
	rpc_setbufsize(server->rpc, server->wsize + 100, server->rsize + 100);
	if (int err = bdi_init(&server->backing_dev))
		return err;
	// A failed PATHCONF is not an error: namlen stays zero and the callers substitute
	// NFS_MAXNAMLEN. attrs is reset for this second call, so callers cannot count on the
	// attributes FSINFO brought.
	if (server->namlen == 0) {
		nfs_pathconf pathinfo = {};
		pathinfo.attrs = attrs;
		nfs_attr_reset(attrs);
		if (ops->pathconf(server, fh, &pathinfo) >= 0)
			server->namlen = pathinfo.max_namelen;
	}
	nfs_trace(NFSDBG_CLIENT, "<-- nfs_probe_fsinfo() = 0\n");
	return 0;
}

// Returns a listed volume that the caller must release with nfs_free_server, or an error pointer,
// not null.
nfs_server* nfs_create_server(const nfs_parsed_mount_data* data, nfs_file_handle* fh)
{
	nfs_server* server = alloc_server();
	if (!server)
		return ERR_PTR<nfs_server>(-ENOMEM);
	nfs_attributes fattr;
	nfs_attr_reset(&fattr);
	int error = init_server(server, data);
	if (error < 0)
		goto error;
	error = nfs_probe_fsinfo(server, fh, &fattr);
	if (error < 0)
		goto error;
	if (server->namlen == 0 || server->namlen > NFS_MAXNAMLEN)
		server->namlen = NFS_MAXNAMLEN;
	if (server->client->ops->version == 3 && !(server->flags & NFS_MOUNT_NORDIRPLUS))
		server->caps |= NFS_CAP_READDIRPLUS;
	// The probe's replies need not carry attributes, and the fsid below is taken from them, so
	// they are fetched explicitly when absent.
	if (!(fattr.present & NFS_ATTR_FATTR)) {
		error = server->client->ops->getattr(server, fh, &fattr);
		if (error < 0) {
			nfs_trace(NFSDBG_CLIENT, "nfs_create_server: getattr error = %d\n", -error);
			goto error;
		}
	}
	server->fsid = fattr.fsid;
	nfs_trace(NFSDBG_CLIENT, "Server FSID: %llx:%llx\n", static_cast<unsigned long long>(server->fsid.major),
		static_cast<unsigned long long>(server->fsid.minor));
	list_server(server);
	return server;

error:
	nfs_free_server(server);
	return ERR_PTR<nfs_server>(error);
}

// A volume for a submount: the parent's client, flags, attribute times and
// capabilities, a handle of its own with the parent's time-outs and
// flavour, and the transfer sizes of the file system's own FSINFO.
nfs_server* nfs_clone_server(nfs_server* source, nfs_file_handle* fh, const nfs_attributes* attrs)
{
	nfs_trace(NFSDBG_CLIENT, "--> nfs_clone_server(,%llx:%llx,)\n", static_cast<unsigned long long>(attrs->fsid.major),
		static_cast<unsigned long long>(attrs->fsid.minor));
	nfs_server* server = alloc_server();
	if (!server)
		return ERR_PTR<nfs_server>(-ENOMEM);
	nfs_attributes fattr;
	int error;
	server->client = source->client;
	// The source volume holds a reference of its own, so the count cannot be zero here and the
	// increment needs no list lock.
	atomic_inc(&source->client->refcount);
	server->flags = source->flags;
	server->acregmin = source->acregmin;
	server->acregmax = source->acregmax;
	server->acdirmin = source->acdirmin;
	server->acdirmax = source->acdirmax;
	server->caps = source->caps;
	server->fsid = attrs->fsid;
	server->port = source->port;
	server->mount_addr = source->mount_addr;
	server->mount_addr_len = source->mount_addr_len;
	server->mount_vers = source->mount_vers;
	server->mount_port = source->mount_port;
	server->mount_proto = source->mount_proto;
	// Comes after the client and flags are copied, because it reads both. namlen, rsize and wsize
	// are deliberately not among the copied fields above, so the probe below fills them in.
	error = init_server_rpcclient(server, source->rpc->timeout, source->rpc->auth->flavor_number);
	if (error < 0)
		goto out_free;
	if (!IS_ERR(source->rpc_acl)) {
		server->flags &= ~NFS_MOUNT_NOACL;
		server->caps &= ~NFS_CAP_ACLS;
	}
	nfs_attr_reset(&fattr);
	error = nfs_probe_fsinfo(server, fh, &fattr);
	if (error < 0)
		goto out_free;
	if (server->namlen == 0 || server->namlen > NFS_MAXNAMLEN)
		server->namlen = NFS_MAXNAMLEN;
	nfs_trace(NFSDBG_CLIENT, "Cloned FSID: %llx:%llx\n", static_cast<unsigned long long>(server->fsid.major),
		static_cast<unsigned long long>(server->fsid.minor));
	error = lockd_start(server, server->flags);
	if (error < 0)
		goto out_free;
	list_server(server);
	nfs_trace(NFSDBG_CLIENT, "<-- nfs_clone_server() = %pt\n", server);
	return server;

out_free:
	nfs_free_server(server);
	nfs_trace(NFSDBG_CLIENT, "<-- nfs_clone_server() = error %d\n", error);
	return ERR_PTR<nfs_server>(error);
}

// Serves complete and partly built volumes alike: list entries that were never linked point at
// themselves and can be deleted harmlessly, and absent RPC clients are error pointers.
void nfs_free_server(nfs_server* server)
{
	nfs_trace(NFSDBG_CLIENT, "--> nfs_free_server()\n");
	{
		// The block ends before the client is put, because nfs_put_client takes the same spinlock
		// and would deadlock.
		spin_guard g(&nfs_list_lock);
		list_del_init(&server->client_entry);
		list_del_init(&server->global_entry);
	}
	if (server->on_destroy)
		server->on_destroy(server);
	if (!IS_ERR(server->rpc_acl))
		rpc_shutdown_client(server->rpc_acl);
	if (!IS_ERR(server->rpc))
		rpc_shutdown_client(server->rpc);
	// May free the client if this was the last reference, so the volume's own RPC clients and
	// lock-manager hook are dealt with first.
	nfs_put_client(server->client);
	bdi_destroy(&server->backing_dev);
	kfree(server->stats);
	kfree(server);
	nfs_submount_timer_release();
	nfs_trace(NFSDBG_CLIENT, "<-- nfs_free_server()\n");
}

// Undoes its own work on failure, so nfs_proc_files_exit is only for use after it has returned 0.
int nfs_proc_files_init()
{
	proc_fs_nfs = proc_mkdir("fs/nfsfs", nullptr);
	if (!proc_fs_nfs)
		return -ENOMEM;
	if (!proc_create("servers", S_IFREG | 0444, proc_fs_nfs, &servers_fops))
		goto fail;
	if (!proc_create("volumes", S_IFREG | 0444, proc_fs_nfs, &volumes_fops)) {
		remove_proc_entry("servers", proc_fs_nfs);
		goto fail;
	}
	return 0;
fail:
	remove_proc_entry("fs/nfsfs", nullptr);
	return -ENOMEM;
}

void nfs_proc_files_exit()
{
	// The files go before the directory that contains them.
	remove_proc_entry("volumes", proc_fs_nfs);
	remove_proc_entry("servers", proc_fs_nfs);
	remove_proc_entry("fs/nfsfs", nullptr);
}
