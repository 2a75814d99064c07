// Received IPsec over IPv4: the entry for IPsec headers, the UDP
// encapsulation hook (ESP inside UDP datagrams, with keep-alives and IKE
// messages left to the socket), and the end of transport-mode input that
// hands the restored packet back to IP.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/string.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/route.h>
#include <zuvex/net/udp.h>
#include <zuvex/net/xfrm.h>

namespace {

constexpr u16 AF_INET_FAMILY = 2;
constexpr unsigned ESP_HEADER_LEN = 8;   // SPI and sequence

int xfrm4_rcv_encap_finish(skbuff* skb)
{
	if (!skb->dst) {
		const iphdr* iph = ip_hdr(skb);
		if (ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
			kfree_skb(skb);
			return 0;
		}
	}
	return dst_input(skb);
}

} // namespace

int xfrm4_rcv_encap(skbuff* skb, int nexthdr, u32 spi, int encap_type)
{
	XFRM_SPI_SKB_CB(skb)->family = AF_INET_FAMILY;
	XFRM_SPI_SKB_CB(skb)->daddroff = __builtin_offsetof(iphdr, daddr);
	return xfrm_input(skb, nexthdr, spi, encap_type);
}

int xfrm4_rcv(skbuff* skb) { return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0); }

int xfrm4_transport_finish(skbuff* skb, int)
{
	iphdr* iph = ip_hdr(skb);
	iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
	skb_push(skb, static_cast<unsigned>(skb->data - skb->network_header));
	iph->tot_len = htons(static_cast<u16>(skb->len));
	ip_send_check(iph);
	if (!nf_hooks_active(NFPROTO_IPV4, NF_INET_PRE_ROUTING)) {
		(void)xfrm4_rcv_encap_finish(skb);
		return 0;
	}
	(void)nf_hook_slow(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, skb->dev, nullptr, xfrm4_rcv_encap_finish,
		NF_IP_PRI_FIRST);
	return 0;
}

int xfrm4_udp_encap_rcv(sock* sk, skbuff* skb)
{
	unsigned encap_type = udp_sk(sk)->encap_type;
	if (!encap_type)
		return 1;
	int len = static_cast<int>(skb->len) - static_cast<int>(sizeof(udphdr));
	if (!pskb_may_pull(skb, sizeof(udphdr) + static_cast<unsigned>(len < 8 ? (len > 0 ? len : 0) : 8)))
		return 1;
	const u8* udpdata = skb->transport_header + sizeof(udphdr);
	u32 w0 = 0, w1 = 0;
	if (len >= 4)
		memcpy(&w0, udpdata, 4);
	if (len >= 8)
		memcpy(&w1, udpdata + 4, 4);
	unsigned strip;
	if (len == 1 && udpdata[0] == 0xff)
		goto drop;   // a NAT keep-alive
	if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
		if (len > static_cast<int>(2 * sizeof(u32) + ESP_HEADER_LEN) && !w0 && !w1)
			strip = sizeof(udphdr) + 2 * sizeof(u32);
		else
			return 1;
	} else {
		if (len > static_cast<int>(ESP_HEADER_LEN) && w0)
			strip = sizeof(udphdr);
		else
			return 1;   // an IKE message
	}
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		goto drop;
	{
		iphdr* iph = ip_hdr(skb);
		unsigned iphlen = iph->ihl * 4u;
		iph->tot_len = htons(static_cast<u16>(ntohs(iph->tot_len) - strip));
		if (skb->len < iphlen + strip)
			goto drop;
		skb_pull(skb, strip);
		skb_reset_transport_header(skb);
		iph->protocol = IPPROTO_XFRM_ESP;
	}
	return xfrm4_rcv_encap(skb, IPPROTO_XFRM_ESP, 0, static_cast<int>(encap_type));
drop:
	kfree_skb(skb);
	return 0;
}
