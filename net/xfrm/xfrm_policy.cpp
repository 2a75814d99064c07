// The security policy database: per direction a hash table of policies
// with host-to-host selectors and one list of all others, each chain in
// ascending priority order; an index hash; lifetimes on per-policy
// timers; per-socket policies; the family records of the policy side.
#include <zuvex/net/ip.h>
#include <zuvex/net/socket.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/mutex.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/sock.h>
#include "xfrm_internal.h"

// Policies are linked into a selector chain, an index chain and the list of all, which change
// together under xfrm_policy_lock. They are reference counted, with one reference for the links
// and one for an armed timer. Removal has fixed steps: unlink under the lock, which hands on the
// links' reference, then xfrm_policy_kill outside it, then the garbage work, which drops that
// reference. Changes bump flow_cache_genid so that cached lookups go stale. Tables grow in a work
// item, so a chain must be looked up again whenever the lock was released.
rwlock_t xfrm_policy_lock;
spinlock_t xfrm_policy_gc_lock;

namespace {

constexpr unsigned AF_SLOTS = 36;

rwlock_t xfrm_policy_afinfo_lock;
xfrm_policy_afinfo* xfrm_policy_afinfo_table[AF_SLOTS];
list_head xfrm_policy_gc_list = { &xfrm_policy_gc_list, &xfrm_policy_gc_list };
mutex hash_resize_mutex = { { 1 }, {}, { &hash_resize_mutex.wait_list, &hash_resize_mutex.wait_list } };
// Advances by 8 under xfrm_policy_lock, which leaves the low three bits for the direction.
u32 idx_generator;

void xfrm_policy_gc_task(work*);
work xfrm_policy_gc_work = { 0, { &xfrm_policy_gc_work.link, &xfrm_policy_gc_work.link }, xfrm_policy_gc_task };

// Long waits are capped at 0x7FFFFFFE; testing before the multiplication keeps the product from
// overflowing.
unsigned long make_jiffies(long secs)
{
	if (secs >= 0x7FFFFFFE / static_cast<long>(HZ))
		return 0x7FFFFFFE;
	return static_cast<unsigned long>(secs) * HZ;
}

// Folding in the upper half lets small tables use all 32 bits: a hash of 0x00050003 with mask 7
// gives 3 ^ 5 = 6. Source and destination enter symmetrically, so both directions of a host pair
// get the same bucket number.
unsigned addr_fold(const xfrm_address* d, const xfrm_address* s, u16 family, unsigned hmask)
{
	unsigned h = 0;
	if (family == AF_INET)
		h = __xfrm4_daddr_saddr_hash(d, s);
	else if (family == AF_INET6)
		h = __xfrm6_daddr_saddr_hash(d, s);
	return (h ^ (h >> 16)) & hmask;
}

// hmask + 1: the selector is not host-to-host.
unsigned sel_hash(const xfrm_selector* sel, u16 family, unsigned hmask)
{
	if (family == AF_INET && (sel->prefixlen_d != 32 || sel->prefixlen_s != 32))
		return hmask + 1;
	if (family == AF_INET6 && (sel->prefixlen_d != 128 || sel->prefixlen_s != 128))
		return hmask + 1;
	return addr_fold(&sel->daddr, &sel->saddr, family, hmask);
}

list_head* policy_hash_bysel(netns_xfrm* ns, const xfrm_selector* sel, u16 family, int dir)
{
	unsigned hmask = ns->policy_bydst[dir].hmask;
	unsigned h = sel_hash(sel, family, hmask);
	// The value hmask + 1 lies one past the last bucket, so it must be caught before the table is
	// indexed.
	return h == hmask + 1 ? &ns->policy_inexact[dir] : &ns->policy_bydst[dir].table[h];
}

// Takes a flow's two full addresses. It has to use the same fold as sel_hash, or lookups would
// miss host-to-host policies.
list_head* policy_hash_direct(netns_xfrm* ns, const xfrm_address* d, const xfrm_address* s, u16 family, int dir)
{
	return &ns->policy_bydst[dir].table[addr_fold(d, s, family, ns->policy_bydst[dir].hmask)];
}

unsigned idx_hash_mask(u32 index, unsigned hmask) { return (index ^ (index >> 8)) & hmask; }
unsigned idx_hash(netns_xfrm* ns, u32 index) { return idx_hash_mask(index, ns->policy_idx_hmask); }

// With the generator at 0 and direction 0, the first call turns 0 into 8, since index 0 is not
// handed out, and leaves the generator at 8. The next such call tries 8, finds it taken and
// returns 16.
u32 xfrm_gen_index(netns_xfrm* ns, int dir) __must_hold(&xfrm_policy_lock)
{
	for (;;) {
		u32 idx = idx_generator | static_cast<u32>(dir);
		idx_generator += 8;
		if (!idx)
			idx = 8;
		bool found = false;
		for (xfrm_policy* p : list_items(&ns->policy_byidx[idx_hash(ns, idx)], &xfrm_policy::byidx))
			if (p->index == idx) {
				found = true;
				break;
			}
		if (!found)
			return idx;
	}
}

// Compares raw bytes, any padding included, so selectors must be built in zeroed memory for equal
// ones to match.
bool selector_equal(const xfrm_selector* a, const xfrm_selector* b) { return !memcmp(a, b, sizeof(*a)); }

// An 8-bucket table (hmask 7) is due to grow from the eighth policy on, and inexact policies count
// as well. The total is for the index table, which spans all directions.
bool xfrm_bydst_should_resize(netns_xfrm* ns, int dir, unsigned* total)
{
	unsigned cnt = ns->policy_count[dir];
	unsigned hmask = ns->policy_bydst[dir].hmask;
	if (total)
		*total += cnt;
	return hmask + 1 < XFRM_HASH_MAX && cnt > hmask;
}

// Moves one old chain into the new table: each pass takes the first
// policy left to the head of its new bucket and the following ones of the
// same bucket behind it, so new chains keep the old order.
void xfrm_dst_hash_transfer(list_head* list, list_head* ndst, unsigned nhashmask)
{
	while (!list_empty(list)) {
		list_head* prev = nullptr;
		unsigned h0 = 0;
		list_for_each_safe(p, n, list) {
			xfrm_policy* pol = container_of(p, &xfrm_policy::bydst);
			unsigned h = addr_fold(&pol->selector.daddr, &pol->selector.saddr, pol->family, nhashmask);
			if (!prev) {
				list_move(p, &ndst[h]);
				h0 = h;
			} else {
				if (h != h0)
					continue;
				list_move(p, prev);
			}
			prev = p;
		}
	}
}

void xfrm_bydst_resize(netns_xfrm* ns, int dir)
{
	// Read without xfrm_policy_lock: after initialization only resizes change the mask, and
	// xfrm_hash_resize runs them under hash_resize_mutex.
	unsigned hmask = ns->policy_bydst[dir].hmask;
	unsigned nhashmask = (hmask + 1) * 2 - 1;
	list_head* ndst = xfrm_hash_alloc(nhashmask + 1);
	if (!ndst)
		return;
	list_head* odst;
	{
		bh_guard bh;
		write_lock_guard g(&xfrm_policy_lock);
		odst = ns->policy_bydst[dir].table;
		// Doubling the mask splits each bucket in two: policies from bucket 3 of 8 land in 3 or 11
		// of 16. No new chain mixes two old ones, so priority order survives.
		for (int i = static_cast<int>(hmask); i >= 0; i--)
			xfrm_dst_hash_transfer(&odst[i], ndst, nhashmask);
		ns->policy_bydst[dir].table = ndst;
		ns->policy_bydst[dir].hmask = nhashmask;
	}
	// Chains are reached only under the lock, so nobody can still be walking the old table here.
	xfrm_hash_free(odst, hmask + 1);
}

void xfrm_byidx_resize(netns_xfrm* ns)
{
	unsigned hmask = ns->policy_idx_hmask;
	unsigned nhashmask = (hmask + 1) * 2 - 1;
	list_head* nidx = xfrm_hash_alloc(nhashmask + 1);
	if (!nidx)
		return;
	list_head* oidx;
	{
		bh_guard bh;
		write_lock_guard g(&xfrm_policy_lock);
		oidx = ns->policy_byidx;
		for (int i = static_cast<int>(hmask); i >= 0; i--)
			list_for_each_safe(p, n, &oidx[i]) {
				xfrm_policy* pol = container_of(p, &xfrm_policy::byidx);
				list_move(p, &nidx[idx_hash_mask(pol->index, nhashmask)]);
			}
		ns->policy_byidx = nidx;
		ns->policy_idx_hmask = nhashmask;
	}
	xfrm_hash_free(oidx, hmask + 1);
}

void xfrm_hash_resize(work* w)
{
	netns_xfrm* ns = container_of(w, &netns_xfrm::policy_hash_work);
	mutex_guard mg(&hash_resize_mutex);
	unsigned total = 0;
	for (int dir = 0; dir < XFRM_POLICY_DIRS; dir++)
		if (xfrm_bydst_should_resize(ns, dir, &total))
			xfrm_bydst_resize(ns, dir);
	if (ns->policy_idx_hmask + 1 < XFRM_HASH_MAX && total > ns->policy_idx_hmask)
		xfrm_byidx_resize(ns);
}

// An empty bydst link marks a policy that is already unlinked; the null result then tells the
// caller that the cleanup belongs to someone else. On success the reference held for the links
// passes to the caller.
xfrm_policy* __xfrm_policy_unlink(netns_xfrm* ns, xfrm_policy* pol, int dir) __must_hold(&xfrm_policy_lock)
{
	if (list_empty(&pol->bydst))
		return nullptr;
	list_del_init(&pol->bydst);
	list_del_init(&pol->byidx);
	list_del_init(&pol->walk.all);
	ns->policy_count[dir]--;
	return pol;
}

// Serves the socket directions, whose policies are found through their socket, so it adds at the
// chain's head without regard to priority. The index must be set beforehand because it selects the
// index chain.
void __xfrm_policy_link(netns_xfrm* ns, xfrm_policy* pol, int dir) __must_hold(&xfrm_policy_lock)
{
	list_add(&pol->walk.all, &ns->policy_all);
	list_add(&pol->bydst, policy_hash_bysel(ns, &pol->selector, pol->family, dir));
	list_add(&pol->byidx, &ns->policy_byidx[idx_hash(ns, pol->index)]);
	ns->policy_count[dir]++;
	xfrm_pol_hold(pol);
	if (xfrm_bydst_should_resize(ns, dir, nullptr))
		schedule_work(&ns->policy_hash_work);
}

// Dead, then freed by the garbage work with its bundles.
void xfrm_policy_kill(xfrm_policy* policy)
{
	bool dead;
	{
		// The timer function tests dead under this same lock, so once the flag is set it cannot
		// arm the timer again.
		bh_guard bh;
		write_lock_guard g(&policy->lock);
		dead = policy->walk.dead;
		policy->walk.dead = 1;
	}
	if (WARN_ON(dead))
		return;
	{
		bh_guard bh;
		spin_guard g(&xfrm_policy_gc_lock);
		// A link of its own: an unlinked policy's chain link stays empty,
		// so that deleting it again finds nothing.
		list_add(&policy->gclist, &xfrm_policy_gc_list);
	}
	schedule_work(&xfrm_policy_gc_work);
}

void xfrm_policy_gc_task(work*)
{
	// Taking the whole list at once lets the freeing run without the lock while further kills
	// queue up.
	list_head gc = { &gc, &gc };
	{
		bh_guard bh;
		spin_guard g(&xfrm_policy_gc_lock);
		list_splice_init(&xfrm_policy_gc_list, &gc);
	}
	list_for_each_safe(p, n, &gc) {
		xfrm_policy* policy = container_of(p, &xfrm_policy::gclist);
		list_del_init(p);
		xfrm_policy_free_bundles(policy);
		// A pending timer owned a reference. A plain decrement is enough, as the reference taken
		// over from the unlink lasts until the put below.
		if (del_timer(&policy->timer))
			atomic_dec(&policy->refcnt);
		// The flow cache may still hold it: let it forget.
		if (atomic_read(&policy->refcnt) > 1)
			flow_cache_flush();
		xfrm_pol_put(policy);
	}
}

// Runs on the reference taken when the timer was armed and drops it at the end. Hard limits come
// first; only a policy within them has its soft limits checked and its timer set for the nearest
// deadline.
void xfrm_policy_timer(unsigned long data)
{
	auto* xp = reinterpret_cast<xfrm_policy*>(data);
	long now = static_cast<long>(get_seconds());
	constexpr long NONE = 0x7fffffff;
	long next = NONE;
	bool warn = false, expired = false;
	int dir;
	{
		read_lock_guard g(&xp->lock);
		if (xp->walk.dead) {
			g.unlock();
			xfrm_pol_put(xp);
			return;
		}
		dir = xfrm_policy_id2dir(xp->index);
		long added = static_cast<long>(xp->curlft.add_time);
		// For a policy not used yet, the use limits count from the time it was added.
		long used = xp->curlft.use_time ? static_cast<long>(xp->curlft.use_time) : added;
		auto hard = [&](u64 limit, long since) {
			if (!limit)
				return;
			// A limit of 60 with since at 1000 and now at 1045 leaves 15 seconds; at 1060 it
			// leaves 0, which counts as expired.
			long tmo = static_cast<long>(limit) + since - now;
			if (tmo <= 0)
				expired = true;
			else if (tmo < next)
				next = tmo;
		};
		auto soft = [&](u64 limit, long since) {
			if (!limit)
				return;
			long tmo = static_cast<long>(limit) + since - now;
			if (tmo <= 0) {
				warn = true;
				// A soft limit once passed stays passed, so the next warning waits for
				// XFRM_KM_TIMEOUT instead of firing at once.
				tmo = XFRM_KM_TIMEOUT;
			}
			if (tmo < next)
				next = tmo;
		};
		hard(xp->lft.hard_add_expires_seconds, added);
		if (!expired)
			hard(xp->lft.hard_use_expires_seconds, used);
		if (!expired) {
			soft(xp->lft.soft_add_expires_seconds, added);
			soft(xp->lft.soft_use_expires_seconds, used);
			if (warn)
				km_policy_expired(xp, dir, 0, 0);
			// mod_timer returns 0 if the timer was idle, and a newly pending timer needs its own
			// reference; one already pending has it.
			if (next != NONE && !mod_timer(&xp->timer, jiffies + make_jiffies(next)))
				xfrm_pol_hold(xp);
		}
	}
	// This waits until the read lock is gone, because xfrm_policy_kill takes the same lock for
	// writing. Only the caller that really unlinked the policy reports the hard expiry.
	if (expired && !xfrm_policy_delete(xp, dir))
		km_policy_expired(xp, dir, 1, 0);
	xfrm_pol_put(xp);
}

// The copy is linked under the socket directions, which start at XFRM_POLICY_MAX. The returned
// pointer rests on the links' reference alone.
xfrm_policy* clone_policy(const xfrm_policy* old, int dir)
{
	xfrm_policy* n = xfrm_policy_alloc(GFP_ATOMIC);
	if (!n)
		return nullptr;
	n->selector = old->selector;
	n->lft = old->lft;
	n->curlft = old->curlft;
	n->action = old->action;
	n->flags = old->flags;
	n->xfrm_nr = old->xfrm_nr;
	n->index = old->index;
	n->type = old->type;
	n->family = old->family;
	memcpy(n->xfrm_vec, old->xfrm_vec, sizeof(n->xfrm_vec));
	netns_xfrm* ns = xfrm_ns(&init_net);
	{
		bh_guard bh;
		write_lock_guard g(&xfrm_policy_lock);
		__xfrm_policy_link(ns, n, XFRM_POLICY_MAX + dir);
	}
	// The link holds it now, as for an inserted socket policy.
	xfrm_pol_put(n);
	return n;
}

// ICMP has no ports, so its type stands in for the source port and its code for the destination
// port, and one selector comparison serves all protocols. Type 8 becomes 0x0800, stored as the
// bytes 00 08.
u16 flow_sport(const flowi* fl)
{
	switch (fl->key_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_SCTP:
		return fl->uli.ports.sport;
	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
	case IPPROTO_MH:
		// The type as a 16-bit network-order number.
		return __builtin_bswap16(fl->uli.icmpt.type);
	default:
		return 0;
	}
}

u16 flow_dport(const flowi* fl)
{
	switch (fl->key_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_SCTP:
		return fl->uli.ports.dport;
	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
		return __builtin_bswap16(fl->uli.icmpt.code);
	default:
		return 0;
	}
}

bool addr4_match(u32 a, u32 b, u8 prefixlen)
{
	// Handled apart because shifting a 32-bit value by 32 is undefined.
	if (!prefixlen)
		return true;
	if (prefixlen >= 32)
		return a == b;
	// For prefix length 24 the shift gives 0xffffff00 and the swap 0x00ffffff, which fits
	// network-order addresses: only the last address byte is ignored.
	u32 mask = __builtin_bswap32(0xffffffffu << (32 - prefixlen));
	return !((a ^ b) & mask);
}

} // namespace

