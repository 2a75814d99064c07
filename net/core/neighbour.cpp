// Neighbour tables: entries and their state machine, the resolution queue,
// output functions and cached headers, proxy entries and the proxy queue,
// parameter sets, the periodic and forced collectors.
#include <zuvex/net/neighbour.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/byteorder.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netevent.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/net/core.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/panic.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/rcupdate.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timer.h>
#include <asm/page.h>

namespace {

// Maps network-layer keys to link-layer addresses, per device, and holds packets back while an
// address is unknown. neigh_lookup and neigh_create hand out counted entries; a packet goes
// through the entry's out function, and neigh_resolve_output starts resolution when it is needed.
// From then on neigh_timer_handler probes, retries and gives up, while neigh_update records an
// answer, switches the output functions and sends the waiting packets. The table holds one
// reference to an entry, a pending state timer another, and the entry lives until the last holder
// lets go.
neigh_table* neigh_tables;


// The result depends on hash_mask and hash_rnd, which neigh_hash_grow replaces, so it must not be
// kept across a growth.
u32 bucket_of(neigh_table* tbl, const void* key, const net_device* dev)
{
	return tbl->hash(key, dev, tbl->hash_rnd) & tbl->hash_mask;
}

neighbour** hash_alloc(unsigned entries)
{
	unsigned bytes = entries * sizeof(neighbour*);
	void* p = bytes <= PAGE_SIZE ? kzalloc(bytes, GFP_ATOMIC) : alloc_pages_exact(bytes, GFP_ATOMIC);
	if (p)
		memset(p, 0, bytes);
	return static_cast<neighbour**>(p);
}

// entries must be the count given to hash_alloc, since the size decides which allocator gets the
// memory back.
void hash_free(neighbour** h, unsigned entries)
{
	unsigned bytes = entries * sizeof(neighbour*);
	if (bytes <= PAGE_SIZE)
		kfree(h);
	else
		free_pages_exact(h, bytes);
}

// Runs under the table's write lock. new_entries must be a power of two because the mask is built
// from it. Without memory the old buckets stay in use and the chains just grow longer.
void neigh_hash_grow(neigh_table* tbl, unsigned new_entries)
{
	tbl->stats.hash_grows++;
	neighbour** nh = hash_alloc(new_entries);
	if (!nh)
		return;
	unsigned old_entries = tbl->hash_mask + 1;
	neighbour** oh = tbl->buckets;
	tbl->hash_mask = new_entries - 1;
	// A new random value changes the bucket of entries already stored, which is why the loop below
	// places them one by one.
	get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
	for (unsigned i = 0; i < old_entries; i++) {
		neighbour* n = oh[i];
		while (n) {
			neighbour* next = n->chain;
			u32 h = bucket_of(tbl, n->key, n->device);
			n->chain = nh[h];
			nh[h] = n;
			n = next;
		}
	}
	tbl->buckets = nh;
	hash_free(oh, old_entries);
}

// The entry and its cached headers are switched together, since dst_neigh_output prefers a cached
// header and would otherwise miss the change.
void neigh_set_output(neighbour* n, int (*out)(skbuff*), int (*hh_out)(skbuff*))
{
	n->out = out;
	for (hh_cache* hh = n->header_cache; hh; hh = hh->hh_next)
		hh->hh_output = hh_out;
}
void neigh_suspect(neighbour* n) { neigh_set_output(n, n->ops_ref->slow_output, n->ops_ref->slow_output); }
void neigh_connect(neighbour* n) { neigh_set_output(n, n->ops_ref->fast_output, n->ops_ref->header_output); }

bool neigh_del_timer(neighbour* n)
{
	// del_timer succeeds only while the timer is pending, so its reference is dropped here just
	// once; a handler that has already started drops that reference itself.
	if ((n->state & NUD_IN_TIMER) && del_timer(&n->state_timer)) {
		neigh_release(n);
		return true;
	}
	return false;
}

void neigh_add_timer(neighbour* n, unsigned long when)
{
	// The pending timer owns this reference, so the entry cannot be freed before its handler runs.
	neigh_clone(n);
	if (timer_pending(&n->state_timer)) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->state);
		dump_stack();
		neigh_release(n);
		(void)mod_timer(&n->state_timer, when);
		return;
	}
	n->state_timer.expires = when;
	add_timer(&n->state_timer);
}

void neigh_notify(neighbour* n)
{
	(void)call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	neigh_notify_msg(n, RTM_NEWNEIGH, 0);
}

// Forced collection: entries only the table holds go.
int neigh_forced_gc(neigh_table* tbl)
{
	int shrunk = 0;
	tbl->stats.forced_gc_runs++;
	bh_guard bh;
	for (unsigned i = 0; i <= tbl->hash_mask; i++) {
		neighbour** np = &tbl->buckets[i];
		neighbour* n;
		while ((n = *np)) {
			if (atomic_read(&n->refs) == 1 && !(n->state & NUD_PERMANENT)) {
				*np = n->chain;
				n->unlinked = 1;
				shrunk = 1;
				if (n->parms_ref->neigh_cleanup)
					n->parms_ref->neigh_cleanup(n);
				neigh_release(n);
				continue;
			}
			np = &n->chain;
		}
	}
	tbl->last_flush = jiffies;
	return shrunk;
}

