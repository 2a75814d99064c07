// The established, listening and bind tables of connection socks: hashing,
// lookups for received segments, local ports with their sharing rules, and
// the ephemeral port search of an outgoing connection, which may take over
// the quadruple of a time-wait sock.
//
// One processor: every chain is changed and read with soft interrupts off
// under the table lock, so a lookup never meets a sock in the middle of a
// move and needs no restart.
#include <zuvex/net/inet_hashtables.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/tcp.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jhash.h>
#include <zuvex/random.h>
#include <zuvex/slab.h>

// Keeps connection socks in three chained tables under one lock, h->lock: established socks by
// quadruple with a side chain for time-wait socks, listeners by local port, and bind buckets that
// list the owners of a port. A sock first gets a bucket through inet_csk_get_port or
// inet_hash_connect, then enters a lookup table; inet_unhash and inet_put_port undo the two steps.
// The lookups return a sock with a reference the caller must drop. Time-wait socks sit in the bind
// lists beside full ones, so sk_state must be checked before full-sock fields are read.
inet_hashinfo tcp_hashinfo;
u32 inet_hash_connect_hint;

// pprev holds the address of whichever pointer leads to this link, the head or the next field of
// its predecessor, so removal needs neither the head nor a walk.
void hlist_link_add_head(hlist_link* n, hlist_link** head)
{
	n->next = *head;
	if (n->next)
		n->next->pprev = &n->next;
	*head = n;
	n->pprev = head;
}

void hlist_link_del(hlist_link* n)
{
	// A null pprev means "on no list", which makes a second removal harmless; the null stores at
	// the end keep that true.
	if (!n->pprev)
		return;
	*n->pprev = n->next;
	if (n->next)
		n->next->pprev = n->pprev;
	n->next = nullptr;
	n->pprev = nullptr;
}

// The ports share one word, local port on top: lport 0x0050 and fport 0x1234 give 0x00501234.
// Lookups must pass the ends in this same local, foreign order or they land in another chain.
u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport)
{
	return jhash_3words(laddr, faddr, static_cast<u32>(lport) << 16 | fport, inet_ehash_secret);
}

