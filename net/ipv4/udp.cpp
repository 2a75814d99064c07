// UDP and the half of UDP-Lite it shares: tables of bound socks, port
// selection, best-match lookup, receive with checksum and coverage checks,
// broadcast delivery, corked sending, options, ICMP errors, /proc/net/udp.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/udp.h>
#include <zuvex/net/sockopt_rows.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/igmp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/route.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/kernel.h>
#include <zuvex/net/core.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/mmzone.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/random.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

udp_table udp_table_v4;
int sysctl_udp_mem[3];
int sysctl_udp_rmem_min;
int sysctl_udp_wmem_min;
atomic_t udp_memory_allocated;

namespace {

bool is_udplite(const sock* sk) { return udp_sk(sk)->pcflag & UDPLITE_BIT; }
snmp_block* udp_mib(bool lite) { return lite ? &ipv4_mib.udplite : &ipv4_mib.udp; }
void udp_stats_inc(bool lite, unsigned idx) { snmp_inc(udp_mib(lite), idx); }

sock* sk_of_node(hlist_link* n) { return container_of(n, &sock::sk_node); }
hlist_link* chain_marker(unsigned idx) { return reinterpret_cast<hlist_link*>((static_cast<uintptr>(idx) << 1) | 1); }
bool sk_hashed(const sock* sk) { return sk->sk_node.pprev != nullptr; }

void chain_add_head(udp_hslot* slot, sock* sk)
{
	hlist_link* n = &sk->sk_node;
	n->next = slot->first;
	if (!udp_chain_end(slot->first))
		slot->first->pprev = &n->next;
	slot->first = n;
	n->pprev = &slot->first;
}

void chain_del(sock* sk)
{
	hlist_link* n = &sk->sk_node;
	*n->pprev = n->next;
	if (!udp_chain_end(n->next))
		n->next->pprev = n->pprev;
	n->next = nullptr;
	n->pprev = nullptr;
}

udp_table* table_of(const sock* sk)
{
	return static_cast<udp_table*>(sk->sk_prot->hashinfo);
}

int ipv4_rcv_saddr_equal(const sock* sk1, const sock* sk2)
{
	const inet_sock* a = inet_sk(sk1);
	const inet_sock* b = inet_sk(sk2);
	return !a->rcv_saddr || !b->rcv_saddr || a->rcv_saddr == b->rcv_saddr;
}

// Whether sk2 on the same port stops sk from binding it.
bool udp_port_conflict(const sock* sk, const sock* sk2, int (*saddr_comp)(const sock*, const sock*))
{
	return sk2 != sk && sock_net(sk2) == sock_net(sk) && !(sk->sk_reuse && sk2->sk_reuse) &&
		(!sk2->sk_bound_dev_if || !sk->sk_bound_dev_if || sk2->sk_bound_dev_if == sk->sk_bound_dev_if) &&
		saddr_comp(sk, sk2);
}

} // namespace

int udp_lib_get_port(sock* sk, unsigned short snum, int (*saddr_comp)(const sock*, const sock*))
{
	udp_table* udptable = table_of(sk);
	if (!snum) {
		int low, high;
		inet_get_local_port_range(&low, &high);
		unsigned remaining = high - low + 1;
		u32 rand = random32();
		unsigned short first = static_cast<unsigned short>(((static_cast<u64>(rand) * remaining) >> 32) + low);
		rand = (rand | 1) * UDP_HTABLE_SIZE;
		for (unsigned last = first + UDP_HTABLE_SIZE; first != last; first++) {
			udp_hslot* hslot = &udptable->hash[first & (UDP_HTABLE_SIZE - 1)];
			u32 bitmap[512 / 32] = {};
			spin_guard g(&hslot->lock);
			bh_guard bh;
			for (hlist_link* n = hslot->first; !udp_chain_end(n); n = n->next) {
				sock* sk2 = sk_of_node(n);
				if (udp_port_conflict(sk, sk2, saddr_comp)) {
					unsigned bit = sk2->sk_hash / UDP_HTABLE_SIZE;
					bitmap[bit / 32] |= 1u << (bit % 32);
				}
			}
			snum = first;
			do {
				unsigned bit = snum / UDP_HTABLE_SIZE;
				if (low <= snum && snum <= high && !(bitmap[bit / 32] & (1u << (bit % 32)))) {
					inet_sk(sk)->num = snum;
					sk->sk_hash = snum;
					if (!sk_hashed(sk)) {
						chain_add_head(hslot, sk);
						sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
					}
					return 0;
				}
				snum = static_cast<unsigned short>(snum + rand);
			} while (snum != first);
		}
		return 1;
	}
	udp_hslot* hslot = &udptable->hash[snum & (UDP_HTABLE_SIZE - 1)];
	spin_guard g(&hslot->lock);
	bh_guard bh;
	for (hlist_link* n = hslot->first; !udp_chain_end(n); n = n->next) {
		sock* sk2 = sk_of_node(n);
		if (sk2->sk_hash == snum && udp_port_conflict(sk, sk2, saddr_comp))
			return 1;
	}
	inet_sk(sk)->num = snum;
	sk->sk_hash = snum;
	if (!sk_hashed(sk)) {
		chain_add_head(hslot, sk);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	}
	return 0;
}

