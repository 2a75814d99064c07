// Received IPsec: security paths (the SAs a packet went through), SPI
// parsing of the three IPsec headers, and the input loop that finds each
// header's SA, checks it, runs its transform and its mode and either
// requeues a decapsulated tunnel packet or finishes transport input.
#include <zuvex/net/ip.h>
#include <zuvex/net/socket.h>
#include <zuvex/bug.h>
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/xfrm.h>
#include "xfrm_internal.h"

namespace {

// Packets enter through xfrm_input, which makes the packet's security path private and then loops:
// find the SA, append it to the path, check it, run its transform and undo its mode. The path
// keeps a reference on each SA found and also tells a resumed packet which SA it was waiting for.
// An asynchronous transform ends the call early, and xfrm_input_resume later re-enters the loop
// just behind the transform. Failures in the loop free the packet and still return 0.
kmem_cache* secpath_cachep;
atomic_t secpath_live;


// Lets a compression index serve as an SA lookup key like a full SPI: the hex bytes 12 34 become
// 00 00 12 34.
u32 read_be16_as_spi(const unsigned char* p)
{
	// The 16-bit index widened to 32 bits, still in network order.
	u16 cpi;
	memcpy(&cpi, p, 2);
	return htonl(ntohs(cpi));
}

// The inner mode an SA decapsulates with: its own, or for an SA without
// a selector family the one the next protocol names.
xfrm_mode* inner_mode_for(xfrm_state* x, int proto)
{
	if (x->sel.family)
		return x->inner_mode;
	// An IPv4 SA without a selector family takes inner_mode for IPIP but inner_mode_iaf for IPv6.
	// Callers test the result for null.
	if ((x->props.family == AF_INET && proto == IPPROTO_IPIP) ||
	    (x->props.family == AF_INET6 && proto == IPPROTO_IPV6))
		return x->inner_mode;
	return x->inner_mode_iaf;
}

} // namespace

// --- security paths -------------------------------------------------------------------

sec_path* secpath_dup(sec_path* src)
{
	auto* sp = static_cast<sec_path*>(kmem_cache_alloc(secpath_cachep, GFP_ATOMIC));
	if (!sp)
		return nullptr;
	sp->len = 0;
	if (src) {
		// The whole array is copied, but just the first len entries are live, so only those are
		// held; __secpath_destroy drops the same ones.
		memcpy(sp->xvec, src->xvec, sizeof(sp->xvec));
		sp->len = src->len;
		for (int i = 0; i < sp->len; i++)
			xfrm_state_hold(sp->xvec[i]);
	}
	atomic_set(&sp->refcnt, 1);
	atomic_inc(&secpath_live);
	return sp;
}

void __secpath_destroy(sec_path* sp)
{
	for (int i = 0; i < sp->len; i++)
		xfrm_state_put(sp->xvec[i]);
	atomic_dec(&secpath_live);
	kmem_cache_free(secpath_cachep, sp);
}

unsigned secpath_live_count() { return static_cast<unsigned>(atomic_read(&secpath_live)); }

// --- input ----------------------------------------------------------------------------

int xfrm_parse_spi(skbuff* skb, u8 nexthdr, u32* spi, u32* seq)
{
	unsigned need;
	int spi_off, seq_off;
	switch (nexthdr) {
	case IPPROTO_XFRM_AH:
		need = 12;
		spi_off = 4;
		seq_off = 8;
		break;
	case IPPROTO_XFRM_ESP:
		need = 8;
		spi_off = 0;
		seq_off = 4;
		break;
	case IPPROTO_XFRM_COMP:
		if (!pskb_may_pull(skb, static_cast<unsigned>(skb->transport_header - skb->data) + 4))
			return -EINVAL;
		*spi = read_be16_as_spi(skb->transport_header + 2);
		*seq = 0;
		return 0;
	default:
		// Positive means that no IPsec header follows: xfrm_input drops the packet if this was to
		// be the first one, but leaves the loop normally after a transport-mode header.
		return 1;
	}
	if (!pskb_may_pull(skb, static_cast<unsigned>(skb->transport_header - skb->data) + need))
		return -EINVAL;
	memcpy(spi, skb->transport_header + spi_off, 4);
	memcpy(seq, skb->transport_header + seq_off, 4);
	return 0;
}

int xfrm_prepare_input(xfrm_state* x, skbuff* skb)
{
	int err = x->outer_mode->afinfo->extract_input(x, skb);
	if (err)
		return err;
	xfrm_mode* inner = inner_mode_for(x, XFRM_MODE_SKB_CB(skb)->protocol);
	if (!inner)
		return -EAFNOSUPPORT;
	skb->protocol = inner->afinfo->eth_proto;
	return inner->input2(x, skb);
}

