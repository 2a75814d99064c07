// The rpcbind client: the asynchronous port lookup of unbound transports,
// the synchronous lookup, local registration, and the rpcbind program's
// tables and XDR routines.  The decoders check every word against what
// was received: a short reply must not leave a stale word as its result.
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/kernel.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/socket.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// Does the reply hold n more bytes at p?
bool rpcb_have(const rpc_request_slot* slot, const xdr_word* p, u32 n)
{
	// The readable end is the smaller of the bytes received and the head buffer's size. With 40
	// bytes received into a 128-byte head, a p at offset 36 has 4 bytes left, so n = 4 passes and
	// n = 8 fails.
	const u8* base = static_cast<const u8*>(slot->rcv_buf.head.base);
	u32 len = slot->rcv_buf.len < slot->rcv_buf.head.len ? slot->rcv_buf.len : slot->rcv_buf.head.len;
	const u8* q = reinterpret_cast<const u8*>(p);
	// The range tests must come first: the difference is cast to u32, and a p past the end would
	// turn into a huge remainder.
	return q >= base && q <= base + len && static_cast<u32>(base + len - q) >= n;
}

// The order of the words is the wire format, and their number must agree with RPCB_MAPPING_WORDS.
// A GETPORT request sends port 0, since both lookups leave map.port zeroed.
int rpcb_encode_mapping(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* rpcb = static_cast<rpcb_mapping*>(obj);
	rpc_trace(RPCDBG_BIND, "RPC:       encoding rpcb request (%u, %u, %d, %u)\n", rpcb->prog, rpcb->vers, rpcb->prot,
		rpcb->port);
	*p++ = htonl(rpcb->prog);
	*p++ = htonl(rpcb->vers);
	*p++ = htonl(rpcb->prot);
	*p++ = htonl(rpcb->port);
	rpc_xdr_end_send(slot, p);
	return 0;
}

// Request form of versions 3 and 4: two words, then three strings in fixed order. netid, addr and
// owner must all be set before the call is made.
int rpcb_encode_getaddr(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* rpcb = static_cast<rpcb_mapping*>(obj);
	rpc_trace(RPCDBG_BIND, "RPC:       encoding rpcb request (%u, %u, %s)\n", rpcb->prog, rpcb->vers, rpcb->addr);
	*p++ = htonl(rpcb->prog);
	*p++ = htonl(rpcb->vers);
	p = xdr_encode_string(p, rpcb->netid);
	p = xdr_encode_string(p, rpcb->addr);
	p = xdr_encode_string(p, rpcb->owner);
	rpc_xdr_end_send(slot, p);
	return 0;
}

int decode_set(rpc_request_slot* slot, xdr_word* p, void* obj) { return rpcb_decode_set(slot, p, static_cast<u32*>(obj)); }
int decode_getport(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	return rpcb_decode_getport(slot, p, static_cast<u16*>(obj));
}
int decode_getaddr(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	return rpcb_decode_getaddr(slot, p, static_cast<u16*>(obj));
}

constexpr unsigned RPCB_MAPPING_WORDS = 4, RPCB_BOOL_WORDS = 1, RPCB_ADDR_ARG_WORDS = 22, RPCB_ADDR_WORDS = 15;

// Version 2 speaks in mappings and ports; versions 3 and 4 in universal
// addresses, version 4 with GETVERSADDR besides.
constexpr rpc_procedure_entry mapping_proc(u32 nr, const char* name, kxdrproc_t dec)
{
	// One reply word serves GETPORT as well as the booleans, because a port also travels in a full
	// 32-bit word.
	return rpc_proc(nr, name, rpcb_encode_mapping, dec, RPCB_MAPPING_WORDS, RPCB_BOOL_WORDS);
}
constexpr rpc_procedure_entry addr_proc(u32 nr, const char* name, kxdrproc_t dec, unsigned replen)
{
	return rpc_proc(nr, name, rpcb_encode_getaddr, dec, RPCB_ADDR_ARG_WORDS, replen);
}

// Indexed by procedure number: callers take &rpcb_procedures2[RPCBPROC_GETPORT], so an entry's
// position must equal its number. Slot 0 is left empty for that reason.
rpc_procedure_entry rpcb_procedures2[] = {
	{},
	mapping_proc(RPCBPROC_SET, "SET", decode_set),
	mapping_proc(RPCBPROC_UNSET, "UNSET", decode_set),
	mapping_proc(RPCBPROC_GETPORT, "GETPORT", decode_getport),
};