int udp_v4_get_port(sock* sk, unsigned short snum) { return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal); }

void udp_lib_unhash(sock* sk)
{
	if (!sk_hashed(sk))
		return;
	udp_hslot* hslot = &table_of(sk)->hash[sk->sk_hash & (UDP_HTABLE_SIZE - 1)];
	spin_guard g(&hslot->lock);
	bh_guard bh;
	if (sk_hashed(sk)) {
		chain_del(sk);
		inet_sk(sk)->num = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
}

namespace {

int udp_score(sock* sk, net_namespace* net, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
	if (sock_net(sk) != net || sk->sk_hash != hnum)
		return -1;
	inet_sock* inet = inet_sk(sk);
	int score = sk->sk_family == AF_INET ? 1 : 0;
	if (inet->rcv_saddr) {
		if (inet->rcv_saddr != daddr)
			return -1;
		score += 2;
	}
	if (inet->daddr) {
		if (inet->daddr != saddr)
			return -1;
		score += 2;
	}
	if (inet->dport) {
		if (inet->dport != sport)
			return -1;
		score += 2;
	}
	if (sk->sk_bound_dev_if) {
		if (sk->sk_bound_dev_if != dif)
			return -1;
		score += 2;
	}
	return score;
}

sock* udp4_lookup(net_namespace* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, udp_table* udptable)
{
	unsigned short hnum = ntohs(dport);
	unsigned hash = hnum & (UDP_HTABLE_SIZE - 1);
	udp_hslot* hslot = &udptable->hash[hash];
	bh_guard bh;
begin:
	{
		sock* result = nullptr;
		int badness = -1;
		hlist_link* n;
		for (n = hslot->first; !udp_chain_end(n); n = n->next) {
			sock* sk = sk_of_node(n);
			int score = udp_score(sk, net, saddr, sport, daddr, hnum, dif);
			if (score > badness) {
				result = sk;
				badness = score;
			}
		}
		// Moved to another chain while we walked it: start again.
		if (udp_chain_index(n) != hash)
			goto begin;
		if (result) {
			if (atomic_read(&result->sk_refcnt) == 0)
				goto begin;
			sock_hold(result);
			if (udp_score(result, net, saddr, sport, daddr, hnum, dif) < badness) {
				sock_put(result);
				goto begin;
			}
		}
		return result;
	}
}

} // namespace

sock* udp4_lib_lookup(net_namespace* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
	return udp4_lookup(net, saddr, sport, daddr, dport, dif, &udp_table_v4);
}

// Receive ------------------------------------------------------------------------------

namespace {

// Trims to len bytes; a complete hardware sum no longer covers the data.
[[nodiscard]] int pskb_trim_rcsum(skbuff* skb, unsigned len)
{
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return pskb_trim(skb, len);
}

int udplite_checksum_init(skbuff* skb, const udphdr* uh)
{
	if (uh->check == 0) {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "UDPLITE: zeroed checksum field\n");
		return 1;
	}
	unsigned cscov = ntohs(uh->len);
	if (cscov == 0) {
		cscov = skb->len;
	} else if (cscov < sizeof(udphdr) || cscov > skb->len) {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "UDPLITE: bad csum coverage %d/%d\n", cscov, skb->len);
		return 1;
	} else if (cscov < skb->len) {
		UDP_SKB_CB(skb)->partial_cov = 1;
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
	}
	UDP_SKB_CB(skb)->cscov = static_cast<u16>(cscov);
	return 0;
}

int udp4_csum_init(skbuff* skb, const udphdr* uh, int proto)
{
	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);
	if (proto == IPPROTO_UDPLITE) {
		int err = udplite_checksum_init(skb, uh);
		if (err)
			return err;
	}
	const iphdr* iph = ip_hdr(skb);
	if (uh->check == 0) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	} else if (skb->ip_summed == CHECKSUM_COMPLETE) {
		if (!csum_tcpudp_magic(iph->saddr, iph->daddr, static_cast<u16>(skb->len), static_cast<u8>(proto), skb->csum))
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	if (skb->ip_summed != CHECKSUM_UNNECESSARY)
		skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, static_cast<u16>(skb->len), static_cast<u8>(proto), 0);
	return 0;
}

} // namespace

// Verifies the deferred checksum over the covered bytes: true when bad.
bool udp_lib_checksum_bad(skbuff* skb)
{
	if (skb->ip_summed == CHECKSUM_UNNECESSARY)
		return false;
	u32 sum = skb_checksum(skb, 0, UDP_SKB_CB(skb)->cscov, skb->csum);
	if (csum_fold(sum))
		return true;
	if (!UDP_SKB_CB(skb)->partial_cov)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	return false;
}

