// What the files of the transform framework share: the per-namespace
// tables (one namespace in this system), the hash functions and the
// bucket-array memory.
#pragma once
#include <zuvex/sysctl.h>
#include <zuvex/net/xfrm.h>

struct netns_xfrm {
	// SAs
	list_head state_all;
	list_head* state_bydst;
	list_head* state_bysrc;
	list_head* state_byspi;
	unsigned state_hmask;
	unsigned state_num;
	work state_hash_work;
	list_head state_gc_list;
	work state_gc_work;
	waitqueue_head km_waitq;
	// policies
	list_head policy_all;
	list_head* policy_byidx;
	unsigned policy_idx_hmask;
	list_head policy_inexact[XFRM_POLICY_DIRS];
	struct {
		list_head* table;
		unsigned hmask;
	} policy_bydst[XFRM_POLICY_DIRS];
	unsigned policy_count[XFRM_POLICY_DIRS];
	work policy_hash_work;
	// tunables
	xfrm_tunables sysctl;
	sysctl_table* sysctl_copy;
	sysctl_table_header* sysctl_hdr;
	bool ready;
};

netns_xfrm* xfrm_ns(net_namespace* net);

constexpr unsigned XFRM_HASH_MAX = 1024 * 1024;

// Zeroed bucket arrays of `count` chains, each an empty list.
[[nodiscard]] list_head* xfrm_hash_alloc(unsigned count);
void xfrm_hash_free(list_head* table, unsigned count);

inline u32 xfrm_ntohl(u32 v) { return __builtin_bswap32(v); }

inline unsigned __xfrm4_addr_hash(const xfrm_address* a) { return xfrm_ntohl(a->a4); }
inline unsigned __xfrm6_addr_hash(const xfrm_address* a) { return xfrm_ntohl(a->a6[2] ^ a->a6[3]); }
inline unsigned __xfrm4_daddr_saddr_hash(const xfrm_address* d, const xfrm_address* s)
{
	return xfrm_ntohl(d->a4 ^ s->a4);
}
inline unsigned __xfrm6_daddr_saddr_hash(const xfrm_address* d, const xfrm_address* s)
{
	return xfrm_ntohl(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
}

int xfrm_state_init(net_namespace* net);
void xfrm_state_fini(net_namespace* net);
int xfrm_policy_init(net_namespace* net);
void xfrm_policy_fini(net_namespace* net);
int xfrm_sysctl_init(net_namespace* net);
void xfrm_sysctl_fini(net_namespace* net);

// The policy side's part of an SA change: the flow cache forgets.
extern rwlock_t xfrm_policy_lock;

// The family record of the policy side, read-locked while the handle lives.
read_held_ptr<xfrm_policy_afinfo> xfrm_policy_get_afinfo(u16 family);

// Defaults of the bundle elements' operations (filled at registration).
kmem_cache* xfrm_dst_cache();
dst* xfrm_dst_check(dst* d, u32 cookie);
dst* xfrm_negative_advice(dst* d);
void xfrm_link_failure(skbuff* skb);
// Unlinks the bundles of the policies after `from` in its chain (they
// may now be shadowed) and frees them.
void xfrm_policy_shadowed_bundles(list_head* chain, xfrm_policy* from) __must_hold(&xfrm_policy_lock);

// One pass of a resumable walk over a list of all policies or SAs, with
// the list's lock held.  `Entry` maps a live entry to its record; `match`
// says whether the walk wants it; `visit` returns non-zero to stop, and
// the walker's own entry is parked before that record so that the next
// pass starts with it again.  A walk that is over returns 0 at once; a
// first pass that found nothing gives -ENOENT.
template <typename Walker, typename Entry, typename Match, typename Visit>
int xfrm_walk_pass(Walker* walk, list_head* all, Entry entry, Match match, Visit visit)
{
	list_head* start = list_empty(&walk->walk.all) ? all->next : walk->walk.all.next;
	list_del_init(&walk->walk.all);
	for (list_head* p = start; p != all; p = p->next) {
		auto* e = container_of(p, &xfrm_walk_entry::all);
		if (e->dead)
			continue;
		auto* record = entry(e);
		if (!match(record))
			continue;
		int err = visit(record, static_cast<int>(walk->seq));
		if (err) {
			list_add_tail(&walk->walk.all, p);
			return err;
		}
		walk->seq++;
	}
	return walk->seq ? 0 : -ENOENT;
}

// The end of a walk: its entry leaves the list (under the list's lock,
// bottom halves off) unless the walk is over already.
template <typename Guard, typename Lock, typename Walker>
void xfrm_walk_done(Walker* walk, Lock* lock)
{
	if (list_empty(&walk->walk.all))
		return;
	bh_guard bh;
	Guard g(lock);
	list_del_init(&walk->walk.all);
}
