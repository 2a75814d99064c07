// Neighbour tables: per protocol, the link-layer address of each next hop
// with its reachability state machine, the queue of packets waiting for
// resolution, proxy entries with the delayed proxy-reply queue, per-device
// parameter sets and the garbage collector (net/core/neighbour.cpp); the
// routing-netlink messages, /proc/net/stat and sysctl views
// (net/core/neighbour_netlink.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/err.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/rcupdate.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>

struct hh_cache;
struct neigh_table;
struct net_namespace;
struct sysctl_table_header;
struct seq_stream;

// States (bits).
constexpr u8 NUD_NONE = 0x00, NUD_INCOMPLETE = 0x01, NUD_REACHABLE = 0x02, NUD_STALE = 0x04, NUD_DELAY = 0x08,
	NUD_PROBE = 0x10, NUD_FAILED = 0x20, NUD_NOARP = 0x40, NUD_PERMANENT = 0x80;
constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE;
static_assert(NUD_IN_TIMER == 0x1b && NUD_VALID == 0xde && NUD_CONNECTED == 0xc2);

// Flags reported to user space.
constexpr u8 NTF_PROXY = 0x08, NTF_ROUTER = 0x80;

// neigh_update flags.
constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 0x1, NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x2,
	NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x4, NEIGH_UPDATE_F_ISROUTER = 0x40000000,
	NEIGH_UPDATE_F_ADMIN = 0x80000000;

struct neighbour;

struct neigh_output_ops {
	int family;
	void (*solicit)(neighbour* n, skbuff* skb);
	void (*report_unreachable)(neighbour* n, skbuff* skb);
	int (*slow_output)(skbuff* skb);
	int (*fast_output)(skbuff* skb);
	int (*header_output)(skbuff* skb);
	int (*xmit)(skbuff* skb);
};

// Tunables of one parameter set, in the order the sysctl template uses.
struct neigh_parms {
	net_device* device;
	neigh_parms* next;
	int (*neigh_setup)(neighbour* n);
	void (*neigh_cleanup)(neighbour* n);
	neigh_table* table;
	void* sysctl_dir;          // its sysctl directory, when registered
	int dead;
	atomic_t refcount;
	rcu_head free_link;
	int base_reachable_time;
	int retrans_time;
	int gc_stale_time;
	int reachable_time;
	int delay_first_probe_time;
	int unres_qlen;
	int ucast_solicit;
	int app_solicit;
	int mcast_solicit;
	int anycast_delay;
	int proxy_delay;
	int proxy_qlen;
	int locktime;
};

struct neighbour {
	neighbour* chain;
	neigh_table* table;
	neigh_parms* parms_ref;
	net_device* device;
	unsigned long last_used;
	unsigned long last_confirmed;
	unsigned long last_updated;
	u8 ntf_flags;
	u8 state;
	u8 addr_type;
	u8 unlinked;
	atomic_t probe_count;
	spinlock_t lock;
	u8 lladdr[MAX_ADDR_LEN];
	hh_cache* header_cache;
	atomic_t refs;
	int (*out)(skbuff* skb);
	skb_list pending;
	wheel_timer state_timer;
	const neigh_output_ops* ops_ref;
	u8 key[];
};

struct pneigh_entry {
	pneigh_entry* next;
	net_device* device;
	u8 flags;
	u8 key[];
};

struct neigh_statistics {
	unsigned long allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
		periodic_gc_runs, forced_gc_runs, unresolved_discards;
};

constexpr unsigned PNEIGH_HASHMASK = 0xf;

struct neigh_table {
	neigh_table* next;
	int family;
	int entry_size;
	int key_len;
	u32 (*hash)(const void* key, const net_device* dev, u32 seed);
	int (*constructor)(neighbour* n);
	int (*pconstructor)(pneigh_entry* n);
	void (*pdestructor)(pneigh_entry* n);
	void (*proxy_redo)(skbuff* skb);
	const char* id;
	neigh_parms parms;
	// These four follow the parameters without a gap (the sysctl
	// template of the default set points past them).
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush;
	wheel_timer gc_timer;
	wheel_timer proxy_timer;
	skb_list proxy_queue;
	atomic_t entries;
	rwlock_t lock;
	unsigned long last_rand;
	kmem_cache* slab;
	neigh_statistics stats;
	neighbour** buckets;
	u32 hash_mask;
	u32 hash_rnd;
	u32 hash_chain_gc;
	pneigh_entry** phash_buckets;
};

// Table life.
void neigh_table_init(neigh_table* tbl);
void neigh_table_init_no_netlink(neigh_table* tbl);
int neigh_table_clear(neigh_table* tbl);