int udp_queue_to_sock(sock* sk, skbuff* skb)
{
	bool lite = is_udplite(sk);
	int rc = sock_queue_rcv_skb(sk, skb);
	if (rc < 0) {
		if (rc == -ENOMEM) {
			udp_stats_inc(lite, UDP_MIB_RCVBUFERRORS);
			atomic_inc(&sk->sk_drops);
		}
		udp_stats_inc(lite, UDP_MIB_INERRORS);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

namespace {

int udp_deliver_to_sock(sock* sk, skbuff* skb)
{
	udp_sock* up = udp_sk(sk);
	bool lite = is_udplite(sk);
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
		goto drop;
	if (up->encap_type && up->encap_rcv && skb->len > sizeof(udphdr)) {
		int ret = up->encap_rcv(sk, skb);
		if (ret <= 0) {
			udp_stats_inc(lite, UDP_MIB_INDATAGRAMS);
			return -ret;
		}
	}
	if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
		if (up->pcrlen == 0) {
			if (net_ratelimit())
				printk(KERN_WARNING "UDPLITE: partial coverage %d while full coverage %d requested\n",
					UDP_SKB_CB(skb)->cscov, skb->len);
			goto drop;
		}
		if (UDP_SKB_CB(skb)->cscov < up->pcrlen) {
			if (net_ratelimit())
				printk(KERN_WARNING "UDPLITE: coverage %d too small, need min %d\n", UDP_SKB_CB(skb)->cscov,
					up->pcrlen);
			goto drop;
		}
	}
	if (sk->sk_attached_filter && udp_lib_checksum_bad(skb))
		goto drop;
	{
		int rc = 0;
		spin_guard g(&sk->sk_lock.slock);
		if (!sk->sk_lock.owned)
			rc = sk->sk_backlog_rcv(sk, skb);
		else
			sk_add_backlog(sk, skb);
		return rc;
	}
drop:
	udp_stats_inc(lite, UDP_MIB_INERRORS);
	kfree_skb(skb);
	return -1;
}

bool udp_mcast_match(sock* s, net_namespace* net, u16 hnum, u16 rmt_port, u32 loc_addr, u32 rmt_addr, int dif)
{
	inet_sock* inet = inet_sk(s);
	if (sock_net(s) != net || s->sk_hash != hnum || (inet->daddr && inet->daddr != rmt_addr) ||
		(inet->dport != rmt_port && inet->dport) || (inet->rcv_saddr && inet->rcv_saddr != loc_addr) ||
		(s->sk_bound_dev_if && s->sk_bound_dev_if != dif))
		return false;
	return ip_mc_source_allowed(s, loc_addr, rmt_addr, dif);
}

int udp4_mcast_deliver(net_namespace* net, skbuff* skb, const udphdr* uh, u32 saddr, u32 daddr, udp_table* udptable)
{
	int dif = skb->dev ? skb->dev->ifindex : 0;
	u16 hnum = ntohs(uh->dest);
	udp_hslot* hslot = &udptable->hash[hnum & (UDP_HTABLE_SIZE - 1)];
	spin_guard g(&hslot->lock);
	bh_guard bh;
	sock* sk = nullptr;
	hlist_link* n;
	for (n = hslot->first; !udp_chain_end(n); n = n->next) {
		if (udp_mcast_match(sk_of_node(n), net, hnum, uh->source, daddr, saddr, dif)) {
			sk = sk_of_node(n);
			break;
		}
	}
	if (!sk) {
		kfree_skb(skb);
		return 0;
	}
	for (;;) {
		sock* next = nullptr;
		for (n = sk->sk_node.next; !udp_chain_end(n); n = n->next) {
			if (udp_mcast_match(sk_of_node(n), net, hnum, uh->source, daddr, saddr, dif)) {
				next = sk_of_node(n);
				break;
			}
		}
		if (!next) {
			if (udp_deliver_to_sock(sk, skb) > 0)
				kfree_skb(skb);
			break;
		}
		if (skbuff* skb1 = skb_clone(skb, GFP_ATOMIC)) {
			if (udp_deliver_to_sock(sk, skb1) > 0)
				kfree_skb(skb1);
		}
		sk = next;
	}
	return 0;
}

} // namespace

int udp4_lib_rcv(skbuff* skb, udp_table* udptable, int proto)
{
	bool lite = proto == IPPROTO_UDPLITE;
	net_namespace* net = &init_net;
	rtable* rt = skb_rtable(skb);
	unsigned short ulen;
	const iphdr* iph;
	udphdr* uh;
	u32 saddr, daddr;

	if (!pskb_may_pull(skb, sizeof(udphdr)))
		goto drop;
	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);
	if (ulen > skb->len)
		goto short_packet;
	if (proto == IPPROTO_UDP) {
		if (ulen < sizeof(*uh) || pskb_trim_rcsum(skb, ulen))
			goto short_packet;
		uh = udp_hdr(skb);
	}
	if (udp4_csum_init(skb, uh, proto))
		goto csum_error;
	iph = ip_hdr(skb);
	saddr = iph->saddr;
	daddr = iph->daddr;
	if (rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return udp4_mcast_deliver(net, skb, uh, saddr, daddr, udptable);
	if (sock* sk = udp4_lookup(net, saddr, uh->source, daddr, uh->dest, skb->dev ? skb->dev->ifindex : 0,
		    udptable)) {
		int ret = udp_deliver_to_sock(sk, skb);
		sock_put(sk);
		return ret > 0 ? -ret : 0;
	}
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
		goto drop;
	if (udp_lib_checksum_bad(skb))
		goto csum_error;
	udp_stats_inc(lite, UDP_MIB_NOPORTS);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;

short_packet:
	if (net_msg_warn && net_ratelimit()) {
		iph = ip_hdr(skb);
		uh = udp_hdr(skb);
		printk(KERN_DEBUG "UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n", lite ? "-Lite" : "", &iph->saddr,
			ntohs(uh->source), ulen, skb->len, &iph->daddr, ntohs(uh->dest));
	}
	goto drop;
csum_error:
	if (net_msg_warn && net_ratelimit()) {
		iph = ip_hdr(skb);
		uh = udp_hdr(skb);
		printk(KERN_DEBUG "UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n", lite ? "-Lite" : "",
			&iph->saddr, ntohs(uh->source), &iph->daddr, ntohs(uh->dest), ntohs(uh->len));
	}
drop:
	udp_stats_inc(lite, UDP_MIB_INERRORS);
	kfree_skb(skb);
	return 0;
}

int udp_receive(skbuff* skb) { return udp4_lib_rcv(skb, &udp_table_v4, IPPROTO_UDP); }

// ICMP errors ----------------------------------------------------------------------------

void udp4_lib_err(skbuff* skb, u32 info, udp_table* udptable)
{
	const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
	const udphdr* uh = reinterpret_cast<const udphdr*>(skb->data + (iph->ihl << 2));
	int type = icmp_hdr(skb)->type;
	int code = icmp_hdr(skb)->code;
	sock* sk = udp4_lookup(&init_net, iph->daddr, uh->dest, iph->saddr, uh->source,
		skb->dev ? skb->dev->ifindex : 0, udptable);
	if (!sk) {
		icmp_stats_inc(ICMP_MIB_INERRORS);
		return;
	}
	int err = 0;
	bool harderr = false;
	inet_sock* inet = inet_sk(sk);
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			if (inet->pmtudisc != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = true;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_unreach_errors[code].fatal;
			err = icmp_unreach_errors[code].errno_;
		}
		break;
	}
	if (!inet->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_error_queue_icmp(sk, skb, err, uh->dest, info, const_cast<u8*>(reinterpret_cast<const u8*>(uh + 1)));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}

void udp_icmp_error(skbuff* skb, u32 info) { udp4_lib_err(skb, info, &udp_table_v4); }

// Sending --------------------------------------------------------------------------------

void udp_flush_pending_frames(sock* sk)
{
	udp_sock* up = udp_sk(sk);
	if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip_cork_flush(sk);
	}
}

