// The IPv4 route cache: the hash table of entries, lookups, insertion with
// its chain-length and eviction rules, unlinking, flushing and the
// generation, the collector, ageing and re-keying, the entry operations,
// path-MTU updates and the next-hop fill.
#include <zuvex/net/route.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/arp.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/inetpeer.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netevent.h>
#include <zuvex/net/core.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/int_sqrt.h>
#include <zuvex/interrupt.h>
#include <zuvex/jhash.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>
#include <asm/page.h>
#include "route_internal.h"

// Both stay 0 until rt_cache_init derives them from the table size: one entry per bucket for the
// threshold, sixteen per bucket for the maximum.
int ip_rt_gc_thresh;
int ip_rt_max_size;
// The collection, path-MTU and secret intervals are used as plain jiffies counts, added to or
// compared with jiffies without conversion.
int ip_rt_gc_timeout = 300000;
int ip_rt_gc_interval = 60000;
int ip_rt_gc_min_interval = 500;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = 20;
int ip_rt_redirect_silence = 20480;
int ip_rt_error_cost = 1000;
int ip_rt_error_burst = 5000;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 600000;
int ip_rt_min_pmtu = 552;
int ip_rt_min_advmss = 256;
int ip_rt_secret_interval = 600000;
int rt_cache_rebuild_count = 4;
rt_cache_counters rt_cache_stats;

int ip_default_ttl_value = 64;

