// IPv4 tunnel mode: a new outer header in front of the whole inner packet
// (with the inner TOS and congestion marks carried over), removed again on
// input, where the outer congestion mark reaches the inner header.
#include <zuvex/byteorder.h>
#include <zuvex/init.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/xfrm.h>

namespace {

constexpr u8 INET_ECN_MASK = 3, INET_ECN_ECT_0 = 2, INET_ECN_CE = 3;
constexpr u8 IPPROTO_IPIP_ = 4, IPPROTO_IPV6_ = 41;

// The outer TOS: the inner one, except that a congestion mark is not
// copied out (the outer path starts afresh, still capable).
u8 inet_ecn_encapsulate(u8 outer, u8 inner)
{
	outer &= static_cast<u8>(~INET_ECN_MASK);
	outer |= (inner & INET_ECN_MASK) == INET_ECN_CE ? INET_ECN_ECT_0 : (inner & INET_ECN_MASK);
	return outer;
}

// Rewrites the TOS byte keeping the header checksum right.
void set_tos(iphdr* iph, u8 tos)
{
	iph->tos = tos;
	ip_send_check(iph);
}

void ip_ecn_set_ce(iphdr* iph)
{
	u8 ecn = iph->tos & INET_ECN_MASK;
	// Only capable packets take the mark.
	if (!ecn || ecn == INET_ECN_CE)
		return;
	set_tos(iph, static_cast<u8>(iph->tos | INET_ECN_CE));
}

void move_mac_header(skbuff* skb)
{
	if (!skb->mac_header || !skb->mac_len)
		return;
	unsigned char* to = skb->data - skb->mac_len;
	memmove(to, skb->mac_header, skb->mac_len);
	skb->mac_header = to;
}

int xfrm4_mode_tunnel_output(xfrm_state* x, skbuff* skb)
{
	dst* d = skb->dst;
	skb->network_header = skb->data - x->props.header_len;
	skb->mac_header = skb->network_header + __builtin_offsetof(iphdr, protocol);
	skb->transport_header = skb->network_header + sizeof(iphdr);
	iphdr* top = ip_hdr(skb);
	top->ihl = 5;
	top->version = 4;
	u16 inner_family = d->child ? d->child->ops->family : d->ops->family;
	top->protocol = inner_family == 2 ? IPPROTO_IPIP_ : inner_family == 10 ? IPPROTO_IPV6_ : 0;
	xfrm_mode_skb_cb* cb = XFRM_MODE_SKB_CB(skb);
	top->tos = inet_ecn_encapsulate(cb->tos, cb->tos);
	if (x->props.flags & XFRM_STATE_NOECN)
		top->tos &= static_cast<u8>(~INET_ECN_MASK);
	top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (cb->frag_off & htons(IP_DF));
	ip_select_ident(top, d->child, nullptr, 0);
	top->ttl = static_cast<u8>(dst_metric(d->child, RTAX_HOPLIMIT));
	top->saddr = x->props.saddr.a4;
	top->daddr = x->id.daddr.a4;
	return 0;
}

int xfrm4_mode_tunnel_input(xfrm_state* x, skbuff* skb)
{
	if (XFRM_MODE_SKB_CB(skb)->protocol != IPPROTO_IPIP_)
		return -EINVAL;
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		return -EINVAL;
	if (skb_cloned(skb)) {
		int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
		if (err)
			return err;
	}
	auto* inner = reinterpret_cast<iphdr*>(skb->data);
	u8 outer_tos = XFRM_MODE_SKB_CB(skb)->tos;
	if (x->props.flags & XFRM_STATE_DECAP_DSCP)
		set_tos(inner, static_cast<u8>((inner->tos & INET_ECN_MASK) | (outer_tos & ~INET_ECN_MASK)));
	if (!(x->props.flags & XFRM_STATE_NOECN) && (outer_tos & INET_ECN_MASK) == INET_ECN_CE)
		ip_ecn_set_ce(inner);
	move_mac_header(skb);
	skb_reset_network_header(skb);
	return 0;
}

int __init xfrm4_tunnel_init()
{
	int err = xfrm_register_mode(&xfrm4_tunnel_mode, 2);
	if (err)
		printk(KERN_ERR "xfrm4: tunnel mode not registered (%d)\n", err);
	return err;
}
device_initcall(xfrm4_tunnel_init);

} // namespace

xfrm_mode xfrm4_tunnel_mode = {
	xfrm4_mode_tunnel_input, xfrm_prepare_input, xfrm4_mode_tunnel_output, xfrm4_prepare_output, nullptr, nullptr,
	XFRM_MODE_TUNNEL, XFRM_MODE_FLAG_TUNNEL,
};
