// The IPv4 side of the SA framework: flags and temporary selectors of new
// SAs, extraction of the header fields a mode rewrites, and the start-up
// of both IPv4 family records.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/xfrm.h>

namespace {

// Fills in the IPv4 parts of an SA and saves the header fields that a mode needs once the old
// header is overwritten. On output the size check runs first, and a packet that fails it has
// nothing extracted. xfrm4_init registers the SA record and then the policy record.
constexpr u16 AF_INET_FAMILY = 2;

int xfrm4_init_flags(xfrm_state* x)
{
	// Tunnel output reads this flag and then leaves DF clear in the outer header.
	if (sysctl_ip_no_pmtu_disc)
		x->props.flags |= XFRM_STATE_NOPMTUDISC;
	return 0;
}

void __xfrm4_init_tempsel(xfrm_state* x, const flowi* fl, const xfrm_tmpl* tmpl, const xfrm_address* daddr,
	const xfrm_address* saddr)
{
	x->sel.daddr = {};
	x->sel.saddr = {};
	x->sel.daddr.a4 = fl->daddr;
	x->sel.saddr.a4 = fl->saddr;
	x->sel.dport = xfrm_flowi_dport(fl);
	// Full port masks, here and below, and /32 prefixes narrow the selector to this one flow's
	// ports and addresses.
	x->sel.dport_mask = 0xffff;
	x->sel.sport = xfrm_flowi_sport(fl);
	x->sel.sport_mask = 0xffff;
	x->sel.family = AF_INET_FAMILY;
	x->sel.prefixlen_d = 32;
	x->sel.prefixlen_s = 32;
	x->sel.proto = fl->key_proto;
	x->sel.ifindex = fl->out_ifindex;
	x->id = tmpl->id;
	// A zero address in the template means none was given, so the caller's fills the gap.
	if (!x->id.daddr.a4)
		x->id.daddr.a4 = daddr->a4;
	x->props.saddr = tmpl->saddr;
	if (!x->props.saddr.a4)
		x->props.saddr.a4 = saddr->a4;
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET_FAMILY;
}

// A packet that is to go through a tunnel must fit the route unless it
// may be fragmented.
int xfrm4_tunnel_check_size(skbuff* skb)
{
	// xfrm4_prepare_output sets this flag after the first check has passed, so a packet entering a
	// second tunnel is not checked again.
	if (IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE)
		return 0;
	if (!(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->local_frag_ok)
		return 0;
	u32 mtu = dst_mtu(skb->dst);
	if (skb->len > mtu) {
		// Tells the sender which size fits; the packet is not freed here.
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
		return -EMSGSIZE;
	}
	return 0;
}

xfrm_state_afinfo xfrm4_state_afinfo;

} // namespace

void xfrm4_extract_header(skbuff* skb)
{
	const iphdr* iph = ip_hdr(skb);
	xfrm_mode_skb_cb* cb = XFRM_MODE_SKB_CB(skb);
	cb->ihl = sizeof(iphdr);
	cb->id = iph->id;
	cb->frag_off = iph->frag_off;
	cb->tos = iph->tos;
	cb->ttl = iph->ttl;
	// An ihl of 5 gives 0, 6 gives 4 and 15 gives 40. cb->ihl stays at 20 in all cases, so BEET
	// output can locate the options behind the fixed header.
	cb->optlen = static_cast<u8>(iph->ihl * 4 - sizeof(iphdr));
	memset(cb->flow_lbl, 0, sizeof(cb->flow_lbl));
}

int xfrm4_extract_input(xfrm_state*, skbuff* skb)
{
	xfrm4_extract_header(skb);
	return 0;
}

int xfrm4_extract_output(xfrm_state*, skbuff* skb)
{
	int err = xfrm4_tunnel_check_size(skb);
	if (err)
		return err;
	XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
	xfrm4_extract_header(skb);
	return 0;
}

void xfrm4_state_init()
{
	xfrm4_state_afinfo.family = AF_INET_FAMILY;
	xfrm4_state_afinfo.proto = 4;
	xfrm4_state_afinfo.eth_proto = htons(0x0800);
	xfrm4_state_afinfo.init_flags = xfrm4_init_flags;
	xfrm4_state_afinfo.init_tempsel = __xfrm4_init_tempsel;
	xfrm4_state_afinfo.output = xfrm4_output;
	xfrm4_state_afinfo.extract_input = xfrm4_extract_input;
	xfrm4_state_afinfo.extract_output = xfrm4_extract_output;
	xfrm4_state_afinfo.transport_finish = xfrm4_transport_finish;
	if (xfrm_state_register_afinfo(&xfrm4_state_afinfo))
		printk(KERN_ERR "xfrm4: the IPv4 SA record is not registered\n");
}

void xfrm4_init()
{
	xfrm4_state_init();
	xfrm4_policy_init();
}
