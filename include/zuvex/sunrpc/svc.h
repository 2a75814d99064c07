// The RPC server (net/sunrpc/svc.cpp, svc_xprt.cpp, svcsock.cpp,
// svcauth.cpp, svcauth_unix.cpp): a service describes its programs,
// versions and procedures in static tables, creates a server, attaches
// transports ("udp" and "tcp" listeners, accepted connections) and runs
// threads that loop over svc_recv and svc_process.  The transport core
// hands transports with work to idle threads; the flavours accept the
// credentials of calls and resolve the client's domain through the
// address-map cache (include/zuvex/sunrpc/cache.h).
#pragma once
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/xdr.h>
#include <zuvex/atomic.h>
#include <zuvex/kref.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/socket.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/wait.h>

struct group_set;
struct page;
struct proc_dir_entry;
struct seq_stream;
struct task_struct;
struct svc_rqst;
struct svc_server;
struct svc_xprt;
struct svc_pool;
struct svc_auth_ops;
struct auth_domain;
struct cache_head;
struct cache_deferred_req;
struct cache_req;

// Sizes of requests and replies.
constexpr u32 RPCSVC_MAXPAYLOAD = 1u << 20;
constexpr u32 RPCSVC_MAXPAYLOAD_UDP = 32 * 1024;
constexpr u32 RPCSVC_PAGE_SIZE = 4096;
// A whole 1 MiB message, its header page, the reply head and the tail.
constexpr unsigned RPCSVC_MAXPAGES = RPCSVC_MAXPAYLOAD / RPCSVC_PAGE_SIZE + 3;
static_assert(RPCSVC_MAXPAGES == 259);
// The smallest call header: xid, direction, RPC version, program,
// version, procedure.
constexpr u32 RPCSVC_MIN_CALL = 24;

// The handler status that sends no reply (kept in network order like the
// accept statuses handlers return).
constexpr u32 rpc_drop_reply = 60000;

// Outcomes of the authentication steps.
enum svc_auth_outcome : int {
	SVC_GARBAGE = 1, SVC_SYSERR = 2, SVC_VALID = 3, SVC_NEGATIVE = 4, SVC_OK = 5, SVC_DROP = 6, SVC_DENIED = 7,
	SVC_PENDING = 8, SVC_COMPLETE = 9,
};

struct svc_procedure_entry {
	u32 (*func)(svc_rqst* rqstp, void* argp, void* resp);
	int (*decode)(svc_rqst* rqstp, xdr_word* p, void* argp);
	int (*encode)(svc_rqst* rqstp, xdr_word* p, void* resp);
	void (*release)(svc_rqst* rqstp, xdr_word* p, void* resp);
	unsigned argsize;
	unsigned ressize;
	unsigned count;
	unsigned cachetype;
	unsigned xdrressize;
};
static_assert(sizeof(svc_procedure_entry) == 9 * sizeof(void*));

struct svc_version {
	u32 number;
	unsigned nproc;
	svc_procedure_entry* procs;
	unsigned xdrsize;
	u8 hidden : 1;
	// Replaces decode, handler and encode for every procedure: 0 drops.
	int (*dispatch)(svc_rqst* rqstp, u32* statp);
};

struct svc_stat;

struct svc_program {
	svc_program* next;
	u32 prog;
	unsigned lovers, hivers;
	unsigned nvers;
	svc_version** vers;
	const char* name;
	const char* class_name;
	svc_stat* stats;
	int (*authenticate)(svc_rqst* rqstp);
};

struct svc_stat {
	svc_program* program;
	unsigned netcnt, netudpcnt, nettcpcnt, nettcpconn;
	unsigned rpccnt, rpcbadfmt, rpcbadauth, rpcbadclnt;
};
static_assert(sizeof(svc_stat) == 9 * 4);

struct svc_pool {
	unsigned id;
	spinlock_t lock;   // soft interrupts off: socket callbacks enqueue
	list_head idle_threads __guarded_by(lock);
	list_head waiting __guarded_by(lock);
	unsigned nrthreads;
	list_head all_threads __guarded_by(lock);
};

