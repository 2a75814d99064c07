// IPv4 forwarding: the checks of a router, TTL and checksum update, the
// ICMP errors it owes, host redirects, the TOS priority, the forward hook.
#include <zuvex/net/ip.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/route.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/netdevice.h>

namespace {

const u8 ip_tos2prio[16] = { 0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4 };

int ip_forward_send(skbuff* skb)
{
	ip_stats_inc(IPSTATS_MIB_OUTFORWDATAGRAMS);
	if (IPCB(skb)->opt.opt_length)
		ipopt_forward_update(skb);
	return dst_output(skb);
}

// Adds 0x0100 (the TTL decrement) to the checksum in network order.
void ip_decrease_ttl(iphdr* iph)
{
	u32 check = iph->check;
	check += htons(0x0100);
	iph->check = static_cast<u16>(check + (check >= 0xffff));
	iph->ttl--;
}

} // namespace

int ip_forward(skbuff* skb)
{
	ip_opt_record* opt = &IPCB(skb)->opt;
	rtable* rt;
	unsigned mtu;
	if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		goto drop;
	}
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
		goto drop;
	if (opt->ra_at && ip_router_alert_deliver(skb))
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		goto drop;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	if (ip_hdr(skb)->ttl <= 1) {
		ip_stats_inc(IPSTATS_MIB_INHDRERRORS);
		icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
		goto drop;
	}
	if (!xfrm4_route_forward(skb))
		goto drop;
	rt = skb_rtable(skb);
	if (opt->is_strictroute && rt->path_dst != rt->next_hop) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
		goto drop;
	}
	mtu = dst_mtu(&rt->u_dst);
	if (skb->len > mtu && !skb_shinfo(skb)->gso_size && (ip_hdr(skb)->frag_off & htons(IP_DF)) && !skb->local_frag_ok) {
		ip_stats_inc(IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
		goto drop;
	}
	{
		int headroom = static_cast<int>(ll_reserved_space(rt->u_dst.device)) + rt->u_dst.extra_header_len;
		if (skb_cloned(skb) || skb_headroom(skb) < headroom) {
			int nhead = skb_headroom(skb) < headroom ? headroom - skb_headroom(skb) : 0;
			if (pskb_expand_head(skb, nhead, 0, GFP_ATOMIC))
				goto drop;
		}
	}
	ip_decrease_ttl(ip_hdr(skb));
	// A datagram leaving by its arrival interface for an on-link source
	// earns the sender a host redirect (rate limited per route).
	if ((rt->route_flags & RTCF_DOREDIRECT) && !opt->srr_at)
		rt_send_redirect(skb);
	skb->priority = ip_tos2prio[(ip_hdr(skb)->tos & IPTOS_TOS_MASK) >> 1];
	if (!nf_hooks_active(NFPROTO_IPV4, NF_INET_FORWARD))
		return ip_forward_send(skb);
	return nf_hook_slow(NFPROTO_IPV4, NF_INET_FORWARD, skb, skb->dev, rt->u_dst.device, ip_forward_send,
		NF_IP_PRI_FIRST);
drop:
	kfree_skb(skb);
	return 1;
}
