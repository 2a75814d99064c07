// IPv4 output through bundle elements: the post-routing step, then the
// framework's transforms; and the preparation of tunnel and BEET output,
// which extracts the inner header's fields before the outer one is built.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/string.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/xfrm.h>

namespace {

int xfrm4_output_finish(skbuff* skb)
{
	if (!skb->dst->xfrm_state_ref) {
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output(skb);
	}
	IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
	skb->protocol = htons(0x0800);
	return xfrm_output(skb);
}

} // namespace

int xfrm4_prepare_output(xfrm_state* x, skbuff* skb)
{
	int err = xfrm_inner_extract_output(x, skb);
	if (err)
		return err;
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE | IPSKB_XFRM_TRANSFORMED;
	skb->protocol = htons(0x0800);
	return x->outer_mode->output2(x, skb);
}

int xfrm4_output(skbuff* skb)
{
	if ((IPCB(skb)->flags & IPSKB_REROUTED) || !nf_hooks_active(NFPROTO_IPV4, NF_INET_POST_ROUTING))
		return xfrm4_output_finish(skb);
	return nf_hook_slow(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, skb->dst->device, xfrm4_output_finish,
		NF_IP_PRI_FIRST);
}