struct svc_server {
	svc_program* program;
	svc_stat* stats;
	spinlock_t lock;   // soft interrupts off: the transport lists
	unsigned nrthreads;
	unsigned maxconn;
	u32 max_payload;
	u32 max_mesg;
	unsigned xdrsize;
	list_head permsocks __guarded_by(lock);
	list_head tempsocks __guarded_by(lock);
	int tmpcnt __guarded_by(lock);
	wheel_timer temptimer;
	u16 family;
	const char* name;
	unsigned nrpools;
	svc_pool* pools;
	unsigned rotor;
	void (*shutdown)(svc_server* serv);
	void* owner;
	int (*thread_fn)(void* data);
};

struct svc_cred {
	uid_t uid;
	gid_t gid;
	group_set* groups;
};

// A request's addresses (IPv4 only in this build).
struct svc_addr {
	sockaddr_in sin;
	int len;
};

struct svc_deferred_req;

struct cache_deferred_req {
	list_head hash;
	list_head recent;
	cache_head* item;
	void* owner;
	void (*revisit)(cache_deferred_req* dreq, int too_many);
};

struct cache_req {
	cache_deferred_req* (*defer)(cache_req* req);
};

struct svc_rqst {
	list_head idle_link;
	list_head all_link;
	svc_xprt* xprt;
	svc_addr addr;
	u32 daddr;   // the local address the call came to (network order)
	int prot;
	u8 secure : 1, splice_ok : 1, dropme : 1;
	xdr_buf arg;
	xdr_buf res;
	page* pages[RPCSVC_MAXPAGES + 1];
	// The socket vector of a receive or a reply (2 KiB: too large for a
	// server thread's stack, which interrupts share).
	iovec vec[RPCSVC_MAXPAGES + 2];
	unsigned respages;   // index of the first reply page
	unsigned resused;    // reply pages in use
	unsigned reserved;
	u32 xid;
	u32 prog, vers, proc;
	svc_procedure_entry* procinfo;
	const svc_auth_ops* authop;
	u32 flavor;
	void* auth_data;
	svc_cred cred;
	auth_domain* client;
	void* argp;
	void* resp;
	svc_deferred_req* deferred;
	cache_req chandle;
	void* xprt_ctxt;   // the datagram a request keeps (none here: copied)
	waitqueue_head wait;
	task_struct* task;
	svc_server* server;
	svc_pool* pool;
	// Chosen to stop (under the pool lock): the receive step ends with
	// -EINTR even when the stop signal came before the thread allowed it.
	bool stopping;
};

// Transports.
struct svc_xprt_methods {
	svc_xprt* (*create)(svc_server* serv, sockaddr* addr, int addrlen, int flags);
	svc_xprt* (*accept)(svc_xprt* xprt);
	int (*has_wspace)(svc_xprt* xprt);
	int (*recvfrom)(svc_rqst* rqstp);
	void (*prep_reply_hdr)(svc_rqst* rqstp);
	int (*sendto)(svc_rqst* rqstp);
	void (*release_rqst)(svc_rqst* rqstp);
	void (*detach)(svc_xprt* xprt);
	void (*free)(svc_xprt* xprt);
};

struct svc_xprt_class {
	const char* name;
	void* owner;
	const svc_xprt_methods* ops;
	list_head list;
	u32 max_payload;
};

// Bits of svc_xprt.flags.
constexpr unsigned XPT_BUSY = 0, XPT_CONN = 1, XPT_CLOSE = 2, XPT_DATA = 3, XPT_TEMP = 4, XPT_DEAD = 6,
	XPT_CHNGBUF = 7, XPT_DEFERRED = 8, XPT_OLD = 9, XPT_DETACHED = 10, XPT_LISTENER = 11, XPT_CACHE_AUTH = 12;

struct svc_xprt {
	svc_xprt_class* xcl;
	const svc_xprt_methods* ops;
	kref ref;
	list_head list __guarded_by(server->lock);   // on its server's permanent or temporary list
	list_head ready;   // on the waiting list of the pool it is queued on (that pool's lock)
	unsigned long flags;
	svc_pool* pool;
	svc_server* server;
	atomic_t reserved;
	mutex send_mutex;
	spinlock_t lock;   // the deferred list and the cached address-map entry
	cache_head* auth_cache;
	list_head deferred __guarded_by(lock);
	svc_addr local;
	svc_addr remote;
};