rpc_procedure_entry rpcb_procedures3[] = {
	{},
	addr_proc(RPCBPROC_SET, "SET", decode_set, RPCB_BOOL_WORDS),
	addr_proc(RPCBPROC_UNSET, "UNSET", decode_set, RPCB_BOOL_WORDS),
	addr_proc(RPCBPROC_GETADDR, "GETADDR", decode_getaddr, RPCB_ADDR_WORDS),
};

// The five empty entries fill numbers 4 to 8 and keep GETVERSADDR at index 9.
rpc_procedure_entry rpcb_procedures4[] = {
	{},
	addr_proc(RPCBPROC_SET, "SET", decode_set, RPCB_BOOL_WORDS),
	addr_proc(RPCBPROC_UNSET, "UNSET", decode_set, RPCB_BOOL_WORDS),
	addr_proc(RPCBPROC_GETADDR, "GETADDR", decode_getaddr, RPCB_ADDR_WORDS),
	{}, {}, {}, {}, {},
	addr_proc(RPCBPROC_GETVERSADDR, "GETVERSADDR", decode_getaddr, RPCB_ADDR_WORDS),
};

// The second value is the length of the procedure table, empty entries included, and must follow
// the arrays above: 4, 4 and 10.
const rpc_version_entry rpcb_version2 = { 2, 4, rpcb_procedures2 };
const rpc_version_entry rpcb_version3 = { 3, 4, rpcb_procedures3 };
const rpc_version_entry rpcb_version4 = { 4, 10, rpcb_procedures4 };
// Indexed by version number, hence the two null slots for versions 0 and 1. Its length, 5, is
// repeated in rpcb_program.
const rpc_version_entry* const rpcb_version[] = { nullptr, nullptr, &rpcb_version2, &rpcb_version3, &rpcb_version4 };
rpc_program_stats rpcb_stats;

struct rpcb_info {
	u32 version;
	rpc_procedure_entry* proc;
};
// The versions an asynchronous lookup tries, in order; xprt->bind_index is the position. The entry
// with a null proc ends the list, and a new version goes before it.
const rpcb_info rpcb_next_version[] = { { 2, &rpcb_procedures2[RPCBPROC_GETPORT] }, { 0, nullptr } };

// Ends a binding attempt, whether it succeeded or not. The bit is cleared before the wake-up: a
// task that still found it set had already queued itself, so this wake-up reaches it. In the
// reverse order a task could queue in between, see the bit set and be left with no binder to wake
// it.
void rpcb_wake_rpcbind_waiters(rpc_xprt* xprt, int status)
{
	clear_bit(XPRT_BINDING, &xprt->state);
	rpc_wake_up_status(&xprt->binding, status);
}

// Runs when the child task is freed, and also when rpc_run_task fails, so the waiters are woken on
// both paths. The transport reference taken by xprt_hold is given back after its last use here.
void rpcb_map_release(void* data)
{
	auto* map = static_cast<rpcb_mapping*>(data);
	rpcb_wake_rpcbind_waiters(map->xprt, map->status);
	xprt_drop(map->xprt);
	kfree(map);
}

// Turns the child's outcome into the transport's state and leaves the result in map->status. The
// waiters are woken later, by rpcb_map_release.
void rpcb_getport_done(rpc_task* child, void* data)
{
	auto* map = static_cast<rpcb_mapping*>(data);
	rpc_xprt* xprt = map->xprt;
	int status = child->status;
	if (status == -EIO)   // garbage: this version is not served
		status = -EPROTONOSUPPORT;
	// Moves on to the next entry of rpcb_next_version, which the next call of rpcb_getport_async
	// will try.
	if (status == -EPROTONOSUPPORT)
		xprt->bind_index++;
	if (status < 0) {
		xprt->ops->set_port(xprt, 0);
	} else if (map->port == 0) {
		// The server answered, but port 0 means that the program is not registered there.
		xprt->ops->set_port(xprt, 0);
		status = -EACCES;
	} else {
		// The port is stored before the transport is marked bound, so whoever sees it bound finds
		// the port in place.
		xprt->ops->set_port(xprt, map->port);
		xprt_set_bound(xprt);
		status = 0;
	}
	rpc_trace(RPCDBG_BIND, "RPC: %5u rpcb_getport_done(status %d, port %u)\n", child->pid, status, map->port);
	map->status = status;
}

const rpc_task_callbacks rpcb_getport_ops = { nullptr, rpcb_getport_done, rpcb_map_release };

rpc_client* rpcb_create_local(sockaddr_in* addr, u32 version)
{
	rpc_client_args args = {};
	args.protocol = IPPROTO_UDP;
	args.address = reinterpret_cast<sockaddr*>(addr);
	args.addrsize = sizeof(*addr);
	args.servername = "localhost";
	args.program = &rpcb_program;
	args.version = version;
	args.authflavor = RPC_AUTH_UNIX;
	args.flags = RPC_CLNT_CREATE_NOPING;
	return rpc_create(&args);
}