namespace {

u32 sk_ehashfn(const sock* sk)
{
	const inet_sock* inet = inet_sk(sk);
	return inet_ehashfn(inet->rcv_saddr, inet->num, inet->daddr, inet->dport);
}

// The mask replaces a modulo, so ehash_size must be a power of two: size 8 and hash 29 give bucket
// 5.
inet_ehash_bucket* ehash_bucket(inet_hashinfo* h, u32 hash) { return &h->ehash[hash & (h->ehash_size - 1)]; }

// The fields both kinds of owner have, read through the common head or the
// time-wait copies.
u32 owner_rcv_saddr(const sock* sk)
{
	if (sk->sk_state == TCP_TIME_WAIT)
		return reinterpret_cast<const tw_sock*>(sk)->tw_rcv_saddr;
	return inet_sk(sk)->rcv_saddr;
}

// The arguments are seen from an incoming segment: its source is compared with the peer (daddr,
// dport) of the owner and its destination with the local end. sport stays in network order, hnum
// is in host order. An owner without a bound device matches on any dif.
bool quad_match(const sock* sk, u32 hash, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
	// The stored full hash rules out most strangers in the chain before the fields are compared.
	if (sk->sk_hash != hash)
		return false;
	if (sk->sk_state == TCP_TIME_WAIT) {
		const tw_sock* tw = reinterpret_cast<const tw_sock*>(sk);
		return tw->tw_daddr == saddr && tw->tw_rcv_saddr == daddr && tw->tw_dport == sport &&
		       tw->tw_num == hnum && (!tw->tw_bound_dev_if || tw->tw_bound_dev_if == dif);
	}
	const inet_sock* inet = inet_sk(sk);
	return inet->daddr == saddr && inet->rcv_saddr == daddr && inet->dport == sport && inet->num == hnum &&
	       (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// Called under h->lock, hence the atomic allocation. The new bucket is already in the chain but
// has no owner, so the caller must attach a sock to it.
tcp_bind_bucket* bind_bucket_create(kmem_cache* cachep, hlist_link** head, u16 port)
{
	auto* tb = static_cast<tcp_bind_bucket*>(kmem_cache_alloc(cachep, GFP_ATOMIC));
	if (!tb)
		return nullptr;
	tb->port = port;
	tb->reuse_state = 0;
	tb->node = {};
	tb->bound_socks = nullptr;
	hlist_link_add_head(&tb->node, head);
	return tb;
}

// A bucket lives only as long as it has owners; with one left this does nothing.
void bind_bucket_release_empty(kmem_cache* cachep, tcp_bind_bucket* tb)
{
	if (tb->bound_socks)
		return;
	hlist_link_del(&tb->node);
	kmem_cache_free(cachep, tb);
}

void bind_bucket_attach_sock(sock* sk, tcp_bind_bucket* tb, u16 port)
{
	inet_sk(sk)->num = port;
	hlist_link_add_head(&sk->sk_bind_node, &tb->bound_socks);
	inet_csk(sk)->bind_hash = tb;
}

tcp_bind_bucket* bind_bucket_find(inet_hashinfo* h, u16 port)
{
	for (hlist_link* l = h->bhash[inet_bhashfn(port, h->bhash_size)]; l; l = l->next)
		if (bind_bucket_of(l)->port == port)
			return bind_bucket_of(l);
	return nullptr;
}

// The hash is computed from the addresses and ports in the sock, so these must be final before the
// call; a later change would leave it in the wrong chain.
void hash_nolisten_locked(inet_hashinfo* h, sock* sk)
{
	WARN_ON(sk_hashed(sk));
	sk->sk_hash = sk_ehashfn(sk);
	hlist_link_add_head(&sk->sk_node, &ehash_bucket(h, sk->sk_hash)->chain);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
}

// Whether the sock may claim (its bound address, port, peer): 0 and the
// sock hashed, or -EADDRNOTAVAIL.  A time-wait sock that the protocol lets
// go is returned through twp; the caller deschedules it outside the lock.
int ehash_check_unique(inet_hashinfo* h, sock* sk, u16 lport, tw_sock** twp)
{
	inet_sock* inet = inet_sk(sk);
	u32 hash = inet_ehashfn(inet->rcv_saddr, lport, inet->daddr, inet->dport);
	inet_ehash_bucket* head = ehash_bucket(h, hash);
	int dif = sk->sk_bound_dev_if;
	tw_sock* tw = nullptr;
	// Time-wait owners come first: if the protocol lets one go, the quadruple counts as free and
	// the main chain need not be searched.
	for (hlist_link* l = head->twchain; l; l = l->next) {
		sock* sk2 = sk_of_node(l);
		if (quad_match(sk2, hash, inet->daddr, inet->dport, inet->rcv_saddr, lport, dif)) {
			if (const timewait_sock_ops* ops = sk->sk_prot->twsk_prot; ops && ops->twsk_unique(sk, sk2, twp)) {
				tw = tw_of_sk(sk2);
				break;
			}
			return -EADDRNOTAVAIL;
		}
	}
	if (!tw)
		for (hlist_link* l = head->chain; l; l = l->next)
			if (quad_match(sk_of_node(l), hash, inet->daddr, inet->dport, inet->rcv_saddr, lport, dif))
				return -EADDRNOTAVAIL;
	// From here the claim succeeds. The port is stored and the sock hashed under the same hold of
	// h->lock as the search, so no other sock can take the quadruple in between.
	inet->num = lport;
	inet->sport = htons(lport);
	sk->sk_hash = hash;
	WARN_ON(sk_hashed(sk));
	hlist_link_add_head(&sk->sk_node, &head->chain);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	if (tw)
		snmp_inc(&ipv4_mib.ext, LINUX_MIB_TIMEWAITRECYCLED);
	*twp = tw;   // with the reference the uniqueness test took
	return 0;
}

} // namespace

void inet_hashinfo_init(inet_hashinfo* h)
{
	for (hlist_link*& l : h->listening_hash)
		l = nullptr;
	spin_lock_init(&h->lock);
}

void __inet_hash_nolisten(sock* sk)
{
	inet_hashinfo* h = static_cast<inet_hashinfo*>(sk->sk_prot->hashinfo);
	bh_guard bh;
	spin_guard g(&h->lock);
	hash_nolisten_locked(h, sk);
}

void inet_hash(sock* sk)
{
	// A closed sock belongs in no table; listeners go by local port alone, and other states by
	// quadruple.
	if (sk->sk_state == TCP_CLOSE)
		return;
	if (sk->sk_state != TCP_LISTEN) {
		__inet_hash_nolisten(sk);
		return;
	}
	inet_hashinfo* h = static_cast<inet_hashinfo*>(sk->sk_prot->hashinfo);
	bh_guard bh;
	spin_guard g(&h->lock);
	WARN_ON(sk_hashed(sk));
	hlist_link_add_head(&sk->sk_node, &h->listening_hash[inet_lhashfn(inet_sk(sk)->num)]);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
}

void inet_unhash(sock* sk)
{
	inet_hashinfo* h = static_cast<inet_hashinfo*>(sk->sk_prot->hashinfo);
	bh_guard bh;
	spin_guard g(&h->lock);
	// Serves listening and established socks alike, as the link itself knows its chain. The early
	// return also keeps the in-use count from dropping twice.
	if (!sk_hashed(sk))
		return;
	hlist_link_del(&sk->sk_node);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

sock* __inet_lookup_established(inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
	// The destination of the segment is the local end here, so the pairs are swapped to match the
	// order used when the sock was hashed.
	u32 hash = inet_ehashfn(daddr, hnum, saddr, sport);
	inet_ehash_bucket* head = ehash_bucket(h, hash);
	bh_guard bh;
	spin_guard g(&h->lock);
	for (hlist_link* l = head->chain; l; l = l->next) {
		sock* sk = sk_of_node(l);
		if (quad_match(sk, hash, saddr, sport, daddr, hnum, dif) && atomic_read(&sk->sk_refcnt)) {
			sock_hold(sk);
			return sk;
		}
	}
	for (hlist_link* l = head->twchain; l; l = l->next) {
		sock* sk = sk_of_node(l);
		if (quad_match(sk, hash, saddr, sport, daddr, hnum, dif)) {
			// A time-wait sock whose count has reached 0 is being freed and must not be revived,
			// so the search ends without a result.
			if (!atomic_read(&sk->sk_refcnt))
				return nullptr;
			atomic_inc(&sk->sk_refcnt);
			return sk;
		}
	}
	return nullptr;
}

// Picks the most specific listener on the port. An AF_INET sock scores 1, a matching bound address
// adds 2 and a matching device 2 more, so a wildcard gets 1 and a sock bound to both gets 5. A
// bound address or device that differs excludes the sock.
sock* __inet_lookup_listener(inet_hashinfo* h, u32 daddr, u16 hnum, int dif)
{
	bh_guard bh;
	spin_guard g(&h->lock);
	sock* result = nullptr;
	int hiscore = -1;
	for (hlist_link* l = h->listening_hash[inet_lhashfn(hnum)]; l; l = l->next) {
		sock* sk = sk_of_node(l);
		const inet_sock* inet = inet_sk(sk);
		if (inet->num != hnum)
			continue;
		int score = sk->sk_family == AF_INET ? 1 : 0;
		if (inet->rcv_saddr) {
			if (inet->rcv_saddr != daddr)
				continue;
			score += 2;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif)
				continue;
			score += 2;
		}
		// The strict comparison lets the first of equal scores win, which is the one hashed last,
		// since links are added at the head.
		if (score > hiscore) {
			hiscore = score;
			result = sk;
		}
	}
	if (result) {
		if (!atomic_read(&result->sk_refcnt))
			return nullptr;
		sock_hold(result);
	}
	return result;
}

// The child joins the bucket of its parent without a conflict check. The parent must still hold
// its port, as its bucket is used directly.
void __inet_inherit_port(sock* sk, sock* child)
{
	inet_hashinfo* h = static_cast<inet_hashinfo*>(sk->sk_prot->hashinfo);
	bh_guard bh;
	spin_guard g(&h->lock);
	tcp_bind_bucket* tb = inet_csk(sk)->bind_hash;
	hlist_link_add_head(&child->sk_bind_node, &tb->bound_socks);
	inet_csk(child)->bind_hash = tb;
}

void inet_put_port(sock* sk)
{
	inet_hashinfo* h = static_cast<inet_hashinfo*>(sk->sk_prot->hashinfo);
	bh_guard bh;
	spin_guard g(&h->lock);
	tcp_bind_bucket* tb = inet_csk(sk)->bind_hash;
	hlist_link_del(&sk->sk_bind_node);
	inet_csk(sk)->bind_hash = nullptr;
	// Port 0 marks the sock as unbound, so inet_hash_connect would search for a new port.
	inet_sk(sk)->num = 0;
	if (tb)
		bind_bucket_release_empty(h->bind_bucket_cachep, tb);
}

int inet_csk_bind_conflict(const sock* sk, const tcp_bind_bucket* tb)
{
	u32 sk_rcv_saddr = inet_sk(sk)->rcv_saddr;
	for (hlist_link* l = tb->bound_socks; l; l = l->next) {
		const sock* sk2 = sk_of_bind_node(l);
		if (sk2 == sk)
			continue;
		if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
			continue;
		if (sk->sk_reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN)
			continue;
		u32 sk2_rcv_saddr = owner_rcv_saddr(sk2);
		if (!sk2_rcv_saddr || !sk_rcv_saddr || sk2_rcv_saddr == sk_rcv_saddr)
			return 1;
	}
	return 0;
}

int inet_csk_get_port(sock* sk, unsigned short snum)
{
	inet_hashinfo* h = static_cast<inet_hashinfo*>(sk->sk_prot->hashinfo);
	bh_guard bh;
	spin_guard g(&h->lock);
	tcp_bind_bucket* tb;
	if (!snum) {
		int low, high;
		inet_get_local_port_range(&low, &high);
		int remaining = high - low + 1;
		// Starts at a random port and wraps at the end: for 100 to 109 a random 57 gives 107, then
		// 108, 109, 100. Only a port without any bucket is taken, so no conflict check is needed.
		int rover = low + static_cast<int>(random32() % static_cast<u32>(remaining));
		do {
			if (!bind_bucket_find(h, static_cast<u16>(rover)))
				break;
			if (++rover > high)
				rover = low;
		} while (--remaining > 0);
		// Reaches 0 only when every port in the range had a bucket; a hit on the last try leaves
		// 1.
		if (remaining <= 0)
			return 1;
		snum = static_cast<unsigned short>(rover);
		tb = nullptr;
	} else {
		tb = bind_bucket_find(h, snum);
		if (tb && tb->bound_socks) {
			// A positive reuse_state says that all owners allow reuse and none listened when
			// added, so a like sock skips the walk over the owners. Otherwise the protocol's own
			// check decides.
			if (!(tb->reuse_state > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN) &&
			    inet_csk(sk)->af_ops->bind_conflict(sk, tb))
				return 1;
		}
	}
	if (!tb) {
		tb = bind_bucket_create(h->bind_bucket_cachep, &h->bhash[inet_bhashfn(snum, h->bhash_size)], snum);
		if (!tb)
			return 1;
	}
	// The first owner sets the shortcut, and a later one that refuses reuse or listens clears it
	// for the rest.
	if (!tb->bound_socks)
		tb->reuse_state = sk->sk_reuse && sk->sk_state != TCP_LISTEN ? 1 : 0;
	else if (tb->reuse_state && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN))
		tb->reuse_state = 0;
	if (!inet_csk(sk)->bind_hash)
		bind_bucket_attach_sock(sk, tb, snum);
	WARN_ON(inet_csk(sk)->bind_hash != tb);
	return 0;
}

int inet_hash_connect(inet_timewait_death_row* dr, sock* sk)
{
	inet_hashinfo* h = dr->hashinfo;
	inet_sock* inet = inet_sk(sk);
	u16 snum = inet->num;
	tw_sock* tw = nullptr;
	if (snum) {
		int err;
		{
			bh_guard bh;
			spin_guard g(&h->lock);
			tcp_bind_bucket* tb = inet_csk(sk)->bind_hash;
			// As sole owner of the port, the sock cannot clash with another quadruple on it and is
			// hashed without a search.
			if (tb && tb->bound_socks == &sk->sk_bind_node && !sk->sk_bind_node.next) {
				hash_nolisten_locked(h, sk);
				return 0;
			}
			err = ehash_check_unique(h, sk, snum, &tw);
		}
		// Done after h->lock is released, because descheduling takes that lock itself. The put
		// returns the reference from the uniqueness test.
		if (tw) {
			inet_twsk_deschedule(tw, dr);
			inet_twsk_put(tw);
		}
		return err;
	}
	u32 offset = secure_ipv4_port_ephemeral(inet->rcv_saddr, inet->daddr, inet->dport) + inet_hash_connect_hint;
	int low, high;
	inet_get_local_port_range(&low, &high);
	int remaining = high - low + 1;
	{
		bh_guard bh;
		spin_guard g(&h->lock);
		for (int i = 1; i <= remaining; i++) {
			// Visits each port of the range once: low 100, remaining 10 and offset 7 give 108,
			// 109, 100 and so on.
			u16 port = static_cast<u16>(low + (i + offset) % static_cast<u32>(remaining));
			tcp_bind_bucket* tb = bind_bucket_find(h, port);
			if (tb) {
				// Zero or more means the port was taken by an explicit bind; only buckets made by
				// this search (-1) are shared, and then only for a different quadruple.
				if (tb->reuse_state >= 0)
					continue;
				if (ehash_check_unique(h, sk, port, &tw))
					continue;
			} else {
				tb = bind_bucket_create(h->bind_bucket_cachep, &h->bhash[inet_bhashfn(port, h->bhash_size)],
					port);
				if (!tb)
					return -EADDRNOTAVAIL;
				tb->reuse_state = -1;
			}
			// Moves the next search past the ports tried in this one.
			inet_hash_connect_hint += static_cast<u32>(i);
			bind_bucket_attach_sock(sk, tb, port);
			// The uniqueness test has already hashed the sock; only a fresh bucket leaves that to
			// do here.
			if (!sk_hashed(sk)) {
				inet->sport = htons(port);
				hash_nolisten_locked(h, sk);
			}
			goto found;
		}
		return -EADDRNOTAVAIL;
	}
found:
	if (tw) {
		inet_twsk_deschedule(tw, dr);
		inet_twsk_put(tw);
	}
	return 0;
}
