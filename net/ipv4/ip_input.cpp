// IPv4 input: header checks, routing of the received datagram, options,
// local delivery through the protocol table with copies to raw sockets,
// and the router-alert chain.
#include <zuvex/net/ip.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/protocol.h>
#include <zuvex/net/raw.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/route.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/core.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/printk.h>

ip_ra_chain* ip_ra_chain_head;
rwlock_t ip_ra_lock;

namespace {

int nf_hook_ipv4(unsigned hook, skbuff* skb, net_device* in, net_device* out, nf_okfn okfn)
{
	if (!nf_hooks_active(NFPROTO_IPV4, hook))
		return okfn(skb);
	return nf_hook_slow(NFPROTO_IPV4, hook, skb, in, out, okfn, NF_IP_PRI_FIRST);
}

int ip_deliver_local_finish(skbuff* skb)
{
	unsigned ihl = ip_hdrlen(skb);
	if (!pskb_may_pull(skb, ihl)) {
		kfree_skb(skb);
		return 0;
	}
	skb_pull(skb, ihl);
	skb_reset_transport_header(skb);
	bh_guard bh;
	int protocol = ip_hdr(skb)->protocol;
	for (;;) {
		int raw = raw_deliver_local(skb, protocol);
		const inet_proto_handler* ipprot = inet_protos[protocol & (MAX_INET_PROTOS - 1)];
		if (ipprot) {
			if (!(ipprot->flags & INET_PROTO_NOPOLICY) && !xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
				kfree_skb(skb);
				return 0;
			}
			int ret = ipprot->receive(skb);
			if (ret < 0) {
				protocol = -ret;
				continue;
			}
			ip_stats_inc(IPSTATS_MIB_INDELIVERS);
		} else {
			if (!raw) {
				if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
					ip_stats_inc(IPSTATS_MIB_INUNKNOWNPROTOS);
					icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
				}
			} else {
				ip_stats_inc(IPSTATS_MIB_INDELIVERS);
			}
			kfree_skb(skb);
		}
		return 0;
	}
}

bool ip_rcv_options(skbuff* skb)
{
	net_device* dev = skb->dev;
	// The options are rewritten in place: a private header with room.
	if (skb_cloned(skb) || skb_headroom(skb) < 16) {
		int nhead = skb_headroom(skb) < 16 ? (16 - skb_headroom(skb) + 15) & ~15 : 0;
		if (pskb_expand_head(skb, nhead, 0, GFP_ATOMIC)) {
			ip_stats_inc(IPSTATS_MIB_INDISCARDS);
			return true;
		}
	}
	iphdr* iph = ip_hdr(skb);
	ip_opt_record* opt = &IPCB(skb)->opt;
	opt->opt_length = static_cast<u8>(iph->ihl * 4 - sizeof(iphdr));
	if (ipopt_parse(&init_net, opt, skb)) {
		ip_stats_inc(IPSTATS_MIB_INHDRERRORS);
		return true;
	}
	if (opt->srr_at) {
		in_device* in_dev = dev ? in_dev_get(dev) : nullptr;
		if (in_dev) {
			if (!in_dev_both(in_dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE)) {
				if (in_dev_log_martians(in_dev) && net_ratelimit())
					printk(KERN_INFO "source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
				in_dev_put(in_dev);
				return true;
			}
			in_dev_put(in_dev);
		}
		if (ipopt_follow_source_route(skb))
			return true;
	}
	return false;
}

} // namespace

int ip_receive_finish(skbuff* skb)
{
	const iphdr* iph = ip_hdr(skb);
	if (!skb->dst) {
		int err = ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
		if (err) {
			if (err == -EHOSTUNREACH)
				ip_stats_inc(IPSTATS_MIB_INADDRERRORS);
			else if (err == -ENETUNREACH)
				ip_stats_inc(IPSTATS_MIB_INNOROUTES);
			goto drop;
		}
	}
	if (ip_hdr(skb)->ihl > 5 && ip_rcv_options(skb))
		goto drop;
	{
		rtable* rt = skb_rtable(skb);
		if (rt->route_type == RTN_MULTICAST)
			ip_stats_inc(IPSTATS_MIB_INMCASTPKTS);
		else if (rt->route_type == RTN_BROADCAST)
			ip_stats_inc(IPSTATS_MIB_INBCASTPKTS);
	}
	return dst_input(skb);
drop:
	kfree_skb(skb);
	return 1;
}

int ip_receive(skbuff* skb, net_device* dev, ptype*, net_device*)
{
	const iphdr* iph;
	u32 len;
	if (skb->pkt_type == PACKET_OTHERHOST)
		goto drop;
	ip_stats_inc(IPSTATS_MIB_INRECEIVES);
	if (skb_shared(skb)) {
		skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!nskb) {
			ip_stats_inc(IPSTATS_MIB_INDISCARDS);
			return 1;
		}
		skb = nskb;
	}
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		goto inhdr_error;
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		goto inhdr_error;
	if (!pskb_may_pull(skb, iph->ihl * 4))
		goto inhdr_error;
	iph = ip_hdr(skb);
	if (ip_fast_csum(iph, iph->ihl))
		goto inhdr_error;
	len = ntohs(iph->tot_len);
	if (skb->len < len) {
		ip_stats_inc(IPSTATS_MIB_INTRUNCATEDPKTS);
		goto drop;
	}
	if (len < iph->ihl * 4u)
		goto inhdr_error;
	if (len < skb->len) {
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		if (pskb_trim(skb, len)) {
			ip_stats_inc(IPSTATS_MIB_INDISCARDS);
			goto drop;
		}
	}
	memzero_fixed<sizeof(ip_skb_cb)>(IPCB(skb));
	(void)dev;
	return nf_hook_ipv4(NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_receive_finish);
inhdr_error:
	ip_stats_inc(IPSTATS_MIB_INHDRERRORS);
drop:
	kfree_skb(skb);
	return 1;
}

int ip_deliver_local(skbuff* skb)
{
	if (ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET)) {
		if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return nf_hook_ipv4(NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_deliver_local_finish);
}

int ip_router_alert_deliver(skbuff* skb)
{
	u8 protocol = ip_hdr(skb)->protocol;
	sock* last = nullptr;
	net_device* dev = skb->dev;
	read_lock_guard g(&ip_ra_lock);
	for (ip_ra_chain* ra = ip_ra_chain_head; ra; ra = ra->next) {
		sock* sk = ra->sk;
		if (sk && inet_sk(sk)->num == protocol &&
			(!sk->sk_bound_dev_if || (dev && sk->sk_bound_dev_if == dev->ifindex))) {
			if (ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET)) {
				if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
					return 1;
			}
			if (last) {
				if (skbuff* skb2 = skb_clone(skb, GFP_ATOMIC))
					(void)raw_queue_to_sock(last, skb2);
			}
			last = sk;
		}
	}
	if (last) {
		(void)raw_queue_to_sock(last, skb);
		return 1;
	}
	return 0;
}

namespace {

const ip_route_handlers ipv4_route_handlers = {
	.deliver_local = ip_deliver_local,
	.forward = ip_forward,
	.output = ip_output_route,
	.mc_output = ip_output_multicast,
	.local_out = ip_local_out_hook,
};

} // namespace

void __init ip_init()
{
	ip_route_set_handlers(&ipv4_route_handlers);
	ip_rt_init();
}