neighbour* neigh_alloc(neigh_table* tbl)
{
	// Counted before the allocation, so failures below must give the count back; entries is the
	// number before this one. From gc_thresh2 on, a collection runs if the last was over 5000
	// ticks ago. From gc_thresh3 on it runs regardless, and the call fails if nothing was freed.
	int entries = atomic_add_return(1, &tbl->entries) - 1;
	if (entries >= tbl->gc_thresh3 ||
		(entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5000))) {
		if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
			atomic_dec(&tbl->entries);
			return nullptr;
		}
	}
	auto* n = static_cast<neighbour*>(kmem_cache_zalloc(tbl->slab, GFP_ATOMIC));
	if (!n) {
		atomic_dec(&tbl->entries);
		return nullptr;
	}
	skb_queue_head_init(&n->pending);
	spin_lock_init(&n->lock);
	n->last_used = n->last_updated = jiffies;
	n->state = NUD_NONE;
	n->out = neigh_discard_output;
	n->parms_ref = &tbl->parms;
	atomic_inc(&tbl->parms.refcount);
	setup_timer(&n->state_timer, neigh_timer_handler, reinterpret_cast<unsigned long>(n));
	tbl->stats.allocs++;
	n->table = tbl;
	// This first reference goes to the table in neigh_create. Until then unlinked stays 1, so
	// releasing a half-built entry passes the check in neigh_destroy.
	atomic_set(&n->refs, 1);
	n->unlinked = 1;
	return n;
}

// Unlinked from the table: its queue goes and it only discards when others
// still hold it.
void neigh_unlinked_cleanup(neighbour* n)
{
	// Goes first because it drops the timer's reference: a count other than 1 afterwards means
	// someone besides the table holds the entry.
	neigh_del_timer(n);
	if (atomic_read(&n->refs) != 1) {
		skb_queue_purge(&n->pending);
		n->out = neigh_discard_output;
		n->ops_ref = n->ops_ref;
		if (n->state & NUD_VALID)
			n->state = NUD_NOARP;
		else
			n->state = NUD_NONE;
	}
	if (n->parms_ref->neigh_cleanup)
		n->parms_ref->neigh_cleanup(n);
	neigh_notify_msg(n, RTM_DELNEIGH, 0);
	neigh_release(n);
}

// A null dev flushes the whole table. The caller holds the table's write lock.
void neigh_flush_dev(neigh_table* tbl, net_device* dev)
{
	for (unsigned i = 0; i <= tbl->hash_mask; i++) {
		neighbour** np = &tbl->buckets[i];
		neighbour* n;
		while ((n = *np)) {
			if (dev && n->device != dev) {
				np = &n->chain;
				continue;
			}
			*np = n->chain;
			n->unlinked = 1;
			neigh_unlinked_cleanup(n);
		}
	}
}

// Hashes the last four bytes of the key, so key_len must be at least 4; the shifts fold the upper
// bytes into the low bits that the mask keeps.
u32 pneigh_hash(const void* pkey, int key_len)
{
	u32 b;
	memcpy(&b, static_cast<const u8*>(pkey) + key_len - 4, 4);
	u32 h = b ^ (b >> 16);
	h ^= h >> 8;
	h ^= h >> 4;
	return h & PNEIGH_HASHMASK;
}

void pneigh_ifdown(neigh_table* tbl, net_device* dev)
{
	for (unsigned h = 0; h <= PNEIGH_HASHMASK; h++) {
		pneigh_entry** np = &tbl->phash_buckets[h];
		pneigh_entry* n;
		while ((n = *np)) {
			// An entry without a device outlives the loss of a single device and goes only when
			// dev is null.
			if (!dev || n->device == dev) {
				*np = n->next;
				if (tbl->pdestructor)
					tbl->pdestructor(n);
				if (n->device)
					netdev_ref_put(n->device);
				kfree(n);
				continue;
			}
			np = &n->next;
		}
	}
}

void proxy_queue_purge(skb_list* q)
{
	skbuff* skb;
	while ((skb = skb_dequeue(q))) {
		netdev_ref_put(skb->dev);
		kfree_skb(skb);
	}
}

void parms_rcu_free(rcu_head* head)
{
	neigh_parms* p = container_of(head, &neigh_parms::free_link);
	kfree(p);
}

} // namespace

void neigh_parms_put(neigh_parms* p)
{
	if (atomic_dec_and_test(&p->refcount))
		call_rcu(&p->free_link, parms_rcu_free);
}

// Spreads the time over half to one and a half times base: 30000 gives 15000 to 44999. A base of 0
// returns 0, which also avoids a division by zero.
unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? (random32() % base) + (base >> 1) : 0;
}

neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev)
{
	tbl->stats.lookups++;
	read_lock_guard g(&tbl->lock);
	for (neighbour* n = tbl->buckets[bucket_of(tbl, pkey, dev)]; n; n = n->chain) {
		if (n->device == dev && !memcmp(n->key, pkey, tbl->key_len)) {
			// Counted while the lock is held, before neigh_periodic_gc could unlink the entry; the
			// caller must release it.
			neigh_clone(n);
			tbl->stats.hits++;
			return n;
		}
	}
	return nullptr;
}

// The bucket depends on the device, so without one the whole table is searched and the first match
// is returned.
neighbour* neigh_lookup_nodev(neigh_table* tbl, const void* pkey)
{
	tbl->stats.lookups++;
	read_lock_guard g(&tbl->lock);
	for (unsigned i = 0; i <= tbl->hash_mask; i++)
		for (neighbour* n = tbl->buckets[i]; n; n = n->chain)
			if (!memcmp(n->key, pkey, tbl->key_len)) {
				neigh_clone(n);
				tbl->stats.hits++;
				return n;
			}
	return nullptr;
}