namespace {

skbuff* write_queue_next(sock* sk, skbuff* s)
{
	return s->next == reinterpret_cast<skbuff*>(&sk->sk_write_queue) ? nullptr : s->next;
}

int udp_push_pending_frames(sock* sk)
{
	udp_sock* up = udp_sk(sk);
	inet_sock* inet = inet_sk(sk);
	flowi* fl = &inet->cork.fl;
	int err = 0;
	u32 csum = 0;
	skbuff* skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		goto out;
	{
		udphdr* uh = udp_hdr(skb);
		uh->source = fl->uli.ports.sport;
		uh->dest = fl->uli.ports.dport;
		uh->len = htons(static_cast<u16>(up->len));
		uh->check = 0;
		if (is_udplite(sk)) {
			int cscov = up->len;
			if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < up->len) {
				uh->len = htons(up->pcslen);
				if (up->pcslen)
					cscov = up->pcslen;
			}
			// Sum the covered bytes across the queued pieces.
			int left = cscov;
			for (skbuff* s = skb; s && left > 0; s = write_queue_next(sk, s)) {
				int off = static_cast<int>(s->transport_header - s->data);
				int len = static_cast<int>(s->len) - off;
				if (len > left)
					len = left;
				csum = csum_add(csum, skb_checksum(s, off, len, 0));
				left -= len;
			}
			skb->ip_summed = CHECKSUM_NONE;
		} else if (sk->sk_no_check == 1) {
			skb->ip_summed = CHECKSUM_NONE;
			goto send;
		} else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_queue_len(&sk->sk_write_queue) == 1) {
			// One piece on a device that sums: the field holds the
			// pseudo-header's sum the device starts from.
			skb->csum_start = static_cast<u16>(skb->transport_header - skb->head);
			skb->csum_offset = __builtin_offsetof(udphdr, check);
			uh->check = static_cast<u16>(~csum_tcpudp_magic(fl->saddr, fl->daddr, static_cast<u16>(up->len), sk->sk_protocol, 0));
			goto send;
		} else {
			// The pieces' sums; a first piece left to the device has none
			// of its own yet.
			if (skb->ip_summed == CHECKSUM_PARTIAL) {
				int off = static_cast<int>(skb->transport_header - skb->data + sizeof(udphdr));
				skb->csum = skb_checksum(skb, off, static_cast<int>(skb->len) - off, 0);
			}
			for (skbuff* s = skb; s; s = write_queue_next(sk, s))
				csum = csum_add(csum, s->csum);
			skb->ip_summed = CHECKSUM_NONE;
			csum = csum_add(csum, csum_partial(uh, sizeof(*uh), 0));
		}
		uh->check = csum_tcpudp_magic(fl->saddr, fl->daddr, static_cast<u16>(up->len), sk->sk_protocol, csum);
		if (uh->check == 0)
			uh->check = 0xffff;
	}