struct svc_deferred_req {
	int prot;
	svc_xprt* xprt;
	svc_addr addr;
	u32 daddr;
	cache_deferred_req handle;
	unsigned xprt_hlen;
	unsigned argslen;   // words
	xdr_word args[];
};

// Socket flags of svc_setup_socket.
constexpr int SVC_SOCK_DEFAULTS = 0, SVC_SOCK_ANONYMOUS = 1, SVC_SOCK_TEMPORARY = 2;

// Bits of rpc_debug used by the server.
constexpr unsigned RPCDBG_SVCXPRT = 0x0100, RPCDBG_SVCDSP = 0x0200, RPCDBG_CACHE = 0x0800;

// Pool modes of sunrpc.pool_mode.
enum svc_pool_mode : int { SVC_POOL_AUTO = -1, SVC_POOL_GLOBAL = 0, SVC_POOL_PERCPU = 1, SVC_POOL_PERNODE = 2 };

// The server core (svc.cpp).
[[nodiscard]] svc_server* svc_create(svc_program* prog, unsigned bufsize, u16 family,
	void (*shutdown)(svc_server* serv));
[[nodiscard]] svc_server* svc_create_pooled(svc_program* prog, unsigned bufsize, u16 family,
	void (*shutdown)(svc_server* serv), int (*thread_fn)(void* data), void* owner);
void svc_destroy(svc_server* serv);
// The request or an error pointer.
[[nodiscard]] svc_rqst* svc_prepare_thread(svc_server* serv, svc_pool* pool);
void svc_exit_thread(svc_rqst* rqstp);
[[nodiscard]] int svc_set_num_threads(svc_server* serv, svc_pool* pool, int nrservs);
int svc_process(svc_rqst* rqstp);
[[nodiscard]] int svc_register(const svc_server* serv, int proto, u16 port);
void svc_unregister(const svc_server* serv);
u32 svc_max_payload(const svc_rqst* rqstp);
svc_pool* svc_pool_for_cpu(svc_server* serv, int cpu);
// The pool map of pooled servers; the mode as sunrpc.pool_mode shows it.
unsigned svc_pool_map_get();
void svc_pool_map_put();
[[nodiscard]] int svc_pool_mode_set(const char* val);
int svc_pool_mode_get(char* buf, size_t size);
// A warning about the request's peer (rate-limited).
void svc_printk(svc_rqst* rqstp, const char* fmt, ...) __printf(2, 3);
// The statistics of a server program (/proc/net/rpc/<name>).
void svc_seq_show(seq_stream* seq, const svc_stat* stats);
// The reply head ends at p; false when p lies past the reply page.
[[nodiscard]] bool svc_ressize_check(svc_rqst* rqstp, xdr_word* p);
// The argument words end no later than the received data.
[[nodiscard]] bool svc_argsize_check(const svc_rqst* rqstp, const xdr_word* p);

// Words of the argument and reply heads.
inline u32 svc_getnl(xdr_segment* iov)
{
	auto* p = static_cast<xdr_word*>(iov->base);
	u32 v = ntohl(*p);
	iov->base = p + 1;
	iov->len -= 4;
	return v;
}
inline void svc_putnl(xdr_segment* iov, u32 v)
{
	auto* p = reinterpret_cast<xdr_word*>(static_cast<u8*>(iov->base) + iov->len);
	*p = htonl(v);
	iov->len += 4;
}
inline void svc_putu32(xdr_segment* iov, u32 net)
{
	auto* p = reinterpret_cast<xdr_word*>(static_cast<u8*>(iov->base) + iov->len);
	*p = net;
	iov->len += 4;
}