u16 xfrm_flowi_sport(const flowi* fl) { return flow_sport(fl); }
u16 xfrm_flowi_dport(const flowi* fl) { return flow_dport(fl); }

bool xfrm_selector_match(const xfrm_selector* sel, const flowi* fl, u16 family)
{
	// This system's flow key carries IPv4 addresses only.
	if (family != AF_INET)
		return false;
	// Ports are compared only in the bits their mask sets, so a mask of 0 accepts any port. A
	// protocol or interface index of 0 in the selector matches any as well.
	return addr4_match(fl->daddr, sel->daddr.a4, sel->prefixlen_d) &&
		addr4_match(fl->saddr, sel->saddr.a4, sel->prefixlen_s) &&
		!((flow_dport(fl) ^ sel->dport) & sel->dport_mask) && !((flow_sport(fl) ^ sel->sport) & sel->sport_mask) &&
		(fl->key_proto == sel->proto || !sel->proto) && (fl->out_ifindex == sel->ifindex || !sel->ifindex);
}

// The caller gets the single reference. The list heads point to themselves because
// __xfrm_policy_unlink takes an empty bydst link to mean unlinked. The timer is set up but not
// armed.
xfrm_policy* xfrm_policy_alloc(unsigned gfp)
{
	auto* policy = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
	if (!policy)
		return nullptr;
	INIT_LIST_HEAD(&policy->walk.all);
	INIT_LIST_HEAD(unshared_addr(policy->bydst));
	INIT_LIST_HEAD(unshared_addr(policy->byidx));
	INIT_LIST_HEAD(unshared_addr(policy->gclist));
	atomic_set(&policy->refcnt, 1);
	setup_timer(&policy->timer, xfrm_policy_timer, reinterpret_cast<unsigned long>(policy));
	return policy;
}