namespace {

rt_cache_entry** rt_hash_table;
unsigned rt_hash_mask;
unsigned rt_hash_log;
unsigned long rhash_entries;
// An entry is live only while its generation equals this value, so changing it retires the whole
// cache without touching a chain. Stale entries stay linked until a walk that unlinks them comes
// by, which is why lookups must test the generation too.
u32 rt_genid;
unsigned rt_rebuilds;
// Only a starting value: rt_check_expire recomputes it from measured chain lengths and keeps it at
// or above ip_rt_gc_elasticity.
int ip_rt_max_chain = 20;
wheel_timer rt_secret_timer;
delayed_work rt_age_work;
kmem_cache* ip_dst_slab;

int rhash_entries_setup(char* str)
{
	if (str)
		rhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("rhash_entries=", rhash_entries_setup);

// Views the generic next pointer of the embedded dst as a route-entry pointer. It returns a
// reference, so walkers can keep the address of the link and unlink an entry without tracking its
// predecessor.
rt_cache_entry*& chain_next(rt_cache_entry* rt) { return reinterpret_cast<rt_cache_entry*&>(rt->u_dst.next); }

bool rt_is_expired(const rt_cache_entry* rt) { return rt->generation != rt_genid; }

// With the default limit of 4, the fifth emergency rebuild makes this false. Nothing lowers
// rt_rebuilds again, but raising the limit turns caching back on.
bool rt_caching_on() { return rt_rebuilds <= static_cast<unsigned>(rt_cache_rebuild_count); }

void rt_free_rcu(rcu_head* head)
{
	dst* d = container_of(head, &dst::free_link);
	__dst_free(d);
}
// Call only after the entry has been unlinked. The free waits for a grace period because a lookup
// that started earlier may still be standing on the entry and about to follow its next link.
void rt_free(rt_cache_entry* rt) { call_rcu_bh(&rt->u_dst.free_link, rt_free_rcu); }
// For an entry that was never linked, or whose link is already gone: gives up the caller's
// reference, then queues the free.
void rt_drop(rt_cache_entry* rt)
{
	ip_rt_put(rt);
	rt_free(rt);
}

// Broadcast and multicast entries for received packets are cheap to lose, so they get no
// protection from the shorter timeout in rt_may_expire. The last entry of a chain is exempt, since
// its next link is null.
bool rt_fast_clean(const rt_cache_entry* rth)
{
	return (rth->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && rth->key.in_ifindex && chain_next(const_cast<rt_cache_entry*>(rth));
}
// Redirected or notifying entries, and those with an expiry time set, hold learned state that a
// fresh lookup would not restore.
bool rt_valuable(const rt_cache_entry* rth)
{
	return (rth->route_flags & (RTCF_REDIRECTED | RTCF_NOTIFY)) || rth->u_dst.expires;
}

// Decides whether an idle entry can go. tmo1 is the shrinking timeout for the entry's place in the
// chain, tmo2 the full one. With tmo1 at 75000 and tmo2 at 300000, an ordinary entry idle for
// 100000 jiffies goes, while a valuable one stays until it has been idle for more than 300000.
bool rt_may_expire(rt_cache_entry* rth, unsigned long tmo1, unsigned long tmo2)
{
	// A held entry is refused before its deadline is even looked at.
	if (atomic_read(&rth->u_dst.refcount))
		return false;
	if (rth->u_dst.expires && time_after_eq(jiffies, rth->u_dst.expires))
		return true;
	unsigned long age = jiffies - rth->u_dst.last_use;
	if ((age <= tmo1 && !rt_fast_clean(rth)) || (age <= tmo2 && rt_valuable(rth)))
		return false;
	return true;
}

// Ranks entries for eviction by rt_cache_insert, where the lowest score goes first. Bit 31 marks
// valuable entries, bit 30 marks output routes and ordinary unicast input, and the low 30 bits
// hold the inverted idle time, so within one class the longest idle entry scores lowest.
u32 rt_score(const rt_cache_entry* rt)
{
	u32 score = jiffies - rt->u_dst.last_use;
	// Inverting makes a long idle time small; clearing the top two bits frees them for the class
	// flags. Idle for 0 gives 0x3fffffff, idle for 16 gives 0x3fffffef.
	score = ~score & ~(3u << 30);
	if (rt_valuable(rt))
		score |= 1u << 31;
	if (!rt->key.in_ifindex || !(rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)))
		score |= 1u << 30;
	return score;
}

// The differences are ORed together so that one test covers all seven fields; the result is 0 only
// when every field matches.
bool compare_keys(const flow_key* a, const flow_key* b)
{
	return ((a->daddr ^ b->daddr) | (a->saddr ^ b->saddr) | (a->mark ^ b->mark) |
		static_cast<u32>(a->key_tos ^ b->key_tos) | static_cast<u32>(a->key_scope ^ b->key_scope) |
		static_cast<u32>(a->out_ifindex ^ b->out_ifindex) | static_cast<u32>(a->in_ifindex ^ b->in_ifindex)) == 0;
}

// The step is 1 to 256, never 0, so the new generation always differs from the current one. The
// random part makes the next hash seed harder to predict.
void rt_cache_invalidate() { rt_genid += (random32() & 0xff) + 1; }

// Empties every chain (soft interrupts off per chain).
void rt_do_flush(bool process_context)
{
	for (unsigned i = 0; i <= rt_hash_mask; i++) {
		// Yielding is allowed only in process context, and it happens before the guard is taken,
		// never inside it.
		if (process_context && need_resched())
			cond_resched();
		rt_cache_entry* rth;
		{
			bh_guard bh;
			// The whole chain is detached at once, so the guard is held for two assignments and
			// the frees run outside it.
			rth = rt_hash_table[i];
			rt_hash_table[i] = nullptr;
		}
		while (rth) {
			// Read the link before handing the entry to rt_free, which gives up this walk's claim
			// on it.
			rt_cache_entry* next = chain_next(rth);
			rt_free(rth);
			rth = next;
		}
	}
}

// Called by rt_cache_insert when a chain is too long and has no idle entry to evict. Changing the
// generation retires the old entries and reseeds rt_hash; the periodic change is then pushed back,
// as one has just been made.
void rt_emergency_hash_rebuild()
{
	if (net_ratelimit())
		printk("<4>Route hash chain too long!\n<4>Adjust your secret_interval!\n");
	// Saved before the timer is touched, so a pending timer moves exactly one interval past its
	// old deadline instead of restarting from now.
	unsigned long old_expires = rt_secret_timer.expires;
	bool pending = del_timer(&rt_secret_timer);
	rt_cache_invalidate();
	if (ip_rt_secret_interval && pending)
		(void)mod_timer(&rt_secret_timer, old_expires + ip_rt_secret_interval);
	else if (ip_rt_secret_interval)
		(void)mod_timer(&rt_secret_timer, jiffies + ip_rt_secret_interval);
}

void rt_secret_rebuild(unsigned long)
{
	rt_cache_invalidate();
	// A zero interval leaves the timer unarmed; rt_secret_interval_changed arms it again when the
	// setting becomes non-zero.
	if (ip_rt_secret_interval)
		(void)mod_timer(&rt_secret_timer, jiffies + ip_rt_secret_interval);
}

// The ageing work.
unsigned age_rover;
// Ages a slice of the table per run, continuing where the last run stopped, and measures chain
// lengths on the way to set ip_rt_max_chain.
void rt_check_expire()
{
	// The slice is the table size times interval over timeout, so a full sweep takes about one
	// timeout. With 1024 buckets and the defaults, 1024 * 60000 / 300000 gives 204 buckets per
	// run. The product is 64-bit because it can exceed 32 bits.
	u64 mult = static_cast<u64>(ip_rt_gc_interval) << rt_hash_log;
	unsigned goal = ip_rt_gc_timeout > 1 ? static_cast<unsigned>(mult / ip_rt_gc_timeout) : static_cast<unsigned>(mult);
	if (goal > rt_hash_mask)
		goal = rt_hash_mask + 1;
	unsigned long samples = 0, sum = 0, sum2 = 0;
	unsigned i = age_rover;
	for (; goal > 0; goal--) {
		unsigned long tmo = ip_rt_gc_timeout;
		unsigned length = 0;
		i = (i + 1) & rt_hash_mask;
		if (need_resched())
			cond_resched();
		// Counted before the empty test, so empty buckets lower the average as chains of length 0.
		samples++;
		if (!rt_hash_table[i])
			continue;
		bh_guard bh;
		rt_cache_entry** rthp = &rt_hash_table[i];
		rt_cache_entry* rth;
		while ((rth = *rthp)) {
			if (rt_is_expired(rth)) {
				*rthp = chain_next(rth);
				rt_free(rth);
				continue;
			}
			if (rth->u_dst.expires) {
				// An entry with a deadline is judged by that deadline alone: it stays until then
				// however idle it is, and afterwards it is unlinked even if still referenced.
				if (time_before_eq(jiffies, rth->u_dst.expires)) {
					tmo >>= 1;
					rthp = &chain_next(rth);
					goto count;
				}
			} else if (!rt_may_expire(rth, tmo, ip_rt_gc_timeout)) {
				// Each survivor halves the timeout for the entries behind it, so long chains are
				// trimmed harder: 300000, then 150000, then 75000.
				tmo >>= 1;
				rthp = &chain_next(rth);
				goto count;
			}
			*rthp = chain_next(rth);
			rt_free(rth);
			continue;
count: {
			// Counted once per (destination, source, arrival) triple.
			bool seen = false;
			// Only entries ahead of this one are compared, so the first of a group counts and
			// later variants, differing for instance in TOS or mark, do not.
			for (rt_cache_entry* a = rt_hash_table[i]; a != rth; a = chain_next(a))
				if (a->key.daddr == rth->key.daddr && a->key.saddr == rth->key.saddr &&
					a->key.in_ifindex == rth->key.in_ifindex) {
					seen = true;
					break;
				}
			if (!seen)
				length += 8;
		}
		}
		sum += length;
		sum2 += static_cast<unsigned long>(length) * length;
	}
	if (samples) {
		// The limit is the mean plus four standard deviations. For an average of 16 (two entries)
		// and a deviation of 12, (16 + 48) >> 3 gives 8, which does not exceed the default
		// elasticity of 8, so the elasticity is used.
		unsigned long avg = sum / samples;
		unsigned long sd = int_sqrt(sum2 / samples - avg * avg);
		unsigned long lim = (avg + 4 * sd) >> 3;
		ip_rt_max_chain = lim > static_cast<unsigned long>(ip_rt_gc_elasticity) ? static_cast<int>(lim)
											   : ip_rt_gc_elasticity;
	}
	age_rover = i;
}

void rt_age_work_fn(work*)
{
	rt_check_expire();
	(void)schedule_delayed_work(&rt_age_work, ip_rt_gc_interval);
}

// Entry operations -----------------------------------------------------------------

dst* rt_dst_check(dst*, u32) { return nullptr; }

// Releases the references the entry owns on its peer and its in_device. Blackhole entries use it
// too, which is why rt_blackhole_copy takes its own references to both.
void rt_dst_destroy(dst* d)
{
	rt_cache_entry* rt = rt_of(d);
	if (rt->peer_ref) {
		inet_peer_release(rt->peer_ref);
		rt->peer_ref = nullptr;
	}
	if (rt->out_ipdev) {
		in_dev_put(rt->out_ipdev);
		rt->out_ipdev = nullptr;
	}
}

// Moves an entry off a departing device by swapping its in_device for the loopback one. The new
// reference is obtained before the old one is released, and if loopback has none the entry is left
// unchanged.
void rt_dst_ifdown(dst* d, net_device* dev, int)
{
	rt_cache_entry* rt = rt_of(d);
	net_device* lo = init_net.loopback_dev;
	if (dev != lo && rt->out_ipdev && rt->out_ipdev->device == dev) {
		in_device* loopback_idev = in_dev_get(lo);
		if (loopback_idev) {
			in_dev_put(rt->out_ipdev);
			rt->out_ipdev = loopback_idev;
		}
	}
}

// Consumes the caller's reference whenever it returns null; when it returns d, the caller still
// holds it.
dst* rt_dst_negative_advice(dst* d)
{
	rt_cache_entry* rt = rt_of(d);
	if (d->obsolete) {
		ip_rt_put(rt);
		return nullptr;
	}
	if ((rt->route_flags & RTCF_REDIRECTED) || d->expires) {
		// The hash uses the current generation. If that has changed since the entry was linked,
		// the walk may search another chain and miss it; the reference is still dropped and a
		// later walk removes the entry as expired.
		unsigned hash = rt_hash(rt->key.daddr, rt->key.saddr, rt->key.out_ifindex, rt_genid);
		rt_cache_unlink(hash, rt);
		return nullptr;
	}
	return d;
}

void rt_dst_link_failure(skbuff* skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	if (rt_cache_entry* rt = skb_rtable(skb))
		dst_set_expires(&rt->u_dst, 0);
}

// Only ever lowers the path MTU, and ignores values below 68 or a locked metric. A value under
// ip_rt_min_pmtu is raised to it and the metric is locked, so later updates are ignored: with the
// default, a report of 300 stores 552.
void rt_dst_update_pmtu(dst* d, u32 mtu)
{
	if (dst_mtu(d) > mtu && mtu >= 68 && !dst_metric_locked(d, RTAX_MTU)) {
		if (mtu < static_cast<u32>(ip_rt_min_pmtu)) {
			mtu = ip_rt_min_pmtu;
			// Metrics are numbered from 1 but stored from 0, hence the - 1 on the index; the lock
			// word holds one bit per metric number.
			d->metrics[RTAX_LOCK - 1] |= 1u << RTAX_MTU;
		}
		d->metrics[RTAX_MTU - 1] = mtu;
		dst_set_expires(d, ip_rt_mtu_expires);
		(void)call_netevent_notifiers(NETEVENT_PMTU_UPDATE, d);
	}
}

} // namespace

dst_family_ops ipv4_rt_dst_ops = {
	2,
	0x0008,   // 0x0800 in network order
	0,
	rt_cache_collect,
	rt_dst_check,
	rt_dst_destroy,
	rt_dst_ifdown,
	rt_dst_negative_advice,
	rt_dst_link_failure,
	rt_dst_update_pmtu,
	nullptr,
	{ 0 },
	nullptr,
};

namespace {

void rt_blackhole_update_pmtu(dst*, u32) {}

dst_family_ops rt_blackhole_dst_ops = {
	2,
	0x0008,
	0,
	nullptr,
	rt_dst_check,
	rt_dst_destroy,
	nullptr,
	nullptr,
	nullptr,
	rt_blackhole_update_pmtu,
	nullptr,
	{ 0 },
	nullptr,
};

} // namespace

// Replaces *rp with a copy that discards all traffic in both directions. The reference on the
// original is consumed in either case; on allocation failure *rp becomes null and -ENOMEM is
// returned.
int rt_blackhole_copy(rt_cache_entry** rp)
{
	rt_cache_entry* ort = *rp;
	// Entries of both kinds come from the one route-entry cache.
	rt_blackhole_dst_ops.slab = ipv4_rt_dst_ops.slab;
	auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&rt_blackhole_dst_ops));
	if (rt) {
		dst* d = &rt->u_dst;
		// This one reference belongs to the caller. It must be in place before __dst_free below,
		// which would otherwise find the entry unused.
		atomic_set(&d->refcount, 1);
		d->use_count = 1;
		d->input = dst_discard;
		d->output = dst_discard;
		memcpy(d->metrics, ort->u_dst.metrics, sizeof(d->metrics));
		d->device = ort->u_dst.device;
		if (d->device)
			netdev_ref_get(d->device);
		rt->key = ort->key;
		rt->out_ipdev = ort->out_ipdev;
		if (rt->out_ipdev)
			in_dev_hold(rt->out_ipdev);
		rt->generation = rt_genid;
		rt->route_flags = ort->route_flags;
		rt->route_type = ort->route_type;
		rt->path_dst = ort->path_dst;
		rt->path_src = ort->path_src;
		rt->route_ifindex = ort->route_ifindex;
		rt->next_hop = ort->next_hop;
		rt->reply_src = ort->reply_src;
		rt->peer_ref = ort->peer_ref;
		if (rt->peer_ref)
			atomic_inc(&rt->peer_ref->refs);
		// Destroyed as soon as the caller lets go of it.
		__dst_free(d);
	}
	ip_rt_put(ort);
	*rp = rt;
	return rt ? 0 : -ENOMEM;
}