send:
	err = ip_cork_push(sk);
out:
	up->len = 0;
	up->pending = 0;
	if (!err)
		udp_stats_inc(is_udplite(sk), UDP_MIB_OUTDATAGRAMS);
	return err;
}

// The UDP header and sum of a datagram of one piece (ip_make_datagram's),
// then the IP send, which takes over the caller's reference of rt; the
// sums are those udp_push_pending_frames gives the same datagram through
// the cork.
int udp_send_one(sock* sk, skbuff* skb, rtable* rt, u32 saddr, u32 daddr, u16 dport, int ulen)
{
	udphdr* uh = udp_hdr(skb);
	uh->source = inet_sk(sk)->sport;
	uh->dest = dport;
	uh->len = htons(static_cast<u16>(ulen));
	uh->check = 0;
	if (sk->sk_no_check == 1) {
		skb->ip_summed = CHECKSUM_NONE;
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		skb->csum_start = static_cast<u16>(skb->transport_header - skb->head);
		skb->csum_offset = __builtin_offsetof(udphdr, check);
		uh->check = static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, static_cast<u16>(ulen), sk->sk_protocol, 0));
	} else {
		u32 csum = csum_add(skb->csum, csum_partial(uh, sizeof(*uh), 0));
		uh->check = csum_tcpudp_magic(saddr, daddr, static_cast<u16>(ulen), sk->sk_protocol, csum);
		if (uh->check == 0)
			uh->check = 0xffff;
	}
	int err = ip_send_datagram(sk, skb, rt);
	if (!err)
		udp_stats_inc(false, UDP_MIB_OUTDATAGRAMS);
	return err;
}

int udplite_getfrag(void* from, char* to, int offset, int len, int, skbuff*)
{
	return memcpy_fromiovecend(reinterpret_cast<unsigned char*>(to), static_cast<const iovec*>(from), offset, len);
}

} // namespace