// The last put may come only once the policy is dead, its bundles are gone and its timer is idle.
// This holds for a policy that was never inserted too: its owner must mark it dead first.
void xfrm_policy_destroy(xfrm_policy* policy)
{
	BUG_ON(!policy->walk.dead);
	BUG_ON(policy->bundles);
	BUG_ON(timer_pending(&policy->timer));
	kfree(policy);
}

void xfrm_pol_put(xfrm_policy* p)
{
	if (atomic_dec_and_test(&p->refcnt))
		xfrm_policy_destroy(p);
}

// Replaces a policy of the same type and selector, or with excl returns -EEXIST before anything
// has changed. The links and the timer take references of their own; the caller keeps its own.
int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl)
{
	netns_xfrm* ns = xfrm_ns(&init_net);
	xfrm_policy* delpol = nullptr;
	bool grow;
	{
		bh_guard bh;
		write_lock_guard g(&xfrm_policy_lock);
		list_head* chain = policy_hash_bysel(ns, &policy->selector, policy->family, dir);
		list_head* newpos = nullptr;
		for (xfrm_policy* pol : list_items(chain, &xfrm_policy::bydst)) {
			if (pol->type == policy->type && selector_equal(&pol->selector, &policy->selector)) {
				if (excl)
					return -EEXIST;
				if (delpol) {
					WARN_ON(1);
				} else {
					delpol = pol;
					// With a larger priority number than the duplicate's, the new policy belongs
					// further down, so the scan goes on; otherwise its place is already known.
					if (policy->priority > pol->priority)
						continue;
				}
			} else if (policy->priority >= pol->priority) {
				// Equal priorities are passed as well: a new 20 goes behind the old 20 in 10, 20,
				// 30. The scan still runs on past that place, because a duplicate may sit further
				// down the chain.
				newpos = &pol->bydst;
				continue;
			}
			if (delpol)
				break;
		}
		list_add(&policy->bydst, newpos ? newpos : chain);
		xfrm_pol_hold(policy);
		ns->policy_count[dir]++;
		atomic_inc(&flow_cache_genid);
		if (delpol)
			(void)__xfrm_policy_unlink(ns, delpol, dir);
		// A replacement inherits the index, so whoever knows the old policy by its index finds the
		// new one.
		policy->index = delpol ? delpol->index : xfrm_gen_index(ns, dir);
		list_add(&policy->byidx, &ns->policy_byidx[idx_hash(ns, policy->index)]);
		policy->curlft.add_time = get_seconds();
		policy->curlft.use_time = 0;
		// The first run comes after one second, and the timer function then works out the real
		// deadlines.
		if (!mod_timer(&policy->timer, jiffies + HZ))
			xfrm_pol_hold(policy);
		list_add(&policy->walk.all, &ns->policy_all);
		xfrm_policy_shadowed_bundles(chain, policy);
		// A replacement leaves the count unchanged, so only an addition can call for a larger
		// table.
		grow = !delpol && xfrm_bydst_should_resize(ns, dir, nullptr);
	}
	if (delpol)
		xfrm_policy_kill(delpol);
	else if (grow)
		schedule_work(&ns->policy_hash_work);
	return 0;
}