neighbour* neigh_create(neigh_table* tbl, const void* pkey, net_device* dev)
{
	neighbour* n = neigh_alloc(tbl);
	if (!n)
		return static_cast<neighbour*>(ERR_PTR(-ENOBUFS));
	memcpy(n->key, pkey, tbl->key_len);
	n->device = dev;
	// Taken before the hooks run, because a failing hook releases the entry and neigh_destroy puts
	// the device reference.
	netdev_ref_get(dev);
	if (tbl->constructor) {
		int err = tbl->constructor(n);
		if (err < 0) {
			neigh_release(n);
			return static_cast<neighbour*>(ERR_PTR(err));
		}
	}
	if (n->parms_ref->neigh_setup) {
		int err = n->parms_ref->neigh_setup(n);
		if (err < 0) {
			neigh_release(n);
			return static_cast<neighbour*>(ERR_PTR(err));
		}
	}
	// Dated two base times back so that the entry does not look confirmed: a base of 30000 puts it
	// 60000 ticks ago, while a reachable time drawn from that base is at most 44999.
	n->last_confirmed = jiffies - (n->parms_ref->base_reachable_time << 1);
	bh_guard bh;
	write_lock_guard g(&tbl->lock);
	// Doubles the buckets once entries outnumber them: with 8 buckets the ninth entry brings 16.
	// This must precede the bucket_of call below, whose result a growth changes.
	if (atomic_read(&tbl->entries) > static_cast<int>(tbl->hash_mask + 1))
		neigh_hash_grow(tbl, (tbl->hash_mask + 1) << 1);
	// Tested under the lock that neigh_parms_release holds while it sets dead, so no entry is
	// linked with a released set.
	if (n->parms_ref->dead) {
		neigh_release(n);
		return static_cast<neighbour*>(ERR_PTR(-EINVAL));
	}
	u32 h = bucket_of(tbl, pkey, dev);
	// The lock was not held while the entry was built, so another caller may have added the same
	// key; that entry is returned and the new one dropped, keeping one per key and device.
	for (neighbour* n1 = tbl->buckets[h]; n1; n1 = n1->chain) {
		if (n1->device == dev && !memcmp(n1->key, pkey, tbl->key_len)) {
			neigh_clone(n1);
			neigh_release(n);
			return n1;
		}
	}
	n->chain = tbl->buckets[h];
	tbl->buckets[h] = n;
	n->unlinked = 0;
	// A second reference: the first now belongs to the table, this one to the caller.
	neigh_clone(n);
	return n;
}

void neigh_destroy(neighbour* n)
{
	neigh_table* tbl = n->table;
	tbl->stats.destroys++;
	// Freeing an entry that is still linked would leave a dangling pointer in its chain, so it is
	// reported and kept.
	if (!n->unlinked) {
		printk("<4>Destroying alive neighbour %p\n", static_cast<void*>(nullptr));
		dump_stack();
		return;
	}
	if (timer_pending(&n->state_timer))
		printk("<4>Impossible event.\n");
	// Cached headers may outlive the entry, since dst objects hold counts on them; those left over
	// are switched to discarding.
	while (hh_cache* hh = n->header_cache) {
		n->header_cache = hh->hh_next;
		hh->hh_next = nullptr;
		hh->hh_seq++;
		hh->hh_output = neigh_discard_output;
		hh->hh_seq++;
		if (atomic_dec_and_test(&hh->hh_refcnt))
			kfree(hh);
	}
	skb_queue_purge(&n->pending);
	netdev_ref_put(n->device);
	neigh_parms_put(n->parms_ref);
	atomic_dec(&tbl->entries);
	kmem_cache_free(tbl->slab, n);
}

