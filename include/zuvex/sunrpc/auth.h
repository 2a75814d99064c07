// RPC client authentication (net/sunrpc/auth.cpp, auth_null.cpp,
// auth_unix.cpp, auth_generic.cpp): the flavour registry, per-client
// authenticators, credentials with their uid-hashed caches and the reclaim
// of unused ones, the dispatch the call steps use, and the AUTH_NULL,
// AUTH_UNIX and generic credential kinds.
#pragma once
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/xdr.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>

struct group_set;
struct rpc_auth;
struct rpc_cred;

constexpr u32 RPC_AUTH_NULL = 0, RPC_AUTH_UNIX = 1, RPC_AUTH_SHORT = 2;
constexpr unsigned RPC_AUTH_MAXFLAVOR = 8;
constexpr u32 RPC_CREDCACHE_NR = 16;
constexpr u32 RPC_CRED_MAGIC = 0x0F4AA4F0;
constexpr unsigned RPCAUTH_CRED_NEW = 0, RPCAUTH_CRED_UPTODATE = 1, RPCAUTH_CRED_HASHED = 2;
constexpr int RPCAUTH_LOOKUP_NEW = 0x1;
constexpr unsigned UNX_NGROUPS = 16;
constexpr u32 UNX_MAX_VERF = 400;
constexpr unsigned long RPC_AUTH_EXPIRY_MORATORIUM = 60000;

struct rpc_identity {
	uid_t uid;
	gid_t gid;
	group_set* groups;
	u8 machine : 1;
};

struct rpc_cred_methods {
	const char* name;
	int (*init)(rpc_auth* auth, rpc_cred* cred);
	void (*destroy)(rpc_cred* cred);
	int (*match)(const rpc_identity* id, rpc_cred* cred, int flags);
	void (*bind)(rpc_task* task, rpc_cred* cred);
	xdr_word* (*marshal)(rpc_task* task, xdr_word* p);
	int (*refresh)(rpc_task* task);
	xdr_word* (*validate)(rpc_task* task, xdr_word* p);
	int (*wrap)(rpc_task* task, kxdrproc_t encode, rpc_request_slot* slot, xdr_word* p, void* obj);
	int (*unwrap)(rpc_task* task, kxdrproc_t decode, rpc_request_slot* slot, xdr_word* p, void* obj);
};

struct rpc_auth_flavour {
	void* owner;
	u32 flavor;
	const char* name;
	rpc_auth* (*create)(rpc_client* clnt, u32 flavor);
	void (*destroy)(rpc_auth* auth);
	rpc_cred* (*lookup_cred)(rpc_auth* auth, const rpc_identity* id, int flags);
	rpc_cred* (*create_cred)(rpc_auth* auth, const rpc_identity* id, int flags);
};

struct rpc_cred_cache {
	list_head hashtable[RPC_CREDCACHE_NR] __guarded_by(lock);
	spinlock_t lock;
};

struct rpc_auth {
	unsigned cslack;
	unsigned rslack;
	unsigned verfsize;
	unsigned flags;
	const rpc_auth_flavour* flavour;
	u32 flavor_number;
	atomic_t refcount;
	rpc_cred_cache* cache;
};

struct rpc_cred {
	list_head hash_link;
	list_head lru;

	rpc_auth* auth;
	const rpc_cred_methods* methods;
	u32 magic;
	unsigned long expire;
	unsigned long flags;
	atomic_t refcount;
	uid_t uid;
};

inline u32 rpc_cred_hash(uid_t uid) { return (static_cast<u32>(uid) * 0x9E370001u) >> 28; }

[[nodiscard]] int rpcauth_register(const rpc_auth_flavour* flavour);
[[nodiscard]] int rpcauth_unregister(const rpc_auth_flavour* flavour);
// The authenticator or an error pointer.
[[nodiscard]] rpc_auth* rpcauth_create(u32 flavor, rpc_client* clnt);
void rpcauth_put(rpc_auth* auth);
[[nodiscard]] int rpcauth_init_credcache(rpc_auth* auth);
// Empty buckets for a cache not made by rpcauth_init_credcache.
void rpcauth_credcache_setup(rpc_cred_cache* cache);
void rpcauth_destroy_credcache(rpc_auth* auth);
[[nodiscard]] rpc_cred* rpcauth_lookup_credcache(rpc_auth* auth, const rpc_identity* id, int flags);
[[nodiscard]] rpc_cred* rpcauth_cred_lookup_current(rpc_auth* auth, int flags);
void rpcauth_init_cred(rpc_cred* cred, const rpc_identity* id, rpc_auth* auth, const rpc_cred_methods* ops);
void put_rpccred(rpc_cred* cred);
rpc_cred* get_rpccred(rpc_cred* cred);
[[nodiscard]] rpc_cred* rpc_lookup_cred();
[[nodiscard]] rpc_cred* rpc_lookup_machine_cred();

void rpcauth_cred_bind(rpc_task* task, rpc_cred* cred, int flags);
void rpcauth_generic_bind_cred(rpc_task* task, rpc_cred* cred);
void rpcauth_cred_unbind(rpc_task* task);
[[nodiscard]] bool rpcauth_cred_is_current(const rpc_task* task);
void rpcauth_cred_invalidate(rpc_task* task);
[[nodiscard]] int rpcauth_cred_refresh(rpc_task* task);
[[nodiscard]] xdr_word* rpcauth_cred_marshal(rpc_task* task, xdr_word* p);
[[nodiscard]] xdr_word* rpcauth_verf_check(rpc_task* task, xdr_word* p);
[[nodiscard]] int rpcauth_wrap_args(rpc_task* task, kxdrproc_t encode, rpc_request_slot* slot, xdr_word* p, void* obj);
[[nodiscard]] int rpcauth_unwrap_result(rpc_task* task, kxdrproc_t decode, rpc_request_slot* slot, xdr_word* p,
	void* obj);

// The credential shrinker: frees up to n unused credentials past their
// moratorium; returns the scaled count of unused credentials.
int rpcauth_cache_shrinker(int n);
[[nodiscard]] int rpcauth_init_module();
void rpcauth_remove_module();
unsigned rpcauth_unused_count();

extern const rpc_auth_flavour authnull_flavour, authunix_flavour, generic_flavour;
extern rpc_auth null_auth, unix_auth, generic_auth;
extern rpc_cred null_cred;
// The AUTH_UNIX credential: the group ids end with -1 when fewer than 16.
struct unx_cred {
	rpc_cred base;
	gid_t gid;
	gid_t gids[UNX_NGROUPS];
};