namespace {

// Appends a datagram's data to the pending frames and sends them unless
// the socket is corked; the caller holds the socket lock.
int udp_append_locked(sock* sk, ip_getfrag_fn getfrag, msghdr* msg, int ulen, ip_send_cookie* ipc, rtable** rt,
	int corkreq)
{
	udp_sock* up = udp_sk(sk);
	up->len += ulen;
	int err = ip_cork_append(sk, getfrag, msg->msg_iov, ulen, sizeof(udphdr), ipc, rt,
		corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (skb_queue_empty(&sk->sk_write_queue))
		up->pending = 0;
	return err;
}

} // namespace

int udp_sendmsg(kiocb*, sock* sk, msghdr* msg, size_t len)
{
	inet_sock* inet = inet_sk(sk);
	udp_sock* up = udp_sk(sk);
	int ulen = static_cast<int>(len);
	ip_send_cookie ipc = {};
	rtable* rt = nullptr;
	int free = 0;
	int connected = 0;
	u32 daddr, faddr, saddr;
	u16 dport;
	u8 tos;
	int err;
	int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	bool lite = is_udplite(sk);
	ip_getfrag_fn getfrag = lite ? udplite_getfrag : ip_generic_getfrag;

	if (len > 0xffff)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (up->pending) {
		sock_guard lock(sk);
		if (up->pending) {
			if (up->pending != AF_INET)
				return -EINVAL;
			err = udp_append_locked(sk, getfrag, msg, ulen, &ipc, &rt, corkreq);
			goto out;
		}
	}
	ulen += sizeof(udphdr);
	if (msg->msg_name) {
		auto* usin = static_cast<sockaddr_in*>(msg->msg_name);
		if (msg->msg_namelen < static_cast<int>(sizeof(*usin)))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			if (usin->sin_family != AF_UNSPEC)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->daddr;
		dport = inet->dport;
		connected = 1;
	}
	ipc.addr = inet->saddr;
	ipc.oif = sk->sk_bound_dev_if;
	if (msg->msg_controllen) {
		err = ip_cmsg_parse_send(sock_net(sk), msg, &ipc);
		if (err)
			return err;
		if (ipc.opt)
			free = 1;
		connected = 0;
	}
	if (!ipc.opt)
		ipc.opt = inet->opt;
	saddr = ipc.addr;
	ipc.addr = faddr = daddr;
	if (ipc.opt && ipc.opt->srr_at) {
		if (!daddr) {
			err = -EINVAL;
			goto out;
		}
		faddr = ipc.opt->first_hop;
		connected = 0;
	}
	tos = inet->tos & IPTOS_TOS_MASK;
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) || (ipc.opt && ipc.opt->is_strictroute)) {
		tos |= RTO_ONLINK;
		connected = 0;
	}
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
		connected = 0;
	}
	if (connected)
		rt = reinterpret_cast<rtable*>(sk_dst_check(sk, 0));
	if (!rt) {
		flowi fl = {};
		fl.out_ifindex = ipc.oif;
		fl.mark = sk->sk_mark;
		fl.daddr = faddr;
		fl.saddr = saddr;
		fl.key_tos = tos;
		fl.key_proto = sk->sk_protocol;
		fl.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
		fl.uli.ports.sport = inet->sport;
		fl.uli.ports.dport = dport;
		err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 1);
		if (err) {
			if (err == -ENETUNREACH)
				ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
			goto out;
		}
		err = -EACCES;
		if ((rt->route_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
			goto out;
		if (connected)
			sk_dst_set(sk, dst_clone(&rt->u_dst));
	}
	if (msg->msg_flags & MSG_CONFIRM)
		goto do_confirm;
back_from_confirm:
	saddr = rt->path_src;
	if (!ipc.addr)
		daddr = ipc.addr = rt->path_dst;
	// An uncorked UDP datagram of one piece without options is built and
	// sent straight from the user's data: no cork, so no socket lock.  A
	// send that corks, or finds data corked by another thread meanwhile,
	// takes the cork below (which tells the latter apart).
	if (!corkreq && !lite && !ipc.opt && !up->pending) {
		skbuff* skb = ip_make_datagram(sk, getfrag, msg->msg_iov, ulen, sizeof(udphdr), rt, msg->msg_flags, &err);
		if (skb) {
			// The route's reference goes with the datagram.
			err = udp_send_one(sk, skb, rt, saddr, daddr, dport, ulen);
			rt = nullptr;
			goto out;
		}
		if (err)
			goto out;
	}
	{
		sock_guard lock(sk);
		if (up->pending) {
			lock.unlock();
			if (net_msg_warn && net_ratelimit())
				printk(KERN_DEBUG "udp cork app bug 2\n");
			err = -EINVAL;
			goto out;
		}
		inet->cork.fl.daddr = daddr;
		inet->cork.fl.uli.ports.dport = dport;
		inet->cork.fl.saddr = saddr;
		inet->cork.fl.uli.ports.sport = inet->sport;
		up->pending = AF_INET;
		err = udp_append_locked(sk, getfrag, msg, ulen, &ipc, &rt, corkreq);
	}
out:
	ip_rt_put(rt);
	if (free)
		kfree(ipc.opt);
	if (!err)
		return static_cast<int>(len);
	if (err == -ENOBUFS || (sk->sk_socket && (sk->sk_socket->flags & (1ul << SOCK_NOSPACE))))
		udp_stats_inc(lite, UDP_MIB_SNDBUFERRORS);
	return err;
do_confirm:
	dst_confirm(&rt->u_dst);
	if (!(msg->msg_flags & MSG_PROBE) || len)
		goto back_from_confirm;
	err = 0;
	goto out;
}

int udp_send_page(sock* sk, page* pg, int offset, size_t size, int flags)
{
	udp_sock* up = udp_sk(sk);
	if (!up->pending) {
		msghdr msg = {};
		msg.msg_flags = flags | MSG_MORE;
		int ret = udp_sendmsg(nullptr, sk, &msg, 0);
		if (ret < 0)
			return ret;
	}
	sock_guard lock(sk);
	if (!up->pending) {
		lock.unlock();
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "udp cork app bug 3\n");
		return -EINVAL;
	}
	ssize_t ret = ip_cork_append_page(sk, pg, offset, size, flags);
	if (ret == -EOPNOTSUPP) {
		lock.unlock();   // the plain send takes the socket lock itself
		return static_cast<int>(sock_no_sendpage(sk->sk_socket, pg, offset, size, flags));
	}
	if (ret < 0) {
		udp_flush_pending_frames(sk);
		return static_cast<int>(ret);
	}
	up->len += static_cast<int>(size);
	if (!(up->corkflag || (flags & MSG_MORE)))
		ret = udp_push_pending_frames(sk);
	if (!ret)
		ret = static_cast<ssize_t>(size);
	return static_cast<int>(ret);
}

// Receiving -------------------------------------------------------------------------------