u32 rt_generation_current() { return rt_genid; }
void rt_drop_entry(rt_cache_entry* rt) { rt_drop(rt); }
rt_cache_entry* rt_cache_chain(unsigned i) { return rt_hash_table[i]; }
rt_cache_entry* rt_cache_chain_next(rt_cache_entry* rt) { return chain_next(rt); }
bool rt_cache_entry_expired(const rt_cache_entry* rt) { return rt_is_expired(rt); }

// Keeps the time already waited when the interval changes. Going from 600000 to 200000 with 500000
// left gives 500000 - 400000 = 100000 still to wait; a negative result fires at once. A timer that
// was not pending starts a full new interval.
void rt_secret_interval_changed(int old_value)
{
	int new_value = ip_rt_secret_interval;
	if (new_value == old_value)
		return;
	// Pending state and deadline are read before del_timer, which clears the pending state.
	bool pending = timer_pending(&rt_secret_timer);
	long remaining = pending ? static_cast<long>(rt_secret_timer.expires - jiffies) : new_value;
	del_timer(&rt_secret_timer);
	if (!new_value)
		return;
	if (pending) {
		if (remaining < 0)
			remaining = 0;
		remaining += new_value - old_value;
		if (remaining < 0)
			remaining = 0;
	}
	(void)mod_timer(&rt_secret_timer, jiffies + remaining);
}
void rt_cache_new_generation() { rt_cache_invalidate(); }
bool rt_caching(const net_namespace*) { return rt_caching_on(); }
unsigned rt_cache_hash_size() { return rt_hash_mask + 1; }
unsigned rt_cache_rebuilds() { return rt_rebuilds; }

