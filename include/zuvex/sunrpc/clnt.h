// The RPC client (net/sunrpc/clnt.cpp, net/sunrpc/call.cpp): a client binds
// one ONC RPC version 2 program and version to a transport and an
// authenticator.  Protocol code describes its programs in static tables,
// creates clients with rpc_create and calls with rpc_call_sync or
// rpc_call_async; each call walks the call steps of call.cpp.
#pragma once
#include <zuvex/sunrpc/sched.h>
#include <zuvex/sunrpc/xprt.h>

struct rpc_auth;
struct rpc_op_metrics;
struct dentry;
struct vfsmount;
struct rpc_program_entry;

using kxdrproc_t = int (*)(rpc_request_slot* slot, xdr_word* p, void* obj);

struct rpc_procedure_entry {
	u32 proc;
	kxdrproc_t encode;
	kxdrproc_t decode;
	unsigned arglen;
	unsigned replen;
	mutable unsigned count;
	unsigned timer;
	unsigned statidx;
	const char* name;
};

// A procedure counted in the statistics slot of its own number.
constexpr rpc_procedure_entry rpc_proc(u32 nr, const char* name, kxdrproc_t enc, kxdrproc_t dec, unsigned arglen,
	unsigned replen, unsigned timer = 0)
{
	return rpc_procedure_entry{ nr, enc, dec, arglen, replen, 0, timer, nr, name };
}

struct rpc_version_entry {
	u32 number;
	unsigned nrprocs;
	rpc_procedure_entry* procs;
};

struct rpc_program_stats {
	const rpc_program_entry* program;
	unsigned netcnt, netudpcnt, nettcpcnt, nettcpconn, netreconn;
	unsigned rpccnt, rpcretrans, rpcauthrefresh, rpcgarbage;
};

struct rpc_program_entry {
	const char* name;
	u32 number;
	unsigned nrvers;
	const rpc_version_entry* const* version;
	rpc_program_stats* stats;
	const char* pipe_dir_name;
};

constexpr size_t RPC_NODENAME_LEN = 32, RPC_INLINE_NAME_LEN = 32, RPC_PATHNAME_LEN = 30;
constexpr size_t RPC_MAXNETNAMELEN = 256;

// The lock of the list of every client (all_clients).
extern spinlock_t rpc_client_lock;

struct rpc_client {
	atomic_t refcount;
	list_head clients_link __guarded_by(rpc_client_lock);   // on all_clients
	list_head tasks __guarded_by(lock);
	spinlock_t lock;   // guards tasks
	rpc_xprt* xprt;
	rpc_procedure_entry* procinfo;
	u32 prog, vers, maxproc;
	char* server;
	const char* protname;
	rpc_auth* auth;
	rpc_program_stats* stats;
	rpc_op_metrics* metrics;
	u8 softrtry : 1, discrtry : 1, autobind : 1, chatty : 1;
	rpc_rtt_estimator* rtt;
	const rpc_timeout_policy* timeout;
	int nodelen;
	char nodename[RPC_NODENAME_LEN];
	char pathname[RPC_PATHNAME_LEN];
	vfsmount* pipefs_mount;
	struct dentry* dentry;
	rpc_client* parent;
	rpc_rtt_estimator rtt_default;
	rpc_timeout_policy timeout_default;
	const rpc_program_entry* program;
	char inline_name[RPC_INLINE_NAME_LEN];
	char* principal;
};

// Creation flags.
constexpr unsigned long RPC_CLNT_CREATE_HARDRTRY = 0x01, RPC_CLNT_CREATE_AUTOBIND = 0x04,
	RPC_CLNT_CREATE_NONPRIVPORT = 0x08, RPC_CLNT_CREATE_NOPING = 0x10, RPC_CLNT_CREATE_DISCRTRY = 0x20,
	RPC_CLNT_CREATE_QUIET = 0x40;

struct rpc_client_args {
	int protocol;
	const sockaddr* address;
	size_t addrsize;
	const sockaddr* saddress;
	const rpc_timeout_policy* timeout;
	const char* servername;
	const rpc_program_entry* program;
	u32 prognumber;
	u32 version;
	u32 authflavor;
	unsigned long flags;
	const char* client_name;
};

// Message and reply words of the ONC RPC header.
constexpr u32 RPC_CALL = 0, RPC_REPLY = 1, RPC_VERSION = 2;
constexpr u32 RPC_MSG_ACCEPTED = 0, RPC_MSG_DENIED = 1;
constexpr u32 RPC_SUCCESS = 0, RPC_PROG_UNAVAIL = 1, RPC_PROG_MISMATCH = 2, RPC_PROC_UNAVAIL = 3,
	RPC_GARBAGE_ARGS = 4, RPC_SYSTEM_ERR = 5;
constexpr u32 RPC_MISMATCH = 0, RPC_AUTH_ERROR = 1;
constexpr u32 RPC_AUTH_OK = 0, RPC_AUTH_BADCRED = 1, RPC_AUTH_REJECTEDCRED = 2, RPC_AUTH_BADVERF = 3,
	RPC_AUTH_REJECTEDVERF = 4, RPC_AUTH_TOOWEAK = 5, RPCSEC_GSS_CREDPROBLEM = 13, RPCSEC_GSS_CTXPROBLEM = 14;

// The client or an error pointer.
[[nodiscard]] rpc_client* rpc_create(const rpc_client_args* args);
[[nodiscard]] rpc_client* rpc_clone_client(rpc_client* clnt);
[[nodiscard]] rpc_client* rpc_bind_new_program(rpc_client* old, const rpc_program_entry* program, u32 vers);
void rpc_shutdown_client(rpc_client* clnt);
void rpc_release_client(rpc_client* clnt);
[[nodiscard]] int rpc_call_sync(rpc_client* clnt, const rpc_call_message* msg, u16 flags);
[[nodiscard]] int rpc_call_async(rpc_client* clnt, const rpc_call_message* msg, u16 flags,
	const rpc_task_callbacks* ops, void* data);
[[nodiscard]] rpc_task* rpc_call_null(rpc_client* clnt, rpc_cred* cred, u16 flags);
void rpc_call_start(rpc_task* task);
void rpc_restart_call(rpc_task* task);
size_t rpc_peeraddr(rpc_client* clnt, sockaddr* buf, size_t bufsize);
const char* rpc_peeraddr2str(rpc_client* clnt, rpc_display_format format);
void rpc_setbufsize(rpc_client* clnt, unsigned sndsize, unsigned rcvsize);
size_t rpc_max_payload(rpc_client* clnt);
void rpc_force_rebind(rpc_client* clnt);

// Call steps.
void call_start(rpc_task* task);
// An encoder's end: the send buffer's head and message length end at p.
void rpc_xdr_end_send(rpc_request_slot* slot, xdr_word* p);
// The header sizes in words that call_allocate adds to a procedure's.
constexpr unsigned RPC_CALLHDRSIZE = 6, RPC_REPHDRSIZE = 4;
// The callbacks of synchronous calls (an empty done).
extern const rpc_task_callbacks rpc_default_ops;
// The NULL procedure of pings.
extern rpc_procedure_entry rpcproc_null;

// Every client, for the task dump.
extern list_head all_clients;
