// The IPv4 layer of segmentation and receive coalescing: the IP header
// around the transport's helpers.  Segments of an aggregate get their own
// identification, length and header checksum; received packets are merged
// only while their headers say they are consecutive packets of one flow.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/protocol.h>
#include <zuvex/rcupdate.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

skbuff* inet_gso_split(skbuff* skb, u32 features)
{
	constexpr u16 known = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN;
	if (skb_shinfo(skb)->gso_type & ~known)
		return ERR_PTR<skbuff>(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		return ERR_PTR<skbuff>(-EINVAL);
	unsigned ihl = ip_hdr(skb)->ihl * 4u;
	if (ihl < sizeof(iphdr) || !pskb_may_pull(skb, ihl))
		return ERR_PTR<skbuff>(-EINVAL);
	const iphdr* iph = ip_hdr(skb);
	u16 id = ntohs(iph->id);
	unsigned proto = iph->protocol & (MAX_INET_PROTOS - 1);
	(void)skb_pull(skb, ihl);
	skb_reset_transport_header(skb);

	skbuff* segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
	rcu_read_lock();
	const inet_proto_handler* ops = inet_protos[proto];
	if (ops && ops->gso_segment)
		segs = ops->gso_segment(skb, features);
	rcu_read_unlock();
	if (!segs || IS_ERR(segs))
		return segs;
	for (skbuff* s = segs; s; s = s->next) {
		iphdr* h = ip_hdr(s);
		h->id = htons(id++);
		h->tot_len = htons(static_cast<u16>(s->len - s->mac_len));
		h->check = 0;
		h->check = ip_fast_csum(h, h->ihl);
	}
	return segs;
}

skbuff** inet_gro_merge(skbuff** head, skbuff* skb)
{
	skbuff** pp = nullptr;
	int flush = 1;
	if (!pskb_may_pull(skb, sizeof(iphdr))) {
		skb_gro_cb(skb)->flush |= flush;
		return nullptr;
	}
	const iphdr* iph = ip_hdr(skb);
	unsigned proto = iph->protocol & (MAX_INET_PROTOS - 1);
	rcu_read_lock();
	const inet_proto_handler* ops = inet_protos[proto];
	// Only plain 20-byte headers with a good checksum are merged.
	if (ops && ops->gro_receive && *reinterpret_cast<const u8*>(iph) == 0x45 && ip_fast_csum(iph, 5) == 0) {
		flush = ntohs(iph->tot_len) != skb->len || iph->frag_off != htons(IP_DF);
		u16 id = ntohs(iph->id);
		for (skbuff* p = *head; p; p = p->next) {
			if (!skb_gro_cb(p)->same_flow)
				continue;
			const iphdr* iph2 = ip_hdr(p);
			if (iph->protocol != iph2->protocol || iph->tos != iph2->tos || iph->saddr != iph2->saddr ||
				iph->daddr != iph2->daddr) {
				skb_gro_cb(p)->same_flow = 0;
				continue;
			}
			// Fragment field, TTL and protocol equal, identifications in a row.
			skb_gro_cb(p)->flush |= memcmp(&iph->frag_off, &iph2->frag_off, 4) != 0 ||
				static_cast<u16>(ntohs(iph2->id) + skb_gro_cb(p)->count) != id;
		}
		skb_gro_cb(skb)->flush |= flush;
		(void)skb_pull(skb, sizeof(iphdr));
		skb_reset_transport_header(skb);
		pp = ops->gro_receive(head, skb);
	}
	rcu_read_unlock();
	skb_gro_cb(skb)->flush |= flush;
	return pp;
}

int inet_gro_finish(skbuff* skb)
{
	iphdr* iph = ip_hdr(skb);
	u16 newlen = htons(static_cast<u16>(skb->len + (skb->data - skb->network_header)));
	// The header checksum follows the new length (an incremental update).
	const u32 diff[2] = { ~static_cast<u32>(iph->tot_len), newlen };
	iph->check = csum_fold(csum_partial(diff, sizeof(diff), ~static_cast<u32>(iph->check)));
	iph->tot_len = newlen;
	unsigned proto = iph->protocol & (MAX_INET_PROTOS - 1);
	int err = -ENOSYS;
	rcu_read_lock();
	const inet_proto_handler* ops = inet_protos[proto];
	if (!WARN_ON(!ops || !ops->gro_complete))
		err = ops->gro_complete(skb);
	rcu_read_unlock();
	return err;
}