// Entries.
[[nodiscard]] neighbour* neigh_lookup(neigh_table* tbl, const void* key, net_device* dev);
[[nodiscard]] neighbour* neigh_lookup_nodev(neigh_table* tbl, const void* key);
// A referenced entry or an error pointer.
[[nodiscard]] neighbour* neigh_create(neigh_table* tbl, const void* key, net_device* dev);
void neigh_destroy(neighbour* n);
inline void neigh_release(neighbour* n)
{
	if (atomic_dec_and_test(&n->refs))
		neigh_destroy(n);
}
inline neighbour* neigh_clone(neighbour* n)
{
	if (n)
		atomic_inc(&n->refs);
	return n;
}
[[nodiscard]] int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags);
neighbour* neigh_event_ns(neigh_table* tbl, const u8* lladdr, const void* key, net_device* dev);
int __neigh_event_send(neighbour* n, skbuff* skb);
// 0 when the entry can be used now, 1 when the buffer was queued or
// dropped.
inline int neigh_event_send(neighbour* n, skbuff* skb)
{
	n->last_used = jiffies;
	if (!(n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(n, skb);
	return 0;
}
void neigh_changeaddr(neigh_table* tbl, net_device* dev);
int neigh_ifdown(neigh_table* tbl, net_device* dev);
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie);
// Unlinks and releases every entry cb answers non-zero for (table
// write-locked by the caller).
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*));

// Output functions for the protocols' operation tables.
int neigh_resolve_output(skbuff* skb);
int neigh_connected_output(skbuff* skb);
int neigh_compat_output(skbuff* skb);
int neigh_discard_output(skbuff* skb);
// Sends through a cached header (its output function).
int neigh_hh_output(hh_cache* hh, skbuff* skb);
// Sends a buffer whose network header is built through its route's
// cached header or neighbour (the last step of IP output).
int dst_neigh_output(skbuff* skb);
// Whether the buffer came back from the delayed proxy queue.
[[nodiscard]] bool neigh_skb_locally_enqueued(const skbuff* skb);

// Parameter sets.
[[nodiscard]] neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl);
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms);
void neigh_parms_put(neigh_parms* p);
[[nodiscard]] unsigned long neigh_rand_reach_time(unsigned long base);
neigh_parms* neigh_parms_lookup(neigh_table* tbl, int ifindex);

// Proxy entries.
pneigh_entry* pneigh_lookup(neigh_table* tbl, net_namespace* net, const void* key, net_device* dev, int creat);
pneigh_entry* __pneigh_lookup(neigh_table* tbl, net_namespace* net, const void* key, net_device* dev);
[[nodiscard]] int pneigh_remove_entry(neigh_table* tbl, net_namespace* net, const void* key, net_device* dev);
void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, skbuff* skb);

// The list of tables (under the table-list lock).
neigh_table* neigh_table_first();
neigh_table* neigh_table_by_family(int family);

// The state timer's handler and the periodic collector (tests drive them).
void neigh_timer_handler(unsigned long data);
void neigh_periodic_gc(unsigned long data);
// The proxy queue's handler.
void neigh_proxy_process(unsigned long data);

// Routing netlink, notifications and views (net/core/neighbour_netlink.cpp).
void neigh_notify_msg(neighbour* n, int type, int flags);
void neigh_netlink_init();
[[nodiscard]] int neigh_stat_proc_create(neigh_table* tbl);
void neigh_stat_proc_remove(neigh_table* tbl);
// Iteration for protocol /proc files.
constexpr unsigned NEIGH_SEQ_NEIGH_ONLY = 0x1, NEIGH_SEQ_IS_PNEIGH = 0x2, NEIGH_SEQ_SKIP_NOARP = 0x4;
struct neigh_seq_state {
	neigh_table* tbl;
	unsigned bucket;
	unsigned flags;
};
[[nodiscard]] int neigh_sysctl_register(net_device* dev, neigh_parms* p, int p_id, int pdev_id,
	const char* p_name, void* handler, void* strategy);
void neigh_sysctl_unregister(neigh_parms* p);

// The routing-netlink neighbour message header.
struct ndmsg {
	u8 ndm_family;
	u8 ndm_pad1;
	u16 ndm_pad2;
	s32 ndm_ifindex;
	u16 ndm_state;
	u8 ndm_flags;
	u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);
constexpr unsigned NDA_DST = 1, NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_PROBES = 4, NDA_MAX = 4;
struct nda_cacheinfo {
	u32 ndm_confirmed;
	u32 ndm_used;
	u32 ndm_updated;
	u32 ndm_refcnt;
};
static_assert(sizeof(nda_cacheinfo) == 16);
constexpr u16 RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_NEWNEIGHTBL = 64,
	RTM_GETNEIGHTBL = 66, RTM_SETNEIGHTBL = 67;
constexpr unsigned RTNLGRP_NEIGH = 3;
