// The IPsec transform framework: security policies (what traffic must be
// transformed and how), security associations (SAs: one transformation
// between two addresses, with its keys, lifetimes and replay state), the
// registries of transform types, encapsulation modes, family records and
// key managers, the per-socket policy option, the namespace tunables and
// the algorithm descriptor tables that key managers name algorithms by.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>
#include <zuvex/wait.h>
#include <zuvex/workqueue.h>
#include <zuvex/net/flow.h>
#include <zuvex/net/flow_cache.h>
#include <zuvex/net/route.h>
#include <zuvex/net/sock.h>

struct sock;
struct skbuff;
struct net_namespace;
struct scatterlist;
struct dst;
struct module;

// --- addresses, selectors, lifetimes, templates --------------------------------------------

// An IPv4 address in the first word, the rest zero (IPv6 uses all four).
union xfrm_address {
	u32 a4;
	u32 a6[4];
};
static_assert(sizeof(xfrm_address) == 16);

inline bool xfrm_addr_equal(const xfrm_address& a, const xfrm_address& b, u16 family)
{
	if (family == 10)
		return a.a6[0] == b.a6[0] && a.a6[1] == b.a6[1] && a.a6[2] == b.a6[2] && a.a6[3] == b.a6[3];
	return a.a4 == b.a4;
}
inline bool xfrm_addr_any(const xfrm_address& a, u16 family)
{
	if (family == 10)
		return !(a.a6[0] | a.a6[1] | a.a6[2] | a.a6[3]);
	return !a.a4;
}

struct xfrm_selector {
	xfrm_address daddr;
	xfrm_address saddr;
	u16 dport;        // network order
	u16 dport_mask;
	u16 sport;
	u16 sport_mask;
	u16 family;
	u8 prefixlen_d;
	u8 prefixlen_s;
	u8 proto;         // 0: any
	s32 ifindex;      // 0: any
	u32 user;
};
static_assert(sizeof(xfrm_selector) == 56);

// Limits: a time of 0 is none; bytes and packets compare as they stand
// (all ones: none).
struct xfrm_lifetime_cfg {
	u64 soft_byte_limit;
	u64 hard_byte_limit;
	u64 soft_packet_limit;
	u64 hard_packet_limit;
	u64 soft_add_expires_seconds;
	u64 hard_add_expires_seconds;
	u64 soft_use_expires_seconds;
	u64 hard_use_expires_seconds;
};
static_assert(sizeof(xfrm_lifetime_cfg) == 64);
constexpr u64 XFRM_INF = ~0ull;

struct xfrm_lifetime_cur {
	u64 bytes;
	u64 packets;
	u64 add_time;   // wall-clock seconds
	u64 use_time;
};

struct xfrm_id {
	xfrm_address daddr;
	u32 spi;        // network order
	u8 proto;
};
static_assert(sizeof(xfrm_id) == 24);

constexpr u8 XFRM_MODE_TRANSPORT = 0, XFRM_MODE_TUNNEL = 1, XFRM_MODE_ROUTEOPTIMIZATION = 2,
	XFRM_MODE_IN_TRIGGER = 3, XFRM_MODE_BEET = 4, XFRM_MODE_MAX = 5;

constexpr u8 IPPROTO_XFRM_ESP = 50, IPPROTO_XFRM_AH = 51, IPPROTO_XFRM_COMP = 108;
// The "any IPsec protocol" value of flushes and walks (0: any protocol).
constexpr u8 IPSEC_PROTO_ANY = 255;
inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
	return !userproto || proto == userproto || (userproto == IPSEC_PROTO_ANY &&
		(proto == IPPROTO_XFRM_AH || proto == IPPROTO_XFRM_ESP || proto == IPPROTO_XFRM_COMP));
}

// What SA a policy requires.
struct xfrm_tmpl {
	xfrm_id id;
	xfrm_address saddr;
	u16 encap_family;
	u32 reqid;      // 0: any
	u8 mode;
	u8 share;
	u8 optional;
	u8 allalgs;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
};
static_assert(sizeof(xfrm_tmpl) == 64);