// Applies a reported state and address. Without NEIGH_UPDATE_F_ADMIN, permanent and NUD_NOARP
// entries are refused with -EPERM. An address turned down for lack of an override flag still
// returns 0, so the result does not tell whether it was taken.
int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags)
{
	bool notify = false;
	net_device* dev = n->device;
	u8 old;
	{
		bh_guard bh;
		spin_guard g(&n->lock);
		old = n->state;
		if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
			return -EPERM;
		if (!(new_state & NUD_VALID)) {
			neigh_del_timer(n);
			if (old & NUD_CONNECTED)
				neigh_suspect(n);
			n->state = new_state;
			n->last_updated = jiffies;
			notify = (old & NUD_VALID) != 0;
			goto out;
		}
		// From here on, lladdr equal to the pointer n->lladdr means that the address stays. On a
		// device with addresses, one given to an entry that was not valid counts as new even if
		// its bytes match, so the cached headers are refreshed.
		if (!dev->addr_len) {
			lladdr = n->lladdr;
		} else if (lladdr) {
			if ((old & NUD_VALID) && !memcmp(lladdr, n->lladdr, dev->addr_len))
				lladdr = n->lladdr;
		} else {
			if (!(old & NUD_VALID))
				return -EINVAL;
			lladdr = n->lladdr;
		}
		if (new_state & NUD_CONNECTED)
			n->last_confirmed = jiffies;
		n->last_updated = jiffies;
		if (old & NUD_VALID) {
			if (lladdr != n->lladdr && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
				// A weak override casts doubt on a connected entry without replacing its address:
				// the old one stays, but as NUD_STALE, so the next packet moves it to NUD_DELAY
				// and the check begins.
				if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
					lladdr = n->lladdr;
					new_state = NUD_STALE;
				} else {
					goto out;
				}
			} else if (lladdr == n->lladdr && new_state == NUD_STALE &&
				((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
				// Hearing the same address again is no reason for doubt: a NUD_REACHABLE entry
				// told NUD_STALE stays reachable and keeps its timer.
				new_state = old;
			}
		}
		if (new_state != old) {
			// Must come before the state changes, because neigh_del_timer looks at the old state
			// to decide whether a timer can be running.
			neigh_del_timer(n);
			if (new_state & NUD_IN_TIMER)
				neigh_add_timer(n, jiffies + ((new_state & NUD_REACHABLE) ? n->parms_ref->reachable_time : 0));
			n->state = new_state;
		}
		if (lladdr != n->lladdr) {
			memcpy(n->lladdr, lladdr, dev->addr_len);
			for (hh_cache* hh = n->header_cache; hh; hh = hh->hh_next) {
				if (dev->link_header_ops_ && dev->link_header_ops_->cache_update) {
					// hh_seq is odd while the header changes; neigh_hh_output repeats its copy
					// when it sees an odd or changed count.
					hh->hh_seq++;
					dev->link_header_ops_->cache_update(hh, dev, n->lladdr);
					hh->hh_seq++;
				}
			}
			// A new, unconfirmed address must not inherit the old one's confirmation, or the timer
			// could move the entry from NUD_DELAY back to NUD_REACHABLE without a probe.
			if (!(new_state & NUD_CONNECTED))
				n->last_confirmed = jiffies - (n->parms_ref->base_reachable_time << 1);
			notify = true;
		}
		if (new_state == old)
			goto out;
		if (new_state & NUD_CONNECTED)
			neigh_connect(n);
		else
			neigh_suspect(n);
		if (!(old & NUD_VALID)) {
			skbuff* skb;
			// The state is read again on each turn because the lock is dropped around the send,
			// where the output function may need this same lock. Packets left when the entry stops
			// being valid are dropped.
			while ((n->state & NUD_VALID) && (skb = __skb_dequeue(&n->pending))) {
				neighbour* n1 = n;
				if (skb->dst && skb->dst->neighbour)
					n1 = skb->dst->neighbour;
				spin_unlock(&n->lock);
				(void)n1->out(skb);
				spin_lock(&n->lock);
			}
			__skb_queue_purge(&n->pending);
		}
out:
		if (flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER)
			n->ntf_flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (n->ntf_flags | NTF_ROUTER)
									 : (n->ntf_flags & ~NTF_ROUTER);
	}
	if (notify)
		neigh_notify(n);
	return 0;
}

// Learns a host from its own request, creating an entry if there is an address to store or the
// device uses none. It reports NUD_STALE, since hearing from a host does not prove that it can be
// reached. Returns a counted entry, or null.
neighbour* neigh_event_ns(neigh_table* tbl, const u8* lladdr, const void* saddr, net_device* dev)
{
	neighbour* n = neigh_lookup(tbl, saddr, dev);
	if (!n && (lladdr || !dev->addr_len)) {
		n = neigh_create(tbl, saddr, dev);
		if (IS_ERR(n))
			n = nullptr;
	}
	if (n)
		(void)neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
	return n;
}

// Returns 0 if the caller may send now, and 1 if skb has been queued or freed. A NUD_STALE entry
// still sends to the address it has while moving to NUD_DELAY. A failed entry starts over with the
// next packet.
int __neigh_event_send(neighbour* n, skbuff* skb)
{
	int rc = 0;
	bh_guard bh;
	spin_guard g(&n->lock);
	if (n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		return 0;
	unsigned long now = jiffies;
	if (!(n->state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (n->parms_ref->mcast_solicit + n->parms_ref->app_solicit) {
			// Starts at ucast_solicit because the limit for NUD_INCOMPLETE includes that number:
			// with 3 unicast, 0 app and 3 multicast probes the count runs from 3 to 6, which
			// leaves three.
			atomic_set(&n->probe_count, n->parms_ref->ucast_solicit);
			n->state = NUD_INCOMPLETE;
			n->last_updated = now;
			neigh_add_timer(n, now + 1);
		} else {
			n->state = NUD_FAILED;
			n->last_updated = now;
			if (skb)
				kfree_skb(skb);
			return 1;
		}
	} else if (n->state & NUD_STALE) {
		neigh_del_timer(n);
		n->state = NUD_DELAY;
		n->last_updated = now;
		neigh_add_timer(n, now + n->parms_ref->delay_first_probe_time);
	}
	if (n->state == NUD_INCOMPLETE) {
		if (skb) {
			// A full queue loses its oldest packet: at unres_qlen 3 the fourth pushes out the
			// first.
			if (skb_queue_len(&n->pending) >= static_cast<u32>(n->parms_ref->unres_qlen)) {
				skbuff* old = __skb_dequeue(&n->pending);
				kfree_skb(old);
				n->table->stats.unresolved_discards++;
			}
			__skb_queue_tail(&n->pending, skb);
		}
		rc = 1;
	}
	return rc;
}

// Moves the entry on when its timer fires. The next state and time are chosen under the lock, the
// probe and the notice go out after it is released, and the final neigh_release drops the
// reference this firing owned.
void neigh_timer_handler(unsigned long data)
{
	auto* n = reinterpret_cast<neighbour*>(data);
	unsigned long now = jiffies, next = now + 1000;
	bool notify = false;
	skbuff* probe_skb = nullptr;
	bool probe = false;
	{
		spin_guard g(&n->lock);
		u8 state = n->state;
		if (!(state & NUD_IN_TIMER)) {
			printk("<4>neigh: timer & !nud_in_timer\n");
			goto out;
		}
		neigh_parms* p = n->parms_ref;
		if (state & NUD_REACHABLE) {
			// A repeated confirmation in neigh_update moves last_confirmed but not the timer, so
			// the handler extends the time: confirmed at 1000 with reachable_time 20000, it next
			// runs at 21000.
			if (time_before_eq(now, n->last_confirmed + p->reachable_time)) {
				next = n->last_confirmed + p->reachable_time;
			} else if (time_before_eq(now, n->last_used + p->delay_first_probe_time)) {
				// Out of date but recently used: wait delay_first_probe_time for a confirmation
				// before probing. An idle entry becomes NUD_STALE instead and waits for traffic.
				n->state = NUD_DELAY;
				n->last_updated = now;
				neigh_suspect(n);
				next = now + p->delay_first_probe_time;
			} else {
				n->state = NUD_STALE;
				n->last_updated = now;
				neigh_suspect(n);
				notify = true;
			}
		} else if (state & NUD_DELAY) {
			if (time_before_eq(now, n->last_confirmed + p->delay_first_probe_time)) {
				n->state = NUD_REACHABLE;
				n->last_updated = now;
				neigh_connect(n);
				notify = true;
				next = n->last_confirmed + p->reachable_time;
			} else {
				n->state = NUD_PROBE;
				n->last_updated = now;
				// With ucast_solicit 3, probes go out at counts 0, 1 and 2, and the run that finds
				// 3 fails the entry. The first is sent in this same run.
				atomic_set(&n->probe_count, 0);
				next = now + p->retrans_time;
			}
		} else {
			next = now + p->retrans_time;
		}
		if ((n->state & (NUD_INCOMPLETE | NUD_PROBE))) {
			int max = n->state & NUD_PROBE ? p->ucast_solicit : p->ucast_solicit + p->app_solicit + p->mcast_solicit;
			if (atomic_read(&n->probe_count) >= max) {
				n->state = NUD_FAILED;
				n->last_updated = now;
				notify = true;
				n->table->stats.res_failed++;
				skbuff* skb;
				while (n->state == NUD_FAILED && (skb = __skb_dequeue(&n->pending))) {
					// Unlocked because the hook may come back to this entry; the loop then checks
					// that the state is still NUD_FAILED.
					spin_unlock(&n->lock);
					if (n->ops_ref->report_unreachable)
						n->ops_ref->report_unreachable(n, skb);
					else
						kfree_skb(skb);
					spin_lock(&n->lock);
				}
				__skb_queue_purge(&n->pending);
			}
		}
		if (n->state & NUD_IN_TIMER) {
			// Runs are at least 500 ticks apart, so a retrans_time of 100 acts as 500.
			if (time_before(next, jiffies + 500))
				next = jiffies + 500;
			if (!timer_pending(&n->state_timer)) {
				// A reference for the new timer; the one released at the end belonged to the timer
				// that just fired.
				neigh_clone(n);
				n->state_timer.expires = next;
				add_timer(&n->state_timer);
			} else {
				(void)mod_timer(&n->state_timer, next);
			}
		}
		if (n->state & (NUD_INCOMPLETE | NUD_PROBE)) {
			// The solicit hook gets a copy of the first waiting packet, since the original may be
			// sent or dropped once the lock is released. It gets null if nothing waits or the copy
			// fails.
			skbuff* first = skb_peek(&n->pending);
			if (first)
				probe_skb = skb_copy(first, GFP_ATOMIC);
			probe = true;
		}
	}
	if (probe) {
		if (n->ops_ref->solicit)
			n->ops_ref->solicit(n, probe_skb);
		atomic_inc(&n->probe_count);
		if (probe_skb)
			kfree_skb(probe_skb);
	}
out:
	if (notify)
		neigh_notify(n);
	neigh_release(n);
}

// Cleans one bucket per run and rearms itself. The interval is half the base time divided by the
// number of buckets: 30000 and 8 buckets give 15000 / 8 = 1875 ticks, so a full pass takes about
// 15000.
void neigh_periodic_gc(unsigned long data)
{
	auto* tbl = reinterpret_cast<neigh_table*>(data);
	tbl->stats.periodic_gc_runs++;
	write_lock_guard g(&tbl->lock);
	if (time_after(jiffies, tbl->last_rand + 300000)) {
		tbl->last_rand = jiffies;
		for (neigh_parms* p = &tbl->parms; p; p = p->next)
			p->reachable_time = neigh_rand_reach_time(p->base_reachable_time);
	}
	tbl->hash_chain_gc = (tbl->hash_chain_gc + 1) & tbl->hash_mask;
	neighbour** np = &tbl->buckets[tbl->hash_chain_gc];
	neighbour* n;
	while ((n = *np)) {
		u8 state = n->state;
		if (!(state & (NUD_PERMANENT | NUD_IN_TIMER))) {
			// A confirmation counts as use, so gc_stale_time starts from the later of the two.
			if (time_before(n->last_used, n->last_confirmed))
				n->last_used = n->last_confirmed;
			if (atomic_read(&n->refs) == 1 &&
				(state == NUD_FAILED || time_after(jiffies, n->last_used + n->parms_ref->gc_stale_time))) {
				*np = n->chain;
				n->unlinked = 1;
				if (n->parms_ref->neigh_cleanup)
					n->parms_ref->neigh_cleanup(n);
				neigh_notify_msg(n, RTM_DELNEIGH, 0);
				neigh_release(n);
				continue;
			}
		}
		np = &n->chain;
	}
	unsigned long expire = (tbl->parms.base_reachable_time >> 1) / (tbl->hash_mask + 1);
	if (!expire)
		expire = 1;
	if (expire > 1000)
		(void)mod_timer(&tbl->gc_timer, round_jiffies(jiffies + expire));
	else
		(void)mod_timer(&tbl->gc_timer, jiffies + expire);
}

// Forgets the entries of dev but keeps its proxy entries, which neigh_ifdown removes as well.
void neigh_changeaddr(neigh_table* tbl, net_device* dev)
{
	bh_guard bh;
	write_lock_guard g(&tbl->lock);
	neigh_flush_dev(tbl, dev);
}

int neigh_ifdown(neigh_table* tbl, net_device* dev)
{
	{
		bh_guard bh;
		write_lock_guard g(&tbl->lock);
		neigh_flush_dev(tbl, dev);
		pneigh_ifdown(tbl, dev);
	}
	// Outside the table's lock: del_timer_sync waits for a running handler, and a proxy_redo hook
	// wanting that lock would never finish. The purge empties the whole queue, not just the
	// packets of dev.
	del_timer_sync(&tbl->proxy_timer);
	proxy_queue_purge(&tbl->proxy_queue);
	return 0;
}

// The callback runs under the read lock with soft interrupts off, so it must not sleep or change
// the table.
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie)
{
	bh_guard bh;
	read_lock_guard g(&tbl->lock);
	for (unsigned i = 0; i <= tbl->hash_mask; i++)
		for (neighbour* n = tbl->buckets[i]; n; n = n->chain)
			cb(n, cookie);
}

// Takes no lock itself, so the caller has to hold the table's write lock. A nonzero result from cb
// unlinks the entry and drops the table's reference; other holders keep theirs.
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*))
{
	for (unsigned i = 0; i <= tbl->hash_mask; i++) {
		neighbour** np = &tbl->buckets[i];
		neighbour* n;
		while ((n = *np)) {
			if (cb(n)) {
				*np = n->chain;
				n->unlinked = 1;
				if (n->parms_ref->neigh_cleanup)
					n->parms_ref->neigh_cleanup(n);
				neigh_release(n);
				continue;
			}
			np = &n->chain;
		}
	}
}

