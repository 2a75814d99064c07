// Time-wait socks and the death row: the small record that replaces a
// closed connection while its sequence space must stay protected, its
// hand-over into the tables, and its reaping by a calendar of 128-tick
// slots (short lifetimes) or by the eight-slot slow wheel (60 s).
#include <zuvex/net/inet_hashtables.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/tcp.h>
#include <zuvex/bug.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>

// Replaces a closed connection by a small record held by up to three references: its creator's,
// the lookup table's and the death row's. inet_twsk_alloc makes it, __inet_twsk_hashdance swaps it
// in for the full sock, and inet_twsk_schedule queues it by lifetime until the calendar tick, the
// slow timer or its work item removes it. death_lock guards the queues and tw_count, h->lock the
// tables; the code here releases death_lock before it takes h->lock.
kmem_cache* tcp_tw_cachep;

// A twcal_hand of -1 means that the calendar is idle and its timer not armed. thread_slots is a
// bit mask of the slow slots left to the work item.
inet_timewait_death_row tcp_death_row = {
	.twcal_hand = -1,
	.twcal_jiffie = 0,
	.twcal_timer = {},
	.twcal_row = {},
	.tw_count = 0,
	.period = TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS,
	.thread_slots = 0,
	.twkill_work = {},
	.tw_timer = {},
	.slot = 0,
	.cells = {},
	.hashinfo = &tcp_hashinfo,
	.sysctl_max_tw_buckets = 16384,
	.death_lock = {},
};

namespace {

void tw_death_link(tw_sock* tw, hlist_link** head) { hlist_link_add_head(&tw->tw_death_node, head); }
// Relies on the zeroed allocation and on hlist_link_del clearing pprev.
bool tw_on_death_row(const tw_sock* tw) { return tw->tw_death_node.pprev != nullptr; }

// Unhashes and unbinds one time-wait sock; false when it was already gone.
bool twsk_kill_unhash(tw_sock* tw, inet_hashinfo* h)
{
	{
		bh_guard bh;
		spin_guard g(&h->lock);
		// Two paths may try to kill the same sock; only the one that still finds it hashed unlinks
		// it and drops the table's reference.
		if (!tw->tw_node.pprev)
			return false;
		hlist_link_del(&tw->tw_node);
		hlist_link_del(&tw->tw_bind_node);
		tcp_bind_bucket* tb = tw->tw_tb;
		tw->tw_tb = nullptr;
		// The time-wait sock may have been the last owner of the port, in which case the bucket
		// goes too.
		if (tb && !tb->bound_socks) {
			hlist_link_del(&tb->node);
			kmem_cache_free(h->bind_bucket_cachep, tb);
		}
	}
	inet_twsk_put(tw);
	return true;
}

// Kills up to the quota from one slow slot; true when more remain.
bool twdr_reap_slot(inet_timewait_death_row* dr, int slot, int* killed_out) __must_hold(dr->death_lock)
{
	int killed = 0;
	bool more = false;
	// The head is read anew on each turn, because the list may change while the lock is released
	// for the kill.
	while (hlist_link* l = dr->cells[slot]) {
		if (killed > static_cast<int>(INET_TWDR_TWKILL_QUOTA)) {
			more = true;
			break;
		}
		tw_sock* tw = reinterpret_cast<tw_sock*>(reinterpret_cast<char*>(l) - __builtin_offsetof(tw_sock, tw_death_node));
		hlist_link_del(&tw->tw_death_node);
		spin_unlock(&dr->death_lock);
		twsk_kill_unhash(tw, dr->hashinfo);
		inet_twsk_put(tw);
		killed++;
		spin_lock(&dr->death_lock);
	}
	// Adjusted once at the end, so during the loop tw_count still includes the socks already
	// killed.
	dr->tw_count -= killed;
	snmp_add(&ipv4_mib.ext, LINUX_MIB_TIMEWAITED, static_cast<unsigned long>(killed));
	*killed_out = killed;
	return more;
}

} // namespace

// The caller owns the single reference set here; hashing and scheduling each add their own. Null
// means no memory.
tw_sock* inet_twsk_alloc(const sock* sk, int substate)
{
	auto* tw = static_cast<tw_sock*>(kmem_cache_zalloc(tcp_tw_cachep, GFP_ATOMIC));
	if (!tw)
		return nullptr;
	const inet_sock* inet = inet_sk(sk);
	tw->tw_daddr = inet->daddr;
	tw->tw_rcv_saddr = inet->rcv_saddr;
	tw->tw_bound_dev_if = sk->sk_bound_dev_if;
	tw->tw_num = inet->num;
	tw->tw_sport = inet->sport;
	tw->tw_dport = inet->dport;
	tw->tw_family = sk->sk_family;
	tw->tw_reuse = sk->sk_reuse;
	// Copied rather than computed, so the record lands in the same bucket as the sock it replaces.
	tw->tw_hash = sk->sk_hash;
	tw->tw_state = TCP_TIME_WAIT;
	tw->tw_substate = static_cast<u8>(substate);
	tw->tw_transparent = inet->transparent;
	tw->tw_prot = sk->sk_prot_creator;
	atomic_set(&tw->tw_refcnt, 1);
	return tw;
}