// --- policies ---------------------------------------------------------------------------

constexpr int XFRM_POLICY_IN = 0, XFRM_POLICY_OUT = 1, XFRM_POLICY_FWD = 2, XFRM_POLICY_MAX = 3;
constexpr int XFRM_POLICY_DIRS = 2 * XFRM_POLICY_MAX;   // database and per-socket directions
constexpr u8 XFRM_POLICY_TYPE_MAIN = 0;
constexpr u8 XFRM_POLICY_ALLOW = 0, XFRM_POLICY_BLOCK = 1;
constexpr u8 XFRM_POLICY_LOCALOK = 1, XFRM_POLICY_ICMP = 2;
constexpr int XFRM_MAX_DEPTH = 6;
constexpr unsigned XFRM_KM_TIMEOUT = 30;   // seconds before a soft limit is checked again

inline int xfrm_policy_id2dir(u32 index) { return index & 7; }

// A place in the list of all policies (or SAs); walkers keep one of
// their own there, marked dead so that nobody takes it for an entry.
struct xfrm_walk_entry {
	list_head all;
	u8 dead;
};

// The policy tables' lock and the policy collector's (xfrm_policy.cpp),
// the state tables' lock and the state collector's (xfrm_state.cpp).
extern rwlock_t xfrm_policy_lock;
extern spinlock_t xfrm_policy_gc_lock;
extern spinlock_t xfrm_state_lock;
extern spinlock_t xfrm_state_gc_lock;

struct xfrm_policy {
	list_head bydst __guarded_by(xfrm_policy_lock);   // selector chain or inexact list
	list_head byidx __guarded_by(xfrm_policy_lock);   // index hash
	rwlock_t lock;
	atomic_t refcnt;
	wheel_timer timer;
	u32 priority;               // lower is preferred
	u32 index;                  // low three bits: the direction
	xfrm_selector selector;
	xfrm_lifetime_cfg lft;
	xfrm_lifetime_cur curlft;
	dst* bundles;
	xfrm_walk_entry walk;
	u8 type;
	u8 action;
	u8 flags;
	u8 xfrm_nr;
	u16 family;
	xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
	list_head gclist __guarded_by(xfrm_policy_gc_lock);   // on the garbage list once killed
};

struct xfrm_policy_walker {
	xfrm_walk_entry walk;
	u8 type;
	u32 seq;
};

struct xfrm_spdinfo {
	u32 incnt, outcnt, fwdcnt;
	u32 inscnt, outscnt, fwdscnt;
	u32 spdhcnt;   // index hash mask
	u32 spdhmcnt;  // the largest table
};

// Family hooks of the policy side (routes and bundles).
struct xfrm_policy_afinfo {
	u16 family;
	dst_family_ops* dst_ops;
	void (*garbage_collect)(net_namespace* net);
	dst* (*dst_lookup)(net_namespace* net, int tos, const xfrm_address* saddr, const xfrm_address* daddr);
	int (*get_saddr)(net_namespace* net, xfrm_address* saddr, const xfrm_address* daddr);
	dst* (*find_bundle)(const flowi* fl, xfrm_policy* policy);
	void (*decode_session)(skbuff* skb, flowi* fl, int reverse);
	int (*get_tos)(const flowi* fl);
	int (*init_path)(dst* path, dst* d, int nfheader_len);
	int (*fill_dst)(dst* xdst, struct net_device* dev);
};

[[nodiscard]] xfrm_policy* xfrm_policy_alloc(unsigned gfp);
void xfrm_policy_destroy(xfrm_policy* policy);
inline void xfrm_pol_hold(xfrm_policy* p) { atomic_inc(&p->refcnt); }
void xfrm_pol_put(xfrm_policy* p);
[[nodiscard]] int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl);
[[nodiscard]] int xfrm_policy_delete(xfrm_policy* policy, int dir);
[[nodiscard]] xfrm_policy* xfrm_policy_byid(net_namespace* net, u8 type, int dir, u32 id, int del, int* err);
[[nodiscard]] xfrm_policy* xfrm_policy_bysel_ctx(net_namespace* net, u8 type, int dir, const xfrm_selector* sel,
	void* ctx, int del, int* err);