// The generation is part of the hash, so a new generation also spreads the same keys differently.
// Inserting and looking up must pass the same interface: the arrival one for input routes, the
// outgoing one for output routes.
unsigned rt_hash(u32 daddr, u32 saddr, int idx, u32 genid)
{
	return jhash_3words(daddr, saddr, static_cast<u32>(idx), genid) & rt_hash_mask;
}

rt_cache_entry* rt_alloc_entry() { return reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_rt_dst_ops)); }

// Retires every entry by generation. A negative delay stops there and leaves the memory to later
// walks; otherwise the chains are emptied at once.
void rt_cache_drop_all(net_namespace*, int delay)
{
	rt_cache_invalidate();
	if (delay >= 0)
		rt_do_flush(!in_softirq());
}

// Drops the caller's reference and takes rt out of the given chain, along with any expired entries
// met on the way. If rt is not in that chain, only the reference is dropped.
void rt_cache_unlink(unsigned hash, rt_cache_entry* rt)
{
	bh_guard bh;
	ip_rt_put(rt);
	rt_cache_entry** rthp = &rt_hash_table[hash];
	rt_cache_entry* aux;
	while ((aux = *rthp)) {
		if (aux == rt || rt_is_expired(aux)) {
			*rthp = chain_next(aux);
			rt_free(aux);
			continue;
		}
		rthp = &chain_next(aux);
	}
}