// If several callers race to delete one policy, one gets 0 and the others -ENOENT, so it is killed
// once. Socket directions leave flow_cache_genid alone.
int xfrm_policy_delete(xfrm_policy* pol, int dir)
{
	netns_xfrm* ns = xfrm_ns(&init_net);
	xfrm_policy* p;
	{
		bh_guard bh;
		write_lock_guard g(&xfrm_policy_lock);
		p = __xfrm_policy_unlink(ns, pol, dir);
	}
	if (!p)
		return -ENOENT;
	if (dir < XFRM_POLICY_MAX)
		atomic_inc(&flow_cache_genid);
	xfrm_policy_kill(p);
	return 0;
}

namespace {

// The first policy on the chain that chain() names under the lock (linked
// through link) that match takes, held; with del it also leaves the
// tables and is killed, the caller keeping the reference.  The chain is
// looked up under the lock: a resize moves the tables.
template <typename Chain, typename Match>
xfrm_policy* policy_find(netns_xfrm* ns, Chain chain, list_head xfrm_policy::*link, int dir, int del, Match match)
{
	xfrm_policy* ret = nullptr;
	{
		bh_guard bh;
		write_lock_guard g(&xfrm_policy_lock);
		for (xfrm_policy* pol : list_items(chain(), link))
			if (match(pol)) {
				// This reference is the caller's; the one the links held goes to the kill below.
				xfrm_pol_hold(pol);
				if (del)
					(void)__xfrm_policy_unlink(ns, pol, dir);
				ret = pol;
				break;
			}
	}
	if (ret && del) {
		atomic_inc(&flow_cache_genid);
		xfrm_policy_kill(ret);
	}
	return ret;
}

} // namespace