int xfrm_policy_flush(net_namespace* net, u8 type, void* audit_info);
void xfrm_policy_walk_init(xfrm_policy_walker* walk, u8 type);
[[nodiscard]] int xfrm_policy_walk(net_namespace* net, xfrm_policy_walker* walk,
	int (*func)(xfrm_policy*, int, int, void*), void* data);
void xfrm_policy_walk_done(xfrm_policy_walker* walk);
void xfrm_spd_getinfo(net_namespace* net, xfrm_spdinfo* si);
[[nodiscard]] int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol);
[[nodiscard]] int xfrm_sk_copy_policies(sock* sk, const sock* osk);
void xfrm_sk_free_policy(sock* sk);
[[nodiscard]] int xfrm_policy_register_afinfo(xfrm_policy_afinfo* afinfo);
[[nodiscard]] int xfrm_policy_unregister_afinfo(xfrm_policy_afinfo* afinfo);
// The policy for a flow in a direction (database, then inexact list),
// with a reference; none, or an error pointer.
[[nodiscard]] xfrm_policy* xfrm_policy_lookup(net_namespace* net, const flowi* fl, u16 family, u8 dir);
[[nodiscard]] xfrm_policy* xfrm_sk_policy_lookup(sock* sk, int dir, const flowi* fl);
// Ports of a flow as selectors see them (ICMP: type and code).
u16 xfrm_flowi_sport(const flowi* fl);
u16 xfrm_flowi_dport(const flowi* fl);
[[nodiscard]] bool xfrm_selector_match(const xfrm_selector* sel, const flowi* fl, u16 family);
// Buckets of a direction's selector table (for the tunables' readers and tests).
unsigned xfrm_policy_bucket_count(net_namespace* net, int dir);
unsigned xfrm_policy_count(net_namespace* net, int dir);
// Waits until the table growth and the freeing of killed policies are done.
void xfrm_policy_flush_work();


// --- SAs -----------------------------------------------------------------------------

constexpr u8 XFRM_STATE_VOID = 0, XFRM_STATE_ACQ = 1, XFRM_STATE_VALID = 2, XFRM_STATE_ERROR = 3,
	XFRM_STATE_EXPIRED = 4, XFRM_STATE_DEAD = 5;
constexpr u8 XFRM_STATE_NOECN = 1, XFRM_STATE_DECAP_DSCP = 2, XFRM_STATE_NOPMTUDISC = 4,
	XFRM_STATE_WILDRECV = 8, XFRM_STATE_ICMP = 16;
constexpr u8 XFRM_TIME_DEFER = 1;

struct xfrm_replay_state {
	u32 oseq;
	u32 seq;
	u32 bitmap;
};

struct xfrm_stats {
	u32 replay_window;
	u32 replay;
	u32 integrity_failed;
};

struct xfrm_encap_tmpl {
	u16 encap_type;
	u16 encap_sport;   // network order
	u16 encap_dport;
	xfrm_address encap_oa;
};

struct xfrm_type;
struct xfrm_mode;

struct xfrm_state_km {
	xfrm_walk_entry all;   // in the namespace's list of all SAs
	u8 state;
	u8 dying;              // a soft limit was reached
	u32 seq;               // the acquire sequence a key manager answers with
};

