// The IPv4 family operations of netfilter: checksums of received packets,
// re-routing of packets a hook changed, and the route keys of queued
// packets checked again when they come back.
#include <zuvex/net/netfilter_ipv4.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/route.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/init.h>
#include <zuvex/string.h>

namespace {

// The saved keys of a packet queued at local out.
struct ip_rt_info {
	u8 tos;
	u32 daddr;
	u32 saddr;
	u32 mark;
};
// One byte of tos, three of padding and three 4-byte fields make 16; route_key_size passes this
// size on in the family operations.
static_assert(sizeof(ip_rt_info) == 16);

// The keys sit directly behind the entry, so whoever allocates one must leave route_key_size bytes
// after it.
ip_rt_info* rt_info_of(nf_queued_packet* entry) { return reinterpret_cast<ip_rt_info*>(entry + 1); }
const ip_rt_info* rt_info_of(const nf_queued_packet* entry)
{
	return reinterpret_cast<const ip_rt_info*>(entry + 1);
}

// The length is that of the transport part: a 60-byte packet with dataoff 20 counts 40. The sum
// stays unfolded so that payload can be added to it.
u32 pseudo_sum(const skbuff* skb, unsigned dataoff, u8 protocol)
{
	const iphdr* iph = ip_hdr(skb);
	return csum_tcpudp_nofold(iph->saddr, iph->daddr, static_cast<u16>(skb->len - dataoff), protocol, 0);
}

void nf_ip_saveroute(const skbuff* skb, nf_queued_packet* entry)
{
	// nf_ip_reroute makes the same test, so keys are read only where they were written; change
	// both together.
	if (entry->hook != NF_INET_LOCAL_OUT)
		return;
	const iphdr* iph = ip_hdr(skb);
	ip_rt_info* info = rt_info_of(entry);
	info->tos = iph->tos;
	info->daddr = iph->daddr;
	info->saddr = iph->saddr;
	info->mark = skb->mark;
}

int nf_ip_reroute(skbuff* skb, const nf_queued_packet* entry)
{
	if (entry->hook != NF_INET_LOCAL_OUT)
		return 0;
	const iphdr* iph = ip_hdr(skb);
	const ip_rt_info* info = rt_info_of(entry);
	if (!(iph->tos == info->tos && iph->daddr == info->daddr && iph->saddr == info->saddr &&
		    skb->mark == info->mark))
		return ip_route_me_harder(skb, RTN_UNSPEC);
	return 0;
}

// On success the reference from the lookup passes to the caller with *dstp; on error *dstp is
// null.
int nf_ip_route(void** dstp, void* fl)
{
	rtable* rt;
	int err = ip_route_output_key(&init_net, &rt, static_cast<flowi*>(fl));
	*dstp = err ? nullptr : &rt->u_dst;
	return err;
}

const nf_family_ops nf_ip_family_ops = {
	.family = AF_INET,
	.checksum = nf_ip_checksum,
	.checksum_partial = nf_ip_checksum_partial,
	.route = nf_ip_route,
	.saveroute = nf_ip_saveroute,
	.reroute = nf_ip_reroute,
	.route_key_size = sizeof(ip_rt_info),
};

} // namespace

// Returns 0 for a good packet, since data plus its own checksum sums to 0xffff and folds to 0. It
// also returns 0 without summing for other ip_summed states, and for a CHECKSUM_COMPLETE packet
// outside the two receive hooks.
u16 nf_ip_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol)
{
	u16 csum = 0;
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
			break;
		// A matching device sum settles it and marks the packet, so later calls skip the work. A
		// mismatch falls through to a full software sum.
		if ((protocol == 0 && !csum_fold(skb->csum)) ||
			!csum_fold(csum_add(pseudo_sum(skb, dataoff, protocol), skb->csum))) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			break;
		}
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = protocol == 0 ? 0 : pseudo_sum(skb, dataoff, protocol);
		csum = csum_fold(skb_checksum(skb, static_cast<int>(dataoff), static_cast<int>(skb->len - dataoff),
			skb->csum));
		break;
	default:
		break;
	}
	return csum;
}

u16 nf_ip_checksum_partial(skbuff* skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol)
{
	u16 csum = 0;
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		// The device sum covers everything, so it can serve only when len reaches the end of the
		// packet; otherwise just len bytes are summed afresh.
		if (len == skb->len - dataoff)
			return nf_ip_checksum(skb, hook, dataoff, protocol);
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = pseudo_sum(skb, dataoff, protocol);
		skb->ip_summed = CHECKSUM_NONE;
		csum = csum_fold(skb_checksum(skb, static_cast<int>(dataoff), static_cast<int>(len), skb->csum));
		if (!csum)
			skb->ip_summed = CHECKSUM_UNNECESSARY;
		break;
	default:
		break;
	}
	return csum;
}

// The new route replaces skb->dst only once found, so a failed lookup leaves the old one in place.
int ip_route_me_harder(skbuff* skb, unsigned addr_type)
{
	const iphdr* iph = ip_hdr(skb);
	unsigned type = inet_addr_type(&init_net, iph->saddr);
	if (skb->sk && inet_sk(skb->sk)->transparent)
		type = RTN_LOCAL;
	if (addr_type == RTN_UNSPEC)
		addr_type = type;
	if (addr_type == RTN_LOCAL) {
		flowi fl = {};
		fl.daddr = iph->daddr;
		if (type == RTN_LOCAL)
			fl.saddr = iph->saddr;
		fl.key_tos = iph->tos & IPTOS_TOS_MASK;
		fl.out_ifindex = skb->sk ? skb->sk->sk_bound_dev_if : 0;
		fl.mark = skb->mark;
		fl.flags = skb->sk && inet_sk(skb->sk)->transparent ? FLOWI_FLAG_ANYSRC : 0;
		rtable* rt;
		if (ip_route_output_key(&init_net, &rt, &fl))
			return -1;
		if (skb->dst)
			dst_release(skb->dst);
		skb->dst = &rt->u_dst;
	} else {
		// Routed as if received on the device the source lies behind.
		flowi fl = {};
		fl.daddr = iph->saddr;
		rtable* rt;
		if (ip_route_output_key(&init_net, &rt, &fl))
			return -1;
		// ip_route_input sets skb->dst itself, so the old route is put aside, restored on failure
		// and released on success. rt is needed only for its device.
		dst* odst = skb->dst;
		skb->dst = nullptr;
		if (ip_route_input(skb, iph->daddr, iph->saddr, iph->tos & IPTOS_TOS_MASK, rt->u_dst.device)) {
			ip_rt_put(rt);
			skb->dst = odst;
			return -1;
		}
		ip_rt_put(rt);
		if (odst)
			dst_release(odst);
	}
	if (skb->dst->error)
		return -1;
	// No transform policies exist: the route stays as found.
	unsigned hh_len = skb->dst->device->link_header_len;
	// The new device may need a longer link header: 10 bytes of headroom with 14 needed grows by
	// 4. Expanding can move the header, so callers must fetch ip_hdr again.
	if (static_cast<unsigned>(skb_headroom(skb)) < hh_len &&
		pskb_expand_head(skb, static_cast<int>(hh_len - skb_headroom(skb)), 0, GFP_ATOMIC))
		return -1;
	return 0;
}

int ip_xfrm_me_harder(skbuff* skb)
{
	// Without transform policies a packet is never re-routed through one.
	(void)skb;
	return 0;
}

namespace {

int __init ipv4_netfilter_init() { return nf_register_afinfo(&nf_ip_family_ops); }

} // namespace

late_initcall(ipv4_netfilter_init);