int udp_receive_message(kiocb*, sock* sk, msghdr* msg, size_t len, int noblock, int flags, int* addr_len)
{
	inet_sock* inet = inet_sk(sk);
	auto* sin = static_cast<sockaddr_in*>(msg->msg_name);
	bool lite = is_udplite(sk);
	if (addr_len)
		*addr_len = sizeof(*sin);
	if (flags & MSG_ERRQUEUE)
		return ip_error_queue_read(sk, msg, static_cast<int>(len));
	for (;;) {
		int peeked, err;
		skbuff* skb = __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &err);
		if (!skb)
			return err;
		unsigned ulen = skb->len - sizeof(udphdr);
		unsigned copied = static_cast<unsigned>(len);
		if (copied > ulen)
			copied = ulen;
		else if (copied < ulen)
			msg->msg_flags |= MSG_TRUNC;
		// Verify the whole datagram before any of it is copied out.
		if (udp_lib_checksum_bad(skb)) {
			{
				sock_guard lock(sk);
				if (!skb_kill_datagram(sk, skb, flags))
					udp_stats_inc(lite, UDP_MIB_INERRORS);
			}
			if (noblock)
				return -EAGAIN;
			continue;
		}
		err = skb_copy_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov, static_cast<int>(copied));
		if (!err) {
			if (!peeked)
				udp_stats_inc(lite, UDP_MIB_INDATAGRAMS);
			sock_recv_timestamp(msg, sk, skb);
			if (sin) {
				sin->sin_family = AF_INET;
				sin->sin_port = udp_hdr(skb)->source;
				sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
				memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
			}
			if (inet->cmsg_flags)
				ip_cmsg_recv(msg, skb);
			err = static_cast<int>(copied);
			if (flags & MSG_TRUNC)
				err = static_cast<int>(ulen);
		}
		skb_free_datagram(sk, skb);
		return err;
	}
}

unsigned udp_poll(file* f, socket* so, poll_hook* wait)
{
	unsigned mask = datagram_poll(f, so, wait);
	sock* sk = so->sk;
	if ((mask & POLLRDNORM) && !(f->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
		bool lite = is_udplite(sk);
		skb_list* rcvq = &sk->sk_receive_queue;
		spin_irq_guard g(&rcvq->lock);
		skbuff* skb;
		while ((skb = skb_peek(rcvq)) != nullptr && udp_lib_checksum_bad(skb)) {
			udp_stats_inc(lite, UDP_MIB_INERRORS);
			__skb_unlink(skb, rcvq);
			kfree_skb(skb);
		}
		if (!skb)
			mask &= ~(POLLIN | POLLRDNORM);
	}
	return mask;
}

int udp_ioctl(sock* sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case SIOCOUTQ: {
		int amount = atomic_read(&sk->sk_wmem_alloc);
		return put_user(amount, user_ptr<int>::from_addr(arg));
	}
	case SIOCINQ: {
		unsigned long amount = 0;
		spin_irq_guard g(&sk->sk_receive_queue.lock);
		if (skbuff* skb = skb_peek(&sk->sk_receive_queue))
			amount = skb->len - sizeof(udphdr);
		g.unlock();
		return put_user(static_cast<int>(amount), user_ptr<int>::from_addr(arg));
	}
	default:
		return -ENOIOCTLCMD;
	}
}

int udp_disconnect(sock* sk, int)
{
	inet_sock* inet = inet_sk(sk);
	sk->sk_state = TCP_CLOSE;
	inet->daddr = 0;
	inet->dport = 0;
	sk->sk_bound_dev_if = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
		inet->rcv_saddr = inet->saddr = 0;
	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet->sport = 0;
	}
	sk_dst_reset(sk);
	return 0;
}

void udp_destroy(sock* sk)
{
	sock_guard lock(sk);
	udp_flush_pending_frames(sk);
}

namespace {

void udp_close(sock* sk, long) { sk_common_release(sk); }

} // namespace

// Options ---------------------------------------------------------------------------------