struct xfrm_state {
	list_head bydst __guarded_by(xfrm_state_lock);
	list_head bysrc __guarded_by(xfrm_state_lock);
	list_head byspi __guarded_by(xfrm_state_lock);
	atomic_t refcnt;
	spinlock_t lock;
	xfrm_id id;
	xfrm_selector sel;
	u32 genid;
	xfrm_state_km km;
	struct {
		u32 reqid;
		u8 mode;
		u8 replay_window;
		u8 aalgo, ealgo, calgo;
		u8 flags;
		u16 family;
		xfrm_address saddr;
		int header_len;
		int trailer_len;
	} props;
	xfrm_lifetime_cfg lft;
	xfrm_lifetime_cur curlft;
	void* aalg;
	void* ealg;
	void* calg;
	void* aead;
	xfrm_encap_tmpl* encap;
	xfrm_address* coaddr;
	xfrm_state* tunnel;
	atomic_t tunnel_users;
	xfrm_replay_state replay;
	xfrm_replay_state preplay;
	u32 xflags;
	u32 replay_maxage;     // ticks
	u32 replay_maxdiff;
	wheel_timer rtimer;
	xfrm_stats stats;
	wheel_timer timer;
	const xfrm_type* type;
	xfrm_mode* inner_mode;
	xfrm_mode* inner_mode_iaf;
	xfrm_mode* outer_mode;
	void* data;            // the type's own
	list_head gclist __guarded_by(xfrm_state_gc_lock);
};

constexpr u8 XFRM_TYPE_NON_FRAGMENT = 1, XFRM_TYPE_REPLAY_PROT = 2, XFRM_TYPE_LOCAL_COADDR = 4,
	XFRM_TYPE_REMOTE_COADDR = 8;

struct xfrm_type {
	const char* description;
	module* owner;
	u8 proto;
	u8 flags;
	int (*init_state)(xfrm_state* x);
	void (*destructor)(xfrm_state* x);
	int (*input)(xfrm_state* x, skbuff* skb);
	int (*output)(xfrm_state* x, skbuff* skb);
	int (*reject)(xfrm_state* x, skbuff* skb, const flowi* fl);
	int (*hdr_offset)(xfrm_state* x, skbuff* skb, u8** prevhdr);
	u32 (*get_mtu)(xfrm_state* x, int size);
};

struct xfrm_state_afinfo;
constexpr u32 XFRM_MODE_FLAG_TUNNEL = 1;

struct xfrm_mode {
	int (*input2)(xfrm_state* x, skbuff* skb);
	int (*input)(xfrm_state* x, skbuff* skb);
	int (*output2)(xfrm_state* x, skbuff* skb);
	int (*output)(xfrm_state* x, skbuff* skb);
	xfrm_state_afinfo* afinfo;
	module* owner;
	unsigned encap;
	u32 flags;
};

struct xfrm_state_afinfo {
	u16 family;
	u8 proto;
	u16 eth_proto;        // network order
	module* owner;
	const xfrm_type* type_map[256];
	xfrm_mode* mode_map[XFRM_MODE_MAX];
	int (*init_flags)(xfrm_state* x);
	void (*init_tempsel)(xfrm_state* x, const flowi* fl, const xfrm_tmpl* tmpl, const xfrm_address* daddr,
		const xfrm_address* saddr);
	int (*tmpl_sort)(xfrm_tmpl** dst, xfrm_tmpl** src, int n);
	int (*state_sort)(xfrm_state** dst, xfrm_state** src, int n);
	int (*output)(skbuff* skb);
	int (*extract_input)(xfrm_state* x, skbuff* skb);
	int (*extract_output)(xfrm_state* x, skbuff* skb);
	int (*transport_finish)(skbuff* skb, int async);
};

// Key-manager events.
constexpr u32 XFRM_MSG_EXPIRE = 24, XFRM_MSG_POLEXPIRE = 27, XFRM_MSG_NEWAE = 30;
constexpr u32 XFRM_AE_RTHR = 1, XFRM_AE_RVAL = 2, XFRM_AE_LVAL = 4, XFRM_AE_ETHR = 8, XFRM_AE_CR = 16,
	XFRM_AE_CE = 32, XFRM_AE_CU = 64;

struct km_event {
	union {
		u32 hard;
		u32 proto;
		u32 byid;
		u32 aevent;
		u32 type;
	} data;
	u32 seq;
	u32 pid;
	u32 event;
	net_namespace* net;
};