// The transport core (svc_xprt.cpp).
[[nodiscard]] int svc_reg_xprt_class(svc_xprt_class* xcl);
void svc_unreg_xprt_class(svc_xprt_class* xcl);
[[nodiscard]] int svc_create_xprt(svc_server* serv, const char* name, u16 port, int flags);
void svc_xprt_init(svc_xprt_class* xcl, svc_xprt* xprt, svc_server* serv);
void svc_xprt_get(svc_xprt* xprt);
void svc_xprt_put(svc_xprt* xprt);
void svc_xprt_enqueue(svc_xprt* xprt);
void svc_xprt_received(svc_xprt* xprt);
void svc_reserve(svc_rqst* rqstp, int space);
void svc_wake_up(svc_server* serv);
int svc_recv(svc_rqst* rqstp, long timeout);
int svc_send(svc_rqst* rqstp);
void svc_drop(svc_rqst* rqstp);
void svc_close_xprt(svc_xprt* xprt);
void svc_delete_xprt(svc_xprt* xprt);
void svc_close_all(list_head* xprt_list);
void svc_age_temp_xprts(unsigned long data);
[[nodiscard]] svc_xprt* svc_find_xprt(svc_server* serv, const char* name, int family, int port);
int svc_xprt_names(svc_server* serv, char* buf, int buflen);
int svc_print_xprts(char* buf, int maxlen);
const char* svc_print_addr(const svc_rqst* rqstp, char* buf, size_t len);
void svc_xprt_copy_addrs(svc_rqst* rqstp, svc_xprt* xprt);
// The connection limit applied after an accept (for the in-kernel suites).
void svc_check_conn_limits(svc_server* serv);
inline bool svc_xprt_flag(const svc_xprt* x, unsigned bit) { return test_bit(bit, &x->flags); }

// The socket classes (svcsock.cpp).
void svc_init_xprt_sock();
void svc_cleanup_xprt_sock();
// The length of the name line written, or an errno.
[[nodiscard]] int svc_addsock(svc_server* serv, int fd, char* name_return, size_t len);
[[nodiscard]] int svc_sock_names(char* buf, svc_server* serv, const char* toclose);
void svc_sock_update_bufs(svc_server* serv);

// Authentication (svcauth.cpp, svcauth_unix.cpp).
struct svc_auth_ops {
	const char* name;
	void* owner;
	u32 flavour;
	int (*accept)(svc_rqst* rqstp, u32* authp);
	int (*release)(svc_rqst* rqstp);
	void (*domain_release)(auth_domain* dom);
	int (*set_client)(svc_rqst* rqstp);
};

struct auth_domain {
	kref ref;
	list_head hash;
	char* name;
	const svc_auth_ops* flavour;
};

struct unix_domain {
	auth_domain h;
	int addr_changes;
};

int svc_authenticate(svc_rqst* rqstp, u32* authp);
int svc_authorise(svc_rqst* rqstp);
int svc_set_client(svc_rqst* rqstp);
[[nodiscard]] int svc_auth_register(u32 flavour, const svc_auth_ops* ops);
void svc_auth_unregister(u32 flavour);
[[nodiscard]] auth_domain* auth_domain_lookup(const char* name, auth_domain* new_dom);
[[nodiscard]] auth_domain* auth_domain_find(const char* name);
void auth_domain_put(auth_domain* dom);
[[nodiscard]] auth_domain* unix_domain_find(const char* name);
[[nodiscard]] int auth_unix_add_addr(u32 addr, auth_domain* dom);
[[nodiscard]] int auth_unix_forget_old(auth_domain* dom);
[[nodiscard]] auth_domain* auth_unix_lookup(u32 addr);
void svcauth_unix_purge();
void svcauth_unix_gid_purge();
void svcauth_unix_info_release(cache_head* entry);
int svcauth_unix_set_client(svc_rqst* rqstp);
// The groups of the request's uid from the group-list cache: 0 (a set
// referenced into *gpp), -ENOENT (none known: the call's own apply) or
// -EAGAIN (waiting for the agent: drop).
int unix_gid_groups(svc_rqst* rqstp, group_set** gpp);
// The hash of names and classes: the top bits of the 32-bit hash.
u32 svc_string_hash(const char* s, unsigned bits);
// Registers and unregisters the address-map and group-list caches.
[[nodiscard]] int svcauth_unix_caches_init();
void svcauth_unix_caches_exit();
extern const svc_auth_ops svcauth_null, svcauth_unix;