// Output -----------------------------------------------------------------------------

int neigh_discard_output(skbuff* skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}

namespace {

// Gives d a cached header for protocol, reusing one from the entry's list if possible. Called with
// n->lock held, which keeps two senders from adding the same type twice. On failure d stays
// without one.
void neigh_hh_init(neighbour* n, dst* d, u16 protocol)
{
	net_device* dev = d->device;
	hh_cache* hh;
	for (hh = n->header_cache; hh; hh = hh->hh_next)
		if (hh->hh_type == protocol)
			break;
	if (!hh) {
		hh = static_cast<hh_cache*>(kzalloc(sizeof(hh_cache), GFP_ATOMIC));
		if (!hh)
			return;
		hh->hh_type = protocol;
		atomic_set(&hh->hh_refcnt, 0);
		if (dev->link_header_ops_->cache(dev, n->lladdr, hh)) {
			kfree(hh);
			return;
		}
		// One count for the entry's list, which neigh_destroy drops, and a further one below for
		// d.
		atomic_inc(&hh->hh_refcnt);
		hh->hh_next = n->header_cache;
		n->header_cache = hh;
		hh->hh_output = (n->state & NUD_CONNECTED) ? n->ops_ref->header_output : n->ops_ref->slow_output;
	}
	atomic_inc(&hh->hh_refcnt);
	d->cached_header = hh;
}

bool build_header(skbuff* skb, net_device* dev, const neighbour* n)
{
	return dev->link_header_ops_ && dev->link_header_ops_->create &&
	       dev->link_header_ops_->create(skb, dev, ntohs(skb->protocol), n->lladdr, nullptr, skb->len) >= 0;
}

} // namespace