// A null result with *err at -ENOENT means that the id belongs to another direction; null with
// *err at 0 means that no policy has this id and type.
xfrm_policy* xfrm_policy_byid(net_namespace* net, u8 type, int dir, u32 id, int del, int* err)
{
	netns_xfrm* ns = xfrm_ns(net);
	*err = -ENOENT;
	if (xfrm_policy_id2dir(id) != dir)
		return nullptr;
	*err = 0;
	auto chain = [&] { return &ns->policy_byidx[idx_hash(ns, id)]; };
	return policy_find(ns, chain, &xfrm_policy::byidx, dir, del,
		[&](const xfrm_policy* pol) { return pol->type == type && pol->index == id; });
}

// The chain is chosen by sel->family, while insertion used the policy's own family, so the two
// must agree for the policy to be found. Nothing found gives null with *err at 0.
xfrm_policy* xfrm_policy_bysel_ctx(net_namespace* net, u8 type, int dir, const xfrm_selector* sel, void*, int del,
	int* err)
{
	netns_xfrm* ns = xfrm_ns(net);
	*err = 0;
	auto chain = [&] { return policy_hash_bysel(ns, sel, sel->family, dir); };
	return policy_find(ns, chain, &xfrm_policy::bydst, dir, del,
		[&](const xfrm_policy* pol) { return pol->type == type && selector_equal(sel, &pol->selector); });
}

