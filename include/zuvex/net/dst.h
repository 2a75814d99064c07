// Destination cache entries: what a routing decision leaves behind (output
// device, next-hop neighbour, the handlers a packet takes, route metrics),
// their per-family operations, reference counting and deferred freeing
// through a garbage list drained by a self-tuning work item
// (net/core/dst.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/bug.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/rcupdate.h>
#include <zuvex/types.h>

struct net_device;
struct neighbour;
struct hh_cache;
struct skbuff;
struct kmem_cache;
struct notifier;
struct dst;

// Route metrics, numbered from 1; dst::metrics is indexed by number - 1.
constexpr unsigned RTAX_LOCK = 1, RTAX_MTU = 2, RTAX_WINDOW = 3, RTAX_RTT = 4, RTAX_RTTVAR = 5,
	RTAX_SSTHRESH = 6, RTAX_CWND = 7, RTAX_ADVMSS = 8, RTAX_REORDERING = 9, RTAX_HOPLIMIT = 10,
	RTAX_INITCWND = 11, RTAX_FEATURES = 12, RTAX_RTO_MIN = 13, RTAX_MAX = 13;

// dst_flags.
constexpr int DST_HOST = 0x1, DST_NOXFRM = 0x2, DST_NOPOLICY = 0x4, DST_NOHASH = 0x8;

// A kind of entry (one per family and flavour).
struct dst_family_ops {
	u16 family;
	u16 protocol;              // EtherType, network order
	u32 gc_thresh;
	int (*gc)(dst_family_ops* ops);
	dst* (*check)(dst* d, u32 cookie);
	void (*destroy)(dst* d);
	void (*ifdown)(dst* d, net_device* dev, int unregister);
	dst* (*negative_advice)(dst* d);
	void (*link_failure)(skbuff* skb);
	void (*update_pmtu)(dst* d, u32 mtu);
	int (*local_out)(skbuff* skb);
	atomic_t entries;
	kmem_cache* slab;
};

struct dst {
	rcu_head free_link;
	dst* child;
	net_device* device;
	s16 error;
	s16 obsolete;
	int dst_flags;
	unsigned long expires;
	u16 extra_header_len;
	u16 extra_trailer_len;
	u32 rate_tokens;
	unsigned long rate_last_jiffies;
	dst* path;
	struct neighbour* neighbour;
	hh_cache* cached_header;
	struct xfrm_state* xfrm_state_ref;   // the SA of a bundle element
	int (*input)(skbuff* skb);
	int (*output)(skbuff* skb);
	dst_family_ops* ops;
	u32 metrics[RTAX_MAX];
	u32 class_id;
	u32 align_word;
	atomic_t refcount;
	int use_count;
	unsigned long last_use;
	dst* next;
};
static_assert(sizeof(dst::metrics) == 13 * 4);

[[nodiscard]] dst* dst_alloc(dst_family_ops* ops);
// Drops one reference (in line: every buffer that leaves or arrives lets its
// route go); the collector frees an entry no one holds.
inline void dst_release(dst* d)
{
	if (!d)
		return;
	int n = atomic_dec_return(&d->refcount);
	WARN_ON(n < 0);
}
inline void dst_ref_get(dst* d) { atomic_inc(&d->refcount); }
inline dst* dst_clone(dst* d)
{
	if (d)
		atomic_inc(&d->refcount);
	return d;
}
inline void dst_use(dst* d, unsigned long now)
{
	dst_ref_get(d);
	d->use_count++;
	d->last_use = now;
}
void __dst_free(dst* d);
dst* dst_destroy(dst* d);
int dst_discard(skbuff* skb);

inline u32 dst_metric(const dst* d, unsigned metric) { return d->metrics[metric - 1]; }
inline bool dst_metric_locked(const dst* d, unsigned metric)
{
	return dst_metric(d, RTAX_LOCK) & (1u << metric);
}
inline u32 dst_mtu(const dst* d) { return dst_metric(d, RTAX_MTU); }
// Sets the expiry time; an earlier one is never postponed, and 0 is
// stored as 1 (0 means "none").
void dst_set_expires(dst* d, unsigned long timeout);
// Confirms the entry's neighbour as reachable (upper-layer advice).
void dst_confirm(dst* d);
// Attaches a route to a buffer (the buffer takes over one reference).
void skb_dst_set(skbuff* skb, dst* d);
// Drops the buffer's route.
inline void skb_dst_drop(skbuff* skb)
{
	dst_release(skb->dst);
	skb->dst = nullptr;
}
// Drives a packet through its route's handlers.
inline int dst_output(skbuff* skb) { return skb->dst->output(skb); }
inline int dst_input(skbuff* skb) { return skb->dst->input(skb); }

// Owning reference on an entry.
struct dst_ref_put_fn {
	static void put(dst* d) { dst_release(d); }
};

// The collector's state (tests read it).
struct dst_gc_state {
	unsigned long timer_inc;
	unsigned long timer_expires;
	unsigned busy_count;
	unsigned garbage_count;
	unsigned runs;
	// When the next run is due (jiffies), 0 when none is queued.
	unsigned long next_run;
};
dst_gc_state dst_gc_snapshot();
// Runs the collector now (tests; it also reschedules itself).
void dst_gc_run_now();
// The device event listener (registered at start-up).
extern notifier dst_dev_notifier;
void dst_core_init();