void __inet_twsk_hashdance(tw_sock* tw, sock* sk, inet_hashinfo* h)
{
	bh_guard bh;
	spin_guard g(&h->lock);
	// The sock must still be bound: the record joins its bucket and keeps the port occupied after
	// the sock gives it up.
	tcp_bind_bucket* tb = inet_csk(sk)->bind_hash;
	WARN_ON(!tb);
	tw->tw_tb = tb;
	if (tb)
		hlist_link_add_head(&tw->tw_bind_node, &tb->bound_socks);
	// The time-wait sock goes in before the full sock leaves, so a segment
	// always finds one of the two.
	atomic_inc(&tw->tw_refcnt);
	hlist_link_add_head(&tw->tw_node, &h->ehash[tw->tw_hash & (h->ehash_size - 1)].twchain);
	if (sk_hashed(sk)) {
		hlist_link_del(&sk->sk_node);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
}

void inet_twsk_put(tw_sock* tw)
{
	if (!atomic_dec_and_test(&tw->tw_refcnt))
		return;
	if (const timewait_sock_ops* ops = tw->tw_prot ? tw->tw_prot->twsk_prot : nullptr; ops && ops->twsk_destructor)
		ops->twsk_destructor(tw);
	kmem_cache_free(tcp_tw_cachep, tw);
}

// Queues the sock or moves it to a new time. A first call takes the death row's reference; a
// repeated one unlinks the sock and reuses that reference.
void inet_twsk_schedule(tw_sock* tw, inet_timewait_death_row* dr, u32 timeo, u32 timewait_len)
{
	// Rounds up to whole calendar slots: 300 ticks give (300 + 127) >> 7 = 3, or 384 ticks.
	int slot = static_cast<int>((timeo + (1u << INET_TWDR_RECYCLE_TICK) - 1) >> INET_TWDR_RECYCLE_TICK);
	bh_guard bh;
	spin_guard g(&dr->death_lock);
	if (tw_on_death_row(tw)) {
		hlist_link_del(&tw->tw_death_node);
		dr->tw_count--;
	} else {
		atomic_inc(&tw->tw_refcnt);
	}
	hlist_link** list;
	if (slot >= static_cast<int>(INET_TWDR_RECYCLE_SLOTS)) {
		if (timeo >= timewait_len) {
			slot = INET_TWDR_TWKILL_SLOTS - 1;
		} else {
			// Rounded up in periods, then counted from the slot reaped next: 2.5 periods give 3,
			// and with dr->slot at 6 the cell is (6 + 3) & 7 = 1.
			slot = static_cast<int>((timeo + dr->period - 1) / dr->period);
			if (slot >= static_cast<int>(INET_TWDR_TWKILL_SLOTS))
				slot = INET_TWDR_TWKILL_SLOTS - 1;
		}
		tw->tw_ttd = jiffies + timeo;
		list = &dr->cells[(dr->slot + slot) & (INET_TWDR_TWKILL_SLOTS - 1)];
	} else {
		tw->tw_ttd = jiffies + (static_cast<unsigned long>(slot) << INET_TWDR_RECYCLE_TICK);
		if (dr->twcal_hand < 0) {
			// An idle calendar starts afresh with slot 0 at the current time.
			dr->twcal_hand = 0;
			dr->twcal_jiffie = jiffies;
			dr->twcal_timer.expires = dr->twcal_jiffie + (static_cast<unsigned long>(slot) << INET_TWDR_RECYCLE_TICK);
			add_timer(&dr->twcal_timer);
		} else {
			unsigned long at = jiffies + (static_cast<unsigned long>(slot) << INET_TWDR_RECYCLE_TICK);
			// The timer follows the earliest entry, so it is only ever moved forward to a sooner
			// time. The signed difference stays right when jiffies wraps.
			if (static_cast<long>(dr->twcal_timer.expires - at) > 0)
				mod_timer(&dr->twcal_timer, at);
			slot = (dr->twcal_hand + slot) & (INET_TWDR_RECYCLE_SLOTS - 1);
		}
		list = &dr->twcal_row[slot];
	}
	tw_death_link(tw, list);
	// The first entry on either queue starts the slow timer, which stops once tw_count is 0.
	if (dr->tw_count++ == 0)
		mod_timer(&dr->tw_timer, jiffies + dr->period);
}

// The caller must hold a reference of its own, since both the death row's and the table's may be
// dropped before this returns.
void inet_twsk_deschedule(tw_sock* tw, inet_timewait_death_row* dr)
{
	{
		bh_guard bh;
		spin_guard g(&dr->death_lock);
		if (tw_on_death_row(tw)) {
			hlist_link_del(&tw->tw_death_node);
			inet_twsk_put(tw);
			if (--dr->tw_count == 0)
				del_timer(&dr->tw_timer);
		}
	}
	twsk_kill_unhash(tw, dr->hashinfo);
}

void inet_twdr_twcal_tick(unsigned long data)
{
	auto* dr = reinterpret_cast<inet_timewait_death_row*>(data);
	int killed = 0;
	spin_guard g(&dr->death_lock);
	if (dr->twcal_hand >= 0) {
		unsigned long now = jiffies;
		unsigned long j = dr->twcal_jiffie;
		int slot = dr->twcal_hand;
		bool adv = false;
		bool rearmed = false;
		for (unsigned n = 0; n < INET_TWDR_RECYCLE_SLOTS; n++) {
			// j is the due time of the slot: with the hand at 5 and twcal_jiffie 1000, slot 5 is
			// due at 1000 and slot 6 at 1128. One late tick therefore empties all slots that have
			// come due.
			if (static_cast<long>(j - now) <= 0) {
				while (hlist_link* l = dr->twcal_row[slot]) {
					tw_sock* tw = reinterpret_cast<tw_sock*>(reinterpret_cast<char*>(l) -
						__builtin_offsetof(tw_sock, tw_death_node));
					hlist_link_del(&tw->tw_death_node);
					spin_unlock(&dr->death_lock);
					twsk_kill_unhash(tw, dr->hashinfo);
					inet_twsk_put(tw);
					spin_lock(&dr->death_lock);
					killed++;
				}
			} else {
				// The first slot not yet due becomes the new hand, and its time the new base, so
				// later insertions count from there.
				if (!adv) {
					adv = true;
					dr->twcal_jiffie = j;
					dr->twcal_hand = slot;
				}
				if (dr->twcal_row[slot]) {
					mod_timer(&dr->twcal_timer, j);
					rearmed = true;
					break;
				}
			}
			j += 1ul << INET_TWDR_RECYCLE_TICK;
			slot = (slot + 1) & (INET_TWDR_RECYCLE_SLOTS - 1);
		}
		// No occupied slot is left ahead, so the calendar goes idle and the next short lifetime
		// restarts it.
		if (!rearmed)
			dr->twcal_hand = -1;
	}
	dr->tw_count -= killed;
	if (dr->tw_count == 0)
		del_timer(&dr->tw_timer);
	snmp_add(&ipv4_mib.ext, LINUX_MIB_TIMEWAITKILLED, static_cast<unsigned long>(killed));
}

void inet_twdr_hangman(unsigned long data)
{
	auto* dr = reinterpret_cast<inet_timewait_death_row*>(data);
	spin_guard g(&dr->death_lock);
	if (dr->tw_count == 0)
		return;
	int killed;
	// Whatever exceeds the quota goes to the work item, which limits the time spent in the timer.
	if (twdr_reap_slot(dr, dr->slot, &killed)) {
		dr->thread_slots |= 1u << dr->slot;
		schedule_work(&dr->twkill_work);
		mod_timer(&dr->tw_timer, jiffies + dr->period);
	} else if (dr->tw_count) {
		mod_timer(&dr->tw_timer, jiffies + dr->period);
	}
	// The hand moves on even if the slot was not emptied, as its bit in thread_slots remembers the
	// rest.
	dr->slot = (dr->slot + 1) & (INET_TWDR_TWKILL_SLOTS - 1);
}

void inet_twdr_twkill_work(work* w)
{
	auto* dr = reinterpret_cast<inet_timewait_death_row*>(reinterpret_cast<char*>(w) -
		__builtin_offsetof(inet_timewait_death_row, twkill_work));
	while (dr->thread_slots) {
		bh_guard bh;
		spin_guard g(&dr->death_lock);
		for (int i = 0; i < static_cast<int>(INET_TWDR_TWKILL_SLOTS); i++) {
			if (!(dr->thread_slots & (1u << i)))
				continue;
			int killed;
			while (twdr_reap_slot(dr, i, &killed)) {
				// Between batches the lock and the soft-interrupt block are both released, since
				// schedule() may not be called with them held. They are taken again in reverse
				// order for the guards to release.
				if (need_resched()) {
					spin_unlock(&dr->death_lock);
					local_bh_enable();
					schedule();
					local_bh_disable();
					spin_lock(&dr->death_lock);
				}
			}
			// Cleared under death_lock only after the slot was found empty, so the timer cannot
			// set the bit unnoticed in between.
			dr->thread_slots &= ~(1u << i);
		}
	}
}

// Removes the time-wait socks of one family from every bucket. The chain is searched from its head
// after each removal, because h->lock is released for it and a saved position could be stale.
void inet_twsk_purge(inet_hashinfo* h, inet_timewait_death_row* dr, int family)
{
	for (u32 i = 0; i < h->ehash_size; i++) {
		for (;;) {
			tw_sock* found = nullptr;
			{
				bh_guard bh;
				spin_guard g(&h->lock);
				for (hlist_link* l = h->ehash[i].twchain; l; l = l->next) {
					tw_sock* tw = tw_of_node(l);
					if (tw->tw_family == family) {
						// Keeps the sock valid once h->lock is released, and meets the need of
						// inet_twsk_deschedule for a reference held by its caller.
						atomic_inc(&tw->tw_refcnt);
						found = tw;
						break;
					}
				}
			}
			if (!found)
				break;
			inet_twsk_deschedule(found, dr);
			inet_twsk_put(found);
		}
	}
}