struct xfrm_mgr {
	list_head list;
	const char* id;
	int (*notify)(xfrm_state* x, const km_event* c);
	int (*acquire)(xfrm_state* x, xfrm_tmpl* t, xfrm_policy* xp, int dir);
	xfrm_policy* (*compile_policy)(sock* sk, int opt, u8* data, int len, int* dir);
	int (*new_mapping)(xfrm_state* x, xfrm_address* ipaddr, u16 sport);
	int (*notify_policy)(xfrm_policy* x, int dir, const km_event* c);
	int (*report)(net_namespace* net, u8 proto, xfrm_selector* sel, xfrm_address* addr);
	int (*migrate)(void* sel, u8 dir, u8 type, void* m, int num_bundles, void* k);
};

struct xfrm_state_walker {
	xfrm_walk_entry walk;
	u8 proto;
	u32 seq;
};

struct xfrm_sadinfo {
	u32 sadhcnt;   // buckets
	u32 sadhmcnt;  // the largest table
	u32 sadcnt;
};

[[nodiscard]] xfrm_state* xfrm_state_alloc(net_namespace* net);
void __xfrm_state_destroy(xfrm_state* x);
inline void xfrm_state_hold(xfrm_state* x) { atomic_inc(&x->refcnt); }
inline void xfrm_state_put(xfrm_state* x)
{
	if (atomic_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x);
}
[[nodiscard]] int xfrm_state_delete(xfrm_state* x);
void xfrm_state_delete_tunnel(xfrm_state* x);
int xfrm_state_flush(net_namespace* net, u8 proto, void* audit_info);
[[nodiscard]] int xfrm_state_check_expire(xfrm_state* x);
[[nodiscard]] int xfrm_init_state(xfrm_state* x);
void xfrm_state_insert(xfrm_state* x);
[[nodiscard]] int xfrm_state_add(xfrm_state* x);
[[nodiscard]] int xfrm_state_update(xfrm_state* x);
[[nodiscard]] xfrm_state* xfrm_state_lookup(net_namespace* net, const xfrm_address* daddr, u32 spi, u8 proto,
	u16 family);
[[nodiscard]] xfrm_state* xfrm_state_lookup_byaddr(net_namespace* net, const xfrm_address* daddr,
	const xfrm_address* saddr, u8 proto, u16 family);
[[nodiscard]] xfrm_state* xfrm_stateonly_find(net_namespace* net, const xfrm_address* daddr,
	const xfrm_address* saddr, u16 family, u8 mode, u8 proto, u32 reqid);
[[nodiscard]] xfrm_state* xfrm_find_acq(net_namespace* net, u8 mode, u32 reqid, u8 proto,
	const xfrm_address* daddr, const xfrm_address* saddr, int create, u16 family);
[[nodiscard]] xfrm_state* xfrm_find_acq_byseq(net_namespace* net, u32 seq);
[[nodiscard]] xfrm_state* xfrm_state_find(const xfrm_address* daddr, const xfrm_address* saddr, const flowi* fl,
	xfrm_tmpl* tmpl, xfrm_policy* pol, int* err, u16 family);
[[nodiscard]] int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high);
u32 xfrm_get_acqseq();
[[nodiscard]] int xfrm_replay_check(xfrm_state* x, skbuff* skb, u32 net_seq);
void xfrm_replay_advance(xfrm_state* x, u32 net_seq);
void xfrm_replay_notify(xfrm_state* x, int event);
u32 xfrm_state_mtu(xfrm_state* x, int mtu);
void xfrm_state_walk_init(xfrm_state_walker* walk, u8 proto);
[[nodiscard]] int xfrm_state_walk(net_namespace* net, xfrm_state_walker* walk, int (*func)(xfrm_state*, int, void*),
	void* data);
void xfrm_state_walk_done(xfrm_state_walker* walk);
void xfrm_sad_getinfo(net_namespace* net, xfrm_sadinfo* si);
unsigned xfrm_state_bucket_count(net_namespace* net);
// Waits until the table growth and the freeing of deleted SAs are done.
void xfrm_state_flush_work();