int xfrm_input(skbuff* skb, int nexthdr, u32 spi, int encap_type)
{
	net_namespace* net = &init_net;
	xfrm_state* x = nullptr;
	u32 seq = 0;
	u16 family;
	const xfrm_address* daddr;
	bool decaps = false;
	int async = 0;
	xfrm_mode* inner = nullptr;

	// xfrm_input_resume passes -1. The last path entry is the SA whose transform was pending, and
	// nexthdr carries that transform's result.
	if (encap_type < 0) {
		// Resumption after an asynchronous transform.
		async = 1;
		x = skb->sec_path->xvec[skb->sec_path->len - 1];
		seq = XFRM_SKB_CB(skb)->seq.input;
		goto resume;
	}
	// The loop appends to the path, so one shared with another packet has to be copied first.
	if (!skb->sec_path || atomic_read(&skb->sec_path->refcnt) != 1) {
		sec_path* sp = secpath_dup(skb->sec_path);
		if (!sp)
			goto drop;
		secpath_put(skb->sec_path);
		skb->sec_path = sp;
	}
	daddr = reinterpret_cast<const xfrm_address*>(skb->network_header + XFRM_SPI_SKB_CB(skb)->daddroff);
	family = static_cast<u16>(XFRM_SPI_SKB_CB(skb)->family);
	if (!spi && xfrm_parse_spi(skb, static_cast<u8>(nexthdr), &spi, &seq) != 0)
		goto drop;

	for (;;) {
		if (skb->sec_path->len == XFRM_MAX_DEPTH)
			goto drop;
		x = xfrm_state_lookup(net, daddr, spi, static_cast<u8>(nexthdr), family);
		if (!x)
			goto drop;
		// The path now owns the lookup's reference, which __secpath_destroy drops, so no exit
		// below puts x itself.
		skb->sec_path->xvec[skb->sec_path->len++] = x;
		{
			spin_guard g(&x->lock);
			if (x->km.state != XFRM_STATE_VALID)
				goto drop;
			if ((x->encap ? x->encap->encap_type : 0) != encap_type)
				goto drop;
			if (x->props.replay_window && xfrm_replay_check(x, skb, seq))
				goto drop;
			if (xfrm_state_check_expire(x))
				goto drop;
		}
		// Saved for a resumed call, whose own seq starts at 0.
		XFRM_SKB_CB(skb)->seq.input = seq;
		nexthdr = x->type->input(x, skb);
		if (nexthdr == -EINPROGRESS)
			return 0;
	resume:
		{
			spin_guard g(&x->lock);
			// Zero is a failure too: a transform that succeeds returns the next header's protocol
			// number.
			if (nexthdr <= 0) {
				if (nexthdr == -EBADMSG)
					x->stats.integrity_failed++;
				goto drop;
			}
			// Inner headers are never UDP-encapsulated.
			encap_type = 0;
			// The window moves only after the transform has succeeded; otherwise a packet failing
			// its integrity check could shift it and get good packets rejected.
			if (x->props.replay_window)
				xfrm_replay_advance(x, seq);
			x->curlft.bytes += skb->len;
			x->curlft.packets++;
		}
		XFRM_MODE_SKB_CB(skb)->protocol = static_cast<u8>(nexthdr);
		inner = inner_mode_for(x, nexthdr);
		if (!inner || inner->input(x, skb))
			goto drop;
		if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) {
			decaps = true;
			break;
		}
		// Another header may follow in transport mode.
		daddr = &x->id.daddr;
		family = x->outer_mode->afinfo->family;
		int err = xfrm_parse_spi(skb, static_cast<u8>(nexthdr), &spi, &seq);
		if (err < 0)
			goto drop;
		if (err > 0)
			break;
	}

	if (decaps) {
		// The old route belonged to the outer header; the inner packet is queued as a fresh
		// arrival.
		skb_dst_drop(skb);
		(void)netif_rx(skb);
		return 0;
	}
	return inner->afinfo->transport_finish(skb, async);

drop:
	kfree_skb(skb);
	return 0;
}

int xfrm_input_resume(skbuff* skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }

namespace {

int __init xfrm_input_init()
{
	// Creation panics on failure, so the pointer needs no check.
	secpath_cachep = kmem_cache_create("secpath_cache", sizeof(sec_path), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED,
		nullptr);
	return 0;
}
core_initcall(xfrm_input_init);

} // namespace