int neigh_resolve_output(skbuff* skb)
{
	// held owns the buffer, so an early error return frees it; consumed and release give that
	// ownership up.
	skb_ref held = skb_ref::adopt(skb);
	dst* d = skb->dst;
	neighbour* n = d ? d->neighbour : nullptr;
	if (!d || !n) {
		printk("neigh_resolve_output: dst=%p neigh=%p\n", static_cast<void*>(nullptr), static_cast<void*>(nullptr));
		return -EINVAL;
	}
	(void)skb_pull(skb, skb->network_header - skb->data);
	if (neigh_event_send(n, skb)) {
		held.consumed(); // queued until the address is known
		return 0;
	}
	net_device* dev = n->device;
	bool ok;
	{
		bh_guard bh;
		spin_guard g(&n->lock);
		if (dev->link_header_ops_ && dev->link_header_ops_->cache && !d->cached_header)
			neigh_hh_init(n, d, d->ops->protocol);
		ok = build_header(skb, dev, n);
	}
	if (ok)
		return n->ops_ref->xmit(held.release());
	return -EINVAL;
}

// Does not call neigh_event_send, so it relies on the entry already having a usable address. The
// header is built under n->lock, so neigh_update cannot change lladdr halfway.
int neigh_connected_output(skbuff* skb)
{
	dst* d = skb->dst;
	neighbour* n = d->neighbour;
	(void)skb_pull(skb, skb->network_header - skb->data);
	bool ok;
	{
		bh_guard bh;
		spin_guard g(&n->lock);
		ok = build_header(skb, n->device, n);
	}
	if (ok)
		return n->ops_ref->xmit(skb);
	kfree_skb(skb);
	return -EINVAL;
}

int neigh_compat_output(skbuff* skb)
{
	net_device* dev = skb->dev;
	(void)skb_pull(skb, skb->network_header - skb->data);
	// The header is built without a destination; if that fails, the rebuild hook gets its turn. A
	// nonzero result from rebuild means it has taken the packet, which is then not sent here.
	if (dev->link_header_ops_ && dev->link_header_ops_->create &&
		dev->link_header_ops_->create(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
		dev->link_header_ops_->rebuild && dev->link_header_ops_->rebuild(skb))
		return 0;
	return dev_queue_xmit(skb);
}

int neigh_hh_output(hh_cache* hh, skbuff* skb)
{
	// Rounded up to 16: a 14-byte Ethernet header copies 16 bytes, 2 of them padding in front, and
	// skb_push then takes in just the 14. The headroom must hold the rounded length.
	unsigned hh_alen = (hh->hh_len + 15) & ~15u;
	u32 seq;
	do {
		seq = hh->hh_seq;
		// An Ethernet header takes one 16-byte unit, copied in line (a
		// memcpy is a call of its own in this freestanding build).
		if (hh_alen == 16)
			__builtin_memcpy(skb->data - 16, hh->hh_data, 16);
		else
			memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
	} while ((seq & 1) || seq != hh->hh_seq);
	(void)skb_push(skb, hh->hh_len);
	return hh->hh_output(skb);
}

int dst_neigh_output(skbuff* skb)
{
	dst* d = skb->dst;
	if (d->cached_header)
		return neigh_hh_output(d->cached_header, skb);
	if (d->neighbour)
		return d->neighbour->out(skb);
	kfree_skb(skb);
	return -EINVAL;
}

// Parameter sets -----------------------------------------------------------------------

neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl)
{
	auto* p = static_cast<neigh_parms*>(kzalloc(sizeof(neigh_parms), GFP_KERNEL));
	if (!p)
		return nullptr;
	*p = tbl->parms;
	// The copy above also took the default set's count, link and device fields, so the new set is
	// given its own.
	p->table = tbl;
	atomic_set(&p->refcount, 1);
	p->reachable_time = neigh_rand_reach_time(p->base_reachable_time);
	p->sysctl_dir = nullptr;
	p->dead = 0;
	if (dev) {
		if (dev->ops && dev->ops->setup_neighbour_parms && dev->ops->setup_neighbour_parms(dev, p)) {
			kfree(p);
			return nullptr;
		}
		netdev_ref_get(dev);
	}
	p->device = dev;
	bh_guard bh;
	write_lock_guard g(&tbl->lock);
	p->next = tbl->parms.next;
	tbl->parms.next = p;
	return p;
}