[[nodiscard]] int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo);
[[nodiscard]] int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo);
[[nodiscard]] int xfrm_register_type(const xfrm_type* type, u16 family);
[[nodiscard]] int xfrm_unregister_type(const xfrm_type* type, u16 family);
[[nodiscard]] int xfrm_register_mode(xfrm_mode* mode, u16 family);
[[nodiscard]] int xfrm_unregister_mode(xfrm_mode* mode, u16 family);

int xfrm_register_km(xfrm_mgr* km);
int xfrm_unregister_km(xfrm_mgr* km);
void km_state_notify(xfrm_state* x, const km_event* c);
void km_state_expired(xfrm_state* x, int hard, u32 pid);
void km_policy_notify(xfrm_policy* xp, int dir, const km_event* c);
void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 pid);
[[nodiscard]] int km_query(xfrm_state* x, xfrm_tmpl* t, xfrm_policy* pol);
[[nodiscard]] int km_new_mapping(xfrm_state* x, xfrm_address* ipaddr, u16 sport);
[[nodiscard]] int km_report(net_namespace* net, u8 proto, xfrm_selector* sel, xfrm_address* addr);
// Woken on every SA change; output lookups sleep on it for acquisitions.
waitqueue_head* xfrm_km_waitq(net_namespace* net);

// The per-socket policy option (IP_XFRM_POLICY, IP_IPSEC_POLICY): the
// blob is compiled by the key managers and attached to the socket.
[[nodiscard]] int xfrm_user_policy(sock* sk, int optname, user_ptr<const u8> user_optval, int optlen);

// The namespace tunables under /proc/sys/net/core.
struct xfrm_tunables {
	u32 aevent_etime;
	u32 aevent_rseqth;
	int larval_drop;
	u32 acq_expires;
};
xfrm_tunables* xfrm_ns_tunables(net_namespace* net);

// --- algorithm descriptors ---------------------------------------------------------------

struct sadb_alg {
	u8 sadb_alg_id;
	u8 sadb_alg_ivlen;
	u16 sadb_alg_minbits;
	u16 sadb_alg_maxbits;
	u16 sadb_alg_reserved;
};
static_assert(sizeof(sadb_alg) == 8);

struct xfrm_algo_desc {
	const char* name;
	const char* compat;
	u8 available : 1;
	union {
		struct {
			u16 icv_truncbits;
		} aead;
		struct {
			u16 icv_truncbits;
			u16 icv_fullbits;
		} auth;
		struct {
			u16 blockbits;
			u16 defkeybits;
		} encr;
		struct {
			u16 threshold;
		} comp;
	} uinfo;
	sadb_alg desc;
};
static_assert(sizeof(xfrm_algo_desc) == 24);

[[nodiscard]] xfrm_algo_desc* xfrm_aalg_get_byidx(unsigned idx);
[[nodiscard]] xfrm_algo_desc* xfrm_ealg_get_byidx(unsigned idx);
int xfrm_count_auth_supported();
int xfrm_count_enc_supported();
[[nodiscard]] xfrm_algo_desc* xfrm_aalg_get_byid(int alg_id);
[[nodiscard]] xfrm_algo_desc* xfrm_ealg_get_byid(int alg_id);
[[nodiscard]] xfrm_algo_desc* xfrm_calg_get_byid(int alg_id);
[[nodiscard]] xfrm_algo_desc* xfrm_aalg_get_byname(const char* name, int probe);
[[nodiscard]] xfrm_algo_desc* xfrm_ealg_get_byname(const char* name, int probe);
[[nodiscard]] xfrm_algo_desc* xfrm_calg_get_byname(const char* name, int probe);
[[nodiscard]] xfrm_algo_desc* xfrm_aead_get_byname(const char* name, int icv_len, int probe);
void xfrm_probe_algs();
// Feeds `len` bytes of the buffer from `offset` on to `icv_update`, one
// scatter-list piece at a time (linear part, page fragments, chained
// buffers).
[[nodiscard]] int skb_icv_walk(const skbuff* skb, void* desc, int offset, int len,
	int (*icv_update)(void* desc, scatterlist* sg, unsigned len));