// Makes one call to the local rpcbind and closes the client again. result must be the word that
// msg's resp points to. The outcome is 0 or a negative errno: an answer of false becomes -EACCES,
// without the warning printed for a failed call.
int rpcb_local_call(sockaddr_in* addr, u32 version, rpc_call_message* msg, u32* result)
{
	*result = 0;
	rpc_client* clnt = rpcb_create_local(addr, version);
	int error;
	if (IS_ERR(clnt)) {
		error = static_cast<int>(PTR_ERR(clnt));
	} else {
		error = rpc_call_sync(clnt, msg, 0);
		rpc_shutdown_client(clnt);
	}
	if (error < 0) {
		printk(KERN_WARNING "RPC: failed to contact local rpcbind server (errno %d).\n", -error);
		return error;
	}
	return *result ? 0 : -EACCES;
}

sockaddr_in loopback_rpcbind()
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(RPCBIND_PORT);
	return sin;
}

} // namespace

const rpc_program_entry rpcb_program = { "rpcbind", RPCBIND_PROGRAM, 5, rpcb_version, &rpcb_stats, nullptr };

// A short reply leaves *boolp as it was; the registration path has zeroed it beforehand.
int rpcb_decode_set(rpc_request_slot* slot, xdr_word* p, u32* boolp)
{
	if (!rpcb_have(slot, p, 4))
		return -EIO;
	*boolp = ntohl(*p);
	rpc_trace(RPCDBG_BIND, "RPC:       rpcb set/unset call %s\n", *boolp ? "succeeded" : "failed");
	return 0;
}

int rpcb_decode_getport(rpc_request_slot* slot, xdr_word* p, u16* portp)
{
	if (!rpcb_have(slot, p, 4))
		return -EIO;
	u32 port = ntohl(*p);
	// The cast below would cut a larger value down to a plausible port: 65537 would become 1.
	if (port > 0xffff)
		return -EIO;
	*portp = static_cast<u16>(port);
	rpc_trace(RPCDBG_BIND, "RPC:       rpcb getport result: %u\n", port);
	return 0;
}

// Takes the port from the last two numbers of a universal address; the host part is not examined.
// *portp is 0 unless the whole parse succeeds.
int rpcb_decode_getaddr(rpc_request_slot* slot, xdr_word* p, u16* portp)
{
	*portp = 0;
	if (!rpcb_have(slot, p, 4))
		goto out_malformed;
	{
		u32 len = ntohl(*p++);
		// The length comes from the wire, so it is bounded before use and then checked against the
		// bytes that arrived. The text has no terminating NUL to rely on.
		if (len < RPCB_MINADDRLEN || len > RPCB_MAXADDRLEN || !rpcb_have(slot, p, len))
			goto out_malformed;
		const char* addr = reinterpret_cast<const char*>(p);
		// From the end: the low port byte, a dot, the high byte, a dot.
		// Each byte is at most three digits and at most 255.
		u32 val = 0, mult = 1, port = 0;
		int dots = 0;
		// Text ending in ".8.1" gives val 1 at the first dot and port = 1; at the second dot val
		// is 8, and port = 1 | 8 << 8 = 2049. The loop then stops.
		for (u32 i = len - 1; i > 0 && dots < 2; i--) {
			char c = addr[i];
			if (c >= '0' && c <= '9') {
				// mult is 1, 10 and 100 for the three digits allowed, so a fourth digit finds it
				// at 1000.
				if (mult > 100)
					goto out_malformed;
				val += static_cast<u32>(c - '0') * mult;
				mult *= 10;
				if (val > 255)
					goto out_malformed;
			} else if (c == '.') {
				port = dots == 0 ? val : port | (val << 8);
				dots++;
				val = 0;
				mult = 1;
			}
		}
		if (dots < 2)
			goto out_malformed;
		*portp = static_cast<u16>(port);
		rpc_trace(RPCDBG_BIND, "RPC:       rpcb_decode_getaddr port=%u\n", port);
		return 0;
	}
out_malformed:
	rpc_trace(RPCDBG_BIND, "RPC:       rpcbind server returned malformed reply\n");
	return -EIO;
}