// Unlinks a set and drops its creator's count; null and the table's built-in set are ignored.
// Entries using the set keep it alive, while dead makes neigh_create refuse to link further ones.
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms)
{
	if (!parms || parms == &tbl->parms)
		return;
	{
		bh_guard bh;
		write_lock_guard g(&tbl->lock);
		neigh_parms** pp;
		for (pp = &tbl->parms.next; *pp; pp = &(*pp)->next)
			if (*pp == parms)
				break;
		if (!*pp) {
			printk("neigh_parms_release: not found\n");
			return;
		}
		*pp = parms->next;
		parms->dead = 1;
	}
	if (parms->device) {
		netdev_ref_put(parms->device);
		parms->device = nullptr;
	}
	neigh_parms_put(parms);
}

// Index 0 finds the table's own set, which has no device and heads the chain.
neigh_parms* neigh_parms_lookup(neigh_table* tbl, int ifindex)
{
	for (neigh_parms* p = &tbl->parms; p; p = p->next)
		if ((p->device && p->device->ifindex == ifindex) || (!p->device && !ifindex))
			return p;
	return nullptr;
}

// Proxy entries ------------------------------------------------------------------------

pneigh_entry* __pneigh_lookup(neigh_table* tbl, net_namespace*, const void* pkey, net_device* dev)
{
	int key_len = tbl->key_len;
	// An entry without a device matches whatever dev is asked for.
	for (pneigh_entry* n = tbl->phash_buckets[pneigh_hash(pkey, key_len)]; n; n = n->next)
		if (!memcmp(n->key, pkey, key_len) && (n->device == dev || !n->device))
			return n;
	return nullptr;
}

pneigh_entry* pneigh_lookup(neigh_table* tbl, net_namespace* net, const void* pkey, net_device* dev, int creat)
{
	int key_len = tbl->key_len;
	u32 h = pneigh_hash(pkey, key_len);
	{
		bh_guard bh;
		read_lock_guard g(&tbl->lock);
		if (pneigh_entry* n = __pneigh_lookup(tbl, net, pkey, dev))
			return n;
	}
	if (!creat)
		return nullptr;
	// The table's lock is dropped between search and insertion, as the allocation may sleep; RTNL
	// keeps a second creator from adding the same key meanwhile.
	if (!rtnl_is_locked())
		rtnl_assert("net/core/neighbour");
	auto* n = static_cast<pneigh_entry*>(kzalloc(sizeof(pneigh_entry) + key_len, GFP_KERNEL));
	if (!n)
		return nullptr;
	memcpy(n->key, pkey, key_len);
	n->device = dev;
	if (dev)
		netdev_ref_get(dev);
	if (tbl->pconstructor && tbl->pconstructor(n)) {
		if (dev)
			netdev_ref_put(dev);
		kfree(n);
		return nullptr;
	}
	bh_guard bh;
	write_lock_guard g(&tbl->lock);
	n->next = tbl->phash_buckets[h];
	tbl->phash_buckets[h] = n;
	return n;
}

int pneigh_remove_entry(neigh_table* tbl, net_namespace*, const void* pkey, net_device* dev)
{
	int key_len = tbl->key_len;
	u32 h = pneigh_hash(pkey, key_len);
	pneigh_entry* found = nullptr;
	{
		bh_guard bh;
		write_lock_guard g(&tbl->lock);
		for (pneigh_entry** np = &tbl->phash_buckets[h]; *np; np = &(*np)->next) {
			pneigh_entry* n = *np;
			// Unlike __pneigh_lookup, the device has to match exactly, so naming a device does not
			// remove an entry that has none.
			if (!memcmp(n->key, pkey, key_len) && n->device == dev) {
				*np = n->next;
				found = n;
				break;
			}
		}
	}
	if (!found)
		return -ENOENT;
	if (tbl->pdestructor)
		tbl->pdestructor(found);
	if (found->device)
		netdev_ref_put(found->device);
	kfree(found);
	return 0;
}

// The due time of a delayed proxy answer travels in the buffer's control
// area (the neighbour layer's part of it).
struct neigh_skb_cb {
	unsigned long sched_next;
	unsigned flags;
};
constexpr unsigned LOCALLY_ENQUEUED = 0x1;
static_assert(sizeof(neigh_skb_cb) <= sizeof(skbuff::cb));
inline neigh_skb_cb* neigh_cb(skbuff* skb) { return reinterpret_cast<neigh_skb_cb*>(skb->cb); }