// --- the packet path ------------------------------------------------------------------

// The SAs a received packet went through, in order; copies of a buffer
// share it by reference, and every recorded SA is held.
struct sec_path {
	atomic_t refcnt;
	int len;
	xfrm_state* xvec[XFRM_MAX_DEPTH];
};

[[nodiscard]] sec_path* secpath_dup(sec_path* src);
void __secpath_destroy(sec_path* sp);
inline sec_path* secpath_get(sec_path* sp)
{
	if (sp)
		atomic_inc(&sp->refcnt);
	return sp;
}
inline void secpath_put(sec_path* sp)
{
	if (sp && atomic_dec_and_test(&sp->refcnt))
		__secpath_destroy(sp);
}
inline void secpath_reset(skbuff* skb)
{
	secpath_put(skb->sec_path);
	skb->sec_path = nullptr;
}
// Live security paths (tests compare it before and after a run).
[[nodiscard]] unsigned secpath_live_count();

// Control-block views of the framework, behind the 16 bytes of the IP
// control area that stay valid across the transforms.
constexpr unsigned XFRM_CB_OFFSET = 16;
struct xfrm_spi_skb_cb {
	unsigned daddroff;
	unsigned family;
};
struct xfrm_skb_cb {
	union {
		u64 output;
		u32 input;   // network order
	} seq;
};
struct xfrm_mode_skb_cb {
	u16 id;
	u16 frag_off;    // network order
	u8 ihl;
	u8 tos;
	u8 ttl;
	u8 protocol;
	u8 optlen;
	u8 flow_lbl[3];
};
static_assert(XFRM_CB_OFFSET + sizeof(xfrm_skb_cb) <= sizeof(skbuff::cb));
static_assert(XFRM_CB_OFFSET + sizeof(xfrm_mode_skb_cb) <= sizeof(skbuff::cb));
inline xfrm_spi_skb_cb* XFRM_SPI_SKB_CB(skbuff* skb) { return reinterpret_cast<xfrm_spi_skb_cb*>(skb->cb + XFRM_CB_OFFSET); }
inline xfrm_skb_cb* XFRM_SKB_CB(skbuff* skb) { return reinterpret_cast<xfrm_skb_cb*>(skb->cb + XFRM_CB_OFFSET); }
inline xfrm_mode_skb_cb* XFRM_MODE_SKB_CB(skbuff* skb) { return reinterpret_cast<xfrm_mode_skb_cb*>(skb->cb + XFRM_CB_OFFSET); }

// 0, 1 (not an IPsec header) or -EINVAL (too short).
[[nodiscard]] int xfrm_parse_spi(skbuff* skb, u8 nexthdr, u32* spi, u32* seq);
// Consumes the buffer; a negative encapsulation type resumes after an
// asynchronous transform.
int xfrm_input(skbuff* skb, int nexthdr, u32 spi, int encap_type);
int xfrm_input_resume(skbuff* skb, int nexthdr);
[[nodiscard]] int xfrm_prepare_input(xfrm_state* x, skbuff* skb);
[[nodiscard]] int xfrm_output(skbuff* skb);
[[nodiscard]] int xfrm_output_resume(skbuff* skb, int err);
[[nodiscard]] int xfrm_inner_extract_output(xfrm_state* x, skbuff* skb);

// --- bundles ------------------------------------------------------------------------

// One element of a bundle: a route whose SA transforms the packet before
// it goes on through `child`.
struct xfrm_dst {
	union {
		dst d;
		rtable rt;
	} u;
	dst* route;          // the route this element was built on, referenced
	u32 genid;
	u32 route_mtu_cached;
	u32 child_mtu_cached;
	u32 route_cookie;
	u32 path_cookie;
};
static_assert(__builtin_offsetof(xfrm_dst, u) == 0);
inline xfrm_dst* xfrm_dst_of(dst* d) { return reinterpret_cast<xfrm_dst*>(d); }