// On a hit the route is attached to the packet and marked as used. A false return means the caller
// has to resolve the route itself, either because nothing matched or because caching is off.
bool rt_input_lookup(skbuff* skb, u32 daddr, u32 saddr, u8 tos, int iif)
{
	if (!rt_caching_on())
		return false;
	unsigned hash = rt_hash(daddr, saddr, iif, rt_genid);
	bh_guard bh;
	for (rt_cache_entry* rth = rcu_dereference(rt_hash_table[hash]); rth; rth = chain_next(rth)) {
		// ORing in out_ifindex itself demands that it be 0, which keeps output entries sharing the
		// bucket from matching a received packet.
		if (((rth->key.daddr ^ daddr) | (rth->key.saddr ^ saddr) | static_cast<u32>(rth->key.in_ifindex ^ iif) |
			static_cast<u32>(rth->key.out_ifindex) | static_cast<u32>(rth->key.key_tos ^ tos)) == 0 &&
			rth->key.mark == skb->mark && !rt_is_expired(rth)) {
			dst_use(&rth->u_dst, jiffies);
			rt_cache_stats.in_hit++;
			skb_dst_set(skb, &rth->u_dst);
			return true;
		}
		rt_cache_stats.in_hlist_search++;
	}
	return false;
}

bool rt_output_lookup(rt_cache_entry** rp, const flow_key* flp)
{
	if (!rt_caching_on())
		return false;
	unsigned hash = rt_hash(flp->daddr, flp->saddr, flp->out_ifindex, rt_genid);
	bh_guard bh;
	for (rt_cache_entry* rth = rcu_dereference(rt_hash_table[hash]); rth; rth = chain_next(rth)) {
		// An in_ifindex of 0 marks output entries. Only the TOS bits in the mask are compared, so
		// requests differing elsewhere in the TOS share an entry.
		if (rth->key.daddr == flp->daddr && rth->key.saddr == flp->saddr && rth->key.in_ifindex == 0 &&
			rth->key.out_ifindex == flp->out_ifindex && rth->key.mark == flp->mark &&
			!((rth->key.key_tos ^ flp->key_tos) & (IPTOS_RT_MASK | RTO_ONLINK)) && !rt_is_expired(rth)) {
			dst_use(&rth->u_dst, jiffies);
			rt_cache_stats.out_hit++;
			*rp = rth;
			return true;
		}
		rt_cache_stats.out_hlist_search++;
	}
	return false;
}