void neigh_proxy_process(unsigned long data)
{
	auto* tbl = reinterpret_cast<neigh_table*>(data);
	unsigned long sched_next = 0, now = jiffies;
	skb_list due;
	skb_queue_head_init(&due);
	{
		spin_irq_guard g(&tbl->proxy_queue.lock);
		skbuff* skb = tbl->proxy_queue.next;
		while (skb != reinterpret_cast<skbuff*>(&tbl->proxy_queue)) {
			skbuff* next = skb->next;
			// The signed difference stays right when jiffies wraps. Here sched_next is the
			// shortest remaining delay, with 0 for none: packets due in 40 and 15 ticks leave 15.
			long tdif = static_cast<long>(neigh_cb(skb)->sched_next - now);
			if (tdif <= 0) {
				__skb_unlink(skb, &tbl->proxy_queue);
				__skb_queue_tail(&due, skb);
			} else if (!sched_next || tdif < static_cast<long>(sched_next)) {
				sched_next = tdif;
			}
			skb = next;
		}
		del_timer(&tbl->proxy_timer);
		if (sched_next)
			(void)mod_timer(&tbl->proxy_timer, jiffies + sched_next);
	}
	skbuff* skb;
	// Answered from a private list with the queue unlocked, so proxy_redo can call pneigh_enqueue
	// without blocking on the queue's lock.
	while ((skb = __skb_dequeue(&due))) {
		net_device* dev = skb->dev;
		if (tbl->proxy_redo && netif_running(dev))
			tbl->proxy_redo(skb);
		else
			kfree_skb(skb);
		netdev_ref_put(dev);
	}
}

void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, skbuff* skb)
{
	unsigned long now = jiffies;
	if (tbl->proxy_queue.qlen > static_cast<u32>(p->proxy_qlen)) {
		kfree_skb(skb);
		return;
	}
	// A delay of 0 answers at the next run of the queue (no random part:
	// a zero modulus would divide by zero).
	unsigned long sched_next = now + (p->proxy_delay > 0 ? random32() % p->proxy_delay : 0);
	neigh_cb(skb)->sched_next = sched_next;
	neigh_cb(skb)->flags |= LOCALLY_ENQUEUED;
	{
		spin_irq_guard g(&tbl->proxy_queue.lock);
		if (del_timer(&tbl->proxy_timer)) {
			// One timer serves the whole queue, so the earlier time wins: with a run due at 1000,
			// a packet due at 1200 leaves it at 1000.
			if (time_before(tbl->proxy_timer.expires, sched_next))
				sched_next = tbl->proxy_timer.expires;
		}
		skb_dst_drop(skb);
		// Keeps the device until neigh_proxy_process or proxy_queue_purge is done with the packet.
		netdev_ref_get(skb->dev);
		__skb_queue_tail(&tbl->proxy_queue, skb);
		(void)mod_timer(&tbl->proxy_timer, sched_next);
	}
}

bool neigh_skb_locally_enqueued(const skbuff* skb)
{
	return reinterpret_cast<const neigh_skb_cb*>(skb->cb)->flags & LOCALLY_ENQUEUED;
}

// Tables ---------------------------------------------------------------------------------

void neigh_table_init_no_netlink(neigh_table* tbl)
{
	atomic_set(&tbl->parms.refcount, 1);
	tbl->parms.table = tbl;
	tbl->parms.reachable_time = neigh_rand_reach_time(tbl->parms.base_reachable_time);
	tbl->slab = kmem_cache_create(tbl->id, tbl->entry_size, 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	if (neigh_stat_proc_create(tbl))
		panic("cannot create neighbour proc dir entry");
	tbl->hash_mask = 1;
	tbl->buckets = hash_alloc(tbl->hash_mask + 1);
	tbl->phash_buckets = static_cast<pneigh_entry**>(kzalloc((PNEIGH_HASHMASK + 1) * sizeof(pneigh_entry*), GFP_KERNEL));
	if (!tbl->buckets || !tbl->phash_buckets)
		panic("cannot allocate neighbour cache hashes");
	get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
	// Started after the buckets and the hash value are in place, since the first run may come a
	// tick later and reads them.
	setup_timer(&tbl->gc_timer, neigh_periodic_gc, reinterpret_cast<unsigned long>(tbl));
	tbl->gc_timer.expires = jiffies + 1;
	add_timer(&tbl->gc_timer);
	setup_timer(&tbl->proxy_timer, neigh_proxy_process, reinterpret_cast<unsigned long>(tbl));
	skb_queue_head_init(&tbl->proxy_queue);
	tbl->last_flush = jiffies;
	// Set ahead of now, which puts off the collector's first redraw: with reachable_time 30000 it
	// comes after more than 600000 + 300000 = 900000 ticks.
	tbl->last_rand = jiffies + tbl->parms.reachable_time * 20;
}

void neigh_table_init(neigh_table* tbl)
{
	neigh_table_init_no_netlink(tbl);
	for (neigh_table* t = neigh_tables; t; t = t->next)
		if (t->family == tbl->family) {
			// A second table of the same family is reported but still added, in front, so
			// neigh_table_by_family then finds the newer one.
			printk("<3>NEIGH: Registering multiple tables for family %d\n", tbl->family);
			dump_stack();
			break;
		}
	tbl->next = neigh_tables;
	neigh_tables = tbl;
}

int neigh_table_clear(neigh_table* tbl)
{
	// Both timers stop first, so neither handler runs while the queue, the entries and the buckets
	// go.
	del_timer_sync(&tbl->gc_timer);
	del_timer_sync(&tbl->proxy_timer);
	proxy_queue_purge(&tbl->proxy_queue);
	(void)neigh_ifdown(tbl, nullptr);
	// The flush has dropped the table's references, so a count above 0 means that someone else
	// still holds entries.
	if (atomic_read(&tbl->entries))
		printk("<2>neighbour leakage\n");
	for (neigh_table** tp = &neigh_tables; *tp; tp = &(*tp)->next)
		if (*tp == tbl) {
			*tp = tbl->next;
			break;
		}
	hash_free(tbl->buckets, tbl->hash_mask + 1);
	tbl->buckets = nullptr;
	kfree(tbl->phash_buckets);
	tbl->phash_buckets = nullptr;
	neigh_stat_proc_remove(tbl);
	kmem_cache_destroy(tbl->slab);
	tbl->slab = nullptr;
	return 0;
}

neigh_table* neigh_table_first() { return neigh_tables; }

neigh_table* neigh_table_by_family(int family)
{
	for (neigh_table* t = neigh_tables; t; t = t->next)
		if (t->family == family)
			return t;
	return nullptr;
}
