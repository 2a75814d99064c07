// Netfilter (net/netfilter/core.cpp): hook lists at fixed points of each
// protocol family's packet path, with verdicts, queueing to a back end and
// reinjection, loggers, per-family operations and the socket-option
// ranges forwarded from the protocols' option calls.
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct skbuff;
struct net_device;
struct sock;
struct module;

constexpr int NPROTO_NF = 13;    // family slots
constexpr int NF_MAX_HOOKS = 8;
constexpr int NFPROTO_UNSPEC = 0, NFPROTO_IPV4 = 2, NFPROTO_ARP = 3, NFPROTO_BRIDGE = 7, NFPROTO_IPV6 = 10,
	NFPROTO_DECNET = 12;
constexpr int NF_INET_PRE_ROUTING = 0, NF_INET_LOCAL_IN = 1, NF_INET_FORWARD = 2, NF_INET_LOCAL_OUT = 3,
	NF_INET_POST_ROUTING = 4;

// Verdicts (low 16 bits); a queue verdict carries the queue number above.
constexpr unsigned NF_DROP = 0, NF_ACCEPT = 1, NF_STOLEN = 2, NF_QUEUE = 3, NF_REPEAT = 4, NF_STOP = 5;
constexpr unsigned NF_VERDICT_MASK = 0xffff, NF_VERDICT_BITS = 16;
constexpr int NF_IP_PRI_FIRST = -2147483647 - 1;

using nf_okfn = int (*)(skbuff* skb);
using nf_hookfn = unsigned (*)(unsigned hooknum, skbuff* skb, const net_device* in, const net_device* out,
	nf_okfn okfn);

struct nf_hook_entry {
	list_head list;
	nf_hookfn hook;
	module* owner;
	u8 pf;
	unsigned hooknum;
	int priority;
};

struct nf_queued_packet;

struct nf_family_ops {
	u16 family;
	u16 (*checksum)(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol);
	u16 (*checksum_partial)(skbuff* skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol);
	int (*route)(void** dst, void* fl);
	void (*saveroute)(const skbuff* skb, nf_queued_packet* entry);
	int (*reroute)(skbuff* skb, const nf_queued_packet* entry);
	int route_key_size;
};

struct nf_queued_packet {
	list_head list;
	skbuff* skb;
	nf_hook_entry* elem;
	u8 pf;
	unsigned hook;
	net_device* indev;
	net_device* outdev;
	nf_okfn okfn;
	// The family's saved route key follows.
};

struct nf_queue_backend {
	int (*outfn)(nf_queued_packet* entry, unsigned queuenum);
	const char* name;
};

struct nf_log_backend {
	module* me;
	void (*logfn)(u8 pf, unsigned hooknum, const skbuff* skb, const net_device* in, const net_device* out,
		const void* loginfo, const char* prefix);
	const char* name;
};

struct nf_sockopt_range {
	list_head list;
	u8 pf;
	int set_optmin, set_optmax;
	int (*set)(sock* sk, int optval, user_ptr<char> user, unsigned len);
	void* compat_set;
	int get_optmin, get_optmax;
	int (*get)(sock* sk, int optval, user_ptr<char> user, int* len);
	void* compat_get;
	module* owner;
};

[[nodiscard]] int nf_register_hook(nf_hook_entry* reg);
void nf_unregister_hook(nf_hook_entry* reg);
[[nodiscard]] int nf_register_hooks(nf_hook_entry* reg, unsigned n);
void nf_unregister_hooks(nf_hook_entry* reg, unsigned n);
int nf_hook_slow(int pf, unsigned hook, skbuff* skb, net_device* indev, net_device* outdev, nf_okfn okfn,
	int thresh);
// The hooks of each family and point, changed only under the registration
// mutex (net/netfilter/core.cpp).
extern list_head nf_hooks[NPROTO_NF][NF_MAX_HOOKS];
// Whether any hook sits at (pf, hook): callers skip nf_hook_slow otherwise.
// In line: each packet asks at two points on the way out and two on the
// way in.
inline bool nf_hooks_active(int pf, unsigned hook) { return !list_empty(&nf_hooks[pf][hook]); }
[[nodiscard]] int nf_register_afinfo(const nf_family_ops* afinfo);
void nf_unregister_afinfo(const nf_family_ops* afinfo);
[[nodiscard]] int nf_register_queue_handler(int pf, const nf_queue_backend* qh);
int nf_unregister_queue_handler(int pf, const nf_queue_backend* qh);
void nf_unregister_queue_handlers(const nf_queue_backend* qh);
void nf_reinject(nf_queued_packet* entry, unsigned verdict);
[[nodiscard]] int nf_log_register(int pf, const nf_log_backend* logger);
void nf_log_unregister(const nf_log_backend* logger);
void nf_log_unregister_pf(int pf);
void nf_log_packet(int pf, unsigned hooknum, const skbuff* skb, const net_device* in, const net_device* out,
	const void* loginfo, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
[[nodiscard]] int nf_register_sockopt(nf_sockopt_range* reg);
void nf_unregister_sockopt(nf_sockopt_range* reg);
// The options a registered range handles, on the socket-option path's
// user buffer; *len is the caller's buffer length, in and out.
int nf_setsockopt(sock* sk, int pf, int optval, user_ptr<char> opt, unsigned len);
int nf_getsockopt(sock* sk, int pf, int optval, user_ptr<char> opt, int* len);
int skb_make_writable(skbuff* skb, unsigned writable_len);