// Covers the directions below XFRM_POLICY_MAX, so socket policies stay.
int xfrm_policy_flush(net_namespace* net, u8 type, void*)
{
	netns_xfrm* ns = xfrm_ns(net);
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		// The inexact list (bucket -1), then the buckets from the highest
		// down; the lock is dropped for each kill, so the chain is found
		// again every time.
		for (int i = -1; i <= static_cast<int>(ns->policy_bydst[dir].hmask); i++) {
			for (;;) {
				xfrm_policy* victim = nullptr;
				{
					bh_guard bh;
					write_lock_guard g(&xfrm_policy_lock);
					unsigned hmask = ns->policy_bydst[dir].hmask;
					if (i > static_cast<int>(hmask))
						break;
					// Counting down tolerates a resize between passes. Once i = 0 to 2 have
					// emptied buckets 7, 6 and 5 of 8, a doubled table is entered at 12, and the
					// skipped buckets 15, 14 and 13 could only have received policies from those
					// three.
					list_head* chain = i < 0 ? &ns->policy_inexact[dir] : &ns->policy_bydst[dir].table[hmask - i];
					for (xfrm_policy* pol : list_items(chain, &xfrm_policy::bydst))
						if (pol->type == type) {
							victim = pol;
							break;
						}
					if (victim)
						(void)__xfrm_policy_unlink(ns, victim, dir);
				}
				if (!victim)
					break;
				xfrm_policy_kill(victim);
			}
		}
	}
	atomic_inc(&flow_cache_genid);
	return 0;
}

void xfrm_policy_walk_init(xfrm_policy_walker* walk, u8 type)
{
	INIT_LIST_HEAD(&walk->walk.all);
	// The walker's entry stays in policy_all between passes; being dead, it is not taken for a
	// policy by other walks.
	walk->walk.dead = 1;
	walk->type = type;
	walk->seq = 0;
}

// func runs under the write lock with bottom halves off, so it must neither sleep nor call
// anything that takes xfrm_policy_lock. A read lock would not do, as a pass moves the walker's
// entry within the list. Type 255 selects all types.
int xfrm_policy_walk(net_namespace* net, xfrm_policy_walker* walk, int (*func)(xfrm_policy*, int, int, void*),
	void* data)
{
	netns_xfrm* ns = xfrm_ns(net);
	if (walk->seq && list_empty(&walk->walk.all))
		return 0;
	bh_guard bh;
	write_lock_guard g(&xfrm_policy_lock);
	return xfrm_walk_pass(
		walk, &ns->policy_all, [](xfrm_walk_entry* e) { return container_of(e, &xfrm_policy::walk); },
		[walk](xfrm_policy* pol) { return walk->type == 255 || walk->type == pol->type; },
		[func, data](xfrm_policy* pol, int seq) { return func(pol, xfrm_policy_id2dir(pol->index), seq, data); });
}

void xfrm_policy_walk_done(xfrm_policy_walker* walk) { xfrm_walk_done<write_lock_guard>(walk, &xfrm_policy_lock); }