constexpr int XFRM_LOOKUP_WAIT = 1, XFRM_LOOKUP_ICMP = 2;
// The reverse bit of a policy-check direction.
constexpr int XFRM_POLICY_MASK = 3;

[[nodiscard]] int __xfrm_decode_session(skbuff* skb, flowi* fl, u16 family, int reverse);
[[nodiscard]] int __xfrm_lookup(net_namespace* net, dst** dstp, flowi* fl, sock* sk, int flags);
[[nodiscard]] int xfrm_lookup(net_namespace* net, dst** dstp, flowi* fl, sock* sk, int flags);
[[nodiscard]] int __xfrm_policy_check(sock* sk, int dir, skbuff* skb, u16 family);
[[nodiscard]] int __xfrm_route_forward(skbuff* skb, u16 family);
[[nodiscard]] int xfrm_bundle_ok(xfrm_policy* pol, xfrm_dst* first, const flowi* fl, u16 family, int strict);
void xfrm_dst_ifdown(dst* d, net_device* dev);
void __xfrm_garbage_collect(net_namespace* net);
// Frees every bundle of a policy (killed or shadowed policies).
void xfrm_policy_free_bundles(xfrm_policy* pol);
// Bundle elements alive (tests).
[[nodiscard]] unsigned xfrm_bundle_elements(u16 family);

// The IPv4 input check: passes without policies for the direction and
// without a security path, on routes exempt from policy, or when the
// policy accepts the packet.
inline int xfrm4_policy_check(sock* sk, int dir, skbuff* skb)
{
	if (sk && sk->sk_policy[XFRM_POLICY_IN])
		return __xfrm_policy_check(sk, dir, skb, 2);
	return (!xfrm_policy_count(&init_net, dir & XFRM_POLICY_MASK) && !skb->sec_path) ||
		(skb->dst && (skb->dst->dst_flags & DST_NOPOLICY)) || __xfrm_policy_check(sk, dir, skb, 2);
}
inline int xfrm4_policy_check_reverse(sock* sk, int dir, skbuff* skb)
{
	return xfrm4_policy_check(sk, dir | (XFRM_POLICY_MASK + 1), skb);
}
inline int xfrm4_route_forward(skbuff* skb)
{
	return !xfrm_policy_count(&init_net, XFRM_POLICY_OUT) || (skb->dst && (skb->dst->dst_flags & DST_NOXFRM)) ||
		__xfrm_route_forward(skb, 2);
}

// --- IPv4 -------------------------------------------------------------------------

// Start-up (from the route start-up): both family records.
void xfrm4_init();
void xfrm4_policy_init();
void xfrm4_state_init();
void xfrm4_policy_fini();
// Pieces of the SA family record the modes use.
void xfrm4_extract_header(skbuff* skb);
[[nodiscard]] int xfrm4_extract_input(xfrm_state* x, skbuff* skb);
[[nodiscard]] int xfrm4_extract_output(xfrm_state* x, skbuff* skb);
int xfrm4_transport_finish(skbuff* skb, int async);
int xfrm4_rcv(skbuff* skb);
int xfrm4_rcv_encap(skbuff* skb, int nexthdr, u32 spi, int encap_type);
// UDP's hook for sockets with an encapsulation type: 1 delivers normally,
// 0 when consumed.
int xfrm4_udp_encap_rcv(sock* sk, skbuff* skb);
int xfrm4_output(skbuff* skb);
[[nodiscard]] int xfrm4_prepare_output(xfrm_state* x, skbuff* skb);
extern xfrm_mode xfrm4_transport_mode, xfrm4_tunnel_mode, xfrm4_beet_mode;

// BEET's pseudo-header, carried as protocol 94 when the inner header had
// options.
struct ip_beet_phdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 padlen;
	u8 reserved;
};
static_assert(sizeof(ip_beet_phdr) == 4);
constexpr u8 IPPROTO_BEETPH = 94;