// Overwrites the port in the caller's srvaddr with the rpcbind port; a caller that needs the old
// port must save it. The new client belongs to the caller, and failure comes back as an ERR_PTR.
rpc_client* rpcb_create(const char* hostname, sockaddr* srvaddr, size_t salen, int proto, u32 version)
{
	if (srvaddr->sa_family == AF_INET)
		reinterpret_cast<sockaddr_in*>(srvaddr)->sin_port = htons(RPCBIND_PORT);
	rpc_client_args args = {};
	args.protocol = proto;
	args.address = srvaddr;
	args.addrsize = salen;
	args.servername = hostname;
	args.program = &rpcb_program;
	args.version = version;
	args.authflavor = RPC_AUTH_UNIX;
	args.flags = RPC_CLNT_CREATE_NOPING | RPC_CLNT_CREATE_NONPRIVPORT;
	return rpc_create(&args);
}

// Finds the port for the task's transport without blocking. One task per transport does the lookup
// while others wait on xprt->binding; the result arrives as the task's status when it is woken.
void rpcb_getport_async(rpc_task* task)
{
	constexpr const char* fn = "rpcb_getport_async";
	rpc_client* clnt = task->client;
	// Climbs to the topmost client that shares this transport, stopping early at one with autobind
	// set, so that its program and version are looked up. A root client is its own parent.
	while (clnt != clnt->parent && clnt->parent->xprt == clnt->xprt && !clnt->autobind)
		clnt = clnt->parent;
	rpc_xprt* xprt = clnt->xprt;
	rpc_trace(RPCDBG_BIND, "RPC: %5u %s(%s, %u, %u, %d)\n", task->pid, fn, clnt->server, clnt->prog, clnt->vers,
		xprt->prot);
	// Queued before the bit is tested. If the test came first, the current binder could finish in
	// between and its wake-up would miss this task.
	rpc_sleep_on(&xprt->binding, task, nullptr);
	int status;
	if (test_and_set_bit(XPRT_BINDING, &xprt->state)) {
		rpc_trace(RPCDBG_BIND, "RPC: %5u %s: waiting for another binder\n", task->pid, fn);
		return;
	}
	// An earlier binder may have finished before this task won the bit. Status 0 then wakes this
	// task and the other waiters.
	if (xprt_bound(xprt)) {
		status = 0;
		rpc_trace(RPCDBG_BIND, "RPC: %5u %s: already bound\n", task->pid, fn);
		goto bailout_nofree;
	}
	{
		alignas(4) u8 addr_store[RPC_MAX_ADDRLEN];
		auto* sap = reinterpret_cast<sockaddr*>(addr_store);
		size_t salen = rpc_peeraddr(clnt, sap, sizeof(addr_store));
		if (sap->sa_family != AF_INET) {
			status = -EAFNOSUPPORT;
			rpc_trace(RPCDBG_BIND, "RPC: %5u %s: bad address family\n", task->pid, fn);
			goto bailout_nofree;
		}
		// After version 2 is refused, bind_index is 1 and meets the end entry. Resetting it lets a
		// later attempt start again from the first version.
		if (xprt->bind_index >= array_size(rpcb_next_version) || !rpcb_next_version[xprt->bind_index].proc) {
			xprt->bind_index = 0;
			status = -EPFNOSUPPORT;
			rpc_trace(RPCDBG_BIND, "RPC: %5u %s: no more getport versions available\n", task->pid, fn);
			goto bailout_nofree;
		}
		const rpcb_info& info = rpcb_next_version[xprt->bind_index];
		rpc_trace(RPCDBG_BIND, "RPC: %5u %s: trying rpcbind version %u\n", task->pid, fn, info.version);
		rpc_client* rpcb_clnt = rpcb_create(clnt->server, sap, salen, xprt->prot, info.version);
		if (IS_ERR(rpcb_clnt)) {
			status = static_cast<int>(PTR_ERR(rpcb_clnt));
			rpc_trace(RPCDBG_BIND, "RPC: %5u %s: rpcb_create failed, error %ld\n", task->pid, fn,
				PTR_ERR(rpcb_clnt));
			goto bailout_nofree;
		}
		auto* map = kzalloc_obj<rpcb_mapping>(GFP_ATOMIC);
		if (!map) {
			status = -ENOMEM;
			rpc_trace(RPCDBG_BIND, "RPC: %5u %s: no memory available\n", task->pid, fn);
			rpc_release_client(rpcb_clnt);
			goto bailout_nofree;
		}
		map->prog = clnt->prog;
		map->vers = clnt->vers;
		map->prot = static_cast<u32>(xprt->prot);
		map->port = 0;
		map->xprt = xprt_hold(xprt);
		map->netid = rpc_peeraddr2str(clnt, RPC_DISPLAY_NETID);
		map->addr = rpc_peeraddr2str(rpcb_clnt, RPC_DISPLAY_UNIVERSAL_ADDR);
		map->owner = "rpcb";
		// Stands if the child is freed before rpcb_getport_done has run, so the waiters still get
		// an error.
		map->status = -EIO;
		rpc_call_message msg = { info.proc, map, &map->port, nullptr };
		rpc_task_params p = { nullptr, rpcb_clnt, &msg, &rpcb_getport_ops, map, nullptr, RPC_TASK_ASYNC,
			RPC_PRIORITY_NORMAL };
		// From here map belongs to the child and may already be freed on return. That is why the
		// failure path below only returns: rpcb_map_release has woken the waiters.
		rpc_task* child = rpc_run_task(&p);
		rpc_release_client(rpcb_clnt);
		if (IS_ERR(child)) {
			rpc_trace(RPCDBG_BIND, "RPC: %5u %s: rpc_run_task failed\n", task->pid, fn);
			return;
		}
		xprt->stat.bind_count++;
		rpc_put_task(child);
		return;
	}
// Reached before a child exists, so the binding bit and the waiters are dealt with here instead of
// in the release callback.
bailout_nofree:
	rpcb_wake_rpcbind_waiters(xprt, status);
	task->status = status;
}