void xfrm_spd_getinfo(net_namespace* net, xfrm_spdinfo* si)
{
	netns_xfrm* ns = xfrm_ns(net);
	bh_guard bh;
	read_lock_guard g(&xfrm_policy_lock);
	si->incnt = ns->policy_count[XFRM_POLICY_IN];
	si->outcnt = ns->policy_count[XFRM_POLICY_OUT];
	si->fwdcnt = ns->policy_count[XFRM_POLICY_FWD];
	si->inscnt = ns->policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
	si->outscnt = ns->policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];
	si->fwdscnt = ns->policy_count[XFRM_POLICY_FWD + XFRM_POLICY_MAX];
	// This is the mask, one less than the number of index buckets.
	si->spdhcnt = ns->policy_idx_hmask;
	si->spdhmcnt = XFRM_HASH_MAX;
}

unsigned xfrm_policy_bucket_count(net_namespace* net, int dir) { return xfrm_ns(net)->policy_bydst[dir].hmask + 1; }
unsigned xfrm_policy_count(net_namespace* net, int dir) { return xfrm_ns(net)->policy_count[dir]; }

void xfrm_policy_flush_work()
{
	(void)flush_work(&xfrm_ns(&init_net)->policy_hash_work);
	(void)flush_work(&xfrm_policy_gc_work);
}

// Returns the matching policy with the lowest priority number, held for the caller, or null. As
// the chains are sorted, the first match in each is its best.
xfrm_policy* xfrm_policy_lookup(net_namespace* net, const flowi* fl, u16 family, u8 dir)
{
	if (family != AF_INET)
		return nullptr;
	netns_xfrm* ns = xfrm_ns(net);
	xfrm_address d = {}, s = {};
	d.a4 = fl->daddr;
	s.a4 = fl->saddr;
	bh_guard bh;
	read_lock_guard g(&xfrm_policy_lock);
	xfrm_policy* ret = nullptr;
	u32 priority = ~0u;
	for (xfrm_policy* pol : list_items(policy_hash_direct(ns, &d, &s, family, dir), &xfrm_policy::bydst))
		if (pol->family == family && pol->type == XFRM_POLICY_TYPE_MAIN && xfrm_selector_match(&pol->selector, fl, family)) {
			ret = pol;
			priority = pol->priority;
			break;
		}
	// An inexact policy wins only with a strictly lower number: a host-to-host 20 beats an inexact
	// 20 but loses to an inexact 10.
	for (xfrm_policy* pol : list_items(&ns->policy_inexact[dir], &xfrm_policy::bydst))
		if (pol->family == family && pol->type == XFRM_POLICY_TYPE_MAIN && xfrm_selector_match(&pol->selector, fl, family) &&
		    pol->priority < priority) {
			ret = pol;
			break;
		}
	if (ret)
		xfrm_pol_hold(ret);
	return ret;
}

xfrm_policy* xfrm_sk_policy_lookup(sock* sk, int dir, const flowi* fl)
{
	bh_guard bh;
	read_lock_guard g(&xfrm_policy_lock);
	auto* pol = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
	if (!pol)
		return nullptr;
	if (!xfrm_selector_match(&pol->selector, fl, sk->sk_family))
		return nullptr;
	// Held before the lock is released, since a replacement on the socket could otherwise free the
	// policy under the caller.
	xfrm_pol_hold(pol);
	return pol;
}

// A null pol merely removes the present policy. The old one is killed after the lock is dropped,
// on the reference its links held.
int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol)
{
	netns_xfrm* ns = xfrm_ns(&init_net);
	xfrm_policy* old;
	{
		bh_guard bh;
		write_lock_guard g(&xfrm_policy_lock);
		old = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
		sk->sk_policy[dir] = pol;
		if (pol) {
			pol->curlft.add_time = get_seconds();
			pol->index = xfrm_gen_index(ns, XFRM_POLICY_MAX + dir);
			__xfrm_policy_link(ns, pol, XFRM_POLICY_MAX + dir);
		}
		if (old)
			(void)__xfrm_policy_unlink(ns, old, XFRM_POLICY_MAX + dir);
	}
	if (old)
		xfrm_policy_kill(old);
	return 0;
}

int xfrm_sk_copy_policies(sock* sk, const sock* osk)
{
	for (int i = 0; i < 2; i++) {
		sk->sk_policy[i] = nullptr;
		auto* p = static_cast<const xfrm_policy*>(osk->sk_policy[i]);
		if (!p)
			continue;
		xfrm_policy* n = clone_policy(p, i);
		if (!n)
			return -ENOMEM;
		sk->sk_policy[i] = n;
	}
	return 0;
}

void xfrm_sk_free_policy(sock* sk)
{
	for (int i = 0; i < 2; i++) {
		auto* pol = static_cast<xfrm_policy*>(sk->sk_policy[i]);
		if (!pol)
			continue;
		(void)xfrm_policy_delete(pol, XFRM_POLICY_MAX + i);
		sk->sk_policy[i] = nullptr;
	}
}