int udp_lib_setsockopt(sock* sk, int, int optname, user_ptr<char> optval, int optlen, int (*push)(sock*))
{
	udp_sock* up = udp_sk(sk);
	if (optlen < static_cast<int>(sizeof(int)))
		return -EINVAL;
	int val;
	if (get_user(val, optval.cast<const int>()))
		return -EFAULT;
	switch (optname) {
	case UDP_CORK:
		if (val != 0) {
			up->corkflag = 1;
		} else {
			up->corkflag = 0;
			sock_guard lock(sk);
			(void)push(sk);
		}
		return 0;
	case UDP_ENCAP:
		switch (val) {
		case 0:
		case UDP_ENCAP_ESPINUDP:
		case UDP_ENCAP_ESPINUDP_NON_IKE:
			up->encap_rcv = xfrm4_udp_encap_rcv;
			up->encap_type = static_cast<u16>(val);
			return 0;
		case UDP_ENCAP_L2TPINUDP:
			up->encap_type = static_cast<u16>(val);
			return 0;
		default:
			return -ENOPROTOOPT;
		}
	case UDPLITE_SEND_CSCOV:
	case UDPLITE_RECV_CSCOV:
		if (!(up->pcflag & UDPLITE_BIT))
			return -ENOPROTOOPT;
		if (val != 0 && val < 8)
			val = 8;
		else if (val > 0xffff)
			val = 0xffff;
		if (optname == UDPLITE_SEND_CSCOV) {
			up->pcslen = static_cast<u16>(val);
			up->pcflag |= UDPLITE_SEND_CC;
		} else {
			up->pcrlen = static_cast<u16>(val);
			up->pcflag |= UDPLITE_RECV_CC;
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

namespace {

constexpr sockopt_int_row<sock> udp_get_rows[] = {
	{ UDP_CORK, [](sock* sk) { return static_cast<int>(udp_sk(sk)->corkflag); } },
	{ UDP_ENCAP, [](sock* sk) { return static_cast<int>(udp_sk(sk)->encap_type); } },
	{ UDPLITE_SEND_CSCOV, [](sock* sk) { return static_cast<int>(udp_sk(sk)->pcslen); } },
	{ UDPLITE_RECV_CSCOV, [](sock* sk) { return static_cast<int>(udp_sk(sk)->pcrlen); } },
};

} // namespace

int udp_lib_getsockopt(sock* sk, int, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	int len;
	if (int err = sockopt_answer_len(optlen, &len))
		return err;
	return sockopt_int_answer(udp_get_rows, sk, optname, optval, optlen, len);
}

int udp_setsockopt_entry(sock* sk, int level, int optname, user_ptr<char> optval, int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt_entry(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

namespace {

void udp_v4_hash(sock*) {}

} // namespace

proto udp_prot = {
	.close = udp_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.destroy = udp_destroy,
	.setsockopt = udp_setsockopt_entry,
	.getsockopt = udp_getsockopt_entry,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_receive_message,
	.sendpage = udp_send_page,
	.backlog_rcv = udp_queue_to_sock,
	.hash = udp_v4_hash,
	.unhash = udp_lib_unhash,
	.get_port = udp_v4_get_port,
	.memory_allocated = &udp_memory_allocated,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem = &sysctl_udp_wmem_min,
	.sysctl_rmem = &sysctl_udp_rmem_min,
	.obj_size = sizeof(udp_sock),
	.hashinfo = &udp_table_v4,
	.name = "UDP",
};

// /proc/net/udp and udplite ---------------------------------------------------------------

namespace {

int udp_seq_show(seq_stream* seq, udp_table* table)
{
	seq_printf(seq, "%-127s\n",
		"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops");
	for (unsigned bucket = 0; bucket < UDP_HTABLE_SIZE; bucket++) {
		udp_hslot* hslot = &table->hash[bucket];
		spin_guard g(&hslot->lock);
		bh_guard bh;
		for (hlist_link* n = hslot->first; !udp_chain_end(n); n = n->next) {
			sock* sp = sk_of_node(n);
			if (sp->sk_family != AF_INET)
				continue;
			inet_sock* inet = inet_sk(sp);
			char line[160];
			// The pointer column would show a kernel address: 0.
			int len = snprintf(line, sizeof(line), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %d %d",
				bucket, inet->rcv_saddr, ntohs(inet->sport), inet->daddr, ntohs(inet->dport), sp->sk_state,
				atomic_read(&sp->sk_wmem_alloc), atomic_read(&sp->sk_rmem_alloc), 0, 0ul, 0u, sock_i_uid(sp), 0,
				sock_i_ino(sp), atomic_read(&sp->sk_refcnt), 0, atomic_read(&sp->sk_drops));
			seq_printf(seq, "%s%*s\n", line, len < 127 ? 127 - len : 0, "");
		}
	}
	return 0;
}

int udp_seq_show_v4(seq_stream* seq, void*) { return udp_seq_show(seq, &udp_table_v4); }
int udp_seq_show_lite(seq_stream* seq, void*) { return udp_seq_show(seq, &udplite_table); }
int udp_seq_open_v4(inode* ino, file* f) { return single_open_net(ino, f, udp_seq_show_v4); }
int udp_seq_open_lite(inode* ino, file* f) { return single_open_net(ino, f, udp_seq_show_lite); }

const file_ops udp_seq_fops_v4 = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp_seq_open_v4,
	.release = single_release_net,
};
const file_ops udp_seq_fops_lite = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp_seq_open_lite,
	.release = single_release_net,
};

} // namespace

int udp_proc_register(udp_table* table, const char* name)
{
	const file_ops* fops = table == &udp_table_v4 ? &udp_seq_fops_v4 : &udp_seq_fops_lite;
	return proc_net_fops_create(&init_net, name, 0444, fops) ? 0 : -ENOMEM;
}

void udp_proc_unregister(const char* name) { proc_net_remove(&init_net, name); }

void udp_table_setup(udp_table* table)
{
	for (unsigned i = 0; i < UDP_HTABLE_SIZE; i++) {
		table->hash[i].first = chain_marker(i);
		spin_lock_init(&table->hash[i].lock);
	}
}

void __init udp_setup()
{
	udp_table_setup(&udp_table_v4);
	unsigned long pages = totalram_pages;
	unsigned long limit = ((pages < 65536 ? pages : 65536) >> 8) * (pages >> 8) >> 1;
	if (limit < 128)
		limit = 128;
	sysctl_udp_mem[0] = static_cast<int>(limit / 4 * 3);
	sysctl_udp_mem[1] = static_cast<int>(limit);
	sysctl_udp_mem[2] = static_cast<int>(limit / 4 * 6);
	sysctl_udp_rmem_min = 4096;
	sysctl_udp_wmem_min = 4096;
}

// The IPv4 UDP table is the first namespace's: other namespaces get no
// listing of it.
int udp4_proc_net_init(net_namespace* net) { return net == &init_net ? udp_proc_register(&udp_table_v4, "udp") : 0; }
void udp4_proc_net_exit(net_namespace* net)
{
	if (net == &init_net)
		udp_proc_unregister("udp");
}