// Blocks until the answer arrives. Returns the port, above 0, or a negative errno; -EACCES stands
// for an unregistered program. sin's port is overwritten by rpcb_create.
int rpcb_getport_sync(sockaddr_in* sin, u32 prog, u32 vers, int prot)
{
	rpc_trace(RPCDBG_BIND, "RPC:       %s(%pI4, %u, %u, %d)\n", "rpcb_getport_sync", &sin->sin_addr.s_addr, prog,
		vers, prot);
	rpc_client* rpcb_clnt = rpcb_create(nullptr, reinterpret_cast<sockaddr*>(sin), sizeof(*sin), prot, 2);
	if (IS_ERR(rpcb_clnt))
		return static_cast<int>(PTR_ERR(rpcb_clnt));
	rpcb_mapping map = {};
	map.prog = prog;
	map.vers = vers;
	map.prot = static_cast<u32>(prot);
	rpc_call_message msg = { &rpcb_procedures2[RPCBPROC_GETPORT], &map, &map.port, nullptr };
	int status = rpc_call_sync(rpcb_clnt, &msg, 0);
	rpc_shutdown_client(rpcb_clnt);
	if (status >= 0) {
		if (map.port != 0)
			return map.port;
		status = -EACCES;
	}
	return status;
}

// A port of 0 asks for removal: it selects UNSET instead of SET.
int rpcb_port_register(u32 prog, u32 vers, int prot, u16 port)
{
	rpcb_mapping map = {};
	map.prog = prog;
	map.vers = vers;
	map.prot = static_cast<u32>(prot);
	map.port = port;
	u32 result = 0;
	rpc_trace(RPCDBG_BIND, "RPC:       %sregistering (%u, %u, %d, %u) with local rpcbind\n", port ? "" : "un", prog,
		vers, prot, port);
	rpc_call_message msg = { &rpcb_procedures2[port ? RPCBPROC_SET : RPCBPROC_UNSET], &map, &result, nullptr };
	sockaddr_in sin = loopback_rpcbind();
	return rpcb_local_call(&sin, 2, &msg, &result);
}

int rpcb_uaddr_register(u32 prog, u32 vers, const sockaddr* address, const char* netid)
{
	if (address->sa_family != AF_INET)
		return -EAFNOSUPPORT;
	auto* sin = reinterpret_cast<const sockaddr_in*>(address);
	u16 port = ntohs(sin->sin_port);
	char buf[32];
	// Port 2049 is written as ".8.1" after the host. The longest text is six groups of three
	// digits and five dots, 23 characters and the NUL, which fits. map.addr points into buf, which
	// works because the call below is synchronous.
	snprintf(buf, sizeof(buf), "%pI4.%u.%u", &sin->sin_addr.s_addr, port >> 8, port & 0xff);
	rpcb_mapping map = {};
	map.prog = prog;
	map.vers = vers;
	map.netid = netid;
	map.addr = buf;
	map.owner = "rpcb";
	u32 result = 0;
	rpc_trace(RPCDBG_BIND, "RPC:       %sregistering [%u, %u, %s, '%s'] with local rpcbind\n", port ? "" : "un",
		prog, vers, netid, buf);
	rpc_call_message msg = { &rpcb_procedures4[port ? RPCBPROC_SET : RPCBPROC_UNSET], &map, &result, nullptr };
	sockaddr_in lo = loopback_rpcbind();
	return rpcb_local_call(&lo, 4, &msg, &result);
}
