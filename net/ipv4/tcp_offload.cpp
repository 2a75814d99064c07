// TCP's segmentation and receive-coalescing helpers: cutting a large TCP
// buffer into segments of its MSS when the device cannot (generic
// segmentation offload), merging consecutive received segments of one flow
// into one buffer (generic receive offload) and preparing such a buffer
// for the stack; with the IPv4 entries of the TCP protocol handler around
// them (the pseudo-header checksums).
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/tcp.h>
#include <zuvex/string.h>

namespace {

// The header's offset-and-flags word: data offset, reserved bits, flags.
u16 tcp_flag_word(const tcphdr* th)
{
	u16 w;
	memcpy(&w, reinterpret_cast<const u8*>(th) + 12, sizeof(w));
	return w;
}

// Adds delta (a 32-bit ones'-complement quantity in network order) to the
// unfolded pseudo-header sum the check field holds while the checksum is
// partial, and folds it back.
u16 tcp_check_add(u16 check, u32 delta) { return static_cast<u16>(~csum_fold(static_cast<u32>(check) + delta)); }

// The TCP checksum of a segment of len bytes (header and data) whose data
// sum is csum.
u16 tcp_v4_check(unsigned len, u32 saddr, u32 daddr, u32 csum)
{
	return csum_tcpudp_magic(saddr, daddr, static_cast<u16>(len), IPPROTO_TCP, csum);
}

bool skb_gso_ok(const skbuff* skb, u32 features)
{
	u32 feature = static_cast<u32>(skb_shinfo(skb)->gso_type) << NETIF_F_GSO_SHIFT;
	return (features & feature) == feature && (!skb_shinfo(skb)->frag_chain || (features & NETIF_F_FRAGLIST));
}

} // namespace

int tcp_v4_gso_check(skbuff* skb)
{
	if (!pskb_may_pull(skb, sizeof(tcphdr)))
		return -EINVAL;
	if (skb_header_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -EINVAL;
	const iphdr* iph = ip_hdr(skb);
	tcphdr* th = tcp_hdr(skb);
	th->check = 0;
	th->check = static_cast<u16>(~tcp_v4_check(skb->len, iph->saddr, iph->daddr, 0));
	skb->csum_start = static_cast<u16>(skb->transport_header - skb->head);
	skb->csum_offset = __builtin_offsetof(tcphdr, check);
	skb->ip_summed = CHECKSUM_PARTIAL;
	return 0;
}

skbuff* tcp_tso_segment(skbuff* skb, u32 features)
{
	if (!pskb_may_pull(skb, sizeof(tcphdr)))
		return ERR_PTR<skbuff>(-EINVAL);
	unsigned thlen = tcp_hdr(skb)->doff * 4u;
	if (thlen < sizeof(tcphdr) || !pskb_may_pull(skb, thlen))
		return ERR_PTR<skbuff>(-EINVAL);
	tcphdr* th = tcp_hdr(skb);
	u32 oldlen = static_cast<u16>(~skb->len);
	(void)skb_pull(skb, thlen);
	unsigned mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss)
		return ERR_PTR<skbuff>(-EINVAL);

	if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
		// The device segments it: only the count is ours to set, and an
		// aggregate from an untrusted source must not bring kinds we do
		// not know.
		u16 type = skb_shinfo(skb)->gso_type;
		constexpr u16 known = SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6;
		if ((type & ~known) || !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			return ERR_PTR<skbuff>(-EINVAL);
		skb_shinfo(skb)->gso_segs = static_cast<u16>((skb->len + mss - 1) / mss);
		return nullptr;
	}

	skbuff* segs = skb_segment(skb, static_cast<int>(features));
	if (IS_ERR(segs))
		return segs;
	u32 delta = htonl(oldlen + thlen + mss);
	u32 seq = ntohl(th->seq);
	skbuff* s = segs;
	th = tcp_hdr(s);
	while (s->next) {
		th->flags &= static_cast<u8>(~(TCPHDR_FIN | TCPHDR_PSH));
		th->check = tcp_check_add(th->check, delta);
		if (s->ip_summed != CHECKSUM_PARTIAL)
			th->check = csum_fold(csum_partial(th, static_cast<int>(thlen), s->csum));
		seq += mss;
		s = s->next;
		th = tcp_hdr(s);
		th->seq = htonl(seq);
		th->flags &= static_cast<u8>(~TCPHDR_CWR);
	}
	// The last segment carries whatever is left.
	delta = htonl(oldlen + static_cast<u32>(s->tail - s->transport_header) + s->data_len);
	th->check = tcp_check_add(th->check, delta);
	if (s->ip_summed != CHECKSUM_PARTIAL)
		th->check = csum_fold(csum_partial(th, static_cast<int>(thlen), s->csum));
	return segs;
}

