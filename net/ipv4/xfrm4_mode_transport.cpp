// IPv4 transport mode: the SA's header goes between the IP header and the
// payload; on input the IP header moves back against the payload.
#include <zuvex/init.h>
#include <zuvex/bug.h>
#include <zuvex/byteorder.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/xfrm.h>

namespace {

// Makes a gap of the SA's header length behind the IP header; the
// transform type writes its header there and its protocol number at the
// link-level position (the IP header's protocol byte).
int xfrm4_transport_output(xfrm_state* x, skbuff* skb)
{
	iphdr* iph = ip_hdr(skb);
	unsigned ihl = iph->ihl * 4u;
	skb->network_header = skb->data - x->props.header_len;
	skb->mac_header = skb->network_header + __builtin_offsetof(iphdr, protocol);
	skb->transport_header = skb->network_header + ihl;
	skb_pull(skb, ihl);
	memmove(skb->network_header, iph, ihl);
	return 0;
}

int xfrm4_transport_input(xfrm_state*, skbuff* skb)
{
	unsigned ihl = static_cast<unsigned>(skb->data - skb->transport_header);
	if (skb->transport_header != skb->network_header) {
		memmove(skb->transport_header, skb->network_header, ihl);
		skb->network_header = skb->transport_header;
	}
	ip_hdr(skb)->tot_len = htons(static_cast<u16>(skb->len + ihl));
	skb_reset_transport_header(skb);
	return 0;
}

int __init xfrm4_transport_init()
{
	int err = xfrm_register_mode(&xfrm4_transport_mode, 2);
	if (err)
		printk(KERN_ERR "xfrm4: transport mode not registered (%d)\n", err);
	return err;
}
device_initcall(xfrm4_transport_init);

} // namespace

xfrm_mode xfrm4_transport_mode = {
	nullptr, xfrm4_transport_input, nullptr, xfrm4_transport_output, nullptr, nullptr, XFRM_MODE_TRANSPORT, 0,
};