// Takes over the caller's reference on rt. On success *rp is the route to use, which may be an
// equal entry already cached, rt then being dropped. On failure rt is dropped and *rp is left
// alone.
int rt_cache_insert(unsigned hash, rt_cache_entry* rt, rt_cache_entry** rp)
{
	// Permits one forced collection and retry, and only outside soft interrupts.
	bool attempts = !in_softirq();
	for (;;) {
		if (!rt_caching_on()) {
			// Used once, never linked: destroyed when the caller lets go.
			if (rt->route_type == RTN_UNICAST || rt->key.in_ifindex == 0) {
				int err = arp_bind_route_neighbour(&rt->u_dst);
				if (err) {
					if (net_ratelimit())
						printk("<4>Neighbour table failure & not caching routes.\n");
					rt_drop(rt);
					return err;
				}
			}
			__dst_free(&rt->u_dst);
			*rp = rt;
			return 0;
		}
		rt_cache_entry* cand = nullptr;
		rt_cache_entry** candp = nullptr;
		u32 min_score = ~0u;
		int chain_length = 0;
		{
			bh_guard bh;
			rt_cache_entry** rthp = &rt_hash_table[hash];
			rt_cache_entry* rth;
			while ((rth = *rthp)) {
				if (rt_is_expired(rth)) {
					*rthp = chain_next(rth);
					rt_free(rth);
					continue;
				}
				if (compare_keys(&rth->key, &rt->key)) {
					*rthp = chain_next(rth);
					// Moves the match to the front so that frequent routes are found early. This
					// also works when it is already the head: the unlink makes its successor the
					// head, and the entry is then put back before it.
					chain_next(rth) = rt_hash_table[hash];
					rcu_assign_pointer(rt_hash_table[hash], rth);
					dst_use(&rth->u_dst, jiffies);
					rt_drop(rt);
					*rp = rth;
					return 0;
				}
				if (!atomic_read(&rth->u_dst.refcount)) {
					u32 score = rt_score(rth);
					// Starting from the largest value and using <= guarantees that a first idle
					// entry is accepted, and on a tie picks the one further from the head.
					if (score <= min_score) {
						cand = rth;
						candp = rthp;
						min_score = score;
					}
				}
				chain_length++;
				rthp = &chain_next(rth);
			}
			if (cand) {
				// At most one idle entry is evicted per insertion, and only once the chain exceeds
				// the elasticity. The rebuild below is reached only if every entry in the chain is
				// in use.
				if (chain_length > ip_rt_gc_elasticity) {
					*candp = chain_next(cand);
					rt_free(cand);
				}
			} else if (chain_length > ip_rt_max_chain) {
				rt_rebuilds++;
				if (!rt_caching_on())
					printk("<4>%s: %d rebuilds is over limit, route caching disabled\n",
						rt->u_dst.device ? rt->u_dst.device->name : "?", rt_rebuilds);
				rt_emergency_hash_rebuild();
			}
		}
		// Unicast and output routes need a neighbour before they are published, so a lookup cannot
		// find one still unbound. This runs after the chain guard is released.
		if (rt->route_type == RTN_UNICAST || rt->key.in_ifindex == 0) {
			int err = arp_bind_route_neighbour(&rt->u_dst);
			if (err) {
				if (err != -ENOBUFS) {
					rt_drop(rt);
					return err;
				}
				if (attempts) {
					attempts = false;
					int saved_elasticity = ip_rt_gc_elasticity;
					int saved_min_interval = ip_rt_gc_min_interval;
					// An elasticity of 1 sets the target at one entry per bucket, and a minimum
					// interval of 0 defeats the early return in rt_cache_collect. Both are
					// restored before the retry, which walks the chain again because the
					// collection may have changed it.
					ip_rt_gc_elasticity = 1;
					ip_rt_gc_min_interval = 0;
					(void)rt_cache_collect(&ipv4_rt_dst_ops);
					ip_rt_gc_min_interval = saved_min_interval;
					ip_rt_gc_elasticity = saved_elasticity;
					continue;
				}
				if (net_ratelimit())
					printk("<4>Neighbour table overflow.\n");
				rt_drop(rt);
				return -ENOBUFS;
			}
		}
		bh_guard bh;
		chain_next(rt) = rt_hash_table[hash];
		// The next link is set first, so a concurrent reader that sees the new head can already
		// reach the rest of the chain.
		rcu_assign_pointer(rt_hash_table[hash], rt);
		*rp = rt;
		return 0;
	}
}

// Frees idle entries until a goal is met, tightening the timeout when a pass falls short. Returns
// 1 only if the count is still at or over ip_rt_max_size at the end, and 0 otherwise. The static
// variables carry the timeout, position and balance between calls.
int rt_cache_collect(dst_family_ops* ops)
{
	static unsigned long expire = 300000;
	static unsigned long last_gc;
	static unsigned rover;
	static int equilibrium;
	unsigned long now = jiffies;
	int goal;
	rt_cache_stats.gc_total++;
	int entries = atomic_read(&ops->entries);
	// Calls that come too soon after the last run are ignored unless the cache is full.
	if (now - last_gc < static_cast<unsigned long>(ip_rt_gc_min_interval) && entries < ip_rt_max_size) {
		rt_cache_stats.gc_ignored++;
		return 0;
	}
	// Over the elasticity limit, half the excess is freed, but at least one entry per bucket. With
	// 1024 buckets and 10000 entries the excess is 1808; half is 904, so the goal becomes 1024 and
	// equilibrium 8976.
	goal = entries - (ip_rt_gc_elasticity << rt_hash_log);
	if (goal <= 0) {
		if (equilibrium < static_cast<int>(ops->gc_thresh))
			equilibrium = ops->gc_thresh;
		goal = entries - equilibrium;
		if (goal > 0) {
			int half = goal / 2;
			int size = static_cast<int>(rt_hash_mask + 1);
			// Below the limit the balance point moves up by half the excess. With 3000 entries and
			// a balance of 1024 the excess is 1976, so equilibrium rises to 2012 and the goal is
			// 988.
			equilibrium += half < size ? half : size;
			goal = entries - equilibrium;
		}
	} else {
		int half = goal / 2;
		int size = static_cast<int>(rt_hash_mask + 1);
		goal = half > size ? half : size;
		equilibrium = entries - goal;
	}
	if (now - last_gc >= static_cast<unsigned long>(ip_rt_gc_min_interval))
		last_gc = now;
	if (goal <= 0) {
		// The goal is zero or negative here, so this pulls equilibrium down to the present number
		// of entries.
		equilibrium += goal;
		goto work_done;
	}
	do {
		unsigned k = rover;
		for (int i = static_cast<int>(rt_hash_mask); i >= 0; i--) {
			unsigned long tmo = expire;
			k = (k + 1) & rt_hash_mask;
			bh_guard bh;
			rt_cache_entry** rthp = &rt_hash_table[k];
			rt_cache_entry* rth;
			while ((rth = *rthp)) {
				if (!rt_is_expired(rth) && !rt_may_expire(rth, tmo, expire)) {
					tmo >>= 1;
					rthp = &chain_next(rth);
					continue;
				}
				*rthp = chain_next(rth);
				rt_free(rth);
				goal--;
			}
			// The goal is checked between buckets, so a chain is always finished and the goal may
			// be overshot.
			if (goal <= 0)
				break;
		}
		rover = k;
		if (goal <= 0)
			goto work_done;
		rt_cache_stats.gc_goal_miss++;
		if (expire == 0)
			break;
		// The pass fell short, so the base timeout is halved for the next pass or the next call;
		// with a count under the maximum the function is content to stop here.
		expire >>= 1;
		if (atomic_read(&ops->entries) < ip_rt_max_size)
			return 0;
	} while (!in_softirq() && time_before_eq(jiffies, now));
	if (atomic_read(&ops->entries) < ip_rt_max_size)
		return 0;
	if (net_ratelimit())
		printk("<4>dst cache overflow\n");
	rt_cache_stats.gc_dst_overflow++;
	return 1;
work_done:
	// Meeting the goal relaxes the timeout a little, up to ip_rt_gc_timeout; a cache below its
	// threshold returns straight to the full timeout.
	expire += ip_rt_gc_min_interval;
	if (expire > static_cast<unsigned long>(ip_rt_gc_timeout) ||
		atomic_read(&ops->entries) < static_cast<int>(ops->gc_thresh))
		expire = ip_rt_gc_timeout;
	return 0;
}