skbuff** tcp_gro_receive(skbuff** head, skbuff* skb)
{
	skbuff** pp = nullptr;
	skbuff** plink = nullptr;
	skbuff* p = nullptr;
	unsigned mss = 1;
	int flush = 1;
	unsigned len;
	u8 flags;
	tcphdr* th;

	if (!pskb_may_pull(skb, sizeof(tcphdr)))
		goto out;
	{
		unsigned thlen = reinterpret_cast<const tcphdr*>(skb->data)->doff * 4u;
		if (thlen < sizeof(tcphdr) || !pskb_may_pull(skb, thlen))
			goto out;
		skb_reset_transport_header(skb);
		th = tcp_hdr(skb);
		(void)skb_pull(skb, thlen);
		len = skb->len;
		flags = th->flags;

		for (plink = head; (p = *plink) != nullptr; plink = &p->next) {
			if (!skb_gro_cb(p)->same_flow)
				continue;
			const tcphdr* th2 = tcp_hdr(p);
			if (th->source != th2->source || th->dest != th2->dest) {
				skb_gro_cb(p)->same_flow = 0;
				continue;
			}
			break;
		}
		if (!p)
			goto out_check_final;

		tcphdr* th2 = tcp_hdr(p);
		flush = skb_gro_cb(p)->flush;
		flush |= flags & TCPHDR_CWR;
		// The header length and reserved bits must be equal too, and with
		// them the option bytes compared below.
		flush |= (tcp_flag_word(th) ^ tcp_flag_word(th2)) &
			~htons(static_cast<u16>(TCPHDR_CWR | TCPHDR_FIN | TCPHDR_PSH));
		flush |= th->ack_seq != th2->ack_seq || th->window != th2->window;
		if (!flush)
			flush |= memcmp(th + 1, th2 + 1, thlen - sizeof(tcphdr)) != 0;
		mss = skb_shinfo(p)->gso_size;
		flush |= len > mss || len == 0;
		flush |= ntohl(th2->seq) + p->len != ntohl(th->seq);
		if (flush || skb_gro_receive(plink, skb)) {
			mss = 1;
			goto out_check_final;
		}
		p = *plink;
		tcp_hdr(p)->flags |= flags & (TCPHDR_FIN | TCPHDR_PSH);
	}

out_check_final:
	// The end of a burst (a short segment) or a segment that must reach
	// the stack at once.
	flush = len < mss;
	flush |= (flags & (TCPHDR_URG | TCPHDR_PSH | TCPHDR_RST | TCPHDR_SYN | TCPHDR_FIN)) != 0;
	if (p && (!skb_gro_cb(skb)->same_flow || flush))
		pp = plink;
out:
	skb_gro_cb(skb)->flush |= flush;
	return pp;
}

int tcp_gro_complete(skbuff* skb)
{
	const tcphdr* th = tcp_hdr(skb);
	skb->csum_start = static_cast<u16>(skb->transport_header - skb->head);
	skb->csum_offset = __builtin_offsetof(tcphdr, check);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_segs = static_cast<u16>(skb_gro_cb(skb)->count);
	if (th->flags & TCPHDR_CWR)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
	return 0;
}

skbuff** tcp4_gro_receive(skbuff** head, skbuff* skb)
{
	const iphdr* iph = ip_hdr(skb);
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (!tcp_v4_check(skb->len, iph->saddr, iph->daddr, skb->csum)) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			break;
		}
		[[fallthrough]];
	case CHECKSUM_NONE:
		// A merged buffer's checksum is never verified again: only
		// segments already known good are merged.
		skb_gro_cb(skb)->flush = 1;
		return nullptr;
	default:
		break;
	}
	return tcp_gro_receive(head, skb);
}

int tcp4_gro_complete(skbuff* skb)
{
	const iphdr* iph = ip_hdr(skb);
	tcphdr* th = tcp_hdr(skb);
	unsigned len = skb->len - static_cast<unsigned>(skb->transport_header - skb->data);
	th->check = static_cast<u16>(~tcp_v4_check(len, iph->saddr, iph->daddr, 0));
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	return tcp_gro_complete(skb);
}
