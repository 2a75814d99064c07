// IPv4 BEET mode: tunnel addresses on the wire, a transport-sized header
// (the inner addresses are the SA selector's); inner options travel after
// a pseudo-header carried as its own protocol.
#include <zuvex/byteorder.h>
#include <zuvex/init.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/xfrm.h>

namespace {

// Rewrites an IPv4 packet's addresses to the SA's endpoints on output and to the selector's on
// input, with no second IP header. Both directions build the fixed 20-byte header from fields
// saved in the packet's control block, so those must be filled in first. A short pseudo-header in
// front of any IPv4 options records their length and the real protocol, from which input restores
// the header length.
constexpr int IPV4_BEET_PHMAXLEN = 8;
constexpr u8 IPOPT_NOP_ = 1;
constexpr int IPV4_MAX_OPTLEN = 40;

void xfrm4_beet_make_header(skbuff* skb)
{
	iphdr* iph = ip_hdr(skb);
	const xfrm_mode_skb_cb* cb = XFRM_MODE_SKB_CB(skb);
	iph->ihl = 5;
	iph->version = 4;
	iph->protocol = cb->protocol;
	iph->tos = cb->tos;
	iph->id = cb->id;
	iph->frag_off = cb->frag_off;
	iph->ttl = cb->ttl;
}

int xfrm4_beet_output(xfrm_state* x, skbuff* skb)
{
	int optlen = XFRM_MODE_SKB_CB(skb)->optlen;
	// Rounds pseudo-header plus options to a multiple of 8: 8 option bytes get 8 bytes in front
	// (16 in all), 4 get 4 (8 in all).
	int hdrlen = optlen ? IPV4_BEET_PHMAXLEN - (optlen & 4) : 0;
	skb->network_header = skb->data - x->props.header_len - hdrlen +
		(XFRM_MODE_SKB_CB(skb)->ihl - static_cast<int>(sizeof(iphdr)));
	if (x->sel.family != 10)
		skb->network_header += IPV4_BEET_PHMAXLEN;
	skb->mac_header = skb->network_header + __builtin_offsetof(iphdr, protocol);
	skb->transport_header = skb->network_header + sizeof(iphdr);
	xfrm4_beet_make_header(skb);
	// The pull stops hdrlen bytes short of the options, so the pseudo-header overwrites the tail
	// of the old IP header, whose fields are already saved.
	auto* ph = reinterpret_cast<ip_beet_phdr*>(skb_pull(skb, static_cast<unsigned>(XFRM_MODE_SKB_CB(skb)->ihl - hdrlen)));
	iphdr* top = ip_hdr(skb);
	if (optlen) {
		ph->padlen = static_cast<u8>(4 - (optlen & 4));
		ph->hdrlen = static_cast<u8>(optlen / 8);
		ph->nexthdr = top->protocol;
		ph->reserved = 0;
		if (ph->padlen)
			memset(ph + 1, IPOPT_NOP_, ph->padlen);
		top->protocol = IPPROTO_BEETPH;
		top->ihl = sizeof(iphdr) / 4;
	}
	top->saddr = x->props.saddr.a4;
	top->daddr = x->id.daddr.a4;
	return 0;
}

int xfrm4_beet_input(xfrm_state* x, skbuff* skb)
{
	int optlen = 0;
	if (XFRM_MODE_SKB_CB(skb)->protocol == IPPROTO_BEETPH) {
		if (!pskb_may_pull(skb, sizeof(ip_beet_phdr)))
			return -EINVAL;
		const auto* ph = reinterpret_cast<const ip_beet_phdr*>(skb->data);
		int phlen = static_cast<int>(sizeof(*ph)) + ph->padlen;
		// Undoes the output sums: hdrlen 1 with padlen 4 gives 8 + (8 - 8) = 8 option bytes,
		// hdrlen 0 with padlen 0 gives 0 + (8 - 4) = 4. A large padlen makes the result negative.
		optlen = ph->hdrlen * 8 + (IPV4_BEET_PHMAXLEN - phlen);
		// An IPv4 header holds 40 bytes of options; more would wrap the
		// 4-bit header length.
		if (optlen < 0 || (optlen & 3) || optlen > 250 || optlen > IPV4_MAX_OPTLEN)
			return -EINVAL;
		// Read before the next pull, which may move the data and leave ph pointing at the old
		// buffer.
		XFRM_MODE_SKB_CB(skb)->protocol = ph->nexthdr;
		if (!pskb_may_pull(skb, static_cast<unsigned>(phlen)))
			return -EINVAL;
		skb_pull(skb, static_cast<unsigned>(phlen));
	}
	skb_push(skb, sizeof(iphdr));
	skb_reset_network_header(skb);
	if (skb->mac_header && skb->mac_len) {
		memmove(skb->data - skb->mac_len, skb->mac_header, skb->mac_len);
		skb->mac_header = skb->data - skb->mac_len;
	}
	xfrm4_beet_make_header(skb);
	iphdr* iph = ip_hdr(skb);
	// The rebuilt header starts at 5 words; 40 option bytes bring it to 15, the most that four
	// bits hold.
	iph->ihl = static_cast<u8>(iph->ihl + optlen / 4);
	iph->tot_len = htons(static_cast<u16>(skb->len));
	iph->daddr = x->sel.daddr.a4;
	iph->saddr = x->sel.saddr.a4;
	ip_send_check(iph);
	return 0;
}

int __init xfrm4_beet_init()
{
	int err = xfrm_register_mode(&xfrm4_beet_mode, 2);
	if (err)
		printk(KERN_ERR "xfrm4: BEET mode not registered (%d)\n", err);
	return err;
}
device_initcall(xfrm4_beet_init);

} // namespace

xfrm_mode xfrm4_beet_mode = {
	xfrm4_beet_input, xfrm_prepare_input, xfrm4_beet_output, xfrm4_prepare_output, nullptr, nullptr,
	XFRM_MODE_BEET, XFRM_MODE_FLAG_TUNNEL,
};