// Needs the device, path_dst and a default next_hop already set in rt, since it overrides next_hop
// only for a gateway that is directly on the link. Metrics from the route win, and gaps are filled
// from the device and the defaults.
void rt_fill_nexthop(rt_cache_entry* rt, const fib_lookup_result* res)
{
	fib_info* fi = res->fi;
	net_device* dev = rt->u_dst.device;
	if (fi) {
		if (fib_res_gw(*res) && fib_res_nh(*res)->nh_scope == RT_SCOPE_LINK)
			rt->next_hop = fib_res_gw(*res);
		memcpy(rt->u_dst.metrics, fi->fib_metrics, sizeof(rt->u_dst.metrics));
		if (fi->fib_metrics[RTAX_MTU - 1] == 0) {
			rt->u_dst.metrics[RTAX_MTU - 1] = dev->mtu;
			// A locked MTU without a value means path discovery cannot lower it, so routes through
			// a gateway are held to 576.
			if (dst_metric_locked(&rt->u_dst, RTAX_MTU) && rt->next_hop != rt->path_dst && dev->mtu > 576)
				rt->u_dst.metrics[RTAX_MTU - 1] = 576;
		}
	} else {
		rt->u_dst.metrics[RTAX_MTU - 1] = dev->mtu;
	}
	if (dst_metric(&rt->u_dst, RTAX_HOPLIMIT) == 0)
		rt->u_dst.metrics[RTAX_HOPLIMIT - 1] = ip_default_ttl_value;
	if (dst_mtu(&rt->u_dst) > 65520)
		rt->u_dst.metrics[RTAX_MTU - 1] = 65520;
	if (dst_metric(&rt->u_dst, RTAX_ADVMSS) == 0) {
		// Leaves room for 20 bytes each of IP and TCP header: an MTU of 1500 gives 1460, while 280
		// gives 240, which is raised to the default minimum of 256.
		u32 mss = dev->mtu - 40;
		rt->u_dst.metrics[RTAX_ADVMSS - 1] = mss > static_cast<u32>(ip_rt_min_advmss) ? mss : ip_rt_min_advmss;
	}
	if (dst_metric(&rt->u_dst, RTAX_ADVMSS) > 65495)
		rt->u_dst.metrics[RTAX_ADVMSS - 1] = 65495;
	rt->route_type = res->type;
}