// Claims the family's slot, or returns -ENOBUFS if it is taken, and fills in only those operations
// the family left null.
int xfrm_policy_register_afinfo(xfrm_policy_afinfo* afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= AF_SLOTS)
		return -EAFNOSUPPORT;
	// Making the bundle cache may sleep: not under the lock.
	kmem_cache* bundles = afinfo->dst_ops && !afinfo->dst_ops->slab ? xfrm_dst_cache() : nullptr;
	if (afinfo->dst_ops && !afinfo->dst_ops->slab && !bundles)
		return -ENOMEM;
	bh_guard bh;
	write_lock_guard g(&xfrm_policy_afinfo_lock);
	if (xfrm_policy_afinfo_table[afinfo->family])
		return -ENOBUFS;
	if (dst_family_ops* ops = afinfo->dst_ops) {
		if (!ops->slab)
			ops->slab = bundles;
		if (!ops->check)
			ops->check = xfrm_dst_check;
		if (!ops->negative_advice)
			ops->negative_advice = xfrm_negative_advice;
		if (!ops->link_failure)
			ops->link_failure = xfrm_link_failure;
	}
	if (!afinfo->garbage_collect)
		afinfo->garbage_collect = __xfrm_garbage_collect;
	xfrm_policy_afinfo_table[afinfo->family] = afinfo;
	return 0;
}

// On success the read lock stays held and travels with the handle, so the record cannot be
// unregistered while in use. An empty slot unlocks here, so a null handle stands for no held lock.
read_held_ptr<xfrm_policy_afinfo> xfrm_policy_get_afinfo(u16 family) __no_lock_analysis
{
	if (family >= AF_SLOTS)
		return {};
	read_lock(&xfrm_policy_afinfo_lock);
	xfrm_policy_afinfo* a = xfrm_policy_afinfo_table[family];
	if (!a)
		read_unlock(&xfrm_policy_afinfo_lock);
	return {a, &xfrm_policy_afinfo_lock};
}

// Taking the write lock waits for outstanding handles. Only the record that owns the slot can
// clear it, and a later registration fills in the defaults again.
int xfrm_policy_unregister_afinfo(xfrm_policy_afinfo* afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= AF_SLOTS)
		return -EAFNOSUPPORT;
	bh_guard bh;
	write_lock_guard g(&xfrm_policy_afinfo_lock);
	if (xfrm_policy_afinfo_table[afinfo->family] != afinfo)
		return -EINVAL;
	xfrm_policy_afinfo_table[afinfo->family] = nullptr;
	if (dst_family_ops* ops = afinfo->dst_ops) {
		// The element cache stays: elements of the family may still be
		// on the destination core's garbage list.
		ops->check = nullptr;
		ops->negative_advice = nullptr;
		ops->link_failure = nullptr;
	}
	afinfo->garbage_collect = nullptr;
	return 0;
}

int xfrm_policy_init(net_namespace* net)
{
	netns_xfrm* ns = xfrm_ns(net);
	// Bucket counts must be powers of two, here 8 with mask 7, because the hashes are cut down
	// with a bitwise AND.
	ns->policy_byidx = xfrm_hash_alloc(8);
	if (!ns->policy_byidx)
		return -ENOMEM;
	ns->policy_idx_hmask = 7;
	for (int dir = 0; dir < XFRM_POLICY_DIRS; dir++) {
		ns->policy_count[dir] = 0;
		INIT_LIST_HEAD(&ns->policy_inexact[dir]);
		ns->policy_bydst[dir].table = xfrm_hash_alloc(8);
		ns->policy_bydst[dir].hmask = 7;
		if (!ns->policy_bydst[dir].table) {
			// The current direction's allocation failed, so only the tables of the earlier
			// directions are freed.
			while (--dir >= 0)
				xfrm_hash_free(ns->policy_bydst[dir].table, 8);
			xfrm_hash_free(ns->policy_byidx, 8);
			return -ENOMEM;
		}
	}
	INIT_LIST_HEAD(&ns->policy_all);
	INIT_WORK(&ns->policy_hash_work, xfrm_hash_resize);
	return 0;
}

// The order matters: a resize must be finished before the tables go, and the flush has to queue
// its kills before the garbage work is waited for. Socket policies must be gone already, as the
// flush does not reach them and the warnings below would fire.
void xfrm_policy_fini(net_namespace* net)
{
	netns_xfrm* ns = xfrm_ns(net);
	(void)flush_work(&ns->policy_hash_work);
	(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, nullptr);
	(void)flush_work(&xfrm_policy_gc_work);
	WARN_ON(!list_empty(&ns->policy_all));
	for (int dir = 0; dir < XFRM_POLICY_DIRS; dir++) {
		WARN_ON(!list_empty(&ns->policy_inexact[dir]));
		xfrm_hash_free(ns->policy_bydst[dir].table, ns->policy_bydst[dir].hmask + 1);
	}
	xfrm_hash_free(ns->policy_byidx, ns->policy_idx_hmask + 1);
}