// Applies a "fragmentation needed" report to the matching output entries, given the header of the
// packet that was too big. Returns the resulting MTU, or new_mtu if no entry supplied one. With
// estimate_only no entry is changed.
unsigned short rt_frag_needed(net_namespace*, const void* iph_v, unsigned short new_mtu, net_device* dev,
	rt_pmtu_update how)
{
	static constexpr unsigned short plateau[] = { 32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128 };
	const u8* iph = static_cast<const u8*>(iph_v);
	u16 tot_len;
	// Header fields are copied out bytewise because the quoted header may not be aligned.
	memcpy(&tot_len, iph + 2, 2);
	unsigned short old_mtu = ntohs(tot_len);
	unsigned ihl = (iph[0] & 0xf) * 4;
	u32 skeys[2], daddr;
	memcpy(&skeys[0], iph + 12, 4);
	memcpy(&daddr, iph + 16, 4);
	skeys[1] = 0;
	// The original request may have left the source or the output interface open, and the key
	// records it that way. All four combinations are therefore hashed, and path_src checks that
	// the entry really used this source.
	int ikeys[2] = { dev->ifindex, 0 };
	unsigned short est_mtu = 0;
	for (int k = 0; k < 2; k++) {
		for (int i = 0; i < 2; i++) {
			unsigned hash = rt_hash(daddr, skeys[i], ikeys[k], rt_genid);
			bh_guard bh;
			for (rt_cache_entry* rth = rt_hash_table[hash]; rth; rth = chain_next(rth)) {
				if (rth->key.daddr != daddr || rth->key.saddr != skeys[i] || rth->path_dst != daddr ||
					rth->path_src != skeys[0] || rth->key.in_ifindex != 0 ||
					rth->key.out_ifindex != ikeys[k] || dst_metric_locked(&rth->u_dst, RTAX_MTU) ||
					rt_is_expired(rth))
					continue;
				unsigned short mtu = new_mtu;
				// A reported size that is too small or no smaller than the packet is useless, so
				// the next plateau below the packet length is taken. A 1500-byte packet with a
				// report of 1500 gives 1492. With a report of 0, an entry at 1500 and a 20-byte
				// header, 1480 is used and gives 576.
				if (new_mtu < 68 || new_mtu >= old_mtu) {
					if (mtu == 0 && old_mtu >= dst_mtu(&rth->u_dst) && old_mtu >= 68 + ihl)
						old_mtu -= ihl;
					mtu = 68;
					for (unsigned short p : plateau)
						if (old_mtu > p) {
							mtu = p;
							break;
						}
				}
				if (mtu <= dst_mtu(&rth->u_dst)) {
					if (mtu < dst_mtu(&rth->u_dst)) {
						if (how == rt_pmtu_update::estimate_only) {
							est_mtu = mtu < ip_rt_min_pmtu ? static_cast<unsigned short>(ip_rt_min_pmtu) : mtu;
							continue;
						}
						dst_confirm(&rth->u_dst);
						if (mtu < ip_rt_min_pmtu) {
							mtu = ip_rt_min_pmtu;
							rth->u_dst.metrics[RTAX_LOCK - 1] |= 1u << RTAX_MTU;
						}
						rth->u_dst.metrics[RTAX_MTU - 1] = mtu;
						dst_set_expires(&rth->u_dst, ip_rt_mtu_expires);
					}
					// Also reached when the entry already has this MTU, so the caller gets an
					// answer though nothing was changed.
					est_mtu = mtu;
				}
			}
		}
	}
	return est_mtu ? est_mtu : new_mtu;
}

// Sizes and allocates the table, then derives the limits and starts the secret timer and the
// ageing work. The slab and table must exist before any entry is allocated or looked up.
void rt_cache_init()
{
	ip_dst_slab = kmem_cache_create("ip_dst_cache", sizeof(rt_cache_entry), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED,
		nullptr);
	ipv4_rt_dst_ops.slab = ip_dst_slab;
	unsigned long entries = rhash_entries;
	if (!entries) {
		unsigned long bytes = num_physpages * PAGE_SIZE;
		// Larger machines get one bucket per 32 KiB of memory, smaller ones one per 128 KiB. With
		// 4 KiB pages, 131072 pages are 512 MiB and give 16384 buckets.
		entries = num_physpages >= 131072 ? bytes >> 15 : bytes >> 17;
	}
	unsigned log = 0;
	// Rounds down to a power of two, as rt_hash masks instead of dividing: 5000 becomes 4096. The
	// table has between 2 and 1048576 buckets.
	while ((1ul << (log + 1)) <= entries && log < 20)
		log++;
	if (log < 1)
		log = 1;
	unsigned long size = 1ul << log;
	unsigned long bytes = size * sizeof(rt_cache_entry*);
	void* p = bytes <= PAGE_SIZE ? kzalloc(bytes, GFP_KERNEL) : alloc_pages_exact(bytes, GFP_KERNEL);
	if (!p)
		panic("IP route cache: cannot allocate the hash table\n");
	// Needed for the alloc_pages_exact case, whose pages are not cleared under GFP_KERNEL; a stray
	// value would be followed as a chain head.
	memset(p, 0, bytes);
	rt_hash_table = static_cast<rt_cache_entry**>(p);
	rt_hash_mask = size - 1;
	rt_hash_log = log;
	printk("<6>IP route cache hash table entries: %lu (order: %u, %lu bytes)\n", size, 0u, bytes);
	ipv4_rt_dst_ops.gc_thresh = size;
	ip_rt_gc_thresh = size;
	ip_rt_max_size = size * 16;
	rt_genid = static_cast<u32>(jiffies ^ (jiffies >> 7) ^ num_physpages ^ (num_physpages >> 8));
	setup_timer(&rt_secret_timer, rt_secret_rebuild, 0);
	if (ip_rt_secret_interval) {
		// The first change falls between one and two intervals from now, so its moment varies from
		// boot to boot.
		rt_secret_timer.expires = jiffies + random32() % ip_rt_secret_interval + ip_rt_secret_interval;
		add_timer(&rt_secret_timer);
	}
	INIT_DELAYED_WORK(&rt_age_work, rt_age_work_fn);
	(void)schedule_delayed_work(&rt_age_work, ip_rt_gc_interval + random32() % ip_rt_gc_interval);
}

void ip_rt_init()
{
	dst_core_init();
	neigh_netlink_init();
	rt_cache_init();
	inet_peer_init();
	arp_setup();
	devinet_init();
	ip_fib_init();
	rt_cache_views_init();
	xfrm4_init();
}
